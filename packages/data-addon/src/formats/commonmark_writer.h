// Markdown bodies re-written in one normalised form: the cmark-gfm tree written back as
// CommonMark by our own writer ("-" bullets, fenced code, ATX headings, no wrapping, a soft
// line break kept as a line break), escaped so that the text parses back to the same tree.
#pragma once

#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"

struct cmark_node;

namespace data::markdown_format {

inline constexpr size_t kMaxFormatUtf16 = 20'000'000;

// Writes a parsed tree as CommonMark text. Iterative, so deep trees are safe. Polls
// cancellation at every node.
Result<std::string> write_commonmark(cmark_node* root);

// The text with runs of spaces and tabs in its text nodes collapsed to one space (code
// spans and blocks untouched), written as CommonMark. Errors: "document_text_too_large"
// over 20,000,000 UTF-16 units, "local_data_canceled".
Result<std::string> format_markdown(std::string_view text);

// {"ok": true, "markdown", "html"}: the text formatted, the front-matter block in front of
// it kept byte for byte when `markdown_given`, and the formatted body rendered as HTML.
Result<json::Value> format_markdown_document(std::string_view text, bool markdown_given);

}  // namespace data::markdown_format
