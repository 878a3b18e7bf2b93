// flock-based lock files, with a process-wide table of the locks this process holds so that a
// wait that only this process could end is refused instead of hanging.
//
// A waiting lock never blocks in the kernel: it tries without blocking and sleeps a short,
// growing pause between tries, so that every pass can look at the request's cancellation.
// Another process may hold a project for as long as it likes (a window stopped in a debugger,
// a long import); a lane request waiting for it still ends when its host cancels it.
#include "locks/command_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "file_write/errors.h"
#include "file_write/probe.h"

namespace data::command_locks {

namespace {

using file_write::UniqueFd;

// The pauses of a waiting lock: 1 ms, doubling up to 50 ms, so a short wait costs little and
// a cancellation is seen within about 50 ms of a long one.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{50};

class Backoff {
 public:
  void pause() {
    std::this_thread::sleep_for(next_);
    next_ = std::min(next_ * 2, kLongestPause);
  }

 private:
  std::chrono::milliseconds next_ = kFirstPause;
};

// Locks `fd` in the mode: true once held, false ("not acquired") when a Try mode finds it held
// elsewhere. A waiting mode tries without blocking until it gets the lock, and fails with
// "local_data_canceled" when the request is cancelled while it waits.
Result<bool> take_flock(int fd, bool shared, bool try_only) {
  const int op = (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  Backoff backoff;
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return fail(DataError::from_io_error(error_codes::kCommandLockFailed, e));
    if (try_only) return false;
    TRY(cancel::check_canceled());
    backoff.pause();
  }
}

struct Holder {
  uint64_t token;
  bool exclusive;
  std::thread::id owner;  // the thread that took the lock
};

// Locks held by this process, by file identity. Guarded by `mu`; `released` is signalled
// whenever a holder leaves.
struct HeldLocks {
  std::mutex mu;
  std::condition_variable released;
  std::map<std::pair<uint64_t, uint64_t>, std::vector<Holder>> by_file;
  uint64_t next_token = 1;
};

HeldLocks& held_locks() {
  static HeldLocks* table = new HeldLocks;  // never destroyed: locks may be dropped at exit
  return *table;
}

std::pair<uint64_t, uint64_t> key_of(const FileIdentity& id) { return {id.device, id.inode}; }

// Registers the calling thread as a holder of the file in the mode, waiting while another
// thread of this process holds a conflicting lock (kept by a registry or not: any thread
// may release it). Returns the holder's token, 0 for "not acquired" (the Try modes only), the
// refusal of a wait that would never end because the calling thread holds the lock, or
// "local_data_canceled" when the request is cancelled while it waits.
Result<uint64_t> enter(const FileIdentity& id, LockMode mode) {
  HeldLocks& t = held_locks();
  const bool exclusive = mode == LockMode::Exclusive || mode == LockMode::TryExclusive;
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(t.mu);
  for (;;) {
    bool conflict = false;
    bool never_released = false;
    const auto it = t.by_file.find(key_of(id));
    if (it != t.by_file.end()) {
      for (const auto& h : it->second) {
        if (!exclusive && !h.exclusive) continue;
        conflict = true;
        if (h.owner == self) never_released = true;
      }
    }
    if (!conflict) {
      const uint64_t token = t.next_token++;
      t.by_file[key_of(id)].push_back(Holder{token, exclusive, self});
      return token;
    }
    if (mode == LockMode::TryExclusive || mode == LockMode::TryShared) return uint64_t{0};
    if (never_released)
      return fail(error_codes::kCommandLockFailed, "the lock file is already locked by this thread; waiting for it would never end");
    TRY(cancel::check_canceled());
    t.released.wait_for(lock, kLongestPause);
  }
}

// Unlocked descriptors of lock files, by path, kept for lock_file_kept_open. An entry taken
// out is in use by one lock until that lock's release puts it back.
struct KeptFile {
  UniqueFd fd;
  FileIdentity identity;
};
struct KeptFiles {
  std::mutex mu;
  std::map<std::string, KeptFile, std::less<>> by_path;
  // Advanced by close_kept_lock_files: a lock taken before is not kept when released.
  uint64_t round = 1;
};
constexpr size_t kKeptFiles = 16;

KeptFiles& kept_files() {
  static KeptFiles* kept = new KeptFiles;  // never destroyed: locks may be dropped at exit
  return *kept;
}

void leave(const FileIdentity& id, uint64_t token) noexcept {
  HeldLocks& t = held_locks();
  {
    std::lock_guard lock(t.mu);
    auto it = t.by_file.find(key_of(id));
    if (it != t.by_file.end()) {
      std::erase_if(it->second, [&](const Holder& h) { return h.token == token; });
      if (it->second.empty()) t.by_file.erase(it);
    }
  }
  t.released.notify_all();
}

}  // namespace

LockFile::LockFile(UniqueFd fd, FileIdentity identity, bool exclusive, uint64_t token) noexcept
    : fd_(std::move(fd)), identity_(identity), exclusive_(exclusive), token_(token) {}

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      identity_(other.identity_),
      exclusive_(other.exclusive_),
      token_(std::exchange(other.token_, 0)),
      kept_path_(std::exchange(other.kept_path_, std::string())),
      kept_round_(other.kept_round_) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    identity_ = other.identity_;
    exclusive_ = other.exclusive_;
    token_ = std::exchange(other.token_, 0);
    kept_path_ = std::exchange(other.kept_path_, std::string());
    kept_round_ = other.kept_round_;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() noexcept {
  // Unlock (or close) first so that a thread woken by leave() finds the kernel lock free.
  if (!kept_path_.empty() && fd_) {
    bool unlocked = false;
    for (;;) {
      if (::flock(fd_.get(), LOCK_UN) == 0) {
        unlocked = true;
        break;
      }
      if (errno != EINTR) break;
    }
    if (unlocked) {
      KeptFiles& kept = kept_files();
      std::lock_guard lock(kept.mu);
      if (kept_round_ == kept.round && kept.by_path.size() < kKeptFiles && !kept.by_path.contains(kept_path_))
        kept.by_path.emplace(std::move(kept_path_), KeptFile{std::move(fd_), identity_});
    }
  }
  kept_path_.clear();
  fd_.reset();
  if (token_ != 0) leave(identity_, std::exchange(token_, 0));
}

Result<std::optional<LockFile>> lock_file(std::string_view path, LockMode mode) {
  if (path.find('\0') != std::string_view::npos) return fail(file_write::kIoFailed, "file name contained an unexpected NUL byte");
  // Everything happens inside the lock file's folder, verified once and held by its
  // descriptor, so a folder swapped for a link meanwhile cannot redirect the creation.
  const std::filesystem::path p{std::string(path)};
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(file_write::kPathInvalid);
  const UniqueFd dir = TRY(file_write::open_private_dirs(p.parent_path().string(), false));

  // Usually the file is there: its status first, and the creation only when it is missing.
  auto before = TRY(file_write::regular_file_identity_at(dir.get(), name));
  if (!before) {
    const int created = ::openat(dir.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created >= 0) {
      ::close(created);
    } else if (errno != EEXIST) {
      return file_write::fail_errno();
    }
    before = TRY(file_write::regular_file_identity_at(dir.get(), name));
    if (!before) return fail(error_codes::kCommandLockChanged);
  }
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return file_write::fail_errno();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return file_write::fail_errno();
  if (FileIdentity::from_stat(st) != *before) return fail(error_codes::kCommandLockChanged);

  const uint64_t token = TRY(enter(*before, mode));
  if (token == 0) return std::optional<LockFile>();
  // From here the holder entry belongs to `held`; every failure path releases it.
  const bool try_only = mode == LockMode::TryExclusive || mode == LockMode::TryShared;
  const bool shared = mode == LockMode::Shared || mode == LockMode::TryShared;
  LockFile held(std::move(fd), *before, !shared, token);

  if (!TRY(take_flock(held.fd(), shared, try_only))) return std::optional<LockFile>();

  const auto after = TRY(file_write::regular_file_identity_at(dir.get(), name));
  if (after != before) return fail(error_codes::kCommandLockChanged);
  return std::optional<LockFile>(std::move(held));
}

namespace {

bool is_plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// A regular single-link file with this identity at the path, in a real folder.
// When the folder's parent is the root this run holds, both entries are read in that held
// folder: it was reached from "/" with no link on the way when the run began, and it is where
// lock_file itself would walk from (open_private_dirs starts under a held root from its
// descriptor), so the reads answer for exactly the file lock_file would find; read from "/"
// they would walk the whole path again to the same entries.
bool still_the_kept_file(std::string_view path, const FileIdentity& identity) {
  const std::filesystem::path p{std::string(path)};
  const std::filesystem::path folder = p.parent_path();
  const std::string folder_name = folder.filename().string();
  const std::string name = p.filename().string();
  struct stat st;
  const int root = is_plain_name(folder_name) && is_plain_name(name)
                       ? file_write::held_root_descriptor(folder.parent_path().string())
                       : -1;
  if (root >= 0) {
    if (::fstatat(root, folder_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::string inner = folder_name + '/' + name;
    if (::fstatat(root, inner.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  } else {
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::lstat(p.c_str(), &st) != 0) return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  return FileIdentity::from_stat(st) == identity;
}

}  // namespace

Result<std::optional<LockFile>> lock_file_kept_open(std::string_view path, LockMode mode) {
  std::optional<KeptFile> taken;
  uint64_t round = 0;
  {
    KeptFiles& kept = kept_files();
    std::lock_guard lock(kept.mu);
    round = kept.round;
    if (auto found = kept.by_path.find(path); found != kept.by_path.end()) {
      taken = std::move(found->second);
      kept.by_path.erase(found);
    }
  }
  if (taken) {
    const uint64_t token = TRY(enter(taken->identity, mode));
    if (token == 0) {
      // Held elsewhere in this process: the descriptor goes back for the next attempt.
      KeptFiles& kept = kept_files();
      std::lock_guard lock(kept.mu);
      if (!kept.by_path.contains(path)) kept.by_path.emplace(std::string(path), std::move(*taken));
      return std::optional<LockFile>();
    }
    const bool try_only = mode == LockMode::TryExclusive || mode == LockMode::TryShared;
    const bool shared = mode == LockMode::Shared || mode == LockMode::TryShared;
    LockFile held(std::move(taken->fd), taken->identity, !shared, token);
    auto taken_lock = take_flock(held.fd(), shared, try_only);
    if (!taken_lock && taken_lock.error().error_code == error_codes::kCanceled) return std::unexpected(taken_lock.error());
    if (taken_lock && *taken_lock && still_the_kept_file(path, held.identity())) {
      held.kept_path_ = std::string(path);
      held.kept_round_ = round;
      return std::optional<LockFile>(std::move(held));
    }
    // Otherwise this descriptor is closed with `held` (the lock call failed, the file is held
    // by another process, or the file at the path changed) and the lock is taken as if nothing
    // was kept: lock_file gives every answer, "not acquired" included.
  }
  auto locked = TRY(lock_file(path, mode));
  if (locked) {
    locked->kept_path_ = std::string(path);
    locked->kept_round_ = round;
  }
  return locked;
}

void close_kept_lock_files() noexcept {
  std::map<std::string, KeptFile, std::less<>> closing;
  KeptFiles& kept = kept_files();
  std::lock_guard lock(kept.mu);
  closing.swap(kept.by_path);
  ++kept.round;
}

}  // namespace data::command_locks
