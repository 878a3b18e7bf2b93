// Inside the reasoning block the model cannot stop: the end of sequence (and the other banned
// ids) are masked until the end delimiter has been sampled; after it, the request's own
// processing takes over.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chat/chat.h"
#include "fakes.h"

namespace fw::model_server {
namespace {

constexpr int64_t kEos = 3;
constexpr size_t kVocab = 300;

// A stand-in for the request's processing: marks the logits it was given.
class MarkingProcessor final : public LogitProcessor {
 public:
  explicit MarkingProcessor(int* calls) : calls_(calls) {}
  void prompt(std::span<const int64_t>) override {}
  void process(std::span<float> logits) override {
    ++*calls_;
    logits[0] = 42.0f;
  }
  void did_sample(int64_t) override {}
  std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<MarkingProcessor>(calls_); }

 private:
  int* calls_;
};

int64_t byte_id(char c) { return 2 + static_cast<unsigned char>(c); }

TEST(ReasoningProcessor, EndOfSequenceIsBannedUntilTheEndDelimiter) {
  const auto& config = runtime::qwen3_reasoning();
  auto tokenizer = std::make_shared<testing::FakeTokenizer>();
  int calls = 0;
  auto p = make_reasoning_processor(std::make_unique<MarkingProcessor>(&calls), config, /*inside=*/true, {kEos},
                                    tokenizer);
  auto step = [&]() {
    std::vector<float> logits(kVocab, 1.0f);
    logits[kEos] = 100.0f;  // the logit source wants to stop
    p->process(logits);
    return logits;
  };
  // A row too short to hold a blocked id bans nothing; the next full row bans again.
  step();
  std::vector<float> short_row(2, 1.0f);
  p->process(short_row);
  EXPECT_EQ(short_row, (std::vector<float>{1.0f, 1.0f}));
  // Thinking text, then the end delimiter written one byte at a time: banned at every step
  // before its last byte has been sampled, and the request's processing not yet consulted.
  const std::string before = "hmm, " + config.end.substr(0, config.end.size() - 1);
  for (const char c : before) {
    const auto logits = step();
    EXPECT_TRUE(std::isinf(logits[kEos]) && logits[kEos] < 0) << c;
    EXPECT_EQ(logits[1], 1.0f);
    EXPECT_EQ(calls, 0);
    p->did_sample(byte_id(c));
  }
  // A copy taken inside the block is still inside it.
  auto inside_copy = p->copy();
  p->did_sample(byte_id(config.end.back()));
  const auto after = step();
  EXPECT_EQ(after[kEos], 100.0f);
  EXPECT_EQ(after[0], 42.0f);
  EXPECT_EQ(calls, 1);
  std::vector<float> copied(kVocab, 1.0f);
  copied[kEos] = 100.0f;
  inside_copy->process(copied);
  EXPECT_TRUE(std::isinf(copied[kEos]));
}

TEST(ReasoningProcessor, OutsideTheBlockNothingIsBanned) {
  auto tokenizer = std::make_shared<testing::FakeTokenizer>();
  auto p = make_reasoning_processor(nullptr, runtime::qwen3_reasoning(), /*inside=*/false, {kEos}, tokenizer);
  p->did_sample(byte_id('A'));
  std::vector<float> logits(kVocab, 1.0f);
  p->process(logits);
  EXPECT_EQ(logits[kEos], 1.0f);
}

// A grammar that allows only the byte 'x' and counts the tokens it was given.
class OnlyX final : public LogitProcessor {
 public:
  explicit OnlyX(std::vector<int64_t>* seen) : seen_(seen) {}
  void prompt(std::span<const int64_t>) override {}
  void process(std::span<float> logits) override {
    for (size_t i = 0; i < logits.size(); ++i)
      if (static_cast<int64_t>(i) != byte_id('x')) logits[i] = -std::numeric_limits<float>::infinity();
  }
  void did_sample(int64_t id) override { seen_->push_back(id); }
  std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<OnlyX>(seen_); }

 private:
  std::vector<int64_t>* seen_;
};

// Thinking on, but the prompt did not open the block and the model does not open one: the
// grammar holds from the first token, not only after a block that never comes.
TEST(ReasoningProcessor, AnAnswerWithoutReasoningIsHeldToTheGrammarFromItsFirstToken) {
  auto tokenizer = std::make_shared<testing::FakeTokenizer>();
  std::vector<int64_t> seen;
  auto p = make_reasoning_processor(std::make_unique<OnlyX>(&seen), runtime::qwen3_reasoning(), /*inside=*/false, {kEos},
                                    tokenizer);
  for (int step = 0; step < 3; ++step) {
    std::vector<float> logits(kVocab, 1.0f);
    p->process(logits);
    EXPECT_EQ(logits[static_cast<size_t>(byte_id('x'))], 1.0f) << step;
    EXPECT_TRUE(std::isinf(logits[static_cast<size_t>(byte_id('y'))])) << step;
    p->did_sample(byte_id('x'));
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{byte_id('x'), byte_id('x'), byte_id('x')}));
}

}  // namespace
}  // namespace fw::model_server
