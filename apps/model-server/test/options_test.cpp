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
  // Each test gets its own directory and a 32-byte key, the shortest length accepted, so a line
  // from base() passes the key checks unless a test replaces key_.
  void SetUp() override {
    dir_ = testing::temp_dir();
    key_ = write_key("key", std::string(32, 'a'));
  }
  // The stream is a temporary, closed at the end of its statement, so the bytes are on file before
  // the path is returned. Binary mode keeps line feeds as given, and an existing file of that name
  // is overwritten.
  std::string write_key(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The line the host starts a chat server with; extra flags appended.
  std::vector<std::string> base(std::vector<std::string> extra = {}, std::string model = "/m/config.json") {
    // These are 15 arguments, so the first extra one is the sixteenth; the expected "argument 16"
    // messages rely on that count. key_ is read at the time of the call.
    std::vector<std::string> a{"--offline", "--no-webui", "--no-slots", "--model", model, "--host", "127.0.0.1",
                               "--port", "8080", "--ctx-size", "4096", "--parallel", "1", "--api-key-file", key_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Removes the first occurrence of the flag, and the argument after it when has_value is set. It
  // works on its own copy, and a line without the flag comes back unchanged.
  static std::vector<std::string> without(std::vector<std::string> a, const std::string& flag, bool has_value) {
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] == flag) {
        a.erase(a.begin() + i, a.begin() + i + (has_value ? 2 : 1));
        // The erase has shifted the later arguments down, and one removal is all that is wanted.
        break;
      }
    return a;
  }
  // Overwrites the argument after each match of the flag. The loop stops one short of the end, so
  // a[i + 1] exists; a line without the flag is returned as it was.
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
  // The map is keyed by the flag as typed and holds just the flags given, with "40" stored as a
  // double like the others.
  EXPECT_EQ(o->sampling, (std::map<std::string, double>{{"--temp", 0.7}, {"--top-k", 40.0}}));
  // The whole key must match: one byte fewer, one byte more and a difference in the last byte
  // alone all fail.
  EXPECT_TRUE(o->credential.matches(std::string(32, 'a')));
  EXPECT_FALSE(o->credential.matches(std::string(31, 'a')));
  EXPECT_FALSE(o->credential.matches(std::string(33, 'a')));
  EXPECT_FALSE(o->credential.matches(std::string(31, 'a') + "b"));

  // The batch size equals the context size from base(), the largest value allowed, and vision is
  // accepted together with decision mode.
  auto d = RuntimeOptions::parse(base({"--decision", "--vision", "--max-batch-items", "4096"}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, RuntimeOptions::Kind::decision);
  EXPECT_EQ(d->maximum_batch_items, 4096);
  EXPECT_TRUE(d->vision);
}

TEST_F(OptionsTest, RefusesWhatTheHostWouldNotSend) {
  struct Refusal {
    // Used only to label a failed expectation.
    const char* name;
    const char* says;  // the rule named on standard error: never a value given as text
    std::vector<std::string> args;
  };
  // Most entries alter one thing in an accepted line. Where a line breaks several rules, the
  // expected text also fixes which rule answers first: the empty line lacks everything, yet the
  // host is what gets reported. "image and vision" sets the context to 512 so that the context
  // rule of image mode is met. A port of twenty nines does not fit 64 bits and counts as no
  // integer, while 65536 is read and then fails the range.
  const std::vector<Refusal> refused = {
      {"empty", R"(--host: must be 127.0.0.1)", {}},
      {"no host", R"(--host: must be 127.0.0.1)", without(base(), "--host", true)},
      {"other host", R"(--host: must be 127.0.0.1)", with_value(base(), "--host", "0.0.0.0")},
      {"parallel 2", R"(--parallel: must be 1)", with_value(base(), "--parallel", "2")},
      {"no parallel", R"(--parallel: must be 1)", without(base(), "--parallel", true)},
      {"no offline", R"(--offline: required)", without(base(), "--offline", false)},
      {"no webui switch", R"(--no-webui: required)", without(base(), "--no-webui", false)},
      {"no slots switch", R"(--no-slots: required)", without(base(), "--no-slots", false)},
      {"switch twice", R"(--vision: given twice)", base({"--vision", "--vision"})},
      {"value flag twice", R"(--port: given twice)", base({"--port", "9090"})},
      {"unknown flag", R"(argument 16: not a flag of this program (see --help))", base({"--verbose"})},
      {"bare value", R"(argument 16: not a flag of this program (see --help))", base({"stray"})},
      {"probe among flags", R"(argument 16: not a flag of this program (see --help))", base({"--probe"})},
      {"value flag last", R"(--temp: needs a value)", base({"--temp"})},
      {"port 0", R"(--port: 0 is outside 1..65535)", with_value(base(), "--port", "0")},
      {"port 65536", R"(--port: 65536 is outside 1..65535)", with_value(base(), "--port", "65536")},
      {"port spaces", R"(--port: not a decimal integer)", with_value(base(), "--port", " 80")},
      {"port text", R"(--port: not a decimal integer)", with_value(base(), "--port", "eighty")},
      {"port overflow", R"(--port: not a decimal integer)", with_value(base(), "--port", "99999999999999999999")},
      {"ctx 0", R"(--ctx-size: must be at least 1)", with_value(base(), "--ctx-size", "0")},
      {"relative model", R"(--model: must be an absolute path)", with_value(base(), "--model", "m/config.json")},
      {"model not config", R"(--model: must name the model's config.json)", with_value(base(), "--model", "/m/model.safetensors")},
      {"relative key file", R"(--api-key-file: must be an absolute path)", with_value(base(), "--api-key-file", "key")},
      {"two modes", R"(--image, --embedding, --decision: at most one of them)", base({"--embedding", "--decision", "--max-batch-items", "2"})},
      {"image and decision", R"(--image, --embedding, --decision: at most one of them)", base({"--image", "--decision", "--max-batch-items", "2"}, "/m")},
      {"image and vision", R"(--vision: only in chat and decision mode)", with_value(base({"--image", "--vision"}, "/m"), "--ctx-size", "512")},
      {"image ctx 4096", R"(--ctx-size: must be 512 with --image)", base({"--image"}, "/m")},
      {"embedding without batch", R"(--max-batch-items: required with --embedding and --decision)", base({"--embedding"})},
      {"batch without mode", R"(--max-batch-items: only with --embedding or --decision)", base({"--max-batch-items", "2"})},
      {"batch above ctx", R"(--max-batch-items: 4097 is outside 1..--ctx-size)", base({"--embedding", "--max-batch-items", "4097"})},
      {"batch 0", R"(--max-batch-items: 0 is outside 1..--ctx-size)", base({"--decision", "--max-batch-items", "0"})},
      {"vision with embedding", R"(--vision: only in chat and decision mode)", base({"--embedding", "--vision", "--max-batch-items", "2"})},
      {"temp with decision", R"(--temp, --top-p, --top-k, --min-p, --presence-penalty, --repeat-penalty: chat mode only)", base({"--decision", "--max-batch-items", "2", "--temp", "0.7"})},
      {"temp nan", R"(--temp: not a finite number)", base({"--temp", "nan"})},
      {"temp inf", R"(--temp: not a finite number)", base({"--temp", "inf"})},
      {"temp empty", R"(--temp: not a finite number)", base({"--temp", ""})},
      {"temp leading space", R"(--temp: not a finite number)", base({"--temp", " 0.7"})},
      {"temp trailing text", R"(--temp: not a finite number)", base({"--temp", "0.7x"})},
      {"temp out of range", R"(--temp: not a finite number)", base({"--temp", "1e999"})},
      // "--offline" is swallowed as the model path, so the switch is missing and the path is relative.
      {"value swallows switch", R"(--offline: required)", [&] {
         // Leaves "--model --offline --no-webui ..." at the front. A flag that takes a value
         // accepts the next argument even when it looks like a switch, so no --offline switch
         // remains. The missing switch is reported before the relative path.
         auto a = without(base(), "--model", true);
         a = without(a, "--offline", false);
         a.insert(a.begin(), {"--model", "--offline"});
         return a;
       }()},
  };
  // Comparing the exact message shows which rule refused the line; the kind alone would also match
  // a refusal for another reason. The ASSERT stops the test before error() is called on a
  // successful result.
  for (const auto& c : refused) {
    auto o = RuntimeOptions::parse(c.args);
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(o.error().kind, FailureKind::invalidInput) << c.name;
    EXPECT_EQ(o.error().message, c.says) << c.name;
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Values on the allowed edge, an explicit plus sign on integers and floating-point numbers, and
  // exponents. The image entry names a model path that does not end in config.json, which chat
  // mode refuses above, and sets the context to the 512 that image mode requires.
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
    // The default lets accepted rows leave the message out; it is read only after a refusal.
    const char* says = "";
  };
  // The first four rows sit on either side of the length bounds 32 and 256. The white-space and
  // non-ASCII rows hold 33 or 34 bytes, so the length rule cannot be what refuses them. White
  // space at the end has its own message, distinct from white space inside the key.
  const std::vector<Case> cases = {
      {"31 bytes", std::string(31, 'a'), false, "--api-key-file: the key must be 32 to 256 bytes"},
      {"32 bytes", std::string(32, 'a'), true},
      {"256 bytes", std::string(256, 'a'), true},
      {"257 bytes", std::string(257, 'a'), false, "--api-key-file: the key must be 32 to 256 bytes"},
      {"trailing line feed", std::string(32, 'a') + "\n", false, "--api-key-file: the key ends in white space (write it without a trailing newline)"},
      {"trailing carriage return", std::string(32, 'a') + "\r", false, "--api-key-file: the key ends in white space (write it without a trailing newline)"},
      {"space inside", std::string(16, 'a') + " " + std::string(16, 'a'), false, "--api-key-file: the key holds white space"},
      {"tab inside", std::string(16, 'a') + "\t" + std::string(16, 'a'), false, "--api-key-file: the key holds white space"},
      {"non-ASCII letter", std::string(32, 'a') + "\xC3\xA9", false, "--api-key-file: the key is not printable ASCII"},
      {"invalid UTF-8", std::string(32, 'a') + "\xFF", false, "--api-key-file: the key is not printable ASCII"},
      {"other control byte", std::string(32, 'a') + "\x01", true},
  };
  for (const auto& c : cases) {
    // key_ must be set before base() is called, because base() copies the path into the argument
    // list. Each round overwrites the same file.
    key_ = write_key("k", c.bytes);
    auto o = RuntimeOptions::parse(base());
    EXPECT_EQ(bool(o), c.ok) << c.name;
    if (!o) {
      EXPECT_EQ(o.error().kind, FailureKind::invalidInput) << c.name;
      EXPECT_EQ(o.error().message, c.says) << c.name;
    }
  }
  // The path is absolute, so it passes the path rule and the parse gets as far as opening the
  // file.
  key_ = dir_ + "/missing";
  auto o = RuntimeOptions::parse(base());
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().kind, FailureKind::invalidInput);  // the file system's own failure
  // The system's text for a missing file must survive into the description, so that the operator
  // sees the cause.
  EXPECT_NE(describe(o.error()).find("No such file"), std::string::npos);
}

TEST(NumberText, DecimalAndFloatingPointForms) {
  // The smallest 64-bit value has a magnitude one above the largest, so it cannot be parsed as a
  // positive number and then negated. One past the maximum is refused, not clamped.
  EXPECT_EQ(parse_decimal_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_decimal_i64("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(parse_decimal_i64("9223372036854775808"));
  // A sign needs at least one digit after it.
  EXPECT_FALSE(parse_decimal_i64("+"));
  EXPECT_FALSE(parse_decimal_i64("1_000"));
  // The C function strtod would read the 0 here and stop at the x. The whole text has to be a
  // number, so the left-over character refuses it.
  EXPECT_FALSE(parse_finite_double("0x"));
  EXPECT_EQ(parse_finite_double("-2.5"), -2.5);
}

}  // namespace
}  // namespace fw::model_server
