// Regular expressions over bytes, matched by derivatives: every expression is interned in
// one table, so an expression is a small id and equal expressions share it. Intersection
// and complement are as cheap as union; a lexer state is a set of expression ids.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fw::runtime::grammar {

using Rx = uint32_t;

class RegexTable {
 public:
  RegexTable();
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
  // a{min,max}; no max: a{min,}.
  Rx repeat(Rx a, uint32_t min, std::optional<uint32_t> max);
  // Any UTF-8 text of one scalar value in [lo, hi].
  Rx codepoints(uint32_t lo, uint32_t hi);
  // One UTF-8 scalar value of the given sorted, disjoint ranges.
  Rx char_class(const std::vector<std::pair<uint32_t, uint32_t>>& ranges);

  bool nullable(Rx r) const { return nodes_[r].nullable; }
  Rx derive(Rx r, uint8_t b);
  // Whether some byte string matches (derivatives explored until a nullable one).
  bool live(Rx r);
  // Whether r matches nothing but possibly the empty text (no byte can extend it).
  bool final_only(Rx r);

  // Parses a regular expression in the common syntax (alternation, groups, classes,
  // escapes, quantifiers, (?s:...)); the result matches whole texts. nullopt + message.
  std::optional<Rx> parse(std::string_view pattern, bool dotall, std::string& error);

 private:
  enum class Kind : uint8_t { Nothing, Empty, Bytes, Cat, Alt, And, Not, Star };
  struct Node {
    Kind kind;
    bool nullable;
    std::bitset<256> set;
    std::vector<Rx> kids;
  };
  Rx intern(Node n);
  Rx nary(Kind kind, std::vector<Rx> kids);
  std::vector<Node> nodes_;
  std::unordered_map<std::string, Rx> index_;
  std::unordered_map<uint64_t, Rx> derivatives_;
  std::vector<int8_t> live_;   // -1 unknown, 0 dead, 1 live
  std::vector<int8_t> final_;  // -1 unknown
  Rx anything_ = 0;
};

}  // namespace fw::runtime::grammar
