// The outline folder "outlines/" on disk: strict and tolerant reads, the per-file read for
// other modules, the normalisation of a node list into a two-level tree, its content hash,
// the structure object the host reads, and the save that stages the whole outline into a
// caller's publication.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "outline/outline_files.h"
#include "publication/publication.h"
#include "request/source_records.h"

namespace data::outline {

inline constexpr std::string_view kStructureSymlink = "outline_structure_symlink";
inline constexpr std::string_view kInvalidRevision = "invalid_outline_structure_revision";
inline constexpr std::string_view kVolumeInvalid = "outline_volume_invalid";
inline constexpr std::string_view kStateMissing = "outline_state_missing";
inline constexpr std::string_view kParentNotVolume = "outline_parent_not_volume";
inline constexpr std::string_view kStateFileName = project_files::kOutlineStateName;

struct Structure {
  uint64_t revision = 0;
  json::Value updated_at{uint64_t{0}};
  std::vector<OutlineNode> nodes;
};

struct StateRecord {
  uint64_t revision = 0;
  json::Value updated_at{uint64_t{0}};
};

// Nodes of each volume file as written, and the files that could not be read or parsed;
// paths relative to the project ("outlines/<name>").
struct OutlineFileListing {
  std::vector<std::pair<std::string, std::vector<OutlineNode>>> files;
  std::vector<std::string> damaged;
};

// The labels of the project language ("settings/.novel.json" key "language"); English when
// the file or the language is missing, unreadable or not listed.
Labels localized_volume_chapter_labels(const std::string& root);

// "outlines" under the root, no symbolic link allowed in any existing component.
Result<std::string> outline_folder(const std::string& root);

Result<bool> check_outline_dir(const std::string& folder);
// Absolute paths of the ".md" entries other than the state file, in directory order.
Result<std::vector<std::string>> list_outline_files(const std::string& folder);
Result<std::optional<StateRecord>> read_state_file(const std::string& folder);
Result<void> read_volumes(const std::string& root);
Result<Structure> read_structure(const std::string& root, const std::string& locale,
                                 std::vector<source::Warning>& warnings);
Result<OutlineFileListing> read_outline_file(const std::string& root);
Result<std::vector<OutlineNode>> validate_structure(const std::vector<json::Value>& values,
                                                    const std::string& locale, bool strict);
Result<std::string> content_hash(const std::vector<OutlineNode>& nodes);
Result<json::Value> structure_to_json(const std::string& root, const Structure& structure);
Result<void> save(const std::string& root, const Structure& structure, publication::Publication& pub);

void push_warning(std::vector<source::Warning>& warnings, const DataError& error, std::string_view path);

// The nodes in sibling order: sortOrder, then createdAt in IEEE total order; stable.
void sort_siblings(std::vector<const OutlineNode*>& nodes);

}  // namespace data::outline
