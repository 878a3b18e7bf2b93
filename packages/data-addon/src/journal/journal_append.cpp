// Appending framed records to "journal.json". Before each append the file must still be the
// one this handle last wrote; the journal never grows past 64 MiB including the room kept for
// the undo and cleanup records still to come, and compacts itself by a checkpoint instead
// (invariants 1, 3 and 4 of journal.h; append_frame takes every step of an append).
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/failpoint.h"
#include "file_write/errors.h"
#include "journal/journal.h"
#include "file_write/probe.h"

namespace data::journal {
namespace {

bool add_overflows(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b; }

bool is_too_large(const DataError& e) { return e.error_code == "project_file_too_large"; }

// `flush` off leaves the frame in the file without waiting for stable storage: only for a
// record that no recovery decision rests on; the next flushed append carries it along, and a
// crash before that leaves a torn tail, which reading ignores.
Result<void> append_frame(PublicationJournal& h, const std::filesystem::path& path, const std::string& frame,
                          const PersistedState& state, uint64_t reserve, bool flush = true) {
  if (!h.usable || !h.file_state) return fail(publication_damaged_error());
  TRY(check_unchanged(*h.file_state, path));
  if (h.file_state->length != h.length) return fail(publication_damaged_error());
  uint64_t size = frame.size();
  if (add_overflows(h.length, size) || add_overflows(h.length + size, reserve) ||
      h.length + size + reserve > kJournalLimit) {
    TRY(write_checkpoint(h, path, state));
    if (add_overflows(h.length, size)) return fail(publication_damaged_error());
    if (add_overflows(h.length + size, reserve) || h.length + size + reserve > kJournalLimit)
      return fail(file_too_large_error());
  }
  uint64_t new_length = h.length + size;
  // The mark goes on a frame only while every byte before it is known to be durable: after a
  // flushed append, or a whole-file write, by this handle.
  std::string marked;
  const std::string* written = &frame;
  if (!h.unflushed_tail) {
    marked = frame;
    mark_durable_before(marked);
    written = &marked;
  }
  int fd = TRY(open_for_append(path));
  file_write::UniqueFd owned(fd);
  // The file opened is the one checked above and this handle last wrote, as it is now.
  if (TRY(open_file_state(fd)) != *h.file_state) return fail(publication_damaged_error());
  std::string_view rest = *written;
#ifdef FABLEWICK_FAILPOINTS
  // A torn append: part of the frame reaches the disk, then the process dies.
  if (failpoint::fires("journal.append.torn")) {
    (void)!::write(fd, rest.data(), rest.size() / 2);
    ::fsync(fd);
    failpoint::kill_now();
  }
#endif
  FABLEWICK_FAILPOINT("journal.append.before_write");
  TRY(file_write::write_all(fd, rest));
  // Appends change only the bytes and the size of journal.json; its other metadata (times)
  // plays no part in reading it back after a crash, so the data flush is enough.
  // Flush: the record, before the change it announces (an entry, the binding) can happen.
  if (flush) TRY(file_write::data_flush(fd));
  FABLEWICK_FAILPOINT("journal.append.after_flush");
  h.length = new_length;
  h.unflushed_tail = !flush;
  // The state after this append, of the file written; the next append checks the path again.
  h.file_state = TRY(open_file_state(fd));
  return {};
}

}  // namespace

Result<void> append_encoded(PublicationJournal& h, const std::filesystem::path& path, const Record& record,
                            const PersistedState& state, uint64_t reserve, bool flush) {
  auto frame = TRY(encode_record(record));
  return append_frame(h, path, frame, state, reserve, flush);
}

Result<void> append_encoded_text(PublicationJournal& h, const std::filesystem::path& path, std::string_view text,
                                 const PersistedState& state, uint64_t reserve, bool flush) {
  auto frame = TRY(frame_text(text));
  return append_frame(h, path, frame, state, reserve, flush);
}

Result<void> append_stage_intent(PublicationJournal& h, const std::filesystem::path& path, const std::string& stage,
                                 uint64_t n, const PersistedState& state) {
  if (h.commit_journaled || h.undo_in_progress || n != h.journaled_undo) return fail(publication_damaged_error());
  auto it = h.staged_directories.find(stage);
  if (it != h.staged_directories.end() && !it->second) return fail(publication_damaged_error());
  if (stage != stage_name(n)) return fail(publication_damaged_error());
  TRY(append_encoded(h, path, record::StageIntent{stage, n}, state, 0));
  h.staged_directories[stage] = std::nullopt;
  return {};
}

Result<void> append_commit(PublicationJournal& h, const std::filesystem::path& path, const PersistedState& state) {
  if (h.commit_journaled) return {};
  // With a bound database the commit point is the file_publications row, committed by the
  // caller before this record is written, and recovery decides by that row alone: the record
  // need not be on stable storage before the clean-up starts. Unbound, the record itself is
  // the commit point and is flushed before anything is cleaned up.
  auto frame = encode_record(record::Commit{});
  Result<void> appended =
      frame ? append_frame(h, path, *frame, state, 0, !h.journaled_database_bound) : Result<void>(fail(frame.error()));
  bool old_started = h.journaled_commit_started;
  if (appended) {
    h.commit_journaled = true;
    h.journaled_commit_started = old_started || !h.journaled_database_bound;
    h.undo_reserve = 0;
    return {};
  }
  if (!is_too_large(appended.error())) return appended;
  h.commit_journaled = true;
  h.journaled_commit_started = old_started || !h.journaled_database_bound;
  auto checkpoint = write_checkpoint(h, path, state);
  if (!checkpoint) {
    h.commit_journaled = false;
    h.journaled_commit_started = old_started;
    return checkpoint;
  }
  h.undo_reserve = 0;
  return {};
}

Result<void> append_trim_cleanup(PublicationJournal& h, const std::filesystem::path& path, uint64_t length,
                                 const PersistedState& state) {
  if (length >= h.journaled_cleanup) return {};
  uint64_t old = h.journaled_cleanup;
  auto appended = append_encoded(h, path, record::TrimCleanup{length}, state, 0);
  if (!appended) {
    if (!is_too_large(appended.error())) return appended;
    h.journaled_cleanup = length;
    auto checkpoint = write_checkpoint(h, path, state);
    if (!checkpoint) {
      h.journaled_cleanup = old;
      return checkpoint;
    }
  }
  h.journaled_cleanup = length;
  for (uint64_t i = length; i < old; ++i) {
    uint64_t cost = TRY(encoded_record_size(record::CleanupBegin{i})) + TRY(encoded_record_size(record::CleanupApplied{i}));
    if (h.cleanup_reserve < cost) return fail(publication_damaged_error());
    h.cleanup_reserve -= cost;
  }
  return {};
}

Result<void> append_cleanup_applied(PublicationJournal& h, const std::filesystem::path& path, uint64_t i,
                                    const PersistedState& state, bool flush) {
  if (!h.cleanups_begun.contains(i)) return fail(publication_damaged_error());
  auto appended = append_encoded(h, path, record::CleanupApplied{i}, state, 0, flush);
  h.cleanups_begun.erase(i);
  h.cleanups_applied.insert(i);
  if (!appended) {
    if (!is_too_large(appended.error())) {
      h.cleanups_applied.erase(i);
      h.cleanups_begun.insert(i);
      return appended;
    }
    auto checkpoint = write_checkpoint(h, path, state);
    if (!checkpoint) {
      h.cleanups_applied.erase(i);
      h.cleanups_begun.insert(i);
      return checkpoint;
    }
  }
  uint64_t cost = TRY(encoded_record_size(record::CleanupApplied{i}));
  if (h.cleanup_reserve < cost) return fail(publication_damaged_error());
  h.cleanup_reserve -= cost;
  return {};
}

}  // namespace data::journal
