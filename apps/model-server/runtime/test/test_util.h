// Helpers shared by the runtime tests: a unique temporary folder and a random generator.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace fw::runtime::testing {

inline std::filesystem::path make_temp_dir() {
  const char* base = std::getenv("FABLEWICK_TEST_TMP");
  std::filesystem::path root = base && *base ? base : "/tmp";
  std::filesystem::create_directories(root);
  std::string templ = (root / "runtime-XXXXXX").string();
  // Never hand back the shared root on failure: TempDir removes what it is given.
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  return std::filesystem::path(templ);
}

struct TempDir {
  std::filesystem::path path = make_temp_dir();
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace fw::runtime::testing
