// Kills at every step of a repair's fix step (two chapters of a catalogued work with a cleaning
// receipt rewritten by one patch) and of a cleaning's removal (one chapter rewritten, one
// removed): the project reopens with chapters, records and window rows all old or all new.
#include <gtest/gtest.h>

#include "reference_mutation_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

using namespace reference_mutation_testing;
using testing::run_sql;

// Three issue ids over two chapters go into one request, so a kill can land between the two file
// rewrites or between a file and the records about it.
TEST(ReferenceRepairCrash, ApplyFixesOverTwoChapters) {
  const std::string a = "A\xEF\xBF\xBD text\x07\n", b = "B\x01 text\n";
  auto seed = seeded([&](const fs::path& root) {
    put(root / "references/W/.reference-work.json", metadata(kW, "Work"));
    put(root / "references/W/001-A.md", a);
    put(root / "references/W/002-B.md", b);
    // The cleaning receipt holds a hash for 001-A.md alone, taken from its text before the fix, so
    // the rewrite of that chapter also touches what the receipt describes.
    put(root / "references/W/.reference-catalog.json",
        catalog({catalog_entry("c1", 1, kW + "/001-A.md"), catalog_entry("c2", 2, kW + "/002-B.md")},
                R"(,"cleaning":{"status":"cleaned","sourceHash":")" + std::string(64, 'a') +
                    R"(","updatedAt":1,"chapterHashes":{"001-A.md":")" + cleaning_hash("001-A.md", a) + R"("}})"));
    run_sql(root, window_row(kW, "i1", kW + "/001-A.md", sha256_hex(a)));
    run_sql(root, window_row(kW, "i1", kW + "/002-B.md", sha256_hex(b)));
  });
  // Builds an issue id without a scan: the hash of path, text hash and kind, joined by newlines. A
  // changed text therefore gives a different id.
  auto id = [](const std::string& file, const std::string& text, const std::string& kind) {
    return sha256_hex(kW + "/" + file + "\n" + sha256_hex(text) + "\n" + kind);
  };
  // The two ids of 001-A.md stand on either side of the one for 002-B.md, so the fixes have to be
  // gathered by chapter: three issues, two changed files.
  std::string input = R"({"issueIds":[")" + id("001-A.md", a, "replacement_character") + R"(",")" +
                      id("002-B.md", b, "control_character") + R"(",")" + id("001-A.md", a, "control_character") +
                      R"("],"locale":"en"})";
  auto change = [input](const fs::path& root) {
    std::string reply = crash_harness::execute(root, testing::source_action("referenceRepair", "applyFixes", input));
    return reply.find(R"("result":{"ok":true,"fixedIssueCount":3,"changedFileCount":2})") != std::string::npos;
  };
  crash_harness::crash_between_states(seed, change, project_state);
}

TEST(ReferenceRepairCrash, CleaningRemoval) {
  const std::string a = "Alpha [ad]\n", b = "[ad]\n", c = "Gamma\n";
  auto seed = seeded([&](const fs::path& root) {
    put(root / "references/W/.reference-work.json", metadata(kW, "Work"));
    put(root / "references/W/001-A.md", a);
    put(root / "references/W/002-B.md", b);
    put(root / "references/W/003-C.md", c);
    run_sql(root, window_row(kW, "i1", kW + "/001-A.md", sha256_hex(a)));
    run_sql(root, window_row(kW, "i1", kW + "/002-B.md", sha256_hex(b)));
  });
  // The source hash covers a NUL, the name, a NUL and the text for each chapter in order. The NULs
  // are built as one-character strings because a literal "\0" converted to a string is empty, and
  // "\0" written directly before "001" would be read as the octal escape \000.
  std::string whole = sha256_hex(std::string(1, '\0') + "001-A.md" + std::string(1, '\0') + a + std::string(1, '\0') +
                                 "002-B.md" + std::string(1, '\0') + b + std::string(1, '\0') + "003-C.md" +
                                 std::string(1, '\0') + c);
  auto expected = [](const std::string& file, const std::string& title, const std::string& text) {
    return R"({"fileName":")" + kW + "/" + file + R"(","title":")" + title + R"(","contentHash":")" + sha256_hex(text) +
           R"("})";
  };
  // All three chapters are listed with the hashes of their old text, but only two are changed.
  // 001-A.md keeps "Alpha", while 002-B.md is left with a lone newline, which is the case that
  // removes a chapter. The \n inside the raw strings is a JSON escape, decoded by the reader of
  // the request.
  std::string input = R"({"sourceWorkId":")" + kW + R"(","expectedSourceHash":")" + whole + R"(","expectedChapters":[)" +
                      expected("001-A.md", "A", a) + "," + expected("002-B.md", "B", b) + "," + expected("003-C.md", "C", c) +
                      R"(],"changedChapters":[{"fileName":")" + kW + R"(/001-A.md","content":"Alpha\n"},{"fileName":")" + kW +
                      R"(/002-B.md","content":"\n"}],"locale":"en"})";
  auto change = [input](const fs::path& root) {
    std::string reply = crash_harness::execute(root, testing::source_action("referenceCleaning", "applyRemoval", input));
    return reply.find(R"("changed":true)") != std::string::npos;
  };
  crash_harness::crash_between_states(seed, change, project_state);
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
