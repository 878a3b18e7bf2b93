// Crash safety of a full scan that records a new document in the section manifest: a child
// running the scan is killed with SIGKILL at every failpoint hit on its way. The next request
// must find the manifest and the section cache both as before the scan or both as after it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "modules.h"
#include "project_crash_harness.h"
#include "project_seed_support.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::put;

const std::string kStoredManifest = R"({"items":[{"file":"b.md"},{"file":"a.md"}]})";

// The cached documents as "id@sort_order" in sort order.
std::string cached(const fs::path& root) {
  sqlite3* db = nullptr;
  sqlite3_open((root / "project.sqlite").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, "SELECT id, sort_order FROM chapter_cache ORDER BY sort_order", -1, &st, nullptr) ==
      SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "@" +
             std::to_string(sqlite3_column_int(st, 1)) + " ";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

bool seed(const fs::path& root) {
  put(root / "chapters/a.md", "---\nid: a1\n---\n# A\n\nFirst written.\n");
  put(root / "chapters/b.md", "---\nid: b1\n---\n# B\n\nPlaced first.\n");
  put(root / "chapters/c.md", "---\nid: c1\n---\n# C\n\nNot in the manifest yet.\n");
  put(root / "chapters/.chapters.yaml", kStoredManifest);
  return crash_harness::create_project(root);
}

bool full_scan(const fs::path& root) {
  std::string reply = execute(root, R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en",)"
                                    R"("action":{"operation":"indexJob","input":{"job":{"operation":"full_scan",)"
                                    R"("sections":["chapters"]}}}}}})");
  return reply.starts_with(R"({"ok":true)");
}

TEST(ScannerCrash, FullScanWritingTheManifestIsAllOrNothing) {
  install_modules();
  crash_harness::crash_everywhere(seed, full_scan, [](const fs::path& root) {
    std::string manifest = *testing::get(root / "chapters/.chapters.yaml");
    std::string rows = cached(root);
    if (manifest == kStoredManifest && rows.empty()) return 0;
    bool recorded = manifest.find("\"c.md\"") != std::string::npos &&
                    manifest.find("\"b.md\"") < manifest.find("\"a.md\"");
    if (recorded && rows == "b1@0 a1@1 c1@2 ") return 1;
    ADD_FAILURE() << "manifest:\n" << manifest << "cache: " << rows;
    return -1;
  });
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
