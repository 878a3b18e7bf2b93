// Crash safety of the save road: a child process saving a chapter through execute (new body
// and a new title, so the file is renamed, its times recorded and its cache row moved) is
// killed with SIGKILL at every failpoint hit on its way. The next request on the project must
// find the files either all old or all new, and the section cache pointing at the file that
// is there with its content.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/failpoint.h"
#include "command/execute.h"
#include "json/reader.h"
#include "modules.h"
#include "publication/publication_recovery.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"
#include "session/runtime.h"
#include "project_sql_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using testing::get;
using testing::put;
using Tree = std::map<std::string, std::string>;

// The chapter that the first test saves and looks up in the cache; the renumbering test gives the
// same id to the restored Prologue.
const std::string kId = "01HZZZZZZZZZZZZZZZZZZZZZZA";

using crash_harness::crash_everywhere;
using crash_harness::execute;
using crash_harness::Step;
using crash_harness::tree_of;

// The content is pasted in as it stands, so it must be a complete JSON object.
std::string save_command(const std::string& content) {
  return R"({"operation":"source","action":{"operation":"fileMutation","input":{"operation":"saveDocument","input":{"section":"chapters","documentId":")" +
         kId + R"(","content":)" + content + R"(,"locale":"en"}}}})";
}

// The column name becomes part of the SQL text; the row is the one of kId.
std::string cached(const fs::path& root, const std::string& column) {
  return testing::sql_text(root, "SELECT " + column + " FROM chapter_cache WHERE id='" + kId + "'");
}


// An undisturbed run first records the file tree before and after the save. Every killed run is
// then sorted against those two trees: 0 for old, 1 for new, -1 for a mixture or for a times file
// or cache row that disagrees with the files.
TEST(SaveRoadCrash, SaveDocumentIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  // The chapter file is put on disk before the project is first opened. A false return means the
  // starting state was not reached.
  auto seed = [](const fs::path& root) {
    put(root / "chapters/Chapter 1 Dawn.md",
        "---\nid: " + kId + "\nnumber: 'Chapter 1'\n---\n\n# Chapter 1: Dawn\n\nOld text.\n");
    if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})")
      return false;
    // A save that changes nothing brings the chapter into its section cache.
    return execute(root, save_command(R"({"kind":"markdown"})")).starts_with(R"({"ok":true)");
  };
  // An ok reply is not enough here, because the seed's save, which changes nothing, is answered
  // with ok too. Only "changed":true shows that the save had work to do.
  auto change = [](const fs::path& root) {
    // The h1 becomes the title, so this one request replaces the body and also renames "Chapter 1
    // Dawn.md" to "Chapter 1 Dusk.md".
    std::string reply = execute(root, save_command(R"({"kind":"html","html":"<h1>Dusk</h1><p>New text.</p>"})"));
    return reply.find(R"("changed":true)") != std::string::npos;
  };
  Tree before, after;
  {
    // These trees are later compared with those of other projects, so whatever tree_of reports
    // must come out equal for equal work in a different folder.
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    before = tree_of(project.root);
    ASSERT_TRUE(change(project.root));
    after = tree_of(project.root);
  }
  // If both trees were equal, each run would count as old and the test would prove nothing.
  ASSERT_NE(before, after);
  crash_everywhere(seed, change, [&](const fs::path& root) {
    Tree now = tree_of(root);
    // The whole tree has to match, so a new file beside an old times file, for example, is neither
    // state.
    int state = now == before ? 0 : now == after ? 1 : -1;
    if (state == -1) return -1;
    // The cache follows the files.
    std::string expected = state == 0 ? "chapters/Chapter 1 Dawn.md" : "chapters/Chapter 1 Dusk.md";
    auto times = get(root / "chapters/.documents.json");
    // The recorded hash covers title, newline and body, without the "Chapter 1" label and without
    // the file's final newline: "Dawn\nOld text." before the save, "Dusk\nNew text." after it.
    std::string body_hash = sha256_hex(std::string(state == 0 ? "Dawn\nOld text." : "Dusk\nNew text."));
    if (!times || times->find(body_hash) == std::string::npos) {
      std::fprintf(stderr, "times: %s\n", times ? times->c_str() : "<missing>");
      return -1;
    }
    // The cached title is the bare one, while the file name carries the chapter label in front of
    // it.
    if (cached(root, "filename") != expected || cached(root, "title") != (state == 0 ? "Dawn" : "Dusk")) {
      std::fprintf(stderr, "cache: %s %s\n", cached(root, "filename").c_str(), cached(root, "title").c_str());
      return -1;
    }
    return state;
  });
}

// The input must be complete JSON, since it is inserted without quoting.
std::string file_mutation_command(const std::string& operation, const std::string& input) {
  return R"({"operation":"source","action":{"operation":"fileMutation","input":{"operation":")" + operation +
         R"(","input":)" + input + "}}}";
}

// Returns the first column of each row, which must not be NULL because it is turned into a string
// directly. A statement that cannot be prepared gives an empty list, which then fails the
// comparison with the expected names.
std::vector<std::string> column(const fs::path& root, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open((root / "project.sqlite").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Five chapters, then a chapter restored in front of them: all five are renumbered and
// renamed with it. Killed anywhere, the next open finds either the five old chapters or the
// six new ones, each file numbered by its manifest place, and the cache naming those files.
TEST(SaveRoadCrash, RenumberingFiveChaptersIsOldOrNewAfterAKillAtEveryStep) {
  // The chapters are created without a given id, so the check does not compare trees. It works out
  // each expected name, number and heading from the titles and their places.
  install_modules();
  const std::vector<std::string> titles = {"A", "B", "C", "D", "E"};
  auto seed = [&](const fs::path& root) {
    if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})")
      return false;
    // The order of creation sets the numbers: A becomes "Chapter 1 A.md" and E "Chapter 5 E.md".
    for (const auto& title : titles) {
      std::string reply = execute(root, file_mutation_command("createDocument", R"({"section":"chapters","title":")" + title +
                                                                    R"(","defaultTitle":"Chapter","palette":[],"locale":"en"})"));
      if (!reply.starts_with(R"({"ok":true)")) {
        std::fprintf(stderr, "seed: %s\n", reply.c_str());
        return false;
      }
    }
    return true;
  };
  // Sort order 0 puts the Prologue first, so A moves to "Chapter 2 A.md" and E to "Chapter 6
  // E.md".
  auto change = [](const fs::path& root) {
    return execute(root, file_mutation_command("restoreDocument",
                                               R"({"section":"chapters","title":"Prologue","frontmatter":{"id":")" +
                                                   kId + R"("},"markdown":"First.","sortOrder":0,"locale":"en"})"))
        .starts_with(R"({"ok":true)");
  };
  crash_everywhere(seed, change, [&](const fs::path& root) {
    std::vector<std::string> files;
    // Names with a leading dot, such as the manifest, are not chapters and are passed over. An
    // entry with the renumbering prefix, whether file or folder, is a leftover of the interrupted
    // work and fails the run at once.
    for (const auto& entry : fs::directory_iterator(root / "chapters"))
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
        files.push_back("chapters/" + entry.path().filename().string());
      else if (entry.path().filename().string().starts_with(".fablewick-renumber-"))
        return -1;
    std::sort(files.begin(), files.end());
    std::vector<std::string> order = titles;
    // The count only picks which arrangement to expect; the loop below then verifies it file by
    // file.
    int state = files.size() == 5 ? 0 : files.size() == 6 ? 1 : -1;
    if (state == 1) order.insert(order.begin(), "Prologue");
    if (state == -1) return -1;
    std::vector<std::string> expected;
    const std::string manifest = get(root / "chapters/.chapters.yaml").value_or("");
    size_t last = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      // In the new state, i = 1 gives the title A, the name "Chapter 2 A.md", the number 'Chapter
      // 2' and the heading "# Chapter 2: A".
      std::string label = "Chapter " + std::to_string(i + 1);
      std::string name = label + " " + order[i] + ".md";
      expected.push_back("chapters/" + name);
      std::string text = get(root / "chapters" / name).value_or("");
      if (text.find("number: '" + label + "'") == std::string::npos ||
          text.find("# " + label + ": " + order[i] + "\n") == std::string::npos) {
        std::fprintf(stderr, "state %d: %s holds %s\n", state, name.c_str(), text.c_str());
        return -1;
      }
      // The quotes make the search match whole names. Each name must be found no earlier than the
      // one before it, which proves the manifest's order.
      size_t at = manifest.find("\"" + name + "\"");
      if (at == std::string::npos || at < last) {
        std::fprintf(stderr, "manifest: %s\n", manifest.c_str());
        return -1;
      }
      last = at;
    }
    // Files, expected names and cache rows are all compared in sorted order, because a directory
    // is listed in no fixed order.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> cached_files = column(root, "SELECT filename FROM chapter_cache ORDER BY filename");
    // Comparing whole lists also catches a surplus file or a stale cache row, which the loop above
    // would not notice.
    if (files != expected || cached_files != expected) {
      std::fprintf(stderr, "files and cache differ in state %d\n", state);
      return -1;
    }
    return state;
  });
}

// Two chapters of one title and a third, reordered so that the third comes first: the two
// namesakes trade numbers, the first taking the second's old file name. Killed anywhere, the
// next open finds the old or the new arrangement whole: each file name holds the chapter of
// that place, the manifest lists all three in order and the cache names the same files.
TEST(SaveRoadCrash, NamesakesTradingNumbersAreOldOrNewAfterAKillAtEveryStep) {
  // Two chapters share a title, so file names alone cannot tell old from new. The fixed ids show
  // which chapter sits behind each name.
  install_modules();
  const std::string a = "01HZZZZZZZZZZZZZZZZZZZZZZA", b = "01HZZZZZZZZZZZZZZZZZZZZZZB",
                    c = "01HZZZZZZZZZZZZZZZZZZZZZZC";
  auto seed = [&](const fs::path& root) {
    if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})")
      return false;
    for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{
             {a, "Interlude"}, {b, "Interlude"}, {c, "Finale"}}) {
      // Restoring, unlike the creation used in the test above, lets the request set the id.
      // Without a sort order the chapters are expected to line up in the order they are sent.
      std::string reply = execute(root, file_mutation_command("restoreDocument",
                                                              R"({"section":"chapters","title":")" + title +
                                                                  R"(","frontmatter":{"id":")" + id +
                                                                  R"("},"markdown":"Text.","locale":"en"})"));
      if (!reply.starts_with(R"({"ok":true)")) {
        std::fprintf(stderr, "seed: %s\n", reply.c_str());
        return false;
      }
    }
    return true;
  };
  auto change = [&](const fs::path& root) {
    auto node = [](const std::string& id) { return R"({"kind":"chapter","chapterId":")" + id + R"("})"; };
    std::string reply = execute(
        root, R"({"operation":"source","action":{"operation":"documentStructure","input":{"operation":"reorder",)"
              R"("input":{"section":"chapters","tree":[)" +
                  node(c) + "," + node(a) + "," + node(b) + R"(],"locale":"en"}}}})");
    // Both flags are needed: the outer one belongs to the reply, the inner one to the value that
    // the reorder returned.
    return reply.starts_with(R"({"ok":true,"value":{"ok":true)");
  };
  using Place = std::pair<std::string, std::string>;  // file name, id
  const std::vector<Place> old_places = {{"Chapter 1 Interlude.md", a}, {"Chapter 2 Interlude.md", b},
                                         {"Chapter 3 Finale.md", c}};
  // "Chapter 2 Interlude.md" is in both arrangements but passes from b to a, so its old content
  // must not be lost when a takes the name. Keep both lists in name order, since matches() sorts
  // the files but not these names.
  const std::vector<Place> new_places = {{"Chapter 1 Finale.md", c}, {"Chapter 2 Interlude.md", a},
                                         {"Chapter 3 Interlude.md", b}};
  auto matches = [&](const fs::path& root, const std::vector<Place>& places) {
    std::vector<std::string> files;
    // Leftovers with the renumbering prefix are counted as files on purpose: they make the lists
    // differ, so the arrangement does not match.
    for (const auto& entry : fs::directory_iterator(root / "chapters"))
      if (!entry.path().filename().string().starts_with(".") ||
          entry.path().filename().string().starts_with(".fablewick-renumber-"))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> names;
    for (const auto& [name, id] : places) names.push_back(name);
    if (files != names) return false;
    const std::string manifest = get(root / "chapters/.chapters.yaml").value_or("");
    size_t last = 0;
    for (size_t i = 0; i < places.size(); ++i) {
      const auto& [name, id] = places[i];
      std::string label = "Chapter " + std::to_string(i + 1);
      std::string text = get(root / "chapters" / name).value_or("");
      // The id proves that the right chapter is behind the name, and the number that its text was
      // rewritten along with the rename.
      if (text.find("id: " + id + "\n") == std::string::npos || text.find("number: '" + label + "'") == std::string::npos)
        return false;
      size_t at = manifest.find("\"" + name + "\"");
      if (at == std::string::npos || at < last) return false;
      last = at;
      // Exactly one row is expected for each id, holding the path of its new or old place.
      if (column(root, "SELECT filename FROM chapter_cache WHERE id='" + id + "'") !=
          std::vector<std::string>{"chapters/" + name})
        return false;
    }
    // No further "file" key may follow the last name, so the manifest does not list a fourth entry
    // after the three.
    return manifest.find("\"file\"", manifest.find("\"" + places.back().first + "\"") + 1) == std::string::npos;
  };
  crash_everywhere(seed, change, [&](const fs::path& root) {
    // The two arrangements exclude each other, as the first file name already differs. A run that
    // fits neither is a mixture, and its manifest is printed to help find the step.
    if (matches(root, old_places)) return 0;
    if (matches(root, new_places)) return 1;
    std::fprintf(stderr, "manifest: %s\n", get(root / "chapters/.chapters.yaml").value_or("<missing>").c_str());
    return -1;
  });
}

}  // namespace
}  // namespace data

#endif
