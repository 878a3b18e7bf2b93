// Parsing a chat template: an expression parser over one tag's tokens (recursive descent,
// one function per precedence level, lowest first), and a statement parser over the pieces
// that nests blocks up to their end tags. Syntax errors fail with a TemplateError.
#include "text/chat_template_parser.h"

#include <algorithm>

namespace fw::runtime::chat_template {
namespace {

// Builds the syntax tree of a template from the pieces the lexer cut. Parser walks the pieces with
// one shared cursor and recurses into parse_body for each nested block, while ExprParser turns the
// tokens of a single tag into an expression tree. The two meet at the tags: Parser tokenizes a
// tag, drops its keyword and hands the rest to an ExprParser. Children sit in each node's args by
// position, so the order in which they are pushed is part of the tree's contract.
ExprP node(Expr::Kind k) {
  auto e = std::make_shared<Expr>();
  e->kind = k;
  return e;
}

// Each level parses its operands with the next tighter level and loops over its own operators,
// which makes binary operators group to the left: "a - b - c" is (a - b) - c. The cursor p_ only
// moves forward, so choices are made by peeking, not by backing up.
class ExprParser {
 public:
  explicit ExprParser(std::vector<Tok> toks) : t_(std::move(toks)) {}
  // Reads past the end yield the last token, which tokenize makes End, so lookahead needs no
  // bounds check. The token list must not be empty.
  const Tok& peek(size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool is_op(const char* s, size_t k = 0) const { return peek(k).t == T::Op && peek(k).s == s; }
  bool is_name(const char* s, size_t k = 0) const { return peek(k).t == T::Name && peek(k).s == s; }
  Tok next() { return t_[std::min(p_++, t_.size() - 1)]; }
  void expect_op(const char* s) {
    if (!is_op(s)) error(std::string("expected '") + s + "' but found '" + peek().s + "'");
    ++p_;
  }
  std::string expect_name() {
    if (peek().t != T::Name) error("expected a name but found '" + peek().s + "'");
    return next().s;
  }
  bool at_end() const { return peek().t == T::End; }

  // A full expression, possibly a bare tuple "a, b".
  ExprP parse_tuple_or_expr() {
    ExprP first = parse();
    if (!is_op(",")) return first;
    auto t = node(Expr::Tuple);
    t->args.push_back(first);
    while (is_op(",")) {
      ++p_;
      // A trailing comma ends the tuple, so "(a,)" is a tuple of one while "(a)" is just a.
      if (at_end() || is_op(")")) break;
      t->args.push_back(parse());
    }
    return t;
  }

  // The conditional is the loosest level. Its args are condition, value if true, value if false;
  // the last is null when there is no else, which parse_for relies on. The else part recurses, so
  // "a if x else b if y else c" groups as a if x else (b if y else c).
  ExprP parse() {
    ExprP e = parse_or();
    if (is_name("if")) {
      ++p_;
      auto c = node(Expr::Cond);
      ExprP cond = parse_or();
      ExprP other = nullptr;
      if (is_name("else")) {
        ++p_;
        other = parse();
      }
      c->args = {cond, e, other};
      return c;
    }
    return e;
  }

 private:
  ExprP binary(const std::string& op, ExprP a, ExprP b) {
    auto e = node(Expr::Binary);
    e->name = op;
    e->args = {std::move(a), std::move(b)};
    return e;
  }
  ExprP parse_or() {
    ExprP e = parse_and();
    while (is_name("or")) {
      ++p_;
      e = binary("or", e, parse_and());
    }
    return e;
  }
  ExprP parse_and() {
    ExprP e = parse_not();
    while (is_name("and")) {
      ++p_;
      e = binary("and", e, parse_not());
    }
    return e;
  }
  // Sits above the comparisons, so "not a in b" negates the whole membership test.
  ExprP parse_not() {
    if (is_name("not")) {
      ++p_;
      auto e = node(Expr::Unary);
      e->name = "not";
      e->args = {parse_not()};
      return e;
    }
    return parse_compare();
  }
  ExprP parse_compare() {
    ExprP e = parse_concat();
    for (;;) {
      if (peek().t == T::Op && (peek().s == "==" || peek().s == "!=" || peek().s == "<" || peek().s == ">" || peek().s == "<=" || peek().s == ">=")) {
        std::string op = next().s;
        e = binary(op, e, parse_concat());
      } else if (is_name("in")) {
        ++p_;
        e = binary("in", e, parse_concat());
      } else if (is_name("not") && is_name("in", 1)) {
        p_ += 2;
        e = binary("not in", e, parse_concat());
      } else if (is_name("is")) {
        ++p_;
        // The tested value becomes args[0] and the test's own arguments follow it. "is not" is
        // recorded in negate, not as a separate Unary node.
        auto t = node(Expr::Test);
        if (is_name("not")) {
          ++p_;
          t->negate = true;
        }
        t->name = expect_name();
        t->args.push_back(e);
        if (is_op("(")) {
          ++p_;
          while (!is_op(")")) {
            t->args.push_back(parse());
            if (is_op(",")) ++p_;
          }
          ++p_;
        } else if (peek().t == T::String || peek().t == T::Int || peek().t == T::Float || (peek().t == T::Name && !is_name("and") && !is_name("or") && !is_name("else") && !is_name("if") && !is_name("in") && !is_name("is") && !is_name("not"))) {
          // One argument may follow without parentheses, as in "n is divisibleby 3". The keywords
          // are ruled out above so that in "x is defined and y" the "and" goes back to parse_and
          // and is not taken as an argument.
          t->args.push_back(parse_concat());
        }
        e = t;
      } else {
        return e;
      }
    }
  }
  ExprP parse_concat() {
    ExprP e = parse_add();
    while (is_op("~")) {
      ++p_;
      e = binary("~", e, parse_add());
    }
    return e;
  }
  ExprP parse_add() {
    ExprP e = parse_mul();
    while (is_op("+") || is_op("-")) {
      std::string op = next().s;
      e = binary(op, e, parse_mul());
    }
    return e;
  }
  ExprP parse_mul() {
    ExprP e = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      std::string op = next().s;
      e = binary(op, e, parse_pow());
    }
    return e;
  }
  ExprP parse_pow() {
    ExprP e = parse_unary();
    while (is_op("**")) {
      ++p_;
      e = binary("**", e, parse_unary());
    }
    return e;
  }
  ExprP parse_unary() {
    if (is_op("-") || is_op("+")) {
      auto e = node(Expr::Unary);
      e->name = next().s;
      e->args = {parse_unary()};
      return e;
    }
    return parse_postfix();
  }
  // Appends to call.args, where the caller has already put the callee or the filtered value as
  // args[0]. A name directly followed by "=" starts a keyword argument; "==" is a token of its
  // own, so f(a == b) stays positional. A trailing comma is accepted.
  void parse_args(Expr& call) {
    expect_op("(");
    while (!is_op(")")) {
      if (peek().t == T::Name && is_op("=", 1)) {
        std::string k = next().s;
        ++p_;
        call.kwargs.emplace_back(k, parse());
      } else {
        call.args.push_back(parse());
      }
      if (is_op(",")) ++p_;
      else if (!is_op(")")) error("expected ',' or ')' in arguments");
    }
    ++p_;
  }
  // Applies suffixes from left to right, each wrapping what came before: "a.b[0]|f" is a Filter
  // over an Index over an Attr. Filters bind tighter than arithmetic, so "a + b|length" takes the
  // length of b alone.
  ExprP parse_postfix() {
    ExprP e = parse_primary();
    for (;;) {
      if (is_op(".")) {
        ++p_;
        auto a = node(Expr::Attr);
        // A number after the dot is kept as the attribute name, so "xs.0" gives an Attr named "0".
        a->name = peek().t == T::Int ? next().s : expect_name();
        a->args = {e};
        e = a;
      } else if (is_op("[")) {
        ++p_;
        // Slots for start, stop and step; each colon moves to the next, and a slot left out stays
        // null. "[1:]" fills only slot 0, and "[::2]" passes two colons and fills slot 2. A third
        // colon is an error.
        ExprP parts[3] = {nullptr, nullptr, nullptr};
        bool slice = false;
        int idx = 0;
        while (!is_op("]")) {
          if (is_op(":")) {
            ++p_;
            slice = true;
            if (++idx > 2) error("bad slice");
            continue;
          }
          parts[idx] = parse();
        }
        ++p_;
        auto s = node(slice ? Expr::Slice : Expr::Index);
        s->args = {e, parts[0], parts[1], parts[2]};
        e = s;
      } else if (is_op("(")) {
        auto c = node(Expr::Call);
        c->args.push_back(e);
        parse_args(*c);
        e = c;
      } else if (is_op("|")) {
        ++p_;
        auto f = node(Expr::Filter);
        f->name = expect_name();
        f->args.push_back(e);
        if (is_op("(")) parse_args(*f);
        e = f;
      } else {
        return e;
      }
    }
  }
  ExprP parse_primary() {
    // The token is consumed before it is examined, so the bracket branches below start just after
    // their opening bracket.
    Tok t = next();
    if (t.t == T::String) {
      std::string s = t.s;
      while (peek().t == T::String) s += next().s;  // adjacent literals join
      auto e = node(Expr::Lit);
      e->lit = Value(s);
      return e;
    }
    if (t.t == T::Int) {
      auto e = node(Expr::Lit);
      e->lit = Value(static_cast<int64_t>(std::stoll(t.s)));
      return e;
    }
    if (t.t == T::Float) {
      auto e = node(Expr::Lit);
      e->lit = Value(std::stod(t.s));
      return e;
    }
    if (t.t == T::Name) {
      auto e = node(Expr::Lit);
      if (t.s == "true" || t.s == "True") e->lit = Value(true);
      else if (t.s == "false" || t.s == "False") e->lit = Value(false);
      else if (t.s == "none" || t.s == "None") e->lit = Value(None{});
      else {
        // Names other than the constants above are kept as they are, to be looked up when the
        // template runs.
        e = node(Expr::Name);
        e->name = t.s;
      }
      return e;
    }
    if (t.t == T::Op && t.s == "(") {
      if (is_op(")")) {
        ++p_;
        return node(Expr::Tuple);
      }
      // Plain parentheses leave no node of their own; grouping shows only in the shape of the
      // tree.
      ExprP e = parse_tuple_or_expr();
      expect_op(")");
      return e;
    }
    if (t.t == T::Op && t.s == "[") {
      auto e = node(Expr::List);
      while (!is_op("]")) {
        e->args.push_back(parse());
        if (is_op(",")) ++p_;
        else if (!is_op("]")) error("expected ',' or ']'");
      }
      ++p_;
      return e;
    }
    if (t.t == T::Op && t.s == "{") {
      // Keys and values alternate in args: {"a": 1, "b": 2} gives four entries, with each value
      // right after its key.
      auto e = node(Expr::Dict);
      while (!is_op("}")) {
        ExprP k = parse();
        expect_op(":");
        e->args.push_back(k);
        e->args.push_back(parse());
        if (is_op(",")) ++p_;
        else if (!is_op("}")) error("expected ',' or '}'");
      }
      ++p_;
      return e;
    }
    error("unexpected '" + t.s + "' in expression");
  }

  std::vector<Tok> t_;
  size_t p_ = 0;
};

// All block parsers share the cursor i_. They are entered with i_ just past their opening tag and
// must leave it just past their end tag, so that the enclosing parse_body carries on with the next
// piece.
class Parser {
 public:
  explicit Parser(std::vector<Piece> pieces) : p_(std::move(pieces)) {}

  Body parse_all() {
    std::string end;
    // With no stop words only the end of the pieces ends the body, so a stray "endif" at the top
    // level fails as an unknown statement.
    Body b = parse_body({}, end);
    if (!end.empty()) error("unexpected {% " + end + " %}");
    return b;
  }

 private:
  // Parses until one of `stops` (the first word of a statement); `stopped` gets which.
  Body parse_body(const std::vector<std::string>& stops, std::string& stopped) {
    Body out;
    while (i_ < p_.size()) {
      const Piece& pc = p_[i_];
      if (pc.tag == Tag::Text) {
        auto n = std::make_shared<Node>();
        n->kind = Node::Text;
        n->text = pc.body;
        out.push_back(n);
        ++i_;
        continue;
      }
      if (pc.tag == Tag::Expr) {
        ExprParser ep(tokenize(pc.body));
        auto n = std::make_shared<Node>();
        n->kind = Node::Output;
        n->expr = ep.parse_tuple_or_expr();
        if (!ep.at_end()) error("unexpected '" + ep.peek().s + "' in {{ }}");
        out.push_back(n);
        ++i_;
        continue;
      }
      auto toks = tokenize(pc.body);
      if (toks[0].t != T::Name) error("bad statement");
      std::string word = toks[0].s;
      if (std::find(stops.begin(), stops.end(), word) != stops.end()) {
        // The cursor stays on the stop tag: parse_if still has to read the condition of an "elif",
        // and the callers step over the tag themselves.
        stopped = word;
        return out;
      }
      // Moves past the opening tag before dispatch, because the block parsers read their body from
      // i_ onwards.
      ++i_;
      ExprParser ep(toks);
      ep.next();
      if (word == "if") {
        out.push_back(parse_if(ep));
      } else if (word == "for") {
        out.push_back(parse_for(ep));
      } else if (word == "set") {
        out.push_back(parse_set(ep));
      } else if (word == "macro") {
        out.push_back(parse_macro(ep));
      } else if (word == "generation" || word == "endgeneration") {
        // Markers for training masks: no output of their own.
      } else {
        stopped = word;
        if (stops.empty()) error("unknown statement '" + word + "'");
        return out;
      }
    }
    // The pieces ran out inside a block. The last stop word is the one named, so callers list the
    // closing tag last: "endif" and not "elif".
    if (!stops.empty()) error("missing {% " + stops.back() + " %}");
    return out;
  }

  // Tokenizes the tag under the cursor, so it must be called before i_ moves on.
  ExprParser current() { return ExprParser(tokenize(p_[i_].body)); }

  // Collects (condition, body) pairs in source order, with a null condition for else. "{% if a
  // %}A{% elif b %}B{% else %}C{% endif %}" gives (a, A), (b, B), (null, C).
  NodeP parse_if(ExprParser& ep) {
    auto n = std::make_shared<Node>();
    n->kind = Node::If;
    ExprP cond = ep.parse();
    for (;;) {
      std::string stop;
      Body b = parse_body({"elif", "else", "endif"}, stop);
      n->branches.emplace_back(cond, std::move(b));
      ExprParser next = current();
      next.next();
      ++i_;
      if (stop == "elif") {
        // Becomes the condition of the body parsed in the next round.
        cond = next.parse();
      } else if (stop == "else") {
        std::string s2;
        // Only "endif" is a stop word here, since nothing but the end tag may follow else.
        Body eb = parse_body({"endif"}, s2);
        ++i_;
        n->branches.emplace_back(nullptr, std::move(eb));
        return n;
      } else {
        return n;
      }
    }
  }

  // Takes one or more loop names, as in "for k, v in items", then the iterated expression, the
  // body and an optional else body.
  NodeP parse_for(ExprParser& ep) {
    auto n = std::make_shared<Node>();
    n->kind = Node::For;
    n->targets.push_back(ep.expect_name());
    while (ep.is_op(",")) {
      ep.next();
      n->targets.push_back(ep.expect_name());
    }
    if (!ep.is_name("in")) error("expected 'in' in for");
    ep.next();
    n->expr = ep.parse();
    // "for x in xs if cond": parse() took "if" as a conditional expression without else.
    if (n->expr->kind == Expr::Cond && !n->expr->args[2]) {
      // The condition is taken out first, because the next line replaces the node that holds it.
      // "x in xs if c" ends up with filter c and expr xs; with an else part the conditional stays
      // whole as the iterated expression.
      n->filter = n->expr->args[0];
      n->expr = n->expr->args[1];
    }
    std::string stop;
    n->body = parse_body({"else", "endfor"}, stop);
    ++i_;
    if (stop == "else") {
      std::string s2;
      n->else_body = parse_body({"endfor"}, s2);
      ++i_;
    }
    return n;
  }

  // Covers three forms. "set a, b = 1, 2" has several targets and a tuple value; "set ns.x = 1"
  // stores ns and x as the two targets and sets attr_target to tell them from a pair of names;
  // without "=" the body up to endset is the value.
  NodeP parse_set(ExprParser& ep) {
    auto n = std::make_shared<Node>();
    n->targets.push_back(ep.expect_name());
    if (ep.is_op(".")) {
      ep.next();
      n->targets.push_back(ep.expect_name());
      n->attr_target = true;
    } else {
      while (ep.is_op(",")) {
        ep.next();
        n->targets.push_back(ep.expect_name());
      }
    }
    if (ep.is_op("=")) {
      ep.next();
      n->kind = Node::Set;
      n->expr = ep.parse_tuple_or_expr();
      return n;
    }
    n->kind = Node::SetBlock;
    std::string stop;
    n->body = parse_body({"endset"}, stop);
    ++i_;
    return n;
  }

  // The macro's name goes into text, and each parameter is paired with its default expression, or
  // null if it has none. Defaults are kept as unevaluated expressions.
  NodeP parse_macro(ExprParser& ep) {
    auto n = std::make_shared<Node>();
    n->kind = Node::MacroDef;
    n->text = ep.expect_name();
    ep.expect_op("(");
    while (!ep.is_op(")")) {
      std::string name = ep.expect_name();
      ExprP def = nullptr;
      if (ep.is_op("=")) {
        ep.next();
        def = ep.parse();
      }
      n->params.emplace_back(name, def);
      if (ep.is_op(",")) ep.next();
    }
    std::string stop;
    n->body = parse_body({"endmacro"}, stop);
    ++i_;
    return n;
  }

  std::vector<Piece> p_;
  size_t i_ = 0;
};

}  // namespace

// Takes the pieces by value and moves them into a parser that lives for this one call; the
// returned tree is all that remains.
Body parse_template(std::vector<Piece> pieces) {
  Parser parser(std::move(pieces));
  return parser.parse_all();
}

}  // namespace fw::runtime::chat_template
