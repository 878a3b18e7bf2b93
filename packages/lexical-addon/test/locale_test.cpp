/*
 * Drives the locale helpers from two tables. One lists which tags switch on CJK handling; the
 * other feeds the same text to a language identifier parser and a full locale parser and compares
 * the outcomes. In that table the two parsers part only where extensions come in.
 */
#include <gtest/gtest.h>

#include "locales/locale.h"

namespace lexical {
namespace {

// Case is ignored and only a dash separates subtags: zh_CN is one subtag, zh_CN, and so does not
// equal zh. The three-letter jpn is not mapped to ja.
TEST(CjkLocale, OnlyTheFirstDashSeparatedSubtagCounts) {
  struct Case {
    const char* locale;
    bool cjk;
  } cases[] = {{"zh-Hant-TW", true}, {"ZH", true}, {"Ja-JP", true}, {"ko", true}, {"zh_CN", false},
               {"jpn", false},       {"", false},  {"en", false},     {"j", false}};
  for (const auto& c : cases) EXPECT_EQ(is_cjk_locale(c.locale), c.cjk) << c.locale;
}

TEST(LocaleParser, LanguageIdentifierAndFullLocale) {
  struct Case {
    const char* text;
    const char* as_language_id;  // nullptr: accepted
    const char* as_locale;
  } cases[] = {
      {"en", nullptr, nullptr},
      {"zh-Hant-TW", nullptr, nullptr},
      {"de-CH-1996", nullptr, nullptr},
      {"en-419", nullptr, nullptr},
      {"en-u-co-phonebk", "Invalid subtag", nullptr},
      {"zh-u-co-pinyin-x-private", "Invalid subtag", nullptr},
      {"", "The given language subtag is invalid", "The given language subtag is invalid"},
      {"e", "The given language subtag is invalid", "The given language subtag is invalid"},
      {"en_US", "The given language subtag is invalid", "The given language subtag is invalid"},
      {"en-", "Invalid subtag", "Invalid subtag"},
      {"en--US", "Invalid subtag", "Invalid subtag"},
      {"en-US-toolongvariant", "Invalid subtag", "Invalid subtag"},
      {"de-1996-1996", "Invalid subtag", "Invalid subtag"},
      {"en-u", "Invalid subtag", "Invalid extension"},
      {"en-u-co-phonebk-u-ca-gregory", "Invalid subtag", "Duplicated extension"},
      {"en-t-0a", "Invalid subtag", "Invalid extension"},
  };
  for (const auto& c : cases) {
    const auto lang = parse_language_identifier(c.text);
    const auto full = parse_locale_identifier(c.text);
    // Gives an empty string on success, so a text accepted against expectation fails the
    // comparison below and error() is not called on a held value.
    auto message = [](const auto& r) { return r ? std::string() : r.error(); };
    if (c.as_language_id) EXPECT_EQ(message(lang), c.as_language_id) << c.text;
    else EXPECT_TRUE(lang.has_value()) << c.text;
    if (c.as_locale) EXPECT_EQ(message(full), c.as_locale) << c.text;
    else EXPECT_TRUE(full.has_value()) << c.text << ": " << message(full);
  }
}

}  // namespace
}  // namespace lexical
