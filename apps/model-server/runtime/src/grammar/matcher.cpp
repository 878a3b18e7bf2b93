// The matcher: each byte through the shared lexer states and, at lexeme ends, the Earley
// parser; the token mask, from the lexer state's cached mask with the parser run only below
// the edges where a token leaves the lexeme (a subtree is left as soon as its prefix cannot
// continue); compilation with the masks of the first lexeme starts built ahead, and the
// worker that prefetches the next mask. Everything a compiled grammar grows while matching
// counts against its budget.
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

#include "grammar/matcher_internal.h"
#include "model_runtime/grammar.h"

namespace fw::runtime {

using namespace grammar;

struct GrammarMatcher::State {
  Rows rows;
  uint64_t version = 0;  // counts the changes, so that a prefetched mask knows its state
  int32_t lex = -1;  // the lexer inside the current lexeme
  bool stopped = false;
  bool error = false;
  std::string message;
};

namespace {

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
