// Host-driven care of the project database file: the inspection that tells the host whether
// the database is missing or damaged, the recovery that preserves the damaged files as
// ".corrupt-" copies beside it and only then removes them, and the project health audit log
// ".fablewick-recovery/project-health-audit.jsonl". Nothing here runs SQL on the project: the
// work is done with file calls relative to verified folders, and every step that acts on what
// it saw first compares a fresh snapshot of the files with the one it acted on.
#pragma once

#include <functional>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "file_write/probe.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "sqlite/sqlite.h"

namespace data {
}

namespace data::database {

inline constexpr std::string_view kRecoverySourceChanged = "project_database_recovery_source_changed";
inline constexpr std::string_view kConfirmationRequired = "project_database_recovery_confirmation_required";
inline constexpr std::string_view kPreservationPathInvalid = "project_database_preservation_path_invalid";
inline constexpr std::string_view kBackupCleanupFailed = "project_database_backup_cleanup_failed";
inline constexpr std::string_view kHealthAuditChanged = "project_health_audit_changed";

inline constexpr std::string_view kRecoveryDirName = project_files::kRecoveryRoot;
inline constexpr std::string_view kHealthAuditFileName = project_files::kHealthAuditFileName;
inline constexpr std::string_view kCorruptInfix = ".corrupt-";
// The suffixes of the four database files, in file order.
inline constexpr std::array<std::string_view, 4> kDatabaseFileSuffixes = {"", "-wal", "-shm", "-journal"};
// The index of the "-shm" file: SQLite's coordination file, left out of change detection.
inline constexpr size_t kShmIndex = 2;

// The observed state of one existing regular single-link file, as four texts.
struct FileState {
  std::string identity;  // "FileIdentity { device: D, inode: I }"
  std::string size;      // bytes, decimal
  std::string modified;  // nanoseconds since the epoch, decimal
  std::string changed;   // "<seconds>:<nanoseconds>" of the status-change time
  bool operator==(const FileState&) const = default;
};

// The four optional states of the database file and its companions, in file order.
using Snapshot = std::array<std::optional<FileState>, 4>;

// Input of the "prepare" operation (the decoded database-family record).
struct PrepareInput {
  json::Value expected;
  std::optional<std::string> backup_path;
  bool authorized_rebuild = false;
  int64_t now = 0;
};

// The database path must have a parent folder ("local_data_scope_invalid"), reached through
// real folders only (errors of file_write::create_private_dirs, creating nothing), and the
// database file and its companions must pass check_database_companions.
Result<void> check_database_location(const std::string& database_path);

// The state of the file at `path`; none when missing. "project_database_file_invalid" for a
// link, a non-regular or multiply linked file, or a modification time before the epoch.
Result<std::optional<FileState>> file_state(const std::string& path);
Result<Snapshot> file_states(const std::string& database_path);

// {"reason": "missing" | "corrupt" | null, "files": [4 x FileState object or null]}.
// "project_database_recovery_source_changed" when a reason was found and the database,
// "-wal" or "-journal" file changed while being inspected.
Result<json::Value> inspect_database_files(const std::string& database_path);

// The "prepare" recovery: checks the fresh report against `expected`, has the caller close
// its own connection to the store (`close_own_connection`, called only once a recovery is
// certain to go ahead), preserves the damaged files as copies named after `backup_path`, records the
// recovery in the audit log and removes the damaged files. Replies {"warnings": []}; a
// healthy database is left alone.
Result<json::Value> recover_project_database(const std::string& database_path, const PrepareInput& input,
                                             const std::function<Result<void>()>& close_own_connection);

// Copies each file the snapshot shows present to backup path + its suffix (created
// exclusively, 0600), then checks the database files did not change meanwhile. Returns the
// suffixes copied. On failure the copies made are removed again (a removal failure is
// attached as details "cleanupError").
Result<std::vector<std::string>> preserve_damaged_files(const std::string& database_path,
                                                        const std::string& backup_path, const Snapshot& snapshot);

// Removes backup path + each suffix, all of them even after a failure;
// "project_database_backup_cleanup_failed" with details {"errors": [texts]}.
Result<void> remove_preserved_copies(const std::string& backup_path, const std::vector<std::string>& suffixes);

// Appends the "recover_corrupt_database" entry for the copies to the audit log of the
// database's folder.
Result<void> append_recovery_audit(const std::string& database_path, const std::string& backup_path,
                                   const std::vector<std::string>& suffixes, int64_t now);

// Keeps a byte-exact copy of a project file that a read is about to repair (rewrite into its
// canonical form), and names it in the project health audit log: the copy goes to
// `copy_folder` (project-relative, below ".fablewick-recovery"), created exclusively as
// "<stem>-<ms>-<8 hex>.<extension>"; the audit entry has the action `action`, the file's
// `relative_path` and the copy's path. Answers the copy's project-relative path. A repair
// goes ahead only when this succeeded.
Result<std::string> keep_copy_before_repair(const std::string& project_root, std::string_view relative_path,
                                            std::string_view copy_folder, std::string_view stem,
                                            std::string_view extension, std::string_view bytes,
                                            std::string_view action);

// Appends one compact JSON line to <root>/.fablewick-recovery/project-health-audit.jsonl by
// rewriting the whole log through a temporary file; "project_health_audit_changed" when the
// log changed between reading and replacing it.
Result<void> append_health_audit(const std::string& project_root, const json::Value& entry);
// The same, unless the log already holds a line equal to `entry` but for its "id" and
// "createdAtMs": a step that a crash makes run again (recovery) names what it kept once.
Result<void> append_health_audit_once(const std::string& project_root, const json::Value& entry);

// One file set aside under the recovery folder: the project-relative path its bytes came from
// and the project-relative path of the copy.
struct KeptFile {
  std::string relative_path;
  std::string copy_relative_path;
};

// Keeps a byte-exact copy of `bytes` at `copy_relative_path` (which must lie under
// ".fablewick-recovery/"; missing folders are created 0700), written atomically with mode
// 0600 and never over another file. A copy already there with exactly these bytes counts as
// kept (a step repeated after a crash adds no second copy): the answer is then false.
Result<bool> keep_recovery_copy(const std::string& project_root, std::string_view copy_relative_path,
                                std::string_view bytes);

// The audit line for files set aside: {"id", "createdAtMs", "action", "ok": true,
// "changed": true, "relativePaths", "targetRelativePaths": [], "quarantineRelativePaths",
// "errorCodes", "errors": [], "files": [{"relativePath", "quarantineRelativePath"}]}, the path
// lists taken from `files` in order. The caller may add members after these.
json::Object recovery_audit_entry(std::string_view action, int64_t created_at_ms, const std::vector<KeptFile>& files,
                                  const std::vector<std::string>& error_codes);

// A read-only connection to a store file: the parent folder must exist (checked, not
// created), the file and its companions must pass check_database_companions; no SQLite
// mutex, no symbolic link, busy timeout 5 seconds.
Result<sqlite::Connection> open_read_only(const std::string& database_path);

}  // namespace data::database
