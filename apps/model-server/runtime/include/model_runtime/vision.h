// The vision side of the Qwen3.5 vision-language form: a tower that turns 8-bit RGB images
// into language-model features (the folder's input processor, then its image encoder), and
// the prompt expansion that gives each image placeholder its image's number of tokens and
// three-axis positions (see LanguageModel::forward_multimodal).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "model_runtime/models.h"

namespace fw::runtime {

struct RgbImage {
  int64_t width = 0, height = 0;
  std::span<const uint8_t> rgb;  // width * height * 3 bytes, rows top to bottom
};

struct EncodedImages {
  struct Image {
    int64_t t = 1, h = 0, w = 0;  // grid in patches
    int64_t tokens = 0;           // language-model positions of the image
  };
  std::vector<Image> images;
  int64_t merge = 2;
  int64_t width = 0;            // feature width: the language model's hidden size
  std::vector<float> features;  // (all tokens) x width, images in order
};

class VisionTower {
 public:
  virtual ~VisionTower() = default;
  virtual int64_t feature_width() const = 0;
  // Prepares and encodes the images; an image the processor cannot prepare (no pixels, an
  // aspect ratio over 200) fails with invalid_input.
  virtual Result<EncodedImages> encode(std::span<const RgbImage> images) = 0;
  // The grids and token counts the images would have, without resampling or encoding them
  // (no features).
  virtual Result<EncodedImages> plan(std::span<const RgbImage> images) const = 0;
};

// Reads config.json ("model_type" "qwen3_5" with "vision_config"), preprocessor_config.json
// and the tower's weights from DIR.
Result<std::unique_ptr<VisionTower>> load_vision_tower(const std::filesystem::path& dir);

// Expands each `image_token` of `tokens` to its image's tokens (the counts must match) and
// lays out the positions.
Result<MultimodalPrompt> expand_image_prompt(std::span<const int32_t> tokens, int32_t image_token,
                                             const EncodedImages& images);

}  // namespace fw::runtime
