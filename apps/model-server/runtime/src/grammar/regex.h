// Regular expressions over bytes, matched by derivatives: every expression is interned in
// one table, so an expression is a small id and equal expressions share it. Intersection
// and complement are as cheap as union; a lexer state is a set of expression ids.
// The table is bounded: a counted repeat is one node (a counter), not its unrolled copies,
// and past its node or exploration budget (or when the caller cancels) the table stops
// growing and reports `exhausted()`; every answer it gives from then on is meaningless and
// the caller must give up on the grammar.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fw::runtime::grammar {

using Rx = uint32_t;

// How far one grammar's expressions may grow; the defaults keep a grammar well inside a
// quarter gigabyte.
struct RegexLimits {
  size_t max_nodes = 300'000;
  size_t max_derivatives = 1'500'000;
  size_t max_explored = 10'000;  // expressions one emptiness check may visit
  std::function<bool()> cancelled;  // polled now and then; true stops the table
};

class RegexTable {
 public:
  RegexTable();
  void set_limits(RegexLimits limits) { limits_ = std::move(limits); }
  // The budget ran out (or the caller cancelled): give the grammar up.
  bool exhausted() const { return exhausted_; }
  bool cancelled() const { return cancelled_; }
  size_t node_count() const { return nodes_.size(); }
  size_t derivative_count() const { return derivatives_.size(); }
  // A rough count of the bytes the table holds.
  size_t approximate_bytes() const;
  // Room for as many expressions and derivatives again, made now (at the end of
  // compilation) so that the first steps of matching do not rebuild the indexes of all of
  // them at once when they outgrow their room.
  void reserve_growth();
  Rx nothing() const { return 0; }
  Rx empty() const { return 1; }  // matches only the empty text
  Rx anything() const { return anything_; }  // every byte string
  Rx bytes(const std::bitset<256>& set);
  Rx byte(uint8_t b);
  Rx literal(std::string_view text);
  Rx cat(Rx a, Rx b);
  Rx alt(Rx a, Rx b);
  Rx both(Rx a, Rx b);  // intersection
  Rx negate(Rx a);
  Rx star(Rx a);
  Rx opt(Rx a) { return alt(empty(), a); }
  // a{min,max}; no max: a{min,}. A bounded count is one counter node, whatever its size.
  Rx repeat(Rx a, uint32_t min, std::optional<uint32_t> max);
  // Any UTF-8 text of one scalar value in [lo, hi].
  Rx codepoints(uint32_t lo, uint32_t hi);
  // One UTF-8 scalar value of the given sorted, disjoint ranges.
  Rx char_class(const std::vector<std::pair<uint32_t, uint32_t>>& ranges);

  bool nullable(Rx r) const { return nodes_[r].nullable; }
  Rx derive(Rx r, uint8_t b);
  // Clears from `bytes` every byte whose derivative of r may differ from its derivative by
  // `b` (the bytes left share it), so that one derivative serves a whole class.
  void keep_class_of(Rx r, uint8_t b, std::bitset<256>& bytes);
  // Whether some byte string matches (derivatives explored until a nullable one).
  bool live(Rx r);
  // Whether r matches nothing but possibly the empty text (no byte can extend it).
  bool final_only(Rx r);

  // Parses a regular expression in the common syntax (alternation, groups, classes,
  // escapes, quantifiers, (?s:...)); the result matches whole texts. nullopt + message.
  std::optional<Rx> parse(std::string_view pattern, bool dotall, std::string& error);
  // An ECMA-262 pattern (with the u flag) as a search: the texts of scalar values in which
  // it matches somewhere, "^" and "$" holding only at the text's ends wherever they stand.
  // Lookaround, backreferences and word boundaries are refused. nullopt + message.
  std::optional<Rx> parse_search(std::string_view pattern, std::string& error);

 private:
  // Repeat: kids[0]{min,max} with max >= 2 (a counter; its derivative counts down).
  enum class Kind : uint8_t { Nothing, Empty, Bytes, Cat, Alt, And, Not, Star, Repeat };
  struct Node {
    Kind kind;
    bool nullable;
    std::bitset<256> set;
    std::vector<Rx> kids;
    uint32_t min = 0, max = 0;
    bool plain = true;  // no intersection or complement inside: live unless it is nothing
  };
  Rx intern(Node n);
  Rx nary(Kind kind, std::vector<Rx> kids);
  Rx counter(Rx a, uint32_t min, uint32_t max);
  bool spend();  // one more unit of work; false once the budget is gone
  // The partition of the bytes into classes on which r's derivative is the same; one
  // representative byte per class.
  const std::vector<uint8_t>& classes(Rx r);
  uint32_t partition(Rx r);
  uint32_t intern_partition(const std::array<uint8_t, 256>& p);
  // The partition whose classes are the nonempty intersections of a's and b's classes.
  uint32_t refine(uint32_t a, uint32_t b);
  std::vector<uint32_t> partition_of_;  // per node, ~0u unknown
  std::vector<std::array<uint8_t, 256>> partitions_;
  std::vector<std::vector<uint8_t>> representatives_;
  std::vector<std::vector<std::bitset<256>>> class_sets_;  // per partition, the bytes of each class
  std::unordered_map<uint64_t, uint32_t> refined_;         // refine's answers, by the pair
  size_t class_count_ = 0;
  std::map<std::array<uint8_t, 256>, uint32_t> partition_index_;
  RegexLimits limits_;
  bool exhausted_ = false;
  bool cancelled_ = false;
  size_t work_ = 0;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, Rx> index_;
  std::unordered_map<uint64_t, Rx> derivatives_;
  std::vector<int8_t> live_;   // -1 unknown, 0 dead, 1 live
  // The texts that the latest searches found to lead an expression to a live one, latest
  // first: tried on the next expression before a search (kept short, so that a failed try
  // costs little).
  static constexpr size_t kWitnesses = 4;
  static constexpr size_t kMostWitnessBytes = 64;
  std::vector<std::string> witnesses_;
  std::vector<int8_t> final_;  // -1 unknown
  Rx anything_ = 0;
};

}  // namespace fw::runtime::grammar
