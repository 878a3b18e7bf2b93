// The one word count of the system, for fiction in any script: each Han, Hiragana,
// Katakana and Hangul character is a word, elsewhere a word is a run of letters, digits
// and marks (joined across ' - U+02BC U+2019), and each pictographic emoji counts one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace data::markdown {

uint64_t count_words(std::string_view text);

// A word count that composes: the tally of two texts joined is the tally of the joined
// text, so the words of every element of a page come from its children's tallies in one
// pass. Whether a letter starts a word depends only on the two characters before it (a
// letter, or a joiner after a letter, continues one), so a tally keeps the kinds of its
// first and last two characters. Texts must hold whole characters.
struct WordTally {
  enum class Kind : uint8_t { Other, Letter, Joiner };  // Letter: is_word_char
  uint64_t words = 0;
  uint8_t chars = 0;                                        // characters seen, at most 2
  std::array<Kind, 2> first{Kind::Other, Kind::Other};      // the first, then the second
  std::array<Kind, 2> last{Kind::Other, Kind::Other};       // the last, then the one before
};
WordTally tally_words(std::string_view text);
WordTally join(const WordTally& before, const WordTally& after);

// Alphabetic, Decimal_Number or Mark, and not of the Han, Hiragana, Katakana or Hangul
// script.
bool is_word_char(char32_t c);

}  // namespace data::markdown
