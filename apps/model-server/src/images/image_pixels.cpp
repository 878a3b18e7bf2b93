// Between encoded pictures and pixel arrays (images/image_pixels.h): the EXIF orientation
// read from the container, the resampling and centre crop of a reference picture, and the
// PNG encoding of a generated one.
#include "images/image_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <png.h>

#include "images/images.h"

namespace fw::model_server {
namespace {

Failure invalid() { return Failure::of(FailureKind::invalidInput); }

// The bytes are widened to unsigned before shifting, since a high byte of 0x80 or more would
// overflow a signed int.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t le32(const uint8_t* p) { return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]; }

// Tag 0x0112 of the first directory of a TIFF block (the body of an EXIF record).
std::optional<int> tiff_orientation(std::span<const uint8_t> t) {
  // The JPEG record carries this prefix and the PNG chunk does not. Offsets inside the block count
  // from the byte after it, so it is cut off first.
  if (t.size() >= 6 && std::memcmp(t.data(), "Exif\0\0", 6) == 0) t = t.subspan(6);
  // Eight bytes hold the byte-order mark, the number 42 and the directory offset, so the fixed
  // reads below stay in bounds.
  if (t.size() < 8) return std::nullopt;
  const bool little = t[0] == 'I' && t[1] == 'I';
  if (!little && !(t[0] == 'M' && t[1] == 'M')) return std::nullopt;
  auto u16 = [&](size_t at) -> uint32_t { return little ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1]; };
  auto u32 = [&](size_t at) -> uint32_t { return little ? le32(&t[at]) : be32(&t[at]); };
  if (u16(2) != 42) return std::nullopt;
  const size_t ifd = u32(4);
  // The offset comes from the file. Comparing by subtraction avoids a sum that might wrap, and two
  // bytes must remain for the entry count.
  if (ifd > t.size() || t.size() - ifd < 2) return std::nullopt;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    // An entry takes 12 bytes: tag at 0, type at 2, count at 4, value at 8. The third entry of a
    // directory at offset 8 therefore starts at 8 + 2 + 24 = 34.
    const size_t e = ifd + 2 + 12 * i;
    if (e + 12 > t.size()) return std::nullopt;
    // Type 3 is a 16-bit number, stored in the first two bytes of the value field in either byte
    // order, so u16 at offset 8 reads it correctly.
    if (u16(e) == 0x0112 && u16(e + 2) == 3) {
      const int v = static_cast<int>(u16(e + 8));
      if (v >= 1 && v <= 8) return v;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

struct Container {
  std::optional<int> orientation;
  // One frame is assumed unless the container says otherwise. reference_pixels() refuses any other
  // count, zero included.
  int frames = 1;
};

// Walks the file's own structure for what the pixel decoders do not report: the EXIF
// record and the frame count of animated PNG and WebP.
Container inspect(std::span<const uint8_t> b) {
  Container c;
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    // Twelve bytes are the least a chunk can take: length, type and checksum of four each. The
    // loop condition also keeps the subtraction below from wrapping.
    for (size_t at = 8; at + 12 <= b.size();) {
      const size_t len = be32(&b[at]);
      if (len > b.size() - at - 12) break;
      const uint8_t* type = &b[at + 4];
      const auto data = b.subspan(at + 8, len);
      // The count is capped before the cast, so that a huge value cannot turn into a negative int.
      if (std::memcmp(type, "acTL", 4) == 0 && len >= 4) c.frames = static_cast<int>(std::min<uint32_t>(be32(data.data()), 1 << 20));
      if (std::memcmp(type, "eXIf", 4) == 0) c.orientation = tiff_orientation(data);
      if (std::memcmp(type, "IEND", 4) == 0) break;
      at += 12 + len;
    }
  } else if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
    for (size_t at = 2; at + 4 <= b.size();) {
      if (b[at] != 0xFF) break;
      const uint8_t marker = b[at + 1];
      // These markers stand alone with no length field, so only their two bytes are skipped.
      if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
        at += 2;
        continue;
      }
      if (marker == 0xDA || marker == 0xD9) break;  // the scan: no more headers
      // The length counts its own two bytes but not the marker. A value of 16 means 14 bytes of
      // data, and the next marker lies 18 bytes on.
      const size_t len = (size_t(b[at + 2]) << 8) | b[at + 3];
      if (len < 2 || len > b.size() - at - 2) break;
      const auto data = b.subspan(at + 4, len - 2);
      // This segment type also carries other metadata, hence the prefix test. The first record
      // that yields an orientation wins.
      if (marker == 0xE1 && data.size() >= 6 && std::memcmp(data.data(), "Exif\0\0", 6) == 0 && !c.orientation)
        c.orientation = tiff_orientation(data);
      at += 2 + len;
    }
  } else if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    int animation_frames = 0;
    bool animated = false;
    for (size_t at = 12; at + 8 <= b.size();) {
      const size_t len = le32(&b[at + 4]);
      if (len > b.size() - at - 8) break;
      const auto data = b.subspan(at + 8, len);
      if (std::memcmp(&b[at], "VP8X", 4) == 0 && len >= 1) animated = (data[0] & 0x02) != 0;
      if (std::memcmp(&b[at], "ANMF", 4) == 0) ++animation_frames;
      if (std::memcmp(&b[at], "EXIF", 4) == 0) c.orientation = tiff_orientation(data);
      // Chunks are padded to an even size that the length leaves out: 5 data bytes advance by 8 +
      // 5 + 1 = 14.
      at += 8 + len + (len & 1);
    }
    // Frame chunks count only if the header flag announced an animation. A flagged file without
    // any frame chunk ends up with 0 frames.
    if (animated) c.frames = animation_frames;
  }
  return c;
}

// The upright picture of a stored one under an EXIF orientation.
RuntimeImage upright(RuntimeImage in, int orientation) {
  // Orientation 1 is already upright, and values outside the range leave the picture as it is.
  if (orientation <= 1 || orientation > 8) return in;
  const int64_t w = in.width, h = in.height;
  // Orientations 5 to 8 exchange rows and columns, so the output takes the stored height as its
  // width.
  const bool swap = orientation >= 5;
  RuntimeImage out{swap ? h : w, swap ? w : h, std::vector<uint8_t>(in.rgb.size())};
  for (int64_t y = 0; y < out.height; ++y)
    for (int64_t x = 0; x < out.width; ++x) {
      int64_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        // For a stored picture 4 wide and 3 high the output is 3 by 4. Its top left pixel (0, 0)
        // comes from stored (0, 2), the bottom left, which is a clockwise quarter turn.
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        case 8: sx = w - 1 - y, sy = x; break;
      }
      std::memcpy(&out.rgb[static_cast<size_t>((y * out.width + x) * 3)], &in.rgb[static_cast<size_t>((sy * w + sx) * 3)], 3);
    }
  return out;
}

// Weights of a triangle filter widened by the reduction factor (an area-like average when
// shrinking, linear interpolation otherwise), normalised per output sample.
struct Taps {
  // first[o] is the input index that weights[o][0] applies to. The weights after it belong to the
  // following samples.
  std::vector<int64_t> first;
  std::vector<std::vector<float>> weights;
};
Taps taps(int64_t in, int64_t out) {
  Taps t;
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  // Never below one input sample, so enlarging blends neighbours, while shrinking widens the
  // filter to cover all the input that falls on an output sample.
  const double support = std::max(1.0, scale);
  for (int64_t o = 0; o < out; ++o) {
    // Positions are sample centres, hence the halves. For 4 samples to 2, output 0 has its centre
    // at 1.0 and support 2; inputs 0 to 3 get 0.75, 0.75, 0.25 and 0, which become about 0.43,
    // 0.43, 0.14 and 0 after division by 1.75.
    const double centre = (static_cast<double>(o) + 0.5) * scale;
    const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(centre - support)));
    const int64_t hi = std::min<int64_t>(in - 1, static_cast<int64_t>(std::ceil(centre + support)));
    std::vector<float> w;
    double sum = 0;
    for (int64_t i = lo; i <= hi; ++i) {
      const double d = std::abs((static_cast<double>(i) + 0.5 - centre) / support);
      const double v = std::max(0.0, 1.0 - d);
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    // If no sample got any weight, the one nearest the centre takes it all, which also avoids
    // dividing by zero.
    if (sum <= 0) {
      w.assign(w.size(), 0.f);
      w[static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(centre), lo, hi) - lo)] = 1.f;
      sum = 1;
    }
    // Makes the weights sum to 1 even where the window is cut off at an edge. Otherwise the
    // borders would come out darker.
    for (auto& v : w) v = static_cast<float>(v / sum);
    t.first.push_back(lo);
    t.weights.push_back(std::move(w));
  }
  return t;
}

// RGB of w x h -> RGB floats (0..255) of ow x oh.
std::vector<float> resample(const RuntimeImage& in, int64_t ow, int64_t oh) {
  const int64_t w = in.width, h = in.height;
  // Already at the target width but still at the source height.
  std::vector<float> mid(static_cast<size_t>(ow * h * 3));
  const Taps tx = taps(w, ow), ty = taps(h, oh);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < ow; ++x) {
      float acc[3] = {0, 0, 0};
      const auto& wt = tx.weights[static_cast<size_t>(x)];
      // Points at the first contributing pixel. taps() ends its window at the last input sample,
      // so the loop stays within this row.
      const uint8_t* row = &in.rgb[static_cast<size_t>((y * w + tx.first[static_cast<size_t>(x)]) * 3)];
      for (size_t k = 0; k < wt.size(); ++k)
        for (int c = 0; c < 3; ++c) acc[c] += wt[k] * row[k * 3 + static_cast<size_t>(c)];
      for (int c = 0; c < 3; ++c) mid[static_cast<size_t>((y * ow + x) * 3 + c)] = acc[c];
    }
  std::vector<float> out(static_cast<size_t>(ow * oh * 3));
  for (int64_t y = 0; y < oh; ++y) {
    const auto& wt = ty.weights[static_cast<size_t>(y)];
    const int64_t y0 = ty.first[static_cast<size_t>(y)];
    for (int64_t x = 0; x < ow; ++x)
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        // Successive weights step down one whole row of the intermediate picture, in the same
        // column and channel.
        for (size_t k = 0; k < wt.size(); ++k) acc += wt[k] * mid[static_cast<size_t>(((y0 + static_cast<int64_t>(k)) * ow + x) * 3 + c)];
        out[static_cast<size_t>((y * ow + x) * 3 + c)] = acc;
      }
  }
  return out;
}

// Rounds to the nearest value whose low 16 bits are zero, ties to even, and returns it as an
// ordinary float. The tie 0x3F808000 falls to 0x3F800000, because the kept part is even;
// 0x3F818000 rises to 0x3F820000, because it is odd.
float bf16_round(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  u += 0x7FFF + ((u >> 16) & 1);
  u &= 0xFFFF0000u;
  std::memcpy(&f, &u, 4);
  return f;
}

}  // namespace

Failure image_output_failure() { return Failure::runtime_error("fw::model_server::FluxImageError", "invalidOutput"); }

std::optional<int> exif_orientation(std::span<const uint8_t> bytes) { return inspect(bytes).orientation; }

// Expects positive sides. The scale is capped at 1, so a small picture is never enlarged.
Result<ReferenceSize> reference_size(int64_t w, int64_t h) {
  const double s = std::min(std::sqrt(static_cast<double>(kReferenceArea) / (static_cast<double>(w) * static_cast<double>(h))), 1.0);
  const int64_t sw = static_cast<int64_t>(std::round(s * static_cast<double>(w)));
  const int64_t sh = static_cast<int64_t>(std::round(s * static_cast<double>(h)));
  // A side below 16 would be cropped to zero in the next line.
  if (sw < 16 || sh < 16) return fail(invalid());
  // The crop takes each side down to a multiple of 16: a scaled side of 1000 becomes 992.
  return ReferenceSize{sw, sh, sw / 16 * 16, sh / 16 * 16};
}

Result<PixelArray> reference_pixels(std::span<const uint8_t> bytes) {
  // The cheap checks on byte count and frames come before decoding, so a refused file costs
  // little.
  if (bytes.size() > kReferenceImageBytes) return fail(invalid());
  const Container info = inspect(bytes);
  if (info.frames != 1) return fail(invalid());
  const std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  auto stored = TRY(decode_still_image(copy, kReferencePixelsMax));
  // Checked on the stored sides. Turning the picture upright may exchange them, but both have the
  // same bounds, so the outcome would not change.
  if (stored.width < kReferenceSideMin || stored.height < kReferenceSideMin || stored.width > kReferenceSideMax ||
      stored.height > kReferenceSideMax)
    return fail(invalid());
  // Must happen before the size is computed, since a quarter turn exchanges width and height.
  const RuntimeImage image = upright(std::move(stored), info.orientation.value_or(1));
  const ReferenceSize size = TRY(reference_size(image.width, image.height));
  const std::vector<float> scaled = resample(image, size.scaled_width, size.scaled_height);
  // The centre: of an odd surplus the extra row goes from the top and the extra column from
  // the right, as drawing at the truncated offset of a bottom-up canvas does.
  const int64_t dx = size.scaled_width - size.width, dy = size.scaled_height - size.height;
  // With a surplus of 9 each way, 4 columns go from the left and 5 from the right, but 5 rows from
  // the top and 4 from the bottom.
  const int64_t left = dx / 2, top = dy - dy / 2;
  // The shape is batch, channel, height, width, so the values lie as three whole planes, not as
  // interleaved RGB.
  PixelArray out{{1, 3, size.height, size.width}, std::vector<float>(static_cast<size_t>(3 * size.width * size.height))};
  const size_t plane = static_cast<size_t>(size.width * size.height);
  for (int64_t y = 0; y < size.height; ++y)
    for (int64_t x = 0; x < size.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const float v = scaled[static_cast<size_t>(((y + top) * size.scaled_width + x + left) * 3 + c)];
        // Rounded to a whole 8-bit level before normalising, so the values are those of a real
        // 8-bit picture. The clamp keeps the result within one byte.
        const float byte = std::clamp(std::floor(v + 0.5f), 0.0f, 255.0f);
        // Maps 0 to -1 and 255 to 1, then reduces the result to the shorter float precision.
        out.values[static_cast<size_t>(c) * plane + static_cast<size_t>(y * size.width + x)] = bf16_round(byte / 127.5f - 1.0f);
      }
  return out;
}

Result<std::vector<uint8_t>> png_bytes(const std::vector<int64_t>& shape, std::span<const float> values,
                                       int64_t width, int64_t height) {
  // The sides are tested for being positive before the product is formed, so a negative size is
  // not converted to an unsigned count.
  if (shape != std::vector<int64_t>{1, 3, height, width} || width < 1 || height < 1 ||
      values.size() != static_cast<size_t>(3 * width * height))
    return fail(image_output_failure());
  // Must come before the conversion: the clamp does not remove a NaN, and casting one to an
  // integer is undefined.
  for (float v : values)
    if (!std::isfinite(v)) return fail(image_output_failure());
  const size_t plane = static_cast<size_t>(width * height);
  std::vector<uint8_t> rgb(plane * 3);
  for (size_t i = 0; i < plane; ++i)
    for (size_t c = 0; c < 3; ++c) {
      // The cast truncates instead of rounding: 0 becomes 127.5 and is stored as 127, while 1
      // gives exactly 255.
      const float v = (std::clamp(values[c * plane + i], -1.0f, 1.0f) + 1.0f) * 127.5f;
      rgb[i * 3 + c] = static_cast<uint8_t>(v);
    }
  png_image image;
  // libpng's simplified interface expects a cleared structure with the version filled in before
  // the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer this call only reports the size needed. The row stride of 0 means the rows are
  // tightly packed.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr) || size == 0)
    return fail(image_output_failure());
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr)) return fail(image_output_failure());
  // The second call sets size to the bytes actually written, so any surplus is cut off before the
  // limit is checked.
  out.resize(size);
  if (out.size() > kPngOutputBytes) return fail(image_output_failure());
  return out;
}

}  // namespace fw::model_server
