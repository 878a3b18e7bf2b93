// The addon's one failure value: a fixed set of code words, the word a failed call tells
// the host. Every step returns Result<T>; the first code met is the reply. The decoders of
// the three requests also say what they refused (a `Refusal`), which the reply carries as
// its optional "message".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace library {

enum class ErrorCode {
  tool_package_invalid,
  tool_package_unsafe_path,
  tool_package_too_large,
  tool_library_failed,
  tool_library_damaged,
  tool_conflict,
  tool_library_full,
  tool_not_found,
  tool_library_recovery_failed,
  invalid_input,
  project_file_damaged,
  write_failed,
  conflict,
};

std::string_view code_word(ErrorCode code) noexcept;

template <class T>
using Result = fw::Expected<T, ErrorCode>;
using Status = Result<void>;

inline std::unexpected<ErrorCode> fail(ErrorCode code) { return std::unexpected(code); }

// A code with the words that say what was refused: the member of the request and why, or
// the parse position of a text that is not JSON. An empty message says nothing more.
struct Refusal {
  ErrorCode code;
  std::string message;
  Refusal(ErrorCode c, std::string m = {}) : code(c), message(std::move(m)) {}  // NOLINT: a bare code converts
};

template <class T>
using Refused = fw::Expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(ErrorCode code, std::string message) {
  return std::unexpected(Refusal(code, std::move(message)));
}

// The reply text: {"ok":true,"value":...} or {"errorCode":"...","ok":false}, with
// "message" between them when the refusal has one; compact, with the members of every
// object at every depth in ascending key-byte order.
std::string reply_text(const Result<fw::json::Value>& outcome);
std::string reply_text(const Refused<fw::json::Value>& outcome);

// A failed step's code as a refusal that says nothing more.
template <class T>
Refused<T> without_message(Result<T> result) {
  if (result) return std::move(*result);
  return std::unexpected(Refusal(result.error()));
}

// A copy of value whose objects, at every depth, hold their members in ascending key order.
fw::json::Value sorted_keys(const fw::json::Value& value);
// Compact JSON text with sorted keys (journal, bindings and reply form).
std::string compact_sorted(const fw::json::Value& value);

// JSON values compared as the stored formats mean them: objects by key set (member order
// does not matter), arrays in order, integers never equal to floats.
bool same_json(const fw::json::Value& a, const fw::json::Value& b);

}  // namespace library

// Evaluates a Result expression; on failure returns its code from the enclosing function,
// else yields the value (nothing for Status).
#define TRY(...)                                              \
  ({                                                          \
    auto&& try_result_ = (__VA_ARGS__);                       \
    if (!try_result_.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(try_result_).error()); \
    *std::move(try_result_);                                  \
  })
