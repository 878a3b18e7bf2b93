// One timed greedy decode of a loaded model, as runtime-speed --decode runs it (without its
// trace): a 16-token prompt, 4 untimed tokens that warm the weights and the workers, then
// `tokens` timed ones, each chosen as the server's greedy sampler chooses. The prompt is
// runtime-speed's own (it includes this header for it), so the floor bench's whole token is
// the token the side-by-side script measures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <vector>

#include "model_runtime/runtime.h"
#include "model_runtime/sampling.h"

namespace fw::runtime::bench {

// The fixed pseudo-random prompt runtime-speed uses (ids below 150,000, inside any Qwen vocabulary).
inline std::vector<int32_t> prompt_of(int64_t n, int32_t vocab) {
  std::vector<int32_t> p;
  uint32_t s = 12345;
  for (int64_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    p.push_back(static_cast<int32_t>((s >> 8) % static_cast<uint32_t>(std::min(vocab, 150000))));
  }
  return p;
}

struct DecodeRun {
  double seconds = 0;          // all timed tokens, end to end
  std::vector<double> each;    // each timed token's seconds
  double bytes_per_tok = 0;    // weights plus the cache averaged over the timed tokens' positions
  double tok_s() const { return seconds > 0 ? static_cast<double>(each.size()) / seconds : 0; }
  // One over the median token's time, which a token that lost its cores moves far less than tok_s.
  double median_tok_s() const {
    if (each.empty()) return 0;
    std::vector<double> v = each;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return 1.0 / v[v.size() / 2];
  }
};

// A forward pass that fails ends the process (a bench has no use for a half-measured run),
// with `who` before its message. `after_token`, if given, runs after each timed token has
// been timed (runtime-speed's trace records the token's end there).
inline DecodeRun decode_run(LanguageModel& model, int64_t tokens, const char* who = "decode",
                            const std::function<void()>& after_token = nullptr) {
  DecodeRun run;
  auto cache = model.make_cache();
  auto lg = model.forward(prompt_of(16, model.info().vocab_size), cache);
  auto step = [&] {
    // The greedy choice the server's sampler makes (a plain scan of the vocabulary would
    // add a good part of a small model's token time).
    int32_t next = first_argmax(lg->last());
    lg = model.forward(std::span(&next, 1), cache);
    if (!lg) {
      std::fprintf(stderr, "%s: %s\n", who, lg.error().message.c_str());
      std::exit(1);
    }
  };
  if (!lg) {
    std::fprintf(stderr, "%s: %s\n", who, lg.error().message.c_str());
    std::exit(1);
  }
  for (int i = 0; i < 4; ++i) step();
  // Token i of the timed run attends over 21 + i positions (16 prompt, 4 warm-up, itself).
  const ModelInfo& info = model.info();
  run.bytes_per_tok = static_cast<double>(info.decode_bytes_per_token) + static_cast<double>(info.state_bytes) +
                      static_cast<double>(info.kv_bytes_per_position) * (21.0 + static_cast<double>(tokens - 1) / 2.0);
  run.each.reserve(static_cast<size_t>(tokens));
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < tokens; ++i) {
    const auto s0 = std::chrono::steady_clock::now();
    step();
    run.each.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count());
    if (after_token) after_token();
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return run;
}

}  // namespace fw::runtime::bench
