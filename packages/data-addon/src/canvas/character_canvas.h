// The character canvas "characters/.canvas.json": where each character card sits, its colour,
// and the relationships drawn between characters. Every read returns the canonical form (and
// repairs a stored file that is JSON but not canonical); every write is staged in a
// publication and guarded twice: the stored canvas must equal the one the caller read, and the
// staged write is refused when the file changed after this module read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "json/value.h"
#include "publication/publication.h"

namespace data {

inline constexpr std::string_view kCharacterCanvasPath = project_files::kCharacterCanvasFile;

// The canonical canvas of the project; the empty canvas when the file is absent. A stored text
// that is not UTF-8 JSON reads as the empty canvas and is left as it is (a save keeps a copy
// before replacing it; one that is not UTF-8 makes saves fail with "document_encoding_invalid").
// A stored canvas that is JSON but not canonical is kept aside, then rewritten canonically.
// `damaged`, when given, is set when a stored text was read as the empty canvas because it is
// not UTF-8 JSON.
Result<json::Value> read_character_canvas(std::string_view root, bool* damaged = nullptr);

// The whole save in a publication of its own: stages `canvas` over `expected` and commits.
Result<json::Value> write_character_canvas(std::string_view root, const json::Value& expected,
                                           const json::Value& canvas);

}  // namespace data

namespace data::character {

inline constexpr std::string_view kInvalidRevision = "invalid_character_relationships_revision";
inline constexpr std::string_view kRevisionExhausted = "character_relationships_revision_exhausted";

// The canvas with the node `doc_id` set to `fields` (a JSON object), normalised;
// "local_data_invalid_request" when `fields` is not an object or yields no node.
Result<json::Value> parse_character_canvas(const json::Value& canvas, std::string_view doc_id,
                                           const json::Value& fields);

// Stages `canvas` as the successor of `expected` (the canvas the caller read) into `pub` and
// returns it as staged: canonical, with revision expected + 1.
Result<json::Value> write_character_canvas(std::string_view root, const json::Value& expected,
                                           const json::Value& canvas, publication::Publication& pub);

// One edit of the canvas. Ids are compared exactly (untrimmed) with the canonical names.
struct ReplaceAll {
  json::Value config;
  std::optional<bool> preserve_current_nodes;  // not given means false
  std::optional<json::Value> expected_config{};  // checked by the caller, not applied
};
struct Merge {
  std::optional<json::Value> nodes;
  std::optional<json::Value> relationships;
};
struct SetNode {
  std::string doc_id;
  json::Value patch;
  std::optional<json::Value> expected_patch{};  // checked by the caller, not applied
};
struct ReplaceSourceTarget {
  std::string source_id;
  std::string target_id;
  std::vector<json::Value> entries;
};
struct ReplaceEntryAtIndex {
  std::string source_id;
  uint64_t entry_index = 0;
  std::vector<json::Value> entries;
};
struct RemoveEntryAtIndex {
  std::string source_id;
  uint64_t entry_index = 0;
};
struct RemoveCharacter {
  std::string doc_id;
};
using Update = std::variant<ReplaceAll, Merge, SetNode, ReplaceSourceTarget, ReplaceEntryAtIndex, RemoveEntryAtIndex,
                            RemoveCharacter>;

// Applies one edit to a canonical canvas in memory and returns the canonical result.
Result<json::Value> apply_canvas_update(const json::Value& canvas, const Update& update);

// Sets the relationship list of `source` (added at the end when new); an empty list removes
// the source, the others keeping their order.
void set_source_relationships(json::Value& canvas, std::string_view source, json::Array entries);

}  // namespace data::character
