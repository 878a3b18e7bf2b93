// Dispatches the fileMutation operations: on the opened project through `execute`, or on the
// root alone for the seven that need no database; an operation without a handler here is
// refused by name.
#include "file_mutation/file_mutation.h"

#include "base/data_error.h"
#include "file_mutation/creation.h"
#include "file_mutation/fields.h"
#include "file_mutation/inspect_manuscripts.h"
#include "file_mutation/normalize.h"
#include "file_mutation/save.h"
#include "file_mutation/settings.h"
#include "file_mutation/times_operations.h"
#include "file_mutation/write.h"
#include "session/family_registry.h"

namespace data::file_mutation {
namespace {

// An operation without a handler here is refused by name rather than answered half-done.
DataError not_built(const Action& action) {
  return unsupported_operation("source", "fileMutation." + std::string(action.name()));
}

// Gives the typed action for a routed one: a value decoded earlier is copied out, otherwise the
// raw input is decoded here.
Result<Action> action_of(const source::SourceAction& action) {
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr) return fail(std::string(error_codes::kInvalidOperation));
  // Has to come before decoding, because an internal form carries a marker in place of an
  // operation's index. The one internal form that is served is taken by run_without_store before
  // it calls this function.
  if (nested->index == source::NestedAction::kInternal)
    return fail(unsupported_operation("source", "fileMutation." + std::string(nested->name)));
  // The pointer form of any_cast gives null instead of throwing when nothing, or something of
  // another type, is held, and the raw input is then used.
  if (const Action* decoded = std::any_cast<Action>(&nested->decoded)) return *decoded;
  // A null pointer tells the decoder that no input was sent, which differs from an input that is
  // JSON null.
  const json::Value* input = nested->has_input ? &nested->input : nullptr;
  auto decoded = decode_file_mutation_action(nested->index, input);
  if (!decoded) return fail(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return std::move(*decoded);
}

}  // namespace

Result<json::Value> execute(ProjectContext& context, const Action& action) {
  if (!context.root) return fail(std::string(kProjectScopeRequired));
  // A copy, so the reference the handlers receive does not hang on context.root staying unchanged
  // while they work with the context.
  std::string root = *context.root;
  switch (action.operation()) {
    case OperationId::InspectSettingsInitialization:
    case OperationId::InitializeSettings:
    case OperationId::ReadSettings:
    case OperationId::SaveSettings:
    case OperationId::EnsureSection:
    case OperationId::CreateMissingProjectFile:
    // The seven cases above share this call, which needs only the root; run_without_store ends in
    // the same function.
    case OperationId::ReadSource: return inspect_project(root, action);
    case OperationId::ReadTimes:
      // Here and below, std::get relies on operation() naming the alternative that value holds; a
      // mismatch would throw std::bad_variant_access.
      return read_times_reply(root, context.connection, std::get<ReadTimesInput>(action.value).target);
    case OperationId::SaveCreatedAt:
      return save_created_at(root, context.connection, std::get<SaveCreatedAtInput>(action.value));
    // The braces give the local its own scope; without them the later case labels would jump past
    // its initialization, which does not compile.
    case OperationId::SyncTimes: {
      const auto& in = std::get<SyncTimesInput>(action.value);
      return sync_document_times(root, context.connection, in.sections, in.locale);
    }
    case OperationId::SaveDocument:
      return save_document(context, root, std::get<SaveDocumentInput>(action.value));
    case OperationId::WriteDocument:
      return write_document(context, root, std::get<WriteDocumentInput>(action.value));
    case OperationId::SaveFields:
      return save_fields(context, root, std::get<SaveFieldsInput>(action.value));
    case OperationId::PatchChapterMeta:
      return patch_chapter_meta(context, root, std::get<PatchChapterMetaInput>(action.value));
    case OperationId::CreateDocument:
      return create_document(context, root, std::get<CreateDocumentInput>(action.value));
    case OperationId::CopyDocument:
      return copy_document(context, root, std::get<CopyDocumentInput>(action.value));
    case OperationId::RestoreDocument:
      return restore_document(context, root, std::get<RestoreDocumentInput>(action.value));
    case OperationId::NormalizeFilenames: {
      const auto& in = std::get<NormalizeFilenamesInput>(action.value);
      return normalize_file_names(context, root, in.section, in.locale);
    }
    // With this default, an operation added without a case still compiles and is refused when it
    // runs.
    default: return fail(not_built(action));
  }
}

// The root is tested before decoding, so a missing project is reported ahead of malformed input.
// execute tests it again because callers such as save_fields enter there directly.
Result<json::Value> run_with_store(ProjectContext& context, const source::SourceAction& action) {
  if (!context.root) return fail(std::string(kProjectScopeRequired));
  Action decoded = TRY(action_of(action));
  return execute(context, decoded);
}

Result<json::Value> run_without_store(const std::string& root, const source::SourceAction& action) {
  // The project health audit's manuscript inspection, a form no request can name.
  if (const source::NestedAction* nested = action.nested();
      nested != nullptr && nested->index == source::NestedAction::kInternal && nested->name == source::kInspectManuscripts)
    return inspect_manuscripts_action(root, nested->input);
  Action decoded = TRY(action_of(action));
  return inspect_project(root, decoded);
}

// The mutations that travel with the opened store; the others work on the files alone.
const source::OperationRules kSourceRules{
    source::Operation::FileMutation, source::rule::never,
    [](const source::SourceAction& a) {
      // Matched by name, and the same eleven operations have their own handlers in execute. A new
      // operation that needs the database has to be added in both places.
      return source::rule::named(a, {"readTimes", "saveCreatedAt", "normalizeFilenames", "syncTimes",
                                     "createDocument", "copyDocument", "patchChapterMeta", "saveFields",
                                     "saveDocument", "restoreDocument", "writeDocument"});
    },
    source::rule::never, source::rule::never, source::rule::never};

// A const at namespace scope is normally local to its source file; the extern declaration in the
// header is what lets other sources link to this one. The rules are held by pointer and live as
// long as the program.
const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_file_mutation_input,
    .without_store = &run_without_store,
    .with_store = &run_with_store,
    .slot_fill = source::SourceOperation::Fill::Always,
};

}  // namespace data::file_mutation
