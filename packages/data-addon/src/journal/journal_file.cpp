// The journal file on disk: its observed state, whole-file durable writes (creation and
// checkpoint) and the full flush. A whole journal file is always written to a temporary name,
// flushed, and renamed over, so a crash leaves either the old or the new file plus at most one
// temporary file that recovery recognises (invariant 2 of journal.h: write_file_durably,
// used by initialize and write_checkpoint).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_write/atomic.h"
#include "file_write/errors.h"
#include "base/failpoint.h"
#include "journal/journal.h"
#include "file_write/probe.h"

namespace data::journal {

Result<void> full_sync(int fd) { return file_write::full_flush(fd); }

namespace {

JournalFileState state_of(const struct stat& st) {
  JournalFileState out;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.length = static_cast<uint64_t>(st.st_size);
  out.modified_sec = st.st_mtim.tv_sec;
  out.modified_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  return out;
}

}  // namespace

Result<JournalFileState> file_state(const std::filesystem::path& path) {
  // One status serves both the identity checks and the state.
  auto st = TRY(file_write::regular_file_status(path.string()));
  if (!st) return fail(publication_damaged_error());
  return state_of(*st);
}

Result<JournalFileState> open_file_state(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return file_write::fail_errno();
  // Unlinked or linked again since it was opened: not the journal this handle wrote.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(publication_damaged_error());
  return state_of(st);
}

Result<void> check_unchanged(const JournalFileState& recorded, const std::filesystem::path& path) {
  if (TRY(file_state(path)) != recorded) return fail(publication_damaged_error());
  return {};
}

Result<int> open_for_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return file_write::fail_errno();
  return fd;
}

namespace {

// Flushes a folder's entries; unlike sync_directory, a failure is reported.
Result<void> sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return file_write::fail_errno();
  file_write::UniqueFd owned(fd);
  return file_write::full_flush(fd);
}

}  // namespace

Result<void> write_file_durably(PublicationJournal& h, const std::filesystem::path& journal_path,
                                std::string_view bytes, std::string_view temporary_name, bool replace) {
  if (!journal_path.has_parent_path() || journal_path.parent_path() == journal_path)
    return fail(publication_damaged_error());
  auto folder = journal_path.parent_path();
  auto temporary = folder / std::string(temporary_name);
  if (auto leftover = TRY(file_write::read_file_limited(temporary.string(), kJournalLimit))) {
    // An earlier try at these bytes, cut short. A journal's start may also have been written
    // with its first record after it (see initialize): a leftover start that begins with these
    // bytes is one too.
    const std::string_view found = leftover->bytes;
    const bool earlier_try = (found.size() <= bytes.size() && bytes.substr(0, found.size()) == found) ||
                             (temporary_name == kInitializingFileName && found.starts_with(bytes));
    if (!earlier_try) return fail(publication_damaged_error());
    TRY(file_write::remove_file_durable(temporary.string()));
  }
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return file_write::fail_errno();
  file_write::UniqueFd owned(fd);
  // A write that fails (a full disk, say) takes its temporary file with it: left behind, the
  // next request would have to write a journal there only to learn that nothing was touched.
  // Not flushed: a temporary that comes back after a power loss is recognised as before.
  struct RemoveUnlessRenamed {
    const std::filesystem::path& path;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      if (!renamed) (void)::unlink(path.c_str());
    }
  } remove_temporary{temporary};
  FABLEWICK_FAILPOINT("journal.write_file.before_write");
#ifdef FABLEWICK_FAILPOINTS
  // A test plays a full disk: every whole journal write fails as the system would.
  if (failpoint::failure_armed("journal.write_file.no_space")) {
    errno = ENOSPC;
    return file_write::fail_errno();
  }
#endif
  TRY(file_write::write_all(fd, bytes));
  // Only the bytes and the size of a journal file are read back after a crash (its times and
  // permission bits never are), so the data flush is enough before the rename.
  // Flush: the bytes, before the journal's name points at them (a torn journal is refused).
  TRY(file_write::data_flush(fd));
  FABLEWICK_FAILPOINT("journal.write_file.before_rename");
  if (h.file_state) TRY(check_unchanged(*h.file_state, journal_path));
  if (replace) {
    if (::rename(temporary.c_str(), journal_path.c_str()) != 0) return file_write::fail_errno();
  } else {
    TRY(file_write::rename_no_replace(temporary.string(), journal_path.string(), false));
  }
  remove_temporary.renamed = true;
  owned.reset();
  // Flush: the journal's name, before any backup or project change that it describes; a folder
  // holding anything but the journal (or its unfinished creation) is refused at recovery.
  TRY(sync_folder(folder));
  h.usable = true;
  h.length = bytes.size();
  h.file_state = TRY(file_state(journal_path));
  return {};
}

Result<PublicationJournal> initialize(const std::filesystem::path& journal_path, const PersistedState& state,
                                      std::string_view first_frame) {
  auto h = handle_from_state(state, true, std::nullopt);
  auto bytes = TRY(encode_snapshot(h, state));
  // Marked as an append right after the start would be: the same bytes either way.
  bytes += marked_frames(first_frame);
  TRY(write_file_durably(h, journal_path, bytes, kInitializingFileName, false));
  TRY(recompute_reserves(h));
  return h;
}

Result<void> write_checkpoint(PublicationJournal& h, const std::filesystem::path& journal_path,
                              const PersistedState& state) {
  auto bytes = TRY(encode_snapshot(h, state));
  return write_file_durably(h, journal_path, bytes, kCheckpointFileName, true);
}

}  // namespace data::journal
