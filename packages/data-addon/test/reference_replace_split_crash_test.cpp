// Kills at every step of a staged import applied as twenty chapters and of a split with the
// later chapters renumbered: chapters, kept source files, catalog, window rows and the staging
// folder reopen all old or all new.
#include <gtest/gtest.h>

#include <memory>

#include "reference_mutation_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

using namespace reference_mutation_testing;
using testing::run_sql;

// The project state with the staging folder, and without the import time of ".files.json",
// which comes from the clock.
std::string with_staging(const fs::path& root) {
  std::string out;
  for (auto& [path, bytes] : crash_harness::tree_of(root)) {
    // The list cache is left out, so its presence or its bytes cannot make two project states
    // differ.
    if (path.ends_with(".reference-list-cache.json")) continue;
    std::string shown = bytes;
    if (path.ends_with(".files.json")) {
      json::Value v = *json::parse(bytes);
      // With the time left in, two runs of the same import would give different new states, and a
      // correct recovery would compare as unequal.
      for (json::Value& entry : *v.as_array()) entry.as_object()->shift_remove("importedAt");
      shown = v.dump();
    }
    out += path + "=" + shown + "\n";
  }
  // A finished import has no staging folder and adds no lines here. A partly removed one would
  // show the files that are left, which matches neither state.
  if (fs::exists(staging_folder(root)))
    for (auto& [path, bytes] : crash_harness::tree_of(staging_folder(root))) out += "staged:" + path + "=" + bytes + "\n";
  return out + "windows:" + window_names(root);
}

TEST(ReferenceReplaceSplitCrash, AStagedImportAppliedAsTwentyChapters) {
  // The guard is known only once the seed has staged the files, so the two lambdas share one
  // string: the seed fills it and the change reads it afterwards.
  auto guard = std::make_shared<std::string>();
  auto seed = seeded([guard](const fs::path& root) {
    put(root / "references/W/.reference-work.json", metadata(kW, "Work"));
    put(root / "references/W/001-Old.md", "old");
    // One old chapter lies in a subfolder, so the replacement has to clear more than the top level
    // of the work folder.
    put(root / "references/W/Vol/002-Inner.md", "inner");
    // The source file of an earlier import, which the new import replaces. The two new ones,
    // Book.txt and book.TXT, differ only by letter case, so their kept names would clash.
    put(root / "references/W/.reference-files/old.txt", "an older import");
    put(root / "references/W/.reference-catalog.json", catalog({catalog_entry("c1", 1, kW + "/001-Old.md")}));
    run_sql(root, window_row(kW, "i1", kW + "/001-Old.md", sha256_hex("old")));
    *guard = stage_import(root, kW, {{"Book.txt", "staged text"}, {"book.TXT", "more"}});
  });
  auto change = [guard](const fs::path& root) {
    std::string chapters;
    // Chapters 1 to 10 take their text from the first staged file and 11 to 20 bring their own.
    // The counts [10,10] give one number for each staged file and add up to the 20 chapters.
    for (int i = 1; i <= 20; ++i)
      chapters += (i == 1 ? "" : ",") +
                  (i <= 10 ? R"({"title":"S)" + std::to_string(i) + R"(","stagedFileId":"file-1"})"
                           : R"({"title":"T)" + std::to_string(i) + R"(","markdown":"text )" + std::to_string(i) + "\"}");
    std::string reply = crash_harness::execute(
        root, mutation("replaceChapters", R"({"sourceWorkId":")" + kW + R"(","chapters":[)" + chapters +
                                              R"(],"stagedGuard":)" + *guard +
                                              R"(,"sourceChapterCounts":[10,10],"locale":"en"})"));
    // Only the start of the reply is compared, since the rest of the receipt is not what this test
    // is about.
    return reply.starts_with(R"({"ok":true,"value":{"result":{"ok":true,"chaptersAdded":20})");
  };
  crash_harness::crash_between_states(seed, change, with_staging);
}

TEST(ReferenceReplaceSplitCrash, ASplitWithRenumbering) {
  auto seed = seeded([](const fs::path& root) {
    put(root / "references/W/.reference-work.json", metadata(kW, "Work"));
    // One chapter before the split one and two after it, with a gap between 006 and 010, so both
    // an untouched and a renumbered chapter are present.
    for (auto [file, text] : std::vector<std::pair<std::string, std::string>>{
             {"004-Z.md", "z"}, {"005-A.md", "a"}, {"006-X.md", "x"}, {"010-Y.md", "y"}})
      put(root / "references/W" / file, text);
    // Three segments add two numbers, so 006 becomes 008 and 010 becomes 012. The catalog, the run
    // state and the window rows name chapters that are split or moved, so each must change
    // together with the files.
    put(root / "references/W/.reference-catalog.json",
        catalog({catalog_entry("c1", 1, kW + "/005-A.md"), catalog_entry("c2", 2, kW + "/010-Y.md")}));
    put(root / "references/W/.reference-identity-run-state.json", identity_run_state(kW, kW + "/006-X.md"));
    run_sql(root, window_row(kW, "i1", kW + "/010-Y.md", sha256_hex("y")) +
                      window_row(kW, "i2", kW + "/005-A.md", sha256_hex("a")));
  });
  // The first title differs from the old name, so 005-A.md is renamed too and does not merely get
  // new text.
  crash_harness::crash_between_states(
      seed,
      changed_by("split", R"({"sourceWorkId":")" + kW + R"(","fileName":")" + kW + R"(/005-A.md","expectedContentHash":")" +
                              sha256_hex("a") +
                              R"(","segments":[{"title":"Opening","body":"o"},{"title":"B","body":"b"},{"title":"C","body":"c"}]})"),
      project_state);
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
