// The customHistory operations over the writer's own notes and folders: mutate (answering a
// receipt), replay (only while the folders are exactly on one side of the receipt) and
// finishTrash. Notes leave only through the host's trash, never deleted here.
#include "history/custom_history.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "base/lossy_utf8.h"
#include "base/project_files.h"
#include "base/sha256.h"
#include "base/text_order.h"
#include "base/utf8.h"
#include "custom_notes/custom_actions.h"
#include "custom_notes/custom_tree.h"
#include "decode/alternatives.h"
#include "file_write/probe.h"
#include "publication/publication.h"
#include "session/session_state.h"

namespace data::custom_history {
namespace {

namespace fs = std::filesystem;
using publication::Publication;

// Changes the writer's notes and folders, and turns each change into a receipt that can be undone
// and redone. A receipt holds sorted listings of the touched folders before and after the change.
// The code projects one side into the other and compares it with a fresh disk snapshot, so a
// change made by someone else ends in save_conflict instead of being overwritten. Writes go
// through a Publication that is committed, or rolled back on failure. Removing notes takes two
// calls: the first answers with a trash plan, the host does the trashing, and finishTrash checks
// the result or writes the missing notes back.
constexpr std::string_view kDamaged = "project_file_damaged";
constexpr std::string_view kConflict = "save_conflict";
constexpr std::string_view kWorkspaceFolder = project_files::kWorkspaceRoot;

DataError coded(std::string_view code) { return DataError(std::string(code)); }

// ---- Records ------------------------------------------------------------------------------

constexpr std::string_view kKinds[] = {"createFile", "createFolder", "deleteFiles", "deleteFolder", "rename", "reorder"};
// These are the strings that read_parent produces. A symbolic link is listed as "other", because
// the listing asks for the status of the link itself and not of its target.
constexpr std::string_view kEntryKinds[] = {"file", "directory", "other"};
constexpr std::string_view kDirections[] = {"undo", "redo"};

// Accepts a string only if it is one of Names, and leaves out untouched on refusal. Code further
// down can therefore compare kinds and directions with plain string literals and needs no branch
// for unknown text.
template <const auto& Names>
decode::Status decode_name(const json::Value& value, std::string& out) {
  const std::string* text = value.as_string();
  if (text == nullptr) return decode::refuse(decode::invalid_type(value, "variant identifier"));
  auto index = decode::variant_index(*text, Names);
  if (!index) return std::unexpected(std::move(index).error());
  out = *text;
  return {};
}
// Null is a real value here: it marks a trash plan that came from a first deletion and not from an
// undo or redo. finish_trash treats it as going forward.
decode::Status decode_direction_or_none(const json::Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::string name;
  if (auto r = decode_name<kDirections>(value, name); !r) return r;
  out = std::move(name);
  return {};
}

struct Entry {
  std::string name, kind;
  static constexpr auto json_record() {
    return decode::record<Entry>("Entry", decode::field("name", &Entry::name),
                                 decode::field("kind", &Entry::kind).with(&decode_name<kEntryKinds>));
  }
  bool operator==(const Entry&) const = default;
};
// One folder as seen at one moment. Equality covers the path, the entries in their sorted
// positions and the exact order text, so two listings with the same names in a different sequence
// count as different.
struct Parent {
  std::string path;
  std::vector<Entry> entries;
  // No value means the folder has no order file, which is a different state from a file with empty
  // text: apply_order_texts deletes the file in the first case and writes it in the second.
  std::optional<std::string> order_raw;
  static constexpr auto json_record() {
    return decode::record<Parent>("Parent", decode::field("path", &Parent::path),
                                  decode::field("entries", &Parent::entries),
                                  decode::field("orderRaw", &Parent::order_raw));
  }
  bool operator==(const Parent&) const = default;
};
// Full text of a note, kept so that the note can be written back after the host has trashed it.
struct Source {
  std::string path, raw_markdown;
  static constexpr auto json_record() {
    return decode::record<Source>("Source", decode::field("path", &Source::path),
                                  decode::field("rawMarkdown", &Source::raw_markdown));
  }
};
// Everything needed to go either way between two states. For "reorder" the paths name the folder
// itself; for the other kinds they name the entries, and the parents are derived from them. The
// sources are filled only when a trash plan is made, so the receipt of a plain createFile has
// none.
struct Receipt {
  std::string kind;
  std::vector<std::string> paths;
  std::vector<Parent> before_parents, after_parents;
  std::vector<Source> sources;
  std::optional<std::string> renamed_path;
  static constexpr auto json_record() {
    using R = Receipt;
    return decode::record<R>("Receipt", decode::field("kind", &R::kind).with(&decode_name<kKinds>),
                             decode::field("paths", &R::paths), decode::field("beforeParents", &R::before_parents),
                             decode::field("afterParents", &R::after_parents), decode::field("sources", &R::sources),
                             decode::field("renamedPath", &R::renamed_path));
  }
};
struct TrashPath {
  std::string path, absolute_path;
  static constexpr auto json_record() {
    return decode::record<TrashPath>("TrashPath", decode::field("path", &TrashPath::path),
                                     decode::field("absolutePath", &TrashPath::absolute_path));
  }
};
// Sent to the host and handed back unchanged to finishTrash, which keeps no state of its own
// between the two calls. The locale travels along because the listings in the receipt are compared
// by position and must be sorted by the same rules again.
struct TrashPlan {
  Receipt receipt;
  std::optional<std::string> direction;
  std::string locale;
  std::vector<TrashPath> trash_paths;
  static constexpr auto json_record() {
    using R = TrashPlan;
    return decode::record<R>("TrashPlan", decode::field("receipt", &R::receipt),
                             decode::field("direction", &R::direction).with(&decode_direction_or_none),
                             decode::field("locale", &R::locale), decode::field("trashPaths", &R::trash_paths));
  }
};

struct CreateFile {
  std::string parent_path, name;
  static constexpr auto json_record() {
    return decode::struct_variant<CreateFile>("Mutation::CreateFile",
                                              decode::field("parentPath", &CreateFile::parent_path),
                                              decode::field("name", &CreateFile::name));
  }
};
// Without a parent path the folder is created directly under the root: the name "Ideas" gives the
// path "Ideas", while parent "notes" gives "notes/Ideas".
struct CreateFolder {
  std::optional<std::string> parent_path;
  std::string name;
  static constexpr auto json_record() {
    return decode::struct_variant<CreateFolder>("Mutation::CreateFolder",
                                                decode::field("parentPath", &CreateFolder::parent_path),
                                                decode::field("name", &CreateFolder::name));
  }
};
struct DeleteFiles {
  std::vector<std::string> paths;
  static constexpr auto json_record() {
    return decode::struct_variant<DeleteFiles>("Mutation::DeleteFiles", decode::field("paths", &DeleteFiles::paths));
  }
};
struct DeleteFolder {
  std::string path;
  static constexpr auto json_record() {
    return decode::struct_variant<DeleteFolder>("Mutation::DeleteFolder", decode::field("path", &DeleteFolder::path));
  }
};
struct Rename {
  std::string path, name;
  static constexpr auto json_record() {
    return decode::struct_variant<Rename>("Mutation::Rename", decode::field("path", &Rename::path),
                                          decode::field("name", &Rename::name));
  }
};
struct Reorder {
  std::string path;
  std::vector<std::string> ordered_files;
  static constexpr auto json_record() {
    return decode::struct_variant<Reorder>("Mutation::Reorder", decode::field("path", &Reorder::path),
                                           decode::field("orderedFiles", &Reorder::ordered_files));
  }
};
// The alternatives must stand in the same order as kKinds. The decoder picks the alternative by
// its tag, and mutate gets the receipt's kind back with kKinds[index()], so index 2 has to be
// DeleteFiles and "deleteFiles" alike.
struct Mutation {
  std::variant<CreateFile, CreateFolder, DeleteFiles, DeleteFolder, Rename, Reorder> value;
  static constexpr auto json_union() { return decode::internally_tagged<Mutation>("Mutation", "kind", kKinds); }
};

struct MutateInput {
  Mutation mutation;
  std::string locale;
  static constexpr auto json_record() {
    return decode::struct_variant<MutateInput>("Action::Mutate", decode::field("mutation", &MutateInput::mutation),
                                               decode::field("locale", &MutateInput::locale));
  }
};
struct ReplayInput {
  Receipt receipt;
  std::string direction;
  std::string locale;
  static constexpr auto json_record() {
    using R = ReplayInput;
    return decode::struct_variant<R>("Action::Replay", decode::field("receipt", &R::receipt),
                                     decode::field("direction", &R::direction).with(&decode_name<kDirections>),
                                     decode::field("locale", &R::locale));
  }
};
// The presence of hostError is what counts, not its text: even an empty string is taken as a
// failed trash run and starts the compensation.
struct FinishTrashInput {
  TrashPlan plan;
  std::optional<std::string> host_error;
  static constexpr auto json_record() {
    using R = FinishTrashInput;
    return decode::struct_variant<R>("Action::FinishTrash", decode::field("plan", &R::plan),
                                     decode::field("hostError", &R::host_error));
  }
};

// ---- Writing ------------------------------------------------------------------------------

json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& t : list) out.push_back(json::Value(t));
  return json::Value(std::move(out));
}
json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value parent_json(const Parent& p) {
  json::Object o;
  o.insert("path", json::Value(p.path));
  json::Array entries;
  for (const Entry& e : p.entries) {
    json::Object entry;
    entry.insert("name", json::Value(e.name));
    entry.insert("kind", json::Value(e.kind));
    entries.push_back(json::Value(std::move(entry)));
  }
  o.insert("entries", json::Value(std::move(entries)));
  // An absent order text is written as null, whereas renamedPath is left out altogether when there
  // is none.
  o.insert("orderRaw", optional_text(p.order_raw));
  return json::Value(std::move(o));
}
json::Value parents_json(const std::vector<Parent>& list) {
  json::Array out;
  for (const Parent& p : list) out.push_back(parent_json(p));
  return json::Value(std::move(out));
}
json::Value receipt_json(const Receipt& r) {
  json::Object o;
  o.insert("kind", json::Value(r.kind));
  o.insert("paths", texts(r.paths));
  o.insert("beforeParents", parents_json(r.before_parents));
  o.insert("afterParents", parents_json(r.after_parents));
  json::Array sources;
  for (const Source& s : r.sources) {
    json::Object source;
    source.insert("path", json::Value(s.path));
    source.insert("rawMarkdown", json::Value(s.raw_markdown));
    sources.push_back(json::Value(std::move(source)));
  }
  o.insert("sources", json::Value(std::move(sources)));
  if (r.renamed_path) o.insert("renamedPath", json::Value(*r.renamed_path));
  return json::Value(std::move(o));
}

// ---- Replies ------------------------------------------------------------------------------

json::Value success_reply(const std::optional<Receipt>& receipt, const std::optional<std::string>& path,
                          const std::vector<std::string>& removed) {
  json::Object result;
  result.insert("ok", json::Value(true));
  result.insert("receipt", receipt ? receipt_json(*receipt) : json::Value());
  result.insert("removedPaths", texts(removed));
  if (path) result.insert("path", json::Value(*path));
  json::Object reply;
  reply.insert("kind", json::Value("result"));
  reply.insert("result", json::Value(std::move(result)));
  return json::Value(std::move(reply));
}

// Narrows internal codes to the set that callers get to see. For example, project_source_changed
// becomes save_conflict, and project_file_link_unsupported becomes project_file_damaged. A code
// that is not named here, such as project_file_cleanup_failed, comes out as write_failed.
std::string reported_code(std::string_view code) {
  static constexpr std::string_view kKept[] = {"empty",     "exists",       "invalid",          "reserved",
                                               "not_found", "save_conflict", "parent_not_found", "project_file_damaged"};
  if (std::find(std::begin(kKept), std::end(kKept), code) != std::end(kKept)) return std::string(code);
  if (code == "project_source_changed") return std::string(kConflict);
  if (code == "project_file_not_regular" || code == "project_file_link_unsupported") return std::string(kDamaged);
  return "write_failed";
}

// The mutated flag tells the caller whether the disk may differ from what it was before the
// request. It must be false only when nothing was written or everything written was taken back.
json::Value failure_reply(const DataError& error, bool mutated) {
  json::Object result;
  result.insert("ok", json::Value(false));
  result.insert("errorCode", json::Value(reported_code(error.error_code)));
  result.insert("mutated", json::Value(mutated));
  json::Object reply;
  reply.insert("kind", json::Value("result"));
  reply.insert("result", json::Value(std::move(result)));
  return json::Value(std::move(reply));
}

// A subsystem reply {"ok": false, "errorCode"} as an error.
Result<void> reply_to_result(const json::Value& reply) {
  const json::Value* ok = reply.get("ok");
  // Only the JSON literal true passes. The string "true" would be dumped with its quotes and is
  // treated as a failure, as is a reply without the field.
  if (ok && ok->dump() == "true") return {};
  const json::Value* code = reply.get("errorCode");
  return fail(DataError(code && code->as_string() ? *code->as_string() : std::string("write_failed")));
}

// ---- Paths and folders ----------------------------------------------------------------------

std::string parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}
std::string name_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// For paths that name a note or folder to be changed. Resolution runs first, so a malformed path
// reports its own error and only a resolvable one can be answered with "reserved".
Result<std::string> resolve_entry_path(const std::string& root, std::string_view path) {
  std::string absolute = TRY(custom::resolve_custom_path(root, path));
  if (custom::is_reserved_path(path)) return fail(coded("reserved"));
  return absolute;
}

// The entry's kind without following a link at its end; none when absent.
Result<std::optional<custom::EntryKind>> probe_entry(const std::string& absolute) {
  auto kind = TRY(custom::entry_metadata(absolute));
  // Links are refused rather than followed, so that reading, renaming or removing an entry cannot
  // reach a target somewhere else.
  if (kind && *kind == custom::EntryKind::Symlink) return fail(coded("invalid"));
  return kind;
}

// For paths that name a containing folder. The empty path stands for the root, which
// resolve_entry_path is not asked about. A missing folder and a path that leads to a file both
// give parent_not_found.
Result<std::string> resolve_folder(const std::string& root, std::string_view path) {
  std::string absolute = root;
  if (!path.empty()) {
    absolute = TRY(custom::resolve_custom_path(root, path));
    std::string first(path.substr(0, path.find('/')));
    // The exemption covers exactly the path "settings", which may be listed as a parent. A longer
    // path such as "settings/x" still has its first part checked against the reserved root names.
    if (custom::is_reserved_root_name(first) && path != "settings") return fail(coded("reserved"));
  }
  auto kind = TRY(probe_entry(absolute));
  if (!kind || *kind != custom::EntryKind::Directory) return fail(coded("parent_not_found"));
  return absolute;
}

// Serves both to fetch a note's text and, where the result is dropped, as the test that a path is
// an existing regular .md file.
Result<Source> read_source(const std::string& root, const std::string& path) {
  std::string absolute = TRY(resolve_entry_path(root, path));
  if (!path.ends_with(".md")) return fail(coded(kDamaged));
  auto kind = TRY(probe_entry(absolute));
  if (!kind) return fail(coded("not_found"));
  if (*kind != custom::EntryKind::File) return fail(coded(kDamaged));
  auto read = TRY(file_write::read_file_limited(absolute, std::nullopt));
  if (!read) return fail(coded("not_found"));
  // The text travels inside a JSON receipt and may later be written back as the note. Replacing
  // bad bytes would restore a different note, so such a file is refused instead.
  if (!utf8::is_valid(read->bytes)) return fail(DataError(std::string(kDamaged), std::string("invalid UTF-8")));
  return Source{path, std::move(read->bytes)};
}

Result<std::vector<Source>> read_sources(const std::string& root, const std::vector<std::string>& paths) {
  std::vector<Source> out;
  for (const std::string& p : paths) out.push_back(TRY(read_source(root, p)));
  return out;
}

// The set yields sorted paths without duplicates, the same order that snapshot_parents produces,
// which lets the lists be compared index by index. Paths "b/x.md", "a/y.md" and "b/z.md" give "a"
// and "b".
std::vector<std::string> parent_paths(const Receipt& r) {
  if (r.kind == "reorder") return r.paths;
  std::set<std::string> folders;
  for (const std::string& p : r.paths) folders.insert(parent_of(p));
  return {folders.begin(), folders.end()};
}

// Read and projected listings must both pass through here with the same collator, since equality
// of listings depends on position.
void sort_entries(std::vector<Entry>& entries, const Collator& collator) {
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Entry& a, const Entry& b) { return collator.less(a.name, b.name); });
}

// Captures one folder without descending into it. An order file that does not parse stops the
// whole operation, because no order could be projected from it.
Result<Parent> read_parent(const std::string& root, const std::string& path, const Collator& collator) {
  std::string folder = TRY(resolve_folder(root, path));
  Parent out;
  out.path = path;
  std::optional<std::string> order = TRY(custom::read_order_file(folder));
  if (order) {
    if (!custom::parse_order_file(order)) return fail(coded(kDamaged));
    out.order_raw = lossy_utf8(*order);
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    // The order file is left out because its text is already held in order_raw; listing it as well
    // would make every change of order look like a change of entries. The workspace folder is
    // skipped only at the root, so a nested folder of that name is listed.
    if (name == custom::kOrderFileName || (path.empty() && name == kWorkspaceFolder)) continue;
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    std::string kind = fs::is_regular_file(st) ? "file" : fs::is_directory(st) ? "directory" : "other";
    out.entries.push_back({lossy_utf8(name), kind});
  }
  // One check covers a failed open, a failed step and a failed status query, as all three leave ec
  // set and end the loop. A partial listing must not be returned, or the missing names would pass
  // for deletions.
  if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
  sort_entries(out.entries, collator);
  return out;
}

Result<std::vector<Parent>> snapshot_parents(const std::string& root, std::vector<std::string> paths,
                                             const Collator& collator) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<Parent> out;
  for (const std::string& p : paths) out.push_back(TRY(read_parent(root, p, collator)));
  return out;
}

// Computes what the folders should look like after the change without touching the disk: forward
// starts from the before side, backward from the after side. With a.md and c.md before and a
// createFile of b.md, forward gives a.md, b.md, c.md, and backward removes b.md again. A reorder
// changes no entries, so its starting side is returned as it is, old order text included.
Result<std::vector<Parent>> project_parents(const Receipt& r, bool forward, const Collator& collator) {
  std::vector<Parent> out = forward ? r.before_parents : r.after_parents;
  if (r.kind == "reorder") return out;
  bool removing = r.kind == "deleteFiles" || r.kind == "deleteFolder";
  // True when the entry appears in this direction: creating going forward, or deleting going
  // backward. A rename gives false in both directions, but it is handled before the flag is looked
  // at.
  bool adds = removing ? !forward : r.kind != "rename" && forward;
  for (const std::string& path : r.paths) {
    auto folder = std::find_if(out.begin(), out.end(), [&](const Parent& p) { return p.path == parent_of(path); });
    if (folder == out.end()) return fail(coded(kDamaged));
    std::string name = name_of(path);
    if (r.kind == "rename") {
      if (!r.renamed_path) return fail(coded(kDamaged));
      std::string from = forward ? name : name_of(*r.renamed_path);
      std::string to = forward ? name_of(*r.renamed_path) : name;
      // Renaming to the same name changes nothing, so the order text is not encoded anew and stays
      // as it was, byte for byte.
      if (from == to) continue;
      for (Entry& e : folder->entries)
        if (e.name == from) e.name = to;
      auto order = custom::parse_order_file(folder->order_raw);
      if (!order) return fail(coded(kDamaged));
      // The order text is rewritten only if it lists the old name. A note that is missing from the
      // order file keeps that text unchanged.
      if (std::find(order->begin(), order->end(), from) != order->end()) {
        auto renamed = custom::rename_in_order(*order, from, to);
        if (renamed) folder->order_raw = custom::encode_order_file(*renamed);
      }
    } else if (!adds) {
      // Only the entry goes; the order text keeps naming it. That is what the disk looks like
      // right after the host has trashed a note, and it is the state finish_trash compares with
      // before it settles the order texts.
      std::erase_if(folder->entries, [&](const Entry& e) { return e.name == name; });
    } else {
      // Only a newly created note gets a place in the order. A deleted note that comes back needs
      // none, because its removal left the order text alone.
      if (r.kind == "createFile") {
        std::vector<std::string> siblings;
        for (const Entry& e : folder->entries)
          if (e.kind == "file" && e.name.ends_with(".md")) siblings.push_back(e.name);
        // The siblings are collected before the new entry is added below, so the note is not among
        // its own neighbours when its place is chosen.
        auto names = custom::insert_into_order(folder->order_raw, std::move(siblings), name, collator);
        if (names) folder->order_raw = custom::encode_order_file(*names);
      }
      bool directory = r.kind == "createFolder" || r.kind == "deleteFolder";
      folder->entries.push_back({name, directory ? "directory" : "file"});
    }
    sort_entries(folder->entries, collator);
  }
  return out;
}

// Compares paths and entries but ignores order texts, for the moments when these are not settled
// yet or cannot be projected.
bool entries_equal(const std::vector<Parent>& a, const std::vector<Parent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].path != b[i].path || a[i].entries != b[i].entries) return false;
  return true;
}

// A receipt comes back from the caller as plain JSON, so it has to prove consistent in itself
// before it decides what is written. Any mismatch is answered with project_file_damaged, and
// nothing on disk is read here.
Result<void> validate_receipt(const Receipt& r, const Collator& collator) {
  std::set<std::string> seen(r.paths.begin(), r.paths.end());
  if (r.paths.empty() || seen.size() != r.paths.size()) return fail(coded(kDamaged));
  // Only deleteFiles and reorder may carry several paths. The other kinds act on paths[0] alone,
  // so a second path would be left out silently.
  if (r.paths.size() > 1 && r.kind != "deleteFiles" && r.kind != "reorder") return fail(coded(kDamaged));
  std::vector<std::string> folders = parent_paths(r);
  auto folder_list = [](const std::vector<Parent>& list) {
    std::vector<std::string> out;
    for (const Parent& p : list) out.push_back(p.path);
    return out;
  };
  // Both sides must list exactly the folders derived from the paths, in the same sequence. This
  // also lets replay and finish_trash compare the sides with a snapshot by index.
  if (folder_list(r.before_parents) != folders || folder_list(r.after_parents) != folders) return fail(coded(kDamaged));
  for (const auto* list : {&r.before_parents, &r.after_parents})
    for (const Parent& p : *list) {
      if (p.order_raw && !custom::parse_order_file(p.order_raw)) return fail(coded(kDamaged));
      std::set<std::string> names;
      for (const Entry& e : p.entries) {
        // The length 3 is given explicitly because the set contains a NUL character; without it
        // the view would end after the backslash and names with a NUL would pass.
        bool bad = e.name.empty() || e.name == "." || e.name == ".." ||
                   e.name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos;
        if (bad || !names.insert(e.name).second) return fail(coded(kDamaged));
      }
    }
  // A rename stays within its folder. Project_parents looks up only the old path's parent, so a
  // move to another folder could not be projected.
  if (r.kind == "rename" && (!r.renamed_path || parent_of(*r.renamed_path) != parent_of(r.paths[0])))
    return fail(coded(kDamaged));
  std::vector<Parent> predicted = TRY(project_parents(r, true, collator));
  if (!entries_equal(predicted, r.after_parents)) return fail(coded(kDamaged));
  // Creations and deletions must match down to the order text. A reorder cannot, since its
  // projection keeps the old text, and for a rename only the entries are held to the projection.
  if (r.kind != "rename" && r.kind != "reorder" && predicted != r.after_parents) return fail(coded(kDamaged));
  return {};
}

// Brings the order files from the state in current to the one in target, one folder at a time. The
// file is read again and must still be what current says, else the result is a conflict. Example:
// current "A", target "B" and disk "A" writes "B"; disk "B" needs nothing; disk "C" is a conflict.
Result<void> apply_order_texts(const std::string& root, const std::vector<Parent>& target,
                               const std::vector<Parent>& current, Publication& pub) {
  for (const Parent& t : target) {
    auto now = std::find_if(current.begin(), current.end(), [&](const Parent& p) { return p.path == t.path; });
    if (now == current.end()) return fail(coded(kDamaged));
    std::string folder = TRY(resolve_folder(root, t.path));
    std::optional<std::string> disk = TRY(custom::read_order_file(folder));
    std::string file = (fs::path(folder) / custom::kOrderFileName).string();
    if (!disk) {
      if (!t.order_raw) continue;
      // The snapshot still saw an order file and now it is gone, so somebody else removed it in
      // between.
      if (now->order_raw) return fail(coded(kConflict));
      TRY(pub.write_file(file, *t.order_raw, true));
      continue;
    }
    if (t.order_raw && *t.order_raw == *disk) continue;
    if (!now->order_raw || *now->order_raw != *disk) return fail(coded(kConflict));
    // The target state had no order file at all, so the file is deleted rather than emptied;
    // otherwise the closing snapshot would not equal the target.
    if (!t.order_raw) {
      TRY(pub.delete_file(file));
    } else {
      // The hash of the text just read ties the write to that text, which covers a change between
      // the read and the write.
      TRY(pub.write_file_if_unchanged(file, *t.order_raw, sha256_hex(*disk)));
    }
  }
  return {};
}

// Returns the absolute path only for an existing, empty folder. Anything inside counts, even a
// lone order file, and gives save_conflict, so removing a folder cannot take contents with it.
Result<std::string> check_removable_folder(const std::string& root, const std::string& path) {
  std::string absolute = TRY(resolve_entry_path(root, path));
  auto kind = TRY(probe_entry(absolute));
  if (!kind || *kind != custom::EntryKind::Directory) return fail(coded("not_found"));
  std::error_code ec;
  fs::directory_iterator it(absolute, ec);
  if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
  if (it != fs::directory_iterator()) return fail(coded(kConflict));
  return absolute;
}

// ---- Publications ---------------------------------------------------------------------------

json::Value finish_publication(Publication&& moved, Result<json::Value> outcome) {
  // The publication is moved here, in the body, and not while the arguments are being built.
  // Callers pass std::move(pub) together with step(), which still uses pub by reference; taking
  // the parameter by value could empty pub before step() has run.
  Publication pub = std::move(moved);
  if (outcome) {
    auto warnings = Publication::commit_without_database(std::move(pub));
    // A failed commit may have changed files already, so it is reported as mutated. The same goes
    // for leftover warnings below, even though the change itself went through.
    if (!warnings) return failure_reply(warnings.error(), true);
    if (!warnings->empty()) return failure_reply(coded("project_file_cleanup_failed"), true);
    return std::move(*outcome);
  }
  // Undoes the writes first and drops the journal only after that has worked and only if one was
  // started. If either fails, undone holds the error and the reply says mutated.
  Result<void> undone = pub.rollback_to(pub.opening_savepoint());
  if (undone && pub.journal_started) undone = pub.discard();
  return failure_reply(outcome.error(), !undone);
}

// Answers with the plan for the host and writes nothing. The receipt must already hold its
// sources, since the trash paths are built from them.
Result<json::Value> trash_reply(const std::string& root, const Receipt& receipt,
                                const std::optional<std::string>& direction, const std::string& locale) {
  json::Array paths;
  for (const Source& s : receipt.sources) {
    json::Object p;
    p.insert("path", json::Value(s.path));
    p.insert("absolutePath", json::Value(lossy_utf8(TRY(resolve_entry_path(root, s.path)))));
    paths.push_back(json::Value(std::move(p)));
  }
  json::Object plan;
  plan.insert("receipt", receipt_json(receipt));
  plan.insert("direction", optional_text(direction));
  plan.insert("locale", json::Value(locale));
  plan.insert("trashPaths", json::Value(std::move(paths)));
  json::Object reply;
  reply.insert("kind", json::Value("trash"));
  reply.insert("plan", json::Value(std::move(plan)));
  return json::Value(std::move(reply));
}

// ---- mutate -------------------------------------------------------------------------------

std::string with_md(std::string name) { return name.ends_with(".md") ? name : name + ".md"; }

// Builds the receipt's paths and checks them, takes the before snapshot, then either answers with
// a trash plan or makes the change inside a publication. Errors up to the opening of the
// publication leave as plain errors, with nothing written yet.
Result<json::Value> mutate(const std::string& root, const MutateInput& input) {
  Collator collator = TRY(locale_collator(input.locale));
  Receipt r;
  r.kind = std::string(kKinds[input.mutation.value.index()]);
  std::optional<std::string> name;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, CreateFile>) {
          // The receipt must name the file as it will be on disk, so the name is trimmed and given
          // its extension here: parent "notes" with " Plan " becomes "notes/Plan.md".
          name = custom::trim(m.name);
          r.paths = {m.parent_path + "/" + with_md(*name)};
        } else if constexpr (std::is_same_v<M, CreateFolder>) {
          name = custom::trim(m.name);
          r.paths = {m.parent_path ? *m.parent_path + "/" + *name : *name};
        } else if constexpr (std::is_same_v<M, DeleteFiles>) {
          r.paths = m.paths;
        } else if constexpr (std::is_same_v<M, DeleteFolder>) {
          r.paths = {m.path};
        } else if constexpr (std::is_same_v<M, Rename>) {
          name = custom::trim(m.name);
          r.paths = {m.path};
          r.renamed_path = parent_of(m.path) + "/" + with_md(*name);
        } else {
          r.paths = {m.path};
        }
      },
      input.mutation.value);
  // Tested on the trimmed name and not on the path, because an empty name would already have
  // become ".md" there.
  if (name && name->empty()) return fail(coded("empty"));
  // Drops repeated paths and keeps the first occurrence of each, since validate_receipt refuses a
  // receipt with duplicates.
  std::vector<std::string> unique;
  for (const std::string& p : r.paths)
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
  r.paths = std::move(unique);
  for (const std::string& p : r.paths) {
    if (r.kind == "reorder") {
      TRY(resolve_folder(root, p));
    } else {
      TRY(resolve_entry_path(root, p));
    }
  }
  if (r.renamed_path) TRY(resolve_entry_path(root, *r.renamed_path));
  if (r.kind == "deleteFiles") {
    // Notes that are already gone are dropped from the selection, so deleting a.md and b.md while
    // b.md is missing goes on with a.md. Only when none is left does the request fail with
    // not_found.
    std::vector<std::string> present;
    for (const std::string& p : r.paths)
      if (TRY(probe_entry(TRY(resolve_entry_path(root, p))))) present.push_back(p);
    r.paths = std::move(present);
  }
  if (r.paths.empty()) return fail(coded("not_found"));
  r.before_parents = TRY(snapshot_parents(root, parent_paths(r), collator));
  if (r.kind == "deleteFiles") {
    r.sources = TRY(read_sources(root, r.paths));
    // Nothing has been deleted at this point, so the after side can only be projected.
    // finish_trash later holds the disk to this projection.
    r.after_parents = TRY(project_parents(r, true, collator));
    return trash_reply(root, r, std::nullopt, input.locale);
  }
  // Set when the entry to be created is already there. If the call succeeds all the same, no
  // receipt is given, so a later undo cannot remove something this request did not create.
  bool existed = false;
  // Called only for its checks: the rename goes ahead just for a regular, readable .md note, and
  // the text is dropped.
  if (r.kind == "rename") TRY(read_source(root, r.paths[0]));
  if (r.kind == "deleteFolder") TRY(check_removable_folder(root, r.paths[0]));
  if (r.kind == "createFile" || r.kind == "createFolder")
    existed = TRY(probe_entry(TRY(resolve_entry_path(root, r.paths[0])))).has_value();
  r.after_parents = r.before_parents;

  auto opened = Publication::open(root);
  if (!opened) return failure_reply(opened.error(), false);
  Publication pub = std::move(*opened);
  auto step = [&]() -> Result<json::Value> {
    const auto& m = input.mutation.value;
    if (const auto* c = std::get_if<CreateFile>(&m)) {
      TRY(reply_to_result(TRY(custom::create_file(root, c->parent_path, c->name, std::nullopt, input.locale, pub))));
    } else if (const auto* c = std::get_if<CreateFolder>(&m)) {
      TRY(reply_to_result(TRY(custom::create_folder(root, c->parent_path, c->name, pub))));
    } else if (const auto* c = std::get_if<Rename>(&m)) {
      TRY(reply_to_result(TRY(custom::rename_entry(root, c->path, c->name, pub))));
    } else if (const auto* c = std::get_if<Reorder>(&m)) {
      TRY(reply_to_result(TRY(custom::reorder_entries(root, c->path, c->ordered_files, pub))));
    } else {
      // The emptiness check is repeated here, right before the removal, because the folder may
      // have been filled since the first one.
      TRY(pub.remove_directory(TRY(check_removable_folder(root, r.paths[0]))));
    }
    std::vector<Parent> actual = TRY(snapshot_parents(root, parent_paths(r), collator));
    // Compares the real result with the projection, order text included. A difference means that
    // something else changed in the folder too, and a receipt would then claim that change as its
    // own, so the step fails and is rolled back.
    if (!existed && r.kind != "reorder" && TRY(project_parents(r, true, collator)) != actual)
      return fail(coded(kConflict));
    r.after_parents = std::move(actual);
    std::optional<Receipt> receipt;
    // A request without effect, such as a reorder into the order already stored, succeeds with a
    // null receipt, so there is no empty step to undo.
    if (!existed && r.before_parents != r.after_parents) receipt = r;
    std::vector<std::string> removed;
    if (r.kind == "deleteFolder") removed = r.paths;
    return success_reply(receipt, r.kind == "rename" ? *r.renamed_path : r.paths[0], removed);
  };
  return finish_publication(std::move(pub), step());
}

// ---- replay -------------------------------------------------------------------------------

Result<json::Value> replay(const std::string& root, const ReplayInput& input) {
  Collator collator = TRY(locale_collator(input.locale));
  const Receipt& r = input.receipt;
  const bool undo = input.direction == "undo";
  TRY(validate_receipt(r, collator));
  // Undo starts from the after side and aims at the before side; redo is the reverse. The disk
  // must equal the starting side exactly, which also rules out undoing the same receipt twice when
  // its two sides differ.
  const std::vector<Parent>& expected = undo ? r.after_parents : r.before_parents;
  const std::vector<Parent>& target = undo ? r.before_parents : r.after_parents;
  if (TRY(snapshot_parents(root, parent_paths(r), collator)) != expected) return fail(coded(kConflict));
  for (const std::string& p : r.paths) {
    if (r.kind == "reorder") {
      TRY(resolve_folder(root, p));
    } else {
      TRY(resolve_entry_path(root, p));
    }
  }
  // These two directions make a note disappear, so they end in a plan for the host and not in a
  // write.
  const bool trash = (r.kind == "createFile" && undo) || (r.kind == "deleteFiles" && !undo);
  if (trash) {
    Receipt fresh = r;
    // The notes are read afresh because listings hold names and not contents, so an edit since the
    // receipt was made goes unnoticed above. If a new note was filled in and its creation is
    // undone, the receipt now carries the current text, and a redo brings that back.
    fresh.sources = TRY(read_sources(root, r.paths));
    return trash_reply(root, fresh, input.direction, input.locale);
  }
  const bool restore_files = (r.kind == "createFile" && !undo) || (r.kind == "deleteFiles" && undo);
  if (restore_files) {
    // The receipt of a first createFile has no sources and fails here. Redo works with the receipt
    // that came back from the trash step, which holds one source for each path, in the same order.
    if (r.sources.size() != r.paths.size()) return fail(coded(kDamaged));
    for (size_t i = 0; i < r.paths.size(); ++i) {
      if (r.sources[i].path != r.paths[i]) return fail(coded(kDamaged));
      if (TRY(probe_entry(TRY(resolve_entry_path(root, r.paths[i]))))) return fail(coded(kConflict));
    }
  }
  auto opened = Publication::open(root);
  if (!opened) return failure_reply(opened.error(), false);
  Publication pub = std::move(*opened);
  // A reorder has no branch of its own in this step: its entries stay as they are, and
  // apply_order_texts does all the work.
  auto step = [&]() -> Result<json::Value> {
    std::string path = r.paths[0];
    bool removed_folder = false;
    if (r.kind == "rename") {
      std::string from = undo ? *r.renamed_path : r.paths[0];
      std::string to = undo ? r.paths[0] : *r.renamed_path;
      TRY(read_source(root, from));
      TRY(resolve_entry_path(root, to));
      TRY(reply_to_result(TRY(custom::rename_entry(root, from, name_of(to), pub))));
      path = to;
    } else if ((r.kind == "createFolder" && undo) || (r.kind == "deleteFolder" && !undo)) {
      TRY(pub.remove_directory(TRY(check_removable_folder(root, path))));
      removed_folder = true;
    } else if (r.kind == "createFolder" || r.kind == "deleteFolder") {
      std::string absolute = TRY(resolve_entry_path(root, path));
      if (TRY(probe_entry(absolute))) return fail(coded(kConflict));
      TRY(pub.create_directory(absolute));
    } else if (restore_files) {
      for (const Source& s : r.sources) TRY(pub.write_file(TRY(resolve_entry_path(root, s.path)), s.raw_markdown, true));
    }
    std::vector<Parent> now = TRY(snapshot_parents(root, parent_paths(r), collator));
    std::vector<Parent> predicted = TRY(project_parents(r, !undo, collator));
    // A recreated note is on disk by now, but its place in the order file is not, while the
    // projection already contains it. Only the entries can be compared yet; the order text follows
    // below.
    bool same = r.kind == "createFile" ? entries_equal(now, predicted) : now == predicted;
    // For a rename the exact order text is taken from the target below, so here too the entries
    // are enough.
    if (r.kind == "rename" || r.kind == "reorder") same = entries_equal(now, predicted);
    if (!same) return fail(coded(kConflict));
    TRY(apply_order_texts(root, target, now, pub));
    // The last check is the strict one: entries and order texts must equal the target side, or all
    // writes of this step are rolled back.
    if (TRY(snapshot_parents(root, parent_paths(r), collator)) != target) return fail(coded(kConflict));
    return success_reply(r, path, removed_folder ? r.paths : std::vector<std::string>{});
  };
  return finish_publication(std::move(pub), step());
}

// ---- finishTrash --------------------------------------------------------------------------

// Writes back every trashed note that is missing; true when the folders are then as before.
bool compensate_trash(const std::string& root, const Receipt& r, const std::vector<Parent>& before,
                      const Collator& collator) {
  // Uses a publication of its own, opened after the one in finish_trash has been aborted,
  // committed or not opened at all.
  auto opened = Publication::open(root);
  if (!opened) return false;
  Publication pub = std::move(*opened);
  auto written = [&]() -> Result<void> {
    for (const Source& s : r.sources) {
      std::string absolute = TRY(resolve_entry_path(root, s.path));
      // The host may have trashed only some of the notes. Those still in place are left alone, so
      // their present text is not overwritten.
      if (TRY(probe_entry(absolute))) continue;
      TRY(pub.write_file(absolute, s.raw_markdown, true));
    }
    return {};
  }();
  if (!written) {
    // The outcome of the undo makes no difference to the answer: the notes are not back, so false
    // is returned in either case.
    Result<void> undone = pub.rollback_to(pub.opening_savepoint());
    if (undone && pub.journal_started) undone = pub.discard();
    return false;
  }
  auto warnings = Publication::commit_without_database(std::move(pub));
  if (!warnings || !warnings->empty()) return false;
  auto now = snapshot_parents(root, parent_paths(r), collator);
  return now && *now == before;
}

// Runs after the host has tried to trash the notes. It first checks the plan, then the disk, then
// settles the order texts. Once the plan is accepted, any failure leads to compensate_trash, and
// the reply says mutated unless the folders are back as they were.
Result<json::Value> finish_trash(const std::string& root, const FinishTrashInput& input) {
  const TrashPlan& plan = input.plan;
  const Receipt& r = plan.receipt;
  Collator collator = TRY(locale_collator(plan.locale));
  TRY(validate_receipt(r, collator));
  // Ties the direction to the kinds for which trash_reply is used: undo belongs to createFile,
  // redo and a first deletion to deleteFiles.
  bool fits = plan.direction ? (*plan.direction == "undo" ? r.kind == "createFile" : r.kind == "deleteFiles")
                             : r.kind == "deleteFiles";
  if (!fits || r.sources.size() != r.paths.size() || plan.trash_paths.size() != r.paths.size())
    return fail(coded(kDamaged));
  for (size_t i = 0; i < r.paths.size(); ++i) {
    if (r.sources[i].path != r.paths[i] || plan.trash_paths[i].path != r.paths[i]) return fail(coded(kDamaged));
    std::string absolute = TRY(resolve_entry_path(root, r.paths[i]));
    // The comparison works on the path text alone, as the notes should be gone by now. It must
    // come before the compensation, which writes the receipt's texts to these paths.
    if (fs::path(absolute).lexically_normal() != fs::path(plan.trash_paths[i].absolute_path).lexically_normal())
      return fail(coded(kDamaged));
  }
  const bool forward = !plan.direction || *plan.direction == "redo";
  const std::vector<Parent>& target = forward ? r.after_parents : r.before_parents;
  const std::vector<Parent>& before = forward ? r.before_parents : r.after_parents;
  auto finished = [&]() -> Result<json::Value> {
    if (input.host_error) return fail(coded("write_failed"));
    // The host's word is not enough: each note must really be missing. A single one still present
    // turns the whole run into a conflict, and the others are written back.
    for (const std::string& p : r.paths)
      if (TRY(probe_entry(TRY(resolve_entry_path(root, p))))) return fail(coded(kConflict));
    std::vector<Parent> now = TRY(snapshot_parents(root, parent_paths(r), collator));
    // At this stage the entries are gone but the order files still have their old text, which is
    // just what the projection describes. The order texts move to the target afterwards.
    if (now != TRY(project_parents(r, forward, collator))) return fail(coded(kConflict));
    Publication pub = TRY(Publication::open(root));
    auto settled = [&]() -> Result<void> {
      TRY(apply_order_texts(root, target, now, pub));
      if (TRY(snapshot_parents(root, parent_paths(r), collator)) != target) return fail(coded(kConflict));
      return {};
    }();
    if (!settled) {
      // The order changes have to be undone before the compensation runs, since it succeeds only
      // if the order texts also equal the earlier state.
      auto aborted = Publication::abort(std::move(pub));
      if (!aborted) return fail(coded("custom_trash_compensation_failed"));
      return fail(std::move(settled).error());
    }
    auto warnings = TRY(Publication::commit_without_database(std::move(pub)));
    if (!warnings.empty()) return fail(coded("project_file_cleanup_failed"));
    return success_reply(r, r.paths[0], r.paths);
  }();
  if (finished) return finished;
  bool compensated = compensate_trash(root, r, before, collator);
  return failure_reply(finished.error(), !compensated);
}

// ---- The action ---------------------------------------------------------------------------

// Failures that a run with exclusive access may not meet: they pass as errors so that the
// request runs again.
Result<json::Value> execute(const std::string& root, const std::any& decoded) {
  Result<json::Value> answer = [&]() -> Result<json::Value> {
    if (const auto* in = std::any_cast<MutateInput>(&decoded)) return mutate(root, *in);
    if (const auto* in = std::any_cast<ReplayInput>(&decoded)) return replay(root, *in);
    if (const auto* in = std::any_cast<FinishTrashInput>(&decoded)) return finish_trash(root, *in);
    return fail(coded(error_codes::kInvalidOperation));
  }();
  // Errors that arrive here arose before a publication was opened, as later failures have already
  // become replies. Passing a retryable one on therefore cannot repeat a half-made change.
  if (answer) return answer;
  if (is_shared_read_retryable(answer.error())) return answer;
  return failure_reply(answer.error(), false);
}

Result<json::Value> run_source_action(const std::string& root, const source::SourceAction& action) {
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr || nested->index == source::NestedAction::kInternal)
    return fail(std::string(error_codes::kInvalidOperation));
  std::any decoded = nested->decoded;
  // Input that was decoded earlier is reused; otherwise it is decoded now by the same function, so
  // both routes accept the same requests.
  if (!decoded.has_value()) {
    auto again = decode_custom_history_input(nested->index, nested->has_input ? &nested->input : nullptr);
    if (!again) return fail(DataError::from_json_error(error_codes::kInvalidRequest, again.error()));
    decoded = std::move(*again);
  }
  // Links in the root are resolved once for all operations. The absolute paths in a trash plan and
  // those that finish_trash computes later then start from the same folder text and can be
  // compared.
  auto canonical = fs::weakly_canonical(root);
  return execute(canonical.string(), decoded);
}

}  // namespace

decode::DecodeResult<std::any> decode_custom_history_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  // The index selects the action, and the type put into the std::any is what execute looks for, so
  // a new action needs a case in both places.
  switch (index) {
    case 0: return decode::as_struct_variant<std::any, MutateInput>(*input, "Action::Mutate");
    case 1: return decode::as_struct_variant<std::any, ReplayInput>(*input, "Action::Replay");
    case 2: return decode::as_struct_variant<std::any, FinishTrashInput>(*input, "Action::FinishTrash");
    default: return decode::refuse(decode::unknown_variant("", {}));
  }
}

// Served on the project folder alone.
const source::OperationRules kSourceRules{source::Operation::CustomHistory, source::rule::never, source::rule::never,
                                          source::rule::never, source::rule::never, source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_custom_history_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = &run_source_action,
};

}  // namespace data::custom_history
