#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "json/plain_bytes.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace fw::json {
namespace {

Value read(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().to_string());
  return v ? *v : Value();
}

std::string read_error(std::string_view text, ReadOptions options = {}) {
  auto v = parse(text, options);
  if (v) return "<ok>";
  return v.error().to_string();
}

TEST(JsonNumbers, KindsFollowTheSpelling) {
  EXPECT_TRUE(read("1").is_integer());
  EXPECT_TRUE(read("1.0").is_float());
  EXPECT_TRUE(read("1e2").is_float());
  EXPECT_TRUE(read("-1").is_integer());
  EXPECT_NE(read("1"), read("1.0"));
  EXPECT_EQ(read("18446744073709551615").as_u64(), std::optional<uint64_t>(UINT64_MAX));
  EXPECT_FALSE(read("18446744073709551615").as_i64().has_value());
  EXPECT_EQ(read("-9223372036854775808").as_i64(), std::optional<int64_t>(INT64_MIN));
  // Beyond 64 bits: a float.
  Value big = read("18446744073709551616");
  ASSERT_TRUE(big.is_float());
  EXPECT_EQ(*big.as_f64(), 18446744073709551616.0);
  EXPECT_TRUE(read("-9223372036854775809").is_float());
  // Non-negative integers have one representation whatever the C++ type.
  EXPECT_EQ(Value(5), Value(uint64_t{5}));
  EXPECT_EQ(Value(-5).as_i64(), std::optional<int64_t>(-5));
  EXPECT_FALSE(Value(-5).as_u64().has_value());
  EXPECT_EQ(read("0").as_u64(), std::optional<uint64_t>(0));
  EXPECT_EQ(read("-0").as_u64(), std::optional<uint64_t>(0));
  EXPECT_FALSE(read("1.5").as_i64().has_value());
  EXPECT_EQ(*read("1e-400").as_f64(), 0.0);
  EXPECT_EQ(*read("4.9406564584124654e-324").as_f64(), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(read_error("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(read_error("-1e400"), "number out of range at line 1 column 6");
}

// A value made of its written text: copied as it stands by both writers, alone, in an array
// and as a member; equal only to a value written to the same bytes, not to the tree it reads as.
TEST(JsonWriter, WrittenValuesAreCopiedAsTheyStand) {
  const std::string text = R"({"a":[1,2.0,"é"],"b":null})";
  const Value written = Value::written(text);
  EXPECT_EQ(written.type(), Type::Object);
  EXPECT_EQ(written.as_object(), nullptr);
  EXPECT_EQ(written.get("a"), nullptr);
  ASSERT_TRUE(written.written_text().has_value());
  EXPECT_EQ(written.dump(), text);
  Object envelope;
  envelope.insert("ok", Value(true));
  envelope.insert("value", written);
  envelope.insert("list", Value(Array{written, Value(1)}));
  const Value whole(std::move(envelope));
  EXPECT_EQ(whole.dump(), R"({"ok":true,"value":)" + text + R"(,"list":[)" + text + ",1]}");
  std::string pretty;
  write_pretty(whole, pretty);
  EXPECT_EQ(pretty, "{\n  \"ok\": true,\n  \"value\": " + text + ",\n  \"list\": [\n    " + text + ",\n    1\n  ]\n}");
  EXPECT_EQ(written, Value::written(text));
  EXPECT_FALSE(written == Value::written(text + " "));
  EXPECT_FALSE(written == parse(text).value());
}

// A written text laid down after an envelope's head: written and compared without the head,
// taken whole (and only then) by the one holder that asks with that very head.
TEST(JsonWriter, WrittenTextsAfterAHeadAreTakenWhole) {
  const std::string head = R"({"ok":true,"value":)";
  const std::string text = R"({"a":[1,"é"]})";
  Value written = Value::written(head + text, head.size());
  EXPECT_EQ(written.written_text(), text);
  EXPECT_EQ(written.dump(), text);
  EXPECT_EQ(Value(Array{written}).dump(), "[" + text + "]");
  EXPECT_EQ(written, Value::written(text));
  // Another head, or a copy holding the text too: nothing is taken, the value is unchanged.
  EXPECT_EQ(written.take_written(R"({"ok":true,"doc":)"), std::nullopt);
  EXPECT_EQ(written.take_written(""), std::nullopt);
  {
    const Value copy = written;
    EXPECT_EQ(written.take_written(head), std::nullopt);
    EXPECT_EQ(copy.dump(), text);
  }
  EXPECT_EQ(written.dump(), text);
  const char* bytes = written.written_text()->data() - head.size();
  std::optional<std::string> taken = written.take_written(head);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, head + text);
  EXPECT_EQ(taken->data(), bytes);
  EXPECT_TRUE(written.is_null());
  EXPECT_EQ(Value::written(text).take_written(""), text);
  EXPECT_EQ(Value(Object{}).take_written(""), std::nullopt);
}

TEST(JsonWriter, FloatLayout) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.000012345, "0.000012345"},
      {0.0000012345, "1.2345e-6"},
      {1.2345e30, "1.2345e30"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.3, "0.3"},
      {2.0 / 3.0, "0.6666666666666666"},
      {384.0, "384.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  EXPECT_EQ(format_f64(std::nan("")), "null");
  EXPECT_EQ(format_f64(INFINITY), "null");
  EXPECT_EQ(Value(Array{Value(-INFINITY)}).dump(), "[null]");
}

TEST(JsonWriter, FloatsRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = format_f64(d);
    Value back = read(text);
    ASSERT_TRUE(back.is_float()) << text;
    ASSERT_EQ(*back.as_f64(), d) << text;
  }
}

TEST(JsonWriter, StringsEscapedMinimally) {
  EXPECT_EQ(Value(std::string("a\"b\\c/\n\t\r\b\f\x01\x1f\x7f\xc3\xa9", 16)).dump(),
            "\"a\\\"b\\\\c/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\xc3\xa9\"");
  EXPECT_EQ(Value(std::string("\0", 1)).dump(), "\"\\u0000\"");
  // Invalid UTF-8 never reaches the text; what is written reads back.
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(Value("a\xff" "b\xe2\x82z\xed\xa0\x80\xf0\x9f\x98\x80").dump(),
            "\"a" + fffd + "b" + fffd + "z" + fffd + fffd + fffd + "\xf0\x9f\x98\x80\"");
  EXPECT_TRUE(parse(Value("\xc3").dump()).has_value());
}

// Plain text is passed over many bytes at a time: each byte that needs a look of its own
// (quote, backslash, control, the edges of the plain range, multi-byte and invalid UTF-8)
// must be written the same at every offset of a long plain run as on its own.
TEST(JsonWriter, StringsEscapedAtEveryOffsetOfLongText) {
  const std::string specials[] = {"\"", "\\", "\n", std::string("\0", 1), "\x1f", " ", "~", "\x7f",
                                  "!", "#", "[", "]", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82"};
  for (const std::string& special : specials) {
    const std::string alone = Value(special).dump();
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (size_t before = 0; before <= 40; ++before)
      for (size_t after : {0, 1, 7, 8, 9, 15, 16, 17, 31}) {
        const std::string text = std::string(before, 'a') + special + std::string(after, 'b');
        const std::string written = Value(text).dump();
        ASSERT_EQ(written, "\"" + std::string(before, 'a') + escaped + std::string(after, 'b') + "\"")
            << alone << " after " << before;
        // And it reads back (invalid UTF-8 as the U+FFFD written for it).
        auto back = parse(written);
        ASSERT_TRUE(back.has_value()) << alone << " after " << before;
        EXPECT_EQ(back->dump(), written) << alone << " after " << before;
      }
  }
}

// The reader passes plain text many bytes at a time too: a raw control character or an

// A writer streaming a long reply reserves its text once and appends piece by piece: a piece
// that fits the room left is written in place, the text neither moved nor grown, whatever
// the text holds already; one that does not fit still lands after the text.
TEST(JsonWriter, PiecesThatFitAreWrittenInPlace) {
  struct Case {
    size_t held;      // bytes in the text before the piece
    size_t reserved;  // its capacity asked for
    std::string piece;
  };
  const Value written = Value::written(R"({"a":1})");
  const std::vector<Case> cases = {
      {0, 64, "a"},
      {900, 1000, "plain"},
      {900, 1000, std::string(90, 'x')},
      {1 << 20, (1 << 20) + 100, "\"quoted\"\n"},
      {5 << 20, (5 << 20) + 5000, std::string(4000, 'y')},
  };
  for (const Case& c : cases) {
    for (int kind = 0; kind < 2; ++kind) {
      std::string text(c.held, 'h');
      text.reserve(c.reserved);
      const char* at = text.data();
      const size_t capacity = text.capacity();
      std::string expected = text;
      if (kind == 0) {
        write_string(c.piece, text);
        expected += Value(c.piece).dump();
      } else {
        write_value(Value(Array{Value(c.piece), written}), text);
        expected += "[" + Value(c.piece).dump() + "," + std::string(*written.written_text()) + "]";
      }
      EXPECT_EQ(text, expected) << c.held << " " << kind;
      EXPECT_EQ(text.data(), at) << c.held << " " << kind;
      EXPECT_EQ(text.capacity(), capacity) << c.held << " " << kind;
    }
  }
  // Past the capacity the text grows and keeps what it held.
  std::string text(1000, 'h');
  text.shrink_to_fit();
  write_string(std::string(5000, 'z'), text);
  EXPECT_EQ(text, std::string(1000, 'h') + "\"" + std::string(5000, 'z') + "\"");
}
// invalid byte at any offset of a long string is still refused, a valid one still read.
TEST(JsonReader, StringsReadAtEveryOffsetOfLongText) {
  struct Case {
    std::string raw;  // as it stands between the quotes
    bool valid;
  };
  const Case cases[] = {{"\\n", true}, {"\\\"", true}, {"\\u00e9", true}, {"\xc3\xa9", true},
                        {"\n", false},   {std::string("\0", 1), false}, {"\xff", false}, {"\xe2\x82", false},
                        {"\x1f", false},  {" ", true}, {"\x7f", true}, {"\x80", false}};
  for (const Case& c : cases)
    for (size_t before = 0; before <= 40; ++before)
      for (size_t after : {0, 1, 7, 8, 9, 15, 16, 17, 31}) {
        const std::string text = "\"" + std::string(before, 'a') + c.raw + std::string(after, 'b') + "\"";
        auto read = parse(text);
        ASSERT_EQ(read.has_value(), c.valid) << c.raw << " after " << before;
        if (!c.valid) continue;
        const std::string& got = *read->as_string();
        EXPECT_TRUE(got.starts_with(std::string(before, 'a')) && got.ends_with(std::string(after, 'b')) &&
                    got.size() <= before + after + 2)
            << c.raw << " after " << before;
      }
}

// The run of text copied as it stands, walked a byte at a time: plain bytes passed one by one,
// each byte from 0x80 up taking its whole sequence when well formed.
size_t byte_at_a_time_text_run(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t n = fw::utf8::sequence_length(s, i);
    if (n == 0) break;
    i += n;
  }
  return i - from;
}

// The run of text copied as it stands ends where a byte-at-a-time walk stops: plain bytes
// passed one by one, each byte from 0x80 up taking its whole sequence when well formed. Every
// start and several ends, so that sequences and special bytes fall on each place of the
// sixteen-byte blocks and sequences are cut by the end of the input.
TEST(JsonPlainBytes, TextRunAgreesWithAByteByByteWalk) {
  const std::string odd[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\x80", "\xff", "\xc3", "\xc0\x80",
                             "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xf0\x9f\x98"};
  const std::string good[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf"};
  std::mt19937 rng(31);
  for (int round = 0; round < 80; ++round) {
    std::string text;
    const unsigned rarity = round % 4 == 0 ? 3 : round % 4 == 1 ? 12 : round % 4 == 2 ? 60 : 400;
    while (text.size() < 180) {
      const unsigned roll = rng() % rarity;
      if (roll == 0) text += odd[rng() % std::size(odd)];
      else if (roll < 1 + rarity / 4) text += good[rng() % std::size(good)];
      else text += static_cast<char>(0x20 + rng() % 0x60);  // plain, 0x20 to 0x7f
    }
    for (size_t end : {text.size(), text.size() - 1, text.size() - 2, text.size() - 17}) {
      const std::string_view s(text.data(), end);
      for (size_t from = 0; from <= s.size(); ++from)
        ASSERT_EQ(fw::json::detail::text_run(s, from), byte_at_a_time_text_run(s, from)) << round << " from " << from << " end " << end;
    }
  }
}

// Long plain stretches are passed a whole block at a time where the processor allows it: one
// odd byte (or a good sequence) at every offset of a plain text longer than several blocks,
// from starts on each side of a block's edge and with the input cut at every length around
// the odd byte, ends where the byte-at-a-time walk ends.
TEST(JsonPlainBytes, TextRunStopsAtEveryOffsetOfALongPlainText) {
  const std::string pieces[] = {"\"", "\\", std::string(1, '\0'), "\n", "\x1f", "\x80", "\xff", "\xc3", "\xed\xa0\x80",
                                "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "\x7f"};
  for (const std::string& piece : pieces)
    for (size_t at = 0; at <= 200; ++at) {
      std::string text(at, 'a');
      text += piece;
      text += std::string(70, 'b');
      for (size_t from : {size_t{0}, size_t{1}, size_t{15}, size_t{31}, size_t{33}, size_t{63}, size_t{65}}) {
        if (from > at) continue;
        for (size_t end = at; end <= std::min(text.size(), at + piece.size() + 66); ++end) {
          const std::string_view s(text.data(), end);
          ASSERT_EQ(fw::json::detail::text_run(s, from), byte_at_a_time_text_run(s, from))
              << "piece " << static_cast<int>(static_cast<unsigned char>(piece[0])) << " at " << at << " from " << from
              << " end " << end;
        }
      }
    }
}

// Every way a string's text can go on or stop, mixed at random: plain runs of every length,
// quotes, every escape (good and bad), raw control bytes, well-formed sequences of two to
// four bytes, and malformed ones (stray continuation bytes, overlong forms, surrogates, values
// past U+10FFFF, sequences cut short by ASCII or by the end of the input).
std::string seeded_string_input(std::mt19937& rng) {
  static const std::string pieces[] = {
      "a", "plain words here", std::string(15, 'x'), std::string(16, 'y'), std::string(17, 'z'),
      std::string(40, 'w'), "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u00e9",
      "\\u20AC", "\\ud83d\\ude00", "\\ud800", "\\udc00", "\\ud800x", "\\ud800\\u0041", "\\u12", "\\uZZZZ",
      "\\x", "\\", std::string(1, '\x01'), std::string(1, '\x1f'), "\x7f", "\xc3\xa9", "\xc2\x80",
      "\xdf\xbf", "\xe2\x82\xac", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xef\xbf\xbd", "\xf0\x9f\x98\x80",
      "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80",
      "\xed\xa0\x80", "\xf0\x80\x80\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xfe",
      "\xe2\x82", "\xf0\x9f\x98", "\xc3", "\xe2\x82" "a", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"};
  std::string body;
  const size_t count = rng() % 4 == 0 ? rng() % 6 : 10 + rng() % 200;
  // Most inputs are long stretches of well-formed text with a rare odd piece, as real texts
  // are; the rest are dense with odd pieces.
  const bool dense = rng() % 3 == 0;
  for (size_t k = 0; k < count; ++k) {
    const size_t pick = dense || rng() % 150 == 0 ? rng() % std::size(pieces)
                                                 : std::array<size_t, 6>{1, 2, 3, 28, 31, 35}[rng() % 6];
    body += pieces[pick];
  }
  std::string text;
  switch (rng() % 4) {
    case 0: text = "\"" + body + "\""; break;
    case 1: text = "\n  [1, \"" + body + "\"]"; break;
    case 2: text = "{\"" + body + "\": true}"; break;
    default: text = "\"" + body; break;  // never closed, or closed by an escaped quote's end
  }
  return text;
}

// The decoder's answers (the decoded text, or the error's whole text) for a seeded corpus,
// folded into one FNV-1a digest: the digest was taken from the byte-at-a-time decoder this
// one replaced, so any change in a result or an error text shows here.
TEST(JsonReader, StringDecodingAnswersAsTheByteAtATimeDecoderDid) {
  std::mt19937 rng(2718);
  uint64_t digest = 1469598103934665603ull;
  auto fold = [&](std::string_view bytes) {
    for (const char c : bytes) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    digest = (digest ^ 0xff) * 1099511628211ull;
  };
  size_t refused = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = seeded_string_input(rng);
    auto v = parse(text);
    if (v) {
      fold(v->dump());
    } else {
      ++refused;
      fold(v.error().to_string());
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(refused, 5000u);
  EXPECT_LT(refused, 15000u);
  EXPECT_EQ(digest, 9521204661102500346ull) << digest;
}

// A reader that holds long texts shared reads the same values and refuses the same texts with
// the same errors as one that does not, over the seeded corpus; the texts it shares are shared
// by the copies of its values, and a change through a copy leaves the others as they were.
TEST(JsonReader, TextsHeldSharedReadAsPlainOnes) {
  std::mt19937 rng(2718);
  for (int round = 0; round < 5000; ++round) {
    const std::string text = seeded_string_input(rng);
    for (size_t from : {size_t{1}, size_t{16}, size_t{200}}) {
      Reader shared_reader(text, ReadOptions{DuplicateKeys::KeepAll, nullptr, from});
      Reader plain_reader(text, ReadOptions{DuplicateKeys::KeepAll});
      auto shared = shared_reader.parse_value();
      auto plain = plain_reader.parse_value();
      ASSERT_EQ(shared.has_value(), plain.has_value()) << text;
      if (!plain) {
        EXPECT_EQ(shared.error(), plain.error()) << text;
        continue;
      }
      EXPECT_EQ(*shared, *plain);
      EXPECT_EQ(shared->dump(), plain->dump());
    }
  }
  const std::string long_text(3000, 'q');
  // The reader views its text: the text outlives it.
  const std::string held_text = "{\"a\":\"" + long_text + "\",\"b\":\"short\"}";
  Reader reader(held_text, ReadOptions{DuplicateKeys::KeepAll, nullptr, 1024});
  auto read = reader.parse_value();
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->get("a")->shared_text());
  EXPECT_FALSE(read->get("b")->shared_text());
  Value copy = *read;
  EXPECT_EQ(copy.get("a")->shared_text().get(), read->get("a")->shared_text().get());
  copy.as_object()->find("a")->as_string()->push_back('!');
  EXPECT_EQ(*read->get("a")->as_string(), long_text);
  EXPECT_EQ(*copy.get("a")->as_string(), long_text + "!");
}

// A follower that follows every text and checks what it is told: the holder's bytes never move,
// the bytes before each growth are never changed afterwards, and each started text ends once,
// with the value made from that very holder or with nothing.
class RecordingFollower final : public StringFollower {
 public:
  explicit RecordingFollower(size_t least) : least_(least) {}
  size_t min_bytes() const noexcept override { return least_; }
  bool follows(std::string_view key, size_t raw_bytes) override {
    EXPECT_GE(raw_bytes, least_);
    keys.emplace_back(key);
    return true;
  }
  void started(std::shared_ptr<std::string> text) override {
    EXPECT_FALSE(holder_) << "a text started while another was open";
    holder_ = std::move(text);
    bytes_ = holder_->data();
    seen_.clear();
  }
  void grew(size_t decoded) override {
    ASSERT_TRUE(holder_);
    EXPECT_EQ(holder_->data(), bytes_) << "the bytes moved";
    ASSERT_GE(decoded, seen_.size());
    seen_.append(bytes_ + seen_.size(), decoded - seen_.size());
  }
  void ended(const Value* value) override {
    ASSERT_TRUE(holder_);
    if (value != nullptr) {
      EXPECT_EQ(value->shared_text().get(), holder_.get());
      EXPECT_EQ(*value->as_string(), seen_) << "the bytes told differ from the value";
      ++whole;
    } else {
      ++dropped;
    }
    holder_.reset();
  }
  bool open() const { return holder_ != nullptr; }
  size_t whole = 0, dropped = 0;
  std::vector<std::string> keys;

 private:
  size_t least_;
  std::shared_ptr<std::string> holder_;
  const char* bytes_ = nullptr;
  std::string seen_;
};

// Reading with a follower answers as reading without one, value for value and refusal for
// refusal, over the seeded corpus and over long texts made of it (held shared, so their bytes
// are told to the end); the follower sees every long text's bytes as they are decoded.
TEST(JsonReader, FollowedStringsReadAsUnfollowedOnes) {
  std::mt19937 rng(4242);
  RecordingFollower follower(kSharedStringBytes);
  ReadOptions followed{DuplicateKeys::KeepAll, &follower};
  ReadOptions plain{DuplicateKeys::KeepAll};
  size_t long_texts = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeded_string_input(rng);
    if (round % 3 != 0) {
      // A long text: the seeded body repeated, as a member's value, an element or on its own.
      std::string body = text.substr(text.find('"') + 1);
      const bool closed = !body.empty() && body.back() == '"';
      if (closed) body.pop_back();
      std::string repeated;
      while (repeated.size() < kSharedStringBytes + 4096) repeated += body.empty() ? "x" : body;
      if (rng() % 4 == 0) repeated += body;  // sometimes ends as the seeded text did
      const std::string quoted = "\"" + repeated + (closed || rng() % 2 == 0 ? "\"" : "");
      switch (round % 4) {
        case 0: text = quoted; break;
        case 1: text = "[1, " + quoted + "]"; break;
        default: text = "{\"markdown\": " + quoted + ", \"n\": [\"a\"]}"; break;
      }
      ++long_texts;
    }
    auto with = parse(text, followed);
    auto without = parse(text, plain);
    ASSERT_EQ(with.has_value(), without.has_value()) << round;
    if (without)
      ASSERT_TRUE(*with == *without) << round;
    else
      ASSERT_EQ(with.error().to_string(), without.error().to_string()) << round;
    ASSERT_FALSE(follower.open()) << round;
  }
  EXPECT_GT(long_texts, 1500u);
  // Both ends are met: long texts read whole, and texts refused part way or read short.
  EXPECT_GT(follower.whole, 300u);
  EXPECT_GT(follower.dropped, 300u);
  // Only the values of members carry their key; object keys themselves are never followed.
  EXPECT_NE(std::find(follower.keys.begin(), follower.keys.end(), "markdown"), follower.keys.end());
  for (const std::string& key : follower.keys) EXPECT_TRUE(key.empty() || key == "markdown") << key;
}

// A long string is sized once from its text up to the closing quote: escaped quotes, runs of
// backslashes just before the end and multi-byte text still read back exactly, and an
// unclosed one is still refused.
TEST(JsonReader, LongEscapedStringsReadBackExactly) {
  const std::string pieces[] = {"a", "plain words ", "\"", "\\", "\\\\", "\n", "\t", "\xc3\xa9",
                                "\xf0\x9f\x98\x80", std::string(1, '\x01'), "/"};
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const size_t length = rng() % 3 == 0 ? rng() % 40 : rng() % 20000;
    while (text.size() < length) text += pieces[rng() % std::size(pieces)];
    // Backslashes and a quote right before the closing quote test the end search.
    if (round % 3 == 0) text += "\\";
    if (round % 5 == 0) text += "\"";
    const std::string written = Value(text).dump();
    auto read = parse(written);
    ASSERT_TRUE(read.has_value()) << round;
    ASSERT_EQ(*read->as_string(), text) << round;
    auto keyed = parse("{" + written + ":" + written + "}");
    ASSERT_TRUE(keyed.has_value()) << round;
    ASSERT_NE(keyed->get(text), nullptr) << round;
    EXPECT_FALSE(parse(written.substr(0, written.size() - 1)).has_value()) << round;
  }
}

// Long texts are shared between copies: a copy reads the same text, a change through one copy
// never shows through another, and however a text is held it compares, types and writes alike.
TEST(JsonValue, LongTextsSharedBetweenCopiesAndChangedApart) {
  const std::string text = std::string(kSharedStringBytes, 'a') + "\"\u00e9";
  Value read_back = read("[" + Value(text).dump() + "]");
  const Value& original = (*read_back.as_array())[0];
  ASSERT_TRUE(original.is_string());
  EXPECT_EQ(original.type(), Type::String);
  EXPECT_EQ(*original.as_string(), text);

  Value copy = original;
  const Value& seen = copy;
  EXPECT_EQ(seen.as_string(), original.as_string());  // shared, not copied
  copy.as_string()->push_back('!');
  EXPECT_EQ(*original.as_string(), text);
  EXPECT_EQ(*copy.as_string(), text + "!");
  EXPECT_FALSE(copy == original);

  // A long text grown in place (held unshared) equals the same text held shared.
  Value grown("a");
  grown.as_string()->assign(text);
  EXPECT_TRUE(grown == original);
  EXPECT_TRUE(original == grown);
  EXPECT_EQ(grown.dump(), original.dump());
  EXPECT_FALSE(original == Value(Array{}));

  // Taking the text out of one copy leaves the others whole; a lone holder changes in place.
  Value second = original;
  std::string taken = std::move(*second.as_string());
  EXPECT_EQ(taken, text);
  EXPECT_EQ(*original.as_string(), text);
  Value alone{std::string(text)};
  const std::string* before = static_cast<const Value&>(alone).as_string();
  EXPECT_EQ(alone.as_string(), before);

  // Objects holding long texts copy and compare by content.
  Object object;
  object.insert("k", original);
  Value holder(std::move(object));
  Value holder_copy = holder;
  EXPECT_TRUE(holder == holder_copy);
  EXPECT_EQ(holder_copy.dump(), "{\"k\":" + original.dump() + "}");
}

TEST(JsonWriter, CompactAndOrdered) {
  Object o;
  o.insert("z", 1);
  o.insert("a", Value(Array{Value(true), Value(), Value(-2), Value(2.5)}));
  o.insert("m", Value::object());
  EXPECT_EQ(Value(o).dump(), R"({"z":1,"a":[true,null,-2,2.5],"m":{}})");
  EXPECT_EQ(Value(Object{{"b", 1}, {"a", "x"}, {"b", 2}}).dump(), R"({"b":2,"a":"x"})");
  EXPECT_EQ(Value(UINT64_MAX).dump(), "18446744073709551615");
  EXPECT_EQ(Value(static_cast<long long>(INT64_MIN)).dump(), "-9223372036854775808");
}

TEST(JsonWriter, PrettyTextAsStoredFilesHoldIt) {
  Object o;
  o.insert("name", "a\"b");
  o.insert("list", Value(Array{Value(1), Value(Array{}), Value(Object{{"k", 2.5}})}));
  o.insert("empty", Value::object());
  std::string out;
  write_pretty(Value(o), out);
  EXPECT_EQ(out, "{\n  \"name\": \"a\\\"b\",\n  \"list\": [\n    1,\n    [],\n    {\n      \"k\": 2.5\n    }\n  ],\n"
                 "  \"empty\": {}\n}");
  out.clear();
  write_pretty(Value(7), out);
  EXPECT_EQ(out, "7");
}

TEST(JsonRoundTrip, TextReadsBackToTheSameText) {
  const char* texts[] = {
      R"({"b":1,"a":{"y":[1,2.0,"x",null,true,false],"x":{}},"c":[]})",
      R"([-1,0,1,1.5,1e21,-0.0,"\u00e9\ud83d\ude00"])",
      R"("\"\\\n\u0001")",
  };
  for (const char* text : texts) {
    Value v = read(text);
    Value again = read(v.dump());
    EXPECT_EQ(v, again) << text;
    EXPECT_EQ(v.dump(), again.dump());
  }
  EXPECT_EQ(read(R"([1.0,1,1E2,0.5e1])").dump(), "[1.0,1,100.0,5.0]");
  EXPECT_EQ(read(R"("\u00e9\ud83d\ude00\/")").dump(), "\"\xc3\xa9\xf0\x9f\x98\x80/\"");
  EXPECT_EQ(read(" \n\t\r{ \"a\" : [ 1 , 2 ] } \n").dump(), R"({"a":[1,2]})");
}

TEST(JsonObject, LookupInsertAndRemoval) {
  for (int n : {3, 40}) {  // below and above the index threshold
    Object o;
    for (int i = 0; i < n; ++i) o.insert("k" + std::to_string(i), i);
    EXPECT_EQ(o.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(o.find("k" + std::to_string(i))->as_i64(), i);
    EXPECT_EQ(o.find("nope"), nullptr);
    // Replacing keeps the place.
    o.insert("k0", "zero");
    EXPECT_EQ(o.begin()->key, "k0");
    EXPECT_EQ(*o.begin()->value.as_string(), "zero");

    // swap_remove moves the last member into the gap.
    auto removed = o.swap_remove("k1");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->as_i64(), 1);
    EXPECT_EQ((o.begin() + 1)->key, "k" + std::to_string(n - 1));
    EXPECT_EQ(o.size(), static_cast<size_t>(n - 1));
    EXPECT_FALSE(o.contains("k1"));
    EXPECT_FALSE(o.swap_remove("k1"));
    for (int i = 2; i < n; ++i) ASSERT_EQ(o.find("k" + std::to_string(i))->as_i64(), i) << i;

    // shift_remove keeps the order of the rest.
    ASSERT_TRUE(o.shift_remove("k0"));
    EXPECT_EQ(o.begin()->key, "k" + std::to_string(n - 1));
    for (int i = 2; i < n; ++i) ASSERT_EQ(o.find("k" + std::to_string(i))->as_i64(), i) << i;

    Object copy = o;
    EXPECT_EQ(copy, o);
    for (int i = 2; i < n; ++i) ASSERT_TRUE(copy.contains("k" + std::to_string(i)));
    o["fresh"] = 5;
    EXPECT_EQ(o.find("fresh")->as_i64(), 5);
    EXPECT_NE(copy, o);
  }
}

// With `append_new` every append of an absent key skips the lookup (and the index while the
// object has none); the object must behave exactly as with insert alone.
class JsonObjectRandomised : public ::testing::TestWithParam<bool> {};

TEST_P(JsonObjectRandomised, AgainstAReference) {
  const bool append_new = GetParam();
  std::mt19937 rng(3);
  Object o;
  std::vector<std::pair<std::string, int>> ref;
  for (int step = 0; step < 20000; ++step) {
    std::string key = "k" + std::to_string(rng() % 64);
    auto it = std::find_if(ref.begin(), ref.end(), [&](auto& p) { return p.first == key; });
    switch (rng() % 3) {
      case 0:
        if (append_new && it == ref.end()) EXPECT_EQ(o.append_new(key, step).as_i64(), step);
        else o.insert(key, step);
        if (it != ref.end())
          it->second = step;
        else
          ref.emplace_back(key, step);
        break;
      case 1: {
        auto r = o.swap_remove(key);
        ASSERT_EQ(r.has_value(), it != ref.end());
        if (it != ref.end()) {
          *it = ref.back();
          ref.pop_back();
        }
        break;
      }
      default: {
        auto r = o.shift_remove(key);
        ASSERT_EQ(r.has_value(), it != ref.end());
        if (it != ref.end()) ref.erase(it);
      }
    }
    ASSERT_EQ(o.size(), ref.size());
  }
  size_t i = 0;
  for (const auto& m : o) {
    ASSERT_EQ(m.key, ref[i].first);
    ASSERT_EQ(m.value.as_i64(), ref[i].second);
    ASSERT_EQ(o.find(m.key), &m.value);
    ++i;
  }
  Object copy = o;
  EXPECT_EQ(copy, o);
}
INSTANTIATE_TEST_SUITE_P(JsonObject, JsonObjectRandomised, ::testing::Values(false, true));

TEST(JsonObject, AppendNewPastTheIndexThreshold) {
  // Built by append_new alone, then grown by insert and searched: each key found at its place.
  Object o;
  for (int i = 0; i < 30; ++i) o.append_new("k" + std::to_string(i), i);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(o.find("k" + std::to_string(i))->as_i64(), i) << i;
  o.insert("k3", "three");  // replaces in place, no second member
  EXPECT_EQ(o.size(), 30u);
  EXPECT_EQ(*(o.begin() + 3)->value.as_string(), "three");
  o.insert("k30", 30);
  o.append_new("k31", 31);  // now through the index
  for (int i : {0, 29, 30, 31}) ASSERT_EQ(o.find("k" + std::to_string(i))->as_i64(), i) << i;
  EXPECT_EQ(o.find("k32"), nullptr);
  Object same;
  for (const auto& m : o) same.insert(m.key, m.value);
  EXPECT_EQ(same, o);
  EXPECT_EQ(Value(same).dump(), Value(o).dump());
}

TEST(JsonReader, DuplicateKeyPolicies) {
  const char* text = R"({"a":1,"b":2,"a":3})";
  EXPECT_EQ(parse(text)->dump(), R"({"a":3,"b":2})");
  EXPECT_EQ(parse(text, {DuplicateKeys::KeepFirst})->dump(), R"({"a":1,"b":2})");
  EXPECT_EQ(read_error(text, {DuplicateKeys::Refuse}), "duplicate field `a` at line 1 column 16");
  auto all = parse(text, {DuplicateKeys::KeepAll});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->as_object()->has_repeated_keys());
  EXPECT_EQ(all->as_object()->size(), 3u);
  EXPECT_EQ(all->get("a")->as_i64(), 1);
  EXPECT_EQ(all->dump(), text);
}

TEST(JsonReader, ErrorsAndPositions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{}\n\n  [", "trailing characters at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"[1]\n// c", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NestingLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(read_error(mixed), "recursion limit exceeded at line 1 column 384");
  // Hostile depth fails fast instead of overflowing the stack.
  EXPECT_EQ(read_error(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, DescribesUnexpectedValues) {
  EXPECT_EQ(describe_unexpected(read("5")), "integer `5`");
  EXPECT_EQ(describe_unexpected(read("-1")), "integer `-1`");
  EXPECT_EQ(describe_unexpected(read("384.0")), "floating point `384.0`");
  EXPECT_EQ(describe_unexpected(read("true")), "boolean `true`");
  EXPECT_EQ(describe_unexpected(read("null")), "null");
  EXPECT_EQ(describe_unexpected(read("\"a\\\"b\\n\"")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(describe_unexpected(read("[]")), "sequence");
  EXPECT_EQ(describe_unexpected(read("{}")), "map");
}

// The writer as it was before it wrote through a grown buffer, one append at a time: the
// reference the present writer must match byte for byte.
namespace appending_writer {

void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c >= 0x80) {
          size_t bad = 0;
          size_t n = utf8::sequence_length(text, i, &bad);
          if (n) {
            i += n - 1;
            continue;
          }
          out.append(text.data() + start, i - start);
          out += utf8::kReplacement;
          i += bad - 1;
          start = i + 1;
          continue;
        }
        if (c >= 0x20) continue;
    }
    out.append(text.data() + start, i - start);
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

void write_any(const Value& v, std::string& out) {
  switch (v.type()) {
    case Type::Null: out += "null"; return;
    case Type::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case Type::Number:
      if (v.is_float())
        write_f64(*v.as_f64(), out);
      else if (auto u = v.as_u64())
        write_u64(*u, out);
      else
        write_i64(*v.as_i64(), out);
      return;
    case Type::String: write_string(*v.as_string(), out); return;
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_any(e, out);
      }
      out.push_back(']');
      return;
    }
    case Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : *v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(m.key, out);
        out.push_back(':');
        write_any(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

void write_pretty(const Value& value, std::string& out, size_t depth) {
  auto pad = [&](size_t n) { out.append(n * 2, ' '); };
  if (const Array* array = value.as_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < array->size(); ++i) {
      pad(depth + 1);
      write_pretty((*array)[i], out, depth + 1);
      out += i + 1 < array->size() ? ",\n" : "\n";
    }
    pad(depth);
    out += ']';
  } else if (const Object* object = value.as_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t i = 0;
    for (const auto& member : *object) {
      pad(depth + 1);
      write_string(member.key, out);
      out += ": ";
      write_pretty(member.value, out, depth + 1);
      out += ++i < object->size() ? ",\n" : "\n";
    }
    pad(depth);
    out += '}';
  } else {
    write_any(value, out);
  }
}

}  // namespace appending_writer

// Seeded values of every kind (texts of plain runs across the 16-byte blocks, every escape,
// well-formed and broken UTF-8 at the ends and middles of runs, long shared texts, integers at
// their limits, floats, empty and nested containers, keys that need escapes) are written, compact
// and indented, and each text alone after what a caller wrote before, exactly as the appending
// writer wrote them.
TEST(JsonWriter, WritesWhatTheAppendingWriterWrote) {
  std::mt19937_64 rng(4121);
  const std::vector<std::string> pieces = {
      "a", "plain text ", "0123456789abcdef", "\"", "\\", "/", "\n", "\t", "\r", "\b", "\f",
      std::string("\0", 1), "\x01", "\x1f", " ", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "\xff", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80", "\x80",
      "\xe0\x80\xaf", "~"};
  auto text = [&](size_t most) {
    std::string out;
    for (size_t n = rng() % most; n > 0; --n) {
      const std::string& piece = pieces[rng() % pieces.size()];
      out += rng() % 4 ? piece : std::string(rng() % 40, 'x') + piece;
    }
    return out;
  };
  std::function<Value(int)> value = [&](int depth) -> Value {
    switch (rng() % (depth < 4 ? 11 : 8)) {
      case 0: return Value(nullptr);
      case 1: return Value(rng() % 2 == 0);
      case 2: return Value(static_cast<long long>(rng()));
      case 3: return Value(static_cast<unsigned long long>(rng() % 3 ? rng() % 100000 : UINT64_MAX - rng() % 3));
      case 4: {
        const double d = std::ldexp(static_cast<double>(rng() % 2000000) - 1e6, static_cast<int>(rng() % 120) - 60);
        return Value(rng() % 5 ? d : 100.0);
      }
      case 5:
      case 6:
      case 7: return Value(text(12));
      case 8: {
        Array a;
        for (size_t n = rng() % 6; n > 0; --n) a.push_back(value(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Object o;
        for (size_t n = rng() % 12; n > 0; --n) o.insert(rng() % 3 ? "k" + std::to_string(rng() % 20) : text(4),
                                                         value(depth + 1));
        return Value(std::move(o));
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    Value v = value(0);
    if (round % 100 == 0) {
      // A long text, held shared, among other members.
      Object o;
      o.insert("before", value(2));
      o.insert("long", Value(text(1) + std::string(kSharedStringBytes + rng() % 50, 'y') + text(20)));
      o.insert("after", std::move(v));
      v = Value(std::move(o));
    }
    std::string expected;
    appending_writer::write_any(v, expected);
    ASSERT_EQ(v.dump(), expected) << round;
    std::string indented, expected_indented;
    write_pretty(v, indented);
    appending_writer::write_pretty(v, expected_indented, 0);
    ASSERT_EQ(indented, expected_indented) << round;
    // After bytes already in the text.
    const std::string before = text(3);
    const std::string alone = text(30);
    std::string written = before, expected_written = before;
    write_string(alone, written);
    appending_writer::write_string(alone, expected_written);
    ASSERT_EQ(written, expected_written) << round;
    written = before;
    write_value(v, written);
    ASSERT_EQ(written, before + expected) << round;
  }
}

}  // namespace
}  // namespace fw::json
