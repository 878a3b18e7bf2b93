// Model folders of random weights in the published layout (config.json with "quantization",
// weight/scales/biases triples, norms stored ready to multiply, convolution as
// [channels, kernel, 1]) with the real tokenizer files copied beside them. Used by tests,
// benchmarks and the make-test-model program; nothing is downloaded.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "json/value.h"
#include "tensor/kernels.h"
#include "model_runtime/test_models.h"
#include "weights/safetensors.h"
#include "weights/test_weights.h"
#include "image/test_image_folders.h"

namespace fw::runtime {
namespace {

// Turns a small set of options into a folder that the model loaders can open. write_test_model
// checks the options, hands image folders to the image writer, and otherwise settles the
// architecture, copies the tokenizer files, collects tensors in memory, and writes first the
// safetensors file and then config.json. One Shape and one per-layer list of attention kinds feed
// both the tensors and the config. A size changed in one place but not the other makes a folder
// that TextModel::load cannot bind.
struct Shape {
  int64_t hidden, layers, heads, kv_heads, head_dim, inter, vocab;
  int64_t lk_heads, lv_heads, lk_dim, lv_dim, conv;
  int group;
  bool tie;
};

// The initialisers are positional, so their order must follow the fields of Shape. A value without
// a line of its own gets the last row, which is how Qwen3_0_6B is served; Quarter would land there
// too, but write_test_model turns it away before calling this.
Shape shape_for(TestModelShape s) {
  if (s == TestModelShape::Tiny) return {64, 2, 4, 2, 32, 128, 151936, 2, 4, 16, 16, 4, 32, true};
  if (s == TestModelShape::Qwen35_0_8B) return {1024, 24, 8, 2, 256, 3584, 151936, 16, 16, 128, 128, 4, 64, true};
  if (s == TestModelShape::Dense4B) return {2560, 36, 32, 8, 128, 9728, 151936, 16, 16, 128, 128, 4, 64, true};
  return {1024, 28, 16, 8, 128, 3072, 151936, 16, 16, 128, 128, 4, 64, true};
}

// Takes the error_code overload, so a failed copy comes back as a Result instead of an exception.
// Overwriting lets a folder be written again in place.
Result<void> copy_one(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(kErrIo, "cannot copy " + from.string() + ": " + ec.message());
  return {};
}

// Checks the stream once, after the flush: a failed open or a failed write leaves the stream in a
// failed state, so both are reported here, as is buffered data that cannot reach the disk.
Result<void> write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) return fail(kErrIo, "cannot write " + p.string());
  return {};
}

}  // namespace

// The tiny image encoder of a vision-language test folder.
struct VisionShape {
  int64_t depth, hidden, heads, inter, positions;
};
// Read by both the tensor writer and vision_config below, so the two stay in step when a number
// changes here.
constexpr VisionShape kVision{2, 32, 2, 64, 64};

// Matching is exact and case-sensitive; other names give nullopt, leaving the caller to report
// them.
std::optional<TestModelShape> test_model_shape_named(std::string_view name) {
  if (name == "tiny") return TestModelShape::Tiny;
  if (name == "0.6b") return TestModelShape::Qwen3_0_6B;
  if (name == "quarter") return TestModelShape::Quarter;
  if (name == "4b") return TestModelShape::Dense4B;
  return std::nullopt;
}

std::filesystem::path default_tokenizer_dir() { return FW_RUNTIME_TOKENIZER_DIR; }

// Options are checked before anything is created, so a rejected combination leaves the disk
// untouched. A later I/O failure returns at once and keeps the files already written.
Result<void> write_test_model(const std::filesystem::path& dir, const TestModelOptions& o) {
  if (o.bits != 4 && o.bits != 8 && o.bits != 16) return fail(kErrInvalidInput, "bits must be 4, 8 or 16");
  if (o.kind == TestModelKind::Image) {
    if (o.shape != TestModelShape::Tiny && o.shape != TestModelShape::Quarter)
      return fail(kErrInvalidInput, "image folders are tiny or quarter");
    image::ImageTestModelOptions io;
    io.shape = o.shape == TestModelShape::Quarter ? image::ImageTestShape::Quarter : image::ImageTestShape::Tiny;
    io.bits = o.bits;
    io.tokenizer_dir = o.tokenizer_dir;
    io.seed = o.seed;
    return image::write_image_test_model(dir, io);
  }
  if (o.shape == TestModelShape::Quarter) return fail(kErrInvalidInput, "the quarter shape is for image folders");
  // An explicit architecture other than Qwen35 is refused rather than overridden, because the
  // image tensors and vision_config are written only in that nested form.
  if (o.vision && (o.kind == TestModelKind::Embedding || (o.arch && *o.arch != Architecture::Qwen35)))
    return fail(kErrInvalidInput, "the vision-language form is a qwen3_5 chat or decision folder");
  // Vision forces Qwen35, then an explicit choice wins, then the kind decides: Embedding gives
  // Qwen3, Chat gives the nested Qwen35, and what remains gives the flat Qwen35Text.
  Architecture arch = o.vision ? Architecture::Qwen35 : o.arch.value_or(o.kind == TestModelKind::Embedding ? Architecture::Qwen3
                                      : o.kind == TestModelKind::Chat    ? Architecture::Qwen35
                                                                         : Architecture::Qwen35Text);
  const Shape s = shape_for(o.shape);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(kErrIo, "cannot create " + dir.string() + ": " + ec.message());
  for (const char* f : {"tokenizer.json", "tokenizer_config.json"}) {
    if (auto r = copy_one(o.tokenizer_dir / f, dir / f); !r) return r;
  }

  // Two separate questions: hybrid decides whether linear-attention layers and gated queries
  // appear, nested decides the tensor name prefix and whether the text settings sit under
  // text_config. Qwen35Text is hybrid but not nested.
  const bool hybrid = is_qwen35_family(arch);
  const bool nested = arch == Architecture::Qwen35;
  WeightWriter w(nested ? "language_model.model." : "model.", o.bits, s.group, o.seed);
  std::vector<bool> full(static_cast<size_t>(s.layers), true);
  // Tiny alternates, so its layer 0 is linear and layer 1 full, covering both kinds with two
  // layers. Other shapes make the fourth of every four layers full: 24 layers give 3, 7, 11, 15,
  // 19 and 23. Without hybrid, the list stays all true.
  if (hybrid)
    for (int64_t i = 0; i < s.layers; ++i) full[static_cast<size_t>(i)] = o.shape == TestModelShape::Tiny ? i % 2 == 1 : (i + 1) % 4 == 0;

  // Embeddings are larger than the rest of a tiny model: unit-scale rows keep logits varied.
  {
    // The whole table is held as floats before it is added: about 9.7 million values for Tiny, but
    // about 389 million, some 1.5 GB, for Dense4B. No lm_head is written, since the shapes all tie
    // it and the loader then reuses this table.
    std::vector<float> e(static_cast<size_t>(s.vocab * s.hidden));
    for (auto& f : e) f = w.rng().normal() * 0.5f;
    w.add_matrix("embed_tokens", s.vocab, s.hidden, e);
  }
  w.vec("norm.weight", {s.hidden}, 1.0f, 0.05f);
  for (int64_t i = 0; i < s.layers; ++i) {
    std::string p = "layers." + std::to_string(i) + ".";
    w.vec(p + "input_layernorm.weight", {s.hidden}, 1.0f, 0.05f);
    w.vec(p + "post_attention_layernorm.weight", {s.hidden}, 1.0f, 0.05f);
    if (full[static_cast<size_t>(i)]) {
      // The hybrid family's output gate comes out of the same product as the queries, hence twice
      // the rows: Tiny has 4 * 32 * 2 = 256, against 128 for plain Qwen3. The loader expects
      // exactly this count.
      w.linear(p + "self_attn.q_proj", s.heads * s.head_dim * (hybrid ? 2 : 1), s.hidden);
      w.linear(p + "self_attn.k_proj", s.kv_heads * s.head_dim, s.hidden);
      w.linear(p + "self_attn.v_proj", s.kv_heads * s.head_dim, s.hidden);
      w.linear(p + "self_attn.o_proj", s.hidden, s.heads * s.head_dim);
      w.vec(p + "self_attn.q_norm.weight", {s.head_dim}, 1.0f, 0.05f);
      w.vec(p + "self_attn.k_norm.weight", {s.head_dim}, 1.0f, 0.05f);
    } else {
      // One projection yields queries, keys and values together, with queries and keys of equal
      // width. For Tiny, kd = 2 * 16 = 32 and vd = 4 * 16 = 64, so cd = 128, which is also the
      // channel count of the convolution.
      int64_t kd = s.lk_heads * s.lk_dim, vd = s.lv_heads * s.lv_dim, cd = 2 * kd + vd;
      std::string a = p + "linear_attn.";
      w.linear(a + "in_proj_qkv", cd, s.hidden);
      w.linear(a + "in_proj_z", vd, s.hidden);
      w.linear(a + "in_proj_b", s.lv_heads, s.hidden);
      w.linear(a + "in_proj_a", s.lv_heads, s.hidden);
      w.linear(a + "out_proj", s.hidden, vd);
      // The trailing 1 matters beyond this tensor: TextModel::load reads it as the sign that norms
      // are ready to multiply. With the kernel size last instead, it would add 1 to the layer,
      // query, key and final norms.
      w.vec(a + "conv1d.weight", {cd, s.conv, 1}, 0.0f, 0.5f);
      w.vec(a + "dt_bias", {s.lv_heads}, 1.0f, 0.1f);
      {
        std::vector<float> alog(static_cast<size_t>(s.lv_heads));
        // Takes the logarithm of a value from 1 upwards, so the result is not negative: a draw of
        // 0 gives 0, and a draw of 1 would give ln 16, about 2.77.
        for (auto& f : alog) f = std::log(1.0f + 15.0f * w.rng().uniform());
        w.tensors().push_back({"", DType::BF16, {s.lv_heads}, to_bytes_bf16(alog)});
        // Pushing straight into the list skips the writer's prefixing, so the full name is built
        // by hand. The prefix must stay equal to the one passed to the WeightWriter constructor
        // above.
        w.tensors().back().name = std::string(nested ? "language_model.model." : "model.") + a + "A_log";
      }
      w.vec(a + "norm.weight", {s.lv_dim}, 1.0f, 0.05f);
    }
    w.linear(p + "mlp.gate_proj", s.inter, s.hidden);
    w.linear(p + "mlp.up_proj", s.inter, s.hidden);
    w.linear(p + "mlp.down_proj", s.hidden, s.inter);
  }
  if (o.vision) {
    // The image encoder in the converted layout: float weights, the patch kernel
    // channels-last, no extra-layer mergers.
    WeightWriter v("vision_tower.", 16, s.group, o.seed + 7);
    // M is the width after 2 x 2 neighbouring patches are joined into one row: 32 * 4 = 128. It
    // goes with the spatial_merge_size of 2 in vision_config.
    const int64_t D = kVision.hidden, M = D * 4;
    // The inner sizes 2, 16, 16 and 3 are the temporal patch, patch height, patch width and colour
    // channels, and must agree with vision_config and preprocessor_config.json.
    v.vec("patch_embed.proj.weight", {D, 2, 16, 16, 3}, 0.0f, 0.02f);
    v.vec("patch_embed.proj.bias", {D}, 0.0f, 0.02f);
    v.vec("pos_embed.weight", {kVision.positions, D}, 0.0f, 0.5f);
    for (int64_t i = 0; i < kVision.depth; ++i) {
      const std::string p = "blocks." + std::to_string(i) + ".";
      for (const char* n : {"norm1", "norm2"}) {
        v.vec(p + n + ".weight", {D}, 1.0f, 0.05f);
        v.vec(p + n + ".bias", {D}, 0.0f, 0.05f);
      }
      // The encoder's linear layers carry a bias with one value per output, unlike the text layers
      // above, which have none.
      auto lin = [&](const std::string& name, int64_t out, int64_t in) {
        v.linear(name, out, in);
        v.vec(name + ".bias", {out}, 0.0f, 0.02f);
      };
      lin(p + "attn.qkv", 3 * D, D);
      lin(p + "attn.proj", D, D);
      lin(p + "mlp.linear_fc1", kVision.inter, D);
      lin(p + "mlp.linear_fc2", D, kVision.inter);
    }
    v.vec("merger.norm.weight", {D}, 1.0f, 0.05f);
    v.vec("merger.norm.bias", {D}, 0.0f, 0.05f);
    v.linear("merger.linear_fc1", M, M);
    v.vec("merger.linear_fc1.bias", {M}, 0.0f, 0.02f);
    // Projects to the text model's width, because image features replace whole embedding rows in
    // the trunk, which copies hidden_size floats per placeholder.
    v.linear("merger.linear_fc2", s.hidden, M);
    v.vec("merger.linear_fc2.bias", {s.hidden}, 0.0f, 0.02f);
    // Both sets of tensors go into a single file, so this has to come before write_safetensors.
    // The entries are moved, leaving v with nothing to use afterwards.
    for (auto& t : v.tensors()) w.tensors().push_back(std::move(t));
  }
  if (auto r = write_safetensors(dir / "model.safetensors", w.tensors()); !r) return r;

  fw::json::Object text;
  text.insert("model_type", arch == Architecture::Qwen3 ? "qwen3" : "qwen3_5_text");
  text.insert("hidden_size", s.hidden);
  text.insert("num_hidden_layers", s.layers);
  text.insert("num_attention_heads", s.heads);
  text.insert("num_key_value_heads", s.kv_heads);
  text.insert("head_dim", s.head_dim);
  text.insert("intermediate_size", s.inter);
  text.insert("vocab_size", s.vocab);
  text.insert("rms_norm_eps", 1e-6);
  text.insert("tie_word_embeddings", s.tie);
  text.insert("eos_token_id", 151645);
  if (hybrid) {
    fw::json::Array types;
    // Built from the same list that chose which tensors to write, so the loader looks for the
    // names each layer really has.
    for (bool f : full) types.emplace_back(f ? "full_attention" : "linear_attention");
    text.insert("layer_types", std::move(types));
    text.insert("linear_num_key_heads", s.lk_heads);
    text.insert("linear_num_value_heads", s.lv_heads);
    text.insert("linear_key_head_dim", s.lk_dim);
    text.insert("linear_value_head_dim", s.lv_dim);
    text.insert("linear_conv_kernel_dim", s.conv);
    fw::json::Object rope;
    rope.insert("rope_type", "default");
    rope.insert("rope_theta", 10000000.0);
    rope.insert("partial_rotary_factor", 0.25);
    if (o.vision) {
      // Rotary frequencies per axis (time, row, column), interleaved.
      const int64_t half = s.head_dim / 8;
      // The three sections must add up to the frequency count, or the loader rejects the config.
      // Tiny has head_dim 32, so half = 4 and the sections are 2, 1, 1; twice their sum is 8,
      // equal to 32 * 0.25 rotary dimensions. Time takes the remainder of the division by three.
      rope.insert("mrope_section", fw::json::Array{fw::json::Value(half - 2 * (half / 3)), fw::json::Value(half / 3),
                                                   fw::json::Value(half / 3)});
      rope.insert("mrope_interleaved", true);
    }
    text.insert("rope_parameters", std::move(rope));
  } else {
    text.insert("rope_theta", 1000000.0);
  }
  fw::json::Object cfg;
  if (nested) {
    cfg.insert("model_type", "qwen3_5");
    cfg.insert("architectures", fw::json::Array{fw::json::Value("Qwen3_5ForConditionalGeneration")});
    cfg.insert("tie_word_embeddings", s.tie);
    // Moves text away; only the other branch touches it again, so later additions to the text
    // settings belong above this point.
    cfg.insert("text_config", std::move(text));
    if (o.vision) {
      fw::json::Object vc;
      vc.insert("model_type", "qwen3_5_vision");
      vc.insert("depth", kVision.depth);
      vc.insert("hidden_size", kVision.hidden);
      vc.insert("hidden_act", "gelu_pytorch_tanh");
      vc.insert("intermediate_size", kVision.inter);
      vc.insert("num_heads", kVision.heads);
      vc.insert("in_channels", 3);
      vc.insert("patch_size", 16);
      vc.insert("temporal_patch_size", 2);
      vc.insert("spatial_merge_size", 2);
      vc.insert("out_hidden_size", s.hidden);
      vc.insert("num_position_embeddings", kVision.positions);
      vc.insert("deepstack_visual_indexes", fw::json::Array{});
      cfg.insert("vision_config", std::move(vc));
      // These ids have to lie below vocab_size, since the trunk refuses tokens outside the
      // vocabulary, and must match the copied tokenizer.
      cfg.insert("image_token_id", 151655);
      cfg.insert("vision_start_token_id", 151652);
      cfg.insert("vision_end_token_id", 151653);
    }
  } else {
    cfg = std::move(text);
  }
  // At 16 bits the block is left out altogether, and read_model_info then reports 16 when the
  // config gives no quantization bits.
  if (o.bits != 16) {
    fw::json::Object q;
    q.insert("group_size", s.group);
    q.insert("bits", o.bits);
    cfg.insert("quantization", std::move(q));
  }
  if (auto r = write_text(dir / "config.json", fw::json::Value(std::move(cfg)).dump()); !r) return r;
  if (o.vision) {
    // A small pixel budget keeps test prompts short: 64 x 64 to 512 x 512 pixels.
    if (auto r = write_text(dir / "preprocessor_config.json",
                            "{\"size\":{\"shortest_edge\":4096,\"longest_edge\":262144},\"patch_size\":16,"
                            "\"temporal_patch_size\":2,\"merge_size\":2,\"image_mean\":[0.5,0.5,0.5],"
                            "\"image_std\":[0.5,0.5,0.5],\"processor_class\":\"Qwen3VLProcessor\"}");
        !r)
      return r;
  }
  // The dimension repeats the text width, which is the length of the vector embed returns.
  // Last-token pooling is also what read_pooling falls back to without this file, so the file
  // makes the choice explicit and exercises the parsing.
  if (o.kind == TestModelKind::Embedding) {
    std::filesystem::create_directories(dir / "1_Pooling", ec);
    if (ec) return fail(kErrIo, "cannot create 1_Pooling");
    if (auto r = write_text(dir / "1_Pooling" / "config.json",
                            "{\"word_embedding_dimension\":" + std::to_string(s.hidden) +
                                ",\"pooling_mode_cls_token\":false,\"pooling_mode_mean_tokens\":false,"
                                "\"pooling_mode_lasttoken\":true,\"include_prompt\":true}");
        !r)
      return r;
  }
  return {};
}

}  // namespace fw::runtime
