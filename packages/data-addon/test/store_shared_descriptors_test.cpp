// Several sessions of one process on one store, with other processes opening and closing the
// same store: nothing we do outside SQLite may release the locks that our connections hold,
// or another process's last close checkpoints and deletes the "-wal" and "-shm" files we
// still write to (acknowledged writes lost, "database disk image is malformed" later).
// Every process here is forked before it touches SQLite, so none inherits another's state.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "command/execute.h"
#include "family_requests.h"
#include "modules.h"
#include "sqlite/sqlite.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

using test::ChildProcess;
using test::parse_json;
using test::TestTmpDir;

std::string request(const std::string& scope, std::string_view family, std::string_view action) {
  return R"({"scope":)" + scope + R"(,"command":{"operation":")" + std::string(family) + R"(","action":)" +
         std::string(action) + "}}";
}
std::string open_request(const std::string& scope, bool create) {
  return R"({"scope":)" + scope + R"(,"command":{"operation":"open","createIfMissing":)" +
         (create ? "true" : "false") + "}}";
}
std::string close_store(const std::string& scope) { return R"({"scope":)" + scope + R"(,"command":{"operation":"close"}})"; }

bool ok(const std::string& reply) { return reply.rfind(R"({"ok":true)", 0) == 0; }

// The value of one query on a fresh plain connection of this process.
std::string query_text(const std::string& path, const std::string& sql) {
  auto connection = sqlite::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!connection) return "open failed";
  auto statement = connection->prepare(sql);
  if (!statement) return "prepare failed: " + statement.error().message;
  auto rows = sqlite::collect_string_rows(*statement);
  if (!rows) return "query failed: " + rows.error().message;
  std::string out;
  for (const auto& row : *rows) out += (out.empty() ? "" : ",") + row;
  return out;
}

class StoreSharedDescriptors : public ::testing::Test {
 protected:
  void SetUp() override { install_modules(); }
  TestTmpDir tmp_;
};

// Session A holds the project open; session B of the same process inspects and opens it too;
// another process opens and closes it; A's write must reach the file that everyone reads,
// before and after A is killed.
TEST_F(StoreSharedDescriptors, SecondSessionKeepsTheFirstSessionsLocks) {
  const std::string db = tmp_ / "novel.sqlite";
  const std::string scope = test::project_scope(db);
  ChildProcess writer([&](ChildProcess& self) {
    test::FamilySession a, b;
    bool ready = ok(execute_with_retry(a.state(), open_request(scope, true), std::nullopt)) &&
                 ok(execute_with_retry(b.state(), request(scope, "database", R"({"operation":"inspect"})"), std::nullopt)) &&
                 ok(execute_with_retry(b.state(), open_request(scope, false), std::nullopt));
    self.send(ready ? 'r' : 'x');
    if (self.receive() != 'w') return;
    std::string written = execute_with_retry(
        a.state(),
        request(scope, "models", R"({"operation":"initializeProjectEmbedding","input":{"modelId":"kept","updatedAt":7}})"),
        std::nullopt);
    self.send(ok(written) ? 'w' : 'x');
    if (self.receive() == 'k') ::kill(::getpid(), SIGKILL);
  });
  ChildProcess other([&](ChildProcess& self) {
    if (self.receive() != 'o') return;
    test::FamilySession c;
    bool done = ok(execute_with_retry(c.state(), open_request(scope, false), std::nullopt)) &&
                ok(execute_with_retry(c.state(), request(scope, "models", R"({"operation":"readProjectEmbedding"})"),
                                      std::nullopt)) &&
                ok(execute_with_retry(c.state(), close_store(scope), std::nullopt));
    self.send(done ? 'c' : 'x');
    self.receive();
  });

  ASSERT_EQ(writer.receive(), 'r');
  other.send('o');
  ASSERT_EQ(other.receive(), 'c');
  writer.send('w');
  ASSERT_EQ(writer.receive(), 'w');

  const std::string read = "SELECT model_id FROM project_embedding_model";
  EXPECT_EQ(query_text(db, read), "kept") << "another process sees the acknowledged write";
  writer.send('k');
  EXPECT_EQ(writer.receive(), '\0');  // gone
  EXPECT_EQ(query_text(db, read), "kept") << "the write survives the writer's crash";
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
}

// Six processes, two sessions each, mixing opens, inspections, reads, writes and closes on a
// project, a models and a diagnostics store. Each process logs the writes it saw
// acknowledged; afterwards every store is intact and holds every one of them.
TEST_F(StoreSharedDescriptors, ManyProcessesKeepEveryAcknowledgedWrite) {
  constexpr int kProcesses = 6;
  constexpr int kRounds = 40;
  const std::string db = tmp_ / "novel.sqlite";
  const std::string project = test::project_scope(db);
  const std::string models = test::models_scope(tmp_.path());
  const std::string diagnostics = test::diagnostics_scope(tmp_.path());
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  std::vector<std::unique_ptr<ChildProcess>> workers;
  for (int p = 0; p < kProcesses; ++p) {
    workers.push_back(std::make_unique<ChildProcess>([&, p](ChildProcess& self) {
      if (self.receive() != 'g') return;
      std::ofstream acked(tmp_ / ("acked-" + std::to_string(p)), std::ios::app);
      test::FamilySession sessions[2];
      int failures = 0;
      for (int round = 0; round < kRounds; ++round) {
        auto& s = sessions[(round + p) % 2].state();
        auto run = [&](const std::string& text) {
          std::string reply = execute_with_retry(s, text, std::nullopt);
          if (!ok(reply)) {
            ++failures;
            std::ofstream(tmp_ / ("failure-" + std::to_string(p)), std::ios::app) << text << " -> " << reply << "\n";
          }
          return ok(reply);
        };
        run(open_request(project, true));
        run(request(project, "database", R"({"operation":"inspect"})"));
        run(request(project, "models",
                    R"({"operation":"selectProjectLocalEmbedding","input":{"modelId":"m)" + std::to_string(p) +
                        R"(","updatedAt":)" + std::to_string(round) + "}}"));
        run(request(models, "models",
                    R"({"operation":"setPreference","input":{"scope":"chat","modelId":"m)" + std::to_string(p) +
                        R"(","now":)" + std::to_string(round) + "}}"));
        const std::string model = "p" + std::to_string(p) + "-" + std::to_string(round);
        if (run(request(diagnostics, "diagnostics",
                        R"({"operation":"insert","input":{"completedAt":)" + std::to_string(now) +
                            R"(,"outcome":"succeeded","durationMs":5,"modelKind":"reasoning","execution":"local_device","modelId":")" +
                            model + R"("}})"))) {
          acked << model << "\n" << std::flush;
        }
        if (round % 3 == p % 3) {
          run(close_store(project));
          run(close_store(models));
          run(close_store(diagnostics));
        }
      }
      self.send(failures == 0 ? 'd' : 'f');
    }));
  }
  for (auto& w : workers) w->send('g');
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(workers[p]->receive(), 'd') << "process " << p << ": " << test::read_text(tmp_ / ("failure-" + std::to_string(p)));
  }
  workers.clear();

  for (const std::string name : {"novel.sqlite", "local-model-state.sqlite", "performance-diagnostics.sqlite"}) {
    EXPECT_EQ(query_text(tmp_ / name, "PRAGMA integrity_check"), "ok") << name;
  }
  std::string stored = query_text(tmp_ / "performance-diagnostics.sqlite", "SELECT model_id FROM model_daily_stats");
  std::set<std::string> rows;
  std::stringstream split(stored);
  for (std::string id; std::getline(split, id, ',');) rows.insert(id);
  size_t acked_count = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream acked(tmp_ / ("acked-" + std::to_string(p)));
    for (std::string id; std::getline(acked, id);) {
      ++acked_count;
      EXPECT_TRUE(rows.count(id)) << "acknowledged write " << id << " is missing";
    }
  }
  EXPECT_EQ(acked_count, size_t{kProcesses * kRounds});
}

}  // namespace
}  // namespace data
