// Crash safety of the changes that touch a canvas: creating a character (its file and its
// canvas node), finishing the deletion of a scene (its cache row and its place on the scene
// canvas), removing a character from the canvas and updating the scene tree, each killed with
// SIGKILL at every failpoint hit.
// The next request must find both halves old or both new.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>

#include "json/reader.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "project_seed_support.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::crash_everywhere;
using crash_harness::execute;
using crash_harness::tree_of;
using testing::get;
using testing::put;
using Tree = std::map<std::string, std::string>;

// Reads project.sqlite directly through SQLite, not through execute, so the answer is what is
// stored on disk after the kill. The ids come back sorted, each followed by a space, so rows b and
// a give "a b " and callers can compare with one literal. An empty table gives an empty string,
// and so does a query that cannot be prepared. The table name is joined into the SQL because
// SQLite cannot bind an identifier as a parameter.
std::string cached_ids(const fs::path& root, const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open((root / "project.sqlite").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, ("SELECT id FROM " + table + " ORDER BY id").c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " ";
  // The statement has to be finalized before the close: sqlite3_close refuses to close a
  // connection that still has one. Finalizing a null statement, as after a failed prepare, does
  // nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The action is spliced in as raw JSON, so it must already be a complete value: {} becomes
// {"operation":"source","action":{}}.
std::string source(const std::string& action) { return R"({"operation":"source","action":)" + action + "}"; }

// A file that is absent and a file that does not parse both give a default json::Value, so callers
// test for the members they need before comparing them.
json::Value json_file(const fs::path& path) {
  auto text = get(path);
  auto value = text ? json::parse(*text) : std::unexpected(json::Error{});
  return value ? *value : json::Value();
}

// The node "old" has no document in the seed. Revision 1 is the base for the check that the
// finished change leaves exactly 2.
constexpr std::string_view kCharacterCanvas =
    R"({"schemaVersion":1,"revision":1,"nodes":{"old":{"color":"#aaaaaa"}},"relationships":{}})";

TEST(CanvasCrash, ACharacterAndItsCanvasNodeAreOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto seed = [](const fs::path& root) {
    put(root / "characters/.canvas.json", std::string(kCharacterCanvas));
    return crash_harness::open_and_reconcile(root, "characters");
  };
  auto change = [](const fs::path& root) {
    // The palette holds a single colour, which makes the new node's colour predictable: the check
    // below expects #123456.
    std::string reply = execute(
        root, source(R"({"operation":"fileMutation","input":{"operation":"createDocument","input":)"
                     R"({"section":"characters","title":"Mira","defaultTitle":"Character","palette":["#123456"],)"
                     R"("defaultAsset":{"filename":"face.webp","bytes":"UklGRg=="},"locale":"en"}}})"));
    return reply.starts_with(R"({"ok":true)");
  };
  // The reference tree comes from a separate project that goes out of scope before the crash runs.
  // Comparing it with other projects works only while seed writes the same files every time, so
  // nothing that varies by time or path may enter the compared tree.
  Tree before;
  {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    before = tree_of(project.root);
  }
  // The check sorts what it finds into three results: 0 for the old state, 1 for the new state and
  // -1 for any mixture of the two.
  crash_everywhere(seed, change, [&](const fs::path& root) {
    // Old files alone are not enough: a cache row left beside them would be half a change, so the
    // cache must be empty too.
    if (tree_of(root) == before) return cached_ids(root, "character_cache").empty() ? 0 : -1;
    // New: the file, its image and its node are all there, and the cache knows the file.
    auto text = get(root / "characters/Mira.md");
    if (!text || get(root / "characters/_assets/face.webp") != "RIFF") return -1;
    // The id is not known in advance, so it is read from the document. In "---\nid: x1\n" the
    // match is at 4, the value starts at 8 and the newline is at 10, giving a length of 10 - 4 - 4
    // = 2.
    const size_t at = text->find("id: ");
    if (at == std::string::npos) return -1;
    const std::string id = text->substr(at + 4, text->find('\n', at) - at - 4);
    const json::Value canvas = json_file(root / "characters/.canvas.json");
    const json::Value* node = canvas.get("nodes") ? canvas.get("nodes")->get(id) : nullptr;
    // The node must hold the colour and nothing else. A revision of 3 would mean the canvas was
    // changed twice and is rejected like a missing change.
    if (!node || node->dump() != R"({"color":"#123456"})" || canvas.get("revision")->dump() != "2") return -1;
    return cached_ids(root, "character_cache") == id + " " ? 1 : -1;
  });
}

TEST(CanvasCrash, ASceneDeletionAndItsCanvasAreOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  // Deleting "port" has to touch each kind of tie to it: it has two children, and "town" links to
  // it.
  const std::string canvas =
      R"({"data":{"revision":5,"updatedAt":1,"scenes":[{"id":"port","title":"Port","parentId":null,)"
      R"("position":{"x":10,"y":20},"links":[],"children":[{"id":"quay","title":"Quay","parentId":"port",)"
      R"("position":{"x":1,"y":2},"links":[],"children":[]},{"id":"dock","title":"Dock","parentId":"port",)"
      R"("position":{"x":3,"y":4},"links":[],"children":[]}]},{"id":"town","title":"Town","parentId":null,)"
      R"("position":{"x":5,"y":6},"links":[{"id":"l1","targetSceneId":"port","name":"road"}],"children":[]}]}})";
  // The host's part is done in the seed: the plan is made and the scene's file removed.
  auto seed = [&](const fs::path& root) {
    put(root / "scenes/Port.md", "---\nid: port\n---\n# Port\n");
    put(root / "scenes/Quay.md", "---\nid: quay\nparentLocation: port\n---\n# Quay\n");
    put(root / "scenes/Dock.md", "---\nid: dock\nparentLocation: port\n---\n# Dock\n");
    put(root / "scenes/Town.md", "---\nid: town\n---\n# Town\n");
    put(root / "scenes/.canvas.json", canvas);
    // The cache must be filled while Port.md still exists. No reconcile follows the removal below,
    // so the row for "port" is still there for the finish step to delete.
    if (!crash_harness::open_and_reconcile(root, "scene")) return false;
    std::string reply = execute(
        root, source(R"({"operation":"documentDelete","input":{"operation":"prepare","input":)"
                     R"({"scope":{"kind":"documents","section":"scene","documentIds":["port"]},"locale":"en"}}})"));
    auto parsed = json::parse(reply);
    if (!parsed || !parsed->get("value")) return false;
    // The change receives only the project root, so the plan is passed to it through a file in the
    // project.
    put(root / "plan.json", parsed->get("value")->dump());
    fs::remove(root / "scenes/Port.md");
    return true;
  };
  auto change = [](const fs::path& root) {
    std::string reply = execute(root, source(R"({"operation":"documentDelete","input":{"operation":"finish","input":)"
                                             R"({"plan":)" + *get(root / "plan.json") + R"(,"locale":"en"}}})"));
    return reply.starts_with(R"({"ok":true)");
  };
  // The plan holds the times of the files of its own project: it is left out of comparisons.
  auto files_of = [](const fs::path& root) {
    Tree tree = tree_of(root);
    tree.erase("plan.json");
    return tree;
  };
  // This tree is taken after the seed removed Port.md, so the old state already lacks that file.
  Tree before;
  {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    before = files_of(project.root);
  }
  crash_everywhere(seed, change, [&](const fs::path& root) {
    const std::string ids = cached_ids(root, "scene_cache");
    // In the old state the cache still lists "port" although its file is gone.
    if (files_of(root) == before) return ids == "dock port quay town " ? 0 : -1;
    // New: the scene left the canvas (its children moved up, the link to it went) and the cache.
    const json::Value now = json_file(root / "scenes/.canvas.json");
    const json::Value* data = now.get("data");
    // One finished deletion takes the revision from 5 to 6. The canvas's updatedAt is not
    // compared.
    if (!data || data->get("revision")->dump() != "6") return -1;
    // The children take the place of "port" ahead of "town", in their old order and with their
    // positions unchanged. The comparison is on text, so member order counts as well.
    if (data->get("scenes")->dump() !=
        R"([{"id":"quay","title":"Quay","parentId":null,"position":{"x":1,"y":2},"links":[],"children":[]},)"
        R"({"id":"dock","title":"Dock","parentId":null,"position":{"x":3,"y":4},"links":[],"children":[]},)"
        R"({"id":"town","title":"Town","parentId":null,"position":{"x":5,"y":6},"links":[],"children":[]}])")
      return -1;
    // The section's manifest no longer lists the deleted scene.
    if (get(root / "scenes/.scene.yaml")->find("Port.md") != std::string::npos) return -1;
    // The two files checked above are dropped from both trees and everything else must match
    // exactly. That includes Quay.md and Dock.md, which must stay as the seed left them even
    // though their parent is gone.
    Tree rest = files_of(root);
    Tree old = before;
    for (const char* changed : {"scenes/.canvas.json", "scenes/.scene.yaml"}) {
      rest.erase(changed);
      old.erase(changed);
    }
    return rest == old && ids == "dock quay town " ? 1 : -1;
  });
}

// The canvas action over the store, as the agent calls it.
std::string canvas_action(const fs::path& root, const std::string& operation, const std::string& input) {
  // The operation is a bare name placed between quotes, while the input is raw JSON. The two
  // closing braces end the inner input and the action; source adds the one that ends the request.
  return execute(root, source(R"({"operation":"canvas","input":{"operation":")" + operation + R"(","input":)" +
                              input + "}}"));
}

TEST(CanvasCrash, ARemovedCharacterLeavesTheCanvasOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  // Two character documents; the canvas draws both and a third character whose document is gone.
  auto seed = [](const fs::path& root) {
    put(root / "characters/Ann.md", "---\nid: ann\n---\n# Ann\n");
    put(root / "characters/Bo.md", "---\nid: bo\n---\n# Bo\n");
    // "gone" appears in three places: as a node, as a target in the list of "ann" and as the owner
    // of its own list. The removal has to clear all three.
    put(root / "characters/.canvas.json",
        R"({"schemaVersion":1,"revision":4,"nodes":{"ann":{"color":"#111111"},"bo":{"color":"#222222"},)"
        R"("gone":{"color":"#333333"}},"relationships":{"ann":[{"target":"gone","label":"sister"},)"
        R"({"target":"bo","label":"friend"}],"gone":[{"target":"ann","label":"brother"}]}})");
    // Besides the reconcile, the seed requires that the canvas can still be read back with a
    // revision.
    return crash_harness::open_and_reconcile(root, "characters") && json_file(root / "characters/.canvas.json").get("revision");
  };
  auto change = [](const fs::path& root) {
    return canvas_action(root, "updateCharacter", R"({"update":["remove_character","gone"],"locale":"en"})")
        .starts_with(R"({"ok":true)");
  };
  Tree before;
  {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    before = tree_of(project.root);
  }
  crash_everywhere(seed, change, [&](const fs::path& root) {
    // The removal concerns the canvas alone, so both documents must be cached in the old and the
    // new state alike; this is checked before the two are told apart.
    if (cached_ids(root, "character_cache") != "ann bo ") return -1;
    if (tree_of(root) == before) return 0;
    Tree rest = tree_of(root), old = before;
    rest.erase("characters/.canvas.json");
    old.erase("characters/.canvas.json");
    if (rest != old) return -1;
    const json::Value now = json_file(root / "characters/.canvas.json");
    // The whole canvas is compared: "ann" keeps the link to "bo" and loses the one to "gone", and
    // the revision goes from 4 to 5.
    return now.dump() == R"({"schemaVersion":1,"revision":5,"nodes":{"ann":{"color":"#111111"},)"
                         R"("bo":{"color":"#222222"}},"relationships":{"ann":[{"target":"bo","label":"friend"}]}})"
               ? 1
               : -1;
  });
}

TEST(CanvasCrash, AnUpdatedSceneTreeIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  // The stored canvas misses scene "quay": the update adds it under "port" and moves "port".
  auto seed = [](const fs::path& root) {
    put(root / "scenes/Port.md", "---\nid: port\n---\n# Port\n");
    put(root / "scenes/Quay.md", "---\nid: quay\nparentLocation: port\n---\n# Quay\n");
    put(root / "scenes/.canvas.json",
        R"({"data":{"revision":2,"updatedAt":1,"scenes":[{"id":"port","title":"Port","parentId":null,)"
        R"("position":{"x":10,"y":20},"links":[],"children":[]}]}})");
    return crash_harness::open_and_reconcile(root, "scene");
  };
  auto change = [](const fs::path& root) {
    // The request names only "port". The missing "quay" has to be added from its document, whose
    // parentLocation is "port".
    return canvas_action(root, "updateScene",
                         R"({"action":{"type":"scenePosition","sourceId":"port","position":{"x":7,"y":8}},)"
                         R"("locale":"en"})")
        .starts_with(R"({"ok":true)");
  };
  Tree before;
  {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    before = tree_of(project.root);
  }
  crash_everywhere(seed, change, [&](const fs::path& root) {
    // Both scenes are cached by the seed and the update changes no documents, so these ids hold on
    // either side of the change.
    if (cached_ids(root, "scene_cache") != "port quay ") return -1;
    if (tree_of(root) == before) return 0;
    Tree rest = tree_of(root), old = before;
    rest.erase("scenes/.canvas.json");
    old.erase("scenes/.canvas.json");
    if (rest != old) return -1;
    const json::Value now = json_file(root / "scenes/.canvas.json");
    const json::Value* data = now.get("data");
    // Adding "quay" and moving "port" count as one update: the revision rises once, from 2 to 3.
    if (!data || data->get("revision")->dump() != "3") return -1;
    // The position 120, 0 of "quay" is in neither the seed nor the request, so this line also
    // fixes where an added first child is placed.
    return data->get("scenes")->dump() ==
                   R"([{"id":"port","title":"Port","parentId":null,"position":{"x":7,"y":8},"links":[],)"
                   R"("children":[{"id":"quay","title":"Quay","parentId":"port","position":{"x":120,"y":0},)"
                   R"("links":[],"children":[]}]}])"
               ? 1
               : -1;
  });
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
