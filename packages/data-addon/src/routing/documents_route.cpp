// The document reader's and the section manifests' source operations, described for the
// routing's list: each handler reads its typed input (decoded again from the buffered input
// when no decoder ran) and calls its module; nothing here keeps state.
#include "routing/documents_route.h"

#include "decode/alternatives.h"
#include "documents/document_inspect.h"
#include "documents/document_reader.h"
#include "documents/documents_family.h"
#include "documents/section_content.h"
#include "manifest/manifest_operations.h"
#include "routing/router.h"
#include "session/project_context.h"

namespace data::source {

namespace {

// Gives the typed manifest action of a nested request. Both manifest runners go through it, so
// they treat an input that was already decoded and one that wasn't in the same way.
Result<manifest::Action> manifest_action_of(const NestedAction& nested) {
  // The pointer form of any_cast gives null for an empty or differently typed value instead of
  // throwing, and that null is what leads to the second decoding. The typed action is copied, as
  // the request is const.
  if (const auto* typed = std::any_cast<manifest::Action>(&nested.decoded)) return *typed;
  auto decoded = manifest::decode_manifest_action(nested.index, nested.input);
  // A decoding failure at this late point is reported as an invalid request, with the decoder's
  // own error inside.
  if (!decoded) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return std::move(*decoded);
}

// The input is dereferenced without a check, so this handler may only be paired with a
// DocumentLocator record, as kReadDocumentOperation does.
Result<json::Value> read_document_value(const std::string& root, const SourceAction& action) {
  const DocumentLocator& locator = *action.input_as<DocumentLocator>();
  return document::located_document_to_value(TRY(document::read_document(root, locator.relative_path, locator.section)));
}

Result<json::Value> read_document_source_value(const std::string& root, const SourceAction& action) {
  const DocumentLocator& locator = *action.input_as<DocumentLocator>();
  return document::located_source_to_value(
      TRY(document::read_document_source(root, locator.relative_path, locator.section)));
}

// Runs the manifest actions with the project root at hand. Unlike run_manifest_plain it doesn't
// narrow the action and leaves the choice to manifest::execute.
Result<json::Value> run_manifest(const std::string& root, const SourceAction& action) {
  manifest::Action decoded = TRY(manifest_action_of(*action.nested()));
  return manifest::execute(root, decoded);
}

// Runs without a root or a store, so it can serve only the action that works on its input alone.
// Any alternative other than FlattenInput is refused as an invalid operation.
Result<json::Value> run_manifest_plain(const SourceAction& action) {
  manifest::Action decoded = TRY(manifest_action_of(*action.nested()));
  const auto* input = std::get_if<manifest::FlattenInput>(&decoded);
  if (input == nullptr) return std::unexpected(invalid_operation());
  return manifest::flatten(*input);
}

// Follows the same two steps as manifest_action_of: take the typed action if there is one, else
// decode the buffered input by its index. The root is dereferenced at the end, so the context must
// have one by then.
Result<json::Value> run_documents(ProjectContext& context, const SourceAction& action) {
  const NestedAction& nested = *action.nested();
  documents::Action decoded;
  if (const auto* typed = std::any_cast<documents::Action>(&nested.decoded)) {
    decoded = *typed;
  } else {
    auto again = documents::decode_documents_action(nested.index, nested.input);
    if (!again) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, again.error()));
    decoded = std::move(*again);
  }
  return documents::execute(decoded, *context.root, context.connection);
}

Result<json::Value> has_clearable_value(const std::string& root, const SourceAction& action) {
  const auto& input = *action.input_as<document::HasClearableSectionContent>();
  // The section's enum value is the index into kClearableSections, so the enumerators and that
  // array must keep the same order: value 0 picks the first entry.
  return json::Value(TRY(document::has_clearable_section_content(
      root, document::kClearableSections[static_cast<size_t>(input.section)])));
}

// The section is decoded by hand (a name or {name: null}) and written back by name.
const RecordCodec kClearableSectionCodec{
    .decode = [](const json::Value& input) { return decode::as_any(document::decode_clearable_section_input(input)); },
    .encode =
        [](const std::any& record) {
          // A record of another type is written as null rather than failing.
          const auto* input = std::any_cast<document::HasClearableSectionContent>(&record);
          return input != nullptr ? document::clearable_section_input_to_value(*input) : json::Value();
        },
    .sample = [] { return std::any(document::HasClearableSectionContent{}); },
};

using rule::always;
using rule::never;

// The five predicates after the operation are told apart by position alone, so swapping two of
// them compiles and silently changes the routing. This row differs from the two document reads
// only in the second one.
const OperationRules kDocumentsRules{Operation::Documents, never, always, always, never, never};
const OperationRules kHasClearableSectionContentRules{Operation::HasClearableSectionContent, never, never, never,
                                                      never, never};
const OperationRules kReadDocumentRules{Operation::ReadDocument, never, never, always, never, never};
const OperationRules kReadDocumentSourceRules{Operation::ReadDocumentSource, never, never, always, never, never};
// The first predicate looks at the action's name because the answer differs within one operation.
// The name here and the FlattenInput check in run_manifest_plain have to agree: another name let
// through here would be refused there.
const OperationRules kManifestRules{
    Operation::Manifest, [](const SourceAction& a) { return rule::named(a, {"flatten"}); }, never, never, never, never};
const OperationRules kDocumentInspectRules{Operation::DocumentInspect, always, never, never, never, never};

}  // namespace

// Takes a decoder in place of a record, since its input is a nested action that run_documents
// reads through nested().
const SourceOperation kDocumentsOperation{
    .rules = &kDocumentsRules,
    .decoder = &documents::decode_documents_input,
    .with_store = &run_documents,
};
const SourceOperation kHasClearableSectionContentOperation{
    .rules = &kHasClearableSectionContentRules,
    .record = &kClearableSectionCodec,
    .without_store = &has_clearable_value,
};
// The record codec's type must be the one the handler asks input_as for, here DocumentLocator. The
// next operation pairs them in the same way.
const SourceOperation kReadDocumentOperation{
    .rules = &kReadDocumentRules,
    .record = &kRecordCodec<DocumentLocator>,
    .without_store = &read_document_value,
};
const SourceOperation kReadDocumentSourceOperation{
    .rules = &kReadDocumentSourceRules,
    .record = &kRecordCodec<DocumentLocator>,
    .without_store = &read_document_source_value,
};
// Has two runners: the plain one for flatten, and the one with a root for the manifest's other
// actions.
const SourceOperation kManifestOperation{
    .rules = &kManifestRules,
    .decoder = &manifest::decode_manifest_input,
    .plain = &run_manifest_plain,
    .without_store = &run_manifest,
};
// Each text is inspected by the function the routing holds, on whichever route the request
// takes (the root is not used).
const SourceOperation kDocumentInspectOperation{
    .rules = &kDocumentInspectRules,
    .record = &kRecordCodec<document::DocumentInspectInput>,
    .plain_route = {
        .run = [](const SourceAction& action, const OperationSlots&) {
          return inspect_documents(*action.input_as<document::DocumentInspectInput>());
        },
        .filled = [](const SourceAction&, const OperationSlots&) {
          // Tells whether the inspection function is there at the time of the call. It is read
          // from the shared handlers each time, so a function installed after start-up of this
          // table is still seen.
          return static_cast<bool>(source_handlers().inspect_document_file);
        },
    },
    .without_store_route = {
        .run = [](const std::string&, const SourceAction& action, const OperationSlots&) {
          return inspect_documents(*action.input_as<document::DocumentInspectInput>());
        },
        .filled = [](const SourceAction&, const OperationSlots&) {
          return static_cast<bool>(source_handlers().inspect_document_file);
        },
    },
};

void install_documents_route() {
  SourceHandlers& handlers = source_handlers();
  // Set only when empty, so a function put there earlier stays and a second call changes nothing.
  if (!handlers.inspect_document_file) handlers.inspect_document_file = &document::inspect_document_file;
}

}  // namespace data::source
