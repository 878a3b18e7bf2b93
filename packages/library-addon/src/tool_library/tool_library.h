// The tool library request: decoding, the root and its lock, recovery of an unfinished
// change, and the read, save, delete, import, export and snapshot operations. Every call
// holds the exclusive lock of ".library.lock" from before recovery to its end.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error_code.h"
#include "json/value.h"
#include "paths/paths.h"

namespace library {

struct ToolRequest {
  std::string root;
  std::string operation;
  fw::json::Value input;
  std::optional<std::string> destination;
  std::optional<std::string> source;
  fw::json::Value expected_state;
  std::optional<std::vector<std::string>> system_skill_ids;
};

// How long a call waits for a lock that another call or process holds.
inline constexpr std::chrono::milliseconds kLockWait{30000};

// The request, or "tool_package_invalid" with what was refused: the parse position of a text
// that is not JSON, or the member that is unknown, repeated, missing or of the wrong type.
Refused<ToolRequest> decode_tool_request(std::string_view text);

// Runs an operation whose name begins with "author", inside the lock and after recovery.
using AuthorHandler = std::function<Result<fw::json::Value>(const ToolRequest&)>;
// A refused input says which member it refused.
Refused<fw::json::Value> run_tool_library_request(const ToolRequest& request, const AuthorHandler& author);

// Package folders of the root (entries not beginning with "."), in name order; at most 500.
Result<std::vector<std::string>> list_library_packages(std::string_view root);
struct FoundTool {
  std::string folder;
  fw::json::Value record;
};
Result<FoundTool> find_tool(std::string_view root, std::string_view id);
Refused<fw::json::Value> save_tool(std::string_view root, const fw::json::Value& input);

}  // namespace library
