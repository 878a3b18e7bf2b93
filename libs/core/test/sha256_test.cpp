#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"

namespace fw {
namespace {

TEST(Sha256, KnownDigestsAndIncrementalFeedAgree) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_tagged_hex("abc").substr(0, 7), "sha256:");
  // Feeding in pieces gives the same digest, and finish() starts the object over.
  const std::string text(1000, 'x');
  Sha256 sha;
  for (size_t i = 0; i < text.size(); i += 7) sha.update(std::string_view(text).substr(i, 7));
  EXPECT_EQ(hex_lower(sha.finish()), sha256_hex(text));
  EXPECT_EQ(hex_lower(sha.finish()), sha256_hex(""));
}

}  // namespace
}  // namespace fw
