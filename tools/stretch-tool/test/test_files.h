// Test helpers: a unique temporary folder removed afterwards, and raw PCM files.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace stretch {

// The object owns its folder from construction to destruction, so paths from file() are good only
// while it lives.
class TempDir {
 public:
  TempDir() {
    const char* root = std::getenv("FABLEWICK_TEST_TMP");
    // Unset and empty both fall back to /tmp.
    std::filesystem::path base = root && *root ? root : "/tmp";
    // mkdtemp creates just the last path component, so the base must exist first.
    std::filesystem::create_directories(base);
    // mkdtemp overwrites the X's in place, so path_ is taken from this string after the call.
    std::string pattern = (base / "stretch-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // With an error code, a failed removal doesn't throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also sets the stream's fail state, so this check covers it.
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline void write_pcm(const std::string& path, const std::vector<float>& interleaved) {
  write_bytes(path, std::string(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * sizeof(float)));
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as empty, and read_pcm then returns no samples.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<float> read_pcm(const std::string& path) {
  std::string bytes = read_bytes(path);
  // The division drops a trailing partial sample: 10 bytes give 2 floats, and 8 bytes are copied.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace stretch
