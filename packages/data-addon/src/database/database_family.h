// The `database` command family: the host's care of one project's SQLite file. Inspect the
// database and its companions, prepare a damaged or missing database for a rebuild (the file
// work is database_recovery.h), read the project's embedding configuration, append to the
// project health audit log, ask whether any process has the project open, and take or give
// back the process-wide hold on the checkpoint repository. Every operation needs a project
// scope; the handler checks it itself.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/data_error.h"
#include "store/database_recovery.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/request.h"

namespace data {
struct SessionState;
}

namespace data::decode {
// The "prepare" input: the inspection report the host showed, where to preserve the damaged
// files, the user's confirmation and the host's time for the audit entry.
template <>
struct RecordOf<database::PrepareInput> {
  static constexpr auto shape() {
    using database::PrepareInput;
    return record<PrepareInput>("PrepareInput", field("expected", &PrepareInput::expected),
                                field("backupPath", &PrepareInput::backup_path),
                                field("authorizedRebuild", &PrepareInput::authorized_rebuild),
                                field("now", &PrepareInput::now));
  }
};
}  // namespace data::decode

namespace data::database_family {

using database::PrepareInput;

struct Inspect {};
struct ConfigurationInspect {};
struct AppendAudit {
  json::Value entry;
  static constexpr auto json_record() {
    return decode::record<AppendAudit>("AuditInput", decode::field("entry", &AppendAudit::entry));
  }
};
struct OpenAnywhere {};
struct CheckpointRepositoryHold {
  bool exclusive = false;
  static constexpr auto json_record() {
    return decode::record<CheckpointRepositoryHold>("CheckpointRepositoryHoldInput",
                                                    decode::field("exclusive", &CheckpointRepositoryHold::exclusive));
  }
};
struct CheckpointRepositoryRelease {
  std::string hold_id;
  bool exclusive = false;
  static constexpr auto json_record() {
    return decode::record<CheckpointRepositoryRelease>(
        "CheckpointRepositoryReleaseInput", decode::field("holdId", &CheckpointRepositoryRelease::hold_id),
        decode::field("exclusive", &CheckpointRepositoryRelease::exclusive));
  }
};

inline constexpr std::string_view kOperations[] = {"inspect",      "prepare",
                                                   "configurationInspect", "appendAudit",
                                                   "openAnywhere", "checkpointRepositoryHold",
                                                   "checkpointRepositoryRelease"};

struct Action {
  std::variant<Inspect, PrepareInput, ConfigurationInspect, AppendAudit, OpenAnywhere, CheckpointRepositoryHold,
               CheckpointRepositoryRelease>
      value;
  static constexpr auto json_union() { return decode::adjacently_tagged<Action>("Action", kOperations); }
};

decode::DecodeResult<Action> deserialize_database_action(const json::Value& action);
void register_decoder();
// Registers the decoder and the family's descriptor for the command runner.
void install_family();

// The lease folder of a project root: root + "/.fablewick-workspace/tmp/task-leases".
std::string lease_folder_of(const std::string& project_root);

}  // namespace data::database_family

namespace data {

// Runs one database-family action for the request's scope. The project is not opened here;
// "prepare" takes the project's context out of the session first, whatever follows.
Result<json::Value> run_database_action(SessionState& session, const request::DataScope& scope,
                                        const request::FamilyAction& action);

}  // namespace data
