// Crash safety of the worldview action's writes that move files and rows together: a rename
// that moves a map folder, the deletion of a map holding three entries, and the section reset.
// A child doing the change is killed at every failpoint hit; the next request must find the
// files, the quarantine and the section cache all as before or all as after.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "json/reader.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "project_seed_support.h"
#include "publication_test_support.h"
#include "project_sql_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::get;
using testing::put;

// The input is spliced in as raw JSON and not quoted, so callers pass a complete object; for a
// mutation that object holds its own "action" object.
std::string worldview(const std::string& operation, const std::string& input) {
  return R"({"operation":"source","action":{"operation":"worldview","input":{"operation":")" + operation +
         R"(","input":)" + input + "}}}";
}

std::string cached_rows(const fs::path& root) { return testing::cached_documents(root, "worldview_cache"); }

// What each seeded project looked like, by its root: the file tree, the cached rows and the map id.
struct Seeded {
  crash_harness::Tree tree;
  std::string rows;
  std::string map_id;
};
// Filled by seed and read back by root string when a change needs the map id or is_old compares
// states. It lives in process memory, so a child process sees a record only if it was forked after
// seed ran.
std::map<std::string, Seeded>& seeded() {
  static std::map<std::string, Seeded> all;
  return all;
}

constexpr std::string_view kAudit = ".fablewick-recovery/worldview-map-sidecars/sidecar-quarantine-audit.jsonl";

bool seed(const fs::path& root) {
  if (!crash_harness::create_project(root)) return false;
  std::string made = execute(root, worldview("mutate", R"({"action":{"type":"create","title":"North"}})"));
  auto reply = json::parse(made);
  if (!reply || !reply->get("value")) return false;
  std::string id = *reply->get("value")->get("config")->get("activeMapId")->as_string();
  // The ids come out as wa, wb and wc, which the row and deletedDocIds checks of the tests spell
  // out.
  for (const char* name : {"a", "b", "c"})
    put(root / "worldviews/North" / (std::string(name) + ".md"),
        std::string("---\nid: w") + name + "\n---\n\n# " + name + "\n\nText.\n");
  // The entries were written straight to disk, so a reconcile of the section has to bring them
  // into worldview_cache.
  std::string scanned = execute(
      root,
      R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en","action":{"operation":"reconcile","input":{"section":"worldview"}}}}})");
  if (scanned.find(R"("ok":true)") == std::string::npos) return false;
  // Taken after the scan, so whatever the scan wrote belongs to the old state.
  seeded()[root.string()] = {crash_harness::tree_of(root), cached_rows(root), id};
  // Without cached rows the row half of the old-or-new check would prove nothing, so an empty
  // cache makes the seed fail.
  return cached_rows(root).size() > 0;
}

bool is_old(const fs::path& root) {
  const Seeded& s = seeded()[root.string()];
  // The audit file is looked up by itself: a quarantine record left behind rules out the old state
  // even when tree and rows match the seed.
  return crash_harness::tree_of(root) == s.tree && cached_rows(root) == s.rows && !fs::exists(root / kAudit);
}

TEST(WorldviewActionCrash, ARenameThatMovesTheFolderIsOldOrNew) {
  install_modules();
  // The result is 0 for the old state, 1 for the new one and -1 for a mixture of both.
  auto classify = [](const fs::path& root) -> int {
    if (is_old(root)) return 0;
    auto index = get(root / "worldviews/.worldview.yaml");
    if (fs::exists(root / "worldviews/North") || !index || index->find("\"Far North\"") == std::string::npos) return -1;
    for (const char* name : {"a.md", "b.md", "c.md", ".map.json", ".map.yaml"})
      if (!fs::exists(root / "worldviews/Far North" / name)) return -1;
    // The rows have to name the new folder as well: files that moved while their rows still say
    // worldviews/North give -1.
    if (cached_rows(root) != "wa=worldviews/Far North/a.md\nwb=worldviews/Far North/b.md\nwc=worldviews/Far North/c.md\n")
      return -1;
    return 1;
  };
  crash_harness::crash_everywhere(seed, [](const fs::path& root) {
    std::string id = seeded()[root.string()].map_id;
    std::string reply = execute(root, worldview("mutate", R"({"action":{"type":"rename","mapId":")" + id +
                                                              R"(","title":"Far North"}})"));
    return reply.find(R"("ok":true)") != std::string::npos;
  }, classify);
}

TEST(WorldviewActionCrash, DeletingAMapWithThreeEntriesIsOldOrNew) {
  install_modules();
  auto classify = [](const fs::path& root) -> int {
    if (is_old(root)) return 0;
    auto index = get(root / "worldviews/.worldview.yaml");
    auto audit = get(root / kAudit);
    if (fs::exists(root / "worldviews/North") || !index || index->find("\"maps\": []") == std::string::npos) return -1;
    // Exactly one newline rules out a missing record, a record cut off before its end and a second
    // record from a repeated removal.
    if (!cached_rows(root).empty() || !audit || std::count(audit->begin(), audit->end(), '\n') != 1) return -1;
    auto line = json::parse(audit->substr(0, audit->size() - 1));
    if (!line || !line->get("quarantineRelativePaths")) return -1;
    // The paths are relative to the project root. A record whose sidecar is not at the place it
    // names is a mixture.
    for (const json::Value& q : *line->get("quarantineRelativePaths")->as_array())
      if (!fs::exists(root / *q.as_string())) return -1;
    return 1;
  };
  crash_harness::crash_everywhere(seed, [](const fs::path& root) {
    std::string id = seeded()[root.string()].map_id;
    std::string reply = execute(root, worldview("mutate", R"({"action":{"type":"delete","mapId":")" + id + R"("}})"));
    return reply.find(R"("deletedDocIds":["wa","wb","wc"])") != std::string::npos;
  }, classify);
}

TEST(WorldviewActionCrash, ClearingTheSectionIsOldOrNew) {
  install_modules();
  auto classify = [](const fs::path& root) -> int {
    if (is_old(root)) return 0;
    if (!cached_rows(root).empty()) return -1;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(root / "worldviews")) left.insert(e.path().filename().string());
    // These two files may be there or not. Once they are set aside the index must be the one name
    // left, so a surviving map folder gives -1.
    left.erase(".fablewick-root.json");
    left.erase(".documents.json");
    if (left != std::set<std::string>{".worldview.yaml"}) return -1;
    auto index = get(root / "worldviews/.worldview.yaml");
    if (!index || index->find("\"maps\": []") == std::string::npos) return -1;
    return 1;
  };
  crash_harness::crash_everywhere(seed, [](const fs::path& root) {
    std::string reply = execute(root, worldview("clear", R"({"locale":"en"})"));
    // The quote after the colon demands a string; a null trashPath does not count as success.
    return reply.find(R"("trashPath":")") != std::string::npos;
  }, classify);
}

}  // namespace
}  // namespace data

#endif
