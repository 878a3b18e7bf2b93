// The library transaction killed at each of its steps (a child process SIGKILLed at a
// failpoint), and recovery killed too: the next call must find the old or the new library,
// never a mix, and the bindings must follow the package state that won.
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <vector>

#include "failpoints/failpoint.h"
#include "support.h"
#include "tool_record/tool_record.h"
#include "transaction/transaction.h"

namespace library::test {
namespace {

// Runs the request in a child that dies at the named failpoint; true when it was killed there.
bool killed_at(const std::string& point, const Value& request) {
  // Serialised before the fork, so the child does nothing but arm the failpoint and run the
  // request.
  const std::string text = fw::json::to_string(request);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Armed in the child's own copy of memory; the parent stays unarmed and can make the
    // recovering call in the same test.
    failpoint::arm(point);
    (void)tool_library_operation(text);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that never reaches the point exits normally and gives false, so a misspelt or removed
  // failpoint fails the caller's assertion instead of passing unnoticed.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class TransactionCrashTest : public TempDirTest {
 protected:
  void SetUp() override {
#ifndef FABLEWICK_FAILPOINTS
    // The skip returns from SetUp and the test body does not run. It covers the whole fixture,
    // including tests that arm no failpoint themselves.
    GTEST_SKIP() << "failpoints are compiled out of this build";
#endif
    TempDirTest::SetUp();
  }
  std::string root() const { return path("lib"); }
  // Builds a request without sending it, so the same save can run here or in a child that gets
  // killed. Null id and hash make it a create; both together make it a replace. The extra file
  // marks the new version, so a mix of two versions can be seen.
  Value save_files(const std::string& body, bool with_extra, const Value* id, const Value* hash) {
    fw::json::Array files;
    files.push_back(obj({{"path", "SKILL.md"}, {"content", skill_md("crash-tool", "d", body)}}));
    if (with_extra) files.push_back(obj({{"path", "refs/new.md"}, {"content", "new"}}));
    fw::json::Object input;
    if (id) input.insert("id", *id);
    if (hash) input.insert("expectedHash", *hash);
    input.insert("files", Value(std::move(files)));
    return obj({{"root", root()}, {"operation", "save"}, {"input", Value(std::move(input))}});
  }
  // Any library call first recovers an unfinished change, so this read is what triggers recovery,
  // and the transaction folder must be gone once it returns.
  Value list() {
    const Value reply = tool(obj({{"root", root()}, {"operation", "read"}}));
    EXPECT_EQ(code_of(reply), "ok");
    EXPECT_FALSE(exists("lib/.transaction")) << "recovery must finish the change";
    return value_of(reply);
  }
};

TEST_F(TransactionCrashTest, CreateKilledAtEachStepLeavesNoToolOrTheWholeTool) {
  for (const char* point :
       {"transaction.staged", "transaction.journal_temp_written", "transaction.journaled", "transaction.published"}) {
    SCOPED_TRACE(point);
    // Gives each failpoint an empty temporary directory within one test; without it the second
    // round would find the library of the first.
    TearDown();
    SetUp();
    ASSERT_TRUE(killed_at(point, save_files("Version one\n", true, nullptr, nullptr)));
    const Value tools = list();
    const auto& arr = *tools.get("tools")->as_array();
    // Either nothing or both files, SKILL.md and refs/new.md; a tool with one file would be a
    // half-made package.
    if (!arr.empty()) {
      ASSERT_EQ(arr.size(), 1u);
      EXPECT_EQ(arr[0].get("files")->as_array()->size(), 2u);
    }
    // A create counts from publishing on. Killed with the journal written but the package not yet
    // in place, it is undone.
    EXPECT_EQ(std::string(point) == "transaction.published", !arr.empty());
  }
}

TEST_F(TransactionCrashTest, ReplaceKilledAtEachStepGivesTheOldOrTheNewPackage) {
  for (const char* point : {"transaction.staged", "transaction.journal_temp_written", "transaction.journaled",
                            "transaction.moved_aside", "transaction.published"}) {
    SCOPED_TRACE(point);
    TearDown();
    SetUp();
    const Value first = tool(save_files("Version one\n", false, nullptr, nullptr));
    ASSERT_EQ(code_of(first), "ok");
    // Taken from the first save because the replacing request must name the tool and the exact
    // version it replaces.
    const Value id = *value_of(first).get("id");
    const Value old_hash = *value_of(first).get("contentHash");
    ASSERT_TRUE(killed_at(point, save_files("Version two\n", true, &id, &old_hash)));
    const Value tools = list();
    ASSERT_EQ(tools.get("tools")->as_array()->size(), 1u);
    // The two signs of version two are looked up separately, in different files, so that a package
    // with one and not the other is noticed.
    const bool has_new_file = exists("lib/crash-tool/refs/new.md");
    const bool has_new_body = read("lib/crash-tool/SKILL.md").find("Version two") != std::string::npos;
    EXPECT_EQ(has_new_file, has_new_body) << "a mix of the two versions";
    // At transaction.moved_aside the old package has left its folder and the new one is not there
    // yet; recovery puts the old one back. After publishing, the new one stays.
    EXPECT_EQ(has_new_body, std::string(point) == "transaction.published");
  }
}

TEST_F(TransactionCrashTest, DeleteKilledAfterTheMoveKeepsTheDeletion) {
  // A delete has nothing to publish, so moving the package aside is what decides it: killed before
  // that the tool remains, killed after it the tool is gone. In a replace the same step is still
  // undone.
  for (const char* point : {"transaction.journaled", "transaction.moved_aside"}) {
    SCOPED_TRACE(point);
    TearDown();
    SetUp();
    const Value first = tool(save_files("Version one\n", false, nullptr, nullptr));
    const Value request = obj({{"root", root()},
                               {"operation", "delete"},
                               {"input", obj({{"id", *value_of(first).get("id")},
                                              {"expectedHash", *value_of(first).get("contentHash")}})}});
    ASSERT_TRUE(killed_at(point, request));
    const size_t left = list().get("tools")->as_array()->size();
    EXPECT_EQ(left, std::string(point) == "transaction.moved_aside" ? 0u : 1u);
  }
}

TEST_F(TransactionCrashTest, RecoveryKilledWhileRestoringIsRecoveredByTheNextCall) {
  const Value first = tool(save_files("Version one\n", false, nullptr, nullptr));
  const Value id = *value_of(first).get("id");
  const Value hash = *value_of(first).get("contentHash");
  // The first kill leaves the old package moved aside. The second, in the next line, hits the
  // recovery itself just after it restored that package, so the third call starts from a recovery
  // that was cut short.
  ASSERT_TRUE(killed_at("transaction.moved_aside", save_files("Version two\n", true, &id, &hash)));
  ASSERT_TRUE(killed_at("recovery.restored", obj({{"root", root()}, {"operation", "read"}})));
  const Value tools = list();
  ASSERT_EQ(tools.get("tools")->as_array()->size(), 1u);
  // The old hash shows that version one came back whole, not merely that some package is there.
  EXPECT_EQ(*(*tools.get("tools")->as_array())[0].get("contentHash"), hash);
}

TEST_F(TransactionCrashTest, BindingsFollowThePackageThatWon) {
  const Value ids = Value(fw::json::Array{Value("summarize")});
  // The last point carries a recovery name, yet the save itself is killed there: a normal save
  // passes through the same step when it writes the bindings.
  for (const char* point : {"transaction.staged", "transaction.journaled", "transaction.published",
                            "recovery.bindings_written"}) {
    SCOPED_TRACE(point);
    TearDown();
    SetUp();
    const Value request = obj({{"root", root()},
                               {"operation", "authorSave"},
                               {"systemSkillIds", ids},
                               {"input", obj({{"name", "Bound"},
                                              {"instructions", "Go.\n"},
                                              {"description", "d"},
                                              {"targetSystemSkillId", "summarize"},
                                              {"useNow", true}})}});
    ASSERT_TRUE(killed_at(point, request));
    const Value state =
        value_of(tool(obj({{"root", root()}, {"operation", "authorRead"}, {"systemSkillIds", ids}})));
    EXPECT_FALSE(exists("lib/.transaction"));
    const auto& skills = *state.get("promptSkills")->as_array();
    const auto* bindings = state.get("promptSkillBindings")->as_object();
    // Package and binding stand or fall together. With no skill left no binding may point at it;
    // with the skill kept, "summarize" must name exactly its id.
    if (skills.empty()) {
      EXPECT_TRUE(bindings->empty());
    } else {
      ASSERT_NE(bindings->find("summarize"), nullptr);
      EXPECT_EQ(*bindings->find("summarize"), *skills[0].get("id"));
      // Compares the file's bytes as well, so the state on disk and not just the reply is shown to
      // be finished.
      EXPECT_EQ(read("lib/.bindings.json"), "{\"summarize\":" + skills[0].get("id")->dump() + "}");
    }
  }
}

// Hand-made unfinished changes that recovery must resolve, or refuse to guess about.
TEST_F(TransactionCrashTest, RecoveryOfHandMadeStates) {
  const Value first = tool(save_files("Version one\n", false, nullptr, nullptr));
  // The real hash of the live package. A journal naming it as previousHash describes a change that
  // never touched the package, which recovery can drop.
  const std::string hash = *value_of(first).get("contentHash")->as_string();
  const std::string live_skill = read("lib/crash-tool/SKILL.md");
  const std::string staged = "lib/.transaction/next/SKILL.md";
  const std::string aside = "lib/.transaction/previous/crash-tool/SKILL.md";
  // Recovery drops a change when the journal is absent, empty or cut short and nothing was moved
  // aside, or when the live package still has the previous hash. In the other cases it reports an
  // error and keeps the transaction folder as it is.
  struct Case {
    const char* name;
    // No value means no journal file; an empty string means a file of zero bytes. The two are
    // separate cases.
    std::optional<std::string> journal;
    std::vector<std::string> files;  // besides the journal
    const char* code;
    bool tx_left;
  } cases[] = {
      {"no journal", std::nullopt, {}, "ok", false},
      {"no journal, staged files and a journal temporary", std::nullopt,
       {staged, "lib/.transaction/journal.json.tmp"}, "ok", false},
      {"edited by hand", R"({"delete":false,"nextHash":"sha256:n","previousHash":"sha256:p","slug":"crash-tool"})", {},
       "tool_library_recovery_failed", true},
      {"live matches previous", R"({"delete":false,"nextHash":"sha256:n","previousHash":")" + hash +
                                    R"(","slug":"crash-tool"})",
       {}, "ok", false},
      // A writer killed between creating the journal and writing it: still staging.
      {"empty journal beside staged next", "", {staged}, "ok", false},
      {"empty journal alone", "", {}, "ok", false},
      {"journal cut short", R"({"delete":false,"nextHa)", {staged}, "ok", false},
      // Something was moved aside: the old package may be in there, so nothing is guessed.
      {"torn journal beside a package moved aside", R"({"delete":false,"nextHa)", {staged, aside},
       "tool_library_damaged", true},
      {"journal too large", std::string(200001, ' '), {}, "tool_package_too_large", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::mkdir(path("lib/.transaction").c_str(), 0700);
    if (c.journal) write("lib/.transaction/journal.json", *c.journal);
    for (const auto& f : c.files) write(f, skill_md("crash-tool"));
    const Value reply = tool(obj({{"root", root()}, {"operation", "read"}}));
    EXPECT_EQ(code_of(reply), c.code);
    EXPECT_EQ(exists("lib/.transaction"), c.tx_left);
    // Holds for the refused cases too: an error from recovery must not have changed the package
    // first.
    EXPECT_EQ(read("lib/crash-tool/SKILL.md"), live_skill) << "live untouched";
    // The refused cases leave their folder behind on purpose; it is removed here so that the next
    // case starts without it.
    if (auto p = fw::fs::open_parent(path("lib/.transaction"), {}, false)) {
      (void)fw::fs::remove_tree_at(p->dir.get(), p->name);
    }
  }
}

// A package made unreadable behind the lock's back between the caller's read and the change:
// the change is refused and leaves no journal behind to block the library.
TEST_F(TransactionCrashTest, UnreadableLivePackageEndsTheChangeCleanly) {
  ASSERT_EQ(code_of(tool(save_files("Version one\n", false, nullptr, nullptr))), "ok");
  // Read while the package is still whole. It stands for what a caller saw before the folder was
  // damaged, and the transaction is then called directly with it.
  const Value record = read_tool_record(path("lib/crash-tool")).value();
  Files files{{"SKILL.md", read("lib/crash-tool/SKILL.md") + "more\n"}};
  // Keeps the folder from being empty once SKILL.md is removed: the package still exists but can
  // no longer be read as one.
  write("lib/crash-tool/SKILL.md.bad", "");
  ::unlink(path("lib/crash-tool/SKILL.md").c_str());
  auto r = library_transaction(root(), "crash-tool", &record, &files, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorCode::tool_package_invalid);
  EXPECT_FALSE(exists("lib/.transaction"));
  // The damaged folder does not fail the listing, so the library stays usable after the refused
  // change.
  EXPECT_EQ(code_of(tool(obj({{"root", root()}, {"operation", "read"}}))), "ok");
}

TEST_F(TransactionCrashTest, BindingsRewrittenByAnotherWriterBlockRecovery) {
  const Value ids = Value(fw::json::Array{Value("summarize")});
  const Value request = obj({{"root", root()},
                             {"operation", "authorSave"},
                             {"systemSkillIds", ids},
                             {"input", obj({{"name", "Bound"},
                                            {"instructions", "Go.\n"},
                                            {"description", "d"},
                                            {"targetSystemSkillId", "summarize"},
                                            {"useNow", true}})}});
  // Killed with the package already published, so what recovery still has to settle is the
  // bindings.
  ASSERT_TRUE(killed_at("transaction.published", request));
  // This value is neither the empty state before the save nor the binding the save intended.
  // Recovery therefore cannot tell which to keep, reports failure and leaves the transaction in
  // place.
  write("lib/.bindings.json", R"({"summarize":"someone-else"})");
  EXPECT_EQ(code_of(tool(obj({{"root", root()}, {"operation", "read"}}))), "tool_library_recovery_failed");
  EXPECT_TRUE(exists("lib/.transaction"));
}

}  // namespace
}  // namespace library::test
