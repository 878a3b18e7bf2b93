// The three exports' entry points: decode one JSON text, run the operation, and answer one
// reply text; an exception inside becomes the operation's failure code, never a throw.
#include "operations.h"

#include <new>

#include "audio_settings/operation.h"
#include "author_skills/author_skills.h"
#include "resource_preparation/resource_preparation.h"
#include "tool_library/tool_library.h"

namespace library {

namespace {

// Allocation failure is the only exception the core can meet; it becomes the family's
// generic failure instead of crossing into the host.
template <class F>
std::string guarded(F&& run, ErrorCode on_exception) {
  try {
    return reply_text(run());
  } catch (...) {
    return reply_text(Result<fw::json::Value>(std::unexpected(on_exception)));
  }
}

}  // namespace

std::string tool_library_operation(std::string_view text) {
  return guarded(
      [&]() -> Refused<fw::json::Value> {
        const auto request = TRY(decode_tool_request(text));
        return run_tool_library_request(request, run_author_operation);
      },
      ErrorCode::tool_library_failed);
}

std::string audio_settings_operation(std::string_view text) {
  return guarded([&] { return audio_settings::run(text); }, ErrorCode::write_failed);
}

std::string resource_preparation_operation_text(std::string_view text) {
  return guarded([&] { return resource_preparation_operation(text); }, ErrorCode::tool_library_failed);
}

}  // namespace library
