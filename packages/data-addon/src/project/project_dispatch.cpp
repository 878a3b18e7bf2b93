// Every routine keeps one order: the checks that need no database first (input, locale),
// then the transaction where the operation has one, its statements, COMMIT, and the value
// only once the commit has succeeded.
#include "project/project_dispatch.h"

#include "base/clock.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/text_order.h"
#include "project/conflicts.h"
#include "project/fact_edits.h"
#include "project/fact_queries.h"
#include "project/fact_record.h"
#include "project/knowledge.h"
#include "project/graph.h"
#include "project/project_reads.h"
#include "session/family_registry.h"

namespace data::project {
namespace {

// Null until install_author_evidence_sync is called; dispatch_project refuses the sync operation
// as long as it is.
AuthorEvidenceSync author_evidence_sync = nullptr;

// For work that has no soft refusal: any value it returns is committed. An error leaves through
// TRY before an Outcome exists, and so is rolled back by in_transaction.
Result<json::Value> in_one_transaction(ProjectContext& context, const std::function<Result<json::Value>()>& work) {
  return in_transaction(context, [&]() -> Result<Outcome> { return Outcome{TRY(work()), true}; });
}

}  // namespace

void install_author_evidence_sync(AuthorEvidenceSync sync) { author_evidence_sync = sync; }
bool author_evidence_sync_installed() { return author_evidence_sync != nullptr; }

// The false in keep is what makes in_transaction roll back. A check made before the transaction
// uses only the value, as there is nothing to undo.
Outcome soft_refusal(std::string_view code) {
  json::Object value;
  value.insert("ok", json::Value(false));
  value.insert("errorCode", json::Value(code));
  return Outcome{json::Value(std::move(value)), false};
}

// There are three ways out: an error and a soft refusal both leave the guard armed, and only a
// successful COMMIT disarms it.
Result<json::Value> in_transaction(ProjectContext& context, const std::function<Result<Outcome>()>& work) {
  sqlite::Connection& connection = context.connection;
  // Runs before the guard exists, so a BEGIN that fails returns its error with no rollback tried.
  TRY(connection.exec(context.begin_statement));
  // Rolls back whatever is still open when the work or the commit fails.
  struct Guard {
    sqlite::Connection& connection;
    bool armed = true;
    ~Guard() {
      // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail,
      // hence the in_transaction() test. A destructor cannot return an error, so the result is
      // dropped and the caller sees the first failure.
      if (armed && connection.in_transaction()) (void)connection.exec("ROLLBACK");
    }
  } guard{connection};
  FABLEWICK_FAILPOINT("project.transaction.begun");
  Outcome outcome = TRY(work());
  if (!outcome.keep) return std::move(outcome.value);  // the guard rolls back
  FABLEWICK_FAILPOINT("project.transaction.commit");
  // A COMMIT can fail and leave the transaction open, for instance when the database is busy. The
  // guard is still armed here, so that case is rolled back too.
  TRY(connection.exec("COMMIT"));
  guard.armed = false;
  FABLEWICK_FAILPOINT("project.transaction.committed");
  return std::move(outcome.value);
}

// The action is held by value for the whole call. The lambdas capture references into it and into
// locals, which is sound because in_transaction runs them before it returns.
Result<json::Value> dispatch_project(ProjectContext& context, Action action) {
  sqlite::Connection& connection = context.connection;
  switch (action.op()) {
    case Op::Stats:
      return read_stats(connection);
    case Op::TimelineQuery: {
      // Resolved before the frame opens, so a locale that is refused costs no transaction.
      const Collator collator = TRY(locale_collator(action.input<Op::TimelineQuery>().locale));
      return in_one_transaction(context, [&] { return query_timeline(connection, collator); });
    }
    case Op::EvidenceChunks:
      return read_evidence_chunks(connection, action.input<Op::EvidenceChunks>());
    case Op::DigestQuery:
      return query_digests(connection, action.input<Op::DigestQuery>());
    case Op::GraphQuery: {
      const GraphQuery& query = action.input<Op::GraphQuery>();
      TRY(graph::check_query(query));
      return in_one_transaction(context, [&] { return graph::query(connection, query); });
    }
    case Op::GraphUpsert: {
      const Upsert& input = action.input<Op::GraphUpsert>();
      TRY(graph::check_upsert(input));
      return in_one_transaction(context, [&] { return graph::upsert(connection, input); });
    }
    case Op::FactsQuery: {
      // The lambda below dereferences context.root, so a context without a root has to be refused
      // first.
      if (!context.root) return fail(project_scope_required_error());
      const FactsQuery& query = action.input<Op::FactsQuery>();
      const std::optional<int64_t> limit = TRY(facts::facts_query_limit(query));
      const Collator collator = TRY(locale_collator(query.locale));
      // Read once and passed in, so the whole query works with a single moment.
      const int64_t now = TRY(now_millis());
      return in_one_transaction(
          context, [&] { return facts::facts_query(connection, *context.root, query, limit, collator, now); });
    }
    case Op::FactsChapterState: {
      if (!context.root) return fail(project_scope_required_error());
      const ChapterQuery& query = action.input<Op::FactsChapterState>();
      const Collator collator = TRY(locale_collator(query.locale));
      const int64_t now = TRY(now_millis());
      return in_one_transaction(
          context, [&] { return facts::facts_chapter_state(connection, *context.root, query, collator, now); });
    }
    case Op::FactsRecord: {
      if (!context.root) return fail(project_scope_required_error());
      const Records& input = action.input<Op::FactsRecord>();
      // Declared outside the lambda because record_facts takes the prepared request by reference;
      // a failure in preparing it returns before BEGIN.
      facts::RecordRequest request = TRY(facts::prepare_record(*context.root, input));
      return in_transaction(context, [&] { return facts::record_facts(connection, *context.root, input, request); });
    }
    case Op::FactsEnd:
      // The fact edits answer with an Outcome, so they use in_transaction directly and can decline
      // a change with a soft refusal that undoes their writes.
      return in_transaction(context, [&] { return facts::end_fact(connection, action.input<Op::FactsEnd>()); });
    case Op::FactsDeprecate: {
      const int64_t now = TRY(now_millis());
      return in_transaction(context,
                            [&] { return facts::deprecate(connection, action.input<Op::FactsDeprecate>(), now); });
    }
    case Op::FactsEdit:
      return in_transaction(context, [&] { return facts::edit_fact(connection, action.input<Op::FactsEdit>()); });
    case Op::FactsRevert: {
      const facts::RevertPlan plan = TRY(facts::plan_revert(action.input<Op::FactsRevert>()));
      return in_transaction(context, [&] { return facts::revert(connection, plan); });
    }
    case Op::KnowledgeTopicRename: {
      const TopicRename& input = action.input<Op::KnowledgeTopicRename>();
      // A refusal here is returned as a success value, with ok false, and no transaction is begun.
      if (auto refusal = knowledge::check_rename(input)) return std::move(refusal->value);
      // The topic is passed as its own target; the title is what selects the rename branch in
      // change_topic.
      return in_transaction(context,
                            [&] { return knowledge::change_topic(connection, input.topic_id, input.topic_id, input.title); });
    }
    case Op::KnowledgeTopicMerge: {
      const TopicMerge& input = action.input<Op::KnowledgeTopicMerge>();
      if (auto refusal = knowledge::check_merge(input)) return std::move(refusal->value);
      return in_transaction(context, [&] {
        // The absent title selects the merge branch: the facts of topic_id move to into_topic_id.
        return knowledge::change_topic(connection, input.topic_id, input.into_topic_id, std::nullopt);
      });
    }
    case Op::ConflictQuery: {
      const ConflictQuery& query = action.input<Op::ConflictQuery>();
      TRY(facts::check_conflict_query(query));
      return in_one_transaction(context, [&] { return facts::query_conflicts(connection, query); });
    }
    case Op::ConflictResolve: {
      const int64_t now = TRY(now_millis());
      // The result is a plain value, so whatever resolve_conflict returns without an error is
      // committed.
      return in_one_transaction(
          context, [&] { return facts::resolve_conflict(connection, action.input<Op::ConflictResolve>(), now); });
    }
    case Op::ConflictDismiss: {
      const int64_t now = TRY(now_millis());
      return facts::dismiss_conflict(connection, action.input<Op::ConflictDismiss>(), now);
    }
    // The whole run is one transaction: a failed run leaves neither index rows nor purged
    // facts behind.
    case Op::SyncAuthorEvidence: {
      // Both refusals, for a missing root and for a sync not installed, come before BEGIN.
      if (!context.root) return fail(project_scope_required_error());
      // Installed by the author-evidence module (the start-up slot check sees that it is).
      if (!author_evidence_sync) return fail(unsupported_operation("project", action.name()));
      return in_one_transaction(context, [&]() -> Result<json::Value> {
        // Unlike the cases above, the clock is read after BEGIN, so time spent waiting for the
        // transaction does not make the run's start time older.
        const int64_t now = TRY(now_millis());
        return author_evidence_sync(connection, *context.root, now);
      });
    }
    // The run handler in project_family.cpp sends these to handlers of their own; one that arrives
    // here is refused before the connection is used. A new composite operation belongs in this
    // list, in that handler and in is_composite.
    case Op::ChapterEvidence:
    case Op::ChapterSyncPlan:
    case Op::ChapterSyncCommit:
    case Op::ChapterSyncAll:
    case Op::ChapterIndexCoverage:
    case Op::EvidenceRetrieve:
    case Op::EvidenceVectorPlan:
    case Op::EvidenceVectorCommit:
      return fail(std::string(kCompositeActionRequired));
  }
  // Reached only by an operation value that no case names. With no default label, a compiler can
  // warn when a new enumerator is not handled.
  return fail(std::string(error_codes::kInvalidOperation));
}

}  // namespace data::project
