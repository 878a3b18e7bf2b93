// The text of the first UTF-8 fault in bytes, as every module reports an undecodable file:
// "invalid utf-8 sequence of 1 bytes from index 3" (the length of the maximal invalid
// subpart), or "incomplete utf-8 byte sequence from index 7" when the text ends inside a
// sequence that was well-formed so far. Empty for valid text.
#pragma once

#include <string>
#include <string_view>

namespace data {

std::string utf8_error_text(std::string_view bytes);

}  // namespace data
