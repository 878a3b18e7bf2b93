// The CJK locale test and the BCP 47 parser in its two strictnesses (language identifier,
// full locale), with the four failure texts the host may see.
#include "locales/locale.h"

#include <algorithm>
#include <set>
#include <vector>

namespace lexical {

// Answers two questions about locale tags: whether the language is Japanese, Korean or Chinese,
// and whether a tag is well formed. The first looks just at the text before the first hyphen,
// ignoring case, so "zh-Hant" passes while "jpn" and "ja_JP" do not; it does not validate the
// rest. The second splits the tag at hyphens, takes language, script, region and variants from the
// front, and then either refuses leftovers or checks them as extensions. Validation is by shape
// alone, with no lookup in a registry of known subtags.
bool is_cjk_locale(std::string_view locale) noexcept {
  const auto dash = locale.find('-');
  const auto head = locale.substr(0, dash);
  if (head.size() != 2) return false;
  std::string lower;
  for (char c : head) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "ja" || lower == "ko" || lower == "zh";
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool all_of(std::string_view s, bool (*f)(char)) { return std::all_of(s.begin(), s.end(), f); }
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Four letters are excluded because that length is the shape of a script.
bool is_language(std::string_view s) {
  return ((s.size() >= 2 && s.size() <= 3) || (s.size() >= 5 && s.size() <= 8)) && all_of(s, is_alpha);
}
bool is_script(std::string_view s) { return s.size() == 4 && all_of(s, is_alpha); }
bool is_region(std::string_view s) {
  return (s.size() == 2 && all_of(s, is_alpha)) || (s.size() == 3 && all_of(s, is_digit));
}
// Four-character variants must start with a digit, as "1996" does, which keeps them apart from
// scripts such as "Latn".
bool is_variant(std::string_view s) {
  return ((s.size() >= 5 && s.size() <= 8) && all_of(s, is_alnum)) ||
         (s.size() == 4 && is_digit(s[0]) && all_of(s, is_alnum));
}
bool is_alnum_len(std::string_view s, size_t lo, size_t hi) {
  return s.size() >= lo && s.size() <= hi && all_of(s, is_alnum);
}

// Keeps empty pieces, so "en--US" gives "en", "" and "US", and the empty piece is refused later.
// Even empty text yields one piece, so the caller can read the first element without a check.
std::vector<std::string_view> split_subtags(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const auto dash = text.find('-', start);
    out.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

// Parses language, script, region and variants from subtags[0..]; returns the index of the
// first subtag it did not take, or an error message.
std::expected<size_t, std::string> parse_language_part(const std::vector<std::string_view>& tags) {
  // Needs at least one subtag. The optional parts below are tried in a fixed order, so a region
  // placed before a script ends the scan early and leaves the script untaken.
  if (!is_language(tags[0])) return std::unexpected(std::string(kLanguageSubtagInvalid));
  size_t i = 1;
  if (i < tags.size() && is_script(tags[i])) ++i;
  if (i < tags.size() && is_region(tags[i])) ++i;
  std::set<std::string> variants;
  while (i < tags.size() && is_variant(tags[i])) {
    // Compared in lower case, so a variant repeated in other letter case is still a duplicate.
    if (!variants.insert(lower(tags[i])).second) return std::unexpected(std::string(kSubtagInvalid));
    ++i;
  }
  return i;
}

// Unicode extension: attributes (3-8 alphanum) then keywords (key: alphanum + alpha, then
// types of 3-8 alphanum).
bool valid_unicode_extension(const std::vector<std::string_view>& body) {
  if (body.empty()) return false;
  size_t i = 0;
  while (i < body.size() && is_alnum_len(body[i], 3, 8)) ++i;
  std::set<std::string> keys;
  while (i < body.size()) {
    const auto key = body[i];
    // The attribute loop has taken the leading subtags of 3 to 8 characters, so what stands here
    // must be a key such as "ca". Its types are optional: a key followed directly by another key
    // is accepted.
    if (!(key.size() == 2 && is_alnum(key[0]) && is_alpha(key[1]))) return false;
    if (!keys.insert(lower(key)).second) return false;
    ++i;
    while (i < body.size() && is_alnum_len(body[i], 3, 8)) ++i;
  }
  return true;
}

// Transform extension: optional language identifier, then fields (alpha + digit key, one or
// more 3-8 alphanum values).
bool valid_transform_extension(const std::vector<std::string_view>& body) {
  if (body.empty()) return false;
  size_t i = 0;
  // A field key such as "h0" contains a digit and so is not mistaken for a language; the extension
  // may start with fields at once.
  if (is_language(body[0])) {
    std::vector<std::string_view> rest(body.begin(), body.end());
    auto taken = parse_language_part(rest);
    if (!taken) return false;
    // `rest` is a copy of the whole body, so the index returned for it is also valid in `body`.
    i = *taken;
  }
  while (i < body.size()) {
    const auto key = body[i];
    if (!(key.size() == 2 && is_alpha(key[0]) && is_digit(key[1]))) return false;
    ++i;
    size_t values = 0;
    while (i < body.size() && is_alnum_len(body[i], 3, 8)) { ++i; ++values; }
    if (values == 0) return false;
  }
  return true;
}

// For "en-US-u-ca-gregory" the language part takes two subtags, the singleton is "u", and its body
// is "ca" and "gregory". Without extensions allowed, the same text fails at "u".
std::expected<void, std::string> parse(std::string_view text, bool with_extensions) {
  const auto tags = split_subtags(text);
  auto taken = parse_language_part(tags);
  if (!taken) return std::unexpected(taken.error());
  size_t i = *taken;
  if (i == tags.size()) return {};
  if (!with_extensions) return std::unexpected(std::string(kSubtagInvalid));
  std::set<char> seen;
  while (i < tags.size()) {
    const auto singleton = tags[i];
    // Also catches what the language part left behind, such as the empty piece after the hyphen in
    // "en-".
    if (singleton.size() != 1 || !is_alnum(singleton[0])) return std::unexpected(std::string(kSubtagInvalid));
    const char s = lower(singleton)[0];
    ++i;
    std::vector<std::string_view> body;
    // Private use runs to the end of the text, single characters included, so no other extension
    // can follow it.
    if (s == 'x') {
      while (i < tags.size()) body.push_back(tags[i++]);
      if (body.empty() || !std::all_of(body.begin(), body.end(), [](auto t) { return is_alnum_len(t, 1, 8); }))
        return std::unexpected(std::string(kExtensionInvalid));
    } else {
      while (i < tags.size() && !(tags[i].size() == 1)) body.push_back(tags[i++]);
      bool ok;
      if (s == 'u') ok = valid_unicode_extension(body);
      else if (s == 't') ok = valid_transform_extension(body);
      else ok = !body.empty() && std::all_of(body.begin(), body.end(), [](auto t) { return is_alnum_len(t, 2, 8); });
      if (!ok) return std::unexpected(std::string(kExtensionInvalid));
    }
    // Tested after the body, so a repeated singleton with a bad body reports the invalid
    // extension: "en-a-bb-a-cc" is a duplicate, but "en-a-bb-a" is invalid.
    if (!seen.insert(s).second) return std::unexpected(std::string(kExtensionDuplicated));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> parse_language_identifier(std::string_view text) { return parse(text, false); }
std::expected<void, std::string> parse_locale_identifier(std::string_view text) { return parse(text, true); }

}  // namespace lexical
