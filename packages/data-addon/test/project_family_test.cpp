// The project family through the whole request path: request text in, reply text out, on a
// freshly created project. Rows the family only reads (chapters, facts, digests, chunks) are
// put in place through the session's own connection between requests.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "base/failpoint.h"
#include "base/shared_read_mode.h"
#include "command/execute.h"
#include "family_requests.h"
#include "modules.h"
#include "project/project_dispatch.h"
#include "project/project_inputs.h"
#include "project_crash_harness.h"
#include "session/family_registry.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using test::parse_json;

// Sends project requests as JSON text through execute_with_retry on one session and compares the
// parsed replies with literal JSON, error codes or refusal texts. The fixture opens a new project
// for each test and must do so before anything touches context(), which takes the session's first
// project context. Rows that the requests only read are written with sql() on that same
// connection, and count() looks at the tables behind the replies. The decoder, the transaction
// frame and the dispatcher are also called directly where a reply would not show enough. Tests
// under FABLEWICK_FAILPOINTS act in the middle of an operation, run a second process, or hand a
// seed, a change and a classifier to the crash harness.
class ProjectFamily : public ::testing::Test {
 protected:
  // GoogleTest skips the test body when SetUp fails fatally, so the ASSERT on the open reply keeps
  // tests from running against a project that did not open. The module table goes in first because
  // the open is already a request.
  void SetUp() override {
    install_module_table();
    database_ = tmp_ / "novel/project.sqlite";
    scope_ = test::project_scope(database_);
    json::Value reply = parse_json(execute_with_retry(
        session_.state(), R"({"scope":)" + scope_ + R"(,"command":{"operation":"open","createIfMissing":true}})",
        std::nullopt));
    ASSERT_EQ(reply.dump(), R"({"ok":true,"value":null})");
  }
  // Runs also when an ASSERT has left the body early. Actions set with act_at hold references and
  // pointers to a test's locals, so none may stay set once the test has ended.
  void TearDown() override { failpoint::disarm(); }

  // Splices the action in as raw JSON, neither quoted nor checked, so tests can send shapes of any
  // kind: ["stats",null] becomes "action":["stats",null], and "stats" with its quotes becomes a
  // plain string.
  std::string request(std::string_view action) const {
    return R"({"scope":)" + scope_ + R"(,"command":{"operation":"project","action":)" + std::string(action) + "}}";
  }
  // Returns the whole reply, refusals included; value_of and code_of are built on it.
  json::Value execute(std::string_view action) {
    return parse_json(execute_with_retry(session_.state(), request(action), std::nullopt));
  }
  // A refusal is recorded as a test failure with the action and reply in its message, but the test
  // goes on; without a value member the caller gets a default json::Value.
  json::Value value_of(std::string_view action) {
    json::Value reply = execute(action);
    EXPECT_EQ(reply.get("ok")->dump(), "true") << action << " -> " << reply.dump();
    const json::Value* value = reply.get("value");
    return value ? *value : json::Value();
  }
  // Looks at the top-level errorCode alone. A code nested inside the value, as a soft refusal has
  // it, therefore reads as "ok".
  std::string code_of(std::string_view action) {
    json::Value reply = execute(action);
    const json::Value* code = reply.get("errorCode");
    return code && code->as_string() ? *code->as_string() : "ok";
  }
  // Needs the entry that SetUp's open put into the map: on an empty map begin() is end() and must
  // not be dereferenced. The reference is to the session's own context, so what is written through
  // it is seen by the next request.
  ProjectContext& context() { return *session_.state().project_contexts.begin()->second; }
  // One call may carry several statements separated by semicolons. The ASSERTs return from this
  // helper and not from the test, which goes on with a recorded failure.
  void sql(const std::string& text) {
    ASSERT_TRUE(set_query_only(context(), false).has_value());  // a shared read leaves it on
    auto done = context().connection.exec(text);
    ASSERT_TRUE(done.has_value()) << text << ": " << done.error().message;
  }
  // The table name is joined into the statement as it is, so pass plain literals. A count that
  // cannot be read comes back as -1, which equals none of the expected counts.
  int64_t count(const std::string& table) {
    auto statement = context().connection.prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->column_int64(0).value_or(-1);
  }
  // For upserts that should succeed, since value_of fails the test on a refusal. Tests that expect
  // a refusal go through code_of with the full action text.
  json::Value upsert(const std::string& input) {
    return value_of(R"({"operation":"graphUpsert","input":)" + input + "}");
  }
  json::Value graph(const std::string& input) { return value_of(R"({"operation":"graphQuery","input":)" + input + "}"); }
  // Keeps the order of the list, so comparing the result checks the sorting as well as the
  // members: two nodes give "n1,n3" and an empty list gives "". Each item must have a string id.
  static std::string ids_of(const json::Value& list) {
    std::string out;
    for (const json::Value& item : *list.as_array()) out += (out.empty() ? "" : ",") + *item.get("id")->as_string();
    return out;
  }

  test::TestTmpDir tmp_;
  test::FamilySession session_;
  std::string database_;
  std::string scope_;
};

// The label repeats the id. `extra` is raw JSON that must bring its own leading comma, such as
// ,"metadata":{"n":3}. Nothing is escaped, so ids and kinds must be plain text that can stand
// inside JSON quotes.
std::string node(const std::string& id, int64_t updated_at, const std::string& extra = "",
                 const std::string& kind = "character") {
  return R"({"id":")" + id + R"(","kind":")" + kind + R"(","label":")" + id + R"(","updatedAt":)" +
         std::to_string(updated_at) + extra + "}";
}
// Takes `extra` by the same leading-comma rule as node(). Nothing here ties the edge to existing
// nodes, which lets tests name endpoints that are missing or blank.
std::string edge(const std::string& id, const std::string& from, const std::string& to, int64_t updated_at,
                 const std::string& extra = "", const std::string& type = "knows") {
  return R"({"id":")" + id + R"(","type":")" + type + R"(","fromNodeId":")" + from + R"(","toNodeId":")" + to +
         R"(","updatedAt":)" + std::to_string(updated_at) + extra + "}";
}
// Ids run from n0 to n(n-1) and are distinct, so a request for 1000 nodes must give 1000 rows.
// updatedAt is the index, so the times differ too, beginning at 0.
std::string nodes_request(size_t n) {
  std::string nodes;
  for (size_t i = 0; i < n; ++i) nodes += (i ? "," : "") + node("n" + std::to_string(i), static_cast<int64_t>(i));
  return R"({"nodes":[)" + nodes + "]}";
}

// Every refusal is "local_data_invalid_request" with the decoder's text and the position in
// the request; accepted inputs reach the dispatcher (served, or refused as not built).
// Soft refusals of the fact operations are successes ("ok").
TEST_F(ProjectFamily, ActionsAndInputsDecodeByTheSharedRules) {
  // The order counts as well as the names, because an action may also be given by its position:
  // counting from 0, factsDeprecate is 16, which the case [16,{"factId":"f1"}] uses. There are 27
  // names, so [27,{}] is the first index out of range.
  constexpr const char* kAllNames =
      "`stats`, `timelineQuery`, `chapterEvidence`, `chapterSyncPlan`, `chapterSyncCommit`, `chapterSyncAll`, "
      "`chapterIndexCoverage`, `syncAuthorEvidence`, `evidenceRetrieve`, `evidenceChunks`, `evidenceVectorPlan`, "
      "`evidenceVectorCommit`, `factsQuery`, `factsChapterState`, `factsRecord`, `factsEnd`, `factsDeprecate`, "
      "`factsEdit`, `factsRevert`, `knowledgeTopicRename`, `knowledgeTopicMerge`, `graphQuery`, `graphUpsert`, "
      "`digestQuery`, `conflictQuery`, `conflictResolve`, `conflictDismiss`";
  // A scope that decodes. Cases that use it with otherwise good input get past the decoder and are
  // refused later with a code, while null or a missing scope is refused by the decoder with a
  // text.
  const std::string vectors = R"({"kind":"vectors","directory":"/v"})";
  // Carries its own JSON quotes, so it is spliced in without adding any. One merge case passes it
  // as both topics and still reads as "ok".
  const std::string uuid = R"("0b0e2c7a-5d1f-4c4e-9a51-3f4be0c0e6d2")";
  struct Case {
    std::string action;
    std::string expected;  // "ok", an error code, or the refusal's text
  };
  // Has no space in it, which is how the loop below tells an error code from a refusal text.
  const std::string graph_invalid = "local_graph.invalid_input";
  // The cases run in order on one project with no reset between them, so an accepted upsert leaves
  // node "a" for the cases after it. Node "b" is never written here, which the missing-node case
  // relies on. The large times sit on the unsigned 64-bit edge: 18446744073709551615 is the
  // largest integer that decodes, and one more is read as a floating point number and refused as
  // the wrong type.
  const std::vector<Case> cases = {
      // The Action itself.
      {R"({"operation":"stats"})", "ok"},
      {R"({"operation":"stats","input":null})", "ok"},
      {R"({"input":null,"operation":"stats"})", "ok"},
      {R"({"operation":{"stats":null}})", "ok"},
      {R"({"operation":{"stats":{}}})", "ok"},
      {R"(["stats",null])", "ok"},
      {R"([0,null])", "ok"},
      {R"({"operation":"stats","input":{}})", "invalid type: map, expected unit variant Action::Stats"},
      {R"({"operation":"syncAuthorEvidence","input":[]})",
       "invalid type: sequence, expected unit variant Action::SyncAuthorEvidence"},
      {R"({"operation":{"stats":null,"factsEnd":null}})", "invalid value: map, expected map with a single key"},
      {R"({"operation":5})", "invalid type: integer `5`, expected string or map"},
      {R"(["factsDeprecate",{"factId":"f1"}])", "ok"},
      {R"([16,{"factId":"f1"}])", "ok"},
      {R"({"input":{"factId":"f1"},"operation":"factsDeprecate"})", "ok"},
      {R"(["factsDeprecate",["f1"]])", "ok"},
      {R"([27,{}])", "invalid value: integer `27`, expected variant index 0 <= i < 27"},
      {R"(["stats"])", "invalid length 1, expected adjacently tagged enum Action"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Action"},
      {R"(["stats",null,null])", "invalid length 3, expected 2 elements in sequence"},
      {R"("stats")", "invalid type: string \"stats\", expected adjacently tagged enum Action"},
      {R"({"operation":"Stats"})", std::string("unknown variant `Stats`, expected one of ") + kAllNames},
      {R"({"operation":"stats","extra":1})", "invalid value: string \"extra\", expected \"operation\" or \"input\""},
      {R"({"operation":"stats","operation":"stats"})", "duplicate field `operation`"},
      {R"({})", "missing field `operation`"},
      {R"({"input":null})", "missing field `operation`"},
      {R"({"operation":"factsDeprecate"})", "missing field `input`"},
      {R"({"operation":"factsDeprecate","input":{"factId":"f1","note":"x"}})", "unknown field `note`, expected `factId`"},
      {R"({"operation":"factsDeprecate","input":null})", "invalid type: null, expected struct Deprecate"},
      // Evidence and chapter inputs.
      {R"({"operation":"timelineQuery","input":{}})", "missing field `locale`"},
      {R"({"operation":"timelineQuery","input":["en"]})", "ok"},
      {R"({"operation":"chapterEvidence","input":{"focusText":""}})", "ok"},
      {R"({"operation":"chapterEvidence","input":{"focusText":"x","limit":"5"}})",
       "invalid type: string \"5\", expected f64"},
      {R"({"operation":"chapterEvidence","input":{"focusText":"x","vectorScope":{"directory":"/v"}}})",
       "missing field `kind`"},
      {R"({"operation":"chapterSyncPlan","input":["ch-1"]})", "invalid length 1, expected struct PlanInput with 3 elements"},
      {R"({"operation":"chapterSyncPlan","input":["ch-1",null,null]})", "ok"},
      {R"({"operation":"chapterSyncCommit","input":{"chapterId":"c","sourceHash":"h","model":"m","items":[]}})",
       "missing field `vectorScope`"},
      {R"({"operation":"chapterSyncCommit","input":{"chapterId":"c","sourceHash":"h","model":"m","vectorScope":null,"items":[]}})",
       "invalid type: null, expected internally tagged enum DataScope"},
      {R"({"operation":"chapterSyncCommit","input":{"chapterId":"c","sourceHash":"h","model":"m","vectorScope":)" +
           vectors + R"(,"items":[{"chunkIndex":0}]}})",
       "local_data_project_vector_scope_invalid"},
      {R"({"operation":"chapterSyncCommit","input":{"chapterId":"c","sourceHash":"h","model":"m","vectorScope":)" +
           vectors + R"(,"items":[{"chunkIndex":-1}]}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"operation":"chapterSyncCommit","input":{"chapterId":"c","sourceHash":"h","model":"m","vectorScope":)" +
           vectors + R"(,"items":[{"chunkIndex":1.0}]}})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"operation":"chapterSyncAll","input":{}})", "ok"},
      {R"({"operation":"chapterSyncAll","input":null})", "invalid type: null, expected struct Context"},
      {R"({"operation":"evidenceRetrieve","input":{"focusText":"x"}})", "missing field `locale`"},
      {R"({"operation":"evidenceRetrieve","input":{}})", "missing field `focusText`"},
      {R"({"operation":"evidenceVectorPlan","input":{"model":"m","vectorScope":)" + vectors + R"(,"mode":"Sync"}})",
       "unknown variant `Sync`, expected `sync` or `rebuild`"},
      {R"({"operation":"evidenceVectorPlan","input":{"sections":[],"model":"m","vectorScope":)" + vectors +
           R"(,"mode":{"rebuild":null}}})",
       "local_data_project_vector_scope_invalid"},
      {R"({"operation":"evidenceVectorCommit","input":{"model":"m","vectorScope":)" + vectors +
           R"(,"items":[{"section":"scene","docId":"d","sourceHash":"h","ordinal":-2}]}})",
       "invalid value: integer `-2`, expected u64"},
      {R"({"operation":"evidenceChunks","input":["chapters","c"]})",
       "invalid length 2, expected struct ChunksInput with 3 elements"},
      // Fact, knowledge, graph, digest and conflict inputs.
      {R"({"operation":"factsQuery","input":{"locale":"en"}})", "ok"},
      {R"({"operation":"factsQuery","input":{"locale":"en","limit":null}})", "ok"},
      {R"({"operation":"factsQuery","input":{"locale":"en","narrative":null}})", "invalid type: null, expected a boolean"},
      {R"({"operation":"factsQuery","input":{}})", "missing field `locale`"},
      {R"({"operation":"factsRecord","input":{"records":[]}})", "story_fact_input_invalid"},
      {R"({"operation":"factsRecord","input":{"records":[],"replaces":null}})", "invalid type: null, expected a sequence"},
      {R"({"operation":"factsRecord","input":{"records":[["c","timeline","event","t",null,"ongoing","ai_generated","en",{"state":"Knows"},null,null]]}})",
       "unknown variant `Knows`, expected one of `knows`, `suspects`, `misbelieves`, `unaware`"},
      {R"({"operation":"factsRecord","input":{"records":[["c","timeline","event","t",null,"ongoing","ai_generated","en",{"state":{"unaware":null},"topicId":null},{"position":{"kind":"beforeStory"}},null]]}})",
       "ok"},
      {R"({"operation":"factsRecord","input":{"records":[{"chapterId":"c","kind":"k","propertyKey":"p","text":"t","duration":"d","authority":"a","locale":"en","timing":{"position":{"kind":"chapter"}}}]}})",
       "missing field `chapterId`"},
      {R"({"operation":"factsRecord","input":{"records":[{"chapterId":"c","kind":"k","propertyKey":"p","text":"t","authority":"a","locale":"en"}]}})",
       "missing field `duration`"},
      {R"({"operation":"factsRevert","input":{"changes":[{"before":"row"}]}})", "invalid type: string \"row\", expected a map"},
      {R"({"operation":"knowledgeTopicMerge","input":{"topicId":"topic-1","intoTopicId":)" + uuid + "}}",
       "UUID parsing failed: invalid length: expected 32 hexadecimal digits or 36 characters with hyphens, found 7"},
      {R"({"operation":"knowledgeTopicMerge","input":{"topicId":)" + uuid + R"(,"intoTopicId":)" + uuid + "}}", "ok"},
      {R"({"operation":"knowledgeTopicRename","input":{"topicId":5,"title":"t"}})",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"operation":"graphQuery","input":{}})", "ok"},
      {R"({"operation":"graphQuery","input":{"limit":null}})", "invalid type: null, expected u64"},
      {R"({"operation":"graphQuery","input":{"limit":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"operation":"graphQuery","input":{"limit":2.5}})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"operation":"graphQuery","input":{"limit":0}})", graph_invalid},
      {R"({"operation":"graphQuery","input":{"metadata":{"chapter":3,"pov":"Ann","canon":true}}})", "ok"},
      {R"({"operation":"graphQuery","input":{"metadata":{"tags":["a"]}}})",
       "data did not match any variant of untagged enum MetadataScalar"},
      {R"({"operation":"graphQuery","input":{"metadata":{"x":null}}})",
       "data did not match any variant of untagged enum MetadataScalar"},
      {R"({"operation":"graphQuery","input":{"metadata":{"x":{}}}})",
       "data did not match any variant of untagged enum MetadataScalar"},
      {R"({"operation":"graphQuery","input":{"metadata":[]}})", "invalid type: sequence, expected a map"},
      {R"({"operation":"graphQuery","input":{"sourceRef":["doc","d1",null,null]}})",
       "invalid length 4, expected struct SourceRef with 5 elements"},
      {R"({"operation":"graphQuery","input":{"sourceRef":{"id":"d1"}}})", "missing field `kind`"},
      {R"({"operation":"graphQuery","input":[null,null,null,null,null,5,1]})",
       "invalid length 7, expected 6 elements in sequence"},
      {R"({"operation":"graphUpsert","input":{}})", "ok"},
      {R"({"operation":"graphUpsert","input":[]})", "ok"},
      {R"({"operation":"graphUpsert","input":{"nodes":null}})", "invalid type: null, expected a sequence"},
      {R"({"operation":"graphUpsert","input":{"nodes":{}}})", "invalid type: map, expected a sequence"},
      {R"({"operation":"graphUpsert","input":{"nodes":[5]}})", "invalid type: integer `5`, expected struct Node"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","updatedAt":1}]}})", "missing field `label`"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"kind":"k","label":"l"}]}})", "missing field `id`"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"kind":5}]}})", "invalid type: integer `5`, expected a string"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","summary":null,"summary":"s"}]}})",
       "duplicate field `summary`"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"ID":"a"}]}})",
       "unknown field `ID`, expected one of `id`, `kind`, `label`, `summary`, `sourceRef`, `sourceRange`, "
       "`contentHash`, `metadata`, `updatedAt`"},
      {R"({"operation":"graphUpsert","input":{"edges":[{"updated_at":1}]}})",
       "unknown field `updated_at`, expected one of `id`, `type`, `fromNodeId`, `toNodeId`, `label`, `sourceRef`, "
       "`sourceRange`, `contentHash`, `metadata`, `updatedAt`"},
      {R"({"operation":"graphUpsert","input":{"nodes":[["a","k","l",null,null,null,null,null]]}})",
       "invalid length 8, expected struct Node with 9 elements"},
      {R"({"operation":"graphUpsert","input":{"nodes":[["a","k","l",null,null,null,null,null,1,2]]}})",
       "invalid length 10, expected 9 elements in sequence"},
      {R"({"operation":"graphUpsert","input":{"nodes":[["a","k","l",null,null,null,null,null,1]]}})", "ok"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1.0}]}})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1e3}]}})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":"5"}]}})",
       "invalid type: string \"5\", expected u64"},
      // Any non-negative integer decodes, then the graph's own limit refuses what lies above it;
      // a negative time is refused by the decoding.
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":9223372036854775808}]}})",
       graph_invalid},
      {R"({"operation":"graphUpsert","input":{"edges":[{"id":"e","type":"t","fromNodeId":"a","toNodeId":"a","updatedAt":18446744073709551615}]}})",
       graph_invalid},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":18446744073709551616}]}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":-1}]}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"operation":"graphUpsert","input":{"edges":[{"id":"e","type":"t","fromNodeId":"a","toNodeId":"a","updatedAt":-5}]}})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"metadata":[]}]}})",
       "invalid type: sequence, expected a map"},
      {R"({"operation":"graphUpsert","input":{"edges":[{"id":"e","type":"t","fromNodeId":"a","toNodeId":"b","updatedAt":1,"label":null}]}})",
       "local_graph.edge_missing_node"},
      // Source ranges and the three forms of a unit.
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":{"startOffset":0,"endOffset":4,"unit":"byte"}}]}})",
       "ok"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":[0,4,{"byte":null}]}]}})",
       "ok"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":{"startOffset":0,"endOffset":4,"unit":{"byte":{}}}}]}})",
       "ok"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":{"startOffset":0,"endOffset":4,"unit":{"byte":null,"unicode_code_point":null}}}]}})",
       "invalid value: map, expected map with a single key"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":{"startOffset":0,"endOffset":4,"unit":{}}}]}})",
       "invalid value: map, expected map with a single key"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":{"startOffset":0,"endOffset":4,"unit":{"byte":1}}}]}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":{"startOffset":0,"endOffset":4,"unit":[]}}]}})",
       "invalid type: sequence, expected string or map"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":{"startOffset":0,"endOffset":4,"unit":"Byte"}}]}})",
       "unknown variant `Byte`, expected one of `utf16_code_unit`, `unicode_code_point`, `byte`"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":{"startOffset":-1,"endOffset":4,"unit":"byte"}}]}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":{"startOffset":2.5,"endOffset":4,"unit":"byte"}}]}})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":{}}]}})",
       "missing field `startOffset`"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":{"startOffset":0,"endOffset":4}}]}})",
       "missing field `unit`"},
      {R"({"operation":"graphUpsert","input":{"nodes":[{"id":"a","kind":"k","label":"l","updatedAt":1,"sourceRange":[0,4,"byte",1]}]}})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"operation":"digestQuery","input":{}})", "missing field `chapterIds`"},
      {R"({"operation":"digestQuery","input":{"chapterIds":[],"limit":-1}})", "ok"},
      {R"({"operation":"digestQuery","input":{"chapterIds":[],"limit":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"operation":"digestQuery","input":{"chapterIds":null}})", "invalid type: null, expected a sequence"},
      {R"({"operation":"conflictResolve","input":{"conflictId":"c","keepFactId":"f"}})", "ok"},
      {R"({"operation":"conflictDismiss","input":{"reason":"dup"}})", "missing field `conflictId`"},
      {R"({"operation":"factsEdit","input":["f1","old","new"]})", "ok"},
  };
  // Decoder messages end with a position that depends on the length of the request around the
  // action. The pattern is anchored at the end so that just this suffix is cut off, and a refusal
  // without a position fails the test.
  const std::regex position(" at line [0-9]+ column [0-9]+$");
  for (const Case& c : cases) {
    // The full reply is kept instead of calling code_of, because the message and details are
    // needed below.
    json::Value reply = execute(c.action);
    const json::Value* code = reply.get("errorCode");
    const std::string got = code && code->as_string() ? *code->as_string() : "ok";
    // A value with no space, such as local_graph.invalid_input or "ok", is compared with the code
    // and the case is done. A value with a space, such as "missing field `input`", is a decoder
    // text and goes on to the message check. A new case with a one-word text would be taken for a
    // code.
    if (c.expected == "ok" || c.expected.find(' ') == std::string::npos) {
      EXPECT_EQ(got, c.expected) << c.action << " -> " << reply.dump();
      continue;
    }
    // Fatal, because the next line dereferences the message; the remaining cases are not run after
    // a failure here.
    ASSERT_EQ(got, "local_data_invalid_request") << c.action << " -> " << reply.dump();
    const std::string message = *reply.get("message")->as_string();
    std::smatch at;
    ASSERT_TRUE(std::regex_search(message, at, position)) << message;
    EXPECT_EQ(message.substr(0, static_cast<size_t>(at.position(0))), c.expected) << c.action;
    // get gives a null pointer for a member that is not there: a decoding refusal carries its text
    // and no details.
    EXPECT_EQ(reply.get("details"), nullptr);
  }
}

// What decoding hands the handlers: defaults, a null kept as sent, ordered metadata keys and
// UUIDs in their canonical form.
TEST(ProjectInputs, DecodedValues) {
  // Calls the decoder directly, without a session or project. A refusal is recorded as a failure
  // and a default Action is returned, so the lambda has a value to give back either way.
  auto decode = [](std::string_view text) {
    auto action = project::deserialize_project_action(parse_json(text));
    EXPECT_TRUE(action.has_value()) << text;
    return action.value_or(project::Action{});
  };
  using project::Op;
  // The limit is left out here, so the default of 50 must come from the decoder. It is compared
  // through dump() because the field holds a JSON value and not a plain integer, which is what
  // lets the next case keep a null.
  auto absent = decode(R"({"operation":"factsQuery","input":{"locale":"en"}})");
  EXPECT_EQ(absent.input<Op::FactsQuery>().limit.dump(), "50");
  EXPECT_FALSE(absent.input<Op::FactsQuery>().narrative);
  // The array form fills the fields by position, with narrative fourth and locale last. A null
  // limit stays null and does not turn into 50: leaving a field out and sending null are different
  // things to the handler. Narrative must be a real boolean, as null is refused there.
  auto null = decode(R"({"operation":"factsQuery","input":[null,null,null,false,"en"]})");
  EXPECT_TRUE(null.input<Op::FactsQuery>().limit.is_null());
  EXPECT_EQ(null.op(), Op::FactsQuery);
  // The key "b" is sent twice. The later value wins, so the map has two entries and "b" holds
  // true, not 1.
  auto graph = decode(R"({"operation":"graphQuery","input":{"metadata":{"b":1,"a":"x","b":true}}})");
  EXPECT_EQ(graph.input<Op::GraphQuery>().limit, 100u);
  const auto& metadata = *graph.input<Op::GraphQuery>().metadata;
  ASSERT_EQ(metadata.size(), 2u);
  // Entries come out ordered by key and not in the order sent, where "b" was first.
  EXPECT_EQ(metadata.begin()->first, "a");
  EXPECT_TRUE(std::holds_alternative<bool>(metadata.at("b").value));
  // The first id is in braces and upper case, the second has no hyphens. Both must come out as the
  // same lower-case text with hyphens, so that ids written differently compare equal later.
  auto merge = decode(R"({"operation":"knowledgeTopicMerge","input":{"topicId":"{0B0E2C7A-5D1F-4C4E-9A51-3F4BE0C0E6D2}",)"
                      R"("intoTopicId":"0b0e2c7a5d1f4c4e9a513f4be0c0e6d2"}})");
  EXPECT_EQ(merge.input<Op::KnowledgeTopicMerge>().topic_id, "0b0e2c7a-5d1f-4c4e-9a51-3f4be0c0e6d2");
  EXPECT_EQ(merge.input<Op::KnowledgeTopicMerge>().into_topic_id, "0b0e2c7a-5d1f-4c4e-9a51-3f4be0c0e6d2");
  // The nine values stand for the node's fields in order, ending with updatedAt.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold, so the field must be
  // unsigned for it to arrive unchanged; the graph's own lower limit refuses it afterwards.
  auto upsert = decode(R"({"operation":"graphUpsert","input":{"nodes":[["a","k","l",null,null,null,null,null,9223372036854775808]]}})");
  EXPECT_EQ(upsert.input<Op::GraphUpsert>().nodes.at(0).updated_at, 9223372036854775808u);
  // An absent edges list decodes to an empty one, so handlers need no separate case for it.
  EXPECT_TRUE(upsert.input<Op::GraphUpsert>().edges.empty());
}

// An empty chapter table must give zeros and not nulls. With two rows the totals are 120 + 30 =
// 150 words and 2 chapters; they are written after a first stats request, so the second one must
// read the table again.
TEST_F(ProjectFamily, StatsOfAnEmptyAndOfAFilledProject) {
  EXPECT_EQ(value_of(R"({"operation":"stats"})").dump(), R"({"totalWords":0,"chapterCount":0})");
  sql("INSERT INTO chapter_cache(id,filename,title,word_count,sort_order,file_mtime,content_hash,created_at,updated_at) "
      "VALUES ('c1','a.md','A',120,1,0,'h',0,0),('c2','b.md','B',30,2,0,'h',0,0)");
  EXPECT_EQ(value_of(R"({"operation":"stats"})").dump(), R"({"totalWords":150,"chapterCount":2})");
  // A scope of another kind never reaches the family.
  std::string diagnostics = test::diagnostics_scope(tmp_ / "profile");
  // The action ["stats",null] is one that decodes, so the refusal can come only from the scope.
  json::Value reply = parse_json(execute_with_retry(
      session_.state(), R"({"scope":)" + diagnostics + R"(,"command":{"operation":"project","action":["stats",null]}})",
      std::nullopt));
  EXPECT_EQ(*reply.get("errorCode")->as_string(), "local_data_project_scope_required");
}

// Each row is there for one rule of selection, order or output, and the expected id list below
// checks the first two together.
TEST_F(ProjectFamily, TimelineInStoryOrder) {
  // Only c1 and c2 have a chapter row. The fact that points at the chapter "gone" has nothing to
  // take an order or title from.
  sql("INSERT INTO chapter_cache(id,filename,title,word_count,sort_order,file_mtime,content_hash,created_at,updated_at) "
      "VALUES ('c1','a.md','One',1,1,0,'h',0,0),('c2','b.md','Two',1,2,0,'h',0,0)");
  // The value lists below are matched to these columns by position, so a column added here needs a
  // value in every row.
  const std::string columns =
      "INSERT INTO story_facts(id,kind,text,property_key,status,source_authority,confidence,certainty,"
      "valid_from_chapter_id,source_section,source_doc_id,source_title,source_snippet,source_hash,source_quote_hash,"
      "timing_json,created_at,updated_at) VALUES ";
  // f5 is deprecated and f6 is of another kind, so both must be missing from the result. f1 and f2
  // have the same text and chapter and differ in confidence, certainty and time, to show how a tie
  // is settled.
  sql(columns +
      "('f1','timeline','Same','event','confirmed','ai_generated',0.5,NULL,'c2','chapters','c2','Two',NULL,'h1',NULL,NULL,0,5),"
      "('f2','timeline','Same','event','confirmed','ai_generated',0.9,'known','c2','chapters','c2','Two',NULL,'h2',NULL,NULL,0,1),"
      "('fact:timeline:z','timeline','Zeta','date','confirmed','author_explicit',1,NULL,'c1','chapters','c1','One','a quote','h3','qh',NULL,0,0),"
      "('f4','timeline','Alpha','event','confirmed','ai_generated',0.7,NULL,'gone','chapters','gone','Gone',NULL,'h4',NULL,'{\"when\":\"dawn\"}',0,0),"
      "('f5','timeline','Aardvark','event','deprecated','ai_generated',0.7,NULL,'c1','chapters','c1','One',NULL,'h5',NULL,NULL,0,0),"
      "('f6','character','Aaron','event','confirmed','ai_generated',0.7,NULL,'c1','chapters','c1','One',NULL,'h6',NULL,NULL,0,0),"
      "('fact:timeline:c','timeline','Yak','event','confirmed','author_explicit',0.6,NULL,'c1','characters','c1','One','s','h7','qh',NULL,0,0)");
  json::Value timeline = value_of(R"({"operation":"timelineQuery","input":{"locale":"en"}})");
  // Chapter order comes first: the two c1 facts, then the two of c2, then f4, whose chapter is
  // unknown, although its text "Alpha" would sort before the others. Within c1 "Yak" precedes
  // "Zeta". Within c2 f2, with confidence 0.9, precedes f1 with 0.5, although f1 has the smaller
  // id and the later update time.
  EXPECT_EQ(ids_of(timeline), "fact:timeline:c,fact:timeline:z,f2,f1,f4");
  // Refers into `timeline`, which must stay alive while the entries are read.
  const json::Array& entries = *timeline.as_array();
  // The one editable entry: its id starts with fact:timeline:, its authority is author_explicit
  // and its section is chapters. dateFact goes with the property key "date", and quote holds the
  // stored snippet. The certainty is NULL in the row and is left out of the entry.
  EXPECT_EQ(entries[1].dump(),
            R"({"id":"fact:timeline:z","text":"Zeta","source":"fact","chapterOrder":1.0,"confidence":1.0,)"
            R"("sourceHash":"h3","sourceAuthority":"author_explicit","editable":true,"chapterId":"c1",)"
            R"("chapterTitle":"One","dateFact":true,"quote":"a quote"})");
  EXPECT_EQ(*entries[0].get("editable"), json::Value(false));  // another section
  EXPECT_EQ(*entries[2].get("editable"), json::Value(false));  // no timeline id
  EXPECT_EQ(entries[2].get("quote"), nullptr);
  EXPECT_EQ(entries[2].get("certainty")->dump(), R"("known")");
  // With no chapter row, chapterOrder is present as null but chapterTitle is left out, although
  // the fact itself stores the title "Gone". The timing text is returned as a JSON object, not as
  // a string.
  EXPECT_EQ(entries[4].dump(),
            R"({"id":"f4","text":"Alpha","source":"fact","chapterOrder":null,"confidence":0.7,"sourceHash":"h4",)"
            R"("sourceAuthority":"ai_generated","editable":false,"chapterId":"gone","timing":{"when":"dawn"}})");
  EXPECT_EQ(code_of(R"({"operation":"timelineQuery","input":{"locale":"not a locale!"}})"), "local_data_locale_invalid");
}

// Sixty digests exceed the default limit of 50, so the first request shows that limit and not the
// number of rows.
TEST_F(ProjectFamily, DigestsOfTheRequestedChapters) {
  std::string rows;
  for (int i = 0; i < 60; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "c%02d", i);
    // The source hash is set to the chapter's id, so a record put together from two different rows
    // would show in the comparison below.
    rows += std::string(rows.empty() ? "" : ",") + "('" + id + "','T','S','" + id + "','fresh',1,2)";
  }
  sql("INSERT INTO chapter_digests(chapter_id,title,summary,source_hash,status,created_at,updated_at) VALUES " + rows);
  std::string all;
  for (int i = 0; i < 60; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "c%02d", i);
    all += std::string(all.empty() ? "" : ",") + "\"" + id + "\"";
  }
  // All sixty ids are requested with no limit given, and 50 records come back.
  json::Value sixty = value_of(R"({"operation":"digestQuery","input":{"chapterIds":[)" + all + "]}}");
  EXPECT_EQ(sixty.get("records")->as_array()->size(), 50u);
  // A limit of 0 is raised to 1, so one record comes back and not none or all.
  json::Value one = value_of(R"({"operation":"digestQuery","input":{"chapterIds":[)" + all + R"(],"limit":0}})");
  ASSERT_EQ(one.get("records")->as_array()->size(), 1u);
  // The insert above did not name the list columns, and each of them is returned as an empty array
  // and not left out.
  EXPECT_EQ(one.get("records")->as_array()->at(0).dump(),
            R"({"chapterId":"c00","title":"T","summary":"S","sourceHash":"c00","status":"fresh",)"
            R"("characterStateChanges":[],"timelineEvents":[],"worldFactChanges":[],"foreshadowingOpened":[],)"
            R"("foreshadowingAdvanced":[],"foreshadowingResolved":[],"styleNotes":[],"createdAt":1,"updatedAt":2})");

  // From here on the rows are spoiled one by one: c02 is stale but readable, c03 has an object
  // where a list belongs, and c01 has a list of mixed types and an empty text in another list
  // column.
  sql("UPDATE chapter_digests SET status='stale' WHERE chapter_id='c02'");
  sql("UPDATE chapter_digests SET timeline_events_json='{\"a\":1}' WHERE chapter_id='c03'");
  sql("UPDATE chapter_digests SET style_notes_json='[1,\"x\",null]', world_fact_changes_json='' WHERE chapter_id='c01'");
  // Asks for c01 twice and for "nope", which has no row, to show how repeats and unknown ids are
  // treated.
  json::Value reply = value_of(
      R"({"operation":"digestQuery","input":{"chapterIds":["c01","c00","c01","c03","c02","nope"]}})");
  std::string order;
  for (const json::Value& r : *reply.get("records")->as_array()) order += *r.get("chapterId")->as_string() + " ";
  // The order and the repeats of the request are kept. c03 is held back as unreadable, "nope" is
  // dropped without a word, and the stale c02 is still returned because freshOnly was not set.
  EXPECT_EQ(order, "c01 c00 c01 c02 ");
  // From [1,"x",null] only the string is kept. Elements of another type do not make a record
  // unreadable, while c03, whose column is not a list at all, is reported as unreadable.
  EXPECT_EQ(reply.get("records")->as_array()->at(0).get("styleNotes")->dump(), R"(["x"])");
  EXPECT_EQ(reply.get("unreadableChapterIds")->dump(), R"(["c03"])");
  // freshOnly leaves c02 out, so of the two chapters requested only c00 remains.
  json::Value fresh = value_of(R"({"operation":"digestQuery","input":{"chapterIds":["c02","c00"],"freshOnly":true}})");
  EXPECT_EQ(fresh.get("records")->as_array()->size(), 1u);
  // An empty list of ids means no chapters; it is not read as a request for all of them.
  EXPECT_EQ(value_of(R"({"operation":"digestQuery","input":{"chapterIds":[]}})").dump(),
            R"({"records":[],"unreadableChapterIds":[]})");
}

// Chunks are returned only while the hash in the request matches the one stored for the chapter,
// so a reader never gets text cut from a source other than the one it knows.
TEST_F(ProjectFamily, EvidenceChunksAtTheCurrentSourceHash) {
  // Chunk 1 is inserted before chunk 0, so the expected order must come from chunk_index. Chapter
  // c2 has the same source hash as c1, so a lookup by hash alone would return "other" as well.
  sql("INSERT INTO chapter_chunks(chapter_id,chunk_index,char_start,char_end,plain_text,token_count,updated_at) "
      "VALUES ('c1',1,5,9,'one',1,0),('c1',0,0,4,'zero',1,0),('c2',0,0,4,'other',1,0);"
      "INSERT INTO chapter_chunk_sources(chapter_id,source_hash) VALUES ('c1','h1'),('c2','h1')");
  EXPECT_EQ(value_of(R"({"operation":"evidenceChunks","input":{"section":"chapters","docId":"c1","sourceHash":"h1"}})").dump(),
            R"({"chunks":["zero","one"]})");
  // An outdated hash is an ordinary empty answer, not an error.
  EXPECT_EQ(value_of(R"({"operation":"evidenceChunks","input":["chapters","c1","stale"]})").dump(), R"({"chunks":[]})");
  // Section names are matched exactly: "Chapters" with a capital is refused, while the known
  // section "scene" on the next line merely has nothing stored and gives an empty list.
  EXPECT_EQ(code_of(R"({"operation":"evidenceChunks","input":["Chapters","c1","h1"]})"), "evidence_index_section_invalid");
  EXPECT_EQ(value_of(R"({"operation":"evidenceChunks","input":["scene","s1","h1"]})").dump(), R"({"chunks":[]})");
}

TEST_F(ProjectFamily, EvidenceChunksCutAnIndexedAuthorSourceIntoItsWindows) {
  // Builds long texts from one repeated word: "Mara" and 199 times " walked" make 200 words.
  auto repeat = [](std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  // Two paragraphs of about 200 tokens each: together they pass 256, so each is a block.
  const std::string first = "Mara" + repeat(" walked", 199) + ".";
  const std::string second = "Tomas" + repeat(" waited", 199) + ".";
  // The first text has a space and a line feed before it and a line feed and an ideographic space
  // (U+3000) after it. The expected blocks contain none of these, so trimming must cover that wide
  // space too. The scene and the plotline have NULL texts, and the worldview has one of spaces and
  // a tab.
  sql("INSERT INTO evidence_index(section,doc_id,title,source_text,source_hash,updated_at) VALUES "
      "('characters','ch1','Mara',' \n" + first + "\n\n" + second + "\n\u3000','h1',1),"
      "('outline','o1','Outline','# Outline\n\nAct one opens at the harbour.','h2',1),"
      "('scene','s1','Stored scene title',NULL,'h3',1),"
      "('worldview','w1','Stored world title',' \t ','h4',1),"
      "('plotline','p1','---',NULL,'h5',1)");
  // Gives the scene a current title that differs from the one stored in the index, so the reply
  // shows which of the two was used.
  sql("INSERT INTO scene_cache(id,filename,title,sort_order,file_mtime,content_hash,created_at,updated_at) "
      "VALUES ('s1','scenes/s1.md','Harbour at dawn',0,0,'c',0,0)");
  // Sends the three values in the positional form; they are not escaped, so they must be plain
  // text.
  auto chunks = [&](const std::string& section, const std::string& id, const std::string& hash) {
    return value_of(R"({"operation":"evidenceChunks","input":[")" + section + R"(",")" + id + R"(",")" + hash + R"("]})");
  };
  // Builds the expected reply with the JSON classes instead of by hand, so that line feeds inside
  // a block are escaped just as they are in the reply.
  auto expected = [](std::vector<std::string> texts) {
    json::Array list;
    for (std::string& text : texts) list.push_back(json::Value(std::move(text)));
    json::Object reply;
    reply.insert("chunks", json::Value(std::move(list)));
    return json::Value(std::move(reply)).dump();
  };
  struct Case {
    std::string section, id, hash;
    std::vector<std::string> blocks;
  };
  // Section, id and hash must all match one row. ch1 is stored under characters, so asking for
  // scene/ch1 with the right hash finds nothing, as do an outdated hash and an unknown id.
  const std::vector<Case> cases = {
      {"characters", "ch1", "h1", {first, second}},
      {"characters", "ch1", "stale", {}},
      {"characters", "nobody", "h1", {}},
      {"scene", "ch1", "h1", {}},
      // Windows join their spans with a line feed; the blank line between is in no span.
      {"outline", "o1", "h2", {"# Outline\nAct one opens at the harbour."}},
      // Without its own text a source is its section cache's current title...
      {"scene", "s1", "h3", {"Harbour at dawn"}},
      // ...or, with no cache row (a blank text counts as none), the title it was indexed with.
      {"worldview", "w1", "h4", {"Stored world title"}},
      // A text that yields no span is one block as it stands.
      {"plotline", "p1", "h5", {"---"}},
  };
  for (const Case& c : cases) {
    // Names the case in the failure message, which otherwise would show nothing but two JSON
    // texts.
    SCOPED_TRACE(c.section + "/" + c.id + "@" + c.hash);
    EXPECT_EQ(chunks(c.section, c.id, c.hash).dump(), expected(c.blocks));
  }
}

// Tests the bounds from both sides where it can: a limit of 1001 is refused and 1000 accepted, an
// id of 257 characters is refused and one of 256 accepted.
TEST_F(ProjectFamily, GraphLimitsAndRecordChecks) {
  EXPECT_EQ(code_of(R"({"operation":"graphQuery","input":{"limit":1001}})"), "local_graph.invalid_input");
  EXPECT_EQ(graph(R"({"limit":1000})").dump(), R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(graph(R"({"limit":1})").dump(), R"({"nodes":[],"edges":[]})");
  // An empty filter list is refused. It is not the same as leaving the filter out, which selects
  // nodes of any id.
  EXPECT_EQ(code_of(R"({"operation":"graphQuery","input":{"nodeIds":[]}})"), "local_graph.invalid_input");
  EXPECT_EQ(code_of(R"({"operation":"graphQuery","input":{"nodeKinds":[" \u3000"]}})"), "local_graph.invalid_input");
  // All 501 ids are the same, so the refusal shows that the length of the list is what counts and
  // not the number of different ids.
  std::string ids;
  for (int i = 0; i < 501; ++i) ids += std::string(i ? "," : "") + "\"n\"";
  EXPECT_EQ(code_of(R"({"operation":"graphQuery","input":{"nodeIds":[)" + ids + "]}}"), "local_graph.invalid_input");

  EXPECT_EQ(code_of(R"({"operation":"graphUpsert","input":)" + nodes_request(1001) + "}"), "local_graph.invalid_input");
  // The edges name a node that does not exist, yet the expected code is the one for invalid input.
  // The number of edges is therefore checked before their endpoints are looked up.
  std::string edges;
  for (int i = 0; i < 2001; ++i) edges += std::string(i ? "," : "") + edge("e", "a", "a", 1);
  EXPECT_EQ(code_of(R"({"operation":"graphUpsert","input":{"edges":[)" + edges + "]}}"), "local_graph.invalid_input");
  // Each is one character longer than a power or round bound: 256 is accepted as an id further
  // down, so 257 is the first length refused.
  const std::string long_id(257, 'x'), long_kind(161, 'k');
  // Each input breaks one rule. 9007199254740992 is 2^53, one above the largest time accepted
  // below, and the range from 4 to 4 is empty. The last two put a good node "a" before the bad
  // record, so that something could have been written before the refusal.
  const std::vector<std::string> refused = {
      R"({"nodes":[)" + node(long_id, 1) + "]}",
      R"({"nodes":[{"id":"a","kind":")" + long_kind + R"(","label":"l","updatedAt":1}]})",
      R"({"nodes":[{"id":"a","kind":"k","label":"","updatedAt":1}]})",
      R"({"nodes":[)" + node("a", 9007199254740992) + "]}",
      R"({"nodes":[)" + node("a", 1, R"(,"sourceRange":[4,4,"byte"])") + "]}",
      R"({"nodes":[)" + node("a", 1) + "," + node("  ", 1) + "]}",
      R"({"nodes":[)" + node("a", 1) + R"(],"edges":[)" + edge("e", "a", " ", 1) + "]}",
  };
  for (const std::string& input : refused)
    EXPECT_EQ(code_of(R"({"operation":"graphUpsert","input":)" + input + "}"), "local_graph.invalid_input") << input;
  // None of the refused requests may leave a row, not even the good node "a" that came before a
  // bad record.
  EXPECT_EQ(count("local_graph_nodes"), 0);
  // The largest accepted values.
  EXPECT_EQ(upsert(R"({"nodes":[)" + node(std::string(256, 'y'), 9007199254740991) + "]}").dump(),
            R"({"upsertedNodes":1,"upsertedEdges":0})");
  // An empty request is a success that wrote nothing, not an error.
  EXPECT_EQ(upsert("{}").dump(), R"({"upsertedNodes":0,"upsertedEdges":0})");
  // 1000 nodes are accepted and a limit of 1000 returns them all.
  EXPECT_EQ(upsert(nodes_request(1000)).dump(), R"({"upsertedNodes":1000,"upsertedEdges":0})");
  // The node with the 256-character id is still stored, so the graph now holds 1001 nodes and it
  // is the limit that brings the answer to 1000.
  EXPECT_EQ(graph(R"({"limit":1000})").get("nodes")->as_array()->size(), 1000u);
  // Without a limit the default of 100 applies, the same value the decoder test checks.
  EXPECT_EQ(graph("{}").get("nodes")->as_array()->size(), 100u);
}

TEST_F(ProjectFamily, GraphUpsertReplacesWholeRecordsAndRefusesDanglingEdges) {
  // The metadata sends "b" twice, as 1 and then 3, and the sourceRef lists its keys out of order.
  // The self edge has one node as both ends, which is allowed.
  upsert(R"({"nodes":[)" +
         node("a", 2, R"(,"summary":"first","sourceRef":{"uri":"u","id":"d1","kind":"doc"},"metadata":{"b":1,"a":2,"b":3})") +
         "," + node("b", 1) + R"(],"edges":[)" + edge("self", "a", "a", 1) + "]}");
  json::Value all = graph("{}");
  // Node b comes first with the earlier updatedAt, although a was sent first. The repeated key
  // keeps its first place with its last value, giving {"b":3,"a":2}, while sourceRef is written in
  // its own fixed order of kind, id, uri.
  EXPECT_EQ(all.get("nodes")->dump(),
            R"([{"id":"b","kind":"character","label":"b","updatedAt":1},)"
            R"({"id":"a","kind":"character","label":"a","summary":"first","sourceRef":{"kind":"doc","id":"d1","uri":"u"},)"
            R"("metadata":{"b":3,"a":2},"updatedAt":2}])");
  // Again without its summary: the summary is gone.
  upsert(R"({"nodes":[)" + node("a", 3) + "]}");
  // The sourceRef and metadata are gone along with the summary: an upsert replaces the record and
  // does not merge into it, so a caller must send the fields it wants to keep.
  EXPECT_EQ(graph(R"({"nodeIds":["a"]})").get("nodes")->dump(),
            R"([{"id":"a","kind":"character","label":"a","updatedAt":3}])");

  // An edge to a missing node fails and leaves the graph as it was, the request's nodes too.
  const int64_t nodes_before = count("local_graph_nodes"), edges_before = count("local_graph_edges");
  // Node c and edge e1 are good; only e2 points at a node that does not exist. If the records were
  // written without a common transaction, c and e1 would stay behind.
  EXPECT_EQ(code_of(R"({"operation":"graphUpsert","input":{"nodes":[)" + node("c", 1) + R"(],"edges":[)" +
                    edge("e1", "a", "c", 1) + "," + edge("e2", "a", "ghost", 1) + "]}}"),
            "local_graph.edge_missing_node");
  EXPECT_EQ(count("local_graph_nodes"), nodes_before);
  EXPECT_EQ(count("local_graph_edges"), edges_before);
  // SQLite does not nest BEGIN, so a transaction left open here would make the next request on
  // this connection fail.
  EXPECT_FALSE(context().connection.in_transaction());
}

TEST_F(ProjectFamily, GraphQueryFiltersAndFillsEndpoints) {
  // Four nodes joined as e1 n1 to n3, e2 n4 to n2 and e3 n3 to n4. The metadata values overlap on
  // purpose: "c1" stands under chunkId in one node and under tag in another, and canon is true in
  // n2 but 1 in n3.
  upsert(R"({"nodes":[)" + node("n1", 1, R"(,"metadata":{"chunkId":"c1","n":3})") + "," +
         node("n2", 2, R"(,"metadata":{"tag":"c1","canon":true})", "place") + "," +
         node("n3", 3, R"(,"metadata":{"a.b":"dotted","canon":1})") + "," + node("n4", 4) + R"(],"edges":[)" +
         edge("e1", "n1", "n3", 1, R"(,"metadata":{"chunkId":"c1"})") + "," + edge("e2", "n4", "n2", 2, R"(,"sourceRef":{"kind":"doc","id":"d9"})") +
         "," + edge("e3", "n3", "n4", 3, "", "hates") + "]}");
  struct Case {
    std::string input;
    std::string nodes;
    std::string edges;
  };
  // In the place case n2 matches by kind, e2 touches it, and n4 is added as its other end. With
  // canon true both n2 and n3 match, so true and 1 compare as equal. With the limit at 1, n1 is
  // returned with e1 although the other end n3 no longer fits: an edge in the reply may point to a
  // node that is not in it. An unknown node id gives no edges even when the edge type exists.
  const std::vector<Case> cases = {
      // Metadata filters hold for nodes and edges alike; the edge brings its other end.
      {R"({"metadata":{"chunkId":"c1"}})", "n1,n3", "e1"},
      {R"({"metadata":{"tag":"c1"}})", "n2", ""},
      {R"({"metadata":{"n":3}})", "n1", ""},
      {R"({"metadata":{"n":3,"chunkId":"c1"}})", "n1", ""},
      {R"({"metadata":{"canon":true}})", "n2,n3", ""},
      // The key is a quoted path label, not a nested path.
      {R"({"metadata":{"a.b":"dotted"}})", "n3", ""},
      {R"({"nodeKinds":["place"]})", "n2,n4", "e2"},
      {R"({"nodeIds":["nope"],"edgeTypes":["knows"]})", "", ""},
      {R"({"edgeTypes":["hates"]})", "n1,n2,n3,n4", "e3"},
      // A source reference that matches no node still finds the edges that carry it.
      {R"({"sourceRef":{"kind":"doc","id":"d9","versionId":"ignored"}})", "n2,n4", "e2"},
      // Endpoints fill the list only up to the limit.
      {R"({"nodeIds":["n1"],"limit":2})", "n1,n3", "e1"},
      {R"({"nodeIds":["n1","n2"],"limit":2})", "n1,n2", "e1,e2"},
      {R"({"limit":1})", "n1", "e1"},
  };
  // Nothing in the loop writes, so the cases can stand in any order and share the one graph.
  for (const Case& c : cases) {
    json::Value reply = graph(c.input);
    EXPECT_EQ(ids_of(*reply.get("nodes")), c.nodes) << c.input;
    EXPECT_EQ(ids_of(*reply.get("edges")), c.edges) << c.input;
  }
  // Node n4 has two edges, e2 of type knows and e3 of type hates. Both filters must hold for an
  // edge, so only e2 remains.
  json::Value one = graph(R"({"edgeTypes":["knows"],"nodeIds":["n4"]})");
  EXPECT_EQ(one.get("edges")->dump(),
            R"([{"id":"e2","type":"knows","fromNodeId":"n4","toNodeId":"n2","sourceRef":{"kind":"doc","id":"d9"},"updatedAt":2}])");
}

// The transaction frame: whatever an operation wrote before it failed is gone, also when the
// failure is COMMIT's own, and a soft refusal leaves nothing either.
TEST_F(ProjectFamily, FailuresLeaveNothingBehind) {
#ifdef FABLEWICK_FAILPOINTS
  // A reference to the session's own connection: the actions below run inside the operation's
  // transaction and must write through the same connection to be part of it.
  sqlite::Connection& connection = context().connection;
  // By now the nodes are written and the edges are not. RAISE(ABORT) undoes just the statement
  // that failed and leaves the transaction open, so the node count of 0 below can come only from a
  // rollback of the whole operation.
  failpoint::act_at("project.graph.nodes_written", [&] {
    ASSERT_TRUE(connection.exec("CREATE TEMP TRIGGER refuse_edges BEFORE INSERT ON local_graph_edges "
                                "BEGIN SELECT RAISE(ABORT, 'injected'); END").has_value());
  });
  // The edge joins a to itself, so the request is valid and the trigger alone makes it fail.
  json::Value reply = execute(R"({"operation":"graphUpsert","input":{"nodes":[)" + node("a", 1) + R"(],"edges":[)" +
                              edge("e", "a", "a", 1) + "]}}");
  EXPECT_EQ(*reply.get("errorCode")->as_string(), "local_data_sqlite_failed") << reply.dump();
  EXPECT_EQ(count("local_graph_nodes"), 0);
  EXPECT_FALSE(connection.in_transaction());

  // A COMMIT refused by a deferred foreign key: rolled back, its SQLite error returned.
  failpoint::act_at("project.transaction.commit", [&] {
    // Puts off the foreign key check until COMMIT, so the insert below succeeds and the commit is
    // what fails. SQLite turns the setting off again at the end of the transaction, so it does not
    // reach later requests.
    ASSERT_TRUE(connection.exec("PRAGMA defer_foreign_keys = ON").has_value());
    // superseded_by names a fact that does not exist, which is the broken reference that COMMIT
    // finds.
    ASSERT_TRUE(connection.exec("INSERT INTO story_facts(id,kind,text,status,source_authority,confidence,"
                                "source_section,source_doc_id,source_title,source_hash,superseded_by,created_at,"
                                "updated_at) VALUES ('x','world','t','confirmed','ai_generated',1,'chapters','d',"
                                "'T','h','missing',0,0)").has_value());
  });
  reply = execute(R"({"operation":"graphUpsert","input":{"nodes":[)" + node("a", 1) + "]}}");
  EXPECT_EQ(*reply.get("errorCode")->as_string(), "local_data_sqlite_failed") << reply.dump();
  // 787 is SQLite's extended code for a failed foreign key, 19 + 3 * 256. It shows that the error
  // of COMMIT itself is reported and not one from the rollback after it.
  EXPECT_EQ(reply.get("details")->dump(), R"({"sqliteCode":787})");
  // A COMMIT refused for a foreign key leaves the transaction open in SQLite, so these counts and
  // the check below hold only if the frame rolls back explicitly.
  EXPECT_EQ(count("local_graph_nodes"), 0);
  EXPECT_EQ(count("story_facts"), 0);
  EXPECT_FALSE(connection.in_transaction());
  // The code below runs the same transaction frame again and must not meet the actions set above.
  failpoint::disarm();
#endif

  // A soft refusal of the shared frame rolls back what the operation wrote.
  auto refused = project::in_transaction(context(), [&]() -> Result<project::Outcome> {
    // Writes before refusing, so that there is something to roll back. TRY passes an SQLite error
    // on as a real failure, which the has_value check below would catch.
    TRY(context().connection.exec("INSERT INTO local_graph_nodes(id,kind,label,updated_at) VALUES ('s','k','l',1)"));
    return project::soft_refusal("fact_not_found");
  });
  // A soft refusal is a value and not an error. The frame must therefore look at the outcome to
  // decide on a rollback and cannot go by failure alone.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->dump(), R"({"ok":false,"errorCode":"fact_not_found"})");
  EXPECT_EQ(count("local_graph_nodes"), 0);

  // A composite operation handed to the dispatcher touches nothing.
  const int before = sqlite3_total_changes(context().connection.get());
  // This action decodes without trouble, and the table of cases above gets "ok" for it through the
  // full request path. The refusal here belongs to the dispatcher, which is called directly.
  auto action = project::deserialize_project_action(
      parse_json(R"({"operation":"chapterSyncAll","input":{}})"));
  ASSERT_TRUE(action.has_value());
  auto composite = project::dispatch_project(context(), std::move(*action));
  ASSERT_FALSE(composite.has_value());
  EXPECT_EQ(composite.error(), DataError("local_data_composite_action_required"));
  // SQLite's total counts changed rows since the connection was opened and does not go back on a
  // rollback. An equal number thus shows that nothing was written at all, not merely that it was
  // undone.
  EXPECT_EQ(sqlite3_total_changes(context().connection.get()), before);
  EXPECT_FALSE(context().connection.in_transaction());
}

#ifdef FABLEWICK_FAILPOINTS
// Two processes read the totals at the same time: each waits inside its read until it sees
// the other there, which an exclusive plan would make impossible.
TEST_F(ProjectFamily, StatsFromTwoProcessesAtOnce) {
  const std::string marks = tmp_.path();
  // Makes the action one process runs inside its read: it leaves its own mark and then waits for
  // the other's. The names and the folder are copied into the action, but `both` is a pointer, so
  // the flag must live until the read is over. If the other never appears, the flag stays false.
  auto handshake = [marks](const std::string& me, const std::string& other, bool* both) {
    return [=] {
      // The own mark must be written before waiting; if each process waited first, neither would
      // see the other and both would run out of time.
      test::write_text(marks + "/" + me, "in");
      // Up to 2000 rounds of 10 ms, about 20 seconds, so a missing partner makes the test fail and
      // not hang.
      for (int i = 0; i < 2000; ++i) {
        // Both processes are inside their reads once the other's mark is seen. The flag then takes
        // on whether this process is in shared read mode at that moment, so true means both things
        // at once.
        if (fs::exists(marks + "/" + other)) {
          *both = shared_read_mode();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
  };
  // Written before the fork, so both processes read the same single chapter of 7 words.
  sql("INSERT INTO chapter_cache(id,filename,title,word_count,sort_order,file_mtime,content_hash,created_at,updated_at) "
      "VALUES ('c1','a.md','A',7,1,0,'h',0,0)");
  const std::string stats = request(R"({"operation":"stats"})");
  // Carries one byte from the child to say that its project is open. The parent starts its read
  // only after that, so the two reads can meet.
  int opened[2];
  ASSERT_EQ(::pipe(opened), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit on each path, so it does not run the parent's destructors and exit
  // handlers or return into the test runner.
  if (child == 0) {
    ::close(opened[0]);
    // The child makes a session of its own, because an SQLite connection must not be used across a
    // fork.
    SessionState other(std::make_shared<Runtime>(1));
    // Opens the project before the failpoint action is set, so the handshake concerns the stats
    // read alone.
    execute_with_retry(other, R"({"scope":)" + scope_ + R"(,"command":{"operation":"open"}})", std::nullopt);
    bool both = false;
    failpoint::act_at("project.stats.read", handshake("child", "parent", &both));
    char ready = 1;
    // Status 2 means the byte could not be sent; a wrong reply or a read that was not shared gives
    // 1.
    if (::write(opened[1], &ready, 1) != 1) ::_exit(2);
    std::string text = execute_with_retry(other, stats, std::nullopt);
    ::_exit(text == R"({"ok":true,"value":{"totalWords":7,"chapterCount":1}})" && both && other.shared_read_used ? 0 : 1);
  }
  ::close(opened[1]);
  char ready = 0;
  // Blocks until the child is ready. The parent has closed its own writing end, so if the child
  // dies first the read returns 0 and the ASSERT fails instead of waiting forever.
  ASSERT_EQ(::read(opened[0], &ready, 1), 1);
  ::close(opened[0]);
  bool both = false;
  // Set after the fork, so the child has no copy of this action. The two names are the child's in
  // reverse: each waits for the mark that the other writes.
  failpoint::act_at("project.stats.read", handshake("parent", "child", &both));
  std::string reply = execute_with_retry(session_.state(), stats, std::nullopt);
  const bool shared = session_.state().shared_read_used;
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(reply, R"({"ok":true,"value":{"totalWords":7,"chapterCount":1}})");
  EXPECT_TRUE(both);
  EXPECT_TRUE(shared);
  // Checks in the child cannot reach this process's test results, so its verdict on the reply, the
  // handshake and the shared read arrives as its exit status. A child killed by a signal fails
  // here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A kill anywhere in an upsert of 1,000 nodes: the next open finds all of them or none.
TEST(ProjectGraphCrash, AnUpsertIsAllOrNothing) {
  // There is no fixture here to install it. It must be in place before the harness forks, as the
  // children inherit the table and do not install it themselves.
  install_module_table();
  using crash_harness::execute;
  // The harness calls this for each new project folder and treats false as a fatal failure, so the
  // reply is compared in full.
  auto seed = [](const fs::path& root) {
    return execute(root, R"({"operation":"open","createIfMissing":true})") == R"({"ok":true,"value":null})";
  };
  // Runs in the harness's own process once and then in children that record failpoints or are
  // killed at one. Each execute makes a new session, so no open connection is carried from one
  // step to the next.
  auto change = [](const fs::path& root) {
    std::string reply = execute(root, R"({"operation":"project","action":{"operation":"graphUpsert","input":)" +
                                          nodes_request(1000) + "}}");
    return reply == R"({"ok":true,"value":{"upsertedNodes":1000,"upsertedEdges":0}})";
  };
  // Asks through an ordinary query and not by reading the database file, so it sees what a user's
  // next request would see. 1000 is the highest limit the query accepts, and just enough for the
  // whole change.
  auto classify = [](const fs::path& root) {
    json::Value reply = parse_json(
        execute(root, R"({"operation":"project","action":{"operation":"graphQuery","input":{"limit":1000}}})"));
    const json::Value* value = reply.get("value");
    // A refused query counts as neither old nor new, so a project that can no longer be read fails
    // the sweep.
    if (!value) return -1;
    size_t n = value->get("nodes")->as_array()->size();
    // None is the old state and all 1000 the new one. A number between, say 400, means that part
    // of the upsert was kept, and gives -1.
    return n == 0 ? 0 : n == 1000 ? 1 : -1;
  };
  // Leaves min_crashes at its default of 6, so an unsharded run must kill the upsert at six or
  // more points for the sweep to count.
  crash_harness::crash_everywhere(seed, change, classify);
}
#endif

}  // namespace
}  // namespace data
