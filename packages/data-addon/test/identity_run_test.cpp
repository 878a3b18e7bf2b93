// The identity-generation run state through execute: reading, the first commit and the commits
// of the same and of a new run, running time, chunk records, pausing and finishing, refused
// events, the lease held across processes, and kills during a commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "base/failpoint.h"
#include "json/reader.h"
#include "modules.h"
#include "execute_reply_support.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"
#include "locks/task_lease.h"
#include "reference_run/run_state.h"
#include "routing/router.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::get;
using testing::put;
using namespace testing::replies;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kWork = R"({"id":")" + std::string(kId) + R"(","title":"W","createdAt":1,"order":1})";

std::string run_command(const std::string& op, const std::string& input) {
  return testing::source_action("referenceRun", op, input);
}
std::string commit_input(const std::string& run_id, uint64_t at, const std::string& progress) {
  return R"({"sourceWorkId":")" + std::string(kId) + R"(","runId":")" + run_id + R"(","updatedAt":)" +
         std::to_string(at) + R"(,"progress":)" + progress + "}";
}
const std::string kHeartbeat = R"({"type":"run-heartbeat"})";

class IdentityRun : public ::testing::Test {
 protected:
  testing::TempProject project;
  fs::path w() const { return project.root / "references/W"; }
  fs::path state_file() const { return w() / ".reference-identity-run-state.json"; }
  json::Value commit(const std::string& run_id, uint64_t at, const std::string& progress) {
    std::string reply = execute(project.root, run_command("commit", commit_input(run_id, at, progress)));
    json::Value r = reply_of(reply);
    EXPECT_TRUE(r.get("value")) << reply;
    return r.get("value") ? *r.get("value") : json::Value();
  }
  json::Value state(const std::string& run_id, uint64_t at, const std::string& progress) {
    json::Value v = commit(run_id, at, progress);
    return v.get("state") ? *v.get("state") : json::Value();
  }
  std::string field(const json::Value& v, const char* key) {
    const json::Value* f = v.get(key);
    return f ? f->dump() : "absent";
  }
  void SetUp() override {
    install_modules();
    ASSERT_EQ(execute(project.root, R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    put(w() / ".reference-work.json", kWork);
  }
  void TearDown() override {
    (void)execute(project.root, run_command("release", R"({"sourceWorkId":")" + std::string(kId) + "\"}"));
  }
};

TEST_F(IdentityRun, ReadAndTheCommitsOfOneRunAndTheNext) {
  std::string read = run_command("read", R"({"sourceWorkId":")" + std::string(kId) + "\"}");
  EXPECT_EQ(execute(project.root, read), R"({"ok":true,"value":{"ok":true,"state":null}})");

  json::Value first = commit("r1", 1000, kHeartbeat);
  EXPECT_EQ(field(first, "stateChanged"), "true");
  json::Value s = *first.get("state");
  EXPECT_EQ(field(s, "generation") + field(s, "revision") + field(s, "elapsedMs") + field(s, "chunks"), "110[]");
  EXPECT_TRUE(get(state_file())->starts_with("{\n  \"runId\": \"r1\""));

  // Same run: revision up; running time adds the gap, never a negative one.
  s = state("r1", 6000, kHeartbeat);
  EXPECT_EQ(field(s, "generation") + field(s, "revision") + field(s, "elapsedMs") + field(s, "startedAt"),
            "1250001000");
  s = state("r1", 5000, kHeartbeat);
  EXPECT_EQ(field(s, "elapsedMs"), "5000");
  // A paused gap adds nothing.
  EXPECT_EQ(field(commit("r1", 7000, R"({"type":"run-paused"})"), "stateChanged"), "true");
  s = state("r1", 60000, kHeartbeat);
  EXPECT_EQ(field(s, "elapsedMs") + field(s, "state"), "7000\"running\"");

  // A new run: next generation, everything of the old run dropped.
  s = state("r2", 70000, R"({"type":"stage-updated","stage":"reviewing","currentChunkId":"k1","current":0})");
  EXPECT_EQ(field(s, "generation") + field(s, "revision") + field(s, "startedAt") + field(s, "elapsedMs"),
            "21700000");

  auto identity = [](char digit, const char* name) {
    return R"({"identityId":"identity-)" + std::string(24, digit) + R"(","sourceWorkId":")" + std::string(kId) +
           R"(","identityTypes":["character"],"identity":")" + name + R"(","aliases":[]})";
  };
  put(w() / ".reference-identities.json",
      R"({"schemaVersion":1,"identities":[)" + identity('a', "A") + "," + identity('b', "B") +
          R"(],"selectedChapterIds":[],"candidateChunks":[],"submittedCandidateLabels":[]})");
  json::Value r = reply_of(execute(project.root, read));
  EXPECT_EQ(field(*r.get("value"), "publishedIdentityCount"), "2");
}

TEST_F(IdentityRun, ChunksAreRecordedOrderedAndSettled) {
  auto review = [&](const std::string& chunk, const std::string& more) {
    return state("r1", 100, R"({"type":"stage-updated","stage":"reviewing","currentChunkId":")" + chunk + "\"" +
                                more + "}");
  };
  review("b", R"(,"current":3,"currentChunkStatus":"reviewing")");
  json::Value s = review("b", R"(,"current":3,"currentChunkStatus":"completed")");
  const json::Value& done = (*s.get("chunks")->as_array())[0];
  EXPECT_EQ(field(done, "index") + field(done, "status") + field(done, "finishedAt"), "2\"succeeded\"100");
  review("a", R"(,"current":2,"currentChunkStatus":"reviewing")");
  s = review("c", "");
  std::string order;
  for (const json::Value& c : *s.get("chunks")->as_array()) order += *c.get("id")->as_string();
  EXPECT_EQ(order, "cab");  // c has index 0, then a and b at index 2 by id

  s = state("r1", 200, R"({"type":"run-paused"})");
  for (const json::Value& c : *s.get("chunks")->as_array())
    if (*c.get("id")->as_string() != "b") {
      EXPECT_EQ(field(c, "status") + field(c, "finishedAt"), "\"pending\"absent");
    }
  review("a", R"(,"current":2)");
  s = state("r1", 300, R"({"type":"run-finished","state":"failed","errorCode":"boom"})");
  for (const json::Value& c : *s.get("chunks")->as_array())
    if (*c.get("id")->as_string() == "a") {
      EXPECT_EQ(field(c, "status") + field(c, "errorCode"), "\"failed\"\"boom\"");
    }
  EXPECT_EQ(field(s, "finishedAt") + field(s, "stage"), "300\"reviewing\"");
}

TEST_F(IdentityRun, AStageChangeForgetsThePositionOfTheLastStage) {
  state("r1", 1, R"({"type":"stage-updated","stage":"chunking","current":4,"total":9,"chunkCount":2})");
  json::Value s = state("r1", 2, R"({"type":"stage-updated","stage":"reviewing"})");
  EXPECT_EQ(field(s, "current") + field(s, "total") + field(s, "chunkCount"), "absentabsent2");
  state("r1", 3, R"({"type":"stage-updated","stage":"reviewing","current":1,"total":5})");
  s = state("r1", 4, R"({"type":"stage-updated","stage":"reviewing"})");
  EXPECT_EQ(field(s, "current") + field(s, "total"), "15");
  s = state("r1", 5, R"({"type":"run-finished","state":"succeeded","result":{"identityCount":7}})");
  EXPECT_EQ(field(s, "stage") + field(s, "identityCount") + field(s, "finishedAt"), "\"finalizing\"75");
}

TEST_F(IdentityRun, RefusedEventsWriteNothing) {
  commit("r1", 1, kHeartbeat);
  std::string before = *get(state_file());
  const std::string refused[] = {
      R"({"type":"run-heartbeat","stage":"chunking"})",
      R"({"type":"run-finished","state":"paused"})",
      R"({"type":"stage-updated","stage":"sleeping"})",
      R"({"type":"stage-updated"})",
      R"({"type":"run-prepared","sourceWorkId":"0f8fad5b-d9cb-469f-a165-70867728950f"})",
      R"({"type":"stage-updated","stage":"reviewing","currentChunkId":"k","currentChunkStatus":"odd"})",
      R"({"type":"unknown"})",
      R"([])",
  };
  for (const std::string& progress : refused) {
    EXPECT_EQ(code_of(execute(project.root, run_command("commit", commit_input("r1", 2, progress)))),
              "reference_identity_generation_progress_invalid")
        << progress;
    EXPECT_EQ(*get(state_file()), before) << progress;
  }
  EXPECT_EQ(code_of(execute(project.root, run_command("commit", R"({"sourceWorkId":"W","runId":"r","updatedAt":1,"progress":{"type":"run-heartbeat"}})"))),
            "reference_identity_generation_progress_invalid");
}

TEST_F(IdentityRun, TheLeaseKeepsOtherProcessesOutUntilTheRunFinishes) {
  fs::path root = project.root;
  test::ChildProcess child([&](test::ChildProcess& self) {
    auto ok = [&](const std::string& progress) {
      return execute(root, run_command("commit", commit_input("r1", 10, progress))).starts_with(R"({"ok":true)");
    };
    self.send(ok(kHeartbeat) ? 'y' : 'n');
    (void)self.receive();
    self.send(ok(R"({"type":"run-finished","state":"succeeded"})") ? 'y' : 'n');
    (void)self.receive();
  });
  ASSERT_EQ(child.receive(), 'y');
  EXPECT_EQ(code_of(execute(project.root, run_command("commit", commit_input("r2", 20, kHeartbeat)))),
            "reference_identity_generation_busy");
  child.send('g');
  ASSERT_EQ(child.receive(), 'y');
  EXPECT_EQ(code_of(execute(project.root, run_command("commit", commit_input("r2", 20, kHeartbeat)))), "");
}

TEST_F(IdentityRun, AFailedPublicationGivesBackOnlyTheLeaseItTook) {
  fs::path root = project.root;
  // Whether this process holds the work's lease.
  auto holds_lease = [&] {
    std::string folder = source::task_lease_folder(root.string());
    auto registry = task_lease::lock_registry();
    return registry && registry->holds(task_lease::name(folder, task_lease::kReferenceIdentities, kId));
  };
  // Another writer changes the file between the read and the publication.
  fs::path file = state_file();
  auto interfere = [file] { put(file, "{}"); };
  failpoint::act_at("publication.ensure_journal.after_mkdir", interfere);
  std::string failed = execute(project.root, run_command("commit", commit_input("r1", 1, kHeartbeat)));
  EXPECT_NE(code_of(failed), "");
  EXPECT_FALSE(holds_lease());

  fs::remove(file);
  commit("r1", 1, kHeartbeat);
  failpoint::act_at("publication.ensure_journal.after_mkdir", interfere);
  failed = execute(project.root, run_command("commit", commit_input("r1", 2, kHeartbeat)));
  EXPECT_NE(code_of(failed), "");
  EXPECT_TRUE(holds_lease());
}

TEST_F(IdentityRun, ReadRemovesAStateOfAnotherWorkAfterKeepingIt) {
  const std::string foreign = R"({"runId":"r1","generation":1,"revision":1,"sourceWorkId":"0f8fad5b-d9cb-469f-a165-70867728950f",)"
                              R"("state":"running","startedAt":1,"updatedAt":1,"lastHeartbeatAt":1,"chunks":[]})";
  put(state_file(), foreign);
  std::string read = run_command("read", R"({"sourceWorkId":")" + std::string(kId) + "\"}");
  EXPECT_EQ(execute(project.root, read), R"({"ok":true,"value":{"ok":true,"state":null}})");
  EXPECT_FALSE(fs::exists(state_file()));
  size_t kept = 0;
  for (const auto& entry : fs::recursive_directory_iterator(project.root / ".fablewick-recovery"))
    if (entry.is_regular_file() && get(entry.path()) == std::optional<std::string>(foreign)) ++kept;
  EXPECT_EQ(kept, 1u);
}

// The inputs of the three operations: decoded, or the whole request refused before anything.
TEST_F(IdentityRun, InputsAreDecodedOrRefused) {
  struct Case {
    const char* op;
    const char* input;
    const char* refusal;  // the start of the message, or nullptr when decoded
  };
  const Case cases[] = {
      {"commit", R"({"sourceWorkId":"w","runId":"r","updatedAt":5,"progress":null})", nullptr},
      {"commit", R"({"sourceWorkId":"w","updatedAt":5})", "missing field `runId`"},
      {"commit", R"({"sourceWorkId":"w","runId":"r","updatedAt":-1,"progress":null})", "invalid value"},
      {"commit", R"({"sourceWorkId":"w","runId":"r","updatedAt":1.5,"progress":null})", "invalid type"},
      {"commit", R"({"sourceWorkId":"w","runId":"r","updatedAt":1e3,"progress":null})", "invalid type"},
      {"commit", R"({"sourceWorkId":"w","runId":"r","updatedAt":"5","progress":null})", "invalid type"},
      {"commit", R"({"sourceWorkId":"w","runId":"r","updatedAt":18446744073709551615,"progress":null})", nullptr},
      {"read", R"(["w"])", "invalid type"},
      {"release", R"(["w"])", "invalid type"},
      {"read", R"({"sourceWorkId":"w","runId":"r"})", "unknown field `runId`"},
      {"Commit", R"({"sourceWorkId":"w"})", "unknown variant `Commit`"},
  };
  for (const Case& c : cases) {
    std::string reply = execute(project.root, run_command(c.op, c.input));
    if (c.refusal == nullptr) {
      EXPECT_NE(code_of(reply), "local_data_invalid_request") << c.input << " " << reply;
    } else {
      EXPECT_EQ(code_of(reply), "local_data_invalid_request") << c.input;
      EXPECT_TRUE(message_of(reply).starts_with(c.refusal)) << c.input << " " << reply;
    }
  }
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST(IdentityRunChunks, CheckOrderAndSuppliedValues) {
  auto chunks_of = [](const std::string& text) { return *json::parse(text)->as_array(); };
  EXPECT_TRUE(reference_run::validate_run_chunks(chunks_of(R"([{"id":"a","index":0,"status":"pending","updatedAt":1}])")));
  EXPECT_TRUE(reference_run::validate_run_chunks(chunks_of("[]")));
  std::string many = "[";
  for (int i = 0; i < 5001; ++i) many += std::string(i ? "," : "") + "\"c\"";
  const std::string refused[] = {
      R"([{"id":"a","index":0,"status":"pending","updatedAt":1,"x":1}])",
      R"([{"id":"","index":0,"status":"pending","updatedAt":1}])",
      R"([{"id":"a","index":0,"status":"reviewing","updatedAt":1}])",
      R"([{"id":"a","index":0,"status":"pending","updatedAt":1,"errorCode":null}])",
      R"([{"id":"a","index":0,"status":"pending","updatedAt":1,"chapterIds":)" + many + "]}]",
      R"([{"id":"a","index":9007199254740992,"status":"pending","updatedAt":1}])",
  };
  for (const std::string& text : refused) EXPECT_FALSE(reference_run::validate_run_chunks(chunks_of(text))) << text;
  EXPECT_TRUE(reference_run::validate_run_chunks(
      chunks_of(R"([{"id":"a","index":9007199254740991,"status":"pending","updatedAt":1},)"
                R"({"id":"b","index":2.0,"status":"pending","updatedAt":1}])")));

  // Indexes 2, 1, none ("b"), none ("a"), and 2.0 counted as no index.
  json::Array chunks = chunks_of(R"([{"id":"x2","index":2},{"id":"x1","index":1},{"id":"b"},{"id":"a"},)"
                                 R"({"id":"c","index":2.0}])");
  ASSERT_TRUE(reference_run::sort_run_chunks(chunks));
  std::string order;
  for (const json::Value& c : chunks) order += *c.get("id")->as_string() + " ";
  EXPECT_EQ(order, "a b c x1 x2 ");

  for (const char* empty : {"null", "\"\"", "[]"}) {
    json::Value v = *json::parse(empty);
    EXPECT_FALSE(reference_run::non_empty_value(&v)) << empty;
  }
  EXPECT_FALSE(reference_run::non_empty_value(nullptr));
  for (const char* kept : {"0", "false", "{}"}) {
    json::Value v = *json::parse(kept);
    EXPECT_EQ(reference_run::non_empty_value(&v), std::optional<json::Value>(v)) << kept;
  }
}

// A kill at every step of a commit leaves the stored state old or new.
TEST(IdentityRunCrash, ACommitIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto seed = [&](const fs::path& root) {
    if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
    put(root / "references/W/.reference-work.json", kWork);
    return execute(root, run_command("commit", commit_input("r1", 1, kHeartbeat))).starts_with(R"({"ok":true)") &&
           execute(root, run_command("release", R"({"sourceWorkId":")" + std::string(kId) + "\"}")) ==
               R"({"ok":true,"value":null})";
  };
  auto change = [&](const fs::path& root) {
    return execute(root, run_command("commit", commit_input("r1", 5, R"({"type":"run-paused"})")))
        .starts_with(R"({"ok":true)");
  };
  auto classify = [&](const fs::path& root) {
    auto text = get(root / "references/W/.reference-identity-run-state.json");
    if (!text) return -1;
    auto v = json::parse(*text);
    if (!v || !v->get("revision")) return -1;
    std::string revision = v->get("revision")->dump();
    return revision == "1" ? 0 : revision == "2" ? 1 : -1;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

}  // namespace
}  // namespace data

#endif
