// The binder of image/binder.h: the index and shard checks, the checkpoint-name rewriting,
// the config readers, and the two passes over a network's binding code (declare, verify,
// then bind for real).
#include "image/binder.h"

#include <algorithm>
#include <cmath>

#include "json/reader.h"
#include "weights/model_files.h"

namespace fw::runtime::image {
namespace {

std::unexpected<Error> asset(std::string reason) { return fail(kErrImageAssetInvalid, std::move(reason)); }

struct Row {
  std::string_view from, to;
};
// Applied in order, each replacing every occurrence of its left text.
constexpr Row kVaeRows[] = {
    {"conv_norm_out.", "convNormOut."}, {"conv_in.", "convIn."}, {"conv_out.", "convOut."},
    {"down_blocks.", "downBlocks."}, {"up_blocks.", "upBlocks."}, {"mid_block.resnets.0.", "midBlock.0."},
    {"mid_block.attentions.0.", "midBlock.1."}, {"mid_block.resnets.1.", "midBlock.2."}, {"resnets.", "0."},
    {"conv_shortcut.", "convShortcut."}, {"upsamplers.0.conv.", "1.conv."}, {"downsamplers.0.conv.", "1.conv."},
    {"group_norm.", "groupNorm."}, {"to_q.", "toQ."}, {"to_k.", "toK."}, {"to_v.", "toV."}, {"to_out.0.", "toOut."},
    {"to_out.", "toOut."}, {"post_quant_conv.", "postQuantConv."}, {"quant_conv.", "quantConv."},
    {"bn.", "latentBatchNorm."}, {"running_mean", "runningMean"}, {"running_var", "runningVar"},
};
constexpr Row kTransformerRows[] = {
    {"single_transformer_blocks.", "singleTransformerBlocks."}, {"transformer_blocks.", "transformerBlocks."},
    {"attn.to_qkv_mlp_proj.", "attn.toQkvMlp."}, {"attn.to_out.0.", "attn.toOut."}, {"attn.to_out.", "attn.toOut."},
    {"attn.to_q.", "attn.toQ."}, {"attn.to_k.", "attn.toK."}, {"attn.to_v.", "attn.toV."},
    {"attn.add_q_proj.", "attn.addQProj."}, {"attn.add_k_proj.", "attn.addKProj."}, {"attn.add_v_proj.", "attn.addVProj."},
    {"attn.to_add_out.", "attn.toAddOut."}, {"attn.norm_added_q.", "attn.normAddedQ."},
    {"attn.norm_added_k.", "attn.normAddedK."}, {"attn.norm_q.", "attn.normQ."}, {"attn.norm_k.", "attn.normK."},
    {"ff_context.linear_in.", "ffContext.activation.proj."}, {"ff_context.linear_out.", "ffContext.linearOut."},
    {".ff.linear_in.", ".ff.activation.proj."}, {".ff.linear_out.", ".ff.linearOut."}, {"x_embedder.", "xEmbedder."},
    {"context_embedder.", "contextEmbedder."},
    {"time_guidance_embed.linear_1.", "timeGuidanceEmbed.timestepEmbedder.linear1."},
    {"time_guidance_embed.linear_2.", "timeGuidanceEmbed.timestepEmbedder.linear2."},
    {"double_stream_modulation_img.", "doubleStreamModulationImg."},
    {"double_stream_modulation_txt.", "doubleStreamModulationTxt."},
    {"single_stream_modulation.", "singleStreamModulation."}, {"norm_out.", "normOut."}, {"proj_out.", "projOut."},
};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool shard_name_ok(const std::string& name) {
  constexpr std::string_view ext = ".safetensors";
  if (name.size() <= ext.size() || !name.ends_with(ext)) return false;
  return std::all_of(name.begin(), name.end() - static_cast<std::ptrdiff_t>(ext.size()),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string first_eight(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < 8; ++i) out += (i ? "," : "") + v[i];
  return out;
}

bool cancelled(const std::atomic<bool>* c) { return c && c->load(std::memory_order_relaxed); }

}  // namespace

std::string rewrite_key(KeyRewrite table, std::string key) {
  auto apply = [&](const auto& rows) {
    for (const auto& r : rows) replace_all(key, r.from, r.to);
  };
  if (table == KeyRewrite::vae) apply(kVaeRows);
  if (table == KeyRewrite::transformer) apply(kTransformerRows);
  return key;
}

Result<Binder> Binder::open(const std::filesystem::path& dir, KeyRewrite rewrite, const std::atomic<bool>* cancel) {
  if (cancelled(cancel)) return fail(kErrCancelled, "request cancelled");
  std::error_code ec;
  const auto root = std::filesystem::canonical(dir, ec);
  if (ec) return fail(kErrIo, "cannot resolve " + dir.string() + ": " + ec.message());
  auto text = read_model_file(root / "config.json", kMaxConfigFileBytes, kErrBadConfig);
  if (!text) return std::unexpected(text.error());
  auto parsed = fw::json::parse(*text);
  if (!parsed || !parsed->is_object()) return fail(kErrBadConfig, (dir / "config.json").string() + " is not a JSON object");

  // The index: an object of two string maps; any other shape is a decoding failure.
  auto index_text = read_model_file(root / "model.safetensors.index.json", kMaxWeightIndexBytes, kErrIo);
  if (!index_text) return std::unexpected(index_text.error());
  auto index = fw::json::parse(*index_text);
  const fw::json::Value* metadata = index && index->is_object() ? index->get("metadata") : nullptr;
  const fw::json::Value* map = index && index->is_object() ? index->get("weight_map") : nullptr;
  auto string_map = [](const fw::json::Value* v) {
    if (!v || !v->is_object()) return false;
    for (const auto& m : *v->as_object())
      if (!m.value.as_string()) return false;
    return true;
  };
  if (!string_map(metadata) || !string_map(map))
    return fail(kErrBadWeights, "model.safetensors.index.json does not decode as a weight index");
  const auto* level = metadata->get("quantization_level");
  const size_t entries = map->as_object()->size();
  if (!level || *level->as_string() != "4" || entries < 1 || entries > 2000) return asset("weight_index");

  std::map<std::string, std::set<std::string>> by_shard;
  for (const auto& m : *map->as_object()) by_shard[*m.value.as_string()].insert(m.key);
  std::vector<std::string> names;
  std::vector<std::filesystem::path> files;
  for (const auto& [name, keys] : by_shard) {
    names.push_back(name);
    files.push_back(root / name);
  }
  // Shard by shard in the sorted order of their names: the name, where it leads, then the
  // file's own metadata and keys against the index.
  std::set<std::string> seen;
  ShardCheck check;
  check.before = [&](size_t i) -> Result<void> {
    if (cancelled(cancel)) return fail(kErrCancelled, "request cancelled");
    if (!shard_name_ok(names[i])) return asset("weight_shard_path");
    std::error_code e;
    const auto file = std::filesystem::weakly_canonical(files[i], e);
    if (e || file.parent_path() != root) return asset("weight_shard_outside_asset");
    return {};
  };
  check.after = [&](size_t i, const ShardInfo& info) -> Result<void> {
    const auto it = info.metadata.find("quantization_level");
    const std::set<std::string> keys(info.keys.begin(), info.keys.end());
    if (it == info.metadata.end() || it->second != "4" || keys != by_shard[names[i]])
      return asset("weight_shard_index_mismatch");
    for (const auto& k : keys)
      if (!seen.insert(k).second) return asset("weight_duplicate");
    return {};
  };
  auto opened = WeightStore::open_files(files, check);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<WeightStore> store(std::move(*opened));
  Binder b;
  for (const auto& key : seen) {
    std::string path = rewrite_key(rewrite, key);
    if (b.named_.count(path)) return asset("weight_mapping_collision");
    b.named_.emplace(std::move(path), store->find(key));
  }
  b.store_ = std::move(store);
  b.config_ = std::move(*parsed);
  b.dir_ = dir;
  return b;
}

const TensorView* Binder::find(const std::string& name) const {
  auto it = named_.find(name);
  return it == named_.end() ? nullptr : it->second;
}

Result<int64_t> Binder::config_int(const char* key, std::optional<int64_t> fallback) const {
  const auto* v = config_.get(key);
  if (!v || v->is_null()) {
    if (fallback) return *fallback;
    return fail(kErrBadConfig, dir_.filename().string() + "/config.json lacks " + key);
  }
  auto n = v->as_i64();
  if (!n || *n < 0 || *n > (int64_t{1} << 24)) return fail(kErrBadConfig, std::string("unsupported ") + key);
  return *n;
}

Result<double> Binder::config_number(const char* key, std::optional<double> fallback) const {
  const auto* v = config_.get(key);
  if (!v || v->is_null()) {
    if (fallback) return *fallback;
    return fail(kErrBadConfig, dir_.filename().string() + "/config.json lacks " + key);
  }
  auto n = v->as_f64();
  if (!n || !std::isfinite(*n)) return fail(kErrBadConfig, std::string("unsupported ") + key);
  return *n;
}

Result<bool> Binder::config_bool(const char* key, std::optional<bool> fallback) const {
  const auto* v = config_.get(key);
  if (!v || v->is_null()) {
    if (fallback) return *fallback;
    return fail(kErrBadConfig, dir_.filename().string() + "/config.json lacks " + key);
  }
  auto n = v->as_bool();
  if (!n) return fail(kErrBadConfig, std::string("unsupported ") + key);
  return *n;
}

Result<std::vector<int64_t>> Binder::config_ints(const char* key, std::optional<std::vector<int64_t>> fallback) const {
  const auto* v = config_.get(key);
  if (!v || v->is_null()) {
    if (fallback) return *fallback;
    return fail(kErrBadConfig, dir_.filename().string() + "/config.json lacks " + key);
  }
  const auto* a = v->as_array();
  if (!a || a->empty() || a->size() > 64) return fail(kErrBadConfig, std::string("unsupported ") + key);
  std::vector<int64_t> out;
  for (const auto& e : *a) {
    auto n = e.as_i64();
    if (!n || *n <= 0 || *n > (int64_t{1} << 20)) return fail(kErrBadConfig, std::string("unsupported ") + key);
    out.push_back(*n);
  }
  return out;
}

Result<Linear> Binder::linear(const std::string& name, int64_t out, int64_t in, bool bias) {
  Linear l;
  l.m.rows = out;
  l.m.cols = in;
  if (declaring_) {
    linears_.push_back({name, out, in, bias});
    return l;
  }
  // verify() has checked every tensor used below.
  const TensorView* w = find(name + ".weight");
  if (!w) return asset("model_weight_keys missing=" + name + ".weight");
  if (const auto* sc = find(name + ".scales")) {
    const auto* b = find(name + ".biases");
    if (!b) return asset("quantized_weight_missing_" + name);
    l.m.bits = 4;
    l.m.group_size = 64;
    l.m.q = static_cast<const uint32_t*>(w->data);
    l.m.scales = sc->data;
    l.m.biases = b->data;
    l.m.sb_type = FloatType::BF16;
  } else {
    l.m.w = w->data;
    l.m.w_type = w->dtype == DType::F32 ? FloatType::F32 : FloatType::BF16;
  }
  if (bias) {
    auto v = vec(name + ".bias", out);
    if (!v) return std::unexpected(v.error());
    l.bias = std::move(*v);
  }
  return l;
}

Result<std::vector<float>> Binder::vec(const std::string& name, int64_t n) {
  if (declaring_) {
    params_[name] = {n};
    return std::vector<float>(static_cast<size_t>(n));
  }
  const auto* t = find(name);
  if (!t) return asset("model_weight_keys missing=" + name);
  const FloatType ft = t->dtype == DType::F32 ? FloatType::F32 : FloatType::BF16;
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = load_float(ft, t->data, i);
  return v;
}

Result<Conv2d> Binder::conv(const std::string& name, int64_t in, int64_t out, int64_t k, int64_t stride, int64_t padding) {
  if (declaring_) {
    params_[name + ".weight"] = {out, k, k, in};
    params_[name + ".bias"] = {out};
    return Conv2d{};
  }
  const auto* t = find(name + ".weight");
  if (!t) return asset("model_weight_keys missing=" + name + ".weight");
  const FloatType ft = t->dtype == DType::F32 ? FloatType::F32 : FloatType::BF16;
  std::vector<float> w(static_cast<size_t>(t->numel()));
  for (int64_t i = 0; i < t->numel(); ++i) w[static_cast<size_t>(i)] = load_float(ft, t->data, i);
  auto b = vec(name + ".bias", out);
  if (!b) return std::unexpected(b.error());
  return make_conv(in, out, k, stride, padding, w, std::move(*b));
}

Result<void> Binder::verify() {
  // The shapes the network's parameters have, quantised layers in their packed form; the
  // keys that must hold floats.
  std::map<std::string, std::vector<int64_t>> expected;
  std::set<std::string> floats;
  // Quantised triples where the network has a norm or a convolution: only linear layers and
  // embeddings can be quantised.
  for (const auto& [name, shape] : params_) {
    if (!name.ends_with(".weight")) continue;
    const std::string p = name.substr(0, name.size() - 7);
    if (!named_.count(p + ".scales")) continue;
    const auto* w = find(p + ".weight");
    if (!w || !named_.count(p + ".biases") || w->dtype != DType::U32) return asset("quantized_weight_missing_" + p);
    return asset("quantized_module_" + p);
  }
  for (const auto& l : linears_) {
    const std::string& p = l.path;
    if (named_.count(p + ".scales")) {
      const auto* w = find(p + ".weight");
      const auto* b = find(p + ".biases");
      if (!w || !named_.count(p + ".biases") || w->dtype != DType::U32) return asset("quantized_weight_missing_" + p);
      const auto* sc = find(p + ".scales");
      const std::vector<int64_t> groups{l.out, l.in / 64};
      if (l.in % 64 || w->shape != std::vector<int64_t>{l.out, l.in / 8} || !sc || !b || sc->shape != groups ||
          b->shape != groups || sc->dtype != DType::BF16 || b->dtype != DType::BF16)
        return asset("quantized_shape_" + p);
      const bool has_bias = named_.count(p + ".bias") != 0;
      const auto* bv = find(p + ".bias");
      if (l.bias != has_bias || (l.bias && (!bv || bv->shape != std::vector<int64_t>{l.out})))
        return asset("linear_bias_" + p);
      expected[p + ".weight"] = {l.out, l.in / 8};
      expected[p + ".scales"] = groups;
      expected[p + ".biases"] = groups;
    } else {
      expected[p + ".weight"] = {l.out, l.in};
      floats.insert(p + ".weight");
    }
    if (l.bias) {
      expected[p + ".bias"] = {l.out};
      floats.insert(p + ".bias");
    }
  }
  for (const auto& [name, shape] : params_) {
    expected[name] = shape;
    floats.insert(name);
  }
  for (const auto& name : allowed_)
    if (const auto it = named_.find(name); it != named_.end() && !expected.count(name))
      expected[name] = it->second ? it->second->shape : std::vector<int64_t>{};

  std::vector<std::string> missing, unused;
  for (const auto& [name, shape] : expected)
    if (!named_.count(name)) missing.push_back(name);
  for (const auto& [name, t] : named_)
    if (!expected.count(name)) unused.push_back(name);
  if (!missing.empty() || !unused.empty())
    return asset("model_weight_keys missing=" + first_eight(missing) + " unused=" + first_eight(unused));

  for (const auto& [name, t] : named_) {
    const bool type_ok = t && (t->dtype == DType::U32 || t->dtype == DType::BF16 || t->dtype == DType::F32) &&
                         (!floats.count(name) || t->dtype != DType::U32);
    if (!type_ok || (!allowed_.count(name) && t->shape != expected[name])) return asset("model_weight_shape_" + name);
  }
  declaring_ = false;
  return {};
}

}  // namespace fw::runtime::image
