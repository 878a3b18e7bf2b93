// Rows as JSON objects and the store's few fixed queries. Statements always bind their
// values; the SQL texts are fixed here or by the callers.
#include "agent_session/session_queries.h"

#include <algorithm>

#include "json/reader.h"

namespace data::agent_session {

// These eight makers build an error from its code alone, with no further detail. Failures that
// carry more text go through DataError::from_json_error, DataError::from_sqlite_access_error or
// sqlite::to_data_error instead.
DataError session_invalid_error() { return DataError(std::string(codes::kSessionInvalid)); }
DataError precondition_failed_error() { return DataError(std::string(codes::kPreconditionFailed)); }
DataError log_index_invalid_error() { return DataError(std::string(codes::kLogIndexInvalid)); }
DataError log_record_too_large_error() { return DataError(std::string(codes::kLogRecordTooLarge)); }
DataError sdk_suffix_mismatch_error() { return DataError(std::string(codes::kSdkSuffixMismatch)); }
DataError sdk_rollback_invalid_error() { return DataError(std::string(codes::kSdkRollbackInvalid)); }
DataError sdk_history_invalid_error() { return DataError(std::string(codes::kSdkHistoryInvalid)); }
DataError composer_draft_image_invalid_error() { return DataError(std::string(codes::kDraftImageInvalid)); }

// The statement must stand on a row, so both callers reach this only after step() answered true.
// The result holds its own values and stays usable once the statement is gone or has moved on.
Result<json::Value> row_to_object(const sqlite::Statement& row) {
  json::Object object;
  const int columns = row.column_count();
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(row.get(), i);
    // SQLite answers a null name when it runs out of memory, and a std::string must not be built
    // from a null pointer, so such a column gets an empty key.
    std::string key = name ? name : "";
    SqlValue value = row.column_value(i);
    json::Value member;
    // SqlNull has no branch of its own: none of the tests match, and the member keeps its default,
    // JSON null.
    if (auto* n = std::get_if<std::int64_t>(&value)) {
      member = json::Value(static_cast<long long>(*n));
    } else if (auto* d = std::get_if<double>(&value)) {
      member = json::Value(*d);
    } else if (auto* s = std::get_if<std::string>(&value)) {
      member = json::Value(std::move(*s));
    } else if (std::holds_alternative<SqlBlob>(value)) {
      // One blob fails the whole row, and through query_row_objects the whole list, including rows
      // already read. The message needs the key, which is moved away only further down.
      return fail(DataError::from_sqlite_access_error("invalid column type Blob at index " + std::to_string(i) +
                                                      ", name: " + key));
    }
    object.insert(std::move(key), std::move(member));
  }
  return json::Value(std::move(object));
}

namespace {

// Shared first half of the queries below: the statement comes back bound but not yet stepped, so
// the caller's first step() lands on the first row. Values fill the placeholders in vector order,
// which must therefore match the SQL text.
Result<sqlite::Statement> prepared(sqlite::Connection& connection, std::string_view sql,
                                   std::vector<SqlValue> params) {
  auto statement = connection.prepare(sql);
  if (!statement) return fail(sqlite::to_data_error(statement.error()));
  if (auto bound = sqlite::bind_values(*statement, std::move(params)); !bound) {
    return fail(sqlite::to_data_error(bound.error()));
  }
  return std::move(*statement);
}

}  // namespace

Result<std::optional<json::Value>> query_row_object(sqlite::Connection& connection, std::string_view sql,
                                                   std::vector<SqlValue> params) {
  sqlite::Statement statement = TRY(prepared(connection, sql, std::move(params)));
  auto row = statement.step();
  // The order of the two tests matters: !row means the step failed, and only a successful step
  // holds the bool that !*row reads as "no row left".
  if (!row) return fail(sqlite::to_data_error(row.error()));
  if (!*row) return std::optional<json::Value>();
  return std::optional<json::Value>(TRY(row_to_object(statement)));
}

Result<std::vector<json::Value>> query_row_objects(sqlite::Connection& connection, std::string_view sql,
                                                   std::vector<SqlValue> params) {
  sqlite::Statement statement = TRY(prepared(connection, sql, std::move(params)));
  std::vector<json::Value> rows;
  for (;;) {
    auto row = statement.step();
    if (!row) return fail(sqlite::to_data_error(row.error()));
    // The only successful way out. A query that matches nothing ends here on the first pass with
    // an empty vector, while a step that fails later discards the rows gathered so far.
    if (!*row) return rows;
    rows.push_back(TRY(row_to_object(statement)));
  }
}

// Stricter than string_member: a NULL column is an error here, not an absence. The text is copied,
// so it may outlive the row.
Result<std::string> text_column(const json::Value& row, std::string_view name) {
  const json::Value* member = row.get(name);
  if (member == nullptr || !member->as_string()) return fail(session_invalid_error());
  return *member->as_string();
}

Result<json::Value> json_column(const json::Value& row, std::string_view name) {
  const json::Value* member = row.get(name);
  if (member == nullptr) return fail(session_invalid_error());
  // This has to come before the string test, which would refuse a NULL column. A stored text of
  // "null" also parses to JSON null, so callers cannot tell the two apart.
  if (member->is_null()) return json::Value();
  const std::string* text = member->as_string();
  if (text == nullptr) return fail(session_invalid_error());
  auto parsed = json::parse(*text);
  if (!parsed) return fail(DataError::from_json_error(codes::kSessionInvalid, parsed.error()));
  return std::move(*parsed);
}

std::string to_json_text(const json::Value& value) {
  std::string out;
  out.reserve(128);
  value.dump_to(out);
  return out;
}

// Unlike json_column, which reports kSessionInvalid, this lets the caller choose the code that a
// parse failure carries.
Result<json::Value> parse_json_text(std::string_view text, std::string_view code) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(DataError::from_json_error(code, parsed.error()));
  return std::move(*parsed);
}

// Changing nothing is a success: an UPDATE whose WHERE matches no row answers 0. A caller that
// relies on a row being touched has to check the count.
Result<int64_t> execute(sqlite::Connection& connection, std::string_view sql, std::vector<SqlValue> params) {
  auto changed = sqlite::execute_with_values(connection, sql, std::move(params));
  if (!changed) return fail(sqlite::to_data_error(changed.error()));
  return *changed;
}

// A missing member and one of another type both give an empty optional, so this suits callers that
// treat the two alike.
std::optional<int64_t> integer_member(const json::Value& row, std::string_view name) {
  const json::Value* v = row.get(name);
  return v && v->is_integer() ? v->as_i64() : std::nullopt;
}

// The pointer leads into the row's own storage, so the row must outlive it and stay unchanged;
// null stands for a missing member or another type.
const std::string* string_member(const json::Value& row, std::string_view name) {
  const json::Value* v = row.get(name);
  return v ? v->as_string() : nullptr;
}

// Two kinds of nothing stay apart: an empty optional means no row, while an optional holding
// SqlNull means a row whose first column is NULL. Blobs pass through here, though row_to_object
// refuses them.
Result<std::optional<SqlValue>> query_value(sqlite::Connection& connection, std::string_view sql,
                                            std::vector<SqlValue> params) {
  sqlite::Statement statement = TRY(prepared(connection, sql, std::move(params)));
  auto row = statement.step();
  if (!row) return fail(sqlite::to_data_error(row.error()));
  if (!*row) return std::optional<SqlValue>();
  return std::optional<SqlValue>(statement.column_value(0));
}

namespace {

Result<std::optional<SqlValue>> first_value(sqlite::Connection& connection, std::string_view sql,
                                            std::vector<SqlValue> params) {
  return query_value(connection, sql, std::move(params));
}

// The index is fixed at 0 because query_value reads the first column alone.
DataError column_type_error(std::string_view expected) {
  return DataError::from_sqlite_access_error("invalid column type at index 0, expected " + std::string(expected));
}

}  // namespace

Result<std::optional<std::string>> read_memory_markdown(sqlite::Connection& connection, std::string_view session_id) {
  auto value = TRY(first_value(connection, "SELECT memory_markdown FROM novel_agent_session_memories WHERE session_id = ?",
                               {std::string(session_id)}));
  // A missing row and a NULL column both count as no memory, but an empty text is still returned
  // as a value. The row test comes first because *value may be read only when there is one.
  if (!value || std::holds_alternative<SqlNull>(*value)) return std::optional<std::string>();
  if (auto* text = std::get_if<std::string>(&*value)) return std::optional<std::string>(std::move(*text));
  return fail(column_type_error("text"));
}

// The lookup is bound to the session, so the same request id in another session does not match. A
// NULL id is a type error here, unlike the NULL in read_memory_markdown.
Result<std::optional<std::string>> find_turn_id(sqlite::Connection& connection, std::string_view session_id,
                                                std::string_view request_id) {
  auto value = TRY(first_value(connection, "SELECT id FROM novel_agent_session_turns WHERE session_id=? AND request_id=?",
                               {std::string(session_id), std::string(request_id)}));
  if (!value) return std::optional<std::string>();
  if (auto* text = std::get_if<std::string>(&*value)) return std::optional<std::string>(std::move(*text));
  return fail(column_type_error("text"));
}

// Empty means there is no such session; a session with nothing committed to its log answers 0.
// Callers should keep the two apart.
Result<std::optional<int64_t>> read_log_bytes(sqlite::Connection& connection, std::string_view session_id) {
  auto value = TRY(first_value(connection, "SELECT log_bytes FROM novel_agent_sessions WHERE id=?",
                               {std::string(session_id)}));
  if (!value) return std::optional<int64_t>();
  if (auto* n = std::get_if<std::int64_t>(&*value)) return std::optional<int64_t>(*n);
  return fail(column_type_error("integer"));
}

// COUNT(*) yields a row even when nothing matches, so a turn without entries gives 0. The position
// test leaves out the body: records at -1, 0, 1 and 2 count as 3.
Result<int64_t> count_transcript_records(sqlite::Connection& connection, std::string_view turn_id) {
  auto value = TRY(first_value(connection,
                               "SELECT COUNT(*) FROM novel_agent_session_log_records WHERE turn_id=? AND position>=0",
                               {std::string(turn_id)}));
  if (value)
    if (auto* n = std::get_if<std::int64_t>(&*value)) return *n;
  return fail(column_type_error("integer"));
}

// This differs from count_transcript_records when positions have gaps: entries at 0, 1 and 5 give
// an end of 6 but a count of 3.
Result<int64_t> transcript_end(sqlite::Connection& connection, std::string_view turn_id) {
  auto value = TRY(first_value(connection,
                               "SELECT position FROM novel_agent_session_log_records WHERE turn_id=? AND position>=0 "
                               "ORDER BY position DESC LIMIT 1",
                               {std::string(turn_id)}));
  // With ORDER BY and LIMIT, a turn without entries gives no row at all, which is the 0 case.
  // MAX(position) would give a row holding NULL instead and end in the type error below.
  if (!value) return 0;
  if (auto* n = std::get_if<std::int64_t>(&*value)) return *n + 1;
  return fail(column_type_error("integer"));
}

// The set may be smaller than the input and is sorted by text, so neither the number of values nor
// their order can be read from it. One bad value fails the whole call.
Result<std::set<std::string>> collect_item_ids(const std::vector<json::Value>& values) {
  std::set<std::string> ids;
  for (const json::Value& value : values) {
    const json::Value* id = value.get("id");
    if (id == nullptr || !id->as_string()) return fail(session_invalid_error());
    ids.insert(*id->as_string());
  }
  return ids;
}

Result<std::vector<json::Value>> history_operation_records(const std::vector<json::Value>& rows) {
  std::vector<json::Value> records;
  records.reserve(rows.size());
  for (const json::Value& row : rows) {
    json::Object record;
    const json::Value* operation_id = row.get("operation_id");
    const json::Value* request_id = row.get("request_id");
    // The two ids are lenient: a row without the column yields null in the record.
    record.insert("operationId", operation_id ? *operation_id : json::Value());
    record.insert("requestId", request_id ? *request_id : json::Value());
    // The transaction is strict: a missing column or broken JSON fails the whole list, though a
    // NULL column passes as null.
    record.insert("transaction", TRY(json_column(row, "transaction_json")));
    records.emplace_back(std::move(record));
  }
  return records;
}

}  // namespace data::agent_session
