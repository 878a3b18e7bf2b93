// referenceRepair through execute: what a scan finds (replacement and control characters with
// their excerpts, blank chapters, repeated chapters), the fix step rewriting each selected
// chapter once through the chapter patch, its soft refusals, and a scan after a rewrite that
// kept the file's size and modification time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/content_hash.h"
#include "base/failpoint.h"
#include "command/execute.h"
#include "reference_mutation_support.h"
#include "session/project_context.h"
#include "reference_repair/repair.h"
#include "session/runtime.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

using namespace reference_mutation_testing;
using namespace testing::replies;

// The UTF-8 bytes of U+FFFD. Kept as its own string because a hex escape swallows every hex digit
// after it: "\xBF" written directly before "b" would no longer be the same byte.
const std::string kFffd = "\xEF\xBF\xBD";

std::string issue_id(const std::string& file, const std::string& text, const std::string& kind) {
  return sha256_hex(file + "\n" + sha256_hex(text) + "\n" + kind);
}

// Unlike the crash tests, these tests keep one session across requests, so a later request meets
// what an earlier one left in memory, such as a listing or a recovery flag.
class ReferenceRepair : public ::testing::Test {
 protected:
  // Declared before the session, so it is destroyed after it and the session never outlives its
  // project.
  testing::TempProject project;
  SessionState session{std::make_shared<Runtime>(1)};
  fs::path refs() const { return project.root / "references"; }
  std::string run(const std::string& command) {
    return execute_with_retry(
        session, R"({"scope":)" + crash_harness::scope_of(project.root) + R"(,"command":)" + command + "}", std::nullopt);
  }
  std::string repair(const std::string& op, const std::string& input) {
    return run(testing::source_action("referenceRepair", op, input));
  }
  // For refusals that arrive inside a successful reply: the outer reply is ok and the errorCode
  // sits in its result. Hard errors are read with code_of instead.
  std::string soft(const std::vector<std::string>& ids) {
    return text_member(*value_of(fix(ids)).get("result"), "errorCode");
  }
  json::Value scan() { return value_of(repair("scan", R"({"locale":"en"})")); }
  std::string fix(const std::vector<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "" : ",") + q(id);
    return repair("applyFixes", R"({"issueIds":[)" + list + R"(],"locale":"en"})");
  }
  // Takes the first context, which is enough because a test opens a single project. It must not be
  // called before a request has created that context, since begin() of an empty container cannot
  // be dereferenced.
  ProjectContext& context() { return *session.project_contexts.begin()->second; }
  // The modules are installed before the first request runs. A failed ASSERT here makes the test
  // body be skipped.
  void SetUp() override {
    install_modules();
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    put(refs() / "W/.reference-work.json", metadata(kW, "Work"));
  }
};

TEST_F(ReferenceRepair, ScanReportsEachKindOncePerChapterWithItsExcerpt) {
  // Three U+FFFD and one \x07, then a tab, a newline and a CRLF. Those last ones are ordinary
  // text: the control character count expected below is 1.
  std::string marked = "a" + kFffd + "b" + kFffd + "c" + kFffd + "\x07" + "\t\n\r\n";
  std::string digits;
  // The digit at offset i is i modulo 10, so a window cut at the wrong place shows up in the
  // compared text.
  for (int i = 0; i < 100; ++i) digits += static_cast<char>('0' + i % 10);
  std::string long_text = digits + kFffd + digits;
  put(refs() / "W/001-Marked.md", marked);
  put(refs() / "W/002-Long.md", long_text);
  put(refs() / "W/003-Blank.md", "\n \r\n");
  // Tabs and CRLF alone raise no issue. 005-Copy.md repeats these bytes, and only the later of the
  // two is reported.
  put(refs() / "W/004-Clean.md", "\tClean\ttext.\r\n");
  put(refs() / "W/005-Copy.md", "\tClean\ttext.\r\n");

  json::Value report = scan();
  EXPECT_EQ(report.get("scannedChapterCount")->dump(), "5");
  // Two kinds in 001, one each in 002, 003 and 005 make five. Blank and repeated chapters are not
  // fixable, which leaves three.
  EXPECT_EQ(report.get("issueCount")->dump(), "5") << report.dump();
  EXPECT_EQ(report.get("fixableIssueCount")->dump(), "3");
  EXPECT_EQ(report.get("warnings")->dump(), "[]");
  const json::Array& issues = *report.get("issues")->as_array();
  ASSERT_EQ(issues.size(), 5u);
  struct Expected {
    std::string file, kind, severity;
    bool fixable;
    int count;
    std::string before, after;
  };
  // 28 characters on each side of the mark: offsets 72 to 99 of the digits before it and 0 to 27
  // of those after it, 57 characters in all.
  std::string window = digits.substr(72, 28) + kFffd + digits.substr(0, 28);
  // Issues come in file order, with the replacement character before the control character.
  // Excerpts show a newline or a CRLF as one U+21B5 and keep tabs. The after text drops only the
  // issue's own kind, so the first entry still has \x07 and the second still has its U+FFFD. Where
  // nothing can be fixed, both excerpts are equal.
  const Expected expected[] = {
      {"001-Marked.md", "replacement_character", "error", true, 3, "a" + kFffd + "b" + kFffd + "c" + kFffd + "\x07\t\u21B5\u21B5",
       "abc\x07\t\u21B5\u21B5"},
      {"001-Marked.md", "control_character", "error", true, 1, "a" + kFffd + "b" + kFffd + "c" + kFffd + "\x07\t\u21B5\u21B5",
       "a" + kFffd + "b" + kFffd + "c" + kFffd + "\t\u21B5\u21B5"},
      {"002-Long.md", "replacement_character", "error", true, 1, window, digits.substr(72, 28) + digits.substr(0, 28)},
      {"003-Blank.md", "empty_chapter", "warning", false, 1, "\u21B5 \u21B5", "\u21B5 \u21B5"},
      {"005-Copy.md", "duplicate_chapter", "warning", false, 1, "\tClean\ttext.\u21B5", "\tClean\ttext.\u21B5"},
  };
  // The ASSERT on the size above keeps the index inside the five expected entries.
  for (size_t i = 0; i < issues.size(); ++i) {
    const json::Value& issue = issues[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(issue.dump());
    EXPECT_EQ(*issue.get("fileName")->as_string(), kW + "/" + e.file);
    EXPECT_EQ(*issue.get("kind")->as_string(), e.kind);
    EXPECT_EQ(*issue.get("severity")->as_string(), e.severity);
    EXPECT_EQ(issue.get("autoFixable")->as_bool(), e.fixable);
    EXPECT_EQ(issue.get("occurrenceCount")->dump(), std::to_string(e.count));
    EXPECT_EQ(*issue.get("beforePreview")->as_string(), e.before);
    EXPECT_EQ(*issue.get("afterPreview")->as_string(), e.after);
    EXPECT_EQ(*issue.get("sourceWorkTitle")->as_string(), "Work");
    // Reads the file back from disk, so the id and the content hash are checked against the bytes
    // that are really there.
    std::string text = *get(refs() / "W" / e.file);
    EXPECT_EQ(*issue.get("id")->as_string(), issue_id(kW + "/" + e.file, text, e.kind));
    EXPECT_EQ(*issue.get("contentHash")->as_string(), sha256_hex(text));
  }
  // Points at the first chapter with the same bytes. Issues of other kinds leave the member out
  // instead of giving it a null.
  EXPECT_EQ(*issues[4].get("duplicateOf")->as_string(), kW + "/004-Clean.md");
  EXPECT_EQ(issues[0].get("duplicateOf"), nullptr);
  // The excerpt of an early character starts at the text's start.
  EXPECT_EQ(reference_repair::preview_around("0123456789" + kFffd, 5), "0123456789" + kFffd);
  // A character above U+FFFF counts two units: the window ends one character earlier.
  std::string wide = "\xF0\x9F\x98\x80";
  // The text "yz" falls outside the window, and the four-byte character at its edge comes back
  // whole rather than cut inside its encoding.
  EXPECT_EQ(reference_repair::preview_around(kFffd + std::string(27, 'x') + wide + "yz", 0),
            kFffd + std::string(27, 'x') + wide);
}

TEST_F(ReferenceRepair, ApplyFixesRewritesEachChapterOnceAndRefusesStaleOrBadSelections) {
  // The literal is split after \x01 because "C" is a hex digit: "\x01C" would be the single
  // character 0x1C.
  std::string marked = "A" + kFffd + "B\x01" + "C\n";
  put(refs() / "W/001-Marked.md", marked);
  // This chapter and the next hold the same bytes, so the copy has a fixable issue as well as the
  // duplicate one.
  put(refs() / "W/002-Other.md", "Other" + kFffd + "\n");
  put(refs() / "W/003-Copy.md", "Other" + kFffd + "\n");
  std::string m = kW + "/001-Marked.md";

  // Refused before any scan: an empty selection, one id twice.
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, std::vector<std::string>{"x", "x"}}) {
    // The repeated "x" matches no issue, yet it is answered with invalid_selection and not with
    // stale_scan as the lone "0000" below is, which shows that repeats are checked first.
    json::Value refused = value_of(fix(ids));
    EXPECT_EQ(refused.dump(),
              R"({"result":{"ok":false,"errorCode":"invalid_selection"},"chapters":[],"warnings":[],"invalidatedChapters":[]})");
  }
  // A chapter that only repeats another cannot be fixed.
  std::string copy_id = issue_id(kW + "/003-Copy.md", "Other" + kFffd + "\n", "duplicate_chapter");
  // This id belongs to a current issue, so it is refused for its kind. An id that matches no
  // current issue gives stale_scan.
  EXPECT_EQ(soft({copy_id}), "invalid_selection");
  EXPECT_EQ(soft({"0000"}), "stale_scan");

  // Both ids are hashed from the same old text, so they have to go in one request: after a first
  // rewrite the second id would no longer match the chapter.
  json::Value fixed = value_of(fix({issue_id(m, marked, "replacement_character"), issue_id(m, marked, "control_character")}));
  EXPECT_EQ(fixed.get("result")->dump(), R"({"ok":true,"fixedIssueCount":2,"changedFileCount":1})");
  ASSERT_EQ(fixed.get("chapters")->as_array()->size(), 1u) << fixed.dump();
  EXPECT_EQ(*fixed.get("chapters")->as_array()->at(0).get("fileName")->as_string(), m);
  EXPECT_EQ(fixed.get("invalidatedChapters")->dump(), R"([{"sourceWorkId":")" + kW + R"(","fileName":")" + m + R"("}])");
  // The marked characters are dropped with nothing put in their place. 002-Other.md has a fixable
  // issue too, but it was not selected and stays as it was.
  EXPECT_EQ(get(refs() / "W/001-Marked.md"), "ABC\n");
  EXPECT_EQ(get(refs() / "W/002-Other.md"), "Other" + kFffd + "\n");

  // The chapter was edited after the scan the id came from.
  std::string other_id = issue_id(kW + "/002-Other.md", "Other" + kFffd + "\n", "replacement_character");
  // The U+FFFD is still there, so the refusal comes from the changed text hash alone and not from
  // a missing issue.
  put(refs() / "W/002-Other.md", "Other" + kFffd + "!\n");
  EXPECT_EQ(soft({other_id}), "stale_scan");
  EXPECT_EQ(get(refs() / "W/002-Other.md"), "Other" + kFffd + "!\n");
}

// The listing's hash is trusted only while the file keeps its inode and change time too, so a
// rewrite that keeps size and modification time is read afresh instead of failing the scan.
TEST_F(ReferenceRepair, ARewriteKeepingSizeAndTimeIsScannedAfresh) {
  fs::path file = refs() / "W/001-A.md";
  put(file, "clean text\n");
  // This first scan reads the clean text, so anything remembered from it would be wrong for the
  // rewrite below.
  EXPECT_EQ(scan().get("issueCount")->dump(), "0");
  auto stamp = fs::last_write_time(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the change time moves on
  // The \x07 replaces the "n", so both texts are 11 bytes long and the size gives nothing away.
  put(file, "clea\x07 text\n");
  // Has to come after the write, which sets a new modification time of its own.
  fs::last_write_time(file, stamp);
  std::string reply = repair("scan", R"({"locale":"en"})");
  // Stops here with the raw reply if the scan failed, before value_of tries to read a report from
  // it.
  ASSERT_EQ(code_of(reply), "") << reply;
  json::Value report = value_of(reply);
  EXPECT_EQ(report.get("issueCount")->dump(), "1") << report.dump();
  EXPECT_EQ(*report.get("issues")->as_array()->at(0).get("kind")->as_string(), "control_character");
}

TEST_F(ReferenceRepair, AFailureAfterTheCommitSaysTheChangeMayStand) {
  std::string text = "A" + kFffd + "\n";
  put(refs() / "W/001-A.md", text);
  // Armed for the fix request only. It is disarmed before the checks, so the next request can
  // finish the publication without meeting the same failure.
  failpoint::arm("reference_mutation.publication_commit_fails");
  std::string reply = fix({issue_id(kW + "/001-A.md", text, "replacement_character")});
  failpoint::disarm();
  EXPECT_EQ(code_of(reply), "local_data_io_failed") << reply;
  // The error alone does not tell whether the chapter changed. This detail warns the caller that
  // it may have.
  EXPECT_EQ(reply_of(reply).get("details")->get("mutationMayHaveOccurred")->as_bool(), true);
  EXPECT_TRUE(context().publication_recovery_due);
  // The next request finishes the publication first.
  EXPECT_EQ(value_of(repair("scan", R"({"locale":"en"})")).get("issueCount")->dump(), "0");
  // The zero issues come from the fix itself: the chapter now holds the repaired text, so the
  // change was carried through and not rolled back.
  EXPECT_EQ(get(refs() / "W/001-A.md"), "A\n");
  EXPECT_FALSE(context().publication_recovery_due);
}

TEST_F(ReferenceRepair, InputsDecodeStrictly) {
  // A missing locale, an unknown key and an array in place of the object are each refused as an
  // invalid request, as is a number where an issue id belongs.
  for (const char* input : {R"({})", R"({"locale":"en","extra":1})", R"(["en"])"}) {
    std::string reply = repair("scan", input);
    EXPECT_EQ(code_of(reply), "local_data_invalid_request") << input << " " << reply;
  }
  EXPECT_EQ(code_of(repair("applyFixes", R"({"issueIds":[1],"locale":"en"})")), "local_data_invalid_request");
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
