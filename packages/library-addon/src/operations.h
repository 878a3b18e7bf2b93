// The three operations behind the module's exports: one JSON text in, one reply text out.
// None throws; every failure is a code inside the reply.
#pragma once

#include <string>
#include <string_view>

namespace library {

std::string tool_library_operation(std::string_view text);
std::string audio_settings_operation(std::string_view text);
std::string resource_preparation_operation_text(std::string_view text);

}  // namespace library
