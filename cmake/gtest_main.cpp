// The main of every GoogleTest program of the tree: GoogleTest's own run, then one line per
// skipped test with its reason (scripts/list_skips.mjs gathers them from CTest's log, so a
// partly skipped entry that CTest reports "Passed" still shows what did not run), plus one
// line when every test that ran was skipped (none passed, none failed). fw_add_gtests gives
// CTest that last line as the entry's SKIP_REGULAR_EXPRESSION, so such an entry reports "Not
// Run", not "Passed"; an entry with a failure never prints it, so a failure stays a failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The reason a skip gave, on one line.
std::string skip_reason(const testing::TestResult& result) {
  std::string reason;
  for (int i = 0; i < result.total_part_count() && reason.empty(); ++i)
    if (result.GetTestPartResult(i).skipped()) reason = result.GetTestPartResult(i).message();
  for (char& c : reason)
    if (c == '\n' || c == '\r') c = ' ';
  return reason;
}

void print_skipped(const testing::UnitTest& unit) {
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      if (!info.should_run() || !info.result()->Skipped()) continue;
      std::printf("[ SKIPPED ] %s.%s: %s\n", info.test_suite_name(), info.name(),
                  skip_reason(*info.result()).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  print_skipped(unit);
  if (status == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
    std::printf("[ ALL SKIPPED ] no test of this program ran to the end\n");
  }
  return status;
}
