// The folder actions of documentStructure: createFolder, renameFolder and deleteEmptyFolder,
// and the move of a section folder that renameFolder runs. Each reads the section's tree,
// checks without touching anything (a refused check is the soft {"ok": false, "errorCode"}),
// then changes the folder inside one publication bound to one transaction that also brings
// the section's projection up to date.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "documents/structure_actions.h"
#include "file_mutation/field_references.h"
#include "json/value.h"
#include "publication/publication.h"
#include "sqlite/sqlite.h"

namespace data {
struct ProjectContext;
}

namespace data::document_structure {

struct FolderInput {
  std::string section, name;
  std::optional<std::string> parent_folder_path;
  std::vector<std::string> reserved;
  std::optional<std::vector<Node>> expected_tree;
  std::string locale;
  static constexpr auto json_record() {
    using R = FolderInput;
    return decode::record<R>("FolderInput", decode::field("section", &R::section), decode::field("name", &R::name),
                             decode::field("parentFolderPath", &R::parent_folder_path),
                             decode::field("reserved", &R::reserved), decode::field("expectedTree", &R::expected_tree),
                             decode::field("locale", &R::locale));
  }
};
struct FolderRenameInput {
  std::string section, folder_path, new_last_segment;
  std::vector<std::string> reserved;
  std::optional<std::vector<Node>> expected_tree;
  std::string locale;
  static constexpr auto json_record() {
    using R = FolderRenameInput;
    return decode::record<R>("FolderRenameInput", decode::field("section", &R::section),
                             decode::field("folderPath", &R::folder_path),
                             decode::field("newLastSegment", &R::new_last_segment),
                             decode::field("reserved", &R::reserved), decode::field("expectedTree", &R::expected_tree),
                             decode::field("locale", &R::locale));
  }
};
struct EmptyFolderInput {
  std::string section, folder_path;
  std::optional<std::vector<Node>> expected_tree;
  std::optional<std::string> expected_scope_hash;
  std::string locale;
  static constexpr auto json_record() {
    using R = EmptyFolderInput;
    return decode::record<R>("EmptyFolderInput", decode::field("section", &R::section),
                             decode::field("folderPath", &R::folder_path),
                             decode::field("expectedTree", &R::expected_tree),
                             decode::field("expectedScopeHash", &R::expected_scope_hash),
                             decode::field("locale", &R::locale));
  }
};

// The section's current tree as the documents listing shows it, read through `connection`
// (inside the caller's transaction when one is open).
Result<std::vector<Node>> read_tree(sqlite::Connection& connection, std::string_view root, std::string_view section,
                                    std::string_view locale);

// None when the (trimmed) name can name a folder; else "empty", "invalid" (also for a name
// longer than 255 bytes) or "reserved".
std::optional<std::string_view> validate_folder_segment(std::string_view name,
                                                        const std::vector<std::string>& reserved);

Result<json::Value> create_folder(ProjectContext& context, const std::string& root, const FolderInput& input);
Result<json::Value> rename_folder(ProjectContext& context, const std::string& root, const FolderRenameInput& input);
Result<json::Value> delete_empty_folder(ProjectContext& context, const std::string& root,
                                        const EmptyFolderInput& input);

// Renames the folder `from` of the section to `to` (paths inside the section) through the
// publication and records it in the section manifest; answers the documents whose paths
// changed. In the worldview section the folder's map document (titled like the folder)
// follows the new name: its file is renamed and its title rewritten ("exists" when another
// document of the folder has the new file name, "not_found" when its file is gone).
Result<std::vector<file_mutation::PathMove>> move_section_folder(sqlite::Connection& connection,
                                                                 const std::string& root, const std::string& section,
                                                                 const std::string& from, const std::string& to,
                                                                 const std::string& locale,
                                                                 publication::Publication& pub);

}  // namespace data::document_structure
