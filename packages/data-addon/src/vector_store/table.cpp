// The table folder's life (built aside, renamed into place, leftovers of dead writers
// removed) and its SQLite statements. Each write is one IMMEDIATE transaction that also
// raises the version; each read is one read transaction, so it sees one commit whole.
#include "vector_store/table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/failpoint.h"
#include "file_write/errors.h"
#include "store/database_recovery.h"
#include "store/sqlite_folder_vfs.h"
#include "vector_store/kernels.h"
#include "vector_store/thread_pool.h"
#include "vector_store/vector_blocks.h"

namespace data::vector_store {

namespace {

constexpr const char* kDatabaseName = "table.sqlite";
constexpr std::string_view kFolderSuffix = ".vtable";
constexpr std::string_view kTempMarker = ".vtable.tmp-";
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
constexpr int kBusyTimeoutMs = 5000;
// The page cache stays small: the vectors live in the shared matrix, not in SQLite's cache.
constexpr const char* kCacheSizePragma = "PRAGMA cache_size=-2048;";
constexpr const char* kSynchronousPragma = "PRAGMA synchronous=FULL;";
// A merge's pages stay in the cache until its commit writes each once to the log. In the small
// cache a batch of rows spills: SQLite writes dirty pages to the log early, writes some again when
// they change once more (index and inner pages), and reads back those it needs again. 64 MiB holds
// a batch of about 10,000 rows of 1,024 dimensions; a larger merge spills beyond it as before.
// Pages are taken as needed, and given back when the cache is set small again after the merge
// (after a bulk merge, at the next call on the table that is no bulk merge).
constexpr const char* kMergeCacheSizePragma = "PRAGMA cache_size=-65536;";

// The record columns a read returns, in Column order, without the vector.
constexpr int kRecordColumns[] = {kId,        kSchemaVersionCol, kSourceKind,     kSourceId,     kSourceVersionId,
                                  kSourceUri, kSourceContentHash, kChunkJson,     kText,         kSnippet,
                                  kEmbeddingModel, kEmbeddingDim, kMetadataJson, kUpdatedAt};

// The row table stores the record's columns except the vector; the small columns that
// filters test come first so that selecting candidates never reads the long texts.
constexpr int kStoredColumns[] = {kId,          kSourceKind,    kSourceId,       kEmbeddingModel,   kNovelId,
                                  kSection,     kSourceWorkId,  kSchemaVersionCol, kSourceVersionId, kSourceUri,
                                  kSourceContentHash, kChunkId, kChunkOrdinal,   kContentHash,      kEmbeddingDim,
                                  kUpdatedAt,   kSnippet,       kChunkJson,      kMetadataJson,     kText};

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
      "CREATE INDEX chunks_source_kind ON chunks(source_kind);"
      "CREATE INDEX chunks_source_id ON chunks(source_id);"
      "CREATE INDEX chunks_embedding_model ON chunks(embedding_model);"
      "CREATE INDEX chunks_novel_id ON chunks(novel_id);"
      "CREATE INDEX chunks_section ON chunks(section);"
      "CREATE INDEX chunks_source_work_id ON chunks(source_work_id);"
      "CREATE TABLE tombstones(row INTEGER PRIMARY KEY, version INTEGER NOT NULL);"
      "CREATE INDEX tombstones_version ON tombstones(version);";
  sql += vector_blocks_schema_sql();
  return sql;
}

std::string record_select(bool include_vectors) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < std::size(kRecordColumns); ++i) {
    if (i) sql += ", ";
    sql += "c.";
    sql += column_name(kRecordColumns[i]);
  }
  // With the vectors, the row number follows: each vector is read from its block by it.
  sql += include_vectors ? ", c.row FROM chunks c" : " FROM chunks c";
  return sql;
}

// The record columns of a row and, with `vectors`, its vector (null when it has none).
sqlite::SqlResult<StoredRow> read_record(const sqlite::Statement& q, SlotReader* vectors) {
  StoredRow row;
  for (size_t i = 0; i < std::size(kRecordColumns); ++i) row.cells[kRecordColumns[i]] = q.column_value(static_cast<int>(i));
  if (vectors) {
    auto vector = vectors->read(sqlite3_column_int64(q.get(), static_cast<int>(std::size(kRecordColumns))));
    if (!vector) return std::unexpected(vector.error());
    if (*vector) row.cells[kVector] = std::move(**vector);
  }
  return row;
}

std::unexpected<DataError> storage(std::string_view operation, const sqlite::Error& e) {
  return std::unexpected(storage_unavailable(operation, e.message, !sqlite::is_corruption_error(e)));
}

std::unexpected<DataError> storage(std::string_view operation, const DataError& e) {
  return std::unexpected(storage_unavailable(operation, e.message ? e.error_code + ":" + *e.message : e.error_code,
                                             !sqlite::is_corruption_error(e)));
}

// A table is renamed into place only once built whole, so an open one without its meta
// table or row is damaged, never half-made.
std::unexpected<DataError> damaged_table(std::string_view operation, std::string message) {
  return std::unexpected(storage_unavailable(operation, std::move(message), false));
}

std::unexpected<DataError> storage_errno(std::string_view operation, int err) {
  return storage(operation, file_write::io_error(err));
}

// The one place the store hands a verified folder to SQLite's folder VFS: the table's
// database opened through it, the folder pinned until the connection closes. Failures are
// already the store's storage errors for `operation`.
Result<sqlite::Connection> open_database_in(const std::string& folder, int folder_fd, int flags,
                                            std::string_view operation) {
  auto held = sqlite::folder_vfs::hold_folder(folder, folder_fd, kDatabaseName);
  if (!held) return storage(operation, held.error());
  auto db = sqlite::Connection::open(held->name, flags, sqlite::folder_vfs::kName);
  if (!db) return storage(operation, db.error());
  db->keep_until_closed(std::make_shared<sqlite::folder_vfs::FolderHold>(std::move(held->hold)));
  return std::move(*db);
}

// The verified folder walk gives a descriptor for *at calls only; listing and flushing need
// the folder opened for reading.
Result<file_write::UniqueFd> open_folder(const std::string& path) {
  auto walked = file_write::open_private_dirs(path, false);
  if (!walked) return std::unexpected(std::move(walked).error());
  int fd = ::openat(walked->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return file_write::fail_errno();
  return file_write::UniqueFd(fd);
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

void remove_leftovers_in(const std::string& directory) {
  auto dir = open_folder(directory);
  if (dir) remove_leftovers(dir->get());
}

// Where fablewick_collect_rows puts the rows of the statement this thread is running.
std::vector<int64_t>*& collected_rows() {
  thread_local std::vector<int64_t>* rows = nullptr;
  return rows;
}

void collect_step(sqlite3_context*, int, sqlite3_value** args) {
  if (auto* rows = collected_rows()) rows->push_back(sqlite3_value_int64(args[0]));
}

void collect_final(sqlite3_context* context) { sqlite3_result_null(context); }

sqlite::SqlResult<void> register_functions(sqlite::Connection& db) {
  int rc = sqlite3_create_function_v2(db.get(), "fablewick_collect_rows", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                      nullptr, &collect_step, &collect_final, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite::error_from(db.get(), rc));
  return {};
}

sqlite::SqlResult<TableMeta> read_meta(sqlite::Connection& db) {
  auto q = db.prepare("SELECT version, dim, schema FROM meta");
  if (!q) return std::unexpected(q.error());
  auto step = q->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::unexpected(sqlite::layer_error("the table has no meta row"));
  TableMeta meta;
  meta.version = static_cast<uint64_t>(sqlite3_column_int64(q->get(), 0));
  meta.dim = static_cast<uint32_t>(sqlite3_column_int64(q->get(), 1));
  auto schema = q->column_text(2);
  if (!schema) return std::unexpected(schema.error());
  meta.schema_json = std::move(*schema);
  return meta;
}

// The version and dimension only (a search reads them each time; the schema text is long).
sqlite::SqlResult<std::pair<uint64_t, uint32_t>> read_version(sqlite::Connection& db) {
  auto q = db.prepare("SELECT version, dim FROM meta");
  if (!q) return std::unexpected(q.error());
  auto step = q->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::unexpected(sqlite::layer_error("the table has no meta row"));
  return std::pair{static_cast<uint64_t>(sqlite3_column_int64(q->get(), 0)),
                   static_cast<uint32_t>(sqlite3_column_int64(q->get(), 1))};
}

sqlite::SqlResult<uint64_t> count_where(sqlite::Connection& db, const std::optional<Predicate>& where) {
  std::string sql = "SELECT count(*) FROM chunks";
  std::vector<SqlValue> values;
  if (where) {
    SqlCondition c = predicate_sql(*where);
    sql += " WHERE " + c.sql;
    values = std::move(c.values);
  }
  auto q = db.prepare(sql);
  if (!q) return std::unexpected(q.error());
  if (auto b = sqlite::bind_values(*q, std::move(values)); !b) return std::unexpected(b.error());
  auto step = q->step();
  if (!step) return std::unexpected(step.error());
  return static_cast<uint64_t>(sqlite3_column_int64(q->get(), 0));
}

// Tombstones, then removes, the rows matching `where` (and, with `keep_version`, not written
// by that version).
sqlite::SqlResult<void> remove_rows(sqlite::Connection& db, uint32_t dim, const Predicate& where, uint64_t version,
                                    std::optional<uint64_t> keep_version) {
  SqlCondition c = predicate_sql(where);
  std::string cond = "(" + c.sql + ")";
  std::vector<SqlValue> values = c.values;
  if (keep_version) {
    cond += " AND version != ?";
    values.emplace_back(static_cast<int64_t>(*keep_version));
  }
  std::vector<SqlValue> with_version = values;
  with_version.insert(with_version.begin(), SqlValue(static_cast<int64_t>(version)));
  auto r = sqlite::execute_with_values(db, "INSERT OR REPLACE INTO tombstones(row, version) SELECT row, ? FROM chunks WHERE " + cond,
                                       with_version);
  if (!r) return std::unexpected(r.error());
  {
    // The removed rows' slots are cleared: their values leave the stored blocks with them.
    auto q = db.prepare("SELECT row FROM chunks WHERE " + cond);
    if (!q) return std::unexpected(q.error());
    if (auto b = sqlite::bind_values(*q, values); !b) return std::unexpected(b.error());
    BlockWriter blocks(db, dim);
    for (;;) {
      auto step = q->step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      blocks.clear(sqlite3_column_int64(q->get(), 0));
    }
    q = sqlite::Statement();
    if (auto a = blocks.apply(static_cast<int64_t>(version)); !a) return std::unexpected(a.error());
  }
  r = sqlite::execute_with_values(db, "DELETE FROM chunks WHERE " + cond, values);
  if (!r) return std::unexpected(r.error());
  return {};
}

sqlite::SqlResult<void> set_version(sqlite::Connection& db, uint64_t version) {
  auto r = sqlite::execute_with_values(db, "UPDATE meta SET version = ?", {SqlValue(static_cast<int64_t>(version))});
  if (!r) return std::unexpected(r.error());
  return {};
}

// A predicate on key columns only, as tests of the numbers kept with the vectors.
struct KeyTest {
  Predicate::Op op;
  int slot;
  std::vector<uint32_t> ids;  // In: the known values; Ne: the value, when known
};

bool compile_keys(const Matrix& matrix, const Predicate& p, std::vector<KeyTest>& tests) {
  if (p.op == Predicate::Op::And) {
    for (const auto& child : p.children)
      if (!compile_keys(matrix, child, tests)) return false;
    return true;
  }
  auto slot = key_slot(p.column);
  if (!slot) return false;
  KeyTest test{p.op == Predicate::Op::Eq ? Predicate::Op::In : p.op, *slot, {}};
  for (const auto& value : p.values)
    if (auto id = matrix.dictionary->find(value)) test.ids.push_back(*id);
  tests.push_back(std::move(test));
  return true;
}

// The positions [begin, end) of `block` whose rows are live and whose key numbers pass every
// test, in order, written to `out`; returns how many. Each test is one pass over the range
// with no branch per row, and the list is compacted without one either. SQL's rule holds: a
// null never matches.
size_t select_slots(const MatrixBlock& block, const std::vector<KeyTest>& tests, int64_t begin, int64_t end,
                    uint16_t* out) {
  constexpr int64_t kSpan = 256;
  size_t n = 0;
  for (int64_t from = begin; from < end; from += kSpan) {
    const int64_t count = std::min(kSpan, end - from);
    uint8_t pass[kSpan];
    const uint8_t* live = block.live.data() + from;
    for (int64_t i = 0; i < count; ++i) pass[i] = live[i] != 0;
    for (const auto& test : tests) {
      const uint32_t* keys = block.keys[test.slot].data() + from;
      if (test.op == Predicate::Op::In) {
        uint8_t any[kSpan] = {};
        for (const uint32_t id : test.ids)
          for (int64_t i = 0; i < count; ++i) any[i] |= keys[i] == id;
        for (int64_t i = 0; i < count; ++i) pass[i] &= any[i];
      } else {
        // Ne: a value never stored is 0 here, which only the nulls carry.
        const uint32_t other = test.ids.empty() ? 0 : test.ids.front();
        for (int64_t i = 0; i < count; ++i) pass[i] &= (keys[i] != 0) & (keys[i] != other);
      }
    }
    for (int64_t i = 0; i < count; ++i) {
      out[n] = static_cast<uint16_t>(from + i);
      n += pass[i];
    }
  }
  return n;
}

// The rows a search looks at: every live row whose key numbers pass `tests` (no tests: every
// live row), or, when the filter tests other columns, the rows SQL selected.
struct Candidates {
  std::vector<KeyTest> tests;
  bool none = false;                     // a key value never stored: nothing matches
  std::optional<std::vector<int64_t>> rows;  // from SQL, live, in row order
};

// The live rows SQL selects for the filter, in row order (rows come in index order and are put
// in row order here; an aggregate gathers them inside one step instead of one step per row).
sqlite::SqlResult<std::vector<int64_t>> select_through_sql(sqlite::Connection& db, const Matrix& matrix,
                                                           const Predicate& where) {
  std::vector<int64_t> candidates;
  SqlCondition c = predicate_sql(where);
  auto q = db.prepare("SELECT fablewick_collect_rows(row) FROM chunks WHERE " + c.sql);
  if (!q) return std::unexpected(q.error());
  if (auto b = sqlite::bind_values(*q, std::move(c.values)); !b) return std::unexpected(b.error());
  collected_rows() = &candidates;
  auto step = q->step();
  collected_rows() = nullptr;
  if (!step) return std::unexpected(step.error());
  std::erase_if(candidates, [&](int64_t row) { return !matrix.is_live(row); });
  if (!std::is_sorted(candidates.begin(), candidates.end())) std::sort(candidates.begin(), candidates.end());
  return candidates;
}

// A filter on key columns only is tested against the numbers kept with the vectors, inside
// the scan itself, so that selecting the rows costs no pass of its own; any other filter
// selects through SQL first.
// The candidates of a filter on key columns only (or of none); nothing when the filter needs SQL.
std::optional<Candidates> key_candidates(const Matrix& matrix, const std::optional<Predicate>& where) {
  Candidates c;
  if (!where) return c;
  if (!compile_keys(matrix, *where, c.tests)) return std::nullopt;
  for (const auto& test : c.tests)
    if (test.op == Predicate::Op::In && test.ids.empty()) c.none = true;
  return c;
}

sqlite::SqlResult<Candidates> select_candidates(sqlite::Connection& db, const Matrix& matrix,
                                                const std::optional<Predicate>& where) {
  if (auto keys = key_candidates(matrix, where)) return std::move(*keys);
  Candidates c;
  auto rows = select_through_sql(db, matrix, *where);
  if (!rows) return std::unexpected(rows.error());
  c.rows = std::move(*rows);
  return c;
}

// The number of rows the candidates hold.
size_t candidate_count(const Matrix& matrix, const Candidates& c) {
  if (c.none) return 0;
  if (c.rows) return c.rows->size();
  if (c.tests.empty()) return matrix.live_rows;
  size_t n = 0;
  uint16_t slots[kBlockRows];
  for (const auto& block : matrix.blocks)
    if (block) n += select_slots(*block, c.tests, 0, block->rows, slots);
  return n;
}

bool same_predicate(const Predicate& a, const Predicate& b) {
  if (a.op != b.op || a.column != b.column || a.values != b.values || a.children.size() != b.children.size())
    return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!same_predicate(a.children[i], b.children[i])) return false;
  return true;
}

struct Hit {
  float distance;
  int64_t row;
};

// Nearer first; equal distances in row order.
bool nearer(const Hit& a, const Hit& b) { return a.distance != b.distance ? a.distance < b.distance : a.row < b.row; }

// One row to score: its number, its values and its norm.
struct RowRef {
  int64_t row;
  const float* values;
  double norm;
};

// The query as the kernels take it, and the distance of a row: 1 - cos clamped to [0, 2] and
// rounded to float. Four rows per pass over the query.
struct Scorer {
  std::vector<double> wide;
  double norm;
  uint32_t dim;
  std::optional<float> max_distance;
  kernels::WideDotFn one = kernels::wide_dot();
  kernels::WideDot4AheadFn four = kernels::wide_dot4_ahead();

  // Writes the row's hit at out[count] and counts it when it is within the maximum distance.
  void add(const RowRef& r, double dot_product, Hit* out, size_t& count) const {
    double d = 1.0 - dot_product / (norm * r.norm);
    const float distance = static_cast<float>(d < 0 ? 0 : (d > 2 ? 2 : d));
    out[count] = {distance, r.row};
    count += !max_distance || distance <= *max_distance;
  }

  // Scores rows at(0) .. at(n - 1) into out[0 ..], which has room for n; returns how many
  // are within the maximum distance.
  template <class At>
  size_t score(size_t n, At&& at, Hit* out) const {
    size_t count = 0;
    // The first rows are asked for all at once; from then on each group of four fetches the
    // next while it is summed.
    for (size_t k = 0; k < std::min<size_t>(n, 4); ++k) {
      const float* values = at(k).values;
      for (size_t j = 0; j < dim; j += 16) __builtin_prefetch(values + j);
    }
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const RowRef group[4] = {at(i), at(i + 1), at(i + 2), at(i + 3)};
      const float* rows[4] = {group[0].values, group[1].values, group[2].values, group[3].values};
      const float* next[4] = {rows[0], rows[1], rows[2], rows[3]};
      for (size_t k = 0; k < 4 && i + 4 + k < n; ++k) next[k] = at(i + 4 + k).values;
      double dots[4];
      four(wide.data(), rows, next, dim, dots);
      for (int r = 0; r < 4; ++r) add(group[r], dots[r], out, count);
    }
    for (; i < n; ++i) {
      const RowRef r = at(i);
      add(r, one(wide.data(), r.values, dim), out, count);
    }
    return count;
  }
};

// At most how many live rows of `block` pass every test: exact for one test, the least of the
// tests' counts for several.
size_t passing_bound(const MatrixBlock& block, const std::vector<KeyTest>& tests) {
  size_t bound = block.live_count;
  for (const auto& test : tests) {
    size_t passing = 0;
    if (test.op == Predicate::Op::In) {
      for (const uint32_t id : test.ids) passing += block.rows_holding(test.slot, id);
    } else {
      passing = block.live_count - block.rows_holding(test.slot, 0) -
                (test.ids.empty() ? 0 : block.rows_holding(test.slot, test.ids.front()));
    }
    bound = std::min(bound, passing);
  }
  return bound;
}

// Up to this many candidate rows are scored by the calling thread alone: waking the pool
// costs more than scoring them.
constexpr size_t kScoredAlone = 256;
constexpr size_t kTaskRows = 256;

// A stretch of positions [begin, end) of one block, at most kTaskRows long: one task.
struct Span {
  uint32_t block;
  uint16_t begin;
  uint16_t end;
};

// Appends the stretch [begin, end) of block `b` as tasks: the last task of the same block is
// extended while it stays within kTaskRows positions of its start (the positions between
// two stretches are tested, never scored), then new tasks of kTaskRows follow.
void add_spans(std::vector<Span>& spans, uint32_t b, int64_t begin, int64_t end) {
  for (int64_t from = begin; from < end;) {
    Span* last = spans.empty() || spans.back().block != b ? nullptr : &spans.back();
    int64_t to;
    if (last && from - last->begin < static_cast<int64_t>(kTaskRows)) {
      to = std::min<int64_t>(end, last->begin + static_cast<int64_t>(kTaskRows));
      last->end = static_cast<uint16_t>(to);
    } else {
      to = std::min<int64_t>(end, from + static_cast<int64_t>(kTaskRows));
      spans.push_back({b, static_cast<uint16_t>(from), static_cast<uint16_t>(to)});
    }
    from = to;
  }
}

// Cuts the last tasks of the list smaller: tasks are taken in list order, and a thread out
// of tasks waits for the others to finish theirs, half a task on average (a task of 64 rows
// of 1,024 floats took 50 µs with all threads reading). The list ends in `threads` tasks of
// 16 positions, before them `threads` of 32 and `threads` of 64, so the threads run out of
// work within a few µs of each other.
void split_tail(std::vector<Span>& spans, size_t threads) {
  const size_t sizes[] = {16, 32, 64};  // from the end
  std::vector<Span> tail;  // in reverse order
  for (const size_t size : sizes) {
    const size_t wanted = tail.size() + threads;
    while (tail.size() < wanted && !spans.empty()) {
      Span& last = spans.back();
      if (static_cast<size_t>(last.end - last.begin) <= size) {
        tail.push_back(last);
        spans.pop_back();
      } else {
        tail.push_back({last.block, static_cast<uint16_t>(last.end - size), last.end});
        last.end = static_cast<uint16_t>(last.end - size);
      }
    }
  }
  spans.insert(spans.end(), tail.rbegin(), tail.rend());
}

// The tasks of a scan of `matrix` over the candidates: with key tests, the stretches worth
// scanning (blocks that no candidate can lie in, by the value counts of the filter's columns,
// get none, nor do the parts of a block that a filter on the cluster column rules out), and at
// most how many candidates they hold. It depends on the matrix and the candidates only, so a
// table keeps the last one for the next search with the same filter on the same matrix.
struct TaskPlan {
  std::vector<Span> spans;
  bool by_list = false;
  size_t most = 0;
  size_t tasks = 0;
};

// The scan of one search, shared by the threads that run its tasks. Each task scores a
// quarter block of rows (or as many rows of the SQL list, or, with key tests, a stretch of up
// to as many positions that can hold passing rows) into a buffer on its own stack and leaves
// its nearest in its own stretch of one shared array: nothing is allocated per task, so a
// search of a few hundred tasks does not end with the calling thread freeing a few hundred
// buffers of other threads.
//
// A task can run twice (the calling thread runs again a task whose thread lost its core), so
// each copy has an array of its own and the copy that finishes first is the one read. Both
// copies score the same rows the same way, so the result never depends on which it was. A
// late copy may still run after the search returned: the scan owns all it reads and writes.
struct Scan {
  std::shared_ptr<const Matrix> matrix;
  std::shared_ptr<const Candidates> candidates;
  std::shared_ptr<const TaskPlan> plan;
  std::shared_ptr<const Scorer> scorer_ptr;
  const Scorer& scorer;
  const std::vector<Span>& spans;
  bool by_list = false;
  size_t tasks = 0;
  size_t keep = 0;
  std::unique_ptr<Hit[]> kept[2];
  std::unique_ptr<size_t[]> counts[2];
  std::unique_ptr<std::atomic<uint8_t>[]> winner;  // per task: 0 while running, else 1 + the copy read
  std::atomic<size_t> finished{0};
  std::atomic<bool> called_off{false};  // the result is not wanted: tasks left score nothing

  Scan(std::shared_ptr<const Matrix> m, std::shared_ptr<const Candidates> c, std::shared_ptr<const TaskPlan> p,
       std::shared_ptr<const Scorer> s, size_t wanted)
      : matrix(std::move(m)), candidates(std::move(c)), plan(std::move(p)), scorer_ptr(std::move(s)),
        scorer(*scorer_ptr), spans(plan->spans),
        by_list(plan->by_list), tasks(plan->tasks), keep(std::min(wanted, kTaskRows)),
        winner(new std::atomic<uint8_t>[tasks]) {
    for (int copy = 0; copy < 2; ++copy) {
      kept[copy].reset(new Hit[tasks * keep]);
      counts[copy].reset(new size_t[tasks]);
    }
    for (size_t t = 0; t < tasks; ++t) winner[t].store(0, std::memory_order_relaxed);
  }

  // The hits of a finished task.
  std::span<const Hit> hits_of(size_t t) const {
    const uint8_t w = winner[t].load(std::memory_order_acquire);
    if (w == 0) return {};
    return {kept[w - 1].get() + t * keep, counts[w - 1][t]};
  }
  bool is_finished(size_t t) const { return winner[t].load(std::memory_order_acquire) != 0; }

  // Runs copy `copy` of task t. The caller's second copy scores in short runs and gives up
  // as soon as the first copy has finished, so that running a task again costs little when
  // its thread was only slow.
  void run(size_t t, int copy) {
    constexpr size_t kTasksPerBlock = kBlockRows / kTaskRows;
    if (called_off.load(std::memory_order_relaxed)) return;
    constexpr size_t kSecondCopyRun = 32;
    const Candidates& c = *candidates;
    Hit scored[kTaskRows];
    // Scores rows at(0) .. at(total - 1) into `scored`; false when the copy gave up.
    size_t n = 0;
    auto score_rows = [&](size_t total, auto&& at) {
      if (copy == 0) {
        n = scorer.score(total, at, scored);
        return true;
      }
      for (size_t from = 0; from < total; from += kSecondCopyRun) {
        if (is_finished(t)) return false;
        n += scorer.score(std::min(kSecondCopyRun, total - from), [&](size_t i) { return at(from + i); }, scored + n);
      }
      return true;
    };
    bool scored_all = true;
    if (c.rows) {
      const std::vector<int64_t>& rows = *c.rows;
      const size_t begin = t * kTaskRows;
      scored_all = score_rows(std::min(rows.size(), begin + kTaskRows) - begin, [&](size_t i) {
        const int64_t row = rows[begin + i];
        return RowRef{row, matrix->values(row), matrix->norm(row)};
      });
    } else {
      const size_t b = by_list ? spans[t].block : t / kTasksPerBlock;
      const MatrixBlock* block = matrix->blocks[b].get();
      const int64_t begin = by_list ? spans[t].begin : static_cast<int64_t>((t % kTasksPerBlock) * kTaskRows);
      if (block && begin < block->rows) {
        const int64_t end =
            by_list ? spans[t].end : std::min<int64_t>(block->rows, begin + static_cast<int64_t>(kTaskRows));
        uint16_t slots[kTaskRows];
        const size_t selected = select_slots(*block, c.tests, begin, end, slots);
        const int64_t first = static_cast<int64_t>(b) * kBlockRows;
        const float* values = block->values.data();
        const size_t dim = matrix->dim;
        const uint16_t* slot_of = block->slot_of.data();
        scored_all = score_rows(selected, [&](size_t i) {
          const uint16_t p = slots[i];
          return RowRef{first + slot_of[p], values + p * dim, block->norms[p]};
        });
      }
    }
    if (!scored_all) return;
    if (n > keep) {
      std::nth_element(scored, scored + keep, scored + n, nearer);
      n = keep;
    }
    std::copy(scored, scored + n, kept[copy].get() + t * keep);
    counts[copy][t] = n;
    uint8_t none = 0;
    if (winner[t].compare_exchange_strong(none, static_cast<uint8_t>(copy + 1), std::memory_order_acq_rel))
      finished.fetch_add(1, std::memory_order_relaxed);
  }
};

std::shared_ptr<const TaskPlan> plan_tasks(const Matrix& matrix, const Candidates& c) {
  auto plan = std::make_shared<TaskPlan>();
  if (c.none) return plan;
  constexpr size_t kTasksPerBlock = kBlockRows / kTaskRows;
  // With key tests, the tasks worth running, and at most how many candidates they hold.
  const bool by_list = plan->by_list = !c.rows && !c.tests.empty();
  std::vector<Span>& spans = plan->spans;
  size_t& most = plan->most;
  most = c.rows ? c.rows->size() : matrix.live_rows;
  if (by_list) {
    most = 0;
    const auto clustered = std::find_if(c.tests.begin(), c.tests.end(), [](const KeyTest& t) {
      return t.op == Predicate::Op::In && t.slot == kClusterSlot;
    });
    if (clustered != c.tests.end()) {
      // A test of In on the cluster column: only the runs of its values are scanned, found
      // in the matrix's list of runs, block by block (a value named twice counts once).
      std::vector<uint32_t> ids = clustered->ids;
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      std::vector<ClusterRun> runs;
      for (const uint32_t id : ids) {
        const auto [first, last] = matrix.runs_of(id);
        runs.insert(runs.end(), first, last);
      }
      std::sort(runs.begin(), runs.end(), [](const ClusterRun& a, const ClusterRun& b) {
        return a.block != b.block ? a.block < b.block : a.first < b.first;
      });
      const bool alone = c.tests.size() == 1;
      size_t block_seen = SIZE_MAX;
      bool block_passes = false;
      for (const ClusterRun& run : runs) {
        if (run.block != block_seen) {
          block_seen = run.block;
          block_passes = true;
          if (!alone) {
            const size_t passing = passing_bound(*matrix.blocks[run.block], c.tests);
            block_passes = passing > 0;
            most += passing;
          }
        }
        if (!block_passes) continue;
        if (alone) most += run.live;
        add_spans(spans, run.block, run.first, run.last);
      }
    } else {
      for (size_t b = 0; b < matrix.blocks.size(); ++b) {
        const MatrixBlock* block = matrix.blocks[b].get();
        const size_t passing = block ? passing_bound(*block, c.tests) : 0;
        if (passing == 0) continue;
        most += passing;
        add_spans(spans, static_cast<uint32_t>(b), 0, block->rows);
      }
    }
  }
  if (by_list) split_tail(spans, pool::width());
  plan->tasks = c.rows ? (c.rows->size() + kTaskRows - 1) / kTaskRows
                       : (by_list ? spans.size() : matrix.blocks.size() * kTasksPerBlock);
  return plan;
}

// The `wanted` nearest candidates within the scorer's maximum distance, nearest first, from
// the few nearest each task of the scan keeps, merged. Tasks this small keep every thread busy
// to the end. The tasks are `plan`'s (made here when none is given); when they hold only a few
// candidates the calling thread scores them itself. Distances and rows are unique pairs, so
// which task kept a hit never changes the result.
//
// When the pool scores, the calling thread, its share taken, hands `early` the rows that
// lie at ranks [skip, wanted) among the hits of the tasks finished so far, nearest first,
// one call per row, while the last tasks run: the rows of the final hits are then mostly
// read already. Each row is handed over once.
//
// `queued`, when given, is called once, before the calling thread scores anything (for a scan on
// the pool: once the pool's threads may have started); when it returns false the scan is called
// off and nothing is handed to `early`.
std::vector<Hit> nearest(const std::shared_ptr<const Matrix>& matrix_ptr, const std::shared_ptr<const Candidates>& c_ptr,
                         std::shared_ptr<const TaskPlan> plan, std::shared_ptr<const Scorer> scorer, size_t wanted,
                         const std::function<void(int64_t)>& early = {}, size_t skip = 0,
                         const std::function<bool()>& queued = {}) {
  const Candidates& c = *c_ptr;
  if (!plan) plan = plan_tasks(*matrix_ptr, c);
  const size_t tasks = plan->tasks;
  if (c.none || wanted == 0 || tasks == 0) {
    if (queued) (void)queued();
    return {};
  }
  auto scan = std::make_shared<Scan>(matrix_ptr, c_ptr, plan, std::move(scorer), wanted);
  std::vector<uint8_t> gathered(tasks);  // the tasks whose hits so_far has taken in
  std::vector<Hit> so_far;               // the nearest `wanted` of the gathered tasks' hits
  if (plan->most <= kScoredAlone) {
    if (queued && !queued()) return {};
    for (size_t t = 0; t < tasks; ++t) scan->run(t, 0);
  } else {
    size_t rank = skip;  // the next rank of so_far to look at
    std::unordered_set<int64_t> handed;
    const std::function<bool()> meanwhile = [&] {
      if (!early || scan->called_off.load(std::memory_order_relaxed)) return false;
      bool grew = false;
      for (size_t t = 0; t < tasks; ++t) {
        if (gathered[t] || !scan->is_finished(t)) continue;
        gathered[t] = 1;
        const std::span<const Hit> hits = scan->hits_of(t);
        so_far.insert(so_far.end(), hits.begin(), hits.end());
        grew = true;
      }
      if (grew) {
        const size_t best = std::min(wanted, so_far.size());
        std::partial_sort(so_far.begin(), so_far.begin() + static_cast<ptrdiff_t>(best), so_far.end(), nearer);
        so_far.resize(best);
        rank = skip;
      }
      for (; rank < so_far.size(); ++rank) {
        if (!handed.insert(so_far[rank].row).second) continue;
        early(so_far[rank].row);
        return true;
      }
      return grew;
    };
    // Once a quarter of the tasks have finished, the calling thread also reads, between two
    // of its tasks, the rows handed over so far (up to 16, so that a search for many hits
    // still scans): the scan is bound by memory, which the other threads keep busy, while
    // reading the rows after it would be all the calling thread's own time. (Reading one row
    // between two tasks fell behind: about half of the final rows were still read after the
    // scan, 12 µs each. From half way on, the reads of a scan of a tenth of 100,000 rows
    // still ended 50-190 µs after its last task: the calling thread reads rows one after the
    // other, 10-25 µs each while the scan takes the memory's time, and its own task running at
    // the half-way mark made it start late. A few more rows are read for nothing, but while
    // the scan runs.) Only the calling thread, inside this call, uses `meanwhile`; a late copy
    // runs on a pool thread.
    const std::thread::id caller = std::this_thread::get_id();
    auto task = std::make_shared<const std::function<void(size_t, int)>>([scan, caller, &meanwhile](size_t t, int copy) {
      scan->run(t, copy);
      if (copy == 0 && std::this_thread::get_id() == caller &&
          scan->finished.load(std::memory_order_relaxed) * 4 >= scan->tasks)
        for (int turn = 0; turn < 16 && meanwhile(); ++turn) {
        }
    });
    std::function<void()> on_queued;
    if (queued) on_queued = [&] {
      if (!queued()) scan->called_off.store(true, std::memory_order_relaxed);
    };
    pool::parallel_for_twice(tasks, std::move(task), meanwhile, on_queued);
    if (scan->called_off.load(std::memory_order_relaxed)) return {};
  }
  // The nearest of the tasks gathered while the scan ran and the hits of the others, from the
  // copy that finished first (a late copy may still be writing its own array). A hit of a
  // gathered task left out of so_far has `wanted` nearer ones in it.
  std::vector<Hit> all = std::move(so_far);
  for (size_t t = 0; t < tasks; ++t) {
    if (gathered[t]) continue;
    const std::span<const Hit> hits = scan->hits_of(t);
    all.insert(all.end(), hits.begin(), hits.end());
  }
  const size_t best = std::min(wanted, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(best), all.end(), nearer);
  all.resize(best);
  return all;
}

// The layout of a table's vectors: blocks of rows (vector_blocks and vector_data), or the
// one row per vector of the tables made before (vectors).
enum class VectorLayout { Blocks, Rows, Neither };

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

// The folder whose recovery folder keeps the copies of a table's files, and the files' path
// from it: the project of a store inside one, else the store directory itself.
std::pair<std::string, std::string> recovery_root(const std::string& directory, std::string_view name) {
  constexpr std::string_view kWorkspace = "/.fablewick-workspace/";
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

}  // namespace

DataError storage_unavailable(std::string_view operation, std::string message, bool retryable) {
  json::Object details;
  details.insert("operation", json::Value(operation));
  details.insert("retryable", json::Value(retryable));
  return DataError(codes::kStorageUnavailable, std::move(message), json::Value(std::move(details)));
}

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

struct Table::State {
  std::string directory;
  std::string name;
  FileIdentity identity;
  TableKey key;
  uint32_t dim = 0;
  sqlite::Connection db;
  std::shared_ptr<const Matrix> matrix;  // the last matrix used, kept for the next search
  // The last source listing and the table version and query it was read for: every write
  // moves the version on, so an equal version lists the same rows.
  struct Sources {
    TableKey key;
    uint64_t version = 0;
    std::string sql;
    std::vector<SqlValue> values;
    std::vector<std::pair<SqlValue, SqlValue>> rows;
  };
  std::optional<Sources> sources;
  // The candidates and tasks of the last searches, each with the matrix and filter it was
  // made for: they depend on nothing else, so the next search with the same filter on the
  // same matrix takes them as they are. A few filters, the newest last (a caller's searches
  // often take turns between a few).
  struct Planned {
    std::weak_ptr<const Matrix> matrix;
    const Matrix* made_for = nullptr;
    std::optional<Predicate> where;
    std::shared_ptr<const Candidates> candidates;
    std::shared_ptr<const TaskPlan> plan;
  };
  static constexpr size_t kPlansKept = 4;
  std::vector<Planned> planned;

  // The end of the last search's read transaction, left so that the search returns as soon
  // as its rows are read (what the transaction read is the answer already, and ending it
  // changes none of it). Whoever claims it first ends it: a pool thread once it stops
  // watching for jobs (within about a millisecond), or the next call on this table, which
  // waits for one already ending. A next search comes sooner in a burst, and ends it while
  // the pool's threads take their first tasks. The connection is used by one thread at a
  // time: every call on the table settles it first.
  struct PendingEnd {
    std::atomic<int> stage{0};  // 0 handed over, 1 ending, 2 ended
    pid_t pid = ::getpid();
    std::optional<sqlite::Statement> fetch;
    std::optional<sqlite::Transaction> tx;
    bool claim() {
      int handed = 0;
      return stage.compare_exchange_strong(handed, 1, std::memory_order_acq_rel);
    }
    // A failed COMMIT of a read transaction leaves it rolled back (Transaction::commit), and
    // the rows it read stay right: nothing to report.
    void end() {
      fetch.reset();
      if (tx) (void)tx->commit();
      tx.reset();
      stage.store(2, std::memory_order_release);
    }
  };
  std::shared_ptr<PendingEnd> pending_end;

  // Set while the merge's large cache is kept after a bulk merge.
  bool merge_cache = false;

  // Ends the last search's read transaction and gives back the cache a bulk merge kept.
  void settle() {
    end_pending();
    if (merge_cache) {
      // The cache size is the connection's own memory, no part of the data: nothing to report.
      (void)db.exec(kCacheSizePragma);
      merge_cache = false;
    }
  }
  void end_pending() {
    if (!pending_end) return;
    if (pending_end->claim()) {
      pending_end->end();
    } else if (pending_end->pid == ::getpid()) {
      while (pending_end->stage.load(std::memory_order_acquire) != 2) std::this_thread::yield();
    }
    // (In a forked child, a transaction the parent's thread was ending is left alone.)
    pending_end.reset();
  }
  ~State() { settle(); }

  // The candidates and tasks made for this matrix and filter, if kept.
  const Planned* planned_for(const std::shared_ptr<const Matrix>& m, const std::optional<Predicate>& where) const {
    for (const Planned& p : planned) {
      if (p.made_for != m.get() || p.matrix.expired() || p.where.has_value() != where.has_value()) continue;
      if (!where || same_predicate(*p.where, *where)) return &p;
    }
    return nullptr;
  }
  void keep_plan(const std::shared_ptr<const Matrix>& m, const std::optional<Predicate>& where,
                 std::shared_ptr<const Candidates> candidates, std::shared_ptr<const TaskPlan> plan) {
    // Those of other matrices are of no more use.
    std::erase_if(planned, [&](const Planned& p) { return p.made_for != m.get() || p.matrix.expired(); });
    if (planned.size() >= kPlansKept) planned.erase(planned.begin());
    planned.push_back(Planned{m, m.get(), where, std::move(candidates), std::move(plan)});
  }
};

Table::Table(std::unique_ptr<State> state) : s_(std::move(state)) {}
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

const FileIdentity& Table::identity() const { return s_->identity; }

bool Table::connected() const { return static_cast<bool>(s_->db); }

Result<std::optional<Table>> Table::open(const std::string& directory, std::string_view name) {
  if (!is_table_name(name)) return fail(input_invalid_error());
  const std::string path = directory + "/" + table_folder_name(name);
  auto present = file_write::probe_identity(path);
  if (!present) return storage("open_table", present.error());
  if (!*present) return std::optional<Table>{};
  auto folder = open_folder(path);
  if (!folder) {
    auto again = file_write::probe_identity(path);
    if (again && !*again) return std::optional<Table>{};
    return storage("open_table", folder.error());
  }
  struct stat st;
  if (::fstat(folder->get(), &st) != 0) return storage_errno("open_table", errno);
  auto state = std::make_unique<State>();
  state->directory = directory;
  state->name = std::string(name);
  state->identity = FileIdentity::from_stat(st);
  auto db = open_database_in(path, folder->get(), kOpenFlags, "open_table");
  if (!db) return std::unexpected(std::move(db).error());
  if (auto t = db->set_busy_timeout(kBusyTimeoutMs); !t) return storage("open_table", t.error());
  if (auto p = db->exec(std::string(kSynchronousPragma) + " " + kCacheSizePragma); !p) return storage("open_table", p.error());
  if (auto f = register_functions(*db); !f) return storage("open_table", f.error());
  auto q = db->prepare("SELECT dim, created FROM meta");
  // SQLITE_ERROR from the prepare: the schema SQLite read has no such table.
  if (!q) return q.error().primary_code() == SQLITE_ERROR ? damaged_table("open_table", q.error().message)
                                                          : storage("open_table", q.error());
  auto step = q->step();
  if (!step) return storage("open_table", step.error());
  if (!*step) return damaged_table("open_table", "the table has no meta row");
  state->dim = static_cast<uint32_t>(sqlite3_column_int64(q->get(), 0));
  state->key = TableKey{state->identity.device, state->identity.inode, sqlite3_column_int64(q->get(), 1)};
  q = sqlite::Statement();
  auto layout = vector_layout(*db);
  if (!layout) return storage("open_table", layout.error());
  if (*layout == VectorLayout::Neither) return damaged_table("open_table", "the table has no vectors");
  if (*layout == VectorLayout::Rows) TRY(migrate_to_blocks(*db, folder->get(), directory, name, state->dim));
  state->db = std::move(*db);
  return std::optional<Table>(Table(std::move(state)));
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

Result<TableMeta> Table::meta() {
  // A check between two bulk merges reads the version: the merge cache stays for the next.
  s_->end_pending();
  auto m = read_meta(s_->db);
  if (!m) return storage("read_schema", m.error());
  return *m;
}

Result<uint64_t> Table::version() { return TRY(meta()).version; }

Result<uint64_t> Table::count(const std::optional<Predicate>& where, std::string_view operation) {
  s_->end_pending();
  auto n = count_where(s_->db, where);
  if (!n) return storage(operation, n.error());
  return *n;
}

namespace {

// The stored row of an id, as the merge compares it: its row number, the stored columns and
// its vector bytes (none when the row has no vector).
struct StoredForMerge {
  int64_t row = 0;
  std::array<SqlValue, kColumnCount> cells;
  std::optional<SqlBlob> vector;
};

std::string stored_for_merge_sql() {
  std::string sql = "SELECT c.row";
  for (int c : kStoredColumns) sql += ", c." + std::string(column_name(c));
  return sql + " FROM chunks c WHERE c.id = ?1";
}

sqlite::SqlResult<std::optional<StoredForMerge>> stored_for_merge(sqlite::Connection& db, SlotReader& vectors,
                                                                  const SqlValue& id) {
  static const std::string sql = stored_for_merge_sql();
  auto q = db.prepare(sql);
  if (!q) return std::unexpected(q.error());
  if (auto b = sqlite::bind_values(*q, {id}); !b) return std::unexpected(b.error());
  auto step = q->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::optional<StoredForMerge>();
  StoredForMerge out;
  out.row = sqlite3_column_int64(q->get(), 0);
  int at = 1;
  for (int c : kStoredColumns) out.cells[c] = q->column_value(at++);
  q = sqlite::Statement();
  auto vector = vectors.read(out.row);
  if (!vector) return std::unexpected(vector.error());
  out.vector = std::move(*vector);
  return std::optional<StoredForMerge>(std::move(out));
}

// How one merge writes its rows. A row whose id is stored is updated in place, in the
// columns that differ only (with the row's version), so the indexes of unchanged columns
// are not rewritten; a vector equal byte for byte to the stored one keeps its blob, and only
// its version (and norm) is set. The end state is the same as replacing every column.
struct MergeWriter {
  sqlite::Connection& db;
  uint32_t dim;
  uint64_t next;
  bool vectors_kept = true;  // every row so far replaced a stored row and kept its vector
  // The stored vectors compared, and the vectors written once every row is in.
  SlotReader stored_vectors{db, dim};
  BlockWriter blocks{db, dim};
  // The rows' values are bound where they are (the merged rows outlive every step), not
  // copied; the statements' bindings are cleared when they are released.
  const SqlValue version{static_cast<int64_t>(next)};

  sqlite::SqlResult<void> put(const Row& row) {
    // Table::merge checked every row's vector bytes before the first put.
    const std::span<const uint8_t> blob = *row_vector_bytes(row);
    const float* v = reinterpret_cast<const float*>(blob.data());
    const double norm = std::sqrt(kernels::dot()(v, v, dim));
    // The insert is tried first: a new id is stored by it, and a stored id takes a row number
    // all the same (as every merged row always has, so the numbers of later rows stay as they
    // were) and is then updated in place.
    auto inserted = insert_row(row);
    if (!inserted) return std::unexpected(inserted.error());
    int64_t row_number = 0;
    std::optional<StoredForMerge> stored;
    if (*inserted) {
      row_number = **inserted;
      vectors_kept = false;
    } else {
      auto found = stored_for_merge(db, stored_vectors, row.cells[kId]);
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::unexpected(sqlite::layer_error("the merged row is neither new nor stored"));
      stored = std::move(*found);
      row_number = stored->row;
      if (auto r = update_columns(row, *stored); !r) return r;
    }
    const bool same_vector = stored && stored->vector && std::ranges::equal(*stored->vector, blob);
    if (!same_vector) vectors_kept = false;
    if (same_vector) blocks.keep(row_number, norm);
    else blocks.write(row_number, blob.data(), norm);
    return {};
  }

  // Puts the rows as put() puts each, the new ones inserted by one statement: every row is tried
  // in order, so each takes the row number it would take alone, and a stored id is left as it is
  // by the insert and updated after. One statement for many rows keeps SQLite's cursors on the
  // table and its indexes from row to row, where each single insert opened and positioned them
  // all again (the inserts of a batch of 5,000 rows took half of its time). OR IGNORE, not
  // ON CONFLICT DO NOTHING: a statement of many rows that may abort on a constraint writes
  // every page it changes to a statement journal first; the rows' NOT NULL columns are always
  // set, so the id is the one constraint that can meet a stored row.
  sqlite::SqlResult<void> put_many(std::span<const Row> rows) {
    if (rows.size() < 2) {
      for (const Row& row : rows)
        if (auto r = put(row); !r) return r;
      return {};
    }
    auto q = statement(rows.size() == kRowsPerInsert ? insert_many : insert_rest, many_sql(rows.size()));
    if (!q) return std::unexpected(q.error());
    std::vector<const SqlValue*> bind;
    bind.reserve(rows.size() * (std::size(kStoredColumns) + 1));
    for (const Row& row : rows) {
      bind.push_back(&version);
      for (int c : kStoredColumns) bind.push_back(&row.cells[c]);
    }
    if (auto b = sqlite::bind_borrowed(**q, bind); !b) return std::unexpected(b.error());
    auto step = (*q)->step();
    if (!step) return std::unexpected(step.error());
    const auto inserted = static_cast<size_t>(sqlite3_changes(db.get()));
    const int64_t last = sqlite3_last_insert_rowid(db.get());
    (*q)->reset();
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      const std::span<const uint8_t> blob = *row_vector_bytes(row);
      const float* v = reinterpret_cast<const float*>(blob.data());
      const double norm = std::sqrt(kernels::dot()(v, v, dim));
      std::optional<int64_t> row_number;
      // Every row new: they took the numbers up to the last, in order. None new (a merge over
      // stored rows, as a re-sync's): each is a stored row, with no lookup.
      if (inserted == rows.size()) row_number = last - static_cast<int64_t>(rows.size() - 1 - i);
      else if (inserted == 0) row_number = std::nullopt;
      else if (auto found = written_row(row.cells[kId]); !found) return std::unexpected(found.error());
      else row_number = *found;
      if (row_number) {
        vectors_kept = false;
        blocks.write(*row_number, blob.data(), norm);
        continue;
      }
      auto found = stored_for_merge(db, stored_vectors, row.cells[kId]);
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::unexpected(sqlite::layer_error("the merged row is neither new nor stored"));
      if (auto r = update_columns(row, **found); !r) return r;
      const bool same_vector = (*found)->vector && std::ranges::equal(*(*found)->vector, blob);
      if (!same_vector) vectors_kept = false;
      if (same_vector) blocks.keep((*found)->row, norm);
      else blocks.write((*found)->row, blob.data(), norm);
    }
    return {};
  }

  // The number of the row with this id when this merge inserted it (ids are unique in a
  // merge, so a row of this version is the one just inserted), none when it is a stored row.
  sqlite::SqlResult<std::optional<int64_t>> written_row(const SqlValue& id) {
    auto q = statement(find_written, "SELECT row FROM chunks WHERE id = ?1 AND version = ?2");
    if (!q) return std::unexpected(q.error());
    const SqlValue* bind[] = {&id, &version};
    if (auto b = sqlite::bind_borrowed(**q, bind); !b) return std::unexpected(b.error());
    auto step = (*q)->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<int64_t>();
    return std::optional<int64_t>(sqlite3_column_int64((*q)->get(), 0));
  }

  static constexpr size_t kRowsPerInsert = 128;
  static std::string many_sql(size_t rows) {
    std::string sql = "INSERT OR IGNORE INTO chunks(version";
    for (int c : kStoredColumns) {
      sql += ", ";
      sql += column_name(c);
    }
    sql += ") VALUES ";
    std::string tuple = "(?";
    for (size_t i = 0; i < std::size(kStoredColumns); ++i) tuple += ", ?";
    tuple += ")";
    for (size_t i = 0; i < rows; ++i) sql += (i ? ", " : "") + tuple;
    return sql;
  }
  std::optional<sqlite::Statement> insert_many{}, insert_rest{}, find_written{};

  // Writes the vectors of every row put, block by block.
  sqlite::SqlResult<void> finish() {
    stored_vectors.close();
    return blocks.apply(static_cast<int64_t>(next));
  }

  // The statements used for every row, prepared once per merge and reset before each use;
  // released before the commit. None of them may need SQLite's statement journal: a RETURNING
  // clause, or a REPLACE on a table with an index, makes every row copy each page it touches to
  // a temporary file first, which cost more than writing the row. Any failed row rolls the whole
  // merge back, so that per-statement undo would never be used.
  std::optional<sqlite::Statement> insert{};
  sqlite::SqlResult<sqlite::Statement*> statement(std::optional<sqlite::Statement>& held, const std::string& sql) {
    if (held) {
      held->reset();
      return &*held;
    }
    auto q = db.prepare(sql);
    if (!q) return std::unexpected(q.error());
    held.emplace(std::move(*q));
    return &*held;
  }
  void release() {
    insert.reset();
    insert_many.reset();
    insert_rest.reset();
    find_written.reset();
    stored_vectors.close();
  }

  sqlite::SqlResult<void> update_columns(const Row& row, const StoredForMerge& stored) {
    std::string sql = "UPDATE chunks SET version = ?1";
    std::vector<SqlValue> bind{SqlValue(static_cast<int64_t>(next))};
    for (int c : kStoredColumns) {
      if (c == kId || row.cells[c] == stored.cells[c]) continue;
      bind.push_back(row.cells[c]);
      sql += ", " + std::string(column_name(c)) + " = ?" + std::to_string(bind.size());
    }
    bind.emplace_back(stored.row);
    sql += " WHERE row = ?" + std::to_string(bind.size());
    auto q = db.prepare(sql);
    if (!q) return std::unexpected(q.error());
    if (auto b = sqlite::bind_values(*q, std::move(bind)); !b) return std::unexpected(b.error());
    if (auto s = q->step(); !s) return std::unexpected(s.error());
    return {};
  }

  // The new row's number, none when the id is stored.
  sqlite::SqlResult<std::optional<int64_t>> insert_row(const Row& row) {
    static const std::string sql = [] {
      std::string insert = "INSERT INTO chunks(version";
      std::string values = ") VALUES (?";
      for (int c : kStoredColumns) {
        insert += ", ";
        insert += column_name(c);
        values += ", ?";
      }
      return insert + values + ") ON CONFLICT(id) DO NOTHING";
    }();
    auto q = statement(insert, sql);
    if (!q) return std::unexpected(q.error());
    std::array<const SqlValue*, std::size(kStoredColumns) + 1> bind;
    bind[0] = &version;
    for (size_t i = 0; i < std::size(kStoredColumns); ++i) bind[i + 1] = &row.cells[kStoredColumns[i]];
    if (auto b = sqlite::bind_borrowed(**q, bind); !b) return std::unexpected(b.error());
    auto step = (*q)->step();
    if (!step) return std::unexpected(step.error());
    if (sqlite3_changes(db.get()) == 0) return std::optional<int64_t>();
    return std::optional<int64_t>(sqlite3_last_insert_rowid(db.get()));
  }
};

}  // namespace

namespace {

// A large commit leaves the log file as large as the commit: SQLite copies the log into the
// database right after it (its checkpoint at commit) but keeps the file, at its size, for the
// next writes, and a store filled in batches of thousands of rows kept tens of megabytes of log
// beside it for good. After a commit of more than this many vector bytes the log is cut to
// nothing, when no reader of another connection still reads it (this waits for none: the log
// is then cut by a later large commit).
constexpr size_t kLogKeptBytes = size_t{8} << 20;

void shrink_log(sqlite::Connection& db) {
  sqlite3_busy_timeout(db.get(), 0);
  (void)sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
}

// The journal a write runs under. A table rests in WAL: a reader of another connection never
// waits for a writer, and a merge that keeps every vector may commit without a flush of its
// own. But WAL writes every page twice, to the log and again when the checkpoint copies it into
// the database. A merge of at least kBulkVectorBytes of vectors (most of its pages new blocks
// appended past the end of the file) runs under a rollback journal instead, which copies aside
// only the pages that existed before the write, so the appended blocks are written once.
// Either journal keeps a commit whole across a kill or a power loss (synchronous FULL); the
// journal kept between commits is truncated at each commit, so it holds nothing at rest.
//
// Leaving WAL needs every other connection to the table closed (each holds the file shared while
// it is in WAL), and SQLite refuses at once otherwise: the merge then runs in WAL as before.
// Back in a rollback journal, readers of other connections wait out a commit (the busy timeout),
// as they find the file's journal mode at their next read. The next write that is not bulk
// brings the table back to WAL; one that cannot (its readers held on past the busy timeout)
// runs flushed under the rollback journal. A new table is made under the rollback journal
// (DELETE, which leaves no file beside the database): its first write finds it there as after
// a bulk merge. The mode is the file's and SQLite's own to switch:
// a switch killed half way leaves the old mode or the new one, never a lost commit.
constexpr size_t kBulkVectorBytes = kLogKeptBytes;

std::optional<std::string> journal_mode(sqlite::Connection& db) {
  auto q = db.prepare("PRAGMA journal_mode");
  if (!q) return std::nullopt;
  auto step = q->step();
  if (!step || !*step) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(q->get(), 0);
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}

// Sets the journal for the next write: the rollback journal for a bulk merge, else WAL. A
// refused switch leaves the mode as it was, under which the write is as safe, only slower.
void choose_journal(sqlite::Connection& db, bool bulk) {
  const auto mode = journal_mode(db);
  if (!mode) return;
  const bool wal = sqlite3_stricmp(mode->c_str(), "wal") == 0;
  if (bulk) {
    if (sqlite3_stricmp(mode->c_str(), "truncate") == 0) return;
    FABLEWICK_FAILPOINT("vector_store.journal.rollback");
    // Without waiting: in WAL, another connection holds the file until it closes.
    if (wal) sqlite3_busy_timeout(db.get(), 0);
    (void)db.exec("PRAGMA journal_mode=TRUNCATE");
    if (wal) sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    return;
  }
  if (wal) return;
  FABLEWICK_FAILPOINT("vector_store.journal.log");
  // The journal file goes first: a switch from TRUNCATE straight to WAL leaves it in the folder.
  (void)db.exec("PRAGMA journal_mode=DELETE; PRAGMA journal_mode=WAL;");
}

}  // namespace

Result<uint64_t> Table::merge(std::span<const Row> rows, const std::optional<Predicate>& delete_where,
                              MergeFlush flush) {
  constexpr std::string_view op = "upsert_chunks";
  s_->end_pending();
  for (const Row& row : rows) {
    const auto blob = row_vector_bytes(row);
    if (!blob || blob->size() != static_cast<size_t>(s_->dim) * sizeof(float)) return fail(input_invalid_error());
  }
  remove_leftovers_in(s_->directory);
  sqlite::Connection& db = s_->db;
  const bool bulk = rows.size() * s_->dim * sizeof(float) >= kBulkVectorBytes;
  choose_journal(db, bulk);
  // A host loading a store sends bulk merges one after the other: the cache of one is kept for
  // the next, whose pages then reuse its memory instead of taking new pages from the system
  // (a batch of 5,000 rows of 1,024 dimensions faulted in some 60 MB each time, a tenth of the
  // batch's time). Any other call on the table gives it back first (State::settle).
  struct MergeCache {
    State& s;
    bool keep;
    MergeCache(State& state, bool bulk) : s(state), keep(bulk) {
      if (!s.merge_cache) (void)s.db.exec(kMergeCacheSizePragma);
      s.merge_cache = true;
    }
    ~MergeCache() {
      if (!keep) s.settle();
    }
  } cache{*s_, bulk};
  // Taken before BEGIN (the level cannot change inside a transaction) and given up again when
  // the merge turns out to write more than versions: it then runs again with its flush.
  std::optional<sqlite::UnflushedCommit> relaxed;
  if (flush == MergeFlush::UnflushedWhenVectorsKept) {
    auto begun = sqlite::UnflushedCommit::begin(db);
    if (!begun) return storage(op, begun.error());
    if (begun->relaxed()) relaxed.emplace(std::move(*begun));
  }
  for (;;) {
    auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Immediate);
    if (!tx) return storage(op, tx.error());
    auto meta = read_meta(db);
    if (!meta) return storage(op, meta.error());
    const uint64_t next = meta->version + 1;
    uint64_t matched = 0;
    if (delete_where) {
      auto n = count_where(db, delete_where);
      if (!n) return storage(op, n.error());
      matched = *n;
    }
    if (rows.empty() && matched == 0) return uint64_t{0};  // nothing changes; the guard rolls back
    MergeWriter writer{db, s_->dim, next};
    for (size_t at = 0; at < rows.size(); at += MergeWriter::kRowsPerInsert) {
      const auto group = rows.subspan(at, std::min(MergeWriter::kRowsPerInsert, rows.size() - at));
      if (auto r = writer.put_many(group); !r) return storage(op, r.error());
    }
    if (auto r = writer.finish(); !r) return storage(op, r.error());
    writer.release();
    FABLEWICK_FAILPOINT("vector_store.merge.rows");
    // With no stored row matching before the write, only rows of this version can match now,
    // and those are kept: the removal would find nothing.
    if (delete_where && matched != 0) {
      if (auto r = remove_rows(db, s_->dim, *delete_where, next, next); !r) return storage(op, r.error());
      if (db.changes() != 0) writer.vectors_kept = false;
    }
    if (relaxed && (!writer.vectors_kept || rows.empty())) {
      // Not only versions: this merge keeps its flush.
      if (auto r = tx->rollback(); !r) return storage(op, r.error());
      if (auto r = relaxed->restore(); !r) return storage(op, r.error());
      relaxed.reset();
      continue;
    }
    if (auto r = set_version(db, next); !r) return storage(op, r.error());
    FABLEWICK_FAILPOINT("vector_store.merge.commit");
    if (auto c = tx->commit(); !c) return storage(op, c.error());
    FABLEWICK_FAILPOINT("vector_store.merge.committed");
    if (relaxed) {
      if (auto r = relaxed->restore(); !r) return storage(op, r.error());
    }
    if (bulk) shrink_log(db);  // nothing to cut unless another connection kept it in WAL
    return matched;
  }
}

Result<uint64_t> Table::delete_where(const Predicate& where) {
  constexpr std::string_view op = "delete_chunks";
  s_->settle();
  remove_leftovers_in(s_->directory);
  sqlite::Connection& db = s_->db;
  choose_journal(db, false);
  auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Immediate);
  if (!tx) return storage(op, tx.error());
  auto n = count_where(db, where);
  if (!n) return storage(op, n.error());
  if (*n == 0) return uint64_t{0};  // nothing to write; the guard rolls back
  auto meta = read_meta(db);
  if (!meta) return storage(op, meta.error());
  const uint64_t next = meta->version + 1;
  if (auto r = remove_rows(db, s_->dim, where, next, std::nullopt); !r) return storage(op, r.error());
  if (auto r = set_version(db, next); !r) return storage(op, r.error());
  FABLEWICK_FAILPOINT("vector_store.delete.commit");
  if (auto c = tx->commit(); !c) return storage(op, c.error());
  return *n;
}

namespace {

sqlite::SqlResult<std::vector<StoredRow>> list_rows(sqlite::Connection& db, uint32_t dim,
                                                    const std::optional<Predicate>& where, size_t limit, size_t offset,
                                                    bool include_vectors) {
  std::string sql = record_select(include_vectors);
  std::vector<SqlValue> values;
  if (where) {
    SqlCondition c = predicate_sql(*where);
    sql += " WHERE " + c.sql;
    values = std::move(c.values);
  }
  sql += " ORDER BY c.row LIMIT ? OFFSET ?";
  values.emplace_back(static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
  values.emplace_back(static_cast<int64_t>(std::min<size_t>(offset, INT64_MAX)));
  auto q = db.prepare(sql);
  if (!q) return std::unexpected(q.error());
  if (auto b = sqlite::bind_values(*q, std::move(values)); !b) return std::unexpected(b.error());
  SlotReader vectors(db, dim);
  return sqlite::collect_rows(*q, [&](const sqlite::Statement& s) -> sqlite::SqlResult<StoredRow> {
    return read_record(s, include_vectors ? &vectors : nullptr);
  });
}

}  // namespace

Result<std::vector<StoredRow>> Table::list(const std::optional<Predicate>& where, size_t limit, size_t offset,
                                           bool include_vectors) {
  constexpr std::string_view op = "list_chunks";
  s_->settle();
  auto rows = list_rows(s_->db, s_->dim, where, limit, offset, include_vectors);
  if (!rows) return storage(op, rows.error());
  return std::move(*rows);
}

Result<Table::VersionedRows> Table::list_at_version(const std::optional<Predicate>& where, size_t limit,
                                                    size_t offset, bool include_vectors,
                                                    std::optional<uint64_t> unless_version) {
  constexpr std::string_view op = "list_chunks";
  s_->settle();
  auto tx = sqlite::Transaction::begin(s_->db, sqlite::Transaction::Mode::Deferred);
  if (!tx) return storage(op, tx.error());
  auto meta = read_meta(s_->db);
  if (!meta) return storage(op, meta.error());
  VersionedRows out;
  out.version = meta->version;
  if (unless_version != meta->version) {
    auto rows = list_rows(s_->db, s_->dim, where, limit, offset, include_vectors);
    if (!rows) return storage(op, rows.error());
    out.rows = std::move(*rows);
  }
  if (auto c = tx->commit(); !c) return storage(op, c.error());
  return out;
}

Result<std::vector<std::pair<SqlValue, SqlValue>>> Table::list_sources(const std::optional<Predicate>& where) {
  constexpr std::string_view op = "list_chunks";
  s_->settle();
  std::string sql = "SELECT c." + std::string(column_name(kSourceId)) + ", c." +
                    std::string(column_name(kSourceVersionId)) + " FROM chunks c";
  std::vector<SqlValue> values;
  if (where) {
    SqlCondition c = predicate_sql(*where);
    sql += " WHERE " + c.sql;
    values = std::move(c.values);
  }
  sql += " ORDER BY c.row";
  // The listing reads a page of every chunk row; one read transaction ties it to the version
  // it is kept for, and an unchanged table answers from the listing kept.
  auto tx = sqlite::Transaction::begin(s_->db, sqlite::Transaction::Mode::Deferred);
  if (!tx) return storage(op, tx.error());
  auto meta = read_meta(s_->db);
  if (!meta) return storage(op, meta.error());
  const std::optional<State::Sources>& kept = s_->sources;
  if (kept && kept->key == s_->key && kept->version == meta->version && kept->sql == sql && kept->values == values) {
    if (auto c = tx->commit(); !c) return storage(op, c.error());
    return kept->rows;
  }
  s_->sources.reset();
  auto q = s_->db.prepare(sql);
  if (!q) return storage(op, q.error());
  if (auto b = sqlite::bind_values(*q, values); !b) return storage(op, b.error());
  auto rows = sqlite::collect_rows(*q, [](const sqlite::Statement& s) -> sqlite::SqlResult<std::pair<SqlValue, SqlValue>> {
    return std::pair<SqlValue, SqlValue>(s.column_value(0), s.column_value(1));
  });
  if (!rows) return storage(op, rows.error());
  if (auto c = tx->commit(); !c) return storage(op, c.error());
  s_->sources = State::Sources{s_->key, meta->version, std::move(sql), std::move(values), *rows};
  return std::move(*rows);
}

Result<std::vector<StoredRow>> Table::search(std::span<const float> query, size_t limit, size_t offset,
                                             std::optional<float> max_distance, const std::optional<Predicate>& where) {
  constexpr std::string_view op = "search_chunks";
  const uint32_t dim = s_->dim;
  if (query.size() != dim) return fail(input_invalid_error());
  const auto dot = kernels::dot();
  const double query_norm = std::sqrt(dot(query.data(), query.data(), dim));
  if (!(query_norm > 0) || !std::isfinite(query_norm)) return fail(input_invalid_error());
  sqlite::Connection& db = s_->db;
  // The matrix last seen, when the pool scores and the filter needs no SQL (or the last search
  // selected its rows on this matrix): the scan starts on it at once, and the read transaction
  // begins while the pool's threads take their first tasks; the scan counts only when that
  // transaction sees the matrix's version (almost always: the table rarely changes between two
  // searches).
  const std::shared_ptr<const Matrix> last = s_->matrix && s_->matrix->key == s_->key ? s_->matrix : nullptr;
  const bool on_last = limit > 0 && last && last->live_rows > kScoredAlone;
  std::shared_ptr<const Candidates> guessed;
  std::shared_ptr<const TaskPlan> guessed_plan;
  if (const State::Planned* planned = on_last ? s_->planned_for(last, where) : nullptr) {
    guessed = planned->candidates;
    guessed_plan = planned->plan;
  }
  // The pool's threads take far longer to get a core than the read transaction, the
  // candidates and the list of tasks take: when the table last seen is large enough for the
  // pool to score it (and the tasks kept from the last search hold enough rows), they are woken
  // now (threads still watching for a job are only told to keep watching). A filter that
  // leaves only a few rows wakes them for nothing; they go back to sleep soon.
  const bool woken = guessed_plan ? guessed_plan->most > kScoredAlone
                                  : limit > 0 && s_->matrix && s_->matrix->live_rows > kScoredAlone;
  if (woken) pool::wake_ahead();
  if (on_last && !guessed) {
    if (auto keys = key_candidates(*last, where)) {
      guessed = std::make_shared<const Candidates>(std::move(*keys));
      guessed_plan = plan_tasks(*last, *guessed);
      s_->keep_plan(last, where, guessed, guessed_plan);
    }
  }

  std::optional<sqlite::Transaction> tx;
  std::optional<DataError> failure;
  // Begins the read transaction and reads the table's version.
  auto begin_read = [&]() -> std::optional<uint64_t> {
    tx.reset();
    // Ends the last search's transaction if no pool thread has yet (in a search on the last
    // matrix: while the pool's threads take their first tasks).
    s_->settle();
    auto begun = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Deferred);
    if (!begun) {
      failure = storage(op, begun.error()).error();
      return std::nullopt;
    }
    tx.emplace(std::move(*begun));
    auto meta = read_version(db);
    if (!meta) {
      failure = storage(op, meta.error()).error();
      return std::nullopt;
    }
    if (meta->second != dim) {
      failure = storage(op, sqlite::layer_error("the table's dimension changed")).error();
      return std::nullopt;
    }
    return meta->first;
  };
  const auto scorer = std::make_shared<const Scorer>(
      Scorer{std::vector<double>(query.begin(), query.end()), query_norm, dim, max_distance});
  const size_t asked = offset + std::min(limit, SIZE_MAX - offset);
  std::optional<sqlite::Statement> fetch;
  auto prepare_fetch = [&] {
    auto prepared = db.prepare(record_select(false) + " WHERE c.row = ?");
    if (!prepared) {
      failure = storage(op, prepared.error()).error();
      return false;
    }
    fetch.emplace(std::move(*prepared));
    return true;
  };
  auto read_row = [&](int64_t number) -> sqlite::SqlResult<StoredRow> {
    fetch->reset();
    if (auto b = sqlite::bind_values(*fetch, {SqlValue(number)}); !b) return std::unexpected(b.error());
    auto step = fetch->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::unexpected(sqlite::layer_error("a row of the search vanished"));
    return read_record(*fetch, nullptr);
  };
  // Rows of likely hits read while the scan ends, in this same transaction (a failure here
  // is met again, and reported, when the row is read below).
  std::vector<std::pair<int64_t, StoredRow>> read_early;
  auto early = [&](int64_t number) {
    if (read_early.empty()) read_early.reserve(std::min<size_t>(asked, 64));
    if (auto row = read_row(number)) read_early.emplace_back(number, std::move(*row));
  };

  std::vector<Hit> hits;
  bool scanned = false;
  if (guessed) {
    hits = nearest(last, guessed, guessed_plan, scorer, asked, early, offset, [&] {
      const std::optional<uint64_t> version = begin_read();
      scanned = version == last->version && prepare_fetch();
      return scanned;
    });
    if (failure) return std::unexpected(std::move(*failure));
  }
  if (!scanned) {
    // One read transaction: the version, its matrix, the candidates and the rows all belong to
    // the same commit. A matrix this process already built for a newer commit means the
    // transaction started too early; it starts again.
    std::shared_ptr<const Matrix> matrix;
    for (int attempt = 0; !matrix; ++attempt) {
      const std::optional<uint64_t> version = begin_read();
      if (!version) return std::unexpected(std::move(*failure));
      if (s_->matrix && s_->matrix->key == s_->key && s_->matrix->version == *version) {
        matrix = s_->matrix;
        break;
      }
      auto acquired = acquire_matrix(db, s_->key, *version, dim);
      if (!acquired) return storage(op, acquired.error());
      matrix = *acquired;
      if (!matrix && attempt > 1000) return storage(op, sqlite::layer_error("the table kept changing"));
    }
    s_->matrix = matrix;

    // A filter through SQL selects the same rows for the same version, so the rows of the
    // last search with this filter on this matrix still hold.
    std::shared_ptr<const Candidates> shared_candidates;
    std::shared_ptr<const TaskPlan> plan;
    if (const State::Planned* planned = s_->planned_for(matrix, where)) {
      shared_candidates = planned->candidates;
      plan = planned->plan;
    } else {
      auto selected = select_candidates(db, *matrix, where);
      if (!selected) return storage(op, selected.error());
      shared_candidates = std::make_shared<const Candidates>(std::move(*selected));
      plan = plan_tasks(*matrix, *shared_candidates);
      s_->keep_plan(matrix, where, shared_candidates, plan);
    }
    const Candidates& candidates = *shared_candidates;
    // Not woken above (the first search of this table), or woken before a selection through
    // SQL that may have outlasted their wait: they are woken now, while the tasks are listed.
    if ((!woken || candidates.rows) && limit > 0 && !candidates.none &&
        (candidates.rows ? candidates.rows->size() : matrix->live_rows) > kScoredAlone)
      pool::wake_ahead();
    if (limit == 0 || (offset > 0 && offset >= candidate_count(*matrix, candidates))) {
      if (auto c = tx->commit(); !c) return storage(op, c.error());
      return std::vector<StoredRow>{};
    }
    if (!prepare_fetch()) return std::unexpected(std::move(*failure));
    hits = nearest(matrix, shared_candidates, plan, scorer, asked, early, offset);
  }

  // The rows read early, found by row number through a sorted list of their places (a row
  // is some twenty cells: each is moved once, into the answer).
  std::vector<std::pair<int64_t, size_t>> early_at;
  early_at.reserve(read_early.size());
  for (size_t i = 0; i < read_early.size(); ++i) early_at.emplace_back(read_early[i].first, i);
  std::sort(early_at.begin(), early_at.end());
  std::vector<StoredRow> out;
  out.reserve(hits.size() > offset ? hits.size() - offset : 0);
  for (size_t i = offset; i < hits.size(); ++i) {
    auto found = std::lower_bound(early_at.begin(), early_at.end(), std::pair<int64_t, size_t>{hits[i].row, 0});
    if (found != early_at.end() && found->first == hits[i].row) {
      out.push_back(std::move(read_early[found->second].second));
    } else {
      auto read = read_row(hits[i].row);
      if (!read) return storage(op, read.error());
      out.push_back(std::move(*read));
    }
    out.back().distance = hits[i].distance;
  }
  // With threads of the pool watching for work (they just scanned), the end is left to one
  // of them or to the next call; otherwise it ends here.
  if (pool::watching()) {
    auto pending = std::make_shared<State::PendingEnd>();
    pending->fetch = std::move(fetch);
    pending->tx.emplace(std::move(*tx));
    s_->pending_end = pending;
    if (pool::run_when_idle([pending] {
          if (pending->claim()) pending->end();
        }))
      return out;
    fetch = std::move(pending->fetch);
    tx.emplace(std::move(*pending->tx));
    s_->pending_end.reset();
  }
  fetch.reset();
  if (auto c = tx->commit(); !c) return storage(op, c.error());
  return out;
}

Result<void> Table::optimize(bool erase) {
  constexpr std::string_view op = "optimize_table";
  s_->settle();
  remove_leftovers_in(s_->directory);
  sqlite::Connection& db = s_->db;
  if (erase) {
    FABLEWICK_FAILPOINT("vector_store.optimize.vacuum");
    if (auto e = db.exec("PRAGMA secure_delete=ON; VACUUM; PRAGMA secure_delete=OFF;"); !e) return storage(op, e.error());
  }
  FABLEWICK_FAILPOINT("vector_store.optimize.checkpoint");
  auto q = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!q) return storage(op, q.error());
  auto step = q->step();
  if (!step) return storage(op, step.error());
  // A reader of another connection can hold back the checkpoint; that is not a failure.
  return {};
}

Result<void> check_table(Table& table, const EmbeddingSpace& space, std::optional<uint64_t>& verified_version) {
  const uint64_t version = TRY(table.version());
  if (verified_version == version) return {};
  verified_version.reset();
  TableMeta meta = TRY(table.meta());
  auto schema = schema_from_json(meta.schema_json);
  if (!schema) return fail(storage_unavailable("read_schema", schema.error().message.value_or(schema.error().error_code)));
  const std::optional<int64_t> size = float_vector_size(*schema);
  auto incompatible = [&](std::optional<uint64_t> foreign) {
    json::Object details;
    details.insert("expectedDim", json::Value(static_cast<uint64_t>(space.dim)));
    details.insert("actualDim", size ? json::Value(static_cast<long long>(*size)) : json::Value(nullptr));
    details.insert("expectedModel", json::Value(space.model));
    details.insert("foreignVectorCount", foreign ? json::Value(*foreign) : json::Value(nullptr));
    return fail(DataError(codes::kIndexIncompatible, std::nullopt, json::Value(std::move(details))));
  };
  if (size != static_cast<int64_t>(space.dim) || *schema != chunk_table_schema(space.dim)) return incompatible(std::nullopt);
  const uint64_t foreign = TRY(table.count(Predicate::ne(kEmbeddingModel, space.model), "read_schema"));
  if (foreign > 0) return incompatible(foreign);
  verified_version = version;
  return {};
}

}  // namespace data::vector_store
