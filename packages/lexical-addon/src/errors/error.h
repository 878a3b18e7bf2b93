// The one failure value of the module's own logic: a kind with a fixed code and, for some
// kinds, a detail. The host sees "code" or "code:detail"; the code is what it matches on,
// so the spellings below are stable identifiers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace lexical {

enum class ErrorKind : uint8_t {
  BackgroundAssetTooLarge = 0,
  BackgroundAssetUnreadable,
  BackgroundFrequencyDuplicate,
  BackgroundFrequencyEmpty,
  BackgroundFrequencyInvalid,
  CandidateIndexInvalid,
  CandidateKeyDuplicate,
  ChineseMappingEmpty,
  ChineseMappingInvalid,
  CollatorInit,
  InputLimit,
  IntegerOverflow,
  LocaleInvalid,
  MatcherInit,
  NestedActionInvalid,
  PipelineInputInvalid,
  QualityMetadataLengthInvalid,
  SegmenterInit,
  SurfaceUnitLengthInvalid,
};

std::string_view error_code(ErrorKind kind) noexcept;
bool error_has_detail(ErrorKind kind) noexcept;

struct ReferenceLexicalError {
  ErrorKind kind;
  std::string detail;  // empty for kinds without detail

  static ReferenceLexicalError of(ErrorKind kind, std::string detail = {}) {
    return ReferenceLexicalError{kind, std::move(detail)};
  }
  static ReferenceLexicalError limit(std::string_view name) {
    return ReferenceLexicalError{ErrorKind::InputLimit, std::string(name)};
  }
  // "code" for kinds without detail, else "code:detail" (the detail may be empty).
  std::string message() const;
};

template <class T>
using Result = fw::Expected<T, ReferenceLexicalError>;

inline std::unexpected<ReferenceLexicalError> fail(ErrorKind kind, std::string detail = {}) {
  return std::unexpected(ReferenceLexicalError::of(kind, std::move(detail)));
}

}  // namespace lexical

#define LEX_CONCAT_INNER(a, b) a##b
#define LEX_CONCAT(a, b) LEX_CONCAT_INNER(a, b)
// TRY(var, expr): evaluates a Result, returns its error, else binds the value to var.
#define TRY(var, expr)                                                  \
  auto LEX_CONCAT(try_result_, __LINE__) = (expr);                      \
  if (!LEX_CONCAT(try_result_, __LINE__))                               \
    return std::unexpected(std::move(LEX_CONCAT(try_result_, __LINE__).error())); \
  var = std::move(*LEX_CONCAT(try_result_, __LINE__))
#define TRY_VOID(expr)                                                  \
  do {                                                                  \
    auto try_status_ = (expr);                                          \
    if (!try_status_) return std::unexpected(std::move(try_status_.error())); \
  } while (0)
