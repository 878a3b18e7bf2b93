// The one entry of every reference chapter change: a publication of the project's files and a
// transaction of the project database, committed together. The database "COMMIT" is the
// commit point: a failure before it undoes the files, a failure after it leaves the
// publication to the recovery that runs before the next request.
#include <filesystem>
#include <optional>

#include "base/content_hash.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "file_mutation/write.h"
#include "manifest/manifest_write.h"
#include "publication/publication.h"
#include "reference_mutation/mutation.h"
#include "reference_files/work_files.h"
#include "references/work_reads.h"
#include "references/catalog.h"
#include "references/reference_works.h"
#include "request/source_action.h"
#include "session/project_context.h"

namespace data::reference_mutation {
namespace {

namespace fs = std::filesystem;

std::string error_text(const DataError& error) {
  return error.message ? error.error_code + ":" + *error.message : error.error_code;
}

// Undoes the files after a failure before the commit point; the failure itself when that
// succeeds, "reference_mutation_recovery_failed" when it does not.
DataError roll_back(publication::Publication& pub, DataError failure) {
  Result<void> undone = pub.rollback_to(pub.opening_savepoint());
  if (undone && pub.journal_started) undone = pub.discard();
  if (undone) return failure;
  DataError wrapped = DataError::rewrap("reference_mutation_recovery_failed", failure);
  json::Object details;
  details.insert("rollbackError", json::Value(error_text(undone.error())));
  details.insert("mutationMayHaveOccurred", json::Value(true));
  wrapped.details = json::Value(std::move(details));
  return wrapped;
}

// A failure after the database committed: the change may stand on disk in part until the
// recovery finishes it, which the mark makes run before the next request on the project.
DataError after_commit(ProjectContext& context, DataError failure) {
  context.publication_recovery_due = true;
  json::Object details;
  if (failure.details && failure.details->as_object())
    for (const auto& m : *failure.details->as_object()) details.insert(m.key, m.value);
  details.insert("mutationMayHaveOccurred", json::Value(true));
  failure.details = json::Value(std::move(details));
  return failure;
}

// The final figures of a deletion: the work's snapshot hash, its remaining chapters and its
// catalog's hash (null without a catalog).
Result<void> complete_delete(const std::string& root, const std::string& work, Receipt& receipt) {
  json::Object* result = receipt.result.as_object();
  const json::Value* ok = result ? result->find("ok") : nullptr;
  if (!ok || ok->as_bool() != std::optional<bool>(true)) return {};
  json::Value snapshot = TRY(reference_work::management_snapshot(root, work, "en"));
  const json::Value* hash = snapshot.get("contentHash");
  const json::Value* chapters = snapshot.get("chapters");
  result->insert("contentHash", hash ? *hash : json::Value());
  result->insert("remainingChapterCount",
                 json::Value(static_cast<uint64_t>(chapters && chapters->as_array() ? chapters->as_array()->size() : 0)));
  fs::path folder = TRY(reference_work::require_work(root, work));
  auto catalog = TRY(read_optional_json_file((folder / std::string(catalog::kCatalogFileName)).string()));
  result->insert("catalogHash", catalog ? json::Value(TRY(content_hash_of_json(*catalog))) : json::Value());
  return {};
}

// Removed names first, then the names moved away, each once beside what the engine listed.
Result<void> complete_invalidated(const std::string& root, Receipt& receipt) {
  auto listed = [&](const std::string& name) {
    for (const InvalidatedChapter& c : receipt.invalidated_chapters)
      if (c.file_name == name) return true;
    return false;
  };
  std::vector<std::string> names = receipt.removed_file_names;
  for (const ChapterMove& move : receipt.chapter_moves) names.push_back(move.from);
  // The works are listed once for all the names (a clear names every chapter of a work).
  std::optional<std::vector<references::ReferenceWork>> works;
  for (const std::string& name : names) {
    if (listed(name)) continue;
    if (!works) works = TRY(references::list_reference_works(root));
    std::string work = TRY(references::listed_work_of(*works, name));
    receipt.invalidated_chapters.push_back({std::move(work), name});
  }
  return {};
}

Result<json::Value> run_source_action(ProjectContext& context, const source::SourceAction& action) {
  if (action.nested() == nullptr) return fail(invalid_request_data_error());
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  Action decoded = TRY(source::nested_action_of<Action>(action.nested(), decode_reference_mutation_action));
  return run_action(context, *context.root, std::move(decoded));
}

}  // namespace

Result<json::Value> run_action(ProjectContext& context, const std::string& project_root, Action action) {
  std::optional<std::string> deleted_work;
  if (const Delete* d = std::get_if<Delete>(&action)) deleted_work = d->source_work_id;
  const std::string root = TRY(manifest::canonical_root(project_root));
  publication::Publication pub = TRY(publication::Publication::open(root));
  sqlite::Transaction transaction = TRY(file_mutation::begin_transaction(context));

  auto before_commit = [&]() -> Result<Receipt> {
    Receipt receipt = TRY(apply(context.connection, root, std::move(action), pub));
    if (deleted_work) TRY(complete_delete(root, *deleted_work, receipt));
    TRY(pub.bind_database(context.connection.get()));
    FABLEWICK_FAILPOINT("reference_mutation.before_commit");
    TRY(transaction.commit());
    return receipt;
  }();
  if (!before_commit) {
    (void)transaction.rollback();
    return fail(roll_back(pub, std::move(before_commit).error()));
  }
  Receipt receipt = std::move(*before_commit);
  FABLEWICK_FAILPOINT("reference_mutation.after_commit");

  if (auto completed = complete_invalidated(root, receipt); !completed)
    return fail(after_commit(context, std::move(completed).error()));
  Result<std::vector<std::string>> warnings = [&]() -> Result<std::vector<std::string>> {
#ifdef FABLEWICK_FAILPOINTS
    if (failpoint::fires("reference_mutation.publication_commit_fails"))
      return fail(DataError(std::string(error_codes::kIoFailed), std::string("publication commit failed")));
#endif
    return publication::Publication::release_database_row(std::move(pub), context.connection.get());
  }();
  if (!warnings) return fail(after_commit(context, std::move(warnings).error()));
  for (std::string& w : *warnings) receipt.warnings.push_back(std::move(w));
  return receipt.to_value();
}

// Every mutation writes through the store's transaction and may leave reference chapters
// whose chunks live in the project's vector store.
const source::OperationRules kSourceRules{source::Operation::ReferenceMutation, source::rule::never,
                                         source::rule::always, source::rule::never, source::rule::always,
                                         source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_action_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .with_store = &run_source_action,
};

}  // namespace data::reference_mutation
