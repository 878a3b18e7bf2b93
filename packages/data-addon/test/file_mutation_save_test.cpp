// The save road through execute on a real project: saveDocument (conflicts, no-change saves,
// html saves that rename the chapter file), the content it applies, writeDocument and
// patchChapterMeta, and the projection of a write into the section cache.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/ids.h"
#include "base/json_equal.h"
#include "command/execute.h"
#include "file_mutation/document_read.h"
#include "file_mutation/file_mutation.h"
#include "file_mutation/input.h"
#include "file_mutation/save.h"
#include "file_mutation/times.h"
#include "file_write/probe.h"
#include "file_mutation/write.h"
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

// Fixture for tests that send a JSON action to a real project on disk and then check three places
// against each other: the reply, the file's exact bytes and the rows in project.sqlite. Refusals
// come back from value_of as a string starting with "error:", while a save conflict or an unknown
// document comes back as a result object with ok false. Many tests begin with a save that has no
// content, which loads the document into the cache without writing, so that later steps start from
// a known cached path and hash.
class SaveRoad : public test::FileMutationProject {
 protected:
  // The failpoint is set through a free function and not through the fixture, so one left in place
  // would make projections fail in the tests that run afterwards.
  void TearDown() override { testing::set_projection_failpoint(nullptr); }
  // Hashes the whole file, front matter included, as it stands at the time of the call. A missing
  // file reads as the text "<missing>" and so still yields a hash, which means the path must be
  // right after a rename.
  std::string hash_of(const std::string& rel) { return sha256_hex(file(rel)); }

  // The arguments are spliced in as they are, with no escaping. The content must be a complete
  // JSON value, and extra must be empty or begin with a comma and hold whole members, as in
  // ,"expectedUpdatedAt":1.
  std::string save_input(const std::string& section, const std::string& id, const std::string& content,
                         const std::string& extra = "") {
    return R"({"section":")" + section + R"(","documentId":")" + id + R"(","content":)" + content + extra +
           R"(,"locale":"en"})";
  }
};

// The front matter id of the seeded chapter. Saves address a document by this id and not by its
// path, which is why the file can be renamed during a test and still be saved again.
const std::string kChapterId = "01HZZZZZZZZZZZZZZZZZZZZZZA";

// File name, number and heading agree with each other (Chapter 1 Dawn.md, 'Chapter 1', "Chapter 1:
// Dawn"), so the title is "Dawn" and a save that keeps it has no reason to rename the file. The
// default body is two words and nine characters long, and the no-change test relies on both
// counts.
void seed_chapter(const fs::path& root, const std::string& body = "Old text.") {
  put(root / "chapters/Chapter 1 Dawn.md",
      "---\nid: " + kChapterId + "\nnumber: 'Chapter 1'\n---\n\n# Chapter 1: Dawn\n\n" + body + "\n");
}

TEST_F(SaveRoad, ConflictsAreAnsweredAsDataAndLeaveTheFile) {
  seed_chapter(project.root);
  const std::string rel = "chapters/Chapter 1 Dawn.md";
  const std::string before = file(rel);
  const std::string hash = hash_of(rel);
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string content = R"({"kind":"markdown","markdown":"New text."})";
  struct Case {
    std::string extra;
    bool conflict;
  };
  // The hash must match as bare hex in the case sha256_hex gives: upper case letters or a
  // "sha256:" prefix make it a conflict, even though they name the same digest. In the last case
  // an empty hash does not match and does not switch off the stale update time either.
  const Case cases[] = {
      {R"(,"expectedContentHash":")" + upper + "\"", true},
      {R"(,"expectedContentHash":"sha256:)" + hash + "\"", true},
      {R"(,"expectedUpdatedAt":1)", true},
      {R"(,"expectedContentHash":"","expectedUpdatedAt":1)", true},
  };
  // A conflict leaves the file alone, so each case starts from the same bytes and the hash taken
  // above is still the right one for the save after the loop.
  for (const Case& c : cases) {
    json::Value reply = value_of("saveDocument", save_input("chapters", kChapterId, content, c.extra));
    const json::Value* result = reply.get("result");
    ASSERT_TRUE(result) << reply.dump();
    EXPECT_EQ(*result->get("ok"), json::Value(false)) << c.extra;
    EXPECT_EQ(*result->get("errorCode"), json::Value("save_conflict")) << c.extra;
    EXPECT_TRUE(result->get("currentUpdatedAt") && result->get("currentUpdatedAt")->as_u64()) << reply.dump();
    EXPECT_EQ(file(rel), before);
  }
  // A matching hash wins over a stale update time.
  json::Value saved = value_of("saveDocument", save_input("chapters", kChapterId, content,
                                                          R"(,"expectedContentHash":")" + hash +
                                                              R"(","expectedUpdatedAt":1)"));
  ASSERT_TRUE(saved.get("result")) << saved.dump();
  EXPECT_EQ(*saved.get("result")->get("changed"), json::Value(true)) << saved.dump();
  // Comparing the whole file shows that only the body is replaced: the front matter, its quoting
  // and the numbered heading come through unchanged, and the text ends in a single newline.
  EXPECT_EQ(file(rel), "---\nid: " + kChapterId + "\nnumber: 'Chapter 1'\n---\n\n# Chapter 1: Dawn\n\nNew text.\n");
  EXPECT_EQ(*saved.get("result")->get("contentHash"), json::Value(hash_of(rel)));
  EXPECT_EQ(*saved.get("oldRelativePath"), json::Value(rel));
  EXPECT_EQ(*saved.get("write")->get("bodyChanged"), json::Value(true));
  EXPECT_TRUE(saved.get("write")->get("projection")) << saved.dump();
  // The update time the save reported is not a conflict; one millisecond less is.
  uint64_t updated = *saved.get("result")->get("updatedAt")->as_u64();
  // The times file, journalled before the chapter was written, records the time the chapter's
  // file carries.
  struct stat written {};
  ASSERT_EQ(::stat((project.root / rel).c_str(), &written), 0);
  // The file system keeps finer times than the reply, so the file's time is cut to whole
  // milliseconds before it is compared with the integer the save reported.
  EXPECT_EQ(file_mutation::whole_ms(file_mtime_ms(written)), updated);
  // A missing times file is parsed as empty text, so the test stops at the contains check below
  // and not on an empty optional.
  auto times = file_mutation::parse_times(get(project.root / "chapters" / std::string(file_mutation::kTimesFileName)).value_or(""));
  ASSERT_TRUE(times.contains(kChapterId));
  EXPECT_EQ(times.at(kChapterId).updated_at, updated);
  json::Value same = value_of("saveDocument", save_input("chapters", kChapterId, content,
                                                         R"(,"expectedUpdatedAt":)" + std::to_string(updated)));
  EXPECT_EQ(*same.get("result")->get("ok"), json::Value(true)) << same.dump();
  // The content sent here equals what the file already holds, yet the answer is a conflict: the
  // expected time is checked before the save settles for "nothing changed".
  json::Value older = value_of("saveDocument", save_input("chapters", kChapterId, content,
                                                          R"(,"expectedUpdatedAt":)" + std::to_string(updated - 1)));
  EXPECT_EQ(*older.get("result")->get("errorCode"), json::Value("save_conflict")) << older.dump();
}

TEST_F(SaveRoad, NothingIsWrittenWhenNothingChanged) {
  seed_chapter(project.root);
  const std::string rel = "chapters/Chapter 1 Dawn.md";
  // The first save brings the document into the cache and writes nothing.
  json::Value reply = value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"markdown"})"));
  ASSERT_TRUE(reply.get("result")) << reply.dump();
  // Taken after the caching save, so that the comparison at the end covers just the repeated save.
  struct stat before {};
  ASSERT_EQ(::stat((project.root / rel).c_str(), &before), 0);
  const std::string journal_before = query("SELECT count(*) FROM file_publications");
  // Title and body are both given, but with the values the file already has. A save is judged by
  // the text it would produce, not by which fields were sent.
  const std::string repeated = R"({"kind":"markdown","title":"Dawn","markdown":"Old text."})";
  reply = value_of("saveDocument", save_input("chapters", kChapterId, repeated));
  const json::Value* result = reply.get("result");
  ASSERT_TRUE(result) << reply.dump();
  // Comparing the dumps pins the set of members and their order as well as the values. The word
  // count, update time and body hash are copied from the reply itself, so this comparison proves
  // nothing about their values; the word count is checked separately below. The content size is 9
  // for "Old text.".
  EXPECT_EQ(result->dump(), json::Value(json::Object{{"ok", true},
                                                     {"chapterId", kChapterId},
                                                     {"title", "Dawn"},
                                                     {"filename", rel},
                                                     {"wordCount", *result->get("wordCount")},
                                                     {"updatedAt", *result->get("updatedAt")},
                                                     {"contentHash", hash_of(rel)},
                                                     {"bodyHash", *result->get("bodyHash")},
                                                     {"contentSize", 9},
                                                     {"changed", false}})
                                .dump());
  EXPECT_EQ(*result->get("wordCount"), json::Value(2));
  EXPECT_FALSE(reply.get("write"));
  struct stat after {};
  ASSERT_EQ(::stat((project.root / rel).c_str(), &after), 0);
  // A rewrite with identical bytes would leave the content hash as it was but move the
  // modification time, so seconds and nanoseconds must both stay the same.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  // The same content as html is a change.
  reply = value_of("saveDocument",
                   save_input("chapters", kChapterId, R"({"kind":"html","html":"<h1>Dawn</h1><p>Old text.</p>"})"));
  // The two flags answer different questions. The h1 is taken as the title, which leaves the body
  // "Old text." as before, so bodyChanged is false although the save counts as a change and
  // carries a write.
  EXPECT_EQ(*reply.get("result")->get("changed"), json::Value(true)) << reply.dump();
  EXPECT_EQ(*reply.get("write")->get("bodyChanged"), json::Value(false)) << reply.dump();
}

// The h1 need not come first: "Lead" stands before it and stays in the body, while the heading
// itself is taken out and becomes the title. The new file name and heading are built from the
// stored number and the new title, giving "Chapter 1 Dusk.md" and "Chapter 1: Dusk".
TEST_F(SaveRoad, HtmlSaveTakesTheTitleFromTheFirstH1AndRenamesTheChapterFile) {
  seed_chapter(project.root);
  json::Value reply = value_of(
      "saveDocument",
      save_input("chapters", kChapterId, R"({"kind":"html","html":"<p>Lead</p><h1>Dusk</h1><p>Night fell.</p>"})"));
  const json::Value* result = reply.get("result");
  ASSERT_TRUE(result) << reply.dump();
  EXPECT_EQ(*result->get("title"), json::Value("Dusk"));
  EXPECT_EQ(*result->get("filename"), json::Value("chapters/Chapter 1 Dusk.md")) << reply.dump();
  EXPECT_EQ(*reply.get("oldRelativePath"), json::Value("chapters/Chapter 1 Dawn.md"));
  EXPECT_EQ(file("chapters/Chapter 1 Dawn.md"), "<missing>");
  EXPECT_EQ(file("chapters/Chapter 1 Dusk.md"),
            "---\nid: " + kChapterId + "\nnumber: 'Chapter 1'\n---\n\n# Chapter 1: Dusk\n\nLead\n\nNight fell.\n");
  // The cache row must follow the rename in the same save, because later saves look up the path by
  // id there. The publication journal is empty again once the save has finished.
  EXPECT_EQ(query("SELECT filename FROM chapter_cache WHERE id='" + kChapterId + "'"), "chapters/Chapter 1 Dusk.md");
  EXPECT_EQ(query("SELECT count(*) FROM file_publications"), "0");
  // A title whose file name is taken by another file gets a free variant of the name.
  put(project.root / "chapters/Chapter 1 Noon.md", "---\nid: 01HZZZZZZZZZZZZZZZZZZZZZZB\n---\n\n# Noon\n\nx\n");
  reply = value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"markdown","title":"Noon"})"));
  EXPECT_EQ(*reply.get("result")->get("filename"), json::Value("chapters/Chapter 1 Noon (1).md")) << reply.dump();
}

// Covers a chapter at the top level and one inside a volume, since a rename has to replace the
// entry where it stands in the manifest and not drop it and add it elsewhere.
TEST_F(SaveRoad, ATitleRenameKeepsTheChapterInItsManifestPlace) {
  seed_chapter(project.root);
  put(project.root / "chapters/Part/Chapter 2 Noon.md",
      "---\nid: 01HZZZZZZZZZZZZZZZZZZZZZZB\nnumber: 'Chapter 2'\n---\n\n# Chapter 2: Noon\n\nx\n");
  put(project.root / "chapters/Chapter 3 Dusk.md",
      "---\nid: 01HZZZZZZZZZZZZZZZZZZZZZZC\nnumber: 'Chapter 3'\n---\n\n# Chapter 3: Dusk\n\ny\n");
  // Entries inside a volume give the bare file name without the folder, so the file Part/Chapter 2
  // Noon.md is listed as Chapter 2 Noon.md under Part.
  put(project.root / "chapters/.chapters.yaml",
      "items:\n  - file: Chapter 1 Dawn.md\n  - volume: Part\n    items:\n      - file: Chapter 2 Noon.md\n"
      "  - file: Chapter 3 Dusk.md\n");
  struct Case {
    std::string id, title, manifest_fragment;
  };
  // The expected fragments have quoted keys and values, unlike the plain YAML seeded above,
  // because a save writes the manifest anew in that quoted form.
  for (const Case& c : {Case{kChapterId, "Sunrise", R"("file": "Chapter 1 Sunrise.md")"},
                        Case{"01HZZZZZZZZZZZZZZZZZZZZZZB", "Midday", R"("file": "Chapter 2 Midday.md")"}}) {
    json::Value reply =
        value_of("saveDocument", save_input("chapters", c.id, R"({"kind":"markdown","title":")" + c.title + "\"}"));
    ASSERT_TRUE(reply.get("result")) << reply.dump();
    EXPECT_NE(file("chapters/.chapters.yaml").find(c.manifest_fragment), std::string::npos)
        << file("chapters/.chapters.yaml");
  }
  // Order and grouping are those of the stored manifest, not the folder's.
  std::string manifest = file("chapters/.chapters.yaml");
  // Offsets in the text stand in for the order of entries: chapter 1, then the volume, then the
  // chapter within it, then chapter 3.
  size_t first = manifest.find("Chapter 1 Sunrise.md"), volume = manifest.find("\"Part\"");
  size_t second = manifest.find("Chapter 2 Midday.md"), third = manifest.find("Chapter 3 Dusk.md");
  EXPECT_LT(first, volume);
  EXPECT_LT(volume, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(manifest.find("Dawn"), std::string::npos);
  EXPECT_EQ(manifest.find("Noon"), std::string::npos);
}

// The first save stores the old path in the cache, and the file is then moved without the
// application knowing. The write still names the old path, so it can reach the file only by
// finding the id again in the section.
TEST_F(SaveRoad, AFileRenamedOutsideTheApplicationIsFoundThroughTheSectionSync) {
  seed_chapter(project.root);
  ASSERT_TRUE(value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"markdown"})")).get("result"));
  const std::string old_rel = "chapters/Chapter 1 Dawn.md";
  const std::string hash = hash_of(old_rel);
  fs::rename(project.root / old_rel, project.root / "chapters/Moved.md");
  // A rename does not touch the bytes, so the hash taken under the old name is still the expected
  // one. The previous and new titles are equal, so the file keeps the name Moved.md and is not
  // renamed to match its title.
  json::Value written = value_of(
      "writeDocument", R"({"section":"chapters","oldRelativePath":")" + old_rel +
                           R"(","previousTitle":"Dawn","title":"Dawn","markdown":"Moved text.","frontmatter":{"id":")" +
                           kChapterId + R"(","number":"Chapter 1"},"expectedHash":")" + hash + R"(","locale":"en"})");
  ASSERT_TRUE(written.get("filename")) << written.dump();
  EXPECT_EQ(*written.get("filename"), json::Value("chapters/Moved.md"));
  EXPECT_NE(file("chapters/Moved.md").find("Moved text."), std::string::npos);
  EXPECT_EQ(query("SELECT filename FROM chapter_cache WHERE id='" + kChapterId + "'"), "chapters/Moved.md");
  // A documentId that no file of the section carries is not found, after the same sync.
  EXPECT_EQ(value_of("saveDocument", save_input("chapters", "01HZZZZZZZZZZZZZZZZZZZZZZQ", R"({"kind":"markdown"})"))
                .dump(),
            R"({"result":{"ok":false,"errorCode":"not_found"}})");
}

// Another editor renames a chapter's file and writes another document under the old name;
// the cache still names the old file. Neither a save nor an edit of the chapter may touch the
// other document: both act on the file that holds the chapter's id, or find nothing.
TEST_F(SaveRoad, AStaleCachedPathIsNotTrusted) {
  const std::string other_id = "01HZZZZZZZZZZZZZZZZZZZZZZX";
  // Its body holds the text the edit looks for, so an edit that reached it would change it.
  const std::string other = "---\nid: " + other_id + "\n---\n\n# Other\n\nOld text. Other text.\n";
  // Gives the error code when there is one and the whole reply otherwise, so that a failed check
  // prints what the save really answered. The new body begins with the old text and adds a suffix,
  // which lets both actions share one check on the file.
  auto save = [&] {
    json::Value reply = value_of("saveDocument", save_input("chapters", kChapterId,
                                                            R"({"kind":"markdown","markdown":"Old text. Saved."})"));
    const json::Value* result = reply.get("result");
    return result && result->get("errorCode") ? *result->get("errorCode")->as_string() : reply.dump();
  };
  // documentEdit is a source operation of its own and not a file mutation, so its request is built
  // in full here. Its error code sits at the top level of the reply, not inside a result object as
  // with saveDocument.
  auto edit = [&] {
    json::Value reply = json::parse(run_raw(
                                        R"({"operation":"source","action":{"operation":"documentEdit","input":{"target":)"
                                        R"({"section":"chapters","documentId":")" +
                                        kChapterId +
                                        R"("},"edits":[{"oldText":"Old text.","newText":"Old text. Edited."}],)"
                                        R"("maxCodeUnits":1000,"savedBodyMaxCodeUnits":1000,"locale":"en"}}})"))
                            .value_or(json::Value());
    const json::Value* code = reply.get("errorCode");
    return code ? *code->as_string() : reply.dump();
  };
  struct Case {
    std::string name;
    std::function<std::string()> act;
    std::string added;  // what the chapter's body gains
  };
  const std::vector<Case> cases = {{"saveDocument", save, " Saved."}, {"documentEdit", edit, " Edited."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files of the previous case but not the database. The save that follows brings the
    // cache back in line with a.md, and the query after it confirms this, as the test would prove
    // nothing if the cache did not name the old path.
    fs::remove_all(project.root / "chapters");
    put(project.root / "chapters/a.md", "---\nid: " + kChapterId + "\n---\n\n# Dawn\n\nOld text.\n");
    ASSERT_TRUE(value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"markdown"})")).get("result"));
    ASSERT_EQ(query("SELECT filename FROM chapter_cache WHERE id='" + kChapterId + "'"), "chapters/a.md");
    // The rename must come before the other document is written. In the opposite order the chapter
    // would be overwritten and the other document would be the one moved to b.md.
    fs::rename(project.root / "chapters/a.md", project.root / "chapters/b.md");
    put(project.root / "chapters/a.md", other);

    std::string outcome = c.act();
    EXPECT_EQ(file("chapters/a.md"), other) << outcome;
    EXPECT_NE(file("chapters/b.md").find("id: " + kChapterId + "\n"), std::string::npos);
    EXPECT_NE(file("chapters/b.md").find("Old text." + c.added + "\n"), std::string::npos) << outcome;
    // The action also corrects the cache, so the next one starts from the path where the chapter
    // really is.
    EXPECT_EQ(query("SELECT filename FROM chapter_cache WHERE id='" + kChapterId + "'"), "chapters/b.md");

    // With the chapter gone altogether, nothing is found and the other document stays.
    fs::remove(project.root / "chapters/b.md");
    put(project.root / "chapters/a.md", other);
    outcome = c.act();
    // The two operations report a missing document with different codes, so the expected value
    // depends on the case.
    EXPECT_EQ(outcome, c.name == "saveDocument" ? "not_found" : "fablewick_agent.document_not_found");
    EXPECT_EQ(file("chapters/a.md"), other);
  }
}

// Keys a writer adds by hand survive every save that renders the front matter anew: after the
// known keys, as they were written, save after save (a title change that renames the file, a
// body change, an edit).
TEST_F(SaveRoad, HandAddedFrontMatterKeysSurviveSaves) {
  // The hand-added keys are placed on purpose between and after the known ones, and one of them is
  // a list over several lines, so that both their position and their layout are put to the test.
  put(project.root / "chapters/Chapter 1 Dawn.md",
      "---\nid: " + kChapterId + "\npov: first\nnumber: 'Chapter 1'\nmood:\n  - dark\n  - wet\n---\n\n"
      "# Chapter 1: Dawn\n\nOld text.\n");
  // The expected front matter after each save: id and number come first, then pov and mood in
  // their original order and with their original lines. The same text is used for all three
  // checks, so a key lost or moved by any one save shows up.
  const std::string front = "---\nid: " + kChapterId + "\nnumber: 'Chapter 1'\npov: first\nmood:\n  - dark\n  - wet\n---\n\n";
  json::Value reply =
      value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"html","html":"<h1>Dusk</h1><p>New text.</p>"})"));
  ASSERT_EQ(*reply.get("result")->get("changed"), json::Value(true)) << reply.dump();
  EXPECT_EQ(file("chapters/Chapter 1 Dusk.md"), front + "# Chapter 1: Dusk\n\nNew text.\n");
  reply = value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"markdown","markdown":"Newer text."})"));
  ASSERT_EQ(*reply.get("result")->get("changed"), json::Value(true)) << reply.dump();
  EXPECT_EQ(file("chapters/Chapter 1 Dusk.md"), front + "# Chapter 1: Dusk\n\nNewer text.\n");
  // An edit takes yet another way to the file, replacing a piece of the body: "Newer" becomes
  // "Newest", which turns "Newer text." into "Newest text.".
  std::string edited = run_raw(
      R"({"operation":"source","action":{"operation":"documentEdit","input":{"target":{"section":"chapters","documentId":")" +
      kChapterId +
      R"("},"edits":[{"oldText":"Newer","newText":"Newest"}],"maxCodeUnits":1000,"savedBodyMaxCodeUnits":1000,"locale":"en"}}})");
  ASSERT_TRUE(edited.starts_with(R"({"ok":true)")) << edited;
  EXPECT_EQ(file("chapters/Chapter 1 Dusk.md"), front + "# Chapter 1: Dusk\n\nNewest text.\n");
}

TEST_F(SaveRoad, RefusalsBeforeAnythingIsRead) {
  seed_chapter(project.root);
  const std::string content = R"({"kind":"markdown","markdown":"x"})";
  struct Case {
    std::string input;
    std::string expected;
  };
  // A meta patch is refused for chapters even when it is empty, and for worldview when the colour
  // is not a hex value or the icon is null. The oversized update time is sent with an id that does
  // not exist and still gives the request error, so the fields are checked before the document is
  // looked up.
  const Case cases[] = {
      {save_input("chapters", kChapterId, content, R"(,"metaPatch":{})"), "error:document_fields_invalid"},
      {save_input("worldview", kChapterId, content, R"(,"metaPatch":{"color":"red"})"),
       "error:document_fields_invalid"},
      {save_input("worldview", kChapterId, content, R"(,"metaPatch":{"icon":null})"), "error:document_fields_invalid"},
      {save_input("chapters", "nobody", content, R"(,"expectedUpdatedAt":9007199254740992)"),
       "error:local_data_invalid_request"},
      {save_input("nowhere", kChapterId, content), "error:invalid_project_section"},
      {save_input("settings", kChapterId, content), "error:invalid_project_section"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_of("saveDocument", c.input), json::Value(c.expected)) << c.input;
  // The same unknown id with a well-formed request is answered as data, not as an error.
  EXPECT_EQ(value_of("saveDocument", save_input("chapters", "nobody", content)).dump(),
            R"({"result":{"ok":false,"errorCode":"not_found"}})");
}

TEST_F(SaveRoad, WorldviewColourPatchAndCharacterSave) {
  const std::string place = "01HZZZZZZZZZZZZZZZZZZZZZZC";
  put(project.root / "worldviews/Harbour.md", "---\nid: " + place + "\n---\n\n# Harbour\n\nSalt.\n");
  // The content has no title and no markdown, so only the colour changes: the save counts as a
  // change while bodyChanged stays false. The colour is stored with its letters in the case they
  // were sent in.
  json::Value reply = value_of("saveDocument", save_input("worldview", place, R"({"kind":"markdown"})",
                                                          R"(,"metaPatch":{"color":"#A1b2C3"})"));
  ASSERT_TRUE(reply.get("result")) << reply.dump();
  EXPECT_EQ(*reply.get("result")->get("changed"), json::Value(true)) << reply.dump();
  EXPECT_NE(file("worldviews/Harbour.md").find("#A1b2C3"), std::string::npos) << file("worldviews/Harbour.md");
  EXPECT_EQ(*reply.get("write")->get("bodyChanged"), json::Value(false));

  const std::string anna = "01HZZZZZZZZZZZZZZZZZZZZZZD";
  put(project.root / "characters/Anna.md", "---\nid: " + anna + "\n---\n\n# Anna\n\nTall.\n");
  reply = value_of("saveDocument", save_input("characters", anna, R"({"kind":"markdown","markdown":"Short."})"));
  // The reply names the id chapterId for characters too, not just for chapters.
  EXPECT_EQ(*reply.get("result")->get("chapterId"), json::Value(anna)) << reply.dump();
  EXPECT_EQ(file("characters/Anna.md"), "---\nid: " + anna + "\n---\n\n# Anna\n\nShort.\n");
}

TEST_F(SaveRoad, BodyChangesMarkChapterFactsStale) {
  seed_chapter(project.root);
  ASSERT_TRUE(value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"markdown"})")).get("result"));
  // The rows go in through a separate connection, straight into the project's database. It is
  // closed again before the next save.
  sqlite3* db = nullptr;
  sqlite3_open((project.root / "project.sqlite").c_str(), &db);
  // The fact is tied to the chapter by its section and document id, and these two values are what
  // connect a body change to this row.
  ASSERT_EQ(sqlite3_exec(db,
                         ("INSERT INTO story_facts(id,kind,text,status,source_authority,confidence,source_section,"
                          "source_doc_id,source_title,source_hash,created_at,updated_at) VALUES('f1','world','t',"
                          "'confirmed','imported',1,'chapters','" + kChapterId + "','Dawn','h',1,1)")
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The conflict has no link to the chapter itself and refers only to the fact in its id list, so
  // it can become stale only by way of that fact.
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO fact_conflicts(id,fact_ids_json,severity,reason,state,fact_set_hash,created_at,"
                         "updated_at) VALUES('c1','[\"f1\"]','warning','r','open','h',1,1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // A change of the title alone leaves the facts; a body change marks them stale.
  ASSERT_TRUE(value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"markdown","title":"Dawn!"})"))
                  .get("result"));
  EXPECT_EQ(query("SELECT status FROM story_facts WHERE id='f1'"), "confirmed");
  ASSERT_TRUE(value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"markdown","markdown":"B"})"))
                  .get("result"));
  EXPECT_EQ(query("SELECT status FROM story_facts WHERE id='f1'"), "stale");
  EXPECT_EQ(query("SELECT state FROM fact_conflicts WHERE id='c1'"), "stale");
}

TEST_F(SaveRoad, ProjectionFailureIsRepairedAndTheFileStaysWritten) {
  seed_chapter(project.root);
  ASSERT_TRUE(value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"markdown"})")).get("result"));
  // Set after the caching save, so that the injected failure strikes the save under test and not
  // the preparation.
  testing::set_projection_failpoint([](const std::string&) -> Result<void> { return fail("injected"); });
  json::Value reply =
      value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"markdown","markdown":"Repaired."})"));
  ASSERT_TRUE(reply.get("write")) << reply.dump();
  // The file is already written when the projection fails, so the save still reports its write and
  // passes the failure on as a warning. The projection is present all the same, and no journal
  // entry is left waiting.
  EXPECT_EQ(reply.get("write")->get("projectionWarning")->dump(), R"({"errorCode":"injected"})");
  EXPECT_TRUE(reply.get("write")->get("projection"));
  EXPECT_NE(file("chapters/Chapter 1 Dawn.md").find("Repaired."), std::string::npos);
  EXPECT_EQ(query("SELECT count(*) FROM file_publications"), "0");
}

TEST_F(SaveRoad, WriteDocumentAndPatchChapterMetaRefusals) {
  seed_chapter(project.root);
  const std::string rel = "chapters/Chapter 1 Dawn.md";
  auto write_input = [&](const std::string& fm, const std::string& hash) {
    return R"({"section":"chapters","oldRelativePath":")" + rel +
           R"(","previousTitle":"Dawn","title":"Dawn","markdown":"x","frontmatter":)" + fm + R"(,"expectedHash":")" +
           hash + R"(","locale":"en"})";
  };
  std::string hash = hash_of(rel);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Front matter that is a list and front matter with an empty id are both treated as having no
  // id. The hash sent is correct, so the refusal cannot come from a conflict.
  EXPECT_EQ(value_of("writeDocument", write_input("[]", hash)), json::Value("error:missing_document_id"));
  EXPECT_EQ(value_of("writeDocument", write_input(R"({"id":""})", hash)), json::Value("error:missing_document_id"));
  EXPECT_EQ(value_of("writeDocument", write_input(R"({"id":")" + kChapterId + "\"}", upper)),
            json::Value("error:save_conflict"));
  // The refused writes would have set the body to "x". The seeded text contains an x but not one
  // at the end of a line, so finding "x\n" would show that a write got through.
  EXPECT_EQ(file(rel).find("x\n"), std::string::npos);

  ASSERT_TRUE(value_of("saveDocument", save_input("chapters", kChapterId, R"({"kind":"markdown"})")).get("result"));
  // The patch request gives an id and no path, which is why the chapter is brought into the cache
  // first.
  auto patch = [&](const std::string& meta) {
    return value_of("patchChapterMeta",
                    R"({"documentId":")" + kChapterId + R"(","meta":)" + meta + R"(,"locale":"en"})");
  };
  EXPECT_EQ(patch(R"({"anchorBeatId":3})"), json::Value("error:local_data_invalid_json"));
  EXPECT_EQ(patch(R"({"title":"x"})"), json::Value("error:local_data_invalid_json"));
  // Null is accepted and clears the value, while a number and a key the patch does not know are
  // refused above. The chapter has no such value here, and the answer still carries a content
  // hash.
  json::Value cleared = patch(R"({"anchorBeatId":null})");
  EXPECT_TRUE(cleared.get("contentHash")) << cleared.dump();
}

// A nested write handed the document its caller located takes it instead of reading the
// file again; a file changed in between is still refused, and the other writer's text kept.
TEST_F(SaveRoad, HandedDocumentChangedSinceIsAConflict) {
  seed_chapter(project.root);
  const std::string rel = "chapters/Chapter 1 Dawn.md";
  // The result has two layers, the first for a failed read and the second for no document, so both
  // are checked before it is used.
  auto located = read_document(project.root.string(), rel, "chapters");
  ASSERT_TRUE(located && *located);
  const std::string other = "---\nid: " + kChapterId + "\n---\n\n# Chapter 1: Dawn\n\nAnother writer.\n";
  put(project.root / rel, other);

  // The front matter, hash and handed document all come from the same earlier read and agree with
  // each other. The change can therefore be noticed only by comparing them with the file on disk.
  WriteDocumentInput write;
  write.section = "chapters";
  write.old_relative_path = rel;
  write.previous_title = (*located)->title;
  write.title = (*located)->title;
  write.markdown = "Mine.";
  write.frontmatter = (*located)->frontmatter;
  write.expected_hash = (*located)->hash;
  write.locale = "en";
  write.current = std::make_shared<const LocatedDocument>(**located);
  ASSERT_FALSE(session.project_contexts.empty());
  // The action is run directly on the open project context and not sent as JSON, because the
  // located document is handed over as a shared pointer in memory.
  auto written = execute(*session.project_contexts.begin()->second, write_action(write));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().error_code, "save_conflict");
  EXPECT_EQ(file(rel), other);

  // Handed the document as it stands, the write goes through.
  auto fresh = read_document(project.root.string(), rel, "chapters");
  ASSERT_TRUE(fresh && *fresh);
  // The hash, front matter and handed document are renewed together, since they must describe the
  // same state of the file. Title and markdown stay as they were.
  write.expected_hash = (*fresh)->hash;
  write.frontmatter = (*fresh)->frontmatter;
  write.current = std::make_shared<const LocatedDocument>(**fresh);
  ASSERT_TRUE(execute(*session.project_contexts.begin()->second, write_action(write)).has_value());
  EXPECT_NE(file(rel).find("Mine."), std::string::npos);
}

// The projection of a save takes the word count and plain text the save already derived; the
// cache and full-text rows must still be those a scan of the written file gives from scratch.
TEST_F(SaveRoad, ProjectedRowsMatchAFreshScanOfTheWrittenFile) {
  seed_chapter(project.root);
  const std::string rel = "chapters/Chapter 1 Dawn.md";
  auto rows = [](const fs::path& root) {
    sqlite3* db = nullptr;
    sqlite3_open((root / "project.sqlite").c_str(), &db);
    std::string out;
    // In SQL, joining text with NULL gives NULL, so a missing excerpt is replaced by a marker.
    // Without it the whole row would come back as a null pointer, from which no string can be
    // built.
    for (const char* sql : {"SELECT word_count||'|'||ifnull(body_excerpt,'<null>') FROM chapter_cache",
                            "SELECT title||'|'||body||'|'||json_extract(metadata,'$.wordCount') FROM search_index_fts"}) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
      // A statement that could not be prepared stays null and adds no rows.
      while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
        out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "\n";
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  };
  // Bodies for which the raw markdown and its plain text differ: entities, escapes, emphasis, a
  // task list, inline html, a link, code, a no-break space and words without spaces between them.
  // The empty body covers the case with nothing to count.
  const std::string bodies[] = {
      "Tom &amp; *Jerry* said \\&copy;\nthen left.\n\n- [x] done\n\n",
      "# Inner heading\n\nText with <b>html</b>, a [link](http://x.test) and `code`.\n",
      "    indented code\n\nPlain\u00a0words, don\u2019t stop \u4F60\u597D.\n",
      "",
  };
  for (const std::string& body : bodies) {
    // Built as a JSON value and dumped because these bodies contain quotes, backslashes and
    // newlines, which save_input would splice in unescaped.
    json::Value content(json::Object{{"kind", "markdown"}, {"markdown", body}});
    json::Value saved = value_of("saveDocument", save_input("chapters", kChapterId, content.dump()));
    ASSERT_TRUE(saved.get("result")) << saved.dump();

    data::testing::TempProject fresh;
    put(fresh.root / rel, file(rel));
    // A session and runtime of its own, opened on a project that holds just the written file, so
    // nothing the first session derived or cached can reach the second set of rows.
    SessionState other{std::make_shared<Runtime>(1)};
    const std::string scope = R"({"kind":"project","databasePath":)" +
                              json::Value((fresh.root / "project.sqlite").string()).dump() + "}";
    auto run_fresh = [&](const std::string& command) {
      return execute_with_retry(other, R"({"scope":)" + scope + R"(,"command":)" + command + "}", std::nullopt);
    };
    ASSERT_EQ(run_fresh(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    // A save without content brings the file into the fresh cache and writes nothing.
    std::string synced = run_fresh(
        R"({"operation":"source","action":{"operation":"fileMutation","input":{"operation":"saveDocument","input":)" +
        save_input("chapters", kChapterId, R"({"kind":"markdown"})") + "}}}");
    // If this save wrote the file, the rows would describe a different text from the one copied
    // over, and the comparison below would mean nothing.
    ASSERT_NE(synced.find(R"("changed":false)"), std::string::npos) << synced;
    // Closes the project before its database is read through another connection and before the
    // temporary folder goes away at the end of the pass.
    run_fresh(R"({"operation":"closeAll"})");
    EXPECT_EQ(rows(project.root), rows(fresh.root)) << body;
  }
}

TEST_F(SaveRoad, SaveFieldsRendersGuardsAndWritesWhatItRendered) {
  const std::string scene = "01HZZZZZZZZZZZZZZZZZZZZZZE";
  put(project.root / "scenes/Market.md", "---\nid: " + scene + "\ncolor: '#112233'\n---\n\n# Market\n\nStalls.\n");
  // The first save brings the scene into its cache without writing.
  ASSERT_TRUE(value_of("saveDocument", save_input("scene", scene, R"({"kind":"markdown"})")).get("result"));
  // The argument is spliced in between the id and the locale, so it must hold one or more whole
  // members without a comma at either end.
  auto fields = [&](const std::string& rest) {
    return value_of("saveFields", R"({"section":"scene","documentId":")" + scene + "\"," + rest + R"(,"locale":"en"})");
  };
  // The same values render the same text: nothing is written.
  json::Value same = fields(R"("fields":{"meta":{"color":"#112233"}})");
  ASSERT_TRUE(same.get("result")) << same.dump();
  EXPECT_EQ(*same.get("result")->get("changed"), json::Value(false));
  EXPECT_FALSE(same.get("write"));
  EXPECT_EQ(*same.get("result")->get("before"), *same.get("result")->get("after"));

  struct Case {
    std::string rest, expected;
  };
  // Damaged and invalid are different answers: five hex digits or an icon on a scene are values
  // that do not fit, while meta given as a string has the wrong shape altogether. Expecting
  // #000000 where the file has #112233 is a conflict, as is a prefixed content hash, and an
  // expected asset hash has no image field to apply to here.
  const Case refusals[] = {
      {R"("fields":{"meta":{"color":"#12345"}})", "error:document_fields_damaged"},
      {R"("fields":{"meta":{"icon":"x"}})", "error:document_fields_damaged"},
      {R"("fields":{"meta":"red"})", "error:document_fields_invalid"},
      {R"("fields":{"meta":{"color":"#445566"}},"expectedFields":{"meta":{"color":"#000000"}})", "error:save_conflict"},
      {R"("fields":{"title":"x"},"expectedContentHash":"sha256:)" + hash_of("scenes/Market.md") + "\"",
       "error:save_conflict"},
      {R"("fields":{"title":"x"},"expectedAssetHash":"sha256:00")", "error:invalid_image_target"},
  };
  for (const Case& c : refusals) EXPECT_EQ(fields(c.rest), json::Value(c.expected)) << c.rest;

  // The expected fields match what the scene holds now, Market and #112233, so the guard lets the
  // change through. This works only because none of the refusals above wrote anything.
  json::Value changed = fields(R"("fields":{"title":"Bazaar","meta":{"color":"#aAbBcC"}},"expectedFields":{"title":"Market","meta":{"color":"#112233"}})");
  ASSERT_TRUE(changed.get("write")) << changed.dump();
  const json::Value* result = changed.get("result");
  EXPECT_EQ(*result->get("changed"), json::Value(true));
  EXPECT_EQ(result->get("after")->dump(), R"({"title":"Bazaar","meta":{"color":"#aAbBcC"}})");
  // The hash answered is the hash of the file on disk.
  const std::string written = file("scenes/Bazaar.md");
  EXPECT_NE(written.find("#aAbBcC"), std::string::npos) << written;
  EXPECT_EQ(*result->get("afterContentHash"), json::Value(sha256_hex(written)));
  EXPECT_EQ(*result->get("chapter")->get("contentHash"), json::Value(sha256_hex(written)));
  EXPECT_EQ(*result->get("chapter")->get("color"), json::Value("#aAbBcC"));
  EXPECT_EQ(*changed.get("oldRelativePath"), json::Value("scenes/Market.md"));
}

TEST(ContentApplication, StripRepeatedTitle) {
  struct Case {
    std::string body, title, expected;
  };
  // The heading is dropped together with the blank lines around it, and spaces at the end of the
  // title do not matter. If the title differs, the body comes back untouched, leading newlines
  // included. Only a level one heading counts. Three spaces of indentation are allowed, but four
  // make the line indented code in Markdown. A body that is nothing but the heading becomes empty.
  const Case cases[] = {
      {"\n\n# Chapter One\n\n\nText", "Chapter One ", "Text"},
      {"\n\n# Chapter One\n\n\nText", "Chapter Two", "\n\n# Chapter One\n\n\nText"},
      {"## Chapter One\nText", "Chapter One", "## Chapter One\nText"},
      {"   # One  \r\nText", "One", "Text"},
      {"    # One\nText", "One", "    # One\nText"},
      {"# One", "One", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_repeated_title(c.body, c.title), c.expected) << c.body;
}

TEST(ContentApplication, SameJsonComparesObjectsAsMaps) {
  auto parse = [](const char* text) { return *json::parse(text); };
  // Member order is ignored at every depth, also for objects inside arrays. The order of array
  // elements does count, and the integer 1 is not equal to 1.0.
  EXPECT_TRUE(json_equal(parse(R"({"a":1,"b":[1,{"c":2,"d":3}]})"), parse(R"({"b":[1,{"d":3,"c":2}],"a":1})")));
  EXPECT_FALSE(json_equal(parse(R"({"a":1})"), parse(R"({"a":1.0})")));
  EXPECT_FALSE(json_equal(parse(R"({"a":[1,2]})"), parse(R"({"a":[2,1]})")));
}

TEST(ContentApplication, ContentSizeCountsScalarValues) {
  LocatedDocument current;
  current.title = "T";
  current.frontmatter = json::Value(json::Object{});
  Content content;
  // The text is "héllo", a space and one emoji: 7 scalar values, but 11 bytes in UTF-8 and 8 code
  // units in UTF-16. The expected size of 7 therefore rules out both other ways of counting.
  content.value = Content::Markdown{std::nullopt, std::string("h\xC3\xA9llo \xF0\x9F\x98\x80"), std::nullopt};
  auto applied = apply_content(content, current, "id", std::nullopt);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->content_size, 7u);
  // The document had empty front matter, so the id passed to apply_content is added to it.
  EXPECT_EQ(applied->front_matter.dump(), R"({"id":"id"})");
}

}  // namespace
}  // namespace data::file_mutation
