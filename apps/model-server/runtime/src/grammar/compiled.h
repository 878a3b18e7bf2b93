// The compiled form of a grammar: terminals as regular expressions, rules as productions
// over terminal and rule symbols, and the lazily built lexer states the matchers share.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "grammar/regex.h"
#include "json/value.h"

namespace fw::runtime::grammar {

// A symbol: a rule id (>= 0) or a terminal -(id + 1).
using Symbol = int32_t;
inline Symbol terminal_symbol_of(uint32_t t) { return -static_cast<Symbol>(t) - 1; }
inline bool is_terminal(Symbol s) { return s < 0; }
inline uint32_t terminal_of(Symbol s) { return static_cast<uint32_t>(-s - 1); }

struct Terminal {
  Rx rx;
  bool lazy = false;
};

struct Production {
  uint32_t lhs;
  std::vector<Symbol> rhs;
};

struct LexState {
  std::vector<std::pair<uint32_t, Rx>> live;  // terminal, what is left of it
  std::vector<uint32_t> accepting;            // terminals complete here
  bool lazy_accept = false;                   // a lazy terminal is complete: the lexeme ends now
  std::array<int32_t, 256> next;              // -2 unknown, -1 no transition
};

class Builder;

struct Compiled {
  RegexTable rx;
  // Past these the grammar is given up (at compilation, or later while matching grows the
  // lexer states).
  size_t max_lex_states = 40'000;
  size_t max_productions = 200'000;
  size_t max_symbols = 2'000'000;  // right-hand-side symbols of all productions
  size_t symbols = 0;
  bool lex_exhausted = false;
  bool exhausted() const { return lex_exhausted || rx.exhausted() || productions.size() > max_productions || symbols > max_symbols; }
  std::vector<Terminal> terminals;
  std::vector<Production> productions;
  std::vector<std::vector<uint32_t>> by_lhs;  // rule -> its productions
  std::vector<bool> nullable;                 // per rule
  uint32_t start = 0;
  size_t rule_count = 0;

  // Lexer states, interned by their live pairs.
  std::vector<LexState> lex;
  std::map<std::vector<std::pair<uint32_t, Rx>>, int32_t> lex_index;
  int32_t lex_state(std::vector<std::pair<uint32_t, Rx>> live);
  int32_t lex_next(int32_t state, uint8_t b) {
    if (state < 0) return -1;  // only after the budget ran out
    auto& slot = lex[static_cast<size_t>(state)].next[b];
    if (slot != -2) return slot;
    const int32_t n = lex_step(state, b);
    lex[static_cast<size_t>(state)].next[b] = n;
    return n;
  }
  int32_t lex_step(int32_t state, uint8_t b);
  // Start states by the sorted set of terminals a row allows.
  std::map<std::vector<uint32_t>, int32_t> start_index;
  int32_t start_state(const std::vector<uint32_t>& allowed);
};

// Reads grammar text into `out`; false with a message.
bool compile_grammar(std::string_view source, Compiled& out, std::string& error);

// The rules of one JSON schema; the rule that derives a value. Fails with a message.
struct JsonOptions {
  bool whitespace_flexible = true;
  bool raw_string = false;
  std::string raw_string_terminator;
};

class Builder {
 public:
  explicit Builder(Compiled& c) : c_(c) {}
  uint32_t rule();
  void add(uint32_t lhs, std::vector<Symbol> rhs);
  // The symbol for a terminal; a terminal that also matches the empty text becomes an
  // optional rule over its non-empty part. Identical terminals share one id.
  Symbol terminal(Rx rx, bool lazy = false);
  Symbol literal(std::string_view text) { return terminal(c_.rx.literal(text)); }
  Symbol nothing_rule();  // a rule with no production (matches nothing)
  Symbol empty_rule();    // a rule deriving the empty sequence
  Compiled& compiled() { return c_; }

 private:
  Compiled& c_;
  std::map<std::pair<Rx, bool>, Symbol> terminals_;
  std::optional<Symbol> empty_;
  std::optional<Symbol> nothing_;
};

bool compile_json_schema(Builder& b, const json::Value& schema, const JsonOptions& options, Symbol& out,
                         std::string& error);

}  // namespace fw::runtime::grammar
