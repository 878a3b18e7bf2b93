// A misclassified reading action only costs concurrency; a writing action wrongly marked
// eligible is refused by query-only mode or the shared-read mark and retried exclusively.
#include "command_routes.h"

#include <algorithm>
#include <initializer_list>

namespace data::command_routes {
namespace {

// Exact, case-sensitive comparison. A name missing from a list gives false, so an unknown action
// falls through to the final return of the function asking, and that return is its default.
bool among(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// A null value, a missing member and a non-string member all give the empty view. The result is a
// view, not a copy, so the JSON value must outlive it.
std::string_view string_member(const json::Value* value, std::string_view key) {
  if (value == nullptr) return {};
  const json::Value* member = value->get(key);
  if (member == nullptr || !member->is_string()) return {};
  return *member->as_string();
}

// Passes null through, so lookups can be chained: a missing link anywhere in the chain ends as
// null instead of a dereference.
const json::Value* member(const json::Value* value, std::string_view key) {
  return value == nullptr ? nullptr : value->get(key);
}

// The map mutation's "type" carried by a worldview `mutate` or `serviceUpdate` input.
std::string_view worldview_mutation_type(const json::Value* second_level_input) {
  const json::Value* mutation = member(second_level_input, "mutation");
  std::string_view type = string_member(mutation, "type");
  // Falls back when the nested type is absent, empty or not a string:
  // {"mutation":{"type":"rename"}} and {"type":"rename"} both give "rename".
  if (type.empty()) type = string_member(second_level_input, "type");
  return type;
}

}  // namespace

std::string_view source_action_name(const ActionView& action) {
  // A scanner request carries its action beside the locale: {"locale", "action": {...}}.
  if (action.operation == "scanner") return string_member(member(member(action.input, "input"), "action"), "operation");
  // An input without a string "operation" gives an empty name. It matches none of the listed
  // names, but it does satisfy the `!=` tests further down.
  return string_member(action.input, "operation");
}

// Two operations qualify whatever their inner action; the others depend on it. For example,
// "audio" with "title" qualifies and "audio" with "convert" does not.
bool is_scope_free_source_action(const ActionView& action) {
  if (action.family != "source") return false;
  std::string_view op = action.operation;
  std::string_view sub = source_action_name(action);
  if (op == "format" || op == "documentInspect") return true;
  if (op == "plotline") return sub == "parse";
  if (op == "outlineStructure") return sub == "parseVolumes";
  if (op == "chapterOrganization") return sub == "move";
  if (op == "manifest") return sub == "flatten";
  if (op == "audio") return among(sub, {"title", "expand"});
  if (op == "voice") return among(sub, {"describe", "copy"});
  if (op == "referenceCatalog") return among(sub, {"normalizeEntries", "make"});
  return false;
}

// Does not look at the family, so the caller must have established that it is "source". Operations
// that are not named here need no context.
bool source_needs_context(const ActionView& action) {
  std::string_view op = action.operation;
  std::string_view sub = source_action_name(action);
  // The second-level input, beside the inner action's name: {"operation": "mutate", "input":
  // {...}}.
  const json::Value* sub_input = member(action.input, "input");
  if (among(op, {"search", "organization", "scanner", "documents", "documentEdit", "documentDelete",
                 "documentHistory", "mentions", "documentPaths", "canvas", "referenceCache",
                 "referenceSourceIndex", "referenceMutation", "referencePreparation", "watch"})) {
    return true;
  }
  if (op == "audio") {
    if (among(sub, {"clear", "setSource", "convert"})) return true;
    if (among(sub, {"prepareMutation", "commitMutation"})) {
      // The carried audio action decides, by the same rule.
      const json::Value* carried = member(sub_input, "action");
      // Without a carried action there is nothing to judge, and the answer is false. Otherwise a
      // prepareMutation carrying "convert" gives true and one carrying "title" gives false. A
      // carried prepareMutation recurses again, one JSON level deeper each time, so the depth is
      // bounded by the input.
      if (carried == nullptr) return false;
      return source_needs_context(ActionView{"source", "audio", carried});
    }
    return false;
  }
  if (op == "plotline") return sub == "mutate";
  if (op == "outlineStructure") return sub == "save";
  // A negative test, like the one for referenceIdentities below: an unknown or missing inner
  // action counts as needing the context.
  if (op == "documentStructure") return sub != "validateMaps";
  if (op == "fileMutation") {
    return among(sub, {"readTimes", "saveCreatedAt", "normalizeFilenames", "syncTimes", "createDocument",
                       "copyDocument", "patchChapterMeta", "saveFields", "saveDocument", "restoreDocument",
                       "writeDocument"});
  }
  if (op == "worldview") {
    if (among(sub, {"clear", "serviceRead", "serviceUpdate"})) return true;
    // A mutate of another type, or with no type at all, needs no context, whereas serviceUpdate
    // needs it whatever its type.
    if (sub == "mutate") return among(worldview_mutation_type(sub_input), {"rename", "delete", "deleteAll"});
    return false;
  }
  if (op == "referenceIdentities") return sub != "read";
  if (op == "referenceCleaning") return sub == "applyRemoval";
  if (op == "referenceRepair") return sub == "applyFixes";
  if (op == "referenceCatalog") return sub == "recordDownload";
  return false;
}

// The default is the reverse of source_needs_context: an unknown family, or a new session or
// database operation, gets the context unless it is exempted here.
bool command_needs_project_context(const ActionView& action) {
  if (action.family == "session") return action.operation != "healthInspect";
  if (action.family == "database") {
    return !among(action.operation, {"openAnywhere", "checkpointRepositoryHold", "checkpointRepositoryRelease"});
  }
  if (action.family == "source") return source_needs_context(action);
  return true;
}

// Unlisted actions are not eligible, so a new action runs exclusively until it is added. Both
// levels count: "audio" with "list" is eligible, "audio" with "convert" is not.
bool is_shared_read_eligible(const ActionView& action) {
  std::string_view family = action.family;
  std::string_view op = action.operation;
  if (family == "project") return op == "stats";
  if (family == "session") return among(op, {"list", "read", "healthInspect"});
  if (family == "models") return op == "readProjectEmbedding";
  if (family == "vector") return among(op, {"inspectReferenceWindows", "planReferenceWindows"});
  if (family != "source") return false;
  // Eligible on the operation alone; the inner action is not consulted for these.
  if (among(op, {"documents", "readDocument", "readReferenceDocument", "referenceList", "referencePreparation",
                 "projectHealth", "readDocumentSource"})) {
    return true;
  }
  std::string_view sub = source_action_name(action);
  if (op == "audio") return among(sub, {"list", "readIdentified"});
  if (op == "custom") return sub == "list";
  if (op == "plotline") return among(sub, {"read", "inspectSelection"});
  if (op == "search") return sub == "search";
  if (op == "outlineStructure") return among(sub, {"read", "locate"});
  if (op == "scanner") return among(sub, {"list", "coverage"});
  if (op == "worldview") return among(sub, {"read", "serviceRead"});
  if (op == "referenceIdentities") return among(sub, {"list", "summaries"});
  if (op == "referenceRun") return sub == "read";
  if (op == "referenceCleaning") return sub == "plan";
  if (op == "referenceCatalog") return among(sub, {"read", "refresh"});
  if (op == "referenceProfile") return among(sub, {"read", "status", "archive"});
  return false;
}

// Takes just the operation, so the caller must already know the family is "database". Being
// lock-free does not mean being context-free: "inspect" and "configurationInspect" are listed
// here, yet command_needs_project_context still returns true for them.
bool is_lock_free_database_action(std::string_view operation) {
  return among(operation, {"inspect", "configurationInspect", "checkpointRepositoryHold", "checkpointRepositoryRelease"});
}

}  // namespace data::command_routes
