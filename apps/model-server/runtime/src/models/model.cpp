// The text models: configuration, weight binding and the forward pass of the dense Qwen3
// model and the hybrid Qwen3.5 model (full-attention layers with gated output and partial
// rotary embedding, mixed with gated delta-net linear-attention layers), plus the layer
// caches and the embedding model built on the same trunk.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <map>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "json/reader.h"
#include "tensor/kernels.h"
#include "tensor/memory.h"
#include "weights/model_files.h"
#include "model_runtime/runtime.h"
#include "weights/safetensors.h"
#include "tensor/threads.h"

namespace fw::runtime {

std::optional<Architecture> architecture_for_model_type(std::string_view t) {
  // The one list of accepted family names.
  if (t == "qwen3") return Architecture::Qwen3;
  if (t == "qwen3_5_text") return Architecture::Qwen35Text;
  if (t == "qwen3_5") return Architecture::Qwen35;
  return std::nullopt;
}

bool is_qwen35_family(Architecture a) { return a == Architecture::Qwen35Text || a == Architecture::Qwen35; }

int64_t trim_cache(CacheList& cache, int64_t n) {
  for (const auto& l : cache)
    if (!l->trimmable()) return 0;
  int64_t removed = n;
  for (auto& l : cache) removed = std::min(removed, l->trim(n));
  return cache.empty() ? 0 : removed;
}

CacheList copy_cache(const CacheList& cache) {
  CacheList out;
  out.reserve(cache.size());
  for (const auto& l : cache) out.push_back(l->copy());
  return out;
}

namespace {

// ---------------------------------------------------------------------------------------
// Configuration.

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

Result<fw::json::Value> parse_config_text(const std::filesystem::path& p, const std::string& text) {
  auto v = fw::json::parse(text);
  if (!v) return fail(kErrBadConfig, p.filename().string() + ": " + v.error().to_string());
  return std::move(*v);
}

Result<fw::json::Value> read_json_file(const std::filesystem::path& p, std::string_view unreadable_code) {
  auto text = read_model_file(p, kMaxConfigFileBytes, unreadable_code);
  if (!text) return std::unexpected(text.error());
  return parse_config_text(p, *text);
}

Result<Config> read_config(const std::filesystem::path& dir) {
  Config c;
  auto root = read_json_file(dir / "config.json", kErrIo);
  if (!root) return std::unexpected(root.error());
  c.root = std::move(*root);
  if (!c.root.is_object()) return fail(kErrBadConfig, "config.json is not an object");
  const auto* mt = c.root.get("model_type");
  if (!mt || !mt->as_string()) return fail(kErrBadConfig, "config.json has no model_type");
  c.model_type = *mt->as_string();
  auto arch = architecture_for_model_type(c.model_type);
  if (!arch) return fail(kErrUnsupportedModel, "model type \"" + c.model_type + "\" is not supported");
  c.arch = *arch;
  const fw::json::Value* tc = c.root.get("text_config");
  if (tc && !tc->is_object()) tc = nullptr;
  auto get = [&](std::string_view k) -> const fw::json::Value* {
    if (tc) {
      if (const auto* v = tc->get(k)) return v;
    }
    return c.root.get(k);
  };
  auto get_int = [&](std::string_view k, int64_t def, bool required) -> Result<int64_t> {
    const auto* v = get(k);
    if (!v || v->is_null()) {
      if (required) return fail(kErrBadConfig, "config.json lacks " + std::string(k));
      return def;
    }
    auto n = v->as_i64();
    if (!n || *n < 0 || *n > (int64_t{1} << 31)) return fail(kErrBadConfig, "config.json: bad " + std::string(k));
    return *n;
  };
  auto get_float = [&](const fw::json::Value* obj, std::string_view k, float def) -> float {
    const auto* v = obj ? obj->get(k) : nullptr;
    if (!v) return def;
    auto d = v->as_f64();
    return d ? static_cast<float>(*d) : def;
  };
#define READ_INT(field, key, def, req)            \
  {                                               \
    auto r_ = get_int(key, def, req);             \
    if (!r_) return std::unexpected(r_.error());  \
    c.field = *r_;                                \
  }
  READ_INT(hidden, "hidden_size", 0, true);
  READ_INT(layers, "num_hidden_layers", 0, true);
  READ_INT(heads, "num_attention_heads", 0, true);
  READ_INT(kv_heads, "num_key_value_heads", c.heads, false);
  READ_INT(inter, "intermediate_size", 0, true);
  READ_INT(vocab, "vocab_size", 0, true);
  READ_INT(head_dim, "head_dim", c.heads ? c.hidden / c.heads : 0, false);
  if (c.hidden <= 0 || c.layers <= 0 || c.heads <= 0 || c.kv_heads <= 0 || c.head_dim <= 0 || c.inter <= 0 ||
      c.vocab <= 0 || c.heads % c.kv_heads != 0 || c.head_dim % 2 != 0 || c.head_dim > 1024)
    return fail(kErrBadConfig, "config.json: inconsistent dimensions");
  if (const auto* ne = get("num_experts"); ne && ne->as_i64().value_or(0) > 0)
    return fail(kErrUnsupportedModel, "mixture-of-experts layers are not supported");
  const auto* eps = get("rms_norm_eps");
  if (eps && eps->as_f64()) c.eps = static_cast<float>(*eps->as_f64());
  const fw::json::Value* rp = get("rope_parameters");
  if (!rp || !rp->is_object()) rp = nullptr;
  {
    const auto* th = get("rope_theta");
    c.rope_theta = th && th->as_f64() ? static_cast<float>(*th->as_f64()) : get_float(rp, "rope_theta", 1e6f);
    const auto* pr = get("partial_rotary_factor");
    c.partial_rotary = pr && pr->as_f64() ? static_cast<float>(*pr->as_f64()) : get_float(rp, "partial_rotary_factor", 1.0f);
    if (!(c.partial_rotary > 0.f && c.partial_rotary <= 1.f)) return fail(kErrBadConfig, "config.json: bad partial_rotary_factor");
    const fw::json::Value* rs = rp ? rp : get("rope_scaling");
    if (rs && rs->is_object()) {
      if (const auto* ms = rs->get("mrope_section"); ms && !ms->is_null()) {
        const auto* a = ms->as_array();
        if (!a || a->empty() || a->size() > 4) return fail(kErrBadConfig, "config.json: bad mrope_section");
        for (const auto& e : *a) {
          auto n = e.as_i64();
          if (!n || *n < 0 || *n > 1024) return fail(kErrBadConfig, "config.json: bad mrope_section");
          c.mrope_section.push_back(*n);
        }
        while (c.mrope_section.size() > 3 && c.mrope_section.back() == 0) c.mrope_section.pop_back();
        if (c.mrope_section.size() != 3) return fail(kErrBadConfig, "config.json: bad mrope_section");
        if (const auto* il = rs->get("mrope_interleaved"); il && !il->is_null()) {
          auto b = il->as_bool();
          if (!b) return fail(kErrBadConfig, "config.json: bad mrope_interleaved");
          c.mrope_interleaved = *b;
        }
      }
    }
  }
  {
    const auto* t = get("tie_word_embeddings");
    c.tie = t && t->as_bool().value_or(false);
  }
  c.full_attention.assign(static_cast<size_t>(c.layers), true);
  if (is_qwen35_family(c.arch)) {
    READ_INT(lin_k_heads, "linear_num_key_heads", 16, false);
    READ_INT(lin_v_heads, "linear_num_value_heads", 32, false);
    READ_INT(lin_k_dim, "linear_key_head_dim", 128, false);
    READ_INT(lin_v_dim, "linear_value_head_dim", 128, false);
    READ_INT(conv_kernel, "linear_conv_kernel_dim", 4, false);
    if (c.lin_k_heads <= 0 || c.lin_v_heads <= 0 || c.lin_v_heads % c.lin_k_heads != 0 || c.lin_k_dim <= 0 ||
        c.lin_v_dim <= 0 || c.lin_v_dim > 1024 || c.conv_kernel < 1 || c.conv_kernel > 16)
      return fail(kErrBadConfig, "config.json: inconsistent linear-attention dimensions");
    const auto* lt = get("layer_types");
    if (lt && lt->as_array()) {
      if (lt->as_array()->size() != static_cast<size_t>(c.layers)) return fail(kErrBadConfig, "config.json: layer_types length differs from num_hidden_layers");
      for (size_t i = 0; i < lt->as_array()->size(); ++i) {
        const auto* s = (*lt->as_array())[i].as_string();
        if (!s || (*s != "full_attention" && *s != "linear_attention")) return fail(kErrBadConfig, "config.json: unknown layer type");
        c.full_attention[i] = *s == "full_attention";
      }
    } else {
      int64_t interval;
      READ_INT(conv_kernel, "linear_conv_kernel_dim", 4, false);
      auto r = get_int("full_attention_interval", 4, false);
      if (!r || *r <= 0) return fail(kErrBadConfig, "config.json: bad full_attention_interval");
      interval = *r;
      for (int64_t i = 0; i < c.layers; ++i) c.full_attention[static_cast<size_t>(i)] = (i + 1) % interval == 0;
    }
  }
#undef READ_INT
  const fw::json::Value* q = c.root.get("quantization");
  if (!q || !q->is_object()) q = c.root.get("quantization_config");
  if (q && q->is_object()) {
    c.quantization = q;
    auto number = [&](const char* key) -> Result<int64_t> {
      const auto* v = q->get(key);
      if (!v || v->is_null()) return 0;
      auto n = v->as_i64();
      if (n && *n >= 0 && *n <= INT32_MAX) return *n;
      return fail(kErrBadConfig, std::string("config.json: unsupported quantization ") + key + " " + v->dump());
    };
    auto bits = number("bits");
    if (!bits) return std::unexpected(bits.error());
    auto group = number("group_size");
    if (!group) return std::unexpected(group.error());
    c.quant_bits = *bits;
    c.quant_group = *group;
  }
  if (const auto* e = get("eos_token_id")) {
    if (auto n = e->as_i64()) c.eos.push_back(static_cast<int32_t>(*n));
    if (const auto* a = e->as_array())
      for (const auto& x : *a)
        if (auto n = x.as_i64()) c.eos.push_back(static_cast<int32_t>(*n));
  }
  return c;
}

// ---------------------------------------------------------------------------------------
// Weights.

std::string canonical_name(const std::string& n) {
  static const char* prefixes[] = {"model.language_model.", "language_model.model.", "language_model.", "model."};
  for (const char* p : prefixes) {
    size_t len = std::strlen(p);
    if (n.compare(0, len, p) == 0) return n.substr(len);
  }
  return n;
}

// Quantised matrices repacked at load for the kernels (see pack_tiles), counted as memory
// the runtime holds as they are placed.
class PackedRun {
 public:
  // Runs of 2 MiB or more sit on 2 MiB bounds with huge pages advised: a kernel streams the
  // whole run, and with 4 KiB pages every 4 KiB costs a page walk and stops the hardware's
  // prefetching. Smaller matrices (most of a small model's) share such runs for the same
  // reason: see Binder::pack.
  static constexpr size_t kHuge = size_t{2} << 20;
  explicit PackedRun(size_t capacity) {
    const size_t align = capacity >= kHuge ? kHuge : 64;
    cap_ = (capacity + align - 1) / align * align;
    p_ = static_cast<uint8_t*>(std::aligned_alloc(align, cap_));
    if (!p_) throw std::bad_alloc();
    if (align == kHuge) ::madvise(p_, cap_, MADV_HUGEPAGE);
  }
  PackedRun(PackedRun&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), cap_(std::exchange(o.cap_, 0)), used_(std::exchange(o.used_, 0)) {}
  PackedRun(const PackedRun&) = delete;
  PackedRun& operator=(const PackedRun&) = delete;
  PackedRun& operator=(PackedRun&&) = delete;
  ~PackedRun() {
    if (!p_) return;
    std::free(p_);
    account_mapped(-static_cast<int64_t>(used_));
  }
  // n more bytes of the run (64-byte aligned), or null when they do not fit.
  uint8_t* take(size_t n) {
    const size_t at = (used_ + 63) / 64 * 64;
    if (at + n > cap_) return nullptr;
    account_mapped(static_cast<int64_t>(at + n - used_));
    used_ = at + n;
    return p_ + at;
  }

 private:
  uint8_t* p_ = nullptr;
  size_t cap_ = 0, used_ = 0;
};

struct Binder {
  const WeightStore& store;
  const Config& cfg;
  std::map<std::string, const TensorView*> byname;
  size_t bytes_bound = 0;
  std::vector<PackedRun>* packs = nullptr;  // where repacked matrices are kept, if anywhere

  // The kernels' packed form of m, kept in packs (nothing when the kernels would not read it).
  // A matrix under 2 MiB goes into the latest shared run while it has room, else into a new
  // one (2 MiB at first, doubling up to kMostShared), so that it streams from huge pages too;
  // a larger matrix has a run of its own.
  static constexpr size_t kMostShared = size_t{16} << 20;
  size_t shared = SIZE_MAX;  // index in packs of the latest shared run
  size_t shared_cap = 0;
  void pack(Matrix& m) {
    const size_t n = tiled_bytes(m);
    if (!packs || !n) return;
    uint8_t* at = nullptr;
    if (n < PackedRun::kHuge) {
      if (shared < packs->size()) at = (*packs)[shared].take(n);
      if (!at) {
        shared_cap = std::min(kMostShared, std::max(PackedRun::kHuge, shared_cap * 2));
        shared = packs->size();
        at = packs->emplace_back(shared_cap).take(n);
      }
    } else {
      at = packs->emplace_back(n).take(n);
    }
    pack_tiles(m, at);
    m.tiles = at;
  }

  Binder(const WeightStore& s, const Config& c) : store(s), cfg(c) {
    for (const auto& [k, v] : s.tensors()) {
      if (k.starts_with("model.visual.") || k.starts_with("visual.") || k.starts_with("vision_tower.") || k.starts_with("mtp.")) continue;
      byname[canonical_name(k)] = &v;
    }
  }

  const TensorView* find(const std::string& n) const {
    auto it = byname.find(n);
    return it == byname.end() ? nullptr : it->second;
  }

  static std::optional<FloatType> float_type(DType d) {
    if (d == DType::F32) return FloatType::F32;
    if (d == DType::F16) return FloatType::F16;
    if (d == DType::BF16) return FloatType::BF16;
    return std::nullopt;
  }

  // Quantisation parameters of one module: a per-module entry in "quantization" wins. A
  // value that is not an integer is refused as written.
  Result<std::pair<int64_t, int64_t>> quant_for(const std::string& module) const {
    int64_t bits = cfg.quant_bits, group = cfg.quant_group;
    if (cfg.quantization) {
      for (const char* pre : {"model.", "language_model.model.", "model.language_model.", ""}) {
        const auto* o = cfg.quantization->get(std::string(pre) + module);
        if (o && o->is_object()) {
          for (auto [key, field] : {std::pair<const char*, int64_t*>{"bits", &bits}, {"group_size", &group}}) {
            const auto* v = o->get(key);
            if (!v) continue;
            auto n = v->as_i64();
            if (!n) return fail(kErrBadWeights, module + ": unsupported quantisation " + key + " " + v->dump());
            *field = *n;
          }
        }
      }
    }
    return std::pair{bits, group};
  }

  Result<Matrix> matrix(const std::string& module, int64_t rows, int64_t cols, bool packed = true) {
    const auto* w = find(module + ".weight");
    if (!w) return fail(kErrBadWeights, "missing weight " + module + ".weight");
    Matrix m;
    m.rows = rows;
    m.cols = cols;
    const auto* s = find(module + ".scales");
    if (s) {
      const auto* b = find(module + ".biases");
      auto quant = quant_for(module);
      if (!quant) return std::unexpected(quant.error());
      auto [bits, group] = *quant;
      if (!b) return fail(kErrBadWeights, module + ": scales without biases");
      if (bits != 4 && bits != 8) return fail(kErrBadWeights, module + ": unsupported quantisation bits " + std::to_string(bits));
      if (group <= 0 || group % 32 != 0 || cols % group != 0 || cols / group > kMaxQuantGroups) return fail(kErrBadWeights, module + ": unsupported group size " + std::to_string(group));
      auto st = float_type(s->dtype);
      if (w->dtype != DType::U32 || !st || b->dtype != s->dtype) return fail(kErrBadWeights, module + ": bad quantised dtypes");
      std::vector<int64_t> wq{rows, cols * bits / 32}, sq{rows, cols / group};
      if (w->shape != wq || s->shape != sq || b->shape != sq) return fail(kErrBadWeights, module + ": quantised shapes do not match the configuration");
      m.bits = static_cast<int>(bits);
      m.group_size = static_cast<int>(group);
      m.q = static_cast<const uint32_t*>(w->data);
      m.scales = s->data;
      m.biases = b->data;
      m.sb_type = *st;
      bytes_bound += w->nbytes + s->nbytes + b->nbytes;
      if (packed) pack(m);
      return m;
    }
    auto ft = float_type(w->dtype);
    if (!ft) return fail(kErrBadWeights, module + ": unsupported dtype");
    if (w->shape != std::vector<int64_t>{rows, cols}) return fail(kErrBadWeights, module + ": shape does not match the configuration");
    m.w = w->data;
    m.w_type = *ft;
    bytes_bound += w->nbytes;
    return m;
  }

  // A small vector weight copied into f32 (plus `add`: the zero-centred norms).
  Result<Buffer<float>> vec(const std::string& name, int64_t n, float add = 0.f) {
    const auto* t = find(name);
    if (!t) return fail(kErrBadWeights, "missing weight " + name);
    auto ft = float_type(t->dtype);
    if (!ft || t->numel() != n) return fail(kErrBadWeights, name + ": bad dtype or size");
    Buffer<float> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out[i] = load_float(*ft, t->data, i) + add;
    bytes_bound += t->nbytes;
    return out;
  }
};

#define TRY_ASSIGN(dst, expr)                         \
  {                                                   \
    auto r_ = (expr);                                 \
    if (!r_) return std::unexpected(r_.error());      \
    dst = std::move(*r_);                             \
  }

// ---------------------------------------------------------------------------------------
// Caches.

class KVCache final : public LayerCache {
 public:
  KVCache(int64_t kv_heads, int64_t head_dim) : h_(kv_heads), d_(head_dim) {}
  CacheKind kind() const override { return CacheKind::KeyValue; }
  int64_t offset() const override { return len_; }
  bool trimmable() const override { return true; }
  int64_t trim(int64_t n) override {
    int64_t k = std::clamp<int64_t>(n, 0, len_);
    len_ -= k;
    return k;
  }
  std::shared_ptr<LayerCache> copy() const override { return std::make_shared<KVCache>(*this); }
  size_t nbytes() const override { return (k_.size() + v_.size()) * sizeof(float); }

  void reserve(int64_t need) {
    if (need <= cap_) return;
    int64_t cap = std::max<int64_t>(256, ((need + 255) / 256) * 256);
    Buffer<float> k(static_cast<size_t>(h_ * cap * d_)), v(static_cast<size_t>(h_ * cap * d_));
    for (int64_t h = 0; h < h_; ++h) {
      if (len_) {
        std::memcpy(k.data() + h * cap * d_, k_.data() + h * cap_ * d_, static_cast<size_t>(len_ * d_) * sizeof(float));
        std::memcpy(v.data() + h * cap * d_, v_.data() + h * cap_ * d_, static_cast<size_t>(len_ * d_) * sizeof(float));
      }
    }
    k_ = std::move(k);
    v_ = std::move(v);
    cap_ = cap;
  }
  float* key(int64_t h, int64_t p) { return k_.data() + (h * cap_ + p) * d_; }
  float* value(int64_t h, int64_t p) { return v_.data() + (h * cap_ + p) * d_; }
  void set_length(int64_t n) { len_ = n; }
  // After a prompt with images, text positions run behind the cache length (an image takes
  // fewer positions than tokens): the difference carried to every later step.
  int64_t position_shift() const { return shift_; }
  void set_position_shift(int64_t s) { shift_ = s; }
  int64_t heads() const { return h_; }
  int64_t head_dim() const { return d_; }

 private:
  int64_t h_, d_;
  int64_t len_ = 0, cap_ = 0, shift_ = 0;
  Buffer<float> k_, v_;
};

class StateCache final : public LayerCache {
 public:
  StateCache(int64_t conv_len, int64_t conv_dim, int64_t state_size)
      : conv_len_(conv_len), conv_dim_(conv_dim), conv_(static_cast<size_t>(conv_len * conv_dim), 0.f),
        state_(static_cast<size_t>(state_size), 0.f) {}
  CacheKind kind() const override { return CacheKind::State; }
  int64_t offset() const override { return len_; }
  bool trimmable() const override { return false; }
  int64_t trim(int64_t) override { return 0; }
  std::shared_ptr<LayerCache> copy() const override { return std::make_shared<StateCache>(*this); }
  size_t nbytes() const override { return (conv_.size() + state_.size()) * sizeof(float); }
  float* conv() { return conv_.data(); }
  float* state() { return state_.data(); }
  int64_t conv_len() const { return conv_len_; }
  int64_t conv_dim() const { return conv_dim_; }
  size_t state_size() const { return state_.size(); }
  void advance(int64_t n) { len_ += n; }

 private:
  int64_t conv_len_, conv_dim_;
  Buffer<float> conv_, state_;
  int64_t len_ = 0;
};

// ---------------------------------------------------------------------------------------
// Layers.

struct Attention {
  Matrix q, k, v, o;
  Buffer<float> q_norm, k_norm;
  bool gated = false;
};

struct Linear {
  Matrix qkv, z, b, a, out;
  Buffer<float> conv_w;  // conv_dim x kernel
  Buffer<float> dt_bias, a_log, norm;
};

struct Layer {
  bool full = true;
  Buffer<float> in_norm, post_norm;
  Attention attn;
  Linear lin;
  Matrix gate, up, down;
};

// Image features for the placeholder tokens of a prompt and its three-axis positions.
struct ImageRows {
  const float* rows = nullptr;
  int32_t image_token = -1;
  const int32_t* positions[3] = {nullptr, nullptr, nullptr};
  int64_t next_position = 0;
};

class TextModel {
 public:
  Config cfg;
  ModelInfo info;
  std::unique_ptr<WeightStore> store;
  Matrix embed, lm_head;
  std::vector<PackedRun> packed;  // the repacked matrices (their blocks never move)
  Buffer<float> final_norm;
  std::vector<Layer> layers;
  int64_t rot_dims = 0;
  size_t mapped = 0;

  ~TextModel() { account_mapped(-static_cast<int64_t>(mapped)); }

  static Result<std::unique_ptr<TextModel>> load(const std::filesystem::path& dir, bool need_head) {
    auto m = std::make_unique<TextModel>();
    TRY_ASSIGN(m->cfg, read_config(dir));
    TRY_ASSIGN(m->store, WeightStore::open(dir));
    const Config& c = m->cfg;
    Binder bind(*m->store, c);
    bind.packs = &m->packed;
    // Published converted folders store the Qwen3.5 norms already shifted by one and the
    // convolution as [channels, kernel, 1]; raw checkpoints keep zero-centred norms and
    // [channels, 1, kernel]. The convolution layout tells the two apart.
    float norm_add = 0.f;
    if (is_qwen35_family(c.arch)) {
      for (int64_t i = 0; i < c.layers; ++i) {
        if (c.full_attention[static_cast<size_t>(i)]) continue;
        const auto* cw = bind.find("layers." + std::to_string(i) + ".linear_attn.conv1d.weight");
        if (cw && cw->shape.size() == 3 && cw->shape[2] != 1) norm_add = 1.f;
        break;
      }
    }
    // The embedding table is read a row at a time (row-major); only its use as the head is packed.
    TRY_ASSIGN(m->embed, bind.matrix("embed_tokens", c.vocab, c.hidden, false));
    if (need_head) {
      if (c.tie || !bind.find("lm_head.weight")) {
        if (!c.tie) return fail(kErrBadWeights, "missing weight lm_head.weight");
        m->lm_head = m->embed;
        bind.pack(m->lm_head);
      } else {
        TRY_ASSIGN(m->lm_head, bind.matrix("lm_head", c.vocab, c.hidden));
      }
    }
    TRY_ASSIGN(m->final_norm, bind.vec("norm.weight", c.hidden, norm_add));
    m->rot_dims = static_cast<int64_t>(static_cast<float>(c.head_dim) * c.partial_rotary);
    m->rot_dims -= m->rot_dims % 2;
    if (!c.mrope_section.empty() &&
        2 * (c.mrope_section[0] + c.mrope_section[1] + c.mrope_section[2]) != m->rot_dims)
      return fail(kErrBadConfig, "config.json: mrope_section does not cover the rotary dimensions");
    for (int64_t i = 0; i < c.layers; ++i) {
      Layer L;
      std::string p = "layers." + std::to_string(i) + ".";
      L.full = c.full_attention[static_cast<size_t>(i)];
      TRY_ASSIGN(L.in_norm, bind.vec(p + "input_layernorm.weight", c.hidden, norm_add));
      TRY_ASSIGN(L.post_norm, bind.vec(p + "post_attention_layernorm.weight", c.hidden, norm_add));
      if (L.full) {
        L.attn.gated = is_qwen35_family(c.arch);
        int64_t qrows = c.heads * c.head_dim * (L.attn.gated ? 2 : 1);
        TRY_ASSIGN(L.attn.q, bind.matrix(p + "self_attn.q_proj", qrows, c.hidden));
        TRY_ASSIGN(L.attn.k, bind.matrix(p + "self_attn.k_proj", c.kv_heads * c.head_dim, c.hidden));
        TRY_ASSIGN(L.attn.v, bind.matrix(p + "self_attn.v_proj", c.kv_heads * c.head_dim, c.hidden));
        TRY_ASSIGN(L.attn.o, bind.matrix(p + "self_attn.o_proj", c.hidden, c.heads * c.head_dim));
        TRY_ASSIGN(L.attn.q_norm, bind.vec(p + "self_attn.q_norm.weight", c.head_dim, norm_add));
        TRY_ASSIGN(L.attn.k_norm, bind.vec(p + "self_attn.k_norm.weight", c.head_dim, norm_add));
      } else {
        int64_t kd = c.lin_k_heads * c.lin_k_dim, vd = c.lin_v_heads * c.lin_v_dim;
        int64_t conv_dim = 2 * kd + vd;
        std::string a = p + "linear_attn.";
        TRY_ASSIGN(L.lin.qkv, bind.matrix(a + "in_proj_qkv", conv_dim, c.hidden));
        TRY_ASSIGN(L.lin.z, bind.matrix(a + "in_proj_z", vd, c.hidden));
        TRY_ASSIGN(L.lin.b, bind.matrix(a + "in_proj_b", c.lin_v_heads, c.hidden));
        TRY_ASSIGN(L.lin.a, bind.matrix(a + "in_proj_a", c.lin_v_heads, c.hidden));
        TRY_ASSIGN(L.lin.out, bind.matrix(a + "out_proj", c.hidden, vd));
        TRY_ASSIGN(L.lin.conv_w, bind.vec(a + "conv1d.weight", conv_dim * c.conv_kernel));
        TRY_ASSIGN(L.lin.dt_bias, bind.vec(a + "dt_bias", c.lin_v_heads));
        TRY_ASSIGN(L.lin.a_log, bind.vec(a + "A_log", c.lin_v_heads));
        TRY_ASSIGN(L.lin.norm, bind.vec(a + "norm.weight", c.lin_v_dim));
      }
      TRY_ASSIGN(L.gate, bind.matrix(p + "mlp.gate_proj", c.inter, c.hidden));
      TRY_ASSIGN(L.up, bind.matrix(p + "mlp.up_proj", c.inter, c.hidden));
      TRY_ASSIGN(L.down, bind.matrix(p + "mlp.down_proj", c.hidden, c.inter));
      m->layers.push_back(std::move(L));
    }
    ModelInfo& info = m->info;
    info.model_type = c.model_type;
    info.architecture = c.arch;
    info.vocab_size = static_cast<int32_t>(c.vocab);
    info.hidden_size = static_cast<int32_t>(c.hidden);
    info.num_layers = static_cast<int32_t>(c.layers);
    info.bits = m->embed.bits ? m->embed.bits : 16;
    info.group_size = m->embed.group_size;
    info.weight_bytes = bind.bytes_bound;
    info.eos_token_ids = c.eos;
    size_t per_token = need_head ? m->lm_head.nbytes() : 0;
    for (const auto& L : m->layers) {
      if (L.full)
        per_token += L.attn.q.nbytes() + L.attn.k.nbytes() + L.attn.v.nbytes() + L.attn.o.nbytes();
      else
        per_token += L.lin.qkv.nbytes() + L.lin.z.nbytes() + L.lin.a.nbytes() + L.lin.b.nbytes() + L.lin.out.nbytes();
      per_token += L.gate.nbytes() + L.up.nbytes() + L.down.nbytes();
    }
    info.decode_bytes_per_token = per_token;
    for (const auto& L : m->layers) {
      if (L.full) {
        info.kv_bytes_per_position += static_cast<size_t>(2 * c.kv_heads * c.head_dim) * sizeof(float);
      } else {
        const int64_t conv_dim = 2 * c.lin_k_heads * c.lin_k_dim + c.lin_v_heads * c.lin_v_dim;
        info.state_bytes += static_cast<size_t>((c.conv_kernel - 1) * conv_dim + c.lin_v_heads * c.lin_k_dim * c.lin_v_dim) * sizeof(float);
      }
    }
    m->mapped = m->store->total_bytes();
    account_mapped(static_cast<int64_t>(m->mapped));
    return m;
  }

  CacheList make_cache() const {
    CacheList out;
    for (const auto& L : layers) {
      if (L.full) {
        out.push_back(std::make_shared<KVCache>(cfg.kv_heads, cfg.head_dim));
      } else {
        int64_t conv_dim = 2 * cfg.lin_k_heads * cfg.lin_k_dim + cfg.lin_v_heads * cfg.lin_v_dim;
        out.push_back(std::make_shared<StateCache>(cfg.conv_kernel - 1, conv_dim, cfg.lin_v_heads * cfg.lin_k_dim * cfg.lin_v_dim));
      }
    }
    return out;
  }

  Result<void> check_cache(const CacheList& cache) const {
    if (cache.size() != layers.size()) return fail(kErrInvalidInput, "cache has the wrong number of layers");
    int64_t conv_dim = 2 * cfg.lin_k_heads * cfg.lin_k_dim + cfg.lin_v_heads * cfg.lin_v_dim;
    for (size_t i = 0; i < layers.size(); ++i) {
      if (layers[i].full) {
        auto* kv = dynamic_cast<KVCache*>(cache[i].get());
        if (!kv || kv->heads() != cfg.kv_heads || kv->head_dim() != cfg.head_dim) return fail(kErrInvalidInput, "cache does not belong to this model");
      } else {
        auto* st = dynamic_cast<StateCache*>(cache[i].get());
        if (!st || st->conv_dim() != conv_dim || st->conv_len() != cfg.conv_kernel - 1) return fail(kErrInvalidInput, "cache does not belong to this model");
      }
    }
    return {};
  }

  // Where one token's logits go when the trunk computes them itself (see trunk).
  struct HeadOut {
    float* logits = nullptr;  // vocab values
    bool done = false;
  };

  // Final-norm hidden states of the tokens (n x hidden), caches advanced. With `head` and one
  // token whose last layer runs as one parallel region, the final norm and the lm_head product
  // are that region's last phase (each thread normalising h itself, the rows the same kernel
  // a prompt's logits use); head->done then says so and the returned states are not filled.
  Result<Buffer<float>> trunk(std::span<const int32_t> tokens, CacheList& cache, const ImageRows* mm = nullptr,
                              HeadOut* head = nullptr) {
    const int64_t n = static_cast<int64_t>(tokens.size());
    if (n == 0) return fail(kErrInvalidInput, "no tokens");
    for (auto t : tokens)
      if (t < 0 || t >= cfg.vocab) return fail(kErrInvalidInput, "token id " + std::to_string(t) + " is outside the vocabulary");
    if (auto r = check_cache(cache); !r) return std::unexpected(r.error());
    const int64_t H = cfg.hidden;
    Buffer<float> h(static_cast<size_t>(n * H)), x(static_cast<size_t>(n * H));
    RopeTable rope_tab;
    // Per-token work of a prompt is shared among the workers (one token runs inline).
    auto per_token = [&](auto&& fn) {
      parallel_for(static_cast<size_t>(n), 8, [&](size_t b, size_t e, int) {
        for (size_t t = b; t < e; ++t) fn(static_cast<int64_t>(t));
      });
    };
    per_token([&](int64_t t) { dequantize_row(embed, tokens[static_cast<size_t>(t)], h.data() + t * H); });
    if (mm) {
      // Image placeholders take the image features, in order.
      int64_t row = 0;
      for (int64_t t = 0; t < n; ++t)
        if (tokens[static_cast<size_t>(t)] == mm->image_token)
          std::memcpy(h.data() + t * H, mm->rows + (row++) * H, static_cast<size_t>(H) * sizeof(float));
    }
    Buffer<float> g(static_cast<size_t>(n * cfg.inter)), u(n > 1 ? static_cast<size_t>(n * cfg.inter) : 0);
    const XNorm out_norm{final_norm.data(), cfg.eps};
    const Matrix* head_w = &lm_head;
    float* head_y = head ? head->logits : nullptr;
    const ProductLoop head_loop =
        head && n == 1 ? product_loop(1, &head_w, h.data(), &head_y, &out_norm) : ProductLoop{};
    const Phase head_phase = head_loop.phase();
    for (size_t li = 0; li < layers.size(); ++li) {
      Layer& L = layers[li];
      const Phase* tail = head && n == 1 && li + 1 == layers.size() ? &head_phase : nullptr;
      // The mixers and the MLP add their outputs into h inside their last product's loop. One
      // token's norms run inside the first products' loops (every thread normalises h itself).
      const XNorm in_norm{L.in_norm.data(), cfg.eps}, post_norm{L.post_norm.data(), cfg.eps};
      if (n == 1 && (!L.full || !mm)) {
        // A run of one token's layers shares one region: linear-attention layers, and
        // full-attention layers whose caches stand at the same position (one rotary table
        // serves them all; an image prompt's own positions take the general path).
        int64_t at = -1;
        size_t end = li;
        // (At most as many layers as one region's phases can hold.)
        const size_t most = static_cast<size_t>(kMaxPhases - 1) / kLayerPhases;
        while (end < layers.size() && end - li < most) {
          if (layers[end].full) {
            if (mm) break;
            const auto& kv = static_cast<const KVCache&>(*cache[end]);
            if (at >= 0 && kv.offset() + kv.position_shift() != at) break;
            at = kv.offset() + kv.position_shift();
          }
          ++end;
        }
        tail = head && end == layers.size() ? &head_phase : nullptr;
        decode_layers(li, end, cache, rope_tab, h.data(), g.data(), tail);
        if (tail) head->done = true;
        li = end - 1;
        continue;
      }
      if (n > 1) per_token([&](int64_t t) { rms_norm(h.data() + t * H, L.in_norm.data(), H, cfg.eps, x.data() + t * H); });
      const float* mix_in = n == 1 ? h.data() : x.data();
      const XNorm* mix_norm = n == 1 ? &in_norm : nullptr;
      if (L.full)
        attention(L, static_cast<KVCache&>(*cache[li]), mix_in, mix_norm, n, rope_tab, h.data(), mm);
      else
        linear_attention(L, static_cast<StateCache&>(*cache[li]), mix_in, n, h.data());
      if (n == 1) {
        // The MLP as one region: the gated pair, then the down product adding into h.
        const ProductLoop up = product_gated_loop(L.gate, L.up, h.data(), g.data(), &post_norm);
        const ProductLoop down = product_add_loop(L.down, g.data(), h.data());
        const Phase phases[2] = {up.phase(), down.phase()};
        parallel_phases(phases, 2);
        continue;
      } else {
        per_token([&](int64_t t) { rms_norm(h.data() + t * H, L.post_norm.data(), H, cfg.eps, x.data() + t * H); });
        matmul(L.gate, x.data(), n, g.data());
        matmul(L.up, x.data(), n, u.data());
        parallel_for(static_cast<size_t>(n * cfg.inter), 4096, [&](size_t b, size_t e, int) {
          for (size_t i = b; i < e; ++i) g[i] = silu(g[i]) * u[i];
        });
      }
      matmul_add(L.down, g.data(), n, h.data());
    }
    if (head && head->done) return x;
    per_token([&](int64_t t) { rms_norm(h.data() + t * H, final_norm.data(), H, cfg.eps, x.data() + t * H); });
    return x;
  }

  // The rotary angles of positions [pos0, pos0 + n), computed once for every head and layer.
  struct RopeTable {
    int64_t pos0 = -1, n = 0, half = 0;
    Buffer<float> cs, sn;
    void ensure(int64_t p0, int64_t count, int64_t rot, float theta) {
      if (p0 == pos0 && count == n) return;
      pos0 = p0;
      n = count;
      half = rot / 2;
      cs = Buffer<float>(static_cast<size_t>(count * half));
      sn = Buffer<float>(static_cast<size_t>(count * half));
      parallel_for(static_cast<size_t>(count), 8, [&](size_t b, size_t e, int) {
        for (size_t t = b; t < e; ++t)
          rope_table(rot, p0 + static_cast<int64_t>(t), theta, cs.data() + t * half, sn.data() + t * half);
      });
    }
  };

  // Rotary embedding of one token's heads in an image prompt: three-axis positions pick time,
  // row or column per frequency. (Plain positions use the rotary table, continuing the cache
  // after any shift an image prompt left.)
  void rotate_multimodal(float* v, int64_t heads, const ImageRows* mm, int64_t t) const {
    const int64_t half = rot_dims / 2;
    const auto& sec = cfg.mrope_section;
    float cs[512], sn[512];
    for (int64_t i = 0; i < half && i < 512; ++i) {
      int axis = 0;
      if (sec.empty()) axis = 0;
      else if (cfg.mrope_interleaved) axis = (i % 3 == 1 && i < 3 * sec[1]) ? 1 : (i % 3 == 2 && i < 3 * sec[2]) ? 2 : 0;
      else axis = i < sec[0] ? 0 : i < sec[0] + sec[1] ? 1 : 2;
      const double freq = std::pow(static_cast<double>(cfg.rope_theta), -2.0 * static_cast<double>(i) / static_cast<double>(rot_dims));
      const double a = static_cast<double>(mm->positions[axis][t]) * freq;
      cs[i] = static_cast<float>(std::cos(a));
      sn[i] = static_cast<float>(std::sin(a));
    }
    for (int64_t h = 0; h < heads; ++h) {
      float* r = v + h * cfg.head_dim;
      for (int64_t i = 0; i < half; ++i) {
        const float a = r[i], b = r[i + half];
        r[i] = a * cs[i] - b * sn[i];
        r[i + half] = b * cs[i] + a * sn[i];
      }
    }
  }

  // Phases of one token's layer in a parallel region, of either kind.
  static constexpr int kLayerPhases = 5;

  // One token through a full-attention layer and its MLP (h gains both outputs) as the
  // phases of a parallel region: the q, k, v products (each thread normalising h itself),
  // where the thread that completes a head's rows goes on with that head's norm, rotation and
  // cache write (no barrier of their own); attention (see below); the output product adding
  // into h; the gated pair (normalising h again); the down product adding into h. Every value
  // is what the general path gives for one token. The step stays in place while its region
  // runs (its phases point into it); consecutive layers' steps can share one region, since
  // each phase waits for the one before.
  //
  // Attention, where the wide kernels take the head width, is one phase that every thread
  // shares whatever the head counts, in two kinds of task: runs of positions scoring all query
  // heads of a key/value head at once (each key read once), the thread completing a key/value
  // head's positions normalising its rows; then runs of columns of the weighted values, each
  // value row read once for the group. A column task waits for its head's rows only (tasks
  // are claimed in order, so every score task is already claimed by then), not for a barrier.
  // Every output is bit for bit what one thread attending a head alone gives (the prompt's
  // rows), so the result depends neither on the thread count nor on how the runs fall.
  // Otherwise one head per task.
  struct FullStep {
    const TextModel* m = nullptr;
    Layer* L = nullptr;
    KVCache* kv = nullptr;
    const float *cs = nullptr, *sn = nullptr;
    float *q = nullptr, *k = nullptr, *v = nullptr, *qs = nullptr, *gate = nullptr, *att = nullptr;
    int64_t p0 = 0, qw = 0;
    std::atomic<int32_t>* left = nullptr;  // rows still to come per head (see produce)
    // Attention in pieces: scores (query heads x ld); per key/value head, positions still to
    // score and whether its rows are normalised; the score runs per key/value head and their
    // length; the column runs per key/value head and their width.
    bool pieces = false;
    float* sc = nullptr;
    int64_t ld = 0, runs = 0, run_len = 0, slices = 0, col_w = 0;
    std::atomic<int32_t>* unscored = nullptr;
    std::atomic<int32_t>* normed = nullptr;
    XNorm in_norm, post_norm;
    const Matrix* ws[3] = {};
    float* ys[3] = {};
    ProductLoop qkv, out, up, down;

    // s: scratch for q, k, v, qs, gate and att (scratch_floats); counts: count_words;
    // scores: score_floats.
    void init(const TextModel& model, Layer& layer, KVCache& cache, const float* c, const float* s_, float* h, float* g,
              float* s, std::atomic<int32_t>* counts, float* scores) {
      m = &model;
      L = &layer;
      kv = &cache;
      cs = c;
      sn = s_;
      const int64_t Hq = m->cfg.heads, Hk = m->cfg.kv_heads, D = m->cfg.head_dim;
      qw = Hq * D * (L->attn.gated ? 2 : 1);
      q = s;
      k = q + qw;
      v = k + Hk * D;
      qs = v + Hk * D;
      gate = qs + Hq * D;
      att = gate + Hq * D;
      p0 = kv->offset();
      left = counts;
      // Rows still to come per head: q heads first (their rows, with the gate's if any), then
      // the k and v rows of each key/value head.
      for (int64_t i = 0; i < Hq + Hk; ++i)
        left[i].store(static_cast<int32_t>(i < Hq ? qw / Hq : 2 * D), std::memory_order_relaxed);
      pieces = attend_pieces_offered(D) && Hq % Hk == 0;
      if (pieces) {
        const int64_t len = p0 + 1;
        sc = scores;
        ld = score_stride(len);
        // Runs of 32 columns or more (the weighted sums' own step if wider), and as many runs
        // of positions, so that a score task reads about as many bytes as a column task.
        col_w = std::max<int64_t>(attend_column_step(), 32);
        if (D % col_w) col_w = attend_column_step();
        slices = D / col_w;
        run_len = (len + slices - 1) / slices;
        runs = (len + run_len - 1) / run_len;
        unscored = counts + Hq + Hk;
        normed = unscored + Hk;
        for (int64_t j = 0; j < Hk; ++j) {
          unscored[j].store(static_cast<int32_t>(len), std::memory_order_relaxed);
          normed[j].store(0, std::memory_order_relaxed);
        }
      }
      in_norm = XNorm{L->in_norm.data(), m->cfg.eps};
      post_norm = XNorm{L->post_norm.data(), m->cfg.eps};
      ws[0] = &L->attn.q;
      ws[1] = &L->attn.k;
      ws[2] = &L->attn.v;
      ys[0] = q;
      ys[1] = k;
      ys[2] = v;
      qkv = product_loop(3, ws, h, ys, &in_norm);
      out = product_add_loop(L->attn.o, att, h);
      up = product_gated_loop(L->gate, L->up, h, g, &post_norm);
      down = product_add_loop(L->down, g, h);
    }
    static size_t scratch_floats(const Config& c) {
      return static_cast<size_t>(c.heads * c.head_dim * 2 + 2 * c.kv_heads * c.head_dim + 3 * c.heads * c.head_dim);
    }
    static size_t count_words(const Config& c) { return static_cast<size_t>(c.heads + 3 * c.kv_heads); }
    static int64_t score_stride(int64_t len) { return (len + 15) / 16 * 16; }
    static size_t score_floats(const Config& c, int64_t len) { return static_cast<size_t>(c.heads * score_stride(len)); }

    void prep(int64_t i) const {
      const Config& c = m->cfg;
      const int64_t Hq = c.heads, D = c.head_dim;
      if (i < Hq) {
        const float* src = q + i * D * (L->attn.gated ? 2 : 1);
        float* dst = qs + i * D;
        rms_norm(src, L->attn.q_norm.data(), D, c.eps, dst);
        if (L->attn.gated) std::memcpy(gate + i * D, src + D, static_cast<size_t>(D) * sizeof(float));
        rope_apply(dst, 1, D, m->rot_dims, cs, sn);
      } else {
        const int64_t hh = i - Hq;
        float* kd = kv->key(hh, p0);
        rms_norm(k + hh * D, L->attn.k_norm.data(), D, c.eps, kd);
        rope_apply(kd, 1, D, m->rot_dims, cs, sn);
        std::memcpy(kv->value(hh, p0), v + hh * D, static_cast<size_t>(D) * sizeof(float));
      }
    }
    // Counting down with acquire-release makes the rows other threads wrote visible to the
    // thread that takes a head's count to zero.
    static void produce(const void* ctx, size_t ub, size_t ue, int w) {
      const FullStep& S = *static_cast<const FullStep*>(ctx);
      const Phase rows = S.qkv.phase();
      rows.body(rows.ctx, ub, ue, w);
      const int64_t Hq = S.m->cfg.heads, Hk = S.m->cfg.kv_heads, D = S.m->cfg.head_dim;
      const int64_t qrows = S.qw / Hq, krows = Hk * D, total = S.qw + 2 * krows;
      const int64_t r0 = static_cast<int64_t>(ub) * S.qkv.step, r1 = std::min<int64_t>(total, static_cast<int64_t>(ue) * S.qkv.step);
      // The rows [a, b) of the head `i` this chunk computed.
      auto count = [&](int64_t i, int64_t a, int64_t b) {
        const int32_t got = static_cast<int32_t>(std::max<int64_t>(0, std::min(b, r1) - std::max(a, r0)));
        if (got && S.left[i].fetch_sub(got, std::memory_order_acq_rel) == got) S.prep(i);
      };
      for (int64_t i = std::max<int64_t>(0, r0 / qrows); i < Hq && i * qrows < r1; ++i) count(i, i * qrows, (i + 1) * qrows);
      // k rows of head j: qw + j D; v rows: qw + krows + j D.
      for (int64_t j = 0; j < Hk; ++j) {
        count(Hq + j, S.qw + j * D, S.qw + (j + 1) * D);
        count(Hq + j, S.qw + krows + j * D, S.qw + krows + (j + 1) * D);
      }
    }
    // The first phase prefetches as its product would.
    static void prefetch_qkv(const void* ctx, size_t ub, size_t ue, int w) {
      const FullStep& S = *static_cast<const FullStep*>(ctx);
      const Phase rows = S.qkv.phase();
      rows.prefetch(rows.ctx, ub, ue, w);
    }
    static void attend(const void* ctx, size_t b, size_t e, int) {
      const FullStep& S = *static_cast<const FullStep*>(ctx);
      const int64_t Hq = S.m->cfg.heads, Hk = S.m->cfg.kv_heads, D = S.m->cfg.head_dim;
      const float scale = 1.0f / std::sqrt(static_cast<float>(D));
      thread_local std::vector<float> sc;
      if (const size_t len = static_cast<size_t>(S.p0 + 2); sc.size() < len) sc.resize(len);
      for (int64_t hh = static_cast<int64_t>(b); hh < static_cast<int64_t>(e); ++hh) {
        const int64_t kh = hh / (Hq / Hk);
        attend_heads(S.qs + hh * D, Hq * D, 1, S.kv->key(kh, 0), S.kv->value(kh, 0), S.p0 + 1, D, scale, sc.data(),
                     S.att + hh * D, Hq * D);
        if (S.L->attn.gated) {
          float* o = S.att + hh * D;
          const float* gt = S.gate + hh * D;
          for (int64_t d = 0; d < D; ++d) o[d] *= 1.0f / (1.0f + std::exp(-gt[d]));
        }
      }
    }
    // Score tasks [b, e): task t is run t % runs of key/value head t / runs, so a chunk of
    // tasks is at most a few runs of consecutive positions, each scored in one call.
    void score(int64_t b, int64_t e) const {
      const int64_t Hq = m->cfg.heads, Hk = m->cfg.kv_heads, D = m->cfg.head_dim, G = Hq / Hk;
      const float scale = 1.0f / std::sqrt(static_cast<float>(D));
      const int64_t len = p0 + 1;
      for (int64_t t = b; t < e;) {
        const int64_t kh = t / runs, r0 = t % runs, r1 = std::min<int64_t>(runs, r0 + e - t);
        const int64_t a = r0 * run_len, z = std::min(len, r1 * run_len);
        float* rows = sc + kh * G * ld;
        attend_scores(qs + kh * G * D, D, static_cast<int>(G), kv->key(kh, a), z - a, D, scale, rows + a, ld);
        // The thread scoring a key/value head's last positions normalises its rows (the
        // others' scores are visible to it through the count), then says they are ready.
        const int32_t got = static_cast<int32_t>(z - a);
        if (unscored[kh].fetch_sub(got, std::memory_order_acq_rel) == got) {
          for (int64_t i = 0; i < G; ++i) softmax(rows + i * ld, len);
          normed[kh].store(1, std::memory_order_release);
        }
        t += r1 - r0;
      }
    }
    // Column tasks [b, e): task t is column run t % slices of key/value head t / slices, for
    // every query head of that head, once its rows are normalised; then the gate, if any, on
    // those columns.
    void weigh(int64_t b, int64_t e) const {
      const int64_t Hq = m->cfg.heads, Hk = m->cfg.kv_heads, D = m->cfg.head_dim, G = Hq / Hk;
      const int64_t len = p0 + 1;
      for (int64_t t = b; t < e; ++t) {
        const int64_t kh = t / slices, c = t % slices * col_w;
        // Spin briefly, then yield (the thread normalising may have lost its core).
        for (int spins = 0; !normed[kh].load(std::memory_order_acquire); ++spins) {
          if (spins < 2000) _mm_pause();
          else std::this_thread::yield();
        }
        attend_values(sc + kh * G * ld, ld, static_cast<int>(G), kv->value(kh, 0) + c, D, len, col_w, att + kh * G * D + c, D);
        if (L->attn.gated) {
          for (int64_t hh = kh * G; hh < (kh + 1) * G; ++hh) {
            float* o = att + hh * D;
            const float* gt = gate + hh * D;
            for (int64_t d = c; d < c + col_w; ++d) o[d] *= 1.0f / (1.0f + std::exp(-gt[d]));
          }
        }
      }
    }
    // The attention phase: the score tasks of every key/value head, then the column tasks.
    static void attend_pieces(const void* ctx, size_t b, size_t e, int) {
      const FullStep& S = *static_cast<const FullStep*>(ctx);
      const int64_t scores = S.m->cfg.kv_heads * S.runs, ub = static_cast<int64_t>(b), ue = static_cast<int64_t>(e);
      if (ub < scores) S.score(ub, std::min(ue, scores));
      if (ue > scores) S.weigh(std::max(ub, scores) - scores, ue - scores);
    }
    static constexpr int kMostPhases = kLayerPhases;
    // Writes the step's phases (at most kMostPhases); returns how many.
    int phases(Phase* ph) const {
      const Phase rows = qkv.phase();
      int n = 0;
      ph[n++] = Phase{rows.n, rows.grain, produce, this, prefetch_qkv};
      if (pieces) {
        const size_t Hk = static_cast<size_t>(m->cfg.kv_heads);
        ph[n++] = Phase{Hk * static_cast<size_t>(runs + slices), 1, attend_pieces, this};
      } else {
        ph[n++] = Phase{static_cast<size_t>(m->cfg.heads), 1, attend, this};
      }
      ph[n++] = out.phase();
      ph[n++] = up.phase();
      ph[n++] = down.phase();
      return n;
    }
  };

  // Layers [l0, l1) of one token in one parallel region, the `tail` phase, if any, after
  // them (the lm_head after the last layer): every cache gains the token.
  void decode_layers(size_t l0, size_t l1, CacheList& cache, RopeTable& rt, float* h, float* g,
                     const Phase* tail = nullptr) {
    const size_t count = l1 - l0;
    const size_t words = std::max<size_t>(FullStep::count_words(cfg), static_cast<size_t>(cfg.lin_k_heads));
    // The caller's scratch, kept from token to token. The layers of a kind share their
    // buffers (each phase waits for the one before); each layer has its own counts.
    thread_local std::vector<float> scratch, scores, lin_scratch;
    thread_local std::vector<std::atomic<int32_t>> counts;
    thread_local std::vector<FullStep> steps;
    thread_local std::vector<LinearStep> lin_steps;
    thread_local std::vector<Phase> phases;
    int64_t longest = 0;
    size_t fulls = 0;
    for (size_t i = l0; i < l1; ++i)
      if (layers[i].full) longest = std::max(longest, cache[i]->offset() + 1), ++fulls;
    if (fulls) {
      if (const size_t need = FullStep::scratch_floats(cfg); scratch.size() < need) scratch.resize(need);
      if (const size_t need = FullStep::score_floats(cfg, longest); scores.size() < need) scores.resize(need);
    }
    if (fulls < count)
      if (const size_t need = LinearStep::scratch_floats(cfg, 1); lin_scratch.size() < need) lin_scratch.resize(need);
    if (counts.size() < count * words) counts = std::vector<std::atomic<int32_t>>(count * words);
    if (steps.size() < fulls) steps.resize(fulls);
    if (lin_steps.size() < count - fulls) lin_steps.resize(count - fulls);
    phases.resize(count * kLayerPhases + (tail ? 1 : 0));
    int used = 0;
    size_t nf = 0, nl = 0;
    for (size_t i = 0; i < count; ++i) {
      std::atomic<int32_t>* c = counts.data() + i * words;
      if (layers[l0 + i].full) {
        KVCache& kv = static_cast<KVCache&>(*cache[l0 + i]);
        kv.reserve(kv.offset() + 1);
        rt.ensure(kv.offset() + kv.position_shift(), 1, rot_dims, cfg.rope_theta);
        FullStep& S = steps[nf++];
        S.init(*this, layers[l0 + i], kv, rt.cs.data(), rt.sn.data(), h, g, scratch.data(), c, scores.data());
        used += S.phases(phases.data() + used);
      } else {
        LinearStep& S = lin_steps[nl++];
        S.init(*this, layers[l0 + i], static_cast<StateCache&>(*cache[l0 + i]), h, g, lin_scratch.data(), c);
        used += S.phases(phases.data() + used);
      }
    }
    if (tail) phases[static_cast<size_t>(used++)] = *tail;
    parallel_phases(phases.data(), used);
    for (size_t i = 0; i < nf; ++i) steps[i].kv->set_length(steps[i].p0 + 1);
    for (size_t i = 0; i < nl; ++i) lin_steps[i].st->advance(1);
  }

  // Adds the attention output of the n tokens x into h.
  // x: the tokens' inputs, or with xn (one token) the input before its norm.
  void attention(Layer& L, KVCache& kv, const float* x, const XNorm* xn, int64_t n, RopeTable& rt, float* h,
                 const ImageRows* mm) {
    const int64_t Hq = cfg.heads, Hk = cfg.kv_heads, D = cfg.head_dim;
    const int64_t qw = Hq * D * (L.attn.gated ? 2 : 1);
    Buffer<float> q(static_cast<size_t>(n * qw)), k(static_cast<size_t>(n * Hk * D)), v(static_cast<size_t>(n * Hk * D));
    if (n == 1) {
      const Matrix* ws[3] = {&L.attn.q, &L.attn.k, &L.attn.v};
      float* ys[3] = {q.data(), k.data(), v.data()};
      matvec_many(3, ws, x, ys, xn);
    } else {
      matmul(L.attn.q, x, n, q.data());
      matmul(L.attn.k, x, n, k.data());
      matmul(L.attn.v, x, n, v.data());
    }
    const int64_t p0 = kv.offset();
    kv.reserve(p0 + n);
    Buffer<float> qs(static_cast<size_t>(n * Hq * D)), gate(L.attn.gated ? static_cast<size_t>(n * Hq * D) : 0);
    rt.ensure(p0 + kv.position_shift(), n, rot_dims, cfg.rope_theta);
    parallel_for(static_cast<size_t>(n), 1, [&](size_t tb, size_t te, int) {
     for (int64_t t = static_cast<int64_t>(tb); t < static_cast<int64_t>(te); ++t) {
      const float* cs = rt.cs.data() + t * rt.half;
      const float* sn = rt.sn.data() + t * rt.half;
      for (int64_t hh = 0; hh < Hq; ++hh) {
        const float* src = q.data() + t * qw + hh * D * (L.attn.gated ? 2 : 1);
        float* dst = qs.data() + (t * Hq + hh) * D;
        rms_norm(src, L.attn.q_norm.data(), D, cfg.eps, dst);
        if (L.attn.gated) std::memcpy(gate.data() + (t * Hq + hh) * D, src + D, static_cast<size_t>(D) * sizeof(float));
      }
      if (mm) rotate_multimodal(qs.data() + t * Hq * D, Hq, mm, t);
      else rope_apply(qs.data() + t * Hq * D, Hq, D, rot_dims, cs, sn);
      for (int64_t hh = 0; hh < Hk; ++hh) {
        float* kd = kv.key(hh, p0 + t);
        rms_norm(k.data() + (t * Hk + hh) * D, L.attn.k_norm.data(), D, cfg.eps, kd);
        if (mm) rotate_multimodal(kd, 1, mm, t);
        else rope_apply(kd, 1, D, rot_dims, cs, sn);
        std::memcpy(kv.value(hh, p0 + t), v.data() + (t * Hk + hh) * D, static_cast<size_t>(D) * sizeof(float));
      }
     }
    });
    kv.set_length(p0 + n);
    if (mm) kv.set_position_shift(mm->next_position - (p0 + n));
    Buffer<float> att(static_cast<size_t>(n * Hq * D));
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    // Heads in parallel at every length: the caller would otherwise hold every worker up. A
    // task is one head for a few consecutive tokens, which share each key and value load
    // (each token's result is exactly what it alone would get).
    constexpr int64_t kTokensPerTask = 4;
    const int64_t blocks = (n + kTokensPerTask - 1) / kTokensPerTask;
    parallel_for(static_cast<size_t>(blocks * Hq), 1, [&](size_t b, size_t e, int) {
      // Scores in this thread's scratch, which only grows (no allocation per task).
      thread_local std::vector<float> sc;
      if (const size_t need = static_cast<size_t>(kTokensPerTask * (p0 + n + kTokensPerTask)); sc.size() < need) sc.resize(need);
      for (size_t task = b; task < e; ++task) {
        const int64_t t0 = static_cast<int64_t>(task) / Hq * kTokensPerTask, hh = static_cast<int64_t>(task) % Hq;
        const int nt = static_cast<int>(std::min(kTokensPerTask, n - t0));
        const int64_t kh = hh / (Hq / Hk);
        attend_heads(qs.data() + (t0 * Hq + hh) * D, Hq * D, nt, kv.key(kh, 0), kv.value(kh, 0), p0 + t0 + 1, D, scale,
                     sc.data(), att.data() + (t0 * Hq + hh) * D, Hq * D);
        if (L.attn.gated) {
          for (int64_t t = t0; t < t0 + nt; ++t) {
            float* o = att.data() + (t * Hq + hh) * D;
            const float* gt = gate.data() + (t * Hq + hh) * D;
            for (int64_t d = 0; d < D; ++d) o[d] *= 1.0f / (1.0f + std::exp(-gt[d]));
          }
        }
      }
    });
    matmul_add(L.attn.o, att.data(), n, h);
  }

  // A linear-attention layer over n tokens: its buffers (scratch of scratch_floats), the
  // causal convolution, the per-head norms and the recurrence as loop bodies over channels,
  // tasks and heads. One token with its MLP runs as the five phases of a parallel region
  // (see phases); a prompt runs the same bodies as separate loops. The step stays in place
  // while its loops run.
  struct LinearStep {
    const TextModel* m = nullptr;
    Layer* L = nullptr;
    StateCache* st = nullptr;
    int64_t n = 1;
    float *qkv = nullptr, *z = nullptr, *bb = nullptr, *aa = nullptr, *o = nullptr, *conv_out = nullptr;
    std::atomic<int32_t>* left = nullptr;  // one token: q and k rows still to come per key head
    XNorm in_norm, post_norm;
    const Matrix* ws[4] = {};
    float* ys[4] = {};
    ProductLoop in, out, up, down;

    static size_t scratch_floats(const Config& c, int64_t n) {
      const int64_t kd = c.lin_k_heads * c.lin_k_dim, vd = c.lin_v_heads * c.lin_v_dim, C = 2 * kd + vd;
      return static_cast<size_t>(n * (2 * C + 2 * vd + 2 * c.lin_v_heads));
    }
    void bind(const TextModel& model, Layer& layer, StateCache& cache, int64_t tokens, float* s) {
      m = &model;
      L = &layer;
      st = &cache;
      n = tokens;
      const Config& c = m->cfg;
      const int64_t kd = c.lin_k_heads * c.lin_k_dim, vd = c.lin_v_heads * c.lin_v_dim, C = 2 * kd + vd;
      qkv = s;
      z = qkv + n * C;
      bb = z + n * vd;
      aa = bb + n * c.lin_v_heads;
      o = aa + n * c.lin_v_heads;
      conv_out = o + n * vd;
      ws[0] = &L->lin.qkv;
      ws[1] = &L->lin.z;
      ws[2] = &L->lin.b;
      ws[3] = &L->lin.a;
      ys[0] = qkv;
      ys[1] = z;
      ys[2] = bb;
      ys[3] = aa;
    }
    // One token (x = h, normalised by the layer's input norm) with its MLP into g and h;
    // counts: lin_k_heads words.
    void init(const TextModel& model, Layer& layer, StateCache& cache, float* h, float* g, float* s,
              std::atomic<int32_t>* counts) {
      bind(model, layer, cache, 1, s);
      const Config& c = m->cfg;
      in_norm = XNorm{L->in_norm.data(), c.eps};
      post_norm = XNorm{L->post_norm.data(), c.eps};
      left = counts;
      for (int64_t i = 0; i < c.lin_k_heads; ++i) left[i].store(static_cast<int32_t>(2 * c.lin_k_dim), std::memory_order_relaxed);
      in = product_loop(4, ws, h, ys, &in_norm);
      out = product_add_loop(L->lin.out, o, h);
      up = product_gated_loop(L->gate, L->up, h, g, &post_norm);
      down = product_add_loop(L->down, g, h);
    }

    // Causal depthwise convolution over the last Kc inputs, then SiLU, for every token: each
    // worker takes a run of channels through all n tokens (a channel depends only on its own
    // earlier inputs) and leaves that channel's last Kc - 1 inputs in the cache.
    void conv(size_t cb, size_t ce) const {
      const Config& c = m->cfg;
      const int64_t C = 2 * c.lin_k_heads * c.lin_k_dim + c.lin_v_heads * c.lin_v_dim, Kc = c.conv_kernel;
      float* cs = st->conv();
      const int64_t back = Kc - 1;
      // Input row of token p (negative p: the cache's rows, oldest first).
      auto row = [&](int64_t p) { return p >= 0 ? qkv + p * C : cs + (p + back) * C; };
      // Runs of 64 channels: the tokens' rows are read a short contiguous piece at a time.
      for (int64_t c0 = static_cast<int64_t>(cb); c0 < static_cast<int64_t>(ce); c0 += 64) {
        const int64_t c1 = std::min<int64_t>(c0 + 64, static_cast<int64_t>(ce));
        float last[16][64];  // the run's last Kc - 1 inputs, read before the cache changes
        for (int64_t j = 0; j < back; ++j)
          for (int64_t ch = c0; ch < c1; ++ch) last[j][ch - c0] = row(n - back + j)[ch];
        for (int64_t t = 0; t < n; ++t) {
          const float* cur = qkv + t * C;
          float* outp = conv_out + t * C;
          for (int64_t ch = c0; ch < c1; ++ch) {
            const float* w = L->lin.conv_w.data() + ch * Kc;
            float sum = 0.f;
            for (int64_t j = 0; j < back; ++j) sum += w[j] * row(t - back + j)[ch];
            sum += w[Kc - 1] * cur[ch];
            outp[ch] = silu(sum);
          }
        }
        for (int64_t j = 0; j < back; ++j)
          for (int64_t ch = c0; ch < c1; ++ch) cs[j * C + ch] = last[j][ch - c0];
      }
    }
    // Per-head norms of q and k (q also scaled): task t * nk + head.
    void norms(size_t b, size_t e) const {
      const Config& c = m->cfg;
      const int64_t nk = c.lin_k_heads, dk = c.lin_k_dim, kd = nk * dk, C = 2 * kd + c.lin_v_heads * c.lin_v_dim;
      const float qscale = 1.0f / std::sqrt(static_cast<float>(dk));
      for (size_t task = b; task < e; ++task) {
        const int64_t t = static_cast<int64_t>(task) / nk, hh = static_cast<int64_t>(task) % nk;
        float* qv = conv_out + t * C;
        float* kv = qv + kd;
        for (float* p : {qv + hh * dk, kv + hh * dk}) {
          double ss = 0;
          for (int64_t i = 0; i < dk; ++i) ss += static_cast<double>(p[i]) * p[i];
          float inv = 1.0f / std::sqrt(static_cast<float>(ss) + 1e-6f);
          for (int64_t i = 0; i < dk; ++i) p[i] *= inv;
        }
        for (int64_t i = 0; i < dk; ++i) qv[hh * dk + i] *= qscale;
      }
    }
    // The recurrence: each head runs through the tokens in order on one worker.
    void recur(size_t b, size_t e) const {
      const Config& c = m->cfg;
      const int64_t nk = c.lin_k_heads, nv = c.lin_v_heads, dk = c.lin_k_dim, dv = c.lin_v_dim;
      const int64_t kd = nk * dk, vd = nv * dv, C = 2 * kd + vd;
      for (size_t hi = b; hi < e; ++hi) {
        const int64_t hh = static_cast<int64_t>(hi);
        const int64_t kh = hh / (nv / nk);
        float* S = st->state() + hh * dk * dv;  // dk x dv
        thread_local std::vector<float> rates;
        rates.resize(static_cast<size_t>(2 * n));
        float* const betas = rates.data();
        float* const decays = betas + n;
        for (int64_t t = 0; t < n; ++t) {
          betas[t] = 1.0f / (1.0f + std::exp(-bb[t * nv + hh]));
          float av = aa[t * nv + hh] + L->lin.dt_bias[hh];
          float softplus = av > 20.f ? av : std::log1p(std::exp(av));
          decays[t] = std::exp(-std::exp(L->lin.a_log[hh]) * softplus);
        }
        // The head's tokens in order through the state, then each output's gated RMS norm.
        gated_delta_steps(S, conv_out + kh * dk, conv_out + kd + kh * dk, conv_out + 2 * kd + hh * dv, C, decays, betas, n,
                          dk, dv, o + hh * dv, vd);
        for (int64_t t = 0; t < n; ++t) {
          float* oo = o + t * vd + hh * dv;
          rms_norm(oo, L->lin.norm.data(), dv, c.eps, oo);
          const float* zz = z + t * vd + hh * dv;
          for (int64_t j = 0; j < dv; ++j) oo[j] *= silu(zz[j]);
        }
      }
    }
    static void conv_body(const void* ctx, size_t b, size_t e, int) { static_cast<const LinearStep*>(ctx)->conv(b, e); }
    static void norms_body(const void* ctx, size_t b, size_t e, int) { static_cast<const LinearStep*>(ctx)->norms(b, e); }
    static void recur_body(const void* ctx, size_t b, size_t e, int) { static_cast<const LinearStep*>(ctx)->recur(b, e); }

    // The first phase prefetches as its product would.
    static void prefetch_in(const void* ctx, size_t ub, size_t ue, int w) {
      const LinearStep& S = *static_cast<const LinearStep*>(ctx);
      const Phase rows = S.in.phase();
      rows.prefetch(rows.ctx, ub, ue, w);
    }
    // The input products' phase carries the convolution and the key heads' norms as their
    // inputs complete: a chunk convolves the channels of its own qkv rows (a channel needs
    // only its own row), and the thread that completes a key head's q and k rows normalises
    // them (counting down with acquire-release makes the rows other threads wrote visible to
    // the thread that takes a count to zero). The recurrence keeps its own phase: the b and a
    // rows every head needs come last, so one thread would run them all.
    static void produce(const void* ctx, size_t ub, size_t ue, int w) {
      const LinearStep& S = *static_cast<const LinearStep*>(ctx);
      const Phase rows = S.in.phase();
      rows.body(rows.ctx, ub, ue, w);
      const Config& c = S.m->cfg;
      const int64_t nk = c.lin_k_heads, dk = c.lin_k_dim, kd = nk * dk, nv = c.lin_v_heads, vd = nv * c.lin_v_dim;
      const int64_t C = 2 * kd + vd, total = C + vd + 2 * nv;
      const int64_t r0 = static_cast<int64_t>(ub) * S.in.step, r1 = std::min<int64_t>(total, static_cast<int64_t>(ue) * S.in.step);
      if (r0 >= C) return;
      S.conv(static_cast<size_t>(r0), static_cast<size_t>(std::min(r1, C)));
      auto got = [&](int64_t a, int64_t b) { return static_cast<int32_t>(std::max<int64_t>(0, std::min(b, r1) - std::max(a, r0))); };
      for (int64_t i = 0; i < nk; ++i) {
        const int32_t g = got(i * dk, (i + 1) * dk) + got(kd + i * dk, kd + (i + 1) * dk);
        if (g && S.left[i].fetch_sub(g, std::memory_order_acq_rel) == g) S.norms(static_cast<size_t>(i), static_cast<size_t>(i + 1));
      }
    }
    // One token: the input products (with the convolution and norms), the recurrence, the
    // output product adding into h, the gated pair, the down product adding into h.
    int phases(Phase* ph) const {
      const Phase rows = in.phase();
      ph[0] = Phase{rows.n, rows.grain, produce, this, prefetch_in};
      ph[1] = Phase{static_cast<size_t>(m->cfg.lin_v_heads), 1, recur_body, this};
      ph[2] = out.phase();
      ph[3] = up.phase();
      ph[4] = down.phase();
      return 5;
    }
  };

  // Adds the linear-attention output of the n tokens x (more than one) into h.
  void linear_attention(Layer& L, StateCache& st, const float* x, int64_t n, float* h) {
    Buffer<float> scratch(LinearStep::scratch_floats(cfg, n));
    LinearStep S;
    S.bind(*this, L, st, n, scratch.data());
    matmul(L.lin.qkv, x, n, S.qkv);
    matmul(L.lin.z, x, n, S.z);
    matmul(L.lin.b, x, n, S.bb);
    matmul(L.lin.a, x, n, S.aa);
    parallel_for_raw(static_cast<size_t>(2 * cfg.lin_k_heads * cfg.lin_k_dim + cfg.lin_v_heads * cfg.lin_v_dim), 64,
                     LinearStep::conv_body, &S);
    parallel_for_raw(static_cast<size_t>(n * cfg.lin_k_heads), 4, LinearStep::norms_body, &S);
    parallel_for_raw(static_cast<size_t>(cfg.lin_v_heads), 1, LinearStep::recur_body, &S);
    st.advance(n);
    matmul_add(L.lin.out, S.o, n, h);
  }
};

class LanguageModelImpl final : public LanguageModel {
 public:
  explicit LanguageModelImpl(std::unique_ptr<TextModel> m) : m_(std::move(m)) {}
  const ModelInfo& info() const override { return m_->info; }
  CacheList make_cache() const override { return m_->make_cache(); }
  Result<Logits> forward(std::span<const int32_t> tokens, CacheList& cache, bool all_positions) override {
    const int64_t n = static_cast<int64_t>(tokens.size()), H = m_->cfg.hidden, V = m_->cfg.vocab;
    Logits out;
    out.vocab = V;
    out.positions = all_positions ? n : 1;
    out.values.resize(static_cast<size_t>(out.positions * V));
    // One token's logits come out of the last layer's region.
    TextModel::HeadOut head{out.values.data()};
    auto hs = m_->trunk(tokens, cache, nullptr, n == 1 ? &head : nullptr);
    if (!hs) return std::unexpected(hs.error());
    if (head.done) return out;
    const float* src = all_positions ? hs->data() : hs->data() + (n - 1) * H;
    matmul(m_->lm_head, src, out.positions, out.values.data());
    return out;
  }
  Result<Logits> forward_multimodal(const MultimodalPrompt& prompt, int32_t image_token, std::span<const float> image_rows,
                                    CacheList& cache, bool all_positions) override {
    const int64_t n = static_cast<int64_t>(prompt.tokens.size()), H = m_->cfg.hidden, V = m_->cfg.vocab;
    for (const auto& p : prompt.positions)
      if (static_cast<int64_t>(p.size()) != n) return fail(kErrInvalidInput, "positions do not cover the prompt");
    const auto images = std::count(prompt.tokens.begin(), prompt.tokens.end(), image_token);
    if (static_cast<int64_t>(image_rows.size()) != images * H)
      return fail(kErrInvalidInput, "image features do not match the image placeholders");
    for (const auto& c : cache)
      if (c->offset() != 0) return fail(kErrInvalidInput, "a prompt with images starts on empty caches");
    ImageRows mm;
    mm.rows = image_rows.data();
    mm.image_token = image_token;
    for (int a = 0; a < 3; ++a) mm.positions[a] = prompt.positions[a].data();
    mm.next_position = prompt.next_position;
    auto hs = m_->trunk(prompt.tokens, cache, &mm);
    if (!hs) return std::unexpected(hs.error());
    Logits out;
    out.vocab = V;
    out.positions = all_positions ? n : 1;
    out.values.resize(static_cast<size_t>(out.positions * V));
    const float* src = all_positions ? hs->data() : hs->data() + (n - 1) * H;
    matmul(m_->lm_head, src, out.positions, out.values.data());
    return out;
  }

 private:
  std::unique_ptr<TextModel> m_;
};

class EmbeddingModelImpl final : public EmbeddingModel {
 public:
  EmbeddingModelImpl(std::unique_ptr<TextModel> m, Pooling p) : m_(std::move(m)), pooling_(p) {}
  const ModelInfo& info() const override { return m_->info; }
  Pooling pooling() const override { return pooling_; }
  int32_t dimension() const override { return static_cast<int32_t>(m_->cfg.hidden); }
  Result<std::vector<float>> embed(std::span<const int32_t> tokens, bool normalize) override {
    auto cache = m_->make_cache();
    auto hs = m_->trunk(tokens, cache);
    if (!hs) return std::unexpected(hs.error());
    const int64_t n = static_cast<int64_t>(tokens.size()), H = m_->cfg.hidden;
    std::vector<float> v(static_cast<size_t>(H), 0.f);
    switch (pooling_) {
      case Pooling::LastToken: std::memcpy(v.data(), hs->data() + (n - 1) * H, static_cast<size_t>(H) * sizeof(float)); break;
      case Pooling::FirstToken: std::memcpy(v.data(), hs->data(), static_cast<size_t>(H) * sizeof(float)); break;
      case Pooling::Mean:
        for (int64_t t = 0; t < n; ++t)
          for (int64_t i = 0; i < H; ++i) v[i] += (*hs)[t * H + i];
        for (auto& f : v) f /= static_cast<float>(n);
        break;
    }
    if (normalize) {
      double ss = 0;
      for (float f : v) ss += static_cast<double>(f) * f;
      if (ss > 0) {
        float inv = static_cast<float>(1.0 / std::sqrt(ss));
        for (auto& f : v) f *= inv;
      }
    }
    return v;
  }

 private:
  std::unique_ptr<TextModel> m_;
  Pooling pooling_;
};

Result<Pooling> read_pooling(const std::filesystem::path& dir) {
  auto p = dir / "1_Pooling" / "config.json";
  auto text = read_optional_model_file(p, kMaxConfigFileBytes, kErrIo);
  if (!text) return std::unexpected(text.error());
  if (!*text) return Pooling::LastToken;
  auto v = parse_config_text(p, **text);
  if (!v) return std::unexpected(v.error());
  auto on = [&](const char* k) { const auto* x = v->get(k); return x && x->as_bool().value_or(false); };
  if (on("pooling_mode_lasttoken")) return Pooling::LastToken;
  if (on("pooling_mode_mean_tokens")) return Pooling::Mean;
  if (on("pooling_mode_cls_token")) return Pooling::FirstToken;
  return fail(kErrBadConfig, "1_Pooling/config.json names no supported pooling mode");
}

}  // namespace

Result<ModelInfo> read_model_info(const std::filesystem::path& dir) {
  auto c = read_config(dir);
  if (!c) return std::unexpected(c.error());
  ModelInfo info;
  info.model_type = c->model_type;
  info.architecture = c->arch;
  info.vocab_size = static_cast<int32_t>(c->vocab);
  info.hidden_size = static_cast<int32_t>(c->hidden);
  info.num_layers = static_cast<int32_t>(c->layers);
  info.bits = c->quant_bits ? c->quant_bits : 16;
  info.group_size = c->quant_group;
  info.eos_token_ids = c->eos;
  return info;
}

Result<std::unique_ptr<LanguageModel>> load_language_model(const std::filesystem::path& dir) {
  auto m = TextModel::load(dir, true);
  if (!m) return std::unexpected(m.error());
  // Decoding speed depends on the worker count by the model's size (see
  // default_thread_count); a count the caller set stays.
  use_default_threads_for((*m)->info.decode_bytes_per_token);
  return std::unique_ptr<LanguageModel>(new LanguageModelImpl(std::move(*m)));
}

Result<std::unique_ptr<EmbeddingModel>> load_embedding_model(const std::filesystem::path& dir) {
  auto pooling = read_pooling(dir);
  if (!pooling) return std::unexpected(pooling.error());
  auto m = TextModel::load(dir, false);
  if (!m) return std::unexpected(m.error());
  return std::unique_ptr<EmbeddingModel>(new EmbeddingModelImpl(std::move(*m), *pooling));
}

}  // namespace fw::runtime
