// A table's folder: its name and the listing of a store's tables, a table built whole in a
// temporary folder and renamed into place, and the temporary folders of writers that died
// removed. A temporary folder is removed only when its builder is gone and it holds nothing
// but regular files.
#include "vector_store/table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "base/failpoint.h"
#include "file_write/errors.h"
#include "vector_store/table_internal.h"
#include "vector_store/vector_blocks.h"

namespace data::vector_store {

using namespace detail;

namespace detail {

std::string source_index_sql() {
  return "CREATE INDEX " + std::string(kSourceIndexName) + " ON chunks(" + row_range_sql() + ", " +
         std::string(column_name(kSourceId)) + ");";
}

}  // namespace detail

namespace {

constexpr std::string_view kFolderSuffix = ".vtable";
constexpr std::string_view kTempMarker = ".vtable.tmp-";

bool nullable(int column) {
  return column == kSourceVersionId || column == kSourceUri || column == kSourceContentHash || column == kNovelId ||
         column == kSection || column == kSourceWorkId;
}

std::string schema_sql() {
  std::string sql =
      "CREATE TABLE meta(singleton INTEGER PRIMARY KEY CHECK (singleton = 1), schema TEXT NOT NULL, "
      "dim INTEGER NOT NULL, created INTEGER NOT NULL, version INTEGER NOT NULL);"
      "CREATE TABLE chunks(row INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL";
  for (int c : kStoredColumns) {
    sql += ", ";
    sql += column_name(c);
    if (c == kId) sql += " NOT NULL UNIQUE";
    else if (!nullable(c)) sql += " NOT NULL";
  }
  sql +=
      ");"
      "CREATE INDEX chunks_version ON chunks(version);"
      "CREATE INDEX chunks_source_kind ON chunks(source_kind);";
  sql += source_index_sql();
  sql +=
      "CREATE INDEX chunks_embedding_model ON chunks(embedding_model);"
      "CREATE INDEX chunks_novel_id ON chunks(novel_id);"
      "CREATE INDEX chunks_section ON chunks(section);"
      "CREATE INDEX chunks_source_work_id ON chunks(source_work_id);"
      "CREATE TABLE tombstones(row INTEGER PRIMARY KEY, version INTEGER NOT NULL);"
      "CREATE INDEX tombstones_version ON tombstones(version);";
  sql += vector_blocks_schema_sql();
  return sql;
}

int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string random_hex() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    uint64_t t = static_cast<uint64_t>(now_micros()) ^ static_cast<uint64_t>(::getpid());
    std::memcpy(bytes, &t, sizeof bytes);
  }
  std::string out;
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

bool is_temp_folder_name(std::string_view name) {
  return name.size() > 1 && name.front() == '.' && name.find(kTempMarker) != std::string_view::npos;
}

// Removes a temporary folder of ours: only regular files inside, nothing else is touched.
void remove_temp_folder(int store_fd, const std::string& name) {
  int fd = ::openat(store_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  file_write::UniqueFd dir(fd);
  auto names = file_write::list_directory(dir.get());
  if (!names) return;
  for (const auto& entry : *names) {
    struct stat st;
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  }
  for (const auto& entry : *names) ::unlinkat(dir.get(), entry.c_str(), 0);
  ::unlinkat(store_fd, name.c_str(), AT_REMOVEDIR);
}

// The temporary folders this process is building right now.
std::mutex& building_mutex() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& building() {
  static auto* names = new std::set<std::string>();
  return *names;
}

// The process that named a temporary folder ".<table>.vtable.tmp-<pid>-<random>".
std::optional<pid_t> builder_of(std::string_view name) {
  size_t at = name.rfind(kTempMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(at + kTempMarker.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  pid_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 100000000) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Temporary folders left by a writer that died. A writer keeps its folder locked while it
// builds; between making the folder and locking it, the name still tells that its process
// lives (and, for this process, the set of folders it is building).
void remove_leftovers(int store_fd) {
  auto names = file_write::list_directory(store_fd);
  if (!names) return;
  for (const auto& name : *names) {
    if (!is_temp_folder_name(name)) continue;
    if (auto pid = builder_of(name)) {
      if (*pid == ::getpid()) {
        std::lock_guard lock(building_mutex());
        if (building().count(name)) continue;
      } else if (::kill(*pid, 0) == 0 || errno == EPERM) {
        continue;
      }
    }
    int fd = ::openat(store_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    file_write::UniqueFd lock(fd);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_temp_folder(store_fd, name);
  }
}

}  // namespace

namespace detail {

Result<file_write::UniqueFd> open_folder(const std::string& path) {
  auto walked = file_write::open_private_dirs(path, false);
  if (!walked) return std::unexpected(std::move(walked).error());
  int fd = ::openat(walked->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return file_write::fail_errno();
  return file_write::UniqueFd(fd);
}

void remove_leftovers_in(const std::string& directory) {
  auto dir = open_folder(directory);
  if (dir) remove_leftovers(dir->get());
}

}  // namespace detail

std::string table_folder_name(std::string_view name) { return std::string(name) + std::string(kFolderSuffix); }

bool is_table_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  bool after_underscore = false;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      after_underscore = false;
    } else if (c == '_' && !after_underscore) {
      after_underscore = true;
    } else {
      return false;
    }
  }
  return !after_underscore;
}

Result<std::vector<std::string>> list_tables(const std::string& directory) {
  auto exists = directory_exists(directory);
  if (!exists) return storage("list_tables", exists.error());
  if (!*exists) return std::vector<std::string>{};
  auto dir = open_folder(directory);
  if (!dir) return storage("list_tables", dir.error());
  auto names = file_write::list_directory(dir->get());
  if (!names) return storage("list_tables", names.error());
  std::vector<std::string> tables;
  for (const auto& name : *names) {
    if (!name.ends_with(kFolderSuffix)) continue;
    std::string table = name.substr(0, name.size() - kFolderSuffix.size());
    if (!is_table_name(table)) continue;
    struct stat st;
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    tables.push_back(std::move(table));
  }
  std::sort(tables.begin(), tables.end());
  return tables;
}

Result<std::optional<FileIdentity>> probe_table(const std::string& directory, std::string_view name) {
  return file_write::probe_identity(directory + "/" + table_folder_name(name));
}

Result<Table> Table::create(const std::string& directory, std::string_view name, uint32_t dim) {
  if (!is_table_name(name) || dim == 0 || dim > kMaxDim) return fail(input_invalid_error());
  auto store = open_folder(directory);
  if (!store) return storage("create_table", store.error());
  remove_leftovers(store->get());
  {
    auto existing = open(directory, name);
    if (!existing) return fail(std::move(existing).error());
    if (*existing) return std::move(**existing);
  }
  const std::string folder = table_folder_name(name);
  const std::string temp = "." + folder + ".tmp-" + std::to_string(::getpid()) + "-" + random_hex();
  const std::string temp_path = directory + "/" + temp;
  {
    std::lock_guard guard(building_mutex());
    building().insert(temp);
  }
  struct Built {
    std::string name;
    ~Built() {
      std::lock_guard guard(building_mutex());
      building().erase(name);
    }
  } built{temp};
  if (::mkdirat(store->get(), temp.c_str(), 0700) != 0) return storage_errno("create_table", errno);
  FABLEWICK_FAILPOINT("vector_store.create.folder");
  // The lock tells a writer cleaning up leftovers that this folder is still being built.
  file_write::UniqueFd lock(::openat(store->get(), temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  file_write::UniqueFd temp_fd(::openat(store->get(), temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto give_up = [&](std::unexpected<DataError> error) -> std::unexpected<DataError> {
    remove_temp_folder(store->get(), temp);
    return error;
  };
  if (!lock || !temp_fd || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return give_up(storage_errno("create_table", errno));
  {
    auto db = open_database_in(temp_path, temp_fd.get(), kOpenFlags | SQLITE_OPEN_CREATE, "create_table");
    if (!db) return give_up(std::unexpected(std::move(db).error()));
    // Made under the rollback journal, which the first bulk merge keeps and any other first
    // write leaves for WAL (choose_journal): a table made in WAL wrote its log, copied it into
    // the database and removed it, and a host filling the new table in bulk then left WAL again
    // at once, which made and removed the log and its index a second time.
    if (auto p = db->exec("PRAGMA page_size=16384; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"); !p)
      return give_up(storage("create_table", p.error()));
    auto tx = sqlite::Transaction::begin(*db, sqlite::Transaction::Mode::Immediate);
    if (!tx) return give_up(storage("create_table", tx.error()));
    if (auto e = db->exec(schema_sql()); !e) return give_up(storage("create_table", e.error()));
    const int64_t created = now_micros();
    auto meta = sqlite::execute_with_values(
        *db, "INSERT INTO meta(singleton, schema, dim, created, version) VALUES (1, ?, ?, ?, ?)",
        {SqlValue(schema_to_json(chunk_table_schema(dim))), SqlValue(static_cast<int64_t>(dim)), SqlValue(created),
         SqlValue(created)});
    if (!meta) return give_up(storage("create_table", meta.error()));
    if (auto c = tx->commit(); !c) return give_up(storage("create_table", c.error()));
    FABLEWICK_FAILPOINT("vector_store.create.database");
    // The commit flushed the database and removed its journal.
    if (auto c = db->close(); !c) return give_up(storage("create_table", c.error()));
  }
  if (auto f = file_write::full_flush(temp_fd.get()); !f) return give_up(storage("create_table", f.error()));
  FABLEWICK_FAILPOINT("vector_store.create.rename");
  if (::renameat2(store->get(), temp.c_str(), store->get(), folder.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    remove_temp_folder(store->get(), temp);
    if (err != EEXIST && err != ENOTEMPTY) return storage_errno("create_table", err);
    // Another writer created the table first: its table is the table.
    auto winner = open(directory, name);
    if (!winner) return fail(std::move(winner).error());
    if (!*winner) return storage_errno("create_table", err);
    return std::move(**winner);
  }
  FABLEWICK_FAILPOINT("vector_store.create.renamed");
  if (auto f = file_write::full_flush(store->get()); !f) return storage("create_table", f.error());
  auto created = open(directory, name);
  if (!created) return fail(std::move(created).error());
  if (!*created) return storage("create_table", sqlite::layer_error("the new table folder disappeared"));
  return std::move(**created);
}

}  // namespace data::vector_store
