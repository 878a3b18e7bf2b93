// One inotify instance per process, shared by every watch set: a set remembers, for each of
// its folders, how many events had come for that folder's watch when it was added, and is
// unchanged while those counts stand. The queue is read without blocking whenever a set is
// asked, so a question costs one read when nothing happened.
#include "base/folder_watch.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#ifdef __linux__
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace data::folder_watch {
namespace {

std::atomic<bool> enabled{true};

#ifdef __linux__

// File systems whose events are complete: every change of a folder's entries is made by this
// kernel. Network file systems (changes made by other machines) and user-space ones (changes
// the daemon makes behind the kernel) raise no event for much of what happens, so folders on
// them are not watched.
bool events_complete(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kFolderMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

struct Watch {
  uint64_t events = 0;   // events seen for this watch descriptor (any kind, IN_IGNORED too)
  uint32_t holders = 0;  // marks of live sets on it
};

struct Watcher {
  std::mutex mutex;
  int fd = -1;
  pid_t owner = 0;        // the process that made fd
  uint64_t instance = 0;  // of fd; 0 while there is none
  uint64_t made = 0;      // instances made so far: none is ever numbered again
  uint64_t seen = 0;      // events counted on any watch of this instance, overflows too
  std::unordered_map<int, Watch> watches;
  bool forced_overflow = false;

  // Every set made so far stops being unchanged.
  void overflowed() {
    for (auto& [wd, watch] : watches) ++watch.events;
    ++seen;
  }

  // A forked child shares the parent's instance (one queue for both: whichever reads takes
  // the events from the other), so the child leaves it alone, and the sets it inherited stop
  // being unchanged; it makes an instance of its own when it next watches. (Its copy of the
  // descriptor is not closed: closing an instance waits out the kernel's grace period, tens of
  // milliseconds, and the descriptor goes with an exec.)
  void own() {
    if (fd < 0 || owner == ::getpid()) return;
    fd = -1;
    instance = 0;
    seen = 0;
    watches.clear();
  }

  // Takes every event queued, without blocking.
  void drain() {
    own();
    if (fd < 0) return;
    if (forced_overflow) {
      forced_overflow = false;
      overflowed();
    }
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) overflowed();  // a queue that cannot be read tells nothing more
        return;
      }
      if (got == 0) return;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          overflowed();
        } else if (auto found = watches.find(event->wd); found != watches.end()) {
          ++found->second.events;
          ++seen;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }

  bool ready() {
    own();
    if (fd >= 0) return true;
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    owner = ::getpid();
    instance = ++made;
    return true;
  }
};

// Never destroyed: sets may outlive static teardown. A forked child starts from a new one, as
// another thread may have held the old one's lock when the process was forked.
std::atomic<Watcher*> current{nullptr};

void start_afresh_in_child() {
  Watcher* inherited = current.load(std::memory_order_relaxed);
  auto* fresh = new Watcher;
  if (inherited != nullptr) fresh->made = inherited->made;  // (the old one is left as it is)
  current.store(fresh, std::memory_order_release);
}

Watcher& watcher() {
  static const bool registered = [] {
    current.store(new Watcher, std::memory_order_release);
    return ::pthread_atfork(nullptr, nullptr, &start_afresh_in_child) == 0;
  }();
  (void)registered;
  return *current.load(std::memory_order_acquire);
}

#endif

}  // namespace

WatchSet::WatchSet(WatchSet&& other) noexcept
    : instance_(std::exchange(other.instance_, 0)), marks_(std::move(other.marks_)) {
  other.marks_.clear();
}

WatchSet& WatchSet::operator=(WatchSet&& other) noexcept {
  if (this != &other) {
    release();
    instance_ = std::exchange(other.instance_, 0);
    marks_ = std::move(other.marks_);
    other.marks_.clear();
  }
  return *this;
}

WatchSet::~WatchSet() { release(); }

void WatchSet::release() noexcept {
#ifdef __linux__
  if (instance_ == 0 || marks_.empty()) return;
  Watcher& w = watcher();
  std::lock_guard lock(w.mutex);
  w.own();
  if (w.instance == instance_) {
    for (const Mark& mark : marks_) {
      auto found = w.watches.find(mark.wd);
      if (found == w.watches.end() || --found->second.holders != 0) continue;
      w.watches.erase(found);
      ::inotify_rm_watch(w.fd, mark.wd);
    }
  }
#endif
  marks_.clear();
  instance_ = 0;
}

bool WatchSet::watch(const std::string& path, uint32_t mask) {
  if (!marks_.empty() && instance_ == 0) return false;
  bool watched = false;
#ifdef __linux__
  if (enabled.load(std::memory_order_relaxed) && !path.empty()) {
    Watcher& w = watcher();
    std::lock_guard lock(w.mutex);
    if (w.ready() && (instance_ == 0 || instance_ == w.instance)) {
      // What is queued came before this watch: counted now, it is not taken for a change after.
      w.drain();
      const int wd = w.fd < 0 ? -1 : ::inotify_add_watch(w.fd, path.c_str(), mask);
      if (wd >= 0) {
        Watch& watch = w.watches[wd];
        ++watch.holders;
        instance_ = w.instance;
        marks_.push_back(Mark{wd, watch.events});
        confirmed_ = 0;
        watched = true;
      }
    }
  }
#else
  (void)path;
  (void)mask;
#endif
  if (!watched) {
    // A set missing one of its folders or files tells nothing: of no use from now on.
    release();
    marks_.push_back(Mark{});
  }
  return watched;
}

bool WatchSet::add(int fd) {
#ifdef __linux__
  // The descriptor's own entry in /proc names exactly the folder it holds.
  if (fd >= 0 && events_complete(fd)) return watch("/proc/self/fd/" + std::to_string(fd), kFolderMask);
#endif
  return watch(std::string(), 0);
}

bool WatchSet::add_file(int dir, const char* name) {
#ifdef __linux__
  if (dir >= 0 && events_complete(dir))
    return watch("/proc/self/fd/" + std::to_string(dir) + "/" + name, kFileMask);
#endif
  (void)name;
  return watch(std::string(), 0);
}

bool WatchSet::unchanged() const {
#ifdef __linux__
  if (instance_ == 0 || marks_.empty()) return false;
  Watcher& w = watcher();
  std::lock_guard lock(w.mutex);
  w.drain();
  if (w.instance != instance_) return false;
  if (confirmed_ != 0 && confirmed_ == w.seen + 1) return true;
  for (const Mark& mark : marks_) {
    auto found = w.watches.find(mark.wd);
    if (found == w.watches.end() || found->second.events != mark.events) return false;
  }
  confirmed_ = w.seen + 1;  // 0 stays "never confirmed"
  return true;
#else
  return false;
#endif
}

void set_enabled_for_tests(bool on) { enabled.store(on, std::memory_order_relaxed); }

void force_overflow_for_tests() {
#ifdef __linux__
  Watcher& w = watcher();
  std::lock_guard lock(w.mutex);
  w.forced_overflow = true;
#endif
}

}  // namespace data::folder_watch
