// Image model folders of random weights in the published layout: "tokenizer" (the real
// tokenizer files), "text_encoder", "transformer" and "vae", each with its config.json and a
// sharded safetensors set ("model.safetensors.index.json" naming "0.safetensors"). Used by
// tests, benchmarks and make-test-model; nothing is downloaded.
#pragma once

#include <cstdint>
#include <filesystem>

#include "model_runtime/result.h"

namespace fw::runtime::image {

enum class ImageTestShape {
  Tiny,     // widths of 64, 27+1 encoder layers, one double and two single blocks
  Quarter,  // a quarter of the published widths at the published depths
};

struct ImageTestModelOptions {
  ImageTestShape shape = ImageTestShape::Tiny;
  int bits = 4;  // 4 or 16 (bf16) for the linear layers of the transformer and text encoder
  std::filesystem::path tokenizer_dir;
  uint64_t seed = 1;
};

Result<void> write_image_test_model(const std::filesystem::path& dir, const ImageTestModelOptions& options);

}  // namespace fw::runtime::image
