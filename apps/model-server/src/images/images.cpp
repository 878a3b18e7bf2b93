// Decoding the inline images of a request (images/images.h): the data-URL form, the type
// sniffed from the bytes and matched to the declared one, and the PNG, JPEG and WebP readers,
// each checking the pixel count from the header before it decodes.
#include "images/images.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace fw::model_server {
namespace {

Failure invalid() { return Failure::of(FailureKind::invalidInput); }

enum class Kind { png, jpeg, webp };

struct Head {
  std::string_view text;
  Kind kind;
};
constexpr Head kHeads[] = {
    {"data:image/jpeg;base64", Kind::jpeg}, {"data:image/png;base64", Kind::png}, {"data:image/webp;base64", Kind::webp}};

std::optional<Kind> sniff(const std::vector<uint8_t>& b) {
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Kind::png;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Kind::jpeg;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return Kind::webp;
  return std::nullopt;
}

bool pixels_fit(int64_t w, int64_t h, int64_t maximum) { return w > 0 && h > 0 && w <= maximum / h; }

// PNG through the simplified API: the header is read first, the pixels only after the check.
Result<RuntimeImage> read_png(const std::vector<uint8_t>& bytes, int64_t maximum_pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return fail(invalid());
  if (!pixels_fit(image.width, image.height, maximum_pixels)) {
    png_image_free(&image);
    return fail(invalid());
  }
  image.format = PNG_FORMAT_RGB;
  RuntimeImage out{image.width, image.height, {}};
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return fail(invalid());
  }
  return out;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}
void jpeg_quiet(j_common_ptr) {}
// libjpeg only warns when the data ends before the last row and pads the rest with grey;
// a picture cut short is not the picture that was sent, so that warning ends the decode.
void jpeg_warning(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
  if (level < 0) ++cinfo->err->num_warnings;
}

Result<RuntimeImage> read_jpeg(const std::vector<uint8_t>& bytes, int64_t maximum_pixels) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  err.mgr.emit_message = jpeg_warning;
  RuntimeImage out;
  // Nothing with a destructor is created between setjmp and the end of decoding except
  // `out`, which outlives the jump.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return fail(invalid());
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK ||
      !pixels_fit(cinfo.image_width, cinfo.image_height, maximum_pixels)) {
    jpeg_destroy_decompress(&cinfo);
    return fail(invalid());
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  const size_t stride = static_cast<size_t>(out.width) * 3;
  out.rgb.resize(stride * static_cast<size_t>(out.height));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgb.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// An animated container holding a single frame is still one picture: it is composed on its
// canvas by the demuxer's decoder. Several frames are refused.
Result<RuntimeImage> read_animated_webp(const std::vector<uint8_t>& bytes, int64_t maximum_pixels) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return fail(invalid());
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                        WebPAnimDecoderDelete);
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) || info.frame_count != 1) return fail(invalid());
  const int w = static_cast<int>(info.canvas_width), h = static_cast<int>(info.canvas_height);
  if (!pixels_fit(w, h, maximum_pixels)) return fail(invalid());
  uint8_t* rgba = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &rgba, &timestamp) || !rgba) return fail(invalid());
  RuntimeImage out{w, h, {}};
  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  out.rgb.resize(pixels * 3);
  // The alpha channel is dropped as the still decoder's RGB output drops it.
  for (size_t i = 0; i < pixels; ++i) std::memcpy(&out.rgb[i * 3], &rgba[i * 4], 3);
  return out;
}

Result<RuntimeImage> read_webp(const std::vector<uint8_t>& bytes, int64_t maximum_pixels) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return fail(invalid());
  if (features.has_animation) return read_animated_webp(bytes, maximum_pixels);
  const int w = features.width, h = features.height;
  if (!pixels_fit(w, h, maximum_pixels)) return fail(invalid());
  RuntimeImage out{w, h, {}};
  out.rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), out.rgb.data(), out.rgb.size(), w * 3)) return fail(invalid());
  return out;
}

}  // namespace

Result<RuntimeImage> decode_still_image(const std::vector<uint8_t>& bytes, int64_t maximum_pixels) {
  const auto kind = sniff(bytes);
  if (!kind) return fail(invalid());
  switch (*kind) {
    case Kind::png: return read_png(bytes, maximum_pixels);
    case Kind::jpeg: return read_jpeg(bytes, maximum_pixels);
    case Kind::webp: return read_webp(bytes, maximum_pixels);
  }
  return fail(invalid());
}

std::string encode_base64(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t n = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (b.size() - i == 1) {
    const uint32_t n = uint32_t(b[i]) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (b.size() - i == 2) {
    const uint32_t n = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

bool decode_base64(std::string_view text, std::vector<uint8_t>& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return false;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return false;
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return true;
}

Result<EmbeddedImage> embedded_runtime_image(std::string_view data_url, size_t maximum_bytes,
                                             int64_t maximum_pixels) {
  const size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return fail(invalid());
  const std::string_view head = data_url.substr(0, comma);
  if (!head.ends_with(";base64")) return fail(invalid());
  std::optional<Kind> declared;
  for (const auto& h : kHeads)
    if (h.text == head) declared = h.kind;
  if (!declared) return fail(invalid());
  // Bound the text before decoding anything.
  if (data_url.size() > 4 * ((maximum_bytes + 2) / 3) + 32) return fail(invalid());
  std::vector<uint8_t> bytes;
  if (!decode_base64(data_url.substr(comma + 1), bytes) || bytes.empty()) return fail(invalid());
  if (bytes.size() > maximum_bytes) return fail(invalid());
  const auto actual = sniff(bytes);
  if (!actual || *actual != *declared) return fail(invalid());
  RuntimeImage image;
  switch (*actual) {
    case Kind::png: image = TRY(read_png(bytes, maximum_pixels)); break;
    case Kind::jpeg: image = TRY(read_jpeg(bytes, maximum_pixels)); break;
    case Kind::webp: image = TRY(read_webp(bytes, maximum_pixels)); break;
  }
  return EmbeddedImage{std::move(image), bytes.size()};
}

Result<std::vector<RuntimeImage>> decision_images(const json::Value* value) {
  std::vector<RuntimeImage> images;
  if (!value) return images;
  const auto* arr = value->as_array();
  if (!arr || arr->empty() || arr->size() > kDecisionImagesMaximum) return fail(invalid());
  size_t total = 0;
  for (const auto& item : *arr) {
    const auto* text = item.as_string();
    if (!text) return fail(invalid());
    auto decoded = TRY(embedded_runtime_image(*text, kDecisionImageBytes, kDecisionImagePixels));
    total += decoded.decoded_bytes;
    if (total > kDecisionImagesTotalBytes) return fail(invalid());
    images.push_back(std::move(decoded.image));
  }
  return images;
}

}  // namespace fw::model_server
