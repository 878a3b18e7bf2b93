// The section cache rows the file mutations read and the times they set on them. The scanner
// owns these tables and everything else about them; this is the narrow part the times
// operations need (find a document's row, list a section's rows, set a row's times).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "sqlite/sqlite.h"

namespace data::file_mutation {

struct CacheRow {
  std::string id;
  std::string filename;  // project-relative path
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// "chapter_cache", "character_cache", "scene_cache", "worldview_cache"; any other section is
// "invalid_project_section".
Result<std::string_view> cache_table_for_section(std::string_view section);
Result<std::vector<CacheRow>> load_section_cache(sqlite::Connection& connection, std::string_view section);
Result<std::optional<CacheRow>> cache_row(sqlite::Connection& connection, std::string_view section,
                                          std::string_view id);
// The cached title and (scene, worldview) colour of every row of the section.
struct TitleRow {
  std::string id, title, filename, content_hash;
  std::optional<std::string> color;
};
Result<std::vector<TitleRow>> load_section_titles(sqlite::Connection& connection, std::string_view section);
// Where the cache places a document: its file, its order and its volume; none without a row.
struct RowPlace {
  std::string filename;
  double sort_order = 0;
  std::optional<std::string> volume_name;
};
Result<std::optional<RowPlace>> row_place(sqlite::Connection& connection, std::string_view section,
                                          std::string_view id);
// Sets created_at and updated_at of the row with that id, inside the caller's transaction.
Result<void> set_cache_times(sqlite::Connection& connection, std::string_view section, std::string_view id,
                             uint64_t created_at, uint64_t updated_at);

}  // namespace data::file_mutation
