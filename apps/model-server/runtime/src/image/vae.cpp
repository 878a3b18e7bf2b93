// The autoencoder of image/vae.h: its resnet, attention and upsampling blocks, the encoder
// and decoder runs, and tiled decoding over overlapping tile regions.
#include "image/vae.h"

#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "image/binder.h"
#include "model_runtime/tensor.h"

namespace fw::runtime::image {

Array to_channels_last(const Array& x) {
  const int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
  Array y({B, H, W, C});
  parallel_each(B * H * W, 1024, [&](int64_t p) {
    const int64_t b = p / (H * W), i = p % (H * W);
    for (int64_t c = 0; c < C; ++c) y[p * C + c] = x[(b * C + c) * H * W + i];
  });
  return y;
}

Array to_channels_first(const Array& x) {
  const int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3);
  Array y({B, C, H, W});
  parallel_each(B * C, 1, [&](int64_t bc) {
    const int64_t b = bc / C, c = bc % C;
    for (int64_t i = 0; i < H * W; ++i) y[bc * H * W + i] = x[(b * H * W + i) * C + c];
  });
  return y;
}

Array group_norm(const GroupNormLayer& g, const Array& x) { return group_norm(x, g.groups, 1e-6f, g.weight, g.bias); }

Array resnet_block(const ResnetBlock& r, const Array& x) {
  Array h = group_norm(r.norm1, x);
  silu_inplace(h);
  h = conv2d(r.conv1, h);
  h = group_norm(r.norm2, h);
  silu_inplace(h);
  h = conv2d(r.conv2, h);
  const Array s = r.shortcut ? conv2d(*r.shortcut, x) : Array();
  const Array& skip = r.shortcut ? s : x;
  parallel_each(h.numel(), 16384, [&](int64_t i) { h[i] += skip[i]; });
  return h;
}

Array attention_block(const AttentionBlock& a, const Array& x) {
  const int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3);
  Array h = group_norm(a.norm, x).reshaped({B, H * W, C});
  Array q = linear(a.q, h).reshaped({B, 1, H * W, C});
  Array k = linear(a.k, h).reshaped({B, 1, H * W, C});
  Array v = linear(a.v, h).reshaped({B, 1, H * W, C});
  Array o = linear(a.out, attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(C))).reshaped({B, H * W, C}));
  parallel_each(o.numel(), 16384, [&](int64_t i) { o[i] += x[i]; });
  return std::move(o).reshaped({B, H, W, C});
}

Array upsample(const Conv2d& conv, const Array& x) {
  const int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3);
  Array up({B, 2 * H, 2 * W, C});
  parallel_each(B * 2 * H, 4, [&](int64_t by) {
    const int64_t b = by / (2 * H), y = by % (2 * H);
    for (int64_t xx = 0; xx < 2 * W; ++xx)
      std::memcpy(up.ptr() + (by * 2 * W + xx) * C, x.ptr() + ((b * H + y / 2) * W + xx / 2) * C,
                  static_cast<size_t>(C) * sizeof(float));
  });
  return conv2d(conv, up);
}

Array downsample(const Conv2d& conv, const Array& x) { return conv2d(conv, x, 1); }

namespace {

Array run_network_tail(const VaeNetwork& n, Array h) {
  h = group_norm(n.norm_out, h);
  silu_inplace(h);
  return conv2d(n.conv_out, h);
}

Array run_mid(const VaeMid& m, Array h) {
  h = resnet_block(m.resnet1, h);
  h = attention_block(m.attention, h);
  return resnet_block(m.resnet2, h);
}

}  // namespace

Array Autoencoder::run_decoder(const Array& z) const {
  Array h = conv2d(decoder.conv_in, z);
  h = run_mid(decoder.mid, std::move(h));
  for (const auto& level : decoder.levels) {
    for (const auto& blk : level.blocks) h = resnet_block(blk, h);
    if (level.resample) h = upsample(*level.resample, h);
  }
  return run_network_tail(decoder, std::move(h));
}

Result<Array> Autoencoder::encode(const Array& image, NoiseGenerator* sample) const {
  if (image.rank() != 4 || image.dim(1) != cfg_.in_channels || image.dim(2) % cfg_.scale() || image.dim(3) % cfg_.scale() ||
      image.dim(2) < 1 || image.dim(3) < 1)
    return fail(kErrInvalidInput, "image does not match the autoencoder");
  Array h = conv2d(encoder.conv_in, to_channels_last(image));
  for (const auto& level : encoder.levels) {
    for (const auto& blk : level.blocks) h = resnet_block(blk, h);
    if (level.resample) h = downsample(*level.resample, h);
  }
  h = run_mid(encoder.mid, std::move(h));
  h = run_network_tail(encoder, std::move(h));
  h = conv2d(quant_conv, h);
  // Channels [0, L) are the mean, [L, 2L) the log variance.
  const int64_t B = h.dim(0), Hh = h.dim(1), Ww = h.dim(2), L = cfg_.latent_channels;
  Array mean({B, Hh, Ww, L});
  for (int64_t p = 0; p < B * Hh * Ww; ++p) {
    const float* src = h.ptr() + p * 2 * L;
    float* dst = mean.ptr() + p * L;
    for (int64_t c = 0; c < L; ++c) dst[c] = sample ? src[c] + std::exp(0.5f * src[L + c]) * sample->normal() : src[c];
  }
  return to_channels_first(mean);
}

Result<Array> Autoencoder::decode(const Array& z) const {
  if (z.rank() != 4 || z.dim(1) != cfg_.latent_channels || z.dim(2) < 1 || z.dim(3) < 1)
    return fail(kErrInvalidInput, "latents do not match the autoencoder");
  return to_channels_first(run_decoder(conv2d(post_quant_conv, to_channels_last(z))));
}

Result<Array> Autoencoder::decode_with_tiling(const Array& z, const VaeTiling& t) const {
  if (z.rank() != 4) return fail(kErrInvalidInput, "latents must have four axes");
  if (t.min_tile_threshold < z.dim(2) || t.min_tile_threshold < z.dim(3)) return decode_tiled(z, t.tile_size, t.tile_overlap);
  return decode(z);
}

Result<std::vector<TileRegion>> tile_regions(int64_t N, int64_t T, int64_t O) {
  if (O < 0 || N < 1 || T - O <= 0) return fail(kErrInvalidInput, "invalid tiling");
  std::vector<int64_t> starts{0};
  if (N - T >= 1) {
    for (;;) {
      const int64_t s = std::min(starts.back() + (T - O), N - T);
      starts.push_back(s);
      if (s >= N - T) break;
    }
  }
  const size_t n = starts.size();
  std::vector<TileRegion> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = {starts[k], std::min(N, starts[k] + T), 0, 0};
  for (size_t k = 0; k + 1 < n; ++k) {
    const int64_t ov = out[k].end - out[k + 1].start;
    out[k].crop_end = ov / 2;
    out[k + 1].crop_start = ov - ov / 2;
  }
  return out;
}

Result<Array> Autoencoder::decode_tiled(const Array& z, int64_t tile, int64_t overlap) const {
  if (z.rank() != 4 || z.dim(1) != cfg_.latent_channels) return fail(kErrInvalidInput, "latents do not match the autoencoder");
  auto rows = tile_regions(z.dim(2), tile, overlap);
  auto cols = tile_regions(z.dim(3), tile, overlap);
  if (!rows || !cols) return fail(kErrInvalidInput, "invalid tiling");
  const int64_t B = z.dim(0), L = z.dim(1), H = z.dim(2), W = z.dim(3), s = cfg_.scale(), C = cfg_.out_channels;
  // Assembled channel-last: each kept piece is copied straight to its place.
  Array out({B, H * s, W * s, C});
  const Array zl = to_channels_last(z);
  for (const auto& r : *rows) {
    for (const auto& c : *cols) {
      const int64_t th = r.end - r.start, tw = c.end - c.start;
      Array t({B, th, tw, L});
      for (int64_t b = 0; b < B; ++b)
        for (int64_t y = 0; y < th; ++y)
          std::memcpy(t.ptr() + ((b * th + y) * tw) * L, zl.ptr() + ((b * H + r.start + y) * W + c.start) * L,
                      static_cast<size_t>(tw * L) * sizeof(float));
      Array d = run_decoder(conv2d(post_quant_conv, t));
      const int64_t y0 = s * r.crop_start, y1 = s * th - s * r.crop_end, x0 = s * c.crop_start, x1 = s * tw - s * c.crop_end;
      for (int64_t b = 0; b < B; ++b)
        for (int64_t y = y0; y < y1; ++y)
          std::memcpy(out.ptr() + ((b * H * s + s * r.start + y) * W * s + s * c.start + x0) * C,
                      d.ptr() + ((b * s * th + y) * s * tw + x0) * C, static_cast<size_t>((x1 - x0) * C) * sizeof(float));
      clear_cache();
    }
  }
  return to_channels_first(out);
}

namespace {

struct VaeBinder {
  Binder& b;
  int64_t groups;
  bool ok = true;
  Error err;

  void check(Result<void> r) {
    if (ok && !r) ok = false, err = r.error();
  }
  GroupNormLayer norm(const std::string& name, int64_t c) {
    GroupNormLayer g;
    g.groups = groups;
    if (!ok) return g;
    auto w = b.vec(name + ".weight", c);
    if (!w) return check(std::unexpected(w.error())), g;
    auto bb = b.vec(name + ".bias", c);
    if (!bb) return check(std::unexpected(bb.error())), g;
    g.weight = std::move(*w);
    g.bias = std::move(*bb);
    return g;
  }
  Conv2d conv(const std::string& name, int64_t in, int64_t out, int64_t k, int64_t stride, int64_t pad) {
    if (!ok) return {};
    auto r = b.conv(name, in, out, k, stride, pad);
    if (!r) return check(std::unexpected(r.error())), Conv2d{};
    return std::move(*r);
  }
  Linear lin(const std::string& name, int64_t c) {
    if (!ok) return {};
    auto r = b.linear(name, c, c, true);
    if (!r) return check(std::unexpected(r.error())), Linear{};
    return std::move(*r);
  }
  ResnetBlock resnet(const std::string& p, int64_t in, int64_t out) {
    ResnetBlock r;
    r.norm1 = norm(p + "norm1", in);
    r.conv1 = conv(p + "conv1", in, out, 3, 1, 1);
    r.norm2 = norm(p + "norm2", out);
    r.conv2 = conv(p + "conv2", out, out, 3, 1, 1);
    if (in != out) r.shortcut = conv(p + "convShortcut", in, out, 1, 1, 0);
    return r;
  }
  // p is "encoder.midBlock." or "decoder.midBlock.": resnet, attention, resnet at 0, 1, 2.
  VaeMid mid(const std::string& p, int64_t c) {
    VaeMid m;
    m.resnet1 = resnet(p + "0.", c, c);
    const std::string a = p + "1.";
    m.attention.norm = norm(a + "groupNorm", c);
    m.attention.q = lin(a + "toQ", c);
    m.attention.k = lin(a + "toK", c);
    m.attention.v = lin(a + "toV", c);
    m.attention.out = lin(a + "toOut", c);
    m.resnet2 = resnet(p + "2.", c, c);
    return m;
  }
};

}  // namespace

Result<std::unique_ptr<Autoencoder>> Autoencoder::load(const std::filesystem::path& dir, const std::atomic<bool>* cancel) {
  auto binder = Binder::open(dir, KeyRewrite::vae, cancel);
  if (!binder) return std::unexpected(binder.error());
  Binder& b = *binder;
  VaeConfig c;
  for (auto [key, field, fb] : {std::tuple<const char*, int64_t*, int64_t>{"in_channels", &c.in_channels, 3},
                                {"out_channels", &c.out_channels, 3},
                                {"latent_channels", &c.latent_channels, 32},
                                {"layers_per_block", &c.layers_per_block, 2},
                                {"norm_num_groups", &c.norm_num_groups, 32}}) {
    auto v = b.config_int(key, fb);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  auto blocks = b.config_ints("block_out_channels", std::vector<int64_t>{128, 256, 512, 512});
  if (!blocks) return std::unexpected(blocks.error());
  c.block_out_channels = *blocks;
  if (const auto* d = b.config().get("decoder_block_out_channels"); d && !d->is_null()) {
    auto v = b.config_ints("decoder_block_out_channels");
    if (!v) return std::unexpected(v.error());
    c.decoder_block_out_channels = *v;
  }
  auto patch = b.config_ints("patch_size", std::vector<int64_t>{2, 2});
  if (!patch) return std::unexpected(patch.error());
  bool groups_divide = c.norm_num_groups > 0;
  for (const std::vector<int64_t>* list : {&std::as_const(c.block_out_channels), &c.decoder_channels()})
    for (auto ch : *list) groups_divide = groups_divide && ch % c.norm_num_groups == 0;
  if (patch->size() != 2 || (*patch)[0] != (*patch)[1] || c.in_channels < 1 || c.out_channels < 1 ||
      c.latent_channels < 1 || !groups_divide || c.block_out_channels.size() > 8 ||
      c.decoder_channels().size() != c.block_out_channels.size())
    return fail(kErrBadConfig, "unsupported autoencoder configuration");
  c.patch = (*patch)[0];
  const int64_t stats = c.latent_channels * c.patch * c.patch;
  // The latent batch-norm statistics are checked first: without them nothing can be
  // normalised, whatever else the folder holds.
  for (const char* name : {"latentBatchNorm.runningMean", "latentBatchNorm.runningVar"}) {
    const auto* t = b.find(name);
    if (!t || t->shape != std::vector<int64_t>{stats}) return fail(kErrImageAssetInvalid, "vae_batch_norm_stats");
  }
  b.allow("latentBatchNorm.num_batches_tracked");
  return declare_then_bind(b, cancel, &Autoencoder::weights_, [&]() -> Result<std::unique_ptr<Autoencoder>> {
    auto m = std::unique_ptr<Autoencoder>(new Autoencoder());
    m->cfg_ = c;
    VaeBinder vb{b, c.norm_num_groups, true, {}};
    const auto& ch = c.block_out_channels;
    const int64_t n = static_cast<int64_t>(ch.size()), L = c.latent_channels;
    // Encoder: level i holds its resnets at "i.0.j" and its downsampler at "i.1".
    m->encoder.conv_in = vb.conv("encoder.convIn", c.in_channels, ch[0], 3, 1, 1);
    int64_t prev = ch[0];
    for (int64_t i = 0; i < n; ++i) {
      VaeLevel level;
      const std::string p = "encoder.downBlocks." + std::to_string(i) + ".";
      for (int64_t j = 0; j < c.layers_per_block; ++j) {
        level.blocks.push_back(vb.resnet(p + "0." + std::to_string(j) + ".", prev, ch[static_cast<size_t>(i)]));
        prev = ch[static_cast<size_t>(i)];
      }
      if (i + 1 < n) level.resample = vb.conv(p + "1.conv", prev, prev, 3, 2, 0);
      m->encoder.levels.push_back(std::move(level));
    }
    m->encoder.mid = vb.mid("encoder.midBlock.", ch.back());
    m->encoder.norm_out = vb.norm("encoder.convNormOut", ch.back());
    m->encoder.conv_out = vb.conv("encoder.convOut", ch.back(), 2 * L, 3, 1, 1);
    // Decoder, over the channels reversed.
    const auto& dch = c.decoder_channels();
    m->decoder.conv_in = vb.conv("decoder.convIn", L, dch.back(), 3, 1, 1);
    m->decoder.mid = vb.mid("decoder.midBlock.", dch.back());
    prev = dch.back();
    for (int64_t i = 0; i < n; ++i) {
      const int64_t out = dch[static_cast<size_t>(n - 1 - i)];
      VaeLevel level;
      const std::string p = "decoder.upBlocks." + std::to_string(i) + ".";
      for (int64_t j = 0; j <= c.layers_per_block; ++j) {
        level.blocks.push_back(vb.resnet(p + "0." + std::to_string(j) + ".", prev, out));
        prev = out;
      }
      if (i + 1 < n) level.resample = vb.conv(p + "1.conv", out, out, 3, 1, 1);
      m->decoder.levels.push_back(std::move(level));
    }
    m->decoder.norm_out = vb.norm("decoder.convNormOut", dch[0]);
    m->decoder.conv_out = vb.conv("decoder.convOut", dch[0], c.out_channels, 3, 1, 1);
    m->quant_conv = vb.conv("quantConv", 2 * L, 2 * L, 1, 1, 0);
    m->post_quant_conv = vb.conv("postQuantConv", L, L, 1, 1, 0);
    if (!vb.ok) return std::unexpected(vb.err);
    auto mean = b.vec("latentBatchNorm.runningMean", stats);
    auto var = b.vec("latentBatchNorm.runningVar", stats);
    if (!mean || !var) return fail(kErrImageAssetInvalid, "vae_batch_norm_stats");
    m->running_mean_ = std::move(*mean);
    m->running_var_ = std::move(*var);
    return m;
  });
}

}  // namespace fw::runtime::image
