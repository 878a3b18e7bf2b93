// Crash safety of a replace across the book: the chapters it rewrites are published together,
// so a child process replacing through execute and killed with SIGKILL at any failpoint on its
// way leaves, after the next request, every chapter old or every chapter new, with the times
// file and the section cache following the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "project_sql_support.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using crash_harness::tree_of;
using testing::get;
using testing::put;
using Tree = std::map<std::string, std::string>;

const std::vector<std::string> kIds = {"01HZZZZZZZZZZZZZZZZZZZZZZA", "01HZZZZZZZZZZZZZZZZZZZZZZB",
                                       "01HZZZZZZZZZZZZZZZZZZZZZZC"};

const std::vector<std::string> kTitles = {"Dawn", "Noon", "Dusk"};

std::string chapter_text(size_t k, const std::string& word) {
  return "---\nid: " + kIds[k] + "\n---\n\n# " + kTitles[k] + "\n\nShe spoke " + word + " to the " +
         std::to_string(k) + " birds.\n";
}

std::string replace_command(const std::string& from, const std::string& to) {
  return R"({"operation":"source","action":{"operation":"search","input":{"operation":"replace","input":{"query":")" +
         from + R"(","replacement":")" + to + R"(","options":{"scope":["chapter"],"caseSensitive":true},"locale":"en"}}}})";
}

TEST(BookReplaceCrash, EveryChapterIsOldOrEveryOneNewAfterAKillAtEveryStep) {
  install_modules();
  auto seed = [](const fs::path& root) {
    for (size_t k = 0; k < kIds.size(); ++k) put(root / ("chapters/0" + std::to_string(k + 1) + ".md"), chapter_text(k, "quietly"));
    if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
    std::string scanned = execute(
        root, R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en","action":{"operation":"indexJob",)"
              R"("input":{"job":{"operation":"full_scan","sections":["chapters"]}}}}}})");
    return scanned.starts_with(R"({"ok":true)");
  };
  auto change = [](const fs::path& root) {
    std::string reply = execute(root, replace_command("quietly", "softly"));
    return reply.find(R"("touched":3,"errors":[])") != std::string::npos;
  };
  Tree before, after;
  {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    before = tree_of(project.root);
    ASSERT_TRUE(change(project.root));
    after = tree_of(project.root);
  }
  ASSERT_NE(before, after);
  crash_harness::crash_everywhere(
      seed, change,
      [&](const fs::path& root) {
        Tree now = tree_of(root);
        int state = now == before ? 0 : now == after ? 1 : -1;
        if (state == -1) return -1;
        // The times file (which the scan did not write) records every new body once the
        // replace stands and none before, and the full-text index holds the words that stand.
        std::string times = get(root / "chapters/.documents.json").value_or("");
        for (size_t k = 0; k < kIds.size(); ++k) {
          std::string body = kTitles[k] + "\nShe spoke softly to the " + std::to_string(k) + " birds.";
          if ((times.find(sha256_hex(body)) != std::string::npos) != (state == 1)) {
            std::fprintf(stderr, "times: %s\n", times.c_str());
            return -1;
          }
        }
        std::string indexed = testing::sql_text(
            root, std::string("SELECT count(*) FROM search_index_fts WHERE search_index_fts MATCH '") +
                      (state == 0 ? "quietly" : "softly") + "'");
        if (indexed != "3") {
          std::fprintf(stderr, "indexed: %s\n", indexed.c_str());
          return -1;
        }
        return state;
      },
      12);
}

}  // namespace
}  // namespace data

#endif
