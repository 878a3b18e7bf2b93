// The literal matcher of text search and replace: the query escaped into a PCRE2 pattern
// (UTF, Unicode properties, simple case folding when case is ignored), the optional
// whole-word rule over Latin-script words, left-to-right matches without overlap, literal
// replacement, and the excerpt of one match in UTF-16 units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/data_error.h"

namespace data::search {

inline constexpr std::string_view kSearchPatternInvalid = "search_pattern_invalid";

struct CompiledPattern;

struct SearchMatcher {
  std::shared_ptr<const CompiledPattern> pattern;
  // Present only when whole-word matching applies (a query of Latin-script words).
  std::shared_ptr<const CompiledPattern> word_class;
};

using Match = std::pair<size_t, size_t>;  // byte offsets [start, end)

Result<SearchMatcher> build_matcher(std::string_view query, bool case_sensitive, bool whole_word);

// The next accepted match at or after byte `from`; `from` is moved past every occurrence
// looked at, rejected ones included. None when the text holds no further occurrence.
Result<std::optional<Match>> next_match(const SearchMatcher& matcher, std::string_view text, size_t& from);
Result<std::vector<Match>> find_matches(const SearchMatcher& matcher, std::string_view text);
// The number of accepted matches in the text, holding only the first `keep` of them (in
// `first`): a text with very many matches costs no memory per match.
Result<uint64_t> count_matches(const SearchMatcher& matcher, std::string_view text, size_t keep,
                               std::vector<Match>& first);
// Whether the text holds at least one accepted match.
Result<bool> has_match(const SearchMatcher& matcher, std::string_view text);

struct Replaced {
  std::string text;
  uint64_t count = 0;
};
Result<Replaced> replace_matches(const SearchMatcher& matcher, std::string_view text, std::string_view replacement);

// Whether the text contains a character with a case (\p{Cased}).
bool has_cased_character(std::string_view text);

struct Snippet {
  uint64_t line_number = 0;
  std::string text;
  uint64_t start = 0;
  uint64_t end = 0;
};
// The excerpt of the line holding the match, positions in UTF-16 units of the excerpt.
Snippet make_snippet(std::string_view text, Match match);

}  // namespace data::search
