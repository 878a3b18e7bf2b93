// Picture bytes the server's tests send: a JPEG whose scan data stops halfway, which
// libjpeg would otherwise decode with its missing rows padded.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <jpeglib.h>
#include <vector>

namespace fw::model_server::testing {

inline std::vector<uint8_t> jpeg_cut_in_half(int width = 64, int height = 64) {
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
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 7);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(mem, mem + size / 2);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

}  // namespace fw::model_server::testing
