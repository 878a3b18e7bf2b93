// The image encoder's FMA kernels against naive double-precision references on random
// tensors: every weight storage and epilogue on shapes with a remainder in every blocked
// dimension (rows against the 6-row register tile and the 96-row task, outputs against the
// 16-output panel and the 128-output range, inner values against the 256-value chunk), and
// attention over frames longer than one chunk of keys, shorter than one block of queries, and
// head sizes that are not a multiple of the panel. f32 sums with fused multiply-adds are held
// to 1e-5 of the sum of the absolute values of their terms. Skipped on machines without AVX2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "models/vision_encoder.h"
#include "models/vision_fma.h"
#include "tensor/kernels.h"
#include "vision_kernel_reference.h"

using namespace fw::runtime;
using namespace fw::runtime::vision;

namespace {

class Fma : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fma::available()) GTEST_SKIP() << "this CPU offers no AVX2 and FMA";
  }
};

TEST_F(Fma, DenseEqualsTheProductOfTheStoredWeightsForEveryStorageAndEpilogue) {
  struct Case {
    const char* name;
    FloatType type;
    int bits;
    int64_t n, out, in;
  };
  const Case cases[] = {
      {"f32 past a task, a range and a chunk", FloatType::F32, 0, 101, 131, 300},
      {"bf16", FloatType::BF16, 0, 37, 50, 70},
      {"bf16 three chunks", FloatType::BF16, 0, 13, 17, 530},
      {"f16", FloatType::F16, 0, 5, 40, 33},
      {"4-bit", FloatType::BF16, 4, 70, 33, 64},
      {"8-bit whole panels", FloatType::BF16, 8, 96, 128, 256},
      {"one row, one output", FloatType::F32, 0, 1, 1, 7},
  };
  const fma::Epilogue epilogues[] = {fma::Epilogue::Store, fma::Epilogue::GeluTanh, fma::Epilogue::GeluErf, fma::Epilogue::Add};
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.f, 1.f);
  for (const auto& c : cases) {
    auto w = random_weights(rng, c.out, c.in, c.type, c.bits);
    std::vector<float> x(static_cast<size_t>(c.n * c.in)), bias(static_cast<size_t>(c.out)), base(static_cast<size_t>(c.n * c.out));
    for (auto& f : x) f = nd(rng);
    for (auto& f : bias) f = nd(rng);
    for (auto& f : base) f = nd(rng);
    // The reference multiplies the weights as stored (dequantised exactly) in double.
    std::vector<double> ref(base.size()), mag(base.size());
    std::vector<float> row(static_cast<size_t>(c.in));
    for (int64_t o = 0; o < c.out; ++o) {
      dequantize_row(w.m, o, row.data());
      for (int64_t i = 0; i < c.n; ++i) {
        double s = bias[static_cast<size_t>(o)], a = std::fabs(s);
        for (int64_t k = 0; k < c.in; ++k) {
          const double t = static_cast<double>(row[static_cast<size_t>(k)]) * x[static_cast<size_t>(i * c.in + k)];
          s += t;
          a += std::fabs(t);
        }
        ref[static_cast<size_t>(i * c.out + o)] = s;
        mag[static_cast<size_t>(i * c.out + o)] = a;
      }
    }
    for (auto e : epilogues) {
      std::vector<float> y = base;
      fma::dense(w.m, bias.data(), x.data(), c.n, y.data(), e);
      double worst = 0;
      for (size_t i = 0; i < y.size(); ++i) {
        double want = ref[i];
        if (e == fma::Epilogue::GeluTanh) want = gelu_tanh_ref(want);
        if (e == fma::Epilogue::GeluErf) want = gelu_erf_ref(want);
        if (e == fma::Epilogue::Add) want += base[i];
        worst = std::max(worst, std::fabs(y[i] - want) / (mag[i] + 1.0));
      }
      EXPECT_LT(worst, 1e-5) << c.name << " epilogue " << static_cast<int>(e);
    }
    // Without a bias the sums start from zero.
    std::vector<float> y(base.size());
    fma::dense(w.m, nullptr, x.data(), c.n, y.data(), fma::Epilogue::Store);
    for (size_t i = 0; i < y.size(); ++i)
      ASSERT_NEAR(y[i], ref[i] - bias[i % static_cast<size_t>(c.out)], 1e-5 * (mag[i] + 1.0)) << c.name;
  }
}

// Rows normalised while they are packed: against the norm and the product in double, on rows
// past a task and inner values past a chunk, with offsets large against the rows' spread (a
// norm that forgot the mean or the scale would be far off).
TEST_F(Fma, NormedDenseEqualsTheProductOfTheNormalisedRows) {
  struct Case {
    int64_t n, out, in;
    fma::Epilogue e;
  };
  const Case cases[] = {{101, 50, 300, fma::Epilogue::Store}, {7, 33, 64, fma::Epilogue::GeluTanh}, {97, 16, 530, fma::Epilogue::Add}};
  std::mt19937 rng(11);
  std::normal_distribution<float> nd(0.f, 1.f);
  for (const auto& c : cases) {
    auto w = random_weights(rng, c.out, c.in, FloatType::BF16, 0);
    std::vector<float> x(static_cast<size_t>(c.n * c.in)), nw(static_cast<size_t>(c.in)), nb(nw.size()),
        bias(static_cast<size_t>(c.out)), base(static_cast<size_t>(c.n * c.out));
    for (int64_t i = 0; i < c.n; ++i)
      for (int64_t k = 0; k < c.in; ++k) x[static_cast<size_t>(i * c.in + k)] = 20.f + static_cast<float>(i % 5) + nd(rng) * (1.f + static_cast<float>(i % 3));
    for (auto& f : nw) f = 1.f + 0.3f * nd(rng);
    for (auto& f : nb) f = nd(rng);
    for (auto& f : bias) f = nd(rng);
    for (auto& f : base) f = nd(rng);
    std::vector<float> y = base;
    const float eps = 1e-6f;
    fma::dense_normed(w.m, bias.data(), x.data(), c.n, y.data(), c.e, {nw.data(), nb.data(), eps});
    std::vector<float> row(static_cast<size_t>(c.in));
    double worst = 0;
    for (int64_t i = 0; i < c.n; ++i) {
      const float* in = x.data() + i * c.in;
      double mean = 0, var = 0;
      for (int64_t k = 0; k < c.in; ++k) mean += in[k];
      mean /= static_cast<double>(c.in);
      for (int64_t k = 0; k < c.in; ++k) var += (in[k] - mean) * (in[k] - mean);
      const double inv = 1.0 / std::sqrt(var / static_cast<double>(c.in) + eps);
      for (int64_t o = 0; o < c.out; ++o) {
        dequantize_row(w.m, o, row.data());
        double s = bias[static_cast<size_t>(o)], a = std::fabs(s);
        for (int64_t k = 0; k < c.in; ++k) {
          const double t = row[static_cast<size_t>(k)] * ((in[k] - mean) * inv * nw[static_cast<size_t>(k)] + nb[static_cast<size_t>(k)]);
          s += t;
          a += std::fabs(t);
        }
        if (c.e == fma::Epilogue::GeluTanh) s = gelu_tanh_ref(s);
        if (c.e == fma::Epilogue::Add) s += base[static_cast<size_t>(i * c.out + o)];
        worst = std::max(worst, std::fabs(y[static_cast<size_t>(i * c.out + o)] - s) / (a + 1.0));
      }
    }
    EXPECT_LT(worst, 1e-5) << c.n << " x " << c.in;
  }
}

TEST_F(Fma, FrameAttentionEqualsTheDefinitionOverLongAndShortFrames) {
  struct Case {
    const char* name;
    int64_t D, heads;
    std::vector<std::pair<int64_t, int64_t>> frames;
  };
  // Frames longer than one chunk of keys (so the running maximum is raised and the sums
  // rescaled), frames shorter than one panel of keys or one block of queries, and head sizes
  // that are not a multiple of the 16-value panel.
  const Case cases[] = {
      {"two heads of 32", 64, 2, {{0, 300}, {300, 45}, {345, 1}}},
      {"two heads of 40", 80, 2, {{0, 19}, {19, 530}}},
      {"three heads of 20", 60, 3, {{0, 97}, {97, 48}}},
  };
  std::mt19937 rng(9);
  std::normal_distribution<float> nd(0.f, 1.f);
  for (const auto& c : cases) {
    const int64_t hd = c.D / c.heads, half = hd / 2;
    const int64_t total = c.frames.back().first + c.frames.back().second;
    std::vector<float> qkv(static_cast<size_t>(total * 3 * c.D)), cs(static_cast<size_t>(total * half)), sn(cs.size());
    for (int64_t p = 0; p < total; ++p) {
      // Later keys grow, so that later chunks hold the largest scores.
      for (int64_t j = 0; j < 3 * c.D; ++j)
        qkv[static_cast<size_t>(p * 3 * c.D + j)] = nd(rng) * (j >= c.D && j < 2 * c.D ? 1.f + static_cast<float>(p % 300) / 150.f : 1.f);
      for (int64_t i = 0; i < half; ++i) {
        const float a = static_cast<float>(p % 17) * std::pow(10000.f, -static_cast<float>(i) / static_cast<float>(half));
        cs[static_cast<size_t>(p * half + i)] = std::cos(a);
        sn[static_cast<size_t>(p * half + i)] = std::sin(a);
      }
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    std::vector<float> out(static_cast<size_t>(total * c.D), -7.f);
    fma::frame_attention(qkv.data(), c.D, c.heads, c.frames, cs.data(), sn.data(), scale, out.data());

    auto rotated = [&](int64_t p, int64_t off) {
      std::vector<double> v(static_cast<size_t>(hd));
      const float* x = qkv.data() + p * 3 * c.D + off;
      for (int64_t i = 0; i < half; ++i) {
        const double co = cs[static_cast<size_t>(p * half + i)], si = sn[static_cast<size_t>(p * half + i)];
        v[static_cast<size_t>(i)] = x[i] * co - x[i + half] * si;
        v[static_cast<size_t>(i + half)] = x[i + half] * co + x[i] * si;
      }
      return v;
    };
    double worst = 0;
    for (const auto& [f0, L] : c.frames)
      for (int64_t h = 0; h < c.heads; ++h) {
        std::vector<std::vector<double>> ks;
        for (int64_t j = 0; j < L; ++j) ks.push_back(rotated(f0 + j, c.D + h * hd));
        for (int64_t i = 0; i < L; ++i) {
          const auto q = rotated(f0 + i, h * hd);
          std::vector<double> s(static_cast<size_t>(L));
          double mx = -1e300, sum = 0;
          for (int64_t j = 0; j < L; ++j) {
            double d = 0;
            for (int64_t e = 0; e < hd; ++e) d += q[static_cast<size_t>(e)] * ks[static_cast<size_t>(j)][static_cast<size_t>(e)];
            s[static_cast<size_t>(j)] = d * scale;
            mx = std::max(mx, s[static_cast<size_t>(j)]);
          }
          for (auto& v : s) sum += (v = std::exp(v - mx));
          for (int64_t e = 0; e < hd; ++e) {
            double o = 0;
            for (int64_t j = 0; j < L; ++j) o += s[static_cast<size_t>(j)] / sum * qkv[static_cast<size_t>((f0 + j) * 3 * c.D + 2 * c.D + h * hd + e)];
            worst = std::max(worst, std::fabs(out[static_cast<size_t>((f0 + i) * c.D + h * hd + e)] - o) / (1 + std::fabs(o)));
          }
        }
      }
    EXPECT_LT(worst, 1e-5) << c.name;
  }
}

// Blocks run together (each step handing its results on packed and packing the next step's
// weights and rows) against the same steps through rows, over three blocks so that every
// hand-off, including the one into the next block, is taken.
TEST_F(Fma, BlocksEqualTheStepsThroughRows) {
  struct Case {
    const char* name;
    int64_t D, heads;
    std::vector<std::pair<int64_t, int64_t>> frames;
    int64_t mid;
  };
  // Heads whose ranges of outputs the qkv product can hand straight to the attention (frames
  // that end inside a block of rows, a one-patch frame, rows past a whole number of blocks),
  // and a head size it cannot, which goes through qkv rows and whose heads straddle a chunk of
  // the projection's inner values; middles that end inside a chunk.
  const Case cases[] = {
      {"two heads of 64, three frames", 128, 2, {{0, 150}, {150, 60}, {210, 1}}, 300},
      {"eight heads of 32, one frame", 256, 8, {{0, 97}}, 512},
      {"eight heads of 40 through the rows", 320, 8, {{0, 50}, {50, 30}}, 136},
  };
  std::mt19937 rng(13);
  std::normal_distribution<float> nd(0.f, 1.f);
  for (const auto& c : cases) {
    const int64_t hd = c.D / c.heads, half = hd / 2;
    const int64_t total = c.frames.back().first + c.frames.back().second;
    struct BlockWeights {
      vision::Weights qkv, proj, fc1, fc2;
      std::vector<float> bqkv, bproj, bfc1, bfc2, n1w, n1b, n2w, n2b;
    };
    std::vector<BlockWeights> ws;
    auto vec = [&](int64_t k, float base, float spread) {
      std::vector<float> v(static_cast<size_t>(k));
      for (auto& f : v) f = base + spread * nd(rng);
      return v;
    };
    for (int i = 0; i < 3; ++i)
      ws.push_back({random_weights(rng, 3 * c.D, c.D, FloatType::BF16, 0), random_weights(rng, c.D, c.D, FloatType::BF16, 0),
                    random_weights(rng, c.mid, c.D, FloatType::BF16, 0), random_weights(rng, c.D, c.mid, FloatType::BF16, 0),
                    vec(3 * c.D, 0, 1), vec(c.D, 0, 1), vec(c.mid, 0, 1), vec(c.D, 0, 1), vec(c.D, 1, 0.3f), vec(c.D, 0, 1),
                    vec(c.D, 1, 0.3f), vec(c.D, 0, 1)});
    std::vector<float> x = vec(total * c.D, 3, 1), cs(static_cast<size_t>(total * half)), sn(cs.size());
    for (int64_t p = 0; p < total; ++p)
      for (int64_t i = 0; i < half; ++i) {
        const float a = static_cast<float>(p % 11) * std::pow(10000.f, -static_cast<float>(i) / static_cast<float>(half));
        cs[static_cast<size_t>(p * half + i)] = std::cos(a);
        sn[static_cast<size_t>(p * half + i)] = std::sin(a);
      }
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // Through rows.
    std::vector<float> want = x, qkv(static_cast<size_t>(total * 3 * c.D)), attn(static_cast<size_t>(total * c.D)),
                       mid(static_cast<size_t>(total * c.mid));
    for (const auto& w : ws) {
      fma::dense_normed(w.qkv.m, w.bqkv.data(), want.data(), total, qkv.data(), fma::Epilogue::Store, {w.n1w.data(), w.n1b.data(), 1e-6f});
      fma::frame_attention(qkv.data(), c.D, c.heads, c.frames, cs.data(), sn.data(), scale, attn.data());
      fma::dense(w.proj.m, w.bproj.data(), attn.data(), total, want.data(), fma::Epilogue::Add);
      fma::dense_normed(w.fc1.m, w.bfc1.data(), want.data(), total, mid.data(), fma::Epilogue::GeluTanh, {w.n2w.data(), w.n2b.data(), 1e-6f});
      fma::dense(w.fc2.m, w.bfc2.data(), mid.data(), total, want.data(), fma::Epilogue::Add);
    }
    // Together.
    std::vector<fma::Block> blocks;
    for (const auto& w : ws)
      blocks.push_back({&w.qkv.m, w.bqkv.data(), &w.proj.m, w.bproj.data(), &w.fc1.m, w.bfc1.data(), &w.fc2.m, w.bfc2.data(),
                        {w.n1w.data(), w.n1b.data(), 1e-6f}, {w.n2w.data(), w.n2b.data(), 1e-6f}});
    std::vector<float> got = x;
    fma::blocks(blocks.data(), blocks.size(), fma::Epilogue::GeluTanh, got.data(), total, c.heads, c.frames, cs.data(), sn.data(), scale);
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - want[i]) / (1 + std::fabs(want[i])));
    EXPECT_LT(worst, 1e-5) << c.name;

    // The merger's MLP, its middle handed on packed: the same values as through rows.
    const auto& w = ws[0];
    std::vector<float> rows_out(static_cast<size_t>(total * c.D)), mlp_out(rows_out.size());
    fma::dense(w.fc1.m, w.bfc1.data(), x.data(), total, mid.data(), fma::Epilogue::GeluErf);
    fma::dense(w.fc2.m, w.bfc2.data(), mid.data(), total, rows_out.data(), fma::Epilogue::Store);
    fma::mlp(w.fc1.m, w.bfc1.data(), w.fc2.m, w.bfc2.data(), x.data(), total, fma::Epilogue::GeluErf, mlp_out.data());
    EXPECT_EQ(mlp_out, rows_out) << c.name;
  }
}

}  // namespace
