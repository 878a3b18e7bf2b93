// Reading a text model's config.json (text_model_config.h), and the one list of family
// names config.json "model_type" may give.
#include "models/text_model_config.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "json/reader.h"
#include "weights/model_files.h"

namespace fw::runtime {

// Matching is exact and case-sensitive. A name outside the list gives nullopt, which read_config
// turns into kErrUnsupportedModel, so accepting another name starts with a line here.
std::optional<Architecture> architecture_for_model_type(std::string_view t) {
  // The one list of accepted family names.
  if (t == "qwen3") return Architecture::Qwen3;
  if (t == "qwen3_5_text") return Architecture::Qwen35Text;
  if (t == "qwen3_5") return Architecture::Qwen35;
  return std::nullopt;
}

// True for both forms, with or without the text suffix. read_config uses it to decide whether the
// linear-attention settings and layer kinds are read at all.
bool is_qwen35_family(Architecture a) { return a == Architecture::Qwen35Text || a == Architecture::Qwen35; }

}  // namespace fw::runtime

namespace fw::runtime::text_models {

Result<fw::json::Value> parse_config_text(const std::filesystem::path& p, const std::string& text) {
  auto v = fw::json::parse(text);
  // Only the last component of the path goes into the message, followed by the parser's own error.
  if (!v) return fail(kErrBadConfig, p.filename().string() + ": " + v.error().to_string());
  return std::move(*v);
}

// The caller's code covers reading alone. Text that was read but does not parse gives
// kErrBadConfig whatever code was passed in.
Result<fw::json::Value> read_json_file(const std::filesystem::path& p, std::string_view unreadable_code) {
  auto text = read_model_file(p, kMaxConfigFileBytes, unreadable_code);
  if (!text) return std::unexpected(text.error());
  return parse_config_text(p, *text);
}

Result<Config> read_config(const std::filesystem::path& dir) {
  Config c;
  auto root = read_json_file(dir / "config.json", kErrIo);
  if (!root) return std::unexpected(root.error());
  // The tree moves into c before any pointer is taken from it. tc and c.quantization both point
  // inside c.root, so root must not be replaced or edited after this.
  c.root = std::move(*root);
  if (!c.root.is_object()) return fail(kErrBadConfig, "config.json is not an object");
  const auto* mt = c.root.get("model_type");
  if (!mt || !mt->as_string()) return fail(kErrBadConfig, "config.json has no model_type");
  c.model_type = *mt->as_string();
  auto arch = architecture_for_model_type(c.model_type);
  if (!arch) return fail(kErrUnsupportedModel, "model type \"" + c.model_type + "\" is not supported");
  c.arch = *arch;
  const fw::json::Value* tc = c.root.get("text_config");
  // A text_config that is not an object counts as absent, and lookups then go straight to the
  // root.
  if (tc && !tc->is_object()) tc = nullptr;
  auto get = [&](std::string_view k) -> const fw::json::Value* {
    // The nested object wins for each key. A key that is present there as null still hides the
    // root's value, and get_int then treats it as missing.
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
    // Zero passes here even for a required key; the positivity checks follow once all the
    // dimensions are known. The upper bound, 2147483648, keeps products such as columns times bits
    // well inside int64_t.
    if (!n || *n < 0 || *n > (int64_t{1} << 31)) return fail(kErrBadConfig, "config.json: bad " + std::string(k));
    return *n;
  };
  auto get_float = [&](const fw::json::Value* obj, std::string_view k, float def) -> float {
    const auto* v = obj ? obj->get(k) : nullptr;
    if (!v) return def;
    auto d = v->as_f64();
    return d ? static_cast<float>(*d) : def;
  };
// Each use returns from read_config on failure. The inner braces keep r_ local, so the macro can
// be repeated in one scope.
#define READ_INT(field, key, def, req)            \
  {                                               \
    auto r_ = get_int(key, def, req);             \
    if (!r_) return std::unexpected(r_.error());  \
    c.field = *r_;                                \
  }
  READ_INT(hidden, "hidden_size", 0, true);
  READ_INT(layers, "num_hidden_layers", 0, true);
  READ_INT(heads, "num_attention_heads", 0, true);
  // heads must be read before this line, because an absent key means one key/value head per
  // attention head.
  READ_INT(kv_heads, "num_key_value_heads", c.heads, false);
  READ_INT(inter, "intermediate_size", 0, true);
  READ_INT(vocab, "vocab_size", 0, true);
  // The default is the even split: hidden 1024 over 16 heads gives 64. The test on heads avoids
  // dividing by zero, since a zero is refused only in the next check.
  READ_INT(head_dim, "head_dim", c.heads ? c.hidden / c.heads : 0, false);
  // The order matters: kv_heads is known to be positive before it is used as a divisor. An odd
  // head_dim is refused because rotary positions turn values in pairs.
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
    // A number found by the ordinary lookup wins, then the one inside rope_parameters, then the
    // default. partial_rotary_factor below follows the same order.
    c.rope_theta = th && th->as_f64() ? static_cast<float>(*th->as_f64()) : get_float(rp, "rope_theta", 1e6f);
    const auto* pr = get("partial_rotary_factor");
    c.partial_rotary = pr && pr->as_f64() ? static_cast<float>(*pr->as_f64()) : get_float(rp, "partial_rotary_factor", 1.0f);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(c.partial_rotary > 0.f && c.partial_rotary <= 1.f)) return fail(kErrBadConfig, "config.json: bad partial_rotary_factor");
    const fw::json::Value* rs = rp ? rp : get("rope_scaling");
    if (rs && rs->is_object()) {
      if (const auto* ms = rs->get("mrope_section"); ms && !ms->is_null()) {
        const auto* a = ms->as_array();
        // A fourth entry is tolerated only when it is zero: [24, 20, 20, 0] becomes three axes,
        // while [24, 20, 20, 4] and [24, 20] are refused.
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
  // Every layer starts as full attention, and families without linear layers keep it so.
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
      // Equal lengths keep the index i below within full_attention.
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
      // Without a list, the last layer of each interval is full attention: with interval 4 and 8
      // layers, those are indexes 3 and 7.
      for (int64_t i = 0; i < c.layers; ++i) c.full_attention[static_cast<size_t>(i)] = (i + 1) % interval == 0;
    }
  }
#undef READ_INT
  // Looked up at the root only, never in text_config, with "quantization" preferred when it is an
  // object.
  const fw::json::Value* q = c.root.get("quantization");
  if (!q || !q->is_object()) q = c.root.get("quantization_config");
  if (q && q->is_object()) {
    c.quantization = q;
    auto number = [&](const char* key) -> Result<int64_t> {
      const auto* v = q->get(key);
      if (!v || v->is_null()) return 0;
      auto n = v->as_i64();
      // The INT32_MAX bound lets the value be narrowed to int later without changing. Zero stands
      // for an absent or null key.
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
  // Accepts one id or an array of ids. Elements that are not integers are skipped, and no id at
  // all leaves the list empty.
  if (const auto* e = get("eos_token_id")) {
    if (auto n = e->as_i64()) c.eos.push_back(static_cast<int32_t>(*n));
    if (const auto* a = e->as_array())
      for (const auto& x : *a)
        if (auto n = x.as_i64()) c.eos.push_back(static_cast<int32_t>(*n));
  }
  return c;
}

}  // namespace fw::runtime::text_models
