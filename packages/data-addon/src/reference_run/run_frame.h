// referenceRun without the store: the identity-generation run state of one reference work.
// A run is bracketed by the "reference-identities" task lease of the work: its first commit
// takes the lease, later commits of the same process go on under it, and a run-finished or
// run-paused commit (or an explicit release) gives it back. The stored state only changes
// through a committed publication. The reference modules supply the reads and the state
// machine (slots of ReferenceRunModule).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/data_error.h"
#include "base/service_slots.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data::source {

inline constexpr std::string_view kRunProgressInvalid = "reference_identity_generation_progress_invalid";
inline constexpr std::string_view kRunBusy = "reference_identity_generation_busy";
inline constexpr size_t kMaxRunIdUnits = 120;
inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ull;  // 2^53 - 1

// A stored run state with the exact bytes it was read from.
struct StoredRunState {
  json::Value state;
  std::string bytes;
};

struct ReferenceRunModule {
  // Checks the work id and finds the work: the absolute path of its run-state file.
  std::function<Result<std::string>(const std::string& root, const std::string& work_id)> read_run_state;
  // The stored run state, none when there is none (may rewrite a repaired file).
  std::function<Result<std::optional<StoredRunState>>(const std::string& root, const std::string& work_id)>
      load_run_state;
  std::function<Result<void>(const json::Value& progress)> validate_progress_event;
  // The new run state from the stored one, the work id, run id, time and event.
  std::function<Result<json::Value>(const std::optional<json::Value>& stored, const std::string& work_id,
                                    const std::string& run_id, uint64_t updated_at, const json::Value& progress)>
      run_action;
  std::function<bool(const json::Value& state)> validate_run_state;
  // The work's validated identities file (with its "identities" array).
  std::function<Result<json::Value>(const std::string& root, const std::string& work_id)> load_identities;

  bool complete() const {
    return read_run_state && load_run_state && validate_progress_event && run_action && validate_run_state &&
           load_identities;
  }
};
static_assert(sizeof(ReferenceRunModule) == 6 * kServiceSlotSize, "complete() reads every member of the run module");

// The routing's SourceHandlers::reference_run, as the referenceRun route reads it.
RoutingService<ReferenceRunModule>& reference_run_service();

struct RunWorkInput {
  std::string source_work_id;
  static constexpr auto json_record() {
    return decode::record<RunWorkInput>("Read", decode::field("sourceWorkId", &RunWorkInput::source_work_id))
        .objects_only();
  }
};

struct RunCommitInput {
  std::string source_work_id;
  std::string run_id;
  uint64_t updated_at = 0;
  json::Value progress;
  static constexpr auto json_record() {
    using R = RunCommitInput;
    return decode::record<R>("Commit", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("runId", &R::run_id), decode::field("updatedAt", &R::updated_at).expect("usize"),
                             decode::field("progress", &R::progress))
        .objects_only();
  }
};

// The referenceRun input decoder installed by default.
decode::DecodeResult<std::any> decode_reference_run_input(size_t index, const json::Value* input);

// The lease folder of a project: root + "/.fablewick-workspace/tmp/task-leases".
std::string task_lease_folder(const std::string& root);

Result<json::Value> reference_run_read(const ReferenceRunModule& module, const std::string& root,
                                       const RunWorkInput& input);
Result<json::Value> reference_run_commit(const ReferenceRunModule& module, const std::string& root,
                                         const RunCommitInput& input);
Result<json::Value> reference_run_release(const std::string& root, const RunWorkInput& input);

Result<json::Value> run_reference_run(const ReferenceRunModule& module, const std::string& root,
                                      const NestedAction& action);

}  // namespace data::source

namespace data::reference_run {

// read may run under shared read; commit and release take the task lease and write.
// The operation's plan rules and input decoder; the routing serves it through the run module.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::reference_run
