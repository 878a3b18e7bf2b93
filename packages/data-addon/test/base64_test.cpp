// The one Base64 codec: encoding round-trips every length, and decoding accepts exactly one
// text per byte string.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"

namespace data {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::string bytes;
  for (int n = 0; n < 260; ++n) {
    EXPECT_EQ(decode_base64(encode_base64(bytes)).value_or("<refused>"), bytes) << n;
    bytes.push_back(static_cast<char>(n * 37));
  }
  EXPECT_EQ(encode_base64("RIFF"), "UklGRg==");
  EXPECT_EQ(encode_base64("\xfb\xff"), "+/8=");
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  struct Case {
    std::string text, message;
  };
  for (const Case& c : std::vector<Case>{
           {"UklGRg=", "Invalid input length."},
           {"UklG Rg==", "Invalid input length."},
           {"UklGRh==", "Invalid last symbol, offset 5."},
           {"UklGRgB=", "Invalid last symbol, offset 6."},
           {"Uk=GRg==", "Invalid symbol 61, offset 2."},
           {"U===", "Invalid symbol 61, offset 1."},
           {"UklG=g==", "Invalid symbol 61, offset 4."},
           {"Ukl-", "Invalid symbol 45, offset 3."},
           {"Ukl=Rg==", "Invalid symbol 61, offset 3."},
       }) {
    auto decoded = decode_base64(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.message) << c.text;
  }
  EXPECT_EQ(decode_base64("").value_or("<refused>"), "");
}

}  // namespace
}  // namespace data
