// Small fixtures shared by the journal and publication tests: a fresh project folder under
// mkdtemp (FABLEWICK_TEST_TMP may name the base) and blunt file helpers for setting up and
// inspecting it. The helpers use the OS directly on purpose: they play "another program".
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace data::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir() {
  const char* base = std::getenv("FABLEWICK_TEST_TMP");
  fs::path dir = base && *base ? fs::path(base) : fs::temp_directory_path();
  fs::create_directories(dir);
  std::string templ = (dir / "pub-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  EXPECT_NE(made, nullptr);
  char* real = ::realpath(made, nullptr);
  fs::path out(real);
  std::free(real);
  return out;
}

struct TempProject {
  fs::path root = make_temp_dir();
  ~TempProject() {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  fs::path operator/(const std::string& rel) const { return root / rel; }
  fs::path publications() const { return root / ".fablewick-recovery/file-publications"; }
};

inline void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::optional<std::string> get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

inline std::vector<std::string> list(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string code_of(const auto& result) { return result ? "ok" : result.error().error_code; }

}  // namespace data::testing
