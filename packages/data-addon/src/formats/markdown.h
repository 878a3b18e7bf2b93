// Markdown bodies into the HTML the host displays. One option set serves every parse and
// output; the HTML writer is our own so that line breaks and character references come out
// as documents expect (a reference typed in the source reaches the HTML as typed).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"

struct cmark_node;
struct cmark_parser;

namespace data::parse_arena {
class Arena;
}

namespace data::markdown {

// Markdown longer than this is refused before it is parsed, as HTML is before conversion.
inline constexpr size_t MAX_MARKDOWN_PARSE_BYTES = 80'000'000;

// The parse and output options. Extensions on: strikethrough, tables, autolinks, task
// lists; everything else off. Output keeps raw HTML and every link scheme as written; the
// host sanitises the HTML it displays.
struct MarkdownOptions {
  int cmark_options;                         // CMARK_OPT_* bits for parse and render
  std::array<const char*, 4> extensions;     // cmark-gfm syntax extensions attached
  const char* bullet;                        // list bullet of the CommonMark writer
  int width;                                 // 0: the CommonMark writer never wraps
};
const MarkdownOptions& markdown_options();

// A parsed Markdown tree with its source positions. Owns the parser (whose extensions the
// writers need), the nodes and the arena they were parsed into; all are freed without
// recursion.
class MarkdownTree {
 public:
  MarkdownTree(MarkdownTree&&) noexcept;
  MarkdownTree& operator=(MarkdownTree&&) noexcept;
  ~MarkdownTree();

  cmark_node* root() const { return root_; }
  cmark_parser* parser() const { return parser_; }

 private:
  friend Result<MarkdownTree> parse_markdown(std::string_view text);
  MarkdownTree(std::unique_ptr<parse_arena::Arena> arena, cmark_parser* parser, cmark_node* root);
  std::unique_ptr<parse_arena::Arena> arena_;
  cmark_parser* parser_;
  cmark_node* root_;
};

// Parses any text of at most MAX_MARKDOWN_PARSE_BYTES. A text with a line of more than
// 128 "|" is parsed without the table extension (the library's rows cost the square of
// their cells). The library spends a node of some 170 bytes on each quote, bracket or
// table cell, so the parse runs under the memory budget of parse_arena::budget_for.
// Error: "document_text_too_large" over the size or the budget.
Result<MarkdownTree> parse_markdown(std::string_view text);

// The body as HTML: the renderer's standard HTML for every node except line breaks
// ("<br>") and text (write_text_html). Raw HTML passes through unchanged.
// Errors: those of parse_markdown; "local_data_markdown_render_failed" when the writer
// fails.
Result<std::string> render_html(std::string_view text);

// The body as HTML, and whether one more line ending at the end of the body could change
// it. Only a code block or an HTML block that ends the document takes a final line ending
// or a trailing blank line in as content; after any other last block the renderer reads
// "text" and "text\n" alike.
struct RenderedHtml {
  std::string html;
  bool final_line_ending_matters = true;
};
Result<RenderedHtml> render_html_noting_ending(std::string_view text);

// The source text with the byte offset of each line start, for reading node positions
// (1-based lines, 1-based byte columns, both ends inclusive).
class SourceLines {
 public:
  explicit SourceLines(std::string_view text);
  // The source bytes a node's position covers, when the position is usable.
  std::optional<std::string_view> slice(int start_line, int start_column, int end_line, int end_column) const;

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
  size_t line_count_;
};

// Appends the HTML of one text node: the source slice when it holds "&" and agrees with
// the node's text (so references stay as typed, escaped characters are escaped), else the
// node's text with every special character escaped.
void write_text_html(std::string& out, cmark_node* text_node, const SourceLines& source);

}  // namespace data::markdown
