// A tiny generated image model folder of the published layout, written once per test binary
// and weight width (4-bit or 16-bit linear layers) and removed when the binary ends.
#pragma once

#include <gtest/gtest.h>

#include "image/test_image_folders.h"
#include "model_runtime/runtime.h"
#include "test_util.h"

namespace fw::runtime::testing {

struct ImageTestFolder {
  TempDir dir;
  explicit ImageTestFolder(int bits) {
    image::ImageTestModelOptions o;
    o.bits = bits;
    o.tokenizer_dir = default_tokenizer_dir();
    auto r = image::write_image_test_model(dir.path, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
};

template <int Bits>
const ImageTestFolder& image_test_folder() {
  static ImageTestFolder f(Bits);
  return f;
}

}  // namespace fw::runtime::testing
