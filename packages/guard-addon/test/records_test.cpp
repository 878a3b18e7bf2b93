/*
 * Pins down which texts the guard's record decoders accept and when a decoded record may be used.
 * Each test runs a table of labelled inputs through one function and compares only acceptance,
 * then some decode a good input again and check the fields. Decoding and usability are separate
 * steps: a decoder judges JSON shape and number ranges, while settings_are_usable and
 * binding_is_well_formed judge values that have already been decoded. The tests share only
 * constant text, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/guard_records.h"

namespace guard {
namespace {

// A hyphenated lower-case UUID of 36 characters. The file-name tests count on that length and on
// it being ASCII.
constexpr const char* kToken = "6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7";

// Both arguments are raw JSON text. A credential string must bring its own quotes, which lets a
// row pass null or 1 instead, and extra must start with a comma because it lands directly behind
// the closing bracket of commandArguments.
std::string sidecar_json(const std::string& extra = "", const std::string& credential = "\"/k\"") {
  return std::string(R"({"pid":7,"token":")") + kToken + R"(","credentialPath":)" + credential +
         R"(,"commandArguments":[{"flag":"--port","value":"8080"}])" + extra + "}";
}

// Bindings are decoded strictly: an object with exactly the three known keys, or an array of
// exactly path, pid and token in that order. An unknown or repeated key refuses the whole text.
TEST(GuardRecords, BindingDecoding) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // The pid must be written as a plain integer within signed 32 bits, so 7.0 and 1e1 are refused
  // although their values are whole. 2147483647 passes and 2147483648 does not.
  const Case cases[] = {
      {"object", R"({"path":"/a/1-t.json","pid":1,"token":"t"})", true},
      {"array in declaration order", R"(["/a/1-t.json",1,"t"])", true},
      {"white space around", " \t\r\n{\"path\":\"/p\",\"pid\":1,\"token\":\"t\"}\n ", true},
      {"unknown fourth key refused", R"({"path":"/p","pid":1,"token":"t","extra":0})", false},
      {"repeated field", R"({"path":"/p","pid":1,"pid":1,"token":"t"})", false},
      {"missing token", R"({"path":"/p","pid":1})", false},
      {"short array", R"(["/p",1])", false},
      {"long array", R"(["/p",1,"t",0])", false},
      {"array in wrong order", R"([1,"/p","t"])", false},
      {"pid 7.0", R"({"path":"/p","pid":7.0,"token":"t"})", false},
      {"pid 1e1", R"({"path":"/p","pid":1e1,"token":"t"})", false},
      {"pid as string", R"({"path":"/p","pid":"1","token":"t"})", false},
      {"pid i32 max", R"({"path":"/p","pid":2147483647,"token":"t"})", true},
      {"pid i32 min", R"({"path":"/p","pid":-2147483648,"token":"t"})", true},
      {"pid above i32", R"({"path":"/p","pid":2147483648,"token":"t"})", false},
      {"pid below i32", R"({"path":"/p","pid":-2147483649,"token":"t"})", false},
      {"trailing characters", R"({"path":"/p","pid":1,"token":"t"} x)", false},
      {"two values", R"({"path":"/p","pid":1,"token":"t"}{})", false},
      {"not an object", R"("x")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_binding(c.json).has_value(), c.ok);
  }
  // The object lists its keys in reverse, so equal fields show that objects are matched by key and
  // arrays by position.
  const auto from_array = decode_binding(R"(["/a/1-t.json",1,"t"])");
  const auto from_object = decode_binding(R"({"token":"t","pid":1,"path":"/a/1-t.json"})");
  ASSERT_TRUE(from_array && from_object);
  EXPECT_EQ(from_array->path, from_object->path);
  EXPECT_EQ(from_array->pid, from_object->pid);
  EXPECT_EQ(from_array->token, from_object->token);
}

// A zero in any of the four settings still decodes but makes them unusable, so a caller has to run
// both checks. Values reach up to 4294967295, the largest unsigned 32-bit number.
TEST(GuardRecords, SettingsDecodingAndUsability) {
  struct Case {
    const char* name;
    std::string json;
    bool decodes;
    // Read only when the text decodes, so rows that expect a refusal leave it out.
    bool usable = false;
  };
  const Case cases[] = {
      {"object", R"({"criticalDurationMs":1,"recoveryDurationMs":2,"maxSamplingFailures":3,"sampleIntervalMs":4})", true, true},
      {"array", "[1,2,3,4]", true, true},
      {"u32 max", "[4294967295,4294967295,4294967295,4294967295]", true, true},
      {"above u32", "[4294967296,1,1,1]", false},
      {"negative interval", "[1,1,1,-1]", false},
      {"fraction", "[1,1,1,1.5]", false},
      {"unknown key", R"({"criticalDurationMs":1,"recoveryDurationMs":1,"maxSamplingFailures":1,"sampleIntervalMs":1,"x":1})", false},
      {"missing key", R"({"criticalDurationMs":1,"recoveryDurationMs":1,"maxSamplingFailures":1})", false},
      {"zero critical", "[0,1,1,1]", true, false},
      {"zero recovery", "[1,0,1,1]", true, false},
      {"zero failures", "[1,1,0,1]", true, false},
      {"zero interval", "[1,1,1,0]", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = decode_settings(c.json);
    // A mismatch here ends the whole test, so the later dereference of the same array text is
    // reached only if its row decoded.
    ASSERT_EQ(settings.has_value(), c.decodes);
    if (settings) {
      EXPECT_EQ(settings_are_usable(*settings), c.usable);
    }
  }
  // Four different values reveal a swapped position, which equal ones would hide.
  const auto s = decode_settings("[1,2,3,4]");
  EXPECT_EQ(s->critical_duration_ms, 1u);
  EXPECT_EQ(s->recovery_duration_ms, 2u);
  EXPECT_EQ(s->max_sampling_failures, 3u);
  EXPECT_EQ(s->sample_interval_ms, 4u);
}

// Leases are more lenient than bindings: unknown keys are skipped at each level, even when
// repeated or nested, but a repeated known key is still refused.
TEST(GuardRecords, LeaseDecoding) {
  // Left without its closing brace so that each row can append its own fields and then close the
  // object.
  const std::string head = std::string(R"({"pid":5,"token":")") + kToken + "\"";
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // The array form is pid, token, startedAt, sidecars, and the last two may be left off. startedAt
  // runs from 0 to 2^53-1, the range in which a double holds each integer exactly; null is not a
  // substitute for leaving it out. credentialPath is the reverse case: null is allowed, but the
  // key must be there.
  const Case cases[] = {
      {"minimal", head + "}", true},
      {"array form", std::string("[5,\"") + kToken + "\",0,[" + sidecar_json() + "]]", true},
      {"array form without optional fields", std::string("[5,\"") + kToken + "\"]", true},
      {"unknown keys skipped, any value", head + R"(,"x":{"deep":[1,2]},"x":null})", true},
      {"unknown key in a sidecar skipped", head + ",\"sidecars\":[" + sidecar_json(R"(,"extra":1)") + "]}", true},
      {"unknown key in an argument skipped",
       head + R"(,"sidecars":[{"pid":7,"token":"t","credentialPath":null,"commandArguments":[{"flag":"--a","value":"b","why":1}]}]})", true},
      {"repeated field", head + R"(,"pid":5})", false},
      {"repeated field in a sidecar", head + ",\"sidecars\":[" + sidecar_json(R"(,"pid":7)") + "]}", false},
      {"startedAt zero", head + R"(,"startedAt":0})", true},
      {"startedAt 2^53-1", head + R"(,"startedAt":9007199254740991})", true},
      {"startedAt 2^53", head + R"(,"startedAt":9007199254740992})", false},
      {"startedAt null", head + R"(,"startedAt":null})", false},
      {"startedAt negative", head + R"(,"startedAt":-1})", false},
      {"startedAt fraction", head + R"(,"startedAt":1.5})", false},
      {"credentialPath null", head + ",\"sidecars\":[" + sidecar_json("", "null") + "]}", true},
      {"credentialPath number", head + ",\"sidecars\":[" + sidecar_json("", "1") + "]}", false},
      {"credentialPath key missing",
       head + R"(,"sidecars":[{"pid":7,"token":"t","commandArguments":[]}]})", false},
      {"commandArguments missing", head + R"(,"sidecars":[{"pid":7,"token":"t","credentialPath":null}]})", false},
      {"argument without value", head + R"(,"sidecars":[{"pid":7,"token":"t","credentialPath":null,"commandArguments":[{"flag":"--a"}]}]})", false},
      {"sidecars not an array", head + R"(,"sidecars":{}})", false},
      {"sidecars null", head + R"(,"sidecars":null})", false},
      {"missing token", R"({"pid":5})", false},
      {"pid above i32", std::string(R"({"pid":2147483648,"token":")") + kToken + "\"}", false},
      {"not JSON", "pid=5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_lease(c.json).has_value(), c.ok);
  }
  const auto lease = decode_lease(head + ",\"startedAt\":12,\"sidecars\":[" + sidecar_json() + "]}");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->started_at, 12u);
  // Fatal on purpose, because the lines below index the first sidecar.
  ASSERT_EQ(lease->sidecars.size(), 1u);
  EXPECT_EQ(lease->sidecars[0].credential_path, "/k");
  EXPECT_EQ(lease->sidecars[0].command_arguments[0].flag, "--port");
  EXPECT_EQ(lease->sidecars[0].command_arguments[0].value, "8080");
}

// Four shapes pass, in either letter case: hyphenated, 32 bare digits, hyphenated in braces, and
// hyphenated behind urn:uuid:. They do not combine, so a URN with bare digits or with braces is
// refused.
TEST(GuardRecords, UuidForms) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The row ending in a hyphen has 36 characters and four hyphens like a good one, so it fails
  // only if hyphen positions are checked.
  const Case cases[] = {
      {"6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7", true},
      {"6F1C2B3A-4D5E-4F60-8A71-92B3C4D5E6F7", true},
      {"6f1c2b3a4d5e4f608a7192b3c4d5e6f7", true},
      {"{6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7}", true},
      {"urn:uuid:6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7", true},
      {"URN:UUID:6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7", true},
      {"", false},
      {"6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f", false},
      {"6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7a", false},
      {"6f1c2b3a4d5e-4f60-8a71-92b3c4d5e6f7-", false},
      {"6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6g7", false},
      {"{6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7", false},
      {"(6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7)", false},
      {"urn:uuid:6f1c2b3a4d5e4f608a7192b3c4d5e6f7", false},
      {"urn:uuid:{6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7}", false},
      {"uuid:urn:6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7", false},
      {"6f1c2b3a4d5e4f608a7192b3c4d5e6f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_uuid_text(c.text), c.ok);
  }
}

// A good binding has a positive pid, a UUID token, an absolute path of at most 4000 UTF-16 units,
// and a last path component equal to pid-token.json character for character.
TEST(GuardRecords, BindingWellFormedAndTheFileNameRule) {
  const std::string t = kToken;
  const std::string braced = "{" + t + "}";
  // The prefix mixes cases so that a row can show the file name is compared exactly, although the
  // UUID check itself ignores case.
  const std::string urn = "URN:uuid:" + t;
  const std::string name = "4242-" + t + ".json";  // 46 bytes
  // units must be at least 48, the two slashes plus the 46-byte name, or the unsigned subtraction
  // wraps around. For 4000 the filler is 3952 units.
  const auto padded = [&](size_t units, bool astral) {
    // "/" + filler + "/" + name, exactly `units` UTF-16 code units long.
    const size_t filler_units = units - 2 - name.size();
    std::string filler;
    if (astral) {
      // Each character is four UTF-8 bytes but two UTF-16 units. The 4000-unit path is therefore
      // 7952 bytes long, and a limit counted in bytes would wrongly refuse it.
      for (size_t i = 0; i < filler_units / 2; ++i) filler += "\xF0\x9F\x98\x80";  // U+1F600, two units
      if (filler_units % 2) filler += 'a';
    } else {
      filler.assign(filler_units, 'a');
    }
    return "/" + filler + "/" + name;
  };
  struct Case {
    const char* name;
    Binding binding;
    bool ok;
  };
  // Trailing or doubled slashes and single dots do not hide the file name, but a closing parent
  // reference does, since the path then no longer ends at the file.
  const Case cases[] = {
      {"plain", {"/run/leases/" + name, 4242, t}, true},
      {"pid 0", {"/run/0-" + t + ".json", 0, t}, false},
      {"negative pid", {"/run/-1-" + t + ".json", -1, t}, false},
      {"relative path", {"run/" + name, 4242, t}, false},
      {"token not a UUID", {"/run/4242-abc.json", 4242, "abc"}, false},
      {"braced token copied as written", {"/run/4242-" + braced + ".json", 4242, braced}, true},
      {"URN token copied as written", {"/run/4242-" + urn + ".json", 4242, urn}, true},
      {"URN token, file name in other case", {"/run/4242-urn:uuid:" + t + ".json", 4242, urn}, false},
      {"token case differs from file name",
       {"/run/4242-6F1C2B3A-4D5E-4F60-8A71-92B3C4D5E6F7.json", 4242, t}, false},
      {"other pid in file name", {"/run/4243-" + t + ".json", 4242, t}, false},
      {"trailing slash", {"/run/" + name + "/", 4242, t}, true},
      {"repeated slashes and dot", {"//run//" + name + "/./", 4242, t}, true},
      {"ends in parent reference", {"/run/" + name + "/..", 4242, t}, false},
      {"root alone", {"/", 4242, t}, false},
      {"4000 units", {padded(4000, false), 4242, t}, true},
      {"4001 units", {padded(4001, false), 4242, t}, false},
      {"4000 units of astral characters", {padded(4000, true), 4242, t}, true},
      {"4001 units of astral characters", {padded(4001, true), 4242, t}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(binding_is_well_formed(c.binding), c.ok);
  }
  // Checks the helper itself, so that the 4000 and 4001 rows really sit on either side of the
  // limit.
  EXPECT_EQ(utf16_length(padded(4000, true)), 4000u);
  EXPECT_EQ(lease_file_name(4242, braced), "4242-" + braced + ".json");
}

}  // namespace
}  // namespace guard
