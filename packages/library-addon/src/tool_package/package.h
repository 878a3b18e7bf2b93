// Tool packages: the whole-package rules (limits, safe and case-consistent paths), the
// SKILL.md grammar, reading a package folder or a zip archive into a checked, path-sorted
// list of files, writing a deterministic archive, and stamping a tool's identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error_code.h"
#include "json/value.h"
#include "paths/paths.h"

namespace library {

inline constexpr size_t kMaxFiles = 64;
inline constexpr size_t kMaxFileBytes = 200000;
inline constexpr size_t kMaxPackageBytes = 2000000;
inline constexpr size_t kMaxArchiveBytes = 8000000;
inline constexpr size_t kMaxFolderEntries = 512;
inline constexpr size_t kMaxFrontMatterBytes = 16000;

struct SkillDocument {
  fw::json::Value front_matter;  // a mapping with a valid "name" and "description"
  std::string body;
};

// Checks the list against the package rules and sorts it by path (byte order).
Status validate_package_files(Files& files);
Result<SkillDocument> parse_skill_document(const Files& files);

// A package folder: checked and sorted files.
Result<Files> read_package_folder(std::string_view folder);
// A package archive: checked, sorted, and its SKILL.md parsed.
Result<Files> read_package_archive(std::string_view path);

// Writes the files as a new archive at destination (which must not exist): one Deflate
// entry per file in list order, fixed date and modes, so equal files give equal bytes.
Status write_package_archive(std::string_view destination, const Files& files);
// The archive bytes themselves.
Result<std::string> build_package_archive(const Files& files);

// Writes id and creation time into SKILL.md's metadata unless they are already there.
Status stamp_package_identity(Files& files, std::string_view id, uint64_t created_at);

// "---\n" + YAML + "---\n" + body.
Result<std::string> render_front_matter(const fw::json::Value& front_matter, std::string_view body);

}  // namespace library
