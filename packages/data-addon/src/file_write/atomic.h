// Atomic writes, copies, renames and removals of single files and folder trees: a crash at any
// instant leaves the old or the new state on disk, never a half-written file, and a file that
// another process changed in the meantime is never overwritten.
//
// Whole files are written to a temporary file in the target's own folder (".fablewick-write-"
// and 6 random letters or digits, mode 0600, exclusive creation), flushed to stable storage,
// moved over the target by a rename, and the folder is flushed after. The target's identity is
// compared again just before the rename. Every step works relative to the verified parent
// folder, so a folder swapped for a link during the write is never written through. Missing
// parent folders are created with mode 0700.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "file_write/probe.h"

namespace data::file_write {

// The prefix of the temporary files of atomic writes (only a crash leaves one behind).
inline constexpr std::string_view kTempFilePrefix = project_files::kWriteTempPrefix;

struct WriteOptions {
  // The target must not exist; the final rename never replaces ("project_file_exists" when the
  // target exists at the start, "local_data_io_failed" when another creator wins the race).
  bool create_only = false;
  // The current target must exist with this SHA-256 (64 lower-case hex digits), checked before
  // writing and again just before the rename ("project_source_changed").
  std::optional<std::string> expected_hash;
  // The caller has just read the target and found `expected_hash` (a publication, whose journal
  // entry rests on that read): the check before writing is left out, the one just before the
  // rename stays. A change in between fails the same way, only after the temporary file.
  bool expected_hash_checked = false;
  // Permission bits of the new file. Default: those of the existing target (set-id and sticky
  // bits included), else 0600.
  std::optional<uint16_t> mode;
  // Flush the target's folder after the rename. A caller that writes several files and flushes
  // each of their folders once before anything depends on the new names (a publication does so
  // before its commit point) turns it off; the name is then not yet durable when the write returns.
  bool sync_parent = true;
  // The new file's modification time, set on the temporary file after its bytes and before its
  // flush. A caller whose other files record this file's time (a section's times file) fixes
  // the time in advance, so that both can be journalled together before either is written.
  std::optional<struct timespec> modified = std::nullopt;
};

// Writes the bytes to the absolute target path atomically; returns the status of the written
// file (taken after its flush). Refusals: "project_database_file_invalid" (a folder, link or
// multiply linked file at the target), "project_file_exists", "project_source_changed",
// "project_file_changed" (the target was replaced or created during the write),
// "local_data_path_invalid" (a linked or non-folder ancestor), "local_data_io_failed". After a
// failure the target is untouched and no temporary file remains.
Result<struct stat> write_file_atomic(std::string_view path, std::string_view bytes, const WriteOptions& options = {});

// write_file_atomic in two halves, so that the flushes of many files are issued together and
// the device sees them at once instead of one after another: `prepare_write` makes the checks
// before writing, fills the temporary file and starts its writeback; `flush` waits until its
// bytes are durable; `commit` (which flushes first if `flush` was not called) makes the checks
// before the rename and renames it over the target, as write_file_atomic does. A prepared write
// dropped before its commit removes its temporary file and leaves the target untouched.
class PreparedWrite {
 public:
  struct State;
  PreparedWrite();
  explicit PreparedWrite(std::unique_ptr<State> state);
  PreparedWrite(PreparedWrite&&) noexcept;
  PreparedWrite& operator=(PreparedWrite&&) noexcept;
  ~PreparedWrite();

  Result<void> flush();
  // flush of every write not flushed yet, several at once (full_flush_all).
  static Result<void> flush_all(std::span<PreparedWrite> writes);
  Result<struct stat> commit();

 private:
  std::unique_ptr<State> state_;
};
Result<PreparedWrite> prepare_write(std::string_view path, std::string_view bytes, const WriteOptions& options = {});

// prepare_write for a new file (create-only, no expected hash or time) whose temporary file has
// no name until the commit links it under the target's: a process or a machine stopping
// before the commit leaves nothing behind, so the bytes can be written before anything exists
// that would account for a named temporary file (a publication's journal). The target's
// folder must exist. Nothing (an empty answer) where the system makes no unnamed files there,
// or when the folder cannot be opened as a checked parent: the caller then writes as usual.
// "project_file_exists" when the target exists.
Result<std::optional<PreparedWrite>> prepare_unnamed_write(std::string_view path, std::string_view bytes,
                                                          const WriteOptions& options);

// write_file_atomic, refused with "local_data_shared_read_write_refused" while the calling
// thread runs under shared read access (shared_read_mode.h).
Result<struct stat> write_file_guarded(std::string_view path, std::string_view bytes, const WriteOptions& options = {});

// Copies an existing file to a new destination (whose parent must exist) through a temporary
// file, hashing while copying: the copy must have the expected SHA-256 and the source must not
// change meanwhile ("project_source_changed"). The copy gets the source's permission bits and
// never replaces an existing destination ("project_file_exists" when present at the start).
// A missing or irregular source is "project_file_not_regular".
Result<void> write_audio_file_atomic(std::string_view source, std::string_view destination,
                                     std::string_view expected_sha256_hex);

// Removes a regular single-link file ("project_file_missing" when absent).
Result<void> remove_file_checked(std::string_view path);
// remove_file_checked, then a flush of the parent folder.
Result<void> remove_file_durable(std::string_view path);

// remove_file_checked in two halves, so that the removals of many files wait on the device
// together: where the file system discards a file's blocks as it frees them (ext4 mounted with
// "discard"), each removal waits for the device, and one after another those waits add up.
// `prepare_removal` opens the checked parent and checks that a regular single-link file is
// there ("project_file_missing" when absent), holding one descriptor until the removal;
// `PreparedRemoval::remove_all` unlinks every prepared file, several at a time on a few
// threads of their own, and answers each one's failure (none for a file removed), in order.
// Nothing is removed by a prepared removal that is dropped.
class PreparedRemoval {
 public:
  struct State;
  PreparedRemoval();
  explicit PreparedRemoval(std::unique_ptr<State> state);
  PreparedRemoval(PreparedRemoval&&) noexcept;
  PreparedRemoval& operator=(PreparedRemoval&&) noexcept;
  ~PreparedRemoval();

  static std::vector<std::optional<DataError>> remove_all(std::span<PreparedRemoval> removals);

 private:
  std::unique_ptr<State> state_;
};
Result<PreparedRemoval> prepare_removal(std::string_view path);

// Flushes a folder to stable storage; every failure (also a missing folder) is ignored, since
// the flush only strengthens durability.
void sync_directory(std::string_view path) noexcept;
// sync_directory of every folder, their flushes issued together (full_flush_all).
void sync_directories(std::span<const std::string> paths) noexcept;

// Renames a regular single-link file to a destination that must not exist (missing parent
// folders of the destination are created 0700). "project_file_missing", "project_file_exists".
// Both folders are flushed after.
Result<void> rename_file_checked(std::string_view source, std::string_view destination);

// Moves a folder whose tree holds only real folders and regular single-link files to a
// destination that must not exist ("project_file_exists"); flushes both folders.
Result<void> move_tree(std::string_view source, std::string_view destination);

// A rename that never overwrites (both parents must exist): "project_file_exists" when the
// destination exists, "project_file_missing" for a missing file source,
// "project_file_not_regular" for a folder source holding anything but real folders and regular
// single-link files.
Result<void> rename_no_replace(std::string_view source, std::string_view destination, bool source_is_directory);
// rename_no_replace, then flushes of both folders.
Result<void> rename_no_replace_durable(std::string_view source, std::string_view destination,
                                       bool source_is_directory);

// Bytes of an existing file written over in place, the file keeping its inode and its length:
// opened for writing through its checked parent folder (no link followed), it must be the lone
// regular file `expected` describes (device, inode, size, modification and change time: not
// written since), else "project_source_changed"; `bytes` go at `offset`, which must lie within
// the file, and their writeback is started. Nothing is flushed: the caller flushes the answered
// descriptor (data_flush_all) before anything depends on the bytes. Not crash-safe by itself:
// only a caller that journals the old bytes first (a publication) may use it.
Result<UniqueFd> overwrite_in_place(std::string_view path, uint64_t offset, std::string_view bytes,
                                    const struct stat& expected);

}  // namespace data::file_write
