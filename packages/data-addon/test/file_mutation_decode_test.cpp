// The fileMutation inputs as the host sends them: every refusal ends the reading of the whole
// request with "local_data_invalid_request" and the reader's text; accepted inputs reach the
// handler as typed records.
#include <gtest/gtest.h>

#include <string>

#include "file_mutation/input.h"
#include "request/request.h"
#include "request/source_action.h"
#include "routing/router.h"

namespace data::file_mutation {
namespace {

class FileMutationDecode : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite, and no test installs decoders
  // itself. A new test that decodes requests should therefore be a TEST_F on this fixture, or it
  // would depend on another test having run first.
  static void SetUpTestSuite() {
    source::install_owner_decoders();
    source::install_source_decoder();
  }
};

// Pastes the mutation unescaped behind the outer "input" key, so it must be one complete JSON
// value; the three closing braces end the action, the command and the request. The result has two
// operation/input pairs: the outer one selects fileMutation, the inner one is the text under test.
std::string request_text(std::string_view mutation) {
  return R"({"command":{"operation":"source","action":{"operation":"fileMutation","input":)" + std::string(mutation) +
         "}}}";
}

// The refusal message without its position (the reader stands at the end of the action).
std::string refusal(std::string_view mutation) {
  auto r = request::decode_request(request_text(mutation));
  // An accepted input yields a marker that equals no expected message, so a row that should be
  // refused but decodes fails with a readable difference.
  if (r) return "<decoded>";
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile in
  // a function that returns a string.
  EXPECT_EQ(r.error().error_code, "local_data_invalid_request");
  EXPECT_FALSE(r.error().details.has_value());
  std::string message = r.error().message.value_or("");
  // Searches from the end, so only the last " at line " and what follows it are cut, even if the
  // message quotes the same words earlier. A message with no position gets a prefix that makes the
  // comparison fail, which means the position is required too.
  size_t at = message.rfind(" at line ");
  return at == std::string::npos ? "<no position> " + message : message.substr(0, at);
}

// Runs the whole request decoder and hands back a copy of the typed record, since the request that
// owns the original is destroyed on return. On failure the test is already marked as failed, and a
// default Action lets the caller go on.
Action decoded(std::string_view mutation) {
  auto r = request::decode_request(request_text(mutation));
  EXPECT_TRUE(r.has_value()) << mutation << ": " << (r ? "" : r.error().message.value_or(""));
  if (!r) return {};
  const source::SourceAction* action = source::source_action_of(*r->command.action());
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a payload
  // of another type shows up as a failed expectation.
  const Action* typed = action ? std::any_cast<Action>(&action->nested()->decoded) : nullptr;
  EXPECT_NE(typed, nullptr);
  return typed ? *typed : Action{};
}

// Both views point at string literals, which live as long as the program, so the table owns
// nothing.
struct Refusal {
  std::string_view input;
  std::string_view message;
};

TEST_F(FileMutationDecode, Refusals) {
  // Messages are compared as exact text, so the order of the listed names counts. Numbers are
  // quoted as the reader renders them: 1e3 appears as `1000.0`. For u64 fields, a fraction or
  // exponent form is an invalid type, even for the whole number 1.0, while -1 is an invalid value.
  const Refusal cases[] = {
      // the wrapper
      {R"({"operation":"readTimes"})", "missing field `input`"},
      {R"({"operation":"readtimes","input":{}})", "unknown variant `readtimes`, expected one of `inspectSettingsInitialization`, `initializeSettings`, `readSettings`, `saveSettings`, `readTimes`, `saveCreatedAt`, `normalizeFilenames`, `syncTimes`, `ensureSection`, `createMissingProjectFile`, `readSource`, `createDocument`, `copyDocument`, `patchChapterMeta`, `saveFields`, `saveDocument`, `restoreDocument`, `writeDocument`"},
      {R"({"operation":"readSettings","input":{"kind":"storyCore"},"extra":1})", R"(invalid value: string "extra", expected "operation" or "input")"},
      {R"({"operation":"readSettings","input":{"kind":"a"},"input":{"kind":"b"}})", "duplicate field `input`"},
      {R"({"operation":{},"input":{}})", "invalid value: map, expected map with a single key"},
      {R"({"operation":{"readTimes":null,"syncTimes":null},"input":{}})", "invalid value: map, expected map with a single key"},
      {R"({"operation":7,"input":{}})", "invalid type: integer `7`, expected string or map"},
      // keys of the records
      {R"({"operation":"readSettings","input":{"kind":"storyCore","kind":"storyCore"}})", "duplicate field `kind`"},
      {R"({"operation":"readSettings","input":{"kind":"storyCore","title":"x"}})", "unknown field `title`, expected `kind`"},
      {R"({"operation":"saveDocument","input":{"section":"chapters","documentId":"a","content":{"kind":"markdown"}}})", "missing field `locale`"},
      {R"({"operation":"writeDocument","input":{"section":"s","oldRelativePath":"p","previousTitle":"t","title":"t","markdown":"","expectedHash":"h","locale":"en"}})", "missing field `frontmatter`"},
      {R"({"operation":"createDocument","input":{"section":"s","defaultTitle":"t","locale":"en"}})", "missing field `palette`"},
      {R"({"operation":"createDocument","input":{"section":"s","defaultTitle":"t","palette":["a",1],"locale":"en"}})", "invalid type: integer `1`, expected a string"},
      {R"({"operation":"initializeSettings","input":{"documents":[],"replaceExisting":"yes"}})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"operation":"saveFields","input":{"section":"s","documentId":"d","locale":"en"}})", "missing field `fields`"},
      // times
      {R"({"operation":"saveDocument","input":{"section":"s","documentId":"d","content":{"kind":"markdown"},"expectedUpdatedAt":1.0,"locale":"en"}})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"operation":"saveDocument","input":{"section":"s","documentId":"d","content":{"kind":"markdown"},"expectedUpdatedAt":1e3,"locale":"en"}})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"operation":"saveDocument","input":{"section":"s","documentId":"d","content":{"kind":"markdown"},"expectedUpdatedAt":-1,"locale":"en"}})", "invalid value: integer `-1`, expected u64"},
      {R"({"operation":"saveCreatedAt","input":{"target":{"kind":"settings","documentKind":"storyCore"},"createdAt":12.5,"expectedCreatedAt":1,"locale":"en"}})", "invalid type: floating point `12.5`, expected u64"},
      // tagged records
      {R"({"operation":"saveDocument","input":{"section":"s","documentId":"d","content":{"kind":"html"},"locale":"en"}})", "missing field `html`"},
      {R"({"operation":"saveDocument","input":{"section":"s","documentId":"d","content":{"html":"<p>x</p>"},"locale":"en"}})", "missing field `kind`"},
      {R"({"operation":"saveDocument","input":{"section":"s","documentId":"d","content":{"kind":"html","html":"","title":"t"},"locale":"en"}})", "unknown field `title`, expected `html`"},
      {R"({"operation":"saveDocument","input":{"section":"s","documentId":"d","content":{"kind":"text"},"locale":"en"}})", "unknown variant `text`, expected `html` or `markdown`"},
      {R"({"operation":"readTimes","input":{"target":{"kind":"document","section":"chapters","documentId":"a"}}})", "unknown field `documentId`, expected `section` or `docId`"},
      {R"({"operation":"readTimes","input":{"target":{"kind":"document","kind":"document","section":"chapters","docId":"a"}}})", "duplicate field `kind`"},
      {R"({"operation":"createMissingProjectFile","input":{"kind":"documentTimes"}})", "missing field `relativePath`"},
      {R"({"operation":"createMissingProjectFile","input":{"kind":"documentTimes","relativePath":"a","x":1}})", "unknown field `x`, expected `relativePath`"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const Refusal& c : cases) EXPECT_EQ(refusal(c.input), c.message) << c.input;
}

TEST_F(FileMutationDecode, AcceptedForms) {
  // "input" may come first; the operation may be a one-key object with null or {}.
  for (std::string_view text : {R"({"input":{"target":{"kind":"settings","documentKind":"x"}},"operation":"readTimes"})",
                                R"({"operation":{"readTimes":null},"input":{"target":{"documentKind":"x","kind":"settings"}}})",
                                R"({"operation":{"readTimes":{}},"input":{"target":{"kind":"settings","documentKind":"x"}}})"}) {
    Action a = decoded(text);
    // Must stop the test here on a mismatch: the std::get below throws when the variant holds
    // another alternative.
    ASSERT_EQ(a.operation(), OperationId::ReadTimes) << text;
    const auto& target = std::get<ReadTimesInput>(a.value).target;
    ASSERT_TRUE(std::holds_alternative<Target::Settings>(target.value));
    EXPECT_EQ(std::get<Target::Settings>(target.value).document_kind, "x");
  }

  // An explicit null for expectedUpdatedAt is accepted and leaves the optional empty.
  Action save = decoded(
      R"({"operation":"saveDocument","input":{"section":"s","documentId":"d","content":{"kind":"markdown"},"expectedUpdatedAt":null,"locale":"en"}})");
  const auto& in = std::get<SaveDocumentInput>(save.value);
  EXPECT_FALSE(in.expected_updated_at.has_value());
  const auto& md = std::get<Content::Markdown>(in.content.value);
  // Markdown content may consist of its kind alone, whereas html content without `html` is refused
  // in the table above.
  EXPECT_FALSE(md.title || md.markdown || md.strip_repeated_title);
  // 18446744073709551615 is 2^64 - 1, the largest u64. A detour through double would round it to
  // 2^64, so this input shows that the integer is kept exactly.
  Action max = decoded(
      R"({"operation":"saveDocument","input":{"section":"s","documentId":"d","content":{"kind":"html","html":"<p/>"},"expectedUpdatedAt":18446744073709551615,"locale":"en"}})");
  EXPECT_EQ(std::get<SaveDocumentInput>(max.value).expected_updated_at, std::optional<uint64_t>(18446744073709551615ull));

  Action restore = decoded(
      R"({"operation":"restoreDocument","input":{"section":"s","title":"t","frontmatter":null,"sortOrder":3,"locale":"en"}})");
  // The integer 3 is accepted for a field held as double, unlike the times, where the written form
  // of the number matters.
  EXPECT_EQ(std::get<RestoreDocumentInput>(restore.value).sort_order, std::optional<double>(3.0));
  // Here null is a value of its own: the field is present and holds JSON null.
  EXPECT_TRUE(std::get<RestoreDocumentInput>(restore.value).frontmatter.is_null());

  // The audioIndex kind tolerates unknown keys, while documentTimes refuses the extra `x` in the
  // table above.
  Action audio = decoded(R"({"operation":"createMissingProjectFile","input":{"kind":"audioIndex","anything":[1]}})");
  EXPECT_TRUE(std::holds_alternative<MissingProjectFile::AudioIndex>(std::get<MissingProjectFile>(audio.value).value));

  Action meta = decoded(R"({"operation":"patchChapterMeta","input":{"documentId":"d","meta":null,"locale":"en"}})");
  EXPECT_TRUE(std::get<PatchChapterMetaInput>(meta.value).meta.is_null());

  // An empty `fields` object is enough, but leaving the key out is refused. A null expectedFields
  // reads as no expectation.
  Action fields = decoded(
      R"({"operation":"saveFields","input":{"section":"s","documentId":"d","fields":{},"expectedFields":null,"locale":"en"}})");
  EXPECT_FALSE(std::get<SaveFieldsInput>(fields.value).expected_fields.has_value());

  // An empty palette is valid, while a missing one is refused, so a caller without colours must
  // still send [].
  Action create = decoded(
      R"({"operation":"createDocument","input":{"section":"s","defaultTitle":"t","palette":[],"locale":"en"}})");
  EXPECT_TRUE(std::get<CreateDocumentInput>(create.value).palette.empty());
}

}  // namespace
}  // namespace data::file_mutation
