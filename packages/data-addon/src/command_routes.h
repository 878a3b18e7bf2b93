// Which commands need what: the tables that decide, per family and operation, whether a
// source action runs without a scope, whether it opens the project context, and whether
// a command may run under a shared-read grant. One place, so routing and locking agree.
#pragma once

#include <string_view>

#include "json/value.h"
#include "shared_names.h"

namespace data::command_routes {

// A family action as the router sees it: the family ("source", "project", ...), the
// operation, and the operation's input (for `source`, the input holds the second-level
// {"operation", "input"} action).
struct ActionView {
  std::string_view family;
  std::string_view operation;
  const json::Value* input = nullptr;  // may be null
};

// The second-level action name of a source operation ("" when there is none).
std::string_view source_action_name(const ActionView& action);

// Source actions served without a scope, locks or context.
bool is_scope_free_source_action(const ActionView& action);

// Whether a source action opens the project context before its handler runs.
bool source_needs_context(const ActionView& action);

// Whether the command works on an opened store context.
bool command_needs_project_context(const ActionView& action);

// Whether the command may run under the shared-read plan.
bool is_shared_read_eligible(const ActionView& action);

// Database actions that take no command locks at all.
bool is_lock_free_database_action(std::string_view operation);

}  // namespace data::command_routes
