// A publication: one crash-safe change to several files and folders of a project. Every
// staged change is described by an undo entry in the publication's journal
// (".fablewick-recovery/file-publications/<id>/journal.json", see journal/journal.h); the
// commit point is the caller's database row (when bound) or the journal's Commit record.
// Until then rollback, and after a crash recovery, can take every change back; after it,
// deferred deletions are carried out against recorded hashes.
//
// Invariants (each shown by the test named, in packages/data-addon/test). The failpoint build
// also checks 1, 4 and 8 in code at every step of the table below, before the step's failpoint
// (FABLEWICK_PUBLICATION_STEP, publication_internal.h; Publication::check_invariants), so every
// kill point of the crash sweeps checks them, not only the state a sweep ends in; a violation
// prints "publication invariant N: ..." and aborts (publication_invariants_test plants a fault
// against each check). The others are shown by their tests alone.
//   1. No project entry is written, removed or renamed before the undo entry describing the
//      change is flushed to the journal, and no file's bytes are replaced or removed before
//      their backup and the backup's name are flushed in the publication folder
//      (publication_sync_order_test). Bytes written over in place (undo::Overwrite) have their
//      backup in the entry itself: the old bytes of the range, flushed with the journal
//      (OverwriteFollowsItsJournalEntryAndTheNamesFolderAndIsFlushedBeforeTheCommit). Checked: the position of the entry whose change is begun
//      (FABLEWICK_PUBLICATION_CHANGE) never exceeds the count of entries the journal holds
//      flushed (entries_flushed, kept by sync_journal).
//   2. The journal is found or the project is untouched: the publication folder's name is
//      flushed before the journal is started, and the journal is written whole under a
//      temporary name and renamed; a folder left without a complete journal held no change
//      and recovery removes it whole (publication_recovery_test UnfinishedJournalCreation).
//   3. There is one commit point: the caller's commit of the transaction that inserted the
//      "file_publications" row (bound), or the flushed Commit record (unbound). Recovery undoes
//      a publication before it and finishes one after it (publication_recovery_test
//      DatabaseRowDecides, UncommittedIsUndoneCommittedIsFinished), so the project shows all
//      old or all new files after a kill anywhere (publication_crash_test,
//      publication_shapes_crash_test).
//   4. Every folder that received a file by rename is flushed before the commit point; once
//      the row is inserted the caller may commit at any moment, so from then on each change's
//      folder is flushed at once. A file this publication put in place is settled the same way
//      before a later change of it is journalled (publication_sync_order_test
//      UnboundCommitRecordFollowsTheFolderFlushesAndPrecedesTheCleanUp,
//      FileWrittenAfterTheBindingIsFlushedAtOnce). A file written over in place keeps its name:
//      the file itself is flushed, within its group, before the commit point. Checked: from the
//      binding step (the row's insertion follows it) or the commit on, unflushed_folders and
//      unflushed_paths are empty and no overwrite waits for its flush (overwrites_unflushed) at
//      every step, but within a group's changes, which apply flushes at the group's end.
//   5. Before the commit point nothing is deleted that its undo entry cannot bring back (a
//      file's backup, an empty folder made again). A folder tree, or an entry moved aside to a
//      ".fablewick-deleted-" name, is a cleanup entry instead, deleted by `finish` only when
//      it still hashes to what was recorded (or still shows the status of a file this
//      publication knows that hash of, see `witnessed`); a mismatch stays in place, or is
//      moved back, and is reported (publication_test ChangedMovedAsideFileIsMovedBackWithWarning).
//   6. A rollback never overwrites a file that no longer shows what its entry recorded
//      (publication_test RollbackNeverOverwritesAnEditedFile); an overwrite's old bytes go back
//      only into a file that shows the entry's own result, whole or torn byte by byte within
//      its range, and the old file once they are back (publication_test
//      OverwriteKeepsTheInodeAndRollsBackOnlyItsOwnBytes). Recovery keeps such a file as
//      it stands, sets the publication's own bytes of the entry aside under kConflictsFolder
//      with an audit line, and finishes: no entry refuses the project for ever
//      (publication_recovery_test AnEntryRecoveryCannotDecideIsKeptAsItStandsAndTheProjectOpens).
//      A group (the entries of one Intent) whose result someone edited, a file it renamed or
//      wrote into place, is finished forward instead of taken back around that file, and the
//      publication committed (plotline_actions_test
//      ARenumberingDeletionKilledAndThenEditedAtARenamedNameKeepsEveryBeatsOwnText).
//   7. Every step after the journal starts can be repeated after a crash: undo entries are
//      taken back newest first, each between UndoBegin and UndoApplied; deletions run between
//      CleanupBegin and CleanupApplied, and an applied record is written only after the folder
//      flush that makes its removal durable (publication_crash_test kills recovery itself at
//      each of its steps and runs it again).
//   8. The publication folder goes last: the removal of its backups is flushed before the
//      journal is removed, and the folder's removal is flushed before its database row is
//      deleted; a row that outlives its folder decides nothing (publication_sync_order_test
//      BoundPublicationIsDurableBeforeItsRowCommitsAndCleansUpInOrder). Checked: discard's
//      removals from the folder are flushed (removals_unflushed) when the journal is about to
//      go, and the folder is gone (lstat) when the row is about to be deleted
//      (FABLEWICK_PUBLICATION_ROW_STEP).
//
// The steps, in order, and the function that takes each:
//   open                Publication::open             id and folder path; nothing is created
//   journal start       make_journal_folder,          folder made and its name flushed; the
//                       start_journal                 journal written whole (journal::initialize)
//   each change         journal_prior_state,          entry appended in an Intent record and
//                       sync_journal                  flushed; backup written and flushed
//                       write_staged, remove_*,       the project changed; folder flush
//                       rename_path                   deferred (invariant 4)
//   a group of changes  apply                         the same order, one Intent, one flush;
//                                                     overwrites written in place, then their
//                                                     files flushed together
//   binding             bind_database                 folders flushed, Database record, row
//                                                     inserted in the caller's transaction
//   commit point        (caller's commit) or commit   the row committed, or the Commit record
//   finish              finish (FinishRun)            Commit record; deletions verified, then
//                                                     carried out in runs
//   clean up            discard                       backups, journal, folder removed
//   row                 release_database_row          the "file_publications" row deleted
// Before the commit point a caller takes everything back with abort (rollback_to, then
// discard); at project open recover_publications (publication_recovery.h) takes the same
// paths after reading the journal back.
//
// Typical use:
//   auto pub = TRY(Publication::open(canonical_root));
//   TRY(pub.write_file_if_unchanged(root / "chapters/a.md", bytes, expected_hash));
//   TRY(pub.bind_database(db));          // inside the caller's open transaction
//   ... caller commits its transaction ...
//   auto warnings = TRY(Publication::release_database_row(std::move(pub), db));
// and on any failure before the caller's commit: Publication::abort(std::move(pub)).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "file_write/atomic.h"
#include "file_write/probe.h"
#include "journal/journal.h"

struct sqlite3;

namespace data::publication {

using journal::Cleanup;
using journal::Undo;
namespace fs = std::filesystem;

inline constexpr std::string_view kPublicationsFolder = project_files::kPublicationsFolder;

struct FinishOutcome {
  std::vector<std::string> warnings;
  bool changed = false;
  // Project-relative paths left in place (or moved back) because they no longer match the
  // journal.
  std::vector<std::string> kept_paths;
};

// One change of a batch (see Publication::apply). Paths are absolute, under the root.
struct BatchChange {
  enum class Kind { Write, Delete, Rename, Overwrite };
  Kind kind = Kind::Write;
  fs::path path;                           // the file written or deleted, or the rename's source
  fs::path to;                             // the rename's destination
  std::string bytes;                       // Write: the new bytes
  bool create_only = false;                // Write: the file must not exist
  bool directory = false;                  // Rename: a folder tree
  std::optional<std::string> expected;     // Write/Delete: the file's SHA-256 before; Rename: as rename_path
  std::optional<struct timespec> modified = std::nullopt;  // Write: the new file's modification time (WriteOptions::modified)
  // Write/Delete: the file as the caller has just read it through read_file_limited, taken for
  // the backup instead of reading it once more. The check of its hash just before the rename
  // still reads what is there then.
  std::optional<file_write::FileBytes> read_before = std::nullopt;
};

// Overwrite: the change's `bytes` go at `offset` over `old_bytes` (as long), in the file that
// hashes to its `expected`.
struct OverwrittenRange {
  uint64_t offset = 0;
  std::string old_bytes;
};

// Staged changes gathered to be journalled together: one journal append and one flush for the
// whole group instead of one per change. Each call means what the Publication method of the
// same name means; a change may depend on an earlier one of the batch (a name freed by a
// rename, a file moved twice), but a batch never replaces a file an earlier change of it put
// in place.
class PublicationBatch {
 public:
  void write_file(const fs::path& path, std::string bytes, bool create_only) {
    changes.push_back({BatchChange::Kind::Write, path, {}, std::move(bytes), create_only, false, std::nullopt, std::nullopt});
  }
  void write_file_if_unchanged(const fs::path& path, std::string bytes, std::string_view expected_hash,
                               std::optional<struct timespec> modified = std::nullopt,
                               std::optional<file_write::FileBytes> read_before = std::nullopt) {
    changes.push_back({BatchChange::Kind::Write, path, {}, std::move(bytes), false, false,
                       std::string(expected_hash), modified, std::move(read_before)});
  }
  void delete_file(const fs::path& path, std::optional<std::string> expected_hash = std::nullopt) {
    changes.push_back({BatchChange::Kind::Delete, path, {}, {}, false, false, std::move(expected_hash), std::nullopt});
  }
  void rename_path(const fs::path& from, const fs::path& to, bool directory, std::optional<std::string> expected) {
    changes.push_back({BatchChange::Kind::Rename, from, to, {}, false, directory, std::move(expected), std::nullopt});
  }
  // Writes `new_bytes` over the `old_bytes` at `offset` of the file at `path`, which keeps its
  // inode and its length; `expected` is the SHA-256 of the file holding `old_bytes` there (the
  // caller read those bytes and cut the range from them), `after` that of the file once
  // written. The journal entry holds both ranges (undo::Overwrite): no backup file is written,
  // and the file's bytes are flushed within the batch. A file the batch changes earlier is
  // refused, as for the other changes.
  void overwrite(const fs::path& path, uint64_t offset, std::string old_bytes, std::string new_bytes,
                 std::string expected, std::string after) {
    changes.push_back({BatchChange::Kind::Overwrite, path, {}, std::move(new_bytes), false, false, std::move(expected),
                       std::nullopt});
    known_after[changes.size() - 1] = std::move(after);
    overwritten[changes.size() - 1] = OverwrittenRange{offset, std::move(old_bytes)};
  }
  // move_aside: the entry goes to a deleted-stage name beside it and is removed after the
  // commit point if it still hashes to `expected`.
  void move_aside(const fs::path& path, const std::string& expected, bool directory);
  bool empty() const { return changes.empty(); }
  size_t size() const { return changes.size(); }
  // write_file with the SHA-256 of `bytes` already known (a large text hashed while the caller
  // did other work): the batch journals it as given instead of hashing the bytes again.
  void write_file_hashed(const fs::path& path, std::string bytes, bool create_only, std::string after_hash) {
    write_file(path, std::move(bytes), create_only);
    known_after[changes.size() - 1] = std::move(after_hash);
  }

  // write_file_hashed of a new file whose bytes the caller has already written to an unnamed
  // temporary file beside it (file_write::prepare_unnamed_write, while it waited for the hash):
  // in the change's turn that file is flushed and linked into place instead of being written.
  // The write is create-only; the journal's entry is the one write_file_hashed makes.
  void write_file_prepared(const fs::path& path, std::string after_hash,
                           std::shared_ptr<file_write::PreparedWrite> prepared) {
    write_file_hashed(path, std::string(), true, std::move(after_hash));
    prepared_writes[changes.size() - 1] = std::move(prepared);
  }

  // write_file_if_unchanged for a caller that knows bytes whose SHA-256 is `expected_hash` (it
  // read or wrote them itself): the file read for the backup is compared with them byte for byte
  // instead of being hashed again (a file that differs is hashed and refused as before).
  void write_file_if_unchanged_known(const fs::path& path, std::string bytes, std::string_view expected_hash,
                                     std::string expected_bytes) {
    write_file_if_unchanged(path, std::move(bytes), expected_hash);
    known_before[changes.size() - 1] = std::move(expected_bytes);
  }

  // The changes of `other` after these, in their order.
  void append(PublicationBatch&& other) {
    const size_t shift = changes.size();
    for (BatchChange& change : other.changes) changes.push_back(std::move(change));
    for (auto& [at, hash] : other.known_after) known_after[at + shift] = std::move(hash);
    for (auto& [at, write] : other.prepared_writes) prepared_writes[at + shift] = std::move(write);
    for (auto& [at, bytes] : other.known_before) known_before[at + shift] = std::move(bytes);
    for (auto& [at, range] : other.overwritten) overwritten[at + shift] = std::move(range);
  }

  std::vector<BatchChange> changes;
  std::map<size_t, std::string> known_after;  // change position -> the SHA-256 of its bytes
  std::map<size_t, std::shared_ptr<file_write::PreparedWrite>> prepared_writes;  // change position -> its write
  std::map<size_t, std::string> known_before;  // change position -> bytes whose SHA-256 is its `expected`
  std::map<size_t, OverwrittenRange> overwritten;  // change position -> its range (Overwrite)
};

struct PublicationSavepoint {
  std::string publication_id;
  uint64_t undo_length = 0;
  uint64_t cleanup_length = 0;
};

class Publication {
 public:
  // Makes the id and the folder path; nothing is created until the first journalled change.
  // `root` should be the canonical project root.
  static Result<Publication> open(const fs::path& root);

  // --- staged file and directory changes ---
  // Records the old state of a file (backup of its bytes) before it is replaced or deleted.
  // With `expected_before`, the file must be there with that SHA-256, or nothing is recorded
  // and the answer is the file primitives' "source changed" refusal: the one read serves as
  // the caller's check too.
  Result<std::optional<std::string>> journal_prior_state(const fs::path& path,
                                                         std::optional<std::string_view> new_content,
                                                         std::optional<std::string_view> expected_before = std::nullopt);
  // What write_file_if_unchanged_known's caller knows: the bytes whose SHA-256 is
  // `expected_before`, and the SHA-256 of the new content.
  struct KnownHashes {
    std::string_view expected_bytes;
    std::string_view after;
  };
  Result<std::optional<std::string>> journal_prior_state(const fs::path& path,
                                                         std::optional<std::string_view> new_content,
                                                         std::optional<std::string_view> expected_before,
                                                         const KnownHashes* known);
  Result<struct stat> write_file(const fs::path& path, std::string_view bytes, bool create_only);
  Result<struct stat> write_file_if_unchanged(const fs::path& path, std::string_view bytes,
                                              std::string_view expected_hash);
  // The same write for a caller that knows the bytes behind both hashes (it wrote or hashed
  // them itself): `expected_bytes` are bytes whose SHA-256 is `expected_hash`, and the file read
  // for the backup is compared with them byte for byte instead of being hashed again (a file
  // that differs is hashed and refused as before); `after_hash` is the SHA-256 of `bytes`. The
  // check just before the rename still hashes what is there then.
  Result<struct stat> write_file_if_unchanged_known(const fs::path& path, std::string_view bytes,
                                                    std::string_view expected_hash, std::string_view expected_bytes,
                                                    std::string_view after_hash);
  Result<void> delete_file(const fs::path& path);
  Result<void> delete_file_if_unchanged(const fs::path& path, std::string_view expected_hash);
  Result<void> create_directory(const fs::path& path);
  Result<fs::path> stage_new_directory(const fs::path& target);
  Result<void> remove_directory(const fs::path& path);

  // --- batches ---
  // Checks every change of the batch, journals all their undo and cleanup entries with one
  // append and one flush, writes and flushes the backups of replaced and deleted files, then
  // carries the changes out in order. The folders they touch are flushed once before the
  // commit point (at once when the binding is already journalled). A failure part way leaves
  // journalled entries whose change never happened; rollback takes them as undone.
  Result<void> apply(PublicationBatch&& batch);

  // --- renames, removals ---
  Result<void> rename_path(const fs::path& from, const fs::path& to, bool directory,
                           std::optional<std::string> expected_hash);
  Result<void> move_aside(const fs::path& path, const std::string& expected_hash, bool directory);
  Result<void> remove_path(const fs::path& path);
  Result<void> schedule_directory_removal(const fs::path& path);
  // Removes the folder after the commit if it is empty by then; a folder that holds entries
  // stays as it is.
  Result<void> schedule_empty_directory_removal(const fs::path& path);

  // --- database binding and commit ---
  // Journals the binding, then inserts the file_publications row inside the caller's open
  // transaction: if that transaction commits, the publication is committed.
  Result<void> bind_database(sqlite3* db);
  // Marks the publication bound to `db` before anything is staged, so that the binding is
  // journalled by the first journalled change with the same flush, and bind_database later only
  // adds the row. Recovery undoes a bound publication without its row, as it would one whose
  // transaction never committed. The folders of the changes are still flushed once, when
  // bind_database inserts the row. commit_without_database still takes the binding back.
  Result<void> announce_binding(sqlite3* db);
  static Result<std::vector<std::string>> commit(Publication&& pub);
  static Result<std::vector<std::string>> commit_without_database(Publication&& pub);
  static Result<std::vector<std::string>> release_database_row(Publication&& pub, sqlite3* db);
  Result<FinishOutcome> finish();

  // --- rollback ---
  PublicationSavepoint savepoint() const { return {state.id, state.undo.size(), state.cleanup.size()}; }
  PublicationSavepoint opening_savepoint() const { return {state.id, 0, 0}; }
  Result<void> rollback_to(PublicationSavepoint savepoint);
  static Result<void> abort(Publication&& pub);
  Result<void> discard();
  Result<void> apply_journal_entry(const Undo& entry);

  // --- object and journal ---
  Result<void> ensure_journal();
  // The first half of starting the journal: the publication's folder, its name flushed. A caller
  // that will journal its first entries later (after work it can overlap with this flush) makes
  // the folder first; the journal then starts with those entries' Intent record in one flush.
  Result<void> make_journal_folder();
  Result<void> sync_journal();
  // Flushes records appended without a flush of their own.
  Result<void> sync_journal_records();
  Result<std::string> resolve_path(const fs::path& path) const;
  fs::path journal_path() const { return directory / std::string(journal::kJournalFileName); }

  const std::string& id() const { return state.id; }

  journal::PublicationJournal journal;
  fs::path root;
  fs::path directory;
  journal::PersistedState state;  // id, undo, cleanup, database, database_bound, commit_started
  std::vector<std::string> warnings;
  bool journal_started = false;
  bool journal_folder_made = false;  // by make_journal_folder, before the journal started
  // Set by recovery only: a rollback that meets an entry it cannot take back as recorded (a
  // file changed after its entry was journalled, a rename whose ends show neither state, a
  // folder that gained entries) keeps the project's files as they stand, moves the
  // publication's own bytes of that entry (a backup, a temporary file of its write, a folder
  // stage) under ".fablewick-recovery/publication-conflicts" with an audit line, and goes on;
  // a roll-forward that leaves paths in place names them in the audit log and still finishes.
  // Without it such an entry stops the rollback with "project_file_publication_changed" (or
  // the error that names it) and the finish keeps the publication folder.
  bool keep_user_changed_files = false;
  // Set by recovery's rollback_to when it met a group whose result someone edited and finished
  // that group forward instead of taking it back: the entries left are kept, and recovery
  // commits the publication (commit_recovered_forward) rather than discarding it.
  bool finished_forward = false;
  Result<bool> finish_group_forward_if_edited(uint64_t undo_length);
  // Project folders that received a file by rename whose folder has not been flushed since.
  // Every one is flushed before the commit point (the binding, or the Commit record), so each
  // folder costs one flush however many files of the publication it holds.
  std::vector<std::string> unflushed_folders;
  void flush_written_folders();
  void note_unflushed_folder(const fs::path& folder);
  // Files this publication put in place (by a write or a rename) whose folder is not flushed
  // yet. A later change of one of them flushes the folders first: its journal entry describes
  // the file as this publication left it, which a power loss must not be able to take back
  // while keeping the entry.
  std::set<std::string> unflushed_paths;
  void settle_before_changing(const fs::path& path);
  // The binding row is in the caller's transaction, which may commit at any moment: from here
  // on each change's folder is flushed at once. A binding only announced (announce_binding) has
  // no row yet, so the folder flushes still wait for bind_database.
  bool row_inserted = false;
  // The publication's own folder, open from the walk that checked it when this publication
  // made it: the walks to its journal and backups start there (see hold_directory) instead of
  // checking the folders above it again for every file. None for a publication read back by
  // recovery.
  std::shared_ptr<file_write::UniqueFd> held_directory;
  // Files whose SHA-256 this publication has learnt (hashed, or read by its caller), with the
  // status they had then. While the entry at the path shows that very status (device, inode,
  // size, modification and change time), its bytes are those: no write leaves the change time
  // as it was. A check of such a file takes its hash from here rather than reading it again.
  // A rename this publication makes carries the entry to the new name when the file there is
  // the same inode with the same size and modification time (the rename itself sets a new
  // change time).
  struct Witness {
    struct stat status;
    std::string sha256_hex;
  };
  std::map<std::string, Witness> witnessed;
  void witness_file(const fs::path& path, const struct stat& status, std::string sha256_hex);
  // The content hash of the regular file at `path` (none when nothing is there), with the
  // checks of file_write::hash_file_checked, from `witnessed` when the file still shows the
  // status recorded there.
  Result<std::optional<std::string>> checked_file_hash(const fs::path& path);
  // The hash `witnessed` holds for the lone regular file at `path` while it still shows the
  // status recorded there (one status call); none otherwise, and nothing is read.
  std::optional<std::string> witnessed_hash(const fs::path& path);
  void carry_witness(const fs::path& from, const fs::path& to);
  // For the span of one operation of this publication.
  file_write::FolderWalkScope hold_directory() const { return {directory.string(), held_directory.get()}; }

#ifdef FABLEWICK_FAILPOINTS
  // Invariants 1, 4 and 8, checked in the failpoint build at each step of the table above
  // (FABLEWICK_PUBLICATION_STEP, publication_internal.h, before the step's failpoint): a
  // violation prints "publication invariant N: ..." to stderr and aborts, so a child of a crash
  // sweep that breaks one dies of SIGABRT instead of the kill it was armed for.
  void check_invariants(std::string_view step) const;
  // The change of undo entry `position` (counted from 1) is about to be made.
  void begin_change(uint64_t position);
  // After a rollback took entries back: the counts below follow the journal down.
  void forget_undone_entries();
  // Invariant 8 at the row's deletion: the publication's folder must be gone (one lstat).
  static void check_folder_gone_before_row(const fs::path& folder, std::string_view step);
  uint64_t entries_flushed = 0;     // undo entries the journal holds on stable storage
  uint64_t entries_changed = 0;     // the position of the latest entry whose change was begun
  uint64_t removals_unflushed = 0;  // entries discard removed from the folder since its flush
  uint64_t overwrites_unflushed = 0;  // files written over in place whose bytes are not flushed yet
  // apply is carrying out a group's changes, whose folders it flushes together at the group's
  // end. A group cut short by a failure stays so: its caller takes the publication back.
  bool group_in_progress = false;
#endif

 private:
  // ensure_journal, with `first_frame` (a framed record) written after the Begin record.
  Result<void> start_journal(std::string_view first_frame);
  Result<struct stat> write_staged(const fs::path& path, std::string_view bytes, file_write::WriteOptions options);
};

// Project-relative text -> absolute path, refusing the publications folder itself.
Result<fs::path> resolve_journal_path(const fs::path& root, std::string_view rel);
// The same, under the name the session and audio code use for paths read from pending
// publications.
Result<fs::path> publication_relative_path(const fs::path& root, std::string_view rel);
Result<fs::path> backup_file_path(const fs::path& folder, std::string_view name);
Result<fs::path> stage_path(const fs::path& folder, std::string_view name);

// The cleanup listing of a folder to delete: a File entry per file and an EmptyDirectory per
// folder after its contents, then Directory for the folder itself; the tree must hash to
// `expected` throughout.
Result<std::vector<Cleanup>> collect_tree_cleanup(const fs::path& dir, const std::string& base,
                                                  const std::string& expected);
Result<std::optional<std::string>> move_paths_to_trash(const fs::path& root, const fs::path& base,
                                                       std::string_view label, const std::vector<fs::path>& paths,
                                                       Publication& pub);

// Helpers shared by commit and rollback.
bool is_deleted_stage_name(std::string_view from, std::string_view candidate);
bool rename_matches_cleanup(const Undo& undo, const Cleanup& cleanup);
Result<bool> path_exists(const fs::path& path);
DataError stage_collision_error(std::string_view publication_id);

// Single-file conveniences: replace one file through a private publication.
Result<void> publish_project_file(const fs::path& root, const fs::path& target, std::string_view old_bytes,
                                  std::string_view new_bytes);
Result<void> write_json_file_if_changed(const fs::path& root, const fs::path& target, std::string_view old_bytes,
                                        const json::Value& value);

}  // namespace data::publication
