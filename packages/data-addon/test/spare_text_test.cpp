// The texts kept for long replies: a text given back is the one taken next when it has the
// room, and what is kept stays within its bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/spare_text.h"

namespace data::spare_text {
namespace {

constexpr size_t kMB = size_t{1} << 20;

std::string text_of_room(size_t room) {
  std::string text;
  text.reserve(room);
  text.assign(64, 'x');
  return text;
}

TEST(SpareText, AGivenTextIsTakenBackEmptyWhenItHasTheRoom) {
  release();
  std::string given = text_of_room(8 * kMB);
  const char* bytes = given.data();
  give(std::move(given));
  EXPECT_EQ(kept_room(), text_of_room(8 * kMB).capacity());
  // Too little room: a new text, the kept one left for a shorter reply.
  std::string longer = take(9 * kMB);
  EXPECT_GE(longer.capacity(), 9 * kMB);
  EXPECT_NE(longer.data(), bytes);
  std::string taken = take(2 * kMB);
  EXPECT_EQ(taken.data(), bytes);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(kept_room(), 0u);
  // Nothing kept: a new text of the room asked for.
  std::string fresh = take(3 * kMB);
  EXPECT_GE(fresh.capacity(), 3 * kMB);
  EXPECT_TRUE(fresh.empty());
}

TEST(SpareText, TheTextOfLeastRoomThatFitsIsTaken) {
  release();
  std::string small = text_of_room(2 * kMB), large = text_of_room(8 * kMB);
  const char* small_bytes = small.data();
  const char* large_bytes = large.data();
  give(std::move(large));
  give(std::move(small));
  EXPECT_EQ(take(3 * kMB).data(), large_bytes);
  EXPECT_EQ(take(1 * kMB).data(), small_bytes);
  release();
}

// Each case: the rooms given in turn (KB), and the rooms kept after (KB, in any order).
TEST(SpareText, WhatIsKeptStaysWithinItsBound) {
  struct Case {
    const char* name;
    std::vector<size_t> given;
    std::vector<size_t> kept;
  };
  constexpr size_t M = 1024;
  const std::vector<Case> cases{
      {"short texts are not kept", {100, M - 1}, {}},
      {"a text past the bound is not kept", {64 * M + 1}, {}},
      {"a few texts are kept", {M, 8 * M, 16 * M}, {M, 8 * M, 16 * M}},
      {"the shortest make room for a longer one", {8 * M, 4 * M, 2 * M, 16 * M, 20 * M}, {4 * M, 8 * M, 16 * M, 20 * M}},
      {"a shorter one does not push out longer ones", {16 * M, 16 * M, 16 * M, 16 * M, 2 * M}, {16 * M, 16 * M, 16 * M, 16 * M}},
      {"room together within the bound", {30 * M, 30 * M, 30 * M}, {30 * M, 30 * M}},
  };
  for (const Case& c : cases) {
    release();
    size_t expected = 0;
    for (size_t kb : c.given) give(text_of_room(kb << 10));
    for (size_t kb : c.kept) expected += text_of_room(kb << 10).capacity();
    EXPECT_EQ(kept_room(), expected) << c.name;
    EXPECT_LE(kept_room(), kKeptRoom) << c.name;
  }
  release();
  EXPECT_EQ(kept_room(), 0u);
}

}  // namespace
}  // namespace data::spare_text
