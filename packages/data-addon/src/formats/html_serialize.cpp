// Writing a tree back as HTML text, in one in-order walk: void elements without end tags,
// raw-text content unescaped, attribute values double-quoted.
#include "formats/html.h"

#include <string>

#include "formats/html_names.h"

namespace data::html {

namespace {

using names::is_void_element;

// The namespace matters: a style element inside SVG has its text escaped like any other, and only
// the HTML one is written raw.
bool is_raw_text_parent(const Node* p) {
  if (p == nullptr || p->kind != NodeKind::Element || p->ns != Namespace::Html) return false;
  static constexpr std::string_view kRaw[] = {"style", "script", "xmp", "iframe", "noembed", "noframes",
                                              "plaintext", "noscript"};
  for (std::string_view v : kRaw)
    if (v == p->name) return true;
  return false;
}

// Quotes are escaped only in attribute values and angle brackets only in text. A no-break space is
// the two bytes C2 A0, so the extra step of i skips its second byte, which would otherwise be left
// behind as malformed UTF-8.
void escape_into(std::string& out, std::string_view s, bool attribute_mode) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '&') out += "&amp;";
    else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') { out += "&nbsp;"; ++i; }
    else if (attribute_mode && c == '"') out += "&quot;";
    else if (!attribute_mode && c == '<') out += "&lt;";
    else if (!attribute_mode && c == '>') out += "&gt;";
    else out += c;
  }
}

// Writes everything a node has before its children, which for kinds other than elements is the
// whole node. Document and fragment nodes have no text of their own.
void write_open(std::string& out, const Node& n) {
  switch (n.kind) {
    case NodeKind::Element:
      out += '<';
      out += n.name;
      for (const Attribute& a : n.attributes) {
        out += ' ';
        out += a.name;
        out += "=\"";
        escape_into(out, a.value, true);
        out += '"';
      }
      out += '>';
      break;
    case NodeKind::Text:
      if (is_raw_text_parent(n.parent)) out += n.data;
      else escape_into(out, n.data, false);
      break;
    case NodeKind::Comment:
      out += "<!--";
      out += n.data;
      out += "-->";
      break;
    case NodeKind::Doctype:
      out += "<!DOCTYPE ";
      out += n.name;
      out += '>';
      break;
    case NodeKind::ProcessingInstruction:
      out += "<?";
      out += n.name;
      out += ' ';
      out += n.data;
      out += '>';
      break;
    case NodeKind::Document:
    case NodeKind::Fragment:
      break;
  }
}

void write_close(std::string& out, const Node& n) {
  out += "</";
  out += n.name;
  out += '>';
}

// Void names count only in the HTML namespace; a foreign element with such a name still gets an
// end tag. The walk also uses this to decide whether to descend.
bool has_end_tag(const Node& n) {
  return n.kind == NodeKind::Element && !(n.ns == Namespace::Html && is_void_element(n.name));
}

// Serialises the content of `top` (its children, or its template contents) by following
// the links; a template's contents fragment links up to its template element.
void serialize_content(std::string& out, const Node& top) {
  const Node* container = top.template_contents ? top.template_contents : &top;
  const Node* n = container->first_child;
  while (n != nullptr) {
    write_open(out, *n);
    const Node* inner = n->template_contents ? n->template_contents : n;
    // The end tag is left for the climb below, after the last child; an element without children
    // is closed right away.
    if (has_end_tag(*n) && inner->first_child) {
      n = inner->first_child;
      continue;
    }
    if (has_end_tag(*n)) write_close(out, *n);
    // After a last child, each finished ancestor is closed until one has a next sibling. With b
    // inside p and text after b, the end of b's content closes b, the text follows, and then p
    // closes.
    while (n != nullptr && n->next_sibling == nullptr) {
      const Node* p = n->parent;
      // Tested before any closing, because the end tag of top belongs to the caller.
      if (p == nullptr || p == container) {
        n = nullptr;
        break;
      }
      // A fragment has no tag, so the climb goes on to the template element that owns it, and that
      // one is closed.
      if (p->kind == NodeKind::Fragment) p = p->parent;
      write_close(out, *p);
      n = p;
    }
    if (n != nullptr) n = n->next_sibling;
  }
}

}  // namespace

std::string serialize(const Node& node, bool include_self) {
  std::string out;
  if (include_self) write_open(out, node);
  bool closes = has_end_tag(node);
  // With include_self, a void element yields its start tag alone. Without it, a text or comment
  // node yields an empty string.
  if (node.kind == NodeKind::Element || node.kind == NodeKind::Document || node.kind == NodeKind::Fragment)
    if (!include_self || closes) serialize_content(out, node);
  if (include_self && closes) write_close(out, node);
  return out;
}

// Joins the descendants' text unescaped and without separators. The walk starts at the children,
// so calling it on a text node gives an empty string.
std::string text_content(const Node& node) {
  std::string out;
  for (const Node* n = node.first_child; n != nullptr; n = next_in_order(n, &node))
    if (n->kind == NodeKind::Text) out += n->data;
  return out;
}

}  // namespace data::html
