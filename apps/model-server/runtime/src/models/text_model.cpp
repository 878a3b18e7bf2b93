// The text models: configuration, weight binding and the forward pass of the dense Qwen3
// model and the hybrid Qwen3.5 model (full-attention layers with gated output and partial
// rotary embedding, mixed with gated delta-net linear-attention layers), plus the layer
// caches and the embedding model built on the same trunk.
//
// This unit holds the decoding path over layers of both kinds, the language and embedding
// models of model_runtime/models.h over the trunk, and their loaders; the configuration,
// weight binding, caches and each kind of layer have files of their own.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "model_runtime/models.h"
#include "models/full_attention.h"
#include "models/linear_attention.h"
#include "models/text_model.h"
#include "weights/model_files.h"

namespace fw::runtime::text_models {
namespace {

// Defined here, once both kinds of step are complete; inline like the members defined in
// the class.
// Layers [l0, l1) of one token in one parallel region, the `tail` phase, if any, after
// them (the lm_head after the last layer): every cache gains the token.
inline void TextModel::decode_layers(size_t l0, size_t l1, CacheList& cache, RopeTable& rt, float* h, float* g,
                                     const Phase* tail) {
  const size_t count = l1 - l0;
  const size_t words = std::max<size_t>(FullStep::count_words(cfg), static_cast<size_t>(cfg.lin_k_heads));
  // The caller's scratch, kept from token to token. The layers of a kind share their
  // buffers (each phase waits for the one before); each layer has its own counts.
  thread_local std::vector<float> scratch, scores, lin_scratch;
  thread_local std::vector<std::atomic<int32_t>> counts;
  thread_local std::vector<FullStep> steps;
  thread_local std::vector<LinearStep> lin_steps;
  thread_local std::vector<Phase> phases;
  int64_t longest = 0;
  size_t fulls = 0;
  for (size_t i = l0; i < l1; ++i)
    if (layers[i].full) longest = std::max(longest, cache[i]->offset() + 1), ++fulls;
  if (fulls) {
    if (const size_t need = FullStep::scratch_floats(cfg); scratch.size() < need) scratch.resize(need);
    if (const size_t need = FullStep::score_floats(cfg, longest); scores.size() < need) scores.resize(need);
  }
  if (fulls < count)
    if (const size_t need = LinearStep::scratch_floats(cfg, 1); lin_scratch.size() < need) lin_scratch.resize(need);
  if (counts.size() < count * words) counts = std::vector<std::atomic<int32_t>>(count * words);
  if (steps.size() < fulls) steps.resize(fulls);
  if (lin_steps.size() < count - fulls) lin_steps.resize(count - fulls);
  phases.resize(count * kLayerPhases + (tail ? 1 : 0));
  int used = 0;
  size_t nf = 0, nl = 0;
  for (size_t i = 0; i < count; ++i) {
    std::atomic<int32_t>* c = counts.data() + i * words;
    if (layers[l0 + i].full) {
      KVCache& kv = static_cast<KVCache&>(*cache[l0 + i]);
      kv.reserve(kv.offset() + 1);
      const int64_t at = kv.offset() + kv.position_shift();
      rt.ensure(serial, at, 1, rot_dims, cfg.rope_theta);
      FullStep& S = steps[nf++];
      S.init(*this, layers[l0 + i], kv, rt.cos_at(at), rt.sin_at(at), h, g, scratch.data(), c, scores.data());
      used += S.phases(phases.data() + used);
    } else {
      LinearStep& S = lin_steps[nl++];
      S.init(*this, layers[l0 + i], static_cast<StateCache&>(*cache[l0 + i]), h, g, lin_scratch.data(), c);
      used += S.phases(phases.data() + used);
    }
  }
  if (tail) phases[static_cast<size_t>(used++)] = *tail;
  parallel_phases(phases.data(), used);
  for (size_t i = 0; i < nf; ++i) steps[i].kv->set_length(steps[i].p0 + 1);
  for (size_t i = 0; i < nl; ++i) lin_steps[i].st->advance(1);
}

}  // namespace
}  // namespace fw::runtime::text_models

namespace fw::runtime {
namespace {

using namespace text_models;

class LanguageModelImpl final : public LanguageModel {
 public:
  explicit LanguageModelImpl(std::unique_ptr<TextModel> m) : m_(std::move(m)) {}
  const ModelInfo& info() const override { return m_->info; }
  CacheList make_cache() const override { return m_->make_cache(); }
  Result<Logits> forward(std::span<const int32_t> tokens, CacheList& cache, bool all_positions) override {
    const int64_t n = static_cast<int64_t>(tokens.size()), H = m_->cfg.hidden, V = m_->cfg.vocab;
    Logits out;
    out.vocab = V;
    out.positions = all_positions ? n : 1;
    out.values.resize(static_cast<size_t>(out.positions * V));
    // One token's logits come out of the last layer's region.
    TextModel::HeadOut head{out.values.data()};
    auto hs = m_->trunk(tokens, cache, nullptr, n == 1 ? &head : nullptr);
    if (!hs) return std::unexpected(hs.error());
    if (head.done) return out;
    const float* src = all_positions ? hs->data() : hs->data() + (n - 1) * H;
    matmul(m_->lm_head, src, out.positions, out.values.data());
    return out;
  }
  Result<Logits> forward_multimodal(const MultimodalPrompt& prompt, int32_t image_token, std::span<const float> image_rows,
                                    CacheList& cache, bool all_positions) override {
    const int64_t n = static_cast<int64_t>(prompt.tokens.size()), H = m_->cfg.hidden, V = m_->cfg.vocab;
    for (const auto& p : prompt.positions)
      if (static_cast<int64_t>(p.size()) != n) return fail(kErrInvalidInput, "positions do not cover the prompt");
    const auto images = std::count(prompt.tokens.begin(), prompt.tokens.end(), image_token);
    if (static_cast<int64_t>(image_rows.size()) != images * H)
      return fail(kErrInvalidInput, "image features do not match the image placeholders");
    for (const auto& c : cache)
      if (c->offset() != 0) return fail(kErrInvalidInput, "a prompt with images starts on empty caches");
    ImageRows mm;
    mm.rows = image_rows.data();
    mm.image_token = image_token;
    for (int a = 0; a < 3; ++a) mm.positions[a] = prompt.positions[a].data();
    mm.next_position = prompt.next_position;
    auto hs = m_->trunk(prompt.tokens, cache, &mm);
    if (!hs) return std::unexpected(hs.error());
    Logits out;
    out.vocab = V;
    out.positions = all_positions ? n : 1;
    out.values.resize(static_cast<size_t>(out.positions * V));
    const float* src = all_positions ? hs->data() : hs->data() + (n - 1) * H;
    matmul(m_->lm_head, src, out.positions, out.values.data());
    return out;
  }

 private:
  std::unique_ptr<TextModel> m_;
};

class EmbeddingModelImpl final : public EmbeddingModel {
 public:
  EmbeddingModelImpl(std::unique_ptr<TextModel> m, Pooling p) : m_(std::move(m)), pooling_(p) {}
  const ModelInfo& info() const override { return m_->info; }
  Pooling pooling() const override { return pooling_; }
  int32_t dimension() const override { return static_cast<int32_t>(m_->cfg.hidden); }
  Result<std::vector<float>> embed(std::span<const int32_t> tokens, bool normalize) override {
    auto cache = m_->make_cache();
    auto hs = m_->trunk(tokens, cache);
    if (!hs) return std::unexpected(hs.error());
    const int64_t n = static_cast<int64_t>(tokens.size()), H = m_->cfg.hidden;
    std::vector<float> v(static_cast<size_t>(H), 0.f);
    switch (pooling_) {
      case Pooling::LastToken: std::memcpy(v.data(), hs->data() + (n - 1) * H, static_cast<size_t>(H) * sizeof(float)); break;
      case Pooling::FirstToken: std::memcpy(v.data(), hs->data(), static_cast<size_t>(H) * sizeof(float)); break;
      case Pooling::Mean:
        for (int64_t t = 0; t < n; ++t)
          for (int64_t i = 0; i < H; ++i) v[i] += (*hs)[t * H + i];
        for (auto& f : v) f /= static_cast<float>(n);
        break;
    }
    if (normalize) {
      double ss = 0;
      for (float f : v) ss += static_cast<double>(f) * f;
      if (ss > 0) {
        float inv = static_cast<float>(1.0 / std::sqrt(ss));
        for (auto& f : v) f *= inv;
      }
    }
    return v;
  }

 private:
  std::unique_ptr<TextModel> m_;
  Pooling pooling_;
};

Result<Pooling> read_pooling(const std::filesystem::path& dir) {
  auto p = dir / "1_Pooling" / "config.json";
  auto text = read_optional_model_file(p, kMaxConfigFileBytes, kErrIo);
  if (!text) return std::unexpected(text.error());
  if (!*text) return Pooling::LastToken;
  auto v = parse_config_text(p, **text);
  if (!v) return std::unexpected(v.error());
  auto on = [&](const char* k) { const auto* x = v->get(k); return x && x->as_bool().value_or(false); };
  if (on("pooling_mode_lasttoken")) return Pooling::LastToken;
  if (on("pooling_mode_mean_tokens")) return Pooling::Mean;
  if (on("pooling_mode_cls_token")) return Pooling::FirstToken;
  return fail(kErrBadConfig, "1_Pooling/config.json names no supported pooling mode");
}

}  // namespace

Result<ModelInfo> read_model_info(const std::filesystem::path& dir) {
  auto c = read_config(dir);
  if (!c) return std::unexpected(c.error());
  ModelInfo info;
  info.model_type = c->model_type;
  info.architecture = c->arch;
  info.vocab_size = static_cast<int32_t>(c->vocab);
  info.hidden_size = static_cast<int32_t>(c->hidden);
  info.num_layers = static_cast<int32_t>(c->layers);
  info.bits = c->quant_bits ? c->quant_bits : 16;
  info.group_size = c->quant_group;
  info.eos_token_ids = c->eos;
  return info;
}

Result<std::unique_ptr<LanguageModel>> load_language_model(const std::filesystem::path& dir) {
  auto m = TextModel::load(dir, true);
  if (!m) return std::unexpected(m.error());
  // Decoding speed depends on the worker count by the model's size (see
  // default_thread_count); a count the caller set stays.
  use_default_threads_for((*m)->info.decode_bytes_per_token);
  return std::unique_ptr<LanguageModel>(new LanguageModelImpl(std::move(*m)));
}

Result<std::unique_ptr<EmbeddingModel>> load_embedding_model(const std::filesystem::path& dir) {
  auto pooling = read_pooling(dir);
  if (!pooling) return std::unexpected(pooling.error());
  auto m = TextModel::load(dir, false);
  if (!m) return std::unexpected(m.error());
  return std::unique_ptr<EmbeddingModel>(new EmbeddingModelImpl(std::move(*m), *pooling));
}

}  // namespace fw::runtime
