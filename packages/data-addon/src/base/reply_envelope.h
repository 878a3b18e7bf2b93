// The head of a successful reply's envelope, {"ok":true,"value":<value>}. The command tier
// writes the envelope; a builder that writes a long value straight into one text
// (json::Value::written) lays this head down before it, so that the envelope takes that text
// as its own instead of copying megabytes of value after its head.
#pragma once

#include <string_view>

namespace data {

inline constexpr std::string_view kReplyValueHead = "{\"ok\":true,\"value\":";

}  // namespace data
