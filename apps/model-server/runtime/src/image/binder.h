// Binds the layers of one image network to the tensors of its weights folder. The folder's
// index and shards are cross-checked first (quantisation level, shard names inside the
// folder, each shard holding exactly the keys the index gives it), checkpoint names are
// rewritten onto the network's module paths, and then every expectation of the network is
// checked against the tensors before anything is bound: quantised layers (4 bits, groups of
// 64, bf16 scales and biases), the key sets both ways, every shape and element type. Each
// refusal is kErrImageAssetInvalid with a reason naming what was wrong.
//
// A loader runs its binding code twice: first while the binder is declaring (every call
// records what the network expects and answers a placeholder), then, after verify(), for
// real.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "image/layers.h"
#include "json/value.h"
#include "model_runtime/result.h"
#include "weights/safetensors.h"

namespace fw::runtime::image {

// Failure code of a weights folder that does not match its network; the message is the
// reason ("weight_index", "quantized_shape_<path>", ...).
inline constexpr std::string_view kErrImageAssetInvalid = "image_asset_invalid";
inline constexpr std::string_view kErrCancelled = "cancelled";

// Which checkpoint-name rewrite a network's folder gets.
enum class KeyRewrite { none, transformer, vae };
std::string rewrite_key(KeyRewrite table, std::string key);

class Binder {
 public:
  // Opens DIR's config.json and its sharded weights with the checks above. `cancel`, when
  // set, is looked at before the index and before every shard.
  static Result<Binder> open(const std::filesystem::path& dir, KeyRewrite rewrite,
                             const std::atomic<bool>* cancel = nullptr);

  const fw::json::Value& config() const { return config_; }
  // Integer / number / boolean members of the configuration; absent -> `fallback`, wrong
  // type or range -> config_invalid naming the key.
  Result<int64_t> config_int(const char* key, std::optional<int64_t> fallback = std::nullopt) const;
  Result<double> config_number(const char* key, std::optional<double> fallback = std::nullopt) const;
  Result<bool> config_bool(const char* key, std::optional<bool> fallback = std::nullopt) const;
  Result<std::vector<int64_t>> config_ints(const char* key, std::optional<std::vector<int64_t>> fallback = std::nullopt) const;

  // A linear layer (or embedding) at module path `name`: name.weight, and name.scales /
  // name.biases when quantised, out x in, with name.bias when `bias`.
  Result<Linear> linear(const std::string& name, int64_t out, int64_t in, bool bias);
  Result<std::vector<float>> vec(const std::string& name, int64_t n);
  Result<Conv2d> conv(const std::string& name, int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t padding);
  // A tensor the network does not need, accepted when present.
  void allow(const std::string& name) { allowed_.insert(name); }

  bool declaring() const { return declaring_; }
  // Checks every recorded expectation against the tensors and ends the declaring pass.
  Result<void> verify();
  // The tensor at a module path (after the rewrite), if present and of a readable type.
  const TensorView* find(const std::string& name) const;
  // The mapped weights the bound layers view: the network keeps them alive.
  std::shared_ptr<WeightStore> store() const { return store_; }

 private:
  struct Expected {
    std::string path;
    int64_t out = 0, in = 0;
    bool bias = false;
  };
  std::shared_ptr<WeightStore> store_;
  // Module path -> tensor (null for an element type the runtime does not read).
  std::map<std::string, const TensorView*> named_;
  fw::json::Value config_;
  std::filesystem::path dir_;
  bool declaring_ = true;
  std::vector<Expected> linears_;
  std::map<std::string, std::vector<int64_t>> params_;
  std::set<std::string> allowed_;
};

// Binds a network's tensors one after another and keeps the first failure, so a loader reads
// as the list of its weights.
class BindSteps {
 public:
  explicit BindSteps(Binder& b) : b_(b) {}
  void linear(Linear& dst, const std::string& name, int64_t out, int64_t in) {
    if (!ok_) return;
    auto r = b_.linear(name, out, in, false);
    if (!r) ok_ = false, err_ = r.error();
    else dst = std::move(*r);
  }
  void vec(std::vector<float>& dst, const std::string& name, int64_t n) {
    if (!ok_) return;
    auto r = b_.vec(name, n);
    if (!r) ok_ = false, err_ = r.error();
    else dst = std::move(*r);
  }
  bool ok() const { return ok_; }
  const Error& error() const { return err_; }

 private:
  Binder& b_;
  Error err_;
  bool ok_ = true;
};

// Runs a network's build twice: first the binder records what the network expects and checks
// the folder against it, then the weights are bound. The network keeps the mapped store alive
// in its `weights` member; a load cancelled meanwhile ends before the network is handed out.
template <class Net, class Build>
Result<std::unique_ptr<Net>> declare_then_bind(Binder& b, const std::atomic<bool>* cancel,
                                               std::shared_ptr<void> Net::*weights, Build&& build) {
  if (auto declared = build(); !declared) return std::unexpected(declared.error());
  if (auto r = b.verify(); !r) return std::unexpected(r.error());
  auto m = build();
  if (!m) return std::unexpected(m.error());
  if (cancel && cancel->load(std::memory_order_relaxed)) return fail(kErrCancelled, "request cancelled");
  (**m).*weights = b.store();
  return m;
}

}  // namespace fw::runtime::image
