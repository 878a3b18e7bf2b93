/*
 * Checks how the front matter of a document is turned into a fixed set of fields. Each case sends
 * YAML text through fields_of, which parses and then normalises it, and compares the outcome with
 * a JSON literal read by J. In these cases a value of the wrong kind or out of range does not fail
 * the document: it becomes null, is pulled into range, or is left out. The last test covers
 * fields_json_value, which converts the parsed front matter without those rules.
 */
#include "formats/document_fields.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "base/shared_names.h"
#include "test_json.h"

namespace data::markdown {
namespace {

json::Value J(std::string_view text) { return test::parse_json(text); }

// A parse failure is recorded as a test failure, and an empty YamlValue then takes the place of
// the front matter, so that the empty result is not dereferenced.
json::Value fields_of(const std::string& yaml_text) {
  auto fm = yaml::parse_front_matter_yaml(yaml_text);
  EXPECT_TRUE(fm.has_value()) << yaml_text;
  return normalize_document_fields(fm ? *fm : yaml::YamlValue());
}

// The 23 keys that are present even when nothing is set. number is not among them: it appears only
// when it has a usable value.
constexpr const char* kEmptyFields =
    R"({"id":null,"anchorBeatId":null,"avatar":null,"oneliner":null,"summary":null,
        "color":null,"icon":null,"faction":null,"mapImage":null,"parentLocation":null,
        "status":null,"role":null,"gender":null,"size":null,"tags":null,"aliases":null,
        "birthStoryDate":null,"age":null,"category":null,"pinX":null,"pinY":null,
        "relationships":null,"properties":null})";

TEST(DocumentFields, EmptyOrNonMappingFrontMatterGivesTheDefaultsInOrder) {
  // An empty text, a list, a plain string, and a mapping whose only value has the wrong type all
  // end in the same defaults.
  for (const char* text : {"", "- a\n- b\n", "just text", "id: 5\n"}) {
    SCOPED_TRACE(text);
    json::Value got = fields_of(text);
    EXPECT_EQ(got, J(kEmptyFields)) << got.dump();
  }
}

TEST(DocumentFields, FullSetKeepsTheFixedKeyOrder) {
  // The keys are given in the reverse of the expected order, with an unknown one at the end.
  json::Value got = fields_of(
      "properties: [{key: k, value: v}]\nrelationships: [{target: t}]\npinY: 0.25\npinX: 1\n"
      "category: c\nage: 30\nbirthStoryDate: {year: 1990, month: 5, day: 2, precision: month,"
      " displayLabel: ' May '}\naliases: [x]\ntags: [a]\nsize: 2e1\ngender: other\nrole: ally\n"
      "status: draft\nnumber: ' Chapter 2 '\nparentLocation: p\nmapImage: m\nfaction: f\n"
      "icon: i\ncolor: c\nsummary: s\noneliner: o\navatar: a\nanchorBeatId: b\nid: ' id1 '\n"
      "extra: ignored\n");
  EXPECT_EQ(got, J(R"({"id":"id1","anchorBeatId":"b","avatar":"a","oneliner":"o","summary":"s",
      "color":"c","icon":"i","faction":"f","mapImage":"m","parentLocation":"p",
      "number":"Chapter 2","status":"draft","role":"ally","gender":"other","size":20,
      "tags":["a"],"aliases":["x"],
      "birthStoryDate":{"year":1990,"month":5,"day":2,"precision":"month","displayLabel":"May"},
      "age":"30","category":"c","pinX":1.0,"pinY":0.25,
      "relationships":[{"target":"t","label":""}],
      "properties":[{"key":"k","value":"v"}]})"))
      << got.dump();
  // The 23 standing keys and number make 24, so the unknown key extra has not come through.
  ASSERT_EQ(got.as_object()->size(), 24u);
}

// One YAML snippet, the key to look up in the normalised fields, and the value expected there as
// JSON text.
struct FieldCase {
  const char* yaml;
  const char* key;
  const char* json;  // "<absent>" when the key must be missing
};

TEST(DocumentFields, EachRuleOnItsEdges) {
  // Dates are pulled into range: month 0 gives 1, month 13 gives 12 and day 40 gives 31, while a
  // year of 1.5 falls back to 0. Sizes are not: 19 and 161 give null, with 20 and 160 accepted.
  // Lists differ as well: tags with no usable entry give an empty list, but relationships with no
  // usable entry give null. Fixed words such as draft must match exactly, without trimming or
  // change of case.
  const FieldCase cases[] = {
      {"id: '  abc '", "id", "\"abc\""}, {"id: 42", "id", "null"},
      {"id: 2024-05-01", "id", "null"}, {"id: ''", "id", "null"},
      {"id: '\u3000'", "id", "null"},
      {"number: 3", "number", "<absent>"}, {"number: '3'", "number", "\"3\""},
      {"number: '  '", "number", "<absent>"},
      {"status: Draft", "status", "null"}, {"status: ' draft'", "status", "null"},
      {"status: draft", "status", "\"draft\""}, {"role: extra", "role", "\"extra\""},
      {"gender: Female", "gender", "null"},
      {"size: 20", "size", "20"}, {"size: 160", "size", "160"}, {"size: 19", "size", "null"},
      {"size: 161", "size", "null"}, {"size: 20.5", "size", "null"},
      {"size: '100'", "size", "null"}, {"size: 2e1", "size", "20"}, {"size: .nan", "size", "null"},
      {"tags: [b, '', b, 3]", "tags", R"(["b","","b"])"}, {"tags: []", "tags", "[]"},
      {"tags: b", "tags", "null"}, {"tags: [1, 2]", "tags", "[]"},
      {"aliases: [' x ']", "aliases", R"([" x "])"},
      {"birthStoryDate: {year: -2000000, month: 0, day: 40, precision: Month}", "birthStoryDate",
       R"({"year":-999999,"month":1,"day":31,"precision":"day","displayLabel":null})"},
      {"birthStoryDate: [1, 2]", "birthStoryDate",
       R"({"year":0,"month":1,"day":1,"precision":"day","displayLabel":null})"},
      {"birthStoryDate: '1990'", "birthStoryDate", "null"},
      {"birthStoryDate: {year: 1.5, month: 13, day: 0, precision: year, displayLabel: 5}",
       "birthStoryDate",
       R"({"year":0,"month":12,"day":1,"precision":"year","displayLabel":null})"},
      {"age: 30", "age", "\"30\""}, {"age: 30.5", "age", "\"30.5\""},
      {"age: '  thirty '", "age", "\"thirty\""}, {"age: .inf", "age", "\"Infinity\""},
      {"age: true", "age", "null"}, {"age: 2001-01-01", "age", "null"},
      {"category: '  '", "category", "null"}, {"category: ' c '", "category", "\"c\""},
      {"pinX: 1", "pinX", "1.0"}, {"pinX: -0.0", "pinX", "0.0"}, {"pinX: 1.01", "pinX", "null"},
      {"pinX: -0.5", "pinX", "null"}, {"pinX: .nan", "pinX", "null"}, {"pinY: '0.5'", "pinY", "null"},
      {"relationships: [{target: a}, {label: x}, {target: ' b ', label: 7, periodStart: 2024-05-01,"
       " source: mapPin}]",
       "relationships", R"([{"target":"a","label":""},{"target":"b","label":"","source":"mapPin"}])"},
      {"relationships: [{target: a, label: ' l ', note: ' n ', periodStart: '2024', periodEnd: e,"
       " startBeatId: s, endBeatId: x, source: Backlink}]",
       "relationships",
       R"([{"target":"a","label":"l","note":"n","periodStart":"2024","periodEnd":"e",
           "startBeatId":"s","endBeatId":"x"}])"},
      {"relationships: []", "relationships", "null"},
      {"relationships: [{label: x}, 5]", "relationships", "null"},
      {"properties: [{key: k, value: 5, kind: relation, pinned: false, custom: true}]",
       "properties", R"([{"key":"k","value":"","kind":"relation","custom":true}])"},
      {"properties: [{key: ' k ', value: ' v ', kind: Relation, pinned: true}]", "properties",
       R"([{"key":"k","value":"v","pinned":true}])"},
      {"properties: {key: k}", "properties", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    json::Value got = fields_of(c.yaml);
    const json::Value* v = got.get(c.key);
    // A missing key and a null value are different outcomes. This has to come before the
    // ASSERT_NE, which would fail on the missing key, and before J, because the marker is not
    // JSON.
    if (std::string_view(c.json) == "<absent>") {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, J(c.json)) << v->dump();
  }
}

TEST(DocumentFields, LabelsAreCutTo80Utf16UnitsWithoutSplittingACharacter) {
  // 79 letters and the emoji make 81 units. Cutting at 80 would split the emoji's surrogate pair,
  // so it is dropped whole and 79 units remain.
  std::string long_label = std::string(79, 'a') + "😀b";
  json::Value got = fields_of("category: '" + long_label + "'\nbirthStoryDate: {displayLabel: '" +
                              long_label + "'}\n");
  EXPECT_EQ(*got.get("category"), json::Value(std::string(79, 'a')));
  EXPECT_EQ(*got.get("birthStoryDate")->get("displayLabel"), json::Value(std::string(79, 'a')));
  // 78 letters and the emoji are exactly 80 units, so the emoji stays and only the final "b" is
  // cut.
  json::Value exact = fields_of("category: '" + std::string(78, 'a') + "😀b'\n");
  EXPECT_EQ(*exact.get("category"), json::Value(std::string(78, 'a') + "😀"));
}

TEST(DocumentFields, FieldsJsonTurnsTimestampsIntoEmptyObjects) {
  // An unquoted date is read as a timestamp, which has no JSON counterpart. It becomes an empty
  // object both at the top level and inside a list.
  auto fm = yaml::parse_front_matter_yaml("a: 2001-12-14\nb: [2001-12-14, x]\n");
  ASSERT_TRUE(fm.has_value());
  EXPECT_EQ(fields_json_value(*fm), J(R"({"a":{},"b":[{},"x"]})"));
}

}  // namespace
}  // namespace data::markdown
