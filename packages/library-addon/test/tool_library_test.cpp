// Tool library operations: the request, the root and its lock, reads, saves, deletes,
// exports and snapshots with their optimistic checks.
#include <fcntl.h>

#include "support.h"

namespace library::test {
namespace {

// The library root is "lib" inside the test's temporary directory and is not made beforehand, so a
// test's first call has to create it. Each request is built as a whole JSON object, and replies
// are judged by their code before their value is used.
class ToolLibraryTest : public TempDirTest {
 protected:
  std::string root() const { return path("lib"); }
  // Members in extra land beside input at the top level of the request, where source, destination
  // and systemSkillIds are read; a member put inside input is a different request.
  Value call(const std::string& operation, const Value& input = Value(), fw::json::Object extra = {}) {
    fw::json::Object req{{"root", root()}, {"operation", operation}, {"input", input}};
    for (auto& m : extra) req.insert(m.key, m.value);
    return tool(Value(std::move(req)));
  }
  // A failed save is recorded by a non-fatal check and the value is still returned, so a later
  // line may fail as well; look at the first failure.
  Value save_new(const std::string& name, const std::string& description = "does things",
                 const std::string& extra = "") {
    fw::json::Array files{obj({{"path", "SKILL.md"}, {"content", skill_md(name, description, "Body\n", extra)}})};
    const Value reply = call("save", obj({{"files", Value(std::move(files))}}));
    EXPECT_EQ(code_of(reply), "ok");
    return value_of(reply);
  }
};

TEST_F(ToolLibraryTest, RequestDecodingAndRouting) {
  struct Case {
    // Kept as raw text rather than a built object, because the first case repeats a member and the
    // last is an array instead of an object.
    std::string text;
    const char* code;
  } cases[] = {
      {R"({"root":"/x","operation":"read","root":"/y"})", "tool_package_invalid"},
      {R"({"root":"/x"})", "tool_package_invalid"},
      {R"({"root":5,"operation":"read"})", "tool_package_invalid"},
      {R"({"root":"/x","operation":"read","systemSkillIds":[1]})", "tool_package_invalid"},
      {R"({"root":"relative","operation":"read"})", "tool_package_unsafe_path"},
      {R"({"root":"/x","operation":"import","source":"rel"})", "tool_package_unsafe_path"},
      {R"([1,2])", "tool_package_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(parse(tool_library_operation(c.text))), c.code) << c.text;
  EXPECT_FALSE(exists("x"));
  // Operation names match exactly: a capital letter, a trailing space or a near synonym of delete
  // is refused rather than corrected.
  for (const char* op : {"Read", "read ", "remove"}) EXPECT_EQ(code_of(call(op)), "tool_package_invalid") << op;
  // The author prefix alone does not select an operation. The skill list is supplied so that its
  // absence cannot be the reason for the refusal.
  EXPECT_EQ(code_of(call("authorWhatever", Value(), {{"systemSkillIds", Value(fw::json::Array{Value("s")})}})),
            "tool_package_invalid");
}

TEST_F(ToolLibraryTest, RootIsCreatedAndTheLockFileChecked) {
  // The whole value is compared, so this also shows that damagedCount is left out, not sent as 0,
  // when nothing is damaged.
  EXPECT_EQ(value_of(call("read")), obj({{"tools", Value::array()}}));
  EXPECT_TRUE(exists("lib/.library.lock"));
  struct Case {
    const char* name;
    // Receives the full path of the lock and puts something other than a plain, singly linked file
    // there; the lambdas capture nothing, so a function pointer holds them.
    void (*plant)(const std::string& lock);
    const char* code;
  } cases[] = {
      {"symbolic link", [](const std::string& l) { (void)!::symlink("elsewhere", l.c_str()); }, "tool_package_unsafe_path"},
      {"directory", [](const std::string& l) { ::mkdir(l.c_str(), 0700); }, "tool_library_failed"},
      {"named pipe", [](const std::string& l) { ::mkfifo(l.c_str(), 0600); }, "tool_package_unsafe_path"},
      {"second hard link",
       [](const std::string& l) {
         ::close(::open(l.c_str(), O_CREAT | O_WRONLY, 0600));
         (void)!::link(l.c_str(), (l + "-2").c_str());
       },
       "tool_package_unsafe_path"},
  };
  // Every round first clears what the previous one planted. The lock may be a directory, hence the
  // tree removal, and the hard link case leaves a second name ending in "-2".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lock = path("lib/.library.lock");
    (void)fw::fs::remove_tree_at(fw::fs::open_dir(root(), {}, false)->get(), ".library.lock");
    ::unlink((lock + "-2").c_str());
    // The name must be free by now: symlink, mkdir, mkfifo and link all fail on an existing name,
    // and the case would then test the previous object.
    c.plant(lock);
    EXPECT_EQ(code_of(call("read")), c.code);
  }
}

TEST_F(ToolLibraryTest, ListReadsCountDamageQueryAndOrder) {
  const Value shell = save_new("shell-tools", "my shell tools");
  // The description is a quoted YAML scalar holding a backslash and an n, not a raw line break,
  // which gives the query cases below something escaped to find.
  const Value multi = save_new("multi-line", "\"first\\nsecond\"");
  write("lib/stray", "x");
  // An id that is not a string is ignored and the call lists the library. The plain file "stray"
  // is counted as one damaged entry without failing the read or appearing among the tools.
  const Value all = value_of(call("read", obj({{"id", 5}})));
  EXPECT_EQ(*all.get("damagedCount"), Value(1));
  ASSERT_EQ(all.get("tools")->as_array()->size(), 2u);
  // A listing names each tool's files without their content; the read by id further down does
  // carry it.
  for (const auto& t : *all.get("tools")->as_array()) {
    for (const auto& f : *t.get("files")->as_array()) EXPECT_EQ(f.get("content"), nullptr);
  }
  // Matching ignores case, so "Shell" finds the tool saved in small letters. A double quote finds
  // both tools, a backslash followed by n just the one with the escaped description, and an empty
  // query filters nothing.
  struct Case {
    const char* query;
    size_t hits;
  } cases[] = {{"Shell", 1}, {"\"", 2}, {"\\n", 1}, {"nothing like it", 0}, {"", 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(call("read", obj({{"query", c.query}}))).get("tools")->as_array()->size(), c.hits) << c.query;
  }
  const Value one = value_of(call("read", obj({{"id", *shell.get("id")}})));
  EXPECT_EQ(*one.get("tool")->get("contentHash"), *shell.get("contentHash"));
  EXPECT_NE((*one.get("tool")->get("files")->as_array())[0].get("content"), nullptr);
  EXPECT_EQ(code_of(call("read", obj({{"id", "not-a-uuid"}}))), "tool_package_invalid");
  // An id in capitals passes the format check, unlike "not-a-uuid", but is compared exactly with
  // the stored one, so the answer is not found instead of invalid.
  std::string upper = *shell.get("id")->as_string();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(code_of(call("read", obj({{"id", upper}}))), "tool_not_found");
}

TEST_F(ToolLibraryTest, SameMillisecondOrdersByIdAndDuplicateIdsAreDamage) {
  // The ids run against the folder names: aa gets the id ending in b and bb the one ending in a,
  // with equal creation times. Listing bb first therefore proves the tie is broken by id and not
  // by folder.
  const std::string meta_a = "metadata:\n  fablewick-id: 00000000-0000-4000-8000-00000000000b\n  created-at: '5'\n";
  const std::string meta_b = "metadata:\n  fablewick-id: 00000000-0000-4000-8000-00000000000a\n  created-at: '5'\n";
  write("lib/aa/SKILL.md", skill_md("aa", "d", "B\n", meta_a));
  write("lib/bb/SKILL.md", skill_md("bb", "d", "B\n", meta_b));
  const Value list = value_of(call("read"));
  ASSERT_EQ(list.get("tools")->as_array()->size(), 2u);
  EXPECT_EQ(*(*list.get("tools")->as_array())[0].get("slug"), Value("bb"));
  // A third folder reuses the id of aa. Unlike a stray file this fails the whole listing, and also
  // the read by that id, since two folders answer to it.
  write("lib/cc/SKILL.md", skill_md("cc", "d", "B\n", meta_a));
  EXPECT_EQ(code_of(call("read")), "tool_library_damaged");
  EXPECT_EQ(code_of(call("read", obj({{"id", "00000000-0000-4000-8000-00000000000b"}}))), "tool_library_damaged");
}

TEST_F(ToolLibraryTest, SaveMergesFilesAndGuardsIdentity) {
  const Value first = save_new("merge-me");
  EXPECT_LE(*first.get("createdAt")->as_u64(), *first.get("updatedAt")->as_u64());
  const Value id = *first.get("id");
  // Captured by reference in the lambda below, so each update sends whatever hash is stored here
  // at that moment.
  Value hash = *first.get("contentHash");
  auto update = [&](fw::json::Array files, fw::json::Array deletes = {}) {
    return call("save", obj({{"id", id}, {"expectedHash", hash}, {"files", Value(std::move(files))},
                             {"deletePaths", Value(std::move(deletes))}}));
  };
  const Value same = update({});
  ASSERT_EQ(code_of(same), "ok");
  EXPECT_EQ(*value_of(same).get("contentHash"), hash) << "an unchanged package keeps its SKILL.md and hash";
  // A file may also be given as a pair of path and content. Just this one is sent, and the stored
  // SKILL.md stays in place because a save merges.
  const Value added = update({Value(fw::json::Array{Value("Readme.md"), Value("r")})});
  ASSERT_EQ(code_of(added), "ok");
  // Must be refreshed after a save that changes the package; otherwise the cases below would all
  // end in tool_conflict before reaching the rule they are about.
  hash = *value_of(added).get("contentHash");
  // The cases run against a package holding SKILL.md and Readme.md. Each is refused, so the
  // package and its hash stay the same and their order does not matter.
  struct Case {
    const char* name;
    fw::json::Array files;
    fw::json::Array deletes;
    const char* code;
  } cases[] = {
      {"case clash with a stored file", {obj({{"path", "README.md"}, {"content", "x"}})}, {}, "tool_package_invalid"},
      {"delete a missing path", {}, {Value("nope.md")}, "tool_package_invalid"},
      {"delete by another case", {}, {Value("readme.md")}, "tool_package_invalid"},
      {"delete while writing", {obj({{"path", "readme.MD"}, {"content", "x"}})}, {Value("Readme.md")},
       "tool_package_invalid"},
      {"delete the skill document", {}, {Value("SKILL.md")}, "tool_package_invalid"},
      {"rename the tool", {obj({{"path", "SKILL.md"}, {"content", skill_md("renamed")}})}, {}, "tool_package_invalid"},
      {"unsafe path", {obj({{"path", "../x"}, {"content", "x"}})}, {}, "tool_package_unsafe_path"},
      {"extra member", {obj({{"path", "a"}, {"content", "x"}, {"mode", 1}})}, {}, "tool_package_invalid"},
  };
  for (auto& c : cases) EXPECT_EQ(code_of(update(c.files, c.deletes)), c.code) << c.name;
  // A wrong hash is a conflict, while an update with no hash at all is an invalid request.
  EXPECT_EQ(code_of(call("save", obj({{"id", id}, {"expectedHash", "sha256:stale"}, {"files", Value::array()}}))),
            "tool_conflict");
  EXPECT_EQ(code_of(call("save", obj({{"id", id}, {"files", Value::array()}}))), "tool_package_invalid");
  // The new front matter carries neither an id nor a creation time, yet both survive: the save
  // takes them over from the stored package. A display name changes the shown name while the name
  // that fixes the folder stays.
  const Value renamed_display = update({obj({{"path", "SKILL.md"},
                                             {"content", skill_md("merge-me", "d", "B\n",
                                                                  "metadata:\n  display-name: Shown Name\n")}})});
  ASSERT_EQ(code_of(renamed_display), "ok");
  EXPECT_EQ(*value_of(renamed_display).get("id"), id);
  EXPECT_EQ(*value_of(renamed_display).get("name"), Value("Shown Name"));
  EXPECT_EQ(*value_of(renamed_display).get("createdAt"), *first.get("createdAt"));

  // A null id asks for a new tool, just as leaving the id out does, so an existing folder of that
  // name is a conflict and never an update.
  EXPECT_EQ(code_of(call("save", obj({{"id", nullptr}, {"files", Value(fw::json::Array{obj(
                                                                      {{"path", "SKILL.md"},
                                                                       {"content", skill_md("merge-me")}})})}}))),
            "tool_conflict")
      << "a new tool whose folder is taken";
  EXPECT_FALSE(exists("lib/.transaction"));
}

TEST_F(ToolLibraryTest, FullLibraryRefusesNewToolsButAllowsUpdates) {
  const Value first = save_new("keep-me");
  // One tool and 499 plain files make 500 entries, the most the library accepts. Stray files count
  // towards it; the hidden file added next and the lock do not.
  for (int i = 0; i < 499; ++i) write("lib/e" + std::to_string(i), "");
  write("lib/.hidden", "");
  EXPECT_EQ(code_of(call("save", obj({{"files", Value(fw::json::Array{obj(
                                                    {{"path", "SKILL.md"}, {"content", skill_md("another")}})})}}))),
            "tool_library_full");
  EXPECT_EQ(code_of(call("save", obj({{"id", *first.get("id")}, {"expectedHash", *first.get("contentHash")},
                                      {"files", Value::array()}}))),
            "ok");
  // The 501st entry. Now even a read is refused, whereas at exactly 500 an update still went
  // through.
  write("lib/e499", "");
  EXPECT_EQ(code_of(call("read")), "tool_library_full");
}

TEST_F(ToolLibraryTest, DeleteExportAndSnapshotNeedTheCurrentHash) {
  const Value t = save_new("guarded");
  const Value id = *t.get("id");
  const Value good = obj({{"id", id}, {"expectedHash", *t.get("contentHash")}});
  // A destination is sent with every operation so that the missing hash is the one thing that can
  // be refused; here that is a conflict, not an invalid request as it is for save.
  for (const char* op : {"delete", "export", "snapshot"}) {
    EXPECT_EQ(code_of(call(op, obj({{"id", id}}), {{"destination", path(std::string(op) + ".out")}})),
              "tool_conflict")
        << op;
  }
  EXPECT_EQ(code_of(call("export", good)), "tool_package_invalid") << "no destination";
  ::mkdir(path("taken").c_str(), 0700);
  EXPECT_EQ(code_of(call("snapshot", good, {{"destination", path("taken")}})), "tool_conflict");
  EXPECT_EQ(code_of(call("export", good, {{"destination", path("taken")}})), "tool_conflict");
  // Asserted because the next check depends on the link. Its target does not exist, so a plain
  // existence test that follows links would take the destination for free.
  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  EXPECT_EQ(code_of(call("export", good, {{"destination", path("dangling")}})), "tool_package_unsafe_path");

  const Value snap = call("snapshot", good, {{"destination", path("snap")}});
  ASSERT_EQ(code_of(snap), "ok");
  EXPECT_EQ(*value_of(snap).get("contentHash"), *t.get("contentHash"));
  EXPECT_EQ(read("snap/SKILL.md"), read("lib/guarded/SKILL.md"));

  // Written straight to disk, past the library. The refusal shows that the hash is worked out from
  // the files as they are now, not remembered from the last save.
  write("lib/guarded/extra.md", "changed by hand");
  EXPECT_EQ(code_of(call("export", good, {{"destination", path("late.zip")}})), "tool_conflict")
      << "a package changed by hand no longer has the hash the caller saw";
  EXPECT_FALSE(exists("late.zip"));
}

TEST_F(ToolLibraryTest, DeleteRemovesThePackage) {
  const Value t = save_new("doomed");
  const Value r = call("delete", obj({{"id", *t.get("id")}, {"expectedHash", *t.get("contentHash")}}));
  ASSERT_EQ(code_of(r), "ok");
  EXPECT_EQ(value_of(r), obj({{"deleted", true}, {"id", *t.get("id")}}));
  EXPECT_FALSE(exists("lib/doomed"));
  EXPECT_FALSE(exists("lib/.transaction"));
}

TEST_F(ToolLibraryTest, ImportRefusesInvalidPackagesAndWritesNothing) {
  write("src/SKILL.md", "no front matter");
  EXPECT_EQ(code_of(call("import", Value(), {{"source", path("src")}})), "tool_package_invalid");
  // The first source has a SKILL.md without front matter; this one has no SKILL.md at all.
  write("src2/refs/a.md", "x");
  EXPECT_EQ(code_of(call("import", Value(), {{"source", path("src2")}})), "tool_package_invalid");
  EXPECT_EQ(code_of(call("import")), "tool_package_invalid");
  // An exact match with the empty list also rules out a half-imported folder, which would show up
  // as damagedCount.
  EXPECT_EQ(value_of(call("read")), obj({{"tools", Value::array()}}));
}

}  // namespace
}  // namespace library::test

#include <sys/wait.h>

namespace library::test {
namespace {

// Saves from several processes at once: the library lock serialises them, so every save
// succeeds and the library ends with every tool and no unfinished change.
TEST_F(ToolLibraryTest, ConcurrentProcessesAreSerialisedByTheLock) {
  // 8 processes with 10 saves each make 80 tools, well under the 500 entries a library may hold.
  constexpr int kProcesses = 8;
  constexpr int kSaves = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A failed check in a child would not reach the parent's test result, so failures are
      // counted and handed over as the exit status. At most 20 can occur, which fits in its 8
      // bits.
      int failures = 0;
      for (int i = 0; i < kSaves; ++i) {
        // Process and round make each name unique, so no save can fail because its folder is
        // taken.
        const std::string name = "p" + std::to_string(p) + "-t" + std::to_string(i);
        fw::json::Array files{obj({{"path", "SKILL.md"}, {"content", skill_md(name)}})};
        const Value reply = call("save", obj({{"files", Value(std::move(files))}}));
        if (code_of(reply) != "ok") ++failures;
        if (code_of(call("read")) != "ok") ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  // All children are waited for before the final listing, which would otherwise count a library
  // still being filled.
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Value list = value_of(call("read"));
  EXPECT_EQ(list.get("tools")->as_array()->size(), static_cast<size_t>(kProcesses * kSaves));
  EXPECT_EQ(list.get("damagedCount"), nullptr);
  EXPECT_FALSE(exists("lib/.transaction"));
}

}  // namespace
}  // namespace library::test
