// The mask of a lexer state: the tokens whose every byte stays inside the lexeme, and the trie
// edges where a token leaves it, found by one walk over the trie that judges large subtrees
// whole (by the chain of states a letter leads through, by characters, by the few states their
// bytes lead apart to) before reading them byte by byte. Each test is exact where it answers
// true, and derives no transition that reading the bytes one by one would not.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "grammar/matcher_internal.h"

namespace fw::runtime {

using namespace grammar;

namespace {

// Lead bytes of one kind take the same continuation bytes (0: ASCII or no character).
unsigned utf8_kind(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead == 0xE0) return 2;
  if (lead == 0xED) return 3;
  if (lead >= 0xE1 && lead <= 0xEF) return 4;
  if (lead == 0xF0) return 5;
  if (lead >= 0xF1 && lead <= 0xF3) return 6;
  if (lead == 0xF4) return 7;
  return 0;
}


}  // namespace

std::optional<int32_t> CompiledGrammar::complete_char(std::vector<int32_t> at, unsigned due) {
  // The bytes of one range usually lead to one state, so the set stays small (past a few,
  // the answer is "unsure").
  constexpr size_t kMostStates = 4;
  std::vector<int32_t> next;
  for (unsigned k = 0; k < due; ++k) {
    next.clear();
    for (const int32_t s : at)
      for (unsigned c = 0x80; c <= 0xBF; ++c) {
        const int32_t n = lex_next(s, static_cast<uint8_t>(c));
        if (exhausted()) return std::nullopt;
        if (!inside(n)) return -1;
        if (std::find(next.begin(), next.end(), n) != next.end()) continue;
        if (next.size() == kMostStates) return -1;
        next.push_back(n);
      }
    at.swap(next);
  }
  return at.size() == 1 ? at[0] : -1;
}

std::optional<int32_t> CompiledGrammar::char_end(int32_t from, uint8_t b, unsigned due) {
  const int32_t first = lex_next(from, b);
  if (exhausted()) return std::nullopt;
  if (!inside(first)) return -1;
  if (due == 0) return first;
  // The rest depends on the state after the byte alone: the many bytes (and the states of
  // a count) that lead to one state share the answer.
  const uint64_t key = (static_cast<uint64_t>(first) << 2) | due;
  if (const auto it = char_ends.find(key); it != char_ends.end()) return it->second;
  const auto out = complete_char({first}, due);
  if (!out) return std::nullopt;
  masks_bytes += 32;
  char_ends.emplace(key, *out);
  return *out;
}

std::optional<bool> CompiledGrammar::leads_whole(int32_t from, uint8_t lead, int32_t to) {
  static const auto tails = [] {
    std::array<std::optional<Utf8Tail>, 256> out;
    for (unsigned b = 0; b < 256; ++b) out[b] = utf8_tail(static_cast<uint8_t>(b));
    return out;
  }();
  const auto& tail = tails[lead];
  if (!tail || tail->count == 0) return false;
  const int32_t after = lex_next(from, lead);
  if (exhausted()) return std::nullopt;
  if (!inside(after)) return false;
  // The first continuation byte has its own range; the rest take any.
  std::vector<int32_t> at;
  for (unsigned c = tail->lo[0]; c <= tail->hi[0]; ++c) {
    const int32_t n = lex_next(after, static_cast<uint8_t>(c));
    if (exhausted()) return std::nullopt;
    if (!inside(n)) return false;
    if (std::find(at.begin(), at.end(), n) == at.end()) at.push_back(n);
  }
  const auto end = complete_char(std::move(at), tail->count - 1);
  if (!end) return std::nullopt;
  return *end == to;
}

std::optional<CompiledGrammar::Chain> CompiledGrammar::chain_of_slow(int32_t state) {
  if (static_cast<size_t>(state) < uniforms.size()) {
    const auto& u = uniforms[static_cast<size_t>(state)];
    if (u.chain == Uniform::kChainKnown) return Chain{u.chain_at, u.chain_loops};
  }
  // Along the chain to the first state whose answer is known, or that loops or leaves; then
  // back, one step more each. A chain that comes back to a state on it (a cycle of several
  // states) neither loops nor leaves.
  constexpr uint32_t kNever = ~0u;
  chain_path.clear();
  int32_t s = state;
  Chain out{};
  for (;;) {
    const auto to = uniform_to(s);
    if (!to) {
      for (const int32_t x : chain_path) uniforms[static_cast<size_t>(x)].chain = Uniform::kChainUnknown;
      return std::nullopt;
    }
    auto& u = uniforms[static_cast<size_t>(s)];
    if (u.chain == Uniform::kChainKnown) {
      out = {u.chain_at, u.chain_loops};
      break;
    }
    if (u.chain == Uniform::kChainOnPath) {
      out = {kNever, false};
      break;
    }
    if (*to < 0 || *to == s) {
      out = {0, *to == s};
      u.chain = Uniform::kChainKnown, u.chain_at = 0, u.chain_loops = out.loops;
      break;
    }
    u.chain = Uniform::kChainOnPath;
    chain_path.push_back(s);
    s = *to;
  }
  for (size_t k = chain_path.size(); k-- > 0;) {
    if (out.at != kNever) ++out.at;
    auto& u = uniforms[static_cast<size_t>(chain_path[k])];
    u.chain = Uniform::kChainKnown, u.chain_at = out.at, u.chain_loops = out.loops;
  }
  return out;
}

std::optional<int32_t> CompiledGrammar::uniform_to_slow(int32_t s) {
  if (uniforms.size() <= static_cast<size_t>(s)) {
    masks_bytes += (static_cast<size_t>(s) + 1 - uniforms.size()) * sizeof(Uniform);
    uniforms.resize(static_cast<size_t>(s) + 1);
  }
  if (uniforms[static_cast<size_t>(s)].to == -2) {
    const int32_t n = lex_next(s, 'e');
    if (exhausted()) return std::nullopt;
    uniforms[static_cast<size_t>(s)].to = inside(n) ? n : -1;
  }
  return uniforms[static_cast<size_t>(s)].to;
}

std::optional<bool> CompiledGrammar::loops_soon(int32_t s) {
  for (unsigned k = 0; k < 3; ++k) {
    const auto to = uniform_to(s);
    if (!to) return std::nullopt;
    if (*to == s) return true;
    if (*to < 0) return false;
    s = *to;
  }
  return false;
}

std::optional<bool> CompiledGrammar::inside_paths(int32_t state, const std::array<uint64_t, 4>& need, unsigned steps,
                                                  bool by_chars, bool taller) {
  // The chain first, without judging bytes: a counted state whose count runs out before the
  // subtree's depth fails here, before any of its bytes or characters is classified.
  const auto chain = chain_of(state);
  if (!chain) return std::nullopt;
  if (chain->loops ? taller && chain->at >= steps : taller || chain->at < steps) return false;
  // The states the walk below reads: `steps` of them, or up to and including the one that
  // loops. Where that many are already proven for these bytes, the answer is known.
  const uint32_t states = chain->loops ? std::min<uint32_t>(steps, chain->at + 1) : steps;
  const bool to_loop = chain->loops && states == chain->at + 1;
  {
    const auto& u0 = uniforms[static_cast<size_t>(state)];
    if (by_chars ? states <= u0.sure_chars_depth && !(need[0] & ~u0.sure_chars[0]) && !(need[1] & ~u0.sure_chars[1]) &&
                       !(need[3] & ~u0.sure_chars[2])
                 : states <= u0.sure_depth && !(need[0] & ~u0.sure[0]) && !(need[1] & ~u0.sure[1]) &&
                       !(need[2] & ~u0.sure[2]) && !(need[3] & ~u0.sure[3]))
      return true;
  }
  // The bytes good in every state read so far (by characters: ASCII words, then leads).
  std::array<uint64_t, 4> common = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  // Keeps what was proven: the common good bytes over `states` states (every state when the
  // chain's loop was read). A proof over fewer states than the kept one only adds bytes to it
  // when it reaches at least as deep.
  auto prove = [&] {
    auto& u0 = uniforms[static_cast<size_t>(state)];
    const uint32_t depth = to_loop ? ~0u : states;
    const size_t n = by_chars ? 3 : 4;
    uint64_t* sure = by_chars ? u0.sure_chars.data() : u0.sure.data();
    uint32_t& sure_depth = by_chars ? u0.sure_chars_depth : u0.sure_depth;
    if (depth < sure_depth) return;
    bool covers = true;
    for (size_t w = 0; w < n; ++w) covers = covers && !(sure[w] & ~common[w]);
    for (size_t w = 0; w < n; ++w) sure[w] |= common[w];
    if (covers) sure_depth = depth;
  };
  int32_t s = state;
  for (unsigned depth = 0; depth < steps; ++depth) {
    // Known by the first pass; lex_next may grow `lex`, never `uniforms`: the reference holds.
    auto& u = uniforms[static_cast<size_t>(s)];
    // By characters only ASCII bytes are judged alone (words 0 and 1).
    for (size_t w = 0; w < (by_chars ? 2u : 4u); ++w) {
      if (need[w] & u.bad[w]) return false;
      for (uint64_t missing = need[w] & ~u.good[w]; missing;) {
        const auto b = static_cast<uint8_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(missing)));
        const int32_t n = lex_next(s, b);
        if (exhausted()) return std::nullopt;
        classify_class(s, n);
        missing &= ~(u.good[w] | u.bad[w]);
      }
      if (need[w] & u.bad[w]) return false;
      common[w] &= u.good[w];
    }
    if (by_chars) {
      // Lead bytes (word 3); the continuation bytes of word 2 go with them.
      const uint64_t leads = need[3];
      if (leads & u.lead_bad) return false;
      for (uint64_t missing = leads & ~u.lead_good; missing; missing &= missing - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(missing));
        const auto lead = static_cast<uint8_t>(0xC0 + bit);
        const auto whole = leads_whole(s, lead, u.to);
        if (!whole) return std::nullopt;
        // leads_whole grows `lex` only, and has derived the lead's transition: the other
        // leads that go to the same state and take the same continuation bytes share the
        // answer.
        const auto& row = lex[static_cast<size_t>(s)].next;
        const unsigned kind = utf8_kind(lead);
        uint64_t same = 0;
        for (unsigned c = 0; c < 64; ++c)
          if (row[0xC0 + c] == row[lead] && utf8_kind(static_cast<uint8_t>(0xC0 + c)) == kind) same |= uint64_t{1} << c;
        (*whole ? u.lead_good : u.lead_bad) |= same | uint64_t{1} << bit;
        missing &= ~(same & ~(uint64_t{1} << bit));  // the loop clears `bit` itself
      }
      if (leads & u.lead_bad) return false;
      common[2] &= u.lead_good;
    }
    if (u.to == s) {  // it loops: every deeper byte stays here too
      prove();
      return true;
    }
    s = u.to;
  }
  if (taller) return false;
  prove();
  return true;
}

namespace {

using ByteSet = std::array<uint64_t, 4>;

ByteSet byte_range(unsigned lo, unsigned hi) {
  ByteSet out{};
  for (unsigned b = lo; b <= hi; ++b) out[b >> 6] |= uint64_t{1} << (b & 63);
  return out;
}

// The bytes that each decoder state takes, split by the state that they lead it to.
struct Utf8Moves {
  std::array<ByteSet, GrammarVocabulary::Trie::kUtf8States> accepts{};
  std::array<std::vector<std::pair<ByteSet, uint8_t>>, GrammarVocabulary::Trie::kUtf8States> moves;
};

const Utf8Moves& utf8_moves() {
  using Trie = GrammarVocabulary::Trie;
  static const Utf8Moves table = [] {
    Utf8Moves t;
    auto move = [&](uint8_t from, ByteSet bytes, uint8_t to) {
      t.moves[from].emplace_back(bytes, to);
      for (size_t w = 0; w < 4; ++w) t.accepts[from][w] |= bytes[w];
    };
    move(Trie::kBoundary, byte_range(0x00, 0x7F), Trie::kBoundary);
    move(Trie::kBoundary, byte_range(0xC2, 0xDF), Trie::kDue1);
    move(Trie::kBoundary, byte_range(0xE0, 0xE0), Trie::kDue2FromE0);
    auto e1_ef = byte_range(0xE1, 0xEF);
    e1_ef[3] &= ~(uint64_t{1} << (0xED & 63));
    move(Trie::kBoundary, e1_ef, Trie::kDue2);
    move(Trie::kBoundary, byte_range(0xED, 0xED), Trie::kDue2FromED);
    move(Trie::kBoundary, byte_range(0xF0, 0xF0), Trie::kDue3FromF0);
    move(Trie::kBoundary, byte_range(0xF1, 0xF3), Trie::kDue3);
    move(Trie::kBoundary, byte_range(0xF4, 0xF4), Trie::kDue3FromF4);
    move(Trie::kDue1, byte_range(0x80, 0xBF), Trie::kBoundary);
    move(Trie::kDue2, byte_range(0x80, 0xBF), Trie::kDue1);
    move(Trie::kDue2FromE0, byte_range(0xA0, 0xBF), Trie::kDue1);
    move(Trie::kDue2FromED, byte_range(0x80, 0x9F), Trie::kDue1);
    move(Trie::kDue3, byte_range(0x80, 0xBF), Trie::kDue2);
    move(Trie::kDue3FromF0, byte_range(0x90, 0xBF), Trie::kDue2);
    move(Trie::kDue3FromF4, byte_range(0x80, 0x8F), Trie::kDue2);
    return t;
  }();
  return table;
}

bool meets(const ByteSet& a, const ByteSet& b) {
  return ((a[0] & b[0]) | (a[1] & b[1]) | (a[2] & b[2]) | (a[3] & b[3])) != 0;
}

}  // namespace

const CompiledGrammar::Fanout* CompiledGrammar::fanout(int32_t state, const ByteSet& want) {
  if (fanouts.size() <= static_cast<size_t>(state)) {
    masks_bytes += (static_cast<size_t>(state) + 1 - fanouts.size()) * sizeof(Fanout);
    fanouts.resize(static_cast<size_t>(state) + 1);
  }
  auto& f = fanouts[static_cast<size_t>(state)];
  const auto& row = lex[static_cast<size_t>(state)].next;
  for (size_t w = 0; w < 4; ++w)
    for (uint64_t missing = want[w] & ~f.known[w]; missing; missing &= missing - 1) {
      const auto b = static_cast<uint8_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(missing)));
      const int32_t n = row[b];
      if (n == -2) return nullptr;  // not derived yet: left to the walk
      const int32_t to = inside(n) ? n : -1;
      auto it = std::find_if(f.to.begin(), f.to.end(), [&](const auto& g) { return g.first == to; });
      if (it == f.to.end()) {
        f.to.emplace_back(to, ByteSet{});
        it = f.to.end() - 1;
        masks_bytes += sizeof(f.to[0]);
      }
      it->second[w] |= uint64_t{1} << (b & 63);
      f.known[w] |= uint64_t{1} << (b & 63);
    }
  return &f;
}

bool CompiledGrammar::inside_utf8(int32_t state, uint8_t decoder, const ByteSet& need, unsigned height,
                                  size_t most_pairs) {
  // Breadth first over (lexer state, decoder state) pairs, each read once at the least depth
  // it is reached at: a pair seen again deeper has no path that the first did not read.
  constexpr unsigned kStates = GrammarVocabulary::Trie::kUtf8States;
  struct Pair {
    int32_t lex;
    uint8_t decoder;
  };
  most_pairs = std::min(most_pairs, kMostPairs);
  std::array<Pair, kMostPairs> seen;
  if (++pair_epoch == 0) std::fill(pair_seen.begin(), pair_seen.end(), 0u), pair_epoch = 1;
  auto mark = [&](int32_t s, uint8_t d) {
    const size_t at = static_cast<size_t>(s) * kStates + d;
    if (pair_seen.size() <= at) {
      const size_t grown = std::max(at + 1, lex.size() * kStates);
      masks_bytes += (grown - pair_seen.size()) * sizeof(uint32_t);
      pair_seen.resize(grown, 0u);
    }
    if (pair_seen[at] == pair_epoch) return false;
    pair_seen[at] = pair_epoch;
    return true;
  };
  size_t count = 0;
  seen[count++] = {state, decoder};
  mark(state, decoder);
  const auto& utf8 = utf8_moves();
  size_t begin = 0;
  for (unsigned depth = 0; begin < count; ++depth) {
    if (depth == height && height != 255) return true;  // no path is longer (255: unknown)
    const size_t end = count;
    for (size_t k = begin; k < end; ++k) {
      const auto [s, d] = seen[k];
      ByteSet want;
      for (size_t w = 0; w < 4; ++w) want[w] = need[w] & utf8.accepts[d][w];
      const Fanout* f = fanout(s, want);
      if (!f) return false;
      for (const auto& [to, bytes] : f->to) {
        ByteSet hit;
        for (size_t w = 0; w < 4; ++w) hit[w] = bytes[w] & want[w];
        if (!(hit[0] | hit[1] | hit[2] | hit[3])) continue;
        if (to < 0) return false;
        for (const auto& [moved, d2] : utf8.moves[d]) {
          if (!meets(moved, hit) || !mark(to, d2)) continue;
          if (count == most_pairs) return false;
          seen[count++] = {to, d2};
        }
      }
    }
    begin = end;
  }
  return true;  // closed: no path of any length reaches a new pair
}

std::optional<bool> CompiledGrammar::keeps_open(int32_t state, const ByteSet& bytes) {
  if (one_steps.size() <= static_cast<size_t>(state)) {
    masks_bytes += (static_cast<size_t>(state) + 1 - one_steps.size()) * sizeof(OneStep);
    one_steps.resize(static_cast<size_t>(state) + 1);
  }
  auto& known = one_steps[static_cast<size_t>(state)];  // lex_next grows `lex` only
  for (size_t w = 0; w < 4; ++w) {
    if (bytes[w] & known.shut[w]) return false;
    for (uint64_t missing = bytes[w] & ~known.open[w]; missing; missing &= ~known.open[w]) {
      const auto b = static_cast<uint8_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(missing)));
      const int32_t n = lex_next(state, b);
      if (exhausted()) return std::nullopt;
      // Every byte whose transition is known to be the same shares the answer.
      const auto& row = lex[static_cast<size_t>(state)].next;
      auto& into = inside(n) ? known.open : known.shut;
      for (unsigned c = 0; c < 256; ++c)
        if (row[c] == n) into[c >> 6] |= uint64_t{1} << (c & 63);
      if (bytes[w] & known.shut[w]) return false;
    }
  }
  return true;
}

// Below this many trie nodes a subtree is read byte by byte (the test would cost more). By
// characters the test is cheaper (its byte classes are known per state), so it is worth it
// on any subtree with more than its own node.
constexpr uint32_t kSubtreeAtOnce = 8;
constexpr uint32_t kCharsAtOnce = 1;
// Following a pair of states costs about as much as reading a few nodes (at most a
// quarter of the subtree's nodes are followed).
constexpr size_t kPairsAtOnce = CompiledGrammar::kMostPairs;

const LexMask* CompiledGrammar::lex_mask(int32_t state) {
  if (const auto it = masks.find(state); it != masks.end()) return it->second.get();
  if (masks_bytes >= max_mask_cache_bytes || state < 0) return nullptr;
  const auto& trie = vocabulary->trie();
  const size_t words = (static_cast<size_t>(vocabulary->size()) + 31) / 32;
  auto m = std::make_unique<LexMask>();
  std::vector<uint32_t> inside(words, 0);
  size_t count = 0;
  std::map<std::pair<int32_t, bool>, std::vector<uint32_t>> endings;  // by state, and whether at the root
  // Through the lexer alone, front to back over the depth-first layout; a subtree whose
  // prefix leaves the lexeme is skipped whole. `open` holds the subtrees the walk is inside
  // (where each ends, and the lexer state after its byte), the whole trie first.
  struct Open {
    uint32_t end;
    int32_t lex;
  };
  const auto* walk = trie.walk.data();
  const auto nodes = static_cast<uint32_t>(trie.pre_node.size());
  std::vector<Open> open;
  open.reserve(64);
  open.push_back({nodes, state});
  // The tokens are kept as runs of the depth-first token list, those taken and those left
  // out, and only the shorter side is spread over the mask at the end (most states take
  // nearly every token). Both are called once or twice for every node the walk reads, and
  // kept inline for that.
  std::vector<std::pair<uint32_t, uint32_t>> taken, left;
  size_t left_count = 0;
  auto take = [&](uint32_t from, uint32_t to) __attribute__((always_inline)) {
    if (from == to) return;
    if (!taken.empty() && taken.back().second == from) taken.back().second = to;
    else taken.emplace_back(from, to);
    count += to - from;
  };
  auto leave = [&](uint32_t from, uint32_t to) __attribute__((always_inline)) {
    if (from == to) return;
    if (!left.empty() && left.back().second == from) left.back().second = to;
    else left.emplace_back(from, to);
    left_count += to - from;
  };
  // Whether the lexeme is text that a letter keeps (where following a few states pays).
  const auto text_state = loops_soon(state);
  if (!text_state) return nullptr;
  const bool text = *text_state;
  for (uint32_t i = 1; i < nodes;) {
    while (open.back().end <= i) open.pop_back();
    const auto& w = walk[i];
    const int32_t lex_here = open.back().lex;
    // A large subtree of whole characters is judged by them before its first byte is read,
    // so that a lead byte (which leaves a text state for a moment) does not stop it.
    // One that starts inside a character first completes it, whatever its continuation
    // bytes, into one state.
    bool chars_failed = false;
    if (w.chars != 0 && w.end - i > kCharsAtOnce) {
      const unsigned chars = w.chars - 1u;
      const bool taller = w.chars == 255;
      std::optional<bool> whole;
      if ((w.byte & 0xC0) != 0x80) {
        // A subtree of printable ASCII is first judged as if it held all of it, which the
        // summary of its state's chain often answers without reading the subtree's byte set.
        if (w.printable && w.byte >= 0x20 && w.byte < 0x7F && sure_of_chain(lex_here, kPrintable, chars, taller))
          whole = true;
        else {
          auto need = trie.below_sets[w.below];
          need[w.byte >> 6] |= uint64_t{1} << (w.byte & 63);
          whole = inside_paths(lex_here, need, chars, true, taller);
        }
      } else {
        const auto end = char_end(lex_here, w.byte, w.char_due);
        if (!end) return nullptr;
        whole = *end < 0 ? std::optional<bool>(false)
                         : inside_paths(*end, trie.below_sets[w.below], chars, true, taller);
      }
      if (!whole) return nullptr;
      if (*whole) {
        take(w.tokens, walk[w.end].tokens);
        i = w.end;
        continue;
      }
      chars_failed = w.byte < 0x80;
    }
    const int32_t next = lex_next(lex_here, w.byte);
    if (exhausted()) return nullptr;
    if (next < 0 || lex[static_cast<size_t>(next)].lazy_accept) {
      leave(w.tokens, walk[w.end].tokens);
      const uint32_t e = trie.pre_node[i] - 1;
      if (next >= 0) m->lazy_edges.emplace_back(e, lex_here);
      else if (!lex[static_cast<size_t>(lex_here)].accepting.empty()) endings[{lex_here, open.size() == 1}].push_back(e);
      i = w.end;
      continue;
    }
    // The node's tokens, read in depth-first order (front to back, as the walk goes).
    take(w.tokens, walk[i + 1].tokens);
    // A large subtree that stays inside whole is taken without reading its bytes.
    if (w.end - i > kSubtreeAtOnce) {
      // After a failed judgement by characters, which read the same bytes and this one, the
      // one by bytes seldom passes and is skipped. Where the bytes lead the lexer apart for
      // a while, the few states they reach are followed instead, where that can pay: in
      // text that a letter keeps (or inside one of its characters), not in a count that
      // each byte moves on, where the states would be many.
      std::optional<bool> whole = false;
      if (!chars_failed) whole = inside_paths(next, trie.below_sets[w.below], w.height, false, w.height == 255);
      if (whole && !*whole && w.prefix_valid) {
        const bool in_char = w.decoder != GrammarVocabulary::Trie::kBoundary;
        const auto loops = !text ? std::optional<bool>(false) : in_char ? std::optional<bool>(true) : loops_soon(next);
        if (!loops) return nullptr;
        if (*loops)
          whole = inside_utf8(next, w.decoder, trie.below_sets[w.below], w.height,
                              std::min<size_t>(kPairsAtOnce, (w.end - i) / 4));
      }
      if (!whole) return nullptr;
      if (*whole) {
        take(walk[i + 1].tokens, walk[w.end].tokens);
        i = w.end;
        continue;
      }
    }
    if (w.end > i + 1) {
      open.push_back({w.end, next});
      // Its leaf children come first: when each one's byte keeps the lexeme open, their
      // tokens are taken without reading them one by one.
      const auto& run = trie.leaf_runs[i];
      if (run.count > 1) {
        const auto all = keeps_open(next, trie.below_sets[run.set]);
        if (!all) return nullptr;
        if (*all) {
          take(walk[i + 1].tokens, walk[i + 1 + run.count].tokens);
          i += 1 + run.count;
          continue;
        }
      }
    }
    ++i;
  }
  // Every token of the trie is in one run or the other.
  if (left_count < count) {
    inside = trie.all_tokens;
    for (const auto& [from, to] : left)
      for (uint32_t k = from; k < to; ++k) {
        const int32_t id = trie.pre_token_ids[k];
        inside[static_cast<size_t>(id) >> 5] &= ~(1u << (id & 31));
      }
  } else {
    for (const auto& [from, to] : taken)
      for (uint32_t k = from; k < to; ++k) {
        const int32_t id = trie.pre_token_ids[k];
        inside[static_cast<size_t>(id) >> 5] |= 1u << (id & 31);
      }
  }
  m->any_inside = count > 0;
  if (count * 8 > words) {
    m->dense = std::move(inside);
  } else {
    for (size_t w = 0; w < words; ++w)
      for (uint32_t bits = inside[w]; bits; bits &= bits - 1)
        m->sparse.push_back(static_cast<int32_t>(w * 32 + static_cast<size_t>(__builtin_ctz(bits))));
  }
  for (auto& [key, edges] : endings) m->endings.push_back({key.first, std::move(edges), key.second});
  masks_bytes += m->bytes() + 64;
  return masks.emplace(state, std::move(m)).first->second.get();
}

}  // namespace fw::runtime
