/*
 * Checks how request text becomes a typed Request, which texts are refused with which exact
 * message and position, and how the record and union decoders underneath behave when used on their
 * own. The request tests go through two helpers, one that expects success and hands back the value
 * and one that hands back the refusal message. Further down the tests declare small types with a
 * JSON shape and run them through the decoders directly, and the last one writes such types back
 * to JSON. Family decoders are registered outside any single request, so the test that installs
 * one takes it out again, because others rely on that family staying generic.
 */
#include <gtest/gtest.h>

#include "decode/alternatives.h"
#include "decode/decode.h"
#include "decode/encode.h"
#include "request/request.h"

namespace data::request {
namespace {

// Returns the message so that a table of cases can compare plain text. Accepted input gives
// "<decoded>", which fails such a comparison readably and doubles as the expected answer where a
// text should pass. Each refusal is also checked here for the shared error code and for having no
// details.
std::string refusal(std::string_view text) {
  auto r = decode_request(text);
  if (r) return "<decoded>";
  EXPECT_EQ(r.error().error_code, "local_data_invalid_request");
  EXPECT_FALSE(r.error().details.has_value());
  return r.error().message.value_or("<no message>");
}

// ASSERT cannot be used in a function that returns a value, so a failure is recorded with the text
// and its message, and an empty Request goes back to the caller.
Request decoded(std::string_view text) {
  auto r = decode_request(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message.value_or(""));
  return r ? std::move(*r) : Request{};
}

TEST(RequestDecode, AcceptedForms) {
  Request a = decoded(R"({"command": {"operation": "closeAll"}})");
  EXPECT_FALSE(a.scope);
  EXPECT_TRUE(std::holds_alternative<Command::CloseAll>(a.command.value));

  // A null scope means the same as a scope left out.
  Request b = decoded(R"({"scope": null, "command": {"operation": "closeAll"}})");
  EXPECT_FALSE(b.scope);

  // Close takes no fields, and in the object form an unknown key beside the operation is let
  // through. The array form is stricter: ["close", 1] is among the refusals below.
  Request c = decoded(R"({"command": {"operation": "close", "force": true}})");
  EXPECT_TRUE(std::holds_alternative<Command::Close>(c.command.value));

  // createIfMissing may be left out and is then false, but an explicit null for it is refused.
  Request d = decoded(R"({"command": {"operation": "open"}})");
  ASSERT_TRUE(std::holds_alternative<Command::Open>(d.command.value));
  EXPECT_FALSE(std::get<Command::Open>(d.command.value).create_if_missing);

  Request e = decoded(
      R"({"scope": {"databasePath": "/p/novel.sqlite", "kind": "project"}, "command": {"operation": "open", "createIfMissing": true}})");
  ASSERT_TRUE(e.scope);
  EXPECT_EQ(std::get<DataScope::Project>(e.scope->value).database_path, "/p/novel.sqlite");
  EXPECT_TRUE(std::get<Command::Open>(e.command.value).create_if_missing);

  // Three ways to say that there is no embedding and no table name: keys left out, a null, and the
  // array form. In the array both places have to be filled with null, since a shorter one is
  // refused for its length.
  for (const char* text : {R"({"scope": {"kind": "vectors", "directory": "/v"}, "command": ["closeAll"]})",
                           R"({"scope": {"kind": "vectors", "directory": "/v", "embedding": null}, "command": ["closeAll"]})",
                           R"({"scope": ["vectors", "/v", null, null], "command": ["closeAll"]})"}) {
    Request v = decoded(text);
    ASSERT_TRUE(v.scope) << text;
    const auto& vec = std::get<DataScope::Vectors>(v.scope->value);
    EXPECT_EQ(vec.directory, "/v");
    EXPECT_FALSE(vec.embedding);
    EXPECT_FALSE(vec.table_name);
  }

  Request f = decoded(
      R"({"scope": {"kind": "vectors", "directory": "/v", "embedding": {"model": "m", "dim": 384}, "tableName": "t"}, "command": {"operation": "open"}})");
  const auto& vec = std::get<DataScope::Vectors>(f.scope->value);
  // The optional is compared with a plain value, so an absent embedding would fail here too.
  EXPECT_EQ(vec.embedding, (EmbeddingSpace{"m", 384}));
  EXPECT_EQ(vec.table_name, "t");

  // In the array form the tag comes first and the fields follow in their declared order.
  Request g = decoded(R"({"scope": ["project", "/p/novel.sqlite"], "command": ["open", true]})");
  EXPECT_EQ(std::get<DataScope::Project>(g.scope->value).database_path, "/p/novel.sqlite");
  EXPECT_TRUE(std::get<Command::Open>(g.command.value).create_if_missing);

  // The request itself may be an array as well, scope first and then command. The scope has to be
  // written as null there, because both elements are required.
  Request h = decoded(R"([null, ["closeAll"]])");
  EXPECT_FALSE(h.scope);
  EXPECT_TRUE(std::holds_alternative<Command::CloseAll>(h.command.value));

  // Paths are taken unchanged; checks come later.
  Request i = decoded(R"({"scope": {"kind": "models", "resourceRoot": ""}, "command": {"operation": "open"}} )"
                      "\n\t ");
  // An empty root is accepted as it stands, and the space, newline and tab after the closing brace
  // do not count as trailing characters.
  EXPECT_EQ(std::get<DataScope::Models>(i.scope->value).resource_root, "");
  Request j = decoded(R"({"scope": {"kind": "application", "profileRoot": "rel"}, "command": ["open"]})");
  EXPECT_EQ(std::get<DataScope::Application>(j.scope->value).profile_root, "rel");
  Request k = decoded(R"({"scope": {"kind": "diagnostics", "profileRoot": "/d"}, "command": ["open"]})");
  EXPECT_EQ(std::get<DataScope::Diagnostics>(k.scope->value).profile_root, "/d");
  // The embedding has an array form of its own, model first and then dim.
  Request l = decoded(R"({"scope": {"kind": "vectors", "directory": "/v", "embedding": ["m", 3]}, "command": ["open"]})");
  EXPECT_EQ(std::get<DataScope::Vectors>(l.scope->value).embedding, (EmbeddingSpace{"m", 3}));
}

// Columns count from 1 and name the last character read, so the text 5 is refused at column 1 and
// null at column 4; empty text gives column 0, and a newline starts the count again. Scope fields
// are checked once the whole scope object has been read: in {"scope": {"kind": "project",
// "databasePath": 5} the 5 stands at column 47, but the refusal names 48, the brace that closes
// the scope. A wrong or repeated kind is refused on the spot.
TEST(RequestDecode, Refusals) {
  // Lengths in the messages depend on the form. For a scope or command array the tag is not
  // counted, so ["vectors", "/v"] has length 1 of 3. For a family action it is, so ["summary"] has
  // length 1 of 2.
  struct Case {
    const char* text;
    // Compared in full, position included, so a change in wording or in the moment of a check
    // shows up here.
    const char* message;
  } cases[] = {
      // Envelope.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Request at line 1 column 3"},
      {"null", "invalid type: null, expected struct Request at line 1 column 4"},
      {R"({"Scope": 1, "command": {"operation": "close"}})",
       "unknown field `Scope`, expected `scope` or `command` at line 1 column 8"},
      {R"({"scope": null, "scope": null})", "duplicate field `scope` at line 1 column 23"},
      {R"({"command": ["close"], "command": ["close"]})", "duplicate field `command` at line 1 column 32"},
      {R"({"scope": null})", "missing field `command` at line 1 column 15"},
      {R"({"scope": {"kind": "project", "databasePath": "/p"}})", "missing field `command` at line 1 column 52"},
      {R"({"command": null})", "invalid type: null, expected internally tagged enum Command at line 1 column 16"},
      {R"({"command": 7})", "invalid type: integer `7`, expected internally tagged enum Command at line 1 column 13"},
      {R"([null])", "invalid length 1, expected struct Request with 2 elements at line 1 column 6"},
      {R"([])", "invalid length 0, expected struct Request with 2 elements at line 1 column 2"},
      {R"([null, ["close"], 1])", "trailing characters at line 1 column 19"},
      {R"({"command": ["close"]} {})", "trailing characters at line 1 column 24"},
      {R"({"command": ["close"]}x)", "trailing characters at line 1 column 23"},
      {R"({"command": ["close"])", "EOF while parsing an object at line 1 column 21"},
      {R"({"command": ["close"],})", "trailing comma at line 1 column 23"},
      {"{\"command\": [\"clo\tse\"]}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      // Scope tag.
      {R"({"scope": {"kind": "Project", "databasePath": "/p"}, "command": ["close"]})",
       "unknown variant `Project`, expected one of `project`, `application`, `models`, `diagnostics`, `vectors` at line 1 column 28"},
      {R"({"scope": {"kind": "project", "kind": "project", "databasePath": "/p"}, "command": ["close"]})",
       "duplicate field `kind` at line 1 column 36"},
      {R"({"scope": {"kind": 0, "databasePath": "/p"}, "command": ["close"]})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 20"},
      {R"({"scope": {"databasePath": "/p"}, "command": ["close"]})", "missing field `kind` at line 1 column 32"},
      {R"({"scope": [], "command": ["close"]})", "missing field `kind` at line 1 column 12"},
      {R"({"scope": 5, "command": ["close"]})",
       "invalid type: integer `5`, expected internally tagged enum DataScope at line 1 column 11"},
      {R"({"scope": "project", "command": ["close"]})",
       "invalid type: string \"project\", expected internally tagged enum DataScope at line 1 column 19"},
      // Scope fields: detected at the end of the scope object.
      {R"({"scope": {"kind": "project", "databasePath": "/p/novel.sqlite", "root": "/p"}, "command": ["close"]})",
       "unknown field `root`, expected `databasePath` at line 1 column 78"},
      {R"({"scope": {"kind": "project"}, "command": ["close"]})", "missing field `databasePath` at line 1 column 29"},
      {R"({"scope": {"kind": "project", "databasePath": 5}, "command": ["close"]})",
       "invalid type: integer `5`, expected path string at line 1 column 48"},
      {R"({"scope": {"kind": "project", "databasePath": "/a", "databasePath": "/b"}, "command": ["close"]})",
       "duplicate field `databasePath` at line 1 column 73"},
      {R"({"scope": ["vectors", "/v"], "command": ["close"]})",
       "invalid length 1, expected struct variant DataScope::Vectors with 3 elements at line 1 column 27"},
      {R"({"scope": ["project", "/p", 1], "command": ["close"]})",
       "invalid length 2, expected 1 element in sequence at line 1 column 30"},
      {R"({"scope": ["project"], "command": ["close"]})",
       "invalid length 0, expected struct variant DataScope::Project with 1 element at line 1 column 21"},
      {R"({"scope": {"kind": "vectors", "directory": "/v", "embedding": {"model": "m", "dim": -1}}, "command": ["close"]})",
       "invalid value: integer `-1`, expected usize at line 1 column 88"},
      {R"({"scope": {"kind": "vectors", "directory": "/v", "embedding": {"model": "m", "dim": 384.0}}, "command": ["close"]})",
       "invalid type: floating point `384.0`, expected usize at line 1 column 91"},
      {R"({"scope": {"kind": "vectors", "directory": "/v", "embedding": {"model": "m"}}, "command": ["close"]})",
       "missing field `dim` at line 1 column 77"},
      {R"({"scope": {"kind": "vectors", "directory": "/v", "embedding": {"model": "m", "dim": 1, "x": 1}}, "command": ["close"]})",
       "unknown field `x`, expected `model` or `dim` at line 1 column 95"},
      {R"({"scope": {"kind": "vectors", "directory": "/v", "embedding": "m"}, "command": ["close"]})",
       "invalid type: string \"m\", expected struct EmbeddingSpace at line 1 column 66"},
      {R"({"scope": {"kind": "vectors", "directory": "/v", "tableName": 1}, "command": ["close"]})",
       "invalid type: integer `1`, expected a string at line 1 column 64"},
      // Command.
      {R"({"command": {"operation": "Open"}})",
       "unknown variant `Open`, expected one of `open`, `close`, `closeAll`, `project`, `session`, `models`, "
       "`diagnostics`, `database`, `source`, `vector` at line 1 column 32"},
      {R"({"command": {}})", "missing field `operation` at line 1 column 14"},
      {R"({"command": {"operation": "open", "createIfMissing": null}})",
       "invalid type: null, expected a boolean at line 1 column 58"},
      {R"({"command": {"operation": "open", "createIfMissing": "yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 59"},
      {R"({"command": ["close", 1]})", "invalid length 1, expected 0 elements in sequence at line 1 column 24"},
      {R"({"command": ["open", true, 1]})", "invalid length 2, expected 1 element in sequence at line 1 column 29"},
      {R"({"command": {"operation": "source"}})", "missing field `action` at line 1 column 35"},
      {R"({"command": ["source"]})",
       "invalid length 0, expected struct variant Command::Source with 1 element at line 1 column 22"},
      {R"({"command": {"operation": "vector", "action": {"operation": "optimize"}, "scope": {}}})",
       "unknown field `scope`, expected `action` at line 1 column 85"},
      {R"({"command": {"operation": "vector", "action": {"operation": "optimize"}, "action": {"operation": "optimize"}}})",
       "duplicate field `action` at line 1 column 109"},
      // Family action framing (no family decoder registered).
      {R"({"command": {"operation": "diagnostics", "action": {"operation": 2, "input": {}}}})",
       "invalid type: integer `2`, expected string or map at line 1 column 81"},
      {R"({"command": {"operation": "diagnostics", "action": {"operation": "summary", "input": {}, "note": 1}}})",
       "invalid value: string \"note\", expected \"operation\" or \"input\" at line 1 column 100"},
      {R"({"command": {"operation": "diagnostics", "action": {"input": {}}}})",
       "missing field `operation` at line 1 column 65"},
      {R"({"command": {"operation": "diagnostics", "action": {"operation": "a", "operation": "b"}}})",
       "duplicate field `operation` at line 1 column 88"},
      {R"({"command": {"operation": "diagnostics", "action": {"input": 1, "input": 2}}})",
       "duplicate field `input` at line 1 column 76"},
      {R"({"command": {"operation": "diagnostics", "action": ["summary"]}})",
       "invalid length 1, expected adjacently tagged enum Action at line 1 column 63"},
      {R"({"command": {"operation": "diagnostics", "action": null}})",
       "invalid type: null, expected adjacently tagged enum Action at line 1 column 56"},
      {R"({"command": {"operation": "diagnostics", "action": {"operation": {"a": null, "b": null}}}})",
       "invalid value: map, expected map with a single key at line 1 column 89"},
      {R"({"command": {"operation": "diagnostics", "action": ["summary", {}, 1]}})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 70"},
  };
  // The input text is printed with a mismatch, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(RequestDecode, NestingLimitCountsTheWholeText) {
  // Depth 2 gives [[]], so the depth is the number of array levels.
  auto nested = [](int depth) {
    std::string input;
    for (int i = 0; i < depth; ++i) input += "[";
    for (int i = 0; i < depth; ++i) input += "]";
    return input;
  };
  // Levels used by the envelope: request object, command object, action object = 3.
  auto request = [&](int input_depth) {
    return R"({"command":{"operation":"source","action":{"operation":"x","input":)" + nested(input_depth) + "}}}";
  };
  // With the 3 levels of the envelope, 124 arrays make 127 levels, which is the deepest text that
  // passes; one more makes 128 and is refused. The operation x is accepted here, so the depth
  // alone decides.
  EXPECT_EQ(refusal(request(124)), "<decoded>");
  std::string too_deep = refusal(request(125));
  // The envelope text before the input is 67 characters long, and 67 + 125 = 192: the refusal
  // falls on the opening bracket that goes one level too deep, before any closing bracket is read.
  EXPECT_EQ(too_deep, "recursion limit exceeded at line 1 column 192");
}

TEST(RequestDecode, GenericActionKeepsOperationAndInput) {
  // The input comes before the operation here, and the dump still puts the operation first. Inside
  // the input, which is kept as free JSON, a repeated key is allowed and the last value wins,
  // while 1.0 keeps its decimal point. In the envelope a repeated key is refused.
  Request r = decoded(
      R"({"scope": {"kind": "diagnostics", "profileRoot": "/p"}, "command": {"operation": "diagnostics", "action": {"input": {"a": 1, "a": 2, "b": [1.0]}, "operation": "summary"}}})");
  ASSERT_EQ(r.command.family(), Family::Diagnostics);
  const FamilyAction* action = r.command.action();
  ASSERT_NE(action, nullptr);
  // No decoder is registered for the diagnostics family at this point, so the action stays as
  // generic JSON. The test that registers one has to remove it again for this to hold in whatever
  // order the tests run.
  EXPECT_FALSE(action->is_decoded());
  EXPECT_EQ(action->generic.dump(), R"({"operation":"summary","input":{"a":2,"b":[1.0]}})");

  // A number given as the operation stays a number for this family. The session family further
  // down turns the same form into a name.
  Request p = decoded(R"({"command": {"operation": "models", "action": [3, null]}})");
  EXPECT_EQ(p.command.action()->generic.dump(), R"({"operation":3,"input":null})");
  // An operation may also be written as an object with one key whose value is null; it is stored
  // as the plain name, and the input left out becomes null.
  Request q = decoded(R"({"command": {"operation": "vector", "action": {"operation": {"listChunks": null}}}})");
  EXPECT_EQ(q.command.action()->generic.dump(), R"({"operation":"listChunks","input":null})");
  EXPECT_EQ(q.command.family(), Family::Vector);
  EXPECT_EQ(family_name(Family::Vector), "vector");
  // A command outside the families has neither an action nor a family, so callers must check the
  // pointer before they use it.
  Request c = decoded(R"({"command": ["close"]})");
  EXPECT_EQ(c.command.action(), nullptr);
  EXPECT_FALSE(c.command.family());
}

// The families whose decoders this build lacks still know their operations: an unknown name
// or position is refused at decoding, a known one (by name or position) passes.
TEST(RequestDecode, UnbuiltFamiliesRefuseUnknownOperations) {
  struct Case {
    const char* text;
    // The start of the message is enough, since the list of known operations that follows it is
    // long.
    const char* message_start;
  };
  // Names are matched exactly, so Create is not create. The project family knows 27 operations at
  // positions 0 to 26, which makes 27 the first position refused.
  const Case refused[] = {
      {R"({"command": {"operation": "project", "action": {"operation": "nope"}}})",
       "unknown variant `nope`, expected one of `stats`, `timelineQuery`, "},
      {R"({"command": {"operation": "session", "action": {"operation": "Create", "input": {}}}})",
       "unknown variant `Create`, expected one of `create`, `list`, "},
      {R"({"command": {"operation": "vector", "action": ["reindex", {}]}})",
       "unknown variant `reindex`, expected one of `initialize`, `optimize`, "},
      {R"({"command": {"operation": "project", "action": [27, null]}})",
       "invalid value: integer `27`, expected variant index 0 <= i < 27"},
  };
  for (const Case& c : refused) {
    std::string message = refusal(c.text);
    // rfind with start position 0 can match at the front alone, so a result of 0 means that the
    // message begins with the expected text.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.text << " -> " << message;
  }
  // The position is replaced by the operation's name while decoding, so the code behind it sees
  // the same action whichever way it was sent.
  EXPECT_EQ(decoded(R"({"command": {"operation": "session", "action": [25, null]}})").command.action()->generic.dump(),
            R"({"operation":"healthInspect","input":null})");
  EXPECT_EQ(decoded(R"({"command": {"operation": "project", "action": {"operation": "stats"}}})").command.action()->generic.dump(),
            R"({"operation":"stats","input":null})");
}

// A family decoder declared with the record decoder, as family modules do.
struct Insert {
  std::string name;
  // An absent limit and a null one both leave this empty. The value has to fit 32 bits: 4294967296
  // is 2 to the power of 32, one more than the largest, and is refused below.
  std::optional<uint32_t> limit;
  bool dry_run = false;
  // The order of the fields is the order of the array form, and the first argument is the name
  // that refusals show. with_default lets dryRun be left out, which keeps the false set in the
  // struct; name has no such mark and is required.
  static constexpr auto json_record() {
    return decode::record<Insert>("InsertInput", decode::field("name", &Insert::name),
                                  decode::field("limit", &Insert::limit),
                                  decode::field("dryRun", &Insert::dry_run).with_default());
  }
};
// It has no fields and no record shape, so it is decoded as a unit variant: the input may be
// missing or null, but even an empty object is refused.
struct Prune {};
struct Summary {
  std::vector<std::string> items;
  static constexpr auto json_record() {
    // Declared as a struct variant, so the name given here carries the union's name in front.
    return decode::struct_variant<Summary>("Action::Summary", decode::field("items", &Summary::items));
  }
};
// Stands in for the action type of a real family, with two variants that take an input and one
// that takes none.
struct TestAction {
  std::variant<Insert, Prune, Summary> value;
  // The names are matched to the variant's alternatives by position, so both lists must keep the
  // same order and length. An operation sent as 2 means summary and builds a Summary.
  static constexpr std::string_view kNames[] = {"insert", "prune", "summary"};
  static constexpr auto json_union() { return decode::adjacently_tagged<TestAction>("Action", kNames); }
};

TEST(RequestDecode, RegisteredFamilyDecoder) {
  // From here on diagnostics actions are decoded into a TestAction held in a std::any, and get has
  // to be asked for that same type.
  register_action_decoder(Family::Diagnostics, &decode::as<std::any, TestAction>);
  auto cmd = [](std::string action) {
    return R"({"command": {"operation": "diagnostics", "action": )" + action + "}}";
  };
  Request r = decoded(cmd(R"({"operation": "insert", "input": {"name": "n", "limit": 3}})"));
  const TestAction* a = r.command.action()->get<TestAction>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::get<Insert>(a->value).name, "n");
  EXPECT_EQ(std::get<Insert>(a->value).limit, 3u);
  EXPECT_FALSE(std::get<Insert>(a->value).dry_run);

  // The first element is the position of the operation, counted from 0, so 2 picks summary.
  Request s = decoded(cmd(R"([2, {"items": ["x"]}])"));
  EXPECT_EQ(std::get<Summary>(s.command.action()->get<TestAction>()->value).items, std::vector<std::string>{"x"});
  Request p = decoded(cmd(R"({"operation": "prune"})"));
  EXPECT_TRUE(std::holds_alternative<Prune>(p.command.action()->get<TestAction>()->value));
  // The input arrives before the operation that says how to read it, so it has to be held back
  // until the operation is known.
  decoded(cmd(R"({"input": null, "operation": "prune"})"));
  decoded(cmd(R"(["prune", null])"));

  struct Case {
    std::string action;
    // The message without its position, which is worked out from the text in the loop.
    const char* message;
  } cases[] = {
      {R"([3, {}])", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"operation": "delete"})", "unknown variant `delete`, expected one of `insert`, `prune`, `summary`"},
      {R"({"operation": "insert"})", "missing field `input`"},
      {R"({"operation": "prune", "input": {}})", "invalid type: map, expected unit variant Action::Prune"},
      {R"({"operation": "insert", "input": {"name": "n", "limit": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"operation": "insert", "input": {"limit": 1}})", "missing field `name`"},
      {R"({"operation": "insert", "input": {"name": "n", "nmae": 1}})",
       "unknown field `nmae`, expected one of `name`, `limit`, `dryRun`"},
      {R"({"operation": "insert", "input": ["n"]})", "invalid length 1, expected struct InsertInput with 3 elements"},
      {R"({"operation": "summary", "input": {"items": "x"}})", "invalid type: string \"x\", expected a sequence"},
      {R"({"operation": "summary", "input": {"items": [1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"operation": {"prune": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"operation": true})", "invalid type: boolean `true`, expected string or map"},
      {R"([true, null])", "invalid type: boolean `true`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    // The wrapper ends in two braces. The last one closes the request and the one before it closes
    // the command, so the command ends at column text.size() - 1 when columns count from 1.
    std::string text = cmd(c.action);
    std::string got = refusal(text);
    // Refusals of the family decoder carry the position of the command object's end.
    std::string expected = std::string(c.message) + " at line 1 column " + std::to_string(text.size() - 1);
    EXPECT_EQ(got, expected) << text;
  }
  // Defaults may be left off the end of the positional form, optional fields may not.
  Request d = decoded(cmd(R"(["insert", ["n", null]])"));
  // The array has two of three elements. dryRun has a default and may be missing, but the limit
  // has to be there as null: ["n"] alone is refused above for its length.
  EXPECT_FALSE(std::get<Insert>(d.command.action()->get<TestAction>()->value).limit);
  // Takes the decoder out again. Left in place it would change what the generic action test and
  // the diagnostics refusals see, for instance when the tests are repeated or shuffled in one
  // process.
  register_action_decoder(Family::Diagnostics, nullptr);
}

// The same kind of union as TestAction, with an option that loosens how an operation without input
// may be written as an object.
struct LenientAction {
  std::variant<Prune, Summary> value;
  static constexpr std::string_view kNames[] = {"prune", "summary"};
  static constexpr auto json_union() {
    return decode::adjacently_tagged<LenientAction>("Action", kNames).with_empty_object_unit_tag();
  }
};

TEST(DecodeUnions, SingleKeyTagMayAcceptAnEmptyObject) {
  // With the option {"prune": {}} is accepted like {"prune": null}. Without it, as TestAction
  // shows next, the empty object is refused where a unit is expected.
  EXPECT_TRUE(decode::from_text<LenientAction>(R"({"operation": {"prune": {}}})"));
  EXPECT_EQ(decode::from_text<TestAction>(R"({"operation": {"prune": {}}})").error().message,
            "invalid type: map, expected unit");
  // The option applies to the value under the key. The object must still have exactly one key, so
  // an empty one is refused as before.
  EXPECT_EQ(decode::from_text<LenientAction>(R"({"operation": {}})").error().message,
            "invalid value: map, expected map with a single key");
}

// Decoded on its own, a scope may give its kind as a position: project is 0 and vectors, the last,
// is 4. Inside a request the same number is refused, as the case with kind 0 shows.
TEST(RequestDecode, NestedScopeAcceptsPositionNumbers) {
  auto scope = decode::from_text<DataScope>(R"({"kind": 4, "directory": "/v"})");
  ASSERT_TRUE(scope) << scope.error().to_string();
  EXPECT_EQ(std::get<DataScope::Vectors>(scope->value).directory, "/v");
  auto bad = decode::from_text<DataScope>(R"({"kind": 5, "directory": "/v"})");
  ASSERT_FALSE(bad);
  // The refusal names column 30, the closing brace, although the 5 stands at column 10. to_string
  // adds the position, while message alone leaves it out.
  EXPECT_EQ(bad.error().to_string(), "invalid value: integer `5`, expected variant index 0 <= i < 5 at line 1 column 30");
  // The kind by itself decodes to its position in the list, so models gives 2.
  auto kind = deserialize_data_scope_kind(json::Value("models"));
  EXPECT_EQ(kind.value(), 2u);
  // These functions take the fields of one known kind, without a kind key. They accept the object
  // form and the array form alike.
  auto p = deserialize_project_scope(*json::parse(R"({"databasePath": "/x"})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<DataScope::Project>(p->value).database_path, "/x");
  auto v = deserialize_vectors_scope(*json::parse(R"(["/v", {"model": "m", "dim": 2}, "t"])"));
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<DataScope::Vectors>(v->value).table_name, "t");
  EXPECT_EQ(deserialize_application_scope(*json::parse("{}")).error().message, "missing field `profileRoot`");
}

// Checks for objects with a single known key. The match is exact, so a different capital, a
// missing letter or another word is refused with the expected key named in the message.
TEST(RequestDecode, OneFieldKeyChecks) {
  EXPECT_TRUE(visit_action_field("action"));
  EXPECT_EQ(visit_action_field("Action").error().message, "unknown field `Action`, expected `action`");
  EXPECT_TRUE(visit_locale_field("locale"));
  EXPECT_EQ(visit_locale_field("lang").error().message, "unknown field `lang`, expected `locale`");
  EXPECT_TRUE(visit_source_work_id_field("sourceWorkId"));
  EXPECT_EQ(visit_source_work_id_field("sourceWorkID").error().message,
            "unknown field `sourceWorkID`, expected `sourceWorkId`");
  EXPECT_TRUE(visit_items_field("items"));
  EXPECT_EQ(visit_items_field("item").error().message, "unknown field `item`, expected `items`");
}

// One name stands alone in its backticks, while three are introduced with "one of". With no names
// at all the message says so and does not end in an empty list.
TEST(DecodeMessages, NameLists) {
  std::string_view one[] = {"a"};
  std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(decode::list_names(one), "`a`");
  EXPECT_EQ(decode::list_names(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(decode::unknown_field("x", std::span<const std::string_view>()).message,
            "unknown field `x`, there are no fields");
}

// Carries no shape of its own, unlike the types above; the shape comes from the RecordOf
// specialization below. This is the way to describe a type that cannot be given a json_record
// member.
struct Plain {
  std::string id;
  double weight = 0;
  json::Value config;
  std::map<std::string, int64_t> counts;
  std::string upper;
};

// A decoder for one field, plugged into the shape below. It writes to out after the value has
// passed and copies the text unchanged; a value that is not a string is refused with the same
// message as an empty one.
decode::Status decode_upper(const json::Value& v, std::string& out) {
  const std::string* s = v.as_string();
  if (!s || s->empty()) return decode::refuse(decode::invalid_value(v, "a non-empty string"));
  out = *s;
  return {};
}

}  // namespace
}  // namespace data::request

// A template can be specialized only in a namespace that encloses it, so the namespaces around the
// tests are closed before this and opened again after it. It also has to come before the first use
// of Plain with a decoder, or the general template would be picked.
template <>
struct data::decode::RecordOf<data::request::Plain> {
  using P = data::request::Plain;
  // Here id, weight and config are required, and the two fields with defaults stand last, so the
  // array form can be cut short by leaving them off. with replaces the usual string decoder for
  // upper, and allow_unknown lets foreign keys in an object pass.
  static constexpr auto shape() {
    return record<P>("Plain", field("id", &P::id), field("weight", &P::weight), field("config", &P::config),
                     field("counts", &P::counts).with_default(),
                     field("upper", &P::upper).with(&data::request::decode_upper).with_default())
        .allow_unknown();
  }
};

namespace data::request {
namespace {

TEST(DecodeRecords, ExternalSpecCustomFieldsAndUnknownKeys) {
  // Repeated keys are treated in two ways. In free JSON and in the map the last value wins, so
  // config keeps x as [2] and k ends as 3. A repeated field of the record itself, such as id
  // below, is refused. The integer 2 is accepted for the floating point weight.
  auto p = decode::from_text<Plain>(
      R"({"id": "a", "weight": 2, "config": {"x": 1, "x": [2]}, "other": 1, "counts": {"k": -1, "k": 3}})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->weight, 2.0);
  EXPECT_EQ(p->config.dump(), R"({"x":[2]})");
  EXPECT_EQ(p->counts.at("k"), 3);
  auto bad = decode::from_text<Plain>(R"({"id": "a", "weight": 1.5, "config": null, "upper": ""})");
  ASSERT_FALSE(bad);
  // The custom check has the same kind of position as the others: column 55 is the brace that ends
  // the object, just after the empty string.
  EXPECT_EQ(bad.error().to_string(), "invalid value: string \"\", expected a non-empty string at line 1 column 55");
  EXPECT_EQ(decode::from_text<Plain>(R"({"id": "a", "weight": "1"})").error().message,
            "invalid type: string \"1\", expected f64");
  // config takes a null but may not be missing, because a JSON field without a default is still
  // required.
  EXPECT_EQ(decode::from_text<Plain>(R"({"id": "a", "weight": 1})").error().message, "missing field `config`");
  EXPECT_EQ(decode::from_text<Plain>(R"({"id": "a", "id": "b"})").error().message, "duplicate field `id`");
  // Letting unknown keys pass does not stretch to the array form, where a sixth element is
  // refused.
  EXPECT_EQ(decode::from_text<Plain>(R"(["a", 1, null, {}, "X", 5])").error().message,
            "invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(decode::from_text<Plain>(R"(["a", 1])").error().message,
            "invalid length 2, expected struct Plain with 5 elements");
  // Three elements are enough, since the fourth and fifth fields have defaults. The case above
  // stops before config and is refused.
  EXPECT_TRUE(decode::from_text<Plain>(R"(["a", 1, null])"));
}

// The way back to JSON over the same shapes: fields in their declared order whatever order
// they were read in, integers with their own signedness, an absent optional as null, nested
// records and lists of them alike, a member with a JSON form of its own written by it.
struct Kept {
  json::Value raw;
  // Its presence makes the encoder write this result in place of the struct, so no record shape is
  // needed.
  json::Value json_form() const { return raw; }
};
// Used as an element of the marks list, to show that records inside a list are read and written by
// their own shape.
struct Mark {
  int64_t at = 0;
  std::optional<std::string> label;
  static constexpr auto json_record() {
    return decode::record<Mark>("Mark", decode::field("at", &Mark::at), decode::field("label", &Mark::label));
  }
};
struct Shaped {
  // Unsigned, so that values above the signed 64-bit range survive the round trip.
  uint64_t count = 0;
  int32_t delta = 0;
  bool on = false;
  std::vector<Mark> marks;
  std::optional<uint64_t> limit;
  json::Value extra;
  static constexpr auto json_record() {
    using R = Shaped;
    // This order decides the order of the keys in the output, so moving a field here changes the
    // written text.
    return decode::record<R>("Shaped", decode::field("count", &R::count), decode::field("delta", &R::delta),
                             decode::field("on", &R::on), decode::field("marks", &R::marks),
                             decode::field("limit", &R::limit), decode::field("extra", &R::extra));
  }
};

TEST(RecordEncode, FieldsInDeclaredOrderWithTheirOwnTypes) {
  // The keys come in a different order from the declared one, and the numbers sit at the edges of
  // their types: 18446744073709551615 is 2 to the power of 64 minus 1, and 9223372036854775807 is
  // 2 to the power of 63 minus 1. A detour through a double would round both. The second mark has
  // no label, and the output writes it as null.
  auto read = decode::from_text<Shaped>(
      R"({"extra":{"b":[1]},"limit":null,"marks":[{"label":"x","at":-3},{"at":9223372036854775807}],"on":true,"delta":-2147483648,"count":18446744073709551615})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(decode::encode_record(*read).dump(),
            R"({"count":18446744073709551615,"delta":-2147483648,"on":true,"marks":[{"at":-3,"label":"x"},{"at":9223372036854775807,"label":null}],"limit":null,"extra":{"b":[1]}})");
  Shaped set;
  // A limit of 0 is present and must be written as 0, not as null like an absent one. The
  // untouched members show their defaults: an empty list for marks and null for extra.
  set.limit = 0;
  EXPECT_EQ(decode::encode_record(set).dump(), R"({"count":0,"delta":0,"on":false,"marks":[],"limit":0,"extra":null})");
  // The value appears as the bare string, with no object and no raw key around it.
  EXPECT_EQ(decode::encode_value(Kept{json::Value("as sent")}).dump(), R"("as sent")");
  // An empty optional keeps its place in a list as null, so the length and the positions stay the
  // same.
  EXPECT_EQ(decode::encode_value(std::vector<std::optional<int64_t>>{-1, std::nullopt}).dump(), "[-1,null]");
}

}  // namespace
}  // namespace data::request
