// HTML to plain text and to Markdown over the tree of html::parse_document. The converter
// recurses over elements; that is safe only because the parse refuses trees deeper than
// html::MAX_HTML_NESTING_DEPTH, which every entry point here goes through first.
#include "formats/html_markdown.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/cancel.h"
#include "base/data_error.h"
#include "formats/html_plain_text.h"
#include "formats/text.h"
#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::html_markdown {

using html::Node;
using html::NodeKind;
using html::next_in_order;

namespace {

// ---------------------------------------------------------------------------------------
// Small text helpers

void ensure_line_breaks(std::string& buffer, size_t n) {
  size_t have = 0;
  for (size_t i = buffer.size(); i > 0 && buffer[i - 1] == '\n'; --i) ++have;
  for (; have < n; ++have) buffer += '\n';
}

bool is_one_of(std::string_view n, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

template <size_t N>
bool is_in(std::string_view n, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), n) != set.end();
}

bool is_plain_text_block(std::string_view n) {
  return is_one_of(n, {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "li", "pre", "tr", "article", "section",
                       "blockquote"});
}

const html::Selector& body_selector() {
  static const html::Selector selector = *html::Selector::parse("body");
  return selector;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Plain text

void markdown_style_walk(const Node& element, std::string& buffer) {
  // Iterative form of the recursive walk: enter an element, visit its children, leave it.
  auto enter = [&](const Node& e) {
    if (e.name == "br" || e.name == "hr") {
      ensure_line_breaks(buffer, 1);
      return false;
    }
    if (is_one_of(e.name, {"style", "script", "noscript", "template"})) return false;
    if (is_plain_text_block(e.name) && !buffer.empty()) ensure_line_breaks(buffer, 1);
    return true;
  };
  auto leave = [&](const Node& e) {
    if (is_plain_text_block(e.name)) ensure_line_breaks(buffer, 2);
  };
  if (!enter(element)) return;
  const Node* n = element.first_child;
  if (n == nullptr) {
    leave(element);
    return;
  }
  while (n != nullptr) {
    bool descended = false;
    if (n->kind == NodeKind::Text) {
      buffer += n->data;
    } else if (n->kind == NodeKind::Element && enter(*n)) {
      if (n->first_child) {
        n = n->first_child;
        descended = true;
      } else {
        leave(*n);
      }
    }
    if (descended) continue;
    while (n != nullptr && n->next_sibling == nullptr) {
      n = n->parent;
      leave(*n);
      if (n == &element) n = nullptr;
    }
    if (n != nullptr) n = n->next_sibling;
  }
}

Result<std::string> html_to_plain_text(std::string_view html_text) {
  TRY(cancel::check_canceled());
  if (auto quick = plain_text_in_one_pass(html_text)) return std::move(*quick);
  return html_to_plain_text_through_tree(html_text);
}

Result<std::string> html_to_plain_text_through_tree(std::string_view html_text) {
  html::Document doc = TRY(html::parse_document(html_text));
  const Node* body = html::select_first(doc.root(), body_selector());
  if (body == nullptr) return std::string();
  std::string buffer;
  markdown_style_walk(*body, buffer);
  return finish_plain_text(buffer);
}

std::string finish_plain_text(const std::string& buffer) {
  // Three rules applied in one pass, each to what the one before gives: U+00A0 becomes a
  // space; runs of three or more line feeds become two; spaces and tabs at the end of a line
  // (or of the text) go. The order matters: a line that held only spaces is emptied after
  // the line feeds around it were counted, so it can leave a longer run of line feeds.
  //
  // Spaces and tabs go straight into the output, the start of the run of them at its end
  // remembered, and are cut off again when a line feed or the end of the text follows; the
  // bytes between two line feeds (or U+00A0 lead bytes) are copied whole.
  static constexpr std::array<bool, 256> kStop = [] {
    std::array<bool, 256> t{};
    t[static_cast<unsigned char>('\n')] = t[0xC2] = true;
    return t;
  }();
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  constexpr size_t kNoBlanks = static_cast<size_t>(-1);
  std::string out;
  out.reserve(buffer.size());
  size_t blanks_from = kNoBlanks;  // where the spaces and tabs at the output's end begin
  size_t line_feeds = 0;           // line feeds waiting to be counted as a run
  auto end_line_feed_run = [&] {
    if (blanks_from != kNoBlanks) out.resize(blanks_from);
    blanks_from = kNoBlanks;
    out.append(line_feeds >= 3 ? 2 : line_feeds, '\n');
    line_feeds = 0;
  };
  // Appends bytes [from, to) and notes the blanks they end with.
  auto append_run = [&](const char* from, const char* to) {
    const size_t at = out.size();
    out.append(from, static_cast<size_t>(to - from));
    const char* last = to;
    while (last > from && is_blank(last[-1])) --last;
    if (last != from) blanks_from = last == to ? kNoBlanks : at + static_cast<size_t>(last - from);
    else if (blanks_from == kNoBlanks) blanks_from = at;
  };
  const char* data = buffer.data();
  const size_t n = buffer.size();
  for (size_t i = 0; i < n;) {
    const char c = data[i];
    if (!kStop[static_cast<unsigned char>(c)]) {
      size_t j = i + 1;
      while (j < n && !kStop[static_cast<unsigned char>(data[j])]) ++j;
      if (line_feeds > 0) end_line_feed_run();
      append_run(data + i, data + j);
      i = j;
      continue;
    }
    if (c == '\n') {
      ++line_feeds;
      ++i;
      continue;
    }
    // U+00A0 reads as a space; a lone lead byte as itself.
    const bool no_break_space = i + 1 < n && data[i + 1] == '\xA0';
    static constexpr char kSpace[] = " ";
    if (line_feeds > 0) end_line_feed_run();
    if (no_break_space) append_run(kSpace, kSpace + 1);
    else append_run(data + i, data + i + 1);
    i += no_break_space ? 2 : 1;
  }
  if (line_feeds > 0) end_line_feed_run();
  if (blanks_from != kNoBlanks) out.resize(blanks_from);
  std::string_view kept = text::trim(out);
  if (kept.size() == out.size()) return out;
  return std::string(kept);
}

// ---------------------------------------------------------------------------------------
// Title split

Result<std::pair<std::string, std::string>> split_h1_title(std::string_view html_text,
                                                           std::string_view default_title) {
  static const RE2 h1_re("(?is)<h1\\b[^>]*>(.*?)</h1\\s*>");
  re2::StringPiece input(html_text.data(), html_text.size());
  re2::StringPiece groups[2];
  if (!h1_re.Match(input, 0, input.size(), RE2::UNANCHORED, groups, 2))
    return std::pair{std::string(default_title), std::string(text::trim(html_text))};
  re2::StringPiece whole = groups[0];
  re2::StringPiece inner = groups[1];
  std::string title = TRY(html_to_plain_text(std::string_view(inner.data(), inner.size())));
  if (title.empty()) title = std::string(default_title);
  size_t start = static_cast<size_t>(whole.data() - html_text.data());
  std::string body(html_text.substr(0, start));
  body.append(html_text.substr(start + whole.size()));
  return std::pair{std::move(title), std::string(text::trim(body))};
}

std::string escape_html_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// HTML to Markdown

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_numeric_char(uint32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Elements whose default rule sets them off as blocks.
constexpr auto kBlockElements = std::to_array<std::string_view>({
    "address", "article", "aside", "audio", "blockquote", "body", "canvas", "center", "dd",
                       "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "frameset",
                       "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "html", "isindex", "li",
                       "main", "menu", "nav", "noframes", "ol", "output", "p", "pre", "section", "table",
                       "tbody", "td", "tfoot", "th", "thead", "tr", "ul", "details", "summary", "video"});
bool is_block(std::string_view n) { return is_in(n, kBlockElements); }

// Elements that carry no document content.
constexpr auto kDroppedElements = std::to_array<std::string_view>(
    {"head", "script", "style", "noscript", "template", "title", "meta", "link", "base"});
bool is_dropped(std::string_view n) { return is_in(n, kDroppedElements); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// A byte no UTF-8 text holds. Where content written in place has been joined to what came
// before it, the white space the join gave up is overwritten with it instead of being cut
// out (which would move all the content after it), and it is dropped when the buffer is
// finished. It is never last in a buffer: every run of it is followed by a line feed.
constexpr char kGap = '\xFF';

bool is_line_space(char c) { return c == ' ' || c == '\t'; }

// Joins two pieces of Markdown: the line feeds where they meet are the larger of the two
// runs (at most two), and spaces next to such a break are dropped. `out` is read from
// `floor` on only, as if it began there.
[[gnu::noinline]] void join_into(std::string& out, std::string_view piece, size_t floor = 0) {
  if (piece.empty()) return;
  size_t end = out.size();  // the trailing line feeds (and gaps among them) begin at `end`
  size_t out_nl = 0;
  while (end > floor && (out[end - 1] == '\n' || out[end - 1] == kGap)) {
    if (out[end - 1] == '\n') ++out_nl;
    --end;
  }
  size_t piece_nl = 0;
  while (piece_nl < piece.size() && piece[piece_nl] == '\n') ++piece_nl;
  size_t nls = std::min<size_t>(2, std::max(out_nl, piece_nl));
  if (nls == 0) {
    out.append(piece);
    return;
  }
  out.resize(end);
  piece.remove_prefix(piece_nl);
  if (out.size() > floor) {
    while (out.size() > floor && (is_line_space(out.back()) || out.back() == kGap)) out.pop_back();
    while (!piece.empty() && is_line_space(piece.front())) piece.remove_prefix(1);
  }
  out.append(nls, '\n');
  out.append(piece);
}

// Joins content already written at out[start..] to what precedes it from `floor` on, as
// join_into would join it as a piece, writing gaps over the white space given up.
void join_in_place(std::string& out, size_t floor, size_t start) {
  if (out.size() == start) return;
  size_t front = start;  // the piece's leading line feeds end at `front`
  size_t piece_nl = 0;
  while (front < out.size() && (out[front] == '\n' || out[front] == kGap)) {
    if (out[front] == '\n') ++piece_nl;
    ++front;
  }
  size_t back = start;  // the preceding text's trailing line feeds begin at `back`
  size_t out_nl = 0;
  while (back > floor && (out[back - 1] == '\n' || out[back - 1] == kGap)) {
    if (out[back - 1] == '\n') ++out_nl;
    --back;
  }
  size_t nls = std::min<size_t>(2, std::max(out_nl, piece_nl));
  if (nls == 0) return;
  if (back > floor) {
    while (back > floor && (is_line_space(out[back - 1]) || out[back - 1] == kGap)) --back;
    while (front < out.size() && (is_line_space(out[front]) || out[front] == kGap)) ++front;
  }
  // [back, front) holds at least out_nl + piece_nl >= nls bytes.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(back), out.begin() + static_cast<std::ptrdiff_t>(front - nls),
            kGap);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(front - nls), out.begin() + static_cast<std::ptrdiff_t>(front),
            '\n');
}

void drop_gaps(std::string& out) { std::erase(out, kGap); }

// Splits off leading and trailing Unicode white space: (lead, core, trail).
struct Flanks {
  std::string_view lead, core, trail;
};
Flanks split_flanks(std::string_view s) {
  std::string_view core = text::trim_white_space(s);
  size_t b = static_cast<size_t>(core.data() - s.data());
  if (core.empty()) b = 0;
  return Flanks{s.substr(0, b), core, s.substr(b + core.size())};
}

class Converter {
 public:
  Result<std::string> convert_document(const Node& root) {
    std::string out = children(root);
    if (canceled_) return fail(error_codes::kCanceled);
    // Outer line breaks and trailing white space are no content.
    size_t b = 0;
    while (b < out.size() && (out[b] == '\n' || out[b] == '\t' || out[b] == '\r')) ++b;
    size_t e = out.size();
    while (e > b && is_ascii_space(out[e - 1])) --e;
    return out.substr(b, e - b);
  }

 private:
  // Where an element stands among its siblings. It is worked out while the parent's
  // children are converted, so a list of any length is numbered and placed in one pass.
  struct Place {
    long long number = 1;           // the item's number, for an li of an ol
    bool element_follows = false;   // a later sibling is an element
    bool content_follows = false;   // a later sibling is an element or text that is not blank
  };

  // The number of an ol's first item: its "start" attribute when that begins with a number.
  static long long list_start(const Node& list) {
    long long start = 1;
    if (const std::string* s = list.attribute("start")) {
      char* end = nullptr;
      long long v = std::strtoll(s->c_str(), &end, 10);
      if (end != s->c_str()) start = v;
    }
    return start;
  }

  // Markdown of the children of `parent`, joined. After a cancellation everything returns
  // at once with what it has; the caller discards it. The recursion passes only strings,
  // so each level of nesting costs a small, fixed amount of stack.
  std::string children(const Node& parent) {
    std::string out;
    children_into(parent, out, last_written());
    drop_gaps(out);
    return out;
  }

  // The same, written at the end of `out` as if into a string of its own (`out` is read
  // from its present end on). `before` is the last character written before this content
  // began (what last_written gives while the content is still empty).
  void children_into(const Node& parent, std::string& out, char before) {
    written_.push_back(Written{&out, out.size(), before});
    bool in_list = parent.is_element("ul") || parent.is_element("ol");
    // The last element child and the last child with content, found from the end.
    const Node* last_element = nullptr;
    const Node* last_content = nullptr;
    for (const Node* c = parent.last_child; c != nullptr && last_element == nullptr; c = c->prev_sibling) {
      bool element = c->kind == NodeKind::Element;
      if (element) last_element = c;
      if (last_content == nullptr && (element || (c->kind == NodeKind::Text && !trim_ascii(c->data).empty())))
        last_content = c;
    }
    Place place;
    if (parent.is_element("ol")) place.number = list_start(parent);
    bool past_last_element = false, past_last_content = false;
    for (const Node* c = parent.first_child; c != nullptr && !canceled_; c = c->next_sibling) {
      if (poll_canceled()) break;
      if (c->kind == NodeKind::Text) {
        if (in_list && trim_ascii(c->data).empty()) continue;
        append_piece(out, text(*c));
      } else if (c->kind == NodeKind::Element) {
        past_last_element = past_last_element || c == last_element;
        past_last_content = past_last_content || c == last_content;
        place.element_follows = !past_last_element;
        place.content_follows = !past_last_content;
        element_into(*c, place, out);
        if (c->is_element("li")) ++place.number;
      }
    }
    written_.pop_back();
  }

  void append_piece(std::string& out, std::string_view piece) { join_into(out, piece, written_.back().start); }

  // Appends the Markdown of `e` to `out`. Elements that only wrap their content (the
  // default rule and blocks) write it straight into `out` rather than into a string of
  // their own, so a page nested a thousand blocks deep is not copied once per level. The
  // content is written as it would be into its own string; then it is joined to what
  // precedes it in place (join_in_place), the block's trimming done the same way.
  void element_into(const Node& e, const Place& place, std::string& out) {
    const Rule rule = classify(e);
    const size_t floor = written_.back().start;
    if (rule == Rule::Content) {
      const size_t start = out.size();
      children_into(e, out, last_written());
      join_in_place(out, floor, start);
      return;
    }
    if (rule != Rule::Block) {
      append_piece(out, element(e, rule, place));
      return;
    }
    // "\n\n", the content trimmed, "\n\n", joined. Two gaps stand for the leading line
    // feeds until the content is known.
    const char before = last_written();
    const size_t gap = out.size();
    out.append(2, kGap);
    const size_t start = out.size();
    children_into(e, out, before);
    while (out.size() > start && (is_ascii_space(out.back()) || out.back() == kGap)) out.pop_back();
    if (out.size() == start) {
      out.resize(gap);
      append_piece(out, "\n\n");
      return;
    }
    size_t front = start;
    while (is_ascii_space(out[front]) || out[front] == kGap) out[front++] = kGap;
    out[gap] = out[gap + 1] = '\n';
    join_in_place(out, floor, gap);
    append_piece(out, "\n\n");
  }

  [[gnu::noinline]] bool poll_canceled() {
    if (!cancel::check_canceled()) canceled_ = true;
    return canceled_;
  }

  // Last character of all Markdown written so far, or 0 at the start.
  char last_written() const {
    if (written_.empty()) return 0;
    const Written& w = written_.back();
    return w.buffer->size() > w.start ? w.buffer->back() : w.before;
  }

  [[gnu::noinline]] std::string text(const Node& n) {
    // (Text inside pre never comes here: code blocks take their text whole.)
    std::string_view s = n.data;
    // White space runs become one space; a leading one is left out after white space.
    std::string collapsed;
    collapsed.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r' || s[i] == ' ') {
        while (i < s.size() && (s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r' || s[i] == ' ')) ++i;
        collapsed += ' ';
      } else {
        collapsed += s[i++];
      }
    }
    char last = last_written();
    if (!collapsed.empty() && collapsed.front() == ' ' && (last == ' ' || last == '\n' || last == 0))
      collapsed.erase(0, 1);
    return escape_text(collapsed);
  }

  // Markdown escaping of a text, so that it reads back as the same text.
  static std::string escape_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    size_t lead = 0;
    while (lead < s.size() && s[lead] == ' ') ++lead;
    out.append(s.substr(0, lead));
    std::string_view t = s.substr(lead);
    // Line-start constructs: block quote, setext underline, fence, bullet, heading.
    bool starts_block = false;
    if (!t.empty() && (t[0] == '=' || t[0] == '>' || t[0] == '~')) starts_block = true;
    if (t.size() >= 2 && (t[0] == '+' || t[0] == '-') && t[1] == ' ') starts_block = true;
    if (!t.empty() && t[0] == '#') {
      size_t k = 0;
      while (k < t.size() && t[k] == '#') ++k;
      if (k < t.size() && t[k] == ' ') starts_block = true;
    }
    if (starts_block) out += '\\';
    // An ordered-list marker: digits, ".", space.
    size_t dot_at = std::string_view::npos;
    if (!t.empty() && t[0] >= '0' && t[0] <= '9') {
      size_t k = 0;
      while (k < t.size()) {
        const utf8::Decoded d = utf8::decode(t, k);
        if (!is_numeric_char(d.cp)) break;
        k += d.len;
      }
      if (k + 1 < t.size() && t[k] == '.' && t[k + 1] == ' ') dot_at = k;
    }
    for (size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (i == dot_at) out += '\\';
      switch (c) {
        case '*': case '[': case '\\': case ']': case '_': case '`':
          out += '\\';
          out += c;
          break;
        case '<': {
          // Text that would read back as an HTML tag keeps its "<" as a reference.
          char next = i + 1 < t.size() ? t[i + 1] : 0;
          bool tag_like = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' ||
                          next == '!' || next == '?';
          out += tag_like ? "&lt;" : "<";
          break;
        }
        default: out += c;
      }
    }
    return out;
  }

  enum class Rule {
    Dropped, LineBreak, Rule_, Emphasis, Strike, Underline, Highlight, Mention, RawLink, InlineLink, Strong,
    Heading, Block, BlockQuote, List, ListItem, CodeBlock, InlineCode, Image, Checkbox, Table, Content
  };

  [[gnu::noinline]] static Rule classify(const Node& e) {
    static const RE2 reference_re("(?i)&(?:#\\d+|#x[\\da-f]+|[a-z][a-z\\d]+);");
    const std::string& n = e.name;
    if (is_dropped(n)) return Rule::Dropped;
    if (n == "br") return Rule::LineBreak;
    if (n == "em" || n == "i") return Rule::Emphasis;
    if (n == "s" || n == "del") return Rule::Strike;
    if (n == "u") return Rule::Underline;
    if (n == "mark") return Rule::Highlight;
    if (n == "span")
      return e.attribute("data-mention-section") && e.attribute("data-mention-id") ? Rule::Mention : Rule::Content;
    if (n == "a") {
      const std::string* href = e.attribute("href");
      if (href == nullptr || href->empty()) return Rule::Content;
      const std::string* title = e.attribute("title");
      bool raw = RE2::PartialMatch(*href, reference_re) || (title && RE2::PartialMatch(*title, reference_re));
      return raw ? Rule::RawLink : Rule::InlineLink;
    }
    if (n == "strong" || n == "b") return Rule::Strong;
    if (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6') return Rule::Heading;
    if (n == "hr") return Rule::Rule_;
    if (n == "blockquote") return Rule::BlockQuote;
    if (n == "ul" || n == "ol") return Rule::List;
    if (n == "li") return Rule::ListItem;
    if (n == "pre") return Rule::CodeBlock;
    if (n == "code") return Rule::InlineCode;
    if (n == "img") return Rule::Image;
    if (n == "input") return Rule::Checkbox;
    if (n == "table") return Rule::Table;
    if (is_block(n)) return Rule::Block;
    return Rule::Content;
  }

  // The one recursive step for rules that rewrite their children's Markdown (blocks and
  // the default rule are written in place by element_into): they get it here and are
  // finished in a separate frame, so each nesting level keeps only this small frame.
  std::string element(const Node& e, Rule rule, const Place& place) {
    switch (rule) {
      case Rule::Dropped: return std::string();
      case Rule::LineBreak: return std::string("<br>");
      case Rule::Rule_: return std::string("\n\n* * *\n\n");
      case Rule::CodeBlock: return code_block(e);
      case Rule::InlineCode: return inline_code(e);
      case Rule::Image: return image(e);
      case Rule::Checkbox: return checkbox(e);
      case Rule::Table: return table(e);
      default: break;
    }
    std::string content = children(e);
    return finish(rule, e, place, content);
  }

  [[gnu::noinline]] static std::string finish(Rule rule, const Node& e, const Place& place,
                                              const std::string& content) {
    switch (rule) {
      case Rule::Emphasis: return inline_style(content, "*", "*");
      case Rule::Strike: return inline_style(content, "~~", "~~");
      case Rule::Underline: return inline_style(content, "<u>", "</u>");
      case Rule::Highlight: return inline_style(content, "<mark>", "</mark>");
      case Rule::Mention: return mention_span(e, content);
      case Rule::RawLink: return raw_link(e, content);
      case Rule::InlineLink: return inline_link(e, content);
      case Rule::Strong: return strong(content);
      case Rule::Heading: return heading(e, content);
      case Rule::BlockQuote: return blockquote(content);
      case Rule::List: return list(e, place, content);
      case Rule::ListItem: return list_item(e, place, content);
      default: return content;
    }
  }

  static std::string strong(const std::string& content) {
    Flanks f = split_flanks(content);
    if (f.core.empty()) return content;
    return std::string(f.lead) + "**" + std::string(f.core) + "**" + std::string(f.trail);
  }

  static std::string heading(const Node& e, const std::string& content) {
    std::string line(trim_ascii(content));
    std::replace(line.begin(), line.end(), '\n', ' ');
    if (line.empty()) return std::string("\n\n");
    return "\n\n" + std::string(static_cast<size_t>(e.name[1] - '0'), '#') + " " + line + "\n\n";
  }

  static std::string inline_style(const std::string& content, std::string_view open, std::string_view close) {
    Flanks f = split_flanks(content);
    std::string out(f.lead);
    out += open;
    out += f.core;
    out += close;
    out += f.trail;
    return out;
  }

  static std::string mention_span(const Node& e, const std::string& content) {
    const std::string* label = e.attribute("data-mention-label");
    const std::string* color = e.attribute("data-mention-color");
    std::string out = "<span data-mention-section=\"" + escape_html_attribute(*e.attribute("data-mention-section")) +
                      "\" data-mention-id=\"" + escape_html_attribute(*e.attribute("data-mention-id")) +
                      "\" data-mention-label=\"" + escape_html_attribute(label ? *label : std::string()) + "\"";
    if (color != nullptr && !color->empty()) out += " data-mention-color=\"" + escape_html_attribute(*color) + "\"";
    out += ">" + content + "</span>";
    return out;
  }

  static std::string raw_link(const Node& e, const std::string& content) {
    const std::string* title = e.attribute("title");
    std::string out = "<a href=\"" + escape_html_attribute(*e.attribute("href")) + "\"";
    if (title != nullptr) out += " title=\"" + escape_html_attribute(*title) + "\"";
    out += ">" + content + "</a>";
    return out;
  }

  // The destination of an inline link or image: parentheses escaped, spaces as "%20"; a
  // link's line breaks are dropped, an image's kept.
  static std::string link_destination(std::string_view url, bool drop_line_breaks) {
    std::string target;
    for (char c : url) {
      if (c == '(' || c == ')') target += '\\';
      if (c == ' ') {
        target += "%20";
        continue;
      }
      if (drop_line_breaks && (c == '\n' || c == '\r')) continue;
      target += c;
    }
    return target;
  }

  // The element's non-empty "title" as a link title (quotes escaped, line feeds as spaces),
  // with the space before it.
  static void append_link_title(std::string& out, const Node& e) {
    const std::string* title = e.attribute("title");
    if (title != nullptr && !title->empty()) {
      out += " \"";
      for (char c : *title) {
        if (c == '"') out += '\\';
        out += c == '\n' ? ' ' : c;
      }
      out += '"';
    }
  }

  static std::string inline_link(const Node& e, const std::string& content) {
    std::string out = "[" + content + "](" + link_destination(*e.attribute("href"), true);
    append_link_title(out, e);
    out += ')';
    return out;
  }

  static std::string blockquote(const std::string& content) {
    std::string_view s = content;
    while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\t' || s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
      s.remove_suffix(1);
    std::string out = "\n\n";
    size_t i = 0;
    for (;;) {
      size_t nl = s.find('\n', i);
      std::string_view line = s.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out += "> ";
      out += line;
      if (nl == std::string_view::npos) break;
      out += '\n';
      i = nl + 1;
    }
    out += "\n\n";
    return out;
  }

  // A list that ends its list item follows the item's text on the next line.
  static std::string list(const Node& e, const Place& place, const std::string& content) {
    const Node* p = e.parent;
    if (p != nullptr && p->is_element("li") && !place.content_follows) return "\n" + content;
    return "\n\n" + content + "\n\n";
  }

  static std::string list_item(const Node& e, const Place& place, const std::string& content) {
    std::string prefix = "-   ";
    const Node* p = e.parent;
    if (p != nullptr && p->is_element("ol")) prefix = std::to_string(place.number) + ".  ";
    std::string_view c = content;
    while (!c.empty() && c.front() == '\n') c.remove_prefix(1);
    size_t trailing = 0;
    while (trailing < c.size() && c[c.size() - 1 - trailing] == '\n') ++trailing;
    c.remove_suffix(trailing);
    // Continuation lines are indented to the item's content; empty lines stay empty.
    std::string cleaned = prefix;
    std::string indent(prefix.size(), ' ');
    for (size_t i = 0; i < c.size(); ++i) {
      cleaned += c[i];
      if (c[i] == '\n' && i + 1 < c.size() && c[i + 1] != '\n') cleaned += indent;
    }
    if (trailing > 0) cleaned += '\n';
    if (place.element_follows && (cleaned.empty() || cleaned.back() != '\n')) cleaned += '\n';
    return cleaned;
  }

  // Whether a cell holds content that a one-line pipe-table cell cannot carry.
  static bool has_block_descendant(const Node& e) {
    for (const Node* n = e.first_child; n != nullptr; n = next_in_order(n, &e)) {
      if (n->kind == NodeKind::Element &&
          is_one_of(n->name, {"table", "ul", "ol", "pre", "blockquote", "h1", "h2", "h3", "h4", "h5", "h6", "hr"}))
        return true;
    }
    return false;
  }

  // Text of a code block: text nodes as they are, line breaks as line feeds.
  static std::string code_text(const Node& e) {
    std::string out;
    for (const Node* n = e.first_child; n != nullptr; n = next_in_order(n, &e)) {
      if (n->kind == NodeKind::Text) out += n->data;
      if (n->is_element("br")) out += '\n';
    }
    return out;
  }

  [[gnu::noinline]] std::string code_block(const Node& e) {
    std::string language;
    const Node* first = e.first_child;
    while (first != nullptr && first->kind == NodeKind::Text && trim_ascii(first->data).empty())
      first = first->next_sibling;
    if (first != nullptr && first->is_element("code")) {
      if (const std::string* cls = first->attribute("class")) {
        size_t at = cls->find("language-");
        if (at != std::string::npos) {
          size_t b = at + 9;
          size_t end = b;
          while (end < cls->size() && !is_ascii_space((*cls)[end])) ++end;
          language = cls->substr(b, end - b);
        }
      }
    }
    std::string code = code_text(e);
    // The fence is longer than any backtick run that starts a line of the code.
    size_t fence = 3;
    for (size_t i = 0; i < code.size(); ++i) {
      if (code[i] == '`' && (i == 0 || code[i - 1] == '\n')) {
        size_t j = i;
        while (j < code.size() && code[j] == '`') ++j;
        if (j - i >= fence) fence = j - i + 1;
        i = j;
      }
    }
    if (!code.empty() && code.back() == '\n') code.pop_back();
    std::string f(fence, '`');
    return "\n\n" + f + language + "\n" + code + "\n" + f + "\n\n";
  }

  [[gnu::noinline]] std::string inline_code(const Node& e) {
    std::string code = code_text(e);
    if (code.empty()) return std::string();
    for (size_t i = 0; i < code.size(); ++i) {
      if (code[i] == '\r' && i + 1 < code.size() && code[i + 1] == '\n') code.erase(i, 1);
      if (code[i] == '\n' || code[i] == '\r') code[i] = ' ';
    }
    bool pad = code.front() == '`' || code.back() == '`' ||
               (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
                code.find_first_not_of(' ') != std::string::npos);
    // The delimiter is a backtick run that does not occur in the code.
    std::vector<size_t> runs;
    for (size_t i = 0; i < code.size();) {
      if (code[i] != '`') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < code.size() && code[j] == '`') ++j;
      runs.push_back(j - i);
      i = j;
    }
    size_t width = 1;
    while (std::find(runs.begin(), runs.end(), width) != runs.end()) ++width;
    std::string d(width, '`');
    std::string sp = pad ? " " : "";
    return d + sp + code + sp + d;
  }

  [[gnu::noinline]] std::string image(const Node& e) {
    const std::string* src = e.attribute("src");
    if (src == nullptr || src->empty()) return std::string();
    std::string alt;
    if (const std::string* a = e.attribute("alt"))
      for (char c : *a) {
        if (c == '[' || c == ']' || c == '\\') alt += '\\';
        alt += (c == '\n' || c == '\r') ? ' ' : c;
      }
    std::string out = "![" + alt + "](" + link_destination(*src, false);
    append_link_title(out, e);
    return out + ")";
  }

  // A checkbox at the start of a list item is a task-list marker; other inputs are dropped.
  [[gnu::noinline]] std::string checkbox(const Node& e) {
    const std::string* type = e.attribute("type");
    if (type == nullptr) return std::string();
    std::string t = *type;
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t != "checkbox") return std::string();
    const Node* p = e.parent;
    if (p == nullptr || !p->is_element("li")) return std::string();
    for (const Node* s = p->first_child; s != &e; s = s->next_sibling)
      if (s->kind == NodeKind::Element || (s->kind == NodeKind::Text && !trim_ascii(s->data).empty()))
        return std::string();
    return std::string(e.attribute("checked") ? "[x] " : "[ ] ");
  }

  // A table of plain rows becomes a pipe table; the first row is its header.
  [[gnu::noinline]] std::string table(const Node& e) {
    std::vector<const Node*> rows;
    bool simple = true;
    auto visit_rows = [&](const Node& section) {
      for (const Node* r = section.first_child; r != nullptr; r = r->next_sibling)
        if (r->is_element("tr")) rows.push_back(r);
    };
    visit_rows(e);
    for (const Node* s = e.first_child; s != nullptr; s = s->next_sibling)
      if (s->is_element("thead") || s->is_element("tbody") || s->is_element("tfoot")) visit_rows(*s);
    // thead rows first, whatever the source order.
    std::stable_sort(rows.begin(), rows.end(), [](const Node* a, const Node* b) {
      return (a->parent->is_element("thead") ? 0 : 1) < (b->parent->is_element("thead") ? 0 : 1);
    });
    // Decide before converting anything, so that each subtree is converted once.
    for (const Node* r : rows)
      for (const Node* c = r->first_child; c != nullptr && simple; c = c->next_sibling)
        if ((c->is_element("td") || c->is_element("th")) && has_block_descendant(*c)) simple = false;
    if (!simple || rows.empty()) {
      std::string content = children(e);
      return "\n\n" + std::string(trim_ascii(content)) + "\n\n";
    }
    std::vector<std::vector<std::string>> cells;
    size_t columns = 0;
    for (const Node* r : rows) {
      std::vector<std::string> line;
      for (const Node* c = r->first_child; c != nullptr; c = c->next_sibling) {
        if (!c->is_element("td") && !c->is_element("th")) continue;
        std::string content = children(*c);
        std::string cell;
        std::string_view v = trim_ascii(content);
        for (size_t i = 0; i < v.size(); ++i) {
          if (v[i] == '\n') {
            while (i + 1 < v.size() && v[i + 1] == '\n') ++i;
            cell += ' ';
          } else if (v[i] == '|') {
            cell += "\\|";
          } else {
            cell += v[i];
          }
        }
        line.push_back(std::move(cell));
      }
      columns = std::max(columns, line.size());
      cells.push_back(std::move(line));
    }
    if (columns == 0) return std::string("\n\n");
    std::string out = "\n\n";
    auto write_row = [&](const std::vector<std::string>& line) {
      out += '|';
      for (size_t k = 0; k < columns; ++k) {
        out += ' ';
        if (k < line.size()) out += line[k];
        out += " |";
      }
      out += '\n';
    };
    write_row(cells[0]);
    out += '|';
    for (size_t k = 0; k < columns; ++k) out += " --- |";
    out += '\n';
    for (size_t r = 1; r < cells.size(); ++r) write_row(cells[r]);
    out += '\n';
    return out;
  }

  // The content being written at each open level: its buffer, where it begins there, and
  // the character written last before it began.
  struct Written {
    const std::string* buffer;
    size_t start;
    char before;
  };
  std::vector<Written> written_;
  bool canceled_ = false;
};

// "&" becomes "&amp;" in every text outside pre and code, so that what the page showed as
// a character reference is stored as one and not decoded by the Markdown reader.
Result<void> escape_text_ampersands(html::Document& doc) {
  Node* n = doc.root()->first_child;
  size_t code_depth = 0;  // open pre/code ancestors
  while (n != nullptr) {
    TRY(cancel::check_canceled());
    bool code = n->is_element("pre") || n->is_element("code");
    if (n->kind == NodeKind::Text && code_depth == 0 && n->data.find('&') != std::string::npos) {
      std::string r;
      r.reserve(n->data.size() + 8);
      for (char c : n->data) {
        if (c == '&') r += "&amp;";
        else r += c;
      }
      n->data = std::move(r);
    }
    if (n->kind == NodeKind::Element && n->first_child) {
      if (code) ++code_depth;
      n = n->first_child;
      continue;
    }
    while (n != nullptr && n->next_sibling == nullptr) {
      n = n->parent;
      if (n == nullptr || n == doc.root()) {
        n = nullptr;
        break;
      }
      if (n->is_element("pre") || n->is_element("code")) --code_depth;
    }
    if (n != nullptr) n = n->next_sibling;
  }
  return {};
}

}  // namespace

Result<std::string> html_to_markdown(std::string_view html_text) {
  if (html_text.size() > MAX_HTML_CONVERT_BYTES) return fail(html::kTextTooLargeCode);
  html::Document doc = TRY(html::parse_document(html_text));
  TRY(cancel::check_canceled());
  TRY(escape_text_ampersands(doc));
  Converter converter;
  std::string out = TRY(converter.convert_document(*doc.root()));
  TRY(cancel::check_canceled());
  return out;
}

Result<std::string> content_to_markdown(const std::optional<std::string>& markdown,
                                        const std::optional<std::string>& html_text) {
  if (markdown && html_text) return fail(error_codes::kInvalidRequest);
  if (markdown) return *markdown;
  if (html_text) return html_to_markdown(*html_text);
  return std::string();
}

}  // namespace data::html_markdown
