// One probe action per second-level operation (and per record operation) tells which route
// slots requests reach; the service slots are listed by their owners or here by name.
#include "routing/slot_check.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "canvas/canvas_actions.h"
#include "canvas/deleted_entry_purge.h"
#include "documents/move_document.h"
#include "documents/reorder.h"
#include "file_mutation/write_services.h"
#include "file_mutation/times_operations.h"
#include "project/project_dispatch.h"
#include "routing/router.h"
#include "routing/source_operations.h"
#include "search/watch.h"
#include "worldview/section_services.h"

namespace data::source {
namespace {

// Only the position and the name are set; the nested input keeps its default, so code that judges
// a probe can go by the operation, index and name alone. The scanner's input wraps the nested
// action in a ScannerRequest, while every other probe made here holds it directly.
SourceAction probe(Operation op, size_t index, std::string_view name) {
  NestedAction nested;
  nested.index = index;
  nested.name = name;
  if (op == Operation::Scanner) return SourceAction{op, SourceInput(ScannerRequest{std::string(), std::move(nested)})};
  return SourceAction{op, SourceInput(std::in_place_type<NestedAction>, std::move(nested))};
}

// An action whose input is a record: the sample its codec makes.
SourceAction record_probe(const SourceOperation& operation) {
  // Needs a descriptor with a record, since the pointer is followed unchecked. probe_actions()
  // tests it first, and operation_table_of() has already stopped the process if the codec lacks
  // its sample function.
  const RecordCodec& codec = *operation.record;
  return SourceAction{operation.operation(), SourceInput(RecordInput{codec.sample(), &codec})};
}

std::vector<SourceAction> probe_actions() {
  std::vector<SourceAction> out;
  for (size_t i = 0; i < kOperationCount; ++i) {
    const auto op = static_cast<Operation>(i);
    const SourceOperation& operation = source_operation(op);
    const std::span<const std::string_view> names = operation.names();
    // The table's checks keep record and names apart, so a record operation yields one probe here
    // and none from the loop below, while an operation with three names yields three, with indexes
    // 0, 1 and 2.
    if (operation.record != nullptr) out.push_back(record_probe(operation));
    for (size_t k = 0; k < names.size(); ++k) out.push_back(probe(op, k, names[k]));
  }
  // The forms no request names: the scene canvas read and the project health audit's reads.
  out.push_back(probe(Operation::Scene, NestedAction::kInternal, kSceneRead));
  // kInternal takes the place of a position in names(), so the loop above cannot produce these
  // forms. Another internal form needs its own line here, or nothing probes it.
  out.push_back(probe(Operation::FileMutation, NestedAction::kInternal, kInspectManuscripts));
  out.push_back(probe(Operation::Audio, NestedAction::kInternal, kInspectAudioManifest));
  out.push_back(probe(Operation::Audio, NestedAction::kInternal, kInspectAudioRegistry));
  return out;
}

std::string_view route_name(Route route) {
  switch (route) {
    case Route::Plain: return "plain";
    case Route::WithoutStore: return "without_store";
    case Route::WithStore: return "with_store";
    case Route::CommandLevel: return "command_level";
  }
  return "";
}

void add_if_empty(std::vector<std::string>& out, bool filled, std::string_view owner, std::string_view name) {
  if (!filled) out.push_back(std::string(owner) + "." + std::string(name));
}

}  // namespace

// Gathers every empty slot instead of stopping at the first. Route slots are judged per probe, so
// one empty slot shared by three second-level operations gives three entries, each with its own
// name in the brackets.
std::vector<std::string> empty_handler_slots() {
  std::vector<std::string> out;
  for (const SourceAction& action : probe_actions()) {
    if (serving_slot_filled(action)) continue;
    std::string name = std::string(route_name(route_of(action))) + "[" + std::string(action.name());
    if (std::string_view sub = action.nested_name(); !sub.empty()) name += "." + std::string(sub);
    out.push_back(name + "]");
  }

  // The owner keeps this list, so a slot added to it is checked with no change here, unlike the
  // services tested one by one below. An incomplete reference_run comes out as
  // "source.reference_run".
  for (const ServiceSlot& slot : source_handlers().service_slots()) add_if_empty(out, slot.filled, "source", slot.name);
  for (const ServiceSlot& slot : file_mutation::write_services().slots())
    add_if_empty(out, slot.filled, "fileMutation", slot.name);
  add_if_empty(out, static_cast<bool>(file_mutation::installed_document_sync()), "fileMutation", "document_sync");
  add_if_empty(out, static_cast<bool>(file_mutation::installed_documents_sync()), "fileMutation", "documents_sync");
  for (const ServiceSlot& slot : worldview::section_services().slots())
    add_if_empty(out, slot.filled, "worldview", slot.name);

  // Every name returned becomes an entry without a further test, because this list holds just the
  // empty services.
  for (std::string_view name : canvas::empty_services()) out.push_back("canvas." + std::string(name));
  add_if_empty(out, canvas::worldview_pin_purge_installed(), "canvas", "worldview_pin_purge");
  add_if_empty(out, static_cast<bool>(document_structure::organization_reader()), "documentStructure",
               "organization_reader");
  add_if_empty(out, static_cast<bool>(document_structure::organization_assert()), "documentStructure",
               "organization_assert");
  add_if_empty(out, search::manifest_reconciler_installed(), "watch", "manifest_reconciler");
  add_if_empty(out, project::author_evidence_sync_installed(), "project", "author_evidence_sync");
  return out;
}

// Prints the whole list before stopping, so one failed start shows everything that is still to be
// filled.
void check_handler_slots() {
  const std::vector<std::string> empty = empty_handler_slots();
  if (empty.empty()) return;
  for (const std::string& name : empty) std::fprintf(stderr, "fablewick: handler slot %s is empty\n", name.c_str());
  std::abort();
}

}  // namespace data::source
