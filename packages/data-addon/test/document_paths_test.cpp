// documentPaths through execute: section paths against the section caches, folders and
// setting documents by name, beat bodies through the plotline configuration, audiobook scripts
// through the audio manifest.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "documents/document_paths.h"
#include "documents_support.h"

namespace data {
namespace {

// Drives documentPaths through test::action on a project whose novel.sqlite gets hand-written
// cache rows. A request may carry a resolve list, which turns project paths into targets, and a
// describe list, which turns targets back into paths; answers keep the order of the request, with
// null where nothing matches. The tests read the raw reply with value_of for a success or code_of
// for a refusal. Beat and audiobook tests write their own configuration files and do not rely on
// the cache rows.
class DocumentPaths : public test::SourceProject {
 protected:
  // The project has to be opened before the inserts, because they create no table and fail if the
  // cache tables are not there yet.
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    // No document file is written for these rows, so a document match in ResolveAndDescribe comes
    // from the cache alone. The upper-case extension of c2 checks that .MD is still taken as a
    // document path.
    for (auto [table, id, file] : {std::tuple{"chapter_cache", "c1", "chapters/Vol/a.md"},
                                   std::tuple{"chapter_cache", "c2", "chapters/b.MD"},
                                   std::tuple{"scene_cache", "s1", "scenes/Act 1/s.md"}}) {
      // volume_name stays NULL even for files inside a folder, so the expected paths can come only
      // from the filename column.
      std::string sql = std::string("INSERT INTO ") + table +
                        "(id, filename, title, word_count, sort_order, volume_name, file_mtime, content_hash, "
                        "created_at, updated_at) VALUES ('" + id + "', '" + file + "', 'T', 1, 1, NULL, 1, 'h', 5, 6)";
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
  }
  std::string paths(std::string_view input) { return test::action("documentPaths", input); }
};

TEST_F(DocumentPaths, ResolveAndDescribe) {
  // The last seven resolve entries are malformed paths: empty, absolute, with a trailing or
  // doubled slash, with dot segments, or with a backslash. They must answer null without failing
  // the request.
  json::Value v = value_of(paths(R"({"resolve":[
      "chapters/Vol/a.md", "chapters/b.MD", "chapters/missing.md", "Chapters/Vol/a.md", "chapters", "scenes/Act 1",
      "chapters/notes.txt", "scenes/Act 1/s.md", "worldviews/w.md", "settings/story.md", "settings/agents.md",
      "settings/Story.md", "references", "other/x.md",
      "", "/chapters/a.md", "chapters/", "chapters//a.md", "chapters/./a.md", "chapters/../a.md", "chapters\\a.md"],
    "describe":[
      {"kind":"document","section":"chapters","documentId":"c1"},
      {"kind":"document","section":"scene","documentId":"nope"},
      {"kind":"folder","section":"chapters","folderPath":""},
      {"kind":"folder","section":"worldview","folderPath":"Regions/North"},
      {"kind":"folder","section":"chapters","folderPath":"chapters/../../etc"},
      {"kind":"folder","section":"chapters","folderPath":"Vol/"},
      {"documentId":"storyCore","kind":"setting"},
      {"kind":"setting","documentId":"other"}]})"));
  // A Markdown path without a cache row is null, while chapters/notes.txt has no Markdown
  // extension and so reads as a folder, although no such folder was created. Matching is
  // case-sensitive: Chapters/Vol/a.md and settings/Story.md find nothing. The folder on disk and
  // the section name can differ, as scenes and scene do.
  EXPECT_EQ(v.get("resolved")->dump(),
            R"([{"kind":"document","section":"chapters","documentId":"c1"},)"
            R"({"kind":"document","section":"chapters","documentId":"c2"},null,null,)"
            R"({"kind":"folder","section":"chapters","folderPath":""},)"
            R"({"kind":"folder","section":"scene","folderPath":"Act 1"},)"
            R"({"kind":"folder","section":"chapters","folderPath":"notes.txt"},)"
            R"({"kind":"document","section":"scene","documentId":"s1"},null,)"
            R"({"kind":"setting","documentId":"storyCore"},{"kind":"setting","documentId":"writingGuidelines"},)"
            R"(null,null,null,null,null,null,null,null,null,null])");
  // A folder path that is not made of plain segments never becomes a project path.
  EXPECT_EQ(v.get("described")->dump(),
            R"(["chapters/Vol/a.md",null,"chapters","worldviews/Regions/North",null,null,"settings/story.md",null])");
  // Both lists are optional, and a missing one comes back as an empty array.
  EXPECT_EQ(value_of(paths("{}")).dump(), R"({"resolved":[],"described":[]})");
}

TEST_F(DocumentPaths, RefusalsFailTheWholeRequest) {
  struct Case {
    std::string input, code;
  };
  // These requests get an error reply instead of a null entry. The settings section is refused for
  // folders and documents alike. A missing folderPath is invalid although an empty one names the
  // section root, and an unknown extra key is refused too.
  const std::vector<Case> cases = {
      {R"({"describe":[{"kind":"folder","section":"settings","folderPath":""}]})", "invalid_project_section"},
      {R"({"describe":[{"kind":"document","section":"settings","documentId":"a"}]})", "invalid_project_section"},
      {R"({"describe":[{"kind":"folder","section":"chapters"}]})", "local_data_invalid_request"},
      {R"({"describe":[{"kind":"setting","documentId":"storyCore","extra":1}]})", "local_data_invalid_request"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(paths(c.input)), c.code) << c.input;
}

TEST_F(DocumentPaths, BeatBodiesThroughThePlotline) {
  // b3 shares b1's lane and file name: the first beat in stored order owns the path.
  const std::string plotline =
      R"({"lanes":[{"id":"main","folderName":"Main"},{"id":"side","folderName":"Side"}],"beats":[)"
      R"({"id":"b1","laneId":"main","fileName":"one.md"},{"id":"b2","laneId":"side","fileName":"two.md"},)"
      R"({"id":"b3","laneId":"main","fileName":"one.md"}]})";
  put("plotlines/.plotline.json", plotline);
  // A beat path is built from the lane's folderName and the beat's fileName: b2 has laneId side,
  // which gives Side/two.md. The lower-case main is the lane's id, not its folder name, so that
  // path is null, as are the lane folder and the configuration file themselves.
  json::Value v = value_of(paths(R"({"resolve":["plotlines/Main/one.md","plotlines/Side/two.md",
      "plotlines/main/one.md","plotlines/Main","plotlines/.plotline.json"],
      "describe":[{"kind":"plotlineBeat","beatId":"b2"},{"kind":"plotlineBeat","beatId":"nope"}]})"));
  EXPECT_EQ(v.get("resolved")->dump(),
            R"([{"kind":"plotlineBeat","beatId":"b1"},{"kind":"plotlineBeat","beatId":"b2"},null,null,null])");
  EXPECT_EQ(v.get("described")->dump(), R"(["plotlines/Side/two.md",null])");
  // A read-only lookup: the stored plotline is left byte for byte as it was.
  EXPECT_EQ(get("plotlines/.plotline.json"), plotline);
  // A plotline file that cannot be read fails the request in both directions.
  put("plotlines/.plotline.json", "not json");
  EXPECT_EQ(code_of(paths(R"({"resolve":["plotlines/Main/one.md"]})")), "project_file_damaged");
  EXPECT_EQ(code_of(paths(R"({"describe":[{"kind":"plotlineBeat","beatId":"b1"}]})")), "project_file_damaged");
  // Without a plotline file nothing is a beat body.
  std::filesystem::remove(tmp_ / "plotlines/.plotline.json");
  EXPECT_EQ(value_of(paths(R"({"resolve":["plotlines/Main/one.md"]})")).get("resolved")->dump(), "[null]");
}

TEST_F(DocumentPaths, AudiobookScriptsThroughTheManifest) {
  // The manifest is JSON text in a .yaml file, which works because YAML accepts JSON syntax.
  put("audiobooks/.audio.yaml", R"({"items":[{"id":"s1","title":"One","file":"One.md"},)"
                                R"({"id":"s2","title":"Gone","file":"Gone.md"}]})");
  // Gone.md is listed in the manifest but not written. Script s2 therefore has no path and its
  // path has no script, so a manifest entry alone is not enough.
  put("audiobooks/One.md", "# One\n\n[A] a\n");
  json::Value v = value_of(paths(R"({"resolve":["audiobooks/One.md","audiobooks/one.md","audiobooks/Gone.md",
      "audiobooks"],"describe":[{"kind":"audioScript","scriptId":"s1"},{"kind":"audioScript","scriptId":"s2"}]})"));
  EXPECT_EQ(v.get("resolved")->dump(), R"([{"kind":"audioScript","scriptId":"s1"},null,null,null])");
  EXPECT_EQ(v.get("described")->dump(), R"(["audiobooks/One.md",null])");
}

}  // namespace
}  // namespace data
