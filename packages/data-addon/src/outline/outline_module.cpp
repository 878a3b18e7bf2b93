// The outline module's rows: the plan rules, input decoders and handler slots of
// outlineStructure, chapterOrganization move and organization, and the store-less chapter
// reader it hands to the routing.
#include "outline/outline_module.h"

#include "documents/document_structure.h"
#include "outline/chapter_catalog.h"
#include "outline/chapter_move.h"
#include "outline/outline_operations.h"
#include "outline/setting_structure.h"
#include "session/project_context.h"

namespace data::outline {

const source::OperationRules kOrganizationRules{source::Operation::Organization, source::rule::never,
                                                 source::rule::always, source::rule::never, source::rule::never,
                                                 source::rule::never};
const source::OperationRules kOutlineStructureRules{
    source::Operation::OutlineStructure,
    [](const source::SourceAction& a) { return source::rule::named(a, {"parseVolumes"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"save"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"read", "locate"}); }, source::rule::never,
    source::rule::never};
const source::OperationRules kChapterOrganizationRules{
    source::Operation::ChapterOrganization,
    [](const source::SourceAction& a) { return source::rule::named(a, {"move"}); }, source::rule::never,
    source::rule::never, source::rule::never, source::rule::never};

OutlineModule install_outline_module() {
  using source::Operation;
  source::register_nested_input_decoder(Operation::OutlineStructure, &decode_outline_structure_input);
  source::register_nested_input_decoder(Operation::Organization, &organization::decode_organization_input);
  std::vector<SourceSlots> slots;
  slots.push_back(SourceSlots{
      Operation::OutlineStructure,
      [](const source::SourceAction& action) -> Result<json::Value> {
        if (action.nested_name() != "parseVolumes") return fail(std::string(kInvalidOperation));
        return parse_volumes(TRY(source::input_of<ParseVolumesInput>(*action.nested())));
      },
      [](const std::string& root, const source::SourceAction& action) { return execute(root, *action.nested()); },
      [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
        if (action.nested_name() != "save") return fail(std::string(kInvalidOperation));
        return save_with_context(context, TRY(source::input_of<SaveInput>(*action.nested())));
      }});
  slots.push_back(SourceSlots{
      Operation::ChapterOrganization,
      [](const source::SourceAction& action) -> Result<json::Value> {
        if (action.nested_name() != "move") return fail(std::string(kInvalidOperation));
        auto input = TRY(source::input_of<chapter_organization::MoveInput>(*action.nested()));
        return document_structure::serialize_structure_node(TRY(chapter_organization::execute(input.snapshot, input.input)));
      },
      nullptr, nullptr});
  slots.push_back(SourceSlots{
      Operation::Organization, nullptr, nullptr,
      [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
        const source::NestedAction& nested = *action.nested();
        std::any input = nested.decoded;
        if (!input.has_value()) {
          auto decoded = organization::decode_organization_input(nested.index, &nested.input);
          if (!decoded) return fail(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
          input = std::move(*decoded);
        }
        if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
        return organization::execute(&organization::document_export_entry, context.connection, *context.root,
                                     nested.index, input);
      }});
  return OutlineModule{std::move(slots), &chapter_organization::read_chapters};
}

}  // namespace data::outline
