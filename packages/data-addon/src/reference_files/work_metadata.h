// A reference work's metadata file ".reference-work.json": read, normalised, and rewritten in
// canonical form when it differs; an unusable one is removed (its bytes kept aside first).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/project_files.h"
#include "base/shared_names.h"
#include "json/value.h"

namespace data::reference_list {

inline constexpr std::string_view kMetadataFileName = project_files::kReferenceWorkName;
inline constexpr std::string_view kMetadataInvalid = "reference_work_metadata_invalid";
inline constexpr uint64_t kReferenceFileLimit = 67108864;  // 64 MiB

// The normalised metadata {"id","title","createdAt","order"[,"sourceUrl"]} of a work folder.
Result<json::Value> read_work_metadata(const std::string& project_root, const std::filesystem::path& work_folder);

// Removes a project file through a publication, only while it still holds `expected`; never a
// chapter document (".md" in any letter case).
Result<void> remove_metadata_file(const std::string& project_root, const std::filesystem::path& file,
                                  std::string_view expected);

// Keeps the stored bytes of a reference file under the recovery folder (with its audit line)
// before a read rewrites or removes it; refused under shared read before anything is written.
Result<void> keep_reference_file_aside(const std::string& project_root, const std::filesystem::path& file,
                                       std::string_view bytes, std::string_view action);

std::optional<std::string> source_url_of(const json::Value& value);

}  // namespace data::reference_list
