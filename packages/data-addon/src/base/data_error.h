// The one failure record of the data addon and the Result type every core function
// returns. Failures are values: nothing throws across a module boundary.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "json/reader.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data {

// Codes fixed by the shared constructors below.
namespace error_codes {
inline constexpr std::string_view kInvalidRequest = "local_data_invalid_request";
inline constexpr std::string_view kInvalidJson = "local_data_invalid_json";
inline constexpr std::string_view kIoFailed = "local_data_io_failed";
inline constexpr std::string_view kSqliteFailed = "local_data_sqlite_failed";
inline constexpr std::string_view kLocaleInvalid = "local_data_locale_invalid";
inline constexpr std::string_view kProjectScopeRequired = "local_data_project_scope_required";
inline constexpr std::string_view kScopeInvalid = "local_data_scope_invalid";
inline constexpr std::string_view kVectorResultInvalid = "local_data_vector_result_invalid";
inline constexpr std::string_view kCanceled = "local_data_canceled";
inline constexpr std::string_view kChapterEvidenceInputInvalid = "local_data_chapter_evidence_input_invalid";
inline constexpr std::string_view kClockInvalid = "local_data_clock_invalid";
inline constexpr std::string_view kCloseFailed = "local_data_close_failed";
inline constexpr std::string_view kCollatorFailed = "local_data_collator_failed";
inline constexpr std::string_view kCommandLockChanged = "local_data_command_lock_changed";
inline constexpr std::string_view kCommandLockFailed = "local_data_command_lock_failed";
inline constexpr std::string_view kCompositeActionRequired = "local_data_composite_action_required";
inline constexpr std::string_view kDiagnosticsScopeRequired = "local_data_diagnostics_scope_required";
inline constexpr std::string_view kEmbeddingSpaceInvalid = "local_data_embedding_space_invalid";
inline constexpr std::string_view kLocalDataInvalidInput = "local_data_invalid_input";
inline constexpr std::string_view kInvalidOperation = "local_data_invalid_operation";
inline constexpr std::string_view kInvalidReceipt = "local_data_invalid_receipt";
inline constexpr std::string_view kInvalidResponse = "local_data_invalid_response";
inline constexpr std::string_view kLaneClosed = "local_data_lane_closed";
inline constexpr std::string_view kNativePanic = "local_data_native_panic";
inline constexpr std::string_view kPathInvalid = "local_data_path_invalid";
inline constexpr std::string_view kProjectVectorScopeInvalid = "local_data_project_vector_scope_invalid";
inline constexpr std::string_view kSchemaCorrectionFailed = "local_data_schema_correction_failed";
inline constexpr std::string_view kScopeRequired = "local_data_scope_required";
inline constexpr std::string_view kSessionScopeRequired = "local_data_session_scope_required";
inline constexpr std::string_view kSharedReadWriteRefused = "local_data_shared_read_write_refused";
inline constexpr std::string_view kSourceShapeInvalid = "local_data_source_shape_invalid";
inline constexpr std::string_view kTaskLeaseFailed = "local_data_task_lease_failed";
inline constexpr std::string_view kTaskLeaseHeld = "local_data_task_lease_held";
inline constexpr std::string_view kTimestampInvalid = "local_data_timestamp_invalid";
inline constexpr std::string_view kUnsupportedOperation = "local_data_unsupported_operation";
inline constexpr std::string_view kVectorInputInvalid = "local_data_vector_input_invalid";
inline constexpr std::string_view kVectorRecordInvalid = "local_data_vector_record_invalid";
inline constexpr std::string_view kVectorScopeRequired = "local_data_vector_scope_required";
inline constexpr std::string_view kInvalidInput = "invalid_input";
inline constexpr std::string_view kInvalidProjectRelativePath = "invalid_project_relative_path";
inline constexpr std::string_view kDocumentNotFound = "fablewick_agent.document_not_found";
inline constexpr std::string_view kProjectFileDamaged = "project_file_damaged";
inline constexpr std::string_view kDocumentSourceMissing = "document_source_missing";
}  // namespace error_codes

struct DataError {
  std::string error_code;                // stable snake_case code
  std::optional<std::string> message;    // left out of the JSON when absent
  std::optional<json::Value> details;    // left out of the JSON when absent

  DataError() = default;
  explicit DataError(std::string code) : error_code(std::move(code)) {}
  DataError(std::string code, std::string msg) : error_code(std::move(code)), message(std::move(msg)) {}
  DataError(std::string code, std::optional<std::string> msg, std::optional<json::Value> det)
      : error_code(std::move(code)), message(std::move(msg)), details(std::move(det)) {}

  bool operator==(const DataError&) const = default;

  // JSON form: "errorCode", then "message" and "details" only when present, in that order.
  json::Value to_value() const;
  json::Value into_value() &&;
  // The same error with its details replaced.
  DataError with_details(json::Value details) &&;
  DataError with_details(json::Value details) const&;

  // General constructors: the caller supplies the code.
  static DataError make(std::string_view code);
  static DataError with_message(std::string_view code, std::string_view message);
  static DataError with_owned_message(std::string_view code, std::string message);
  // Message "<inner code>" or "<inner code>:<inner message>" (also for an empty message);
  // the inner details are dropped.
  static DataError rewrap(std::string_view code, DataError inner);
  static DataError rewrap_ref(std::string_view code, const DataError& inner);
  // The operating system's text: "<text> (os error <n>)".
  static DataError from_io_error(std::string_view code, int os_error);
  static DataError from_io_error(std::string_view code, const std::error_code& error);
  // The JSON reader's or decoder's text, with its line and column when it has them.
  static DataError from_json_error(std::string_view code, const json::Error& error);
  // Errors of other libraries, passed as the text that library gives.
  static DataError from_system_time_error(std::string_view code, std::string_view text);
  static DataError from_collator_error(std::string_view code, std::string_view text);
  static DataError from_int_conversion_error(std::string_view code, std::string_view text);
  static DataError from_utf8_error(std::string_view code, std::string_view text);
  static DataError from_utf8_string_error(std::string_view code, std::string_view text);
  static DataError from_base64_error(std::string_view code, std::string_view text);

  // "local_data_sqlite_failed" for a failure SQLite itself reported: SQLite's text and
  // details {"sqliteCode": extended result code}.
  static DataError from_sqlite_error(int extended_result_code, std::string_view message);
  // "local_data_sqlite_failed" for an error of the access layer itself (type conversion,
  // missing row...): its text, no details.
  static DataError from_sqlite_access_error(std::string_view message);
  // "local_data_locale_invalid" with the parse error's text.
  static DataError from_locale_error(std::string_view text);
};

// Soft failure value {"ok":false,"errorCode":code}: returned as a successful result to say
// that an operation was refused without the command failing.
json::Object error_result_json(std::string_view code);
json::Value error_result_json_value(std::string_view code);

// Constructors with a fixed code and no message or details.
DataError invalid_request_data_error();
DataError project_scope_required_error();
// A scope whose path cannot name a store ("local_data_scope_invalid").
DataError scope_invalid_error();
DataError vector_result_invalid_error();
DataError invalid_input_error();
DataError invalid_project_relative_path_error();
DataError invalid_project_relative_path_error_b();
DataError document_not_found_error();
DataError project_file_damaged_plain();

// "project_file_damaged" for a project-relative path; details start with {"path": path}.
// Message as DataError::rewrap.
DataError project_file_damaged_from_error(std::string_view path, DataError inner);
// Message: the text of the UTF-8 decoding error.
DataError project_file_damaged_from_display(std::string_view path, std::string_view text);
DataError project_file_damaged_with_message(std::string_view path, std::string_view message);
// Message as DataError::rewrap; details {"path", "causeErrorCode": inner code}.
DataError project_file_damaged_with_cause(std::string_view path, DataError inner);
// project_file_damaged_with_cause over a bare "document_source_missing".
DataError document_source_missing_damage_error(std::string_view path);

template <class T>
using Result = fw::Expected<T, DataError>;

inline std::unexpected<DataError> fail(std::string_view code) { return std::unexpected(DataError(std::string(code))); }
inline std::unexpected<DataError> fail(std::string_view code, std::string message) {
  return std::unexpected(DataError(std::string(code), std::move(message)));
}
inline std::unexpected<DataError> fail(DataError error) { return std::unexpected(std::move(error)); }

}  // namespace data

// Evaluates a Result expression; on failure returns its error from the enclosing function,
// else yields the value (nothing for Result<void>).
#define TRY(...)                                                        \
  ({                                                                    \
    auto&& try_result_ = (__VA_ARGS__);                                 \
    if (!try_result_.has_value()) [[unlikely]]                          \
      return std::unexpected(std::move(try_result_).error());           \
    *std::move(try_result_);                                            \
  })
