// The one HTML parse of the system: HTML5 text becomes a small selectable document tree.
// Invariant: no tree this module returns is nested deeper than MAX_HTML_NESTING_DEPTH, and
// nothing here recurses over the tree, so a hostile page cannot exhaust the call stack.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"

namespace data::html {

// Edges from the document node: html is at 1, body at 2. A node at 1024 is accepted.
inline constexpr size_t MAX_HTML_NESTING_DEPTH = 1024;
inline constexpr const char* kNestingTooDeepCode = "document_nesting_too_deep";
// An element may carry at most this many attributes (counted as written, repeats
// included); a page with more is refused before the parse.
inline constexpr size_t MAX_HTML_ELEMENT_ATTRIBUTES = 1024;
inline constexpr const char* kTooManyAttributesCode = "document_attributes_too_many";
// A page whose parse would need far more memory than its size explains (formatting
// elements re-opened over and over) is refused with this code instead of exhausting memory.
inline constexpr const char* kTextTooLargeCode = "document_text_too_large";

enum class NodeKind { Document, Doctype, Comment, Text, Element, ProcessingInstruction, Fragment };
enum class Namespace { Html, Svg, MathMl };

struct Attribute {
  std::string name;
  std::string value;
};

// A node of the document tree. Nodes are owned by their Document; the links are plain
// pointers, so detaching or moving never frees anything and destruction never recurses.
struct Node {
  NodeKind kind = NodeKind::Element;
  Namespace ns = Namespace::Html;
  std::string name;  // element local name (lower case for HTML), doctype name, PI target
  std::string data;  // text, comment or PI content
  std::vector<Attribute> attributes;  // in source order, names unique
  Node* parent = nullptr;
  Node* first_child = nullptr;
  Node* last_child = nullptr;
  Node* prev_sibling = nullptr;
  Node* next_sibling = nullptr;
  // The contents fragment of a `template` element; its children are not the element's.
  Node* template_contents = nullptr;

  bool is_element() const { return kind == NodeKind::Element; }
  bool is_element(std::string_view local_name) const { return kind == NodeKind::Element && name == local_name; }
  // Value of the first attribute with this (lower-case) name.
  const std::string* attribute(std::string_view attr_name) const;
};

class Document {
 public:
  Document();
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Node* root() { return root_; }
  const Node* root() const { return root_; }

  Node* create(NodeKind kind, std::string name = {}, std::string data = {});

  // Tree edits. `child` must not be an ancestor of `parent`.
  static void append_child(Node* parent, Node* child);
  static void insert_before(Node* reference, Node* child);
  static void detach(Node* node);
  // Moves every child of `from`, in order, to the end of `to`.
  static void move_children(Node* from, Node* to);

 private:
  std::deque<Node> nodes_;  // stable addresses; freed in one flat sweep
  Node* root_;
};

// The next node in document order below `top` (never `top` itself or anything outside it),
// following the links only, with no stack or recursion, so deep trees are safe. With
// `descend` false the children of `n` are skipped.
const Node* next_in_order(const Node* n, const Node* top, bool descend = true);

// Serialises as HTML: the node with its own tag (outer) or only its content (inner).
std::string serialize(const Node& node, bool include_self);

// The concatenated text of all text nodes below `node`, in document order.
std::string text_content(const Node& node);

// A parsed selector of the subset the capture rules use: comma-separated lists of
// compounds (type or "*", then attribute tests [a], [a=v], [a^=v], [a~=v]) joined by
// descendant combinators.
class Selector {
 public:
  static std::optional<Selector> parse(std::string_view text);
  bool matches(const Node& element) const;

  struct AttributeTest {
    enum class Op { Exists, Equals, Prefix, Word } op = Op::Exists;
    std::string name;   // lower case
    std::string value;
  };
  struct Compound {
    std::string type;  // lower case; empty for "*" or none
    std::vector<AttributeTest> tests;
  };

 private:
  std::vector<std::vector<Compound>> alternatives_;  // each: compounds left to right
};

// Elements below `scope` (not `scope` itself) that match, in document order.
std::vector<Node*> select_all(Node* scope, const Selector& selector);
Node* select_first(Node* scope, const Selector& selector);

// Parses an HTML document with scripting on. Fails with "document_nesting_too_deep" for a
// tree deeper than MAX_HTML_NESTING_DEPTH, "document_attributes_too_many" for an element
// with more than MAX_HTML_ELEMENT_ATTRIBUTES attributes, "document_text_too_large" when
// the parse would need memory out of all proportion to the input, or the cancellation error.
Result<Document> parse_document(std::string_view html);

}  // namespace data::html
