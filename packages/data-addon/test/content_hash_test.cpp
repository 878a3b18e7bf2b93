/*
 * Checks the SHA-256 helpers against fixed digests, then uses them as the yardstick for the JSON
 * content hash. Each expected JSON hash is the digest of compact text written out by hand, so any
 * change in how a value is serialised shows as a different hash. The tests share no state and can
 * run in any order.
 */
#include "base/content_hash.h"

#include <gtest/gtest.h>

#include <cmath>

#include "file_write/hash.h"

namespace data {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_tagged_hex("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Streaming in pieces gives the one-shot digest.
  Sha256 sha;
  std::string million(1'000'000, 'a');
  // 4099 is 64 * 64 + 3, so piece boundaries drift by three bytes through the 64-byte SHA-256
  // blocks and the carried remainder takes many lengths; substr cuts the last piece at the end of
  // the text.
  for (size_t i = 0; i < million.size(); i += 4099) sha.update(std::string_view(million).substr(i, 4099));
  EXPECT_EQ(hex_lower(sha.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

json::Value object_of(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert(k, v);
  return json::Value(std::move(o));
}

TEST(ContentHash, HashesTheCompactTextInMemberOrder) {
  const json::Value ba = object_of({{"b", 1}, {"a", 2}});
  const json::Value ab = object_of({{"a", 2}, {"b", 1}});
  const auto h1 = content_hash_of_json(ba);
  const auto h2 = content_hash_of_json(ab);
  ASSERT_TRUE(h1 && h2);
  EXPECT_NE(*h1, *h2);
  EXPECT_EQ(*h1, sha256_tagged_hex(R"({"b":1,"a":2})"));
  // 7 characters for "sha256:" plus 64 hex digits.
  EXPECT_EQ(h1->size(), 71u);
  // A stable vector: the digest of the exact text {"b":1,"a":2}.
  EXPECT_EQ(*h1, "sha256:" + sha256_hex("{\"b\":1,\"a\":2}"));

  // Non-ASCII is hashed as plain UTF-8, control characters escaped, integers apart from
  // floats, non-finite floats as null.
  json::Array arr;
  arr.emplace_back("caf\u00E9\n\"");
  arr.emplace_back(1);
  arr.emplace_back(1.0);
  arr.emplace_back(std::nan(""));
  arr.emplace_back(nullptr);
  const auto h3 = content_hash_of_json(json::Value(std::move(arr)));
  ASSERT_TRUE(h3);
  EXPECT_EQ(*h3, sha256_tagged_hex("[\"caf\u00E9\\n\\\"\",1,1.0,null,null]"));
}

}  // namespace
}  // namespace data
