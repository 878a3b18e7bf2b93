// Multiple-choice decisions: the question and batch checks, probabilities with and without
// the shared opening, progress, the route's replies, and images in the vision-language form.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numeric>

#include "decisions/decisions.h"
#include "fakes.h"
#include "json/reader.h"
#include "core/model_runtime.h"

namespace fw::model_server {
namespace {

// Tests multiple-choice scoring in stages, with fakes standing in for a real model: reading a
// question, building a batch, scoring it, then sending a request body through the runtime. Text
// questions are turned into token lists by a fake encoder and go through InternPreparedBatch::make
// before score runs them, and the tests then compare probabilities, token counts and the fake's
// counters. The image tests fill the batch by hand instead, so they choose the token ids and the
// shared prefix length themselves. JSON fixtures are dereferenced as soon as they are parsed, so
// their text must be valid JSON.
json::Value J(std::string_view text) { return *json::parse(text); }

// Builds the JSON form that InternDecision::parse reads, with distinct ids o0, o1 and so on, so a
// case that varies the count never fails for duplicate ids.
json::Object question(std::string prompt, int options) {
  json::Array opts;
  for (int i = 0; i < options; ++i)
    opts.emplace_back(json::Object{{"id", "o" + std::to_string(i)}, {"description", "d" + std::to_string(i)}});
  return json::Object{{"prompt", std::move(prompt)}, {"options", std::move(opts)}};
}

TEST(DecisionParse, QuestionShapeIsExact) {
  struct Case {
    const char* name;
    json::Value value;
    bool ok;
  };
  // Each refused row breaks one rule and keeps the rest valid, so a failure points at that rule.
  // The pairs 1/2 and 16/17 options, and 128,000/128,001 prompt bytes, pin both sides of each
  // limit.
  const std::vector<Case> cases = {
      {"2 options", question("p", 2), true},
      {"16 options", question("p", 16), true},
      {"1 option", question("p", 1), false},
      {"17 options", question("p", 17), false},
      {"extra member", J(R"({"prompt":"p","options":[{"id":"a","description":"x"},{"id":"b","description":"y"}],"id":1})"), false},
      {"option extra member", J(R"({"prompt":"p","options":[{"id":"a","description":"x","w":1},{"id":"b","description":"y"}]})"), false},
      {"duplicate ids", J(R"({"prompt":"p","options":[{"id":"a","description":"x"},{"id":"a","description":"y"}]})"), false},
      {"empty id", J(R"({"prompt":"p","options":[{"id":"","description":"x"},{"id":"b","description":"y"}]})"), false},
      {"empty description", J(R"({"prompt":"p","options":[{"id":"a","description":""},{"id":"b","description":"y"}]})"), false},
      {"empty prompt", question("", 2), false},
      {"prompt not text", J(R"({"prompt":1,"options":[{"id":"a","description":"x"},{"id":"b","description":"y"}]})"), false},
      {"not an object", J("[]"), false},
      {"prompt at limit", question(std::string(128'000, 'p'), 2), true},
      {"prompt over limit", question(std::string(128'001, 'p'), 2), false},
  };
  for (const auto& c : cases) {
    auto d = InternDecision::parse(c.value);
    EXPECT_EQ(bool(d), c.ok) << c.name;
    if (!d) {
      // The kind is read only after a failed parse, since a parsed question holds no error. All
      // refusals here share invalidInput, so the case name is what tells them apart in the output.
      EXPECT_EQ(d.error().kind, FailureKind::invalidInput) << c.name;
    }
  }
}

// The tokenizer is static so that the returned function can use it without a capture after this
// call has ended.
Encoder encoder() {
  static testing::FakeTokenizer tok;
  return [](std::string_view t) { return tok.encode(t, false); };
}

// Skips parsing, so a test can use one-word prompts freely. The descriptions are all alike because
// the token counts expected below come from the prompt alone.
InternDecision simple(std::string prompt, int options = 2) {
  InternDecision d;
  d.prompt = std::move(prompt);
  for (int i = 0; i < options; ++i) d.options.push_back({"o" + std::to_string(i), "d"});
  return d;
}

TEST(DecisionBatch, TokenLimitsLettersAndSharedPrefix) {
  // The numbers passed to make after the kind are the batch limit, the context length and the
  // temperature, so "K, 8, 100, 1" allows 8 questions of up to 100 tokens each.
  const auto K = RuntimeOptions::Kind::decision;
  // Prompt limit: min(context, 8192) tokens; the fake tokenizer gives one token a byte.
  EXPECT_TRUE(InternPreparedBatch::make(std::vector{simple(std::string(100, 'p'))}, K, 8, 100, 1, encoder(), nullptr));
  EXPECT_EQ(InternPreparedBatch::make(std::vector{simple(std::string(101, 'p'))}, K, 8, 100, 1, encoder(), nullptr)
                .error()
                .kind,
            FailureKind::promptTooLong);
  // With a context of 100,000 the fixed cap of 8192 is the smaller bound, so this pair tests the
  // cap while the 100/101 pair above tests the context.
  EXPECT_TRUE(InternPreparedBatch::make(std::vector{simple(std::string(8192, 'p'))}, K, 8, 100000, 1, encoder(), nullptr));
  EXPECT_EQ(InternPreparedBatch::make(std::vector{simple(std::string(8193, 'p'))}, K, 8, 100000, 1, encoder(), nullptr)
                .error()
                .kind,
            FailureKind::promptTooLong);
  // A prompt ending in "x" fuses with the letter "A".
  EXPECT_EQ(InternPreparedBatch::make(std::vector{simple("choose x")}, K, 8, 100, 1, encoder(), nullptr).error().kind,
            FailureKind::invalidInput);
  // Batch limit, mode, temperature.
  std::vector<InternDecision> nine(9, simple("q"));
  EXPECT_EQ(InternPreparedBatch::make(nine, K, 8, 100, 1, encoder(), nullptr).error().kind, FailureKind::invalidInput);
  EXPECT_TRUE(InternPreparedBatch::make(std::span(nine).first(8), K, 8, 100, 1, encoder(), nullptr));
  // Nine questions also exceed the batch limit of 8, so expecting unsupportedOperation here fixes
  // the order too: the wrong mode is reported ahead of the wrong count.
  EXPECT_EQ(InternPreparedBatch::make(nine, RuntimeOptions::Kind::chat, 8, 100, 1, encoder(), nullptr).error().kind,
            FailureKind::unsupportedOperation);
  EXPECT_FALSE(InternPreparedBatch::make(std::vector{simple("q")}, K, 8, 100, 0, encoder(), nullptr));

  struct Case {
    std::vector<std::string> prompts;
    // The expected prefix is the common opening, capped at one token less than the shortest
    // prompt, so each question keeps at least one token of its own to run. "abcd" with "ab" has 2
    // tokens in common but shares 1; two equal prompts of 4 share 3.
    int64_t shared;
  };
  const std::vector<Case> cases = {
      {{"abcd"}, 3}, {{"abcd", "abcd"}, 3}, {{"abcd", "abce"}, 3}, {{"abcd", "ab"}, 1}, {{"abcd", "zbcd"}, 0}};
  for (const auto& c : cases) {
    std::vector<InternDecision> qs;
    for (auto& p : c.prompts) qs.push_back(simple(p));
    auto b = InternPreparedBatch::make(qs, K, 8, 100, 1, encoder(), nullptr);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->shared_prefix_length, c.shared) << c.prompts[0] << "/" << c.prompts.back();
    // The fake tokenizer maps a byte to its value plus 2, so the letters A and B of a two-option
    // question become 67 and 68.
    EXPECT_EQ(b->decisions[0].option_token_ids, (std::vector<int64_t>{2 + 'A', 2 + 'B'}));
  }
}

TEST(DecisionScores, SharingThePrefixGivesTheSameProbabilitiesAsScoringAlone) {
  testing::FakeTextModel model;
  // The last prompt starts with a different byte, so the four together have a shared prefix of 0,
  // while each one alone gets its own length less one. The comparison below therefore sets whole
  // runs against runs that continue from a prefix.
  const std::vector<std::string> prompts = {"The hero opens the door and", "The hero opens the window and",
                                            "The hero opens the door, then", "Somebody else entirely:"};
  std::vector<InternDecision> qs;
  for (auto& p : prompts) qs.push_back(simple(p, 4));
  auto batch = InternPreparedBatch::make(qs, RuntimeOptions::Kind::decision, 8, 1000, 0.7, encoder(), nullptr);
  ASSERT_TRUE(batch);
  auto together = batch->score(model, nullptr, nullptr);
  ASSERT_TRUE(together);
  for (size_t i = 0; i < qs.size(); ++i) {
    // A one-question span keeps the prompt, options and temperature the same, leaving the prefix
    // split as the difference between the two results.
    auto alone = InternPreparedBatch::make(std::span(qs).subspan(i, 1), RuntimeOptions::Kind::decision, 8, 1000, 0.7,
                                           encoder(), nullptr);
    auto r = alone->score(model, nullptr, nullptr);
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)[0].probabilities.size(), 4u);
    // The two ways of running may round differently in floating point, hence a tolerance here; the
    // sum below is over one result and is held much tighter.
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR((*together)[i].probabilities[k], (*r)[0].probabilities[k], 1e-5);
    EXPECT_NEAR(std::accumulate((*r)[0].probabilities.begin(), (*r)[0].probabilities.end(), 0.0), 1.0, 1e-12);
    EXPECT_EQ((*together)[i].input_tokens, static_cast<int64_t>(prompts[i].size()));
  }
  // Prompts sharing a prefix: the prefix is run once.
  std::vector<InternDecision> same{simple("abcdefgh"), simple("abcdefgi")};
  auto b = InternPreparedBatch::make(same, RuntimeOptions::Kind::decision, 8, 100, 1, encoder(), nullptr);
  // The counter has been adding up over the runs above, so it must be cleared for the count below
  // to mean this batch alone.
  model.positions_run = 0;
  ASSERT_TRUE(b->score(model, nullptr, nullptr));
  // Seven shared positions run once, then one last token for each question: 9 in all, against 16
  // if both 8-token prompts ran whole.
  EXPECT_EQ(model.positions_run.load(), 7 + 1 + 1);
}

TEST(DecisionScores, ProgressReportsThePrefixThenEachQuestion) {
  testing::FakeTextModel model;
  std::mutex m;
  std::vector<DiagnosticSnapshot> copies;
  auto diag = RuntimeDiagnostics::create(
      DiagOperation::decision, nullptr,
      [&](const DiagnosticSnapshot& s) {
        // The same mutex guards the list in the callback and in the checks below, so a snapshot
        // delivered from another thread cannot race with the reading.
        std::lock_guard l(m);
        copies.push_back(s);
      },
      std::chrono::hours(1));
  std::vector<InternDecision> qs{simple("abcdefgh"), simple("abcdefgi")};
  auto b = InternPreparedBatch::make(qs, RuntimeOptions::Kind::decision, 8, 100, 1, encoder(), nullptr);
  ASSERT_TRUE(b->score(model, diag.get(), nullptr));
  // Delivery goes through a queue, so it has to be drained before the snapshots are counted;
  // otherwise the size check could run too early.
  RuntimeDiagnostics::drain_delivery_queue();
  std::lock_guard l(m);
  ASSERT_EQ(copies.size(), 4u);  // started, checkpoint, two questions
  EXPECT_EQ(copies[1].stage, DiagStage::checkpointPrefill);
  EXPECT_EQ(copies[1].input_tokens, 7);
  // Each question reports its full 8 tokens as input, with the 7 prefix tokens counted as cached,
  // not taken off the input count.
  for (int i : {2, 3}) {
    EXPECT_EQ(copies[i].stage, DiagStage::prefill);
    EXPECT_EQ(copies[i].input_tokens, 8);
    EXPECT_EQ(copies[i].cached_prompt_tokens, 7);
  }
  // A cancelled request stops before the next question.
  CancelFlag cancel;
  cancel.cancel();
  EXPECT_EQ(b->score(model, nullptr, &cancel).error().kind, FailureKind::cancelled);
}

TEST(DecisionScores, ProbabilitiesAreAStableSoftmax) {
  auto p = InternPreparedBatch::probabilities(std::vector<float>{1, 1, 1, 1}, 1);
  ASSERT_TRUE(p);
  for (double x : *p) EXPECT_DOUBLE_EQ(x, 0.25);
  // Scaled by the temperature, 1000 / 0.01 is 100,000, and its exponential overflows a double.
  // Taking the largest logit off first gives exp(0) = 1 and exp(-100,000), which underflows to 0,
  // so both results are exact.
  auto sharp = InternPreparedBatch::probabilities(std::vector<float>{1000, 0}, 0.01);
  ASSERT_TRUE(sharp);
  EXPECT_DOUBLE_EQ((*sharp)[0], 1.0);
  EXPECT_EQ((*sharp)[1], 0.0);
  // One failure value covers every refusal below: a logit that is not finite, too few or too many
  // logits, and a temperature out of range.
  const auto bad = Failure::incomplete(GenerationIncompleteReason::decisionOutputInvalid);
  EXPECT_EQ(InternPreparedBatch::probabilities(std::vector<float>{1, std::nanf("")}, 1).error(), bad);
  EXPECT_EQ(InternPreparedBatch::probabilities(std::vector<float>{1, INFINITY}, 1).error(), bad);
  EXPECT_EQ(InternPreparedBatch::probabilities(std::vector<float>{1}, 1).error(), bad);
  // The 17 logits are all finite and the temperature is valid, so the count alone is what gets
  // refused.
  EXPECT_EQ(InternPreparedBatch::probabilities(std::vector<float>(17, 0.f), 1).error(), bad);
  EXPECT_EQ(InternPreparedBatch::probabilities(std::vector<float>{1, 2}, 101).error(), bad);
}

TEST(BoundedTexts, ArrayOfBoundedTexts) {
  EXPECT_FALSE(bounded_texts(nullptr, 2));
  // Covers a bare string, an array with nothing in it, one item more than the maximum of 2, and an
  // item that is not text.
  const json::Value text("a"), empty = json::Value::array(), three = J(R"(["a","b","c"])"), num = J("[1]");
  EXPECT_FALSE(bounded_texts(&text, 2));
  EXPECT_FALSE(bounded_texts(&empty, 2));
  EXPECT_FALSE(bounded_texts(&three, 2));
  EXPECT_FALSE(bounded_texts(&num, 2));
  const json::Value long_text(json::Array{json::Value(std::string(128'001, 'a'))});
  EXPECT_FALSE(bounded_texts(&long_text, 2));
  // An empty string is accepted as an item although an empty array is not, and two items sit
  // exactly at the maximum.
  const json::Value ok = J(R"(["", "b"])");
  EXPECT_EQ(*bounded_texts(&ok, 2), (std::vector<std::string>{"", "b"}));
}

// The decision request through the runtime: body checks, reply shape, busy mark released.
class DecisionRuntime : public ::testing::Test {
 protected:
  // Must stay declared before runtime_, whose initializer calls model_.loaded; members are built
  // in declaration order and destroyed in reverse.
  testing::FakeModel model_;
  // The last argument is the batch limit that BodyChecks depends on: two questions are served,
  // three are refused.
  ModelRuntime runtime_{testing::options_for(RuntimeOptions::Kind::decision, 4096, 2),
                        model_.loaded(RuntimeOptions::Kind::decision)};
  Result<json::Object> run(std::string_view body) {
    // The parsed body is a temporary that lives until the end of this full expression, so the
    // object taken from it stays valid while perform runs. The body must be a JSON object.
    return runtime_.perform("/v1/decisions", *J(body).as_object(), nullptr);
  }
};

TEST_F(DecisionRuntime, BodyChecks) {
  const std::string q = R"({"prompt":"Pick:","options":[{"id":"a","description":"x"},{"id":"b","description":"y"}]})";
  struct Case {
    std::string body;
    // Empty means the request must succeed.
    std::optional<FailureKind> failure;
  };
  // Temperatures 0.01 and 100 pass while 0, -1 and 101 fail, and a number written as a string or
  // left out fails too. The member "images" is refused as unsupported even when its value is null,
  // whereas an unknown member is invalid input.
  const std::vector<Case> cases = {
      {R"({"inputs":[)" + q + R"(],"calibration_temperature":1,"model":"m"})", std::nullopt},
      {R"({"inputs":[)" + q + R"(],"calibration_temperature":0.01})", std::nullopt},
      {R"({"inputs":[)" + q + R"(],"calibration_temperature":100})", std::nullopt},
      {R"({"inputs":[)" + q + R"(],"calibration_temperature":0})", FailureKind::invalidInput},
      {R"({"inputs":[)" + q + R"(],"calibration_temperature":-1})", FailureKind::invalidInput},
      {R"({"inputs":[)" + q + R"(],"calibration_temperature":101})", FailureKind::invalidInput},
      {R"({"inputs":[)" + q + R"(],"calibration_temperature":"1"})", FailureKind::invalidInput},
      {R"({"inputs":[)" + q + R"(]})", FailureKind::invalidInput},
      {R"({"inputs":[],"calibration_temperature":1})", FailureKind::invalidInput},
      {R"({"inputs":[)" + q + "," + q + "," + q + R"(],"calibration_temperature":1})", FailureKind::invalidInput},
      {R"({"inputs":)" + q + R"(,"calibration_temperature":1})", FailureKind::invalidInput},
      {R"({"inputs":[)" + q + R"(],"calibration_temperature":1,"extra":1})", FailureKind::invalidInput},
      {R"({"inputs":[)" + q + R"(],"calibration_temperature":1,"images":null})", FailureKind::unsupportedOperation},
      {R"({})", FailureKind::invalidInput},
  };
  for (const auto& c : cases) {
    auto r = run(c.body);
    if (c.failure) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().kind, *c.failure) << c.body;
    } else {
      EXPECT_TRUE(r) << c.body;
    }
    // One runtime serves every case in turn, so the busy mark is checked after refusals as well as
    // successes; a mark left set would carry over into the next case.
    EXPECT_FALSE(runtime_.busy());
  }
}

TEST_F(DecisionRuntime, ReplyCarriesResultsInOrderAndUsage) {
  // The fake gives one token a byte, so "One" counts 3 and "Three" counts 5; the different lengths
  // and option counts would show up results returned in the wrong order.
  auto r = run(R"({"inputs":[{"prompt":"One","options":[{"id":"a","description":"x"},{"id":"b","description":"y"}]},
                             {"prompt":"Three","options":[{"id":"a","description":"x"},{"id":"b","description":"y"},{"id":"c","description":"z"}]}],
                   "calibration_temperature":1})");
  ASSERT_TRUE(r);
  const auto& results = *r->find("results")->as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].get("index")->as_i64(), 1);
  EXPECT_EQ(results[0].get("input_tokens")->as_i64(), 3);
  EXPECT_EQ(results[1].get("input_tokens")->as_i64(), 5);
  EXPECT_EQ(results[1].get("probabilities")->as_array()->size(), 3u);
  EXPECT_EQ(results[1].get("probabilities")->as_array()->at(2).get("index")->as_i64(), 2);
  // The usage adds up both questions, 3 + 5 = 8, and the total equals the prompt count because
  // nothing is added for output.
  EXPECT_EQ(*r->find("usage"), J(R"({"prompt_tokens":8,"total_tokens":8})"));
  // The runtime keeps using this same text model, so the change reaches it without a reload. It
  // comes last because later requests in this test would fail as well.
  model_.text->nan_logits = true;
  auto bad = run(R"({"inputs":[{"prompt":"One","options":[{"id":"a","description":"x"},{"id":"b","description":"y"}]}],"calibration_temperature":1})");
  EXPECT_EQ(bad.error(), Failure::incomplete(GenerationIncompleteReason::decisionOutputInvalid));
}

TEST(DecisionLoad, OnlyTheQwen35FamilyServesDecisions) {
  testing::FakeModel model;
  model.text->qwen35 = false;
  // Both loads below use this loader and the same model, so only the requested kind differs
  // between the refusal and the success.
  auto loader = [&](const RuntimeOptions& o, const std::function<void(LoadStep)>&) -> Result<LoadedModel> {
    return model.loaded(o.kind);
  };
  auto decision = ModelRuntime::load(testing::options_for(RuntimeOptions::Kind::decision), loader);
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().kind, FailureKind::unsupportedOperation);
  EXPECT_TRUE(ModelRuntime::load(testing::options_for(RuntimeOptions::Kind::chat), loader));
}

}  // namespace
}  // namespace fw::model_server

namespace fw::model_server {
namespace {

// A vision-language fake: each image expands to `per_image` tokens; the logits depend on the
// whole expanded prompt and on which image was prepared.
class FakeVisionModel : public testing::FakeTextModel {
 public:
  // What the fake remembers of the images between calls. The casts below assume that the prepared
  // images came from this class's own prepare_images.
  struct Images : PreparedImages {
    size_t count = 0;
    int seed = 0;
  };
  int64_t per_image = 5;
  int prepared = 0, image_runs = 0;
  bool is_vision_language() const override { return true; }
  Result<std::shared_ptr<const PreparedImages>> prepare_images(std::span<const ImagePixels> images) override {
    ++prepared;
    auto out = std::make_shared<Images>();
    out->count = images.size();
    // Only the first byte of the first image is used, which is enough to tell two test images
    // apart; a non-empty list must therefore start with an image that has pixel data.
    out->seed = images.empty() ? 0 : images.front().rgb[0];
    return std::shared_ptr<const PreparedImages>(out);
  }
  Result<int64_t> expanded_length(std::span<const int64_t> tokens, int64_t image_token, const PreparedImages& images) override {
    // The placeholders must match the prepared images one for one. Each is already counted once in
    // the token list, so it adds per_image - 1: 5 tokens with one placeholder at 5 per image come
    // to 5 + 4 = 9.
    const auto n = std::count(tokens.begin(), tokens.end(), image_token);
    if (static_cast<size_t>(n) != static_cast<const Images&>(images).count) return fail(FailureKind::invalidInput);
    return static_cast<int64_t>(tokens.size()) + n * (per_image - 1);
  }
  Result<std::vector<float>> image_prompt_logits(std::span<const int64_t> tokens, int64_t, const PreparedImages& images,
                                                 LayerCacheList& caches) override {
    // Counted before the cache check, so a run that gets refused still shows in the counter.
    ++image_runs;
    // Requires empty caches, so a question that continued from another question's state would fail
    // here and not pass unnoticed.
    for (const auto& c : caches)
      if (c->offset() != 0) return fail(FailureKind::invalidInput);
    double h = static_cast<const Images&>(images).seed;
    // The index term makes the order of tokens matter as well as their values, and the seed shifts
    // the whole sum, so the same prompt with another image gives other logits.
    for (size_t i = 0; i < tokens.size(); ++i) h += std::sin(0.37 * static_cast<double>(tokens[i]) + 0.11 * static_cast<double>(i));
    // Only 64 logits exist, so option token ids used with this fake must stay below 64; the tests
    // use 10 to 12, not the tokenizer's letter ids.
    std::vector<float> out(64);
    for (size_t id = 0; id < out.size(); ++id) out[id] = static_cast<float>(3.0 * std::sin(h + 0.7 * static_cast<double>(id)));
    return out;
  }
};

TEST(DecisionVision, ImagesArePreparedOnceAndEveryQuestionRunsWhole) {
  constexpr int64_t kPad = 7;
  InternPreparedBatch batch;
  batch.temperature = 1;
  // The prompts agree up to their last token, which would suit prefix sharing, yet each is
  // expected to run whole because it contains an image.
  batch.decisions = {{{1, 2, kPad, 3, 4}, {10, 11}}, {{1, 2, kPad, 3, 5}, {10, 11, 12}}};
  const std::vector<uint8_t> a{3, 3, 3}, b{9, 9, 9};
  const std::vector<ImagePixels> one{{1, 1, a}}, other{{1, 1, b}};

  FakeVisionModel m;
  auto r = batch.score_vision(m, one, kPad, 2048, nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(m.prepared, 1);
  EXPECT_EQ(m.image_runs, 2);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].input_tokens, 9);  // 5 tokens, the placeholder counting 5
  EXPECT_EQ((*r)[1].probabilities.size(), 3u);
  // Alone, a question scores the same; another image scores otherwise.
  InternPreparedBatch alone = batch;
  // The second question moves to index 0, which is why index 0 of the new results is compared with
  // index 1 of the old ones.
  alone.decisions.erase(alone.decisions.begin());
  auto single = alone.score_vision(m, one, kPad, 2048, nullptr, nullptr);
  ASSERT_TRUE(single);
  // Exact equality is fair here: the fake computes the same sum from the same tokens and seed,
  // whatever else is in the batch.
  for (size_t k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ((*single)[0].probabilities[k], (*r)[1].probabilities[k]);
  auto moved = alone.score_vision(m, other, kPad, 2048, nullptr, nullptr);
  ASSERT_TRUE(moved);
  EXPECT_NE((*moved)[0].probabilities[0], (*r)[1].probabilities[0]);

  // Without images the text path runs (shared prefix, no image runs).
  InternPreparedBatch text;
  text.temperature = 1;
  text.decisions = {{{1, 2, 3}, {10, 11}}, {{1, 2, 4}, {10, 11}}};
  // Set by hand because make is not called; the two token lists agree in their first 2 tokens.
  text.shared_prefix_length = 2;
  FakeVisionModel t;
  ASSERT_TRUE(text.score_vision(t, {}, kPad, 2048, nullptr, nullptr));
  EXPECT_EQ(t.image_runs, 0);
  EXPECT_EQ(t.prepared, 0);

  // Refusals, before any question runs.
  struct Case {
    const char* name;
    std::vector<int64_t> tokens;
    // An empty span beside a placeholder must still be refused, so having no images does not by
    // itself let a prompt through to the text path.
    std::span<const ImagePixels> images;
    // The expanded length decides the last two cases: 3 tokens at 2047 per image make 3 + 2046 =
    // 2049, one over the context of 2048, and at 8191 they make 8193, one over the fixed cap even
    // though the context is 100,000.
    int64_t per_image, context;
    FailureKind kind;
  } cases[] = {
      {"no placeholder for the image", {1, 2, 3}, one, 5, 2048, FailureKind::invalidInput},
      {"two placeholders, one image", {1, kPad, kPad, 3}, one, 5, 2048, FailureKind::invalidInput},
      {"placeholder without an image", {1, kPad, 3}, {}, 5, 2048, FailureKind::invalidInput},
      {"over the context", {1, kPad, 3}, one, 2047, 2048, FailureKind::promptTooLong},
      {"over 8,192 positions", {1, kPad, 3}, one, 8191, 100'000, FailureKind::promptTooLong},
  };
  for (const auto& c : cases) {
    InternPreparedBatch bad;
    bad.temperature = 1;
    bad.decisions = {{c.tokens, {10, 11}}};
    // A new fake for each case starts its counter at 0, so the check below sees only this case's
    // runs.
    FakeVisionModel v;
    v.per_image = c.per_image;
    auto got = bad.score_vision(v, c.images, kPad, c.context, nullptr, nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(v.image_runs, 0) << c.name;
  }
  // At the limit exactly: accepted.
  InternPreparedBatch edge;
  edge.temperature = 1;
  edge.decisions = {{{1, kPad, 3}, {10, 11}}};
  FakeVisionModel v;
  // The expanded prompt is 3 + 2045 = 2048 positions, equal to the context.
  v.per_image = 2046;
  EXPECT_TRUE(edge.score_vision(v, one, kPad, 2048, nullptr, nullptr));
}

}  // namespace
}  // namespace fw::model_server
