// The project family's plan and run: the vector-store locks of the operations that reach the
// project's chunk store or a staged rebuild of it, shared read for stats, and the handler
// that runs an action on the opened project, or on the vector store first where it needs.
#include "project/project_family.h"

#include "project/chapter_evidence.h"
#include "project/chapter_sync.h"
#include "project/evidence.h"
#include "project/evidence_vectors.h"
#include "project/project_dispatch.h"
#include "project/project_inputs.h"
#include "request/family_action.h"
#include "session/family_registry.h"

namespace data::project {
namespace {

// The vectors scope of a chapter operation, when it names one.
const request::DataScope* chapter_vector_scope(const Action& action) {
  switch (action.op()) {
    case Op::ChapterSyncPlan:
      return action.input<Op::ChapterSyncPlan>().vector_scope ? &*action.input<Op::ChapterSyncPlan>().vector_scope
                                                               : nullptr;
    case Op::ChapterSyncCommit:
      return &action.input<Op::ChapterSyncCommit>().vector_scope;
    case Op::ChapterSyncAll:
      return action.input<Op::ChapterSyncAll>().vector_scope ? &*action.input<Op::ChapterSyncAll>().vector_scope
                                                              : nullptr;
    case Op::ChapterIndexCoverage:
      return action.input<Op::ChapterIndexCoverage>().vector_scope
                 ? &*action.input<Op::ChapterIndexCoverage>().vector_scope
                 : nullptr;
    default:
      return nullptr;
  }
}

Result<CommandPlan> plan(const request::FamilyAction& family_action, const request::DataScope&) {
  const Action action = TRY(family_action_as<Action>(family_action));
  CommandPlan plan;
  plan.shared_read = action.op() == Op::Stats;
  // A semantic query reads the project's own chunk store, which may only be the scope's.
  if (action.op() == Op::EvidenceRetrieve && action.input<Op::EvidenceRetrieve>().query_embedding)
    plan.locks_project_vectors = true;
  if (action.op() == Op::ChapterEvidence && action.input<Op::ChapterEvidence>().query_embedding)
    plan.locks_project_vectors = true;
  // Evidence vectors live in the project's own store or in a staged rebuild of it.
  if (action.op() == Op::EvidenceVectorPlan || action.op() == Op::EvidenceVectorCommit) {
    plan.locks_project_vectors = true;
    plan.locks_all_rebuilds = true;
  }
  // The chunk store a chapter operation may name: the project's own, or a staged rebuild.
  if (chapter_vector_scope(action) != nullptr) {
    plan.locks_project_vectors = true;
    plan.locks_all_rebuilds = true;
  }
  return plan;
}

Result<json::Value> run_on_project(ProjectContext& context, const request::DataScope&,
                                   const request::FamilyAction& family_action) {
  Action action = TRY(family_action_as<Action>(family_action));
  return dispatch_project(context, std::move(action));
}

// evidenceRetrieve and chapterEvidence search the vector store before they open the project,
// and the chapter and evidence-vector operations work on the vector store as well as the
// project; every other operation runs on
// the opened project, through the descriptor's context handler.
Result<json::Value> run(const RunRequest& request) {
  Action action = TRY(family_action_as<Action>(request.action));
  switch (action.op()) {
    case Op::EvidenceRetrieve:
      return evidence::retrieve_evidence(request.session, request.scope, request.paths,
                                         action.input<Op::EvidenceRetrieve>());
    case Op::ChapterSyncPlan:
      return plan_chapter_sync(request.session, request.scope, action.input<Op::ChapterSyncPlan>());
    case Op::ChapterSyncCommit:
      return commit_chapter_sync(request.session, request.scope, action.input<Op::ChapterSyncCommit>());
    case Op::ChapterSyncAll:
      return sync_all_chapters(request.session, request.scope, action.input<Op::ChapterSyncAll>());
    case Op::ChapterEvidence:
      return run_chapter_evidence(request.session, request.scope, action.input<Op::ChapterEvidence>());
    case Op::EvidenceVectorPlan:
      return evidence_vectors::plan_evidence_vectors(request.session, request.scope,
                                                     action.input<Op::EvidenceVectorPlan>());
    case Op::EvidenceVectorCommit:
      return evidence_vectors::execute_evidence_vector_action(request.session, request.scope,
                                                              action.input<Op::EvidenceVectorCommit>());
    case Op::ChapterIndexCoverage:
      return report_chapter_index_coverage(request.session, request.scope, action.input<Op::ChapterIndexCoverage>());
    default:
      return run_on_context(family_descriptor(request::Family::Project).on_context, request);
  }
}

}  // namespace

void install_family() {
  register_decoder();
  FamilyDescriptor& family = family_descriptor(request::Family::Project);
  family = FamilyDescriptor{};
  family.check_scope = &require_project_scope;
  family.plan = &plan;
  family.on_context = &run_on_project;
  family.on_request = &run;
}

}  // namespace data::project
