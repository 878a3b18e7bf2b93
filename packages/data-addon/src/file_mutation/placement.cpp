// Places a new document file: a free file name, its place in the section manifest (a restore
// at its old place), a chapter's number label, and the create-only write, staged in the
// caller's publication. Other chapters, the database and the caches stay the caller's.
#include "file_mutation/placement.h"

#include <cmath>
#include <filesystem>
#include <unordered_map>

#include "base/data_error.h"
#include "base/ids.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/front_matter.h"
#include "file_mutation/chapter_labels.h"
#include "file_mutation/manifest_tree.h"
#include "file_mutation/write_services.h"
#include "file_mutation/write.h"
#include "file_write/probe.h"
#include "formats/document_file.h"

namespace data::file_mutation {
namespace {

// How many leading children of the folder come before `sort_order` in the section's order.
size_t restore_position(const std::string& section_folder, const Tree& tree,
                        const std::optional<std::string>& folder_path, double sort_order) {
  // Entry indexes run over the whole section, while the result is a position within one folder.
  // With a.md at 0, folder x holding 1 and 2, and b.md at 3, a sort order of 3 passes a.md and x
  // and stops at b.md, giving 2.
  std::vector<FlatEntry> entries = flatten_tree(section_folder, tree);
  std::vector<std::string> segments;
  if (folder_path) {
    size_t start = 0;
    while (start <= folder_path->size()) {
      size_t end = folder_path->find('/', start);
      if (end == std::string::npos) end = folder_path->size();
      // Empty parts are skipped, so a doubled or trailing "/" does not add a segment.
      if (end > start) segments.push_back(folder_path->substr(start, end - start));
      start = end + 1;
    }
  }
  const Tree* level = &tree;
  static const Tree kEmpty;
  for (const auto& segment : segments) {
    // A folder that does not exist leads to the empty tree, and so do all segments below it; the
    // count is then 0.
    const Tree* next = &kEmpty;
    for (const auto& node : *level)
      if (node.folder && node.name == segment) {
        // Takes the first folder of the name, the same one add_item will enter.
        next = &node.children;
        break;
      }
    level = next;
  }
  std::string prefix = section_folder + "/";
  for (const auto& segment : segments) prefix += segment + "/";
  // The first entry (in section order) at each name below the folder: a file's own path, and
  // every folder path above an entry. One pass over the section instead of one per child.
  std::unordered_map<std::string_view, const FlatEntry*> first_file, first_below;
  // The map keys are views into the paths held by `entries`, which must stay unchanged while the
  // maps are in use. emplace keeps the first entry for a key, so a folder is ranked by its
  // earliest file.
  for (const auto& entry : entries) {
    if (!entry.relative_path.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(entry.relative_path).substr(prefix.size());
    first_file.emplace(rest, &entry);
    // For "x/y/b.md" this records "x" and "x/y".
    for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/', slash + 1))
      first_below.emplace(rest.substr(0, slash), &entry);
  }
  size_t count = 0;
  for (const auto& child : *level) {
    const auto& found = child.folder ? first_below : first_file;
    auto it = found.find(child.name);
    // Counting ends at the first child that does not come before `sort_order`, even if later ones
    // would. A folder without files has no entry and ends it too.
    if (it == found.end() || !(static_cast<double>(it->second->index) < sort_order)) break;
    ++count;
  }
  return count;
}

}  // namespace

Result<void> ensure_parent_folders(const std::string& path, publication::Publication& publication) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Only the direct parent is probed; when it is there, nothing is added to the publication.
  if (TRY(file_write::probe_path(parent.string()))) return {};
  return publication.create_directory(parent);
}

namespace {

// Everything of a placement but the manifest's check, read and write: the file staged in the
// publication and `tree` edited to list it.
Result<json::Value> place_into(PlacementRequest& request, Tree& tree, publication::Publication& publication) {
  // The caller's tree is replaced only after the file is staged. The request's front matter,
  // however, is edited in place and may have changed even when the placement fails.
  const std::string& root = request.root;
  const std::string& section = request.section;
  std::optional<std::string_view> folder_view;
  if (request.folder_path) folder_view = *request.folder_path;

  std::string folder = TRY(section_path(root, section, folder_view));
  // A reference to the caller's tree, not a copy, so it shows the old state only until `tree` is
  // assigned near the end.
  const Tree& old_tree = tree;
  // Guarantees that as_object() below has an object to return.
  if (!request.front_matter.is_object()) request.front_matter = json::Value(json::Object());
  json::Object& fields = *request.front_matter.as_object();
  // A restore keeps the id it came with; any other placement gets a new one.
  if (!request.restore) fields.insert("id", json::Value(new_ulid()));

  // True when a restore brings its old file name. Its raw text is then written back unchanged,
  // with no new name, number or front matter.
  bool given_name = request.restore && request.restore->file_name;
  std::string file_name;
  if (given_name) {
    file_name = *request.restore->file_name;
  } else {
    file_name = TRY(free_path_segment(folder, chapter_file_name(json::Value(json::Object()), request.title),
                                      std::nullopt));
  }
  if (section == "characters" && request.restore && !given_name) {
    fields.shift_remove("color");
    fields.shift_remove("relationships");
  }

  std::string section_dir = TRY(section_folder(section));
  Tree new_tree = old_tree;
  ManifestEdit add;
  add.name = file_name;
  add.folder_path = request.folder_path;
  // Without a finite sort order the edit keeps its default kind, AddFile, and the file goes to the
  // end of its folder.
  if (request.restore && request.restore->sort_order && std::isfinite(*request.restore->sort_order)) {
    add.kind = ManifestEdit::Kind::InsertFile;
    add.position = static_cast<double>(
        restore_position(section_dir, old_tree, request.folder_path, *request.restore->sort_order));
  }
  TRY(apply_manifest_edit(new_tree, add));

  // A chapter's number depends on its place in the section, so the file is first listed under a
  // name made from the title alone. Its index is then looked up, 4 giving number 5, and the name
  // is built again with that number.
  if (section == "chapters" && !given_name) {
    std::string rel = TRY(check_path_segment("chapters", folder_view, file_name));
    std::optional<size_t> index;
    for (const auto& entry : flatten_tree(section_dir, new_tree))
      if (entry.relative_path == rel) {
        index = entry.index;
        break;
      }
    if (!index) return fail(std::string(error_codes::kInvalidResponse));
    fields.insert(
        "number", json::Value(format_number_label(localized_volume_chapter_labels(root).chapter, *index + 1)));
    std::string numbered = TRY(free_path_segment(folder, chapter_file_name(request.front_matter, request.title),
                                                 std::nullopt));
    // The index was just read from this same tree, so the item is there and the result needs no
    // check.
    rename_file_at(new_tree, *index, numbered);
    file_name = numbered;
  }

  std::string target = TRY(section_file_path(root, section, folder_view, file_name));
  std::string text;
  if (!given_name) {
    // Must follow the numbering above, because the heading is built from the front matter that now
    // holds the number.
    std::string heading = chapter_heading(root, request.front_matter, request.title);
    text = TRY(write_front_matter_fields(request.front_matter, heading, request.body));
  } else {
    // A given name has not been through free_path_segment, so an occupied path has to be refused
    // here.
    if (TRY(file_write::probe_path(target))) return fail(std::string("save_conflict"));
    auto parsed = TRY(markdown::parse_document_fields(request.restore->raw_markdown));
    const json::Value* raw_id = parsed.fields.get("id");
    const json::Value* wanted = request.front_matter.get("id");
    // Stands for an absent id on either side: two absent ids match, while an id on one side only
    // is a mismatch unless it is null.
    json::Value null_value;
    if (!(*(raw_id ? raw_id : &null_value) == *(wanted ? wanted : &null_value)))
      return fail(std::string("history_document_identity_mismatch"));
    text = request.restore->raw_markdown;
  }
  // The folder is staged ahead of the file that goes into it.
  TRY(ensure_parent_folders(target, publication));
  TRY(publication.write_file(target, text, true));
  std::string hash = sha256_hex(text);
  tree = std::move(new_tree);

  json::Object out;
  out.insert("filename", json::Value(file_name));
  out.insert("relativePath", json::Value(TRY(check_path_segment(section_dir, folder_view, file_name))));
  out.insert("frontmatter", request.front_matter);
  out.insert("publishedHash", json::Value(hash));
  return json::Value(std::move(out));
}

}  // namespace

Result<json::Value> place_document_file(PlacementRequest& request, publication::Publication& publication) {
  const auto& services = write_services();
  // All three services are fetched before any work, so a missing one is reported before a file is
  // staged.
  auto check = TRY(required_service(services.check_manifest, "placeDocument"));
  auto reconciled = TRY(required_service(services.reconciled_manifest, "placeDocument"));
  auto write_manifest = TRY(required_service(services.write_manifest, "placeDocument"));
  TRY((*check)(request.root, request.section, request.locale));
  const Tree old_tree = TRY((*reconciled)(request.root, request.section, request.locale));
  Tree tree = old_tree;
  json::Value placed = TRY(place_into(request, tree, publication));
  // The manifest is written after the file and into the same publication, and only when the tree
  // changed.
  if (tree != old_tree) TRY((*write_manifest)(request.root, request.section, tree, request.locale, publication));
  return placed;
}

Result<RestoredPlacement> RestoredPlacement::begin(const std::string& root, const std::string& section,
                                                   const std::string& locale) {
  const auto& services = write_services();
  auto check = TRY(required_service(services.check_manifest, "placeDocument"));
  auto reconciled = TRY(required_service(services.reconciled_manifest, "placeDocument"));
  // Not used here: the lookup makes a missing service fail before any file is placed, rather than
  // in finish.
  TRY(required_service(services.write_manifest, "placeDocument"));
  TRY((*check)(root, section, locale));
  RestoredPlacement placement;
  placement.root_ = root;
  placement.section_ = section;
  placement.locale_ = locale;
  // `before_` keeps the starting state so that finish can tell whether anything was added; place
  // edits only `tree_`.
  placement.before_ = TRY((*reconciled)(root, section, locale));
  placement.tree_ = placement.before_;
  return placement;
}

Result<json::Value> RestoredPlacement::place(PlacementRequest& request, publication::Publication& publication) {
  // The manifest was read for one root, section and locale, so a request for another is refused.
  // So is one without its old file name, which means chapters placed here are never numbered anew.
  if (request.root != root_ || request.section != section_ || request.locale != locale_ || !request.restore ||
      !request.restore->file_name)
    return fail(std::string(error_codes::kInvalidRequest));
  // Each placement builds on the tree left by the one before, so a restore position counts the
  // files already restored. The manifest itself waits for finish.
  return place_into(request, tree_, publication);
}

Result<void> RestoredPlacement::finish(publication::Publication& publication) {
  if (tree_ == before_) return {};
  auto write_manifest = TRY(required_service(write_services().write_manifest, "placeDocument"));
  TRY((*write_manifest)(root_, section_, tree_, locale_, publication));
  // Makes the written tree the new starting point, so a second call writes again only after a
  // further change.
  before_ = tree_;
  return {};
}

}  // namespace data::file_mutation
