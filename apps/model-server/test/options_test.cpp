// The command line: the host's line accepted field by field, every other line refused, the
// key file's checks, and the number forms flags accept.
#include <fstream>
#include <gtest/gtest.h>

#include "fakes.h"
#include "common/runtime_options.h"

namespace fw::model_server {
namespace {

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::temp_dir();
    key_ = write_key("key", std::string(32, 'a'));
  }
  std::string write_key(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The line the host starts a chat server with; extra flags appended.
  std::vector<std::string> base(std::vector<std::string> extra = {}, std::string model = "/m/config.json") {
    std::vector<std::string> a{"--offline", "--no-webui", "--no-slots", "--model", model, "--host", "127.0.0.1",
                               "--port", "8080", "--ctx-size", "4096", "--parallel", "1", "--api-key-file", key_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  static std::vector<std::string> without(std::vector<std::string> a, const std::string& flag, bool has_value) {
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] == flag) {
        a.erase(a.begin() + i, a.begin() + i + (has_value ? 2 : 1));
        break;
      }
    return a;
  }
  static std::vector<std::string> with_value(std::vector<std::string> a, const std::string& flag, std::string v) {
    for (size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == flag) a[i + 1] = v;
    return a;
  }
  std::string dir_;
  std::string key_;
};

TEST_F(OptionsTest, AcceptsTheHostLineWithEveryField) {
  auto o = RuntimeOptions::parse(base({"--temp", "0.7", "--top-k", "40"}));
  ASSERT_TRUE(o) << describe(o.error());
  EXPECT_EQ(o->model, "/m/config.json");
  EXPECT_EQ(o->port, 8080);
  EXPECT_EQ(o->context_tokens, 4096);
  EXPECT_EQ(o->kind, RuntimeOptions::Kind::chat);
  EXPECT_FALSE(o->maximum_batch_items);
  EXPECT_FALSE(o->vision);
  EXPECT_EQ(o->sampling, (std::map<std::string, double>{{"--temp", 0.7}, {"--top-k", 40.0}}));
  EXPECT_TRUE(o->credential.matches(std::string(32, 'a')));
  EXPECT_FALSE(o->credential.matches(std::string(31, 'a')));
  EXPECT_FALSE(o->credential.matches(std::string(33, 'a')));
  EXPECT_FALSE(o->credential.matches(std::string(31, 'a') + "b"));

  auto d = RuntimeOptions::parse(base({"--decision", "--vision", "--max-batch-items", "4096"}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, RuntimeOptions::Kind::decision);
  EXPECT_EQ(d->maximum_batch_items, 4096);
  EXPECT_TRUE(d->vision);
}

TEST_F(OptionsTest, RefusesWhatTheHostWouldNotSend) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> refused = {
      {"empty", {}},
      {"no host", without(base(), "--host", true)},
      {"other host", with_value(base(), "--host", "0.0.0.0")},
      {"parallel 2", with_value(base(), "--parallel", "2")},
      {"no parallel", without(base(), "--parallel", true)},
      {"no offline", without(base(), "--offline", false)},
      {"no webui switch", without(base(), "--no-webui", false)},
      {"no slots switch", without(base(), "--no-slots", false)},
      {"switch twice", base({"--vision", "--vision"})},
      {"value flag twice", base({"--port", "9090"})},
      {"unknown flag", base({"--verbose"})},
      {"bare value", base({"stray"})},
      {"probe among flags", base({"--probe"})},
      {"value flag last", base({"--temp"})},
      {"port 0", with_value(base(), "--port", "0")},
      {"port 65536", with_value(base(), "--port", "65536")},
      {"port spaces", with_value(base(), "--port", " 80")},
      {"port text", with_value(base(), "--port", "eighty")},
      {"port overflow", with_value(base(), "--port", "99999999999999999999")},
      {"ctx 0", with_value(base(), "--ctx-size", "0")},
      {"relative model", with_value(base(), "--model", "m/config.json")},
      {"model not config", with_value(base(), "--model", "/m/model.safetensors")},
      {"relative key file", with_value(base(), "--api-key-file", "key")},
      {"two modes", base({"--embedding", "--decision", "--max-batch-items", "2"})},
      {"image and decision", base({"--image", "--decision", "--max-batch-items", "2"}, "/m")},
      {"image and vision", with_value(base({"--image", "--vision"}, "/m"), "--ctx-size", "512")},
      {"image ctx 4096", base({"--image"}, "/m")},
      {"embedding without batch", base({"--embedding"})},
      {"batch without mode", base({"--max-batch-items", "2"})},
      {"batch above ctx", base({"--embedding", "--max-batch-items", "4097"})},
      {"batch 0", base({"--decision", "--max-batch-items", "0"})},
      {"vision with embedding", base({"--embedding", "--vision", "--max-batch-items", "2"})},
      {"temp with decision", base({"--decision", "--max-batch-items", "2", "--temp", "0.7"})},
      {"temp nan", base({"--temp", "nan"})},
      {"temp inf", base({"--temp", "inf"})},
      {"temp empty", base({"--temp", ""})},
      {"temp leading space", base({"--temp", " 0.7"})},
      {"temp trailing text", base({"--temp", "0.7x"})},
      {"temp out of range", base({"--temp", "1e999"})},
      // "--offline" is swallowed as the model path, so the switch is missing and the path is relative.
      {"value swallows switch", [&] {
         auto a = without(base(), "--model", true);
         a = without(a, "--offline", false);
         a.insert(a.begin(), {"--model", "--offline"});
         return a;
       }()},
  };
  for (const auto& c : refused) {
    auto o = RuntimeOptions::parse(c.args);
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(o.error().kind, FailureKind::invalidInput) << c.name;
  }
  const std::vector<Case> accepted = {
      {"port 65535", with_value(base(), "--port", "65535")},
      {"port +8080", with_value(base(), "--port", "+8080")},
      {"batch equal ctx", base({"--embedding", "--max-batch-items", "4096"})},
      {"image model root", with_value(base({"--image"}, "/m/model.safetensors"), "--ctx-size", "512")},
      {"temp +0.5", base({"--temp", "+0.5"})},
      {"temp exponent", base({"--repeat-penalty", "1e-3"})},
  };
  for (const auto& c : accepted) EXPECT_TRUE(RuntimeOptions::parse(c.args)) << c.name;
}

TEST_F(OptionsTest, KeyFileBytesAreCheckedAndReadFailuresPassedOn) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"31 bytes", std::string(31, 'a'), false},
      {"32 bytes", std::string(32, 'a'), true},
      {"256 bytes", std::string(256, 'a'), true},
      {"257 bytes", std::string(257, 'a'), false},
      {"trailing line feed", std::string(32, 'a') + "\n", false},
      {"trailing carriage return", std::string(32, 'a') + "\r", false},
      {"space inside", std::string(16, 'a') + " " + std::string(16, 'a'), false},
      {"tab inside", std::string(16, 'a') + "\t" + std::string(16, 'a'), false},
      {"non-ASCII letter", std::string(32, 'a') + "\xC3\xA9", false},
      {"invalid UTF-8", std::string(32, 'a') + "\xFF", false},
      {"other control byte", std::string(32, 'a') + "\x01", true},
  };
  for (const auto& c : cases) {
    key_ = write_key("k", c.bytes);
    auto o = RuntimeOptions::parse(base());
    EXPECT_EQ(bool(o), c.ok) << c.name;
    if (!o) {
      EXPECT_EQ(o.error().kind, FailureKind::invalidInput) << c.name;
    }
  }
  key_ = dir_ + "/missing";
  auto o = RuntimeOptions::parse(base());
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().kind, FailureKind::invalidInput);  // the file system's own failure
  EXPECT_NE(describe(o.error()).find("No such file"), std::string::npos);
}

TEST(NumberText, DecimalAndFloatingPointForms) {
  EXPECT_EQ(parse_decimal_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_decimal_i64("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(parse_decimal_i64("9223372036854775808"));
  EXPECT_FALSE(parse_decimal_i64("+"));
  EXPECT_FALSE(parse_decimal_i64("1_000"));
  EXPECT_FALSE(parse_finite_double("0x"));
  EXPECT_EQ(parse_finite_double("-2.5"), -2.5);
}

}  // namespace
}  // namespace fw::model_server
