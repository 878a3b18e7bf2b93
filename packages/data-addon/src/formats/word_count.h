// The one word count of the system, for fiction in any script: each Han, Hiragana,
// Katakana and Hangul character is a word, elsewhere a word is a run of letters, digits
// and marks (joined across ' - U+02BC U+2019), and each pictographic emoji counts one.
#pragma once

#include <cstdint>
#include <string_view>

namespace data::markdown {

uint64_t count_words(std::string_view text);

// Alphabetic, Decimal_Number or Mark, and not of the Han, Hiragana, Katakana or Hangul
// script.
bool is_word_char(char32_t c);

}  // namespace data::markdown
