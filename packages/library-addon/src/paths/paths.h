// The file and path helpers every library operation goes through: host-path and package-path
// rules, slugs, reading with a size limit and a change check, exclusive durable creation,
// content hashes, UUID texts and the clock. Paths are walked from "/" without following
// links (fw::fs); each helper reports its first failure as one code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error_code.h"
#include "fs/fs.h"
#include "json/value.h"

namespace library {

struct SourceFile {
  std::string path;
  std::string content;
  bool operator==(const SourceFile&) const = default;
};
using Files = std::vector<SourceFile>;

inline constexpr size_t kJournalLimit = 200000;

// The walk rules for host paths: links are refused except the system links /var and /tmp
// of macOS ("private/var", "private/tmp").
const fw::fs::WalkOptions& host_walk();

bool is_absolute_host_path(std::string_view path);
std::string join_path(std::string_view dir, std::string_view rel);

Status ensure_safe_root_path(std::string_view path);
// Creates the folder with its missing parents (0700) and opens it.
Result<fw::fs::Fd> ensure_library_dir(std::string_view path);
Result<fw::fs::Fd> open_regular_file(std::string_view path);
Result<std::string> read_library_file(std::string_view path, size_t limit);
Status write_new_file(std::string_view path, std::string_view bytes);
void sync_path(std::string_view path);
Status write_package_files(std::string_view dir, const Files& files);

// Whether something exists at the path, following a final link; a failure of the check
// other than absence is tool_library_failed (tool_package_unsafe_path for a link on the way).
Result<bool> exists_following(std::string_view path);
// Removes the entry with everything in it: tool_library_failed when that fails.
Status remove_path_tree(std::string_view path);
Status rename_path(std::string_view from, std::string_view to);

Status is_safe_relative_path(std::string_view text);
Status check_slug(std::string_view text);
bool has_skill_file(const Files& files);
std::string content_hash(std::string_view bytes);
Status check_expected_hash(const fw::json::Value& record, const fw::json::Value& input);
bool is_uuid_text(std::string_view text);
uint64_t current_time_ms();
Result<std::string> new_uuid();

}  // namespace library
