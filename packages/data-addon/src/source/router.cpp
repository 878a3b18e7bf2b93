// The route rule and the three dispatchers. The rule is applied to the decoded action (so
// every accepted spelling of a name, position or single-key tag routes the same way); the
// dispatchers re-check it, so an action that reaches the wrong dispatcher runs nothing.
#include "source/router.h"

#include <algorithm>
#include <initializer_list>

#include "project_context.h"
#include "source/project_health_route.h"
#include "source/selection_store.h"

namespace data::source {
namespace {

// Matches by exact, case-sensitive comparison. An empty value finds nothing in the lists used
// here, so an action without a nested name falls to the negative answer of each test.
bool among(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// Absent value, absent key and non-string member all read as an empty view, so callers test one
// condition. The view points into the JSON string and is valid only while that value lives
// unchanged.
std::string_view string_member(const json::Value* value, std::string_view key) {
  if (value == nullptr) return {};
  const json::Value* m = value->get(key);
  if (m == nullptr || !m->is_string()) return {};
  return *m->as_string();
}

// The map mutation named by a worldview mutate input.
std::string_view worldview_mutation_type(const NestedAction& nested) {
  // The type inside "mutation" wins. The input's own "type" is read only when the first is
  // missing, empty or not a string, so {"mutation":{"type":"rename"},"type":"add"} gives rename.
  std::string_view type = string_member(nested.input.get("mutation"), "type");
  if (type.empty()) type = string_member(&nested.input, "type");
  return type;
}

// An audio prepareMutation or commitMutation travels with the store when the audio action
// it carries does, by the same rule applied again.
bool audio_needs_store(const NestedAction& nested) {
  // These three need the store by name alone. The two wrapper names depend on what they carry:
  // prepareMutation around convert needs it, prepareMutation around title does not.
  if (among(nested.name, {"clear", "setSource", "convert"})) return true;
  if (!among(nested.name, {"prepareMutation", "commitMutation"})) return false;
  const json::Value* carried = nested.input.get("action");
  if (carried == nullptr) return false;
  // A carried action that is missing or does not decode counts as not needing the store, so this
  // function reports no error of its own. Wrappers may nest, and each level is decoded and judged
  // again.
  auto inner = deserialize_audio_action(*carried);
  return inner && audio_needs_store(*inner);
}

// Turns an unset table slot into an ordinary error result; invoking the empty slot directly would
// be a failed call instead.
Result<json::Value> call_or_unsupported(const SourceHandlers::WithoutStore& handler, const std::string& root,
                                        const SourceAction& action) {
  if (!handler) return std::unexpected(unsupported_operation(action));
  return handler(root, action);
}

}  // namespace

// Decides from the operation and nested name alone, without looking at the input. Format and
// DocumentInspect are plain whatever they carry; operations not listed are not plain, so a new
// operation needs a case here to take this route.
bool is_plain(const SourceAction& action) {
  std::string_view sub = action.nested_name();
  switch (action.operation) {
    case Operation::Audio: return among(sub, {"title", "expand"});
    case Operation::Voice: return among(sub, {"describe", "copy"});
    case Operation::Plotline: return sub == "parse";
    case Operation::OutlineStructure: return sub == "parseVolumes";
    case Operation::ChapterOrganization: return sub == "move";
    case Operation::Format: return true;
    case Operation::Manifest: return sub == "flatten";
    case Operation::ReferenceCatalog: return among(sub, {"normalizeEntries", "make"});
    case Operation::DocumentInspect: return true;
    default: return false;
  }
}

// An operation missing from this switch counts as not needing the store, so one that does must be
// listed. Some cases name the actions that need it, others the single exception.
bool source_needs_context(const SourceAction& action) {
  const NestedAction* nested = action.nested();
  std::string_view sub = action.nested_name();
  switch (action.operation) {
    case Operation::Search:
    case Operation::Organization:
    case Operation::Scanner:
    case Operation::Documents:
    case Operation::DocumentEdit:
    case Operation::DocumentDelete:
    case Operation::DocumentHistory:
    case Operation::Mentions:
    case Operation::DocumentPaths:
    case Operation::Canvas:
    case Operation::ReferenceCache:
    case Operation::ReferenceSourceIndex:
    case Operation::ReferenceMutation:
    case Operation::ReferencePreparation:
    case Operation::Watch: return true;
    // The nested action is dereferenced only after the null test, since the decision depends on
    // its input as well as its name.
    case Operation::Audio: return nested != nullptr && audio_needs_store(*nested);
    case Operation::Plotline: return sub == "mutate";
    case Operation::OutlineStructure: return sub == "save";
    // Stated as an exception: any name other than validateMaps, even an empty one, asks for the
    // store. ReferenceIdentities below treats read the same way.
    case Operation::DocumentStructure: return sub != "validateMaps";
    case Operation::FileMutation:
      return among(sub, {"readTimes", "saveCreatedAt", "normalizeFilenames", "syncTimes", "createDocument",
                         "copyDocument", "patchChapterMeta", "saveFields", "saveDocument", "restoreDocument",
                         "writeDocument"});
    case Operation::Worldview:
      if (among(sub, {"clear", "serviceRead", "serviceUpdate"})) return true;
      // A mutate is split by its map mutation: rename, delete and deleteAll need the store, while
      // another type, or none found, does not. The dereference relies on a nested action being
      // present whenever the nested name is mutate.
      return sub == "mutate" && among(worldview_mutation_type(*nested), {"rename", "delete", "deleteAll"});
    case Operation::ReferenceIdentities: return sub != "read";
    case Operation::ReferenceCleaning: return sub == "applyRemoval";
    case Operation::ReferenceRepair: return sub == "applyFixes";
    case Operation::ReferenceWork: return among(sub, {"clearWorks", "delete"});
    case Operation::ReferenceCatalog: return sub == "recordDownload";
    default: return false;
  }
}

// The order of the tests matters. ReferenceWork with delete also satisfies source_needs_context,
// so it would become WithStore if the command-level test came later. For ReferenceCatalog, make
// gives Plain and recordDownload gives WithStore.
Route route_of(const SourceAction& action) {
  if (is_plain(action)) return Route::Plain;
  if (action.operation == Operation::ReferenceWork && among(action.nested_name(), {"clearWorks", "delete"}))
    return Route::CommandLevel;
  return source_needs_context(action) ? Route::WithStore : Route::WithoutStore;
}

// One table for the whole process, built on first use and handed out by mutable reference. The
// language guards its construction against races, but not later writes to its slots, so handlers
// belong in place before dispatching starts.
SourceHandlers& source_handlers() {
  static SourceHandlers handlers;
  return handlers;
}

// Joins the names with dots and leaves the last part out when there is no nested name, so the text
// never ends in a stray dot.
DataError unsupported_operation(const SourceAction& action) {
  std::string what = "source." + std::string(action.name());
  if (std::string_view sub = action.nested_name(); !sub.empty()) what += "." + std::string(sub);
  return DataError(std::string(kUnsupportedOperation), "the operation " + what + " is not available in this build");
}

void install_source_family() {
  install_source_decoder();
  auto& format_slot = source_handlers().plain[static_cast<size_t>(Operation::Format)];
  // Fills the slot only when it is empty: a handler registered earlier stays, and a second call
  // does not replace it.
  if (!format_slot) {
    format_slot = [](const SourceAction& action) -> Result<json::Value> {
      // TRY returns a decoding error to the caller before the formatter runs. A Format action must
      // carry a nested action, as it is dereferenced unchecked.
      return web_source::run_format_action(TRY(format_action_of(*action.nested())));
    };
  }
  install_project_health_route();
}

DataError invalid_operation() { return DataError(std::string(kInvalidOperation)); }

Result<json::Value> inspect_documents(const DocumentInspectInput& input) {
  const auto& inspect = source_handlers().inspect_document_file;
  // An empty list answers an empty array before the handler is looked at, so it succeeds even
  // where no inspector is installed.
  if (input.raws.empty()) return json::Value(json::Array{});
  if (!inspect) {
    return std::unexpected(DataError(std::string(kUnsupportedOperation),
                                     "the operation source.documentInspect is not available in this build"));
  }
  json::Array out;
  out.reserve(input.raws.size());
  // Results keep the order of the inputs. The first failing text ends the call with its error, and
  // results gathered so far are dropped.
  for (const std::string& raw : input.raws) out.push_back(TRY(inspect(raw, input.include)));
  return json::Value(std::move(out));
}

Result<json::Value> dispatch_plain_action(const SourceAction& action) {
  // Repeats the routing test so that a misrouted action is refused before a handler is looked up.
  if (!is_plain(action)) return std::unexpected(invalid_operation());
  // Document inspection goes through its own handler slot, not the plain table, so filling that
  // table's entry has no effect on it.
  if (const auto* inspect = action.input_as<DocumentInspectInput>()) return inspect_documents(*inspect);
  const auto& handler = source_handlers().plain[static_cast<size_t>(action.operation)];
  if (!handler) return std::unexpected(unsupported_operation(action));
  return handler(action);
}

Result<json::Value> dispatch_without_context(const std::string& project_root, const SourceAction& action) {
  std::string_view sub = action.nested_name();
  // The owners answer these two without the store; they never run here.
  if (action.operation == Operation::ReferenceWork && among(sub, {"clearWorks", "delete"}))
    return fail(std::string(error_codes::kProjectScopeRequired));
  // Must precede the general test below, which would also catch these actions but answer with
  // invalid_operation instead of the missing project scope.
  if (action.operation == Operation::Worldview && source_needs_context(action))
    return fail(std::string(error_codes::kProjectScopeRequired));
  if (source_needs_context(action)) return std::unexpected(invalid_operation());
  switch (action.operation) {
    case Operation::Plotline:
      // Narrows Plotline to three names. This also refuses parse, which the plain dispatcher
      // accepts; mutate has already been stopped by the store test above.
      if (!among(sub, {"read", "inspectSelection", "prepareMutation"})) return std::unexpected(invalid_operation());
      break;
    case Operation::DocumentInspect: return inspect_documents(*action.input_as<DocumentInspectInput>());
    case Operation::ReadReferenceDocument:
      return read_reference_document_value(source_handlers().read_reference_document, project_root,
                                           action.input_as<ReferenceLocator>()->file_name);
    case Operation::ReferenceList:
      return run_reference_list(source_handlers().list_reference_works, source_handlers().read_work_metadata,
                                project_root, *action.nested());
    case Operation::ReferenceRun:
      return run_reference_run(source_handlers().reference_run, project_root, *action.nested());
    case Operation::ChapterOrganization:
      // A move needs no chapter reader, so it leaves the switch for the table lookup below; other
      // nested names are served by the listing.
      if (sub == "move") break;
      if (!source_handlers().read_chapters) return std::unexpected(unsupported_operation(action));
      return run_chapter_listing(source_handlers().read_chapters, project_root, *action.nested());
    default: break;
  }
  // Served from the input alone, as on the plain route; the root is not used.
  const auto& without_store = source_handlers().without_store[static_cast<size_t>(action.operation)];
  // A handler registered for this route takes precedence; the plain one stands in only for these
  // two operations, and only when it is set.
  if (!without_store && (action.operation == Operation::Format || action.operation == Operation::ChapterOrganization)) {
    const auto& plain = source_handlers().plain[static_cast<size_t>(action.operation)];
    if (plain) return plain(action);
  }
  return call_or_unsupported(source_handlers().without_store[static_cast<size_t>(action.operation)], project_root,
                             action);
}

Result<json::Value> dispatch_with_context(ProjectContext& context, const SourceAction& action) {
  // Demands exactly WithStore, so command-level actions are refused here although they also need
  // the store.
  if (route_of(action) != Route::WithStore) return std::unexpected(invalid_operation());
  // mentions and the candidate-selection store work on the connection alone.
  bool needs_root = action.operation != Operation::Mentions && action.operation != Operation::ReferenceCache;
  // This test has to come before context.root is dereferenced for the catalog download further
  // down.
  if (needs_root && !context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  if (action.operation == Operation::ReferenceCache) {
    const NestedAction& nested = *action.nested();
    // Every nested name but prepareChapter ends here. That one goes on to the handler table, and
    // its handler may receive a context without a root, since this operation skips the root test.
    if (nested.name != "prepareChapter") return run_selection_store(context.connection, nested);
  }
  // The route test leaves recordDownload as the sole catalog action that can arrive here, so its
  // name is not compared again.
  if (action.operation == Operation::ReferenceCatalog)
    return run_record_download(source_handlers().catalog_download, context.connection, *context.root, *action.nested());
  const auto& handler = source_handlers().with_store[static_cast<size_t>(action.operation)];
  if (!handler) return std::unexpected(unsupported_operation(action));
  return handler(context, action);
}

namespace {

// The decoded action of a command; decoded from its framing form when the source decoder
// was not installed when the request was read.
Result<SourceAction> action_from(const request::FamilyAction& action) {
  // Copies the decoded action because the result owns its value. The dispatchers below look for
  // the decoded form first and pass it by reference, which spares them this copy.
  if (const SourceAction* decoded = source_action_of(action)) return *decoded;
  auto decoded = deserialize_source_action(action.generic);
  // A framing form that does not decode is reported as an invalid request, with the JSON error
  // carried along.
  if (!decoded) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return std::move(*decoded);
}

}  // namespace

// Both paths end in the overload above, so the route test is applied whether the action was
// decoded earlier or is decoded now.
Result<json::Value> dispatch_plain_action(const request::FamilyAction& action) {
  if (const SourceAction* decoded = source_action_of(action)) return dispatch_plain_action(*decoded);
  return dispatch_plain_action(TRY(action_from(action)));
}

Result<json::Value> dispatch_without_context(const std::string& project_root, const request::DataScope&,
                                             const request::FamilyAction& action) {
  if (const SourceAction* decoded = source_action_of(action)) return dispatch_without_context(project_root, *decoded);
  return dispatch_without_context(project_root, TRY(action_from(action)));
}

Result<json::Value> dispatch_with_context(SessionState&, ProjectContext& context, const request::DataScope&,
                                          const request::FamilyAction& action) {
  if (const SourceAction* decoded = source_action_of(action)) return dispatch_with_context(context, *decoded);
  return dispatch_with_context(context, TRY(action_from(action)));
}

}  // namespace data::source
