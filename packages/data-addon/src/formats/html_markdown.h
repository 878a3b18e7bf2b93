// HTML into the forms documents are stored and shown in: plain text, Markdown, and the
// title split of an HTML body. All of them parse through html::parse_document, so every
// input is held to the same nesting limit before any recursive processing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/data_error.h"
#include "formats/html.h"

namespace data::html_markdown {

inline constexpr size_t MAX_HTML_CONVERT_BYTES = 80'000'000;

// The plain text of the body: block elements on their own lines, paragraphs apart by one
// empty line, script/style/noscript/template left out, trailing spaces and outer white
// space removed. Errors: those of html::parse_document.
Result<std::string> html_to_plain_text(std::string_view html);
// The same through the parsed tree in every case (html_to_plain_text takes a one-pass read
// where the input allows it).
Result<std::string> html_to_plain_text_through_tree(std::string_view html);

// Appends the plain text of `element` (the text collection step of html_to_plain_text).
void markdown_style_walk(const html::Node& element, std::string& buffer);

// HTML to the Markdown stored in document files. Underline, highlight, mention spans,
// links whose address or title holds a character reference, and line breaks stay raw
// HTML. Errors: "document_text_too_large" over MAX_HTML_CONVERT_BYTES, and those of
// html::parse_document ("document_nesting_too_deep", "document_attributes_too_many",
// "local_data_canceled").
Result<std::string> html_to_markdown(std::string_view html);

// Markdown from whichever of the two was given; both given is "local_data_invalid_request".
Result<std::string> content_to_markdown(const std::optional<std::string>& markdown,
                                        const std::optional<std::string>& html);

// Splits off the first h1 as the title: (title, the HTML without that heading, trimmed).
// The title is the heading's plain text, or `default_title` when that is empty or there
// is no h1.
Result<std::pair<std::string, std::string>> split_h1_title(std::string_view html, std::string_view default_title);

// "&", the double quote, "<" and ">" as character references, in that order.
std::string escape_html_attribute(std::string_view text);

}  // namespace data::html_markdown
