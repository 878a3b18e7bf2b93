// A failed open leaves nothing in the session map and releases what it took, including
// its use of the project-open lease. Damaged models and diagnostics stores are rebuilt
// (the addon can refill them); a damaged project or application store is never deleted.
#include "session/project_context.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <algorithm>
#include <atomic>

#include "base/clock.h"
#include "base/data_error.h"
#include "base/project_files.h"
#include "store/database.h"
#include "store/database_recovery.h"
#include "base/ids.h"
#include "publication/publication_recovery.h"
#include "session/scope.h"
#include "locks/task_lease.h"
#include "store/store_kept_files.h"

namespace data {
namespace {

constexpr std::string_view kWorkspace = project_files::kWorkspaceRoot;

std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// `folder` / `name` for a relative `name`, as std::filesystem::path joins them (no separator
// added after an empty folder or one that ends in "/"), without building paths: the lock
// step joins on every request.
std::string join(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (!folder.empty() && folder.back() != '/') out += '/';
  out += name;
  return out;
}

StoreKind kind_of(const request::DataScope& scope) {
  return static_cast<StoreKind>(std::min<size_t>(scope.value.index(), 3));
}

using request::is_project;
using request::is_vectors;

// SQLite would open a file that is not a database and fail at the first read, and closing
// that connection can delete the file's "-wal" companion, which may hold the last commits
// of a damaged project. A non-empty file without SQLite's header is therefore refused with
// the error SQLite itself gives ("not a database") before any connection touches it.
// The header is read through the file's kept descriptor: closing a descriptor of our own
// would drop the locks that other connections of this process hold on the file.
Result<void> refuse_foreign_file(const std::string& path) {
  static constexpr std::string_view kHeader("SQLite format 3\0", 16);
  auto fd = TRY(database::kept_files::descriptor(path));
  if (!fd) return {};
  char header[16];
  ssize_t n = ::pread(fd->get(), header, sizeof header, 0);
  if (n < 0) return std::unexpected(DataError::from_io_error(error_codes::kIoFailed, errno));
  if (n == 0) return {};  // a new, empty store
  if (std::string_view(header, static_cast<size_t>(n)) != kHeader) {
    return std::unexpected(DataError::from_sqlite_error(SQLITE_NOTADB, "file is not a database"));
  }
  return {};
}

Result<sqlite::Connection> open_database_file(const std::string& path, bool create) {
  TRY(refuse_foreign_file(path));
  return database::check_project_database_file(path, create);
}

// Rebuildable stores (models, diagnostics) that SQLite reports as damaged are replaced
// by an empty store.
bool reports_damage(const sqlite::Error& error) {
  int primary = error.primary_code();
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Result<sqlite::Connection> open_checked_store(const std::string& path, StoreKind kind) {
  auto opened = open_database_file(path, true);
  bool rebuild = false;
  if (!opened) {
    if (!sqlite::is_corruption_error(opened.error())) return std::unexpected(std::move(opened).error());
    rebuild = true;
  } else {
    auto check = sqlite::quick_check(*opened);
    if (!check) {
      if (!reports_damage(check.error())) return std::unexpected(sqlite::to_data_error(check.error()));
      rebuild = true;
    } else if (*check != "ok") {
      rebuild = true;
    }
    if (!rebuild) return std::move(*opened);
    if (auto closed = opened->close(); !closed) return std::unexpected(sqlite::to_data_error(closed.error()));
  }
  (void)kind;
  TRY(database::remove_database_files(path));
  auto fresh = TRY(database::check_project_database_file(path, true));
  if (!opened) {
    // The store failed to open at all: the fresh store gets the quick check first.
    auto check = sqlite::quick_check(fresh);
    if (!check) return std::unexpected(sqlite::to_data_error(check.error()));
  }
  return fresh;
}

Result<void> audit_schema_correction(const std::string& store, const std::string& copy) {
  std::filesystem::path store_path(store);
  std::string name = store_path.filename().string();
  std::string copy_name = std::filesystem::path(copy).filename().string();
  json::Object file;
  file.insert("relativePath", name);
  file.insert("quarantineRelativePath", copy_name);
  json::Object entry;
  entry.insert("id", new_uuid_v4());
  entry.insert("createdAtMs", static_cast<long long>(now_unix_ms()));
  entry.insert("action", "correct_database_schema");
  entry.insert("ok", true);
  entry.insert("changed", true);
  entry.insert("relativePaths", json::Array{json::Value(name)});
  entry.insert("targetRelativePaths", json::Value::array());
  entry.insert("quarantineRelativePaths", json::Array{json::Value(copy_name)});
  entry.insert("errorCodes", json::Value::array());
  entry.insert("errors", json::Value::array());
  entry.insert("files", json::Array{json::Value(std::move(file))});
  return database::append_health_audit(store_path.parent_path().string(), json::Value(std::move(entry)));
}

}  // namespace

scope::ScopeLocation location_of(const request::DataScope& scope) {
  using request::DataScope;
  return std::visit(
      [](const auto& variant) -> scope::ScopeLocation {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, DataScope::Project>) return {scope::ScopeKind::Project, variant.database_path};
        if constexpr (std::is_same_v<V, DataScope::Application>) return {scope::ScopeKind::Application, variant.profile_root};
        if constexpr (std::is_same_v<V, DataScope::Models>) return {scope::ScopeKind::Models, variant.resource_root};
        if constexpr (std::is_same_v<V, DataScope::Diagnostics>) return {scope::ScopeKind::Diagnostics, variant.profile_root};
        if constexpr (std::is_same_v<V, DataScope::Vectors>) return {scope::ScopeKind::Vectors, variant.directory};
      },
      scope.value);
}

ProjectContext::ProjectContext(ProjectContext&& other) noexcept
    : database_path(std::move(other.database_path)),
      root(std::move(other.root)),
      sessions_folder(std::move(other.sessions_folder)),
      lease_folder(std::move(other.lease_folder)),
      project_open_lease(std::exchange(other.project_open_lease, std::nullopt)),
      connection(std::move(other.connection)),
      identity(other.identity),
      query_only(other.query_only),
      kind(other.kind),
      begin_statement(std::move(other.begin_statement)),
      pending_rebuild(std::move(other.pending_rebuild)) {}

ProjectContext::~ProjectContext() {
  if (project_open_lease) task_lease::release_project_open(*project_open_lease);
}

Result<ProjectContext> open_project_store(const request::DataScope& scope, bool create_if_missing) {
  std::string store = TRY(store_path_for_scope(location_of(scope)));
  std::string parent = parent_of(store);
  if (parent.empty()) return fail(scope_invalid_error());
  bool project = is_project(scope);
  bool create = project ? create_if_missing : true;
  TRY(file_write::create_private_dirs(parent, create));
  TRY(database::check_database_companions(store));
  if (is_vectors(scope)) return fail(scope_invalid_error());

  ProjectContext context;
  context.kind = kind_of(scope);
  context.database_path = store;
  if (project) {
    context.project_open_lease = TRY(task_lease::acquire_project_open(join(parent, project_files::kTaskLeasesFolder)));
  }
  switch (context.kind) {
    case StoreKind::Project:
      context.connection = TRY(open_database_file(store, create));
      break;
    case StoreKind::Application: {
      context.connection = TRY(open_database_file(store, true));
      auto check = sqlite::quick_check(context.connection);
      if (!check) return std::unexpected(sqlite::to_data_error(check.error()));
      if (*check != "ok") return fail("agent_session_database_integrity_failed");
      break;
    }
    case StoreKind::Models:
    case StoreKind::Diagnostics:
      context.connection = TRY(open_checked_store(store, context.kind));
      break;
  }
  schema::OpenStoreOutcome opened = TRY(schema::open_store(context.connection, context.kind));
  if (opened.preserved_copy_path && project) {
    // A correction that dropped data left a copy of the old file; the project's audit log
    // names it so the writer can find it again.
    TRY(audit_schema_correction(store, *opened.preserved_copy_path));
  }
  if (create_if_missing) {
    if (auto r = context.connection.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
      return std::unexpected(sqlite::to_data_error(r.error()));
    }
  }
  if (project) {
    context.root = parent;
    context.sessions_folder = join(parent, project_files::kAgentSessionsFolder);
    context.lease_folder = join(parent, project_files::kTaskLeasesFolder);
  } else if (context.kind == StoreKind::Application) {
    const auto& profile_root = std::get<request::DataScope::Application>(scope.value).profile_root;
    context.sessions_folder = join(profile_root, "sessions/agent");
    context.lease_folder = join(profile_root, "tmp/task-leases");
  }
  auto identity = TRY(file_write::regular_file_identity(store));
  if (!identity) return fail("project_database_file_missing");
  context.identity = *identity;
  return context;
}

Result<ScopePaths> resolve_scope_paths(const request::DataScope& scope) {
  ScopePaths paths;
  paths.store_key = TRY(scope::canonical_store_path(location_of(scope)));
  if (is_project(scope)) {
    // The canonical parent of the store file is the canonical project root.
    std::string parent = parent_of(paths.store_key);
    if (parent.empty()) return fail(scope_invalid_error());
    paths.root = std::move(parent);
  } else if (is_vectors(scope)) {
    paths.root = TRY(project_root_for_scope(location_of(scope)));
  }
  return paths;
}

Result<ScopePaths> session_scope_paths(SessionState& session, const request::DataScope& scope) {
  constexpr size_t kRemembered = 64;
  auto location = location_of(scope);
  std::string key = std::to_string(static_cast<int>(location.kind)) + '\0' + location.path;
  if (auto found = session.resolved_scopes.find(key); found != session.resolved_scopes.end()) return found->second;
  ScopePaths paths = TRY(resolve_scope_paths(scope));
  if (session.resolved_scopes.size() >= kRemembered) session.resolved_scopes.clear();
  session.resolved_scopes.emplace(std::move(key), paths);
  return paths;
}

namespace {
std::atomic<StoreOpenedHook> store_opened_hook{nullptr};
}  // namespace

void set_store_opened_hook(StoreOpenedHook hook) { store_opened_hook.store(hook); }

Result<ProjectContext*> open_project_context(SessionState& session, const request::DataScope& scope,
                                             bool create_if_missing) {
  ScopePaths paths = TRY(resolve_scope_paths(scope));
  return open_project_context(session, scope, paths, create_if_missing);
}

Result<ProjectContext*> open_project_context(SessionState& session, const request::DataScope& scope,
                                             const ScopePaths& paths, bool create_if_missing) {
  TRY(drop_stale_project_context(session, paths.store_key));
  if (auto found = session.project_contexts.find(paths.store_key); found != session.project_contexts.end()) {
    return found->second.get();
  }
  auto context = std::make_unique<ProjectContext>(TRY(open_project_store(scope, create_if_missing)));
  if (StoreOpenedHook hook = store_opened_hook.load()) TRY(hook(*context));
  auto* raw = context.get();
  session.project_contexts.emplace(paths.store_key, std::move(context));
  return raw;
}

Result<void> close_project_context(ProjectContext context) {
  auto closed = context.connection.close();
  std::optional<std::string> lease = std::exchange(context.project_open_lease, std::nullopt);
  if (lease) task_lease::release_project_open(*lease);
  if (!closed) return std::unexpected(sqlite::to_data_error(closed.error()));
  return {};
}

namespace {

// The identity of the context's store file now. A project store sits in its root, and when
// that root is the one this run holds, the file is read in the held folder: it was reached from
// "/" with no link on the way when the run began and is the folder the run works in, the same
// entry the read from "/" finds unless the path was changed under the run (which the next run's
// root check sees).
Result<std::optional<FileIdentity>> store_identity_now(const ProjectContext& context) {
  if (context.root) {
    const int root = file_write::held_root_descriptor(*context.root);
    if (root >= 0) {
      const std::filesystem::path store(context.database_path);
      const std::string name = store.filename().string();
      if (!name.empty() && name != "." && name != ".." && store.parent_path() == std::filesystem::path(*context.root))
        return file_write::regular_file_identity_at(root, name);
    }
  }
  return file_write::regular_file_identity(context.database_path);
}

// True when a kept context was found, its connection is open and its store is still the file
// it opened. A connection closed under a request (the flush level it could not set back) is
// opened again by dropping the context.
Result<bool> drop_stale_context(SessionState& session, const std::string& key) {
  auto found = session.project_contexts.find(key);
  if (found == session.project_contexts.end()) return false;
  if (found->second->connection) {
    auto identity = TRY(store_identity_now(*found->second));
    if (identity && *identity == found->second->identity) return true;
  }
  auto context = std::move(found->second);
  session.project_contexts.erase(found);
  TRY(close_project_context(std::move(*context)));
  return false;
}

}  // namespace

Result<void> drop_stale_project_context(SessionState& session, const std::string& key) {
  TRY(drop_stale_context(session, key));
  return {};
}

Result<void> check_kept_project_context(SessionState& session, const std::string& key) {
  session.store_checked.clear();
  if (TRY(drop_stale_context(session, key))) session.store_checked = key;
  return {};
}

Result<ProjectContext*> open_checked_project_context(SessionState& session, const request::DataScope& scope,
                                                     const ScopePaths& paths) {
  const bool checked = !session.store_checked.empty() && session.store_checked == paths.store_key;
  session.store_checked.clear();
  if (checked) {
    if (auto found = session.project_contexts.find(paths.store_key); found != session.project_contexts.end()) {
      return found->second.get();
    }
  }
  return open_project_context(session, scope, paths, false);
}

Result<void> purge_orphan_publication_rows(ProjectContext& context) {
  if (!context.root) return {};
  auto pending = TRY(publication::inspect_pending_publications(*context.root));
  auto query = context.connection.prepare("SELECT id FROM file_publications");
  if (!query) return std::unexpected(sqlite::to_data_error(query.error()));
  auto ids = sqlite::collect_string_rows(*query);
  if (!ids) return std::unexpected(sqlite::to_data_error(ids.error()));
  for (const std::string& id : *ids) {
    if (std::find(pending.begin(), pending.end(), id) != pending.end()) continue;
    auto removed = sqlite::execute_with_values(context.connection, "DELETE FROM file_publications WHERE id=?", {id});
    if (!removed) return std::unexpected(sqlite::to_data_error(removed.error()));
  }
  return {};
}

Result<void> set_query_only(ProjectContext& context, bool on) {
  if (context.query_only == on) return {};
  if (auto r = context.connection.exec(on ? "PRAGMA query_only=ON" : "PRAGMA query_only=OFF"); !r) {
    return std::unexpected(sqlite::to_data_error(r.error()));
  }
  context.query_only = on;
  return {};
}

Result<command_locks::LockFile> lock_store(const request::DataScope& scope, command_locks::LockMode mode) {
  return lock_store(scope, TRY(resolve_scope_paths(scope)), mode);
}

Result<command_locks::LockFile> lock_store(const request::DataScope& scope, const ScopePaths& paths,
                                           command_locks::LockMode mode) {
  const auto& root = paths.root;
  std::string lock_path;
  if (root) {
    // Usually the workspace exists and the lock file's own walk is the one check of the
    // whole chain. When that fails, the root must exist (never created here) before its
    // workspace is made, and the lock is tried again: another process may have made the
    // workspace in between, so the first failure alone says nothing.
    std::string workspace = join(*root, kWorkspace);
    lock_path = join(workspace, "local-data.lock");
    // Under the root this run checked, the lock file's descriptor is kept between runs.
    const auto held = file_write::held_root_path(*root);
    auto first = held && *held == *root ? command_locks::lock_file_kept_open(lock_path, mode)
                                        : command_locks::lock_file(lock_path, mode);
    if (first) {
      if (!*first) return fail(error_codes::kCommandLockFailed);
      return std::move(**first);
    }
    TRY(file_write::create_private_dirs(*root, false));
    TRY(file_write::create_private_dirs(workspace, true));
  } else {
    const std::string& store = paths.store_key;
    std::filesystem::path store_path(store);
    std::string parent = store_path.parent_path().string();
    if (parent.empty() || !store_path.has_filename()) return fail(scope_invalid_error());
    TRY(file_write::create_private_dirs(parent, !is_vectors(scope)));
    lock_path = TRY(scope::sibling_lock_path(store));
  }
  auto locked = TRY(command_locks::lock_file(lock_path, mode));
  if (!locked) return fail(error_codes::kCommandLockFailed);
  return std::move(*locked);
}

}  // namespace data
