// Prompt-cache reuse: the processed count the layers agree on, reuse by trimming, recurrent
// layers through the rewind point, and the cases that must answer no reuse.
#include <gtest/gtest.h>

#include "fakes.h"
#include "common/prompt_cache.h"

namespace fw::model_server {
namespace {

using testing::FakeAttentionCache;
using testing::FakeStateCache;

// A layer that holds one position per token, so its offset is the number of tokens given.
std::shared_ptr<FakeAttentionCache> attention(std::vector<int64_t> tokens) {
  auto c = std::make_shared<FakeAttentionCache>();
  c->tokens = std::move(tokens);
  return c;
}
// Feeds the tokens through add() one by one, as the layer keeps a running state that depends on
// all of them.
std::shared_ptr<FakeStateCache> recurrent(const std::vector<int64_t>& tokens) {
  auto c = std::make_shared<FakeStateCache>();
  for (auto t : tokens) c->add(t);
  return c;
}
// The tag tells the tests which state came back: 7 is the cache's own from cache_of, 1 the one
// stored with a rewind point.
struct State : CarriedState {
  int tag;
  explicit State(int t) : tag(t) {}
};

// Attention layers come first and last, with the recurrent one between them at index 1 when asked
// for. The tests address layers by these positions. The recorded tokens match what each layer
// holds, which reuse requires.
ChatPromptCache cache_of(std::vector<int64_t> tokens, bool with_recurrent) {
  ChatPromptCache c;
  c.tokens = tokens;
  c.cache.push_back(attention(tokens));
  if (with_recurrent) c.cache.push_back(recurrent(tokens));
  c.cache.push_back(attention(tokens));
  c.state = std::make_shared<State>(7);
  return c;
}

TEST(ProcessedCount, LayersMustAgree) {
  struct Case {
    std::vector<int64_t> offsets;
    std::optional<int64_t> expected;
  };
  // A layer at offset 0 is left out of the comparison, so {5, 0, 5} gives 5. Differing counts,
  // only zeros, or no layers at all give no count.
  const std::vector<Case> cases = {{{5, 0, 5}, 5}, {{5, 4}, std::nullopt}, {{0, 0}, std::nullopt}, {{}, std::nullopt}, {{3}, 3}};
  for (const auto& c : cases) {
    LayerCacheList layers;
    // Only the number of tokens matters here, so each one is 1.
    for (auto off : c.offsets) layers.push_back(attention(std::vector<int64_t>(static_cast<size_t>(off), 1)));
    EXPECT_EQ(processed_prompt_token_count(layers), c.expected);
  }
  EXPECT_EQ(common_prompt_prefix_length(std::vector<int64_t>{1, 2, 3}, std::vector<int64_t>{1, 2, 9}), 2);
  EXPECT_EQ(common_prompt_prefix_length(std::vector<int64_t>{}, std::vector<int64_t>{1}), 0);
}

TEST(Reuse, StrictPrefixUsesTheCachesAsTheyAre) {
  std::optional<ChatPromptCache> previous = cache_of({1, 2, 3}, true);
  const std::vector<int64_t> next{1, 2, 3, 4};
  // The cache is passed as a modifiable optional because reuse may trim its layers in place or
  // empty it.
  auto reuse = chat_prompt_cache_reuse(previous, next);
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->token_count, 3);
  // No separate layer list means the caller goes on with the layers in previous. Three of the four
  // tokens are covered, which leaves one to process.
  EXPECT_FALSE(reuse->cache);
  EXPECT_EQ(static_cast<const State&>(*reuse->state).tag, 7);
  EXPECT_EQ(previous->cache[0]->offset(), 3);  // nothing trimmed
}

TEST(Reuse, SameOrShorterPromptsWithoutRoomAnswerNone) {
  std::optional<ChatPromptCache> previous = cache_of({1, 2, 3}, false);
  // All three tokens are already in the cache, so none would be left to process. The next prompt
  // differs at its first token and shares nothing.
  EXPECT_FALSE(chat_prompt_cache_reuse(previous, std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(chat_prompt_cache_reuse(previous, std::vector<int64_t>{9, 2, 3}));
  std::optional<ChatPromptCache> none;
  EXPECT_FALSE(chat_prompt_cache_reuse(none, std::vector<int64_t>{1}));
  // Caches that do not hold exactly their recorded tokens are never used.
  std::optional<ChatPromptCache> stale = cache_of({1, 2, 3}, false);
  // The record now says four tokens while the layers hold three. The new prompt does extend the
  // record, so this mismatch alone causes the refusal.
  stale->tokens.push_back(4);
  EXPECT_FALSE(chat_prompt_cache_reuse(stale, std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST(Reuse, AllTrimmableLayersAreTrimmedToTheCommonPrefix) {
  std::optional<ChatPromptCache> previous = cache_of({1, 2, 3, 4}, false);
  // The prompts share {1, 2}, so each layer gives up two of its four positions. This happens
  // inside previous, as the count below shows.
  auto reuse = chat_prompt_cache_reuse(previous, std::vector<int64_t>{1, 2, 9});
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->token_count, 2);
  EXPECT_FALSE(reuse->cache);
  ASSERT_TRUE(previous);
  EXPECT_EQ(processed_prompt_token_count(previous->cache), 2);
}

TEST(Reuse, RecurrentLayerWithoutRewindPointAnswersNone) {
  std::optional<ChatPromptCache> previous = cache_of({1, 2, 3, 4}, true);
  // The common prefix is 2, but the recurrent layer holds 4 tokens and cannot be trimmed.
  EXPECT_FALSE(chat_prompt_cache_reuse(previous, std::vector<int64_t>{1, 2, 9}));
  ASSERT_TRUE(previous);  // nothing was trimmed, so the cache stays usable
  EXPECT_EQ(processed_prompt_token_count(previous->cache), 4);
}

TEST(Reuse, RewindPointRestoresRecurrentLayersFromACopy) {
  std::optional<ChatPromptCache> previous = cache_of({1}, true);
  // Taken while the layers hold one token. Only the recurrent layer is stored, under its index 1,
  // because the attention layers can be trimmed back instead.
  previous->rewind_point = chat_prompt_rewind_point(previous->cache, 1, std::make_shared<State>(1));
  ASSERT_TRUE(previous->rewind_point);
  ASSERT_EQ(previous->rewind_point->layers.size(), 1u);
  EXPECT_TRUE(previous->rewind_point->layers.contains(1));
  // The prompt goes on to 4 tokens.
  for (int64_t t : {2, 3, 4}) {
    static_cast<FakeAttentionCache&>(*previous->cache[0]).tokens.push_back(t);
    static_cast<FakeStateCache&>(*previous->cache[1]).add(t);
    static_cast<FakeAttentionCache&>(*previous->cache[2]).tokens.push_back(t);
  }
  // Kept in step with the layers, as a record that disagrees with them would rule out reuse.
  previous->tokens = {1, 2, 3, 4};
  const uint64_t snapshot_state = static_cast<FakeStateCache&>(*previous->rewind_point->layers.at(1)).state;

  auto reuse = chat_prompt_cache_reuse(previous, std::vector<int64_t>{1, 2, 9});
  ASSERT_TRUE(reuse);
  // The common prefix is 2, yet the count is 1: the recurrent layer can return only to the point
  // where it was stored. Tokens 2 and 9 are then left to process, with the state saved at that
  // point.
  EXPECT_EQ(reuse->token_count, 1);
  EXPECT_EQ(static_cast<const State&>(*reuse->state).tag, 1);
  ASSERT_TRUE(reuse->cache);
  const auto& layers = *reuse->cache;
  EXPECT_EQ(layers[0]->offset(), 1);  // trimmed by 3
  EXPECT_EQ(layers[2]->offset(), 1);
  EXPECT_EQ(layers[1]->offset(), 1);  // restored
  EXPECT_NE(layers[1].get(), previous->rewind_point->layers.at(1).get());  // a copy, not the snapshot
  // Advancing the restored layer must leave the stored one unchanged, so that the same rewind
  // point can serve again.
  static_cast<FakeStateCache&>(*layers[1]).add(42);
  EXPECT_EQ(static_cast<FakeStateCache&>(*previous->rewind_point->layers.at(1)).state, snapshot_state);
}

TEST(Reuse, RewindPointBeyondTheCommonPrefixAnswersNone) {
  std::optional<ChatPromptCache> previous = cache_of({1, 2, 3}, true);
  // Stored at 3 tokens, while the prompts share only 2. Going back to it would keep token 3, which
  // is not in the new prompt.
  previous->rewind_point = chat_prompt_rewind_point(previous->cache, 3, nullptr);
  for (auto& layer : previous->cache) {
    if (auto* a = dynamic_cast<FakeAttentionCache*>(layer.get())) a->tokens.push_back(4);
    if (auto* r = dynamic_cast<FakeStateCache*>(layer.get())) r->add(4);
  }
  previous->tokens = {1, 2, 3, 4};
  EXPECT_FALSE(chat_prompt_cache_reuse(previous, std::vector<int64_t>{1, 2, 9}));
}

TEST(Reuse, ACacheTrimmedAndThenDeclinedIsDropped) {
  // A rewind whose trim comes up short: one attention layer holds fewer positions to give.
  std::optional<ChatPromptCache> previous = cache_of({1}, true);
  previous->rewind_point = chat_prompt_rewind_point(previous->cache, 1, nullptr);
  // Trims one position fewer than asked for amounts above 1: asked for 3, it gives up 2 and keeps
  // two tokens where the other layers keep one. copy() is overridden so that a copy behaves the
  // same way.
  struct ShortTrim : FakeAttentionCache {
    int64_t trim(int64_t n) override { return FakeAttentionCache::trim(n > 1 ? n - 1 : n); }
    std::shared_ptr<LayerCache> copy() const override { return std::make_shared<ShortTrim>(*this); }
  };
  auto odd = std::make_shared<ShortTrim>();
  odd->tokens = {1};
  previous->cache.push_back(odd);
  // Taken with the added layer in the list, while all layers still hold one token.
  previous->rewind_point = chat_prompt_rewind_point(previous->cache, 1, nullptr);
  for (auto& layer : previous->cache) {
    // ShortTrim derives from the attention fake, so this cast reaches it too and all layers move
    // on to four tokens together.
    if (auto* a = dynamic_cast<FakeAttentionCache*>(layer.get())) a->tokens.insert(a->tokens.end(), {2, 3, 4});
    if (auto* r = dynamic_cast<FakeStateCache*>(layer.get())) {
      r->add(2), r->add(3), r->add(4);
    }
  }
  previous->tokens = {1, 2, 3, 4};
  EXPECT_FALSE(chat_prompt_cache_reuse(previous, std::vector<int64_t>{1, 2, 9}));
  // Trimming cannot be undone, and the layers now disagree on their length, so the cache is
  // emptied as well as declined.
  EXPECT_FALSE(previous) << "a half-trimmed cache must not be offered again";
}

TEST(RewindPoint, NeedsAnUntrimmableStateLayerAndMatchingCount) {
  auto all_trimmable = cache_of({1, 2}, false);
  // Layers that can all be trimmed need no stored copy, so there is no rewind point to make.
  EXPECT_FALSE(chat_prompt_rewind_point(all_trimmable.cache, 2, nullptr));
  auto mixed = cache_of({1, 2}, true);
  // The count must equal the 2 tokens the layers hold, and zero is refused as well.
  EXPECT_FALSE(chat_prompt_rewind_point(mixed.cache, 3, nullptr));
  EXPECT_FALSE(chat_prompt_rewind_point(mixed.cache, 0, nullptr));
  // The layer is now neither trimmable nor of the state kind, so the rewind point is refused
  // although the count of 2 matches.
  static_cast<FakeStateCache&>(*mixed.cache[1]).state_kind = false;
  EXPECT_FALSE(chat_prompt_rewind_point(mixed.cache, 2, nullptr));
}

}  // namespace
}  // namespace fw::model_server
