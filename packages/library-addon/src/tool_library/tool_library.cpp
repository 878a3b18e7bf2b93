// The tool library request: decoding, the lock and recovery around every call, and the read,
// save, delete, import, export and snapshot operations.
#include "tool_library/tool_library.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/utf8.h"
#include "json/reader.h"
#include "tool_package/package.h"
#include "tool_record/tool_record.h"
#include "transaction/transaction.h"
#include "unicode_text/unicode_text.h"

namespace library {

using fw::json::Value;

namespace {

// Turns request text into a ToolRequest, takes the lock on the root folder, finishes recovery and
// then runs one operation chosen by name. There is no index of packages: an id is found by listing
// the root and reading the record of each folder. Operations on an existing package compare
// content hashes, so a caller working from an old state gets an error instead of acting on newer
// files. Saving and deleting change the library only through library_transaction. The listing,
// finding and saving functions take no lock themselves and rely on run_tool_library_request
// holding it.
constexpr size_t kMaxLibraryEntries = 500;

// A missing member reads as null, so callers can test its type at once without a pointer check.
// The reference points into `obj` or to the shared static null, so it must not outlive `obj`.
const Value& member(const Value& obj, std::string_view key) {
  static const Value null_value;
  const Value* v = obj.get(key);
  return v ? *v : null_value;
}

}  // namespace

Refused<ToolRequest> decode_tool_request(std::string_view text) {
  constexpr ErrorCode kInvalid = ErrorCode::tool_package_invalid;
  auto parsed = fw::json::parse(text, {.duplicate_keys = fw::json::DuplicateKeys::Refuse});
  if (!parsed) return refuse(kInvalid, parsed.error().to_string());
  if (!parsed->is_object()) return refuse(kInvalid, "the request is not a JSON object");
  ToolRequest request;
  // Flags are needed because an empty text in `request.root` or `request.operation` would not tell
  // a missing member from one that was sent empty.
  bool has_root = false, has_operation = false;
  const auto mistyped = [&](const std::string& key, std::string_view wanted) {
    return refuse(kInvalid, "`" + key + "` must be " + std::string(wanted));
  };
  for (const auto& m : *parsed->as_object()) {
    const Value& v = m.value;
    if (m.key == "root" || m.key == "operation") {
      if (!v.is_string()) return mistyped(m.key, "a string");
      (m.key == "root" ? request.root : request.operation) = *v.as_string();
      (m.key == "root" ? has_root : has_operation) = true;
    } else if (m.key == "input") {
      // Taken over without a type check. Each operation checks the members of `input` that it
      // uses.
      request.input = v;
    } else if (m.key == "destination" || m.key == "source") {
      // Null counts as absent: the optional stays empty, and the operation that needs the path
      // refuses the request later.
      if (!v.is_null() && !v.is_string()) return mistyped(m.key, "a string or null");
      if (v.is_string()) (m.key == "destination" ? request.destination : request.source) = *v.as_string();
    } else if (m.key == "expectedState") {
      request.expected_state = v;
    } else if (m.key == "systemSkillIds") {
      // Null leaves the optional unset, while [] sets it to an empty list, so the two stay
      // distinguishable after decoding.
      if (v.is_null()) continue;
      if (!v.is_array()) return mistyped(m.key, "an array of strings or null");
      std::vector<std::string> ids;
      for (const auto& id : *v.as_array()) {
        if (!id.is_string()) return mistyped(m.key, "an array of strings or null");
        ids.push_back(*id.as_string());
      }
      request.system_skill_ids = std::move(ids);
    } else {
      return refuse(kInvalid, "unknown member `" + m.key + "`");
    }
  }
  if (!has_root) return refuse(kInvalid, "missing member `root`");
  if (!has_operation) return refuse(kInvalid, "missing member `operation`");
  return request;
}

Result<std::vector<std::string>> list_library_packages(std::string_view root) {
  auto dir = fw::fs::open_dir(root, host_walk(), false);
  if (!dir) return fail(ErrorCode::tool_library_failed);
  auto names = fw::fs::list_dir(dir->get());
  if (!names) return fail(ErrorCode::tool_library_failed);
  std::vector<std::string> kept;
  for (const auto& name : *names) {
    // Tested before the dot rule, so even a hidden entry fails the whole listing when its name is
    // not valid UTF-8.
    if (!fw::utf8::is_valid(name)) return fail(ErrorCode::tool_package_unsafe_path);
    if (name.starts_with('.')) continue;
    // Runs before the push: 500 visible entries pass and the 501st fails. Hidden entries such as
    // ".library.lock" are skipped above and do not count.
    if (kept.size() == kMaxLibraryEntries) return fail(ErrorCode::tool_library_full);
    kept.push_back(name);
  }
  // Sorting fixes the order of the result, whatever order the directory gives its names in.
  std::sort(kept.begin(), kept.end());
  for (auto& name : kept) name = join_path(root, name);
  return kept;
}

Result<FoundTool> find_tool(std::string_view root, std::string_view id) {
  if (!is_uuid_text(id)) return fail(ErrorCode::tool_package_invalid);
  const auto folders = TRY(list_library_packages(root));
  std::optional<FoundTool> found;
  for (const auto& folder : folders) {
    auto record = read_tool_record(folder);
    // An unreadable record is skipped, so one broken package does not block the others. Asking for
    // the id of the broken package itself ends in tool_not_found.
    if (!record) continue;
    const Value* rid = record->get("id");
    if (!rid || !rid->is_string() || *rid->as_string() != id) continue;
    // The scan goes on after a match to reach this test: two folders with the same id leave no way
    // to tell which is meant, so neither is returned.
    if (found) return fail(ErrorCode::tool_library_damaged);
    found = FoundTool{folder, std::move(*record)};
  }
  if (!found) return fail(ErrorCode::tool_not_found);
  return std::move(*found);
}

namespace {

Result<Value> read_list(std::string_view root, const Value& input) {
  const Value& q = member(input, "query");
  // A query that is missing or not a text becomes an empty one, which is found in every search
  // text, so the whole library is listed.
  const std::string query = text::lower(q.is_string() ? *q.as_string() : std::string());
  const auto folders = TRY(list_library_packages(root));
  std::set<std::string> seen;
  std::vector<Value> tools;
  uint64_t damaged = 0;
  for (const auto& folder : folders) {
    auto record = read_tool_record(folder);
    if (!record) {
      // Damaged folders are counted before the query is applied. With five folders of which one is
      // unreadable, `damagedCount` is 1 even if the query matches none of the other four.
      ++damaged;
      continue;
    }
    const Value* id = record->get("id");
    if (!id || !id->is_string() || !is_uuid_text(*id->as_string())) {
      ++damaged;
      continue;
    }
    // Comes before the query filter, so a repeated id fails the listing even when the query would
    // have left both packages out.
    if (!seen.insert(*id->as_string()).second) return fail(ErrorCode::tool_library_damaged);
    // dump() gives the JSON form, so a member that is missing or not a text needs no special case.
    // Both sides are lowered, which makes the search ignore letter case.
    const std::string search =
        text::lower(member(*record, "name").dump() + " " + member(*record, "description").dump());
    if (search.find(query) == std::string::npos) continue;
    strip_file_contents(*record);
    tools.push_back(std::move(*record));
  }
  std::stable_sort(tools.begin(), tools.end(), tool_record_order);
  fw::json::Object out;
  out.insert("tools", fw::json::Array(std::move(tools)));
  if (damaged > 0) out.insert("damagedCount", damaged);
  return Value(std::move(out));
}

// The common entry check of delete, export and snapshot: the package must exist and its hash must
// agree with the input before any of them goes on.
Refused<FoundTool> find_checked(std::string_view root, const Value& input) {
  const Value& id = member(input, "id");
  if (!id.is_string()) return refuse(ErrorCode::tool_package_invalid, "`input.id` must be a string");
  auto found = TRY(find_tool(root, *id.as_string()));
  TRY(check_expected_hash(found.record, input));
  return found;
}

// The package's files, provided it still has the hash it was found with.
Result<Files> read_unchanged(const FoundTool& found) {
  // The folder is read a second time because the lock binds only those who take it; another
  // program may have edited the files since the record was read. Only contentHash is compared, so
  // the fresh time passed in for the new record plays no part.
  Files files = TRY(read_package_folder(found.folder));
  const Value fresh = TRY(build_tool_record(files, current_time_ms()));
  if (!same_json(member(fresh, "contentHash"), member(found.record, "contentHash"))) {
    return fail(ErrorCode::tool_conflict);
  }
  return files;
}

Value files_value(const Files& files) {
  fw::json::Array out;
  for (const auto& f : files) {
    fw::json::Object o;
    o.insert("content", f.content);
    o.insert("path", f.path);
    out.emplace_back(std::move(o));
  }
  return Value(std::move(out));
}

Refused<Value> run_operation(const ToolRequest& request, const AuthorHandler& author) {
  const std::string& op = request.operation;
  const std::string& root = request.root;
  const Value& input = request.input;
  // Tested first, so a name with this prefix never reaches the comparisons below, and the handler
  // has to deal with unknown ones. An empty handler refuses them all.
  if (op.starts_with("author")) {
    if (!author) return fail(ErrorCode::tool_package_invalid);
    return author(request);
  }
  if (op == "read") {
    const Value& id = member(input, "id");
    // Without a text id the same operation lists the library; with one it returns a single tool
    // under `tool`.
    if (!id.is_string()) return read_list(root, input);
    auto found = TRY(find_tool(root, *id.as_string()));
    fw::json::Object out;
    out.insert("tool", std::move(found.record));
    return Value(std::move(out));
  }
  if (op == "save") return save_tool(root, input);
  if (op == "delete") {
    const auto found = TRY(find_checked(root, input));
    const Value& slug = member(found.record, "slug");
    if (!slug.is_string()) return fail(ErrorCode::tool_package_invalid);
    // An old record with no new files stands for a removal. save_tool passes new files instead,
    // with a null old record for a new package.
    TRY(library_transaction(root, *slug.as_string(), &found.record, nullptr, nullptr));
    fw::json::Object out;
    out.insert("deleted", true);
    out.insert("id", member(found.record, "id"));
    return Value(std::move(out));
  }
  if (op == "import") {
    if (!request.source) return refuse(ErrorCode::tool_package_invalid, "missing member `source`");
    const std::string& source = *request.source;
    TRY(ensure_safe_root_path(source));
    Files files;
    // Opening the source as a folder decides the format. Whatever does not open that way, a
    // missing path included, goes to the archive reader, whose error is then the one reported.
    if (fw::fs::open_dir(source, host_walk(), false)) {
      files = TRY(read_package_folder(source));
    } else {
      files = TRY(read_package_archive(source));
    }
    // Only the check matters here and the parsed document is dropped. Import hands the files back
    // without storing them; adding them to the library takes a separate save.
    TRY(parse_skill_document(files));
    fw::json::Object out;
    out.insert("files", files_value(files));
    return Value(std::move(out));
  }
  if (op == "export") {
    const auto found = TRY(find_checked(root, input));
    const Files files = TRY(read_unchanged(found));
    if (!request.destination) return refuse(ErrorCode::tool_package_invalid, "missing member `destination`");
    TRY(write_package_archive(*request.destination, files));
    fw::json::Object out;
    out.insert("exported", true);
    return Value(std::move(out));
  }
  if (op == "snapshot") {
    const auto found = TRY(find_checked(root, input));
    if (!request.destination) return refuse(ErrorCode::tool_package_invalid, "missing member `destination`");
    const std::string& destination = *request.destination;
    // The destination must be new, because the removal further down deletes everything at that
    // path and must not reach data that was there before this call.
    if (TRY(exists_following(destination))) return fail(ErrorCode::tool_conflict);
    const Files files = TRY(read_unchanged(found));
    TRY(write_package_files(destination, files));
    // Read once more after the copy: files edited while they were being copied would give a
    // snapshot that matches no single state. If the hash moved, the copy is removed and the call
    // reports a conflict.
    const Value again = TRY(read_tool_record(found.folder));
    if (same_json(member(again, "contentHash"), member(found.record, "contentHash"))) return found.record;
    if (!remove_path_tree(destination)) return fail(ErrorCode::tool_library_failed);
    return fail(ErrorCode::tool_conflict);
  }
  return refuse(ErrorCode::tool_package_invalid, "unknown operation `" + op + "`");
}

}  // namespace

Refused<Value> run_tool_library_request(const ToolRequest& request, const AuthorHandler& author) {
  if (!is_absolute_host_path(request.root) || (request.destination && !is_absolute_host_path(*request.destination)) ||
      (request.source && !is_absolute_host_path(*request.source))) {
    return fail(ErrorCode::tool_package_unsafe_path);
  }
  auto root = TRY(ensure_library_dir(request.root));
  TRY(ensure_safe_root_path(join_path(request.root, ".library.lock")));
  int fd;
  // Opened relative to the folder descriptor, so the name is looked up in the folder just opened.
  // O_NOFOLLOW refuses a link under this name, O_NONBLOCK keeps the open from waiting on a special
  // file, and an open interrupted by a signal is repeated.
  do fd = ::openat(root.get(), ".library.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(ErrorCode::tool_library_failed);
  // Owns the descriptor from here on, so the early returns below need no close of their own.
  fw::fs::Fd lock(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(ErrorCode::tool_library_failed);
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::tool_package_unsafe_path);
  if (::fstat(fd, &st) != 0) return fail(ErrorCode::tool_library_failed);
  // Exactly one name is allowed. With a second hard link the same file could serve as the lock of
  // another folder; a count of 0 means it has already been deleted.
  if (st.st_nlink != 1) return fail(ErrorCode::tool_package_unsafe_path);
  if (!fw::fs::lock_exclusive(fd, kLockWait)) return fail(ErrorCode::tool_library_failed);
  // A lock on a file that no longer carries the name excludes nobody.
  if (!fw::fs::check_same_entry(fd, root.get(), ".library.lock")) return fail(ErrorCode::tool_library_failed);
  // Must run under the lock, since an unfinished change seen without it may be one that another
  // call is still making. It must also precede the operation, which would otherwise read a
  // half-changed library.
  TRY(recover_library(request.root));
  return run_operation(request, author);
  // The lock is released when `lock` closes, whatever the outcome.
}

// A text `id` updates that package; without one a new package is created. All steps up to
// library_transaction work on copies in memory, so a refusal there leaves the stored packages as
// they were.
Refused<Value> save_tool(std::string_view root, const Value& input) {
  constexpr ErrorCode kInvalid = ErrorCode::tool_package_invalid;
  constexpr std::string_view kFiles = "`input.files` must be an array of {path, content} texts";
  std::optional<FoundTool> old;
  const Value& id_value = member(input, "id");
  if (id_value.is_string()) {
    old = TRY(find_tool(root, *id_value.as_string()));
    const Value& have = member(old->record, "contentHash");
    const Value& expected = member(input, "expectedHash");
    if (!expected.is_string()) return refuse(kInvalid, "`input.expectedHash` must be a string");
    if (!have.is_string()) return fail(kInvalid);
    if (*have.as_string() != *expected.as_string()) return fail(ErrorCode::tool_conflict);
  } else {
    const auto folders = TRY(list_library_packages(root));
    // Uses >= because one package is about to be added: with 500 present, a 501st would make every
    // later listing fail.
    if (folders.size() >= kMaxLibraryEntries) return fail(ErrorCode::tool_library_full);
  }

  const Value& files_value_in = member(input, "files");
  if (!files_value_in.is_array()) return refuse(kInvalid, std::string(kFiles));
  Files incoming;
  for (const auto& item : *files_value_in.as_array()) {
    // Two forms are accepted: {"path": "a.md", "content": "x"} and the pair ["a.md", "x"]. The
    // size test refuses additional members or elements.
    if (const auto* o = item.as_object()) {
      const Value* p = o->find("path");
      const Value* c = o->find("content");
      if (o->size() != 2 || !p || !c || !p->is_string() || !c->is_string()) return refuse(kInvalid, std::string(kFiles));
      incoming.push_back({*p->as_string(), *c->as_string()});
    } else if (const auto* a = item.as_array()) {
      if (a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_string()) return refuse(kInvalid, std::string(kFiles));
      incoming.push_back({*(*a)[0].as_string(), *(*a)[1].as_string()});
    } else {
      return refuse(kInvalid, std::string(kFiles));
    }
  }
  std::vector<std::string> delete_paths;
  if (const Value* d = input.get("deletePaths")) {
    if (!d->is_array()) return refuse(kInvalid, "`input.deletePaths` must be an array of texts");
    for (const auto& p : *d->as_array()) {
      if (!p.is_string()) return refuse(kInvalid, "`input.deletePaths` must be an array of texts");
      delete_paths.push_back(*p.as_string());
    }
  }
  // Paths are compared in lower case because "A.md" and "a.md" are one file on a file system that
  // ignores case.
  std::set<std::string> incoming_lower;
  for (const auto& f : incoming) {
    TRY(is_safe_relative_path(f.path));
    if (!incoming_lower.insert(text::lower(f.path)).second)
      return refuse(kInvalid, "`input.files` holds `" + f.path + "` twice (letter case aside)");
  }
  std::map<std::string, std::string> working;
  if (old) {
    // An update starts from the stored files, so the input needs only the differences. With
    // SKILL.md, a.md and b.md stored, sending a.md and deleting b.md leaves SKILL.md and the new
    // a.md.
    for (auto& f : TRY(read_package_folder(old->folder))) working[f.path] = std::move(f.content);
  }
  for (const auto& p : delete_paths) {
    TRY(is_safe_relative_path(p));
    if (incoming_lower.contains(text::lower(p)))
      return refuse(kInvalid, "`" + p + "` is both in `input.files` and in `input.deletePaths`");
    // The path must be spelled exactly as stored. For a new package `working` is still empty, so
    // any delete path is refused.
    if (working.erase(p) == 0) return refuse(kInvalid, "`input.deletePaths` names `" + p + "`, which the package does not hold");
  }
  for (auto& f : incoming) working[f.path] = f.content;
  Files merged;
  for (auto& [path, content] : working) merged.push_back({path, std::move(content)});
  // Also catches what the checks above cannot see: an incoming "A.md" beside a stored "a.md" gives
  // two keys in `working`, which this call refuses.
  TRY(validate_package_files(merged));

  std::string id;
  uint64_t created;
  if (old) {
    // find_tool returns only records whose id is a text, so the pointer is not null here.
    id = *member(old->record, "id").as_string();
    created = record_created_at(old->record).value_or(current_time_ms());
  } else {
    id = TRY(new_uuid());
    created = current_time_ms();
  }
  // Stamping precedes build_tool_record so that the record describes the files in the form in
  // which they are stored.
  TRY(stamp_package_identity(merged, id, created));
  Value record = TRY(build_tool_record(merged, current_time_ms()));
  // An update may not change the slug; such a save is refused before anything is written.
  if (old && !same_json(member(record, "slug"), member(old->record, "slug"))) {
    return fail(ErrorCode::tool_package_invalid);
  }
  const Value& slug = member(record, "slug");
  if (!slug.is_string()) return fail(ErrorCode::tool_package_invalid);
  const uint64_t updated =
      TRY(library_transaction(root, *slug.as_string(), old ? &old->record : nullptr, &merged, nullptr));
  // Keeps `updatedAt` from falling before the creation time when the clock was set back: created
  // 1000 and updated 900 give 1000.
  record.as_object()->insert("updatedAt", std::max(created, updated));
  strip_file_contents(record);
  return record;
}

}  // namespace library
