// Publish holds the project database's write lock (BEGIN IMMEDIATE) from its model check to
// its commit, so a concurrent switch of the embedding model cannot fall between the check and
// the swap. The swap order matters for crash safety: live is parked as previous before
// staging is renamed into place, and previous is removed only after both folders were
// flushed; a crash in between leaves previous, which the next publish or vector open settles.
#include "models/project_vectors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/lossy_utf8.h"
#include "base/project_files.h"
#include "store/database.h"
#include "store/database_recovery.h"
#include "base/failpoint.h"
#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "models/models.h"
#include "session/project_context.h"
#include "locks/task_lease.h"
#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::project_vectors {
namespace {

using file_write::UniqueFd;

constexpr std::string_view kWorkspace = project_files::kWorkspaceRoot;
constexpr std::string_view kLiveName = "lancedb";
constexpr std::string_view kPreviousName = "lancedb.previous";

std::string join(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::string(name)).string();
}

std::string name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string lease_folder(const std::string& root) { return join(join(root, kWorkspace), "tmp/task-leases"); }

// Removes the folder `name` of `parent_fd` with everything below it. Links inside are
// removed as links, never followed; entries that vanish meanwhile are no error.
Result<void> remove_tree_at(int parent_fd, const std::string& name) {
  {
    UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      if (errno == ENOENT) return {};
      return file_write::fail_errno();
    }
    for (const std::string& entry : TRY(file_write::list_directory(dir.get()))) {
      struct stat st;
      if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return file_write::fail_errno();
      }
      if (S_ISDIR(st.st_mode)) {
        TRY(remove_tree_at(dir.get(), entry));
      } else if (::unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
        return file_write::fail_errno();
      }
      FABLEWICK_FAILPOINT("vector_rebuild.removing_tree");
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return file_write::fail_errno();
  return {};
}

Result<void> remove_tree(const std::string& path) {
  std::filesystem::path p(path);
  UniqueFd parent = TRY(file_write::open_private_dirs(p.parent_path().string(), false));
  return remove_tree_at(parent.get(), p.filename().string());
}

Result<void> sync_folder(const std::string& path) { return database::sync_path(path); }

// Renames folder `from` to `to`, both given as absolute paths in verified folders.
Result<void> rename_folder(const std::string& from, const std::string& to) {
  std::filesystem::path a(from), b(to);
  UniqueFd from_dir = TRY(file_write::open_private_dirs(a.parent_path().string(), false));
  UniqueFd to_dir = TRY(file_write::open_private_dirs(b.parent_path().string(), false));
  if (::renameat(from_dir.get(), a.filename().c_str(), to_dir.get(), b.filename().c_str()) != 0) {
    return file_write::fail_errno();
  }
  return {};
}

json::Value publish_reply(bool published, json::Array warnings) {
  json::Object o;
  o.insert("published", published);
  o.insert("warnings", json::Value(std::move(warnings)));
  return json::Value(std::move(o));
}

}  // namespace

bool is_valid_embedding_space(const request::EmbeddingSpace& space) {
  size_t units = utf8::utf16_length(space.model);
  return units >= 1 && units <= kMaxModelUnits && space.dim >= 1 && space.dim <= kMaxDimension;
}

Result<ProjectVectorPaths> resolve_paths(const std::string& database_path, const request::EmbeddingSpace& space) {
  if (!is_valid_embedding_space(space)) return fail(std::string(kEmbeddingSpaceInvalid));
  std::string root = std::filesystem::path(database_path).parent_path().string();
  if (root.empty()) return fail(std::string(error_codes::kProjectScopeRequired));
  std::string workspace = join(root, kWorkspace);
  ProjectVectorPaths paths;
  paths.indexes = join(workspace, "indexes");
  paths.tmp = join(workspace, "tmp");
  paths.live = join(paths.indexes, kLiveName);
  paths.previous = join(paths.indexes, kPreviousName);
  std::string digest = sha256_hex(space.model + "#" + std::to_string(space.dim));
  paths.staging = join(paths.tmp, project_files::vector_rebuild_name(digest.substr(0, 24)));
  return paths;
}

Result<bool> directory_exists(const std::string& path) {
  auto probed = file_write::probe_path(path);
  if (!probed) {
    const std::string& code = probed.error().error_code;
    // A link or special file (or a multiply linked file) where a folder belongs.
    if (code == file_write::kNotRegular || code == file_write::kFileInvalid) {
      return fail(std::string(kWorkspaceDirectoryInvalid));
    }
    return fail(std::move(probed).error());
  }
  if (!*probed) return false;
  // Something regular is there: a folder passes the real-folder check, a file does not.
  auto folder = data::directory_exists(path);
  if (!folder) {
    if (folder.error().error_code == file_write::kPathInvalid) return fail(std::string(kWorkspaceDirectoryInvalid));
    return fail(std::move(folder).error());
  }
  return *folder;
}

Result<json::Value> prepare_rebuild(ProjectContext& context, const request::EmbeddingSpace& space) {
  if (!TRY(models::project_embedding_model_matches(context.connection, space.model))) {
    return fail(std::string(models::kEmbeddingModelChanged));
  }
  if (!context.root) return fail(scope_invalid_error());
  const std::string& root = *context.root;
  if (!TRY(task_lease::try_acquire(lease_folder(root), kRebuildLeaseKind, kRebuildLeaseKey))) {
    return fail(std::string(kRebuildElsewhere));
  }
  // From here on the lease stays taken whatever happens; release gives it back.
  ProjectVectorPaths paths = TRY(resolve_paths(context.database_path, space));
  TRY(file_write::create_private_dirs(paths.tmp, true));
  UniqueFd tmp = TRY(file_write::open_private_dirs(paths.tmp, false));
  const std::string own = name_of(paths.staging);
  for (const std::string& name : TRY(file_write::list_directory(tmp.get()))) {
    if (name == own || !project_files::parse_vector_rebuild_name(name) || lossy_utf8(name) != name) continue;
    // Another space's staging folder: a rebuild for it can no longer be published.
    if (TRY(directory_exists(join(paths.tmp, name)))) TRY(remove_tree_at(tmp.get(), name));
  }
  TRY(file_write::create_private_dirs(paths.staging, true));
  return json::Value(paths.staging);
}

Result<json::Value> cleanup_rebuild(ProjectContext& context, const request::EmbeddingSpace& space) {
  ProjectVectorPaths paths = TRY(resolve_paths(context.database_path, space));
  if (TRY(directory_exists(paths.staging))) {
    TRY(remove_tree(paths.staging));
    TRY(sync_folder(paths.tmp));
  }
  return json::Value();
}

Result<bool> settle_interrupted_swap(const std::string& indexes) {
  const std::string live = join(indexes, kLiveName);
  const std::string previous = join(indexes, kPreviousName);
  // Previous is either stale (live exists) or the only complete store (live missing).
  if (!TRY(directory_exists(previous))) return false;
  if (TRY(directory_exists(live))) {
    TRY(remove_tree(previous));
  } else {
    TRY(rename_folder(previous, live));
  }
  TRY(sync_folder(indexes));
  return true;
}

Result<json::Value> publish_rebuild(ProjectContext& context, const request::EmbeddingSpace& space) {
  ProjectVectorPaths paths = TRY(resolve_paths(context.database_path, space));
  TRY(file_write::create_private_dirs(paths.indexes, true));
  TRY(file_write::create_private_dirs(paths.tmp, false));
  if (!TRY(directory_exists(paths.staging))) return fail(std::string(kStagingIncomplete));

  auto transaction = TRY(sqlite::Transaction::begin(context.connection, sqlite::Transaction::Mode::Immediate));
  if (!TRY(models::project_embedding_model_matches(context.connection, space.model))) {
    TRY(transaction.rollback());
    return publish_reply(false, {});
  }
  if (TRY(settle_interrupted_swap(paths.indexes))) FABLEWICK_FAILPOINT("vector_rebuild.previous_settled");
  bool moved = TRY(directory_exists(paths.live));
  if (moved) {
    TRY(rename_folder(paths.live, paths.previous));
    FABLEWICK_FAILPOINT("vector_rebuild.live_parked");
  }
  if (auto swapped = rename_folder(paths.staging, paths.live); !swapped) {
    if (moved) {
      TRY(rename_folder(paths.previous, paths.live));
      TRY(sync_folder(paths.indexes));
    }
    return fail(std::move(swapped).error());
  }
  FABLEWICK_FAILPOINT("vector_rebuild.staging_swapped");
  TRY(sync_folder(paths.indexes));
  TRY(sync_folder(paths.tmp));
  FABLEWICK_FAILPOINT("vector_rebuild.before_commit");
  TRY(transaction.commit());
  FABLEWICK_FAILPOINT("vector_rebuild.committed");

  json::Array warnings;
  if (moved) {
    // The new store is in place and durable; a stale previous left here is only disk space,
    // and the next publish removes it.
    auto removed = remove_tree(paths.previous);
    if (removed) removed = sync_folder(paths.indexes);
    if (!removed) {
      const DataError& error = removed.error();
      warnings.push_back(json::Value(error.message.value_or(error.error_code)));
    }
  }
  return publish_reply(true, std::move(warnings));
}

Result<json::Value> release_rebuild(ProjectContext& context) {
  if (!context.root) return fail(scope_invalid_error());
  const std::string& root = *context.root;
  TRY(task_lease::release(lease_folder(root), kRebuildLeaseKind, kRebuildLeaseKey));
  return json::Value();
}

}  // namespace data::project_vectors
