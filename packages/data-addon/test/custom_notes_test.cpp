// The writer's own notes as a host drives them through execute on a fixture project with
// custom folders beside the sections: the listing, paths and names, the order file, the
// deletion hash and trash preparation, the changing actions with their soft refusals, the
// operations the custom-file history calls directly, and a kill at every publication step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "custom_notes/custom_actions.h"
#include "custom_notes/custom_tree.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::get;
using testing::put;

// Wraps an operation in the two envelopes that execute expects. Both arguments are pasted in as
// they are, so input must already be valid JSON; text that may need escaping goes through jtext
// first.
std::string custom(const std::string& op, const std::string& input) {
  return R"({"operation":"source","action":{"operation":"custom","input":{"operation":")" + op +
         R"(","input":)" + input + "}}}";
}
// Unwraps the outer reply. Soft refusals such as {"ok":false,...} are part of the value and come
// through here; a reply that was refused as a whole has no value and gives a default Value, so its
// code is read with code_of.
json::Value value_of(const std::string& reply) {
  auto parsed = json::parse(reply);
  EXPECT_TRUE(parsed) << reply;
  if (!parsed) return {};
  const json::Value* v = parsed->get("value");
  return v ? *v : json::Value();
}
// Reads the code of the outer reply only. An empty string means that there was none, which a test
// can use as a check for success.
std::string code_of(const std::string& reply) {
  auto parsed = json::parse(reply);
  const json::Value* c = parsed ? parsed->get("errorCode") : nullptr;
  return c && c->as_string() ? *c->as_string() : "";
}
// Quotes and escapes a string for pasting into a request or an expected reply.
std::string jtext(const std::string& text) { return json::Value(text).dump(); }

// The names of a listing, folders with their children in brackets.
std::string names(const json::Value& nodes) {
  // Folders are told from files by their children member, so an empty folder still shows its
  // brackets, as in "Places[]". Tests rely on that to search for a folder by "name[".
  std::string out;
  for (const json::Value& n : *nodes.as_array()) {
    if (!out.empty()) out += ",";
    out += *n.get("name")->as_string();
    if (const json::Value* children = n.get("children")) out += "[" + names(*children) + "]";
  }
  return out;
}

// Each test gets a temporary project of its own, opened through the same command a host uses.
// Commands take the plain root, while the functions called directly are given canonical().
class CustomNotes : public ::testing::Test {
 protected:
  testing::TempProject project;
  fs::path root() const { return project.root; }
  std::string run(const std::string& command) { return execute(project.root, command); }
  json::Value value(const std::string& op, const std::string& input) { return value_of(run(custom(op, input))); }
  std::string canonical() const { return *canonical_project_root(project.root.string()); }
  void SetUp() override {
    install_modules();
    // A fatal failure in SetUp keeps the test body from running, so no test works on a project
    // that did not open.
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
  }
};

TEST_F(CustomNotes, ListShowsTheTreeInItsOrder) {
  fs::create_directories(root() / "Notes");
  // Root folders are listed by creation time. Without the pause the two could share a timestamp,
  // and the tie would be settled by name, putting Archive before Notes.
  usleep(20000);
  fs::create_directories(root() / "Archive");
  put(root() / "Notes/b.md", "b");
  put(root() / "Notes/a.md", "a");
  put(root() / "Notes/c.md", "c");
  // C.MD matches c.md whatever the case, missing.md is passed over, and the second mention of c.md
  // adds nothing. a.md is not named and so goes last, which gives c, b, a.
  put(root() / "Notes/.fablewick-order.json", R"({"files":["C.MD","missing.md","b.md","c.md"]})");
  // From here to the symlink, nothing may show up in the listing: a wrong extension, a hidden
  // file, a README in any case, a note under _assets and a link to a real note.
  put(root() / "Notes/notes.txt", "x");
  put(root() / "Notes/.hidden.md", "x");
  put(root() / "Notes/README.MD", "x");
  put(root() / "Notes/_assets/pic.md", "x");
  fs::create_symlink(root() / "Notes/a.md", root() / "Notes/link.md");
  usleep(20000);
  put(root() / "Notes/Sub/z.md", "z");
  put(root() / "Archive/y.md", "y");
  put(root() / "Archive/x.md", "x");
  // One element that is not a string spoils the whole order file. The notes then sort by name, x
  // before y, although y was written first.
  put(root() / "Archive/.fablewick-order.json", R"({"files":[1]})");
  // Of the settings entries only ideas.md is the writer's own; story.md and AGENTS.md are reserved
  // names, and the subfolder is not listed either.
  put(root() / "settings/story.md", "s");
  put(root() / "settings/AGENTS.md", "s");
  put(root() / "settings/ideas.md", "i");
  put(root() / "settings/deeper/n.md", "n");
  put(root() / "Settings2/.keep", "");
  put(root() / "chapters/c1.md", "c");
  put(root() / "rootnote.md", "r");
  json::Value tree = value("list", R"({"locale":"en"})");
  std::string listed = names(tree);
  // Folders before notes whatever the order file says; the damaged order file of Archive is
  // ignored; only custom settings documents are listed.
  EXPECT_NE(listed.find("Notes[Sub[z.md],c.md,b.md,a.md]"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Archive[x.md,y.md]"), std::string::npos) << listed;
  EXPECT_NE(listed.find("settings[ideas.md]"), std::string::npos) << listed;
  EXPECT_LT(listed.find("Notes["), listed.find("Archive[")) << listed;
  EXPECT_EQ(listed.find("chapters"), std::string::npos);
  EXPECT_EQ(listed.find("rootnote"), std::string::npos);
  // The prefix pins the member order kind, name, path without spelling out the children. Among the
  // children Sub has index 0, so index 1 is the first note, c.md.
  EXPECT_EQ(tree.as_array()->front().dump().substr(0, 42), R"({"kind":"folder","name":"Notes","path":"No)");
  EXPECT_EQ((*tree.as_array()->front().get("children")->as_array())[1].dump(),
            R"({"kind":"file","name":"c.md","path":"Notes/c.md"})");
  // A root folder Settings is not listed (the reserved name in another case).
  fs::create_directories(root() / "Settings");
  // The bracket in the search text matters: without it Settings2 would match as well.
  EXPECT_EQ(names(value("list", R"({"locale":"en"})")).find("Settings["), std::string::npos);
  // An empty locale refuses the whole listing with an outer code, whereas createFile answers it
  // with a soft write_failed.
  EXPECT_EQ(code_of(run(custom("list", R"({"locale":""})"))), "local_data_locale_invalid");
}

TEST(CustomNoteTree, RootFoldersByCreationTimeThenUtf16) {
  std::vector<custom::TimedFolder> folders;
  auto add = [&](std::string name, std::optional<__int128> time) {
    folders.push_back({custom::Node{true, name, name, {}}, time});
  };
  add("Unknown", std::nullopt);
  add("alpha", 5);
  add("Zeta", 5);
  add("Later", 9);
  add("Notes", 1);
  add("\xEF\xBC\xA1", 5);      // U+FF21: after "alpha" in UTF-16 and in bytes
  add("\xF0\x9F\x98\x80", 5);  // U+1F600: a surrogate pair, before U+FF21 in UTF-16
  custom::sort_root_folders(folders);
  std::string order;
  for (const auto& f : folders) order += f.node.name + ",";
  // Time 1 comes first, then the four folders at time 5 by their first UTF-16 unit: Z 0x5A, a
  // 0x61, the surrogate 0xD83D, then 0xFF21. Time 9 follows, and the folder without a time is
  // last. Comparing UTF-8 bytes would swap the two non-ASCII names, since 0xEF is below 0xF0.
  EXPECT_EQ(order, "Notes,Zeta,alpha,\xF0\x9F\x98\x80,\xEF\xBC\xA1,Later,Unknown,");
}

TEST_F(CustomNotes, PathsAndNames) {
  std::string r = canonical();
  put(root() / "a/b.md", "x");
  // The explicit length 7 keeps the NUL and the ".md" after it; built from the bare literal, the
  // string would end at "a/b".
  for (std::string bad : std::vector<std::string>{"", "/a/b.md", "a//b.md", "a/", "a/./b.md", "a/../b.md", "a/.hidden/b.md",
                          "a/_assets/b.md", "a\\b.md", std::string("a/b\0.md", 7)}) {
    auto resolved = custom::resolve_custom_path(r, bad);
    ASSERT_FALSE(resolved) << bad;
    EXPECT_EQ(resolved.error().error_code, "invalid") << bad;
    EXPECT_FALSE(resolved.error().message) << bad;
  }
  // Only a/b.md exists, so resolving does not require the file to be there. The _assets rule is an
  // exact match: _Assets is an ordinary folder name.
  for (std::string good : {"a/_Assets/b.md", "a/b c.md", "a/b.md"})
    EXPECT_EQ(custom::resolve_custom_path(r, good).value_or("?"), r + "/" + good);
  fs::create_symlink(root() / "a", root() / "l");
  // The link points inside the project and is refused all the same, with a code of its own instead
  // of "invalid".
  EXPECT_EQ(custom::resolve_custom_path(r, "l/b.md").error().error_code, "project_path_symlink_escape");

  // The empty name, a leading dot, both slashes, a NUL and the characters : ? | * < > and the
  // double quote are refused.
  for (std::string bad : std::vector<std::string>{"", ".notes", "a/b", "a:b", "what?", "x|y", "A*", "a\\b", "<a>", "\"q\"",
                          std::string("a\0b", 3)})
    EXPECT_FALSE(custom::is_valid_name(bad)) << bad;
  // Non-ASCII text, a trailing dot and a tab inside the name are allowed.
  for (std::string good : {"plan \xE2\x80\x93 draft 2", "Notes.", "tab\there"}) EXPECT_TRUE(custom::is_valid_name(good));
  // The set is that of JavaScript's trim: the no-break space, U+3000 and the byte order mark go,
  // while U+0085 stays, although Unicode counts it as white space.
  EXPECT_EQ(custom::trim("\xC2\xA0 \t x y \xE3\x80\x80\xEF\xBB\xBF"), "x y");
  EXPECT_EQ(custom::trim("\xC2\x85x"), "\xC2\x85x");
}

TEST_F(CustomNotes, OrderFileOperations) {
  Collator en = *locale_collator("en");
  // Without an order file the existing notes are put in collation order and the new one follows.
  EXPECT_EQ(custom::insert_into_order(std::nullopt, {"b.md", "a.md", "new.md"}, "new.md", en),
            (std::vector<std::string>{"a.md", "b.md", "new.md"}));
  // gone.md is no longer in the folder and drops out; the unlisted a.md comes after the listed
  // b.md, and the new note closes the list.
  EXPECT_EQ(custom::insert_into_order(R"({"files":["b.md","gone.md"]})", {"b.md", "a.md", "new.md"}, "new.md", en),
            (std::vector<std::string>{"b.md", "a.md", "new.md"}));
  // The order takes the spelling found in the folder, so B.MD turns into b.md. The new note is
  // written as it was asked for, and New.md, the same name in another case, is not added a second
  // time.
  EXPECT_EQ(custom::insert_into_order(R"({"files":["B.MD"]})", {"a.md", "b.md", "New.md"}, "new.md", en),
            (std::vector<std::string>{"b.md", "a.md", "new.md"}));
  // A damaged order text gives no value, unlike an absent one, which starts a fresh order. The
  // caller can thus leave a damaged file alone instead of overwriting it.
  EXPECT_FALSE(custom::insert_into_order("not json", {"a.md"}, "new.md", en));
  EXPECT_FALSE(custom::insert_into_order(R"({"files":3})", {"a.md"}, "new.md", en));
  // B.md is found whatever the case. The target name is already in the list, and the result holds
  // a.md once, not twice.
  EXPECT_EQ(custom::rename_in_order({"a.md", "B.md", "c.md"}, "b.md", "a.md"),
            (std::vector<std::string>{"a.md", "c.md"}));
  // Without an entry for the old name there is no new order to write, and no value is returned.
  EXPECT_FALSE(custom::rename_in_order({"a.md", "B.md"}, "x.md", "y.md"));
  EXPECT_EQ(custom::encode_order_file({"b.md", "a.md"}),
            "{\n  \"files\": [\n    \"b.md\",\n    \"a.md\"\n  ]\n}\n");
  EXPECT_EQ(custom::encode_order_file({}), "{\n  \"files\": []\n}\n");
  EXPECT_EQ(custom::child_path("notes/2024", "Ideas"), "notes/2024/Ideas");
  EXPECT_EQ(custom::child_path("", "Ideas"), "Ideas");
}

TEST_F(CustomNotes, DecodingRefusals) {
  struct Case {
    std::string op, input, message;
  };
  // Each message is searched for inside the reply. The first createFile lacks locale as well, so
  // the case also fixes that parentPath is reported first. Rename must refuse a member it does not
  // know, and a repeated member is an error, not a case of the last one winning.
  const Case cases[] = {
      {"list", "{}", "missing field `locale`"},
      {"createFile", R"({"name":"x"})", "missing field `parentPath`"},
      {"createFile", R"({"parentPath":"a","name":"x"})", "missing field `locale`"},
      {"rename", R"({"path":"a","name":"b","parentPath":"c"})", "unknown field `parentPath`, expected `path` or `name`"},
      {"reorder", R"({"path":"a","files":"a"})", "expected a sequence"},
      {"reorder", R"({"path":"a","files":["a",1]})", "expected a string"},
      {"prepareTrash", R"({"path":"a","path":"b"})", "duplicate field `path`"},
  };
  for (const Case& c : cases) {
    std::string reply = run(custom(c.op, c.input));
    EXPECT_EQ(code_of(reply), "local_data_invalid_request") << reply;
    EXPECT_NE(reply.find(c.message), std::string::npos) << reply;
  }
  // a/b.md does not exist, yet the answer is not the soft not_found: a null markdown is turned
  // down while decoding, before the path is looked up.
  std::string reply = run(custom("save", R"({"path":"a/b.md","markdown":null})"));
  EXPECT_EQ(code_of(reply), "local_data_invalid_request") << reply;
}

TEST_F(CustomNotes, DeletionHashAndTrash) {
  put(root() / "Ideas/plan.md", "plan\n");
  put(root() / "Ideas/other.md", "o\n");
  put(root() / "settings/ideas.md", "i\n");
  put(root() / "settings/story.md", "s\n");
  put(root() / "chapters/c.md", "c\n");
  std::string note = value("deletionHash", R"({"path":"Ideas/plan.md"})").as_string() ? *value("deletionHash", R"({"path":"Ideas/plan.md"})").as_string() : "";
  // 71 is "sha256:" with 7 characters and 64 hex digits.
  ASSERT_EQ(note.size(), 71u);
  struct stat st{};
  ASSERT_EQ(::lstat((root() / "Ideas/plan.md").c_str(), &st), 0);
  // The hash of a note covers a JSON list of its path, inode, size and modification time in
  // nanoseconds, the numbers written as strings. The text of the note is not part of it, so a
  // change shows only through those fields.
  std::string record = json::Value(json::Array{json::Value("Ideas/plan.md"), json::Value(std::to_string(st.st_ino)),
                                               json::Value(std::to_string(st.st_size)),
                                               json::Value(std::to_string(st.st_mtim.tv_sec * 1000000000LL +
                                                                          st.st_mtim.tv_nsec))})
                           .dump();
  EXPECT_EQ(note, "sha256:" + sha256_hex(record));
  std::string folder = *value("deletionHash", R"({"path":"Ideas"})").as_string();
  // Renaming a sibling leaves the record of plan.md as it was, but the folder's hash covers the
  // names below it and has to change.
  fs::rename(root() / "Ideas/other.md", root() / "Ideas/renamed.md");
  EXPECT_EQ(*value("deletionHash", R"({"path":"Ideas/plan.md"})").as_string(), note);
  EXPECT_NE(*value("deletionHash", R"({"path":"Ideas"})").as_string(), folder);
  // The text grows from 5 bytes to 6, so the hash differs even if the two writes fall on the same
  // timestamp.
  put(root() / "Ideas/plan.md", "plan!\n");
  EXPECT_NE(*value("deletionHash", R"({"path":"Ideas/plan.md"})").as_string(), note);
  EXPECT_TRUE(value("deletionHash", R"({"path":"settings/ideas.md"})").is_string());
  // Sections, settings itself, its reserved documents, its subfolders and paths that leave the
  // root are all outside what a writer may delete, and all get the same code.
  for (std::string path : {"chapters/c.md", "settings", "settings/story.md", "../x.md", "settings/deep"})
    EXPECT_EQ(code_of(run(custom("deletionHash", R"({"path":)" + jtext(path) + "}"))), "note_not_found") << path;
  // This path is within the allowed scope and only the file is absent, so the failure comes from
  // reading the disk and has a different code.
  EXPECT_EQ(code_of(run(custom("deletionHash", R"({"path":"Ideas/missing.md"})"))), "local_data_io_failed");
  // 10,000 entries hash, 10,001 do not.
  fs::create_directories(root() / "Big");
  // The folder counts as an entry too: 9,999 files and Big itself make exactly 10,000, and the one
  // file added below goes over.
  for (int i = 0; i < 9999; ++i) put(root() / "Big" / (std::to_string(i) + ".md"), "");
  EXPECT_TRUE(value("deletionHash", R"({"path":"Big"})").is_string());
  put(root() / "Big/one-more.md", "");
  EXPECT_EQ(code_of(run(custom("deletionHash", R"({"path":"Big"})"))), "note_deletion_scope_too_large");
  // A single link anywhere in the folder refuses the whole folder; it is not skipped or followed.
  fs::create_symlink(root() / "Ideas/plan.md", root() / "Ideas/link.md");
  EXPECT_EQ(code_of(run(custom("deletionHash", R"({"path":"Ideas"})"))), "note_deletion_symlink");
  fs::remove(root() / "Ideas/link.md");

  std::string hash = *value("deletionHash", R"({"path":"Ideas/plan.md"})").as_string();
  // The path is trimmed before use, and the reply holds the canonical absolute path, which can
  // differ from project.root if the temporary folder is reached through a link.
  EXPECT_EQ(value("prepareTrash", R"({"path":"  Ideas/plan.md  ","expectedScopeHash":)" + jtext(hash) + "}").dump(),
            R"({"ok":true,"absolutePath":)" + jtext(canonical() + "/Ideas/plan.md") + "}");
  // The size already differs, 6 bytes against 7; the pause makes the modification time differ as
  // well, so the hash taken above is stale on both counts.
  usleep(10000);
  put(root() / "Ideas/plan.md", "edited\n");
  struct Case {
    std::string input, reply;
  };
  // The expected hash is optional and only the first case sends one. A path of blanks is "empty"
  // after trimming, and a path that cannot be resolved is "not_found" here, not "invalid".
  const Case cases[] = {
      {R"({"path":"Ideas/plan.md","expectedScopeHash":)" + jtext(hash) + "}", R"({"ok":false,"errorCode":"write_failed"})"},
      {R"({"path":"Ideas/missing.md"})", R"({"ok":false,"errorCode":"not_found"})"},
      {R"({"path":"settings/story.md"})", R"({"ok":false,"errorCode":"reserved"})"},
      {R"({"path":" \t "})", R"({"ok":false,"errorCode":"empty"})"},
      {R"({"path":"a/../b.md"})", R"({"ok":false,"errorCode":"not_found"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(value("prepareTrash", c.input).dump(), c.reply) << c.input;
}

TEST_F(CustomNotes, ReadAndSave) {
  put(root() / "Ideas/plan.md", "# Plan\n\n");
  put(root() / "Ideas/notes.txt", "x");
  put(root() / "chapters/c.md", "c");
  // Reading drops exactly one newline at the end: the file holds two, the content keeps one.
  EXPECT_EQ(value("read", R"({"path":" Ideas/plan.md "})").dump(),
            R"({"ok":true,"content":"# Plan\n","html":"<h1>Plan</h1>\n"})");
  // Whatever is not a readable note gets the same code, be it another file type, a note in the
  // root, a section's file, a path with ".." or a missing file.
  for (std::string path : {"Ideas/notes.txt", "plan.md", "chapters/c.md", "Ideas/../Ideas/plan.md", "Ideas/gone.md"})
    EXPECT_EQ(value("read", R"({"path":)" + jtext(path) + "}").dump(), R"({"ok":false,"errorCode":"not_found"})")
        << path;
  // 0xFF cannot occur in UTF-8, so the note exists but cannot be returned as text.
  put(root() / "Ideas/bad.md", "\xff");
  EXPECT_EQ(value("read", R"({"path":"Ideas/bad.md"})").dump(), R"({"ok":false,"errorCode":"read_failed"})");

  // expectedMarkdown is compared with the text as read returns it, with one newline dropped, not
  // with the raw file. The save adds that newline again, so "new" is stored as "new" and a
  // newline.
  EXPECT_EQ(value("save", R"({"path":"Ideas/plan.md","markdown":"new","expectedMarkdown":"# Plan\n"})").dump(),
            R"({"ok":true,"content":"new"})");
  EXPECT_EQ(*get(root() / "Ideas/plan.md"), "new\n");
  EXPECT_EQ(value("save", R"({"path":"Ideas/plan.md","markdown":"other","expectedMarkdown":"stale"})").dump(),
            R"({"ok":false,"errorCode":"save_conflict"})");
  EXPECT_EQ(*get(root() / "Ideas/plan.md"), "new\n");
  // Saving does not create a note; that is left to createFile.
  EXPECT_EQ(value("save", R"({"path":"Ideas/gone.md","markdown":"x"})").dump(), R"({"ok":false,"errorCode":"not_found"})");
  put(root() / "settings/ideas.md", "i\n");
  put(root() / "settings/Agents.md", "a\n");
  EXPECT_EQ(value("save", R"({"path":"settings/ideas.md","markdown":"j"})").dump(), R"({"ok":true,"content":"j"})");
  // settings/story.md is not on disk in this test and is still "reserved", so the name is checked
  // before the file is. Agents.md shows that case does not matter for that check.
  for (std::string path : {"settings/story.md", "settings/Agents.md"})
    EXPECT_EQ(value("save", R"({"path":)" + jtext(path) + R"(,"markdown":"x"})").dump(),
              R"({"ok":false,"errorCode":"reserved"})");
  EXPECT_EQ(*get(root() / "settings/Agents.md"), "a\n");
  // Path failures while resolving are "not_found" for save.
  fs::create_symlink(root() / "Ideas", root() / "Linked");
  // Linked/plan.md would reach a real note through the link; the last check makes sure that it was
  // not written.
  for (std::string path : {"Ideas/.hidden/x.md", "Linked/plan.md", "Ideas/_assets/x.md"})
    EXPECT_EQ(value("save", R"({"path":)" + jtext(path) + R"(,"markdown":"x"})").dump(),
              R"({"ok":false,"errorCode":"not_found"})")
        << path;
  EXPECT_EQ(*get(root() / "Ideas/plan.md"), "new\n");
}

// A save of a note the read would refuse for its size is refused before anything is written,
// with the read's code; one at the limit saves and reads back.
TEST_F(CustomNotes, SaveRefusesWhatTheReadCannotRender) {
  put(root() / "Ideas/big.md", "small\n");
  // The texts are ASCII, so the number of bytes and the number of UTF-16 units are the same, and
  // the test holds whichever of the two is counted.
  const size_t limit = 80'000'000;
  // Over the limit by one letter, once without and once with a final newline, because that newline
  // is treated apart from the text.
  for (const std::string& ending : {std::string(), std::string("\\n")}) {
    std::string over = custom("save", R"({"path":"Ideas/big.md","markdown":")" + std::string(limit + 1, 'a') + ending + "\"}");
    EXPECT_EQ(code_of(run(over)), "document_text_too_large");
    EXPECT_EQ(*get(root() / "Ideas/big.md"), "small\n");
  }
  // The escape becomes one newline after exactly limit letters. It does not count towards the
  // limit and is not doubled on disk, so the file has limit + 1 bytes and the read returns limit.
  std::string at = custom("save", R"({"path":"Ideas/big.md","markdown":")" + std::string(limit, 'a') + "\\n\"}");
  EXPECT_EQ(value_of(run(at)).get("ok")->dump(), "true");
  EXPECT_EQ(get(root() / "Ideas/big.md")->size(), limit + 1);
  std::string reply = run(custom("read", R"({"path":"Ideas/big.md"})"));
  EXPECT_EQ(code_of(reply), "");
  EXPECT_EQ(value_of(reply).get("content")->as_string()->size(), limit);
}

TEST_F(CustomNotes, CreateRenameReorder) {
  EXPECT_EQ(value("createFolder", R"({"name":"Ideas"})").dump(), R"({"mutated":true,"result":{"ok":true,"name":"Ideas"}})");
  // Creating a folder that exists is a success with mutated false, so a repeated request does no
  // harm.
  EXPECT_EQ(value("createFolder", R"({"name":"Ideas"})").dump(), R"({"mutated":false,"result":{"ok":true,"name":"Ideas"}})");
  // The reply gives the path from the root, with the new name trimmed.
  EXPECT_EQ(value("createFolder", R"({"parentPath":"Ideas","name":" Places "})").dump(),
            R"({"mutated":true,"result":{"ok":true,"name":"Ideas/Places"}})");
  fs::create_directories(root() / "settings");
  struct Case {
    std::string op, input, reply;
  };
  // The replies are compared as text, so member order counts: result comes first when the path
  // does not resolve or the locale is unusable, mutated comes first in the others. A missing
  // parent is "invalid" for a folder but "parent_not_found" for a file.
  const Case cases[] = {
      {"createFolder", R"({"name":"Chapters"})", R"({"mutated":false,"result":{"ok":false,"errorCode":"reserved"}})"},
      {"createFolder", R"({"parentPath":"settings","name":"x"})", R"({"mutated":false,"result":{"ok":false,"errorCode":"reserved"}})"},
      {"createFolder", R"({"name":".x"})", R"({"mutated":false,"result":{"ok":false,"errorCode":"invalid"}})"},
      {"createFolder", R"({"parentPath":"Gone","name":"x"})", R"({"mutated":false,"result":{"ok":false,"errorCode":"invalid"}})"},
      {"createFolder", R"({"parentPath":"a/../b","name":"x"})", R"({"result":{"ok":false,"errorCode":"invalid"},"mutated":false})"},
      {"createFile", R"({"parentPath":"Gone","name":"x","locale":"en"})", R"({"mutated":false,"result":{"ok":false,"errorCode":"parent_not_found"}})"},
      {"createFile", R"({"parentPath":"Ideas","name":"  ","locale":"en"})", R"({"mutated":false,"result":{"ok":false,"errorCode":"empty"}})"},
      {"createFile", R"({"parentPath":"settings","name":"Story","locale":"en"})", R"({"mutated":false,"result":{"ok":false,"errorCode":"reserved"}})"},
      {"createFile", R"({"parentPath":"Ideas","name":"x","locale":""})", R"({"result":{"ok":false,"errorCode":"write_failed"},"mutated":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(value(c.op, c.input).dump(), c.reply) << c.op << " " << c.input;
  // The last case above passed every check on its name; its unusable locale must not leave a note
  // behind.
  EXPECT_FALSE(fs::exists(root() / "Ideas/x.md"));

  put(root() / "Ideas/b.md", "b");
  put(root() / "Ideas/a.md", "a");
  EXPECT_EQ(value("createFile", R"({"parentPath":"Ideas","name":"plan","locale":"en"})").dump(),
            R"({"mutated":true,"result":{"ok":true,"path":"Ideas/plan.md"}})");
  EXPECT_EQ(*get(root() / "Ideas/plan.md"), "");
  // The first creation in a folder without an order file writes one that also lists the notes
  // already there, a.md and b.md, ahead of the new one.
  EXPECT_EQ(*get(root() / "Ideas/.fablewick-order.json"), custom::encode_order_file({"a.md", "b.md", "plan.md"}));
  // Asking again without content finds the same empty note and succeeds unchanged. With content
  // that differs from what is on disk, the next request is refused as "exists" and nothing is
  // overwritten.
  EXPECT_EQ(value("createFile", R"({"parentPath":"Ideas","name":"plan","locale":"en"})").dump(),
            R"({"mutated":false,"result":{"ok":true,"path":"Ideas/plan.md"}})");
  EXPECT_EQ(value("createFile", R"({"parentPath":"Ideas","name":"plan","content":"x","locale":"en"})").dump(),
            R"({"mutated":false,"result":{"ok":false,"errorCode":"exists"}})");
  // A damaged order file stays untouched by createFile and fails reorder and rename.
  put(root() / "Ideas/.fablewick-order.json", "oops");
  EXPECT_EQ(value("createFile", R"({"parentPath":"Ideas","name":"c","content":"c\n","locale":"en"})").dump(),
            R"({"mutated":true,"result":{"ok":true,"path":"Ideas/c.md"}})");
  EXPECT_EQ(*get(root() / "Ideas/.fablewick-order.json"), "oops");
  EXPECT_EQ(value("reorder", R"({"path":"Ideas","files":["a.md"]})").dump(), R"({"ok":false,"errorCode":"write_failed"})");
  EXPECT_EQ(value("rename", R"({"path":"Ideas/a.md","name":"z"})").dump(), R"({"ok":false,"errorCode":"write_failed"})");
  // The failed rename must leave the note under its old name; the file and its order entry change
  // together or not at all.
  EXPECT_TRUE(fs::exists(root() / "Ideas/a.md"));
  EXPECT_EQ(*get(root() / "Ideas/.fablewick-order.json"), "oops");

  fs::remove(root() / "Ideas/.fablewick-order.json");
  // Reorder stores the names as they were given, missing.md included. Names without a file are
  // passed over only when the folder is listed.
  EXPECT_EQ(value("reorder", R"({"path":"Ideas","files":["plan.md","missing.md","a.md"]})").dump(), R"({"ok":true})");
  EXPECT_EQ(*get(root() / "Ideas/.fablewick-order.json"), custom::encode_order_file({"plan.md", "missing.md", "a.md"}));
  // Rename adds the ending before it looks for a clash, so "b" meets b.md. Folders cannot be
  // renamed by this operation, and renaming a note to its present name is a success.
  const Case more[] = {
      {"reorder", R"({"path":"Ideas","files":["a.txt"]})", R"({"ok":false,"errorCode":"invalid"})"},
      {"reorder", R"({"path":"Ideas","files":[]})", R"({"ok":false,"errorCode":"empty"})"},
      {"reorder", R"({"path":"settings","files":["story.md"]})", R"({"ok":false,"errorCode":"reserved"})"},
      {"reorder", R"({"path":"chapters","files":["a.md"]})", R"({"ok":false,"errorCode":"reserved"})"},
      {"reorder", R"({"path":"Gone","files":["a.md"]})", R"({"ok":false,"errorCode":"not_found"})"},
      {"rename", R"({"path":"Ideas/a.md","name":"b"})", R"({"ok":false,"errorCode":"exists"})"},
      {"rename", R"({"path":"Ideas","name":"b"})", R"({"ok":false,"errorCode":"invalid"})"},
      {"rename", R"({"path":"Ideas/gone.md","name":"b"})", R"({"ok":false,"errorCode":"not_found"})"},
      {"rename", R"({"path":"Ideas/a.md","name":"a/b"})", R"({"ok":false,"errorCode":"invalid"})"},
      {"rename", R"({"path":"Ideas/a.md","name":"a.md"})", R"({"ok":true,"path":"Ideas/a.md"})"},
      // Path failures while resolving are "invalid" for the other changing actions.
      {"rename", R"({"path":"Ideas/.x/a.md","name":"b"})", R"({"ok":false,"errorCode":"invalid"})"},
      {"reorder", R"({"path":"Ideas/_assets","files":["a.md"]})", R"({"ok":false,"errorCode":"invalid"})"},
      {"createFile", R"({"parentPath":"Ideas/../Ideas","name":"q","locale":"en"})",
       R"({"result":{"ok":false,"errorCode":"invalid"},"mutated":false})"},
  };
  for (const Case& c : more) EXPECT_EQ(value(c.op, c.input).dump(), c.reply) << c.op << " " << c.input;

  // A rename that changes only letter case goes through a temporary name and renames the
  // order entry.
  EXPECT_EQ(value("rename", R"({"path":"Ideas/plan.md","name":"Plan"})").dump(), R"({"ok":true,"path":"Ideas/Plan.md"})");
  EXPECT_TRUE(fs::exists(root() / "Ideas/Plan.md"));
  EXPECT_FALSE(fs::exists(root() / "Ideas/plan.md"));
  EXPECT_EQ(*get(root() / "Ideas/.fablewick-order.json"), custom::encode_order_file({"Plan.md", "missing.md", "a.md"}));
  EXPECT_EQ(value("rename", R"({"path":"Ideas/a.md","name":"d"})").dump(), R"({"ok":true,"path":"Ideas/d.md"})");
  EXPECT_EQ(*get(root() / "Ideas/.fablewick-order.json"), custom::encode_order_file({"Plan.md", "missing.md", "d.md"}));
  // The order file names Plan.md, missing.md and d.md; the missing one is skipped, b.md and c.md
  // are unlisted and follow by name, and the folder Places stands before all notes.
  EXPECT_EQ(names(value("list", R"({"locale":"en"})")), "Ideas[Places[],Plan.md,d.md,b.md,c.md],settings[]");
  // Hidden names never reach the listing, so a leftover temporary file can only be found by
  // looking at the folder itself.
  for (const auto& e : fs::directory_iterator(root() / "Ideas"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".fablewick-rename-")) << e.path();
}

// The custom-file history replays creations, renames and reorders inside a publication of
// its own; the operations stage there and leave commit or rollback to it.
TEST_F(CustomNotes, HistoryEntryPointsStageInTheCallersPublication) {
  std::string r = canonical();
  put(root() / "Ideas/a.md", "a");
  {
    // All four operations share this one publication. Each changes the files at once but commits
    // nothing, so the block must end by handing the publication to abort or to finish_publication.
    auto pub = *publication::Publication::open(r);
    EXPECT_EQ(custom::create_folder(r, std::nullopt, "Later", pub)->dump(), R"({"ok":true,"name":"Later"})");
    EXPECT_EQ(custom::create_file(r, "Ideas", "n", std::string("n\n"), "en", pub)->dump(),
              R"({"ok":true,"path":"Ideas/n.md"})");
    EXPECT_EQ(custom::rename_entry(r, "Ideas/a.md", "b", pub)->dump(), R"({"ok":true,"path":"Ideas/b.md"})");
    EXPECT_EQ(custom::reorder_entries(r, "Ideas", {"n.md", "b.md"}, pub)->dump(), R"({"ok":true})");
    // The staged rename is already visible on disk before any commit, which shows that the abort
    // below has something real to take back.
    EXPECT_TRUE(fs::exists(root() / "Ideas/b.md"));
    ASSERT_TRUE(publication::Publication::abort(std::move(pub)));
  }
  EXPECT_FALSE(fs::exists(root() / "Later"));
  EXPECT_FALSE(fs::exists(root() / "Ideas/n.md"));
  EXPECT_FALSE(fs::exists(root() / "Ideas/.fablewick-order.json"));
  EXPECT_EQ(*get(root() / "Ideas/a.md"), "a");
  {
    auto pub = *publication::Publication::open(r);
    // nullopt as content creates an empty note.
    EXPECT_EQ(custom::create_file(r, "Ideas", "n", std::nullopt, "en", pub)->dump(), R"({"ok":true,"path":"Ideas/n.md"})");
    EXPECT_EQ(custom::rename_entry(r, "Ideas/a.md", "A", pub)->dump(), R"({"ok":true,"path":"Ideas/A.md"})");
    // A value as the first argument commits the publication and is passed on; an error rolls it
    // back, as the last block shows.
    auto finished = custom::finish_publication(json::Value(true), std::move(pub));
    ASSERT_TRUE(finished);
  }
  EXPECT_TRUE(fs::exists(root() / "Ideas/A.md"));
  // The creation wrote a.md and n.md into a new order file, and the rename then changed its first
  // entry. The second operation therefore has to see what the first one staged.
  EXPECT_EQ(*get(root() / "Ideas/.fablewick-order.json"), custom::encode_order_file({"A.md", "n.md"}));
  // A failure rolls back what the handler staged.
  {
    auto pub = *publication::Publication::open(r);
    ASSERT_TRUE(custom::create_file(r, "Ideas", "z", std::nullopt, "en", pub));
    // The error given in comes out again unchanged, so the caller learns the reason of the failure
    // and not that of the rollback.
    auto finished = custom::finish_publication(fail(std::string("boom")), std::move(pub));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().error_code, "boom");
  }
  EXPECT_FALSE(fs::exists(root() / "Ideas/z.md"));
  EXPECT_EQ(*get(root() / "Ideas/.fablewick-order.json"), custom::encode_order_file({"A.md", "n.md"}));
}

// ---- Crash sweeps -----------------------------------------------------------------------

bool opened(const fs::path& root) {
  // Seeds end with this call, and its result tells the harness whether the starting state is
  // ready. Only the exact success reply counts.
  return execute(root, R"({"operation":"open","createIfMissing":true})") == R"({"ok":true,"value":null})";
}

// Seed builds the starting state, change must report full success, and classify names what is on
// disk: 0 for the old state, 1 for the new one, -1 for a mixture, which no kill may leave behind.
TEST(CustomNotesCrash, CreateFileWithANewOrderFileIsOldOrNew) {
  install_modules();
  auto seed = [](const fs::path& root) {
    put(root / "Ideas/b.md", "b");
    put(root / "Ideas/a.md", "a");
    return opened(root);
  };
  auto change = [](const fs::path& root) {
    return value_of(execute(root, custom("createFile", R"({"parentPath":"Ideas","name":"n","content":"n","locale":"en"})")))
               .dump() == R"({"mutated":true,"result":{"ok":true,"path":"Ideas/n.md"}})";
  };
  auto classify = [](const fs::path& root) {
    bool note = fs::exists(root / "Ideas/n.md"), order = fs::exists(root / "Ideas/.fablewick-order.json");
    if (!note && !order) return 0;
    // Both files must be there with their full contents. A note without its order entry, an order
    // file without its note or a half-written text falls through to -1.
    if (note && order && *get(root / "Ideas/n.md") == "n" &&
        *get(root / "Ideas/.fablewick-order.json") == custom::encode_order_file({"a.md", "b.md", "n.md"}))
      return 1;
    return -1;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

TEST(CustomNotesCrash, CaseOnlyRenameIsOldOrNew) {
  install_modules();
  auto seed = [](const fs::path& root) {
    put(root / "Ideas/plan.md", "p");
    put(root / "Ideas/b.md", "b");
    put(root / "Ideas/.fablewick-order.json", custom::encode_order_file({"plan.md", "b.md"}));
    return opened(root);
  };
  auto change = [](const fs::path& root) {
    return value_of(execute(root, custom("rename", R"({"path":"Ideas/plan.md","name":"Plan"})"))).dump() ==
           R"({"ok":true,"path":"Ideas/Plan.md"})";
  };
  auto classify = [](const fs::path& root) {
    // A temporary name left in the folder is a torn state even if the rest looks right, so this
    // check comes first.
    for (const auto& e : fs::directory_iterator(root / "Ideas"))
      if (e.path().filename().string().starts_with(".fablewick-rename-")) return -1;
    std::string order = *get(root / "Ideas/.fablewick-order.json");
    bool lower = fs::exists(root / "Ideas/plan.md"), upper = fs::exists(root / "Ideas/Plan.md");
    // The two spellings are told apart by exists, which needs a file system that distinguishes
    // case. The order entry has to match the spelling on disk.
    if (lower && !upper && order == custom::encode_order_file({"plan.md", "b.md"})) return 0;
    // The text is compared as well, because the note travels through a temporary name and must
    // arrive with its content.
    if (upper && !lower && order == custom::encode_order_file({"Plan.md", "b.md"}) && *get(root / "Ideas/Plan.md") == "p")
      return 1;
    return -1;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

TEST(CustomNotesCrash, ReorderIsOldOrNew) {
  install_modules();
  auto seed = [](const fs::path& root) {
    put(root / "Ideas/a.md", "a");
    put(root / "Ideas/b.md", "b");
    put(root / "Ideas/.fablewick-order.json", custom::encode_order_file({"a.md", "b.md"}));
    return opened(root);
  };
  auto change = [](const fs::path& root) {
    return value_of(execute(root, custom("reorder", R"({"path":"Ideas","files":["b.md","a.md"]})"))).dump() ==
           R"({"ok":true})";
  };
  // Only one file changes here, so the two whole texts are the only good outcomes; an empty or
  // cut-off order file matches neither and gives -1.
  auto classify = [](const fs::path& root) {
    std::string order = *get(root / "Ideas/.fablewick-order.json");
    if (order == custom::encode_order_file({"a.md", "b.md"})) return 0;
    if (order == custom::encode_order_file({"b.md", "a.md"})) return 1;
    return -1;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
