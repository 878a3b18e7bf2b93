// One child process of a test, with its standard output and error captured in files and a
// bounded wait; a child still running when the object goes is killed. An address-space
// limit, when given, keeps a runaway child from taking the machine's memory; a descriptor
// limit lets a test run the child out of descriptors.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace fw::model_server::testing {

// The JSON value of a text (null when it does not parse), for building requests and reading replies.
inline json::Value J(std::string_view s) {
  auto v = json::parse(s);
  return v ? *v : json::Value();
}


inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct ChildLimits {
  std::optional<rlim_t> address_space{};
  std::optional<rlim_t> open_files{};
};

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& dir, const std::string& name,
        ChildLimits limits = {}) {
    out_ = dir + "/" + name + ".out";
    err_ = dir + "/" + name + ".err";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (limits.address_space) {
        const rlimit limit{*limits.address_space, *limits.address_space};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      if (limits.open_files) {
        const rlimit limit{*limits.open_files, *limits.open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status within the bound (128 + the signal for a child a signal ended), or nullopt.
  std::optional<int> wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  bool running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
};

}  // namespace fw::model_server::testing
