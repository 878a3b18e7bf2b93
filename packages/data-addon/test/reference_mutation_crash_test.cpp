// Kills at every step of the reference mutations: a save with a rename, a deletion from a
// catalogued work, a volume rename and deletion, a clear, a duplicate and a replace (of a text
// and of a title); the project
// reopens with chapter files, catalog, run states and window rows all old or all new.
#include <gtest/gtest.h>

#include "reference_mutation_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

using namespace reference_mutation_testing;
using testing::run_sql;

// The chapter's path is held in five places here: the file itself, both run states, the catalog
// and a window row. A rename has to move all five together, because a kill that left one behind
// would leave a record naming a chapter that is no longer there.
TEST(ReferenceMutationCrash, SaveWithARename) {
  auto seed = seeded([](const fs::path& root) {
    put(root / "references/W/.reference-work.json", metadata(kW, "Work"));
    put(root / "references/W/001-Old.md", "Body\n");
    put(root / "references/W/.reference-identity-run-state.json", identity_run_state(kW, kW + "/001-Old.md"));
    put(root / "references/W/.reference-profile-run-state.json", profile_run_state(kW + "/001-Old.md"));
    put(root / "references/W/.reference-catalog.json", catalog({catalog_entry("c1", 1, kW + "/001-Old.md")}));
    // The row carries the digest of exactly the bytes written to the chapter, so row and text
    // agree before the change starts.
    run_sql(root, window_row(kW, "i1", kW + "/001-Old.md", sha256_hex("Body\n")));
  });
  // Inside the raw string the \n stays a JSON escape, which decodes to the same newline the seed
  // wrote. The body is therefore "Body\n" before and after, and the title is the part that
  // differs. The title is sent bare, without the "001-" number or the ".md" ending that fileName
  // carries.
  crash_harness::crash_between_states(
      seed,
      changed_by("save", R"({"sourceWorkId":")" + kW + R"(","fileName":")" + kW +
                             R"(/001-Old.md","title":"New","content":"Body\n"})"),
      project_state);
}

TEST(ReferenceMutationCrash, DeleteOfThreeChaptersOfACataloguedWork) {
  auto seed = seeded([](const fs::path& root) {
    put(root / "references/V/.reference-work.json", metadata(kV, "Work"));
    std::vector<std::string> entries;
    // The counter feeds the file name, the text, the catalog id and the order at once: i = 3 gives
    // 001-style name "003-C.md", text "text 3" and entry "c3". The fixed "00" prefix keeps three
    // digits only while i stays below 10.
    for (int i = 1; i <= 4; ++i) {
      std::string file = "00" + std::to_string(i) + "-C.md";
      put(root / "references/V" / file, "text " + std::to_string(i));
      entries.push_back(catalog_entry("c" + std::to_string(i), i, kV + "/" + file));
      run_sql(root, window_row(kV, "i1", kV + "/" + file, "h"));
    }
    put(root / "references/V/.reference-catalog.json", catalog(entries));
  });
  // Selecting c1, c2 and c4 leaves c3 as the one survivor, with removed chapters on both sides of
  // it. Several files, entries and rows go in one request, so a kill can fall between two chapters
  // as well as between two stores.
  crash_harness::crash_between_states(
      seed,
      changed_by("delete", R"({"sourceWorkId":")" + kV + R"(","selection":{"kind":"catalog","chapterIds":["c1","c2","c4"]}})"),
      project_state);
}

// The records point at two depths under the volume: the identity state at Part/Inner/001-b.md, the
// profile state and the window row at Part/001-a.md. Handling only the volume's direct children
// would miss the first. The request names the volume by its full path but gives the new name as a
// last segment alone.
TEST(ReferenceMutationCrash, RenameVolume) {
  auto seed = seeded([](const fs::path& root) {
    put(root / "references/W/.reference-work.json", metadata(kW, "Work"));
    put(root / "references/W/Part/001-a.md", "a");
    put(root / "references/W/Part/Inner/001-b.md", "b");
    put(root / "references/W/.reference-identity-run-state.json", identity_run_state(kW, kW + "/Part/Inner/001-b.md"));
    put(root / "references/W/.reference-profile-run-state.json", profile_run_state(kW + "/Part/001-a.md"));
    run_sql(root, window_row(kW, "i1", kW + "/Part/001-a.md", sha256_hex("a")));
  });
  crash_harness::crash_between_states(
      seed, changed_by("renameVolume", R"({"sourceWorkId":")" + kW + R"(","volumePath":")" + kW + R"(/Part","newLastSegment":"Book"})"),
      project_state);
}

TEST(ReferenceMutationCrash, Clear) {
  auto seed = seeded([](const fs::path& root) {
    put(root / "references/W/.reference-work.json", metadata(kW, "Work"));
    put(root / "references/W/001-a.md", "a");
    put(root / "references/W/Vol/002-b.md", "b");
    put(root / "references/W/Vol/Inner/003-c.md", "c");
    // A file that is not a chapter sits beside one inside the volume, so the folder Vol still has
    // content once its chapters are gone.
    put(root / "references/W/Vol/notes.txt", "stays");
    // The uploaded source lives in a dot folder of its own, apart from the chapters; the request
    // below sets keepSource for it.
    put(root / "references/W/.reference-files/book.txt", "uploaded");
    put(root / "references/W/.reference-catalog.json", catalog({catalog_entry("c1", 1, kW + "/001-a.md")}));
    put(root / "references/W/.reference-identity-run-state.json", identity_run_state(kW, kW + "/001-a.md"));
    run_sql(root, window_row(kW, "i1", kW + "/001-a.md", "h"));
  });
  // The moves of the files and of ".reference-files" are journalled as one batch.
  crash_harness::crash_between_states(seed, changed_by("clear", R"({"sourceWorkId":")" + kW + R"(","keepSource":true})"),
                                      project_state);
}

// The chapter 001-top.md lies outside Part and shows that the deletion is bounded by the volume.
// The window row belongs to the nested chapter, so rows must be found below the volume's
// subfolders too.
TEST(ReferenceMutationCrash, DeleteVolume) {
  auto seed = seeded([](const fs::path& root) {
    put(root / "references/W/.reference-work.json", metadata(kW, "Work"));
    put(root / "references/W/001-top.md", "t");
    put(root / "references/W/Part/001-a.md", "a");
    put(root / "references/W/Part/Inner/001-b.md", "b");
    run_sql(root, window_row(kW, "i1", kW + "/Part/Inner/001-b.md", sha256_hex("b")));
  });
  crash_harness::crash_between_states(
      seed, changed_by("deleteVolume", R"({"sourceWorkId":")" + kW + R"(","volumePath":")" + kW + R"(/Part"})"),
      project_state);
}

TEST(ReferenceMutationCrash, DuplicateIntoACleanedWork) {
  auto seed = seeded([](const fs::path& root) {
    put(root / "references/W/.reference-work.json", metadata(kW, "Work"));
    put(root / "references/W/001-A.md", "A text");
    // The second argument is a raw JSON fragment that opens with a comma, because it continues an
    // object which already has members. Its chapterHashes are keyed by the bare file name, not by
    // the path with the work id, and each hash is computed from name and text together. A copy has
    // the same text under another name, so the original's entry can't simply serve for it.
    put(root / "references/W/.reference-catalog.json",
        catalog({catalog_entry("c1", 1, kW + "/001-A.md")},
                R"(,"cleaning":{"status":"cleaned","sourceHash":")" + std::string(64, 'a') +
                    R"(","updatedAt":1,"chapterHashes":{"001-A.md":")" + cleaning_hash("001-A.md", "A text") + R"("}})"));
  });
  crash_harness::crash_between_states(
      seed, changed_by("duplicate", R"({"sourceWorkId":")" + kW + R"(","fileName":")" + kW + R"(/001-A.md","titleSuffix":"copy"})"),
      project_state);
}

// A replace rewrites a reference chapter through the chapter patch.
TEST(ReferenceMutationCrash, ReplaceInAReferenceChapter) {
  // "cat" occurs once in the text and not in the file name, so this replace leaves the path alone
  // and changes the content, whose digest the window row holds.
  auto seed = seeded([](const fs::path& root) {
    put(root / "references/W/.reference-work.json", metadata(kW, "Work"));
    put(root / "references/W/001-A.md", "A cat sat.\n");
    run_sql(root, window_row(kW, "i1", kW + "/001-A.md", sha256_hex("A cat sat.\n")));
  });
  auto change = [](const fs::path& root) {
    std::string reply = crash_harness::execute(
        root,
        R"({"operation":"source","action":{"operation":"search","input":{"operation":"replace","input":{"query":"cat","replacement":"owl","options":{"scope":["reference"]},"locale":"en"}}}})");
    // The change counts as done only if this exact run of characters is in the reply: one document
    // touched and an empty error list, adjacent and in this order. A change in the reply's member
    // order or spacing would make it return false.
    return reply.find(R"("touched":1,"errors":[])") != std::string::npos;
  };
  crash_harness::crash_between_states(seed, change, project_state);
}

// A replace that matches a chapter's title renames the file through the chapter save; the
// catalog and the window rows follow the new name. (One chapter: a replace is all-or-nothing
// per document, not across documents.)
TEST(ReferenceMutationCrash, ReplaceInAReferenceChapterTitle) {
  auto seed = seeded([](const fs::path& root) {
    put(root / "references/W/.reference-work.json", metadata(kW, "Work"));
    put(root / "references/W/001-The cat.md", "A cat sat.\n");
    // This chapter has no "cat" in its name or text, so it must come through untouched and isn't
    // counted in the reply.
    put(root / "references/W/002-Other.md", "Unchanged text.\n");
    put(root / "references/W/.reference-catalog.json", catalog({catalog_entry("c1", 1, kW + "/001-The cat.md")}));
    run_sql(root, window_row(kW, "i1", kW + "/001-The cat.md", sha256_hex("A cat sat.\n")));
  });
  auto change = [](const fs::path& root) {
    std::string reply = crash_harness::execute(
        root,
        R"({"operation":"source","action":{"operation":"search","input":{"operation":"replace","input":{"query":"cat","replacement":"owl","options":{"scope":["reference"]},"locale":"en"}}}})");
    // Two replacements in one touched document: one in the title "The cat", one in the body "A cat
    // sat." Checking both numbers proves that the title matched, since a body-only replace would
    // report 1 and never reach the rename.
    return reply.find(R"("replaced":2,"touched":1,"errors":[])") != std::string::npos;
  };
  crash_harness::crash_between_states(seed, change, project_state);
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
