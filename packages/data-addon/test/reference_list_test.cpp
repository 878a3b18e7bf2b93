// The reference list through execute: chapter order and members, work summaries in
// reference-list order, volumes, imported files, the three operations and their inputs; the
// list cache (reused only while a file keeps all its stamps, written only when changed, never
// after the tree moved under the listing, refused under shared read).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/content_hash.h"
#include "base/failpoint.h"
#include "base/shared_read_mode.h"
#include "json/reader.h"
#include "modules.h"
#include "execute_reply_support.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"
#include "references/reference_list.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::get;
using testing::put;
using namespace testing::replies;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string list_command(const std::string& op, const std::string& input) {
  return testing::source_action("referenceList", op, input);
}
std::vector<std::string> texts(const json::Value& array, std::string_view key) {
  std::vector<std::string> out;
  for (const json::Value& v : *array.as_array()) {
    const json::Value* m = v.get(key);
    out.push_back(m == nullptr ? "<absent>" : m->as_string() ? *m->as_string() : m->dump());
  }
  return out;
}
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& m : *object.as_object()) out.push_back(m.key);
  return out;
}
std::string metadata(const std::string& id, int created, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","title":"Work )" + id.substr(0, 2) + R"(","createdAt":)" + std::to_string(created) +
         R"(,"order":1)" + extra + "}";
}
// Sets a file's modification time (and so moves its change time).
void set_mtime(const fs::path& file, timespec when) {
  timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}
timespec mtime_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);
  return st.st_mtim;
}

class ReferenceList : public ::testing::Test {
 protected:
  testing::TempProject project;
  fs::path root() const { return project.root; }
  fs::path w() const { return root() / "references/W"; }
  std::string run(const std::string& command) { return execute(project.root, command); }
  json::Value workspace(const std::string& locale = "en") {
    json::Value r = reply_of(run(list_command("workspace", R"({"locale":")" + locale + "\"}")));
    EXPECT_TRUE(r.get("value")) << r.dump();
    return r.get("value") ? *r.get("value") : json::Value();
  }
  void SetUp() override {
    install_modules();
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
  }
  void TearDown() override { failpoint::disarm(); }
};

TEST_F(ReferenceList, WorkspaceListsChaptersWorksAndVolumes) {
  put(w() / ".reference-work.json", metadata(kId, 5, R"(,"sourceUrl":"https://example.com/w")"));
  put(w() / "010-c.md", "c text");
  put(w() / "002-b.md", "b text");
  put(w() / "intro.md", "c text");  // same content as 010-c
  put(w() / "01-a.md", " \n\xEF\xBB\xBF");
  put(w() / "Vol/Sub/003-d.md", "d");
  put(w() / "notes.txt", "not a chapter");
  put(w() / ".reference-catalog.json",
      R"({"sourceUrl":"https://example.com/book","downloadMode":"local","downloadPlan":{"mode":"browser","decidedAt":1},)"
      R"("discoveryStatus":"complete","createdAt":1,"updatedAt":2,"chapters":[)"
      R"({"id":"b","order":2,"title":"B","url":"https://example.com/b","status":"downloaded","fileName":")" +
          std::string(kId) + R"(/002-b.md","downloadedAt":9},)"
                             R"({"id":"c","order":1,"title":"C","url":"https://example.com/c","status":"downloaded","fileName":"010-c.md"}]})");
  put(w() / ".reference-files/book.epub", "12345");
  put(w() / ".reference-files/a.txt", "1");
  put(w() / ".reference-files/.files.json",
      R"([{"name":"book.epub","chapterCount":4,"importedAt":7,"images":0},{"name":"book.epub","importedAt":8}])");
  // An earlier work, listed first; the same "createdAt" again would be decided by "order".
  put(root() / "references/Earlier/.reference-work.json", metadata(kOther, 1));

  json::Value value = workspace();
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(keys(value), (std::vector<std::string>{"chapters", "sourceWorks", "volumes"}));
  const std::string id = kId;
  const json::Value& chapters = *value.get("chapters");
  // The work's own chapters before its volume's; numbered files first; the catalog swaps
  // 002-b and 010-c inside their own slots.
  EXPECT_EQ(texts(chapters, "fileName"),
            (std::vector<std::string>{id + "/010-c.md", id + "/002-b.md", id + "/01-a.md", id + "/intro.md",
                                      id + "/Vol/Sub/003-d.md"}));
  EXPECT_EQ(texts(chapters, "duplicateOf"), (std::vector<std::string>{"<absent>", "<absent>", "<absent>",
                                                                      id + "/010-c.md", "<absent>"}));
  EXPECT_EQ(texts(chapters, "sourceWorkVolumePath"),
            (std::vector<std::string>{"null", "null", "null", "null", "Vol/Sub"}));
  EXPECT_EQ(texts(chapters, "volumePath"), (std::vector<std::string>{id, id, id, id, id + "/Vol/Sub"}));
  EXPECT_EQ(texts(chapters, "blank"), (std::vector<std::string>{"<absent>", "<absent>", "true", "<absent>", "<absent>"}));
  // The plan's mode decides the method; only the "<id>/"-named entry is in the table.
  EXPECT_EQ(texts(chapters, "downloadMethod"),
            (std::vector<std::string>{"manual", "browser", "manual", "manual", "manual"}));
  const json::Value& b = chapters.as_array()->at(1);
  EXPECT_EQ(keys(b), (std::vector<std::string>{"fileName", "title", "wordCount", "updatedAt", "volumePath",
                                               "sourceHash", "contentHash", "localPath", "downloadMethod",
                                               "snapshotState", "sourceWorkId", "sourceWorkTitle",
                                               "sourceWorkVolumePath", "originalUrl", "downloadedAt", "provider"}));
  EXPECT_EQ(*b.get("title")->as_string(), "b");
  EXPECT_EQ(b.get("wordCount")->dump(), "6");
  EXPECT_EQ(*b.get("sourceHash")->as_string(), b.get("contentHash")->as_string()->substr(0, 16));
  EXPECT_EQ(chapters.as_array()->at(2).get("wordCount")->dump(), "3");

  const json::Value& works = *value.get("sourceWorks");
  EXPECT_EQ(texts(works, "id"), (std::vector<std::string>{kOther, kId}));
  const json::Value& summary = works.as_array()->at(1);
  EXPECT_EQ(keys(summary), (std::vector<std::string>{"id", "title", "rootPath", "chapterCount", "wordCount",
                                                     "updatedAt", "importedFiles", "sourceUrl"}));
  EXPECT_EQ(summary.get("chapterCount")->dump(), "5");
  EXPECT_EQ(summary.get("wordCount")->dump(), "22");
  EXPECT_EQ(*summary.get("sourceUrl")->as_string(), "https://example.com/w");
  // The first index entry of a name gives its place and values; "images" 0 is left out.
  EXPECT_EQ(summary.get("importedFiles")->dump(),
            R"([{"name":"book.epub","size":5,"importedAt":7,"chapterCount":4},)"
            R"({"name":"a.txt","size":1,"importedAt":null,"chapterCount":null}])");
  EXPECT_EQ(works.as_array()->at(0).get("sourceUrl"), nullptr);
  EXPECT_EQ(works.as_array()->at(0).get("chapterCount")->dump(), "0");

  EXPECT_EQ(value.get("volumes")->dump(),
            R"([{"volumePath":")" + id + R"(/Vol","name":"Vol","sourceWorkId":")" + id +
                R"(","sourceWorkVolumePath":"Vol"},{"volumePath":")" + id + R"(/Vol/Sub","name":"Sub","sourceWorkId":")" +
                id + R"(","sourceWorkVolumePath":"Vol/Sub"}])");

  // The written cache: one entry per chapter in list order, each with its stamps.
  json::Value cache = *json::parse(*get(w() / ".reference-list-cache.json"));
  EXPECT_EQ(keys(cache), std::vector<std::string>{"entries"});
  EXPECT_EQ(keys(*cache.get("entries")),
            (std::vector<std::string>{"010-c.md", "002-b.md", "01-a.md", "intro.md", "Vol/Sub/003-d.md"}));
  EXPECT_EQ(keys(*cache.get("entries")->get("002-b.md")),
            (std::vector<std::string>{"mtimeMs", "size", "wordCount", "contentHash", "blank", "ino", "ctimeMs"}));
  // A work without chapters keeps its (empty) cache unwritten.
  EXPECT_FALSE(fs::exists(root() / "references/Earlier/.reference-list-cache.json"));
}

// Volumes of one work never interleave: the work's own chapters, then each volume in volume
// order (creation time, not the name: "Appendix" was made last) followed by the volumes inside
// it, each by number; every work's chapters stay together, in work order; a catalog reorders
// only inside one folder. The listing and the snapshot (its hashes) agree.
TEST_F(ReferenceList, ChaptersFollowTheirWorkThenTheirVolumeThenTheirNumber) {
  put(root() / "references/Earlier/.reference-work.json", metadata(kOther, 1));
  put(root() / "references/Earlier/002-y.md", "y");
  put(root() / "references/Earlier/001-x.md", "x");
  put(w() / ".reference-work.json", metadata(kId, 5));
  // Folder timestamps tick coarsely: a pause makes each creation time its own.
  for (const char* folder : {"Book One", "Book Two", "Appendix", "Book One/Part B"}) {
    fs::create_directories(w() / folder);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const char* file : {"Book Two/002-d.md", "Book One/002-b.md", "Appendix/001-e.md", "Book One/Part B/001-f.md",
                           "Book Two/001-c.md", "Prologue.md", "Book One/001-a.md"})
    put(w() / file, file);
  const std::string id = kId, other = kOther;
  const std::vector<std::string> expected = {
      other + "/001-x.md",        other + "/002-y.md",          id + "/Prologue.md",       id + "/Book One/001-a.md",
      id + "/Book One/002-b.md", id + "/Book One/Part B/001-f.md", id + "/Book Two/001-c.md", id + "/Book Two/002-d.md",
      id + "/Appendix/001-e.md"};
  json::Value value = workspace();
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(texts(*value.get("chapters"), "fileName"), expected);
  // The chapters' volumes come in the order the volume list gives.
  std::vector<std::string> seen;
  for (const std::string& v : texts(*value.get("chapters"), "volumePath"))
    if (v.starts_with(id) && (seen.empty() || seen.back() != v)) seen.push_back(v);
  std::vector<std::string> volumes = {id};
  for (const std::string& v : texts(*value.get("volumes"), "volumePath")) volumes.push_back(v);
  EXPECT_EQ(seen, volumes);

  json::Value snapshot = value_of(
      run(testing::source_action("referenceWork", "managementSnapshot", R"({"sourceWorkId":")" + id + R"(","locale":"en"})")));
  ASSERT_TRUE(snapshot.get("chapters")) << snapshot.dump();
  EXPECT_EQ(texts(*snapshot.get("chapters"), "fileName"), std::vector<std::string>(expected.begin() + 2, expected.end()));

  // Catalog orders swap two chapters of one volume; the one of another folder keeps its place.
  auto entry = [&](const std::string& n, int order, const std::string& file) {
    return R"({"id":")" + n + R"(","order":)" + std::to_string(order) + R"(,"title":")" + n +
           R"(","url":"https://example.com/)" + n + R"(","status":"downloaded","fileName":")" + file + "\"}";
  };
  put(w() / ".reference-catalog.json",
      R"({"sourceUrl":"https://example.com/book","downloadMode":"local","discoveryStatus":"complete",)"
      R"("createdAt":1,"updatedAt":2,"chapters":[)" +
          entry("d", 1, "Book Two/002-d.md") + "," + entry("c", 2, "Book Two/001-c.md") + "," +
          entry("e", 0, "Appendix/001-e.md") + "]}");
  std::vector<std::string> reordered = expected;
  std::swap(reordered[6], reordered[7]);
  EXPECT_EQ(texts(*workspace().get("chapters"), "fileName"), reordered);
}

TEST_F(ReferenceList, OperationsInputsAndLocales) {
  // Without a "references" folder even a bad locale gives three empty lists.
  EXPECT_EQ(run(list_command("workspace", R"({"locale":"!!"})")),
            R"({"ok":true,"value":{"chapters":[],"sourceWorks":[],"volumes":[]}})");
  EXPECT_EQ(run(list_command("sourceWorks", R"({"locale":"en"})")), R"({"ok":true,"value":{"sourceWorks":[]}})");
  put(w() / ".reference-work.json", metadata(kId, 5));
  put(w() / "001-a.md", "a");
  EXPECT_EQ(code_of(run(list_command("workspace", R"({"locale":"!!"})"))), "local_data_locale_invalid");
  json::Value narrowed = reply_of(run(list_command("sourceWorks", R"({"locale":"en"})")));
  EXPECT_EQ(keys(*narrowed.get("value")), std::vector<std::string>{"sourceWorks"});
  EXPECT_EQ(narrowed.get("value")->get("sourceWorks")->as_array()->size(), 1u);

  json::Value meta = reply_of(run(list_command("workMeta", R"({"relativeRoot":"W"})")));
  ASSERT_TRUE(meta.get("value")) << meta.dump();
  EXPECT_EQ(*meta.get("value")->get("id")->as_string(), kId);
  EXPECT_EQ(reply_of(run(list_command("workMeta", R"({"sourceWorkId":"W"})"))).dump(), meta.dump());
  for (const char* bad : {"a/b", "..", "", ".x", "a\\\\b"}) {
    std::string input = std::string(R"({"relativeRoot":")") + bad + "\"}";
    EXPECT_EQ(code_of(run(list_command("workMeta", input))), "reference_invalid_path") << bad;
  }
  for (const char* input : {R"({})", R"({"relativeRoot":"W","sourceWorkId":"W"})", R"({"relativeRoot":null})",
                            R"({"relativeRoot":"W","extra":1})", R"({"locale":"en"})"}) {
    std::string reply = run(list_command("workMeta", input));
    EXPECT_FALSE(reply.starts_with(R"({"ok":true)")) << input << " " << reply;
    EXPECT_NE(code_of(reply), "reference_invalid_path") << input;
  }
  for (const char* input : {R"({})", R"({"locale":null})", R"({"locale":"en","x":1})"})
    EXPECT_FALSE(run(list_command("workspace", input)).starts_with(R"({"ok":true)")) << input;
}

TEST_F(ReferenceList, TheCacheIsTrustedOnlyWhileEveryStampHolds) {
  put(w() / ".reference-work.json", metadata(kId, 5));
  put(w() / "Vol/.hidden.md", "not a chapter");
  // A work without chapters has no cache to write: served under shared read. Its first
  // chapter makes a first listing that must write one: refused under shared read.
  {
    SharedReadModeScope shared;
    auto empty = reference_list::run_action(root().string(), "en", true);
    ASSERT_TRUE(empty) << empty.error().error_code;
    EXPECT_EQ(empty->get("chapters")->dump(), "[]");
    put(w() / "Vol/Deeper/000-z.md", "deep");
    auto first_listing = reference_list::run_action(root().string(), "en", true);
    ASSERT_FALSE(first_listing);
    EXPECT_EQ(first_listing.error().error_code, "local_data_shared_read_write_refused");
  }
  fs::remove_all(w() / "Vol");
  put(w() / "001-a.md", "first");
  json::Value first = workspace();
  fs::path cache = w() / ".reference-list-cache.json";
  const std::string written = *get(cache);
  struct stat before {};
  ASSERT_EQ(::lstat(cache.c_str(), &before), 0);
  // A second listing of the unchanged library writes nothing, even under shared read.
  {
    SharedReadModeScope shared;
    auto again = reference_list::run_action(root().string(), "en", true);
    ASSERT_TRUE(again) << again.error().error_code;
    EXPECT_EQ(again->dump(), first.dump());
  }
  struct stat after {};
  ASSERT_EQ(::lstat(cache.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(*get(cache), written);

  // Same size, same modification time restored: the change time gives the rewrite away.
  timespec old_time = mtime_of(w() / "001-a.md");
  put(w() / "001-a.md", "again");
  set_mtime(w() / "001-a.md", old_time);
  json::Value second = workspace();
  EXPECT_NE(second.get("chapters")->as_array()->at(0).get("contentHash")->dump(),
            first.get("chapters")->as_array()->at(0).get("contentHash")->dump());

  // An entry without its inode and change time is read afresh once, then kept.
  put(cache, R"({"entries":{"001-a.md":{"mtimeMs":1,"size":5,"wordCount":1,"contentHash":")" + std::string(64, 'A') +
                 R"(","blank":false}}})");
  json::Value third = workspace();
  EXPECT_EQ(third.get("chapters")->dump(), second.get("chapters")->dump());
  const std::string refreshed = *get(cache);
  EXPECT_NE(refreshed.find("\"ino\""), std::string::npos);

  // A changed cache under shared read is refused by the router's listing and skipped by
  // internal callers; the exclusive run then writes it. A chapter rewritten keeps the number
  // of entries (refused at that entry), a chapter added changes it (refused before the
  // chapters are walked).
  {
    const std::string kept = *get(w() / "001-a.md");
    put(w() / "001-a.md", "rewritten");
    SharedReadModeScope shared;
    auto refused = reference_list::run_action(root().string(), "en", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code, "local_data_shared_read_write_refused");
    put(w() / "001-a.md", kept);
  }
  workspace();
  const std::string refreshed_again = *get(cache);
  put(w() / "002-b.md", "b");
  {
    SharedReadModeScope shared;
    auto refused = reference_list::run_action(root().string(), "en", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code, "local_data_shared_read_write_refused");
    auto skipped = reference_list::run_action(root().string(), "en", false);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*get(cache), refreshed_again);
    // The refusal comes at the first changed entry, before the chapters after it are read;
    // the exclusive run that follows reads them all and meets the broken one.
    put(w() / "003-c.md", "not \xff UTF-8");
    auto early = reference_list::run_action(root().string(), "en", true);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().error_code, "local_data_shared_read_write_refused");
    auto read_on = reference_list::run_action(root().string(), "en", false);
    ASSERT_FALSE(read_on);
    EXPECT_EQ(read_on.error().error_code, "document_encoding_invalid");
  }
  EXPECT_EQ(code_of(run(list_command("workspace", R"({"locale":"en"})"))), "document_encoding_invalid");
  fs::remove(w() / "003-c.md");
  EXPECT_EQ(workspace().get("chapters")->as_array()->size(), 2u);
  EXPECT_NE(get(cache)->find("002-b.md"), std::string::npos);

  // A damaged cache reads as empty; one past the read limit fails the listing.
  put(cache, R"({"entries":[]})");
  EXPECT_EQ(workspace().get("chapters")->dump(), reply_of(run(list_command("workspace", R"({"locale":"en"})")))
                                                     .get("value")->get("chapters")->dump());
  put(cache, std::string(67108865, ' '));
  EXPECT_EQ(code_of(run(list_command("workspace", R"({"locale":"en"})"))), "project_file_too_large");
}

TEST_F(ReferenceList, ChangesUnderTheListingAndUnwritableCaches) {
  put(w() / ".reference-work.json", metadata(kId, 5));
  put(w() / "001-a.md", "a");
  put(root() / "references/V/.reference-work.json", metadata(kOther, 6));
  put(root() / "references/V/001-a.md", "a");
  // A chapter appearing after the listing was taken fails the call and writes no cache.
  failpoint::act_at("reference_list.before_final_check", [&] { put(w() / "002-b.md", "b"); });
  EXPECT_EQ(code_of(run(list_command("workspace", R"({"locale":"en"})"))),
            "reference_listing_changed_during_metadata_read");
  failpoint::disarm();
  EXPECT_FALSE(fs::exists(w() / ".reference-list-cache.json"));
  EXPECT_FALSE(fs::exists(root() / "references/V/.reference-list-cache.json"));
  // A cache location that cannot take the file: one warning per work, the listing still answers.
  // The shared-read run is refused at its first changed entry, before the final check; the
  // location is taken under the exclusive run that follows.
  failpoint::act_at("reference_list.before_final_check", [&] {
    fs::create_directories(w() / ".reference-list-cache.json");
    fs::create_directories(root() / "references/V/.reference-list-cache.json");
  });
  json::Value value = workspace();
  failpoint::disarm();
  ASSERT_TRUE(value.get("warnings"));
  EXPECT_EQ(value.get("warnings")->as_array()->size(), 2u);
  EXPECT_EQ(value.get("chapters")->as_array()->size(), 3u);
  // A chapter that is not UTF-8 fails the listing with the reader's code and its path.
  fs::remove_all(w() / ".reference-list-cache.json");
  fs::remove_all(root() / "references/V/.reference-list-cache.json");
  put(root() / "references/V/Vol/002-b.md", "a \xff b");
  std::string reply = run(list_command("workspace", R"({"locale":"en"})"));
  EXPECT_EQ(code_of(reply), "document_encoding_invalid") << reply;
  EXPECT_NE(reply.find("references/V/Vol/002-b.md"), std::string::npos) << reply;
}

TEST_F(ReferenceList, SummariesAndWorkOrder) {
  put(w() / ".reference-work.json", metadata(kId, 5));
  put(w() / "001-a.md", "abc");
  put(w() / "Vol/002-b.md", "de");
  put(w() / ".draft.md", "hidden");
  auto summary = reference_list::read_source_work_summary(root().string(), kId);
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->get("chapterCount")->dump(), "2");
  EXPECT_EQ((*summary)->get("wordCount")->dump(), "5");
  EXPECT_EQ((*summary)->get("importedFiles")->dump(), "[]");
  EXPECT_FALSE(fs::exists(w() / ".reference-list-cache.json"));
  auto none = reference_list::read_source_work_summary(root().string(), kOther);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  fs::create_symlink(w() / "001-a.md", w() / "Vol/link.md");
  auto linked = reference_list::read_source_work_summary(root().string(), kId);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().error_code, "reference_read_failed");
  fs::remove(w() / "Vol/link.md");

  // Same creation time: the smaller order first; equal orders by the collated folder name.
  const char* ids[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                       "33333333-3333-4333-8333-333333333333"};
  put(root() / "references/b/.reference-work.json", R"({"id":")" + std::string(ids[0]) + R"(","createdAt":5,"order":1})");
  put(root() / "references/a/.reference-work.json", R"({"id":")" + std::string(ids[1]) + R"(","createdAt":5,"order":1})");
  put(root() / "references/c/.reference-work.json", R"({"id":")" + std::string(ids[2]) + R"(","createdAt":5,"order":0})");
  auto works = reference_list::list_works_for_locale(root().string(), "en");
  ASSERT_TRUE(works);
  std::vector<std::string> folders;
  for (const auto& work : *works) folders.push_back(work.folder_name);
  EXPECT_EQ(folders, (std::vector<std::string>{"c", "a", "b", "W"}));
  auto bad = reference_list::list_works_for_locale(root().string(), "!!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error_code, "local_data_locale_invalid");
}

// A work of many chapters in two folders, enough that the listing takes its statuses and reads
// its chapters side by side: every entry still carries its own file's statistics, in list
// order; a second listing reuses them all; the failure answered is the first in list order;
// a chapter changed during the listing still fails it.
TEST_F(ReferenceList, ManyChaptersKeepTheirOwnStatisticsAndTheFirstFailure) {
  constexpr int kCount = 1200;
  put(w() / ".reference-work.json", metadata(kId, 5));
  auto name_of = [](int i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.md", i);
    return std::string(i < kCount / 2 ? "" : "Vol/") + name;
  };
  // "é" is two bytes and one UTF-16 unit; every 97th chapter is blank.
  auto text_of = [](int i) {
    return i % 97 == 0 ? std::string(" \n\t") : "# " + std::to_string(i) + "\n" + std::string(i % 13, 'x') + "\xC3\xA9";
  };
  auto units_of = [&](int i) { return i % 97 == 0 ? 3u : text_of(i).size() - 1; };
  for (int i = 0; i < kCount; ++i) put(w() / name_of(i), text_of(i));
  json::Value value = workspace();
  const json::Array& chapters = *value.get("chapters")->as_array();
  ASSERT_EQ(chapters.size(), static_cast<size_t>(kCount));
  fs::path cache = w() / ".reference-list-cache.json";
  json::Value written = *json::parse(*get(cache));
  const json::Object& entries = *written.get("entries")->as_object();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const json::Value& c = chapters[i];
    std::string hash = sha256_hex(text_of(i));
    ASSERT_EQ(*c.get("fileName")->as_string(), std::string(kId) + "/" + name_of(i));
    EXPECT_EQ(*c.get("contentHash")->as_string(), hash) << i;
    EXPECT_EQ(*c.get("wordCount")->as_u64(), units_of(i)) << i;
    EXPECT_EQ(c.get("blank") != nullptr, i % 97 == 0) << i;
    EXPECT_EQ(c.get("duplicateOf") != nullptr, i % 97 == 0 && i > 0) << i;
    const json::Value* entry = written.get("entries")->get(name_of(i));
    ASSERT_TRUE(entry) << i;
    EXPECT_EQ(*entry->get("contentHash")->as_string(), hash) << i;
    EXPECT_EQ(*entry->get("size")->as_u64(), text_of(i).size()) << i;
    struct stat st {};
    ASSERT_EQ(::lstat((w() / name_of(i)).c_str(), &st), 0);
    EXPECT_EQ(*entry->get("ino")->as_u64(), static_cast<uint64_t>(st.st_ino)) << i;
  }
  // Nothing changed: the second listing answers the same and writes nothing.
  std::string bytes = *get(cache);
  timespec written_at = mtime_of(cache);
  EXPECT_EQ(workspace().dump(), value.dump());
  EXPECT_EQ(*get(cache), bytes);
  EXPECT_EQ(mtime_of(cache).tv_nsec, written_at.tv_nsec);
  // Two chapters that are not UTF-8, far apart: the first in list order is named, every time.
  put(w() / name_of(1100), "late \xff");
  put(w() / name_of(300), "early \xff");
  for (int round = 0; round < 5; ++round) {
    // The read failure comes before a change of the tree, as it comes first in the listing.
    if (round == 0) failpoint::act_at("reference_list.before_final_check", [&] { put(w() / "new.md", "n"); });
    std::string reply = run(list_command("workspace", R"({"locale":"en"})"));
    if (round == 0) {
      EXPECT_FALSE(fs::exists(w() / "new.md"));
      failpoint::act_at("reference_list.before_final_check", [] {});  // the unused action replaced
    }
    EXPECT_EQ(code_of(reply), "document_encoding_invalid") << reply;
    EXPECT_NE(reply.find(name_of(300)), std::string::npos) << reply;
    EXPECT_EQ(reply.find(name_of(1100)), std::string::npos) << reply;
  }
  put(w() / name_of(300), text_of(300));
  put(w() / name_of(1100), text_of(1100));
  // A chapter of the large folder rewritten during the listing fails it, from the cache and
  // without it, and writes no cache.
  EXPECT_EQ(workspace().get("chapters")->as_array()->size(), static_cast<size_t>(kCount));
  bytes = *get(cache);
  failpoint::act_at("reference_list.before_final_check", [&] { put(w() / name_of(901), "changed"); });
  EXPECT_EQ(code_of(run(list_command("workspace", R"({"locale":"en"})"))),
            "reference_listing_changed_during_metadata_read");
  failpoint::disarm();
  EXPECT_EQ(*get(cache), bytes);
  fs::remove(cache);
  failpoint::act_at("reference_list.before_final_check", [&] { put(w() / name_of(900), "changed"); });
  EXPECT_EQ(code_of(run(list_command("workspace", R"({"locale":"en"})"))),
            "reference_listing_changed_during_metadata_read");
  failpoint::disarm();
  EXPECT_FALSE(fs::exists(cache));
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
