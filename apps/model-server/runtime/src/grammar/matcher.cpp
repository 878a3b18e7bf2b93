// The matcher: an Earley parser over the lexemes that the shared lexer states cut from the
// bytes, and the token mask. The mask of a lexer state's inside tokens is stored once per
// state; the parser walks the vocabulary's byte trie only below the edges where a token
// leaves the lexeme (a subtree is left as soon as its prefix cannot continue). Everything a
// compiled grammar grows while matching counts against its budget.
#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "grammar/compiled.h"
#include "json/reader.h"
#include "model_runtime/grammar.h"
#include "model_runtime/text.h"

namespace fw::runtime {

using namespace grammar;

// ---------------------------------------------------------------------------------------
// Vocabulary.

namespace {

// Byte-level BPE writes each byte as one printable character; this undoes it.
std::array<int, 512> byte_level_decoder() {
  std::array<int, 512> map;
  map.fill(-1);
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    map[static_cast<size_t>(printable ? b : 256 + n++)] = b;
  }
  return map;
}

std::optional<std::string> decode_byte_level(const std::string& token) {
  static const auto map = byte_level_decoder();
  std::string out;
  for (size_t i = 0; i < token.size();) {
    const auto c = static_cast<uint8_t>(token[i]);
    uint32_t v;
    int n;
    if (c < 0x80) v = c, n = 1;
    else if ((c >> 5) == 6 && i + 1 < token.size()) v = ((c & 0x1F) << 6) | (token[i + 1] & 0x3F), n = 2;
    else return std::nullopt;
    if (v >= map.size() || map[v] < 0) return std::nullopt;
    out.push_back(static_cast<char>(map[v]));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

namespace {

// Printable ASCII (0x20-0x7E) as the first two words of a 256-bit byte set.
constexpr std::array<uint64_t, 2> kPrintable = {~uint64_t{0} << 32, ~uint64_t{0} >> 1};

// The continuation bytes a character takes after its lead byte, each as a range.
struct Utf8Tail {
  unsigned count = 0;
  std::array<uint8_t, 3> lo{}, hi{};
};

// The continuation bytes a UTF-8 character with this lead byte takes, each as a range, in
// order (none for ASCII); nullopt for a byte that cannot start a character. Overlong forms,
// surrogates and values past U+10FFFF are excluded, as every character class excludes them.
std::optional<Utf8Tail> utf8_tail(uint8_t lead) {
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

// One byte through a UTF-8 decoder whose state is 0 at a character boundary, -1 after an
// invalid byte, else (bytes still due << 16) | (lowest next byte << 8) | highest.
int32_t utf8_after(int32_t state, uint8_t b) {
  if (state < 0) return -1;
  if (state == 0) {
    const auto tail = utf8_tail(b);
    if (!tail) return -1;
    if (tail->count == 0) return 0;
    return static_cast<int32_t>((tail->count << 16) | (unsigned{tail->lo[0]} << 8) | tail->hi[0]);
  }
  const unsigned due = static_cast<unsigned>(state) >> 16, lo = (static_cast<unsigned>(state) >> 8) & 0xFF,
                 hi = static_cast<unsigned>(state) & 0xFF;
  if (b < lo || b > hi) return -1;
  return due == 1 ? 0 : static_cast<int32_t>(((due - 1) << 16) | (0x80u << 8) | 0xBFu);
}

}  // namespace

Result<std::shared_ptr<const GrammarVocabulary>> GrammarVocabulary::from_tokenizer_json(std::string_view text,
                                                                                       int32_t eos) {
  auto doc = json::parse(text);
  if (!doc || !doc->as_object()) return fail(kErrTokenizerInvalid, "tokenizer.json is not a JSON object");
  const auto* model = doc->as_object()->find("model");
  const auto* vocab = model && model->as_object() ? model->as_object()->find("vocab") : nullptr;
  if (!vocab || !vocab->as_object()) return fail(kErrTokenizerInvalid, "tokenizer.json has no vocabulary");
  std::vector<std::string> tokens;
  std::vector<bool> special;
  auto put = [&](int64_t id, std::string bytes, bool is_special) {
    if (id < 0 || id > 10'000'000) return false;
    if (static_cast<size_t>(id) >= tokens.size()) tokens.resize(static_cast<size_t>(id) + 1), special.resize(tokens.size(), true);
    tokens[static_cast<size_t>(id)] = std::move(bytes);
    special[static_cast<size_t>(id)] = is_special;
    return true;
  };
  for (const auto& [token, id] : *vocab->as_object()) {
    const auto n = id.as_i64();
    const auto bytes = decode_byte_level(token);
    if (!n) return fail(kErrTokenizerInvalid, "bad vocabulary id");
    if (!put(*n, bytes.value_or(""), !bytes)) return fail(kErrTokenizerInvalid, "bad vocabulary id");
  }
  if (const auto* added = doc->as_object()->find("added_tokens"); added && added->as_array())
    for (const auto& a : *added->as_array()) {
      const auto* o = a.as_object();
      const auto* id = o ? o->find("id") : nullptr;
      const auto* content = o ? o->find("content") : nullptr;
      const auto* sp = o ? o->find("special") : nullptr;
      if (!id || !id->as_i64() || !content || !content->as_string()) continue;
      if (!put(*id->as_i64(), *content->as_string(), sp && sp->as_bool() && *sp->as_bool()))
        return fail(kErrTokenizerInvalid, "bad added token id");
    }
  if (eos < 0) return fail(kErrTokenizerInvalid, "no end-of-sequence id");
  if (static_cast<size_t>(eos) >= tokens.size()) tokens.resize(static_cast<size_t>(eos) + 1), special.resize(tokens.size(), true);
  return from_tokens(std::move(tokens), std::move(special), eos);
}

std::shared_ptr<const GrammarVocabulary> GrammarVocabulary::from_tokens(std::vector<std::string> tokens,
                                                                        std::vector<bool> special, int32_t eos) {
  auto v = std::make_shared<GrammarVocabulary>();
  special.resize(tokens.size(), true);
  v->tokens_ = std::move(tokens);
  v->special_ = std::move(special);
  v->eos_ = eos;
  v->build_trie();
  return v;
}

void GrammarVocabulary::build_trie() {
  // Sort ids by bytes, then lay out the trie breadth-first so children are contiguous.
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < size(); ++i)
    if (!special_[static_cast<size_t>(i)] && !tokens_[static_cast<size_t>(i)].empty() && i != eos_) ids.push_back(i);
  std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) { return tokens_[a] < tokens_[b]; });
  for (const auto id : ids) trie_.by_first_byte[static_cast<uint8_t>(tokens_[static_cast<size_t>(id)][0])].push_back(id);
  struct Pending {
    size_t lo, hi, depth;
    uint32_t node;
  };
  Trie& t = trie_;
  std::vector<std::vector<int32_t>> node_tokens(1);
  t.first_child.push_back(0), t.child_count.push_back(0);
  std::vector<Pending> queue{{0, ids.size(), 0, 0}};
  for (size_t q = 0; q < queue.size(); ++q) {
    auto [lo, hi, depth, node] = queue[q];
    while (lo < hi && tokens_[ids[lo]].size() == depth) node_tokens[node].push_back(ids[lo++]);
    t.first_child[node] = static_cast<uint32_t>(t.edge_byte.size());
    while (lo < hi) {
      const auto b = static_cast<uint8_t>(tokens_[ids[lo]][depth]);
      size_t end = lo;
      while (end < hi && static_cast<uint8_t>(tokens_[ids[end]][depth]) == b) ++end;
      const auto child = static_cast<uint32_t>(t.first_child.size());
      t.first_child.push_back(0), t.child_count.push_back(0), node_tokens.emplace_back();
      t.edge_byte.push_back(b);
      t.edge_node.push_back(child);
      ++t.child_count[node];
      queue.push_back({lo, end, depth + 1, child});
      lo = end;
    }
  }
  t.token_begin.reserve(node_tokens.size() + 1);
  for (const auto& list : node_tokens) {
    t.token_begin.push_back(static_cast<uint32_t>(t.token_ids.size()));
    t.token_ids.insert(t.token_ids.end(), list.begin(), list.end());
  }
  t.token_begin.push_back(static_cast<uint32_t>(t.token_ids.size()));
  // Depth-first order, each node's leaf children first: they then lie side by side right
  // after it, and a walk can judge them as one block (their bytes read from one state).
  const size_t nodes = t.first_child.size();
  std::vector<uint32_t> order(t.edge_node.size());
  for (uint32_t e = 0; e < order.size(); ++e) order[e] = e;
  for (size_t n = 0; n < nodes; ++n) {
    const auto first = order.begin() + t.first_child[n];
    std::stable_partition(first, first + t.child_count[n], [&](uint32_t e) { return t.child_count[t.edge_node[e]] == 0; });
  }
  std::vector<uint32_t> depth_of;
  std::vector<uint32_t> end_of(nodes, 0);
  std::vector<uint8_t> byte_of;
  t.pre_node.reserve(nodes), byte_of.reserve(nodes), depth_of.reserve(nodes);
  struct Open {
    uint32_t node, next_child, position, depth;
  };
  std::vector<Open> stack{{0, 0, 0, 0}};
  t.pre_node.push_back(0), byte_of.push_back(0), depth_of.push_back(0);
  while (!stack.empty()) {
    auto& o = stack.back();
    if (o.next_child == t.child_count[o.node]) {
      end_of[o.position] = static_cast<uint32_t>(t.pre_node.size());
      stack.pop_back();
      continue;
    }
    const uint32_t e = order[t.first_child[o.node] + o.next_child++];
    const uint32_t child = t.edge_node[e];
    const auto position = static_cast<uint32_t>(t.pre_node.size());
    const uint32_t depth = o.depth + 1;
    t.pre_node.push_back(child), byte_of.push_back(t.edge_byte[e]), depth_of.push_back(depth);
    stack.push_back({child, 0, position, depth});
  }
  // Below each position: its tokens in depth-first order, then (children before parents,
  // back to front) the bytes and height of its subtree, the byte sets shared.
  t.walk.assign(nodes + 1, Trie::WalkNode{});
  for (size_t p = 0; p < nodes; ++p) {
    auto& w = t.walk[p];
    w.tokens = static_cast<uint32_t>(t.pre_token_ids.size());
    w.end = end_of[p];
    w.byte = byte_of[p];
    const uint32_t n = t.pre_node[p];
    t.pre_token_ids.insert(t.pre_token_ids.end(), t.token_ids.begin() + t.token_begin[n], t.token_ids.begin() + t.token_begin[n + 1]);
  }
  t.walk[nodes].tokens = static_cast<uint32_t>(t.pre_token_ids.size());
  t.all_tokens.assign((tokens_.size() + 31) / 32, 0);
  for (const int32_t id : t.pre_token_ids) t.all_tokens[static_cast<size_t>(id) >> 5] |= 1u << (id & 31);
  t.walk[nodes].end = static_cast<uint32_t>(nodes);
  std::vector<uint32_t> parent(nodes, 0), last_at_depth;
  for (size_t p = 1; p < nodes; ++p) {
    const uint32_t d = depth_of[p];
    if (last_at_depth.size() <= d) last_at_depth.resize(d + 1u);
    last_at_depth[d] = static_cast<uint32_t>(p);
    parent[p] = d == 1 ? 0 : last_at_depth[d - 1];
  }
  std::vector<std::array<uint64_t, 4>> below(nodes, std::array<uint64_t, 4>{});
  for (size_t p = nodes; p-- > 1;) {
    auto& up = below[parent[p]];
    for (size_t w = 0; w < 4; ++w) up[w] |= below[p][w];
    up[byte_of[p] >> 6] |= uint64_t{1} << (byte_of[p] & 63);
    auto& h = t.walk[parent[p]].height;
    h = static_cast<uint8_t>(std::max<unsigned>(h, std::min<unsigned>(255, t.walk[p].height + 1u)));
  }
  // Whole UTF-8 below: each position's decoder state from the root (0 at a character
  // boundary, -1 past an invalid byte, else the continuation bytes still due and the range
  // of the next one), then, children before parents, whether a split character or an
  // invalid byte lies in the subtree and the most characters that start on one path.
  std::vector<int32_t> decoder(nodes, 0);
  for (size_t p = 1; p < nodes; ++p) decoder[p] = utf8_after(decoder[parent[p]], byte_of[p]);
  std::vector<uint8_t> broken(nodes, 0);
  std::vector<uint32_t> starts(nodes, 0);
  for (size_t p = nodes; p-- > 1;) {
    const bool has_tokens = t.walk[p + 1].tokens > t.walk[p].tokens;
    if (decoder[p] < 0 || (has_tokens && decoder[p] != 0)) broken[p] = 1;
    if ((byte_of[p] & 0xC0) != 0x80) ++starts[p];  // not a continuation byte
    broken[parent[p]] |= broken[p];
    starts[parent[p]] = std::max(starts[parent[p]], starts[p]);
  }
  // The decoder's state as a WalkNode names it (-1 stays invalid).
  auto utf8_state = [](int32_t d) -> int {
    if (d <= 0) return d;
    const unsigned due = static_cast<unsigned>(d) >> 16, lo = (static_cast<unsigned>(d) >> 8) & 0xFF,
                   hi = static_cast<unsigned>(d) & 0xFF;
    if (due == 1) return Trie::kDue1;
    if (due == 2) return lo == 0xA0 ? Trie::kDue2FromE0 : hi == 0x9F ? Trie::kDue2FromED : Trie::kDue2;
    return lo == 0x90 ? Trie::kDue3FromF0 : hi == 0x8F ? Trie::kDue3FromF4 : Trie::kDue3;
  };
  std::vector<uint8_t> invalid(nodes, 0);
  for (size_t p = nodes; p-- > 1;) {
    if (decoder[p] < 0) invalid[p] = 1;
    invalid[parent[p]] |= invalid[p];
  }
  for (size_t p = 0; p < nodes; ++p) {
    if (invalid[p]) continue;
    t.walk[p].prefix_valid = 1;
    t.walk[p].decoder = static_cast<uint8_t>(utf8_state(decoder[p]));
  }
  for (size_t p = 1; p < nodes; ++p) {
    if (broken[p]) continue;
    t.walk[p].chars = static_cast<uint8_t>(std::min<uint32_t>(255, starts[p] + 1));
    t.walk[p].char_due = static_cast<uint8_t>(static_cast<uint32_t>(decoder[p]) >> 16);
  }
  struct SetHash {
    size_t operator()(const std::array<uint64_t, 4>& a) const {
      return std::hash<uint64_t>()(a[0] * 0x9E3779B97F4A7C15ull ^ a[1] * 0xC2B2AE3D27D4EB4Full ^ a[2] * 0x165667B19E3779F9ull ^ a[3]);
    }
  };
  std::unordered_map<std::array<uint64_t, 4>, uint32_t, SetHash> set_ids;
  auto set_id = [&](const std::array<uint64_t, 4>& set) {
    const auto [it, added] = set_ids.emplace(set, static_cast<uint32_t>(t.below_sets.size()));
    if (added) t.below_sets.push_back(set);
    return it->second;
  };
  for (size_t p = 0; p < nodes; ++p) {
    t.walk[p].below = set_id(below[p]);
    t.walk[p].printable = !(below[p][0] & ~kPrintable[0]) && !(below[p][1] & ~kPrintable[1]) && !below[p][2] && !below[p][3];
  }
  // The leaf children at the front of each position's children, and their bytes.
  t.leaf_runs.assign(nodes, Trie::LeafRun{});
  for (size_t p = 0; p < nodes; ++p) {
    std::array<uint64_t, 4> bytes{};
    uint32_t count = 0;
    while (p + 1 + count < t.walk[p].end && t.walk[p + 1 + count].end == p + 2 + count) {
      const uint8_t b = byte_of[p + 1 + count];
      bytes[b >> 6] |= uint64_t{1} << (b & 63);
      ++count;
    }
    if (count > 0) t.leaf_runs[p] = {set_id(bytes), count};
  }
}

// ---------------------------------------------------------------------------------------
// The compiled grammar shared by a matcher and its clones.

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

class CompiledGrammar : public Compiled {
 public:
  CompiledGrammar() = default;
  CompiledGrammar(const CompiledGrammar&) = delete;
  // A large grammar's memory goes back to the system with it, not only to the allocator's
  // free lists, where it would stay for the life of the server.
  ~CompiledGrammar() {
    const bool large = rx.approximate_bytes() + masks_bytes + lex.size() * sizeof(LexState) > (size_t{32} << 20);
    masks.clear();
    lex.clear();
    lex.shrink_to_fit();
    rx = RegexTable();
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

namespace {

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

}  // namespace

// Rows never change once made, so a clone shares them: cloning copies one pointer a row.
using Rows = std::vector<std::shared_ptr<const Row>>;

struct GrammarMatcher::State {
  Rows rows;
  uint64_t version = 0;  // counts the changes, so that a prefetched mask knows its state
  int32_t lex = -1;  // the lexer inside the current lexeme
  bool stopped = false;
  bool error = false;
  std::string message;
};

namespace {

// Sorts (symbol, item index) pairs made in the order of their item indexes. A stable sort
// by the symbol alone then sorts the pairs: a large row (every member of a wide object
// waits in it) is sorted by radix in time linear in its pairs, a small one as usual.
void sort_by_symbol(std::vector<std::pair<uint32_t, uint32_t>>& v) {
  if (std::is_sorted(v.begin(), v.end())) return;  // often: members are made in order
  if (v.size() < 256) {
    std::sort(v.begin(), v.end());
    return;
  }
  uint32_t most = 0;
  for (const auto& e : v) most = std::max(most, e.first);
  constexpr unsigned kBits = 11;
  std::vector<std::pair<uint32_t, uint32_t>> other(v.size());
  std::array<uint32_t, (1u << kBits) + 1> count;
  for (unsigned shift = 0; shift < 32 && (shift == 0 || (most >> shift) != 0); shift += kBits) {
    count.fill(0);
    for (const auto& e : v) ++count[((e.first >> shift) & ((1u << kBits) - 1)) + 1];
    for (size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (const auto& e : v) other[count[(e.first >> shift) & ((1u << kBits) - 1)]++] = e;
    v.swap(other);
  }
}

class Earley {
 public:
  Earley(CompiledGrammar& g, Rows& rows) : g_(g), rows_(rows) {}

  // Completes and predicts from the seed items of a new row.
  // Every step is linear in the items it makes: a completion reads only the parents that
  // wait for its rule (through the earlier rows' `waiting` index), and a rule completed
  // from one origin is completed once. A rule completed in the row it started in derived
  // nothing, so it is nullable, and every parent waiting for it is advanced when it is read
  // (the nullable step): such completions need no search at all.
  void close(std::vector<Item> seeds) {
    Row row;
    const auto here = static_cast<uint32_t>(rows_.size());
    auto& seen = g_.row_items;
    auto& completed = g_.row_completed;  // (rule, origin) pairs already completed here
    seen.clear(2 * seeds.size());
    completed.clear(seeds.size());
    if (g_.predicted_in.size() != g_.rule_count) g_.predicted_in.assign(g_.rule_count, 0);
    if (++g_.predicted_epoch == 0) std::fill(g_.predicted_in.begin(), g_.predicted_in.end(), 0u), g_.predicted_epoch = 1;
    const uint32_t epoch = g_.predicted_epoch;
    auto& predicted = g_.predicted_in;
    // An item at its production's start is made only by predicting its rule, once a row:
    // it needs no lookup.
    auto add = [&](Item it) {
      const uint64_t key = (static_cast<uint64_t>(it.prod) << 40) ^ (static_cast<uint64_t>(it.dot) << 28) ^ it.origin;
      if ((it.dot == 0 && it.origin == here) || seen.insert(key)) row.items.push_back(it);
    };
    for (const auto& s : seeds) {
      // Seeds at a production's start are the start rule's, all of them: predicted already.
      if (s.dot == 0 && s.origin == here) predicted[g_.productions[s.prod].lhs] = epoch;
      add(s);
    }
    for (size_t k = 0; k < row.items.size(); ++k) {
      const Item it = row.items[k];
      const auto& p = g_.productions[it.prod];
      if (it.dot < p.rhs.size()) {
        const Symbol s = p.rhs[it.dot];
        if (is_terminal(s)) {
          row.scanning.emplace_back(terminal_of(s), static_cast<uint32_t>(k));
          continue;
        }
        const auto r = static_cast<uint32_t>(s);
        row.waiting.emplace_back(r, static_cast<uint32_t>(k));
        if (predicted[r] != epoch) {
          predicted[r] = epoch;
          for (const auto q : g_.by_lhs[r]) add(Item{q, 0, here});
        }
        if (g_.nullable[r]) add(Item{it.prod, it.dot + 1, it.origin});
      } else if (it.origin != here && completed.insert((static_cast<uint64_t>(p.lhs) << 32) | it.origin)) {
        const Row& from = *rows_[it.origin];
        auto at = std::lower_bound(from.waiting.begin(), from.waiting.end(), std::make_pair(p.lhs, uint32_t{0}));
        for (; at != from.waiting.end() && at->first == p.lhs; ++at) {
          const Item parent = from.items[at->second];
          add(Item{parent.prod, parent.dot + 1, parent.origin});
        }
      }
      if (it.dot == p.rhs.size() && p.lhs == g_.start && it.origin == 0) row.accepting = true;
    }
    sort_by_symbol(row.waiting);
    sort_by_symbol(row.scanning);
    // The terminals that may start here, in order: those the sorted scanning index names.
    for (const auto& [t, k] : row.scanning)
      if (row.allowed.empty() || row.allowed.back() != t) row.allowed.push_back(t);
    row.lex = g_.start_state(row.allowed);
    rows_.push_back(std::make_shared<const Row>(std::move(row)));
  }

  void start() {
    std::vector<Item> seeds;
    for (const auto q : g_.by_lhs[g_.start]) seeds.push_back(Item{q, 0, 0});
    close(std::move(seeds));
  }

  // Scans a lexeme that any of the terminals matched; false when none fits.
  bool scan(const std::vector<uint32_t>& terminals) {
    const Row& last = *rows_.back();
    // The seeds in the row's order, as a walk over its items would find them.
    std::vector<uint32_t> at;
    for (const uint32_t t : terminals) {
      auto k = std::lower_bound(last.scanning.begin(), last.scanning.end(), std::make_pair(t, uint32_t{0}));
      for (; k != last.scanning.end() && k->first == t; ++k) at.push_back(k->second);
    }
    if (at.empty()) return false;
    if (terminals.size() > 1) std::sort(at.begin(), at.end());
    std::vector<Item> seeds;
    seeds.reserve(at.size());
    for (const uint32_t k : at) {
      const Item& it = last.items[k];
      seeds.push_back(Item{it.prod, it.dot + 1, it.origin});
    }
    close(std::move(seeds));
    return true;
  }

 private:
  CompiledGrammar& g_;
  Rows& rows_;
};

// Lazy lexemes end as soon as they match.
std::vector<uint32_t> lazy_terminals(const CompiledGrammar& g, const LexState& s) {
  std::vector<uint32_t> out;
  for (const auto t : s.accepting)
    if (g.terminals[t].lazy) out.push_back(t);
  return out;
}

// The lexeme read so far ends here: the parser scans it and the next lexeme starts.
bool end_lexeme(CompiledGrammar& g, GrammarMatcher::State& st) {
  if (st.lex == st.rows.back()->lex) return false;
  const auto accepting = g.lex[static_cast<size_t>(st.lex)].accepting;
  Earley parser(g, st.rows);
  if (accepting.empty() || !parser.scan(accepting)) return false;
  st.lex = st.rows.back()->lex;
  return st.lex >= 0;
}

// Into lexer state `next`; a lazy terminal that completes there ends its lexeme at once.
bool enter(CompiledGrammar& g, GrammarMatcher::State& st, int32_t next) {
  st.lex = next;
  if (g.lex[static_cast<size_t>(next)].lazy_accept) {
    Earley parser(g, st.rows);
    if (!parser.scan(lazy_terminals(g, g.lex[static_cast<size_t>(next)]))) return false;
    st.lex = st.rows.back()->lex;
    if (st.lex < 0) return false;
  }
  return true;
}

// One byte through the lexer and, at lexeme ends, the parser.
bool step(CompiledGrammar& g, GrammarMatcher::State& st, uint8_t b) {
  if (st.lex < 0 || g.exhausted()) return false;
  int32_t next = g.lex_next(st.lex, b);
  if (next < 0) {
    // The lexeme so far must be complete; the byte starts the next one.
    if (!end_lexeme(g, st)) return false;
    next = g.lex_next(st.lex, b);
    if (next < 0) return false;
  }
  return enter(g, st, next);
}

bool can_end(CompiledGrammar& g, GrammarMatcher::State& st) {
  if (st.lex < 0 || g.exhausted()) return false;
  if (st.lex == st.rows.back()->lex) return st.rows.back()->accepting;
  const auto accepting = g.lex[static_cast<size_t>(st.lex)].accepting;
  if (accepting.empty()) return false;
  const size_t saved = st.rows.size();
  Earley parser(g, st.rows);
  const bool ok = parser.scan(accepting) && st.rows.back()->accepting;
  st.rows.resize(saved);
  return ok;
}

}  // namespace

namespace {

GrammarUsage usage_of(const CompiledGrammar& g) {
  GrammarUsage u;
  u.regex_nodes = g.rx.node_count();
  u.regex_derivatives = g.rx.derivative_count();
  u.lex_states = g.lex.size();
  u.productions = g.productions.size();
  u.mask_cache_entries = g.mask_cache_entries();
  u.approximate_bytes = g.rx.approximate_bytes() + g.lex.size() * (sizeof(LexState) + 64) +
                        g.productions.size() * 48 + g.symbols * sizeof(Symbol) + g.mask_cache_bytes();
  return u;
}

}  // namespace

namespace {

// How much compilation spends on masks it may never need: a count of masks and of scanned
// rows, and the share of each budget they may take (a grammar must never be refused for
// them: past the share it stops). Counted, never timed: what is built ahead decides which
// lexer states and masks exist when matching begins, and with them where a budget runs
// out, so it must be the same on every run, on an idle machine or a busy one.
// A mask built ahead costs as much as one built on first use, and the first mask waits for
// all of them: only the first few lexeme starts, which every generation meets at once, are
// built ahead; the rest are built by the masks that need them (with the server's prefetch,
// while the model computes), so that a small schema's first mask costs about its own.
constexpr size_t kWarmShare = 16;
constexpr size_t kWarmRows = 2048;
constexpr size_t kWarmMasks = 8;
constexpr size_t kWarmScans = 512;

// The masks of the lexeme starts a generation can reach, built while compiling, so that the
// first steps of a fresh grammar find them: from the first row, every terminal a row allows
// is scanned in turn (breadth first, rows with the same items and lexer state once), and the
// lexer state that starts the next lexeme gets its mask. What it does not reach within its
// counts is built on first use, as before; every mask is the same either way.
void warm_lexeme_starts(CompiledGrammar& g, const Rows& first, const GrammarLimits& limits) {
  const size_t masks0 = g.mask_cache_entries();
  size_t scans = 0;
  auto within = [&] {
    return !g.exhausted() && g.mask_cache_entries() - masks0 < kWarmMasks && scans < kWarmScans &&
           g.rx.node_count() < limits.max_regex_nodes / kWarmShare &&
           g.rx.derivative_count() < limits.max_regex_derivatives / kWarmShare &&
           g.lex.size() < limits.max_lex_states / kWarmShare && g.masks_bytes < g.max_mask_cache_bytes / kWarmShare;
  };
  std::set<std::pair<int32_t, std::vector<std::pair<uint32_t, uint32_t>>>> seen;
  auto key = [](const Row& row) {
    std::vector<std::pair<uint32_t, uint32_t>> items;
    for (const auto& it : row.items) items.emplace_back(it.prod, it.dot);
    std::sort(items.begin(), items.end());
    return std::pair{row.lex, std::move(items)};
  };
  std::deque<Rows> queue{first};
  seen.insert(key(*first.back()));
  std::vector<int32_t> starts;
  while (!queue.empty() && seen.size() < kWarmRows && within()) {
    Rows rows = std::move(queue.front());
    queue.pop_front();
    const Row& row = *rows.back();
    if (row.lex >= 0) g.lex_mask(row.lex), starts.push_back(row.lex);
    for (const auto t : row.allowed) {
      if (!within()) return;
      Rows next = rows;
      ++scans;
      if (!Earley(g, next).scan({t}) || next.back()->lex < 0) continue;
      if (seen.insert(key(*next.back())).second) queue.push_back(std::move(next));
    }
  }
  if (!queue.empty()) return;
  // Within the counts left: a lexeme whose length is counted (a string with a most length)
  // moves to a new lexer state with every character, so a mask inside it meets states and
  // transitions that no mask has read yet. Along the chain of count states from each
  // lexeme start, every byte's transition is built, and those of the states they lead to
  // (a line feed, a character's lead byte) a few bytes deeper, so that those masks find
  // them built.
  constexpr unsigned kChainDepth = 3;
  std::unordered_set<int32_t> expanded;
  std::vector<std::pair<int32_t, unsigned>> todo;
  for (const int32_t start : starts) {
    if (!within()) return;
    const auto loops = g.loops_soon(start);
    if (!loops || *loops) continue;
    for (int32_t s = start; s >= 0 && within() && expanded.insert(s).second;) {
      todo.emplace_back(s, 0u);
      const auto to = g.uniform_to(s);
      if (!to) return;
      s = *to;
    }
  }
  for (size_t k = 0; k < todo.size(); ++k) {
    if (!within()) return;
    const auto [s, depth] = todo[k];
    for (unsigned b = 0; b < 256; ++b) {
      if (g.lex[static_cast<size_t>(s)].next[b] != -2) continue;
      const int32_t n = g.lex_next(s, static_cast<uint8_t>(b));
      if (g.exhausted()) return;
      if (g.inside(n) && depth + 1 < kChainDepth && expanded.insert(n).second) todo.emplace_back(n, depth + 1);
    }
  }
}

}  // namespace

Result<std::unique_ptr<GrammarMatcher>> GrammarMatcher::compile(std::string_view source,
                                                               std::shared_ptr<const GrammarVocabulary> vocabulary,
                                                               const GrammarLimits& limits, GrammarUsage* usage) {
  auto g = std::make_shared<CompiledGrammar>();
  g->vocabulary = std::move(vocabulary);
  g->rx.set_limits(RegexLimits{limits.max_regex_nodes, limits.max_regex_derivatives, limits.max_explored, limits.cancelled});
  g->max_lex_states = limits.max_lex_states;
  g->max_productions = limits.max_productions;
  g->max_symbols = limits.max_symbols;
  g->max_mask_cache_bytes = limits.max_mask_cache_bytes;
  std::string error;
  const bool ok = compile_grammar(source, *g, error);
  auto m = std::unique_ptr<GrammarMatcher>(new GrammarMatcher());
  if (ok) {
    m->grammar_ = g;
    m->state_ = std::make_unique<State>();
    m->reset();
    // The start's mask is part of compiling: the first step of every generation needs it.
    if (!g->exhausted()) g->lex_mask(m->state_->lex);
  }
  // The first row's lexer state and mask are built here: they may exceed the budget.
  if (ok && g->exhausted()) error = g->rx.cancelled() ? "compilation cancelled" : "the grammar is larger than the compilation budget";
  if (usage) *usage = usage_of(*g);
  if (!ok || g->exhausted()) {
    m.reset();
    g.reset();
    return fail(kErrGrammar, error);
  }
  // Matching goes on without the caller's cancellation (it belongs to compilation).
  g->rx.set_limits(RegexLimits{limits.max_regex_nodes, limits.max_regex_derivatives, limits.max_explored, {}});
  warm_lexeme_starts(*g, m->state_->rows, limits);
  // Room for as many lexer states and expressions again, so that the first steps of a
  // generation do not move or rehash everything built so far at once.
  g->lex.reserve(std::min(2 * g->lex.size(), g->max_lex_states));
  g->rx.reserve_growth();
  if (usage) *usage = usage_of(*g);  // with the masks built ahead
  return m;
}

// The prefetching worker: one job at a time, the mask of the state at `version`.
struct GrammarMatcher::Prefetch {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false, running = false, ready = false, quit = false;
  uint64_t version = 0;
  std::vector<uint32_t> mask;
  struct {
    bool any = false, end = false, exhausted = false;
  } result;
  std::thread worker;
};

GrammarMatcher::~GrammarMatcher() {
  if (!prefetch_) return;
  {
    std::lock_guard lock(prefetch_->mu);
    prefetch_->quit = true;
  }
  prefetch_->cv.notify_all();
  prefetch_->worker.join();
}

void GrammarMatcher::settle() const {
  if (!prefetch_) return;
  std::unique_lock lock(prefetch_->mu);
  prefetch_->cv.wait(lock, [&] { return !prefetch_->pending && !prefetch_->running; });
}

std::unique_ptr<GrammarMatcher> GrammarMatcher::clone() const {
  settle();
  auto m = std::unique_ptr<GrammarMatcher>(new GrammarMatcher());
  m->grammar_ = grammar_;
  m->state_ = std::make_unique<State>(*state_);
  return m;
}

void GrammarMatcher::reset() {
  settle();
  std::lock_guard lock(grammar_->mu);
  const uint64_t version = state_->version + 1;
  *state_ = State{};
  state_->version = version;
  Earley(*grammar_, state_->rows).start();
  state_->lex = state_->rows.back()->lex;
}

bool GrammarMatcher::consume_bytes(std::string_view bytes) {
  settle();
  std::lock_guard lock(grammar_->mu);
  ++state_->version;
  if (state_->error || state_->stopped) return false;
  for (const char c : bytes)
    if (!step(*grammar_, *state_, static_cast<uint8_t>(c))) {
      state_->error = true;
      state_->message = grammar_->exhausted() ? "the grammar outgrew its budget" : "text refused by the grammar";
      return false;
    }
  return true;
}

bool GrammarMatcher::consume_token(int32_t id) {
  settle();
  auto& st = *state_;
  if (st.error || st.stopped) return false;
  const auto& v = *grammar_->vocabulary;
  if (id == v.eos()) {
    std::lock_guard lock(grammar_->mu);
    ++st.version;
    if (!can_end(*grammar_, st)) {
      st.error = true;
      st.message = "end of sequence before the grammar is complete";
      return false;
    }
    st.stopped = true;
    return true;
  }
  if (id < 0 || id >= v.size() || v.special(id) || v.bytes(id).empty()) {
    ++st.version;
    st.error = true;
    st.message = "token " + std::to_string(id) + " has no text the grammar can read";
    return false;
  }
  const bool ok = consume_bytes(v.bytes(id));
  if (ok && prefetch_) start_prefetch();
  return ok;
}

size_t GrammarMatcher::mask_words() const { return (static_cast<size_t>(grammar_->vocabulary->size()) + 31) / 32; }

namespace {

void allow(std::vector<uint32_t>& mask, int32_t id) { mask[static_cast<size_t>(id) >> 5] |= 1u << (id & 31); }

// Every token below a trie node that the matcher, standing at that node's text, can take
// whole: depth first, each edge one byte through the lexer (and the parser at lexeme ends),
// undone on the way back. The node's own tokens are the caller's.
bool walk(CompiledGrammar& g, GrammarMatcher::State& st, uint32_t from, std::vector<uint32_t>& mask) {
  const auto& trie = g.vocabulary->trie();
  bool any = false;
  struct Frame {
    uint32_t node;
    uint32_t edge;
    int32_t lex;
    size_t rows;
  };
  std::vector<Frame> stack;
  if (trie.child_count[from] > 0) stack.push_back({from, 0, st.lex, st.rows.size()});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.edge == trie.child_count[f.node]) {
      stack.pop_back();
      continue;
    }
    const uint32_t e = trie.first_child[f.node] + f.edge++;
    st.lex = f.lex;
    if (st.rows.size() != f.rows) st.rows.resize(f.rows);
    if (!step(g, st, trie.edge_byte[e])) continue;
    const uint32_t child = trie.edge_node[e];
    for (uint32_t k = trie.token_begin[child]; k < trie.token_begin[child + 1]; ++k) allow(mask, trie.token_ids[k]), any = true;
    if (trie.child_count[child] > 0) stack.push_back({child, 0, st.lex, st.rows.size()});
  }
  return any;
}

// The child of edge `e` reached with the matcher in `st`: its tokens and its subtree.
bool reach(CompiledGrammar& g, GrammarMatcher::State& st, uint32_t e, std::vector<uint32_t>& mask) {
  const auto& trie = g.vocabulary->trie();
  const uint32_t child = trie.edge_node[e];
  bool any = false;
  for (uint32_t k = trie.token_begin[child]; k < trie.token_begin[child + 1]; ++k) allow(mask, trie.token_ids[k]), any = true;
  return walk(g, st, child, mask) || any;
}

}  // namespace

namespace {

// The tokens allowed from the matcher's state, ORed into `mask`; the state is left as found.
// With the lexer state's cached mask, the parser runs only where a token leaves the lexeme;
// a lexeme that ends before the first byte goes on from the next row's cached mask, kept to
// the tokens whose first byte ended it.
bool masked(CompiledGrammar& g, GrammarMatcher::State& st, std::vector<uint32_t>& mask) {
  const auto& trie = g.vocabulary->trie();
  const int32_t saved_lex = st.lex;
  const size_t saved_rows = st.rows.size();
  const LexMask* cached = st.lex >= 0 ? g.lex_mask(st.lex) : nullptr;
  if (!cached) return walk(g, st, 0, mask);
  bool any = cached->any_inside;
  if (!cached->dense.empty())
    for (size_t w = 0; w < mask.size(); ++w) mask[w] |= cached->dense[w];
  for (const auto id : cached->sparse) allow(mask, id);
  // Lexemes that end in different lexer states but complete the same terminals (blanks of
  // every length before a key) give the parser the same row: the scan depends on the
  // completed terminals alone, so it is made once a mask and the row, which never changes,
  // is shared. With many members that row is large, and the blanks' lengths are many.
  std::vector<std::pair<std::vector<uint32_t>, std::shared_ptr<const Row>>> ended;
  for (const auto& group : cached->endings) {
    st.lex = group.lex;
    st.rows.resize(saved_rows);
    if (group.lex == st.rows.back()->lex) continue;  // nothing read: no lexeme to end
    const auto& completed = g.lex[static_cast<size_t>(group.lex)].accepting;
    const auto known = std::find_if(ended.begin(), ended.end(), [&](const auto& e) { return e.first == completed; });
    if (known != ended.end()) {
      if (!known->second) continue;
      st.rows.push_back(known->second);
      st.lex = known->second->lex;
    } else {
      std::vector<uint32_t> key = completed;  // `lex` may grow while the row is made
      const bool ok = end_lexeme(g, st);
      ended.emplace_back(std::move(key), ok ? st.rows.back() : nullptr);
      if (!ok) continue;
    }
    if (group.at_root) {
      std::vector<uint32_t> next(mask.size(), 0);
      if (!masked(g, st, next)) continue;
      // Keep what starts with one of the group's bytes: add those, or take the rest away,
      // whichever touches fewer tokens.
      std::bitset<256> bytes;
      size_t in = 0, total = 0;
      for (const auto e : group.edges) bytes.set(trie.edge_byte[e]);
      for (unsigned b = 0; b < 256; ++b)
        (bytes.test(b) ? in : total) += trie.by_first_byte[b].size();
      auto has = [&](int32_t id) { return (next[static_cast<size_t>(id) >> 5] >> (id & 31)) & 1u; };
      if (in <= total) {
        for (unsigned b = 0; b < 256; ++b)
          if (bytes.test(b))
            for (const auto id : trie.by_first_byte[b])
              if (has(id)) allow(mask, id), any = true;
      } else {
        for (unsigned b = 0; b < 256; ++b)
          if (!bytes.test(b))
            for (const auto id : trie.by_first_byte[b]) next[static_cast<size_t>(id) >> 5] &= ~(1u << (id & 31));
        for (size_t w = 0; w < mask.size(); ++w) {
          if (next[w]) any = true;
          mask[w] |= next[w];
        }
      }
      continue;
    }
    const int32_t start = st.lex;
    const size_t rows = st.rows.size();
    for (const auto e : group.edges) {
      st.lex = start;
      st.rows.resize(rows);
      const int32_t next = g.lex_next(start, trie.edge_byte[e]);
      if (next < 0 || !enter(g, st, next)) continue;
      any = reach(g, st, e, mask) || any;
    }
  }
  for (const auto& [e, lex_here] : cached->lazy_edges) {
    st.lex = lex_here;
    st.rows.resize(saved_rows);
    if (!step(g, st, trie.edge_byte[e])) continue;
    any = reach(g, st, e, mask) || any;
  }
  st.lex = saved_lex;
  st.rows.resize(saved_rows);
  return any;
}

}  // namespace

namespace {

struct Computed {
  bool any = false, end = false, exhausted = false;
};

// The mask of the state, without touching its stop and error flags (the caller applies them).
template <typename Result>
void compute_into(CompiledGrammar& g, GrammarMatcher::State& st, std::vector<uint32_t>& mask, Result& out) {
  mask.assign((static_cast<size_t>(g.vocabulary->size()) + 31) / 32, 0);
  const int32_t saved_lex = st.lex;
  const size_t saved_rows = st.rows.size();
  out.any = masked(g, st, mask);
  st.lex = saved_lex;
  st.rows.resize(saved_rows);
  out.exhausted = g.exhausted();
  if (out.exhausted) return;
  out.end = can_end(g, st);
  const int32_t eos = g.vocabulary->eos();
  if (out.end && eos >= 0 && static_cast<size_t>(eos) < mask.size() * 32) allow(mask, eos);
}

template <typename Result>
void apply(GrammarMatcher::State& st, std::vector<uint32_t>& mask, const Result& r) {
  if (r.exhausted) {
    std::fill(mask.begin(), mask.end(), 0u);
    st.error = true, st.message = "the grammar outgrew its budget";
    return;
  }
  if (!r.any) {
    if (r.end) st.stopped = true;  // nothing but the end may follow
    else st.error = true, st.message = "no token can continue the text";
  }
}

}  // namespace

void GrammarMatcher::set_prefetch(bool on) {
  settle();
  if (on == static_cast<bool>(prefetch_)) return;
  if (!on) {
    {
      std::lock_guard lock(prefetch_->mu);
      prefetch_->quit = true;
    }
    prefetch_->cv.notify_all();
    prefetch_->worker.join();
    prefetch_.reset();
    return;
  }
  prefetch_ = std::make_unique<Prefetch>();
  Prefetch* p = prefetch_.get();
  prefetch_->worker = std::thread([this, p] {
    std::unique_lock lock(p->mu);
    while (true) {
      p->cv.wait(lock, [&] { return p->pending || p->quit; });
      if (p->quit) return;
      p->pending = false, p->running = true;
      lock.unlock();
      {
        std::lock_guard g(grammar_->mu);
        compute_into(*grammar_, *state_, p->mask, p->result);
      }
      lock.lock();
      p->running = false, p->ready = true;
      p->cv.notify_all();
    }
  });
}

void GrammarMatcher::start_prefetch() {
  if (state_->error || state_->stopped) return;
  {
    std::lock_guard lock(prefetch_->mu);
    prefetch_->pending = true, prefetch_->ready = false;
    prefetch_->version = state_->version;
  }
  prefetch_->cv.notify_all();
}

void GrammarMatcher::compute_mask(std::vector<uint32_t>& mask) {
  settle();
  auto& st = *state_;
  if (st.error || st.stopped) {
    mask.assign(mask_words(), 0);
    return;
  }
  if (prefetch_ && prefetch_->ready && prefetch_->version == st.version) {
    prefetch_->ready = false;
    mask.swap(prefetch_->mask);
    apply(st, mask, prefetch_->result);
    return;
  }
  std::lock_guard lock(grammar_->mu);
  Computed r;
  compute_into(*grammar_, st, mask, r);
  apply(st, mask, r);
}

GrammarUsage GrammarMatcher::usage() const {
  settle();
  std::lock_guard lock(grammar_->mu);
  return usage_of(*grammar_);
}

bool GrammarMatcher::accepting() const {
  settle();
  std::lock_guard lock(grammar_->mu);
  return can_end(*grammar_, *state_);
}
bool GrammarMatcher::stopped() const { return state_->stopped; }
bool GrammarMatcher::in_error() const { return state_->error; }
const std::string& GrammarMatcher::error() const { return state_->message; }

}  // namespace fw::runtime
