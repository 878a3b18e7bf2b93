// The local graph: nodes and typed edges kept in the project store as a rebuildable index,
// each optionally tied to the source it was drawn from, with a free JSON metadata object.
// Writes upsert whole records by id and never delete; an edge is written only when both of
// its nodes exist at that moment. Both operations run in the caller's transaction, after
// their input checks, which come before it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "project/project_inputs.h"
#include "sqlite/sqlite.h"

namespace data::project::graph {

inline constexpr std::string_view kInvalidInput = "local_graph.invalid_input";
inline constexpr std::string_view kEdgeMissingNode = "local_graph.edge_missing_node";

inline constexpr uint64_t kMaxLimit = 1000;
inline constexpr size_t kMaxNodeIds = 500;
inline constexpr size_t kMaxKindsOrTypes = 100;
inline constexpr size_t kMaxUpsertNodes = 1000;
inline constexpr size_t kMaxUpsertEdges = 2000;

// The checks that come before any transaction.
Result<void> check_query(const GraphQuery& query);
Result<void> check_upsert(const Upsert& upsert);

// {"nodes", "edges"}; inside the caller's transaction.
Result<json::Value> query(sqlite::Connection& connection, const GraphQuery& query);
// {"upsertedNodes", "upsertedEdges"}; inside the caller's transaction, after check_upsert.
Result<json::Value> upsert(sqlite::Connection& connection, const Upsert& upsert);

// Column texts of the optional JSON members.
Result<std::optional<std::string>> source_ref_to_text(const std::optional<SourceRef>& ref);
Result<std::optional<std::string>> source_range_to_text(const std::optional<SourceRange>& range);

}  // namespace data::project::graph
