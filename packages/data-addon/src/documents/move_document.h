// moveDocument of documentStructure: one document of a setting section (characters, scene,
// worldview) put into another folder or before a sibling, as the section's organization
// listing describes it. The listing's structure hash guards the caller's view; the move itself
// is a reorder of the whole section, so it shares the reorder's checks, publication and
// rollback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "documents/structure_actions.h"
#include "json/value.h"
#include "sqlite/sqlite.h"

namespace data {
struct ProjectContext;
}

namespace data::document_structure {

// The moveDocument input.
struct Input {
  std::string section;
  std::string document_id;
  std::optional<std::string> target_folder_path;
  std::optional<std::string> before_document_id;
  std::optional<std::string> before_folder_path;
  std::string expected_structure_hash;
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<Input>("Input", decode::field("section", &Input::section),
                                 decode::field("documentId", &Input::document_id),
                                 decode::field("targetFolderPath", &Input::target_folder_path),
                                 decode::field("beforeDocumentId", &Input::before_document_id),
                                 decode::field("beforeFolderPath", &Input::before_folder_path),
                                 decode::field("expectedStructureHash", &Input::expected_structure_hash),
                                 decode::field("locale", &Input::locale));
  }
};

// The organization listing of a section, refused with "fablewick_agent.setting_structure_conflict"
// when its structure hash is not `expected`; the outline module owns it and the routing layer
// installs it here.
using OrganizationAssert =
    std::function<Result<json::Value>(sqlite::Connection&, const std::string& root, const std::string& section,
                                      const std::string& locale, const std::string& expected)>;
OrganizationAssert& organization_assert();

// The section's tree after the move, from the organization listing.
// "fablewick_agent.setting_structure_invalid", "fablewick_agent.setting_target_document_invalid".
Result<std::vector<Node>> plan_settings_move(const json::Value& listing, const Input& input);

// The successful reorder reply; every soft refusal of the reorder becomes the error
// "fablewick_agent.setting_move_<code>".
Result<json::Value> move_document(ProjectContext& context, const std::string& root, const Input& input);

}  // namespace data::document_structure
