// Resource preparation: decodes the request, checks and creates the resource folder, and
// names the kinds of resources it leaves unavailable.
#include "resource_preparation/resource_preparation.h"

#include "json/reader.h"
#include "paths/paths.h"

namespace library {

using fw::json::Value;

Result<Value> resource_preparation_operation(std::string_view text) {
  auto parsed = fw::json::parse(text, {.duplicate_keys = fw::json::DuplicateKeys::Refuse});
  if (!parsed || !parsed->is_object()) return fail(ErrorCode::tool_package_invalid);
  const Value* operation = nullptr;
  const Value* root = nullptr;
  for (const auto& m : *parsed->as_object()) {
    if (m.key == "operation") {
      operation = &m.value;
    } else if (m.key == "root") {
      root = &m.value;
    } else {
      return fail(ErrorCode::tool_package_invalid);
    }
  }
  if (!operation || !root || !operation->is_string() || !root->is_string()) return fail(ErrorCode::tool_package_invalid);
  if (*operation->as_string() != "resourcePrepare") return fail(ErrorCode::tool_package_invalid);
  if (!is_absolute_host_path(*root->as_string())) return fail(ErrorCode::tool_package_unsafe_path);

  fw::json::Array unavailable;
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
