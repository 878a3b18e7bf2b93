// Shared pieces of the reference mutation tests: two work ids, the records a work keeps, the
// window rows of the project database, and the project state the crash sweeps compare.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/content_hash.h"
#include "base/shared_names.h"
#include "execute_reply_support.h"
#include "json/reader.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "project_sql_support.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data::reference_mutation_testing {

namespace fs = std::filesystem;
using testing::get;
using testing::put;
using testing::replies::q;

// Requests and receipts name a chapter by work id and path, such as kW + "/001-Old.md", while on
// disk the same chapter lies in the work's folder, for example references/W/001-Old.md. A test
// must keep the two forms apart.
inline const std::string kW = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kV = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// q adds the JSON quotes around the title. The id is pasted between quotes as it stands, so it
// must hold nothing that needs escaping.
inline std::string metadata(const std::string& id, const std::string& title) {
  return R"({"id":")" + id + R"(","title":)" + q(title) + R"(,"createdAt":5,"order":1})";
}
inline std::string mutation(const std::string& op, const std::string& input) {
  return testing::source_action("referenceMutation", op, input);
}
// The chapter hash a cleaning receipt keeps: NUL, the name inside the work, NUL, the text.
inline std::string cleaning_hash(const std::string& name, const std::string& text) {
  // Each NUL is built as a one-character string because a "\0" literal would become an empty
  // std::string. The name is part of the hash, so the same text under a new file name needs a new
  // hash.
  return sha256_hex(std::string(1, '\0') + name + std::string(1, '\0') + text);
}
inline std::string catalog_entry(const std::string& id, int order, const std::string& file) {
  return R"({"id":")" + id + R"(","order":)" + std::to_string(order) + R"(,"title":"T)" + std::to_string(order) +
         R"(","url":"https://example.com/)" + id + R"(","status":"downloaded","fileName":)" + q(file) + "}";
}
// extra is pasted right after the title, so a non-empty one has to start with a comma, as in
// ,"cleaning":{...}. No entries give "chapters":[]. updatedAt is fixed at 4, which lets a test see
// that a change renewed it.
inline std::string catalog(const std::vector<std::string>& entries, const std::string& extra = "") {
  std::string list;
  for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"sourceUrl":"https://example.com/","downloadMode":"local","discoveryStatus":"complete","createdAt":3,)"
         R"("updatedAt":4,"title":"Source")" + extra + R"(,"chapters":[)" + list + "]}";
}
// The values go into the SQL unescaped, so none may hold a single quote. The statement ends in a
// semicolon, which lets callers join several rows, or put a DELETE before it, in one script.
inline std::string window_row(const std::string& work, const std::string& identity, const std::string& file,
                       const std::string& hash) {
  return "INSERT INTO reference_identity_source_windows(source_work_id, identity_id, chapter_file_name, content_hash, "
         "windows_json, matched_count, updated_at) VALUES('" + work + "','" + identity + "','" + file + "','" + hash +
         R"(','[{"catalogWindowId":"x","selectionOrder":1,"segments":[]}]',1,1);)";
}
// Reads through a connection of its own, apart from the session under test. Names come back
// sorted, each followed by a semicolon; an empty table gives "".
inline std::string window_names(const fs::path& root) {
  std::string out;
  sqlite3* db = nullptr;
  sqlite3_open((root / "project.sqlite").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT chapter_file_name FROM reference_identity_source_windows ORDER BY 1", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + ";";
  // The statement has to go first: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}
inline json::Value parsed(const fs::path& file) { return *json::parse(*get(file)); }
// The second selected chapter is fixed, so a test that moves the first can also see that its
// neighbour is left alone.
inline std::string identity_run_state(const std::string& work, const std::string& selected) {
  return R"({"runId":"r1","sourceWorkId":")" + work +
         R"(","generation":1,"revision":1,"state":"paused","startedAt":1,"updatedAt":1,"lastHeartbeatAt":1,)"
         R"("chunks":[],"selectedChapterIds":[")" + selected + R"(","other.md"]})";
}
inline std::string profile_run_state(const std::string& name) {
  return R"({"run":{"fileNames":[")" + name + R"(","other"]},"compose":{}})";
}

// The project as files (catalog times left out: they come from the clock; the listing cache is
// rebuilt by any read) and window rows.
inline std::string project_state(const fs::path& root) {
  std::string out;
  for (auto& [path, bytes] : crash_harness::tree_of(root)) {
    if (path.ends_with(".reference-list-cache.json")) continue;
    std::string shown = bytes;
    if (path.ends_with(".reference-catalog.json")) {
      json::Value v = *json::parse(bytes);
      v.as_object()->shift_remove("updatedAt");
      shown = v.dump();
    }
    out += path + "=" + shown + "\n";
  }
  return out + "windows:" + window_names(root);
}

// Stages an import for the work through the staging actions: one file per (name, Markdown),
// each with its uploaded bytes ("<fileId>.source") beside it. Answers the guard of the
// finished import, as the host computes it from the snapshot.
inline const std::string kImportId = "3b241101-e2bb-4255-8caf-4136c566a962";
inline fs::path staging_folder(const fs::path& root) {
  return root / ".fablewick-workspace/tmp" / ("reference-import-" + kImportId);
}
// The files get the ids file-1, file-2 and so on, in the order of the list. The actions run as
// begin, one append per file, finish and snapshot; the hashes in the answer are taken from that
// snapshot, not computed here.
inline std::string stage_import(const fs::path& root, const std::string& work,
                                const std::vector<std::pair<std::string, std::string>>& files,
                                bool with_sources = true) {
  auto import_op = [&](const std::string& op, const std::string& input) {
    return crash_harness::execute(root, testing::source_action("referenceImport", op, input));
  };
  const std::string id = q(kImportId);
  import_op("begin", R"({"importId":)" + id + R"(,"sourceWorkId":)" + q(work) + R"(,"autoSplit":false,"now":)" +
                         std::to_string(now_unix_ms()) + "}");
  for (size_t i = 0; i < files.size(); ++i) {
    std::string file_id = "file-" + std::to_string(i + 1);
    import_op("append", R"({"importId":)" + id + R"(,"file":{"fileId":")" + file_id + R"(","name":)" +
                            q(files[i].first) + R"(,"title":"T","warnings":[],"contentSize":0},"markdown":)" +
                            q(files[i].second) + "}");
  }
  import_op("finish", R"({"importId":)" + id + "}");
  // The uploaded bytes are written straight into the staging folder, not through an action. With
  // with_sources false the import is finished without them.
  for (size_t i = 0; with_sources && i < files.size(); ++i)
    put(staging_folder(root) / ("file-" + std::to_string(i + 1) + ".source"), "bytes of " + files[i].first);
  json::Value snap = testing::replies::value_of(
      import_op("snapshot", R"({"importId":)" + id + R"(,"sourceWorkId":)" + q(work) + R"(,"fileIds":[]})"));
  std::string guards;
  for (const json::Value& f : *snap.get("files")->as_array())
    guards += (guards.empty() ? "" : ",") + std::string(R"({"fileId":)") + f.get("fileId")->dump() +
              R"(,"contentHash":)" + f.get("contentHash")->dump() + "}";
  return R"({"importId":)" + id + R"(,"manifestHash":)" + snap.get("manifestHash")->dump() + R"(,"files":[)" +
         guards + "]}";
}

// The returned step captures files by value because it runs after this call has returned. It fails
// when the project does not open, and then writes no files.
inline crash_harness::Step seeded(const std::function<void(const fs::path&)>& files) {
  return [files](const fs::path& root) {
    install_modules();
    if (crash_harness::execute(root, R"({"operation":"open","createIfMissing":true})") != crash_harness::kOpened)
      return false;
    files(root);
    return true;
  };
}
// The prefix asks for two successes. A soft refusal such as a save conflict still has an outer
// "ok":true and differs in the inner result, so checking the outer flag alone would count it as
// done.
inline crash_harness::Step changed_by(const std::string& op, const std::string& input) {
  return [op, input](const fs::path& root) {
    std::string reply = crash_harness::execute(root, mutation(op, input));
    return reply.starts_with(R"({"ok":true,"value":{"result":{"ok":true)");
  };
}

}  // namespace data::reference_mutation_testing

#endif  // FABLEWICK_FAILPOINTS
