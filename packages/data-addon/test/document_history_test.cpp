// documentHistory through execute: verifying a document against the host's copy, planning a
// deletion (with the documents whose removal would touch fact sources left out), finishing it
// into a receipt, compensating an unfinished one and restoring a finished one, for each of the
// four sections.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "base/failpoint.h"
#include "documents_support.h"

namespace data {
namespace {

using test::nested;
using test::parse_json;

// Fixture for a small project with all four sections filled, built so that a deletion has a side
// effect to undo: numbered chapters, two characters who name each other, and three scenes nested
// port, quay, pier. The static builders below only make request text; value_of, code_of and source
// send it. sql and one open the database file themselves, past the service, to seed rows and to
// look at what a request left behind.
class DocumentHistory : public test::SourceProject {
 protected:
  // The files are all in place before the first scan, and each section is scanned before a test
  // plans a deletion in it. The chapter bytes come from chapter(), so a test can rebuild the
  // expected text of a file instead of keeping a copy.
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
    put("chapters/Chapter 1 Dawn.md", chapter("c1", 1, "Dawn"));
    put("chapters/Chapter 2 Noon.md", chapter("c2", 2, "Noon"));
    put("chapters/Chapter 3 Dusk.md", chapter("c3", 3, "Dusk"));
    put("chapters/.chapters.yaml",
        "items:\n  - file: Chapter 1 Dawn.md\n  - file: Chapter 2 Noon.md\n  - file: Chapter 3 Dusk.md\n");
    put("characters/Ana.md", "---\nid: ana\n---\n# Ana\n");
    put("characters/Bo.md", "---\nid: bo\n---\n# Bo\n");
    // Each character is tied to the other, so taking out Bo means dropping his node, his own list
    // and the entry in Ana's list that targets him. Tests check this by looking for the quoted id
    // anywhere in the canvas.
    put("characters/.canvas.json",
        R"({"schemaVersion":1,"revision":2,"nodes":{"ana":{"color":"#111111"},"bo":{"color":"#222222"}},)"
        R"("relationships":{"ana":[{"target":"bo","label":"brother"}],"bo":[{"target":"ana","label":"sister"}]}})");
    put("scenes/Port.md", "---\nid: port\n---\n# Port\n");
    put("scenes/Quay.md", "---\nid: quay\nparentLocation: port\n---\n# Quay\n");
    put("scenes/Pier.md", "---\nid: pier\nparentLocation: quay\n---\n# Pier\n");
    // The nesting of children repeats the parentLocation chain of the three files: port holds
    // quay, quay holds pier. Deleting one scene therefore also changes the node of its parent.
    put("scenes/.canvas.json",
        R"({"data":{"revision":5,"updatedAt":1,"scenes":[{"id":"port","title":"Port","parentId":null,)"
        R"("position":{"x":10,"y":20},"links":[],"children":[{"id":"quay","title":"Quay","parentId":"port",)"
        R"("position":{"x":1,"y":2},"links":[],"children":[{"id":"pier","title":"Pier","parentId":"quay",)"
        R"("position":{"x":3,"y":4},"links":[],"children":[]}]}]}]}})");
    put("worldviews/Rome.md", "---\nid: rome\n---\n# Rome\n");
    put("worldviews/Nile.md", "---\nid: nile\n---\n# Nile\n");
    // Requests name the sections "scene" and "worldview" in the singular, while their folders are
    // "scenes" and "worldviews".
    for (std::string_view section : {"chapters", "characters", "scene", "worldview"}) scan(section);
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the reply is printed
  // here where it is still known.
  void scan(std::string_view section) {
    json::Value reply = source(R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"reconcile",)"
                               R"("input":{"section":")" + std::string(section) + R"("}}}})");
    ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  }
  // chapter("c2", 2, "Noon") gives id c2, number 'Chapter 2', the heading "# Chapter 2: Noon" and
  // the body "Noon.". The number thus stands in the front matter and in the heading, as well as in
  // the file name the caller picks.
  static std::string chapter(std::string_view id, int number, std::string_view title) {
    std::string label = "Chapter " + std::to_string(number);
    return "---\nid: " + std::string(id) + "\nnumber: '" + label + "'\n---\n\n# " + label + ": " +
           std::string(title) + "\n\n" + std::string(title) + ".\n";
  }
  // Runs on a connection of its own that is closed again at once. error stays null on success,
  // which both the message and sqlite3_free allow for.
  void sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // Gives the first column of the first row as text, so a count is compared as "0", not 0. No row,
  // a NULL value and a query that does not compile all give an empty string. It returns a value,
  // so it has to use EXPECT: a gtest ASSERT needs a void function.
  std::string one(const std::string& query) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out;
    sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr);
    // SQLite owns the column text and drops it when the statement is finalized, so it is copied
    // into out first.
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // Adds a confirmed fact whose source is the given document. The arguments are pasted into the
  // SQL as they are, so they must not contain a single quote.
  void fact(std::string_view id, std::string_view section, std::string_view doc) {
    sql("INSERT INTO story_facts(id,kind,text,status,source_authority,confidence,source_section,source_doc_id,"
        "source_title,source_hash,created_at,updated_at) VALUES ('" +
        std::string(id) + "','world','x','confirmed','imported',1,'" + std::string(section) + "','" +
        std::string(doc) + "','T','h',1,1)");
  }
  // ids is the JSON array as text, such as ["c2"]. extra is pasted before the closing brace and so
  // must begin with a comma, as in ,"expectedStateHash":"...".
  static std::string prepare(std::string_view section, std::string_view ids, std::string_view extra = "") {
    return nested("documentHistory", "prepareDelete",
                  R"({"section":")" + std::string(section) + R"(","docIds":)" + std::string(ids) +
                      R"(,"locale":"en")" + std::string(extra) + "}");
  }
  // The whole plan goes back as JSON, so finishing and compensating work from what survives a dump
  // and a parse, just as when a host keeps the plan between two requests.
  static std::string with_plan(std::string_view operation, const json::Value& plan) {
    return nested("documentHistory", operation, R"({"plan":)" + plan.dump() + R"(,"locale":"en"})");
  }
  static std::string restore(std::string_view section, const json::Value& receipt) {
    return nested("documentHistory", "restore",
                  R"({"section":")" + std::string(section) + R"(","receipt":)" + receipt.dump() + R"(,"locale":"en"})");
  }
  // source is an entry of the receipt's documents and row an entry of the deletion's rows; both
  // must be for the same document.
  static std::string verify(std::string_view section, const json::Value& source, const json::Value& row) {
    return nested("documentHistory", "verifyDeleteSource",
                  R"({"section":")" + std::string(section) + R"(","source":)" + source.dump() +
                      R"(,"expectedRow":)" + row.dump() + "}");
  }
  // The host's part: the planned files go.
  void remove_planned(const json::Value& plan) {
    // The paths are relative to the project folder. A path that is already gone is no error, since
    // remove then just returns false.
    for (const json::Value& path : *plan.get("deletion")->get("relativePaths")->as_array())
      std::filesystem::remove(tmp_ / *path.as_string());
  }
  // Reads the ids from the receipt, not from the request, so documents that planning left out or
  // merged do not show up here.
  static std::vector<std::string> ids_of(const json::Value& plan) {
    std::vector<std::string> out;
    for (const json::Value& s : *plan.get("receipt")->get("documents")->as_array())
      out.push_back(*s.get("id")->as_string());
    return out;
  }
};

// One document to delete for each section. An empty side_file means that no canvas is checked for
// that section.
struct SectionCase {
  std::string section, id, path, side_file;
};
// The chapter is the middle one, so a later one has to be renumbered; Bo is named by Ana's
// relationships, and the pier is a child of the quay. Each of these deletions has to change
// something besides the file itself.
const std::vector<SectionCase> kSections = {
    {"chapters", "c2", "chapters/Chapter 2 Noon.md", ""},
    {"characters", "bo", "characters/Bo.md", "characters/.canvas.json"},
    {"scene", "pier", "scenes/Pier.md", "scenes/.canvas.json"},
    {"worldview", "nile", "worldviews/Nile.md", ""},
};

// Runs the full cycle for each section: plan, verify, remove the file, finish, restore, and a
// second restore that must be refused. The receipt of the plan is provisional; only the one
// returned by finishDelete describes a state after the deletion and can be restored from.
TEST_F(DocumentHistory, EverySectionDeletesAndRestoresThroughItsReceipt) {
  for (const SectionCase& c : kSections) {
    SCOPED_TRACE(c.section);
    const std::string original = get(c.path);
    const std::string side_before = c.side_file.empty() ? "" : get(c.side_file);
    // The id is sent twice on purpose: the plan must hold it once.
    json::Value plan = value_of(prepare(c.section, "[\"" + c.id + "\",\"" + c.id + "\"]"));
    ASSERT_EQ(ids_of(plan), std::vector<std::string>{c.id});
    const json::Value& receipt = *plan.get("receipt");
    // Nothing has been deleted yet, so the after fields still repeat the before fields.
    // finishDelete replaces them, which the checks on completed below confirm.
    EXPECT_EQ(receipt.get("afterStateHash")->dump(), receipt.get("beforeStateHash")->dump());
    EXPECT_EQ(receipt.get("authorStateAfter")->dump(), receipt.get("authorStateBefore")->dump());
    EXPECT_EQ(plan.get("documents")->as_array()->size(), 1u);
    EXPECT_EQ((*plan.get("documents")->as_array())[0].get("historicalMeta"), nullptr);

    // The host's copy is verified against the file and the row.
    const json::Value& source = (*receipt.get("documents")->as_array())[0];
    const json::Value& row = (*plan.get("deletion")->get("rows")->as_array())[0];
    // The sort order has to be written with a decimal point, as 1.0 and not 1, so that it reads
    // back as the same kind of number.
    EXPECT_NE(source.get("sortOrder")->dump().find('.'), std::string::npos) << source.dump();
    // A match is reported as a null value; a mismatch is an error code.
    EXPECT_EQ(value_of(verify(c.section, source, row)).dump(), "null");
    // Only the line endings differ here, yet verification must refuse: the text is compared as it
    // is stored, without evening out the newlines.
    std::string crlf;
    for (char ch : original) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    put(c.path, crlf);
    EXPECT_EQ(code_of(verify(c.section, source, row)), "save_conflict");
    put(c.path, original);

    // The plan reads back unchanged: a plan sent again decodes to the same value.
    remove_planned(plan);
    // The files must be gone by now, since finishDelete refuses while a planned file still exists.
    json::Value done = value_of(with_plan("finishDelete", plan));
    const json::Value& completed = *done.get("receipt");
    EXPECT_NE(completed.get("afterStateHash")->dump(), completed.get("beforeStateHash")->dump());
    // The id is searched for with its quotes, so that it matches as a whole JSON string and not as
    // part of a longer word.
    EXPECT_EQ(completed.get("authorStateAfter")->dump().find("\"" + c.id + "\""), std::string::npos)
        << completed.get("authorStateAfter")->dump();
    EXPECT_NE(done.get("projection"), nullptr);
    EXPECT_EQ(done.get("documents")->dump(), plan.get("documents")->dump());
    EXPECT_FALSE(exists(c.path));

    json::Value back = value_of(restore(c.section, completed));
    EXPECT_EQ(get(c.path), original);
    // The hash after the restore equals the one taken before the deletion, so the section as a
    // whole is back, not just this file.
    EXPECT_EQ(back.get("stateHash")->dump(), completed.get("beforeStateHash")->dump());
    ASSERT_EQ(back.get("documents")->as_array()->size(), 1u);
    EXPECT_EQ((*back.get("documents")->as_array())[0].get("id")->dump(), "\"" + c.id + "\"");
    if (!c.side_file.empty()) {
      EXPECT_NE(get(c.side_file).find("\"" + c.id + "\""), std::string::npos) << get(c.side_file);
    }
    // Once restored, the receipt no longer fits the section.
    EXPECT_EQ(code_of(restore(c.section, completed)), "save_conflict");
  }
}

TEST_F(DocumentHistory, ChaptersAreRenumberedAndFactsComeBack) {
  // The fact hangs on the very chapter being deleted, so it does not block the plan. It is listed
  // in the receipt as removed and travels there until the restore puts it back.
  fact("f2", "chapters", "c2");
  json::Value plan = value_of(prepare("chapters", R"(["c2"])"));
  EXPECT_EQ(plan.get("receipt")->get("facts")->get("removed")->as_array()->size(), 1u);
  remove_planned(plan);
  json::Value done = value_of(with_plan("finishDelete", plan));
  // With c2 gone, chapter 3 moves up: "Chapter 3 Dusk.md" becomes "Chapter 2 Dusk.md", and the
  // cache row of c3 must follow to the new name.
  EXPECT_TRUE(exists("chapters/Chapter 2 Dusk.md"));
  EXPECT_FALSE(exists("chapters/Chapter 3 Dusk.md"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM story_facts"), "0");
  EXPECT_EQ(one("SELECT filename FROM chapter_cache WHERE id='c3'"), "chapters/Chapter 2 Dusk.md");

  value_of(restore("chapters", *done.get("receipt")));
  EXPECT_EQ(get("chapters/Chapter 2 Noon.md"), chapter("c2", 2, "Noon"));
  EXPECT_TRUE(exists("chapters/Chapter 3 Dusk.md"));
  EXPECT_EQ(one("SELECT id FROM story_facts"), "f2");
  // The inner query sorts by sort_order, so this checks the order of the chapters and not just
  // that all three are there.
  EXPECT_EQ(one("SELECT group_concat(id, ',') FROM (SELECT id FROM chapter_cache ORDER BY sort_order)"), "c1,c2,c3");
}

// A deletion across loose chapters and volumes, finished and restored, leaves the section as it
// was: every chapter file and the manifest byte for byte, and the cache rows (but their times)
// as they were. Seeded layouts, with neighbours and whole volumes deleted together.
TEST_F(DocumentHistory, ChaptersRestoredAcrossVolumesLeaveTheSectionAsItWas) {
  namespace fs = std::filesystem;
  // Folders are recorded too, so a volume folder that is left behind empty, or not made again,
  // shows up as a difference. The walk includes the manifest.
  auto files_now = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_ / "chapters")) {
      std::string rel = fs::relative(entry.path(), tmp_.path()).string();
      files[rel] = entry.is_regular_file() ? get(rel) : "<folder>";
    }
    return files;
  };
  // Takes all columns by name, so a column added to the table later is compared as well. NULL is
  // written as <null> to keep it apart from an empty string.
  auto rows_now = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> rows;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM chapter_cache ORDER BY id", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        std::string name = sqlite3_column_name(st, c);
        // Times change whenever a row is written anew, so columns with "time" in the name or
        // ending in "_at" are left out.
        if (name.find("time") != std::string::npos || name.ends_with("_at")) continue;
        const unsigned char* text = sqlite3_column_text(st, c);
        row += name + "=" + (text ? reinterpret_cast<const char*>(text) : "<null>") + ";";
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  };
  // One full cycle for the given chapters, whose ids must be distinct. The size check makes sure
  // that planning left none of them out, as the comparison afterwards would otherwise cover a
  // smaller deletion than intended.
  auto delete_and_restore = [&](const std::vector<std::string>& ids) {
    std::string list;
    // The opening bracket comes with the first id and the closing one is added below: a and b give
    // ["a","b".
    for (const std::string& id : ids) list += (list.empty() ? "[\"" : ",\"") + id + "\"";
    json::Value plan = value_of(prepare("chapters", list + "]"));
    ASSERT_EQ(ids_of(plan).size(), ids.size()) << plan.dump();
    remove_planned(plan);
    json::Value done = value_of(with_plan("finishDelete", plan));
    ASSERT_TRUE(done.get("receipt")) << done.dump();
    value_of(restore("chapters", *done.get("receipt")));
  };
  // The seeds are fixed and the sequence of mt19937 is set by the C++ standard, so a failing
  // layout comes back on each run.
  for (unsigned seed : {5u, 17u, 23u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The empty name stands for loose chapters and is listed twice, so half of the draws give a
    // loose group. A name can be drawn again, so the manifest may hold several groups of the same
    // volume.
    const std::vector<std::string> volumes = {"", "Book A", "", "Book B"};
    std::vector<std::pair<std::string, std::vector<std::string>>> layout;  // volume, file names
    std::vector<std::string> ids;
    // 24 to 35 chapters, enough for deletions to carry some of them from two-digit numbers to one
    // digit.
    const int count = 24 + static_cast<int>(random() % 12);
    fs::remove_all(tmp_ / "chapters");
    for (int i = 0; i < count; ++i) {
      // The first chapter always opens a group; after that a new one starts about once in six.
      // Numbers run on across the groups.
      if (layout.empty() || random() % 6 == 0) layout.push_back({volumes[random() % volumes.size()], {}});
      // The seed is part of the id, so chapters of one round cannot be mistaken for those of the
      // round before.
      std::string id = "s" + std::to_string(seed) + "c" + std::to_string(i);
      std::string title = "T" + std::to_string(i);
      std::string name = "Chapter " + std::to_string(i + 1) + " " + title + ".md";
      const std::string& volume = layout.back().first;
      put("chapters/" + (volume.empty() ? "" : volume + "/") + name, chapter(id, i + 1, title));
      layout.back().second.push_back(name);
      ids.push_back(id);
    }
    std::string manifest = "items:\n";
    for (const auto& [volume, names] : layout) {
      // Files of a volume sit four spaces deeper than loose ones, under the items of their volume.
      if (!volume.empty()) manifest += "  - volume: " + volume + "\n    items:\n";
      for (const std::string& name : names) manifest += (volume.empty() ? "  - file: " : "      - file: ") + name + "\n";
    }
    put("chapters/.chapters.yaml", manifest);
    scan("chapters");
    // Once through, so that the manifest is in the form the section writes it.
    delete_and_restore({ids.front()});
    const auto files_before = files_now();
    const auto rows_before = rows_now();
    // One row for each chapter also shows that the scan dropped the rows of the layout that was
    // there before.
    ASSERT_EQ(rows_before.size(), ids.size());
    std::vector<std::string> gone;
    // Each chapter goes with a chance of one in four, and the last one always, so the list is
    // never empty and the end of the section is always affected.
    for (size_t i = 0; i < ids.size(); ++i)
      if (random() % 4 == 0 || i + 1 == ids.size()) gone.push_back(ids[i]);
    delete_and_restore(gone);
    EXPECT_EQ(files_now(), files_before);
    EXPECT_EQ(rows_now(), rows_before);
    // Neither the deletion nor the restore may leave a publication recorded as still open.
    EXPECT_EQ(one("SELECT COUNT(*) FROM file_publications"), "0");
  }
}

// The state hashes a deletion and its undo record for the chapters they renumbered are those a
// fresh read of the section gives (a chapter whose number loses or gains a digit is written
// anew, the others over in place); a chapter whose id is changed by hand between two requests,
// its size and times kept, is seen by the next one.
TEST_F(DocumentHistory, RenumberedStateHashesAreThoseOfTheSectionAsRead) {
  namespace fs = std::filesystem;
  std::string manifest = "items:\n";
  fs::remove_all(tmp_ / "chapters");
  // Twelve chapters, so that deleting k2 takes one of them over the step from two digits to one:
  // chapter 10 becomes chapter 9.
  for (int i = 1; i <= 12; ++i) {
    std::string name = "Chapter " + std::to_string(i) + " T" + std::to_string(i) + ".md";
    put("chapters/" + name, chapter("k" + std::to_string(i), i, "T" + std::to_string(i)));
    manifest += "  - file: " + name + "\n";
  }
  put("chapters/.chapters.yaml", manifest);
  scan("chapters");
  // The hash of the section now, as the first step of another deletion reads it.
  auto state_hash_now = [&] {
    json::Value probe = value_of(prepare("chapters", R"(["k1"])"));
    return *probe.get("receipt")->get("beforeStateHash")->as_string();
  };
  // The second round starts from the files and rows that the first restore wrote, not from the
  // seeded ones.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    json::Value plan = value_of(prepare("chapters", R"(["k2"])"));
    remove_planned(plan);
    json::Value done = value_of(with_plan("finishDelete", plan));
    // k10 was chapter 10 and keeps its title T10 under its new number.
    ASSERT_TRUE(exists("chapters/Chapter 9 T10.md"));
    EXPECT_EQ(*done.get("receipt")->get("afterStateHash")->as_string(), state_hash_now());
    json::Value restored = value_of(restore("chapters", *done.get("receipt")));
    EXPECT_EQ(*restored.get("stateHash")->as_string(), state_hash_now());
    EXPECT_EQ(*restored.get("stateHash")->as_string(), *plan.get("receipt")->get("beforeStateHash")->as_string());
  }

  // Between the deletion and its undo, a renumbered chapter gets another id of the same length
  // by hand, with its modification time set back: the undo refuses.
  json::Value plan = value_of(prepare("chapters", R"(["k2"])"));
  remove_planned(plan);
  json::Value done = value_of(with_plan("finishDelete", plan));
  // k5 was chapter 5 and moved up by one when k2 went.
  const std::string edited = "chapters/Chapter 4 T5.md";
  const std::string path = tmp_ / edited;
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  std::string text = get(edited);
  // Without a match find would give npos and the replace below would throw, so the test stops here
  // first.
  ASSERT_NE(text.find("id: k5\n"), std::string::npos);
  // Seven characters are replaced by seven, so the file keeps its size.
  text.replace(text.find("id: k5\n"), 7, "id: k0\n");
  put(edited, text);
  // This has to follow the write, which sets a new time. Now neither size nor modification time
  // gives the edit away, and the restore must notice it from the content.
  test::set_mtime(path, before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
  EXPECT_EQ(code_of(restore("chapters", *done.get("receipt"))), "save_conflict");
}

// The scene canvas comes back with the titles the documents have now; a changed title alone
// does not stand in the way of the restore.
TEST_F(DocumentHistory, RestoredSceneNodesShowTheCurrentTitles) {
  json::Value plan = value_of(prepare("scene", R"(["pier"])"));
  remove_planned(plan);
  json::Value done = value_of(with_plan("finishDelete", plan));
  // The receipt keeps the plan's sources and documents as they were written.
  EXPECT_EQ(done.get("receipt")->get("documents")->dump(), plan.get("receipt")->get("documents")->dump());
  EXPECT_EQ(done.get("receipt")->get("authorStateBefore")->dump(), plan.get("receipt")->get("authorStateBefore")->dump());
  // Just the heading differs; id and parentLocation stay as they were, so the tree the pier
  // returns to is the same.
  put("scenes/Quay.md", "---\nid: quay\nparentLocation: port\n---\n# Quay of Ships\n");
  scan("scene");
  value_of(restore("scene", *done.get("receipt")));
  const json::Value canvas = parse_json(get("scenes/.canvas.json"));
  // The port is the first scene, the quay its first child, and the pier must be back as the first
  // child of the quay.
  const json::Value& quay = (*(*canvas.get("data")->get("scenes")->as_array())[0].get("children")->as_array())[0];
  EXPECT_EQ(quay.get("title")->dump(), R"("Quay of Ships")");
  EXPECT_EQ((*quay.get("children")->as_array())[0].get("id")->dump(), R"("pier")");
  EXPECT_EQ((*quay.get("children")->as_array())[0].get("title")->dump(), R"("Pier")");
}

TEST_F(DocumentHistory, FactSourcesBlockTheDocumentsThatWouldTouchThem) {
  fact("f", "scene", "port");
  // The hash comes from a plan that is not carried out. No case below goes further than planning
  // either, so it stays valid for all of them.
  const std::string hash = *value_of(prepare("scene", R"(["pier"])")).get("receipt")->get("beforeStateHash")->as_string();
  const std::string expected = R"(,"expectedStateHash":")" + hash + "\"";
  struct Case {
    std::string ids, extra, outcome;  // outcome: the planned ids or the failure code
  };
  // Without an expected hash, documents that cannot go are left out as long as one remains: pier
  // and nope plan the pier alone. With the hash, the same unknown id refuses the whole request.
  const std::vector<Case> cases = {
      // Removing the quay changes the port's children, and the port is a fact source.
      {R"(["quay"])", "", "history_source_facts_present"},
      {R"(["quay"])", expected, "history_source_facts_present"},
      // The pier touches only the quay: blocked once the quay is.
      {R"(["quay","pier"])", "", "history_source_facts_present"},
      {R"(["pier"])", "", "pier"},
      {R"(["pier","nope"])", "", "pier"},
      {R"(["pier","nope"])", expected, "not_found"},
      {R"(["nope"])", "", "not_found"},
      // The fact source itself requested: all three go.
      {R"(["port","quay","pier"])", "", "port,quay,pier"},
      {R"(["pier"])", R"(,"expectedStateHash":"sha256:00")", "save_conflict"},
  };
  // A plan is turned into its ids joined by commas, in the order of the receipt, so that success
  // and failure can be compared as one string.
  for (const Case& c : cases) {
    json::Value reply = source(prepare("scene", c.ids, c.extra));
    std::string outcome;
    if (reply.get("ok")->dump() == "true") {
      for (const std::string& id : ids_of(*reply.get("value"))) outcome += (outcome.empty() ? "" : ",") + id;
    } else {
      outcome = *reply.get("errorCode")->as_string();
    }
    EXPECT_EQ(outcome, c.outcome) << c.ids << c.extra;
  }
}

TEST_F(DocumentHistory, CompensateBeforeAndAfterTheAuthorCleanup) {
  const std::string canvas = get("characters/.canvas.json");
  // Before: only the file is gone.
  json::Value plan = value_of(prepare("characters", R"(["bo"])"));
  remove_planned(plan);
  // finishDelete never ran, so the canvas still names Bo and it is enough to write the file back
  // from the text kept in the plan.
  json::Value back = value_of(with_plan("compensateDelete", plan));
  EXPECT_EQ(back.get("restoredDocIds")->dump(), R"(["bo"])");
  EXPECT_EQ(get("characters/Bo.md"), "---\nid: bo\n---\n# Bo\n");

  // After: the deletion service finished, the canvas no longer names Bo.
  plan = value_of(prepare("characters", R"(["bo"])"));
  remove_planned(plan);
  // Finishing just the deletion part of the plan leaves the state of a request that stopped
  // halfway: the canvas and cache are cleaned, but there is no finished receipt. Compensation must
  // now bring back more than the file.
  value_of(nested("documentDelete", "finish",
                  R"({"plan":)" + plan.get("deletion")->dump() + R"(,"locale":"en"})"));
  EXPECT_EQ(get("characters/.canvas.json").find("\"bo\""), std::string::npos);
  value_of(with_plan("compensateDelete", plan));
  EXPECT_TRUE(exists("characters/Bo.md"));
  const json::Value restored = parse_json(get("characters/.canvas.json"));
  // Nodes and relationships are compared as parsed values; the revision number is not required to
  // return to its old value.
  EXPECT_EQ(restored.get("nodes")->dump(), parse_json(canvas).get("nodes")->dump());
  EXPECT_EQ(restored.get("relationships")->dump(), parse_json(canvas).get("relationships")->dump());
  EXPECT_EQ(one("SELECT id FROM character_cache WHERE id='bo'"), "bo");

  // A file in the way that is another document.
  plan = value_of(prepare("characters", R"(["bo"])"));
  // The file is not removed but overwritten with a document of another id. Compensation must
  // refuse rather than replace it.
  put("characters/Bo.md", "---\nid: someone\n---\n# Else\n");
  EXPECT_EQ(code_of(with_plan("compensateDelete", plan)), "history_compensation_conflict");
}

TEST_F(DocumentHistory, RefusalsOfFinishAndRestore) {
  json::Value plan = value_of(prepare("characters", R"(["bo"])"));
  // The planned file is still on disk, and finishing never deletes it itself.
  EXPECT_EQ(code_of(with_plan("finishDelete", plan)), "document_delete_source_exists");
  remove_planned(plan);
  // The receipt now says scene while the deletion part is still about characters; two halves that
  // disagree are refused. The untouched plan finishes right after, so the refusal did not use it
  // up.
  json::Value reordered = plan;
  (*reordered.as_object())["receipt"].as_object()->find("section")->operator=(json::Value("scene"));
  EXPECT_EQ(code_of(with_plan("finishDelete", reordered)), "save_conflict");
  json::Value done = value_of(with_plan("finishDelete", plan));
  json::Value receipt = *done.get("receipt");

  // An author state edited by hand where the projection looks.
  json::Value edited = receipt;
  // The author state is changed without anything else in the receipt being adapted to it, and the
  // restore reports the receipt as damaged instead of writing the color.
  json::Value& after = (*edited.as_object())["authorStateAfter"];
  (*(*after.as_object())["config"].as_object())["nodes"] = parse_json(R"({"ana":{"color":"#999999"}})");
  EXPECT_EQ(code_of(restore("characters", edited)), "project_file_damaged");
  // The receipt is intact here but belongs to another section than the one asked for.
  EXPECT_EQ(code_of(restore("scene", receipt)), "save_conflict");
  // The real receipt still restores, so the two refusals before it left the section as it was.
  value_of(restore("characters", receipt));
}

TEST_F(DocumentHistory, RequestsAreDecodedStrictly) {
  // In order: an unknown member, an array as the input, an array as the receipt, a plan without
  // its parts, an operation given as an object, and an operation name with a capital letter.
  std::vector<std::string> refused = {
      nested("documentHistory", "prepareDelete", R"({"section":"scene","docIds":[],"locale":"en","x":1})"),
      nested("documentHistory", "prepareDelete", R"(["scene",[],null,"en"])"),
      nested("documentHistory", "restore", R"({"section":"scene","receipt":["scene",[],null,null,"a","b"],"locale":"en"})"),
      nested("documentHistory", "finishDelete", R"({"plan":{},"locale":"en"})"),
      R"({"operation":"documentHistory","input":{"operation":{"restore":1},"input":{}}})",
      R"({"operation":"documentHistory","input":{"operation":"Restore","input":{}}})",
  };
  json::Value plan = value_of(prepare("characters", R"(["bo"])"));
  // Puts another source in place of the first one in a copy of the plan, so the rest of each
  // request stays valid and the source alone decides the outcome.
  auto with_source = [&](const std::string& source) {
    json::Value copy = plan;
    json::Value& docs = (*(*copy.as_object())["receipt"].as_object())["documents"];
    (*docs.as_array())[0] = parse_json(source);
    return with_plan("finishDelete", copy);
  };
  // A sort order given as a string is refused, and so are arrays with too few entries: a source of
  // three instead of four, and a plan of two instead of three.
  refused.push_back(with_source(R"({"id":"bo","relativePath":"characters/Bo.md","sortOrder":"1","rawMarkdown":"x"})"));
  refused.push_back(with_source(R"(["bo","characters/Bo.md",1])"));
  refused.push_back(with_plan("finishDelete", parse_json("[" + plan.get("deletion")->dump() + "," +
                                                         plan.get("receipt")->dump() + "]")));
  for (const std::string& action : refused) EXPECT_EQ(code_of(action), "local_data_invalid_request") << action;
  // The array forms of the records decode; what they hold is judged by the operation.
  json::Value as_array = parse_json("[" + plan.get("deletion")->dump() + "," + plan.get("receipt")->dump() + "," +
                                    plan.get("documents")->dump() + "]");
  // Bo's file was never removed, so a request that decodes gets as far as the check for it. This
  // error code is therefore the sign that the array form was accepted.
  EXPECT_EQ(code_of(with_plan("finishDelete", as_array)), "document_delete_source_exists");
  EXPECT_EQ(code_of(with_source(R"(["bo","characters/Bo.md",1,"---\nid: bo\n---\n# Bo\n"])")),
            "document_delete_source_exists");
  // An empty list is valid as a request; it fails later because there is nothing to delete.
  EXPECT_EQ(code_of(prepare("scene", "[]")), "not_found");
}

#ifdef FABLEWICK_FAILPOINTS
TEST_F(DocumentHistory, ACommitFailureAfterTheDatabaseIsCompletedByTheNextRequest) {
  json::Value plan = value_of(prepare("characters", R"(["bo"])"));
  remove_planned(plan);
  // Armed for a single request and disarmed before any check, so that the next request runs
  // normally and can complete the work.
  failpoint::arm("history.publication.commit_fails");
  json::Value reply = source(with_plan("finishDelete", plan));
  failpoint::disarm();
  ASSERT_EQ(reply.get("errorCode")->dump(), R"("history_commit_failed")") << reply.dump();
  // The request failed, but the reply must tell the host that the project has changed, so it
  // cannot treat the deletion as not done.
  EXPECT_EQ(reply.get("details")->get("mutated")->dump(), "true");
  // The next request finds the publication completed: the canvas no longer names Bo.
  value_of(prepare("characters", R"(["ana"])"));
  EXPECT_EQ(get("characters/.canvas.json").find("\"bo\""), std::string::npos);
  // The folder may be missing or empty. is_empty throws for a path that does not exist, so it is
  // asked only once exists has said yes.
  EXPECT_FALSE(exists(".fablewick-recovery/file-publications") &&
               !std::filesystem::is_empty(tmp_ / ".fablewick-recovery/file-publications"));
}
#endif

}  // namespace
}  // namespace data
