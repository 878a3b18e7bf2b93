// Pruning, content choice and the capture record. Every selection goes through the page's
// selector matcher over the live tree, so a subtree detached in an earlier step is never
// seen again; lists taken before a step keep their members. Nothing here recurses: walks
// follow the parent and sibling links.
//
// The rules ask, for element after element, about all the text or all the links and
// buttons below it. Asked of each element over its own subtree, that costs the depth of
// the page times its size, so each step instead reads PageFacts: one pass that folds every
// element's answers from its children's. A step's facts stay true for every element it
// judges, because an element's subtree is never changed before the element is judged:
// elements are judged in document order, and what a step detaches earlier is an ancestor
// (whose descendants are then skipped or kept as the rules say) or lies wholly before.
#include "formats/web_capture.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "formats/web_text.h"
#include "formats/html_markdown.h"
#include "formats/text.h"
#include "formats/word_count.h"

namespace data::web_source {

using html::Node;
using html::NodeKind;

namespace {

bool named(const Node* n, std::initializer_list<std::string_view> names) {
  if (n == nullptr || n->kind != NodeKind::Element) return false;
  return std::find(names.begin(), names.end(), n->name) != names.end();
}

std::string_view attribute_or_empty(const Node& n, std::string_view name) {
  const std::string* v = n.attribute(name);
  return v ? std::string_view(*v) : std::string_view();
}

bool is_ancestor(const Node* ancestor, const Node* n) {
  for (const Node* p = n->parent; p != nullptr; p = p->parent)
    if (p == ancestor) return true;
  return false;
}

void detach(Node* n) { html::Document::detach(n); }

std::string lower_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

// Splits at runs of page whitespace.
std::vector<std::string> page_words(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  for (size_t i = 0; i < s.size();) {
    auto d = fw::utf8::decode(s, i);
    if (text::is_trim_char(d.cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool is_pagination_link(const Node& a) {
  for (const std::string& token : page_words(lower_ascii(attribute_or_empty(a, "rel"))))
    if (token == "next" || token == "prev" || token == "up") return true;
  return false;
}

// ---- Facts of every element, folded from its children in one pass -----------------------

// Whether a text, trimmed of page whitespace, is a non-empty run of ASCII digits (a
// counter), kept in a form that joins: a text of that shape and whether page whitespace
// opens or closes it.
struct DigitShape {
  enum class Kind : uint8_t { Empty, Blank, Digits, Other } kind = Kind::Empty;
  bool lead_blank = false;
  bool trail_blank = false;

  bool blank() const { return kind == Kind::Empty || kind == Kind::Blank; }

  static DigitShape of(std::string_view text) {
    if (text.empty()) return {};
    std::string_view t = text::trim(text);
    if (t.empty()) return {Kind::Blank};
    if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return {Kind::Other};
    return {Kind::Digits, t.data() != text.data(), t.data() + t.size() != text.data() + text.size()};
  }

  static DigitShape join(const DigitShape& a, const DigitShape& b) {
    if (a.kind == Kind::Empty) return b;
    if (b.kind == Kind::Empty) return a;
    if (a.kind == Kind::Other || b.kind == Kind::Other) return {Kind::Other};
    if (a.kind == Kind::Blank && b.kind == Kind::Blank) return {Kind::Blank};
    if (a.kind == Kind::Blank) return {Kind::Digits, true, b.trail_blank};
    if (b.kind == Kind::Blank) return {Kind::Digits, a.lead_blank, true};
    if (a.trail_blank || b.lead_blank) return {Kind::Other};  // digits, a space, digits
    return {Kind::Digits, a.lead_blank, b.trail_blank};
  }
};

// What the rules ask an element's own kind about, as bits; an element's `below` holds the
// bits of all its descendants.
enum Kinds : uint32_t {
  kHeadingOrParagraph = 1u << 0,  // "h1,h2,p": a header that holds one is kept
  kImageSvgParagraph = 1u << 1,   // "img,svg,p": a block holding one is no button bar
  kImage = 1u << 2,               // "img"
  kBlockLike = 1u << 3,           // a div holding one is no leaf text block
  kLink = 1u << 4,                // "a[href]"
  kCaptureBlocker = 1u << 5,      // a region holding one is no capture container
  kButton = 1u << 6,              // "button,[role="button"]"
};

uint32_t kinds_of(const Node& e) {
  if (e.kind != NodeKind::Element) return 0;
  uint32_t k = 0;
  const std::string& n = e.name;
  bool link = n == "a" && e.attribute("href") != nullptr;
  if (n == "h1" || n == "h2" || n == "p") k |= kHeadingOrParagraph;
  if (n == "img" || n == "svg" || n == "p") k |= kImageSvgParagraph;
  if (n == "img") k |= kImage;
  if (named(&e, {"p", "div", "section", "article", "main", "aside", "header", "footer", "nav", "ul", "ol", "dl",
                 "table", "blockquote", "pre", "figure", "form", "h1", "h2", "h3", "h4", "h5", "h6"}))
    k |= kBlockLike;
  if (link) k |= kLink | kCaptureBlocker;
  if (named(&e, {"nav", "header", "footer", "aside", "button", "input", "select", "form"})) k |= kCaptureBlocker;
  if (n == "button" || attribute_or_empty(e, "role") == "button") k |= kButton;
  return k;
}

struct ElementFacts {
  // Pre-order number among the elements of the walk, and one past the last descendant's:
  // a descendant's number lies in [pos, end).
  size_t pos = 0;
  size_t end = 0;
  // Of the element's text (element_text).
  markdown::WordTally words;
  size_t private_use = 0;
  size_t visible = 0;
  DigitShape shape;
  // Of the descendant elements (never the element itself).
  uint32_t below = 0;
  bool blank_descendant = false;  // one whose text is empty after trimming, as an icon's
  size_t buttons = 0;
  uint64_t button_words = 0;      // words of the buttons' texts, each counted apart
  size_t links = 0;
  size_t link_visible = 0;        // visible length of the links' texts
  size_t image_links = 0;         // links holding an image
  bool all_pagination = true;     // every link is a pagination link

  uint64_t weight() const { return words.words + private_use; }
  bool contains(const ElementFacts& other) const { return pos <= other.pos && other.pos < end; }

  void absorb_text(std::string_view text) {
    words = markdown::join(words, markdown::tally_words(text));
    private_use += private_use_count(text);
    visible += visible_length(text);
    shape = DigitShape::join(shape, DigitShape::of(text));
  }

  void absorb_child(const Node& child, const ElementFacts& c) {
    words = markdown::join(words, c.words);
    private_use += c.private_use;
    visible += c.visible;
    shape = DigitShape::join(shape, c.shape);
    const uint32_t own = kinds_of(child);
    below |= c.below | own;
    blank_descendant = blank_descendant || c.blank_descendant || c.shape.blank();
    buttons += c.buttons;
    button_words += c.button_words;
    if (own & kButton) {
      ++buttons;
      button_words += c.words.words;
    }
    links += c.links;
    link_visible += c.link_visible;
    image_links += c.image_links;
    all_pagination = all_pagination && c.all_pagination;
    if (own & kLink) {
      ++links;
      link_visible += c.visible;
      if (c.below & kImage) ++image_links;
      all_pagination = all_pagination && is_pagination_link(child);
    }
  }
};

// The facts of `top` and every element below it, as the tree stands now.
class PageFacts {
 public:
  explicit PageFacts(const Node& top) {
    enter(top);
    const Node* n = top.first_child;
    if (n == nullptr) {
      leave(top);
      return;
    }
    for (;;) {
      if (n->kind == NodeKind::Element) {
        enter(*n);
        if (n->first_child != nullptr) {
          n = n->first_child;
          continue;
        }
        leave(*n);
      }
      while (n->next_sibling == nullptr) {
        n = n->parent;
        leave(*n);
        if (n == &top) return;
      }
      n = n->next_sibling;
    }
  }

  const ElementFacts& of(const Node* e) const { return facts_.at(e); }
  bool has(const Node* e) const { return facts_.contains(e); }

 private:
  void enter(const Node& e) { facts_[&e].pos = counter_++; }

  void leave(const Node& e) {
    ElementFacts& f = facts_[&e];
    f.end = counter_;
    for (const Node* c = e.first_child; c != nullptr; c = c->next_sibling) {
      if (c->kind == NodeKind::Text) f.absorb_text(c->data);
      else if (c->kind == NodeKind::Element) f.absorb_child(*c, facts_.at(c));
    }
  }

  std::unordered_map<const Node*, ElementFacts> facts_;
  size_t counter_ = 0;
};

// The nearest of `from` and its ancestors whose subtree holds the elements numbered `lo`
// to `hi`; climbing stops at `stop` (none: at the top of the walk).
const Node* enclosing(const PageFacts& facts, const Node* from, size_t lo, size_t hi, const Node* stop) {
  const Node* x = from;
  while (x != stop && facts.has(x)) {
    const ElementFacts& f = facts.of(x);
    if (f.pos <= lo && hi < f.end) return x;
    if (x->parent == nullptr) return nullptr;
    x = x->parent;
  }
  return x;
}

// ---- Pruning ------------------------------------------------------------------------------

struct Protected {
  std::unordered_set<const Node*> subtree;
  std::unordered_set<const Node*> ancestors;
  bool covers(const Node* n) const { return subtree.contains(n) || ancestors.contains(n); }
};

Protected protected_sets(html::Document& page) {
  std::vector<Node*> roots =
      select_all(page, nullptr, WEB_SOURCE_SELECTOR(R"(blockquote,figure,[role="doc-endnotes"],[role="doc-footnote"])"));
  std::unordered_map<std::string, Node*> ids;
  for (Node* e : select_all(page, nullptr, WEB_SOURCE_SELECTOR("[id]"))) ids.emplace(*e->attribute("id"), e);
  for (Node* a : select_all(page, nullptr, WEB_SOURCE_SELECTOR(R"(a[href^="#"])"))) {
    auto it = ids.find(a->attribute("href")->substr(1));
    if (it == ids.end()) continue;
    Node* target = it->second;
    Node* list = nullptr;
    for (Node* n = target; n != nullptr && list == nullptr; n = n->parent)
      if (named(n, {"ol", "ul"})) list = n;
    roots.push_back(list != nullptr ? list : target);
  }
  Protected p;
  // A node already in the set has its whole subtree there, so the walk does not enter it.
  for (Node* root : roots) {
    if (!p.subtree.insert(root).second) continue;
    for (const Node* n = root->first_child; n != nullptr;)
      n = html::next_in_order(n, root, p.subtree.insert(n).second);
  }
  for (Node* root : roots)
    for (const Node* a = root->parent; a != nullptr && p.ancestors.insert(a).second; a = a->parent) {
    }
  return p;
}

void remove_chrome(html::Document& page, const Protected& guard) {
  const PageFacts facts(*page.root());
  for (Node* e : select_all(page, nullptr, WEB_SOURCE_SELECTOR("body *"))) {
    if (guard.covers(e)) continue;
    std::string_view role = attribute_or_empty(*e, "role");
    if (role == "doc-toc") continue;
    if (named(e, {"nav", "footer"})) {
      detach(e);
    } else if (named(e, {"header"})) {
      if (!(facts.of(e).below & kHeadingOrParagraph)) detach(e);
    } else if (role == "banner" || role == "search" || role == "status" || role == "contentinfo" ||
               role == "navigation" || role == "toolbar") {
      detach(e);
    }
  }
}

// A counter glued to the end of a paragraph: digits next to an icon.
void remove_trailing_counters(html::Document& page) {
  const PageFacts facts(*page.root());
  for (Node* p : select_all(page, nullptr, WEB_SOURCE_SELECTOR("p"))) {
    Node* last = p->last_child;
    while (last != nullptr && last->kind != NodeKind::Element) last = last->prev_sibling;
    if (!named(last, {"i", "b", "a", "em", "sup", "span", "small"})) continue;
    const ElementFacts& f = facts.of(last);
    if (f.shape.kind == DigitShape::Kind::Digits && f.blank_descendant) detach(last);
  }
}

bool density_test(size_t text_len, size_t link_len) {
  return static_cast<double>(link_len) >= kLinkDensityMin * static_cast<double>(text_len) &&
         (text_len > link_len ? text_len - link_len : 0) < kLinkBlockMaxOtherText;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::vector<Node*> leaf_text_blocks(html::Document& page, Node* scope, const PageFacts& facts) {
  std::vector<Node*> out;
  for (Node* div : select_all(page, scope, WEB_SOURCE_SELECTOR("div"))) {
    const ElementFacts& f = facts.of(div);
    if ((f.below & (kBlockLike | kLink)) == 0 && f.weight() >= kMinTextWeight) out.push_back(div);
  }
  return out;
}

void remove_link_and_button_blocks(html::Document& page, const Protected& guard) {
  const PageFacts facts(*page.root());
  std::vector<Node*> candidates;
  for (Node* p : select_all(page, nullptr, WEB_SOURCE_SELECTOR("p")))
    if (facts.of(p).weight() >= kMinTextWeight) candidates.push_back(p);
  if (candidates.empty()) candidates = leaf_text_blocks(page, nullptr, facts);
  std::erase_if(candidates, [&](Node* c) { return guard.subtree.contains(c); });
  const ElementFacts* first = candidates.empty() ? nullptr : &facts.of(candidates.front());
  const ElementFacts* last = candidates.empty() ? nullptr : &facts.of(candidates.back());

  // Elements numbered below this lie inside a block detached earlier in this step.
  size_t detached_until = 0;
  auto drop = [&](Node* block, const ElementFacts& f) {
    detached_until = std::max(detached_until, f.end);
    detach(block);
  };
  for (Node* block : select_all(page, nullptr, WEB_SOURCE_SELECTOR("table,ul,ol,div,p,center,td"))) {
    const ElementFacts& f = facts.of(block);
    if (f.pos < detached_until || guard.covers(block)) continue;
    bool outside = first != nullptr && ((f.pos < first->pos && !f.contains(*first)) || f.pos > last->pos);
    size_t text_len = f.visible;

    if (outside && !named(block, {"p"}) && f.buttons >= 2 && !(f.below & kImageSvgParagraph) &&
        saturating_sub(f.words.words, f.button_words) <= kButtonBarMaxExtraWords) {
      drop(block, f);
      continue;
    }
    if (f.links == 0) continue;
    if (!outside) {
      if (f.all_pagination && density_test(text_len, f.link_visible)) drop(block, f);
      continue;
    }
    if (text_len < kGalleryTextPerLink * f.links && f.image_links > 2) {
      drop(block, f);
    } else if ((f.all_pagination || f.links > 2) && density_test(text_len, f.link_visible)) {
      drop(block, f);
    }
  }
}

}  // namespace

uint64_t text_weight(const Node& element) {
  std::string t = element_text(element);
  return markdown::count_words(t) + private_use_count(t);
}

void prune_page(html::Document& page) {
  for (Node* e : select_all(page, nullptr,
                            WEB_SOURCE_SELECTOR(R"(script,style,noscript,form,input,textarea,select,iframe,object,embed,[hidden],[aria-hidden="true"])")))
    detach(e);
  Protected guard = protected_sets(page);
  remove_chrome(page, guard);
  remove_trailing_counters(page);
  remove_link_and_button_blocks(page, guard);
}

std::vector<Node*> leaf_text_blocks(html::Document& page, Node* scope) {
  return leaf_text_blocks(page, scope, PageFacts(*page.root()));
}

ContentRoot choose_content_root(html::Document& page, Node* body) {
  const PageFacts facts(*page.root());
  ContentRoot result;
  std::vector<Node*> candidates;
  std::vector<Node*> leaves;
  for (Node* e : select_all(page, body, WEB_SOURCE_SELECTOR("p,pre,blockquote")))
    if (facts.of(e).weight() >= kMinTextWeight) candidates.push_back(e);
  if (!candidates.empty()) {
    result.from_paragraphs = true;
  } else {
    leaves = leaf_text_blocks(page, body, facts);
    candidates = leaves;
  }
  result.leaf_blocks = leaves.size();

  // Candidates come in document order, so an element holds them all when it holds the
  // first and the last.
  for (Node* main : select_all(page, body, WEB_SOURCE_SELECTOR(R"(article,main,[role="main"])"))) {
    const ElementFacts& m = facts.of(main);
    if (candidates.empty() || (m.contains(facts.of(candidates.front())) && m.contains(facts.of(candidates.back())))) {
      result.root = main;
      return result;
    }
  }

  bool obfuscated = std::any_of(candidates.begin(), candidates.end(), [&](Node* c) {
    return facts.of(c).private_use >= kObfuscatedMinPrivateUse;
  });
  const std::vector<Node*>& list = obfuscated ? candidates : leaves;
  if (list.empty()) {
    result.root = body;
    return result;
  }
  // The nearest of the first element and its ancestors that holds every element of the
  // list, climbing no further than body.
  Node* x = const_cast<Node*>(
      enclosing(facts, list.front(), facts.of(list.front()).pos, facts.of(list.back()).pos, body));
  if (x == nullptr) x = body;
  if (std::find(list.begin(), list.end(), x) != list.end()) x = x->parent != nullptr ? x->parent : body;
  result.root = is_ancestor(body, x) ? x : body;
  return result;
}

// ---------------------------------------------------------------------------------------
// Canvas sizes

namespace {

// Unicode white space and digits, as the capture rules read style declarations.
const RE2& style_dimension_re() {
  static const RE2* re = new RE2(
      R"((?i)(?:^|;)[\t\n\x0B\f\r\x{85}\p{Z}]*(width|height)[\t\n\x0B\f\r\x{85}\p{Z}]*:[\t\n\x0B\f\r\x{85}\p{Z}]*([\p{Nd}.]+)px)");
  return *re;
}

const RE2& leading_number_re() {
  static const RE2* re = new RE2(R"(^[+-]?(?:\p{Nd}+(?:\.\p{Nd}*)?|\.\p{Nd}+))");
  return *re;
}

}  // namespace

double parse_leading_number(std::string_view text) {
  std::string_view t = text::trim(text);
  re2::StringPiece input(t.data(), t.size());
  re2::StringPiece whole;
  if (!leading_number_re().Match(input, 0, input.size(), RE2::ANCHOR_START, &whole, 1)) return 0;
  std::string_view number(whole.data(), whole.size());
  // Only ASCII digits are a number; a match in another script reads as none.
  if (std::any_of(number.begin(), number.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return 0;
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || ptr != number.data() + number.size() || !std::isfinite(value)) return 0;
  return value;
}

double declared_dimension(const Node& element, std::string_view name) {
  double a = parse_leading_number(attribute_or_empty(element, name));
  double s = 0;
  std::string_view style = attribute_or_empty(element, "style");
  // Match from a moving start over the whole text, so "^" only matches at its real start.
  re2::StringPiece input(style.data(), style.size());
  re2::StringPiece groups[3];
  size_t from = 0;
  while (from <= input.size() && style_dimension_re().Match(input, from, input.size(), RE2::UNANCHORED, groups, 3)) {
    if (lower_ascii(std::string_view(groups[1].data(), groups[1].size())) == name) {
      s = parse_leading_number(std::string_view(groups[2].data(), groups[2].size()));
      break;
    }
    size_t end = static_cast<size_t>(groups[0].data() - input.data()) + groups[0].size();
    from = end > from ? end : from + 1;
  }
  return std::max(a, s);
}

std::string collect_block_text(const Node& element) {
  std::string out;
  const Node* n = element.first_child;
  while (n != nullptr) {
    if (n->kind == NodeKind::Text) out += n->data;
    if (n->kind == NodeKind::Element && n->first_child != nullptr) {
      n = n->first_child;
      continue;
    }
    // Leave n and every ancestor whose last child it was, up to the given element.
    for (;;) {
      if (named(n, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "li", "tr", "br", "div", "pre", "section", "article",
                    "blockquote"}))
        out += "\n\n";
      if (n->next_sibling != nullptr) {
        n = n->next_sibling;
        break;
      }
      n = n->parent;
      if (n == &element || n == nullptr) return out;
    }
  }
  return out;
}

namespace {

// `below`: the kinds of the element's descendants (ElementFacts::below).
bool capture_container(const Node* element, uint32_t below) {
  if (element == nullptr || element->kind != NodeKind::Element || named(element, {"body", "html"})) return false;
  for (const Node* a = element->parent; a != nullptr; a = a->parent)
    if (named(a, {"a", "nav", "form", "aside", "header", "footer", "button"})) return false;
  return (below & kCaptureBlocker) == 0;
}

}  // namespace

bool is_capture_container(Node* element) {
  if (element == nullptr || element->kind != NodeKind::Element) return false;
  return capture_container(element, PageFacts(*element).of(element).below);
}

bool is_high_confidence(const json::Value& extraction) {
  const json::Value* c = extraction.get("confidence");
  return c != nullptr && c->is_string() && *c->as_string() == "high";
}

// ---------------------------------------------------------------------------------------
// Capture record

namespace {

bool is_large_canvas(const Node& canvas) {
  return declared_dimension(canvas, "width") >= kLargeCanvasMinPx &&
         declared_dimension(canvas, "height") >= kLargeCanvasMinPx;
}

size_t page_private_use(const html::Document& page) {
  size_t n = 0;
  const Node* root = page.root();
  for (const Node* t = root->first_child; t != nullptr; t = html::next_in_order(t, root))
    if (t->kind == NodeKind::Text) n += private_use_count(t->data);
  return n;
}

struct Extraction {
  json::Value record;
  std::string text;
  uint64_t words = 0;
};

Result<std::optional<Extraction>> extract(html::Document& page) {
  Node* body = html::select_first(page.root(), WEB_SOURCE_SELECTOR("body"));
  if (body == nullptr) return std::nullopt;
  ContentRoot chosen = choose_content_root(page, body);
  Node* root = chosen.root;
  std::string root_text = element_text(*root);
  if (text::trim(root_text).empty()) return std::nullopt;

  Node* heading = html::select_first(root, WEB_SOURCE_SELECTOR("h1"));
  if (heading == nullptr) heading = html::select_first(page.root(), WEB_SOURCE_SELECTOR("title"));
  std::string title = heading != nullptr ? normalize_text(element_text(*heading)) : std::string();

  for (Node* e : select_all(page, root, WEB_SOURCE_SELECTOR("u,mark,span[data-mention-section][data-mention-id]")))
    unwrap_element(e);
  std::string converted = TRY(html_markdown::html_to_markdown(html::serialize(*root, false)));
  std::string markdown(text::trim(converted));
  if (markdown.empty()) return std::nullopt;
  std::string text = normalize_text(collect_block_text(*root));
  uint64_t words = markdown::count_words(text);
  if (words == 0) return std::nullopt;

  bool structured = words >= kStructuredMinWords && !chosen.from_paragraphs && root != body &&
                    chosen.leaf_blocks >= 1 && has_descendant(root, WEB_SOURCE_SELECTOR("h1,h2,h3"));
  const char* confidence = (words >= kHighConfidenceMinWords || structured) ? "high"
                           : words >= kMediumConfidenceMinWords             ? "medium"
                                                                            : "low";
  json::Object o;
  o.insert("title", json::Value(std::move(title)));
  o.insert("text", json::Value(text));
  o.insert("markdown", json::Value(std::move(markdown)));
  o.insert("extractor", json::Value("dom"));
  o.insert("textUnitCount", json::Value(words));
  o.insert("contentSample", json::Value(text::truncate_utf16(text, kContentSampleUtf16)));
  o.insert("confidence", json::Value(confidence));
  return Extraction{json::Value(std::move(o)), std::move(text), words};
}

// The region's start: from `from` upwards, the first capture container whose text holds
// the extraction's text (or `from` itself without one). A text that an element holds, its
// ancestors hold too, so the climb is searched by halves.
Node* start_element(const PageFacts& facts, Node* from, const std::optional<std::string>& compact) {
  std::vector<Node*> chain;  // from `from` up to the last capture container in a row
  for (Node* n = from; n != nullptr && facts.has(n) && capture_container(n, facts.of(n).below); n = n->parent)
    chain.push_back(n);
  if (chain.empty()) return nullptr;
  if (!compact) return chain.front();
  auto holds = [&](Node* n) { return strip_whitespace(element_text(*n)).find(*compact) != std::string::npos; };
  size_t lo = 0, hi = chain.size();  // the answer is in [lo, hi); hi: none
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (holds(chain[mid])) hi = mid;
    else lo = mid + 1;
  }
  return lo < chain.size() ? chain[lo] : nullptr;
}

// How many elements of the page each candidate selector of unique_selector matches, counted
// once for the page: ids, class words and names. A name that a selector would not read as a
// plain type ("a[b]", "x\\y", "a,b") is counted by matching the page, once per name.
class SelectorCounts {
 public:
  explicit SelectorCounts(Node& root) : root_(root) {
    for (const Node* n = root.first_child; n != nullptr; n = html::next_in_order(n, &root)) {
      if (n->kind != NodeKind::Element) continue;
      ++names_[lower_ascii(n->name)];
      if (const std::string* id = n->attribute("id")) ++ids_[*id];
      if (const std::string* cls = n->attribute("class"))
        for (const std::string& c : class_words(*cls)) ++classes_[c];
    }
  }
  size_t id(const std::string& v) const { return count(ids_, v); }
  size_t class_word(const std::string& v) const { return count(classes_, v); }
  size_t name(const std::string& v) {
    bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (plain) return count(names_, lower_ascii(v));
    auto [it, added] = odd_names_.try_emplace(v, 0);
    if (added)
      if (auto selector = html::Selector::parse(v)) it->second = html::select_all(&root_, *selector).size();
    return it->second;
  }

  // The distinct words of a class attribute, between ASCII white space, in byte order.
  static std::vector<std::string> class_words(const std::string& cls) {
    std::vector<std::string> classes;
    size_t i = 0;
    while (i < cls.size()) {
      size_t j = cls.find_first_of(" \t\n\r\f", i);
      if (j == std::string::npos) j = cls.size();
      if (j > i) classes.push_back(cls.substr(i, j - i));
      i = j + 1;
    }
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    return classes;
  }

 private:
  static size_t count(const std::unordered_map<std::string, size_t>& m, const std::string& v) {
    auto it = m.find(v);
    return it == m.end() ? 0 : it->second;
  }
  Node& root_;
  std::unordered_map<std::string, size_t> ids_, classes_, names_, odd_names_;
};

// The first candidate selector (its id, then each class, then its name) that parses and
// matches `e` alone in the page. A value holding U+0000 is written as U+FFFD in the
// selector, which then matches nothing.
std::optional<std::string> unique_selector(SelectorCounts& counts, Node* e) {
  auto unique = [&](const std::string& text, const std::string& value, size_t matches) -> bool {
    return value.find('\0') == std::string::npos && matches == 1 && html::Selector::parse(text).has_value();
  };
  if (const std::string* id = e->attribute("id")) {
    std::string text = "[id=" + css_string(*id) + "]";
    if (unique(text, *id, counts.id(*id))) return text;
  }
  if (const std::string* cls = e->attribute("class")) {
    for (const std::string& c : SelectorCounts::class_words(*cls)) {
      std::string text = "[class~=" + css_string(c) + "]";
      if (unique(text, c, counts.class_word(c))) return text;
    }
  }
  if (unique(e->name, e->name, counts.name(e->name))) return e->name;
  return std::nullopt;
}

struct Region {
  std::string selector;
  std::string hash;
};

// Elements whose text nodes may mark a region: not inside links, navigation, forms, asides,
// inputs, styles, headers, footers, buttons or scripts (the element itself included).
std::unordered_set<const Node*> excluded_elements(const Node& root) {
  std::unordered_set<const Node*> excluded;
  for (const Node* n = root.first_child; n != nullptr; n = html::next_in_order(n, &root)) {
    if (n->kind != NodeKind::Element) continue;
    if ((n->parent != nullptr && excluded.contains(n->parent)) ||
        named(n, {"a", "nav", "form", "aside", "input", "style", "header", "footer", "button", "script"}))
      excluded.insert(n);
  }
  return excluded;
}

Result<std::optional<Region>> find_region(html::Document& page, std::string_view html_text,
                                          const std::optional<Extraction>& extraction) {
  std::optional<std::string> compact;
  if (extraction) compact = strip_whitespace(extraction->text);

  std::vector<Node*> marked;
  for (Node* canvas : select_all(page, nullptr, WEB_SOURCE_SELECTOR("canvas")))
    if (is_large_canvas(*canvas)) marked.push_back(canvas);
  const Node* root = page.root();
  const std::unordered_set<const Node*> excluded = excluded_elements(*root);
  for (const Node* t = root->first_child; t != nullptr; t = html::next_in_order(t, root)) {
    if (t->kind != NodeKind::Text || private_use_count(t->data) == 0) continue;
    Node* parent = t->parent;
    if (parent == nullptr || parent->kind != NodeKind::Element || excluded.contains(parent)) continue;
    marked.push_back(parent);
  }
  if (marked.empty()) return std::nullopt;

  const PageFacts facts(*root);
  size_t lo = facts.of(marked.front()).pos, hi = lo;
  for (Node* m : marked) {
    lo = std::min(lo, facts.of(m).pos);
    hi = std::max(hi, facts.of(m).pos);
  }
  // The nearest of the first marked element and its ancestors that holds them all.
  Node* x = const_cast<Node*>(enclosing(facts, marked.front(), lo, hi, nullptr));
  if (x == nullptr) return std::nullopt;
  Node* start = start_element(facts, x, compact);
  SelectorCounts counts(*page.root());
  std::optional<std::string> selector;
  while (start != nullptr) {
    selector = unique_selector(counts, start);
    if (selector) break;
    // The parent holds whatever its child holds, so it qualifies when it is a container.
    Node* up = start->parent;
    start = up != nullptr && facts.has(up) && capture_container(up, facts.of(up).below) ? up : nullptr;
  }
  if (!selector) return std::nullopt;

  // Confirm against a fresh parse: the host selects in the page as it stands, not in our
  // pruned copy.
  html::Document fresh = TRY(html::parse_document(html_text));
  std::vector<Node*> found = select_all(fresh, nullptr, *selector);
  if (found.size() != 1 || !is_capture_container(found.front())) return std::nullopt;
  return Region{*selector, sha256_hex(html::serialize(*found.front(), true))};
}

}  // namespace

Result<json::Value> capture_page(std::string_view html_text) {
  TRY(check_text_size(html_text));
  html::Document page = TRY(html::parse_document(html_text));
  size_t page_pua = page_private_use(page);
  bool large_canvas = false;
  for (Node* canvas : select_all(page, nullptr, WEB_SOURCE_SELECTOR("canvas"))) large_canvas = large_canvas || is_large_canvas(*canvas);
  prune_page(page);
  std::optional<Extraction> extraction = TRY(extract(page));

  bool obfuscated;
  if (extraction) {
    size_t p = private_use_count(extraction->text);
    obfuscated = p >= kObfuscatedMinPrivateUse &&
                 kObfuscatedMinShare * static_cast<double>(extraction->words + p) <= static_cast<double>(p);
  } else {
    obfuscated = page_pua >= kPageObfuscatedMinPrivateUse;
  }
  const char* reason = nullptr;
  if (obfuscated) reason = "content_obfuscated";
  else if (large_canvas && !(extraction && is_high_confidence(extraction->record))) reason = "content_not_rendered";

  json::Object record;
  record.insert("extracted", extraction ? extraction->record : json::Value());
  if (reason != nullptr) {
    record.insert("unreadable", json::Value(reason));
    std::optional<Region> region = TRY(find_region(page, html_text, extraction));
    if (region) {
      record.insert("captureSelector", json::Value(std::move(region->selector)));
      record.insert("captureContentHash", json::Value(std::move(region->hash)));
    }
  }
  return json::Value(std::move(record));
}

}  // namespace data::web_source
