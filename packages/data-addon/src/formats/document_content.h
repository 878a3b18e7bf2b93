// A document text read in every form the host shows at once: title and fields, the
// trimmed Markdown body, that body as HTML, the HTML's plain text and its word count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::markdown {

struct DocumentContent {
  std::string title;
  std::string markdown;    // the body trimmed of the trim set
  std::string html;        // the untrimmed body rendered
  std::string plain_text;  // the plain text of html
  json::Value fields;      // DocumentFields
  uint64_t word_count = 0;

  // {"title", "markdown", "html", "plainText", "fields", "wordCount"} in that order.
  json::Value to_value() const;
};

// Parses the whole document text and derives the other forms; touches no file. Errors:
// those of parse_document ("document_frontmatter_invalid"), of render_html and of
// html_to_plain_text, unchanged; no partial record.
Result<DocumentContent> parse_document_with_text(std::string_view text);

}  // namespace data::markdown
