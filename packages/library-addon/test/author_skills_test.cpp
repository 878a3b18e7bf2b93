// The author's prompt skills: save, bind, export and delete with their guards, slugs, and
// the repairs that building the state writes to disk.
#include "author_skills/author_skills.h"
#include "support.h"

namespace library::test {
namespace {

// Sends whole requests to one library and compares the states that come back. A state holds the
// skills and the bindings from system skill to author skill, and building it may itself write
// repairs to disk.
class AuthorSkillsTest : public TempDirTest {
 protected:
  std::string root() const { return path("lib"); }
  // Sent with every request made through call(). RepairsOnDisk shortens it midway to make a stored
  // target unknown.
  Value ids_ = Value(fw::json::Array{Value("summarize"), Value("outline")});
  // The extra members go beside input, not into it; expectedState and destination belong at that
  // level.
  Value call(const std::string& op, const Value& input = Value(), fw::json::Object extra = {}) {
    fw::json::Object req{{"root", root()}, {"operation", op}, {"input", input}, {"systemSkillIds", ids_}};
    for (auto& m : extra) req.insert(m.key, m.value);
    return tool(Value(std::move(req)));
  }
  Value state() { return value_of(call("authorRead")); }
  // Fills in what a test leaves out, but adds a description only when creating. Cases that need a
  // missing description use call() directly.
  Value save(fw::json::Object input) {
    if (!input.contains("instructions")) input.insert("instructions", "Summarise.\n");
    if (!input.contains("description") && !input.contains("id")) input.insert("description", "sums");
    return call("authorSave", Value(std::move(input)));
  }
  // The result refers into st, so st must outlive it.
  const Value& skill(const Value& st, size_t i) { return (*st.get("promptSkills")->as_array())[i]; }
};

TEST_F(AuthorSkillsTest, SystemSkillIdsAreRequired) {
  // A missing list and an empty one are refused alike.
  for (const Value& ids : {Value(), Value::array()}) {
    fw::json::Object req{{"root", root()}, {"operation", "authorRead"}};
    if (!ids.is_null()) req.insert("systemSkillIds", ids);
    EXPECT_EQ(code_of(tool(Value(std::move(req)))), "tool_package_invalid");
  }
  EXPECT_FALSE(exists("lib/.library.lock") && exists("lib/.bindings.json"));
  EXPECT_EQ(state(), obj({{"promptSkillBindings", Value::object()}, {"promptSkills", Value::array()}}));
  EXPECT_FALSE(exists("lib/.bindings.json"));
}

// A taken slug gets the first eight characters of the id; a name with no usable letters, or the
// reserved "Con", falls back to the whole id. Sixty letters are cut to 54. Fifty-three letters and
// " b" would make 55 characters with the dash; the cut at 54 leaves the dash last, and it is
// removed, giving 53.
TEST_F(AuthorSkillsTest, SlugsFromNames) {
  const std::string id = "0123abcd-0000-4000-8000-000000000000";
  write("lib/taken/SKILL.md", "x");
  struct Case {
    std::string name;
    std::string slug;
  } cases[] = {
      {"My Summary Skill!", "my-summary-skill"},
      {"Taken", "taken-0123abcd"},
      {"\xC3\xA9\xC3\xA8", "skill-" + id},
      {"Con", "skill-" + id},
      {std::string(60, 'A'), std::string(54, 'a')},
      {std::string(53, 'a') + " b", std::string(53, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_slug(root(), c.name, id).value(), c.slug) << c.name;
}

TEST_F(AuthorSkillsTest, SaveBindExportDeleteWithGuards) {
  const Value s0 = state();
  const Value created = save({{"name", "My Summary Skill!"}, {"targetSystemSkillId", "summarize"}, {"useNow", true}});
  ASSERT_EQ(code_of(created), "ok");
  const Value s1 = value_of(created);
  const Value id = *skill(s1, 0).get("id");
  EXPECT_EQ(*skill(s1, 0).get("slug"), Value("my-summary-skill"));
  EXPECT_EQ(*s1.get("promptSkillBindings"), obj({{"summarize", id}}));
  // The whole state is compared, so the one from before the save is stale while the one the save
  // returned still matches.
  EXPECT_EQ(code_of(call("authorRead", Value(), {{"expectedState", s0}})), "tool_conflict");
  EXPECT_EQ(code_of(call("authorRead", Value(), {{"expectedState", s1}})), "ok");

  const Value second = save({{"name", "My Summary Skill!"}});
  ASSERT_EQ(code_of(second), "ok");
  const Value second_id = *skill(value_of(second), 1).get("id");
  EXPECT_EQ(*skill(value_of(second), 1).get("slug"),
            Value("my-summary-skill-" + second_id.as_string()->substr(0, 8)));

  write("lib/my-summary-skill/refs/a.md", "resource");
  const Value with_res = value_of(call("authorRead", obj({{"includeResources", true}})));
  EXPECT_EQ(*skill(with_res, 0).get("resourcePaths"), Value(fw::json::Array{Value("refs/a.md")}));
  EXPECT_EQ(*skill(with_res, 0).get("resources"),
            Value(fw::json::Array{obj({{"content", "resource"}, {"path", "refs/a.md"}})}));
  // Nothing changed on disk, but this state carries the resources and a plain read builds one
  // without them, so they differ.
  EXPECT_EQ(code_of(call("authorRead", Value(), {{"expectedState", with_res}})), "tool_conflict");
  const Value s2 = state();
  // Taken after the resource was added, so it describes the package as it now stands. The rename
  // below still succeeds with it, which shows that the refused saves in between changed nothing.
  const Value hash = *skill(s2, 0).get("contentHash");

  EXPECT_EQ(code_of(save({{"id", id}, {"name", "Renamed"}, {"expectedHash", "sha256:stale"}})), "tool_conflict");
  EXPECT_EQ(code_of(save({{"id", id}, {"name", "Renamed"}, {"expectedHash", 5}})), "tool_package_invalid");
  EXPECT_EQ(code_of(save({{"id", id}, {"name", "Renamed"}, {"userInvocable", "yes"}})), "tool_package_invalid");
  EXPECT_EQ(code_of(save({{"id", id}, {"name", "Renamed"}, {"instructions", "  \n"}})), "tool_package_invalid");
  EXPECT_EQ(code_of(save({{"name", "New"}, {"targetSystemSkillId", "unknown"}})), "tool_package_invalid");
  EXPECT_EQ(code_of(call("authorSave", obj({{"name", "No description"}, {"instructions", "x"}}))),
            "tool_package_invalid");
  const Value renamed = save({{"id", id}, {"name", "Renamed"}, {"expectedHash", hash},
                              {"allowImplicitInvocation", false}, {"targetSystemSkillId", "outline"}});
  ASSERT_EQ(code_of(renamed), "ok");
  const Value& r = skill(value_of(renamed), 0);
  EXPECT_EQ(*r.get("id"), id);
  EXPECT_EQ(*r.get("name"), Value("Renamed"));
  EXPECT_EQ(*r.get("targetSystemSkillId"), Value("summarize")) << "an existing skill keeps its target";
  EXPECT_EQ(*r.get("allowImplicitInvocation"), Value(false));
  EXPECT_EQ(*r.get("createdAt"), *skill(s1, 0).get("createdAt"));
  // Saving new fields keeps the package's other files.
  EXPECT_EQ(read("lib/my-summary-skill/refs/a.md"), "resource");

  // A skill can be bound only to the system skill it targets, and this one still targets
  // summarize. A null id removes the binding.
  EXPECT_EQ(code_of(call("authorBind", obj({{"systemSkillId", "outline"}, {"authorPromptSkillId", id}}))),
            "tool_package_invalid");
  const Value unbound = call("authorBind", obj({{"systemSkillId", "summarize"}, {"authorPromptSkillId", nullptr}}));
  ASSERT_EQ(code_of(unbound), "ok");
  EXPECT_EQ(*value_of(unbound).get("promptSkillBindings"), Value::object());
  // Bound again so that the delete below has a binding to clear.
  ASSERT_EQ(code_of(call("authorBind", obj({{"systemSkillId", "summarize"}, {"authorPromptSkillId", id}}))), "ok");

  // Refused for want of a destination; the last export differs from this one only in giving it.
  EXPECT_EQ(code_of(call("authorExport", obj({{"id", id}}))), "tool_package_invalid");
  EXPECT_EQ(code_of(call("authorExport", obj({{"id", id}, {"expectedHash", "sha256:stale"}}),
                         {{"destination", path("x.zip")}})),
            "tool_conflict");
  ASSERT_EQ(code_of(call("authorExport", obj({{"id", id}}), {{"destination", path("x.zip")}})), "ok");
  EXPECT_TRUE(exists("x.zip"));

  const Value deleted = call("authorDelete", obj({{"id", id}}));
  ASSERT_EQ(code_of(deleted), "ok");
  EXPECT_EQ(*value_of(deleted).get("promptSkillBindings"), Value::object());
  EXPECT_FALSE(exists("lib/my-summary-skill"));
  EXPECT_EQ(read("lib/.bindings.json"), "{}");
  EXPECT_EQ(code_of(call("authorDelete", obj({{"id", id}}))), "tool_not_found");
}

TEST_F(AuthorSkillsTest, RepairsOnDisk) {
  const Value made = value_of(save({{"name", "Outliner"}, {"targetSystemSkillId", "outline"}, {"useNow", true}}));
  const Value id = *skill(made, 0).get("id");
  // From here on outline is an unknown system skill, so the next build must drop both the stored
  // target and the binding to it.
  ids_ = Value(fw::json::Array{Value("summarize")});
  const Value repaired = state();
  const Value& s = skill(repaired, 0);
  EXPECT_EQ(s.get("targetSystemSkillId"), nullptr);
  EXPECT_EQ(*s.get("userInvocable"), Value(true));
  EXPECT_EQ(*s.get("allowImplicitInvocation"), Value(false));
  EXPECT_EQ(read("lib/outliner/SKILL.md").find("fablewick-target-skill"), std::string::npos);
  EXPECT_EQ(*repaired.get("promptSkillBindings"), Value::object());
  EXPECT_EQ(read("lib/.bindings.json"), "{}");
  const std::string settled = read("lib/outliner/SKILL.md");
  EXPECT_EQ(state(), repaired);
  EXPECT_EQ(read("lib/outliner/SKILL.md"), settled) << "a second build writes nothing";

  std::string text = read("lib/outliner/SKILL.md");
  // 20 is the length of the text searched for. The quoted 'yes' is a string, not a boolean, and
  // the next build writes true in its place.
  text.replace(text.find("user-invocable: true"), 20, "user-invocable: 'yes'");
  ::unlink(path("lib/outliner/SKILL.md").c_str());
  write("lib/outliner/SKILL.md", text);
  // This must come before the file is read, since it is the build that writes the repair.
  EXPECT_EQ(*skill(state(), 0).get("userInvocable"), Value(true));
  EXPECT_NE(read("lib/outliner/SKILL.md").find("user-invocable: true"), std::string::npos);

  write("lib/.bindings.json", "not json");
  // Called only for its effect on the bindings file.
  state();
  EXPECT_EQ(read("lib/.bindings.json"), "{}");
  write("lib/stray", "x");
  EXPECT_EQ(code_of(call("authorRead")), "tool_library_damaged") << "a stray file cannot be listed as a package";
}

TEST_F(AuthorSkillsTest, UpdatedAtFromMetadata) {
  write("lib/timed/SKILL.md",
        skill_md("timed", "d", "B\n",
                 "metadata:\n  fablewick-id: t1\n  created-at: '5'\n  updated-at: '+1700000000000'\n"));
  write("lib/untimed/SKILL.md",
        skill_md("untimed", "d", "B\n", "metadata:\n  fablewick-id: t2\n  created-at: '6'\n  updated-at: '-1'\n"));
  const Value st = state();
  // A leading plus is accepted in the stored time. A negative one is not, and the time used
  // instead is no earlier than the creation time, 6.
  EXPECT_EQ(*skill(st, 0).get("updatedAt"), Value(uint64_t{1700000000000}));
  EXPECT_GE(*skill(st, 1).get("updatedAt")->as_u64(), 6u);
  EXPECT_NE(*skill(st, 1).get("updatedAt"), Value(-1));
}

// Writes 199 packages straight to disk, so only the last two go through a save: the 200th still
// fits and the 201st is refused.
TEST_F(AuthorSkillsTest, AtMostTwoHundredSkills) {
  for (int i = 0; i < 199; ++i) {
    const std::string slug = "s" + std::to_string(i);
    write("lib/" + slug + "/SKILL.md",
          skill_md(slug, "d", "B\n", "metadata:\n  fablewick-id: id" + std::to_string(i) + "\n  created-at: '1'\n"));
  }
  ASSERT_EQ(code_of(save({{"name", "The 200th"}})), "ok");
  EXPECT_EQ(code_of(save({{"name", "The 201st"}})), "tool_library_full");
}

}  // namespace
}  // namespace library::test
