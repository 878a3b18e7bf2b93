// The outline's text format: Markdown volume files whose nodes carry their machine fields in
// hidden marker lines (an HTML comment holding base64url of compact JSON), and the state
// file holding the revision. Pure functions: nothing here touches the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/utf8_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::outline {

inline constexpr std::string_view kVolumeKind = "fable-wick:outline-volume";
inline constexpr std::string_view kNodeKind = "fable-wick:outline-node";
inline constexpr std::string_view kStateKind = "fable-wick:outline-state";
// What tells a volume file from another Markdown file: "<!-- " + volume kind + " ".
inline constexpr std::string_view kVolumeMarkerText = "<!-- fable-wick:outline-volume ";
inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ULL;

inline constexpr std::string_view kMarkerInvalid = "outline_marker_invalid";
inline constexpr std::string_view kHeadingMissing = "outline_volume_heading_missing";
inline constexpr std::string_view kNodeInvalid = "outline_volume_node_invalid";
inline constexpr std::string_view kStructureInvalid = "outline_structure_invalid";

// One outline node. createdAt and updatedAt keep the JSON number kind they were read with.
struct OutlineNode {
  std::string id;
  std::optional<std::string> parent_id;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> linked_chapter_id;
  int64_t sort_order = 0;
  std::string source;
  bool final_volume = false;
  json::Value created_at{uint64_t{0}};
  json::Value updated_at{uint64_t{0}};

  // The request form: ten fields, or an array of the ten values in this order.
  static constexpr auto json_record() {
    using R = OutlineNode;
    return decode::record<R>("OutlineNode", decode::field("id", &R::id), decode::field("parentId", &R::parent_id),
                             decode::field("title", &R::title), decode::field("summary", &R::summary),
                             decode::field("linkedChapterId", &R::linked_chapter_id),
                             decode::field("sortOrder", &R::sort_order).expect("i64"),
                             decode::field("source", &R::source),
                             decode::field("finalVolume", &R::final_volume).with_default(),
                             decode::field("createdAt", &R::created_at).with(&decode_number),
                             decode::field("updatedAt", &R::updated_at).with(&decode_number));
  }
  static decode::Status decode_number(const json::Value& value, json::Value& out);
};

// A node with the number label its marker records (absent when the payload has none).
struct ParsedEntry {
  OutlineNode node;
  std::optional<std::string> number;
};

// The project's volume and chapter label templates and their separator.
struct Labels {
  std::string volume;
  std::string chapter;
  std::string separator;
};

// The JSON form: id, parentId, title, summary, linkedChapterId, sortOrder, source,
// finalVolume (only when set), createdAt, updatedAt; absent texts written as null.
json::Value node_to_json(const OutlineNode& node);

std::string base64url_encode(std::string_view bytes);
// Unpadded base64url; refuses padding, stray characters and non-zero trailing bits.
std::expected<std::string, std::string> base64url_decode(std::string_view text);

Result<json::Value> parse_marker_line(std::string_view line, std::string_view kind);
Result<std::string> render_marker_line(std::string_view kind, const json::Value& value);
json::Value marker_payload(const OutlineNode& node, std::string_view number);

// nullopt: the value is no usable node (not an object, or an empty id or title).
Result<std::optional<OutlineNode>> node_from_json(const json::Value& value);

// nullopt: the text is not a volume file (no marker, or a first marker that is not a volume).
Result<std::optional<std::vector<ParsedEntry>>> parse_volume_text(std::string_view text);
Result<std::optional<std::vector<OutlineNode>>> parse_volume_file(std::string_view text);

// Children of a node in sibling order, by the parent's id.
using ChildrenIndex = std::map<std::string, std::vector<const OutlineNode*>, std::less<>>;

// Appends the blocks of node and its descendants: marker line, heading, summary (an empty
// block when there is none), then the children. Chapters are numbered through the whole
// outline by the shared counter.
Result<void> render_node(const OutlineNode& node, size_t depth, std::string_view number, const Labels& labels,
                         uint64_t& chapter_counter, const ChildrenIndex& children, std::vector<std::string>& blocks);

// The blocks trimmed, joined by one empty line, ending in one line feed.
std::string join_blocks(const std::vector<std::string>& blocks);

// The state file's text: its marker line and a line feed.
Result<std::string> state_file_text(uint64_t revision, const json::Value& updated_at);

}  // namespace data::outline
