// Identity-guarded open of a store file. The file's identity (device, inode) is read before
// and after SQLite opens it, so a file replaced between the check and the open is refused
// instead of silently used.
#include "store/database.h"

#include "store/store_file_ops.h"

namespace data::database {

Result<sqlite::Connection> check_project_database_file(const std::filesystem::path& path, bool create_if_missing) {
  auto before = TRY(file_ops::regular_file_identity(path));
  if (!before) {
    if (!create_if_missing) return fail("project_database_file_missing");
    // Exclusive: a file that appeared since the check is someone else's and is left alone.
    TRY(file_ops::create_new_file(path));
  }
  auto checked = TRY(file_ops::regular_file_identity(path));
  if (!checked) return fail("project_database_file_missing");

  auto connection = sqlite::Connection::open(path.string(), kStoreOpenFlags);
  if (!connection) return fail(sqlite::to_data_error(connection.error()));

  auto after = TRY(file_ops::regular_file_identity(path));
  if (!after || *after != *checked) return fail("project_database_recovery_source_changed");

  auto timeout = connection->set_busy_timeout(kStoreBusyTimeoutMs);
  if (!timeout) return fail(sqlite::to_data_error(timeout.error()));
  return std::move(*connection);
}

namespace {
constexpr const char* kCompanionSuffixes[] = {"", "-wal", "-shm", "-journal"};
}

Result<void> check_database_companions(const std::filesystem::path& path) {
  for (const char* suffix : kCompanionSuffixes) {
    TRY(file_ops::regular_file_identity(path.string() + suffix));
  }
  return {};
}

Result<void> remove_database_files(const std::filesystem::path& path) {
  TRY(check_database_companions(path));
  for (const char* suffix : kCompanionSuffixes) TRY(file_ops::remove_file(path.string() + suffix));
  return {};
}

Result<void> sync_path(const std::filesystem::path& path) { return file_ops::sync_entry(path); }

}  // namespace data::database
