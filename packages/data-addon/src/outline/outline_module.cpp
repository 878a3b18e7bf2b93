// The outline module's rows: the plan rules, input decoders and handler slots of
// outlineStructure, chapterOrganization move and organization, and the store-less chapter
// reader it hands to the routing.
#include "outline/outline_module.h"

#include "documents/document_structure.h"
#include "outline/chapter_catalog.h"
#include "outline/chapter_listing.h"
#include "outline/chapter_move.h"
#include "outline/outline_operations.h"
#include "outline/setting_structure.h"
#include "session/project_context.h"

namespace data::outline {

// Connects the outline code to the routing through constant tables: each operation gets a set of
// rules and a descriptor that points to those rules, its input decoder and its handlers. A handler
// takes the nested action out of the source action, obtains its typed input, calls the function
// that does the work and returns JSON or an error. Handlers check the nested name again
// themselves, so rules and handlers have to agree on the names. The chapter listing is looked up
// in a shared service at call time, so its answer depends on what has been registered by then.
const source::OperationRules kOrganizationRules{source::Operation::Organization, source::rule::never,
                                                 source::rule::always, source::rule::never, source::rule::never,
                                                 source::rule::never};
// The names have to match the handlers of the descriptor below: its plain handler accepts
// parseVolumes alone and its with_store handler accepts save alone. An action sent to the wrong
// one of these two ends in kInvalidOperation.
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

const source::SourceOperation kOutlineStructureOperation{
    .rules = &kOutlineStructureRules,
    .decoder = &decode_outline_structure_input,
    .decoder_fill = source::SourceOperation::Fill::Always,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .plain = [](const source::SourceAction& action) -> Result<json::Value> {
      if (action.nested_name() != "parseVolumes") return fail(std::string(kInvalidOperation));
      return parse_volumes(TRY(source::input_of<ParseVolumesInput>(*action.nested())));
    },
    .without_store = [](const std::string& root, const source::SourceAction& action) -> Result<json::Value> {
      // The choice by name happens inside execute, which has no project context and therefore
      // refuses save; saving goes through with_store.
      return execute(root, *action.nested());
    },
    .with_store = [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
      if (action.nested_name() != "save") return fail(std::string(kInvalidOperation));
      return save_with_context(context, TRY(source::input_of<SaveInput>(*action.nested())));
    },
    .slot_fill = source::SourceOperation::Fill::Always,
};

const source::SourceOperation kChapterOrganizationOperation{
    .rules = &kChapterOrganizationRules,
    .decoder = &source::decode_chapter_organization_input,
    .plain = [](const source::SourceAction& action) -> Result<json::Value> {
      // Of this operation's actions just move can be answered from its input: the snapshot to
      // change and the change itself both travel in MoveInput.
      if (action.nested_name() != "move") return fail(std::string(kInvalidOperation));
      auto input = TRY(source::input_of<chapter_organization::MoveInput>(*action.nested()));
      return document_structure::serialize_structure_node(
          TRY(chapter_organization::execute(input.snapshot, input.input)));
    },
    .slot_fill = source::SourceOperation::Fill::Always,
    // read and page list the chapters through the listing the routing holds; move is served
    // from its input alone.
    .without_store_route = {
        .run = [](const std::string& root, const source::SourceAction& action,
                  const source::OperationSlots& slots) -> Result<json::Value> {
          // move has to branch off before the service lookup, so that it still works when no
          // chapter listing is registered.
          if (action.nested_name() == "move") return source::run_slot_or_plain(root, action, slots);
          const source::ReadChapters& read_chapters = source::read_chapters_service().get();
          // An empty function means that no listing is registered; calling it would throw, so the
          // action is reported as unsupported.
          if (!read_chapters) return fail(source::unsupported_operation(action));
          return source::run_chapter_listing(read_chapters, root, *action.nested());
        },
        .filled = [](const source::SourceAction& action, const source::OperationSlots& slots) {
          // Has to make the same split as run above. If the two differ, an action could be
          // announced as served and then refused, or the reverse.
          if (action.nested_name() == "move") return source::slot_or_plain_filled(action, slots);
          return static_cast<bool>(source::read_chapters_service().get());
        },
    },
};

const source::SourceOperation kOrganizationOperation{
    .rules = &kOrganizationRules,
    .decoder = &organization::decode_organization_input,
    .decoder_fill = source::SourceOperation::Fill::Always,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .with_store = [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
      const source::NestedAction& nested = *action.nested();
      // An input decoded earlier is reused. Otherwise the raw JSON is decoded here with the
      // decoder named in this descriptor, and a decoding error becomes kInvalidRequest.
      std::any input = nested.decoded;
      if (!input.has_value()) {
        auto decoded = organization::decode_organization_input(nested.index, &nested.input);
        if (!decoded) return fail(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
        input = std::move(*decoded);
      }
      // The root is dereferenced in the call below, so a context without one has to be turned away
      // first.
      if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
      return organization::execute(&organization::document_export_entry, context.connection, *context.root,
                                   nested.index, input);
    },
    .slot_fill = source::SourceOperation::Fill::Always,
};

}  // namespace data::outline
