// Kernels against naive references on random tensors. Tolerances: products accumulate in
// f32 against a double reference, so they are held to 1e-4 of the row's absolute sum
// (sum |w x|), which bounds the rounding of any summation order. The vector paths of the
// quantised formats also round x to int8 per block of 32 (step d = max|x| / 127), which moves
// each product w * x by at most |w| * d / 2: that bound is added.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "tensor/kernels.h"
#include "tensor/memory.h"
#include "tensor/threads.h"
#include "model_runtime/runtime.h"

using namespace fw::runtime;

namespace {

struct Packed {
  std::vector<uint32_t> q;
  std::vector<uint16_t> scales, biases;
  std::vector<float> wf;
  std::vector<uint16_t> wh;
  Matrix m;
};

// Random quantised (bits 4/8) or float matrix (bits 0 with the given storage).
Packed random_matrix(std::mt19937& rng, int64_t rows, int64_t cols, int bits, int group, FloatType t) {
  Packed p;
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  p.m.rows = rows;
  p.m.cols = cols;
  if (bits) {
    const int per = 32 / bits;
    p.q.resize(static_cast<size_t>(rows * cols / per));
    for (auto& w : p.q) w = static_cast<uint32_t>(rng());
    p.scales.resize(static_cast<size_t>(rows * cols / group));
    p.biases.resize(p.scales.size());
    for (size_t i = 0; i < p.scales.size(); ++i) {
      float s = 0.01f + 0.05f * (u(rng) + 1.f), b = -s * (1 << (bits - 1)) + 0.1f * u(rng);
      p.scales[i] = t == FloatType::F16 ? float_to_half(s) : float_to_bf16(s);
      p.biases[i] = t == FloatType::F16 ? float_to_half(b) : float_to_bf16(b);
    }
    p.m.bits = bits;
    p.m.group_size = group;
    p.m.q = p.q.data();
    p.m.scales = p.scales.data();
    p.m.biases = p.biases.data();
    p.m.sb_type = t;
  } else if (t == FloatType::F32) {
    p.wf.resize(static_cast<size_t>(rows * cols));
    for (auto& f : p.wf) f = u(rng);
    p.m.w = p.wf.data();
    p.m.w_type = t;
  } else {
    p.wh.resize(static_cast<size_t>(rows * cols));
    for (auto& h : p.wh) h = t == FloatType::F16 ? float_to_half(u(rng)) : float_to_bf16(u(rng));
    p.m.w = p.wh.data();
    p.m.w_type = t;
  }
  return p;
}

struct MatCase {
  const char* name;
  int bits;
  int group;
  FloatType type;
};

TEST(Kernels, MatmulEqualsDequantiseThenMultiplyOnEveryPathAndFormat) {
  const MatCase cases[] = {
      {"q4 g32 bf16", 4, 32, FloatType::BF16}, {"q4 g64 bf16", 4, 64, FloatType::BF16},
      {"q4 g128 f16", 4, 128, FloatType::F16}, {"q8 g64 bf16", 8, 64, FloatType::BF16},
      {"q8 g32 f16", 8, 32, FloatType::F16},   {"f32", 0, 0, FloatType::F32},
      {"f16", 0, 0, FloatType::F16},           {"bf16", 0, 0, FloatType::BF16},
  };
  std::mt19937 rng(7);
  for (const char* path : {"generic", "avx2", "avx512"}) {
    if (!force_kernel_path(path)) continue;
    for (const auto& c : cases) {
      for (int64_t n : {1, 3, 9}) {
        const int64_t rows = 67, cols = 384;  // odd rows: the paired-row kernel's tail
        Packed p = random_matrix(rng, rows, cols, c.bits, c.group, c.type);
        std::vector<float> x(static_cast<size_t>(n * cols));
        std::uniform_real_distribution<float> u(-1.f, 1.f);
        for (auto& f : x) f = u(rng);
        std::vector<float> got(static_cast<size_t>(n * rows)), want(got.size());
        matmul(p.m, x.data(), n, got.data());
        matmul_reference(p.m, x.data(), n, want.data());
        std::vector<float> row(static_cast<size_t>(cols));
        for (int64_t r = 0; r < rows; ++r) {
          dequantize_row(p.m, r, row.data());
          for (int64_t i = 0; i < n; ++i) {
            double mag = 0, xq = 0;
            for (int64_t k = 0; k < cols; ++k) mag += std::fabs(row[k] * x[i * cols + k]);
            if (c.bits && std::string_view(path) != "generic") {
              for (int64_t b = 0; b < cols; b += 32) {
                float amax = 0;
                for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[i * cols + b + j]));
                for (int j = 0; j < 32; ++j) xq += std::fabs(row[b + j]) * amax / 127.0 / 2.0;
              }
            }
            ASSERT_NEAR(got[i * rows + r], want[i * rows + r], 1e-4 * mag + xq + 1e-6)
                << path << " " << c.name << " n=" << n << " row " << r;
          }
        }
      }
    }
  }
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Kernels, MatmulRowsAreExactlyTheMatrixVectorProducts) {
  // However many tokens one product takes, each row of the result is bit for bit what the
  // matrix-vector product of that token alone gives (so batching never changes logits).
  // Row counts around the kernels' pairs and blocks; token counts across the chunking.
  const MatCase cases[] = {
      {"q4 g32 bf16", 4, 32, FloatType::BF16}, {"q4 g128 f16", 4, 128, FloatType::F16},
      {"q8 g64 bf16", 8, 64, FloatType::BF16}, {"bf16", 0, 0, FloatType::BF16},
      {"f32", 0, 0, FloatType::F32},
  };
  std::mt19937 rng(11);
  for (const char* path : {"generic", "avx2", "avx512"}) {
    if (!force_kernel_path(path)) continue;
    for (const auto& c : cases) {
      for (int64_t rows : {5, 301}) {
        const int64_t cols = 256;
        Packed p = random_matrix(rng, rows, cols, c.bits, c.group, c.type);
        for (int64_t n : {2, 9, 131}) {
          std::vector<float> x(static_cast<size_t>(n * cols));
          std::normal_distribution<float> g(0.f, 1.f);
          for (auto& f : x) f = g(rng);
          std::vector<float> got(static_cast<size_t>(n * rows)), one(static_cast<size_t>(rows));
          matmul(p.m, x.data(), n, got.data());
          for (int64_t i = 0; i < n; ++i) {
            matvec(p.m, x.data() + i * cols, one.data());
            for (int64_t r = 0; r < rows; ++r)
              ASSERT_EQ(got[static_cast<size_t>(i * rows + r)], one[static_cast<size_t>(r)])
                  << path << " " << c.name << " rows=" << rows << " n=" << n << " token " << i << " row " << r;
          }
        }
      }
    }
  }
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Kernels, PromptProductsInOnePassEqualEachProductAlone) {
  // A prompt's products of the same rows share one quantisation per weight format and one
  // loop (with the norm in it, or not); each matrix's result, the normalised rows and the
  // gated pair's product must be bit for bit those of rms_norm and one matmul at a time.
  std::mt19937 rng(31);
  for (const char* path : {"generic", "avx2", "avx512"}) {
    if (!force_kernel_path(path)) continue;
    const int64_t cols = 256;
    Packed a = random_matrix(rng, 48, cols, 4, 32, FloatType::BF16);
    Packed b = random_matrix(rng, 37, cols, 8, 64, FloatType::F16);
    Packed c = random_matrix(rng, 16, cols, 0, 0, FloatType::BF16);
    Packed t = random_matrix(rng, 64, cols, 4, 64, FloatType::BF16);
    Packed u = random_matrix(rng, 64, cols, 4, 64, FloatType::BF16);
    Buffer<uint8_t> run(std::max<size_t>(1, tiled_bytes(t.m)));
    Matrix tiled = t.m;
    if (tiled_bytes(t.m)) {
      pack_tiles(t.m, run.data());
      tiled.tiles = run.data();
    }
    const Matrix* ws[4] = {&a.m, &b.m, &c.m, &tiled};
    std::vector<float> w(static_cast<size_t>(cols));
    std::normal_distribution<float> g(0.f, 3.f);
    for (auto& f : w) f = 1.f + 0.1f * g(rng);
    const XNorm norm{w.data(), 1e-6f};
    for (int64_t n : {1, 6, 70}) {
      for (bool normalise : {true, false}) {
        SCOPED_TRACE(std::string(path) + " n=" + std::to_string(n) + (normalise ? " normalised" : ""));
        std::vector<float> h(static_cast<size_t>(n * cols)), x(h.size()), normed(h.size(), -1.f);
        for (auto& f : h) f = g(rng);
        x = h;
        if (normalise)
          for (int64_t i = 0; i < n; ++i) rms_norm(h.data() + i * cols, w.data(), cols, 1e-6f, x.data() + i * cols);
        std::vector<std::vector<float>> got(4), want(4);
        float* gp[4];
        for (int i = 0; i < 4; ++i) {
          got[i].assign(static_cast<size_t>(n * ws[i]->rows), -1.f);
          want[i].assign(got[i].size(), -2.f);
          gp[i] = got[i].data();
          matmul(*ws[i], x.data(), n, want[i].data());
        }
        matmul_many(4, ws, h.data(), n, gp, normalise ? &norm : nullptr, normed.data());
        for (int i = 0; i < 4; ++i)
          ASSERT_EQ(0, std::memcmp(got[i].data(), want[i].data(), got[i].size() * sizeof(float))) << "matrix " << i;
        if (normalise) {
          ASSERT_EQ(0, std::memcmp(normed.data(), x.data(), x.size() * sizeof(float)));
        }
        std::vector<float> gated(static_cast<size_t>(n * 64)), gw(gated.size()), uw(gated.size());
        matmul_gated(tiled, u.m, h.data(), n, gated.data(), normalise ? &norm : nullptr, normed.data());
        matmul(tiled, x.data(), n, gw.data());
        matmul(u.m, x.data(), n, uw.data());
        for (size_t i = 0; i < gated.size(); ++i) ASSERT_EQ(gated[i], silu(gw[i]) * uw[i]) << "gated " << i;
      }
    }
  }
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Kernels, ProductsThatNormaliseTheirInputEqualNormThenProduct) {
  // Each thread of a product normalises and quantises x into its own scratch: the results
  // must be bit for bit those of rms_norm followed by the plain products, with mixed formats
  // in one loop, on one thread or several, and from one product to the next (a thread's
  // scratch from the previous product, of another length or input, must never be read).
  std::mt19937 rng(23);
  const int saved = num_threads();
  for (const char* path : {"generic", "avx2", "avx512"}) {
    if (!force_kernel_path(path)) continue;
    for (int threads : {1, 4}) {
      set_num_threads(threads);
      for (int round = 0; round < 3; ++round) {
        const int64_t cols = round == 1 ? 128 : 512;
        Packed a = random_matrix(rng, 48, cols, 4, 32, FloatType::BF16);
        Packed b = random_matrix(rng, 37, cols, 8, 64, FloatType::F16);
        Packed c = random_matrix(rng, 16, cols, 0, 0, FloatType::BF16);
        Packed t = random_matrix(rng, 64, cols, 4, 64, FloatType::BF16);
        Buffer<uint8_t> run(std::max<size_t>(1, tiled_bytes(t.m)));
        Matrix tiled = t.m;
        if (tiled_bytes(t.m)) {
          pack_tiles(t.m, run.data());
          tiled.tiles = run.data();
        }
        std::vector<float> h(static_cast<size_t>(cols)), w(static_cast<size_t>(cols)), x(static_cast<size_t>(cols));
        std::normal_distribution<float> g(0.f, 3.f);
        for (auto& f : h) f = g(rng);
        for (auto& f : w) f = 1.f + 0.1f * g(rng);
        rms_norm(h.data(), w.data(), cols, 1e-6f, x.data());
        const XNorm norm{w.data(), 1e-6f};
        const Matrix* ws[4] = {&a.m, &b.m, &c.m, &tiled};
        std::vector<std::vector<float>> got(4), want(4);
        float* gp[4];
        for (int i = 0; i < 4; ++i) {
          got[i].assign(static_cast<size_t>(ws[i]->rows), -1.f);
          want[i].assign(static_cast<size_t>(ws[i]->rows), -2.f);
          gp[i] = got[i].data();
          matvec(*ws[i], x.data(), want[i].data());
        }
        matvec_many(4, ws, h.data(), gp, &norm);
        for (int i = 0; i < 4; ++i)
          ASSERT_EQ(0, std::memcmp(got[i].data(), want[i].data(), got[i].size() * sizeof(float)))
              << path << " threads=" << threads << " round " << round << " matrix " << i;
        Packed up = random_matrix(rng, 64, cols, 4, 64, FloatType::BF16);
        std::vector<float> gated(64), plain(64);
        matvec_gated(tiled, up.m, h.data(), gated.data(), &norm);
        matvec_gated(tiled, up.m, x.data(), plain.data());
        ASSERT_EQ(0, std::memcmp(gated.data(), plain.data(), gated.size() * sizeof(float)))
            << path << " threads=" << threads << " round " << round;
      }
    }
  }
  set_num_threads(saved);
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Kernels, RowViewsInOneLoopEqualTheWholeProducts) {
  // A loop may walk row views of several matrices in an order of its own (a decoded token's
  // q, k and v rows head group by head group), and run again renewed over a new x: each
  // view's rows must be bit for bit the whole matrix's, in every storage (tiled or not), on
  // one thread or several.
  std::mt19937 rng(41);
  const int64_t cols = 256, rows = 96;
  const MatCase cases[] = {
      {"q4 bf16", 4, 64, FloatType::BF16},
      {"q8 f16", 8, 32, FloatType::F16},
      {"f32", 0, 0, FloatType::F32},
      {"bf16", 0, 0, FloatType::BF16},
  };
  const int saved = num_threads();
  for (const char* path : {"generic", "avx2", "avx512"}) {
    if (!force_kernel_path(path)) continue;
    for (const auto& c : cases) {
      for (const bool tile : {false, true}) {
        Packed a = random_matrix(rng, rows, cols, c.bits, c.group, c.type);
        Packed b = random_matrix(rng, rows, cols, c.bits, c.group, c.type);
        Buffer<uint8_t> ta(std::max<size_t>(1, tiled_bytes(a.m))), tb(std::max<size_t>(1, tiled_bytes(b.m)));
        if (tile && !tiled_bytes(a.m)) continue;
        if (tile) {
          pack_tiles(a.m, ta.data());
          a.m.tiles = ta.data();
          pack_tiles(b.m, tb.data());
          b.m.tiles = tb.data();
        }
        std::vector<float> x(static_cast<size_t>(cols)), w(static_cast<size_t>(cols)), xn(static_cast<size_t>(cols));
        std::normal_distribution<float> g(0.f, 2.f);
        for (auto& f : x) f = g(rng);
        for (auto& f : w) f = 1.f + 0.1f * g(rng);
        rms_norm(x.data(), w.data(), cols, 1e-6f, xn.data());
        std::vector<float> want_a(rows), want_b(rows);
        matvec(a.m, xn.data(), want_a.data());
        matvec(b.m, xn.data(), want_b.data());
        // Cuts at multiples of a tile, b's views between a's, out of row order.
        const int64_t cuts[][2] = {{48, 96}, {0, 16}, {16, 48}};
        Matrix views[6];
        const Matrix* ws[6];
        std::vector<float> got_a(rows, -1.f), got_b(rows, -1.f);
        float* ys[6];
        for (int i = 0; i < 3; ++i) {
          views[2 * i] = row_view(a.m, cuts[i][0], cuts[i][1]);
          views[2 * i + 1] = row_view(b.m, cuts[2 - i][0], cuts[2 - i][1]);
          ys[2 * i] = got_a.data() + cuts[i][0];
          ys[2 * i + 1] = got_b.data() + cuts[2 - i][0];
        }
        for (int i = 0; i < 6; ++i) ws[i] = &views[i];
        const XNorm norm{w.data(), 1e-6f};
        for (int threads : {1, 4}) {
          set_num_threads(threads);
          std::fill(got_a.begin(), got_a.end(), -1.f);
          std::fill(got_b.begin(), got_b.end(), -1.f);
          // (The plain product of the second x first: it would renew every thread's scratch.)
          std::vector<float> x2(x.size()), xn2(x.size()), want2(rows);
          for (auto& f : x2) f = g(rng);
          rms_norm(x2.data(), w.data(), cols, 1e-6f, xn2.data());
          matvec(a.m, xn2.data(), want2.data());
          ProductLoop loop = product_loop(6, ws, x.data(), ys, &norm);
          const Phase phase = loop.phase();
          parallel_phases(&phase, 1);
          const std::string what = std::string(path) + " " + c.name + (tile ? " tiled" : "") + " threads " + std::to_string(threads);
          ASSERT_EQ(0, std::memcmp(got_a.data(), want_a.data(), got_a.size() * sizeof(float))) << what;
          ASSERT_EQ(0, std::memcmp(got_b.data(), want_b.data(), got_b.size() * sizeof(float))) << what;
          // The loop renewed over new contents of x (in a new place): no thread may reuse
          // the x it normalised and quantised for the run before.
          renew(loop, x2.data(), nullptr);
          parallel_phases(&phase, 1);
          ASSERT_EQ(0, std::memcmp(got_a.data(), want2.data(), got_a.size() * sizeof(float))) << what << " renewed";
        }
      }
    }
  }
  set_num_threads(saved);
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Kernels, TiledWeightsMatchTheReferenceAndNeverDependOnBatching) {
  // The tiled form sums each block exactly in integers, so it differs from the row-major
  // kernels in the last bits; it must stay within the same bound of the exact product, and
  // every row of a batched product (any token count, adding or not, any row range) must be
  // bit for bit what the matrix-vector product gives. Both vector paths read the tiles and
  // give the same bits (their block sums are exact integers, the rest the same float steps).
  std::vector<std::vector<float>> by_path[2];
  for (int pi = 0; pi < 2; ++pi) {
    const char* path = pi == 0 ? "avx512" : "avx2";
    if (!force_kernel_path(path)) continue;
    const MatCase cases[] = {
        {"q4 g32 bf16", 4, 32, FloatType::BF16}, {"q4 g64 bf16", 4, 64, FloatType::BF16},
        {"q4 g128 f16", 4, 128, FloatType::F16}, {"q8 g64 bf16", 8, 64, FloatType::BF16},
        {"q8 g32 f16", 8, 32, FloatType::F16},   {"q4 g96 bf16", 4, 96, FloatType::BF16},
    };
    std::mt19937 rng(23);
    for (const auto& c : cases) {
      const int64_t rows = 48, cols = c.group == 96 ? 288 : 384;
      SCOPED_TRACE(path);
      Packed p = random_matrix(rng, rows, cols, c.bits, c.group, c.type);
      const size_t bytes = tiled_bytes(p.m);
      ASSERT_GT(bytes, 0u) << c.name;
      Buffer<uint8_t> run(bytes);
      pack_tiles(p.m, run.data());
      Matrix tiled = p.m;
      tiled.tiles = run.data();
      for (int64_t n : {1, 3, 9, 20}) {
        std::vector<float> x(static_cast<size_t>(n * cols));
        std::normal_distribution<float> g(0.f, 1.f);
        for (auto& f : x) f = g(rng);
        std::vector<float> got(static_cast<size_t>(n * rows)), want(got.size()), one(static_cast<size_t>(rows));
        matmul(tiled, x.data(), n, got.data());
        matmul_reference(p.m, x.data(), n, want.data());
        std::vector<float> acc(got.size(), 0.5f);
        matmul_add(tiled, x.data(), n, acc.data());
        std::vector<float> row(static_cast<size_t>(cols));
        for (int64_t i = 0; i < n; ++i) {
          matvec(tiled, x.data() + i * cols, one.data());
          for (int64_t r = 0; r < rows; ++r) {
            dequantize_row(p.m, r, row.data());
            double mag = 0, xq = 0;
            for (int64_t b = 0; b < cols; b += 32) {
              float amax = 0;
              for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[i * cols + b + j]));
              for (int j = 0; j < 32; ++j) {
                mag += std::fabs(row[b + j] * x[i * cols + b + j]);
                xq += std::fabs(row[b + j]) * amax / 127.0 / 2.0;
              }
            }
            const size_t at = static_cast<size_t>(i * rows + r);
            ASSERT_NEAR(got[at], want[at], 1e-4 * mag + xq + 1e-6) << c.name << " n=" << n << " row " << r;
            ASSERT_EQ(got[at], one[static_cast<size_t>(r)]) << c.name << " n=" << n << " token " << i << " row " << r;
            ASSERT_EQ(acc[at], 0.5f + one[static_cast<size_t>(r)]) << c.name << " add n=" << n << " row " << r;
          }
        }
        by_path[pi].push_back(got);
      }
    }
    {
      // Rows off the tile bounds: after a 6-row matrix in one loop, work units of one tile of
      // 32 KiB cut the tiled matrix mid-tile; every row still gets the same value.
      const int64_t cols = 4096;
      Packed small = random_matrix(rng, 6, cols, 4, 64, FloatType::BF16);
      Packed big = random_matrix(rng, 32, cols, 4, 64, FloatType::BF16);
      Buffer<uint8_t> run(tiled_bytes(big.m));
      pack_tiles(big.m, run.data());
      Matrix tiled = big.m;
      tiled.tiles = run.data();
      std::vector<float> x(static_cast<size_t>(cols));
      std::normal_distribution<float> g(0.f, 1.f);
      for (auto& f : x) f = g(rng);
      const Matrix* wp[2] = {&small.m, &tiled};
      std::vector<float> y0(6), y1(32, -3.f), alone(32);
      float* ys[2] = {y0.data(), y1.data()};
      matvec_many(2, wp, x.data(), ys);
      matvec(tiled, x.data(), alone.data());
      ASSERT_EQ(0, std::memcmp(y1.data(), alone.data(), y1.size() * sizeof(float)));
    }
    {
      // Enough rows that a prompt's product takes its tiles in pairs (an odd count: a lone
      // one last), and token counts that leave groups of eight, of four and single tokens:
      // every row is still bit for bit the matrix-vector product, adding or not.
      const MatCase wide[] = {{"q4 g64 bf16", 4, 64, FloatType::BF16}, {"q8 g32 f16", 8, 32, FloatType::F16},
                              {"q4 g128 bf16", 4, 128, FloatType::BF16}};
      const int64_t rows = 32 * 4 * pool_size() + 16, cols = 256;
      for (const auto& c : wide) {
        Packed p = random_matrix(rng, rows, cols, c.bits, c.group, c.type);
        Buffer<uint8_t> run(tiled_bytes(p.m));
        pack_tiles(p.m, run.data());
        Matrix tiled = p.m;
        tiled.tiles = run.data();
        for (int64_t n : {4, 13, 70}) {
          std::vector<float> x(static_cast<size_t>(n * cols));
          std::normal_distribution<float> g(0.f, 1.f);
          for (auto& f : x) f = g(rng);
          std::vector<float> got(static_cast<size_t>(n * rows)), acc(got.size(), -1.5f), one(static_cast<size_t>(rows));
          matmul(tiled, x.data(), n, got.data());
          matmul_add(tiled, x.data(), n, acc.data());
          for (int64_t i = 0; i < n; ++i) {
            matvec(tiled, x.data() + i * cols, one.data());
            for (int64_t r = 0; r < rows; ++r) {
              const size_t at = static_cast<size_t>(i * rows + r);
              ASSERT_EQ(got[at], one[static_cast<size_t>(r)]) << c.name << " n=" << n << " token " << i << " row " << r;
              ASSERT_EQ(acc[at], -1.5f + one[static_cast<size_t>(r)]) << c.name << " add n=" << n << " row " << r;
            }
          }
        }
      }
    }
    // Row counts off the tile size and float weights are never tiled, nor when the selected
    // path would not read tiles.
    Packed odd = random_matrix(rng, 40, 64, 4, 32, FloatType::BF16);
    Packed flt = random_matrix(rng, 16, 64, 0, 0, FloatType::F32);
    Packed ok = random_matrix(rng, 16, 64, 4, 32, FloatType::BF16);
    EXPECT_EQ(tiled_bytes(odd.m), 0u);
    EXPECT_EQ(tiled_bytes(flt.m), 0u);
    EXPECT_GT(tiled_bytes(ok.m), 0u);
    force_kernel_path("generic");
    EXPECT_EQ(tiled_bytes(ok.m), 0u);
  }
  if (!by_path[0].empty() && !by_path[1].empty()) {
    ASSERT_EQ(by_path[0].size(), by_path[1].size());
    for (size_t i = 0; i < by_path[0].size(); ++i)
      ASSERT_EQ(0, std::memcmp(by_path[0][i].data(), by_path[1][i].data(), by_path[0][i].size() * sizeof(float))) << i;
  }
  if (by_path[0].empty() && by_path[1].empty()) GTEST_SKIP() << "no vector path on this machine";
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Kernels, WideQuantisationOfXEqualsThePortableLoopBitForBit) {
  // The quantised kernels' results depend on x's int8 form: a wide path must round exactly
  // as the portable loop does (ties to even, the clamp, a NaN never the block's maximum,
  // the 4-bit even/odd order, group sums in order), or logits would move with the machine.
  auto portable = [](const float* x, int64_t cols, int bits, int group, int8_t* q, float* d, float* gsum) {
    std::fill(gsum, gsum + cols / group, 0.f);
    for (int64_t blk = 0; blk < cols; blk += 32) {
      float amax = 0.f;
      for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[blk + i]));
      const float step = amax / 127.f, inv = step > 0.f ? 1.f / step : 0.f;
      d[blk / 32] = step;
      int32_t isum = 0;
      for (int i = 0; i < 32; ++i) {
        const int src = bits == 4 ? (i < 16 ? 2 * i : 2 * (i - 16) + 1) : i;
        const int v = std::clamp(static_cast<int>(std::nearbyint(x[blk + src] * inv)), -127, 127);
        q[blk + i] = static_cast<int8_t>(v);
        isum += v;
      }
      gsum[blk / group] += step * static_cast<float>(isum);
    }
  };
  const int64_t cols = 256;
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.f, 3.f);
  struct XCase {
    const char* name;
    std::vector<float> x;
  };
  std::vector<XCase> cases;
  {
    std::vector<float> x(cols);
    for (auto& f : x) f = g(rng);
    cases.push_back({"random", x});
    std::vector<float> ties(cols);
    // Block maximum 127 makes the step 1, so halves are exact ties.
    for (int64_t i = 0; i < cols; ++i) ties[i] = i % 32 == 0 ? 127.f : static_cast<float>(i % 7) - 3.5f;
    cases.push_back({"ties", ties});
    std::vector<float> odd(cols, 0.f);  // a zero block, a NaN, an infinity, negative zeros
    for (int64_t i = 64; i < cols; ++i) odd[i] = g(rng);
    odd[70] = std::nanf("");
    odd[100] = INFINITY;
    odd[130] = -0.f;
    cases.push_back({"zeros, NaN, infinity", odd});
  }
  for (const char* path : {"avx2", "avx512"}) {
    if (!force_kernel_path(path) || !isa().quantize_x) continue;
    for (const auto& c : cases) {
      for (auto [bits, group] : {std::pair{4, 32}, {4, 64}, {8, 64}, {8, 128}}) {
        std::vector<int8_t> q0(cols), q1(cols);
        std::vector<float> d0(cols / 32), d1(cols / 32), s0(cols / group), s1(cols / group);
        portable(c.x.data(), cols, bits, group, q0.data(), d0.data(), s0.data());
        isa().quantize_x(c.x.data(), cols, bits, group, q1.data(), d1.data(), s1.data());
        EXPECT_EQ(q0, q1) << path << " " << c.name << " bits " << bits;
        EXPECT_EQ(0, std::memcmp(d0.data(), d1.data(), d0.size() * sizeof(float))) << path << " " << c.name;
        EXPECT_EQ(0, std::memcmp(s0.data(), s1.data(), s0.size() * sizeof(float))) << path << " " << c.name;
      }
    }
  }
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Kernels, DequantiseUnpacksLowBitsFirst) {
  // Word 0x76543210 holds 0,1,...,7 at 4 bits; scale 2, bias -1 gives 2q-1.
  uint32_t q[8] = {0x76543210u, 0xFEDCBA98u, 0, 0, 0, 0, 0, 0};
  uint16_t s = float_to_bf16(2.f), b = float_to_bf16(-1.f);
  std::vector<uint16_t> sc(2, s), bi(2, b);
  Matrix m;
  m.rows = 1;
  m.cols = 64;
  m.bits = 4;
  m.group_size = 32;
  m.q = q;
  m.scales = sc.data();
  m.biases = bi.data();
  std::vector<float> out(64);
  dequantize_row(m, 0, out.data());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 2.f * i - 1.f) << i;
  uint32_t q8[16] = {0x03020100u};
  m.bits = 8;
  m.q = q8;
  dequantize_row(m, 0, out.data());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 2.f * i - 1.f) << i;
}

TEST(Kernels, HalfAndBfloatConversionsRoundTrip) {
  for (float f : {0.f, 1.f, -2.5f, 65504.f, 6.1035156e-05f, 5.9604645e-08f, -0.333251953125f}) {
    EXPECT_EQ(half_to_float(float_to_half(f)), f) << f;
  }
  EXPECT_TRUE(std::isinf(half_to_float(float_to_half(1e6f))));
  for (float f : {0.f, 1.f, -3.f, 0.15625f}) EXPECT_EQ(bf16_to_float(float_to_bf16(f)), f);
}

TEST(Kernels, NormRopeSoftmaxMatchNaiveForms) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-2.f, 2.f);
  const int64_t n = 96;
  std::vector<float> x(n), w(n), out(n);
  for (auto& f : x) f = u(rng);
  for (auto& f : w) f = u(rng);
  rms_norm(x.data(), w.data(), n, 1e-6f, out.data());
  double ms = 0;
  for (float f : x) ms += f * f;
  ms /= n;
  for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], x[i] / std::sqrt(ms + 1e-6) * w[i], 1e-5);

  // Rotary: pairs (i, i + rot/2) rotate by pos * theta^(-2i/rot); dims past rot stay.
  const int64_t heads = 2, hd = 16, rot = 8, pos = 37;
  const float theta = 10000.f;
  std::vector<float> r(heads * hd), r0;
  for (auto& f : r) f = u(rng);
  r0 = r;
  rope(r.data(), heads, hd, rot, pos, theta);
  for (int64_t h = 0; h < heads; ++h) {
    for (int64_t i = 0; i < rot / 2; ++i) {
      double a = pos * std::pow(theta, -2.0 * i / rot);
      double x0 = r0[h * hd + i], x1 = r0[h * hd + i + rot / 2];
      EXPECT_NEAR(r[h * hd + i], x0 * std::cos(a) - x1 * std::sin(a), 1e-5);
      EXPECT_NEAR(r[h * hd + i + rot / 2], x1 * std::cos(a) + x0 * std::sin(a), 1e-5);
    }
    for (int64_t i = rot; i < hd; ++i) EXPECT_EQ(r[h * hd + i], r0[h * hd + i]);
  }

  std::vector<float> s = {1000.f, 999.f, -1e30f, 0.f};
  std::vector<double> want(s.size());
  double sum = 0;
  for (size_t i = 0; i < s.size(); ++i) sum += want[i] = std::exp(static_cast<double>(s[i]) - 1000.0);
  softmax(s.data(), static_cast<int64_t>(s.size()));
  for (size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(s[i], want[i] / sum, 1e-7);
}

TEST(Kernels, AttentionHeadMatchesNaiveSoftmaxAverage) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  for (int64_t len : {1, 5, 300}) {
    const int64_t d = 64;
    std::vector<float> q(d), k(len * d), v(len * d), out(d), scratch(len);
    for (auto* vec : {&q, &k, &v})
      for (auto& f : *vec) f = u(rng);
    attend_head(q.data(), k.data(), v.data(), len, d, 0.125f, scratch.data(), out.data());
    std::vector<double> p(len);
    double mx = -1e300, sum = 0;
    for (int64_t j = 0; j < len; ++j) {
      double s = 0;
      for (int64_t i = 0; i < d; ++i) s += static_cast<double>(q[i]) * k[j * d + i];
      p[j] = s * 0.125;
      mx = std::max(mx, p[j]);
    }
    for (auto& e : p) sum += e = std::exp(e - mx);
    for (int64_t i = 0; i < d; ++i) {
      double o = 0;
      for (int64_t j = 0; j < len; ++j) o += p[j] / sum * v[j * d + i];
      EXPECT_NEAR(out[i], o, 1e-5) << "len " << len;
    }
  }
}

TEST(Kernels, SeveralQueriesAttendExactlyAsEachAlone) {
  // A prompt's tokens attend in small groups sharing each key and value load; each token's
  // output must be bit for bit what it alone gets (decoding gives the same logits), on every
  // path, for head widths the blocked kernels take and ones they hand back.
  std::mt19937 rng(29);
  std::normal_distribution<float> g(0.f, 1.f);
  for (const char* path : {"generic", "avx2", "avx512"}) {
    if (!force_kernel_path(path)) continue;
    for (int64_t d : {32, 64, 96, 128}) {
      for (int64_t len0 : {1, 3, 70}) {
        for (int nq : {1, 3, 4, 6, 8, 11}) {
          const int64_t keys = len0 + nq, qstride = 3 * d;  // queries interleaved with other heads
          std::vector<float> q(static_cast<size_t>(nq * qstride)), k(static_cast<size_t>(keys * d)), v(k.size());
          for (auto* vec : {&q, &k, &v})
            for (auto& f : *vec) f = g(rng);
          std::vector<float> got(static_cast<size_t>(nq * qstride), -7.f), one(static_cast<size_t>(d));
          std::vector<float> scratch(static_cast<size_t>(nq * keys)), s1(static_cast<size_t>(keys));
          attend_heads(q.data(), qstride, nq, k.data(), v.data(), len0, d, 0.09f, scratch.data(), got.data(), qstride);
          for (int i = 0; i < nq; ++i) {
            attend_head(q.data() + i * qstride, k.data(), v.data(), len0 + i, d, 0.09f, s1.data(), one.data());
            ASSERT_EQ(0, std::memcmp(one.data(), got.data() + i * qstride, static_cast<size_t>(d) * sizeof(float)))
                << path << " d=" << d << " len0=" << len0 << " nq=" << nq << " query " << i;
            // Nothing written between a query's row and the next one's.
            if (i + 1 < nq) {
              ASSERT_EQ(got[static_cast<size_t>(i * qstride + d)], -7.f);
            }
          }
        }
      }
    }
  }
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Kernels, AttentionInPiecesEqualsEachQueryAlone) {
  // A decoded token's attention is shared among threads: runs of positions score the query
  // heads of one key/value head, each row is normalised once complete, then runs of columns
  // take the weighted values. However positions and columns are cut, every output must be
  // bit for bit what attend_head gives (the prompt's rows are computed that way).
  std::mt19937 rng(31);
  std::normal_distribution<float> g(0.f, 1.f);
  for (const char* path : {"avx2", "avx512"}) {
    if (!force_kernel_path(path)) continue;
    const int64_t step = attend_column_step();
    for (int64_t d : {64, 128}) {
      ASSERT_TRUE(attend_pieces_offered(d)) << path << " d=" << d;
      for (int64_t len : {1, 17, 300}) {
        for (int nq : {1, 2, 3}) {
          const int64_t qstride = d;  // the group's query heads side by side
          std::vector<float> q(static_cast<size_t>(nq * qstride)), k(static_cast<size_t>(len * d)), v(k.size());
          for (auto* vec : {&q, &k, &v})
            for (auto& f : *vec) f = g(rng);
          // Position runs of uneven lengths, columns in runs of one and of two steps.
          const int64_t ld = len + 5;
          std::vector<float> sc(static_cast<size_t>(nq * ld));
          for (int64_t a = 0, cut = 1; a < len; a += cut, cut = cut * 3 % 29 + 1) {
            const int64_t b = std::min(len, a + cut);
            attend_scores(q.data(), qstride, nq, k.data() + a * d, b - a, d, 0.09f, sc.data() + a, ld);
          }
          for (int i = 0; i < nq; ++i) softmax(sc.data() + i * ld, len);
          std::vector<float> got(static_cast<size_t>(nq * qstride), -7.f), one(static_cast<size_t>(d)), s1(static_cast<size_t>(len));
          for (int64_t c = 0, w = step; c < d; c += w, w = w == step ? 2 * step : step) {
            w = std::min(w, d - c);
            attend_values(sc.data(), ld, nq, v.data() + c, d, len, w, got.data() + c, qstride);
          }
          for (int i = 0; i < nq; ++i) {
            attend_head(q.data() + i * qstride, k.data(), v.data(), len, d, 0.09f, s1.data(), one.data());
            ASSERT_EQ(0, std::memcmp(one.data(), got.data() + i * qstride, static_cast<size_t>(d) * sizeof(float)))
                << path << " d=" << d << " len=" << len << " nq=" << nq << " query " << i;
          }
        }
      }
    }
  }
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Kernels, FloatMatrixProductAndSoftmaxPiecesOnEveryPath) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  // Sizes around the tile edges: rows below, at and past a tile, columns with a tail.
  struct Size {
    int64_t m, n, k;
  } sizes[] = {{1, 1, 1}, {5, 31, 7}, {13, 48, 33}, {25, 70, 128}};
  for (const char* path : {"generic", "avx2", "avx512"}) {
    if (!force_kernel_path(path)) continue;
    for (const auto& sz : sizes) {
      const int64_t lda = sz.k + 3, ldb = sz.n + 5, ldc = sz.n + 2;
      std::vector<float> A(static_cast<size_t>(sz.m * lda)), B(static_cast<size_t>(sz.k * ldb)), C(static_cast<size_t>(sz.m * ldc), 7.f);
      for (auto& f : A) f = u(rng);
      for (auto& f : B) f = u(rng);
      gemm_f32(A.data(), lda, B.data(), ldb, C.data(), ldc, sz.m, sz.n, sz.k);
      for (int64_t i = 0; i < sz.m; ++i)
        for (int64_t j = 0; j < sz.n; ++j) {
          double s = 0, a = 0;
          for (int64_t e = 0; e < sz.k; ++e) {
            s += static_cast<double>(A[static_cast<size_t>(i * lda + e)]) * B[static_cast<size_t>(e * ldb + j)];
            a += std::fabs(static_cast<double>(A[static_cast<size_t>(i * lda + e)]) * B[static_cast<size_t>(e * ldb + j)]);
          }
          ASSERT_NEAR(C[static_cast<size_t>(i * ldc + j)], s, 1e-5 * (1 + a)) << path << " " << i << " " << j;
        }
      // The padding columns of C are left alone.
      for (int64_t i = 0; i < sz.m; ++i) ASSERT_EQ(C[static_cast<size_t>(i * ldc + sz.n)], 7.f) << path;
    }
    std::vector<float> x{0.f, -1.f, -0.3466f, -10.f, -80.f, -87.2f, -88.f, -INFINITY, -3.75f, -0.0001f,
                         -20.5f, -5.f, -2.f, -60.f, -0.7f, -33.f, -1e-30f, -44.4f};
    std::vector<float> y(x);
    for (auto& f : y) f += 2.5f;
    const float sum = exp_shift_sum(y.data(), static_cast<int64_t>(y.size()), 2.5f);
    double want = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double e = x[i] < -87.3f ? 0.0 : std::exp(static_cast<double>(x[i]));
      want += e;
      ASSERT_NEAR(y[i], e, 1e-6 * e + 1e-30) << path << " " << x[i];
    }
    EXPECT_EQ(y[7], 0.f) << path;  // a masked position weighs nothing
    EXPECT_NEAR(sum, want, 1e-6 * want) << path;
    // Scaled, masked and the largest found, with and without a mask, over lengths with tails.
    for (int64_t n : {1, 7, 16, 37}) {
      std::vector<float> v(static_cast<size_t>(n)), m(static_cast<size_t>(n)), w;
      for (auto& f : v) f = u(rng) * 10.f;
      for (auto& f : m) f = u(rng) > 0.5f ? -INFINITY : u(rng);
      for (bool masked : {false, true}) {
        w = v;
        const float got = scale_mask_max(w.data(), masked ? m.data() : nullptr, n, 0.25f);
        float best = -INFINITY;
        for (int64_t i = 0; i < n; ++i) {
          const float e = v[static_cast<size_t>(i)] * 0.25f + (masked ? m[static_cast<size_t>(i)] : 0.f);
          ASSERT_EQ(w[static_cast<size_t>(i)], e) << path;
          best = std::max(best, e);
        }
        EXPECT_EQ(got, best) << path << " " << n;
      }
    }
  }
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Kernels, GatedDeltaStepMatchesTheDeltaRule) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  const int64_t dk = 16, dv = 24;
  std::vector<float> S(dk * dv), q(dk), k(dk), v(dv), out(dv);
  for (auto& f : S) f = u(rng);
  std::vector<double> Sd(S.begin(), S.end());
  for (int step = 0; step < 4; ++step) {
    for (auto* vec : {&q, &k, &v})
      for (auto& f : *vec) f = u(rng);
    const float decay = 0.9f - 0.1f * step, beta = 0.3f + 0.1f * step;
    gated_delta_step(S.data(), q.data(), k.data(), v.data(), decay, beta, dk, dv, out.data());
    // S <- decay S;  S <- S + k (beta (v - S^T k))^T;  o = S^T q
    for (auto& e : Sd) e *= decay;
    std::vector<double> recall(dv, 0.0);
    for (int64_t i = 0; i < dk; ++i)
      for (int64_t j = 0; j < dv; ++j) recall[j] += Sd[i * dv + j] * k[i];
    for (int64_t i = 0; i < dk; ++i)
      for (int64_t j = 0; j < dv; ++j) Sd[i * dv + j] += k[i] * beta * (v[j] - recall[j]);
    for (int64_t j = 0; j < dv; ++j) {
      double o = 0;
      for (int64_t i = 0; i < dk; ++i) o += Sd[i * dv + j] * q[i];
      EXPECT_NEAR(out[j], o, 1e-4) << "step " << step;
    }
  }
  for (size_t i = 0; i < S.size(); ++i) EXPECT_NEAR(S[i], Sd[i], 1e-4);
}

// The token-by-token loop the kernels replaced, with the selected path's axpy.
static void delta_rule_loop(float* S, const float* q, const float* kk, const float* v, float decay, float beta, int64_t dk,
                     int64_t dv, float* out) {
  const IsaKernels& k = isa();
  std::vector<float> mem(static_cast<size_t>(dv), 0.f);
  for (int64_t i = 0; i < dk; ++i) {
    float* row = S + i * dv;
    for (int64_t j = 0; j < dv; ++j) row[j] *= decay;
    k.axpy(kk[i], row, mem.data(), dv);
  }
  for (int64_t j = 0; j < dv; ++j) mem[j] = (v[j] - mem[j]) * beta;
  std::fill(out, out + dv, 0.f);
  for (int64_t i = 0; i < dk; ++i) {
    float* row = S + i * dv;
    k.axpy(kk[i], mem.data(), row, dv);
    k.axpy(q[i], row, out, dv);
  }
}

TEST(Kernels, GatedDeltaStepsAreBitForBitTheTokenByTokenLoop) {
  // Several tokens of one head at once (strided inputs and outputs, as a prompt's rows hold
  // them) against the loop one token at a time: the state and every output, byte for byte, on
  // every kernel path; widths that the column blocks cover and ones that fall back (one
  // token takes whole rows of 128 columns first, then the narrower blocks).
  for (const char* path : {"avx512", "avx2", "generic"}) {
    if (!force_kernel_path(path)) continue;
    for (auto [dk, dv, n] : {std::tuple<int64_t, int64_t, int64_t>{128, 128, 7}, {128, 128, 1}, {16, 32, 5}, {16, 24, 3}, {16, 48, 4}, {8, 80, 3},
                             {8, 64, 2}, {16, 208, 1}, {8, 256, 1}}) {
      std::mt19937 rng(static_cast<unsigned>(dk * 131 + dv * 7 + n));
      std::uniform_real_distribution<float> u(-1.f, 1.f);
      const int64_t stride = 3 * dk + dv + 5, ostride = dv + 3;
      std::vector<float> S(static_cast<size_t>(dk * dv)), rows(static_cast<size_t>(n * stride)), decay(n), beta(n);
      for (auto& f : S) f = u(rng);
      for (auto& f : rows) f = u(rng) * 0.3f;
      for (int64_t t = 0; t < n; ++t) decay[t] = 0.8f + 0.2f * std::abs(u(rng)), beta[t] = 0.5f + 0.5f * std::abs(u(rng));
      std::vector<float> S2 = S, out(static_cast<size_t>(n * ostride), -7.f), out2 = out;
      const float* q = rows.data();
      const float* k = rows.data() + dk;
      const float* v = rows.data() + 3 * dk;
      gated_delta_steps(S.data(), q, k, v, stride, decay.data(), beta.data(), n, dk, dv, out.data(), ostride);
      for (int64_t t = 0; t < n; ++t)
        delta_rule_loop(S2.data(), q + t * stride, k + t * stride, v + t * stride, decay[t], beta[t], dk, dv,
                        out2.data() + t * ostride);
      ASSERT_EQ(0, std::memcmp(S.data(), S2.data(), S.size() * sizeof(float))) << path << " " << dk << "x" << dv;
      ASSERT_EQ(0, std::memcmp(out.data(), out2.data(), out.size() * sizeof(float))) << path << " " << dk << "x" << dv;
    }
  }
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

TEST(Kernels, SiluTimesIsTheScalarSiluBitForBit) {
  // The wide path computes the C library's exponential itself, so it is held to the scalar
  // silu byte for byte: ordinary values (signed zeros, subnormals, the range where 1 + e^-x
  // rounds to 1), values at and across the limits where that exponential changes its steps
  // (|x| 88, where it overflows, may underflow and underflows), infinities and NaNs among
  // ordinary ones in a vector, then one float in every 4,099 over the whole range; each with
  // and without a factor, out of place and into either input, at lengths that leave a partial
  // vector. -32.56... (bits c202422f): its exponential's double lies so near a float rounding
  // edge that rounding x * 32 / ln 2 before taking k off it, rather than in one fused step,
  // turns the last bit.
  std::vector<float> ordinary = {0.f, -0.f, 1e-45f, -1e-45f, 1e-38f, -3e-39f, 1e-8f, -1e-8f, 0.5f, -0.5f, 1.f, -1.f,
                                 17.f, -17.f, 17.4f, -32.f, 87.99999f, -87.99999f};
  std::vector<float> limits = {88.f, -88.f, 88.72283f, -88.72284f, 88.7229f, -88.7229f, 103.2789f, -103.2789f, 103.28f,
                               103.9720f, -103.9721f, 104.f, -104.f, 1e30f, -1e30f, INFINITY, -INFINITY, NAN, -NAN};
  for (float f : {-88.f, 88.f, -103.28f, 103.28f, -103.97f, 103.97f})
    for (float toward : {0.f, 2 * f}) limits.push_back(std::nextafter(f, toward)), limits.push_back(std::nextafter(std::nextafter(f, toward), toward));
  for (uint32_t bits : {0xc202422fu}) {
    float f;
    std::memcpy(&f, &bits, 4);
    ordinary.push_back(f);
  }
  // Whole vectors (the rest plain values), so that the full length runs every one through
  // the wide path; the shorter lengths also put them in the scalar tail.
  for (auto* list : {&ordinary, &limits})
    while (list->size() % 64) list->push_back(0.37f * static_cast<float>(list->size() % 9) - 1.f);
  std::vector<float> sweep;
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 4099) {
    const uint32_t bits = static_cast<uint32_t>(b);
    float f;
    std::memcpy(&f, &bits, 4);
    sweep.push_back(f);
  }
  auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const char* path : {"avx512", "avx2", "generic"}) {
    if (!force_kernel_path(path)) continue;
    for (const std::vector<float>* values : {&ordinary, &limits, &sweep}) {
      const int64_t total = static_cast<int64_t>(values->size());
      for (int64_t n : {int64_t{1}, int64_t{15}, int64_t{16}, int64_t{17}, int64_t{33}, total}) {
        for (int64_t at = 0; at + n <= total; at += std::max<int64_t>(n, total / 7)) {
          const std::vector<float> g(values->begin() + at, values->begin() + at + n);
          std::vector<float> u(static_cast<size_t>(n));
          for (int64_t i = 0; i < n; ++i) u[i] = i % 3 == 0 ? -1.25f : 0.75f + 1e-3f * static_cast<float>(i);
          std::vector<float> plain(static_cast<size_t>(n)), times(plain), into_g = g, into_u = u;
          silu_times(g.data(), nullptr, plain.data(), n);
          silu_times(g.data(), u.data(), times.data(), n);
          silu_times(into_g.data(), u.data(), into_g.data(), n);
          silu_times(g.data(), into_u.data(), into_u.data(), n);
          for (int64_t i = 0; i < n; ++i) {
            ASSERT_TRUE(same(plain[i], silu(g[i]))) << path << " x " << g[i] << " gives " << plain[i] << " not " << silu(g[i]);
            ASSERT_TRUE(same(times[i], silu(g[i]) * u[i])) << path << " x " << g[i];
            ASSERT_TRUE(same(into_g[i], times[i]) && same(into_u[i], times[i])) << path << " x " << g[i];
          }
        }
      }
    }
  }
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

// Yields until `ready` holds or a second has passed: a test's stand-in for a thread held up,
// bounded so that a pool that never lets it go fails the test's checks instead of hanging.
template <class Ready>
void yield_until(Ready ready) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
       !ready() && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
}

TEST(Threads, PhasesRunInOrderEachIndexOnce) {
  // A region's phases each read what the one before wrote anywhere in its range (so a thread
  // starting a phase before the last one is done reads stale values), an empty phase in the
  // middle, regions back to back and plain loops in between (a thread late from one region
  // or loop must never run a chunk of the next), a phase of fewer chunks than threads (most
  // threads own no range of it). Thread counts: inline, a few, more than cores.
  // Every other region gives its phases a prefetch hook: a thread out of chunks then
  // prefetches its first chunk of the next phase, which must still run once, and only after
  // the phase before it is done; the hook only ever sees ranges of its own phase. On half the
  // regions the second phase is claimed in order (as attention's is): its chunks count
  // towards the group of the worker whose range would hold them. Six threads make one group
  // of four and one of two; the phase of five chunks leaves groups without chunks at 24.
  const int saved = num_threads();
  // 0: the runtime's own count, which may change from region to region.
  for (int threads : {1, 3, 6, 24, 0}) {
    set_num_threads(threads);
    const size_t n = 997;
    std::vector<int64_t> a(n), b(n), c(n), d(5);
    std::vector<std::atomic<int>> runs(n), runs_second(n), runs_few(5);
    std::atomic<int> prefetches{0}, stray{0};
    for (int rep = 0; rep < 300; ++rep) {
      const bool ahead = rep % 2 == 1;
      for (auto& r : runs) r.store(0);
      for (auto& r : runs_second) r.store(0);
      for (auto& r : runs_few) r.store(0);
      // Now and then the first chunk is held until some thread has prefetched, so a thread
      // does run out of chunks before the phase ends (on a busy machine the workers may
      // otherwise wake only once the caller has run every chunk itself). Bounded: a pool
      // that never prefetches fails the check below after a second or so.
      const bool with_workers = threads > 1 || (threads == 0 && pool_size() > 1);
      const bool hold = ahead && with_workers && rep % 50 == 1;
      const int prefetched_before = prefetches.load();
      auto first = [&](size_t lo, size_t hi, int) {
        for (size_t i = lo; i < hi; ++i) a[i] = static_cast<int64_t>(i) * 3 + rep;
        if (hold && lo == 0) yield_until([&] { return prefetches.load() != prefetched_before; });
      };
      auto second = [&](size_t lo, size_t hi, int) {
        for (size_t i = lo; i < hi; ++i) {
          b[i] = a[(i * 7 + 1) % n] + 1;
          runs_second[i].fetch_add(1);
        }
      };
      auto empty = [&](size_t, size_t, int) { ADD_FAILURE() << "an empty phase ran"; };
      auto third = [&](size_t lo, size_t hi, int) {
        for (size_t i = lo; i < hi; ++i) {
          c[i] = b[n - 1 - i] * 2;
          runs[i].fetch_add(1);
        }
      };
      // The hook reads the phase's size through the same context the body gets.
      struct Hooked {
        size_t n;
        std::atomic<int>* prefetches;
        std::atomic<int>* stray;
      };
      const Hooked hook{n, &prefetches, &stray};
      static const Hooked* current = nullptr;
      current = &hook;
      auto phase = [ahead](size_t count, size_t grain, const auto& f) {
        using F = std::remove_cvref_t<decltype(f)>;
        Phase ph{count, grain, [](const void* ctx, size_t lo, size_t hi, int w) { (*static_cast<const F*>(ctx))(lo, hi, w); }, &f};
        if (ahead)
          ph.prefetch = [](const void*, size_t lo, size_t hi, int) {
            current->prefetches->fetch_add(1);
            if (lo >= hi || hi > current->n) current->stray->fetch_add(1);
          };
        return ph;
      };
      auto few = [&](size_t lo, size_t hi, int) {
        for (size_t i = lo; i < hi; ++i) {
          d[i] = c[i * 100] + 1;
          runs_few[i].fetch_add(1);
        }
      };
      Phase phases[5] = {phase(n, 1, first), phase(n, 16, second), phase(0, 1, empty), phase(n, 5, third),
                         phase(5, 1, few)};
      phases[1].in_order = rep % 4 >= 2;
      parallel_phases(phases, 5);
      for (size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(d[i], c[i * 100] + 1) << threads << " threads, rep " << rep << " at " << i;
        ASSERT_EQ(runs_few[i].load(), 1) << threads << " threads, rep " << rep << " at " << i;
      }
      for (size_t i = 0; i < n; ++i) {
        const size_t j = n - 1 - i;
        ASSERT_EQ(c[i], (static_cast<int64_t>((j * 7 + 1) % n) * 3 + rep + 1) * 2) << threads << " threads, rep " << rep << " at " << i;
        ASSERT_EQ(runs[i].load(), 1) << threads << " threads, rep " << rep << " at " << i;
        ASSERT_EQ(runs_second[i].load(), 1) << threads << " threads, rep " << rep << " at " << i;
      }
      if (rep % 3 == 0) {
        std::atomic<int64_t> sum{0};
        parallel_for(n, 7, [&](size_t lo, size_t hi, int) {
          for (size_t i = lo; i < hi; ++i) sum.fetch_add(c[i]);
        });
        int64_t want = 0;
        for (auto v : c) want += v;
        ASSERT_EQ(sum.load(), want);
      }
    }
    EXPECT_EQ(stray.load(), 0) << threads << " threads";
    // With workers, some thread runs out of chunks before a phase ends now and then (and
    // always while the first chunk is held).
    if (threads > 1 || (threads == 0 && pool_size() > 1)) {
      EXPECT_GT(prefetches.load(), 0) << threads << " threads";
    }
  }
  set_num_threads(saved);
}

TEST(Threads, LateThreadsNeverRunAChunkOfTheNextRegion) {
  // Regions back to back whose phases flip between claimed in order and not from one region
  // to the next, so the two split a phase's chunks into ranges differently. More threads
  // than cores keep some of them late: one still in a region that is over, reading the next
  // region's phases, must split the chunks as its own region did (or it finds chunks its
  // region finished unclaimed and runs them a second time). Tiny phases, a chunk an index.
  const int saved = num_threads();
  set_num_threads(std::max(48, 3 * static_cast<int>(std::thread::hardware_concurrency())));
  constexpr int kPhases = 12;
  constexpr size_t n = 40;
  std::vector<std::atomic<int>> runs(kPhases * n);
  struct Ctx {
    std::atomic<int>* runs;
  };
  std::vector<Ctx> ctx(kPhases);
  for (int p = 0; p < kPhases; ++p) ctx[static_cast<size_t>(p)].runs = runs.data() + static_cast<size_t>(p) * n;
  for (int rep = 0; rep < 2000; ++rep) {
    Phase phases[kPhases];
    for (int p = 0; p < kPhases; ++p) {
      phases[p] = Phase{n, 1, [](const void* c, size_t lo, size_t hi, int) {
                          for (size_t i = lo; i < hi; ++i) static_cast<const Ctx*>(c)->runs[i].fetch_add(1);
                        },
                        &ctx[static_cast<size_t>(p)]};
      phases[p].in_order = (p + rep) % 2 == 0;
    }
    parallel_phases(phases, kPhases);
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].exchange(0), 1) << "rep " << rep << ", phase " << i / n << " at " << i % n;
  }
  set_num_threads(saved);
}

// Region times as a loaded machine gives them: each within a share `by` either way of its
// true value, drawn from a seeded sequence so that a run repeats.
class Jitter {
 public:
  explicit Jitter(uint32_t seed) : seed_(seed) {}
  double operator()(double v, double by = 0.03) {
    seed_ = seed_ * 1664525u + 1013904223u;
    return v * (1 - by + 2 * by * static_cast<double>(seed_ >> 8) / static_cast<double>(1u << 24));
  }

 private:
  uint32_t seed_;
};

TEST(Threads, TunerKeepsWithinFivePercentOfTheBestFixedCount) {
  // Regions timed by a cost curve of the thread count, with noise, as the tuner meets them: on every curve the whole run's time stays within 5 % of the best fixed count's,
  // and the count it settles on is within a probe's step of the best. Then other processes
  // take cores (the available count drops from 16 to 6 and the curve turns: more threads
  // stall) and give them back: the count follows at the next region, and each part of the
  // run again stays within 5 % of that part's best fixed count.
  struct Curve {
    const char* name;
    double (*time)(int);
    int best;
    double noise;
  };
  const Curve curves[] = {
      {"streaming", [](int t) { return 1.0 / std::pow(t, 0.8) + 0.002 * t; }, 16, 0.03},
      {"phase ends", [](int t) { return 1.0 / t + 0.015 * t; }, 8, 0.03},
      // (Counts within the tuner's margin of each other: any of them will do.)
      {"flat", [](int t) { return 1.0 + 0.001 * std::abs(t - 12); }, 0, 0.03},
      {"one thread", [](int t) { return 1.0 + 0.05 * (t - 1); }, 1, 0.03},
      // A crowded machine: each thread more gets a share more of the cores, and regions
      // scatter by a quarter either way (the count wanders near the best: only the time is
      // held).
      {"crowded", [](int t) { return 1.0 / std::sqrt(t); }, 0, 0.25},
  };
  auto best_of = [](double (*time)(int)) {
    double b = time(1);
    for (int t = 2; t <= 16; ++t) b = std::min(b, time(t));
    return b;
  };
  Jitter noisy(7);
  for (const Curve& c : curves) {
    ThreadTuner tuner;
    double total = 0;
    const int regions = 2000;
    for (int i = 0; i < regions; ++i) {
      const int t = tuner.pick(16, 16, 8);
      ASSERT_GE(t, 1);
      ASSERT_LE(t, 16);
      const double s = noisy(c.time(t), c.noise);
      tuner.record(s);
      total += c.time(t);
    }
    EXPECT_LE(total, 1.05 * regions * best_of(c.time)) << c.name;
    if (c.best) {
      EXPECT_LE(std::abs(tuner.current() - c.best), 2) << c.name << " settled at " << tuner.current();
    }
  }
  // A machine that changes: quiet (memory bound, best 16), then ten cores busy elsewhere
  // (more threads than 8 wait at every phase end: 16 take 2.7 times as long, as measured),
  // then quiet again.
  auto quiet = +[](int t) { return 1.0 / std::pow(t, 0.8) + 0.002 * t; };
  auto busy = +[](int t) { return 1.0 / std::min(t, 8) + 1.7 / 64 * std::max(0, t - 8); };
  struct Part {
    int available;
    double (*time)(int);
  };
  const Part parts[] = {{16, quiet}, {6, busy}, {16, quiet}};
  ThreadTuner tuner;
  for (const Part& part : parts) {
    double total = 0;
    const int regions = 600;
    for (int i = 0; i < regions; ++i) {
      const int t = tuner.pick(part.available, 16, 16);
      if (i == 0 && part.available == 6) {
        EXPECT_LE(t, ThreadTuner::kFloor) << "the count did not drop with the cores";
      }
      if (i == 0 && part.available == 16) {
        EXPECT_GE(t, 14) << "the count did not rise with the cores";
      }
      tuner.record(noisy(part.time(t)));
      total += part.time(t);
    }
    EXPECT_LE(total, 1.05 * regions * best_of(part.time)) << part.available << " cores available";
  }
}

TEST(Threads, TunerClimbsWhateverPeriodTheRegionsHave) {
  // A kind of region can be slower at a period of its own: a decoded token's layers take
  // 6-10 % longer at one position in eight, measured on the 0.6B shape. Probes that kept
  // meeting that position would judge every neighbour slower by as much and hold the count
  // where it started (12 of 16 on this curve, 15-25 % slow). Whatever the period and its
  // phase against the probes, the count climbs to the best and the run stays within 5 % of
  // the best fixed count.
  struct Period {
    int every, at;
  };
  const Period periods[] = {{8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 6}, {8, 7}, {4, 0}, {4, 2}, {16, 0}};
  auto streaming = [](int t) { return 1.0 / std::pow(t, 0.8) + 0.002 * t; };
  Jitter noisy(11);
  for (const Period& p : periods) {
    ThreadTuner tuner;
    double total = 0, best = 0;
    for (int i = 0; i < 2000; ++i) {
      const double slow = i % p.every == p.at ? 1.1 : 1.0;
      const int t = tuner.pick(16, 16, 8);
      tuner.record(noisy(streaming(t)) * slow);
      total += streaming(t) * slow;
      best += streaming(16) * slow;
    }
    EXPECT_LE(total, 1.05 * best) << "every " << p.every << " at " << p.at;
    EXPECT_GE(tuner.current(), 14) << "every " << p.every << " at " << p.at;
  }
}

TEST(Threads, TunerClimbsThoughARegionAfterMoreThreadsWaitsForThem) {
  // A region run on more threads than the one before waits for the workers it wakes from
  // their sleep (measured on 16 cores at load 17: a region at 14 threads after 12 took
  // 4-24 % longer than those at 12, as fast as 14 throughout). A probe judged by that
  // region finds every count
  // above slower than it is and never climbs: the count must still reach the best and the
  // run stay within 5 % of the best fixed count, the waits the tuner's own moves cause
  // counted in.
  struct Curve {
    const char* name;
    double (*time)(int);
    int least;  // the count it must reach (within a probe's step of the best)
  };
  const Curve curves[] = {
      {"streaming", [](int t) { return 1.0 / std::pow(t, 0.8) + 0.002 * t; }, 14},
      {"shares", [](int t) { return 1.0 / std::sqrt(t); }, 14},
      {"phase ends", [](int t) { return 1.0 / t + 0.015 * t; }, 6},
  };
  Jitter noisy(5);
  for (const Curve& c : curves) {
    ThreadTuner tuner;
    double total = 0, best = c.time(1);
    for (int t = 2; t <= 16; ++t) best = std::min(best, c.time(t));
    int before = 0;
    const int regions = 2000;
    for (int i = 0; i < regions; ++i) {
      const int t = tuner.pick(16, 16, 8);
      const double s = c.time(t) * (before && t > before ? 1.15 : 1.0);
      tuner.record(noisy(s));
      total += s;
      before = t;
    }
    EXPECT_LE(total, 1.05 * regions * best) << c.name;
    EXPECT_GE(tuner.current(), c.least) << c.name;
  }
}

TEST(Threads, AThreadStalledWhilePrefetchingHoldsUpNoChunk) {
  // The prefetch hook sleeps, as a thread that lost its core would: the others must take the
  // chunks of its range of the next phase, including the one it prefetched, and run each
  // once (and it then must not), in order; and the region must not end while it is still
  // inside the hook, whose context the caller frees on return.
  const int saved = num_threads();
  set_num_threads(4);
  const size_t n = 64;
  std::vector<int64_t> a(n), b(n);
  std::vector<std::atomic<int>> runs(n), prefetched_by(n);
  std::atomic<int> taken_over{0}, after_end{0};
  for (int rep = 0; rep < 20; ++rep) {
    for (size_t i = 0; i < n; ++i) runs[i].store(0), prefetched_by[i].store(-1);
    struct Ctx {
      int rep;
      std::vector<int64_t>* a;
      std::vector<int64_t>* b;
      std::vector<std::atomic<int>>* runs;
      std::vector<std::atomic<int>>* prefetched_by;
      std::atomic<int>* taken_over;
      std::atomic<int>* after_end;
      std::atomic<bool> live{true};
    } ctx{rep, &a, &b, &runs, &prefetched_by, &taken_over, &after_end};
    const Phase phases[2] = {
        {n, 1,
         [](const void* c, size_t lo, size_t hi, int) {
           const Ctx& x = *static_cast<const Ctx*>(c);
           for (size_t i = lo; i < hi; ++i) (*x.a)[i] = static_cast<int64_t>(i) + x.rep;
           std::this_thread::sleep_for(std::chrono::microseconds(200));  // keeps the phase open
         },
         &ctx},
        {n, 1,
         [](const void* c, size_t lo, size_t hi, int w) {
           const Ctx& x = *static_cast<const Ctx*>(c);
           for (size_t i = lo; i < hi; ++i) {
             (*x.b)[i] = (*x.a)[n - 1 - i] * 2;
             (*x.runs)[i].fetch_add(1);
             const int by = (*x.prefetched_by)[i].load();
             if (by >= 0 && by != w) x.taken_over->fetch_add(1);
           }
         },
         &ctx,
         [](const void* c, size_t lo, size_t hi, int w) {
           const Ctx& x = *static_cast<const Ctx*>(c);
           for (size_t i = lo; i < hi; ++i) (*x.prefetched_by)[i].store(w);
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
           if (!x.live.load()) x.after_end->fetch_add(1);
         }}};
    parallel_phases(phases, 2);
    ctx.live.store(false);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(runs[i].load(), 1) << "rep " << rep << " at " << i;
      ASSERT_EQ(b[i], (static_cast<int64_t>(n - 1 - i) + rep) * 2) << "rep " << rep << " at " << i;
    }
  }
  EXPECT_GT(taken_over.load(), 0);
  EXPECT_EQ(after_end.load(), 0);
  set_num_threads(saved);
}

TEST(Threads, ASlowOwnersRangeIsTakenFromItsEnd) {
  // Two threads, eight chunks of one element: worker 1 owns chunks 4-7. When it runs the
  // first chunk of its range it stays there until every other chunk is done, so the caller
  // takes the rest of that range (or all of it, if worker 1 woke late). Taken from the end,
  // the owner, were it only slow, would go on with its run where it is: the chunks another
  // thread ran of a range start in falling order.
  const int saved = num_threads();
  set_num_threads(2);
  constexpr size_t n = 8;
  for (int rep = 0; rep < 20; ++rep) {
    struct Ctx {
      std::atomic<int> clock{0}, done{0};
      std::atomic<int> at[n] = {}, by[n] = {};
    } ctx;
    const Phase phase{n, 1, [](const void* c, size_t lo, size_t hi, int w) {
                        auto& x = *const_cast<Ctx*>(static_cast<const Ctx*>(c));
                        for (size_t i = lo; i < hi; ++i) {
                          x.at[i].store(x.clock.fetch_add(1) + 1);
                          x.by[i].store(w);
                          if (i == n / 2 && w == 1) yield_until([&] { return x.done.load() >= static_cast<int>(n) - 1; });
                          x.done.fetch_add(1);
                        }
                      },
                      &ctx};
    parallel_phases(&phase, 1);
    for (size_t i = 0; i < n; ++i) ASSERT_GT(ctx.at[i].load(), 0) << "rep " << rep << " at " << i;
    for (size_t range = 0; range < n; range += n / 2)
      for (size_t i = range; i + 1 < range + n / 2; ++i) {
        const int owner = static_cast<int>(range / (n / 2));
        if (ctx.by[i].load() == owner || ctx.by[i + 1].load() == owner) continue;
        EXPECT_GT(ctx.at[i].load(), ctx.at[i + 1].load()) << "rep " << rep << ": chunks " << i << " and " << i + 1;
      }
  }
  set_num_threads(saved);
}

TEST(Threads, AThreadOutOfChunksTakesWhatIsLeftBeforeItPrefetches) {
  // Two threads, a phase of eight chunks of one element, then a phase with a prefetch hook.
  // Worker 1 stays in the first chunk of its range (chunk 4) until every other chunk is done,
  // as an owner slowed by its share of the bandwidth would: the caller, out of its own
  // range, must take chunks 5-7 before it prefetches anything of the next phase, since the
  // phase can not end while they wait and prefetching would only hold them up. So whenever
  // the hook runs during the first phase, every chunk of it has been claimed: each has
  // begun, or begins within moments (the thread that claimed one may not have reached its
  // body yet, when it lost its core right after the claim), while a chunk left unclaimed
  // waits for the hook to return, worker 1 being held for up to a second.
  const int saved = num_threads();
  set_num_threads(2);
  constexpr size_t n = 8;
  for (int rep = 0; rep < 20; ++rep) {
    struct Ctx {
      std::atomic<int> done{0}, hooked{0}, early{0};
      std::atomic<int> began[n] = {};
    } ctx;
    const Phase phases[2] = {
        Phase{n, 1, [](const void* c, size_t lo, size_t hi, int w) {
                auto& x = *const_cast<Ctx*>(static_cast<const Ctx*>(c));
                for (size_t i = lo; i < hi; ++i) {
                  x.began[i].store(1);
                  if (i == n / 2 && w == 1) yield_until([&] { return x.done.load() >= static_cast<int>(n) - 1; });
                  x.done.fetch_add(1);
                }
              },
              &ctx},
        Phase{n, 1, [](const void*, size_t, size_t, int) {}, &ctx, [](const void* c, size_t, size_t, int) {
                auto& x = *const_cast<Ctx*>(static_cast<const Ctx*>(c));
                x.hooked.fetch_add(1);
                if (x.done.load() >= static_cast<int>(n)) return;  // the first phase is over
                for (size_t i = 0; i < n; ++i) {
                  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                       !x.began[i].load() && std::chrono::steady_clock::now() < until;)
                    std::this_thread::yield();
                  if (!x.began[i].load()) {
                    x.early.fetch_add(1);
                    break;
                  }
                }
              }}};
    parallel_phases(phases, 2);
    ASSERT_EQ(ctx.done.load(), static_cast<int>(n)) << "rep " << rep;
    EXPECT_EQ(ctx.early.load(), 0) << "rep " << rep << ": prefetched while chunks of the phase waited (" << ctx.hooked.load() << " hook calls)";
  }
  set_num_threads(saved);
}

TEST(Memory, CountersTrackLiveCachedAndPeakBytes) {
  clear_cache();
  set_cache_limit(size_t{64} << 20);
  reset_peak_memory();
  auto before = memory_counters();
  {
    Buffer<float> a(1 << 20);  // 4 MiB
    auto during = memory_counters();
    EXPECT_GE(during.active_bytes - before.active_bytes, 4 << 20);
    EXPECT_GE(during.peak_active_bytes, during.active_bytes);
  }
  auto after = memory_counters();
  EXPECT_EQ(after.active_bytes, before.active_bytes);
  EXPECT_GE(after.cache_bytes, 4 << 20);
  EXPECT_GE(after.peak_active_bytes - before.active_bytes, 4 << 20);
  {
    // The cached block is reused: cache shrinks, nothing new is taken from the system.
    Buffer<float> b(1 << 20);
    EXPECT_LT(memory_counters().cache_bytes, after.cache_bytes);
  }
  // A smaller limit frees cached blocks at once; clear_cache empties the cache.
  set_cache_limit(1 << 20);
  EXPECT_LE(memory_counters().cache_bytes, 1 << 20);
  clear_cache();
  EXPECT_EQ(memory_counters().cache_bytes, 0);
  set_cache_limit(size_t{256} << 20);
}

}  // namespace
