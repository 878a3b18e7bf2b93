// Replacing a work's chapters (from text and from a guarded staged import) and splitting a
// chapter with the later chapters renumbered, through execute.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/failpoint.h"
#include "reference_mutation/mutation.h"
#include "reference_mutation_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

using namespace reference_mutation_testing;
using namespace testing::replies;
using testing::run_sql;

// Each request goes through crash_harness::execute with just the project's folder, and the tests
// then compare the reply with the files and rows found on disk.
class ReferenceReplaceSplit : public ::testing::Test {
 protected:
  testing::TempProject project;
  fs::path root() const { return project.root; }
  fs::path folder() const { return project.root / "references/W"; }
  std::string mutate(const std::string& op, const std::string& input) {
    return crash_harness::execute(project.root, mutation(op, input));
  }
  // The chapters are ready-made JSON objects joined by commas. The extra text is spliced in behind
  // the array, so it must be empty or begin with a comma.
  std::string replace(const std::string& chapters, const std::string& extra = "") {
    return mutate("replaceChapters",
                  R"({"sourceWorkId":")" + kW + R"(","chapters":[)" + chapters + "]" + extra + R"(,"locale":"en"})");
  }
  // Each segment's body is its title followed by " body", so a test can tell from a file's bytes
  // which segment it came from.
  std::string split(const std::string& file, const std::string& hash, const std::vector<std::string>& titles) {
    std::string segments;
    for (const std::string& t : titles) segments += std::string(segments.empty() ? "" : ",") + R"({"title":)" + q(t) + R"(,"body":)" + q(t + " body") + "}";
    return mutate("split", R"({"sourceWorkId":")" + kW + R"(","fileName":)" + q(kW + "/" + file) +
                               R"(,"expectedContentHash":)" + q(hash) + R"(,"segments":[)" + segments + "]}");
  }
  // The work folder's visible entries and .reference-files, as "name=bytes" lines.
  std::string files() const {
    std::string out;
    for (auto& [path, bytes] : crash_harness::tree_of(folder()))
      if (!path.ends_with(".reference-list-cache.json") && !path.ends_with(".reference-work.json") &&
          !path.ends_with(".reference-usage.json"))
        out += path + "=" + bytes + "\n";
    return out;
  }
  void SetUp() override {
    install_modules();
    ASSERT_EQ(crash_harness::execute(root(), R"({"operation":"open","createIfMissing":true})"), crash_harness::kOpened);
    // Written after the project is opened. Without this record the folder W would have chapters
    // but no work id for the requests to name.
    put(folder() / ".reference-work.json", metadata(kW, "Work"));
  }
};

std::string md(const std::string& title, const std::string& text) {
  return R"({"title":)" + q(title) + R"(,"markdown":)" + q(text) + "}";
}

TEST_F(ReferenceReplaceSplit, ReplaceFromTextNumbersInInputOrder) {
  put(folder() / "001-Old.md", "old");
  put(folder() / "Vol/002-Inner.md", "inner");
  // The titles are given as C, A, B, so numbering by input order cannot be mistaken for sorting by
  // title. The fourth chapter has HTML with nothing but a space in it, and its plain text is used
  // instead.
  json::Value receipt = value_of(replace(md("C", "c") + "," + md("A", "a") + "," + md("B", "b") + "," +
                                         R"({"title":"H","html":"<p> </p>","plainText":"plain words"})"));
  EXPECT_EQ(receipt.get("result")->dump(), R"({"ok":true,"chaptersAdded":4})");
  EXPECT_EQ(receipt.get("changed")->as_bool(), true);
  // The order of the removed names is left open, so both orders are accepted.
  const std::string removed = receipt.get("removedFileNames")->dump();
  EXPECT_TRUE(removed == R"([")" + kW + R"(/001-Old.md",")" + kW + R"(/Vol/002-Inner.md"])" ||
              removed == R"([")" + kW + R"(/Vol/002-Inner.md",")" + kW + R"(/001-Old.md"])")
      << removed;
  EXPECT_EQ(receipt.get("warnings")->dump(), "[]");
  // Both old chapters are gone, including the one in the subfolder, and numbering starts again at
  // 001.
  EXPECT_EQ(files(), "001-C.md=c\n002-A.md=a\n003-B.md=b\n004-H.md=plain words\n");

  // Refusals change nothing.
  struct Case {
    const char* what;
    std::string chapters, extra, code;
  };
  // Three kinds of refusal: a guard that cannot be decoded is an invalid request, a request that
  // decodes but contradicts itself is an invalid import, and a well-formed guard whose staged
  // files are gone is expired. The last case also shows that a guard may be given as an array in
  // place of an object.
  const std::vector<Case> cases = {
      {"markdown and html", R"({"title":"X","markdown":"m","html":"<p>h</p>"})", "", "reference_import_invalid"},
      {"plain text alone", R"({"title":"X","plainText":"p"})", "", "reference_import_invalid"},
      {"no text", R"({"title":"X"})", "", "reference_import_invalid"},
      {"staged without a guard", R"({"title":"X","stagedFileId":"file-1"})", "", "reference_import_invalid"},
      {"no chapters", "", "", "reference_import_invalid"},
      {"counts without a guard", md("X", "x"), R"(,"sourceChapterCounts":[1])", "reference_import_invalid"},
      {"a guard that is no record", md("X", "x"), R"(,"stagedGuard":{"importId":"x"})", "local_data_invalid_request"},
      {"a guard with a key too many", md("X", "x"),
       R"(,"stagedGuard":{"importId":"x","manifestHash":"h","files":[],"more":1})", "local_data_invalid_request"},
      {"a guard by position, its import gone", md("X", "x"),
       R"(,"stagedGuard":[")" + kImportId + R"(","h",[["file-1","h"]]])", "reference_import_expired"},
  };
  // Taken after the successful replacement, so each refusal is compared with the four new
  // chapters.
  const std::string before = files();
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(replace(c.chapters, c.extra)), c.code) << c.what;
    EXPECT_EQ(files(), before) << c.what;
  }
  // Only the work kW was set up, so a request for kV finds nothing to replace.
  EXPECT_EQ(code_of(mutate("replaceChapters", R"({"sourceWorkId":")" + kV + R"(","chapters":[)" + md("X", "x") +
                                                  R"(],"locale":"en"})")),
            "reference_not_found");
}

// A chapter whose span cache cannot be prepared is still written, with one warning, and its
// cache rows are undone while the other chapter's stay.
TEST_F(ReferenceReplaceSplit, AFailedSpanPreparationIsAWarning) {
  // With the argument 1 the failure strikes the second chapter: the one span row left at the end
  // belongs to 001-A.md.
  failpoint::arm("reference_mutation.span_preparation_fails", 1);
  json::Value receipt = value_of(replace(md("A", "a text.") + "," + md("B", "b text.")));
  failpoint::disarm();
  EXPECT_EQ(receipt.get("warnings")->dump(), R"(["reference_cache_invalid:span preparation failed"])");
  EXPECT_EQ(files(), "001-A.md=a text.\n002-B.md=b text.\n");
  EXPECT_EQ(testing::sql_number(root(), "SELECT count(*) FROM reference_candidate_chapter_spans WHERE "
                                        "chapter_file_name = '" + kW + "/001-A.md'"), 1);
  // The total equals the count for 001-A.md, so no row of 002-B.md was left behind.
  EXPECT_EQ(testing::sql_number(root(), "SELECT count(*) FROM reference_candidate_chapter_spans"), 1);
}

TEST_F(ReferenceReplaceSplit, AStagedImportMovesItsSourcesAndRemovesTheStagingFolder) {
  // This text and the older import both contain "old", which the search near the end of the test
  // uses to show that neither survived.
  put(folder() / "001-Old.md", "old");
  put(folder() / ".reference-files/old.txt", "older import");
  // The names test how kept files are called: two that differ only by letter case, one with a
  // double extension and one made of dots alone.
  const std::string guard = stage_import(
      root(), kW, {{"Notes.TXT", "first file"}, {"notes.txt", "second"}, {"archive.tar.gz", "third"}, {"...", "fourth"}});
  // The second chapter has text of its own but stands between the two staged ones. It is counted
  // with the first file, hence [2,1,0,0] for three chapters from four files.
  const std::string chapters = R"({"title":"One","stagedFileId":"file-1"},)" + md("Two", "two") + "," +
                               R"({"title":"Three","stagedFileId":"file-2"})";
  // Empty counts leave the member out altogether, which is allowed when a guard is given.
  auto with = [&](const std::string& counts) {
    return R"(,"stagedGuard":)" + guard + (counts.empty() ? "" : R"(,"sourceChapterCounts":)" + counts);
  };
  const std::string before = files();
  // These counts add up to 4 for three chapters. The next ones add up to 3 but cover only three of
  // the four files, so the sum and the length are both checked.
  EXPECT_EQ(code_of(replace(chapters, with("[2,2,0,0]"))), "reference_import_invalid");
  EXPECT_EQ(code_of(replace(chapters, with("[2,1,0]"))), "reference_import_invalid");
  // The guard lists four files, so file-9 names none of them.
  EXPECT_EQ(code_of(replace(R"({"title":"X","stagedFileId":"file-9"})", with(""))), "reference_import_invalid");
  // A staged text edited after the guard was computed.
  put(staging_folder(root()) / "file-2.md", "edited");
  // The counts are right this time, so the edited text is the only cause of the refusal.
  EXPECT_EQ(code_of(replace(chapters, with("[2,1,0,0]"))), "reference_content_conflict");
  // Putting the old bytes back makes the guard match again: it depends on the content and not on
  // when the file was written.
  put(staging_folder(root()) / "file-2.md", "second");
  EXPECT_EQ(files(), before);
  // A refused import can be tried again, because its staging folder is still in place. Only the
  // successful call below uses it up.
  EXPECT_TRUE(fs::exists(staging_folder(root())));

  json::Value receipt = value_of(replace(chapters, with("[2,1,0,0]")));
  EXPECT_EQ(receipt.get("result")->dump(), R"({"ok":true,"chaptersAdded":3})");
  EXPECT_FALSE(fs::exists(staging_folder(root())));
  const std::string shown = files();
  // The chapters hold the staged texts, while the uploaded source bytes are kept apart under
  // .reference-files.
  EXPECT_NE(shown.find("001-One.md=first file\n002-Two.md=two\n003-Three.md=second\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(".reference-files/Notes.txt=bytes of Notes.TXT\n"), std::string::npos) << shown;
  // Notes.TXT became Notes.txt, because extensions are put in lower case. That name counts as
  // taken for notes.txt too, since letter case is ignored in the comparison.
  EXPECT_NE(shown.find(".reference-files/notes (2).txt=bytes of notes.txt\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(".reference-files/archive.tar.gz=bytes of archive.tar.gz\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(".reference-files/file=bytes of ...\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("old"), std::string::npos) << shown;
  json::Value listed = parsed(folder() / ".reference-files/.files.json");
  const json::Array& entries = *listed.as_array();
  ASSERT_EQ(entries.size(), 4u);
  std::vector<std::string> names;
  for (const json::Value& e : entries) names.push_back(*e.get("name")->as_string());
  // The entries follow the order of the import and not the alphabet, so the chapter counts can be
  // matched to them by position.
  EXPECT_EQ(names, (std::vector<std::string>{"Notes.txt", "notes (2).txt", "archive.tar.gz", "file"}));
  EXPECT_EQ(entries[0].get("chapterCount")->as_u64(), 2u);
  EXPECT_EQ(entries[1].get("chapterCount")->as_u64(), 1u);
  // The first and the last entry carry the same time, so it is the time of the import and not of
  // each file.
  EXPECT_EQ(entries[0].get("importedAt")->as_u64(), entries[3].get("importedAt")->as_u64());
  // Name, chapter count and import time are the whole entry.
  EXPECT_EQ(entries[0].as_object()->size(), 3u);

  // The import is consumed: a second application finds it expired.
  EXPECT_EQ(code_of(replace(chapters, with(""))), "reference_import_expired");
}

// Two files for three chapters: the counts must say so. Without uploaded source files nothing
// is kept, but the staging folder still goes.
TEST_F(ReferenceReplaceSplit, ChapterCountsFollowTheGuardedFiles) {
  const std::string guard = stage_import(root(), kW, {{"a.md", "first"}, {"b.md", "second"}}, false);
  const std::string chapters = R"({"title":"One","stagedFileId":"file-1"},)" + md("Two", "two") + "," +
                               R"({"title":"Three","stagedFileId":"file-2"})";
  auto with = [&](const std::string& counts) {
    return R"(,"stagedGuard":)" + guard + R"(,"sourceChapterCounts":)" + counts;
  };
  // The sum of 4 does not fit three chapters. The folder checked next must survive this refusal,
  // or the corrected request after it would find the import expired.
  EXPECT_EQ(code_of(replace(chapters, with("[2,2]"))), "reference_import_invalid");
  EXPECT_TRUE(fs::exists(staging_folder(root())));
  EXPECT_EQ(value_of(replace(chapters, with("[2,1]"))).get("result")->dump(), R"({"ok":true,"chaptersAdded":3})");
  // No .reference-files line appears here, since the import was staged without uploaded files.
  EXPECT_EQ(files(), "001-One.md=first\n002-Two.md=two\n003-Three.md=second\n");
  EXPECT_FALSE(fs::exists(staging_folder(root())));
}

TEST(ReferenceSourceFileNames, AreSafeAndUniqueByLetterCase) {
  // Shared by all the cases, so their order matters: the third "notes" gets (3) only because the
  // first two came before it. The test adds nothing itself, so the function has to record each
  // name it makes.
  std::vector<std::string> taken;
  // Only the last part of a name is its extension. It is put in lower case, loses characters such
  // as "-" and "!", and is cut to ten characters. Dots at either end go, and a name with nothing
  // left becomes "file".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Notes.TXT", "Notes.txt"},        {"notes.txt", "notes (2).txt"},   {"NOTES.txt", "NOTES (3).txt"},
      {"archive.tar.gz", "archive.tar.gz"}, {"...", "file"},             {".hidden", "hidden"},
      {"a.b-c!", "a.bc"},                 {"name.", "name"},               {"x.ABCDEFGHIJKLM", "x.abcdefghij"},
      {"a/b.md", ""},
  };
  for (const auto& [given, expected] : cases) {
    std::string made = reference_mutation::unique_source_file_name(given, taken);
    // For a name with a slash the exact result is left open. What counts is that the result cannot
    // reach into another folder.
    if (given == "a/b.md") {
      EXPECT_EQ(made.find('/'), std::string::npos) << made;
      continue;
    }
    EXPECT_EQ(made, expected) << given;
  }
}

TEST_F(ReferenceReplaceSplit, SplitRenumbersLaterChaptersHighestFirst) {
  struct Case {
    const char* what;
    std::string first_title;
    // The expected order is part of the check. Every number after the split one rises by the
    // number of segments less one, here 2. With both 006-X.md and 008-X.md in a folder, moving the
    // lower one first would put it on a name still in use, so the highest goes first.
    std::string moves;  // "from>to" joined by " "
    std::string after;
  };
  // When the first title matches the old name, the split chapter keeps its file and no move is
  // reported for it. Otherwise its rename follows those of the later chapters. 004-Z.md is never
  // touched.
  const std::vector<Case> cases = {
      {"first keeps the name", "A", "010-Y.md>012-Y.md 006-X.md>008-X.md",
       "004-Z.md=z\n005-A.md=A body\n006-B.md=B body\n007-C.md=C body\n008-X.md=x\n012-Y.md=y\n"},
      {"first renamed", "Opening", "010-Y.md>012-Y.md 006-X.md>008-X.md 005-A.md>005-Opening.md",
       "004-Z.md=z\n005-Opening.md=Opening body\n006-B.md=B body\n007-C.md=C body\n008-X.md=x\n012-Y.md=y\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from the same four chapters, so the folder left by the previous case has to
    // go first.
    fs::remove_all(folder());
    put(folder() / ".reference-work.json", metadata(kW, "Work"));
    for (auto [file, text] : std::vector<std::pair<std::string, std::string>>{
             {"004-Z.md", "z"}, {"005-A.md", "a"}, {"006-X.md", "x"}, {"010-Y.md", "y"}})
      put(folder() / file, text);
    // The rows live outside the work folder and survive its removal, so they are deleted
    // separately before the two are added again.
    ASSERT_TRUE(run_sql(root(), "DELETE FROM reference_identity_source_windows;" +
                                    window_row(kW, "i1", kW + "/010-Y.md", sha256_hex("y")) +
                                    window_row(kW, "i2", kW + "/005-A.md", sha256_hex("a"))));
    // The hash of the current text must come along, or the split is refused as a conflict.
    json::Value receipt = value_of(split("005-A.md", sha256_hex("a"), {c.first_title, "B", "C"}));
    std::string moves;
    // Cuts the work id and its slash from each path, which leaves the bare file names used in the
    // table.
    for (const json::Value& m : *receipt.get("chapterMoves")->as_array())
      moves += (moves.empty() ? "" : " ") + m.get("from")->as_string()->substr(kW.size() + 1) + ">" +
               m.get("to")->as_string()->substr(kW.size() + 1);
    EXPECT_EQ(moves, c.moves) << c.what;
    EXPECT_EQ(files(), c.after) << c.what;
    EXPECT_EQ(receipt.get("result")->get("fileNames")->dump(),
              R"([")" + kW + "/005-" + c.first_title + R"(.md",")" + kW + R"(/006-B.md",")" + kW + R"(/007-C.md"])")
        << c.what;
    // The split chapter, then the old names of the renumbered ones.
    std::string invalidated;
    for (const json::Value& i : *receipt.get("invalidatedChapters")->as_array())
      invalidated += i.get("fileName")->as_string()->substr(kW.size() + 1) + " ";
    // The same in both cases: the split chapter counts as invalidated even when its file name
    // stays.
    EXPECT_EQ(invalidated, "005-A.md 010-Y.md 006-X.md ") << c.what;
    // Item i2 rests on a window in the split chapter, whose text is now spread over three files.
    // Item i1 rests on 010-Y.md, which only changed its name.
    EXPECT_EQ(receipt.get("lostEvidence")->dump(), R"(["i2"])") << c.what;
    // The renumbered chapter keeps its windows under its new name; the split one loses them.
    EXPECT_EQ(window_names(root()), kW + "/012-Y.md;") << c.what;
  }
}

TEST_F(ReferenceReplaceSplit, SplitOfAnUnnumberedChapterAndRefusals) {
  put(folder() / "prologue.md", "p");
  put(folder() / "012-L.md", "l");
  put(folder() / "12-A.md", "two digits");
  json::Value receipt = value_of(split("prologue.md", sha256_hex("p"), {"A", "B"}));
  // The highest number in the folder is 012, so a chapter without a number gives 013 and 014. The
  // prefix of 12-A.md has only two digits and does not count.
  EXPECT_EQ(receipt.get("result")->get("fileNames")->dump(),
            R"([")" + kW + R"(/013-A.md",")" + kW + R"(/014-B.md"])");
  // The old file is reported as moved to the first of the new ones, and 014-B.md appears only in
  // the result.
  EXPECT_EQ(receipt.get("chapterMoves")->dump(),
            R"([{"from":")" + kW + R"(/prologue.md","to":")" + kW + R"(/013-A.md"}])");
  EXPECT_FALSE(fs::exists(folder() / "prologue.md"));
  EXPECT_EQ(get(folder() / "12-A.md"), "two digits");

  // A two-digit prefix is no number: nothing after it is renumbered, and the next free number
  // goes to the new chapters; a name already taken gets a "(1)".
  receipt = value_of(split("12-A.md", sha256_hex("two digits"), {"B", "C"}));
  EXPECT_EQ(receipt.get("result")->get("fileNames")->dump(),
            R"([")" + kW + R"(/015-B.md",")" + kW + R"(/016-C.md"])");
  // The "1" is not at the start of the name, so it is no chapter number. The value returned is
  // 2^53 - 1, which puts such a file behind every three-digit one when sorted by number.
  EXPECT_EQ(reference_mutation::chapter_number_of_file_name("abc-1.md"), 9007199254740991.0);
  // Two chapters share the number 020. Splitting the first into R and S asks for the name
  // 020-R.md, which the second already has.
  put(folder() / "020-Q.md", "q");
  put(folder() / "020-R.md", "same number, other title");
  receipt = value_of(split("020-Q.md", sha256_hex("q"), {"R", "S"}));
  EXPECT_EQ(receipt.get("result")->get("fileNames")->dump(),
            R"([")" + kW + R"(/020-R (1).md",")" + kW + R"(/021-S.md"])");
  // The other chapter keeps both its name and its text, because only numbers above the split one
  // are raised and an existing file is not overwritten.
  EXPECT_EQ(get(folder() / "020-R.md"), "same number, other title");

  const std::string before = files();
  // The hash is right here, so the single segment is the reason for the refusal: a split needs at
  // least two.
  EXPECT_EQ(code_of(split("013-A.md", sha256_hex("A body"), {"Only"})), "reference_split_invalid");
  // Two segments and an existing file leave the wrong hash as the only cause. The next request
  // names a file that does not exist, so its hash never matters.
  EXPECT_EQ(code_of(split("013-A.md", sha256_hex("wrong"), {"X", "Y"})), "reference_content_conflict");
  EXPECT_EQ(code_of(split("099-None.md", sha256_hex("x"), {"X", "Y"})), "reference_not_found");
  EXPECT_EQ(files(), before);
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
