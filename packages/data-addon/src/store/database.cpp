// Identity-guarded open of a store file. The file's identity (device, inode) is read before
// and after SQLite opens it, so a file replaced between the check and the open is refused
// instead of silently used.
#include "store/database.h"

#include <memory>

#include "file_write/probe.h"
#include "store/sqlite_folder_vfs.h"
#include "store/store_file_ops.h"

namespace data::database {

Result<sqlite::Connection> check_project_database_file(const std::filesystem::path& path, bool create_if_missing) {
  // Every step works inside the folder verified once here, through its descriptor, so a
  // folder swapped for a link meanwhile cannot redirect the checks, the creation or SQLite.
  file_ops::FolderAndName split = TRY(file_ops::split_folder(path));
  file_write::UniqueFd dir = TRY(file_write::open_private_dirs(split.folder, false));
  auto before = TRY(file_write::regular_file_identity_at(dir.get(), split.name));
  if (!before) {
    if (!create_if_missing) return fail("project_database_file_missing");
    // Exclusive: a file that appeared since the check is someone else's and is left alone.
    TRY(file_ops::create_new_file_at(dir.get(), split.name));
  }
  auto checked = TRY(file_write::regular_file_identity_at(dir.get(), split.name));
  if (!checked) return fail("project_database_file_missing");

  // The folder is pinned before SQLite opens anything and stays pinned as long as the
  // connection lives: without it SQLite's later opens of the companions would go by path.
  auto held = TRY(sqlite::folder_vfs::hold_folder(split.folder, dir.get(), split.name));
  auto connection = sqlite::Connection::open(held.name, kStoreOpenFlags, sqlite::folder_vfs::kName);
  if (!connection) return fail(sqlite::to_data_error(connection.error()));
  connection->keep_until_closed(std::make_shared<sqlite::folder_vfs::FolderHold>(std::move(held.hold)));

  auto after = TRY(file_write::regular_file_identity_at(dir.get(), split.name));
  if (!after || *after != *checked) return fail("project_database_recovery_source_changed");

  auto timeout = connection->set_busy_timeout(kStoreBusyTimeoutMs);
  if (!timeout) return fail(sqlite::to_data_error(timeout.error()));
  return std::move(*connection);
}

namespace {
constexpr const char* kCompanionSuffixes[] = {"", "-wal", "-shm", "-journal"};
}

namespace {

Result<std::optional<FileIdentity>> companion_identities_at(int dir, const std::string& name) {
  std::optional<FileIdentity> store;
  for (const char* suffix : kCompanionSuffixes) {
    auto identity = TRY(file_write::regular_file_identity_at(dir, name + suffix));
    if (*suffix == '\0') store = identity;
  }
  return store;
}

}  // namespace

Result<std::optional<FileIdentity>> check_database_companions_and_identity(const std::filesystem::path& path) {
  return check_database_companions_and_identity(path, -1);
}

Result<std::optional<FileIdentity>> check_database_companions_and_identity(const std::filesystem::path& path,
                                                                           int held_dir) {
  file_ops::FolderAndName split = TRY(file_ops::split_folder(path));
  // The walk of the held folder itself would only copy its descriptor.
  if (held_dir >= 0 && file_write::held_root_path(split.folder)) return companion_identities_at(held_dir, split.name);
  auto dir = file_write::open_private_dirs(split.folder, false);
  if (!dir) {
    // No folder, no files; a folder chain that is not made of real folders is refused.
    if (!TRY(file_write::check_ancestors(path.string()))) return std::optional<FileIdentity>();
    return fail(std::move(dir).error());
  }
  return companion_identities_at(dir->get(), split.name);
}

Result<void> check_database_companions(const std::filesystem::path& path) {
  TRY(check_database_companions_and_identity(path));
  return {};
}

Result<void> remove_database_files(const std::filesystem::path& path) {
  TRY(check_database_companions(path));
  for (const char* suffix : kCompanionSuffixes) TRY(file_ops::remove_file(path.string() + suffix));
  return {};
}

Result<void> sync_path(const std::filesystem::path& path) { return file_ops::sync_entry(path); }

}  // namespace data::database
