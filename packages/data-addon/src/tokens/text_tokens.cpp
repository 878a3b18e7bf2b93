// Byte-pair encoding over a rank table: the text is split into pieces by the pattern
// (PCRE2, JIT-compiled, bounded by match limits), each piece is merged pair by pair, lowest
// rank first and leftmost among equal ranks, exactly as the reference tokenizer does, but
// with a heap over adjacent pairs so a long piece costs O(n log n), not O(n^2).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tokens/text_tokens.h"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "base/base64.h"

namespace data::text_tokens {

namespace detail {
extern const char kO200kBaseText[];
extern const std::size_t kO200kBaseSize;
std::string_view o200k_base_table_text() { return {kO200kBaseText, kO200kBaseSize}; }
}  // namespace detail

namespace {

// Backtracking budget per match attempt (see encode_ordinary).
constexpr std::uint64_t kMatchLimitBase = 1'000'000;
constexpr std::uint64_t kMatchLimitMax = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

std::unexpected<DataError> invalid_counter() { return fail(std::string(kCounterInvalid)); }

std::optional<std::uint32_t> parse_rank(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// ---- byte-string -> rank map: open addressing over one arena of token bytes ----

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The last 1..8 bytes as one word without a variable-length copy (the length is hashed
// separately, so overlapping loads cannot make two keys alike).
inline std::uint64_t load_tail(const unsigned char* p, std::size_t n) {
  if (n >= 4) return load32(p) | (load32(p + n - 4) << 32);
  if (n == 0) return 0;
  return std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << 8) | (std::uint64_t{p[n - 1]} << 16);
}

inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xFF51AFD7ED558CCDULL);
  while (n > 8) {
    h = (h ^ load64(p)) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  // Final avalanche (the 64-bit finaliser of MurmurHash3): slots use the low bits, tags
  // the high ones, and both must depend on every input byte.
  h ^= n == 8 ? load64(p) : load_tail(p, n);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

class RankMap {
 public:
  // False when two entries have the same bytes.
  bool build(const std::vector<RankEntry>& entries) {
    std::size_t total = 0;
    for (const auto& e : entries) total += e.bytes.size();
    arena_.clear();
    arena_.reserve(total);
    tokens_.clear();
    tokens_.reserve(entries.size());
    for (const auto& e : entries) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(e.bytes.data());
      tokens_.push_back({head_of(bytes, e.bytes.size()), static_cast<std::uint32_t>(arena_.size()),
                         static_cast<std::uint32_t>(e.bytes.size()), e.rank});
      arena_.append(e.bytes);
    }
    // A slot is 32 bits: the token index + 1 in the low bits (0 = empty), a tag taken from
    // the hash in the rest, so most misses never touch the token array.
    index_bits_ = 1;
    while ((std::size_t{1} << index_bits_) <= tokens_.size()) ++index_bits_;
    std::size_t capacity = 16;
    while (capacity < tokens_.size() * 2) capacity <<= 1;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    max_length_ = 0;
    short_ranks_.assign(kShortSlots, kNoRank);
    for (std::uint32_t i = 0; i < tokens_.size(); ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(arena_.data()) + tokens_[i].offset;
      const std::size_t n = tokens_[i].length;
      if (find(p, n)) return false;
      const std::uint64_t h = hash_bytes(p, n);
      std::size_t s = h & mask_;
      while (slots_[s] != 0) s = (s + 1) & mask_;
      slots_[s] = tag_of(h) | (i + 1);
      max_length_ = std::max(max_length_, n);
      if (n == 1 || n == 2) short_ranks_[short_slot(p, n)] = tokens_[i].rank;
    }
    return true;
  }

  // The rank of the bytes, or nothing.
  std::optional<std::uint32_t> find(const unsigned char* p, std::size_t n) const {
    if (n - 1 < 2) {
      const std::uint64_t r = short_ranks_[short_slot(p, n)];
      if (r == kNoRank) return std::nullopt;
      return static_cast<std::uint32_t>(r);
    }
    if (n > max_length_) return std::nullopt;
    const std::uint64_t h = hash_bytes(p, n);
    const std::uint64_t head = head_of(p, n);
    const std::uint32_t tag = tag_of(h);
    const std::uint32_t index_mask = (std::uint32_t{1} << index_bits_) - 1;
    for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
      const std::uint32_t slot = slots_[s];
      if (slot == 0) return std::nullopt;
      if ((slot & ~index_mask) != tag) continue;
      const Token& t = tokens_[(slot & index_mask) - 1];
      if (t.length != n || t.head != head) continue;
      // The head holds all of a token of up to 8 bytes and the first 8 of a longer one; up to
      // 16 bytes the last 8 cover the rest.
      if (n <= 8) return t.rank;
      const auto* stored = reinterpret_cast<const unsigned char*>(arena_.data()) + t.offset;
      if (n <= 16 ? load64(stored + n - 8) == load64(p + n - 8) : std::memcmp(stored + 8, p + 8, n - 8) == 0)
        return t.rank;
    }
  }

  std::size_t size() const { return tokens_.size(); }
  std::string_view bytes_of(std::size_t index) const { return {arena_.data() + tokens_[index].offset, tokens_[index].length}; }
  std::uint32_t rank_of(std::size_t index) const { return tokens_[index].rank; }

 private:
  struct Token {
    // head_of its bytes: a lookup compares most tokens without reaching the arena.
    std::uint64_t head;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t rank;
  };
  // For a fixed length, a word that differs whenever the first min(n, 8) bytes differ: the
  // whole of a token of up to 8 bytes (overlapping loads from 4 bytes on), the first 8 of a
  // longer one.
  static std::uint64_t head_of(const unsigned char* p, std::size_t n) { return n >= 8 ? load64(p) : load_tail(p, n); }
  std::uint32_t tag_of(std::uint64_t h) const {
    return index_bits_ >= 32 ? 0 : static_cast<std::uint32_t>(h >> 32) & ~((std::uint32_t{1} << index_bits_) - 1);
  }
  // Every merge starts from pairs of single bytes: one- and two-byte tokens are looked up
  // in a direct table instead of the hash.
  static constexpr std::size_t kShortSlots = 256 + 65536;
  static constexpr std::uint64_t kNoRank = std::numeric_limits<std::uint64_t>::max();
  static std::size_t short_slot(const unsigned char* p, std::size_t n) {
    return n == 1 ? p[0] : 256 + (std::size_t{p[0]} << 8 | p[1]);
  }

  std::string arena_;
  std::vector<Token> tokens_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint64_t> short_ranks_;
  std::size_t mask_ = 0;
  std::size_t max_length_ = 0;
  unsigned index_bits_ = 1;
};

// ---- per-thread PCRE2 resources: the JIT stack must never be shared between threads ----

struct ThreadMatchState {
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_data* match_data = nullptr;
  ThreadMatchState() {
    jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (context != nullptr) {
      pcre2_set_depth_limit(context, kDepthLimit);
      // Without a stack of its own JIT matching falls back to its small built-in one.
      if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    // One ovector pair is all a split needs: only the whole match is used.
    match_data = pcre2_match_data_create(1, nullptr);
  }
  ~ThreadMatchState() {
    pcre2_match_data_free(match_data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
  }
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;
};

ThreadMatchState& thread_match_state() {
  thread_local ThreadMatchState state;
  return state;
}


// The reference tokenizer's \s is Unicode White_Space; PCRE2's also takes U+180E, which
// Unicode no longer counts as space. Patterns are compiled with \s and \S spelled as the
// White_Space property (valid inside and outside character classes).
std::string with_unicode_white_space(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 32);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '\\' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    const char e = pattern[++i];
    if (e == 's') {
      out.append("\\p{White_Space}");
    } else if (e == 'S') {
      out.append("\\P{White_Space}");
    } else if (e == 'Q') {
      // Literal text up to \E stays as written.
      const std::size_t end = pattern.find("\\E", i + 1);
      const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
      out.append(pattern.substr(i - 1, stop - (i - 1)));
      i = stop - 1;
    } else if (e == 'c' && i + 1 < pattern.size()) {
      out.append(pattern.substr(i - 1, 3));  // control escape: the next character is data
      ++i;
    } else {
      out.push_back(c);
      out.push_back(e);
    }
  }
  return out;
}

// Reusable buffers of one encode call.
struct MergeScratch {
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> prev;
  std::vector<std::uint64_t> pair_rank;
  std::vector<std::uint64_t> initial;
  std::vector<std::uint64_t> heap;
};

// The buffers of this thread's encode calls, kept between calls: short texts counted one
// after another (a chapter's blocks, a window's additions) would otherwise allocate them
// afresh each time. Buffers grown past a long piece are given back when the call ends.
class ThreadScratch {
 public:
  ThreadScratch() : scratch_(held()) {}
  ~ThreadScratch() {
    constexpr std::size_t kKeptEntries = 1 << 16;
    if (scratch_.next.capacity() > kKeptEntries || scratch_.initial.capacity() > kKeptEntries ||
        scratch_.heap.capacity() > kKeptEntries)
      scratch_ = MergeScratch{};
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  MergeScratch& get() { return scratch_; }

 private:
  static MergeScratch& held() {
    thread_local MergeScratch scratch;
    return scratch;
  }
  MergeScratch& scratch_;
};

// This thread's list of the pieces of the split being recorded, kept between calls for the
// same reason; a list grown past a long text is given back when the call ends.
class ThreadPieceList {
 public:
  ThreadPieceList() : list_(held()) {}
  ~ThreadPieceList() {
    constexpr std::size_t kKeptPieces = 1 << 16;
    if (list_.size() > kKeptPieces) std::vector<SplitPiece>().swap(list_);
  }
  ThreadPieceList(const ThreadPieceList&) = delete;
  ThreadPieceList& operator=(const ThreadPieceList&) = delete;
  std::vector<SplitPiece>& get() { return list_; }

 private:
  static std::vector<SplitPiece>& held() {
    thread_local std::vector<SplitPiece> list;
    return list;
  }
  std::vector<SplitPiece>& list_;
};

constexpr std::uint64_t kNoPair = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kDead = std::numeric_limits<std::uint32_t>::max();

// This thread's latest merges of short pieces, one per slot by the piece's hash: prose
// repeats its words, and a word met again replays its parts instead of merging anew. The
// merge is a function of the bytes and the table alone, so a replay is the same result; an
// entry names its table by a number no other table of the process gets.
struct MergeMemo {
  static constexpr std::size_t kMaxBytes = 24;
  static constexpr std::size_t kMaxParts = 8;
  static constexpr std::size_t kSlots = 4096;
  struct Entry {
    std::uint64_t table = 0;  // 0: empty
    std::uint8_t length = 0;
    std::uint8_t parts = 0;
    std::uint8_t missing = 0;  // bit k: part k is a byte the table lacks
    unsigned char bytes[kMaxBytes];
    std::uint32_t ranks[kMaxParts];
  };
  std::vector<Entry> entries;
  Entry& at(std::uint64_t hash) {
    if (entries.empty()) entries.resize(kSlots);
    return entries[hash & (kSlots - 1)];
  }
};

MergeMemo& thread_merge_memo() {
  thread_local MergeMemo memo;
  return memo;
}

std::uint64_t next_table_number() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

struct BpeTokenCounter::Impl {
  RankMap ranks;
  // Names this table in the merge memos of every thread.
  const std::uint64_t table_number = next_table_number();
  std::vector<SpecialToken> specials;
  // Decoding: token index by rank when ranks are dense, else (rank, index) sorted by rank.
  std::vector<std::uint32_t> dense_index;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sparse_index;
  pcre2_code* code = nullptr;
  bool jit = false;
  // Hard partial matching has JIT code of its own; without it the interpreter does it.
  bool jit_partial_hard = false;
  // The pattern's matches never look before their start, never anchor and are never empty
  // (the o200k_base pattern): a split tail may be taken over (see scan).
  bool start_independent = false;

  ~Impl() { pcre2_code_free(code); }

  std::optional<std::size_t> token_index_of_rank(std::uint32_t rank) const {
    if (!dense_index.empty() || sparse_index.empty()) {
      if (rank < dense_index.size() && dense_index[rank] != kDead) return dense_index[rank];
      return std::nullopt;
    }
    const auto it = std::lower_bound(sparse_index.begin(), sparse_index.end(), std::pair{rank, std::uint32_t{0}});
    if (it != sparse_index.end() && it->first == rank) return it->second;
    return std::nullopt;
  }

  // Merges one piece and hands each resulting part's rank (or nothing, for a single byte
  // the table lacks) to `emit`, in order; returns the number of parts (its tokens).
  template <class Emit>
  std::uint64_t encode_piece(const unsigned char* p, std::size_t n, MergeScratch& s, Emit&& emit) const {
    if (n == 0) return 0;
    if (n >= kDead) {
      // Part offsets are 32-bit; a piece this long is merged in 2 GiB slices.
      std::uint64_t parts = 0;
      for (std::size_t at = 0; at < n; at += std::size_t{1} << 31)
        parts += encode_piece(p + at, std::min(n - at, std::size_t{1} << 31), s, emit);
      return parts;
    }
    // One and two bytes are looked up directly; longer pieces are looked for in the memo
    // first, which is far smaller than the table.
    MergeMemo::Entry* memo = nullptr;
    if (n > 2 && n <= MergeMemo::kMaxBytes) {
      memo = &thread_merge_memo().at(hash_bytes(p, n));
      if (memo->table == table_number && memo->length == n && std::memcmp(memo->bytes, p, n) == 0) {
        // Copied out first: nothing an emit does can change what is replayed.
        const MergeMemo::Entry kept = *memo;
        for (std::size_t k = 0; k < kept.parts; ++k)
          emit((kept.missing >> k & 1) != 0 ? std::optional<std::uint32_t>{} : std::optional<std::uint32_t>{kept.ranks[k]});
        return kept.parts;
      }
    }
    if (const auto whole = ranks.find(p, n)) {
      if (memo != nullptr) {
        MergeMemo::Entry made{};
        made.table = table_number;
        made.length = static_cast<std::uint8_t>(n);
        made.parts = 1;
        made.ranks[0] = *whole;
        std::memcpy(made.bytes, p, n);
        *memo = made;
      }
      emit(whole);
      return 1;
    }
    if (n == 1) {
      emit(std::optional<std::uint32_t>{});
      return 1;
    }
    // Parts are identified by their start offset; next/prev link the live parts.
    s.next.resize(n);
    s.prev.resize(n);
    s.pair_rank.resize(n);
    s.heap.clear();
    s.initial.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      s.next[i] = i + 1;
      s.prev[i] = i - 1;
    }
    auto rank_of_pair = [&](std::uint32_t i) -> std::uint64_t {
      const std::uint32_t j = s.next[i];
      if (j >= n) return kNoPair;
      const std::uint32_t end = s.next[j];
      const auto r = ranks.find(p + i, end - i);
      return r ? *r : kNoPair;
    };
    // Min-heap on (rank << 32 | start): lowest rank first, leftmost among equal ranks.
    const auto push = [&](std::uint32_t i, std::uint64_t r) {
      s.heap.push_back((r << 32) | i);
      std::push_heap(s.heap.begin(), s.heap.end(), std::greater<>{});
    };
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
      const std::uint64_t r = rank_of_pair(i);
      s.pair_rank[i] = r;
      if (r != kNoPair) s.initial.push_back((r << 32) | i);
    }
    s.pair_rank[n - 1] = kNoPair;
    // The pairs present at the start are consumed from a sorted list; only pairs formed by
    // merges go through the heap, which keeps it small (runs of one rank are common).
    std::sort(s.initial.begin(), s.initial.end());
    std::size_t cursor = 0;
    for (;;) {
      std::uint64_t top;
      if (cursor < s.initial.size() && (s.heap.empty() || s.initial[cursor] < s.heap.front())) {
        top = s.initial[cursor++];
      } else if (!s.heap.empty()) {
        std::pop_heap(s.heap.begin(), s.heap.end(), std::greater<>{});
        top = s.heap.back();
        s.heap.pop_back();
      } else {
        break;
      }
      const auto i = static_cast<std::uint32_t>(top & 0xFFFFFFFFu);
      const std::uint64_t r = top >> 32;
      // Entries go stale when a neighbour merges; the live rank of the pair decides.
      if (s.next[i] == kDead || s.pair_rank[i] != r) continue;
      const std::uint32_t j = s.next[i];
      const std::uint32_t after = s.next[j];
      s.next[j] = kDead;
      s.pair_rank[j] = kNoPair;
      s.next[i] = after;
      if (after < n) s.prev[after] = i;
      s.pair_rank[i] = rank_of_pair(i);
      if (s.pair_rank[i] != kNoPair) push(i, s.pair_rank[i]);
      if (i > 0) {
        const std::uint32_t before = s.prev[i];
        s.pair_rank[before] = rank_of_pair(before);
        if (s.pair_rank[before] != kNoPair) push(before, s.pair_rank[before]);
      }
    }
    MergeMemo::Entry made{};
    bool keep = memo != nullptr;
    std::uint64_t parts = 0;
    for (std::uint32_t i = 0; i < n; i = s.next[i], ++parts) {
      const std::optional<std::uint32_t> part = ranks.find(p + i, s.next[i] - i);
      if (keep) {
        if (made.parts == MergeMemo::kMaxParts) {
          keep = false;
        } else {
          if (!part) made.missing |= static_cast<std::uint8_t>(1u << made.parts);
          made.ranks[made.parts++] = part.value_or(0);
        }
      }
      emit(part);
    }
    if (keep) {
      made.table = table_number;
      made.length = static_cast<std::uint8_t>(n);
      std::memcpy(made.bytes, p, n);
      *memo = made;
    }
    return parts;
  }

  // The tokens of one piece.
  std::uint64_t count_piece(const unsigned char* p, std::size_t n, MergeScratch& s) const {
    return encode_piece(p, n, s, [](const std::optional<std::uint32_t>&) {});
  }

  // Where a scan of the split starts and what it may take from earlier counts (see
  // count_ordinary_grown); the empty start is the whole split.
  struct ScanFrom {
    GrowingCount state;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    std::span<const SplitPiece> known;
    const SplitTail* tail = nullptr;
  };

  // The one scan of a text's split that every count runs: each match of the pattern is a
  // piece, merged by `merge(bytes, length)` (which returns its tokens) unless its count is
  // known, and reported as `on_piece(start, length, tokens, matched)`. On a match failure (a
  // limit hit by a custom pattern) the rest of the text is one piece, not a match, so the
  // scan ends and no byte goes uncounted. Without a matcher (out of memory) the whole text
  // is that one piece.
  //
  // kGrow: the scan of count_ordinary_grown, from a settled state, under hard partial
  // matching until a start reaches the end, stopping once the count passes the limit. A
  // plain scan (kGrow false) matches completely from the first byte and uses nothing else
  // of `from`; its state is the empty one.
  //
  // Inlined into each of its few callers, so that what a caller fixes (no tail, no limit, the
  // piece list it writes) is fixed in the loop and the loop's state stays in registers.
  template <bool kGrow, class Merge, class OnPiece>
  [[gnu::always_inline]] inline GrownCount scan(std::string_view text, const ScanFrom& from, Merge&& merge,
                                                OnPiece&& on_piece) const {
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const std::size_t length = text.size();
    GrownCount out;
    ThreadMatchState& thread = thread_match_state();
    pcre2_match_data* md = thread.match_data;
    pcre2_match_context* context = thread.context;
    if (md == nullptr || context == nullptr) {
      if (length > 0) {
        out.tokens = merge(subject, length);
        on_piece(std::size_t{0}, length, out.tokens, false);
      }
      if constexpr (kGrow) out.over_limit = out.tokens > from.limit;
      return out;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // Each match of the o200k pattern backtracks at most about twice per byte it scans; the
    // budget scales with the text so only a runaway custom pattern runs out of it. A grown
    // scan has the same budget as the whole count: a match that completes within a shorter
    // text's budget completes within this one.
    pcre2_set_match_limit(context, static_cast<std::uint32_t>(
                                       std::min<std::uint64_t>(kMatchLimitBase + 4ULL * length, kMatchLimitMax)));
    std::size_t pos = 0;
    std::uint64_t tokens = 0;
    GrowingCount settled;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    std::span<const SplitPiece> known;
    // The tail's pieces in the text, and the tokens of its pieces before the one reached.
    const SplitTail* tail = nullptr;
    bool may_take_over = false;
    std::size_t tail_base = 0;
    std::size_t tail_next = 0;
    std::uint64_t tail_before = 0;
    if constexpr (kGrow) {
      pos = from.state.settled_bytes;
      tokens = from.state.settled_tokens;
      settled = from.state;
      limit = from.limit;
      known = from.known.subspan(static_cast<std::size_t>(
          std::lower_bound(from.known.begin(), from.known.end(), pos,
                           [](const SplitPiece& p, std::size_t at) { return p.start < at; }) -
          from.known.begin()));
      if (from.tail != nullptr && from.tail->bytes <= length) {
        tail = from.tail;
        tail_base = length - tail->bytes;
        may_take_over = tail->resumable && start_independent;
      }
    }
    std::uint32_t options = 0;
    bool settling = kGrow;
    // The settled state is the last start reached while settling with no option pending
    // (only there can a later scan resume). It is taken where the scan leaves such a start
    // for good or stops there, not at every start: `reached` is this start's state.
    const auto reached = [&] { return GrowingCount{pos, tokens}; };
    while (pos < length) {
      const std::uint32_t searched_with = options;
      const bool clean = kGrow && settling && searched_with == 0;
      int rc = 0;
      if (kGrow && settling) {
        const std::uint32_t partial = options | PCRE2_PARTIAL_HARD;
        rc = jit_partial_hard ? pcre2_jit_match(code, subject, length, pos, partial, md, context)
                              : pcre2_match(code, subject, length, pos, partial, md, context);
        if (rc == PCRE2_ERROR_PARTIAL) {
          if (clean) settled = reached();
          settling = false;
          continue;  // the same start again, matched as the whole count matches it
        }
      } else {
        rc = jit ? pcre2_jit_match(code, subject, length, pos, options, md, context)
                 : pcre2_match(code, subject, length, pos, options, md, context);
      }
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) {
        if (clean) settled = reached();
        settling = false;
        const std::uint64_t rest = merge(subject + pos, length - pos);
        tokens += rest;
        on_piece(pos, length - pos, rest, false);
        break;
      }
      const std::size_t start = ov[0];
      const std::size_t end = ov[1];
      if (end <= start) {
        // An empty match yields no piece; the next search may not end empty at the same
        // spot, so it finds a longer match there or moves on (and JIT supports the option).
        if (clean) settled = reached();
        pos = start;
        options = PCRE2_NOTEMPTY_ATSTART;
        continue;
      }
      options = 0;
      std::uint64_t piece_tokens = 0;
      bool counted = false;
      if constexpr (kGrow) {
        if (tail != nullptr && start >= tail_base) {
          while (tail_next < tail->pieces.size() && tail_base + tail->pieces[tail_next].start < start)
            tail_before += tail->pieces[tail_next++].tokens;
          if (tail_next < tail->pieces.size() && tail_base + tail->pieces[tail_next].start == start &&
              tail->pieces[tail_next].length == end - start) {
            if (may_take_over && searched_with == 0 &&
                (!settling || tail->settled.settled_bytes >= tail->pieces[tail_next].start)) {
              // The tail's scan from here on: its settled point (when this scan has not
              // passed one of its own) and the rest of its count.
              if (settling)
                settled = {tail_base + tail->settled.settled_bytes, tokens + tail->settled.settled_tokens - tail_before};
              tokens += tail->tokens - tail_before;
              out.tokens = tokens;
              out.state = settled;
              out.over_limit = tokens > limit;
              return out;
            }
            // The same bytes as that piece of the tail: the same count.
            piece_tokens = tail->pieces[tail_next].tokens;
            counted = true;
          }
        }
        if (!counted) {
          while (!known.empty() && known.front().start < start) known = known.subspan(1);
          if (!known.empty() && known.front().start == start && known.front().length == end - start) {
            piece_tokens = known.front().tokens;  // the same bytes, counted before
            counted = true;
          }
        }
      }
      if (!counted) piece_tokens = merge(subject + start, end - start);
      if (kGrow && tokens + piece_tokens > limit) {
        if (clean) settled = reached();
        on_piece(start, end - start, piece_tokens, true);
        out.tokens = tokens + piece_tokens;
        out.state = settled;
        out.over_limit = true;
        return out;
      }
      tokens += piece_tokens;
      on_piece(start, end - start, piece_tokens, true);
      pos = end;
    }
    if (kGrow && settling && options == 0) settled = {std::min(pos, length), tokens};
    out.tokens = tokens;
    out.state = settled;
    out.over_limit = tokens > limit;
    return out;
  }

  // The plain count of the text, telling `on_piece` each piece's start, length and tokens.
  template <class OnPiece>
  std::uint64_t count_pieces(std::string_view text, MergeScratch& scratch, OnPiece&& on_piece) const {
    return scan<false>(
               text, {},
               [&](const unsigned char* p, std::size_t n) { return count_piece(p, n, scratch); },
               [&](std::size_t start, std::size_t n, std::uint64_t t, bool) { on_piece(start, n, t); })
        .tokens;
  }

  std::uint64_t count_ordinary(std::string_view text, MergeScratch& scratch) const {
    return count_pieces(text, scratch, [](std::size_t, std::size_t, std::uint64_t) {});
  }

  // Every part's rank (or nothing, for a byte the table lacks) in order, to `emit`.
  template <class Emit>
  void encode_ordinary(std::string_view text, MergeScratch& scratch, Emit&& emit) const {
    scan<false>(
        text, {},
        [&](const unsigned char* p, std::size_t n) { return encode_piece(p, n, scratch, emit); },
        [](std::size_t, std::size_t, std::uint64_t, bool) {});
  }

  GrownCount grow(std::string_view text, const ScanFrom& from) const {
    ThreadScratch held_scratch;
    MergeScratch& scratch = held_scratch.get();
    const auto merge = [&](const unsigned char* p, std::size_t n) { return count_piece(p, n, scratch); };
    const auto ignore = [](std::size_t, std::size_t, std::uint64_t, bool) {};
    // A state past the end was not measured on a prefix of this text: the plain count, with
    // nothing settled.
    if (from.state.settled_bytes > text.size()) {
      GrownCount out = scan<false>(text, {}, merge, ignore);
      out.over_limit = out.tokens > from.limit;
      return out;
    }
    return scan<true>(text, from, merge, ignore);
  }

  SplitTail split_tail(std::string_view text) const {
    ThreadScratch held_scratch;
    MergeScratch& scratch = held_scratch.get();
    SplitTail tail;
    tail.resumable = start_independent;
    // Written in place into this thread's list, then copied out once at their exact number.
    // A piece of prose is a word with its space, about five bytes, so a list of a quarter of
    // the bytes nearly always holds them all.
    ThreadPieceList held_list;
    std::vector<SplitPiece>& list = held_list.get();
    if (list.size() < text.size() / 4 + 1) list.resize(text.size() / 4 + 1);
    SplitPiece* at = list.data();
    SplitPiece* stop = at + list.size();
    const GrownCount grown = scan<true>(
        text, {}, [&](const unsigned char* p, std::size_t n) { return count_piece(p, n, scratch); },
        [&](std::size_t start, std::size_t n, std::uint64_t t, bool matched) {
          if (at == stop) [[unlikely]] {
            const std::size_t written = static_cast<std::size_t>(at - list.data());
            list.resize(list.size() * 2);
            at = list.data() + written;
            stop = list.data() + list.size();
          }
          *at++ = {start, n, t};
          if (!matched) tail.resumable = false;
        });
    tail.pieces.assign(list.data(), at);
    tail.tokens = grown.tokens;
    tail.bytes = text.size();
    tail.settled = grown.state;
    return tail;
  }
};

// Counting a grown text. A piece is final when its match was complete under hard partial
// matching: PCRE2 then answers "partial" as soon as any attempt at a start position reaches
// the end of the subject, so a complete match read only bytes before the end, and the same
// bytes followed by anything match the same way. The pieces before the first partial start
// are therefore the same in every longer text, and the scan of the longer text resumes
// there on the whole subject (so no assertion looks at a cut-off text).
//
// A known tail: with a pattern whose matches never look before their start (no lookbehind,
// no anchors, no empty match), a scan that starts a piece at the place where the tail's own
// split starts one reads from there exactly the bytes the tail's scan read from it, so every
// later match, partial answer and count is the tail's. A piece of the tail met anywhere else
// in place is at least the same bytes, so it keeps its count, as a known piece does.
GrownCount BpeTokenCounter::count_ordinary_grown(std::string_view text, const GrowingCount& from,
                                                 std::uint64_t limit, std::span<const SplitPiece> known,
                                                 const SplitTail* tail) const {
  return impl_->grow(text, {from, limit, known, tail});
}

SplitTail BpeTokenCounter::split_tail(std::string_view text) const { return impl_->split_tail(text); }

// ---- table parsing and building ----

Result<std::vector<RankEntry>> parse_rank_table(std::string_view text) {
  std::vector<RankEntry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line;
    if (eol == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, eol - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = eol + 1;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return invalid_counter();
    auto bytes = decode_base64(line.substr(0, space));
    if (!bytes) return invalid_counter();
    const auto rank = parse_rank(line.substr(space + 1));
    if (!rank) return invalid_counter();
    entries.push_back(RankEntry{std::move(*bytes), *rank});
  }
  return entries;
}

BpeTokenCounter::BpeTokenCounter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BpeTokenCounter::BpeTokenCounter(BpeTokenCounter&&) noexcept = default;
BpeTokenCounter& BpeTokenCounter::operator=(BpeTokenCounter&&) noexcept = default;
BpeTokenCounter::~BpeTokenCounter() = default;

Result<BpeTokenCounter> BpeTokenCounter::build(std::vector<RankEntry> entries, std::vector<SpecialToken> specials,
                                               std::string_view pattern) {
  auto impl = std::make_unique<Impl>();

  // Duplicate bytes or ranks are refused: the table would not round-trip.
  std::size_t total_bytes = 0;
  for (const auto& e : entries) total_bytes += e.bytes.size();
  if (entries.size() >= kDead || total_bytes >= kDead) return invalid_counter();
  if (!impl->ranks.build(entries)) return invalid_counter();
  std::uint64_t max_rank = 0;
  for (const auto& e : entries) max_rank = std::max<std::uint64_t>(max_rank, e.rank);
  if (!entries.empty() && max_rank < 2 * entries.size() + 1024) {
    impl->dense_index.assign(max_rank + 1, kDead);
    for (std::uint32_t i = 0; i < impl->ranks.size(); ++i) {
      std::uint32_t& slot = impl->dense_index[impl->ranks.rank_of(i)];
      if (slot != kDead) return invalid_counter();
      slot = i;
    }
  } else {
    for (std::uint32_t i = 0; i < impl->ranks.size(); ++i) impl->sparse_index.emplace_back(impl->ranks.rank_of(i), i);
    std::sort(impl->sparse_index.begin(), impl->sparse_index.end());
    const auto same_rank = [](const auto& a, const auto& b) { return a.first == b.first; };
    if (std::adjacent_find(impl->sparse_index.begin(), impl->sparse_index.end(), same_rank) != impl->sparse_index.end())
      return invalid_counter();
  }

  // An empty special text would "occur" everywhere; it can only be decoded, never matched.
  impl->specials = std::move(specials);

  int error = 0;
  PCRE2_SIZE error_offset = 0;
  const std::string compiled = with_unicode_white_space(pattern);
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled.data()), compiled.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &error_offset, nullptr);
  if (impl->code == nullptr) return invalid_counter();
  impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;
  impl->jit_partial_hard = impl->jit && pcre2_jit_compile(impl->code, PCRE2_JIT_PARTIAL_HARD) == 0;
  // Only the published pattern, read for this: no lookbehind, no anchor, no empty match.
  impl->start_independent = pattern == kO200kBasePattern;
  return BpeTokenCounter(std::move(impl));
}

Result<BpeTokenCounter> BpeTokenCounter::from_rank_table(std::string_view table_text, std::vector<SpecialToken> specials,
                                                         std::string_view pattern) {
  auto entries = TRY(parse_rank_table(table_text));
  return build(std::move(entries), std::move(specials), pattern);
}

// ---- encoding and decoding ----

std::vector<std::uint32_t> BpeTokenCounter::encode_ordinary(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size() / 4 + 16);
  ThreadScratch held_scratch;
  MergeScratch& scratch = held_scratch.get();
  impl_->encode_ordinary(text, scratch, [&](std::optional<std::uint32_t> rank) {
    if (rank) ids.push_back(*rank);
  });
  return ids;
}

std::uint64_t BpeTokenCounter::count_ordinary(std::string_view text) const {
  ThreadScratch held_scratch;
  return impl_->count_ordinary(text, held_scratch.get());
}

std::uint64_t BpeTokenCounter::count_ordinary_pieces(std::string_view text, std::vector<SplitPiece>& pieces) const {
  ThreadScratch held_scratch;
  return impl_->count_pieces(text, held_scratch.get(), [&](std::size_t start, std::size_t length, std::uint64_t tokens) {
    pieces.push_back({start, length, tokens});
  });
}

std::uint64_t BpeTokenCounter::count(std::string_view text) const {
  const auto& specials = impl_->specials;
  if (specials.empty()) return count_ordinary(text);
  std::uint64_t n = 0;
  ThreadScratch held_scratch;
  MergeScratch& scratch = held_scratch.get();
  // Next occurrence of each special text at or after `pos`, refreshed only when passed.
  std::vector<std::size_t> next(specials.size(), 0);
  std::vector<bool> stale(specials.size(), true);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t best = std::string_view::npos;
    std::size_t best_len = 0;
    for (std::size_t k = 0; k < specials.size(); ++k) {
      const std::string& s = specials[k].text;
      if (s.empty()) continue;
      if (stale[k] || next[k] < pos) {
        next[k] = text.find(s, pos);
        stale[k] = false;
      }
      // Leftmost occurrence; the longest special text wins a tie.
      if (next[k] != std::string_view::npos && (next[k] < best || (next[k] == best && s.size() > best_len))) {
        best = next[k];
        best_len = s.size();
      }
    }
    if (best == std::string_view::npos) {
      n += impl_->count_ordinary(text.substr(pos), scratch);
      break;
    }
    n += impl_->count_ordinary(text.substr(pos, best - pos), scratch);
    ++n;
    pos = best + best_len;
  }
  return n;
}

Result<std::string> BpeTokenCounter::decode(std::span<const std::uint32_t> ids) const {
  std::string out;
  out.reserve(ids.size() * 4);
  for (const std::uint32_t id : ids) {
    if (const auto index = impl_->token_index_of_rank(id)) {
      out.append(impl_->ranks.bytes_of(*index));
      continue;
    }
    const auto special = std::find_if(impl_->specials.begin(), impl_->specials.end(),
                                      [&](const SpecialToken& s) { return s.rank == id; });
    if (special == impl_->specials.end())
      return fail(std::string(kTokensInvalid), "Invalid token for decoding: " + std::to_string(id));
    out.append(special->text);
  }
  return out;
}

// ---- the shared o200k_base counter ----

Result<BpeTokenCounter> detail::build_o200k_base_counter(std::string_view table_text) {
  const auto unavailable = [](std::string why) { return fail(std::string(kCounterUnavailable), std::move(why)); };
  auto entries = parse_rank_table(table_text);
  if (!entries) return unavailable("o200k_base rank table is malformed");
  // Every rank from 0 to the last must be present, each exactly once.
  std::vector<bool> seen(kO200kBaseTokenCount, false);
  for (const auto& e : *entries) {
    if (e.rank >= kO200kBaseTokenCount || seen[e.rank])
      return unavailable("o200k_base rank table has an unexpected rank " + std::to_string(e.rank));
    seen[e.rank] = true;
  }
  if (const auto missing = std::find(seen.begin(), seen.end(), false); missing != seen.end())
    return unavailable("o200k_base rank table is missing rank " + std::to_string(missing - seen.begin()));
  auto counter = BpeTokenCounter::build(std::move(*entries),
                                        {{"<|endoftext|>", kEndOfTextRank}, {"<|endofprompt|>", kEndOfPromptRank}},
                                        kO200kBasePattern);
  if (!counter) return unavailable("o200k_base counter could not be built");
  return counter;
}

namespace {

// The outcome of the one build: the counter, or the failure every later call reports.
struct SharedCounter {
  std::optional<BpeTokenCounter> counter;
  DataError failure;
};

SharedCounter build_shared_counter() {
  SharedCounter shared;
  auto counter = detail::build_o200k_base_counter(detail::o200k_base_table_text());
  if (counter)
    shared.counter.emplace(std::move(*counter));
  else
    shared.failure = std::move(counter.error());
  return shared;
}

}  // namespace

Result<const BpeTokenCounter*> text_token_counter_unavailable_error() {
  // Built on first use; concurrent first callers wait for this one build.
  static const SharedCounter shared = build_shared_counter();
  if (!shared.counter) return fail(shared.failure);
  return &*shared.counter;
}

Result<std::uint32_t> count_text_tokens(std::string_view text) {
  const BpeTokenCounter* counter = TRY(text_token_counter_unavailable_error());
  const std::uint64_t n = counter->count_ordinary(text);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

Result<std::vector<std::uint32_t>> encode_text_tokens(std::string_view text) {
  const BpeTokenCounter* counter = TRY(text_token_counter_unavailable_error());
  return counter->encode_ordinary(text);
}

Result<std::string> decode_text_tokens(std::span<const std::uint32_t> ids) {
  const BpeTokenCounter* counter = TRY(text_token_counter_unavailable_error());
  return counter->decode(ids);
}

}  // namespace data::text_tokens
