// A scanned novel on disk for the chapter sync tests: chapters written as files, the project
// opened, scanned and given the embedding model "m", and requests run through the whole
// request path on one session (a new Novel on the same root is a restarted host).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command/execute.h"
#include "json/value.h"
#include "publication_test_support.h"
#include "session/runtime.h"
#include "test_json.h"

namespace data::chapter_sync_test {

namespace fs = std::filesystem;

inline std::string json_text(std::string_view text) { return json::Value(std::string(text)).dump(); }

// A paragraph of about 180 tokens: two of them never share a chunk.
inline std::string paragraph(const std::string& tag, int words = 180) {
  std::string out = "Paragraph " + tag;
  for (int i = 0; i < words; ++i) out += " word";
  return out + ".";
}

inline std::string chapter_text(const std::string& id, const std::vector<std::string>& paragraphs) {
  std::string out = "---\nid: " + id + "\n---\n# " + id + "\n";
  for (const std::string& p : paragraphs) out += "\n" + p + "\n";
  return out;
}

// `n` paragraphs tagged with the chapter, a version mark and their number.
inline std::vector<std::string> paragraphs(const std::string& tag, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(paragraph(tag + "-" + std::to_string(i)));
  return out;
}

struct Novel {
  fs::path root;
  std::unique_ptr<SessionState> session = std::make_unique<SessionState>(std::make_shared<Runtime>(1));

  std::string project_scope() const {
    return R"({"kind":"project","databasePath":)" + json_text((root / "project.sqlite").string()) + "}";
  }
  std::string store_dir() const { return (root / ".fablewick-workspace/indexes/lancedb").string(); }
  std::string vector_scope(const std::string& model = "m", int dim = 4) const {
    return R"({"kind":"vectors","directory":)" + json_text(store_dir()) + R"(,"embedding":{"model":)" + json_text(model) +
           R"(,"dim":)" + std::to_string(dim) + "}}";
  }
  std::string request(const std::string& scope, const std::string& command) {
    return execute_with_retry(*session, R"({"scope":)" + scope + R"(,"command":)" + command + "}", std::nullopt);
  }
  std::string command(const std::string& command) { return request(project_scope(), command); }
  // {"ok":true,...} as the value's text, else the error code.
  std::string outcome(const std::string& reply_text) {
    json::Value reply = test::parse_json(reply_text);
    if (reply.get("ok") && reply.get("ok")->dump() == "true") return reply.get("value")->dump();
    const json::Value* code = reply.get("errorCode");
    return code && code->as_string() ? *code->as_string() : reply_text;
  }
  std::string project(const std::string& operation, const std::string& input) {
    return outcome(command(R"({"operation":"project","action":{"operation":")" + operation + R"(","input":)" + input +
                           "}}"));
  }
  json::Value project_error(const std::string& operation, const std::string& input) {
    return test::parse_json(
        command(R"({"operation":"project","action":{"operation":")" + operation + R"(","input":)" + input + "}}"));
  }

  void put(const std::string& rel, const std::string& text) { testing::put(root / rel, text); }
  bool open() { return command(R"({"operation":"open","createIfMissing":true})") == R"({"ok":true,"value":null})"; }
  bool scan() {
    return command(R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en",)"
                   R"("action":{"operation":"indexJob","input":{"job":{"operation":"full_scan",)"
                   R"("sections":["chapters"]}}}}}})")
        .starts_with(R"({"ok":true)");
  }
  bool record_model(const std::string& model = "m") {
    return command(R"({"operation":"models","action":{"operation":"initializeProjectEmbedding","input":{"modelId":)" +
                   json_text(model) + R"(,"updatedAt":1}}})")
        .starts_with(R"({"ok":true)");
  }

  std::string plan(const std::string& chapter, bool with_context = true) {
    std::string input = R"({"chapterId":)" + json_text(chapter);
    if (with_context) input += R"(,"model":"m","vectorScope":)" + vector_scope();
    return project("chapterSyncPlan", input + "}");
  }
  std::string commit(const std::string& chapter, const std::string& source_hash, const std::string& items) {
    return project("chapterSyncCommit", R"({"chapterId":)" + json_text(chapter) + R"(,"sourceHash":)" +
                                            json_text(source_hash) + R"(,"model":"m","vectorScope":)" + vector_scope() +
                                            R"(,"items":)" + items + "}");
  }
  std::string sync_all(bool with_context = true) {
    return project("chapterSyncAll",
                   with_context ? R"({"model":"m","vectorScope":)" + vector_scope() + "}" : std::string("{}"));
  }
  std::string coverage(bool with_context = true) {
    return project("chapterIndexCoverage",
                   with_context ? R"({"model":"m","vectorScope":)" + vector_scope() + "}" : std::string("{}"));
  }

  // Every chunk of a plan embedded as the host would: a fixed vector per chunk index.
  static std::string items_for(int chunks, int dim = 4) {
    std::string out = "[";
    for (int i = 0; i < chunks; ++i) {
      out += std::string(i ? "," : "") + R"({"chunkIndex":)" + std::to_string(i) + R"(,"embedding":[)";
      for (int k = 0; k < dim; ++k) out += std::string(k ? "," : "") + std::to_string(k == 0 ? 1 : (i + k) % 5);
      out += "]}";
    }
    return out + "]";
  }

  // The first column of each row of a query on the project database, read beside the session.
  std::vector<std::string> rows(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2((root / "project.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(st, 0);
          out.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
        }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  std::string content_hash(const std::string& chapter) const {
    auto found = rows("SELECT content_hash FROM chapter_cache WHERE id='" + chapter + "'");
    return found.empty() ? "" : found[0];
  }
  // The chapter's chunk rows counted by the version they were cut from: "<n>@<hash>" ("-" for
  // rows of no version).
  std::string chunk_rows(const std::string& chapter) const {
    auto found = rows("SELECT COUNT(*) || '@' || ifnull(v.source_hash,'-') FROM chapter_chunks c LEFT JOIN "
                      "chapter_chunk_sources v ON v.chapter_id=c.chapter_id WHERE c.chapter_id='" + chapter +
                      "' GROUP BY v.source_hash");
    std::string out;
    for (const auto& r : found) out += (out.empty() ? "" : ",") + r;
    return out;
  }
  // The chapter's records in the store, "<n>@<version>,..." by version (any model).
  std::string vectors(const std::string& chapter) {
    std::string listed = outcome(request(
        vector_scope(), R"({"operation":"vector","action":{"operation":"listChunks","input":{"filter":{"sourceIds":[)" +
                            json_text(chapter) + R"(]}}}})"));
    json::Value hits = test::parse_json(listed);
    if (!hits.as_array()) return listed;
    std::map<std::string, int> versions;
    for (const json::Value& hit : *hits.as_array()) {
      const json::Value* version = hit.get("metadata")->get("sourceRef")->get("versionId");
      ++versions[version && version->as_string() ? *version->as_string() : "<none>"];
    }
    std::string out;
    for (const auto& [version, n] : versions) out += (out.empty() ? "" : ",") + std::to_string(n) + "@" + version;
    return out;
  }
};

// The statements that turn a project store back into the layout in which every chunk row named
// the version it was cut from (the table as that layout's script created it); `damage` runs on
// the rows of that layout before the per-chapter table goes.
inline std::string to_layout_with_versions_per_row(const std::string& damage = "") {
  return "BEGIN;"
         "CREATE TABLE kept_chunks AS SELECT c.*,v.source_hash FROM chapter_chunks c "
         "LEFT JOIN chapter_chunk_sources v ON v.chapter_id=c.chapter_id;"
         "DROP TABLE chapter_chunks; DROP TABLE chapter_chunk_sources;"
         "CREATE TABLE IF NOT EXISTS chapter_chunks (\n"
         "  id INTEGER PRIMARY KEY,\n  chapter_id TEXT NOT NULL,\n  chunk_index INTEGER NOT NULL,\n"
         "  char_start INTEGER NOT NULL,\n  char_end INTEGER NOT NULL,\n  plain_text TEXT NOT NULL,\n"
         "  token_count INTEGER NOT NULL,\n  source_hash TEXT NOT NULL,\n  updated_at INTEGER NOT NULL\n);"
         "CREATE UNIQUE INDEX IF NOT EXISTS idx_chapter_chunks_key ON chapter_chunks (chapter_id, chunk_index);"
         "CREATE INDEX IF NOT EXISTS idx_chapter_chunks_chapter ON chapter_chunks (chapter_id);"
         "INSERT INTO chapter_chunks(id,chapter_id,chunk_index,char_start,char_end,plain_text,token_count,source_hash,"
         "updated_at) SELECT id,chapter_id,chunk_index,char_start,char_end,plain_text,token_count,source_hash,"
         "updated_at FROM kept_chunks;"
         "DROP TABLE kept_chunks;" +
         damage + "COMMIT;";
}

}  // namespace data::chapter_sync_test
