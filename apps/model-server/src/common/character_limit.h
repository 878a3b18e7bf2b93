// Request texts are limited in user-perceived characters (extended grapheme clusters), not
// bytes: the limit and its count, one ICU segmentation.
#pragma once

#include <cstddef>
#include <string_view>

namespace fw::model_server {

// The largest number of characters a prompt, an option text or an embedding input may hold.
inline constexpr size_t kMaximumTextCharacters = 128'000;

// Whether the UTF-8 text holds at most limit extended grapheme clusters.
bool within_characters(std::string_view text, size_t limit);

}  // namespace fw::model_server
