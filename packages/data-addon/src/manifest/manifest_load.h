// Reading section manifests into entry trees, and describing a section folder as the same
// tree. A readable manifest whose content is not in its canonical form is rewritten in that
// form as it is read. A manifest whose bytes cannot be read as a YAML document (not UTF-8, not
// YAML) is damaged: it is never taken as empty, because a later write would then record the
// folder order in place of the user's and lose the arrangement. Writers refuse to replace a
// damaged manifest unless asked to on purpose.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "manifest/manifest_files.h"

namespace data::manifest {

struct ManifestContent {
  std::string raw;
  json::Value value;
};

// What a manifest file holds: missing, readable (raw bytes and the first YAML document as
// JSON), or damaged (the text of what made it unreadable: "code" or "code:message").
struct ManifestRead {
  enum class State { Missing, Present, Damaged };
  State state = State::Missing;
  ManifestContent content;
  std::string damage;
};

// Reads the file at the resolved path. Read failures other than a missing file ("project_file_
// changed", refusals of non-regular files) are returned; "local_data_io_failed", bytes that are
// not UTF-8 and text that is not YAML make the manifest damaged.
Result<ManifestRead> read_manifest_value(const std::string& path);

// Where a manifest's bytes are kept before a read rewrites it in its canonical form.
inline constexpr std::string_view kRecoveryCopyFolder = project_files::kManifestsRecoveryFolder;

// Writes the canonical form over a readable manifest whose parsed value differs from it
// (objects compared regardless of key order, numbers only within the same kind), after a
// byte-exact copy of the file went to the recovery folder.
Result<void> rewrite_if_changed(std::string_view project_root, const std::string& path, const ManifestContent& content,
                                const json::Value& canonical);

// The stored manifest of a plain section (chapters, characters, scene); the worldview is
// "invalid_project_section" here.
struct SectionManifestLoad {
  enum class State { Missing, Loaded, Damaged };
  State state = State::Missing;
  Entries entries;
  std::string damage;
};
Result<SectionManifestLoad> load_section_manifest(std::string_view project_root, std::string_view section);
// Forgets the loads kept by file status (load_section_manifest answers a manifest whose file
// has not changed since it was last loaded from that load), so the next one reads the file,
// and the folder listings kept by folder status, so the next scan lists each folder again.
void forget_kept_manifest_loads();

// The stored manifest of a section as it is on disk, without the canonical rewrite (for
// checks that must not write); for the worldview, the index and its own entries.
Result<SectionManifestLoad> read_section_state(std::string_view project_root, std::string_view section);

// The section folder as an entry tree: folders (not starting with "." and not "_assets") and
// ".md" files, each level sorted folders first, then by the locale's collation. A missing
// folder is an empty tree. A symbolic link named like a document: "local_data_path_invalid".
Result<Entries> scan_section_tree(std::string_view project_root, std::string_view section, std::string_view locale);

// The entries of a section folder that the scan lists but no path reaches: folders and ".md"
// files whose names are not UTF-8, as project-relative paths with the invalid sequences
// replaced (the form the scanned tree names them in). A folder so named is not entered.
Result<std::vector<std::string>> unusable_section_names(std::string_view project_root, std::string_view section);

// The guard of every change to a section's documents: "manifest_damaged" (details
// {"section"}) when the section's stored manifest cannot be read (for the worldview: the
// index or any map manifest).
Result<void> load_checked(std::string_view project_root, std::string_view section, std::string_view locale);

// The error text of a failure: "code" or "code:message".
std::string error_text(const DataError& error);

}  // namespace data::manifest
