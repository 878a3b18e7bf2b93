// The referenceWork action through execute: creating and renaming works, the light reads
// (readChapter, resolveLocation, resolvePaths, validateRoot), the tree check and the health
// entry, the two-step deletion with its database, vector and staging cleanup, and kills at
// every step of create, rename and delete.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/shared_names.h"
#include "json/reader.h"
#include "modules.h"
#include "execute_reply_support.h"
#include "project_crash_harness.h"
#include "project_sql_support.h"
#include "publication_test_support.h"
#include "routing/router.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::get;
using testing::put;
using testing::sql_number;
using namespace testing::replies;

// Both ids are lower-case UUIDs. Several tests pass kA's upper-case spelling as an id of the wrong
// form: rename and prepareDelete answer the soft code "invalid", resolveLocation answers null and
// managementSnapshot fails with reference_work_not_found.
constexpr const char* kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string work_op(const std::string& op, const std::string& input) {
  return testing::source_action("referenceWork", op, input);
}
// The id goes in as raw text and the title through q. createdAt and order are fixed, so works
// seeded this way tie on order 1; a test that needs another order writes the file itself.
std::string metadata(const std::string& id, const std::string& title = "Work") {
  return R"({"id":")" + id + R"(","title":)" + q(title) + R"(,"createdAt":5,"order":1})";
}
// Both levels must succeed: the outer "ok" belongs to the command, the inner one to the work
// action. A soft refusal has an outer true and an inner false and does not pass, and neither does
// a value of null.
bool ok(const std::string& reply) { return reply.starts_with(R"({"ok":true,"value":{"ok":true)"); }

// Writes rows straight into the project database, past execute, so the tables have to exist
// already. The function returns void because ASSERT_EQ needs that; a failed assertion leaves this
// helper, not the calling test.
void exec_sql(const fs::path& root, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open((root / "project.sqlite").c_str(), &db);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own project and no
// works. The helpers either write files directly (work) or go through execute (create, rename);
// mixing them lets a test set up states that the actions would not produce themselves.
class ReferenceWorks : public ::testing::Test {
 protected:
  testing::TempProject project;
  fs::path root() const { return project.root; }
  fs::path refs() const { return project.root / "references"; }
  std::string run(const std::string& command) { return execute(project.root, command); }
  // The modules are installed before the first command, as the crash tests do too. The open
  // creates the project; a reply other than the exact success text stops the test here.
  void SetUp() override {
    install_modules();
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
  }
  // Makes a folder a work by writing just its metadata file. Folder, id and title are chosen
  // independently, so a test can have a title that differs from the folder name or two folders
  // with the same id.
  void work(const std::string& folder, const std::string& id, const std::string& title = "Work") {
    put(refs() / folder / ".reference-work.json", metadata(id, title));
  }
  std::string create(const std::string& title) { return run(work_op("create", R"({"title":)" + q(title) + "}")); }
  // extra is raw JSON spliced in before the closing brace, so it has to start with its own comma,
  // as in ,"expected":{"title":"Old"}.
  std::string rename(const std::string& id, const std::string& title, const std::string& extra = "") {
    return run(work_op("rename", R"({"sourceWorkId":)" + q(id) + R"(,"title":)" + q(title) + extra + "}"));
  }
};

// The title is trimmed before it names the folder, so "  Night " and "Night" ask for the same
// name. The second work is not refused: it gets "Night (1)" as its folder, along with an id of its
// own.
TEST_F(ReferenceWorks, CreateNamesFoldersAfterTitlesAndOrdersAfterTheLast) {
  json::Value first = value_of(create("  Night "));
  json::Value second = value_of(create("Night"));
  ASSERT_EQ(first.get("ok")->as_bool(), true) << first.dump();
  EXPECT_EQ(*first.get("sourceWork")->get("rootPath")->as_string(), "Night");
  EXPECT_EQ(*first.get("sourceWork")->get("title")->as_string(), "Night");
  EXPECT_EQ(first.get("sourceWork")->get("chapterCount")->as_u64(), 0u);
  EXPECT_EQ(*second.get("sourceWork")->get("rootPath")->as_string(), "Night (1)");
  EXPECT_NE(*first.get("sourceWork")->get("id")->as_string(), *second.get("sourceWork")->get("id")->as_string());
  std::string one = *get(refs() / "Night/.reference-work.json");
  std::string two = *get(refs() / "Night (1)/.reference-work.json");
  // The search text includes the closing brace and the final newline, so it also fixes that order
  // is the last member, that it is written as a fraction (0.0, not 0) and that the file ends with
  // a line break.
  EXPECT_NE(one.find("\"order\": 0.0\n}\n"), std::string::npos) << one;
  EXPECT_NE(two.find("\"order\": 1.0\n}\n"), std::string::npos) << two;
  EXPECT_TRUE(one.starts_with("{\n  \"id\": \"")) << one;

  // Gaps in the orders do not matter: one above the largest.
  work("Later", kA);
  // This replaces the file work has just written, because metadata() can only give order 1. The
  // stored orders are now 0, 1 and 7, so the next work gets 8; counting the works would give 3.
  put(refs() / "Later/.reference-work.json", R"({"id":")" + std::string(kA) + R"(","title":"Later","createdAt":1,"order":7})");
  EXPECT_NE(get(refs() / (*value_of(create("Dawn")).get("sourceWork")->get("rootPath")->as_string()) /
                ".reference-work.json")
                ->find("\"order\": 8.0"),
            std::string::npos);

  // A title of white space counts as empty. The length limit is tested from both sides: 301
  // characters are refused here and 300 are accepted below. The failure message prints the size to
  // keep the long title out of the log.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "empty"}, {" \t", "empty"}, {std::string(301, 'a'), "invalid"}};
  for (const auto& [title, code] : refused) EXPECT_EQ(soft_code_of(create(title)), code) << title.size();
  EXPECT_EQ(value_of(create(std::string(300, 'b'))).get("ok")->as_bool(), true);
}

// The steps share one project and build on each other: a rename that changes no folder, then the
// refusals, then a move. The move works only if the refusals before it left the folder "Old" and
// its title as they were.
TEST_F(ReferenceWorks, RenameMovesTheFolderOrRewritesOnlyTheMetadata) {
  work("Old", kA, "Old");
  work("Other", kB, "Other");
  put(refs() / "Old/001-a.md", "text");
  // Replaces the plain metadata with one that also has a sourceUrl, a member that rename is not
  // given. The last check of this test shows that it outlives the rewrite.
  put(refs() / "Old/.reference-work.json",
      R"({"id":")" + std::string(kA) + R"(","title":"Old","createdAt":5,"order":1,"sourceUrl":"https://example.com/"})");

  // The same title keeps the folder: only the metadata changes (the "title" stays in place).
  json::Value same = value_of(rename(kA, "Old"));
  // before and after each carry the title and the folder, so the caller can tell from the reply
  // whether the folder moved. Here both are equal.
  EXPECT_EQ(same.get("before")->dump(), R"({"title":"Old","rootPath":"Old"})");
  EXPECT_EQ(same.get("after")->dump(), R"({"title":"Old","rootPath":"Old"})");
  EXPECT_TRUE(fs::exists(refs() / "Old/001-a.md"));

  // Unlike create, rename does not look for a free name such as "Other (1)": a folder that belongs
  // to another work refuses the rename.
  EXPECT_EQ(soft_code_of(rename(kA, "Other")), "exists");
  // expected is the state the caller believes is current. Each member given must match: the first
  // call has a stale title and no folder, the second has the right title but the wrong folder, and
  // both are conflicts.
  EXPECT_EQ(soft_code_of(rename(kA, "New", R"(,"expected":{"title":"Stale"})")), "content_conflict");
  EXPECT_EQ(soft_code_of(rename(kA, "New", R"(,"expected":{"title":"Old","rootPath":"Elsewhere"})")),
            "content_conflict");
  EXPECT_EQ(soft_code_of(rename("0F8FAD5B-D9CB-469F-A165-70867728950E", "New")), "invalid");
  EXPECT_EQ(soft_code_of(rename(kA, " ")), "empty");
  // A well-formed id that no work has is "not_found", while the upper-case id above was "invalid":
  // the form of the id is judged apart from the lookup.
  EXPECT_EQ(soft_code_of(rename("3b241101-e2bb-4255-8caf-4136c566a962", "New")), "not_found");
  EXPECT_TRUE(fs::exists(refs() / "Old"));

  // Now both expected members match the stored work, so the rename goes through. The chapter has
  // to arrive with its text, since the whole folder moves and not just the metadata file.
  json::Value moved = value_of(rename(kA, "New", R"(,"expected":{"title":"Old","rootPath":"Old"})"));
  EXPECT_EQ(moved.get("after")->dump(), R"({"title":"New","rootPath":"New"})") << moved.dump();
  EXPECT_FALSE(fs::exists(refs() / "Old"));
  EXPECT_EQ(get(refs() / "New/001-a.md"), "text");
  // The one-line seed comes back indented by two spaces with its members in their old order and
  // just the title replaced. createdAt and order stay 5 and 1; a rename that converted numbers
  // would write 1.0 as create does.
  EXPECT_EQ(get(refs() / "New/.reference-work.json"),
            "{\n  \"id\": \"" + std::string(kA) +
                "\",\n  \"title\": \"New\",\n  \"createdAt\": 5,\n  \"order\": 1,\n  \"sourceUrl\": \"https://example.com/\"\n}\n");
}

// A hidden folder is never a work, so a title's leading dots stay out of its folder name; the
// title keeps them. Created, then renamed to, through execute.
TEST_F(ReferenceWorks, TitlesWithLeadingDotsNameVisibleFolders) {
  // Pairs of title and expected folder, created one after another in the same project. ". Spaced"
  // loses the space after the dot as well. "..." leaves nothing to name the folder, so it becomes
  // "untitled", and the second "..." meets that folder and gets the suffix (1).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".NET Internals", "NET Internals"},
      {"...And Then There Were None", "And Then There Were None"},
      {". Spaced", "Spaced"},
      {"...", "untitled"},
      {"...", "untitled (1)"},
  };
  for (const auto& [title, folder] : cases) {
    json::Value created = value_of(create(title));
    ASSERT_EQ(created.get("ok")->as_bool(), true) << title << " " << created.dump();
    EXPECT_EQ(*created.get("sourceWork")->get("rootPath")->as_string(), folder) << title;
    EXPECT_EQ(*created.get("sourceWork")->get("title")->as_string(), title);
    EXPECT_TRUE(fs::is_directory(refs() / folder)) << title;
  }
  // Slashes cannot stand in a folder name. What replaces them is left open here; the test holds
  // just that the folder has no leading dot and that the title keeps its dot and slashes.
  json::Value hack = value_of(create(".hack//Sign"));
  ASSERT_EQ(hack.get("ok")->as_bool(), true) << hack.dump();
  const std::string hack_folder = *hack.get("sourceWork")->get("rootPath")->as_string();
  EXPECT_FALSE(hack_folder.starts_with('.')) << hack_folder;
  EXPECT_EQ(*hack.get("sourceWork")->get("title")->as_string(), ".hack//Sign");

  work("Plain", kA, "Plain");
  put(refs() / "Plain/001-a.md", "text");
  json::Value renamed = value_of(rename(kA, ".Dotted"));
  EXPECT_EQ(renamed.get("after")->dump(), R"({"title":".Dotted","rootPath":"Dotted"})") << renamed.dump();
  EXPECT_EQ(get(refs() / "Dotted/001-a.md"), "text");
  // Renaming again to the same title, or to the dotless one, keeps the folder.
  for (const char* title : {".Dotted", "Dotted"}) {
    // Both titles lead to the folder name "Dotted", which this work already has. Its own folder
    // must not count as taken, or the rename would answer "exists".
    json::Value again = value_of(rename(kA, title));
    EXPECT_EQ(*again.get("after")->get("rootPath")->as_string(), "Dotted") << again.dump();
  }
  // The folder "NET Internals" was made by the first case of the loop. The title has a dot more,
  // but the comparison is on the folder name, so the two collide.
  EXPECT_EQ(soft_code_of(rename(kA, ".NET Internals")), "exists");
}

TEST_F(ReferenceWorks, ReadsOfChaptersLocationsAndPaths) {
  work("A", kA);
  work("B", kB);
  put(refs() / "A/001-One.md", "one");
  put(refs() / "B/001-Two.md", "two");
  // fileName is a logical path: the id of the work, a slash and the path inside its folder, not
  // the folder name "A". The title "One" is the file name without its number and extension, and
  // contentHash is the bare SHA-256 in hex.
  json::Value chapter = value_of(run(work_op("readChapter", R"({"sourceWorkId":")" + std::string(kA) +
                                                                R"(","fileName":")" + kA + "/001-One.md\"}")));
  EXPECT_EQ(chapter.dump(), R"({"ok":true,"title":"One","content":"one","contentHash":")" + sha256_hex("one") + "\"}");
  // B's chapter exists, but it is asked for under A. That is a soft refusal, while an unknown
  // work, below, fails the command itself; soft_code_of and code_of read these two levels.
  EXPECT_EQ(soft_code_of(run(work_op("readChapter", R"({"sourceWorkId":")" + std::string(kA) +
                                                        R"(","fileName":")" + kB + "/001-Two.md\"}"))),
            "reference_chapter_not_found");
  EXPECT_EQ(code_of(run(work_op("readChapter", R"({"sourceWorkId":"3b241101-e2bb-4255-8caf-4136c566a962","fileName":"x"})"))),
            "reference_work_not_found");

  json::Value location = value_of(run(work_op("resolveLocation", R"({"sourceWorkId":")" + std::string(kA) + "\"}")));
  EXPECT_EQ(*location.get("rootPath")->as_string(), "A");
  // An id of the wrong form is answered with null, not with an error, so a caller has to check for
  // null before reading rootPath.
  EXPECT_TRUE(value_of(run(work_op("resolveLocation", R"({"sourceWorkId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})")))
                  .is_null());

  // Entries 0 to 4 are malformed in different ways: empty, absolute, an empty segment, a ".."
  // segment and a hidden name. Each becomes null in its own place, so the answers stay aligned
  // with the input. Entries 5 and 6 resolve to a chapter and to the work folder itself.
  std::string paths = R"(["", "/a", ")" + std::string(kA) + R"(//x", ")" + kA + R"(/../x", ")" + kA + R"(/.h", ")" +
                      kA + R"(/001-One.md", ")" + kA + "\"]";
  json::Value resolved = value_of(run(work_op("resolvePaths", R"({"logicalPaths":)" + paths + "}")));
  const json::Array& list = *resolved.as_array();
  ASSERT_EQ(list.size(), 7u);
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(list[i].is_null()) << i;
  EXPECT_TRUE(list[5].as_string()->ends_with("references/A/001-One.md")) << list[5].dump();
  EXPECT_TRUE(list[6].as_string()->ends_with("references/A")) << list[6].dump();
  // The path is well formed but its work does not exist. That fails the whole call instead of
  // giving a null entry.
  EXPECT_EQ(code_of(run(work_op("resolvePaths", R"({"logicalPaths":["3b241101-e2bb-4255-8caf-4136c566a962/x"]})"))),
            "reference_work_not_found");
  std::string many = "[";
  // The loop runs from 0 to 100,000 inclusive and so writes 100,001 empty paths, one above the
  // limit.
  for (int i = 0; i <= 100'000; ++i) many += i ? ",\"\"" : "\"\"";
  many += "]";
  EXPECT_EQ(code_of(run(work_op("resolvePaths", R"({"logicalPaths":)" + many + "}"))), "reference_invalid_path");
  // The list ends in a comma, two quotes and a bracket. Cutting these four characters and adding
  // the bracket again drops exactly one entry, which leaves the 100,000 that are still accepted.
  EXPECT_EQ(value_of(run(work_op("resolvePaths", R"({"logicalPaths":)" + many.substr(0, many.size() - 4) + "]}")))
                .as_array()
                ->size(),
            100'000u);
}

// readChapter checks the one path it reads, with the tree check's rules; a link elsewhere in
// the tree fails validateRoot but no longer the read of another chapter.
TEST_F(ReferenceWorks, ReadChapterChecksOnlyTheRequestedPath) {
  work("A", kA);
  work("B", kB);
  put(refs() / "A/001-One.md", "one");
  // The extension is matched without regard to case: ".MD" is read as a chapter below, and the
  // title is still "Two".
  put(refs() / "A/Vol/002-Two.MD", "two");
  put(refs() / "A/notes.txt", "not a chapter");
  put(refs() / "A/.hidden/003-h.md", "hidden");
  put(refs() / "A/Dir.md/004-in.md", "inside a folder named like a chapter");
  put(refs() / "A/Linked/005-x.md", "behind a link");
  put(refs() / "A/twice.md", "two names");
  // twice.md now has two names on disk. The other name is no chapter, but the link count belongs
  // to the file, so reading it through twice.md is refused as well.
  ASSERT_EQ(::link((refs() / "A/twice.md").c_str(), (refs() / "A/second.txt").c_str()), 0);
  fs::create_symlink(refs() / "A/001-One.md", refs() / "A/link.md");
  // Three different links: one to a chapter file, one to a folder inside the same work, and one in
  // another work that leads out of the project. The last stays in place while the reads of A
  // succeed.
  fs::create_symlink(refs() / "A/Linked", refs() / "A/Through");
  fs::create_symlink("/tmp", refs() / "B/outside");
  auto read = [&](const std::string& file) {
    return run(work_op("readChapter", R"({"sourceWorkId":")" + std::string(kA) + R"(","fileName":)" + q(file) + "}"));
  };
  // The logical paths below start with this prefix. Two of the refused ones break the rule on
  // purpose: one has no slash after the id, the other has B's id.
  const std::string a = std::string(kA) + "/";
  EXPECT_EQ(*value_of(read(a + "001-One.md")).get("content")->as_string(), "one");
  EXPECT_EQ(*value_of(read(a + "Vol/002-Two.MD")).get("title")->as_string(), "Two");
  EXPECT_EQ(*value_of(read(a + "Dir.md/004-in.md")).get("content")->as_string(), "inside a folder named like a chapter");
  // These are soft refusals for paths that name no readable chapter: a missing file, a wrong
  // extension, a hidden folder, "..", an empty segment, a folder, a step through a plain file, and
  // the work itself. Vol/../001-One.md is refused although it would lead to an existing chapter.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {a + "missing.md", "reference_chapter_not_found"},
      {a + "notes.txt", "reference_chapter_not_found"},
      {a + ".hidden/003-h.md", "reference_chapter_not_found"},
      {a + "Vol/../001-One.md", "reference_chapter_not_found"},
      {a + "Vol//002-Two.MD", "reference_chapter_not_found"},
      {a + "Dir.md", "reference_chapter_not_found"},
      {a + "notes.txt/x.md", "reference_chapter_not_found"},
      {a, "reference_chapter_not_found"},
      {std::string(kA) + "001-One.md", "reference_chapter_not_found"},
      {std::string(kB) + "/001-One.md", "reference_chapter_not_found"},
  };
  for (const auto& [file, code] : refused) EXPECT_EQ(soft_code_of(read(file)), code) << file;
  // A link or a second hard link on the requested path is refused as the tree check does.
  for (const std::string& file : {a + "link.md", a + "Through/005-x.md", a + "twice.md"})
    EXPECT_EQ(code_of(read(file)), "reference_path_invalid") << file;
  // The same tree that allowed the three reads above fails as a whole, which shows that
  // readChapter does not run the full check.
  EXPECT_EQ(code_of(run(work_op("validateRoot", "{}"))), "reference_path_invalid");
}

TEST_F(ReferenceWorks, IdentityWorkAnswersTheWorkThatComesFirstInTheListing) {
  // kB's chapter 1 is listed before kA's chapter 2: the listing order decides, neither the
  // input order nor the ids.
  work("Beta", kA, "Beta");
  // Both works have order 1, so neither is put first by its metadata. kA sorts before kB as an id,
  // so a choice by id would give kA, and the test would notice.
  work("Alpha", kB, "Alpha");
  put(refs() / "Beta/002-b.md", "b");
  put(refs() / "Alpha/001-a.md", "a");
  // The names follow the letters of the chapters, not of the ids: a_file belongs to kB and b_file
  // to kA.
  const std::string a_file = std::string(kB) + "/001-a.md", b_file = std::string(kA) + "/002-b.md";
  // id_field is raw JSON and must end with a comma, or be empty to leave sourceWorkId out. The
  // list starts as a single bracket, so a size above 1 means that an entry is already there and a
  // comma is due.
  auto identity = [&](const std::string& id_field, const std::vector<std::string>& names) {
    std::string list = "[";
    for (const std::string& n : names) list += (list.size() > 1 ? "," : "") + q(n);
    return run(work_op("identityWork", "{" + id_field + R"("fileNames":)" + list + R"(],"locale":"en"})"));
  };
  // The second list puts a space and a tab around a_file; names are trimmed before they are
  // matched. kB is the answer whichever file comes first.
  for (const auto& names : {std::vector<std::string>{b_file, a_file}, std::vector<std::string>{" " + a_file + "\t", b_file}})
    EXPECT_EQ(value_of(identity("", names)).dump(), q(kB)) << names[0];
  // A name that matches no chapter is passed over as long as another one matches.
  EXPECT_EQ(value_of(identity("", {b_file, "missing"})).dump(), q(kA));
  // An empty sourceWorkId counts as not given, so the work is found through the file names.
  EXPECT_EQ(value_of(identity(R"("sourceWorkId":"",)", {b_file})).dump(), q(kA));
  // A sourceWorkId that names an existing work decides alone: the answer is kA although the one
  // file listed belongs to kB.
  EXPECT_EQ(value_of(identity(R"("sourceWorkId":)" + q(kA) + ",", {a_file})).dump(), q(kA));

  // The id is not trimmed here, so a leading space makes it invalid. A well-formed id without a
  // work is reference_not_found, while file names without a match give reference_work_not_found;
  // callers have to tell the two codes apart.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"("sourceWorkId":)" + q(std::string(" ") + kA) + ",", "reference_invalid_path"},
      {R"("sourceWorkId":"0F8FAD5B-D9CB-469F-A165-70867728950E",)", "reference_invalid_path"},
      {R"("sourceWorkId":"3b241101-e2bb-4255-8caf-4136c566a962",)", "reference_not_found"},
      {"", "reference_work_not_found"},
  };
  for (const auto& [field, code] : refused) EXPECT_EQ(code_of(identity(field, {" ", "nothing"})), code) << field;
  // Blank names still run the listing, whose failure wins over "not found".
  fs::create_symlink("/tmp", refs() / "Alpha/link");
  const std::string broken = code_of(identity("", {" "}));
  EXPECT_NE(broken, "reference_work_not_found");
  EXPECT_NE(broken, "");
}

TEST_F(ReferenceWorks, ManagementSnapshotHashesAndCounts) {
  work("Empty", kB, "Empty");
  auto snapshot = [&](const std::string& id) {
    return run(work_op("managementSnapshot", R"({"sourceWorkId":)" + q(id) + R"(,"locale":"en"})"));
  };
  // A work without chapters still has both hashes. sourceHash is taken over the text [] and
  // contentHash over a JSON object with title, folder, chapters and volumes, in exactly that
  // member order. Both have the prefix "sha256:".
  json::Value empty = value_of(snapshot(kB));
  EXPECT_EQ(empty.get("chapters")->dump(), "[]");
  EXPECT_EQ(empty.get("volumes")->dump(), "[]");
  EXPECT_EQ(*empty.get("work")->get("id")->as_string(), kB);
  EXPECT_EQ(*empty.get("sourceHash")->as_string(), "sha256:" + sha256_hex("[]"));
  EXPECT_EQ(*empty.get("contentHash")->as_string(),
            "sha256:" + sha256_hex(R"({"title":"Empty","rootPath":"Empty","chapters":[],"volumes":[]})"));

  work("Work", kA, "Work");
  put(refs() / "Work/001-One.md", "h\xC3\xA9llo \xF0\x9F\x98\x80");  // "héllo" and one emoji: 7 characters
  put(refs() / "Work/Part/002-Two.md", "two");
  json::Value first = value_of(snapshot(kA));
  const json::Array& chapters = *first.get("chapters")->as_array();
  ASSERT_EQ(chapters.size(), 2u) << first.dump();
  EXPECT_EQ(*chapters[0].get("fileName")->as_string(), std::string(kA) + "/001-One.md");
  // The size counts characters: the text is 11 bytes in UTF-8 and 8 units in UTF-16, but 7
  // characters. The chapter's own contentHash, checked next, has no "sha256:" prefix, unlike the
  // two hashes of the snapshot.
  EXPECT_EQ(chapters[0].get("contentSize")->as_u64(), 7u);
  EXPECT_EQ(*chapters[0].get("contentHash")->as_string(), sha256_hex("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_EQ(*chapters[1].get("title")->as_string(), "Two");
  // A volume is a folder inside the work. Its path starts with the id of the work, like a
  // chapter's fileName, so it does not depend on the folder name "Work".
  EXPECT_EQ(first.get("volumes")->dump(), R"([{"volumePath":")" + std::string(kA) + R"(/Part","name":"Part"}])");
  EXPECT_EQ(chapters[1].get("volumePath")->dump(), q(std::string(kA) + "/Part"));
  // Rebuilds the text behind sourceHash: an array of objects with just fileName and contentHash,
  // in listing order and without spaces. A change of member order or an added member would change
  // the hash of every work that has chapters.
  const std::string keys = R"({"fileName":)" + chapters[0].get("fileName")->dump() + R"(,"contentHash":)" +
                           chapters[0].get("contentHash")->dump() + R"(},{"fileName":)" +
                           chapters[1].get("fileName")->dump() + R"(,"contentHash":)" +
                           chapters[1].get("contentHash")->dump() + "}";
  EXPECT_EQ(*first.get("sourceHash")->as_string(), "sha256:" + sha256_hex("[" + keys + "]"));

  // Another work's chapters change nothing; a new title only the content hash; a text both.
  put(refs() / "Empty/001-x.md", "x");
  json::Value same = value_of(snapshot(kA));
  EXPECT_EQ(same.get("sourceHash")->dump(), first.get("sourceHash")->dump());
  EXPECT_EQ(same.get("contentHash")->dump(), first.get("contentHash")->dump());
  // Changes the title in the file without a rename, so the folder stays "Work" and the title is
  // the one difference that contentHash can pick up.
  put(refs() / "Work/.reference-work.json", metadata(kA, "Renamed"));
  json::Value titled = value_of(snapshot(kA));
  EXPECT_EQ(titled.get("sourceHash")->dump(), first.get("sourceHash")->dump());
  EXPECT_NE(titled.get("contentHash")->dump(), first.get("contentHash")->dump());
  // "twO" is as long as "two", so the size stays the same and the hashes have to notice the text
  // itself.
  put(refs() / "Work/Part/002-Two.md", "twO");
  json::Value edited = value_of(snapshot(kA));
  EXPECT_NE(edited.get("sourceHash")->dump(), titled.get("sourceHash")->dump());
  EXPECT_NE(edited.get("contentHash")->dump(), titled.get("contentHash")->dump());

  EXPECT_EQ(code_of(snapshot("0F8FAD5B-D9CB-469F-A165-70867728950E")), "reference_work_not_found");
  fs::create_symlink("/tmp", refs() / "Work/link");
  EXPECT_NE(code_of(snapshot(kA)), "");
  // The snapshot reports a broken tree with the same code as validateRoot, whatever that code is.
  EXPECT_EQ(code_of(snapshot(kA)), code_of(run(work_op("validateRoot", "{}"))));
}

TEST_F(ReferenceWorks, IdentitySourceSelectsBoundsAndHashes) {
  work("A", kA, "A");
  work("B", kB, "B");
  put(refs() / "A/001-One.md", "one");
  put(refs() / "A/002-Two.md", "two");
  put(refs() / "B/001-Other.md", "other");
  const std::string one = std::string(kA) + "/001-One.md", two = std::string(kA) + "/002-Two.md",
                    other = std::string(kB) + "/001-Other.md";
  // The selection goes in as given; id_field is again raw JSON with its own trailing comma.
  auto source = [&](const std::vector<std::string>& names, const std::string& id_field = "") {
    std::string list = "[";
    for (const std::string& n : names) list += (list.size() > 1 ? "," : "") + q(n);
    return run(work_op("identitySource", "{" + id_field + R"("fileNames":)" + list + R"(],"locale":"en"})"));
  };
  // The reply's value has either "prepared" or "result", the latter for a refusal. If "result" is
  // missing, the raw reply is returned, so the failed comparison prints what really came back.
  auto refusal = [&](const std::string& reply) {
    json::Value value = value_of(reply);
    const json::Value* result = value.get("result");
    return result ? result->dump() : reply;
  };

  // Five names give two chapters: the space before the second is trimmed, the repeated one is
  // dropped, and "../x" and "missing" are passed over without an error.
  const std::string first_reply = source({two, " " + one, two, "../x", "missing"});
  ASSERT_NE(value_of(first_reply).get("prepared"), nullptr) << first_reply;
  // prepared is a copy and chapters refers into it, so the references below do not depend on the
  // reply that was parsed for it.
  json::Value prepared = *value_of(first_reply).get("prepared");
  const json::Array& chapters = *prepared.get("chapters")->as_array();
  ASSERT_EQ(chapters.size(), 2u) << prepared.dump();
  // The chapters come back in the order of the selection, not of the listing: chapter two was
  // named first.
  EXPECT_EQ(*chapters[0].get("summary")->get("fileName")->as_string(), two);
  EXPECT_EQ(*chapters[0].get("content")->as_string(), "two");
  EXPECT_EQ(*chapters[0].get("contentHash")->as_string(), sha256_hex("two"));
  // A chapter's sourceHash is the first 16 hex digits of its contentHash. contentTruncated is left
  // out, not false, when the text is whole.
  EXPECT_EQ(*chapters[0].get("sourceHash")->as_string(), sha256_hex("two").substr(0, 16));
  EXPECT_EQ(chapters[0].get("contentTruncated"), nullptr);
  EXPECT_EQ(*prepared.get("sourceWorkId")->as_string(), kA);
  EXPECT_TRUE(prepared.get("rawLanguage")->is_null());
  EXPECT_EQ(prepared.get("sourceTruncated")->as_bool(), false);
  // The text behind the hash of the selection: a line with the work id, then one line per chapter
  // with its path, the short hash and the full hash, and no line break at the end. Chapter one
  // stands first here although two was selected first. The result is cut to 32 hex digits.
  const std::string lines = std::string(kA) + "\n" + kA + "/001-One.md:" + sha256_hex("one").substr(0, 16) + ":" +
                            sha256_hex("one") + "\n" + kA + "/002-Two.md:" + sha256_hex("two").substr(0, 16) + ":" +
                            sha256_hex("two");
  EXPECT_EQ(*prepared.get("sourceHash")->as_string(), sha256_hex(lines).substr(0, 32));
  // The selection order does not change the hash.
  const std::string again = source({one, two});
  ASSERT_NE(value_of(again).get("prepared"), nullptr) << again;
  EXPECT_EQ(value_of(again).get("prepared")->get("sourceHash")->dump(), prepared.get("sourceHash")->dump());

  // A requested work keeps only its own chapters; the project language is carried as stored.
  put(root() / "settings/.novel.json", R"({"language":"fr"})");
  // The id has a trailing space and is still accepted, unlike in identityWork. Chapter one belongs
  // to A and drops out, which leaves just B's chapter.
  const std::string b_reply = source({one, other}, R"("sourceWorkId":)" + q(std::string(kB) + " ") + ",");
  ASSERT_NE(value_of(b_reply).get("prepared"), nullptr) << b_reply;
  json::Value only_b = *value_of(b_reply).get("prepared");
  EXPECT_EQ(only_b.get("chapters")->as_array()->size(), 1u);
  EXPECT_EQ(*only_b.get("sourceWorkId")->as_string(), kB);
  EXPECT_EQ(*only_b.get("rawLanguage")->as_string(), "fr");

  // Names that are all blank are an empty selection. In the next call a real chapter is named, but
  // the work id has the wrong form, so nothing is left to select and the code is not_found.
  EXPECT_EQ(refusal(source({" ", ""})), R"({"ok":false,"errorCode":"empty_selection"})");
  EXPECT_EQ(refusal(source({"missing", one}, R"("sourceWorkId":"0F8FAD5B-D9CB-469F-A165-70867728950E",)")),
            R"({"ok":false,"errorCode":"not_found"})");
}

TEST_F(ReferenceWorks, IdentitySourceCutsALoneLongChapterAndLeavesOutWhatNoLongerFits) {
  work("A", kA, "A");
  // 64,000,002 UTF-16 units: the cut at 64,000,000 must not split the emoji's pair.
  put(refs() / "A/001-Long.md", std::string(63'999'999, 'a') + "\xF0\x9F\x98\x80" + "b");
  put(refs() / "A/002-Short.md", "short");
  const std::string long_file = std::string(kA) + "/001-Long.md", short_file = std::string(kA) + "/002-Short.md";
  auto source = [&](const std::string& first, const std::string& second) {
    json::Value reply = value_of(run(work_op("identitySource", R"({"fileNames":[)" + q(first) + "," + q(second) +
                                                                  R"(],"locale":"en"})")));
    const json::Value* prepared = reply.get("prepared");
    return prepared ? *prepared : json::Value();
  };
  // The long chapter comes first and is cut to fit. It uses up the limit, so the short chapter
  // after it is left out.
  json::Value cut = source(long_file, short_file);
  const json::Array& chapters = *cut.get("chapters")->as_array();
  ASSERT_EQ(chapters.size(), 1u);
  // The kept text is all ASCII, so its size in bytes equals its UTF-16 units: one below the limit,
  // because the emoji needs two units and just one was free.
  EXPECT_EQ(chapters[0].get("content")->as_string()->size(), 63'999'999u);
  EXPECT_EQ(chapters[0].get("contentTruncated")->as_bool(), true);
  // The hash covers the whole file, not the shortened text, so an edit behind the cut still
  // changes it.
  EXPECT_EQ(chapters[0].get("contentHash")->dump(), q(sha256_hex(*get(refs() / "A/001-Long.md"))));
  EXPECT_EQ(cut.get("sourceTruncated")->as_bool(), true);

  // In the other order the short chapter is already in, and the long one is left out whole instead
  // of being cut. sourceTruncated is then the one sign of it, since the kept chapter is complete.
  // The failure message is limited to 300 characters because the reply could be huge.
  json::Value left_out = source(short_file, long_file);
  ASSERT_EQ(left_out.get("chapters")->as_array()->size(), 1u) << left_out.dump().substr(0, 300);
  EXPECT_EQ(*left_out.get("chapters")->as_array()->front().get("content")->as_string(), "short");
  EXPECT_EQ(left_out.get("chapters")->as_array()->front().get("contentTruncated"), nullptr);
  EXPECT_EQ(left_out.get("sourceTruncated")->as_bool(), true);
}

TEST_F(ReferenceWorks, MalformedInputsAreRefusedAndTheDestructiveStepsNeedTheCommandLevel) {
  // Each input breaks the shape in its own way: an unknown member, an array for an object, missing
  // fileNames, a number among the paths, an array for expected, and a repeated member.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"validateRoot", R"({"x":1})"},
      {"validateRoot", "[]"},
      {"identityWork", R"({"locale":"en"})"},
      {"resolvePaths", R"({"logicalPaths":["a",1]})"},
      {"rename", R"({"sourceWorkId":"a","title":"b","expected":["A"]})"},
      {"delete", R"({"sourceWorkId":"a","expectedHash":"x","expectedHash":"y"})"}};
  for (const auto& [name, input] : refused)
    EXPECT_EQ(code_of(run(work_op(name, input))), "local_data_invalid_request") << name << " " << input;
  // null is an accepted form of expected, so this request passes the shape check and is refused
  // later, softly, for its id "a".
  EXPECT_EQ(soft_code_of(run(work_op("rename", R"({"sourceWorkId":"a","title":"b","expected":null})"))), "invalid");
  // Handed to the handler without the store, the destructive steps change nothing.
  source::SourceHandlers& handlers = source::source_handlers();
  // The action is well formed and builds without an error, so the refusal below comes from the
  // missing store and not from the input. The handler is taken from the table by its operation and
  // called directly, past execute.
  auto action = source::make_nested_action(source::Operation::ReferenceWork, "clearWorks",
                                           *json::parse(R"({"expectedHash":"x"})"));
  ASSERT_TRUE(action);
  auto answered = handlers.without_store[static_cast<size_t>(source::Operation::ReferenceWork)](root().string(), *action);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().error_code, "local_data_project_scope_required");
}

// Asks for the whole health report with empty lists and false flags for the other parts of the
// project; health_entry then picks out the part about references.
std::string health_command() {
  return R"({"operation":"source","action":{"operation":"projectHealth","input":{"operation":"inspect","input":{)"
         R"("locale":"en","manuscripts":[],"sectionManifests":[],"worldviewManifest":false,"plotline":false,)"
         R"("audioManifest":false,"audioIndex":false,"audioBlocks":false,"characterCanvas":false,"sceneCanvas":false,)"
         R"("documentTimes":[],"worldviewMapVisuals":false}}}})";
}
// Takes the entry either wrapped in a "value" member or bare. A missing entry is recorded with
// EXPECT, because ASSERT cannot be used in a function that returns a value, and gives a default
// value. The results are copies, as the parsed reply ends with this function.
json::Value health_entry(const std::string& reply) {
  json::Value value = value_of(reply);
  const json::Value* entry = value.get("referenceHealth");
  EXPECT_TRUE(entry != nullptr) << reply;
  if (entry && entry->get("value")) return *entry->get("value");
  return entry ? *entry : json::Value();
}

TEST_F(ReferenceWorks, TreeCheckAndHealthEntry) {
  const std::string validate = work_op("validateRoot", "{}");
  EXPECT_EQ(run(validate), R"({"ok":true,"value":null})");
  EXPECT_EQ(health_entry(run(health_command())).dump(), R"({"sourceWorkCount":0,"errors":[]})");

  work("A", kA);
  work("Dup", kA);  // the listing removes neither; the health scan reports the second one met
  // Neither a folder without metadata nor a hidden one is a work or an error: once the duplicate
  // is removed, the count is 1 and the list of errors is empty with both still there.
  fs::create_directories(refs() / "NotAWork");
  fs::create_directories(refs() / ".hidden");
  json::Value dup = health_entry(run(health_command()));
  // With an error the count is null, not the number of works read so far, so a caller cannot take
  // a partial count for a full one.
  EXPECT_TRUE(dup.get("sourceWorkCount")->is_null()) << dup.dump();
  ASSERT_EQ(dup.get("errors")->as_array()->size(), 1u) << dup.dump();
  EXPECT_EQ(*dup.get("errors")->as_array()->at(0).get("message")->as_string(), "reference_work_metadata_invalid");
  fs::remove_all(refs() / "Dup");
  EXPECT_EQ(health_entry(run(health_command())).dump(), R"({"sourceWorkCount":1,"errors":[]})");

  // A link inside a work and a file with a second hard link fail the strict check and are
  // records of the health entry.
  fs::create_symlink(refs() / "A/.reference-work.json", refs() / "A/link.md");
  json::Value linked = reply_of(run(validate));
  EXPECT_EQ(*linked.get("errorCode")->as_string(), "reference_path_invalid") << linked.dump();
  // The reported path is that of the link, although its target is a regular file in the same work.
  EXPECT_EQ(*linked.get("details")->get("path")->as_string(), (refs() / "A/link.md").string());
  fs::remove(refs() / "A/link.md");
  put(refs() / "A/001-a.md", "a");
  // The second name lies outside "references", yet the chapter fails: the check looks at the
  // file's link count and does not need to find the other name.
  ASSERT_EQ(::link((refs() / "A/001-a.md").c_str(), (root() / "second").c_str()), 0);
  json::Value hard = reply_of(run(validate));
  EXPECT_EQ(*hard.get("errorCode")->as_string(), "reference_path_invalid");
  EXPECT_EQ(*hard.get("message")->as_string(), "project_database_file_invalid");
  json::Value record = health_entry(run(health_command()));
  EXPECT_TRUE(record.get("sourceWorkCount")->is_null());
  ASSERT_EQ(record.get("errors")->as_array()->size(), 1u) << record.dump();
  // The record joins the code and the message of the strict check with a colon. It gives the path
  // twice, once absolute and once relative to the project.
  EXPECT_EQ(record.get("errors")->as_array()->at(0).dump(),
            R"({"absolutePath":)" + q((refs() / "A/001-a.md").string()) +
                R"(,"relativePath":"references/A/001-a.md","reason":"read_failed","message":"reference_path_invalid:project_database_file_invalid"})");
  fs::remove(root() / "second");

  // The budget: 50,000 entries below "references" pass, one more fails naming that entry.
  fs::remove_all(refs());
  fs::create_directories(refs() / "W");
  // The folder W counts too: 1 + 49,999 files make exactly 50,000 entries, and "extra" is the
  // 50,001st. W has no metadata, so the limit holds for entries that belong to no work as well.
  for (int i = 0; i < 49'999; ++i) std::ofstream(refs() / "W" / std::to_string(i));
  EXPECT_EQ(run(validate), R"({"ok":true,"value":null})");
  std::ofstream(refs() / "W" / "extra");
  json::Value large = reply_of(run(validate));
  EXPECT_EQ(*large.get("errorCode")->as_string(), "reference_tree_too_large");
  json::Value big = health_entry(run(health_command()));
  EXPECT_TRUE(big.get("sourceWorkCount")->is_null());
  ASSERT_EQ(big.get("errors")->as_array()->size(), 1u);
  EXPECT_EQ(*big.get("errors")->as_array()->at(0).get("message")->as_string(), "reference_tree_too_large");
}

// --- deletion ---

std::string prepare_delete(const std::string& id) { return work_op("prepareDelete", R"({"sourceWorkId":)" + q(id) + "}"); }
// The hash comes from the reply to prepareDelete. It ties the deletion to the state that was
// prepared, so a later change inside the work makes this command answer "busy".
std::string delete_command(const std::string& id, const std::string& hash) {
  return work_op("delete", R"({"sourceWorkId":)" + q(id) + R"(,"expectedHash":)" + q(hash) + "}");
}
// The sourceWorkId in draft.json is what ties a staging folder to a work; the folder name carries
// just the import id.
std::string staging_manifest(const std::string& import_id, const std::string& work) {
  return R"({"importId":")" + import_id + R"(","sourceWorkId":")" + work + R"(","files":[]})";
}

TEST_F(ReferenceWorks, DeletionRemovesTheWorkItsRowsStagingAndPreviousVectors) {
  work("A", kA);
  work("B", kB);
  put(refs() / "A/001-a.md", "a");
  // Two imports, one for each work, with ids that differ in the last digit. Deleting A must take
  // away the first and leave the second.
  const std::string mine = "3b241101-e2bb-4255-8caf-4136c566a962", theirs = "3b241101-e2bb-4255-8caf-4136c566a963";
  fs::path tmp = root() / ".fablewick-workspace/tmp";
  put(tmp / ("reference-import-" + mine) / "draft.json", staging_manifest(mine, kA));
  put(tmp / ("reference-import-" + theirs) / "draft.json", staging_manifest(theirs, kB));
  // Has the prefix of a staging folder but no UUID after it. The deletion of A has to leave it
  // alone.
  put(tmp / "reference-import-not-a-uuid" / "x", "x");
  // A superseded generation beside the live store.
  fs::create_directories(root() / ".fablewick-workspace/indexes/lancedb");
  put(root() / ".fablewick-workspace/indexes/lancedb.previous/data", "old");
  for (const std::string id : {kA, kB}) {
    // The rows are given without column names, so they depend on the number and order of the
    // columns: a changed table needs changes here too. Both works get one row in each of the three
    // tables.
    exec_sql(root(), "INSERT INTO reference_candidate_selections VALUES ('" + id + "', 'h', 'en', '[]', '{}', 1)");
    exec_sql(root(), "INSERT INTO reference_candidate_chapter_spans VALUES ('" + id + "', 'c.md', 'h', '[]', 1, NULL)");
    exec_sql(root(), "INSERT INTO reference_identity_source_windows VALUES ('" + id + "', 'i', 'c.md', 'h', '[]', 1, 1)");
  }

  EXPECT_EQ(soft_code_of(run(prepare_delete("0F8FAD5B-D9CB-469F-A165-70867728950E"))), "invalid");
  EXPECT_EQ(soft_code_of(run(prepare_delete("3b241101-e2bb-4255-8caf-4136c566a964"))), "not_found");
  json::Value prepared = value_of(run(prepare_delete(kA)));
  EXPECT_EQ(prepared.get("checkpointPaths")->dump(), R"(["references/A"])");
  std::string hash = *prepared.get("expectedHash")->as_string();

  // A change inside the work between the two steps: busy, nothing changed.
  put(refs() / "A/001-a.md", "changed");
  EXPECT_EQ(soft_code_of(run(delete_command(kA, hash))), "busy");
  EXPECT_TRUE(fs::exists(tmp / ("reference-import-" + mine)));
  // Both rows are still there: the hash is checked before the staging folder or the database is
  // touched.
  EXPECT_EQ(sql_number(root(), "SELECT COUNT(*) FROM reference_candidate_selections"), 2);
  EXPECT_EQ(soft_code_of(run(delete_command("0F8FAD5B-D9CB-469F-A165-70867728950E", hash))), "invalid");

  // The edit made the first hash stale, so the deletion has to be prepared again.
  hash = *value_of(run(prepare_delete(kA))).get("expectedHash")->as_string();
  // A reader of our own keeps the log file in place, so the checkpoint can be seen.
  sqlite3* reader = nullptr;
  // SQLite removes the log file when the last connection closes, and opening a connection reads
  // nothing yet, so the query is what attaches this reader. It runs to its end, so no open read
  // transaction holds the checkpoint back.
  ASSERT_EQ(sqlite3_open((root() / "project.sqlite").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "SELECT COUNT(*) FROM reference_candidate_selections", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(value_of(run(delete_command(kA, hash))).dump(), R"({"ok":true,"sourceWorkId":")" + std::string(kA) + "\"}");
  ASSERT_TRUE(fs::exists(root() / "project.sqlite-wal"));
  // The file exists but is empty: the deletion ended with a checkpoint that truncates the log, so
  // the log no longer holds the removed rows.
  EXPECT_EQ(fs::file_size(root() / "project.sqlite-wal"), 0u);
  sqlite3_close(reader);
  EXPECT_FALSE(fs::exists(refs() / "A"));
  EXPECT_TRUE(fs::exists(refs() / "B"));
  EXPECT_FALSE(fs::exists(tmp / ("reference-import-" + mine)));
  EXPECT_TRUE(fs::exists(tmp / ("reference-import-" + theirs)));
  EXPECT_TRUE(fs::exists(tmp / "reference-import-not-a-uuid"));
  EXPECT_FALSE(fs::exists(root() / ".fablewick-workspace/indexes/lancedb.previous"));
  // The old generation must be gone, not moved into the live store; the file "data" would show up
  // here if it had been.
  EXPECT_FALSE(fs::exists(root() / ".fablewick-workspace/indexes/lancedb/data"));
  EXPECT_EQ(sql_number(root(), "SELECT COUNT(*) FROM reference_candidate_selections WHERE source_work_id='" +
                                   std::string(kA) + "'"),
            0);
  for (const std::string table :
       {"reference_candidate_selections", "reference_candidate_chapter_spans", "reference_identity_source_windows"})
    EXPECT_EQ(sql_number(root(), "SELECT COUNT(*) FROM " + table + " WHERE source_work_id='" + kB + "'"), 1) << table;
  // The loop above found B's row in each table. A total of 1 therefore also proves that A's rows
  // are gone from these two tables.
  EXPECT_EQ(sql_number(root(), "SELECT COUNT(*) FROM reference_candidate_chapter_spans"), 1);
  EXPECT_EQ(sql_number(root(), "SELECT COUNT(*) FROM reference_identity_source_windows"), 1);

  // An empty staging folder of an import blocks the clearing.
  fs::create_directories(tmp / ("reference-import-" + mine));
  // The hash is taken while the empty staging folder exists and is still accepted after the folder
  // is removed, so staging is checked on its own and is not part of the hash.
  std::string all = *value_of(run(work_op("prepareClearWorks", "{}"))).get("expectedHash")->as_string();
  EXPECT_EQ(code_of(run(work_op("clearWorks", R"({"expectedHash":)" + q(all) + "}"))), "reference_import_expired");
  fs::remove(tmp / ("reference-import-" + mine));
  EXPECT_EQ(value_of(run(work_op("clearWorks", R"({"expectedHash":)" + q(all) + "}"))).dump(),
            R"({"ok":true,"deleted":1})");
  // Clearing the works also takes the staging folder of B's import, which the deletion of A had
  // left in place.
  EXPECT_FALSE(fs::exists(refs() / "B"));
  EXPECT_FALSE(fs::exists(tmp / ("reference-import-" + theirs)));

  // With no works left the hash is that of an empty list, and clearing succeeds with a count of 0
  // instead of failing.
  json::Value none = value_of(run(work_op("prepareClearWorks", "{}")));
  EXPECT_EQ(none.dump(), R"({"ok":true,"expectedHash":")" + sha256_hex("[]") + R"(","checkpointPaths":[]})");
  EXPECT_EQ(value_of(run(work_op("clearWorks", R"({"expectedHash":)" + q(sha256_hex("[]")) + "}"))).dump(),
            R"({"ok":true,"deleted":0})");
}

// --- kills at every step ---

std::string tree_text(const fs::path& root) {
  std::string out;
  for (const auto& [path, bytes] : crash_harness::tree_of(root)) out += path + "=" + bytes + "\n";
  fs::path tmp = root / ".fablewick-workspace/tmp";
  if (fs::exists(tmp))
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("reference-import-")) out += e.path().filename().string() + "\n";
  return out;
}

// Runs the change with kills on projects made by seed and compares them through state. The default
// compares file contents, which needs a change that writes the same bytes on every run; otherwise
// a looser state has to be passed.
void sweep(const std::function<bool(const fs::path&)>& seed, const std::function<bool(const fs::path&)>& change,
           const std::function<std::string(const fs::path&)>& state = tree_text) {
  crash_harness::crash_between_states(seed, change, state);
}

// Ids, times and texts are fixed, so two seeded projects give the same text. The deletion test
// relies on this when it compares a recovered project with states taken from another one.
bool seeded(const fs::path& root) {
  if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
  put(root / "references/Old/.reference-work.json", metadata(kA, "Old"));
  put(root / "references/Old/001-a.md", "a");
  put(root / "references/Other/.reference-work.json", metadata(kB, "Other"));
  return true;
}

// Created works get a fresh id and time: the state compares folder names and titles only.
std::string created_state(const fs::path& root) {
  std::string out;
  for (const auto& [path, bytes] : crash_harness::tree_of(root)) {
    out += path;
    // Looks for the title with its quotes. A new folder whose metadata lacks the title would read
    // "=x", which matches neither the state before the creation nor the one after it.
    if (path.ends_with(".reference-work.json")) out += bytes.find("\"Night\"") != std::string::npos ? "=Night" : "=x";
    out += "\n";
  }
  return out;
}

// Three changes are swept: a creation, a rename to the same title, which rewrites just the
// metadata, and a rename that moves the folder. The creation needs created_state, while the
// renames keep id and time and can be compared byte by byte.
TEST(ReferenceWorkCrash, CreateAndRenameAreOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  sweep(seeded,
        [](const fs::path& root) { return ok(execute(root, work_op("create", R"({"title":"Night"})"))); },
        created_state);
  sweep(seeded, [](const fs::path& root) {
    return ok(execute(root, work_op("rename", R"({"sourceWorkId":")" + std::string(kA) + R"(","title":"Old"})")));
  });
  sweep(seeded, [](const fs::path& root) {
    return ok(execute(root, work_op("rename", R"({"sourceWorkId":")" + std::string(kA) + R"(","title":"New"})")));
  });
}

TEST(ReferenceWorkCrash, DeletionIsOldOrNewPerPublicationAndASecondPairCompletesIt) {
  install_modules();
  const std::string import_id = "3b241101-e2bb-4255-8caf-4136c566a962";
  // Adds a staging folder that belongs to the work to be deleted, so the deletion has something to
  // remove in both of its publications.
  auto seed = [&](const fs::path& root) {
    if (!seeded(root)) return false;
    put(root / ".fablewick-workspace/tmp" / ("reference-import-" + import_id) / "draft.json",
        staging_manifest(import_id, kA));
    return true;
  };
  // Runs both steps and takes a new hash each time. That lets the same function finish a deletion
  // that was cut short, where a hash from before the kill might no longer match.
  auto remove = [](const fs::path& root) {
    json::Value prepared = value_of(execute(root, prepare_delete(kA)));
    const json::Value* hash = prepared.get("expectedHash");
    return hash && ok(execute(root, delete_command(kA, *hash->as_string())));
  };
  // Between the two publications the staging folder is gone while the work is still there;
  // each publication is whole, and a second pair (run on a copy of the recovered project)
  // finishes the deletion.
  std::string before, after;
  {
    // An undisturbed run on its own project gives the two reference texts, with the staging folder
    // and the work present in before and gone in after.
    testing::TempProject p;
    ASSERT_TRUE(seed(p.root));
    before = tree_text(p.root);
    ASSERT_TRUE(remove(p.root));
    after = tree_text(p.root);
  }
  std::string middle = before;
  const std::string staged_line = "reference-import-" + import_id + "\n";
  // Without this line in the text, middle could not differ from before, and erase would be called
  // with a position that was not found.
  ASSERT_NE(middle.find(staged_line), std::string::npos);
  middle.erase(middle.find(staged_line), staged_line.size());
  // The second deletion runs on a copy, so the recovered project itself stays as the kill left it.
  // TempProject has already made the target folder, hence the option to overwrite what is there.
  auto completes = [&](const fs::path& root) {
    testing::TempProject copy;
    fs::copy(root, copy.root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return remove(copy.root) && tree_text(copy.root) == after;
  };
  // Gives 1 for the finished deletion, 0 for the old state and -1 for a state that is none of the
  // three or that a second pair cannot bring to after. The middle state counts as 1, since the
  // first publication has already taken effect.
  crash_harness::crash_everywhere(seed, remove, [&](const fs::path& root) {
    std::string now = tree_text(root);
    if (now == after) return 1;
    if (now != before && now != middle) return -1;
    if (!completes(root)) return -1;
    return now == before ? 0 : 1;
  });
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
