// How the runtime reports failure, for every tier: an `Error` with a stable snake_case code
// and a message, carried as a value in `Result<T>`. Nothing in the runtime throws to its
// caller. The bottom of the public headers: it includes none of the others.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace fw::runtime {

// Stable snake_case failure codes shared by every tier (each tier's header adds its own).
inline constexpr std::string_view kErrInvalidInput = "invalid_input";
inline constexpr std::string_view kErrIo = "io_failed";
inline constexpr std::string_view kErrBadWeights = "weights_invalid";
inline constexpr std::string_view kErrBadConfig = "config_invalid";

struct Error {
  std::string code;     // one of the kErr* codes
  std::string message;  // human-readable detail
};

template <class T>
using Result = fw::Expected<T, Error>;

inline std::unexpected<Error> fail(std::string_view code, std::string message) {
  return std::unexpected(Error{std::string(code), std::move(message)});
}

}  // namespace fw::runtime
