// Crash safety of the fact writes: a child recording 32 facts, or saving a chapter that has
// facts, is killed with SIGKILL at every failpoint hit on its way; the next request must find
// the facts (and for the save the chapter file with them) entirely old or entirely new.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "modules.h"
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
using testing::get;
using testing::put;
using testing::sql_text;
using testing::run_sql;

const std::string kChapter = "---\nid: c1\nnumber: 'Chapter 1'\n---\n\n# Chapter 1: Dawn\n\nOld text.\n";

bool seed_project(const fs::path& root) {
  put(root / "chapters/Chapter 1 Dawn.md", kChapter);
  return crash_harness::open_and_reconcile(root, "chapters");
}

TEST(FactsCrash, ARecordingOfThirtyTwoFactsIsAllOrNothing) {
  install_modules();
  auto change = [](const fs::path& root) {
    std::string records;
    for (int i = 0; i < 32; ++i)
      records += std::string(i ? "," : "") + R"({"chapterId":"c1","kind":"world","propertyKey":"law","text":"Law )" +
                 std::to_string(i) + R"(","duration":"ongoing","authority":"ai_generated","locale":"en"})";
    std::string reply = execute(root, R"({"operation":"project","action":{"operation":"factsRecord","input":{"records":[)" +
                                          records + "]}}}");
    return reply.starts_with(R"({"ok":true,"value":{"ok":true)");
  };
  crash_everywhere(seed_project, change, [](const fs::path& root) {
    const std::string n = sql_text(root, "SELECT COUNT(*) FROM story_facts");
    return n == "0" ? 0 : n == "32" ? 1 : -1;
  });
}

TEST(FactsCrash, ASavedChapterAndItsFactsAreOldOrNewTogether) {
  install_modules();
  auto seed = [](const fs::path& root) {
    return seed_project(root) &&
           run_sql(root,
                   "INSERT INTO story_facts(id,kind,text,status,source_authority,confidence,source_section,source_doc_id,"
                   "source_title,source_hash,created_at,updated_at) VALUES ('imported','world','x','confirmed','imported',1,"
                   "'chapters','c1','Dawn','h',1,1),('fact:timeline:kept','world','y','confirmed','ai_generated',1,"
                   "'chapters','c1','Dawn','h',1,1);"
                   "INSERT INTO chapter_digests(chapter_id,title,summary,source_hash,status,created_at,updated_at) VALUES "
                   "('c1','T','S','h','fresh',1,1)");
  };
  auto change = [](const fs::path& root) {
    std::string reply = execute(
        root, R"({"operation":"source","action":{"operation":"fileMutation","input":{"operation":"saveDocument","input":)"
              R"({"section":"chapters","documentId":"c1","content":{"kind":"markdown","markdown":"New text."},"locale":"en"}}}})");
    return reply.starts_with(R"({"ok":true)");
  };
  crash_everywhere(seed, change, [](const fs::path& root) {
    const std::string file = get(root / "chapters/Chapter 1 Dawn.md").value_or("");
    const std::string facts = sql_text(root, "SELECT group_concat(id||'='||status, ',') FROM (SELECT * FROM story_facts ORDER BY id)") +
                              ";" + sql_text(root, "SELECT status FROM chapter_digests");
    const bool old_file = file == kChapter;
    const bool new_file = file.find("New text.") != std::string::npos;
    if (old_file && facts == "fact:timeline:kept=confirmed,imported=confirmed;fresh") return 0;
    if (new_file && facts == "fact:timeline:kept=confirmed,imported=stale;stale") return 1;
    return -1;
  });
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
