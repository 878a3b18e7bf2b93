// The ordered item tree of a section manifest as the document movers edit it (files and
// folders, each folder with its own ordered items), the edits they make to it and its flat
// depth-first view. The manifest module reads and writes the stored form; these edits never
// reorder the items they do not touch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"

namespace data::file_mutation {

inline constexpr std::string_view kInvalidRelativePath = "invalid_project_relative_path";

struct TreeItem {
  bool folder = false;
  std::string name;
  std::vector<TreeItem> children;
  bool operator==(const TreeItem&) const = default;
};
using Tree = std::vector<TreeItem>;

struct ManifestEdit {
  enum class Kind { AddFile, InsertFile, AddFolder, RemoveFile, RenameFile, RenameFolder };
  Kind kind = Kind::AddFile;
  // The file or folder name (for RenameFolder: its path from the top of the section).
  std::string name;
  std::optional<std::string> folder_path;
  std::optional<double> position;  // InsertFile
  std::string to;                  // RenameFile, RenameFolder
};

// "invalid_project_relative_path" for a bad folder path (a leading "/", a drive letter, an
// empty or invalid segment).
Result<void> apply_manifest_edit(Tree& tree, const ManifestEdit& edit);

struct FlatEntry {
  std::string relative_path;  // section folder, enclosing folders, file name
  std::string file_name;
  std::optional<std::string> folder_path;
  size_t index = 0;
};
std::vector<FlatEntry> flatten_tree(const std::string& section_folder, const Tree& tree);

// Renames the file item at `index` of the flat view (FlatEntry::index) and nothing else; false
// when there is no such item. Renaming by position is what lets two items of one name (two
// chapters of one title, one of them already renamed to the other's name) stay apart.
bool rename_file_at(Tree& tree, size_t index, const std::string& to);

}  // namespace data::file_mutation
