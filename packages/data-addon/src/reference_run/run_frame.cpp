// The commit takes the lease only after every check of its input has passed, and gives a
// lease it took itself back when the commit fails, so a refused or failed commit leaves
// the lease as it found it.
#include "reference_run/run_frame.h"

#include "base/project_files.h"
#include "decode/alternatives.h"
#include "session/family_registry.h"

#include <filesystem>

#include "file_write/hash.h"
#include "file_write/probe.h"
#include "publication/publication.h"
#include "json/writer.h"
#include "base/shared_names.h"
#include "locks/task_lease.h"
#include "base/text_order.h"

namespace data::source {
namespace {

const json::Value& state_member(const json::Value& record) {
  static const json::Value kNull;
  const json::Value* s = record.get("state");
  return s ? *s : kNull;
}

// Writes the new state through its own publication; create-only when nothing was stored,
// else only over the bytes that were read.
Result<void> publish_state(const std::string& root, const std::string& path, const json::Value& state,
                           const std::optional<StoredRunState>& stored) {
  std::string bytes;
  json::write_pretty(state, bytes);
  bytes += '\n';
  auto pub = TRY(publication::Publication::open(std::filesystem::path(root)));
  // Staging runs in a lambda so that a failing TRY returns into `staged` and not out of
  // publish_state; otherwise the abort below would be skipped.
  Result<void> staged = [&]() -> Result<void> {
    if (stored) {
      // The hash of the bytes loaded earlier ties the write to that version of the file. If
      // another writer changed it in between, it is not overwritten.
      TRY(pub.write_file_if_unchanged(path, bytes, sha256_hex(stored->bytes)));
    } else {
      TRY(pub.write_file(path, bytes, true));
    }
    return {};
  }();
  if (!staged) {
    // When the abort fails too, its error is returned in place of the staging error.
    if (auto aborted = publication::Publication::abort(std::move(pub)); !aborted) return std::unexpected(aborted.error());
    return std::unexpected(staged.error());
  }
  auto committed = publication::Publication::commit(std::move(pub));
  if (!committed) return std::unexpected(committed.error());
  return {};
}

}  // namespace

// Index 1 is the commit and takes the larger input; the other operations need only the work id.
// The null check must come first because both branches dereference `input`.
decode::DecodeResult<std::any> decode_reference_run_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  if (index == 1) return decode::as<std::any, RunCommitInput>(*input);
  return decode::as<std::any, RunWorkInput>(*input);
}

// Commit and release both build the folder here, so that a lease taken by one is found by the
// other.
std::string task_lease_folder(const std::string& root) {
  return (std::filesystem::path(root) / project_files::kTaskLeasesFolder).string();
}

// Reads without touching the lease. A work with no stored run still answers "ok", with an empty
// state.
Result<json::Value> reference_run_read(const ReferenceRunModule& module, const std::string& root,
                                       const RunWorkInput& input) {
  std::string path = TRY(module.read_run_state(root, input.source_work_id));
  std::optional<StoredRunState> stored = TRY(module.load_run_state(root, input.source_work_id));
  json::Object reply;
  reply.insert("ok", json::Value(true));
  reply.insert("state", stored ? stored->state : json::Value());
  // The identities file is looked up in the same folder as the run state file.
  std::string identities = (std::filesystem::path(path).parent_path() / project_files::kReferenceIdentitiesName).string();
  // The count is present only if the file exists, so a missing key means nothing was published,
  // while 0 means the file holds no list or an empty one.
  if (TRY(file_write::probe_path(identities))) {
    json::Value loaded = TRY(module.load_identities(root, input.source_work_id));
    const json::Value* list = loaded.get("identities");
    uint64_t count = list && list->as_array() ? list->as_array()->size() : 0;
    reply.insert("publishedIdentityCount", json::Value(count));
  }
  return json::Value(std::move(reply));
}

// Checks the input, takes the lease, computes the next state from the stored one, publishes it,
// and gives the lease up when the run ends or pauses.
Result<json::Value> reference_run_commit(const ReferenceRunModule& module, const std::string& root,
                                         const RunCommitInput& input) {
  std::string path = TRY(module.read_run_state(root, input.source_work_id));
  TRY(module.validate_progress_event(input.progress));
  // The id length is measured in UTF-16 units, not bytes, so a character beyond U+FFFF counts as
  // two. An empty id is refused as well.
  size_t run_id_units = utf16_len(input.run_id);
  if (run_id_units == 0 || run_id_units > kMaxRunIdUnits || input.updated_at > kMaxSafeInteger)
    return fail(std::string(kRunProgressInvalid));

  std::string folder = task_lease_folder(root);
  std::string lease = task_lease::name(folder, task_lease::kReferenceIdentities, input.source_work_id);
  // Must be read before try_acquire: once that succeeds, the lease is held either way, and the
  // failure path could not tell whether this commit took it. The inner block ends the registry
  // lock before the acquire.
  bool held_before = false;
  {
    auto registry = TRY(task_lease::lock_registry());
    held_before = registry.holds(lease);
  }
  if (!TRY(task_lease::try_acquire(folder, task_lease::kReferenceIdentities, input.source_work_id)))
    return fail(std::string(kRunBusy));

  // Gathers every failure after the acquire in one place, so that each passes through the lease
  // handling below instead of returning straight to the caller.
  auto written = [&]() -> Result<json::Value> {
    // The state is loaded only once the lease is held, so another holder's commit cannot slip in
    // between this read and the write.
    std::optional<StoredRunState> stored = TRY(module.load_run_state(root, input.source_work_id));
    std::optional<json::Value> stored_state;
    // The module gets a copy of the state; `stored` stays whole because publish_state needs its
    // original bytes.
    if (stored) stored_state = stored->state;
    json::Value next = TRY(module.run_action(stored_state, input.source_work_id, input.run_id, input.updated_at,
                                             input.progress));
    // The computed state is validated before it reaches the disk, and a bad one is reported with
    // the same code as bad input.
    if (!module.validate_run_state(next)) return fail(std::string(kRunProgressInvalid));
    // Only the "state" member is compared, so a commit that alters other fields alone reports
    // false but is still published. The first commit for a work reports true. This must precede
    // the move of `next` into the reply.
    bool changed = !stored || state_member(next) != state_member(stored->state);
    TRY(publish_state(root, path, next, stored));
    json::Object reply;
    reply.insert("state", std::move(next));
    reply.insert("stateChanged", json::Value(changed));
    return json::Value(std::move(reply));
  }();
  if (!written) {
    // A lease this commit took is given back; one held before stays with the run.
    if (!held_before) (void)task_lease::release(folder, task_lease::kReferenceIdentities, input.source_work_id);
    return written;
  }
  const json::Value* type = input.progress.get("type");
  std::string_view event = type && type->as_string() ? std::string_view(*type->as_string()) : std::string_view();
  // These two events end the hold on the lease, after the state has been published. After other
  // events it stays held, so the next commit of the run finds it in `held_before`.
  if (event == "run-finished" || event == "run-paused")
    TRY(task_lease::release(folder, task_lease::kReferenceIdentities, input.source_work_id));
  return written;
}

Result<json::Value> reference_run_release(const std::string& root, const RunWorkInput& input) {
  TRY(task_lease::release(task_lease_folder(root), task_lease::kReferenceIdentities, input.source_work_id));
  return json::Value();
}

// The instance is created on first use and shared by both functions of the route below, so a
// module set on it is seen by each.
RoutingService<ReferenceRunModule>& reference_run_service() {
  static RoutingService<ReferenceRunModule> service;
  return service;
}

Result<json::Value> run_reference_run(const ReferenceRunModule& module, const std::string& root,
                                      const NestedAction& action) {
  // Release is handled before the completeness check because it uses only the lease; a run can be
  // let go even while the module is incomplete.
  if (action.name == "release") return reference_run_release(root, TRY(input_of<RunWorkInput>(action)));
  if (!module.complete()) {
    return fail(data::unsupported_operation("source", "referenceRun." + std::string(action.name)));
  }
  if (action.name == "read") return reference_run_read(module, root, TRY(input_of<RunWorkInput>(action)));
  // Every name other than "release" and "read" ends up here and is decoded as a commit.
  return reference_run_commit(module, root, TRY(input_of<RunCommitInput>(action)));
}

}  // namespace data::source

namespace data::reference_run {

const source::OperationRules kSourceRules{source::Operation::ReferenceRun, source::rule::never, source::rule::never,
                                          [](const source::SourceAction& a) { return a.nested_name() == "read"; },
                                          source::rule::never, source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &source::decode_reference_run_input,
    // release needs nothing but the lease; read and commit go through the run module.
    .without_store_route = {
        .run = [](const std::string& root, const source::SourceAction& action, const source::OperationSlots&) {
          return source::run_reference_run(source::reference_run_service().get(), root, *action.nested());
        },
        .filled = [](const source::SourceAction& action, const source::OperationSlots&) {
          // Mirrors the order in run_reference_run, where release works without a complete module
          // and the rest do not. The two must be changed together.
          return action.nested_name() == "release" || source::reference_run_service().get().complete();
        },
    },
};

}  // namespace data::reference_run
