// Small fixtures shared by the journal and publication tests: a fresh project folder (a
// TestTmpDir) and blunt file helpers for setting up and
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

#include "result_code.h"
#include "test_tmp_dir.h"

namespace data::testing {

namespace fs = std::filesystem;

struct TempProject {
  test::TestTmpDir dir;
  fs::path root{dir.path()};
  fs::path operator/(const std::string& rel) const { return root / rel; }
  fs::path publications() const { return root / ".fablewick-recovery/file-publications"; }
};

inline void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  test::write_text(p.string(), bytes);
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

using test::code_of;

}  // namespace data::testing
