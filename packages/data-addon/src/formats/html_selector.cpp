// The selector subset the capture and conversion code uses: compound selectors of type,
// id, class and attribute tests, joined by descendant and child combinators, with CSS
// escapes read as CSS reads them.
#include "formats/html.h"

#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "formats/html_names.h"
#include "base/shared_names.h"

namespace data::html {

namespace {

using names::ascii_lower;
using names::lower;

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Bytes from 0x80 up count as identifier characters, so a multi-byte UTF-8 name passes through
// byte by byte without being decoded.
bool is_ident_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c >= 0x80;
}
// Gives -1 for a non-digit, which callers use as the test for whether an escape is hexadecimal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A code point that UTF-8 can't carry (zero, a surrogate, or above 0x10FFFF) becomes U+FFFD, so a
// numeric escape always adds a character instead of failing the selector.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  utf8::append(out, cp);
}

// Reads one CSS escape after the backslash at s[i]; advances i past it.
bool read_escape(std::string_view s, size_t& i, std::string& out) {
  ++i;  // backslash
  // A backslash at the end of the input or before a line break escapes nothing, and the whole
  // parse fails.
  if (i >= s.size() || s[i] == '\n' || s[i] == '\r' || s[i] == '\f') return false;
  if (hex_value(s[i]) >= 0) {
    uint32_t cp = 0;
    int n = 0;
    // Six digits at most, so cp stays within 0xFFFFFF and can't overflow; a seventh digit is
    // ordinary text after the escape.
    while (i < s.size() && n < 6 && hex_value(s[i]) >= 0) {
      cp = cp * 16 + static_cast<uint32_t>(hex_value(s[i]));
      ++i;
      ++n;
    }
    // One white space after the digits ends the escape and is swallowed, with CR LF counting as
    // one. Thus "\26 B" gives "&B", while "\26B" would read 26B as a single number.
    if (i < s.size() && is_css_space(s[i])) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      ++i;
    }
    append_utf8(out, cp);
    return true;
  }
  // Any other character stands for itself. For a multi-byte character this copies the lead byte
  // alone; the caller's loop then copies the rest as ordinary bytes.
  out += s[i++];
  return true;
}

// Appends to out and leaves i on the first byte that isn't part of the name. After a failure both
// may already have moved, which is harmless here because parse then gives up altogether.
bool read_ident(std::string_view s, size_t& i, std::string& out) {
  size_t start = out.size();
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (!read_escape(s, i, out)) return false;
    } else if (is_ident_char(c)) {
      out += s[i++];
    } else {
      break;
    }
  }
  if (out.size() == start) return false;
  // An identifier may not start with a digit, or with "-" followed by a digit.
  unsigned char f = static_cast<unsigned char>(out[start]);
  if (f >= '0' && f <= '9') return false;
  if (f == '-' && out.size() > start + 1 && out[start + 1] >= '0' && out[start + 1] <= '9') return false;
  return true;
}

// Expects s[i] to be the opening quote. On success i stands just past the matching one; the other
// kind of quote is plain content. A raw line break or the end of input before the closing quote
// fails.
bool read_string(std::string_view s, size_t& i, std::string& out) {
  char quote = s[i++];
  while (i < s.size()) {
    char c = s[i];
    if (c == quote) {
      ++i;
      return true;
    }
    if (c == '\n' || c == '\r' || c == '\f') return false;
    if (c == '\\') {
      if (i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\f')) { i += 2; continue; }
      if (!read_escape(s, i, out)) return false;
      continue;
    }
    out += c;
    ++i;
  }
  return false;
}

void skip_space(std::string_view s, size_t& i) {
  while (i < s.size() && is_css_space(s[i])) ++i;
}

// The attribute name was lowercased by parse, but values are compared byte for byte, so case
// matters in them.
bool attribute_test_matches(const Selector::AttributeTest& t, const Node& e) {
  const std::string* v = e.attribute(t.name);
  if (v == nullptr) return false;
  switch (t.op) {
    case Selector::AttributeTest::Op::Exists: return true;
    case Selector::AttributeTest::Op::Equals: return *v == t.value;
    // Every string starts with the empty one, so without this check an empty prefix would match
    // each element that has the attribute.
    case Selector::AttributeTest::Op::Prefix: return !t.value.empty() && v->starts_with(t.value);
    // Compares whole words: "note" matches the value "big note" but not "notes". A wanted value
    // that is empty or contains white space can't equal a single word, hence the early refusal.
    case Selector::AttributeTest::Op::Word: {
      if (t.value.empty() || t.value.find_first_of(" \t\n\r\f") != std::string::npos) return false;
      size_t i = 0;
      while (i < v->size()) {
        while (i < v->size() && is_css_space((*v)[i])) ++i;
        size_t j = i;
        while (j < v->size() && !is_css_space((*v)[j])) ++j;
        if (j > i && std::string_view(*v).substr(i, j - i) == t.value) return true;
        i = j;
      }
      return false;
    }
  }
  return false;
}

// Parse stores the type in lower case, so only the element's name is lowered here. An empty type,
// as "*" leaves it, accepts any name. Non-elements are refused, which lets matches climb through a
// document node without a special case.
bool compound_matches(const Selector::Compound& c, const Node& e) {
  if (e.kind != NodeKind::Element) return false;
  if (!c.type.empty() && lower(e.name) != c.type) return false;
  for (const auto& t : c.tests)
    if (!attribute_test_matches(t, e)) return false;
  return true;
}

}  // namespace

// Each turn of the loop reads one compound, then decides from what follows: the end of input
// finishes, a comma starts a new alternative, and white space continues the chain as a descendant
// step. Anything not understood gives nullopt for the whole list, not just for one alternative.
std::optional<Selector> Selector::parse(std::string_view s) {
  Selector sel;
  size_t i = 0;
  std::vector<Compound> chain;
  skip_space(s, i);
  for (;;) {
    Compound c;
    bool any = false;
    if (i < s.size() && s[i] == '*') {
      ++i;
      any = true;
    } else if (i < s.size() && (is_ident_char(static_cast<unsigned char>(s[i])) || s[i] == '\\')) {
      if (!read_ident(s, i, c.type)) return std::nullopt;
      c.type = lower(c.type);
      any = true;
    }
    while (i < s.size() && s[i] == '[') {
      ++i;
      skip_space(s, i);
      AttributeTest t;
      if (!read_ident(s, i, t.name)) return std::nullopt;
      t.name = lower(t.name);
      skip_space(s, i);
      // A bare name such as [href] skips this block and keeps the test's default op and empty
      // value.
      if (i < s.size() && s[i] != ']') {
        if (s[i] == '=') {
          t.op = AttributeTest::Op::Equals;
          ++i;
        } else if ((s[i] == '^' || s[i] == '~') && i + 1 < s.size() && s[i + 1] == '=') {
          t.op = s[i] == '^' ? AttributeTest::Op::Prefix : AttributeTest::Op::Word;
          i += 2;
        } else {
          return std::nullopt;
        }
        skip_space(s, i);
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"' || s[i] == '\'') {
          if (!read_string(s, i, t.value)) return std::nullopt;
        } else if (!read_ident(s, i, t.value)) {
          return std::nullopt;
        }
        skip_space(s, i);
      }
      if (i >= s.size() || s[i] != ']') return std::nullopt;
      ++i;
      c.tests.push_back(std::move(t));
      any = true;
    }
    // Catches empty input, a trailing comma and any character that can't begin a compound.
    if (!any) return std::nullopt;
    chain.push_back(std::move(c));
    // Remembers where the compound ended, so that the check below can tell "a b" (white space
    // skipped, i moved) from "[x]b" (i unmoved, refused).
    size_t before = i;
    skip_space(s, i);
    if (i >= s.size()) {
      sel.alternatives_.push_back(std::move(chain));
      return sel;
    }
    if (s[i] == ',') {
      ++i;
      skip_space(s, i);
      sel.alternatives_.push_back(std::move(chain));
      // The chain was just moved from, which leaves its content unspecified; clearing makes it
      // usable for the next alternative.
      chain.clear();
      continue;
    }
    if (i == before) return std::nullopt;  // two compounds without a combinator between
  }
}

// Works from right to left: the last compound must match the element itself, then the earlier ones
// are sought among its ancestors. Taking back() relies on parse storing no empty chain.
bool Selector::matches(const Node& element) const {
  for (const auto& chain : alternatives_) {
    if (!compound_matches(chain.back(), element)) continue;
    // Descendant combinators only: matching each earlier compound at the nearest possible
    // ancestor is always as good as any later choice.
    const Node* at = element.parent;
    bool ok = true;
    // Runs from the second-last compound down to index 0; a chain of one compound skips the loop
    // and matches at once.
    for (size_t k = chain.size() - 1; k-- > 0;) {
      while (at != nullptr && !compound_matches(chain[k], *at)) at = at->parent;
      if (at == nullptr) {
        ok = false;
        break;
      }
      // Moves above the ancestor just used, since one node can't satisfy two compounds: "div div
      // p" needs two nested div elements.
      at = at->parent;
    }
    if (ok) return true;
  }
  return false;
}

// The scope itself is not a candidate, but matches climbs through parent links without regard to
// it, so an ancestor outside the scope can satisfy an earlier compound.
std::vector<Node*> select_all(Node* scope, const Selector& selector) {
  std::vector<Node*> out;
  for (const Node* n = scope->first_child; n != nullptr; n = next_in_order(n, scope))
    if (n->kind == NodeKind::Element && selector.matches(*n)) out.push_back(const_cast<Node*>(n));
  return out;
}

Node* select_first(Node* scope, const Selector& selector) {
  for (const Node* n = scope->first_child; n != nullptr; n = next_in_order(n, scope))
    if (n->kind == NodeKind::Element && selector.matches(*n)) return const_cast<Node*>(n);
  return nullptr;
}

}  // namespace data::html
