// The server's model interface over the real CPU runtime, on a generated hybrid model:
// prefix caches copied per question give the logits of a fresh run, and prompt-cache reuse
// (trim, decline, rewind) continues to the same logits as starting over.
#include <gtest/gtest.h>

#include <cmath>

#include "fakes.h"
#include "model_runtime/runtime.h"
#include "common/prompt_cache.h"
#include "runtime_backend.h"

namespace fw::model_server {
namespace {

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::temp_dir() + "/chat";
    fw::runtime::TestModelOptions o;
    o.kind = fw::runtime::TestModelKind::Chat;
    o.tokenizer_dir = fw::runtime::default_tokenizer_dir();
    auto made = fw::runtime::write_test_model(dir_, o);
    ASSERT_TRUE(made) << made.error().message;
    auto options = testing::options_for(RuntimeOptions::Kind::chat);
    options.model = dir_ + "/config.json";
    auto loaded = runtime_backend().loader(options, [](LoadStep) {});
    ASSERT_TRUE(loaded) << describe(loaded.error());
    model_ = *loaded;
  }

  std::vector<float> logits(std::span<const int64_t> tokens, LayerCacheList& caches) {
    auto r = model_.chat->last_logits(tokens, caches, pick_);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<float>{};
  }
  static void expect_near(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4) << i;
  }

  std::string dir_;
  LoadedModel model_;
  const std::vector<int64_t> pick_{0, 1, 2, 100, 1000};
};

TEST_F(Adapter, HybridModelMixesTrimmableAndStateLayers) {
  ASSERT_TRUE(model_.chat->is_qwen35_text());
  auto caches = model_.chat->fresh_caches();
  bool trimmable = false, state = false;
  for (auto& c : caches) {
    trimmable |= c->is_trimmable();
    state |= c->is_state_array();
    EXPECT_EQ(c->is_trimmable(), !c->is_state_array());
  }
  EXPECT_TRUE(trimmable && state);
}

TEST_F(Adapter, CopiedPrefixCachesGiveTheLogitsOfAFreshRun) {
  const std::vector<int64_t> prompt{9707, 1879, 11, 1246, 525, 498};
  auto fresh = model_.chat->fresh_caches();
  const auto whole = logits(prompt, fresh);
  auto shared = model_.chat->fresh_caches();
  logits(std::span(prompt).first(4), shared);
  for (int round = 0; round < 2; ++round) {  // the shared caches serve twice, untouched
    LayerCacheList copies;
    for (auto& c : shared) copies.push_back(c->copy());
    expect_near(logits(std::span(prompt).subspan(4), copies), whole);
  }
  EXPECT_EQ(processed_prompt_token_count(shared), 4);
}

TEST_F(Adapter, PromptCacheReuseContinuesToTheLogitsOfStartingOver) {
  const std::vector<int64_t> first{9707, 1879, 11, 1246};
  const std::vector<int64_t> next{9707, 1879, 525, 498};
  auto fresh = model_.chat->fresh_caches();
  const auto expected = logits(next, fresh);

  // Without a rewind point the recurrent layers make the common prefix unreachable; nothing
  // was trimmed, so the cache is kept.
  std::optional<ChatPromptCache> previous = ChatPromptCache{first, model_.chat->fresh_caches(), nullptr, std::nullopt};
  logits(first, previous->cache);
  EXPECT_FALSE(chat_prompt_cache_reuse(previous, next));
  ASSERT_TRUE(previous);

  // With a snapshot taken after two tokens the prompt rewinds to it.
  std::optional<ChatPromptCache> rewound = ChatPromptCache{first, model_.chat->fresh_caches(), nullptr, std::nullopt};
  logits(std::span(first).first(2), rewound->cache);
  rewound->rewind_point = chat_prompt_rewind_point(rewound->cache, 2, nullptr);
  ASSERT_TRUE(rewound->rewind_point);
  logits(std::span(first).subspan(2), rewound->cache);
  auto reuse = chat_prompt_cache_reuse(rewound, next);
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->token_count, 2);
  ASSERT_TRUE(reuse->cache);
  expect_near(logits(std::span(next).subspan(2), *reuse->cache), expected);

  // A strict prefix continues on the caches as they stand.
  std::optional<ChatPromptCache> prefix = ChatPromptCache{std::vector<int64_t>(next.begin(), next.begin() + 3),
                                                          model_.chat->fresh_caches(), nullptr, std::nullopt};
  logits(prefix->tokens, prefix->cache);
  auto strict = chat_prompt_cache_reuse(prefix, next);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->token_count, 3);
  expect_near(logits(std::span(next).subspan(3), prefix->cache), expected);
}

}  // namespace
}  // namespace fw::model_server
