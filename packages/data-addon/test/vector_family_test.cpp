// The vector family through the whole request path: request text and float32 payload in,
// reply text out, on a plain store directory and on a project's vector folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "command/execute.h"
#include "family_requests.h"
#include "json/reader.h"
#include "modules.h"
#include "session/vector_context.h"
#include "sqlite/sqlite.h"
#include "vector_store/reference_ids.h"
#include "request/request.h"
#include "vector/vector_action.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"
#include "vector_store_support.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
// Returns the text with its JSON quotes around it, so callers splice the result straight after a
// colon and add no quotes of their own.
std::string q(std::string_view text) { return test::quoted(text); }
using test::TestTmpDir;

// One record in its JSON form, with the knobs the tests turn.
struct RecordJson {
  // The chunk inside the record takes its id from this one: "r1" gives the chunk "r1-c".
  std::string id = "r1";
  std::string kind = "novel.chapter";
  std::string source_id = "ch-1";
  std::string text = "Plain text.";
  // When unset, the member is left out rather than sent as null, and the reply's snippet is then
  // made from the text.
  std::optional<std::string> snippet;
  std::string title = "One";
  // Spliced in as raw JSON. The default empty array goes with requests whose floats travel in the
  // binary payload; a test that wants the numbers in the text writes them here, such as "[0.25]".
  std::string vector = "[]";
  std::string model = "m";
  // Matches the dimension of the fixture's default scope, so a record needs this many floats in
  // the payload.
  unsigned dim = 3;
  std::string metadata;  // the "metadata" member's value; none when empty

  // Writes the members in a fixed order and spelling without spaces. Later tests find a spot by
  // its exact text, such as `,"vector"` or `"ordinal":0`, and edit it there, so a change of order
  // or spacing here breaks those edits.
  std::string dump() const {
    // The same source goes into the record and into its chunk. An edit that replaces the first
    // match therefore changes the record's source and leaves the chunk's as it was.
    std::string source = R"({"kind":)" + q(kind) + R"(,"id":)" + q(source_id) + "}";
    // Ranges and lengths stay at 5 whatever the text is; the default text has 11 characters. Tests
    // that change the text need not adjust them.
    std::string out = R"({"id":)" + q(id) + R"(,"sourceRef":)" + source + R"(,"chunk":{"id":)" +
                      q(id + "-c") + R"(,"sourceRef":)" + source +
                      R"(,"ordinal":0,"sourceRange":{"startOffset":0,"endOffset":5,"unit":"utf16_code_unit"},)"
                      R"("chapterRanges":[{"chapterId":"ch-1","title":)" + q(title) +
                      R"(,"sourceRange":{"startOffset":0,"endOffset":5,"unit":"utf16_code_unit"}}],)"
                      R"("contentHash":"sha256:abcdefgh","charLength":5,"byteLength":5,"createdAt":7},"text":)" +
                      q(text);
    if (snippet) out += R"(,"snippet":)" + q(*snippet);
    out += R"(,"vector":)" + vector + R"(,"embeddingModel":)" + q(model) +
           R"(,"embeddingDim":)" + std::to_string(dim);
    // Spliced in without quoting, so the string must already be a complete JSON value.
    if (!metadata.empty()) out += R"(,"metadata":)" + metadata;
    out += R"(,"updatedAt":9})";
    return out;
  }
};

// Gives each test its own directory and its own session. Requests are built as text and sent
// through execute_with_retry, so a test sees what a caller of the addon's request path would see.
class VectorFamily : public ::testing::Test {
 protected:
  // `extra` is the rest of the scope object and must start with a comma. Passing it replaces the
  // default embedding too, so a test that only wants to add a table name has to repeat the
  // embedding before it.
  std::string scope(const std::string& directory, std::string extra = R"(,"embedding":{"model":"m","dim":3})") {
    return R"({"kind":"vectors","directory":)" + q(directory) + extra + "}";
  }
  std::string store_scope() { return scope(tmp_ / "store"); }

  // Wraps one vector action in a full request. Without a payload the call receives nullopt, which
  // is distinct from an empty list of floats.
  std::string run(const std::string& scope, const std::string& action,
                  std::optional<std::vector<float>> payload = std::nullopt) {
    std::string text = R"({"scope":)" + scope + R"(,"command":{"operation":"vector","action":)" + action + "}}";
    std::optional<std::span<const float>> floats;
    // The span points into the by-value parameter, which lives until this function returns, so the
    // floats stay valid for the whole call.
    if (payload) floats = std::span<const float>(*payload);
    return execute_with_retry(session_.state(), text, floats);
  }
  // For commands that are not vector actions, such as open and close: the caller supplies the
  // whole command object, and no payload goes with it.
  std::string run_command(const std::string& scope, const std::string& command) {
    return execute_with_retry(session_.state(), R"({"scope":)" + scope + R"(,"command":)" + command + "}",
                              std::nullopt);
  }
  // The payload is the records' vectors laid end to end in record order. Three records of
  // dimension 3 need nine floats: the first three belong to the first record, and so on.
  std::string upsert(const std::string& scope, const std::vector<RecordJson>& records, std::vector<float> payload) {
    std::string chunks;
    for (const auto& r : records) chunks += (chunks.empty() ? "" : ",") + r.dump();
    return run(scope, R"({"operation":"upsertChunks","input":{"chunks":[)" + chunks + "]}}", std::move(payload));
  }

  TestTmpDir tmp_;
  // Declared after tmp_, so it is destroyed first: the session lets go of its open contexts while
  // the directory object still exists.
  test::FamilySession session_;
};

// The road of a new user on a plain directory: create the table, store records with their
// vectors in the payload, search and list them; every reply byte for byte.
TEST_F(VectorFamily, StoreSearchAndListThroughExecute) {
  const std::string s = store_scope();
  EXPECT_EQ(run(s, R"({"operation":"initialize"})"), R"({"ok":true,"value":{}})");
  EXPECT_TRUE(fs::is_directory(tmp_ / "store/local_search_chunks_v1.vtable"));
  // A second initialize on an existing table is accepted and gives the same reply as the first.
  EXPECT_EQ(run(s, R"({"operation":"initialize"})"), R"({"ok":true,"value":{}})");

  RecordJson a;
  a.id = "a";
  // Mixes what JSON must escape (quote, backslash, tab, control character) with Chinese text that
  // comes back as plain UTF-8. The spaces at both ends show the difference between the stored
  // text, which keeps them, and the snippet, which loses them.
  a.text = "  Quote \" backslash \\ tab \t ctl \x01 \xe4\xb8\xad\xe6\x96\x87  ";
  a.title = "T \" \\ \t \x01 \xe4\xb8\xad";
  a.metadata = R"({"novelId":"n1","section":"chapters","tags":["x.y"]})";
  RecordJson b;
  b.id = "b";
  // 496 units, then a character outside the Basic Multilingual Plane at 497..498: the cut
  // stops before it.
  b.text = std::string(496, 'x') + "\xf0\x9f\x98\x80" + std::string(10, 'y');
  RecordJson c;
  c.id = "c";
  // A snippet that is sent wins over one made from the text, but it is trimmed as well: the reply
  // holds "short snippet".
  c.snippet = "  short snippet ";
  // The nine floats give a (1,0,0), b (0,1,0) and c (-1,0,0): along the query's direction, at a
  // right angle to it, and opposite.
  EXPECT_EQ(upsert(s, {a, b, c}, {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, -1.0f, 0.0f, 0.0f}),
            R"({"ok":true,"value":{"upserted":3}})");

  // Distances 0, 1 and 2 give scores 1.0, 0.0 and -1.0.
  std::string hits = run(s, R"({"operation":"searchSimilarChunks","input":{"vector":[]}})", std::vector<float>{2, 0, 0});
  // Written out on its own because this title needs escapes, which the helper below does not add.
  const std::string chunk_a =
      R"({"id":"a-c","sourceRef":{"kind":"novel.chapter","id":"ch-1"},"ordinal":0,)"
      R"("sourceRange":{"startOffset":0,"endOffset":5,"unit":"utf16_code_unit"},)"
      R"("chapterRanges":[{"chapterId":"ch-1","title":"T \" \\ \t \u0001 中",)"
      R"("sourceRange":{"startOffset":0,"endOffset":5,"unit":"utf16_code_unit"}}],)"
      R"("contentHash":"sha256:abcdefgh","charLength":5,"byteLength":5,"createdAt":7})";
  // Puts id and title between quotes as they are, so it fits only values that need no escaping.
  auto chunk_of = [](const std::string& id, const std::string& title) {
    return R"({"id":")" + id + R"(-c","sourceRef":{"kind":"novel.chapter","id":"ch-1"},"ordinal":0,)"
           R"("sourceRange":{"startOffset":0,"endOffset":5,"unit":"utf16_code_unit"},)"
           R"("chapterRanges":[{"chapterId":"ch-1","title":")" + title +
           R"(","sourceRange":{"startOffset":0,"endOffset":5,"unit":"utf16_code_unit"}}],)"
           R"("contentHash":"sha256:abcdefgh","charLength":5,"byteLength":5,"createdAt":7})";
  };
  const std::string text_a = R"("  Quote \" backslash \\ tab \t ctl \u0001 中文  ")";
  const std::string snippet_a = R"("Quote \" backslash \\ tab \t ctl \u0001 中文")";
  const std::string text_b = "\"" + std::string(496, 'x') + "\xf0\x9f\x98\x80" + std::string(10, 'y') + "\"";
  // The character after the 496 x's takes two UTF-16 units and is kept whole or dropped whole.
  // Here it is dropped, and three dots mark the cut.
  const std::string snippet_b = "\"" + std::string(496, 'x') + "...\"";
  // The closing part shared by search hits and listed rows. Its last two braces close the metadata
  // and the row itself, so nothing may be appended after it. A record sent without metadata shows
  // an empty object under "custom".
  auto tail = [&](const std::string& chunk, const std::string& custom) {
    return R"(,"metadata":{"sourceRef":{"kind":"novel.chapter","id":"ch-1"},"chunk":)" + chunk +
           R"(,"embeddingModel":"m","embeddingDim":3,"updatedAt":9,"custom":)" + custom + "}}";
  };
  const std::string custom_a = R"({"novelId":"n1","section":"chapters","tags":["x.y"]})";
  // The query (2,0,0) is twice as long as the stored (1,0,0), yet the distance is 0.0: these are
  // cosine distances, which ignore length. For b it is 1 - 0 = 1, for c it is 1 - (-1) = 2, and
  // the score is 1 minus the distance.
  const std::string hit_a = R"({"id":"a","distance":0.0,"score":1.0,"text":)" + text_a + R"(,"snippet":)" +
                            snippet_a + tail(chunk_a, custom_a);
  const std::string hit_b = R"({"id":"b","distance":1.0,"score":0.0,"text":)" + text_b + R"(,"snippet":)" +
                            snippet_b + tail(chunk_of("b", "One"), "{}");
  const std::string hit_c = R"({"id":"c","distance":2.0,"score":-1.0,"text":"Plain text.","snippet":"short snippet")" +
                            tail(chunk_of("c", "One"), "{}");
  // Compares the whole reply as text, which also fixes the member order, the number form ("0.0",
  // not "0") and the nearest-first order of the hits.
  EXPECT_EQ(hits, R"({"ok":true,"value":[)" + hit_a + "," + hit_b + "," + hit_c + "]}");

  // The same query as JSON numbers; a filter and a distance bound.
  EXPECT_EQ(run(s, R"({"operation":"searchSimilarChunks","input":{"vector":[1,0,0],"limit":1,"offset":1}})"),
            R"({"ok":true,"value":[)" + hit_b + "]}");
  // With distances 0, 1 and 2, a bound of 0.5 leaves just the first hit.
  EXPECT_EQ(run(s, R"({"operation":"searchSimilarChunks","input":{"vector":[1,0,0],"maxDistance":0.5}})"),
            R"({"ok":true,"value":[)" + hit_a + "]}");
  // The filter looks at the novelId sent in the record's metadata; of the three records, only a
  // carries one.
  EXPECT_EQ(run(s, R"({"operation":"searchSimilarChunks","input":{"vector":[1,0,0],"filter":{"novelIds":["n1"]}}})"),
            R"({"ok":true,"value":[)" + hit_a + "]}");

  // A listing in row order, with vectors on request: 0.1f reads back as 0.10000000149011612.
  EXPECT_EQ(upsert(s, {c}, {0.1f, 0.0f, 0.5f}), R"({"ok":true,"value":{"upserted":1}})");
  // Turns an expected search hit into the listed row by cutting out its distance and score. If the
  // part is not found, replace throws out_of_range, so a misspelled expectation cannot pass
  // unnoticed.
  auto without_score = [](std::string hit, const std::string& from) {
    return hit.replace(hit.find(from), from.size(), "");
  };
  const std::string list_c = R"({"id":"c","vector":[0.10000000149011612,0.0,0.5],"text":"Plain text.","snippet":"short snippet")" +
                             tail(chunk_of("c", "One"), "{}");
  // Offset 2 skips a and b. That c is still the third row after being stored a second time shows
  // that replacing a row keeps its place.
  EXPECT_EQ(run(s, R"({"input":{"includeVectors":true,"offset":2},"operation":"listChunks"})"),
            R"({"ok":true,"value":[)" + list_c + "]}");
  // Without includeVectors the row has no "vector" member at all, so the search hit minus its
  // score part is exactly what is expected.
  EXPECT_EQ(run(s, R"({"operation":"listChunks","input":{"filter":{"chunkIds":["b"]}}})"),
            R"({"ok":true,"value":[)" + without_score(hit_b, R"("distance":1.0,"score":0.0,)") + "]}");
  // A filter that matches nothing is a success with an empty array, not an error.
  EXPECT_EQ(run(s, R"({"operation":"listChunks","input":{"filter":{"chunkIds":["none"]}}})"), R"({"ok":true,"value":[]})");
}

// A table whose database file was cut short or overwritten answers every operation with the
// storage error marked not retryable: asking again cannot mend it. A table folder whose
// database is missing for now stays retryable.
TEST_F(VectorFamily, ADamagedTableIsNotRetryable) {
  const std::string s = store_scope();
  const fs::path file = tmp_ / "store/local_search_chunks_v1.vtable/table.sqlite";
  // Reduces a reply to its error code and retryable flag, for example
  // `"local_search.storage_unavailable" false`. A reply without an error code is returned whole
  // with "-" behind it, so a failed check prints what actually came back.
  auto details = [](const std::string& reply) {
    auto parsed = json::parse(reply);
    const json::Value* code = parsed ? parsed->get("errorCode") : nullptr;
    const json::Value* d = parsed ? parsed->get("details") : nullptr;
    return (code ? code->dump() : reply) + " " + (d && d->get("retryable") ? d->get("retryable")->dump() : "-");
  };
  RecordJson r;
  // The order matters: initialize runs first on the damaged file and must refuse it. If it built a
  // fresh table instead, the operations after it would succeed and the checks would fail.
  const std::vector<std::string> operations = {
      R"({"operation":"initialize"})",
      R"({"operation":"optimize"})",
      R"({"operation":"listChunks","input":{}})",
      R"({"operation":"searchSimilarChunks","input":{"vector":[1,0,0]}})",
      R"({"operation":"upsertChunks","input":{"chunks":[)" + r.dump() + "]}}",
      R"({"operation":"deleteMatchingChunks","input":{"filter":{"chunkIds":["r1"]}}})",
  };
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  // The three cases are damaged differently. Same-sized filler destroys the database header, the
  // cut keeps the header but loses later pages, and an emptied file is one SQLite itself opens as
  // a new, empty database, so that case must be recognised as damage in some other way than by a
  // failed open.
  const std::vector<Damage> damages = {
      {"overwritten", [&] { test::write_text(file, std::string(fs::file_size(file), 'x')); }},
      {"cut to its first page", [&] { fs::resize_file(file, 4096); }},
      {"emptied", [&] { fs::resize_file(file, 0); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Each kind of damage starts from a new store, because the round before left its file
    // unusable.
    fs::remove_all(tmp_ / "store");
    ASSERT_EQ(run(s, R"({"operation":"initialize"})"), R"({"ok":true,"value":{}})");
    ASSERT_EQ(upsert(s, {r}, {1.0f, 0.0f, 0.0f}), R"({"ok":true,"value":{"upserted":1}})");
    // Closing drops the session's context, so the next operation has to open the damaged file
    // instead of going on with an open connection.
    ASSERT_EQ(run_command(s, R"({"operation":"close"})"), R"({"ok":true,"value":null})");
    // SQLite reads pages from a leftover write-ahead log in place of those in the main file, which
    // could hide the damage. Removing a file that is not there is no error, so this works either
    // way.
    for (const char* side : {"-wal", "-shm"}) fs::remove(file.string() + side);
    damage.apply();
    // Only the upsert carries floats, three for its one record, so that it reaches the storage
    // with a valid request.
    for (const std::string& operation : operations)
      EXPECT_EQ(details(run(s, operation,
                            operation.find("upsertChunks") != std::string::npos
                                ? std::optional<std::vector<float>>(std::vector<float>{1.0f, 0.0f, 0.0f})
                                : std::nullopt)),
                R"("local_search.storage_unavailable" false)") << operation;
  }
  // A file that cannot be opened is no damage SQLite reports: that stays retryable.
  ASSERT_EQ(run_command(s, R"({"operation":"close"})"), R"({"ok":true,"value":null})");
  // Only the database file goes; the table's folder stays. This is the case of a table whose file
  // is missing for now.
  fs::remove(file);
  EXPECT_EQ(details(run(s, R"({"operation":"listChunks","input":{}})")), R"("local_search.storage_unavailable" true)");
}

// Decoding is complete before anything runs: every refusal is "local_data_invalid_request"
// with the decoder's description, its line and column, and nothing is created.
TEST_F(VectorFamily, DecodingRefusesBeforeAnythingIsTouched) {
  const std::string s = store_scope();
  // One type serves both tables of this test: for the refusals the string is the start of the
  // message, for the forms that decode it is the entire reply.
  struct Case {
    const char* action;
    const char* reply_start;  // the whole reply when it is a success
  };
  // Each row pins the wording of one kind of refusal. A wrong type and a wrong value read
  // differently: 10.5 for a limit is an "invalid type", while -1 is an integer out of range and so
  // an "invalid value". The array form of a list input has four places, so five elements are
  // refused by their count.
  const Case cases[] = {
      {R"({"operation":"optimize","input":{}})", "invalid type: map, expected unit variant Action::Optimize"},
      {R"({"operation":"listChunks"})", "missing field `input`"},
      {R"({"operation":"ListChunks","input":{}})",
       "unknown variant `ListChunks`, expected one of `initialize`, `optimize`, `upsertChunks`, `searchSimilarChunks`, "
       "`listChunks`, `commitReferenceWindows`, `finalizeReferenceWindows`, `inspectReferenceWindows`, "
       "`planReferenceWindows`, `deleteMatchingChunks`, `deleteReferenceChapters`"},
      {R"({"operation":"initialize","extra":1})", "invalid value: string \"extra\", expected \"operation\" or \"input\""},
      {R"({"operation":"searchSimilarChunks","input":{"vector":[],"topK":3}})",
       "unknown field `topK`, expected one of `vector`, `embeddingDim`, `limit`, `offset`, `maxDistance`, `filter`"},
      {R"({"operation":"listChunks","input":{"filter":{"note":"x"}}})", "unknown field `note`, expected one of"},
      {R"({"operation":"listChunks","input":{"limit":null}})", "invalid type: null, expected usize"},
      {R"({"operation":"listChunks","input":{"limit":-1}})", "invalid value: integer `-1`, expected usize"},
      {R"({"operation":"listChunks","input":{"limit":10.5}})", "invalid type: floating point `10.5`, expected usize"},
      {R"({"operation":"listChunks","input":{"limit":"10"}})", "invalid type: string \"10\", expected usize"},
      {R"({"operation":"listChunks","input":{"includeVectors":null}})", "invalid type: null, expected a boolean"},
      {R"({"operation":"listChunks","input":{"includeVectors":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"operation":"listChunks","input":{"offset":1,"offset":2}})", "duplicate field `offset`"},
      {R"({"operation":"listChunks","input":[null,1,2,false,5]})", "invalid length 5, expected 4 elements in sequence"},
      {R"({"operation":"listChunks","input":7})", "invalid type: integer `7`, expected struct ListInput"},
      {R"({"operation":"deleteMatchingChunks","input":{"filter":null}})", "invalid type: null, expected struct Filter"},
      {R"({"operation":"upsertChunks","input":{"chunks":[{"id":"a"}]}})", "missing field `sourceRef`"},
      {R"({"operation":"inspectReferenceWindows","input":{"databasePath":"/p/n.sqlite","embeddingModel":"m","sourceWorkIds":[],"chapters":[]}})",
       "missing field `locale`"},
      {R"({"operation":"planReferenceWindows","input":{"embeddingModel":"m","sourceWorkIds":[],"chapters":[]}})",
       "missing field `databasePath`"},
  };
  // The message is checked in two parts: it must begin with the expected description, and it must
  // contain a position. The column is left open, so the table need not be recounted when a
  // request's text changes.
  for (const Case& c : cases) {
    json::Value reply = test::parse_json(run(s, c.action));
    EXPECT_EQ(reply.get("errorCode")->dump(), R"("local_data_invalid_request")") << c.action << reply.dump();
    const json::Value* message = reply.get("message");
    ASSERT_TRUE(message && message->as_string()) << c.action;
    EXPECT_EQ(message->as_string()->rfind(c.reply_start, 0), 0u) << c.action << "\n" << *message->as_string();
    EXPECT_NE(message->as_string()->find(" at line 1 column "), std::string::npos) << c.action;
  }
  // Checked once after all the refusals: not even the store's own folder has been made.
  EXPECT_FALSE(fs::exists(tmp_ / "store"));

  // Forms that decode: null input of a unit operation, the one-member object, the array form,
  // members in any order, defaults.
  const Case decoded[] = {
      {R"({"operation":"optimize"})", R"({"ok":true,"value":{}})"},
      {R"({"operation":"optimize","input":null})", R"({"ok":true,"value":{}})"},
      {R"({"operation":{"initialize":null}})", R"({"ok":true,"value":{}})"},
      {R"({"operation":{"initialize":{}}})", R"({"ok":true,"value":{}})"},
      {R"(["initialize",null])", R"({"ok":true,"value":{}})"},
      {R"({"input":{},"operation":"listChunks"})", R"({"ok":true,"value":[]})"},
      {R"(["listChunks",[null]])", R"({"ok":true,"value":[]})"},
      {R"({"operation":"listChunks","input":{"limit":0}})", R"({"errorCode":"local_data_vector_input_invalid","ok":false})"},
      {R"({"operation":"searchSimilarChunks","input":{"vector":[]}})",
       R"({"errorCode":"local_search.embedding_dimension_mismatch","details":{"expectedDim":3,"actualDim":0,"context":"query"},"ok":false})"},
      {R"({"operation":"deleteMatchingChunks","input":{"filter":{}}})", R"({"errorCode":"local_data_vector_input_invalid","ok":false})"},
  };
  // These share one store and run in order. Decoding and checking are separate stages: a limit of
  // 0 is a valid number and decodes, then the operation refuses it with another code and no
  // message. An empty query vector without a payload counts as dimension 0 against the expected 3.
  for (const Case& c : decoded) EXPECT_EQ(run(s, c.action), c.reply_start) << c.action;
}

// Batches of hundreds of rows, new and stored mixed, keep every row's vector: the rows are
// inserted many to a statement and whole blocks are written from the payload where it lies.
TEST_F(VectorFamily, BatchesOfRowsKeepEveryVector) {
  const std::string s = store_scope();
  // Holds the vector last sent for each id. It serves for lookup and for the number of distinct
  // rows; its own order is by text ("r10" before "r2") and is not the row order.
  std::map<std::string, std::vector<float>> want;
  // Sends rows `from` up to but not including `to`, and records what should be read back
  // afterwards.
  auto batch = [&](int from, int to, float shift) {
    std::vector<RecordJson> records;
    std::vector<float> payload;
    for (int i = from; i < to; ++i) {
      RecordJson r;
      r.id = "r" + std::to_string(i);
      records.push_back(r);
      // No two rows of a batch share a vector, so a block written to the wrong row is noticed. The
      // middle value tells which batch wrote it, and i + 1 keeps the vector from being all zeros.
      const std::vector<float> v = {static_cast<float>(i + 1), shift, -static_cast<float>(i)};
      payload.insert(payload.end(), v.begin(), v.end());
      want[r.id] = v;
    }
    // The count covers replaced and new rows alike: the second batch replies 250, not 150.
    EXPECT_EQ(upsert(s, records, payload), R"({"ok":true,"value":{"upserted":)" + std::to_string(to - from) + "}}");
  };
  batch(0, 300, 1.0f);
  // Rows r200 to r299 now expect 2.0 in the middle, while r0 to r199 keep the 1.0 of the first
  // batch.
  batch(200, 450, 2.0f);  // 100 stored rows replaced, 150 new
  // The limit lies above the 450 rows expected, so one listing returns them all.
  json::Value listed =
      test::parse_json(run(s, R"({"operation":"listChunks","input":{"limit":1000,"includeVectors":true}})"));
  ASSERT_TRUE(listed.get("value") && listed.get("value")->as_array()) << listed.dump().substr(0, 300);
  const json::Array& rows = *listed.get("value")->as_array();
  // The replaced rows must not appear twice: 300 + 250 records sent make 450 rows.
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string id = *rows[i].get("id")->as_string();
    // Row order: the first batch's rows, then the second's new ones.
    EXPECT_EQ(id, "r" + std::to_string(i));
    std::vector<float> got;
    // Each number was printed from a float, so converting the parsed double back to float gives
    // the same value and an exact comparison is right.
    for (const json::Value& x : *rows[i].get("vector")->as_array()) got.push_back(static_cast<float>(*x.as_f64()));
    EXPECT_EQ(got, want[id]) << id;
  }
}

// An upsert's records read straight from the text are the records the whole decoding gives,
// with the same rest of the request; a form the plain reading does not take is left to the
// whole decoding, which accepts it or refuses it as it always did.
TEST(VectorUpsertRequest, RecordsReadFromTheTextAreThoseOfTheWholeDecoding) {
  RecordJson a;
  RecordJson b;
  b.id = "r2";
  // Holds real accented letters and also the typed characters of a backslash escape. The latter
  // must come back as typed text; a reader that unescapes twice would turn them into a letter and
  // an emoji.
  b.text = "A \"quoted\" line,\n\u00e9t\u00e9 and \\u00e9 \\ud83d\\ude00";
  b.snippet = "snip";
  b.metadata = R"({"novelId":null,"section":"chapters","tags":["x","y"]})";
  RecordJson floats;
  floats.vector = "[0.5,1,-2e-3]";
  RecordJson null_snippet;
  std::string null_snippet_text = null_snippet.dump();
  // The record helper leaves an unset snippet out, so the explicit null is put in by hand. Both
  // readings must treat it as acceptable.
  null_snippet_text.insert(null_snippet_text.find(R"(,"vector")"), R"(,"snippet":null)");
  const std::string r = a.dump();
  // Replaces the first match only. A text that is not found fails the check and then makes replace
  // throw, so a case cannot silently run on an unedited request.
  auto with = [&](std::string from, std::string_view what, std::string_view by) {
    const size_t at = from.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return from.replace(at, what.size(), by);
  };
  // The requests of this test are decoded and compared but not run, so the directory need not
  // exist.
  const std::string scope = R"({"kind":"vectors","directory":"/v","embedding":{"model":"m","dim":3}})";
  // `input_rest` lands after the chunks array inside the input object and must start with a comma
  // when it is not empty.
  auto request = [&](const std::string& chunks, std::string input_rest = "") {
    return R"({"scope":)" + scope + R"(,"command":{"operation":"vector","action":{"operation":"upsertChunks","input":{"chunks":[)" +
           chunks + "]" + input_rest + "}}}}";
  };
  // Hundreds of records are read in pieces, each from its own extent of the text: texts and
  // titles holding the brackets, commas, quotes and backslashes that part records in the text.
  std::vector<std::string> hundreds;
  for (int i = 0; i < 300; ++i) {
    RecordJson h;
    h.id = "h" + std::to_string(i);
    // Three texts in turn: separators inside a string, a text ending in a backslash, whose escape
    // stands right before the closing quote, and an escaped quote followed by what looks like the
    // end of a record. A split that counts brackets without following strings and escapes would
    // cut in the wrong place.
    h.text = i % 3 == 0 ? "a \"],[{\" b," : i % 3 == 1 ? "ends in \\" : "\\\"}, {";
    h.title = i % 2 ? "}],[" : "\\";
    // Every fifth record carries its vector in the text while the others leave it empty, so the
    // pieces hold both forms.
    if (i % 5 == 0) h.vector = "[0.25]";
    hundreds.push_back(h.dump());
  }
  // Joins the records with the given separator. When `what` is given, only record `at` is edited,
  // which places a single odd record deep among the plain ones: at 150 in the middle, at 299 in
  // the last.
  auto join = [&](std::string_view between, size_t at = 0, std::string_view what = {}, std::string_view by = {}) {
    std::string out;
    for (size_t i = 0; i < hundreds.size(); ++i) {
      if (i) out += between;
      out += what.empty() || i != at ? hundreds[i] : with(hundreds[i], what, by);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    bool plain;  // read straight from the text
  };
  // A false flag does not say that the request is invalid. The positional action, for one, is a
  // form the plain reading leaves alone, while broken escapes and cut texts are refused by both.
  // The loop below works out which it is from the whole decoding.
  const Case cases[] = {
      {"hundreds of records", request(join(",")), true},
      {"hundreds of records apart", request(" \n" + join(" ,\r\n\t") + " "), true},
      {"hundreds of records and the expected dimension", request(join(","), R"(,"expectedEmbeddingDim":3)"), true},
      {"a repeated member among hundreds", request(join(",", 150, R"("text":)", R"("text":"x","text":)")), false},
      {"a number for a text among hundreds", request(join(",", 299, R"("text":)", R"("text":5,"x":)")), false},
      {"an empty record among hundreds", request(join(",") + ",,"), false},
      {"a trailing comma after hundreds", request(join(",") + ","), false},
      {"hundreds cut short", request(join(",")).substr(0, 50000), false},
      {"two records", request(r + "," + b.dump()), true},
      {"floats in the record", request(floats.dump()), true},
      {"a null snippet", request(null_snippet_text), true},
      {"positional ranges", request(with(r, R"({"startOffset":0,"endOffset":5,"unit":"utf16_code_unit"})", R"([0,5,"utf16_code_unit"])")), true},
      {"no records", request(""), true},
      {"the expected dimension", request(r, R"(,"expectedEmbeddingDim":3)"), true},
      {"members in another order",
       R"({"command":{"action":{"input":{"chunks":[)" + r + R"(]},"operation":"upsertChunks"},"operation":"vector"},"scope":)" + scope + "}",
       true},
      {"white space", " \n" + with(request(r), R"(,"text":)", " ,\t\"text\" :\r\n ") + " ", true},
      {"the positional action",
       R"({"scope":)" + scope + R"(,"command":{"operation":"vector","action":["upsertChunks",{"chunks":[)" + r + "]}]}}", false},
      {"a positional record", request(R"(["r1"])"), false},
      {"a source without its optional members", request(with(r, R"({"kind":"novel.chapter","id":"ch-1"})", R"(["novel.chapter","ch-1"])")), false},
      {"a repeated member", request(with(r, R"("text":)", R"("text":"x","text":)")), false},
      {"an unknown member", request(with(r, R"("text":)", R"("note":1,"text":)")), false},
      {"a float ordinal", request(with(r, R"("ordinal":0)", R"("ordinal":1.0)")), false},
      {"a negative ordinal", request(with(r, R"("ordinal":0)", R"("ordinal":-1)")), false},
      {"a number for a text", request(with(r, R"("text":"Plain text.")", R"("text":5)")), false},
      {"a missing text", request(with(r, R"(,"text":"Plain text.")", "")), false},
      {"a broken escape", request(with(r, R"("Plain text.")", R"("Plain \x")")), false},
      {"repeated records", request(r, R"(,"chunks":[])"), false},
      {"another operation", with(request(r), "upsertChunks", "listChunks"), false},
      {"another family", with(request(r), R"("operation":"vector")", R"("operation":"source")"), false},
      {"an unknown request member", with(request(r), R"({"scope":)", R"({"x":1,"scope":)"), false},
      {"trailing characters", request(r) + "}", false},
      {"cut short", request(r).substr(0, 200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<request::Request> plain = vector::read_upsert_request(c.text);
    auto whole = request::decode_request(c.text);
    EXPECT_EQ(plain.has_value(), c.plain);
    // The plain reading may never accept what the whole decoding refuses; otherwise a malformed
    // upsert would run.
    if (!whole) {
      EXPECT_FALSE(plain);
      continue;
    }
    // When the plain reading declines, there is nothing to compare: the whole decoding's result
    // stands.
    if (!plain) continue;
    // Yields null when the command has no action or the action is not a vector upsert, so the
    // assertion below stops the test before a null is read.
    auto upsert_of = [](request::Request& q) -> const vector::UpsertInput* {
      const vector::Action* action = q.command.action() ? vector::vector_action_of(*q.command.action()) : nullptr;
      return action ? std::get_if<vector::UpsertInput>(&action->value) : nullptr;
    };
    const vector::UpsertInput* got = upsert_of(*plain);
    const vector::UpsertInput* want = upsert_of(*whole);
    ASSERT_TRUE(got && want);
    EXPECT_EQ(got->chunks, want->chunks);
    EXPECT_EQ(got->expected_embedding_dim, want->expected_embedding_dim);
    // The flag is compared too, not just the records, so that code after decoding cannot tell
    // which of the two readings produced the request.
    EXPECT_EQ(plain->command.action()->generic, whole->command.action()->generic);
    ASSERT_TRUE(plain->scope && whole->scope);
    EXPECT_EQ(std::get<request::DataScope::Vectors>(plain->scope->value).directory,
              std::get<request::DataScope::Vectors>(whole->scope->value).directory);
  }
}

// A vectors scope is checked whole before anything is created; the session keeps one context
// per canonical directory and reopens it when the embedding space or the table name differs.
TEST_F(VectorFamily, ScopesAndTheirContexts) {
  const std::string dir = tmp_ / "store";
  // One character that takes four bytes in UTF-8 and two units in UTF-16. A hundred of them as a
  // model name are accepted below, and the same name with one more "x" is refused.
  const std::string astral = "\xf0\x9f\x98\x80";
  auto repeat = [](const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // Like the table-name helper, it returns a piece that starts with a comma, so pieces can be
  // appended to each other in a scope.
  auto embedding = [](const std::string& model, uint64_t dim) {
    return R"(,"embedding":{"model":)" + q(model) + R"(,"dim":)" + std::to_string(dim) + "}";
  };
  auto table = [](const std::string& name) { return R"(,"tableName":)" + q(name); };
  const std::string ok = R"({"ok":true,"value":{}})";
  const std::string refused = R"({"errorCode":"local_data_vector_input_invalid","ok":false})";
  struct Case {
    std::string scope;
    // A reference to one of the reply strings above, which outlive the table of cases.
    const std::string& reply;
  };
  // The longest name accepted: 128 characters. The refused case adds one more.
  const std::string name128 = "a" + repeat("b", 127);
  // Dimensions 0 and 8193 lie just outside the accepted range of 1 to 8192. The table names show
  // the rules one at a time: no capitals, no doubled underscore, none at either end, and no digit
  // in front.
  const Case cases[] = {
      {scope("relative/store"), refused},
      {scope(dir, embedding("m", 0)), refused},
      {scope(dir, embedding("m", 8193)), refused},
      {scope(dir, embedding("", 3)), refused},
      {scope(dir, embedding(repeat(astral, 100) + "x", 3)), refused},
      {scope(dir, embedding("m", 3) + table(name128 + "c")), refused},
      {scope(dir, embedding("m", 3) + table("Upper")), refused},
      {scope(dir, embedding("m", 3) + table("a__b")), refused},
      {scope(dir, embedding("m", 3) + table("_a")), refused},
      {scope(dir, embedding("m", 3) + table("a_")), refused},
      {scope(dir, embedding("m", 3) + table("1a")), refused},
      {R"({"kind":"project","databasePath":)" + q(tmp_ / "n.sqlite") + "}", refused},
  };
  for (const Case& c : cases) {
    std::string reply = run(c.scope, R"({"operation":"initialize"})");
    // A project scope is well formed but is not a vectors scope, so a vector action on it gets a
    // code of its own.
    if (c.scope.find("project") != std::string::npos) {
      EXPECT_EQ(reply, R"({"errorCode":"local_data_vector_scope_required","ok":false})");
    } else {
      EXPECT_EQ(reply, c.reply) << c.scope;
    }
    // Checked after every case, so the one that left something behind is named in the failure.
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << c.scope;
    EXPECT_TRUE(session_.state().vector_contexts.empty()) << c.scope;
  }
  // A relative directory would have been created under the working directory, outside the test's
  // own folder, so that place is looked at as well.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));

  // The bounds themselves are accepted.
  EXPECT_EQ(run(scope(tmp_ / "s1", embedding("m", 8192)), R"({"operation":"initialize"})"), ok);
  EXPECT_EQ(run(scope(tmp_ / "s2", embedding(repeat(astral, 100), 3) + table(name128)), R"({"operation":"initialize"})"), ok);
  // The table's folder takes the table name with ".vtable" behind it.
  EXPECT_TRUE(fs::is_directory(tmp_ / ("s2/" + name128 + ".vtable")));
  // Drops the contexts of the two bound checks, because the helper below expects exactly one.
  session_.state().vector_contexts.clear();

  // One context for two spellings of one directory; another table-name spelling or another
  // space reopens it.
  auto context = [&]() -> const VectorContext* {
    auto& contexts = session_.state().vector_contexts;
    EXPECT_EQ(contexts.size(), 1u);
    return contexts.empty() ? nullptr : contexts.begin()->second.get();
  };
  EXPECT_EQ(run(scope(dir), R"({"operation":"initialize"})"), ok);
  const VectorContext* first = context();
  EXPECT_EQ(run(scope(tmp_.path() + "//store"), R"({"operation":"listChunks","input":{}})"), R"({"ok":true,"value":[]})");
  // The doubled slash leads to the same canonical directory, so the request finds the context that
  // is already open.
  EXPECT_EQ(context(), first);
  // A reopened context may take the freed one's address, so the old one carries a mark that
  // only it can have: the listing it keeps (optimize reads no listing and leaves it alone).
  auto marked = [&] {
    const VectorContext* now = context();
    return now != nullptr && now->kept_listing && now->kept_listing->sql == "-- the first context";
  };
  // Plants the mark in the context now cached. A context opened later starts without it, so
  // finding it again proves that the object is the same one.
  session_.state().vector_contexts.begin()->second->kept_listing =
      VectorContext::KeptListing{FileIdentity{}, 0, "-- the first context", {}, nullptr};
  EXPECT_EQ(run(scope(dir), R"({"operation":"optimize"})"), ok);
  EXPECT_TRUE(marked()) << "the same scope keeps its context";
  // The name given here is the default table's own, so the same table is meant. The scopes still
  // differ, one with no name and one with a name, and that alone reopens the context.
  EXPECT_EQ(run(scope(dir, embedding("m", 3) + table("local_search_chunks_v1")), R"({"operation":"optimize"})"), ok);
  EXPECT_FALSE(marked()) << "another table-name spelling reopens the context";
  const VectorContext* named = context();
  EXPECT_EQ(named->scope.table_name, std::optional<std::string>("local_search_chunks_v1"));
  // An empty table fits any model of its dimension.
  EXPECT_EQ(run(scope(dir, embedding("m2", 3)), R"({"operation":"optimize"})"), ok);
  // The new space takes the place of the old one under the same directory instead of adding a
  // second entry.
  EXPECT_EQ(context()->scope.embedding->model, "m2");

  // A failed opening caches nothing; close and closeAll drop contexts.
  fs::create_directories(tmp_ / "blocked");
  // A plain file stands where the store's folder should be, so the folder cannot be made.
  test::write_text(tmp_ / "blocked/store", "a file");
  EXPECT_EQ(run(scope(tmp_ / "blocked/store"), R"({"operation":"initialize"})"),
            R"({"errorCode":"local_data_path_invalid","ok":false})");
  // The one context counted is the earlier store's; the failed opening added none.
  EXPECT_EQ(session_.state().vector_contexts.size(), 1u);
  // Close finds the context through the other spelling too, since it looks up the canonical
  // directory.
  EXPECT_EQ(run_command(scope(tmp_.path() + "//store"), R"({"operation":"close"})"), R"({"ok":true,"value":null})");
  EXPECT_TRUE(session_.state().vector_contexts.empty());
  EXPECT_EQ(run_command(scope(dir), R"({"operation":"open"})"), ok);
  // On a vectors scope, open makes the table even when createIfMissing is false, as the next check
  // confirms.
  EXPECT_EQ(run_command(scope(tmp_ / "s3"), R"({"operation":"open","createIfMissing":false})"), ok);
  EXPECT_TRUE(fs::is_directory(tmp_ / "s3/local_search_chunks_v1.vtable"));
  EXPECT_EQ(session_.state().vector_contexts.size(), 2u);
  // closeAll needs no scope: it empties the session's contexts for both directories at once.
  EXPECT_EQ(execute_with_retry(session_.state(), R"({"scope":null,"command":{"operation":"closeAll"}})", std::nullopt),
            R"({"ok":true,"value":null})");
  EXPECT_TRUE(session_.state().vector_contexts.empty());
}

// The executor's operations on a context of the session, as the project's own callers use
// them: reindex, deletion by filter and by reference chapter, paging over every row, the
// source map and a stored row that no longer reads back.
class VectorExecutor : public VectorFamily {
 protected:
  // Opens the store's context or gets the cached one. The session owns it, and asking with a
  // different `with_space` reopens it, so a reference from an earlier call must not be used after
  // that. The tests ask again for each operation.
  VectorContext& context(bool with_space = true) {
    request::DataScope scope = scope_value();
    if (!with_space) std::get<request::DataScope::Vectors>(scope.value).embedding.reset();
    auto opened = vector::open_vector_context(session_.state(), scope);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().error_code);
    return **opened;
  }
  // Names the same directory and space as store_scope(), so requests sent as text and direct
  // executor calls work on one store.
  request::DataScope scope_value() {
    request::DataScope scope;
    scope.value = request::DataScope::Vectors{tmp_ / "store", request::EmbeddingSpace{"m", 3}, std::nullopt};
    return scope;
  }
  // Without the request layer around it, a success is the bare value and a failure the bare error
  // object, so these expectations have no "ok" member.
  std::string outcome(vector::Operation operation) {
    auto value = vector::run_vector_operation_to_json(context(), std::move(operation));
    return value ? value->dump() : value.error().to_value().dump();
  }
  static vector_store::VectorRecord record(std::string id, std::string kind = "novel.chapter",
                                           std::string source = "ch-1") {
    auto r = vector_store::testing::record(std::move(id), {1.0f, 0.5f, 0.25f});
    // Kind and id are set on the record and on its chunk alike, so the two descriptions of the
    // source agree.
    r.source_ref.kind = r.chunk.source_ref.kind = std::move(kind);
    r.source_ref.id = r.chunk.source_ref.id = std::move(source);
    return r;
  }
  // Hides the fixture's upsert of the same name: here whole records carry their vectors, and no
  // payload is involved.
  std::string upsert(std::vector<vector_store::VectorRecord> records) {
    return outcome(vector::UpsertInput{std::move(records), std::nullopt});
  }
  std::vector<std::string> listed_ids() {
    auto hits = vector::list_chunks(context(), vector::ListInput{});
    EXPECT_TRUE(hits);
    return hits ? vector_store::testing::ids_of(*hits) : std::vector<std::string>{};
  }
};

TEST_F(VectorExecutor, ReindexAndDeletions) {
  ASSERT_EQ(upsert({record("a"), record("b"), record("c"), record("e", "novel.evidence")}), R"({"upserted":4})");
  // A re-sent id is stored again and still counted among the deleted rows it was listed in.
  vector::ReindexInput reindex{{"a", "b", "zz"}, vector::UpsertInput{{record("b"), record("d")}, std::nullopt}};
  EXPECT_EQ(outcome(std::move(reindex)), R"({"deleted":2,"upserted":2})");
  // Row b still stands before c, so it was overwritten in its place; had it been deleted and
  // inserted again, it would follow e. The new d comes last.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "c", "e", "d"}));
  // An empty reindex is a success that does nothing, unlike a deletion with an empty id list,
  // which is refused below.
  EXPECT_EQ(outcome(vector::ReindexInput{}), R"({"deleted":0,"upserted":0})");
  EXPECT_EQ(outcome(vector::ReindexInput{{"c"}, std::nullopt}), R"({"deleted":1,"upserted":0})");
  EXPECT_EQ(outcome(vector::DeleteChunks{{"zz"}}), R"({"deleted":0})");
  EXPECT_EQ(outcome(vector::DeleteChunks{{}}), R"({"errorCode":"local_data_vector_input_invalid"})");

  vector_store::Filter evidence;
  evidence.source_kinds = std::vector<std::string>{"novel.evidence"};
  EXPECT_EQ(outcome(vector::DeleteMatchingInput{evidence}), R"({"deleted":1})");
  // An empty filter sets no condition and would match every row, so a deletion with it is refused.
  EXPECT_EQ(outcome(vector::DeleteMatchingInput{vector_store::Filter{}}), R"({"errorCode":"local_data_vector_input_invalid"})");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "d"}));

  // Reference chapters are found through their derived chapter id.
  const std::string work = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // The row n1 has the same source id as w1 but another kind. It must survive the deletion of
  // reference chapters, which shows that the kind is checked along with the id.
  ASSERT_EQ(upsert({record("w1", "reference.window", vector::reference_chapter_vector_id(work, work + "/1.md")),
                    record("w2", "reference.window", vector::reference_chapter_vector_id(work, work + "/2.md")),
                    record("w3", "reference.window", vector::reference_chapter_vector_id(other, other + "/1.md")),
                    record("n1", "novel.chapter", vector::reference_chapter_vector_id(work, work + "/1.md"))}),
            R"({"upserted":4})");
  // A chapter must be a path below its own work's folder. Refused are another work's file, an
  // empty or absent rest, a step upwards, a hidden name, an empty segment, a leading slash, a
  // backslash, and last an empty list.
  const std::vector<std::string> refused_names[] = {
      {other + "/1.md"}, {work + "/"}, {work}, {work + "/../x"}, {work + "/.hidden"}, {work + "//x"},
      {"/" + work + "/1.md"}, {work + "/a\\b"}, {},
  };
  for (const auto& names : refused_names) {
    EXPECT_EQ(outcome(vector::DeleteReferenceChaptersInput{work, names}),
              R"({"errorCode":"local_data_vector_input_invalid"})") << (names.empty() ? "" : names[0]);
  }
  std::string upper = work;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The work id is taken in lower case only. Here the path agrees with the id, so the capitals are
  // the sole reason for the refusal.
  EXPECT_EQ(outcome(vector::DeleteReferenceChaptersInput{upper, {upper + "/1.md"}}),
            R"({"errorCode":"local_data_vector_input_invalid"})");
  // The third chapter has no row. It adds nothing to the count and is no error.
  EXPECT_EQ(outcome(vector::DeleteReferenceChaptersInput{work, {work + "/1.md", work + "/2.md", work + "/3.md"}}),
            R"({"deleted":2})");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "d", "w3", "n1"}));

  // Windows of every work, or every row of one work, also without an embedding space.
  auto initialized = vector::run_vector_operation_to_json(context(false), vector::Initialize{});
  // Initialize needs an embedding space to know the table's dimension and is refused without one,
  // while the deletion below runs on the same kind of scope.
  EXPECT_EQ(initialized ? initialized->dump() : initialized.error().error_code, "local_data_vector_input_invalid");
  auto deleted = vector::delete_reference_window_chunks(context(false), std::nullopt);
  ASSERT_TRUE(deleted);
  // With no work named, windows of every work are meant. Of the three stored, w3 is the one still
  // there.
  EXPECT_EQ(*deleted, 1u);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "d", "n1"}));
  // The work's rows of every kind.
  deleted = vector::delete_reference_window_chunks(context(false), std::string("n1-work"));
  ASSERT_TRUE(deleted);
  // No stored row belongs to this work, so nothing is deleted and the call still succeeds.
  EXPECT_EQ(*deleted, 0u);
}

TEST_F(VectorExecutor, PagesSourcesAndUnreadableRows) {
  // 25,000 rows come back whole through pages of 10,000.
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<vector_store::VectorRecord> records;
    for (int i = 0; i < (batch < 2 ? 10000 : 5000); ++i) {
      // Numbers run on across the batches: batch 2 with i = 4999 gives r24999, the last row.
      records.push_back(record("r" + std::to_string(batch * 10000 + i)));
    }
    ASSERT_EQ(upsert(std::move(records)), R"({"upserted":)" + std::to_string(batch < 2 ? 10000 : 5000) + "}");
  }
  auto all = vector::list_all_chunks_json(session_.state(), scope_value(), vector_store::Filter{}, false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->as_array()->size(), 25000u);
  EXPECT_EQ((*all->as_array())[0].get("id")->dump(), R"("r0")");
  // The last row in its right place shows that no page was skipped, repeated or put out of order.
  EXPECT_EQ((*all->as_array())[24999].get("id")->dump(), R"("r24999")");
  vector_store::Filter first_two;
  first_two.chunk_ids = std::vector<std::string>{"r0", "r1"};
  auto two = vector::list_all_chunks_json(session_.state(), scope_value(), first_two, true);
  ASSERT_TRUE(two);
  // The last argument asks for the vectors; the call before passed false.
  EXPECT_EQ((*two->as_array())[1].get("vector")->dump(), "[1.0,0.5,0.25]");

  // The source map: the row read last wins; a null version maps to "".
  auto v1 = record("s1", "novel.chapter", "chapter-x");
  // The version is set on the record's source alone, not on its chunk's, and that is where the
  // source map reads it.
  v1.source_ref.version_id = "v1";
  auto v2 = record("s2", "novel.chapter", "chapter-x");
  v2.source_ref.version_id = "v2";
  auto none = record("s3", "novel.chapter", "chapter-y");
  ASSERT_EQ(upsert({v1, v2, none}), R"({"upserted":3})");
  vector_store::Filter chapters;
  chapters.source_ids = std::vector<std::string>{"chapter-x", "chapter-y"};
  auto sources = vector::list_chunk_sources(context(), chapters);
  ASSERT_TRUE(sources);
  // Both s1 and s2 name chapter-x. s2 was stored later and is read later, so its "v2" replaces
  // "v1".
  EXPECT_EQ(*sources, (std::map<std::string, std::string>{{"chapter-x", "v2"}, {"chapter-y", ""}}));
  // The listing kept for an unchanged table answers neither another filter nor a table written since.
  vector_store::Filter chapter_y;
  chapter_y.source_ids = std::vector<std::string>{"chapter-y"};
  EXPECT_EQ(*vector::list_chunk_sources(context(), chapter_y), (std::map<std::string, std::string>{{"chapter-y", ""}}));
  auto later = record("s4", "novel.chapter", "chapter-y");
  later.source_ref.version_id = "v9";
  ASSERT_EQ(upsert({later}), R"({"upserted":1})");
  // The upsert changed the table, so the listing kept from the same filter a moment ago must not
  // be used again: it would still answer "".
  EXPECT_EQ(*vector::list_chunk_sources(context(), chapter_y), (std::map<std::string, std::string>{{"chapter-y", "v9"}}));
  EXPECT_EQ(*vector::list_chunk_sources(context(), chapters),
            (std::map<std::string, std::string>{{"chapter-x", "v2"}, {"chapter-y", "v9"}}));

  // A stored row whose chunk text no longer parses fails the whole listing.
  {
    // Writes through a connection of its own, since no operation of the family would store a chunk
    // text that does not parse.
    auto db = sqlite::Connection::open(tmp_ / "store/local_search_chunks_v1.vtable/table.sqlite", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(sqlite::execute_with_values(*db, "UPDATE chunks SET chunk_json = '{' WHERE id = 's2'", {}));
  }
  // The filter also matches s1, which still reads well, yet no partial list comes back. The first
  // 61 characters cover the error code and the start of the parser's message; the rest is left
  // open.
  EXPECT_EQ(run(store_scope(), R"({"operation":"listChunks","input":{"filter":{"sourceIds":["chapter-x"]}}})").substr(0, 61),
            R"({"errorCode":"local_data_vector_record_invalid","message":"EO)");
}

// A request on the project's vector folder finishes a swap a crash interrupted: a superseded
// previous generation beside the live folder goes, a previous one alone comes back as live.
// A vectors scope whose folders do not exist yet: the chain up to the store is made with
// private folders before the folder's lock is taken, and the request runs.
TEST_F(VectorFamily, AScopeInFoldersNotMadeYetIsCreated) {
  // Two ways to reach a new store: an open command, and, for the empty string, a vector action
  // with no open before it.
  for (const std::string& command : {std::string(R"({"operation":"open"})"), std::string()}) {
    // Each way gets a chain of its own; in a shared one the second would find the folders already
    // made.
    const std::string base = command.empty() ? "fresh-vector" : "fresh-open";
    const std::string dir = tmp_ / (base + "/a/b/store");
    const std::string s = scope(dir);
    const std::string reply = command.empty() ? run(s, R"({"operation":"initialize"})") : run_command(s, command);
    EXPECT_EQ(reply.rfind(R"({"ok":true)", 0), 0u) << reply;
    EXPECT_TRUE(fs::is_directory(dir)) << base;
    // The three folders above the store must be readable, writable and enterable by their owner
    // alone. The store's own mode is not checked here.
    for (const std::string& folder : {tmp_ / base, tmp_ / (base + "/a"), tmp_ / (base + "/a/b")})
      EXPECT_EQ(test::mode_of(folder) & 0777, 0700u) << folder;
  }
}

TEST_F(VectorFamily, ProjectVectorFolderSettlesAnInterruptedSwap) {
  const std::string indexes = tmp_ / ".fablewick-workspace/indexes";
  const std::string live = indexes + "/lancedb";
  const std::string project_store = scope(live);
  // The live folder exists but holds no table, while the previous one gets a complete table next.
  fs::create_directories(live);
  ASSERT_EQ(run(scope(indexes + "/lancedb.previous"), R"({"operation":"initialize"})"), R"({"ok":true,"value":{}})");
  // Both folders: previous is the older generation.
  EXPECT_EQ(run(project_store, R"({"operation":"listChunks","input":{}})"), R"({"ok":true,"value":[]})");
  EXPECT_FALSE(fs::exists(indexes + "/lancedb.previous"));
  // The previous table was removed, not moved over, and listing a store without a table answers an
  // empty array without making one.
  EXPECT_FALSE(fs::exists(live + "/local_search_chunks_v1.vtable"));
  // Previous alone: it is the only complete store.
  ASSERT_EQ(run(project_store, R"({"operation":"initialize"})"), R"({"ok":true,"value":{}})");
  // Drops the open context before the folder moves, so the next request has to open the store anew
  // and meets the interrupted state.
  session_.state().vector_contexts.clear();
  // Leaves the folders as they are when a swap stops after the live one was moved aside and before
  // its replacement arrived.
  fs::rename(live, indexes + "/lancedb.previous");
  EXPECT_EQ(run(project_store, R"({"operation":"listChunks","input":{}})"), R"({"ok":true,"value":[]})");
  // Listing does not create a table, so its presence here means that the previous folder was moved
  // back.
  EXPECT_TRUE(fs::is_directory(live + "/local_search_chunks_v1.vtable"));
  EXPECT_FALSE(fs::exists(indexes + "/lancedb.previous"));
}

TEST(ReferenceVectorIds, WorkedExamplesAndForms) {
  // Fixed results, because stored rows are found through these ids: a change in how they are
  // derived would leave existing rows unmatched.
  EXPECT_EQ(vector::reference_chapter_vector_id("abc", "abc/1.md"),
            "reference-chapter:iRyBgd_bk7wLBx8B9Be1p00SwdLeWs7uTHLa7-Cz-hw");
  EXPECT_EQ(vector::reference_window_vector_id("abc", "candidate-window-d119b00a0e758fb50ea81c18"),
            "reference-window:A3kPhr2cKbd-s_NOTNfHrtxAqq2-YkKHDgfuYJFTya0");
  // The zero byte stands only between the two texts.
  EXPECT_NE(vector::reference_chapter_vector_id("abc/1.md", "abc"), vector::reference_chapter_vector_id("abc", "abc/1.md"));
  // Both pairs join to the same "abc/1.md", so without a separator between the two texts their ids
  // would be equal.
  EXPECT_NE(vector::reference_chapter_vector_id("ab", "c/1.md"), vector::reference_chapter_vector_id("abc", "/1.md"));
  std::string id = vector::reference_chapter_vector_id("\xe4\xb8\xad", "\xe4\xb8\xad/\xf0\x9f\x98\x80.md");
  // The prefix "reference-chapter:" has 18 characters and the rest 43, the length of 32 bytes in
  // base64 without padding. Input outside ASCII does not change that.
  EXPECT_EQ(id.size(), 61u);
  // These are the characters of ordinary base64 that the URL form replaces or leaves out.
  EXPECT_EQ(id.find_first_of("+/="), std::string::npos);
}

}  // namespace
}  // namespace data
