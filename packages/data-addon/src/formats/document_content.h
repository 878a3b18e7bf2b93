// A document text read in every form the host shows at once: title and fields, the
// trimmed Markdown body, that body as HTML, the HTML's plain text and its word count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::yaml {
class YamlValue;
}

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

// A body rendered: its HTML, that HTML's plain text and the plain text's word count, and
// the Markdown body they were rendered from when the holder kept it.
struct RenderedText {
  std::string html;
  std::string plain_text;
  uint64_t word_count = 0;
  std::optional<std::string> body{};
  // Whether body + "\n" could render otherwise than body (see render_html_noting_ending).
  bool final_line_ending_matters = true;
};

// The three forms of one Markdown body (render_html, html_to_plain_text, count_words).
Result<RenderedText> render_text(std::string_view body);

// Parses the whole document text and derives the other forms; touches no file. Errors:
// those of parse_document ("document_frontmatter_invalid"), of render_html and of
// html_to_plain_text, unchanged; no partial record.
//
// `known` is a rendering the caller already holds (a save converts the body it applies
// before writing it). When the file's body is exactly known->body (or that with one more
// line ending, which the writer adds, where that ending cannot change the rendering), all
// three forms are taken from `known`; otherwise the body is rendered,
// and when that gives exactly known->html the plain text and word count are still taken
// from `known`. Any other HTML is converted as usual.
Result<DocumentContent> parse_document_with_text(std::string_view text, const RenderedText* known = nullptr);
// The same, also handing back the front matter as split_front_matter reads it.
Result<DocumentContent> parse_document_with_text(std::string_view text, const RenderedText* known,
                                                 yaml::YamlValue& front_matter);

}  // namespace data::markdown
