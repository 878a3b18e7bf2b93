// A GoogleTest program over the tree's main, for cmake/test/gtest_main_check.cmake: one test
// that always skips, and one that passes, fails or skips (with a reason over two lines) as
// FW_PROBE says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

TEST(Probe, AlwaysSkips) { GTEST_SKIP() << "nothing to test here"; }

TEST(Probe, AsAsked) {
  const char* asked = std::getenv("FW_PROBE");
  const std::string_view mode = asked ? asked : "";
  if (mode == "fail") FAIL() << "asked to fail";
  if (mode == "skip") GTEST_SKIP() << "asked to skip\nover two lines";
}
