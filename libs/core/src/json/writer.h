// Compact JSON text: no whitespace, members in insertion order, shortest round-trip floats
// in one fixed layout. Content hashes are taken over this text, so its bytes must never
// change for a given value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace fw::json {

// Appends the compact text of value to out.
void write_value(const Value& value, std::string& out);
std::string to_string(const Value& value);

// Appends the indented text of value, as the project's JSON files are stored: two spaces a
// level, each member or element on its own line, "name": value, empty arrays and objects as
// [] and {}; scalars as in the compact text. No final line feed.
void write_pretty(const Value& value, std::string& out);

// Pieces for writers that stream a reply without building a tree first.
// A JSON string literal: quotes, \" \\, \b \t \n \f \r, other controls as \u00xx; bytes
// that are not valid UTF-8 are written as U+FFFD (one per maximal invalid subpart).
void write_string(std::string_view text, std::string& out);
void write_u64(uint64_t n, std::string& out);
void write_i64(int64_t n, std::string& out);
// Shortest text that reads back to the same double: an integral value keeps ".0"
// (100.0), decimal notation from 1e-5 up to below 1e16 (0.00001, 123.5), otherwise
// exponent notation (1e21, 1.5e-7); NaN and infinities are written as null.
void write_f64(double d, std::string& out);
std::string format_f64(double d);

}  // namespace fw::json
