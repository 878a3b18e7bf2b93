// The outlineStructure operations: read, save (with the project store), historyAssert,
// locate and parseVolumes.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "outline/outline_files.h"
#include "request/source_action.h"

namespace data {
struct ProjectContext;
}

namespace data::outline {

inline constexpr std::string_view kRevisionExhausted = "outline_structure_revision_exhausted";
inline constexpr std::string_view kSaveConflict = "save_conflict";
inline constexpr auto kInvalidOperation = error_codes::kInvalidOperation;

struct ReadInput {
  std::string locale;
  static constexpr auto json_record() { return decode::record<ReadInput>("Read", decode::field("locale", &ReadInput::locale)); }
};
struct SaveInput {
  std::vector<OutlineNode> nodes;
  std::string locale;
  std::optional<std::string> expected_content_hash;
  static constexpr auto json_record() {
    return decode::record<SaveInput>("Save", decode::field("nodes", &SaveInput::nodes),
                                     decode::field("locale", &SaveInput::locale),
                                     decode::field("expectedContentHash", &SaveInput::expected_content_hash));
  }
};
struct HistoryAssertInput {
  std::vector<OutlineNode> nodes;
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<HistoryAssertInput>("HistoryAssert", decode::field("nodes", &HistoryAssertInput::nodes),
                                              decode::field("locale", &HistoryAssertInput::locale));
  }
};
struct LocateInput {
  std::string id;
  static constexpr auto json_record() { return decode::record<LocateInput>("Locate", decode::field("id", &LocateInput::id)); }
};
struct ParseVolumesInput {
  std::vector<std::string> raws;
  static constexpr auto json_record() {
    return decode::record<ParseVolumesInput>("ParseVolumes", decode::field("raws", &ParseVolumesInput::raws));
  }
};

// The second-level input decoder of outlineStructure (by operation index).
decode::DecodeResult<std::any> decode_outline_structure_input(size_t index, const json::Value* input);

// The JSON form of each node without its "updatedAt" (the change test of save).
std::vector<json::Value> items_to_json(const std::vector<OutlineNode>& nodes);

// read, historyAssert and locate with the project root, parseVolumes from the input alone;
// save is refused here ("local_data_invalid_operation").
Result<json::Value> execute(const std::string& root, const source::NestedAction& action);
json::Value parse_volumes(const ParseVolumesInput& input);
Result<json::Value> read(const std::string& root, const std::string& locale);
Result<json::Value> history_assert(const std::string& root, const HistoryAssertInput& input);
Result<json::Value> locate(const std::string& root, const std::string& id);
// save: one publication and one transaction on the project store.
Result<json::Value> save_with_context(ProjectContext& context, const SaveInput& input);


}  // namespace data::outline
