// Small stand-ins for the language-model runtime: a byte tokenizer with one merge rule and
// one special token, a text model whose logits depend on every token it has seen (through
// both an attention-like and a recurrent-like cache, so a wrongly shared cache shows), an
// embedding model, and memory counters.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "common/model_api.h"
#include "core/model_runtime.h"

namespace fw::model_server::testing {

// ids: 1 "<s>" (special), 2 + byte for every byte, 300 for the pair "xA" (so a prompt ending
// in "x" fuses with the letter A).
class FakeTokenizer : public Tokenizer {
 public:
  static constexpr int64_t kBos = 1;
  static constexpr int64_t kFused = 300;
  Result<std::vector<int64_t>> encode(std::string_view text, bool add_special) const override {
    std::vector<int64_t> ids;
    if (add_special) ids.push_back(kBos);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == 'x' && i + 1 < text.size() && text[i + 1] == 'A') {
        ids.push_back(kFused);
        ++i;
        continue;
      }
      ids.push_back(2 + static_cast<unsigned char>(text[i]));
    }
    return ids;
  }
  Result<std::string> decode(std::span<const int64_t> ids, bool skip_special) const override {
    std::string out;
    for (auto id : ids) {
      if (id == kBos) {
        if (!skip_special) out += "<s>";
      } else if (id == kFused) {
        out += "xA";
      } else {
        out.push_back(static_cast<char>(id - 2));
      }
    }
    return out;
  }
  std::optional<std::string> id_to_token(int64_t id) const override {
    if (id == kBos) return "<s>";
    if (id == kFused) return "xA";
    if (id >= 2 && id < 258) return std::string(1, static_cast<char>(id - 2));
    return std::nullopt;
  }
};

// Keeps its positions; trimmable.
class FakeAttentionCache : public LayerCache {
 public:
  std::vector<int64_t> tokens;
  int64_t offset() const override { return static_cast<int64_t>(tokens.size()); }
  bool is_trimmable() const override { return true; }
  bool trimmable_after(int64_t) const override { return true; }
  int64_t trim(int64_t n) override {
    const int64_t k = std::min<int64_t>(n, offset());
    tokens.resize(tokens.size() - static_cast<size_t>(k));
    return k;
  }
  std::shared_ptr<LayerCache> copy() const override { return std::make_shared<FakeAttentionCache>(*this); }
  bool is_state_array() const override { return false; }
};

// A running summary of every position; cannot be trimmed.
class FakeStateCache : public LayerCache {
 public:
  uint64_t state = 1469598103934665603ull;
  int64_t count = 0;
  bool state_kind = true;  // false: an untrimmable layer of another kind
  void add(int64_t token) {
    state = (state ^ static_cast<uint64_t>(token)) * 1099511628211ull;
    ++count;
  }
  int64_t offset() const override { return count; }
  bool is_trimmable() const override { return false; }
  bool trimmable_after(int64_t) const override { return false; }
  int64_t trim(int64_t) override { return 0; }
  std::shared_ptr<LayerCache> copy() const override { return std::make_shared<FakeStateCache>(*this); }
  bool is_state_array() const override { return state_kind; }
};

class FakeTextModel : public TextModel {
 public:
  bool qwen35 = true;
  std::atomic<int> forward_calls{0};
  std::atomic<int64_t> positions_run{0};
  bool nan_logits = false;

  std::string model_type() const override { return qwen35 ? "qwen3_5" : "llama"; }
  bool is_qwen35_text() const override { return qwen35; }
  LayerCacheList fresh_caches() override {
    return {std::make_shared<FakeAttentionCache>(), std::make_shared<FakeStateCache>()};
  }
  Result<std::vector<float>> last_logits(std::span<const int64_t> tokens, LayerCacheList& caches,
                                         std::span<const int64_t> pick) override {
    ++forward_calls;
    positions_run += static_cast<int64_t>(tokens.size());
    auto& att = static_cast<FakeAttentionCache&>(*caches[0]);
    auto& rec = static_cast<FakeStateCache&>(*caches[1]);
    for (auto t : tokens) {
      att.tokens.push_back(t);
      rec.add(t);
    }
    // Depends on the whole history through both layers.
    double h = 0;
    for (size_t i = 0; i < att.tokens.size(); ++i) h += std::sin(0.37 * static_cast<double>(att.tokens[i]) + 0.11 * i);
    const double r = static_cast<double>(rec.state % 1000) / 1000.0;
    std::vector<float> out;
    for (auto id : pick) {
      out.push_back(nan_logits ? std::nanf("") : static_cast<float>(3.0 * std::sin(h + r + 0.7 * id)));
    }
    return out;
  }
  void evaluate(LayerCacheList&) override {}
};

class FakeEmbeddingModel : public EmbeddingModel {
 public:
  Result<std::vector<float>> embed(std::span<const int64_t> tokens) override {
    std::vector<float> v(8, 0.f);
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i] == 2 + '!') return std::vector<float>(8, std::nanf(""));  // "!" breaks the model
      v[i % 8] += static_cast<float>(tokens[i] % 17) + 1.f;
    }
    double n = 0;
    for (float x : v) n += double(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
    return v;
  }
};

class FakeMemory : public MemoryControl {
 public:
  std::atomic<int> clears{0};
  std::atomic<size_t> limit{0};
  MemoryCounters counters() const override { return {1000, 200, 3000}; }
  void set_cache_limit(size_t bytes) override { limit = bytes; }
  void clear_cache() override { ++clears; }
};

struct FakeModel {
  std::shared_ptr<FakeTokenizer> tokenizer = std::make_shared<FakeTokenizer>();
  std::shared_ptr<FakeTextModel> text = std::make_shared<FakeTextModel>();
  std::shared_ptr<FakeEmbeddingModel> embedder = std::make_shared<FakeEmbeddingModel>();
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();

  LoadedModel loaded(RuntimeOptions::Kind kind) const {
    LoadedModel m;
    m.tokenizer = tokenizer;
    m.memory = memory;
    if (kind == RuntimeOptions::Kind::chat) m.chat = text;
    if (kind == RuntimeOptions::Kind::decision) m.decision = text;
    if (kind == RuntimeOptions::Kind::embedding) m.embedder = embedder;
    return m;
  }
};

inline RuntimeOptions options_for(RuntimeOptions::Kind kind, int64_t ctx = 4096, int64_t batch = 8) {
  RuntimeOptions o;
  o.model = "/models/m/config.json";
  o.port = 1;
  o.credential = Credential(std::string(40, 'k'));
  o.context_tokens = ctx;
  o.kind = kind;
  if (kind == RuntimeOptions::Kind::embedding || kind == RuntimeOptions::Kind::decision) o.maximum_batch_items = batch;
  return o;
}

inline std::string test_key() { return std::string(40, 'k'); }

// Every folder handed out is removed when the test binary exits, so repeated runs do not
// fill the build tree; a folder that cannot be made stops the test rather than handing
// back the shared root (which the sweep would then remove).
inline std::string temp_dir() {
  struct Sweep {
    std::vector<std::string> made;
    ~Sweep() {
      for (const auto& dir : made) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    }
  };
  static Sweep sweep;
  const char* base = std::getenv("FABLEWICK_TEST_TMP");
  std::string root = base && *base ? base : "/tmp";
  ::mkdir(root.c_str(), 0700);
  std::string templ = root + "/model-server-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  sweep.made.push_back(templ);
  return templ;
}

}  // namespace fw::model_server::testing
