/*
 * Checks the YAML front matter parser by feeding it short documents and comparing the results in
 * JSON form. Most tests go through two helpers: value_of parses a document and converts what
 * stands under its top-level key "v", and expect_invalid demands a refusal with one fixed error
 * code and no details. The tests move from single scalars through documents, mappings, tagged
 * collections and aliases to the limits on expansion and depth. The last ones call the number
 * formatter, the scalar quoting and value equality directly. Apart from the one thread that a
 * depth test starts and joins, nothing is shared between tests.
 */
#include "formats/yaml.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <string>

#include "json/reader.h"
#include "base/shared_names.h"
#include "test_json.h"

namespace data::yaml {
namespace {

// Expected values are parsed too, so a comparison is between JSON values and not between spellings
// or spacing.
json::Value J(std::string_view text) { return test::parse_json(text); }

// The JSON form of the value of key "v" in a one-line document.
json::Value value_of(const std::string& line) {
  // The function returns a value, so gtest's ASSERT macros, which need a void function, cannot be
  // used here. A failed EXPECT is recorded and a marker string is returned instead, which lets a
  // table loop go on to its next row.
  auto parsed = parse_front_matter_yaml(line);
  EXPECT_TRUE(parsed.has_value()) << line << ": " << (parsed ? "" : parsed.error().error_code);
  if (!parsed) return json::Value("<error>");
  const YamlValue* v = parsed->get("v");
  EXPECT_NE(v, nullptr) << line;
  return v ? to_json_value(*v) : json::Value("<missing>");
}

void expect_invalid(const std::string& text) {
  auto parsed = parse_front_matter_yaml(text);
  // The streamed message is evaluated only when the assertion fails, that is, when parsed does
  // hold a value, so the dereference in it is valid. A failing ASSERT leaves only this helper; the
  // calling test continues.
  ASSERT_FALSE(parsed.has_value()) << text << " gave " << to_json_value(*parsed).dump();
  EXPECT_EQ(parsed.error().error_code, "document_frontmatter_invalid");
  EXPECT_FALSE(parsed.error().details.has_value());
}

// Escaped quotes in json mean that text is expected: yes maps to "yes" in quotes because it stays
// a string, while True maps to a bare true.
struct ScalarCase {
  const char* yaml;  // the value written after "v: "
  const char* json;  // expected JSON form
};

TEST(YamlScalars, ResolveByYaml11RulesWithBooleansOnlyTrueFalse) {
  // Colon-separated integers are base 60: 12:30 is 12*60+30 = 750, while 1:60 stays text because a
  // later part must be below 60. A leading 0 means octal, so 017 is 15 and 08, having no octal
  // reading, is text. From 2^53 upwards the expected form is a float. Infinities and NaN have no
  // JSON number and become null, as does the overflowing 1.5e400. Out-of-range date parts roll
  // over: month 99 of 9999 is 8 years and 3 months, giving March 10007. Offsets are converted to
  // UTC, so 21:59 at -05:00 falls on the next day.
  const ScalarCase cases[] = {
      // nulls and booleans
      {"", "null"}, {"~", "null"}, {"null", "null"}, {"NULL", "null"}, {"Null", "null"},
      {"nULL", "\"nULL\""}, {"true", "true"}, {"True", "true"}, {"FALSE", "false"},
      {"tRUE", "\"tRUE\""}, {"yes", "\"yes\""}, {"no", "\"no\""}, {"on", "\"on\""},
      {"off", "\"off\""}, {"y", "\"y\""},
      // integers
      {"12:30", "750"}, {"1:2:3", "3723"}, {"-1:30", "-90"}, {"1:60", "\"1:60\""},
      {"0x1F", "31"}, {"0X1F", "\"0X1F\""}, {"0b101", "5"}, {"0b", "\"0b\""}, {"017", "15"},
      {"08", "\"08\""}, {"1_000", "1000"}, {"_1", "\"_1\""}, {"1_", "\"1_\""}, {"+5", "5"},
      {"--5", "\"--5\""}, {"+-5", "\"+-5\""}, {"-0", "0"}, {"0", "0"},
      {"9007199254740991", "9007199254740991"}, {"9007199254740992", "9007199254740992.0"},
      // floats
      {"1e3", "1000"}, {"1.5", "1.5"}, {".5", "0.5"}, {"-.5", "\"-.5\""}, {"5.", "5"},
      {"1_0.5", "10.5"}, {".inf", "null"}, {"-.Inf", "null"}, {".NaN", "null"},
      {"-.nan", "\"-.nan\""}, {"190:20:30.15", "685230.15"}, {"1.5e-7", "1.5e-7"},
      {"1.0", "1"}, {"1.5_", "\"1.5_\""}, {"1.5e400", "null"}, {"1e-400", "0"},
      {"-1e-400", "0"}, {"0.000e400", "0"},
      // timestamps
      {"2001-12-14", "\"2001-12-14T00:00:00.000Z\""},
      {"2001-12-14t21:59:43.10-05:00", "\"2001-12-15T02:59:43.100Z\""},
      {"2001-12-14 21:59:43.10 -5", "\"2001-12-15T02:59:43.100Z\""},
      {"2001-12-14T21:59:43.123456Z", "\"2001-12-14T21:59:43.123Z\""},
      {"2001-12-14T21:59:43+01:30", "\"2001-12-14T20:29:43.000Z\""},
      {"2024-02-30", "\"2024-03-01T00:00:00.000Z\""},
      {"2001-13-01", "\"2002-01-01T00:00:00.000Z\""},
      {"2001-00-01", "\"2000-12-01T00:00:00.000Z\""},
      {"2001-03-00", "\"2001-02-28T00:00:00.000Z\""},
      {"2001-01-01 24:00:00", "\"2001-01-02T00:00:00.000Z\""},
      {"0099-01-01", "\"1999-01-01T00:00:00.000Z\""},
      {"9999-99-01", "\"+10007-03-01T00:00:00.000Z\""},
      {"2001-1-1", "\"2001-1-1\""},
      // merge marker and text
      {"<<", "null"}, {"'<<'", "\"<<\""}, {"hello world", "\"hello world\""},
      // quoted and block scalars are never resolved
      {"'5'", "\"5\""}, {"\"true\"", "\"true\""}, {"'null'", "\"null\""}, {"'~'", "\"~\""},
      // explicit tags
      {"!!int '5'", "5"}, {"!!str 5", "\"5\""}, {"! 5", "5"}, {"! true", "true"},
      {"! '5'", "\"5\""},
      {"!!bool \"true\"", "true"}, {"!!float '1'", "1"}, {"!!null ''", "null"},
      {"!!timestamp '2001-12-14'", "\"2001-12-14T00:00:00.000Z\""},
      {"!!merge <<", "null"}, {"!!str", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    json::Value got = value_of(std::string("v: ") + c.yaml);
    EXPECT_EQ(got, J(c.json)) << got.dump();
  }
}

TEST(YamlScalars, LargeIntegersAccumulateAsFloats) {
  json::Value got = value_of("v: 12345678901234567890");
  ASSERT_TRUE(got.is_float());
  // Doubles of this size are 2048 apart, so the tolerance allows for rounding picked up digit by
  // digit, not just for one final rounding.
  EXPECT_NEAR(*got.as_f64(), 1.2345678901234567e19, 1e5);
}

// Without a tag, text that fits no rule falls back to a string; with an explicit tag the same
// mismatch is an error. The later rows pair a tag with the wrong kind of node, such as a sequence
// tag on a scalar, and the bare "!" is accepted on scalars but not on a collection.
TEST(YamlScalars, ExplicitTagsThatDoNotFitTheirRuleAreRefused) {
  for (const char* text : {"v: !!int abc", "v: !!int 1.5", "v: !!bool yes", "v: !!merge x",
                           "v: !!null 0", "v: !!float abc", "v: !!timestamp 2001-1-1",
                           "v: !x 5", "v: !<tag:example.com,2000:x> 5", "v: !!seq 5",
                           "v: !!map 5", "v: !!str [a]", "v: ! [a]", "v: !!binary [a]",
                           "v: !!int {a: 1}"}) {
    SCOPED_TRACE(text);
    expect_invalid(text);
  }
}

TEST(YamlScalars, BinaryDecodesBase64WithLineBreaksAndPads) {
  // The line break inside the block splits the base64 between two groups and has to be skipped:
  // SGVs and bG8= together give the five bytes of "Hello".
  EXPECT_EQ(value_of("v: !!binary |\n  SGVs\n  bG8=\n"),
            J(R"({"type":"Buffer","data":[72,101,108,108,111]})"));
  EXPECT_EQ(value_of("v: !!binary ''"), J(R"({"type":"Buffer","data":[]})"));
  EXPECT_EQ(value_of("v: !!binary QUI="), J(R"({"type":"Buffer","data":[65,66]})"));
  EXPECT_EQ(value_of("v: !!binary QQ=="), J(R"({"type":"Buffer","data":[65]})"));
  expect_invalid("v: !!binary QUI");   // 18 bits
  expect_invalid("v: !!binary QU*I");  // outside the alphabet
  // Line breaks are skipped but a space is not; without it this would be the valid QUI= from
  // above.
  expect_invalid("v: !!binary 'QU I='");
}

TEST(YamlDocuments, EmptyAndNullDocumentsAreEmptyMappings) {
  for (const char* text : {"", "# only a comment\n# another\n", "---\n", "~", "null", "\n\n",
                           "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(text);
    auto v = parse_front_matter_yaml(text);
    ASSERT_TRUE(v.has_value());
    ASSERT_NE(v->as_mapping(), nullptr);
    EXPECT_TRUE(v->as_mapping()->empty());
  }
  // Only an empty or null document turns into an empty mapping; any other top-level scalar is kept
  // as it is.
  auto hello = parse_front_matter_yaml("hello");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(to_json_value(*hello), J("\"hello\""));
  // The literal is split because a hex escape takes every hex digit that follows it, so an "a"
  // directly after \xBF would become part of the escape.
  auto bom = parse_front_matter_yaml("\xEF\xBB\xBF" "a: 1");
  ASSERT_TRUE(bom.has_value());
  EXPECT_EQ(to_json_value(*bom), J(R"({"a":1})"));
}

TEST(YamlDocuments, SecondDocumentAndSyntaxErrorsFail) {
  expect_invalid("a: 1\n---\nb: 2\n");
  auto syntax = parse_front_matter_yaml("a: [1, 2\nb: 3");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().error_code, "document_frontmatter_invalid");
  ASSERT_TRUE(syntax.error().message.has_value());
  EXPECT_NE(syntax.error().message->find("line"), std::string::npos);
  // A second byte-order mark is not ours to drop.
  expect_invalid("\xEF\xBB\xBF\xEF\xBB\xBF" "a: 1\n---\nb: 2");
}

TEST(YamlMappings, KeysAreTextAndDuplicatesByKeyTextFail) {
  // A sequence key joins its items with commas and a null item adds nothing, so [a, ~, 3] becomes
  // "a,,3". A mapping key gets one fixed text whatever it contains, and number keys use the
  // shortest form, so 1.0 becomes "1".
  auto v = parse_front_matter_yaml(
      "~: a\n1.0: b\n1e21: c\n[a, ~, 3]: d\n{x: 1}: e\n2001-12-14: f\ntrue: g\n");
  ASSERT_TRUE(v.has_value()) << v.error().message.value_or("");
  EXPECT_EQ(to_json_value(*v),
            J(R"({"null":"a","1":"b","1e+21":"c","a,,3":"d","[object Object]":"e",
                  "2001-12-14T00:00:00.000Z":"f","true":"g"})"));
  // The number 1 and the string '1' are different values but share the key text "1", and so they
  // collide.
  expect_invalid("1: a\n'1': b\n");
  expect_invalid("a: 1\na: 2\n");
  expect_invalid("1: a\n1.0: b\n");
  auto nested = parse_front_matter_yaml("? [[a, b], c]\n: v\n");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(to_json_value(*nested), J(R"({"a,b,c":"v"})"));
}

// A key written in the mapping itself beats a merged one, whether it comes before or after the
// merge. In a list of sources the earlier one wins, so k is 1 from x and not 2 from y. Repeating
// the merge key is allowed, and a quoted '<<' is an ordinary key.
TEST(YamlMappings, MergeKeys) {
  struct Case {
    const char* yaml;
    const char* json;
  } cases[] = {
      {"base: &b {a: 1, b: 2}\nv:\n  <<: *b\n  b: 3\n  c: 4\n", R"({"a":1,"b":3,"c":4})"},
      {"base: &b {a: 1, b: 2}\nv:\n  b: 3\n  <<: *b\n", R"({"b":3,"a":1})"},
      {"x: &x {k: 1, p: 1}\ny: &y {k: 2, q: 2}\nv:\n  <<: [*x, *y]\n",
       R"({"k":1,"p":1,"q":2})"},
      {"x: &x {a: 1}\ny: &y {b: 2}\nv:\n  <<: *x\n  <<: *y\n", R"({"a":1,"b":2})"},
      {"v: {'<<': 1}\n", R"({"<<":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(value_of(c.yaml), J(c.json));
  }
  expect_invalid("v:\n  <<: 5\n");
  expect_invalid("x: &x {a: 1}\nv:\n  <<: [*x, 5]\n");
  // Merging does not relax the duplicate check for keys that the mapping writes itself.
  expect_invalid("x: &x {a: 1}\nv:\n  <<: *x\n  b: 1\n  b: 2\n");
}

TEST(YamlCollections, TaggedSetOmapAndPairs) {
  // The three tags convert differently: a set becomes a mapping to nulls, an omap stays a list of
  // one-key mappings with unique keys, and pairs become two-item arrays in which a key may repeat.
  EXPECT_EQ(value_of("v: !!set {a, b}"), J(R"({"a":null,"b":null})"));
  EXPECT_EQ(value_of("v: !!omap [{a: 1}, {b: 2}]"), J(R"([{"a":1},{"b":2}])"));
  EXPECT_EQ(value_of("v: !!pairs [{a: 1}, {a: 2}]"), J(R"([["a",1],["a",2]])"));
  EXPECT_EQ(value_of("v: !!seq [1]"), J("[1]"));
  EXPECT_EQ(value_of("v: !!map {a: 1}"), J(R"({"a":1})"));
  expect_invalid("v: !!set {a: 1}");
  expect_invalid("v: !!omap [{a: 1}, {a: 2}]");
  expect_invalid("v: !!pairs [{a: 1, b: 2}]");
  expect_invalid("v: !!omap [1]");
}

TEST(YamlAliases, RepeatValuesAndRefuseSelfReferenceAndUndefinedNames) {
  EXPECT_EQ(value_of("a: &x hi\nv: [*x, *x]"), J(R"(["hi","hi"])"));
  // The alias appears inside the node that its own anchor names, so resolving it would never end.
  expect_invalid("v: &x [1, *x]");
  auto undefined = parse_front_matter_yaml("v: *nowhere");
  ASSERT_FALSE(undefined.has_value());
  ASSERT_TRUE(undefined.error().message.has_value());
  EXPECT_NE(undefined.error().message->find("nowhere"), std::string::npos);
  // A later anchor of the same name shadows the earlier one.
  EXPECT_EQ(value_of("a: &x 1\nb: &x 2\nv: *x"), J("2"));
}

TEST(YamlAliases, AliasBombIsRefusedWithinItsBudget) {
  // Ten levels of ten aliases each would expand to 10^10 nodes.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The conditional needs its parentheses: it picks the separator first, and the level number is
    // then appended to that. For i = 1 the line reads a1: &a1 [*a0, *a0, ...].
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  expect_invalid(text);
  // The same shape three levels deep (11,111 nodes) stays inside the budget.
  std::string small = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 3; ++i) {
    small += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) small += (j ? ", *a" : "*a") + std::to_string(i - 1);
    small += "]\n";
  }
  // The count for a3 is 1 + 10 + 100 + 1,000 + 10,000 nodes.
  EXPECT_TRUE(parse_front_matter_yaml(small).has_value());
}

TEST(YamlAliases, RepeatingALongTextIsBoundedByItsSize) {
  // One node each, but a megabyte per copy: a hundred copies are refused, a few are not.
  const std::string big = "a: &a '" + std::string(1 << 20, 'x') + "'\n";
  std::string many = big + "v: [";
  for (int i = 0; i < 100; ++i) many += i ? ", *a" : "*a";
  // A hundred aliases are far fewer nodes than the 11,111 accepted above, so a limit on node count
  // alone would let this through; the length of the copied text has to count as well.
  expect_invalid(many + "]\n");
  std::string few = big + "v: [*a, *a, *a, *a, *a, *a, *a, *a]\n";
  auto ok = parse_front_matter_yaml(few);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->get("v")->as_sequence()->size(), 8u);
}

// nested_flow(2) gives [[x]], with x at depth 2 when it is the whole document.
std::string nested_flow(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + "x" + std::string(static_cast<size_t>(levels), ']');
}

TEST(YamlDepth, DeepNestingIsRefusedWithoutACrash) {
  // The top sequence is at depth 0, so 257 brackets put "x" at depth 257.
  EXPECT_TRUE(parse_front_matter_yaml(nested_flow(256)).has_value());
  expect_invalid(nested_flow(257));
  expect_invalid(nested_flow(200'000));
  // Aliased copies count with their own depth: a 200-deep anchor used 100 levels down.
  std::string text = "a: &a " + nested_flow(200) + "\nb: " + std::string(100, '[') + "*a" +
                     std::string(100, ']') + "\n";
  // The mapping is depth 0 and the 100 brackets take depths 1 to 100, so the copy starts at 101
  // and its x lands at 301. The anchor on its own reaches only 201, which means the refusal comes
  // from where it is used. With 150 levels the x lands at 251 and fits.
  expect_invalid(text);
  std::string fits = "a: &a " + nested_flow(150) + "\nb: " + std::string(100, '[') + "*a" +
                     std::string(100, ']') + "\n";
  EXPECT_TRUE(parse_front_matter_yaml(fits).has_value());
}

// The deepest accepted value is built, converted and freed on a thread with the 512 KiB
// stack that secondary threads get on macOS (optimised builds; unoptimised and sanitised
// frames are several times larger).
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = 512 * 1024;
#else
constexpr size_t kSmallStack = 8 * 1024 * 1024;
#endif

// All three values put x at exactly depth 256, the deepest accepted: 255 sequences below the top
// mapping, one mapping around 254 sequences, and 255 nested mappings. This drives the recursion
// through both collection kinds. When the depth limit changes, these counts have to change with
// it.
TEST(YamlDepth, DeepestValueFitsASmallThreadStack) {
  struct Job {
    std::string text;
    bool ok = false;
  } job{"v: " + nested_flow(255) + "\nw: {a: " + nested_flow(254) + "}\nu: " +
         [] {
           std::string s;
           for (int i = 0; i < 255; ++i) s += "{a: ";
           return s + "x" + std::string(255, '}');
         }() + "\n"};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  // The value is local to the thread function, so its recursive destruction also
                  // runs on the small stack. Conversion, key text and comparison each walk the
                  // full depth too.
                  auto v = parse_front_matter_yaml(j->text);
                  j->ok = v.has_value() && !to_json_value(*v).dump().empty() &&
                          !key_text(*v).empty() && *v == *v;
                  return nullptr;
                },
                &job),
            0);
  // The job lives on this test's stack, so the thread must finish before the test returns; joining
  // also makes its write to ok visible here. The ASSERT above can return early only when no thread
  // was started.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
}

// Plain digits are used from 0.000001 up to just below 1e21, and exponent form outside that range.
// Negative zero loses its sign. The output is the shortest text that still identifies the double,
// checked at both ends with the smallest and the largest finite values.
TEST(YamlNumbers, FormatFloat) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {0.1, "0.1"}, {100, "100"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {0.000001, "0.000001"}, {0.0000001, "1e-7"}, {-0.0, "0"}, {1.5e-7, "1.5e-7"},
      {-2.5e30, "-2.5e+30"}, {30.5, "30.5"}, {-12.25, "-12.25"}, {123456.789, "123456.789"},
      {NAN, "NaN"}, {INFINITY, "Infinity"}, {-INFINITY, "-Infinity"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.x), c.text) << c.x;
}

// Quotes appear where the plain text would be read as a number, boolean, null or date, or where ":
// " or " #" would end the scalar. An apostrophe inside a word needs none, but once the text is
// quoted each apostrophe is doubled.
TEST(YamlText, StringScalarTextQuotesOnlyWhatWouldNotReadBack) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"01ABC", "01ABC"}, {"O'Brien-1", "O'Brien-1"}, {"123", "'123'"}, {"true", "'true'"},
      {"null", "'null'"}, {"", "''"}, {"a: b", "'a: b'"}, {"a #b", "'a #b'"},
      {"#x", "'#x'"}, {"it's: x", "'it''s: x'"}, {"2001-12-14", "'2001-12-14'"},
  };
  for (const auto& c : cases) EXPECT_EQ(string_scalar_text(c.in), c.out) << c.in;
}

TEST(YamlValueEquality, NumbersCompareNumerically) {
  EXPECT_EQ(YamlValue::number(0.0), YamlValue::number(-0.0));
  // NaN differs from itself, so a value that contains one cannot be compared with its own copy to
  // prove equality.
  EXPECT_NE(YamlValue::number(NAN), YamlValue::number(NAN));
  // Equality respects the type, unlike mapping keys, where 1 and '1' count as the same.
  EXPECT_NE(YamlValue::number(1), YamlValue::text("1"));
}

}  // namespace
}  // namespace data::yaml
