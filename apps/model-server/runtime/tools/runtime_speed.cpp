// runtime-speed DIR --threads N|default (--decode TOKENS [--trace FILE] | --prefill TOKENS | --logits TOKENS FILE)
// runtime-speed --probe THREADS
// Loads the model folder DIR and prints one line "tok_s <value>": greedy decoding of TOKENS
// tokens after a 16-token prompt (each chosen as the server's greedy sampler chooses), or
// one forward pass over a TOKENS-long prompt on an empty cache. A short pass first warms
// the weights and the workers; it is not timed (a prefill's
// warm-up is the same prompt, also printed as "first_tok_s <value>"). One
// measurement per process, so that a script can alternate it with another program's.
// --threads default leaves the count to the runtime, token by token (the last one's is
// printed on stderr).
// --logits writes the logits of every position of the TOKENS-long prompt to FILE (float32,
// position after position) and the prompt's token ids to FILE.tokens (one line), so that
// another engine's logits on the same weights can be compared.
// A decode run also prints "bytes_per_tok <value>": the weight bytes a token reads plus its
// cache bytes averaged over the timed tokens' positions, what the bandwidth limit divides;
// and "median_tok_s <value>", one over the median token's time, which a token that lost its
// cores to another process on a shared machine moves far less than the mean. Every run also
// prints "huge_page_bytes <value>", how much of its memory sits on huge pages.
// --trace FILE (decode) writes one line per timed token: the wall clock at its end (seconds
// since the epoch, so a script can put it beside when it started or stopped other work) and
// the thread count its layers ran with.
// --probe prints "read_GB_s <value>", the machine's read bandwidth with THREADS threads
// (bench/read_probe.h), so a script can put tokens/s x bytes per token against it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "model_runtime/runtime.h"
#include "model_runtime/sampling.h"
#include "../bench/decode_run.h"
#include "../bench/read_probe.h"

namespace {

// The process's anonymous memory on transparent huge pages (-1 when it can not be read).
// The repacked weights ask for them; on a machine short of free 2 MiB blocks some land on
// 4 KiB pages instead, which a one-thread decode feels most (its stream stalls at every
// page), so a figure far below the usual one can be told from a slower build.
long long anon_huge_bytes() {
  std::ifstream f("/proc/self/smaps_rollup");
  std::string key;
  long long kb = 0;
  while (f >> key) {
    if (key == "AnonHugePages:" && f >> kb) return kb * 1024;
    f.ignore(1 << 12, '\n');
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fw::runtime;
  using bench::prompt_of;
  if (argc == 3 && std::string(argv[1]) == "--probe" && std::atoi(argv[2]) > 0) {
    const double bw = bench::read_probe(std::atoi(argv[2]));
    if (bw <= 0) {
      std::fprintf(stderr, "runtime-speed: cannot map the probe's buffer\n");
      return 1;
    }
    std::printf("read_GB_s %.3f\n", bw / 1e9);
    std::fprintf(stderr, "loads %s\n", bench::read_probe_loads());
    return 0;
  }
  std::string dir;
  int threads = 1;  // 0: the runtime's default
  int64_t decode = 0, prefill = 0, logits = 0;
  std::string logits_file, trace_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    if (a == "--threads" && has) {
      const std::string v = argv[++i];
      threads = v == "default" ? 0 : std::max(-1, std::atoi(v.c_str()) ? std::atoi(v.c_str()) : -1);
    }
    else if (a == "--decode" && has) decode = std::atoll(argv[++i]);
    else if (a == "--prefill" && has) prefill = std::atoll(argv[++i]);
    else if (a == "--trace" && has) trace_file = argv[++i];
    else if (a == "--logits" && i + 2 < argc) logits = std::atoll(argv[++i]), logits_file = argv[++i];
    else if (dir.empty() && a[0] != '-') dir = a;
    else dir.clear(), i = argc;
  }
  if (dir.empty() || threads < 0 || (decode > 0) + (prefill > 0) + (logits > 0) != 1) {
    std::fprintf(stderr, "usage: runtime-speed DIR --threads N|default (--decode TOKENS [--trace FILE] | --prefill TOKENS | --logits TOKENS FILE)\n"
                         "       runtime-speed --probe THREADS\n");
    return 2;
  }
  auto loaded = load_language_model(dir);
  if (!loaded) {
    std::fprintf(stderr, "runtime-speed: %s\n", loaded.error().message.c_str());
    return 1;
  }
  auto& model = **loaded;
  if (threads > 0) set_num_threads(threads);
  const int32_t vocab = model.info().vocab_size;
  double seconds = 0;
  int64_t tokens = 0;
  double bytes_per_tok = 0;
  double median_tok_s = 0;  // one over the median token's time (decode)
  if (logits > 0) {
    const auto p = prompt_of(logits, vocab);
    auto cache = model.make_cache();
    auto lg = model.forward(p, cache, true);
    if (!lg) {
      std::fprintf(stderr, "runtime-speed: %s\n", lg.error().message.c_str());
      return 1;
    }
    std::ofstream out(logits_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(lg->values.data()), static_cast<std::streamsize>(lg->values.size() * sizeof(float)));
    std::ofstream ids(logits_file + ".tokens", std::ios::trunc);
    for (size_t i = 0; i < p.size(); ++i) ids << (i ? " " : "") << p[i];
    ids << "\n";
    if (!out.flush() || !ids.flush()) {
      std::fprintf(stderr, "runtime-speed: cannot write %s\n", logits_file.c_str());
      return 1;
    }
    std::printf("positions %lld vocab %lld\n", static_cast<long long>(logits), static_cast<long long>(lg->vocab));
    return 0;
  }
  if (decode > 0) {
    std::vector<double> ends;
    std::vector<int> counts;
    std::function<void()> trace;
    if (!trace_file.empty()) {
      ends.reserve(static_cast<size_t>(decode)), counts.reserve(static_cast<size_t>(decode));
      trace = [&] {
        ends.push_back(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        counts.push_back(num_threads());
      };
    }
    const bench::DecodeRun run = bench::decode_run(model, decode, "runtime-speed", trace);
    if (!trace_file.empty()) {
      std::ofstream out(trace_file, std::ios::trunc);
      char line[64];
      for (size_t i = 0; i < ends.size(); ++i) {
        std::snprintf(line, sizeof(line), "%.6f %d\n", ends[i], counts[i]);
        out << line;
      }
      if (!out.flush()) {
        std::fprintf(stderr, "runtime-speed: cannot write %s\n", trace_file.c_str());
        return 1;
      }
    }
    seconds = run.seconds;
    tokens = decode;
    bytes_per_tok = run.bytes_per_tok;
    median_tok_s = run.median_tok_s();
  } else {
    // The same prompt runs twice. The first pass, on a new cache, warms the weights and the
    // workers and fills the cache's memory for the first time (its page faults are most of
    // what a first prompt costs more); it is printed as first_tok_s. The timed pass runs on
    // that cache emptied, its memory kept, as a served conversation's cache is between
    // requests and as an engine that makes its context before timing measures. A cache that
    // cannot be emptied (a linear-attention state) is made anew for the timed pass.
    const auto p = prompt_of(prefill, vocab);
    auto cache = model.make_cache();
    const auto t_first = std::chrono::steady_clock::now();
    auto first = model.forward(p, cache);
    const double first_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_first).count();
    if (!first) {
      std::fprintf(stderr, "runtime-speed: %s\n", first.error().message.c_str());
      return 1;
    }
    if (trim_cache(cache, prefill) != prefill) cache = model.make_cache();
    const auto t0 = std::chrono::steady_clock::now();
    auto lg = model.forward(p, cache);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!lg) {
      std::fprintf(stderr, "runtime-speed: %s\n", lg.error().message.c_str());
      return 1;
    }
    tokens = prefill;
    std::printf("first_tok_s %.3f\n", static_cast<double>(prefill) / first_seconds);
  }
  std::printf("tok_s %.3f\n", static_cast<double>(tokens) / seconds);
  if (const long long huge = anon_huge_bytes(); huge >= 0) std::printf("huge_page_bytes %lld\n", huge);
  if (bytes_per_tok > 0) std::printf("bytes_per_tok %.0f\n", bytes_per_tok);
  if (median_tok_s > 0) std::printf("median_tok_s %.3f\n", median_tok_s);
  std::fprintf(stderr, "threads %d\n", num_threads());
  return 0;
}
