// The floor under a decoded token's share of read bandwidth: for one model folder and each
// thread count, in one process, round after round, five measurements of the same bytes:
//   probe      the machine's read bandwidth (read_probe.h, as runtime-speed --probe and the
//              side-by-side script measure it: best of 20 passes over 2 GiB);
//   single     the runtime's own matrix-vector product (its product loop, tiled as at load)
//              on the token's largest matrix, over distinct copies of it (at least 512 MiB
//              in all, 16x the last-level cache here) so that no pass finds it in cache,
//              the copies one after another as phases of one region of the pool;
//   phases     every matrix of one token (the same shapes, read from the folder's weight
//              file and repacked as the loader does), each its own phase of one parallel
//              region (parallel_phases, with the loop's prefetch), in the order a token
//              reads them: what the products cost with a phase end after each;
//   one phase  the same products as one phase of the pool: one loop over the rows of all
//              of them, through the same row kernels (x quantised beforehand, once per
//              format), so no thread ever waits for another until the token's end;
//   token      the whole decoded token, as runtime-speed --decode measures it (64 timed
//              tokens after a 16-token prompt, tok/s x bytes per token incl. the cache).
// The order of the five turns round by round (forward, then backward), and each share is
// taken against the probe of the same round; a cell reports medians over rounds, and the
// 1-minute load average's lowest and highest values over its rounds.
//
// How to read it: "single" is the most this runtime's kernel streams from memory, "one
// phase" the most a token's products can, whatever the forward pass around them; the gap
// from "one phase" to "phases" is what the phase ends cost as such, and from "phases" to
// "token" is the rest of the forward pass (norms, attention, the runtime's own phase
// grouping). A share goal above "one phase" is above what this kernel reaches on these
// bytes; one above "single" is above what it reaches on any matrix.
// The products' outputs are checked against each other (the one-phase loop against the
// phase-per-product one, bit for bit), so the one-phase figure is of the same work.
//
// usage: runtime_floor_bench DIR [--label TEXT] [--threads "1 8 16"] [--rounds 3]
//          [--tokens 64] [--no-header]
//        runtime_floor_bench --smoke   (a tiny generated model, small buffers: runs, checks)
// --quick: small buffers and short measurements (figures that mean nothing, for smoke runs).
// Prints a markdown table (the header unless --no-header); bench/floor.sh runs it per model.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decode_run.h"
#include "read_probe.h"
#include "model_runtime/runtime.h"
#include "tensor/kernels.h"
#include "tensor/memory.h"
#include "tensor/threads.h"
#include "weights/safetensors.h"

using namespace fw::runtime;

namespace {

struct Options {
  std::string dir, label;
  std::vector<int> threads{1, 8, 16};
  int rounds = 3;
  int64_t tokens = 64;
  bool header = true;
  // Smoke-sized knobs: a run that only shows the program works.
  int probe_passes = 20;
  size_t probe_bytes = bench::kProbeBytes;
  size_t copy_bytes = size_t{512} << 20;
  double min_seconds = 0.4;  // of one kernel measurement (at least kMinPasses passes)
};
constexpr int kMinPasses = 5;

double load1() {
  std::ifstream f("/proc/loadavg");
  double v = -1;
  f >> v;
  return v;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The matrices' bytes sit in runs placed as the loader places repacked weights (huge pages
// advised); a run too small for what the bench asks of it ends the process.
uint8_t* take(PackedRun& run, size_t n) {
  uint8_t* p = run.take(n);
  if (!p) {
    std::fprintf(stderr, "floor: run overflow\n");
    std::exit(1);
  }
  return p;
}

// Bytes of [p, p + n) on transparent huge pages, as far as /proc/self/smaps tells (its
// mappings that overlap the range; -1 when it can not be read). A stream over 4 KiB pages
// is slower (a machine short of free 2 MiB blocks gives those), so a low figure can be told
// from a slower kernel.
long long huge_bytes(const void* p, size_t n) {
  std::ifstream f("/proc/self/smaps");
  if (!f) return -1;
  const auto lo = reinterpret_cast<uintptr_t>(p), hi = lo + n;
  bool inside = false;
  long long total = 0;
  for (std::string line; std::getline(f, line);) {
    unsigned long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
      inside = a < hi && b > lo;
    } else if (inside && line.starts_with("AnonHugePages:")) {
      total += std::atoll(line.c_str() + 14) * 1024;
    }
  }
  return std::min<long long>(total, static_cast<long long>(n));
}

size_t sb_size(FloatType t) { return t == FloatType::F32 ? 4 : 2; }

// Bytes a copy of m needs in an arena (64-byte steps between its parts).
size_t copy_bytes(const Matrix& m) {
  if (m.tiles) return tiled_bytes(m) + 64;
  if (m.bits) {
    const size_t q = static_cast<size_t>(m.rows * m.cols * m.bits / 8);
    const size_t sb = static_cast<size_t>(m.rows * (m.cols / m.group_size)) * sb_size(m.sb_type);
    return q + 2 * sb + 3 * 64;
  }
  return static_cast<size_t>(m.rows * m.cols) * sb_size(m.w_type) + 64;
}

// m over bytes of its own in `a` (the tiles repacked again, or the stored arrays copied).
Matrix copy_into(const Matrix& m, PackedRun& a) {
  Matrix c = m;
  if (m.tiles) {
    uint8_t* t = take(a, tiled_bytes(m));
    pack_tiles(m, t);
    c.tiles = t;
  } else if (m.bits) {
    const size_t q = static_cast<size_t>(m.rows * m.cols * m.bits / 8);
    const size_t sb = static_cast<size_t>(m.rows * (m.cols / m.group_size)) * sb_size(m.sb_type);
    auto* qq = take(a, q);
    std::memcpy(qq, m.q, q);
    c.q = reinterpret_cast<const uint32_t*>(qq);
    auto* s = take(a, sb);
    std::memcpy(s, m.scales, sb);
    c.scales = s;
    auto* b = take(a, sb);
    std::memcpy(b, m.biases, sb);
    c.biases = b;
  } else {
    const size_t n = static_cast<size_t>(m.rows * m.cols) * sb_size(m.w_type);
    auto* w = take(a, n);
    std::memcpy(w, m.w, n);
    c.w = w;
  }
  return c;
}

// The matrices one decoded token reads, from the folder's weight files: every layer's
// products and the head (the embedding table when tied), repacked into tiles as the loader
// repacks them, in the order a token reads them.
struct TokenMatrices {
  std::unique_ptr<WeightStore> store;
  std::vector<Matrix> ms;
  std::vector<std::string> names;
  std::unique_ptr<PackedRun> arena;
  size_t bytes = 0;
};

// Where a matrix falls in a token: (layer, place in the layer); the head after every layer.
std::pair<long, int> token_order(const std::string& name) {
  static const char* kInLayer[] = {"q_proj", "k_proj", "v_proj", "in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a",
                                   "o_proj", "out_proj", "gate_proj", "up_proj", "down_proj"};
  const auto at = name.find("layers.");
  if (at == std::string::npos) return {1L << 30, 0};
  const long layer = std::strtol(name.c_str() + at + 7, nullptr, 10);
  for (int i = 0; i < static_cast<int>(std::size(kInLayer)); ++i)
    if (name.find(kInLayer[i]) != std::string::npos) return {layer, i};
  return {layer, 99};
}

bool ends_with(const std::string& s, const std::string& e) {
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

TokenMatrices token_matrices(const std::filesystem::path& dir, int bits) {
  TokenMatrices t;
  auto store = WeightStore::open(dir);
  if (!store) {
    std::fprintf(stderr, "floor: %s\n", store.error().message.c_str());
    std::exit(1);
  }
  t.store = std::move(*store);
  const auto& all = t.store->tensors();
  const bool has_head = std::any_of(all.begin(), all.end(), [](const auto& kv) { return ends_with(kv.first, "lm_head.weight"); });
  std::vector<std::pair<std::string, Matrix>> found;
  for (const auto& [name, w] : all) {
    if (!ends_with(name, ".weight") || w.shape.size() != 2) continue;
    if (name.find("visual.") != std::string::npos || name.find("vision_tower.") != std::string::npos ||
        name.starts_with("mtp."))
      continue;
    const bool embed = name.find("embed_tokens") != std::string::npos;
    if (embed && has_head) continue;  // read a row at a time, not as a product
    const bool product = embed || name.find("lm_head") != std::string::npos || name.find("_proj") != std::string::npos;
    if (!product) continue;
    const std::string module = name.substr(0, name.size() - 7);
    Matrix m;
    m.rows = w.shape[0];
    if (const auto* s = t.store->find(module + ".scales")) {
      const auto* b = t.store->find(module + ".biases");
      if (!b || w.dtype != DType::U32 || s->shape.size() != 2 || s->shape[1] == 0) continue;
      m.bits = bits;
      m.cols = w.shape[1] * 32 / bits;
      m.group_size = static_cast<int>(m.cols / s->shape[1]);
      m.q = static_cast<const uint32_t*>(w.data);
      m.scales = s->data;
      m.biases = b->data;
      m.sb_type = s->dtype == DType::F32 ? FloatType::F32 : s->dtype == DType::F16 ? FloatType::F16 : FloatType::BF16;
    } else {
      if (w.dtype != DType::F32 && w.dtype != DType::F16 && w.dtype != DType::BF16) continue;
      m.cols = w.shape[1];
      m.w = w.data;
      m.w_type = w.dtype == DType::F32 ? FloatType::F32 : w.dtype == DType::F16 ? FloatType::F16 : FloatType::BF16;
    }
    found.emplace_back(name, m);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return token_order(a.first) < token_order(b.first); });
  size_t need = 0;
  for (const auto& [n, m] : found) need += tiled_bytes(m) + 64;
  t.arena = std::make_unique<PackedRun>(need);
  for (auto& [n, m] : found) {
    if (const size_t tb = tiled_bytes(m)) {
      uint8_t* at = take(*t.arena, tb);
      pack_tiles(m, at);
      m.tiles = at;
    }
    t.bytes += m.nbytes();
    t.names.push_back(n);
    t.ms.push_back(m);
  }
  return t;
}

// The token's products as one phase: units of rows (a tile, or two rows untiled) over all
// matrices in order, about 32 KiB of weights a chunk, as the runtime's product loops cut.
struct OnePhase {
  const std::vector<Matrix>* ms = nullptr;
  std::vector<float*> ys;
  std::vector<int64_t> step, starts;  // per matrix: rows per unit, first unit
  std::vector<QuantX> qx;             // per matrix: x as its format reads it
  // The quantised x of each (cols, bits, group) in use.
  struct Format {
    int64_t cols;
    int bits, group;
    std::vector<int8_t> q;
    std::vector<float> d, gsum;
  };
  std::vector<Format> formats;
  const float* x = nullptr;
  size_t units = 0, grain = 1;

  static void body(const void* ctx, size_t ub, size_t ue, int) {
    const OnePhase& P = *static_cast<const OnePhase*>(ctx);
    const IsaKernels& k = isa();
    const auto& ms = *P.ms;
    size_t i = static_cast<size_t>(std::upper_bound(P.starts.begin(), P.starts.end(), static_cast<int64_t>(ub)) -
                                   P.starts.begin()) - 1;
    for (int64_t u = static_cast<int64_t>(ub); u < static_cast<int64_t>(ue) && i < ms.size(); ++i) {
      const int64_t u1 = std::min<int64_t>(static_cast<int64_t>(ue), P.starts[i + 1]);
      const Matrix& W = ms[i];
      const int64_t r0 = (u - P.starts[i]) * P.step[i], r1 = std::min(W.rows, (u1 - P.starts[i]) * P.step[i]);
      if (W.bits) k.quant_rows(W, P.qx[i], r0, r1, P.ys[i]);
      else k.float_rows(W, P.x, r0, r1, P.ys[i]);
      u = u1;
    }
  }
  Phase phase() const { return Phase{units, grain, body, this, nullptr}; }
};

// False when the kernels quantise x in a way this program can not reach (then the one-phase
// figure is left out).
bool make_one_phase(OnePhase& P, const std::vector<Matrix>& ms, const float* x, const std::vector<float*>& ys) {
  const auto quantize = isa().quantize_x;
  const bool generic = std::string(kernel_path()) == "generic";
  P.ms = &ms;
  P.ys = ys;
  P.x = x;
  P.formats.reserve(ms.size());
  P.starts.assign(1, 0);
  size_t bytes = 0;
  for (const Matrix& W : ms) {
    const int64_t step = W.tiles ? kTileRows : 2;
    P.step.push_back(step);
    P.starts.push_back(P.starts.back() + (W.rows + step - 1) / step);
    bytes += W.nbytes();
    QuantX q{x, nullptr, nullptr, nullptr};
    if (W.bits && !generic) {
      if (!quantize) return false;
      auto f = std::find_if(P.formats.begin(), P.formats.end(), [&](const OnePhase::Format& F) {
        return F.cols == W.cols && F.bits == W.bits && F.group == W.group_size;
      });
      if (f == P.formats.end()) {
        OnePhase::Format F{W.cols, W.bits, W.group_size, std::vector<int8_t>(static_cast<size_t>(W.cols)),
                           std::vector<float>(static_cast<size_t>(W.cols / 32)),
                           std::vector<float>(static_cast<size_t>(W.cols / W.group_size))};
        quantize(x, W.cols, W.bits, W.group_size, F.q.data(), F.d.data(), F.gsum.data());
        P.formats.push_back(std::move(F));
        f = P.formats.end() - 1;
      }
      q = QuantX{x, f->q.data(), f->d.data(), f->gsum.data()};
    }
    P.qx.push_back(q);
  }
  P.units = static_cast<size_t>(P.starts.back());
  P.grain = static_cast<size_t>(std::max<int64_t>(1, 32768 / std::max<int64_t>(1, static_cast<int64_t>(bytes / std::max<size_t>(1, P.units)))));
  return true;
}

// Median seconds of one pass of `pass`, over passes that together take min_seconds (at
// least kMinPasses), after one untimed pass.
template <class F>
double median_pass(double min_seconds, F&& pass) {
  pass();
  std::vector<double> each;
  double total = 0;
  while (static_cast<int>(each.size()) < kMinPasses || total < min_seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    each.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    total += each.back();
  }
  return median(each);
}

struct Cell {
  std::vector<double> gbs[5], share[5], tok_s, loads;
};
constexpr const char* kWhat[5] = {"probe", "single", "phases", "one phase", "token"};

int run(const Options& o) {
  auto loaded = load_language_model(o.dir);
  if (!loaded) {
    std::fprintf(stderr, "floor: %s\n", loaded.error().message.c_str());
    return 1;
  }
  LanguageModel& model = **loaded;
  const ModelInfo& info = model.info();
  TokenMatrices tm = token_matrices(o.dir, info.bits);
  if (tm.ms.empty()) {
    std::fprintf(stderr, "floor: no matrices in %s\n", o.dir.c_str());
    return 1;
  }
  // The products must be the bytes the model itself counts a token reading.
  if (tm.bytes != info.decode_bytes_per_token) {
    std::fprintf(stderr, "floor: %zu bytes of products, the model reads %zu a token\n", tm.bytes,
                 static_cast<size_t>(info.decode_bytes_per_token));
    return 1;
  }
  const size_t largest = static_cast<size_t>(
      std::max_element(tm.ms.begin(), tm.ms.end(), [](const Matrix& a, const Matrix& b) { return a.nbytes() < b.nbytes(); }) -
      tm.ms.begin());
  const Matrix& big = tm.ms[largest];
  const int copies = static_cast<int>(std::max<size_t>(2, (o.copy_bytes + big.nbytes() - 1) / big.nbytes()));
  PackedRun copy_arena(copy_bytes(big) * static_cast<size_t>(copies));
  std::vector<Matrix> big_copies;
  for (int i = 0; i < copies; ++i) big_copies.push_back(copy_into(big, copy_arena));

  int64_t max_cols = 0, all_rows = 0;
  for (const Matrix& W : tm.ms) max_cols = std::max(max_cols, W.cols), all_rows += W.rows;
  std::vector<float> x(static_cast<size_t>(max_cols));
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.f, 1.f);
  for (auto& v : x) v = g(rng);
  std::vector<float> y_phases(static_cast<size_t>(all_rows)), y_one(static_cast<size_t>(all_rows), -1.f),
      y_single(static_cast<size_t>(big.rows));
  std::vector<float*> ys_phases, ys_one;
  for (int64_t at = 0; const Matrix& W : tm.ms) {
    ys_phases.push_back(y_phases.data() + at);
    ys_one.push_back(y_one.data() + at);
    at += W.rows;
  }
  std::vector<ProductLoop> loops;
  loops.reserve(tm.ms.size());
  for (size_t i = 0; i < tm.ms.size(); ++i) {
    const Matrix* w = &tm.ms[i];
    loops.push_back(product_loop(1, &w, x.data(), &ys_phases[i]));
  }
  std::vector<Phase> phases;
  for (const auto& L : loops) phases.push_back(L.phase());
  OnePhase one;
  const bool have_one = make_one_phase(one, tm.ms, x.data(), ys_one);
  const Phase one_phase = one.phase();

  // The copies as one region of the pool, a phase each, as a token's products run (a phase
  // end per copy of tens of megabytes costs nothing measurable).
  std::vector<ProductLoop> copy_loops;
  copy_loops.reserve(big_copies.size());
  float* y_copy = y_single.data();
  for (const Matrix& W : big_copies) {
    const Matrix* w = &W;
    copy_loops.push_back(product_loop(1, &w, x.data(), &y_copy));
  }
  std::vector<Phase> copy_phases;
  for (const auto& L : copy_loops) copy_phases.push_back(L.phase());
  auto pass_single = [&] {
    for (auto& L : copy_loops) renew(L, x.data(), nullptr);
    for (size_t i = 0; i < copy_phases.size(); i += kMaxPhases)
      parallel_phases(copy_phases.data() + i, static_cast<int>(std::min<size_t>(kMaxPhases, copy_phases.size() - i)));
  };
  auto pass_phases = [&] {
    for (auto& L : loops) renew(L, x.data(), nullptr);
    for (size_t i = 0; i < phases.size(); i += kMaxPhases)
      parallel_phases(phases.data() + i, static_cast<int>(std::min<size_t>(kMaxPhases, phases.size() - i)));
  };
  auto pass_one = [&] { parallel_phases(&one_phase, 1); };

  // The one-phase loop does the same products: its outputs are the phase-per-product ones.
  set_num_threads(o.threads.front());
  pass_phases();
  if (have_one) {
    pass_one();
    if (std::memcmp(y_one.data(), y_phases.data(), y_one.size() * sizeof(float)) != 0) {
      std::fprintf(stderr, "floor: the one-phase products differ from the phase-per-product ones\n");
      return 1;
    }
  }
  matvec(big, x.data(), y_single.data());
  if (std::memcmp(y_single.data(), ys_phases[largest], y_single.size() * sizeof(float)) != 0) {
    std::fprintf(stderr, "floor: the largest matrix's product differs from its phase's\n");
    return 1;
  }

  std::vector<Cell> cells(o.threads.size());
  const double copies_bytes = static_cast<double>(big.nbytes()) * copies;
  for (int r = 0; r < o.rounds; ++r) {
    for (size_t c = 0; c < o.threads.size(); ++c) {
      const int t = o.threads[c];
      Cell& cell = cells[c];
      set_num_threads(t);
      cell.loads.push_back(load1());
      double gbs[5] = {};
      double tok_s = 0;
      for (int k = 0; k < 5; ++k) {
        const int what = r % 2 ? 4 - k : k;
        switch (what) {
          case 0: gbs[0] = bench::read_probe(t, o.probe_passes, o.probe_bytes) / 1e9; break;
          case 1: gbs[1] = copies_bytes / median_pass(o.min_seconds, pass_single) / 1e9; break;
          case 2: gbs[2] = static_cast<double>(tm.bytes) / median_pass(o.min_seconds, pass_phases) / 1e9; break;
          case 3:
            if (have_one) gbs[3] = static_cast<double>(tm.bytes) / median_pass(o.min_seconds, pass_one) / 1e9;
            break;
          case 4: {
            const bench::DecodeRun d = bench::decode_run(model, o.tokens);
            tok_s = d.tok_s();
            gbs[4] = tok_s * d.bytes_per_tok / 1e9;
            break;
          }
        }
      }
      for (int k = 0; k < 5; ++k) {
        if (k == 3 && !have_one) continue;
        cell.gbs[k].push_back(gbs[k]);
        if (gbs[0] > 0) cell.share[k].push_back(gbs[k] / gbs[0]);
      }
      cell.tok_s.push_back(tok_s);
      cell.loads.push_back(load1());
    }
  }

  if (o.header) {
    std::printf("| model | threads | probe GB/s | single matrix GB/s (of probe) | products, a phase each | products, one phase | whole token | token tok/s | rounds | load |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  }
  const std::string label = o.label.empty() ? std::filesystem::path(o.dir).filename().string() : o.label;
  for (size_t c = 0; c < o.threads.size(); ++c) {
    const Cell& cell = cells[c];
    auto fig = [&](int k) {
      if (cell.gbs[k].empty()) return std::string("—");
      char b[64];
      std::snprintf(b, sizeof(b), "%.1f (%.0f %%)", median(cell.gbs[k]), 100 * median(cell.share[k]));
      return std::string(b);
    };
    const auto [lo, hi] = std::minmax_element(cell.loads.begin(), cell.loads.end());
    std::printf("| %s | %d | %.1f | %s | %s | %s | %s | %.1f | %d | %.2f-%.2f |\n", label.c_str(), o.threads[c],
                median(cell.gbs[0]), fig(1).c_str(), fig(2).c_str(), fig(3).c_str(), fig(4).c_str(), median(cell.tok_s),
                o.rounds, *lo, *hi);
  }
  std::fprintf(stderr, "%s: %zu products, %.1f MB a token; largest %s (%.1f MB) x %d copies; kernels %s; probe loads %s;"
               " on huge pages: %.0f of %.0f MB of the products, %.0f of %.0f MB of the copies\n",
               label.c_str(), tm.ms.size(), static_cast<double>(tm.bytes) / 1e6, tm.names[largest].c_str(),
               static_cast<double>(big.nbytes()) / 1e6, copies, kernel_path(), bench::read_probe_loads(),
               static_cast<double>(huge_bytes(tm.arena->data(), tm.arena->used())) / 1e6, static_cast<double>(tm.arena->used()) / 1e6,
               static_cast<double>(huge_bytes(copy_arena.data(), copy_arena.used())) / 1e6, static_cast<double>(copy_arena.used()) / 1e6);
  return 0;
}

std::vector<int> parse_threads(const std::string& s) {
  std::vector<int> out;
  std::istringstream in(s);
  for (int t; in >> t;)
    if (t > 0) out.push_back(t);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool smoke = false, quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    if (a == "--smoke") smoke = true;
    else if (a == "--label" && has) o.label = argv[++i];
    else if (a == "--threads" && has) o.threads = parse_threads(argv[++i]);
    else if (a == "--rounds" && has) o.rounds = std::atoi(argv[++i]);
    else if (a == "--tokens" && has) o.tokens = std::atoll(argv[++i]);
    else if (a == "--no-header") o.header = false;
    else if (a == "--quick") quick = true;
    else if (o.dir.empty() && a[0] != '-') o.dir = a;
    else o.rounds = 0, i = argc;
  }
  if (smoke || quick) {
    // Small buffers and short measurements: the figures mean nothing, the run shows the
    // program works (and its products check out).
    o.probe_passes = 1;
    o.probe_bytes = size_t{64} << 20;
    o.copy_bytes = size_t{8} << 20;
    o.min_seconds = 0;
  }
  if (smoke) {
    {
      const char* base = std::getenv("FABLEWICK_TEST_TMP");
      const std::filesystem::path dir =
          std::filesystem::path(base && *base ? base : "/tmp") / ("floor-smoke-" + std::to_string(::getpid()));
      TestModelOptions m;
      m.kind = TestModelKind::Decision;
      m.arch = Architecture::Qwen3;
      m.tokenizer_dir = default_tokenizer_dir();
      if (auto w = write_test_model(dir, m); !w) {
        std::fprintf(stderr, "floor: cannot write model: %s\n", w.error().message.c_str());
        return 1;
      }
      o.dir = dir.string();
      o.threads = {1, 2};
      o.rounds = 2;  // both orders
      o.tokens = 4;
      const int status = run(o);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return status;
    }
  }
  if (o.dir.empty() || o.rounds <= 0 || o.tokens <= 0 || o.threads.empty()) {
    std::fprintf(stderr, "usage: runtime_floor_bench DIR [--label TEXT] [--threads \"1 8 16\"] [--rounds N] [--tokens N] [--no-header] [--quick]\n"
                         "       runtime_floor_bench --smoke\n");
    return 2;
  }
  return run(o);
}
