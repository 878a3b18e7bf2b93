// The arena tree: nodes are owned by their document and linked by plain pointers, so a
// tree of any depth is freed flat and walked without recursion.
#include "formats/html.h"

namespace data::html {

// The first match in list order wins if a name repeats; the pointer leads into this node's own
// attribute, and nullptr means absent, unlike an empty value.
const std::string* Node::attribute(std::string_view attr_name) const {
  for (const Attribute& a : attributes)
    if (a.name == attr_name) return &a.value;
  return nullptr;
}

Document::Document() {
  nodes_.emplace_back();
  root_ = &nodes_.back();
  root_->kind = NodeKind::Document;
}

Node* Document::create(NodeKind kind, std::string name, std::string data) {
  // Callers and root_ keep plain pointers into nodes_, so growth must not move existing elements.
  // The new node starts unlinked.
  Node& n = nodes_.emplace_back();
  n.kind = kind;
  n.name = std::move(name);
  n.data = std::move(data);
  return &n;
}

void Document::detach(Node* node) {
  Node* p = node->parent;
  if (p == nullptr) return;
  // With no sibling on a side, the parent's end pointer takes the update instead.
  if (node->prev_sibling) node->prev_sibling->next_sibling = node->next_sibling;
  else p->first_child = node->next_sibling;
  if (node->next_sibling) node->next_sibling->prev_sibling = node->prev_sibling;
  else p->last_child = node->prev_sibling;
  node->parent = node->prev_sibling = node->next_sibling = nullptr;
}

void Document::append_child(Node* parent, Node* child) {
  // Detaching first makes this a move, and last_child is then read without the child in it.
  detach(child);
  child->parent = parent;
  child->prev_sibling = parent->last_child;
  if (parent->last_child) parent->last_child->next_sibling = child;
  else parent->first_child = child;
  parent->last_child = child;
}

void Document::insert_before(Node* reference, Node* child) {
  Node* parent = reference->parent;
  if (parent == nullptr || child == reference) return;
  // Must precede reading reference->prev_sibling: if child already sits there, it would link to
  // itself.
  detach(child);
  child->parent = parent;
  child->next_sibling = reference;
  child->prev_sibling = reference->prev_sibling;
  if (reference->prev_sibling) reference->prev_sibling->next_sibling = child;
  else parent->first_child = child;
  reference->prev_sibling = child;
}

// Preorder step within top's subtree; descend=false skips n's children. For top(a(b), c), b climbs
// to a and yields c; c climbs to top and yields nullptr.
const Node* next_in_order(const Node* n, const Node* top, bool descend) {
  if (descend && n->first_child) return n->first_child;
  while (n != top) {
    if (n->next_sibling) return n->next_sibling;
    n = n->parent;
  }
  return nullptr;
}

// Each append detaches the first child, so order is kept and the loop ends, provided the nodes
// differ.
void Document::move_children(Node* from, Node* to) {
  while (Node* c = from->first_child) append_child(to, c);
}

}  // namespace data::html
