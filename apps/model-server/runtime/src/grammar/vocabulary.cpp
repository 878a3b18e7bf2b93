// The vocabulary a grammar masks: each token's bytes (byte-level BPE decoded), and the byte
// trie the masks walk, laid out so that a subtree is one stretch of positions and carries the
// summaries (byte sets below it, UTF-8 decoder state, leaf runs) that judge it whole.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "grammar/matcher_internal.h"
#include "json/reader.h"
#include "model_runtime/grammar.h"
#include "model_runtime/text.h"

namespace fw::runtime {

using namespace grammar;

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

}  // namespace fw::runtime
