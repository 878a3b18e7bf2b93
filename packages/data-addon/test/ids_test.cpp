#include "base/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/clock.h"

namespace data {
namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

uint64_t decode_time(std::string_view ulid) {
  uint64_t t = 0;
  for (size_t i = 0; i < 10; ++i) t = (t << 5) | kCrockford.find(ulid[i]);
  return t;  // 50 bits; the top two are always 0 for a 48-bit time
}

TEST(Ulid, ShapeAndFixedRandomBits) {
  const uint64_t before = now_unix_ms();
  for (int i = 0; i < 500; ++i) {
    const std::string id = new_ulid();
    ASSERT_EQ(id.size(), 26u);
    for (char c : id) ASSERT_NE(kCrockford.find(c), std::string_view::npos) << id;
    EXPECT_LE(id[0], '7');
    // Bits 79-76 of the random part come from the UUID version nibble 0100, bits 63-62 from
    // its variant 10.
    EXPECT_TRUE(id[10] == '8' || id[10] == '9') << id;
    EXPECT_NE(std::string_view("89ABRSTV").find(id[13]), std::string_view::npos) << id;
    EXPECT_GE(decode_time(id), before);
  }
}

TEST(Ulid, EncodesTimeAndRandomPartBitExactly) {
  std::array<uint8_t, 16> uuid{};
  uuid.fill(0xFF);
  // Time 1 ms, all 80 random bits set: "0000000001" then 16 "Z".
  EXPECT_EQ(ulid_from_parts(1, uuid), "0000000001ZZZZZZZZZZZZZZZZ");
  uuid.fill(0);
  EXPECT_EQ(ulid_from_parts((uint64_t{1} << 48) - 1, uuid), "7ZZZZZZZZZ0000000000000000");
  // The time is taken modulo 2^48.
  EXPECT_EQ(ulid_from_parts(uint64_t{1} << 48, uuid), "00000000000000000000000000");
  uuid[15] = 0x21;  // the low 5 bits feed the last digit, the next 5 the one before
  EXPECT_EQ(ulid_from_parts(0, uuid), "00000000000000000000000011");
}

TEST(Ulid, SortsByCreationTimeAcrossMilliseconds) {
  std::string previous = new_ulid();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string next = new_ulid();
    EXPECT_LT(previous.substr(0, 10), next.substr(0, 10));
    EXPECT_LT(previous, next);
    previous = next;
  }
}

TEST(Uuid, VersionFourCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string u = new_uuid_v4();
    ASSERT_TRUE(is_canonical_uuid(u)) << u;
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, CanonicalFormOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},  // any version is a UUID
      {"00000000-0000-0000-0000-000000000000", true},
      {"123E4567-E89B-12D3-A456-426614174000", false},  // upper case
      {"123e4567e89b12d3a456426614174000", false},       // no hyphens
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"g23e4567-e89b-12d3-a456-426614174000", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_canonical_uuid(text), ok) << text;
}

}  // namespace
}  // namespace data
