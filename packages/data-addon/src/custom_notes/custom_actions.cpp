// The custom action's operations: list and read, and the changes (save, create, rename,
// reorder, prepare for the trash), each through one publication; a case-only rename goes
// through a temporary name. No note is deleted here: the host's trash does that.
#include "custom_notes/custom_actions.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/ids.h"
#include "base/project_files.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "base/text_order.h"
#include "custom_notes/custom_tree.h"
#include "decode/alternatives.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/html.h"
#include "formats/html_markdown.h"
#include "formats/markdown.h"

namespace data::custom {
namespace fs = std::filesystem;
using decode::field;
using decode::refuse;
using publication::Publication;

namespace {

// ---- Input records ------------------------------------------------------------------------

struct ListIn {
  std::string locale;
  static constexpr auto json_record() { return decode::struct_variant<ListIn>("Action::List", field("locale", &ListIn::locale)); }
};
// Read and DeletionHash take the same single field. N only picks the record name given to the
// decoder, 0 for "Action::Read" and any other value for "Action::DeletionHash".
template <int N>
struct PathIn {
  std::string path;
  static constexpr std::string_view kName = N == 0 ? "Action::Read" : "Action::DeletionHash";
  static constexpr auto json_record() { return decode::struct_variant<PathIn>(kName, field("path", &PathIn::path)); }
};
struct SaveIn {
  std::string path;
  // The record accepts a save with neither markdown nor html; run_action is the one that refuses
  // it.
  std::optional<std::string> markdown, html, expected_markdown;
  static constexpr auto json_record() {
    using R = SaveIn;
    return decode::struct_variant<R>("Action::Save", field("path", &R::path), field("markdown", &R::markdown),
                                     field("html", &R::html), field("expectedMarkdown", &R::expected_markdown));
  }
};
struct CreateFolderIn {
  // Absent or empty, the new folder goes directly under the root.
  std::optional<std::string> parent_path;
  std::string name;
  static constexpr auto json_record() {
    using R = CreateFolderIn;
    return decode::struct_variant<R>("Action::CreateFolder", field("parentPath", &R::parent_path),
                                     field("name", &R::name));
  }
};
struct CreateFileIn {
  std::string parent_path, name;
  // Whether this is present decides how create_file treats a file that is already there: without
  // content it counts as success, with content it is refused as "exists".
  std::optional<std::string> content;
  std::string locale;
  static constexpr auto json_record() {
    using R = CreateFileIn;
    return decode::struct_variant<R>("Action::CreateFile", field("parentPath", &R::parent_path),
                                     field("name", &R::name), field("content", &R::content),
                                     field("locale", &R::locale));
  }
};
struct RenameIn {
  std::string path, name;
  static constexpr auto json_record() {
    return decode::struct_variant<RenameIn>("Action::Rename", field("path", &RenameIn::path),
                                            field("name", &RenameIn::name));
  }
};
struct ReorderIn {
  std::string path;
  std::vector<std::string> files;
  static constexpr auto json_record() {
    return decode::struct_variant<ReorderIn>("Action::Reorder", field("path", &ReorderIn::path),
                                             field("files", &ReorderIn::files));
  }
};
struct PrepareTrashIn {
  std::string path;
  // When given, it must equal the whole result of deletion_hash, the "sha256:" prefix included.
  std::optional<std::string> expected_scope_hash;
  static constexpr auto json_record() {
    return decode::struct_variant<PrepareTrashIn>("Action::PrepareTrash", field("path", &PrepareTrashIn::path),
                                                  field("expectedScopeHash", &PrepareTrashIn::expected_scope_hash));
  }
};

// Keeps three failures apart: no input at all, an input that is not an object (reported against
// the name R expects), and a fault inside the object, which from_value reports itself.
template <class R>
decode::DecodeResult<R> object_record(const json::Value* input) {
  if (input == nullptr) return refuse(decode::missing_input());
  if (!input->is_object()) return refuse(decode::invalid_type(*input, R::json_record().expected()));
  return decode::from_value<R>(*input);
}

// Expects a variable called `input` in the enclosing function and returns from that function on
// failure. It declares `var` as the decode result, so the record is reached with ->, and each case
// that uses it needs braces of its own.
#define DECODE_INTO(R, var)                            \
  auto var = object_record<R>(input);                  \
  if (!var) return refuse(std::move(var).error());

// ---- Helpers ------------------------------------------------------------------------------

bool path_failure(const DataError& e) {
  // These codes mean that the path itself is unusable, not that reading or writing failed. The
  // "invalid" that probe gives for a link is among them, so callers answer a link and a malformed
  // path alike.
  return e.error_code == "invalid" || e.error_code == "project_path_symlink_escape" ||
         e.error_code == error_codes::kInvalidProjectRelativePath;
}

// Takes off one newline at most: "a\n\n" becomes "a\n". It pairs with ensure_trailing_newline,
// which adds one only when there is none.
std::string without_final_newline(std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// The test is case-sensitive: "a.md" stays as it is, while "a.MD" becomes "a.MD.md".
std::string with_md(const std::string& name) { return name.ends_with(".md") ? name : name + ".md"; }

// The entry at an absolute path, a link refused as "invalid"; none when missing.
Result<std::optional<EntryKind>> probe(const std::string& absolute) {
  auto kind = TRY(entry_metadata(absolute));
  if (kind && *kind == EntryKind::Symlink) return fail(std::string("invalid"));
  return kind;
}

json::Value ok_with(std::string_view key, std::string value) {
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert(std::string(key), json::Value(std::move(value)));
  return json::Value(std::move(o));
}

std::string error_text(const DataError& error) {
  std::string out = error.error_code;
  if (error.message) out += ": " + *error.message;
  return out;
}

// Writes an order list: create-only when there was no order file, else guarded by the hash
// of the text read.
Result<void> write_order(Publication& pub, const std::string& folder, const std::vector<std::string>& names,
                         const std::optional<std::string>& read_text, const std::optional<std::string>& read_bytes_hash) {
  // The two optionals must come from the same read_order call. The hash is dereferenced whenever
  // the text is present, which holds because read_order fills both or neither.
  std::string path = (fs::path(folder) / kOrderFileName).string();
  std::string text = encode_order_file(names);
  if (!read_text) TRY(pub.write_file(path, text, true));
  else TRY(pub.write_file_if_unchanged(path, text, *read_bytes_hash));
  return {};
}

// The raw order text and the hash of the bytes on disk (the guard of a rewrite).
struct OrderRead {
  std::optional<std::string> text, hash;
};
// A missing order file is no error: both fields stay empty, and write_order then creates the file
// instead of replacing it.
Result<OrderRead> read_order(const std::string& folder) {
  auto read = TRY(file_write::read_file_limited((fs::path(folder) / kOrderFileName).string(), std::nullopt));
  OrderRead out;
  if (!read) return out;
  // The hash is taken from the raw bytes before the lossy decoding below. If the file holds
  // invalid UTF-8 the decoded text differs from the disk, and a hash of that text would not match
  // the file at the rewrite.
  out.hash = sha256_hex(read->bytes);
  std::string text;
  utf8::append_lossy(text, read->bytes);
  out.text = std::move(text);
  return out;
}

// ---- Deletion scope -----------------------------------------------------------------------

Result<void> hash_deletion_scope(const std::string& root, const std::string& absolute, size_t& counter, Sha256& state) {
  // The counter is shared by the whole recursion and counts the starting entry too, so 10000
  // entries pass and the next one fails.
  if (++counter > 10000) return fail(std::string("note_deletion_scope_too_large"));
  struct stat st{};
  // lstat looks at the entry itself, so a link is seen as a link and refused below instead of
  // being followed out of the scope.
  if (::lstat(absolute.c_str(), &st) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  if (S_ISLNK(st.st_mode)) return fail(std::string("note_deletion_symlink"));
  // Makes the path relative to the root, checking that the prefix ends at a separator: with root
  // "/p", "/p/a/b.md" gives "a/b.md", while "/pq/b.md" is refused because 'q' stands where '/'
  // must be. The min covers an entry that is the root itself, which gives an empty relative path.
  std::string_view rel(absolute);
  if (!rel.starts_with(root) || (rel.size() > root.size() && rel[root.size()] != '/'))
    return fail(std::string("invalid"), "prefix not found");
  rel.remove_prefix(std::min(rel.size(), root.size() + 1));
  std::string relative;
  utf8::append_lossy(relative, rel);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  // Nanoseconds since the epoch in 128 bits, so the multiplication cannot overflow. std::to_string
  // has no overload for this type, hence the digits are built by hand: 1 second and 5 nanoseconds
  // give "1000000005".
  __int128 mtime = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::string mtime_text;
  {
    bool negative = mtime < 0;
    unsigned __int128 m = negative ? static_cast<unsigned __int128>(-mtime) : static_cast<unsigned __int128>(mtime);
    // The loop body runs at least once, so a time of zero gives "0" and not an empty string.
    do {
      mtime_text.insert(mtime_text.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
      m /= 10;
    } while (m != 0);
    if (negative) mtime_text.insert(mtime_text.begin(), '-');
  }
  // One record per entry: relative path, inode, size and modification time. File contents are not
  // read; a change shows through these values. Changing the order or the text form of the fields
  // changes every hash, including those callers already hold.
  json::Array record{json::Value(std::move(relative)), json::Value(std::to_string(st.st_ino)),
                     json::Value(std::to_string(st.st_size)), json::Value(std::move(mtime_text))};
  state.update(json::Value(std::move(record)).dump());
  if (!S_ISDIR(st.st_mode)) return {};
  // The names are collected and sorted before descending, because a directory iterator gives no
  // fixed order and the digest depends on the order of the updates. A folder's own record comes
  // before those of its children.
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(absolute, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().native());
  // A listing that breaks off fails the whole hash, so a partial scope never yields a digest.
  if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return compare_utf16_code_units(a, b) < 0; });
  for (const std::string& name : names) TRY(hash_deletion_scope(root, absolute + "/" + name, counter, state));
  return {};
}

// ---- Handlers of the reading actions ------------------------------------------------------

Result<json::Value> read_note(const std::string& root, std::string_view raw_path) {
  std::string path = trim(raw_path);
  // A note lies inside at least one folder: "a/b.md" passes, while "b.md" directly under the root
  // is answered as not found.
  if (!path.ends_with(".md") || split_path_segments(path).size() < 2 || is_reserved_path(path)) return failure_result("not_found");
  auto absolute = resolve_custom_path(root, path);
  if (!absolute) {
    if (path_failure(absolute.error())) return failure_result("not_found");
    return std::unexpected(std::move(absolute).error());
  }
  // From here on, I/O and encoding faults become soft "read_failed" results. A missing file is a
  // successful read with no value, so it is told apart and gives "not_found".
  auto read = file_write::read_file_limited(*absolute, std::nullopt);
  if (!read) return failure_result("read_failed");
  if (!*read) return failure_result("not_found");
  auto text = utf8_text(std::move((*read)->bytes));
  if (!text) return failure_result("read_failed");
  // The final newline is storage form only. Content and html are both made from the text without
  // it, and save_note compares expected_markdown with that same form.
  std::string content = without_final_newline(std::move(*text));
  std::string html = TRY(markdown::render_html(content));
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert("content", json::Value(std::move(content)));
  o.insert("html", json::Value(std::move(html)));
  return json::Value(std::move(o));
}

// Mapping of a changing action's failure to its soft result.
json::Value soft_of(const DataError& e, bool save) {
  // The `save` flag matters only for path failures: a save reports "not_found", the other changes
  // "invalid". Any code not matched here ends as "write_failed", and the original code and message
  // are dropped.
  if (e.error_code == "project_source_changed") return failure_result("save_conflict");
  if (path_failure(e)) return failure_result(save ? "not_found" : "invalid");
  return failure_result("write_failed");
}

// Creating actions answer with an envelope of `result` and `mutated`. An error becomes a soft
// result inside it, so the caller gets the same shape either way.
json::Value created_reply(Result<json::Value> finished, bool mutated) {
  json::Object o;
  if (!finished) {
    o.insert("result", soft_of(finished.error(), false));
    o.insert("mutated", json::Value(false));
    return json::Value(std::move(o));
  }
  // This points into *finished, so `mutated` has to be worked out before the value is moved into
  // `result`. It is true only if something was staged and the reply says ok; a folder that was
  // already there gives ok with mutated false.
  const json::Value* ok = finished->get("ok");
  o.insert("mutated", json::Value(mutated && ok != nullptr && ok->as_bool() && *ok->as_bool()));
  o.insert("result", std::move(*finished));
  return json::Value(std::move(o));
}

}  // namespace

// ---- Decoding -----------------------------------------------------------------------------

decode::DecodeResult<std::any> decode_custom_action(size_t index, const json::Value* input) {
  Action a;
  // The index is the position in Action::Op, so 0 is List and 8 is PrepareTrash. Reordering the
  // enum changes which record each index decodes; a value without a case is refused by the default
  // branch.
  a.op = static_cast<Action::Op>(index);
  switch (a.op) {
    case Action::Op::List: {
      DECODE_INTO(ListIn, in);
      a.locale = std::move(in->locale);
      break;
    }
    case Action::Op::Read: {
      DECODE_INTO(PathIn<0>, in);
      a.path = std::move(in->path);
      break;
    }
    case Action::Op::DeletionHash: {
      DECODE_INTO(PathIn<1>, in);
      a.path = std::move(in->path);
      break;
    }
    case Action::Op::Save: {
      DECODE_INTO(SaveIn, in);
      a.path = std::move(in->path);
      a.markdown = std::move(in->markdown);
      a.html = std::move(in->html);
      a.expected_markdown = std::move(in->expected_markdown);
      break;
    }
    case Action::Op::CreateFolder: {
      DECODE_INTO(CreateFolderIn, in);
      a.parent_path = std::move(in->parent_path);
      a.name = std::move(in->name);
      break;
    }
    case Action::Op::CreateFile: {
      DECODE_INTO(CreateFileIn, in);
      // The parent of a new file travels in `path`, since it is required here. CreateFolder uses
      // the optional `parent_path`, where absence has a meaning. run_action reads them back
      // accordingly.
      a.path = std::move(in->parent_path);
      a.name = std::move(in->name);
      a.content = std::move(in->content);
      a.locale = std::move(in->locale);
      break;
    }
    case Action::Op::Rename: {
      DECODE_INTO(RenameIn, in);
      a.path = std::move(in->path);
      a.name = std::move(in->name);
      break;
    }
    case Action::Op::Reorder: {
      DECODE_INTO(ReorderIn, in);
      a.path = std::move(in->path);
      a.files = std::move(in->files);
      break;
    }
    case Action::Op::PrepareTrash: {
      DECODE_INTO(PrepareTrashIn, in);
      a.path = std::move(in->path);
      a.expected_scope_hash = std::move(in->expected_scope_hash);
      break;
    }
    default: return refuse(decode::custom("unknown custom operation"));
  }
  return std::any(std::move(a));
}

// A soft refusal is an ordinary value inside a successful Result, so TRY does not stop on it and
// finish_publication treats it as handled.
json::Value failure_result(std::string_view code) {
  json::Object o;
  o.insert("ok", json::Value(false));
  o.insert("errorCode", json::Value(code));
  return json::Value(std::move(o));
}

// An empty text becomes a single newline.
std::string ensure_trailing_newline(std::string text) {
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

// ---- Deletion hash and trash --------------------------------------------------------------

Result<std::string> deletion_hash(const std::string& root, std::string_view path) {
  auto absolute = resolve_custom_path(root, path);
  if (!absolute) {
    // Unlike read_note and prepare_trash, which answer softly, this reports a bad or reserved path
    // as a hard "note_not_found" error.
    if (path_failure(absolute.error())) return fail(std::string("note_not_found"));
    return std::unexpected(std::move(absolute).error());
  }
  if (is_reserved_path(path)) return fail(std::string("note_not_found"));
  // Below settings/ only a regular file has a deletion hash; a missing entry or a subfolder is
  // answered as not found. Elsewhere a folder is hashed with everything in it.
  if (path.size() > 8 && path.starts_with("settings/")) {
    auto kind = TRY(probe(*absolute));
    if (!kind || *kind != EntryKind::File) return fail(std::string("note_not_found"));
  }
  size_t counter = 0;
  Sha256 state;
  TRY(hash_deletion_scope(root, *absolute, counter, state));
  auto digest = state.finish();
  return "sha256:" + hex_lower(digest);
}

// Changes nothing on disk and needs no publication: it checks the entry and returns its absolute
// path.
Result<json::Value> prepare_trash(const std::string& root, std::string_view raw_path,
                                  const std::optional<std::string>& expected_scope_hash) {
  std::string path = trim(raw_path);
  if (path.empty()) return failure_result("empty");
  auto absolute = resolve_custom_path(root, path);
  if (!absolute) {
    if (path_failure(absolute.error())) return failure_result("not_found");
    return std::unexpected(std::move(absolute).error());
  }
  if (is_reserved_path(path)) return failure_result("reserved");
  auto kind = TRY(probe(*absolute));
  if (!kind) return failure_result("not_found");
  if (path.starts_with("settings/") && *kind != EntryKind::File) return failure_result("reserved");
  // The scope is hashed again now, so an entry added, removed or altered since the caller got its
  // hash makes the two differ and the request is refused. Errors from the hashing itself pass up
  // as errors.
  if (expected_scope_hash && TRY(deletion_hash(root, path)) != *expected_scope_hash)
    return failure_result("write_failed");
  return ok_with("absolutePath", *absolute);
}

// ---- Changing handlers --------------------------------------------------------------------

Result<json::Value> create_folder(const std::string& root, const std::optional<std::string>& parent_path,
                                  std::string_view raw_name, Publication& pub) {
  std::string name = trim(raw_name);
  if (name.empty()) return failure_result("empty");
  if (!is_valid_name(name)) return failure_result("invalid");
  std::string parent, parent_absolute = root;
  // Only the top segment of the resulting path is tested against the reserved root names: the
  // parent's first segment when there is a parent, otherwise the new name itself.
  if (parent_path && !parent_path->empty()) {
    parent = trim(*parent_path);
    parent_absolute = TRY(resolve_custom_path(root, parent));
    if (is_reserved_root_name(split_path_segments(parent).front())) return failure_result("reserved");
  } else if (is_reserved_root_name(name)) {
    return failure_result("reserved");
  }
  auto parent_kind = TRY(probe(parent_absolute));
  if (!parent_kind || *parent_kind != EntryKind::Directory) return failure_result("invalid");
  std::string path = child_path(parent, name);
  std::string target = parent_absolute + "/" + name;
  // entry_metadata is used here instead of probe so that a link under the target name is answered
  // with "exists", not turned into an error.
  auto existing = TRY(entry_metadata(target));
  if (existing) {
    // Creating a folder that exists succeeds without staging anything, so repeating the request
    // does no harm and reports mutated false.
    if (*existing == EntryKind::Directory) return ok_with("name", path);
    return failure_result("exists");
  }
  TRY(pub.create_directory(target));
  return ok_with("name", path);
}

Result<json::Value> create_file(const std::string& root, std::string_view raw_parent, std::string_view raw_name,
                                const std::optional<std::string>& content, std::string_view locale, Publication& pub) {
  std::string parent = trim(raw_parent), name = trim(raw_name);
  if (parent.empty() || name.empty()) return failure_result("empty");
  if (!is_valid_name(name)) return failure_result("invalid");
  std::string folder = TRY(resolve_custom_path(root, parent));
  std::string file_name = with_md(name);
  // The reserved check runs on the full path with the extension added: parent "a" and name "b" are
  // tested as "a/b.md".
  std::string path = parent + "/" + file_name;
  if (is_reserved_path(path)) return failure_result("reserved");
  auto parent_kind = TRY(probe(folder));
  if (!parent_kind || *parent_kind != EntryKind::Directory) return failure_result("parent_not_found");
  std::string target = folder + "/" + file_name;
  auto existing = TRY(entry_metadata(target));
  if (existing) {
    // Without content the caller only needs the file to exist, so a regular file already there is
    // a success and is left untouched. With content, success would wrongly suggest that the text
    // had been written.
    if (content || *existing != EntryKind::File) return failure_result("exists");
    return ok_with("path", path);
  }
  // Create-only, so a file that turns up after the check above is not overwritten. Every failure
  // from here on must leave as an error, not as a soft result, for finish_publication to undo this
  // write.
  TRY(pub.write_file(target, content ? *content : std::string(), true));
  OrderRead order = TRY(read_order(folder));
  std::vector<std::string> siblings;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().native();
    // symlink_status does not follow links, so a link to a note is not counted as a sibling.
    fs::file_status st = it->symlink_status(ec);
    // Leaves the loop at once: the increment would reset ec, and the check after the loop would
    // miss the failure.
    if (ec) break;
    if (fs::is_regular_file(st) && entry.ends_with(".md")) siblings.push_back(std::move(entry));
  }
  if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
  Collator collator = TRY(locale_collator(locale));
  auto names = insert_into_order(order.text, std::move(siblings), file_name, collator);
  // No names means that the order list needs no change, and no order file is written.
  if (names) TRY(write_order(pub, folder, *names, order.text, order.hash));
  return ok_with("path", path);
}

Result<json::Value> rename_entry(const std::string& root, std::string_view raw_path, std::string_view raw_name,
                                 Publication& pub) {
  std::string path = trim(raw_path), name = trim(raw_name);
  if (path.empty() || name.empty()) return failure_result("empty");
  if (!is_valid_name(name) || !path.ends_with(".md") || split_path_segments(path).size() < 2) return failure_result("invalid");
  std::string absolute = TRY(resolve_custom_path(root, path));
  if (is_reserved_path(path)) return failure_result("reserved");
  auto kind = TRY(probe(absolute));
  if (!kind || *kind != EntryKind::File) return failure_result("not_found");
  size_t slash = path.rfind('/');
  // "a/b/old.md" splits into "a/b" and "old.md"; the note stays in its folder and only the last
  // part changes.
  std::string folder_path = path.substr(0, slash), old_name = path.substr(slash + 1);
  std::string new_name = with_md(name);
  std::string new_path = folder_path + "/" + new_name;
  if (is_reserved_path(new_path)) return failure_result("reserved");
  // An unchanged name ends here, before the existence check below would find the note itself.
  if (new_path == path) return ok_with("path", new_path);
  std::string new_absolute = TRY(resolve_custom_path(root, new_path));
  bool case_change = lower(new_name) == lower(old_name);
  // Something at the new name need not be another note. Where case is ignored, looking up
  // "Note.md" finds "note.md" itself, and equal device and inode numbers show that. The temporary
  // name is then used even if lower() sees two different names; any other file there is a
  // conflict.
  if (TRY(probe(new_absolute))) {
    auto a = TRY(file_write::regular_file_identity(absolute));
    auto b = TRY(file_write::regular_file_identity(new_absolute));
    if (!a || !b) return fail(std::string(error_codes::kIoFailed));
    if (!(a->device == b->device && a->inode == b->inode)) return failure_result("exists");
    case_change = true;
  }
  std::string folder = absolute.substr(0, absolute.rfind('/'));
  OrderRead order = TRY(read_order(folder));
  // The order list is parsed before any file moves, so a damaged list stops the rename while
  // nothing is staged yet.
  auto parsed = parse_order_file(order.text);
  if (!parsed) return fail(std::string(error_codes::kProjectFileDamaged));
  // A change of letter case always goes through a temporary name: on a file system that
  // ignores case a direct rename would be a no-op.
  if (case_change) {
    // The temporary name lies in the same folder and carries a fresh ULID, so it does not meet an
    // existing entry. If the second step fails, the error makes finish_publication undo the first.
    std::string temporary = folder + "/" + project_files::rename_temp_name(new_ulid());
    TRY(pub.rename_path(absolute, temporary, false, std::nullopt));
    TRY(pub.rename_path(temporary, new_absolute, false, std::nullopt));
  } else {
    TRY(pub.rename_path(absolute, new_absolute, false, std::nullopt));
  }
  if (auto names = rename_in_order(*parsed, old_name, new_name))
    TRY(write_order(pub, folder, *names, order.text, order.hash));
  return ok_with("path", new_path);
}

Result<json::Value> reorder_entries(const std::string& root, std::string_view raw_path,
                                    const std::vector<std::string>& files, Publication& pub) {
  std::string path = trim(raw_path);
  if (path.empty() || files.empty()) return failure_result("empty");
  std::string folder = TRY(resolve_custom_path(root, path));
  // "settings" is the one reserved root that may be ordered, and only as the folder itself; a path
  // below it still counts as reserved.
  bool settings = path == "settings";
  if (is_reserved_root_name(split_path_segments(path).front()) && !settings) return failure_result("reserved");
  for (const std::string& f : files)
    if (!is_valid_name(f) || !f.ends_with(".md") || f.size() <= 2) return failure_result("invalid");
  // In the settings folder each name must also be a custom settings document, so a single other
  // name refuses the whole list.
  if (settings)
    for (const std::string& f : files)
      if (!is_custom_settings_document({"settings", f})) return failure_result("reserved");
  auto kind = TRY(probe(folder));
  if (!kind || *kind != EntryKind::Directory) return failure_result("not_found");
  OrderRead order = TRY(read_order(folder));
  // An order file that cannot be parsed is not replaced by the new list. The refusal comes before
  // the write, so nothing is staged.
  if (!parse_order_file(order.text)) return failure_result("write_failed");
  TRY(write_order(pub, folder, files, order.text, order.hash));
  json::Object o;
  o.insert("ok", json::Value(true));
  return json::Value(std::move(o));
}

// Ends the publication in either case: a value commits it, an error rolls it back. Soft refusals
// are values and so are committed too, which is why a handler has to return them before it stages
// its first change.
Result<json::Value> finish_publication(Result<json::Value> handled, Publication&& pub) {
  if (handled) {
    auto warnings = TRY(Publication::commit_without_database(std::move(pub)));
    if (!warnings.empty()) {
      json::Array list;
      for (std::string& w : warnings) list.push_back(json::Value(std::move(w)));
      json::Object details;
      details.insert("warnings", json::Value(std::move(list)));
      // The commit has already returned at this point, so these warnings come as an error with
      // nothing rolled back; the details list them.
      return fail(DataError("project_file_cleanup_failed", std::nullopt, json::Value(std::move(details))));
    }
    return handled;
  }
  // Read before the rollback, which takes back the staged steps this length counts. Discard
  // follows only when something was staged and the rollback succeeded.
  bool started = pub.savepoint().undo_length > 0;
  auto undone = pub.rollback_to(pub.opening_savepoint());
  if (undone && started) undone = pub.discard();
  // When the undo fails too, both causes go into one message, the handler's error first and the
  // undo's after a semicolon. After a clean undo the handler's own error is returned unchanged.
  if (!undone)
    return fail(DataError::with_owned_message("custom_file_compensation_failed",
                                              error_text(handled.error()) + ";" + error_text(undone.error())));
  return handled;
}

Result<json::Value> save_note(const std::string& root, std::string_view raw_path, const std::string& markdown,
                              const std::optional<std::string>& expected_markdown) {
  Publication pub = TRY(Publication::open(root));
  // The lambda catches the early returns of TRY, so every outcome after the opening passes through
  // finish_publication.
  auto handled = [&]() -> Result<json::Value> {
    std::string path = trim(raw_path);
    if (!path.ends_with(".md") || split_path_segments(path).size() < 2) return failure_result("not_found");
    if (is_reserved_path(path)) return failure_result("reserved");
    std::string absolute = TRY(resolve_custom_path(root, path));
    auto read = TRY(file_write::read_file_limited(absolute, std::nullopt));
    if (!read) return failure_result("not_found");
    std::string current = TRY(utf8_text(std::move(read->bytes)));
    // The caller's text is compared in the form read_note returned: "abc\n" on disk matches an
    // expected "abc". Without an expected text this comparison is skipped.
    if (expected_markdown && without_final_newline(current) != *expected_markdown)
      return failure_result("save_conflict");
    std::string text = ensure_trailing_newline(markdown);
    // The guard is the hash of the text just compared, which ties the write to that state of the
    // file. `text` is moved only afterwards, for the reply: saving "abc" stores "abc\n" and
    // returns "abc".
    TRY(pub.write_file_if_unchanged(absolute, text, sha256_hex(current)));
    json::Object o;
    o.insert("ok", json::Value(true));
    o.insert("content", json::Value(without_final_newline(std::move(text))));
    return json::Value(std::move(o));
  }();
  auto finished = finish_publication(std::move(handled), std::move(pub));
  if (!finished) return soft_of(finished.error(), true);
  return finished;
}

Result<json::Value> run_action(const std::string& project_root, const Action& a) {
  std::string root = TRY(canonical_project_root(project_root));
  switch (a.op) {
    case Action::Op::List: return nodes_to_json(TRY(list_custom_tree(root, a.locale)));
    case Action::Op::Read: return read_note(root, a.path);
    case Action::Op::Save: {
      if (!a.markdown && !a.html) return fail(std::string(error_codes::kInvalidRequest));
      std::string markdown = TRY(html_markdown::content_to_markdown(a.markdown, a.html));
      // The note reads back as the text without its final newline and a read renders it: a
      // text the renderer refuses for its size is refused here, with the read's code, so that
      // no save reports success for a note that cannot be read back.
      const size_t read_back = markdown.size() - (markdown.ends_with('\n') ? 1 : 0);
      // One byte over the limit passes if that byte is the final newline, and is refused
      // otherwise.
      if (read_back > markdown::MAX_MARKDOWN_PARSE_BYTES) return fail(std::string(html::kTextTooLargeCode));
      return save_note(root, a.path, markdown, a.expected_markdown);
    }
    case Action::Op::DeletionHash: return json::Value(TRY(deletion_hash(root, a.path)));
    case Action::Op::PrepareTrash: return prepare_trash(root, a.path, a.expected_scope_hash);
    default: break;
  }
  // The opening is not wrapped in TRY, because its failure has to take the action's own reply
  // form: the envelope for the creating actions, a plain soft result for rename and reorder.
  auto opened = Publication::open(root);
  const bool created = a.op == Action::Op::CreateFolder || a.op == Action::Op::CreateFile;
  if (!opened) {
    if (created) return created_reply(std::unexpected(std::move(opened).error()), false);
    return soft_of(opened.error(), false);
  }
  Publication pub = std::move(*opened);
  Result<json::Value> handled = [&]() -> Result<json::Value> {
    switch (a.op) {
      case Action::Op::CreateFolder: return create_folder(root, a.parent_path, a.name, pub);
      case Action::Op::CreateFile: return create_file(root, a.path, a.name, a.content, a.locale, pub);
      case Action::Op::Rename: return rename_entry(root, a.path, a.name, pub);
      default: return reorder_entries(root, a.path, a.files, pub);
    }
  }();
  // Must be read before finish_publication takes the publication over. It tells whether the
  // handler staged anything, which the reply alone does not show.
  bool mutated = pub.savepoint().undo_length > 0;
  auto finished = finish_publication(std::move(handled), std::move(pub));
  if (created) return created_reply(std::move(finished), mutated);
  if (!finished) return soft_of(finished.error(), false);
  return finished;
}

}  // namespace data::custom
