// The edits the document movers make to a section manifest's item tree (missing folders made
// as a chain at the end, untouched items left in order), its flat depth-first view, and the
// rename of one file item.
#include "file_mutation/manifest_tree.h"

#include <cmath>

#include "file_write/relative_path.h"

namespace data::file_mutation {
namespace {

// Splits a folder path into checked names: "a\b" gives {"a", "b"}. No path and an empty path both
// give an empty list, which the edits below take as the top level of the section.
Result<std::vector<std::string>> folder_segments(const std::optional<std::string>& folder_path) {
  std::vector<std::string> out;
  if (!folder_path || folder_path->empty()) return out;
  std::string path = *folder_path;
  for (char& c : path)
    if (c == '\\') c = '/';
  // Runs after the backslashes are turned, so a path that began with "\" is refused as a leading
  // "/" too.
  if (path.front() == '/' || (path.size() > 1 && path[1] == ':')) return fail(std::string(kInvalidRelativePath));
  size_t start = 0;
  // The part after the last "/" is checked like the others, so "a/" is refused for its empty last
  // segment and not read as "a".
  while (true) {
    size_t end = path.find('/', start);
    std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!is_valid_path_segment(segment)) return fail(std::string(kInvalidRelativePath));
    out.push_back(std::move(segment));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Adds `item` under the first folder of each segment's name, creating the missing folders as
// a chain appended at the end of the level where the path stops.
void add_item(Tree& level, const std::vector<std::string>& segments, size_t depth, TreeItem item,
              std::optional<double> position) {
  if (depth == segments.size()) {
    // The position is rounded down and held at 0 or above: 2.7 inserts at 2, -1 at 0. A position
    // at or past the end, or one that is not finite, appends. The cast comes after the comparison,
    // so it only sees values inside the level.
    if (position && std::isfinite(*position)) {
      double at = std::max(std::floor(*position), 0.0);
      if (at < static_cast<double>(level.size())) {
        level.insert(level.begin() + static_cast<ptrdiff_t>(at), std::move(item));
        return;
      }
    }
    level.push_back(std::move(item));
    return;
  }
  // The search ends at the first folder of this name, even when a later sibling shares it.
  for (auto& node : level)
    if (node.folder && node.name == segments[depth]) return add_item(node.children, segments, depth + 1, std::move(item), position);
  TreeItem chain = std::move(item);
  // Built from the inside out: with segments a, b, c and only "a" present, the item is wrapped in
  // "c", then in "b", and "b" is appended to the items of "a". The position plays no part in a
  // folder made here.
  for (size_t i = segments.size(); i > depth; --i) chain = TreeItem{true, segments[i - 1], {std::move(chain)}};
  level.push_back(std::move(chain));
}

// Calls `fn` on the level at depth `stop` under every matching folder, same-named siblings
// included, unlike add_item. When no folder matches, `fn` is not called and the edit changes
// nothing.
template <class Fn>
void each_reached(Tree& level, const std::vector<std::string>& segments, size_t depth, size_t stop, Fn&& fn) {
  if (depth == stop) return fn(level);
  for (auto& node : level)
    if (node.folder && node.name == segments[depth]) each_reached(node.children, segments, depth + 1, stop, fn);
}

void flatten_into(const Tree& level, const std::string& prefix, const std::optional<std::string>& folder,
                  std::vector<FlatEntry>& out) {
  for (const auto& node : level) {
    if (node.folder) {
      std::string inner = folder ? *folder + "/" + node.name : node.name;
      flatten_into(node.children, prefix + node.name + "/", inner, out);
    } else {
      // out.size() before the push is the entry's own place in the view. Folders take no index, so
      // an empty folder leaves no trace here.
      out.push_back(FlatEntry{prefix + node.name, node.name, folder, out.size()});
    }
  }
}

// Counts file items depth first down to the one at `index`.
TreeItem* file_at(Tree& level, size_t& index) {
  // `index` is shared by the whole recursion, so files counted in one folder stay counted in the
  // next. The walk must keep the order of flatten_into, or a FlatEntry::index would name another
  // file.
  for (auto& node : level) {
    if (node.folder) {
      if (TreeItem* found = file_at(node.children, index)) return found;
    } else if (index-- == 0) {
      return &node;
    }
  }
  return nullptr;
}

}  // namespace

// The path is checked before the tree is touched, so a refused edit leaves it as it was.
Result<void> apply_manifest_edit(Tree& tree, const ManifestEdit& edit) {
  using Kind = ManifestEdit::Kind;
  if (edit.kind == Kind::RenameFolder) {
    auto segments = TRY(folder_segments(edit.name));
    if (segments.empty()) return {};
    // Stops one level above the folder so that its parent's items can be renamed: "a/b" with `to`
    // "c" becomes "a/c". The empty check above keeps the subtraction from wrapping.
    each_reached(tree, segments, 0, segments.size() - 1, [&](Tree& level) {
      for (auto& node : level)
        if (node.folder && node.name == segments.back()) node.name = edit.to;
    });
    return {};
  }
  auto segments = TRY(folder_segments(edit.folder_path));
  switch (edit.kind) {
    case Kind::AddFile: add_item(tree, segments, 0, TreeItem{false, edit.name, {}}, std::nullopt); break;
    case Kind::InsertFile: add_item(tree, segments, 0, TreeItem{false, edit.name, {}}, edit.position); break;
    case Kind::AddFolder: add_item(tree, segments, 0, TreeItem{true, edit.name, {}}, std::nullopt); break;
    case Kind::RemoveFile:
      each_reached(tree, segments, 0, segments.size(), [&](Tree& level) {
        std::erase_if(level, [&](const TreeItem& node) { return !node.folder && node.name == edit.name; });
      });
      break;
    case Kind::RenameFile:
      each_reached(tree, segments, 0, segments.size(), [&](Tree& level) {
        for (auto& node : level)
          if (!node.folder && node.name == edit.name) node.name = edit.to;
      });
      break;
    case Kind::RenameFolder: break;
  }
  return {};
}

std::vector<FlatEntry> flatten_tree(const std::string& section_folder, const Tree& tree) {
  std::vector<FlatEntry> out;
  flatten_into(tree, section_folder + "/", std::nullopt, out);
  return out;
}

bool rename_file_at(Tree& tree, size_t index, const std::string& to) {
  TreeItem* item = file_at(tree, index);
  if (item == nullptr) return false;
  item->name = to;
  return true;
}

}  // namespace data::file_mutation
