// The expression table: the byte classes a derivative is shared over. A lexer state fills
// the transitions of a whole class from one derivative, so a class that holds a byte whose
// derivative differs would send that byte to the wrong state.
#include <gtest/gtest.h>

#include <bitset>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "grammar/regex.h"

namespace fw::runtime::grammar {
namespace {

// Every byte kept in the class of `b` derives `r` as `b` does (interned: the same id).
void expect_classes_sound(RegexTable& t, Rx r, const std::string& what) {
  for (unsigned b = 0; b < 256; ++b) {
    std::bitset<256> same;
    same.set();
    t.keep_class_of(r, static_cast<uint8_t>(b), same);
    ASSERT_TRUE(same.test(b)) << what << ": byte " << b << " left out of its own class";
    const Rx want = t.derive(r, static_cast<uint8_t>(b));
    for (unsigned c = 0; c < 256; ++c) {
      if (!same.test(c)) continue;
      ASSERT_EQ(t.derive(r, static_cast<uint8_t>(c)), want) << what << ": bytes " << b << " and " << c;
    }
  }
}

TEST(RegexTable, ByteClassesShareTheirDerivative) {
  RegexTable t;
  std::string error;
  auto parse = [&](const std::string& p) {
    const auto r = t.parse(p, true, error);
    EXPECT_TRUE(r.has_value()) << p << ": " << error;
    return r.value_or(t.nothing());
  };
  // A counted text ended by a terminator that may not occur inside it (the form of a raw
  // string parameter), counts of multi-byte characters, a wide union (derived per class),
  // and intersections and complements whose classes refine their parts'.
  const Rx term = t.literal("\n</p>");
  const Rx early = t.cat(t.anything(), t.cat(term, t.cat(t.bytes(std::bitset<256>().set()), t.anything())));
  struct Case {
    std::string what;
    Rx rx;
  };
  const std::vector<Case> cases = {
      {"raw text of at most 40 characters", t.both(t.cat(parse("(?s:.){0,40}"), term), t.negate(early))},
      {"letters then an x", parse("[a-z]{2,5}x")},
      {"a starred union", parse("(ab|cd)*e")},
      {"Greek letters counted", parse("[α-ω]{1,3}|[0-9]+")},
      {"a wide union", parse("a1|b2|c3|d4|e5|f6|g7|h8|i9|j0")},
      {"digits but not 000", t.both(parse("[0-9]{3}"), t.negate(t.literal("000")))},
      {"a count inside a count", parse("(a[bc]{2}){2,3}")},
  };
  for (const auto& c : cases) {
    // The expression and its derivatives a few bytes deep, each over one byte per class.
    std::set<Rx> seen{c.rx};
    std::deque<std::pair<Rx, unsigned>> queue{{c.rx, 0}};
    while (!queue.empty()) {
      const auto [r, depth] = queue.front();
      queue.pop_front();
      expect_classes_sound(t, r, c.what);
      if (depth == 3) continue;
      for (unsigned b = 0; b < 256; ++b) {
        const Rx d = t.derive(r, static_cast<uint8_t>(b));
        if (d != t.nothing() && seen.insert(d).second) queue.emplace_back(d, depth + 1);
      }
    }
    EXPECT_FALSE(t.exhausted()) << c.what;
  }
}

}  // namespace
}  // namespace fw::runtime::grammar
