// Pruning, content choice and the capture record. Every selection goes through the page's
// selector matcher over the live tree, so a subtree detached in an earlier step is never
// seen again; lists taken before a step keep their members. Nothing here recurses: walks
// follow the parent and sibling links.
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

bool is_attached(const Node* n, const Node* root) {
  while (n->parent != nullptr) n = n->parent;
  return n == root;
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
  for (Node* root : roots) {
    if (!p.subtree.insert(root).second) continue;
    for (const Node* n = root->first_child; n != nullptr; n = html::next_in_order(n, root)) p.subtree.insert(n);
  }
  for (Node* root : roots)
    for (const Node* a = root->parent; a != nullptr && p.ancestors.insert(a).second; a = a->parent) {
    }
  return p;
}

void remove_chrome(html::Document& page, const Protected& guard) {
  for (Node* e : select_all(page, nullptr, WEB_SOURCE_SELECTOR("body *"))) {
    if (guard.covers(e)) continue;
    std::string_view role = attribute_or_empty(*e, "role");
    if (role == "doc-toc") continue;
    if (named(e, {"nav", "footer"})) {
      detach(e);
    } else if (named(e, {"header"})) {
      if (!has_descendant(e, WEB_SOURCE_SELECTOR("h1,h2,p"))) detach(e);
    } else if (role == "banner" || role == "search" || role == "status" || role == "contentinfo" ||
               role == "navigation" || role == "toolbar") {
      detach(e);
    }
  }
}

// A counter glued to the end of a paragraph: digits next to an icon.
void remove_trailing_counters(html::Document& page) {
  for (Node* p : select_all(page, nullptr, WEB_SOURCE_SELECTOR("p"))) {
    Node* last = p->last_child;
    while (last != nullptr && last->kind != NodeKind::Element) last = last->prev_sibling;
    if (!named(last, {"i", "b", "a", "em", "sup", "span", "small"})) continue;
    std::string full = element_text(*last);
    std::string_view t = text::trim(full);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    bool icon = false;
    for (Node* d : select_all(page, last, WEB_SOURCE_SELECTOR("*"))) {
      std::string dt = element_text(*d);
      if (text::trim(dt).empty()) {
        icon = true;
        break;
      }
    }
    if (icon) detach(last);
  }
}

bool density_test(size_t text_len, size_t link_len) {
  return static_cast<double>(link_len) >= kLinkDensityMin * static_cast<double>(text_len) &&
         (text_len > link_len ? text_len - link_len : 0) < kLinkBlockMaxOtherText;
}

bool is_pagination_link(const Node& a) {
  for (const std::string& token : page_words(lower_ascii(attribute_or_empty(a, "rel"))))
    if (token == "next" || token == "prev" || token == "up") return true;
  return false;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void remove_link_and_button_blocks(html::Document& page, const Protected& guard) {
  std::vector<Node*> candidates;
  for (Node* p : select_all(page, nullptr, WEB_SOURCE_SELECTOR("p")))
    if (text_weight(*p) >= kMinTextWeight) candidates.push_back(p);
  if (candidates.empty()) candidates = leaf_text_blocks(page, nullptr);
  std::erase_if(candidates, [&](Node* c) { return guard.subtree.contains(c); });
  const Node* first = candidates.empty() ? nullptr : candidates.front();
  const Node* last = candidates.empty() ? nullptr : candidates.back();

  std::unordered_map<const Node*, size_t> position;
  size_t counter = 0;
  const Node* root = page.root();
  for (const Node* n = root; n != nullptr; n = html::next_in_order(n, root)) position.emplace(n, counter++);

  for (Node* block : select_all(page, nullptr, WEB_SOURCE_SELECTOR("table,ul,ol,div,p,center,td"))) {
    if (!is_attached(block, root) || guard.covers(block)) continue;
    size_t at = position.at(block);
    bool outside = first != nullptr && ((at < position.at(first) && !is_ancestor(block, first)) ||
                                        at > position.at(last));
    std::string block_text = element_text(*block);
    size_t text_len = visible_length(block_text);

    std::vector<Node*> buttons = select_all(page, block, WEB_SOURCE_SELECTOR(R"(button,[role="button"])"));
    if (outside && !named(block, {"p"}) && buttons.size() >= 2 && !has_descendant(block, WEB_SOURCE_SELECTOR("img,svg,p"))) {
      std::string button_text;
      for (size_t i = 0; i < buttons.size(); ++i) {
        if (i > 0) button_text += ' ';
        button_text += element_text(*buttons[i]);
      }
      if (saturating_sub(markdown::count_words(block_text), markdown::count_words(button_text)) <=
          kButtonBarMaxExtraWords) {
        detach(block);
        continue;
      }
    }

    std::vector<Node*> links = select_all(page, block, WEB_SOURCE_SELECTOR("a[href]"));
    if (links.empty()) continue;
    std::string link_text;
    for (Node* a : links) link_text += element_text(*a);
    size_t link_len = visible_length(link_text);
    bool all_pagination = std::all_of(links.begin(), links.end(), [](Node* a) { return is_pagination_link(*a); });
    if (!outside) {
      if (all_pagination && density_test(text_len, link_len)) detach(block);
      continue;
    }
    size_t image_links = 0;
    for (Node* a : links)
      if (has_descendant(a, WEB_SOURCE_SELECTOR("img"))) ++image_links;
    if (text_len < kGalleryTextPerLink * links.size() && image_links > 2) {
      detach(block);
    } else if ((all_pagination || links.size() > 2) && density_test(text_len, link_len)) {
      detach(block);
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
  std::vector<Node*> out;
  for (Node* div : select_all(page, scope, WEB_SOURCE_SELECTOR("div"))) {
    if (has_descendant(div, WEB_SOURCE_SELECTOR("p,div,section,article,main,aside,header,footer,nav,ul,ol,dl,table,"
                                           "blockquote,pre,figure,form,h1,h2,h3,h4,h5,h6")))
      continue;
    if (has_descendant(div, WEB_SOURCE_SELECTOR("a[href]"))) continue;
    if (text_weight(*div) >= kMinTextWeight) out.push_back(div);
  }
  return out;
}

ContentRoot choose_content_root(html::Document& page, Node* body) {
  ContentRoot result;
  std::vector<Node*> candidates;
  std::vector<Node*> leaves;
  for (Node* e : select_all(page, body, WEB_SOURCE_SELECTOR("p,pre,blockquote")))
    if (text_weight(*e) >= kMinTextWeight) candidates.push_back(e);
  if (!candidates.empty()) {
    result.from_paragraphs = true;
  } else {
    leaves = leaf_text_blocks(page, body);
    candidates = leaves;
  }
  result.leaf_blocks = leaves.size();

  for (Node* main : select_all(page, body, WEB_SOURCE_SELECTOR(R"(article,main,[role="main"])"))) {
    bool holds_all = std::all_of(candidates.begin(), candidates.end(),
                                 [&](Node* c) { return c == main || is_ancestor(main, c); });
    if (holds_all) {
      result.root = main;
      return result;
    }
  }

  bool obfuscated = std::any_of(candidates.begin(), candidates.end(), [](Node* c) {
    return private_use_count(element_text(*c)) >= kObfuscatedMinPrivateUse;
  });
  const std::vector<Node*>& list = obfuscated ? candidates : leaves;
  if (list.empty()) {
    result.root = body;
    return result;
  }
  Node* x = list.front();
  for (bool again = true; again;) {
    again = false;
    for (Node* e : list) {
      if (e == x || is_ancestor(x, e)) continue;
      if (x == body) break;
      x = x->parent != nullptr ? x->parent : body;
      again = true;
      break;
    }
  }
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

bool is_capture_container(Node* element) {
  if (element == nullptr || element->kind != NodeKind::Element || named(element, {"body", "html"})) return false;
  for (const Node* a = element->parent; a != nullptr; a = a->parent)
    if (named(a, {"a", "nav", "form", "aside", "header", "footer", "button"})) return false;
  return !has_descendant(element, WEB_SOURCE_SELECTOR("nav,header,footer,aside,button,input,select,form,a[href]"));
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

// The nearest of x and its ancestors that holds every element of the list; none when the
// climb leaves the tree.
Node* common_ancestor(const std::vector<Node*>& list) {
  Node* x = list.front();
  for (bool again = true; again;) {
    again = false;
    for (Node* e : list) {
      if (e == x || is_ancestor(x, e)) continue;
      x = x->parent;
      if (x == nullptr) return nullptr;
      again = true;
      break;
    }
  }
  return x;
}

// The region's start: from `from` upwards, the first capture container whose text holds
// the extraction's text (or `from` itself without one).
Node* start_element(Node* from, const std::optional<std::string>& compact) {
  if (!compact) return is_capture_container(from) ? from : nullptr;
  for (Node* n = from; n != nullptr; n = n->parent) {
    if (!is_capture_container(n)) return nullptr;
    if (strip_whitespace(element_text(*n)).find(*compact) != std::string::npos) return n;
  }
  return nullptr;
}

std::optional<std::string> unique_selector(html::Document& page, Node* e) {
  std::vector<std::string> candidates;
  if (const std::string* id = e->attribute("id")) candidates.push_back("[id=" + css_string(*id) + "]");
  if (const std::string* cls = e->attribute("class")) {
    // Classes are the words between ASCII white space, as the selector's "~=" reads them.
    std::vector<std::string> classes;
    size_t i = 0;
    while (i < cls->size()) {
      size_t j = cls->find_first_of(" \t\n\r\f", i);
      if (j == std::string::npos) j = cls->size();
      if (j > i) classes.push_back(cls->substr(i, j - i));
      i = j + 1;
    }
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    for (const std::string& c : classes) candidates.push_back("[class~=" + css_string(c) + "]");
  }
  candidates.push_back(e->name);
  for (const std::string& text : candidates) {
    auto selector = html::Selector::parse(text);
    if (!selector) continue;
    std::vector<Node*> found = select_all(page, nullptr, *selector);
    if (found.size() == 1 && found.front() == e) return text;
  }
  return std::nullopt;
}

struct Region {
  std::string selector;
  std::string hash;
};

Result<std::optional<Region>> find_region(html::Document& page, std::string_view html_text,
                                          const std::optional<Extraction>& extraction) {
  std::optional<std::string> compact;
  if (extraction) compact = strip_whitespace(extraction->text);

  std::vector<Node*> marked;
  for (Node* canvas : select_all(page, nullptr, WEB_SOURCE_SELECTOR("canvas")))
    if (is_large_canvas(*canvas)) marked.push_back(canvas);
  const Node* root = page.root();
  for (const Node* t = root->first_child; t != nullptr; t = html::next_in_order(t, root)) {
    if (t->kind != NodeKind::Text || private_use_count(t->data) == 0) continue;
    Node* parent = t->parent;
    if (parent == nullptr || parent->kind != NodeKind::Element) continue;
    bool excluded = false;
    for (const Node* a = parent; a != nullptr && !excluded; a = a->parent)
      excluded = named(a, {"a", "nav", "form", "aside", "input", "style", "header", "footer", "button", "script"});
    if (!excluded) marked.push_back(parent);
  }
  if (marked.empty()) return std::nullopt;

  Node* x = common_ancestor(marked);
  if (x == nullptr) return std::nullopt;
  Node* start = start_element(x, compact);
  std::optional<std::string> selector;
  while (start != nullptr) {
    selector = unique_selector(page, start);
    if (selector) break;
    start = start->parent != nullptr ? start_element(start->parent, compact) : nullptr;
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
