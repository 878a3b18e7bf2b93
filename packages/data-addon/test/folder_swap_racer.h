// A folder exchanged with a symbolic link to another folder, for a moment, over and over, on a
// thread of its own: while it runs, any by-path access below the folder may be sent through
// the link. Every exchange is undone before the next one, and the folder is back in its place
// once the racer is stopped.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace data::test {

class FolderSwapRacer {
 public:
  // `link` is an existing symbolic link (to the other folder) beside nothing in particular; it
  // trades places with `folder` for each exchange.
  FolderSwapRacer(std::string folder, std::string link)
      : folder_(std::move(folder)), link_(std::move(link)), thread_([this] { run(); }) {}
  ~FolderSwapRacer() { stop(); }
  FolderSwapRacer(const FolderSwapRacer&) = delete;
  FolderSwapRacer& operator=(const FolderSwapRacer&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  unsigned exchanges() const { return exchanges_.load(); }

 private:
  void run() {
    unsigned pause = 1;
    while (!stop_.load()) {
      if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) != 0) continue;
      // A short busy wait: yielding could hand the client a whole time slice.
      for (unsigned i = 0; i < pause % 16384; ++i) spin_.fetch_add(1, std::memory_order_relaxed);
      while (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) != 0) {
      }
      exchanges_.fetch_add(1);
      pause = pause * 1103515245u + 12345u;
      ::usleep(100 + pause % 900);
    }
  }

  std::string folder_;
  std::string link_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> spin_{0};
  std::atomic<unsigned> exchanges_{0};
  std::thread thread_;
};

}  // namespace data::test
