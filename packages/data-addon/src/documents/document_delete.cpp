// documentDelete's operations: inspect (the scope and its hash over wording, titles, raw
// texts and folder trees), prepare, finish (projections purged and canvases and pins
// cleaned in the same bound publication) and clearSection (everything but kept names and
// non-UTF-8 entries moved to the recovery trash).
#include "documents/document_delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <span>
#include <utility>
#include <variant>

#include "base/data_error.h"
#include "base/project_files.h"
#include "base/sha256.h"
#include "base/text_order.h"
#include "base/utf8.h"
#include "base/failpoint.h"
#include "decode/alternatives.h"
#include "documents/document_reader.h"
#include "documents/publication_finish.h"
#include "file_mutation/renumber.h"
#include "file_mutation/write.h"
#include "manifest/manifest_write.h"
#include "publication/publication.h"
#include "scanner/projection_purge.h"
#include "scanner/sync.h"
#include "documents/document_times.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "json/writer.h"
#include "manifest/manifest_load.h"
#include "manifest/worldview.h"
#include "canvas/deleted_entry_purge.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::document_delete {
namespace {

// Serves as a failure and also, in clearSection's reply, as the errorCode of an entry that stayed
// in place.
constexpr std::string_view kInvalidRelativePath = "invalid_project_relative_path";
constexpr std::string_view kSha256Prefix = "sha256:";
// Files are hashed in pieces of this many bytes, so a large one is not held in memory whole.
constexpr size_t kReadChunk = 65'536;

// ---- Records -----------------------------------------------------------------------------

struct DocumentsScope {
  std::string section;
  // The order counts: entries, targets and the scope hash follow it, so the same two ids in
  // reverse order give another hash.
  std::vector<std::string> document_ids;
  static constexpr auto json_record() {
    return decode::struct_variant<DocumentsScope>("DeletionScope::Documents",
                                                  decode::field("section", &DocumentsScope::section),
                                                  decode::field("documentIds", &DocumentsScope::document_ids));
  }
};
// The path is kept as it was sent. It is normalized where it selects rows, builds a path or enters
// the hash, while scope_to_value writes it back unchanged.
struct FolderScope {
  std::string section, folder_path;
  static constexpr auto json_record() {
    return decode::struct_variant<FolderScope>("DeletionScope::Folder", decode::field("section", &FolderScope::section),
                                               decode::field("folderPath", &FolderScope::folder_path));
  }
};
// A record without fields, so that any key besides "kind" is refused.
struct AllChaptersScope {
  static constexpr auto json_record() {
    return decode::struct_variant<AllChaptersScope>("DeletionScope::AllChapters");
  }
};
// The alternatives stand in the order of kKinds, and decode_scope casts the variant's index to
// DeletionScope::Kind. All three orders must agree, or one kind would be taken for another.
struct ScopeUnion {
  std::variant<DocumentsScope, FolderScope, AllChaptersScope> value;
  static constexpr std::string_view kKinds[] = {"documents", "folder", "allChapters"};
  static constexpr auto json_union() { return decode::internally_tagged<ScopeUnion>("DeletionScope", "kind", kKinds); }
};

// Fits decode_scope to the status and out-parameter form that a field's decoder has; out is
// assigned only on success.
decode::Status decode_scope_field(const json::Value& value, DeletionScope& out) {
  auto scope = decode_scope(value);
  if (!scope) return std::unexpected(std::move(scope).error());
  out = std::move(*scope);
  return {};
}

struct InspectInput {
  DeletionScope scope;
  static constexpr auto json_record() {
    return decode::record<InspectInput>("inspect",
                                        decode::field("scope", &InspectInput::scope).with(&decode_scope_field));
  }
};
// An expected hash that is absent switches off its own comparison in prepare; the other checks run
// all the same.
struct PrepareInput {
  DeletionScope scope;
  std::optional<std::string> expected_scope_hash, expected_content_hash;
  std::string locale;
  static constexpr auto json_record() {
    using R = PrepareInput;
    return decode::record<R>("prepare", decode::field("scope", &R::scope).with(&decode_scope_field),
                             decode::field("expectedScopeHash", &R::expected_scope_hash),
                             decode::field("expectedContentHash", &R::expected_content_hash),
                             decode::field("locale", &R::locale));
  }
};
struct TargetRecord {
  std::string document_id, title, content_hash;
  static constexpr auto json_record() {
    using R = TargetRecord;
    return decode::record<R>("Target", decode::field("documentId", &R::document_id), decode::field("title", &R::title),
                             decode::field("contentHash", &R::content_hash));
  }
};
// The wire form of a snapshot. deletion_plan_decode moves it, target by target, into the public
// Snapshot.
struct SnapshotRecord {
  std::string section, scope_hash;
  std::vector<TargetRecord> targets;
  static constexpr auto json_record() {
    using R = SnapshotRecord;
    return decode::record<R>("Snapshot", decode::field("section", &R::section),
                             decode::field("scopeHash", &R::scope_hash), decode::field("targets", &R::targets));
  }
};
// The plan as prepare wrote it and finish gets it back. The field names here, in prepare and in
// deletion_plan_serialize have to match, or a plan could not make the round trip.
struct PlanRecord {
  DeletionScope scope;
  SnapshotRecord snapshot;
  std::vector<std::string> relative_paths;
  std::vector<documents::CacheRow> rows;
  static constexpr auto json_record() {
    using R = PlanRecord;
    return decode::record<R>("Plan", decode::field("scope", &R::scope).with(&decode_scope_field),
                             decode::field("snapshot", &R::snapshot),
                             decode::field("relativePaths", &R::relative_paths),
                             decode::field("rows", &R::rows));
  }
};
struct FinishInput {
  PlanRecord plan;
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<FinishInput>("finish", decode::field("plan", &FinishInput::plan),
                                       decode::field("locale", &FinishInput::locale));
  }
};

// A section outside this list, such as worldview, is refused while the input is decoded, before
// clear_section does any work.
constexpr std::string_view kClearableSections[] = {"chapters", "characters", "scene"};
decode::Status decode_clear_section(const json::Value& value, std::string& out) {
  const std::string* text = value.as_string();
  // A value that is not a string and a string that names no clearable section give two different
  // errors.
  if (text == nullptr) return decode::refuse(decode::invalid_type(value, "variant identifier"));
  auto index = decode::variant_index(*text, kClearableSections);
  if (!index) return std::unexpected(std::move(index).error());
  out = *text;
  return {};
}
struct ClearSectionInput {
  std::string section;
  std::optional<std::string> expected_scope_hash;
  std::string locale;
  static constexpr auto json_record() {
    using R = ClearSectionInput;
    return decode::record<R>("clearSection", decode::field("section", &R::section).with(&decode_clear_section),
                             decode::field("expectedScopeHash", &R::expected_scope_hash),
                             decode::field("locale", &R::locale));
  }
};

// The allChapters scope carries no section, so its empty field is replaced by the fixed name.
// Otherwise the view points into the scope, which must outlive it.
std::string_view scope_section(const DeletionScope& scope) {
  return scope.kind == DeletionScope::Kind::AllChapters ? std::string_view("chapters") : scope.section;
}

// ---- Hash input --------------------------------------------------------------------------

void feed_json(Sha256& hash, const json::Value& value) {
  // The hash covers the written JSON text. Renaming a member or writing a value in another form
  // therefore changes the scope hash of an unchanged project, and a hash from an earlier inspect
  // no longer matches.
  std::string text;
  json::write_value(value, text);
  hash.update(text);
}

// The hash object's "scope": the scope as written, with the folder path in its canonical form.
json::Value scope_hash_value(const DeletionScope& scope, const std::string& folder) {
  // Only the copy gets the canonical path, so "Vol 1/" and "Vol 1" enter the hash alike. For the
  // other kinds the folder is empty and scope_to_value leaves it out.
  DeletionScope canonical = scope;
  canonical.folder_path = folder;
  return scope_to_value(canonical);
}

// Used for the reply and for the hash alike, so a member added here also changes scope hashes.
json::Value target_value(const Target& t) {
  json::Object o;
  o.insert("documentId", json::Value(t.document_id));
  o.insert("title", json::Value(t.title));
  o.insert("contentHash", json::Value(t.content_hash));
  return json::Value(std::move(o));
}

// Takes the error number as an argument because a later call, such as close, may overwrite errno.
DataError io_failed(const std::string& what, int error) {
  return DataError(std::string(error_codes::kIoFailed), what + ": " + std::strerror(error));
}

// Goes in ahead of an entry's bytes. With the name and size stated first, bytes that move from the
// end of one file to the start of the next still change the hash.
void feed_entry_header(Sha256& hash, const std::string& relative, bool directory, uint64_t size) {
  json::Object o;
  o.insert("relativePath", json::Value(relative));
  o.insert("directory", json::Value(directory));
  o.insert("size", json::Value(size));
  feed_json(hash, json::Value(std::move(o)));
}

// Feeds the file's bytes until read returns 0. O_NOFOLLOW makes the open fail if the last part of
// the path is a symbolic link, even one put there after feed_tree's lstat.
Result<void> feed_file(Sha256& hash, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(io_failed(path, errno));
  std::vector<char> buffer(kReadChunk);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal has failed without data and is simply tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself.
      int e = errno;
      ::close(fd);
      return fail(io_failed(path, e));
    }
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

// Depth first, entries of a folder ordered by their names' UTF-16 code units; only the
// listings on the current path are held.
Result<void> feed_tree(Sha256& hash, const std::string& path, const std::string& relative) {
  // lstat looks at the entry itself, so a symbolic link counts as neither a folder nor a regular
  // file and is refused below.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(io_failed(path, errno));
  bool directory = S_ISDIR(st.st_mode);
  if (!directory && !S_ISREG(st.st_mode)) return fail(std::string(kUnsupportedFile));
  // A folder gets a header too, with size 0, so adding or removing an empty folder changes the
  // hash. The size the file system reports for a folder says nothing about its contents and is
  // left out.
  feed_entry_header(hash, relative, directory, directory ? 0 : static_cast<uint64_t>(st.st_size));
  if (!directory) return feed_file(hash, path);

  std::vector<std::pair<std::string, std::string>> names;  // (lossy text for ordering, name)
  std::error_code ec;
  // An error ends the loop through ec and is reported after it; without that check a listing cut
  // short would be hashed as if it were complete.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The replaced text serves only to sort names that may not be UTF-8; the real name is kept
    // beside it for the path.
    std::string lossy;
    utf8::append_lossy(lossy, name);
    names.emplace_back(std::move(lossy), std::move(name));
  }
  if (ec) return fail(DataError(std::string(error_codes::kIoFailed), path + ": " + ec.message()));
  // Directory iteration promises no order, so without the sort two walks over the same folder
  // could give different hashes.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
    return compare_utf16_code_units(a.first, b.first) < 0;
  });
  for (const auto& [lossy, name] : names) {
    // The name goes into the JSON header as text, so one that is not UTF-8 fails the whole hash.
    // clearSection treats such a name differently and leaves the entry where it is.
    if (!utf8::is_valid(name)) return fail(std::string(kInvalidRelativePath));
    // The top folder has an empty relative path, so its children are recorded as "a.md" and not
    // "/a.md".
    TRY(feed_tree(hash, path + "/" + name, relative.empty() ? name : relative + "/" + name));
  }
  return {};
}

// ---- Side files --------------------------------------------------------------------------

// The section's side file must be readable: the canvas of characters and scenes, the map
// index of worldviews.
Result<void> section_sidecar_check(std::string_view root, std::string_view section) {
  // The index is read only to learn whether that succeeds; its contents are dropped.
  if (section == "worldview") {
    TRY(manifest::read_worldview_index(root, manifest::Rewrite::Never));
    return {};
  }
  // Chapters have no canvas, so the name stays empty and the check passes.
  std::string_view canvas;
  if (section == "characters") canvas = project_files::kCharacterCanvasFile;
  if (section == "scene") canvas = project_files::kSceneCanvasFile;
  if (canvas.empty()) return {};
  std::string path = TRY(resolve_project_relative_path(root, canvas, true));
  TRY(document::read_document_file(path));
  return {};
}

// ---- Actions -----------------------------------------------------------------------------

Result<json::Value> inspect(ProjectContext& context, const InspectInput& input) {
  // The scopeHash in this reply is the value that prepare and clearSection compare with their
  // expectedScopeHash. All three scope kinds are accepted here, allChapters included.
  ScopeSnapshot snap = TRY(snapshot_scope(context.connection, *context.root, input.scope));
  return snapshot_to_value(snap.snapshot);
}

Result<json::Value> prepare(ProjectContext& context, const PrepareInput& input) {
  const std::string& root = *context.root;
  // A plan covers documents or one folder only. The whole chapters section goes through
  // clearSection, and check_plan refuses an allChapters plan as well.
  if (input.scope.kind == DeletionScope::Kind::AllChapters) return fail(std::string(error_codes::kInvalidOperation));
  ScopeSnapshot snap = TRY(snapshot_scope(context.connection, root, input.scope));
  // The snapshot was just taken from the files, so a title, text or folder entry within the scope
  // that changed since the caller's inspect shows up as a conflict.
  if (input.expected_scope_hash && *input.expected_scope_hash != snap.snapshot.scope_hash)
    return fail(std::string(kDeletionScopeConflict));
  // The expected hash may come with or without its prefix: "sha256:ab12" and "ab12" both compare
  // as "ab12". It speaks of one document, so a scope with no target or with two ends in
  // save_conflict.
  if (input.expected_content_hash) {
    std::string_view expected = *input.expected_content_hash;
    if (expected.starts_with(kSha256Prefix)) expected.remove_prefix(kSha256Prefix.size());
    const auto& targets = snap.snapshot.targets;
    bool same = targets.size() == 1 && std::string_view(targets[0].content_hash).starts_with(kSha256Prefix) &&
                std::string_view(targets[0].content_hash).substr(kSha256Prefix.size()) == expected;
    if (!same) return fail(std::string("save_conflict"));
  }
  // Results are dropped here too. An unreadable manifest or side file thus stops the deletion now,
  // while the sources are still in place, rather than in finish, which requires them to be gone.
  TRY(manifest::load_checked(root, input.scope.section, input.locale));
  TRY(section_sidecar_check(root, input.scope.section));

  std::optional<std::string> folder = TRY(scope_folder_path(input.scope));
  json::Object plan;
  plan.insert("scope", scope_to_value(input.scope));
  plan.insert("snapshot", snapshot_to_value(snap.snapshot));
  json::Array paths;
  // A folder scope yields the single path of its folder, a documents scope one path for each row.
  for (std::string& p : plan_relative_paths(folder, snap.entries)) paths.push_back(json::Value(std::move(p)));
  plan.insert("relativePaths", json::Value(std::move(paths)));
  // The complete rows travel with the plan so that finish can tell whether the cache has changed
  // since.
  json::Array rows;
  for (const documents::CacheRow& row : snap.entries) rows.push_back(documents::cache_row_to_value(row));
  plan.insert("rows", json::Value(std::move(rows)));
  return json::Value(std::move(plan));
}

// ---- finish ------------------------------------------------------------------------------

constexpr std::string_view kRecoveryFailed = "document_delete_recovery_failed";

json::Value string_array(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.push_back(json::Value(t));
  return json::Value(std::move(out));
}

// The checks of a plan against the project as it is now; nothing is changed.
Result<void> check_plan(ProjectContext& context, const PlanRecord& plan) {
  const std::string& root = *context.root;
  // The checks go from the files to the cache and then to the plan's own consistency; the first
  // that fails decides the error.
  std::string_view section = scope_section(plan.scope);
  TRY(document::section_folder(section));
  for (const std::string& path : plan.relative_paths) {
    std::string absolute = TRY(resolve_project_relative_path(root, path, true));
    // Between prepare and finish the sources must have been moved away. One path that still exists
    // fails the finish, since its projections would be purged while the document is still there.
    if (TRY(file_write::probe_path(absolute))) return fail(std::string("document_delete_source_exists"));
  }
  // The cache must still hold the rows that prepare saw, whole and in the same order. If one was
  // dropped meanwhile, a documents scope already fails in the selection with document_not_found,
  // and a folder scope fails on the comparison below.
  std::vector<documents::CacheRow> current = TRY(select_scope_entries(context.connection, plan.scope));
  if (current != plan.rows) return fail(std::string("document_delete_projection_changed"));
  std::optional<std::string> folder = TRY(scope_folder_path(plan.scope));
  // The plan comes back as input, so its parts are checked against each other: the paths must be
  // those its scope and rows produce. The equal sizes are tested here because the loop below
  // indexes targets by the position of a row.
  bool valid = plan.scope.kind != DeletionScope::Kind::AllChapters &&
               plan.relative_paths == plan_relative_paths(folder, plan.rows) && plan.snapshot.section == section &&
               plan.snapshot.targets.size() == plan.rows.size();
  for (size_t i = 0; valid && i < plan.rows.size(); ++i)
    valid = plan.snapshot.targets[i].document_id == plan.rows[i].id;
  if (!valid) return fail(std::string("document_delete_plan_invalid"));
  return {};
}

Result<json::Value> finish(ProjectContext& context, const FinishInput& input) {
  const PlanRecord& plan = input.plan;
  // Comes before the publication is opened, so a refused plan leaves nothing to undo.
  TRY(check_plan(context, plan));
  std::string section(scope_section(plan.scope));
  const std::string root = TRY(manifest::canonical_root(*context.root));
  publication::Publication pub = TRY(publication::Publication::open(root));
  auto work = [&]() -> Result<json::Value> {
    // Local to the lambda: when work returns, the transaction has either been committed or gone
    // out of scope uncommitted.
    sqlite::Transaction transaction = TRY(file_mutation::begin_transaction(context));
    // check_plan found these rows equal to the cache's, so the ids name what the cache holds now.
    std::vector<std::string> ids;
    for (const documents::CacheRow& row : plan.rows) ids.push_back(row.id);
    // The canvases and the map pins stop naming the deleted documents in the same publication,
    // so they change exactly when the deletion commits.
    TRY(canvas::purge_deleted_entries(root, section, ids, pub));
    // The projections are purged by id first; the rescan after it brings the section in line with
    // the files and yields the projection for the reply.
    for (const std::string& id : ids) TRY(scanner::purge_document_projections(context.connection, section, id));
    json::Value projection = TRY(scanner::ensure_section_fresh(context.connection, root, section, input.locale, pub));
    // The chapters after a deleted one move up a number; their new files need another rescan.
    if (section == "chapters" &&
        !TRY(file_mutation::renumber_chapters(context, root, input.locale, pub, false)).changed.empty())
      projection = TRY(scanner::ensure_section_fresh(context.connection, root, section, input.locale, pub));
    FABLEWICK_FAILPOINT("documents.delete.before_bind");
    // Bound after the last change to the publication, with canvases, rescans and renumbering done,
    // and while the transaction is still open, so that the commit below settles files and rows
    // together.
    TRY(pub.bind_database(context.connection.get()));
    TRY(transaction.commit());
    json::Object reply;
    reply.insert("deletedDocIds", string_array(ids));
    reply.insert("projection", std::move(projection));
    return json::Value(std::move(reply));
  };
  return documents::finish_publication(std::move(pub), context.connection.get(), work(), kRecoveryFailed, true);
}

// ---- clearSection ------------------------------------------------------------------------

// What clearSection moves to the trash: every entry of the section folder but the kept names,
// except the entries whose names are not UTF-8, which no path reaches (nor can a journal or a
// tree hash record them): those stay where they are, and a folder that holds one stays with
// them while everything else in it moves.
struct ClearPlan {
  // A folder that can go whole is one entry here and its contents are not listed. Only a folder
  // that must stay has its movable contents listed in its place.
  std::vector<std::filesystem::path> moves;
  std::vector<std::string> skipped;  // project-relative, invalid sequences replaced
};

// Plans the entries of `folder` (shown as `shown`); true when something stays in it.
Result<bool> plan_clear(const std::filesystem::path& folder, const std::string& shown,
                        std::span<const std::string_view> kept, ClearPlan& plan) {
  // The listing is complete before anything is decided, and it is sorted so that moves and skipped
  // come out in a steady order.
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) return fail(DataError(std::string(error_codes::kIoFailed), folder.string() + ": " + ec.message()));
  std::sort(entries.begin(), entries.end());
  bool stays = false;
  for (const std::filesystem::path& entry : entries) {
    std::string name = entry.filename().string();
    // Kept names count only directly in the section folder: the recursive call passes an empty
    // list, so a file of the same name deeper down is moved.
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    std::string lossy;
    utf8::append_lossy(lossy, name);
    std::string shown_entry = shown + "/" + lossy;
    if (!utf8::is_valid(name)) {
      plan.skipped.push_back(std::move(shown_entry));
      stays = true;
      continue;
    }
    struct stat st {};
    // lstat keeps a symbolic link to a folder from being walked; the link itself is moved like a
    // file.
    if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // The inner plan is used only when something in the folder stays. Take a folder "notes" with
      // "a.md" and an entry whose name is not UTF-8: moves gets "notes/a.md" and skipped gets the
      // other. With "a.md" alone the inner plan is dropped and "notes" moves whole.
      ClearPlan inner;
      if (TRY(plan_clear(entry, shown_entry, {}, inner))) {
        for (auto& m : inner.moves) plan.moves.push_back(std::move(m));
        for (auto& k : inner.skipped) plan.skipped.push_back(std::move(k));
        // Passed on to the caller, so each folder above the entry that stays is kept as well.
        stays = true;
        continue;
      }
    }
    plan.moves.push_back(entry);
  }
  return stays;
}

Result<ClearPlan> plan_section_clear(const std::string& folder, std::string_view shown,
                                     std::span<const std::string_view> kept) {
  ClearPlan plan;
  // A section folder that does not exist gives an empty plan, not a failure.
  if (!TRY(file_write::probe_path(folder))) return plan;
  TRY(plan_clear(folder, std::string(shown), kept, plan));
  return plan;
}

constexpr std::string_view kKeptNames[] = {project_files::kRootMarkerName, project_files::kSectionSettingsName};

Result<json::Value> clear_section(ProjectContext& context, const ClearSectionInput& input) {
  // The section folder is resolved from the canonical root, and the moves, the rescan and the
  // publication all use that same root.
  const std::string root = TRY(manifest::canonical_root(*context.root));
  const std::string& section = input.section;
  std::string_view folder_name = TRY(document::section_folder(section));
  std::string folder = TRY(resolve_project_relative_path(root, folder_name, true));
  publication::Publication pub = TRY(publication::Publication::open(root));
  auto work = [&]() -> Result<json::Value> {
    sqlite::Transaction transaction = TRY(file_mutation::begin_transaction(context));
    // Without an expected hash the section is cleared as it stands. Only chapters have a scope
    // that covers the whole section, so a hash sent for characters or scene has nothing to match
    // and counts as a conflict.
    if (input.expected_scope_hash) {
      if (section != "chapters") return fail(std::string(kDeletionScopeConflict));
      DeletionScope all;
      all.kind = DeletionScope::Kind::AllChapters;
      // Compared before the first move, so a conflict leaves the files in place.
      ScopeSnapshot snap = TRY(snapshot_scope(context.connection, root, all));
      if (snap.snapshot.scope_hash != *input.expected_scope_hash) return fail(std::string(kDeletionScopeConflict));
    }
    // Collected before the move and the rescan, because afterwards the cache would no longer name
    // the documents that went.
    std::vector<std::string> ids;
    for (documents::CacheRow& row : TRY(documents::load_section_cache(context.connection, section)))
      ids.push_back(std::move(row.id));
    ClearPlan plan = TRY(plan_section_clear(folder, folder_name, kKeptNames));
    // The result is tested and replied as a path that may be absent; without one, trashPath is
    // null.
    std::optional<std::string> trash = TRY(publication::move_paths_to_trash(root, folder, section, plan.moves, pub));
    // Either reason is enough. If the files were already gone but the cache still lists documents,
    // the purge and the rescan run without a trash path. With neither, the publication is not
    // bound and an empty transaction is committed.
    if (trash || !ids.empty()) {
      // What is left is what the plan left: anything else appeared meanwhile.
      if (!TRY(plan_section_clear(folder, folder_name, kKeptNames)).moves.empty())
        return fail(std::string("project_source_changed"));
      for (const std::string& id : ids) TRY(scanner::purge_document_projections(context.connection, section, id));
      TRY(scanner::ensure_section_fresh(context.connection, root, section, input.locale, pub));
      FABLEWICK_FAILPOINT("documents.clear.before_bind");
      TRY(pub.bind_database(context.connection.get()));
    }
    TRY(transaction.commit());
    json::Object reply;
    reply.insert("trashPath", trash ? json::Value(*trash) : json::Value());
    reply.insert("deletedDocIds", string_array(ids));
    reply.insert("section", json::Value(section));
    // The member is present only when something stayed behind, so a reply without skippedFiles
    // means the plan skipped nothing.
    if (!plan.skipped.empty()) {
      json::Array skipped;
      for (const std::string& path : plan.skipped) {
        json::Object o;
        o.insert("relativePath", json::Value(path));
        o.insert("errorCode", json::Value(std::string(kInvalidRelativePath)));
        skipped.push_back(json::Value(std::move(o)));
      }
      reply.insert("skippedFiles", json::Value(std::move(skipped)));
    }
    return json::Value(std::move(reply));
  };
  return documents::finish_publication(std::move(pub), context.connection.get(), work(), kRecoveryFailed, true);
}

// Runs a nested delete action on an open project. The type held in the decoded input, not the
// index, picks the operation.
Result<json::Value> run_source_action(ProjectContext& context, const source::SourceAction& action) {
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr || nested->index == source::NestedAction::kInternal)
    return fail(std::string(error_codes::kInvalidOperation));
  // An input decoded earlier is used again; otherwise it is decoded here, and a missing input goes
  // in as null so that decode_delete_input refuses it.
  std::any decoded = nested->decoded;
  if (!decoded.has_value()) {
    auto again = decode_delete_input(nested->index, nested->has_input ? &nested->input : nullptr);
    if (!again) return fail(DataError::from_json_error(error_codes::kInvalidRequest, again.error()));
    decoded = std::move(*again);
  }
  // The pointer form of any_cast gives null for another type, so the four are tried in turn and an
  // unknown type falls through to the refusal.
  if (const auto* in = std::any_cast<InspectInput>(&decoded)) return inspect(context, *in);
  if (const auto* in = std::any_cast<PrepareInput>(&decoded)) return prepare(context, *in);
  if (const auto* in = std::any_cast<FinishInput>(&decoded)) return finish(context, *in);
  if (const auto* in = std::any_cast<ClearSectionInput>(&decoded)) return clear_section(context, *in);
  return fail(std::string(error_codes::kInvalidOperation));
}

}  // namespace

decode::DecodeResult<DeletionScope> decode_scope(const json::Value& value) {
  auto decoded = decode::from_value<ScopeUnion>(value);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  DeletionScope out;
  // The variant's index becomes the kind directly, which rests on the order kept in ScopeUnion.
  out.kind = static_cast<DeletionScope::Kind>(decoded->value.index());
  // For allChapters neither branch applies, and section, ids and folder path stay empty.
  if (auto* d = std::get_if<DocumentsScope>(&decoded->value)) {
    out.section = std::move(d->section);
    out.document_ids = std::move(d->document_ids);
  } else if (auto* f = std::get_if<FolderScope>(&decoded->value)) {
    out.section = std::move(f->section);
    out.folder_path = std::move(f->folder_path);
  }
  return out;
}

// The reverse of decode_scope. Each kind writes only its own members; for allChapters that is
// "kind" alone, since its record accepts no other key.
json::Value scope_to_value(const DeletionScope& scope) {
  json::Object o;
  switch (scope.kind) {
    case DeletionScope::Kind::Documents: {
      o.insert("kind", json::Value("documents"));
      o.insert("section", json::Value(scope.section));
      json::Array ids;
      for (const std::string& id : scope.document_ids) ids.push_back(json::Value(id));
      o.insert("documentIds", json::Value(std::move(ids)));
      break;
    }
    case DeletionScope::Kind::Folder:
      o.insert("kind", json::Value("folder"));
      o.insert("section", json::Value(scope.section));
      o.insert("folderPath", json::Value(scope.folder_path));
      break;
    case DeletionScope::Kind::AllChapters: o.insert("kind", json::Value("allChapters")); break;
  }
  return json::Value(std::move(o));
}

json::Value snapshot_to_value(const Snapshot& snapshot) {
  json::Object o;
  o.insert("section", json::Value(snapshot.section));
  o.insert("scopeHash", json::Value(snapshot.scope_hash));
  json::Array targets;
  for (const Target& t : snapshot.targets) targets.push_back(target_value(t));
  o.insert("targets", json::Value(std::move(targets)));
  return json::Value(std::move(o));
}

// Brings a folder path to its one canonical form by dropping empty segments and checking the
// others: "/Vol 1//Part 2/" becomes "Vol 1/Part 2". The result is relative to the section folder.
Result<std::string> normalize_folder_path(std::string_view folder_path) {
  std::string out;
  size_t start = 0;
  // After a trailing slash start equals the size; substr then gives an empty segment, which is
  // skipped, and the next step ends the loop.
  while (start <= folder_path.size()) {
    size_t slash = folder_path.find('/', start);
    if (slash == std::string_view::npos) slash = folder_path.size();
    std::string_view segment = folder_path.substr(start, slash - start);
    if (!segment.empty()) {
      if (!is_valid_path_segment(segment)) return fail(std::string(kInvalidRelativePath));
      if (!out.empty()) out += '/';
      out += segment;
    }
    start = slash + 1;
  }
  // Both "" and "///" end here. An empty path would otherwise stand for the section folder itself
  // and widen the scope to all of it.
  if (out.empty()) return fail(std::string(kInvalidRelativePath));
  return out;
}

// Loads the whole section and narrows it to the scope. A folder scope keeps the cache's order, a
// documents scope takes that of the request. check_plan relies on this order when it compares
// rows.
Result<std::vector<documents::CacheRow>> select_scope_entries(sqlite::Connection& connection,
                                                              const DeletionScope& scope) {
  std::vector<documents::CacheRow> rows = TRY(documents::load_section_cache(connection, scope_section(scope)));
  switch (scope.kind) {
    case DeletionScope::Kind::AllChapters: return rows;
    case DeletionScope::Kind::Folder: {
      // The one canonical form selects, so "Vol 1/" covers the documents of "Vol 1".
      std::string folder = TRY(normalize_folder_path(scope.folder_path));
      std::vector<documents::CacheRow> out;
      for (documents::CacheRow& row : rows) {
        // A row without a volume name lies in no folder and cannot match.
        if (!row.volume_name) continue;
        const std::string& v = *row.volume_name;
        // Takes the folder and what lies below it. For "Vol 1" the name "Vol 1/Part 2" matches,
        // while "Vol 10" does not, because its character at index 5 is "0" and not a slash. The
        // size test first keeps that index in range.
        if (v == folder || (v.size() > folder.size() && v.starts_with(folder) && v[folder.size()] == '/'))
          out.push_back(std::move(row));
      }
      return out;
    }
    case DeletionScope::Kind::Documents: break;
  }
  // An empty id list gives an empty result, not an error.
  std::vector<documents::CacheRow> out;
  std::unordered_set<std::string> seen;
  for (const std::string& id : scope.document_ids) {
    // A repeated id is refused rather than merged, so targets, rows and ids stay one to one.
    if (!seen.insert(id).second) return fail(std::string("fablewick_agent.duplicate_document_id"));
    auto it = std::find_if(rows.begin(), rows.end(), [&](const documents::CacheRow& r) { return r.id == id; });
    if (it == rows.end()) return fail(std::string("fablewick_agent.document_not_found"));
    // Copied, not moved, because rows is still searched for the ids that follow.
    out.push_back(*it);
  }
  return out;
}

// The project-relative folder of a scope, or empty for a documents scope, which has no folder of
// its own. Here the section folder is put in front, unlike in normalize_folder_path.
Result<std::optional<std::string>> scope_folder_path(const DeletionScope& scope) {
  switch (scope.kind) {
    case DeletionScope::Kind::Documents: return std::optional<std::string>();
    case DeletionScope::Kind::AllChapters: return std::optional<std::string>("chapters");
    case DeletionScope::Kind::Folder: break;
  }
  std::string_view folder = TRY(document::section_folder(scope.section));
  std::string path = TRY(normalize_folder_path(scope.folder_path));
  return std::optional<std::string>(std::string(folder) + "/" + path);
}

// prepare builds the plan's paths with this and check_plan builds them again to compare, so both
// see the same form and order. A folder stands for all its rows with a single path, even when it
// holds none.
std::vector<std::string> plan_relative_paths(const std::optional<std::string>& folder,
                                             const std::vector<documents::CacheRow>& entries) {
  if (folder) return {*folder};
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const documents::CacheRow& row : entries) out.push_back(row.filename);
  return out;
}

// Reads the scope's documents from disk and hashes them in two stages: first a JSON head with the
// scope and the targets, then, for a scope with a folder, the tree below it.
Result<ScopeSnapshot> snapshot_scope(sqlite::Connection& connection, std::string_view root,
                                     const DeletionScope& scope) {
  std::string_view section = scope_section(scope);
  TRY(document::section_folder(section));
  ScopeSnapshot out;
  out.entries = TRY(select_scope_entries(connection, scope));
  // Read once and shared by the reads of all documents in the loop.
  document_times::TimesMap times = TRY(document_times::read(root, section));
  for (const documents::CacheRow& entry : out.entries) {
    // Title and content hash come from the file, not from the cache row, so the snapshot shows
    // what is on disk even if the cache lags behind.
    std::optional<document::LocatedDocument> doc =
        TRY(document::read_project_document(root, entry.filename, section, &times));
    const json::Value* id = doc ? doc->parsed.frontmatter.get("id") : nullptr;
    // The id in the front matter must be the row's id. If another document now lies at the cached
    // file name, the snapshot fails instead of describing the wrong document.
    if (!doc || !id || !id->as_string() || *id->as_string() != entry.id)
      return fail(std::string("fablewick_agent.document_not_found"));
    out.snapshot.targets.push_back(
        {entry.id, doc->parsed.title, std::string(kSha256Prefix) + doc->facts.hash});
  }

  std::optional<std::string> folder = TRY(scope_folder_path(scope));
  std::string canonical_folder;
  // The canonical path goes into the head without the section folder, while folder above includes
  // it for the walk on disk.
  if (scope.kind == DeletionScope::Kind::Folder) canonical_folder = TRY(normalize_folder_path(scope.folder_path));
  Sha256 hash;
  json::Object head;
  head.insert("scope", scope_hash_value(scope, canonical_folder));
  json::Array targets;
  for (const Target& t : out.snapshot.targets) targets.push_back(target_value(t));
  head.insert("targets", json::Value(std::move(targets)));
  feed_json(hash, json::Value(std::move(head)));

  // A documents scope ends with the head; the content hashes of its targets already cover the
  // files. A folder also holds files that are no targets, and the tree brings those into the hash.
  if (folder) {
    std::string absolute = TRY(resolve_project_relative_path(root, *folder, true));
    // Tested before the walk so that a missing folder gets its own error and not a general I/O
    // failure.
    if (!TRY(file_write::probe_path(absolute))) return fail(std::string(kFolderNotFound));
    TRY(file_write::ensure_tree_regular(absolute));
    // The top folder is recorded under an empty name, as the scope in the head already identifies
    // it.
    TRY(feed_tree(hash, absolute, ""));
  }
  auto digest = hash.finish();
  out.snapshot.section = std::string(section);
  out.snapshot.scope_hash = std::string(kSha256Prefix) + hex_lower(digest);
  return out;
}

// Reads a serialized plan into the public Plan. It checks the form only; whether the plan fits the
// project is decided by check_plan in finish.
decode::DecodeResult<Plan> deletion_plan_decode(const json::Value& value) {
  auto record = decode::from_value<PlanRecord>(value);
  if (!record) return std::unexpected(std::move(record).error());
  Plan plan;
  plan.scope = std::move(record->scope);
  plan.snapshot.section = std::move(record->snapshot.section);
  plan.snapshot.scope_hash = std::move(record->snapshot.scope_hash);
  for (TargetRecord& t : record->snapshot.targets)
    plan.snapshot.targets.push_back({std::move(t.document_id), std::move(t.title), std::move(t.content_hash)});
  plan.relative_paths = std::move(record->relative_paths);
  plan.rows = std::move(record->rows);
  return plan;
}

// Must write the same four members as prepare, since PlanRecord reads plans from either.
json::Value deletion_plan_serialize(const Plan& plan) {
  json::Object o;
  o.insert("scope", scope_to_value(plan.scope));
  o.insert("snapshot", snapshot_to_value(plan.snapshot));
  o.insert("relativePaths", string_array(plan.relative_paths));
  json::Array rows;
  for (const documents::CacheRow& row : plan.rows) rows.push_back(documents::cache_row_to_value(row));
  o.insert("rows", json::Value(std::move(rows)));
  return json::Value(std::move(o));
}

// Prepares a deletion by document ids without going through JSON input. Both expected hashes stay
// unset, so neither comparison is made, but the snapshot, manifest and side file checks still run.
Result<json::Value> prepare_documents(ProjectContext& context, const std::string& section,
                                      const std::vector<std::string>& document_ids, const std::string& locale) {
  PrepareInput input;
  input.scope.kind = DeletionScope::Kind::Documents;
  input.scope.section = section;
  input.scope.document_ids = document_ids;
  input.locale = locale;
  return prepare(context, input);
}

// Turns the nested action's index into its input type: 0 clears a section, 1 inspects, 2 prepares
// and 3 finishes. run_source_action later chooses by that type, so a new operation needs a case
// here and a cast there.
decode::DecodeResult<std::any> decode_delete_input(size_t index, const json::Value* input) {
  // Each of the four operations needs an input, so a missing one is refused before the index is
  // looked at.
  if (input == nullptr) return decode::refuse(decode::missing_input());
  switch (index) {
    case 1: return decode::as<std::any, InspectInput>(*input);
    case 2: return decode::as<std::any, PrepareInput>(*input);
    case 0: return decode::as<std::any, ClearSectionInput>(*input);
    case 3: return decode::as<std::any, FinishInput>(*input);
    default: return decode::refuse(decode::unknown_variant("", {}));
  }
}

// Finishing a deletion or clearing a section removes the documents' chunks.
const source::OperationRules kSourceRules{
    source::Operation::DocumentDelete, source::rule::never, source::rule::always, source::rule::never,
    [](const source::SourceAction& a) { return source::rule::named(a, {"clearSection", "finish"}); },
    source::rule::never};

// Ties the rules, the decoder and the runner together. The decoder must produce the very types
// run_source_action casts to, or a decoded action would end as an invalid operation.
const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_delete_input,
    .with_store = &run_source_action,
};

}  // namespace data::document_delete
