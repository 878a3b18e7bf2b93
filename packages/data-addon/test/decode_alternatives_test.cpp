// An input decoded as one alternative of its module's action, and the action boxed for the
// second-level registry: the alternative keeps what the record read, a non-object is
// refused as the named struct variant, and each form of action decoder refuses an absent
// input in its own order.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <variant>
#include <vector>

#include "decode/alternatives.h"
#include "test_json.h"

namespace data {
namespace {

using test::parse_json;

struct Named {
  std::string name;
};
// A record declared over a plain struct, as modules declare their inputs.
struct NamedInput : Named {
  static constexpr auto json_record() {
    return decode::record<NamedInput>("Named", decode::field("name", &NamedInput::name));
  }
};
struct Count {
  uint64_t n = 0;
  static constexpr auto json_record() { return decode::record<Count>("Count", decode::field("n", &Count::n)); }
};
using Action = std::variant<Named, Count>;

// An action decoder over an input that is present.
decode::DecodeResult<Action> decode_by_value(size_t index, const json::Value& input) {
  switch (index) {
    case 0: return decode::as<Named, NamedInput>(input);
    case 1: return decode::as<Count>(input);
    default: return decode::refuse(decode::custom("unknown operation"));
  }
}
// One that looks at the index first and takes the input as it came.
decode::DecodeResult<Action> decode_by_pointer(size_t index, const json::Value* input) {
  if (index > 1) return decode::refuse(decode::custom("unknown operation"));
  if (input == nullptr) return decode::refuse(decode::missing_input());
  return decode_by_value(index, *input);
}

std::string refusal(const decode::DecodeResult<std::any>& r) { return r ? "<decoded>" : r.error().message; }

TEST(DecodeAlternatives, DecodesTheRecordAsItsAlternative) {
  auto named = decode_by_value(0, parse_json(R"({"name":"a"})"));
  ASSERT_TRUE(named.has_value());
  ASSERT_TRUE(std::holds_alternative<Named>(*named));
  EXPECT_EQ(std::get<Named>(*named).name, "a");
  auto count = decode_by_value(1, parse_json("[7]"));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(std::get<Count>(*count).n, 7u);
  auto boxed = decode::as<std::any, Count>(parse_json(R"({"n":3})"));
  ASSERT_TRUE(boxed.has_value());
  ASSERT_NE(std::any_cast<Count>(&*boxed), nullptr);
  EXPECT_EQ(std::any_cast<Count>(*boxed).n, 3u);
  EXPECT_EQ(decode::as<Count>(parse_json(R"({"n":-1})")).error().message,
            "invalid value: integer `-1`, expected usize");
}

TEST(DecodeAlternatives, AStructVariantTakesTheObjectFormOnly) {
  struct Case {
    std::string input, message;
  };
  for (const Case& c : std::vector<Case>{
           {"[4]", "invalid type: sequence, expected struct variant Action::Count"},
           {"4", "invalid type: integer `4`, expected struct variant Action::Count"},
           {"null", "invalid type: null, expected struct variant Action::Count"},
           {R"({"n":"x"})", "invalid type: string \"x\", expected usize"},
       }) {
    auto r = decode::as_struct_variant<std::any, Count>(parse_json(c.input), "Action::Count");
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
  }
  auto r = decode::as_struct_variant<std::any, Count>(parse_json(R"({"n":5})"), "Action::Count");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::any_cast<Count>(*r).n, 5u);
}

TEST(DecodeAlternatives, BoxedKeepsEachDecodersOrderOfRefusals) {
  const json::Value input = parse_json(R"({"name":"b"})");
  const json::Value empty = parse_json("{}");
  struct Case {
    decode::DecodeResult<std::any> (*decoder)(size_t, const json::Value*);
    size_t index;
    const json::Value* input;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {&decode::boxed<&decode_by_value>, 0, nullptr, "missing field `input`"},
           {&decode::boxed<&decode_by_value>, 5, nullptr, "missing field `input`"},
           {&decode::boxed<&decode_by_value>, 5, &input, "unknown operation"},
           {&decode::boxed<&decode_by_pointer>, 0, nullptr, "missing field `input`"},
           {&decode::boxed<&decode_by_pointer>, 5, nullptr, "unknown operation"},
           {&decode::boxed<&decode_by_pointer>, 1, &empty, "missing field `n`"},
       }) {
    EXPECT_EQ(refusal(c.decoder(c.index, c.input)), c.message) << c.index << (c.input ? " with input" : "");
  }
  for (auto* decoder : {&decode::boxed<&decode_by_value>, &decode::boxed<&decode_by_pointer>}) {
    auto r = decoder(0, &input);
    ASSERT_TRUE(r.has_value());
    const Action* action = std::any_cast<Action>(&*r);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(std::get<Named>(*action).name, "b");
  }
}

}  // namespace
}  // namespace data
