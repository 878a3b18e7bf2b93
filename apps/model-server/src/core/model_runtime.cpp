// The language-model runtime of core/model_runtime.h: the load and its stages, the busy
// mark and its release on every way out, the memory-pressure record under the same lock,
// and the embedding, tokenize and detokenize operations.
#include "core/model_runtime.h"

#include <cmath>
#include <cstring>

#include "decisions/decisions.h"
#include "images/images.h"
#include "common/character_limit.h"

namespace fw::model_server {
namespace {

constexpr std::string_view kTokenize = "/tokenize";
constexpr std::string_view kDetokenize = "/detokenize";
constexpr std::string_view kEmbeddings = "/v1/embeddings";
constexpr std::string_view kInputTokens = "/v1/chat/completions/input_tokens";
constexpr std::string_view kDecisions = "/v1/decisions";

// Chat input preparation and chat generation come with the chat subsystem; until then a
// chat-mode runtime says so instead of pretending.
constexpr std::string_view kChatUnavailable = "fw::model_server::ChatGenerationUnavailable";

Failure invalid() { return Failure::of(FailureKind::invalidInput); }

json::Array id_array(const std::vector<int64_t>& ids) {
  json::Array out;
  out.reserve(ids.size());
  for (const int64_t id : ids) out.emplace_back(static_cast<long long>(id));
  return out;
}

}  // namespace

ModelRuntime::ModelRuntime(RuntimeOptions options, LoadedModel model)
    : options_(std::move(options)), model_(std::move(model)) {}

ModelRuntime::~ModelRuntime() {
  std::unique_lock l(mutex_);
  idle_.wait(l, [&] { return in_flight_ == 0; });
}

std::shared_ptr<void> ModelRuntime::hold_in_flight() {
  {
    std::lock_guard l(mutex_);
    ++in_flight_;
  }
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard l(mutex_);
    if (--in_flight_ == 0) idle_.notify_all();
  });
}

Result<std::unique_ptr<ModelRuntime>> ModelRuntime::load(const RuntimeOptions& options, const ModelLoader& loader,
                                                         std::shared_ptr<const MemoryControl> memory) {
  auto diagnostics = runtime_diagnostics(DiagOperation::load, memory);
  auto stage = [&](DiagStage s) {
    diagnostics->progress([&](DiagnosticSnapshot& d) {
      d.stage = s;
      d.prefill_processed_positions.reset();
      d.prefill_total_positions.reset();
    });
  };
  auto failed = [&](Failure f) -> Result<std::unique_ptr<ModelRuntime>> {
    diagnostics->finish(DiagEvent::failed, "load_failed");
    return fail(std::move(f));
  };
  if (options.kind == RuntimeOptions::Kind::image) return failed(Failure::of(FailureKind::unsupportedOperation));
  auto loaded = loader(options, [&](LoadStep step) {
    if (step == LoadStep::tokenizer_read) stage(DiagStage::model);
  });
  if (!loaded) return failed(loaded.error());
  LoadedModel model = std::move(*loaded);
  const bool complete = model.tokenizer && model.memory &&
                        ((options.kind == RuntimeOptions::Kind::chat && model.chat) ||
                         (options.kind == RuntimeOptions::Kind::embedding && model.embedder) ||
                         (options.kind == RuntimeOptions::Kind::decision && model.decision));
  if (!complete) return failed(Failure::runtime_error("fw::model_server::IncompleteModel"));
  // Decisions are scored only with the family whose letter logits they were tuned for.
  if (options.kind == RuntimeOptions::Kind::decision && !model.decision->is_qwen35_text())
    return failed(Failure::of(FailureKind::unsupportedOperation));
  model.memory->set_cache_limit(kNormalCacheLimitBytes);
  // The memory line is written directly; let the queued progress line go out first so the
  // host reads them in the order they happened.
  RuntimeDiagnostics::drain_delivery_queue();
  log_memory("loaded", *model.memory);
  stage(DiagStage::ready);
  diagnostics->finish(DiagEvent::completed);
  return std::make_unique<ModelRuntime>(options, std::move(model));
}

ModelRuntime::Busy::~Busy() {
  if (runtime_) runtime_->end_operation(path_);
}

Result<ModelRuntime::Busy> ModelRuntime::acquire(std::string_view path) {
  std::lock_guard l(mutex_);
  if (busy_) return fail(FailureKind::busy);
  busy_ = true;
  return Busy(this, std::string(path));
}

void ModelRuntime::end_operation(std::string_view path) {
  {
    std::lock_guard l(mutex_);
    busy_ = false;
    if (const auto release = pressure_.settled()) release_locked(*release);
  }
  if ((path == kEmbeddings || path == kDecisions || path == "/v1/chat/completions") && model_.memory)
    log_memory(path, *model_.memory);
}

void ModelRuntime::add_disposable_cache(std::function<void()> drop) {
  std::lock_guard l(mutex_);
  disposable_caches_.push_back(std::move(drop));
}

void ModelRuntime::release_locked(MlxCacheRelease release) {
  if (release == MlxCacheRelease::all) {
    chat_prompt_cache_.reset();
    for (const auto& drop : disposable_caches_) drop();
  }
  if (model_.memory) {
    model_.memory->clear_cache();
    log_memory(release == MlxCacheRelease::all ? "pressure_cache_released" : "pressure_buffers_released",
               *model_.memory);
  }
}

void ModelRuntime::record_pressure(MlxMemoryPressure level) {
  if (model_.memory)
    model_.memory->set_cache_limit(level == MlxMemoryPressure::normal ? kNormalCacheLimitBytes : 0);
  std::lock_guard l(mutex_);
  pressure_.update(level);
  if (!busy_ && pressure_.pending) {
    const auto release = *pressure_.pending;
    pressure_.pending.reset();
    release_locked(release);
  }
}

bool ModelRuntime::has_chat_prompt_cache() const {
  std::lock_guard l(mutex_);
  return chat_prompt_cache_.has_value();
}

MemoryPressureCache ModelRuntime::pressure_record() const {
  std::lock_guard l(mutex_);
  return pressure_;
}

bool ModelRuntime::busy() const {
  std::lock_guard l(mutex_);
  return busy_;
}

Result<json::Object> ModelRuntime::perform(std::string_view path, const json::Object& input,
                                           RuntimeDiagnostics* diagnostics, const CancelFlag* cancel) {
  Busy busy = TRY(acquire(path));
  if (path == kTokenize) return tokenize(input);
  if (path == kDetokenize) return detokenize(input);
  if (path == kEmbeddings) return embeddings(input);
  if (path == kDecisions) return decisions(input, diagnostics, cancel);
  if (path == kInputTokens) return input_tokens(input);
  return fail(FailureKind::unsupportedOperation);
}

Result<json::Object> ModelRuntime::tokenize(const json::Object& input) {
  const auto* content = input.find("content");
  const auto* text = content ? content->as_string() : nullptr;
  if (!text || !within_characters(*text, kMaximumTextCharacters))
    return fail(Failure::invalid("content: required, a text of at most 128,000 characters"));
  const auto* add = input.find("add_special");
  const bool add_special = add && add->as_bool() == std::optional<bool>(true);
  const auto ids = TRY(model_.tokenizer->encode(*text, add_special));
  return json::Object{{"tokens", id_array(ids)}};
}

Result<json::Object> ModelRuntime::detokenize(const json::Object& input) {
  const auto* tokens = input.find("tokens");
  const auto* arr = tokens ? tokens->as_array() : nullptr;
  if (!arr || static_cast<int64_t>(arr->size()) > options_.context_tokens)
    return fail(Failure::invalid("tokens: required, an array of at most the context size (--ctx-size) ids"));
  std::vector<int64_t> ids;
  ids.reserve(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    const auto& v = (*arr)[i];
    const auto id = v.as_i64();
    if (!v.is_integer() || !id || *id < 0 || !model_.tokenizer->id_to_token(*id))
      return fail(Failure::invalid("tokens[" + std::to_string(i) + "]: not a token id of the vocabulary"));
    ids.push_back(*id);
  }
  auto text = TRY(model_.tokenizer->decode(ids, /*skip_special=*/false));
  return json::Object{{"content", std::move(text)}};
}

Result<json::Object> ModelRuntime::embeddings(const json::Object& input) {
  if (!model_.embedder || !options_.maximum_batch_items) return fail(FailureKind::unsupportedOperation);
  // "float" (or no key) writes numbers; "base64" the vector's little-endian float32 bytes,
  // which is what OpenAI-style clients ask for by default and decode.
  bool base64 = false;
  if (const auto* format = input.find("encoding_format"); format && !format->is_null()) {
    const auto* text = format->as_string();
    if (!text || (*text != "float" && *text != "base64"))
      return fail(Failure::invalid("encoding_format: must be \"float\" or \"base64\""));
    base64 = *text == "base64";
  }
  // One text is a batch of one.
  const auto* given = input.find("input");
  json::Value one;
  if (given && given->as_string()) {
    one = json::Value(json::Array{*given});
    given = &one;
  }
  auto read = bounded_texts(given, *options_.maximum_batch_items);
  if (!read)
    return fail(Failure::invalid("input: must be a text or an array of 1 to " +
                                 std::to_string(*options_.maximum_batch_items) +
                                 " (--max-batch-items) texts of at most 128,000 characters each"));
  const auto texts = std::move(*read);
  std::vector<std::vector<int64_t>> encoded;
  int64_t total = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    encoded.push_back(TRY(model_.tokenizer->encode(texts[i], /*add_special=*/true)));
    if (encoded.back().empty()) return fail(Failure::invalid("input[" + std::to_string(i) + "]: gives no tokens"));
  }
  for (const auto& e : encoded) total += static_cast<int64_t>(e.size());
  if (total > options_.context_tokens)
    return fail(Failure::invalid("input: the texts' tokens together exceed the context size (--ctx-size)"));
  json::Array data;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const auto vector = TRY(model_.embedder->embed(encoded[i]));
    if (vector.empty()) return fail(Failure::incomplete(GenerationIncompleteReason::embeddingOutputInvalid));
    for (const float v : vector)
      if (!std::isfinite(v)) return fail(Failure::incomplete(GenerationIncompleteReason::embeddingOutputInvalid));
    json::Value embedding;
    if (base64) {
      std::vector<uint8_t> bytes;
      bytes.reserve(vector.size() * 4);
      for (const float v : vector) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
      }
      embedding = json::Value(encode_base64(bytes));
    } else {
      json::Array values;
      values.reserve(vector.size());
      for (const float v : vector) values.emplace_back(static_cast<double>(v));
      embedding = json::Value(std::move(values));
    }
    data.emplace_back(json::Object{
        {"object", "embedding"}, {"index", static_cast<long long>(i)}, {"embedding", std::move(embedding)}});
  }
  return json::Object{{"object", "list"},
                      {"data", std::move(data)},
                      {"usage", json::Object{{"prompt_tokens", total}, {"total_tokens", total}}}};
}

Result<json::Object> ModelRuntime::input_tokens(const json::Object& input) {
  if (!model_.chat) return fail(FailureKind::unsupportedOperation);
  if (!chat_input_counter_) return fail(Failure::runtime_error(std::string(kChatUnavailable)));
  const int64_t count = TRY(chat_input_counter_(*this, input));
  return json::Object{{"input_tokens", count}};
}

Result<json::Object> ModelRuntime::decisions(const json::Object& input, RuntimeDiagnostics* diagnostics,
                                             const CancelFlag* cancel) {
  if (!model_.decision || !options_.maximum_batch_items) return fail(FailureKind::unsupportedOperation);
  for (const auto& m : input)
    if (m.key != "model" && m.key != "inputs" && m.key != "images" && m.key != "calibration_temperature")
      return fail(Failure::invalid("the keys are \"model\", \"inputs\", \"images\" and \"calibration_temperature\" only"));
  const auto* inputs_value = input.find("inputs");
  const auto* inputs = inputs_value ? inputs_value->as_array() : nullptr;
  if (!inputs || inputs->empty() || static_cast<int64_t>(inputs->size()) > *options_.maximum_batch_items)
    return fail(Failure::invalid("inputs: must be an array of 1 to " + std::to_string(*options_.maximum_batch_items) +
                                 " (--max-batch-items) decisions"));
  const auto* t = input.find("calibration_temperature");
  const auto temperature = t && t->is_number() ? t->as_f64() : std::nullopt;
  if (!temperature || !temperature_in_range(*temperature))
    return fail(Failure::invalid("calibration_temperature: required, a number above 0 and at most 100"));
  const auto* images = input.find("images");
  if (images && !options_.vision)
    return fail(Failure::with_message(FailureKind::unsupportedOperation, "images: served only by a server started with --vision"));
  std::vector<InternDecision> questions;
  questions.reserve(inputs->size());
  for (const auto& q : *inputs) questions.push_back(TRY(InternDecision::parse(q)));
  const auto& tokenizer = *model_.tokenizer;
  const auto batch = TRY(InternPreparedBatch::make(
      questions, options_.kind, options_.maximum_batch_items, options_.context_tokens, *temperature,
      [&](std::string_view text) { return tokenizer.encode(text, false); }, cancel));
  // Images are checked whole before the model sees anything; a text-only model cannot
  // take them.
  const auto decoded = TRY(decision_images(images));
  std::vector<InternDecisionResult> results;
  if (model_.decision->is_vision_language()) {
    // The image placeholder must be one token of the vocabulary.
    const auto pad = TRY(tokenizer.encode("<|image_pad|>", false));
    if (pad.size() != 1) return fail(invalid());
    std::vector<ImagePixels> pixels;
    for (const auto& im : decoded) pixels.push_back({im.width, im.height, im.rgb});
    results = TRY(batch.score_vision(*model_.decision, pixels, pad.front(), options_.context_tokens, diagnostics, cancel));
  } else {
    if (!decoded.empty()) return fail(FailureKind::unsupportedOperation);
    results = TRY(batch.score(*model_.decision, diagnostics, cancel));
  }
  json::Array out;
  for (size_t i = 0; i < results.size(); ++i) {
    json::Array probs;
    for (size_t k = 0; k < results[i].probabilities.size(); ++k)
      probs.emplace_back(json::Object{{"index", static_cast<long long>(k)}, {"probability", results[i].probabilities[k]}});
    out.emplace_back(json::Object{{"index", static_cast<long long>(i)},
                                  {"input_tokens", results[i].input_tokens},
                                  {"probabilities", std::move(probs)}});
  }
  return json::Object{{"results", std::move(out)}, {"usage", decision_usage(results)}};
}

std::unique_ptr<RuntimeGeneration> ModelRuntime::decision_generation(json::Object input) {
  auto diagnostics = runtime_diagnostics(DiagOperation::decision, model_.memory);
  RuntimeDiagnostics* diag = diagnostics.get();
  return RuntimeGeneration::start(std::move(diagnostics),
                                  [this, input = std::move(input), diag,
                                   token = hold_in_flight()](GenerationOutput& out) -> Result<void> {
                                    auto reply = TRY(perform(kDecisions, input, diag, &out.cancel_flag()));
                                    out.yield(std::move(reply));
                                    return {};
                                  });
}

void ModelRuntime::set_chat_generator(ChatGenerator generator) { chat_generator_ = std::move(generator); }

std::unique_ptr<RuntimeGeneration> ModelRuntime::chat_generation(json::Object input) {
  auto diagnostics = runtime_diagnostics(DiagOperation::chat, model_.memory);
  RuntimeDiagnostics* diag = diagnostics.get();
  return RuntimeGeneration::start(
      std::move(diagnostics),
      [this, input = std::move(input), diag, token = hold_in_flight()](GenerationOutput& out) -> Result<void> {
        if (chat_generator_) return chat_generator_(*this, input, out, *diag);
        if (busy()) return fail(FailureKind::busy);
        if (!model_.chat) return fail(FailureKind::unsupportedOperation);
        return fail(Failure::runtime_error(std::string(kChatUnavailable)));
      });
}

}  // namespace fw::model_server
