// The share of a long kill or power-loss sweep that one run takes, so that CTest runs the sweep
// as several entries side by side: FABLEWICK_CRASH_SHARD=i/n takes the points k with
// k % n == i, and the n entries that data_test_parts registers take every point exactly once.
// Unset, a run takes every point.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace data::crash_harness {

struct CrashShard {
  unsigned index = 0;
  unsigned count = 1;
  bool takes(size_t point) const { return point % count == index; }
  // How many of the points 0 .. total-1 fall to this share: what a floor on a whole sweep's
  // count ("at least 6 kills") asks of one shard.
  size_t share_of(size_t total) const { return total <= index ? 0 : (total - index + count - 1) / count; }
};

inline CrashShard parse_crash_shard() {
  const char* text = std::getenv("FABLEWICK_CRASH_SHARD");
  if (text == nullptr || *text == '\0') return {};
  unsigned index = 0, count = 0;
  char end = 0;
  if (std::sscanf(text, "%u/%u%c", &index, &count, &end) != 2 || count == 0 || index >= count) {
    ADD_FAILURE() << "FABLEWICK_CRASH_SHARD is \"" << text << "\", not i/n with i < n";
    return {};
  }
  return {index, count};
}

// Every test of a shard but the first must take a share: one that sweeps nothing would run
// whole in each of the n entries. A test asks for its share through crash_shard(); this
// listener fails the program when a test of a later shard ended without asking (the entries'
// filters should give such a test to another entry).
inline bool& took_a_share() {
  static bool took = false;
  return took;
}
class ShareCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { took_a_share() = false; }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (took_a_share() || info.result() == nullptr || info.result()->Skipped()) return;
    if (parse_crash_shard().index == 0) return;
    ADD_FAILURE() << info.test_suite_name() << "." << info.name()
                  << " sweeps nothing, yet it runs in every entry of FABLEWICK_CRASH_SHARD: filter it to one entry";
  }
};
inline const bool kShareCheckInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ShareCheck);
  return true;
}();

inline CrashShard crash_shard() {
  took_a_share() = true;
  return parse_crash_shard();
}

}  // namespace data::crash_harness
