// Lock order, within one process and across processes: the store lock first, then vector
// folder locks in ascending path order. A busy vector lock makes the attempt release
// everything, wait for that one lock alone, release it and start again, so two commands
// needing overlapping sets never deadlock.
#include "session/command_lock_plans.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/cancel.h"
#include "base/data_error.h"
#include "base/project_files.h"
#include "base/settled_status.h"
#include "base/utf8.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "session/project_context.h"
#include "publication/publication_recovery.h"
#include "session/scope.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using request::DataScope;

constexpr std::string_view kWorkspace = project_files::kWorkspaceRoot;

using request::is_vectors;
using request::is_project;

// The lock key of a vector folder of the project, from the root this run checked and the
// folder's place below it ("indexes/<name>" or "tmp/<name>"), never resolved again: a root
// swapped for a link meanwhile cannot send the key, nor the folders made for its lock file,
// into the folder the link points to. "lancedb.previous" shares the key of "lancedb", as in
// vector_lock_key, which gives the same text for these folders while nothing is swapped.
std::string project_folder_key(const std::string& root, std::string_view parent, std::string name) {
  constexpr std::string_view kPrevious = ".previous";
  if (parent == "indexes" && name.size() > kPrevious.size() && name.ends_with(kPrevious))
    name.resize(name.size() - kPrevious.size());
  return (fs::path(root) / kWorkspace / parent / name).string();
}

std::string project_vector_key(const std::string& root) { return project_folder_key(root, "indexes", "lancedb"); }

// ---- Publications folder seen without a listing --------------------------------------------
//
// Every command that recovers publications scans the project's publications folder first:
// its chain checked, the folder opened and listed. While this run holds the project root
// (checked at the start of the run), two status reads can say what that scan would find:
// nothing when the folder (or the recovery folder above it) is missing, and nothing when the
// folder is the one an earlier scan of this process found empty and its status is unchanged
// since. An entry made or removed changes the folder's change and modification times (and,
// for the folders publications are, its link count on most file systems); the times are only
// trusted once settled when the scan that found the folder empty began (base/settled_status.h),
// so a change made after that scan cannot have left them as they were.

struct QuietFolder {
  FileIdentity recovery;
  struct stat folder {};

  bool operator==(const QuietFolder& o) const { return recovery == o.recovery && same_status(folder, o.folder); }
};

struct QuietFolders {
  std::mutex mu;
  std::unordered_map<std::string, QuietFolder> by_root;
};

QuietFolders& quiet_folders() {
  static QuietFolders* folders = new QuietFolders;  // never destroyed: used until exit
  return *folders;
}

enum class FolderLook { Missing, Unchanged, Unknown };

struct LookedFolder {
  FolderLook look = FolderLook::Unknown;
  std::optional<QuietFolder> status;  // the folder's status, when both folders are real folders
  int64_t began = 0;                  // look_began_ns before the status was read
};

LookedFolder look_at_publications_folder(const std::string& root) {
  LookedFolder out;
  out.began = look_began_ns();
  if (out.began == 0) return out;
  // Only under the root this run checked: the scan's own walk of the root is then the held one.
  // Both folders are read in that held folder, reached from "/" with no link on the way when
  // this run began, a real folder: a recovery folder missing in it is the scan's "nothing
  // pending". (The scan fails when the root is gone; a root taken away after this run checked
  // it is the next run's refusal, as it would be had it gone a moment after the scan.)
  const auto held = file_write::held_root_path(root);
  if (!held || *held != root) return out;
  const int root_dir = file_write::held_root_descriptor(root);
  if (root_dir < 0) return out;
  const std::string recovery_name(fs::path(publication::kPublicationsFolder).parent_path().string());
  struct stat recovery;
  if (::fstatat(root_dir, recovery_name.c_str(), &recovery, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) out.look = FolderLook::Missing;
    return out;
  }
  if (!S_ISDIR(recovery.st_mode)) return out;
  const std::string folder_name(publication::kPublicationsFolder);
  struct stat folder;
  if (::fstatat(root_dir, folder_name.c_str(), &folder, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) out.look = FolderLook::Missing;  // below a real recovery folder
    return out;
  }
  if (!S_ISDIR(folder.st_mode)) return out;
  out.status = QuietFolder{FileIdentity::from_stat(recovery), folder};
  QuietFolders& quiet = quiet_folders();
  std::lock_guard lock(quiet.mu);
  if (auto found = quiet.by_root.find(root); found != quiet.by_root.end()) {
    if (found->second == *out.status) {
      out.look = FolderLook::Unchanged;
    } else {
      quiet.by_root.erase(found);
    }
  }
  return out;
}

// After a scan that found no publication: the folder's status read before it is remembered
// when its times are old enough to be trusted.
void remember_quiet_folder(const std::string& root, const LookedFolder& looked) {
  if (!looked.status) return;
  if (!status_settled(looked.status->folder, looked.began)) return;
  constexpr size_t kRemembered = 64;
  QuietFolders& quiet = quiet_folders();
  std::lock_guard lock(quiet.mu);
  if (quiet.by_root.size() >= kRemembered) quiet.by_root.clear();
  quiet.by_root.insert_or_assign(root, *looked.status);
}

// publication::scan_pending_publications, answered from the folder's status where that is
// known to give the same answer.
Result<std::vector<publication::Publication>> scan_publications(const std::string& root) {
  const LookedFolder looked = look_at_publications_folder(root);
  if (looked.look != FolderLook::Unknown) return std::vector<publication::Publication>();
  auto pending = TRY(publication::scan_pending_publications(root));
  if (pending.empty()) remember_quiet_folder(root, looked);
  return pending;
}

Result<std::vector<std::string>> pending_publication_ids(const std::string& root) {
  std::vector<std::string> ids;
  for (auto& pub : TRY(scan_publications(root))) ids.push_back(pub.id());
  return ids;
}

// Keys of the vector folders that pending publications of the project touch: a pending
// publication that touches a vector store keeps it locked while its recovery may run.
Result<std::vector<std::string>> add_publication_keys(const std::string& root, std::set<std::string>& keys) {
  std::vector<std::string> touched;
  std::vector<std::string> ids;
  for (const auto& pub : TRY(scan_publications(root))) {
    ids.push_back(pub.id());
    for (const auto& entry : pub.state.undo) {
      std::visit(
          [&](const auto& undo) {
            using U = std::decay_t<decltype(undo)>;
            if constexpr (std::is_same_v<U, journal::undo::Rename>) {
              touched.push_back(undo.from);
              touched.push_back(undo.to);
            } else {
              touched.push_back(undo.path);
            }
          },
          entry);
    }
    for (const auto& entry : pub.state.cleanup) touched.push_back(journal::cleanup_path(entry));
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  fs::path workspace(kWorkspace);
  for (const std::string& path : touched) {
    // Journal paths are project-relative.
    fs::path relative = fs::path(path).lexically_relative(workspace);
    if (relative.empty() || *relative.begin() == ".." || fs::path(path).is_absolute()) continue;
    auto it = relative.begin();
    std::string first = it->string();
    if (++it == relative.end()) continue;
    std::string second = it->string();
    if (first == "indexes") {
      keys.insert(project_folder_key(root, "indexes", std::move(second)));
    } else if (first == "tmp" && is_vector_rebuild_folder_name(second)) {
      keys.insert(project_folder_key(root, "tmp", std::move(second)));
    }
  }
  return ids;
}

// Keys that the command itself needs under a project root, as its plan names them.
Result<void> add_command_keys(const std::string& root, const CommandPlan& plan, std::set<std::string>& keys) {
  for (const std::string& folder : plan.vector_folders) keys.insert(TRY(command_locks::vector_lock_key(folder)));
  if (plan.locks_project_vectors) keys.insert(project_vector_key(root));
  if (plan.locks_all_rebuilds) {
    for (const std::string& folder : TRY(list_rebuild_staging_dirs(root))) keys.insert(folder);
  }
  return {};
}

// The lock file of a vector folder key: "." + name + ".local-data.lock" beside it. Its folder
// chain is made inside a workspace (and only checked elsewhere) by a walk that opens each
// folder below the last without following links, so no folder swapped for a link on the way
// can have the chain made inside the link's target.
Result<std::string> vector_lock_file(const std::string& key) {
  fs::path path(key);
  fs::path parent = path.parent_path();
  bool in_workspace = false;
  for (const auto& part : parent) in_workspace = in_workspace || part == kWorkspace;
  TRY(file_write::open_private_dirs(parent.string(), in_workspace));
  return (parent / ("." + path.filename().string() + ".local-data.lock")).string();
}

// The key of a vectors scope's own directory, with the folder that holds its lock file made
// first (private folders, as a project's workspace is made before its store lock): a scope
// whose folders do not exist yet is created, not refused.
Result<std::string> vectors_scope_key(const DataScope& scope) {
  std::string key = TRY(command_locks::vector_lock_key(std::get<DataScope::Vectors>(scope.value).directory));
  TRY(file_write::open_private_dirs(fs::path(key).parent_path().string(), true));
  return key;
}

// Exclusive for a command that may write the folder; shared under the shared-read plan, so
// readers of one store run side by side while a swap or a write waits for all of them.
Result<std::optional<command_locks::LockFile>> lock_vector_folder(const std::string& key, bool wait, bool shared) {
  using command_locks::LockMode;
  std::string file = TRY(vector_lock_file(key));
  LockMode mode = shared ? (wait ? LockMode::Shared : LockMode::TryShared)
                         : (wait ? LockMode::Exclusive : LockMode::TryExclusive);
  return command_locks::lock_file(file, mode);
}

// Tries every key without waiting. On a busy key: releases what it took and waits for that
// key alone, then answers nullopt so the caller starts again.
Result<std::optional<std::vector<command_locks::LockFile>>> try_lock_keys(const std::set<std::string>& keys,
                                                                           std::optional<command_locks::LockFile>& store,
                                                                           bool shared = false) {
  std::vector<command_locks::LockFile> held;
  for (const std::string& key : keys) {
    auto locked = TRY(lock_vector_folder(key, false, shared));
    if (locked) {
      held.push_back(std::move(*locked));
      continue;
    }
    held.clear();
    store.reset();
    auto waited = TRY(lock_vector_folder(key, true, shared));
    (void)waited;  // released at once: the next attempt takes the whole set again
    return std::optional<std::vector<command_locks::LockFile>>();
  }
  return std::optional<std::vector<command_locks::LockFile>>(std::move(held));
}

}  // namespace

Result<std::vector<std::string>> list_rebuild_staging_dirs(const std::string& root) {
  constexpr size_t kMaxEntries = 50000;
  fs::path tmp = fs::path(root) / kWorkspace / "tmp";
  std::vector<std::string> out;
  if (!TRY(directory_exists(tmp.string()))) return out;
  // Listed in the folder the walk opened (no link followed on the way), and named from the
  // root, so a root swapped for a link meanwhile is refused rather than listed elsewhere.
  const file_write::UniqueFd dir = TRY(file_write::open_private_dirs(tmp.string(), false));
  const std::vector<std::string> names = TRY(file_write::list_directory(dir.get()));
  if (names.size() > kMaxEntries) return fail("reference_tree_too_large");
  for (const std::string& name : names) {
    if (!is_vector_rebuild_folder_name(name) || !utf8::is_valid(name)) continue;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return file_write::fail_errno();
    }
    if (S_ISDIR(st.st_mode)) out.push_back(project_folder_key(root, "tmp", name));
  }
  return out;
}

bool is_vector_rebuild_folder_name(std::string_view name) {
  return project_files::parse_vector_rebuild_name(name).has_value();
}

namespace command_locks {

DataError map_lock_error(DataError error) {
  if (error.error_code == error_codes::kIoFailed) error.error_code = error_codes::kCommandLockFailed;
  return error;
}

Result<std::string> vector_lock_key(const std::string& folder) {
  fs::path path(folder);
  if (!path.has_filename()) return fail(scope_invalid_error());
  std::string name = path.filename().string();
  constexpr std::string_view kPrevious = ".previous";
  if (name.size() > kPrevious.size() && name.ends_with(kPrevious) && path.parent_path().filename() == "indexes") {
    path = path.parent_path() / name.substr(0, name.size() - kPrevious.size());
  }
  return scope::canonicalize_scope_path(path.string());
}

}  // namespace command_locks

SharedReadLocks::SharedReadLocks(command_locks::LockFile store, std::vector<command_locks::LockFile> vector_folders,
                                 request::DataScope store_scope)
    : store_(std::move(store)), vector_folders_(std::move(vector_folders)), store_scope_(std::move(store_scope)),
      mark_(std::make_unique<SharedReadModeScope>()) {}

Result<CommandLocks> acquire_command_locks(const DataScope& scope, const ScopePaths& paths, const CommandPlan& plan) {
  if (!plan.takes_locks) return CommandLocks{};
  const auto& root = paths.root;
  for (;;) {
    CommandLocks locks;
    if (!(is_vectors(scope) && !root)) locks.store = TRY(lock_store(scope, paths, command_locks::LockMode::Exclusive));
    std::set<std::string> keys;
    if (is_vectors(scope)) keys.insert(TRY(vectors_scope_key(scope)));
    if (root) {
      if (plan.recovers_publications) locks.pending_publications = TRY(add_publication_keys(*root, keys));
      TRY(add_command_keys(*root, plan, keys));
    }
    auto folders = TRY(try_lock_keys(keys, locks.store));
    if (!folders) continue;
    locks.vector_folders = std::move(*folders);
    return locks;
  }
}

Result<std::optional<SharedReadLocks>> acquire_shared_read(SessionState& session, const DataScope& scope,
                                                            const ScopePaths& paths, const CommandPlan& plan) {
  using None = std::optional<SharedReadLocks>;
  if (session.exclusive_retry || !plan.shared_read) return None();
  DataScope store_scope = scope;
  ScopePaths store_paths = paths;
  std::set<std::string> vector_keys;
  if (!is_project(scope)) {
    // A vectors-scope read of a project: the grant is taken on the project's store, with the
    // vectors directory as its one vector folder; both must name the same project.
    if (!is_vectors(scope) || !plan.project_store) return None();
    auto project_paths = session_scope_paths(session, *plan.project_store);
    if (!project_paths || !paths.root || !project_paths->root || *paths.root != *project_paths->root) return None();
    store_scope = *plan.project_store;
    store_paths = std::move(*project_paths);
    vector_keys.insert(TRY(vectors_scope_key(scope)));
  }

  auto map = [](DataError e) { return std::unexpected(command_locks::map_lock_error(std::move(e))); };
  bool second_pass = false;
  for (;;) {
    const auto& root = paths.root;
    if (!root) return fail(scope_invalid_error());
    auto store_lock = lock_store(store_scope, store_paths, command_locks::LockMode::Shared);
    if (!store_lock) return map(std::move(store_lock).error());
    std::optional<command_locks::LockFile> store(std::move(*store_lock));

    bool pending = false;
    if (plan.recovers_publications) {
      auto inspected = pending_publication_ids(*root);
      pending = !inspected || !inspected->empty();
    }
    TRY(check_kept_project_context(session, store_paths.store_key));
    bool open = session.project_contexts.contains(store_paths.store_key);
    if (pending || (!open && plan.needs_context)) {
      store.reset();
      if (second_pass) return None();
      second_pass = true;
      // Exclusive detour: recover, open the context, then try the shared grant again.
      auto exclusive = acquire_command_locks(store_scope, store_paths, plan);
      if (!exclusive) return map(std::move(exclusive).error());
      TRY(cancel::check_canceled());
      TRY(prepare_contexts_for_command(session, store_scope, store_paths, plan, &*exclusive));
      if (plan.needs_context) {
        TRY(open_project_context(session, store_scope, store_paths, false));
      }
      continue;
    }
    auto folders = try_lock_keys(vector_keys, store, true);
    if (!folders) return map(std::move(folders).error());
    if (!*folders) continue;
    SharedReadLocks granted(std::move(*store), std::move(**folders), store_scope);
    granted.set_store_key(store_paths.store_key);
    return std::optional<SharedReadLocks>(std::move(granted));
  }
}

Result<void> prepare_contexts_for_command(SessionState& session, const DataScope& scope, const ScopePaths& paths,
                                          const CommandPlan& plan, const CommandLocks* locks) {
  if (plan.drops_stale_context) TRY(check_kept_project_context(session, paths.store_key));
  for (auto& [key, context] : session.project_contexts) {
    if (context->query_only) TRY(set_query_only(*context, false));
  }
  if (!plan.recovers_publications) return {};
  const auto& root = paths.root;
  if (!root) return {};
  const bool scanned = locks != nullptr && locks->pending_publications.has_value();
  auto pending = scanned ? *locks->pending_publications : TRY(pending_publication_ids(*root));
  if (pending.empty()) {
    if (auto marked = session.project_contexts.find(paths.store_key); marked != session.project_contexts.end())
      marked->second->publication_recovery_due = false;
    return {};
  }
  // Bring the project to a consistent state before the command runs: every unfinished
  // publication is completed or rolled back, bound to the project database or not.
  session.store_checked.clear();  // the recovery's work comes between that check and the handler
  sqlite3* db = nullptr;
  ProjectContext* context = nullptr;
  if (is_project(scope)) {
    context = TRY(open_project_context(session, scope, paths, false));
    db = context->connection.get();
  }
  TRY(publication::recover_publications(*root, db));
  if (context != nullptr) {
    TRY(purge_orphan_publication_rows(*context));
    context->publication_recovery_due = false;
  }
  return {};
}

}  // namespace data
