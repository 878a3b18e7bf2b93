// The text models on generated fixture folders: prefill equals step-by-step decoding,
// greedy decoding is deterministic, caches trim and copy without changing results, the
// recurrent cache refuses a trim, and broken folders fail with their codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "tensor/kernels.h"
#include "tensor/threads.h"
#include "model_runtime/runtime.h"
#include "test_util.h"

using namespace fw::runtime;
using fw::runtime::testing::TempDir;

namespace {

std::filesystem::path fixture(TestModelKind kind, int bits, std::optional<Architecture> arch = std::nullopt) {
  static TempDir root;
  std::string name = std::to_string(static_cast<int>(kind)) + "-" + std::to_string(bits) + "-" +
                     std::to_string(arch ? static_cast<int>(*arch) : -1);
  auto dir = root.path / name;
  if (!std::filesystem::exists(dir / "config.json")) {
    TestModelOptions o;
    o.kind = kind;
    o.bits = bits;
    o.arch = arch;
    o.tokenizer_dir = default_tokenizer_dir();
    auto r = write_test_model(dir, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  }
  return dir;
}

std::unique_ptr<LanguageModel> load(const std::filesystem::path& dir) {
  auto m = load_language_model(dir);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().code + ": " + m.error().message);
  return m ? std::move(*m) : nullptr;
}

int32_t argmax(std::span<const float> v) {
  return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

void expect_close(std::span<const float> a, std::span<const float> b, float tol, const std::string& what) {
  ASSERT_EQ(a.size(), b.size());
  float worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  EXPECT_LE(worst, tol) << what;
}

const std::vector<int32_t> kPrompt = {9707, 11, 1879, 0, 151644, 872, 198, 2610, 525, 264, 10950, 17847};

struct ModelCase {
  const char* name;
  TestModelKind kind;
  int bits;
  std::optional<Architecture> arch;
};

const ModelCase kModels[] = {
    {"hybrid q4", TestModelKind::Chat, 4, std::nullopt},
    {"hybrid q8 flat", TestModelKind::Decision, 8, std::nullopt},
    {"hybrid bf16", TestModelKind::Chat, 16, std::nullopt},
    {"dense q4", TestModelKind::Chat, 4, Architecture::Qwen3},
};

// Runs a check with the exact kernels (dequantised weights times exact activations), so
// that results reached through different code paths can be compared tightly.
struct ExactKernels {
  ExactKernels() { force_kernel_path("generic"); }
  ~ExactKernels() { force_kernel_path("avx512") || force_kernel_path("avx2"); }
};

float relative_error(std::span<const float> a, std::span<const float> b) {
  double num = 0, den = 0;
  for (size_t i = 0; i < a.size(); ++i) num += (a[i] - b[i]) * (a[i] - b[i]), den += b[i] * b[i];
  return static_cast<float>(std::sqrt(num / den));
}

TEST(Model, BatchingNeverChangesTheLogits) {
  // A token's logits must not depend on how the tokens were batched: the prompt in one pass,
  // a cached prefix then the last token, and one token at a time go through the same
  // arithmetic (each token's activations rounded alike, the same per-row kernels, attention
  // and recurrent steps per position), so all agree to 1e-5 relative (L2 over the vocabulary);
  // in practice they are identical. Rounding activations only for single tokens made them
  // differ by about 1e-2. Checked on every kernel path the machine has.
  const ModelCase cases[] = {
      {"dense q4", TestModelKind::Chat, 4, Architecture::Qwen3},
      {"dense q8", TestModelKind::Chat, 8, Architecture::Qwen3},
      {"hybrid q4", TestModelKind::Chat, 4, std::nullopt},
      {"hybrid q8", TestModelKind::Decision, 8, std::nullopt},
      {"hybrid bf16", TestModelKind::Chat, 16, std::nullopt},
  };
  const float tol = 1e-5f;
  for (const char* path : {"avx512", "avx2", "generic"}) {
    if (!force_kernel_path(path)) continue;
    for (const auto& c : cases) {
      const std::string what = std::string(path) + " " + c.name;
      auto m = load(fixture(c.kind, c.bits, c.arch));
      ASSERT_TRUE(m) << what;
      auto cache = m->make_cache();
      auto all = m->forward(kPrompt, cache, true);
      ASSERT_TRUE(all.has_value()) << what;
      const int64_t n = static_cast<int64_t>(kPrompt.size());
      auto prefix_cache = m->make_cache();
      ASSERT_TRUE(m->forward(std::span(kPrompt).first(kPrompt.size() - 1), prefix_cache)) << what;
      auto last = m->forward(std::span(kPrompt).last(1), prefix_cache);
      ASSERT_TRUE(last.has_value()) << what;
      EXPECT_LE(relative_error(last->last(), all->row(n - 1)), tol) << what << " prefix then one token";
      auto step_cache = m->make_cache();
      for (int64_t i = 0; i < n; ++i) {
        auto one = m->forward(std::span(kPrompt).subspan(static_cast<size_t>(i), 1), step_cache);
        ASSERT_TRUE(one.has_value()) << what;
        EXPECT_LE(relative_error(one->last(), all->row(i)), tol) << what << " step " << i;
      }
    }
  }
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Model, OneTokenLogitsAreBitForBitThePromptRows) {
  // One token's logits come out of the last layer's parallel region (the final norm and the
  // lm_head as its last phase, every thread normalising h itself); a prompt's come from the
  // batched product after the trunk. Both read each row with the same kernel, so on every
  // path, at one thread and several, each step's logits are the prompt's row bit for bit.
  const ModelCase cases[] = {
      {"dense q4", TestModelKind::Chat, 4, Architecture::Qwen3},
      {"dense q8", TestModelKind::Chat, 8, Architecture::Qwen3},
      {"hybrid q4", TestModelKind::Chat, 4, std::nullopt},
      {"hybrid bf16", TestModelKind::Chat, 16, std::nullopt},
  };
  const int saved = num_threads();
  for (const char* path : {"avx512", "avx2", "generic"}) {
    if (!force_kernel_path(path)) continue;
    for (int threads : {1, 3}) {
      set_num_threads(threads);
      for (const auto& c : cases) {
        const std::string what = std::string(path) + " " + c.name + " threads " + std::to_string(threads);
        auto m = load(fixture(c.kind, c.bits, c.arch));
        ASSERT_TRUE(m) << what;
        auto cache = m->make_cache();
        auto all = m->forward(kPrompt, cache, true);
        ASSERT_TRUE(all.has_value()) << what;
        auto step_cache = m->make_cache();
        for (size_t i = 0; i < kPrompt.size(); ++i) {
          auto one = m->forward(std::span(kPrompt).subspan(i, 1), step_cache);
          ASSERT_TRUE(one.has_value()) << what;
          const auto want = all->row(static_cast<int64_t>(i));
          ASSERT_EQ(one->last().size(), want.size()) << what;
          ASSERT_EQ(0, std::memcmp(one->last().data(), want.data(), want.size() * sizeof(float))) << what << " step " << i;
        }
      }
    }
  }
  set_num_threads(saved);
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

// Every token decoded after `prefix` is the whole prompt's row bit for bit, on each kernel
// path, for the dense and hybrid models, at 1, 3 and 16 threads.
void expect_decoding_is_the_prompt_rows(const std::vector<int32_t>& prompt, size_t prefix) {
  const ModelCase cases[] = {
      {"dense q4", TestModelKind::Chat, 4, Architecture::Qwen3},
      {"hybrid q4", TestModelKind::Chat, 4, std::nullopt},
  };
  const int saved = num_threads();
  for (const char* path : {"avx512", "avx2"}) {
    if (!force_kernel_path(path)) continue;
    for (const auto& c : cases) {
      auto m = load(fixture(c.kind, c.bits, c.arch));
      ASSERT_TRUE(m) << c.name;
      set_num_threads(1);
      auto cache = m->make_cache();
      auto all = m->forward(prompt, cache, true);
      ASSERT_TRUE(all.has_value()) << c.name;
      for (int threads : {1, 3, 16}) {
        const std::string what = std::string(path) + " " + c.name + " threads " + std::to_string(threads);
        set_num_threads(threads);
        auto step_cache = m->make_cache();
        ASSERT_TRUE(m->forward(std::span(prompt).first(prefix), step_cache)) << what;
        for (size_t i = prefix; i < prompt.size(); ++i) {
          auto one = m->forward(std::span(prompt).subspan(i, 1), step_cache);
          ASSERT_TRUE(one.has_value()) << what;
          const auto want = all->row(static_cast<int64_t>(i));
          ASSERT_EQ(0, std::memcmp(one->last().data(), want.data(), want.size() * sizeof(float))) << what << " step " << i;
        }
      }
    }
  }
  set_num_threads(saved);
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Model, LongContextDecodingIsBitForBitThePromptRows) {
  // A decoded token's attention is shared by all threads in runs of positions and columns;
  // past a few hundred positions (and across the cache's growth at 256) each step's logits
  // must still be the prompt's row bit for bit, at any thread count.
  std::vector<int32_t> prompt;
  for (int i = 0; i < 262; ++i) prompt.push_back(kPrompt[static_cast<size_t>(i) % kPrompt.size()] + i % 5);
  const size_t prefix = 250;
  expect_decoding_is_the_prompt_rows(prompt, prefix);
}

TEST(Model, DecodingAcrossTheShortCacheAttentionLimitIsBitForBit) {
  // While the cache is short, a decoded token's attention runs head group by head group
  // inside the q, k, v products' phase; past a limit (512 positions at the fixtures' head
  // width of 32) it is a phase shared by every thread. Tokens on both sides of the limit
  // are the prompt's rows bit for bit, at any thread count.
  std::vector<int32_t> prompt;
  for (int i = 0; i < 520; ++i) prompt.push_back(kPrompt[static_cast<size_t>(i) % kPrompt.size()] + i % 3);
  const size_t prefix = 505;
  expect_decoding_is_the_prompt_rows(prompt, prefix);
}

TEST(Model, ModelsAndCachesDecodedInTurnKeepEachOnesRows) {
  // A decoding step keeps what it set up (rotary angles of the positions ahead, product
  // loops per layer) from token to token on the calling thread. Steps that alternate
  // between models of both forms (their rotary widths differ) and between caches at other
  // positions of one model (one running ahead, now and then trimmed back, one far behind)
  // each still give their prompt's row bit for bit.
  std::vector<int32_t> prompt;
  for (int i = 0; i < 150; ++i) prompt.push_back(kPrompt[static_cast<size_t>(i) % kPrompt.size()] + i % 11);
  const ModelCase cases[] = {
      {"dense q4", TestModelKind::Chat, 4, Architecture::Qwen3},
      {"hybrid q4", TestModelKind::Chat, 4, std::nullopt},
      {"hybrid bf16", TestModelKind::Chat, 16, std::nullopt},
  };
  const int saved = num_threads();
  set_num_threads(3);
  struct Run {
    std::unique_ptr<LanguageModel> m;
    Logits all;
    CacheList ahead, behind;
    size_t next_ahead = 0, next_behind = 0;
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    Run r;
    r.m = load(fixture(c.kind, c.bits, c.arch));
    ASSERT_TRUE(r.m) << c.name;
    // The whole prompt's rows on a thread of their own, which keeps nothing of the others'.
    std::thread([&] {
      auto cache = r.m->make_cache();
      auto all = r.m->forward(prompt, cache, true);
      if (all) r.all = std::move(*all);
    }).join();
    ASSERT_EQ(r.all.positions, static_cast<int64_t>(prompt.size())) << c.name;
    // One cache starts 100 positions in, the other 2 in.
    r.ahead = r.m->make_cache();
    ASSERT_TRUE(r.m->forward(std::span(prompt).first(100), r.ahead)) << c.name;
    r.next_ahead = 100;
    r.behind = r.m->make_cache();
    ASSERT_TRUE(r.m->forward(std::span(prompt).first(2), r.behind)) << c.name;
    r.next_behind = 2;
    runs.push_back(std::move(r));
  }
  auto step = [&](Run& r, CacheList& cache, size_t& next, const std::string& what) {
    auto one = r.m->forward(std::span(prompt).subspan(next, 1), cache);
    ASSERT_TRUE(one.has_value()) << what;
    const auto want = r.all.row(static_cast<int64_t>(next));
    ASSERT_EQ(0, std::memcmp(one->last().data(), want.data(), want.size() * sizeof(float))) << what << " position " << next;
    ++next;
  };
  // Each round: every model's leading cache (the models at one position), then every
  // model's trailing one.
  for (int round = 0; round < 40; ++round) {
    for (const bool lead : {true, false}) {
      for (size_t k = 0; k < runs.size(); ++k) {
        Run& r = runs[k];
        const std::string what = std::string(cases[k].name) + " round " + std::to_string(round);
        if (lead) step(r, r.ahead, r.next_ahead, what + " ahead");
        else step(r, r.behind, r.next_behind, what + " behind");
      }
    }
    // The dense model's leading cache also steps back now and then (a trimmed draft).
    if (round % 9 == 8 && trim_cache(runs[0].ahead, 3) == 3) runs[0].next_ahead -= 3;
  }
  set_num_threads(saved);
}

TEST(Model, ThreadCountChangedMidGenerationKeepsTheBytes) {
  // The runtime may run each decoded token at another thread count (it follows the
  // machine's load): tokens decoded with the count changed between every two, and with the
  // runtime's own choice (which probes other counts as it goes), are the prompt's rows bit
  // for bit.
  std::vector<int32_t> prompt;
  for (int i = 0; i < 60; ++i) prompt.push_back(kPrompt[static_cast<size_t>(i) % kPrompt.size()] + i % 7);
  const size_t prefix = 6;
  const ModelCase cases[] = {
      {"dense q4", TestModelKind::Chat, 4, Architecture::Qwen3},
      {"hybrid q4", TestModelKind::Chat, 4, std::nullopt},
  };
  const int schedule[] = {1, 3, 16, 2, 7, 16, 4, 5};
  const int saved = num_threads();
  for (const auto& c : cases) {
    auto m = load(fixture(c.kind, c.bits, c.arch));
    ASSERT_TRUE(m) << c.name;
    set_num_threads(1);
    auto cache = m->make_cache();
    auto all = m->forward(prompt, cache, true);
    ASSERT_TRUE(all.has_value()) << c.name;
    for (const bool own : {false, true}) {
      const std::string what = std::string(c.name) + (own ? " runtime's count" : " counts set in turn");
      set_num_threads(own ? 0 : 16);
      auto step_cache = m->make_cache();
      ASSERT_TRUE(m->forward(std::span(prompt).first(prefix), step_cache)) << what;
      std::set<int> counts;
      for (size_t i = prefix; i < prompt.size(); ++i) {
        if (!own) set_num_threads(schedule[i % std::size(schedule)]);
        auto one = m->forward(std::span(prompt).subspan(i, 1), step_cache);
        ASSERT_TRUE(one.has_value()) << what;
        counts.insert(num_threads());
        const auto want = all->row(static_cast<int64_t>(i));
        ASSERT_EQ(0, std::memcmp(one->last().data(), want.data(), want.size() * sizeof(float))) << what << " step " << i;
      }
      if (pool_size() > 2) {
        EXPECT_GT(counts.size(), 1u) << what << ": every token ran at one count";
      }
    }
  }
  set_num_threads(saved);
}

TEST(Model, PrefillMatchesStepwiseDecodingForEveryForm) {
  // With exact kernels (dequantised weights times exact activations) prefill and decoding
  // give the same logits, and a full cache holds every position.
  ExactKernels exact;
  for (const auto& c : kModels) {
    auto m = load(fixture(c.kind, c.bits, c.arch));
    ASSERT_TRUE(m);
    auto cache = m->make_cache();
    auto all = m->forward(kPrompt, cache, true);
    ASSERT_TRUE(all.has_value()) << c.name;
    ASSERT_EQ(all->positions, static_cast<int64_t>(kPrompt.size()));
    auto step_cache = m->make_cache();
    for (size_t i = 0; i < kPrompt.size(); ++i) {
      auto one = m->forward(std::span(kPrompt).subspan(i, 1), step_cache);
      ASSERT_TRUE(one.has_value());
      expect_close(one->last(), all->row(static_cast<int64_t>(i)), 2e-3f, std::string(c.name) + " position " + std::to_string(i));
    }
    for (size_t l = 0; l < cache.size(); ++l) EXPECT_EQ(cache[l]->offset(), static_cast<int64_t>(kPrompt.size()));
  }
}

TEST(Model, GreedyDecodingIsDeterministic) {
  auto dir = fixture(TestModelKind::Chat, 4);
  auto run = [&] {
    auto m = load(dir);
    auto cache = m->make_cache();
    std::vector<int32_t> out;
    auto lg = m->forward(kPrompt, cache);
    for (int i = 0; i < 12; ++i) {
      int32_t t = argmax(lg->last());
      out.push_back(t);
      lg = m->forward(std::span(&t, 1), cache);
    }
    return out;
  };
  auto a = run();
  set_num_threads(3);
  auto b = run();
  set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_EQ(a, b);
}

TEST(Model, TrimmedKeyValueCacheGivesTheLogitsOfTheShorterPrompt) {
  ExactKernels exact;
  auto m = load(fixture(TestModelKind::Chat, 4, Architecture::Qwen3));
  auto cache = m->make_cache();
  ASSERT_TRUE(m->forward(kPrompt, cache));
  EXPECT_EQ(trim_cache(cache, 5), 5);
  for (const auto& l : cache) EXPECT_EQ(l->offset(), static_cast<int64_t>(kPrompt.size() - 5));
  std::vector<int32_t> tail = {1234, 99};
  auto trimmed = m->forward(tail, cache);
  std::vector<int32_t> fresh_prompt(kPrompt.begin(), kPrompt.end() - 5);
  fresh_prompt.insert(fresh_prompt.end(), tail.begin(), tail.end());
  auto fresh_cache = m->make_cache();
  auto fresh = m->forward(fresh_prompt, fresh_cache);
  expect_close(trimmed->last(), fresh->last(), 2e-3f, "after trim");
  // Trimming more than held removes what there is.
  EXPECT_EQ(cache[0]->trim(1000), cache[0]->offset() == 0 ? 0 : static_cast<int64_t>(fresh_prompt.size()));
}

TEST(Model, CopiedCachesContinueIndependently) {
  for (const auto& c : kModels) {
    auto m = load(fixture(c.kind, c.bits, c.arch));
    auto cache = m->make_cache();
    std::span<const int32_t> head(kPrompt.data(), 6), rest(kPrompt.data() + 6, kPrompt.size() - 6);
    ASSERT_TRUE(m->forward(head, cache));
    auto copy = copy_cache(cache);
    auto a = m->forward(rest, copy);
    auto b = m->forward(rest, cache);  // the original was not changed by the copy's run
    expect_close(a->last(), b->last(), 1e-5f, c.name);
    auto again = copy_cache(cache);
    std::vector<int32_t> other = {42};
    ASSERT_TRUE(m->forward(other, again));
    EXPECT_EQ(cache[0]->offset(), static_cast<int64_t>(kPrompt.size()));
  }
}

TEST(Model, RecurrentCacheRefusesTrim) {
  auto m = load(fixture(TestModelKind::Chat, 4));
  auto cache = m->make_cache();
  ASSERT_TRUE(m->forward(kPrompt, cache));
  size_t recurrent = 0;
  for (auto& l : cache) {
    if (l->kind() == CacheKind::State) {
      ++recurrent;
      EXPECT_FALSE(l->trimmable());
      EXPECT_EQ(l->trim(3), 0);
      EXPECT_EQ(l->offset(), static_cast<int64_t>(kPrompt.size()));
    } else {
      EXPECT_TRUE(l->trimmable());
    }
  }
  EXPECT_EQ(recurrent, 1u);
  // The whole-list trim changes nothing when a layer cannot follow.
  EXPECT_EQ(trim_cache(cache, 3), 0);
  for (auto& l : cache) EXPECT_EQ(l->offset(), static_cast<int64_t>(kPrompt.size()));
}

TEST(Model, BadInputsAndForeignCachesAreRefused) {
  auto m = load(fixture(TestModelKind::Chat, 4));
  auto dense = load(fixture(TestModelKind::Chat, 4, Architecture::Qwen3));
  auto cache = m->make_cache();
  std::vector<int32_t> empty, outside = {1, 151936}, negative = {-1};
  EXPECT_EQ(m->forward(empty, cache).error().code, kErrInvalidInput);
  EXPECT_EQ(m->forward(outside, cache).error().code, kErrInvalidInput);
  EXPECT_EQ(m->forward(negative, cache).error().code, kErrInvalidInput);
  auto foreign = dense->make_cache();
  std::vector<int32_t> one = {5};
  EXPECT_EQ(m->forward(one, foreign).error().code, kErrInvalidInput);
  for (auto& l : cache) EXPECT_EQ(l->offset(), 0);
}

void write(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

TEST(Model, BrokenFoldersFailWithTheirCodes) {
  TempDir tmp;
  auto base = fixture(TestModelKind::Chat, 4, Architecture::Qwen3);
  auto clone = [&](const char* name) {
    auto d = tmp.path / name;
    std::filesystem::create_directories(d);
    for (const char* f : {"config.json", "model.safetensors"}) std::filesystem::copy_file(base / f, d / f);
    return d;
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string_view code;
  };
  const Case cases[] = {
      {"unknown type", [](auto& d) { write(d / "config.json", R"({"model_type":"llama","hidden_size":8})"); }, kErrUnsupportedModel},
      {"no config", [](auto& d) { std::filesystem::remove(d / "config.json"); }, kErrIo},
      {"config not json", [](auto& d) { write(d / "config.json", "{"); }, kErrBadConfig},
      {"no weights", [](auto& d) { std::filesystem::remove(d / "model.safetensors"); }, kErrIo},
      {"truncated weights", [](auto& d) { std::filesystem::resize_file(d / "model.safetensors", 1000); }, kErrBadWeights},
      {"header too long", [](auto& d) { write(d / "model.safetensors", std::string("\xff\xff\xff\xff\x00\x00\x00\x00{}", 10)); }, kErrBadWeights},
      {"shard outside folder",
       [](auto& d) {
         std::filesystem::remove(d / "model.safetensors");
         write(d / "model.safetensors.index.json", R"({"weight_map":{"a":"../model.safetensors"}})");
       },
       kErrBadWeights},
      {"missing tensor",
       [](auto& d) {
         // Rename one tensor in the header (same length keeps the offsets valid).
         std::fstream f(d / "model.safetensors", std::ios::in | std::ios::out | std::ios::binary);
         std::string head(4096, '\0');
         f.read(head.data(), 4096);
         auto at = head.find("model.norm.weight");
         ASSERT_NE(at, std::string::npos);
         f.seekp(static_cast<std::streamoff>(at));
         f.write("model.morm", 10);
       },
       kErrBadWeights},
  };
  for (const auto& c : cases) {
    auto d = clone(c.name);
    c.damage(d);
    auto m = load_language_model(d);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().code, c.code) << c.name << ": " << m.error().message;
  }
}

TEST(Model, ShardedFolderLoadsLikeTheSingleFile) {
  TempDir tmp;
  auto base = fixture(TestModelKind::Chat, 8, Architecture::Qwen3);
  std::filesystem::copy_file(base / "config.json", tmp.path / "config.json");
  std::filesystem::copy_file(base / "model.safetensors", tmp.path / "model-00001-of-00001.safetensors");
  write(tmp.path / "model.safetensors.index.json",
        R"({"metadata":{},"weight_map":{"model.norm.weight":"model-00001-of-00001.safetensors"}})");
  auto a = load(base), b = load(tmp.path);
  ASSERT_TRUE(a && b);
  auto ca = a->make_cache(), cb = b->make_cache();
  expect_close(a->forward(kPrompt, ca)->last(), b->forward(kPrompt, cb)->last(), 0.f, "sharded");
}

TEST(Model, InfoAndMemoryCountersReflectTheLoadedWeights) {
  auto before = memory_counters().active_bytes;
  auto dir = fixture(TestModelKind::Decision, 8);
  auto info = read_model_info(dir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->model_type, "qwen3_5_text");
  EXPECT_TRUE(is_qwen35_family(info->architecture));
  EXPECT_EQ(info->bits, 8);
  {
    auto m = load(dir);
    EXPECT_GE(memory_counters().active_bytes - before, static_cast<int64_t>(m->info().weight_bytes));
    EXPECT_GT(m->info().decode_bytes_per_token, 0u);
    EXPECT_EQ(m->info().eos_token_ids, std::vector<int32_t>{151645});
    // The cache bytes a decoding step reads are the caches' own: after a short prompt each key
    // and value cache has room for 256 positions, each recurrent cache holds its state.
    auto cache = m->make_cache();
    ASSERT_TRUE(m->forward(kPrompt, cache));
    size_t kv = 0, state = 0;
    for (const auto& l : cache) (l->kind() == CacheKind::KeyValue ? kv : state) += l->nbytes();
    EXPECT_GT(kv, 0u);
    EXPECT_GT(state, 0u);
    EXPECT_EQ(kv, 256 * m->info().kv_bytes_per_position);
    EXPECT_EQ(state, m->info().state_bytes);
  }
  EXPECT_LE(memory_counters().active_bytes, before + (1 << 20));
  EXPECT_FALSE(is_qwen35_family(*architecture_for_model_type("qwen3")));
  EXPECT_FALSE(architecture_for_model_type("qwen2").has_value());
}

TEST(Embedding, PooledVectorsAreUnitLengthAndDeterministic) {
  auto dir = fixture(TestModelKind::Embedding, 4);
  auto m = load_embedding_model(dir);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ((*m)->pooling(), Pooling::LastToken);
  std::vector<int32_t> a = {9707, 1879, 151643}, b = {9707, 1879, 0, 151643};
  auto va = (*m)->embed(a, true), va2 = (*m)->embed(a, true), vb = (*m)->embed(b, true);
  ASSERT_TRUE(va && vb);
  EXPECT_EQ(va->size(), static_cast<size_t>((*m)->dimension()));
  double n = 0;
  for (float f : *va) n += f * f;
  EXPECT_NEAR(n, 1.0, 1e-5);
  EXPECT_EQ(*va, *va2);
  EXPECT_NE(*va, *vb);
  // Mean pooling configured by the folder: the mean of the last-token vectors of prefixes
  // is not what we check; instead mean pooling over one token equals last-token pooling.
  std::ofstream(dir / "1_Pooling" / "config.json") << R"({"pooling_mode_mean_tokens":true})";
  auto mean = load_embedding_model(dir);
  ASSERT_TRUE(mean);
  EXPECT_EQ((*mean)->pooling(), Pooling::Mean);
  std::vector<int32_t> single = {9707};
  expect_close(*(*mean)->embed(single, true), *(*m)->embed(single, true), 1e-6f, "one-token mean");
  std::ofstream(dir / "1_Pooling" / "config.json") << R"({"pooling_mode_lasttoken":true})";
  EXPECT_EQ((*m)->embed(std::vector<int32_t>{}, true).error().code, kErrInvalidInput);
}

}  // namespace

// The default worker count: never more than the usable cores, never below 8 where there
// are 8, growing with the bytes a decoded token streams and, for a large model, with the
// idle cores (a 4B-sized model on a quiet 16-core machine uses 16).
TEST(ModelThreads, DefaultCountFollowsModelSizeAndIdleCores) {
  const size_t small = size_t{400} << 20, large = size_t{2200} << 20;
  for (int cores : {1, 2, 4, 8, 12, 16, 32, 64})
    for (int idle : {0, cores / 2, cores}) {
      int last = 0;
      for (size_t bytes : {size_t{0}, small, large, size_t{8} << 30}) {
        const int n = default_thread_count(bytes, cores, idle);
        const std::string at = std::to_string(cores) + " cores, " + std::to_string(idle) + " idle, " + std::to_string(bytes) + " bytes";
        EXPECT_LE(n, cores) << at;
        EXPECT_GE(n, std::min(cores, 8)) << at;
        EXPECT_GE(n, last) << "fewer workers for a larger model at " << at;
        last = n;
      }
    }
  EXPECT_EQ(default_thread_count(small, 16, 16), 8);
  EXPECT_EQ(default_thread_count(large, 16, 16), 16);
  EXPECT_EQ(default_thread_count(large, 16, 11), 11);
  EXPECT_EQ(default_thread_count(large, 16, 3), 8);
  EXPECT_EQ(default_thread_count(large, 0, 0), 1);
  EXPECT_GE(usable_cores(), 1);
  const int idle = idle_cores(usable_cores());
  EXPECT_GE(idle, 0);
  EXPECT_LE(idle, usable_cores());
}

// In a process of its own (this test alone, re-run): loading a language model sizes the
// pool by its default; a count set with set_num_threads survives later loads.
TEST(ModelThreads, LoadingPicksTheDefaultUnlessACountWasSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto dir = fixture(TestModelKind::Chat, 4);
  EXPECT_EXIT(
      {
        auto m = load(dir);
        if (!m) std::_Exit(3);
        const int want = default_thread_count(m->info().decode_bytes_per_token, usable_cores(), usable_cores());
        if (num_threads() != want) std::_Exit(1);
        set_num_threads(3);
        auto again = load(dir);
        std::_Exit(again && num_threads() == 3 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}
