#include "routing/source_rules.h"

#include "audiobook/audio_ops.h"
#include "audiobook/voice_catalog.h"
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
#include "references/chapter_spans_cache.h"
#include "routing/documents_route.h"
#include "routing/project_health_route.h"
#include "routing/router.h"
#include "plotline/plotline_module.h"
#include "references/catalog_actions.h"
#include "reference_run/run_frame.h"
#include "references/identity_operations.h"
#include "references/reference_list.h"
#include "reference_work/work_actions.h"
#include "reference_mutation/mutation.h"
#include "references/reference_import.h"
#include "references/reference_preparation.h"
#include "reference_cleaning/cleaning.h"
#include "references/reference_profile.h"
#include "reference_repair/repair.h"
#include "references/reference_usage.h"
#include "references/reference_works.h"
#include "references/source_index_operations.h"
#include "scanner/scanner.h"
#include "search/search_family.h"
#include "worldview/action.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace data::source {
namespace {

// The rule sets their owner modules describe.
const OperationRules* const kOwnedRules[] = {
    &scanner::kSourceRules,          &search::kSearchRules,           &search::kWatchRules,
    &file_mutation::kSourceRules,    &document_edit::kSourceRules,    &document_delete::kSourceRules,
    &document_paths::kSourceRules,   &document_structure::kSourceRules,   &document_history::kSourceRules,
    &canvas::kSceneRules,            &canvas::kCharacterRules,        &canvas::kCanvasRules,
    &plotline::kSourceRules,         &plotline::kBodyRules,           &plotline::kDescriptionRules,
    &worldview::kSourceRules,
    &custom::kSourceRules,           &custom_history::kSourceRules,   &mentions::kSourceRules,
    &references::kReadDocumentRules, &references::kResolveWorkRules, &reference_list::kSourceRules,
    &catalog::kSourceRules,          &reference_import::kSourceRules, &reference_work::kSourceRules,
    &audio::kSourceRules,            &voice::kSourceRules,            &reference_usage::kSourceRules,
    &reference_profile::kSourceRules,     &reference_preparation::kSourceRules, &source_index::kSourceRules,
    &reference_identities::kSourceRules, &reference_run::kSourceRules, &reference_mutation::kSourceRules,
    &reference_repair::kSourceRules,     &reference_cleaning::kSourceRules,
    &outline::kOrganizationRules,        &outline::kOutlineStructureRules, &outline::kChapterOrganizationRules,
    &kDocumentsRules,                    &kHasClearableSectionContentRules, &kReadDocumentRules,
    &kReadDocumentSourceRules,           &kManifestRules,                  &kDocumentInspectRules,
    &kFormatRules,                       &cache::kSourceRules,             &kProjectHealthRules,
};

[[noreturn]] void rules_fault(Operation operation, const char* what) {
  std::fprintf(stderr, "fablewick: source operation %.*s %s\n", static_cast<int>(operation_name(operation).size()),
               operation_name(operation).data(), what);
  std::abort();
}

using RuleTable = std::array<const OperationRules*, kOperationCount>;

// One rule set per operation, from its owner; a gap or a second set is a build fault,
// reported the first time the table is read.
RuleTable build_rule_table() {
  RuleTable table{};
  auto place = [&](const OperationRules& rules) {
    const OperationRules*& slot = table[static_cast<size_t>(rules.operation)];
    if (slot != nullptr) rules_fault(rules.operation, "has more than one rule set");
    slot = &rules;
  };
  for (const OperationRules* rules : kOwnedRules) place(*rules);
  for (size_t i = 0; i < kOperationCount; ++i)
    if (table[i] == nullptr) rules_fault(static_cast<Operation>(i), "has no rule set");
  return table;
}

const RuleTable& rule_table() {
  static const RuleTable table = build_rule_table();
  return table;
}

}  // namespace

const OperationRules& rules_of(Operation operation) { return *rule_table()[static_cast<size_t>(operation)]; }

void check_operation_rules() { (void)rule_table(); }

CommandPlan plan_of(const SourceAction& action) {
  const OperationRules& rules = rules_of(action.operation);
  CommandPlan plan;
  plan.needs_context = rules.needs_store(action);
  plan.shared_read = rules.shared_read(action);
  plan.locks_project_vectors = rules.locks_project_vectors(action);
  plan.locks_all_rebuilds = rules.locks_all_rebuilds(action);
  return plan;
}

}  // namespace data::source
