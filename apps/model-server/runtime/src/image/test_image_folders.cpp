// Writes the image test folders of image/test_image_folders.h: the shapes of each network,
// random weights under the checkpoint names the binder expects, each network's config.json
// and sharded safetensors set, and the tokenizer files copied beside them.
#include "image/test_image_folders.h"

#include <fstream>
#include <map>

#include "json/value.h"
#include "weights/test_weights.h"

namespace fw::runtime::image {
namespace {

// Builds a complete image model folder out of random numbers. The entry point picks a set of
// sizes, copies the tokenizer, then handles the three networks one after another: the small
// helpers queue named tensors in a WeightWriter, a config object is filled from the same sizes,
// and write_component puts both on disk. Names, shapes and config values have to agree with one
// another, because a loader checks the tensors against the sizes it reads from the config. The
// first failure is returned at once, and what was written before it stays on disk.
Result<void> write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) return fail(kErrIo, "cannot write " + p.string());
  return {};
}

// config.json, the index and one shard.
Result<void> write_component(const std::filesystem::path& dir, fw::json::Object config, const std::vector<TensorToWrite>& tensors,
                             int bits) {
  // A folder that is already there is no error, so a model can be written over an earlier one.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(kErrIo, "cannot create " + dir.string() + ": " + ec.message());
  if (auto r = write_text(dir / "config.json", fw::json::Value(std::move(config)).dump()); !r) return r;
  // The published sets mark every component 4-bit, also where no layer is quantised.
  (void)bits;
  const std::string level = "4";
  if (auto r = write_safetensors(dir / "0.safetensors", tensors, {{"quantization_level", level}}); !r) return r;
  fw::json::Object meta, map;
  meta.insert("quantization_level", level);
  for (const auto& t : tensors) map.insert(t.name, "0.safetensors");
  fw::json::Object index;
  index.insert("metadata", std::move(meta));
  index.insert("weight_map", std::move(map));
  return write_text(dir / "model.safetensors.index.json", fw::json::Value(std::move(index)).dump());
}

fw::json::Array ints(const std::vector<int64_t>& v) {
  fw::json::Array a;
  for (auto x : v) a.emplace_back(static_cast<long long>(x));
  return a;
}

// The values are filled in by position in shapes_for, so a field added or moved here must be added
// or moved in both lists there.
struct Shapes {
  int64_t text_hidden, text_layers, text_heads, text_kv, text_head_dim, text_inter;
  int64_t heads, head_dim, double_layers, single_layers;
  std::vector<int64_t> axes;
  std::vector<int64_t> vae_channels;
  int64_t vae_layers, vae_groups;
};

Shapes shapes_for(ImageTestShape s) {
  // The sizes depend on each other. In both shapes the text heads times their head width give
  // text_hidden (2 * 32 = 64, 8 * 80 = 640), the axes add up to head_dim (4 * 8 = 32, 4 * 32 =
  // 128), and vae_groups divides each channel count.
  if (s == ImageTestShape::Tiny) return {64, 28, 2, 1, 32, 128, 2, 32, 1, 2, {8, 8, 8, 8}, {8, 16, 16, 16}, 1, 4};
  return {640, 36, 8, 2, 80, 2432, 6, 128, 5, 20, {32, 32, 32, 32}, {32, 64, 128, 128}, 2, 32};
}

// w.linear is called without a bias, so layers that carry one get it here as a separate vector of
// the output width.
void linear_bias(WeightWriter& w, const std::string& name, int64_t out, int64_t in) {
  w.linear(name, out, in);
  w.vec(name + ".bias", {out}, 0.0f, 0.02f);
}

void conv(WeightWriter& w, const std::string& name, int64_t in, int64_t out, int64_t k) {
  // The kernel is stored as output, height, width, input. The spread shrinks with the number of
  // inputs to one output so that activations keep a moderate size through many layers: a 3 by 3
  // kernel over 8 channels gets 1 / sqrt(72), about 0.118.
  w.vec(name + ".weight", {out, k, k, in}, 0.0f, 1.0f / std::sqrt(static_cast<float>(k * k * in)));
  w.vec(name + ".bias", {out}, 0.0f, 0.02f);
}

void norm(WeightWriter& w, const std::string& name, int64_t c) {
  w.vec(name + ".weight", {c}, 1.0f, 0.05f);
  w.vec(name + ".bias", {c}, 0.0f, 0.05f);
}

void resnet(WeightWriter& w, const std::string& p, int64_t in, int64_t out) {
  norm(w, p + "norm1", in);
  conv(w, p + "conv1", in, out, 3);
  norm(w, p + "norm2", out);
  conv(w, p + "conv2", out, out, 3);
  // The 1 by 1 shortcut exists just where the width changes, since otherwise the input can be
  // added as it is. In the Tiny encoder that is one place, the step from 8 to 16 channels.
  if (in != out) conv(w, p + "conv_shortcut", in, out, 1);
}

// The width stays at c throughout, so neither resnet gets a shortcut.
void mid(WeightWriter& w, const std::string& p, int64_t c) {
  resnet(w, p + "resnets.0.", c, c);
  norm(w, p + "attentions.0.group_norm", c);
  for (const char* n : {"to_q", "to_k", "to_v", "to_out.0"}) linear_bias(w, p + "attentions.0." + n, c, c);
  resnet(w, p + "resnets.1.", c, c);
}

}  // namespace

// Each network is built in its own scope, so its tensors are freed before the next one is
// generated; the Quarter embedding alone is 151936 * 640 floats, about 389 MB. The seeds are
// o.seed, o.seed + 1 and o.seed + 2, which gives each network its own random sequence and makes a
// folder repeatable from its options.
Result<void> write_image_test_model(const std::filesystem::path& dir, const ImageTestModelOptions& o) {
  // The image loader reads 4-bit layers (groups of 64) and float ones, nothing else.
  if (o.bits != 4 && o.bits != 16) return fail(kErrInvalidInput, "image weights are 4 or 16 bits");
  const Shapes s = shapes_for(o.shape);
  const int group = 64;
  std::error_code ec;
  std::filesystem::create_directories(dir / "tokenizer", ec);
  if (ec) return fail(kErrIo, "cannot create " + dir.string() + ": " + ec.message());
  for (const char* f : {"tokenizer.json", "tokenizer_config.json"}) {
    std::filesystem::copy_file(o.tokenizer_dir / f, dir / "tokenizer" / f, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail(kErrIo, std::string("cannot copy ") + f + ": " + ec.message());
  }

  // Text encoder: the module paths are the checkpoint's names.
  {
    constexpr int64_t kVocab = 151936;
    WeightWriter w("", o.bits, group, o.seed);
    // qd is the width of all query heads together, kvd that of the fewer key/value heads: 64 and
    // 32 for Tiny, 640 and 160 for Quarter.
    const int64_t D = s.text_hidden, qd = s.text_heads * s.text_head_dim, kvd = s.text_kv * s.text_head_dim;
    {
      std::vector<float> e(static_cast<size_t>(kVocab * D));
      for (auto& f : e) f = w.rng().normal() * 0.5f;
      w.add_matrix("embed_tokens", kVocab, D, e);
    }
    for (int64_t i = 0; i < s.text_layers; ++i) {
      const std::string p = "layers." + std::to_string(i) + ".";
      // The sizes are given as output first, then input, the reverse of the order conv takes.
      w.linear(p + "self_attn.q_proj", qd, D);
      w.linear(p + "self_attn.k_proj", kvd, D);
      w.linear(p + "self_attn.v_proj", kvd, D);
      w.linear(p + "self_attn.o_proj", D, qd);
      w.vec(p + "self_attn.q_norm.weight", {s.text_head_dim}, 1.0f, 0.05f);
      w.vec(p + "self_attn.k_norm.weight", {s.text_head_dim}, 1.0f, 0.05f);
      w.linear(p + "mlp.gate_proj", s.text_inter, D);
      w.linear(p + "mlp.up_proj", s.text_inter, D);
      w.linear(p + "mlp.down_proj", D, s.text_inter);
      w.vec(p + "input_layernorm.weight", {D}, 1.0f, 0.05f);
      w.vec(p + "post_attention_layernorm.weight", {D}, 1.0f, 0.05f);
    }
    w.vec("norm.weight", {D}, 1.0f, 0.05f);
    fw::json::Object c;
    c.insert("architectures", fw::json::Array{fw::json::Value("Qwen3ForCausalLM")});
    c.insert("model_type", "qwen3");
    // These sizes are what TextEncoder::load reads back and binds the tensors by, so they come
    // from the same variables as the shapes above.
    c.insert("hidden_size", D);
    c.insert("num_hidden_layers", s.text_layers);
    c.insert("num_attention_heads", s.text_heads);
    c.insert("num_key_value_heads", s.text_kv);
    c.insert("head_dim", s.text_head_dim);
    c.insert("intermediate_size", s.text_inter);
    c.insert("vocab_size", kVocab);
    c.insert("rms_norm_eps", 1e-6);
    c.insert("rope_theta", 1000000.0);
    c.insert("max_position_embeddings", 40960);
    if (auto r = write_component(dir / "text_encoder", std::move(c), w.tensors(), o.bits); !r) return r;
  }

  // Transformer.
  {
    WeightWriter w("", o.bits, group, o.seed + 1);
    // joint is three text widths because TextEncoder::encode joins three hidden states for each
    // token: 192 for Tiny. The factor in mlp has to match the mlp_ratio written below.
    const int64_t D = s.heads * s.head_dim, mlp = 3 * D, joint = 3 * s.text_hidden, hd = s.head_dim;
    w.linear("x_embedder", D, 128);
    w.linear("context_embedder", D, joint);
    w.linear("time_guidance_embed.linear_1", D, 256);
    w.linear("time_guidance_embed.linear_2", D, D);
    w.linear("double_stream_modulation_img.linear", 6 * D, D);
    w.linear("double_stream_modulation_txt.linear", 6 * D, D);
    w.linear("single_stream_modulation.linear", 3 * D, D);
    for (int64_t i = 0; i < s.double_layers; ++i) {
      const std::string p = "transformer_blocks." + std::to_string(i) + ".";
      for (const char* n : {"attn.to_q", "attn.to_k", "attn.to_v", "attn.add_q_proj", "attn.add_k_proj", "attn.add_v_proj",
                            "attn.to_out.0", "attn.to_add_out"})
        w.linear(p + n, D, D);
      for (const char* n : {"attn.norm_q", "attn.norm_k", "attn.norm_added_q", "attn.norm_added_k"})
        w.vec(p + n + ".weight", {hd}, 1.0f, 0.05f);
      for (const char* ff : {"ff", "ff_context"}) {
        // The first layer puts out twice the width the second takes in, as a gated unit does,
        // where one half multiplies the other. For Tiny that is 384 against 192.
        w.linear(p + ff + ".linear_in", 2 * mlp, D);
        w.linear(p + ff + ".linear_out", D, mlp);
      }
    }
    for (int64_t i = 0; i < s.single_layers; ++i) {
      const std::string p = "single_transformer_blocks." + std::to_string(i) + ".";
      // One fused layer yields query, key, value and the doubled feed-forward input together, and
      // its partner takes the attention result beside the gated half. With D = 64 and mlp = 192
      // the widths are 576 out and 256 in.
      w.linear(p + "attn.to_qkv_mlp_proj", 3 * D + 2 * mlp, D);
      w.linear(p + "attn.to_out", D, D + mlp);
      w.vec(p + "attn.norm_q.weight", {hd}, 1.0f, 0.05f);
      w.vec(p + "attn.norm_k.weight", {hd}, 1.0f, 0.05f);
    }
    w.linear("norm_out.linear", 2 * D, D);
    w.linear("proj_out", 128, D);
    fw::json::Object c;
    c.insert("_class_name", "Flux2Transformer2DModel");
    c.insert("patch_size", 1);
    c.insert("in_channels", 128);
    c.insert("out_channels", fw::json::Value());
    c.insert("num_layers", s.double_layers);
    c.insert("num_single_layers", s.single_layers);
    c.insert("attention_head_dim", hd);
    c.insert("num_attention_heads", s.heads);
    c.insert("joint_attention_dim", joint);
    c.insert("timestep_guidance_channels", 256);
    c.insert("mlp_ratio", 3.0);
    c.insert("axes_dims_rope", ints(s.axes));
    c.insert("rope_theta", 2000);
    c.insert("guidance_embeds", false);
    if (auto r = write_component(dir / "transformer", std::move(c), w.tensors(), o.bits); !r) return r;
  }

  // Autoencoder: convolutions and norms in bf16; the attention's linear layers quantised when
  // their width allows whole groups.
  {
    const auto& ch = s.vae_channels;
    // Tiny ends at 16 channels, which does not fill a group of 64, so its autoencoder is written
    // at 16 bits even when 4 are asked for. Quarter ends at 128, two whole groups, and follows the
    // option.
    const int bits = ch.back() % group == 0 ? o.bits : 16;
    WeightWriter w("", bits, group, o.seed + 2);
    const int64_t n = static_cast<int64_t>(ch.size()), L = 32;
    conv(w, "encoder.conv_in", 3, ch[0], 3);
    int64_t prev = ch[0];
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < s.vae_layers; ++j) {
        // prev carries the width across blocks, so just the first resnet of a block can change it.
        resnet(w, "encoder.down_blocks." + std::to_string(i) + ".resnets." + std::to_string(j) + ".", prev, ch[static_cast<size_t>(i)]);
        prev = ch[static_cast<size_t>(i)];
      }
      // The last block has no downsampler: four blocks halve the picture three times, a factor of
      // 8 a side.
      if (i + 1 < n) conv(w, "encoder.down_blocks." + std::to_string(i) + ".downsamplers.0.conv", prev, prev, 3);
    }
    mid(w, "encoder.mid_block.", ch.back());
    norm(w, "encoder.conv_norm_out", ch.back());
    // Twice the latent channels come out, as a mean and a log-variance for each; the decoder takes
    // L.
    conv(w, "encoder.conv_out", ch.back(), 2 * L, 3);
    conv(w, "decoder.conv_in", L, ch.back(), 3);
    mid(w, "decoder.mid_block.", ch.back());
    prev = ch.back();
    for (int64_t i = 0; i < n; ++i) {
      // The decoder walks the channel list backwards, for Tiny 16, 16, 16, 8.
      const int64_t out = ch[static_cast<size_t>(n - 1 - i)];
      // The bound is inclusive, so a decoder block has one resnet more than an encoder block.
      for (int64_t j = 0; j <= s.vae_layers; ++j) {
        resnet(w, "decoder.up_blocks." + std::to_string(i) + ".resnets." + std::to_string(j) + ".", prev, out);
        prev = out;
      }
      if (i + 1 < n) conv(w, "decoder.up_blocks." + std::to_string(i) + ".upsamplers.0.conv", out, out, 3);
    }
    norm(w, "decoder.conv_norm_out", ch[0]);
    conv(w, "decoder.conv_out", ch[0], 3, 3);
    conv(w, "quant_conv", 2 * L, 2 * L, 1);
    conv(w, "post_quant_conv", L, L, 1);
    // The statistics cover latents folded in 2 by 2 patches: 32 * 4 = 128 channels, the
    // transformer's in_channels.
    w.vec("bn.running_mean", {L * 4}, 0.0f, 0.1f);
    {
      std::vector<float> var(static_cast<size_t>(L * 4));
      // A variance must be positive, so this is a uniform draw raised by 0.5 and not one centred
      // on zero like the mean.
      for (auto& f : var) f = 0.5f + w.rng().uniform();
      w.tensors().push_back({"bn.running_var", DType::BF16, {L * 4}, to_bytes_bf16(var)});
    }
    fw::json::Object c;
    c.insert("_class_name", "AutoencoderKLFlux2");
    c.insert("in_channels", 3);
    c.insert("out_channels", 3);
    c.insert("latent_channels", L);
    c.insert("block_out_channels", ints(ch));
    c.insert("layers_per_block", s.vae_layers);
    c.insert("norm_num_groups", s.vae_groups);
    c.insert("act_fn", "silu");
    c.insert("patch_size", ints({2, 2}));
    c.insert("scaling_factor", 1.0);
    c.insert("use_batch_norm", true);
    // The local bits is passed on, which may differ from o.bits.
    if (auto r = write_component(dir / "vae", std::move(c), w.tensors(), bits); !r) return r;
  }
  return {};
}

}  // namespace fw::runtime::image
