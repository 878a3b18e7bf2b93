// The route rule and the three dispatchers. The rule is applied to the decoded action (so
// every accepted spelling of a name, position or single-key tag routes the same way); the
// dispatchers re-check it, so an action that reaches the wrong dispatcher runs nothing.
#include "routing/router.h"
#include "routing/vector_cleanup.h"

#include <algorithm>
#include <initializer_list>

#include "session/project_context.h"
#include "routing/documents_route.h"
#include "routing/source_rules.h"
#include "routing/source_operations.h"
#include "references/chapter_spans_cache.h"
#include "references/catalog_download.h"
#include "references/reference_list.h"
#include "references/reference_reads.h"
#include "reference_run/run_frame.h"
#include "references/reference_identities.h"
#include "reference_run/run_state.h"
#include "references/reference_works.h"
#include "routing/reference_deletion_route.h"
#include "outline/chapter_catalog.h"
#include "outline/chapter_listing.h"
#include "manifest/manifest_write.h"
#include "documents/documents_family.h"
#include "routing/file_mutation_services.h"
#include "search/watch.h"
#include "documents/structure_actions.h"
#include "documents/move_document.h"
#include "documents/reorder.h"
#include "outline/setting_structure.h"
#include "canvas/canvas_actions.h"
#include "canvas/deleted_entry_purge.h"
#include "plotline/plotline.h"
#include "routing/worldview_route.h"
#include "mentions/mentions_module.h"
#include "scanner/store.h"
#include "worldview/pins.h"

namespace data::source {
namespace {

bool among(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

OperationSlots slots_of(const SourceHandlers& handlers, Operation operation) {
  const size_t at = static_cast<size_t>(operation);
  return {handlers.plain[at], handlers.without_store[at], handlers.with_store[at]};
}

}  // namespace

bool is_plain(const SourceAction& action) { return rules_of(action.operation).plain(action); }

bool source_needs_context(const SourceAction& action) { return rules_of(action.operation).needs_store(action); }

Route route_of(const SourceAction& action) {
  if (is_plain(action)) return Route::Plain;
  if (action.operation == Operation::ReferenceWork && among(action.nested_name(), {"clearWorks", "delete"}))
    return Route::CommandLevel;
  return source_needs_context(action) ? Route::WithStore : Route::WithoutStore;
}

SourceHandlers& source_handlers() {
  static SourceHandlers handlers;
  // The operations served through the module functions held here read them through their
  // owners' services, which see these members (and so whatever a test put into them).
  [[maybe_unused]] static const bool bound = [] {
    read_chapters_service().bind(handlers.read_chapters);
    read_reference_document_service().bind(handlers.read_reference_document);
    list_reference_works_service().bind(handlers.list_reference_works);
    read_work_metadata_service().bind(handlers.read_work_metadata);
    reference_run_service().bind(handlers.reference_run);
    catalog_download_service().bind(handlers.catalog_download);
    return true;
  }();
  return handlers;
}

void install_owner_decoders() {
  install_record_codecs();
  for (const SourceOperation* operation : source_operations())
    install_operation_decoders(*operation, SourceOperation::DecoderStep::WithDecoders);
}

namespace {

Result<void> check_source_scope(const request::DataScope& scope, const request::FamilyAction& action) {
  return require_project_scope(scope, action);
}

Result<CommandPlan> plan_source(const request::FamilyAction& action, const request::DataScope&) {
  const SourceAction* decoded = source_action_of(action);
  if (decoded == nullptr) return CommandPlan{};
  return plan_of(*decoded);
}

bool is_scope_free(const request::FamilyAction& action) {
  const SourceAction* decoded = source_action_of(action);
  return decoded != nullptr && is_plain(*decoded);
}

DataError family_level_unsupported(const request::FamilyAction& action) {
  return data::unsupported_operation("source", operation_name_of(action));
}

// The project's store is opened only for the actions that work on it; the others get the
// project root. The deletions of reference works belong to the command level.
Result<json::Value> run_source(const RunRequest& request) {
  const SourceAction* decoded = source_action_of(request.action);
  if (decoded == nullptr || !request.paths.root) return fail(family_level_unsupported(request.action));
  switch (route_of(*decoded)) {
    case Route::WithStore: {
      std::optional<vector_cleanup::Note> noted = vector_cleanup::note(*decoded);
      ProjectContext* context = TRY(open_checked_project_context(request.session, request.scope, request.paths));
      json::Value value = TRY(dispatch_with_context(*context, *decoded));
      return vector_cleanup::after_source_operation(request.session, request.scope, *request.paths.root, noted,
                                                    std::move(value));
    }
    case Route::WithoutStore: {
      std::optional<vector_cleanup::Note> noted = vector_cleanup::note(*decoded);
      json::Value value = TRY(dispatch_without_context(*request.paths.root, *decoded));
      return vector_cleanup::after_source_operation(request.session, request.scope, *request.paths.root, noted,
                                                    std::move(value));
    }
    case Route::Plain: return fail(invalid_request_data_error());
    case Route::CommandLevel: {
      ProjectContext* context = TRY(open_checked_project_context(request.session, request.scope, request.paths));
      return run_reference_deletion(request.session, *context, request.scope, *decoded->nested());
    }
  }
  return fail(family_level_unsupported(request.action));
}

Result<json::Value> run_plain(const request::FamilyAction& action) {
  const SourceAction* decoded = source_action_of(action);
  if (decoded == nullptr) return fail(family_level_unsupported(action));
  return dispatch_plain_action(*decoded);
}

}  // namespace

namespace {

const OperationRules kFormatRules{Operation::Format, rule::always, rule::never, rule::never, rule::never,
                                  rule::never};

}  // namespace

const SourceOperation kFormatOperation{
    .rules = &kFormatRules,
    .decoder = &decode_format_input,
    .plain = [](const SourceAction& action) -> Result<json::Value> {
      return web_source::run_format_action(TRY(format_action_of(*action.nested())));
    },
    .without_store_route = {.run = &run_slot_or_plain, .filled = &slot_or_plain_filled},
};

namespace {

// The services that connect one module to another: the routing alone sees both sides.
void install_source_services() {
  SourceHandlers& handlers = source_handlers();
  // Host-reported file changes reconcile the section manifest through the manifest module; a
  // manifest write that fails comes back as a warning of the event.
  search::set_manifest_reconciler([](const std::string& root, std::string_view section,
                                     const search::ManifestReconcileOptions& options,
                                     std::string_view locale) -> Result<std::vector<std::string>> {
    manifest::RenameHints hints;
    for (const auto& [from, to] : options.renames) hints.renames.emplace(from, to);
    hints.keep_missing.insert(options.keep.begin(), options.keep.end());
    manifest::ReconcileOutcome outcome = TRY(manifest::reconcile_and_write(root, section, hints, false, locale));
    return std::move(outcome.warnings);
  });
  if (!handlers.read_chapters) handlers.read_chapters = &chapter_organization::read_chapters;
  install_documents_route();
  install_file_mutation_services();
  {
    mentions::CacheReaders caches;
    caches.title = [](sqlite::Connection& db, std::string_view section,
                      std::string_view id) -> Result<std::optional<std::string>> {
      auto row = TRY(scanner::cache_row_by_id(db, section, id));
      if (!row) return std::optional<std::string>();
      return std::optional<std::string>(std::move(row->title));
    };
    caches.entries = [](sqlite::Connection& db, std::string_view section) -> Result<std::vector<mentions::CacheEntry>> {
      std::vector<mentions::CacheEntry> out;
      for (scanner::CacheRow& row : TRY(scanner::load_section_cache(db, section)))
        out.push_back({std::move(row.id), std::move(row.title), row.avatar.value_or(json::Value()),
                       row.color.value_or(json::Value())});
      return out;
    };
    mentions::install_cache_readers(std::move(caches));
  }
  // Deleting worldview entries takes their pins off the maps in the deletion's publication.
  canvas::set_worldview_pin_purge(&worldview::purge_entry_pins);
  canvas::Services canvas_services;
  canvas_services.export_documents = &organization::document_export_entry;
  canvas_services.export_outline = &documents::list_section_outline_records;
  canvas_services.export_records = &documents::list_section_tree_records;
  canvas_services.plotline_beats = [](const std::string& root) -> Result<json::Value> {
    plotline::Loaded loaded = TRY(plotline::load_plotline(root, false));
    const json::Value* beats = loaded.config.get("beats");
    return beats ? *beats : json::Value::array();
  };
  canvas::install_services(std::move(canvas_services));
  install_worldview_route();
  if (!handlers.reference_run.complete())
    handlers.reference_run = reference_run::run_module(
        [](const std::string& root, const std::string& id) -> Result<std::optional<StoredRunState>> {
          auto loaded = TRY(reference_identities::load_run_state(root, id));
          if (!loaded) return std::optional<StoredRunState>();
          return StoredRunState{std::move(loaded->value), std::move(loaded->stored)};
        },
        [](const std::string& root, const std::string& id) { return reference_identities::load_identities(root, id); });
  references::install_read_document(handlers.read_reference_document);
  install_catalog_download(handlers.catalog_download);
  reference_list::install_reads(handlers.list_reference_works, handlers.read_work_metadata);
  if (!document_structure::organization_reader())
    document_structure::organization_reader() = [](sqlite::Connection& store, const std::string& root,
                                                   const std::string& section, const std::string& locale) {
      return organization::execute(&organization::document_export_entry, store, root, 0,
                                   std::any(organization::ReadInput{section, locale}));
    };
  if (!document_structure::organization_assert())
    document_structure::organization_assert() = [](sqlite::Connection& store, const std::string& root,
                                                   const std::string& section, const std::string& locale,
                                                   const std::string& expected) {
      return organization::execute(&organization::document_export_entry, store, root, 1,
                                   std::any(organization::AssertInput{section, locale, expected}));
    };
}

}  // namespace

void install_source_family() {
  FamilyDescriptor& family = family_descriptor(request::Family::Source);
  family = FamilyDescriptor{};
  family.is_scope_free = &is_scope_free;
  family.check_scope = &check_source_scope;
  family.plan = &plan_source;
  family.on_request = &run_source;
  family.on_plain = &run_plain;

  // A list that drifted from the operations (one missing, or two for one) fails here, before
  // anything is installed.
  check_operation_rules();
  install_owner_decoders();
  install_source_decoder();
  for (const SourceOperation* operation : source_operations())
    install_operation_handlers(*operation, source_handlers());
  install_source_services();
}

DataError invalid_operation() { return DataError(std::string(kInvalidOperation)); }

Result<json::Value> inspect_documents(const document::DocumentInspectInput& input) {
  const auto& inspect = source_handlers().inspect_document_file;
  if (input.raws.empty()) return json::Value(json::Array{});
  if (!inspect) {
    return fail(data::unsupported_operation("source", "documentInspect"));
  }
  json::Array out;
  out.reserve(input.raws.size());
  for (const std::string& raw : input.raws) out.push_back(TRY(inspect(raw, input.include)));
  return json::Value(std::move(out));
}

Result<json::Value> dispatch_plain_action(const SourceAction& action) {
  if (!is_plain(action)) return std::unexpected(invalid_operation());
  const OperationSlots slots = slots_of(source_handlers(), action.operation);
  if (const auto& route = source_operation(action.operation).plain_route; route.run) return route.run(action, slots);
  if (!slots.plain) return std::unexpected(unsupported_operation(action));
  return slots.plain(action);
}

Result<json::Value> dispatch_without_context(const std::string& project_root, const SourceAction& action) {
  std::string_view sub = action.nested_name();
  // The owners answer these two without the store; they never run here.
  if (action.operation == Operation::ReferenceWork && among(sub, {"clearWorks", "delete"}))
    return fail(std::string(error_codes::kProjectScopeRequired));
  if (action.operation == Operation::Worldview && source_needs_context(action))
    return fail(std::string(error_codes::kProjectScopeRequired));
  if (source_needs_context(action)) return std::unexpected(invalid_operation());
  const OperationSlots slots = slots_of(source_handlers(), action.operation);
  if (const auto& route = source_operation(action.operation).without_store_route; route.run)
    return route.run(project_root, action, slots);
  return run_slot(slots.without_store, project_root, action);
}

Result<json::Value> dispatch_with_context(ProjectContext& context, const SourceAction& action) {
  if (route_of(action) != Route::WithStore) return std::unexpected(invalid_operation());
  // mentions and the candidate-selection store work on the connection alone.
  bool needs_root = action.operation != Operation::Mentions && action.operation != Operation::ReferenceCache;
  if (needs_root && !context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  const OperationSlots slots = slots_of(source_handlers(), action.operation);
  if (const auto& route = source_operation(action.operation).with_store_route; route.run)
    return route.run(context, action, slots);
  if (!slots.with_store) return std::unexpected(unsupported_operation(action));
  return slots.with_store(context, action);
}

// Follows the branches of the three dispatchers above: keep them together.
bool serving_slot_filled(const SourceAction& action) {
  const SourceOperation& operation = source_operation(action.operation);
  const OperationSlots slots = slots_of(source_handlers(), action.operation);
  switch (route_of(action)) {
    case Route::CommandLevel: return true;
    case Route::Plain:
      if (operation.plain_route.filled) return operation.plain_route.filled(action, slots);
      return static_cast<bool>(slots.plain);
    case Route::WithoutStore:
      if (operation.without_store_route.filled) return operation.without_store_route.filled(action, slots);
      return static_cast<bool>(slots.without_store);
    case Route::WithStore:
      if (operation.with_store_route.filled) return operation.with_store_route.filled(action, slots);
      return static_cast<bool>(slots.with_store);
  }
  return false;
}

namespace {

// The decoded action of a command; decoded from its framing form when the source decoder
// was not installed when the request was read.
Result<SourceAction> action_from(const request::FamilyAction& action) {
  if (const SourceAction* decoded = source_action_of(action)) return *decoded;
  auto decoded = deserialize_source_action(action.generic);
  if (!decoded) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return std::move(*decoded);
}

}  // namespace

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
