// The document content record: one read of the file text, then rendering, plain text and
// word count over the body that follows the title heading.
#include "formats/document_content.h"

#include "formats/document_file.h"
#include "formats/html_markdown.h"
#include "formats/markdown.h"
#include "formats/text.h"
#include "formats/word_count.h"

namespace data::markdown {

json::Value DocumentContent::to_value() const {
  json::Object o;
  o.insert("title", title);
  o.insert("markdown", markdown);
  o.insert("html", html);
  o.insert("plainText", plain_text);
  o.insert("fields", fields);
  o.insert("wordCount", word_count);
  return json::Value(std::move(o));
}

Result<RenderedText> render_text(std::string_view body) {
  RenderedText out;
  RenderedHtml html = TRY(render_html_noting_ending(body));
  out.html = std::move(html.html);
  out.final_line_ending_matters = html.final_line_ending_matters;
  out.plain_text = TRY(html_markdown::html_to_plain_text(out.html));
  out.word_count = count_words(out.plain_text);
  out.body = std::string(body);
  return out;
}

namespace {

// Whether `body` renders exactly as the body `known` was rendered from.
bool renders_as_known(std::string_view body, const RenderedText& known) {
  if (!known.body) return false;
  std::string_view rendered = *known.body;
  if (body == rendered) return true;
  return !known.final_line_ending_matters && body.size() == rendered.size() + 1 && body.back() == '\n' &&
         body.starts_with(rendered);
}

}  // namespace

Result<DocumentContent> parse_document_with_text(std::string_view text, const RenderedText* known) {
  yaml::YamlValue front_matter;
  return parse_document_with_text(text, known, front_matter);
}

Result<DocumentContent> parse_document_with_text(std::string_view text, const RenderedText* known,
                                                 yaml::YamlValue& front_matter) {
  ParsedDocument doc = TRY(parse_document(text, front_matter));
  DocumentContent content;
  // The HTML comes from the body as it stands; only the markdown member is trimmed.
  if (known != nullptr && renders_as_known(doc.body, *known)) {
    content.html = known->html;
    content.plain_text = known->plain_text;
    content.word_count = known->word_count;
  } else {
    content.html = TRY(render_html(doc.body));
    if (known != nullptr && known->html == content.html) {
      content.plain_text = known->plain_text;
      content.word_count = known->word_count;
    } else {
      content.plain_text = TRY(html_markdown::html_to_plain_text(content.html));
      content.word_count = count_words(content.plain_text);
    }
  }
  content.markdown = std::string(text::trim(doc.body));
  content.title = std::move(doc.title);
  content.fields = std::move(doc.fields);
  return content;
}

}  // namespace data::markdown
