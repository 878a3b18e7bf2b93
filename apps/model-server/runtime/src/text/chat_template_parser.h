// The chat template's syntax tree and its parser: expressions (literals, names, attributes,
// indexing and slices, calls, filters, tests, operators, conditionals, lists, dicts,
// tuples) and statements (text, output, if, for, set, set blocks, macros).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text/chat_template_lexer.h"
#include "text/chat_template_values.h"

namespace fw::runtime::chat_template {

struct Expr;
using ExprP = std::shared_ptr<Expr>;
struct Expr {
  enum Kind { Lit, Name, Attr, Index, Slice, Call, Filter, Test, Unary, Binary, Cond, List, Dict, Tuple } kind;
  Value lit;
  std::string name;  // name, attribute, operator, filter or test
  std::vector<ExprP> args;  // operands / elements / positional arguments
  std::vector<std::pair<std::string, ExprP>> kwargs;
  bool negate = false;  // "is not"
};

struct Node;
using NodeP = std::shared_ptr<Node>;
using Body = std::vector<NodeP>;
struct Node {
  enum Kind { Text, Output, If, For, Set, SetBlock, MacroDef } kind;
  std::string text;
  ExprP expr;                                   // output / set value / for iterable
  std::vector<std::pair<ExprP, Body>> branches;  // if: condition (null for else) and body
  std::vector<std::string> targets;             // for / set names; set "ns.attr" as {ns, attr}
  bool attr_target = false;
  ExprP filter;                                 // for ... if cond
  Body body, else_body;
  std::vector<std::pair<std::string, ExprP>> params;  // macro parameters and defaults
};

struct Macro {
  std::vector<std::pair<std::string, ExprP>> params;
  const Body* body;
};

// The statements of a whole template, from its lexed pieces.
Body parse_template(std::vector<Piece> pieces);

}  // namespace fw::runtime::chat_template
