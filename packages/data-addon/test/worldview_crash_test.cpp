// Crash safety of a worldview entry created with a pin: the document, the map manifest, the
// index and the map's sidecar are written in one publication. A child doing the creation is
// killed at every failpoint hit; the next request must find none of it or all of it, and the
// section cache agreeing with the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

std::string create_command(const std::string& extra) {
  return R"({"operation":"source","action":{"operation":"fileMutation","input":{"operation":"createDocument","input":)"
         R"({"section":"worldview","defaultTitle":"Entry","locale":"en","palette":["#123456"],"title":"Harbour")" +
         extra + "}}}}";
}

bool seed(const fs::path& root) {
  put(root / "worldviews/.worldview.yaml",
      R"({"schemaVersion":2,"kind":"worldview-index","revision":4,"activeMapId":"north","hiddenAssets":[],)"
      R"("maps":[{"id":"north","title":"North","path":"North","order":0}],"updatedAt":0})");
  put(root / "worldviews/North/.map.yaml", R"({"schemaVersion":1,"kind":"worldview-map","items":[],"updatedAt":0})");
  put(root / "worldviews/North/.map.json",
      R"({"schemaVersion":1,"kind":"worldview-map-visual","mapId":"north","image":{"assetPath":null},)"
      R"("placements":{"old":{"x":0.1,"y":0.1}},"updatedAt":0})");
  if (!crash_harness::create_project(root)) return false;
  // A refused creation runs the section check, which puts the hand-written manifests into
  // their canonical form: the state every run starts from.
  return execute(root, create_command(R"(,"initial":{"pin":{"mapId":"north","x":2,"y":0}})")).find("not_found") !=
         std::string::npos;
}

std::string cached_rows(const fs::path& root) { return testing::cached_documents(root, "worldview_cache"); }

TEST(WorldviewCrash, AnEntryCreatedWithAPinIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  crash_harness::Tree before;
  {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    before = crash_harness::tree_of(project.root);
  }
  // Old: the seed's files exactly and no cached entry. New: the entry's file, listed by its
  // map's manifest, pinned in the sidecar, the revision raised twice and the entry cached.
  auto classify = [&](const fs::path& root) -> int {
    const std::string rows = cached_rows(root);
    if (crash_harness::tree_of(root) == before && rows.empty()) return 0;
    auto text = get(root / "worldviews/North/Harbour.md");
    auto side = get(root / "worldviews/North/.map.json");
    auto index = get(root / "worldviews/.worldview.yaml");
    auto manifest = get(root / "worldviews/North/.map.yaml");
    if (!text || !side || !index || !manifest) return -1;
    size_t at = text->find("id: ");
    if (at == std::string::npos) return -1;
    std::string id = text->substr(at + 4, text->find('\n', at) - at - 4);
    if (!id.empty() && id.front() == '\'') id = id.substr(1, id.size() - 2);
    auto sidecar = json::parse(*side);
    if (!sidecar || !sidecar->get("placements") || !sidecar->get("placements")->get(id)) return -1;
    if (!sidecar->get("placements")->get("old")) return -1;
    if (index->find("\"revision\": 6") == std::string::npos) return -1;
    if (manifest->find("Harbour.md") == std::string::npos) return -1;
    if (rows != id + "=worldviews/North/Harbour.md\n") return -1;
    return 1;
  };
  crash_harness::crash_everywhere(seed, [](const fs::path& root) {
    std::string reply = execute(root, create_command(R"(,"initial":{"pin":{"mapId":"north","x":0.5,"y":0.5}})"));
    return reply.find("\"worldviewConfig\"") != std::string::npos;
  }, classify);
}

}  // namespace
}  // namespace data

#endif
