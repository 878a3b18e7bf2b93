// Reads of the section cache tables that the documents action needs: one row by id, or all
// rows of a section. The tables and their queries belong to the project scanner; this gives
// its rows in the documents' terms, each read in a deferred transaction of its own unless the
// caller has one open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "scanner/scanner_types.h"
#include "sqlite/sqlite.h"

namespace data::documents {

// The one row record, the scanner's: a row read from the cache carries exactly its section's
// extra columns.
using CacheRow = scanner::CacheRow;

// "chapter_cache", "worldview_cache", "character_cache", "scene_cache"; other sections:
// "invalid_project_section".
Result<std::string_view> cache_table_for_section(std::string_view section);

Result<std::optional<CacheRow>> cache_row_for_id(sqlite::Connection& connection, std::string_view section,
                                                 std::string_view id);
// Every row of the section, by sort order then file name.
Result<std::vector<CacheRow>> load_section_cache(sqlite::Connection& connection, std::string_view section);
// The same rows with only what an outline shows of them (the scanner's).
using OutlineRow = scanner::OutlineRow;
Result<std::vector<OutlineRow>> load_section_outline(sqlite::Connection& connection, std::string_view section);

// The same two reads, kept for the connection and answered again while its change counters
// (sqlite::ChangeCount) are those they were read under: any commit by another connection, any
// row changed or schema changed by this one reads them again. Inside a transaction the caller
// opened nothing is kept or answered again (a rollback there would bring back rows the counters
// cannot tell from the ones kept).
Result<std::shared_ptr<const std::vector<CacheRow>>> kept_section_cache(sqlite::Connection& connection,
                                                                         std::string_view section);
Result<std::shared_ptr<const std::vector<OutlineRow>>> kept_section_outline(sqlite::Connection& connection,
                                                                            std::string_view section);

// The row's JSON image and its reader (the scanner's).
json::Value cache_row_to_value(const CacheRow& row);
decode::Status decode_cache_row(const json::Value& value, CacheRow& out);

}  // namespace data::documents

