// The encoder's piece cache: its byte count never passes its bound however many distinct
// pieces arrive, each entry counts at least its text and ids, long pieces are never kept,
// and what is kept comes back unchanged.
#include <gtest/gtest.h>

#include <random>

#include "text/piece_cache.h"

using fw::runtime::PieceCache;

namespace {

TEST(PieceCache, HoldsItsByteBoundUnderChurnAndGivesBackWhatItKept) {
  const size_t bound = 64 * 1024;
  PieceCache cache(bound);
  std::mt19937 rng(7);
  size_t peak = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string piece = std::to_string(i) + ":";  // distinct pieces of random lengths
    piece.resize(piece.size() + rng() % (PieceCache::kMaxPieceBytes - piece.size()), 'a');
    std::vector<int32_t> ids(1 + rng() % 8, i);
    cache.insert(piece, ids);
    ASSERT_LE(cache.bytes(), bound);
    peak = std::max(peak, cache.bytes());
    std::vector<int32_t> out{-1};
    if (cache.find(piece, out)) {
      ids.insert(ids.begin(), -1);
      EXPECT_EQ(out, ids);
    }
  }
  EXPECT_GT(peak, bound / 2) << "the churn never came near the bound";
  // The count covers the entries' texts and ids, not only their number.
  EXPECT_GE(cache.bytes(), cache.entries() * PieceCache::kEntryOverhead);
}

TEST(PieceCache, KeepsNoLongPieceAndCountsEachEntryByItsSize) {
  PieceCache cache(1 << 20);
  const std::string long_piece(PieceCache::kMaxPieceBytes + 1, 'x');
  cache.insert(long_piece, std::vector<int32_t>(100, 1));
  std::vector<int32_t> out;
  EXPECT_FALSE(cache.find(long_piece, out));
  EXPECT_EQ(cache.bytes(), 0u);
  const std::string piece(PieceCache::kMaxPieceBytes, 'y');
  cache.insert(piece, std::vector<int32_t>(10, 2));
  EXPECT_EQ(cache.bytes(), PieceCache::cost(piece, 10));
  EXPECT_GE(PieceCache::cost(piece, 10), piece.size() + 10 * sizeof(int32_t));
  cache.insert(piece, std::vector<int32_t>(10, 3));  // a second insert of one piece adds nothing
  EXPECT_EQ(cache.bytes(), PieceCache::cost(piece, 10));
  ASSERT_TRUE(cache.find(piece, out));
  EXPECT_EQ(out, std::vector<int32_t>(10, 2));
}

}  // namespace
