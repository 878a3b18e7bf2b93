// Markdown parsing with cmark-gfm and our HTML writer over its tree. The writer follows the
// library's HTML renderer node for node (so the output is the familiar CommonMark HTML)
// except for line breaks and text. cmark-gfm merges escaped characters and decoded
// references into plain text and can misplace positions on continuation lines, so a
// text's source slice is used only after it is shown to spell exactly the node's text.
#include "formats/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "base/shared_names.h"
#include "formats/html.h"
#include "formats/parse_arena.h"

namespace data::markdown {

const MarkdownOptions& markdown_options() {
  // Raw HTML and any link scheme are written as they stand; nothing else is switched on.
  static const MarkdownOptions options{CMARK_OPT_UNSAFE,
                                       {"strikethrough", "table", "autolink", "tasklist"},
                                       "-",
                                       0};
  return options;
}

MarkdownTree::MarkdownTree(std::unique_ptr<parse_arena::Arena> arena, cmark_parser* parser, cmark_node* root)
    : arena_(std::move(arena)), parser_(parser), root_(root) {}

MarkdownTree::MarkdownTree(MarkdownTree&& o) noexcept
    : arena_(std::move(o.arena_)), parser_(o.parser_), root_(o.root_) {
  o.parser_ = nullptr;
  o.root_ = nullptr;
}

MarkdownTree& MarkdownTree::operator=(MarkdownTree&& o) noexcept {
  std::swap(arena_, o.arena_);
  std::swap(parser_, o.parser_);
  std::swap(root_, o.root_);
  return *this;
}

MarkdownTree::~MarkdownTree() {
  // cmark frees a tree iteratively, so deep documents are safe here; the arena then
  // frees whatever is left.
  if (root_ != nullptr) cmark_node_free(root_);
  if (parser_ != nullptr) cmark_parser_free(parser_);
}

namespace {

// The table extension of this cmark-gfm appends each cell to a list it walks from the
// head, so a row costs the square of its cells: one line of 100 000 pipes would take
// hours. A line with more pipes than this turns table parsing off for the document.
constexpr size_t kMaxPipesPerLine = 128;

bool has_overlong_table_line(std::string_view text) {
  size_t pipes = 0;
  for (char c : text) {
    if (c == '|') {
      if (++pipes > kMaxPipesPerLine) return true;
    } else if (c == '\n') {
      pipes = 0;
    }
  }
  return false;
}

// cmark's allocator has no context argument: during a parse, new blocks come from the
// arena of the parse running on this thread; afterwards (a writer setting a node's text)
// from outside any arena. Every block names its arena, so each is freed where it belongs.
thread_local parse_arena::Arena* t_parse_arena = nullptr;

void* md_allocate(size_t size) {
  return t_parse_arena != nullptr ? t_parse_arena->allocate(size) : parse_arena::allocate_unowned(size);
}

void* md_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) std::abort();
  void* p = md_allocate(count * size);
  std::memset(p, 0, count * size);
  return p;
}

void md_free(void* p) { parse_arena::release(p); }

void* md_realloc(void* p, size_t size) { return p == nullptr ? md_allocate(size) : parse_arena::resize(p, size); }

cmark_mem* md_mem() {
  static cmark_mem mem{md_calloc, md_realloc, md_free};
  return &mem;
}

struct ParseRun {
  cmark_parser* parser = nullptr;
  cmark_node* root = nullptr;
};

// This cmark-gfm keeps the inline characters its extensions add in one table for the whole
// process: each parse adds them as its inline pass begins and takes them out again as it ends,
// so the pass of one thread would lose strikethrough and autolinks to another's ending. The
// inline passes (all of cmark_parser_finish) therefore run one at a time; the block pass
// before it touches no shared table.
std::mutex& inline_pass_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// No C++ object with a destructor lives in this frame, so the long jump back into it is
// sound; the arena is set for this thread only while cmark runs.
bool run_cmark(parse_arena::Arena* arena, std::string_view text, bool tables, ParseRun* run) {
  std::jmp_buf env;
  // Set before the jump can come, read after it: volatile keeps its value across the jump.
  volatile bool in_inline_pass = false;
  arena->set_escape(&env);
  t_parse_arena = arena;
  if (setjmp(env) != 0) {
    if (in_inline_pass) inline_pass_mutex().unlock();
    t_parse_arena = nullptr;
    arena->set_escape(nullptr);
    return false;
  }
  const MarkdownOptions& options = markdown_options();
  run->parser = cmark_parser_new_with_mem(options.cmark_options, md_mem());
  for (const char* name : options.extensions) {
    if (!tables && std::strcmp(name, "table") == 0) continue;
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(run->parser, ext);
  }
  cmark_parser_feed(run->parser, text.data(), text.size());
  inline_pass_mutex().lock();
  in_inline_pass = true;
  run->root = cmark_parser_finish(run->parser);
  in_inline_pass = false;
  inline_pass_mutex().unlock();
  t_parse_arena = nullptr;
  arena->set_escape(nullptr);
  return true;
}

}  // namespace

Result<MarkdownTree> parse_markdown(std::string_view text) {
  if (text.size() > MAX_MARKDOWN_PARSE_BYTES) return fail(html::kTextTooLargeCode);
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  auto arena = std::make_unique<parse_arena::Arena>(parse_arena::budget_for(text.size()), false);
  bool tables = !has_overlong_table_line(text);
  ParseRun run;
  // An abandoned parse leaves its blocks to the arena, freed when it goes.
  if (!run_cmark(arena.get(), text, tables, &run)) return fail(html::kTextTooLargeCode);
  return MarkdownTree(std::move(arena), run.parser, run.root);
}

// ---------------------------------------------------------------------------------------
// Source positions

SourceLines::SourceLines(std::string_view text) : text_(text) {
  if (!text.empty()) {
    starts_.push_back(0);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin;;) {
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (p == nullptr) break;
      starts_.push_back(static_cast<size_t>(++p - begin));
    }
  }
  line_count_ = starts_.size();
  if (!text.empty() && text.back() == '\n') --line_count_;
}

namespace {
bool is_char_boundary(std::string_view s, size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}
}  // namespace

std::optional<std::string_view> SourceLines::slice(int start_line, int start_column, int end_line,
                                                   int end_column) const {
  if (start_line < 1 || end_line < 1 || static_cast<size_t>(start_line) > line_count_ ||
      static_cast<size_t>(end_line) > line_count_ || start_column < 0 || end_column < 0)
    return std::nullopt;
  size_t start = starts_[static_cast<size_t>(start_line - 1)] + (start_column > 0 ? start_column - 1 : 0);
  size_t end = std::min(text_.size(), starts_[static_cast<size_t>(end_line - 1)] + static_cast<size_t>(end_column));
  if (start > end || !is_char_boundary(text_, start) || !is_char_boundary(text_, end)) return std::nullopt;
  return text_.substr(start, end - start);
}

// ---------------------------------------------------------------------------------------
// Text

namespace {

bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

struct Reference {
  size_t end = 0;             // offset after the ";"
  bool numeric = false;
  std::string decoded;        // for numeric references
};

// A character reference as the Markdown reader accepts it, starting at s[i] == '&'.
std::optional<Reference> reference_at(std::string_view s, size_t i) {
  size_t j = i + 1;
  Reference r;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    size_t b = j;
    uint64_t cp = 0;
    while (j < s.size() && (hex ? is_hex(s[j]) : (s[j] >= '0' && s[j] <= '9')) && j - b < (hex ? 6u : 7u)) {
      char c = s[j];
      int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      cp = cp * (hex ? 16 : 10) + static_cast<uint64_t>(v);
      ++j;
    }
    if (j == b || j >= s.size() || s[j] != ';') return std::nullopt;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    r.numeric = true;
    utf8::append(r.decoded, static_cast<char32_t>(cp));
    r.end = j + 1;
    return r;
  }
  size_t b = j;
  while (j < s.size() && is_alnum(s[j]) && j - b < 32) ++j;
  if (j - b < 2 || j >= s.size() || s[j] != ';' || !((s[b] >= 'a' && s[b] <= 'z') || (s[b] >= 'A' && s[b] <= 'Z')))
    return std::nullopt;
  r.end = j + 1;
  return r;
}

// Finds how the source slice spells the literal: each byte of the slice is plain (the same
// byte in the literal), part of a backslash escape, or part of a character reference (one
// or two characters of the literal). Returns the slice offsets of escaping backslashes, or
// nothing when the slice does not spell the literal.
std::optional<std::vector<size_t>> align_slice(std::string_view s, std::string_view lit) {
  struct State {
    size_t i, j;
    int parent;
    bool escape;
  };
  std::vector<State> states{{0, 0, -1, false}};
  std::unordered_set<uint64_t> seen{0};
  std::vector<int> stack{0};
  auto push = [&](size_t i, size_t j, int parent, bool escape) {
    uint64_t key = (static_cast<uint64_t>(i) << 32) | j;
    if (!seen.insert(key).second) return;
    states.push_back(State{i, j, parent, escape});
    stack.push_back(static_cast<int>(states.size() - 1));
  };
  while (!stack.empty()) {
    int k = stack.back();
    stack.pop_back();
    State st = states[static_cast<size_t>(k)];
    size_t i = st.i, j = st.j;
    if (i == s.size() && j == lit.size()) {
      std::vector<size_t> escapes;
      for (int at = k; at >= 0; at = states[static_cast<size_t>(at)].parent)
        if (states[static_cast<size_t>(at)].escape) {
          int parent = states[static_cast<size_t>(at)].parent;
          escapes.push_back(states[static_cast<size_t>(parent)].i);
        }
      return std::vector<size_t>(escapes.rbegin(), escapes.rend());
    }
    if (i >= s.size()) continue;
    // Pushed last = tried first: plain bytes, then references, then escapes.
    if (s[i] == '\\' && i + 1 < s.size() && is_ascii_punct(s[i + 1]) && j < lit.size() && lit[j] == s[i + 1])
      push(i + 2, j + 1, k, true);
    if (s[i] == '&') {
      if (auto ref = reference_at(s, i)) {
        if (ref->numeric) {
          if (lit.substr(j).starts_with(ref->decoded)) push(ref->end, j + ref->decoded.size(), k, false);
        } else {
          size_t one = j < lit.size() ? utf8_length(static_cast<unsigned char>(lit[j])) : 0;
          if (one > 0 && j + one <= lit.size()) {
            size_t two = j + one < lit.size() ? utf8_length(static_cast<unsigned char>(lit[j + one])) : 0;
            if (two > 0 && j + one + two <= lit.size()) push(ref->end, j + one + two, k, false);
            push(ref->end, j + one, k, false);
          }
        }
      }
    }
    if (j < lit.size() && s[i] == lit[j]) push(i + 1, j + 1, k, false);
  }
  return std::nullopt;
}

// Escapes one character of text. With `keep_references`, an "&" that begins
// "&" [#_0-9A-Za-z]+ ";" is copied with its reference; returns the bytes consumed.
size_t write_text_char(std::string& out, std::string_view s, size_t i, bool keep_references) {
  char c = s[i];
  switch (c) {
    case '"': out += "&quot;"; return 1;
    case '\'': out += "&#39;"; return 1;
    case '<': out += "&lt;"; return 1;
    case '>': out += "&gt;"; return 1;
    case '&': {
      if (keep_references) {
        size_t semi = s.find(';', i + 1);
        if (semi != std::string_view::npos && semi > i + 1) {
          bool ok = true;
          for (size_t k = i + 1; k < semi; ++k)
            if (!(is_alnum(s[k]) || s[k] == '#' || s[k] == '_')) {
              ok = false;
              break;
            }
          if (ok) {
            out.append(s.substr(i, semi + 1 - i));
            return semi + 1 - i;
          }
        }
      }
      out += "&amp;";
      return 1;
    }
    default: out += c; return 1;
  }
}

void write_escaped(std::string& out, std::string_view s) {
  // Runs of characters that need no escape are copied whole.
  static constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '\'', '<', '>', '&'}) t[c] = true;
    return t;
  }();
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && !kEscaped[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    i = j + write_text_char(out, s, j, false);
  }
}

}  // namespace

void write_text_html(std::string& out, cmark_node* node, const SourceLines& source) {
  const char* literal_c = cmark_node_get_literal(node);
  std::string_view literal = literal_c ? literal_c : "";
  auto slice = source.slice(cmark_node_get_start_line(node), cmark_node_get_start_column(node),
                            cmark_node_get_end_line(node), cmark_node_get_end_column(node));
  if (slice && slice->find('&') != std::string_view::npos) {
    if (auto escapes = align_slice(*slice, literal)) {
      std::string_view s = *slice;
      size_t next_escape = 0;
      for (size_t i = 0; i < s.size();) {
        if (next_escape < escapes->size() && (*escapes)[next_escape] == i) {
          // An escaped character is text, never the start of a reference.
          ++next_escape;
          write_text_char(out, s, i + 1, false);
          i += 2;
          continue;
        }
        i += write_text_char(out, s, i, true);
      }
      return;
    }
  }
  // The node's own text has its references decoded already: escape everything.
  write_escaped(out, literal);
}

// ---------------------------------------------------------------------------------------
// HTML writer

namespace {

void cr(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

void escape_href(std::string& out, std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : url) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\'') {
      out += "&#x27;";
    } else if (is_alnum(ch) || std::strchr("!#$%()*+,-./:;=?@_~", ch) != nullptr) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string_view type_name(cmark_node* n) {
  const char* t = cmark_node_get_type_string(n);
  return t ? t : "";
}

bool tight_paragraph(cmark_node* n) {
  cmark_node* parent = cmark_node_parent(n);
  cmark_node* grandparent = parent ? cmark_node_parent(parent) : nullptr;
  return grandparent != nullptr && cmark_node_get_type(grandparent) == CMARK_NODE_LIST &&
         cmark_node_get_list_tight(grandparent);
}

std::string_view str(const char* s) { return s ? s : ""; }

class HtmlWriter {
 public:
  HtmlWriter(std::string& out, const SourceLines& source) : out_(out), source_(source) {}

  void write(cmark_node* root) {
    cmark_iter* it = cmark_iter_new(root);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) node(cmark_iter_get_node(it), ev == CMARK_EVENT_ENTER);
    cmark_iter_free(it);
  }

 private:
  void node(cmark_node* n, bool entering) {
    // Inside an image description only the plain text is written, as the alt attribute.
    if (image_depth_ > 0) {
      plain(n, entering);
      return;
    }
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_DOCUMENT: return;
      case CMARK_NODE_BLOCK_QUOTE:
        cr(out_);
        out_ += entering ? "<blockquote>\n" : "</blockquote>\n";
        return;
      case CMARK_NODE_LIST:
        if (entering) {
          cr(out_);
          if (cmark_node_get_list_type(n) == CMARK_BULLET_LIST) {
            out_ += "<ul>\n";
          } else {
            int start = cmark_node_get_list_start(n);
            out_ += start == 1 ? "<ol>\n" : "<ol start=\"" + std::to_string(start) + "\">\n";
          }
        } else {
          out_ += cmark_node_get_list_type(n) == CMARK_BULLET_LIST ? "</ul>\n" : "</ol>\n";
        }
        return;
      case CMARK_NODE_ITEM:
        if (type_name(n) == "tasklist") break;  // a task-list item, written below
        if (entering) {
          cr(out_);
          out_ += "<li>";
        } else {
          out_ += "</li>\n";
        }
        return;
      case CMARK_NODE_HEADING: {
        std::string level = std::to_string(cmark_node_get_heading_level(n));
        if (entering) {
          cr(out_);
          out_ += "<h" + level + ">";
        } else {
          out_ += "</h" + level + ">\n";
        }
        return;
      }
      case CMARK_NODE_CODE_BLOCK: {
        cr(out_);
        std::string_view info = str(cmark_node_get_fence_info(n));
        size_t first = 0;
        while (first < info.size() && !std::strchr(" \t\n\r\f\v", info[first])) ++first;
        if (first == 0) {
          out_ += "<pre><code>";
        } else {
          out_ += "<pre><code class=\"language-";
          write_escaped(out_, info.substr(0, first));
          out_ += "\">";
        }
        write_escaped_standard(str(cmark_node_get_literal(n)));
        out_ += "</code></pre>\n";
        return;
      }
      case CMARK_NODE_HTML_BLOCK:
        cr(out_);
        out_ += str(cmark_node_get_literal(n));
        cr(out_);
        return;
      case CMARK_NODE_THEMATIC_BREAK:
        cr(out_);
        out_ += "<hr />\n";
        return;
      case CMARK_NODE_PARAGRAPH:
        if (tight_paragraph(n)) return;
        if (entering) {
          cr(out_);
          out_ += "<p>";
        } else {
          out_ += "</p>\n";
        }
        return;
      case CMARK_NODE_TEXT: write_text_html(out_, n, source_); return;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: out_ += "<br>"; return;
      case CMARK_NODE_CODE:
        out_ += "<code>";
        write_escaped_standard(str(cmark_node_get_literal(n)));
        out_ += "</code>";
        return;
      case CMARK_NODE_HTML_INLINE: out_ += str(cmark_node_get_literal(n)); return;
      case CMARK_NODE_EMPH: out_ += entering ? "<em>" : "</em>"; return;
      case CMARK_NODE_STRONG: out_ += entering ? "<strong>" : "</strong>"; return;
      case CMARK_NODE_LINK:
        if (entering) {
          out_ += "<a href=\"";
          escape_href(out_, str(cmark_node_get_url(n)));
          out_ += '"';
          title_attribute(n);
          out_ += '>';
        } else {
          out_ += "</a>";
        }
        return;
      case CMARK_NODE_IMAGE:
        out_ += "<img src=\"";
        escape_href(out_, str(cmark_node_get_url(n)));
        out_ += "\" alt=\"";
        image_depth_ = 1;
        image_ = n;
        return;
      default: break;
    }
    extension_node(n, entering);
  }

  void extension_node(cmark_node* n, bool entering) {
    std::string_view t = type_name(n);
    if (t == "strikethrough") {
      out_ += entering ? "<del>" : "</del>";
    } else if (t == "tasklist") {
      if (entering) {
        cr(out_);
        out_ += "<li>";
        out_ += cmark_gfm_extensions_get_tasklist_item_checked(n)
                    ? "<input type=\"checkbox\" checked=\"\" disabled=\"\" /> "
                    : "<input type=\"checkbox\" disabled=\"\" /> ";
      } else {
        out_ += "</li>\n";
      }
    } else if (t == "table") {
      if (entering) {
        cr(out_);
        out_ += "<table>";
        table_body_open_ = false;
      } else {
        if (table_body_open_) {
          cr(out_);
          out_ += "</tbody>";
          cr(out_);
        }
        table_body_open_ = false;
        cr(out_);
        out_ += "</table>";
        cr(out_);
      }
    } else if (t == "table_row" || t == "table_header") {
      bool header = cmark_gfm_extensions_get_table_row_is_header(n) != 0;
      if (entering) {
        cr(out_);
        if (header) {
          in_header_ = true;
          out_ += "<thead>";
          cr(out_);
        } else if (!table_body_open_) {
          out_ += "<tbody>";
          cr(out_);
          table_body_open_ = true;
        }
        out_ += "<tr>";
        cell_index_ = 0;
      } else {
        cr(out_);
        out_ += "</tr>";
        if (header) {
          cr(out_);
          out_ += "</thead>";
          in_header_ = false;
        }
      }
    } else if (t == "table_cell") {
      if (entering) {
        cr(out_);
        out_ += in_header_ ? "<th" : "<td";
        cmark_node* row = cmark_node_parent(n);
        cmark_node* table = row ? cmark_node_parent(row) : nullptr;
        uint8_t* alignments = table ? cmark_gfm_extensions_get_table_alignments(table) : nullptr;
        uint16_t columns = table ? cmark_gfm_extensions_get_table_columns(table) : 0;
        // Counted as the row is written: looking the index up among the siblings would
        // make wide tables quadratic.
        int index = cell_index_++;
        if (alignments != nullptr && index < columns) {
          switch (alignments[index]) {
            case 'l': out_ += " align=\"left\""; break;
            case 'c': out_ += " align=\"center\""; break;
            case 'r': out_ += " align=\"right\""; break;
            default: break;
          }
        }
        out_ += '>';
      } else {
        out_ += in_header_ ? "</th>" : "</td>";
      }
    }
    // Other node kinds (none are produced with this option set) write nothing.
  }

  // Alt text: literals with the standard escaping, line breaks as spaces, no markup.
  void plain(cmark_node* n, bool entering) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE: write_escaped_standard(str(cmark_node_get_literal(n))); return;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: out_ += ' '; return;
      case CMARK_NODE_IMAGE:
        if (n == image_ && !entering) {
          out_ += '"';
          title_attribute(n);
          out_ += " />";
          image_depth_ = 0;
          image_ = nullptr;
        }
        return;
      default: return;
    }
  }

  void title_attribute(cmark_node* n) {
    std::string_view title = str(cmark_node_get_title(n));
    if (title.empty()) return;
    out_ += " title=\"";
    write_escaped_standard(title);
    out_ += '"';
  }

  // The library's escaping: "&", "<", ">" and the double quote; U+0000 as U+FFFD.
  void write_escaped_standard(std::string_view s) {
    for (char c : s) {
      switch (c) {
        case '&': out_ += "&amp;"; break;
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        case '"': out_ += "&quot;"; break;
        case '\0': out_ += "\xEF\xBF\xBD"; break;
        default: out_ += c;
      }
    }
  }

  std::string& out_;
  const SourceLines& source_;
  int image_depth_ = 0;
  cmark_node* image_ = nullptr;
  bool table_body_open_ = false;
  bool in_header_ = false;
  int cell_index_ = 0;
};

}  // namespace

namespace {

std::string write_html(const MarkdownTree& tree, std::string_view text) {
  SourceLines lines(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 16);
  HtmlWriter(out, lines).write(tree.root());
  return out;
}

// Whether the document's last block, followed down through the containers that end with
// it, is a code block or an HTML block (the blocks whose text runs to the end of input).
bool ends_in_literal_block(const MarkdownTree& tree) {
  for (cmark_node* n = cmark_node_last_child(tree.root()); n != nullptr; n = cmark_node_last_child(n)) {
    cmark_node_type type = cmark_node_get_type(n);
    if (type == CMARK_NODE_CODE_BLOCK || type == CMARK_NODE_HTML_BLOCK) return true;
    if (type != CMARK_NODE_BLOCK_QUOTE && type != CMARK_NODE_LIST && type != CMARK_NODE_ITEM &&
        type_name(n) != "tasklist")
      return false;
  }
  return false;
}

}  // namespace

Result<std::string> render_html(std::string_view text) {
  MarkdownTree tree = TRY(parse_markdown(text));
  return write_html(tree, text);
}

Result<RenderedHtml> render_html_noting_ending(std::string_view text) {
  MarkdownTree tree = TRY(parse_markdown(text));
  RenderedHtml out;
  out.html = write_html(tree, text);
  out.final_line_ending_matters = ends_in_literal_block(tree);
  return out;
}

}  // namespace data::markdown
