// Fixtures shared by the guard tests: a private temporary folder and lease files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace guard::testing {

// Supplies two fixed UUID tokens, a temporary folder that is removed with its object, and the name
// a lease file must have. A test keeps its TempDir alive for as long as it uses the paths that
// write returns.
inline constexpr const char* kOwnerToken = "6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7";
inline constexpr const char* kSidecarToken = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("FABLEWICK_TEST_TMP");
    // An unset and an empty variable both fall back to /tmp.
    const std::string root = base && *base ? base : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    std::string pattern = root + "/guard-XXXXXX";
    // mkdtemp replaces the X characters in place. On failure path_ stays empty, and the destructor
    // then removes nothing.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `text` to `name` with `mode` (exactly, whatever the umask), replacing any file.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const std::string p = path_ + "/" + name;
    ::unlink(p.c_str());
    // open applies the umask, so 0664 under umask 022 would become 0644; the fchmod below restores
    // the exact mode.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0) {
      size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::fchmod(fd, mode);
      ::close(fd);
    }
    return p;
  }

 private:
  std::string path_;
};

// Must match lease_file_name, or binding_is_well_formed refuses the path.
inline std::string lease_name(int pid, const std::string& token = kOwnerToken) {
  return std::to_string(pid) + "-" + token + ".json";
}

}  // namespace guard::testing
