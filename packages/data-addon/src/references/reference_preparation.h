// How far the project's reference works are prepared for vector and evidence work: per work,
// its catalog counts, its preparation record and its source summary (refreshing the source
// cache on the way). Failures that only a run with exclusive access can cure end the request,
// so that it runs again exclusively; other failures of one work are reported for that work.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/alternatives.h"
#include "decode/decode.h"
#include "json/value.h"
#include "sqlite/sqlite.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::reference_preparation {

struct VectorGate {
  std::optional<std::vector<std::string>> source_work_ids;
  std::string locale;
};
struct WorkIds {
  std::string locale;
};
struct Status {
  std::string source_work_id;
  std::string locale;
};
struct EvidenceSource {
  std::string source_work_id;
  std::vector<std::string> file_names;
  std::string locale;
};
using Action = std::variant<VectorGate, WorkIds, Status, EvidenceSource>;

// The input of operation `index` (vectorGate, workIds, status, evidenceSource): an object
// only, keys in any order, undeclared and repeated keys refused.
decode::DecodeResult<Action> decode_reference_preparation_action(size_t index, const json::Value& input);
// The same held for the source registry (an absent "input" refused first).
inline constexpr auto& decode_action_input = decode::boxed<&decode_reference_preparation_action>;

// {"state":"ok","counts":{...}}, {"state": copied or null}, or {"state":"invalid"} when the
// catalog could not be read for an ordinary reason.
Result<json::Value> catalog_state(const std::string& project_root, std::string_view source_work_id);

// Whether some chapter hash of the source summary is missing from, or differs in, the
// cleaning receipt of the preparation record.
bool has_uncleaned_chapter(const json::Value& chapter_hashes, const json::Value& preparation);

Result<json::Value> run_action(sqlite::Connection& connection, const std::string& project_root, const Action& action);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::reference_preparation
