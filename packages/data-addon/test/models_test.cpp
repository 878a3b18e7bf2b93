/*
 * Checks the stored model preferences, the installation reports and a project's embedding record,
 * together with the decoding of the requests that change them. Most tests send JSON text through a
 * fixture that decodes it, opens the store for a scope and dispatches the action, then compare the
 * reply's text or the error code. Within a test the calls build on the same store, so their order
 * matters and a later expectation often proves what an earlier call left behind. The id and time
 * rules and the action decoder are also called directly, with no store involved.
 */
#include "models/models.h"

#include <gtest/gtest.h>

#include "family_requests.h"
#include "test_tmp_dir.h"

namespace data::models {
namespace {

using test::code_of;
using test::FamilySession;
using test::TestTmpDir;

// Every test starts with empty stores in a temporary directory of its own. The models scope is
// made from the directory, the project scope from a database path inside it, so one test can use
// both kinds.
class ModelsFamily : public ::testing::Test {
 protected:
  std::string models_scope() const { return test::models_scope(tmp_.path()); }
  std::string project_scope() const { return test::project_scope(tmp_ / "novel.sqlite"); }

  // Runs one models action on the store of `scope` (opened, and created, first).
  Result<json::Value> run(const std::string& scope, std::string_view action) {
    // Decoding comes first, so a malformed request returns its error before the store is opened. A
    // refusal from dispatch, by contrast, comes from an open store.
    auto req = TRY(session_.decode(scope, "models", action));
    ProjectContext* context = TRY(session_.open(scope));
    return dispatch(*context, *req.scope, *req.command.action());
  }
  // Folds success and failure into one string: a reply is JSON text, an error is its bare code
  // without quotes. "null" is therefore a successful, empty reply. Without a scope the action goes
  // to the models store.
  std::string dump(std::string_view action, const std::string& scope = {}) {
    auto r = run(scope.empty() ? models_scope() : scope, action);
    return r ? r->dump() : r.error().error_code;
  }

  static json::Value parse(const std::string& text) { return test::parse_json(text); }

  // Declared before the session because members are destroyed in reverse order: the session must
  // go before the directory its stores lie in.
  TestTmpDir tmp_;
  FamilySession session_;
};

TEST(ModelsValidators, ModelIdRuleCountsUtf16Units) {
  // The caller chooses the error code and the validator hands it back, which lets one id rule
  // serve operations that report different codes.
  const std::string code = "bad";
  EXPECT_TRUE(validate_model_id(std::string(160, 'a'), code).has_value());
  EXPECT_EQ(code_of(validate_model_id(std::string(161, 'a'), code)), "bad");
  EXPECT_EQ(code_of(validate_model_id("", code)), "bad");
  // One character outside the basic plane counts two units.
  EXPECT_EQ(code_of(validate_model_id(std::string(159, 'a') + "\U0001F600", code)), "bad");
  // 158 letters plus the two units of the emoji make exactly 160, the limit. With 159 letters, as
  // above, the total is 161 and the id is refused.
  EXPECT_TRUE(validate_model_id(std::string(158, 'a') + "\U0001F600", code).has_value());
  // Control characters are refused in both ranges: the tab, U+007F and U+0085. U+00A0 lies just
  // past the second range and is accepted, although it is a kind of space.
  EXPECT_EQ(code_of(validate_model_id("a\tb", code)), "bad");
  EXPECT_EQ(code_of(validate_model_id("a\u0085b", code)), "bad");
  EXPECT_EQ(code_of(validate_model_id("a\u007fb", code)), "bad");
  EXPECT_TRUE(validate_model_id("a\u00a0b", code).has_value());
  // The largest accepted time is 2^53 - 1, the end of the range in which a double holds every
  // integer exactly. One more is refused.
  EXPECT_TRUE(check_timestamp(9007199254740991ull).has_value());
  EXPECT_EQ(code_of(check_timestamp(9007199254740992ull)), "local_data_timestamp_invalid");
}

TEST_F(ModelsFamily, PreferencesAreUpsertedPerScope) {
  EXPECT_EQ(dump(R"({"operation":"listPreferences"})"), "[]");
  EXPECT_EQ(dump(R"({"operation":"setPreference","input":{"scope":"chat","modelId":"a","now":1}})"),
            R"({"scope":"chat","modelId":"a","updatedAt":1})");
  // The same operation in its array form. It replaces the chat row instead of adding one, as the
  // list further down shows: a single chat entry with model b.
  EXPECT_EQ(dump(R"(["setPreference",{"scope":"chat","modelId":"b","now":2}])"),
            R"({"scope":"chat","modelId":"b","updatedAt":2})");
  // An operation given by number is accepted in the array form only. The next call sends the same
  // number and input as an array and succeeds.
  EXPECT_EQ(dump(R"({"operation":2,"input":{"scope":"audio","modelId":"c","now":3}})"), "local_data_invalid_request");
  EXPECT_EQ(dump(R"([2,{"scope":"audio","modelId":"c","now":3}])"), R"({"scope":"audio","modelId":"c","updatedAt":3})");
  // The list is ordered by scope, not by time: audio comes first although it was written last. For
  // this operation a null input equals no input, while the empty object below is refused.
  EXPECT_EQ(dump(R"({"operation":"listPreferences","input":null})"),
            R"([{"scope":"audio","modelId":"c","updatedAt":3},{"scope":"chat","modelId":"b","updatedAt":2}])");
  EXPECT_EQ(dump(R"({"operation":"listPreferences","input":{}})"), "local_data_invalid_request");

  struct Case {
    std::string input;
    std::string code;
  };
  // Values that break a rule of the store get a specific code. Input of the wrong shape, such as a
  // negative time or an extra field, gets the general request code. Scope names are
  // case-sensitive, so "Chat" is refused.
  const Case cases[] = {
      {R"({"scope":"Chat","modelId":"a","now":1})", "local_model_preference_scope_invalid"},
      {R"({"scope":"chat","modelId":"","now":1})", "local_model_preference_model_id_invalid"},
      {R"({"scope":"chat","modelId":")" + std::string(161, 'x') + R"(","now":1})", "local_model_preference_model_id_invalid"},
      // The time is checked first.
      {R"({"scope":"Chat","modelId":"","now":9007199254740992})", "local_data_timestamp_invalid"},
      {R"({"scope":"chat","modelId":"a","now":-1})", "local_data_invalid_request"},
      {R"({"scope":"chat","modelId":"a","now":1,"extra":0})", "local_data_invalid_request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dump(R"({"operation":"setPreference","input":)" + c.input + "}"), c.code) << c.input;
  }
  // Both limits at once, 160 characters and the largest time, must be accepted. Only the first 23
  // characters of the reply are compared, enough to tell a record from an error code without
  // repeating the long id.
  EXPECT_EQ(dump(R"({"operation":"setPreference","input":{"scope":"ocr","modelId":")" + std::string(160, 'x') +
                 R"(","now":9007199254740991}})")
                .substr(0, 23),
            R"({"scope":"ocr","modelId)");
}

TEST_F(ModelsFamily, InstallationReportsKeepTheFirstReadyTime) {
  // The extra text is pasted in right after the time, so it must begin with its own comma.
  auto report = [&](std::string_view state, int now, std::string_view digest, std::string_view extra = "") {
    return dump(R"({"operation":"recordInstallation","input":{"modelId":"m","state":")" + std::string(state) +
                R"(","manifestDigest":")" + std::string(digest) + R"(","root":"/r","readyBytes":1,"totalBytes":2,"now":)" +
                std::to_string(now) + std::string(extra) + "}}");
  };
  auto read = [&] { return dump(R"({"operation":"readInstallation","input":{"modelId":"m"}})"); };
  EXPECT_EQ(read(), "null");
  // Reading does not refuse an invalid id; it simply finds no record. Recording with a bad id is
  // an error.
  EXPECT_EQ(dump(R"({"operation":"readInstallation","input":{"modelId":""}})"), "null");
  // A successful report replies with null, so each report's effect has to be read back separately.
  EXPECT_EQ(report("downloading", 1, "d1", R"(,"assetId":"asset")"), "null");
  EXPECT_EQ(read(),
            R"({"modelId":"m","assetId":"asset","assetVersion":null,"variantId":null,"state":"downloading",)"
            R"("activeManifestDigest":null,"stagedManifestDigest":"d1","root":"/r","readyBytes":1,"totalBytes":2,)"
            R"("installedAt":null,"lastCheckedAt":1,"lastError":null})");
  // Ready at 5, failed at 7, ready again at 9: the record must keep 5 as installedAt while
  // lastCheckedAt moves to 9. The failure's "oops" is gone too, since the last report sent no
  // error. The digest of a ready report becomes the active one and the staged one is cleared.
  EXPECT_EQ(report("ready", 5, "d2"), "null");
  EXPECT_EQ(report("failed", 7, "d3", R"(,"lastError":"oops")"), "null");
  EXPECT_EQ(report("ready", 9, "d4"), "null");
  // The asset id was not sent again: it is null now.
  EXPECT_EQ(read(),
            R"({"modelId":"m","assetId":null,"assetVersion":null,"variantId":null,"state":"ready",)"
            R"("activeManifestDigest":"d4","stagedManifestDigest":null,"root":"/r","readyBytes":1,"totalBytes":2,)"
            R"("installedAt":5,"lastCheckedAt":9,"lastError":null})");
  // Deprecated keeps the install time but drops both digests, and its own d5 is stored in neither
  // field. The missing report further down clears the install time as well.
  EXPECT_EQ(report("deprecated", 10, "d5"), "null");
  auto record = parse(read());
  EXPECT_EQ(record.get("installedAt")->dump(), "5");
  EXPECT_TRUE(record.get("activeManifestDigest")->is_null());
  EXPECT_TRUE(record.get("stagedManifestDigest")->is_null());
  EXPECT_EQ(report("missing", 11, "d6"), "null");
  EXPECT_TRUE(parse(read()).get("installedAt")->is_null());
  // The state may also be given as a one-key object; the next ready report starts afresh.
  EXPECT_EQ(dump(R"({"operation":"recordInstallation","input":{"modelId":"m","state":{"ready":null},"manifestDigest":"d7",)"
                 R"("root":"/r","readyBytes":0,"totalBytes":0,"now":12}})"),
            "null");
  // The missing report erased the earlier 5, so this ready report sets its own time, 12.
  EXPECT_EQ(parse(read()).get("installedAt")->dump(), "12");
  // The positional form holds all eleven values.
  EXPECT_EQ(dump(R"({"operation":"recordInstallation","input":["n",null,null,null,"staged","s","/r",3,4,null,13]})"),
            "null");
  // The digest "s" lands in the staged field because the reported state is "staged". The read
  // takes its input as an array too.
  EXPECT_EQ(parse(dump(R"({"operation":"readInstallation","input":["n"]})")).get("stagedManifestDigest")->dump(), R"("s")");
}

TEST_F(ModelsFamily, InstallationRefusalsWriteNothing) {
  // The root is written first and the other fields follow it, so each case can end without a
  // trailing comma.
  auto report = [&](std::string_view fields) {
    return dump(R"({"operation":"recordInstallation","input":{"root":"/r",)" + std::string(fields) + "}}");
  };
  const std::string ok = R"("modelId":"m","state":"ready","manifestDigest":"d","readyBytes":1,"totalBytes":1,"now":1)";
  EXPECT_EQ(report(R"("modelId":"m","state":"ready","manifestDigest":"d","readyBytes":1,"totalBytes":1,"now":9007199254740992)"),
            "local_data_timestamp_invalid");
  // The two byte counts obey the same upper limit as the time and share its error code.
  EXPECT_EQ(report(R"("modelId":"m","state":"ready","manifestDigest":"d","readyBytes":9007199254740992,"totalBytes":1,"now":1)"),
            "local_data_timestamp_invalid");
  EXPECT_EQ(report(R"("modelId":"m","state":"ready","manifestDigest":"d","readyBytes":1,"totalBytes":9007199254740992,"now":1)"),
            "local_data_timestamp_invalid");
  // Both the id and the digest are invalid here. The id's code comes back, so the id is checked
  // before the digest; the next case repairs the id and reaches the digest's code.
  EXPECT_EQ(report(R"("modelId":"a\u0001","state":"ready","manifestDigest":"","readyBytes":1,"totalBytes":1,"now":1)"),
            "local_model_installation_model_id_invalid");
  EXPECT_EQ(report(R"("modelId":"m","state":"ready","manifestDigest":"","readyBytes":1,"totalBytes":1,"now":1)"),
            "local_model_installation_manifest_invalid");
  // An unknown state fails as a malformed request, with the general code, and not as an
  // installation error.
  EXPECT_EQ(report(R"("modelId":"m","state":"gone","manifestDigest":"d","readyBytes":1,"totalBytes":1,"now":1)"),
            "local_data_invalid_request");
  EXPECT_EQ(report(ok + R"(,"color":"red")"), "local_data_invalid_request");
  // None of the refused reports left a row. The valid report that follows succeeds, so the
  // refusals came from the altered fields and not from the rest of the request.
  EXPECT_EQ(dump(R"({"operation":"readInstallation","input":{"modelId":"m"}})"), "null");
  EXPECT_EQ(report(ok), "null");
}

// The requests themselves are well formed; only the store is of the wrong kind. An installation
// read is refused on a project store, and the project operations are refused on the models store,
// which is the default of dump.
TEST_F(ModelsFamily, EachOperationNeedsItsStoreKind) {
  EXPECT_EQ(dump(R"({"operation":"readInstallation","input":{"modelId":"m"}})", project_scope()),
            "local_data_scope_invalid");
  EXPECT_EQ(dump(R"({"operation":"readProjectEmbedding"})"), "local_data_scope_invalid");
  EXPECT_EQ(dump(R"({"operation":"releaseProjectVectorRebuild"})"), "local_data_scope_invalid");
}

TEST_F(ModelsFamily, ProjectEmbeddingRecord) {
  const std::string p = project_scope();
  EXPECT_EQ(dump(R"({"operation":"readProjectEmbedding"})", p), "null");
  // The context is kept so that the functions taking a connection can be called directly, between
  // dispatched actions on the same store.
  ProjectContext* context = *session_.open(p);
  // With no record the check fails and reports the current model as null. It does not create one:
  // the initialize call below still has its input validated, which happens only while no record
  // exists.
  auto ensured = ensure_project_embedding_model(context->connection, "m");
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().to_value().dump(),
            R"({"errorCode":"project_embedding_model_changed","details":{"requestedModel":"m","currentModel":null}})");

  EXPECT_EQ(dump(R"({"operation":"initializeProjectEmbedding","input":{"modelId":")" + std::string(161, 'e') +
                 R"(","updatedAt":1}})",
                 p),
            "project_embedding_model_invalid");
  EXPECT_EQ(dump(R"({"operation":"initializeProjectEmbedding","input":{"modelId":"e5","updatedAt":9007199254740992}})", p),
            "local_data_timestamp_invalid");
  EXPECT_EQ(dump(R"({"operation":"initializeProjectEmbedding","input":{"modelId":"e5","updatedAt":10}})", p),
            R"({"modelId":"e5","updatedAt":10})");
  // A record exists: the input is ignored, even an invalid one.
  EXPECT_EQ(dump(R"({"operation":"initializeProjectEmbedding","input":{"modelId":"","updatedAt":20}})", p),
            R"({"modelId":"e5","updatedAt":10})");
  // Choosing the model already in use changes nothing: the reply holds the old time 10, not 30.
  // The next call differs only in case, yet counts as another model and takes the new time 40.
  EXPECT_EQ(dump(R"({"operation":"selectProjectLocalEmbedding","input":{"modelId":"e5","updatedAt":30}})", p),
            R"({"record":{"modelId":"e5","updatedAt":10},"changed":false})");
  EXPECT_EQ(dump(R"({"operation":"selectProjectLocalEmbedding","input":{"modelId":"E5","updatedAt":40}})", p),
            R"({"record":{"modelId":"E5","updatedAt":40},"changed":true})");
  // Unlike initialize, select validates its input even when a record exists. The read that follows
  // shows that the refusal left E5 and 40 in place.
  EXPECT_EQ(dump(R"({"operation":"selectProjectLocalEmbedding","input":{"modelId":")" + std::string(161, 'e') +
                 R"(","updatedAt":50}})",
                 p),
            "project_embedding_model_invalid");
  EXPECT_EQ(dump(R"({"operation":"readProjectEmbedding","input":null})", p), R"({"modelId":"E5","updatedAt":40})");
  // The record now names E5, so the check that failed at the start passes. Matching is exact: "e5"
  // does not match.
  EXPECT_TRUE(ensure_project_embedding_model(context->connection, "E5").has_value());
  EXPECT_FALSE(*project_embedding_model_matches(context->connection, "e5"));
  EXPECT_TRUE(*project_embedding_model_matches(context->connection, "E5"));
}

TEST(ModelsDecoding, ActionShapes) {
  // Looks only at whether the text decodes into an action; nothing is run and no store is needed.
  auto decodes = [](std::string_view text) { return deserialize_models_action(test::parse_json(text)).has_value(); };
  EXPECT_TRUE(decodes(R"({"operation":"prepareProjectVectorRebuild","input":{"embedding":{"model":"m","dim":3}}})"));
  // The nested embedding may be positional as well, with the model first and the dimension second.
  // As an object it must have exactly these two fields, and the dimension cannot be negative.
  EXPECT_TRUE(decodes(R"({"operation":"cleanupProjectVectorRebuild","input":{"embedding":["m",3]}})"));
  EXPECT_FALSE(decodes(R"({"operation":"prepareProjectVectorRebuild","input":{"embedding":{"model":"m","dim":3,"x":1}}})"));
  EXPECT_FALSE(decodes(R"({"operation":"prepareProjectVectorRebuild","input":{"embedding":{"model":"m"}}})"));
  EXPECT_FALSE(decodes(R"({"operation":"prepareProjectVectorRebuild","input":{"embedding":{"model":"m","dim":-3}}})"));
  // An operation without input refuses an empty object but accepts null. One that needs input,
  // such as readInstallation, is refused when the input is left out.
  EXPECT_FALSE(decodes(R"({"operation":"releaseProjectVectorRebuild","input":{}})"));
  EXPECT_TRUE(decodes(R"(["releaseProjectVectorRebuild",null])"));
  EXPECT_FALSE(decodes(R"({"operation":"readInstallation"})"));
  EXPECT_FALSE(decodes(R"({"operation":"forget","input":null})"));
  // Operation numbers count from 0, so 10 is the last one accepted and 11 is out of range.
  EXPECT_TRUE(decodes(R"([10,null])"));
  EXPECT_FALSE(decodes(R"([11,null])"));
}

}  // namespace
}  // namespace data::models
