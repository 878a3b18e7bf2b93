// Fixtures shared by the store tests: a fresh temporary folder per test and small file
// helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_tmp_dir.h"

namespace store_test {

// A TestTmpDir seen through std::filesystem paths.
class TempDir {
 public:
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  data::test::TestTmpDir dir_;
  std::filesystem::path path_{dir_.path()};
};

inline std::string read_bytes(const std::filesystem::path& path) { return data::test::read_text(path.string()); }

// Names of the entries of `folder` that start with `prefix`.
inline std::vector<std::string> entries_with_prefix(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace store_test
