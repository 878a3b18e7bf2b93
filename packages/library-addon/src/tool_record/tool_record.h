// ToolRecord: the JSON description of one package, rebuilt from its files on every read.
// Its "contentHash" covers the file-list text (paths and contents in list order), so two
// packages share a hash exactly when they hold the same files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "errors/error_code.h"
#include "json/value.h"
#include "paths/paths.h"

namespace library {

using fw::json::Value;

Result<Value> build_tool_record(const Files& files, uint64_t updated);
Result<uint64_t> latest_modification_ms(std::string_view folder, const Files& files);
Result<std::pair<Value, Files>> read_tool_package(std::string_view folder);
Result<Value> read_tool_record(std::string_view folder);

// The compact [{"path":..,"content":..},...] text the package hash covers.
std::string file_list_text(const Files& files);
// "createdAt" as a number when it is a non-negative integer.
std::optional<uint64_t> record_created_at(const Value& record);
// Ascending "createdAt" (records without one first), then "id" bytes (missing first).
bool tool_record_order(const Value& a, const Value& b);
// Removes "content" from every element of "files".
void strip_file_contents(Value& record);
// An unsigned decimal with an optional leading "+"; below 2^53 when bounded.
std::optional<uint64_t> parse_decimal(std::string_view text, bool below_2_53);

}  // namespace library
