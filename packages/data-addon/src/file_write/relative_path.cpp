// Project-relative path validation and resolution under the canonical root.
#include "file_write/relative_path.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "file_write/errors.h"
#include "file_write/internal.h"
#include "file_write/probe.h"
#include "base/utf8.h"
#include "base/shared_names.h"

namespace data {

using namespace file_write;
using namespace file_write::detail;

bool is_valid_path_segment(std::string_view segment) noexcept {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return segment.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

namespace {

// The operating system's resolution of a path (links, "." and ".." resolved). Returns the
// errno value on failure.
std::expected<std::string, int> real_path(const std::string& path) {
  if (auto held = held_root_path(path)) return std::move(*held);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Component-wise: `path` is `root` or lies below it.
bool is_under(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace

std::vector<std::string_view> split_path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

Result<std::string> canonical_project_root(std::string_view project_root) {
  auto real = real_path(std::string(project_root));
  if (!real) return fail(DataError::from_io_error(error_codes::kIoFailed, real.error()));
  return std::move(*real);
}

namespace {

// resolve_project_relative_path, also answering the status its walk took of the last
// component when every component was there (none when one was missing).
Result<std::string> resolve_relative_walk(std::string_view project_root, std::string_view relative_path,
                                          bool reject_symlinks, std::optional<struct stat>* last) {
  std::string text(relative_path);
  for (char& c : text)
    if (c == '\\') c = '/';
  if (!text.empty() && text.front() == '/') return fail(kInvalidRelativePath);
  const auto segments = split_path_segments(text);
  for (const auto segment : segments)
    if (!is_valid_path_segment(segment)) return fail(kInvalidRelativePath);
  if (text.size() > 1 && text[1] == ':') return fail(kInvalidRelativePath);

  const std::string root_c = TRY(c_path(project_root));
  const auto root = real_path(root_c);
  if (!root) return fail_io(root.error());

  std::string built = *root;
  // The folder that holds the last component, when a walk of this operation keeps it open
  // (WalkedFolderScope) or it is the held root: that walk refused a link at every step down to
  // it, so only the last component is examined, relative to it. A link there is refused, or
  // (links allowed) takes the walk below for its resolution.
  {
    std::string whole = built;
    for (const auto segment : segments) {
      if (whole.back() != '/') whole += '/';
      whole += segment;
    }
    const size_t slash = whole.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : whole.substr(0, slash);
    int kept = walked_folder_descriptor(parent);
    if (kept < 0 && segments.size() == 1) kept = held_root_descriptor(parent);
    if (kept >= 0) {
      const auto st = TRY(lstat_at_optional(kept, segments.back()));
      if (!st || !S_ISLNK(st->st_mode)) {
        if (last != nullptr) *last = st;
        return whole;
      }
      if (reject_symlinks) return fail(kSymlinkEscape);
    }
  }
  bool examining = true;
  // While no component so far is a link, `built` (the real root and plain names, none "." or
  // "..") is its own resolution and needs no call to the system's; past a link every prefix is
  // resolved again.
  bool through_link = false;
  for (const auto segment : segments) {
    if (built.back() != '/') built += '/';
    built += segment;
    if (!examining) continue;
    const auto st = TRY(lstat_optional(built));
    if (last != nullptr) *last = st;
    if (!st) {
      examining = false;  // nothing deeper can exist
      continue;
    }
    if (reject_symlinks) {
      if (S_ISLNK(st->st_mode)) return fail(kSymlinkEscape);
    } else {
      through_link = through_link || S_ISLNK(st->st_mode);
      if (!through_link) continue;
      const auto resolved = real_path(built);
      if (!resolved) return fail_io(resolved.error());
      if (!is_under(*resolved, *root)) return fail(kSymlinkEscape);
    }
  }
  return built;
}

}  // namespace

Result<std::string> resolve_project_relative_path(std::string_view project_root, std::string_view relative_path,
                                                  bool reject_symlinks) {
  return resolve_relative_walk(project_root, relative_path, reject_symlinks, nullptr);
}

}  // namespace data

namespace data::file_write {

namespace {

bool is_dot_or_empty(std::string_view c) { return c.empty() || c == "."; }

// Drops leading and trailing "/" and "." components; inner ones stay for the segment test.
std::string_view trim_rest(std::string_view rest) {
  for (;;) {
    const size_t j = rest.find('/');
    const std::string_view first = rest.substr(0, j);
    if (rest.empty() || !is_dot_or_empty(first)) break;
    rest = j == std::string_view::npos ? std::string_view() : rest.substr(j + 1);
  }
  for (;;) {
    const size_t j = rest.rfind('/');
    const std::string_view last = j == std::string_view::npos ? rest : rest.substr(j + 1);
    if (rest.empty() || !is_dot_or_empty(last)) break;
    rest = j == std::string_view::npos ? std::string_view() : rest.substr(0, j);
  }
  return rest;
}

}  // namespace

Result<std::string> resolve_path_under_root(std::string_view canonical_root, std::string_view path) {
  TRY(create_private_dirs(canonical_root, false));
  const auto root_components = absolute_components(canonical_root);
  const std::string root = join_components(root_components, root_components.size());
  if (path.empty() || path.front() != '/') return fail(kInvalidRelativePath);
  for (const auto& c : absolute_components(path))
    if (c == "..") return fail(kInvalidRelativePath);
  TRY(c_path(path));

  // The first prefix, ending at a component boundary, that resolves to the root. "/" comes
  // first; "." components end no prefix.
  std::vector<size_t> ends{1};
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) != ".") ends.push_back(j);
    i = j;
  }
  std::optional<size_t> prefix_end;
  // A path spelled below the root: every shorter prefix of the canonical root is a canonical
  // folder of its own and cannot resolve to the root, so the root is the first prefix that
  // can, and the one resolution to make (unless it no longer resolves to itself).
  if (root != "/" && path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    const auto resolved = real_path(root);
    if (resolved && *resolved == root) prefix_end = root.size();
  }
  if (!prefix_end) for (const size_t end : ends) {
    const auto resolved = real_path(std::string(path.substr(0, end)));
    if (!resolved) {
      if (resolved.error() == ENOENT) return fail(kInvalidRelativePath);
      return fail_io(resolved.error());
    }
    if (*resolved == root) {
      prefix_end = end;
      break;
    }
  }
  if (!prefix_end) return fail(kInvalidRelativePath);

  const std::string prefix(path.substr(0, *prefix_end));
  // The held root was reached from "/" through real folders when its scope began.
  if (held_root_descriptor(prefix) < 0) {
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) return fail_errno();
    if (S_ISLNK(st.st_mode)) return fail(kInvalidRelativePath);
  }

  const std::string_view rest = trim_rest(path.substr(*prefix_end));
  if (rest.empty()) return root;
  if (!utf8::is_valid(rest)) return fail(kInvalidRelativePath);
  // The walk's own status of the target stands for a second one: nothing happened between.
  std::optional<struct stat> target;
  const std::string result = TRY(resolve_relative_walk(root, rest, true, &target));

  if (!target) return result;
  if (S_ISREG(target->st_mode)) {
    TRY(regular_file_identity_from(result, *target));
  } else if (S_ISDIR(target->st_mode)) {
    TRY(create_private_dirs(result, false));
  } else {
    return fail(kNotRegular);
  }
  return result;
}

}  // namespace data::file_write
