// Shared fixtures of the lexical tests: unique temporary folders, gzip files written in
// setup (one or more members), and a collator for orderings.
#pragma once

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "background/background.h"

namespace lexical::testing {

// Every folder handed out is removed when the test binary exits, so repeated runs do not
// fill the build tree.
inline std::filesystem::path make_temp_dir() {
  struct Sweep {
    std::vector<std::filesystem::path> made;
    ~Sweep() {
      for (const auto& dir : made) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    }
  };
  static Sweep sweep;
  const char* base = std::getenv("FABLEWICK_TEST_TMP");
  std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string tmpl = (root / "lexical-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  sweep.made.push_back(tmpl);
  return tmpl;
}

inline std::string gzip_member(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Writes the members one after another (a multi-member gzip file when more than one).
inline void write_gzip(const std::filesystem::path& path, const std::vector<std::string>& members) {
  std::ofstream f(path, std::ios::binary);
  for (const auto& m : members) {
    const std::string z = gzip_member(m);
    f.write(z.data(), static_cast<std::streamsize>(z.size()));
  }
}

inline void write_raw(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::unique_ptr<LocaleCollator> collator(const char* locale = "en") {
  auto c = LocaleCollator::create(locale);
  if (!c) throw std::runtime_error("collator");
  return std::move(*c);
}

}  // namespace lexical::testing
