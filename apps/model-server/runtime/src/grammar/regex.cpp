// The interned regular-expression table and its derivatives over bytes (grammar/regex.h):
// code-point ranges normalised and encoded as UTF-8 byte ranges, constructors that keep equal
// expressions one id, and the node and exploration budget that stops the table growing.
#include "grammar/regex.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <unicode/uset.h>
#include <unicode/unistr.h>

namespace fw::runtime::grammar {
namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
constexpr uint32_t kMaxScalar = 0x10FFFF;

Ranges normalise(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1)
      out.back().second = std::max(out.back().second, hi);
    else
      out.emplace_back(lo, hi);
  }
  return out;
}

Ranges complement(const Ranges& in) {
  Ranges r = normalise(in), out;
  uint32_t next = 0;
  for (const auto& [lo, hi] : r) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxScalar) out.emplace_back(next, kMaxScalar);
  return out;
}

int utf8_length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

void encode(uint32_t c, uint8_t* out) {
  switch (utf8_length(c)) {
    case 1: out[0] = static_cast<uint8_t>(c); break;
    case 2: out[0] = 0xC0 | (c >> 6), out[1] = 0x80 | (c & 0x3F); break;
    case 3: out[0] = 0xE0 | (c >> 12), out[1] = 0x80 | ((c >> 6) & 0x3F), out[2] = 0x80 | (c & 0x3F); break;
    default:
      out[0] = 0xF0 | (c >> 18), out[1] = 0x80 | ((c >> 12) & 0x3F), out[2] = 0x80 | ((c >> 6) & 0x3F),
      out[3] = 0x80 | (c & 0x3F);
  }
}

std::bitset<256> byte_range(uint8_t lo, uint8_t hi) {
  std::bitset<256> s;
  for (unsigned b = lo; b <= hi; ++b) s.set(b);
  return s;
}

}  // namespace

RegexTable::RegexTable() {
  intern(Node{Kind::Nothing, false, {}, {}});
  intern(Node{Kind::Empty, true, {}, {}});
  anything_ = star(bytes(std::bitset<256>().set()));
}

bool RegexTable::spend() {
  if (exhausted_) return false;
  if ((++work_ & 1023) == 0 && limits_.cancelled && limits_.cancelled()) exhausted_ = cancelled_ = true;
  return !exhausted_;
}

size_t RegexTable::approximate_bytes() const {
  // A node, its kids, its index key and map entry; a derivative's map entry; a partition.
  return nodes_.size() * (sizeof(Node) + 96) + derivatives_.size() * 40 + partitions_.size() * 600 +
         class_count_ * sizeof(std::bitset<256>) + refined_.size() * 32;
}

void RegexTable::reserve_growth() {
  const size_t nodes = std::min(2 * nodes_.size(), limits_.max_nodes + 1);
  nodes_.reserve(nodes);
  live_.reserve(nodes);
  final_.reserve(nodes);
  partition_of_.reserve(nodes);
  index_.reserve(nodes);
  derivatives_.reserve(std::min(2 * derivatives_.size(), limits_.max_derivatives + 1));
}

Rx RegexTable::intern(Node n) {
  std::string key;
  key.push_back(static_cast<char>(n.kind));
  if (n.kind == Kind::Bytes)
    for (unsigned w = 0; w < 4; ++w) {
      const uint64_t bits = ((n.set >> (64 * w)) & std::bitset<256>(~0ull)).to_ullong();
      key.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    }
  if (n.kind == Kind::Repeat) {
    key.append(reinterpret_cast<const char*>(&n.min), sizeof n.min);
    key.append(reinterpret_cast<const char*>(&n.max), sizeof n.max);
  }
  for (const auto k : n.kids) key.append(reinterpret_cast<const char*>(&k), sizeof k);
  if (const auto it = index_.find(key); it != index_.end()) return it->second;
  if (nodes_.size() >= 2 && (!spend() || nodes_.size() >= limits_.max_nodes)) {
    exhausted_ = true;
    return nothing();
  }
  n.plain = n.kind != Kind::And && n.kind != Kind::Not;
  for (const auto k : n.kids) n.plain = n.plain && nodes_[k].plain;
  const Rx id = static_cast<Rx>(nodes_.size());
  nodes_.push_back(std::move(n));
  live_.push_back(-1);
  final_.push_back(-1);
  partition_of_.push_back(~0u);
  index_.emplace(std::move(key), id);
  return id;
}

Rx RegexTable::bytes(const std::bitset<256>& set) {
  if (set.none()) return nothing();
  return intern(Node{Kind::Bytes, false, set, {}});
}

Rx RegexTable::byte(uint8_t b) { return bytes(std::bitset<256>().set(b)); }

Rx RegexTable::literal(std::string_view text) {
  Rx r = empty();
  for (size_t i = text.size(); i-- > 0;) r = cat(byte(static_cast<uint8_t>(text[i])), r);
  return r;
}

Rx RegexTable::cat(Rx a, Rx b) {
  if (a == nothing() || b == nothing()) return nothing();
  if (a == empty()) return b;
  if (b == empty()) return a;
  if (nodes_[a].kind == Kind::Cat) {  // keep concatenations right-nested
    const auto kids = nodes_[a].kids;
    return cat(kids[0], cat(kids[1], b));
  }
  return intern(Node{Kind::Cat, nodes_[a].nullable && nodes_[b].nullable, {}, {a, b}});
}

Rx RegexTable::nary(Kind kind, std::vector<Rx> in) {
  std::vector<Rx> kids;
  for (const auto k : in) {
    if (nodes_[k].kind == kind)
      kids.insert(kids.end(), nodes_[k].kids.begin(), nodes_[k].kids.end());
    else
      kids.push_back(k);
  }
  std::sort(kids.begin(), kids.end());
  kids.erase(std::unique(kids.begin(), kids.end()), kids.end());
  if (kind == Kind::Alt) {
    std::erase(kids, nothing());
    if (std::find(kids.begin(), kids.end(), anything()) != kids.end()) return anything();
    // Byte sets merge into one.
    std::bitset<256> merged;
    size_t sets = 0;
    for (const auto k : kids)
      if (nodes_[k].kind == Kind::Bytes) merged |= nodes_[k].set, ++sets;
    if (sets > 1) {
      std::erase_if(kids, [&](Rx k) { return nodes_[k].kind == Kind::Bytes; });
      kids.push_back(bytes(merged));
      std::sort(kids.begin(), kids.end());
    }
    if (kids.empty()) return nothing();
  } else {
    if (std::find(kids.begin(), kids.end(), nothing()) != kids.end()) return nothing();
    std::erase(kids, anything());
    if (kids.empty()) return anything();
  }
  if (kids.size() == 1) return kids[0];
  bool nullable = kind == Kind::And;
  for (const auto k : kids) nullable = kind == Kind::Alt ? (nullable || nodes_[k].nullable) : (nullable && nodes_[k].nullable);
  return intern(Node{kind, nullable, {}, std::move(kids)});
}

Rx RegexTable::alt(Rx a, Rx b) { return nary(Kind::Alt, {a, b}); }
Rx RegexTable::both(Rx a, Rx b) { return nary(Kind::And, {a, b}); }

Rx RegexTable::negate(Rx a) {
  if (nodes_[a].kind == Kind::Not) return nodes_[a].kids[0];
  if (a == anything()) return nothing();
  if (a == nothing()) return anything();
  return intern(Node{Kind::Not, !nodes_[a].nullable, {}, {a}});
}

Rx RegexTable::star(Rx a) {
  if (a == nothing() || a == empty()) return empty();
  if (nodes_[a].kind == Kind::Star) return a;
  return intern(Node{Kind::Star, true, {}, {a}});
}

Rx RegexTable::repeat(Rx a, uint32_t min, std::optional<uint32_t> max) {
  if (!max) return min == 0 ? star(a) : cat(counter(a, min, min), star(a));
  return counter(a, min, *max);
}

Rx RegexTable::counter(Rx a, uint32_t min, uint32_t max) {
  if (min > max) return nothing();
  if (max == 0 || a == empty()) return empty();
  if (a == nothing()) return min == 0 ? empty() : nothing();
  if (nodes_[a].nullable) min = 0;  // a nullable a makes the lower count free
  if (max == 1) return min == 0 ? opt(a) : a;
  Node n{Kind::Repeat, min == 0, {}, {a}};
  n.min = min, n.max = max;
  return intern(std::move(n));
}

Rx RegexTable::codepoints(uint32_t lo, uint32_t hi) {
  if (lo > hi) return nothing();
  // Surrogates are not scalar values.
  if (lo <= 0xDFFF && hi >= 0xD800) {
    Rx r = nothing();
    if (lo < 0xD800) r = alt(r, codepoints(lo, 0xD7FF));
    if (hi > 0xDFFF) r = alt(r, codepoints(0xE000, hi));
    return r;
  }
  for (const uint32_t edge : {0x7Fu, 0x7FFu, 0xFFFFu})
    if (lo <= edge && hi > edge) return alt(codepoints(lo, edge), codepoints(edge + 1, hi));
  if (hi < 0x80) return bytes(byte_range(static_cast<uint8_t>(lo), static_cast<uint8_t>(hi)));
  // Split until every continuation byte below the first differing one spans its full range.
  for (int i = 1; i < 4; ++i) {
    const uint32_t m = (1u << (6 * i)) - 1;
    if ((lo & ~m) != (hi & ~m)) {
      if ((lo & m) != 0) return alt(codepoints(lo, lo | m), codepoints((lo | m) + 1, hi));
      if ((hi & m) != m) return alt(codepoints(lo, (hi & ~m) - 1), codepoints(hi & ~m, hi));
    }
  }
  uint8_t a[4], b[4];
  encode(lo, a), encode(hi, b);
  const int n = utf8_length(lo);
  Rx r = empty();
  for (int i = n; i-- > 0;) r = cat(bytes(byte_range(a[i], b[i])), r);
  return r;
}

Rx RegexTable::char_class(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  Rx r = nothing();
  for (const auto& [lo, hi] : normalise(ranges)) r = alt(r, codepoints(lo, std::min(hi, kMaxScalar)));
  return r;
}

Rx RegexTable::derive(Rx r, uint8_t b) {
  const uint64_t key = (static_cast<uint64_t>(r) << 8) | b;
  if (const auto it = derivatives_.find(key); it != derivatives_.end()) return it->second;
  if (exhausted_) return nothing();
  if (derivatives_.size() >= limits_.max_derivatives) {
    exhausted_ = true;
    return nothing();
  }
  Rx out = nothing();
  // A wide union or intersection is derived once per byte class, not once per byte: the
  // lexer tries every byte of the vocabulary's first bytes on it.
  if ((nodes_[r].kind == Kind::Alt || nodes_[r].kind == Kind::And) && nodes_[r].kids.size() >= 8) {
    const uint32_t p = partition(r);
    const uint8_t rep = representatives_[p][partitions_[p][b]];
    if (rep != b) {
      out = derive(r, rep);
      if (exhausted_) return nothing();
      derivatives_.emplace(key, out);
      return out;
    }
  }
  // Interning may grow the table, so each case copies the fields it needs before it
  // derives (the kids of a union alone need a vector).
  const Kind kind = nodes_[r].kind;
  switch (kind) {
    case Kind::Nothing:
    case Kind::Empty: out = nothing(); break;
    case Kind::Bytes: out = nodes_[r].set.test(b) ? empty() : nothing(); break;
    case Kind::Cat: {
      const Rx a = nodes_[r].kids[0], c = nodes_[r].kids[1];
      out = cat(derive(a, b), c);
      if (nodes_[a].nullable) out = alt(out, derive(c, b));
      break;
    }
    case Kind::Alt:
    case Kind::And: {
      std::vector<Rx> kids = nodes_[r].kids;
      for (auto& k : kids) k = derive(k, b);
      out = nary(kind, std::move(kids));
      break;
    }
    case Kind::Not: out = negate(derive(nodes_[r].kids[0], b)); break;
    case Kind::Star: out = cat(derive(nodes_[r].kids[0], b), r); break;
    case Kind::Repeat: {
      const Rx a = nodes_[r].kids[0];
      const uint32_t min = nodes_[r].min, max = nodes_[r].max;
      const Rx d = derive(a, b);
      out = cat(d, counter(a, min > 0 ? min - 1 : 0, max - 1));
      break;
    }
  }
  if (exhausted_) return nothing();
  derivatives_.emplace(key, out);
  return out;
}

uint32_t RegexTable::intern_partition(const std::array<uint8_t, 256>& p) {
  if (const auto it = partition_index_.find(p); it != partition_index_.end()) return it->second;
  const auto id = static_cast<uint32_t>(partitions_.size());
  partitions_.push_back(p);
  std::vector<uint8_t> reps;
  std::vector<std::bitset<256>> sets;
  for (unsigned b = 0; b < 256; ++b) {
    if (p[b] >= sets.size()) sets.resize(p[b] + size_t{1});
    if (sets[p[b]].none()) reps.push_back(static_cast<uint8_t>(b));
    sets[p[b]].set(b);
  }
  class_count_ += sets.size();
  representatives_.push_back(std::move(reps));
  class_sets_.push_back(std::move(sets));
  partition_index_.emplace(p, id);
  return id;
}

uint32_t RegexTable::refine(uint32_t a, uint32_t b) {
  // Every interned partition numbers its classes by first appearance, so refining one by
  // itself or by the partition of a single class gives it back unchanged.
  if (a == b || representatives_[b].size() == 1) return a;
  if (representatives_[a].size() == 1) return b;
  const uint64_t key = (static_cast<uint64_t>(a) << 32) | b;
  if (const auto it = refined_.find(key); it != refined_.end()) return it->second;
  std::array<uint8_t, 256> p = partitions_[a];
  const auto& with = partitions_[b];
  std::vector<std::pair<uint8_t, uint8_t>> seen;  // pair of classes -> its index
  for (unsigned c = 0; c < 256; ++c) {
    const std::pair<uint8_t, uint8_t> pair{p[c], with[c]};
    size_t k = 0;
    while (k < seen.size() && seen[k] != pair) ++k;
    if (k == seen.size()) seen.push_back(pair);
    p[c] = static_cast<uint8_t>(k);
  }
  const uint32_t id = intern_partition(p);
  refined_.emplace(key, id);
  return id;
}

uint32_t RegexTable::partition(Rx r) {
  if (partition_of_[r] != ~0u) return partition_of_[r];
  // Classes are numbered by first appearance, so equal partitions intern alike; the
  // refinement of two interned partitions is kept by their pair (the states of a count
  // are new nodes over the same few partitions).
  uint32_t id = 0;
  const Node& n = nodes_[r];
  switch (n.kind) {
    case Kind::Nothing:
    case Kind::Empty: id = intern_partition(std::array<uint8_t, 256>{}); break;
    case Kind::Bytes: {
      std::array<uint8_t, 256> p{};
      for (unsigned b = 0; b < 256; ++b) p[b] = n.set.test(b) != n.set.test(0) ? 1 : 0;
      id = intern_partition(p);
      break;
    }
    case Kind::Cat: {
      const Rx a = n.kids[0], c = n.kids[1];
      id = partition(a);
      if (nodes_[a].nullable) id = refine(id, partition(c));
      break;
    }
    case Kind::Alt:
    case Kind::And: {
      id = partition(n.kids[0]);
      for (size_t k = 1; k < n.kids.size(); ++k) id = refine(id, partition(n.kids[k]));
      break;
    }
    case Kind::Not:
    case Kind::Star:
    case Kind::Repeat: id = partition(n.kids[0]); break;
  }
  partition_of_[r] = id;
  return id;
}

const std::vector<uint8_t>& RegexTable::classes(Rx r) { return representatives_[partition(r)]; }

void RegexTable::keep_class_of(Rx r, uint8_t b, std::bitset<256>& bytes) {
  const uint32_t p = partition(r);
  bytes &= class_sets_[p][partitions_[p][b]];
}

bool RegexTable::live(Rx r) {
  if (exhausted_) return false;
  if (nodes_[r].plain) return r != nothing();
  if (live_[r] >= 0) return live_[r] == 1;
  if (nodes_[r].nullable) return (live_[r] = 1) == 1;
  // Known live, without a search (every expression on a path to one of these is live too).
  auto known_live = [&](Rx x) { return live_[x] == 1 || nodes_[x].nullable || (nodes_[x].plain && x != nothing()); };
  // A text that led another expression to a live one often leads this one there too: the
  // states of a count differ in the count alone and end with the same terminator. The
  // latest such texts are tried first, each derivative on the way kept.
  std::vector<Rx> path;
  for (size_t k = 0; k < witnesses_.size(); ++k) {
    path.assign(1, r);
    for (const uint8_t b : witnesses_[k]) {
      const Rx d = derive(path.back(), b);
      if (exhausted_) return false;
      if (d == nothing() || live_[d] == 0) break;
      path.push_back(d);
      if (!known_live(d)) continue;
      for (const Rx x : path) live_[x] = 1;
      if (k > 0) std::swap(witnesses_[k], witnesses_[0]);
      return true;
    }
  }
  // Breadth-first over derivatives (one byte per class) until an expression known to be
  // live turns up; the path to it is live as well.
  std::deque<Rx> queue{r};
  struct From {
    Rx parent;
    uint8_t byte;
  };
  std::unordered_map<Rx, From> parent{{r, {r, 0}}};
  std::optional<Rx> found;
  while (!queue.empty() && !found) {
    const Rx x = queue.front();
    queue.pop_front();
    if (live_[x] == 0) continue;
    const auto reps = classes(x);
    for (const auto b : reps) {
      const Rx d = derive(x, b);
      if (exhausted_) return false;
      if (d == nothing() || !parent.emplace(d, From{x, b}).second) continue;
      if (known_live(d)) {
        found = d;
        break;
      }
      queue.push_back(d);
    }
    if (parent.size() > limits_.max_explored) {
      exhausted_ = true;  // too large to decide within the budget
      return false;
    }
  }
  if (!found) {
    for (const auto& [x, from] : parent) live_[x] = 0;
    return false;
  }
  std::string text;
  for (Rx x = *found; x != r; x = parent.at(x).parent) {
    live_[x] = 1;
    text.push_back(static_cast<char>(parent.at(x).byte));
  }
  live_[r] = 1;
  std::reverse(text.begin(), text.end());
  if (text.size() <= kMostWitnessBytes) {
    if (witnesses_.size() == kWitnesses) witnesses_.pop_back();
    witnesses_.insert(witnesses_.begin(), std::move(text));
  }
  return true;
}

bool RegexTable::final_only(Rx r) {
  if (final_[r] >= 0) return final_[r] == 1;
  bool only = true;
  const auto reps = classes(r);
  for (const auto b : reps)
    if (live(derive(r, b))) {
      only = false;
      break;
    }
  final_[r] = only ? 1 : 0;
  return only;
}

// ---------------------------------------------------------------------------------------
// The pattern syntax.

namespace {

// The code points of a Unicode property as the u flag names it: "General_Category=Lu"
// (or "gc="), "Script=Greek" ("sc="), "Script_Extensions=Greek" ("scx="), or a lone name,
// a general category ("L", "Letter") or a binary property ("Alphabetic", "ASCII"); nullopt
// for a name ICU does not know.
std::optional<Ranges> property(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string alias(text);
  const auto eq = alias.find('=');
  UErrorCode err = U_ZERO_ERROR;
  USet* set = uset_openEmpty();
  auto apply = [&](const std::string& name, const std::string& value) {
    err = U_ZERO_ERROR;
    uset_clear(set);
    const icu::UnicodeString n = icu::UnicodeString::fromUTF8(name), v = icu::UnicodeString::fromUTF8(value);
    uset_applyPropertyAlias(set, n.getBuffer(), n.length(), v.getBuffer(), v.length(), &err);
    return U_SUCCESS(err);
  };
  bool ok = false;
  if (eq != std::string::npos) {
    const std::string name = alias.substr(0, eq), value = alias.substr(eq + 1);
    const bool known = name == "General_Category" || name == "gc" || name == "Script" || name == "sc" ||
                       name == "Script_Extensions" || name == "scx";
    ok = known && !value.empty() && apply(name, value);
  } else {
    ok = apply("General_Category", alias) || apply(alias, "");
  }
  std::optional<Ranges> out;
  if (ok) {
    out.emplace();
    const int32_t n = uset_getItemCount(set);
    for (int32_t k = 0; k < n; ++k) {
      UChar32 lo = 0, hi = 0;
      err = U_ZERO_ERROR;
      if (uset_getItem(set, k, &lo, &hi, nullptr, 0, &err) == 0 && U_SUCCESS(err))
        out->emplace_back(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
    }
  }
  uset_close(set);
  return out;
}

// What a piece of a pattern matches, by where it stands: q[2 * a + b] is its language
// where a tells that the piece starts at the start of the text and b that it ends at its
// end. Only the anchors "^" and "$" tell the four apart (they match the empty text there
// and nothing elsewhere), and every piece is monotone in a and b, which the rules of
// sequence and repetition below rely on. Outside searches all four are the same.
using Placed = std::array<Rx, 4>;
constexpr size_t kFF = 0, kFT = 1, kTF = 2, kTT = 3;

bool uniform(const Placed& q) { return q[0] == q[1] && q[0] == q[2] && q[0] == q[3]; }

struct PatternParser {
  RegexTable& t;
  std::string_view s;
  size_t i = 0;
  std::string error;
  bool ecma = false;  // ECMA-262 with the u flag: anchors, its "." and "\s", "[]"

  Placed all(Rx r) const { return {r, r, r, r}; }
  Placed cat(const Placed& x, const Placed& y) {
    if (uniform(x) && uniform(y)) return all(t.cat(x[0], y[0]));
    Placed out;
    for (size_t a = 0; a < 2; ++a)
      for (size_t b = 0; b < 2; ++b) {
        // Both pieces take text: x does not end at the end, y does not start at the start.
        // One is empty: the other stands where the pair does. (Monotonicity lets the first
        // term hold empty matches too.)
        Rx r = t.cat(x[2 * a], y[b]);
        if (t.nullable(x[2 * a])) r = t.alt(r, y[2 * a + b]);
        if (t.nullable(y[b])) r = t.alt(r, x[2 * a + b]);
        if (t.nullable(x[2 * a + b]) && t.nullable(y[2 * a + b])) r = t.alt(r, t.empty());
        out[2 * a + b] = r;
      }
    return out;
  }
  Placed alt(const Placed& x, const Placed& y) {
    if (uniform(x) && uniform(y)) return all(t.alt(x[0], y[0]));
    return {t.alt(x[0], y[0]), t.alt(x[1], y[1]), t.alt(x[2], y[2]), t.alt(x[3], y[3])};
  }
  // x{min,max} (no max: unbounded). Counted over the iterations that take text: the first
  // of them may stand at the start, the last at the end; the empty ones make up the count
  // where the piece may match the empty text somewhere in the run.
  Placed repeat(const Placed& x, uint32_t min, std::optional<uint32_t> max) {
    if (uniform(x)) return all(t.repeat(x[0], min, max));
    const Rx some = t.cat(t.codepoints(0, kMaxScalar), t.anything());
    Placed n;
    for (size_t k = 0; k < 4; ++k) n[k] = t.both(x[k], some);
    Placed out;
    for (size_t a = 0; a < 2; ++a)
      for (size_t b = 0; b < 2; ++b) {
        Rx r = (min == 0 || t.nullable(x[2 * a + b])) ? t.empty() : t.nothing();
        if (max && *max == 0) {
          out[2 * a + b] = r;
          continue;
        }
        const bool fill = t.nullable(x[2 * a]) || t.nullable(x[b]);
        const uint32_t lo = fill ? 1 : std::max<uint32_t>(min, 1);
        if (lo <= 1) r = t.alt(r, n[2 * a + b]);
        if (!max || *max >= 2) {
          const uint32_t mid_lo = lo > 2 ? lo - 2 : 0;
          const std::optional<uint32_t> mid_hi = max ? std::optional<uint32_t>(*max - 2) : std::nullopt;
          r = t.alt(r, t.cat(n[2 * a], t.cat(t.repeat(n[kFF], mid_lo, mid_hi), n[b])));
        }
        out[2 * a + b] = r;
      }
    return out;
  }

  bool done() const { return i >= s.size(); }
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message) + " at " + std::to_string(i);
    return false;
  }

  // One UTF-8 scalar from the pattern text.
  std::optional<uint32_t> scalar() {
    const auto c = static_cast<uint8_t>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    i += n;
    return v;
  }

  std::optional<uint32_t> hex(size_t digits) {
    if (i + digits > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const char c = s[i + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return std::nullopt;
    }
    i += digits;
    return v;
  }

  // After a backslash: a class escape (ranges) or one scalar.
  bool escape(Ranges& ranges, std::optional<uint32_t>& single, bool in_class = false) {
    if (done()) return fail("dangling backslash");
    const char c = s[i++];
    const Ranges digits{{'0', '9'}}, word{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
    const Ranges space = ecma ? Ranges{{'\t', '\r'}, {' ', ' '}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A},
                                       {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}}
                              : Ranges{{'\t', '\r'}, {' ', ' '}};
    switch (c) {
      case 'd': ranges = digits; return true;
      case 'D': ranges = complement(digits); return true;
      case 'w': ranges = word; return true;
      case 'W': ranges = complement(word); return true;
      case 's': ranges = space; return true;
      case 'S': ranges = complement(space); return true;
      case 'n': single = '\n'; return true;
      case 't': single = '\t'; return true;
      case 'r': single = '\r'; return true;
      case 'f': single = '\f'; return true;
      case 'v': single = '\v'; return true;
      case '0': single = 0; return true;
      case 'p':
      case 'P': {
        if (!ecma || done() || s[i] != '{') return fail("unsupported escape");
        const size_t close = s.find('}', i);
        if (close == std::string_view::npos) return fail("bad property escape");
        const auto found = property(s.substr(i + 1, close - i - 1));
        if (!found) return fail("unknown property");
        i = close + 1;
        ranges = c == 'P' ? complement(*found) : *found;
        return true;
      }
      case 'b':
        if (!ecma || !in_class) return fail("unsupported escape");
        single = '\b';
        return true;
      case 'x': single = hex(2); return single ? true : fail("bad \\x escape");
      case 'u':
        if (ecma && !done() && s[i] == '{') {
          const size_t close = s.find('}', i);
          if (close == std::string_view::npos || close == i + 1 || close - i - 1 > 6) return fail("bad \\u escape");
          const size_t from = ++i;
          single = hex(close - from);
          if (!single || *single > kMaxScalar) return fail("bad \\u escape");
          ++i;
          return true;
        }
        single = hex(4);
        if (!single) return fail("bad \\u escape");
        // With the u flag a surrogate pair written as two escapes is one character.
        if (ecma && *single >= 0xD800 && *single <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          const size_t at = i;
          i += 2;
          const auto low = hex(4);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            single = 0x10000 + ((*single - 0xD800) << 10) + (*low - 0xDC00);
            return true;
          }
          i = at;
        }
        return true;
      case 'U': single = hex(8); return single ? true : fail("bad \\U escape");
      default:
        if (std::isalnum(static_cast<unsigned char>(c))) return fail("unsupported escape");
        single = static_cast<uint8_t>(c);
        return true;
    }
  }

  std::optional<Rx> klass(bool dotall) {
    (void)dotall;
    bool negated = false;
    if (!done() && s[i] == '^') negated = true, ++i;
    Ranges ranges;
    bool first = true;
    while (true) {
      if (done()) return fail("unclosed class"), std::nullopt;
      if (s[i] == ']' && (!first || ecma)) {
        ++i;
        break;
      }
      first = false;
      std::optional<uint32_t> lo;
      if (s[i] == '\\') {
        ++i;
        Ranges r;
        if (!escape(r, lo, true)) return std::nullopt;
        if (!lo) {
          ranges.insert(ranges.end(), r.begin(), r.end());
          continue;
        }
      } else {
        lo = scalar();
        if (!lo) return fail("bad UTF-8"), std::nullopt;
      }
      uint32_t hi = *lo;
      if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
        ++i;
        std::optional<uint32_t> h;
        if (s[i] == '\\') {
          ++i;
          Ranges r;
          if (!escape(r, h, true)) return std::nullopt;
          if (!h) return fail("class range to a class"), std::nullopt;
        } else {
          h = scalar();
        }
        if (!h || *h < *lo) return fail("bad class range"), std::nullopt;
        hi = *h;
      }
      ranges.emplace_back(*lo, hi);
    }
    return t.char_class(negated ? complement(ranges) : normalise(ranges));
  }

  std::optional<Placed> atom(bool dotall) {
    const char c = s[i];
    if (c == '(') {
      ++i;
      bool inner_dotall = dotall;
      if (i < s.size() && s[i] == '?') {
        ++i;
        if (i < s.size() && s[i] == ':') {
          ++i;
        } else if (ecma && i + 1 < s.size() && s[i] == '<' && s[i + 1] != '=' && s[i + 1] != '!') {
          // A named group matches what its body matches.
          const size_t close = s.find('>', i);
          if (close == std::string_view::npos) return fail("unclosed group name"), std::nullopt;
          i = close + 1;
        } else if (i + 1 < s.size() && s[i] == 's' && s[i + 1] == ':') {
          inner_dotall = true, i += 2;
        } else {
          return fail("unsupported group"), std::nullopt;
        }
      }
      auto inner = alternation(inner_dotall);
      if (!inner) return std::nullopt;
      if (done() || s[i] != ')') return fail("unclosed group"), std::nullopt;
      ++i;
      return inner;
    }
    if (c == '[') {
      ++i;
      const auto k = klass(dotall);
      if (!k) return std::nullopt;
      return all(*k);
    }
    if (c == '.') {
      ++i;
      if (dotall) return all(t.codepoints(0, kMaxScalar));
      // ECMA's "." leaves out every line terminator.
      return all(t.char_class(complement(ecma ? Ranges{{'\n', '\n'}, {'\r', '\r'}, {0x2028, 0x2029}} : Ranges{{'\n', '\n'}})));
    }
    if (c == '^' || c == '$') {
      ++i;
      // In a search "^" holds only at the start of the text and "$" only at its end; a
      // grammar's terminal matches whole texts anyway.
      if (!ecma) return all(t.empty());
      return c == '^' ? Placed{t.nothing(), t.nothing(), t.empty(), t.empty()}
                      : Placed{t.nothing(), t.empty(), t.nothing(), t.empty()};
    }
    if (c == '\\') {
      ++i;
      Ranges r;
      std::optional<uint32_t> single;
      if (!escape(r, single)) return std::nullopt;
      return all(single ? t.codepoints(*single, *single) : t.char_class(r));
    }
    if (c == '*' || c == '+' || c == '?' || c == '{' || c == ')' || c == '|')
      return fail("misplaced operator"), std::nullopt;
    const auto v = scalar();
    if (!v) return fail("bad UTF-8"), std::nullopt;
    return all(t.codepoints(*v, *v));
  }

  // {m}, {m,}, {m,n}; false when the brace starts no count (then it is a literal).
  bool count(uint32_t& min, std::optional<uint32_t>& max) {
    size_t j = i + 1;
    auto number = [&](std::optional<uint32_t>& out) {
      size_t start = j;
      uint64_t v = 0;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) v = v * 10 + (s[j++] - '0');
      if (j == start || v > 100000) return false;
      out = static_cast<uint32_t>(v);
      return true;
    };
    std::optional<uint32_t> lo;
    if (!number(lo)) return false;
    if (j < s.size() && s[j] == '}') {
      min = *lo, max = *lo, i = j + 1;
      return true;
    }
    if (j >= s.size() || s[j] != ',') return false;
    ++j;
    std::optional<uint32_t> hi;
    if (j < s.size() && s[j] == '}') {
      min = *lo, max.reset(), i = j + 1;
      return true;
    }
    if (!number(hi) || j >= s.size() || s[j] != '}') return false;
    min = *lo, max = *hi, i = j + 1;
    return true;
  }

  std::optional<Placed> quantified(bool dotall) {
    const bool assertion = !done() && ecma && (s[i] == '^' || s[i] == '$');
    auto a = atom(dotall);
    if (!a) return std::nullopt;
    Placed r = *a;
    while (!done()) {
      const char c = s[i];
      uint32_t min = 0;
      std::optional<uint32_t> max;
      if (assertion && (c == '*' || c == '+' || c == '?' || c == '{')) return fail("quantified assertion"), std::nullopt;
      if (c == '*') r = repeat(r, 0, std::nullopt), ++i;
      else if (c == '+') r = repeat(r, 1, std::nullopt), ++i;
      else if (c == '?') r = repeat(r, 0, 1), ++i;
      else if (c == '{' && count(min, max)) {
        if (max && *max < min) return fail("bad repetition count"), std::nullopt;
        r = repeat(r, min, max);
      } else break;
      if (!done() && s[i] == '?') ++i;  // a non-greedy mark changes nothing for whole-text matching
    }
    return r;
  }

  std::optional<Placed> sequence(bool dotall) {
    Placed r = all(t.empty());
    while (!done() && s[i] != '|' && s[i] != ')') {
      auto q = quantified(dotall);
      if (!q) return std::nullopt;
      r = cat(r, *q);
    }
    return r;
  }

  std::optional<Placed> alternation(bool dotall) {
    auto r = sequence(dotall);
    if (!r) return std::nullopt;
    while (!done() && s[i] == '|') {
      ++i;
      auto b = sequence(dotall);
      if (!b) return std::nullopt;
      r = alt(*r, *b);
    }
    return r;
  }
};

}  // namespace

std::optional<Rx> RegexTable::parse(std::string_view pattern, bool dotall, std::string& error) {
  PatternParser p{*this, pattern, 0, {}};
  auto r = p.alternation(dotall);
  if (r && !p.done()) p.fail("unbalanced parenthesis"), r.reset();
  if (!r) return (error = p.error.empty() ? "invalid pattern" : p.error), std::nullopt;
  return (*r)[kTT];
}

std::optional<Rx> RegexTable::parse_search(std::string_view pattern, std::string& error) {
  PatternParser p{*this, pattern, 0, {}, true};
  auto r = p.alternation(false);
  if (r && !p.done()) p.fail("unbalanced parenthesis"), r.reset();
  if (!r) return (error = p.error.empty() ? "invalid pattern" : p.error), std::nullopt;
  // Some text before the match, after it, both or neither; the match sees which.
  const Rx any = star(codepoints(0, kMaxScalar));
  const auto& q = *r;
  if (uniform(q)) return cat(any, cat(q[kFF], any));
  return alt(alt(q[kTT], cat(q[kTF], any)), alt(cat(any, q[kFT]), cat(any, cat(q[kFF], any))));
}

}  // namespace fw::runtime::grammar
