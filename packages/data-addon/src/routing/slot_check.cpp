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

SourceAction probe(Operation op, size_t index, std::string_view name) {
  NestedAction nested;
  nested.index = index;
  nested.name = name;
  if (op == Operation::Scanner) return SourceAction{op, SourceInput(ScannerRequest{std::string(), std::move(nested)})};
  return SourceAction{op, SourceInput(std::in_place_type<NestedAction>, std::move(nested))};
}

// The actions whose input is a record rather than a second-level action.
SourceAction record_probe(Operation op) {
  switch (op) {
    case Operation::DocumentEdit: return SourceAction{op, DocumentEditInput{}};
    case Operation::HasClearableSectionContent: return SourceAction{op, HasClearableSectionContent{}};
    case Operation::DocumentPaths: return SourceAction{op, DocumentPathsInput{}};
    case Operation::ReadReferenceDocument:
    case Operation::ResolveReferenceWork: return SourceAction{op, ReferenceLocator{}};
    case Operation::ReadBeatDescription: return SourceAction{op, BeatLocator{}};
    case Operation::DocumentInspect: return SourceAction{op, DocumentInspectInput{}};
    default: return SourceAction{op, DocumentLocator{}};
  }
}

std::vector<SourceAction> probe_actions() {
  std::vector<SourceAction> out;
  for (size_t i = 0; i < kOperationCount; ++i) {
    const auto op = static_cast<Operation>(i);
    const std::span<const std::string_view> names = source_operation(op).names();
    if (names.empty()) out.push_back(record_probe(op));
    for (size_t k = 0; k < names.size(); ++k) out.push_back(probe(op, k, names[k]));
  }
  // The forms no request names: the scene canvas read and the project health audit's reads.
  out.push_back(probe(Operation::Scene, NestedAction::kInternal, kSceneRead));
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

std::vector<std::string> empty_handler_slots() {
  std::vector<std::string> out;
  for (const SourceAction& action : probe_actions()) {
    if (serving_slot_filled(action)) continue;
    std::string name = std::string(route_name(route_of(action))) + "[" + std::string(action.name());
    if (std::string_view sub = action.nested_name(); !sub.empty()) name += "." + std::string(sub);
    out.push_back(name + "]");
  }

  const SourceHandlers& h = source_handlers();
  add_if_empty(out, static_cast<bool>(h.inspect_document_file), "source", "inspect_document_file");
  add_if_empty(out, static_cast<bool>(h.read_chapters), "source", "read_chapters");
  add_if_empty(out, static_cast<bool>(h.read_reference_document), "source", "read_reference_document");
  add_if_empty(out, static_cast<bool>(h.list_reference_works), "source", "list_reference_works");
  add_if_empty(out, static_cast<bool>(h.read_work_metadata), "source", "read_work_metadata");
  add_if_empty(out, h.reference_run.complete(), "source", "reference_run");
  add_if_empty(out, h.catalog_download.complete(), "source", "catalog_download");

  const file_mutation::WriteServices& w = file_mutation::write_services();
  const std::pair<bool, std::string_view> writes[] = {
      {static_cast<bool>(w.sync_section), "sync_section"},
      {static_cast<bool>(w.ensure_section_fresh), "ensure_section_fresh"},
      {static_cast<bool>(w.mark_chapter_derivatives_stale), "mark_chapter_derivatives_stale"},
      {static_cast<bool>(w.mark_document_facts_stale), "mark_document_facts_stale"},
      {static_cast<bool>(w.purge_document_facts), "purge_document_facts"},
      {static_cast<bool>(w.rename_manifest_item), "rename_manifest_item"},
      {static_cast<bool>(w.check_manifest), "check_manifest"},
      {static_cast<bool>(w.reconciled_manifest), "reconciled_manifest"},
      {static_cast<bool>(w.stored_manifest), "stored_manifest"},
      {static_cast<bool>(w.write_manifest), "write_manifest"},
      {static_cast<bool>(w.document_record), "document_record"},
      {static_cast<bool>(w.structure_hash), "structure_hash"},
      {static_cast<bool>(w.empty_audio_manifest), "empty_audio_manifest"},
      {static_cast<bool>(w.empty_audio_registry), "empty_audio_registry"},
      {static_cast<bool>(w.empty_asset_records), "empty_asset_records"},
      {static_cast<bool>(file_mutation::installed_document_sync()), "document_sync"},
      {static_cast<bool>(file_mutation::installed_documents_sync()), "documents_sync"},
  };
  for (const auto& [filled, name] : writes) add_if_empty(out, filled, "fileMutation", name);

  const worldview::SectionServices& v = worldview::section_services();
  const std::pair<bool, std::string_view> sections[] = {
      {static_cast<bool>(v.begin_transaction), "begin_transaction"},
      {static_cast<bool>(v.section_cache), "section_cache"},
      {static_cast<bool>(v.purge_projections), "purge_projections"},
      {static_cast<bool>(v.ensure_section_fresh), "ensure_section_fresh"},
      {static_cast<bool>(v.update_search_paths), "update_search_paths"},
      {static_cast<bool>(v.organization_listing), "organization_listing"},
      {static_cast<bool>(v.document_hashes), "document_hashes"},
  };
  for (const auto& [filled, name] : sections) add_if_empty(out, filled, "worldview", name);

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

void check_handler_slots() {
  const std::vector<std::string> empty = empty_handler_slots();
  if (empty.empty()) return;
  for (const std::string& name : empty) std::fprintf(stderr, "fablewick: handler slot %s is empty\n", name.c_str());
  std::abort();
}

}  // namespace data::source
