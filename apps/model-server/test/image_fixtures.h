// Picture bytes the server's tests send, from one encoder: a JPEG of given RGB rows with an
// optional APP1 block (an EXIF record), and one whose scan data stops halfway, which libjpeg
// would otherwise decode with its missing rows padded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <vector>

namespace fw::model_server::testing {

// `rgb` holds width * height * 3 bytes, rows top down.
inline std::vector<uint8_t> jpeg_bytes(int width, int height, std::vector<uint8_t> rgb,
                                       const std::vector<uint8_t>* app1 = nullptr, int quality = 95) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (app1) jpeg_write_marker(&c, JPEG_APP0 + 1, app1->data(), static_cast<unsigned>(app1->size()));
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = rgb.data() + static_cast<size_t>(c.next_scanline) * static_cast<size_t>(width) * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

inline std::vector<uint8_t> jpeg_cut_in_half(int width = 64, int height = 64) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  auto whole = jpeg_bytes(width, height, std::move(rgb));
  whole.resize(whole.size() / 2);
  return whole;
}

}  // namespace fw::model_server::testing
