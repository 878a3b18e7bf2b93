// The plain text of HTML read in one pass, without building a document tree. A tree costs a
// full HTML5 parse, while the HTML of a saved body (what the Markdown writer produces, with
// the few inline tags the editor keeps raw) is already well nested: for such input the
// parser's tree holds the elements and texts in source order, so the plain-text walk over
// the tree sees the same sequence of "element opened, text, element closed" as this pass.
//
// Invariant: the pass answers only when that is certain. Anything that would make the tree
// construction move, close, reopen or drop nodes (an unknown or misnested tag, text where a
// table moves it out, a block inside an open paragraph, a nested link, a character
// reference this pass does not decode exactly as the parser does, controls, invalid UTF-8)
// makes it answer nothing, and html_to_plain_text parses the tree instead.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "formats/html.h"
#include "formats/html_plain_text.h"

namespace data::html_markdown {

namespace {

namespace utf8 = fw::utf8;

enum Flag : uint16_t {
  kBlock = 1 << 0,       // a block of the plain-text walk: own lines, a blank line after
  kClosesP = 1 << 1,     // its start tag closes an open paragraph
  kVoid = 1 << 2,        // never has content or an end tag
  kLineBreak = 1 << 3,   // br and hr: one line break, nothing else
  kTableBox = 1 << 4,    // table, thead, tbody, tr: holds rows or cells only
  kCell = 1 << 5,        // th, td
  kHeading = 1 << 6,
  kList = 1 << 7,        // ul, ol
  // The elements some checks name, as bits so that no check compares names.
  kParagraph = 1 << 8,
  kLink = 1 << 9,
  kTable = 1 << 10,
  kTableSection = 1 << 11,  // thead, tbody
  kRow = 1 << 12,
  kListItem = 1 << 13,
  kPre = 1 << 14,
};

struct Tag {
  std::string_view name;
  uint16_t flags;
};

// The elements this pass follows. Every other element (head content, raw-text elements,
// forms, frames, foreign content, html/body themselves) goes to the full parse.
constexpr std::array<Tag, 36> kTags{{
    {"a", kLink},
    {"b", 0},
    {"blockquote", kBlock | kClosesP},
    {"br", kVoid | kLineBreak},
    {"code", 0},
    {"del", 0},
    {"div", kBlock | kClosesP},
    {"em", 0},
    {"h1", kBlock | kClosesP | kHeading},
    {"h2", kBlock | kClosesP | kHeading},
    {"h3", kBlock | kClosesP | kHeading},
    {"h4", kBlock | kClosesP | kHeading},
    {"h5", kBlock | kClosesP | kHeading},
    {"h6", kBlock | kClosesP | kHeading},
    {"hr", kVoid | kLineBreak | kClosesP},
    {"i", 0},
    {"img", kVoid},
    {"input", kVoid},
    {"li", kBlock | kClosesP | kListItem},
    {"mark", 0},
    {"ol", kClosesP | kList},
    {"p", kBlock | kClosesP | kParagraph},
    {"pre", kBlock | kClosesP | kPre},
    {"s", 0},
    {"span", 0},
    {"strong", 0},
    {"sub", 0},
    {"sup", 0},
    {"table", kClosesP | kTableBox | kTable},
    {"tbody", kTableBox | kTableSection},
    {"td", kCell},
    {"th", kCell},
    {"thead", kTableBox | kTableSection},
    {"tr", kBlock | kTableBox | kRow},
    {"u", 0},
    {"ul", kClosesP | kList},
}};

// The tags by first letter and length, so that a lookup compares with at most the few
// names that share both (h1 to h6 and hr; td, th and tr).
constexpr size_t kLongestTag = 10;
struct TagIndex {
  std::array<std::array<uint8_t, 8>, 26 * (kLongestTag + 1)> at{};
  std::array<uint8_t, 26 * (kLongestTag + 1)> count{};
};
constexpr size_t tag_key(char first, size_t length) { return static_cast<size_t>(first - 'a') * (kLongestTag + 1) + length; }
constexpr TagIndex make_tag_index() {
  TagIndex index;
  for (size_t i = 0; i < kTags.size(); ++i) {
    size_t key = tag_key(kTags[i].name[0], kTags[i].name.size());
    index.at[key][index.count[key]++] = static_cast<uint8_t>(i);
  }
  return index;
}
constexpr TagIndex kTagIndex = make_tag_index();

const Tag* find_tag(std::string_view name) {
  if (name.empty() || name.size() > kLongestTag || name[0] < 'a' || name[0] > 'z') return nullptr;
  size_t key = tag_key(name[0], name.size());
  for (uint8_t k = 0; k < kTagIndex.count[key]; ++k)
    if (kTags[kTagIndex.at[key][k]].name == name) return &kTags[kTagIndex.at[key][k]];
  return nullptr;
}

// Named references decoded here: only when spelled in full with their ";", where the
// longest match the parser looks for can only be the name itself.
struct Named {
  std::string_view name;
  char32_t cp;
};
constexpr std::array<Named, 30> kNamed{{
    {"amp", U'&'},      {"lt", U'<'},       {"gt", U'>'},       {"quot", U'"'},     {"apos", U'\''},
    {"nbsp", 0xA0},     {"mdash", 0x2014},  {"ndash", 0x2013},  {"hellip", 0x2026}, {"lsquo", 0x2018},
    {"rsquo", 0x2019},  {"ldquo", 0x201C},  {"rdquo", 0x201D},  {"sbquo", 0x201A},  {"bdquo", 0x201E},
    {"laquo", 0xAB},    {"raquo", 0xBB},    {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},
    {"deg", 0xB0},      {"middot", 0xB7},   {"bull", 0x2022},   {"sect", 0xA7},     {"para", 0xB6},
    {"times", 0xD7},    {"divide", 0xF7},   {"eacute", 0xE9},   {"egrave", 0xE8},   {"shy", 0xAD},
}};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Characters the parser reports or replaces (controls other than white space, C1 controls,
// noncharacters) and malformed UTF-8: the pass leaves all of them to the full parse.
// Whether all eight bytes are printable ASCII (0x20 to 0x7E), which the check below passes one
// by one: no false "yes" (a "no" only sends the bytes to that check).
bool printable_ascii_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  if (w & kHigh) return false;
  const uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
  const uint64_t is_delete = (w + kOnes) & kHigh;
  return (below_space | is_delete) == 0;
}

bool has_unusual_characters(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size() && printable_ascii_word(s.data() + i)) {
      i += 8;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && !is_html_space(static_cast<char>(b))) || b == 0x7F) return true;
      ++i;
      continue;
    }
    size_t n = utf8::sequence_length(s, i);
    if (n == 0) return true;
    char32_t cp = utf8::decode(s, i).cp;
    if (cp <= 0x9F || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE || cp == 0xFEFF) return true;
    i += n;
  }
  return false;
}

// A numeric reference's code point when the parser keeps it as written (no replacement
// table, no U+FFFD); nothing otherwise.
std::optional<char32_t> plain_code_point(uint64_t cp) {
  // A line feed is left out: right after <pre> the parser drops one, however it is written.
  if (cp == '\t' || cp == ' ') return static_cast<char32_t>(cp);
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
  if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
  if (cp > 0x10FFFF || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return std::nullopt;
  return static_cast<char32_t>(cp);
}

class Pass {
 public:
  explicit Pass(std::string_view html) : s_(html) { buffer_.reserve(html.size()); }

  // The walk's text before the final clean-up, or nothing.
  std::optional<std::string> run() {
    while (i_ < s_.size()) {
      size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos) lt = s_.size();
      if (lt > i_ && !text(s_.substr(i_, lt - i_))) return std::nullopt;
      i_ = lt;
      if (i_ >= s_.size()) break;
      if (!markup()) return std::nullopt;
    }
    // The tree holds what is still open; the walk leaves it like any other element.
    while (!open_.empty()) {
      const Tag* t = open_.back();
      open_.pop_back();
      leave(*t);
    }
    return std::move(buffer_);
  }

 private:
  void ensure_line_breaks(size_t n) {
    size_t have = 0;
    for (size_t k = buffer_.size(); k > 0 && buffer_[k - 1] == '\n'; --k) ++have;
    for (; have < n; ++have) buffer_ += '\n';
  }

  void leave(const Tag& t) {
    if (t.flags & kBlock) ensure_line_breaks(2);
  }

  // How many of the open elements are paragraphs, links and table parts, kept as elements
  // open and close so that the checks below need no walk over the open elements.
  void count_open(const Tag& t, int step) {
    if (t.flags & kParagraph) open_paragraphs_ += step;
    if (t.flags & kLink) open_links_ += step;
    if (t.flags & kTableBox) open_table_parts_ += step;
  }
  const Tag* current() const { return open_.empty() ? nullptr : open_.back(); }

  // Text between tags: line endings as the parser's input stream has them, references
  // decoded. Text that a table would move elsewhere refuses.
  bool text(std::string_view t) {
    const Tag* cur = current();
    bool in_table_box = cur != nullptr && (cur->flags & kTableBox);
    bool leading = !seen_token_;
    bool drop_newline = after_pre_;
    after_pre_ = false;
    for (size_t k = 0; k < t.size();) {
      char c = t[k];
      if (drop_newline) {
        drop_newline = false;
        if (c == '\n') {
          ++k;
          continue;
        }
        if (c == '\r') {
          k += (k + 1 < t.size() && t[k + 1] == '\n') ? 2 : 1;
          continue;
        }
      }
      if (leading && is_html_space(c)) {
        // White space before anything else never reaches the body.
        ++k;
        continue;
      }
      leading = false;
      seen_token_ = true;
      if (in_table_box && !is_html_space(c)) return false;
      if (c == '\r') {
        buffer_ += '\n';
        k += (k + 1 < t.size() && t[k + 1] == '\n') ? 2 : 1;
      } else if (c == '&') {
        size_t used = reference(t, k);
        if (used == 0) return false;
        k += used;
      } else {
        // (A plain loop: find_first_of looks each byte up in the set with a call of its own.)
        size_t next = k;
        while (next < t.size() && t[next] != '\r' && t[next] != '&') ++next;
        buffer_.append(t.substr(k, next - k));
        k = next;
      }
    }
    return true;
  }

  // Decodes the reference at t[k] == '&' into the buffer; returns the bytes used, or 0 when
  // the parser might read it otherwise.
  size_t reference(std::string_view t, size_t k) {
    size_t j = k + 1;
    if (j >= t.size() || !(is_alpha(t[j]) || is_digit(t[j]) || t[j] == '#')) {
      buffer_ += '&';  // not a reference: the ampersand is text
      return 1;
    }
    if (t[j] == '#') {
      ++j;
      bool hex = j < t.size() && (t[j] == 'x' || t[j] == 'X');
      if (hex) ++j;
      size_t b = j;
      uint64_t cp = 0;
      while (j < t.size() && (hex ? is_hex(t[j]) : is_digit(t[j])) && j - b < 8) {
        char c = t[j];
        cp = cp * (hex ? 16 : 10) + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        ++j;
      }
      if (j == b || j >= t.size() || t[j] != ';') return 0;
      auto kept = plain_code_point(cp);
      if (!kept) return 0;
      utf8::append(buffer_, *kept);
      return j + 1 - k;
    }
    size_t b = j;
    while (j < t.size() && (is_alpha(t[j]) || is_digit(t[j]))) ++j;
    if (j >= t.size() || t[j] != ';') return 0;
    std::string_view name = t.substr(b, j - b);
    for (const Named& n : kNamed)
      if (n.name.size() == name.size() && n.name[0] == name[0] && n.name == name) {
        utf8::append(buffer_, n.cp);
        return j + 1 - k;
      }
    return 0;
  }

  // A tag at s_[i_] == '<'. Anything but a plain start or end tag of a known element
  // refuses, except a "<" that opens no markup at all, which is text.
  bool markup() {
    size_t j = i_ + 1;
    if (j >= s_.size() || !(is_alpha(s_[j]) || s_[j] == '/' || s_[j] == '!' || s_[j] == '?')) {
      after_pre_ = false;
      leading_text_done();
      buffer_ += '<';
      i_ = j;
      return true;
    }
    bool end = s_[j] == '/';
    if (end) {
      ++j;
      if (j >= s_.size() || !is_alpha(s_[j])) return false;
    } else if (!is_alpha(s_[j])) {
      return false;
    }
    size_t name_start = j;
    while (j < s_.size() && !is_html_space(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
    // Every name followed here is short; a longer one is no element of the set.
    char lower[12];
    const size_t length = j - name_start;
    if (length > sizeof lower) return false;
    for (size_t k = 0; k < length; ++k) {
      char c = s_[name_start + k];
      lower[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
    }
    bool self_closing = false;
    if (!skip_attributes(j, self_closing)) return false;
    const Tag* tag = find_tag(std::string_view(lower, length));
    if (tag == nullptr) return false;
    after_pre_ = false;
    seen_token_ = true;
    return end ? end_tag(*tag) : start_tag(*tag, self_closing);
  }

  void leading_text_done() { seen_token_ = true; }

  // Steps over the attributes to just after the closing ">"; false at the end of input, for
  // an attribute name the tokenizer reads oddly, or past the attribute cap (the tree path
  // then refuses the text as every other reader of it does).
  bool skip_attributes(size_t& j, bool& self_closing) {
    size_t attributes = 0;
    for (;;) {
      while (j < s_.size() && is_html_space(s_[j])) ++j;
      if (j >= s_.size()) return false;
      if (s_[j] == '>') {
        i_ = j + 1;
        return true;
      }
      if (s_[j] == '/') {
        if (j + 1 < s_.size() && s_[j + 1] == '>') {
          self_closing = true;
          i_ = j + 2;
          return true;
        }
        ++j;
        continue;
      }
      if (s_[j] == '=' || s_[j] == '"' || s_[j] == '\'' || s_[j] == '<') return false;
      if (++attributes > html::MAX_HTML_ELEMENT_ATTRIBUTES) return false;
      while (j < s_.size() && !is_html_space(s_[j]) && s_[j] != '/' && s_[j] != '>' && s_[j] != '=') {
        if (s_[j] == '"' || s_[j] == '\'' || s_[j] == '<') return false;
        ++j;
      }
      while (j < s_.size() && is_html_space(s_[j])) ++j;
      if (j >= s_.size()) return false;
      if (s_[j] != '=') continue;
      ++j;
      while (j < s_.size() && is_html_space(s_[j])) ++j;
      if (j >= s_.size()) return false;
      if (s_[j] == '"' || s_[j] == '\'') {
        size_t close = s_.find(s_[j], j + 1);
        if (close == std::string_view::npos) return false;
        j = close + 1;
        // A quoted value must be followed by white space, "/" or ">".
        if (j < s_.size() && !is_html_space(s_[j]) && s_[j] != '/' && s_[j] != '>') return false;
      } else {
        if (s_[j] == '>') {
          continue;  // "a=>" : an empty value, then the end of the tag
        }
        while (j < s_.size() && !is_html_space(s_[j]) && s_[j] != '>') {
          if (s_[j] == '"' || s_[j] == '\'' || s_[j] == '<' || s_[j] == '=' || s_[j] == '`') return false;
          ++j;
        }
      }
    }
  }

  bool start_tag(const Tag& tag, bool self_closing) {
    const Tag* cur = current();
    bool in_table_box = cur != nullptr && (cur->flags & kTableBox);
    // Inside a table only its own structure, in its own order.
    if (in_table_box) {
      uint16_t c = cur->flags;
      bool fits = ((c & kTable) && (tag.flags & kTableSection)) || ((c & kTableSection) && (tag.flags & kRow)) ||
                  ((c & kRow) && (tag.flags & kCell));
      if (!fits) return false;
    } else if ((tag.flags & (kTableBox | kCell)) && !(tag.flags & kTable)) {
      return false;
    }
    if ((tag.flags & kTable) && open_table_parts_ > 0) return false;
    if ((tag.flags & kClosesP) && open_paragraphs_ > 0) return false;
    if ((tag.flags & kHeading) && cur != nullptr && (cur->flags & kHeading)) return false;
    if ((tag.flags & kListItem) && (cur == nullptr || !(cur->flags & kList))) return false;
    if ((tag.flags & kLink) && open_links_ > 0) return false;
    if (tag.flags & kVoid) {
      if (tag.flags & kLineBreak) ensure_line_breaks(1);
      return true;
    }
    if (self_closing) return false;  // ignored on other elements: it would stay open
    if (open_.size() >= kMaxDepth) return false;
    if ((tag.flags & kBlock) && !buffer_.empty()) ensure_line_breaks(1);
    open_.push_back(&tag);
    count_open(tag, 1);
    if (tag.flags & kPre) after_pre_ = true;
    return true;
  }

  bool end_tag(const Tag& tag) {
    // Only the current element's own end tag closes it without further tree work.
    if (tag.flags & kVoid) return false;
    const Tag* cur = current();
    if (cur != &tag) return false;
    open_.pop_back();
    count_open(tag, -1);
    leave(tag);
    return true;
  }

  // html and body sit above the body's children; stay well inside the parser's limit.
  static constexpr size_t kMaxDepth = html::MAX_HTML_NESTING_DEPTH - 8;

  std::string_view s_;
  size_t i_ = 0;
  std::string buffer_;
  std::vector<const Tag*> open_;
  int open_paragraphs_ = 0;
  int open_links_ = 0;
  int open_table_parts_ = 0;
  bool seen_token_ = false;
  bool after_pre_ = false;
};

}  // namespace

std::optional<std::string> plain_text_in_one_pass(std::string_view html_text) {
  if (has_unusual_characters(html_text)) return std::nullopt;
  auto buffer = Pass(html_text).run();
  if (!buffer) return std::nullopt;
  return finish_plain_text(*buffer);
}

}  // namespace data::html_markdown
