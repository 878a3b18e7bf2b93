// The input processor of the Qwen3-VL / Qwen3.5 vision-language models: each image is resized
// so both sides are multiples of patch x merge and its pixel count lies within the budget of
// the folder's preprocessor_config.json, normalised per channel, repeated over the temporal
// patch and cut into patches in the encoder's order; each image placeholder token of the
// prompt becomes as many placeholders as the image has merged patches; and the language
// model's three-axis rotary positions (time, row, column) are laid out for the whole prompt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "image/array.h"
#include "json/value.h"
#include "model_runtime/result.h"
#include "models/vision_encoder.h"

namespace fw::runtime::vision {

struct ProcessorConfig {
  int64_t patch = 16, temporal_patch = 2, merge = 2;
  int64_t min_pixels = 65'536, max_pixels = 16'777'216;
  float mean[3] = {0.5f, 0.5f, 0.5f}, std[3] = {0.5f, 0.5f, 0.5f};
  int64_t factor() const { return patch * merge; }
};
// preprocessor_config.json: "patch_size", "temporal_patch_size", "merge_size", "image_mean",
// "image_std" and the pixel budget as "size" {"shortest_edge", "longest_edge"} (pixel counts)
// or "min_pixels" / "max_pixels".
Result<ProcessorConfig> parse_processor_config(const fw::json::Value& v);
Result<ProcessorConfig> read_processor_config(const std::filesystem::path& model_dir);

struct Size {
  int64_t height = 0, width = 0;
  bool operator==(const Size&) const = default;
};
// The target size: each side rounded to the nearest multiple of the factor (halves to even),
// then scaled down (flooring) or up (ceiling) keeping the aspect ratio when the area leaves
// the budget. Refused: an empty image, an aspect ratio over 200, a result without pixels.
Result<Size> fit_to_budget(int64_t height, int64_t width, const ProcessorConfig& c);

// Separable bicubic resampling (a = -0.5) of 8-bit RGB, widening the kernel when shrinking so
// every source pixel counts; results rounded and clamped to 8 bits.
std::vector<uint8_t> resize_rgb(const uint8_t* rgb, int64_t height, int64_t width, int64_t out_height, int64_t out_width);

struct ProcessedImage {
  Grid grid;
  image::Array patches;  // (grid patches, 3 * temporal * patch * patch)
  int64_t tokens() const;  // merged patches: language-model positions of the image
  int64_t merge = 2;
};
Result<ProcessedImage> process_image(const uint8_t* rgb, int64_t height, int64_t width, const ProcessorConfig& c);

struct ExpandedPrompt {
  std::vector<int32_t> tokens;
  std::vector<int32_t> positions[3];  // time, row, column for every token
  int64_t next_position = 0;          // the position of the first token after the prompt
};
// Expands each `image_token` of `tokens` to its image's merged-patch count, images in order;
// the number of placeholders must equal the number of images. Text tokens advance all three
// axes together; an image's tokens sit at the position after the preceding text, offset by
// their block row and column, and the text after it resumes one past the largest of them.
Result<ExpandedPrompt> expand_prompt(std::span<const int32_t> tokens, int32_t image_token,
                                     std::span<const ProcessedImage> images);

}  // namespace fw::runtime::vision
