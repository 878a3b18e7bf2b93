// The command line the host starts the server with, turned into one immutable value. Any
// line the host would not produce is refused as a whole; the refusal names the flag and the
// rule it broke, never a value it was given (an unknown argument is named by its position).
// The key file is read once, here; the credential it holds never leaves this value
// except through Credential::matches.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace fw::model_server {

// The bearer secret with its length. Compared in time independent of where a candidate
// differs; there is deliberately no way to print it.
class Credential {
 public:
  Credential() = default;
  explicit Credential(std::string bytes) : bytes_(std::move(bytes)) {}
  bool matches(std::string_view candidate) const noexcept;
  size_t size() const noexcept { return bytes_.size(); }

 private:
  std::string bytes_;
};

struct RuntimeOptions {
  enum class Kind { chat, embedding, decision, image };

  std::string model;  // absolute path: config.json, or the image model's root folder
  int64_t port = 0;
  Credential credential;
  int64_t context_tokens = 0;
  Kind kind = Kind::chat;
  std::optional<int64_t> maximum_batch_items;
  bool vision = false;
  std::map<std::string, double> sampling;  // keyed by the flag text, "--temp"

  // The process arguments without the program name.
  static Result<RuntimeOptions> parse(std::span<const std::string> arguments);
};

// Whether the arguments ask for the usage ("--help" or "-h" where a flag may stand).
bool asks_for_help(std::span<const std::string> arguments);

// Shared number readers (also used for request fields of the same form).
std::optional<int64_t> parse_decimal_i64(std::string_view text) noexcept;
std::optional<double> parse_finite_double(std::string_view text) noexcept;

}  // namespace fw::model_server
