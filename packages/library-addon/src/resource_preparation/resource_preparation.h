// Resource preparation: checks and creates the resource folder and answers which kinds of
// resources are unavailable because the folder cannot be used. Takes no lock.
#pragma once

#include <string_view>

#include "errors/error_code.h"
#include "json/value.h"

namespace library {

// A request that does not decode is refused "tool_package_invalid" with what was refused.
Refused<fw::json::Value> resource_preparation_operation(std::string_view text);

}  // namespace library
