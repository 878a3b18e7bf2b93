// Internal to the matcher's sources: the compiled grammar that a matcher and its clones share
// (the lexer states' masks and what they have learnt of the lexer), the Earley parser and its
// rows, and the UTF-8 ranges that the vocabulary's trie and the masks both read. The matcher
// is cut by concern:
//   vocabulary.cpp  the vocabulary: byte-level tokens decoded, the byte trie laid out
//   lex_mask.cpp    the mask of a lexer state: what each token can do from it, whatever the
//                   parser holds, and the tests that judge a subtree of the trie at once
//   earley.cpp      the Earley parser: a row closed from its seeds, a lexeme scanned
//   matcher.cpp     the matcher: bytes through the lexer and the parser, compilation with the
//                   masks built ahead, the token mask, the prefetching worker
// Everything the masks and rows grow counts against the grammar's budget.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "grammar/compiled.h"
#include "model_runtime/grammar.h"

namespace fw::runtime {

namespace grammar {

// Printable ASCII (0x20-0x7E) as the first two words of a 256-bit byte set.
inline constexpr std::array<uint64_t, 2> kPrintable = {~uint64_t{0} << 32, ~uint64_t{0} >> 1};

// The continuation bytes a character takes after its lead byte, each as a range.
struct Utf8Tail {
  unsigned count = 0;
  std::array<uint8_t, 3> lo{}, hi{};
};

// The continuation bytes a UTF-8 character with this lead byte takes, each as a range, in
// order (none for ASCII); nullopt for a byte that cannot start a character. Overlong forms,
// surrogates and values past U+10FFFF are excluded, as every character class excludes them.
inline std::optional<Utf8Tail> utf8_tail(uint8_t lead) {
  Utf8Tail t{};
  auto full = [](unsigned n, uint8_t lo, uint8_t hi) {
    Utf8Tail r{};
    r.count = n;
    for (unsigned k = 0; k < n; ++k) r.lo[k] = 0x80, r.hi[k] = 0xBF;
    r.lo[0] = lo, r.hi[0] = hi;
    return r;
  };
  if (lead < 0x80) return t;
  if (lead >= 0xC2 && lead <= 0xDF) return full(1, 0x80, 0xBF);
  if (lead == 0xE0) return full(2, 0xA0, 0xBF);
  if (lead == 0xED) return full(2, 0x80, 0x9F);
  if (lead >= 0xE1 && lead <= 0xEF) return full(2, 0x80, 0xBF);
  if (lead == 0xF0) return full(3, 0x90, 0xBF);
  if (lead >= 0xF1 && lead <= 0xF3) return full(3, 0x80, 0xBF);
  if (lead == 0xF4) return full(3, 0x80, 0x8F);
  return std::nullopt;
}

}  // namespace grammar

// What a token can do from one lexer state, whatever the parser holds: the tokens whose
// every byte stays inside the lexeme are allowed outright; the trie edges where a token
// leaves the lexeme (its byte cannot continue an accepting lexeme, or a lazy terminal
// completes) are handed to the parser at mask time. Free text is one lexer state after any
// text without '<', so its mask is almost all cached.
struct LexMask {
  std::vector<uint32_t> dense;  // the inside tokens as mask words, when there are many
  std::vector<int32_t> sparse;  // or as ids, when there are few
  bool any_inside = false;
  // A lexeme that ends before the edge's byte, in lexer state `lex`: grouped by state, so
  // that the parser reads each ending once per mask.
  struct Group {
    int32_t lex;
    std::vector<uint32_t> edges;
    bool at_root = false;  // the lexeme ends before the token's first byte
  };
  std::vector<Group> endings;
  std::vector<std::pair<uint32_t, int32_t>> lazy_edges;  // a lazy terminal completes on the edge's byte read in `lex`
  size_t bytes() const {
    size_t n = sizeof(LexMask) + dense.size() * 4 + sparse.size() * 4 + lazy_edges.size() * 8;
    for (const auto& g : endings) n += sizeof(Group) + g.edges.size() * 4;
    return n;
  }
};

class CompiledGrammar : public grammar::Compiled {
 public:
  CompiledGrammar() = default;
  CompiledGrammar(const CompiledGrammar&) = delete;
  // A large grammar's memory goes back to the system with it, not only to the allocator's
  // free lists, where it would stay for the life of the server.
  ~CompiledGrammar() {
    const bool large = rx.approximate_bytes() + masks_bytes + lex.size() * sizeof(grammar::LexState) > (size_t{32} << 20);
    masks.clear();
    lex.clear();
    lex.shrink_to_fit();
    rx = grammar::RegexTable();
    if (large) malloc_trim(0);
  }
  std::shared_ptr<const GrammarVocabulary> vocabulary;
  // Held by whoever reads or grows the shared lexer states and caches: a matcher's call or
  // a prefetching worker.
  std::mutex mu;
  size_t max_mask_cache_bytes = 48u << 20;
  std::unordered_map<int32_t, std::unique_ptr<const LexMask>> masks;  // by lexer state
  size_t masks_bytes = 0;
  size_t mask_cache_entries() const { return masks.size(); }
  size_t mask_cache_bytes() const { return masks_bytes; }
  // The cached mask of a lexer state, built on first use; null when the cache is full or
  // the budget ran out (the caller then walks the trie itself).
  const LexMask* lex_mask(int32_t lex);

  // Where the bytes a subtree holds lead a lexer state: the one state that a letter leads
  // it to (a string's body loops on itself, a counted one steps to the next count), and
  // which bytes are known to lead there (good) or elsewhere, out of the lexeme, or into a
  // completed lazy terminal (bad). Bytes are classified as subtrees ask for them.
  // Read by characters, a lead byte is good when every character it starts leads the state
  // there (ASCII bytes are themselves characters and keep good and bad; continuation bytes
  // are judged with their lead).
  struct Uniform {
    int32_t to = -2;  // -2 not yet known, -1 none
    std::array<uint64_t, 4> good{}, bad{};
    uint64_t lead_good = 0, lead_bad = 0;  // bytes 0xC0-0xFF, by characters
    enum : uint8_t { kChainUnknown, kChainOnPath, kChainKnown };
    uint8_t chain = kChainUnknown;  // chain_of's answer, kept
    bool chain_loops = false;
    uint32_t chain_at = 0;
    // What inside_paths has proven from this state along its chain, so that a later subtree
    // is judged against the whole chain in one step instead of state by state: every byte
    // of `sure` is good in each of the first `sure_depth` states of the chain (~0u: every
    // state, the chain reaches its loop). By characters, `sure_chars` holds the ASCII bytes
    // (words 0 and 1) and the lead bytes (word 2, as lead_good) over `sure_chars_depth`.
    std::array<uint64_t, 4> sure{};
    std::array<uint64_t, 3> sure_chars{};
    uint32_t sure_depth = 0, sure_chars_depth = 0;
  };
  std::vector<Uniform> uniforms;  // by lexer state
  // The state that a letter leads `lex` to (-1: none); nullopt when the budget ran out.
  std::optional<int32_t> uniform_to(int32_t lex) {
    if (static_cast<size_t>(lex) < uniforms.size() && uniforms[static_cast<size_t>(lex)].to != -2)
      return uniforms[static_cast<size_t>(lex)].to;
    return uniform_to_slow(lex);
  }
  std::optional<int32_t> uniform_to_slow(int32_t lex);
  // Where the chain of letters from a state ends: `at` letters on, at a state that a letter
  // keeps (loops) or that a letter leaves (at ~0u: never, the chain cycles).
  struct Chain {
    uint32_t at;
    bool loops;
  };
  std::optional<Chain> chain_of(int32_t lex) {
    // Asked for every subtree judged whole: the kept answer without a call.
    if (static_cast<size_t>(lex) < uniforms.size()) {
      const auto& u = uniforms[static_cast<size_t>(lex)];
      if (u.chain == Uniform::kChainKnown) return Chain{u.chain_at, u.chain_loops};
    }
    return chain_of_slow(lex);
  }
  std::optional<Chain> chain_of_slow(int32_t lex);
  std::vector<int32_t> chain_path;
  // Whether a few letters lead `lex` to a state that a letter keeps (text, not a count).
  std::optional<bool> loops_soon(int32_t lex);
  // True when every byte path that `need` and `steps` describe, read from lexer state `lex`,
  // stays inside the lexeme; false when unsure; nullopt when the budget ran out. By bytes,
  // the paths are at most `steps` bytes of `need`; by characters, at most `steps` whole
  // UTF-8 characters whose bytes are in `need`. Exact where true: every byte (every
  // character) of `need` leads each state of the chain to the next one.
  // With `taller`, paths may be longer than `steps` (only a chain that loops answers true).
  std::optional<bool> inside_paths(int32_t lex, const std::array<uint64_t, 4>& need, unsigned steps, bool by_chars,
                                   bool taller);
  // True when what inside_paths has already proven from `state` (by characters) answers
  // it for these ASCII bytes (two words) and `steps` without reading anything new; false
  // when it does not say.
  bool sure_of_chain(int32_t state, const std::array<uint64_t, 2>& ascii, unsigned steps, bool taller) {
    if (static_cast<size_t>(state) >= uniforms.size()) return false;
    const auto& u = uniforms[static_cast<size_t>(state)];
    if (u.chain != Uniform::kChainKnown) return false;
    if (u.chain_loops ? taller && u.chain_at >= steps : taller || u.chain_at < steps) return false;
    const uint32_t states = u.chain_loops ? std::min<uint32_t>(steps, u.chain_at + 1) : steps;
    return states <= u.sure_chars_depth && !(ascii[0] & ~u.sure_chars[0]) && !(ascii[1] & ~u.sure_chars[1]);
  }
  // Whether every character that `lead` starts leads lexer state `from` to `to`, the lexeme
  // open after each of its bytes; nullopt when the budget ran out.
  std::optional<bool> leads_whole(int32_t from, uint8_t lead, int32_t to);
  // Classifies, for state `from`, every byte whose transition is known to be `to` (one
  // derivative fills a whole class of bytes): good where `to` is the state a letter leads
  // `from` to and the lexeme stays open, else bad. Reads the transitions, derives none.
  void classify_class(int32_t from, int32_t to) {
    auto& u = uniforms[static_cast<size_t>(from)];
    const auto& row = lex[static_cast<size_t>(from)].next;
    auto& into = to == u.to && inside(to) ? u.good : u.bad;
    for (unsigned c = 0; c < 256; ++c)
      if (row[c] == to) into[c >> 6] |= uint64_t{1} << (c & 63);
  }
  // The one state that lexer state `from` reaches after byte `b` and `due` continuation
  // bytes (each 0x80-0xBF) whichever they are, the lexeme open after each; -1 when they
  // lead to several (or out); nullopt when the budget ran out. Kept for `due` > 0, by the
  // state after `b` and `due`.
  std::optional<int32_t> char_end(int32_t from, uint8_t b, unsigned due);
  // The one state that the states `at` reach after `due` continuation bytes, as above.
  std::optional<int32_t> complete_char(std::vector<int32_t> at, unsigned due);
  std::unordered_map<uint64_t, int32_t> char_ends;

  // Where the bytes classified so far lead a lexer state, grouped by the state they lead to
  // (-1: out of the lexeme).
  struct Fanout {
    std::array<uint64_t, 4> known{};
    std::vector<std::pair<int32_t, std::array<uint64_t, 4>>> to;
  };
  std::vector<Fanout> fanouts;  // by lexer state
  // The fanout of `lex` with at least the bytes of `want` classified; null when one of them
  // has no transition yet (the test that asks is then unsure: it derives nothing itself, so
  // that it never grows states no token reaches). Valid until the next call.
  const Fanout* fanout(int32_t lex, const std::array<uint64_t, 4>& want);
  // True when every byte path of at most `height` bytes of `need` (any length when
  // `height` is 255) that is valid UTF-8 from decoder state `decoder`, read from lexer state
  // `lex`, keeps the lexeme open; false when one may not or when unsure. It follows the few
  // states such paths reach, so a subtree whose bytes lead the lexer apart for a while (a
  // line feed that may start a terminator, a '<' that may start a tag, a lead byte) is still
  // judged whole; it is exact where true, since it reads every path the subtree can hold and
  // more. At most `most_pairs` (and kMostPairs) pairs of states are followed: past them,
  // unsure.
  bool inside_utf8(int32_t lex, uint8_t decoder, const std::array<uint64_t, 4>& need, unsigned height,
                   size_t most_pairs);
  static constexpr size_t kMostPairs = 8;
  // The bytes that lead a lexer state, in one step, to a state whose lexeme is open (open)
  // or not (shut: out of the lexeme, or a completed lazy terminal), as far as read.
  struct OneStep {
    std::array<uint64_t, 4> open{}, shut{};
  };
  std::vector<OneStep> one_steps;  // by lexer state
  // Whether every byte of `bytes`, read from `state`, leads to an open lexeme (a block of
  // leaf tokens judged at once); nullopt when the budget ran out. It derives the
  // transitions that reading those bytes one by one would derive, and no others.
  std::optional<bool> keeps_open(int32_t state, const std::array<uint64_t, 4>& bytes);
  std::vector<uint32_t> pair_seen;  // by lexer state and decoder state: the epoch that saw it
  uint32_t pair_epoch = 0;
  bool inside(int32_t n) const { return n >= 0 && !lex[static_cast<size_t>(n)].lazy_accept; }

  // The parser's scratch, reused by every row it makes (under `mu`, one row at a time), so
  // that a row costs its own items and not the grammar's size: the rules predicted in the
  // row by epoch, and two hash sets of 64-bit keys.
  std::vector<uint32_t> predicted_in;
  uint32_t predicted_epoch = 0;
  struct KeySet {
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    std::vector<uint64_t> slots;
    size_t used = 0;
    bool has_empty_key = false;
    // Empties the set with room for about `n` keys.
    void clear(size_t n) {
      size_t want = 16;
      while (want < 2 * n) want <<= 1;
      if (slots.size() != want || used > 0) slots.assign(want, kEmpty);
      used = 0;
      has_empty_key = false;
    }
    // True when `key` was not in the set.
    bool insert(uint64_t key) {
      if (key == kEmpty) return !std::exchange(has_empty_key, true);
      if (2 * (used + 1) > slots.size()) grow();
      const size_t mask = slots.size() - 1;
      for (size_t at = slot_of(key) & mask;; at = (at + 1) & mask) {
        if (slots[at] == key) return false;
        if (slots[at] == kEmpty) {
          slots[at] = key;
          ++used;
          return true;
        }
      }
    }
    // Every bit of the key moves the low bits that pick the slot: keys of one row differ in
    // their production (the top bits) as often as in their origin (the low ones).
    static size_t slot_of(uint64_t x) {
      x ^= x >> 33;
      x *= 0xFF51AFD7ED558CCDull;
      x ^= x >> 33;
      x *= 0xC4CEB9FE1A85EC53ull;
      return static_cast<size_t>(x ^ (x >> 33));
    }
    void grow() {
      std::vector<uint64_t> old(2 * slots.size(), kEmpty);
      old.swap(slots);
      const size_t mask = slots.size() - 1;
      for (const uint64_t key : old) {
        if (key == kEmpty) continue;
        size_t at = slot_of(key) & mask;
        while (slots[at] != kEmpty) at = (at + 1) & mask;
        slots[at] = key;
      }
    }
  };
  KeySet row_items, row_completed;
};

namespace grammar {

struct Item {
  uint32_t prod;
  uint32_t dot;
  uint32_t origin;
  bool operator==(const Item&) const = default;
};

struct Row {
  std::vector<Item> items;
  std::vector<uint32_t> allowed;  // terminals that may start here
  int32_t lex = -1;               // the lexer state with no byte read
  bool accepting = false;
  // The items that wait for a rule, by that rule: (rule, index into items), sorted, so
  // that a completion finds its parents without reading the whole row.
  std::vector<std::pair<uint32_t, uint32_t>> waiting;
  // The items that wait for a terminal, by that terminal, likewise: a scan reads only the
  // items it advances (a key start of many members holds one item for each).
  std::vector<std::pair<uint32_t, uint32_t>> scanning;
};

// Rows never change once made, so a clone shares them: cloning copies one pointer a row.
using Rows = std::vector<std::shared_ptr<const Row>>;

class Earley {
 public:
  Earley(CompiledGrammar& g, Rows& rows) : g_(g), rows_(rows) {}

  // Completes and predicts from the seed items of a new row.
  void close(std::vector<Item> seeds);
  // The first row: the start rule's productions, closed.
  void start();
  // Scans a lexeme that any of the terminals matched; false when none fits.
  bool scan(const std::vector<uint32_t>& terminals);

 private:
  CompiledGrammar& g_;
  Rows& rows_;
};

}  // namespace grammar

}  // namespace fw::runtime
