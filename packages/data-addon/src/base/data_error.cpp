// Serialisation and shared constructors of DataError. The JSON form never writes an absent
// field as null, and its member order (errorCode, message, details) is what the failure
// reply appends "ok" to.
#include "base/data_error.h"

#include <cstring>

#include "json/reader.h"
#include "base/shared_names.h"

namespace data {

namespace {

// Flattens an error into one line of text. Since the inner message is copied as it stands,
// repeated rewrapping builds a chain: code "a" with message "b:c" gives "a:b:c".
std::string rewrap_message(const DataError& inner) {
  std::string out = inner.error_code;
  if (inner.message) {
    out.push_back(':');
    out += *inner.message;
  }
  return out;
}

// For ENOENT this gives "No such file or directory (os error 2)". The text is copied into a string
// before buf goes out of scope.
std::string os_text(int err) {
  char buf[256];
  // Read the returned pointer, not buf: when the text is static, buf may never be filled.
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form: may return a static text
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// The result is always a JSON object, which project_file_damaged_with_cause relies on to add a
// second member.
json::Value path_details(std::string_view path) {
  json::Object details;
  details.insert("path", json::Value(path));
  return json::Value(std::move(details));
}

}  // namespace

// Copies the fields, so the error stays usable afterwards. Insertion order becomes member order,
// so keep these steps in line with into_value.
json::Value DataError::to_value() const {
  json::Object out;
  out.insert("errorCode", json::Value(error_code));
  if (message) out.insert("message", json::Value(*message));
  if (details) out.insert("details", *details);
  return json::Value(std::move(out));
}

// Callable only on an expiring error: its strings and details are moved out, so it must not be
// read afterwards.
json::Value DataError::into_value() && {
  json::Object out;
  out.insert("errorCode", json::Value(std::move(error_code)));
  if (message) out.insert("message", json::Value(std::move(*message)));
  if (details) out.insert("details", std::move(*details));
  return json::Value(std::move(out));
}

// Returns by value, so the result stays valid when the call is made on a temporary; code and
// message are moved, not copied.
DataError DataError::with_details(json::Value d) && {
  details = std::move(d);
  return std::move(*this);
}

// Chosen for a named error, which keeps its own details; only the copy changes.
DataError DataError::with_details(json::Value d) const& {
  DataError copy = *this;
  copy.details = std::move(d);
  return copy;
}

DataError DataError::make(std::string_view code) { return DataError(std::string(code)); }

DataError DataError::with_message(std::string_view code, std::string_view message) {
  return DataError(std::string(code), std::string(message));
}

DataError DataError::with_owned_message(std::string_view code, std::string message) {
  return DataError(std::string(code), std::move(message));
}

// Takes the inner error by value but only reads it, so rewrap_ref gives the same result without a
// copy at the call.
DataError DataError::rewrap(std::string_view code, DataError inner) { return rewrap_ref(code, inner); }

DataError DataError::rewrap_ref(std::string_view code, const DataError& inner) {
  return DataError(std::string(code), rewrap_message(inner));
}

DataError DataError::from_io_error(std::string_view code, int os_error) {
  return DataError(std::string(code), os_text(os_error));
}

DataError DataError::from_io_error(std::string_view code, const std::error_code& error) {
  // In these two categories the value is an errno number on Linux, so it can take the "(os error
  // n)" form. A value from another category has its own numbering and would get an unrelated text
  // from strerror_r, so that category's own message is used.
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return from_io_error(code, error.value());
  return DataError(std::string(code), error.message());
}

DataError DataError::from_json_error(std::string_view code, const json::Error& error) {
  return DataError(std::string(code), error.to_string());
}

// The functions defined here share one body, so the resulting error does not show which of them
// made it; only code and text tell. Both views are copied and need not outlive the call.
#define DATA_ERROR_FROM_TEXT(name)                                            \
  DataError DataError::name(std::string_view code, std::string_view text) { \
    return DataError(std::string(code), std::string(text));                 \
  }
DATA_ERROR_FROM_TEXT(from_system_time_error)
DATA_ERROR_FROM_TEXT(from_collator_error)
DATA_ERROR_FROM_TEXT(from_int_conversion_error)
DATA_ERROR_FROM_TEXT(from_utf8_error)
DATA_ERROR_FROM_TEXT(from_utf8_string_error)
DATA_ERROR_FROM_TEXT(from_base64_error)
#undef DATA_ERROR_FROM_TEXT

DataError DataError::from_sqlite_error(int extended_result_code, std::string_view message) {
  json::Object details;
  // An extended code keeps the primary one in its low 8 bits: 517 (SQLITE_BUSY_SNAPSHOT) is 5
  // (SQLITE_BUSY) plus 2 * 256.
  details.insert("sqliteCode", json::Value(static_cast<long long>(static_cast<int32_t>(extended_result_code))));
  return DataError(std::string(error_codes::kSqliteFailed), std::string(message), json::Value(std::move(details)));
}

DataError DataError::from_sqlite_access_error(std::string_view message) {
  return DataError(std::string(error_codes::kSqliteFailed), std::string(message));
}

DataError DataError::from_locale_error(std::string_view text) {
  return DataError(std::string(error_codes::kLocaleInvalid), std::string(text));
}

// Returns the object rather than a Value, so a caller can still append members after "ok" and
// "errorCode".
json::Object error_result_json(std::string_view code) {
  json::Object out;
  out.insert("ok", json::Value(false));
  out.insert("errorCode", json::Value(code));
  return out;
}

json::Value error_result_json_value(std::string_view code) { return json::Value(error_result_json(code)); }

DataError invalid_request_data_error() { return DataError::make(error_codes::kInvalidRequest); }
DataError project_scope_required_error() { return DataError::make(error_codes::kProjectScopeRequired); }
DataError scope_invalid_error() { return DataError::make(error_codes::kScopeInvalid); }
DataError vector_result_invalid_error() { return DataError::make(error_codes::kVectorResultInvalid); }
DataError invalid_input_error() { return DataError::make(error_codes::kInvalidInput); }
DataError invalid_project_relative_path_error() { return DataError::make(error_codes::kInvalidProjectRelativePath); }
DataError invalid_project_relative_path_error_b() { return DataError::make(error_codes::kInvalidProjectRelativePath); }
DataError document_not_found_error() { return DataError::make(error_codes::kDocumentNotFound); }
// Carries no path, unlike the constructors below, so a reader of this code must accept absent
// details.
DataError project_file_damaged_plain() { return DataError::make(error_codes::kProjectFileDamaged); }

// The inner code survives only as the start of the message; project_file_damaged_with_cause also
// gives it a member of its own.
DataError project_file_damaged_from_error(std::string_view path, DataError inner) {
  return DataError(std::string(error_codes::kProjectFileDamaged), rewrap_message(inner), path_details(path));
}

// The text becomes the whole message, with no inner code in front.
DataError project_file_damaged_from_display(std::string_view path, std::string_view text) {
  return DataError(std::string(error_codes::kProjectFileDamaged), std::string(text), path_details(path));
}

DataError project_file_damaged_with_message(std::string_view path, std::string_view message) {
  return DataError(std::string(error_codes::kProjectFileDamaged), std::string(message), path_details(path));
}

DataError project_file_damaged_with_cause(std::string_view path, DataError inner) {
  json::Value details = path_details(path);
  // The code is copied, not moved, because rewrap_message still reads inner on the next line.
  details.as_object()->insert("causeErrorCode", json::Value(inner.error_code));
  return DataError(std::string(error_codes::kProjectFileDamaged), rewrap_message(inner), std::move(details));
}

// The cause has no message, so the message is just "document_source_missing", the same text as
// causeErrorCode.
DataError document_source_missing_damage_error(std::string_view path) {
  return project_file_damaged_with_cause(path, DataError::make(error_codes::kDocumentSourceMissing));
}

}  // namespace data
