// HTML parsing into the selectable tree. Gumbo does the HTML5 tree construction; three
// guards keep it safe on hostile input: a linear pre-scan refuses deep nesting before
// gumbo sees it (gumbo's scope searches are quadratic in depth), every gumbo allocation
// goes through a budgeted tracking arena that is swept flat afterwards (gumbo's own destroy
// recurses), and error recording is off (its memory grows quadratically with nesting).
#include "formats/html.h"

#include <gumbo.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "base/cancel.h"
#include "formats/html_names.h"
#include "formats/parse_arena.h"
#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::html {

// ---------------------------------------------------------------------------------------
// Pre-scan: a linear pass over the tags that follows the tree builder's main nesting rules
// (void elements, implied end tags, table sections, raw text) closely enough to see how
// deep the tree will get. Where it cannot tell, it assumes the shallower outcome, so it
// never refuses a page that the parse accepts; the exact check is the walk after the parse.
// It also cuts out the content of `noscript`, which the parse re-attaches as raw text so
// the tree is the one a parser with scripting on builds, and counts attributes: gumbo
// compares each new attribute with every earlier one of its element, so an element with
// too many is refused here, before that square cost is paid. The scan reads tags as the
// tokenizer does (comments end at "-->" or "--!>", a tag cut off by the end still counts),
// so no attribute gumbo will see escapes the count.

namespace {

using names::ascii_lower;
using names::is_void_element;
using names::lower;

struct NoscriptText {
  size_t tag_offset;  // offset of "<noscript" in the text handed to the parser
  std::string content;
};

struct PreScan {
  bool too_deep = false;
  bool too_many_attributes = false;
  bool canceled = false;
  std::string rewritten;  // the input with noscript content cut; empty when unchanged
  std::vector<NoscriptText> noscripts;
};

bool in_list(std::string_view n, std::initializer_list<std::string_view> list) {
  for (std::string_view v : list)
    if (v == n) return true;
  return false;
}

bool is_special(std::string_view n) {
  return in_list(n, {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound",
                     "blockquote", "body", "br", "button", "caption", "center", "col", "colgroup", "dd",
                     "details", "dir", "div", "dl", "dt", "embed", "fieldset", "figcaption", "figure",
                     "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head",
                     "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link",
                     "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript",
                     "object", "ol", "p", "param", "plaintext", "pre", "script", "section", "select",
                     "source", "style", "summary", "table", "tbody", "td", "template", "textarea",
                     "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp"});
}

bool is_heading(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

class DepthScanner {
 public:
  explicit DepthScanner(size_t limit) : limit_(limit) {}

  bool too_deep() const { return too_deep_; }

  void text(bool has_non_space) {
    size_t d = top_inner() + 1;
    if (has_non_space && top_is_table_context()) d = nearest_table_depth();
    note(d);
  }
  void leaf() { note(top_inner() + 1); }  // comment or void element

  void start_tag(const std::string& n, bool self_closing) {
    if (!stack_.empty() && stack_.back().foreign_children) {
      if (is_breakout(n)) {
        while (!stack_.empty() && stack_.back().foreign) pop();
      } else {
        if (self_closing) leaf();
        else push(n, top_inner() + 1, true, n != "foreignobject" && n != "desc" && n != "title" &&
                                              !in_list(n, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"}));
        return;
      }
    }
    if (in_list(n, {"html", "head", "body", "frameset"})) return;
    if (count("select") > 0) {
      if (n == "option" || n == "optgroup") {
        if (top_is("option")) pop();
        if (n == "optgroup" && top_is("optgroup")) pop();
        push(n, top_inner() + 1);
      } else if (n == "select" || n == "input" || n == "keygen" || n == "textarea") {
        pop_to("select");
      }
      return;  // everything else is ignored inside a select
    }
    if (n == "form" && count("form") > 0) return;
    if (in_list(n, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div",
                    "dl", "fieldset", "figcaption", "figure", "footer", "form", "header", "hgroup", "main",
                    "menu", "nav", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6",
                    "pre", "listing", "plaintext", "table", "hr", "xmp", "li", "dd", "dt"}))
      close_p();
    if (is_heading(n) && !stack_.empty() && is_heading(stack_.back().name)) pop();
    if (n == "li") close_list_item({"li"});
    if (n == "dd" || n == "dt") close_list_item({"dd", "dt"});
    if ((n == "a" || n == "nobr" || n == "button") && count(n) > 0) pop_to(n);
    if (n == "option" && top_is("option")) pop();
    if (n == "optgroup") {
      if (top_is("option")) pop();
      if (top_is("optgroup")) pop();
    }
    bool table_part = in_list(n, {"caption", "colgroup", "col", "tbody", "thead", "tfoot", "tr", "td", "th"});
    if (table_part && count("table") == 0) return;  // table parts outside a table are dropped
    if (n == "table" && in_table_mode()) pop_to("table");  // a table in a table ends the first
    if (n == "caption" || n == "colgroup" || n == "tbody" || n == "thead" || n == "tfoot") clear_to_table();
    if (n == "tr") {
      clear_to({"table", "tbody", "thead", "tfoot"});
      if (top_is("table")) push("tbody", top_inner() + 1);
    }
    if (n == "td" || n == "th") {
      clear_to({"table", "tbody", "thead", "tfoot", "tr"});
      if (top_is("table")) push("tbody", top_inner() + 1);
      if (!stack_.empty() && in_list(stack_.back().name, {"tbody", "thead", "tfoot"})) push("tr", top_inner() + 1);
    }
    std::string name = n == "image" ? std::string("img") : n;
    if (is_void_element(name) || n == "col") {
      leaf();
      return;
    }
    size_t depth = top_inner() + 1;
    bool fostered = in_table_mode();
    // Content put straight into a table goes in front of the table (foster parenting);
    // what opens inside such content still counts as table content for the tree builder.
    if (top_is_table_context() && !table_part && n != "table" && n != "template" && n != "script" && n != "style")
      depth = nearest_table_depth();
    if (table_part || n == "table" || n == "template") fostered = false;
    bool foreign = n == "svg" || n == "math";
    push(name, depth, foreign, foreign);
    stack_.back().fostered = fostered;
    if (n == "template") stack_.back().inner = depth + 1;
  }

  void end_tag(const std::string& n) {
    if (n == "p" && count("p") == 0) {
      leaf();  // a stray </p> makes an empty paragraph
      return;
    }
    if (n == "br") {
      leaf();
      return;
    }
    if (in_list(n, {"html", "head", "body"})) return;
    if (count(n) > 0) pop_to(n);
  }

  // Inside svg or math (outside their HTML islands) every tag is an ordinary element,
  // including the names that take raw text in HTML.
  bool in_foreign_content() const { return !stack_.empty() && stack_.back().foreign_children; }

  // Raw text element with content: the element plus one text node in it.
  void raw_text_element(const std::string& n, bool has_content) {
    start_tag(n, false);
    if (has_content) text(false);
    end_tag(n);
  }

 private:
  struct Entry {
    std::string name;
    size_t depth;
    size_t inner;  // depth of the node that children hang from (the template contents for templates)
    bool foreign;
    bool foreign_children;
    bool fostered = false;  // opened while the tree builder was in a table mode
  };

  bool top_is_table_context() const { return !stack_.empty() && is_table_context(stack_.back().name); }
  // The tree builder's mode is a table mode when the nearest entry not opened by foster
  // parenting is a table, a table section or a row.
  bool in_table_mode() const {
    for (size_t k = stack_.size(); k-- > 0;)
      if (!stack_[k].fostered) return is_table_context(stack_[k].name);
    return false;
  }

  size_t top_inner() const { return stack_.empty() ? 2 : stack_.back().inner; }
  bool top_is(std::string_view n) const { return !stack_.empty() && stack_.back().name == n; }
  int count(const std::string& n) const {
    auto it = open_.find(n);
    return it == open_.end() ? 0 : it->second;
  }
  static bool is_table_context(std::string_view n) { return in_list(n, {"table", "tbody", "thead", "tfoot", "tr"}); }
  static bool is_breakout(std::string_view n) {
    return in_list(n, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em",
                       "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing",
                       "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span", "strong",
                       "strike", "sub", "sup", "table", "tt", "u", "ul", "var"});
  }
  size_t nearest_table_depth() const {
    for (size_t k = stack_.size(); k-- > 0;)
      if (stack_[k].name == "table") return stack_[k].depth;
    return top_inner();
  }

  void note(size_t depth) {
    if (depth > limit_) too_deep_ = true;
  }
  void push(const std::string& n, size_t depth, bool foreign = false, bool foreign_children = false) {
    note(depth);
    if (!stack_.empty() && stack_.back().foreign_children) foreign = true;
    stack_.push_back(Entry{n, depth, depth, foreign, foreign_children, false});
    ++open_[n];
  }
  void pop() {
    auto it = open_.find(stack_.back().name);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
    stack_.pop_back();
  }
  void pop_to(std::string_view n) {
    while (!stack_.empty()) {
      bool last = stack_.back().name == n;
      pop();
      if (last) break;
    }
  }
  void close_p() {
    if (count("p") == 0) return;
    for (size_t k = stack_.size(); k-- > 0;) {
      const std::string& e = stack_[k].name;
      if (e == "p") {
        while (stack_.size() > k) pop();
        return;
      }
      if (stack_[k].foreign || in_list(e, {"applet", "caption", "html", "table", "td", "th", "marquee", "object",
                                           "template", "button"}))
        return;
    }
  }
  void close_list_item(std::initializer_list<std::string_view> names) {
    for (size_t k = stack_.size(); k-- > 0;) {
      const std::string& e = stack_[k].name;
      if (in_list(e, names)) {
        while (stack_.size() > k) pop();
        return;
      }
      if (is_special(e) && e != "address" && e != "div" && e != "p") return;
    }
  }
  void clear_to_table() { clear_to({"table"}); }
  void clear_to(std::initializer_list<std::string_view> names) {
    if (count("table") == 0) return;
    while (!stack_.empty() && !in_list(stack_.back().name, names) && stack_.back().name != "template") pop();
  }

  size_t limit_;
  bool too_deep_ = false;
  std::vector<Entry> stack_;
  std::unordered_map<std::string, int> open_;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Position of the "</name" that ends raw text starting at `from`, or npos.
size_t find_raw_end(std::string_view s, size_t from, std::string_view name) {
  for (size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    size_t j = i + 2;
    if (j + name.size() > s.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 0; k < name.size(); ++k)
      if (ascii_lower(s[j + k]) != name[k]) {
        same = false;
        break;
      }
    if (!same) continue;
    size_t after = j + name.size();
    if (after == s.size() || is_space(s[after]) || s[after] == '/' || s[after] == '>') return i;
  }
  return std::string_view::npos;
}

std::string normalize_raw_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

PreScan pre_scan(std::string_view s) {
  PreScan result;
  DepthScanner depth(MAX_HTML_NESTING_DEPTH);
  size_t copied = 0;  // input consumed into `rewritten` so far (only once a noscript is cut)
  size_t i = 0;
  size_t next_poll = 4096;
  // A repeated html or body start tag adds its attributes to the one element of that name.
  size_t html_attributes = 0;
  size_t body_attributes = 0;
  auto emit_text = [&](size_t from, size_t to) {
    if (from >= to) return;
    bool non_space = false;
    for (size_t k = from; k < to; ++k)
      if (!is_space(s[k])) {
        non_space = true;
        break;
      }
    depth.text(non_space);
  };
  while (i < s.size() && !depth.too_deep()) {
    if (i >= next_poll) {
      next_poll = i + 4096;
      if (!cancel::check_canceled()) {
        result.canceled = true;
        return result;
      }
    }
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      emit_text(i, s.size());
      break;
    }
    emit_text(i, lt);
    i = lt;
    size_t j = lt + 1;
    if (j >= s.size()) {
      depth.text(true);
      break;
    }
    char c = s[j];
    if (c == '!') {
      if (s.substr(j, 3) == "!--") {
        size_t from = std::min(j + 3, s.size());
        size_t end_at = s.size();  // offset just past the comment
        if (j + 3 < s.size() && s[j + 3] == '>') {
          end_at = j + 4;  // "<!-->"
        } else if (s.substr(j + 3, 2) == "->") {
          end_at = j + 5;  // "<!--->"
        } else {
          size_t close = s.find("-->", from);
          size_t bang = s.find("--!>", from);
          if (close != std::string_view::npos && close < bang) end_at = close + 3;
          else if (bang != std::string_view::npos) end_at = bang + 4;
        }
        depth.leaf();
        i = end_at;
      } else {
        size_t e = s.find('>', j);
        // A doctype is no node of the body; bogus comments are.
        if (!(s.size() - j >= 8 && lower(s.substr(j + 1, 7)) == "doctype")) depth.leaf();
        i = e == std::string_view::npos ? s.size() : e + 1;
      }
      continue;
    }
    if (c == '?') {
      size_t e = s.find('>', j);
      depth.leaf();
      i = e == std::string_view::npos ? s.size() : e + 1;
      continue;
    }
    bool end = false;
    if (c == '/') {
      end = true;
      ++j;
      if (j >= s.size()) {
        depth.text(true);
        break;
      }
      if (!is_alpha(s[j])) {
        if (s[j] == '>') {
          i = j + 1;
          continue;
        }
        size_t e = s.find('>', j);
        depth.leaf();
        i = e == std::string_view::npos ? s.size() : e + 1;
        continue;
      }
    } else if (!is_alpha(c)) {
      i = j;  // a lone "<" is text
      depth.text(true);
      continue;
    }
    size_t name_start = j;
    while (j < s.size() && !is_space(s[j]) && s[j] != '/' && s[j] != '>') ++j;
    std::string name = lower(s.substr(name_start, j - name_start));
    // Attributes up to the closing ">", honouring quotes.
    bool self_closing = false;
    bool closed = false;
    size_t attributes = 0;
    size_t* merged = nullptr;
    if (!end && name == "html") merged = &html_attributes;
    if (!end && name == "body") merged = &body_attributes;
    while (j < s.size()) {
      char d = s[j];
      if (d == '>') {
        closed = true;
        ++j;
        break;
      }
      if (d == '/') {
        self_closing = j + 1 < s.size() && s[j + 1] == '>';
        ++j;
        continue;
      }
      if (is_space(d)) {
        ++j;
        continue;
      }
      // attribute name
      if (++attributes > MAX_HTML_ELEMENT_ATTRIBUTES ||
          (merged != nullptr && ++*merged > MAX_HTML_ELEMENT_ATTRIBUTES)) {
        result.too_many_attributes = true;
        return result;
      }
      ++j;
      while (j < s.size() && !is_space(s[j]) && s[j] != '/' && s[j] != '>' && s[j] != '=') ++j;
      while (j < s.size() && is_space(s[j])) ++j;
      if (j < s.size() && s[j] == '=') {
        ++j;
        while (j < s.size() && is_space(s[j])) ++j;
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
          size_t q = s.find(s[j], j + 1);
          j = q == std::string_view::npos ? s.size() : q + 1;
        } else {
          while (j < s.size() && !is_space(s[j]) && s[j] != '>') ++j;
        }
      }
    }
    if (!closed) break;  // a tag cut off by the end of input is dropped
    i = j;
    if (end) {
      depth.end_tag(name);
      continue;
    }
    bool foreign = depth.in_foreign_content();
    bool raw = !foreign && in_list(name, {"script", "style", "xmp", "iframe", "noembed", "noframes", "noscript",
                                          "textarea", "title"});
    if (name == "plaintext" && !foreign) {
      depth.raw_text_element(name, i < s.size());
      break;
    }
    if (!raw) {
      depth.start_tag(name, self_closing);
      continue;
    }
    size_t close = find_raw_end(s, i, name);
    size_t content_end = close == std::string_view::npos ? s.size() : close;
    depth.raw_text_element(name, content_end > i);
    if (name == "noscript") {
      result.rewritten.append(s.substr(copied, i - copied));
      result.noscripts.push_back(
          NoscriptText{result.rewritten.size() - (i - lt), normalize_raw_text(s.substr(i, content_end - i))});
      copied = content_end;
    }
    i = content_end;
  }
  result.too_deep = depth.too_deep();
  if (!result.noscripts.empty()) result.rewritten.append(s.substr(copied));
  return result;
}

// ---------------------------------------------------------------------------------------
// Gumbo under a budget (parse_arena): its whole output is freed by the arena's sweep
// instead of gumbo's recursive destroy, and a parse that outgrows its budget or is
// cancelled is abandoned.

void* arena_allocate(void* userdata, size_t size) { return static_cast<parse_arena::Arena*>(userdata)->allocate(size); }

void arena_deallocate(void* userdata, void* ptr) { static_cast<parse_arena::Arena*>(userdata)->deallocate(ptr); }

// No C++ object with a destructor lives in this frame, so the long jump back into it is sound.
GumboOutput* run_gumbo(const GumboOptions* options, const char* data, size_t size, parse_arena::Arena* arena) {
  std::jmp_buf env;
  arena->set_escape(&env);
  if (setjmp(env) != 0) return nullptr;
  GumboOutput* out = gumbo_parse_with_options(options, data, size);
  arena->set_escape(nullptr);
  return out;
}

std::string element_name(const GumboElement& e) {
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG || e.tag == GUMBO_TAG_UNKNOWN) {
    GumboStringPiece piece = e.original_tag;
    if (piece.length > 0 && piece.data != nullptr) {
      gumbo_tag_from_original_text(&piece);
      if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
        if (const char* fixed = gumbo_normalize_svg_tagname(&piece)) return fixed;
      }
      if (piece.length > 0) return lower(std::string_view(piece.data, piece.length));
    }
  }
  return gumbo_normalized_tagname(e.tag);
}

Namespace namespace_of(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG: return Namespace::Svg;
    case GUMBO_NAMESPACE_MATHML: return Namespace::MathMl;
    default: return Namespace::Html;
  }
}

// Copies gumbo's tree into `doc` without recursion. Template children go into the
// template's contents fragment.
void copy_tree(const GumboNode* gdoc, Document& doc, const char* input, const std::vector<NoscriptText>& noscripts) {
  const GumboDocument& gd = gdoc->v.document;
  if (gd.has_doctype) {
    Node* dt = doc.create(NodeKind::Doctype, gd.name ? gd.name : "");
    Document::append_child(doc.root(), dt);
  }
  std::unordered_map<size_t, const std::string*> noscript_at;
  for (const NoscriptText& n : noscripts) noscript_at.emplace(n.tag_offset, &n.content);

  std::vector<std::pair<const GumboNode*, Node*>> stack;
  for (unsigned k = gd.children.length; k-- > 0;)
    stack.emplace_back(static_cast<const GumboNode*>(gd.children.data[k]), doc.root());
  while (!stack.empty()) {
    auto [g, parent] = stack.back();
    stack.pop_back();
    Node* n = nullptr;
    switch (g->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        n = doc.create(NodeKind::Text, {}, g->v.text.text);
        break;
      case GUMBO_NODE_COMMENT:
        n = doc.create(NodeKind::Comment, {}, g->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = g->v.element;
        n = doc.create(NodeKind::Element, element_name(e));
        n->ns = namespace_of(e.tag_namespace);
        n->attributes.reserve(e.attributes.length);
        for (unsigned k = 0; k < e.attributes.length; ++k) {
          auto* a = static_cast<const GumboAttribute*>(e.attributes.data[k]);
          // Foreign attributes keep their prefix, as the DOM's qualified name has it.
          std::string name = a->name;
          if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_XLINK) name = "xlink:" + name;
          else if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_XML) name = "xml:" + name;
          else if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_XMLNS && name != "xmlns") name = "xmlns:" + name;
          n->attributes.push_back(Attribute{std::move(name), a->value});
        }
        Node* child_parent = n;
        if (g->type == GUMBO_NODE_TEMPLATE) {
          n->template_contents = doc.create(NodeKind::Fragment);
          // The fragment's parent link points at its template so walks can climb out.
          n->template_contents->parent = n;
          child_parent = n->template_contents;
        }
        if (e.tag == GUMBO_TAG_NOSCRIPT && e.original_tag.data != nullptr && !noscript_at.empty()) {
          auto it = noscript_at.find(static_cast<size_t>(e.original_tag.data - input));
          if (it != noscript_at.end() && !it->second->empty())
            Document::append_child(n, doc.create(NodeKind::Text, {}, *it->second));
        }
        for (unsigned k = e.children.length; k-- > 0;)
          stack.emplace_back(static_cast<const GumboNode*>(e.children.data[k]), child_parent);
        break;
      }
      case GUMBO_NODE_DOCUMENT:
        break;
    }
    if (n != nullptr) Document::append_child(parent, n);
  }
}

// Depth check of the finished tree, iterative. Template contents count as one level.
bool tree_too_deep(const Node* root) {
  std::vector<std::pair<const Node*, size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    if (d > MAX_HTML_NESTING_DEPTH) return true;
    for (const Node* c = n->first_child; c != nullptr; c = c->next_sibling) stack.emplace_back(c, d + 1);
    if (n->template_contents) stack.emplace_back(n->template_contents, d + 1);
  }
  return false;
}

}  // namespace

Result<Document> parse_document(std::string_view html) {
  TRY(cancel::check_canceled());
  // A leading byte-order mark is no content.
  if (html.starts_with("\xEF\xBB\xBF")) html.remove_prefix(3);

  PreScan scan = pre_scan(html);
  if (scan.canceled) return fail(error_codes::kCanceled);
  if (scan.too_deep) return fail(kNestingTooDeepCode);
  if (scan.too_many_attributes)
    return fail(kTooManyAttributesCode,
                "an element has more than " + std::to_string(MAX_HTML_ELEMENT_ATTRIBUTES) + " attributes");
  std::string_view input = scan.noscripts.empty() ? html : std::string_view(scan.rewritten);

  parse_arena::Arena arena(parse_arena::budget_for(input.size()), true);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arena_allocate;
  options.deallocator = arena_deallocate;
  options.userdata = &arena;
  options.max_errors = 0;
  GumboOutput* out = run_gumbo(&options, input.data(), input.size(), &arena);
  if (out == nullptr) {
    if (arena.abort_reason() == parse_arena::Abort::Canceled) return fail(error_codes::kCanceled);
    return fail(kTextTooLargeCode);
  }
  TRY(cancel::check_canceled());

  Document doc;
  copy_tree(out->document, doc, input.data(), scan.noscripts);
  if (tree_too_deep(doc.root())) return fail(kNestingTooDeepCode);
  return doc;
}

}  // namespace data::html
