// The session family's request reader: the 26 operations and their input records read from
// request text exactly as the host sends it, with the refusal messages the host shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_session/session_requests.h"
#include "modules.h"
#include "request/request.h"

namespace data::agent_session {
namespace {

// Feeds request text to the decoder and checks either the typed action that comes out or the exact
// wording of the refusal. `decode_input` wraps an input in an action, `decode_action` wraps that
// in a complete request, and both outcomes land in one `Decoded`. No session store is opened, so
// the tests cover reading only, not what the operations do. The tables compare whole messages, so
// renaming a record, a field or an operation, or changing the order in which names are listed,
// shows up here.
struct Decoded {
  std::optional<Action> action;
  std::string error;  // the message without its position suffix
  std::string code;
};

// `install_modules` runs ahead of every decode, so it has to bear being called many times in one
// process.
Decoded decode_action(const std::string& action_json) {
  install_modules();
  // Everything around the action is valid and fixed, so a refusal can be put down to the action
  // under test.
  std::string text = R"({"scope":{"kind":"application","profileRoot":"/tmp/x"},"command":{"operation":"session","action":)" +
                     action_json + "}}";
  auto request = request::decode_request(text);
  Decoded out;
  if (!request) {
    out.code = request.error().error_code;
    std::string message = request.error().message.value_or("");
    // Searches from the end, so only the last " at line " is cut and the same words inside a
    // quoted value would survive. A message without a position is kept whole.
    auto at = message.rfind(" at line ");
    out.error = at == std::string::npos ? message : message.substr(0, at);
    return out;
  }
  // `get` gives a pointer into the request, which ends with this function, so the action is copied
  // out before returning.
  const Action* action = request->command.action()->get<Action>();
  EXPECT_NE(action, nullptr);
  if (action) out.action = *action;
  return out;
}

// `input` is pasted in as raw JSON, so arrays, bare values and malformed records can be tried as
// easily as objects.
Decoded decode_input(const std::string& operation, const std::string& input) {
  return decode_action(R"({"operation":")" + operation + R"(","input":)" + input + "}");
}

// One valid input per operation with a record, keys in declaration order (so the values in
// order are also the positional form), with the record's name and field count.
struct RecordCase {
  const char* operation;
  // The text that follows "expected" in the refusal of a short array, so it has to match the
  // decoder's wording letter for letter.
  const char* record;
  const char* input;
};

// Two different records are called ReadInput: the one for `read` has 4 elements, the one for
// `sdkRead` has 2. Others are shared, such as DigestsInput by `digests` and `deleteMany`, and
// SessionInput by `memoryRead` and `runRelease`. A new field must be added to the input here at
// its declared place, or the positional form will put values into the wrong fields.
const RecordCase kRecords[] = {
    {"create", "struct CreateInput with 5 elements",
     R"({"title":"t","referenceMode":"selected","referenceWorkIds":["a"],"contextJson":"{}","now":1})"},
    {"digests", "struct DigestsInput with 1 element", R"({"sessionIds":["s"]})"},
    {"read", "struct ReadInput with 4 elements",
     R"({"sessionId":"s","before":{"startedAtMs":1,"turnId":"t","transcriptIndex":2},"captureGuard":true,"now":1})"},
    {"recoverRead", "struct RecoverReadInput with 2 elements",
     R"({"read":{"sessionId":"s","before":null,"captureGuard":null,"now":1},"expectedRead":{"a":1}})"},
    {"memoryRead", "struct SessionInput with 1 element", R"({"sessionId":"s"})"},
    {"update", "struct UpdateInput with 6 elements",
     R"({"sessionId":"s","title":"t","referenceMode":"automatic","referenceWorkIds":[],"expectedRead":null,"now":1})"},
    {"bindTab", "struct BindInput with 3 elements", R"({"sessionId":"s","contextJson":"{}","now":1})"},
    {"deleteMany", "struct DigestsInput with 1 element", R"({"sessionIds":[]})"},
    {"composerSave", "struct ComposerSaveInput with 3 elements", R"({"sessionId":"s","draft":{"prompt":"p"},"now":1})"},
    {"composerDelete", "struct TimedSessionInput with 2 elements", R"({"sessionId":"s","now":1})"},
    {"continuationRead", "struct ContinuationInput with 2 elements", R"({"sessionId":"s","excludedRequestId":"r"})"},
    {"turnBegin", "struct BeginInput with 7 elements",
     R"({"sessionId":"s","requestId":"r","body":{},"consumedComposerDraft":null,"keepComposerDraft":true,"expectedPaused":[],"now":1})"},
    {"pausedTurnsRead", "struct PausedReadInput with 2 elements", R"({"sessionId":"s","requestId":"r"})"},
    {"turnClosePaused", "struct ClosePausedInput with 4 elements",
     R"({"sessionId":"s","requestId":"r","now":1,"expectedPaused":[]})"},
    {"turnCheckpoint", "struct CheckpointInput with 9 elements",
     R"({"sessionId":"s","requestId":"r","startInput":{},"sdkState":"x","runtimeState":{},"transcript":{"length":1,"changes":[{"position":0,"entry":{}}]},"modelCalls":1,"toolCalls":2,"now":3})"},
    {"turnPause", "struct PauseInput with 12 elements",
     R"({"sessionId":"s","requestId":"r","startInput":{},"sdkState":"x","runtimeState":{},"reason":"needs_input","message":"m","transcript":[{}],"checkpoint":null,"modelCalls":1,"toolCalls":2,"now":3})"},
    {"turnResume", "struct ResumeInput with 8 elements",
     R"({"sessionId":"s","requestId":"r","action":"approve","message":"m","executionPreference":"p","executionEffort":"e","expectedPaused":[],"now":1})"},
    {"turnFinish", "struct FinishInput with 15 elements",
     R"({"sessionId":"s","requestId":"r","response":"a","summary":"b","sessionMemory":"c","terminalItems":[{}],"replaceHistory":false,"status":"completed","errorCode":"e","budgetReason":"model_calls","transcript":[],"checkpoint":{},"modelCalls":1,"toolCalls":2,"now":3})"},
    {"runCheckpointRead", "struct RunInput with 2 elements", R"({"sessionId":"s","requestId":"r"})"},
    {"runRelease", "struct SessionInput with 1 element", R"({"sessionId":"s"})"},
    {"sdkRead", "struct ReadInput with 2 elements", R"({"sessionId":"s","limit":5})"},
    {"sdkWrite", "struct WriteInput with 3 elements",
     R"({"sessionId":"s","requestId":"r","action":{"type":"transaction","operationId":"o","transaction":{"type":"replace_suffix","expectedSuffix":[1],"replacement":[2]},"expectedItems":[]}})"},
    {"forkSourceRead", "struct ForkSourceInput with 2 elements", R"({"sessionId":"s","turnId":"t"})"},
    {"forkPublish", "struct ForkInput with 6 elements",
     R"({"sessionId":"s","turnId":"t","title":"x","history":[],"expectedSourceHash":"h","now":1})"},
};

// The values of an object written in declaration order, as the positional array.
std::string positional_form(const std::string& object_text) {
  // Relies on the parser keeping members in the order written. {"sessionId":"s","now":1} becomes
  // ["s",1]; nested records stay objects, because only the top level is converted.
  auto value = json::parse(object_text);
  EXPECT_TRUE(value.has_value());
  json::Array values;
  for (const auto& member : *value->as_object()) values.push_back(member.value);
  return json::Value(std::move(values)).dump();
}

TEST(SessionRequests, EveryRecordDecodesInBothFormsAndNamesItsLength) {
  // 26 operations less `list` and `healthInspect`, which have no input record. An operation
  // dropped from the table by mistake would fail here.
  ASSERT_EQ(std::size(kRecords), 24u);
  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.operation);
    Decoded object = decode_input(c.operation, c.input);
    // ASSERT and not EXPECT, because the next lines look into the optional.
    ASSERT_TRUE(object.action) << object.error;
    EXPECT_EQ(object.action->name(), c.operation);
    Decoded positional = decode_input(c.operation, positional_form(c.input));
    ASSERT_TRUE(positional.action) << positional.error;
    // Compares the operation and not the values; that both forms are accepted is the point here.
    EXPECT_EQ(positional.action->op(), object.action->op());
    // A short array names the elements found and the record with its field count.
    Decoded empty = decode_input(c.operation, "[]");
    EXPECT_EQ(empty.code, "local_data_invalid_request");
    // An empty array is a positional record with nothing in it, so the message counts 0 elements.
    // It does not name a missing field, as an incomplete object would.
    EXPECT_EQ(empty.error, std::string("invalid length 0, expected ") + c.record);
  }
}

// The input is read from left to right and the first problem is the one reported.
// {"title":"a","title":7} is a duplicate field before it is a wrong type, and an unknown `x` is
// named although `now` is missing too.
TEST(SessionRequests, RefusalsCarryTheReadersMessage) {
  struct Case {
    const char* operation;
    // Leaving the key out differs from sending null: `list` accepts both, while `read` without the
    // key is refused for the missing `input`.
    const char* input;  // nullptr: no "input" key
    const char* error;  // "" when the input decodes
  };
  // A field that takes any JSON value accepts null but must be present, as `expectedPaused` shows.
  // `keepComposerDraft` is the other way round: it may be left out but not be null. Integers are
  // judged by how they are written, so 1.0 and 1e3 are refused although they are whole, and 1e3 is
  // reported as `1000.0`. The positional form needs every element, even one that may be null, and
  // too many elements get a different message from too few.
  const Case cases[] = {
      // Operations without a record.
      {"list", nullptr, ""},
      {"list", "null", ""},
      {"list", "{}", "invalid type: map, expected unit variant Action::List"},
      {"healthInspect", "[]", "invalid type: sequence, expected unit variant Action::HealthInspect"},
      {"read", nullptr, "missing field `input`"},
      // Integers: the i64 range, no fraction or exponent.
      {"composerDelete", R"({"sessionId":"s","now":-1})", ""},
      {"composerDelete", R"({"sessionId":"s","now":-9223372036854775808})", ""},
      {"composerDelete", R"({"sessionId":"s","now":9223372036854775807})", ""},
      {"composerDelete", R"({"sessionId":"s","now":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"composerDelete", R"({"sessionId":"s","now":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {"composerDelete", R"({"sessionId":"s","now":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {"composerDelete", R"({"sessionId":"s","now":"1"})", "invalid type: string \"1\", expected i64"},
      // usize: from 0 up.
      {"turnCheckpoint",
       R"({"sessionId":"s","requestId":"r","runtimeState":{},"transcript":{"length":-1,"changes":[]},"modelCalls":0,"toolCalls":0,"now":0})",
       "invalid value: integer `-1`, expected usize"},
      {"turnCheckpoint",
       R"({"sessionId":"s","requestId":"r","runtimeState":{},"transcript":{"length":0,"changes":[],"x":1},"modelCalls":0,"toolCalls":0,"now":0})",
       "unknown field `x`, expected `length` or `changes`"},
      // Defaults, required JSON values, optional fields given as null.
      {"turnBegin", R"({"sessionId":"s","requestId":"r","body":null,"expectedPaused":null,"now":1})", ""},
      {"turnBegin", R"({"sessionId":"s","requestId":"r","body":null,"keepComposerDraft":"true","expectedPaused":null,"now":1})",
       "invalid type: string \"true\", expected a boolean"},
      {"turnBegin", R"({"sessionId":"s","requestId":"r","body":null,"keepComposerDraft":null,"expectedPaused":null,"now":1})",
       "invalid type: null, expected a boolean"},
      {"turnBegin", R"({"sessionId":"s","requestId":"r","body":null,"now":1})", "missing field `expectedPaused`"},
      {"turnBegin", R"(["s","r",null,null])", "invalid length 4, expected struct BeginInput with 7 elements"},
      {"update", R"({"sessionId":"s","expectedRead":null,"now":1})", ""},
      {"create", R"({"title":"t","referenceMode":"automatic","referenceWorkIds":[],"contextJson":null,"now":1})", ""},
      {"turnClosePaused", R"({"sessionId":"s","now":1,"expectedPaused":null})", ""},
      // Keys.
      {"memoryRead", R"({"sessionId":"s","x":1})", "unknown field `x`, expected `sessionId`"},
      {"composerDelete", R"({"sessionId":"s","x":1})", "unknown field `x`, expected `sessionId` or `now`"},
      {"create", R"({"title":"a","title":7})", "duplicate field `title`"},
      {"create", R"({"now":"x","referenceMode":"automatic"})", "invalid type: string \"x\", expected i64"},
      {"create", R"({"title":"a","referenceMode":"automatic","now":1})", "missing field `referenceWorkIds`"},
      // Positional form.
      {"composerDelete", R"(["s",1])", ""},
      {"composerDelete", R"(["s"])", "invalid length 1, expected struct TimedSessionInput with 2 elements"},
      {"composerDelete", R"(["s",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {"memoryRead", R"("s")", "invalid type: string \"s\", expected struct SessionInput"},
      // Lists.
      {"digests", R"({"sessionIds":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"digests", R"({"sessionIds":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"turnFinish",
       R"({"sessionId":"s","requestId":"r","replaceHistory":true,"status":"completed","transcript":{},"checkpoint":null,"modelCalls":0,"toolCalls":0,"now":0})",
       "invalid type: map, expected a sequence"},
      // Nested records.
      {"recoverRead", R"({"read":{"sessionId":"s"},"expectedRead":null})", "missing field `now`"},
      {"read", R"({"sessionId":"s","before":{"startedAtMs":1},"now":1})", "missing field `turnId`"},
      {"sdkWrite", R"({"sessionId":"s","action":{"items":[]}})", "missing field `type`"},
      {"sdkWrite", R"({"sessionId":"s","action":{"type":"push"}})",
       "unknown variant `push`, expected one of `append`, `replaceAll`, `pop`, `clear`, `replaceFunctionCalls`, "
       "`transaction`, `rollbackPending`"},
      {"sdkWrite", R"({"sessionId":"s","action":{"type":"append","items":[],"extra":1}})",
       "unknown field `extra`, expected `items`"},
      {"sdkWrite", R"({"sessionId":"s","action":{"type":"clear"}})", ""},
      {"sdkWrite", R"({"sessionId":"s","action":{"type":"replaceFunctionCalls","mutations":[{"callId":"c"}],"expectedItems":[]}})",
       "missing field `replacement`"},
      {"sdkWrite", R"({"sessionId":"s","action":{"type":"transaction","operationId":"o","transaction":{"type":"undo"}}})",
       "unknown variant `undo`, expected `append_items` or `replace_suffix`"},
      {"sdkRead", R"({"sessionId":"s","limit":null})", ""},
      {"sdkRead", R"(["s"])", "invalid length 1, expected struct ReadInput with 2 elements"},
  };
  for (const Case& c : cases) {
    std::string operation = c.operation;
    // The two forms differ only in the `input` key, which is left out altogether when the case has
    // none.
    std::string action = c.input ? R"({"operation":")" + operation + R"(","input":)" + c.input + "}"
                                 : R"({"operation":")" + operation + R"("})";
    SCOPED_TRACE(action);
    Decoded d = decode_action(action);
    // An empty string marks a case that must decode; its first character is then the terminator.
    if (*c.error == '\0') {
      EXPECT_TRUE(d.action) << d.error;
    } else {
      // All refusals share this code, so only the message can tell a caller what was wrong.
      EXPECT_EQ(d.code, "local_data_invalid_request");
      EXPECT_EQ(d.error, c.error);
    }
  }
}

TEST(SessionRequests, UnknownOperationListsAllNames) {
  // The order of the names is also the order of the variant numbers used in ActionEnvelopeForms:
  // `create` is 0, `list` 1, `digests` 2 and `read` 3. Inserting a name in the middle would shift
  // the numbers after it.
  EXPECT_EQ(decode_input("sessionId", "{}").error,
            "unknown variant `sessionId`, expected one of `create`, `list`, `digests`, `read`, `recoverRead`, "
            "`memoryRead`, `update`, `bindTab`, `deleteMany`, `composerSave`, `composerDelete`, "
            "`continuationRead`, `turnBegin`, `pausedTurnsRead`, `turnClosePaused`, `turnCheckpoint`, "
            "`turnPause`, `turnResume`, `turnFinish`, `runCheckpointRead`, `runRelease`, `sdkRead`, `sdkWrite`, "
            "`forkSourceRead`, `forkPublish`, `healthInspect`");
}

TEST(SessionRequests, DecodedValuesReachTheStoreUnchanged) {
  Decoded begin = decode_input("turnBegin", R"({"sessionId":"s","requestId":"r","body":{"b":[1,2.5]},"expectedPaused":null,"now":-1})");
  ASSERT_TRUE(begin.action);
  const BeginInput& input = begin.action->input<Op::TurnBegin>();
  // `keepComposerDraft` was left out of the request, and the draft is then not kept.
  EXPECT_FALSE(input.keep_draft());
  // The null arrives as a JSON null in a field that is present, which the code behind can still
  // tell from a list.
  EXPECT_TRUE(input.expected_paused.is_null());
  EXPECT_EQ(input.body.dump(), R"({"b":[1,2.5]})");
  // The reader sets no lower bound for times, so a negative one passes through as it is.
  EXPECT_EQ(input.now, -1);

  // `title` is null while the two reference fields are left out. All three end up empty, so the
  // record no longer shows which of the two the host sent.
  Decoded update = decode_input("update", R"({"sessionId":"s","title":null,"expectedRead":{"x":1},"now":5})");
  ASSERT_TRUE(update.action);
  const UpdateInput& u = update.action->input<Op::Update>();
  EXPECT_FALSE(u.title);
  EXPECT_FALSE(u.reference_mode);
  EXPECT_FALSE(u.reference_work_ids);

  // The same record serves two operations; the index tells them apart.
  Decoded deletes = decode_input("deleteMany", R"({"sessionIds":["a","b"]})");
  ASSERT_TRUE(deletes.action);
  // `digests` uses the same record, so the type of the input alone would not say whether sessions
  // are to be read or deleted.
  EXPECT_EQ(deletes.action->op(), Op::DeleteMany);
  EXPECT_EQ(deletes.action->input<Op::DeleteMany>().session_ids, (std::vector<std::string>{"a", "b"}));
}

// The envelope is the pair of operation and input around each record. It accepts more forms than
// the host's usual object, and these cases fix which ones.
TEST(SessionRequests, ActionEnvelopeForms) {
  const std::string read_input = R"({"sessionId":"s","now":1})";
  struct Case {
    std::string action;
    std::string error;  // "" when it decodes as `read` (or list)
  };
  // The keys may come in either order, and the pair may be an array. The operation may be its
  // name, a map with that name as its single key and null or {} as value, or, in the array form,
  // its number: 3 selects `read`, and 26 is one past the last. Unlike a record, the envelope
  // reports an extra key as an invalid value. The repeated `operation` is refused before the empty
  // input could be faulted for its missing fields.
  const Case cases[] = {
      {R"({"input":)" + read_input + R"(,"operation":"read"})", ""},
      {R"({"operation":{"read":null},"input":)" + read_input + "}", ""},
      {R"({"operation":{"read":{}},"input":)" + read_input + "}", ""},
      {R"({"operation":{"read":1},"input":)" + read_input + "}", "invalid type: integer `1`, expected unit"},
      {R"({"operation":{},"input":)" + read_input + "}", "invalid value: map, expected map with a single key"},
      {R"({"operation":3,"input":)" + read_input + "}", "invalid type: integer `3`, expected string or map"},
      {R"(["read",)" + read_input + "]", ""},
      {R"([3,)" + read_input + "]", ""},
      {R"([26,)" + read_input + "]", "invalid value: integer `26`, expected variant index 0 <= i < 26"},
      {R"(["read"])", "invalid length 1, expected adjacently tagged enum Action"},
      {R"({"operation":"read","input":)" + read_input + R"(,"extra":1})",
       "invalid value: string \"extra\", expected \"operation\" or \"input\""},
      {R"({"operation":"read","operation":"read","input":{}})", "duplicate field `operation`"},
      {R"({"input":{}})", "missing field `operation`"},
      {R"("read")", "invalid type: string \"read\", expected adjacently tagged enum Action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Decoded d = decode_action(c.action);
    if (c.error.empty()) {
      // Stops the test here when nothing was decoded, because the following checks read from the
      // action.
      ASSERT_TRUE(d.action) << d.error;
      EXPECT_EQ(d.action->op(), Op::Read);
      // The id also shows that the input reached the record, which matters most where it stands
      // before the operation in the text.
      EXPECT_EQ(d.action->input<Op::Read>().session_id, "s");
    } else {
      EXPECT_EQ(d.error, c.error);
    }
  }
}

}  // namespace
}  // namespace data::agent_session
