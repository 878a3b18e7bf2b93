// Folders watched for changes, so that something learnt from their files can be trusted again
// by asking the kernel whether anything happened since instead of asking every file. On Linux
// it is one inotify instance for the process, read without blocking; elsewhere nothing can be
// watched and every caller keeps checking statuses.
//
// A folder's watch tells only of changes made through the folder's own entries: a write
// through a second hard link of one of its files raises no event on it, nor does making that
// link. Callers therefore watch the files they learnt from too (a file's own watch hears of
// every write, whatever the name it was made through, and of its links). A write through a
// shared memory map raises no event at all: callers watch only what they also witnessed by
// status (with the settled rule of settled_status.h) when they learnt it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace data::folder_watch {

// The folders and files of one learnt result, each watched from the moment it was added. Moving a set
// hands its watches over; destroying it gives them back.
class WatchSet {
 public:
  WatchSet() = default;
  WatchSet(WatchSet&& other) noexcept;
  WatchSet& operator=(WatchSet&& other) noexcept;
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;
  ~WatchSet();

  // Watches the folder open as `fd` (an O_PATH descriptor will do) from now on, for changes of
  // its entries (content, attributes, names made, removed or moved) and of the folder itself
  // (removed or moved). False, and the set is of no use from then on, when it cannot: no
  // inotify here, the watch limit reached, a file system whose events are not complete
  // (network and user-space ones), or a set made before this process was forked.
  bool add(int fd);
  // Watches the file `name` of the folder open as `dir` (not following a link), for writes,
  // attribute and link changes and its own removal or move. False as for add.
  bool add_file(int dir, const char* name);
  // True while every folder added is still watched and no event for one of them came since it
  // was added: false for an empty or failed set, after a queue overflow, and in a forked child.
  bool unchanged() const;

 private:
  void release() noexcept;
  bool watch(const std::string& path, uint32_t mask);
  uint64_t instance_ = 0;  // the watch instance the marks belong to; 0: of no use
  struct Mark {
    int wd = -1;
    uint64_t events = 0;  // the events seen for wd when it was added
  };
  std::vector<Mark> marks_;
  // The count of every event the instance had seen when this set was last found unchanged:
  // while no event came at all, nothing needs looking up (read and written under the
  // instance's lock).
  mutable uint64_t confirmed_ = 0;
};

// For tests: whether new sets may watch at all (on by default; off, every add fails), and a
// queue overflow as if the kernel had reported one.
void set_enabled_for_tests(bool enabled);
void force_overflow_for_tests();

}  // namespace data::folder_watch
