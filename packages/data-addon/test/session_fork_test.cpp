// Forks through `execute`: the fork source read with its hash and refusals, the publication
// copying turns (new ids sorted in the old order), settled transcripts, history and memory,
// and a failed publication that leaves no log behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "agent_session/session_queries.h"
#include "base/ids.h"
#include "session_family_fixture.h"

namespace data::agent_session {
namespace {

namespace fs = std::filesystem;
using test::parse_json;

class SessionFork : public test::SessionFamilyFixture {
 protected:
  static std::string dump_of(const json::Value* value) { return value ? value->dump() : "<missing>"; }
  // Three completed turns begun in the same millisecond; a completed finish keeps a memory.
  std::string source_with_turns() {
    const std::string s = create("Source");
    for (int i = 0; i < 3; ++i) {
      const std::string r = new_uuid_v4();
      begin(s, r, 20, "prompt " + std::to_string(i));
      value("turnFinish", R"({"sessionId":")" + s + R"(","requestId":")" + r +
                              R"(","status":"completed","response":"r","sessionMemory":"Aria leads","replaceHistory":false,)"
                              R"("transcript":[{"kind":"assistant","status":"streaming"},{"kind":"tool","status":"running"}],)"
                              R"("checkpoint":{"c":1},"modelCalls":4,"toolCalls":2,"now":30})");
    }
    value("runRelease", R"({"sessionId":")" + s + R"("})");
    return s;
  }
  std::string newest_turn(const std::string& s) {
    return text("SELECT id FROM novel_agent_session_turns WHERE session_id=? ORDER BY started_at DESC,id DESC LIMIT 1", {s});
  }
  json::Value source_read(const std::string& s, const std::string& turn) {
    return value("forkSourceRead", R"({"sessionId":")" + s + R"(","turnId":")" + turn + R"("})");
  }
  json::Value publish_input(const std::string& s, const std::string& turn, const json::Value& hash) {
    json::Value in = parse_json(R"({"sessionId":")" + s + R"(","turnId":")" + turn +
                                R"(","title":"Fork","history":[{"role":"user","content":"from the fork"}],"now":500})");
    in.as_object()->insert("expectedSourceHash", hash);
    return in;
  }
  std::vector<std::string> log_files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(log_folder())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SessionFork, CopiesTurnsHistoryAndMemory) {
  const std::string s = source_with_turns();
  const std::string turn = newest_turn(s);
  json::Value source = source_read(s, turn);
  EXPECT_EQ(dump_of(source.get("memory")), R"("Aria leads")");
  ASSERT_TRUE(source.get("sourceHash") && source.get("sourceHash")->is_string()) << source.dump();
  EXPECT_EQ(dump_of(source_read(s, turn).get("sourceHash")), dump_of(source.get("sourceHash")));

  json::Value fork = value("forkPublish", publish_input(s, turn, *source.get("sourceHash")));
  ASSERT_TRUE(fork.get("row")) << fork.dump();
  const std::string f = *fork.get("row")->get("id")->as_string();
  EXPECT_NE(f, s);
  EXPECT_EQ(dump_of(fork.get("row")->get("title")), R"("Fork")");
  EXPECT_EQ(dump_of(fork.get("row")->get("turn_count")), "3");

  // New ids ascend in the order of the old ones; each copy carries its own turn's body.
  auto turns_of = [this](const std::string& session) {
    auto rows = query_row_objects(connection(),
                                  "SELECT id,request_id,status,model_calls,pause_reason,billing_json,started_at FROM "
                                  "novel_agent_session_turns WHERE session_id=? ORDER BY id",
                                  {session});
    return *rows;
  };
  auto old_turns = turns_of(s);
  auto new_turns = turns_of(f);
  ASSERT_EQ(new_turns.size(), 3u);
  ASSERT_EQ(old_turns.size(), 3u);
  json::Value reread = value("read", R"({"sessionId":")" + f + R"(","captureGuard":false,"now":600})");
  std::map<std::string, std::string> prompt_of;
  const json::Value source_view = value("read", R"({"sessionId":")" + s + R"(","captureGuard":false,"now":600})");
  for (const json::Value& t : *source_view.get("turns")->as_array()) {
    prompt_of[*t.get("id")->as_string()] = dump_of(t.get("prompt"));
  }
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(dump_of(new_turns[i].get("request_id")), dump_of(old_turns[i].get("request_id")));
    EXPECT_EQ(dump_of(new_turns[i].get("model_calls")), "0");
    EXPECT_EQ(dump_of(new_turns[i].get("pause_reason")), "null");
    EXPECT_EQ(dump_of(new_turns[i].get("started_at")), "20");
    const json::Value& copy = (*reread.get("turns")->as_array())[i];  // oldest first: ordered by id too
    EXPECT_EQ(dump_of(copy.get("id")), dump_of(new_turns[i].get("id")));
    EXPECT_EQ(dump_of(copy.get("prompt")), prompt_of[*old_turns[i].get("id")->as_string()]);
    EXPECT_EQ(dump_of(copy.get("checkpoint_json")), "null");
    EXPECT_EQ(dump_of(copy.get("transcript")),
              R"([{"kind":"assistant","status":"interrupted"},{"kind":"tool","status":"failed"}])");
  }
  EXPECT_EQ(value("sdkRead", R"({"sessionId":")" + f + R"("})").dump(), R"([{"role":"user","content":"from the fork"}])");
  EXPECT_EQ(value("memoryRead", R"({"sessionId":")" + f + R"("})").dump(), R"("Aria leads")");
  // The source is untouched.
  EXPECT_EQ(dump_of(source_read(s, turn).get("sourceHash")), dump_of(source.get("sourceHash")));
}

TEST_F(SessionFork, RefusalsAndAFailedPublication) {
  const std::string s = source_with_turns();
  const std::string turn = newest_turn(s);
  const std::string older = text("SELECT id FROM novel_agent_session_turns WHERE session_id=? AND id<>? LIMIT 1", {s, turn});
  EXPECT_EQ(code("forkSourceRead", R"({"sessionId":")" + new_uuid_v4() + R"(","turnId":"t"})"),
            "fablewick_agent.session_not_found");
  EXPECT_EQ(code("forkSourceRead", R"({"sessionId":")" + s + R"(","turnId":")" + older + R"("})"),
            "fablewick_agent.session_fork_boundary_invalid");
  EXPECT_EQ(code("forkSourceRead", R"({"sessionId":")" + create() + R"(","turnId":"t"})"),
            "fablewick_agent.session_fork_boundary_invalid");

  json::Value hash = *source_read(s, turn).get("sourceHash");
  value("sdkWrite", R"({"sessionId":")" + s + R"(","action":{"type":"append","items":[{"n":1}]}})");
  json::Value changed = *source_read(s, turn).get("sourceHash");
  EXPECT_NE(changed.dump(), hash.dump());
  const int64_t sessions = integer("SELECT COUNT(*) FROM novel_agent_sessions");
  EXPECT_EQ(code("forkPublish", publish_input(s, turn, hash)), "novel_agent_session_precondition_failed");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_sessions"), sessions);

  // A failure after the turn logs were written: no row and no log of the new session remain.
  const auto files = log_files();
  sql("CREATE TEMP TRIGGER refuse_items BEFORE INSERT ON novel_agent_session_items BEGIN SELECT RAISE(ABORT,'refused'); END");
  EXPECT_EQ(code("forkPublish", publish_input(s, turn, changed)), "local_data_sqlite_failed");
  sql("DROP TRIGGER refuse_items");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_sessions"), sessions);
  EXPECT_EQ(log_files(), files);

  // A run in progress blocks the fork.
  begin(s, new_uuid_v4(), 40);
  EXPECT_EQ(code("forkSourceRead", R"({"sessionId":")" + s + R"(","turnId":")" + turn + R"("})"),
            "fablewick_agent.session_in_progress");
}

}  // namespace
}  // namespace data::agent_session
