// Fact conflicts: recorded contradictions between facts that the author settles. Rows come
// from outside; here they are listed with their facts, resolved by keeping one fact,
// dismissed, and made stale when one of their facts changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "project/project_inputs.h"
#include "sqlite/sqlite.h"

namespace data::facts {

Result<std::vector<std::string>> parse_fact_conflict_ids(std::string_view text);

// Inside the caller's transaction: every open conflict (but `exempt`) naming one of the ids
// becomes stale. Returns how many did. An empty list reads nothing.
Result<int64_t> mark_fact_conflicts_stale(sqlite::Connection& db, const std::vector<std::string>& fact_ids,
                                          const std::optional<std::string>& exempt, int64_t now);

// Checks that need no database, done before the transaction.
Result<void> check_conflict_query(const project::ConflictQuery& query);
Result<json::Value> query_conflicts(sqlite::Connection& db, const project::ConflictQuery& query);
Result<json::Value> resolve_conflict(sqlite::Connection& db, const project::Resolve& input, int64_t now);
// One guarded statement, outside any transaction.
Result<json::Value> dismiss_conflict(sqlite::Connection& db, const project::Dismiss& input, int64_t now);

}  // namespace data::facts
