// The server's failure vocabulary. Every module returns failures as values; the route
// wrapper turns them into an HTTP status and a small JSON body, and the generation stream
// turns them into the diagnostic failure text. Nothing here is thrown.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace fw::model_server {

enum class GenerationIncompleteReason {
  decisionOutputInvalid,
  embeddingOutputInvalid,
  grammarIncomplete,
  grammarRejected,
  metalProbeFailed,
  missingCompletionInfo,
  outputLimitExceeded,
  requiredToolCallMissing,
  toolCallLimitExceeded,
  toolCallRejected,
  toolCallMalformedSyntax,
  toolCallIncompleteOutput,
  toolCallMissingName,
  toolCallUndeclared,
  toolCallInvalidArguments,
};

std::string_view reason_text(GenerationIncompleteReason reason) noexcept;
std::optional<GenerationIncompleteReason> reason_from_text(std::string_view text) noexcept;

// What went wrong. The first six are the runtime's own cases; the rest come from the
// layers around it (body decoding, the HTTP layer, cancellation, anything unexpected).
enum class FailureKind {
  generationIncomplete,
  invalidInput,
  promptTooLong,
  unsupportedOperation,
  busy,
  grammarInvalid,
  imageProcessing,  // the vision processor could not prepare a request image
  imageTensorInvalid,  // the image text encoder refused its input: reason in detail
  imageAssetInvalid,   // an image weights folder does not match its network: reason in detail
  jsonDecoding,     // the request body is not one JSON object
  http,             // the HTTP layer refused (401, 413, ...): status in http_status
  cancelled,
  runtime,          // anything else: type_name names it for the error log
};

struct Failure {
  FailureKind kind = FailureKind::runtime;
  GenerationIncompleteReason reason = GenerationIncompleteReason::missingCompletionInfo;
  int http_status = 0;
  // Stable name of the failure's type for the error log (runtime failures only), and a
  // human description for start-up failures written to standard error.
  std::string type_name;
  std::string detail;
  // The one-line reason a client reads in its error body: the field or rule at fault, never
  // a value the request sent. Empty: the kind's own general reason.
  std::string message;

  static Failure incomplete(GenerationIncompleteReason r) {
    Failure f;
    f.kind = FailureKind::generationIncomplete;
    f.reason = r;
    return f;
  }
  static Failure of(FailureKind k) {
    Failure f;
    f.kind = k;
    return f;
  }
  static Failure http_error(int status) {
    Failure f;
    f.kind = FailureKind::http;
    f.http_status = status;
    return f;
  }
  // A refusal of the request (400) with the reason the client reads.
  static Failure invalid(std::string message) {
    Failure f;
    f.kind = FailureKind::invalidInput;
    f.message = std::move(message);
    return f;
  }
  static Failure with_message(FailureKind k, std::string message) {
    Failure f;
    f.kind = k;
    f.message = std::move(message);
    return f;
  }
  static Failure with_reason(FailureKind k, std::string reason) {
    Failure f;
    f.kind = k;
    f.detail = std::move(reason);
    return f;
  }
  static Failure runtime_error(std::string type, std::string detail = {}) {
    Failure f;
    f.kind = FailureKind::runtime;
    f.type_name = std::move(type);
    f.detail = std::move(detail);
    return f;
  }
  bool operator==(const Failure& o) const {
    return kind == o.kind && (kind != FailureKind::generationIncomplete || reason == o.reason) &&
           (kind != FailureKind::http || http_status == o.http_status);
  }
};

// The text a finished generation records as its diagnostic failure: the reason of an
// incomplete generation, the case name of another runtime failure, else "runtime_error".
std::string failure_text(const Failure& failure);
// One line for standard error when start-up fails (never holds the credential).
std::string describe(const Failure& failure);

template <class T>
using Result = fw::Expected<T, Failure>;

inline std::unexpected<Failure> fail(FailureKind kind) { return std::unexpected(Failure::of(kind)); }
inline std::unexpected<Failure> fail(Failure f) { return std::unexpected(std::move(f)); }
// A 400 refusal naming the field or rule at fault.
inline std::unexpected<Failure> refuse(std::string message) { return std::unexpected(Failure::invalid(std::move(message))); }

}  // namespace fw::model_server

// Evaluates a Result expression; on failure returns its error from the enclosing function,
// else yields the value (nothing for Result<void>).
#ifndef TRY
#define TRY(...)                                              \
  ({                                                          \
    auto&& try_result_ = (__VA_ARGS__);                       \
    if (!try_result_.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(try_result_).error()); \
    *std::move(try_result_);                                  \
  })
#endif
