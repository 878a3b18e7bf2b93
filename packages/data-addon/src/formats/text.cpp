// Trimming, UTF-16 measures, file-name sanitising and free names. The file-name steps run
// in a fixed order that later steps rely on (the break-space collapse before the forbidden
// runs, the length cut before the reserved-name suffix); see sanitize_file_name.
#include "formats/text.h"

#include <chrono>
#include <cstring>
#include <algorithm>
#include <memory>
#include <unordered_set>

#include <re2/re2.h>
#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "base/text_order.h"
#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::text {

// Walks UTF-8 text one character at a time to trim it, measure it in UTF-16 units, clean it into a
// file name or split it into search tokens, and looks for a free name in a folder.
// sanitize_file_name is a chain in which each helper works on what the step before left, with a
// shortcut for plain ASCII names. The two cursor functions share a Utf16Cursor that the caller
// keeps between calls, and its offsets have a meaning just for the text they were counted in.
// unique_path_segment stands apart and learns about existing entries through a probe.
bool is_trim_char(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

namespace {

// Walks inwards from both ends. When every character is in the set, the first loop takes begin to
// s.size(), the second does not start, and the result is an empty view. The result points into the
// caller's text and lives no longer than that text.
template <class InSet>
std::string_view trim_by(std::string_view s, InSet in_set) noexcept {
  size_t begin = 0;
  while (begin < s.size()) {
    utf8::Decoded d = utf8::decode(s, begin);
    if (!in_set(d.cp)) break;
    begin += d.len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = utf8::previous_start(s, end);
    if (!in_set(utf8::decode(s, start).cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string nfkc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  // The sink appends to out while ICU works, so a failure may leave part of a text there. That is
  // why the input is returned here and not out.
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

std::string_view trim(std::string_view s) noexcept { return trim_by(s, is_trim_char); }

bool is_white_space(char32_t c) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view s) noexcept { return trim_by(s, is_white_space); }

std::string truncate_utf16(std::string_view s, size_t max_units) {
  size_t units = 0;
  size_t i = 0;
  while (i < s.size()) {
    utf8::Decoded d = utf8::decode(s, i);
    units += utf8::utf16_units(d.cp);
    // The units of the character are added before the test, so one that would cross the limit is
    // left out whole. With max_units 2, an "a" followed by an emoji outside the BMP counts 1, then
    // 3, and just "a" is kept.
    if (units > max_units) break;
    i += d.len;
  }
  return std::string(s.substr(0, i));
}

size_t advance_utf16_cursor(std::string_view s, size_t byte_offset, Utf16Cursor& cursor) {
  // The count runs forwards, so an offset behind the cursor starts again from the beginning of s.
  if (byte_offset < cursor.byte_offset) cursor = Utf16Cursor{};
  size_t units = cursor.utf16_offset;
  const size_t end = std::min(byte_offset, s.size());
  if (cursor.byte_offset < end) units += utf8::utf16_length(s.substr(cursor.byte_offset, end - cursor.byte_offset));
  // Stores byte_offset as it was asked for, even when it lies past the end of s and the count
  // stopped at s.size(). seek_utf16_cursor therefore checks a cursor against s.size() before it
  // walks on from it.
  cursor = Utf16Cursor{byte_offset, units};
  return units;
}

std::optional<size_t> seek_utf16_cursor(std::string_view s, size_t units, Utf16Cursor& cursor) {
  if (units < cursor.utf16_offset || cursor.byte_offset > s.size()) cursor = Utf16Cursor{};
  size_t byte = cursor.byte_offset;
  size_t unit = cursor.utf16_offset;
  while (unit < units && byte < s.size()) {
    const unsigned char lead = static_cast<unsigned char>(s[byte]);
    // An ASCII byte is one byte and one UTF-16 unit, so it can be counted without decoding.
    if (lead < 0x80) {
      ++unit;
      ++byte;
      continue;
    }
    const utf8::Decoded d = utf8::decode(s, byte);
    if (unit + utf8::utf16_units(d.cp) > units) break;  // the offset falls inside this character
    unit += utf8::utf16_units(d.cp);
    byte += d.len;
  }
  cursor = Utf16Cursor{byte, unit};
  // The walk stops short of units in two cases: s ended first, or the next character is a
  // surrogate pair that would step over it. The cursor was already stored above, so a later call
  // can go on from the last boundary.
  if (unit != units) return std::nullopt;
  return byte;
}

namespace {

// Narrower than is_trim_char: U+000B and U+000C are left to the forbidden-character step, and
// U+2028, U+2029 and U+FEFF to replace_controls. The plain space is not listed either, so double
// spaces stay until join_trim_set_pieces.
bool is_break_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_forbidden(char c) {
  // The first test also catches NUL, which strchr would otherwise match as the end of its list.
  // Bytes of non-ASCII characters are 0x80 or more and match neither test, so callers can go byte
  // by byte without splitting a character.
  return static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"/\\|?*", c) != nullptr;
}

std::string nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr,
                   status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

void strip_trailing_dots_and_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

std::string collapse_break_spaces(std::string_view s) {
  std::string out;
  bool in_run = false;
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::decode(s, i);
    if (is_break_space(d.cp)) {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      utf8::append(out, d.cp);  // a malformed byte leaves as U+FFFD
      in_run = false;
    }
    i += d.len;
  }
  return out;
}

// A run of two or more forbidden characters keeps only its last one, so that step 7 later
// gives one replacement for the whole run.
std::string collapse_forbidden_runs(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (!is_forbidden(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i;
    while (j < s.size() && is_forbidden(s[j])) ++j;
    // For example "a<>b" becomes "a>b" here and "a_b" once the forbidden characters are replaced.
    out.push_back(s[j - 1]);
    i = j;
  }
  return out;
}

// The first match of "^\.+[\\/]|^\.+$" becomes the replacement.
void replace_leading_dots(std::string& s, std::string_view replacement) {
  size_t n = 0;
  while (n < s.size() && s[n] == '.') ++n;
  if (n == 0) return;
  // The dots go together with the slash after them: "../x" with "_" becomes "_x". Dots followed by
  // anything else are kept, so ".env" stays as it is.
  if (n < s.size() && (s[n] == '/' || s[n] == '\\')) {
    s.replace(0, n + 1, replacement);
  } else if (n == s.size()) {
    s.assign(replacement);
  }
}

std::string replace_forbidden_chars(std::string_view s, std::string_view replacement) {
  std::string out;
  for (char c : s) {
    if (is_forbidden(c)) out.append(replacement);
    else out.push_back(c);
  }
  return out;
}

bool is_control_class(char32_t c) {
  // This range takes in U+FFFD, so the malformed bytes that collapse_break_spaces turned into it
  // end up as the replacement too.
  if (c >= 0xFFF0 && c <= 0xFFFF) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
         type == U_PARAGRAPH_SEPARATOR;
}

// Controls, format characters and line/paragraph separators each become the replacement;
// the zero width joiner stays so that joined emoji sequences survive.
std::string replace_controls(std::string_view s, std::string_view replacement) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::decode(s, i);
    if (d.cp != 0x200D && is_control_class(d.cp)) out.append(replacement);
    else out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

// Keeps whole extended grapheme clusters of the stem within the budget left beside the
// extension; the extension itself is never shortened.
std::string cut_to_length(const std::string& s, size_t max_units) {
  const size_t dot = s.rfind('.');
  const std::string stem = dot == std::string::npos ? s : s.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : s.substr(dot);
  const size_t ext_units = utf16_len(ext);
  // An extension as long as max_units or longer leaves a budget of 0, which drops the whole stem;
  // testing this first keeps the subtraction from wrapping.
  const size_t budget = ext_units >= max_units ? 0 : max_units - ext_units;

  icu::UnicodeString u = icu::UnicodeString::fromUTF8(stem);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  int32_t keep = 0;
  if (U_SUCCESS(status)) {
    it->setText(u);
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
      // Boundaries are counted in UTF-16 units, as the budget is. With max_units 7, the stem "ab"
      // plus a two-unit emoji and the extension ".txt" have a budget of 3; the boundaries are 1, 2
      // and 4, so keep ends at 2 and the name is "ab.txt".
      if (static_cast<size_t>(b) > budget) break;
      keep = b;
    }
  } else {
    // Without a break iterator the cut is by plain units, which may fall inside a cluster.
    keep = static_cast<int32_t>(std::min<size_t>(budget, static_cast<size_t>(u.length())));
  }
  std::string cut;
  u.tempSubString(0, keep).toUTF8String(cut);
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + ext;
}

RE2::Options pattern_options() {
  RE2::Options o;
  o.set_max_mem(8 << 20);
  o.set_log_errors(false);
  return o;
}

// Device names that Windows reserves in any letter case, with or without an extension.
const RE2& reserved_name_pattern() {
  static const RE2 re(
      "(?i)^(?:con|prn|aux|nul|conin\\$|conout\\$|com[0-9\u00B9\u00B2\u00B3]|lpt[0-9\u00B9\u00B2\u00B3]) *(?:\\..*)?$",
      pattern_options());
  return re;
}

void add_reserved_suffix(std::string& s, std::string_view replacement) {
  if (!RE2::FullMatch(s, reserved_name_pattern())) return;
  // The first dot counts here, not the last, since the pattern allows anything after it:
  // "nul.tar.gz" becomes "nul_.tar.gz". Spaces before the dot go as well, so "aux .txt" becomes
  // "aux_.txt". An empty replacement would leave the name reserved, hence the "!".
  const size_t dot = s.find('.');
  std::string stem = dot == std::string::npos ? s : s.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : s.substr(dot);
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  s = stem + std::string(replacement.empty() ? std::string_view("!") : replacement) + ext;
  strip_trailing_dots_and_spaces(s);
}

// Cuts at each trim-set character and joins the pieces that are not empty with one space, which
// also trims both ends. In "a  b" the second space finds end equal to piece, adds nothing, and the
// result is "a b".
std::string join_trim_set_pieces(std::string_view s) {
  std::string out;
  size_t piece = 0;
  auto flush = [&](size_t end) {
    if (end > piece) {
      if (!out.empty()) out.push_back(' ');
      out.append(s.substr(piece, end - piece));
    }
  };
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::decode(s, i);
    if (is_trim_char(d.cp)) {
      flush(i);
      piece = i + d.len;
    }
    i += d.len;
  }
  flush(s.size());
  return out;
}

}  // namespace

namespace {

// Whether every step of sanitize_file_name leaves `title` as it is: ASCII letters, digits,
// "_" and "-" in words joined by single spaces (nothing to trim, normalise, collapse, replace
// or strip), within `max_units`, and no reserved device name (the only ones such a name could
// spell are exactly "con", "prn", "aux", "nul", "comN" and "lptN" in any letter case).
bool is_plain_file_name(std::string_view title, size_t max_units) {
  // In ASCII text bytes and UTF-16 units are the same number, and a title with any other byte
  // fails the loop below, so size() can be compared with max_units directly.
  if (title.empty() || title.size() > max_units || title.front() == ' ' || title.back() == ' ') return false;
  char previous = 0;
  for (char c : title) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
    if (!word && (c != ' ' || previous == ' ')) return false;
    previous = c;
  }
  if (title.size() != 3 && title.size() != 4) return true;
  std::string lower(title);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return false;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '0' && lower[3] <= '9')
    return false;
  return true;
}

}  // namespace

std::string sanitize_file_name(std::string_view title, size_t max_units,
                               std::string_view replacement) {
  if (is_plain_file_name(title, max_units)) return std::string(title);
  std::string s = nfc(trim(title));
  s = collapse_break_spaces(s);
  // With an empty replacement the forbidden characters simply vanish, so a run needs no
  // collapsing.
  if (!replacement.empty()) s = collapse_forbidden_runs(s);
  strip_trailing_dots_and_spaces(s);
  replace_leading_dots(s, replacement);
  s = replace_forbidden_chars(s, replacement);
  s = replace_controls(s, replacement);
  strip_trailing_dots_and_spaces(s);
  // A title of dots alone is empty by now and becomes the replacement. With an empty replacement
  // it stays empty through the remaining steps and ends as "untitled".
  if (s.empty() && !replacement.empty()) s = std::string(replacement);
  if (utf16_len(s) > max_units) s = cut_to_length(s, max_units);
  // The cut can expose a dot or space at the end that was inside the name before.
  strip_trailing_dots_and_spaces(s);
  // Runs after the cut because a cut can produce a device name: "console" cut to 3 units is "con",
  // which becomes "con_".
  add_reserved_suffix(s, replacement);
  // Removing characters can bring spaces together: with an empty replacement "a / b" is "a  b" by
  // now and leaves here as "a b".
  s = join_trim_set_pieces(s);
  if (s.empty()) return "untitled";
  return s;
}

std::string lower_case(std::string_view s) {
  std::string out;
  // Pure ASCII needs no ICU: A to Z are its only capitals and no letter changes the length of the
  // text.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The root locale: ICU applies the final-sigma context, and no language's tailoring.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

namespace {

// word finds the runs. cjk_char and cjk_run then decide together whether a run is split: a number
// alone has no CJK character and Latin letters beside Han fail cjk_run, so both stay whole tokens.
struct TokenExpressions {
  RE2 cjk_char{"[\\p{Han}\\p{Hiragana}\\p{Katakana}\\p{Hangul}]"};
  RE2 cjk_run{"^[\\p{Han}\\p{Hiragana}\\p{Katakana}\\p{Hangul}\\p{N}\\p{M}_]+$"};
  RE2 word{"([\\p{L}\\p{M}\\p{N}_]+)"};
};

const TokenExpressions& token_expressions() {
  static const TokenExpressions expressions;
  return expressions;
}

}  // namespace

std::vector<std::string> query_tokens(std::string_view s) {
  constexpr size_t kMaxTokens = 64;
  const TokenExpressions& e = token_expressions();
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string token) {
    // seen filters repeats while the vector keeps the order. The limit is tested here as well as
    // in the outer loop, because one long CJK run can add many pairs.
    if (tokens.size() < kMaxTokens && seen.insert(token).second) tokens.push_back(std::move(token));
  };
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece match;
  while (tokens.size() < kMaxTokens && RE2::FindAndConsume(&input, e.word, &match)) {
    std::string token = lower_case(std::string_view(match.data(), match.size()));
    std::vector<size_t> starts;
    for (size_t i = 0; i < token.size(); i += utf8::decode(token, i).len) starts.push_back(i);
    if (starts.size() > 2 && RE2::PartialMatch(token, e.cjk_char) && RE2::FullMatch(token, e.cjk_run)) {
      starts.push_back(token.size());
      // With the end added to starts, each pair runs from one start to the second one after it.
      // Three Han characters of 3 bytes have starts 0, 3, 6 and 9, which gives the pairs at 0 to 6
      // and 3 to 9.
      for (size_t k = 0; k + 2 < starts.size(); ++k) add(token.substr(starts[k], starts[k + 2] - starts[k]));
    } else {
      add(std::move(token));
    }
  }
  return tokens;
}

}  // namespace data::text

namespace data {

namespace {

// An empty dir gives the bare name, without a leading slash that would make it absolute.
std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

Result<bool> probe_entry(const std::string& path) { return file_write::probe_path(path); }

}  // namespace

Result<std::string> unique_path_segment(std::string_view parent_dir, std::string_view wanted,
                                        std::optional<std::string_view> current) {
  return unique_path_segment(parent_dir, wanted, current, probe_entry);
}

Result<std::string> unique_path_segment(std::string_view parent_dir, std::string_view wanted,
                                        std::optional<std::string_view> current,
                                        const PathProbe& probe) {
  if (!is_valid_path_segment(wanted)) return fail(std::string(kInvalidProjectPathSegment));
  // Tested before the probe, which would find the entry itself and report its own name as taken.
  if (current && *current == wanted) return std::string(wanted);
  if (!TRY(probe(join_path(parent_dir, wanted)))) return std::string(wanted);
  // The number goes before the last dot, so "a.tar.gz" becomes "a.tar (1).gz"; a name without a
  // dot gets it at the end.
  const size_t dot = wanted.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? wanted : wanted.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : wanted.substr(dot);
  auto candidate = [&](long long n) {
    return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
  };
  for (int n = 1; n <= 999; ++n) {
    std::string name = candidate(n);
    // An entry already called "a (1).txt" that asks for a taken "a.txt" keeps its name here and
    // does not move on to "a (2).txt".
    if (current && *current == name) return name;
    if (!TRY(probe(join_path(parent_dir, name)))) return name;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return candidate(static_cast<long long>(now));
}

std::optional<std::string_view> strip_marker_prefix(std::string_view text,
                                                    std::string_view prefix) noexcept {
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  // The separators begin with different bytes, so at most one can match and their order does not
  // matter. After the prefix "Note", "Note: a" gives "a" and "Note:a" gives nothing. A separator
  // with no text after it gives an empty view, which is not the same as no match.
  for (std::string_view sep : {std::string_view(": "), std::string_view("\u00A0: "),
                               std::string_view("\u3000"), std::string_view(" "),
                               std::string_view(". ")}) {
    if (rest.starts_with(sep)) return rest.substr(sep.size());
  }
  return std::nullopt;
}

}  // namespace data
