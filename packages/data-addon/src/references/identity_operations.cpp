// The referenceIdentities operations: reads (also without the database) and mutations, each
// a transaction bound to a publication, rolled back together on failure or a soft answer.
// A running, paused or resumable run of the work keeps its identities from being edited.
#include "references/identity_operations.h"

#include <filesystem>
#include <unordered_set>

#include "base/content_hash.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "base/sha256.h"
#include "file_write/probe.h"
#include "publication/publication.h"
#include "references/identity_artifact.h"
#include "references/identity_edits.h"
#include "reference_run/run_state.h"
#include "references/reference_identities.h"
#include "references/reference_usage.h"
#include "references/source_windows.h"
#include "reference_files/work_files.h"

namespace data::reference_identities {
namespace {

namespace fs = std::filesystem;
using publication::Publication;

json::Value soft(std::string_view code) { return error_result_json_value(code); }

bool is_soft(const json::Value& value) {
  const json::Value* ok = value.get("ok");
  return ok && ok->as_bool() == std::optional<bool>(false);
}

const std::string& work_of(const Action& action) {
  return std::visit(
      [](const auto& a) -> const std::string& {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, List> || std::is_same_v<A, Summaries>) {
          static const std::string none;
          return none;
        } else {
          return a.source_work_id;
        }
      },
      action);
}

const std::optional<std::string>* expected_hash_of(const Action& action) {
  return std::visit(
      [](const auto& a) -> const std::optional<std::string>* {
        if constexpr (requires { a.expected_content_hash; }) return &a.expected_content_hash;
        return nullptr;
      },
      action);
}

// A run of the work that is running, paused or can still be resumed keeps its identities
// from being edited.
bool run_is_busy(const json::Value& state) {
  auto text = [&](const char* key) -> const std::string* {
    const json::Value* v = state.get(key);
    return v ? v->as_string() : nullptr;
  };
  const std::string* s = text("state");
  if (s == nullptr) return false;
  if (*s == "running" || *s == "paused") return true;
  if (*s != "failed") return false;
  const std::string* stage = text("stage");
  if (stage == nullptr || *stage != "reviewing") return false;
  const std::string* code = text("errorCode");
  return code == nullptr || (*code != "resume_unavailable" && *code != "canceled");
}

struct Operation {
  ProjectContext& context;
  const std::string& root;
  const std::string& work;
  Publication& pub;
};

// The artifact after the change: parent rules, the strict check, the windows of identities
// whose name went, and the guarded write of the canonical form.
Result<json::Value> write_artifact(Operation& op, const LoadedArtifact& loaded, const json::Array& old_identities,
                                   json::Value artifact, bool checkpoint_result) {
  const json::Value* identities = artifact.get("identities");
  if (identities && identities->as_array() && identity_artifact::find_invalid_parent(*identities->as_array()))
    return soft(kSoftInvalid);
  json::Value canonical = TRY(identity_artifact::load_checked(artifact, op.work));
  std::unordered_map<std::string, const json::Value*> by_id;
  for (const json::Value& identity : *canonical.get("identities")->as_array())
    if (const json::Value* id = identity.get("identityId"); id && id->as_string()) by_id.emplace(*id->as_string(), &identity);
  for (const json::Value& old : old_identities) {
    const json::Value* id = old.get("identityId");
    const json::Value* name = old.get("identity");
    if (id == nullptr || !id->as_string()) continue;
    auto found = by_id.find(*id->as_string());
    bool keeps = false;
    if (found != by_id.end() && name) {
      const json::Value* now = found->second->get("identity");
      keeps = now && *now == *name;
      if (const json::Value* aliases = found->second->get("aliases"); !keeps && aliases && aliases->as_array())
        for (const json::Value& alias : *aliases->as_array()) keeps = keeps || alias == *name;
    }
    if (!keeps) TRY(source_index::delete_identity_rows(op.context.connection, op.work, *id->as_string()));
  }
  fs::path path = TRY(artifact_path(op.root, op.work));
  std::string text = identity_artifact::artifact_text(canonical);
  if (loaded.stored)
    TRY(op.pub.write_file_if_unchanged(path, text, fw::sha256_hex(*loaded.stored)));
  else
    TRY(op.pub.write_file(path, text, true));
  TRY(op.pub.bind_database(op.context.connection.get()));
  if (checkpoint_result) return json::Value(true);
  const json::Value* written = artifact.get("identities");
  return json::Value(json::Object{{"ok", json::Value(true)},
                                  {"identities", written ? *written : json::Value::array()}});
}

Edit edit_of(const Create& c, std::string id) {
  return Edit{EditCreate{std::move(id), c.identity_type, c.identity, c.aliases, c.parent_id}};
}

// The operation inside its transaction and publication.
Result<json::Value> run_mutation(Operation& op, const Action& action) {
  const bool busy_checked = !std::holds_alternative<Write>(action) && !std::holds_alternative<ClearCheckpoint>(action);
  if (busy_checked) {
    auto run = TRY(load_run_state(op.root, op.work));
    if (run && run_is_busy(run->value)) return soft("busy");
  }
  LoadedArtifact loaded = TRY(load_artifact(op.root, op.work));
  if (const std::optional<std::string>* expected = expected_hash_of(action); expected && *expected) {
    std::string hash = TRY(content_hash_of_json(loaded.artifact));
    if (hash != **expected) return soft(kSoftConflict);
  }
  const json::Array old_identities = *loaded.artifact.get("identities")->as_array();
  json::Value artifact = loaded.artifact;
  auto edited = [&](const std::vector<Edit>& edits) -> Result<json::Value> {
    auto code = TRY(apply_identity_edits(op.context.connection, op.root, op.work, artifact, edits));
    if (code) return soft(*code);
    return write_artifact(op, loaded, old_identities, std::move(artifact), false);
  };
  if (const auto* c = std::get_if<Create>(&action))
    return edited({edit_of(*c, new_identity_id(*loaded.artifact.get("identities")))});
  if (const auto* u = std::get_if<Update>(&action))
    return edited({Edit{EditUpdate{u->identity_id, u->identity_type, u->identity, u->aliases, u->parent_id}}});
  if (const auto* m = std::get_if<Merge>(&action)) return edited({Edit{EditMerge{m->identity_id, m->merged_ids}}});
  if (const auto* e = std::get_if<Edits>(&action)) return edited(e->edits);
  if (const auto* d = std::get_if<Delete>(&action)) {
    if (!identity_artifact::is_identity_id(d->identity_id)) return soft(kSoftInvalid);
    json::Array& list = *artifact.as_object()->find("identities")->as_array();
    size_t removed = std::erase_if(list, [&](const json::Value& identity) {
      const json::Value* id = identity.get("identityId");
      return id && id->as_string() && *id->as_string() == d->identity_id;
    });
    if (removed == 0) return soft(kSoftNotFound);
    for (json::Value& identity : list)
      if (const json::Value* parent = identity.get("parentId");
          parent && parent->as_string() && *parent->as_string() == d->identity_id)
        identity.as_object()->shift_remove("parentId");
    return write_artifact(op, loaded, old_identities, std::move(artifact), false);
  }
  if (const auto* w = std::get_if<Write>(&action))
    return write_artifact(op, loaded, old_identities, w->file, false);
  if (const auto* c = std::get_if<ClearCheckpoint>(&action)) {
    const json::Value* checkpoint = artifact.get("candidateReviewCheckpoint");
    if (checkpoint == nullptr) return json::Value(false);
    if (c->run_id) {
      const json::Value* run = checkpoint->get("runId");
      if (run == nullptr || !run->as_string() || *run->as_string() != *c->run_id) return json::Value(false);
    }
    artifact.as_object()->shift_remove("candidateReviewCheckpoint");
    return write_artifact(op, loaded, old_identities, std::move(artifact), true);
  }
  if (std::holds_alternative<Clear>(action)) {
    if (auto deleted = sqlite::execute_with_values(op.context.connection,
                                                   "DELETE FROM reference_candidate_selections WHERE source_work_id=?",
                                                   {SqlValue(op.work)});
        !deleted)
      return fail(sqlite::to_data_error(deleted.error()));
    TRY(source_index::delete_work_rows(op.context.connection, op.work));
    fs::path folder = TRY(reference_work::require_work(op.root, op.work));
    for (std::string_view name : {kIdentitiesFileName, reference_run::kRunStateFileName}) {
      fs::path path = folder / name;
      std::error_code status_error;
      if (TRY(file_write::probe_path(path.string())) && fs::is_regular_file(fs::symlink_status(path, status_error)))
        TRY(op.pub.delete_file(path));
    }
    TRY(reference_usage::reset_counter_for(op.root, op.work, reference_usage::UsageCounter::BreakdownModelCalls, op.pub));
    TRY(op.pub.bind_database(op.context.connection.get()));
    return json::Value(json::Object{{"ok", json::Value(true)}, {"identities", json::Value::array()}});
  }
  return fail(std::string(error_codes::kInvalidOperation));
}

DataError with_mutation_flag(DataError error) {
  json::Object details;
  details.insert("mutationMayHaveOccurred", json::Value(true));
  if (error.details && error.details->as_object())
    for (const auto& member : *error.details->as_object())
      if (member.key != "mutationMayHaveOccurred") details.insert(member.key, member.value);
  error.details = json::Value(std::move(details));
  return error;
}

std::string code_and_message(const DataError& error) {
  return error.message ? error.error_code + ":" + *error.message : error.error_code;
}

// Rolls back the transaction and takes the staged files back; `outcome` is answered unless
// taking them back fails.
Result<json::Value> roll_back(ProjectContext& context, Publication&& pub, Result<json::Value> outcome) {
  if (context.connection.in_transaction()) (void)context.connection.exec("ROLLBACK");
  if (auto aborted = Publication::abort(std::move(pub)); !aborted) {
    if (outcome) return std::unexpected(std::move(aborted).error());
    DataError failure("reference_mutation_recovery_failed", code_and_message(aborted.error()),
                      json::Value(json::Object{{"mutationMayHaveOccurred", json::Value(true)},
                                               {"originalError", outcome.error().to_value()}}));
    return fail(std::move(failure));
  }
  return outcome;
}

Result<json::Value> mutate(ProjectContext& context, const Action& action) {
  const std::string& work = work_of(action);
  if (!is_canonical_uuid(work)) return soft(kSoftInvalid);
  if (const auto* c = std::get_if<Create>(&action); c && !check_identity_fields(c->identity_type, c->identity, c->aliases))
    return soft(kSoftInvalid);
  if (const auto* u = std::get_if<Update>(&action); u && !check_identity_fields(u->identity_type, u->identity, u->aliases))
    return soft(kSoftInvalid);
  if (const auto* w = std::get_if<Write>(&action)) TRY(identity_artifact::load_checked(w->file, work));
  if (const auto* e = std::get_if<Edits>(&action); e && (e->edits.empty() || e->edits.size() > kMaxEdits))
    return soft(kSoftInvalid);
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  const std::string root = *context.root;
  if (auto begun = context.connection.exec(context.begin_statement); !begun)
    return fail(sqlite::to_data_error(begun.error()));
  std::error_code fs_error;
  fs::path canonical = fs::canonical(root, fs_error);
  if (fs_error) {
    (void)context.connection.exec("ROLLBACK");
    return fail(DataError::from_io_error(error_codes::kIoFailed, fs_error));
  }
  auto opened = Publication::open(canonical);
  if (!opened) {
    (void)context.connection.exec("ROLLBACK");
    return std::unexpected(std::move(opened).error());
  }
  Publication pub = std::move(*opened);
  Operation op{context, root, work, pub};
  Result<json::Value> outcome = run_mutation(op, action);
  if (!outcome || is_soft(*outcome)) return roll_back(context, std::move(pub), std::move(outcome));
  FABLEWICK_FAILPOINT("reference_identities.before_commit");
  if (auto committed = context.connection.exec("COMMIT"); !committed)
    return roll_back(context, std::move(pub), fail(sqlite::to_data_error(committed.error())));
  FABLEWICK_FAILPOINT("reference_identities.after_commit");
  Result<std::vector<std::string>> warnings = [&]() -> Result<std::vector<std::string>> {
#ifdef FABLEWICK_FAILPOINTS
    if (failpoint::fires("reference_identities.publication_finish_fails"))
      return fail(DataError(std::string(error_codes::kIoFailed), std::string("publication finish failed")));
#endif
    return Publication::release_database_row(std::move(pub), context.connection.get());
  }();
  if (!warnings) {
    // The database holds the change; the pending publication is completed by the recovery
    // that runs before the next request on this project.
    context.publication_recovery_due = true;
    return fail(with_mutation_flag(std::move(warnings).error()));
  }
  if (!warnings->empty()) {
    json::Array texts;
    for (std::string& w : *warnings) texts.push_back(json::Value(std::move(w)));
    return fail(DataError("reference_mutation_cleanup_failed", std::nullopt,
                          json::Value(json::Object{{"mutationMayHaveOccurred", json::Value(true)},
                                                   {"warnings", json::Value(std::move(texts))}})));
  }
  return outcome;
}

const Action* action_of(const source::SourceAction& action) {
  const source::NestedAction* nested = action.nested();
  return nested ? std::any_cast<Action>(&nested->decoded) : nullptr;
}

}  // namespace

std::string new_identity_id(const json::Value& identities) {
  std::unordered_set<std::string> used;
  if (const json::Array* list = identities.as_array())
    for (const json::Value& identity : *list)
      if (const json::Value* id = identity.get("identityId"); id && id->as_string()) used.insert(*id->as_string());
  for (;;) {
    std::string id = "identity-" + fw::sha256_hex(new_uuid_v4()).substr(0, 24);
    if (!used.contains(id)) return id;
  }
}

Result<json::Value> run_read(const std::string& project_root, const Action& action) {
  const auto* read = std::get_if<Read>(&action);
  if (read == nullptr) return fail(std::string(error_codes::kInvalidOperation));
  return load_identities(project_root, read->source_work_id);
}

Result<json::Value> run_with_project(ProjectContext& context, const Action& action) {
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  if (std::holds_alternative<Read>(action)) return run_read(*context.root, action);
  if (const auto* list = std::get_if<List>(&action))
    return summarize_works(context.connection, *context.root, list->source_work_id);
  if (const auto* snapshot = std::get_if<Snapshot>(&action)) {
    if (!is_canonical_uuid(snapshot->source_work_id)) return fail(invalid_request_data_error());
    return summarize_works(context.connection, *context.root, snapshot->source_work_id);
  }
  if (const auto* summaries = std::get_if<Summaries>(&action))
    return count_summaries(context.connection, *context.root, summaries->source_work_ids);
  return mutate(context, action);
}

const source::OperationRules kSourceRules{
    source::Operation::ReferenceIdentities, source::rule::never,
    [](const source::SourceAction& a) { return a.nested_name() != "read"; },
    [](const source::SourceAction& a) { return source::rule::named(a, {"list", "summaries"}); }, source::rule::never,
    source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_reference_identities_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = [](const std::string& root, const source::SourceAction& action) -> Result<json::Value> {
      const Action* decoded = action_of(action);
      if (decoded == nullptr) return fail(invalid_request_data_error());
      return run_read(root, *decoded);
    },
    .with_store = [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
      const Action* decoded = action_of(action);
      if (decoded == nullptr) return fail(invalid_request_data_error());
      return run_with_project(context, *decoded);
    },
    .slot_fill = source::SourceOperation::Fill::Always,
};

}  // namespace data::reference_identities
