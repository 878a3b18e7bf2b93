// Unicode pieces the package rules need: full lower-case mapping (case clashes, search),
// White_Space trimming and code point counts. ICU does the Unicode work.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace library::text {

// Full Unicode lower-case mapping (root locale) of UTF-8 text.
std::string lower(std::string_view utf8);
// The text without Unicode White_Space characters at either end.
std::string_view trim(std::string_view utf8);
bool is_blank(std::string_view utf8);
// Number of Unicode scalar values.
size_t code_points(std::string_view utf8);

}  // namespace library::text
