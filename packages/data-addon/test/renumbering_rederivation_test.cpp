// Renumbering through the whole request path, as a host moves chapters: chapters moved to
// another volume, two swapped, one deleted and its deletion undone, each followed by the
// host's re-sync of the chapter vectors. Afterwards every derived record (the chapter cache,
// the full-text rows, the mentions, the chunk rows), every search count, the outline and the
// facts by chapter must be what a fresh derivation from the files gives, and every file must
// hold its own body under the heading of its place. A chapter whose body did not change keeps
// its full-text row and its chunk rows: they move with the file instead of being made anew;
// one changed behind the project's back is derived again in full.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/project_files.h"
#include "chapter_sync_support.h"
#include "json/reader.h"
#include "modules.h"
#include "project_sql_support.h"
#include "session/project_context.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using chapter_sync_test::json_text;
using chapter_sync_test::Novel;
using test::parse_json;

constexpr int kChapters = 9;

// Each chapter's body: two long paragraphs (two chunks) with words of its own and a shared one.
std::string body_of(int n) {
  std::string tag = "c" + std::to_string(n);
  return chapter_sync_test::paragraph(tag + "alpha", 150) + " lantern " + tag + ".\n\n" +
         chapter_sync_test::paragraph(tag + "beta", 150) + (n % 3 == 0 ? " lantern lantern." : " harbor.");
}

class Renumbering : public ::testing::Test {
 protected:
  void SetUp() override {
    install_modules();
    novel_.root = tmp_.path();
    ASSERT_TRUE(novel_.open());
    ok(source("fileMutation", R"({"operation":"ensureSection","input":{"section":"chapters"}})"));
    for (int v = 1; v <= 3; ++v) {
      const std::string volume = "Volume " + std::to_string(v);
      ok(source("documentStructure", R"({"operation":"createFolder","input":{"section":"chapters","name":)" +
                                         json_text(volume) + R"(,"reserved":[],"locale":"en"}})"));
      for (int c = (v - 1) * 3 + 1; c <= v * 3; ++c) {
        ok(source(
            "fileMutation", R"({"operation":"createDocument","input":{"section":"chapters","title":)" +
                                json_text("Tale " + std::to_string(c)) + R"(,"folderPath":)" + json_text(volume) +
                                R"(,"defaultTitle":"Untitled","defaultBody":)" + json_text(body_of(c)) +
                                R"(,"palette":[],"locale":"en"}})"));
      }
    }
    ASSERT_TRUE(novel_.record_model());
    for (const std::string& id : ids()) bodies_[id] = body_in(file_of(id));
    ASSERT_EQ(bodies_.size(), static_cast<size_t>(kChapters));
    resync(true);
  }

  json::Value source(const std::string& operation, const std::string& input) {
    return parse_json(novel_.command(R"({"operation":"source","action":{"operation":")" + operation +
                                     R"(","input":)" + input + "}}"));
  }
  static json::Value ok(const json::Value& reply) {
    EXPECT_EQ(reply.get("ok")->dump(), "true") << reply.dump().substr(0, 400);
    const json::Value* value = reply.get("value");
    return value ? *value : json::Value();
  }
  json::Value listing() { return ok(source("chapterOrganization", R"({"operation":"read","input":{"locale":"en"}})")); }
  // The chapter ids in manifest order.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    json::Value read = listing();
    const json::Value* items = read.get("items");
    if (items == nullptr || !items->as_array()) {
      ADD_FAILURE() << read.dump().substr(0, 400);
      return out;
    }
    for (const json::Value& item : *items->as_array())
      if (*item.get("kind")->as_string() == "chapter") out.push_back(*item.get("chapterId")->as_string());
    return out;
  }
  // A host's move: the listing, the move computed on it (no project needed), the tree applied.
  void move(const std::string& id, const std::string& volume, const std::string& position) {
    const std::string moved = execute_with_retry(
        *novel_.session,
        R"({"command":{"operation":"source","action":{"operation":"chapterOrganization","input":{"operation":"move",)"
        R"("input":{"snapshot":)" + listing().dump() + R"(,"input":{"items":[{"kind":"chapter","chapterId":)" +
            json_text(id) + R"(}],"position":)" + position + R"(,"targetVolumePath":)" + json_text(volume) + "}}}}}}",
        std::nullopt);
    json::Value tree = ok(parse_json(moved));
    json::Value reply = ok(source("documentStructure", R"({"operation":"reorder","input":{"section":"chapters","tree":)" +
                                                           tree.dump() + R"(,"locale":"en"}})"));
    ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump().substr(0, 300);
  }
  void delete_and_undo(const std::string& id) {
    json::Value plan = ok(source("documentHistory", R"({"operation":"prepareDelete","input":{"section":"chapters",)"
                                                    R"("docIds":[)" + json_text(id) + R"(],"locale":"en"}})"));
    for (const json::Value& path : *plan.get("deletion")->get("relativePaths")->as_array())
      fs::remove(novel_.root / *path.as_string());
    json::Value done = ok(source("documentHistory", R"({"operation":"finishDelete","input":{"plan":)" + plan.dump() +
                                                    R"(,"locale":"en"}})"));
    ok(source("documentHistory", R"({"operation":"restore","input":{"section":"chapters","receipt":)" +
                                     done.get("receipt")->dump() + R"(,"locale":"en"}})"));
  }
  // chapterSyncAll, then a plan and a commit of every chapter it lists. With `embed` every
  // chunk is embedded; without, the plans must ask for none, but those of `fresh`: a deleted
  // chapter's vectors went with it, and its restored text is embedded anew, as is new text.
  void resync(bool embed, const std::set<std::string>& fresh = {}) {
    json::Value stale = parse_json(novel_.sync_all());
    for (const json::Value& id : *stale.get("chapterIds")->as_array()) {
      json::Value plan = parse_json(novel_.plan(*id.as_string()));
      size_t asked = 0;
      for (const json::Value& batch : *plan.get("batches")->as_array()) asked += batch.as_array()->size();
      const bool embeds = embed || fresh.contains(*id.as_string());
      if (!embeds) {
        EXPECT_EQ(asked, 0u) << *id.as_string();
      }
      const int chunks = embeds ? static_cast<int>(*plan.get("chunks")->as_u64()) : 0;
      novel_.commit(*id.as_string(), *plan.get("sourceHash")->as_string(), Novel::items_for(chunks));
    }
    EXPECT_EQ(novel_.sync_all(), R"({"chapterIds":[]})");
  }
  std::string file_of(const std::string& id) {
    return novel_.rows("SELECT filename FROM chapter_cache WHERE id='" + id + "'").at(0);
  }
  std::string body_in(const std::string& relative_path) {
    std::string text = testing::get(novel_.root / relative_path).value_or("");
    size_t heading = text.find("\n# ");
    size_t start = text.find('\n', heading + 1);
    return heading == std::string::npos || start == std::string::npos ? text : text.substr(start);
  }
  std::string heading_in(const std::string& relative_path) {
    std::string text = testing::get(novel_.root / relative_path).value_or("");
    size_t heading = text.find("\n# ");
    return heading == std::string::npos ? "" : text.substr(heading + 1, text.find('\n', heading + 1) - heading - 1);
  }
  std::string all(const std::string& sql) {
    std::string out;
    for (const std::string& row : novel_.rows(sql)) out += row + "\n";
    return out;
  }
  // Everything a derivation from the files gives, as requests and the database show it.
  std::string derived() {
    std::string out = "cache:\n" + all("SELECT id||'|'||filename||'|'||title||'|'||word_count||'|'||sort_order||'|'||"
                                       "ifnull(volume_name,'-')||'|'||file_mtime||'|'||content_hash||'|'||created_at||'|'||"
                                       "updated_at||'|'||ifnull(body_excerpt,'-')||'|'||ifnull(anchor_beat_id,'-') "
                                       "FROM chapter_cache ORDER BY id");
    out += "search rows:\n" + all("SELECT c0||'|'||c1||'|'||c2||'|'||c3||'|'||c4||'|'||c5||'|'||ifnull(c6,'-') FROM "
                                  "search_index_fts_content ORDER BY c0,c1");
    out += "mentions:\n" + all("SELECT * FROM mentions ORDER BY 1");
    out += "chunks:\n" + all("SELECT c.chapter_id||'|'||chunk_index||'|'||char_start||'|'||char_end||'|'||token_count||"
                             "'|'||ifnull(v.source_hash,'-')||'|'||plain_text FROM chapter_chunks c LEFT JOIN "
                             "chapter_chunk_sources v ON v.chapter_id=c.chapter_id ORDER BY c.chapter_id,chunk_index");
    out += "chunk sources:\n" + all("SELECT chapter_id||'|'||source_hash FROM chapter_chunk_sources ORDER BY 1");
    for (const char* word : {"lantern", "harbor", "c4alpha", "Tale", "zebra"}) {
      json::Value found = ok(source("search", R"({"operation":"search","input":{"query":)" + json_text(word) +
                                                  R"(,"options":{"scope":["chapter"]},"locale":"en"}})"));
      out += std::string("search ") + word + ": " + found.dump() + "\n";
    }
    json::Value outline = listing();
    out += "outline: " + outline.dump() + "\n";
    for (const std::string& id : ids())
      out += "facts at " + id + ": " +
             parse_json(novel_.project("factsQuery", R"({"chapterId":)" + json_text(id) + R"(,"locale":"en"})")).dump() +
             "\n";
    return out;
  }
  // The search index rows and chunk rows by their row ids, which a rewrite would change.
  std::string row_ids() {
    return all("SELECT c1||'@'||id FROM search_index_fts_content ORDER BY c1") +
           all("SELECT chapter_id||'#'||chunk_index||'@'||id FROM chapter_chunks ORDER BY chapter_id,chunk_index");
  }

  test::TestTmpDir tmp_;
  Novel novel_;
  std::map<std::string, std::string> bodies_;
};

TEST_F(Renumbering, MovesSwapsAndAnUndoneDeletionLeaveWhatAFreshDerivationGives) {
  const std::vector<std::string> first = ids();
  // Facts valid from and until chapters, read by chapter order.
  ASSERT_TRUE(testing::run_sql(
      novel_.root,
      "INSERT INTO story_facts(id,kind,text,status,source_authority,confidence,certainty,property_key,"
      "applies_to_entity_ids_json,valid_from_chapter_id,valid_until_chapter_id,source_section,source_doc_id,"
      "source_title,source_hash,created_at,updated_at) VALUES "
      "('f1','world','Rule one','confirmed','imported',0.9,'known','r1',NULL,'" + first[1] + "','" + first[6] +
          "','chapters','" + first[1] + "','T','h',1,1),"
          "('f2','world','Rule two','confirmed','imported',0.9,'known','r2',NULL,'" + first[4] + "',NULL,'chapters','" +
          first[4] + "','T','h',1,1)"));
  const std::string before_ids = row_ids();

  move(first[0], "Volume 3", R"({"type":"start"})");  // chapters 2 to 7 move up one
  resync(false);
  // Only the numbers, headings and names changed: the rows stayed, moved with their files.
  EXPECT_EQ(row_ids(), before_ids);
  move(first[4], "Volume 2", R"({"type":"before","item":{"kind":"chapter","chapterId":)" + json_text(first[3]) + "}}");
  resync(false);
  move(first[8], "Volume 1", R"({"type":"after","item":{"kind":"chapter","chapterId":)" + json_text(first[1]) + "}}");
  resync(false);
  // Another program adds a paragraph to a chapter the deletion renumbers: its rows are not
  // those of the text the renumbering reads, so it is derived again in full.
  const std::string edited = file_of(first[7]);
  testing::put(novel_.root / edited, *testing::get(novel_.root / edited) + "\nA zebra crossed the harbor.\n");
  bodies_[first[7]] += "\nA zebra crossed the harbor.\n";
  delete_and_undo(first[2]);
  resync(false, {first[2], first[7]});

  // Every file holds its own body under the heading of its place.
  const std::vector<std::string> now = ids();
  ASSERT_EQ(now.size(), static_cast<size_t>(kChapters));
  for (size_t n = 0; n < now.size(); ++n) {
    const std::string path = file_of(now[n]);
    EXPECT_EQ(body_in(path), bodies_[now[n]]) << path;
    const std::string label = "Chapter " + std::to_string(n + 1);
    EXPECT_TRUE(heading_in(path).starts_with("# " + label + ":")) << heading_in(path);
    EXPECT_TRUE(fs::path(path).filename().string().starts_with(label + " ")) << path;
  }
  const std::string after_moves = derived();

  // A fresh derivation: every derived row dropped, the section scanned again and every
  // chapter cut again by its plan (reusing the stored vectors).
  ASSERT_TRUE(testing::run_sql(novel_.root,
                               "DELETE FROM chapter_cache; DELETE FROM search_index_fts; DELETE FROM mentions; "
                               "DELETE FROM chapter_chunks; DELETE FROM chapter_chunk_sources;"));
  ASSERT_TRUE(novel_.scan());
  for (const std::string& id : now) {
    json::Value plan = parse_json(novel_.plan(id));
    EXPECT_EQ(plan.get("batches")->dump(), "[]") << id;
    novel_.commit(id, *plan.get("sourceHash")->as_string(), "[]");
  }
  EXPECT_EQ(derived(), after_moves);
}

// A chapter renumbered keeps its file: the new number and heading are as long as the old ones
// here (no number gains a digit), so the bytes are written over in place and the file is only
// renamed; its body stays byte for byte, and nothing is left beside the files.
TEST_F(Renumbering, RenumberedChaptersKeepTheirFilesWithOnlyTheNumberWrittenOver) {
  const std::vector<std::string> first = ids();
  auto inodes = [&]() {
    std::map<std::string, ino_t> out;
    for (const std::string& id : ids()) {
      struct stat st {};
      EXPECT_EQ(::stat((novel_.root / file_of(id)).c_str(), &st), 0) << id;
      out[id] = st.st_ino;
    }
    return out;
  };
  auto entries = [&]() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(novel_.root / "chapters"))
      out.push_back(fs::relative(e.path(), novel_.root).string());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::map<std::string, ino_t> before = inodes();
  delete_and_undo(first[2]);  // chapters 4 to 9 renumbered down and back up
  move(first[0], "Volume 3", R"({"type":"start"})");  // chapters 2 to 7 renumbered down
  std::map<std::string, ino_t> after = inodes();
  for (const std::string& id : first) {
    if (id == first[2]) continue;  // restored from the trash
    EXPECT_EQ(after[id], before[id]) << file_of(id);
    EXPECT_EQ(body_in(file_of(id)), bodies_[id]) << file_of(id);
  }
  std::vector<std::string> listed = entries();
  std::vector<std::string> expected;
  for (const std::string& id : ids()) {
    const fs::path file = file_of(id);
    expected.push_back(file.string());
    if (std::find(expected.begin(), expected.end(), file.parent_path().string()) == expected.end())
      expected.push_back(file.parent_path().string());
  }
  // The section's own files, and nothing of the renumbering's left beside them.
  expected.push_back("chapters/.chapters.yaml");
  expected.push_back("chapters/.documents.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

// The folders' entry changes of a deletion and its undo, watched: each chapter renumbered is
// renamed once per renumbering, straight to its new name (none of these names is wanted by
// another chapter), and no temporary file, moved-aside copy or new file appears beside it; the
// deleted chapter alone is taken away and put back.
TEST_F(Renumbering, EachRenumberedChapterIsRenamedOnceStraightToItsNewName) {
  const std::vector<std::string> first = ids();
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  std::map<int, std::string> folders;
  for (const char* volume : {"Volume 1", "Volume 2", "Volume 3"})
    folders[::inotify_add_watch(watcher, (novel_.root / "chapters" / volume).c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)] = volume;
  const std::string victim = fs::path(file_of(first[2])).filename().string();
  delete_and_undo(first[2]);
  std::map<std::string, int> arrived;  // name -> renames and creations onto it
  std::vector<std::string> others;
  alignas(struct inotify_event) char buffer[65536];
  for (ssize_t n; (n = ::read(watcher, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(at);
      const std::string name = event->len ? event->name : "";
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
        if (name.starts_with(".") || name == victim) others.push_back(folders[event->wd] + "/" + name);
        else ++arrived[name];
      }
      at += sizeof(struct inotify_event) + event->len;
    }
  }
  ::close(watcher);
  // Chapters 4 to 9 each take the next lower number, then their own again.
  std::map<std::string, int> expected;
  for (size_t n = 3; n < first.size(); ++n) {
    const std::string name = fs::path(file_of(first[n])).filename().string();
    ++expected[name];
    std::string lower = name;
    lower.replace(lower.find(std::to_string(n + 1)), 1, std::to_string(n));
    ++expected[lower];
  }
  EXPECT_EQ(arrived, expected);
  // The deleted chapter's text written back: its write's own temporary file, then its name.
  ASSERT_EQ(others.size(), 2u);
  EXPECT_TRUE(fs::path(others[0]).filename().string().starts_with(project_files::kWriteTempPrefix)) << others[0];
  EXPECT_EQ(fs::path(others[1]).filename().string(), victim);
}

// A renumbering leaves every chunk row as it is, text and all: only the chapter's one row
// naming the version its chunks were cut from moves to the new text. A deleted chapter's rows
// go with it; nothing else writes a chunk row.
TEST_F(Renumbering, ChunkRowsStayUnwrittenWhileTheirChaptersAreRenumbered) {
  sqlite::Connection& db = novel_.session->project_contexts.begin()->second->connection;
  ASSERT_TRUE(db.exec("CREATE TEMP TABLE chunk_writes(chapter_id TEXT, kind TEXT);"
                      "CREATE TEMP TRIGGER chunk_updated AFTER UPDATE ON main.chapter_chunks BEGIN "
                      "INSERT INTO chunk_writes VALUES(old.chapter_id,'update'); END;"
                      "CREATE TEMP TRIGGER chunk_inserted AFTER INSERT ON main.chapter_chunks BEGIN "
                      "INSERT INTO chunk_writes VALUES(new.chapter_id,'insert'); END;"
                      "CREATE TEMP TRIGGER chunk_deleted AFTER DELETE ON main.chapter_chunks BEGIN "
                      "INSERT INTO chunk_writes VALUES(old.chapter_id,'delete'); END;"));
  auto writes = [&]() {
    std::string out;
    auto statement = db.prepare("SELECT DISTINCT chapter_id||':'||kind FROM chunk_writes ORDER BY 1");
    while (statement && statement->step().value_or(false)) out += statement->column_text(0).value_or("?") + " ";
    (void)db.exec("DELETE FROM chunk_writes");
    return out;
  };
  const std::vector<std::string> first = ids();
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string writes;
  };
  for (const Case& c : std::vector<Case>{
           {"moved to another volume", [&] { move(first[0], "Volume 3", R"({"type":"start"})"); }, ""},
           {"two swapped",
            [&] {
              move(first[4], "Volume 2",
                   R"({"type":"before","item":{"kind":"chapter","chapterId":)" + json_text(first[3]) + "}}");
            },
            ""},
           {"deleted and undone", [&] { delete_and_undo(first[2]); }, first[2] + ":delete "},
       }) {
    SCOPED_TRACE(c.name);
    const std::string versions = all("SELECT v.chapter_id||'|'||v.source_hash||'|'||cache.content_hash FROM "
                                     "chapter_chunk_sources v JOIN chapter_cache cache ON cache.id=v.chapter_id "
                                     "WHERE v.source_hash<>cache.content_hash");
    ASSERT_EQ(versions, "");
    c.change();
    EXPECT_EQ(writes(), c.writes);
    // Every chapter that kept its rows has them at its new version.
    EXPECT_EQ(all("SELECT v.chapter_id FROM chapter_chunk_sources v JOIN chapter_cache cache ON "
                  "cache.id=v.chapter_id WHERE v.source_hash<>cache.content_hash"),
              "");
    resync(false, {first[2]});
    (void)writes();
  }
}

}  // namespace
}  // namespace data
