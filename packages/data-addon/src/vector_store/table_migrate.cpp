// The moves of a table made in an earlier layout, when it is opened: one vector per row to
// blocks of rows (one commit, after a byte-exact copy of the table's files under the recovery
// folder), and the index by source id alone to the source index by row range (one commit).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "base/failpoint.h"
#include "store/database_recovery.h"
#include "vector_store/table_internal.h"
#include "vector_store/vector_blocks.h"

namespace data::vector_store {

using namespace detail;

namespace detail {

sqlite::SqlResult<VectorLayout> vector_layout(sqlite::Connection& db) {
  auto q = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('vector_blocks', 'vectors')");
  if (!q) return std::unexpected(q.error());
  VectorLayout layout = VectorLayout::Neither;
  for (;;) {
    auto step = q->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
    auto name = q->column_text(0);
    if (!name) return std::unexpected(name.error());
    if (*name == "vector_blocks") return VectorLayout::Blocks;
    layout = VectorLayout::Rows;
  }
  return layout;
}

}  // namespace detail

namespace {

// The folder whose recovery folder keeps the copies of a table's files, and the files' path
// from it: the project of a store inside one, else the store directory itself.
std::pair<std::string, std::string> recovery_root(const std::string& directory, std::string_view name) {
  constexpr std::string_view kWorkspace = project_files::kConcat<"/", project_files::kWorkspaceRootText, "/">.view();
  const std::string file = table_folder_name(name) + "/" + kDatabaseName;
  if (size_t at = directory.find(kWorkspace); at != std::string::npos && at > 0)
    return {directory.substr(0, at), directory.substr(at + 1) + "/" + file};
  return {directory, file};
}

// A byte-exact copy of one file of the table folder under the recovery folder, named in the
// health audit log; nothing for a missing or empty file.
Result<void> keep_table_file(int folder_fd, const std::string& root, const std::string& relative,
                             std::string_view suffix, std::string_view stem) {
  const std::string file = std::string(kDatabaseName) + std::string(suffix);
  file_write::UniqueFd fd(::openat(folder_fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    return storage_errno("open_table", errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return storage_errno("open_table", errno);
  if (!S_ISREG(st.st_mode)) return storage_errno("open_table", EINVAL);
  if (st.st_size == 0) return {};
  // Mapped, not read into memory: the table may be gigabytes.
  const size_t size = static_cast<size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (mapped == MAP_FAILED) return storage_errno("open_table", errno);
  (void)::madvise(mapped, size, MADV_SEQUENTIAL);
  auto kept = database::keep_copy_before_repair(root, relative + std::string(suffix), project_files::kVectorsRecoveryFolder,
                                      stem, "sqlite" + std::string(suffix), {static_cast<const char*>(mapped), size},
                                      "migrate_vector_table_layout");
  ::munmap(mapped, size);
  if (!kept) return storage("open_table", kept.error());
  return {};
}

}  // namespace

namespace detail {

// Moves a table of one vector per row to blocks of rows, as one commit: a reader sees the old
// tables or the new ones, and a writer killed half way leaves the old ones, which the next
// open moves again. The old files are copied to the recovery folder first. The version moves
// on, so that a matrix made of the old tables is read again. The space the old tables held is
// given back to the file system once the commit is in (a failure there leaves the table
// whole, only larger).
Result<void> migrate_to_blocks(sqlite::Connection& db, int folder_fd, const std::string& directory,
                               std::string_view name, uint32_t dim) {
  constexpr std::string_view op = "open_table";
  // Everything committed goes into the database file first, so the copy is mostly that file.
  if (auto q = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)")) (void)q->step();
  auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Immediate);
  if (!tx) return storage(op, tx.error());
  auto layout = vector_layout(db);
  if (!layout) return storage(op, layout.error());
  if (*layout != VectorLayout::Rows) return {};  // another writer moved it first
  FABLEWICK_FAILPOINT("vector_store.migrate.copy");
  {
    // No other writer can change either file while this one holds the write lock; a
    // checkpoint only copies log pages the log keeps.
    const auto [root, relative] = recovery_root(directory, name);
    const std::string stem(name);
    TRY(keep_table_file(folder_fd, root, relative, "-wal", stem));
    TRY(keep_table_file(folder_fd, root, relative, "", stem));
  }
  auto meta = read_meta(db);
  if (!meta) return storage(op, meta.error());
  const uint64_t next = meta->version + 1;
  if (auto e = db.exec(vector_blocks_schema_sql()); !e) return storage(op, e.error());
  {
    auto q = db.prepare("SELECT row, norm, vector FROM vectors ORDER BY row");
    if (!q) return storage(op, q.error());
    // The rows of one block at a time, written together once the block is complete.
    std::vector<SqlBlob> held;
    BlockWriter blocks(db, dim);
    int64_t current = -1;
    for (;;) {
      auto step = q->step();
      if (!step) return storage(op, step.error());
      const int64_t row = *step ? sqlite3_column_int64(q->get(), 0) : -1;
      if ((!*step || row / kStoredBlockRows != current) && !blocks.empty()) {
        if (auto a = blocks.apply(static_cast<int64_t>(next)); !a) return storage(op, a.error());
        held.clear();
      }
      if (!*step) break;
      const int bytes = sqlite3_column_bytes(q->get(), 2);
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(q->get(), 2));
      if (row < 0 || bytes != static_cast<int>(dim * sizeof(float)) || !data)
        return damaged_table(op, "a stored vector has another size than the table's dimension");
      current = row / kStoredBlockRows;
      held.emplace_back(data, data + bytes);
      // A stored vector's norm is never zero (a vector of zeros is refused); one that reads
      // as zero would lose the vector in blocks.
      const double norm = sqlite3_column_double(q->get(), 1);
      if (!(norm > 0)) return damaged_table(op, "a stored vector has no norm");
      blocks.write(row, held.back().data(), norm);
    }
    // The writer keeps pointers into the blobs held: a blob's bytes stay where they are when
    // `held` grows, and are let go only once their block is written.
  }
  FABLEWICK_FAILPOINT("vector_store.migrate.blocks");
  if (auto e = db.exec("DROP INDEX vectors_version; DROP TABLE vectors;"); !e) return storage(op, e.error());
  if (auto r = set_version(db, next); !r) return storage(op, r.error());
  FABLEWICK_FAILPOINT("vector_store.migrate.commit");
  if (auto c = tx->commit(); !c) return storage(op, c.error());
  FABLEWICK_FAILPOINT("vector_store.migrate.committed");
  (void)db.exec("VACUUM");
  return {};
}

// The index by source id alone, made before the source index went by row range: every batch
// of new rows rewrote it whole on a large table. Replaced in one commit; nothing of the rows
// changes (so the version stays, and no copy is kept: an index holds nothing its rows do not),
// and a kill or a power loss leaves the one index or the other, either of which answers every
// source test. Best effort: when another writer holds the table or the commit fails (a full
// disk), the old index answers as before and the next open tries again. It does not wait for
// another writer: an open never stalls on it.
void move_source_index(sqlite::Connection& db) {
  const auto old_index = [&db]() -> bool {
    auto q = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'chunks_source_id'");
    if (!q) return false;
    auto step = q->step();
    return step && *step;
  };
  if (!old_index()) return;
  if (!db.set_busy_timeout(0)) return;
  {
    auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Immediate);
    // (Checked again inside the transaction: another writer may have moved it first.)
    if (tx && old_index()) {
      FABLEWICK_FAILPOINT("vector_store.source_index.move");
      if (db.exec("DROP INDEX chunks_source_id; " + source_index_sql())) {
        FABLEWICK_FAILPOINT("vector_store.source_index.commit");
        if (tx->commit()) FABLEWICK_FAILPOINT("vector_store.source_index.committed");
      }
    }
  }
  (void)db.set_busy_timeout(kBusyTimeoutMs);
}

}  // namespace detail

}  // namespace data::vector_store
