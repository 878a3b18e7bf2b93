// The one failure record of the data addon and the Result type every core function
// returns. Failures are values: nothing throws across a module boundary.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "json/value.h"

namespace data {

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
};

template <class T>
using Result = std::expected<T, DataError>;

inline std::unexpected<DataError> fail(std::string code) { return std::unexpected(DataError(std::move(code))); }
inline std::unexpected<DataError> fail(std::string code, std::string message) {
  return std::unexpected(DataError(std::move(code), std::move(message)));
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
