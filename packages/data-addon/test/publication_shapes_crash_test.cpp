// Every group shape the writing operations give a publication, killed at every step: the
// project's next open must succeed and find the files all old or all new. The shapes are those
// the operations stage (each names the operation it stands for), built here through the same
// publication calls and in the same order, with chains of equal names and equal bodies, where
// a rename's two ends alone cannot tell whether it ran. The operations' own sweeps through
// `execute` cover their databases and replies; these cover the group shapes themselves, one
// test each so that CTest can run them side by side.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_write/hash.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "publication/publication.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using publication::Publication;
using publication::PublicationBatch;
using testing::get;
using testing::put;

using Files = std::vector<std::pair<std::string, std::string>>;  // project path -> bytes
// Stages the change through `pub` (root is the canonical project root).
using Stage = std::function<bool(Publication& pub, const fs::path& root)>;

struct Shape {
  Files seed;
  Stage stage;
};

std::string tree_text(const fs::path& root) {
  std::string out;
  for (const auto& [path, bytes] : crash_harness::tree_of(root)) out += path + "=" + bytes + "\n";
  return out;
}

// Runs the shape as its operation does: staged, then committed by the journal's Commit record.
void sweep(const Shape& shape) {
  install_modules();
  auto seed = [&](const fs::path& root) {
    if (crash_harness::execute(root, R"({"operation":"open","createIfMissing":true})") != crash_harness::kOpened)
      return false;
    for (const auto& [path, bytes] : shape.seed) put(root / path, bytes);
    return true;
  };
  auto change = [&](const fs::path& given) {
    const fs::path root = fs::canonical(given);
    auto pub = Publication::open(root);
    if (!pub || !shape.stage(*pub, root)) return false;
    return Publication::commit(std::move(*pub)).has_value();
  };
  // The kill points of the shape, by failpoint, for the log.
  std::map<std::string, unsigned> points;
  for (const auto& [name, hit] : crash_harness::failpoint_hits(seed, change)) ++points[name];
  std::string listed;
  for (const auto& [name, count] : points) listed += " " + name + " x" + std::to_string(count);
  std::printf("kill points:%s\n", listed.c_str());
  crash_harness::crash_between_states(seed, change, tree_text);
}

std::string hash(const std::string& bytes) { return sha256_hex(bytes); }

// "Dusk.md", "Dusk (1).md", ... in `folder`.
std::string dusk(int n) { return "lane/" + (n == 0 ? std::string("Dusk.md") : "Dusk (" + std::to_string(n) + ").md"); }

Files dusk_run(const std::vector<std::string>& bodies) {
  Files files;
  for (size_t n = 0; n < bodies.size(); ++n) files.emplace_back(dusk(static_cast<int>(n)), bodies[n]);
  files.emplace_back("lane/.plotline.json", "config 1");
  return files;
}

// A plotline deletion that renumbers the same-titled beats after the removed ones: in one
// batch each removed body is deleted and each later body moves to a temporary name (in the
// order of the beat ids, `leaving`), then the moved bodies take their new names (`arriving`),
// then the config is rewritten. `removed` lists the numbers deleted.
Shape renumbering_deletion(const std::vector<std::string>& bodies, const std::vector<int>& removed,
                           bool arrivals_reversed) {
  Shape shape{dusk_run(bodies), {}};
  shape.stage = [=](Publication& pub, const fs::path& root) {
    PublicationBatch batch;
    std::vector<std::pair<int, int>> moves;  // old number -> new number
    int next = 0;
    for (int n = 0; n < static_cast<int>(bodies.size()); ++n) {
      if (std::find(removed.begin(), removed.end(), n) != removed.end()) continue;
      if (n != next) moves.emplace_back(n, next);
      ++next;
    }
    auto temporary = [&](int n) { return root / (dusk(n) + ".__rename_T" + std::to_string(n)); };
    for (int n = 0; n < static_cast<int>(bodies.size()); ++n) {
      if (std::find(removed.begin(), removed.end(), n) != removed.end())
        batch.delete_file(root / dusk(n), hash(bodies[n]));
      else if (std::any_of(moves.begin(), moves.end(), [&](auto& m) { return m.first == n; }))
        batch.rename_path(root / dusk(n), temporary(n), false, std::nullopt);
    }
    if (arrivals_reversed) std::reverse(moves.begin(), moves.end());
    for (const auto& [from, to] : moves) batch.rename_path(temporary(from), root / dusk(to), false, std::nullopt);
    batch.write_file_if_unchanged(root / "lane/.plotline.json", "config 2", hash("config 1"));
    return pub.apply(std::move(batch)).has_value();
  };
  return shape;
}

TEST(PublicationShapes, ADeletionThatRenumbersSameTitledBodies) {
  for (bool equal : {false, true})
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(equal ? "equal bodies" : "distinct bodies") + (reversed ? ", arrivals reversed" : ""));
      std::vector<std::string> bodies = equal ? std::vector<std::string>(4, "same\n")
                                              : std::vector<std::string>{"b0\n", "b1\n", "b2\n", "b3\n"};
      sweep(renumbering_deletion(bodies, {1}, reversed));
    }
}

// deleteSelection and lane deletions: several removals in one run, the first one included.
TEST(PublicationShapes, ASelectionDeletionThatRenumbersSameTitledBodies) {
  for (bool equal : {false, true}) {
    SCOPED_TRACE(equal ? "equal bodies" : "distinct bodies");
    std::vector<std::string> bodies = equal ? std::vector<std::string>(5, "same\n")
                                            : std::vector<std::string>{"b0\n", "b1\n", "b2\n", "b3\n", "b4\n"};
    sweep(renumbering_deletion(bodies, {0, 2}, false));
  }
}

// A restore (plotline replace) that makes bodies trade names: every one leaves through a
// temporary name, then each takes the next one's name, a cycle of three.
TEST(PublicationShapes, ARenameCycleThroughTemporaryNames) {
  for (bool equal : {false, true}) {
    SCOPED_TRACE(equal ? "equal bodies" : "distinct bodies");
    const std::vector<std::string> bodies = equal ? std::vector<std::string>(3, "same\n")
                                                  : std::vector<std::string>{"b0\n", "b1\n", "b2\n"};
    Shape shape{dusk_run(bodies), {}};
    shape.stage = [](Publication& pub, const fs::path& root) {
      PublicationBatch batch;
      for (int n = 0; n < 3; ++n) batch.rename_path(root / dusk(n), root / (dusk(n) + ".__rename_T"), false, std::nullopt);
      for (int n = 0; n < 3; ++n)
        batch.rename_path(root / (dusk(n) + ".__rename_T"), root / dusk((n + 1) % 3), false, std::nullopt);
      batch.write_file_if_unchanged(root / "lane/.plotline.json", "config 2", hash("config 1"));
      return pub.apply(std::move(batch)).has_value();
    };
    sweep(shape);
  }
}

// A custom note created and then renamed in letter case through a temporary name (create, then
// a rename each journalled on its own), beside a same-named note elsewhere.
TEST(PublicationShapes, ACreateThenRenameThroughATemporaryName) {
  Shape shape{{{"notes/Other/Note.md", "other\n"}, {"notes/Old.md", "old\n"}}, {}};
  shape.stage = [](Publication& pub, const fs::path& root) {
    return pub.create_directory(root / "notes/New") && pub.write_file(root / "notes/New/Note.md", "new\n", true) &&
           pub.rename_path(root / "notes/New/Note.md", root / "notes/New/.fablewick-rename-1.tmp", false, std::nullopt) &&
           pub.rename_path(root / "notes/New/.fablewick-rename-1.tmp", root / "notes/New/note.md", false, std::nullopt) &&
           pub.rename_path(root / "notes/Old.md", root / "notes/old.md", false, std::nullopt);
  };
  sweep(shape);
}

// Chapter renumbering: every chapter that changes moves aside under a temporary name (one
// batch), then one batch writes each under its new name, which is mostly the name another one
// left, and moves the temporary files aside for removal after the commit.
TEST(PublicationShapes, ChaptersRenumberedThroughTemporaryNamesAndMovedAside) {
  for (bool equal : {false, true}) {
    SCOPED_TRACE(equal ? "equal texts" : "distinct texts");
    Files seed;
    for (int n = 1; n <= 3; ++n) seed.emplace_back("chapters/0" + std::to_string(n) + ".md", equal ? "same\n" : "c" + std::to_string(n) + "\n");
    Shape shape{seed, {}};
    shape.stage = [seed](Publication& pub, const fs::path& root) {
      PublicationBatch aside;
      for (size_t k = 0; k < seed.size(); ++k)
        aside.rename_path(root / seed[k].first, root / ("chapters/.fablewick-renumber-" + std::to_string(k) + ".tmp"),
                          false, std::nullopt);
      if (!pub.apply(std::move(aside))) return false;
      PublicationBatch writes;
      // 01 becomes 02, 02 becomes 03, 03 becomes 01: every new name is one another chapter left.
      for (size_t k = 0; k < seed.size(); ++k) {
        std::string name = "chapters/0" + std::to_string((k + 1) % 3 + 1) + ".md";
        writes.write_file(root / name, "# renumbered\n" + seed[k].second, true);
        writes.move_aside(root / ("chapters/.fablewick-renumber-" + std::to_string(k) + ".tmp"), hash(seed[k].second),
                          false);
      }
      return pub.apply(std::move(writes)).has_value();
    };
    sweep(shape);
  }
}

// Moving a folder of documents into a new folder (documents' folder move and reorder): the
// parent is created, the folder renamed whole, a same-named file outside renamed after it, and
// the order sidecar rewritten.
TEST(PublicationShapes, AFolderMovedIntoANewFolderWithItsSidecar) {
  Shape shape{{{"chapters/Part/01.md", "one\n"}, {"chapters/Part/sub/01.md", "one\n"}, {"chapters/01.md", "one\n"},
               {"chapters/order.json", "order 1"}},
              {}};
  shape.stage = [](Publication& pub, const fs::path& root) {
    return pub.create_directory(root / "chapters/Book") &&
           pub.rename_path(root / "chapters/Part", root / "chapters/Book/Part", true, std::nullopt) &&
           pub.rename_path(root / "chapters/01.md", root / "chapters/Book/01.md", false, std::nullopt) &&
           pub.write_file_if_unchanged(root / "chapters/order.json", "order 2", hash("order 1"));
  };
  sweep(shape);
}

// A batch of moves between folders (reorder across folders): files of equal names and bytes
// leave one folder for another, one through a temporary name onto a name another one left.
TEST(PublicationShapes, ABatchOfMovesBetweenFoldersWithEqualNames) {
  Shape shape{{{"a/x.md", "same\n"}, {"a/y.md", "same\n"}, {"b/y.md", "same\n"}, {"b/order.json", "order 1"}}, {}};
  shape.stage = [](Publication& pub, const fs::path& root) {
    PublicationBatch batch;
    batch.rename_path(root / "b/y.md", root / "b/y.md.__rename_T", false, std::nullopt);
    batch.rename_path(root / "a/y.md", root / "b/y.md", false, std::nullopt);
    batch.rename_path(root / "a/x.md", root / "b/x.md", false, std::nullopt);
    batch.rename_path(root / "b/y.md.__rename_T", root / "a/y.md", false, std::nullopt);
    batch.write_file_if_unchanged(root / "b/order.json", "order 2", hash("order 1"));
    return pub.apply(std::move(batch)).has_value();
  };
  sweep(shape);
}

// A plotline lane rename: the new folder is created, each body leaves through a temporary name
// for the new folder, the old folder is removed once empty, the config rewritten.
TEST(PublicationShapes, ALaneRenameMovingEqualBodiesToANewFolder) {
  Shape shape{{{"lane/Dusk.md", "same\n"}, {"lane/Dusk (1).md", "same\n"}, {".plotline.json", "config 1"}}, {}};
  shape.stage = [](Publication& pub, const fs::path& root) {
    if (!pub.create_directory(root / "renamed")) return false;
    PublicationBatch batch;
    for (const char* name : {"Dusk.md", "Dusk (1).md"})
      batch.rename_path(root / "lane" / name, root / "lane" / (std::string(name) + ".__rename_T"), false, std::nullopt);
    for (const char* name : {"Dusk.md", "Dusk (1).md"})
      batch.rename_path(root / "lane" / (std::string(name) + ".__rename_T"), root / "renamed" / name, false, std::nullopt);
    batch.write_file_if_unchanged(root / ".plotline.json", "config 2", hash("config 1"));
    return pub.schedule_empty_directory_removal(root / "lane") && pub.apply(std::move(batch));
  };
  sweep(shape);
}

// A worldview map deleted: its folder moved to a stage beside it and removed whole after the
// commit, the manifest rewritten; and a document deletion that moves files and a folder to the
// recovery trash.
TEST(PublicationShapes, AFolderMovedAsideForRemovalAndEntriesMovedToTheTrash) {
  Shape shape{{{"worldview/maps/Map/map.png", "png"}, {"worldview/maps/Map/notes/a.md", "a\n"},
               {"worldview/maps/Other/map.png", "png"},
               {"worldview/manifest.json", "manifest 1"}, {"chapters/Gone/01.md", "one\n"}, {"chapters/02.md", "one\n"}},
              {}};
  shape.stage = [](Publication& pub, const fs::path& root) {
    const fs::path map = root / "worldview/maps/Map";
    auto tree = file_write::hash_path_tree(map.string());
    if (!tree || !pub.move_aside(map, *tree, true)) return false;
    // The map deletion's own form: a stage folder under the recovery folder, removed whole.
    const fs::path stage = root / ".fablewick-recovery/file-delete-stage/stage-1";
    if (!pub.create_directory(stage.parent_path()) ||
        !pub.rename_path(root / "worldview/maps/Other", stage, true, std::nullopt) ||
        !pub.schedule_directory_removal(stage))
      return false;
    if (!pub.write_file_if_unchanged(root / "worldview/manifest.json", "manifest 2", hash("manifest 1"))) return false;
    auto trash = publication::move_paths_to_trash(root, root / "chapters", "chapters",
                                                  {root / "chapters/Gone", root / "chapters/02.md"}, pub);
    return trash.has_value();
  };
  sweep(shape);
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
