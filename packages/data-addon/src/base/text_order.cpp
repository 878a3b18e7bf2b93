// Collation through ICU, and UTF-16 code-unit order computed directly on UTF-8.
#include "base/text_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <array>

#include "base/data_error.h"
#include "base/utf8.h"
#include "base/shared_names.h"

namespace data {

Collator::Collator(std::unique_ptr<icu::Collator> impl) noexcept : impl_(std::move(impl)) {}
Collator::Collator(Collator&&) noexcept = default;
Collator& Collator::operator=(Collator&&) noexcept = default;
Collator::~Collator() = default;

std::weak_ordering Collator::compare(std::string_view a, std::string_view b) const {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = impl_->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                                icu::StringPiece(b.data(), static_cast<int32_t>(b.size())),
                                                status);
  if (r == UCOL_LESS) return std::weak_ordering::less;
  if (r == UCOL_GREATER) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The language subtag of BCP 47: 2-3 or 5-8 letters (4 letters is reserved, 1 letter marks
// private use or grandfathered forms, which name no language).
bool is_language_subtag(std::string_view s) {
  if (!((s.size() >= 2 && s.size() <= 3) || (s.size() >= 5 && s.size() <= 8))) return false;
  for (char c : s)
    if (!is_alpha(c)) return false;
  return true;
}

}  // namespace

Result<Collator> locale_collator(std::string_view locale_tag) {
  if (locale_tag.empty()) return fail(DataError::from_locale_error("the locale tag is empty"));
  const std::string_view first = locale_tag.substr(0, locale_tag.find('-'));
  if (!is_language_subtag(first)) return fail(DataError::from_locale_error("the language subtag is invalid"));
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(
      icu::StringPiece(locale_tag.data(), static_cast<int32_t>(locale_tag.size())), status);
  if (U_FAILURE(status) || locale.isBogus())
    return fail(DataError::from_locale_error(std::string("the locale tag is not well-formed: ") + u_errorName(status)));
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator)
    return fail(DataError::from_collator_error(error_codes::kCollatorFailed, std::string("cannot build the collator: ") + u_errorName(status)));
  return Collator(std::move(collator));
}

namespace {

// Decodes the code point that starts at s[i]; ill-formed input reads one byte as U+FFFD.
char32_t decode_at(std::string_view s, size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0xFFFD;
  char32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// The UTF-16 units of one code point; returns how many (1 or 2).
int to_utf16(char32_t cp, std::array<uint16_t, 2>& units) noexcept {
  if (cp < 0x10000) {
    units[0] = static_cast<uint16_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  units[0] = static_cast<uint16_t>(0xD800 + (cp >> 10));
  units[1] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

}  // namespace

std::strong_ordering compare_utf16_code_units(std::string_view a, std::string_view b) noexcept {
  // Equal bytes mean equal code points, so only the character holding the first differing
  // byte decides; back up to its first byte (the bytes before it are common to both).
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == a.size() || i == b.size()) return a.size() <=> b.size();
  while (i > 0 && ((static_cast<unsigned char>(a[i]) & 0xC0) == 0x80 ||
                   (static_cast<unsigned char>(b[i]) & 0xC0) == 0x80))
    --i;
  const char32_t ca = decode_at(a, i);
  const char32_t cb = decode_at(b, i);
  // Two different byte runs that both read as U+FFFD are ill-formed UTF-8, which the host
  // never sends; byte order keeps the order total for them.
  if (ca == cb) return a <=> b;
  std::array<uint16_t, 2> ua{}, ub{};
  const int na = to_utf16(ca, ua);
  const int nb = to_utf16(cb, ub);
  if (ua[0] != ub[0]) return ua[0] <=> ub[0];
  if (na != nb) return na <=> nb;
  return ua[1] <=> ub[1];
}

bool is_valid_utf8(std::string_view bytes) noexcept { return utf8::is_valid(bytes); }

size_t utf16_len(std::string_view text) noexcept { return utf8::utf16_length(text); }

std::optional<std::pair<std::string_view, std::string_view>> split_once_char(std::string_view text,
                                                                             char32_t ch) noexcept {
  char buf[4];
  size_t len;
  if (ch < 0x80) {
    buf[0] = static_cast<char>(ch);
    len = 1;
  } else if (ch < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (ch >> 6));
    buf[1] = static_cast<char>(0x80 | (ch & 0x3F));
    len = 2;
  } else if (ch < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (ch >> 12));
    buf[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (ch & 0x3F));
    len = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (ch >> 18));
    buf[1] = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (ch & 0x3F));
    len = 4;
  }
  const size_t at = text.find(std::string_view(buf, len));
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + len)};
}

std::string path_join_owned(std::string_view base, std::string component) {
  if (!component.empty() && component.front() == '/') return component;
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += component;
  return out;
}

}  // namespace data
