// The publication journal file ("journal.json" in a publication folder) and its in-memory
// handle: the only record of what a publication changed, read back by recovery after a crash
// (publication/publication.h says how the publication uses it).
//
// Invariants (each shown by the test named, in packages/data-addon/test):
//   1. The handle describes exactly what is on disk (device, inode, length, modification
//      time); every append and checkpoint first checks the file is still the one this handle
//      last wrote, so a journal replaced, linked, extended or turned into a link by anyone
//      else is never extended (journal_test TouchedJournalIsNeverExtended).
//   2. A whole journal file (its start, a checkpoint) is written under a temporary name,
//      flushed, renamed into place and its folder flushed: a crash leaves the old file or the
//      new one, and at most a temporary that is an earlier try at the same bytes
//      (journal_test LeftoverInitializationFile; publication_recovery_test LeftoverCheckpoints).
//   3. Records are appended as frames (journal_record.h) that tell a torn tail from damage, and
//      a record that a recovery decision rests on is flushed before the change it announces.
//      A frame appended right after a flush carries the mark that the bytes before it were
//      durable. Reading leaves out only an unflushed tail: a torn last frame, or a bad frame
//      that no later marked frame follows (frames appended without a flush can reach the disk
//      out of order), which recovery cuts off before appending (journal_read_test
//      TornTailsAreIgnoredDamageIsNot, UnflushedFramesReachingTheDiskOutOfOrderAreATail;
//      publication_recovery_test TornTailIsCutBeforeRecovery).
//   4. The journal never grows past kJournalLimit counting the room kept for the records still
//      to come (each entry's UndoBegin/UndoApplied, each deletion's CleanupBegin/
//      CleanupApplied, the Commit), so a rollback or a finish never runs out of room; an append
//      that would pass it first compacts the journal into a checkpoint, and one that still
//      cannot fit is refused before its change is made (journal_test
//      ReserveAloneTriggersCheckpoint; publication_test
//      EntryThatCannotFitIsDroppedAndEarlierOnesStay).
//   5. Reading accepts only what the writer could have produced: one Begin snapshot, then
//      records in the order replay_record enforces (journal_read_test ReplayOrderRules).
//   6. A checkpoint left by a crash is adopted only when it is the journal one record ahead;
//      one that adds only the Commit record is removed, since that commit point never became
//      durable (publication_recovery_test AdoptsACheckpointOneRecordAhead).
//
// The records in the order a publication writes them, and the function that writes each:
//   Begin                        initialize            the snapshot: id, nothing staged yet
//   StageIntent                  append_stage_intent   before a staged folder is made
//   Intent                       append_encoded_text   undo and cleanup entries of one flush
//   Database                     append_encoded        the binding to the project database
//   Commit                       append_commit         the commit point when unbound (flushed)
//   UndoBegin, UndoApplied       append_encoded        around each entry taken back, newest
//                                                      first (rollback only)
//   TrimCleanup                  append_trim_cleanup   cleanups past a rollback's savepoint
//   CleanupBegin, CleanupApplied append_encoded,       around each deferred deletion (finish)
//                                append_cleanup_applied
//   (any point)                  write_checkpoint      the file replaced by one Begin snapshot
// Read back by read_journal (journal_read.h): restore_snapshot, then replay_record per frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "journal/journal_record.h"

namespace data::journal {

inline constexpr std::string_view kJournalFileName = project_files::kPublicationJournalName;
inline constexpr std::string_view kInitializingFileName = project_files::kJournalInitializingName;
inline constexpr std::string_view kCheckpointFileName = project_files::kJournalCheckpointName;

// The publication's persisted state: what a Begin record and a checkpoint hold.
struct PersistedState {
  std::string id;
  std::vector<Undo> undo;
  std::vector<Cleanup> cleanup;
  std::optional<std::string> database;
  bool database_bound = false;
  bool commit_started = false;
  bool operator==(const PersistedState&) const = default;
};

struct JournalFileState {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t length = 0;
  int64_t modified_sec = 0;
  uint32_t modified_nsec = 0;
  bool operator==(const JournalFileState&) const = default;
};

struct PublicationJournal {
  std::optional<uint64_t> undo_in_progress;
  std::optional<std::string> journaled_database;
  std::optional<JournalFileState> file_state;
  std::set<uint64_t> cleanups_begun;
  std::set<uint64_t> cleanups_applied;
  // Stage name -> identity once its NewDirectory entry is journalled (none while only its
  // StageIntent is). std::map orders names by bytes, which is the snapshot's order.
  std::map<std::string, std::optional<Identity>> staged_directories;
  uint64_t length = 0;
  uint64_t journaled_undo = 0;
  uint64_t journaled_cleanup = 0;
  uint64_t undo_reserve = 0;
  uint64_t cleanup_reserve = 0;
  // The entries journalled together, as read back: each Intent record's undo and cleanup
  // ranges, in journal order. Only the reader fills it (recovery alone asks); entries that a
  // snapshot holds belong to no known group.
  struct Group {
    uint64_t undo_start = 0, undo_end = 0, cleanup_end = 0;
    bool operator==(const Group&) const = default;
  };
  std::vector<Group> groups;
  bool usable = false;
  bool journaled_database_bound = false;
  bool journaled_commit_started = false;
  bool commit_journaled = false;
  // An append since the last flush that this handle knows of was left unflushed (or the
  // journal was read back, whose last bytes may not be on stable storage yet): the next frame
  // goes without kDurableBeforeMark (journal_record.h).
  bool unflushed_tail = false;
  bool operator==(const PublicationJournal&) const = default;
};

// The shared error records of publication code (no message, no details).
DataError publication_damaged_error();
DataError publication_changed_error();
DataError file_too_large_error();
DataError journal_invalid_error();  // damaged with details {"reason": "journal_invalid"}
// The same error with details {"publicationId", "relativePath" (the journal), "reason"}.
DataError with_publication_details(DataError error, std::string_view publication_id, std::string_view reason);
std::string journal_relative_path(std::string_view publication_id);

// Handle construction and snapshot encoding (no file access).
PublicationJournal handle_from_state(const PersistedState& state, bool usable,
                                     std::optional<JournalFileState> file_state);
std::pair<PersistedState, PublicationJournal> new_handle(std::string id);
Snapshot snapshot_of(const PublicationJournal& handle, const PersistedState& state);
Result<std::string> encode_snapshot(const PublicationJournal& handle, const PersistedState& state);
Result<void> recompute_reserves(PublicationJournal& handle);
Result<uint64_t> closing_reserve(uint64_t undo_part, uint64_t cleanup_part, uint64_t cleanup_count);
bool is_stage_name(std::string_view name);
std::string stage_name(uint64_t n);

// The journal file.
Result<JournalFileState> file_state(const std::filesystem::path& path);
Result<void> check_unchanged(const JournalFileState& recorded, const std::filesystem::path& path);
// The state of the journal open at `fd`; "damaged" unless it is a regular file of one link.
Result<JournalFileState> open_file_state(int fd);
Result<int> open_for_append(const std::filesystem::path& path);  // an fd, O_APPEND, closed on exec
Result<void> write_file_durably(PublicationJournal& handle, const std::filesystem::path& journal_path,
                                std::string_view bytes, std::string_view temporary_name, bool replace);
// With `first_frame`, the journal starts holding that framed record after its Begin record: the
// same bytes as an append right after the start, written and flushed with it.
Result<PublicationJournal> initialize(const std::filesystem::path& journal_path, const PersistedState& state,
                                      std::string_view first_frame = {});
Result<void> write_checkpoint(PublicationJournal& handle, const std::filesystem::path& journal_path,
                              const PersistedState& state);

// Appending (journal_append.cpp).
// `flush` off leaves the record unflushed: only for a record no recovery decision rests on
// before a later flushed append (or the journal's removal) carries it along.
Result<void> append_encoded(PublicationJournal& handle, const std::filesystem::path& journal_path,
                            const Record& record, const PersistedState& state, uint64_t reserve, bool flush = true);
Result<void> append_encoded_text(PublicationJournal& handle, const std::filesystem::path& journal_path,
                                 std::string_view record_text, const PersistedState& state, uint64_t reserve,
                                 bool flush = true);
Result<void> append_stage_intent(PublicationJournal& handle, const std::filesystem::path& journal_path,
                                 const std::string& stage, uint64_t undo_position, const PersistedState& state);
Result<void> append_commit(PublicationJournal& handle, const std::filesystem::path& journal_path,
                           const PersistedState& state);
Result<void> append_trim_cleanup(PublicationJournal& handle, const std::filesystem::path& journal_path,
                                 uint64_t new_length, const PersistedState& state);
Result<void> append_cleanup_applied(PublicationJournal& handle, const std::filesystem::path& journal_path,
                                    uint64_t position, const PersistedState& state, bool flush = true);

// Full flush of a file descriptor to stable storage (F_FULLFSYNC where it exists).
Result<void> full_sync(int fd);

}  // namespace data::journal
