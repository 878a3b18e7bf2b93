// The two kinds of layer cache: KVCache (keys and values per position, trimmable, with the
// position shift an image prompt leaves) and StateCache (the recurrent state of a
// linear-attention layer and its convolution inputs, never trimmable). Included by
// models/text_model.cpp only (see models/text_model.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "model_runtime/models.h"
#include "tensor/memory.h"

namespace fw::runtime::text_models {
namespace {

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

}  // namespace
}  // namespace fw::runtime::text_models
