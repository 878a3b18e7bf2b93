// documentStructure: the structure tree as requests carry it ({"kind": "volume", "name",
// "items"} and {"kind": "chapter", "chapterId"}), the Reorder input, and the worldview map
// placement check (validateMaps), which only reads. The folder actions live in
// folder_actions, the reorder in reorder and the settings move in move_document.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "decode/decode.h"
#include "documents/document_structure.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::document_structure {

using Node = ChapterTreeNode;

decode::Status decode_node(const json::Value& value, Node& out);
decode::Status decode_nodes(const json::Value& value, std::vector<Node>& out);

}  // namespace data::document_structure

// A node as a request carries it, so that lists and optional lists of nodes decode like any
// other member.
template <>
struct data::decode::Decoder<data::document_structure::ChapterTreeNode> {
  static Status decode(const json::Value& v, data::document_structure::ChapterTreeNode& out, std::string_view) {
    return data::document_structure::decode_node(v, out);
  }
};

namespace data::document_structure {

struct FolderMove {
  std::string from_path, to_path;
  static constexpr auto json_record() {
    return decode::record<FolderMove>("FolderMove", decode::field("fromPath", &FolderMove::from_path),
                                      decode::field("toPath", &FolderMove::to_path));
  }
};

struct Reorder {
  std::string section;
  std::vector<Node> tree;
  std::optional<std::vector<Node>> before_tree;
  std::optional<FolderMove> folder_move;
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<Reorder>("Reorder", decode::field("section", &Reorder::section),
                                   decode::field("tree", &Reorder::tree),
                                   decode::field("beforeTree", &Reorder::before_tree),
                                   decode::field("folderMove", &Reorder::folder_move),
                                   decode::field("locale", &Reorder::locale));
  }
};

// A path equal to `from`, or below it, moved to the same place under `to`.
std::string rewrite_moved_path(std::string_view path, std::string_view from, std::string_view to);

// None when the tree keeps every worldview map's folder; else {"ok": false, "errorCode":
// "not_found" | "manifest_damaged"}.
Result<std::optional<json::Value>> validate_maps(std::string_view project_root, const Reorder& reorder);

decode::DecodeResult<std::any> decode_structure_input(size_t index, const json::Value* input);


// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::document_structure
