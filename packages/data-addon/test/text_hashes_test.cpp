#include "request/text_hashes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/sha256.h"
#include "json/reader.h"
#include "json/value.h"

namespace data::request {
namespace {

namespace json = fw::json;

// A long text of words with escapes, multi-byte text and a tail of `tail`.
std::string long_text(std::mt19937& rng, size_t bytes, std::string_view tail) {
  static const char* pieces[] = {"lantern ", "river ", "\n\n", "\"quoted\" ", "back\\slash ", "h\xc3\xa9llo ",
                                 "\xe2\x82\xac ", "\xf0\x9f\x98\x80 ", "\t", "/"};
  std::string out;
  while (out.size() < bytes) out += pieces[rng() % std::size(pieces)];
  out += tail;
  return out;
}

struct Read {
  json::Value value;
  std::shared_future<std::string> markdown, other;
};

// Reads `request` through `hashes` and asks for the hashes of its two members.
Read read_through(TextHashes& hashes, const std::string& request) {
  json::Reader reader(request, json::ReadOptions{json::DuplicateKeys::KeepAll, &hashes});
  auto value = reader.parse_value();
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().to_string());
  if (!value) return {};
  Read out{std::move(*value), {}, {}};
  const json::Value* input = out.value.get("input");
  out.markdown = hashes.hash_of(input->get("markdown")->shared_text());
  out.other = hashes.hash_of(input->get("other")->shared_text());
  return out;
}

// The long texts of a followed key are hashed while read, to the same hash as the decoded bytes
// give however they were written (escapes at the end, a text read in one run, multi-byte text);
// another key's text and a short text are not followed, and a value read apart from the
// follower's reader has no hash here.
TEST(TextHashes, LongTextsOfAFollowedKeyHashAsTheirDecodedBytes) {
  hash_texts_of("markdown");
  std::mt19937 rng(50);
  const std::string plain(kFollowedTextBytes + 1000, 'w');  // one run: no room reserved ahead
  const std::string cases[] = {
      long_text(rng, kFollowedTextBytes, ""),
      long_text(rng, 3 * kFollowedTextBytes + 17, "\\\"\n"),
      long_text(rng, 5 * 1024 * 1024, "end"),
      plain,
  };
  for (const std::string& text : cases) {
    TextHashes hashes;
    const std::string other = long_text(rng, kFollowedTextBytes + 5, "");
    Read read = read_through(hashes, R"({"input":{"other":)" + json::Value(other).dump() +
                                         R"(,"markdown":)" + json::Value(text).dump() + "}}");
    ASSERT_EQ(*read.value.get("input")->get("markdown")->as_string(), text);
    ASSERT_TRUE(read.markdown.valid()) << text.size();
    EXPECT_EQ(read.markdown.get(), fw::sha256_hex(text)) << text.size();
    EXPECT_FALSE(read.other.valid());
  }
  // One text per request: a second long text of the key is read as always, not followed.
  {
    TextHashes hashes;
    const std::string first = long_text(rng, kFollowedTextBytes + 3, "");
    const std::string second = long_text(rng, kFollowedTextBytes + 9, "");
    const std::string request = R"({"input":{"markdown":)" + json::Value(first).dump() + R"(,"other":"x"},"more":[{"markdown":)" +
                                json::Value(second).dump() + "}]}";
    json::Reader reader(request, json::ReadOptions{json::DuplicateKeys::KeepAll, &hashes});
    auto value = reader.parse_value();
    ASSERT_TRUE(value.has_value());
    const std::shared_future<std::string> hashed = hashes.hash_of(value->get("input")->get("markdown")->shared_text());
    ASSERT_TRUE(hashed.valid());
    EXPECT_EQ(hashed.get(), fw::sha256_hex(first));
    const json::Value& more = value->get("more")->as_array()->front();
    EXPECT_EQ(*more.get("markdown")->as_string(), second);
    EXPECT_FALSE(hashes.hash_of(more.get("markdown")->shared_text()).valid());
  }
  // Under the least size: read as always, not followed.
  TextHashes hashes;
  const std::string shorter(kFollowedTextBytes - 100, 'a');
  Read read = read_through(hashes, R"({"input":{"markdown":)" + json::Value(shorter).dump() + R"(,"other":"x"}})");
  EXPECT_FALSE(read.markdown.valid());
  json::Value apart(std::string(kFollowedTextBytes + 10, 'b'));
  EXPECT_FALSE(hashes.hash_of(apart.shared_text()).valid());
}

// A followed text the reader refuses part way, or a request refused after it, answers as
// without a follower; the follower's thread stops, and hashes nobody asked for stop with it.
TEST(TextHashes, RefusedAndUnaskedTextsStop) {
  hash_texts_of("markdown");
  std::mt19937 rng(51);
  const std::string text = long_text(rng, 2 * kFollowedTextBytes, "");
  const std::string written = json::Value(text).dump();
  const std::string refused[] = {
      R"({"markdown":)" + written.substr(0, written.size() / 2) + "\x01" + written.substr(written.size() / 2) + "}",
      R"({"markdown":)" + written.substr(0, written.size() - 1),
      R"({"markdown":)" + written + ",}",
  };
  for (const std::string& request : refused) {
    std::string with, without;
    {
      TextHashes hashes;
      auto read = json::Reader(request, json::ReadOptions{json::DuplicateKeys::KeepAll, &hashes}).parse_value();
      ASSERT_FALSE(read.has_value());
      with = read.error().to_string();
    }
    auto read = json::Reader(request, json::ReadOptions{json::DuplicateKeys::KeepAll}).parse_value();
    ASSERT_FALSE(read.has_value());
    without = read.error().to_string();
    EXPECT_EQ(with, without);
  }
  // Read whole but never asked for: the follower's end stops its thread.
  for (int k = 0; k < 4; ++k) {
    TextHashes hashes;
    auto read = json::Reader(R"({"markdown":)" + written + "}", json::ReadOptions{json::DuplicateKeys::KeepAll, &hashes})
                    .parse_value();
    ASSERT_TRUE(read.has_value());
  }
}

}  // namespace
}  // namespace data::request
