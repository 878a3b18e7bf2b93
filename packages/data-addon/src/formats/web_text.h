// Small building blocks of the web capture: selecting in a parsed page, reading and
// measuring element text, the two character classes the capture rules count with (page
// whitespace = the trim set, private-use characters), normalising extracted text, and
// making addresses and titles safe inside a Markdown link. All pure but unwrap_element.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "formats/url.h"
#include "formats/html.h"

namespace data::web_source {

inline constexpr size_t kMaxCaptureBytes = 80'000'000;
inline constexpr size_t kMaxCaptureUtf16 = 20'000'000;

// A fixed selector text of the capture rules, parsed once at its call site. The texts are
// constants of this module, so a parse failure is a programming error caught by the tests.
#define WEB_SOURCE_SELECTOR(text)                                        \
  ([]() -> const ::data::html::Selector& {                               \
    static const ::data::html::Selector selector = *::data::html::Selector::parse(text); \
    return selector;                                                     \
  }())

// Elements matching `selector` below `scope` (the whole page when null), in document order.
// A selector text that does not parse selects nothing.
std::vector<html::Node*> select_all(html::Document& page, html::Node* scope, std::string_view selector);
// The same with an already parsed selector.
std::vector<html::Node*> select_all(html::Document& page, html::Node* scope, const html::Selector& selector);
// Whether some element below `element` matches.
bool has_descendant(html::Node* element, const html::Selector& selector);

// All text below the element, concatenated in document order.
std::string element_text(const html::Node& element);

bool is_private_use(char32_t c) noexcept;
size_t private_use_count(std::string_view text) noexcept;
// UTF-16 units of the characters that are not page whitespace.
size_t visible_length(std::string_view text) noexcept;
std::string strip_whitespace(std::string_view text);

// "document_text_too_large" over 80,000,000 bytes or 20,000,000 UTF-16 units.
Result<void> check_text_size(std::string_view text);

// Line ends to "\n", runs of other white space to one space, no spaces around line ends,
// at most one blank line in a row, trimmed.
std::string normalize_text(std::string_view text);

// Replaces the element by its children, in order. The element must have a parent.
void unwrap_element(html::Node* element);

// Page whitespace, "<", ">" and "\" as %XX of their UTF-8 bytes; everything else as is.
std::string percent_encode_unsafe(std::string_view text);
// Whitespace runs collapsed to one space, ends trimmed, and \ ` * _ { } [ ] ( ) < > # ! |
// backslash-escaped.
std::string escape_markdown_text(std::string_view text);

// An absolute http or https address without user name or password.
std::optional<web_url::Url> parse_web_url(std::string_view text);

// A CSS string literal for the text (CSSOM string serialisation), quotes included.
std::string css_string(std::string_view text);

}  // namespace data::web_source
