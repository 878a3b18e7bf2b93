/*
 * Checks how the JSON text of a source action becomes a typed SourceAction, or a refusal with an
 * exact message. Most tests pass an action's text through small helpers that wrap it in a request,
 * run request::decode_request and hand back one of three views: the typed action, the generic JSON
 * form kept beside it, or the refusal text without its position. The remaining checks call the
 * operation matchers, nested deserializers and record writers directly. The decoders are
 * registered for the whole suite rather than per test, so a test that changes a registration has
 * to undo it before it ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "request/request.h"
#include "routing/router.h"
#include "request/source_action.h"
#include "request/source_operations.h"
#include "request/source_records.h"
#include "routing/router.h"
#include "references/selection_store.h"
#include "documents/document_edit.h"
#include "documents/document_inspect.h"
#include "documents/document_paths.h"
#include "documents/section_content.h"
#include "plotline/plotline_module.h"

namespace data::source {
namespace {

// The fixture holds no data of its own. What its tests share is the decoder registration, which
// lives outside any test object and therefore carries over from one test to the next.
class SourceDecode : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. decode_request finds the source decoder through
  // this registration, so the helpers below depend on it.
  static void SetUpTestSuite() {
    install_owner_decoders();
    install_source_decoder();
  }
  // Registering nullptr takes the decoder for the Source family out again, so suites that run
  // later in the same process do not inherit it.
  static void TearDownTestSuite() { request::register_action_decoder(request::Family::Source, nullptr); }
};

// The action is spliced in as raw JSON, not as an escaped string, so a test can send an object, an
// array, a bare string or null. Of the two closing braces, the first ends the command and the
// second the request; the column computed in refusal() relies on exactly this tail.
std::string request_text(std::string_view action) {
  return R"({"command":{"operation":"source","action":)" + std::string(action) + "}}";
}

// The refusal message of a source action; the reader places it at the end of the command
// object, i.e. just before the request's closing brace.
std::string refusal(std::string_view action) {
  // Kept in a variable because the expected error column is worked out from its length.
  std::string text = request_text(action);
  auto r = request::decode_request(text);
  // A successful decode returns a marker instead of failing here. A caller that expected a message
  // then sees a readable mismatch, and a caller that expects success can compare with the marker.
  if (r) return "<decoded>";
  // EXPECT rather than ASSERT, because the fatal gtest macros can only be used in functions that
  // return void.
  EXPECT_EQ(r.error().error_code, "local_data_invalid_request");
  // The message is optional. A refusal without one becomes an empty string, which then fails the
  // position check below.
  std::string message = r.error().message.value_or("");
  std::string suffix = " at line 1 column " + std::to_string(text.size() - 1);
  // The length is compared first because the subtraction is unsigned: with a message shorter than
  // the suffix it would wrap around to a huge offset and substr would throw.
  if (message.size() < suffix.size() || message.substr(message.size() - suffix.size()) != suffix)
    return "<no position> " + message;
  // Only the part before the position is returned, so the expected texts in the tests do not
  // change with the length of the request.
  return message.substr(0, message.size() - suffix.size());
}

// Returns the action by value, since the decoded request is local to this function and the
// pointers taken from it end with it. After any failure the caller gets a default SourceAction,
// and the failure is already recorded.
SourceAction decoded(std::string_view action) {
  auto r = request::decode_request(request_text(action));
  EXPECT_TRUE(r.has_value()) << action << ": " << (r ? "" : r.error().message.value_or(""));
  // EXPECT_TRUE does not stop the function, so this return is what keeps the lines below from
  // reading a result that holds no value.
  if (!r) return {};
  const request::FamilyAction* family = r->command.action();
  const SourceAction* source = source_action_of(*family);
  EXPECT_NE(source, nullptr);
  // Copies the action out while r is still alive, and falls back to a default one if the family
  // action turns out not to be a source action.
  return source ? *source : SourceAction{};
}

// Returns the JSON form that decoding stores next to the typed action. The tests below show that
// it is normalized: whichever accepted spelling was sent, the operation is written by name and the
// frame as an object.
json::Value generic_of(std::string_view action) {
  auto r = request::decode_request(request_text(action));
  EXPECT_TRUE(r.has_value());
  return r ? r->command.action()->generic : json::Value();
}

// Builds the list that unknown-variant messages end with, starting "`audio`, `voice`". Taking it
// from kOperationNames keeps the expected texts in step with the table, both in content and in
// order.
std::string all_operations() {
  std::string out;
  for (size_t i = 0; i < kOperationCount; ++i) out += (i ? ", `" : "`") + std::string(kOperationNames[i]) + "`";
  return out;
}

// Pins some names to their index. The index is also an accepted tag in requests, such as 19 for
// readDocument, so inserting an operation in the middle of the table would change what numeric
// requests mean.
TEST_F(SourceDecode, OperationTableAndMatchers) {
  EXPECT_EQ(*visit_source_operation("audio"), 0u);
  EXPECT_EQ(*visit_source_operation("readDocument"), 19u);
  EXPECT_EQ(*visit_source_operation("readDocumentSource"), 47u);
  EXPECT_EQ(*visit_source_operation("projectHealth"), 44u);
  // Matching is exact: a different case, a trailing space, the empty string and a mere prefix of
  // readDocument are all refused, and the message echoes the input unchanged.
  for (std::string_view bad : {"Audio", "audio ", "", "readDoc"}) {
    auto r = visit_source_operation(bad);
    // Fatal, because the next line reads error(), which is only there when the result holds no
    // value.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "unknown variant `" + std::string(bad) + "`, expected one of " + all_operations());
  }
  // The byte 0xff cannot occur in UTF-8. The matcher must still produce a printable message, so it
  // echoes U+FFFD in its place, encoded as EF BF BD.
  const uint8_t bytes[] = {'a', 0xff, 'b'};
  auto r = visit_source_operation_bytes(bytes);
  ASSERT_FALSE(r);
  // The literal is split before the b because a hex escape takes in every hex digit that follows;
  // joined up, the compiler would read \xBDb as one escape that is too large for a char.
  EXPECT_TRUE(r.error().message.starts_with("unknown variant `a\xEF\xBF\xBD" "b`, expected one of `audio`"));
  // A truncated sequence is echoed with one U+FFFD per byte, not one for the whole of it.
  const uint8_t truncated[] = {'a', 0xE2, 0x82};
  // E2 82 is the start of a three-byte sequence whose last byte is absent, so the expected text
  // holds the replacement character twice.
  auto t = visit_source_operation_bytes(truncated);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message.starts_with("unknown variant `a\xEF\xBF\xBD\xEF\xBF\xBD`, expected one of `audio`"))
      << t.error().message;
  // Five bytes with no terminator, so the matcher has to go by the length of the array.
  // Well-formed bytes give the index of the name in the operation table.
  const uint8_t watch[] = {'w', 'a', 't', 'c', 'h'};
  EXPECT_EQ(*visit_source_operation_bytes(watch), 46u);
}

// One valid input per operation, in table order.
struct OperationCase {
  std::string_view action;
  Operation operation;
  // Expected name of the second-level action. It stays empty for operations whose input is a plain
  // record with no action inside.
  std::string_view nested;
};

TEST_F(SourceDecode, EveryOperationDecodes) {
  // The position of a row is part of the test: row i must be the operation with enum value i and
  // name kOperationNames[i]. A new operation needs its row at the matching place, not simply at
  // the end.
  const OperationCase cases[] = {
      {R"({"operation":"audio","input":{"operation":"list"}})", Operation::Audio, "list"},
      {R"({"operation":"voice","input":{"operation":"readSnapshot"}})", Operation::Voice, "readSnapshot"},
      {R"({"operation":"custom","input":{"operation":"list","input":{}}})", Operation::Custom, "list"},
      {R"({"operation":"customHistory","input":{"operation":"replay","input":{"receipt":)"
       R"(["reorder",["a"],[],[],[],null],"direction":"undo","locale":"en"}}})",
       Operation::CustomHistory, "replay"},
      {R"({"operation":"plotlineBody","input":{"operation":"allHaveText"}})", Operation::PlotlineBody, "allHaveText"},
      {R"({"operation":"plotline","input":{"operation":"parse","input":{"raw":""}}})", Operation::Plotline, "parse"},
      {R"({"operation":"search","input":{"operation":"search","input":{"query":"a","options":{},"locale":"en"}}})",
       Operation::Search, "search"},
      {R"({"operation":"organization","input":{"operation":"hash","input":{}}})", Operation::Organization, "hash"},
      {R"({"operation":"outlineStructure","input":{"operation":"parseVolumes","input":{"raws":[]}}})",
       Operation::OutlineStructure, "parseVolumes"},
      {R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"coverage","input":{}}}})",
       Operation::Scanner, "coverage"},
      {R"({"operation":"documents","input":{"operation":"imageTargets","input":{"sections":[],"startCount":0,"locale":"en"}}})", Operation::Documents,
       "imageTargets"},
      {R"({"operation":"documentEdit","input":{"target":{"section":"chapters","documentId":"c1"},"edits":[],"maxCodeUnits":10,"savedBodyMaxCodeUnits":20,"locale":"en"}})",
       Operation::DocumentEdit, ""},
      {R"({"operation":"chapterOrganization","input":{"operation":"move","input":{"snapshot":["h",[],[]],"input":[[],["start"],null]}}})",
       Operation::ChapterOrganization, "move"},
      {R"({"operation":"documentStructure","input":{"operation":"validateMaps","input":{"section":"worldview","tree":[],"locale":"en"}}})",
       Operation::DocumentStructure, "validateMaps"},
      {R"({"operation":"documentDelete","input":{"operation":"inspect","input":{"scope":{"kind":"allChapters"}}}})",
       Operation::DocumentDelete, "inspect"},
      {R"({"operation":"hasClearableSectionContent","input":{"section":"audio"}})",
       Operation::HasClearableSectionContent, ""},
      {R"({"operation":"documentHistory","input":{"operation":"restore","input":{"section":"scene","receipt":)"
       R"(["scene",[],null,null,"a","b",[[],[]]],"locale":"en"}}})",
       Operation::DocumentHistory,
       "restore"},
      {R"({"operation":"mentions","input":{"operation":"candidates"}})", Operation::Mentions, "candidates"},
      {R"({"operation":"documentPaths","input":{}})", Operation::DocumentPaths, ""},
      {R"({"operation":"readDocument","input":{"relativePath":"chapters/a.md","section":"chapters"}})",
       Operation::ReadDocument, ""},
      {R"({"operation":"readReferenceDocument","input":{"fileName":"w/1.md"}})", Operation::ReadReferenceDocument, ""},
      {R"({"operation":"resolveReferenceWork","input":{"fileName":"w"}})", Operation::ResolveReferenceWork, ""},
      {R"({"operation":"readBeatDescription","input":{"beatId":"b1"}})", Operation::ReadBeatDescription, ""},
      {R"({"operation":"format","input":{"operation":"importMarkdown","input":{"filePath":"/a.md","maxInputBytes":1,"maxOutputCharacters":1}}})",
       Operation::Format,
       "importMarkdown"},
      {R"({"operation":"manifest","input":{"operation":"flatten","input":{"manifest":{"items":[]},"section":"chapters"}}})", Operation::Manifest, "flatten"},
      {R"({"operation":"fileMutation","input":{"operation":"ensureSection","input":{"section":"scene"}}})",
       Operation::FileMutation, "ensureSection"},
      {R"({"operation":"scene","input":{"operation":"write","input":{}}})", Operation::Scene, "write"},
      {R"({"operation":"character","input":{"operation":"read"}})", Operation::Character, "read"},
      {R"({"operation":"canvas","input":{"operation":"updateScene","input":{}}})", Operation::Canvas, "updateScene"},
      {R"({"operation":"worldview","input":{"operation":"init"}})", Operation::Worldview, "init"},
      {R"({"operation":"referenceCache","input":{"operation":"prepareChapter","input":{"sourceWorkId":"w","fileName":"w/1.md","content":"","contentHash":"h"}}})",
       Operation::ReferenceCache, "prepareChapter"},
      {R"({"operation":"referenceSourceIndex","input":{"operation":"prepareDocuments","input":{"locale":"en"}}})",
       Operation::ReferenceSourceIndex, "prepareDocuments"},
      {R"({"operation":"referenceMutation","input":{"operation":"deleteVolume","input":{}}})",
       Operation::ReferenceMutation, "deleteVolume"},
      {R"({"operation":"referenceIdentities","input":{"operation":"edits","input":{}}})",
       Operation::ReferenceIdentities, "edits"},
      {R"({"operation":"referenceRun","input":{"operation":"release","input":{"sourceWorkId":"w"}}})", Operation::ReferenceRun,
       "release"},
      {R"({"operation":"referenceList","input":{"operation":"workMeta","input":{"sourceWorkId":"w"}}})", Operation::ReferenceList,
       "workMeta"},
      {R"({"operation":"referenceCleaning","input":{"operation":"commitReceipt","input":{}}})",
       Operation::ReferenceCleaning, "commitReceipt"},
      {R"({"operation":"referenceRepair","input":{"operation":"applyFixes","input":{}}})", Operation::ReferenceRepair,
       "applyFixes"},
      {R"({"operation":"referenceWork","input":{"operation":"delete","input":{}}})", Operation::ReferenceWork,
       "delete"},
      {R"({"operation":"referenceUsage","input":{"operation":"writePause","input":{}}})", Operation::ReferenceUsage,
       "writePause"},
      {R"({"operation":"referenceCatalog","input":{"operation":"mergePages","input":{"catalog":{},"maxChapters":1}}})",
       Operation::ReferenceCatalog, "mergePages"},
      {R"({"operation":"referenceImport","input":{"operation":"discard","input":{}}})", Operation::ReferenceImport,
       "discard"},
      {R"({"operation":"referencePreparation","input":{"operation":"evidenceSource","input":{}}})",
       Operation::ReferencePreparation, "evidenceSource"},
      {R"({"operation":"referenceProfile","input":{"operation":"clear","input":{}}})", Operation::ReferenceProfile,
       "clear"},
      {R"({"operation":"projectHealth","input":{"operation":"inspect","input":{}}})", Operation::ProjectHealth,
       "inspect"},
      {R"({"operation":"documentInspect","input":{"raws":["# A"],"include":["title",{"hash":null}]}})",
       Operation::DocumentInspect, ""},
      {R"({"operation":"watch","input":{"operation":"fileRemoved","input":{"section":"chapters","relativePath":"a.md",)"
       R"("keepMissing":[],"deferIfCached":true,"scannerLocale":"en","manifestLocale":"en"}}})",
       Operation::Watch, "fileRemoved"},
      {R"({"operation":"readDocumentSource","input":{"relativePath":"a.md","section":"scene"}})",
       Operation::ReadDocumentSource, ""},
  };
  // Fatal, so that a missing row is reported at once as a count mismatch and the loop never
  // indexes kOperationNames beyond its end.
  ASSERT_EQ(std::size(cases), kOperationCount);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SourceAction a = decoded(c.action);
    // Compares with the row number, while the next check compares with the enumerator written in
    // the row. Together they catch both a decoder that picks the wrong operation and a row that
    // stands in the wrong place.
    EXPECT_EQ(static_cast<size_t>(a.operation), i) << c.action;
    EXPECT_EQ(a.operation, c.operation) << c.action;
    EXPECT_EQ(a.nested_name(), c.nested) << c.action;
    // The framing form names the operation whatever form the host used.
    json::Value g = generic_of(c.action);
    // Some rows could be sent with a numeric or single-key tag instead, yet the generic form must
    // still carry the plain name, which later stages can then rely on.
    EXPECT_EQ(*g.get("operation")->as_string(), kOperationNames[i]);
  }
}

TEST_F(SourceDecode, AcceptedForms) {
  // Six spellings of one request: keys in either order, a two-element array, the index 19 as tag
  // with the record given by position, and the tag as a single-key map whose value is null or an
  // empty object.
  const std::string_view same[] = {
      R"({"operation":"readDocument","input":{"relativePath":"a.md","section":"chapters"}})",
      R"({"input":{"relativePath":"a.md","section":"chapters"},"operation":"readDocument"})",
      R"(["readDocument",{"relativePath":"a.md","section":"chapters"}])",
      R"([19,["a.md","chapters"]])",
      R"({"operation":{"readDocument":null},"input":{"section":"chapters","relativePath":"a.md"}})",
      R"({"operation":{"readDocument":{}},"input":{"section":"chapters","relativePath":"a.md"}})",
  };
  for (auto text : same) {
    SourceAction a = decoded(text);
    // Fatal, because the next line dereferences the typed input, which is a DocumentLocator only
    // when the operation is readDocument.
    ASSERT_EQ(a.operation, Operation::ReadDocument) << text;
    EXPECT_EQ(*a.input_as<DocumentLocator>(), (DocumentLocator{"a.md", "chapters"})) << text;
  }

  // Second-level frames: either key order, positions, single-key tags, optional inputs.
  for (auto text : {R"({"operation":"scene","input":{"operation":"write","input":{"x":1}}})",
                    R"({"operation":"scene","input":{"input":{"x":1},"operation":"write"}})",
                    R"({"operation":"scene","input":["write",{"x":1}]})",
                    R"({"operation":"scene","input":[0,{"x":1}]})",
                    R"({"operation":"scene","input":{"operation":{"write":null},"input":{"x":1}}})"}) {
    // Kept in a local because nested() returns a pointer, and the action must stay alive while n
    // is read.
    SourceAction a = decoded(text);
    const NestedAction* n = a.nested();
    ASSERT_NE(n, nullptr) << text;
    EXPECT_EQ(n->name, "write");
    // has_input separates an input that was sent from one that was left out; the worldview case
    // below shows the other value.
    EXPECT_TRUE(n->has_input);
    EXPECT_EQ(n->input.dump(), R"({"x":1})");
    // The five spellings collapse into one text, with operation before input on both levels. The
    // content of the inner input is passed through untouched.
    EXPECT_EQ(generic_of(text).dump(), R"({"operation":"scene","input":{"operation":"write","input":{"x":1}}})");
  }
  // The read action of worldview may omit its input, whereas clear, in the refusal table below,
  // reports a missing field. Whether the input is optional is decided per nested action.
  SourceAction wv = decoded(R"({"operation":"worldview","input":{"operation":"read"}})");
  EXPECT_FALSE(wv.nested()->has_input);
  // 29 is the index of worldview. An explicit null is kept as "input":null in the generic form,
  // not dropped as if the input had been omitted.
  EXPECT_EQ(generic_of(R"([29,["read",null]])").dump(), R"({"operation":"worldview","input":{"operation":"read","input":null}})");
  EXPECT_EQ(decoded(R"({"operation":"audio","input":{"operation":"clear"}})").nested_name(), "clear");

  // Records with defaults and positions.
  SourceAction edit = decoded(
      R"({"operation":"documentEdit","input":{"target":{"section":"settings","documentId":"storyCore"},"edits":[{"oldText":"a","newText":""}],"maxCodeUnits":1,"savedBodyMaxCodeUnits":2,"locale":"de"}})");
  // The pointer is taken from the named variable edit and is read over several lines, so it must
  // not come from a temporary action.
  const auto* e = edit.input_as<document_edit::DocumentEditInput>();
  ASSERT_NE(e, nullptr);
  // preview and includeBodyChange were not sent. Both default to false, unlike the five fields
  // before them.
  EXPECT_FALSE(e->preview);
  EXPECT_FALSE(e->include_body_change);
  EXPECT_EQ(e->max_code_units, 1u);
  EXPECT_EQ(e->saved_body_max_code_units, 2u);
  // edits keeps the JSON as it was sent in raw, which is what the generic form writes out again.
  EXPECT_EQ(e->edits.raw.dump(), R"([{"oldText":"a","newText":""}])");
  // Positional form with a positional target inside. Six of the seven fields are given, so the
  // last true lands on preview and includeBodyChange takes its default. Only trailing fields with
  // a default can be left off: the refusal table has a four-element array that stops short of
  // locale and is refused.
  SourceAction edit2 = decoded(R"({"operation":"documentEdit","input":[["reference","w","w/1.md"],[],1,2,"en",true]})");
  EXPECT_TRUE(edit2.input_as<document_edit::DocumentEditInput>()->preview);

  SourceAction paths_action = decoded(R"({"operation":"documentPaths","input":{}})");
  auto paths = paths_action.input_as<document_paths::DocumentPathsInput>();
  ASSERT_NE(paths, nullptr);
  // An omitted list decodes to an empty one, and its raw form is "[]" rather than null, so the
  // generic form can write both keys.
  EXPECT_TRUE(paths->resolve.empty());
  EXPECT_EQ(paths->describe.raw.dump(), "[]");
  auto paths2 = decoded(R"({"operation":"documentPaths","input":{"resolve":["a"],"describe":[]}})");
  EXPECT_EQ(paths2.input_as<document_paths::DocumentPathsInput>()->resolve, std::vector<std::string>{"a"});

  // Using the pointer from a temporary action is fine here, because the temporary lives until the
  // end of the full expression. Storing the pointer for a later statement would leave it dangling.
  EXPECT_EQ(decoded(R"({"operation":"readBeatDescription","input":["b1"]})").input_as<plotline::BeatLocator>()->beat_id, "b1");
  // A section is accepted as a name or as a single-key map with null. Brace deduction of std::pair
  // turns both literals into const char*, which gives the two pairs the same type although the
  // literals differ in length.
  for (auto [text, section] : {std::pair{R"({"section":"chapters"})", document::ClearableSection::Chapters},
                               std::pair{R"({"section":{"worldview":null}})", document::ClearableSection::Worldview}}) {
    auto a = decoded(R"({"operation":"hasClearableSectionContent","input":)" + std::string(text) + "}");
    EXPECT_EQ(a.input_as<document::HasClearableSectionContent>()->section, section);
  }
  auto inspect = decoded(R"({"operation":"documentInspect","input":{"include":[],"raws":[]}})");
  EXPECT_TRUE(inspect.input_as<document::DocumentInspectInput>()->raws.empty());
  // In a raw string literal \n stays a backslash and an n, so it reaches the reader as a JSON
  // escape and the request remains on one line.
  auto inspect2 = decoded(R"({"operation":"documentInspect","input":[["---\nid: a\n---\n"],["id","content"]]})");
  EXPECT_EQ(inspect2.input_as<document::DocumentInspectInput>()->include, (std::vector<std::string>{"id", "content"}));
  // The scanner input is a record that holds a locale next to an action. nested_name() still finds
  // the action inside it, here sent as a pair with a null input.
  auto scanner = decoded(R"({"operation":"scanner","input":{"action":["rebuildSearch",null],"locale":"fr"}})");
  EXPECT_EQ(scanner.input_as<ScannerRequest>()->locale, "fr");
  EXPECT_EQ(scanner.nested_name(), "rebuildSearch");
}

// The framing form of every operation whose input is a record, byte for byte: its keys in
// the record's declared order whatever order or form the host used, defaults written out,
// field values the owner decodes kept as sent, the field names of
// documentInspect written as names.
TEST_F(SourceDecode, RecordInputsKeepTheirFramingForm) {
  // Each row pairs the text sent with the exact form expected. Only the record's own keys are put
  // in order: {"b":1,"a":2} and the target's documentId before section stay as sent. The value
  // 18446744073709551615 is the largest 64-bit unsigned integer and must be carried as an integer,
  // because a double would round it to 18446744073709551616.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"operation":"scanner","input":{"action":{"input":{"b":1,"a":2},"operation":"rebuildSearch"},"locale":"fr"}})",
       R"({"operation":"scanner","input":{"locale":"fr","action":{"operation":"rebuildSearch","input":{"b":1,"a":2}}}})"},
      {R"({"operation":"scanner","input":["en",["rebuildSearch",null]]})",
       R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"rebuildSearch","input":null}}})"},
      {R"({"operation":"documentEdit","input":{"locale":"de","savedBodyMaxCodeUnits":18446744073709551615,"maxCodeUnits":1,"edits":[{"newText":"","oldText":"a"}],"target":{"documentId":"storyCore","section":"settings"}}})",
       R"({"operation":"documentEdit","input":{"target":{"documentId":"storyCore","section":"settings"},"edits":[{"newText":"","oldText":"a"}],"maxCodeUnits":1,"savedBodyMaxCodeUnits":18446744073709551615,"locale":"de","preview":false,"includeBodyChange":false}})"},
      {R"({"operation":"documentEdit","input":[["reference","w","w/1.md"],[],1,2,"en",true,true]})",
       R"({"operation":"documentEdit","input":{"target":["reference","w","w/1.md"],"edits":[],"maxCodeUnits":1,"savedBodyMaxCodeUnits":2,"locale":"en","preview":true,"includeBodyChange":true}})"},
      {R"({"operation":"hasClearableSectionContent","input":{"section":{"worldview":null}}})",
       R"({"operation":"hasClearableSectionContent","input":{"section":"worldview"}})"},
      {R"({"operation":"documentPaths","input":{}})", R"({"operation":"documentPaths","input":{"resolve":[],"describe":[]}})"},
      {R"({"operation":"documentPaths","input":{"describe":[{"kind":"plotlineBeat","beatId":"b"}],"resolve":["a","b"]}})",
       R"({"operation":"documentPaths","input":{"resolve":["a","b"],"describe":[{"kind":"plotlineBeat","beatId":"b"}]}})"},
      {R"({"operation":"readDocument","input":{"section":"chapters","relativePath":"a.md"}})",
       R"({"operation":"readDocument","input":{"relativePath":"a.md","section":"chapters"}})"},
      {R"({"operation":"readDocumentSource","input":["a.md","scene"]})",
       R"({"operation":"readDocumentSource","input":{"relativePath":"a.md","section":"scene"}})"},
      {R"({"operation":"readReferenceDocument","input":["w/a.md"]})",
       R"({"operation":"readReferenceDocument","input":{"fileName":"w/a.md"}})"},
      {R"({"operation":"resolveReferenceWork","input":{"fileName":"w"}})",
       R"({"operation":"resolveReferenceWork","input":{"fileName":"w"}})"},
      {R"({"operation":"readBeatDescription","input":["b1"]})", R"({"operation":"readBeatDescription","input":{"beatId":"b1"}})"},
      {R"({"operation":"documentInspect","input":{"include":[{"id":null},"content"],"raws":["# A","x"]}})",
       R"({"operation":"documentInspect","input":{"raws":["# A","x"],"include":["id","content"]}})"},
  };
  for (const auto& [text, framed] : cases) {
    // This is the form stored while decoding; the next line builds it anew from the typed action.
    // Both must match byte for byte, so a field added to a record has to be handled by the writer
    // as well as by the decoder.
    EXPECT_EQ(generic_of(text).dump(), framed) << text;
    EXPECT_EQ(generic_form(decoded(text)).dump(), framed) << text;
  }
}

struct RefusalCase {
  std::string_view action;
  // An owning string, since the rows that list all operations are put together at run time; the
  // action can stay a view of a literal.
  std::string message;
};

// The whole message is compared, so a reordered name list or a renamed field shows up here.
// refusal() has already checked the error code and removed the position.
TEST_F(SourceDecode, RefusalsCarryTheReaderTexts) {
  // Several rows fix which fault is reported first. Input is judged in the order it arrives:
  // {"trget":{}} names the unknown field, not the absent target, and a scanner action of {} fails
  // on its missing operation before the stray x behind it is seen. Arrays have two messages: too
  // short names the expected type, as in "expected struct BeatLocator with 1 element", and too
  // long says "expected 1 element in sequence". A frame array needs two elements even if the input
  // could be omitted in object form, hence the refusal of ["readSnapshot"].
  const RefusalCase cases[] = {
      // First level.
      {R"({"operation":"Audio","input":{}})", "unknown variant `Audio`, expected one of " + all_operations()},
      {R"(["readDocumentSourc",{}])", "unknown variant `readDocumentSourc`, expected one of " + all_operations()},
      {R"([48,{}])", "invalid value: integer `48`, expected variant index 0 <= i < 48"},
      {R"([true,{}])", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"operation":"readDocument"})", "missing field `input`"},
      {R"({"operation":"format","input":{"operation":"formatMarkdown","input":{}},"extra":1})",
       R"(invalid value: string "extra", expected "operation" or "input")"},
      {R"({"input":{}})", "missing field `operation`"},
      {R"({"operation":"format","operation":"format","input":{}})", "duplicate field `operation`"},
      {R"({"operation":{"format":1},"input":{}})", "invalid type: integer `1`, expected unit"},
      {R"({"operation":{"a":null,"b":null},"input":{}})", "invalid value: map, expected map with a single key"},
      {R"({"operation":7,"input":{}})", "invalid type: integer `7`, expected string or map"},
      {R"(["format"])", "invalid length 1, expected adjacently tagged enum Action"},
      {R"(["format",["formatMarkdown",{}],1])", "invalid length 3, expected 2 elements in sequence"},
      {R"("format")", R"(invalid type: string "format", expected adjacently tagged enum Action)"},
      // Second level: names, nesting and frame keys.
      {R"({"operation":"scene","input":{"operation":"read","input":{}}})",
       "unknown variant `read`, expected `write`"},
      {R"({"operation":"fileMutation","input":{"operation":"save","input":{}}})",
       "unknown variant `save`, expected one of `inspectSettingsInitialization`, `initializeSettings`, "
       "`readSettings`, `saveSettings`, `readTimes`, `saveCreatedAt`, `normalizeFilenames`, `syncTimes`, "
       "`ensureSection`, `createMissingProjectFile`, `readSource`, `createDocument`, `copyDocument`, "
       "`patchChapterMeta`, `saveFields`, `saveDocument`, `restoreDocument`, `writeDocument`"},
      {R"({"operation":"fileMutation","input":{"section":"chapters"}})",
       R"(invalid value: string "section", expected "operation" or "input")"},
      {R"({"operation":"fileMutation","input":{"operation":"saveDocument"}})", "missing field `input`"},
      {R"({"operation":"scene","input":{"operation":"write","input":{},"retry":true}})",
       R"(invalid value: string "retry", expected "operation" or "input")"},
      {R"({"operation":"scene","input":{}})", "missing field `operation`"},
      {R"({"operation":"canvas","input":null})", "invalid type: null, expected adjacently tagged enum Action"},
      {R"({"operation":"scene","input":["write",{},1]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"operation":"scene","input":{"operation":{"write":1},"input":{}}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"operation":"scene","input":{"input":{},"input":{}}})", "duplicate field `input`"},
      {R"({"operation":"worldview","input":{"operation":"clear"}})", "missing field `input`"},
      {R"({"operation":"audio","input":{"operation":"assets"}})", "missing field `input`"},
      {R"({"operation":"voice","input":["readSnapshot"]})",
       "invalid length 1, expected adjacently tagged enum Action"},
      {R"({"operation":"scanner","input":{"action":{"operation":"list","input":{}}}})", "missing field `locale`"},
      {R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"rebuild","input":{}}}})",
       "unknown variant `rebuild`, expected one of `indexJob`, `list`, `get`, `remove`, `coverage`, "
       "`rebuildSearch`, `reconcile`, `syncInline`, `syncIdentities`"},
      {R"({"operation":"scanner","input":{"locale":"en","action":{},"x":1}})", "missing field `operation`"},
      {R"({"operation":"scanner","input":{"locale":"en","mode":1}})",
       "unknown field `mode`, expected `locale` or `action`"},
      {R"({"operation":"scanner","input":"en"})", R"(invalid type: string "en", expected struct Request)"},
      {R"({"operation":"scanner","input":["en"]})", "invalid length 1, expected struct Request with 2 elements"},
      // Records.
      {R"({"operation":"readDocument","input":{"relativePath":"chapters/a.md"}})", "missing field `section`"},
      {R"({"operation":"readDocument","input":{"relativePath":"a","section":"chapters","extra":1}})",
       "unknown field `extra`, expected `relativePath` or `section`"},
      {R"({"operation":"readDocument","input":{"relativePath":"a","relativePath":"b","section":"s"}})",
       "duplicate field `relativePath`"},
      {R"({"operation":"readDocumentSource","input":{"relativePath":1,"section":"s"}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"operation":"readReferenceDocument","input":{"file":"x"}})", "unknown field `file`, expected `fileName`"},
      {R"({"operation":"resolveReferenceWork","input":{}})", "missing field `fileName`"},
      {R"({"operation":"readBeatDescription","input":{"beatId":"b1","note":1}})",
       "unknown field `note`, expected `beatId`"},
      {R"({"operation":"readBeatDescription","input":["b1","x"]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"operation":"readBeatDescription","input":[]})", "invalid length 0, expected struct BeatLocator with 1 element"},
      {R"({"operation":"readBeatDescription","input":5})", "invalid type: integer `5`, expected struct BeatLocator"},
      {R"({"operation":"hasClearableSectionContent","input":{"section":"settings"}})",
       "unknown variant `settings`, expected one of `chapters`, `characters`, `scene`, `worldview`, `audio`"},
      {R"({"operation":"hasClearableSectionContent","input":{"section":"scenes"}})",
       "unknown variant `scenes`, expected one of `chapters`, `characters`, `scene`, `worldview`, `audio`"},
      {R"({"operation":"hasClearableSectionContent","input":["chapters"]})",
       "invalid type: sequence, expected struct variant Action::HasClearableSectionContent"},
      {R"({"operation":"hasClearableSectionContent","input":{}})", "missing field `section`"},
      {R"({"operation":"hasClearableSectionContent","input":{"section":"audio","other":1}})",
       "unknown field `other`, expected `section`"},
      {R"({"operation":"hasClearableSectionContent","input":{"section":{"audio":1}}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"operation":"hasClearableSectionContent","input":{"section":{}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"operation":"hasClearableSectionContent","input":{"section":3}})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"operation":"documentEdit","input":{"target":{"section":"chapters","documentId":"c1"},"edits":[],"maxCodeUnits":1,"savedBodyMaxCodeUnits":1}})",
       "missing field `locale`"},
      {R"({"operation":"documentEdit","input":{"target":{"section":"chapters","documentId":"c1"},"edits":[],"maxCodeUnits":-1,"savedBodyMaxCodeUnits":1,"locale":"en"}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"operation":"documentEdit","input":{"target":{"section":"chapters","documentId":"c1"},"edits":[],"maxCodeUnits":1.5,"savedBodyMaxCodeUnits":1,"locale":"en"}})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"operation":"documentEdit","input":{"target":{"section":"outline"},"edits":[],"maxCodeUnits":1,"savedBodyMaxCodeUnits":1,"locale":"en"}})",
       "unknown variant `outline`, expected one of `chapters`, `characters`, `scene`, `worldview`, `audio`, "
       "`plotline`, `settings`, `reference`"},
      {R"({"operation":"documentEdit","input":{"target":{"section":"chapters","documentId":"c1"},"edits":[],"maxCodeUnits":1,"savedBodyMaxCodeUnits":1,"locale":"en","preview":"yes"}})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"operation":"documentEdit","input":{"trget":{}}})",
       "unknown field `trget`, expected one of `target`, `edits`, `maxCodeUnits`, `savedBodyMaxCodeUnits`, "
       "`locale`, `preview`, `includeBodyChange`"},
      {R"({"operation":"documentEdit","input":[{"section":"chapters","documentId":"c"},[],1,2]})",
       "invalid length 4, expected struct Input with 7 elements"},
      {R"({"operation":"documentPaths","input":{"resolve":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"operation":"documentPaths","input":{"describe":{}}})", "invalid type: map, expected a sequence"},
      {R"({"operation":"documentPaths","input":{"paths":[]}})", "unknown field `paths`, expected `resolve` or `describe`"},
      {R"({"operation":"documentInspect","input":{"raws":[]}})", "missing field `include`"},
      {R"({"operation":"documentInspect","input":{"raws":[],"include":["summary"]}})",
       "unknown variant `summary`, expected one of `hash`, `id`, `title`, `frontmatter`, `markdown`, `data`, "
       "`content`"},
      {R"({"operation":"documentInspect","input":{"raws":[1],"include":[]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"operation":"documentInspect","input":{"raws":[],"include":[],"more":[]}})",
       "unknown field `more`, expected `raws` or `include`"},
      {R"({"operation":"documentInspect","input":[[]]})", "invalid length 1, expected struct Input with 2 elements"},
      {R"({"operation":"chapterOrganization","input":{"operation":"page","input":{"locale":"en","offset":-1}}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"operation":"chapterOrganization","input":{"operation":"read","input":{"locale":"en","limit":1}}})",
       "unknown field `limit`, expected `locale`"},
      {R"({"operation":"referenceList","input":{"operation":"workMeta","input":{"locale":"en"}}})",
       "unknown field `locale`, expected `relativeRoot` or `sourceWorkId`"},
      // The candidate-selection store's inputs.
      {R"({"operation":"referenceCache","input":{"operation":"deleteSelection","input":{"id":"x"}}})",
       "unknown field `id`, expected `sourceWorkId`"},
      {R"({"operation":"referenceCache","input":{"operation":"readSelection","input":{"sourceWorkId":"x","sourceHash":"h","lexicalLocale":"en"}}})",
       "missing field `selectedChapterIds`"},
  };
  // Non-fatal, with the action text attached, so one run reports every row that differs and shows
  // which request caused it.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.action), c.message) << c.action;
}

// For scene, a null input stands for a nested read action without input. The name itself is not
// accepted: the refusal table has operation read answered with "expected `write`", and canvas
// refuses null altogether.
TEST_F(SourceDecode, SceneNullReadsTheCanvas) {
  SourceAction read = decoded(R"({"operation":"scene","input":null})");
  // Fatal, because nested() is dereferenced below.
  ASSERT_NE(read.nested(), nullptr);
  EXPECT_EQ(read.nested_name(), "read");
  EXPECT_FALSE(read.nested()->has_input);
  // Reading a scene this way has to be routed as work that does not need the store.
  EXPECT_EQ(route_of(read), Route::WithoutStore);
  // 26 is the index of scene. The generic form keeps the null; writing it as a read action would
  // give a request that the decoder itself refuses.
  EXPECT_EQ(generic_of(R"([26,null])").dump(), R"({"operation":"scene","input":null})");
}

// Targets are told apart by kind, which need not be the first key of an object: the first target
// sends section before it. In an array, the kind comes first and the fields follow by position.
TEST_F(SourceDecode, DescribeTargets) {
  SourceAction a = decoded(
      R"({"operation":"documentPaths","input":{"describe":[{"section":"chapters","kind":"document","documentId":"d1"},["referenceChapter","w/1.md"],{"kind":"setting","documentId":"storyCore"}]}})");
  // Points into a, which has to outlive the checks below. value holds the decoded targets, in
  // contrast to raw, which holds the JSON that was sent.
  const auto* targets = &a.input_as<document_paths::DocumentPathsInput>()->describe.value;
  ASSERT_NE(targets, nullptr);
  ASSERT_EQ(targets->size(), 3u);
  // std::get throws if the variant holds another alternative, so a wrongly decoded kind fails the
  // test here. The indices also show that targets keep the order in which they were sent.
  EXPECT_EQ(std::get<document_paths::PathTarget::Document>((*targets)[0].value), (document_paths::PathTarget::Document{"chapters", "d1"}));
  EXPECT_EQ(std::get<document_paths::PathTarget::ReferenceChapter>((*targets)[1].value).file_name, "w/1.md");
  EXPECT_EQ(std::get<document_paths::PathTarget::Setting>((*targets)[2].value).document_id, "storyCore");
  // The unknown kind is reported although id is no known field either; without a valid kind there
  // is no field list to check against.
  EXPECT_EQ(refusal(R"({"operation":"documentPaths","input":{"describe":[{"kind":"chapter","id":"x"}]}})"),
            "unknown variant `chapter`, expected one of `document`, `folder`, `plotlineBeat`, `audioScript`, "
            "`setting`, `referenceWork`, `referenceChapter`, `referenceVolume`");
  EXPECT_EQ(refusal(R"({"operation":"documentPaths","input":{"describe":[{"kind":"folder","section":"scene"}]}})"),
            "missing field `folderPath`");
  // Without a kind the complaint is about kind itself, even though the two fields sent would be
  // right for a folder.
  EXPECT_EQ(refusal(R"({"operation":"documentPaths","input":{"describe":[{"section":"scene","folderPath":"a"}]}})"),
            "missing field `kind`");
  // Each kind accepts its own fields only, so sourceWorkId is refused here and the message offers
  // just fileName.
  EXPECT_EQ(refusal(R"({"operation":"documentPaths","input":{"describe":[{"kind":"referenceChapter","fileName":"a","sourceWorkId":"w"}]}})"),
            "unknown field `sourceWorkId`, expected `fileName`");
}

TEST_F(SourceDecode, AudioFrameNests) {
  auto carried = decoded(
      R"({"operation":"audio","input":{"operation":"prepareMutation","input":{"action":{"operation":"clear"}}}})");
  // prepareMutation carries a further audio action as JSON in its own input. The outer decode
  // leaves it as JSON, and it is read here with the same operation and input frame.
  auto inner = deserialize_audio_action(*carried.nested()->input.get("action"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->name, "clear");
  // A bare string is no frame, even if it spells a valid operation name. The message has no
  // position suffix, because this function works on a JSON value and not on request text.
  auto bad = deserialize_audio_action(json::Value("clear"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(invalid type: string "clear", expected adjacently tagged enum Action)");
}

TEST_F(SourceDecode, RegisteredOwnerDecodersReceiveTheSecondLevelInput) {
  // The registered function receives the index of the nested action within its operation, 0 for
  // write, and a pointer to the input. It can refuse the request or return a value of its own
  // choosing.
  register_nested_input_decoder(Operation::Scene, [](size_t index, const json::Value* input) {
    // The pointer is tested before get() is called on it. Both returns spell out the same
    // DecodeResult type, because a lambda without a declared return type needs them to agree.
    if (input == nullptr || !input->get("config")) return decode::DecodeResult<std::any>(
        decode::refuse(decode::missing_field("config")));
    return decode::DecodeResult<std::any>(std::any(index * 10));
  });
  auto a = decoded(R"({"operation":"scene","input":[0,{"config":{}}]})");
  // any_cast needs the exact stored type. index * 10 is a size_t, so the cast names size_t; a cast
  // to int would throw. Index 0 gives 0.
  EXPECT_EQ(std::any_cast<size_t>(a.nested()->decoded), 0u);
  // The owner's refusal travels the same way as the reader's own: refusal() returns the bare text
  // only if the error code and the position at the end of the command were added to it.
  EXPECT_EQ(refusal(R"({"operation":"scene","input":{"operation":"write","input":{}}})"), "missing field `config`");
  // The registration outlives the test body. Left in place, it would make every later scene write
  // in this process ask for config.
  register_nested_input_decoder(Operation::Scene, nullptr);
  // The same text that was refused two lines earlier now decodes, which shows that the reset took
  // effect.
  EXPECT_EQ(refusal(R"({"operation":"scene","input":{"operation":"write","input":{}}})"), "<decoded>");
}

TEST_F(SourceDecode, RecordWriters) {
  // An empty list must be written as an empty array, not as null.
  EXPECT_EQ(damage_list_to_value({}).dump(), "[]");
  EXPECT_EQ(warning_list_to_value({}).dump(), "[]");
  EXPECT_EQ(damage_list_to_value({{"a.md", "bad"}}).dump(), R"([{"path":"a.md","message":"bad"}])");
  EXPECT_EQ(warning_list_to_value({{"x_failed", "p"}}).dump(), R"([{"errorCode":"x_failed","path":"p"}])");
  // The fields are filled by position, so the declared order of ReferenceDocument matters here.
  // JSON has no NaN, and a modification time of NaN is written as null with its key still present.
  ReferenceDocument doc{"f.md", "T", "c", "h1", "h2", "w", 3, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(reference_document_to_value(doc).dump(),
            R"({"fileName":"f.md","title":"T","content":"c","contentHash":"h1","sourceHash":"h2","sourceWorkId":"w","wordCount":3,"mtime":null})");
  doc.mtime = 1.5;
  EXPECT_EQ(reference_document_to_value(doc).get("mtime")->dump(), "1.5");
  // The first item never sets its kind and is expected to come out as a chapter, which makes
  // chapter the default. The shapes differ: a chapter writes volumePath even when it is null,
  // while a volume leaves chapterId out.
  std::vector<OrganizationItem> items(2);
  items[0].chapter_id = "c1";
  items[1].kind = OrganizationItem::Kind::Volume;
  items[1].volume_path = "v";
  EXPECT_EQ(organization_items_to_value(items).dump(),
            R"([{"kind":"chapter","chapterId":"c1","volumePath":null},{"kind":"volume","volumePath":"v"}])");
  // This writer returns finished text instead of a JSON value, so there is no dump() and the
  // spacing and key order are its own responsibility.
  EXPECT_EQ(segments_compact_text({}), "[]");
  EXPECT_EQ(segments_compact_text({{1, 2}, {3, 40}}), R"([{"charStart":1,"charEnd":2},{"charStart":3,"charEnd":40}])");

  // The list mixes an object with a positional entry, since each patch is read by itself and may
  // use either form.
  auto patches = read_patch_chapters(*json::parse(R"({"patches":[{"sourceWorkId":"w","fileName":"f","expectedContentHash":"h","content":"c"},["w","g","h","d"]]})"));
  ASSERT_TRUE(patches);
  ASSERT_EQ(patches->size(), 2u);
  EXPECT_EQ((*patches)[1].file_name, "g");
  // Three of four elements: the content is absent and has no default, so the read fails as a whole
  // and no partial list is returned.
  auto short_patch = read_patch_chapters(*json::parse(R"({"patches":[["w","g","h"]]})"));
  ASSERT_FALSE(short_patch);
  EXPECT_EQ(short_patch.error().message, "invalid length 3, expected struct PatchChapter with 4 elements");

  // The first locator is complete, but the second lacks its section. One bad entry refuses the
  // entire list, and the message does not say which entry it was.
  auto locators = deserialize_document_locators(*json::parse(R"([{"relativePath":"a","section":"b"},{"relativePath":"c"}])"));
  ASSERT_FALSE(locators);
  EXPECT_EQ(locators.error().message, "missing field `section`");
}

}  // namespace
}  // namespace data::source
