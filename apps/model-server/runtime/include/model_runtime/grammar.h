// Constrained decoding: a grammar (Lark-style rules and terminals, regular-expression
// terminals with "&" and "~", lazy terminals, counted repetition, "%json" rules holding a
// JSON schema) compiled against a vocabulary, and a matcher that follows the output token
// by token and tells which tokens may come next as a bit set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model_runtime/result.h"

namespace fw::runtime {

inline constexpr std::string_view kErrGrammar = "grammar_invalid";

// The byte string of every token id; special tokens (and ids without a text) never match
// grammar text, the end-of-sequence id is allowed where the grammar may end.
class GrammarVocabulary {
 public:
  // From the text of a tokenizer.json (byte-level BPE vocabulary and added tokens).
  static Result<std::shared_ptr<const GrammarVocabulary>> from_tokenizer_json(std::string_view json, int32_t eos);
  // From explicit byte strings (special[i]: never allowed as text).
  static std::shared_ptr<const GrammarVocabulary> from_tokens(std::vector<std::string> tokens,
                                                              std::vector<bool> special, int32_t eos);
  int32_t size() const { return static_cast<int32_t>(tokens_.size()); }
  int32_t eos() const { return eos_; }
  const std::string& bytes(int32_t id) const { return tokens_[static_cast<size_t>(id)]; }
  bool special(int32_t id) const { return special_[static_cast<size_t>(id)]; }

  // The byte trie over the non-special tokens (built once).
  struct Trie {
    std::vector<uint32_t> first_child;  // per node: index into edges
    std::vector<uint32_t> child_count;
    std::vector<uint8_t> edge_byte;     // per edge
    std::vector<uint32_t> edge_node;
    // The ids that end at node n: token_ids[token_begin[n] .. token_begin[n + 1]).
    std::vector<uint32_t> token_begin;
    std::vector<int32_t> token_ids;
    std::array<std::vector<int32_t>, 256> by_first_byte;  // ids by their first byte
    // The same nodes in depth-first order (a node's leaf children before its other
    // children), for walks that read the trie front to back:
    // pre_node[p] is the node at position p (edge e leads to node e + 1: nodes after the
    // root are made in edge order), and walk[p] is what a walk reads there, packed so that
    // one cache line holds four positions and a walk that skips subtrees touches one line
    // per position it reads. walk has one more entry than there are positions, past the
    // last: its `tokens` ends the last subtree's tokens.
    struct WalkNode {
      uint32_t end = 0;     // the position just past p's subtree
      uint32_t tokens = 0;  // p's tokens start at pre_token_ids[tokens]; the subtree's end
                            // at walk[end].tokens, the node's own at walk[p + 1].tokens
      uint32_t below = 0;   // the bytes on the subtree's edges: an index into below_sets
      uint8_t byte = 0;     // the byte of the edge into p
      // Where every token of the subtree ends on a character boundary and every byte of it
      // is valid UTF-8 (from the root): 1 + the most characters that start on one path
      // through it, p's own byte included (255: too many to tell); 0 elsewhere. A walk can
      // then judge the subtree by the characters its lead bytes start, not byte by byte.
      uint8_t chars = 0;
      uint8_t height = 0;  // the subtree's height in edges below p (255: at least that)
      // With chars: the continuation bytes still due after p's byte.
      uint8_t char_due : 2 = 0;
      // Where no byte at or below p is invalid UTF-8 from the root (tokens may end inside a
      // character): the decoder's state after p's byte, one of kUtf8States; else 0 with
      // prefix_valid false. A walk can then judge the subtree over valid UTF-8 alone.
      uint8_t decoder : 3 = 0;
      uint8_t prefix_valid : 1 = 0;
      // Every byte on the subtree's edges is printable ASCII (0x20-0x7E): a walk that knows
      // all of those good can judge it without reading its byte set.
      uint8_t printable : 1 = 0;
    };
    // The UTF-8 decoder states that a WalkNode names: at a character boundary; then by the
    // continuation bytes still due and the range of the next one.
    enum Utf8State : uint8_t { kBoundary, kDue1, kDue2, kDue2FromE0, kDue2FromED, kDue3, kDue3FromF0, kDue3FromF4 };
    static constexpr unsigned kUtf8States = 8;
    static_assert(sizeof(WalkNode) == 16);
    // The leaf children (nodes with no children) of a position come first among its
    // children: positions p + 1 .. p + count, their bytes in below_sets[set].
    struct LeafRun {
      uint32_t set = 0;
      uint32_t count = 0;
    };
    std::vector<uint32_t> pre_node;
    std::vector<WalkNode> walk;
    std::vector<LeafRun> leaf_runs;  // by position
    std::vector<std::array<uint64_t, 4>> below_sets;  // shared byte sets (WalkNode::below)
    std::vector<int32_t> pre_token_ids;               // the ids, node by node in depth-first order
    std::vector<uint32_t> all_tokens;  // the ids in the trie, as mask words
  };
  const Trie& trie() const { return trie_; }

 private:
  void build_trie();
  std::vector<std::string> tokens_;
  std::vector<bool> special_;
  int32_t eos_ = -1;
  Trie trie_;
};

class CompiledGrammar;

// What one grammar may cost. Compilation past any of these is refused (kErrGrammar) instead
// of taking the server's time and memory; the lexer states and mask caches that matching
// adds later count too, and a matcher that outgrows them goes into error. The defaults keep
// a grammar under a quarter gigabyte (about 60 MB of expressions, 60 MB of derivatives,
// 45 MB of lexer states and 48 MB of cached masks at most) and its compilation well under
// a second.
struct GrammarLimits {
  size_t max_regex_nodes = 300'000;
  size_t max_regex_derivatives = 1'500'000;
  size_t max_explored = 10'000;      // expressions one emptiness check may visit
  size_t max_lex_states = 40'000;
  size_t max_productions = 200'000;
  size_t max_symbols = 2'000'000;
  size_t max_mask_cache_bytes = 48u << 20;
  // Polled during compilation: true (the client went away) stops it.
  std::function<bool()> cancelled;
};

// What a compiled grammar holds (for tests and benchmarks of the budget).
struct GrammarUsage {
  size_t regex_nodes = 0;
  size_t regex_derivatives = 0;
  size_t lex_states = 0;
  size_t productions = 0;
  size_t mask_cache_entries = 0;
  size_t approximate_bytes = 0;
};

// One compiled grammar with its matching state. One user at a time; clones share the
// compiled grammar's caches, which a lock keeps consistent across matchers and threads.
class GrammarMatcher {
 public:
  // Compiles the grammar text; kErrGrammar with a message when it cannot be expressed.
  // `usage`, when given, is filled whether or not the grammar compiles.
  static Result<std::unique_ptr<GrammarMatcher>> compile(std::string_view source,
                                                         std::shared_ptr<const GrammarVocabulary> vocabulary,
                                                         const GrammarLimits& limits = {}, GrammarUsage* usage = nullptr);
  ~GrammarMatcher();
  std::unique_ptr<GrammarMatcher> clone() const;
  // Back to the start state (clears the stop and the error).
  void reset();

  // Feeds one token; false (and the matcher in error) when the grammar refuses it. The
  // end-of-sequence id is accepted only where the grammar may end, and stops the matcher.
  bool consume_token(int32_t id);
  // Feeds raw text (tests): false when refused.
  bool consume_bytes(std::string_view bytes);
  // The tokens allowed next, one bit per id in 32-bit words (bit i: word i/32, bit i%32).
  // When nothing but the end may follow, the matcher counts as stopped.
  void compute_mask(std::vector<uint32_t>& mask);
  // With prefetch on, a token that the matcher takes starts the next mask on a worker
  // thread, so that it is computed while the model computes its logits; compute_mask then
  // hands it over. Every answer is the same as without it.
  void set_prefetch(bool on);
  // Size of the mask in 32-bit words.
  size_t mask_words() const;
  // Whether the text so far is a whole sentence of the grammar.
  bool accepting() const;
  bool stopped() const;
  bool in_error() const;
  const std::string& error() const;
  GrammarUsage usage() const;

  struct State;
  struct Prefetch;

 private:
  GrammarMatcher() = default;
  void settle() const;  // waits for a mask being prefetched
  void start_prefetch();
  std::shared_ptr<CompiledGrammar> grammar_;
  std::unique_ptr<State> state_;
  std::unique_ptr<Prefetch> prefetch_;
};

}  // namespace fw::runtime
