// The image pipeline of image/pipeline.h, phase by phase: prompt tokens, text encoding,
// denoising, decoding; each network is loaded for its phase and dropped after it, and the
// buffer cache is cleared after every phase and step.
#include "image/pipeline.h"

#include <chrono>
#include <cstring>

#include "image/binder.h"
#include "image/scheduler.h"
#include "image/text_encoder.h"
#include "image/transformer.h"
#include "image/vae.h"
#include "json/reader.h"
#include "model_runtime/tensor.h"
#include "tensor/kernels.h"
#include "weights/model_files.h"

namespace fw::runtime::image {
namespace {

constexpr int64_t kPatch = 2;
constexpr int64_t kReferenceScale = 10;
constexpr float kLatentEps = 1e-4f;

bool cancelled(const std::atomic<bool>* c) { return c && c->load(std::memory_order_relaxed); }
std::unexpected<Error> cancelled_error() { return fail(kErrCancelled, "request cancelled"); }

// The values as bfloat16 holds them: where the published pipeline keeps an array in that
// type, this one keeps f32 values rounded the same way.
void round_bf16(Array& a) {
  for (int64_t i = 0; i < a.numel(); ++i) a[i] = bf16_to_float(float_to_bf16(a[i]));
}

// (B, N, C) arrays joined along the tokens.
Array join_tokens(const Array& a, const Array& b) {
  Array out({a.dim(0), a.dim(1) + b.dim(1), a.dim(2)});
  const int64_t C = a.dim(2);
  for (int64_t n = 0; n < a.dim(0); ++n) {
    std::memcpy(out.ptr() + n * out.dim(1) * C, a.ptr() + n * a.dim(1) * C, sizeof(float) * static_cast<size_t>(a.dim(1) * C));
    std::memcpy(out.ptr() + (n * out.dim(1) + a.dim(1)) * C, b.ptr() + n * b.dim(1) * C,
                sizeof(float) * static_cast<size_t>(b.dim(1) * C));
  }
  return out;
}

bool blank(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

Result<std::unique_ptr<FluxImagePipeline>> FluxImagePipeline::open(const std::filesystem::path& root, PipelineHooks hooks,
                                                                   std::optional<uint64_t> seed) {
  auto p = std::unique_ptr<FluxImagePipeline>(new FluxImagePipeline());
  p->root_ = root;
  auto tokenizer = Tokenizer::load(root / "tokenizer");
  if (!tokenizer) return std::unexpected(tokenizer.error());
  p->tokenizer_ = *tokenizer;
  auto text = read_model_file(root / "tokenizer" / "tokenizer_config.json", kMaxConfigFileBytes, kErrIo);
  if (!text) return std::unexpected(text.error());
  auto config = fw::json::parse(*text);
  if (!config) return fail(kErrBadConfig, "tokenizer_config.json is not JSON");
  if (!config->is_object()) return fail(kErrImageInvalidInput, "tokenizer_config.json is not an object");
  const auto* pad = config->get("pad_token");
  const auto id = pad && pad->as_string() ? p->tokenizer_->token_to_id(*pad->as_string()) : std::nullopt;
  if (!id) return fail(kErrImageInvalidInput, "pad_token is not a token of the tokenizer");
  p->pad_token_ = *id;
  const auto* side = config->get("padding_side");
  p->padding_left_ = side && side->as_string() && *side->as_string() == "left";
  p->hooks_ = std::move(hooks);
  if (seed) p->noise_ = NoiseGenerator(*seed);
  set_cache_limit(size_t{268'435'456});
  return p;
}

Result<std::vector<int32_t>> FluxImagePipeline::tokens(std::string_view prompt) const {
  if (blank(prompt)) return fail(kErrImageInvalidInput, "blank prompt");
  if (prompt.size() > kPromptBytes) return fail(kErrImageInvalidInput, "prompt over 256,000 bytes");
  fw::json::Object message;
  message.insert("role", "user");
  message.insert("content", std::string(prompt));
  fw::json::Object extra;
  extra.insert("enable_thinking", false);
  auto text = tokenizer_->apply_chat_template(fw::json::Value(fw::json::Array{fw::json::Value(std::move(message))}),
                                              fw::json::Value(), /*add_generation_prompt=*/true, extra);
  if (!text) return std::unexpected(text.error());
  return tokenizer_->encode(*text, /*add_special=*/false);
}

std::pair<std::vector<int64_t>, std::vector<int64_t>> FluxImagePipeline::padded(const std::vector<int32_t>& ids) const {
  const size_t pad = ids.size() < static_cast<size_t>(kPromptTokens) ? static_cast<size_t>(kPromptTokens) - ids.size() : 0;
  std::vector<int64_t> input, mask;
  if (padding_left_) input.assign(pad, pad_token_), mask.assign(pad, 0);
  for (auto id : ids) input.push_back(id), mask.push_back(1);
  if (!padding_left_) input.insert(input.end(), pad, pad_token_), mask.insert(mask.end(), pad, 0);
  return {input, mask};
}

Result<std::vector<uint8_t>> FluxImagePipeline::generate(std::string_view prompt, int64_t width, int64_t height,
                                                         std::optional<std::span<const uint8_t>> reference,
                                                         const Stage& stage, const std::atomic<bool>* cancel) {
  timings_ = {};
  const auto start = Clock::now();
  auto phase = Clock::now();
  auto ids = tokens(prompt);
  if (!ids) return std::unexpected(ids.error());
  if (static_cast<int64_t>(ids->size()) > kPromptTokens) return fail(kErrPromptTooLong, "more than 512 prompt tokens");
  auto size_ok = [](int64_t v) { return v >= 64 && v <= 2048 && v % 64 == 0; };
  if (!size_ok(width) || !size_ok(height)) return fail(kErrImageInvalidInput, "width and height are multiples of 64 in 64...2048");
  timings_.tokens = ms_since(phase);

  // From here on every way out empties the buffer cache.
  struct ClearOnExit {
    ~ClearOnExit() { clear_cache(); }
  } clear_on_exit;
  if (cancelled(cancel)) return cancelled_error();

  std::optional<Array> picture;
  if (reference) {
    auto decoded = hooks_.decode_reference(*reference);
    if (!decoded) return std::unexpected(decoded.error());
    picture = std::move(*decoded);
  }

  // Text encoding.
  phase = Clock::now();
  stage("image_text_encoding");
  Array context;
  {
    auto encoder = TextEncoder::load(root_ / "text_encoder", cancel);
    if (!encoder) return std::unexpected(encoder.error());
    timings_.text_encoder_load = ms_since(phase);
    auto [input, mask] = padded(*ids);
    TokenTensor id_tensor{{1, kPromptTokens}, true, std::move(input)};
    TokenTensor mask_tensor{{1, kPromptTokens}, true, std::move(mask)};
    auto encoded = (*encoder)->encode(id_tensor, mask_tensor, cancel);
    if (!encoded) return std::unexpected(encoded.error());
    context = std::move(*encoded);
  }
  clear_cache();
  timings_.text_encoding = ms_since(phase);

  // Reference encoding.
  if (cancelled(cancel)) return cancelled_error();
  std::optional<Array> ref_tokens;
  PositionIds ref_ids;
  if (picture) {
    phase = Clock::now();
    stage("image_reference_encoding");
    auto vae = Autoencoder::load(root_ / "vae", cancel);
    if (!vae) return std::unexpected(vae.error());
    auto z = (*vae)->encode(*picture);
    if (!z) return std::unexpected(z.error());
    auto p = pack_latents_to_patchified(*z, kPatch);
    if (!p) return std::unexpected(p.error());
    auto normed = normalize_latents(*p, (*vae)->running_mean(), (*vae)->running_var(), kLatentEps);
    if (!normed) return std::unexpected(normed.error());
    const int64_t lh = normed->dim(2), lw = normed->dim(3);
    auto seq = pack_patchified_to_sequence(*normed);
    if (!seq) return std::unexpected(seq.error());
    round_bf16(*seq);
    ref_tokens = std::move(*seq);
    auto rids = reference_position_ids({lh}, {lw}, kReferenceScale);
    if (!rids) return std::unexpected(rids.error());
    ref_ids = std::move(*rids);
    picture.reset();
    vae->reset();
    clear_cache();
    timings_.reference_encoding = ms_since(phase);
  }

  // Denoising.
  phase = Clock::now();
  stage("image_denoising");
  Array latents;
  {
    auto transformer = Transformer::load(root_ / "transformer", cancel);
    if (!transformer) return std::unexpected(transformer.error());
    timings_.transformer_load = ms_since(phase);
    const int64_t latent_channels = (*transformer)->config().in_channels / (kPatch * kPatch);
    auto noise = patchified_noise(noise_, 1, height, width, latent_channels, kPatch);
    if (!noise) return std::unexpected(noise.error());
    round_bf16(*noise);
    auto seq = pack_patchified_to_sequence(*noise);
    if (!seq) return std::unexpected(seq.error());
    latents = std::move(*seq);
    const int64_t S = latents.dim(1);
    const PositionIds txt_ids = text_position_ids(context.dim(1));
    auto img = image_position_ids(height, width, kPatch);
    if (!img) return std::unexpected(img.error());
    PositionIds img_ids = std::move(*img);
    if (ref_tokens) {
      img_ids.v.insert(img_ids.v.end(), ref_ids.v.begin(), ref_ids.v.end());
      img_ids.rows += ref_ids.rows;
    }
    FlowMatchEulerScheduler scheduler(1000, 1.0f);
    scheduler.set_timesteps(kDenoisingSteps, S, 1.0f);
    for (int64_t i = 0; i < kDenoisingSteps; ++i) {
      if (cancelled(cancel)) return cancelled_error();
      const auto step_start = Clock::now();
      stage("image_denoising_" + std::to_string(i + 1));
      const float sigma = scheduler.sigmas()[static_cast<size_t>(i)];
      auto pred = ref_tokens ? (*transformer)->forward(join_tokens(latents, *ref_tokens), context, {sigma}, std::nullopt, img_ids, txt_ids)
                             : (*transformer)->forward(latents, context, {sigma}, std::nullopt, img_ids, txt_ids);
      if (!pred) return std::unexpected(pred.error());
      Array out = ref_tokens ? slice_axis1(*pred, 0, S) : std::move(*pred);
      auto next = scheduler.step(out, latents);
      if (!next) return std::unexpected(next.error());
      latents = std::move(*next);
      round_bf16(latents);
      clear_cache();
      timings_.steps.push_back(ms_since(step_start));
    }
  }
  context = Array();
  ref_tokens.reset();
  clear_cache();
  timings_.denoising = ms_since(phase);

  // Decoding.
  if (cancelled(cancel)) return cancelled_error();
  phase = Clock::now();
  stage("image_decoding");
  Array pixels;
  {
    auto vae = Autoencoder::load(root_ / "vae", cancel);
    if (!vae) return std::unexpected(vae.error());
    timings_.decoder_load = ms_since(phase);
    auto x = unpack_sequence_to_patchified(latents, height, width);
    if (!x) return std::unexpected(x.error());
    auto denormed = denormalize_latents(*x, (*vae)->running_mean(), (*vae)->running_var(), kLatentEps);
    if (!denormed) return std::unexpected(denormed.error());
    auto z = unpatchify_latents(*denormed, (*vae)->config().latent_channels, kPatch);
    if (!z) return std::unexpected(z.error());
    round_bf16(*z);
    const bool tiled = height / 8 > kTileThreshold || width / 8 > kTileThreshold;
    auto decoded = tiled ? (*vae)->decode_tiled(*z, kTileThreshold, 8) : (*vae)->decode(*z);
    if (!decoded) return std::unexpected(decoded.error());
    pixels = std::move(*decoded);
  }
  timings_.decoding = ms_since(phase);
  phase = Clock::now();
  auto png = hooks_.encode_png(pixels, width, height);
  if (!png) return std::unexpected(png.error());
  timings_.png = ms_since(phase);
  if (cancelled(cancel)) return cancelled_error();
  stage("image_ready");
  timings_.total = ms_since(start);
  return png;
}

}  // namespace fw::runtime::image
