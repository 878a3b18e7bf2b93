// The source routes and dispatchers: the route rule on decoded actions, the refusals of a
// dispatcher handed an action it must not run, the handler slots, documentInspect and the
// reference candidate selection store on a real project database.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "session/command_lock_plans.h"
#include "routing/source_rules.h"
#include "session/project_context.h"
#include "request/request.h"
#include "request/source_action.h"
#include "routing/project_health_route.h"
#include "routing/router.h"
#include "routing/source_operations.h"
#include "references/selection_store.h"
#include "references/source_windows.h"
#include "base/content_hash.h"
#include "locks/task_lease.h"
#include "test_tmp_dir.h"

namespace data::source {
namespace {

// Decoded with the record codecs alone: the second-level inputs stay buffered.
SourceAction action(std::string_view text) {
  // The comma expression runs the codec installation inside a function-local static, so it happens
  // once, on the first decode in the process, and later calls skip it. No test may decode an
  // action before this has run.
  static const bool codecs = (install_record_codecs(), true);
  (void)codecs;
  // Repeated keys are kept by the parser, so whatever the text holds reaches the action decoder
  // instead of being settled at parse time.
  auto v = json::parse(text, json::ReadOptions{json::DuplicateKeys::KeepAll});
  EXPECT_TRUE(v.has_value()) << text;
  auto a = deserialize_source_action(*v);
  // A decode failure is recorded as a non-fatal failure with the text and the decoder's message.
  // The function then returns a default action rather than reading an empty result, so the calling
  // test goes on to its next case.
  EXPECT_TRUE(a.has_value()) << text << ": " << (a ? "" : a.error().message);
  return a ? *a : SourceAction{};
}

// Flattens a result into one string so that success and failure can both be checked with a single
// comparison. A success reads "<ok> " followed by the compact JSON, for example "<ok> null", and
// the prefix keeps a returned value from being mistaken for an error code.
std::string code_of(const Result<json::Value>& r) { return r ? "<ok> " + r->dump() : r.error().error_code; }

// One row of the route table: an action as JSON text and the route that the rule must give it.
struct RouteCase {
  std::string_view text;
  Route route;
};

// The table pairs actions that share an outer operation but differ deeper down, since the route
// can depend on any level. Audio "title" is plain, for instance, while audio "prepareMutation"
// needs the store when its inner action is "clear" and does without it when the inner action is
// "title". A rule that looked only at the outer name would fail here.
TEST(SourceRoutes, RouteRule) {
  const RouteCase cases[] = {
      {R"({"operation":"format","input":{"operation":"formatMarkdown","input":{}}})", Route::Plain},
      {R"({"operation":"documentInspect","input":{"raws":[],"include":[]}})", Route::Plain},
      {R"({"operation":"audio","input":{"operation":"title","input":{}}})", Route::Plain},
      {R"({"operation":"voice","input":["copy",{}]})", Route::Plain},
      {R"({"operation":"plotline","input":{"operation":"parse","input":{}}})", Route::Plain},
      {R"({"operation":"outlineStructure","input":{"operation":"parseVolumes","input":{}}})", Route::Plain},
      {R"({"operation":"chapterOrganization","input":{"operation":"move","input":{}}})", Route::Plain},
      {R"({"operation":"manifest","input":{"operation":{"flatten":null},"input":{"manifest":{"items":[]},"section":"chapters"}}})", Route::Plain},
      {R"({"operation":"referenceCatalog","input":{"operation":"make","input":{}}})", Route::Plain},
      {R"({"operation":"readDocument","input":{"relativePath":"a","section":"chapters"}})", Route::WithoutStore},
      {R"({"operation":"chapterOrganization","input":{"operation":"read","input":{}}})", Route::WithoutStore},
      {R"({"operation":"audio","input":{"operation":"prepareMutation","input":{"action":{"operation":"clear"}}}})",
       Route::WithStore},
      {R"({"operation":"audio","input":{"operation":"prepareMutation","input":{"action":["title",{}]}}})",
       Route::WithoutStore},
      {R"({"operation":"audio","input":{"operation":"commitMutation","input":{"action":{"operation":"prepareMutation","input":{"action":{"operation":"setSource","input":{}}}}}}})",
       Route::WithStore},
      {R"({"operation":"audio","input":{"operation":"clear"}})", Route::WithStore},
      {R"({"operation":"worldview","input":{"operation":"mutate","input":{"action":{"type":"rename","mapId":"m","title":"t"}}}})",
       Route::WithStore},
      {R"({"operation":"worldview","input":{"operation":"mutate","input":{"action":{"type":"setPin","mapId":"m","documentId":"d"}}}})",
       Route::WithoutStore},
      {R"({"operation":"worldview","input":{"operation":"recreate","input":{"relativePath":"x"}}})", Route::WithoutStore},
      {R"({"operation":"worldview","input":{"operation":"serviceRead","input":{"locale":"en"}}})", Route::WithStore},
      {R"({"operation":"referenceWork","input":{"operation":"delete","input":{}}})", Route::CommandLevel},
      {R"({"operation":"referenceWork","input":{"operation":"clearWorks","input":{}}})", Route::CommandLevel},
      {R"({"operation":"referenceWork","input":{"operation":"rename","input":{}}})", Route::WithoutStore},
      {R"({"operation":"fileMutation","input":{"operation":"createDocument","input":{}}})", Route::WithStore},
      {R"({"operation":"fileMutation","input":{"operation":"readSource","input":{}}})", Route::WithoutStore},
      {R"({"operation":"fileMutation","input":{"operation":"ensureSection","input":{}}})", Route::WithoutStore},
      {R"({"operation":"documentStructure","input":{"operation":"validateMaps","input":{"section":"worldview","tree":[],"locale":"en"}}})", Route::WithoutStore},
      {R"({"operation":"documentStructure","input":{"operation":"reorder","input":{"section":"chapters","tree":[],"locale":"en"}}})", Route::WithStore},
      {R"({"operation":"referenceIdentities","input":{"operation":"read","input":{}}})", Route::WithoutStore},
      {R"({"operation":"referenceIdentities","input":{"operation":"list","input":{}}})", Route::WithStore},
      {R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"list","input":{}}}})", Route::WithStore},
      {R"({"operation":"hasClearableSectionContent","input":{"section":"audio"}})", Route::WithoutStore},
      {R"({"operation":"projectHealth","input":{"operation":"inspect","input":{}}})", Route::WithoutStore},
      {R"({"operation":"mentions","input":{"operation":"candidates"}})", Route::WithStore},
  };
  // The action text is the failure message because the loop gives no other hint of which row
  // broke.
  for (const auto& c : cases) EXPECT_EQ(route_of(action(c.text)), c.route) << c.text;
}

// The plan reads the decoded action: the host's spelling (positions, single-key tags) and
// the framing form written back from it plan and route alike.
TEST(SourceRoutes, FramingFormPlansLikeTheHostsForm) {
  // These texts mix the accepted spellings: an operation given as a name, as a number or as a
  // single-key object, and an input given as an object or by position. In the positional form the
  // operation comes first and its input second.
  const std::string_view texts[] = {
      R"([23,["formatMarkdown",{}]])",
      R"({"operation":"documentInspect","input":[["# A"],[]]})",
      R"([5,[0,{}]])",
      R"([5,["mutate",{}]])",
      R"({"operation":"voice","input":[2,{}]})",
      R"({"operation":"fileMutation","input":[15,{}]})",
      R"({"operation":"worldview","input":{"operation":{"clear":null},"input":{}}})",
      R"({"operation":"referenceCatalog","input":[0,{}]})",
      R"({"operation":"readDocumentSource","input":["a","chapters"]})",
      R"({"operation":"outlineStructure","input":[1,{}]})",
  };
  for (auto text : texts) {
    SourceAction a = action(text);
    // The round trip goes from the decoded action to its framing form, then to text, and through
    // the decoder a second time. Whatever the framing form loses that the plan depends on shows up
    // as a difference below.
    json::Value generic = generic_form(a);
    SourceAction framed = action(generic.dump());
    // Both sides are computed from the code under test, so these checks pin only the agreement of
    // the two spellings. The absolute routes are pinned by the table in RouteRule.
    EXPECT_EQ(is_plain(framed), is_plain(a)) << text;
    EXPECT_EQ(source_needs_context(framed), source_needs_context(a)) << text;
    // The plans are compared field by field so that a failure names the lock decision that
    // differs.
    CommandPlan by_host = plan_of(a), by_frame = plan_of(framed);
    EXPECT_EQ(by_frame.shared_read, by_host.shared_read) << text;
    EXPECT_EQ(by_frame.locks_project_vectors, by_host.locks_project_vectors) << text;
    EXPECT_EQ(by_frame.locks_all_rebuilds, by_host.locks_all_rebuilds) << text;
  }
}

// Base fixture for tests that fill handler slots. The slots live in one shared table reached
// through source_handlers(), so a handler set by one test would still be there for the next if it
// were not cleared.
class SourceDispatch : public ::testing::Test {
 protected:
  // Assigning a fresh table empties every slot. It also drops lambdas that captured a derived
  // fixture before that fixture is destroyed, because TearDown runs ahead of the destructor.
  void TearDown() override { source_handlers() = SourceHandlers{}; }
  test::TestTmpDir dir;
};

// No handler is installed in this test, so an action that got past the checks would answer
// "local_data_unsupported_operation". The codes expected here therefore show that the refusal came
// before any slot was looked up.
TEST_F(SourceDispatch, DispatchersRefuseWhatTheyMustNotRun) {
  // Plain dispatcher.
  EXPECT_EQ(code_of(dispatch_plain_action(action(R"({"operation":"readDocument","input":["a","chapters"]})"))),
            "local_data_invalid_operation");
  // The same outer operation has plain forms such as "move", so this refusal must come from the
  // nested name "read".
  EXPECT_EQ(code_of(dispatch_plain_action(action(R"({"operation":"chapterOrganization","input":["read",{}]})"))),
            "local_data_invalid_operation");
  // Without the store.
  for (auto text : {R"({"operation":"search","input":["search",{}]})", R"({"operation":"plotline","input":["mutate",{}]})",
                    R"({"operation":"plotline","input":["parse",{}]})",
                    R"({"operation":"documentStructure","input":["reorder",{"section":"chapters","tree":[],"locale":"en"}]})",
                    R"({"operation":"referenceCleaning","input":["applyRemoval",{}]})",
                    R"({"operation":"referenceCache","input":["readSelection",["x","h","en",[]]]})"}) {
    // The list mixes actions that need the store with plotline "parse", which is plain. Having a
    // root is not enough: this dispatcher turns away plain work of that kind too.
    EXPECT_EQ(code_of(dispatch_without_context(dir.path(), action(text))), "local_data_invalid_operation") << text;
  }
  for (auto text : {R"({"operation":"referenceWork","input":["delete",{}]})",
                    R"({"operation":"worldview","input":["clear",{}]})"}) {
    // These two get a different code from the group above, one that tells the caller a project
    // scope is required rather than that the operation is invalid.
    EXPECT_EQ(code_of(dispatch_without_context(dir.path(), action(text))), "local_data_project_scope_required") << text;
  }
  // With the store: never-routes, and the root check.
  ProjectContext context;
  // The context is default-constructed and has no root, yet these four report an invalid
  // operation. The route is thus checked before the root, and swapping the two checks would change
  // the code that callers see.
  for (auto text : {R"({"operation":"readDocument","input":["a","chapters"]})",
                    R"({"operation":"referenceWork","input":["delete",{}]})",
                    R"({"operation":"format","input":["formatMarkdown",{}]})",
                    R"({"operation":"worldview","input":["recreate",{}]})"}) {
    EXPECT_EQ(code_of(dispatch_with_context(context, action(text))), "local_data_invalid_operation") << text;
  }
  for (auto text : {R"({"operation":"audio","input":["clear",{}]})", R"({"operation":"search","input":["search",{}]})",
                    R"({"operation":"watch","input":["fileChanged",{}]})",
                    R"({"operation":"outlineStructure","input":["save",{}]})"}) {
    // Here the route is right and only the root is absent. The slots are empty as well, so this
    // code also shows that the root is checked before the slot.
    EXPECT_EQ(code_of(dispatch_with_context(context, action(text))), "local_data_project_scope_required") << text;
  }
  // mentions needs no root: it reaches its (absent) module.
  EXPECT_EQ(code_of(dispatch_with_context(context, action(R"({"operation":"mentions","input":{"operation":"candidates"}})"))),
            "local_data_unsupported_operation");
}

// With every slot empty, an accepted action fails at the slot lookup, and the message spells out
// which operation was missing.
TEST_F(SourceDispatch, ModulesOutsideTheBuildAreRefusedByName) {
  auto r = dispatch_plain_action(action(R"({"operation":"manifest","input":["flatten",{}]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code, "local_data_unsupported_operation");
  // The name in the message is built from the outer and the nested operation. An operation without
  // a nested level, such as readDocument below, contributes only its own name.
  EXPECT_EQ(r.error().message, "the operation source.manifest.flatten is not available in this build");
  auto d = dispatch_without_context(dir.path(), action(R"({"operation":"readDocument","input":["a","chapters"]})"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "the operation source.readDocument is not available in this build");
  auto h = dispatch_without_context(dir.path(), action(R"({"operation":"projectHealth","input":["inspect",{}]})"));
  EXPECT_EQ(code_of(h), "local_data_unsupported_operation");
}

TEST_F(SourceDispatch, SlotsReceiveTheDecodedAction) {
  auto& handlers = source_handlers();
  // A slot is indexed by the numeric value of the outer operation alone. The nested operation
  // travels inside the action, and returning its name shows that the handler received it decoded.
  handlers.plain[static_cast<size_t>(Operation::Format)] = [](const SourceAction& a) -> Result<json::Value> {
    return json::Value(std::string(a.nested_name()));
  };
  handlers.without_store[static_cast<size_t>(Operation::ReadDocument)] =
      [](const std::string& root, const SourceAction& a) -> Result<json::Value> {
    // Joining the root and the path proves that both arguments arrive: "/p" and "x.md" must come
    // back as "/p|x.md". The typed input is read directly here because readDocument has no nested
    // operation.
    return json::Value(root + "|" + a.input_as<DocumentLocator>()->relative_path);
  };
  // Both levels are given by number: 23 selects format, whose slot was filled above, and 5 must
  // decode to the nested name "convertMarkdown".
  EXPECT_EQ(code_of(dispatch_plain_action(action(R"([23,[5,{}]])"))), R"(<ok> "convertMarkdown")");
  EXPECT_EQ(code_of(dispatch_without_context("/p", action(R"({"operation":"readDocument","input":["x.md","scene"]})"))),
            R"(<ok> "/p|x.md")");

  // The FamilyAction entry points take the decoded action of the request.
  install_source_decoder();
  // In this request the nested "input" precedes its "operation", so the decoder must not depend on
  // the order of the two keys.
  auto req = request::decode_request(
      R"({"command":{"operation":"source","action":{"operation":"format","input":{"input":{"html":""},"operation":"importHtml"}}}})");
  ASSERT_TRUE(req);
  EXPECT_EQ(code_of(dispatch_plain_action(*req->command.action())), R"(<ok> "importHtml")");
  // The decoder registration is separate from the handler table, and TearDown clears only the
  // latter. A test that registers a decoder has to take it out itself, and here the removal also
  // sets up the next case.
  request::register_action_decoder(request::Family::Source, nullptr);
  // Without the decoder the framing form is decoded on the way in.
  auto generic = request::decode_request(
      R"({"command":{"operation":"source","action":{"operation":"format","input":["formatMarkdown",{}]}}})");
  ASSERT_TRUE(generic);
  // The same entry point accepts the undecoded action, so callers need not know whether a decoder
  // was registered when the request was read.
  EXPECT_EQ(code_of(dispatch_plain_action(*generic->command.action())), R"(<ok> "formatMarkdown")");
}

TEST_F(SourceDispatch, DocumentInspectRunsEveryTextInOrder) {
  // With no texts there is nothing to inspect, so the answer is an empty list even though no
  // inspection handler is installed. A single text, as in the next case, is enough to need the
  // handler.
  EXPECT_EQ(code_of(dispatch_plain_action(action(R"({"operation":"documentInspect","input":{"raws":[],"include":["id"]}})"))),
            "<ok> []");
  EXPECT_EQ(code_of(dispatch_plain_action(action(R"({"operation":"documentInspect","input":{"raws":["a"],"include":["id"]}})"))),
            "local_data_unsupported_operation");
  // The inspection handler takes one text at a time and has a member of its own in the table
  // instead of an indexed slot. The dispatcher makes the list by calling it for each text.
  source_handlers().inspect_document_file = [](std::string_view raw,
                                               std::span<const std::string> include) -> Result<json::Value> {
    // One particular text is made to fail so that an error in the middle of a list can be tested.
    if (raw == "bad") return fail("document_encoding_invalid");
    json::Object o;
    o.insert("raw", json::Value(raw));
    // Returning the number of requested fields shows that the whole include list accompanies each
    // text: two names give "fields":2 on all three results below.
    o.insert("fields", json::Value(static_cast<uint64_t>(include.size())));
    return json::Value(std::move(o));
  };
  auto three = dispatch_plain_action(
      action(R"({"operation":"documentInspect","input":{"raws":["a","b","c"],"include":["id","title"]}})"));
  EXPECT_EQ(code_of(three), R"(<ok> [{"raw":"a","fields":2},{"raw":"b","fields":2},{"raw":"c","fields":2}])");
  // The same inspection is reached without the store; the root is not used.
  auto rooted = dispatch_without_context("/nowhere", action(R"({"operation":"documentInspect","input":[["z"],[]]})"));
  EXPECT_EQ(code_of(rooted), R"(<ok> [{"raw":"z","fields":0}])");
  // A failure at the second of three texts replaces the whole answer with that error. The result
  // already obtained for "a" is not returned as a partial list.
  auto failing = dispatch_plain_action(
      action(R"({"operation":"documentInspect","input":{"raws":["a","bad","c"],"include":[]}})"));
  EXPECT_EQ(code_of(failing), "document_encoding_invalid");
}

// ---- Chapter listing and pages ------------------------------------------------------------

ChapterListing listing_of(size_t chapters, size_t volumes_first = 0) {
  // Builds a listing with the volumes first and the chapters after them. For two chapters and one
  // volume the items are v0, c0, c1 while the chapter records are c1, c0, so a test can tell which
  // of the two orders a reply follows.
  ChapterListing listing;
  listing.structure_hash = "sha256:s";
  for (size_t i = 0; i < volumes_first; ++i) {
    OrganizationItem v;
    v.kind = OrganizationItem::Kind::Volume;
    v.volume_path = "v" + std::to_string(i);
    listing.items.push_back(v);
  }
  for (size_t i = 0; i < chapters; ++i) {
    OrganizationItem c;
    // The item carries just the chapter id and leaves the volume path unset, which the read reply
    // shows as "volumePath":null. The full record goes into the separate chapter list under the
    // same id, which is how a page matches the two.
    c.chapter_id = "c" + std::to_string(i);
    listing.items.push_back(c);
    // The chapter list has its own order (reversed here), which the page keeps.
    listing.chapters.insert(listing.chapters.begin(),
                            ChapterRecord{"c" + std::to_string(i), "chapters/" + std::to_string(i) + ".md", "T", "h", 5});
  }
  return listing;
}

// Supplies a canned chapter listing so that the tests exercise the paging done around the handler.
// The install step must precede a page request, otherwise the module counts as absent.
class ChapterPages : public SourceDispatch {
 protected:
  void install(ChapterListing listing) {
    // The listing is captured by value because the parameter is gone once install returns, while
    // the handler stays in the table until TearDown or the next install. The window argument is
    // ignored, so the handler returns the whole listing and the cut to a page is made by its
    // caller.
    source_handlers().read_chapters = [listing](const std::string& root,
                                                const std::string& locale,
                                                const ChapterWindow&) -> Result<std::shared_ptr<const ChapterListing>> {
      // A wrong root or locale becomes an error code that no test expects, so a mix-up in the
      // forwarded arguments fails the comparison visibly.
      if (locale != "en" || root != "/p") return fail("unexpected_call");
      return std::make_shared<const ChapterListing>(listing);
    };
  }
  // The input is spliced in as raw JSON, which lets a test pass either the object form or the
  // positional array.
  Result<json::Value> page(const std::string& input) {
    return dispatch_without_context(
        "/p", action(R"({"operation":"chapterOrganization","input":{"operation":"page","input":)" + input + "}}"));
  }
};

TEST_F(ChapterPages, ReadAndPages) {
  // Asked before any handler is installed, a page request reports a missing module instead of an
  // empty page.
  EXPECT_EQ(code_of(page(R"({"locale":"en"})")), "local_data_unsupported_operation");
  install(listing_of(2, 1));
  auto read = dispatch_without_context("/p", action(R"({"operation":"chapterOrganization","input":["read",{"locale":"en"}]})"));
  EXPECT_EQ(code_of(read),
            R"(<ok> {"structureHash":"sha256:s","items":[{"kind":"volume","volumePath":"v0"},{"kind":"chapter","chapterId":"c0","volumePath":null},{"kind":"chapter","chapterId":"c1","volumePath":null}],)"
            R"("chapters":[{"id":"c1","path":"chapters/1.md","title":"T","contentHash":"h","updatedAt":5},{"id":"c0","path":"chapters/0.md","title":"T","contentHash":"h","updatedAt":5}]})");
  // A limit of 2 over the items v0, c0, c1 takes v0 and c0. Volumes count towards the limit, so
  // the page holds one chapter record, c0, and the next page starts at offset 2.
  auto first = page(R"({"locale":"en","limit":2})");
  ASSERT_TRUE(first);
  // The totals describe the whole listing, 3 items and 2 chapters, and not the part that fits on
  // the page.
  EXPECT_EQ(first->get("itemTotal")->dump(), "3");
  EXPECT_EQ(first->get("chapterTotal")->dump(), "2");
  EXPECT_EQ(first->get("chapters")->dump(),
            R"([{"id":"c0","path":"chapters/0.md","title":"T","contentHash":"h","updatedAt":5}])");
  EXPECT_EQ(first->get("truncated")->dump(), "true");
  EXPECT_EQ(first->get("nextOffset")->dump(), "2");
}

TEST_F(ChapterPages, OffsetsAndLimits) {
  install(listing_of(250));
  // With neither offset nor limit given, the page starts at 0 and holds 100 items. Of 250 that
  // leaves more to come, hence a next offset of 100.
  auto defaults = page(R"({"locale":"en"})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->get("items")->as_array()->size(), 100u);
  EXPECT_EQ(*defaults->get("items")->as_array()->front().get("chapterId")->as_string(), "c0");
  EXPECT_EQ(defaults->get("chapters")->as_array()->size(), 100u);
  EXPECT_EQ(defaults->get("offset")->dump(), "0");
  EXPECT_EQ(defaults->get("nextOffset")->dump(), "100");

  // An offset equal to the item count is valid and gives an empty last page, while one past it,
  // 251, is an error. A reader that has consumed exactly everything can therefore ask again
  // without failing.
  auto at_end = page(R"({"locale":"en","offset":250})");
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->get("items")->dump(), "[]");
  EXPECT_EQ(at_end->get("truncated")->dump(), "false");
  // The member is left out altogether when there is nothing more: the lookup yields a null
  // pointer, not a JSON null.
  EXPECT_EQ(at_end->get("nextOffset"), nullptr);
  EXPECT_EQ(code_of(page(R"({"locale":"en","offset":251})")), "chapter_catalog_offset_invalid");
  // In the positional form the order is locale, offset, limit, and a null limit stands for the
  // default. From offset 240 only 10 of the 250 items remain, which is below the default, so the
  // page is not truncated.
  auto tail = page(R"(["en",240,null])");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->get("items")->as_array()->size(), 10u);
  EXPECT_EQ(tail->get("truncated")->dump(), "false");
  // A limit of zero is accepted rather than replaced by the default. Nothing is consumed, so the
  // next offset equals the requested one, 5.
  auto zero = page(R"({"locale":"en","offset":5,"limit":0})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->get("items")->dump(), "[]");
  EXPECT_EQ(zero->get("nextOffset")->dump(), "5");

  install(listing_of(0, 4));
  ChapterListing only_volumes = listing_of(0, 4);
  // This record has no matching item in the listing. It must not appear on a page, whose records
  // follow its items, but it still counts in the chapter total, so the expected values are an
  // empty list and 1.
  only_volumes.chapters.push_back(ChapterRecord{"elsewhere", "chapters/x.md", "X", "h", 1});
  install(only_volumes);
  auto volumes = page(R"({"locale":"en"})");
  ASSERT_TRUE(volumes);
  EXPECT_EQ(volumes->get("chapters")->dump(), "[]");
  EXPECT_EQ(volumes->get("chapterTotal")->dump(), "1");
}

// ---- Reference reads and internal forms ------------------------------------------------

TEST_F(SourceDispatch, ReferenceDocumentAndListings) {
  auto& h = source_handlers();
  // An empty optional means that the document does not exist, which is a successful answer of null
  // and not an error. The handler supplies the stored fields only; the HTML is added to the reply
  // afterwards.
  h.read_reference_document = [](const std::string&, const std::string& name) -> Result<std::optional<ReferenceDocument>> {
    if (name != "w1/ch.md") return std::optional<ReferenceDocument>();
    return ReferenceDocument{"ch.md", "Ch", "Hello *world*", "c", "s", "w1", 2, 10.0};
  };
  auto none = dispatch_without_context(dir.path(), action(R"({"operation":"readReferenceDocument","input":{"fileName":"w1/x.md"}})"));
  EXPECT_EQ(code_of(none), "<ok> null");
  // The name is given by position here and as an object member above, and both must reach the
  // handler as the same string.
  auto found = dispatch_without_context(dir.path(), action(R"({"operation":"readReferenceDocument","input":["w1/ch.md"]})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->get("content")->as_string(), "Hello *world*");
  // The HTML is rendered from the Markdown content, so the asterisks turn into an em element,
  // while the content member checked above keeps the source text unchanged.
  EXPECT_NE(found->get("html")->as_string()->find("<em>world</em>"), std::string::npos);
  // Eight values come from the document the handler returns, and the rendered HTML makes nine. A
  // member added to or dropped from the reply has to be reflected here.
  EXPECT_EQ(found->as_object()->size(), 9u);

  // The locale is echoed as the id of the only work, which makes the forwarded argument visible in
  // the reply.
  h.list_reference_works = [](const std::string&, const std::string& locale) -> Result<json::Value> {
    return *json::parse(R"({"root":"references","sourceWorks":[{"id":")" + locale + R"("}],"warnings":["w"]})");
  };
  std::string root = dir.path();
  // Cutting the temporary root off the folder leaves a path that is the same in every run. It
  // shows how the dispatcher turned the work id into a folder before calling the handler.
  h.read_work_metadata = [root](const std::string&, const std::string& folder) -> Result<json::Value> {
    return json::Value(folder.substr(root.size()));
  };
  auto list = [&](const std::string& text) {
    return code_of(dispatch_without_context(root, action(R"({"operation":"referenceList","input":)" + text + "}")));
  };
  EXPECT_EQ(list(R"(["workspace",{"locale":"en"}])"),
            R"(<ok> {"root":"references","sourceWorks":[{"id":"en"}],"warnings":["w"]})");
  // Both listings come from the same handler. This one passes on the works and the warnings but
  // drops the "root" member that the workspace form keeps.
  EXPECT_EQ(list(R"(["sourceWorks",{"locale":"de"}])"), R"(<ok> {"sourceWorks":[{"id":"de"}],"warnings":["w"]})");
  EXPECT_EQ(list(R"(["workMeta",{"sourceWorkId":"w1"}])"), R"(<ok> "/references/w1")");
  // An id that would climb out of the references folder is refused before the metadata handler
  // runs, since that handler would have answered with a path.
  EXPECT_EQ(list(R"(["workMeta",{"sourceWorkId":"../w1"}])"), "reference_invalid_path");
  // A relative root is the other way to name the work and resolves to the same folder as the id
  // above.
  EXPECT_EQ(list(R"(["workMeta",{"relativeRoot":"w1"}])"), R"(<ok> "/references/w1")");
}

TEST_F(SourceDispatch, InternalFormsTravelWithoutTheStore) {
  // This action is built in code from a name constant instead of being decoded from host text. It
  // must still get a route and pass through the same dispatcher as a decoded one.
  auto manuscripts = make_nested_action(Operation::FileMutation, kInspectManuscripts, json::Value(json::Array{}));
  ASSERT_TRUE(manuscripts);
  EXPECT_EQ(route_of(*manuscripts), Route::WithoutStore);
  // An internal form has no position among the host's nested operations, so it carries a marker
  // index. Code that uses the index as a position has to allow for that marker.
  EXPECT_EQ(manuscripts->nested()->index, NestedAction::kInternal);
  auto registry = make_nested_action(Operation::Audio, kInspectAudioRegistry, std::nullopt);
  ASSERT_TRUE(registry);
  EXPECT_EQ(route_of(*registry), Route::WithoutStore);
  auto plotline_read = make_nested_action(Operation::Plotline, "read", json::Value(false));
  ASSERT_TRUE(plotline_read);
  // A name that the host also uses gets its ordinary position even when the action is built in
  // code.
  EXPECT_EQ(plotline_read->nested()->index, 1u);
  auto init = make_nested_action(Operation::Worldview, "init", std::nullopt);
  ASSERT_TRUE(init);
  // An absent input is remembered as absent, which is different from an input that holds a JSON
  // null.
  EXPECT_FALSE(init->nested()->has_input);
  auto unknown = make_nested_action(Operation::Audio, "inspectEverything", std::nullopt);
  ASSERT_FALSE(unknown);
  // An unknown name is refused when the action is built, so a misspelt internal operation never
  // reaches a dispatcher.
  EXPECT_TRUE(unknown.error().message.starts_with("unknown variant `inspectEverything`"));

  source_handlers().without_store[static_cast<size_t>(Operation::FileMutation)] =
      [](const std::string&, const SourceAction& a) -> Result<json::Value> { return json::Value(a.nested_name()); };
  EXPECT_EQ(code_of(dispatch_without_context(dir.path(), *manuscripts)), R"(<ok> "inspectManuscripts")");
  ProjectContext context;
  // The context has no root, yet the answer is an invalid operation and not a missing scope:
  // internal forms go through the same route check, and that check comes first.
  EXPECT_EQ(code_of(dispatch_with_context(context, *manuscripts)), "local_data_invalid_operation");
}

TEST_F(SourceDispatch, ProjectHealthRunsTheAuditWhereItIsBuilt) {
  // Unlike the tests that fill slots by hand, this one installs the real handlers, because the
  // audit calls other modules through the dispatcher.
  install_source_family();
  // The input names each part of the audit, and most are switched off with false. That keeps the
  // expected reply small while still reaching a sub-read.
  auto req = request::decode_request(
      R"({"command":{"operation":"source","action":{"operation":"projectHealth","input":{"operation":"inspect","input":{"locale":"en","manuscripts":[],"sectionManifests":[],"worldviewManifest":false,"plotline":false,"audioManifest":false,"audioIndex":false,"audioBlocks":false,"characterCanvas":false,"sceneCanvas":false,"documentTimes":[],"worldviewMapVisuals":false}}}}})");
  ASSERT_TRUE(req) << req.error().message.value_or("");
  auto reply = dispatch_without_context(dir.path(), request::DataScope{}, *req->command.action());
  // The registrations are undone before the assertion that follows, since a failing ASSERT returns
  // from the test at once and would leave them in place for later tests.
  request::register_action_decoder(request::Family::Source, nullptr);
  register_nested_input_decoder(Operation::ProjectHealth, nullptr);
  ASSERT_TRUE(reply) << reply.error().error_code;
  std::vector<std::string> keys;
  for (const auto& m : *reply->as_object()) keys.push_back(m.key);
  // The keys are compared as a sequence, so the member order of the reply is part of the contract.
  // The parts sent as false are absent, while the empty lists still produce their members.
  EXPECT_EQ(keys, (std::vector<std::string>{"manuscripts", "referenceHealth", "sectionManifests", "documentTimes"}));
  // The sub-reads reach their modules through the dispatcher: the manuscript inspection is
  // the file-mutation module's, and finds neither settings page here.
  EXPECT_EQ(reply->get("manuscripts")->dump(),
            R"({"ok":true,"value":{"documents":[],"settings":[{"kind":"storyCore","relativePath":"settings/story.md","status":"missing"},)"
            R"({"kind":"writingGuidelines","relativePath":"settings/agents.md","status":"missing"}]}})");
  // An empty list of sections yields an empty object here, not a missing member or a null.
  EXPECT_EQ(reply->get("sectionManifests")->dump(), "{}");
}

// ---- Reference identity-generation runs -------------------------------------------------

std::string store_test_read(const std::string& path) {
  // Reads in binary mode so that the comparison covers the exact bytes, line ends included. A file
  // that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fakes the rules of a run, such as how an event becomes a state, but lets the real code write the
// state file and take the lease on a temporary project. The tests can thus check the file and the
// lease as well as the replies.
class ReferenceRuns : public SourceDispatch {
 protected:
  void SetUp() override {
    root = dir.path();
    work_dir = root + "/references/work-a";
    // The work folder has to exist because the state file is written directly inside it.
    std::filesystem::create_directories(work_dir);
    state_path = work_dir + "/.reference-identity-run-state.json";
    ReferenceRunModule& m = source_handlers().reference_run;
    // Maps a work id to the path of its state file, and accepts only the one work these tests use.
    m.read_run_state = [this](const std::string&, const std::string& id) -> Result<std::string> {
      if (id != "w1") return fail("reference_work_not_found");
      return state_path;
    };
    // Returns the parsed state together with the bytes it was read from, because a commit compares
    // those bytes with the file before it writes. The tamper text is appended to the bytes only,
    // which imitates a file that changed between the read and the write. A missing file means that
    // there is no state yet.
    m.load_run_state = [this](const std::string&, const std::string&) -> Result<std::optional<StoredRunState>> {
      if (!std::filesystem::exists(state_path)) return std::optional<StoredRunState>();
      std::ifstream in(state_path);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return std::optional<StoredRunState>(StoredRunState{*json::parse(bytes), bytes + tamper});
    };
    m.validate_progress_event = [](const json::Value& p) -> Result<void> {
      if (!p.get("type")) return fail("reference_identity_generation_progress_invalid");
      return {};
    };
    // The new state is simply the event type plus the run id and the time. The previous state is
    // ignored, so each test picks the resulting state by choosing the type.
    m.run_action = [](const std::optional<json::Value>&, const std::string&, const std::string& run,
                      uint64_t at, const json::Value& p) -> Result<json::Value> {
      json::Object o;
      o.insert("state", *p.get("type"));
      o.insert("runId", json::Value(run));
      o.insert("updatedAt", json::Value(at));
      return json::Value(std::move(o));
    };
    // The type "bad" passes the event check but gives a state that fails here, which lets a test
    // reach the validation after the state has been computed.
    m.validate_run_state = [](const json::Value& s) { return *s.get("state")->as_string() != "bad"; };
    // Always reports three identities, whatever the file contains, so a published count of 3 can
    // come only from this handler.
    m.load_identities = [](const std::string&, const std::string&) -> Result<json::Value> {
      return *json::parse(R"({"identities":[{},{},{}]})");
    };
  }
  // Run id and type are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  Result<json::Value> commit(std::string_view run_id, std::string_view type, uint64_t at = 5) {
    return dispatch_without_context(root, action(R"({"operation":"referenceRun","input":["commit",{"sourceWorkId":"w1","runId":")" +
                                                 std::string(run_id) + R"(","updatedAt":)" + std::to_string(at) +
                                                 R"(,"progress":{"type":")" + std::string(type) + R"("}}]})"));
  }
  // A lease query that fails counts as not held, so a true answer means the lease was really seen.
  bool lease_held() {
    return task_lease::is_held(task_lease_folder(root), task_lease::kReferenceIdentities, "w1").value_or(false);
  }
  std::string root, work_dir, state_path, tamper;
};

TEST_F(ReferenceRuns, CommitsUnderTheRunLease) {
  // A run id of 121 characters is refused, and so is the time 9007199254740992 on the next line.
  // That number is 2^53, one more than the largest integer up to which a double represents every
  // integer exactly.
  EXPECT_EQ(code_of(commit(std::string(121, 'r'), "run-progress")), "reference_identity_generation_progress_invalid");
  EXPECT_EQ(code_of(commit("r1", "run-progress", 9007199254740992ull)), "reference_identity_generation_progress_invalid");
  // Neither refused commit may leave the lease behind, or the work would look busy with no run in
  // progress.
  EXPECT_FALSE(lease_held());

  EXPECT_EQ(code_of(commit("r1", "run-started")),
            R"(<ok> {"state":{"state":"run-started","runId":"r1","updatedAt":5},"stateChanged":true})");
  // The file is written with two-space indentation and a final newline, while the reply carries
  // the same state in compact form.
  EXPECT_EQ(store_test_read(state_path), "{\n  \"state\": \"run-started\",\n  \"runId\": \"r1\",\n  \"updatedAt\": 5\n}\n");
  // The lease outlives the commit that took it. It stays with the process for the length of the
  // run, so later commits of the run find it already held.
  EXPECT_TRUE(lease_held());
  // The time moves from 5 to 6 but the state name stays the same, so stateChanged is false. The
  // next commit changes the name and reports true, which shows that a newer time alone does not
  // count as a change.
  EXPECT_EQ(code_of(commit("r1", "run-started", 6)),
            R"(<ok> {"state":{"state":"run-started","runId":"r1","updatedAt":6},"stateChanged":false})");
  EXPECT_EQ(code_of(commit("r1", "run-progress", 7)),
            R"(<ok> {"state":{"state":"run-progress","runId":"r1","updatedAt":7},"stateChanged":true})");
  // A run-finished commit gives the lease back.
  ASSERT_TRUE(commit("r1", "run-finished", 9));
  EXPECT_FALSE(lease_held());

  // Read: the stored state and, with an identities file, the published count.
  auto read = [&] {
    return code_of(dispatch_without_context(root, action(R"({"operation":"referenceRun","input":["read",{"sourceWorkId":"w1"}]})")));
  };
  // Without an identities file the count is left out of the reply instead of being given as zero.
  EXPECT_EQ(read(), R"(<ok> {"ok":true,"state":{"state":"run-finished","runId":"r1","updatedAt":9}})");
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // next read. Its content does not matter here: its presence makes the read ask for the
  // identities, and the fake answers with three.
  std::ofstream(work_dir + "/.reference-identities.json") << "{}";
  EXPECT_EQ(read(), R"(<ok> {"ok":true,"state":{"state":"run-finished","runId":"r1","updatedAt":9},"publishedIdentityCount":3})");
  // The finishing commit has already given the lease back, so this release finds nothing to do and
  // must still succeed.
  EXPECT_EQ(code_of(dispatch_without_context(root, action(R"({"operation":"referenceRun","input":["release",{"sourceWorkId":"w1"}]})"))),
            "<ok> null");
}

TEST_F(ReferenceRuns, FailedCommitsLeaveStateAndLeaseAsTheyWere) {
  // A pause ends the hold on the lease just as a finish does, so the following cases start with a
  // state file and without a lease.
  ASSERT_TRUE(commit("r1", "run-paused"));
  EXPECT_FALSE(lease_held());
  std::string before = store_test_read(state_path);
  // The file no longer holds the bytes the state was read from: nothing is written and the
  // lease this commit took is given back.
  tamper = " ";
  // The stored bytes now end in an extra space that the file lacks, so the commit sees a changed
  // source and stops. The two checks after it confirm that the old file survives and that the
  // lease taken for this attempt is returned.
  EXPECT_EQ(code_of(commit("r1", "run-progress", 10)), "project_source_changed");
  EXPECT_EQ(store_test_read(state_path), before);
  EXPECT_FALSE(lease_held());
  tamper.clear();
  // With the bytes matching again, this commit fails later, when the computed state does not pass
  // validation. The lease must be returned on this path too.
  EXPECT_EQ(code_of(commit("r1", "bad", 10)), "reference_identity_generation_progress_invalid");
  EXPECT_FALSE(lease_held());
}

TEST_F(ReferenceRuns, AnotherProcessHoldingTheLeaseMakesCommitsBusy) {
  // Two pipes order the steps of the processes: one tells the parent that the child has the lease,
  // the other tells the child that it may exit.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  // A second process is needed because the lease is held per process: repeated commits from this
  // process succeed while it holds the lease, as the previous tests rely on.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports '1' only when it really got the lease; an error counts as '0'. It then
    // blocks on its read, which keeps the lease held for as long as the parent needs.
    char byte = task_lease::try_acquire(task_lease_folder(root), task_lease::kReferenceIdentities, "w1").value_or(false)
                    ? '1' : '0';
    (void)!::write(to_parent[1], &byte, 1);
    (void)!::read(to_child[0], &byte, 1);
    ::_exit(0);
  }
  char got = 0;
  // This read blocks until the child has tried to take the lease, so the commit below cannot run
  // too early.
  ASSERT_EQ(::read(to_parent[0], &got, 1), 1);
  ASSERT_EQ(got, '1');
  EXPECT_EQ(code_of(commit("r1", "run-started")), "reference_identity_generation_busy");
  // A busy answer must come before any write, so no state file may have appeared.
  EXPECT_FALSE(std::filesystem::exists(state_path));
  char bye = 'x';
  // The child gives the lease up by exiting, without an explicit release. The parent waits for
  // that exit before it commits again, otherwise the last check could still find the work busy.
  ASSERT_EQ(::write(to_child[1], &bye, 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(commit("r1", "run-started").has_value());
}

// ---- Reference candidate selection store ------------------------------------------------

constexpr std::string_view kWork = "0b9f3c52-8f0e-4f36-9d55-1f3c2a4b5c6d";

// Builds a window that the store accepts. The id is computed with the same function that derives
// window ids from a chapter and its segments, because an id that does not match them is refused.
std::string window_json(const std::string& chapter, uint64_t start, uint64_t end) {
  std::string id = source_index::join_window_segments(chapter, {{start, end}});
  return R"({"catalogWindowId":")" + id + R"(","selectionOrder":0,"chapterId":")" + chapter +
         R"(","segments":[{"charStart":)" + std::to_string(start) + R"(,"charEnd":)" + std::to_string(end) +
         R"(}],"matches":["Ann"]})";
}

// The member order matters: reads are compared with this text as a string, so it must be written
// in the order in which the store gives the payload back.
std::string payload_json(const std::string& windows) {
  return R"({"candidateQualifiedCount":1,"candidatePoolCount":2,"candidateFragmentCount":3,"candidateHints":[{"label":"Ann","normalizedLabel":"ann","lexicalRank":1,"rank":1}],"windows":[)" +
         windows + "]}";
}

std::string cache_action(std::string_view operation, const std::string& input) {
  return R"({"operation":"referenceCache","input":{"operation":")" + std::string(operation) + R"(","input":)" + input +
         "}}";
}

// Returns the key members without the surrounding braces, so that a read can wrap them as they are
// and a write can append the payload to the same object. The chapter ids are passed as a ready
// JSON array.
std::string key_json(std::string_view work, std::string_view hash, std::string_view locale, const std::string& ids) {
  return R"("sourceWorkId":")" + std::string(work) + R"(","sourceHash":")" + std::string(hash) +
         R"(","lexicalLocale":")" + std::string(locale) + R"(","selectedChapterIds":)" + ids;
}

// Runs the selection store against a real project database in a temporary folder, going through
// the store dispatcher, so that routing, checks and SQL are covered together.
class SelectionStore : public SourceDispatch {
 protected:
  void SetUp() override {
    // The folder is created first because the database file is opened inside it.
    std::filesystem::create_directories(dir / "novel");
    request::DataScope scope{request::DataScope::Project{dir / "novel/project.sqlite"}};
    auto opened = open_project_store(scope, true);
    // A fatal failure in SetUp keeps the test body from running, so no test touches the empty
    // holder.
    ASSERT_TRUE(opened) << opened.error().error_code;
    holder.emplace(std::move(*opened));
  }
  Result<json::Value> run(const std::string& text) { return dispatch_with_context(context(), action(text)); }
  std::string write(const std::string& key, const std::string& payload) {
    return code_of(run(cache_action("writeSelection", "{" + key + R"(,"payload":)" + payload + "}")));
  }
  std::string read(const std::string& key) { return code_of(run(cache_action("readSelection", "{" + key + "}"))); }
  // Counts rows directly in the table, because a read that answers null does not tell whether the
  // row is still there. A count that cannot be read becomes -1 and is not mistaken for an empty
  // table.
  int64_t rows() {
    auto s = context().connection.prepare("SELECT count(*) FROM reference_candidate_selections");
    EXPECT_TRUE(s && s->step().value_or(false));
    return s->column_int64(0).value_or(-1);
  }
  ProjectContext& context() { return *holder; }
  std::optional<ProjectContext> holder;
};

TEST_F(SelectionStore, WriteReadAndKeyMismatches) {
  std::string payload = payload_json(window_json("c1", 0, 5));
  std::string key = key_json(kWork, "h1", "en", R"(["c1","c2"])");
  EXPECT_EQ(write(key, payload), "<ok> true");
  // The payload must come back as exactly the text that was written, with its members in the same
  // order.
  EXPECT_EQ(read(key), "<ok> " + payload);
  // Another order of the chapters, another hash or locale: no hit, the row stays.
  EXPECT_EQ(read(key_json(kWork, "h1", "en", R"(["c2","c1"])")), "<ok> null");
  EXPECT_EQ(read(key_json(kWork, "h2", "en", R"(["c1","c2"])")), "<ok> null");
  EXPECT_EQ(read(key_json(kWork, "h1", "de", R"(["c1","c2"])")), "<ok> null");
  // A key mismatch is only a miss. The row count proves that the read left the stored selection
  // alone, unlike the damaged rows in the next test.
  EXPECT_EQ(rows(), 1);
  // A second write of the same work replaces the first whatever its key.
  std::string key2 = key_json(kWork, "h9", "fr", R"(["c3"])");
  std::string payload2 = payload_json(window_json("c3", 2, 9));
  EXPECT_EQ(write(key2, payload2), "<ok> true");
  // The store keeps one selection per work, so writing the second key makes the first one miss,
  // and the count below stays at 1.
  EXPECT_EQ(read(key), "<ok> null");
  EXPECT_EQ(read(key2), "<ok> " + payload2);
  EXPECT_EQ(rows(), 1);
  // Delete, also of a missing row; a bad id is refused.
  EXPECT_EQ(code_of(run(cache_action("deleteSelection", R"({"sourceWorkId":")" + std::string(kWork) + R"("})"))),
            "<ok> null");
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(code_of(run(cache_action("deleteSelection", R"({"sourceWorkId":")" + std::string(kWork) + R"("})"))),
            "<ok> null");
  // This is the same id in upper case. It is refused as malformed instead of being folded to lower
  // case or treated as a missing row.
  EXPECT_EQ(code_of(run(cache_action("deleteSelection", R"({"sourceWorkId":"0B9F3C52-8F0E-4F36-9D55-1F3C2A4B5C6D"})"))),
            "reference_candidate_cache_invalid");
  // The store needs no project root.
  context().root.reset();
  // The root has been cleared, and other store actions such as audio "clear" are refused in that
  // state. The reference cache works on the connection alone, so its writes must still succeed.
  EXPECT_EQ(write(key, payload), "<ok> true");
  // An empty chapter has no spans or windows, yet the empty result is cached like any other: the
  // call reports a miss followed by a write.
  EXPECT_EQ(code_of(run(cache_action("prepareChapter", R"({"sourceWorkId":")" + std::string(kWork) +
                                                          R"(","fileName":"w/1.md","content":"","contentHash":"h"})"))),
            R"(<ok> {"spans":[],"windows":[],"windowIds":[],"cacheHit":false,"cacheWritten":true})");
}

TEST_F(SelectionStore, DamagedRowsAreRemovedOnRead) {
  std::string key = key_json(kWork, "h1", "en", R"(["c1"])");
  ASSERT_EQ(write(key, payload_json(window_json("c1", 0, 5))), "<ok> true");
  // Replaces the payload with JSON that breaks off, which the parser cannot read back.
  ASSERT_TRUE(context().connection.exec("UPDATE reference_candidate_selections SET payload_json = '{\"windows\":'"));
  // The caller sees an ordinary miss and not an error, and the unusable row is gone afterwards.
  // The next write then starts from an empty table.
  EXPECT_EQ(read(key), "<ok> null");
  EXPECT_EQ(rows(), 0);
  // A stored payload that parses but breaks a limit is treated the same way.
  ASSERT_EQ(write(key, payload_json(window_json("c1", 0, 5))), "<ok> true");
  // The search text includes the opening quote of the key, so "rank":1 becomes "rank":0 while
  // "lexicalRank":1 stays as it is. The payload still parses, and only the lower limit on the rank
  // is broken.
  ASSERT_TRUE(context().connection.exec(
      "UPDATE reference_candidate_selections SET payload_json = replace(payload_json, '\"rank\":1', '\"rank\":0')"));
  EXPECT_EQ(read(key), "<ok> null");
  EXPECT_EQ(rows(), 0);
}

TEST_F(SelectionStore, LimitsAreCheckedBeforeWriting) {
  // A payload known to be valid, used wherever the key is the part under test, so that a refusal
  // can only come from the key.
  std::string good_payload = payload_json(window_json("c1", 0, 5));
  // A window whose id does not match its chapter and segments.
  std::string wrong_id = payload_json(R"({"catalogWindowId":"candidate-window-000000000000000000000000","selectionOrder":0,"chapterId":"c1","segments":[{"charStart":0,"charEnd":5}],"matches":[]})");
  EXPECT_EQ(write(key_json(kWork, "h", "en", "[]"), wrong_id), "reference_candidate_cache_invalid");
  // Empty segment range, and no segment at all.
  std::string id = source_index::join_window_segments("c1", {{3, 3}});
  EXPECT_EQ(write(key_json(kWork, "h", "en", "[]"),
                  payload_json(R"({"catalogWindowId":")" + id +
                               R"(","selectionOrder":0,"chapterId":"c1","segments":[{"charStart":3,"charEnd":3}],"matches":[]})")),
            "reference_candidate_cache_invalid");
  EXPECT_EQ(write(key_json("not-a-uuid", "h", "en", "[]"), good_payload), "reference_candidate_cache_invalid");
  EXPECT_EQ(write(key_json(kWork, "", "en", "[]"), good_payload), "reference_candidate_cache_invalid");
  // The locale limit is 80 characters: 81 are refused here and exactly 80 are accepted on the next
  // line.
  EXPECT_EQ(write(key_json(kWork, "h", std::string(81, 'l'), "[]"), good_payload), "reference_candidate_cache_invalid");
  EXPECT_EQ(write(key_json(kWork, "h", std::string(80, 'l'), "[]"), good_payload), "<ok> true");
  // Chapter ids: 500 UTF-16 units pass, 501 fail; a character outside the BMP counts two.
  std::string id500(500, 'x');
  std::string id501(501, 'x');
  // The last character takes two UTF-16 units but four bytes in UTF-8, so this id has 500 units
  // and 502 bytes. It has to be accepted, which a limit counted in bytes would not do.
  std::string astral = std::string(498, 'x') + "\xF0\x9F\x98\x80";  // 500 units
  // This id has 499 + 2 = 501 units but only 500 characters. It has to be refused, which a limit
  // counted in characters would not do.
  std::string astral501 = std::string(499, 'x') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(write(key_json(kWork, "h", "en", "[\"" + id500 + "\"]"), good_payload), "<ok> true");
  EXPECT_EQ(write(key_json(kWork, "h", "en", "[\"" + astral + "\"]"), good_payload), "<ok> true");
  EXPECT_EQ(write(key_json(kWork, "h", "en", "[\"" + id501 + "\"]"), good_payload), "reference_candidate_cache_invalid");
  EXPECT_EQ(write(key_json(kWork, "h", "en", "[\"" + astral501 + "\"]"), good_payload),
            "reference_candidate_cache_invalid");
  // The stored row is the last accepted write.
  EXPECT_EQ(read(key_json(kWork, "h", "en", "[\"" + astral + "\"]")), "<ok> " + good_payload);
}

TEST(SelectionWindowIds, JoinWindowSegments) {
  // "candidate-window-" and 24 hex digits of SHA-256("c1", 0, "0-5,7-9").
  std::string id = source_index::join_window_segments("c1", {{0, 5}, {7, 9}});
  EXPECT_EQ(id, "candidate-window-47cd5f3c7821478288e8cbc6");
  // Both the segments and the chapter enter the hash, so changing either one gives another id.
  EXPECT_NE(id, source_index::join_window_segments("c1", {{0, 5}}));
  EXPECT_NE(id, source_index::join_window_segments("c2", {{0, 5}, {7, 9}}));
}

}  // namespace
}  // namespace data::source

namespace data::source {
namespace {

// Every second-level operation of every operation: exactly the dispatchers of its route
// accept it, the others refuse it without running anything.
class EveryRoute : public SelectionStore {};

// Recognises the two codes a dispatcher uses to turn an action away before running it. Any other
// outcome, an error from a handler included, counts as the action having been let through.
bool refused(const Result<json::Value>& r) {
  return !r && (r.error().error_code == "local_data_invalid_operation" ||
                r.error().error_code == "local_data_project_scope_required");
}

// Recognises the answer of an empty slot. It is kept apart from a refusal because it means that
// the route was right but no handler was installed.
bool unsupported(const Result<json::Value>& r) {
  return !r && r.error().error_code == "local_data_unsupported_operation";
}

// With the handlers the modules install, each action runs on its own route only, and no
// route an action can take reaches an empty slot ("not available in this build").
TEST_F(EveryRoute, OnlyTheRouteOfAnActionRunsIt) {
  install_source_family();
  // Without the decoders the nested inputs stay buffered, so the empty objects used below are not
  // rejected while an action is being decoded.
  request::register_action_decoder(request::Family::Source, nullptr);
  for (size_t i = 0; i < kOperationCount; ++i) register_nested_input_decoder(static_cast<Operation>(i), nullptr);
  // A filled slot answers that it was reached, so that a handler's own refusal of the empty
  // inputs below is not taken for the route's; an empty one answers as it would in service.
  SourceHandlers& slots = source_handlers();
  for (size_t i = 0; i < kOperationCount; ++i) {
    // Only filled slots are replaced. An empty one stays empty, so a module that failed to install
    // its handler is still caught by the check for unsupported answers.
    if (slots.plain[i]) slots.plain[i] = [](const SourceAction&) -> Result<json::Value> { return json::Value("reached"); };
    if (slots.without_store[i])
      slots.without_store[i] = [](const std::string&, const SourceAction&) -> Result<json::Value> {
        return json::Value("reached");
      };
    if (slots.with_store[i])
      slots.with_store[i] = [](ProjectContext&, const SourceAction&) -> Result<json::Value> {
        return json::Value("reached");
      };
  }
  // These ten are written out by hand because their input is not a plain pair of nested operation
  // and input, so the loop below cannot generate them.
  std::vector<std::string> actions = {
      R"({"operation":"documentEdit","input":{"target":{"section":"chapters","documentId":"c1"},"edits":[],"maxCodeUnits":1,"savedBodyMaxCodeUnits":1,"locale":"en"}})",
      R"({"operation":"hasClearableSectionContent","input":{"section":"scene"}})",
      R"({"operation":"documentPaths","input":{}})",
      R"({"operation":"readDocument","input":["a.md","chapters"]})",
      R"({"operation":"readReferenceDocument","input":["w/a.md"]})",
      R"({"operation":"resolveReferenceWork","input":["w"]})",
      R"({"operation":"readBeatDescription","input":["b"]})",
      R"({"operation":"documentInspect","input":[["# A"],[]]})",
      R"({"operation":"readDocumentSource","input":["a.md","scene"]})",
      R"({"operation":"scene","input":null})",
  };
  for (size_t i = 0; i < kOperationCount; ++i) {
    auto op = static_cast<Operation>(i);
    NestedFrame frame = nested_frame(op);
    // The nested names are taken from the decoder's own frames, so a newly added operation is
    // tested here without being listed by hand.
    for (std::string_view name : frame.operations) {
      std::string nested = R"({"operation":")" + std::string(name) + R"(","input":{}})";
      // The scanner keeps its nested operation one level further down, under "action" and next to
      // a locale, so it needs its own wrapping.
      if (op == Operation::Scanner) {
        actions.push_back(R"({"operation":"scanner","input":{"locale":"en","action":)" + nested + "}}");
      } else {
        actions.push_back(R"({"operation":")" + std::string(kOperationNames[i]) + R"(","input":)" + nested + "}");
      }
    }
  }
  // The total pins the size of the generated list: the ten written out above, then one term for
  // each group of nested operations. Adding or removing a nested operation changes the sum and
  // forces whoever does it to look at its route.
  EXPECT_EQ(actions.size(), 10u + 17 + 6 + 9 + 3 + 4 + 5 + 2 + 4 + 5 + 9 + 7 + 3 + 6 + 4 + 5 + 3 + 8 + 6 + 18 + 1 +
                                2 + 4 + 10 + 4 + 4 + 10 + 12 + 3 + 3 + 3 + 2 + 13 + 4 + 9 + 9 + 4 + 9 + 1 + 2);
  for (const std::string& text : actions) {
    SourceAction a = action(text);
    Route route = route_of(a);
    // Each action is offered to all three dispatchers whatever its route is, since the test must
    // show both that the right one runs it and that the others do not.
    Result<json::Value> on_plain = dispatch_plain_action(a);
    Result<json::Value> on_without = dispatch_without_context(context().root.value_or(""), a);
    Result<json::Value> on_with = dispatch_with_context(context(), a);
    // None of the three may report an empty slot. The right dispatcher has a handler, and a wrong
    // one must refuse by route before it looks for one.
    for (const Result<json::Value>* r : {&on_plain, &on_without, &on_with})
      EXPECT_FALSE(unsupported(*r)) << text << ": " << r->error().message.value_or("");
    EXPECT_TRUE(serving_slot_filled(a)) << text;
    bool plain = !refused(on_plain);
    bool without = !refused(on_without);
    bool with = !refused(on_with);
    switch (route) {
      // The answer of the storeless dispatcher is not checked for plain actions because it varies:
      // it runs documentInspect but refuses plotline "parse".
      case Route::Plain:
        EXPECT_TRUE(plain) << text;
        EXPECT_FALSE(with) << text;
        break;
      case Route::WithoutStore:
        EXPECT_TRUE(without && !plain && !with) << text;
        break;
      case Route::WithStore:
        EXPECT_TRUE(with && !plain && !without) << text;
        break;
      // An action at command level is refused by all three dispatchers, so none of them may run it
      // even when a root and a store are at hand.
      case Route::CommandLevel:
        EXPECT_TRUE(!plain && !without && !with) << text;
        break;
    }
  }
  // The start-up check's view of a slot is the dispatchers': with every slot empty, an action
  // counts as served exactly when its route's dispatcher does not answer "not available".
  source_handlers() = SourceHandlers{};
  for (const std::string& text : actions) {
    SourceAction a = action(text);
    // The lambda picks the one dispatcher that matches the route and is called on the spot, so the
    // result can be initialised from a switch.
    Result<json::Value> on_route = [&] {
      switch (route_of(a)) {
        case Route::Plain: return dispatch_plain_action(a);
        case Route::WithoutStore: return dispatch_without_context(context().root.value_or(""), a);
        case Route::WithStore: return dispatch_with_context(context(), a);
        case Route::CommandLevel: break;
      }
      // An action at command level has no dispatcher to ask. A plain success stands in for its
      // answer, so the comparison below expects such an action to count as served even with every
      // slot empty.
      return Result<json::Value>(json::Value());
    }();
    // The two answers must agree in both directions. If the start-up check called an action served
    // while its dispatcher found an empty slot, the gap would show only when the action was first
    // used.
    EXPECT_EQ(serving_slot_filled(a), !unsupported(on_route)) << text;
  }
}

}  // namespace
}  // namespace data::source
