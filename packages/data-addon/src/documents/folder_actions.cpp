// createFolder, renameFolder and deleteEmptyFolder: every check first (a refusal is the soft
// answer), then the folder changed in one publication bound to the transaction that
// refreshes the projection; a worldview folder's map document follows its new name.
#include "documents/folder_actions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/utf8.h"
#include "documents/cache_rows.h"
#include "documents/document_delete.h"
#include "documents/document_reader.h"
#include "documents/document_structure.h"
#include "documents/documents_family.h"
#include "documents/publication_finish.h"
#include "file_mutation/front_matter.h"
#include "file_mutation/chapter_labels.h"
#include "file_mutation/observe.h"
#include "file_mutation/write.h"
#include "formats/document_file.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "manifest/manifest_load.h"
#include "manifest/manifest_write.h"
#include "manifest/reconcile.h"
#include "scanner/sync.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::document_structure {
namespace {

// All three folder actions hand this code to finish_publication along with the result of their
// work.
constexpr std::string_view kRecoveryFailed = "document_structure_recovery_failed";
// Counted in UTF-16 units over the whole path inside the section, while the limit on a single name
// below is in bytes. A name of 100 three-byte characters is 100 units but 300 bytes, so it passes
// this limit and fails the other.
constexpr size_t kMaxFolderPathUnits = 500;
constexpr size_t kMaxFolderNameBytes = 255;

// Builds a refusal as an ordinary successful Result whose JSON says ok is false. Callers return it
// directly; failures that go through fail or TRY travel as errors instead and carry no such
// object.
json::Value soft(std::string_view code) {
  json::Object o;
  o.insert("ok", json::Value(false));
  o.insert("errorCode", json::Value(code));
  return json::Value(std::move(o));
}

// A path without a slash is its own last segment: "a/b" gives "b" and "b" gives "b".
std::string last_segment(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The project-relative path of a folder inside the section, resolved with links refused.
Result<std::string> resolve_folder(const std::string& root, std::string_view section_folder, std::string_view path) {
  // An empty path stands for the section folder itself, which is how create_folder resolves the
  // parent of a top-level folder.
  std::string relative(section_folder);
  if (!path.empty()) relative += "/" + std::string(path);
  return resolve_project_relative_path(root, relative, true);
}

// The volume at a "/"-separated path of a manifest tree; none when a level lacks it.
manifest::Entries* volume_children(manifest::Entries& entries, std::string_view path) {
  // The result points into the caller's tree, so a push_back or a name change made through it
  // edits the tree that is later written. An empty path skips the loop and gives the top level.
  manifest::Entries* level = &entries;
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view name = path.substr(start, slash - start);
    start = slash + 1;
    // Empty pieces are passed over, so "a//b" and "a/b/" both lead to the same level as "a/b".
    if (name.empty()) continue;
    manifest::Entries* next = nullptr;
    for (manifest::Node& node : *level)
      if (!node.is_file() && node.name == name) {
        next = &node.children;
        break;
      }
    if (next == nullptr) return nullptr;
    level = next;
  }
  return level;
}

// The database side shared by the three actions: the projection refreshed and the tree read
// again inside one transaction that the publication is bound to.
struct Refreshed {
  // The two parts of the refresh that the replies carry: projection goes out under that name,
  // after becomes "afterTree".
  json::Value projection;
  std::vector<Node> after;
};
// Called from inside an action's work, once the files and folders have been changed through the
// same pub, so that the refresh and the tree read see the new state. Pass moves only when document
// paths changed; create and delete pass null.
Result<Refreshed> refresh_in_transaction(ProjectContext& context, const std::string& root, const std::string& section,
                                         const std::string& locale, const std::vector<file_mutation::PathMove>* moves,
                                         publication::Publication& pub) {
  sqlite::Transaction transaction = TRY(file_mutation::begin_transaction(context));
  // The search paths take the moved file names before the section is refreshed and before the tree
  // is read for the reply.
  if (moves != nullptr && !moves->empty())
    TRY(file_mutation::update_search_paths(context.connection, section, *moves));
  Refreshed out;
  out.projection = TRY(scanner::ensure_section_fresh(context.connection, root, section, locale, pub));
  out.after = TRY(read_tree(context.connection, root, section, locale));
  FABLEWICK_FAILPOINT("documents.folder.before_bind");
  // The bind has to come before the commit: if it fails, TRY leaves the function and the commit is
  // never reached.
  TRY(pub.bind_database(context.connection.get()));
  TRY(transaction.commit());
  return out;
}

bool too_long(std::string_view path) { return utf8::utf16_length(path) > kMaxFolderPathUnits; }

}  // namespace

// Both the "before" and the "after" trees come from this one reader, so they have the same shape
// and the "before" tree can be compared directly with the caller's expected_tree.
Result<std::vector<Node>> read_tree(sqlite::Connection& connection, std::string_view root, std::string_view section,
                                    std::string_view locale) {
  json::Value listing = TRY(documents::list_section_tree(connection, root, section, locale));
  return chapter_tree_from_json(listing);
}

// Returns nothing for an acceptable name, otherwise the reason as a code that the actions pass
// unchanged to soft. The name must already be trimmed, since blanks around it are not looked at
// here. The empty check comes first because front() needs at least one character.
std::optional<std::string_view> validate_folder_segment(std::string_view name,
                                                        const std::vector<std::string>& reserved) {
  if (name.empty()) return "empty";
  if (!is_valid_path_segment(name) || name.front() == '.') return "invalid";
  // The cast matters where char is signed: the bytes of "é" (C3 A9) would be negative there, count
  // as less than 0x20 and make every accented name invalid.
  for (char c : name)
    if (std::string_view("?*:\"<>|").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20)
      return "invalid";
  // No file system takes a longer name: refused here rather than failing the write.
  if (name.size() > kMaxFolderNameBytes) return "invalid";
  // The comparison is exact, byte for byte, so a name that differs from a reserved one only in
  // letter case is accepted.
  for (const std::string& r : reserved)
    if (r == name) return "reserved";
  return std::nullopt;
}

// Creates one folder under an existing parent. Asking for a folder that is already there is not a
// refusal: the answer is ok with "created" false, the same tree before and after, and no
// "projection".
Result<json::Value> create_folder(ProjectContext& context, const std::string& root, const FolderInput& input) {
  std::vector<Node> before = TRY(read_tree(context.connection, root, input.section, input.locale));
  if (input.expected_tree && *input.expected_tree != before) return soft("save_conflict");
  std::string name(text::trim_white_space(input.name));
  if (auto refused = validate_folder_segment(name, input.reserved)) return soft(*refused);
  // With parent "a/b" and name "c" the path is "a/b/c". This whole path, not just the last
  // segment, is what the reply gives as "name".
  std::string path = input.parent_folder_path ? *input.parent_folder_path + "/" + name : name;
  if (too_long(path)) return soft("invalid");
  std::string_view section_folder = TRY(document::section_folder(input.section));
  std::string parent = TRY(resolve_folder(root, section_folder, input.parent_folder_path.value_or("")));
  if (!TRY(file_write::probe_path(parent))) return soft("not_found");

  auto reply = [&](bool created) {
    json::Object o;
    o.insert("ok", json::Value(true));
    o.insert("name", json::Value(path));
    o.insert("created", json::Value(created));
    o.insert("beforeTree", serialize_structure_node(before));
    return o;
  };
  struct stat st{};
  // lstat does not follow a link, so a symbolic link with this name counts as something other than
  // a directory and is answered with "exists", even when it points to a folder.
  if (::lstat((parent + "/" + name).c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return soft("exists");
    std::string existing = TRY(resolve_folder(root, section_folder, path));
    if (TRY(file_write::probe_path(existing))) {
      json::Object o = reply(false);
      o.insert("afterTree", serialize_structure_node(before));
      return json::Value(std::move(o));
    }
  } else if (errno != ENOENT) {
    return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  }
  std::string target = TRY(resolve_folder(root, section_folder, path));
  // The loaded value is dropped; the call stands here so that its failure ends the action before
  // the publication is opened.
  TRY(manifest::load_checked(root, input.section, input.locale));
  // The tree is read before the directory exists, so the new volume is appended by hand, with no
  // children and as the last of its siblings. When the manifest has no volume for the parent,
  // siblings is null and the tree is written as it was read.
  manifest::Entries tree = TRY(manifest::read_reconciled(root, input.section, input.locale, {}));
  manifest::Entries* siblings = volume_children(tree, input.parent_folder_path.value_or(""));
  if (siblings != nullptr) siblings->push_back(manifest::Node::volume(name, {}));

  // The checks that give a soft answer are all behind us here, so a refusal returns without a
  // publication ever having been opened.
  publication::Publication pub = TRY(publication::Publication::open(root));
  auto work = [&]() -> Result<json::Value> {
    TRY(pub.create_directory(target));
    TRY(manifest::write_section_manifest(root, input.section, tree, {}, input.locale, pub));
    Refreshed refreshed = TRY(refresh_in_transaction(context, root, input.section, input.locale, nullptr, pub));
    json::Object o = reply(true);
    o.insert("afterTree", serialize_structure_node(refreshed.after));
    o.insert("projection", std::move(refreshed.projection));
    return json::Value(std::move(o));
  };
  // The result of work is passed on whole rather than unwrapped with TRY, so finish_publication
  // also receives a failure and not just a finished reply.
  return documents::finish_publication(std::move(pub), context.connection.get(), work(), kRecoveryFailed, false);
}

// Changes only the last segment of a folder's path; the folder stays under its parent. The moving
// itself is done by move_section_folder, and the list it returns feeds the search path update in
// the refresh.
Result<json::Value> rename_folder(ProjectContext& context, const std::string& root, const FolderRenameInput& input) {
  std::vector<Node> before = TRY(read_tree(context.connection, root, input.section, input.locale));
  if (input.expected_tree && *input.expected_tree != before) return soft("save_conflict");
  std::string segment(text::trim_white_space(input.new_last_segment));
  if (auto refused = validate_folder_segment(segment, input.reserved)) return soft(*refused);
  std::string from = input.folder_path;
  // Backslashes become slashes first, because the split below and the comparison with the new path
  // look for "/" only.
  for (char& c : from)
    if (c == '\\') c = '/';
  size_t slash = from.rfind('/');
  // "a/b" renamed to "c" becomes "a/c", and a top-level "b" becomes "c".
  std::string to = slash == std::string::npos ? segment : from.substr(0, slash) + "/" + segment;
  if (too_long(to)) return soft("invalid");
  std::string_view section_folder = TRY(document::section_folder(input.section));
  std::string source = TRY(resolve_folder(root, section_folder, from));
  if (!TRY(file_write::probe_path(source))) return soft("not_found");

  auto reply = [&](const std::string& name, bool changed) {
    json::Object o;
    o.insert("ok", json::Value(true));
    o.insert("name", json::Value(name));
    o.insert("changed", json::Value(changed));
    o.insert("beforeTree", serialize_structure_node(before));
    return o;
  };
  // Compared after trimming and slash conversion, so a rename to " b " of folder "b" changes
  // nothing and is answered with "changed" false. The check must stay ahead of the destination
  // probe, which would find the folder itself and answer "exists".
  if (to == from) {
    json::Object o = reply(from, false);
    o.insert("afterTree", serialize_structure_node(before));
    return json::Value(std::move(o));
  }
  std::string destination = TRY(resolve_folder(root, section_folder, to));
  if (TRY(file_write::probe_path(destination))) return soft("exists");

  publication::Publication pub = TRY(publication::Publication::open(root));
  auto work = [&]() -> Result<json::Value> {
    std::vector<file_mutation::PathMove> moves =
        TRY(move_section_folder(context.connection, root, input.section, from, to, input.locale, pub));
    Refreshed refreshed = TRY(refresh_in_transaction(context, root, input.section, input.locale, &moves, pub));
    json::Object o = reply(to, true);
    o.insert("afterTree", serialize_structure_node(refreshed.after));
    o.insert("projection", std::move(refreshed.projection));
    return json::Value(std::move(o));
  };
  auto finished =
      documents::finish_publication(std::move(pub), context.connection.get(), work(), kRecoveryFailed, false);
  // The destination was free, but find_map_document can still report "exists" from inside the work
  // when the map's new file name is taken. That one code is turned back into a soft answer; other
  // errors go out as failures.
  if (!finished && finished.error().error_code == "exists") return soft("exists");
  return finished;
}

// Removes a folder only when it has no entries on disk, whatever the cached tree shows. A folder
// with content gets the same "save_conflict" answer as an outdated expected_tree.
Result<json::Value> delete_empty_folder(ProjectContext& context, const std::string& root,
                                        const EmptyFolderInput& input) {
  std::vector<Node> before = TRY(read_tree(context.connection, root, input.section, input.locale));
  if (input.expected_tree && *input.expected_tree != before) return soft("save_conflict");
  std::string_view section_folder = TRY(document::section_folder(input.section));
  // A path without a folder in it names the section folder itself, which is no folder to
  // delete.
  TRY(document_delete::normalize_folder_path(input.folder_path));
  std::string folder = TRY(resolve_folder(root, section_folder, input.folder_path));
  if (!TRY(file_write::probe_path(folder))) return soft("not_found");
  TRY(file_write::create_private_dirs(folder, false));
  std::error_code ec;
  // With the error code argument, a folder that cannot be opened sets ec instead of throwing. It
  // has to be tested before the iterator is compared, because a failed open also yields the end
  // iterator and would look like an empty folder.
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
  // Any entry at all, a hidden one included, means the folder is not empty.
  if (it != std::filesystem::directory_iterator()) return soft("save_conflict");
  // The hash is optional. When given, the folder's scope is snapshotted now and must still match;
  // a mismatch is a failure with its own code, not a soft answer.
  if (input.expected_scope_hash) {
    document_delete::DeletionScope scope;
    scope.kind = document_delete::DeletionScope::Kind::Folder;
    scope.section = input.section;
    scope.folder_path = input.folder_path;
    document_delete::ScopeSnapshot snap = TRY(document_delete::snapshot_scope(context.connection, root, scope));
    if (snap.snapshot.scope_hash != *input.expected_scope_hash)
      return fail(std::string(document_delete::kDeletionScopeConflict));
  }
  TRY(manifest::load_checked(root, input.section, input.locale));

  publication::Publication pub = TRY(publication::Publication::open(root));
  auto work = [&]() -> Result<json::Value> {
    // Unlike creating and renaming, this work writes no manifest tree of its own; the refresh that
    // follows receives the same pub.
    TRY(pub.remove_directory(folder));
    Refreshed refreshed = TRY(refresh_in_transaction(context, root, input.section, input.locale, nullptr, pub));
    json::Object o;
    o.insert("ok", json::Value(true));
    o.insert("changed", json::Value(true));
    o.insert("beforeTree", serialize_structure_node(before));
    o.insert("afterTree", serialize_structure_node(refreshed.after));
    o.insert("projection", std::move(refreshed.projection));
    return json::Value(std::move(o));
  };
  return documents::finish_publication(std::move(pub), context.connection.get(), work(), kRecoveryFailed, false);
}

namespace {

// What is learned about the map's document before the folder moves, kept for use after the move.
// Both names are bare file names without a folder, so they can be joined to the new folder path.
struct MapDocument {
  documents::CacheRow row;
  std::string old_name, new_name;
  markdown::ParsedDocument parsed;
  std::string read_text;  // the front matter keys we do not know are written back from it
  std::string read_hash;
};

// The first cached document directly in the folder whose title is the folder's name, read
// and parsed, with the file name it takes after the move. "not_found" when its file is gone,
// "exists" when another document of the folder already has that name.
Result<std::optional<MapDocument>> find_map_document(const std::string& root,
                                                     const std::vector<documents::CacheRow>& rows,
                                                     const std::string& from_seg, const std::string& from_rel,
                                                     const std::string& to_seg) {
  auto directly_in = [&](const documents::CacheRow& row) {
    // Only the immediate folder counts: for from_rel "S/a", the file "S/a/x.md" matches and
    // "S/a/b/x.md" does not.
    size_t last = row.filename.rfind('/');
    return last != std::string::npos && row.filename.substr(0, last) == from_rel;
  };
  auto found = std::find_if(rows.begin(), rows.end(),
                            [&](const documents::CacheRow& row) { return row.title == from_seg && directly_in(row); });
  // No such document is a normal outcome: the folder is then renamed without any document being
  // rewritten.
  if (found == rows.end()) return std::optional<MapDocument>();
  MapDocument out{*found, last_segment(found->filename), {}, {}, {}, {}};
  std::string path = TRY(resolve_project_relative_path(root, found->filename, true));
  auto file = TRY(document::read_document_file(path));
  if (!file) return fail(std::string("not_found"));
  out.parsed = TRY(markdown::parse_document_fields(file->text));
  out.read_text = file->text;
  // Hash of exactly the text that was parsed; rewrite_map_document hands it over with the new text
  // when it writes.
  out.read_hash = sha256_hex(file->text);
  out.new_name = file_mutation::chapter_file_name(out.parsed.fields, to_seg);
  // The document itself is left out by id, so keeping its file name is not a clash. Names are
  // compared among the cached rows, not on disk.
  for (const documents::CacheRow& row : rows)
    if (row.id != found->id && directly_in(row) && last_segment(row.filename) == out.new_name)
      return fail(std::string("exists"));
  return std::optional<MapDocument>(std::move(out));
}

// After the folder moved: the map document under its new name, its title the new folder
// name, written only over the text that was read.
Result<void> rewrite_map_document(const std::string& root, const std::string& section, const std::string& to_rel,
                                  const std::string& to_seg, const MapDocument& doc, publication::Publication& pub) {
  // The folder has already been renamed by now, so the old file name is looked up under the new
  // folder.
  std::string old_path = TRY(resolve_project_relative_path(root, to_rel + "/" + doc.old_name, true));
  std::string new_path = old_path;
  if (doc.new_name != doc.old_name) {
    new_path = TRY(resolve_project_relative_path(root, to_rel + "/" + doc.new_name, true));
    TRY(pub.rename_path(old_path, new_path, false, std::nullopt));
  }
  std::string title = file_mutation::chapter_heading(root, doc.parsed.fields, to_seg);
  std::string text =
      TRY(file_mutation::write_front_matter_fields(doc.parsed.fields, title, doc.parsed.body, doc.read_text));
  // Writes to new_path, so the file rename above has to come first. When the file name stays the
  // same, both paths are equal and only the text is written.
  TRY(file_mutation::observe_document_times(root, section, new_path, doc.row.id, text, doc.read_hash, pub));
  return {};
}

}  // namespace

// Moves the folder on disk, its manifest entry and, for a map, its document, all through pub. The
// database is only read: the returned moves hold the new path and volume of each cached document
// that changes place, and the caller must apply them.
Result<std::vector<file_mutation::PathMove>> move_section_folder(sqlite::Connection& connection,
                                                                 const std::string& root, const std::string& section,
                                                                 const std::string& from, const std::string& to,
                                                                 const std::string& locale,
                                                                 publication::Publication& pub) {
  std::string_view section_folder = TRY(document::section_folder(section));
  std::vector<documents::CacheRow> rows = TRY(documents::load_section_cache(connection, section));
  TRY(manifest::load_checked(root, section, locale));
  manifest::Entries tree = TRY(manifest::read_reconciled(root, section, locale, {}));
  std::string from_seg = last_segment(from), to_seg = last_segment(to);
  size_t slash = from.rfind('/');
  // For "a/b" the search starts in the children of "a"; for a top-level "b" the empty path gives
  // the root level. Only the name in the tree changes, so the folder keeps its position and its
  // children.
  manifest::Entries* siblings = volume_children(tree, slash == std::string::npos ? "" : from.substr(0, slash));
  manifest::Entries* moved_children = nullptr;
  if (siblings != nullptr)
    for (manifest::Node& node : *siblings)
      if (!node.is_file() && node.name == from_seg) {
        node.name = to_seg;
        moved_children = &node.children;
        break;
      }
  std::string from_rel = std::string(section_folder) + "/" + from;
  std::string to_rel = std::string(section_folder) + "/" + to;

  // A worldview folder stands for a map and normally holds the map's own document, titled
  // like the folder: it follows the new name (file and title) in the same publication.
  std::optional<MapDocument> map_document;
  // This lookup reads the document at its old path, so it must run before the folder is renamed.
  // Its errors also come up while nothing has been published yet.
  if (section == "worldview") map_document = TRY(find_map_document(root, rows, from_seg, from_rel, to_seg));
  // The map document's entry in the manifest tree takes the new file name too, matching the file
  // rename done later.
  if (map_document && moved_children != nullptr)
    for (manifest::Node& node : *moved_children)
      if (node.is_file() && node.name == map_document->old_name) node.name = map_document->new_name;

  std::vector<file_mutation::PathMove> moves;
  for (const documents::CacheRow& row : rows) {
    // The map document can change both folder and file name, so its path is put together here; for
    // other rows only the folder part is rewritten.
    std::string moved = map_document && row.id == map_document->row.id
                            ? to_rel + "/" + map_document->new_name
                            : rewrite_moved_path(row.filename, from_rel, to_rel);
    // Documents outside the folder keep their path and are left out of the list.
    if (moved == row.filename) continue;
    size_t first = moved.find('/'), last = moved.rfind('/');
    // The volume is what lies between the section folder and the file name: "S/a/c/x.md" has its
    // first slash at 1 and its last at 5, which gives "a/c". With a single slash, as in "S/x.md",
    // the volume is empty.
    std::string volume = first == last ? std::string() : moved.substr(first + 1, last - first - 1);
    moves.push_back({row.id, moved, volume});
  }
  std::string source = TRY(resolve_project_relative_path(root, from_rel, true));
  std::string destination = TRY(resolve_project_relative_path(root, to_rel, true));
  // The folder goes first because rewrite_map_document resolves its paths under the new name.
  TRY(pub.rename_path(source, destination, true, std::nullopt));
  if (map_document) TRY(rewrite_map_document(root, section, to_rel, to_seg, *map_document, pub));
  manifest::WriteOptions options;
  if (section == "worldview") options.worldview_folder_rename = manifest::FolderRename{from, to};
  TRY(manifest::write_section_manifest(root, section, tree, options, locale, pub));
  return moves;
}

}  // namespace data::document_structure
