// Atomic writes and renames. Every operation opens the verified parent folder once and works
// relative to it (openat, renameat, unlinkat), so the checks and the change apply to the same
// folder even if a path component is swapped meanwhile.
#include "file_write/atomic.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/internal.h"
#include "file_write/probe.h"
#include "base/ids.h"
#include "base/shared_read_mode.h"

namespace data::file_write {

using namespace detail;

namespace {

constexpr char kTempAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTempAttempts = 65536;
constexpr size_t kCopyChunk = 65536;

// Set once the kernel answered that it has no exclusive rename; later calls go straight to
// the hard-link fallback.
std::atomic<bool> g_exclusive_rename_missing{false};

// The verified parent folder of a path and the path's last component.
struct OpenParent {
  UniqueFd dir;
  std::string name;
  std::string parent_path;
};

Result<OpenParent> open_parent(std::string_view path, bool create) {
  ParentAndName split = TRY(split_parent(path));
  TRY(c_path(split.name));
  UniqueFd dir = TRY(open_private_dirs(split.parent, create));
  return OpenParent{std::move(dir), std::move(split.name), std::move(split.parent)};
}

FileIdentity identity_of_fd(int fd) {
  struct stat st{};
  ::fstat(fd, &st);
  return FileIdentity::from_stat(st);
}

// Flushes the folder behind a (path-only) folder descriptor; failures are ignored.
void sync_dir_fd(int dir_fd) noexcept {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)full_flush(fd);
  ::close(fd);
}

// A rename that never replaces; returns 0 or an errno value. Where the kernel or the file
// system has no exclusive rename, a file is hard-linked under the new name and its old name
// removed (a folder cannot be, and reports the failure).
int rename_exclusive(int src_dir, const std::string& src, int dst_dir, const std::string& dst, bool is_dir) {
  // A folder about to take another name: no walk may start from it under the old one.
  if (is_dir) forget_walked_folders();
  if (!g_exclusive_rename_missing.load(std::memory_order_relaxed)) {
#ifdef __APPLE__
    if (::renameatx_np(src_dir, src.c_str(), dst_dir, dst.c_str(), RENAME_EXCL) == 0) return 0;
#else
    if (::renameat2(src_dir, src.c_str(), dst_dir, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
#endif
    const int e = errno;
    if (e != EINVAL && e != ENOSYS) return e;
    if (e == ENOSYS) g_exclusive_rename_missing.store(true, std::memory_order_relaxed);
    if (is_dir) return e;
  }
  if (is_dir) return ENOSYS;
  if (::linkat(src_dir, src.c_str(), dst_dir, dst.c_str(), 0) != 0) return errno;
  if (::unlinkat(src_dir, src.c_str(), 0) != 0) {
    // Leave no second link behind: take the new name back and report the failure.
    const int e = errno;
    ::unlinkat(dst_dir, dst.c_str(), 0);
    return e;
  }
  return 0;
}

// The temporary file of a write: created exclusively in the target's folder and removed again
// unless the write disarms it after the final rename.
class TempFile {
 public:
  TempFile(int dir_fd) : dir_fd_(dir_fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!name_.empty() && armed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }

  Result<void> create() {
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      std::byte random[project_files::kWriteTempRandomLength];
      fill_random(random);
      std::string name(kTempFilePrefix);
      for (std::byte b : random) name.push_back(kTempAlphabet[static_cast<unsigned>(b) % 62]);
      const int fd = ::openat(dir_fd_, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        fd_.reset(fd);
        name_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) return fail_errno();
    }
    return fail(kIoFailed, "too many temporary files exist");
  }

  // A file with no name in the folder (O_TMPFILE), linked under the target's name at the
  // commit; the kernel drops it if the process or the machine stops before that.
  void adopt_unnamed(int fd) { fd_.reset(fd); }

  Result<void> write_all(std::string_view bytes) { return file_write::write_all(fd_.get(), bytes); }

  Result<void> chmod(mode_t mode) {
    if (::fchmod(fd_.get(), mode) != 0) return fail_errno();
    return {};
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // After the rename the name belongs to the target.
  void disarm() { armed_ = false; }

 private:
  int dir_fd_;
  UniqueFd fd_;
  std::string name_;
  bool armed_ = true;
};

// The parent chain of `path` must still lead to the folder the operation holds open.
Result<void> recheck_parent(const OpenParent& parent) {
  const UniqueFd again = TRY(open_private_dirs(parent.parent_path, false));
  if (identity_of_fd(again.get()) != identity_of_fd(parent.dir.get())) return fail(kFileChanged);
  return {};
}

Result<void> verify_hash_at(int dir_fd, const std::string& name, std::string_view expected) {
  const auto digest = TRY(hash_file_at(dir_fd, name));
  if (!digest || digest->sha256_hex != expected) return fail(kSourceChanged);
  return {};
}

// Fails with "project_file_exists" when anything is at the name.
Result<void> require_absent_at(int dir_fd, const std::string& name) {
  const auto st = TRY(lstat_at_optional(dir_fd, name));
  if (st) return fail(kFileExists);
  return {};
}

bool same_dir(int a, int b) { return identity_of_fd(a) == identity_of_fd(b); }

}  // namespace

// The state of a write between its two halves: the verified parent folder, what was at the
// target when the write began, and the filled temporary file.
struct PreparedWrite::State {
  OpenParent parent;
  std::optional<FileIdentity> before;
  WriteOptions options;
  std::optional<TempFile> temp;
  bool flushed = false;
  bool unnamed = false;  // the temporary file has no name: the commit links it (create-only)
};

PreparedWrite::PreparedWrite() = default;
PreparedWrite::PreparedWrite(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedWrite::PreparedWrite(PreparedWrite&&) noexcept = default;
PreparedWrite& PreparedWrite::operator=(PreparedWrite&&) noexcept = default;
PreparedWrite::~PreparedWrite() = default;

namespace {

// The first half of an atomic write: the checks before writing, then the temporary file made
// and filled. With `start_writeback` the kernel is asked to start sending its bytes to the
// device now, so that the flushes of several prepared writes overlap.
Result<std::unique_ptr<PreparedWrite::State>> prepare(std::string_view path, std::string_view bytes,
                                                      const WriteOptions& options, bool start_writeback) {
  auto state = std::make_unique<PreparedWrite::State>();
  state->parent = TRY(open_parent(path, true));
  state->options = options;
  const int dir = state->parent.dir.get();
  const std::string& name = state->parent.name;
  state->before = TRY(regular_file_identity_at(dir, name));

  std::optional<mode_t> mode;
  if (options.mode) {
    mode = *options.mode;
  } else if (state->before) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
    mode = st.st_mode & 07777;
  }
  if (options.expected_hash && !options.expected_hash_checked) TRY(verify_hash_at(dir, name, *options.expected_hash));
  if (options.expected_hash && !state->before) return fail(kSourceChanged);
  if (options.create_only && state->before) return fail(kFileExists);

  TempFile& temp = state->temp.emplace(dir);
  TRY(temp.create());
  TRY(temp.write_all(bytes));
  if (mode) TRY(temp.chmod(*mode));
  if (options.modified) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, *options.modified};
    if (::futimens(temp.fd(), times) != 0) return fail_errno();
  }
#ifdef SYNC_FILE_RANGE_WRITE
  // Only a hint: the flush in the second half is what makes the bytes durable.
  if (start_writeback) (void)::sync_file_range(temp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)start_writeback;
#endif
  return state;
}

}  // namespace

Result<PreparedWrite> prepare_write(std::string_view path, std::string_view bytes, const WriteOptions& options) {
  return PreparedWrite(TRY(prepare(path, bytes, options, true)));
}

// The piece of a large unnamed write whose writeback is started before the next is copied.
constexpr size_t kUnnamedWritePiece = size_t{512} << 10;

Result<std::optional<PreparedWrite>> prepare_unnamed_write(std::string_view path, std::string_view bytes,
                                                          const WriteOptions& options) {
#if defined(O_TMPFILE) && defined(SYNC_FILE_RANGE_WRITE)
  if (!options.create_only || options.expected_hash || options.modified) return std::optional<PreparedWrite>();
  auto state = std::make_unique<PreparedWrite::State>();
  auto parent = open_parent(path, false);
  if (!parent) return std::optional<PreparedWrite>();
  state->parent = std::move(*parent);
  state->options = options;
  const int dir = state->parent.dir.get();
  state->before = TRY(regular_file_identity_at(dir, state->parent.name));
  if (state->before) return fail(kFileExists);
  const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::optional<PreparedWrite>();
  TempFile& temp = state->temp.emplace(dir);
  temp.adopt_unnamed(fd);
  // The commit links the file through its /proc name; without one there is no unnamed road.
  struct stat by_name{}, by_fd{};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::stat(proc.c_str(), &by_name) != 0 || ::fstat(fd, &by_fd) != 0 || by_name.st_ino != by_fd.st_ino ||
      by_name.st_dev != by_fd.st_dev)
    return std::optional<PreparedWrite>();
  // Written a piece at a time with each piece's writeback started at once, so that the device
  // writes the first pieces while the later ones are still being copied. Only hints: the flush
  // in the second half is what makes the bytes durable.
  for (size_t at = 0; at < bytes.size(); at += kUnnamedWritePiece) {
    const std::string_view piece = bytes.substr(at, kUnnamedWritePiece);
    TRY(temp.write_all(piece));
    (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
  }
  if (options.mode) TRY(temp.chmod(*options.mode));
  state->unnamed = true;
  return std::optional<PreparedWrite>(PreparedWrite(std::move(state)));
#else
  (void)path;
  (void)bytes;
  (void)options;
  return std::optional<PreparedWrite>();
#endif
}

Result<void> PreparedWrite::flush() {
  if (!state_ || !state_->temp) return fail(kIoFailed, "no prepared write");
  if (!state_->flushed) {
    TRY(full_flush(state_->temp->fd()));
    state_->flushed = true;
  }
  return {};
}

Result<void> PreparedWrite::flush_all(std::span<PreparedWrite> writes) {
  std::vector<int> fds;
  fds.reserve(writes.size());
  for (PreparedWrite& write : writes) {
    if (!write.state_ || !write.state_->temp) return fail(kIoFailed, "no prepared write");
    if (!write.state_->flushed) fds.push_back(write.state_->temp->fd());
  }
  TRY(full_flush_all(fds));
  for (PreparedWrite& write : writes) write.state_->flushed = true;
  return {};
}

Result<struct stat> PreparedWrite::commit() {
  // Flush: the new bytes, before the name that makes them the target's.
  TRY(flush());
  State& s = *state_;
  TempFile& temp = *s.temp;
  const int dir = s.parent.dir.get();
  const std::string& name = s.parent.name;
  struct stat written = TRY(fstat_checked(temp.fd()));

  TRY(recheck_parent(s.parent));
  if (TRY(regular_file_identity_at(dir, name)) != s.before) return fail(kFileChanged);
  if (s.options.expected_hash) TRY(verify_hash_at(dir, name, *s.options.expected_hash));

  if (s.unnamed) {
    // A link never replaces: a name that appeared meanwhile fails the write.
    const std::string proc = "/proc/self/fd/" + std::to_string(temp.fd());
    if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return fail_errno();
    // The status with its link; the one before stands if it cannot be read (the file is in place).
    if (auto linked = fstat_checked(temp.fd())) written = *linked;
  } else if (s.options.create_only) {
    const int e = rename_exclusive(dir, temp.name(), dir, name, false);
    if (e != 0) return fail_io(e);
  } else if (::renameat(dir, temp.name().c_str(), dir, name.c_str()) != 0) {
    return fail_errno();
  }
  temp.disarm();
  if (s.options.sync_parent) sync_dir_fd(dir);
  state_.reset();
  return written;
}

Result<struct stat> write_file_atomic(std::string_view path, std::string_view bytes, const WriteOptions& options) {
  PreparedWrite write(TRY(prepare(path, bytes, options, false)));
  return write.commit();
}

Result<struct stat> write_file_guarded(std::string_view path, std::string_view bytes, const WriteOptions& options) {
  if (shared_read_mode()) return fail(kSharedReadWriteRefused);
  return write_file_atomic(path, bytes, options);
}

Result<void> write_audio_file_atomic(std::string_view source, std::string_view destination,
                                     std::string_view expected_sha256_hex) {
  const OpenParent dest = TRY(open_parent(destination, false));
  const int dir = dest.dir.get();
  if (TRY(regular_file_identity_at(dir, dest.name))) return fail(kFileExists);

  const auto source_id = TRY(regular_file_identity(source));
  if (!source_id) return fail(kNotRegular);
  auto src = TRY(open_regular_file(source));
  if (!src) return fail(kNotRegular);
  const struct stat s1 = TRY(fstat_checked(src->get()));

  TempFile temp(dir);
  TRY(temp.create());
  Sha256 sha;
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    const ssize_t r = ::read(src->get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (r == 0) break;
    sha.update(buf.data(), static_cast<size_t>(r));
    TRY(temp.write_all(std::string_view(buf.data(), static_cast<size_t>(r))));
  }
  const struct stat s2 = TRY(fstat_checked(src->get()));
  if (hex_lower(sha.finish()) != expected_sha256_hex || !same_size_and_mtime(s1, s2)) return fail(kSourceChanged);
  if (TRY(regular_file_identity(source)) != source_id) return fail(kSourceChanged);

  TRY(temp.chmod(s1.st_mode & 07777));
  TRY(full_flush(temp.fd()));
  TRY(recheck_parent(dest));
  const int e = rename_exclusive(dir, temp.name(), dir, dest.name, false);
  if (e != 0) return fail_io(e);
  temp.disarm();
  sync_dir_fd(dir);
  return {};
}

namespace {

Result<void> remove_file(std::string_view path, bool durable) {
  const OpenParent parent = TRY(open_parent(path, false));
  if (!TRY(regular_file_identity_at(parent.dir.get(), parent.name))) return fail(kFileMissing);
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0) return fail_errno();
  if (durable) sync_dir_fd(parent.dir.get());
  return {};
}

}  // namespace

Result<void> remove_file_checked(std::string_view path) { return remove_file(path, false); }

Result<UniqueFd> overwrite_in_place(std::string_view path, uint64_t offset, std::string_view bytes,
                                    const struct stat& expected) {
  OpenParent parent = TRY(open_parent(path, false));
  UniqueFd fd(::openat(parent.dir.get(), parent.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return fail(kSourceChanged);
    return fail_errno();
  }
  const struct stat st = TRY(fstat_checked(fd.get()));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(kNotRegular);
  auto same_time = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino || st.st_size != expected.st_size ||
      !same_time(st.st_mtim, expected.st_mtim) || !same_time(st.st_ctim, expected.st_ctim))
    return fail(kSourceChanged);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (offset > size || bytes.size() > size - offset) return fail(kSourceChanged);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    done += static_cast<size_t>(n);
  }
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return fd;
}

struct PreparedRemoval::State {
  OpenParent parent;
};

PreparedRemoval::PreparedRemoval() = default;
PreparedRemoval::PreparedRemoval(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedRemoval::PreparedRemoval(PreparedRemoval&&) noexcept = default;
PreparedRemoval& PreparedRemoval::operator=(PreparedRemoval&&) noexcept = default;
PreparedRemoval::~PreparedRemoval() = default;

Result<PreparedRemoval> prepare_removal(std::string_view path) {
  OpenParent parent = TRY(open_parent(path, false));
  if (!TRY(regular_file_identity_at(parent.dir.get(), parent.name))) return fail(kFileMissing);
  return PreparedRemoval(std::make_unique<PreparedRemoval::State>(PreparedRemoval::State{std::move(parent)}));
}

namespace {

// Removals waiting at once on each thread: as many as the flushes (probe.cpp), for the same
// reason.
constexpr size_t kRemovalThreads = 8;

}  // namespace

std::vector<std::optional<DataError>> PreparedRemoval::remove_all(std::span<PreparedRemoval> removals) {
  std::vector<std::optional<DataError>> failures(removals.size());
  auto remove_one = [&](size_t i) {
    const State* state = removals[i].state_.get();
    if (state == nullptr) failures[i] = project_file_missing_error();
    else if (::unlinkat(state->parent.dir.get(), state->parent.name.c_str(), 0) != 0) failures[i] = fail_errno().error();
  };
  detail::run_together(removals.size(), kRemovalThreads, remove_one);
  for (PreparedRemoval& removal : removals) removal.state_.reset();
  return failures;
}

Result<void> remove_file_durable(std::string_view path) { return remove_file(path, true); }

void sync_directory(std::string_view path) noexcept {
  if (path.find('\0') != std::string_view::npos) return;
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)full_flush(fd);
  ::close(fd);
}

void sync_directories(std::span<const std::string> paths) noexcept {
  std::vector<UniqueFd> held;
  std::vector<int> fds;
  for (const std::string& path : paths) {
    if (path.find('\0') != std::string::npos) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    held.emplace_back(fd);
    fds.push_back(fd);
  }
  (void)full_flush_all(fds);
}

namespace {

void sync_both(const OpenParent& a, const OpenParent& b) {
  sync_dir_fd(a.dir.get());
  if (!same_dir(a.dir.get(), b.dir.get())) sync_dir_fd(b.dir.get());
}

// Renames with the exclusive rename: the destination was checked to be absent, and must not be
// replaced if something appeared there since.
Result<void> rename_checked_exclusive(const OpenParent& from, const OpenParent& to, bool is_dir) {
  const int e = rename_exclusive(from.dir.get(), from.name, to.dir.get(), to.name, is_dir);
  if (e == EEXIST) return fail(kFileExists);
  if (e != 0) return fail_io(e);
  return {};
}

}  // namespace

Result<void> rename_file_checked(std::string_view source, std::string_view destination) {
  const OpenParent from = TRY(open_parent(source, false));
  const OpenParent to = TRY(open_parent(destination, true));
  if (!TRY(regular_file_identity_at(from.dir.get(), from.name))) return fail(kFileMissing);
  if (TRY(regular_file_identity_at(to.dir.get(), to.name))) return fail(kFileExists);
  TRY(rename_checked_exclusive(from, to, false));
  sync_both(from, to);
  return {};
}

Result<void> move_tree(std::string_view source, std::string_view destination) {
  TRY(ensure_tree_regular(source));
  const OpenParent from = TRY(open_parent(source, false));
  const OpenParent to = TRY(open_parent(destination, true));
  TRY(require_absent_at(to.dir.get(), to.name));
  TRY(rename_checked_exclusive(from, to, true));
  sync_both(from, to);
  return {};
}

namespace {

Result<std::pair<OpenParent, OpenParent>> prepare_no_replace(std::string_view source, std::string_view destination,
                                                              bool source_is_directory) {
  OpenParent from = TRY(open_parent(source, false));
  OpenParent to = TRY(open_parent(destination, false));
  if (source_is_directory) {
    TRY(ensure_tree_regular(source));
  } else if (!TRY(regular_file_identity_at(from.dir.get(), from.name))) {
    return fail(kFileMissing);
  }
  return std::pair{std::move(from), std::move(to)};
}

}  // namespace

Result<void> rename_no_replace(std::string_view source, std::string_view destination, bool source_is_directory) {
  const auto [from, to] = TRY(prepare_no_replace(source, destination, source_is_directory));
  return rename_checked_exclusive(from, to, source_is_directory);
}

Result<void> rename_no_replace_durable(std::string_view source, std::string_view destination,
                                       bool source_is_directory) {
  const auto [from, to] = TRY(prepare_no_replace(source, destination, source_is_directory));
  TRY(rename_checked_exclusive(from, to, source_is_directory));
  sync_both(from, to);
  return {};
}

}  // namespace data::file_write
