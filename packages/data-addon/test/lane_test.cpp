// The lane worker's replies and the host's longest string: a reply the host cannot take as one
// string is answered with a failure in its place (the promise still settles), measured in
// UTF-16 units as the engine measures it; the lane goes on serving afterwards.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "command/execute.h"
#include "command/host_reply.h"
#include "command/lane.h"
#include "json/reader.h"
#include "modules.h"

namespace data {
namespace {

TEST(HostReply, LengthIsCountedInUtf16Units) {
  struct Case {
    std::string text;
    size_t units;
  };
  const Case cases[] = {
      {"", 0}, {"abc", 3}, {"\xC3\xA9", 1}, {"\xE4\xB8\xAD\xE6\x96\x87", 2}, {"\xF0\x9F\x93\x96", 2}, {"a\xF0\x9F\x93\x96z", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(host_reply::utf16_length(c.text), c.units) << c.text;

  // Eight bytes, but five units: it fits a limit of five although its bytes do not.
  const std::string mixed = "ab\xE4\xB8\xAD\xE6\x96\x87";
  EXPECT_EQ(mixed.size(), 8u);
  EXPECT_TRUE(host_reply::fits(mixed, 4));
  EXPECT_FALSE(host_reply::fits(mixed, 3));
  EXPECT_EQ(host_reply::fit(mixed, 4), mixed);
  EXPECT_EQ(host_reply::fit(mixed, 3),
            R"({"errorCode":"local_data_invalid_json","message":"the reply of 8 bytes is longer than the host's longest string","ok":false})");
}

// A reply is handed over as Latin-1 only when every byte is ASCII; one high byte anywhere, in
// a whole word or in the tail, sends it through UTF-8.
TEST(HostReply, AsciiIsToldAtEveryPosition) {
  EXPECT_TRUE(host_reply::is_ascii(""));
  const std::string plain(100, 'a');
  EXPECT_TRUE(host_reply::is_ascii(plain + "\x01\x7f"));
  for (size_t at : {size_t{0}, size_t{7}, size_t{31}, size_t{32}, size_t{63}, size_t{64}, size_t{95}, size_t{99}}) {
    for (unsigned char high : {0x80, 0xC3, 0xFF}) {
      std::string text = plain;
      text[at] = static_cast<char>(high);
      EXPECT_FALSE(host_reply::is_ascii(text)) << at << " " << int(high);
      EXPECT_FALSE(host_reply::is_ascii(std::string_view(text).substr(at))) << at;
      EXPECT_TRUE(host_reply::is_ascii(std::string_view(text).substr(0, at))) << at;
    }
  }
}

struct Settled {
  std::promise<std::string> promise;
};

std::string run(lane::Lane& lane, const std::string& request) {
  auto settled = std::make_shared<Settled>();
  std::future<std::string> result = settled->promise.get_future();
  lane::Job job;
  job.request = request;
  job.complete = [settled](std::string envelope) { settled->promise.set_value(std::move(envelope)); };
  EXPECT_TRUE(lane.submit(std::move(job)));
  return result.get();
}

json::Value response_of(const std::string& envelope) {
  auto parsed = json::parse(envelope);
  EXPECT_TRUE(parsed) << envelope;
  const json::Value* response = parsed ? parsed->get("response") : nullptr;
  EXPECT_TRUE(parsed && parsed->get("queuedMs") && parsed->get("executeMs") && response) << envelope;
  return response ? *response : json::Value();
}

TEST(LaneReplies, AReplyPastTheHostsLongestStringSettlesWithAFailure) {
  install_modules();
  // An unknown operation is refused with a long message; closeAll answers a short reply.
  const std::string long_request = R"({"command":{"operation":"no-such-operation"}})";
  const std::string short_request = R"({"command":{"operation":"closeAll"}})";
  auto probe = lane::Lane::start();
  ASSERT_TRUE(probe);
  const std::string long_envelope = run(**probe, long_request);
  const std::string short_envelope = run(**probe, short_request);
  const size_t failure_envelope = lane::with_response(short_envelope, host_reply::too_long_reply(long_envelope.size())).size();
  ASSERT_GT(long_envelope.size(), failure_envelope + 20) << long_envelope;
  (*probe)->close();

  // A host whose longest string lies between the failure and the long reply.
  auto started = lane::Lane::start(failure_envelope + 10);
  ASSERT_TRUE(started);
  lane::Lane& lane = **started;
  const json::Value refused = response_of(run(lane, long_request));
  EXPECT_EQ(refused.get("errorCode")->dump(), R"("local_data_invalid_json")");
  EXPECT_EQ(refused.get("ok")->dump(), "false");
  EXPECT_NE(refused.get("message")->as_string()->find("longer than the host's longest string"), std::string::npos);
  // The lane serves on; a reply that fits is handed over unchanged.
  EXPECT_EQ(response_of(run(lane, short_request)).dump(), R"({"ok":true,"value":null})");
  lane.close();
}

TEST(LaneReplies, AnotherResponseKeepsTheTimings) {
  const std::string envelope = lane::result_envelope(std::chrono::milliseconds(12), std::chrono::nanoseconds(0),
                                                     std::chrono::microseconds(1500), R"({"ok":true,"value":{"response":1}})");
  EXPECT_EQ(lane::with_response(envelope, R"({"errorCode":"x","ok":false})"),
            R"({"queuedMs":12,"lockWaitMs":0,"executeMs":1.5,"response":{"errorCode":"x","ok":false}})");
}

}  // namespace
}  // namespace data
