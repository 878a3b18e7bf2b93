// The document writer of the file mutations (known fields in a fixed order, each in its own
// text form) and the path and error helpers they share.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8_error.h"
#include "file_mutation/front_matter.h"
#include "file_mutation/section_paths.h"
#include "test_json.h"

namespace data::file_mutation {
namespace {

// The field lines between the fences of a written document.
std::string field_lines(std::string_view fields_json) {
  auto text = write_front_matter_fields(test::parse_json(fields_json), "T", "B");
  if (!text) return "error:" + text.error().error_code;
  EXPECT_TRUE(text->starts_with("---\n")) << *text;
  size_t end = text->find("\n---\n\n# T\n\nB\n");
  EXPECT_NE(end, std::string::npos) << *text;
  EXPECT_EQ(end + 13, text->size());
  return text->substr(4, end - 4);
}

TEST(FrontMatterWriter, WholeDocument) {
  auto text = write_front_matter_fields(test::parse_json(R"({"id":"a1","unknown":"dropped"})"), "Title", "Body\n");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "---\nid: a1\n---\n\n# Title\n\nBody\n\n");
}

TEST(FrontMatterWriter, FieldLines) {
  struct Case {
    std::string_view fields;
    std::string_view lines;
  };
  const Case cases[] = {
      {R"({"id":""})", "error:document_field_identity_mismatch"},
      {R"({"id":7})", "error:document_field_identity_mismatch"},
      {R"({"title":"x"})", "error:document_field_identity_mismatch"},
      {R"({"id":"01HF3S3S00ABCDEFGHJKMNPQRS"})", "id: 01HF3S3S00ABCDEFGHJKMNPQRS"},
      {R"({"id":"a: b"})", "id: 'a: b'"},
      {R"({"id":"'x"})", "id: '''x'"},
      {R"({"id":"true"})", "id: 'true'"},
      // the fixed order, whatever the input order; unquoted fields as they stand
      {R"({"summary":"S","status":"draft","number":"1","id":"i","oneliner":"O'Neil","anchorBeatId":"b"})",
       "id: i\nnumber: '1'\nstatus: draft\nanchorBeatId: 'b'\noneliner: 'O''Neil'\nsummary: 'S'"},
      {R"({"id":"i","role":"lead","color":"red","icon":"","gender":"f","category":"city","faction":"x","age":"9"})",
       "id: i\ncolor: 'red'\nrole: lead\ngender: f\nage: '9'\nfaction: 'x'\ncategory: city"},
      // lists
      {R"({"id":"i","tags":[]})", "id: i"},
      {R"({"id":"i","tags":[1,2]})", "id: i\ntags: []"},
      {R"({"id":"i","tags":["a","b'c",3],"aliases":["x"]})", "id: i\ntags: ['a', 'b''c']\naliases: ['x']"},
      // numbers
      {R"({"id":"i","size":3.5})", "id: i"},
      {R"({"id":"i","size":9223372036854775808})", "id: i"},
      {R"({"id":"i","size":-2})", "id: i\nsize: -2"},
      {R"({"id":"i","pinX":12.5,"pinY":3})", "id: i\npinX: 12.5\npinY: 3"},
      {R"({"id":"i","pinX":1.23456,"pinY":-0.00001})", "id: i\npinX: 1.2346\npinY: 0"},
      // nested blocks
      {R"({"id":"i","birthStoryDate":null})", "id: i"},
      {R"({"id":"i","birthStoryDate":"x"})", "id: i\nbirthStoryDate:"},
      {R"({"id":"i","birthStoryDate":{"year":1999,"precision":"year","displayLabel":"Y"}})",
       "id: i\nbirthStoryDate:\n  year: 1999\n  precision: year\n  displayLabel: 'Y'"},
      {R"({"id":"i","relationships":[{}]})", "id: i\nrelationships:\n  - target: ''\n    label: ''"},
      {R"({"id":"i","relationships":[{"target":"t","label":"l","note":"n","source":"s","endBeatId":""}]})",
       "id: i\nrelationships:\n  - target: 't'\n    label: 'l'\n    note: 'n'\n    source: s"},
      {R"({"id":"i","properties":[{"key":"k","value":"v","pinned":false,"custom":true}]})",
       "id: i\nproperties:\n  - key: 'k'\n    value: 'v'\n    custom: true"},
      {R"({"id":"i","properties":[]})", "id: i"},
  };
  for (const Case& c : cases) EXPECT_EQ(field_lines(c.fields), c.lines) << c.fields;
}

// Entries of the rewritten text under keys the writer does not know follow the known lines:
// as they were written when those lines read back the same, else in their JSON form.
TEST(FrontMatterWriter, UnknownKeysOfTheRewrittenTextAreKept) {
  struct Case {
    std::string_view rewritten, lines;
  };
  const Case cases[] = {
      // Known keys of the old text are the fields' business; unknown ones follow, in order.
      {"---\nid: old\npov: first\nstatus: weird\nnumber: '9'\n---\n# T\n", "id: i\nnumber: '1'\npov: first"},
      {"---\nzeta: 1\nid: old\nmood:\n  - dark\n\n  # wet too\n  - wet\n'my key': x\nnotes: |\n  one\n  two\n---\n",
       "id: i\nnumber: '1'\nzeta: 1\nmood:\n  - dark\n\n  # wet too\n  - wet\n'my key': x\nnotes: |\n  one\n  two"},
      {"---\r\nlist:\r\n- a\r\n- b\r\nwhen: 2001-12-14\r\n---\r\n", "id: i\nnumber: '1'\nlist:\n- a\n- b\nwhen: 2001-12-14"},
      // Lines that would not read back alone (an alias of a known key's anchor), and entries
      // with no lines of their own (a flow mapping), are kept in their JSON form.
      {"---\nsummary: &s hello\necho: *s\n---\n", "id: i\nnumber: '1'\necho: \"hello\""},
      {"---\n{id: old, pov: first, n: [1, 2]}\n---\n", "id: i\nnumber: '1'\npov: \"first\"\nn: [1,2]"},
      // Nothing to keep.
      {"", "id: i\nnumber: '1'"},
      {"# T\n\nNo front matter.\n", "id: i\nnumber: '1'"},
      {"---\nid: old\nnumber: '2'\n---\n", "id: i\nnumber: '1'"},
  };
  for (const Case& c : cases) {
    auto text = write_front_matter_fields(test::parse_json(R"({"id":"i","number":"1"})"), "T", "B", c.rewritten);
    ASSERT_TRUE(text) << c.rewritten;
    EXPECT_EQ(*text, "---\n" + std::string(c.lines) + "\n---\n\n# T\n\nB\n") << c.rewritten;
  }
}

TEST(FileMutationHelpers, PathSegments) {
  struct Case {
    std::optional<std::string_view> sub;
    std::string_view name;
    std::string_view result;
  };
  const Case cases[] = {
      {std::nullopt, "A.md", "characters/A.md"},
      {"", "A.md", "characters/A.md"},
      {"x\\y", "A.md", "characters/x/y/A.md"},
      {"x//y", "A.md", "error:invalid_project_relative_path"},
      {"/x", "A.md", "error:invalid_project_relative_path"},
      {"x/", "A.md", "error:invalid_project_relative_path"},
      {"x/..", "A.md", "error:invalid_project_relative_path"},
      {std::nullopt, "..", "error:invalid_project_path_segment"},
      {std::nullopt, "a/b", "error:invalid_project_path_segment"},
  };
  for (const Case& c : cases) {
    auto r = check_path_segment("characters", c.sub, c.name);
    EXPECT_EQ(r ? *r : "error:" + r.error().error_code, c.result) << c.sub.value_or("<none>") << " " << c.name;
  }
  EXPECT_EQ(section_folder("scene").value_or(""), "scenes");
  EXPECT_EQ(section_folder("scenes").error().error_code, "invalid_project_section");
}

TEST(FileMutationHelpers, RecoveryFailure) {
  DataError failure("save_conflict", std::string("m"), test::parse_json(R"({"a":1})"));
  EXPECT_EQ(recovery_failed_error(failure, Result<void>{}, "x_recovery_failed"), failure);
  DataError combined = recovery_failed_error(failure, std::unexpected(DataError("local_data_io_failed", "disk")),
                                             "x_recovery_failed");
  EXPECT_EQ(combined.error_code, "x_recovery_failed");
  EXPECT_FALSE(combined.message.has_value());
  EXPECT_EQ(combined.details->dump(),
            R"({"primary":{"errorCode":"save_conflict","message":"m","details":{"a":1}},"rollback":{"errorCode":"local_data_io_failed","message":"disk"}})");
}

TEST(FileMutationHelpers, BodyHashAndUtf8Errors) {
  EXPECT_EQ(title_body_hash("T", "B"), sha256_hex(std::string("T\nB")));
  // Pieces around the hash's 64-byte blocks, empty ones, and a chapter-sized body.
  std::string long_body;
  for (int i = 0; long_body.size() < 30000; ++i) long_body += "line " + std::to_string(i) + " \u00e9\n";
  for (const std::string& title : {std::string(), std::string("Dawn"), std::string(63, 't'), std::string(64, 't')})
    for (const std::string& body : {std::string(), std::string("B"), std::string(55, 'b'), std::string(64, 'b'), long_body})
      EXPECT_EQ(title_body_hash(title, body), sha256_hex(title + "\n" + body)) << title.size() << " " << body.size();
  EXPECT_EQ(utf8_error_text("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error_text("a\xe6\x96"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_error_text("ok \xe6\x96\x87"), "");
}

}  // namespace
}  // namespace data::file_mutation
