// Part of the models tier: writing loadable test model folders (language, embedding, image
// and vision-language forms) from random weights and the real tokenizer files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "model_runtime/models.h"
#include "model_runtime/result.h"

namespace fw::runtime {

// Test model folders made from random weights and the real tokenizer files.
// Image: a folder of the image pipeline (tokenizer, text_encoder, transformer, vae); its
// shapes are Tiny and Quarter (a quarter of the published widths). Qwen35_0_8B is the
// language model of the smallest published vision-language folder (24 layers, width 1,024,
// 8 heads of 256, MLP 3,584), with the vocabulary of the tokenizer files it is given.
enum class TestModelKind { Chat, Decision, Embedding, Image };
// Dense4B is the size of the models writers run (width 2,560, 36 layers, 32 query and 8
// key-value heads of 128, MLP 9,728, tied embeddings): about 2 GB at 4 bits.
enum class TestModelShape { Tiny, Qwen3_0_6B, Quarter, Qwen35_0_8B, Dense4B };
// The shape a make-test-model name ("tiny", "0.6b", "quarter", "4b") stands for.
std::optional<TestModelShape> test_model_shape_named(std::string_view name);
struct TestModelOptions {
  TestModelKind kind = TestModelKind::Chat;
  TestModelShape shape = TestModelShape::Tiny;
  int bits = 4;                      // 4, 8 or 16
  std::optional<Architecture> arch;  // default: Qwen35Text for chat/decision, Qwen3 for embedding
  std::filesystem::path tokenizer_dir;  // holds tokenizer.json and tokenizer_config.json
  uint64_t seed = 1;
  // Chat or decision: the Qwen3.5 vision-language form (an image encoder and
  // preprocessor_config.json beside the language model, three-axis rotary positions).
  bool vision = false;
};
Result<void> write_test_model(const std::filesystem::path& dir, const TestModelOptions& options);
// The tokenizer folder the build knows (the pinned npm package's files).
std::filesystem::path default_tokenizer_dir();

}  // namespace fw::runtime
