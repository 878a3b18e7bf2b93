// JSON schemas through the grammar engine: every keyword holds (none is dropped beside
// another), what cannot be expressed is refused, and the official test suite's instances
// are accepted exactly when they are valid.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "json/reader.h"
#include "model_runtime/grammar.h"

namespace fw::runtime {
namespace {

// Compiles JSON schemas into grammars and checks which texts the resulting matchers take. A
// vocabulary with one token per byte lets schemas be tried on plain text without a real tokenizer:
// compile() builds a matcher, judge() runs one text on a clone of it, and check() does both for a
// table of cases. Schemas that cannot be served must fail when they are compiled, and the tests
// look at that through GrammarMatcher::compile itself. The last test runs an external schema
// suite, found through environment variables, against pinned lists of its groups.
enum class Verdict { accepted, refused, prefix };

// Token ids 0 to 255 are the bytes themselves and id 256, passed as the last argument, ends the
// sequence. The static is built on the first call and shared by the matchers afterwards.
std::shared_ptr<const GrammarVocabulary> byte_vocabulary() {
  static const auto v = [] {
    std::vector<std::string> tokens;
    // The count and character form makes a string of length one for byte 0 too, which a plain C
    // string would turn into an empty one.
    for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
    tokens.emplace_back("");  // end of sequence
    return GrammarVocabulary::from_tokens(tokens, {}, 256);
  }();
  return v;
}

// Consuming bytes advances a matcher, so the text runs on a clone and proto stays at its start for
// the next text. A text is refused as soon as its bytes cannot continue the grammar. It is a
// prefix when all of them fit but the value is not finished, as with an object whose closing brace
// has yet to come.
Verdict judge(GrammarMatcher& proto, const std::string& text) {
  auto m = proto.clone();
  if (!m->consume_bytes(text)) return Verdict::refused;
  return m->accepting() ? Verdict::accepted : Verdict::prefix;
}

// A refusal becomes null and its error is dropped; tests that look at the code or message call
// GrammarMatcher::compile themselves.
std::unique_ptr<GrammarMatcher> compile(const std::string& grammar) {
  auto m = GrammarMatcher::compile(grammar, byte_vocabulary());
  return m ? std::move(*m) : nullptr;
}

struct Case {
  std::string schema;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;  // refused, or left unfinished
};

// The prefix is the grammar text in front of the schema, which the raw string test replaces with
// its own rules. A schema that does not compile ends this call at the ASSERT, so the rest of its
// table is not judged, while the calling test goes on.
void check(const std::vector<Case>& cases, const std::string& prefix = "start: %json ", const std::string& suffix = "") {
  for (const auto& c : cases) {
    auto m = compile(prefix + c.schema);
    ASSERT_TRUE(m) << c.schema;
    for (const auto& t : c.accepted) EXPECT_EQ(judge(*m, t), Verdict::accepted) << c.schema << "\n  text: " << t;
    // Compared with accepted and not with refused, because an unfinished text such as a value that
    // still lacks an item is equally not valid.
    for (const auto& t : c.refused) EXPECT_NE(judge(*m, t + suffix), Verdict::accepted) << c.schema << "\n  text: " << t;
  }
}

// Many rows rest on the rule that a keyword for one type says nothing about the others. Under
// {"anyOf":[{"type":"integer"},{"minimum":2}]} the text 1 passes by the first branch and 2.5 by
// the second; "x" passes too, because minimum does not concern strings; 1.5 passes neither. For
// the same reason {"allOf":[{"maximum":30},{"minimum":20}]} takes "x".
TEST(JsonSchema, KeywordsBesideABranchOrAListHoldToo) {
  // A value that meets two oneOf branches is refused: with {"const":5} beside {"enum":[5,6]}, 5
  // meets both and 6 just the second. With the array branches [] is accepted, because the second
  // one needs an item. Equality is by value, so excluding 0 excludes -0, and excluding 1 excludes
  // 1.0 and 1.000. A closed object looks at the properties of its own schema: b is declared in an
  // allOf member, and {"b":1} is refused all the same.
  check({
      // Siblings of anyOf go into every branch.
      {R"({"type":"object","anyOf":[{"required":["a"]}]})", {R"({"a":1})", R"({"a":"x","b":2})"}, {R"("a")", "{}", "1"}},
      // Members are written in the order the schema declares them, in every branch alike.
      {R"({"properties":{"a":{"type":"integer"},"content":{"type":"string"},"children":{"type":"array"}},
           "anyOf":[{"required":["children"]},{"required":["content"]}]})",
       {R"({"a":1,"content":"x"})", R"({"content":"x"})", R"({"a":1,"children":[]})", R"({"content":"x","children":[]})"},
       {R"({"a":1})", "{}"}},
      {R"({"type":"string","anyOf":[{"maxLength":2},{"minLength":4}]})", {R"("ab")", R"("abcd")"}, {R"("abc")", "3"}},
      {R"({"anyOf":[{"type":"integer"},{"minimum":2}]})", {"1", "2.5", "3", R"("x")"}, {"1.5"}},
      // enum and const are filtered by the keywords beside them.
      {R"({"type":"string","enum":["a",1,null]})", {R"("a")"}, {"1", "null"}},
      {R"({"enum":["ab","abc"],"maxLength":2})", {R"("ab")"}, {R"("abc")"}},
      {R"({"const":3,"minimum":2})", {"3"}, {"2"}},
      // A $ref target meets its siblings; allOf members meet each other.
      {R"({"$defs":{"p":{"type":"object","properties":{"a":{"type":"integer"}}}},"$ref":"#/$defs/p","required":["a"]})",
       {R"({"a":1})"}, {"{}", R"({"a":"x"})"}},
      {R"({"allOf":[{"type":"string"},{"maxLength":2}]})", {R"("ab")"}, {R"("abc")", "1"}},
      {R"({"allOf":[{"properties":{"a":{"type":"integer"}},"required":["a"]},{"properties":{"a":{"minimum":5}}}]})",
       {R"({"a":5})"}, {R"({"a":4})", "{}"}},
      {R"({"allOf":[{"maximum":30},{"minimum":20}]})", {"20", "25.5", "30", R"("x")"}, {"19", "31", "30.5"}},
      {R"({"type":"object","properties":{"a":{}},"additionalProperties":false,"allOf":[{"properties":{"b":{}}}]})",
       {R"({"a":1})"}, {R"({"b":1})"}},
      // oneOf is served where its branches cannot overlap.
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", {R"("x")", "1"}, {"null"}},
      {R"({"oneOf":[{"type":"object","properties":{"k":{"const":"a"},"x":{"type":"integer"}},"required":["k"]},
                    {"type":"object","properties":{"k":{"const":"b"},"y":{"type":"string"}},"required":["k"]}]})",
       {R"({"k":"a","x":1})", R"({"k":"b","y":"z"})"}, {R"({"k":"c"})", R"({"k":"a","x":"s"})"}},
      // Branches that may overlap are cut apart where the overlap is known: listed values
      // another branch takes too are dropped from both, and branches whose conjunction
      // admits nothing are apart.
      {R"({"oneOf":[{"enum":["always","never"]},{"properties":{"a":{"type":"boolean"}},"additionalProperties":false}]})",
       {R"({"a":true})", "{}", "1", R"("other")"}, {R"("always")", R"("never")", R"({"a":1})"}},
      {R"({"oneOf":[{"enum":[1,2,"x"]},{"type":"integer"}]})", {R"("x")", "3", "-1"}, {"1", "2", "null"}},
      {R"({"oneOf":[{"const":5},{"enum":[5,6]}]})", {"6"}, {"5"}},
      {R"({"type":"array","oneOf":[{"items":[{"const":"always"}],"maxItems":1},{"items":[{"const":"never"}],"minItems":1,"maxItems":1}]})",
       {"[]", R"(["always"])", R"(["never"])"}, {R"(["x"])", R"(["always","never"])"}},
      // not of a type, a const or an enum.
      {R"({"not":{"type":"integer"}})", {R"("x")", "1.5", "null"}, {"1", "-3"}},
      {R"({"type":"string","not":{"enum":["a","b"]}})", {R"("c")", R"("ab")"}, {R"("a")", R"("b")"}},
      {R"({"type":"integer","not":{"const":0}})", {"1", "-1"}, {"0", "-0"}},
      {R"({"type":"number","not":{"const":1}})", {"2", "1.5"}, {"1", "1.0", "1.000"}},
  });
}

// Distinct items are written wherever the items come from finite sets: the grammar keeps
// the set of values written so far. Equal values (1 and 1.0, members in any order) count once.
TEST(JsonSchema, UniqueItemsHoldOverFiniteSetsOfValues) {
  // The set of items is worked out before uniqueness is applied. In {"enum":[1,1.0,2]} the first
  // two are one value, so [1,2] is the longest list. Under the oneOf of [a,b] and [b,c] the value
  // b meets both branches, which leaves a and c. With maxLength 1 the listed "bb" drops out, and
  // ["a"] is all that remains. Free strings work with maxItems 1, since a single item cannot
  // repeat. Booleans with null have three values, so minItems 3 asks for all of them in some
  // order.
  check({
      {R"({"type":"array","items":{"enum":["a","b","c"]},"uniqueItems":true})",
       {"[]", R"(["a"])", R"(["a","b"])", R"(["c","b","a"])"}, {R"(["a","a"])", R"(["a","b","a"])", R"(["d"])", R"(["a","b","c","a"])"}},
      {R"({"type":"array","items":{"type":"boolean"},"uniqueItems":true})",
       {"[]", "[true,false]", "[false]"}, {"[true,true]", "[false,true,false]", "[null]"}},
      {R"({"type":"array","items":{"type":["boolean","null"]},"uniqueItems":true,"minItems":3})",
       {"[null,true,false]", "[false,null,true]"}, {"[null,true]", "[null,true,null]"}},
      {R"({"type":"array","items":{"enum":[1,1.0,2]},"uniqueItems":true})", {"[1,2]", "[2]"}, {"[1,1]", "[2,2]", "[1,2,1]"}},
      {R"({"type":"array","items":{"enum":[{"a":1,"b":2},{"b":2,"a":1},[1]]},"uniqueItems":true})",
       {R"([{"a":1,"b":2},[1]])"}, {R"([{"a":1,"b":2},{"b":2,"a":1}])", "[[1],[1]]"}},
      // A prefix and the items after it share one set.
      {R"({"type":"array","prefixItems":[{"const":"x"}],"items":{"enum":["x","y"]},"uniqueItems":true})",
       {R"(["x"])", R"(["x","y"])"}, {R"(["x","x"])", R"(["y"])", R"(["x","y","y"])"}},
      {R"({"type":"array","items":{"enum":["none","all","multiple","single"]},"uniqueItems":true,"minItems":4,"maxItems":4})",
       {R"(["single","none","all","multiple"])"}, {R"(["none","all","multiple","none"])", R"(["none","all","multiple"])"}},
      // Values listed in branches, kept only where the item is valid.
      {R"({"type":"array","items":{"anyOf":[{"enum":["a"]},{"const":"b"}]},"uniqueItems":true})", {R"(["b","a"])"}, {R"(["b","b"])"}},
      {R"({"type":"array","items":{"oneOf":[{"enum":["a","b"]},{"enum":["b","c"]}]},"uniqueItems":true})",
       {R"(["a","c"])"}, {R"(["b"])", R"(["c","c"])"}},
      {R"({"type":"array","items":{"type":"string","enum":["a","bb"],"maxLength":1},"uniqueItems":true})", {R"(["a"])"}, {R"(["bb"])", R"(["a","a"])"}},
      {R"({"type":"array","items":{"type":"string"},"uniqueItems":true,"maxItems":1})", {R"(["x"])", "[]"}, {R"(["x","y"])"}},
  });
  // The first two schemas have items that are not listed one by one: a range from 0 to 3 is
  // finite, but it is refused like free strings. The third asks for three different items out of
  // two values, which nothing can meet. The fourth sets contains beside uniqueItems, and that pair
  // is refused even over a listed set.
  for (const char* schema : {
           R"({"type":"array","items":{"type":"string"},"uniqueItems":true})",
           R"({"type":"array","items":{"type":"integer","minimum":0,"maximum":3},"uniqueItems":true})",
           R"({"type":"array","items":{"enum":["a","b"]},"uniqueItems":true,"minItems":3})",
           R"({"type":"array","items":{"enum":["a","b"]},"uniqueItems":true,"contains":{"const":"a"}})",
       })
    EXPECT_FALSE(GrammarMatcher::compile(std::string("start: %json ") + schema, byte_vocabulary()).has_value()) << schema;
  // A set of values too large to track is refused, not served loosely.
  std::string many = R"({"type":"array","uniqueItems":true,"items":{"enum":[)";
  // Appends the numbers 0 to 39 with a comma before all but the first. Remembering which of 40
  // values were written could take 2^40 different sets, against 16 for the four values of the
  // longest enum above. The closing text below ends the enum, the items schema and the whole
  // schema.
  for (int i = 0; i < 40; ++i) many += (i ? "," : "") + std::to_string(i);
  EXPECT_FALSE(GrammarMatcher::compile("start: %json " + many + "]}}", byte_vocabulary()).has_value());
}

// "unevaluatedProperties"/"unevaluatedItems" see what their own schema and the schemas
// applied in place to the same value evaluate: allOf, $ref, the branch of a oneOf or anyOf
// that holds, if with then or else (a failed condition evaluates nothing), dependent schemas
// of present members; never a sibling's.
TEST(JsonSchema, UnevaluatedMembersAndItemsSeeTheirOwnScope) {
  // In the row with if, {"t":1,"x":0} meets the condition, so the condition evaluates t and then
  // evaluates x. With {"t":2} the condition fails and evaluates nothing, so t itself is left over
  // and refused, while {"y":0} passes through else. In the rows with contains, ["abc"] passes in
  // the newer draft because the item found counts as evaluated and escapes maxLength 1; under
  // 2019-09 the same text is refused. [1] fails in both drafts for want of a string, and [1,"b"]
  // passes because maxLength does not concern numbers.
  check({
      {R"({"type":"object","properties":{"a":{}},"unevaluatedProperties":false})", {R"({"a":1})", "{}"}, {R"({"b":1})"}},
      {R"({"allOf":[{"properties":{"a":{"type":"integer"}}}],"properties":{"b":{}},"unevaluatedProperties":false})",
       {R"({"b":2,"a":1})"}, {R"({"c":1})", R"({"a":"x"})"}},
      {R"({"$defs":{"base":{"properties":{"id":{"type":"integer"}},"required":["id"]}},"$ref":"#/$defs/base",
           "properties":{"name":{"type":"string"}},"unevaluatedProperties":false})",
       {R"({"name":"x","id":1})", R"({"id":1})"}, {R"({"id":1,"x":1})", R"({"name":"x"})"}},
      // A sibling's members are not seen.
      {R"({"allOf":[{"properties":{"a":{}}},{"unevaluatedProperties":false}]})", {"{}", "1"}, {R"({"a":1})"}},
      {R"({"type":"object","oneOf":[{"properties":{"kind":{"const":"a"},"x":{}},"required":["kind"]},
                                    {"properties":{"kind":{"const":"b"},"y":{}},"required":["kind"]}],"unevaluatedProperties":false})",
       {R"({"kind":"a","x":1})", R"({"kind":"b","y":1})"}, {R"({"kind":"a","y":1})", R"({"kind":"b","x":1})"}},
      {R"({"type":"object","if":{"properties":{"t":{"const":1}},"required":["t"]},"then":{"properties":{"x":{}}},
           "else":{"properties":{"y":{}}},"unevaluatedProperties":false})",
       {R"({"t":1,"x":0})", R"({"y":0})", "{}"}, {R"({"t":1,"y":0})", R"({"x":0})", R"({"t":2})", R"({"t":2,"y":1})"}},
      {R"({"patternProperties":{"^x-":{}},"unevaluatedProperties":{"type":"integer"}})", {R"({"x-a":"s","b":1})"}, {R"({"b":"s"})"}},
      {R"({"allOf":[{"additionalProperties":{"type":"integer"}}],"unevaluatedProperties":false})", {R"({"a":1})"}, {R"({"a":"x"})"}},
      {R"({"type":"object","properties":{"a":{}},"dependentSchemas":{"a":{"properties":{"b":{}}}},"unevaluatedProperties":false})",
       {R"({"a":1,"b":2})", R"({"a":1})"}, {R"({"b":2})"}},
      {R"({"anyOf":[{"type":"object","properties":{"a":{}}},{"type":"array"}],"unevaluatedProperties":false})",
       {R"({"a":1})", "[]"}, {R"({"b":1})"}},
      {R"({"properties":{"a":{},"b":{}},"anyOf":[{"required":["a"]},{"required":["b"]}],"unevaluatedProperties":false})",
       {R"({"a":1,"b":1})", R"({"b":1})"}, {R"({"a":1,"c":1})"}},
      {R"({"enum":[{"a":1},{"b":1}],"properties":{"a":{}},"unevaluatedProperties":false})", {R"({"a":1})"}, {R"({"b":1})"}},
      {R"({"type":"array","prefixItems":[{"type":"integer"}],"unevaluatedItems":false})", {"[1]", "[]"}, {"[1,2]"}},
      {R"({"type":"array","allOf":[{"prefixItems":[true,true]}],"unevaluatedItems":{"type":"string"}})", {R"([1,2,"x"])"}, {"[1,2,3]"}},
      {R"({"type":"array","contains":{"type":"string"},"unevaluatedItems":{"type":"integer"}})", {R"(["a",1,"b"])"}, {R"(["a",null])", "[1]"}},
      // Draft 2019-09 counts no item a "contains" finds as evaluated.
      {R"({"type":"array","contains":{"type":"string"},"unevaluatedItems":{"maxLength":1}})", {R"(["abc"])", R"([1,"b"])"}, {"[1]"}},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","type":"array","contains":{"type":"string"},"unevaluatedItems":{"maxLength":1}})",
       {R"(["a"])", R"([1,"b"])"}, {R"(["abc"])", "[1]"}},
      {R"({"type":"array","items":{"type":"integer"},"unevaluatedItems":false})", {"[1,2]"}, {R"(["x"])"}},
      {R"({"type":"array","oneOf":[{"prefixItems":[{"const":1}],"minItems":1},{"prefixItems":[{"const":2},true],"minItems":1}],"unevaluatedItems":false})",
       {"[1]", "[2,5]"}, {"[1,5]", "[2,5,6]"}},
  });
}

// A oneOf whose unlisted branches may overlap is cut apart by complements: each branch less
// one of the ways the others fail (by type, a required member, a member's listed values, a
// member a closed object cannot share), through $ref, allOf and anyOf.
TEST(JsonSchema, OneOfOverlapsAreCutByComplements) {
  // A value must meet exactly one branch. With {"type":"integer"} beside {"minimum":2}, 1 meets
  // the first, 2.5 the second, 2 both and 1.5 neither. An empty object meets two closed objects
  // with optional members at once and is refused. In the row of k and n, {"k":"b"} fails the first
  // branch and meets the second, because n is absent. With the older boolean form, 1 fails "above
  // 1" and meets "at most 3", so it passes, while 2 meets both. A condition can also hold for lack
  // of anything to check: {"x":1} has no a, so dependentRequired holds and c is then required.
  check({
      {R"({"oneOf":[{"type":"object","properties":{"a":{"type":"boolean"}},"additionalProperties":false},
                    {"type":"object","properties":{"b":{"type":"boolean"}},"additionalProperties":false}]})",
       {R"({"a":true})", R"({"b":false})"}, {"{}", R"({"a":1})", R"({"a":true,"b":true})"}},
      {R"({"oneOf":[{"type":"object","properties":{"p":{"enum":[false]}},"additionalProperties":false},
                    {"type":"object","properties":{"p":{"enum":[true]},"q":{"type":"string"}},"additionalProperties":false}]})",
       {R"({"p":false})", R"({"p":true})", R"({"q":"x"})", R"({"p":true,"q":"x"})"}, {"{}", R"({"p":false,"q":"x"})"}},
      {R"({"type":"object","oneOf":[{"required":["a"]},{"required":["b"]}]})", {R"({"a":1})", R"({"b":1})"}, {R"({"a":1,"b":1})", "{}"}},
      {R"({"oneOf":[{"type":["string","null"]},{"type":["string","integer"]}]})", {"null", "1"}, {R"("x")", "true"}},
      {R"({"type":"object","oneOf":[{"properties":{"k":{"const":"a"}}},{"properties":{"n":{"type":"integer"}}}]})",
       {R"({"k":"b"})", R"({"k":"a","n":"x"})"}, {"{}", R"({"k":"a","n":1})", R"({"k":"b","n":"x"})"}},
      {R"({"$defs":{"s":{"type":"string"}},"oneOf":[{"$ref":"#/$defs/s"},{"type":["string","boolean"]}]})", {"true", "false"}, {R"("x")", "1"}},
      {R"({"type":"object","oneOf":[{"anyOf":[{"required":["a"]},{"required":["b"]}]},{"required":["c"]}]})",
       {R"({"a":1})", R"({"b":1})", R"({"c":1})"}, {R"({"a":1,"c":1})", R"({"b":1,"c":1})", "{}"}},
      // Bounds, lengths and counts have complements too; so does "not" of any such schema.
      {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", {"1", "2.5", "-3"}, {"2", "3", "1.5"}},
      {R"({"type":"string","oneOf":[{"minLength":2},{"maxLength":4}]})", {R"("a")", R"("abcde")"}, {R"("ab")", R"("abcd")"}},
      {R"({"oneOf":[{"type":"array","maxItems":1},{"type":"array","minItems":1}],"minItems":0})", {"[]", "[1,2]"}, {"[1]"}},
      {R"({"oneOf":[{"minimum":1,"exclusiveMinimum":true},{"maximum":3}]})", {"0", "4", "1"}, {"2", "3", "1.5"}},
      {R"({"not":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}})", {R"({"a":1})", "{}", "1"}, {R"({"a":"x"})"}},
      {R"({"not":{"anyOf":[{"type":"integer"},{"maxLength":2}]}})", {R"("abc")"}, {"1", R"("ab")", "1.5", "null"}},
      {R"({"type":"integer","if":{"minimum":1},"then":{"maximum":5},"else":{"minimum":-5}})", {"0", "-5", "5", "1"}, {"6", "-6"}},
      {R"({"oneOf":[{"type":"string"},{"pattern":"^a"}]})", {R"("b")", "1", R"("xa")"}, {R"("a")", R"("ab")"}},
      {R"({"type":"string","not":{"pattern":"b$"}})", {R"("ba")", R"("")"}, {R"("ab")", R"("b")"}},
      {R"({"type":"string","not":{"format":"ipv4"}})", {R"("x")", R"("1.2.3")"}, {R"("1.2.3.4")"}},
      {R"({"type":"object","if":{"dependentRequired":{"a":["b"]}},"then":{"required":["c"]},"else":{"maxProperties":2}})",
       {R"({"a":1})", R"({"c":1,"a":1,"b":1})", R"({"c":1})"}, {R"({"x":1})", R"({"a":1,"b":1})", R"({"a":1,"x":2,"y":3})"}},
      {R"({"type":"object","oneOf":[{"dependentSchemas":{"a":{"required":["b"]}}},{"required":["a"]}]})",
       {"{}", R"({"a":1})"}, {R"({"a":1,"b":1})"}},
      {R"({"type":"object","minProperties":1,"not":{"maxProperties":2}})", {R"({"a":1,"b":2,"c":3})"}, {R"({"a":1})", "{}"}},
      // The condition's complement goes through $ref too.
      {R"({"$defs":{"t":{"type":"object","required":["t"]}},"if":{"$ref":"#/$defs/t"},"then":{"required":["x"]}})",
       {R"({"t":1,"x":1})", "1", "{}"}, {R"({"t":1})"}},
  });
  // In the first schema the second branch takes any object, so just the objects with a member
  // other than a meet one branch alone, and that remainder is refused. In the second, multiples of
  // 2 meet both branches and would have to be cut out of all numbers. In the third, an unknown
  // format asserts nothing, so its negation leaves no value.
  for (const char* schema : {
           R"({"oneOf":[{"type":"object","properties":{"a":{}},"additionalProperties":false},{"type":"object","properties":{"b":{}}}]})",
           R"({"oneOf":[{"type":"number"},{"type":"number","multipleOf":2}]})",
           R"({"not":{"format":"x-unknown"}})",
       })
    EXPECT_FALSE(GrammarMatcher::compile(std::string("start: %json ") + schema, byte_vocabulary()).has_value()) << schema;
}

// A branch that refers back to the schema being compiled is not known while it is compiled:
// whether it meets another branch is then unknown, never "apart". Here {"a":"a"} and
// {"a":{}} meet both branches (the inner value meets the whole schema), so the oneOf
// refuses them; before, the check took the branches as disjoint and accepted both.
TEST(JsonSchema, AOneOfBranchThatRefersBackToTheWholeSchemaIsNeverTakenAsApart) {
  const std::string schema =
      R"({"oneOf":[{"required":["a"]},{"type":"object","properties":{"a":{"$ref":"#"}},"additionalProperties":false}]})";
  // Refusing the schema and serving it correctly are both allowed outcomes, so the texts are
  // judged only if it compiles.
  auto m = compile("start: %json " + schema);
  if (!m) return;  // refused as branches that may overlap: sound
  for (const char* invalid : {R"({"a":"a"})", R"({"a":{}})"}) EXPECT_NE(judge(*m, invalid), Verdict::accepted) << invalid;
  // "x" meets the first branch alone, since required does not concern strings. {} lacks a and
  // meets the second alone. For {"a":{"a":1}} work from the inside: 1 is valid, so {"a":1} meets
  // both branches and is not valid; the outer object therefore fails the second branch, meets the
  // first, and is valid.
  for (const char* valid : {R"("x")", "{}", R"({"a":{"a":1}})"}) EXPECT_EQ(judge(*m, valid), Verdict::accepted) << valid;
}

// References by anchor and by the document's own address; "$dynamicRef"/"$recursiveRef"
// where the document embeds no other resource, so the dynamic scope is the document itself.
TEST(JsonSchema, DynamicReferencesInOneDocumentLeadWhereTheirAnchorIs) {
  // The anchors lead back to the root in the first two rows, so the nested value has to meet the
  // whole schema again: data "x" is refused inside children just as it would be at the top. The
  // row with "$id":"#bool" uses the older form in which an id that is a bare fragment serves as an
  // anchor.
  check({
      {R"({"$id":"https://example.com/tree","$dynamicAnchor":"node","type":"object",
           "properties":{"data":{"type":"integer"},"children":{"type":"array","items":{"$dynamicRef":"#node"}}}})",
       {R"({"data":1,"children":[{"data":2,"children":[]}]})"}, {R"({"data":1,"children":[{"data":"x"}]})"}},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$recursiveAnchor":true,"type":"object",
           "properties":{"next":{"$recursiveRef":"#"},"v":{"type":"boolean"}}})",
       {R"({"next":{"next":{}},"v":true})"}, {R"({"next":{"v":1}})"}},
      {R"({"$defs":{"n":{"$anchor":"num","type":"number"}},"items":{"$ref":"#num"},"type":"array"})", {"[1,2.5]"}, {R"(["x"])"}},
      {R"({"$id":"https://example.com/root.json","$defs":{"s":{"type":"string"}},"$ref":"https://example.com/root.json#/$defs/s"})",
       {R"("x")"}, {"1"}},
      {R"({"definitions":{"b":{"$id":"#bool","type":"boolean"}},"properties":{"a":{"$ref":"#bool"}}})", {R"({"a":true})"}, {R"({"a":1})"}},
  });
  // A reference resolves against the address of the resource that holds it.
  check({
      {R"({"$defs":{"x":{"type":"string"}},"properties":{"p":{"$id":"http://example.com/p.json","$defs":{"x":{"type":"integer"}},"$ref":"#/$defs/x"}}})",
       {R"({"p":1})"}, {R"({"p":"s"})"}},
      {R"({"$id":"http://example.com/root.json","$defs":{"A":{"$id":"a.json","$defs":{"x":{"type":"integer"}},"$ref":"#/$defs/x"},"x":{"type":"string"}},"$ref":"a.json"})",
       {"1"}, {R"("s")"}},
      {R"({"$id":"http://e.com/r","$defs":{"B":{"$id":"b","$anchor":"n","type":"null"},"C":{"$anchor":"n","type":"boolean"}},
           "properties":{"x":{"$ref":"b#n"},"y":{"$ref":"#n"}}})",
       {R"({"x":null,"y":true})"}, {R"({"x":true})", R"({"y":null})"}},
      {R"({"$id":"http://e.com/dir/r.json","$defs":{"S":{"$id":"sub/s.json","type":"string"}},"items":{"$ref":"../dir/./sub/s.json"},"type":"array"})",
       {R"(["a"])"}, {"[1]"}},
      {R"({"$id":"urn:uuid:deadbeef-1234-ffff-ffff-4321feebdaed","properties":{"a":{"$ref":"#/$defs/s"}},"$defs":{"s":{"type":"string"}}})",
       {R"({"a":"x"})"}, {R"({"a":1})"}},
  });
  // The document holds no resource with this address. The reference must end in a refusal and not
  // in a grammar that takes any value in its place.
  EXPECT_FALSE(GrammarMatcher::compile(R"(start: %json {"$ref":"http://other.example.com/x.json"})", byte_vocabulary()).has_value());
  // Another resource inside the document: its dynamic scope depends on the way in.
  for (const char* schema : {
           R"({"$defs":{"inner":{"$id":"https://example.com/inner","$dynamicAnchor":"t","type":"string"}},"$dynamicAnchor":"t","items":{"$dynamicRef":"#t"}})",
           R"({"properties":{"a":{"$dynamicRef":"#missing"}}})",
       })
    EXPECT_FALSE(GrammarMatcher::compile(std::string("start: %json ") + schema, byte_vocabulary()).has_value()) << schema;
}

// The first group has no valid value at all: no integer lies between 1.5 and 1.9, and two required
// members cannot fit into a maximum of one. A refusal when compiling keeps such a schema from
// giving a matcher that can never finish. Other rows do have valid values that the engine does not
// express. Multiples of 3 depend on all digits of a number, unlike the multiples of 2 and 25
// served elsewhere, which the last one or two digits decide.
TEST(JsonSchema, UnsatisfiableOrInexpressibleSchemasAreRefused) {
  // The row with the lookahead uses the raw string delimiter j, because its pattern ends in a
  // parenthesis followed by a quote, which would close a plain raw string early.
  for (const char* schema : {
           R"({"const":1,"type":"string"})",
           R"({"type":"string","enum":[1,2]})",
           R"({"type":"object","required":["a"],"properties":{"a":false}})",
           R"({"type":"integer","minimum":5,"maximum":4})",
           R"({"type":"object","required":["a","b"],"maxProperties":1})",
           R"({"allOf":[{"type":"string"},{"type":"integer"}]})",
           R"({"type":"string","minLength":3,"maxLength":2})",
           R"({"type":"integer","minimum":1.5,"maximum":1.9})",
           // Branches that may overlap, keywords that cannot be built.
           R"({"oneOf":[{"type":"integer"},{"multipleOf":2}]})",
           R"({"type":"integer","oneOf":[{"multipleOf":2},{"minimum":4}]})",
           R"({"type":"integer","multipleOf":3})",
           R"({"type":"number","multipleOf":1.5})",
           R"({"not":{"type":"integer","multipleOf":2}})",
           R"({"type":"array","uniqueItems":true})",
           R"j({"type":"string","pattern":"a(?=b)"})j",
           R"({"type":"number","minimum":1e300})",
           // References that lead only to themselves.
           R"({"$ref":"#"})",
           R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})",
           R"({"allOf":[{"$ref":"#"}]})",
           // A value that must hold itself: no finite text.
           R"({"type":"object","properties":{"a":{"$ref":"#"}},"required":["a"]})",
       }) {
    const auto m = GrammarMatcher::compile(std::string("start: %json ") + schema, byte_vocabulary());
    EXPECT_FALSE(m.has_value()) << schema;
    // The expectation above does not stop the loop, so the error is read only when there is one.
    if (!m) {
      EXPECT_EQ(m.error().code, kErrGrammar);
    }
  }
}

// A keyword that asserts nothing is ignored at any depth (annotations, vendor keys, unknown
// names, draft 4's "id"), and every assertion beside it still holds.
TEST(JsonSchema, KeywordsThatAssertNothingAreIgnoredAtAnyDepth) {
  // The bounds between the ignored names still decide: {"a":6} breaks maximum 5, "xyz" breaks
  // maxLength 2, and an object without a is refused. The value of an unknown keyword is not
  // applied even when it looks like a schema: the branch with unknownKeyword takes 3 and does not
  // take "x". A title or an x- name inside not changes nothing about the type it excludes, so "x"
  // is refused there and 1 passes.
  check({
      {R"({"id":"http://x/s","type":"object","x-kubernetes-group-version-kind":[{"kind":"Pod"}],"self":{"href":"x"},
           "properties":{"a":{"type":"integer","readonly":true,"_format":"int","example":3,"javaType":"Long","maximum":5},
                         "b":{"type":"array","items":{"type":"string","$comment":"c","examples":["x"],"deprecated":true,
                                                      "readOnly":true,"default":"d","maxLength":2,"links":[{"rel":"self"}]}}},
           "required":["a"],"preferredOrder":["a","b"],"name":"thing","version":2})",
       {R"({"a":5})", R"({"a":-1,"b":["xy",""]})"}, {R"({"a":6})", R"({"b":[]})", R"({"a":1,"b":["xyz"]})", R"({"a":"1"})"}},
      // An annotation-only member of allOf or a branch adds nothing and takes nothing away.
      {R"({"allOf":[{"title":"t","x-note":1},{"type":"boolean"}]})", {"true"}, {"1"}},
      {R"({"anyOf":[{"type":"null","description":"none"},{"type":"integer","unknownKeyword":{"type":"string"}}]})",
       {"null", "3"}, {R"("x")"}},
      // Trivially true forms of keywords the engine does not compile.
      {R"({"type":"array","additionalItems":true,"unevaluatedItems":{},"items":{"type":"integer"}})", {"[1]"}, {R"(["x"])"}},
      {R"({"type":["integer","string"],"not":{"type":"string","title":"t","x-why":"no text"}})", {"1"}, {R"("x")"}},
  });
}

// The forms of drafts 4 to 2019-09: dependencies (both forms), the array form of items with
// additionalItems, the boolean exclusiveMinimum/exclusiveMaximum, definitions and id.
TEST(JsonSchema, OlderDraftsAreServed) {
  // Some rows work through two keywords at once. With b requiring a, and a allowing one member at
  // most, b can never be written: {"b":1} lacks a and {"a":1,"b":2} has two members. A condition
  // on an absent member holds, so {"x":1} without kind goes to then and passes. A then without an
  // if has no effect, and neither has additionalItems beside a single items schema. The boolean
  // exclusiveMaximum makes the bound 3 exclusive, which refuses 3.0 too. With minContains and
  // maxContains both 0, the items may be anything but null.
  check({
      {R"({"type":"object","properties":{"a":{},"b":{},"c":{}},"dependencies":{"a":["c"]}})",
       {"{}", R"({"a":1,"c":2})", R"({"b":1})", R"({"a":1,"b":2,"c":3})", R"({"c":1})"}, {R"({"a":1})", R"({"a":1,"b":2})"}},
      {R"({"type":"object","properties":{"a":{},"b":{"type":"integer"}},"dependencies":{"a":{"required":["b"],"properties":{"b":{"minimum":5}}}}})",
       {R"({"a":1,"b":5})", R"({"b":1})", "{}"}, {R"({"a":1})", R"({"a":1,"b":4})"}},
      {R"({"type":"object","properties":{"a":{},"b":{}},"dependentRequired":{"b":["a"]},"dependentSchemas":{"a":{"maxProperties":1}}})",
       {R"({"a":1})", "{}"}, {R"({"b":1})", R"({"a":1,"b":2})"}},
      {R"({"type":"object","properties":{"a":{}},"dependencies":{"a":false}})", {"{}"}, {R"({"a":1})"}},
      {R"({"type":"array","items":[{"type":"integer"},{"type":"string"}],"additionalItems":false})",
       {"[]", "[1]", R"([1,"x"])"}, {R"([1,"x",2])", R"(["x"])"}},
      {R"({"type":"array","items":[{"type":"integer"}],"additionalItems":{"type":"boolean"}})",
       {"[1]", "[1,true,false]"}, {"[1,2]", "[true]"}},
      {R"({"type":"array","items":[{"type":"integer"}]})", {"[1]", R"([1,"x",null])"}, {R"(["x"])"}},
      {R"({"type":"array","items":{"type":"integer"},"additionalItems":false})", {"[1,2,3]"}, {R"(["x"])"}},
      {R"({"maximum":3,"exclusiveMaximum":true})", {"2", "2.99"}, {"3", "3.0", "4"}},
      // if/then/else where the condition's failure can be written.
      {R"({"type":"object","properties":{"kind":{"enum":["a","b"]},"x":{},"y":{}},"if":{"properties":{"kind":{"const":"a"}}},
           "then":{"required":["x"]},"else":{"required":["y"]}})",
       {R"({"kind":"a","x":1})", R"({"kind":"b","y":1})", R"({"x":1})"}, {R"({"kind":"a","y":1})", R"({"kind":"b","x":1})", "{}"}},
      {R"({"if":{"type":"string"},"then":{"maxLength":2},"else":{"type":"integer"}})", {R"("ab")", "3"}, {R"("abc")", "null", "1.5"}},
      {R"({"type":"object","if":{"required":["a"]},"then":{"properties":{"b":{"type":"integer"}}},"properties":{"a":{},"b":{}}})",
       {R"({"a":1,"b":2})", R"({"b":"x"})"}, {R"({"a":1,"b":"x"})"}},
      {R"({"type":"string","then":{"maxLength":1}})", {R"("abc")"}, {}},
      // propertyNames holds for undeclared keys and declared ones alike.
      {R"j({"type":"object","propertyNames":{"pattern":"^[a-z]+$"}})j", {R"({"ab":1})", "{}"}, {R"({"aB":1})", R"({"1":2})"}},
      {R"({"type":"object","properties":{"Bad":{},"ok":{}},"propertyNames":{"maxLength":2}})", {R"({"ok":1})", R"({"xy":1})"},
       {R"({"Bad":1})", R"({"xyz":1})"}},
      {R"({"type":"object","propertyNames":false})", {"{}"}, {R"({"a":1})"}},
      // contains counts the items that meet it.
      {R"({"type":"array","items":{"type":"integer"},"contains":{"const":3}})", {"[3]", "[1,3]", "[3,3,2]"}, {"[]", "[1,2]", R"(["3"])"}},
      {R"({"type":"array","contains":{"type":"string"},"minContains":2,"maxContains":3})",
       {R"(["a","b"])", R"([1,"a",2,"b","c"])"}, {R"(["a"])", R"(["a","b","c","d"])", "[1,2]"}},
      {R"({"type":"array","prefixItems":[{"type":"boolean"}],"contains":{"type":"boolean"},"maxItems":2,"minContains":2})",
       {"[true,false]"}, {"[true]", "[true,1]", "[1,true]"}},
      {R"({"type":"array","contains":{"type":"null"},"minContains":0,"maxContains":0})", {"[]", "[1]"}, {"[null]", "[1,null]"}},
      {R"({"type":"object","propertyNames":{"enum":["x","y"]}})", {R"({"x":1,"y":2})", R"({"y":2})"}, {R"({"z":1})"}},
      {R"({"type":"integer","minimum":3,"exclusiveMinimum":true,"maximum":5,"exclusiveMaximum":false})", {"4", "5"}, {"3", "6"}},
      {R"({"id":"http://example.com/root.json","definitions":{"n":{"id":"#n","type":"integer"}},"properties":{"x":{"$ref":"#/definitions/n"}}})",
       {R"({"x":1})"}, {R"({"x":"1"})"}},
  });
}

// An assertion the engine cannot express is refused, and the refusal names the keyword and
// where it stands.
TEST(JsonSchema, RefusalsNameTheKeywordAndItsPlace) {
  // Each pair is a schema and a text that its refusal must contain. The place is a JSON pointer
  // from the root "#", in which a slash inside a member name is written ~1, so the member a/b
  // appears as a~1b. Some texts stop after the keyword and so leave the place open.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"properties":{"a":{"if":{"multipleOf":2},"then":{"maximum":2}}}})", R"(unsupported keyword "if" at #/properties/a)"},
      {R"({"$defs":{"x":{"$id":"https://example.com/x","$dynamicAnchor":"x"}},"type":"object","properties":{"a":{"$dynamicRef":"#x"}}})",
       R"(unsupported keyword "$dynamicRef" at #/properties/a)"},
      {R"({"items":{"anyOf":[{"properties":{"a":{}}},{"properties":{"b":{}}}],"unevaluatedProperties":false}})",
       R"(unsupported keyword "anyOf" at #/items: branches that may overlap)"},
      {R"({"type":"array","contains":{"multipleOf":2},"maxContains":1})", R"(unsupported keyword "maxContains" at #)"},
      {R"({"type":"array","contains":{"type":"integer"},"minContains":900,"maxContains":1000,"maxItems":4000})",
       R"(unsupported keyword "contains")"},
      {R"({"properties":{"a/b":{"type":"array","uniqueItems":true}}})", R"(unsupported keyword "uniqueItems" at #/properties/a~1b)"},
      {R"({"oneOf":[{"type":"integer"},{"multipleOf":2}]})", R"(unsupported keyword "oneOf" at #)"},
      {R"({"properties":{"n":{"type":"integer","multipleOf":7}}})", R"(unsupported keyword "multipleOf")"},
  };
  for (const auto& [schema, message] : cases) {
    const auto m = GrammarMatcher::compile("start: %json " + schema, byte_vocabulary());
    // Stops the test at a schema that compiles, because the lines below read the error, which
    // exists only after a refusal.
    ASSERT_FALSE(m.has_value()) << schema;
    EXPECT_EQ(m.error().code, kErrGrammar);
    EXPECT_NE(m.error().message.find(message), std::string::npos) << schema << "\n  " << m.error().message;
  }
}

// Bounds apply to the whole number and not to its first digits. Under "above -3 and below 120" the
// text -2 passes but -30 does not, although -30 is longer than the bound it breaks, and 99 passes
// while 1000 does not. A longer number can thus fall on either side, which is why the rows mix
// lengths and signs.
TEST(JsonSchema, NumbersKeepTheirBoundsAndMultiples) {
  // The written form matters as well as the value. An integer takes no fraction, so 1.0 is refused
  // between 1 and 7, and a number between 0 and 1 is not written with an exponent, so 1e0 is
  // refused while 1.000 passes. Trailing zeros do not change a multiple: 1.250 is a multiple of
  // 0.01 and 1.255 is not, and 4.0 is a multiple of 2. For multiples of 25 from 0 to 100, 5 fails
  // the multiple and 125 fails the bound.
  check({
      {R"({"type":"integer","minimum":1,"maximum":7})", {"1", "4", "7"}, {"0", "8", "-1", "10", "1.0"}},
      {R"({"type":"integer","exclusiveMinimum":-3,"exclusiveMaximum":120})", {"-2", "0", "119", "99"}, {"-3", "120", "-30", "1000"}},
      {R"({"type":"integer","minimum":-1000})", {"-1000", "-999", "0", "123456789012"}, {"-1001", "-10000"}},
      {R"({"type":"integer","maximum":-5})", {"-5", "-100"}, {"-4", "0", "5"}},
      {R"({"type":"number","minimum":0,"maximum":1})", {"0", "0.5", "1", "1.000", "-0"}, {"1.01", "-0.1", "2", "1e0"}},
      {R"({"type":"number","exclusiveMinimum":0,"exclusiveMaximum":1})", {"0.5", "0.0001"}, {"0", "0.0", "1", "1.0"}},
      {R"({"type":"number","minimum":1.25,"maximum":3.5})", {"1.25", "1.3", "3.5", "3.50", "2"}, {"1.2", "1.249", "3.51", "4"}},
      {R"({"type":"number","exclusiveMinimum":-1.5})", {"-1.4", "-1", "0", "7.25"}, {"-1.5", "-1.50", "-2"}},
      {R"({"type":"integer","multipleOf":2})", {"0", "2", "-4", "1234"}, {"1", "-3", "1235"}},
      {R"({"type":"integer","multipleOf":25,"minimum":0,"maximum":100})", {"0", "25", "75", "100"}, {"5", "125", "-25"}},
      {R"({"type":"number","multipleOf":0.01})", {"1", "1.5", "1.25", "1.250"}, {"1.255", "0.001"}},
      {R"({"type":"number","multipleOf":2})", {"4", "4.0", "-6"}, {"3", "4.5"}},
  });
}

TEST(JsonSchema, ObjectsCountTheirMembers) {
  check({
      {R"({"type":"object","minProperties":1,"maxProperties":2})", {R"({"a":1})", R"({"a":1,"b":2})"}, {"{}", R"({"a":1,"b":2,"c":3})"}},
      {R"({"type":"object","properties":{"a":{},"b":{}},"additionalProperties":false,"minProperties":1})",
       {R"({"a":1})", R"({"b":1})", R"({"a":1,"b":2})"}, {"{}"}},
      {R"({"type":"object","properties":{"a":{}},"maxProperties":1})", {R"({"a":1})", R"({"z":1})", "{}"}, {R"({"a":1,"z":1})"}},
      // An undeclared member cannot spell a declared name with escapes.
      {R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":{"type":"integer"}})",
       {R"({"a":"x","b":1})"}, {R"({"\u0061":1})", R"({"a":1})"}},
      // Overlapping patterns: a name matching both meets both schemas.
      {R"({"type":"object","patternProperties":{"a":{"type":"integer"},"b":{"minimum":5}},"additionalProperties":false})",
       {R"({"a":1})", R"({"ab":5})", R"({"b":"x"})"}, {R"({"ab":4})", R"({"c":1})", R"({"ab":"x"})"}},
  });
}

TEST(JsonSchema, DatesKnowTheDaysOfEachMonth) {
  // Leap years follow the Gregorian rule: 2024 divides by 4, 2000 divides by 400, and 1900 divides
  // by 100 but not by 400, so it has no 29 February. The date part of a date-time obeys the same
  // rule, and hour 24 is refused even with zero minutes and seconds.
  check({
      {R"({"type":"string","format":"date"})",
       {R"("2024-02-29")", R"("2000-02-29")", R"("2023-01-31")", R"("2023-09-30")", R"("2023-12-31")"},
       {R"("2023-02-29")", R"("1900-02-29")", R"("2023-02-30")", R"("2023-02-31")", R"("2023-09-31")",
        R"("2023-04-31")", R"("2023-13-01")", R"("2023-00-10")"}},
      {R"({"type":"string","format":"date-time"})", {R"("2024-02-29T23:59:59Z")", R"("2023-06-30T08:00:00.5+02:00")"},
       {R"("2023-06-31T08:00:00Z")", R"("2023-02-29T00:00:00Z")", R"("2023-06-30T24:00:00Z")"}},
  });
}

// Lengths count code points: an escaped surrogate pair is one character, a lone surrogate
// is never written (the tool-call codec would refuse it).
TEST(JsonSchema, EscapedSurrogatePairsAreOneCharacter) {
  check({
      {R"({"type":"string","minLength":2})", {R"("ab")", R"("\ud83d\ude00a")", R"("\uD83D\uDE00\u00e9")"},
       {R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00ab")", R"("a\ud83dxy")", R"("\ud83d\ud83d")"}},
      {R"({"type":"string","maxLength":1})", {R"("\ud83d\ude00")", R"("\u00e9")", R"("\ud7ff")", R"("\ue000")"},
       {R"("\ud83d\ude00\ud83d\ude00")", R"("\udc00")"}},
      {R"({"type":"string"})", {R"("\udbff\udfff")"}, {R"("\udbff")", R"("\udbffx")"}},
  });
}

// Formats the engine knows are enforced, on numbers too; unknown ones are annotations.
TEST(JsonSchema, FormatsAreEnforcedOrAnnotations) {
  // A format adds to the bounds beside it: int64 with minimum -5 takes -5 up to
  // 9223372036854775807. It concerns its own type, so with string or integer allowed the text
  // "9999999999" passes as a string while the bare number exceeds int32. Listed values are
  // filtered as well: 1e12 drops out of the enum, and "x" stays because it is no number. A
  // hostname label may have 63 characters, so the generated one of 64 is refused. A uri needs a
  // scheme; a uri-reference may be relative or empty.
  check({
      {R"({"type":"integer","format":"int32"})", {"0", "2147483647", "-2147483648"},
       {"2147483648", "-2147483649", "1000000000000", "1.5"}},
      {R"({"type":"number","format":"int64","minimum":-5})", {"-5", "9223372036854775807"},
       {"-6", "9223372036854775808", "0.5"}},
      {R"({"format":"int32","enum":[1e12,5,"x"]})", {"5", R"("x")"}, {"1000000000000"}},
      {R"({"type":"number","format":"double"})", {"1.5", "-2e10"}, {R"("1.5")"}},
      {R"({"type":"string","format":"color-hex"})", {R"("#fff")", R"("a\"b")"}, {"1"}},
      {R"({"type":["string","integer"],"format":"int32"})", {R"("9999999999")", "7"}, {"9999999999"}},
      {R"({"type":"string","format":"ipv4"})", {R"("192.168.0.1")", R"("0.0.0.0")"},
       {R"("256.1.1.1")", R"("1.2.3")", R"("01.2.3.4")", R"("1.2.3.4.5")"}},
      {R"({"type":"string","format":"ipv6"})", {R"("::1")", R"("::")", R"("fe80::1:2")", R"("1:2:3:4:5:6:7:8")"},
       {R"("1:2:3:4:5:6:7:8:9")", R"("1::2::3")", R"("12345::")", R"("::laptop")"}},
      {R"({"type":"string","format":"email"})", {R"("joe.bloggs@example.com")"},
       {R"("2962")", R"("a..b@c.de")", R"("@c.de")", R"("a@")"}},
      {R"({"type":"string","format":"hostname"})", {R"("www.example.com")", R"("localhost")"},
       {R"("-a.com")", R"("not_valid")", R"("a..b")", "\"" + std::string(64, 'a') + ".com\""}},
      {R"({"type":"string","format":"uri"})", {R"("http://foo.bar/?baz=qux#quux")", R"("urn:isbn:0451")", R"("mailto:a@b.c")"},
       {R"("//foo.bar/")", R"("abc")", R"("http://a b")", R"("\\\\WINDOWS\\share")"}},
      {R"({"type":"string","format":"uri-reference"})", {R"("http://x.org/a")", R"("/p/q")", R"("a/b")", R"("#f")", R"("")"},
       {R"("a b")", R"("a:b c")"}},
      {R"({"type":"string","format":"uuid"})", {R"("123e4567-e89b-12d3-a456-426614174000")"}, {R"("123e4567e89b12d3a456426614174000")"}},
  });
}

// A pattern is searched anywhere in the text; "^" and "$" hold at the text's ends wherever
// they stand in it.
TEST(JsonSchema, PatternsAreSearchesWithAnchorsAnywhere) {
  // The position of an anchor binds just the alternative that it stands in. In b|^x{2,3} a b may
  // stand anywhere, but the run of x must open the text: "ab" and "xx1" pass, and "aaaxx1" does
  // not. In a|^b$ the text "bb" fails, since b has to be all of it. The dot takes one character
  // and not one byte, so é and the emoji pass ^.$ although UTF-8 needs two and four bytes for
  // them, and a line feed is not taken. The delimiter j is needed where a pattern ends in a
  // parenthesis and a quote.
  check({
      {R"j({"type":"string","pattern":"(^b$)"})j", {R"("b")"}, {R"("xbx")", R"("bx")"}},
      {R"j({"type":"string","pattern":"^(?:a|b$)"})j", {R"("ax")", R"("b")"}, {R"("bx")"}},
      {R"j({"type":"string","pattern":"b|^x{2,3}"})j", {R"("xx1")", R"("ab")"}, {R"("aaaxx1")"}},
      {R"j({"type":"string","pattern":"a|^b$"})j", {R"("xax")", R"("b")"}, {R"("bb")"}},
      {R"j({"type":"string","pattern":"^$|(^(?:\\S+\\s+){0,2}\\S+$)"})j", {R"("")", R"("one two three")"},
       {R"("one two three four")", R"(" one")"}},
      {R"j({"type":"string","pattern":"^.$"})j", {R"("é")", R"("😀")"}, {R"("ab")", R"("\n")"}},
  });
}

TEST(JsonSchema, WhitespaceBetweenTokensIsBounded) {
  // The rows sit on both sides of the limits: a line break with 40 spaces of indentation passes
  // and one with 41 does not, and a second line break in a row is refused. Within a line a single
  // space passes, while four spaces or four tabs are refused. With unlimited blanks, a generated
  // text could go on for ever without reaching the end of its value.
  check({{R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"integer"}}}})",
          {"{\n  \"a\": [\n    1,\n    2\n  ]\n}", "{ \"a\" : [ 1 ] }", "{\"a\":[1]}",
           "{\n" + std::string(40, ' ') + "\"a\":[]}", "{\r\n\t\"a\":[]}"},
          {"{\n\n\"a\":[]}", "{\"a\":[1" + std::string(4, ' ') + "]}", "{\n" + std::string(41, ' ') + "\"a\":[]}",
           "{\t\t\t\t\"a\":[]}"}}});
}

// Raw strings: the value's own constraints over its text as written, then the terminator.
TEST(JsonSchema, RawStringsKeepTheirConstraints) {
  // The grammar writes the opening tag and a line break as fixed text and leaves the value to rule
  // v, whose schema check() appends. The doubled backslash leaves \n for the grammar's own string
  // syntax to read.
  const std::string head = "start: \"<p>\\n\" v\nv: %json ";
  // The keywords are pasted between type and x-guidance, so the argument must end in a comma.
  // Inside the raw literal \n is a JSON escape, so the terminator is a real line break followed by
  // the closing tag.
  auto raw = [](const std::string& keywords) {
    return R"({"type":"string",)" + keywords +
           R"("x-guidance":{"raw_string":true,"raw_string_terminator":"\n</p>","whitespace_flexible":false}})";
  };
  // The texts hold the value without quotes or escapes. The const is escaped in the schema, but
  // its text has bare quotes and a real line break. In the length row é and a quote count as two
  // characters, although they take three bytes. In the row with "</ text" the value contains the
  // beginning of the terminator, which stays content because the rest does not follow. Two enums,
  // one of them in allOf, leave their common value b.
  const std::vector<Case> cases = {
      {raw(R"("enum":["north","south"],)"), {"<p>\nnorth\n</p>", "<p>\nsouth\n</p>"}, {"<p>\nwest\n</p>", "<p>\nnorth!\n</p>"}},
      {raw(R"("const":"a \"b\"\nc",)"), {"<p>\na \"b\"\nc\n</p>"}, {"<p>\na\n</p>"}},
      {raw(R"("pattern":"^[a-z]+$",)"), {"<p>\nabc\n</p>"}, {"<p>\nab1\n</p>", "<p>\n\n</p>"}},
      {raw(R"("minLength":2,"maxLength":3,)"), {"<p>\né\"\n</p>", "<p>\nabc\n</p>"}, {"<p>\na\n</p>", "<p>\nabcd\n</p>"}},
      {raw(R"("format":"date",)"), {"<p>\n2024-02-29\n</p>"}, {"<p>\n2023-02-29\n</p>"}},
      // The first terminator ends the value, whatever the pattern would allow.
      {raw(R"("pattern":"^(?s:.*)$",)"), {"<p>\nany\n</ text\n</p>"}, {"<p>\na\n</p>b\n</p>"}},
      {raw(R"("anyOf":[{"maxLength":1},{"pattern":"^x+$"}],)"), {"<p>\nz\n</p>", "<p>\nxxxx\n</p>"}, {"<p>\nzz\n</p>"}},
      {raw(R"("enum":["a","b"],"allOf":[{"enum":["b","c"]}],)"), {"<p>\nb\n</p>"}, {"<p>\na\n</p>", "<p>\nc\n</p>"}},
  };
  // The head takes the place of the default prefix, so each schema becomes the body of rule v.
  check(cases, head);
  // Enum values that hold the terminator can never be written: refused when none is left.
  EXPECT_FALSE(compile(head + raw(R"("enum":["a\n</p>"],)")));
}

// A long enum beside a type: every listed string, nothing else, and the listed non-strings
// left out.
TEST(JsonSchema, ALongEnumIsServedWhole) {
  // The list opens with a number and null, which the type beside the enum has to filter out of
  // more than 10,000 entries.
  std::string values = "[1,null";
  // 7919 shares no factor with 100000, so the 10,000 remainders are all different and come in no
  // sorted order: w0, w7919, w15838 and so on. The largest product is about 79 million and fits an
  // int.
  for (int i = 0; i < 10000; ++i) values += ",\"w" + std::to_string(i * 7919 % 100000) + "\"";
  auto m = compile(R"(start: %json {"type":"string","enum":)" + values + "]}");
  ASSERT_TRUE(m);
  EXPECT_EQ(judge(*m, R"("w0")"), Verdict::accepted);
  EXPECT_EQ(judge(*m, R"("w7919")"), Verdict::accepted);
  // The remainder 1 first appears at i = 17679, beyond the loop, so "w1" is not listed. It does
  // begin listed values such as w15838, so this also shows that a beginning is not taken for a
  // whole value.
  EXPECT_NE(judge(*m, R"("w1")"), Verdict::accepted);
  // Null is listed, but the type leaves strings only, so already its first byte cannot start a
  // value.
  EXPECT_EQ(judge(*m, "null"), Verdict::refused);
}

// ---------------------------------------------------------------------------------------
// The official test suite (npm "json-schema-test-suite", draft 4), minus the forms whose
// meaning changed since (listed in schema_suite_skips.json).

// Every way of writing the value compactly with its members in any order (capped).
void writings(const json::Value& v, std::vector<std::string>& out, size_t cap = 720) {
  // A grammar takes members in a fixed order, while a suite instance may list them in another, so
  // a caller has to try several orders. Only the outermost object is permuted; objects nested in
  // it are written in their first order.
  if (const auto* o = v.as_object()) {
    std::vector<size_t> order(o->size());
    // Ascending indices are the first permutation, from which next_permutation reaches all the
    // others. Six members give 720 orders, which is exactly the default cap; with seven, 5,040
    // would be possible and the rest is left out.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::pair<std::string, json::Value>> members;
    for (const auto& [k, m] : *o) members.emplace_back(k, m);
    do {
      // Members in this order, each written in its first form.
      std::string text = "{";
      for (size_t i = 0; i < order.size(); ++i) {
        if (i) text += ",";
        // Dumping the name as a JSON value adds its quotes and escapes.
        text += json::Value(members[order[i]].first).dump() + ":";
        std::vector<std::string> inner;
        // A cap of 1 ends the loop below after one text, so inner holds exactly one entry and
        // front() is valid.
        writings(members[order[i]].second, inner, 1);
        text += inner.front();
      }
      out.push_back(text + "}");
    } while (out.size() < cap && std::next_permutation(order.begin(), order.end()));
    return;
  }
  if (const auto* a = v.as_array()) {
    // The order of items is part of an array's value, so an array has a single text.
    std::string text = "[";
    for (size_t i = 0; i < a->size(); ++i) {
      std::vector<std::string> inner;
      writings((*a)[i], inner, 1);
      text += (i ? "," : "") + inner.front();
    }
    out.push_back(text + "]");
    return;
  }
  out.push_back(v.dump());
}

// Opened as binary so that the bytes arrive unchanged. A file that cannot be read gives an empty
// text, which is not JSON, so the assertions on the parsed lists below catch it.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(JsonSchema, OfficialSuiteInstancesAreAcceptedExactlyWhenValid) {
  const char* dir = std::getenv("FABLEWICK_SCHEMA_SUITE");
  // Without the suite's folder the test is skipped. Once that variable is set, the ones for the
  // lists are required, and a missing one fails the test.
  if (!dir) GTEST_SKIP() << "FABLEWICK_SCHEMA_SUITE not set";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " (run npm ci)";
  const char* skips_file = std::getenv("FABLEWICK_SCHEMA_SUITE_SKIPS");
  ASSERT_TRUE(skips_file);
  const auto skips = json::parse(read_file(skips_file));
  ASSERT_TRUE(skips && skips->as_object());
  const auto* skipped_files = skips->get("files")->as_array();
  const auto* skipped_groups = skips->get("groups")->as_array();
  // The skip lists are searched from the start for each name; their entries must be strings, since
  // the value is read without a check.
  auto listed = [](const json::Array* list, const std::string& s) {
    return std::any_of(list->begin(), list->end(), [&](const json::Value& v) { return *v.as_string() == s; });
  };
  std::vector<std::filesystem::path> files;
  // The empty name stands for the suite's top folder. The iterator does not descend, so of the
  // subfolders just "optional" is read.
  for (const auto& sub : {"", "optional"})
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir) / sub))
      if (e.path().extension() == ".json") files.push_back(e.path());
  // A directory is listed in no set order; sorting makes failures and the summary come out in the
  // same order on each run.
  std::sort(files.begin(), files.end());
  // The groups that compile are pinned, and so are the refused ones, each with a text of its
  // refusal and the README line that gives the reason: a group that stops compiling fails,
  // and so does one that starts to, one refused for another reason, one in neither list and a
  // reason the README does not give, until the lists are brought up to date.
  const char* compiled_file = std::getenv("FABLEWICK_SCHEMA_SUITE_COMPILED");
  ASSERT_TRUE(compiled_file);
  const auto pinned_list = json::parse(read_file(compiled_file));
  ASSERT_TRUE(pinned_list && pinned_list->get("groups") && pinned_list->get("groups")->as_array()) << compiled_file;
  // pinned holds the groups expected to compile, and seen collects those that did. Comparing both
  // ways finds groups missing on either side.
  std::set<std::string> pinned, seen;
  for (const auto& g : *pinned_list->get("groups")->as_array()) pinned.insert(*g.as_string());
  const char* refused_file = std::getenv("FABLEWICK_SCHEMA_SUITE_REFUSED");
  const char* readme_file = std::getenv("FABLEWICK_SCHEMA_SUITE_README");
  ASSERT_TRUE(refused_file && readme_file);
  std::set<std::string> readme_lines;
  {
    std::istringstream readme(read_file(readme_file));
    for (std::string line; std::getline(readme, line);) {
      // Leading spaces are cut so that an indented line of the README can match a reason. The rest
      // of the line must be equal to it, trailing blanks included, and empty lines are left out.
      const size_t first = line.find_first_not_of(' ');
      if (first != std::string::npos) readme_lines.insert(line.substr(first));
    }
  }
  const auto refused_list = json::parse(read_file(refused_file));
  ASSERT_TRUE(refused_list && refused_list->get("groups") && refused_list->get("groups")->as_array()) << refused_file;
  std::map<std::string, std::string> refusals;  // group -> a text of its refusal
  std::set<std::string> seen_refused;
  for (const auto& g : *refused_list->get("groups")->as_array()) {
    const auto* group = g.get("group");
    const auto* refusal = g.get("refusal");
    const auto* reason = g.get("reason");
    ASSERT_TRUE(group && group->as_string() && refusal && refusal->as_string() && reason && reason->as_string()) << g.dump();
    refusals[*group->as_string()] = *refusal->as_string();
    // The reason is checked against the README only; what the engine says is compared with the
    // separate refusal text further down.
    EXPECT_TRUE(readme_lines.contains(*reason->as_string()))
        << *group->as_string() << ": its reason is not a line of " << readme_file << ": " << *reason->as_string();
  }
  int groups = 0, compiled = 0;
  std::string refused;
  for (const auto& file : files) {
    // The path relative to the suite keeps a file in "optional" apart from one of the same name at
    // the top. With the group's description it forms the label used in all the lists.
    const auto name = std::filesystem::relative(file, dir).string();
    if (listed(skipped_files, name)) continue;
    const auto suite = json::parse(read_file(file));
    ASSERT_TRUE(suite && suite->as_array()) << name;
    for (const auto& group : *suite->as_array()) {
      const auto& description = *group.get("description")->as_string();
      if (listed(skipped_groups, name + ": " + description)) continue;
      // Counted after both skips, so the total in the summary covers just the groups that were
      // tried.
      ++groups;
      const std::string label = name + ": " + description;
      // The schema is written back from its parsed form, so the engine gets compact text and not
      // the layout of the suite's file.
      auto made = GrammarMatcher::compile("start: %json " + group.get("schema")->dump(), byte_vocabulary());
      const auto listed_refusal = refusals.find(label);
      if (!made) {
        const std::string& message = made.error().message;
        EXPECT_FALSE(pinned.contains(label)) << label << ": no longer compiles, and is in " << compiled_file << "\n  " << message;
        if (listed_refusal == refusals.end()) {
          // A pinned group that fails to compile is already reported above; this condition keeps
          // it from being reported a second time as unlisted.
          if (!pinned.contains(label)) {
            ADD_FAILURE() << label << ": refused, and is in neither " << compiled_file << " nor " << refused_file << "\n  "
                          << message;
          }
        } else {
          seen_refused.insert(label);
          // The listed text may be any part of the message, so the message can grow around it
          // without a failure here.
          EXPECT_NE(message.find(listed_refusal->second), std::string::npos)
              << label << ": refused for another reason than " << refused_file << " gives\n  " << message;
        }
        refused += "\n  " + label;
        // There is no matcher for a refused group, so its instances are not judged.
        continue;
      }
      EXPECT_TRUE(pinned.contains(label)) << label << ": compiles, and is not in " << compiled_file;
      EXPECT_TRUE(listed_refusal == refusals.end()) << label << ": compiles, and is listed as refused in " << refused_file;
      const auto m = std::move(*made);
      seen.insert(label);
      ++compiled;
      for (const auto& test : *group.get("tests")->as_array()) {
        std::vector<std::string> texts;
        writings(*test.get("data"), texts);
        const bool valid = *test.get("valid")->as_bool();
        // A valid instance needs one writing that is accepted, because the order of members is the
        // grammar's choice. An invalid one must have none: a single accepted order is enough to
        // fail the comparison below.
        const bool any = std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return judge(*m, t) == Verdict::accepted; });
        EXPECT_EQ(any, valid) << name << ": " << description << ": " << *test.get("description")->as_string() << "\n  "
                              << texts.front();
      }
    }
  }
  // Catches what the loop over the files cannot: a pinned label that no longer belongs to a group,
  // because it was renamed, removed or put on a skip list.
  for (const auto& g : pinned) EXPECT_TRUE(seen.contains(g)) << g << " is pinned as compiled but did not compile";
  for (const auto& [g, unused] : refusals) {
    // Groups that compiled although listed as refused were reported in the loop. What is left must
    // have been refused there, or its label belongs to no group that was tried.
    if (!seen.contains(g)) {
      EXPECT_TRUE(seen_refused.contains(g)) << g << " is listed as refused but is no group of the suite";
    }
  }
  // Information for the log only; none of these counts is checked.
  std::cout << "schema suite: " << compiled << " of " << groups << " groups compile; refused:" << refused << "\n";
}

}  // namespace
}  // namespace fw::runtime
