// moveDocument over a setting section: the move checked against the organization listing in
// order (first refusal decides), then carried out as a reorder of the whole section.
#include "documents/move_document.h"

#include <utility>

#include "documents/folder_actions.h"
#include "documents/reorder.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::document_structure {
namespace {

constexpr std::string_view kStructureInvalid = "fablewick_agent.setting_structure_invalid";
constexpr std::string_view kDocumentNotFound = "fablewick_agent.setting_document_not_found";
constexpr std::string_view kFolderNotFound = "fablewick_agent.setting_folder_not_found";
constexpr std::string_view kTargetDocumentInvalid = "fablewick_agent.setting_target_document_invalid";
constexpr std::string_view kTargetFolderInvalid = "fablewick_agent.setting_target_folder_invalid";
constexpr std::string_view kMovePrefix = "fablewick_agent.setting_move_";

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.get(key);
  return value ? value->as_string() : nullptr;
}

// A member naming a folder: a string is that folder, anything else (or nothing) the top.
bool in_folder(const json::Value& object, std::string_view key, const std::optional<std::string>& folder) {
  const std::string* text = string_member(object, key);
  return folder ? text != nullptr && *text == *folder : text == nullptr;
}

bool has_string(const json::Value& object, std::string_view key, std::string_view wanted) {
  const std::string* text = string_member(object, key);
  return text != nullptr && *text == wanted;
}

std::vector<Node> as_nodes(std::vector<SettingsTreeNode> tree) {
  std::vector<Node> out;
  out.reserve(tree.size());
  for (SettingsTreeNode& n : tree) {
    Node node;
    node.is_volume = n.is_folder;
    if (n.is_folder) {
      node.name = std::move(n.name);
      node.children = as_nodes(std::move(n.children));
    } else {
      node.id = std::move(n.document_id);
    }
    out.push_back(std::move(node));
  }
  return out;
}

// The checks of the move against the listing, in their order; the first refusal decides.
Result<void> check_move(const json::Value& listing, const Input& input) {
  const json::Value* documents = listing.get("documents");
  if (documents == nullptr || !documents->is_array()) return fail(std::string(kStructureInvalid));
  const json::Value* folders = listing.get("folders");
  if (folders == nullptr || !folders->is_array()) return fail(std::string(kStructureInvalid));
  const json::Array& docs = *documents->as_array();
  const json::Array& dirs = *folders->as_array();
  auto any_of = [](const json::Array& items, auto&& pred) {
    for (const json::Value& item : items)
      if (pred(item)) return true;
    return false;
  };
  if (!any_of(docs, [&](const json::Value& d) { return has_string(d, "documentId", input.document_id); }))
    return fail(std::string(kDocumentNotFound));
  if (input.target_folder_path &&
      !any_of(dirs, [&](const json::Value& f) { return has_string(f, "path", *input.target_folder_path); }))
    return fail(std::string(kFolderNotFound));
  if (input.before_document_id) {
    const std::string& before = *input.before_document_id;
    bool valid = before != input.document_id && any_of(docs, [&](const json::Value& d) {
                   return has_string(d, "documentId", before) && in_folder(d, "folderPath", input.target_folder_path);
                 });
    if (!valid) return fail(std::string(kTargetDocumentInvalid));
  }
  if (input.before_folder_path) {
    bool valid = !input.before_document_id && any_of(dirs, [&](const json::Value& f) {
                   return has_string(f, "path", *input.before_folder_path) &&
                          in_folder(f, "parentPath", input.target_folder_path);
                 });
    if (!valid) return fail(std::string(kTargetFolderInvalid));
  }
  return {};
}

}  // namespace

OrganizationAssert& organization_assert() {
  static OrganizationAssert asserter;
  return asserter;
}

Result<std::vector<Node>> plan_settings_move(const json::Value& listing, const Input& input) {
  MoveRequest move{input.document_id, input.target_folder_path, input.before_document_id, input.before_folder_path};
  return as_nodes(TRY(settings_tree_with_move(listing, move, std::nullopt)));
}

Result<json::Value> move_document(ProjectContext& context, const std::string& root, const Input& input) {
  const OrganizationAssert& asserter = organization_assert();
  if (!asserter) return fail(unsupported_operation("source", "documentStructure.moveDocument"));
  json::Value listing =
      TRY(asserter(context.connection, root, input.section, input.locale, input.expected_structure_hash));
  TRY(check_move(listing, input));
  std::vector<Node> tree = TRY(plan_settings_move(listing, input));
  std::vector<Node> current = TRY(read_tree(context.connection, root, input.section, input.locale));
  Reorder request{input.section, std::move(tree), std::move(current), std::nullopt, input.locale};
  json::Value done = TRY(reorder(context, root, request));
  const json::Value* ok = done.get("ok");
  if (ok != nullptr && ok->is_bool() && *ok->as_bool()) return done;
  const std::string* code = string_member(done, "errorCode");
  return fail(std::string(kMovePrefix) + (code ? *code : std::string("write_failed")));
}

}  // namespace data::document_structure
