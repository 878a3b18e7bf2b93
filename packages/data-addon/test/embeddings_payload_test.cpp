// The embeddings payload is checked against the request before anything is routed: a payload
// that does not fit its operation gets the bare "local_data_invalid_request"; only a fitting
// one reaches the operation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "command/execute.h"
#include "family_requests.h"
#include "modules.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

constexpr const char* kBare = R"({"errorCode":"local_data_invalid_request","ok":false})";

std::string g_directory;

std::string vector_request(std::string_view operation, std::string_view input, bool with_embedding = true) {
  std::string scope = R"({"kind":"vectors","directory":)" + test::quoted(g_directory);
  if (with_embedding) scope += R"(,"embedding":{"model":"m","dim":3})";
  scope += "}";
  return R"({"scope":)" + scope + R"(,"command":{"operation":"vector","action":{"operation":")" + std::string(operation) +
         R"(","input":)" + std::string(input) + "}}}";
}

std::string code_of(const std::string& reply) {
  json::Value parsed = test::parse_json(reply);
  const json::Value* code = parsed.get("errorCode");
  return code && code->as_string() ? *code->as_string() : reply;
}

TEST(EmbeddingsPayload, CheckedAgainstTheOperationBeforeRouting) {
  install_modules();
  test::TestTmpDir tmp;
  g_directory = tmp / "store";
  test::FamilySession session;
  // A record as the host sends it beside a payload: an empty "vector" and its dimension.
  auto record = [](std::string id, unsigned dim, std::string vector = "[]") {
    return R"({"id":")" + id + R"(","sourceRef":{"kind":"novel.chapter","id":"c"},"chunk":{"id":"k","sourceRef":)"
           R"({"kind":"novel.chapter","id":"c"},"ordinal":0,"sourceRange":[0,1,"byte"],"chapterRanges":[],)"
           R"("contentHash":"sha256:abcdefgh","charLength":1,"byteLength":1,"createdAt":1},"text":"t","vector":)" +
           vector + R"(,"embeddingModel":"m","embeddingDim":)" + std::to_string(dim) + R"(,"updatedAt":1})";
  };
  struct Case {
    const char* what;
    std::string request;
    size_t elements;
    bool fits;
  };
  const std::string two_records = R"({"chunks":[)" + record("a", 3) + "," + record("b", 4) + "]}";
  const Case cases[] = {
      {"search: the scope's dimension", vector_request("searchSimilarChunks", R"({"vector":[]})"), 3, true},
      {"search: another length", vector_request("searchSimilarChunks", R"({"vector":[]})"), 4, false},
      {"search: the input's dimension", vector_request("searchSimilarChunks", R"({"vector":[],"embeddingDim":5})"), 5, true},
      {"search: over 8192 even when declared", vector_request("searchSimilarChunks", R"({"vector":[],"embeddingDim":8193})"), 8193, false},
      {"search: values in the JSON", vector_request("searchSimilarChunks", R"({"vector":[1.0]})"), 3, false},
      {"search: no dimension anywhere", vector_request("searchSimilarChunks", R"({"vector":[]})", false), 3, false},
      {"upsert: dimensions summing to the length", vector_request("upsertChunks", two_records), 7, true},
      {"upsert: one element too many", vector_request("upsertChunks", two_records), 8, false},
      {"upsert: a record with its own vector",
       vector_request("upsertChunks", R"({"chunks":[)" + record("a", 1, "[0.5]") + "]}"), 1, false},
      {"upsert: a dimension over 8192", vector_request("upsertChunks", R"({"chunks":[)" + record("a", 8193) + "]}"), 8193, false},
      {"commit: records of the upsert", vector_request("commitReferenceWindows", R"({"chapters":[],"mutation":{"upsert":)" + two_records + "}}"), 7, true},
      {"commit: deletions only", vector_request("commitReferenceWindows", R"({"chapters":[],"mutation":{"deleteChunkIds":["a"]}})"), 3, false},
      {"another vector operation", vector_request("listChunks", "{}"), 3, false},
      {"another family",
       R"({"scope":{"kind":"models","resourceRoot":"/nonexistent"},"command":{"operation":"models","action":{"operation":"listPreferences"}}})", 3, false},
  };
  for (const Case& c : cases) {
    std::vector<float> payload(c.elements, 0.25f);
    std::string reply = execute_with_retry(session.state(), c.request, std::span<const float>(payload));
    if (c.fits) {
      // The operation ran and judged the values itself.
      EXPECT_NE(code_of(reply), "local_data_invalid_request") << c.what << ": " << reply;
    } else {
      EXPECT_EQ(reply, kBare) << c.what;
    }
  }
  // Empty, non-finite: refused whatever the operation.
  std::vector<float> empty;
  EXPECT_EQ(execute_with_retry(session.state(), vector_request("searchSimilarChunks", R"({"vector":[]})"), std::span<const float>(empty)), kBare);
  std::vector<float> with_nan{0.1f, NAN, 0.3f};
  EXPECT_EQ(execute_with_retry(session.state(), vector_request("searchSimilarChunks", R"({"vector":[]})"), std::span<const float>(with_nan)),
            kBare);
}

}  // namespace
}  // namespace data
