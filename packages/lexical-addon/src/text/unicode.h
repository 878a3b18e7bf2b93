// The Unicode operations every stage shares, over ICU: normalization, full case mapping,
// White_Space, Script, and the module's own letter and mark tests (frozen at Unicode 8.0).
#pragma once

#include <string>
#include <string_view>

namespace lexical::unicode {

std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);
// Full default lowercase mapping (root locale), final sigma included.
std::string to_lower(std::string_view text);
bool is_white_space(char32_t c) noexcept;
std::string_view trim_white_space(std::string_view text) noexcept;
// Letter: Lu, Ll, Lt, Lm, Lo as of Unicode 8.0, plus the listed ideograph, Hangul and
// Tangut ranges. Mark: Mn, Mc, Me as of Unicode 8.0.
bool is_letter(char32_t c) noexcept;
bool is_mark(char32_t c) noexcept;
// Script property (not Script_Extensions) is Han, Hiragana, Katakana or Hangul.
bool is_cjk_script(char32_t c) noexcept;
// The uppercase full mapping of c is c itself (uppercase and caseless letters).
bool uppercases_to_itself(char32_t c) noexcept;
size_t utf16_length(std::string_view text) noexcept;
size_t count_chars(std::string_view text) noexcept;

}  // namespace lexical::unicode
