// The main of every GoogleTest program of the tree: GoogleTest's own run, plus one line when
// every test that ran was skipped (none passed, none failed). fw_add_gtests gives CTest that
// line as the entry's SKIP_REGULAR_EXPRESSION, so such an entry reports "Not Run", not
// "Passed"; an entry with a failure never prints it, so a failure stays a failure.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (status == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
    std::printf("[ ALL SKIPPED ] no test of this program ran to the end\n");
  }
  return status;
}
