// Resource preparation: decodes the request, checks and creates the resource folder, and
// names the kinds of resources it leaves unavailable.
#include "resource_preparation/resource_preparation.h"

#include "json/reader.h"
#include "paths/paths.h"

namespace library {

using fw::json::Value;

// Accepts one JSON object holding exactly `operation` and `root`, then creates or opens the folder
// at `root`. A request that does not decode, or a root that is not an absolute path, ends the call
// before the file system is touched. The answer is an object whose `unavailableKinds` array is
// empty when the folder could be opened.
Refused<Value> resource_preparation_operation(std::string_view text) {
  constexpr ErrorCode kInvalid = ErrorCode::tool_package_invalid;
  auto parsed = fw::json::parse(text, {.duplicate_keys = fw::json::DuplicateKeys::Refuse});
  if (!parsed) return refuse(kInvalid, parsed.error().to_string());
  if (!parsed->is_object()) return refuse(kInvalid, "the request is not a JSON object");
  const Value* operation = nullptr;
  const Value* root = nullptr;
  for (const auto& m : *parsed->as_object()) {
    if (m.key == "operation") {
      operation = &m.value;
    } else if (m.key == "root") {
      root = &m.value;
    } else {
      return refuse(kInvalid, "unknown member `" + m.key + "`");
    }
  }
  if (!operation) return refuse(kInvalid, "missing member `operation`");
  if (!root) return refuse(kInvalid, "missing member `root`");
  if (!operation->is_string()) return refuse(kInvalid, "`operation` must be a string");
  if (!root->is_string()) return refuse(kInvalid, "`root` must be a string");
  if (*operation->as_string() != "resourcePrepare")
    return refuse(kInvalid, "unknown operation `" + *operation->as_string() + "`, expected `resourcePrepare`");
  if (!is_absolute_host_path(*root->as_string())) return fail(ErrorCode::tool_package_unsafe_path);

  fw::json::Array unavailable;
  // A folder failure with the general code tool_library_failed is an answer, not an error: the
  // call still succeeds, with `unavailableKinds` holding "models" and "tools". A failure with
  // another code goes back to the caller as it is.
  if (auto dir = ensure_library_dir(*root->as_string()); !dir) {
    if (dir.error() != ErrorCode::tool_library_failed) return fail(dir.error());
    unavailable.emplace_back("models");
    unavailable.emplace_back("tools");
  }
  fw::json::Object out;
  out.insert("unavailableKinds", std::move(unavailable));
  return Value(std::move(out));
}

}  // namespace library
