// Binding a text model's weights: checkpoint names brought to one form, each tensor checked
// for its dtype and shape as it is bound, quantised matrices repacked for the kernels into
// huge-page runs, and the bytes bound counted. Like every header of the trunk, included by
// models/text_model.cpp only (internal linkage: the optimiser sees the whole unit).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "models/text_model_config.h"
#include "tensor/kernels.h"
#include "tensor/memory.h"
#include "weights/safetensors.h"

namespace fw::runtime::text_models {
namespace {

std::string canonical_name(const std::string& n) {
  static const char* prefixes[] = {"model.language_model.", "language_model.model.", "language_model.", "model."};
  for (const char* p : prefixes) {
    size_t len = std::strlen(p);
    if (n.compare(0, len, p) == 0) return n.substr(len);
  }
  return n;
}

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

}  // namespace
}  // namespace fw::runtime::text_models
