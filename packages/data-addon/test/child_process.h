// A forked child process running a test body, with one pipe each way for single-byte signals:
// the way to put a lock or lease in the hands of another process. Fork it before the parent
// takes the locks under test, so that the child inherits none of them.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace data::test {

class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void(ChildProcess&)>& body) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      in_ = down[0];
      out_ = up[1];
      body(*this);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    in_ = up[0];
    out_ = down[1];
  }
  // Closing the parent's end tells a child blocked in receive() to finish; then reaps it.
  ~ChildProcess() {
    ::close(out_);
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void send(char c) { (void)!::write(out_, &c, 1); }
  // The next byte from the other side, '\0' when it has gone.
  char receive() {
    char c = 0;
    return ::read(in_, &c, 1) == 1 ? c : '\0';
  }
  // A byte already waiting, without blocking ('\0' when none).
  char poll_now() {
    pollfd p{in_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 ? receive() : '\0';
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace data::test
