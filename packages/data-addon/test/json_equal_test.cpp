// The one JSON equality: members compare by key in any order, items in order, and numbers
// only with numbers of their own kind, at any depth; and a value written as its text equals
// no tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_equal.h"
#include "test_json.h"

namespace data {
namespace {

using test::parse_json;

// Parses pairs of JSON texts into trees and asks json_equal about them, then sets parsed trees
// against values that hold only their written text. The first test is a table of pairs with the
// expected answer, the second covers written values, where neither side is parsed before
// comparing.
TEST(JsonEqual, ComparesMembersByKeyItemsInOrderAndNumbersByKind) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Kind follows spelling: 1 and 1.0 are the same amount yet unequal, also when nested.
  for (const Case& c : std::vector<Case>{
           {R"({"a":1,"b":"x"})", R"({"b":"x","a":1})", true},
           {R"({"a":{"p":[1,{"q":null,"r":true}],"s":2}})", R"({"a":{"s":2,"p":[1,{"r":true,"q":null}]}})", true},
           {"[]", "[]", true},
           {"{}", "{}", true},
           {R"("text")", R"("text")", true},
           {"-3", "-3", true},
           {"2.5", "2.5", true},
           {"1", "1.0", false},
           {"-1", "-1.0", false},
           {"0", "-0.0", false},
           {R"({"a":[1,2]})", R"({"a":[1.0,2]})", false},
           {R"({"a":{"b":1}})", R"({"a":{"b":1.0}})", false},
           {"[1,2]", "[2,1]", false},
           {R"([{"a":1},{"b":2}])", R"([{"b":2},{"a":1}])", false},
           {R"({"a":1})", R"({"a":1,"b":1})", false},
           {R"({"a":1,"b":1})", R"({"a":1})", false},
           {R"({"a":1})", R"({"b":1})", false},
           {"[1]", "[1,1]", false},
           {"[]", "{}", false},
           {"{}", "null", false},
           {"[]", "null", false},
           {"null", "{}", false},
           {R"({"a":null})", R"({"a":false})", false},
           {R"("1")", "1", false},
           {R"({"a":"1"})", R"({"a":1})", false},
       }) {
    const json::Value a = parse_json(c.a), b = parse_json(c.b);
    EXPECT_EQ(json_equal(a, b), c.equal) << c.a << " vs " << c.b;
    // Asked both ways round because a check that looked up only the left side's keys would call
    // {"a":1} equal to {"a":1,"b":1}.
    EXPECT_EQ(json_equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(JsonEqual, AWrittenValueEqualsItsOwnTextOnly) {
  const json::Value tree = parse_json(R"({"a":1})");
  // Same text as the tree above, so the refusals below come from how the value is held, not from
  // its content.
  const json::Value written = json::Value::written(R"({"a":1})");
  EXPECT_FALSE(json_equal(tree, written));
  EXPECT_FALSE(json_equal(written, tree));
  EXPECT_TRUE(json_equal(written, json::Value::written(R"({"a":1})")));
  EXPECT_FALSE(json_equal(written, json::Value::written(R"({"a":2})")));
}

}  // namespace
}  // namespace data
