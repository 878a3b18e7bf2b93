// referenceCleaning through execute: the cleaning source of plan (chapter order, titles and
// urls, the framed hashes), applyRemoval guarded by the source hash and the expected chapters,
// writing nothing for unchanged texts or an emptied work, and commitReceipt accepting only the
// work's current hash; the chapter patch refusing a cleaning snapshot the work no longer matches.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/content_hash.h"
#include "base/failpoint.h"
#include "command/execute.h"
#include "reference_mutation/mutation.h"
#include "reference_mutation_support.h"
#include "reference_cleaning/cleaning.h"
#include "session/project_context.h"
#include "session/runtime.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

using namespace reference_mutation_testing;
using namespace testing::replies;

std::string framed(const std::string& name, const std::string& text) {
  return std::string(1, '\0') + name + std::string(1, '\0') + text;
}

class ReferenceCleaning : public ::testing::Test {
 protected:
  testing::TempProject project;
  SessionState session{std::make_shared<Runtime>(1)};
  fs::path refs() const { return project.root / "references"; }
  std::string run(const std::string& command) {
    return execute_with_retry(
        session, R"({"scope":)" + crash_harness::scope_of(project.root) + R"(,"command":)" + command + "}", std::nullopt);
  }
  std::string cleaning(const std::string& op, const std::string& input) {
    return run(testing::source_action("referenceCleaning", op, input));
  }
  json::Value plan(const std::string& work = kW) {
    return value_of(cleaning("plan", R"({"sourceWorkId":")" + work + R"(","locale":"en"})"));
  }
  // The expected chapters of a plan, in its order or reversed.
  static std::string expected_of(const json::Value& source, bool reversed = false) {
    json::Array list;
    const json::Object& hashes = *source.get("contentHashes")->as_object();
    for (const json::Value& c : *source.get("chapters")->as_array()) {
      json::Object e;
      e.insert("fileName", *c.get("fileName"));
      e.insert("title", *c.get("title"));
      e.insert("contentHash", *hashes.find(*c.get("fileName")->as_string()));
      if (const json::Value* url = c.get("url")) e.insert("url", *url);
      list.push_back(json::Value(std::move(e)));
    }
    if (reversed) std::reverse(list.begin(), list.end());
    return json::Value(std::move(list)).dump();
  }
  std::string remove(const json::Value& source, const std::string& changed, bool reversed = false) {
    return cleaning("applyRemoval", R"({"sourceWorkId":")" + kW + R"(","expectedSourceHash":)" +
                                        source.get("sourceHash")->dump() + R"(,"expectedChapters":)" +
                                        expected_of(source, reversed) + R"(,"changedChapters":)" + changed +
                                        R"(,"locale":"en"})");
  }
  std::string commit(const std::string& hash, const std::string& receipt = R"({"status":"cleaned"})") {
    return cleaning("commitReceipt", R"({"sourceWorkId":")" + kW + R"(","sourceHash":)" + q(hash) +
                                         R"(,"locale":"en","receipt":)" + receipt + "}");
  }
  ProjectContext& context() { return *session.project_contexts.begin()->second; }
  void SetUp() override {
    install_modules();
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    put(refs() / "W/.reference-work.json", metadata(kW, "Work"));
  }
};

TEST_F(ReferenceCleaning, PlanAnswersTheWorkWithFramedHashes) {
  // The framing of one chapter: NUL, the bare name, NUL, the text.
  EXPECT_EQ(reference_cleaning::chapter_hash("a.md", "x"), sha256_hex(std::string("\0a.md\0x", 7)));
  put(refs() / "W/a.md", "x");
  json::Value one = plan();
  EXPECT_EQ(*one.get("sourceHash")->as_string(), sha256_hex(std::string("\0a.md\0x", 7)));
  EXPECT_EQ(one.get("chapterHashes")->dump(), R"({"a.md":")" + sha256_hex(std::string("\0a.md\0x", 7)) + R"("})");
  EXPECT_EQ(one.get("contentHashes")->dump(), R"({")" + kW + R"(/a.md":")" + sha256_hex("x") + R"("})");
  EXPECT_EQ(one.get("chapters")->dump(), R"([{"fileName":")" + kW + R"(/a.md","title":"a","content":"x"}])");

  // A catalogued chapter takes the catalog's title and url, another the file name's title and
  // no url; chapters in the listing's order, the whole-work hash over all of them in that order.
  put(refs() / "W/002-Second.md", "two");
  put(refs() / "W/.reference-catalog.json", catalog({catalog_entry("c1", 1, kW + "/002-Second.md")}));
  json::Value two = plan();
  const json::Array& chapters = *two.get("chapters")->as_array();
  ASSERT_EQ(chapters.size(), 2u) << two.dump();
  EXPECT_EQ(chapters[0].dump(),
            R"({"fileName":")" + kW + R"(/002-Second.md","title":"T1","content":"two","url":"https://example.com/c1"})");
  EXPECT_EQ(chapters[1].dump(), R"({"fileName":")" + kW + R"(/a.md","title":"a","content":"x"})");
  EXPECT_EQ(*two.get("sourceHash")->as_string(),
            sha256_hex(framed("002-Second.md", "two") + framed("a.md", "x")));

  // A listed work without chapters is no cleaning source; ids are checked.
  put(refs() / "V/.reference-work.json", metadata(kV, "Empty"));
  EXPECT_TRUE(plan(kV).is_null());
  std::string upper = kV;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(code_of(cleaning("plan", R"({"sourceWorkId":")" + upper + R"(","locale":"en"})")), "reference_invalid_path");
  EXPECT_EQ(code_of(cleaning("plan", R"({"sourceWorkId":"11111111-1111-4111-8111-111111111111","locale":"en"})")),
            "reference_not_found");
}

TEST_F(ReferenceCleaning, ApplyRemovalIsGuardedAndWritesOnlyRealChanges) {
  put(refs() / "W/001-a.md", "Alpha [ad] text\n");
  put(refs() / "W/002-b.md", "Beta text\n");
  put(refs() / "W/003-c.md", "[ad]\n");
  json::Value source = plan();
  std::string a = kW + "/001-a.md", c = kW + "/003-c.md";
  auto untouched = [&] {
    EXPECT_EQ(get(refs() / "W/001-a.md"), "Alpha [ad] text\n");
    EXPECT_EQ(get(refs() / "W/003-c.md"), "[ad]\n");
  };

  // Nothing changed, or every text the same as before: the unchanged answer, nothing written.
  for (const std::string& changed : {std::string("[]"), R"([{"fileName":)" + q(a) + R"(,"content":"Alpha [ad] text\n"}])"}) {
    json::Value same = value_of(remove(source, changed));
    EXPECT_EQ(same.get("changed")->as_bool(), false) << same.dump();
    EXPECT_EQ(same.get("result")->dump(), R"({"ok":true,"chapters":[]})");
    EXPECT_EQ(*same.get("cleaningSource"), source);
    untouched();
  }
  // Every chapter blank afterwards: the policy code, nothing written.
  json::Value emptied = value_of(remove(
      source, R"([{"fileName":)" + q(a) + R"(,"content":" "},{"fileName":)" + q(kW + "/002-b.md") + R"(,"content":"\n"},{"fileName":)" +
                  q(c) + R"(,"content":""}])"));
  EXPECT_EQ(*emptied.get("policyErrorCode")->as_string(), "empty_work") << emptied.dump();
  EXPECT_EQ(emptied.get("changed")->as_bool(), false);
  untouched();
  // The right chapters in another order, a stale hash, a file that is not a chapter.
  EXPECT_EQ(code_of(remove(source, "[]", true)), "reference_content_conflict");
  json::Value stale = source;
  stale.as_object()->insert("sourceHash", json::Value(std::string(64, '0')));
  EXPECT_EQ(code_of(remove(stale, "[]")), "reference_content_conflict");
  EXPECT_EQ(code_of(remove(source, R"([{"fileName":")" + kW + R"(/009-x.md","content":"y"}])")), "reference_patch_invalid");
  EXPECT_EQ(code_of(remove(source, R"([{"fileName":)" + q(a) + R"(,"content":"y"},{"fileName":)" + q(a) + R"(,"content":"z"}])")),
            "reference_patch_invalid");
  untouched();

  // One chapter rewritten, one blank afterwards and so removed.
  json::Value done = value_of(remove(
      source, R"([{"fileName":)" + q(a) + R"(,"content":"Alpha text\n"},{"fileName":)" + q(c) + R"(,"content":"  \n"}])"));
  EXPECT_EQ(done.get("changed")->as_bool(), true) << done.dump();
  EXPECT_EQ(done.get("removedFileNames")->dump(), "[" + q(c) + "]");
  EXPECT_EQ(get(refs() / "W/001-a.md"), "Alpha text\n");
  EXPECT_FALSE(fs::exists(refs() / "W/003-c.md"));
  // The receipt carries the work as it now stands.
  EXPECT_EQ(*done.get("cleaningSource"), plan());
}

TEST_F(ReferenceCleaning, CommitReceiptStoresOnlyForTheCurrentHash) {
  put(refs() / "W/001-a.md", "Alpha\n");
  std::string before = *plan().get("sourceHash")->as_string();
  put(refs() / "W/001-a.md", "Alpha!\n");
  fs::path usage = refs() / "W/.reference-usage.json";
  std::optional<std::string> usage_before = get(usage);
  EXPECT_EQ(value_of(commit(before)).dump(), "false");
  EXPECT_EQ(get(usage), usage_before);
  // A receipt that cannot take the keys, or breaks the cleaning rules, is refused too.
  std::string now = *plan().get("sourceHash")->as_string();
  EXPECT_EQ(value_of(commit(now, "[1]")).dump(), "false");
  EXPECT_EQ(value_of(commit(now, R"({"status":"dirty"})")).dump(), "false");
  EXPECT_EQ(get(usage), usage_before);

  EXPECT_EQ(value_of(commit(now)).dump(), "true");
  json::Value stored = *parsed(usage).get("localCleaningReceipt");
  EXPECT_EQ(*stored.get("status")->as_string(), "cleaned") << stored.dump();
  EXPECT_EQ(*stored.get("sourceHash")->as_string(), now);
  EXPECT_EQ(stored.get("chapterHashes")->dump(), R"({"001-a.md":")" + cleaning_hash("001-a.md", "Alpha!\n") + R"("})");
}

// The chapter patch compares the caller's snapshot with the work before it writes anything.
TEST_F(ReferenceCleaning, APatchFromAnOutdatedSnapshotChangesNothing) {
  put(refs() / "W/001-a.md", "one");
  put(refs() / "W/002-b.md", "two");
  json::Value snapshot = plan();
  put(refs() / "W/002-b.md", "two, edited");
  reference_mutation::Patch patch;
  patch.items.push_back({kW, kW + "/001-a.md", sha256_hex("one"), std::string("ONE")});
  patch.cleaning_source = snapshot;
  patch.cleaning_locale = "en";
  auto refused = reference_mutation::run_action(context(), project.root.string(), reference_mutation::Action(patch));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code, "reference_content_conflict");
  EXPECT_EQ(get(refs() / "W/001-a.md"), "one");
  // Without a locale the patch is malformed. (The patch applied from a current snapshot is
  // shown by applyRemoval.)
  patch.cleaning_source = plan();
  patch.cleaning_locale.reset();
  EXPECT_EQ(reference_mutation::run_action(context(), project.root.string(), reference_mutation::Action(patch)).error().error_code,
            "reference_patch_invalid");
  // An item of another work, or a snapshot that names no work (even with no item at all).
  patch.cleaning_locale = "en";
  patch.items[0].source_work_id = kV;
  EXPECT_EQ(reference_mutation::run_action(context(), project.root.string(), reference_mutation::Action(patch)).error().error_code,
            "reference_patch_invalid");
  patch.items.clear();
  patch.cleaning_source = json::Value(json::Object());
  EXPECT_EQ(reference_mutation::run_action(context(), project.root.string(), reference_mutation::Action(patch)).error().error_code,
            "reference_patch_invalid");
  EXPECT_EQ(get(refs() / "W/001-a.md"), "one");
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
