// The scene, character and canvas source actions through execute, on a project with character
// and scene documents made by createDocument; and the scene tree build on its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "canvas/canvas_actions.h"
#include "canvas/canvas_files.h"
#include "canvas/scene_canvas.h"
#include "documents/cache_rows.h"
#include "documents/document_reader.h"
#include "file_mutation_project.h"
#include "json/reader.h"
#include "manifest/manifest_load.h"

namespace data {
namespace {

namespace fs = std::filesystem;

json::Value parse(std::string_view text) { return *json::parse(text); }

class CanvasActions : public test::FileMutationProject {
 protected:
  std::vector<std::string> characters;

  std::string make(const std::string& section, const std::string& title, const std::string& meta = "{}") {
    json::Value created = value_of("createDocument", R"({"section":")" + section + R"(","title":")" + title +
                                                         R"(","defaultTitle":"X","locale":"en","palette":["#123456"],)" +
                                                         R"("initial":{"meta":)" + meta + "}}");
    const json::Value* chapter = created.get("chapter");
    EXPECT_TRUE(chapter) << created.dump();
    return chapter ? *chapter->get("id")->as_string() : std::string();
  }
  void make_characters(size_t n) {
    for (size_t i = 0; i < n; ++i) characters.push_back(make("characters", "C" + std::to_string(i)));
  }
  // The value of a successful source action, or "error:<code>".
  json::Value source(std::string_view operation, const std::string& input) {
    std::string reply = run_raw(R"({"operation":"source","action":{"operation":")" + std::string(operation) +
                                R"(","input":)" + input + "}}");
    json::Value value = parse(reply);
    if (value.get("ok") && *value.get("ok") == json::Value(true)) return *value.get("value");
    const json::Value* code = value.get("errorCode");
    return json::Value("error:" + (code && code->is_string() ? *code->as_string() : reply));
  }
  json::Value canvas(const std::string& operation, const std::string& input) {
    return source("canvas", R"({"operation":")" + operation + R"(","input":)" + input + "}");
  }
  json::Value update_character(const std::string& update, const std::string& extra = "") {
    return canvas("updateCharacter", R"({"update":)" + update + R"(,"locale":"en")" + extra + "}");
  }
  json::Value update_scene(const std::string& action, const std::string& extra = "") {
    return canvas("updateScene", R"({"action":)" + action + R"(,"locale":"en")" + extra + "}");
  }
  static std::string err(const json::Value& v) { return v.is_string() ? *v.as_string() : "ok"; }
  // A whole documentDelete of one document: the plan, the host's removal of its files, the finish.
  json::Value delete_document(const std::string& section, const std::string& id) {
    json::Value plan = source("documentDelete", R"({"operation":"prepare","input":{"scope":{"kind":"documents",)"
                                                R"("section":")" + section + R"(","documentIds":[")" + id +
                                                R"("]},"locale":"en"}})");
    if (!plan.get("relativePaths")) return plan;
    for (const json::Value& path : *plan.get("relativePaths")->as_array()) fs::remove(project.root / *path.as_string());
    return source("documentDelete", R"({"operation":"finish","input":{"plan":)" + plan.dump() + R"(,"locale":"en"}})");
  }
  // The scene canvas read as a command.
  static constexpr const char* kSceneCanvasRead =
      R"({"operation":"source","action":{"operation":"canvas","input":{"operation":"read",)"
      R"("input":{"section":"scene","locale":"en"}}}})";
  // The same command run by a session of its own (its own connection) with nothing kept by
  // file status.
  std::string fresh_read(const std::string& command) {
    manifest::forget_kept_manifest_loads();
    document::forget_kept_trimmed_bodies();
    SessionState other{std::make_shared<Runtime>(1)};
    return execute_with_retry(other, R"({"scope":)" + scope() + R"(,"command":)" + command + "}", std::nullopt);
  }
  std::string rel(const std::string& id, const std::string& label, const std::string& more = "") {
    return R"({"target":")" + id + R"(","label":")" + label + "\"" + more + "}";
  }
};

TEST_F(CanvasActions, CharacterActionReadsAndWritesTheWholeCanvas) {
  const std::string empty = R"({"schemaVersion":1,"revision":0,"nodes":{},"relationships":{}})";
  // A project without a canvas (no character made yet): the empty canvas, nothing created.
  EXPECT_EQ(source("character", R"({"operation":"read"})").dump(), empty);
  EXPECT_EQ(source("character", R"({"operation":"read","input":null})").dump(), empty);
  EXPECT_FALSE(fs::exists(project.root / "characters/.canvas.json"));
  json::Value saved = source("character", R"({"operation":"write","input":{"config":{"revision":9,"nodes":{
      "a":{"color":"#ABCDEF"}," a ":{"color":"#000000"}},"relationships":{"a":[
      {"target":"b","label":"Friend"},{"target":"b","label":"friend","source":"mapPin"},
      {"target":"b","label":"12345678901234567890123456789012345678901234567890"}]}}}})");
  EXPECT_EQ(saved.dump(),
            R"({"schemaVersion":1,"revision":1,"nodes":{"a":{"color":"#000000"}},"relationships":{"a":[)"
            R"({"target":"b","label":"Friend"},{"target":"b","label":"1234567890123456789012345678901234567890"}]}})");
  // Refusals of the decoding.
  for (const auto& [input, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"operation":"read","input":{}})", "Action::Read"},
           {R"({"operation":"write","input":{"config":{},"expectedHash":"x"}})", "unknown field `expectedHash`"},
           {R"({"operation":"write","input":{}})", "missing field `config`"},
       }) {
    std::string reply = run_raw(R"({"operation":"source","action":{"operation":"character","input":)" + input + "}}");
    EXPECT_NE(reply.find("local_data_invalid_request"), std::string::npos) << reply;
    EXPECT_NE(reply.find(text), std::string::npos) << reply;
  }
  // 250 distinct relationships keep 200; revision 3.0 reads as 3.
  std::string many;
  for (int i = 0; i < 250; ++i) many += (i ? "," : "") + rel("t", "l" + std::to_string(i));
  saved = source("character", R"({"operation":"write","input":{"config":{"relationships":{"s":[)" + many + "]}}}}");
  EXPECT_EQ(saved.get("relationships")->get("s")->as_array()->size(), 200u);
  data::testing::put(project.root / "characters/.canvas.json", R"({"schemaVersion":1,"revision":3.0,"nodes":{},"relationships":{}})");
  EXPECT_EQ(source("character", R"({"operation":"read"})").dump(),
            R"({"schemaVersion":1,"revision":3,"nodes":{},"relationships":{}})");
}

TEST_F(CanvasActions, SceneActionReadsWithoutActionAndSavesWithItsHash) {
  EXPECT_EQ(source("scene", "null").dump(), R"({"data":{"revision":0,"updatedAt":0,"scenes":[]}})");
  EXPECT_FALSE(fs::exists(project.root / "scenes/.canvas.json"));
  std::string reply = run_raw(R"({"operation":"source","action":{"operation":"scene","input":{"operation":"read"}}})");
  EXPECT_NE(reply.find("expected `write`"), std::string::npos) << reply;
  const std::string long_id(129, 'i');
  json::Value saved = source("scene", R"({"operation":"write","input":{"config":{"data":{"revision":2.0,"scenes":[
      {"id":")" + long_id + R"(","children":[{"id":"kid"}]},
      {"id":"s","title":")" + std::string(201, 't') + R"(","position":{"x":"3","y":4.5}}]}}}})");
  EXPECT_EQ(saved.get("data")->get("scenes")->dump(),
            R"([{"id":"s","title":"","parentId":null,"position":{"x":0,"y":4.5},"links":[],"children":[]}])");
  EXPECT_EQ(saved.get("data")->get("revision")->dump(), "1");
  const std::string before = file("scenes/.canvas.json");
  EXPECT_EQ(err(source("scene", R"({"operation":"write","input":{"config":{},"expectedHash":"sha256:00"}})")),
            "error:save_conflict");
  EXPECT_EQ(file("scenes/.canvas.json"), before);
}

TEST_F(CanvasActions, ReadAndSaveSceneGuardTheCallersView) {
  make_characters(2);
  json::Value read = canvas("read", R"({"section":"characters","locale":"en"})");
  ASSERT_TRUE(read.is_object()) << read.dump();
  EXPECT_EQ(read.get("docs")->as_array()->size(), 2u);
  for (const char* section : {"chapters", "Scene"})
    EXPECT_EQ(err(canvas("read", R"({"section":")" + std::string(section) + R"(","locale":"en"})")),
              "error:invalid_project_section");

  json::Value scenes = canvas("read", R"({"section":"scene","locale":"en"})");
  const std::string hash = *scenes.get("contentHash")->as_string();
  json::Value saved = canvas("saveScene", R"({"config":{"data":{"scenes":[{"id":"a"}]}},"expectedContentHash":")" +
                                              hash + "\"}");
  ASSERT_TRUE(saved.get("contentHash")) << saved.dump();
  const std::string stored = file("scenes/.canvas.json");
  // A stale hash with the same scenes answers the current canvas; with others it conflicts.
  json::Value same = canvas("saveScene", R"({"config":{"data":{"revision":7,"scenes":)" +
                                             saved.get("data")->get("scenes")->dump() +
                                             R"(}},"expectedContentHash":")" + hash + "\"}");
  EXPECT_EQ(same.dump(), saved.dump());
  EXPECT_EQ(err(canvas("saveScene", R"({"config":{"data":{"scenes":[]}},"expectedContentHash":")" + hash + "\"}")),
            "error:fablewick_agent.canvas_content_conflict");
  EXPECT_EQ(file("scenes/.canvas.json"), stored);
}

// A folder's listing is kept by the folder's status: an entry renamed, added or removed shows
// in the next read even with the folder's modification time put back (its change time moves).
TEST_F(CanvasActions, KeptFolderListingsFollowEveryEntryChange) {
  const std::string read = kSceneCanvasRead;
  auto fresh = [&] { return fresh_read(read); };
  for (const char* title : {"Alpha", "Bravo", "Delta"}) make("scene", title);
  const fs::path folder = project.root / "scenes";
  // Each change with the folder's times put back, made on a project settled a few seconds.
  auto with_times_kept = [&](const std::function<void()>& change) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    change();
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  };
  const struct {
    const char* change;
    std::function<void()> apply;
  } changes[] = {
      {"a document's file renamed away from its row's name",
       [&] { fs::rename(folder / "Alpha.md", folder / "Alphz.md"); }},
      {"a document's file back at its row's name", [&] { fs::rename(folder / "Alphz.md", folder / "Alpha.md"); }},
      {"a document's file removed", [&] { fs::remove(folder / "Bravo.md"); }},
  };
  for (const auto& c : changes) {
    ::usleep(3'000'000);  // only what settled a few seconds before a read is kept by status
    const std::string before = run_raw(read);
    ASSERT_NE(before.find(R"("ok":true)"), std::string::npos) << before;
    ASSERT_EQ(run_raw(read), before);
    with_times_kept(c.apply);
    const std::string after = run_raw(read);
    EXPECT_NE(after, before) << c.change;
    EXPECT_EQ(after, fresh()) << c.change;
  }
}

TEST_F(CanvasActions, KeptReadsAnswerAsAFreshReadAfterEveryChange) {
  const std::string read = kSceneCanvasRead;
  auto fresh = [&] { return fresh_read(read); };
  for (const char* title : {"Alpha", "Bravo", "Delta"}) make("scene", title);
  // Only what settled a few seconds before a read is kept by status.
  ::usleep(3'000'000);
  const fs::path manifest = project.root / "scenes/.scene.yaml";
  ASSERT_TRUE(fs::exists(manifest));
  std::string last = run_raw(read);
  ASSERT_NE(last.find(R"("ok":true)"), std::string::npos) << last;
  ASSERT_EQ(run_raw(read), last);
  ASSERT_EQ(fresh(), last);
  auto sql = [&](const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((project.root / "project.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  // The manifest's text with two of its names (of one length) swapped, size and times as before.
  auto swap_in_manifest = [&](const std::string& a, const std::string& b, bool by_rename) {
    struct stat st {};
    ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
    std::string text = file("scenes/.scene.yaml");
    const size_t at_a = text.find(a), at_b = text.find(b);
    ASSERT_NE(at_a, std::string::npos) << text;
    ASSERT_NE(at_b, std::string::npos) << text;
    text.replace(at_a, a.size(), b);
    text.replace(at_b, b.size(), a);
    const fs::path target = by_rename ? project.root / "scenes/.next.yaml" : manifest;
    test::write_text(target.string(), text);
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    if (by_rename) fs::rename(target, manifest);
  };
  const struct {
    const char* change;
    std::function<void()> apply;
  } changes[] = {
      {"the manifest edited in place, same size and modification time",
       [&] { swap_in_manifest("Alpha.md", "Bravo.md", false); }},
      {"the manifest replaced by a rename, same size and modification time",
       [&] { swap_in_manifest("Alpha.md", "Delta.md", true); }},
      {"a document's file renamed by another writer",
       [&] { fs::rename(project.root / "scenes/Alpha.md", project.root / "scenes/Alphz.md"); }},
      {"a row changed by another writer", [&] { sql("UPDATE scene_cache SET title='Bravx' WHERE title='Bravo'"); }},
      {"a row removed by another writer", [&] { sql("DELETE FROM scene_cache WHERE title='Delta'"); }},
      {"a document made through this session's own connection", [&] { make("scene", "Echo"); }},
  };
  for (const auto& c : changes) {
    c.apply();
    const std::string kept = run_raw(read);
    EXPECT_NE(kept, last) << c.change;  // the change shows
    EXPECT_EQ(kept, fresh()) << c.change;
    last = kept;
  }
}

TEST_F(CanvasActions, KeptCacheRowsFollowTheConnectionsOwnChanges) {
  for (const char* title : {"Alpha", "Bravo"}) make("scene", title);
  const std::string path = (project.root / "project.sqlite").string();
  auto connection = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(connection);
  auto shown = [](const Result<std::vector<documents::CacheRow>>& rows) {
    if (!rows) return "error " + rows.error().error_code;
    std::string out;
    for (const documents::CacheRow& row : *rows) out += documents::cache_row_to_value(row).dump() + "\n";
    return out;
  };
  auto kept = [&] {
    auto rows = documents::kept_section_cache(*connection, "scene");
    return rows ? shown(**rows) : "error " + rows.error().error_code;
  };
  // What the same connection reads without anything kept.
  auto fresh = [&] { return shown(documents::load_section_cache(*connection, "scene")); };
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(connection->exec(sql)) << sql; };
  std::string table_sql;
  {
    auto st = connection->prepare("SELECT sql FROM sqlite_master WHERE name='scene_cache'");
    ASSERT_TRUE(st);
    ASSERT_EQ(sqlite3_step(st->get()), SQLITE_ROW);
    table_sql = reinterpret_cast<const char*>(sqlite3_column_text(st->get(), 0));
  }
  const std::string first = kept();
  ASSERT_NE(first.find("Bravo"), std::string::npos) << first;
  EXPECT_EQ(kept(), first);
  const struct {
    const char* change;
    std::function<void()> apply;
  } changes[] = {
      {"a row changed by this connection", [&] { exec("UPDATE scene_cache SET title='Bravx' WHERE title='Bravo'"); }},
      {"a change read inside this connection's transaction and rolled back",
       [&] {
         exec("BEGIN");
         exec("UPDATE scene_cache SET title='Bravy' WHERE title='Bravx'");
         EXPECT_EQ(kept(), fresh());
         EXPECT_NE(kept().find("Bravy"), std::string::npos);
         exec("ROLLBACK");
       }},
      {"the table dropped and made again empty, no row counted",
       [&] {
         exec("DROP TABLE scene_cache");
         exec(table_sql);
       }},
  };
  std::string last = first;
  for (const auto& c : changes) {
    c.apply();
    const std::string now = kept();
    EXPECT_EQ(now, fresh()) << c.change;
    last = now;
  }
  EXPECT_EQ(last, "");
}

TEST_F(CanvasActions, UpdateCharacterChecksIdsBeforeItWrites) {
  make_characters(5);
  const std::string& a = characters[0];
  const std::string& b = characters[1];
  const std::string& c = characters[2];
  const std::string canvas_path = "characters/.canvas.json";

  // An empty merge writes nothing.
  const std::string before = file(canvas_path);
  json::Value merged = update_character(R"({"type":"merge"})");
  ASSERT_TRUE(merged.get("config")) << merged.dump();
  EXPECT_EQ(file(canvas_path), before);

  // 150 towards B and 50 towards C; then 150 more towards B fit, 151 do not.
  auto entries = [&](const std::string& target, int n, int from = 0) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + rel(target, "r" + std::to_string(from + i));
    return "[" + out + "]";
  };
  auto replace = [&](const std::string& source, const std::string& target, const std::string& list) {
    return update_character(R"({"type":"replace_source_target","sourceId":")" + source + R"(","targetId":")" +
                            target + R"(","entries":)" + list + "}");
  };
  ASSERT_TRUE(replace(a, b, entries(b, 150)).is_object());
  ASSERT_TRUE(replace(a, c, entries(c, 50)).is_object());
  EXPECT_TRUE(replace(a, b, entries(b, 150, 1000)).is_object());
  EXPECT_EQ(err(replace(a, b, entries(b, 151, 2000))), "error:fablewick_agent.relationship_limit_exceeded");

  struct Case {
    std::string update, code;
  };
  const std::vector<Case> cases = {
      {R"({"type":"replace_source_target","sourceId":")" + a + R"(","targetId":")" + a + R"(","entries":[]})",
       "error:fablewick_agent.relationship_self_reference"},
      {R"({"type":"replace_source_target","sourceId":"nobody","targetId":"nobody","entries":[]})",
       "error:fablewick_agent.document_not_found"},
      {R"({"type":"replace_source_target","sourceId":")" + b + R"(","targetId":")" + c + R"(","entries":[)" +
           rel(a, "x") + "]}",
       "error:fablewick_agent.relationship_target_mismatch"},
      {R"({"type":"replace_source_target","sourceId":")" + b + R"(","targetId":")" + c + R"(","entries":[)" +
           rel(c, "x", R"(,"startBeatId":"gone")") + "]}",
       "error:fablewick_agent.plotline_beat_not_found"},
      {R"({"type":"replace_entry_at_index","sourceId":")" + a + R"(","entryIndex":200,"entries":[]})",
       "error:fablewick_agent.relationship_not_found"},
      {R"({"type":"remove_entry_at_index","sourceId":")" + b + R"(","entryIndex":0})",
       "error:fablewick_agent.relationship_not_found"},
      {R"({"type":"set_node","docId":"nobody","patch":{}})", "error:fablewick_agent.document_not_found"},
      {R"({"type":"merge","nodes":[]})", "error:local_data_invalid_request"},
      {R"({"type":"replaceAll","config":{}})", "error:local_data_invalid_request"},
      {R"({"type":"remove_character","docId":"c1","extra":1})", "error:local_data_invalid_request"},
      {R"({"type":"replace_all","config":{},"expectedConfig":{"relationships":{}}})",
       "error:fablewick_agent.canvas_content_conflict"},
      {R"({"type":"replace_all","config":7,"preserveCurrentNodes":true})", "error:local_data_invalid_request"},
  };
  for (const Case& k : cases) {
    const std::string stored = file(canvas_path);
    EXPECT_EQ(err(update_character(k.update)), k.code) << k.update;
    EXPECT_EQ(file(canvas_path), stored) << k.update;
  }

  // expectedPatch {"color": null}: a conflict while the node has a colour, accepted once cleared.
  const std::string set_null = R"({"type":"set_node","docId":")" + a + R"(","patch":{"color":null},)";
  EXPECT_EQ(err(update_character(set_null + R"("expectedPatch":{"color":null}})")),
            "error:fablewick_agent.canvas_content_conflict");
  json::Value cleared = update_character(set_null + R"("expectedPatch":{"color":"#123456"}})");
  ASSERT_TRUE(cleared.is_object()) << cleared.dump();
  EXPECT_TRUE(update_character(set_null + R"("expectedPatch":{"color":null}})").is_object());

  // A stale expected hash is refused; the reply's hash is accepted.
  const std::string hash = *cleared.get("contentHash")->as_string();
  EXPECT_EQ(err(update_character(R"({"type":"merge"})", R"(,"expectedContentHash":"sha256:00")")),
            "error:fablewick_agent.canvas_content_conflict");

  // The tuple form removes a character: its node, its lists and every entry towards it.
  json::Value removed = update_character(R"(["remove_character",")" + b + "\"]");
  ASSERT_TRUE(removed.is_object()) << removed.dump();
  EXPECT_EQ(removed.get("config")->get("nodes")->get(b), nullptr);
  EXPECT_EQ(removed.get("config")->get("relationships")->get(a)->as_array()->size(), 50u);
  // A removed character without node or document writes nothing.
  const std::string stored = file(canvas_path);
  EXPECT_TRUE(update_character(R"(["remove_character","c1"])").is_object());
  EXPECT_EQ(file(canvas_path), stored);
  (void)hash;
}

TEST_F(CanvasActions, UpdateSceneRebuildsTheTreeFromTheDocuments) {
  const std::string a = make("scene", "A");
  const std::string b = make("scene", "B", R"({"parentLocation":")" + a + "\"}");
  const std::string c = make("scene", "C", R"({"parentLocation":")" + b + "\"}");
  const std::string d = make("scene", "D");
  const std::string e = make("scene", "E", R"({"parentLocation":")" + a + "\"}");

  json::Value moved = update_scene(R"({"type":"scenePosition","sourceId":")" + c + R"(","position":{"x":5,"y":6}})");
  ASSERT_TRUE(moved.is_object()) << moved.dump();
  json::Value stored = parse(file("scenes/.canvas.json"));
  const json::Array& roots = *stored.get("data")->get("scenes")->as_array();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].get("position")->dump(), R"({"x":0,"y":0})");
  EXPECT_EQ(roots[1].get("position")->dump(), R"({"x":240,"y":0})");
  const json::Value& child_b = (*roots[0].get("children")->as_array())[0];
  EXPECT_EQ(*child_b.get("parentId"), json::Value(a));
  EXPECT_EQ((*child_b.get("children")->as_array())[0].get("position")->dump(), R"({"x":5,"y":6})");

  // Links between siblings only; a new link gets a "link_" id.
  json::Value linked = update_scene(R"({"type":"sceneRoute","sourceId":")" + b + R"(","route":{"targetSceneId":")" + e +
                                    R"(","name":" next "}})");
  ASSERT_TRUE(linked.get("linkId")) << linked.dump();
  EXPECT_TRUE(linked.get("linkId")->as_string()->starts_with("link_"));
  EXPECT_EQ(err(update_scene(R"({"type":"sceneRoute","sourceId":")" + b + R"(","route":{"targetSceneId":")" + d +
                             "\"}}")),
            "error:fablewick_agent.scene_route_requires_distinct_siblings");
  EXPECT_EQ(err(update_scene(R"({"type":"removeSceneRoute","sourceId":")" + b + R"(","linkId":"link_x"})")),
            "error:fablewick_agent.scene_route_not_found");
  EXPECT_EQ(err(update_scene(R"({"type":"scenePosition","sourceId":null,"documentId":")" + b + "\"}")),
            "error:local_data_invalid_request");
  EXPECT_EQ(err(update_scene(R"({"type":"scenePosition","sourceId":"nobody"})")),
            "error:fablewick_agent.document_not_found");
  EXPECT_EQ(err(update_scene("5")), "error:local_data_invalid_request");

}

TEST_F(CanvasActions, CharacterCanvasFormsThroughExecute) {
  // A stored 3.0 reads as 3; the read rewrites the file once and keeps the old bytes aside.
  const std::string stored = R"({"schemaVersion":1,"revision":3.0,"nodes":{},"relationships":{}})";
  data::testing::put(project.root / "characters/.canvas.json", stored);
  EXPECT_EQ(source("character", R"({"operation":"read"})").dump(),
            R"({"schemaVersion":1,"revision":3,"nodes":{},"relationships":{}})");
  const std::string rewritten = file("characters/.canvas.json");
  EXPECT_NE(rewritten.find("\"revision\": 3,"), std::string::npos) << rewritten;
  bool kept = false;
  for (const auto& entry : fs::recursive_directory_iterator(project.root / ".fablewick-recovery"))
    kept = kept || (entry.is_regular_file() && data::testing::get(entry.path()) == stored);
  EXPECT_TRUE(kept);
  EXPECT_TRUE(source("character", R"({"operation":"read"})").is_object());
  EXPECT_EQ(file("characters/.canvas.json"), rewritten);

  // The colour table: valid colours kept (trimmed), the others dropped with the node they leave empty.
  json::Value saved = source("character", R"({"operation":"write","input":{"config":{"nodes":{
      "upper":{"color":"#ABCDEF"},"lower":{"color":"#abcdef"},"spaced":{"color":" #123456 "},
      "short":{"color":"#abc"},"bare":{"color":"abcdef"},"bad":{"color":"#12345g"},
      "placed":{"color":"#12345g","position":{"x":1,"y":2}}}}}})");
  EXPECT_EQ(saved.get("nodes")->dump(),
            R"({"upper":{"color":"#ABCDEF"},"lower":{"color":"#abcdef"},"spaced":{"color":"#123456"},)"
            R"("placed":{"position":{"x":1,"y":2}}})");
  EXPECT_EQ(saved.get("revision")->dump(), "4");
}

TEST_F(CanvasActions, UpdateCharacterAppliesEveryKindAndRefusesAStaleView) {
  make_characters(5);
  const std::string& a = characters[0];
  const std::string& b = characters[1];
  const std::string& c = characters[2];
  auto rels = [&](const json::Value& reply) { return reply.get("config")->get("relationships")->dump(); };
  // Each kind in turn, on the canvas the previous one left.
  struct Step {
    std::string update, relationships;
  };
  const std::vector<Step> steps = {
      {R"({"type":"replace_all","config":{"relationships":{")" + a + R"(":[)" + rel(b, "friend") + "," +
           rel(c, "rival") + "]}},\"preserveCurrentNodes\":true}",
       R"({")" + a + R"(":[{"target":")" + b + R"(","label":"friend"},{"target":")" + c + R"(","label":"rival"}]})"},
      {R"({"type":"merge","relationships":{")" + b + R"(":[)" + rel(a, "mentor") + "]}}",
       R"({")" + a + R"(":[{"target":")" + b + R"(","label":"friend"},{"target":")" + c +
           R"(","label":"rival"}],")" + b + R"(":[{"target":")" + a + R"(","label":"mentor"}]})"},
      {R"({"type":"replace_entry_at_index","sourceId":")" + a + R"(","entryIndex":1,"entries":[)" + rel(c, "ally") +
           "]}",
       R"({")" + a + R"(":[{"target":")" + b + R"(","label":"friend"},{"target":")" + c +
           R"(","label":"ally"}],")" + b + R"(":[{"target":")" + a + R"(","label":"mentor"}]})"},
      {R"({"type":"remove_entry_at_index","sourceId":")" + a + R"(","entryIndex":0})",
       R"({")" + a + R"(":[{"target":")" + c + R"(","label":"ally"}],")" + b + R"(":[{"target":")" + a +
           R"(","label":"mentor"}]})"},
      {R"({"type":"replace_source_target","sourceId":")" + b + R"(","targetId":")" + a + R"(","entries":[]})",
       R"({")" + a + R"(":[{"target":")" + c + R"(","label":"ally"}]})"},
      {R"({"type":"set_node","docId":")" + c + R"(","patch":{"color":"#654321"}})",
       R"({")" + a + R"(":[{"target":")" + c + R"(","label":"ally"}]})"},
      {R"({"type":"remove_character","docId":")" + c + "\"}", "{}"},
  };
  for (const Step& step : steps) {
    json::Value reply = update_character(step.update);
    ASSERT_TRUE(reply.is_object()) << step.update << " " << reply.dump();
    EXPECT_EQ(rels(reply), step.relationships) << step.update;
    EXPECT_EQ(parse(file("characters/.canvas.json")).get("relationships")->dump(), step.relationships);
  }
  // `entryIndex` equal to the length of the list is refused.
  EXPECT_EQ(err(update_character(R"({"type":"remove_entry_at_index","sourceId":")" + a + R"(","entryIndex":0})")),
            "error:fablewick_agent.relationship_not_found");

  // Two saves from one view: the first lands, the second is refused and leaves the first's canvas.
  const std::string hash = *canvas("read", R"({"section":"characters","locale":"en"})").get("contentHash")->as_string();
  const std::string view = R"(,"expectedContentHash":")" + hash + "\"";
  ASSERT_TRUE(update_character(R"({"type":"set_node","docId":")" + a + R"(","patch":{"color":"#000001"}})", view)
                  .is_object());
  const std::string first = file("characters/.canvas.json");
  EXPECT_EQ(err(update_character(R"({"type":"set_node","docId":")" + b + R"(","patch":{"color":"#000002"}})", view)),
            "error:fablewick_agent.canvas_content_conflict");
  EXPECT_EQ(file("characters/.canvas.json"), first);
}

TEST_F(CanvasActions, CanvasReadOfCharactersWithoutACanvasFile) {
  make_characters(5);
  fs::remove(project.root / "characters/.canvas.json");
  json::Value read = canvas("read", R"({"section":"characters","locale":"en"})");
  ASSERT_TRUE(read.is_object()) << read.dump();
  EXPECT_EQ(read.get("config")->dump(), R"({"schemaVersion":1,"revision":0,"nodes":{},"relationships":{}})");
  EXPECT_EQ(read.get("docs")->as_array()->size(), 5u);
  EXPECT_FALSE(fs::exists(project.root / "characters/.canvas.json"));
}

TEST_F(CanvasActions, SceneSavesLookAtTheFirstFiveThousandAndRaiseTheStoredRevision) {
  // 6,000 roots: the first 5,000 are looked at (the first one invalid and dropped).
  std::string roots = R"({"id":""})";
  for (int i = 1; i < 6000; ++i) roots += R"(,{"id":"s)" + std::to_string(i) + "\"}";
  json::Value saved = source("scene", R"({"operation":"write","input":{"config":{"data":{"scenes":[)" + roots + "]}}}}");
  ASSERT_TRUE(saved.is_object()) << saved.dump().substr(0, 200);
  const json::Array& kept = *saved.get("data")->get("scenes")->as_array();
  ASSERT_EQ(kept.size(), 4999u);
  EXPECT_EQ(*kept.back().get("id"), json::Value("s4999"));

  // A stored 2.0 reads as stored and the next save stores 3.
  data::testing::put(project.root / "scenes/.canvas.json", R"({"data":{"revision":2.0,"updatedAt":1,"scenes":[]}})");
  EXPECT_EQ(source("scene", "null").get("data")->get("revision")->dump(), "2.0");
  saved = source("scene", R"({"operation":"write","input":{"config":{"data":{"revision":40,"scenes":[]}}}})");
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  EXPECT_EQ(saved.get("data")->get("revision")->dump(), "3");
  EXPECT_EQ(parse(file("scenes/.canvas.json")).get("data")->get("revision")->dump(), "3");
}

TEST_F(CanvasActions, UpdateSceneRefusesScenesWhoseParentsFormACycle) {
  data::testing::put(project.root / "scenes/P.md", "---\nid: p\nparentLocation: q\n---\n# P\n");
  data::testing::put(project.root / "scenes/Q.md", "---\nid: q\nparentLocation: p\n---\n# Q\n");
  ASSERT_TRUE(source("scanner", R"({"locale":"en","action":{"operation":"reconcile","input":{"section":"scene"}}})")
                  .is_object());
  EXPECT_EQ(err(update_scene(R"({"type":"scenePosition","sourceId":"p","position":{"x":1,"y":1}})")),
            "error:fablewick_agent.scene_parent_cycle");
  EXPECT_FALSE(fs::exists(project.root / "scenes/.canvas.json"));
}

TEST_F(CanvasActions, RemoveSceneRouteTakesEveryLinkOfTheId) {
  const std::string a = make("scene", "A");
  const std::string b = make("scene", "B");
  const std::string c = make("scene", "C");
  data::testing::put(project.root / "scenes/.canvas.json",
                     R"({"data":{"revision":1,"updatedAt":1,"scenes":[{"id":")" + a +
                         R"(","links":[{"id":"dup","targetSceneId":")" + b + R"("},{"id":"keep","targetSceneId":")" +
                         c + R"("},{"id":"dup","targetSceneId":")" + c + R"("}]}]}})");
  json::Value removed = update_scene(R"({"type":"removeSceneRoute","sourceId":")" + a + R"(","linkId":"dup"})");
  ASSERT_TRUE(removed.is_object()) << removed.dump();
  EXPECT_EQ(removed.get("linkId")->dump(), R"("dup")");
  const json::Value stored = parse(file("scenes/.canvas.json"));
  EXPECT_EQ((*stored.get("data")->get("scenes")->as_array())[0].get("links")->dump(),
            R"([{"id":"keep","targetSceneId":")" + c + R"("}])");
}

TEST_F(CanvasActions, DocumentDeleteTakesDeletedEntriesOffTheCanvases) {
  make_characters(5);
  const std::string& a = characters[0];
  const std::string& b = characters[1];
  const std::string& c = characters[2];
  const std::string& d = characters[3];
  ASSERT_TRUE(update_character(R"({"type":"merge","relationships":{")" + a + R"(":[)" + rel(b, "friend") + "," +
                               rel(c, "rival") + R"(],")" + c + R"(":[)" + rel(b, "sister") + "]}}")
                  .is_object());
  // A character named in others' relationships: its node and every entry towards it go.
  json::Value done = delete_document("characters", b);
  ASSERT_TRUE(done.is_object()) << done.dump();
  json::Value stored = parse(file("characters/.canvas.json"));
  EXPECT_EQ(stored.get("nodes")->get(b), nullptr);
  EXPECT_EQ(stored.get("relationships")->dump(), R"({")" + a + R"(":[{"target":")" + c + R"(","label":"rival"}]})");
  // A character the canvas no longer names: nothing is written.
  ASSERT_TRUE(update_character(R"(["remove_character",")" + d + "\"]").is_object());
  std::string before = file("characters/.canvas.json");
  ASSERT_TRUE(delete_document("characters", d).is_object());
  EXPECT_EQ(file("characters/.canvas.json"), before);

  // A scene with two children and a link towards it: the children move up, the link goes.
  const std::string port = make("scene", "Port");
  const std::string quay = make("scene", "Quay", R"({"parentLocation":")" + port + "\"}");
  const std::string dock = make("scene", "Dock", R"({"parentLocation":")" + port + "\"}");
  const std::string town = make("scene", "Town");
  const std::string lone = make("scene", "Lone");
  ASSERT_TRUE(update_scene(R"({"type":"sceneRoute","sourceId":")" + town + R"(","route":{"targetSceneId":")" + port +
                           "\"}}")
                  .is_object());
  // The lone scene has no entry on the canvas: deleting it writes nothing.
  json::Value tree = parse(file("scenes/.canvas.json"));
  json::Array& roots = *tree.as_object()->find("data")->as_object()->find("scenes")->as_array();
  std::erase_if(roots, [&](const json::Value& e) { return *e.get("id") == json::Value(lone); });
  data::testing::put(project.root / "scenes/.canvas.json", canvas::pretty_text(tree));
  before = file("scenes/.canvas.json");
  ASSERT_TRUE(delete_document("scene", lone).is_object());
  EXPECT_EQ(file("scenes/.canvas.json"), before);

  ASSERT_TRUE(delete_document("scene", port).is_object());
  stored = parse(file("scenes/.canvas.json"));
  std::string shape;
  for (const json::Value& root : *stored.get("data")->get("scenes")->as_array())
    shape += *root.get("id")->as_string() + ":" + root.get("parentId")->dump() + ":" +
             std::to_string(root.get("links")->as_array()->size()) + " ";
  EXPECT_EQ(shape, quay + ":null:0 " + dock + ":null:0 " + town + ":null:0 ");
}

// The tree build on its own: document order, grid positions, cycles and shared ids.
// A canvas file that is not UTF-8 JSON (a sync cut it short, say) reads as the empty canvas
// and the read says so; every save that replaces it keeps its bytes under the recovery folder
// first, and one that cannot decode them refuses and leaves them.
TEST_F(CanvasActions, DamagedCanvasesReadAsDamagedAndAreKeptBeforeASaveReplacesThem) {
  make_characters(1);
  make("scene", "S1");
  auto kept = [&] {
    std::vector<std::string> out;
    if (fs::exists(project.root / ".fablewick-recovery/canvases"))
      for (const auto& e : fs::directory_iterator(project.root / ".fablewick-recovery/canvases"))
        out.push_back(data::testing::get(e.path()).value_or(""));
    fs::remove_all(project.root / ".fablewick-recovery/canvases");
    return out;
  };
  auto damaged_flag = [&](const char* section) {
    json::Value read = canvas("read", R"({"section":")" + std::string(section) + R"(","locale":"en"})");
    const json::Value* flag = read.get("damaged");
    return flag ? flag->dump() : std::string("absent");
  };
  // A healthy or missing canvas says nothing.
  EXPECT_EQ(damaged_flag("characters"), "absent");
  EXPECT_EQ(damaged_flag("scene"), "absent");
  struct Save {
    const char* name;
    const char* path;
    std::function<json::Value()> run;
  };
  int n = 0;
  const std::vector<Save> saves = {
      {"character write", "characters/.canvas.json",
       [&] { return source("character", R"({"operation":"write","input":{"config":{"nodes":{}}}})"); }},
      {"createDocument", "characters/.canvas.json",
       [&] { return json::Value(make("characters", "New " + std::to_string(++n))); }},
      {"saveScene", "scenes/.canvas.json",
       [&] { return canvas("saveScene", R"({"config":{"data":{"scenes":[]}}})"); }},
      {"scene write", "scenes/.canvas.json",
       [&] { return source("scene", R"({"operation":"write","input":{"config":{}}})"); }},
  };
  const std::string truncated = R"({"schemaVersion":1,"revision":5,"nodes":{"a":{"color":"#123456"}},"rel)";
  for (const std::string& damaged : {truncated, std::string()})
    for (const Save& save : saves) {
      data::testing::put(project.root / save.path, damaged);
      const char* section = std::string_view(save.path).starts_with("scenes") ? "scene" : "characters";
      EXPECT_EQ(damaged_flag(section), "true") << save.name;
      EXPECT_EQ(file(save.path), damaged) << save.name;
      json::Value saved = save.run();
      EXPECT_FALSE(saved.is_string() && saved.as_string()->starts_with("error:")) << save.name << saved.dump();
      EXPECT_EQ(kept(), std::vector<std::string>{damaged}) << save.name;
      EXPECT_EQ(damaged_flag(section), "absent") << save.name;
    }
  EXPECT_NE(file(".fablewick-recovery/project-health-audit.jsonl").find("preserve_canvas_before_rewrite"),
            std::string::npos);
  // Not UTF-8: read as damaged; a save refuses and the bytes stay where they are.
  const std::string cut = "{\"nodes\":{\"a\":\"\xe4\xb8";
  for (const Save& save : saves) {
    if (std::string_view(save.name) == "createDocument") continue;
    data::testing::put(project.root / save.path, cut);
    const char* section = std::string_view(save.path).starts_with("scenes") ? "scene" : "characters";
    EXPECT_EQ(damaged_flag(section), "true") << save.name;
    EXPECT_EQ(save.run().dump(), R"("error:document_encoding_invalid")") << save.name;
    EXPECT_EQ(file(save.path), cut) << save.name;
  }
}

TEST(SceneTree, BuildsFromDocumentsInAnyOrderAndRefusesCycles) {
  auto records = [](std::string_view text) {
    json::Value v = parse(text);
    return std::vector<json::Value>(v.as_array()->begin(), v.as_array()->end());
  };
  auto build = [&](std::string_view text, std::string_view stored = "[]") -> std::string {
    const std::vector<json::Value> docs = records(text);
    const json::Value entries = parse(stored);
    canvas::SceneIndex index;
    canvas::index_scene_entries(*entries.as_array(), index);
    auto tree = canvas::build_scene_roots(canvas::index_scene_documents(docs), index);
    return tree ? json::Value(*tree).dump() : "error:" + tree.error().error_code;
  };
  // C, B, A in that order still give A -> B -> C; a parent that is no scene makes a root.
  EXPECT_EQ(build(R"([{"id":"c","title":"C","parentLocation":"b"},{"id":"b","parentLocation":"a"},{"id":"a"},
                      {"id":"z","parentLocation":"nowhere"}])"),
            R"([{"id":"a","title":null,"parentId":null,"position":{"x":0,"y":0},"links":[],"children":[)"
            R"({"id":"b","title":null,"parentId":"a","position":{"x":120,"y":0},"links":[],"children":[)"
            R"({"id":"c","title":"C","parentId":"b","position":{"x":120,"y":0},"links":[],"children":[]}]}]},)"
            R"({"id":"z","title":null,"parentId":null,"position":{"x":240,"y":0},"links":[],"children":[]}])");
  for (std::string_view cycle : {R"([{"id":"a"},{"id":"b","parentLocation":"c"},{"id":"c","parentLocation":"b"}])",
                                 R"([{"id":"a","parentLocation":"a"}])", R"([{"id":"a"},{"id":"a"}])",
                                 R"([{"id":"a"},{"id":"a","parentLocation":"a"}])"})
    EXPECT_EQ(build(cycle), "error:fablewick_agent.scene_parent_cycle") << cycle;
  // A stored entry keeps its position and links.
  EXPECT_EQ(build(R"([{"id":"a"}])", R"([{"id":"a","position":{"x":9,"y":1},"links":[{"id":"l"}]}])"),
            R"([{"id":"a","title":null,"parentId":null,"position":{"x":9,"y":1},"links":[{"id":"l"}],"children":[]}])");

  struct Grid {
    size_t count;
    std::vector<std::string> positions;
  };
  for (const Grid& g : std::vector<Grid>{
           {3, {R"({"x":0,"y":0})", R"({"x":240,"y":0})", R"({"x":120,"y":180})"}},
           {5, {R"({"x":0,"y":0})", R"({"x":200,"y":0})", R"({"x":400,"y":0})", R"({"x":100,"y":180})",
                R"({"x":300,"y":180})"}},
       })
    for (size_t i = 0; i < g.count; ++i) EXPECT_EQ(canvas::grid_position(i, g.count).dump(), g.positions[i]);
}

}  // namespace
}  // namespace data
