// Crash safety of author evidence sync: a child running the sync on a scanned project is
// killed with SIGKILL at every failpoint hit on its way; the next request must find the
// evidence index and the story facts both as before the run or both as after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "modules.h"
#include "plotline/plotline.h"
#include "project_crash_harness.h"
#include "project_seed_support.h"
#include "project_sql_support.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::crash_everywhere;
using crash_harness::execute;
using testing::put;
using testing::run_sql;
using testing::sql_text;

std::string doc(const std::string& id, const std::string& title, const std::string& body) {
  return "---\nid: " + id + "\n---\n# " + title + "\n\n" + body + "\n";
}

bool seed(const fs::path& root) {
  put(root / "characters/li.md", doc("k1", "Li", "A swordsman."));
  put(root / "characters/wang.md", doc("k2", "Wang", "A merchant."));
  put(root / "worldviews/town.md", doc("w1", "Old Town", "The gate."));
  put(root / "scenes/gate.md", doc("s1", "Gate", "Rain."));
  put(root / "plotlines/.plotline.json",
      R"({"lanes":[{"id":"la","name":"Main","folderName":"A"}],"beats":[{"id":"b1","laneId":"la","title":"Arrival",)"
      R"("fileName":"b1.md"}],"revision":1,"updatedAt":0})");
  put(root / "plotlines/A/b1.md", "Li arrives.\n");
  put(root / "settings/agents.md", "# Guidelines\n\nPlain.\n");
  put(root / "settings/story.md", "# Core\n\nA quest.\n");
  // Stored in its canonical form first, so that the run itself rewrites no file.
  if (!plotline::load_plotline(root.string(), false)) return false;
  if (!crash_harness::create_project(root)) return false;
  if (!execute(root, R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en","action":)"
                     R"({"operation":"indexJob","input":{"job":{"operation":"full_scan",)"
                     R"("sections":["characters","worldview","scene"]}}}}}})")
           .starts_with(R"({"ok":true)"))
    return false;
  return run_sql(root,
                 "INSERT INTO story_facts(id,kind,text,status,source_authority,confidence,source_section,"
                 "source_doc_id,source_title,source_hash,created_at,updated_at) VALUES ('f1','world','x',"
                 "'confirmed','imported',1,'characters','k1','Li','h',1,1)");
}

TEST(AuthorEvidenceCrash, TheIndexAndThePurgedFactsAreOldOrNewTogether) {
  install_modules();
  auto change = [](const fs::path& root) {
    return execute(root, R"({"operation":"project","action":{"operation":"syncAuthorEvidence"}})") ==
           R"({"ok":true,"value":{"skippedSources":[]}})";
  };
  crash_everywhere(seed, change, [](const fs::path& root) {
    const std::string state =
        sql_text(root, "SELECT COUNT(*) FROM evidence_index") + "/" + sql_text(root, "SELECT COUNT(*) FROM story_facts");
    return state == "0/1" ? 0 : state == "7/0" ? 1 : -1;
  });
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
