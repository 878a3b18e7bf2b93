// The image runtime over a stand-in pipeline: the field checks of both image routes, the
// tokenizer route, one piece of work at a time, stages in the diagnostics and the cache
// given back under memory pressure only once idle.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "core/image_runtime.h"
#include "fakes.h"
#include "images/images.h"
#include "json/reader.h"

namespace fw::model_server {
namespace {

using namespace std::chrono_literals;

// Records each call and can be held inside `generate`, which lets a test look at the runtime while
// a request is certainly in progress.
class FakePipeline : public ImagePipeline {
 public:
  struct Call {
    std::string prompt;
    int64_t width = 0, height = 0;
    std::optional<std::vector<uint8_t>> reference;
  };
  Result<std::vector<int64_t>> tokens(std::string_view prompt) override {
    // The first token is the prompt's length, so a reply shows which text arrived: "abc" gives 3,
    // 7.
    return std::vector<int64_t>{static_cast<int64_t>(prompt.size()), 7};
  }
  Result<std::vector<uint8_t>> generate(std::string_view prompt, int64_t w, int64_t h,
                                        std::optional<std::span<const uint8_t>> reference, const Stage& stage,
                                        const CancelFlag&) override {
    {
      std::unique_lock l(m);
      // The reference is a view of bytes owned elsewhere, so it is copied to be compared after the
      // request has ended.
      calls.push_back({std::string(prompt), w, h,
                       reference ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(reference->begin(), reference->end()))
                                 : std::nullopt});
      entered = true;
      cv.notify_all();
      // Waiting releases the mutex, so `wait_entered` and `let_go` can take it meanwhile. With
      // `hold` false the call goes straight through.
      cv.wait(l, [&] { return !hold; });
    }
    // The stages are reported after the lock is released. The last name is one the runtime does
    // not know, and it must leave no trace in the diagnostics.
    for (const char* s : {"image_text_encoding", "image_denoising", "image_denoising_1", "image_denoising_2",
                          "image_denoising_3", "image_denoising_4", "image_decoding", "image_ready", "something_else"})
      stage(s);
    return std::vector<uint8_t>{1, 2, 3, 4};
  }
  // `entered` is never reset, so this waits for the first call only and returns at once after
  // that.
  void wait_entered() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return entered; });
  }
  void let_go() {
    std::lock_guard l(m);
    hold = false;
    cv.notify_all();
  }
  // Guards the fields below while a generation may be running. The tests set `hold` before
  // starting a request and read `calls` once it has ended, so they do this without the lock.
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, entered = false;
  std::vector<Call> calls;
};

// `runtime` is declared last because it is built from the other two. The tests keep their own
// handles to both, to steer the pipeline and count the cache clears.
struct Fixture {
  std::shared_ptr<FakePipeline> pipeline = std::make_shared<FakePipeline>();
  std::shared_ptr<testing::FakeMemory> memory = std::make_shared<testing::FakeMemory>();
  ImageRuntime runtime{pipeline, memory};
};

// Text that is not an object fails the test but still returns an empty object, so the caller can
// go on.
json::Object object(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? *v->as_object() : json::Object{};
}

// Reads a generation to its end and returns its last event. A failure item ends it with that
// failure, and an end without any event counts as a failure too. An item of another kind just
// leads to the next read.
Result<json::Object> run(std::unique_ptr<RuntimeGeneration> g) {
  std::optional<json::Object> last;
  for (;;) {
    auto item = g->next(10s);
    if (item.kind == RuntimeGeneration::ItemKind::event) last = std::move(item.event);
    if (item.kind == RuntimeGeneration::ItemKind::failure) return fail(item.failure);
    if (item.kind == RuntimeGeneration::ItemKind::end) {
      if (!last) return fail(Failure::runtime_error("empty"));
      return *last;
    }
  }
}

// Adds quotes without escaping, so the text must hold no quote, backslash or control character.
// Base64 and runs of "a" qualify.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(ImageRuntime, RequestChecks) {
  // The bytes 9, 8, 7 encode to "CQgH", the same text the refused pictures below use, so those
  // rows differ from this one only in the field under test.
  const std::string ok_image = R"({"b64_json":")" + encode_base64(std::vector<uint8_t>{9, 8, 7}) + R"(","mime_type":"image/webp"})";
  // One byte over the limit, counted after decoding.
  const std::string big_b64 = encode_base64(std::vector<uint8_t>(kImageReferenceBytes + 1, 0));
  struct Case {
    std::string body;
    bool editing;
    bool accepted;
  };
  // `n` and `size` are pasted in as raw JSON, so a row can give them the wrong type: "1.0", a
  // quoted "1", or 512 without quotes. `extra` must start with its own comma.
  auto gen = [](std::string extra, std::string size = "\"512x512\"", std::string n = "1") {
    return R"({"prompt":"a boat","n":)" + n + R"(,"size":)" + size + R"(,"output_format":"png")" + extra + "}";
  };
  // The rows with signs and leading zeros are accepted because a side is read as a signed number:
  // "+512" is 512 and "-0" is 0. "CQg" fails for want of padding and "CQ\ngH" for the line break.
  // The prompt limit is tested on both sides, at 64,000 and 64,001.
  const std::vector<Case> cases = {
      {gen(""), false, true},
      {gen("", "\"+512x512\""), false, true},
      {gen("", "\"500x512\""), false, true},  // the pipeline's rule, not this one's
      {gen("", "\"000000000000000000000064x-0\""), false, true},
      {gen("", "\"512x512\"", "2"), false, false},
      {gen("", "\"512x512\"", "\"1\""), false, false},
      {gen("", "\"512x512\"", "1.0"), false, false},
      {R"({"prompt":"a boat","size":"512x512","output_format":"png"})", false, false},
      {R"({"prompt":"a boat","n":1,"size":"512x512","output_format":"jpeg"})", false, false},
      {R"({"prompt":"a boat","n":1,"size":"512x512"})", false, false},
      {R"({"prompt":7,"n":1,"size":"512x512","output_format":"png"})", false, false},
      {R"({"n":1,"size":"512x512","output_format":"png"})", false, false},
      {gen("", "\"512X512\""), false, false},
      {gen("", "\"512x512x512\""), false, false},
      {gen("", "\"x512\""), false, false},
      {gen("", "\"512x\""), false, false},
      {gen("", "\"512x+-5\""), false, false},
      {gen("", "512"), false, false},
      {gen(R"(,"seed":1)"), false, false},
      {gen(R"(,"image":)" + ok_image), false, false},
      {gen(""), true, false},  // an edit without its picture
      {gen(R"(,"image":)" + ok_image), true, true},
      {gen(R"(,"image":{"b64_json":"CQgH","mime_type":"image/webp","name":"x"})"), true, false},
      {gen(R"(,"image":{"b64_json":"CQgH","mime_type":"image/gif"})"), true, false},
      {gen(R"(,"image":{"b64_json":"CQg","mime_type":"image/png"})"), true, false},
      {gen(R"(,"image":{"b64_json":"CQ\ngH","mime_type":"image/png"})"), true, false},
      {gen(R"(,"image":{"b64_json":)" + quoted(big_b64) + R"(,"mime_type":"image/png"})"), true, false},
      {gen(R"(,"image":"CQgH")"), true, false},
      {R"({"prompt":)" + quoted(std::string(64'000, 'a')) + R"(,"n":1,"size":"64x64","output_format":"png"})", false, true},
      {R"({"prompt":)" + quoted(std::string(64'001, 'a')) + R"(,"n":1,"size":"64x64","output_format":"png"})", false, false},
  };
  Fixture f;
  for (const auto& c : cases) {
    // The count before and after shows whether the pipeline was reached: an accepted body adds one
    // call, a refused one adds none, so the checks must come before any model work.
    const size_t before = f.pipeline->calls.size();
    auto r = run(f.runtime.generation(object(c.body), c.editing));
    EXPECT_EQ(r.has_value(), c.accepted) << c.body.substr(0, 160) << (c.editing ? " (edit)" : "");
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error().kind, FailureKind::invalidInput) << c.body.substr(0, 160);
    }
    EXPECT_EQ(f.pipeline->calls.size(), before + (c.accepted ? 1 : 0)) << c.body.substr(0, 160);
    // A refused request must give the runtime back too, or the next row would be answered as busy.
    EXPECT_FALSE(f.runtime.busy());
  }
  // What reached the pipeline: the signed width, the other width, the decoded picture.
  ASSERT_GE(f.pipeline->calls.size(), 5u);
  // Only accepted rows are recorded, so the indexes count those: 1 is "+512x512", 2 is "500x512",
  // 3 is "64x-0" with its leading zeros, and 4 is the edit with its picture.
  EXPECT_EQ(f.pipeline->calls[1].width, 512);
  EXPECT_EQ(f.pipeline->calls[2].width, 500);
  EXPECT_EQ(f.pipeline->calls[3].width, 64);
  EXPECT_EQ(f.pipeline->calls[3].height, 0);
  EXPECT_EQ(f.pipeline->calls[4].reference, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_FALSE(f.pipeline->calls[0].reference);

  // The reply.
  auto reply = run(f.runtime.generation(object(gen("")), false));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->find("output_format")->as_string(), "png");
  EXPECT_TRUE(reply->find("created")->is_integer());
  EXPECT_EQ(json::Value(*reply->find("data")).dump(), R"([{"b64_json":"AQIDBA=="}])");

  // Tokenize: a string "content", other keys ignored.
  auto t = f.runtime.tokenize(object(R"({"content":"abc","other":true})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(json::Value(*t).dump(), R"({"tokens":[3,7]})");
  EXPECT_EQ(f.runtime.tokenize(object(R"({"content":3})")).error().kind, FailureKind::invalidInput);
  EXPECT_EQ(f.runtime.tokenize(object(R"({})")).error().kind, FailureKind::invalidInput);
}

TEST(ImageRuntime, OneRequestAtATimeAndPressureWaitsForIt) {
  Fixture f;
  // Set before the request starts, so the generation stops inside the pipeline and stays there
  // until `let_go`.
  f.pipeline->hold = true;
  const std::string body = R"({"prompt":"a","n":1,"size":"64x64","output_format":"png"})";
  auto first = f.runtime.generation(object(body), false);
  // The mark is taken with the request, before the generation's own thread has run: a
  // tokenize call sent right behind it is refused.
  EXPECT_TRUE(f.runtime.busy());
  EXPECT_EQ(f.runtime.tokenize(object(R"({"content":"x"})")).error().kind, FailureKind::busy);
  // From here the generation's thread is known to be inside the pipeline, so the checks below
  // cover running work and not just a request that was taken.
  f.pipeline->wait_entered();
  EXPECT_TRUE(f.runtime.busy());
  // A second generation and a tokenize call are refused at once.
  auto second = run(f.runtime.generation(object(body), false));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FailureKind::busy);
  EXPECT_EQ(f.runtime.tokenize(object(R"({"content":"x"})")).error().kind, FailureKind::busy);
  // Pressure while busy waits for the end.
  f.runtime.memory_pressure_changed(MlxMemoryPressure::warning);
  // Two rises during one request lead to a single clear when it ends, hence the count of 1 below.
  f.runtime.memory_pressure_changed(MlxMemoryPressure::critical);
  EXPECT_EQ(f.memory->clears, 0);
  f.pipeline->let_go();
  // `first` has to be read to its end before the runtime is expected to be idle and the clear to
  // have happened.
  EXPECT_TRUE(run(std::move(first)));
  EXPECT_FALSE(f.runtime.busy());
  EXPECT_EQ(f.memory->clears, 1);
  EXPECT_FALSE(f.runtime.pressure_record().pending);
  // While the pressure stays up, every request ends with a clear; back at normal, none.
  EXPECT_TRUE(f.runtime.tokenize(object(R"({"content":"x"})")));
  EXPECT_EQ(f.memory->clears, 2);
  // Returning to normal clears nothing by itself and stops the clear after each request, so the
  // count stays at 2.
  f.runtime.memory_pressure_changed(MlxMemoryPressure::normal);
  EXPECT_TRUE(f.runtime.tokenize(object(R"({"content":"x"})")));
  EXPECT_EQ(f.memory->clears, 2);
  // Idle: a rise clears at once.
  f.runtime.memory_pressure_changed(MlxMemoryPressure::warning);
  // With no request to wait for, the clear has happened by the time the call returns.
  EXPECT_EQ(f.memory->clears, 3);
}

TEST(ImageRuntime, StagesReachTheDiagnostics) {
  // An empty stage means the name is not reported. A numbered step counts as its base stage, so
  // "image_denoising_3" maps like "image_denoising", but a near miss such as "image_denoise" does
  // not.
  struct Case {
    const char* name;
    std::optional<DiagStage> stage;
  } cases[] = {{"image_text_encoding", DiagStage::imageTextEncoding},
               {"image_reference_encoding", DiagStage::imageReferenceEncoding},
               {"image_denoising", DiagStage::imageDenoising},
               {"image_denoising_3", DiagStage::imageDenoising},
               {"image_decoding", DiagStage::imageDecoding},
               {"image_ready", DiagStage::imageReady},
               {"prefill", std::nullopt},
               {"image_denoise", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ImageRuntime::stage_for(c.name), c.stage) << c.name;

  // Protects `stages`, since log lines may arrive on another thread than the test's.
  std::mutex m;
  std::vector<std::string> stages;
  RuntimeDiagnostics::drain_delivery_queue();  // nothing of earlier requests
  // The sink refers to locals of this test, so the previous one must be put back before they go
  // out of scope.
  auto previous = log::set_sink([&](log::Level, std::string_view line) {
    if (!line.starts_with("mlx_runtime_diagnostic ")) return;
    // 23 is the length of the prefix with its trailing space; the rest of the line is JSON.
    auto v = json::parse(line.substr(23));
    if (!v || !v->get("event") || !v->get("event")->as_string() || *v->get("event")->as_string() != "progress") return;
    std::lock_guard l(m);
    stages.push_back(*v->get("stage")->as_string());
  });
  Fixture f;
  EXPECT_TRUE(run(f.runtime.generation(object(R"({"prompt":"a","n":1,"size":"64x64","output_format":"png"})"), false)));
  // Delivery is queued, so the queue is emptied while the sink is still in place. Restoring the
  // old sink first could lose the last stages.
  RuntimeDiagnostics::drain_delivery_queue();
  log::set_sink(previous);
  // Nine names went in and eight stages come out: the plain denoising name and its four numbered
  // steps give five equal entries, and "something_else" gives none.
  EXPECT_EQ(stages, (std::vector<std::string>{"image_text_encoding", "image_denoising", "image_denoising", "image_denoising",
                                              "image_denoising", "image_denoising", "image_decoding", "image_ready"}));
}

}  // namespace
}  // namespace fw::model_server
