// The configuration of a text model as the loader needs it: config.json read strictly into
// one Config (family, widths, layer kinds, rotary and quantisation settings), and the JSON
// reader the model folder's other small files go through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "model_runtime/models.h"

namespace fw::runtime::text_models {

struct Config {
  std::string model_type;
  Architecture arch = Architecture::Qwen3;
  int64_t hidden = 0, layers = 0, heads = 0, kv_heads = 0, head_dim = 0, inter = 0, vocab = 0;
  float eps = 1e-6f;
  float rope_theta = 1e6f;
  float partial_rotary = 1.0f;
  // Three-axis rotary positions of the vision-language form: rotary frequencies per axis
  // (time, row, column), interleaved or in consecutive sections; empty for text models.
  std::vector<int64_t> mrope_section;
  bool mrope_interleaved = false;
  bool tie = false;
  std::vector<bool> full_attention;  // per layer: true = attention, false = linear
  int64_t lin_k_heads = 0, lin_v_heads = 0, lin_k_dim = 0, lin_v_dim = 0, conv_kernel = 4;
  // As written: a value outside int's range must be refused as itself, not as a wrapped
  // value that may happen to look valid.
  int64_t quant_bits = 0, quant_group = 0;
  const fw::json::Value* quantization = nullptr;  // per-module overrides live here
  fw::json::Value root;
  std::vector<int32_t> eos;
};

// A model folder's JSON text parsed; a failure names the file.
Result<fw::json::Value> parse_config_text(const std::filesystem::path& p, const std::string& text);
// A model folder's JSON file read within the size bound and parsed; an unreadable file fails
// with `unreadable_code`.
Result<fw::json::Value> read_json_file(const std::filesystem::path& p, std::string_view unreadable_code);
// DIR/config.json; every value out of range or of the wrong kind is kErrBadConfig.
Result<Config> read_config(const std::filesystem::path& dir);

}  // namespace fw::runtime::text_models
