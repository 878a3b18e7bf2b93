// The audio settings operation: "read" (repairing the stored document on the way) and
// "replace" (optimistic: the caller sends the document it last read), under the lock
// ".audio-settings.lock" of the root.
#pragma once

#include <string_view>

#include "errors/error_code.h"
#include "json/value.h"

namespace library::audio_settings {

// A request that does not decode is refused "invalid_input" with what was refused.
Refused<fw::json::Value> run(std::string_view text);

}  // namespace library::audio_settings
