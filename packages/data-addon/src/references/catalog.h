// A reference work's chapter catalog ".reference-catalog.json": the check every reader and
// writer applies (with the normalised copy it answers), the field-by-field repair of a damaged
// catalog, and the loader that hands out only catalogs passing the check: it rewrites a
// repairable file in normalised form and moves an unusable one aside, keeping the stored
// bytes under the recovery folder first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/project_files.h"
#include "base/shared_names.h"
#include "json/value.h"

namespace data::catalog {

inline constexpr std::string_view kCatalogFileName = project_files::kReferenceCatalogName;

// The normalised catalog, or none when the value fails the check.
std::optional<json::Value> validate_catalog(const json::Value& value);
std::optional<json::Value> validate_chapter_entry(const json::Value& value);
std::optional<json::Value> validate_cleaning_state(const json::Value& value);
bool validate_read_source(const json::Value& value);
bool is_valid_source_url(const json::Value* value);

// The repaired catalog of an object with a valid "sourceUrl"; none when even the repair does
// not pass the check.
std::optional<json::Value> repair_catalog(const json::Value& value);

struct LoadedCatalog {
  std::string bytes;  // the file's content after the call
  json::Value catalog;
};

Result<std::optional<LoadedCatalog>> load_normalized_catalog(const std::string& project_root,
                                                             const std::filesystem::path& file);
Result<std::optional<json::Value>> load_catalog_for_work(const std::string& project_root,
                                                         std::string_view folder_name);

}  // namespace data::catalog
