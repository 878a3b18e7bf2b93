// The journal handle and the snapshot it encodes, and the room kept for the records still to
// come (recompute_reserves, closing_reserve: invariant 4 of journal.h); no file access here.
#include "journal/journal.h"

#include <limits>

#include "base/project_files.h"

namespace data::journal {
namespace {

// The room left is compared before adding, so the sum never wraps: with total at the maximum minus
// 5, a v of 6 returns false and total keeps its value.
bool add(uint64_t& total, uint64_t v) {
  if (total > std::numeric_limits<uint64_t>::max() - v) return false;
  total += v;
  return true;
}

// The result is dereferenced unchecked, so pass only records whose encoding has a small, known
// bound.
uint64_t size_of(const Record& r) {
  // Records of bounded, small text; encoded_record_size cannot fail for them.
  return *encoded_record_size(r);
}

}  // namespace

DataError publication_damaged_error() { return DataError("project_file_publication_damaged"); }
DataError publication_changed_error() { return DataError("project_file_publication_changed"); }
DataError file_too_large_error() { return DataError("project_file_too_large"); }
// Same code as publication_damaged_error, told apart by the reason in its details; read_journal
// returns it when the marker is missing.
DataError journal_invalid_error() {
  json::Object details;
  details.insert("reason", json::Value("journal_invalid"));
  return DataError("project_file_publication_damaged", std::nullopt, json::Value(std::move(details)));
}

std::string journal_relative_path(std::string_view publication_id) {
  return project_files::publication_journal_path(publication_id);
}

// Keeps the error's code but replaces its details whole, so anything already stored there is lost.
DataError with_publication_details(DataError error, std::string_view publication_id, std::string_view reason) {
  json::Object details;
  details.insert("publicationId", json::Value(std::string(publication_id)));
  details.insert("relativePath", json::Value(journal_relative_path(publication_id)));
  details.insert("reason", json::Value(std::string(reason)));
  error.details = json::Value(std::move(details));
  return error;
}

std::string stage_name(uint64_t n) { return "directory-" + std::to_string(n) + ".stage"; }

bool is_stage_name(std::string_view name) {
  constexpr std::string_view prefix = "directory-", suffix = ".stage";
  // 17 is the prefix (10), one digit and the suffix (6); 36 allows 20 digits, the length of the
  // largest uint64_t. Checking this first also keeps the length subtraction below from wrapping.
  if (name.size() < 17 || name.size() > 36) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 20) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// Treats every entry in the state as already journaled. Undo progress, cleanup progress and
// pending stages are not in the state, so restore_snapshot adds them afterwards; the reserves need
// recompute_reserves.
PublicationJournal handle_from_state(const PersistedState& state, bool usable,
                                     std::optional<JournalFileState> file_state) {
  PublicationJournal h;
  h.journaled_database = state.database;
  h.file_state = file_state;
  h.journaled_undo = state.undo.size();
  h.journaled_cleanup = state.cleanup.size();
  for (auto& u : state.undo)
    if (auto* n = std::get_if<undo::NewDirectory>(&u)) h.staged_directories[n->stage] = n->identity;
  h.usable = usable;
  h.journaled_database_bound = state.database_bound;
  h.journaled_commit_started = state.commit_started;
  // Only a starting value: with a bound database, replay_record journals the commit without
  // setting commit_started, so restore_snapshot overwrites this from the snapshot.
  h.commit_journaled = state.commit_started;
  return h;
}

std::pair<PersistedState, PublicationJournal> new_handle(std::string id) {
  PersistedState state;
  state.id = std::move(id);
  // Built before the state is moved out below. It is not usable, since no file stands behind it
  // yet.
  auto handle = handle_from_state(state, false, std::nullopt);
  return {std::move(state), std::move(handle)};
}

// Describes what the journal holds, not what the state holds: database fields and counts come from
// the handle, and the lists are cut to those counts. With journaled_undo 2 and three undo entries,
// only the first two are copied.
Snapshot snapshot_of(const PublicationJournal& h, const PersistedState& state) {
  Snapshot s;
  s.id = state.id;
  s.database = h.journaled_database;
  s.database_bound = h.journaled_database_bound;
  s.commit_started = h.journaled_commit_started;
  size_t nu = std::min<uint64_t>(h.journaled_undo, state.undo.size());
  s.undo.assign(state.undo.begin(), state.undo.begin() + nu);
  if (h.journaled_cleanup <= state.cleanup.size())
    s.cleanup.assign(state.cleanup.begin(), state.cleanup.begin() + h.journaled_cleanup);
  s.commit_journaled = h.commit_journaled;
  s.undo_in_progress = h.undo_in_progress;
  s.cleanups_begun.assign(h.cleanups_begun.begin(), h.cleanups_begun.end());
  s.cleanups_applied.assign(h.cleanups_applied.begin(), h.cleanups_applied.end());
  // Stages named by a copied undo entry are left out of pending_stages, because restore_snapshot
  // takes those from the undo list and refuses a name that appears twice.
  std::set<std::string> journalled_stages;
  for (auto& u : s.undo)
    if (auto* n = std::get_if<undo::NewDirectory>(&u)) journalled_stages.insert(n->stage);
  for (auto& [name, id] : h.staged_directories)
    if (!journalled_stages.contains(name)) s.pending_stages.emplace_back(name, id);
  return s;
}

Result<std::string> encode_snapshot(const PublicationJournal& h, const PersistedState& state) {
  // Must precede snapshot_of, which would quietly shorten or drop a list when the counts exceed
  // it.
  if (h.journaled_undo > state.undo.size() || h.journaled_cleanup > state.cleanup.size())
    return fail(publication_damaged_error());
  std::string bytes(kMarker);
  bytes += TRY(encode_record(record::Begin{snapshot_of(h, state)}));
  if (bytes.size() > kJournalLimit) return fail(file_too_large_error());
  return bytes;
}

// Counts from zero, so call it after the counts, commit flag or progress sets change. On failure
// the reserves hold partial sums.
Result<void> recompute_reserves(PublicationJournal& h) {
  h.undo_reserve = 0;
  h.cleanup_reserve = 0;
  // A journaled commit rules out undo, so the undo reserve then stays zero.
  if (!h.commit_journaled) {
    for (uint64_t n = 1; n <= h.journaled_undo; ++n) {
      // UndoBegin names the count before the step and UndoApplied the count after it. With three
      // entries and step 3 begun, room is kept for UndoBegin 1 and 2, and UndoApplied 2, 1 and 0.
      if (h.undo_in_progress != n && !add(h.undo_reserve, size_of(record::UndoBegin{n})))
        return fail(publication_damaged_error());
      if (!add(h.undo_reserve, size_of(record::UndoApplied{n - 1}))) return fail(publication_damaged_error());
    }
  }
  for (uint64_t i = 0; i < h.journaled_cleanup; ++i) {
    // An applied cleanup needs no more records and a begun one only its CleanupApplied. With three
    // entries, 0 applied and 1 begun, that leaves one record for entry 1 and two for entry 2.
    if (h.cleanups_applied.contains(i)) continue;
    if (!h.cleanups_begun.contains(i) && !add(h.cleanup_reserve, size_of(record::CleanupBegin{i})))
      return fail(publication_damaged_error());
    if (!add(h.cleanup_reserve, size_of(record::CleanupApplied{i}))) return fail(publication_damaged_error());
  }
  return {};
}

// Adds one Commit, one TrimCleanup and one Database record to the two parts given. cleanup_count
// matters only for the encoded size of its record. Overflow is an error, since a wrapped total
// would keep too little room.
Result<uint64_t> closing_reserve(uint64_t undo_part, uint64_t cleanup_part, uint64_t cleanup_count) {
  uint64_t total = 0;
  if (!add(total, undo_part) || !add(total, cleanup_part) || !add(total, size_of(record::Commit{})) ||
      !add(total, size_of(record::TrimCleanup{cleanup_count})) ||
      !add(total, size_of(record::Database{std::nullopt, false})))
    return fail(publication_damaged_error());
  return total;
}

}  // namespace data::journal
