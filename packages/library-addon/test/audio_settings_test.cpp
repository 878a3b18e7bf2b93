// The audio settings document: strict decoding, the written text, normalisation, the
// validity check, and the read/replace operation with its repairs and conflicts.
#include <fcntl.h>

#include "audio_settings/document.h"
#include "audio_settings/rules.h"
#include "support.h"

namespace library::test {
namespace {

using namespace library::audio_settings;

// Goes through the same parser as a request, so a repeated key keeps its last value here too,
// which several tests rely on.
Value j(const std::string& text) { return parse(text); }

// A mix the strict decoder accepts as it stands. Its 60 and 100 are written as integers on purpose
// of the repair test below, where a stored file with them is rewritten with 60.0 and 100.0.
const char* kMix =
    R"({"charVolume":{},"charPan":{},"bgmVolume":60,"ducking":true,"muted":{},"solo":{},"masterVolume":100,)"
    R"("gapSec":0.3,"blockSettings":{},"loudnessTarget":"podcast","format":"m4a"})";

std::string with_mix(const std::string& mix) { return R"({"cast":null,"mixByDocumentId":{"d":)" + mix + "}}"; }
// Cuts the closing brace off kMix and appends one member. A member that kMix already has then
// appears twice and the later one wins: adding "masterVolume":150 overrides the 100 above.
std::string mix_with(const std::string& member) {
  std::string m = kMix;
  m.pop_back();
  return m + "," + member + "}";
}

// Decoding judges shape, not ranges. A document may be an object or an array of its members in
// order; an array of one is too short and one of four too long. An absent cast fails although a
// null one passes, and an unknown member such as "Filters" fails because names are matched by
// case.
TEST(AudioDocument, StrictDecoding) {
  const std::string cast =
      R"({"speechBySpeaker":{},"localVoice":{},"localVoiceByCharacter":{},"cloudVoicesByLocale":{}})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"cast":null,"mixByDocumentId":{}})", true},
      {R"({"mixByDocumentId":{}})", false},
      {R"({"cast":null})", false},
      {R"({"cast":null,"mixByDocumentId":{},"filters":null})", false},
      {R"({"cast":null,"mixByDocumentId":{},"Filters":{}})", false},
      {R"([null,{}])", true},
      {R"([null])", false},
      {R"([null,{},{},1])", false},
      {with_mix(kMix), true},
      {with_mix(mix_with(R"("cleanup":null)")), true},
      {with_mix(mix_with(R"("cleanup":{"standard":{"plain":null}})")), true},
      {with_mix(mix_with(R"("cleanup":{"standard":{"plain":1}})")), false},
      {with_mix(mix_with(R"("cleanup":{"standard":{}})")), false},
      {with_mix(mix_with(R"("cleanup":{"standard":"Plain"})")), false},
      {with_mix(mix_with(R"("cleanup":{"standard":"off","extra":null})")), false},
      {with_mix(mix_with(R"("blockSettings":{"b":{"gain":null}})")), true},
      {with_mix(mix_with(R"("blockSettings":{"b":{"gain":"1"}})")), false},
      {with_mix(mix_with(R"("ducking":1)")), false},
      {R"({"cast":)" + cast + R"(,"mixByDocumentId":{}})", true},
      {R"({"cast":{"speechBySpeaker":{},"localVoice":null,"localVoiceByCharacter":{},"cloudVoicesByLocale":{}},)"
       R"("mixByDocumentId":{}})",
       false},
      {R"({"cast":{"speechBySpeaker":{"A":{"execution":"x","speed":"1"}},"localVoice":{},)"
       R"("localVoiceByCharacter":{},"cloudVoicesByLocale":{}},"mixByDocumentId":{}})",
       false},
      {R"({"cast":{"speechBySpeaker":{},"localVoice":{},"localVoiceByCharacter":{},)"
       R"("cloudVoicesByLocale":{"en":{"roleVoiceCatalogIds":{"NARRATOR":null},"characterVoiceCatalogIds":{}}}},)"
       R"("mixByDocumentId":{}})",
       false},
  };
  // The text is parsed first, so each case must be well-formed JSON; a false here means the
  // decoder refused the shape, not that the parser failed.
  for (const auto& c : cases) EXPECT_EQ(decode_settings(j(c.text)).has_value(), c.ok) << c.text;
}

// Pins the exact bytes, since the repair on read depends on them. Record keys come out in byte
// order ("B" before "b"), whole numbers get a fraction (2 becomes 2.0), an empty extra list is
// left out, and the object form of the cleanup mode is written as the plain string.
TEST(AudioDocument, WrittenText) {
  auto s = decode_settings(j(with_mix(mix_with(R"("cleanup":{"standard":{"plain":null},"extra":[]},)"
                                               R"("charVolume":{"b":1,"B":2},"blockSettings":{"x":{}})"))));
  // A repeated key keeps its last value when the request text is parsed.
  ASSERT_TRUE(s);
  EXPECT_EQ(write_settings_json(*s),
            "{\n  \"cast\": null,\n  \"mixByDocumentId\": {\n    \"d\": {\n      \"charVolume\": {\n"
            "        \"B\": 2.0,\n        \"b\": 1.0\n      },\n      \"charPan\": {},\n      \"bgmVolume\": 60.0,\n"
            "      \"ducking\": true,\n      \"muted\": {},\n      \"solo\": {},\n      \"masterVolume\": 100.0,\n"
            "      \"gapSec\": 0.3,\n      \"blockSettings\": {\n        \"x\": {}\n      },\n"
            "      \"loudnessTarget\": \"podcast\",\n      \"format\": \"m4a\",\n      \"cleanup\": {\n"
            "        \"standard\": \"plain\"\n      }\n    }\n  }\n}");
}

// Normalising never fails: it repairs or drops what it cannot use. Cleanup is dropped as a whole,
// for plain with no extra texts, for off with an empty list, for nine texts and for the object
// form of the mode, which strict decoding does accept. Off without any list stays.
TEST(AudioNormalisation, Table) {
  // Gives a default Mix when the document "d" did not survive, so at() is reached only for a key
  // that exists.
  auto mix_of = [](const std::string& mix_json) {
    const Settings s = normalize_settings(j(with_mix(mix_json)));
    return s.mixByDocumentId.count("d") ? s.mixByDocumentId.at("d") : Mix{};
  };
  EXPECT_EQ(settings_to_value(normalize_settings(Value())), j(R"({"cast":null,"mixByDocumentId":{}})"));
  // A document of the wrong type, or one with no usable members, ends as the same empty settings
  // as null.
  for (const char* doc : {"null", "{}", "[1]", "\"x\""}) {
    EXPECT_EQ(normalize_settings(j(doc)), normalize_settings(Value())) << doc;
  }
  const Mix empty = mix_of("{}");
  EXPECT_EQ(empty, Mix{});
  EXPECT_EQ(empty.loudnessTarget, "podcast");

  // A number out of range is not clamped. A single setting goes back to its default (150.5 gives
  // 100, -1 gives 60), a per-character entry is dropped, and an optional block member is left out
  // while its block stays. The limits themselves are allowed: 150 and -30 are kept.
  struct Case {
    const char* name;
    std::string mix;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    bool (*check)(const Mix&);
  } cases[] = {
      {"master 150 kept", R"({"masterVolume":150})", [](const Mix& m) { return m.masterVolume == 150; }},
      {"master 150.5 default", R"({"masterVolume":150.5})", [](const Mix& m) { return m.masterVolume == 100; }},
      {"bgm -1 default", R"({"bgmVolume":-1})", [](const Mix& m) { return m.bgmVolume == 60; }},
      {"char volume 200 dropped", R"({"charVolume":{"A":200,"B":100}})",
       [](const Mix& m) { return m.charVolume.size() == 1 && m.charVolume.at("B") == 100; }},
      {"empty char key kept", R"({"charVolume":{"":1}})", [](const Mix& m) { return m.charVolume.count("") == 1; }},
      {"gapBefore -30 kept, -30.01 left out", R"({"blockSettings":{"a":{"gapBeforeSec":-30},"b":{"gapBeforeSec":-30.01}}})",
       [](const Mix& m) { return m.blockSettings.at("a").gapBeforeSec == -30.0 && !m.blockSettings.at("b").gapBeforeSec; }},
      {"gain 1.6 left out", R"({"blockSettings":{"a":{"gain":1.6,"loop":1}}})",
       [](const Mix& m) { return m.blockSettings.at("a") == MixBlock{}; }},
      {"capital loudness with normalize false", R"({"loudnessTarget":"Drama","normalize":false})",
       [](const Mix& m) { return m.loudnessTarget == "none"; }},
      {"capital format", R"({"format":"MP3"})", [](const Mix& m) { return m.format == "m4a"; }},
      {"plain without extra vanishes", R"({"cleanup":{"standard":"plain"}})", [](const Mix& m) { return !m.cleanup; }},
      {"plain with one extra", R"({"cleanup":{"standard":"plain","extra":["x"]}})",
       [](const Mix& m) { return m.cleanup && m.cleanup->extra.size() == 1; }},
      {"off with empty extra vanishes", R"({"cleanup":{"standard":"off","extra":[]}})",
       [](const Mix& m) { return !m.cleanup; }},
      {"off without extra survives", R"({"cleanup":{"standard":"off"}})", [](const Mix& m) { return m.cleanup.has_value(); }},
      {"nine extras vanish", R"({"cleanup":{"standard":"off","extra":["1","2","3","4","5","6","7","8","9"]}})",
       [](const Mix& m) { return !m.cleanup; }},
      {"object form of the mode vanishes", R"({"cleanup":{"standard":{"off":null}}})",
       [](const Mix& m) { return !m.cleanup; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(mix_of(c.mix))) << c.name;
}

// Each group in the cast mixes entries that pass with entries that break one rule or another, so
// the expected lists show both what is dropped and what must not be.
TEST(AudioNormalisation, CastRules) {
  const Settings s = normalize_settings(j(R"({"cast":{
    "speechBySpeaker":{"a":{"execution":"local","speed":1.2},"b":{"execution":"local","speed":1},
      "c":{"execution":"kokoro-2.1","speed":0.5},"d":{"execution":"cloud","speed":1},"e":{"execution":"Kokoro","speed":1},
      "f":{"execution":"eleven-v4","speed":1.1},"g":{"execution":"x","speed":1,"more":1},"h":{"execution":"x","speed":"1"},
      "":{"execution":"x","speed":1}},
    "localVoice":{"referenceAssetId":""},
    "publicVoiceBySpeaker":{"a":"","b":"v"},
    "cloudVoicesByLocale":{"en-US":{"roleVoiceCatalogIds":{"NARRATOR":"n"},"characterVoiceCatalogIds":{"a":""}},
      "en_US":{},"e":{},"zh-Hant":{},"es-419":{},"en-us":{}},
    "speakerOrder":["B","A","B","NARRATOR","",7],
    "deliveryNotesOff":["B","A","B","NARRATOR","",7]}})"));
  ASSERT_TRUE(s.cast);
  const Cast& c = *s.cast;
  std::vector<std::string> speakers;
  for (const auto& [k, v] : c.speechBySpeaker) speakers.push_back(k);
  // Bad entries go one by one and leave their neighbours alone. Speed is judged together with the
  // execution: local passes at 1 but not at 1.2, while kokoro-2.1 passes at 0.5. The capital in
  // "Kokoro" is enough to lose the entry.
  EXPECT_EQ(speakers, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(c.localVoice.referenceAssetId);
  // An empty voice drops the speaker's entry here, while the empty catalog id checked further down
  // keeps its key.
  EXPECT_EQ(c.publicVoiceBySpeaker.size(), 1u);
  std::vector<std::string> locales;
  for (const auto& [k, v] : c.cloudVoicesByLocale) locales.push_back(k);
  // "en_US" and "e" are not accepted as locale keys. Case is not folded, so "en-US" and "en-us"
  // stay two entries, in byte order with the capital first.
  EXPECT_EQ(locales, (std::vector<std::string>{"en-US", "en-us", "es-419", "zh-Hant"}));
  EXPECT_EQ(c.cloudVoicesByLocale.at("en-US").characterVoiceCatalogIds.count("a"), 1u);
  // A repeat keeps its first place, and the empty name and the number 7 are dropped. The two lists
  // start out identical and differ only in NARRATOR, which may have delivery notes off but has no
  // place in the speaker order.
  EXPECT_EQ(c.speakerOrder, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(c.deliveryNotesOff, (std::vector<std::string>{"B", "A", "NARRATOR"}));

  fw::json::Array many;
  for (int i = 0; i < 1500; ++i) many.emplace_back("n" + std::to_string(i));
  Value doc = j(R"({"cast":{}})");
  doc.as_object()->find("cast")->as_object()->insert("speakerOrder", Value(many));
  // A list that is too long is cut, not refused: of 1500 names 1000 stay.
  EXPECT_EQ(normalize_settings(doc).cast->speakerOrder.size(), 1000u);

  EXPECT_TRUE(is_valid_text(std::string(160, 'k'), false, 160));
  EXPECT_FALSE(is_valid_text(std::string(161, 'k'), false, 160));
  // Control characters are refused wherever they stand: the tab here and U+0085, two bytes in
  // UTF-8, on the next line.
  EXPECT_FALSE(is_valid_text("a\tb", true, 160));
  EXPECT_FALSE(is_valid_text("a\xC2\x85", true, 160));
  // Length is counted in UTF-16 units. Eighty letters and one emoji are 81 code points but 82
  // units, one over the limit of 81.
  EXPECT_FALSE(is_valid_text(std::string(80, 'k') + "\xF0\x9F\x98\x80", false, 81)) << "two units outside the BMP";

  // Normalising the written, re-read document changes nothing.
  const Settings again = normalize_settings(parse(write_settings_json(s)));
  EXPECT_EQ(again, s);
}

// Unlike normalising, this check changes nothing and answers only yes or no, so a value that
// normalising would repair, such as a repeated speaker or a volume of 101, makes the whole
// document invalid.
TEST(AudioValidity, Table) {
  // Every case must decode, otherwise the test fails here; a false answer therefore comes from the
  // rules and not from the shape. The && keeps a failed decode from being dereferenced.
  auto valid = [](const std::string& text) {
    auto s = decode_settings(j(text));
    EXPECT_TRUE(s) << text;
    return s && is_valid_settings(*s);
  };
  // Ends inside the open cast object after a comma, so each case adds one member and closes the
  // cast itself. The case with local speed 1.5 names speechBySpeaker again, and its later value
  // replaces the empty one.
  const std::string cast_head = R"({"cast":{"speechBySpeaker":{},"localVoice":{},"localVoiceByCharacter":{},)"
                                R"("cloudVoicesByLocale":{},)";
  // The two checks are not the same set of rules: plain cleanup without extra texts is valid here,
  // yet normalising removes it.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty", R"({"cast":null,"mixByDocumentId":{}})", true},
      {"repeated speaker", cast_head + R"("speakerOrder":["a","a"]},"mixByDocumentId":{}})", false},
      {"narrator in delivery notes", cast_head + R"("deliveryNotesOff":["NARRATOR"]},"mixByDocumentId":{}})", true},
      {"narrator in speaker order", cast_head + R"("speakerOrder":["NARRATOR"]},"mixByDocumentId":{}})", false},
      {"empty public voice", cast_head + R"("publicVoiceBySpeaker":{"a":""}},"mixByDocumentId":{}})", false},
      {"master 150", with_mix(mix_with(R"("masterVolume":150)")), true},
      {"master 150.5", with_mix(mix_with(R"("masterVolume":150.5)")), false},
      {"bgm 101", with_mix(mix_with(R"("bgmVolume":101)")), false},
      {"pan -100", with_mix(mix_with(R"("charPan":{"a":-100})")), true},
      {"gain 2", with_mix(mix_with(R"("blockSettings":{"b":{"gain":2}})")), false},
      {"plain without extra passes", with_mix(mix_with(R"("cleanup":{"standard":"plain"})")), true},
      {"local speed 1.5", cast_head + R"("speechBySpeaker":{"a":{"execution":"local","speed":1.5}}},"mixByDocumentId":{}})",
       false},
      {"filter not an object", R"({"cast":null,"mixByDocumentId":{},"filters":{"f":[]}})", false},
      {"filter key of 25", R"({"cast":null,"mixByDocumentId":{},"filters":{")" + std::string(25, 'f') + R"(":{}}})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.text), c.ok) << c.name;
}

// Drives the operation through whole requests and then looks at the files it left. The root is not
// created by the fixture, so each test starts with no stored document.
class AudioOperationTest : public TempDirTest {
 protected:
  std::string root() const { return path("audio"); }
  // Leaves input out altogether, which a read sent as an object allows.
  Value read_op() { return audio(obj({{"root", root()}, {"operation", "read"}})); }
  // expected is what the caller believes is stored and next is what should take its place; the
  // operation answers conflict when the stored settings differ from expected.
  Value replace_op(const Value& expected, const Value& next) {
    return audio(obj({{"root", root()}, {"operation", "replace"}, {"input", obj({{"expected", expected}, {"next", next}})}}));
  }
  // The empty settings exactly as written, with no newline at the end. Files that cannot be read
  // as JSON are replaced by this text.
  const std::string kDefaultText = "{\n  \"cast\": null,\n  \"mixByDocumentId\": {}\n}";
};

// A request may be an object or an array of three, and the array must carry its null input
// explicitly. A read refuses any input but null, even an empty object, and a replace refuses a
// missing or null one. The root must be absolute, the operation is matched by case, and an unknown
// member is refused.
TEST_F(AudioOperationTest, RequestShapes) {
  struct Case {
    std::string text;
    const char* code;
  } cases[] = {
      {R"({"root":"/nope/a","operation":"read","input":null})", "ok"},
      {R"(["/nope/a","read",null])", "ok"},
      {R"(["/nope/a","read"])", "invalid_input"},
      {R"({"root":"/nope/a","operation":"read","input":{}})", "invalid_input"},
      {R"({"root":"/nope/a","operation":"replace"})", "invalid_input"},
      {R"({"root":"/nope/a","operation":"replace","input":null})", "invalid_input"},
      {R"({"root":"rel","operation":"read"})", "invalid_input"},
      {R"({"root":"/nope/a","operation":"Read"})", "invalid_input"},
      {R"({"root":"/nope/a","operation":"read","x":1})", "invalid_input"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(parse(audio_settings_operation(c.text))), c.code) << c.text;
  struct stat st;
  EXPECT_NE(::stat("/nope", &st), 0) << "a read of an absent document creates nothing";
}

TEST_F(AudioOperationTest, DamagedFilesAreRepairedOnRead) {
  const Value def = value_of(read_op());
  // Reading an absent document answers the defaults without creating even the directory.
  EXPECT_FALSE(exists("audio"));
  // What decides on a rewrite is the content, not the layout. Integers where fractions are stored
  // cause one although the values are equal, while two byte order marks, odd spacing and swapped
  // members are left byte for byte as they were.
  struct Case {
    const char* name;
    std::string stored;
    std::string after;
  } cases[] = {
      {"not json", "not json", kDefaultText},
      {"not utf-8", "\xFF\xFE", kDefaultText},
      {"integer where a float is stored",
       std::string(R"({"cast":null,"mixByDocumentId":{"d":)") + kMix + "}}",
       "{\n  \"cast\": null,\n  \"mixByDocumentId\": {\n    \"d\": {\n      \"charVolume\": {},\n"
       "      \"charPan\": {},\n      \"bgmVolume\": 60.0,\n      \"ducking\": true,\n      \"muted\": {},\n"
       "      \"solo\": {},\n      \"masterVolume\": 100.0,\n      \"gapSec\": 0.3,\n      \"blockSettings\": {},\n"
       "      \"loudnessTarget\": \"podcast\",\n      \"format\": \"m4a\"\n    }\n  }\n}"},
      {"settled with byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"mixByDocumentId\":{}, \"cast\":null}",
       "\xEF\xBB\xBF\xEF\xBB\xBF{\"mixByDocumentId\":{}, \"cast\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("audio/.audio-settings.json", c.stored);
    EXPECT_EQ(code_of(read_op()), "ok");
    EXPECT_EQ(read("audio/.audio-settings.json"), c.after);
    // The second read gets the repaired file as its input, so it shows that the written text is
    // itself settled.
    EXPECT_EQ(code_of(read_op()), "ok");
    EXPECT_EQ(read("audio/.audio-settings.json"), c.after) << "a settled file is not written again";
  }
  // Blanks alone are not JSON and would be repaired like the first case, so the error here comes
  // from the size. The limit is 2000000 bytes inclusive: the next file, "{}" and 1999998 blanks,
  // is exactly that long and is accepted.
  write("audio/.audio-settings.json", std::string(2000001, ' '));
  EXPECT_EQ(code_of(read_op()), "project_file_damaged");
  write("audio/.audio-settings.json", "{}" + std::string(2000000 - 2, ' '));
  EXPECT_EQ(code_of(read_op()), "ok");
  EXPECT_EQ(value_of(read_op()), def);
}

TEST_F(AudioOperationTest, ReplaceThenStaleReplaceConflicts) {
  // No file exists yet, so the first replace below shows that the defaults read from an absent
  // document are a valid expected value.
  const Value def = value_of(read_op());
  const Value next = j(with_mix(mix_with(R"("cleanup":{"standard":"plain"})")));
  const Value stored = replace_op(def, next);
  ASSERT_EQ(code_of(stored), "ok");
  EXPECT_EQ(value_of(stored).get("mixByDocumentId")->get("d")->get("cleanup"), nullptr)
      << "a plain cleanup without extra texts is normalised away";
  const std::string text = read("audio/.audio-settings.json");
  // The defaults are no longer what is stored. The text was read before this call, so the
  // comparison after it shows that a conflict leaves the file untouched.
  EXPECT_EQ(code_of(replace_op(def, def)), "conflict");
  EXPECT_EQ(read("audio/.audio-settings.json"), text);

  // Member order and 1 against 1.0 in record members do not conflict; inside filters they do.
  const Value reordered = j(R"({"mixByDocumentId":{"d":{"format":"m4a","loudnessTarget":"podcast","blockSettings":{},)"
                            R"("gapSec":0.3,"masterVolume":100.0,"solo":{},"muted":{},"ducking":true,"bgmVolume":60,)"
                            R"("charPan":{},"charVolume":{}}},"cast":null})");
  const Value with_filter = j(R"({"cast":null,"mixByDocumentId":{},"filters":{"f":{"n":1}}})");
  // Accepted although it has no cleanup, because the stored document lost its own when it was
  // normalised.
  ASSERT_EQ(code_of(replace_op(reordered, with_filter)), "ok");
  EXPECT_EQ(code_of(replace_op(j(R"({"cast":null,"mixByDocumentId":{},"filters":{"f":{"n":1.0}}})"), def)), "conflict");
  // Also puts the defaults back, which the oversized replace below needs as its expected value;
  // otherwise it could end in a conflict before showing how size is handled.
  EXPECT_EQ(code_of(replace_op(with_filter, def)), "ok");

  // The string alone has 2000000 characters, so with the JSON around it the document is over the
  // limit. On a replace this is the caller's bad input, not a damaged file.
  std::string big = R"({"cast":null,"mixByDocumentId":{},"filters":{"f":{"x":")" + std::string(2000000, 'a') + "\"}}}";
  EXPECT_EQ(code_of(replace_op(def, j(big))), "invalid_input");
  // Looks for leftovers after successful, conflicting and refused replaces alike.
  const auto names = fw::fs::list_dir(fw::fs::open_dir(root(), {}, false)->get()).value();
  for (const auto& name : names) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

TEST_F(AudioOperationTest, PlantedLinksAndLockFiles) {
  const Value def = value_of(read_op());
  // Stores a good document first, so that the link planted below points at content that would pass
  // if it were followed.
  ASSERT_EQ(code_of(replace_op(def, def)), "ok");
  ASSERT_EQ(::rename(path("audio/.audio-settings.json").c_str(), path("real.json").c_str()), 0);
  ASSERT_EQ(::symlink(path("real.json").c_str(), path("audio/.audio-settings.json").c_str()), 0);
  // The target is intact, so it is the link itself that is refused. The link is removed
  // afterwards, so that the later errors can only come from the lock.
  EXPECT_EQ(code_of(read_op()), "project_file_damaged");
  ::unlink(path("audio/.audio-settings.json").c_str());

  ::unlink(path("audio/.audio-settings.lock").c_str());
  // Nothing exists at the target: the lock must not be created through a link.
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("audio/.audio-settings.lock").c_str()), 0);
  EXPECT_EQ(code_of(replace_op(def, def)), "project_file_damaged");
  ::unlink(path("audio/.audio-settings.lock").c_str());
  ::close(::open(path("audio/.audio-settings.lock").c_str(), O_CREAT | O_WRONLY, 0600));
  // A second name for the same file raises its link count to 2, which is refused like a symbolic
  // link even though the lock is a regular file.
  ASSERT_EQ(::link(path("audio/.audio-settings.lock").c_str(), path("lock-2").c_str()), 0);
  EXPECT_EQ(code_of(replace_op(def, def)), "project_file_damaged");
  ::unlink(path("lock-2").c_str());
  ::unlink(path("audio/.audio-settings.lock").c_str());
  ::mkdir(path("audio/.audio-settings.lock").c_str(), 0700);
  // A directory in the lock's place gives a different code from the links above.
  EXPECT_EQ(code_of(replace_op(def, def)), "write_failed");
}

}  // namespace
}  // namespace library::test
