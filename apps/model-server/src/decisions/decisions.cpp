// Multiple-choice decisions (decisions/decisions.h): the batch read and checked, the shared
// opening run once and its caches copied per question, and each option's probability from
// one pass over its question's prompt.
#include "decisions/decisions.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/character_limit.h"

namespace fw::model_server {
namespace {

Failure invalid() { return Failure::of(FailureKind::invalidInput); }
Failure options_rule() {
  return Failure::invalid("inputs[].options: " + std::to_string(kMinimumOptions) + " to " + std::to_string(kMaximumOptions) +
                          " objects of exactly a non-empty text \"id\" and \"description\"");
}
Failure output_invalid() { return Failure::incomplete(GenerationIncompleteReason::decisionOutputInvalid); }

bool has_exactly(const json::Object& o, std::initializer_list<std::string_view> keys) {
  if (o.size() != keys.size()) return false;
  for (auto k : keys)
    if (!o.contains(k)) return false;
  return true;
}

const std::string* bounded_text(const json::Value* v) {
  if (!v) return nullptr;
  const auto* s = v->as_string();
  if (!s || !within_characters(*s, kMaximumTextCharacters)) return nullptr;
  return s;
}

}  // namespace

bool temperature_in_range(double t) noexcept { return std::isfinite(t) && t > 0 && t <= 100; }

Result<InternDecision> InternDecision::parse(const json::Value& value) {
  const auto* o = value.as_object();
  if (!o || !has_exactly(*o, {"prompt", "options"}))
    return fail(Failure::invalid("inputs: each must be an object of exactly \"prompt\" and \"options\""));
  const auto* options = o->find("options")->as_array();
  if (!options || options->size() < kMinimumOptions || options->size() > kMaximumOptions) return fail(options_rule());
  const auto* prompt = bounded_text(o->find("prompt"));
  if (!prompt) return fail(Failure::invalid("inputs[].prompt: must be a text of at most 128,000 characters"));
  InternDecision d;
  d.prompt = *prompt;
  for (const auto& item : *options) {
    const auto* opt = item.as_object();
    if (!opt || !has_exactly(*opt, {"id", "description"})) return fail(options_rule());
    const auto* id = bounded_text(opt->find("id"));
    const auto* description = bounded_text(opt->find("description"));
    if (!id || !description || id->empty() || description->empty()) return fail(options_rule());
    d.options.push_back({*id, *description});
  }
  TRY(d.validate());
  return d;
}

Result<void> InternDecision::validate() const {
  if (prompt.empty()) return fail(Failure::invalid("inputs[].prompt: must not be empty"));
  if (options.size() < kMinimumOptions || options.size() > kMaximumOptions) return fail(options_rule());
  std::set<std::string_view> ids;
  for (const auto& o : options) {
    if (o.id.empty() || o.description.empty()) return fail(options_rule());
    if (!ids.insert(o.id).second) return fail(Failure::invalid("inputs[].options: the ids must differ"));
  }
  return {};
}

Result<InternPreparedBatch> InternPreparedBatch::make(std::span<const InternDecision> questions,
                                                     RuntimeOptions::Kind kind,
                                                     std::optional<int64_t> maximum_batch_items,
                                                     int64_t context_tokens, double temperature,
                                                     const Encoder& encode, const CancelFlag* cancel) {
  if (kind != RuntimeOptions::Kind::decision) return fail(FailureKind::unsupportedOperation);
  if (!maximum_batch_items || *maximum_batch_items < 1 || context_tokens < 1 || !temperature_in_range(temperature) ||
      questions.empty() || static_cast<int64_t>(questions.size()) > *maximum_batch_items)
    return fail(invalid());
  const int64_t prompt_limit = std::min(context_tokens, kMaximumPromptTokens);
  InternPreparedBatch batch;
  batch.temperature = temperature;
  for (const auto& q : questions) {
    if (cancel && cancel->cancelled()) return fail(FailureKind::cancelled);
    TRY(q.validate());
    std::vector<int64_t> tokens = TRY(encode(q.prompt));
    if (tokens.empty()) return fail(Failure::invalid("inputs[].prompt: gives no tokens"));
    if (static_cast<int64_t>(tokens.size()) > prompt_limit)
      return fail(Failure::with_message(FailureKind::promptTooLong, "inputs[].prompt: more tokens than the prompt limit"));
    InternPreparedDecision prepared;
    for (size_t i = 0; i < q.options.size(); ++i) {
      const std::string letter(1, kDecisionLetters[i]);
      const std::vector<int64_t> alone = TRY(encode(letter));
      if (alone.size() != 1) return fail(invalid());
      // The letter must stay a token of its own after the prompt.
      const std::vector<int64_t> joined = TRY(encode(q.prompt + letter));
      if (joined.size() != tokens.size() + 1 || !std::equal(tokens.begin(), tokens.end(), joined.begin()) ||
          joined.back() != alone.front())
        return fail(Failure::invalid("inputs[].prompt: an option letter after it does not stay a token of its own"));
      prepared.option_token_ids.push_back(alone.front());
    }
    std::set<int64_t> distinct(prepared.option_token_ids.begin(), prepared.option_token_ids.end());
    if (distinct.size() != prepared.option_token_ids.size()) return fail(invalid());
    prepared.tokens = std::move(tokens);
    batch.decisions.push_back(std::move(prepared));
  }
  const auto& first = batch.decisions.front().tokens;
  int64_t shared = static_cast<int64_t>(first.size()) - 1;
  for (const auto& d : batch.decisions) {
    shared = std::min(shared, static_cast<int64_t>(d.tokens.size()) - 1);
    shared = std::min(shared, common_prompt_prefix_length(first, d.tokens));
  }
  batch.shared_prefix_length = shared;
  return batch;
}

Result<std::vector<InternDecisionResult>> InternPreparedBatch::score(TextModel& model,
                                                                     RuntimeDiagnostics* diagnostics,
                                                                     const CancelFlag* cancel) const {
  auto cancelled = [&] { return cancel && cancel->cancelled(); };
  if (!model.is_qwen35_text() && !model.is_vision_language()) return fail(FailureKind::unsupportedOperation);
  LayerCacheList shared = model.fresh_caches();
  if (cancelled()) return fail(FailureKind::cancelled);
  const int64_t s = shared_prefix_length;
  if (s >= 1) {
    if (diagnostics)
      diagnostics->progress([&](DiagnosticSnapshot& d) {
        d.stage = DiagStage::checkpointPrefill;
        d.input_tokens = s;
        d.prefill_processed_positions.reset();
        d.prefill_total_positions.reset();
      });
    const auto& first = decisions.front().tokens;
    TRY(model.last_logits(std::span(first).first(static_cast<size_t>(s)), shared, {}));
    model.evaluate(shared);
  }
  std::vector<InternDecisionResult> results;
  for (const auto& d : decisions) {
    if (cancelled()) return fail(FailureKind::cancelled);
    if (diagnostics)
      diagnostics->progress([&](DiagnosticSnapshot& snap) {
        snap.stage = DiagStage::prefill;
        snap.input_tokens = static_cast<int64_t>(d.tokens.size());
        snap.cached_prompt_tokens = s;
        snap.prefill_processed_positions.reset();
        snap.prefill_total_positions.reset();
      });
    LayerCacheList caches;
    caches.reserve(shared.size());
    for (const auto& layer : shared) caches.push_back(layer->copy());
    const auto tail = std::span(d.tokens).subspan(static_cast<size_t>(s));
    std::vector<float> values = TRY(model.last_logits(tail, caches, d.option_token_ids));
    if (cancelled()) return fail(FailureKind::cancelled);
    if (values.size() != d.option_token_ids.size()) return fail(output_invalid());
    std::vector<double> probs = TRY(probabilities(values, temperature));
    results.push_back({std::move(probs), static_cast<int64_t>(d.tokens.size())});
  }
  return results;
}

Result<std::vector<InternDecisionResult>> InternPreparedBatch::score_vision(
    TextModel& model, std::span<const ImagePixels> images, int64_t image_token, int64_t context_tokens,
    RuntimeDiagnostics* diagnostics, const CancelFlag* cancel) const {
  auto cancelled = [&] { return cancel && cancel->cancelled(); };
  if (!model.is_vision_language()) return fail(FailureKind::unsupportedOperation);
  for (const auto& d : decisions)
    if (static_cast<size_t>(std::count(d.tokens.begin(), d.tokens.end(), image_token)) != images.size())
      return fail(invalid());
  if (images.empty()) return score(model, diagnostics, cancel);
  // Preparation: the images once for the batch, then every question's expanded length.
  if (cancelled()) return fail(FailureKind::cancelled);
  const auto prepared = TRY(model.prepare_images(images));
  const int64_t limit = std::min(context_tokens, kMaximumPromptTokens);
  std::vector<int64_t> lengths;
  for (const auto& d : decisions) {
    if (cancelled()) return fail(FailureKind::cancelled);
    const int64_t n = TRY(model.expanded_length(d.tokens, image_token, *prepared));
    if (n > limit) return fail(FailureKind::promptTooLong);
    lengths.push_back(n);
  }
  std::vector<InternDecisionResult> results;
  for (size_t i = 0; i < decisions.size(); ++i) {
    const auto& d = decisions[i];
    if (cancelled()) return fail(FailureKind::cancelled);
    if (diagnostics)
      diagnostics->progress([&](DiagnosticSnapshot& snap) {
        snap.stage = DiagStage::prefill;
        snap.input_tokens = lengths[i];
        snap.cached_prompt_tokens = 0;
        snap.prefill_processed_positions.reset();
        snap.prefill_total_positions.reset();
      });
    LayerCacheList caches = model.fresh_caches();
    const auto logits = TRY(model.image_prompt_logits(d.tokens, image_token, *prepared, caches));
    std::vector<float> values;
    for (auto id : d.option_token_ids) {
      if (id < 0 || static_cast<size_t>(id) >= logits.size()) return fail(output_invalid());
      values.push_back(logits[static_cast<size_t>(id)]);
    }
    if (cancelled()) return fail(FailureKind::cancelled);
    std::vector<double> probs = TRY(probabilities(values, temperature));
    results.push_back({std::move(probs), lengths[i]});
  }
  return results;
}

Result<std::vector<double>> InternPreparedBatch::probabilities(std::span<const float> logits, double temperature) {
  if (!temperature_in_range(temperature)) return fail(output_invalid());
  if (logits.size() < kMinimumOptions || logits.size() > kMaximumOptions) return fail(output_invalid());
  for (const float v : logits)
    if (!std::isfinite(v)) return fail(output_invalid());
  const double m = *std::max_element(logits.begin(), logits.end());
  std::vector<double> e;
  e.reserve(logits.size());
  double sum = 0;
  for (const float v : logits) {
    e.push_back(std::exp((static_cast<double>(v) - m) / temperature));
    sum += e.back();
  }
  if (!std::isfinite(sum) || !(sum > 0)) return fail(output_invalid());
  for (auto& x : e) x /= sum;
  return e;
}

json::Object decision_usage(std::span<const InternDecisionResult> results) {
  int64_t total = 0;
  for (const auto& r : results) total += r.input_tokens;
  return json::Object{{"prompt_tokens", total}, {"total_tokens", total}};
}

Result<std::vector<std::string>> bounded_texts(const json::Value* value, int64_t count) {
  if (!value) return fail(invalid());
  const auto* arr = value->as_array();
  if (!arr || arr->empty() || static_cast<int64_t>(arr->size()) > count) return fail(invalid());
  std::vector<std::string> texts;
  texts.reserve(arr->size());
  for (const auto& item : *arr) {
    const auto* s = bounded_text(&item);
    if (!s) return fail(invalid());
    texts.push_back(*s);
  }
  return texts;
}

}  // namespace fw::model_server
