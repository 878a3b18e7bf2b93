// Session rows (reference selection, insertion), the row and column helpers, and the log
// services a turn copy relies on.
#include <gtest/gtest.h>

#include "agent_session/session_log.h"
#include "agent_session/session_queries.h"
#include "agent_session/session_records.h"
#include "base/json_equal.h"
#include "result_code.h"
#include "session_store_fixture.h"
#include "test_json.h"

namespace data::agent_session {
namespace {

using test::code_of;
using test::parse_json;

// Checks the small functions under the session operations one at a time, without going through a
// request. Reference selections are normalised before `insert_session` stores them; rows come back
// as JSON objects, from which the column helpers take typed values. The log tests write a turn's
// body and its transcript entries inside a transaction and read them back after the commit.
// Failures are compared by code, which separates what the database refuses from stored data of the
// wrong shape.
TEST(SessionRecords, ReferenceSelectionIsNormalised) {
  std::vector<std::string> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back("w" + std::to_string(i));
  // Of w0 to w69 the first 64 are kept, w0 to w63, in the order given.
  std::vector<std::string> first64(seventy.begin(), seventy.begin() + 64);
  struct Case {
    const char* mode;
    std::vector<std::string> ids;
    const char* want_mode;
    std::vector<std::string> want_ids;
  };
  // Trimming covers Unicode blanks as well: the ideographic space and the line separator around
  // the last "b" go, which makes it a duplicate. `automatic` drops its ids, and `selected` without
  // a usable id becomes `automatic`. Any other mode text, even `Automatic` with a capital, counts
  // as `selected`.
  const Case cases[] = {
      {"selected", {" a ", "a", "", "b", "\u3000b\u2028"}, "selected", {"a", "b"}},
      {"selected", seventy, "selected", first64},
      {"automatic", {"a"}, "automatic", {}},
      {"selected", {" ", "\t"}, "automatic", {}},
      {"anything", {"x"}, "selected", {"x"}},
      {"Automatic", {"x"}, "selected", {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ReferenceSelection s = normalize_reference_selection(c.mode, c.ids);
    EXPECT_EQ(s.mode, c.want_mode);
    EXPECT_EQ(s.ids, c.want_ids);
  }
}

class SessionRows : public test::SessionStoreFixture {};

TEST_F(SessionRows, InsertStoresTheNormalisedRow) {
  // " r1 " and "r1" are the same id after trimming, so two ids are stored. The single time 42
  // fills both `created_at` and `updated_at`.
  CreateInput input{"Draft \"one\"", "selected", {" r1 ", "r2", "r1"}, std::nullopt, 42};
  ASSERT_TRUE(insert_session(connection, "s1", input));
  auto row = query_row_object(connection, "SELECT * FROM novel_agent_sessions WHERE id=?", {std::string("s1")});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->dump(),
            R"({"id":"s1","title":"Draft \"one\"","reference_mode":"selected","reference_work_ids_json":"[\"r1\",\"r2\"]","context_document_json":null,"created_at":42,"updated_at":42,"log_bytes":0})");
  // The id is already taken, and the refusal comes from the database itself.
  EXPECT_EQ(code_of(insert_session(connection, "s1", input)), "local_data_sqlite_failed");
}

TEST_F(SessionRows, RowsAndColumnsAsJson) {
  exec("CREATE TABLE shapes(i INTEGER, r REAL, t TEXT, n TEXT, b BLOB)");
  // The second row is there for the failures: text that is not JSON, and a blob.
  exec("INSERT INTO shapes VALUES(1, 2.5, '[1,{\"a\":2}]', NULL, NULL), (2, 0.5, 'not json', NULL, x'00')");
  auto first = query_row_object(connection, "SELECT i,r,t,n FROM shapes ORDER BY i");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->dump(), R"({"i":1,"r":2.5,"t":"[1,{\"a\":2}]","n":null})");
  auto none = query_row_object(connection, "SELECT i FROM shapes WHERE i>?", {int64_t{5}});
  ASSERT_TRUE(none);
  // No match is a success with an empty optional, so callers must test the result first and the
  // row second.
  EXPECT_FALSE(*none);
  // The NULL in the first row would be fine, as column `n` shows; the blob in the second row has
  // no JSON form and fails the whole query.
  EXPECT_EQ(code_of(query_row_objects(connection, "SELECT b FROM shapes ORDER BY i")), "local_data_sqlite_failed");
  // A parameter left without a value is an error. SQLite alone would take it as NULL and quietly
  // match nothing.
  EXPECT_EQ(code_of(query_row_objects(connection, "SELECT i FROM shapes WHERE i=?")), "local_data_sqlite_failed");
  auto rows = query_row_objects(connection, "SELECT t,n,i FROM shapes ORDER BY i");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(json_column((*rows)[0], "t").value().dump(), R"([1,{"a":2}])");
  // An SQL NULL becomes a JSON null and is not treated as missing, unlike the absent column
  // further down.
  EXPECT_TRUE(json_column((*rows)[0], "n").value().is_null());
  auto unparsable = json_column((*rows)[1], "t");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().error_code, "novel_agent_session_invalid");
  EXPECT_TRUE(unparsable.error().message.has_value());
  // `json_column` parses text only, so a number is refused even though it would be valid JSON.
  EXPECT_EQ(code_of(json_column((*rows)[1], "i")), "novel_agent_session_invalid");
  EXPECT_EQ(code_of(json_column((*rows)[1], "missing")), "novel_agent_session_invalid");
  EXPECT_EQ(code_of(text_column((*rows)[1], "i")), "novel_agent_session_invalid");
}

TEST_F(SessionRows, HelperRecordsAndJsonEquality) {
  // The order of members doesn't matter, the order of array items does, and 1 is not equal to 1.0.
  EXPECT_TRUE(json_equal(parse_json(R"({"a":1,"b":[1,{"c":null}]})"), parse_json(R"({"b":[1,{"c":null}],"a":1})")));
  EXPECT_FALSE(json_equal(parse_json("1"), parse_json("1.0")));
  EXPECT_FALSE(json_equal(parse_json("[1,2]"), parse_json("[2,1]")));
  EXPECT_FALSE(json_equal(parse_json(R"({"a":1})"), parse_json(R"({"a":1,"b":1})")));

  // Two items that differ but share an id count once. An id that is not text fails the whole call.
  auto ids = collect_item_ids({parse_json(R"({"id":"x"})"), parse_json(R"({"id":"x","n":1})")});
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1u);
  EXPECT_EQ(code_of(collect_item_ids({parse_json(R"({"id":1})")})), "novel_agent_session_invalid");

  // `transaction_json` is text and is parsed into `transaction`; a null stays null.
  auto records = history_operation_records(
      {parse_json(R"({"operation_id":"o","request_id":null,"transaction_json":null})"),
       parse_json(R"({"operation_id":"p","request_id":"r","transaction_json":"{\"type\":\"append_items\"}"})")});
  ASSERT_TRUE(records);
  EXPECT_EQ((*records)[0].dump(), R"({"operationId":"o","requestId":null,"transaction":null})");
  EXPECT_EQ((*records)[1].dump(), R"({"operationId":"p","requestId":"r","transaction":{"type":"append_items"}})");
  EXPECT_EQ(code_of(history_operation_records({parse_json(R"({"operation_id":"o","transaction_json":"{"})")})),
            "novel_agent_session_invalid");

  std::string s = add_session();
  std::string t = add_turn(s);
  exec("INSERT INTO novel_agent_session_memories(session_id,memory_markdown,updated_at) VALUES('" + s + "','m',1)");
  EXPECT_EQ(read_memory_markdown(connection, s).value(), std::optional<std::string>("m"));
  // Missing memory is an empty optional inside a success, not an error.
  EXPECT_EQ(read_memory_markdown(connection, "none").value(), std::nullopt);
  auto turn_id = find_turn_id(connection, s, "no-such-request");
  ASSERT_TRUE(turn_id);
  EXPECT_FALSE(*turn_id);
  EXPECT_EQ(read_log_bytes(connection, "none").value(), std::nullopt);

  exec("BEGIN");
  // Writes the body plus one entry at position 0, with a transcript length of 1.
  ASSERT_TRUE(write_turn_log(TurnLogWrite{store(), s, t, json::Value("body"), TranscriptWrite{{{0, json::Value(1)}}, 1}}));
  exec("COMMIT");
  // The body at -1 is not a transcript record.
  EXPECT_EQ(count_transcript_records(connection, t).value(), 1);
}

TEST_F(SessionRows, TurnCopyServices) {
  std::vector<json::Value> entries = {
      parse_json(R"({"kind":"assistant","status":"streaming","text":"x"})"),
      parse_json(R"({"kind":"tool","status":"running"})"),
      parse_json(R"({"kind":"tool","status":"completed"})"),
      parse_json(R"({"kind":"assistant","status":"done"})"),
      parse_json(R"("plain")"),
  };
  // Works in place and touches only open entries: `streaming` becomes `interrupted` and `running`
  // becomes `failed`. Closed entries and items that are not objects keep their value.
  settle_open_entries(entries);
  EXPECT_EQ(json::Value(json::Array(entries)).dump(),
            R"([{"kind":"assistant","status":"interrupted","text":"x"},{"kind":"tool","status":"failed"},)"
            R"({"kind":"tool","status":"completed"},{"kind":"assistant","status":"done"},"plain"])");

  std::string s = add_session();
  std::string t = add_turn(s);
  exec("BEGIN IMMEDIATE");
  // Takes the settled entries, so the comparison further down also shows that they come back in
  // the same order.
  ASSERT_TRUE(write_turn_records(store(), s, t, *parse_json(R"({"prompt":"p","checkpoint_json":null})").as_object(),
                                 entries));
  exec("COMMIT");
  auto checkpoint = read_checkpoint_record(store(), s, t);
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(json::Value(*checkpoint).dump(), R"({"prompt":"p","checkpoint_json":null})");
  auto read = read_turn_entries(store(), s, t);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, entries);

  std::string other = add_turn(s, 2);
  exec("BEGIN IMMEDIATE");
  // The body may be any JSON value when it is written. Reading it as a checkpoint record is what
  // demands an object, so the refusal comes only then.
  ASSERT_TRUE(write_turn_log(TurnLogWrite{store(), s, other, json::Value("not an object"), std::nullopt}));
  exec("COMMIT");
  EXPECT_EQ(code_of(read_checkpoint_record(store(), s, other)), "novel_agent_session_invalid");
}

}  // namespace
}  // namespace data::agent_session
