// The CommonMark writer walks the tree with cmark's iterator and keeps the container
// prefix ("> " and list indentation) as a string, so nesting costs no stack. Escaping
// follows the parser's rules closely enough to be safe and no further: characters that can
// open markup anywhere are always escaped; those that matter only at the start of a line
// ("-", "+", "=", ">", "#", an ordered-list number) only there.
#include "formats/commonmark_writer.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <vector>

#include <re2/re2.h>

#include "base/utf8.h"
#include "base/cancel.h"
#include "formats/document_file.h"
#include "formats/markdown.h"

namespace data::markdown_format {
namespace {

std::string_view str(const char* s) { return s ? s : ""; }
std::string_view type_name(cmark_node* n) { return str(cmark_node_get_type_string(n)); }
bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

class Writer {
 private:
  // ---- Output with the container prefix ------------------------------------------------

  void cr() { need_cr_ = std::max(need_cr_, 1); }
  void blank_line() { need_cr_ = std::max(need_cr_, 2); }

  // Ends pending lines and writes the prefix of the new line.
  void flush_lines() {
    if (need_cr_ == 0) return;
    if (!out_.empty()) {
      out_ += '\n';
      if (need_cr_ > 1) {
        out_ += rtrimmed(prefix_);
        out_ += '\n';
      }
    }
    need_cr_ = 0;
    at_line_start_ = true;
  }

  static std::string_view rtrimmed(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }

  void begin_output() {
    flush_lines();
    if (at_line_start_) {
      out_ += prefix_;
      at_line_start_ = false;
      begin_content_ = true;
    }
  }

  void literal(std::string_view s) {
    if (s.empty()) return;
    begin_output();
    out_ += s;
    begin_content_ = false;
  }

  // Raw lines (code and HTML blocks): each line gets the prefix, nothing is escaped.
  void raw_lines(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    size_t start = 0;
    for (;;) {
      size_t nl = s.find('\n', start);
      std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      flush_lines();
      if (at_line_start_) {
        out_ += line.empty() ? std::string(rtrimmed(prefix_)) : prefix_;
        at_line_start_ = false;
      }
      out_ += line;
      if (nl == std::string_view::npos) break;
      cr();
      start = nl + 1;
    }
    begin_content_ = false;
  }

  // Text of a text node: characters that would start markup are backslash-escaped.
  void text(std::string_view s) {
    if (s.empty()) return;
    begin_output();
    for (size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      if (begin_content_) {
        // A space or tab here would indent the line into a code block or vanish.
        if (c == ' ' || c == '\t') {
          out_ += c == ' ' ? "&#32;" : "&#9;";
          continue;
        }
        if (c == '-' || c == '+' || c == '=' || c == '>' || c == '#') {
          out_ += '\\';
          out_ += static_cast<char>(c);
          begin_content_ = false;
          continue;
        }
        if (is_digit(c)) {
          size_t j = i;
          while (j < s.size() && j - i < 10 && is_digit(static_cast<unsigned char>(s[j]))) ++j;
          if (j < s.size() && (s[j] == '.' || s[j] == ')') &&
              (j + 1 == s.size() || s[j + 1] == ' ' || s[j + 1] == '\t')) {
            out_ += s.substr(i, j - i);
            out_ += '\\';
            out_ += s[j];
            i = j;
            begin_content_ = false;
            continue;
          }
        }
      }
      begin_content_ = false;
      bool escape = false;
      switch (c) {
        case '\\': case '`': case '*': case '[': case ']': case '<': case '~': case '|': escape = true; break;
        case '_': {
          unsigned char prev = i > 0 ? static_cast<unsigned char>(s[i - 1]) : 0;
          escape = !(is_alnum(prev) && is_alnum(next));
          break;
        }
        case '!': escape = next == '[' || (next == 0 && next_is_link_); break;
        case '&': escape = next == '#' || is_alnum(next); break;
        case '#': escape = in_heading_; break;
        default: break;
      }
      if (c < 0x20 && c != '\t') {
        out_ += "&#" + std::to_string(c == 0 ? 0xFFFD : c) + ";";
        continue;
      }
      if (escape) out_ += '\\';
      out_ += static_cast<char>(c);
    }
  }

  // ---- Nodes ---------------------------------------------------------------------------

  static bool in_tight_list(cmark_node* block) {
    cmark_node* item = cmark_node_parent(block);
    cmark_node* list = item ? cmark_node_parent(item) : nullptr;
    return list != nullptr && cmark_node_get_type(list) == CMARK_NODE_LIST && cmark_node_get_list_tight(list);
  }

  // Blocks of a tight list item follow each other without a blank line, which would make
  // the list loose; that includes the blank line a nested block's last child asked for.
  void end_block(cmark_node* block) {
    if (in_tight_list(block)) need_cr_ = 1;
    else blank_line();
  }

  void node(cmark_node* n, bool entering) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_DOCUMENT: return;
      case CMARK_NODE_BLOCK_QUOTE:
        if (entering) {
          literal("> ");
          begin_content_ = true;
          prefix_ += "> ";
        } else {
          prefix_.resize(prefix_.size() - 2);
          end_block(n);
        }
        return;
      case CMARK_NODE_LIST:
        if (entering) {
          cmark_node* prev = cmark_node_previous(n);
          // Two lists of one kind in a row would read back as one.
          if (prev != nullptr && cmark_node_get_type(prev) == CMARK_NODE_LIST &&
              cmark_node_get_list_type(prev) == cmark_node_get_list_type(n) &&
              (cmark_node_get_list_type(n) == CMARK_BULLET_LIST ||
               cmark_node_get_list_delim(prev) == cmark_node_get_list_delim(n))) {
            literal("<!-- end list -->");
            blank_line();
          }
          numbers_.push_back(cmark_node_get_list_start(n));
        } else {
          numbers_.pop_back();
          end_block(n);
        }
        return;
      case CMARK_NODE_ITEM: item(n, entering); return;
      case CMARK_NODE_HEADING:
        // A heading that holds a line break can only be written in the underlined form.
        if (entering) {
          setext_ = has_line_break(n);
          if (!setext_) literal(std::string(static_cast<size_t>(cmark_node_get_heading_level(n)), '#') + " ");
          begin_content_ = true;
          in_heading_ = true;
        } else {
          in_heading_ = false;
          if (setext_) {
            cr();
            literal(cmark_node_get_heading_level(n) == 1 ? "===" : "---");
          }
          setext_ = false;
          end_block(n);
        }
        return;
      case CMARK_NODE_CODE_BLOCK:
        code_block(n);
        end_block(n);
        return;
      case CMARK_NODE_HTML_BLOCK:
        raw_lines(str(cmark_node_get_literal(n)));
        end_block(n);
        return;
      case CMARK_NODE_THEMATIC_BREAK:
        literal("-----");
        end_block(n);
        return;
      case CMARK_NODE_PARAGRAPH:
        if (!entering) end_block(n);
        return;
      case CMARK_NODE_TEXT: {
        cmark_node* next = cmark_node_next(n);
        next_is_link_ = next != nullptr && cmark_node_get_type(next) == CMARK_NODE_LINK;
        text(str(cmark_node_get_literal(n)));
        next_is_link_ = false;
        return;
      }
      case CMARK_NODE_SOFTBREAK:
        if ((in_heading_ && !setext_) || in_table_) literal(" ");
        else cr();
        return;
      case CMARK_NODE_LINEBREAK:
        if ((in_heading_ && !setext_) || in_table_) {
          literal(" ");
        } else {
          literal("\\");
          cr();
        }
        return;
      case CMARK_NODE_CODE: code_span(str(cmark_node_get_literal(n))); return;
      case CMARK_NODE_HTML_INLINE: literal(str(cmark_node_get_literal(n))); return;
      case CMARK_NODE_EMPH: literal("*"); return;
      case CMARK_NODE_STRONG: literal("**"); return;
      case CMARK_NODE_LINK:
        if (entering && is_autolink(n)) {
          // An e-mail autolink is written as the address alone, as it was typed.
          std::string_view url = str(cmark_node_get_url(n));
          std::string_view text = str(cmark_node_get_literal(cmark_node_first_child(n)));
          literal("<" + std::string(url == text ? url : text) + ">");
          skip_until_ = n;
          return;
        }
        if (!entering && skip_until_ == n) {
          skip_until_ = nullptr;
          return;
        }
        if (entering) literal("[");
        else link_tail(n);
        return;
      case CMARK_NODE_IMAGE:
        if (entering) literal("![");
        else link_tail(n);
        return;
      default: break;
    }
    std::string_view t = type_name(n);
    if (t == "strikethrough") {
      literal("~~");
    } else if (t == "table") {
      in_table_ = entering;
      if (!entering) end_block(n);
    } else if (t == "table_row" || t == "table_header") {
      if (entering) {
        literal("|");
      } else {
        cr();
        if (cmark_gfm_extensions_get_table_row_is_header(n)) delimiter_row(cmark_node_parent(n));
      }
    } else if (t == "table_cell") {
      if (entering) literal(" ");
      else literal(" |");
    }
  }

  static bool is_autolink(cmark_node* n) {
    std::string_view url = str(cmark_node_get_url(n));
    if (!str(cmark_node_get_title(n)).empty()) return false;
    cmark_node* child = cmark_node_first_child(n);
    if (child == nullptr || cmark_node_next(child) != nullptr || cmark_node_get_type(child) != CMARK_NODE_TEXT)
      return false;
    std::string_view text = str(cmark_node_get_literal(child));
    if (url.find_first_of(" <>\\\t\n") != std::string_view::npos) return false;
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon < 2) return false;
    if (url == text) return true;
    return url.starts_with("mailto:") && url.substr(7) == text;
  }

  static bool has_line_break(cmark_node* heading) {
    bool found = false;
    cmark_iter* it = cmark_iter_new(heading);
    cmark_event_type ev;
    while (!found && (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
      cmark_node_type t = cmark_node_get_type(cmark_iter_get_node(it));
      found = t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK;
    }
    cmark_iter_free(it);
    return found;
  }

  void item(cmark_node* n, bool entering) {
    cmark_node* list = cmark_node_parent(n);
    if (entering) {
      std::string marker;
      if (cmark_node_get_list_type(list) == CMARK_BULLET_LIST) {
        marker = "- ";
      } else {
        int number = numbers_.empty() ? 1 : numbers_.back()++;
        marker = std::to_string(number) + (cmark_node_get_list_delim(list) == CMARK_PAREN_DELIM ? ") " : ". ");
      }
      literal(marker);
      if (type_name(n) == "tasklist")
        literal(cmark_gfm_extensions_get_tasklist_item_checked(n) ? "[x] " : "[ ] ");
      begin_content_ = true;
      prefix_ += std::string(marker.size(), ' ');
      item_prefixes_.push_back(marker.size());
      if (cmark_node_first_child(n) == nullptr) cr();
    } else {
      prefix_.resize(prefix_.size() - item_prefixes_.back());
      item_prefixes_.pop_back();
      if (cmark_node_get_list_tight(list)) cr();
      else blank_line();
    }
  }

  void code_block(cmark_node* n) {
    std::string_view code = str(cmark_node_get_literal(n));
    std::string_view info = str(cmark_node_get_fence_info(n));
    char fence_char = info.find('`') == std::string_view::npos ? '`' : '~';
    size_t longest = 0, run = 0;
    for (char c : code) {
      run = c == fence_char ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    std::string fence(std::max<size_t>(3, longest + 1), fence_char);
    literal(fence + std::string(info));
    cr();
    if (!code.empty()) {
      raw_lines(code);
      cr();
    }
    literal(fence);
  }

  void code_span(std::string_view code) {
    // The shortest backtick fence that does not occur as a run of its own in the code.
    std::vector<size_t> runs;
    size_t run = 0;
    for (size_t i = 0; i <= code.size(); ++i) {
      if (i < code.size() && code[i] == '`') {
        ++run;
      } else {
        if (run > 0) runs.push_back(run);
        run = 0;
      }
    }
    size_t fence_len = 1;
    while (std::find(runs.begin(), runs.end(), fence_len) != runs.end()) ++fence_len;
    std::string fence(fence_len, '`');
    bool pad = !code.empty() && (code.front() == '`' || code.back() == '`' ||
                                 (code.front() == ' ' && code.back() == ' ' &&
                                  code.find_first_not_of(' ') != std::string_view::npos));
    std::string s = fence;
    if (pad) s += ' ';
    s += code;
    if (pad) s += ' ';
    s += fence;
    literal(s);
  }

  void link_tail(cmark_node* n) {
    std::string s = "](";
    std::string_view url = str(cmark_node_get_url(n));
    bool angle = url.empty() || url.find_first_of(" \t<>") != std::string_view::npos;
    if (!angle) {
      int depth = 0;
      for (char c : url) {
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) angle = true;
      }
      angle = angle || depth != 0;
    }
    if (angle) s += '<';
    for (char c : url) {
      if (c == '\\' || (angle && (c == '<' || c == '>'))) s += '\\';
      s += c;
    }
    if (angle) s += '>';
    std::string_view title = str(cmark_node_get_title(n));
    if (!title.empty()) {
      s += " \"";
      for (char c : title) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
      }
      s += '"';
    }
    s += ')';
    literal(s);
  }

  void delimiter_row(cmark_node* table) {
    uint16_t columns = cmark_gfm_extensions_get_table_columns(table);
    uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(table);
    std::string row = "|";
    for (uint16_t i = 0; i < columns; ++i) {
      char a = alignments ? static_cast<char>(alignments[i]) : 0;
      row += a == 'l' ? " :-- |" : a == 'c' ? " :-: |" : a == 'r' ? " --: |" : " --- |";
    }
    literal(row);
    cr();
  }

 public:
  // One event of the walk. The children of an autolink were written by its "<url>" form.
  void visit(cmark_node* n, bool entering) {
    if (skip_until_ != nullptr && n != skip_until_) return;
    node(n, entering);
  }

  std::string finish() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    return std::move(out_);
  }

 private:
  std::string out_;
  std::string prefix_;
  int need_cr_ = 0;
  bool at_line_start_ = true;
  bool begin_content_ = true;
  bool in_heading_ = false;
  bool setext_ = false;
  bool in_table_ = false;
  bool next_is_link_ = false;
  cmark_node* skip_until_ = nullptr;
  std::vector<int> numbers_;
  std::vector<size_t> item_prefixes_;
};

const RE2& spaces_re() {
  static const RE2* re = new RE2("[ \t]+");
  return *re;
}

}  // namespace

Result<std::string> write_commonmark(cmark_node* root) {
  Writer w;
  cmark_iter* it = cmark_iter_new(root);
  cmark_event_type ev;
  Result<void> status;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    status = cancel::check_canceled();
    if (!status) break;
    w.visit(cmark_iter_get_node(it), ev == CMARK_EVENT_ENTER);
  }
  cmark_iter_free(it);
  if (!status) return std::unexpected(status.error());
  return w.finish();
}

Result<std::string> format_markdown(std::string_view text) {
  if (fw::utf8::utf16_length(text) > kMaxFormatUtf16) return fail("document_text_too_large");
  TRY(cancel::check_canceled());
  markdown::MarkdownTree tree = TRY(markdown::parse_markdown(text));
  TRY(cancel::check_canceled());
  cmark_iter* it = cmark_iter_new(tree.root());
  cmark_event_type ev;
  Result<void> status;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    status = cancel::check_canceled();
    if (!status) break;
    cmark_node* n = cmark_iter_get_node(it);
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_TEXT) continue;
    std::string literal(str(cmark_node_get_literal(n)));
    if (RE2::GlobalReplace(&literal, spaces_re(), " ") > 0) cmark_node_set_literal(n, literal.c_str());
  }
  cmark_iter_free(it);
  if (!status) return std::unexpected(status.error());
  std::string out = TRY(write_commonmark(tree.root()));
  TRY(cancel::check_canceled());
  return out;
}

Result<json::Value> format_markdown_document(std::string_view text, bool markdown_given) {
  if (fw::utf8::utf16_length(text) > kMaxFormatUtf16) return fail("document_text_too_large");
  std::string_view prefix;
  std::string body;
  if (markdown_given) {
    markdown::FrontMatterSplit split = TRY(markdown::split_front_matter(text));
    body = std::move(split.body);
    prefix = text.substr(0, text.size() - std::min(text.size(), body.size()));
  } else {
    body = std::string(text);
  }
  std::string formatted = TRY(format_markdown(body));
  std::string html = TRY(markdown::render_html(formatted));
  TRY(cancel::check_canceled());
  json::Object out;
  out.insert("ok", json::Value(true));
  out.insert("markdown", json::Value(std::string(prefix) + formatted));
  out.insert("html", json::Value(std::move(html)));
  return json::Value(std::move(out));
}

}  // namespace data::markdown_format
