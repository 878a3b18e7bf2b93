// The vectors of reference works through `execute`, as the host drives them: plan the
// windows of two works of five chapters, embed and commit the pending ones, finalise, and
// inspect; then the refusals and the cases where the stored windows no longer fit.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/failpoint.h"
#include "base/shared_read_mode.h"
#include "command/execute.h"
#include "execute_reply_support.h"
#include "family_requests.h"
#include "modules.h"
#include "publication_test_support.h"
#include "reference_window_vectors_support.h"
#include "models/project_vectors.h"
#include "session/project_context.h"
#include "sqlite/sqlite.h"
#include "vector_store/reference_ids.h"
#include "vector/reference_vector_finalize.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using namespace testing::replies;
using refvec::kWorkA;
using refvec::kWorkB;

class ReferenceWindows : public refvec::Fixture {};

// The whole road of a new user: plan, commit the pending windows, finalise, inspect; then an
// unchanged chapter plans ready with nothing pending, and a repeated inspection answers the
// same from the source caches.
TEST_F(ReferenceWindows, PlanCommitFinalizeInspect) {
  json::Value plan = value_of(run(plan_action(all_chapters())));
  const json::Array& chapters = *plan.get("chapters")->as_array();
  ASSERT_EQ(chapters.size(), 10u);
  for (const auto& c : chapters) EXPECT_EQ(text_member(c, "state"), "ready") << c.dump();
  const json::Array& pending = *plan.get("pending")->as_array();
  ASSERT_GT(pending.size(), 10u);  // several windows per chapter
  EXPECT_TRUE(plan.get("stale")->as_array()->empty());
  EXPECT_EQ(plan.get("obsolete"), nullptr);
  // A pending document carries the title given in the input and a text cut from the chapter.
  EXPECT_EQ(text_member(pending[0], "chapterTitle"), "Title 1");
  EXPECT_EQ(text_member(pending[0], "id"),
            vector::reference_window_vector_id(kWorkA, text_member(pending[0], "windowId")));

  json::Value committed = value_of(commit_plan(plan));
  EXPECT_EQ(committed.get("upserted")->as_u64(), pending.size());
  EXPECT_EQ(committed.get("deleted")->as_u64(), 0u);
  EXPECT_EQ(committed.get("changedSourceIds")->dump(), "[]");

  json::Value again = value_of(run(plan_action(all_chapters())));
  EXPECT_TRUE(again.get("pending")->as_array()->empty()) << again.dump();
  EXPECT_TRUE(again.get("stale")->as_array()->empty());
  EXPECT_EQ(again.get("chapters")->dump(), plan.get("chapters")->dump());

  std::string finalized = run(finalize_action(plan));
  EXPECT_EQ(value_of(finalized).get("sourceWorks")->dump(),
            R"([{"sourceWorkId":")" + std::string(kWorkA) + R"(","total":)" + std::to_string(windows_of(plan, kWorkA)) +
                R"(,"completed":)" + std::to_string(windows_of(plan, kWorkA)) + R"(,"state":"complete"},)" +
                R"({"sourceWorkId":")" + std::string(kWorkB) + R"(","total":)" +
                std::to_string(windows_of(plan, kWorkB)) + R"(,"completed":)" +
                std::to_string(windows_of(plan, kWorkB)) + R"(,"state":"complete"}])")
      << finalized;

  json::Value first = value_of(run(inspect_action(all_inspections())));
  const json::Array& works = *first.get("sourceWorks")->as_array();
  ASSERT_EQ(works.size(), 2u);
  EXPECT_EQ(works[0].get("complete")->dump(), "true") << first.dump();
  EXPECT_EQ(works[0].get("windows")->as_u64(), windows_of(plan, kWorkA));
  EXPECT_EQ(works[0].get("updatedAt")->as_u64(), 77u);
  EXPECT_EQ(works[1].get("complete")->dump(), "true");

  // The second inspection reads no chunk rows: a row whose stored JSON no longer reads back
  // would fail any scan, yet the answer stays the same while the table version does not move.
  corrupt_one_row_in_place();
  EXPECT_EQ(value_of(run(inspect_action(all_inspections()))).dump(), first.dump());
}

// The plan's chapter states and the stored windows it reports.
TEST_F(ReferenceWindows, PlanStatesStaleAndObsolete) {
  json::Value plan = value_of(run(plan_action(all_chapters())));
  ASSERT_TRUE(value_of(commit_plan(plan)).is_object());

  // No chapters: empty lists and no table read; with known names the obsolete scan runs and
  // lists every stored window of chapters that are not ready.
  EXPECT_EQ(value_of(run(plan_action("[]"))).dump(), R"({"chapters":[],"pending":[],"stale":[]})");
  json::Value none = value_of(run(plan_action("[]", "[]")));
  EXPECT_EQ(none.get("obsolete")->as_array()->size(), windows_of(plan, kWorkA) + windows_of(plan, kWorkB));
  EXPECT_EQ(text_member((*none.get("obsolete")->as_array())[0], "fileName"), refvec::file_a(1));
  // Known names keep their chapters' windows.
  json::Value known = value_of(run(plan_action("[]", "[" + q(refvec::file_a(1)) + "]")));
  EXPECT_EQ(known.get("obsolete")->as_array()->size(),
            windows_of(plan, kWorkA) + windows_of(plan, kWorkB) - windows_of(plan, kWorkA, 1));

  // An edited chapter: its old windows come back stale; the window that keeps its id and
  // changes its text is replaced, the ones that no longer exist are not.
  edit_chapter_tail(1);
  json::Value edited = value_of(run(plan_action(chapter_json(kWorkA, 1))));
  const json::Array& stale = *edited.get("stale")->as_array();
  ASSERT_FALSE(stale.empty());
  bool replaced_true = false, replaced_false = false;
  for (const auto& s : stale) {
    (s.get("replaced")->dump() == "true" ? replaced_true : replaced_false) = true;
    EXPECT_EQ(text_member(s, "fileName"), refvec::file_a(1));
  }
  EXPECT_TRUE(replaced_true && replaced_false) << edited.dump();
  EXPECT_FALSE(edited.get("pending")->as_array()->empty());

  // A contentHash the document no longer has: "changed", without hash and windows.
  json::Value changed = value_of(run(plan_action(chapter_json(kWorkA, 2, std::string(64, 'a')))));
  EXPECT_EQ((*changed.get("chapters")->as_array())[0].dump(),
            R"({"sourceWorkId":")" + std::string(kWorkA) + R"(","fileName":")" + refvec::file_a(2) +
                R"(","sourceId":")" + vector::reference_chapter_vector_id(kWorkA, refvec::file_a(2)) +
                R"(","state":"changed"})");
  // A work that is not the project's: "unavailable"; a missing file: "unreadable".
  std::string stranger = "5d1e7c3a-9b2f-4e6d-8a1c-0f2e3d4c5b6a";
  json::Value odd = value_of(run(plan_action(
      "[" + refvec::chapter(stranger, stranger + "/x.md") + "," + refvec::chapter(kWorkA, std::string(kWorkA) + "/no.md") + "]",
      std::nullopt, "[" + q(kWorkA) + "," + q(stranger) + "]")));
  EXPECT_EQ(text_member((*odd.get("chapters")->as_array())[0], "state"), "unavailable");
  EXPECT_EQ(text_member((*odd.get("chapters")->as_array())[1], "state"), "unreadable");

  // A record without versionId is stale (replaced) and its window pending again.
  store_window_without_version(plan);
  json::Value bare = value_of(run(plan_action(chapter_json(kWorkB, 1))));
  ASSERT_EQ(bare.get("stale")->as_array()->size(), 1u) << bare.dump();
  EXPECT_EQ((*bare.get("stale")->as_array())[0].get("replaced")->dump(), "true");
  EXPECT_EQ(bare.get("pending")->as_array()->size(), 1u);
}

TEST_F(ReferenceWindows, PlanInputLimits) {
  const std::string c1 = chapter_json(kWorkA, 1);
  const std::string other_work = std::string(kWorkB) + "/0001-One.md";
  struct Case {
    std::string name;
    std::string action;
    std::string code;  // "" accepted
  };
  std::string works100, works101;
  for (int i = 0; i < 101; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i + 16);
    (i < 100 ? works100 : works101) += std::string(works100.empty() && i == 0 ? "" : ",") + q(id);
  }
  works101 = works100 + works101;
  std::vector<Case> cases = {
      {"model of 200 units", plan_action("[]", std::nullopt, std::nullopt, std::string(200, 'm')), "local_search.embedding_index_incompatible"},
      {"model of 201 units", plan_action("[]", std::nullopt, std::nullopt, std::string(201, 'm')), "local_data_invalid_request"},
      {"empty model", plan_action("[]", std::nullopt, std::nullopt, ""), "local_data_invalid_request"},
      {"100 works", plan_action("[]", std::nullopt, "[" + works100 + "]"), ""},
      {"101 works", plan_action("[]", std::nullopt, "[" + works101 + "]"), "local_data_invalid_request"},
      {"repeated work", plan_action("[]", std::nullopt, "[" + q(kWorkA) + "," + q(kWorkA) + "]"), "local_data_invalid_request"},
      {"title of 10,000 units", plan_action("[" + refvec::chapter(kWorkA, refvec::file_a(1), std::string(10000, 't')) + "]"), ""},
      {"title of 10,001 units", plan_action("[" + refvec::chapter(kWorkA, refvec::file_a(1), std::string(10001, 't')) + "]"), "local_data_invalid_request"},
      {"file of another work", plan_action("[" + refvec::chapter(kWorkA, other_work) + "]"), "local_data_invalid_request"},
      {"nothing after the slash", plan_action("[" + refvec::chapter(kWorkA, std::string(kWorkA) + "/") + "]"), "local_data_invalid_request"},
      {"no slash", plan_action("[" + refvec::chapter(kWorkA, std::string(kWorkA)) + "]"), "local_data_invalid_request"},
      {"repeated file", plan_action("[" + c1.substr(1, c1.size() - 2) + "," + c1.substr(1, c1.size() - 2) + "]"), "local_data_invalid_request"},
      {"upper-case hash", plan_action(chapter_json(kWorkA, 1, std::string(64, 'A'))), "local_data_invalid_request"},
      {"63-digit hash", plan_action(chapter_json(kWorkA, 1, std::string(63, 'a'))), "local_data_invalid_request"},
      {"known name of another work", plan_action("[]", "[" + q("5d1e7c3a-9b2f-4e6d-8a1c-0f2e3d4c5b6a/x.md") + "]"), "local_data_invalid_request"},
      {"known name repeated", plan_action("[]", "[" + q(refvec::file_a(1)) + "," + q(refvec::file_a(1)) + "]"), "local_data_invalid_request"},
      {"array form, null hash", plan_action("[[" + q(kWorkA) + "," + q(refvec::file_a(1)) + ",\"T\",null]]"), ""},
      {"array form of three", plan_action("[[" + q(kWorkA) + "," + q(refvec::file_a(1)) + ",\"T\"]]"), "local_data_invalid_request"},
  };
  for (const auto& c : cases) {
    std::string reply = run(c.action);
    EXPECT_EQ(code_of(reply), c.code) << c.name << ": " << reply.substr(0, 300);
  }
}

TEST_F(ReferenceWindows, RepeatedStoredIdFailsTheScan) {
  json::Value plan = value_of(run(plan_action(all_chapters())));
  ASSERT_TRUE(value_of(commit_plan(plan)).is_object());
  duplicate_one_row();
  EXPECT_EQ(code_of(run(plan_action(all_chapters()))), "local_data_vector_record_invalid");
  // A plan of no chapters reads no table row at all, unless the obsolete scan is asked for.
  EXPECT_EQ(value_of(run(plan_action("[]"))).dump(), R"({"chapters":[],"pending":[],"stale":[]})");
  EXPECT_EQ(code_of(run(plan_action("[]", "[]"))), "local_data_vector_record_invalid");
  EXPECT_EQ(code_of(run(inspect_action(all_inspections()))), "local_data_vector_record_invalid");
}

TEST_F(ReferenceWindows, CancellationEndsTheScanAtTheNextRecord) {
  json::Value plan = value_of(run(plan_action(all_chapters())));
  ASSERT_TRUE(value_of(commit_plan(plan)).is_object());
  // The host cancels once the first record has been handed on: the scan ends at the next.
  auto flag = std::make_shared<cancel::CancellationFlag>();
  cancel::ScopedCurrentCancellation current(flag);
  failpoint::act_at("reference_window_scan.first_record_read", [&] { flag->cancel(); });
  EXPECT_EQ(code_of(run(plan_action("[]", "[]"))), "local_data_canceled");
  failpoint::disarm();
}

// An inspection in one process and a plan in another are inside their chunk-table reads at
// the same moment: each waits there until it sees the other, which the exclusive plan (or an
// exclusive lock on the vector folder) would make impossible.
TEST_F(ReferenceWindows, InspectAndPlanFromTwoProcessesAtOnce) {
  json::Value plan = value_of(run(plan_action(all_chapters())));
  ASSERT_TRUE(value_of(commit_plan(plan)).is_object());
  const std::string marks = (project_.root / ".marks").string();
  fs::create_directories(marks);
  auto handshake = [marks](const std::string& me, const std::string& other, bool* both) {
    return [=] {
      testing::put(fs::path(marks) / me, "in");
      for (int i = 0; i < 2000; ++i) {
        if (fs::exists(fs::path(marks) / other)) {
          *both = shared_read_mode();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
  };
  const std::string inspect = inspect_action(all_inspections());
  const std::string planned = plan_action(all_chapters());
  // The works' source caches are written once, alone; from then on both requests only read.
  ASSERT_EQ(code_of(run(inspect)), "");
  int ready_pipe[2];
  ASSERT_EQ(::pipe(ready_pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready_pipe[0]);
    refvec::Host other(project_.root);
    if (other.run_on(test::project_scope(db()), R"({"operation":"open"})") != R"({"ok":true,"value":null})") ::_exit(4);
    bool both = false;
    failpoint::act_at("reference_window_scan.first_record_read", handshake("child", "parent", &both));
    char ready = 1;
    if (::write(ready_pipe[1], &ready, 1) != 1) ::_exit(2);
    std::string reply = other.run(inspect);
    ::_exit(code_of(reply).empty() && both && other.session_.state().shared_read_used ? 0 : 1);
  }
  ::close(ready_pipe[1]);
  char ready = 0;
  ASSERT_EQ(::read(ready_pipe[0], &ready, 1), 1);
  ::close(ready_pipe[0]);
  bool both = false;
  failpoint::act_at("reference_window_scan.first_record_read", handshake("parent", "child", &both));
  std::string reply = run(planned);
  const bool shared = session_.state().shared_read_used;
  failpoint::disarm();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(code_of(reply), "");
  EXPECT_TRUE(both);
  EXPECT_TRUE(shared);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The finalisation writes the project database: it never runs under shared read.
  ASSERT_TRUE(value_of(run(finalize_action(plan))).is_object());
  EXPECT_FALSE(session_.state().shared_read_used);
}

// A plan whose chapter needs its span row rebuilt cannot write under shared read: it runs
// again alone and writes the row.
TEST_F(ReferenceWindows, PlanNeedingASpanRowRunsAgainAlone) {
  json::Value plan = value_of(run(plan_action(all_chapters())));
  ASSERT_EQ(plan.get("chapters")->as_array()->size(), 10u);
  EXPECT_FALSE(session_.state().shared_read_used);  // the rows were written by the exclusive retry
  EXPECT_EQ(testing::sql_number(project_.root, "SELECT COUNT(*) FROM reference_candidate_chapter_spans"), 10);
  value_of(run(plan_action(all_chapters())));
  EXPECT_TRUE(session_.state().shared_read_used);  // nothing to write: it stayed shared
}

TEST_F(ReferenceWindows, CommitRefusalsAndChangedChapters) {
  json::Value plan = value_of(run(plan_action(all_chapters())));
  const std::string cond1 = condition(kWorkA, 1, plan_hash(plan, 0));
  std::string many;
  for (int i = 0; i < 4097; ++i) {
    std::string name = std::string(kWorkA) + "/c" + std::to_string(i) + ".md";
    many += std::string(i ? "," : "") + R"({"sourceId":)" + q(vector::reference_chapter_vector_id(kWorkA, name)) +
            R"(,"fileName":)" + q(name) + "}";
  }
  struct Case {
    std::string name;
    std::string chapters;
    std::string mutation;
    std::string code;
  };
  std::vector<Case> cases = {
      {"no chapters", "[]", "{}", "local_data_invalid_request"},
      {"4,097 chapters", "[" + many + "]", "{}", "local_data_invalid_request"},
      {"sourceId of 256", R"([{"sourceId":")" + std::string(256, 's') + R"(","fileName":"a/b.md"}])", "{}", ""},
      {"sourceId of 257", R"([{"sourceId":")" + std::string(257, 's') + R"(","fileName":"a/b.md"}])", "{}", "local_data_invalid_request"},
      {"blank sourceId", R"([{"sourceId":"   ","fileName":"a/b.md"}])", "{}", "local_data_invalid_request"},
      {"upper-case hash", R"([{"sourceId":"s","fileName":"a/b.md","contentHash":")" + std::string(64, 'A') + "\"}]", "{}", "local_data_invalid_request"},
      {"same file twice", R"([{"sourceId":"s","fileName":"a/b.md"},{"sourceId":"t","fileName":"a/b.md"}])", "{}", "local_data_invalid_request"},
      {"unknown deletion id dropped", "[" + cond1 + "]", R"({"deleteChunkIds":["nothing-stored"]})", ""},
      {"upsert of a chapter without hash", "[" + condition(kWorkA, 1, std::nullopt) + "]", upsert_of(plan, 0), "local_data_invalid_request"},
      {"upsert of another kind", "[" + cond1 + "]", upsert_of(plan, 0, "novel.evidence"), "local_data_invalid_request"},
  };
  for (const auto& c : cases) {
    std::string reply = run(commit_action(c.chapters, c.mutation));
    EXPECT_EQ(code_of(reply), c.code) << c.name << ": " << reply.substr(0, 300);
  }

  ASSERT_TRUE(value_of(commit_plan(plan)).is_object());
  // A deletion of a stored window whose chapter is not named is refused.
  std::string stored_b = text_member((*plan.get("pending")->as_array())[windows_of(plan, kWorkA)], "id");
  EXPECT_EQ(code_of(run(commit_action("[" + cond1 + "]", R"({"deleteChunkIds":[)" + q(stored_b) + "]}"))),
            "local_data_invalid_request");

  // Chapter 1 edited since the plan: its deletion and upsert are dropped and it is listed;
  // chapter 2's deletion goes through.
  const std::string cond2 = condition(kWorkA, 2, plan_hash(plan, 1));
  std::string window1 = first_window_id(plan, 0), window2 = first_window_id(plan, 1);
  edit_chapter_tail(1);
  json::Value partly = value_of(run(commit_action(
      "[" + cond1 + "," + cond2 + "]", R"({"deleteChunkIds":[)" + q(window1) + "," + q(window2) + "]}")));
  EXPECT_EQ(partly.dump(), R"({"deleted":1,"upserted":0,"changedSourceIds":[)" +
                               q(vector::reference_chapter_vector_id(kWorkA, refvec::file_a(1))) + "]}");
  // Every chapter changed: nothing is applied.
  json::Value none = value_of(run(commit_action("[" + cond1 + "]", upsert_of(plan, 0))));
  EXPECT_EQ(none.dump(), R"({"deleted":0,"upserted":0,"changedSourceIds":[)" +
                             q(vector::reference_chapter_vector_id(kWorkA, refvec::file_a(1))) + "]}");
}

TEST_F(ReferenceWindows, InspectionVerdicts) {
  json::Value plan = value_of(run(plan_action(all_chapters())));
  // A missing table: nothing written back, and chapters without a recorded digest are false.
  json::Value missing = value_of(run(inspect_action(all_inspections())));
  EXPECT_EQ(missing.get("sourceWorks")->dump(),
            R"([{"sourceWorkId":")" + std::string(kWorkA) + R"(","complete":false,"windows":0,"updatedAt":0},)" +
                R"({"sourceWorkId":")" + std::string(kWorkB) + R"(","complete":false,"windows":0,"updatedAt":0}])");
  EXPECT_FALSE(fs::exists(vector_dir() / "local_search_chunks_v1.vtable"));

  ASSERT_TRUE(value_of(commit_plan(plan)).is_object());
  ASSERT_TRUE(value_of(run(finalize_action(plan))).is_object());
  auto complete_of = [&](const std::string& chapters, size_t work = 0) {
    json::Value v = value_of(run(inspect_action(chapters)));
    return (*v.get("sourceWorks")->as_array())[work].get("complete")->dump();
  };
  EXPECT_EQ(complete_of(all_inspections()), "true");
  // Chapters in another order than the work's summary: unconfirmed.
  EXPECT_EQ(complete_of(all_inspections(nullptr, 0, true)), "null");
  // A chapter left out: the list no longer matches the work's summary.
  EXPECT_EQ(complete_of(all_inspections(kWorkA, 5)), "null");
  // A stored window of a chapter the host did not list: false (work B stays true).
  std::string ghost_doc = R"({"id":"reference-window:ghost","sourceWorkId":")" + std::string(kWorkB) +
                          R"(","chapterFileName":")" + std::string(kWorkB) +
                          R"(/0009-Ghost.md","contentHash":"00","selectionOrder":0,"text":"Ghost text."})";
  ASSERT_EQ(run(R"({"operation":"upsertChunks","input":{"chunks":[)" +
                record_of(test::parse_json(ghost_doc), "sha256:ghostghost") + "]}}"),
            R"({"ok":true,"value":{"upserted":1}})");
  EXPECT_EQ(complete_of(all_inspections(), 1), "false");
  EXPECT_EQ(complete_of(all_inspections(), 0), "true");
  // A work that is not the project's: null with its windows still counted by the scan.
  std::string stranger = "5d1e7c3a-9b2f-4e6d-8a1c-0f2e3d4c5b6a";
  json::Value odd = value_of(run(inspect_action(all_inspections(), "[" + q(kWorkA) + "," + q(kWorkB) + "," + q(stranger) + "]")));
  EXPECT_EQ((*odd.get("sourceWorks")->as_array())[2].dump(),
            R"({"sourceWorkId":")" + stranger + R"(","complete":null,"windows":0,"updatedAt":0})");
  // A digest row of another content hash is ignored: the chapter has no digest, work false.
  set_digest_row_hash(kWorkA, refvec::file_a(3), std::string(64, 'b'));
  EXPECT_EQ(complete_of(all_inspections()), "false");
  // A changed document: the summary's hash differs from the host's, unconfirmed.
  const std::string before_edit = all_inspections();
  edit_chapter_tail(2);
  EXPECT_EQ(complete_of(before_edit), "null");

  struct Case {
    std::string name;
    std::string action;
  };
  std::vector<Case> bad = {
      {"locale of one unit", inspect_action("[]", std::nullopt, "e")},
      {"model of 201", inspect_action("[]", std::nullopt, "en", std::string(201, 'm'))},
      {"repeated work", inspect_action("[]", "[" + q(kWorkA) + "," + q(kWorkA) + "]")},
      {"file of another work", inspect_action("[" + refvec::inspection(kWorkA, std::string(kWorkB) + "/x.md", std::string(64, 'a')) + "]")},
      {"upper-case hash", inspect_action("[" + refvec::inspection(kWorkA, refvec::file_a(1), std::string(64, 'A')) + "]")},
  };
  for (const auto& c : bad) EXPECT_EQ(code_of(run(c.action)), "local_data_invalid_request") << c.name;
}

TEST_F(ReferenceWindows, FinalizationStates) {
  json::Value plan = value_of(run(plan_action(all_chapters())));
  // On an empty store: nothing is created, and every chapter with windows is incomplete.
  json::Value empty = value_of(run(finalize_action(plan)));
  EXPECT_FALSE(fs::exists(vector_dir() / "local_search_chunks_v1.vtable"));
  EXPECT_EQ(text_member((*empty.get("sourceWorks")->as_array())[0], "state"), "failed");
  EXPECT_EQ((*empty.get("sourceWorks")->as_array())[0].get("completed")->as_u64(), 0u);

  ASSERT_TRUE(value_of(commit_plan(plan)).is_object());
  // A work that is not the project's is idle with its total counted and nothing read.
  std::string stranger = "5d1e7c3a-9b2f-4e6d-8a1c-0f2e3d4c5b6a";
  json::Value idle = value_of(run(finalize_action(plan, "[" + refvec::finalization(stranger, stranger + "/x.md", std::string(64, 'c'), "[{\"id\":\"w\",\"contentHash\":\"sha256:abcdefgh\"}]") + "]", "[" + q(stranger) + "]")));
  EXPECT_EQ(idle.get("sourceWorks")->dump(), R"([{"sourceWorkId":")" + stranger + R"(","total":1,"completed":0,"state":"idle"}])");

  // A span row that changed fails the whole run and stores no digest.
  set_digest_row_hash(kWorkB, std::string(kWorkB) + "/0005-Five.md", std::string(64, 'd'));
  std::string failed = run(finalize_action(plan));
  EXPECT_EQ(code_of(failed), "reference_candidate_cache_invalid") << failed;
  EXPECT_EQ(message_of(failed), "prepared_chapter_missing_or_changed");
  EXPECT_EQ(reply_of(failed).get("details")->dump(),
            R"({"sourceWorkId":")" + std::string(kWorkB) + R"(","fileName":")" + std::string(kWorkB) + R"(/0005-Five.md"})");
  EXPECT_EQ(recorded_digests(), 0u);
  restore_digest_row_hash(kWorkB, std::string(kWorkB) + "/0005-Five.md");

  // Complete; then a chapter edited after planning makes its work idle.
  json::Value done = value_of(run(finalize_action(plan)));
  EXPECT_EQ(text_member((*done.get("sourceWorks")->as_array())[0], "state"), "complete");
  EXPECT_EQ(recorded_digests(), 10u);
  edit_chapter_tail(1);
  json::Value after = value_of(run(finalize_action(plan)));
  EXPECT_EQ(text_member((*after.get("sourceWorks")->as_array())[0], "state"), "idle");
  EXPECT_EQ(text_member((*after.get("sourceWorks")->as_array())[1], "state"), "complete");

  // A chapter without windows is complete once its document is current and no stored window
  // claims it: a third work with one empty chapter.
  const std::string kWorkC = "3b241101-e2bb-4255-8caf-4136c566a962";
  testing::put(project_.root / "references/Gamma/.reference-work.json",
               R"({"id":")" + kWorkC + R"(","title":"Gamma","createdAt":2,"order":2})");
  testing::put(project_.root / "references/Gamma/0001-Empty.md", "");
  const std::string works_c = "[" + q(kWorkC) + "]";
  json::Value planned = value_of(run(plan_action("[" + refvec::chapter(kWorkC, kWorkC + "/0001-Empty.md") + "]", std::nullopt, works_c)));
  ASSERT_EQ((*planned.get("chapters")->as_array())[0].get("windows")->dump(), "[]") << planned.dump();
  json::Value windowless = value_of(run(finalize_action(planned, std::nullopt, works_c)));
  EXPECT_EQ(windowless.get("sourceWorks")->dump(),
            R"([{"sourceWorkId":")" + kWorkC + R"(","total":0,"completed":0,"state":"complete"}])");
}

// Deleting a work scrubs its windows from the live store and from every rebuild staging
// store, leaves the other work's windows, restores the connection's secure_delete and leaves
// the project's write-ahead log empty.
TEST_F(ReferenceWindows, WorkDeletionScrubsItsWindowsEverywhere) {
  json::Value plan = value_of(run(plan_action(all_chapters())));
  ASSERT_TRUE(value_of(commit_plan(plan)).is_object());
  // A staged store of a rebuild holds the same windows.
  auto paths = project_vectors::resolve_paths(db(), request::EmbeddingSpace{"m", 3});
  ASSERT_TRUE(paths);
  const std::string staged_scope =
      R"({"kind":"vectors","directory":)" + q(paths->staging) + R"(,"embedding":{"model":"m","dim":3}})";
  auto hashes = window_hashes(plan);
  std::string chunks;
  for (const auto& doc : *plan.get("pending")->as_array())
    chunks += (chunks.empty() ? "" : ",") + record_of(doc, hashes[text_member(doc, "id")]);
  ASSERT_EQ(code_of(run_on(staged_scope, R"({"operation":"vector","action":{"operation":"upsertChunks","input":{"chunks":[)" +
                                             chunks + "]}}}")),
            "");
  auto count_of = [&](const std::string& scope, const char* work) {
    std::string reply = run_on(scope, R"({"operation":"vector","action":{"operation":"listChunks","input":{"filter":{"sourceWorkIds":[)" +
                                          q(work) + R"(]},"limit":10000}}})");
    return value_of(reply).as_array()->size();
  };
  const size_t windows_b = windows_of(plan, kWorkB);
  ASSERT_EQ(count_of(staged_scope, kWorkA), windows_of(plan, kWorkA));

  ProjectContext* context = session_.state().project_contexts.begin()->second.get();
  ASSERT_TRUE(context->connection.exec("PRAGMA secure_delete=FAST"));
  auto work_op = [&](const std::string& op, const std::string& input) {
    return run_on(test::project_scope(db()), testing::source_action("referenceWork", op, input));
  };
  std::string prepared = work_op("prepareDelete", R"({"sourceWorkId":)" + q(kWorkA) + "}");
  std::string hash = text_member(value_of(prepared), "expectedHash");
  ASSERT_FALSE(hash.empty()) << prepared;
  std::string deleted = work_op("delete", R"({"sourceWorkId":)" + q(kWorkA) + R"(,"expectedHash":)" + q(hash) + "}");
  ASSERT_EQ(value_of(deleted).dump(), R"({"ok":true,"sourceWorkId":")" + std::string(kWorkA) + "\"}") << deleted;

  EXPECT_EQ(count_of(vscope(), kWorkA), 0u);
  EXPECT_EQ(count_of(staged_scope, kWorkA), 0u);
  EXPECT_EQ(count_of(vscope(), kWorkB), windows_b);
  EXPECT_EQ(count_of(staged_scope, kWorkB), windows_b);
  // Nothing of the deleted windows' text is left in either store's files.
  for (const fs::path& folder : {vector_dir(), fs::path(paths->staging)}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::string bytes = testing::get(entry.path()).value_or("");
      EXPECT_EQ(bytes.find("of Alpha1 follows"), std::string::npos) << entry.path();
    }
  }
  context = session_.state().project_contexts.begin()->second.get();
  auto mode = context->connection.prepare("PRAGMA secure_delete");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(*mode->column_int64(0), 2);
  mode = sqlite::Statement();
  EXPECT_EQ(fs::file_size(project_.root / "project.sqlite-wal"), 0u);
}

}  // namespace
}  // namespace data
