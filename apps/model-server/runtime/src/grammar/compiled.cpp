// Compiling a grammar (grammar/compiled.h): the builder of rules and terminals, the clean-up
// passes over the productions (merged terminal alternatives, unproductive rules removed),
// and the lexer states built lazily from sets of live terminal expressions.
#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>

#include "grammar/compiled.h"
#include "json/reader.h"

namespace fw::runtime::grammar {

// ---------------------------------------------------------------------------------------
// Lexer states.

int32_t Compiled::lex_state(std::vector<std::pair<uint32_t, Rx>> live) {
  // Sorting gives each live set a single key, so the same pairs reached in another order find the
  // existing state. It also leaves `accepting` in ascending terminal order.
  std::sort(live.begin(), live.end());
  if (const auto it = lex_index.find(live); it != lex_index.end()) return it->second;
  // The limit is tested only after the lookup, so known states stay reachable once the table is
  // full. The flag is never cleared here, which makes exhausted() true from then on.
  if (lex.size() >= max_lex_states) {
    lex_exhausted = true;
    return -1;
  }
  LexState s;
  s.live = live;
  for (const auto& [t, r] : live)
    if (rx.nullable(r)) {
      // A nullable remainder means that the bytes read so far already form a complete lexeme of
      // terminal t, even if longer ones are still possible.
      s.accepting.push_back(t);
      if (terminals[t].lazy) s.lazy_accept = true;
    }
  // -2 marks a transition not yet computed, which lex_next takes as the cue to call lex_step. It
  // has to differ from -1, which is a finished answer: no terminal survives that byte.
  s.next.fill(-2);
  const auto id = static_cast<int32_t>(lex.size());
  // The id was taken from the size before this push, so it equals the index of the new state. The
  // push may reallocate `lex`, so references into it held by a caller are invalid after this call.
  lex.push_back(std::move(s));
  lex_index.emplace(std::move(live), id);
  return id;
}

int32_t Compiled::lex_step(int32_t state, uint8_t b) {
  std::vector<std::pair<uint32_t, Rx>> next;
  const auto& live = lex[static_cast<size_t>(state)].live;  // derivatives never grow `lex`
  // The bytes on which every live expression derives as on b lead to the same state: one
  // derivative fills the transitions of the whole class (a character's continuation bytes,
  // a string body's letters).
  std::bitset<256> same;
  // Starts with all 256 bytes, and each live expression then narrows the set to the bytes it
  // treats like b.
  same.set();
  for (const auto& [t, r] : live) {
    const Rx d = rx.derive(r, b);
    if (rx.live(d)) next.emplace_back(t, d);
    // Runs for expressions that die on b as well: another byte might keep such an expression
    // alive, and that byte must not share this transition.
    rx.keep_class_of(r, b, same);
  }
  // Checked before interning, because derivatives taken after the table ran out must not become a
  // state. The check after lex_state likewise keeps a -1 that means "out of budget" from being
  // spread over the whole byte class.
  if (exhausted()) return -1;
  const int32_t n = next.empty() ? -1 : lex_state(std::move(next));
  if (exhausted()) return -1;
  auto& row = lex[static_cast<size_t>(state)].next;  // after lex_state, which may grow `lex`
  // By words, over the bytes of the class alone.
  const std::bitset<256> low(~uint64_t{0});
  for (unsigned w = 0; w < 4; ++w)
    for (uint64_t bits = ((same >> (64 * w)) & low).to_ullong(); bits; bits &= bits - 1)
      row[64 * w + static_cast<unsigned>(__builtin_ctzll(bits))] = n;
  return n;
}

// The cache key is the list exactly as passed, so callers should hand over a consistent order. A
// reordered list misses this cache but still ends at the same state, because lex_state sorts its
// pairs.
int32_t Compiled::start_state(const std::vector<uint32_t>& allowed) {
  if (const auto it = start_index.find(allowed); it != start_index.end()) return it->second;
  std::vector<std::pair<uint32_t, Rx>> live;
  for (const auto t : allowed) live.emplace_back(t, terminals[t].rx);
  const int32_t id = lex_state(std::move(live));
  start_index.emplace(allowed, id);
  return id;
}

// ---------------------------------------------------------------------------------------
// Builder.

uint32_t Builder::rule() {
  // by_lhs and rule_count grow together, so a rule id is always a valid index into by_lhs. The new
  // rule has no production until add is called for it.
  c_.by_lhs.emplace_back();
  return static_cast<uint32_t>(c_.rule_count++);
}

// `lhs` must come from rule(), because it indexes by_lhs directly. The symbol total is kept up to
// date here so that exhausted() can stop a grammar whose productions are few but very long.
void Builder::add(uint32_t lhs, std::vector<Symbol> rhs) {
  c_.symbols += rhs.size();
  c_.by_lhs[lhs].push_back(static_cast<uint32_t>(c_.productions.size()));
  c_.productions.push_back(Production{lhs, std::move(rhs)});
}

Symbol Builder::empty_rule() {
  if (!empty_) {
    empty_ = static_cast<Symbol>(rule());
    add(static_cast<uint32_t>(*empty_), {});
  }
  return *empty_;
}

Symbol Builder::nothing_rule() {
  // The rule is left without productions on purpose: keep_productive finds it unproductive and
  // drops every production that mentions it.
  if (!nothing_) nothing_ = static_cast<Symbol>(rule());
  return *nothing_;
}

// Terminals that reach the table are never nullable and can always match something. The passes
// below and the nullable computation rely on this, so new terminals should be made here or keep
// the same property.
Symbol Builder::terminal(Rx rx, bool lazy) {
  const auto key = std::make_pair(rx, lazy);
  if (const auto it = terminals_.find(key); it != terminals_.end()) return it->second;
  Symbol out;
  auto& t = c_.rx;
  if (t.nullable(rx)) {
    // Intersecting with "anything but the empty text" removes only the empty match. For a regex
    // like a* the result is a rule with two alternatives: nothing, or one terminal matching a+.
    // The recursive call goes one level deep, since `rest` is no longer nullable.
    const Rx rest = t.both(rx, t.negate(t.empty()));
    if (!t.live(rest)) {
      out = empty_rule();
    } else {
      const uint32_t r = rule();
      add(r, {});
      add(r, {terminal(rest, lazy)});
      out = static_cast<Symbol>(r);
    }
  } else if (!t.live(rx)) {
    out = nothing_rule();
  } else {
    c_.terminals.push_back(Terminal{rx, lazy});
    out = terminal_symbol_of(static_cast<uint32_t>(c_.terminals.size() - 1));
  }
  // Stored under the original regex and laziness, so a nullable regex asked for twice returns the
  // same optional rule. The lazy and greedy forms of one regex stay separate entries.
  terminals_.emplace(key, out);
  return out;
}

// ---------------------------------------------------------------------------------------
// Grammar text.

namespace {

// Syntax tree of a rule body, shared by terminals and rules; the name on the left decides nothing
// until GrammarCompiler walks it. Not and Repeat have exactly one kid, while Alt, Seq and And have
// a list.
struct Expr {
  enum Kind { Alt, Seq, Ref, Str, Regex, Json, Repeat, Not, And } kind;
  std::vector<Expr> kids;
  std::string text{};  // Ref name, Str bytes, Regex pattern, Json text
  bool dotall = false;
  uint32_t min = 0;
  // No value means unbounded: x+ has min 1 and no max, x? has min 0 and max 1.
  std::optional<uint32_t> max{};
};

struct Tok {
  enum Kind { Name, Str, Regex, Json, Punct, Number, Newline, End } kind;
  std::string text;
  bool dotall = false;
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  bool run(std::vector<Tok>& out, std::string& error) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        // A line that starts with "|" continues the rule above.
        size_t j = i_ + 1;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t' || s_[j] == '\r')) ++j;
        if (j < s_.size() && s_[j] == '|') {
          // Jumping straight to the bar skips the Newline token, which would otherwise end the
          // rule in the parser. Only the very next line is looked at, so a blank or comment line
          // in between does end the rule.
          i_ = j;
          continue;
        }
        out.push_back({Tok::Newline, ""});
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t j = i_;
        while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) ++j;
        out.push_back({Tok::Name, std::string(s_.substr(i_, j - i_))});
        i_ = j;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        size_t j = i_;
        while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
        out.push_back({Tok::Number, std::string(s_.substr(i_, j - i_))});
        i_ = j;
      } else if (c == '"') {
        // A backslash skips two characters, so an escaped quote does not close the literal. The
        // skip can carry j past the end of the text, which the size test below reports as
        // unclosed.
        size_t j = i_ + 1;
        while (j < s_.size() && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
        if (j >= s_.size()) return (error = "unclosed string"), false;
        // The quotes are included in the slice, so the JSON reader decodes the escapes and the
        // token holds the resulting bytes.
        auto v = json::parse(s_.substr(i_, j + 1 - i_));
        if (!v || !v->as_string()) return (error = "bad string literal"), false;
        out.push_back({Tok::Str, *v->as_string()});
        i_ = j + 1;
      } else if (c == '/') {
        // Two slashes in a row were already taken as a comment above, so an empty pattern never
        // arrives here. A pattern must also close on its own line.
        size_t j = i_ + 1;
        while (j < s_.size() && s_[j] != '/' && s_[j] != '\n') j += s_[j] == '\\' ? 2 : 1;
        if (j >= s_.size() || s_[j] != '/') return (error = "unclosed regular expression"), false;
        // The pattern is stored undecoded: an escaped slash keeps its backslash, and the regex
        // parser deals with it later.
        Tok t{Tok::Regex, std::string(s_.substr(i_ + 1, j - i_ - 1))};
        i_ = j + 1;
        while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) {
          if (s_[i_] == 's') t.dotall = true;
          else return (error = "unsupported regular-expression flag"), false;
          ++i_;
        }
        out.push_back(std::move(t));
      } else if (c == '%') {
        if (s_.substr(i_, 5) != "%json") return (error = "unknown directive"), false;
        i_ += 5;
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
        // The schema: one JSON value, found by bracket depth outside strings.
        const size_t start = i_;
        // For {"a": [1]} the depth goes 1, 2, 1, 0 and the scan stops just after the last brace.
        // Newlines and bars inside the brackets are consumed here and never become tokens. A bare
        // value such as true ends at the first space or newline instead. The text itself is
        // checked only when the rule is compiled.
        int depth = 0;
        bool in_string = false;
        for (; i_ < s_.size(); ++i_) {
          const char d = s_[i_];
          if (in_string) {
            if (d == '\\') ++i_;
            else if (d == '"') in_string = false;
            continue;
          }
          if (d == '"') in_string = true;
          else if (d == '{' || d == '[') ++depth;
          else if (d == '}' || d == ']') {
            if (--depth == 0) {
              ++i_;
              break;
            }
          } else if (depth == 0 && (d == '\n' || d == ' ')) break;
        }
        out.push_back({Tok::Json, std::string(s_.substr(start, i_ - start))});
      } else if (std::string_view(":|()[]?*+{},&~=").find(c) != std::string_view::npos) {
        out.push_back({Tok::Punct, std::string(1, c)});
        ++i_;
      } else {
        return (error = std::string("unexpected character '") + c + "'"), false;
      }
    }
    // The extra Newline lets the last rule end like the others when the text has no final line
    // break. End is never consumed by the parser, so reading t_[i_] stays within the list.
    out.push_back({Tok::Newline, ""});
    out.push_back({Tok::End, ""});
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct Definition {
  std::string name;
  bool lazy = false;
  Expr body;
};

// Recursive descent over the token list. Binding from loosest to tightest is |, &, juxtaposition,
// prefix ~, then the postfix repetitions. Each level returns its only child unwrapped, so a lone
// name comes back as a plain Ref and not as nested single-item lists.
class Parser {
 public:
  Parser(std::vector<Tok> toks) : t_(std::move(toks)) {}
  std::string error;

  bool definitions(std::vector<Definition>& out) {
    while (true) {
      while (is(Tok::Newline)) ++i_;
      if (is(Tok::End)) return true;
      if (!is(Tok::Name)) return fail("expected a rule name");
      Definition d;
      d.name = t_[i_++].text;
      if (punct("[")) {
        ++i_;
        while (!punct("]")) {
          if (!is(Tok::Name)) return fail("bad attribute");
          const auto attribute = t_[i_++].text;
          if (attribute == "lazy") d.lazy = true;
          else return fail("unsupported attribute " + attribute);
          if (punct(",")) ++i_;
        }
        ++i_;
      }
      if (!punct(":")) return fail("expected ':'");
      ++i_;
      auto body = alternation();
      if (!body) return false;
      d.body = std::move(*body);
      // alternation() also stops at a stray closing bracket, so whatever follows a body must be
      // checked here.
      if (!is(Tok::Newline)) return fail("unexpected token");
      out.push_back(std::move(d));
    }
  }

 private:
  bool is(Tok::Kind k) const { return t_[i_].kind == k; }
  bool punct(const char* p) const { return t_[i_].kind == Tok::Punct && t_[i_].text == p; }
  bool fail(std::string m) {
    // The first message wins, because it comes from the innermost place that failed while callers
    // only pass the failure up. Returning false allows `return fail(...)`, or a comma and nullopt
    // in functions returning an optional.
    if (error.empty()) error = std::move(m);
    return false;
  }

  std::optional<Expr> alternation() {
    auto first = intersection();
    if (!first) return std::nullopt;
    Expr alt{Expr::Alt, {std::move(*first)}};
    while (punct("|")) {
      ++i_;
      auto next = intersection();
      if (!next) return std::nullopt;
      alt.kids.push_back(std::move(*next));
    }
    if (alt.kids.size() == 1) return std::move(alt.kids[0]);
    return alt;
  }

  std::optional<Expr> intersection() {
    auto first = sequence();
    if (!first) return std::nullopt;
    Expr both{Expr::And, {std::move(*first)}};
    while (punct("&")) {
      ++i_;
      auto next = sequence();
      if (!next) return std::nullopt;
      both.kids.push_back(std::move(*next));
    }
    if (both.kids.size() == 1) return std::move(both.kids[0]);
    return both;
  }

  std::optional<Expr> sequence() {
    // An empty sequence is legal and stands for the empty text: in `a: "x" |` the second
    // alternative becomes a production with no symbols.
    Expr seq{Expr::Seq, {}};
    while (!is(Tok::Newline) && !is(Tok::End) && !punct("|") && !punct(")") && !punct("]") && !punct("&")) {
      auto item = unary();
      if (!item) return std::nullopt;
      seq.kids.push_back(std::move(*item));
    }
    if (seq.kids.size() == 1) return std::move(seq.kids[0]);
    return seq;
  }

  std::optional<Expr> unary() {
    if (punct("~")) {
      ++i_;
      // The operand is parsed with its postfix operators, so ~A* negates the whole of A* and is
      // not a repetition of ~A.
      auto inner = unary();
      if (!inner) return std::nullopt;
      return Expr{Expr::Not, {std::move(*inner)}};
    }
    auto a = atom();
    if (!a) return std::nullopt;
    Expr e = std::move(*a);
    while (true) {
      if (punct("?") || punct("*") || punct("+")) {
        const char q = t_[i_++].text[0];
        Expr r{Expr::Repeat, {std::move(e)}};
        r.min = q == '+' ? 1 : 0;
        if (q == '?') r.max = 1;
        e = std::move(r);
      } else if (punct("{")) {
        ++i_;
        Expr r{Expr::Repeat, {std::move(e)}};
        // {3} sets both bounds to 3, {2,} leaves the upper one open, {,5} starts from 0, and {} or
        // {,} is refused because neither bound is given.
        std::optional<uint32_t> lo, hi;
        if (is(Tok::Number)) lo = static_cast<uint32_t>(std::stoul(t_[i_++].text));
        if (punct(",")) {
          ++i_;
          if (is(Tok::Number)) hi = static_cast<uint32_t>(std::stoul(t_[i_++].text));
        } else {
          hi = lo;
        }
        if (!punct("}") || (!lo && !hi)) return fail("bad repetition count"), std::nullopt;
        ++i_;
        r.min = lo.value_or(0);
        r.max = hi;
        if (hi && *hi < r.min) return fail("bad repetition count"), std::nullopt;
        // Expansion in rules costs one symbol per required copy and one rule per optional copy, so
        // the counts are capped before anything is built.
        if (r.min > 4096 || (hi && *hi > 4096)) return fail("repetition count too large"), std::nullopt;
        e = std::move(r);
      } else {
        return e;
      }
    }
  }

  std::optional<Expr> atom() {
    const Tok& t = t_[i_];
    if (t.kind == Tok::Name) return ++i_, Expr{Expr::Ref, {}, t.text};
    if (t.kind == Tok::Str) return ++i_, Expr{Expr::Str, {}, t.text};
    if (t.kind == Tok::Regex) {
      Expr e{Expr::Regex, {}, t.text};
      e.dotall = t.dotall;
      ++i_;
      return e;
    }
    if (t.kind == Tok::Json) return ++i_, Expr{Expr::Json, {}, t.text};
    if (punct("(") || punct("[")) {
      const bool optional = punct("[");
      ++i_;
      auto inner = alternation();
      if (!inner) return std::nullopt;
      if (!punct(optional ? "]" : ")")) return fail("unclosed group"), std::nullopt;
      ++i_;
      if (!optional) return inner;
      Expr r{Expr::Repeat, {std::move(*inner)}};
      r.max = 1;
      return r;
    }
    return fail("unexpected token '" + t.text + "'"), std::nullopt;
  }

  std::vector<Tok> t_;
  size_t i_ = 0;
};

std::string budget_message(const Compiled& c) {
  // A cancelled regex table also ends up on this path, so the two causes are told apart only for
  // the message.
  return c.rx.cancelled() ? "compilation cancelled" : "the grammar is larger than the compilation budget";
}

bool is_terminal_name(const std::string& name) {
  return !name.empty() && std::isupper(static_cast<unsigned char>(name[0]));
}

// Walks the syntax trees and emits productions through the Builder. There are two translations:
// regex_of turns a whole tree into one regular expression for terminals and lazy rules, while
// symbol and alternatives turn it into parser rules.
class GrammarCompiler {
 public:
  GrammarCompiler(Compiled& c, std::vector<Definition> defs) : c_(c), b_(c) {
    // emplace keeps the existing entry, so when a name is defined twice the first definition is
    // the one used.
    for (auto& d : defs) defs_.emplace(d.name, std::move(d));
  }
  std::string error;
  std::string rule_ = "start";  // the rule being compiled, for refusals

  // Only rules reachable from `start` are compiled, so an undefined reference in an unused rule is
  // not reported.
  bool run() {
    if (!defs_.contains("start")) return fail("no start rule");
    const auto start = rule_symbol("start");
    if (!start) return false;
    c_.start = static_cast<uint32_t>(*start);
    // Rules are compiled on first use; keep going until none is pending.
    while (!pending_.empty()) {
      if (c_.exhausted()) return fail(budget_message(c_));
      const auto name = pending_.back();
      pending_.pop_back();
      const auto& d = defs_.at(name);
      rule_ = name;
      const uint32_t lhs = static_cast<uint32_t>(rules_.at(name));
      if (d.lazy) {
        const auto rx = regex_of(d.body);
        if (!rx) return false;
        // A lazy rule is a single lazy terminal, so its body may refer to terminals but not to
        // other rules; regex_of refuses those.
        b_.add(lhs, {b_.terminal(*rx, true)});
        continue;
      }
      if (!alternatives(lhs, d.body)) return false;
    }
    return error.empty();
  }

 private:
  bool fail(std::string m) {
    if (error.empty()) error = std::move(m);
    return false;
  }

  std::optional<Symbol> rule_symbol(const std::string& name) {
    if (const auto it = rules_.find(name); it != rules_.end()) return it->second;
    const auto d = defs_.find(name);
    if (d == defs_.end()) return fail("undefined rule " + name), std::nullopt;
    const auto id = static_cast<Symbol>(b_.rule());
    // The id is registered before the body is compiled, so a rule that refers to itself, directly
    // or through others, finds its own symbol here and is queued only once.
    rules_.emplace(name, id);
    pending_.push_back(name);
    return id;
  }

  // A terminal definition or the body of a lazy rule, as one regular expression.
  std::optional<Rx> regex_of(const Expr& e) {
    auto& t = c_.rx;
    switch (e.kind) {
      case Expr::Alt:
      case Expr::Seq:
      case Expr::And: {
        // Each fold starts from the neutral element of its operation: nothing for a union, the
        // empty text for a concatenation, anything for an intersection. An empty sequence
        // therefore yields the empty text.
        Rx r = e.kind == Expr::Alt ? t.nothing() : e.kind == Expr::Seq ? t.empty() : t.anything();
        for (const auto& k : e.kids) {
          const auto x = regex_of(k);
          if (!x) return std::nullopt;
          r = e.kind == Expr::Alt ? t.alt(r, *x) : e.kind == Expr::Seq ? t.cat(r, *x) : t.both(r, *x);
        }
        return r;
      }
      case Expr::Not: {
        const auto x = regex_of(e.kids[0]);
        if (!x) return std::nullopt;
        return t.negate(*x);
      }
      case Expr::Repeat: {
        const auto x = regex_of(e.kids[0]);
        if (!x) return std::nullopt;
        return t.repeat(*x, e.min, e.max);
      }
      case Expr::Str: return t.literal(e.text);
      case Expr::Regex: {
        std::string message;
        const auto r = t.parse(e.text, e.dotall, message);
        if (!r) return fail("regular expression /" + e.text + "/: " + message), std::nullopt;
        return r;
      }
      case Expr::Ref: {
        if (!is_terminal_name(e.text)) return fail("rule " + e.text + " inside a terminal"), std::nullopt;
        if (const auto it = terminal_rx_.find(e.text); it != terminal_rx_.end()) return it->second;
        const auto d = defs_.find(e.text);
        if (d == defs_.end()) return fail("undefined terminal " + e.text), std::nullopt;
        // The set holds the terminals currently being expanded. Meeting one again means it
        // contains itself, which a regular expression built by substitution cannot express, and
        // the recursion would not end.
        if (!resolving_.insert(e.text).second) return fail("recursive terminal " + e.text), std::nullopt;
        const auto r = regex_of(d->second.body);
        resolving_.erase(e.text);
        if (r) terminal_rx_.emplace(e.text, *r);
        return r;
      }
      case Expr::Json: return fail("%json inside a terminal"), std::nullopt;
    }
    return std::nullopt;
  }

  // Nested alternatives are flattened onto the same `lhs`, one production each. An enum written as
  // "a" | "b" | "c" thus becomes three one-terminal productions, the shape
  // merge_terminal_alternatives looks for.
  bool alternatives(uint32_t lhs, const Expr& e) {
    if (e.kind == Expr::Alt) {
      for (const auto& k : e.kids)
        if (!alternatives(lhs, k)) return false;
      return true;
    }
    std::vector<Symbol> seq;
    if (e.kind == Expr::Seq) {
      for (const auto& k : e.kids) {
        const auto s = symbol(k);
        if (!s) return false;
        seq.push_back(*s);
      }
    } else {
      const auto s = symbol(e);
      if (!s) return false;
      seq.push_back(*s);
    }
    b_.add(lhs, std::move(seq));
    return true;
  }

  std::optional<Symbol> symbol(const Expr& e) {
    switch (e.kind) {
      case Expr::Ref:
        if (is_terminal_name(e.text)) {
          const auto rx = regex_of(e);
          if (!rx) return std::nullopt;
          return b_.terminal(*rx);
        }
        return rule_symbol(e.text);
      case Expr::Str:
      case Expr::Regex:
      case Expr::Not:
      case Expr::And: {
        // Not and And have no counterpart among productions, so their operands must be regular. A
        // lower-case rule name inside them is refused by regex_of.
        const auto rx = regex_of(e);
        if (!rx) return std::nullopt;
        return b_.terminal(*rx);
      }
      case Expr::Alt:
      case Expr::Seq: {
        const uint32_t r = b_.rule();
        if (!alternatives(r, e)) return std::nullopt;
        return static_cast<Symbol>(r);
      }
      case Expr::Repeat: {
        // Outside terminals the repetition is over symbols: "ab"{3} in a rule is three lexemes in
        // a row, whereas inside a terminal definition it is part of one lexeme.
        const auto inner = symbol(e.kids[0]);
        if (!inner) return std::nullopt;
        return repeat(*inner, e.min, e.max);
      }
      case Expr::Json: {
        auto schema = json::parse(e.text);
        if (!schema) return fail("%json of " + rule_ + ": " + schema.error().to_string()), std::nullopt;
        // An option with an unexpected JSON type is ignored and keeps its default.
        JsonOptions options;
        if (const auto* o = schema->as_object())
          if (const auto* g = o->find("x-guidance"); g && g->as_object()) {
            const auto& x = *g->as_object();
            if (const auto* w = x.find("whitespace_flexible"); w && w->is_bool()) options.whitespace_flexible = *w->as_bool();
            if (const auto* r = x.find("raw_string"); r && r->is_bool()) options.raw_string = *r->as_bool();
            if (const auto* t = x.find("raw_string_terminator"); t && t->as_string())
              options.raw_string_terminator = *t->as_string();
          }
        Symbol out = 0;
        std::string message;
        if (!compile_json_schema(b_, *schema, options, out, message)) return fail("%json of " + rule_ + ": " + message), std::nullopt;
        return out;
      }
    }
    return std::nullopt;
  }

  Symbol repeat(Symbol x, uint32_t min, std::optional<uint32_t> max) {
    // x{min,max}: min copies, then a chain of optional ones (or a star).
    Symbol tail;
    if (!max) {
      const uint32_t star = b_.rule();
      b_.add(star, {});
      // The recursion is on the left, with the repeated item last.
      b_.add(star, {static_cast<Symbol>(star), x});
      tail = static_cast<Symbol>(star);
    } else {
      tail = b_.empty_rule();
      // The chain is built from the inside out. For x{2,4}, the first pass makes r1 = nothing | x
      // empty, the second r2 = nothing | x r1, and the final rule is x x r2, which takes two to
      // four items. When min equals max the loop does not run.
      for (uint32_t i = min; i < *max; ++i) {
        const uint32_t r = b_.rule();
        b_.add(r, {});
        b_.add(r, {x, tail});
        tail = static_cast<Symbol>(r);
      }
    }
    if (min == 0) return tail;
    const uint32_t r = b_.rule();
    std::vector<Symbol> seq(min, x);
    seq.push_back(tail);
    b_.add(r, std::move(seq));
    return static_cast<Symbol>(r);
  }

  Compiled& c_;
  Builder b_;
  std::map<std::string, Definition> defs_;
  std::map<std::string, Symbol> rules_;
  std::map<std::string, Rx> terminal_rx_;
  std::set<std::string> resolving_;
  std::vector<std::string> pending_;
};

}  // namespace

namespace {

// A rule whose every alternative is one (greedy) terminal derives exactly the lexemes of the
// union of those terminals: one terminal instead of many keeps the lexer states and the
// parser's rows small (an enum of thousands of strings).
void merge_terminal_alternatives(Compiled& c) {
  for (size_t r = 0; r < c.rule_count; ++r) {
    auto& alts = c.by_lhs[r];
    if (alts.size() < 2) continue;
    bool single = true;
    for (const auto q : alts) {
      const auto& rhs = c.productions[q].rhs;
      // Lazy terminals are left out because they end a lexeme at the first complete match, which a
      // greedy union would not do.
      if (rhs.size() != 1 || !is_terminal(rhs[0]) || c.terminals[terminal_of(rhs[0])].lazy) single = false;
    }
    if (!single) continue;
    std::vector<Rx> parts;
    for (const auto q : alts) parts.push_back(c.terminals[terminal_of(c.productions[q].rhs[0])].rx);
    Rx u = c.rx.nothing();
    // Balanced unions: a long left fold would copy the growing kid list each time.
    while (parts.size() > 1) {
      // Each round halves the list, and an odd last item is carried over: five parts become three,
      // then two, then one.
      std::vector<Rx> next;
      for (size_t k = 0; k + 1 < parts.size(); k += 2) next.push_back(c.rx.alt(parts[k], parts[k + 1]));
      if (parts.size() % 2) next.push_back(parts.back());
      parts = std::move(next);
    }
    u = parts[0];
    // The earlier terminals stay in the table, because ids are indices and other rules may still
    // use them.
    c.terminals.push_back(Terminal{u, false});
    c.productions[alts[0]].rhs = {terminal_symbol_of(static_cast<uint32_t>(c.terminals.size() - 1))};
    // These productions no longer appear in by_lhs, which is how keep_productive recognises and
    // discards them.
    for (size_t k = 1; k < alts.size(); ++k) c.productions[alts[k]].rhs = {static_cast<Symbol>(r)};  // dropped below
    alts.resize(1);
  }
}

// Keeps only the productions whose every symbol derives some finite text, so that the
// parser never predicts a path that cannot be finished; false when the start rule derives
// nothing finite (a rule that only ever refers to itself).
bool keep_productive(Compiled& c) {
  // Grows from the bottom up: a production with only terminals, or with no symbols, makes its rule
  // productive, and rules built on it follow in later rounds. `start: "x" start` alone never gets
  // marked, but adding | "y" marks it and keeps both alternatives.
  std::vector<bool> productive(c.rule_count, false);
  std::vector<bool> used(c.productions.size(), false);
  for (size_t r = 0; r < c.rule_count; ++r)
    for (const auto q : c.by_lhs[r]) used[q] = true;
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t q = 0; q < c.productions.size(); ++q) {
      const auto& p = c.productions[q];
      if (!used[q] || productive[p.lhs]) continue;
      if (std::all_of(p.rhs.begin(), p.rhs.end(), [&](Symbol s) { return is_terminal(s) || productive[static_cast<size_t>(s)]; }))
        productive[p.lhs] = changed = true;
    }
  }
  if (!productive[c.start]) return false;
  std::vector<Production> kept;
  // Production indices change as entries are dropped, so by_lhs is rebuilt along with the symbol
  // total. Rule ids do not change; an unproductive rule just ends up with an empty list.
  for (auto& alts : c.by_lhs) alts.clear();
  c.symbols = 0;
  for (size_t q = 0; q < c.productions.size(); ++q) {
    auto& p = c.productions[q];
    if (!used[q] || !std::all_of(p.rhs.begin(), p.rhs.end(), [&](Symbol s) { return is_terminal(s) || productive[static_cast<size_t>(s)]; }))
      continue;
    c.by_lhs[p.lhs].push_back(static_cast<uint32_t>(kept.size()));
    c.symbols += p.rhs.size();
    // The move comes last because it empties p.rhs, which the two lines above still read.
    kept.push_back(std::move(p));
  }
  c.productions = std::move(kept);
  return true;
}

}  // namespace

// The order of passes matters: merging leaves unlisted productions for keep_productive to remove,
// and nullability is computed on the final list. Nothing here resets `out`, and after a failure it
// is left partly filled.
bool compile_grammar(std::string_view source, Compiled& out, std::string& error) {
  std::vector<Tok> toks;
  if (!Lexer(source).run(toks, error)) return false;
  Parser parser(std::move(toks));
  std::vector<Definition> defs;
  if (!parser.definitions(defs)) return (error = parser.error), false;
  GrammarCompiler compiler(out, std::move(defs));
  const bool compiled = compiler.run();
  // Tested before the compiler's own result, so that running out of budget is reported as such and
  // not as some error that followed from it.
  if (out.exhausted()) return (error = budget_message(out)), false;
  if (!compiled) return (error = compiler.error), false;
  merge_terminal_alternatives(out);
  if (out.exhausted()) return (error = budget_message(out)), false;
  if (!keep_productive(out)) return (error = "the grammar derives no finite text"), false;
  // Nullable rules, to a fixed point.
  out.nullable.assign(out.rule_count, false);
  // A terminal always blocks nullability, since Builder keeps the empty text out of terminals. An
  // empty right-hand side passes all_of at once and seeds the iteration.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& p : out.productions) {
      if (out.nullable[p.lhs]) continue;
      if (std::all_of(p.rhs.begin(), p.rhs.end(), [&](Symbol s) { return !is_terminal(s) && out.nullable[static_cast<size_t>(s)]; }))
        out.nullable[p.lhs] = changed = true;
    }
  }
  return true;
}

}  // namespace fw::runtime::grammar
