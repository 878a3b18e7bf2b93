// Reads of the section cache tables that the documents action needs: one row by id, or all
// rows of a section. The tables and their queries belong to the project scanner; this gives
// its rows in the documents' terms, each read in a deferred transaction of its own unless the
// caller has one open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "sqlite/sqlite.h"

namespace data::documents {

struct CacheRow {
  std::string id;
  std::string filename;  // project-relative path
  std::string title;
  int64_t word_count = 0;
  double sort_order = 0;
  std::optional<std::string> volume_name;
  double file_mtime = 0;
  std::string content_hash;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> body_excerpt, anchor_beat_id, avatar, color, relationships, parent_location;
  std::optional<int64_t> size;
  bool operator==(const CacheRow&) const = default;
};

// "chapter_cache", "worldview_cache", "character_cache", "scene_cache"; other sections:
// "invalid_project_section".
Result<std::string_view> cache_table_for_section(std::string_view section);

Result<std::optional<CacheRow>> cache_row_for_id(sqlite::Connection& connection, std::string_view section,
                                                 std::string_view id);
// Every row of the section, by sort order then file name.
Result<std::vector<CacheRow>> load_section_cache(sqlite::Connection& connection, std::string_view section);

// The row as stored: its 17 snake_case columns.
json::Value cache_row_to_value(const CacheRow& row);
// The same form read back strictly (every column required, no other key; a null optional).
decode::Status decode_cache_row(const json::Value& value, CacheRow& out);

}  // namespace data::documents

template <>
struct data::decode::Decoder<data::documents::CacheRow> {
  static Status decode(const json::Value& v, data::documents::CacheRow& out, std::string_view) {
    return data::documents::decode_cache_row(v, out);
  }
};
