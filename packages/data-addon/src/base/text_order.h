// Text order as the host sees it: a locale collator for names shown to the writer, and the
// order and length of texts in UTF-16 code units, the units in which the JavaScript host
// compares strings and counts offsets. Texts are UTF-8 throughout the addon.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unicode/uversion.h>

#include "base/data_error.h"

U_NAMESPACE_BEGIN
class Collator;
U_NAMESPACE_END

namespace data {

// A comparison object for one locale. It belongs to its caller; a const Collator may be used
// from several threads at once.
class Collator {
 public:
  explicit Collator(std::unique_ptr<icu::Collator> impl) noexcept;
  Collator(Collator&&) noexcept;
  Collator& operator=(Collator&&) noexcept;
  ~Collator();

  // Order of two UTF-8 texts under the locale's collation (equivalent texts compare equal;
  // callers add their own tie-breaks). Ill-formed UTF-8 reads as U+FFFD.
  std::weak_ordering compare(std::string_view a, std::string_view b) const;
  bool less(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }

 private:
  std::unique_ptr<icu::Collator> impl_;
};

// A collator for a BCP 47 tag ("en", "de-DE", "sv", "de-u-co-phonebk", "en-u-kn"), with the
// locale's own strength and options; collation keywords of the tag's "-u-" extension are
// honoured. "local_data_locale_invalid" for a tag that does not parse (empty, or a first
// subtag that is not a language); "local_data_collator_failed" when it cannot be built.
Result<Collator> locale_collator(std::string_view locale_tag);

// Order of two texts compared as sequences of unsigned UTF-16 code units, the JavaScript
// default string order. Differs from byte order only where a character at or above U+10000
// meets one from U+E000 to U+FFFF: the surrogate sorts first.
std::strong_ordering compare_utf16_code_units(std::string_view a, std::string_view b) noexcept;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF); `utf8::is_valid`.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Length in UTF-16 code units: 1 per character below U+10000, 2 for every other;
// `utf8::utf16_length`.
size_t utf16_len(std::string_view text) noexcept;

// The parts before and after the first occurrence of the character (which belongs to
// neither), or nothing when it does not occur.
std::optional<std::pair<std::string_view, std::string_view>> split_once_char(std::string_view text,
                                                                             char32_t ch) noexcept;

// Joins like a path join: an absolute component replaces the base; otherwise the component is
// appended with a "/" between, unless the base is empty or already ends in "/".
std::string path_join_owned(std::string_view base, std::string component);

}  // namespace data
