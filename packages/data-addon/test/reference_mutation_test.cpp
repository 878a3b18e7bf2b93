// The referenceMutation operations through execute: save, create, duplicate, delete, the
// volume operations and clear, with their side records and source windows; the internal patch
// through the action itself; documentEdit and replace reaching reference chapters; the undo of
// a failed change, a failing undo and a failure after the database commit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/content_hash.h"
#include "base/failpoint.h"
#include "base/shared_names.h"
#include "command/execute.h"
#include "execute_reply_support.h"
#include "json/reader.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "reference_mutation_support.h"
#include "project_sql_support.h"
#include "publication/publication.h"
#include "publication/publication_recovery.h"
#include "publication_test_support.h"
#include "reference_mutation/mutation.h"
#include "session/project_context.h"
#include "session/runtime.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using testing::get;
using testing::put;
using testing::run_sql;
using testing::sql_number;
using namespace testing::replies;

using namespace reference_mutation_testing;

// Each test gets a temporary project and one session. All requests of a test go through that
// session, so what one request leaves in the project context, such as a recovery that is due, is
// met by the next.
class ReferenceMutation : public ::testing::Test {
 protected:
  testing::TempProject project;
  SessionState session{std::make_shared<Runtime>(1)};
  fs::path root() const { return project.root; }
  fs::path refs() const { return project.root / "references"; }
  // The command is wrapped with the scope of this project, so callers pass the bare command
  // object. The reply is the raw JSON text, which value_of, code_of and the like take apart.
  std::string run(const std::string& command) {
    return execute_with_retry(session, R"({"scope":)" + crash_harness::scope_of(project.root) + R"(,"command":)" +
                                           command + "}",
                              std::nullopt);
  }
  std::string mutate(const std::string& op, const std::string& input) { return run(mutation(op, input)); }
  // An ASSERT that fails here keeps the test body from running, so the tests may rely on an open
  // project.
  void SetUp() override {
    install_modules();
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
  }
  // The id in the metadata file, not the folder name, ties a folder to a work. That is why the
  // tests can use short folders W and V beside long ids.
  void work(const std::string& folder, const std::string& id, const std::string& title = "Work") {
    put(refs() / folder / ".reference-work.json", metadata(id, title));
  }
  // Needs the open done in SetUp, which puts a context in the map. Taking the first one is enough
  // because a test opens one project in its session.
  ProjectContext& context() { return *session.project_contexts.begin()->second; }
  // An inspection that itself fails is turned into a one-element list, so it counts as something
  // pending and the check fails instead of passing unnoticed.
  bool nothing_pending() {
    return publication::inspect_pending_publications(root()).value_or(std::vector<std::string>{"?"}).empty();
  }
  // file is the path inside work kW, without the id. extra is pasted after the content, so it must
  // begin with a comma; a guard or a second body reaches the request this way.
  std::string save(const std::string& file, const std::string& title, const std::string& content,
                   const std::string& extra = "") {
    return mutate("save", R"({"sourceWorkId":")" + kW + R"(","fileName":)" + q(kW + "/" + file) + R"(,"title":)" +
                              q(title) + R"(,"content":)" + q(content) + extra + "}");
  }
};

// ---- save ------------------------------------------------------------------------------------

TEST_F(ReferenceMutation, SaveRenamesOnATitleChangeAndMovesOrDropsTheWindows) {
  work("W", kW);
  const std::string body = "Body\n";
  struct Case {
    const char* what;
    std::string title, content, extra;
    std::string file_after;  // "" when the chapter stays as it was
    // moves and invalidated are compared as dumped JSON, so the key order counts too.
    // windows_after has the form of window_names: the name with a semicolon, or "" when no row is
    // left.
    std::string moves, invalidated, windows_after;
    bool changed;
  };
  const std::string old_name = kW + "/001-Old.md", new_name = kW + "/001-New.md";
  // Even after a rename the invalidated chapter is reported under its old name; the new name
  // appears in chapterMoves.
  const std::string invalidated_old = R"([{"sourceWorkId":")" + kW + R"(","fileName":")" + old_name + R"("}])";
  const std::string moved = R"([{"from":")" + old_name + R"(","to":")" + new_name + R"("}])";
  // A window row survives when its content hash still fits the text. With the title New and the
  // same body, the row moves to 001-New.md; with the text "Other" it is dropped, renamed or not. A
  // blank title keeps the old name but still saves the text, and " New " is trimmed. The number
  // 001 stays throughout. The identical save reports nothing changed or invalidated.
  const std::vector<Case> cases = {
      {"title only", "New", body, "", "001-New.md", moved, invalidated_old, new_name + ";", true},
      {"title and text", "New", "Other\n", "", "001-New.md", moved, invalidated_old, "", true},
      {"blank title", "  ", "Other\n", "", "001-Old.md", "[]", invalidated_old, "", true},
      {"identical", "Old", body, "", "001-Old.md", "[]", "[]", old_name + ";", false},
      {"guarded by the current hash", " New ", body, R"(,"expectedContentHash":")" + sha256_hex(body) + "\"",
       "001-New.md", moved, invalidated_old, new_name + ";", true},
  };
  for (const Case& c : cases) {
    // An earlier case may have left 001-New.md behind, which would get in the way of the next
    // rename. Removing the folder also takes the metadata, so the work has to be written again.
    fs::remove_all(refs() / "W");
    work("W", kW);
    put(refs() / "W/001-Old.md", body);
    // The row carries the hash of the body just written, so at the start of each case the window
    // fits its chapter.
    ASSERT_TRUE(run_sql(root(), "DELETE FROM reference_identity_source_windows;" +
                                    window_row(kW, "i1", old_name, sha256_hex(body))));
    json::Value receipt = value_of(save("001-Old.md", c.title, c.content, c.extra));
    EXPECT_EQ(receipt.get("changed")->as_bool(), c.changed) << c.what << receipt.dump();
    EXPECT_EQ(receipt.get("chapterMoves")->dump(), c.moves) << c.what;
    EXPECT_EQ(receipt.get("invalidatedChapters")->dump(), c.invalidated) << c.what;
    // A rename counts as a move, not as a removal, so this list stays empty even when the old file
    // is gone.
    EXPECT_EQ(receipt.get("removedFileNames")->dump(), "[]") << c.what;
    EXPECT_EQ(window_names(root()), c.windows_after) << c.what;
    EXPECT_EQ(get(refs() / "W" / c.file_after), c.content) << c.what;
    if (c.file_after != "001-Old.md") {
      EXPECT_FALSE(fs::exists(refs() / "W/001-Old.md")) << c.what;
    }
    // This points into receipt, which therefore has to outlive the checks below.
    const json::Value* chapter = receipt.get("result")->get("chapter");
    EXPECT_EQ(*chapter->get("fileName")->as_string(), kW + "/" + c.file_after) << c.what;
    EXPECT_EQ(*chapter->get("contentHash")->as_string(), sha256_hex(c.content)) << c.what;
    EXPECT_EQ(*chapter->get("sourceWorkTitle")->as_string(), "Work");
    // The chapter lies directly in the work's folder, so the key is there with a JSON null. That
    // differs from an absent key, for which get answers nullptr.
    EXPECT_TRUE(chapter->get("sourceWorkVolumePath")->is_null());
    EXPECT_TRUE(nothing_pending()) << c.what;
  }

  // A stale hash writes nothing and answers the soft conflict.
  put(refs() / "W/001-Old.md", body);
  // The last case ended with the file renamed. Without this removal the check below, that the
  // refused save made no 001-New.md, would fail on the leftover.
  fs::remove(refs() / "W/001-New.md");
  std::string stale = save("001-Old.md", "New", "Changed\n", R"(,"expectedContentHash":")" + sha256_hex("x") + "\"");
  EXPECT_EQ(value_of(stale).get("result")->dump(), R"({"ok":false,"errorCode":"save_conflict"})");
  EXPECT_EQ(value_of(stale).get("changed")->as_bool(), false);
  EXPECT_EQ(get(refs() / "W/001-Old.md"), body);
  EXPECT_FALSE(fs::exists(refs() / "W/001-New.md"));

  // Refusals: no body, both bodies, a missing chapter, a chapter of another work.
  work("V", kV);
  put(refs() / "V/001-A.md", "a");
  // Refusals come in two kinds. A malformed request or an unknown work fails the whole reply and
  // is read with code_of; a missing chapter is a successful reply whose result has ok false, read
  // with value_of.
  EXPECT_EQ(code_of(mutate("save", R"({"sourceWorkId":")" + kW + R"(","fileName":")" + kW + R"(/001-Old.md","title":"T"})")),
            "local_data_invalid_request");
  EXPECT_EQ(code_of(save("001-Old.md", "T", "x", R"(,"contentHtml":"<p>x</p>")")), "local_data_invalid_request");
  EXPECT_EQ(value_of(save("009-None.md", "T", "x")).get("result")->dump(), R"({"ok":false,"errorCode":"not_found"})");
  // The chapter exists, but the id in its name is V's while the request speaks for W. The save
  // refuses it instead of following the file name.
  EXPECT_EQ(code_of(mutate("save", R"({"sourceWorkId":")" + kW + R"(","fileName":")" + kV +
                                       R"(/001-A.md","title":"T","content":"x"})")),
            "reference_not_found");
  // Here the id in the file name belongs to no work of the project. The code is then about the
  // work, although sourceWorkId itself names one that exists.
  EXPECT_EQ(code_of(mutate("save", R"({"sourceWorkId":")" + kW +
                                       R"(","fileName":"11111111-2222-4333-8444-555555555555/001-A.md","title":"T","content":"x"})")),
            "reference_work_not_found");
}

// ---- create and duplicate ------------------------------------------------------------------

TEST_F(ReferenceMutation, CreateAndDuplicateNumberFromTheFolderAndCarryTheCleaningHash) {
  work("W", kW);
  const std::string text = "Alpha\n";
  put(refs() / "W/001-A.md", text);
  // The gap between 001 and 005 tells the numbering rules apart: one past the highest number gives
  // 006, while counting the files would give 003.
  put(refs() / "W/005-B.md", "b");
  // A work without catalog keeps its cleaning receipt in the usage record.
  put(refs() / "W/.reference-usage.json",
      R"({"localCleaningReceipt":{"chapterHashes":{"001-A.md":")" + cleaning_hash("001-A.md", text) + R"("}}})");

  // A volumePath equal to the work id means the work's own folder. The number in the default title
  // is separate from the file number, so the first new chapter is 006-New chapter 1.md.
  json::Value created = value_of(mutate("create", R"({"sourceWorkId":")" + kW + R"(","volumePath":")" + kW + R"("})"));
  const json::Value* chapter = created.get("result")->get("chapter");
  EXPECT_EQ(*chapter->get("fileName")->as_string(), kW + "/006-New chapter 1.md") << created.dump();
  EXPECT_EQ(*chapter->get("title")->as_string(), "New chapter 1");
  // The receipt of a create has no contentHash key at all, unlike the one of a save.
  EXPECT_EQ(chapter->get("contentHash"), nullptr);
  EXPECT_EQ(get(refs() / "W/006-New chapter 1.md"), "");
  // The assignment copies the value out of the parsed document, which is gone at the end of this
  // statement; keeping the pointer from get would leave it dangling.
  json::Value hashes = *parsed(refs() / "W/.reference-usage.json").get("localCleaningReceipt")->get("chapterHashes");
  // An empty chapter also gets an entry in the cleaning receipt: the hash covers the new name and
  // an empty text.
  EXPECT_EQ(*hashes.get("006-New chapter 1.md")->as_string(), cleaning_hash("006-New chapter 1.md", ""));

  // Each copy takes one past the folder's highest number at the time of its call.
  for (const char* expected : {"007-A copy.md", "008-A copy.md"}) {
    json::Value copy = value_of(mutate("duplicate", R"({"sourceWorkId":")" + kW + R"(","fileName":")" + kW +
                                                        R"(/001-A.md","titleSuffix":"copy"})"));
    EXPECT_EQ(*copy.get("result")->get("chapter")->get("fileName")->as_string(), kW + "/" + expected) << copy.dump();
    EXPECT_EQ(get(refs() / "W" / expected), text);
  }
  // The copies of a chapter whose receipt entry matches are recorded as cleaned; a copy of a
  // chapter without an entry is not.
  hashes = *parsed(refs() / "W/.reference-usage.json").get("localCleaningReceipt")->get("chapterHashes");
  // The copy has the text of 001-A.md, but its hash is taken over its own name, so the entry of
  // the original could not simply be repeated.
  EXPECT_EQ(*hashes.get("008-A copy.md")->as_string(), cleaning_hash("008-A copy.md", text));
  value_of(mutate("duplicate", R"({"sourceWorkId":")" + kW + R"(","fileName":")" + kW + R"(/005-B.md","titleSuffix":"x"})"));
  hashes = *parsed(refs() / "W/.reference-usage.json").get("localCleaningReceipt")->get("chapterHashes");
  EXPECT_EQ(hashes.get("009-B x.md"), nullptr);

  // Titles given; a missing volume folder; a missing source chapter.
  json::Value titled = value_of(mutate("create", R"({"sourceWorkId":")" + kW + R"(","volumePath":")" + kW +
                                                     R"(","defaultTitle":" Part ","title":" Opening "})"));
  // The given title wins over defaultTitle and is trimmed. The copies made above took 007 to 009,
  // so the next number is 010.
  EXPECT_EQ(*titled.get("result")->get("chapter")->get("fileName")->as_string(), kW + "/010-Opening.md");
  EXPECT_EQ(value_of(mutate("create", R"({"sourceWorkId":")" + kW + R"(","volumePath":")" + kW + R"(/Nope"})"))
                .get("result")
                ->dump(),
            R"({"ok":false,"errorCode":"write_failed"})");
  // Leaving volumePath out fails the whole reply, while a path to a folder that does not exist, as
  // above, is a soft refusal.
  EXPECT_EQ(code_of(mutate("create", R"({"sourceWorkId":")" + kW + R"("})")), "reference_work_not_found");
  EXPECT_EQ(value_of(mutate("duplicate", R"({"sourceWorkId":")" + kW + R"(","fileName":")" + kW +
                                             R"(/404-X.md","titleSuffix":"c"})"))
                .get("result")
                ->dump(),
            R"({"ok":false,"errorCode":"not_found"})");
}

// ---- delete ----------------------------------------------------------------------------------

TEST_F(ReferenceMutation, DeleteTakesUpToFiveHundredNamesAndCompletesItsFigures) {
  work("W", kW);
  std::string names;
  // One file more than the limit is written, but names lists the first 500. The 501st serves
  // twice: added to the list it breaks the limit, and later it is the last chapter left.
  for (int i = 1; i <= 501; ++i) {
    char file[32];
    // The padding to three digits gives 001-C.md for 1 and 501-C.md for 501, so the file names
    // sort in number order.
    std::snprintf(file, sizeof file, "%03d-C.md", i);
    put(refs() / "W" / file, "t");
    if (i <= 500) names += std::string(names.empty() ? "" : ",") + q(kW + "/" + file);
  }
  // list holds file names that are already quoted and joined by commas; an empty string makes an
  // empty selection.
  auto remove = [&](const std::string& list) {
    return mutate("delete", R"({"sourceWorkId":")" + kW + R"(","selection":{"kind":"files","fileNames":[)" + list + "]}}");
  };
  json::Value refused = value_of(remove(names + "," + q(kW + "/501-C.md")));
  EXPECT_EQ(refused.get("result")->dump(), R"({"ok":false,"errorCode":"reference_invalid_delete_target"})");
  // An empty selection is refused with the same code as one that is too long, instead of
  // succeeding with nothing deleted.
  EXPECT_EQ(value_of(remove("")).get("result")->dump(), R"({"ok":false,"errorCode":"reference_invalid_delete_target"})");
  // 001-C.md was first in the refused list, so its presence shows that the limit was applied
  // before files were removed.
  EXPECT_TRUE(fs::exists(refs() / "W/001-C.md"));

  json::Value deleted = value_of(remove(names));
  const json::Value* result = deleted.get("result");
  EXPECT_EQ(result->get("affectedChapterCount")->as_u64(), 500u) << result->dump();
  EXPECT_EQ(result->get("deletedFileCount")->as_u64(), 500u);
  // Of 501 chapters 500 were named, which leaves 1. The figures describe the work after the
  // deletion.
  EXPECT_EQ(result->get("remainingChapterCount")->as_u64(), 1u);
  // This work has no catalog, so the key is present and null.
  EXPECT_TRUE(result->get("catalogHash")->is_null());
  EXPECT_EQ(deleted.get("removedFileNames")->as_array()->size(), 500u);
  EXPECT_EQ(deleted.get("invalidatedChapters")->as_array()->size(), 500u);
  EXPECT_FALSE(fs::exists(refs() / "W/500-C.md"));

  // The last chapter: none remain.
  json::Value last = value_of(remove(q(kW + "/501-C.md")));
  EXPECT_EQ(last.get("result")->get("remainingChapterCount")->as_u64(), 0u);
  // A content hash is answered even when the work has no chapters left. The check asks for a
  // string and not for a particular value.
  EXPECT_TRUE(last.get("result")->get("contentHash")->as_string() != nullptr);
}

// One work with three catalogued chapters shrinks step by step: c1 goes by its catalog id, c2 by
// its file name, and c3 must outlast the refused requests at the end. Both ways have to keep the
// catalog, its cleaning receipt and the files on disk in step, so later checks depend on the
// earlier deletions.
TEST_F(ReferenceMutation, DeleteByCatalogIdOrByFileRemovesEntryAndFile) {
  work("V", kV);
  for (const char* f : {"001-A.md", "002-B.md", "003-C.md"}) put(refs() / "V" / f, f);
  // The receipt has entries for chapters 1 and 3 but none for 2. Deleting c1 can thus show that
  // its own entry goes and that of 003-C.md stays.
  put(refs() / "V/.reference-catalog.json",
      catalog({catalog_entry("c1", 1, kV + "/001-A.md"), catalog_entry("c2", 2, kV + "/002-B.md"),
               catalog_entry("c3", 3, kV + "/003-C.md")},
              R"(,"cleaning":{"status":"cleaned","sourceHash":")" + std::string(64, 'a') +
                  R"(","updatedAt":1,"chapterHashes":{"001-A.md":")" + std::string(64, 'b') + R"(","003-C.md":")" +
                  std::string(64, 'c') + R"("}})"));
  // Reads the catalog from disk at each call and gives its ids in stored order, so a wrong order
  // shows up as well as a missing entry.
  auto entries = [&] {
    std::string ids;
    json::Value stored = parsed(refs() / "V/.reference-catalog.json");
    for (const json::Value& e : *stored.get("chapters")->as_array())
      ids += *e.get("id")->as_string() + ";";
    return ids;
  };
  // The hash is taken over the parsed JSON, not over the bytes of the file. It is read anew at
  // each call, because every deletion changes the catalog and makes the previous hash stale.
  auto catalog_hash = [&] { return *content_hash_of_json(parsed(refs() / "V/.reference-catalog.json")); };

  // A stale catalog hash is a soft refusal without the completion figures.
  json::Value stale = value_of(mutate("delete", R"({"sourceWorkId":")" + kV +
                                                    R"(","selection":{"kind":"catalog","chapterIds":["c1"],"expectedCatalogHash":"sha256:00"}})"));
  EXPECT_EQ(stale.get("result")->dump(), R"({"ok":false,"errorCode":"catalog_conflict"})");

  // The guard is computed just before the request, so it fits the stored catalog and the deletion
  // may go ahead.
  json::Value by_id = value_of(mutate("delete", R"({"sourceWorkId":")" + kV +
                                                    R"(","selection":{"kind":"catalog","chapterIds":["c1"],"expectedCatalogHash":)" +
                                                    q(catalog_hash()) + "}}"));
  EXPECT_EQ(entries(), "c2;c3;");
  EXPECT_FALSE(fs::exists(refs() / "V/001-A.md"));
  // The answered hash is the one of the catalog after the deletion, so a caller can use it as the
  // guard of its next request.
  EXPECT_EQ(*by_id.get("result")->get("catalogHash")->as_string(), catalog_hash());
  EXPECT_EQ(by_id.get("result")->get("remainingChapterCount")->as_u64(), 2u);
  json::Value cleaning = *parsed(refs() / "V/.reference-catalog.json").get("cleaning")->get("chapterHashes");
  EXPECT_EQ(cleaning.get("001-A.md"), nullptr);
  EXPECT_NE(cleaning.get("003-C.md"), nullptr);

  // The selection may also come as an array: the kind, the list of names and a null in the third
  // place. The shorter form without the third element is refused in InputsDecodeStrictly.
  json::Value by_file = value_of(mutate("delete", R"({"sourceWorkId":")" + kV + R"(","selection":["files",[")" + kV +
                                                      R"(/002-B.md"],null]})"));
  EXPECT_EQ(entries(), "c3;");
  EXPECT_FALSE(fs::exists(refs() / "V/002-B.md"));
  EXPECT_EQ(by_file.get("result")->get("affectedChapterCount")->as_u64(), 1u) << by_file.dump();
  // Deleting by file name changes the catalog too, so this way also has to answer the new hash.
  EXPECT_EQ(*by_file.get("result")->get("catalogHash")->as_string(), catalog_hash());

  // Names that are no chapter of the work, and an unknown id.
  for (const std::string& bad : {kV + "/.hidden/001-A.md", kV + "/003-C.txt", kV + "/404.md", kW + "/003-C.md"})
    EXPECT_EQ(value_of(mutate("delete", R"({"sourceWorkId":")" + kV + R"(","selection":{"kind":"files","fileNames":[)" +
                                            q(bad) + "]}}"))
                  .get("result")
                  ->dump(),
              R"({"ok":false,"errorCode":"not_found"})")
        << bad;
  // The kind may be given by number, and 1 is read as the catalog selection. The request passes
  // without expectedCatalogHash, and the unknown id is what gets refused.
  EXPECT_EQ(value_of(mutate("delete", R"({"sourceWorkId":")" + kV + R"(","selection":{"kind":1,"chapterIds":["zz"]}})"))
                .get("result")
                ->dump(),
            R"({"ok":false,"errorCode":"not_found"})");
  EXPECT_EQ(entries(), "c3;");
}

// ---- volumes ---------------------------------------------------------------------------------

TEST_F(ReferenceMutation, VolumeOperations) {
  work("W", kW);
  put(refs() / "W/Part/001-a.md", "a");
  put(refs() / "W/Part/Inner/001-b.md", "b");
  put(refs() / "W/Part/Inner/002-c.md", "c");
  // The row belongs to a chapter two folders down, so the rename of the outer volume has to reach
  // windows of nested chapters.
  ASSERT_TRUE(run_sql(root(), window_row(kW, "i1", kW + "/Part/Inner/001-b.md", sha256_hex("b"))));
  // fields is the inside of a JSON object without braces; the comma after the work id is added
  // here.
  auto volume = [&](const std::string& op, const std::string& fields) {
    return value_of(mutate(op, R"({"sourceWorkId":")" + kW + "\"," + fields + "}"));
  };

  // The path is sent with a blank on either side and must be trimmed before the folder can be
  // found.
  json::Value renamed = volume("renameVolume", R"("volumePath":" )" + kW + R"(/Part ","newLastSegment":"Book")");
  EXPECT_EQ(renamed.get("changed")->as_bool(), true) << renamed.dump();
  // Each expected pair is searched for in the dumped text, so the order of the moves does not
  // matter. The count of three below rules out extra ones.
  std::string moves = renamed.get("chapterMoves")->dump();
  for (const char* f : {"/001-a.md", "/Inner/001-b.md", "/Inner/002-c.md"})
    EXPECT_NE(moves.find(R"({"from":")" + kW + "/Part" + f + R"(","to":")" + kW + "/Book" + f + "\"}"),
              std::string::npos)
        << moves;
  EXPECT_EQ(renamed.get("chapterMoves")->as_array()->size(), 3u);
  EXPECT_EQ(renamed.get("invalidatedChapters")->as_array()->size(), 3u);
  EXPECT_EQ(get(refs() / "W/Book/Inner/002-c.md"), "c");
  EXPECT_FALSE(fs::exists(refs() / "W/Part"));
  EXPECT_EQ(window_names(root()), kW + "/Book/Inner/001-b.md;");

  // Renaming a volume to the name it already has succeeds without change, instead of failing
  // because the target exists.
  json::Value same = volume("renameVolume", R"("volumePath":")" + kW + R"(/Book","newLastSegment":"Book")");
  EXPECT_EQ(same.get("changed")->as_bool(), false);
  EXPECT_EQ(same.get("chapterMoves")->dump(), "[]");

  // The names are pasted into JSON unquoted by q, so the last one passes two levels of escaping:
  // four backslashes in the source are two in the JSON and one in the decoded name.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"   ", "empty"}, {"a/b", "invalid"}, {".hidden", "invalid"}, {"a\\\\b", "invalid"}};
  for (const auto& [name, code] : names) {
    EXPECT_EQ(volume("createVolume", R"("name":")" + name + R"(","parentVolumePath":")" + kW + "\"").get("result")->dump(),
              R"({"ok":false,"errorCode":")" + code + "\"}")
        << name;
  }
  // The blanks around the name are dropped before the folder is made, and the result gives the
  // name actually used. That makes the plain "Vol" in the next request a duplicate.
  EXPECT_EQ(volume("createVolume", R"("name":" Vol ","parentVolumePath":")" + kW + "\"").get("result")->dump(),
            R"({"ok":true,"name":"Vol"})");
  EXPECT_TRUE(fs::is_directory(refs() / "W/Vol"));
  EXPECT_EQ(volume("createVolume", R"("name":"Vol","parentVolumePath":")" + kW + "\"").get("result")->dump(),
            R"({"ok":false,"errorCode":"exists"})");
  EXPECT_EQ(code_of(mutate("createVolume", R"({"sourceWorkId":")" + kW + R"(","name":"Top"})")),
            "reference_work_not_found");

  // The work's own folder is no volume to delete: the work deletion removes works.
  for (const std::string& top : {kW, " " + kW + " "})
    EXPECT_EQ(volume("deleteVolume", R"("volumePath":)" + q(top)).get("result")->dump(),
              R"({"ok":false,"errorCode":"reference_invalid_delete_target"})");
  // Both spellings of the work id, plain and with blanks around it, were refused above, and the
  // chapters must still be in place.
  EXPECT_EQ(get(refs() / "W/Book/001-a.md"), "a");

  json::Value gone = volume("deleteVolume", R"("volumePath":")" + kW + R"(/Book")");
  // The volume itself holds one chapter and its inner folder two, so the removal of three shows
  // that nested chapters are reported as well.
  EXPECT_EQ(gone.get("removedFileNames")->as_array()->size(), 3u) << gone.dump();
  EXPECT_FALSE(fs::exists(refs() / "W/Book"));
  EXPECT_EQ(window_names(root()), "");
  // The operations must not leave their own working entries in the work's folder.
  for (const auto& entry : fs::directory_iterator(refs() / "W"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".reference-mutation-")) << entry.path();
  EXPECT_EQ(volume("deleteVolume", R"("volumePath":")" + kW + R"(/Book")").get("result")->dump(),
            R"({"ok":false,"errorCode":"not_found"})");
  EXPECT_TRUE(nothing_pending());
}

// ---- clear -----------------------------------------------------------------------------------

TEST_F(ReferenceMutation, ClearEmptiesOneWorkOrAllKeepingTheSourceWhenAsked) {
  work("W", kW, "First");
  work("V", kV, "Second");
  put(refs() / "W/001-a.md", "a");
  put(refs() / "W/Vol/002-b.md", "b");
  // A metadata file inside a volume is not the work's own record. It goes with the volume, while
  // the one directly in the work's folder has to stay.
  put(refs() / "W/Vol/.reference-work.json", "{}");
  // A file that is not a chapter and lies directly in the work's folder survives the clear.
  put(refs() / "W/notes.txt", "kept");
  put(refs() / "W/.reference-catalog.json", catalog({catalog_entry("c1", 1, kW + "/001-a.md")}));
  put(refs() / "W/.reference-files/.files.json", "{}");
  put(refs() / "V/001-x.md", "x");
  // V's catalog lists no chapters although 001-x.md is on disk, so the count of V's cleared
  // chapters can only come from the files.
  put(refs() / "V/.reference-catalog.json", catalog({}));
  // The hash h fits neither text. Windows of a cleared work have to go whatever hash they carry,
  // and those of the other work have to stay.
  ASSERT_TRUE(run_sql(root(), window_row(kW, "i1", kW + "/001-a.md", "h") + window_row(kV, "i1", kV + "/001-x.md", "h")));

  json::Value one = value_of(mutate("clear", R"({"sourceWorkId":")" + kW + R"(","keepSource":true})"));
  // The two are 001-a.md and Vol/002-b.md; notes.txt is not counted.
  EXPECT_EQ(one.get("result")->dump(), R"({"ok":true,"cleared":2})") << one.dump();
  EXPECT_EQ(*one.get("sourceWorkId")->as_string(), kW);
  EXPECT_EQ(one.get("removedFileNames")->dump(), "[\"" + kW + "/001-a.md\",\"" + kW + "/Vol/002-b.md\"]");
  json::Value fresh = parsed(refs() / "W/.reference-catalog.json");
  // With keepSource the catalog is not deleted but started over: the title stays, the chapters are
  // emptied and the status goes from complete back to generating.
  EXPECT_EQ(*fresh.get("discoveryStatus")->as_string(), "generating");
  EXPECT_EQ(fresh.get("chapters")->dump(), "[]");
  EXPECT_EQ(*fresh.get("title")->as_string(), "Source");
  EXPECT_EQ(get(refs() / "W/.reference-usage.json"), "{\n  \"breakdownModelCalls\": 0\n}\n");
  EXPECT_TRUE(fs::exists(refs() / "W/.reference-work.json"));
  EXPECT_EQ(get(refs() / "W/notes.txt"), "kept");
  EXPECT_FALSE(fs::exists(refs() / "W/Vol"));
  EXPECT_FALSE(fs::exists(refs() / "W/.reference-files"));
  for (const auto& entry : fs::directory_iterator(refs() / "W"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".reference-clear-")) << entry.path();
  EXPECT_EQ(window_names(root()), kV + "/001-x.md;");
  EXPECT_EQ(get(refs() / "V/001-x.md"), "x");

  json::Value all = value_of(mutate("clear", R"({"keepSource":true})"));
  // Without a work id every work is cleared. W was emptied just before and adds nothing, so the
  // count is V's one chapter.
  EXPECT_EQ(all.get("result")->dump(), R"({"ok":true,"cleared":1})") << all.dump();
  // The receipt of a clear over all works leaves the key out instead of setting it to null.
  EXPECT_EQ(all.get("sourceWorkId"), nullptr);
  EXPECT_EQ(all.get("changed")->as_bool(), true);
  EXPECT_EQ(all.get("removedFileNames")->dump(), "[\"" + kV + "/001-x.md\"]");
  EXPECT_FALSE(fs::exists(refs() / "V/001-x.md"));
  EXPECT_EQ(parsed(refs() / "V/.reference-catalog.json").get("chapters")->dump(), "[]");
  EXPECT_EQ(*parsed(refs() / "W/.reference-catalog.json").get("discoveryStatus")->as_string(), "generating");
  EXPECT_EQ(window_names(root()), "");

  // Without keepSource no catalog stays.
  value_of(mutate("clear", "{}"));
  // The catalogs still present here are the ones the keepSource clears wrote, so their absence now
  // comes from the missing flag. The works themselves remain with their metadata.
  EXPECT_FALSE(fs::exists(refs() / "V/.reference-catalog.json"));
  EXPECT_FALSE(fs::exists(refs() / "W/.reference-catalog.json"));
  EXPECT_TRUE(fs::exists(refs() / "V/.reference-work.json"));
  EXPECT_TRUE(nothing_pending());
}

// ---- side records ----------------------------------------------------------------------------

TEST_F(ReferenceMutation, MovesCarryMatchingReceiptEntriesAndRunStates) {
  work("W", kW);
  const std::string text = "A text\n";
  // The update is called directly, without the mutation that would move the files. The chapters
  // therefore already lie under their new names, while the records below still speak of the old
  // ones.
  put(refs() / "W/002-A.md", text);
  // The receipt holds 64 letters c for this chapter, which is not the hash of this text, so its
  // entry is the stale one.
  put(refs() / "W/004-C.md", "C text\n");
  put(refs() / "W/.reference-catalog.json",
      catalog({catalog_entry("c1", 1, kW + "/001-A.md"), catalog_entry("c3", 3, kW + "/003-C.md")},
              R"(,"cleaning":{"status":"cleaned","sourceHash":")" + std::string(64, 'a') +
                  R"(","updatedAt":1,"chapterHashes":{"001-A.md":")" + cleaning_hash("001-A.md", text) +
                  R"(","003-C.md":")" + std::string(64, 'c') + R"("}})"));
  // Both run states name the moved chapter and one that no move touches, so the test sees the
  // rewrite as well as the neighbour left alone.
  put(refs() / "W/.reference-profile-run-state.json", profile_run_state(kW + "/001-A.md"));
  put(refs() / "W/.reference-identity-run-state.json", identity_run_state(kW, kW + "/001-A.md"));

  publication::Publication pub = *publication::Publication::open(root());
  std::vector<std::string> warnings;
  auto moved = reference_mutation::update_side_records_for_moves(
      root().string(), kW, {{kW + "/001-A.md", kW + "/002-A.md"}, {kW + "/003-C.md", kW + "/004-C.md"}}, nullptr, pub,
      warnings);
  ASSERT_TRUE(moved) << moved.error().to_value().dump();
  // The commit takes the publication over by move, so pub must not be used afterwards. The second
  // round below opens a new one.
  ASSERT_TRUE(publication::Publication::commit_without_database(std::move(pub)));
  EXPECT_TRUE(warnings.empty());

  json::Value after = parsed(refs() / "W/.reference-catalog.json");
  // The matching entry moves under the new name with a hash over that name; the stale one stays.
  EXPECT_EQ(after.get("cleaning")->get("chapterHashes")->dump(),
            R"({"003-C.md":")" + std::string(64, 'c') + R"(","002-A.md":")" + cleaning_hash("002-A.md", text) + "\"}");
  EXPECT_EQ(*(*after.get("chapters")->as_array())[0].get("fileName")->as_string(), kW + "/002-A.md");
  // The catalog entry follows the file even where the cleaning entry was too stale to move along.
  EXPECT_EQ(*(*after.get("chapters")->as_array())[1].get("fileName")->as_string(), kW + "/004-C.md");
  // The helper writes 4, so any other value shows that the update stamped the catalog again.
  EXPECT_NE(after.get("updatedAt")->as_u64(), 4u);
  EXPECT_EQ(parsed(refs() / "W/.reference-profile-run-state.json").get("run")->get("fileNames")->dump(),
            "[\"" + kW + "/002-A.md\",\"other\"]");
  EXPECT_EQ(parsed(refs() / "W/.reference-identity-run-state.json").get("selectedChapterIds")->dump(),
            "[\"" + kW + "/002-A.md\",\"other.md\"]");

  // A run state that fails its check is left alone and reported.
  put(refs() / "W/.reference-identity-run-state.json", R"({"runId":"r1"})");
  publication::Publication again = *publication::Publication::open(root());
  warnings.clear();
  // This moves the chapter back. The broken run state gives a warning, not an error, so the other
  // records can still follow the move.
  ASSERT_TRUE(reference_mutation::update_side_records_for_moves(root().string(), kW,
                                                                {{kW + "/002-A.md", kW + "/001-A.md"}}, nullptr, again,
                                                                warnings));
  ASSERT_TRUE(publication::Publication::commit_without_database(std::move(again)));
  EXPECT_EQ(warnings, std::vector<std::string>{"reference_run_state_invalid"});
  EXPECT_EQ(get(refs() / "W/.reference-identity-run-state.json"), R"({"runId":"r1"})");
}

// ---- patch -----------------------------------------------------------------------------------

TEST_F(ReferenceMutation, PatchChecksEveryItemBeforeChangingAny) {
  work("W", kW);
  put(refs() / "W/001-a.md", "one");
  put(refs() / "W/002-b.md", "two");
  put(refs() / "W/003-c.md", "three");
  // read is the text the caller believes is on disk; its hash becomes the guard of the item. A
  // content of nullopt asks for the chapter to be deleted.
  auto item = [&](const std::string& file, const std::string& read, std::optional<std::string> content) {
    return reference_mutation::PatchChapter{kW, kW + "/" + file, sha256_hex(read), std::move(content)};
  };
  // The patch is handed over as a C++ value through run_action, not as JSON through a request, so
  // the decoder plays no part here.
  auto run_patch = [&](std::vector<reference_mutation::PatchChapter> items) {
    reference_mutation::Patch patch;
    patch.items = std::move(items);
    return reference_mutation::run_action(context(), root().string(), reference_mutation::Action(std::move(patch)));
  };
  // Success gives "", so an unexpected success fails the comparison with an error code.
  auto code = [](const Result<json::Value>& r) { return r ? std::string() : r.error().error_code; };

  // The limit is looked at before any file: the first item of an allowed patch is read (and
  // found changed), one item more is refused outright.
  std::vector<reference_mutation::PatchChapter> many(100000, item("001-a.md", "stale", "x"));
  // many is copied here because it is needed again. With exactly 100000 items the limit is met and
  // the stale first item decides the outcome.
  EXPECT_EQ(code(run_patch(many)), "reference_content_conflict");
  // This is item 100001. It carries the right hash, but that no longer matters: the size is
  // refused first, which the other error code shows.
  many.push_back(item("001-a.md", "one", "x"));
  EXPECT_EQ(code(run_patch(std::move(many))), "reference_patch_invalid");
  // The same chapter twice is refused even though both items agree with each other and with the
  // file.
  EXPECT_EQ(code(run_patch({item("001-a.md", "one", "same"), item("001-a.md", "one", "same")})), "reference_patch_invalid");
  // A chapter edited on disk since it was read fails the whole patch.
  EXPECT_EQ(code(run_patch({item("001-a.md", "one", "ONE"), item("002-b.md", "two (before an edit)", "TWO")})),
            "reference_content_conflict");
  // The first item was valid on its own. Its text is unchanged because the second one failed the
  // check.
  EXPECT_EQ(get(refs() / "W/001-a.md"), "one");

  // The three items cover the three outcomes: new text, deletion, and text equal to what is
  // stored.
  auto done = run_patch({item("001-a.md", "one", "ONE"), item("002-b.md", "two", std::nullopt), item("003-c.md", "three", "three")});
  ASSERT_TRUE(done) << done.error().to_value().dump();
  EXPECT_EQ(done->get("changed")->as_bool(), true);
  EXPECT_EQ(done->get("removedFileNames")->dump(), "[\"" + kW + "/002-b.md\"]");
  // The changed and the deleted chapter are invalidated, 003-c.md with equal text is not. The
  // result still lists all three items.
  EXPECT_EQ(done->get("invalidatedChapters")->as_array()->size(), 2u) << done->dump();
  EXPECT_EQ(done->get("result")->get("chapters")->as_array()->size(), 3u);
  EXPECT_EQ(get(refs() / "W/001-a.md"), "ONE");
  EXPECT_FALSE(fs::exists(refs() / "W/002-b.md"));
  EXPECT_TRUE(nothing_pending());
}

// ---- callers ---------------------------------------------------------------------------------

TEST_F(ReferenceMutation, DocumentEditAndReplaceWriteThroughTheMutation) {
  work("W", kW);
  put(refs() / "W/001-Old.md", "A cat sat.\n");
  put(refs() / "W/002-Two.md", "Another cat.\n");
  // The window fits the text before the edit, so the edit has to drop it just as a direct save
  // would.
  ASSERT_TRUE(run_sql(root(), window_row(kW, "i1", kW + "/001-Old.md", sha256_hex("A cat sat.\n"))));
  std::string target = R"({"section":"reference","sourceWorkId":")" + kW + R"(","fileName":")" + kW + R"(/001-Old.md"})";
  std::string edit = R"({"operation":"source","action":{"operation":"documentEdit","input":{"target":)" + target +
                     R"(,"edits":[{"oldText":"sat","newText":"slept"}],"maxCodeUnits":1000,"savedBodyMaxCodeUnits":1000,"locale":"en"}}})";
  json::Value edited = value_of(run(edit));
  EXPECT_EQ(get(refs() / "W/001-Old.md"), "A cat slept.\n");
  EXPECT_EQ(edited.get("result")->get("changed")->as_bool(), true) << edited.dump();
  // documentEdit answers the hash with a sha256: prefix, while the receipt of a chapter save has
  // the bare hex digits.
  EXPECT_EQ(*edited.get("result")->get("contentHash")->as_string(), "sha256:" + sha256_hex("A cat slept.\n"));
  EXPECT_EQ(edited.get("invalidatedChapters")->dump(),
            R"([{"sourceWorkId":")" + kW + R"(","fileName":")" + kW + R"(/001-Old.md"}])");
  EXPECT_EQ(window_names(root()), "");
  // A chapter addressed through another work.
  work("V", kV);
  // V exists and so does the chapter, but the chapter belongs to W. documentEdit reports this with
  // its own prefixed code, not with the one of the mutation.
  std::string foreign = R"({"operation":"source","action":{"operation":"documentEdit","input":{"target":{"section":"reference","sourceWorkId":")" +
                        kV + R"(","fileName":")" + kW +
                        R"(/001-Old.md"},"edits":[{"oldText":"cat","newText":"dog"}],"maxCodeUnits":1000,"savedBodyMaxCodeUnits":1000,"locale":"en"}}})";
  EXPECT_EQ(code_of(run(foreign)), "fablewick_agent.reference_chapter_not_found");

  json::Value replaced = value_of(run(
      R"({"operation":"source","action":{"operation":"search","input":{"operation":"replace","input":{"query":"cat","replacement":"owl","options":{"scope":["reference"]},"locale":"en"}}}})"));
  // Each text holds the word once and neither title does: two replacements in two chapters. The
  // refused edit above must not have turned cat into dog.
  EXPECT_EQ(replaced.get("result")->dump(), R"({"replaced":2,"touched":2,"errors":[]})") << replaced.dump();
  EXPECT_EQ(get(refs() / "W/001-Old.md"), "A owl slept.\n");
  EXPECT_EQ(get(refs() / "W/002-Two.md"), "Another owl.\n");
  EXPECT_TRUE(nothing_pending());
}

// A chapter's title is its file name: replace renames the chapters whose titles match (same
// number, a free name when the new one is taken), counts title and text together, keeps a
// title the replacement would blank, and the catalog follows the renamed file.
TEST_F(ReferenceMutation, ReplaceRewritesChapterTitlesThroughTheChapterSave) {
  work("W", kW);
  work("V", kV);
  put(refs() / "W/001-The cat.md", "A cat sat.\n");
  put(refs() / "W/002-Cat tales.md", "No animal here.\n");
  put(refs() / "W/003-Nothing.md", "Nothing.\n");
  put(refs() / "W/004-cat.md", "plain\n");
  // This file already has the name that 004-cat.md would get, so the renamed chapter has to become
  // 004-owl (1).md and this one must keep its text.
  put(refs() / "W/004-owl.md", "taken\n");
  put(refs() / "W/Vol/005-cat.md", "x\n");
  put(refs() / "W/.reference-catalog.json", catalog({catalog_entry("c1", 1, kW + "/001-The cat.md")}));
  put(refs() / "V/001-cat.md", "cat\n");
  // extra lands inside the inner input after the locale, so it has to start with a comma. The
  // tests use it to limit the replace to one work.
  auto replace = [&](const std::string& query, const std::string& replacement, const std::string& extra = "") {
    return value_of(run(R"({"operation":"source","action":{"operation":"search","input":{"operation":"replace","input":{"query":)" +
                        q(query) + R"(,"replacement":)" + q(replacement) +
                        R"(,"options":{"scope":["reference"]},"locale":"en")" + extra + "}}}}"));
  };
  // Only work W: V's chapter keeps its name and text.
  json::Value replaced = replace("cat", "owl", R"(,"referenceSourceWorkId":")" + kW + "\"");
  // The count is 2 for The cat (title and text) and 1 each for the titles Cat tales, cat under 004
  // and cat in Vol, 5 in all over 4 chapters. Cat tales matches although its first letter is a
  // capital.
  EXPECT_EQ(replaced.get("result")->dump(), R"({"replaced":5,"touched":4,"errors":[]})") << replaced.dump();
  const std::vector<std::pair<std::string, std::string>> files = {
      {"W/001-The owl.md", "A owl sat.\n"}, {"W/002-owl tales.md", "No animal here.\n"}, {"W/003-Nothing.md", "Nothing.\n"},
      {"W/004-owl (1).md", "plain\n"},      {"W/004-owl.md", "taken\n"},              {"W/Vol/005-owl.md", "x\n"},
      {"V/001-cat.md", "cat\n"}};
  for (const auto& [file, text] : files) EXPECT_EQ(get(refs() / file), text) << file;
  for (const char* gone : {"W/001-The cat.md", "W/002-Cat tales.md", "W/004-cat.md", "W/Vol/005-cat.md"})
    EXPECT_FALSE(fs::exists(refs() / gone)) << gone;
  // at(0) is the single entry c1. Its file name has to follow the rename, otherwise the catalog
  // would point to a file that is gone.
  EXPECT_EQ(*parsed(refs() / "W/.reference-catalog.json").get("chapters")->as_array()->at(0).get("fileName")->as_string(),
            kW + "/001-The owl.md");

  // A title the replacement would leave blank stays, uncounted; the text is still replaced.
  json::Value blanked = replace("cat", "", R"(,"referenceSourceWorkId":")" + kV + "\"");
  // The title cat would become empty and is left out of the count; the one match in the text
  // remains.
  EXPECT_EQ(blanked.get("result")->dump(), R"({"replaced":1,"touched":1,"errors":[]})") << blanked.dump();
  EXPECT_EQ(get(refs() / "V/001-cat.md"), "\n");
  EXPECT_TRUE(nothing_pending());
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(ReferenceMutation, AFailureAfterStagingLeavesNoTraceAndAFailingUndoSaysSo) {
  work("W", kW);
  put(refs() / "W/001-Old.md", "Body\n");
  // The catalog cannot be read: the side-record step fails after the new file was staged.
  put(refs() / "W/.reference-catalog.json", "{broken");
  std::string reply = save("001-Old.md", "New", "Changed\n");
  // The code is the one of the unreadable catalog, so the original cause reaches the caller when
  // the undo succeeds.
  EXPECT_EQ(code_of(reply), "local_data_invalid_json") << reply;
  EXPECT_EQ(get(refs() / "W/001-Old.md"), "Body\n");
  EXPECT_FALSE(fs::exists(refs() / "W/001-New.md"));
  EXPECT_TRUE(nothing_pending());
  // The publications folder may be missing or empty; what must not remain is an entry of the
  // undone change.
  EXPECT_FALSE(fs::exists(project.publications()) && !fs::is_empty(project.publications()));

  // Another program writes the chapter after it was staged: the undo cannot put it back.
  failpoint::act_at("publication.change.after", [&] { put(refs() / "W/001-Old.md", "editor\n"); });
  // The title stays Old, so this save rewrites the same file the other program is about to touch.
  // The catalog is still broken, which makes the save fail after staging and start its undo.
  reply = save("001-Old.md", "Old", "Changed\n");
  // Disarmed at once so that the action cannot run again during a later request.
  failpoint::disarm();
  EXPECT_EQ(code_of(reply), "reference_mutation_recovery_failed") << reply;
  json::Value details = *reply_of(reply).get("details");
  EXPECT_FALSE(details.get("rollbackError")->as_string()->empty());
  // The undo did not complete, so the caller is told that files may have changed and must not take
  // the failure as having had no effect.
  EXPECT_EQ(details.get("mutationMayHaveOccurred")->as_bool(), true);
  // The code names the failed undo, while the message still begins with the error that started it.
  EXPECT_TRUE(message_of(reply).starts_with("local_data_invalid_json")) << reply;
}

// Once the database commit is through, a failure can no longer be undone, so the change has to be
// completed. The test forces such a failure, checks that it is remembered as pending, and lets the
// next request finish it. It then does the same inside a replace over several chapters.
TEST_F(ReferenceMutation, AFailureAfterTheCommitIsFinishedBeforeTheNextRequest) {
  work("W", kW);
  put(refs() / "W/001-Old.md", "Body\n");
  failpoint::arm("reference_mutation.publication_commit_fails");
  std::string reply = save("001-Old.md", "New", "Body\n");
  failpoint::disarm();
  EXPECT_EQ(code_of(reply), "local_data_io_failed") << reply;
  EXPECT_EQ(reply_of(reply).get("details")->get("mutationMayHaveOccurred")->as_bool(), true);
  // This flag in the project context is what the failure leaves for the following request; it has
  // to be cleared again once the publication is complete.
  EXPECT_TRUE(context().publication_recovery_due);
  EXPECT_FALSE(nothing_pending());

  // The next request completes the publication first.
  json::Value next = value_of(save("001-New.md", "New", "Body\n"));
  // Title and text equal what the failed save asked for. Finding nothing to change shows that
  // 001-New.md was already in place when this save looked at it.
  EXPECT_EQ(next.get("changed")->as_bool(), false) << next.dump();
  EXPECT_TRUE(nothing_pending());
  EXPECT_FALSE(context().publication_recovery_due);
  EXPECT_FALSE(fs::exists(refs() / "W/001-Old.md"));
  EXPECT_EQ(get(refs() / "W/001-New.md"), "Body\n");

  // A replace stops at such a failure: the next chapter is not written while the first may
  // still be staged.
  put(refs() / "W/002-Two.md", "Body two\n");
  // The failpoint has to be armed again, as it was disarmed after the first save.
  failpoint::arm("reference_mutation.publication_commit_fails");
  json::Value replaced = value_of(run(
      R"({"operation":"source","action":{"operation":"search","input":{"operation":"replace","input":{"query":"Body","replacement":"Text","options":{"scope":["reference"]},"locale":"en"}}}})"));
  failpoint::disarm();
  // The chapter whose write failed is reported as an error and not counted as replaced, and there
  // is no entry for 002-Two.md.
  EXPECT_EQ(replaced.get("result")->dump(),
            R"({"replaced":0,"touched":0,"errors":[{"kind":"reference","errorCode":"local_data_io_failed","title":"New"}]})");
  EXPECT_EQ(get(refs() / "W/002-Two.md"), "Body two\n");
  // This request has to finish the interrupted write of the replace first, after which nothing may
  // be left pending.
  value_of(save("001-New.md", "New", "Text\n"));
  EXPECT_TRUE(nothing_pending());
}

// The table sends raw action objects and checks whether they decode, not whether they succeed. No
// work is set up, so an accepted request may well fail later with another error.
TEST_F(ReferenceMutation, InputsDecodeStrictly) {
  struct Case {
    std::string action;
    bool accepted;
  };
  // This is a member without braces, to be pasted into an input object; further members follow it
  // after a comma.
  const std::string s = R"("sourceWorkId":")" + kW + "\"";
  // An operation can be a name, a name with an empty object as its value, or the first element of
  // an array as a number, where 9 is deleteVolume and 10 is refused. A number under the operation
  // key is refused. Null differs by field: refused for keepSource, accepted for the content of a
  // save. sourceChapterCounts takes whole numbers from 0 up.
  const std::vector<Case> cases = {
      {R"({"operation":"clear","input":{}})", true},
      {R"({"operation":"clear","input":{"keepSource":null}})", false},
      {R"({"input":{)" + s + R"(,"volumePath":")" + kW + R"(/x"},"operation":"deleteVolume"})", true},
      {R"({"operation":{"deleteVolume":{}},"input":{)" + s + R"(,"volumePath":")" + kW + R"(/x"}})", true},
      {R"({"operation":{"deleteVolume":1},"input":{)" + s + R"(,"volumePath":"x"}})", false},
      {R"({"operation":"clear"})", false},
      {R"([9,{)" + s + R"(,"volumePath":")" + kW + R"(/x"}])", true},
      {R"([10,{}])", false},
      {R"(["deleteVolume",[")" + kW + R"(","x"]])", false},
      {R"({"operation":"create","input":{)" + s + R"(,"fileName":"x"}})", false},
      {R"({"operation":"delete","input":{)" + s + R"(,"selection":{"kind":"volume","fileNames":[]}}})", false},
      {R"({"operation":"delete","input":{)" + s + R"(,"selection":{"fileNames":["a"]}}})", false},
      {R"({"operation":"split","input":{)" + s + R"(,"fileName":"f","segments":[]}})", false},
      {R"({"operation":"save","input":{)" + s + R"(,"fileName":"f","title":"t","content":null}})", true},
      {R"({"operation":9,"input":{)" + s + R"(,"volumePath":"x"}})", false},
      {R"({"operation":"replaceChapters","input":{)" + s +
           R"(,"chapters":[{"title":"a"},["b",null,null,"text",null]],"sourceChapterCounts":[2,0,5],"locale":"en"}})",
       true},
      {R"({"operation":"replaceChapters","input":{)" + s + R"(,"chapters":[["b","text"]],"locale":"en"}})", false},
      {R"({"operation":"replaceChapters","input":{)" + s + R"(,"chapters":[],"sourceChapterCounts":[2,-1],"locale":"en"}})",
       false},
      {R"({"operation":"replaceChapters","input":{)" + s + R"(,"chapters":[],"sourceChapterCounts":[1.5],"locale":"en"}})",
       false},
      {R"({"operation":"split","input":{)" + s + R"(,"fileName":"f","expectedContentHash":"h","segments":[["t","b"]]}})",
       true},
      {R"({"operation":"delete","input":{)" + s + R"(,"selection":["files",["a"]]}})", false},
      {R"({"operation":"delete","input":{)" + s + R"(,"selection":{"kind":2,"fileNames":[]}}})", false},
  };
  for (const Case& c : cases) {
    std::string reply = run(R"({"operation":"source","action":{"operation":"referenceMutation","input":)" + c.action + "}}");
    // Decoding refusals name what they refuse; the engine's refusal of a save without a body
    // carries no message.
    bool refused = code_of(reply) == "local_data_invalid_request" && !message_of(reply).empty();
    // For example, a save with null content gets the invalid request code but an empty message, so
    // refused is false and it counts as decoded.
    EXPECT_EQ(!refused, c.accepted) << c.action << " -> " << reply;
  }
  // With expectedContentHash present the empty list gets past decoding, and the split itself
  // refuses it with its own code. In the table the same empty list without that hash fails
  // earlier.
  EXPECT_EQ(code_of(mutate("split", R"({)" + s + R"(,"fileName":"f","expectedContentHash":"h","segments":[]})")),
            "reference_split_invalid");
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
