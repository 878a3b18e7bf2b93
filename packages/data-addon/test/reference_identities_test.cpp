// The referenceIdentities action through execute: the identity artifact (strict check and the
// read that repairs, keeping the stored bytes aside first), the run state as the identity
// operations read it, the mutating operations with their soft answers, the edit engine's
// window carry-over and budget, the listings and summaries, the input decoders, kills at
// every step of a merge and a clear, and a publication left pending after the database
// committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/content_hash.h"
#include "base/failpoint.h"
#include "execute_reply_support.h"
#include "json/reader.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "project_sql_support.h"
#include "publication_test_support.h"
#include "references/identity_artifact.h"
#include "references/identity_edits.h"
#include "references/source_windows.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::get;
using testing::put;
using namespace testing::replies;

// The two work ids differ in their last digit and are both 36 characters long, so a case can
// replace one with the other in place, using a length of 36.
constexpr const char* kW = "0f8fad5b-d9cb-469f-a165-70867728950a";
constexpr const char* kOther = "0f8fad5b-d9cb-469f-a165-70867728950b";

// Builds a well-formed id from one hex digit, so 'b' gives "identity-" followed by 24 b's. The
// prefix is nine characters long, which is why rows() reads the digit at position 10.
std::string id_of(char digit) { return "identity-" + std::string(24, digit); }

// One identity object of work kW.
std::string identity(char digit, const std::string& name, const std::string& type = "character",
                     const std::string& extra = "") {
  // The extra text is spliced in just before the closing brace, so it has to start with its own
  // comma, as in `,"parentId":...`. The type is inserted as given, which lets the tables pass
  // names that must be refused.
  return R"({"identityId":")" + id_of(digit) + R"(","sourceWorkId":")" + kW + R"(","identityTypes":[")" + type +
         R"("],"identity":)" + q(name) + R"(,"aliases":[])" + extra + "}";
}

// The key order and the empty lists are relied on by the tests, which search for
// `"candidateChunks":[]` (20 characters) and replace it with a filled list. Extra root members
// come last and start with a comma, so adding them does not shift the positions before them.
std::string artifact(const std::string& identities, const std::string& extra = "") {
  return R"({"schemaVersion":1,"identities":[)" + identities +
         R"(],"selectedChapterIds":[],"candidateChunks":[],"submittedCandidateLabels":[])" + extra + "}";
}

// The creation time is pasted in as raw JSON, so a test can supply -5 or a quoted "x" as easily as
// a number.
std::string chunk(const std::string& work, const std::string& created = "1") {
  return R"({"id":"c1","sourceWorkId":")" + work +
         R"(","chapterIds":["ch1"],"sourceWindowIds":["w1"],"order":0,"textUnit":"mixed","estimatedInputTokens":5,)"
         R"("contentHash":"h","sourceSpans":[{"chapterId":"ch1","title":"T","evidenceSummary":"e"}],"status":"pending",)"
         R"("createdAt":)" + created + R"(,"updatedAt":2})";
}

// With its defaults this checkpoint passes the strict check. A test spoils one thing at a time,
// either by adding a member through the extra text or by lowering the target, where 2000 is
// accepted and 999 is not.
std::string checkpoint(const std::string& extra = "", int target = 2000) {
  return R"({"runId":"r1","sourceHash":"s","selectedChapterIds":[],"selectedWindowHash":"w","chunkTargetTokens":)" +
         std::to_string(target) +
         R"(,"chunkMaxTokens":3000,"reviewerModelCacheKey":"","classifiedCandidates":[],)"
         R"("reviewedCandidateNormalizedLabels":[],"usedClassificationWindowIds":[],"chatCallsUsed":0)" + extra + "}";
}

// The extra members go in before the chunks, so `"chunks":[]` stays at the end, where a test can
// swap in a filled list. Passing another work's id makes a state that does not belong to the
// folder it is put in.
std::string run_state(const std::string& state, const std::string& extra = "", const char* work = kW) {
  return R"({"runId":"r1","generation":1,"revision":1,"sourceWorkId":")" + std::string(work) + R"(","state":")" +
         state + R"(","startedAt":1,"updatedAt":1,"lastHeartbeatAt":1)" + extra + R"(,"chunks":[]})";
}

// Each test gets its own temporary project with one work, kW, in the folder Work. Operations go
// through execute, while the helpers put files and database rows in place directly, so a test can
// start from stored data that no operation would have written.
class Identities : public ::testing::Test {
 protected:
  testing::TempProject project;
  fs::path work() const { return project.root / "references/Work"; }
  fs::path file() const { return work() / ".reference-identities.json"; }
  fs::path state_file() const { return work() / ".reference-identity-run-state.json"; }
  std::string run(const std::string& op, const std::string& input) {
    return execute(project.root, testing::source_action("referenceIdentities", op, input));
  }
  // The rest is added after the work id and before the closing brace, so it is either empty or
  // starts with a comma.
  std::string on_work(const std::string& rest = "") { return R"({"sourceWorkId":")" + std::string(kW) + "\"" + rest + "}"; }
  // Reading can repair and rewrite the stored artifact, so this helper may change the file, and
  // names() does too because it calls it. Tests that care about the exact bytes look at the file
  // with get instead.
  json::Value read() { return value_of(run("read", on_work())); }
  // Joins the names in stored order with a space after each one, so an expected value such as
  // "Bella Anna " checks the order as well and ends in a space.
  std::string names() {
    std::string out;
    json::Value artifact = read();
    for (const json::Value& i : *artifact.get("identities")->as_array()) out += *i.get("identity")->as_string() + " ";
    return out;
  }
  // Kept copies under the recovery folder holding exactly `bytes`.
  size_t kept_copies(const std::string& bytes) {
    // Copies are matched by their content rather than by file name, so the tests do not depend on
    // how the recovery folder names or nests them. A folder that does not exist counts as no
    // copies.
    size_t n = 0;
    fs::path folder = project.root / ".fablewick-recovery";
    if (!fs::exists(folder)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file() && get(entry.path()) == std::optional<std::string>(bytes)) ++n;
    return n;
  }
  // Counts how often the action's name occurs in the audit log by searching again from one
  // character past each hit. A missing log gives 0, so a test that expects no entries needs no
  // special case.
  size_t audit_lines(const std::string& action) {
    auto log = get(project.root / ".fablewick-recovery/project-health-audit.jsonl");
    if (!log) return 0;
    size_t n = 0;
    for (size_t at = log->find(action); at != std::string::npos; at = log->find(action, at + 1)) ++n;
    return n;
  }
  // Shows each stored row as digit:chapter:window count:matched count, for example "a:w/1.md:4:6".
  // The inner query sorts by identity and chapter so the joined text does not depend on insertion
  // order, and ifnull keeps a row without a matched count from vanishing from the result.
  std::string rows() {
    return testing::sql_text(project.root,
                             "SELECT group_concat(substr(identity_id,10,1)||':'||chapter_file_name||':'||"
                             "json_array_length(windows_json)||':'||ifnull(matched_count,'null'),' ') FROM (SELECT * "
                             "FROM reference_identity_source_windows ORDER BY identity_id,chapter_file_name)",
                             "", "");
  }
  // A row of `digit`'s identity in `chapter` with `n` one-segment windows starting at `first`.
  bool add_row(char digit, const std::string& chapter, const std::string& hash, int n, int first = 0,
               const std::string& matched = "NULL") {
    // Window i covers characters 2i to 2i+1 and takes its id from the chapter and that segment.
    // Two rows of one chapter therefore share a window exactly where their ranges of i overlap:
    // three windows from 0 and two from 2 have window 2 in common.
    std::vector<source_index::Window> windows;
    for (int i = first; i < first + n; ++i) {
      std::vector<source::Segment> segments{{static_cast<uint64_t>(2 * i), static_cast<uint64_t>(2 * i + 1)}};
      windows.push_back({source_index::join_window_segments(chapter, segments), static_cast<uint64_t>(i), segments});
    }
    // The values are pasted straight into the SQL, so chapter names and hashes must not contain a
    // single quote. The matched count is SQL text too, either NULL or a number.
    return testing::run_sql(project.root,
                            "INSERT INTO reference_identity_source_windows(source_work_id,identity_id,chapter_file_name,"
                            "content_hash,windows_json,matched_count,updated_at) VALUES('" + std::string(kW) + "','" +
                                id_of(digit) + "','" + chapter + "','" + hash + "','" +
                                source_index::serialize_windows_json(windows) + "'," + matched + ",1)");
  }
  // The modules have to be installed before the first request, and the open request has to create
  // the project before a test can insert rows. The metadata file is what ties the folder Work to
  // the id kW.
  void SetUp() override {
    install_modules();
    ASSERT_EQ(execute(project.root, R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    put(work() / ".reference-work.json", R"({"id":")" + std::string(kW) + R"(","title":"Work","createdAt":1,"order":1})");
  }
};

// Calls the check directly on parsed values, without a project, so no repair can come in between
// and a damaged artifact shows up as a refusal.
TEST(IdentityArtifact, StrictCheckTable) {
  struct Case {
    const char* what;
    std::string value;
    bool passes;
  };
  // The version is compared as a number, so 1.0 passes. A scene may sit under a faction, but a
  // character may have no parent, and a null parentId is not the same as leaving the key out. Type
  // names are case-sensitive. An identity must belong to the checked work, while a chunk may carry
  // another canonical work id.
  const Case cases[] = {
      {"the empty artifact", artifact(""), true},
      {"schemaVersion 1.0", R"({"schemaVersion":1.0,"identities":[],"selectedChapterIds":[],"candidateChunks":[],)"
                            R"("submittedCandidateLabels":[]})",
       true},
      {"schemaVersion 2", R"({"schemaVersion":2,"identities":[],"selectedChapterIds":[],"candidateChunks":[],)"
                          R"("submittedCandidateLabels":[]})",
       false},
      {"repeated id", artifact(identity('a', "A") + "," + identity('a', "B")), false},
      {"scene under a faction",
       artifact(identity('a', "Guild", "faction") + "," + identity('b', "Hall", "scene", R"(,"parentId":")" + id_of('a') + "\"")),
       true},
      {"character with a parent",
       artifact(identity('a', "Guild", "faction") + "," + identity('b', "Bo", "character", R"(,"parentId":")" + id_of('a') + "\"")),
       false},
      {"parent cycle",
       artifact(identity('a', "A", "faction", R"(,"parentId":")" + id_of('b') + "\"") + "," +
                identity('b', "B", "faction", R"(,"parentId":")" + id_of('a') + "\"")),
       false},
      {"parentId null", artifact(identity('a', "A", "scene", R"(,"parentId":null)")), false},
      {"no aliases", artifact(R"({"identityId":")" + id_of('a') + R"(","sourceWorkId":")" + kW +
                              R"(","identityTypes":["character"],"identity":"A"})"),
       false},
      {"unknown type", artifact(identity('a', "A", "Character")), false},
      {"identity of another work", artifact(identity('a', "A")).replace(artifact(identity('a', "A")).find(kW), 36, kOther),
       false},
      {"chunk of another canonical work", artifact("", "").replace(artifact("").find(R"("candidateChunks":[])"), 20,
                                                                   R"("candidateChunks":[)" + chunk(kOther) + "]"),
       true},
      {"checkpoint with an extra key", artifact("", R"(,"candidateReviewCheckpoint":)" + checkpoint(R"(,"x":1)")), false},
      {"checkpoint", artifact("", R"(,"candidateReviewCheckpoint":)" + checkpoint()), true},
      {"checkpoint target 999", artifact("", R"(,"candidateReviewCheckpoint":)" + checkpoint("", 999)), false},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.value);
    // A case that is not valid JSON stops the test here, because it would otherwise look like a
    // refusal by the check.
    ASSERT_TRUE(value) << c.what;
    auto checked = identity_artifact::load_checked(*value, kW);
    EXPECT_EQ(checked.has_value(), c.passes) << c.what;
    if (!checked) {
      // Each kind of damage gives the same error code, so a caller cannot tell from the code which
      // rule was broken.
      EXPECT_EQ(checked.error(), DataError("reference_identity_artifact_invalid")) << c.what;
    }
  }
  // Window labels of a span, and a segment that is empty.
  for (const auto& [label, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"W0", false}, {"W01", false}, {"W", false}, {"w3", false}, {"W10", true}}) {
    std::string with_label = chunk(kW);
    // The label is inserted into the span rather than the chunk: the search text includes
    // `"chapterId":"ch1"` with the title after it, which the chunk's own "chapterIds" list does
    // not match. A label needs a capital W and a number without a leading zero, and zero itself is
    // refused, so W10 passes and W01 does not.
    with_label.replace(with_label.find(R"("chapterId":"ch1","title")"), 0, std::string(R"("windowId":")") + label + "\",");
    auto value = json::parse(with_label);
    EXPECT_EQ(identity_artifact::check_candidate_chunk(*value, std::nullopt).has_value(), ok) << label;
  }
  std::string empty_segment = chunk(kW);
  // A segment whose start and end are both 5 covers no characters, and one such segment is enough
  // to refuse the whole chunk.
  empty_segment.replace(empty_segment.find(R"("evidenceSummary")"), 0, R"("segments":[{"charStart":5,"charEnd":5}],)");
  auto value = json::parse(empty_segment);
  EXPECT_FALSE(identity_artifact::check_candidate_chunk(*value, std::nullopt));
}

// Puts damaged files in place and reads them through the action, checking three things together:
// what the read answers, whether the file was rewritten, and whether the old bytes were put aside.
TEST_F(Identities, ReadingRepairsTheArtifactAndKeepsTheStoredBytesFirst) {
  // No file: the empty artifact, and no file is made.
  EXPECT_EQ(read().dump(), identity_artifact::empty_artifact().dump());
  EXPECT_FALSE(fs::exists(file()));
  // The id is the work's own in capitals. Ids are not folded to lower case, so it is refused as a
  // path error rather than found.
  EXPECT_EQ(code_of(run("read", R"({"sourceWorkId":"0F8FAD5B-D9CB-469F-A165-70867728950A"})")), "reference_invalid_path");

  struct Case {
    const char* what;
    std::string stored;
    std::string identities;  // the read's "identities", compact
    // False covers two different situations: a file that needs no repair, and one too damaged to
    // repair, which reads as empty but stays on disk as it was.
    bool rewritten;
  };
  const std::string a = identity('a', "A");
  const std::string guild = identity('e', "Guild", "faction");
  // Damage is handled at the smallest level that can be mended: a bad link, alias or key goes and
  // its identity stays, while an identity with no type or two types goes alone. Unreadable JSON or
  // an unknown type name anywhere empties the answer instead, and the file is left untouched so
  // its content is not lost. In the cycle, dropping A's link is enough, so B keeps its parent.
  const Case cases[] = {
      {"an empty array", "[]", "[]", true},
      {"null", "null", "[]", true},
      {"not JSON", "{oops", "[]", false},
      {"a type outside the eleven anywhere", artifact(a + "," + identity('b', "B", "hero")), "[]", false},
      {"no type or two types: only that identity goes",
       artifact(a + "," + identity('b', "B").replace(identity('b', "B").find(R"(["character"])"), 13, R"([])") + "," +
                identity('c', "C").replace(identity('c', "C").find(R"(["character"])"), 13, R"(["role","rule"])")),
       "[" + a + "]", true},
      {"a repeated id keeps the first", artifact(a + "," + identity('a', "Other")), "[" + a + "]", true},
      {"a character's parent goes, the character stays",
       artifact(guild + "," + identity('b', "B", "character", R"(,"parentId":")" + id_of('e') + "\"")),
       "[" + guild + "," + identity('b', "B") + "]", true},
      {"a cycle loses the first link",
       artifact(identity('a', "A", "faction", R"(,"parentId":")" + id_of('b') + "\"") + "," +
                identity('b', "B", "faction", R"(,"parentId":")" + id_of('a') + "\"")),
       "[" + identity('a', "A", "faction") + "," + identity('b', "B", "faction", R"(,"parentId":")" + id_of('a') + "\"") +
           "]",
       true},
      {"parentId null", artifact(identity('a', "A", "scene", R"(,"parentId":null)")), "[" + identity('a', "A", "scene") + "]",
       true},
      {"aliases cleaned", artifact(identity('a', "A").replace(identity('a', "A").find(R"("aliases":[])"), 12,
                                                              R"("aliases":["X","X","",5])")),
       "[" + identity('a', "A").replace(identity('a', "A").find(R"("aliases":[])"), 12, R"("aliases":["X"])") + "]", true},
      {"no aliases", artifact(R"({"identityId":")" + id_of('a') + R"(","sourceWorkId":")" + kW +
                              R"(","identityTypes":["character"],"identity":"A"})"),
       "[" + a + "]", true},
      {"an unknown key", artifact(identity('a', "A", "character", R"(,"note":1)"), R"(,"extra":true)"), "[" + a + "]",
       true},
      {"canonical in another key order",
       R"({"identities":[)" + a + R"(],"schemaVersion":1,"submittedCandidateLabels":[],"candidateChunks":[],)"
       R"("selectedChapterIds":[]})",
       "[" + a + "]", false},
  };
  for (const Case& c : cases) {
    put(file(), c.stored);
    json::Value value = read();
    // The expected text is parsed and dumped again, so both sides have the same compact form and
    // spacing cannot cause a mismatch.
    EXPECT_EQ(value.get("identities")->dump(), json::parse(c.identities)->dump()) << c.what;
    EXPECT_EQ(*get(file()) != c.stored, c.rewritten) << c.what;
    // Copies from earlier cases stay in the recovery folder, but no two cases store the same
    // bytes, so exactly one copy is expected after a repair and none without one.
    EXPECT_EQ(kept_copies(c.stored), c.rewritten ? 1u : 0u) << c.what;
    if (c.rewritten) {
      // The file must hold the very artifact the read returned. If the two differed, a content
      // hash taken from the answer would not describe what is stored.
      EXPECT_EQ(*get(file()), identity_artifact::artifact_text(value)) << c.what;
    }
  }
  // Ten of the thirteen cases are marked as rewritten, and each leaves one audit entry. The count
  // is taken here because the reads below repair the file again and would add to it.
  EXPECT_EQ(audit_lines("repair_reference_identities"), 10u);

  // Chunks and checkpoints: what is invalid goes, a timestamp that is not a whole number is 0.
  put(file(), artifact("", R"(,"candidateReviewCheckpoint":)" + checkpoint(R"(,"x":1)"))
                  .replace(artifact("").find(R"("candidateChunks":[])"), 20,
                           R"("candidateChunks":[)" + chunk(kW, "-5") + "," + chunk(kOther) + "," + chunk(kW, "\"x\"") + "]"));
  // Of the three chunks, the one naming another work is dropped, although the strict check would
  // accept it. The chunks created at -5 and at "x" stay with a time of 0, which makes the joined
  // text below "00". The checkpoint loses its extra key and keeps the rest.
  json::Value repaired = read();
  const json::Array& chunks = *repaired.get("candidateChunks")->as_array();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].get("createdAt")->dump() + chunks[1].get("createdAt")->dump(), "00");
  EXPECT_EQ(repaired.get("candidateReviewCheckpoint")->dump(), json::parse(checkpoint())->dump());
  put(file(), artifact("", R"(,"candidateReviewCheckpoint":)" + checkpoint("", 999)));
  // A target of 999 is out of range and has no obvious replacement, so the whole checkpoint goes
  // instead of being corrected.
  EXPECT_EQ(read().get("candidateReviewCheckpoint"), nullptr);
}

// Uses the snapshot operation to trigger the repair of the run state file. Unlike the artifact, a
// state that cannot be used is deleted rather than left in place, so the kept copy is then the one
// place its bytes survive.
TEST_F(Identities, TheRunStateIsPrunedOrRemovedAfterItsBytesWereKept) {
  struct Case {
    const char* what;
    std::string stored;
    const char* outcome;  // "kept", "rewritten", "removed"
  };
  // Unknown keys are pruned, at the root as well as inside a chunk. Text that does not parse, an
  // unknown state name or another work's id makes the whole file unusable, and it is removed.
  const Case cases[] = {
      {"canonical", "", "kept"},
      {"an extra root key", run_state("running", R"(,"extra":1)"), "rewritten"},
      {"an extra chunk key", run_state("running").replace(run_state("running").find(R"("chunks":[])"), 11,
                                                          R"("chunks":[{"id":"a","index":0,"status":"pending","updatedAt":1,"x":2}])"),
       "rewritten"},
      {"not JSON", "{", "removed"},
      {"another work's state", run_state("running", "", kOther), "removed"},
      {"an unknown state", run_state("sleeping"), "removed"},
  };
  for (const Case& c : cases) {
    std::string stored = c.stored;
    // The empty text in the table stands for the canonical state. It is built here with the
    // serializer itself, so its bytes are already in the form a rewrite would produce and the file
    // should be left alone.
    if (stored.empty()) {
      json::Value canonical = *json::parse(run_state("succeeded"));
      stored = identity_artifact::artifact_text(canonical);
    }
    put(state_file(), stored);
    std::string reply = run("snapshot", on_work());
    ASSERT_EQ(code_of(reply), "") << c.what << reply;
    // The outcome is read off the disk: no file means removed, the same bytes mean kept, and
    // anything else means rewritten.
    std::string outcome = !fs::exists(state_file()) ? "removed" : *get(state_file()) == stored ? "kept" : "rewritten";
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_EQ(kept_copies(stored), outcome == "kept" ? 0u : 1u) << c.what;
    if (outcome == "rewritten") {
      EXPECT_EQ(get(state_file())->find("\"x"), std::string::npos) << c.what;
    }
  }
  // The table has two rewritten and three removed cases, and the two outcomes are logged under
  // different action names.
  EXPECT_EQ(audit_lines("repair_reference_identity_run_state"), 2u);
  EXPECT_EQ(audit_lines("remove_reference_identity_run_state"), 3u);
}

TEST_F(Identities, CreateGuardsAndBusyRuns) {
  // The expected hash of the empty artifact matches a work without a file; anything else conflicts.
  std::string empty_hash = *content_hash_of_json(identity_artifact::empty_artifact());
  // The name goes through q for quoting, and the rest can add an expected hash. Leaving the hash
  // out, as the later calls do, skips that comparison.
  auto create = [&](const std::string& name, const std::string& rest = "") {
    return run("create", on_work(R"(,"identityType":"character","identity":)" + q(name) + R"(,"aliases":[])" + rest));
  };
  // The guard applies even when there is no file yet, and a refused create must not leave one
  // behind.
  EXPECT_EQ(soft_code_of(create("Anna", R"(,"expectedContentHash":"sha256:00")")), "conflict");
  EXPECT_FALSE(fs::exists(file()));
  json::Value made = value_of(create("Anna", R"(,"expectedContentHash":)" + q(empty_hash)));
  // The create action generates the id itself, so it is taken from the answer and compared again
  // after the next create.
  const std::string first_id = *(*made.get("identities")->as_array())[0].get("identityId")->as_string();
  EXPECT_TRUE(identity_artifact::is_identity_id(first_id)) << first_id;
  value_of(create("Bella"));
  // A new identity goes to the front of the list, so Bella comes before Anna. Anna is therefore at
  // index 1 below, still with the id she was given first.
  EXPECT_EQ(names(), "Bella Anna ");
  EXPECT_EQ(*(*read().get("identities")->as_array())[1].get("identityId")->as_string(), first_id);
  // Names are compared by their key and not by their spelling, so "anna" collides with Anna.
  EXPECT_EQ(soft_code_of(create("anna")), "conflict");
  EXPECT_EQ(soft_code_of(create("   ")), "invalid");
  // The capitalised work id that makes read fail with an error code gives a soft "invalid" here,
  // because the mutating operations report such input inside an ordinary answer.
  EXPECT_EQ(soft_code_of(run("create", R"({"sourceWorkId":"0F8FAD5B-D9CB-469F-A165-70867728950A","identityType":)"
                                       R"("character","identity":"C","aliases":[]})")),
            "invalid");

  struct Case {
    std::string state;
    bool busy;
  };
  // A failed run still blocks edits unless its error code is canceled or resume_unavailable. A
  // failure with no code or with another code counts as busy, just like a running or paused one.
  const Case states[] = {
      {run_state("running"), true},
      {run_state("paused"), true},
      {run_state("failed", R"(,"stage":"reviewing","errorCode":"canceled")"), false},
      {run_state("failed", R"(,"stage":"reviewing","errorCode":"resume_unavailable")"), false},
      {run_state("failed", R"(,"stage":"reviewing")"), true},
      {run_state("failed", R"(,"stage":"reviewing","errorCode":"boom")"), true},
      {run_state("succeeded"), false},
  };
  // The case's index is added to the name, giving Carl0 to Carl6. With one fixed name, a later
  // accepted case would conflict with the Carl created by an earlier one.
  for (const Case& c : states) {
    // Taken again for each case, because the accepted creates change the file as the loop goes on.
    const std::string before = *get(file());
    put(state_file(), c.state);
    std::string reply = create("Carl" + std::to_string(&c - states));
    if (c.busy) {
      EXPECT_EQ(soft_code_of(reply), "busy") << c.state;
      EXPECT_EQ(*get(file()), before);
    } else {
      // Both codes are checked because a soft refusal arrives as a successful reply, which leaves
      // code_of empty.
      EXPECT_EQ(code_of(reply), "") << c.state;
      EXPECT_EQ(soft_code_of(reply), "") << c.state;
    }
  }
  // Write and clearCheckpoint are never busy.
  put(state_file(), run_state("paused"));
  // The answer is false because there is no checkpoint to clear, and not because the run is
  // paused.
  EXPECT_EQ(value_of(run("clearCheckpoint", on_work())).dump(), "false");
  // Write replaces the whole artifact, so Anna, Bella and the accepted Carls are gone and Solo is
  // the one identity left.
  EXPECT_EQ(value_of(run("write", on_work(R"(,"file":)" + artifact(identity('a', "Solo"))))).get("ok")->dump(), "true");
  EXPECT_EQ(names(), "Solo ");
}

// Follows the source windows through deletes and renames: they belong to a name as much as to an
// id, so a rename can invalidate them.
TEST_F(Identities, DeleteUpdateAndTheirWindows) {
  put(file(), artifact(identity('a', "Guild", "faction") + "," +
                       identity('b', "Hall", "scene", R"(,"parentId":")" + id_of('a') + "\"") + "," + identity('c', "Cara") +
                       "," + identity('d', "Dan")));
  ASSERT_TRUE(add_row('a', "w/1.md", "h", 2));
  ASSERT_TRUE(add_row('c', "w/1.md", "h", 1));
  ASSERT_TRUE(add_row('d', "w/1.md", "h", 1));
  auto del = [&](const std::string& id) { return run("delete", on_work(R"(,"identityId":)" + q(id))); };
  // Capital letters break the id format, which gives "invalid". A well-formed id that nobody has
  // gives "not_found".
  EXPECT_EQ(soft_code_of(del("identity-" + std::string(24, 'A'))), "invalid");
  EXPECT_EQ(soft_code_of(del(id_of('f'))), "not_found");
  EXPECT_EQ(code_of(del(id_of('a'))), "");
  EXPECT_EQ(names(), "Hall Cara Dan ");
  // Hall outlives its deleted parent and loses the link, since a parentId pointing at nothing
  // would leave the artifact broken.
  EXPECT_EQ((*read().get("identities")->as_array())[0].get("parentId"), nullptr);
  EXPECT_EQ(rows(), "c:w/1.md:1:null d:w/1.md:1:null");

  // The aliases are passed as JSON text because the alias list decides whether the windows survive
  // the rename.
  auto update = [&](char digit, const std::string& name, const std::string& aliases) {
    return run("update", on_work(R"(,"identityId":")" + id_of(digit) + R"(","identityType":"character","identity":)" +
                                 q(name) + R"(,"aliases":)" + aliases));
  };
  // Renamed with the old name kept as an alias: windows stay; without it: they go.
  EXPECT_EQ(code_of(update('c', "Carolina", R"(["Cara"])")), "");
  EXPECT_EQ(code_of(update('d', "Daniel", "[]")), "");
  EXPECT_EQ(rows(), "c:w/1.md:1:null");
  // Dan was renamed to Daniel just above, so Cara's entry cannot take that name in any letter
  // case.
  EXPECT_EQ(soft_code_of(update('c', "daniel", "[]")), "conflict");
  EXPECT_EQ(soft_code_of(update('f', "Frank", "[]")), "not_found");
  // Case and punctuation do not count in the name key, so "CAROLINA!" has the key of this
  // identity's present name. An identity must not conflict with itself, and the update goes
  // through.
  EXPECT_EQ(code_of(update('c', "CAROLINA!", "[]")), "");
}

// Sets up one chapter for each way two rows can meet, merges b into a, and then merges two large
// identities to pass the window limit.
TEST_F(Identities, MergeCarriesWindowsOverAndKeepsTheBudget) {
  put(file(), artifact(identity('a', "Anna") + "," + identity('b', "Annie") + "," + identity('c', "Ann") + "," +
                       identity('e', "Ella")));
  // Same chapter, same hash: 3 windows (matched 5) and 2 windows (matched null), one shared.
  ASSERT_TRUE(add_row('a', "w/1.md", "h", 3, 0, "5"));
  // These are windows 2 and 3, and a already has window 2, so the merged row should hold windows 0
  // to 3.
  ASSERT_TRUE(add_row('b', "w/1.md", "h", 2, 2));
  // A chapter only the merged identity has moves; another hash is dropped.
  ASSERT_TRUE(add_row('b', "w/2.md", "h", 1));
  ASSERT_TRUE(add_row('a', "w/3.md", "new", 1));
  ASSERT_TRUE(add_row('b', "w/3.md", "old", 4));
  auto merge = [&](char survivor, const std::string& merged) {
    return run("merge", on_work(R"(,"identityId":")" + id_of(survivor) + R"(","mergedIds":)" + merged));
  };
  // The list must name at least one identity, must not contain the survivor and must not repeat an
  // id. An unknown id next to a known one refuses the whole merge, so b is still there for the
  // real one below.
  EXPECT_EQ(soft_code_of(merge('a', "[]")), "invalid");
  EXPECT_EQ(soft_code_of(merge('a', "[\"" + id_of('a') + "\"]")), "invalid");
  EXPECT_EQ(soft_code_of(merge('a', "[\"" + id_of('b') + "\",\"" + id_of('b') + "\"]")), "invalid");
  EXPECT_EQ(soft_code_of(merge('a', "[\"" + id_of('b') + "\",\"" + id_of('f') + "\"]")), "not_found");
  const std::string untouched = rows();
  EXPECT_EQ(code_of(merge('a', "[\"" + id_of('b') + "\"]")), "");
  // In w/1.md, 3 and 2 windows with one shared give 4, and the matched count of 5 rises to 6 with
  // the one window b adds. The row for w/2.md moves over unchanged. In w/3.md the survivor keeps
  // its own window, and b's four are dropped because they were made for a different text.
  EXPECT_EQ(rows(), "a:w/1.md:4:6 a:w/2.md:1:null a:w/3.md:1:null");
  EXPECT_NE(rows(), untouched);
  json::Value anna = (*read().get("identities")->as_array())[0];
  // The merged identity's name lives on as an alias, so a text that uses it can still be linked to
  // the survivor.
  EXPECT_EQ(anna.get("aliases")->dump(), R"(["Annie"])");
  EXPECT_EQ(names(), "Anna Ann Ella ");

  // 1,200 windows after the merge are thinned to 1,000; the survivor's own rows count too.
  ASSERT_TRUE(add_row('c', "w/4.md", "h", 700));
  // The survivor already has 4 + 1 + 1 = 6 windows. Adding 700 and 494 in chapters it does not
  // have yet gives 1,200 with none shared, which is 200 over the limit.
  ASSERT_TRUE(add_row('e', "w/5.md", "h", 494));
  EXPECT_EQ(code_of(merge('a', "[\"" + id_of('c') + "\",\"" + id_of('e') + "\"]")), "");
  EXPECT_EQ(testing::sql_number(project.root,
                                "SELECT sum(json_array_length(windows_json)) FROM reference_identity_source_windows"),
            1000);
  EXPECT_EQ(names(), "Anna ");
}

// Sends lists of edits in one request and checks that a failure late in the list also undoes what
// came before it.
TEST_F(Identities, EditsAreAllOrNothing) {
  put(file(), artifact(identity('a', "Anna")));
  ASSERT_TRUE(add_row('a', "w/1.md", "h", 1));
  const std::string before = *get(file());
  auto edits = [&](const std::string& list) { return run("edits", on_work(R"(,"edits":)" + list)); };
  EXPECT_EQ(soft_code_of(edits("[]")), "invalid");
  // An edit can be an object with its operation and input in either order, or a pair whose first
  // element is the operation's name or its number; the pair with 1 below is an update. A create
  // inside a list must bring its own id, which is what lets later edits in the same list refer to
  // it.
  const std::string create_b = R"({"operation":"create","input":{"identityId":")" + id_of('b') +
                               R"(","identityType":"character","identity":"Bo","aliases":[]}})";
  // The second edit conflicts (the name key of "anna!" is Anna's): nothing is written.
  std::string conflict = edits("[" + create_b + R"(,["update",{"identityId":")" + id_of('b') +
                               R"(","identityType":"character","identity":"anna!","aliases":[]}]])");
  EXPECT_EQ(soft_code_of(conflict), "conflict");
  EXPECT_EQ(*get(file()), before);
  // Create, then update of the created id, then a merge into the first: all applied.
  std::string done = edits("[" + create_b + R"(,[1,{"identityId":")" + id_of('b') +
                           R"(","identityType":"faction","identity":"Bond","aliases":[]}],)" +
                           R"({"input":{"identityId":")" + id_of('b') + R"(","mergedIds":[")" + id_of('a') +
                           R"("]},"operation":"merge"}])");
  EXPECT_EQ(code_of(done), "");
  // Bo is created, renamed to Bond, and then takes in Anna. Anna's window row ends up under b,
  // which shows that each edit works on the result of the one before it.
  EXPECT_EQ(names(), "Bond ");
  EXPECT_EQ(rows(), "b:w/1.md:1:null");
  // A write the strict check refuses fails before anything begins.
  std::string refused = run("write", on_work(R"(,"file":)" +
                                             artifact(identity('e', "Guild", "faction") + "," +
                                                      identity('d', "Hal", "character", R"(,"parentId":")" + id_of('e') + "\""))));
  // A character with a parent breaks a rule of the artifact itself, so it is reported as an error
  // and not as a soft answer, and the stored identities stay as they were.
  EXPECT_EQ(code_of(refused), "reference_identity_artifact_invalid");
  EXPECT_EQ(names(), "Bond ");
}

// Clearing a checkpoint touches one part of the artifact, while clearing the work removes the
// artifact, the run state and the window rows together.
TEST_F(Identities, ClearCheckpointAndClear) {
  put(file(), artifact(identity('a', "Anna"), R"(,"candidateReviewCheckpoint":)" + checkpoint()));
  const std::string before = *get(file());
  // A run id that does not match the checkpoint's leaves it in place, so one run cannot discard
  // the progress of another. Without a run id, whichever checkpoint is stored would be cleared.
  EXPECT_EQ(value_of(run("clearCheckpoint", on_work(R"(,"runId":"other")"))).dump(), "false");
  EXPECT_EQ(*get(file()), before);
  EXPECT_EQ(value_of(run("clearCheckpoint", on_work(R"(,"runId":"r1")"))).dump(), "true");
  EXPECT_EQ(read().get("candidateReviewCheckpoint"), nullptr);
  EXPECT_EQ(value_of(run("clearCheckpoint", on_work())).dump(), "false");

  ASSERT_TRUE(add_row('a', "w/1.md", "h", 1));
  put(state_file(), run_state("succeeded"));
  EXPECT_EQ(value_of(run("clear", on_work())).dump(), R"({"ok":true,"identities":[]})");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_EQ(rows(), "");
  // Neither file: the same answer, and read gives the empty artifact.
  EXPECT_EQ(value_of(run("clear", on_work())).dump(), R"({"ok":true,"identities":[]})");
  EXPECT_EQ(read().dump(), identity_artifact::empty_artifact().dump());
}

// Covers the two answers that combine files with database rows, and the limit on how many works
// one summary request may name.
TEST_F(Identities, ListingsAndSummaries) {
  put(file(), artifact(identity('a', "Anna") + "," + identity('b', "Bo")));
  ASSERT_TRUE(add_row('a', "w/1.md", "h", 2));
  json::Value list = value_of(run("list", "{}"));
  EXPECT_EQ(list.get("hasCompletedBreakdown")->dump(), "false");
  const json::Array& ids = *list.get("identities")->as_array();
  ASSERT_EQ(ids.size(), 2u);
  // The two counts are joined as text, so "20" means 2 windows for Anna and 0 for Bo.
  EXPECT_EQ(ids[0].get("sourceWindowCount")->dump() + ids[1].get("sourceWindowCount")->dump(), "20");
  put(state_file(), run_state("succeeded"));
  EXPECT_EQ(value_of(run("snapshot", on_work())).get("hasCompletedBreakdown")->dump(), "true");
  EXPECT_EQ(code_of(run("snapshot", R"({"sourceWorkId":"nope"})")), "local_data_invalid_request");

  // The list is left without its closing bracket, so the same text can be closed at 100,000 ids or
  // extended by one more.
  std::string many = "[";
  for (int i = 0; i < 100000; ++i) many += std::string(i ? "," : "") + "\"" + kW + "\"";
  json::Value summaries = value_of(run("summaries", R"({"sourceWorkIds":)" + many + "]}"));
  // Repeated ids are not merged: the same work named 100,000 times gives that many summaries, in
  // step with the request.
  ASSERT_EQ(summaries.as_array()->size(), 100000u);
  // Bo is counted as an identity but not as a searchable one, because there are no source windows
  // for him.
  EXPECT_EQ((*summaries.as_array())[99999].dump(),
            R"({"sourceWorkId":")" + std::string(kW) + R"(","ok":true,"identityCount":2,"searchableIdentityCount":1})");
  // One id more than 100,000 refuses the request as a whole instead of cutting the list short.
  EXPECT_EQ(code_of(run("summaries", R"({"sourceWorkIds":)" + many + ",\"" + kW + "\"]}")), "local_data_invalid_request");
  // A work that does not exist is marked in its own entry, so it does not spoil the answer for the
  // other works in a request.
  EXPECT_EQ(value_of(run("summaries", R"({"sourceWorkIds":[")" + std::string(kOther) + "\"]}")).dump(),
            R"([{"sourceWorkId":")" + std::string(kOther) + R"(","ok":false}])");
}

// Tests the decoding step alone. Accepted means that the input had the right shape, and the
// operation may still refuse it afterwards, as it does for the identity id "x".
TEST_F(Identities, InputsAreDecodedOrRefusedBeforeAnythingIsRead) {
  struct Case {
    const char* op;
    std::string input;
    bool accepted;
  };
  const std::string w = std::string("\"") + kW + "\"";
  // Null is treated differently from field to field: it is allowed for the work list, the expected
  // hash and the file, but not for aliases. A missing file is refused although a null one is
  // decoded. Unknown keys are refused, including an identity id on a plain create and an expected
  // hash inside a single edit, and so is a repeated key.
  const Case cases[] = {
      {"list", "{}", true},
      {"read", "{}", false},
      {"summaries", R"({"sourceWorkIds":null})", true},
      {"summaries", R"({"sourceWorkIds":[]})", true},
      {"create", R"({"sourceWorkId":)" + w + R"(,"identityType":"character","identity":"A"})", false},
      {"create", R"({"sourceWorkId":)" + w + R"(,"identityType":"character","identity":"A","aliases":null})", false},
      {"create", R"({"sourceWorkId":)" + w + R"(,"identityId":"x","identityType":"character","identity":"A","aliases":[]})",
       false},
      {"delete", R"({"sourceWorkId":)" + w + R"(,"identityId":"x","expectedContentHash":null})", true},
      {"write", R"({"sourceWorkId":)" + w + R"(,"file":null})", true},
      {"write", R"({"sourceWorkId":)" + w + "}", false},
      {"edits", R"({"sourceWorkId":)" + w + R"(,"edits":[{"operation":"merge","input":{"identityId":"a","mergedIds":["b"],)"
                                             R"("expectedContentHash":"h"}}]})",
       false},
      {"edits", R"({"sourceWorkId":)" + w + R"(,"edits":[{"operation":"create","input":{"identityType":"character",)"
                                             R"("identity":"A","aliases":[]}}]})",
       false},
      {"edits", R"({"sourceWorkId":)" + w + R"(,"edits":[{"operation":"update","input":{},"note":1}]})", false},
      {"read", R"(["x"])", false},
      {"read", R"({"sourceWorkId":"a","sourceWorkId":"a"})", false},
  };
  for (const Case& c : cases) {
    std::string reply = run(c.op, c.input);
    EXPECT_EQ(code_of(reply) != "local_data_invalid_request", c.accepted) << c.op << " " << c.input << " " << reply;
  }
  // The message of an undeclared key lists the record's keys in their order.
  EXPECT_NE(message_of(run("create", R"({"sourceWorkId":)" + w + R"(,"identityId":"x"})"))
                .find("`sourceWorkId`, `identityType`, `identity`, `aliases`, `parentId`, `expectedContentHash`"),
            std::string::npos);
  // The first 28 characters are exactly "missing field `sourceWorkId`", so whatever the decoder
  // adds after that does not matter.
  EXPECT_EQ(message_of(run("create", R"({"identityType":"character"})")).substr(0, 28), "missing field `sourceWorkId`");
  // Some of the inputs were accepted, among them a write with a null file, and still none of them
  // may have created an artifact.
  EXPECT_EQ(fs::exists(file()), false);
}

// Pins down the key by which names are compared, and what the field check does with aliases that
// add nothing.
TEST(IdentityEdits, NameKeysAndTheFieldCheck) {
  using reference_identities::check_identity_fields;
  using reference_identities::label_key;
  EXPECT_EQ(label_key("Anna-Marie"), label_key("anna marie"));
  // Punctuation and spaces at the ends go, a run of them between words becomes one hyphen, and
  // letters outside ASCII are put in lower case too.
  EXPECT_EQ(label_key(" ...Ünïcode  Name! 42 "), "ünïcode-name-42");
  EXPECT_EQ(label_key("..."), "");
  // These names are 131 characters long and differ in the last one, yet their keys are equal. The
  // key is cut off at some length, so long names can collide.
  EXPECT_EQ(label_key(std::string(130, 'a') + "x"), label_key(std::string(130, 'a') + "y"));
  auto kept = check_identity_fields("character", "Bella", {"  Anna ", "ANNA", "Anna"});
  ASSERT_TRUE(kept);
  // The three spellings share one key, so a single alias remains: the first one, with its spaces
  // trimmed.
  EXPECT_EQ(kept->aliases, std::vector<std::string>{"Anna"});
  // An alias with the same key as the name itself says nothing new and is dropped.
  EXPECT_TRUE(check_identity_fields("character", "Anna", {"  Anna ", "ANNA"})->aliases.empty());
  // A blank alias refuses the input, while "..." is dropped without an error: it has some text,
  // but its key is empty.
  EXPECT_FALSE(check_identity_fields("character", "Bella", {"   "}));
  EXPECT_TRUE(check_identity_fields("character", "Bella", {"..."})->aliases.empty());
  EXPECT_FALSE(check_identity_fields("character", std::string(241, 'x'), {}));
  // The limit of 240 applies after trimming, which also removes the ideographic space and the byte
  // order mark. With them counted, this name would be too long.
  EXPECT_EQ(check_identity_fields("character", "\u3000\uFEFF" + std::string(240, 'x') + "\u3000", {})->identity.size(), 240u);
  EXPECT_FALSE(check_identity_fields("hero", "Bella", {}));
}

// --- kills at every step, and a publication left pending after the commit ---

std::string identities_state(const fs::path& root) {
  auto bytes = get(root / "references/Work/.reference-identities.json");
  std::string rows = testing::sql_text(root,
                                       "SELECT group_concat(identity_id||chapter_file_name||windows_json||"
                                       "ifnull(matched_count,'n'),'|') FROM (SELECT * FROM "
                                       "reference_identity_source_windows ORDER BY identity_id,chapter_file_name)",
                                       "", "");
  auto run_state = get(root / "references/Work/.reference-identity-run-state.json");
  return (bytes ? *bytes : "<none>") + "\n" + rows + "\n" + (run_state ? *run_state : "<none>");
}

// Builds the starting state for the crash tests in a given folder and returns false if a step
// fails. The run state is succeeded, so the edits are not turned away as busy.
bool seed_identities(const fs::path& root) {
  if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
  put(root / "references/Work/.reference-work.json",
      R"({"id":")" + std::string(kW) + R"(","title":"Work","createdAt":1,"order":1})");
  // Stored in the serializer's own form, so the operation under test finds nothing to repair and
  // its own change is the only one to be seen.
  put(root / "references/Work/.reference-identities.json",
      identity_artifact::artifact_text(*json::parse(artifact(identity('a', "Anna") + "," + identity('b', "Annie")))));
  put(root / "references/Work/.reference-identity-run-state.json", run_state("succeeded"));
  // The insert names no columns, so its values must follow the table's column order and cover all
  // of them. The row belongs to b, which gives the merge a window to carry over to a.
  return testing::run_sql(root,
                          "INSERT INTO reference_identity_source_windows VALUES('" + std::string(kW) + "','" + id_of('b') +
                              R"(','w/1.md','h','[{"catalogWindowId":"x","selectionOrder":0,"segments":[{"charStart":0,"charEnd":1}]}]',NULL,1))");
}

// The merge and the clear each change files and rows together, so a kill between the two kinds of
// storage is the case that matters here.
TEST(IdentitiesCrash, MergeAndClearAreAllOldOrAllNew) {
  install_modules();
  auto op = [](const std::string& name, const std::string& rest) {
    // Captures by value, because the returned function is called after this one has returned and
    // its parameters are gone.
    return [=](const fs::path& root) {
      std::string reply = execute(root, testing::source_action("referenceIdentities", name,
                                                               R"({"sourceWorkId":")" + std::string(kW) + "\"" + rest + "}"));
      // A soft refusal also begins with ok true, so the reply is searched for an error code as
      // well. Without that, an operation that did nothing would pass as done.
      return reply.starts_with(R"({"ok":true)") && reply.find("errorCode") == std::string::npos;
    };
  };
  crash_harness::crash_between_states(seed_identities,
                                      op("merge", R"(,"identityId":")" + id_of('a') + R"(","mergedIds":[")" + id_of('b') + "\"]"),
                                      identities_state);
  crash_harness::crash_between_states(seed_identities, op("clear", ""), identities_state);
}

// The other writing operations, each killed at every step.
TEST(IdentitiesCrash, EveryOtherWriteIsAllOldOrAllNew) {
  install_modules();
  // Takes the action as a parameter because the source index operations further down go through it
  // too.
  auto ran = [](const fs::path& root, const std::string& action, const std::string& name, const std::string& rest) {
    std::string reply = execute(root, testing::source_action(action, name,
                                                             R"({"sourceWorkId":")" + std::string(kW) + "\"" + rest + "}"));
    return reply.starts_with(R"({"ok":true)") && reply.find("errorCode") == std::string::npos;
  };
  struct Case {
    const char* action;
    const char* name;
    std::string rest;
  };
  // The last case renames Anna without keeping the old name as an alias, and the delete removes
  // the identity that owns the seeded window row, so rows are involved as well as the file.
  const Case cases[] = {
      {"referenceIdentities", "edits",
       R"(,"edits":[["create",{"identityId":")" + id_of('c') + R"(","identityType":"character","identity":"Cleo","aliases":[]}]])"},
      {"referenceIdentities", "delete", R"(,"identityId":")" + id_of('b') + "\""},
      {"referenceIdentities", "write", R"(,"file":)" + artifact(identity('c', "Cleo"))},
      {"referenceIdentities", "edits",
       R"(,"edits":[["update",{"identityId":")" + id_of('a') + R"(","identityType":"character","identity":"Ana","aliases":[]}]])"},
  };
  for (const Case& c : cases) {
    // Two of the cases are both called edits, and the trace names the operation in a failure
    // message.
    SCOPED_TRACE(c.name);
    crash_harness::crash_between_states(
        seed_identities, [&](const fs::path& root) { return ran(root, c.action, c.name, c.rest); }, identities_state);
  }
  // The source index writes only rows, in one transaction: killed before its COMMIT, nothing
  // of it is there; run through, all of it is.
  for (const auto& [name, rest] : std::initializer_list<std::pair<const char*, std::string>>{
           {"replaceIdentities", R"(,"identityIds":[")" + id_of('b') + R"("],"entries":[])"},
           {"hydrateIdentity", R"(,"identityId":")" + id_of('b') + R"(","locale":"en")"}}) {
    // Each operation gets a fresh project, since the first one changes the rows that the second
    // needs to start from.
    testing::TempProject p;
    ASSERT_TRUE(seed_identities(p.root));
    const std::string before = identities_state(p.root);
    // The child is killed with its rows written but not committed, so the state afterwards has to
    // equal the one taken before.
    EXPECT_TRUE(crash_harness::killed_at({"source_index.before_commit", 0},
                                         [&] { return ran(p.root, "referenceSourceIndex", name, rest); }))
        << name;
    EXPECT_EQ(identities_state(p.root), before) << name;
    // The same request is then run again in the same project, which shows that the killed attempt
    // left nothing behind that blocks it, and that the operation really does change something.
    EXPECT_TRUE(ran(p.root, "referenceSourceIndex", name, rest)) << name;
    EXPECT_NE(identities_state(p.root), before) << name;
  }
  // A read that repairs the stored artifact: old or repaired, never lost.
  auto damaged = [](const fs::path& root) {
    if (!seed_identities(root)) return false;
    // The unknown root key is damage that a read repairs by rewriting the file, which turns the
    // read into a writing operation that can be killed.
    put(root / "references/Work/.reference-identities.json", artifact(identity('a', "Anna"), R"(,"extra":1)"));
    return true;
  };
  crash_harness::crash_between_states(damaged, [&](const fs::path& root) { return ran(root, "referenceIdentities", "read", ""); },
                                      identities_state);
}

TEST_F(Identities, APublicationLeftPendingAfterTheCommitIsFinishedBeforeTheNextRequest) {
  put(file(), artifact(identity('a', "Anna")));
  // Makes the last step fail once the database has committed, so the row describing the file
  // change is stored but the publication is not finished.
  failpoint::arm("reference_identities.publication_finish_fails");
  std::string reply = run("create", on_work(R"(,"identityType":"character","identity":"Bo","aliases":[])"));
  // Disarmed before the next request, which has to finish the publication and would otherwise run
  // into the same failure.
  failpoint::disarm();
  json::Value r = reply_of(reply);
  ASSERT_NE(r.get("errorCode"), nullptr) << reply;
  // The caller gets an error although Bo is already committed, so the reply has to say that the
  // change may have happened. A caller that simply repeated the create could meet a conflict with
  // its own earlier one.
  EXPECT_EQ(r.get("details")->get("mutationMayHaveOccurred")->dump(), "true") << reply;
  EXPECT_EQ(testing::sql_number(project.root, "SELECT count(*) FROM file_publications"), 1);
  // The next request finds the publication completed and nothing pending.
  EXPECT_EQ(value_of(run("clearCheckpoint", on_work())).dump(), "false");
  // Bo is there, so the pending publication was carried forward and not rolled back.
  EXPECT_EQ(names(), "Bo Anna ");
  EXPECT_EQ(testing::sql_number(project.root, "SELECT count(*) FROM file_publications"), 0);
  fs::path publications = project.root / ".fablewick-recovery/file-publications";
  // A finished publication must leave no files behind either, and it makes no difference whether
  // the folder itself remains.
  EXPECT_TRUE(!fs::exists(publications) || fs::is_empty(publications));
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
