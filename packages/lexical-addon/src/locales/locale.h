// Locale texts as the host sends them: the CJK test that picks the step plan and the matching
// mode, and our BCP 47 parser. The parser has two strictnesses: a language identifier
// (language, script, region, variants) for segmentation, and a full locale (with extensions)
// for the collator. Its failure texts are the four messages the host may see after the code.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace lexical {

// True when the text up to the first "-", ASCII-lowercased, is exactly "ja", "ko" or "zh".
bool is_cjk_locale(std::string_view locale) noexcept;

inline constexpr std::string_view kLanguageSubtagInvalid = "The given language subtag is invalid";
inline constexpr std::string_view kSubtagInvalid = "Invalid subtag";
inline constexpr std::string_view kExtensionInvalid = "Invalid extension";
inline constexpr std::string_view kExtensionDuplicated = "Duplicated extension";

// Ok, or the parser's message.
std::expected<void, std::string> parse_language_identifier(std::string_view text);
std::expected<void, std::string> parse_locale_identifier(std::string_view text);

}  // namespace lexical
