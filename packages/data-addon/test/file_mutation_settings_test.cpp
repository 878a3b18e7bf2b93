// The fileMutation operations as the host calls them, through execute on a real project: the
// settings pages, their initialization, the missing project files, readSource and the times
// operations.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "base/ids.h"
#include "command/execute.h"
#include "file_mutation/times.h"
#include "file_mutation/times_operations.h"
#include "json/reader.h"
#include "modules.h"
#include "file_mutation_project.h"
#include "publication_test_support.h"
#include "session/runtime.h"

namespace data::file_mutation {
namespace {

namespace fs = std::filesystem;
using data::testing::get;
using data::testing::put;

// Fixture shared by the tests here. It adds raw SQL access to the project database on top of the
// base fixture, so a test can plant cache rows that the operations then have to reconcile with the
// files.
class FileMutationExecute : public test::FileMutationProject {
 protected:
  // Runs the statements on a connection of its own and closes it before returning, so the rows are
  // committed before the next operation runs. The tables must already exist, since the SQL passed
  // in only inserts rows. A failing statement marks the test failed but does not stop it.
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((project.root / "project.sqlite").c_str(), &db);
    char* err = nullptr;
    // SQLite sets err only on failure, so the message is guarded against null here. It has to be
    // streamed before the sqlite3_free below, which accepts null.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
};

// The key foo stands between id and status, and the tags are unquoted and unsorted. A save that
// merely copied the front matter would therefore differ from one that renders it again.
const std::string kStory =
    "---\nid: 01HZZZZZZZZZZZZZZZZZZZZZZZ\nfoo: kept out\nstatus: draft\ntags: [b, a]\n---\n\n# Story core\n\nThe "
    "world.\n";

TEST_F(FileMutationExecute, ReadAndSaveSettings) {
  put(project.root / "settings/story.md", kStory);
  json::Value read = value_of("readSettings", R"({"kind":"storyCore"})");
  ASSERT_TRUE(read.is_object()) << read.dump();
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison below fixes the order of the members as well
  // as their names.
  for (const auto& m : *read.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "title", "markdown", "contentHtml", "plainText", "wordCount",
                                            "updatedAt", "contentHash"}));
  EXPECT_EQ(*read.get("title"), json::Value("Story core"));
  // The markdown keeps the heading but drops the front matter and the final newline of the file.
  EXPECT_EQ(*read.get("markdown"), json::Value("# Story core\n\nThe world."));
  // The hash covers the whole file text, front matter included, so a change to a tag alone also
  // makes a held hash stale.
  EXPECT_EQ(*read.get("contentHash"), json::Value(sha256_hex(kStory)));

  std::string hash = *read.get("contentHash")->as_string();
  json::Value saved = value_of("saveSettings", R"({"kind":"storyCore","title":"  New title \u3000","markdown":"Body **bold**.","expectedHash":")" +
                                                   hash + R"("})");
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  const json::Value& doc = *saved.get("document");
  // Trimmed title; the known keys re-rendered in the writer's order, an unknown key kept after
  // them as it was written.
  const std::string expected =
      "---\nid: 01HZZZZZZZZZZZZZZZZZZZZZZZ\nstatus: draft\ntags: ['b', 'a']\nfoo: kept out\n---\n\n# New "
      "title\n\nBody **bold**.\n";
  EXPECT_EQ(file("settings/story.md"), expected);
  EXPECT_EQ(*doc.get("title"), json::Value("New title"));
  // The reply carries the hash of the text just written, so a caller can chain another save
  // without reading the page again.
  EXPECT_EQ(*doc.get("contentHash"), json::Value(sha256_hex(expected)));
  EXPECT_EQ(*saved.get("warnings"), json::Value::array());
  // The times of the page are recorded with it, and read back by readSettings.
  auto times = parse_times(file("settings/.documents.json"));
  ASSERT_TRUE(times.contains("01HZZZZZZZZZZZZZZZZZZZZZZZ"));
  EXPECT_EQ(json::Value(times.at("01HZZZZZZZZZZZZZZZZZZZZZZZ").updated_at), *doc.get("updatedAt"));
  // Agreement between the reply, the times file and a later read shows that the recorded time is
  // the one handed out.
  EXPECT_EQ(*value_of("readSettings", R"({"kind":"storyCore"})").get("updatedAt"), *doc.get("updatedAt"));

  // The old hash is stale now; the new one is accepted; no hash replaces without comparing.
  EXPECT_EQ(value_of("saveSettings", R"({"kind":"storyCore","title":"x","expectedHash":")" + hash + R"("})"),
            json::Value("error:save_conflict"));
  // The refused save must leave the page byte for byte as it was.
  EXPECT_EQ(file("settings/story.md"), expected);
  // This body arrives as html and is stored as markdown: <p>Hi</p> becomes Hi below the kept
  // heading.
  json::Value again = value_of("saveSettings", R"({"kind":"storyCore","title":" ","html":"<p>Hi</p>","expectedHash":")" +
                                                   *doc.get("contentHash")->as_string() + R"("})");
  ASSERT_TRUE(again.is_object()) << again.dump();
  EXPECT_EQ(*again.get("document")->get("title"), json::Value("New title"));  // blank title keeps the current one
  EXPECT_EQ(*again.get("document")->get("markdown"), json::Value("# New title\n\nHi"));
}

TEST_F(FileMutationExecute, SettingsRefusals) {
  // A missing page reads as null, while saving to it is an error: saveSettings does not create
  // pages.
  EXPECT_EQ(value_of("readSettings", R"({"kind":"storyCore"})"), json::Value());
  EXPECT_EQ(value_of("saveSettings", R"({"kind":"storyCore","title":"t"})"), json::Value("error:not_found"));
  // Kinds are matched with their case, so StoryCore is not storyCore.
  EXPECT_EQ(value_of("readSettings", R"({"kind":"StoryCore"})"), json::Value("error:invalid_project_settings_kind"));
  put(project.root / "settings/agents.md", "# Guide\n");
  // A body may come as markdown or as html, but a request with both is refused even though the
  // page exists.
  EXPECT_EQ(value_of("saveSettings", R"({"kind":"writingGuidelines","title":"t","markdown":"a","html":"<p>a</p>"})"),
            json::Value("error:local_data_invalid_request"));
  // A page without id gets a fresh ULID on its first save, kept by the next one.
  ASSERT_TRUE(value_of("saveSettings", R"({"kind":"writingGuidelines","title":"Guide"})").is_object());
  std::string first = file("settings/agents.md");
  ASSERT_TRUE(first.starts_with("---\nid: ")) << first;
  // The prefix "---\nid: " is 8 characters long (4 for the dashes and newline, 4 for the key) and
  // a ULID is 26, so this cuts out exactly the id.
  std::string id = first.substr(8, 26);
  ASSERT_TRUE(value_of("saveSettings", R"({"kind":"writingGuidelines","title":"Guide 2"})").is_object());
  // Neither save sent a body. The page is the heading, a blank line, an empty body and the closing
  // newline, which is why three newlines follow the title.
  EXPECT_EQ(file("settings/agents.md"), "---\nid: " + id + "\n---\n\n# Guide 2\n\n\n");
}

TEST_F(FileMutationExecute, InitializeSettings) {
  const std::string seeds =
      R"({"documents":[{"kind":"writingGuidelines","title":"Guide","markdown":"Be kind."},{"kind":"storyCore","title":"Core","markdown":"Plot."}],"replaceExisting":false})";
  // The inspection answers whether initializing with the same request would write anything. Asking
  // first must not change the outcome of the call below.
  EXPECT_EQ(value_of("inspectSettingsInitialization", seeds), json::Value(true));
  EXPECT_EQ(value_of("initializeSettings", seeds).dump(), R"({"warnings":[]})");
  EXPECT_TRUE(fs::is_directory(project.root / "settings"));
  for (auto [rel, title, body] : {std::tuple{"settings/story.md", "Core", "Plot."},
                                  std::tuple{"settings/agents.md", "Guide", "Be kind."}}) {
    std::string text = file(rel);
    EXPECT_TRUE(text.starts_with("---\nid: ")) << text;
    // Offset 34 is the 8 characters of "---\nid: " plus the 26 of the ULID. The id differs on each
    // run, so only the text after it can be compared exactly.
    EXPECT_EQ(text.substr(34), "\n---\n\n# " + std::string(title) + "\n\n" + body + "\n");
  }
  // Both pages exist now and replaceExisting is false, so there is nothing left to write, and the
  // repeated call below has to leave the story page unchanged.
  EXPECT_EQ(value_of("inspectSettingsInitialization", seeds), json::Value(false));
  std::string story = file("settings/story.md");
  EXPECT_EQ(value_of("initializeSettings", seeds).dump(), R"({"warnings":[]})");
  EXPECT_EQ(file("settings/story.md"), story);

  // Only the missing page is written; replaceExisting rewrites both with fresh ids.
  fs::remove(project.root / "settings/agents.md");
  ASSERT_TRUE(value_of("initializeSettings", seeds).is_object());
  EXPECT_EQ(file("settings/story.md"), story);
  EXPECT_NE(file("settings/agents.md"), "<missing>");
  std::string replace = seeds;
  // The word false occurs once in seeds, as the value of replaceExisting, so this flips only that
  // flag.
  replace.replace(replace.find("false"), 5, "true");
  // With replacement asked for, the answer is true although both pages exist.
  EXPECT_EQ(value_of("inspectSettingsInitialization", replace), json::Value(true));
  ASSERT_TRUE(value_of("initializeSettings", replace).is_object());
  // Title and body are the same as before, so the new id is what makes the text differ.
  EXPECT_NE(file("settings/story.md"), story);

  // An existing page that is not UTF-8 is not overwritten unless asked to be.
  put(project.root / "settings/story.md", "\xff");
  // The inspection reports the same error as the write, so a caller learns of the unreadable page
  // before trying to initialize.
  EXPECT_EQ(value_of("inspectSettingsInitialization", seeds), json::Value("error:document_encoding_invalid"));
  EXPECT_EQ(value_of("initializeSettings", seeds), json::Value("error:document_encoding_invalid"));
  EXPECT_EQ(file("settings/story.md"), "\xff");

  // The first request lacks writingGuidelines and the second names storyCore twice: each of the
  // two kinds must come exactly once. The story page still holds the bad byte, so this error also
  // shows that the request is checked before the pages.
  for (std::string_view bad : {R"({"documents":[{"kind":"storyCore","title":"a","markdown":""}],"replaceExisting":false})",
                               R"({"documents":[{"kind":"storyCore","title":"a","markdown":""},{"kind":"storyCore","title":"a","markdown":""}],"replaceExisting":false})"})
    EXPECT_EQ(value_of("initializeSettings", std::string(bad)), json::Value("error:local_data_invalid_request"));
}

TEST_F(FileMutationExecute, MissingProjectFilesSectionsAndSources) {
  fs::create_directories(project.root / "chapters");
  EXPECT_EQ(value_of("createMissingProjectFile", R"({"kind":"documentTimes","relativePath":"chapters/.documents.json"})")
                .dump(),
            R"({"created":true})");
  // The exact bytes of an empty times file, final newline included.
  EXPECT_EQ(file("chapters/.documents.json"), "{\n  \"documents\": {}\n}\n");
  // An existing file is a normal outcome, reported as created false rather than as an error.
  EXPECT_EQ(value_of("createMissingProjectFile", R"({"kind":"documentTimes","relativePath":"chapters/.documents.json"})")
                .dump(),
            R"({"created":false})");
  // The path must be spelled exactly. The C++ literal's four backslashes are two in the JSON and
  // one in the decoded path, so the second case is a backslash separator. The third uses the
  // section name scene where the folder is scenes.
  for (std::string_view rel : {"./chapters/.documents.json", "chapters\\\\.documents.json", "scene/.documents.json"})
    EXPECT_EQ(value_of("createMissingProjectFile",
                       R"({"kind":"documentTimes","relativePath":")" + std::string(rel) + R"("})"),
              json::Value("error:project_file_invalid"))
        << rel;
  // No audiobooks folder: the write fails and creates nothing.
  EXPECT_EQ(value_of("createMissingProjectFile", R"({"kind":"audioManifest"})"), json::Value("error:local_data_io_failed"));
  EXPECT_FALSE(fs::exists(project.root / "audiobooks"));
  // Damaged content is put there on purpose: only the existence of the file counts, so it is
  // neither parsed nor repaired.
  put(project.root / "audiobooks/.audio.json", "damaged");
  // The extra member x does not make the request invalid.
  EXPECT_EQ(value_of("createMissingProjectFile", R"({"kind":"audioIndex","x":1})").dump(), R"({"created":false})");
  EXPECT_EQ(file("audiobooks/.audio.json"), "damaged");
  ASSERT_EQ(value_of("createMissingProjectFile", R"({"kind":"audioBlocks"})").dump(), R"({"created":true})");
  // Unlike the times file and the manifest, this one ends without a newline.
  EXPECT_EQ(file("audiobooks/.audio-blocks.json"), "{\n  \"docs\": {}\n}");
  ASSERT_EQ(value_of("createMissingProjectFile", R"({"kind":"audioManifest"})").dump(), R"({"created":true})");
  // The manifest has a yaml name but is written as JSON text, which YAML readers accept as well.
  EXPECT_EQ(file("audiobooks/.audio.yaml"), "{\n  \"items\": []\n}\n");

  // The section is called scene and its folder scenes. Success is a null reply, whether or not the
  // folder was there, and the folder name is not accepted as a section below.
  EXPECT_EQ(value_of("ensureSection", R"({"section":"scene"})"), json::Value());
  EXPECT_TRUE(fs::is_directory(project.root / "scenes"));
  EXPECT_EQ(value_of("ensureSection", R"({"section":"scene"})"), json::Value());
  EXPECT_EQ(value_of("ensureSection", R"({"section":"scenes"})"), json::Value("error:invalid_project_section"));

  put(project.root / "notes/a.md", "---\nid: x\n---\n\nno heading here\n\n");
  // readSource takes a backslash as a separator, unlike createMissingProjectFile. The file lies in
  // notes while the section is chapters, so the two need not match.
  EXPECT_EQ(value_of("readSource", R"({"relativePath":"notes/a.md","section":"chapters"})").dump(),
            value_of("readSource", R"({"relativePath":"notes\\a.md","section":"chapters"})").dump());
  json::Value source = value_of("readSource", R"({"relativePath":"notes/a.md","section":"chapters"})");
  // Without a heading the title falls back to Untitled, and the blank lines around the body are
  // dropped.
  EXPECT_EQ(*source.get("title"), json::Value("Untitled"));
  EXPECT_EQ(*source.get("markdown"), json::Value("no heading here"));
  // A missing source is null, not an error.
  EXPECT_EQ(value_of("readSource", R"({"relativePath":"notes/b.md","section":"chapters"})"), json::Value());
  // Both the path and the section are bad here. The section error wins, so the section is checked
  // first.
  EXPECT_EQ(value_of("readSource", R"({"relativePath":"../x.md","section":"nope"})"),
            json::Value("error:invalid_project_section"));
}

TEST_F(FileMutationExecute, NormalizingAnEmptySectionRenamesNothing) {
  json::Value reply = value_of("normalizeFilenames", R"({"section":"characters","locale":"en"})");
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(*reply.get("renamed"), json::Value(uint64_t{0})) << reply.dump();
  // The list of moves is present even when empty, so a caller can loop over it without a check.
  EXPECT_EQ(reply.get("moves")->dump(), "[]");
}

TEST_F(FileMutationExecute, ReadTimesAndSaveCreatedAt) {
  put(project.root / "settings/story.md", kStory);
  const std::string target = R"({"kind":"settings","documentKind":"storyCore"})";
  json::Value times = value_of("readTimes", R"({"target":)" + target + "}");
  ASSERT_TRUE(times.is_object()) << times.dump();
  EXPECT_EQ(*times.get("ok"), json::Value(true));
  uint64_t created = *times.get("createdAt")->as_u64();
  uint64_t updated = *times.get("updatedAt")->as_u64();

  // Sends the new creation time together with the one the caller believes is stored, which works
  // like expectedHash does for a page.
  auto save = [&](uint64_t at, uint64_t expected) {
    return value_of("saveCreatedAt", R"({"target":)" + target + R"(,"createdAt":)" + std::to_string(at) +
                                         R"(,"expectedCreatedAt":)" + std::to_string(expected) + R"(,"locale":"en"})");
  };
  // A creation time may not lie after the update time. The bound is inclusive: updated + 1 is
  // refused here, while updated itself is accepted further down.
  EXPECT_EQ(save(updated + 1, created).dump(), R"({"ok":false,"errorCode":"invalid_time","warnings":[]})");
  // The wrong expectation gives a conflict as an ok:false reply, whereas saveSettings reports its
  // conflict as an error.
  EXPECT_EQ(save(1000, created + 1).dump(), R"({"ok":false,"errorCode":"save_conflict","warnings":[]})");
  // Neither the read nor the two refused saves may create the times file.
  EXPECT_EQ(file("settings/.documents.json"), "<missing>");
  // Only the creation time moves; the update time stays what was read at the start.
  EXPECT_EQ(save(1000, created).dump(),
            R"({"ok":true,"createdAt":1000,"updatedAt":)" + std::to_string(updated) + R"(,"warnings":[]})");
  EXPECT_EQ(value_of("readTimes", R"({"target":)" + target + "}").dump(),
            R"({"ok":true,"createdAt":1000,"updatedAt":)" + std::to_string(updated) + "}");
  // The expected value is now 1000, the time stored by the save before.
  EXPECT_EQ(save(updated, 1000).dump(),
            R"({"ok":true,"createdAt":)" + std::to_string(updated) + R"(,"updatedAt":)" + std::to_string(updated) +
                R"(,"warnings":[]})");

  // An unknown documentKind is an error of the request. A valid target with no page or document
  // behind it is an ordinary ok:false reply, as the next two checks show.
  EXPECT_EQ(value_of("readTimes", R"({"target":{"kind":"settings","documentKind":"other"}})"),
            json::Value("error:invalid_document_times_target"));
  EXPECT_EQ(value_of("readTimes", R"({"target":{"kind":"settings","documentKind":"writingGuidelines"}})").dump(),
            R"({"ok":false,"errorCode":"not_found"})");
  EXPECT_EQ(value_of("readTimes", R"({"target":{"kind":"document","section":"chapters","docId":"nope"}})").dump(),
            R"({"ok":false,"errorCode":"not_found"})");
}

TEST_F(FileMutationExecute, DocumentTimesThroughTheCache) {
  const std::string id = new_ulid();
  put(project.root / "characters/anna.md", "---\nid: " + id + "\n---\n\n# Anna\n\nText.\n");
  // The row starts with times of 1 and a file_mtime of 0, out of line with the file just written,
  // so the sync has something to correct.
  exec_sql("INSERT INTO character_cache(id,filename,title,sort_order,file_mtime,content_hash,created_at,updated_at) "
           "VALUES('" + id + "','characters/anna.md','Anna',0,0,'h',1,1)");
  // syncTimes: the unknown name is a warning, the other sections go on; the cache row and
  // the times file take the file's times.
  json::Value synced = value_of("syncTimes", R"({"sections":["nowhere","characters"],"locale":"en"})");
  ASSERT_TRUE(synced.is_object()) << synced.dump();
  EXPECT_EQ(synced.dump(), R"({"warnings":[{"section":"nowhere","error":{"errorCode":"invalid_project_section"}}]})");
  auto times = parse_times(file("characters/.documents.json"));
  ASSERT_TRUE(times.contains(id));
  json::Value read = value_of("readTimes", R"({"target":{"kind":"document","section":"characters","docId":")" + id + R"("}})");
  EXPECT_EQ(read.dump(), R"({"ok":true,"createdAt":)" + std::to_string(times.at(id).created_at) + R"(,"updatedAt":)" +
                             std::to_string(times.at(id).updated_at) + "}");
  // A second run finds everything in line and writes nothing.
  std::string before = file("characters/.documents.json");
  EXPECT_EQ(value_of("syncTimes", R"({"sections":["characters"],"locale":"en"})").dump(), R"({"warnings":[]})");
  EXPECT_EQ(file("characters/.documents.json"), before);

  // The expected time is the one the sync recorded, so this save also confirms that the recorded
  // value is the current one.
  json::Value stored = value_of("saveCreatedAt", R"({"target":{"kind":"document","section":"characters","docId":")" + id +
                                                     R"("},"createdAt":5,"expectedCreatedAt":)" +
                                                     std::to_string(times.at(id).created_at) + R"(,"locale":"en"})");
  EXPECT_EQ(*stored.get("ok"), json::Value(true)) << stored.dump();
  // The new time must reach the times file and also come back through readTimes below.
  EXPECT_EQ(parse_times(file("characters/.documents.json")).at(id).created_at, 5u);
  EXPECT_EQ(*value_of("readTimes", R"({"target":{"kind":"document","section":"characters","docId":")" + id + R"("}})")
                 .get("createdAt"),
            json::Value(5));
}

TEST_F(FileMutationExecute, SaveSettingsTitlesAndTimesWarnings) {
  // A title is cut to 120 UTF-16 units, never inside a surrogate pair.
  std::string long_id(257, 'x');
  put(project.root / "settings/story.md", "---\nid: " + long_id + "\n---\n\n# Old\n");
  struct Case {
    std::string title;
    std::string saved;
  };
  // One code point outside the basic plane: four bytes in UTF-8 and two units in UTF-16.
  const std::string emoji = "\xf0\x9f\x98\x80";
  // In the second case 119 + 2 units make 121, and a cut at 120 would split the pair, so the whole
  // emoji goes and 119 remain. In the third the blanks are trimmed before the cut; cutting first
  // would keep the tab and only 119 of the letters.
  const Case cases[] = {
      {std::string(121, 'a'), std::string(120, 'a')},
      {std::string(119, 'a') + emoji, std::string(119, 'a')},
      {"\t" + std::string(120, 'b') + " ", std::string(120, 'b')},
  };
  for (const Case& c : cases) {
    // Dumping the title through json::Value escapes the tab, which may not stand raw in a JSON
    // string.
    json::Value saved = value_of("saveSettings", R"({"kind":"storyCore","title":)" + json::Value(c.title).dump() + "}");
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    EXPECT_EQ(*saved.get("document")->get("title"), json::Value(c.saved));
    // The page's id cannot key the times file: the save stands, the failure is its first warning.
    EXPECT_EQ(saved.get("warnings")->dump(),
              R"([{"errorCode":"document_times_damaged","message":"invalid_document_times_observation"}])");
  }
  // The title of the last case is on disk, so the saves took effect despite their warnings, and
  // the page kept its unusual id.
  EXPECT_EQ(file("settings/story.md"), "---\nid: " + long_id + "\n---\n\n# " + std::string(120, 'b') + "\n\n\n");
  EXPECT_EQ(file("settings/.documents.json"), "<missing>");
}

TEST_F(FileMutationExecute, SyncTimesCases) {
  const std::string a = new_ulid(), b = new_ulid(), c = new_ulid();
  put(project.root / "chapters/a.md", "---\nid: " + a + "\n---\n\n# A\n\nText.\n");
  put(project.root / "chapters/b.md", "---\nid: other\n---\n\n# B\n");
  // a: no entry yet; b: its file carries another id; c: its file is missing but its entry
  // differs from the row, so the row takes the entry's times.
  put(project.root / "chapters/.documents.json",
      "{\n  \"documents\": {\n    \"" + c + "\": {\"createdAt\":7,\"updatedAt\":8,\"bodyHash\":\"" + std::string(64, 'c') +
          "\"}\n  }\n}\n");
  exec_sql("INSERT INTO chapter_cache(id,filename,title,sort_order,file_mtime,content_hash,created_at,updated_at) VALUES"
           "('" + a + "','chapters/a.md','A',0,0,'h',1,1),('" + b + "','chapters/b.md','B',1,0,'h',2,2),"
           "('" + c + "','chapters/c.md','C',2,0,'h',3,3)");
  // Neither the foreign id in b.md nor the missing c.md counts as a warning.
  EXPECT_EQ(value_of("syncTimes", R"({"sections":["chapters"],"locale":"en"})").dump(), R"({"warnings":[]})");
  auto times = parse_times(file("chapters/.documents.json"));
  // The two entries are a and c. Nothing is recorded for b, nor for the id other that its file
  // carries.
  EXPECT_EQ(times.size(), 2u);
  ASSERT_TRUE(times.contains(a));
  // The body hash is taken over the title, a newline and the body text, not over the file bytes,
  // so it differs from a page's contentHash.
  EXPECT_EQ(times.at(a).body_hash, sha256_hex("A\nText."));
  EXPECT_EQ(times.at(c), (TimesEntry{7, 8, std::string(64, 'c')}));
  auto row = [&](const std::string& id) {
    return value_of("readTimes", R"({"target":{"kind":"document","section":"chapters","docId":")" + id + R"("}})").dump();
  };
  EXPECT_EQ(row(a), R"({"ok":true,"createdAt":)" + std::to_string(times.at(a).created_at) + R"(,"updatedAt":)" +
                        std::to_string(times.at(a).updated_at) + "}");
  // The row of b exists, but its file belongs to another id, so its times are not served.
  EXPECT_EQ(row(b), R"({"ok":false,"errorCode":"not_found"})");
  sqlite3* db = nullptr;
  sqlite3_open((project.root / "project.sqlite").c_str(), &db);
  // Reads the row directly, because readTimes refuses b and so cannot show whether its row was
  // touched. Gives an empty string when there is no row.
  auto cached = [&](const std::string& id) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT created_at||','||updated_at FROM chapter_cache WHERE id=?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied into
    // out first.
    std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    return out;
  };
  EXPECT_EQ(cached(a), std::to_string(times.at(a).created_at) + "," + std::to_string(times.at(a).updated_at));
  // The row of b keeps its planted times, since the file at its path is not its own.
  EXPECT_EQ(cached(b), "2,2");
  // The row had 3,3 and takes 7,8 from the entry.
  EXPECT_EQ(cached(c), "7,8");
  sqlite3_close(db);

  // An empty list still looks at the two settings pages.
  put(project.root / "settings/agents.md", "---\nid: " + b + "\n---\n\n# Guide\n");
  EXPECT_EQ(value_of("syncTimes", R"({"sections":[],"locale":"en"})").dump(), R"({"warnings":[]})");
  EXPECT_TRUE(parse_times(file("settings/.documents.json")).contains(b));
}

TEST_F(FileMutationExecute, SyncTimesRemovesStaleEntriesOnlyWhenTheManifestAgrees) {
  const std::string a = new_ulid();
  put(project.root / "characters/a.md", "---\nid: " + a + "\n---\n\n# A\n");
  // The entry gone has neither a file nor a cache row, which makes it a candidate for removal.
  put(project.root / "characters/.documents.json",
      "{\n  \"documents\": {\n    \"gone\": {\"createdAt\":1,\"updatedAt\":2,\"bodyHash\":\"" + std::string(64, 'c') +
          "\"}\n  }\n}\n");
  exec_sql("INSERT INTO character_cache(id,filename,title,sort_order,file_mtime,content_hash,created_at,updated_at) "
           "VALUES('" + a + "','characters/a.md','A',0,0,'h',1,1)");
  const std::string request = R"({"sections":["characters"],"locale":"en"})";
  // The section holds one file. A count of 0 or 2 disagrees with that, so in both rounds the stale
  // entry has to stay.
  for (size_t listed : {0, 2}) {
    set_listed_file_count([listed](const std::string&, const std::string& section, const std::string& locale) -> Result<size_t> {
      EXPECT_EQ(section, "characters");
      EXPECT_EQ(locale, "en");
      return listed;
    });
    EXPECT_EQ(value_of("syncTimes", request).dump(), R"({"warnings":[]})");
    EXPECT_TRUE(parse_times(file("characters/.documents.json")).contains("gone")) << listed;
  }
  // A count of 1 matches the single file, and now the stale entry may go.
  set_listed_file_count([](const std::string&, const std::string&, const std::string&) -> Result<size_t> { return 1; });
  EXPECT_EQ(value_of("syncTimes", request).dump(), R"({"warnings":[]})");
  // Clears the hook so that later calls do not get the fixed count of 1.
  set_listed_file_count(nullptr);
  auto times = parse_times(file("characters/.documents.json"));
  EXPECT_FALSE(times.contains("gone"));
  // The removal takes only the stale entry; the one for the existing document remains.
  EXPECT_TRUE(times.contains(a));
}

TEST_F(FileMutationExecute, SaveCreatedAtRunsTheDocumentSyncAndUndoesOnItsFailure) {
  const std::string id = new_ulid();
  put(project.root / "scenes/s.md", "---\nid: " + id + "\n---\n\n# S\n");
  exec_sql("INSERT INTO scene_cache(id,filename,title,sort_order,file_mtime,content_hash,created_at,updated_at) "
           "VALUES('" + id + "','scenes/s.md','S',0,0,'h',1,1)");
  // No sync has run and no times file exists, yet the times can be read. They supply the expected
  // creation time for the save below.
  json::Value before = value_of("readTimes", R"({"target":{"kind":"document","section":"scene","docId":")" + id + R"("}})");
  ASSERT_EQ(*before.get("ok"), json::Value(true)) << before.dump();
  std::string seen;
  bool refuse = true;
  // Stands in for the document sync that saveCreatedAt runs. It notes its arguments and fails or
  // succeeds by the refuse flag, so one hook serves both halves of the test.
  set_document_sync([&](sqlite::Connection&, const std::string&, const std::string& section, const std::string& path,
                        const std::string& locale, publication::Publication&,
                        const markdown::RenderedText*, const WrittenDocument*) -> Result<json::Value> {
    seen = section + " " + path + " " + locale;
    if (refuse) return fail(std::string("scanner_refused"));
    return json::Value::object();
  });
  const std::string save = R"({"target":{"kind":"document","section":"scene","docId":")" + id +
                           R"("},"createdAt":5,"expectedCreatedAt":)" + before.get("createdAt")->dump() +
                           R"(,"locale":"de"})";
  // The hook's error comes back as the error of the whole operation, not as a warning beside a
  // finished save.
  EXPECT_EQ(value_of("saveCreatedAt", save), json::Value("error:scanner_refused"));
  // The hook gets the section name, the path relative to the project and the locale of the
  // request.
  EXPECT_EQ(seen, "scene scenes/s.md de");
  // After the failed sync no times file may remain.
  EXPECT_EQ(file("scenes/.documents.json"), "<missing>");
  // The undone save must also leave nothing behind in the publications folder.
  EXPECT_TRUE(data::testing::list(project.publications()).empty());
  // The very same request is sent again. It still carries the first expectedCreatedAt, so its
  // success shows that the failed attempt did not change the stored creation time.
  refuse = false;
  json::Value saved = value_of("saveCreatedAt", save);
  // The hook refers to local variables of this test, so it has to be cleared before they go out of
  // scope.
  set_document_sync(nullptr);
  EXPECT_EQ(*saved.get("createdAt"), json::Value(5)) << saved.dump();
  EXPECT_EQ(parse_times(file("scenes/.documents.json")).at(id).created_at, 5u);
}

}  // namespace
}  // namespace data::file_mutation
