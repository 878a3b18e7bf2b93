// The path and file helpers: host-path and package-path rules, slugs, walks from "/" without
// following links, bounded reads, exclusive durable creation, hashes, UUID texts, the clock.
#include "paths/paths.h"

#include <time.h>

#include <cctype>

#include "base/sha256.h"
#include "base/utf8.h"

namespace library {

using fw::fs::Kind;
using fw::json::Value;

namespace {

// A missing folder falls under the general failure here, so callers that treat absence differently
// test for not_found first.
ErrorCode walk_code(const fw::fs::Error& e) {
  return e.kind == Kind::unsafe_path ? ErrorCode::tool_package_unsafe_path : ErrorCode::tool_library_failed;
}

// Covers the C0 controls, DEL and the C1 controls.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Windows reserves these names with any extension and in any case, so only the part before the
// first dot counts: "con.txt" and "Lpt1.md" match, "console" and "com10" do not.
bool is_device_name(std::string_view segment) {
  const std::string stem = ascii_upper(segment.substr(0, segment.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

// The cast matters because isxdigit is undefined for negative char values.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Checks the 8-4-4-4-12 layout alone; the version and variant digits may have any value.
bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

const fw::fs::WalkOptions& host_walk() {
  // On macOS /var and /tmp are themselves links into /private. The walks do not follow links, so
  // these two are named here.
  static const fw::fs::WalkOptions options{{{"var", "private/var"}, {"tmp", "private/tmp"}}};
  return options;
}

bool is_absolute_host_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Adds a slash only where dir does not end in one: "/a" and "/a/" with "b" both give "/a/b". An
// empty dir gives "/b".
std::string join_path(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

Status ensure_safe_root_path(std::string_view path) {
  if (auto r = fw::fs::check_path(path, host_walk()); !r) return fail(walk_code(r.error()));
  return {};
}

Result<fw::fs::Fd> ensure_library_dir(std::string_view path) {
  auto dir = fw::fs::open_dir(path, host_walk(), true);
  if (!dir) return fail(walk_code(dir.error()));
  return std::move(*dir);
}

// A missing file or parent folder is reported as a damaged library, not as a plain absence;
// callers for which absence is normal need exists_following. A link, a non-regular file or a file
// with several hard links is an unsafe path.
Result<fw::fs::Fd> open_regular_file(std::string_view path) {
  auto parent = fw::fs::open_parent(path, host_walk(), false);
  if (!parent) {
    const Kind k = parent.error().kind;
    if (k == Kind::not_found) return fail(ErrorCode::tool_library_damaged);
    return fail(walk_code(parent.error()));
  }
  auto file = fw::fs::open_regular_at(parent->dir.get(), parent->name);
  if (!file) {
    switch (file.error().kind) {
      case Kind::unsafe_path:
      case Kind::not_regular:
      case Kind::multiple_links: return fail(ErrorCode::tool_package_unsafe_path);
      default: return fail(ErrorCode::tool_library_damaged);
    }
  }
  return std::move(*file);
}

Result<std::string> read_library_file(std::string_view path, size_t limit) {
  auto file = TRY(open_regular_file(path));
  auto bytes = fw::fs::read_limited(file.get(), limit);
  if (!bytes) {
    switch (bytes.error().kind) {
      case Kind::too_large: return fail(ErrorCode::tool_package_too_large);
      // Answered with the same code as a stale expectedHash.
      case Kind::changed: return fail(ErrorCode::tool_conflict);
      default: return fail(ErrorCode::tool_library_damaged);
    }
  }
  return std::move(*bytes);
}

Status write_new_file(std::string_view path, std::string_view bytes) {
  TRY(ensure_safe_root_path(path));
  auto parent = fw::fs::open_parent(path, host_walk(), false);
  if (!parent) return fail(walk_code(parent.error()));
  if (!fw::fs::write_new_at(parent->dir.get(), parent->name, bytes)) return fail(ErrorCode::tool_library_failed);
  return {};
}

// Best effort: a folder that cannot be opened is skipped and the caller is not told.
void sync_path(std::string_view path) {
  if (auto dir = fw::fs::open_dir(path, host_walk(), false)) fw::fs::sync_fd(dir->get());
}

// Stops at the first failure and leaves the files written so far in place.
Status write_package_files(std::string_view dir, const Files& files) {
  auto root = TRY(ensure_library_dir(dir));
  for (const auto& file : files) {
    const size_t slash = file.path.rfind('/');
    // Owns the subfolder's descriptor until the file is written; parent merely borrows the number.
    // Declared inside the if, it would be closed before write_new_at uses it.
    fw::fs::Fd parent_holder;
    int parent = root.get();
    std::string leaf = file.path;
    if (slash != std::string::npos) {
      // For "docs/a/b.md" this handles "docs/a", and the leaf becomes "b.md".
      auto sub = fw::fs::make_dirs_at(root.get(), std::string_view(file.path).substr(0, slash));
      if (!sub) return fail(walk_code(sub.error()));
      parent_holder = std::move(*sub);
      parent = parent_holder.get();
      leaf = file.path.substr(slash + 1);
    }
    if (!fw::fs::write_new_at(parent, leaf, file.content)) return fail(ErrorCode::tool_library_failed);
  }
  fw::fs::sync_fd(root.get());
  return {};
}

// A missing parent folder is a plain false, the same as a missing name. Other failures are errors,
// so false means that absence was established.
Result<bool> exists_following(std::string_view path) {
  auto parent = fw::fs::open_parent(path, host_walk(), false);
  if (!parent) {
    if (parent.error().kind == Kind::not_found) return false;
    return fail(walk_code(parent.error()));
  }
  auto st = fw::fs::stat_at(parent->dir.get(), parent->name, true);
  if (st) return true;
  if (st.error().kind == Kind::not_found) return false;
  return fail(ErrorCode::tool_library_failed);
}

Status remove_path_tree(std::string_view path) {
  auto parent = fw::fs::open_parent(path, host_walk(), false);
  if (!parent) {
    // Nothing can be left below a missing parent, so the removal counts as done.
    if (parent.error().kind == Kind::not_found) return {};
    return fail(ErrorCode::tool_library_failed);
  }
  if (!fw::fs::remove_tree_at(parent->dir.get(), parent->name)) return fail(ErrorCode::tool_library_failed);
  return {};
}

// Both parent folders are held open and the rename works relative to them, so the path texts are
// not walked again in between. Each failure, an unsafe path included, gives the general code.
Status rename_path(std::string_view from, std::string_view to) {
  auto a = fw::fs::open_parent(from, host_walk(), false);
  auto b = fw::fs::open_parent(to, host_walk(), false);
  if (!a || !b) return fail(ErrorCode::tool_library_failed);
  if (!fw::fs::rename_at(a->dir.get(), a->name, b->dir.get(), b->name)) return fail(ErrorCode::tool_library_failed);
  return {};
}

// Lengths are in bytes. The text must already be valid UTF-8, which read_package_archive checks
// before calling, because the control test decodes characters.
Status is_safe_relative_path(std::string_view text) {
  const auto unsafe = fail(ErrorCode::tool_package_unsafe_path);
  if (text.empty() || text.size() > 240 || text.front() == '/') return unsafe;
  for (const char c : text) {
    if (c == '\\' || c == ':' || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|' || c == '\0') {
      return unsafe;
    }
  }
  size_t segments = 0;
  size_t i = 0;
  for (;;) {
    const size_t j = text.find('/', i);
    const std::string_view seg = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (++segments > 8) return unsafe;
    // An empty segment catches "a//b" and "a/", and has to be tested before front() and back() are
    // used. The leading dot covers ".", ".." and hidden names. Windows drops trailing spaces and
    // dots, so two such names could mean one file there.
    if (seg.empty() || seg.front() == '.' || seg.back() == ' ' || seg.back() == '.') return unsafe;
    // Tests code points, not bytes: "É" is stored as C3 89, and its second byte alone would look
    // like a C1 control.
    for (size_t k = 0; k < seg.size();) {
      const auto d = fw::utf8::decode(seg, k);
      if (is_control(d.cp)) return unsafe;
      k += d.len;
    }
    if (is_device_name(seg)) return unsafe;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return {};
}

// "my-skill-2" passes; "My-skill", "-a" and "a--b" do not.
Status check_slug(std::string_view text) {
  const auto invalid = fail(ErrorCode::tool_package_invalid);
  if (text.empty() || text.size() > 64 || text.front() == '-' || text.back() == '-') return invalid;
  if (text.find("--") != std::string_view::npos) return invalid;
  for (const char c : text) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return invalid;
  }
  // Still needed after the character test: "con" is made of allowed letters but is a device name,
  // and is refused with the unsafe-path code.
  return is_safe_relative_path(text);
}

bool has_skill_file(const Files& files) {
  for (const auto& f : files) {
    // Exact case and at the root: "docs/SKILL.md" does not count.
    if (f.path == "SKILL.md") return true;
  }
  return false;
}

std::string content_hash(std::string_view bytes) { return fw::sha256_tagged_hex(bytes); }

// Guards against changing a record that the caller saw in an older state. A missing or non-text
// expectedHash is a conflict just like a different one, while a record without its own hash is
// invalid.
Status check_expected_hash(const Value& record, const Value& input) {
  const Value* hash = record.get("contentHash");
  if (!hash || !hash->is_string()) return fail(ErrorCode::tool_package_invalid);
  const Value* expected = input.get("expectedHash");
  if (!expected || !expected->is_string() || *expected->as_string() != *hash->as_string()) {
    return fail(ErrorCode::tool_conflict);
  }
  return {};
}

// The length selects the form: 32 bare digits, 36 with hyphens, 38 in braces, or 45 with a
// 9-character URN prefix in any case. Other lengths fail inside is_hyphenated_uuid.
bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) {
    for (const char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45) {
    const std::string prefix = ascii_upper(s.substr(0, 9));
    return prefix == "URN:UUID:" && is_hyphenated_uuid(s.substr(9));
  }
  return is_hyphenated_uuid(s);
}

uint64_t current_time_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // A clock set before 1970 would wrap to a huge unsigned number.
  if (ts.tv_sec < 0) return 0;
  // Whole milliseconds, rounded down: 5 s and 250,900,000 ns give 5250.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

Result<std::string> new_uuid() {
  auto id = fw::fs::random_uuid_v4();
  if (!id) return fail(ErrorCode::tool_library_failed);
  return std::move(*id);
}

}  // namespace library
