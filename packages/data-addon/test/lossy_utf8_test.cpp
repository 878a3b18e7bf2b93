// The one lossy reading of bytes as UTF-8, under both counts of its replacements: well-formed
// text passes as it is, and an ill-formed or truncated sequence becomes one U+FFFD per
// maximal invalid subpart, or one per byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/lossy_utf8.h"

namespace data {
namespace {

constexpr const char* kR = "\xEF\xBF\xBD";  // U+FFFD

std::string r(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kR;
  return out;
}

TEST(LossyUtf8, ReplacesBySubpartOrByByte) {
  struct Case {
    std::string bytes, subparts, per_byte;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"plain", "plain", "plain"},
           {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x96", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x96",
            "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x96"},
           {"\xEF\xBF\xBD", kR, kR},
           {"a\xE2\x82", "a" + r(1), "a" + r(2)},
           {"a\xE2\x82z", "a" + r(1) + "z", "a" + r(2) + "z"},
           {"\xF0\x9F\x93", r(1), r(3)},
           {"\xF0\x9F\x93\xE2\x82\xAC", r(1) + "\xE2\x82\xAC", r(3) + "\xE2\x82\xAC"},
           {"\xff", r(1), r(1)},
           {"a\xffz", "a" + r(1) + "z", "a" + r(1) + "z"},
           {"\x80\x80", r(2), r(2)},
           {"\xC0\xAF", r(2), r(2)},
           {"\xED\xA0\x80", r(3), r(3)},
           {"\xF4\x90\x80\x80", r(4), r(4)},
       }) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.subparts) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes, LossyReplacement::MaximalSubpart), c.subparts) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes, LossyReplacement::PerByte), c.per_byte) << c.bytes;
  }
}

}  // namespace
}  // namespace data
