// Request texts are limited in user-perceived characters (extended grapheme clusters), not
// bytes; and diagnostic records are written with their keys sorted.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/value.h"

namespace fw::model_server {

// The largest number of characters a prompt, an option text or an embedding input may hold.
inline constexpr size_t kMaximumTextCharacters = 128'000;

// Whether the UTF-8 text holds at most limit extended grapheme clusters.
bool within_characters(std::string_view text, size_t limit);

// A copy with the members of every object, at every depth, in byte order of their keys.
json::Value with_sorted_keys(const json::Value& value);

}  // namespace fw::model_server
