// The image pipeline: a prompt (and, to edit, one reference picture) to PNG bytes. The
// prompt goes through the tokenizer's chat template and the text encoder; noise is denoised
// by four Euler steps of the transformer, the reference's latent tokens riding along; the
// autoencoder decodes (in tiles above 64 latent pixels a side). No network outlives its
// phase: each is loaded from the model folder when its phase starts and dropped when it
// ends, and the buffer cache is emptied after every phase and step. The picture codecs come
// in as hooks so that this library stays free of them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image/array.h"
#include "image/latents.h"
#include "model_runtime/result.h"
#include "model_runtime/text.h"

namespace fw::runtime::image {

// Failure codes of the pipeline's own checks.
inline constexpr std::string_view kErrImageInvalidInput = "image_invalid_input";
inline constexpr std::string_view kErrPromptTooLong = "prompt_too_long";
inline constexpr std::string_view kErrImageInvalidOutput = "image_invalid_output";

inline constexpr int64_t kPromptTokens = 512;
inline constexpr size_t kPromptBytes = 256'000;
inline constexpr int64_t kDenoisingSteps = 4;
inline constexpr int64_t kTileThreshold = 64;

struct PipelineHooks {
  // Encoded picture -> (1, 3, h, w) in [-1, 1]; a refusal uses kErrImageInvalidInput.
  std::function<Result<Array>(std::span<const uint8_t> bytes)> decode_reference;
  // (1, 3, height, width) -> PNG; a refusal uses kErrImageInvalidOutput.
  std::function<Result<std::vector<uint8_t>>(const Array& pixels, int64_t width, int64_t height)> encode_png;
};

// Wall time of each phase of the last generation, loading included, in milliseconds.
struct PipelineTimings {
  double tokens = 0, text_encoding = 0, text_encoder_load = 0, reference_encoding = 0, transformer_load = 0,
         denoising = 0, decoding = 0, decoder_load = 0, png = 0, total = 0;
  std::vector<double> steps;
};

class FluxImagePipeline {
 public:
  // Reads the tokenizer folder and its "pad_token" / "padding_side"; no weights are read.
  // `seed` fixes the noise (tests); without it the noise generator starts from system
  // entropy once, at construction.
  static Result<std::unique_ptr<FluxImagePipeline>> open(const std::filesystem::path& root, PipelineHooks hooks,
                                                         std::optional<uint64_t> seed = std::nullopt);

  // The chat template's token ids for one user message.
  Result<std::vector<int32_t>> tokens(std::string_view prompt) const;

  using Stage = std::function<void(std::string_view name)>;
  Result<std::vector<uint8_t>> generate(std::string_view prompt, int64_t width, int64_t height,
                                        std::optional<std::span<const uint8_t>> reference, const Stage& stage,
                                        const std::atomic<bool>* cancel = nullptr);

  // The padded ids and mask the text encoder is given for `ids` (512 of each).
  std::pair<std::vector<int64_t>, std::vector<int64_t>> padded(const std::vector<int32_t>& ids) const;
  bool padding_left() const { return padding_left_; }
  const PipelineTimings& last_timings() const { return timings_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<Tokenizer> tokenizer_;
  int32_t pad_token_ = 0;
  bool padding_left_ = false;
  PipelineHooks hooks_;
  NoiseGenerator noise_;
  PipelineTimings timings_;
};

}  // namespace fw::runtime::image
