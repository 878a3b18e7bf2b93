// Small SQL and JSON helpers of the agent session store. Rows travel as JSON objects keyed by
// column name in column order; the helpers open no transaction and run inside whatever the
// caller holds. Every SQLite failure comes back as "local_data_sqlite_failed".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "sqlite/sqlite.h"

namespace data::agent_session {

// The store's error codes used in more than one place.
namespace codes {
inline constexpr std::string_view kSessionInvalid = "novel_agent_session_invalid";
inline constexpr std::string_view kSessionNotFound = "novel_agent_session_not_found";
inline constexpr std::string_view kTurnNotFound = "novel_agent_session_turn_not_found";
inline constexpr std::string_view kPreconditionFailed = "novel_agent_session_precondition_failed";
inline constexpr std::string_view kSessionInProgress = "fablewick_agent.session_in_progress";
inline constexpr auto kScopeInvalid = error_codes::kScopeInvalid;
inline constexpr std::string_view kLogIndexInvalid = "novel_agent_session_log_index_invalid";
inline constexpr std::string_view kLogInvalid = "novel_agent_session_log_invalid";
inline constexpr std::string_view kLogBodyMissing = "novel_agent_session_log_body_missing";
inline constexpr std::string_view kLogRecordTooLarge = "novel_agent_session_log_record_too_large";
inline constexpr std::string_view kLogTransactionRequired = "novel_agent_session_log_transaction_required";
inline constexpr std::string_view kLogChecksumMismatch = "novel_agent_session_log_checksum_mismatch";
inline constexpr std::string_view kLogIdentityMismatch = "novel_agent_session_log_identity_mismatch";
inline constexpr std::string_view kLogTruncated = "novel_agent_session_log_truncated";
inline constexpr std::string_view kTranscriptIncomplete = "novel_agent_session_transcript_incomplete";
inline constexpr std::string_view kTurnNotRunning = "novel_agent_session_turn_not_running";
inline constexpr std::string_view kCheckpointMissing = "novel_agent_run_checkpoint_missing";
inline constexpr std::string_view kMemoryInvalid = "novel_agent_session_memory_invalid";
inline constexpr std::string_view kDraftImageInvalid = "novel_agent_composer_draft_image_invalid";
inline constexpr std::string_view kSdkSuffixMismatch = "novel_agent_session_sdk_suffix_mismatch";
inline constexpr std::string_view kSdkRollbackInvalid = "novel_agent_session_sdk_rollback_invalid";
inline constexpr std::string_view kSdkOperationConflict = "novel_agent_session_sdk_operation_conflict";
inline constexpr std::string_view kSdkOperationInvalid = "novel_agent_session_sdk_operation_invalid";
inline constexpr std::string_view kSdkHistoryInvalid = "novel_agent_session_sdk_history_invalid";
inline constexpr std::string_view kRequestRequired = "novel_agent_session_request_required";
inline constexpr std::string_view kForkSessionNotFound = "fablewick_agent.session_not_found";
inline constexpr std::string_view kForkBoundaryInvalid = "fablewick_agent.session_fork_boundary_invalid";
}  // namespace codes

DataError session_invalid_error();
DataError precondition_failed_error();
DataError log_index_invalid_error();
DataError log_record_too_large_error();
DataError sdk_suffix_mismatch_error();
DataError sdk_rollback_invalid_error();
DataError sdk_history_invalid_error();
DataError composer_draft_image_invalid_error();

// The row the statement stands on: NULL as null, integers and reals as numbers, text as
// strings. A BLOB column is refused as a column-type failure.
Result<json::Value> row_to_object(const sqlite::Statement& row);
// Prepares, binds in order, and answers the first row (none without a row; later rows are
// not read) or every row.
Result<std::optional<json::Value>> query_row_object(sqlite::Connection& connection, std::string_view sql,
                                                   std::vector<SqlValue> params = {});
Result<std::vector<json::Value>> query_row_objects(sqlite::Connection& connection, std::string_view sql,
                                                   std::vector<SqlValue> params = {});

// A member read as text: "novel_agent_session_invalid" when missing or not a string.
Result<std::string> text_column(const json::Value& row, std::string_view name);
// A member holding JSON text: null stays null, a string is parsed (a parse failure is
// "novel_agent_session_invalid" with the reader's text), anything else or nothing is
// "novel_agent_session_invalid".
Result<json::Value> json_column(const json::Value& row, std::string_view name);
// The compact JSON text of a value.
std::string to_json_text(const json::Value& value);
// Parses JSON text; a failure is `code` with the reader's message.
Result<json::Value> parse_json_text(std::string_view text, std::string_view code);

// Runs one statement with bound values and answers the number of changed rows.
Result<int64_t> execute(sqlite::Connection& connection, std::string_view sql, std::vector<SqlValue> params = {});
// The first column of the first row, as stored; none without a row.
Result<std::optional<SqlValue>> query_value(sqlite::Connection& connection, std::string_view sql,
                                            std::vector<SqlValue> params = {});
// A row member that is a JSON integer within the signed 64-bit range.
std::optional<int64_t> integer_member(const json::Value& row, std::string_view name);
// A row member that is a string.
const std::string* string_member(const json::Value& row, std::string_view name);

// Fixed single-value queries. No row is told apart from a failure (an empty optional).
Result<std::optional<std::string>> read_memory_markdown(sqlite::Connection& connection, std::string_view session_id);
Result<std::optional<std::string>> find_turn_id(sqlite::Connection& connection, std::string_view session_id,
                                                std::string_view request_id);
Result<std::optional<int64_t>> read_log_bytes(sqlite::Connection& connection, std::string_view session_id);
Result<int64_t> count_transcript_records(sqlite::Connection& connection, std::string_view turn_id);
// One past the turn's last transcript position (0 without entries), found through the index
// by its last row alone.
Result<int64_t> transcript_end(sqlite::Connection& connection, std::string_view turn_id);

// The "id" texts of the values (duplicates collapse); a value without a string "id" is
// "novel_agent_session_invalid".
Result<std::set<std::string>> collect_item_ids(const std::vector<json::Value>& values);
// {"operationId", "requestId", "transaction"} per history-operation row, transaction_json parsed.
Result<std::vector<json::Value>> history_operation_records(const std::vector<json::Value>& rows);

}  // namespace data::agent_session
