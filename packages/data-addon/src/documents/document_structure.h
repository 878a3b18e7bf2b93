// Pieces shared by the document-structure operations: the settings section's tree with one
// document moved, a chapter tree read from its JSON form, and the documents whose paths
// change when a document or a folder moves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::document_structure {

// The fields of a moveDocument input that the settings tree reads.
struct MoveRequest {
  std::string document_id;
  std::optional<std::string> target_folder_path;
  std::optional<std::string> before_document_id;
  std::optional<std::string> before_folder_path;
};

struct SettingsTreeNode {
  bool is_folder = false;
  std::string name;         // folder: the last segment of its path
  std::string document_id;  // document
  std::vector<SettingsTreeNode> children;
  bool operator==(const SettingsTreeNode&) const = default;
};

// The tree of the settings structure {"folders", "documents"} under `parent` (none: the top),
// with the moved document taken out of its place and put at the target.
// "fablewick_agent.setting_structure_invalid", "fablewick_agent.setting_target_document_invalid".
Result<std::vector<SettingsTreeNode>> settings_tree_with_move(const json::Value& structure, const MoveRequest& move,
                                                              const std::optional<std::string>& parent);

// One node of a chapter tree: a volume with its children, or a chapter. The structure
// actions and the chapter organization move both build trees of it, and write them with the
// one writer below.
struct ChapterTreeNode {
  bool is_volume = false;
  std::string name;  // volume
  std::string id;    // chapter
  std::vector<ChapterTreeNode> children;
  bool operator==(const ChapterTreeNode&) const = default;
};

// [{"kind": "volume", "name", "items"} | {"kind": "chapter", "chapterId"}, ...], the form
// requests carry and replies give back.
json::Value serialize_structure_node(const std::vector<ChapterTreeNode>& nodes);

// [{"kind": "volume", "name", "items"} | {"kind": "chapter", "chapter": {"id"}}]; anything
// else: "local_data_invalid_response".
Result<std::vector<ChapterTreeNode>> chapter_tree_from_json(const json::Value& value);

struct LocatedKey {
  std::string key;
  std::string path;
};
struct MovedDocument {
  std::string key;
  std::string file_name;
};
struct FolderRelocation {
  std::string from;
  std::string to;
};
struct RelocatedDocument {
  std::string key;
  std::string path;
  std::optional<std::string> parent;
  bool operator==(const RelocatedDocument&) const = default;
};

// The path with the folder relocation applied (from itself, or anything below it).
std::string rebase_path(std::string_view path, const std::optional<FolderRelocation>& relocation);

// Advances `next` to the next document whose path changes and returns it; none at the end.
std::optional<RelocatedDocument> next_relocated_document(const std::vector<LocatedKey>& documents, size_t& next,
                                                         const std::optional<MovedDocument>& moved,
                                                         const std::optional<FolderRelocation>& relocation);

}  // namespace data::document_structure
