// The list of descriptors, in the order their owners' modules are listed in the table of
// modules, and the one installer that reads them.
#include "routing/source_operations.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "audiobook/audio_ops.h"
#include "audiobook/voice_ops.h"
#include "canvas/canvas_actions.h"
#include "custom_notes/custom_module.h"
#include "documents/document_delete.h"
#include "documents/document_edit.h"
#include "documents/document_paths.h"
#include "documents/structure_actions.h"
#include "file_mutation/file_mutation.h"
#include "history/custom_history.h"
#include "history/document_history.h"
#include "mentions/mentions_module.h"
#include "outline/outline_module.h"
#include "plotline/plotline_module.h"
#include "reference_cleaning/cleaning.h"
#include "reference_mutation/mutation.h"
#include "reference_repair/repair.h"
#include "reference_run/run_frame.h"
#include "reference_work/work_actions.h"
#include "references/catalog_download.h"
#include "references/chapter_spans_cache.h"
#include "references/identity_operations.h"
#include "references/reference_import.h"
#include "references/reference_list.h"
#include "references/reference_preparation.h"
#include "references/reference_profile.h"
#include "references/reference_usage.h"
#include "references/reference_works.h"
#include "references/source_index_operations.h"
#include "routing/documents_route.h"
#include "routing/project_health_route.h"
#include "scanner/scanner.h"
#include "search/search_family.h"
#include "worldview/action.h"

namespace data::source {
namespace {

// Holds addresses only; the descriptors stay with their owners. The order decides the sequence in
// which source_operations() is walked, but not lookups, which go through a table indexed by
// operation.
const SourceOperation* const kSourceOperations[] = {
    &scanner::kSourceOperation,
    &search::kSearchOperation,
    &search::kWatchOperation,
    &file_mutation::kSourceOperation,
    &document_edit::kSourceOperation,
    &document_delete::kSourceOperation,
    &document_paths::kSourceOperation,
    &document_structure::kSourceOperation,
    &document_history::kSourceOperation,
    &canvas::kSceneOperation,
    &canvas::kCharacterOperation,
    &canvas::kCanvasOperation,
    &plotline::kPlotlineOperation,
    &plotline::kBodyOperation,
    &plotline::kDescriptionOperation,
    &worldview::kSourceOperation,
    &custom::kSourceOperation,
    &custom_history::kSourceOperation,
    &mentions::kSourceOperation,
    &references::kReadDocumentOperation,
    &references::kResolveWorkOperation,
    &reference_list::kSourceOperation,
    &kCatalogOperation,
    &reference_import::kSourceOperation,
    &reference_work::kSourceOperation,
    &audio::kSourceOperation,
    &voice::kSourceOperation,
    &reference_usage::kSourceOperation,
    &reference_profile::kSourceOperation,
    &reference_preparation::kSourceOperation,
    &source_index::kSourceOperation,
    &reference_identities::kSourceOperation,
    &reference_run::kSourceOperation,
    &reference_mutation::kSourceOperation,
    &reference_repair::kSourceOperation,
    &reference_cleaning::kSourceOperation,
    &outline::kOrganizationOperation,
    &outline::kOutlineStructureOperation,
    &outline::kChapterOrganizationOperation,
    &kDocumentsOperation,
    &kHasClearableSectionContentOperation,
    &kReadDocumentOperation,
    &kReadDocumentSourceOperation,
    &kManifestOperation,
    &kDocumentInspectOperation,
    &kFormatOperation,
    &cache::kSourceOperation,
    &kProjectHealthOperation,
};
// Catches a forgotten or surplus line at compile time, but only by count. A list that names one
// operation twice and leaves another out still has the right length; operation_table_of() finds
// that case when the process runs.
static_assert(std::size(kSourceOperations) == kOperationCount, "one descriptor per source operation");

// The callers rely on this not returning: they go on to use the descriptor right after a failed
// test, with no else branch. The name is printed with an explicit length, so it need not end in a
// null character.
[[noreturn]] void operation_fault(Operation operation, const char* what) {
  std::fprintf(stderr, "fablewick: source operation %.*s %s\n", static_cast<int>(operation_name(operation).size()),
               operation_name(operation).data(), what);
  std::abort();
}

// The table is made and checked on the first call and kept for the life of the process, so a
// faulty list aborts at the first lookup and later lookups cost one index. Initialisation of a
// local static is thread-safe.
const OperationTable& operation_table() {
  static const OperationTable table = operation_table_of(kSourceOperations);
  return table;
}

// A template because the three routes have different slot and handler types. If a slot holds A and
// the descriptor gives B, B replaces A under Fill::Always; otherwise A stays.
template <class Slot, class Handler>
void fill(Slot& slot, Handler handler, SourceOperation::Fill fill) {
  // Tested before the fill mode, so that Fill::Always with no handler cannot wipe a slot that is
  // already filled.
  if (handler == nullptr) return;
  if (fill == SourceOperation::Fill::Always || !slot) slot = handler;
}

}  // namespace

// Places every descriptor first and checks afterwards, as a gap shows only once the whole list is
// read. The result points at the given descriptors, which must outlive it.
OperationTable operation_table_of(std::span<const SourceOperation* const> operations) {
  // The braces set every entry to null; both the duplicate test and the missing test depend on
  // that.
  OperationTable table{};
  for (const SourceOperation* operation : operations) {
    const SourceOperation*& slot = table[static_cast<size_t>(operation->operation())];
    if (slot != nullptr) operation_fault(operation->operation(), "has more than one rule set");
    slot = operation;
  }
  for (size_t i = 0; i < kOperationCount; ++i) {
    const SourceOperation* operation = table[i];
    // Must come before the checks below, which follow the pointer. The operation is named from the
    // index, as there is no descriptor to ask.
    if (operation == nullptr) operation_fault(static_cast<Operation>(i), "has no rule set");
    // An input is a second-level action or a record, never both and never neither (the
    // scanner's Request is the request decoder's own).
    const bool nested = !operation->names().empty();
    // The scanner may have neither names nor a record, but a record is refused for it even when it
    // has no names.
    const bool scanner = operation->operation() == Operation::Scanner;
    if (operation->record != nullptr && (nested || scanner)) operation_fault(operation->operation(), "has two inputs");
    if (operation->record == nullptr && !nested && !scanner) operation_fault(operation->operation(), "has no input");
    // All three functions are required here, so later users such as the slot check's record probe
    // can call them without testing.
    if (operation->record != nullptr &&
        (operation->record->decode == nullptr || operation->record->encode == nullptr || operation->record->sample == nullptr))
      operation_fault(operation->operation(), "has a record codec with a part missing");
  }
  return table;
}

std::span<const SourceOperation* const> source_operations() { return kSourceOperations; }

// Expects a value below kOperationCount, since the cast value is the index itself.
const SourceOperation& source_operation(Operation operation) {
  return *operation_table()[static_cast<size_t>(operation)];
}

// Walks the list directly, so it does not trigger the checks made when the table is built.
void install_record_codecs() {
  for (const SourceOperation* operation : source_operations())
    if (operation->record != nullptr) register_record_codec(operation->operation(), operation->record);
}

// Can be run over all operations once per step: a descriptor of the other step returns at once, so
// its decoder is registered in its own step alone. An earlier decoder is kept unless decoder_fill
// is Always, a setting separate from the slot_fill of the handlers.
void install_operation_decoders(const SourceOperation& operation, SourceOperation::DecoderStep step) {
  if (operation.decoder_step != step) return;
  if (operation.decoder != nullptr &&
      (operation.decoder_fill == SourceOperation::Fill::Always ||
       registered_nested_input_decoder(operation.operation()) == nullptr))
    register_nested_input_decoder(operation.operation(), operation.decoder);
}

// A descriptor that gives only with_store leaves the other two slots untouched. Decoders of the
// other step are skipped here and have to be installed by a separate call.
void install_operation_handlers(const SourceOperation& operation, SourceHandlers& handlers) {
  install_operation_decoders(operation, SourceOperation::DecoderStep::WithHandlers);
  const size_t at = static_cast<size_t>(operation.operation());
  fill(handlers.plain[at], operation.plain, operation.slot_fill);
  fill(handlers.without_store[at], operation.without_store, operation.slot_fill);
  fill(handlers.with_store[at], operation.with_store, operation.slot_fill);
  // Runs last, when this operation's decoder and slots are in place, and on every call, even if no
  // slot changed.
  if (operation.on_install != nullptr) operation.on_install();
}

}  // namespace data::source
