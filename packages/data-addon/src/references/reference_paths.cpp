/*
 * Judges a path by its text alone, walking its "/"-separated segments without touching the disk;
 * the first bad segment refuses the whole path.
 */
#include "references/reference_paths.h"

namespace data::references {

bool is_safe_relative_path(std::string_view path) noexcept {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A trailing "/" is refused here too: "id/a/" ends in an empty segment.
    if (segment.empty() || segment.front() == '.') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace data::references
