// The fixture of the reference-window vector tests: a project with two reference works of
// five chapters each, its vector store scope, and the requests a host sends (plan, commit of
// the pending windows with their vectors in the JSON, finalise, inspect), built from the
// replies the way the host builds them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/shared_names.h"
#include "command/execute.h"
#include "execute_reply_support.h"
#include "family_requests.h"
#include "modules.h"
#include "project_sql_support.h"
#include "publication_test_support.h"
#include "test_tmp_dir.h"
#include "vector_store/reference_ids.h"

namespace data::refvec {

namespace fs = std::filesystem;
using testing::replies::q;
using testing::replies::text_member;

inline constexpr const char* kWorkA = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kWorkB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Chapter numbers are one-based wherever k appears, so every lookup here uses k - 1 and k must
// stay between 1 and 5.
inline const char* const kNames[] = {"0001-One.md", "0002-Two.md", "0003-Three.md", "0004-Four.md", "0005-Five.md"};

// The path starts with the work's id, not with its folder on disk: chapter 1 of work A is kWorkA +
// "/0001-One.md", while the file itself lies in references/Alpha.
inline std::string file_of(const char* work, int k) { return std::string(work) + "/" + kNames[k - 1]; }
inline std::string file_a(int k) { return file_of(kWorkA, k); }

// Long enough for several windows per chapter.
inline std::string chapter_text(const std::string& tag, int sentences = 60) {
  std::string text;
  for (int i = 0; i < sentences; ++i) {
    // A sentence depends only on its number and the tag, so a shorter text with the same tag is an
    // exact prefix of a longer one. edit_chapter_tail relies on this.
    text += "Sentence " + std::to_string(i) + " of " + tag +
            " follows the harbour lights while the rain keeps falling over the quiet town. ";
    // A paragraph ends after sentences 5, 11, 17 and so on. Sixty sentences give ten closed
    // paragraphs; twenty give three, with sentences 18 and 19 left in an open one.
    if (i % 6 == 5) text += "\n\n";
  }
  return text;
}

inline std::string chapter(const std::string& work, const std::string& file, const std::string& title = "T",
                           const std::optional<std::string>& hash = std::nullopt) {
  std::string out = R"({"sourceWorkId":)" + q(work) + R"(,"fileName":)" + q(file) + R"(,"title":)" + q(title);
  // Without a hash the key is left out altogether; it is not written as null.
  if (hash) out += R"(,"contentHash":)" + q(*hash);
  return out + "}";
}
inline std::string inspection(const std::string& work, const std::string& file, const std::string& hash) {
  return R"({"sourceWorkId":)" + q(work) + R"(,"fileName":)" + q(file) + R"(,"contentHash":)" + q(hash) + "}";
}
// `windows` is JSON array text and is spliced in as it stands, while the other arguments are
// quoted here.
inline std::string finalization(const std::string& work, const std::string& file, const std::string& hash,
                                const std::string& windows) {
  return R"({"sourceWorkId":)" + q(work) + R"(,"fileName":)" + q(file) + R"(,"contentHash":)" + q(hash) +
         R"(,"windows":)" + windows + "}";
}

// The host's side on one project folder, with a session of its own.
class Host {
 public:
  // Nothing is written or opened here, so a second Host on the same folder meets the project as
  // the first one left it, through a session of its own.
  explicit Host(fs::path root) : root_(std::move(root)) {}

  // The two works written and the project opened.
  bool seed_and_open() {
    install_modules();
    // The works are written before the open command runs, so the project is opened with both
    // already on disk.
    seed(root_);
    // The whole reply is compared, so an error, or a success that carries any other value, makes
    // this return false.
    return run_on(test::project_scope(db()), R"({"operation":"open","createIfMissing":true})") ==
           R"({"ok":true,"value":null})";
  }

  static void seed(const fs::path& root) {
    // The id goes into the work's JSON file and the folder gets a plain name. Requests speak of
    // ids, so code that touches the files has to map an id back to Alpha or Beta, as hash_of does.
    for (auto [work, folder] : {std::pair{kWorkA, "Alpha"}, std::pair{kWorkB, "Beta"}}) {
      testing::put(root / "references" / folder / ".reference-work.json",
                   R"({"id":")" + std::string(work) + R"(","title":")" + folder + R"(","createdAt":1,"order":1})");
      for (int k = 1; k <= 5; ++k) {
        // The tag joins folder and number, as in "Alpha1", so no two chapters share a text or a
        // hash. edit_chapter_tail must build the same tag to keep the beginning of the chapter
        // unchanged.
        testing::put(root / "references" / folder / kNames[k - 1], chapter_text(std::string(folder) + std::to_string(k)));
      }
    }
  }

  std::string db() const { return (root_ / "project.sqlite").string(); }
  fs::path vector_dir() const { return root_ / ".fablewick-workspace/indexes/lancedb"; }
  std::string vscope() const {
    // Model "m" and dimension 3 have to agree with the records from record_of, which carry a
    // three-number vector and name the same model.
    return R"({"kind":"vectors","directory":)" + q(vector_dir().string()) + R"(,"embedding":{"model":"m","dim":3}})";
  }
  std::string run_on(const std::string& scope, const std::string& command) {
    // Scope and command are finished JSON and go in unquoted. All requests of one Host run on the
    // same session.
    return execute_with_retry(session_.state(), R"({"scope":)" + scope + R"(,"command":)" + command + "}", std::nullopt);
  }
  std::string run(const std::string& action) {
    return run_on(vscope(), R"({"operation":"vector","action":)" + action + "}");
  }
  std::string works_json() const { return "[" + q(kWorkA) + "," + q(kWorkB) + "]"; }

  std::string all_chapters() const {
    std::string out;
    // The order is work A's five chapters, then work B's, so counting from 0 the entry at 5 is
    // work B's chapter 1.
    for (const char* work : {kWorkA, kWorkB})
      for (int k = 1; k <= 5; ++k)
        out += (out.empty() ? "" : ",") + chapter(work, file_of(work, k), "Title " + std::to_string(k));
    return "[" + out + "]";
  }
  std::string chapter_json(const char* work, int k, const std::optional<std::string>& hash = std::nullopt) const {
    return "[" + chapter(work, file_of(work, k), "Title " + std::to_string(k), hash) + "]";
  }
  std::string hash_of(const char* work, int k) const {
    // The work is told apart by pointer, not by its characters, so callers pass kWorkA or kWorkB
    // themselves. The file is read anew on each call, so the hash follows an edit; a file that
    // cannot be read hashes as empty text.
    auto text = testing::get(root_ / "references" / (work == kWorkA ? "Alpha" : "Beta") / kNames[k - 1]);
    return fw::sha256_hex(text.value_or(""));
  }
  std::string all_inspections(const char* skip_work = nullptr, int skip = 0, bool reversed = false) const {
    std::vector<std::string> parts;
    for (const char* work : {kWorkA, kWorkB})
      for (int k = 1; k <= 5; ++k)
        if (!(work == skip_work && k == skip)) parts.push_back(inspection(work, file_of(work, k), hash_of(work, k)));
    // Only the first five entries are turned round. They are exactly work A's chapters as long as
    // none of those is skipped; with one skipped, work B's chapter 1 moves to the front.
    if (reversed) std::reverse(parts.begin(), parts.begin() + 5);
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    return "[" + out + "]";
  }

  std::string plan_action(const std::string& chapters, const std::optional<std::string>& known = std::nullopt,
                          const std::optional<std::string>& works = std::nullopt, const std::string& model = "m") {
    // `chapters`, `known` and `works` are JSON text; only the path and the model are quoted here.
    // A model other than "m" lets a test plan with a name that differs from the one in the scope.
    std::string input = R"({"databasePath":)" + q(db()) + R"(,"embeddingModel":)" + q(model) +
                        R"(,"sourceWorkIds":)" + works.value_or(works_json()) + R"(,"chapters":)" + chapters;
    // Leaving `known` out sends no key at all, which is a different request from sending an empty
    // list "[]".
    if (known) input += R"(,"knownChapterFileNames":)" + *known;
    return R"({"operation":"planReferenceWindows","input":)" + input + "}}";
  }
  std::string inspect_action(const std::string& chapters, const std::optional<std::string>& works = std::nullopt,
                             const std::string& locale = "en", const std::string& model = "m") {
    return R"({"operation":"inspectReferenceWindows","input":{"databasePath":)" + q(db()) + R"(,"embeddingModel":)" +
           q(model) + R"(,"locale":)" + q(locale) + R"(,"sourceWorkIds":)" + works.value_or(works_json()) +
           R"(,"chapters":)" + chapters + "}}";
  }
  std::string commit_action(const std::string& chapters, const std::string& mutation) {
    return R"({"operation":"commitReferenceWindows","input":{"chapters":)" + chapters + R"(,"mutation":)" + mutation +
           "}}";
  }
  // Every ready chapter of the plan with its windows.
  std::string finalize_action(const json::Value& plan, const std::optional<std::string>& chapters = std::nullopt,
                              const std::optional<std::string>& works = std::nullopt) {
    std::string list;
    if (chapters) {
      // A list given by the caller is sent untouched and the plan is not read, so a test can
      // finalise with hashes or windows the plan never had.
      list = *chapters;
    } else {
      for (const auto& c : *plan.get("chapters")->as_array()) {
        // Other chapters are passed over before their windows are read, since a chapter of the
        // plan may have no such member. With no ready chapter the list becomes "[]".
        if (text_member(c, "state") != "ready") continue;
        std::string windows;
        for (const auto& w : *c.get("windows")->as_array())
          windows += (windows.empty() ? "" : ",") + std::string(R"({"id":)") + q(text_member(w, "id")) +
                     R"(,"contentHash":)" + q(text_member(w, "contentHash")) + "}";
        list += (list.empty() ? "" : ",") + finalization(text_member(c, "sourceWorkId"), text_member(c, "fileName"),
                                                         text_member(c, "contentHash"), "[" + windows + "]");
      }
      list = "[" + list + "]";
    }
    return R"({"operation":"finalizeReferenceWindows","input":{"databasePath":)" + q(db()) +
           R"(,"embeddingModel":"m","sourceWorkIds":)" + works.value_or(works_json()) + R"(,"chapters":)" + list +
           "}}";
  }

  // The record the host stores for a pending window document, vector in the JSON.
  static std::string record_of(const json::Value& doc, const std::string& window_hash,
                               const std::string& kind = "reference.window",
                               const std::optional<std::string>& version = std::string("*")) {
    // `window_hash` and the document's own contentHash are different things: the first covers one
    // window and lands in the chunk, the second belongs to the chapter and serves as the default
    // versionId.
    std::string work = text_member(doc, "sourceWorkId"), file = text_member(doc, "chapterFileName");
    std::string source = R"({"kind":)" + q(kind) + R"(,"id":)" + q(vector::reference_chapter_vector_id(work, file));
    // "*" stands for the document's contentHash, any other text is written as given, and nullopt
    // drops versionId from both copies of the source.
    if (version) source += R"(,"versionId":)" + q(*version == "*" ? text_member(doc, "contentHash") : *version);
    source += "}";
    const std::string text = text_member(doc, "text");
    // text.size() counts bytes but is also written as UTF-16 units. The two agree because the
    // fixture's chapters are plain ASCII; a chapter with other characters would need a real count.
    const std::string range = R"({"startOffset":0,"endOffset":)" + std::to_string(text.size()) + R"(,"unit":"utf16_code_unit"})";
    return R"({"id":)" + q(text_member(doc, "id")) + R"(,"sourceRef":)" + source + R"(,"chunk":{"id":)" +
           q(text_member(doc, "id")) + R"(,"sourceRef":)" + source + R"(,"ordinal":)" +
           doc.get("selectionOrder")->dump() + R"(,"sourceRange":)" + range + R"(,"chapterRanges":[{"chapterId":)" +
           q(file) + R"(,"sourceRange":)" + range + R"(}],"contentHash":)" + q(window_hash) +
           R"(,"charLength":)" + std::to_string(text.size()) + R"(,"byteLength":)" + std::to_string(text.size()) +
           R"(,"createdAt":5},"text":)" + q(text) + R"(,"vector":[1,0.5,0],"embeddingModel":"m","embeddingDim":3,)" +
           R"("metadata":{"section":"reference","sourceWorkId":)" + q(work) + R"(},"updatedAt":77})";
  }
  // Maps a window's id to its hash across all chapters of the plan. The pending documents are
  // matched through it because their own contentHash is the chapter's. Chapters without windows
  // add nothing.
  static std::map<std::string, std::string> window_hashes(const json::Value& plan) {
    std::map<std::string, std::string> out;
    for (const auto& c : *plan.get("chapters")->as_array())
      if (const json::Value* ws = c.get("windows"))
        for (const auto& w : *ws->as_array()) out[text_member(w, "id")] = text_member(w, "contentHash");
    return out;
  }
  std::string condition(const char* work, int k, const std::optional<std::string>& hash) const {
    // The source id is built by the same function as in record_of, so the condition and the stored
    // rows name the same source.
    std::string out = R"({"sourceId":)" + q(vector::reference_chapter_vector_id(work, file_of(work, k))) +
                      R"(,"fileName":)" + q(file_of(work, k));
    if (hash) out += R"(,"contentHash":)" + q(*hash);
    return out + "}";
  }
  // The upsert of the pending windows of the plan's chapter at `index`.
  std::string upsert_of(const json::Value& plan, size_t index, const std::string& kind = "reference.window") {
    // `index` is a position in the plan's chapter list, counted from 0, and not a chapter number:
    // a plan for chapter 3 alone has it at 0.
    const json::Value& c = (*plan.get("chapters")->as_array())[index];
    auto hashes = window_hashes(plan);
    std::string chunks;
    // The file name alone is enough to pick the chapter's documents, since it begins with the
    // work's id and so differs between the two works.
    for (const auto& doc : *plan.get("pending")->as_array())
      if (text_member(doc, "chapterFileName") == text_member(c, "fileName"))
        chunks += (chunks.empty() ? "" : ",") + record_of(doc, hashes[text_member(doc, "id")], kind);
    // The text must stay one object with its brace first: the crash test cuts off that brace and
    // puts a deleteChunkIds member in front. With nothing pending the chunk list is empty.
    return R"({"upsert":{"chunks":[)" + chunks + "]}}";
  }
  // Every pending window of the plan, committed under every ready chapter's condition.
  std::string commit_plan(const json::Value& plan) {
    auto hashes = window_hashes(plan);
    std::string chapters, chunks;
    for (const auto& c : *plan.get("chapters")->as_array()) {
      // Only ready chapters give a condition, whereas the loop below takes every pending document
      // without looking at its chapter's state.
      if (text_member(c, "state") != "ready") continue;
      chapters += (chapters.empty() ? "" : ",") + std::string(R"({"sourceId":)") + q(text_member(c, "sourceId")) +
                  R"(,"fileName":)" + q(text_member(c, "fileName")) + R"(,"contentHash":)" +
                  q(text_member(c, "contentHash")) + "}";
    }
    for (const auto& doc : *plan.get("pending")->as_array())
      chunks += (chunks.empty() ? "" : ",") + record_of(doc, hashes[text_member(doc, "id")]);
    // With nothing pending the mutation is an empty object, and the chapters' conditions are still
    // sent.
    std::string mutation = chunks.empty() ? "{}" : R"({"upsert":{"chunks":[)" + chunks + "]}}";
    return run(commit_action("[" + chapters + "]", mutation));
  }
  static size_t windows_of(const json::Value& plan, const char* work, int k = 0) {
    size_t n = 0;
    for (const auto& c : *plan.get("chapters")->as_array()) {
      if (text_member(c, "sourceWorkId") != work) continue;
      // k = 0 counts the windows of the whole work; 1 to 5 restricts the count to one chapter.
      if (k != 0 && text_member(c, "fileName") != file_of(work, k)) continue;
      if (const json::Value* ws = c.get("windows")) n += ws->as_array()->size();
    }
    return n;
  }
  static std::string plan_hash(const json::Value& plan, size_t index) {
    return text_member((*plan.get("chapters")->as_array())[index], "contentHash");
  }
  static std::string first_window_id(const json::Value& plan, size_t index) {
    // The chapter at `index` must have at least one window, as the first is taken without a check.
    return text_member((*(*plan.get("chapters")->as_array())[index].get("windows")->as_array())[0], "id");
  }

  // Work A's chapter k cut to its first third with a new last sentence: its first windows keep
  // their ids with other hashes, its later windows disappear.
  void edit_chapter_tail(int k) {
    // Twenty of the sixty sentences remain, followed by the new one in the paragraph that sentence
    // 18 opened. Only the file changes; the stored windows stay as they were until a later commit.
    std::string text = chapter_text("Alpha" + std::to_string(k), 20) + "A new ending arrives.";
    testing::put(root_ / "references/Alpha" / kNames[k - 1], text);
  }

  // Raw access to the chunk table's database, as another program would.
  fs::path table_db() const { return vector_dir() / "local_search_chunks_v1.vtable/table.sqlite"; }
  bool table_sql(const std::string& sql) {
    sqlite3* handle = nullptr;
    // The statement runs only if the open succeeded. The handle is closed either way, because
    // SQLite usually hands one back even when opening fails.
    bool ok = sqlite3_open(table_db().c_str(), &handle) == SQLITE_OK &&
              sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(handle);
    return ok;
  }
  // A stored row's JSON made unreadable without a new table version.
  void corrupt_one_row_in_place() { ASSERT_TRUE(table_sql("UPDATE chunks SET chunk_json='{' WHERE row=(SELECT MIN(row) FROM chunks)")); }
  // A second row with the id of the first (the store itself never allows it).
  void duplicate_one_row() {
    // CREATE TABLE AS copies the rows but not the keys or unique constraints, so the rebuilt table
    // accepts the same id twice. The last statement then gives the copy a row number of its own:
    // with rows 1 to 12, the copy of row 1 becomes row 13 and still has row 1's id.
    ASSERT_TRUE(table_sql(
        "CREATE TABLE loose AS SELECT * FROM chunks; DROP TABLE chunks; ALTER TABLE loose RENAME TO chunks;"
        "INSERT INTO chunks SELECT * FROM chunks WHERE row=(SELECT MIN(row) FROM chunks);"
        "UPDATE chunks SET row=(SELECT MAX(row) FROM chunks)+1 WHERE rowid=(SELECT MAX(rowid) FROM chunks)"));
  }
  // Work B chapter 1's first stored window replaced by one without versionId.
  void store_window_without_version(const json::Value& plan) {
    auto hashes = window_hashes(plan);
    for (const auto& doc : *plan.get("pending")->as_array()) {
      if (text_member(doc, "chapterFileName") != file_of(kWorkB, 1)) continue;
      // This goes through a plain upsertChunks and not through commit_action, so no chapter
      // condition accompanies the record.
      std::string reply = run(R"({"operation":"upsertChunks","input":{"chunks":[)" +
                              record_of(doc, hashes[text_member(doc, "id")], "reference.window", std::nullopt) + "]}}");
      ASSERT_EQ(reply, R"({"ok":true,"value":{"upserted":1}})");
      return;
    }
    // Reached only when the plan has nothing pending for that chapter, for instance because it was
    // already committed. Failing here keeps the test from going on without its special row.
    FAIL() << "no window of work B chapter 1";
  }

  void set_digest_row_hash(const std::string& work, const std::string& file, const std::string& hash) {
    std::string where = " WHERE source_work_id='" + work + "' AND chapter_file_name='" + file + "'";
    // The old hash has to be read before the update overwrites it. A second call for the same
    // chapter without a restore in between would keep the replaced hash instead of the original.
    kept_hashes_[work + file] =
        testing::sql_text(root_, "SELECT content_hash FROM reference_candidate_chapter_spans" + where);
    ASSERT_TRUE(testing::run_sql(root_, "UPDATE reference_candidate_chapter_spans SET content_hash='" + hash +
                                                    "'" + where));
  }
  void restore_digest_row_hash(const std::string& work, const std::string& file) {
    // Needs an earlier set_digest_row_hash for the same work and file. Without one the map lookup
    // yields an empty string, and that would be written as the hash.
    ASSERT_TRUE(testing::run_sql(root_,
                                 "UPDATE reference_candidate_chapter_spans SET content_hash='" + kept_hashes_[work + file] +
                                     "' WHERE source_work_id='" + work + "' AND chapter_file_name='" + file + "'"));
  }
  int64_t recorded_digests() {
    return testing::sql_number(root_,
                               "SELECT COUNT(*) FROM reference_candidate_chapter_spans WHERE vector_digest IS NOT NULL");
  }

  fs::path root_;
  test::FamilySession session_;
  std::map<std::string, std::string> kept_hashes_;
};

// The folder sits in a base of its own because bases are built before members: as a member of
// Fixture it would not exist yet when Host receives its path.
struct ProjectHolder {
  testing::TempProject project_;
};

// ProjectHolder must stay ahead of Host in this list. Bases are built in this order and destroyed
// in reverse, so the folder exists before Host takes its path and outlives Host's session.
class Fixture : public ::testing::Test, protected ProjectHolder, public Host {
 protected:
  Fixture() : Host(project_.root) {}
  // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can count on an opened
  // project.
  void SetUp() override { ASSERT_TRUE(seed_and_open()); }
};

}  // namespace data::refvec
