// Tokenize, detokenize and embeddings over the runtime: special tokens, the character limit,
// id checks, unit vectors in input order, refusals, and routes outside their mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fakes.h"
#include "json/reader.h"
#include "core/model_runtime.h"
#include "common/character_limit.h"
#include "images/images.h"

namespace fw::model_server {
namespace {

json::Object O(std::string_view text) { return *json::parse(text)->as_object(); }

class Tokenization : public ::testing::Test {
 protected:
  testing::FakeModel model_;
  ModelRuntime chat_{testing::options_for(RuntimeOptions::Kind::chat, 8), model_.loaded(RuntimeOptions::Kind::chat)};
  ModelRuntime embed_{testing::options_for(RuntimeOptions::Kind::embedding, 16, 2),
                      model_.loaded(RuntimeOptions::Kind::embedding)};
};

TEST_F(Tokenization, TokenizeAddsSpecialsOnlyForTrue) {
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"content":"Hi"})", R"({"tokens":[74,107]})"},
      {R"({"content":"Hi","add_special":true})", R"({"tokens":[1,74,107]})"},
      {R"({"content":"Hi","add_special":"true"})", R"({"tokens":[74,107]})"},
      {R"({"content":"Hi","add_special":1})", R"({"tokens":[74,107]})"},
      {R"({"content":""})", R"({"tokens":[]})"},
  };
  for (const auto& c : cases) {
    auto r = chat_.perform("/tokenize", O(c.body), nullptr);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(json::Value(*r), *json::parse(c.reply)) << c.body;
  }
  for (auto bad : {R"({})", R"({"content":1})", R"({"content":null})"})
    EXPECT_EQ(chat_.perform("/tokenize", O(bad), nullptr).error().kind, FailureKind::invalidInput) << bad;
}

TEST_F(Tokenization, TextLimitCountsCharactersNotBytes) {
  // 128,000 characters of three bytes each pass; one more character fails.
  std::string wide;
  for (int i = 0; i < 128'000; ++i) wide += "\xE4\xB8\xAD";
  EXPECT_TRUE(within_characters(wide, kMaximumTextCharacters));
  EXPECT_FALSE(within_characters(wide + "a", kMaximumTextCharacters));
  // A family emoji is one character of many code points.
  std::string family;
  for (int i = 0; i < 1000; ++i) family += "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  EXPECT_TRUE(within_characters(family, 1000));
  EXPECT_FALSE(within_characters(family, 999));
  json::Object at_limit{{"content", std::string(128'000, 'a')}};
  json::Object over{{"content", std::string(128'001, 'a')}};
  EXPECT_TRUE(embed_.perform("/tokenize", at_limit, nullptr));
  EXPECT_EQ(embed_.perform("/tokenize", over, nullptr).error().kind, FailureKind::invalidInput);
}

TEST_F(Tokenization, DetokenizeChecksEveryIdAndKeepsSpecials) {
  auto ok = chat_.perform("/detokenize", O(R"({"tokens":[1,74,107]})"), nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->find("content")->as_string(), "<s>Hi");
  EXPECT_EQ(*chat_.perform("/detokenize", O(R"({"tokens":[]})"), nullptr)->find("content")->as_string(), "");
  EXPECT_TRUE(chat_.perform("/detokenize", O(R"({"tokens":[2,2,2,2,2,2,2,2]})"), nullptr));  // ctx 8
  for (auto bad : {R"({"tokens":[2,2,2,2,2,2,2,2,2]})", R"({"tokens":[-1]})", R"({"tokens":[2.5]})",
                   R"({"tokens":[2.0]})", R"({"tokens":[999]})", R"({"tokens":["2"]})", R"({"tokens":2})", R"({})"})
    EXPECT_EQ(chat_.perform("/detokenize", O(bad), nullptr).error().kind, FailureKind::invalidInput) << bad;
}

TEST_F(Tokenization, EmbeddingsAreUnitVectorsInInputOrder) {
  auto r = embed_.perform("/v1/embeddings", O(R"({"input":["one","two words"]})"), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->find("object")->as_string(), "list");
  const auto& data = *r->find("data")->as_array();
  ASSERT_EQ(data.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(data[i].get("index")->as_i64(), static_cast<int64_t>(i));
    EXPECT_EQ(*data[i].get("object")->as_string(), "embedding");
    double norm = 0;
    for (const auto& x : *data[i].get("embedding")->as_array()) norm += *x.as_f64() * *x.as_f64();
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  // Special tokens are added: 1 + 3 and 1 + 9.
  EXPECT_EQ(json::Value(*r->find("usage")), *json::parse(R"({"prompt_tokens":14,"total_tokens":14})"));
}

// What OpenAI-style clients send by default: "base64" (the vector's little-endian float32
// bytes) and a lone text as "input". Both give the vectors of the plain float form.
TEST_F(Tokenization, EmbeddingsAsBase64AndOfOneTextMatchTheFloatForm) {
  auto plain = embed_.perform("/v1/embeddings", O(R"({"input":["two words"]})"), nullptr);
  ASSERT_TRUE(plain);
  const auto& floats = *(*plain->find("data")->as_array())[0].get("embedding")->as_array();
  ASSERT_FALSE(floats.empty());
  for (const auto* body : {R"({"input":["two words"],"encoding_format":"base64"})",
                           R"({"input":"two words","encoding_format":"base64"})"}) {
    auto r = embed_.perform("/v1/embeddings", O(body), nullptr);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(json::Value(*r->find("usage")), json::Value(*plain->find("usage"))) << body;
    const auto* text = (*r->find("data")->as_array())[0].get("embedding")->as_string();
    ASSERT_TRUE(text) << body;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(decode_base64(*text, bytes));
    ASSERT_EQ(bytes.size(), floats.size() * 4);
    for (size_t i = 0; i < floats.size(); ++i) {
      const uint32_t bits = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                            uint32_t(bytes[4 * i + 3]) << 24;
      float v = 0;
      std::memcpy(&v, &bits, 4);
      EXPECT_EQ(static_cast<double>(v), *floats[i].as_f64()) << i;
    }
  }
  for (const auto* body : {R"({"input":"two words"})", R"({"input":["two words"],"encoding_format":"float"})"}) {
    auto r = embed_.perform("/v1/embeddings", O(body), nullptr);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(json::Value(*r), json::Value(*plain)) << body;
  }
}

TEST_F(Tokenization, EmbeddingRefusals) {
  struct Case {
    std::string body;
    Failure failure;
  };
  const Failure invalid = Failure::of(FailureKind::invalidInput);
  const std::vector<Case> cases = {
      {R"({"input":{"text":"a"}})", invalid},
      {R"({"input":[[1,2]]})", invalid},  // token arrays are not served
      {R"({"input":["a"],"encoding_format":"int8"})", invalid},
      {R"({"input":["a"],"encoding_format":1})", invalid},
      {R"({"input":[]})", invalid},
      {R"({"input":["a","b","c"]})", invalid},         // batch limit 2
      {R"({"input":["aaaaaaaa","bbbbbbbb"]})", invalid},  // 18 tokens in all, context 16
      {R"({"input":[1]})", invalid},
      {R"({"input":["bang!"]})", Failure::incomplete(GenerationIncompleteReason::embeddingOutputInvalid)},
  };
  for (const auto& c : cases) EXPECT_EQ(embed_.perform("/v1/embeddings", O(c.body), nullptr).error(), c.failure) << c.body;
  EXPECT_FALSE(embed_.busy());
}

TEST_F(Tokenization, RoutesOutsideTheirModeAreUnsupported) {
  EXPECT_EQ(chat_.perform("/v1/embeddings", O(R"({"input":["a"]})"), nullptr).error().kind,
            FailureKind::unsupportedOperation);
  EXPECT_EQ(embed_.perform("/v1/chat/completions/input_tokens", O(R"({"messages":[]})"), nullptr).error().kind,
            FailureKind::unsupportedOperation);
  EXPECT_EQ(embed_.perform("/v1/decisions", O(R"({})"), nullptr).error().kind, FailureKind::unsupportedOperation);
  EXPECT_EQ(chat_.perform("/elsewhere", O(R"({})"), nullptr).error().kind, FailureKind::unsupportedOperation);
  // Chat input preparation is not part of this build: a runtime failure, not a made-up count.
  auto counted = chat_.perform("/v1/chat/completions/input_tokens", O(R"({"messages":[]})"), nullptr);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().kind, FailureKind::runtime);
}

}  // namespace
}  // namespace fw::model_server
