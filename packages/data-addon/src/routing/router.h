// Routing of the source family. Every decoded action travels on one of three routes: plain
// (request data only, no scope), without the store (the project folder), or with the store
// (the opened ProjectContext); referenceWork clearWorks and delete are served by the
// command level itself. The modules that serve the operations describe their handlers in
// their descriptors, which the routing puts into the slots below; an operation whose module
// is not part of the build is refused with "local_data_unsupported_operation", and an
// operation handed to a dispatcher that must not run it with "local_data_invalid_operation".
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/service_slots.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/request.h"
#include "session/family_registry.h"
#include "session/source_operation.h"
#include "session/source_operation_rules.h"
#include "session/session_state.h"
#include "request/source_action.h"
#include "documents/document_inspect.h"
#include "references/catalog_download.h"
#include "outline/chapter_listing.h"
#include "references/reference_reads.h"
#include "reference_run/run_frame.h"

namespace data {
struct ProjectContext;
}

namespace data::source {

enum class Route : uint8_t { Plain, WithoutStore, WithStore, CommandLevel };

// The route of an action, by the operation and its second-level operation.
Route route_of(const SourceAction& action);
bool is_plain(const SourceAction& action);
// Whether the action travels with the store (the needs-store test of the command level).
bool source_needs_context(const SourceAction& action);

// Handler slots, one per operation and route. Filled at start-up from the owning modules'
// descriptors; requests only read them.
struct SourceHandlers {
  using Plain = PlainSlot;
  using WithoutStore = WithoutStoreSlot;
  using WithStore = WithStoreSlot;
  using InspectDocument = std::function<Result<json::Value>(std::string_view raw, std::span<const std::string> include)>;

  std::array<Plain, kOperationCount> plain;
  std::array<WithoutStore, kOperationCount> without_store;
  std::array<WithStore, kOperationCount> with_store;
  // The inspection of one document text (documentInspect runs it per text).
  InspectDocument inspect_document_file;
  // The outline module's chapter listing (chapterOrganization read and page).
  ReadChapters read_chapters;
  // The reference modules' reads (readReferenceDocument, referenceList).
  ReadReferenceDocument read_reference_document;
  ListReferenceWorks list_reference_works;
  ReadWorkMetadata read_work_metadata;
  // The reference modules' run-state functions (referenceRun read and commit).
  ReferenceRunModule reference_run;
  // The catalog module's functions for referenceCatalog recordDownload.
  CatalogDownloadModule catalog_download;

  // The module functions above by name, in the order the start-up check reports them (a
  // module counts as filled when it is complete).
  std::array<ServiceSlot, 7> service_slots() const {
    return {{
        {"inspect_document_file", static_cast<bool>(inspect_document_file)},
        {"read_chapters", static_cast<bool>(read_chapters)},
        {"read_reference_document", static_cast<bool>(read_reference_document)},
        {"list_reference_works", static_cast<bool>(list_reference_works)},
        {"read_work_metadata", static_cast<bool>(read_work_metadata)},
        {"reference_run", reference_run.complete()},
        {"catalog_download", catalog_download.complete()},
    }};
  }
};
// The route slots, five functions and the two modules: a member added without its line in
// service_slots() fails here.
static_assert(sizeof(SourceHandlers) == (3 * kOperationCount + 5) * kServiceSlotSize + sizeof(ReferenceRunModule) +
                                            sizeof(CatalogDownloadModule),
              "a member of SourceHandlers is missing from its service_slots()");
SourceHandlers& source_handlers();

DataError invalid_operation();

// Plain route: the request carries no scope.
Result<json::Value> dispatch_plain_action(const SourceAction& action);
Result<json::Value> dispatch_plain_action(const request::FamilyAction& action);

// Without the store: the project root (the database file's folder).
Result<json::Value> dispatch_without_context(const std::string& project_root, const SourceAction& action);
Result<json::Value> dispatch_without_context(const std::string& project_root, const request::DataScope& scope,
                                             const request::FamilyAction& action);

// With the store: the context of the request's project scope.
Result<json::Value> dispatch_with_context(ProjectContext& context, const SourceAction& action);
Result<json::Value> dispatch_with_context(SessionState& session, ProjectContext& context,
                                          const request::DataScope& scope, const request::FamilyAction& action);

// The format operation is served here, from its input alone.
extern const SourceOperation kFormatOperation;

// Registers the source decoder, the input decoders and handlers of every operation's
// descriptor (routing/source_operations.cpp) and the services that connect the modules.
// Call once at start-up.
void install_source_family();
// The record codecs and the input decoders that descriptors register with the decoders
// alone (part of install_source_family; the others come with their handlers).
void install_owner_decoders();

// Whether the dispatcher of the action's route finds what serves it installed: the slot of
// its operation on that route, or the module functions the dispatcher calls itself. Read by
// the start-up slot check; the route test holds it to what the dispatchers do.
bool serving_slot_filled(const SourceAction& action);

// documentInspect: one inspection object per text, in order; the first failure is the reply.
Result<json::Value> inspect_documents(const document::DocumentInspectInput& input);

}  // namespace data::source
