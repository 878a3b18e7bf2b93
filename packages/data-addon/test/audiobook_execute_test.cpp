// The audio operation through execute: the script operations, their refusals, the repairs of
// the manifest and registry (each leaving a kept copy), the voice catalog and clear.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audiobook/audio_ops.h"
#include "audiobook/script_store.h"
#include "audiobook/voice_catalog.h"
#include "base/shared_read_mode.h"
#include "documents_support.h"

namespace data {
namespace {

namespace fs = std::filesystem;

class Audiobooks : public test::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
  }
  json::Value audio(std::string_view operation, std::string_view input = "null") {
    return value_of(test::action("audio", test::action(operation, input)));
  }
  std::string str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->as_string() ? *m->as_string() : std::string("<none>");
  }
  json::Value create(std::string_view title, std::string_view content) {
    return audio("create", R"({"title":)" + test::quoted(title) + R"(,"initialContent":)" + test::quoted(content) + "}");
  }
  // Files kept aside under the recovery folder for audiobook repairs.
  std::vector<std::string> kept() {
    std::vector<std::string> out;
    fs::path folder = fs::path(root()) / ".fablewick-recovery/audiobooks";
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(test::read_text(e.path().string()));
    std::sort(out.begin(), out.end());
    return out;
  }
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  void chapter(std::string_view id, std::string_view title) {
    std::string file = "chapters/" + std::string(id) + ".md";
    put(file, "---\nid: " + std::string(id) + "\n---\n# " + std::string(title) + "\n\nText.\n");
    exec_sql("INSERT INTO chapter_cache(id, filename, title, word_count, sort_order, volume_name, file_mtime, "
             "content_hash, created_at, updated_at) VALUES ('" + std::string(id) + "', '" + file +
             "', 'T', 1, 1, NULL, 1, 'h', 5, 6)");
  }
};

TEST_F(Audiobooks, ListWithoutAudiobooksWritesNothing) {
  EXPECT_EQ(audio("list").dump(), R"({"ok":true,"docs":[]})");
  EXPECT_FALSE(exists("audiobooks"));
  EXPECT_FALSE(exists(".fablewick-recovery/audiobooks"));
}

TEST_F(Audiobooks, CreateReadAndSave) {
  json::Value made = create(" Night ", "[Alice] Hello.\n\n[SFX] Door");
  const json::Value* doc = made.get("doc");
  ASSERT_NE(doc, nullptr) << made.dump();
  EXPECT_EQ(str(*doc, "content"), "# Night\n\n[ALICE] Hello.\n\n[SFX] Door\n");
  std::string written = get("audiobooks/Night.md");
  EXPECT_EQ(written, str(*doc, "content"));
  EXPECT_EQ(str(made, "contentHash"), sha256_tagged_hex(written));
  const json::Array& blocks = *doc->get("blocks")->as_array();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(str(blocks[0], "id"), "script-line-0001");
  EXPECT_EQ(blocks[0].get("speechTextHashes")->dump(), "[\"" + sha256_hex("Hello.") + "\"]");
  EXPECT_EQ(blocks[1].get("speechTextHashes"), nullptr);  // sfx carries no speech parts
  std::string id = str(*doc->get("summary"), "id");
  EXPECT_EQ(id.size(), 26u);

  json::Value second = create("Night", "");
  EXPECT_EQ(str(*second.get("doc")->get("summary"), "title"), "Night 2");
  EXPECT_EQ(str(*second.get("doc")->get("summary"), "file"), "Night 2.md");
  EXPECT_TRUE(exists("audiobooks/Night 2.md"));

  EXPECT_EQ(audio("read", R"({"id":"nope","commitIdentity":false})").dump(), R"({"ok":false,"errorCode":"not_found"})");
  json::Value read = audio("read", R"({"id":")" + id + R"(","commitIdentity":false})");
  EXPECT_EQ(str(read, "contentHash"), sha256_tagged_hex(written));

  // A block added by hand is pending until a committing read records it.
  put("audiobooks/Night.md", written + "\n[Bob] Late.\n");
  std::string registry = get("audiobooks/.audio-blocks.json");
  EXPECT_EQ(audio("readIdentified", R"({"id":")" + id + R"("})").dump(), R"({"ok":true,"identityPending":true})");
  EXPECT_EQ(get("audiobooks/.audio-blocks.json"), registry);
  EXPECT_FALSE(exists(".fablewick-recovery/audiobooks"));
  json::Value committed = audio("read", R"({"id":")" + id + R"(","commitIdentity":true})");
  EXPECT_EQ(committed.get("doc")->get("blocks")->as_array()->size(), 3u);
  EXPECT_NE(get("audiobooks/.audio-blocks.json"), registry);
  json::Value identified = audio("readIdentified", R"({"id":")" + id + R"("})");
  EXPECT_EQ(identified.dump(), committed.dump());

  std::string save_prefix = R"({"id":")" + id + R"(","content":)";
  EXPECT_EQ(audio("save", save_prefix + R"("[A] x","expectedContentHash":"sha256:00"})").dump(),
            R"({"ok":false,"errorCode":"conflict"})");
  std::string current = str(identified, "contentHash");
  json::Value renamed =
      audio("save", save_prefix + R"("# Dawn\n\n[Alice] Hello.","expectedContentHash":)" + test::quoted(current) + "}");
  EXPECT_EQ(renamed.get("titleChange")->dump(), R"({"before":"Night","after":"Dawn"})");
  std::string last_key = renamed.as_object()->begin()[renamed.as_object()->size() - 1].key;
  EXPECT_EQ(last_key, "titleChange");
  EXPECT_FALSE(exists("audiobooks/Night.md"));
  EXPECT_EQ(get("audiobooks/Dawn.md"), "# Dawn\n\n[ALICE] Hello.\n");
  // The block kept its id through the rename.
  EXPECT_EQ(str((*renamed.get("doc")->get("blocks")->as_array())[0], "id"), "script-line-0001");

  // Listing drops a script whose file was removed by hand, then writes nothing more; until
  // then a read of it finds nothing.
  fs::remove(fs::path(root()) / "audiobooks/Night 2.md");
  std::string second_id = str(*second.get("doc")->get("summary"), "id");
  EXPECT_EQ(audio("read", R"({"id":")" + second_id + R"(","commitIdentity":false})").dump(),
            R"({"ok":false,"errorCode":"not_found"})");
  json::Value listed = audio("list");
  ASSERT_EQ(listed.get("docs")->as_array()->size(), 1u);
  std::string manifest = get("audiobooks/.audio.yaml");
  audio("list");
  EXPECT_EQ(get("audiobooks/.audio.yaml"), manifest);
}

TEST_F(Audiobooks, RenameSetSourceAndConvert) {
  json::Value made = create("Night", "[A] one");
  std::string id = str(*made.get("doc")->get("summary"), "id");
  std::string rename = R"({"id":")" + id + R"(","title":"Day","expectedTitle":)";
  EXPECT_EQ(audio("rename", rename + R"(" Night "})").dump(), R"({"ok":false,"errorCode":"conflict"})");
  json::Value renamed = audio("rename", rename + R"("Night"})");
  EXPECT_EQ(str(*renamed.get("doc")->get("summary"), "file"), "Day.md");

  chapter("c1", "Chapter One");
  std::string set = R"({"id":")" + id + R"(","chapterId":"c1","expectedSourceChapterId":null})";
  std::string before = get("audiobooks/Day.md");
  json::Value linked = audio("setSource", set);
  EXPECT_EQ(str(*linked.get("doc")->get("summary"), "sourceChapterTitle"), "Chapter One");
  EXPECT_EQ(str(linked, "contentHash"), sha256_tagged_hex(before));
  EXPECT_EQ(get("audiobooks/Day.md"), before);
  EXPECT_EQ(audio("setSource", set).dump(), R"({"ok":false,"errorCode":"conflict"})");
  EXPECT_EQ(audio("setSource", R"({"id":")" + id + R"(","chapterId":"zz"})").dump(),
            R"({"ok":false,"errorCode":"not_found"})");

  // A title that is empty after trimming fails before anything is staged: no "mutated".
  EXPECT_EQ(create("  ", "[A] x").dump(),
            R"({"ok":false,"errorCode":"write_failed","message":"local_data_invalid_request"})");
  // A save that renders to the stored text under the same title writes neither the script
  // nor the manifest.
  std::string manifest = get("audiobooks/.audio.yaml");
  json::Value same = audio("save", R"({"id":")" + id + R"(","content":"[A]   one"})");
  EXPECT_EQ(same.get("titleChange"), nullptr);
  EXPECT_EQ(get("audiobooks/.audio.yaml"), manifest);
  EXPECT_EQ(get("audiobooks/Day.md"), before);

  json::Value converted = audio("convert", R"({"chapterId":"c1","content":"[B] two"})");
  EXPECT_EQ(str(*converted.get("doc")->get("summary"), "title"), "Chapter One");
  EXPECT_EQ(audio("convert", R"({"chapterId":"c1","content":"  "})").dump(),
            R"({"ok":false,"errorCode":"invalid_content"})");

  // Without the project database the two that need it are refused.
  auto nested = source::deserialize_audio_action(*json::parse(R"({"operation":"convert","input":{"chapterId":"c1","content":"x"}})"));
  ASSERT_TRUE(nested);
  auto refused = audio::run_action(root(), nullptr, *nested);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->dump(),
            R"({"ok":false,"errorCode":"write_failed","message":"local_data_project_scope_required"})");
  auto clear = source::deserialize_audio_action(*json::parse(R"({"operation":"clear"})"));
  EXPECT_EQ(audio::run_action(root(), nullptr, *clear).error().error_code, "local_data_project_scope_required");
}

TEST_F(Audiobooks, TitleExpandAndUnbuiltOperations) {
  EXPECT_EQ(plain_source(test::action("audio", test::action("title", R"({"content":"# A very long title","maxLength":6})")))
                .dump(),
            R"({"ok":true,"value":"A very"})");
  std::string long_text = std::string(999, 'a') + ". " + std::string(999, 'b') + ". " + std::string(500, 'c');
  json::Value parts = plain_source(test::action(
      "audio", test::action("expand", R"({"blocks":[{"id":"X","type":"narration","text":)" + test::quoted(long_text) + "}]}")));
  std::vector<std::string> ids;
  for (const json::Value& b : *parts.get("value")->as_array()) ids.push_back(*b.get("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"X-1", "X-2", "X-3"}));
  EXPECT_EQ(value_of(test::action("audio", test::action("prepareDelete", R"({"id":"x"})"))).dump(),
            R"({"ok":false,"errorCode":"not_found"})");
  EXPECT_EQ(value_of(test::action("audio", test::action("reorder", R"({"ids":[],"expectedIds":[]})"))).dump(),
            R"({"ok":true,"docs":[]})");
  for (std::string_view input : {R"({"operation":"list","input":{}})", R"({"operation":"clear","input":[]})"})
    EXPECT_EQ(code_of(test::action("audio", input)), "local_data_invalid_request") << input;
  EXPECT_EQ(value_of(test::action("audio", R"({"operation":"list","input":null})")).dump(), R"({"ok":true,"docs":[]})");
  EXPECT_EQ(code_of(test::action("audio", test::action("read", R"({"id":"s","commitIdentity":"true"})"))),
            "local_data_invalid_request");
  json::Value repeated = source(test::action(
      "audio", test::action("save", R"({"id":"s1","content":"x","expectedContentHash":null,"expectedContentHash":"h"})")));
  EXPECT_NE(repeated.dump().find("duplicate field `expectedContentHash`"), std::string::npos) << repeated.dump();
}

TEST_F(Audiobooks, ManifestRepairsKeepTheOriginal) {
  struct Case {
    std::string stored;
    std::string titles;  // the listed titles, joined with "|"
  };
  put("audiobooks/a.md", "# A\n\n[A] a\n");
  put("audiobooks/b.md", "# B\n\n[B] b\n");
  const std::string item_a = R"({"id":"1","title":"","file":"a.md","createdAt":1000,"updatedAt":2000})";
  const std::vector<Case> cases = {
      // Integer times are rewritten as floats.
      {R"({"items":[)" + item_a + "]}", "a"},
      // An item in a folder is dropped; a repeated file keeps the first.
      {R"({"items":[{"id":"x","file":"a/b.md"},)" + item_a + R"(,{"id":"2","file":"a.md"}]})", "a"},
      // A byte-order mark and YAML syntax are read, then rewritten as JSON text.
      {"\xEF\xBB\xBFitems:\n  - id: '1'\n    file: a.md\n    title: Alpha\n  - id: '2'\n    file: b.md\n", "Alpha|b"},
      // Unreadable text is the empty manifest.
      {"items: [", ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(fs::path(root()) / ".fablewick-recovery/audiobooks");
    put("audiobooks/.audio.yaml", c.stored);
    json::Value listed = audio("list");
    std::string titles;
    for (const json::Value& d : *listed.get("docs")->as_array()) titles += (titles.empty() ? "" : "|") + str(d, "title");
    EXPECT_EQ(titles, c.titles) << c.stored;
    EXPECT_EQ(kept(), std::vector<std::string>{c.stored}) << c.stored;
    std::string rewritten = get("audiobooks/.audio.yaml");
    EXPECT_EQ(rewritten.find('\xEF'), std::string::npos);
    if (!c.titles.empty()) {
      EXPECT_NE(rewritten.find(".0"), std::string::npos) << rewritten;
    }
    // The normal form is read again without a rewrite.
    audio("list");
    EXPECT_EQ(get("audiobooks/.audio.yaml"), rewritten);
    EXPECT_EQ(kept().size(), 1u);
  }
  // The manifest text of an empty list and of one item, as stored.
  EXPECT_EQ(*audio::encode_audio_manifest({}), "{\n  \"items\": []\n}\n");
  put("audiobooks/.audio.yaml", R"({"items":[)" + item_a + "]}");
  audio("list");
  EXPECT_EQ(get("audiobooks/.audio.yaml"),
            "{\n  \"items\": [\n    {\n      \"id\": \"1\",\n      \"title\": \"a\",\n      \"file\": \"a.md\",\n"
            "      \"relativePath\": \"audiobooks/a.md\",\n      \"sourceChapterId\": null,\n"
            "      \"sourceChapterTitle\": null,\n      \"createdAt\": 1000.0,\n      \"updatedAt\": 2000.0\n    }\n"
            "  ]\n}\n");
}

TEST_F(Audiobooks, RegistryRepairsKeepTheOriginal) {
  put("audiobooks/.audio.yaml", "{\n  \"items\": []\n}\n");
  const std::string hash(64, 'a');
  struct Case {
    std::string stored;
    std::string expected_blocks;  // id:ordinal of the kept anchors
  };
  const std::vector<Case> cases = {
      {R"({"docs":{"s":{"updatedAt":1,"blocks":[{"id":"b1","type":"Narration","textHash":")" + hash +
           R"("},{"id":"b2","type":"sfx","textHash":")" + hash + R"("}]}}})",
       "b2:2"},
      {"\xEF\xBB\xBF" R"({"docs":{"s":{"updatedAt":1.0,"blocks":[{"id":"b1","type":"sfx","character":null,"textHash":")" +
           hash + R"(","ordinal":1.0}]}}})",
       "b1:1"},
      {R"({"docs":{"s":{"blocks":[{"id":"b1","type":"music","textHash":")" + hash.substr(1) + R"("}]}}})", ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(fs::path(root()) / ".fablewick-recovery/audiobooks");
    put("audiobooks/.audio-blocks.json", c.stored);
    audio::Registry registry = *audio::write_blocks_registry_if_changed(root());
    std::string got;
    for (const audio::Anchor& a : registry.docs["s"].blocks)
      got += a.id + ":" + std::to_string(static_cast<int>(a.ordinal));
    EXPECT_EQ(got, c.expected_blocks) << c.stored;
    EXPECT_EQ(kept(), std::vector<std::string>{c.stored});
    std::string rewritten = get("audiobooks/.audio-blocks.json");
    EXPECT_TRUE(rewritten.starts_with("{\n  \"docs\": {")) << rewritten;
    EXPECT_TRUE(rewritten.ends_with("}\n"));
    (void)audio::write_blocks_registry_if_changed(root());
    EXPECT_EQ(get("audiobooks/.audio-blocks.json"), rewritten);
  }
  EXPECT_EQ(*audio_blocks::write_pretty_json({}), "{\n  \"docs\": {}\n}");
}

// Identified reads of a script the registry already describes change no byte of it, in the
// form a committing read writes and in a repair's (with its final line feed); an edit is
// matched against the recorded ids, those of the untouched blocks kept.
TEST_F(Audiobooks, IdentifiedReadsKeepTheRegistryAndTheIdsOfUntouchedBlocks) {
  std::string content;
  for (int i = 0; i < 40; ++i) content += (i % 3 ? "[NARRATOR] Line " : "[Anna] Line ") + std::to_string(i) + ".\n\n";
  content += "[NARRATOR] Yes.\n\n[NARRATOR] Yes.";
  json::Value made = create("Night", content);
  std::string id = str(*made.get("doc")->get("summary"), "id");
  auto read = [&] { return audio("read", R"({"id":")" + id + R"(","commitIdentity":true})"); };
  auto ids = [&](const json::Value& reply) {
    std::vector<std::string> out;
    for (const json::Value& b : *reply.get("doc")->get("blocks")->as_array()) out.push_back(str(b, "id"));
    return out;
  };
  std::vector<std::string> first = ids(read());
  ASSERT_EQ(first.size(), 42u);
  const std::string stored = get("audiobooks/.audio-blocks.json");
  json::Value again = read();
  EXPECT_EQ(ids(again), first);
  EXPECT_EQ(get("audiobooks/.audio-blocks.json"), stored);
  put("audiobooks/.audio-blocks.json", stored + "\n");
  EXPECT_EQ(read().dump(), again.dump());
  EXPECT_EQ(get("audiobooks/.audio-blocks.json"), stored + "\n");
  EXPECT_FALSE(exists(".fablewick-recovery/audiobooks"));

  // A block put first and one changed in the middle: every other block keeps its id; the
  // changed one, no longer at its recorded position either, takes a new one.
  std::string script = get("audiobooks/Night.md");
  size_t at = script.find("[ANNA] Line 21.");
  ASSERT_NE(at, std::string::npos);
  script.replace(at, 15, "[ANNA] Changed.");
  script.insert(script.find("\n\n") + 2, "[SFX] Door\n\n");
  put("audiobooks/Night.md", script);
  std::vector<std::string> edited = ids(read());
  ASSERT_EQ(edited.size(), 43u);
  EXPECT_TRUE(edited[0].starts_with("script-block-")) << edited[0];
  EXPECT_TRUE(edited[22].starts_with("script-block-")) << edited[22];
  for (size_t i = 0; i < first.size(); ++i)
    if (i != 21) {
      EXPECT_EQ(edited[i + 1], first[i]) << i;
    }
  EXPECT_NE(get("audiobooks/.audio-blocks.json"), stored + "\n");
  EXPECT_EQ(ids(read()), edited);
}

// The identified reply's text, as execute hands it over, is the reply tree of the stored
// script written compact: its ids those the registry now records, its content the script
// rendered again, its hash the stored file's; after a repair of the registry as well.
TEST_F(Audiobooks, IdentifiedReplyTextIsTheTreeOfTheStoredScript) {
  std::string content = "[Anna] Caf\xC3\xA9 \"quoted\" back\\slash\ttab\n\n[SFX|ECHO] Door\n\n[MUSIC] \xE2\x99\xAA\n\n"
                        "[NARRATOR] \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x80\x82 \xF0\x9F\x93\x96\n\n";
  for (int i = 0; i < 60; ++i) content += "[NARRATOR] A long line, sentence " + std::to_string(i) + ". ";
  content += "\n\n[Bob] Yes.";
  json::Value made = create("Caf\xC3\xA9", content);
  const std::string id = str(*made.get("doc")->get("summary"), "id");
  const std::string request = R"({"scope":)" + scope() +
                              R"(,"command":{"operation":"source","action":{"operation":"audio","input":)"
                              R"({"operation":"read","input":{"id":")" + id + R"(","commitIdentity":true}}}}})";
  auto expected = [&] {
    std::vector<audio::Summary> items = *audio::write_audio_manifest_if_changed(root(), false);
    auto it = std::find_if(items.begin(), items.end(), [&](const audio::Summary& s) { return s.id == id; });
    EXPECT_NE(it, items.end());
    auto file = *audio::read_script_file(root(), it->relative_path);
    audio::Registry registry = *audio::write_blocks_registry_if_changed(root());
    std::vector<audio::Block> blocks =
        audio::assign_block_ids(audio::parse_script_blocks(file->text), registry.docs[id].blocks);
    json::Value tree = audio::summarize_speech_parts(*it, audio::render_script_text(it->title, blocks), blocks);
    tree.as_object()->insert("contentHash", json::Value(sha256_tagged_hex(file->text)));
    return R"({"ok":true,"value":)" + tree.dump() + "}";
  };
  // The script file as another program leaves it: `from` replaced by `to` (the fingerprints of
  // a script read before are not those of an edited one, however small the edit).
  auto edit_script = [&](std::string_view from, std::string_view to) {
    std::vector<audio::Summary> items = *audio::write_audio_manifest_if_changed(root(), false);
    auto it = std::find_if(items.begin(), items.end(), [&](const audio::Summary& s) { return s.id == id; });
    ASSERT_NE(it, items.end());
    const std::string path = *audio::resolve_script_path(root(), it->relative_path);
    std::string text = test::read_text(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    test::write_text(path, text);
  };
  struct Case {
    std::string name;
    std::optional<std::string> registry;  // written before the read
    std::string from, to;                 // an edit of the script file before the read
  };
  const std::vector<Case> cases = {
      {"recorded by the read", std::nullopt, "", ""},
      {"read again", std::nullopt, "", ""},
      {"a registry to repair", "\xEF\xBB\xBF" + get("audiobooks/.audio-blocks.json"), "", ""},
      {"a damaged registry", std::string("{\"docs\": ["), "", ""},
      {"one letter of a long block changed", std::nullopt, "sentence 17.", "sentence 71."},
      {"the speaker changed alone", std::nullopt, "[BOB]", "[BIB]"},
      {"a block of music spoken", std::nullopt, "[MUSIC]", "[Mario]"},
      {"the script as it was", std::nullopt, "sentence 71.", "sentence 17."},
      {"every edit undone", std::nullopt, "[Mario]", "[MUSIC]"},
      {"last speaker back", std::nullopt, "[BIB]", "[BOB]"},
      {"a block repeated", std::nullopt, "[BOB] Yes.", "[BOB] Yes.\n\n[BOB] Yes."},
      {"two blocks swapped", std::nullopt, "[SFX|ECHO] Door\n\n[MUSIC] \xE2\x99\xAA",
       "[MUSIC] \xE2\x99\xAA\n\n[SFX|ECHO] Door"},
      {"a block dropped", std::nullopt, "[MUSIC] \xE2\x99\xAA\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registry) put("audiobooks/.audio-blocks.json", *c.registry);
    if (!c.from.empty()) edit_script(c.from, c.to);
    const std::string reply = execute_with_retry(session_.state(), request, std::nullopt);
    EXPECT_EQ(reply, expected());
  }
  EXPECT_FALSE(kept().empty());
  // Under another title (the manifest as another program leaves it), the script read again as
  // it was read last is rendered under that title.
  std::string manifest = get("audiobooks/.audio.yaml");
  const std::string titled = "\"title\": \"Caf\xC3\xA9\"";
  ASSERT_NE(manifest.find(titled), std::string::npos);
  manifest.replace(manifest.find(titled), titled.size(), "\"title\": \"Night\"");
  put("audiobooks/.audio.yaml", manifest);
  EXPECT_EQ(execute_with_retry(session_.state(), request, std::nullopt), expected());
  // The ids left by the edits are not those of a fresh parse; with the registry emptied, the
  // script read again as it was read last takes the ids of its parse, in order.
  put("audiobooks/.audio-blocks.json", "{\"docs\": {}}");
  const std::string reply = execute_with_retry(session_.state(), request, std::nullopt);
  EXPECT_EQ(reply, expected());
  json::Value blocks = *json::parse(reply);
  const json::Array& listed = *blocks.get("value")->get("doc")->get("blocks")->as_array();
  for (size_t i = 0; i < listed.size(); ++i) {
    char line[40];
    std::snprintf(line, sizeof line, "script-line-%04zu", i + 1);
    EXPECT_EQ(str(listed[i], "id"), line);
  }
}

// An identified read takes the registry as it is stored now, whatever a read before it took:
// another program's registry of the same length, written within the same moment, gives its
// ids; the registry as it was gives the old ones back, also after one in another form.
TEST_F(Audiobooks, IdentifiedReadsTakeTheRegistryAsStoredNow) {
  std::string content;
  for (int i = 0; i < 12; ++i) content += "[NARRATOR] Line " + std::to_string(i) + ".\n\n";
  json::Value made = create("Night", content);
  std::string id = str(*made.get("doc")->get("summary"), "id");
  auto first_id = [&] {
    json::Value reply = audio("read", R"({"id":")" + id + R"(","commitIdentity":true})");
    return str((*reply.get("doc")->get("blocks")->as_array())[0], "id");
  };
  const std::string original = first_id();
  const std::string stored = get("audiobooks/.audio-blocks.json");
  ASSERT_NE(stored.find(original), std::string::npos);
  std::string foreign = original;
  foreign.back() = foreign.back() == 'Z' ? 'Y' : 'Z';
  std::string replaced = stored;
  replaced.replace(replaced.find(original), original.size(), foreign);
  struct Case {
    std::string name;
    std::string registry;
    std::string expected_id;
    std::string kept_after;  // the registry once read
  };
  const std::vector<Case> cases = {
      {"another program's", replaced, foreign, replaced},
      {"as it was", stored, original, stored},
      {"the other again", replaced, foreign, replaced},
      {"in another form", stored + "\n\n", original, stored + "\n\n"},
      {"as it was again", stored, original, stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("audiobooks/.audio-blocks.json", c.registry);
    EXPECT_EQ(first_id(), c.expected_id);
    EXPECT_EQ(get("audiobooks/.audio-blocks.json"), c.kept_after);
  }
}

TEST_F(Audiobooks, SharedReadRepairIsRefusedThenRetried) {
  create("Night", "[A] one");
  fs::remove(fs::path(root()) / "audiobooks/Night.md");
  std::string manifest = get("audiobooks/.audio.yaml");
  auto nested = source::deserialize_audio_action(*json::parse(R"({"operation":"list"})"));
  {
    SharedReadModeScope shared;
    auto refused = audio::run_action(root(), nullptr, *nested);
    ASSERT_FALSE(refused) << refused->dump();
    EXPECT_EQ(refused.error().error_code, "local_data_shared_read_write_refused");
  }
  EXPECT_EQ(get("audiobooks/.audio.yaml"), manifest);
  // Through execute the request runs again with exclusive access and drops the entry.
  EXPECT_EQ(audio("list").dump(), R"({"ok":true,"docs":[]})");

  struct Case {
    json::Value details;
    bool passes;
  };
  const std::vector<Case> cases = {
      {*json::parse(R"({"sqliteCode":264})"), true},  {*json::parse(R"({"sqliteCode":1032})"), true},
      {*json::parse(R"({"sqliteCode":8})"), true},    {*json::parse(R"({"sqliteCode":5})"), false},
      {*json::parse(R"({"sqliteCode":"8"})"), false}, {json::Value(), false},
  };
  for (const Case& c : cases) {
    DataError e("local_data_sqlite_failed", std::nullopt,
                c.details.is_null() ? std::nullopt : std::optional<json::Value>(c.details));
    EXPECT_EQ(audio::passes_as_data_error(e), c.passes) << c.details.dump();
  }
  EXPECT_EQ(audio::error_reply(DataError("project_file_damaged", "bad"), false).dump(),
            R"({"ok":false,"errorCode":"project_file_damaged","message":"project_file_damaged:bad"})");
  EXPECT_EQ(audio::error_reply(DataError("project_source_changed"), true).dump(),
            R"({"ok":false,"errorCode":"write_failed","message":"project_source_changed","mutated":true})");
}

constexpr std::string_view kVoiceA = "123e4567-e89b-42d3-a456-426614174000";
constexpr std::string_view kVoiceB = "223e4567-e89b-42d3-a456-426614174000";

std::string voice_record(std::string_view id, std::string_view extra = "", int duration = 12000,
                         std::string_view format = "wav") {
  return R"({"id":")" + std::string(id) + R"(","locale":"en-US","reference":{"format":")" + std::string(format) +
         R"(","sha256":")" + std::string(64, 'a') + R"(","sizeBytes":100,"durationMs":)" + std::to_string(duration) +
         "}" + std::string(extra) + "}";
}

TEST(AudiobookVoiceCatalog, NormalFormOfRecords) {
  struct Case {
    std::string record;
    std::string kept;  // the normalised record's text, or "" when it is dropped
  };
  const std::string ref = R"("reference":{"format":"wav","sha256":")" + std::string(64, 'a') +
                          R"(","sizeBytes":100,"durationMs":)";
  const std::string head = R"({"id":")" + std::string(kVoiceA) + R"(","name":")" + std::string(kVoiceA) +
                           R"(","locale":"en-US","createdAt":0,)";
  const std::vector<Case> cases = {
      {voice_record(kVoiceA, R"(,"extra":1,"name":"  Ann  ")"),
       R"({"id":")" + std::string(kVoiceA) + R"(","name":"Ann","locale":"en-US","createdAt":0,)" + ref + "12000}}"},
      {voice_record(kVoiceA, "", 9999), ""},
      {voice_record(kVoiceA, "", 10000), head + ref + "10000}}"},
      {voice_record(kVoiceA, R"(,"createdAt":1.5)"), head + ref + "12000}}"},
      {voice_record(kVoiceA, R"(,"createdAt":9007199254740991)"),
       R"({"id":")" + std::string(kVoiceA) + R"(","name":")" + std::string(kVoiceA) +
           R"(","locale":"en-US","createdAt":9007199254740991,)" + ref + "12000}}"},
      {voice_record(kVoiceA, R"(,"description":")" + std::string(501, 'd') + "\""), head + ref + "12000}}"},
      {voice_record(kVoiceA, R"(,"designedFrom":{"instructions":"i","text":"t"})", 30001), ""},
      {voice_record(kVoiceA, R"(,"generatedFrom":{"voiceCatalogId":")" + std::string(kVoiceB) + R"(","audioSha256":")" +
                                 std::string(64, 'b') + "\"}",
                    20000, "mp3"),
       ""},
      {voice_record(kVoiceA, R"(,"designedFrom":{"instructions":"i","text":"t","tier":"pro"})", 20000), ""},
      {voice_record(kVoiceA, R"(,"designedFrom":{"instructions":"i","text":"t","changedFrom":{"name":"n"}})", 20000), ""},
      {voice_record(kVoiceA, R"(,"designedFrom":{"instructions":" i ","text":"t","tier":null})", 20000),
       head + ref + R"(20000},"designedFrom":{"instructions":"i","text":"t"}})"},
      // A downloaded origin wins over a designed one and lifts the duration rules.
      {voice_record(kVoiceA,
                    R"(,"designedFrom":{"x":1},"downloadedFrom":{"pageUrl":"https://a","resourceUrl":"http://b","title":"","downloadedAt":5})",
                    5000, "mp3"),
       R"({"id":")" + std::string(kVoiceA) + R"(","name":")" + std::string(kVoiceA) +
           R"(","locale":"en-US","createdAt":0,"reference":{"format":"mp3","sha256":")" + std::string(64, 'a') +
           R"(","sizeBytes":100,"durationMs":5000},"downloadedFrom":{"pageUrl":"https://a","resourceUrl":"http://b","title":"","downloadedAt":5}})"},
  };
  for (const Case& c : cases) {
    auto normal = voice::normalize_voice(*json::parse(c.record));
    EXPECT_EQ(normal ? normal->dump() : std::string(), c.kept) << c.record;
  }
  auto with = [](std::string_view key, std::string_view value) {
    json::Value v = *json::parse(voice_record(kVoiceA));
    json::Value* ref = v.as_object()->find("reference");
    (*ref->as_object())[key] = *json::parse(value);
    return voice::normalize_voice(v).has_value();
  };
  EXPECT_TRUE(with("sizeBytes", "20971520"));
  EXPECT_FALSE(with("sizeBytes", "20971521"));
  EXPECT_FALSE(with("sizeBytes", "0"));
  EXPECT_TRUE(with("sizeBytes", "1000.0"));
  EXPECT_FALSE(with("sha256", "\"" + std::string(63, 'a') + "A\""));
}

TEST(AudiobookVoiceCatalog, AtMostAThousandVoices) {
  // An invalid record does not count towards the limit; the 1001st valid one is left out.
  json::Array voices;
  voices.push_back(*json::parse(voice_record(kVoiceA, "", 9999)));
  for (int i = 0; i < 1001; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    voices.push_back(*json::parse(voice_record(id)));
  }
  json::Object catalog;
  catalog.insert("voices", json::Value(std::move(voices)));
  catalog.insert("roleBindings", *json::parse(R"({"late":"000003e8-0000-4000-8000-000000000000",)"
                                              R"("first":"00000000-0000-4000-8000-000000000000"})"));
  json::Value library = voice::normalize_voice_catalog(json::Value(std::move(catalog)));
  const json::Array& kept = *library.get("voices")->as_array();
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(*kept.back().get("id")->as_string(), "000003e7-0000-4000-8000-000000000000");
  EXPECT_EQ(library.get("roleBindings")->dump(), R"({"first":"00000000-0000-4000-8000-000000000000"})");
  EXPECT_EQ(voice::normalize_voice_catalog(json::Value("x")).dump(),
            R"({"voices":[],"roleBindings":{},"characterBindings":{}})");
}

TEST_F(Audiobooks, VoiceCatalogLibraryAndClear) {
  std::string b_upper(kVoiceB);
  for (char& ch : b_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string stored = "\xEF\xBB\xBF" R"({"voices":[)" + voice_record(kVoiceA) + "," + voice_record(kVoiceA) + "," +
                       voice_record(b_upper) + R"(],"roleBindings":{"NARRATOR":")" + std::string(kVoiceA) +
                       R"(","":")" + std::string(kVoiceA) + R"(","X":")" + std::string(kVoiceB) +
                       R"("},"characterBindings":{"Ann":")" + b_upper + R"("}})";
  put("audiobooks/.voices/index.json", stored);
  auto read = voice::read_voice_catalog(root());
  ASSERT_TRUE(read) << read.error().error_code;
  EXPECT_EQ(read->library.get("voices")->as_array()->size(), 2u);
  EXPECT_EQ(read->library.get("roleBindings")->dump(), R"({"NARRATOR":")" + std::string(kVoiceA) + "\"}");
  EXPECT_EQ(read->library.get("characterBindings")->dump(), R"({"Ann":")" + b_upper + "\"}");
  EXPECT_EQ(kept(), std::vector<std::string>{stored});
  std::string rewritten = get("audiobooks/.voices/index.json");
  EXPECT_EQ(*read->bytes, rewritten);
  EXPECT_FALSE(rewritten.starts_with("\xEF"));
  EXPECT_EQ(*voice::read_voice_catalog(root())->bytes, rewritten);
  EXPECT_EQ(kept().size(), 1u);
  EXPECT_TRUE(*voice::voice_catalog_has_bindings(root()));

  // clear: scripts and the preview cache go to the trash, the catalog stays with its bindings
  // emptied.
  json::Value made = create("Night", "[A] one");
  std::string id = str(*made.get("doc")->get("summary"), "id");
  put(".fablewick-workspace/cache/audio-preview/p.wav", "x");
  put("audiobooks/.fablewick-root.json", "{}");
  json::Value cleared = audio("clear");
  EXPECT_EQ(str(cleared, "section"), "audio");
  EXPECT_EQ(cleared.get("deletedDocIds")->dump(), "[\"" + id + "\"]");
  EXPECT_TRUE(cleared.get("trashPath")->is_string()) << cleared.dump();
  EXPECT_EQ(cleared.get("warnings")->dump(), "[]");
  EXPECT_FALSE(exists("audiobooks/Night.md"));
  EXPECT_FALSE(exists(".fablewick-workspace/cache/audio-preview"));
  EXPECT_TRUE(exists("audiobooks/.fablewick-root.json"));
  EXPECT_FALSE(*voice::voice_catalog_has_bindings(root()));
  // The publication bound to the transaction leaves no row behind once it is finished.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM file_publications", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  json::Value after = *json::parse(get("audiobooks/.voices/index.json"));
  EXPECT_EQ(after.get("voices")->as_array()->size(), 2u);
  EXPECT_EQ(after.get("roleBindings")->dump(), "{}");

  // Nothing left to move: no trash folder.
  json::Value again = audio("clear");
  EXPECT_EQ(again.dump(), R"({"ok":true,"trashPath":null,"deletedDocIds":[],"section":"audio","warnings":[]})");

  // A catalog that is not a JSON object is damage, not an empty library to clear.
  put("audiobooks/.voices/index.json", "[]");
  json::Value damaged = audio("clear");
  EXPECT_EQ(str(damaged, "errorCode"), "project_file_damaged") << damaged.dump();
}

}  // namespace
}  // namespace data

namespace data {
namespace {

TEST(AudiobookDecode, InputRecords) {
  struct Case {
    std::string action;
    std::string failure;  // empty when the action decodes
  };
  const std::vector<Case> cases = {
      {R"({"operation":"clear"})", ""},
      {R"({"operation":"clear","input":null})", ""},
      {R"({"operation":"list","input":{}})", "invalid type: map, expected unit variant Action::List"},
      {R"({"input":{"id":"s1"},"operation":"readIdentified"})", ""},
      {R"({"operation":"save","input":{"id":"s1","content":"x","expectedContentHash":null}})", ""},
      {R"({"operation":"delete","input":{"id":"s1","expectedRegistryHash":"h"}})", "missing field `expectedManifestHash`"},
      {R"({"operation":"delete","input":{"id":"s1","expectedManifestHash":"h"}})", ""},
      {R"({"operation":"reorder","input":{"ids":[]}})", "missing field `expectedIds`"},
      {R"({"operation":"reorder","input":{"ids":[],"expectedIds":[]}})", ""},
      {R"({"operation":"title","input":{"content":"x","maxLength":0}})", ""},
      {R"({"operation":"title","input":{"content":"x","maxLength":-1}})", "invalid"},
      {R"({"operation":"title","input":{"content":"x","maxLength":1.5}})", "invalid"},
      {R"({"operation":"read","input":{"id":"s1","commitIdentity":"true"}})", "invalid type"},
      {R"({"operation":"expand","input":{"blocks":[{"id":"b1","type":"narration","text":"Hello"}]}})", ""},
      {R"({"operation":"expand","input":{"blocks":[{"id":"b1","type":"narration","text":"Hello","effects":null}]}})",
       "invalid type"},
      {R"({"operation":"expand","input":{"blocks":[["b1","dialogue",null,[],"Hi"]]}})", ""},
      {R"({"operation":"expand","input":{"blocks":[["b1","dialogue",null,[]]]}})", "invalid length 4"},
      {R"(["save",{"id":"s1","content":"x"}])", ""},
      {R"([9,{"id":"s1","content":"x"}])", ""},
      {R"({"operation":"Save","input":{"id":"s1","content":"x"}})", "unknown variant `Save`"},
      {R"({"operation":"save","input":{"id":"s1","content":"x","other":1}})", "unknown field `other`"},
  };
  for (const Case& c : cases) {
    auto decoded = source::deserialize_audio_action(*json::parse(c.action));
    std::string failure;
    if (decoded) {
      auto input = audio::decode_audio_input(decoded->index, decoded->has_input ? &decoded->input : nullptr);
      if (!input) failure = input.error().to_string();
    } else {
      failure = decoded.error().to_string();
    }
    if (c.failure.empty()) EXPECT_EQ(failure, "") << c.action;
    else EXPECT_NE(failure.find(c.failure), std::string::npos) << c.action << " -> " << failure;
  }
}

}  // namespace
}  // namespace data
