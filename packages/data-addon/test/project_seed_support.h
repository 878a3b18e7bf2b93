// The start most crash sweeps seed: a project's store created through `execute`, then one
// section's documents reconciled into it, as the host leaves a project it has just opened.
#pragma once

#include <filesystem>
#include <string>

#include "project_crash_harness.h"

namespace data::crash_harness {

// Creates the project's store; false unless the reply is a plain success.
inline bool create_project(const std::filesystem::path& root) {
  return execute(root, R"({"operation":"open","createIfMissing":true})") == R"({"ok":true,"value":null})";
}

// Creates the project's store and reconciles `section` ("chapters", "characters", "scene"...);
// false when either fails.
inline bool open_and_reconcile(const std::filesystem::path& root, const std::string& section) {
  if (!create_project(root)) return false;
  return execute(root, R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en","action":)"
                       R"({"operation":"reconcile","input":{"section":")" +
                           section + R"("}}}}})")
      .starts_with(R"({"ok":true)");
}

}  // namespace data::crash_harness
