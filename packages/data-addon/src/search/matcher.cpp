// The literal matcher over PCRE2 (an escaped pattern, JIT when the engine takes it), whole
// words in the Latin sense only, non-overlapping matches and replacement, and the UTF-16
// measures and excerpts the replies use.
#include "search/matcher.h"

// Turns a query into a compiled PCRE2 pattern with build_matcher, then walks a text from left to
// right with it. Searching, counting and replacing all run through next_accepted, which takes raw
// hits from next_occurrence, drops those that fail the whole-word test and moves the caller's byte
// position `from` forward. Each search entry point makes its own match data and only reads the
// matcher. Offsets stay in UTF-8 bytes until make_snippet converts them to UTF-16 units. The code
// unit width has to be defined before pcre2.h is included, because the header maps its generic
// names to the 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace data::search {

// Owns the compiled code and frees it once, when the last shared_ptr goes; copies of a
// SearchMatcher share one instance. pcre2_code_free accepts null, so an instance without code can
// be destroyed too.
struct CompiledPattern {
  pcre2_code* code = nullptr;
  ~CompiledPattern() { pcre2_code_free(code); }
};

namespace {

// Added to every pattern. UCP makes \s and the caseless rules follow Unicode properties.
// MATCH_INVALID_UTF lets a text with broken bytes be searched, the broken bytes simply never
// matching, instead of failing the whole call. It does not relax the check on the pattern, so a
// query that is not valid UTF-8 fails in compile.
constexpr uint32_t kUtfOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

Result<std::shared_ptr<const CompiledPattern>> compile(std::string_view pattern, uint32_t options) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                       options | kUtfOptions, &code, &offset, nullptr);
  if (compiled == nullptr) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    // The message length is negative when PCRE2 has no text for the code or the buffer is too
    // small, hence the fixed fallback.
    std::string text = n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n))
                             : std::string("pattern could not be compiled");
    return fail(DataError::with_owned_message(kSearchPatternInvalid, std::move(text)));
  }
  // The JIT is a speed-up only: a pattern it cannot take runs interpreted.
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  auto out = std::make_shared<CompiledPattern>();
  out->code = compiled;
  return std::shared_ptr<const CompiledPattern>(std::move(out));
}

// A literal pattern: every ASCII character other than a letter or digit is escaped (a
// backslash before such a character always stands for the character itself).
std::string escape_literal(std::string_view query) {
  std::string out;
  out.reserve(query.size() * 2);
  for (char c : query) {
    auto u = static_cast<unsigned char>(c);
    bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    // Letters and digits must stay bare, since a backslash would give some of them a special
    // meaning (\d, \b). Bytes from 0x80 up belong to multi-byte characters and pass unchanged, as
    // a backslash between them would break the UTF-8. The query a.b becomes a\.b.
    if (u < 0x80 && !alnum) out += '\\';
    out += c;
  }
  return out;
}

// Result storage sized for one pattern, reused from one match to the next within a call. It is not
// copyable because the destructor frees the block. Creation can fail and leave `data` null, so it
// is tested before use.
struct MatchData {
  explicit MatchData(const CompiledPattern& pattern)
      : data(pcre2_match_data_create_from_pattern(pattern.code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// The next occurrence at or after `from`; none at the end. Engine failures other than "no
// match" (a match limit) are reported as an invalid pattern.
Result<std::optional<Match>> next_occurrence(const CompiledPattern& pattern, MatchData& md, std::string_view text,
                                             size_t from) {
  if (md.data == nullptr) return fail(DataError::with_message(kSearchPatternInvalid, "out of memory"));
  // The whole text is passed with `from` as start offset, not a substring, so the reported offsets
  // count from the start of the text. PCRE2 reports an offset beyond the text as an error, which
  // the loop bound in next_accepted prevents.
  int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md.data,
                       nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>();
  if (rc < 0) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(rc, buffer, sizeof buffer);
    return fail(DataError::with_owned_message(
        kSearchPatternInvalid, n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n))
                                     : std::string("match failed")));
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  // The first pair of the offset vector is the whole match, as start and exclusive end.
  return std::optional<Match>(Match{ov[0], ov[1]});
}

// Bytes taken by the character at `i`, which must lie inside the text. A stray continuation byte,
// a sequence cut off by the end or a lead byte without its continuation bytes gives 1, so callers
// always advance. C3 A9 gives 2, a lone C3 gives 1.
size_t utf8_length_at(std::string_view text, size_t i) {
  auto u = static_cast<unsigned char>(text[i]);
  size_t n = u < 0x80 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
  if (i + n > text.size()) n = 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// The character ending just before byte `end`.
std::string_view char_before(std::string_view text, size_t end) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, four bytes at most so that a
  // run of broken bytes stays bounded. `end` must be above 0. For C3 A9 with `end` 2, `start` goes
  // from 1 to 0.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return text.substr(start, end - start);
}

bool char_in_class(const CompiledPattern& word_class, std::string_view ch) {
  // The class pattern needs match data of its own; the caller's block still serves the search
  // pattern.
  MatchData md(word_class);
  if (md.data == nullptr) return false;
  return pcre2_match(word_class.code, reinterpret_cast<PCRE2_SPTR>(ch.data()), ch.size(), 0, 0, md.data, nullptr) >= 0;
}

// The whole-word test looks only at the characters touching the match, and the edges of the text
// count as boundaries. For the query cat, cats is rejected because s is in the class, while a
// Cyrillic letter right after cat is not in it and lets the match stand.
bool accepted(const SearchMatcher& matcher, std::string_view text, Match m) {
  if (!matcher.word_class) return true;
  if (m.first > 0 && char_in_class(*matcher.word_class, char_before(text, m.first))) return false;
  if (m.second < text.size() && char_in_class(*matcher.word_class, text.substr(m.second, utf8_length_at(text, m.second))))
    return false;
  return true;
}

Result<std::optional<Match>> next_accepted(const SearchMatcher& matcher, MatchData& md, std::string_view text,
                                           size_t& from) {
  while (from <= text.size()) {
    auto found = TRY(next_occurrence(*matcher.pattern, md, text, from));
    if (!found) {
      // One past the end keeps a further call with the same `from` from searching again: the loop
      // condition fails and it returns none at once.
      from = text.size() + 1;
      return std::optional<Match>();
    }
    // A rejected occurrence is consumed whole; the query is never empty.
    from = std::max(found->second, found->first + 1);
    if (accepted(matcher, text, *found)) return found;
  }
  return std::optional<Match>();
}

// Decodes one UTF-8 character at `i` (an invalid byte reads as U+FFFD of length 1).
char32_t decode_at(std::string_view text, size_t i, size_t& len) {
  len = utf8_length_at(text, i);
  auto u = static_cast<unsigned char>(text[i]);
  if (len == 1) return u < 0x80 ? u : 0xFFFD;
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t cp = u & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

std::u16string to_utf16(std::string_view text) {
  // Never more UTF-16 units than UTF-8 bytes: write into place, then trim.
  std::u16string out(text.size(), u'\0');
  char16_t* to = out.data();
  for (size_t i = 0; i < text.size();) {
    auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) {
      *to++ = u;
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = decode_at(text, i, len);
    i += len;
    if (cp >= 0x10000) {
      // A surrogate pair carries the value less 0x10000, ten bits in each half: U+1F600 leaves
      // 0xF600 and becomes D83D DE00.
      cp -= 0x10000;
      *to++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *to++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *to++ = static_cast<char16_t>(cp);
    }
  }
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

// Each further byte carries six bits, highest first: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 units back to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string from_utf16(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Counts without building the string. It has to agree with the size of to_utf16 for the same text,
// because make_snippet uses these counts as indexes into that string.
uint64_t utf16_length(std::string_view text) {
  uint64_t n = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = decode_at(text, i, len);
    i += len;
    n += cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

}  // namespace

Result<SearchMatcher> build_matcher(std::string_view query, bool case_sensitive, bool whole_word) {
  SearchMatcher matcher;
  matcher.pattern = TRY(compile(escape_literal(query), case_sensitive ? 0 : PCRE2_CASELESS));
  if (whole_word) {
    // A query holding a letter of another script (Han, Cyrillic, Greek, ...) has no word
    // boundaries in the Latin sense: whole-word matching is then not applied.
    auto foreign = TRY(compile(R"([^\p{Latin}\p{N}\p{M}\p{P}\p{Z}\p{S}\s])", 0));
    // Sized for the script test, not for the search pattern. One character outside the listed
    // classes is enough to leave word_class empty, and accepted then lets every occurrence
    // through.
    MatchData md(*foreign);
    size_t from = 0;
    bool has_foreign = TRY(next_occurrence(*foreign, md, query, from)).has_value();
    // Anchored at both ends because it is run on one character at a time. Digits, combining marks
    // and the underscore count as parts of a word.
    if (!has_foreign) matcher.word_class = TRY(compile(R"(^[\p{Latin}\p{N}\p{M}_]$)", 0));
  }
  return matcher;
}

// The position lives with the caller: start `from` at 0 and pass it back unchanged with the same
// text. Match data is created on each call, whereas find_matches creates it once for the whole
// text.
Result<std::optional<Match>> next_match(const SearchMatcher& matcher, std::string_view text, size_t& from) {
  MatchData md(*matcher.pattern);
  return next_accepted(matcher, md, text, from);
}

Result<std::vector<Match>> find_matches(const SearchMatcher& matcher, std::string_view text) {
  MatchData md(*matcher.pattern);
  std::vector<Match> out;
  size_t from = 0;
  while (auto m = TRY(next_accepted(matcher, md, text, from))) out.push_back(*m);
  return out;
}

Result<uint64_t> count_matches(const SearchMatcher& matcher, std::string_view text, size_t keep,
                               std::vector<Match>& first) {
  MatchData md(*matcher.pattern);
  first.clear();
  uint64_t count = 0;
  size_t from = 0;
  while (auto m = TRY(next_accepted(matcher, md, text, from))) {
    // Counting goes on after the list is full: with `keep` 2 and five matches, `first` holds two
    // and the result is 5.
    if (first.size() < keep) first.push_back(*m);
    ++count;
  }
  return count;
}

Result<bool> has_match(const SearchMatcher& matcher, std::string_view text) {
  MatchData md(*matcher.pattern);
  size_t from = 0;
  return TRY(next_accepted(matcher, md, text, from)).has_value();
}

Result<Replaced> replace_matches(const SearchMatcher& matcher, std::string_view text, std::string_view replacement) {
  // Built while the matches are found: no list of them is kept.
  MatchData md(*matcher.pattern);
  Replaced out;
  // `at` marks how far the text has been copied, `from` how far it has been searched. They differ
  // after a rejected occurrence, which is then copied with the text before the next match:
  // replacing the whole word cat by dog in "cats cat" gives "cats dog" with a count of 1.
  size_t at = 0;
  size_t from = 0;
  while (auto m = TRY(next_accepted(matcher, md, text, from))) {
    out.text.append(text.substr(at, m->first - at));
    // Inserted as it is, so $1 or a backslash has no special meaning, and inserted text is not
    // searched again.
    out.text.append(replacement);
    at = m->second;
    ++out.count;
  }
  out.text.append(text.substr(at));
  return out;
}

// Stops at the first cased character. Broken bytes decode to U+FFFD, which has no case, so they do
// not count.
bool has_cased_character(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = decode_at(text, i, len);
    i += len;
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED)) return true;
  }
  return false;
}

Snippet make_snippet(std::string_view text, Match match) {
  Snippet out;
  size_t line_start = 0;
  // At offset 0 the subtraction below would wrap round and search the whole text. Starting one
  // byte before the match also keeps a line feed that begins the match from being taken as the
  // start of its line.
  if (match.first > 0) {
    size_t feed = text.rfind('\n', match.first - 1);
    if (feed != std::string_view::npos) line_start = feed + 1;
  }
  size_t line_end = text.find('\n', match.first);
  if (line_end == std::string_view::npos) line_end = text.size();
  out.line_number = 1 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + match.first, '\n'));

  uint64_t p = utf16_length(text.substr(line_start, match.first - line_start));
  uint64_t m = utf16_length(text.substr(match.first, match.second - match.first));
  std::u16string line = to_utf16(text.substr(line_start, line_end - line_start));
  uint64_t length = line.size();
  // Keeps up to 25 units before the match and 40 after it. With p = 30, m = 5 and a line of 100
  // units, the cut runs from 5 to 75, both ends get an ellipsis, and the match stands at 26 to 31.
  uint64_t from = p > 25 ? p - 25 : 0;
  uint64_t to = std::min<uint64_t>(length, p + m + 40);
  bool lead = p > 25;
  if (lead) out.text = "\u2026";
  // A cut can split a surrogate pair. The half left over becomes U+FFFD, which is also one unit,
  // so the positions below still hold.
  out.text += from_utf16(std::u16string_view(line).substr(from, to - from));
  if (p + m + 40 < length) out.text += "\u2026";
  // The leading ellipsis is a single UTF-16 unit, hence the shift by 1.
  out.start = std::min<uint64_t>(p, 25) + (lead ? 1 : 0);
  out.end = out.start + m;
  return out;
}

}  // namespace data::search
