// The source operations this build serves, each through the whole request path: request text
// in, reply text out, with scope checks, locks and the project context around the handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "command/execute.h"
#include "manifest/worldview_write.h"
#include "family_requests.h"
#include "modules.h"
#include "file_mutation/write_services.h"
#include "routing/router.h"
#include "routing/slot_check.h"
#include "references/selection_store.h"
#include "references/source_windows.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

// Fixture for driving execute_with_retry with request text. The tests pass only an operation, a
// sub-operation and an input. The helpers build the envelope around them, and session_ carries its
// state from one request to the next within a test.
class SourceThroughExecute : public ::testing::Test {
 protected:
  // The modules go in first, because the open request below already runs through the installed
  // handlers. A failed ASSERT here is fatal, so GoogleTest skips the test body and no test runs
  // against a project that did not open.
  void SetUp() override {
    install_modules();
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
  }
  // scope_ is read on each call, so a test that assigns a new scope sends all its later requests
  // to another project. Both scope_ and command are pasted in as raw JSON and must already be well
  // formed.
  std::string run(const std::string& command) {
    return execute_with_retry(session_.state(), R"({"scope":)" + scope_ + R"(,"command":)" + command + "}", std::nullopt);
  }
  // Builds the nested form of a source request. The three closing braces end the inner input, the
  // action and the command, and run() adds the last one for the envelope. Both names are inserted
  // without escaping, so they must not contain quotes or backslashes.
  std::string source(std::string_view operation, std::string_view sub, const std::string& input) {
    return run(R"({"operation":"source","action":{"operation":")" + std::string(operation) +
               R"(","input":{"operation":")" + std::string(sub) + R"(","input":)" + input + "}}}");
  }

  // Must stay declared before scope_, whose initialiser uses it: members are built in declaration
  // order. They are destroyed in reverse, so session_ is gone before the directory object is.
  test::TestTmpDir tmp_;
  std::string scope_ = test::project_scope(tmp_ / "novel.sqlite");
  test::FamilySession session_;
};

TEST_F(SourceThroughExecute, ProjectHealthInspect) {
  // The folder gets a document-times file but no section manifest, so one request covers a section
  // that reads as missing, a document-times file that reads fine and a folder passed where a file
  // is expected.
  std::filesystem::create_directories(tmp_ / "chapters");
  test::write_text(tmp_ / "chapters/.documents.json", "{}");
  json::Value reply = test::parse_json(source(
      "projectHealth", "inspect",
      R"({"locale":"en","manuscripts":[],"sectionManifests":["chapters","nowhere"],"worldviewManifest":false,"plotline":false,"audioManifest":false,"audioIndex":false,"audioBlocks":false,"characterCanvas":false,"sceneCanvas":false,"documentTimes":["chapters","chapters/.documents.json"],"worldviewMapVisuals":false})"));
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& value = *reply.get("value");
  std::vector<std::string> keys;
  for (const auto& m : *value.as_object()) keys.push_back(m.key);
  // Checks switched off leave no key at all, rather than a null entry. referenceHealth appears
  // although no field of the input asks for it. Comparing vectors also fixes the order of the
  // sections in the reply.
  EXPECT_EQ(keys, (std::vector<std::string>{"manuscripts", "referenceHealth", "sectionManifests", "documentTimes"}));
  // A section without a manifest reads as missing; an unknown section and a folder given as
  // a document-times file are refused as such.
  EXPECT_EQ(value.get("sectionManifests")->dump(),
            R"({"chapters":{"ok":true,"value":{"status":"missing"}},)"
            R"("nowhere":{"ok":false,"error":{"errorCode":"invalid_project_section"}}})");
  EXPECT_EQ(value.get("documentTimes")->get("chapters")->get("error")->get("errorCode")->dump(), R"("local_data_io_failed")");
  // A readable document-times file answers with a null value, so success shows in ok alone.
  EXPECT_EQ(value.get("documentTimes")->get("chapters/.documents.json")->dump(), R"({"ok":true,"value":null})");
}


// Every check of the audit switched on, against a project that holds every file it reads,
// one that holds none, and one where each of them is damaged. A damaged file shows in its
// own section; a read that repairs keeps the stored bytes under the recovery folder first.
TEST_F(SourceThroughExecute, ProjectHealthWithEveryCheckOn) {
  namespace fs = std::filesystem;
  // One request shared by all three projects, so differences between the replies come from the
  // files on disk and not from what was asked.
  const std::string inspect =
      R"({"locale":"en","manuscripts":[{"relativePath":"chapters/one.md","section":"chapters"}],)"
      R"("sectionManifests":["chapters"],"worldviewManifest":true,"plotline":true,"audioManifest":true,)"
      R"("audioIndex":true,"audioBlocks":true,"characterCanvas":true,"sceneCanvas":true,)"
      R"("documentTimes":["chapters/.documents.json"],"worldviewMapVisuals":true})";
  const std::string document = "---\nid: c1\n---\n\n# One\n\nText.\n";
  // Lanes a and b claim the same folder name, and beats b1 and b3 are the same file in the same
  // lane. The repair is expected to turn these two lanes and three beats into one lane and one
  // beat, which gives the itemCount of 2 below.
  const std::string duplicated_plotline =
      R"({"lanes":[{"id":"a","folderName":"A"},{"id":"b","folderName":"A"}],)"
      R"("beats":[{"id":"b1","laneId":"a","fileName":"one.md"},{"id":"b2","laneId":"b","fileName":"x.md"},)"
      R"({"id":"b3","laneId":"a","fileName":"one.md"}],"revision":3})";
  // Keys are paths relative to the project root, values are the exact bytes to write. The
  // manifests named .yaml can hold JSON text because YAML accepts JSON-style flow collections. The
  // exact spelling matters, since the test later demands these same bytes back.
  const std::map<std::string, std::string> healthy = {
      {"chapters/one.md", document},
      {"settings/story.md", "---\nid: s1\n---\n\n# Story\n\nCore.\n"},
      {"settings/agents.md", "---\nid: s2\n---\n\n# Agents\n\nRules.\n"},
      {"chapters/.chapters.yaml", R"({"items":[{"file":"one.md"}]})"},
      {"chapters/.documents.json", "{\n  \"documents\": {}\n}\n"},
      {"plotlines/.plotline.json",
       R"({"lanes":[{"id":"a","name":"A","folderName":"A","color":"#3b82f6","createdAt":0,"updatedAt":0,)"
       R"("parentLaneId":null,"forkAtBeatId":null,"mergeAtBeatId":null}],)"
       R"("beats":[{"id":"b1","laneId":"a","title":"one","fileName":"one.md","createdAt":0,"updatedAt":0}],)"
       R"("revision":3,"updatedAt":0})"},
      {"audiobooks/.audio.yaml",
       R"({"items":[{"id":"s1","title":"One","file":"one.md","relativePath":"audiobooks/one.md",)"
       R"("sourceChapterId":null,"sourceChapterTitle":null,"createdAt":1000.0,"updatedAt":1000.0}]})"},
      {"audiobooks/.audio.json", "{\n  \"items\": []\n}"},
      {"audiobooks/.audio-blocks.json", "{\n  \"docs\": {}\n}"},
      {"characters/.canvas.json", R"({"schemaVersion":1,"revision":2,"nodes":{},"relationships":{}})"},
      {"scenes/.canvas.json", R"({"data":{"revision":2,"updatedAt":0,"scenes":[]}})"},
      {"worldviews/.worldview.yaml",
       std::string(manifest::kWorldviewHeader) +
           R"({"schemaVersion":2,"kind":"worldview-index","revision":1,"activeMapId":"","hiddenAssets":[],)"
           R"("maps":[],"updatedAt":5})" "\n"},
  };
  // The byte 0xff never occurs in valid UTF-8, and the other broken texts are collections that are
  // opened and not closed. settings/agents.md is not in this map, so the damaged project also
  // covers a settings file that is simply absent.
  const std::map<std::string, std::string> damaged = {
      {"chapters/one.md", "\xff\xfe"},
      {"settings/story.md", "\xff"},
      {"chapters/.chapters.yaml", "items: [\n"},
      {"chapters/.documents.json", "{"},
      {"worldviews/.worldview.yaml", "\xff"},
      {"plotlines/.plotline.json", duplicated_plotline},
      {"audiobooks/.audio.yaml", "items: [\n"},
      {"audiobooks/.audio.json", "{"},
      {"audiobooks/.audio-blocks.json", "{"},
      {"characters/.canvas.json", "{\"nodes\": {"},
      {"scenes/.canvas.json", "{\"nodes\": {"},
  };
  struct Case {
    std::string name;
    // Points at one of the maps in this test, and the address also identifies the case: the loop
    // compares it with &healthy and &damaged to choose extra checks. Pointing it at a copy of a
    // map would skip those checks without any failure.
    const std::map<std::string, std::string>* files;
    std::map<std::string, std::string> expected;  // section key -> its entry
  };
  // Both settings files are listed even when neither exists, each with its kind and path, so
  // absence is a status inside a successful section and not an error.
  const std::string missing_settings =
      R"([{"kind":"storyCore","relativePath":"settings/story.md","status":"missing"},)"
      R"({"kind":"writingGuidelines","relativePath":"settings/agents.md","status":"missing"}])";
  // With no entries the write loop does nothing, so this case audits a project that has only been
  // opened.
  const std::map<std::string, std::string> empty_files;
  // Sections left out of expected are checked only for ok being true. An absent document-times
  // file is an error, while a damaged one reads as null. The message ending in "(os error 2)"
  // needs the R"x( delimiter, because its closing parenthesis and quote would end a plain raw
  // string early.
  const std::vector<Case> cases = {
      {"every file",
       &healthy,
       {{"manuscripts",
         R"({"ok":true,"value":{"documents":[{"relativePath":"chapters/one.md","section":"chapters","status":"ok"}],)"
         R"("settings":[{"kind":"storyCore","relativePath":"settings/story.md","status":"ok"},)"
         R"({"kind":"writingGuidelines","relativePath":"settings/agents.md","status":"ok"}]}})"},
        {"worldviewIndex", R"({"ok":true,"value":{"status":"ok","mapCount":0}})"},
        {"plotline", R"({"ok":true,"value":{"itemCount":2}})"},
        {"audioManifest", R"({"ok":true,"value":{"items":[{"id":"s1","title":"One","file":"one.md",)"
                          R"("relativePath":"audiobooks/one.md","sourceChapterId":null,"sourceChapterTitle":null,)"
                          R"("createdAt":1000.0,"updatedAt":1000.0}]}})"},
        {"audioIndex", R"({"ok":true,"value":null})"},
        {"audioBlocks", R"({"ok":true,"value":{"docs":{}}})"},
        {"characterCanvas", R"({"ok":true,"value":null})"},
        {"sceneCanvas", R"({"ok":true,"value":null})"},
        {"sectionManifests", R"({"chapters":{"ok":true,"value":{"status":"ok","itemCount":1}}})"},
        {"documentTimes", R"({"chapters/.documents.json":{"ok":true,"value":null}})"}}},
      {"no file",
       &empty_files,
       {{"manuscripts",
         R"({"ok":true,"value":{"documents":[{"relativePath":"chapters/one.md","section":"chapters","status":"missing"}],)"
         R"("settings":)" + missing_settings + "}}"},
        {"worldviewDamage", R"({"ok":true,"value":[]})"},
        {"worldviewIndex", R"({"ok":true,"value":{"status":"missing"}})"},
        {"plotline", R"({"ok":true,"value":{"itemCount":0}})"},
        {"audioManifest", R"({"ok":true,"value":{"items":[]}})"},
        {"audioIndex", R"({"ok":true,"value":null})"},
        {"audioBlocks", R"({"ok":true,"value":{"docs":{}}})"},
        {"characterCanvas", R"({"ok":true,"value":null})"},
        {"sceneCanvas", R"({"ok":true,"value":null})"},
        {"sectionManifests", R"({"chapters":{"ok":true,"value":{"status":"missing"}}})"},
        {"documentTimes", R"({"chapters/.documents.json":{"ok":false,"error":{"errorCode":"local_data_io_failed",)"
                          R"x("message":"No such file or directory (os error 2)"}}})x"}}},
      {"each file damaged",
       &damaged,
       {{"plotline", R"({"ok":true,"value":{"itemCount":2}})"},
        {"worldviewIndex", R"({"ok":true,"value":{"status":"damaged"}})"},
        {"audioManifest", R"({"ok":true,"value":{"items":[]}})"},
        {"audioIndex", R"({"ok":true,"value":null})"},
        {"audioBlocks", R"({"ok":true,"value":{"docs":{}}})"},
        {"characterCanvas", R"({"ok":true,"value":null})"},
        {"sceneCanvas", R"({"ok":true,"value":null})"},
        {"documentTimes", R"({"chapters/.documents.json":{"ok":true,"value":null}})"},
        {"worldviewMapVisuals", R"({"ok":false,"error":{"errorCode":"manifest_damaged","details":{"section":"worldview"}}})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so files and recovery copies from one project cannot
    // affect the counts of the next.
    test::TestTmpDir project;
    // Points run() and source() at the new project. SetUp opened only the one under tmp_, so this
    // one needs its own open request before it is audited. The session stays the same for all
    // cases.
    scope_ = test::project_scope(project / "novel.sqlite");
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    // The files are written after the open request and before the audit. Parent folders are
    // created first because the map lists files only.
    for (const auto& [relative, text] : *c.files) {
      fs::create_directories(fs::path(project / relative).parent_path());
      test::write_text(project / relative, text);
    }
    json::Value reply = test::parse_json(source("projectHealth", "inspect", inspect));
    ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
    const json::Value& value = *reply.get("value");
    std::vector<std::string> keys;
    for (const auto& m : *value.as_object()) keys.push_back(m.key);
    // All three projects must give the same 13 sections in the same order, so a section that fails
    // stays in the reply with ok set to false. The order is the reply's own and differs from the
    // order of the fields in the request.
    EXPECT_EQ(keys, (std::vector<std::string>{"manuscripts", "referenceHealth", "worldviewDamage", "worldviewIndex",
                                              "plotline", "audioManifest", "characterCanvas", "sceneCanvas",
                                              "audioIndex", "audioBlocks", "worldviewMapVisuals", "sectionManifests",
                                              "documentTimes"}));
    // No check fails inside: every section that failed names a fault of the project's files.
    for (const auto& m : *value.as_object()) {
      // sectionManifests and documentTimes are keyed by the requested path and have no ok of their
      // own, so reading one here would fail. Sections with an expected entry are skipped because
      // the exact comparison below covers them, including the ones meant to fail.
      if (m.key == "sectionManifests" || m.key == "documentTimes" || c.expected.contains(m.key)) continue;
      EXPECT_EQ(m.value.get("ok")->dump(), "true") << m.key << " " << m.value.dump();
    }
    // Compares serialised text, so member order and number format count as well: 1000.0 would not
    // match 1000.
    for (const auto& [key, entry] : c.expected) EXPECT_EQ(value.get(key)->dump(), entry) << key;
    // A healthy project is read, never written: each file keeps its bytes, nothing is set aside.
    if (c.files == &healthy) {
      for (const auto& [relative, text] : healthy) EXPECT_EQ(test::read_text(project / relative), text) << relative;
      EXPECT_FALSE(fs::exists(project / ".fablewick-recovery/project-health-audit.jsonl"));
    }
    if (c.files == &damaged) {
      // Each damaged document is reported in its own entry.
      const json::Value& inspected = *value.get("manuscripts")->get("value");
      // Index 0 is chapters/one.md, the only manuscript requested. The manuscripts section as a
      // whole still succeeds, and the damage is recorded on the document.
      EXPECT_EQ(inspected.get("documents")->as_array()->at(0).get("status")->dump(), R"("damaged")");
      EXPECT_EQ(inspected.get("documents")->as_array()->at(0).get("error")->get("errorCode")->dump(),
                R"("document_encoding_invalid")");
      EXPECT_EQ(inspected.get("settings")->as_array()->at(0).get("status")->dump(), R"("damaged")");
      // Index 1 is settings/agents.md, which the damaged project does not contain, so missing and
      // damaged are told apart within one list.
      EXPECT_EQ(inspected.get("settings")->as_array()->at(1).get("status")->dump(), R"("missing")");
      EXPECT_EQ(value.get("worldviewDamage")->get("value")->as_array()->size(), 1u);
      // The broken .chapters.yaml is reported as damaged, whereas the equally broken .audio.yaml
      // reads as an empty list.
      EXPECT_EQ(*value.get("sectionManifests")->get("chapters")->get("value")->get("status")->as_string(), "damaged");
      // Every file a read repaired went aside byte for byte first, and each repair was
      // published and committed: no publication is left for recovery.
      std::multiset<std::string> kept;
      // The iterator throws if the recovery folder does not exist, so the test also fails when
      // nothing was set aside. Files ending in .jsonl are left out because they are not copies of
      // project files.
      for (const auto& e : fs::recursive_directory_iterator(project / ".fablewick-recovery"))
        if (e.is_regular_file() && e.path().extension() != ".jsonl") kept.insert(test::read_text(e.path()));
      // A multiset, because two of the copies have the same text "{". The damaged map holds three
      // files with "{" and two with "items: [\n", yet only two and one of them are kept here: not
      // every damaged file is rewritten by the audit. Contents alone do not tell which file a copy
      // came from.
      EXPECT_EQ(kept, (std::multiset<std::string>{duplicated_plotline, "items: [\n", "{", "{"}));
      EXPECT_TRUE(fs::is_empty(project / ".fablewick-recovery/file-publications"));
      // Reads the plotline back from disk, which shows that the repair reached the file and not
      // just the reply.
      json::Value repaired = test::parse_json(test::read_text(project / "plotlines/.plotline.json"));
      EXPECT_EQ(repaired.get("lanes")->as_array()->size(), 1u);
      EXPECT_EQ(repaired.get("beats")->as_array()->size(), 1u);
      // The repaired files read as healthy: a second audit repairs nothing more.
      json::Value again = test::parse_json(source("projectHealth", "inspect", inspect));
      EXPECT_EQ(again.get("value")->get("plotline")->dump(), R"({"ok":true,"value":{"itemCount":2}})");
      // Counts with the same filter as kept, each match adding one. Equal totals, four here, mean
      // the second audit set no further copy aside.
      size_t copies = 0;
      for (const auto& e : fs::recursive_directory_iterator(project / ".fablewick-recovery"))
        copies += e.is_regular_file() && e.path().extension() != ".jsonl";
      EXPECT_EQ(copies, kept.size());
    }
  }
}

// Once the module table is installed no slot a request can reach is empty; taking away what
// one install filled (the custom notes handler, a file-mutation service) fails the start-up
// check, naming the slot.
TEST_F(SourceThroughExecute, AnEmptyHandlerSlotFailsTheStartUpCheck) {
  // Comparing with an empty vector instead of testing empty() makes a failure print the names of
  // the unfilled slots.
  EXPECT_EQ(source::empty_handler_slots(), std::vector<std::string>{});
  // In this style the child process runs the test again from its start, SetUp included, instead of
  // continuing from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process, so the cleared slot never reaches this process and
  // the next check starts from full tables. The pattern is a regular expression matched against
  // the child's error output, hence the doubled backslashes before the brackets and the dot.
  EXPECT_DEATH(
      {
        source::source_handlers().without_store[static_cast<size_t>(source::Operation::Custom)] = nullptr;
        source::check_handler_slots();
      },
      "handler slot without_store\\[custom\\.[a-zA-Z]+\\] is empty");
  // The same check must also cover the file-mutation services, which live in a table separate from
  // the source handlers.
  EXPECT_DEATH(
      {
        file_mutation::write_services().sync_section = nullptr;
        source::check_handler_slots();
      },
      "handler slot fileMutation\\.sync_section is empty");
  // read_chapters is a single member rather than an entry of an array indexed by operation, so it
  // is reported under its plain name.
  EXPECT_DEATH(
      {
        source::source_handlers().read_chapters = nullptr;
        source::check_handler_slots();
      },
      "handler slot source\\.read_chapters is empty");
}

// The audit's location rule on the request path: a location of the project that is a link
// (here into another folder holding valid files) is refused in its own section, and nothing
// behind the link is read or written; too many manuscripts are the manuscripts section's
// refusal while the other checks still run.
TEST_F(SourceThroughExecute, ProjectHealthRefusesLinkedLocationsAndLongLists) {
  namespace fs = std::filesystem;
  test::TestTmpDir outside;
  // Two lanes sharing a folder name, and below them an unclosed YAML list: content of the kind the
  // previous audit test sees repaired. Following a link would therefore invite a rewrite, which
  // makes the untouched bytes checked later meaningful.
  test::write_text(outside / "plotline.json", R"({"lanes":[{"id":"a","folderName":"A"},{"id":"b","folderName":"A"}],"beats":[]})");
  test::write_text(outside / "audio.yaml", "items: [\n");
  fs::create_directories(outside / "references");
  // These parent folders are real, so for the files in them only the last part of the path is a
  // link. For references the folder itself is the link.
  fs::create_directories(tmp_ / "plotlines");
  fs::create_directories(tmp_ / "audiobooks");
  fs::create_directories(tmp_ / "chapters");
  fs::create_symlink(outside / "plotline.json", tmp_ / "plotlines/.plotline.json");
  fs::create_symlink(outside / "audio.yaml", tmp_ / "audiobooks/.audio.yaml");
  // The directory variant is used because some platforms distinguish links to folders from links
  // to files.
  fs::create_directory_symlink(outside / "references", tmp_ / "references");
  fs::create_symlink(outside / "plotline.json", tmp_ / "chapters/linked.md");
  // Takes only the manuscripts list, so the linked case and the oversized case run with the same
  // checks. audioBlocks is switched on as a control: its location is not a link and must keep
  // working.
  auto inspect = [&](const std::string& manuscripts) {
    return test::parse_json(source(
        "projectHealth", "inspect",
        R"({"locale":"en","manuscripts":)" + manuscripts +
            R"(,"sectionManifests":[],"worldviewManifest":false,"plotline":true,"audioManifest":true,)"
            R"("audioIndex":false,"audioBlocks":true,"characterCanvas":false,"sceneCanvas":false,)"
            R"("documentTimes":[],"worldviewMapVisuals":false})"));
  };
  json::Value reply = inspect(R"([{"relativePath":"chapters/linked.md","section":"chapters"}])");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& value = *reply.get("value");
  // Builds the expected refusal. The path in it is the one inside the project, not the target of
  // the link.
  auto refused = [](std::string_view path) {
    return R"({"ok":false,"error":{"errorCode":"project_path_symlink_escape","details":{"path":")" + std::string(path) +
           R"("}}})";
  };
  EXPECT_EQ(value.get("plotline")->dump(), refused("plotlines/.plotline.json"));
  EXPECT_EQ(value.get("audioManifest")->dump(), refused("audiobooks/.audio.yaml"));
  // The references folder is checked although the request has no switch for it.
  EXPECT_EQ(value.get("referenceHealth")->dump(), refused("references"));
  // A linked manuscript refuses the whole section, unlike a damaged or missing one, which only
  // gets a status in the documents list.
  EXPECT_EQ(value.get("manuscripts")->dump(), refused("chapters/linked.md"));
  EXPECT_EQ(value.get("audioBlocks")->dump(), R"({"ok":true,"value":{"docs":{}}})");
  // The broken text is still there, so the audio manifest was not repaired through the link.
  EXPECT_EQ(test::read_text(outside / "audio.yaml"), "items: [\n");
  EXPECT_FALSE(fs::exists(tmp_ / ".fablewick-recovery/project-health-audit.jsonl"));

  std::string many = "[";
  // Counting from 0 to 100000 inclusive gives 100001 entries. They all name the same small path,
  // so the length of the list is the only unusual thing about it.
  for (int i = 0; i <= 100000; ++i) many += R"({"relativePath":"chapters/a.md","section":"chapters"},)";
  // Each entry ends with a comma, so overwriting the last one with the bracket closes the array
  // and leaves valid JSON.
  many.back() = ']';
  // This replaces the object that value refers into, so the checks from here on fetch their
  // sections through reply again.
  reply = inspect(many);
  ASSERT_EQ(reply.get("ok")->dump(), "true");
  EXPECT_EQ(reply.get("value")->get("manuscripts")->dump(),
            R"({"ok":false,"error":{"errorCode":"local_data_invalid_request"}})");
  // The links are still in place, but audioBlocks does not depend on them or on the manuscripts
  // list and answers as before.
  EXPECT_EQ(reply.get("value")->get("audioBlocks")->dump(), R"({"ok":true,"value":{"docs":{}}})");
}

TEST_F(SourceThroughExecute, ReferenceCandidateSelectionStore) {
  // The id is built from chapter c1 and the segment 0 to 5, the same chapter and range the payload
  // states for its window, so the two agree.
  const std::string window_id = source_index::join_window_segments("c1", {{0, 5}});
  const std::string payload =
      R"({"candidateQualifiedCount":1,"candidatePoolCount":2,"candidateFragmentCount":3,"candidateHints":[{"label":"Ann","normalizedLabel":"ann","lexicalRank":1,"rank":1}],"windows":[{"catalogWindowId":")" +
      window_id + R"(","selectionOrder":0,"chapterId":"c1","segments":[{"charStart":0,"charEnd":5}],"matches":["Ann"]}]})";
  // A list of members without the outer braces, so the write request can add the payload after it
  // while both reads wrap it alone. All three requests thus use an identical key.
  const std::string key =
      R"("sourceWorkId":"0b9f3c52-8f0e-4f36-9d55-1f3c2a4b5c6d","sourceHash":"h1","lexicalLocale":"en","selectedChapterIds":["c1"])";
  // Nothing is stored yet, and a miss is a successful null rather than an error. It also shows
  // that the later hit comes from the write in between.
  EXPECT_EQ(source("referenceCache", "readSelection", "{" + key + "}"), R"({"ok":true,"value":null})");
  EXPECT_EQ(source("referenceCache", "writeSelection", "{" + key + R"(,"payload":)" + payload + "}"),
            R"({"ok":true,"value":true})");
  // The payload must come back as the same text, so a change in member order or number format on
  // the way through the store fails here too.
  EXPECT_EQ(source("referenceCache", "readSelection", "{" + key + "}"), R"({"ok":true,"value":)" + payload + "}");
}

}  // namespace
}  // namespace data
