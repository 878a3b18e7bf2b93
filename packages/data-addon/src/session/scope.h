// Where a request's scope lives on disk: the SQLite file of its store, the project root when
// the scope belongs to a project, the canonical path that identifies the store within a
// session, and the store's lock file. Paths from the host are validated here before anything
// is created, locked or opened under them: they must be absolute and may never lead through a
// symbolic link or a ".." component. Nothing here opens a database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/project_files.h"

namespace data::scope {


// The five scope kinds, in the order of the request's "kind" values.
enum class ScopeKind : uint8_t { Project, Application, Models, Diagnostics, Vectors };

// A scope reduced to what its locations depend on: the kind and its one path field
// (`databasePath`, `profileRoot`, `resourceRoot`, `profileRoot` or `directory`).
struct ScopeLocation {
  ScopeKind kind;
  std::string path;
};

// Fixed names inside a project root (and, for the application store, its profile root).
inline constexpr std::string_view kWorkspaceDirName = project_files::kWorkspaceRoot;
inline constexpr std::string_view kStoreLockName = project_files::kStoreLockName;
inline constexpr std::string_view kLockFileSuffix = ".local-data.lock";
inline constexpr std::string_view kTaskLeasesDir = project_files::kTaskLeasesDir;
inline constexpr std::string_view kAgentSessionsDir = project_files::kAgentSessionsDir;
inline constexpr std::string_view kVectorStoreDir = project_files::kVectorStoreDir;
inline constexpr std::string_view kVectorStorePreviousDir = project_files::kVectorStorePreviousDir;
inline constexpr std::string_view kVectorRebuildPrefix = project_files::kVectorRebuildPrefix;
inline constexpr std::string_view kAgentSessionsDb = "agent-sessions.sqlite";
inline constexpr std::string_view kModelStateDb = "local-model-state.sqlite";
inline constexpr std::string_view kDiagnosticsDb = "performance-diagnostics.sqlite";

// Validates a path from the host and returns its canonical absolute form, which may end in
// components that do not exist yet; creates nothing. "local_data_scope_invalid" for a path
// that is not absolute; "local_data_path_invalid" when the deepest existing entry is a
// symbolic link, a folder on its chain is not a real folder, a ".." component appears, or the
// path has no last component or parent; "local_data_io_failed" for other status or
// resolution failures.
Result<std::string> canonicalize_scope_path(std::string_view path);

// The path that identifies the scope's store within a session (`directory` for a vectors
// scope, else the store file), canonicalised. Equivalent spellings give one key.
Result<std::string> canonical_store_path(const ScopeLocation& scope);

// The store's lock file: root + "/.fablewick-workspace/local-data.lock" for a scope with a
// project root; otherwise "." + file name + ".local-data.lock" beside the canonical store file
// (for a vectors scope without a root, beside `directory`). "local_data_scope_invalid" for a
// store path without a parent or with a file name that is not UTF-8.
Result<std::string> store_lock_path(const ScopeLocation& scope);

// "." + the path's last component + ".local-data.lock" in the path's parent folder: the lock
// file of a store or folder that has no project workspace ("local_data_scope_invalid" without
// a parent or for a name that is not UTF-8).
Result<std::string> sibling_lock_path(std::string_view path);

}  // namespace data::scope

namespace data {

// The store file, not canonicalised: `databasePath`; `profileRoot` + "agent-sessions.sqlite";
// `resourceRoot` + "local-model-state.sqlite"; `profileRoot` + "performance-diagnostics.sqlite".
// A vectors scope has none: "local_data_scope_invalid".
Result<std::string> store_path_for_scope(const scope::ScopeLocation& scope);

// The project root of the scope, canonical: the parent of `databasePath` for a project scope
// ("local_data_scope_invalid" when it has none); for a vectors scope the parent of the nearest
// folder named exactly ".fablewick-workspace" at or above the canonical `directory`, if any;
// none for the other kinds.
Result<std::optional<std::string>> project_root_for_scope(const scope::ScopeLocation& scope);

}  // namespace data
