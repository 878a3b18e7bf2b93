// Reference pictures in, PNG out: sizes, orientation, refusals and the output mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include "image_fixtures.h"
#include "images/image_pixels.h"

namespace fw::model_server {
namespace {

using Pixel = std::array<uint8_t, 3>;
using Paint = std::function<Pixel(int x, int y)>;

// Pixels go out row by row from the top with no padding between rows, so pixel (x, y) starts at
// byte (y * w + x) * 3. Both the PNG and the JPEG encoder below rely on that packing.
std::vector<uint8_t> rgb_of(int w, int h, const Paint& paint) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Pixel p = paint(x, y);
      std::memcpy(&px[(static_cast<size_t>(y) * w + x) * 3], p.data(), 3);
    }
  return px;
}

// Encodes in two passes: the first call has no buffer and only fills in `size`, the second writes
// into a buffer of that size. The last resize trims the vector to what was really written.
std::vector<uint8_t> png_of(int w, int h, const Paint& paint) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGB;
  auto px = rgb_of(w, h, paint);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// A chunk inserted right after the header chunk.
std::vector<uint8_t> with_chunk(std::vector<uint8_t> png, const char* type, const std::vector<uint8_t>& data) {
  // A chunk is length, type, data, CRC, with both numbers high byte first. The eight bytes of
  // `actl` below give the length 0, 0, 0, 8 and a chunk of 20 bytes.
  std::vector<uint8_t> chunk;
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<uint8_t>(data.size() >> s));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length, hence the start at offset 4. A wrong CRC
  // would make the chunk corrupt, and the test would then no longer be about its content.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(data.size() + 4)));
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<uint8_t>(crc >> s));
  // 33 is the 8-byte signature plus the whole header chunk: 4 length, 4 type, 13 data, 4 CRC.
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

// An EXIF block holding one orientation tag (big-endian TIFF).
std::vector<uint8_t> exif(int orientation) {
  // Six bytes of "Exif" prefix come first, then the TIFF header, whose offset 8 points at a
  // directory of one entry: tag 0x0112, type 3 (a 16-bit number), count 1. The value sits in the
  // first two of its four bytes, so 6 is stored as 0, 6, 0, 0.
  return {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
          0, static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0};
}

// Without an orientation no APP1 block is written at all, which is different from writing
// orientation 1. `block` is a named local because the encoder gets only a pointer to it.
std::vector<uint8_t> jpeg_of(int w, int h, const Paint& paint, std::optional<int> orientation) {
  const auto block = orientation ? exif(*orientation) : std::vector<uint8_t>{};
  return testing::jpeg_bytes(w, h, rgb_of(w, h, paint), orientation ? &block : nullptr);
}

// An animated WebP container holding the given number of copies of one lossless still as its
// frames (VP8X with the animation flag, ANIM, then one ANMF per frame).
std::vector<uint8_t> animated_webp_of(int w, int h, const Paint& paint, int frames) {
  auto px = rgb_of(w, h, paint);
  uint8_t* still = nullptr;
  const size_t size = WebPEncodeLosslessRGB(px.data(), w, h, w * 3, &still);
  // The first 12 bytes are the still's own RIFF header ("RIFF", size, "WEBP"). What follows is a
  // complete chunk with its header, so it can be put into a frame as it is.
  const std::vector<uint8_t> bitstream(still + 12, still + size);  // the VP8L chunk
  WebPFree(still);
  // RIFF numbers are low byte first, the reverse of PNG, and some are three bytes wide: 15 in
  // three bytes is 15, 0, 0.
  auto le = [](std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto chunk = [&](std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    out.insert(out.end(), type, type + 4);
    le(out, static_cast<uint32_t>(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
    // Chunks start at even offsets, so an odd payload gets a zero byte that the size field does
    // not count.
    if (data.size() & 1) out.push_back(0);
  };
  // The form name belongs to the body because the outer RIFF size counts it.
  std::vector<uint8_t> body{'W', 'E', 'B', 'P'};
  std::vector<uint8_t> vp8x{0x02, 0, 0, 0};
  // Canvas and frame sides are stored less one: 16 goes in as 15.
  le(vp8x, w - 1, 3);
  le(vp8x, h - 1, 3);
  chunk(body, "VP8X", vp8x);
  chunk(body, "ANIM", {0, 0, 0, 0, 0, 0});
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t> anmf;
    // Each frame sits at offset 0, 0, covers the whole canvas and lasts 100 ms, so a single frame
    // shows exactly the still picture.
    le(anmf, 0, 3);
    le(anmf, 0, 3);
    le(anmf, w - 1, 3);
    le(anmf, h - 1, 3);
    le(anmf, 100, 3);
    anmf.push_back(0);
    anmf.insert(anmf.end(), bitstream.begin(), bitstream.end());
    chunk(body, "ANMF", anmf);
  }
  std::vector<uint8_t> out{'R', 'I', 'F', 'F'};
  le(out, static_cast<uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The channels follow different rules, so swapped planes or axes show up: (5, 3) gives 38, 9, 128,
// while (3, 5) would give 26 in red. On wide pictures red wraps at 256.
Pixel grey(int x, int y) { return {static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(y * 3), 128}; }

// Reads the first picture of a (batch, channel, height, width) array. The caller keeps the indexes
// in range.
float at(const PixelArray& a, int c, int64_t y, int64_t x) {
  return a.values[static_cast<size_t>((c * a.shape[2] + y) * a.shape[3] + x)];
}

TEST(ReferencePixels, SizesOrientationAndRefusals) {
  // The size table: kept, scaled by sqrt(0.5) then cropped, the smallest accepted.
  struct Size {
    // Given size, size after scaling, size after cropping. 3000 x 2000 is scaled by sqrt(1024 *
    // 1024 / 6,000,000), about 0.418, to 1254 x 836, and each side then drops to a multiple of 16:
    // 1248 x 832. 33 x 47 is under the area, so it is only cropped.
    int64_t w, h, sw, sh, cw, ch;
  } sizes[] = {{1024, 1024, 1024, 1024, 1024, 1024}, {2048, 1024, 1448, 724, 1440, 720}, {16, 16, 16, 16, 16, 16},
               {3000, 2000, 1254, 836, 1248, 832}, {33, 47, 33, 47, 32, 32}};
  for (const auto& s : sizes) {
    auto r = reference_size(s.w, s.h);
    ASSERT_TRUE(r);
    EXPECT_EQ((std::array<int64_t, 4>{r->scaled_width, r->scaled_height, r->width, r->height}),
              (std::array<int64_t, 4>{s.sw, s.sh, s.cw, s.ch}))
        << s.w << "x" << s.h;
  }
  // The longest accepted strip is under the area and kept.
  EXPECT_EQ(reference_size(32'768, 16)->width, 32'768);

  // Through decoding: 2048 x 1024 becomes a (1, 3, 720, 1440) array.
  auto wide = reference_pixels(png_of(2048, 1024, grey));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->shape, (std::vector<int64_t>{1, 3, 720, 1440}));

  // 16 x 16 is kept pixel for pixel, each byte b as b / 127.5 - 1.
  auto small = reference_pixels(png_of(16, 16, grey));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->shape, (std::vector<int64_t>{1, 3, 16, 16}));
  // (values are bfloat16: 8 bits of mantissa)
  EXPECT_NEAR(at(*small, 0, 3, 5), 38.0f / 127.5f - 1.0f, 4e-3);
  EXPECT_NEAR(at(*small, 1, 3, 5), 9.0f / 127.5f - 1.0f, 4e-3);
  // The tolerance can be tighter here because the value is about 0.004, and bfloat16 steps are
  // much finer near zero than near 1.
  EXPECT_NEAR(at(*small, 2, 0, 0), 128.0f / 127.5f - 1.0f, 1e-4);

  // Orientation 6: 600 x 400 stored pixels are a 400 x 600 portrait; the stored top-left
  // corner (red) lands at the top right.
  const Paint corner = [](int x, int y) -> Pixel { return x < 100 && y < 100 ? Pixel{255, 0, 0} : Pixel{0, 0, 255}; };
  // Turned upright the picture is 400 wide and 600 high, and 600 is cropped to 592. The red square
  // then covers about x 300 to 399, so x = 360 is red and x = 40 is blue. The 0.8 limits leave
  // room for JPEG loss.
  auto rotated = reference_pixels(jpeg_of(600, 400, corner, 6));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->shape, (std::vector<int64_t>{1, 3, 592, 400}));
  EXPECT_GT(at(*rotated, 0, 40, 360), 0.8f);
  EXPECT_LT(at(*rotated, 0, 40, 40), -0.8f);
  auto plain = reference_pixels(jpeg_of(600, 400, corner, std::nullopt));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->shape, (std::vector<int64_t>{1, 3, 400, 592}));
  const auto block = exif(8);
  // The PNG chunk carries the bare TIFF data, so the six prefix bytes are dropped.
  EXPECT_EQ(exif_orientation(with_chunk(png_of(20, 20, grey), "eXIf", std::vector<uint8_t>(block.begin() + 6, block.end()))), 8);

  // Two frames, then a play count of 0, both as 32-bit big-endian numbers. No frame data follows,
  // so the announced count is all there is to refuse.
  std::vector<uint8_t> actl{0, 0, 0, 2, 0, 0, 0, 0};
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> refused = {
      {"15 pixels wide", png_of(15, 40, grey)},
      {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}},
      {"TIFF", {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"two frames", with_chunk(png_of(20, 20, grey), "acTL", actl)},
      {"not a picture", {'h', 'e', 'l', 'l', 'o'}},
      {"over 8 MB", std::vector<uint8_t>(kReferenceImageBytes + 1, 0)},
  };
  for (const auto& [what, bytes] : refused) {
    auto r = reference_pixels(bytes);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind, FailureKind::invalidInput) << what;
  }
}

TEST(ReferencePixels, AnimatedWebPOfOneFrameIsItsPictureAndSeveralAreRefused) {
  auto one = reference_pixels(animated_webp_of(16, 16, grey, 1));
  ASSERT_TRUE(one);
  auto still = reference_pixels(png_of(16, 16, grey));
  ASSERT_TRUE(still);
  EXPECT_EQ(one->values, still->values);  // lossless: the same pixels as the still picture
  auto two = reference_pixels(animated_webp_of(16, 16, grey, 2));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, FailureKind::invalidInput);
}

TEST(ReferencePixels, AJpegCutShortIsRefused) {
  const auto whole = jpeg_of(64, 64, grey, std::nullopt);
  // The whole picture has to pass first, so that the refusal below can only come from the cut.
  ASSERT_TRUE(reference_pixels(whole));
  // Cut inside the scan data: libjpeg would pad the missing rows and report success.
  const std::vector<uint8_t> half(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  auto r = reference_pixels(half);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::invalidInput);
}

// Checks with EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> decode_png(const std::vector<uint8_t>& bytes, int& w, int& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
  image.format = PNG_FORMAT_RGB;
  // The size depends on the format, so the format must be set first: 8 x 4 in RGB is 96 bytes.
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
  w = static_cast<int>(image.width);
  h = static_cast<int>(image.height);
  return px;
}

TEST(PngBytes, ClipsMapsAndRefusesBadOutput) {
  // Red plane 2.0 (clipped to white), green -3.0 (black), blue 0 (127).
  const int w = 8, h = 4;
  std::vector<float> v(3 * w * h);
  // The values are planar: 32 reds, then 32 greens, then 32 blues. Blue 0 lies at 127.5 on the
  // byte scale and 127 is expected, so rounding up to 128 would fail.
  for (int i = 0; i < w * h; ++i) v[i] = 2.0f, v[w * h + i] = -3.0f, v[2 * w * h + i] = 0.0f;
  auto png = png_bytes({1, 3, h, w}, v, w, h);
  ASSERT_TRUE(png);
  int dw = 0, dh = 0;
  const auto px = decode_png(*png, dw, dh);
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), (std::array<int, 3>{255, 0, 127}));
  // The same values must encode to the same bytes each time.
  EXPECT_EQ(png_bytes({1, 3, h, w}, v, w, h).value(), *png);

  auto nan = v;
  nan[17] = std::numeric_limits<float>::quiet_NaN();
  // Three refusals: one NaN among the reds, a shape with its sides swapped, and a width one too
  // large. The swapped shape still holds 96 values, so a check of the count alone would let it
  // through.
  for (const auto& r : {png_bytes({1, 3, h, w}, nan, w, h), png_bytes({1, 3, w, h}, v, w, h), png_bytes({1, 3, h, w}, v, w + 1, h)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::runtime);
    EXPECT_EQ(r.error().type_name, "fw::model_server::FluxImageError");
  }
}

}  // namespace
}  // namespace fw::model_server
