// readTimes, saveCreatedAt and syncTimes, each section's sync in a publication of its own,
// and the document-sync slots the scanner fills. An entry without a cache row goes only when
// the manifest and the cache agree on the section's files.
#include "file_mutation/times_operations.h"

#include <algorithm>

#include "base/clock.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/observe.h"
#include "file_mutation/section_cache.h"
#include "file_mutation/settings.h"
#include "file_mutation/times.h"
#include "file_write/relative_path.h"
#include "publication/publication.h"

namespace data::file_mutation {
namespace {

using publication::Publication;

// A refusal is a successful Result whose reply says "ok": false, so callers return it instead of
// failing. saveCreatedAt asks for the empty "warnings" array because its success reply has that
// member too; readTimes has it in neither reply.
json::Value refusal(std::string_view code, bool with_warnings) {
  json::Object o;
  o.insert("ok", false);
  o.insert("errorCode", std::string(code));
  if (with_warnings) o.insert("warnings", json::Value::array());
  return json::Value(std::move(o));
}

// Files go back to the opening savepoint first, and the journal is discarded only if one was
// started. When the rollback fails, the function returns before the discard, so the journal is
// left in place. Callers pass the outcome on to recovery_failed_error together with the original
// error.
Result<void> undo(Publication& pub) {
  TRY(pub.rollback_to(pub.opening_savepoint()));
  if (pub.journal_started) TRY(pub.discard());
  return {};
}

// A function-local static is constructed on first use, so a setter can fill the slot at any time,
// even during static initialization elsewhere.
SyncDocumentAfterWrite& document_sync() {
  static SyncDocumentAfterWrite sync;
  return sync;
}

// Steps of saveCreatedAt after its publication was opened; `reply` is filled on success.
Result<void> store_created_at(std::string_view root, sqlite::Connection& connection, const TimesTarget& target,
                              uint64_t created_at, std::string_view locale, Publication& pub, json::Object& reply) {
  const LocatedDocument& doc = target.document;
  TimesObservation observation;
  observation.document_id = target.id;
  observation.body_hash = doc.body_hash;
  // With the previous hash equal to the current one, the merge treats a document without an entry
  // as unchanged and takes its created_at and updated_at. changed_at counts only when a stored
  // entry has another hash: stored hash A with update time 1000, file hash B modified at 5000,
  // gives hash B with 5000.
  observation.previous_body_hash = doc.body_hash;
  observation.created_at = doc.created_at;
  observation.updated_at = doc.updated_at;
  observation.changed_at = whole_ms(doc.mtime_ms);
  std::span<const TimesObservation> one(&observation, 1);
  // Merging into an empty map only validates the observation; the result is dropped. It has to
  // precede read_times, which may rewrite the times file on disk, so a bad observation fails
  // before anything is touched.
  TRY(merge_observations(TimesMap{}, one, std::vector<std::string>{}));
  TimesMap current = TRY(read_times(root, target.section));
  TimesMap updated = TRY(merge_observations(current, one, std::nullopt));
  auto it = updated.find(target.id);
  if (it == updated.end()) return fail(std::string(kTimesDamaged), std::string(kInvalidTimesObservation));
  // The requested time is set after the merge because the merge keeps the creation time of an
  // existing entry; putting it in the observation would work only for a document without one.
  it->second.created_at = created_at;
  uint64_t updated_at = it->second.updated_at;
  // This stages the file even when the map is unchanged, so the publication holds a write from
  // here on. Each failure below must reach save_created_at, which undoes it.
  TRY(check_document_times_source(root, target.section, current, updated, pub));
  // Immediate mode takes SQLite's write lock at the start, so a competing writer is met here and
  // not halfway through the cache update.
  auto transaction = TRY(sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Immediate));
  // Settings pages have no cache row to update here, so only the file's text is compared with the
  // hash seen when the target was resolved.
  if (target.section == "settings") {
    std::string path = TRY(resolve_project_relative_path(root, target.path, false));
    auto file = TRY(read_document_file(path));
    if (!file || sha256_hex(file->text) != doc.hash) return fail(std::string(kSaveConflict));
  } else {
    // The target was resolved before the publication was opened. Reading it again catches an edit
    // made in between, which fails the save and leads to the undo, unlike the early conflict check
    // that merely refuses.
    auto again = TRY(read_document(root, target.path, target.section));
    if (!again || again->hash != doc.hash) return fail(std::string(kSaveConflict));
    if (const SyncDocumentAfterWrite& sync = document_sync()) {
      TRY(sync(connection, std::string(root), target.section, target.path, std::string(locale), pub, nullptr, nullptr));
    } else {
      // The cache row takes the document's new times with the times file.
      TRY(set_cache_times(connection, target.section, target.id, created_at, updated_at));
    }
  }
  // Binding must come before the commit, so that the publication's row and the cache change become
  // durable in one transaction. The reply is filled only afterwards and so never reports a save
  // that did not commit.
  TRY(pub.bind_database(connection.get()));
  TRY(transaction.commit());
  reply.insert("ok", true);
  reply.insert("createdAt", json::Value(created_at));
  reply.insert("updatedAt", json::Value(updated_at));
  return {};
}

ListedFileCount& listed_file_count() {
  static ListedFileCount counter;
  return counter;
}

// One section of syncTimes in its publication; failures are the section's.
Result<void> sync_section(std::string_view root, sqlite::Connection& connection, const std::string& section,
                          std::string_view locale, Publication& pub) {
  // A times file that is not in its written form is rewritten by this read in a separate
  // publication, so undoing `pub` does not bring the old bytes back.
  TimesMap map = TRY(read_times(root, section));
  std::vector<CacheRow> rows = TRY(load_section_cache(connection, section));
  std::vector<TimesObservation> observations;
  for (const CacheRow& row : rows) {
    // Rows whose two times already match their entry are skipped without reading the document. The
    // casts lose nothing, since parsed times never exceed 2^53 - 1.
    if (auto it = map.find(row.id); it != map.end() && static_cast<int64_t>(it->second.created_at) == row.created_at &&
                                    static_cast<int64_t>(it->second.updated_at) == row.updated_at)
      continue;
    auto seen = TRY(observe_document_file(root, row.filename, section, &map));
    // A row whose file is gone or carries another id yields no observation, but it still counts as
    // a row below, so its id stays in the keep list.
    if (!seen || !seen->document_id || *seen->document_id != row.id) continue;
    observations.push_back(TimesObservation{row.id, seen->body_hash, std::nullopt, seen->created_at,
                                            seen->updated_at, whole_ms(seen->modification_time)});
  }
  bool stale = false;
  for (const auto& [id, entry] : map)
    stale = stale || std::none_of(rows.begin(), rows.end(), [&](const CacheRow& r) { return r.id == id; });
  if (!observations.empty() || stale) {
    // Entries of ids without a cache row go only when the manifest and the cache agree on the
    // section's files: the cache alone cannot tell a document that is gone from one the
    // scanner has not reached yet.
    std::optional<std::vector<std::string>> keep;
    if (const ListedFileCount& counter = listed_file_count()) {
      size_t listed = TRY(counter(std::string(root), section, std::string(locale)));
      // Say the map holds A, B and C and the cache has rows for A and B. With 2 listed files the
      // keep list is A and B, and C is dropped; with 3 listed files no list is made and C stays.
      // Without a counter nothing is dropped either.
      if (listed == rows.size()) {
        keep.emplace();
        for (const CacheRow& r : rows) keep->push_back(r.id);
      }
    }
    map = TRY(observe_document(root, section, observations, keep, pub));
  }
  // Rows are compared with the final map even when the times file did not change, so a cache that
  // merely lags is corrected too. The pointers refer into `rows`, which must not be modified until
  // they are used.
  std::vector<const CacheRow*> noted;
  for (const CacheRow& row : rows) {
    auto it = map.find(row.id);
    if (it == map.end()) continue;
    if (static_cast<int64_t>(it->second.created_at) != row.created_at ||
        static_cast<int64_t>(it->second.updated_at) != row.updated_at)
      noted.push_back(&row);
  }
  // Dropping a stale entry can change the file while no row differs. The transaction is still
  // needed then, to bind the publication to the database.
  bool journalled = !pub.state.undo.empty();
  if (noted.empty() && !journalled) return {};
  auto transaction = TRY(sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Immediate));
  for (const CacheRow* row : noted) {
    const TimesEntry& e = map.at(row->id);
    TRY(set_cache_times(connection, section, row->id, e.created_at, e.updated_at));
  }
  if (journalled) TRY(pub.bind_database(connection.get()));
  TRY(transaction.commit());
  return {};
}

// The error is either a structured error value or, for a warning from releasing the publication, a
// plain string.
json::Value sync_failure(std::string_view section, json::Value error) {
  json::Object o;
  o.insert("section", std::string(section));
  o.insert("error", std::move(error));
  return json::Value(std::move(o));
}

// This needs no connection: write_times opens its own publication and commits or undoes it.
Result<void> sync_settings(std::string_view root) {
  TimesMap map = TRY(read_times(root, "settings"));
  std::vector<TimesObservation> observations;
  for (std::string_view file : {"settings/agents.md", "settings/story.md"}) {
    auto seen = TRY(observe_document_file(root, file, "settings", &map));
    if (!seen || !seen->document_id) continue;
    observations.push_back(TimesObservation{*seen->document_id, seen->body_hash, std::nullopt, seen->created_at,
                                            seen->updated_at, whole_ms(seen->modification_time)});
  }
  std::optional<std::vector<std::string>> keep;
  // Other entries are dropped only when both pages were observed. If one page could not be read, a
  // list with the other alone would delete the missing page's stored times.
  if (observations.size() == 2) keep = std::vector<std::string>{observations[0].document_id, observations[1].document_id};
  TRY(write_times(root, "settings", observations, keep));
  return {};
}

}  // namespace

// An unknown settings kind is an error, while a missing row, a missing file or an unusable id
// gives an empty optional, which callers turn into a "not_found" refusal.
Result<std::optional<TimesTarget>> resolve_times_target(std::string_view root, sqlite::Connection& connection,
                                                        const Target& target) {
  TimesTarget out;
  if (const auto* settings = std::get_if<Target::Settings>(&target.value)) {
    auto file = settings_file(settings->document_kind);
    if (!file) return fail(std::string(kInvalidTimesTarget));
    out.section = "settings";
    out.path = std::string(*file);
  } else {
    const auto& document = std::get<Target::Document>(target.value);
    auto row = TRY(cache_row(connection, document.section, document.doc_id));
    if (!row) return std::optional<TimesTarget>();
    out.section = document.section;
    out.path = row->filename;
  }
  auto doc = TRY(read_document(root, out.path, out.section));
  if (!doc || !doc->id || doc->id->empty()) return std::optional<TimesTarget>();
  // The path comes from the cache, and the file there may by now carry another id. Its times must
  // not be reported or changed under the requested id. A settings target names no id, so whichever
  // non-empty id its page has is accepted.
  if (const auto* document = std::get_if<Target::Document>(&target.value); document && *doc->id != document->doc_id)
    return std::optional<TimesTarget>();
  // The id is copied before the document is moved from.
  out.id = *doc->id;
  out.document = std::move(*doc);
  return std::optional<TimesTarget>(std::move(out));
}

Result<json::Value> read_times_reply(std::string_view root, sqlite::Connection& connection, const Target& target) {
  auto resolved = TRY(resolve_times_target(root, connection, target));
  if (!resolved) return refusal(kNotFound, false);
  json::Object o;
  o.insert("ok", true);
  o.insert("createdAt", json::Value(resolved->document.created_at));
  o.insert("updatedAt", json::Value(resolved->document.updated_at));
  return json::Value(std::move(o));
}

// The refusals all come before the publication is opened, so they leave nothing to undo.
Result<json::Value> save_created_at(std::string_view root, sqlite::Connection& connection,
                                    const SaveCreatedAtInput& input) {
  auto resolved = TRY(resolve_times_target(root, connection, input.target));
  if (!resolved) return refusal(kNotFound, true);
  if (resolved->document.created_at != input.expected_created_at) return refusal(kSaveConflict, true);
  int64_t now = TRY(now_millis());
  // A document cannot be created in the future or after its last update. With now 5000 and an
  // update time of 3000 the limit is 3000: 3000 is accepted and 3001 refused.
  uint64_t limit = std::min(static_cast<uint64_t>(now), resolved->document.updated_at);
  if (input.created_at > kMaxTime || input.created_at > limit) return refusal(kInvalidTime, true);
  std::string croot = TRY(canonical_root(root));
  auto pub = TRY(Publication::open(croot));
  json::Object reply;
  auto stored = store_created_at(croot, connection, *resolved, input.created_at, input.locale, pub, reply);
  if (!stored) {
    Result<void> undone = undo(pub);
    return fail(recovery_failed_error(std::move(stored).error(), undone, kTimesRecoveryFailed));
  }
  // The publication's row was committed with the cache update; releasing it finishes the
  // files and drops the row.
  auto warnings = TRY(Publication::release_database_row(std::move(pub), connection.get()));
  json::Array texts;
  for (std::string& w : warnings) texts.push_back(json::Value(std::move(w)));
  reply.insert("warnings", json::Value(std::move(texts)));
  return json::Value(std::move(reply));
}

void set_listed_file_count(ListedFileCount counter) { listed_file_count() = std::move(counter); }

void set_document_sync(SyncDocumentAfterWrite sync) { document_sync() = std::move(sync); }

// The reference is to the slot itself, so a caller that holds on to it sees a sync installed
// later.
const SyncDocumentAfterWrite& installed_document_sync() { return document_sync(); }

namespace {
SyncDocumentsAfterWrite& documents_sync() {
  static SyncDocumentsAfterWrite sync;
  return sync;
}
}  // namespace

void set_documents_sync(SyncDocumentsAfterWrite sync) { documents_sync() = std::move(sync); }

const SyncDocumentsAfterWrite& installed_documents_sync() { return documents_sync(); }

namespace {
SyncMovedDocuments& moved_documents_sync() {
  static SyncMovedDocuments sync;
  return sync;
}
}  // namespace

void set_moved_documents_sync(SyncMovedDocuments sync) { moved_documents_sync() = std::move(sync); }

const SyncMovedDocuments& installed_moved_documents_sync() { return moved_documents_sync(); }

namespace {
SyncRelabeledDocuments& relabeled_documents_sync() {
  static SyncRelabeledDocuments sync;
  return sync;
}
}  // namespace

void set_relabeled_documents_sync(SyncRelabeledDocuments sync) { relabeled_documents_sync() = std::move(sync); }

const SyncRelabeledDocuments& installed_relabeled_documents_sync() { return relabeled_documents_sync(); }

// Sections are independent: a failed one is undone, reported as a warning, and the loop goes on.
// Failing to open or release a publication ends the whole call instead, while sections already
// committed stay so.
Result<json::Value> sync_document_times(std::string_view root, sqlite::Connection& connection,
                                        const std::vector<std::string>& sections, std::string_view locale) {
  std::string croot = TRY(canonical_root(root));
  json::Array warnings;
  for (const std::string& section : sections) {
    auto pub = TRY(Publication::open(croot));
    if (auto synced = sync_section(croot, connection, section, locale, pub); !synced) {
      Result<void> undone = undo(pub);
      warnings.push_back(sync_failure(section, recovery_failed_error(std::move(synced).error(), undone,
                                                                    kSyncRecoveryFailed).to_value()));
      continue;
    }
    auto texts = TRY(Publication::release_database_row(std::move(pub), connection.get()));
    for (std::string& t : texts) warnings.push_back(sync_failure(section, json::Value(std::move(t))));
  }
  // The settings pages are synced last whichever sections were requested, and a failure there is
  // only a warning.
  if (auto settled = sync_settings(croot); !settled) warnings.push_back(sync_failure("settings", settled.error().to_value()));
  json::Object reply;
  reply.insert("warnings", json::Value(std::move(warnings)));
  return json::Value(std::move(reply));
}

}  // namespace data::file_mutation
