// Inline request images: the declared type against the bytes, the size limits checked before
// decoding, and the count and total limits of a decision batch.
#include <gtest/gtest.h>

#include <cstdio>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include "image_fixtures.h"
#include "images/images.h"

namespace fw::model_server {
namespace {

// Packs three bytes into a 24-bit number and reads it back as four 6-bit indexes into the
// alphabet: "Man" is 0x4D616E, which gives 19, 22, 5, 46 and so "TWFu". Writing the loop test as i
// + 2 < size keeps it free of unsigned wrap-around for inputs of zero or one byte; an empty input
// gives an empty string.
std::string base64(const std::vector<uint8_t>& b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], a[n & 63]};
  }
  // The loop leaves zero, one or two bytes over. A single byte fills 8 of the 12 bits that two
  // characters carry, the rest being zero: "M" becomes "TQ==".
  if (b.size() - i == 1) {
    const uint32_t n = b[i] << 16;
    out += {a[n >> 18], a[(n >> 12) & 63], '=', '='};
  } else if (b.size() - i == 2) {
    // Two left-over bytes need three characters and one pad: "Ma" becomes "TWE=".
    const uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], '='};
  }
  return out;
}

// Repeatable RGB test data, three bytes per pixel with no row padding. Byte i is 7i modulo 256, so
// byte 5 is 35 and byte 37 is 3. The cast comes first so that the whole product is computed as
// size_t.
std::vector<uint8_t> pixels(int w, int h) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

std::vector<uint8_t> png_of(int w, int h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGB;
  auto px = pixels(w, h);
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed, which the second call then gets as its
  // capacity. The zero row stride tells libpng to derive it from the width and format.
  png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr);
  // The second call stores the number of bytes really written in size, so the vector ends where
  // the PNG ends. Tests use its length as the exact byte count.
  out.resize(size);
  return out;
}

std::vector<uint8_t> jpeg_of(int w, int h) { return testing::jpeg_bytes(w, h, pixels(w, h)); }

std::vector<uint8_t> webp_of(int w, int h) {
  auto px = pixels(w, h);
  uint8_t* out = nullptr;
  // The lossless encoder lets a test compare every decoded byte with pixels(). The stride is given
  // in bytes, hence w * 3.
  const size_t size = WebPEncodeLosslessRGB(px.data(), w, h, w * 3, &out);
  std::vector<uint8_t> v(out, out + size);
  // The encoder allocated this buffer, so it goes back through the library's own free function,
  // after the bytes have been copied into the vector.
  WebPFree(out);
  return v;
}

// Only a signature and a header chunk: enough to state the size, nothing to decode.
std::vector<uint8_t> png_header_only(uint32_t w, uint32_t h) {
  // The eight signature bytes, then the start of the header chunk: its length 13 as four bytes and
  // its type.
  std::vector<uint8_t> b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // PNG stores integers with the high byte first: 4001 is appended as 00 00 0F A1.
  auto be = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  };
  be(w);
  be(h);
  // Bit depth 8 and colour type 2 (RGB), then compression, filter and interlace methods of zero.
  // With the two sizes these make up the 13 bytes announced above.
  b.insert(b.end(), {8, 2, 0, 0, 0});
  // A PNG chunk's checksum covers its type and data but not its length field, so it starts at
  // offset 12 and spans 4 + 13 = 17 bytes.
  be(static_cast<uint32_t>(crc32(0, b.data() + 12, 17)));
  return b;
}

// A valid PNG grown to exactly `size` bytes by a private ancillary chunk after the header.
std::vector<uint8_t> png_of_size(size_t size) {
  auto png = png_of(4, 4);
  // The added chunk costs 12 bytes besides its data: length, type and checksum. For an 80-byte PNG
  // and a target of 1000, pad is 908. The target must be at least the PNG's size plus 12, since
  // the subtraction is unsigned.
  const size_t pad = size - png.size() - 12;
  std::vector<uint8_t> chunk;
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<uint8_t>(pad >> s));
  // The lower-case first letter marks a PNG chunk as ancillary, which lets a decoder that does not
  // know it skip it.
  chunk.insert(chunk.end(), {'p', 'a', 'd', 'x'});
  chunk.resize(chunk.size() + pad, 0);
  // Computed before the checksum itself is appended, and from offset 4 to leave out the length
  // field.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(pad + 4)));
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<uint8_t>(crc >> s));
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // signature 8 + IHDR 25
  return png;
}

// The declared type is independent of the bytes, so a test can pair a type with contents that
// contradict it.
std::string url(std::string_view type, const std::vector<uint8_t>& bytes) {
  return "data:image/" + std::string(type) + ";base64," + base64(bytes);
}

TEST(EmbeddedImage, DeclaredTypeMustBeTheActualType) {
  const auto png = png_of(100, 100);
  auto ok = embedded_runtime_image(url("png", png), kDecisionImageBytes, kDecisionImagePixels);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->image.width, 100);
  EXPECT_EQ(ok->image.height, 100);
  EXPECT_EQ(ok->image.rgb.size(), 100u * 100 * 3);
  // The count is that of the PNG file after base64 decoding, not of the pixel buffer, which is
  // 30,000 bytes here.
  EXPECT_EQ(ok->decoded_bytes, png.size());
  EXPECT_EQ(ok->image.rgb[5], pixels(100, 100)[5]);

  auto jpeg = embedded_runtime_image(url("jpeg", jpeg_of(64, 48)), kDecisionImageBytes, kDecisionImagePixels);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->image.width, 64);
  auto webp = embedded_runtime_image(url("webp", webp_of(30, 20)), kDecisionImageBytes, kDecisionImagePixels);
  ASSERT_TRUE(webp);
  EXPECT_EQ(webp->image.height, 20);
  EXPECT_EQ(webp->image.rgb, pixels(30, 20));  // lossless

  // Each entry departs from an accepted URL. The head "data:image/png;base64," is 22 characters
  // long, so the line feed inserted at index 40 falls inside the payload.
  const std::vector<std::string> refused = {
      url("jpeg", png),                                   // PNG under a JPEG head
      "data:image/PNG;base64," + base64(png),              // type in upper case
      url("gif", {'G', 'I', 'F', '8', '9', 'a'}),          // not an accepted head
      "data:image/png," + base64(png),                     // not base64
      "data:image/png;base64" + base64(png),               // no comma
      "data:image/png;base64,",                            // empty payload
      url("png", png).insert(40, "\n"),                    // broken by a line feed
      url("png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}),
      url("png", std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2)),  // truncated
  };
  // A refusal must also carry the invalidInput kind, whichever step found the problem. The text is
  // cut to 60 characters to keep a failure message readable.
  for (const auto& text : refused) {
    auto r = embedded_runtime_image(text, kDecisionImageBytes, kDecisionImagePixels);
    ASSERT_FALSE(r) << text.substr(0, 60);
    EXPECT_EQ(r.error().kind, FailureKind::invalidInput);
  }
}

TEST(EmbeddedImage, SizeLimitsApplyBeforeDecoding) {
  // The pixel count comes from the header: 4000 x 4000 passes that check (and then fails
  // only because there is no image data), 4001 x 4000 is refused by it.
  EXPECT_FALSE(embedded_runtime_image(url("png", png_header_only(4001, 4000)), kDecisionImageBytes, kDecisionImagePixels));
  const auto small = png_of(10, 10);
  // The image has 100 pixels, so a limit of 99 refuses it and 100 accepts it: the limit is
  // inclusive. The next pair shows the same for the byte limit, measured on the decoded file.
  EXPECT_FALSE(embedded_runtime_image(url("png", small), kDecisionImageBytes, 99));
  EXPECT_TRUE(embedded_runtime_image(url("png", small), kDecisionImageBytes, 100));
  EXPECT_FALSE(embedded_runtime_image(url("png", small), small.size() - 1, 100));
  EXPECT_TRUE(embedded_runtime_image(url("png", small), small.size(), 100));
  // The text bound: 4 * ceil(max / 3) + 32 characters.
  EXPECT_EQ(4 * ((kDecisionImageBytes + 2) / 3) + 32, 5'592'440u);
  // With its 22-character head this text is 5,592,462 characters, 22 over the bound. The payload
  // is well-formed base64 that would decode to 4,194,330 bytes, so it is over the byte limit too.
  std::string huge = "data:image/png;base64," + std::string(5'592'440, 'A');
  EXPECT_FALSE(embedded_runtime_image(huge, kDecisionImageBytes, kDecisionImagePixels));
}

TEST(DecisionImages, CountAndTotalLimits) {
  const json::Value one(url("png", png_of(4, 4)));
  auto list = [&](size_t n) {
    // All n entries are the same small valid image, so only the count can decide the result.
    json::Array a(n, one);
    return json::Value(std::move(a));
  };
  // A null pointer means no images and succeeds with an empty list. A value that is present must
  // be an array: a bare URL string and a default-constructed value are both refused.
  EXPECT_TRUE(decision_images(nullptr)->empty());
  EXPECT_EQ(decision_images(&one).error().kind, FailureKind::invalidInput);
  const json::Value null;
  EXPECT_FALSE(decision_images(&null));
  // The accepted counts run from 1 to 4; an empty array is refused, unlike an absent one.
  const auto zero = list(0), four = list(4), five = list(5);
  EXPECT_FALSE(decision_images(&zero));
  EXPECT_EQ(decision_images(&four)->size(), 4u);
  EXPECT_FALSE(decision_images(&five));
  // One bad element fails the whole list, even after a valid image.
  const json::Value mixed(json::Array{one, json::Value(1)});
  EXPECT_FALSE(decision_images(&mixed));
}

TEST(DecisionImages, DecodedBytesAreCountedOverTheList) {
  const json::Value full(url("png", png_of_size(kDecisionImageBytes)));
  const json::Value two(json::Array{full, full});
  auto ok = decision_images(&two);
  ASSERT_TRUE(ok) << "two images of 4,194,304 bytes make exactly the total";
  const json::Value over(url("png", png_of_size(kDecisionImageBytes + 1)));
  EXPECT_FALSE(decision_images(&over).has_value());
  const json::Value three_m(url("png", png_of_size(3'000'000)));
  // Each image is below the single-image limit and three is an allowed count, so only the sum can
  // refuse this: 9,000,000 bytes against a total of 8,388,608. The pair below sums to 6,000,000
  // and passes.
  const json::Value three(json::Array{three_m, three_m, three_m});
  EXPECT_FALSE(decision_images(&three).has_value());
  const json::Value pair(json::Array{three_m, three_m});
  EXPECT_TRUE(decision_images(&pair).has_value());
}

TEST(Base64, StrictAlphabetAndPadding) {
  // Shared by the calls below: "Ma" after "Man" shows that a decode replaces the earlier contents
  // instead of appending.
  std::vector<uint8_t> out;
  EXPECT_TRUE(decode_base64("TWFu", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "Man");
  EXPECT_TRUE(decode_base64("TWE=", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "Ma");
  EXPECT_TRUE(decode_base64("TQ==", out));
  // Covers a length that is not a multiple of four, data after padding, too much padding, and
  // white space, which a lenient decoder might skip.
  for (auto bad : {"TWF", "TW=u", "T===", "TWFu\n", "TW u", "TWFu=", "=TWF", "TQ==TQ=="})
    EXPECT_FALSE(decode_base64(bad, out)) << bad;
}

}  // namespace
}  // namespace fw::model_server
