// The chunk store's tables: creation and listing, the table check, writes, listings, exact
// search against a plain double-precision reference, and what other processes see.
#include <sched.h>
#include <sys/file.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/failpoint.h"
#include "child_process.h"
#include "store/sqlite_folder_vfs.h"
#include "vector_store/kernels.h"
#include "vector_store/thread_pool.h"
#include "vector_store_support.h"

namespace data::vector_store {
namespace {

namespace fs = std::filesystem;
using testing::record;
using testing::rows_of;

struct Store {
  test::TestTmpDir tmp;
  std::string dir{tmp.path()};

  Table create(uint32_t dim, std::string_view name = "t") {
    auto t = Table::create(dir, name, dim);
    EXPECT_TRUE(t) << (t ? "" : t.error().error_code + " " + t.error().message.value_or(""));
    return std::move(*t);
  }
  Table open(std::string_view name = "t") {
    auto t = Table::open(dir, name);
    EXPECT_TRUE(t && *t);
    return std::move(**t);
  }
  // Runs SQL straight on the table's database, as a foreign writer would.
  void sql(const std::string& statement, std::vector<SqlValue> values = {}, std::string_view name = "t") {
    auto db = sqlite::Connection::open(dir + "/" + table_folder_name(name) + "/table.sqlite", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(sqlite::execute_with_values(*db, statement, std::move(values)));
  }
};

std::vector<VectorSearchHit> decoded(const Result<std::vector<StoredRow>>& rows, bool vectors = false) {
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().error_code);
  if (!rows) return {};
  auto hits = decode_rows(*rows, vectors);
  EXPECT_TRUE(hits) << (hits ? "" : hits.error().error_code);
  return hits ? std::move(*hits) : std::vector<VectorSearchHit>{};
}

TEST(VectorStoreTable, CreatedOnceListedAndOpenedByIdentity) {
  Store s;
  EXPECT_TRUE(list_tables(s.dir + "/missing")->empty());
  EXPECT_FALSE(*Table::open(s.dir, "t"));
  EXPECT_FALSE(*probe_table(s.dir, "t"));
  // Entries of other forms are neither listed nor touched.
  fs::create_directory(s.dir + "/plain");
  fs::create_directory(s.dir + "/t.vtable.bak");
  fs::create_directory(s.dir + "/.hidden.vtable");
  fs::create_directory(s.dir + "/Upper.vtable");
  fs::create_directory(s.dir + "/a__b.vtable");
  std::ofstream(s.dir + "/file.vtable") << "x";
  Table t = s.create(4);
  auto version = *t.version();
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(version, static_cast<uint64_t>(now_us));
  EXPECT_GT(version, static_cast<uint64_t>(now_us) - 60'000'000);
  EXPECT_EQ(*list_tables(s.dir), std::vector<std::string>{"t"});
  EXPECT_EQ(**probe_table(s.dir, "t"), t.identity());
  Table again = s.create(4);  // a second creation opens the table there
  EXPECT_EQ(again.identity(), t.identity());
  EXPECT_EQ(*again.version(), version);
  EXPECT_TRUE(fs::exists(s.dir + "/plain") && fs::exists(s.dir + "/t.vtable.bak") && fs::exists(s.dir + "/file.vtable") &&
              fs::exists(s.dir + "/.hidden.vtable"));
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(s.dir)) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"plain", "t.vtable.bak", ".hidden.vtable", "file.vtable", "Upper.vtable",
                                            "a__b.vtable", "t.vtable"}));
  for (std::string_view bad : {"Upper", "a__b", "_a", "a_", "1a", "a-b", ""}) {
    EXPECT_EQ(Table::open(s.dir, bad).error(), DataError("local_data_vector_input_invalid")) << bad;
  }
  EXPECT_TRUE(is_table_name(std::string(128, 'a')));
  EXPECT_FALSE(is_table_name(std::string(129, 'a')));
  EXPECT_TRUE(is_table_name("local_search_chunks_v1"));
}

TEST(VectorStoreTable, FailuresAreStorageErrorsWithTheirStep) {
  Store s;
  fs::create_directory(s.dir + "/broken.vtable");  // a table folder without a database
  auto opened = Table::open(s.dir, "broken");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().error_code, "local_search.storage_unavailable");
  EXPECT_TRUE(opened.error().message);
  EXPECT_EQ(testing::details_of(opened.error()), R"({"operation":"open_table","retryable":true})");
  // The cause gone, the next call succeeds.
  fs::remove_all(s.dir + "/broken.vtable");
  EXPECT_TRUE(Table::create(s.dir, "broken", 2));
  auto listed = list_tables(s.dir + "/plainfile");
  std::ofstream(s.dir + "/plainfile") << "x";
  listed = list_tables(s.dir + "/plainfile");
  ASSERT_FALSE(listed);
  EXPECT_EQ(testing::details_of(listed.error()), R"({"operation":"list_tables","retryable":true})");
}

TEST(VectorStoreTable, TheCheckComparesSchemaAndModels) {
  struct Case {
    const char* name;
    std::function<void(Store&)> fixture;
    std::string details;  // "" when the check passes
  };
  auto schema_with = [](std::function<void(Schema&)> change) {
    Schema s = chunk_table_schema(4);
    change(s);
    return schema_to_json(s);
  };
  auto set_schema = [](Store& s, std::string json) { s.sql("UPDATE meta SET schema = ?", {SqlValue(json)}); };
  const Case cases[] = {
      {"the table as created", [](Store&) {}, ""},
      {"another dimension", [](Store& s) { s.create(3, "other"); fs::remove_all(s.dir + "/t.vtable"); fs::rename(s.dir + "/other.vtable", s.dir + "/t.vtable"); },
       R"({"expectedDim":4,"actualDim":3,"expectedModel":"it's","foreignVectorCount":null})"},
      {"a float64 vector", [&](Store& s) { set_schema(s, schema_with([](Schema& c) { c[kVector].item[0].type = "float64"; })); },
       R"({"expectedDim":4,"actualDim":null,"expectedModel":"it's","foreignVectorCount":null})"},
      {"a plain list vector", [&](Store& s) { set_schema(s, schema_with([](Schema& c) { c[kVector].type = "list"; c[kVector].list_size.reset(); })); },
       R"({"expectedDim":4,"actualDim":null,"expectedModel":"it's","foreignVectorCount":null})"},
      {"an extra column", [&](Store& s) { set_schema(s, schema_with([](Schema& c) { c.push_back(Field{"extra", "utf8", true, std::nullopt, {}}); })); },
       R"({"expectedDim":4,"actualDim":4,"expectedModel":"it's","foreignVectorCount":null})"},
      {"a column of other nullability", [&](Store& s) { set_schema(s, schema_with([](Schema& c) { c[kText].nullable = true; })); },
       R"({"expectedDim":4,"actualDim":4,"expectedModel":"it's","foreignVectorCount":null})"},
      {"non-nullable vector elements", [&](Store& s) { set_schema(s, schema_with([](Schema& c) { c[kVector].item[0].nullable = false; })); },
       R"({"expectedDim":4,"actualDim":4,"expectedModel":"it's","foreignVectorCount":null})"},
      {"rows of another model", [](Store& s) {
         Table t = s.open();
         ASSERT_TRUE(t.merge(rows_of({record("a", {1, 0, 0, 0}, "it''s"), record("b", {0, 1, 0, 0}, "its"), record("c", {0, 0, 1, 0}, "'it's'"),
                                      record("d", {0, 0, 0, 1}, "it's")}, 4), std::nullopt));
       },
       R"({"expectedDim":4,"actualDim":4,"expectedModel":"it's","foreignVectorCount":3})"},
  };
  for (const auto& c : cases) {
    Store s;
    s.create(4);
    c.fixture(s);
    Table t = s.open();
    std::optional<uint64_t> verified;
    auto checked = check_table(t, EmbeddingSpace{"it's", 4}, verified);
    if (c.details.empty()) {
      EXPECT_TRUE(checked) << c.name;
      EXPECT_EQ(verified, *t.version()) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().error_code, "local_search.embedding_index_incompatible") << c.name;
      EXPECT_FALSE(checked.error().message) << c.name;
      EXPECT_EQ(testing::details_of(checked.error()), c.details) << c.name;
      EXPECT_FALSE(verified) << c.name;
    }
  }
}

TEST(VectorStoreTable, WritesMergeOnIdAndRaiseTheVersionOnce) {
  Store s;
  Table t = s.create(2);
  const uint64_t v0 = *t.version();
  ASSERT_EQ(*t.merge(rows_of({record("a", {1, 0}), record("b", {0, 1}), record("c", {1, 1})}, 2), std::nullopt), 0u);
  EXPECT_EQ(*t.version(), v0 + 1);
  auto replaced = record("b", {0, 2});
  replaced.text = "replaced";
  ASSERT_TRUE(t.merge(rows_of({replaced}, 2), std::nullopt));
  EXPECT_EQ(*t.version(), v0 + 2);
  auto hits = decoded(t.list(std::nullopt, 100, 0, true), true);
  ASSERT_EQ(testing::ids_of(hits), (std::vector<std::string>{"a", "b", "c"}));  // a replaced row keeps its place
  EXPECT_EQ(hits[1].record.text, "replaced");
  EXPECT_EQ(*hits[1].vector, (std::vector<float>{0, 2}));
  EXPECT_EQ(testing::ids_of(decoded(t.list(std::nullopt, 1, 1, false))), std::vector<std::string>{"b"});
  EXPECT_TRUE(decoded(t.list(std::nullopt, 10, 3, false)).empty());

  // The reindex form: ids a and b listed, b sent again: both counted, a deleted, b stored.
  auto ids = *in_clause(kId, {"a", "b"}, 10000);
  EXPECT_EQ(*t.merge(rows_of({record("b", {3, 0}), record("d", {0, 3})}, 2), ids), 2u);
  EXPECT_EQ(*t.version(), v0 + 3);
  EXPECT_EQ(testing::ids_of(decoded(t.list(std::nullopt, 100, 0, false))), (std::vector<std::string>{"b", "c", "d"}));

  // A delete that matches nothing writes nothing.
  EXPECT_EQ(*t.delete_where(Predicate::in(kId, {"zz"})), 0u);
  EXPECT_EQ(*t.merge({}, Predicate::in(kId, {"zz"})), 0u);
  EXPECT_EQ(*t.version(), v0 + 3);
  EXPECT_EQ(*t.delete_where(Predicate::in(kSourceKind, {"novel.chapter"})), 3u);
  EXPECT_EQ(*t.version(), v0 + 4);
  EXPECT_EQ(*t.count(std::nullopt, "read_schema"), 0u);

  // Rows of another dimension never reach the table.
  Row wrong = rows_of({record("w", {1, 2, 3})}, 3)[0];
  EXPECT_EQ(t.merge(std::vector<Row>{wrong}, std::nullopt).error(), DataError("local_data_vector_input_invalid"));
}

// The answers of `queries` against a table's file as text: a line a row, "--" after each query.
// A column named "version" is left out: the callers count versions their own way.
std::string queries_dump(const std::string& path, std::initializer_list<const char*> queries) {
  sqlite3* db = nullptr;
  std::string out;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const char* sql : queries) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (std::string_view(sqlite3_column_name(st, c)) == "version") continue;
        const unsigned char* text = sqlite3_column_text(st, c);
        out += (c == 0 ? "" : "|") + (text ? std::string(reinterpret_cast<const char*>(text)) : "NULL");
      }
      out += "\n";
    }
    sqlite3_finalize(st);
    out += "--\n";
  }
  sqlite3_close(db);
  return out;
}

// Every stored cell of a table as text, versions counted from the table's creation stamp so
// that two tables made apart compare: the row table, the vectors, the tombstones, the meta
// version and the row sequence.
std::string table_dump(const Store& s, std::string_view name) {
  return queries_dump(s.dir + "/" + table_folder_name(name) + "/table.sqlite",
                      {"SELECT c.version - m.created AS since, c.* FROM chunks c, meta m ORDER BY c.row",
                       "SELECT b.block, b.version - m.created AS since, hex(b.norms), hex(d.vectors) FROM vector_blocks b "
                       "JOIN vector_data d ON d.block = b.block, meta m ORDER BY b.block",
                       "SELECT t.row, t.version - m.created AS since FROM tombstones t, meta m ORDER BY t.row",
                       "SELECT version - created AS since, dim, schema FROM meta", "SELECT seq FROM sqlite_sequence"});
}

// Rows pointing at their records' vectors store what rows holding copies store, cell for cell
// and byte for byte: new blocks written whole, slots of stored blocks written in place, vectors
// kept when equal, and the same refusals.
TEST(VectorStoreTable, RowsBorrowingTheirVectorsStoreWhatCopiesStore) {
  Store s;
  auto batch = [](int from, int count, float shift) {
    std::vector<VectorRecord> records;
    for (int i = from; i < from + count; ++i)
      records.push_back(record("r" + std::to_string(i), {1, static_cast<float>(i) + shift, 0.5f, -static_cast<float>(i % 7)}));
    return records;
  };
  // The first batch fills two blocks and part of a third; the second sends the first rows again
  // (kept), changes some (written in place in stored blocks) and adds rows past the last block.
  std::vector<std::vector<VectorRecord>> writes{batch(0, 150, 0)};
  std::vector<VectorRecord> second = batch(0, 40, 0);
  for (auto& r : batch(40, 160, 0.25f)) second.push_back(std::move(r));
  writes.push_back(std::move(second));
  std::map<bool, std::string> dumps;
  for (bool borrow : {false, true}) {
    SCOPED_TRACE(borrow ? "borrowing" : "copies");
    const std::string name = borrow ? "borrowed" : "copied";
    Table t = s.create(4, name);
    for (const auto& records : writes) {
      auto rows = borrow ? encode_records_borrowing(records, 4) : encode_records(records, 4);
      ASSERT_TRUE(rows);
      if (borrow) {
        EXPECT_TRUE(std::holds_alternative<SqlNull>((*rows)[0].cells[kVector]));
        EXPECT_EQ((*rows)[0].borrowed_vector.data(), records[0].vector.data());
      }
      ASSERT_TRUE(t.merge(*rows, std::nullopt));
    }
    auto hits = decoded(t.list(std::nullopt, 1000, 0, true), true);
    ASSERT_EQ(hits.size(), 200u);
    EXPECT_EQ(*hits[10].vector, writes[1][10].vector);
    EXPECT_EQ(*hits[120].vector, writes[1][120].vector);
    dumps[borrow] = table_dump(s, name);
  }
  EXPECT_EQ(dumps[false], dumps[true]);

  Table t = s.open("borrowed");
  const std::vector<VectorRecord> wide{record("w", {1, 2, 3})};
  EXPECT_EQ(t.merge(*encode_records_borrowing(wide, 3), std::nullopt).error(), DataError("local_data_vector_input_invalid"));
  Row neither = *rows_of({record("n", {1, 2, 3, 4})}, 4).begin();
  neither.cells[kVector] = SqlNull{};
  EXPECT_EQ(t.merge(std::vector<Row>{neither}, std::nullopt).error(), DataError("local_data_vector_input_invalid"));
}

// A merge that keeps stored vectors (only their version is set) and updates the columns that
// differ ends byte for byte where a merge replacing every cell of every row ends; with the
// unflushed option too, whether it keeps every vector or runs again with its flush.
TEST(VectorStoreTable, AMergeKeepingVectorsEndsAsOneReplacingEveryCell) {
  Store s;
  auto first = [](bool other_cells) {
    std::vector<VectorRecord> rows;
    for (const char* id : {"a", "b", "c", "d"}) {
      VectorRecord r = record(id, {1, 2, static_cast<float>(id[0]), 0});
      if (other_cells) {
        // Every cell but the id differs from the rows written next.
        r.source_ref = SourceRef{"novel.other", "ch-9", "v0", "u0", "h0"};
        r.chunk.source_ref = r.source_ref;
        r.chunk.content_hash = "sha256:other";
        r.chunk.ordinal = 7;
        r.text = "older text of " + r.id;
        r.snippet = "older snippet";
        r.vector = {4, 3, 2, 1};
        r.metadata.section = "outline";
        r.metadata.novel_id = "n0";
        r.updated_at = 9;
      }
      rows.push_back(std::move(r));
    }
    return rows;
  };
  // The next write: a the same in every cell, b with a new version and times, c with a new
  // vector, e new; d listed for deletion and not sent again.
  std::vector<VectorRecord> next = first(false);
  next.pop_back();
  next[1].source_ref.version_id = "v2";
  next[1].chunk.source_ref = next[1].source_ref;
  next[1].chunk.created_at = 5;
  next[1].updated_at = 6;
  next[2].vector = {0, 0, 0, 1};
  next.push_back(record("e", {0, 1, 0, 0}));
  const Predicate listed = *in_clause(kId, {"a", "b", "c", "d"}, 10000);

  struct Case {
    std::string name;
    bool other_cells;
    Table::MergeFlush flush;
    bool with_deletion;  // writes `next` with the listed ids, else `kept` alone
  };
  std::vector<VectorRecord> kept = first(false);
  kept[1] = next[1];
  const std::vector<Case> cases = {
      {"every cell replaced", true, Table::MergeFlush::Always, true},
      {"vectors kept", false, Table::MergeFlush::Always, true},
      {"unflushed asked, vectors not all kept", false, Table::MergeFlush::UnflushedWhenVectorsKept, true},
      {"every cell replaced, no deletion", true, Table::MergeFlush::Always, false},
      {"unflushed, every vector kept", false, Table::MergeFlush::UnflushedWhenVectorsKept, false},
  };
  std::map<bool, std::string> reference;  // the dump of the first case of each write
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "t" + std::to_string(i);
    Table t = s.create(4, name);
    ASSERT_TRUE(t.merge(rows_of(first(c.other_cells), 4), std::nullopt));
    auto merged = t.merge(rows_of(c.with_deletion ? next : kept, 4),
                          c.with_deletion ? std::optional<Predicate>(listed) : std::nullopt, c.flush);
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, c.with_deletion ? 4u : 0u);
    const std::string dump = table_dump(s, name);
    auto [known, fresh] = reference.emplace(c.with_deletion, dump);
    if (!fresh) {
      EXPECT_EQ(dump, known->second);
    }
  }
  for (const auto& [with_deletion, dump] : reference) EXPECT_NE(dump.find("|v2|"), std::string::npos);
  // Every merged row takes a row number, stored or new, as the merge always numbered them: e,
  // merged after a, b and c, is row 8 and the sequence stands at 8.
  EXPECT_NE(reference[true].find("\n2|8|e|"), std::string::npos) << reference[true];
  EXPECT_TRUE(reference[true].ends_with("--\n8\n--\n")) << reference[true];
  EXPECT_TRUE(reference[false].ends_with("--\n8\n--\n")) << reference[false];
}

// The plain reference: double sums, 1 - cos clamped, rounded to float, ties by insertion.
struct Reference {
  std::vector<std::vector<float>> rows;
  std::vector<std::string> ids;
  std::vector<std::string> kinds;
  std::vector<std::pair<float, size_t>> search(const std::vector<float>& q, const std::set<std::string>& kind_filter,
                                               std::optional<float> max_distance) const {
    std::vector<std::pair<float, size_t>> out;
    double qq = 0;
    for (float x : q) qq += double(x) * x;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!kind_filter.empty() && !kind_filter.count(kinds[i])) continue;
      double dot = 0, vv = 0;
      for (size_t j = 0; j < q.size(); ++j) {
        dot += double(q[j]) * rows[i][j];
        vv += double(rows[i][j]) * rows[i][j];
      }
      double d = std::clamp(1.0 - dot / (std::sqrt(qq) * std::sqrt(vv)), 0.0, 2.0);
      float f = static_cast<float>(d);
      if (max_distance && f > *max_distance) continue;
      out.emplace_back(f, i);
    }
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
    return out;
  }
};

TEST(VectorStoreSearch, EqualsAPlainDoublePrecisionReference) {
  Store s;
  const uint32_t dim = 45;  // not a multiple of any vector width
  Table t = s.create(dim);
  Reference ref;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<VectorRecord> records;
  for (int i = 0; i < 1500; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(rng);
    if (i % 100 == 5) v = ref.rows[i - 1];  // exact ties
    auto r = record("r" + std::to_string(i), v);
    r.source_ref.kind = r.chunk.source_ref.kind = (i % 10 == 0) ? "novel.evidence" : "novel.chapter";
    ref.rows.push_back(v);
    ref.ids.push_back(r.id);
    ref.kinds.push_back(r.source_ref.kind);
    records.push_back(std::move(r));
  }
  ASSERT_TRUE(t.merge(rows_of(records, dim), std::nullopt));
  struct Query {
    std::set<std::string> kinds;
    size_t limit, offset;
    std::optional<float> max_distance;
  };
  const Query queries[] = {{{}, 10, 0, std::nullopt},         {{"novel.evidence"}, 7, 3, std::nullopt},
                           {{}, 2000, 0, std::nullopt},       {{}, 5, 1495, std::nullopt},
                           {{"novel.chapter"}, 50, 20, 0.9f}, {{}, 100, 0, 0.0f},
                           {{"novel.evidence"}, 10, 200, std::nullopt}};
  for (int round = 0; round < 3; ++round) {
    std::vector<float> q(dim);
    for (auto& x : q) x = normal(rng);
    if (round == 2) q = ref.rows[5];  // distance 0 for the row and its copy
    for (const auto& query : queries) {
      std::optional<Predicate> where;
      if (!query.kinds.empty()) where = Predicate::in(kSourceKind, {query.kinds.begin(), query.kinds.end()});
      auto hits = decoded(t.search(q, query.limit, query.offset, query.max_distance, where));
      auto expected = ref.search(q, query.kinds, query.max_distance);
      size_t end = std::min(expected.size(), query.offset + query.limit);
      size_t begin = std::min(end, query.offset);
      ASSERT_EQ(hits.size(), end - begin) << round;
      for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].record.id, ref.ids[expected[begin + i].second]) << round << " " << i;
        EXPECT_FLOAT_EQ(*hits[i].distance, expected[begin + i].first);
        EXPECT_EQ(*hits[i].score, 1.0 - double(*hits[i].distance));
      }
    }
  }
}

// Rows over several blocks of the matrix, with holes left by deletions and exact ties lying in
// different blocks: each part of the scan keeps its own nearest and the parts are merged, so
// the merge must keep row order among equal distances, whether the filter is tested against
// the columns kept with the vectors or selected through SQL. The rows of each block are
// reordered by novel, so every hit must still carry its own row's distance.
TEST(VectorStoreSearch, EqualsTheReferenceAcrossBlocksHolesAndTies) {
  Store s;
  const uint32_t dim = 9;
  Table t = s.create(dim);
  Reference ref;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::vector<VectorRecord> records;
  const int rows = 3700;
  for (int i = 0; i < rows; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(rng);
    if (i % 700 == 3 && i > 3) v = ref.rows[3];  // the same vector in every block
    auto r = record("r" + std::to_string(i), v);
    r.source_ref.kind = r.chunk.source_ref.kind = (i % 7 == 0) ? "novel.evidence" : "novel.chapter";
    // Novels interleaved within each block, so that the block is reordered by novel.
    if (i % 5 != 0) r.metadata.novel_id = (i * 7 % 3 == 0) ? "n2" : "n1";
    ref.rows.push_back(v);
    ref.ids.push_back(r.id);
    ref.kinds.push_back(r.source_ref.kind);
    records.push_back(std::move(r));
  }
  ASSERT_TRUE(t.merge(rows_of(records, dim), std::nullopt));
  // Holes: one whole block's worth of rows in the middle and a scattering elsewhere.
  std::vector<std::string> gone;
  for (int i = 0; i < rows; ++i)
    if ((i >= 1100 && i < 2100) || i % 13 == 0) gone.push_back("r" + std::to_string(i));
  ASSERT_TRUE(t.delete_where(Predicate::in(kId, gone)));
  Reference kept;
  for (size_t i = 0; i < ref.rows.size(); ++i) {
    if (std::find(gone.begin(), gone.end(), ref.ids[i]) != gone.end()) continue;
    kept.rows.push_back(ref.rows[i]);
    kept.ids.push_back(ref.ids[i]);
    kept.kinds.push_back(ref.kinds[i]);
  }
  struct Query {
    std::set<std::string> kinds;
    bool through_sql;
    size_t limit, offset;
    std::optional<float> max_distance;
  };
  const Query queries[] = {
      {{}, false, 10, 0, std::nullopt},
      {{}, false, 3, 1, std::nullopt},
      {{"novel.evidence"}, false, 12, 0, std::nullopt},
      {{"novel.evidence"}, true, 12, 0, std::nullopt},
      {{"novel.chapter"}, false, 700, 300, std::nullopt},
      {{"novel.chapter"}, true, 700, 300, std::nullopt},
      {{"novel.chapter"}, false, 5000, 0, 0.8f},
      {{}, false, 5, 100000, std::nullopt},
  };
  // First on a matrix loaded whole, then on one refreshed by a later write that fills the
  // last block and adds new ones, again with the novels interleaved.
  auto check = [&](const Reference& kept, const std::string& when) {
    for (int round = 0; round < 2; ++round) {
      std::vector<float> q(dim);
      for (auto& x : q) x = normal(rng);
      if (round == 1) q = ref.rows[3];  // distance 0 for the row and its copies in later blocks
      for (const auto& query : queries) {
        std::optional<Predicate> where;
        if (!query.kinds.empty()) {
          where = Predicate::in(kSourceKind, {query.kinds.begin(), query.kinds.end()});
          if (query.through_sql) where = Predicate::all_of({*where, Predicate::ne(kId, "no such row")});
        }
        auto hits = decoded(t.search(q, query.limit, query.offset, query.max_distance, where));
        auto expected = kept.search(q, query.kinds, query.max_distance);
        size_t end = std::min(expected.size(), query.offset + query.limit);
        size_t begin = std::min(end, query.offset);
        ASSERT_EQ(hits.size(), end - begin) << round;
        for (size_t i = 0; i < hits.size(); ++i) {
          ASSERT_EQ(hits[i].record.id, kept.ids[expected[begin + i].second]) << when << round << " " << i;
          EXPECT_FLOAT_EQ(*hits[i].distance, expected[begin + i].first);
        }
      }
    }
  };
  check(kept, "loaded ");
  std::vector<VectorRecord> more;
  for (int i = rows; i < rows + 1500; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(rng);
    auto r = record("r" + std::to_string(i), v);
    r.source_ref.kind = r.chunk.source_ref.kind = (i % 3 == 0) ? "novel.evidence" : "novel.chapter";
    if (i % 4 != 0) r.metadata.novel_id = (i % 3 == 1) ? "n2" : "n1";
    kept.rows.push_back(v);
    kept.ids.push_back(r.id);
    kept.kinds.push_back(r.source_ref.kind);
    more.push_back(std::move(r));
  }
  ASSERT_TRUE(t.merge(rows_of(more, dim), std::nullopt));
  check(kept, "refreshed ");
}

#ifdef FABLEWICK_FAILPOINTS
// A first load of a large table reads it in ranges, each on a connection of its own; what such
// a connection reads counts only when it sees the commit the search began on. A write committed
// after the search began and before the ranges are read leaves that search the answer of its
// own commit, read whole by its own connection; the next search answers the write. Either way
// the blocks hold every row at its place, novels interleaved, holes and all.
TEST(VectorStoreSearch, AFirstLoadInRangesAnswersTheCommitItsSearchBeganOn) {
  const uint32_t dim = 6;
  const int rows = 6000;
  std::mt19937 rng(23);
  std::normal_distribution<float> normal;
  std::vector<VectorRecord> records;
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> novels;
  for (int i = 0; i < rows; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(rng);
    auto r = record("r" + std::to_string(i), v);
    novels.push_back(i % 5 == 0 ? "" : i % 3 == 0 ? "n2" : "n1");
    if (!novels.back().empty()) r.metadata.novel_id = novels.back();
    vectors.push_back(v);
    records.push_back(std::move(r));
  }
  std::vector<std::string> gone;
  for (int i = 0; i < rows; ++i)
    if ((i >= 2100 && i < 3200) || i % 11 == 0) gone.push_back("r" + std::to_string(i));
  std::vector<float> q(dim);
  for (auto& x : q) x = normal(rng);
  // The reference of the rows left, with the novel as the filtered column.
  auto reference = [&](const std::vector<std::string>& removed, const std::vector<float>* added) {
    Reference ref;
    for (int i = 0; i < rows; ++i) {
      if (std::find(removed.begin(), removed.end(), "r" + std::to_string(i)) != removed.end()) continue;
      ref.rows.push_back(vectors[static_cast<size_t>(i)]);
      ref.ids.push_back("r" + std::to_string(i));
      ref.kinds.push_back(novels[static_cast<size_t>(i)]);
    }
    if (added) {
      ref.rows.push_back(*added);
      ref.ids.push_back("late");
      ref.kinds.push_back("n2");
    }
    return ref;
  };
  auto expect_answer = [&](Table& t, const Reference& ref, const std::set<std::string>& novel, const std::string& when) {
    std::optional<Predicate> where;
    if (!novel.empty()) where = Predicate::in(kNovelId, {novel.begin(), novel.end()});
    auto hits = decoded(t.search(q, 40, 0, std::nullopt, where));
    auto expected = ref.search(q, novel, std::nullopt);
    ASSERT_EQ(hits.size(), std::min<size_t>(40, expected.size())) << when;
    for (size_t i = 0; i < hits.size(); ++i) {
      ASSERT_EQ(hits[i].record.id, ref.ids[expected[i].second]) << when << " " << i;
      EXPECT_FLOAT_EQ(*hits[i].distance, expected[i].first) << when << " " << i;
    }
  };
  const Reference before = reference(gone, nullptr);
  // The row written meanwhile is the query itself, so any search that saw it has it first; the
  // nearest row of its novel goes.
  std::vector<std::string> gone_later = gone;
  gone_later.push_back(before.ids[before.search(q, {"n2"}, std::nullopt).front().second]);
  const Reference after = reference(gone_later, &q);
  for (bool write_meanwhile : {false, true}) {
    SCOPED_TRACE(write_meanwhile ? "a write meanwhile" : "no write");
    Store s;
    {
      Table t = s.create(dim);
      ASSERT_TRUE(t.merge(rows_of(records, dim), std::nullopt));
      ASSERT_TRUE(t.delete_where(Predicate::in(kId, gone)));
    }
    Table writer = s.open();
    Table reader = s.open();
    if (write_meanwhile) {
      failpoint::act_at("vector_store.load.ranges", [&] {
        auto late = record("late", q);
        late.metadata.novel_id = "n2";
        ASSERT_TRUE(writer.merge(rows_of({late}, dim), std::nullopt));
        ASSERT_TRUE(writer.delete_where(Predicate::in(kId, {gone_later.back()})));
      });
    }
    failpoint::set_recording(true);
    // The first search filters on the novel: its rows are found by the keys the load read.
    expect_answer(reader, before, {"n2"}, "first");
    const auto& hit = failpoint::recorded();
    const bool in_ranges = std::find(hit.begin(), hit.end(), "vector_store.load.ranges") != hit.end();
    failpoint::set_recording(false);
    failpoint::disarm();
    if (pool::width() > 1) {
      EXPECT_TRUE(in_ranges);
    }
    for (const std::set<std::string>& novel : {std::set<std::string>{}, std::set<std::string>{"n2"}})
      expect_answer(reader, write_meanwhile ? after : before, novel, "next");
  }
}
#endif

TEST(VectorStoreSearch, DistancesZeroOneTwoAndTiesInRowOrder) {
  Store s;
  Table t = s.create(2);
  ASSERT_TRUE(t.merge(rows_of({record("opposite", {-1, 0}), record("same", {3, 0}), record("across", {0, 1}),
                               record("same2", {0.5f, 0})}, 2), std::nullopt));
  auto hits = decoded(t.search(std::vector<float>{2, 0}, 10, 0, std::nullopt, std::nullopt));
  ASSERT_EQ(testing::ids_of(hits), (std::vector<std::string>{"same", "same2", "across", "opposite"}));
  EXPECT_EQ(*hits[0].distance, 0.0f);
  EXPECT_EQ(*hits[2].distance, 1.0f);
  EXPECT_EQ(*hits[3].distance, 2.0f);
  EXPECT_EQ(*hits[3].score, -1.0);
  EXPECT_EQ(testing::ids_of(decoded(t.search(std::vector<float>{2, 0}, 10, 0, 1.0f, std::nullopt))).size(), 3u);
  EXPECT_TRUE(decoded(t.search(std::vector<float>{2, 0}, 10, 4, std::nullopt, std::nullopt)).empty());
  EXPECT_EQ(t.search(std::vector<float>{0, 0}, 10, 0, std::nullopt, std::nullopt).error(),
            DataError("local_data_vector_input_invalid"));
}

TEST(VectorStoreSearch, KernelsAgreeWithThePlainSum) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (size_t n : {1u, 7u, 8u, 15u, 16u, 31u, 33u, 1024u, 1031u}) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) a[i] = u(rng), b[i] = u(rng);
    double plain = kernels::dot_scalar(a.data(), b.data(), n);
    EXPECT_NEAR(kernels::dot()(a.data(), b.data(), n), plain, 1e-12 * n) << n;
    if (__builtin_cpu_supports("avx2")) {
      EXPECT_NEAR(kernels::dot_avx2(a.data(), b.data(), n), plain, 1e-12 * n) << n;
    }
    if (__builtin_cpu_supports("avx512f")) {
      EXPECT_NEAR(kernels::dot_avx512(a.data(), b.data(), n), plain, 1e-12 * n) << n;
    }
    const std::vector<double> wide(a.begin(), a.end());
    // Four rows at once give exactly what each row gives alone.
    std::vector<float> c(n), d(n);
    for (size_t i = 0; i < n; ++i) c[i] = u(rng), d[i] = u(rng);
    const float* rows[4] = {b.data(), c.data(), b.data(), d.data()};
    double four[4];
    kernels::wide_dot4()(wide.data(), rows, n, four);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(four[r], kernels::wide_dot()(wide.data(), rows[r], n)) << n << " " << r;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      // The AVX2 four-row kernels against the AVX2 one-row kernel, also when the rows named to
      // come next are other rows (only fetched, never summed).
      const float* next[4] = {d.data(), b.data(), c.data(), a.data()};
      double plain4[4], ahead4[4];
      kernels::wide_dot4_avx2(wide.data(), rows, n, plain4);
      kernels::wide_dot4_ahead_avx2(wide.data(), rows, next, n, ahead4);
      for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(plain4[r], kernels::wide_dot_avx2(wide.data(), rows[r], n)) << n << " " << r;
        EXPECT_EQ(ahead4[r], kernels::wide_dot_avx2(wide.data(), rows[r], n)) << n << " " << r;
      }
    }
    EXPECT_EQ(kernels::wide_dot_scalar(wide.data(), b.data(), n), plain) << n;
    EXPECT_NEAR(kernels::wide_dot()(wide.data(), b.data(), n), plain, 1e-12 * n) << n;
    if (__builtin_cpu_supports("avx2")) {
      EXPECT_NEAR(kernels::wide_dot_avx2(wide.data(), b.data(), n), plain, 1e-12 * n) << n;
    }
    if (__builtin_cpu_supports("avx512f")) {
      EXPECT_NEAR(kernels::wide_dot_avx512(wide.data(), b.data(), n), plain, 1e-12 * n) << n;
    }
  }
}

TEST(VectorStoreSearch, AnotherProcessSeesEachCommitAtOnce) {
  Store s;
  s.create(2);
  test::ChildProcess child([&](test::ChildProcess& self) {
    Table t = s.open();
    auto ids = [&] {
      auto rows = t.search(std::vector<float>{1, 0}, 10, 0, std::nullopt, std::nullopt);
      auto hits = rows ? decode_rows(*rows, false) : Result<std::vector<VectorSearchHit>>(std::unexpected(rows.error()));
      std::string out;
      for (const auto& h : hits.value_or(std::vector<VectorSearchHit>{})) out += h.record.id + ",";
      return out;
    };
    for (char c; (c = self.receive()) != '\0';) {
      std::string seen = ids();
      for (char ch : seen) self.send(ch);
      self.send('.');
    }
  });
  auto ask = [&] {
    child.send('?');
    std::string out;
    for (char c; (c = child.receive()) != '.' && c != '\0';) out += c;
    return out;
  };
  Table t = s.open();
  EXPECT_EQ(ask(), "");
  ASSERT_TRUE(t.merge(rows_of({record("a", {1, 0}), record("b", {0, 1})}, 2), std::nullopt));
  EXPECT_EQ(ask(), "a,b,");
  ASSERT_TRUE(t.merge(rows_of({record("c", {1, 0.1f}), record("b", {1, 0.5f})}, 2), std::nullopt));
  EXPECT_EQ(ask(), "a,c,b,");  // refreshed: c added, b moved
  ASSERT_TRUE(t.delete_where(Predicate::in(kId, {"a"})));
  EXPECT_EQ(ask(), "c,b,");
}

// Bytes this process has handed to write calls so far.
uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// The journal mode byte of a database file's header: 2 while it is in WAL, 1 otherwise.
int header_mode(const std::string& database) {
  std::ifstream f(database, std::ios::binary);
  char header[20] = {};
  f.read(header, sizeof header);
  return header[18];
}

// `n` records of `dim` values from `from` on, ids "<prefix><i>".
std::vector<VectorRecord> bulk_records(const std::string& prefix, int from, int n, uint32_t dim) {
  std::vector<VectorRecord> out;
  for (int i = from; i < from + n; ++i) {
    std::vector<float> v(dim, 0.5f);
    v[static_cast<size_t>(i) % dim] = 1.0f + static_cast<float>(i);
    out.push_back(record(prefix + std::to_string(i), std::move(v)));
  }
  return out;
}

// A merge of many new vectors writes their blocks once (WAL writes each page twice: to the log
// and at the checkpoint), and the next small write brings the table back to WAL. With another
// connection open the bulk merge stays in WAL, and still writes all its rows.
TEST(VectorStoreTable, ABulkMergeWritesItsBlocksOnceAndTheNextWriteReturnsToTheLog) {
  constexpr uint32_t kDim = 1024;
  constexpr int kRows = 2048;  // 8 MiB of vectors
  const uint64_t vector_bytes = uint64_t{kRows} * kDim * sizeof(float);
  Store s;
  s.create(kDim);
  const std::string database = s.dir + "/" + table_folder_name("t") + "/table.sqlite";
  {
    Table t = s.open();
    const auto rows = rows_of(bulk_records("a", 0, kRows, kDim), kDim);
    const uint64_t before = bytes_written();
    ASSERT_TRUE(t.merge(rows, std::nullopt));
    const uint64_t written = bytes_written() - before;
    EXPECT_LT(written, vector_bytes * 13 / 10) << "written " << written << " for " << vector_bytes;
    EXPECT_EQ(header_mode(database), 1);
    // Nothing is left beside the database at rest.
    for (const auto& e : fs::directory_iterator(fs::path(database).parent_path())) {
      if (e.path() == database) continue;
      EXPECT_EQ(fs::file_size(e.path()), 0u) << e.path();
    }
    // Another connection reads the rows; a small write (every vector kept, asked unflushed)
    // brings the table back to WAL.
    EXPECT_EQ(s.open().count(std::nullopt, "count").value_or(0), uint64_t{kRows});
    ASSERT_TRUE(t.merge(rows_of(bulk_records("a", 0, 1, kDim), kDim), std::nullopt,
                        Table::MergeFlush::UnflushedWhenVectorsKept));
    EXPECT_EQ(header_mode(database), 2);
    EXPECT_FALSE(fs::exists(database + "-journal"));
  }
  // A second connection open: the bulk merge keeps to WAL, and both see every row.
  Table reader = s.open();
  ASSERT_TRUE(reader.count(std::nullopt, "count"));
  Table t = s.open();
  ASSERT_TRUE(t.merge(rows_of(bulk_records("b", 0, kRows, kDim), kDim), std::nullopt));
  EXPECT_EQ(header_mode(database), 2);
  EXPECT_EQ(reader.count(std::nullopt, "count").value_or(0), uint64_t{2 * kRows});
  EXPECT_EQ(t.count(std::nullopt, "count").value_or(0), uint64_t{2 * kRows});
}

// Every stored cell of a table but the versions (which count merges): the rows in row order,
// the blocks' norms and values, the tombstones and the row sequence.
std::string cells_dump(const Store& s) {
  return queries_dump(s.dir + "/" + table_folder_name("t") + "/table.sqlite",
                      {"SELECT * FROM chunks ORDER BY row",
                       "SELECT b.block, hex(b.norms), hex(d.vectors) FROM vector_blocks b JOIN vector_data d USING (block) "
                       "ORDER BY b.block",
                       "SELECT row FROM tombstones ORDER BY row", "SELECT seq FROM sqlite_sequence"});
}

// A bulk merge whose first row is new writes its vectors at the row numbers the rows then take,
// before inserting them; a row that turns out stored sends the merge back the usual way. Either
// way the table ends cell for cell and byte for byte as the same rows merged in two halves too
// small to be bulk, with the version raised once, and each vector is found as itself.
TEST(VectorStoreTable, ABulkMergeOfNewRowsStoresWhatSmallerMergesStore) {
  constexpr uint32_t kDim = 1024;
  constexpr int kRows = 2048;  // 8 MiB of vectors: bulk; each half is not
  auto stored_again = [](std::vector<VectorRecord> rows, size_t at, const char* id) {
    rows[at].id = rows[at].chunk.id = id;
    rows[at].text = std::string("again ") + id;
    return rows;
  };
  const auto fresh = bulk_records("a", 0, kRows, kDim);
  struct Case {
    const char* name;
    int seeded;  // rows "s3000".. merged before (the row sequence then moved past a deleted one)
    std::vector<VectorRecord> rows;
    bool vectors_first;  // the vectors are written before the rows (then kept or rolled back)
  };
  const Case cases[] = {
      {"into a new table", 0, fresh, true},
      {"after stored rows", 3, fresh, true},
      {"a later row stored", 3, stored_again(fresh, 1000, "s3001"), true},
      {"the last row stored", 3, stored_again(fresh, kRows - 1, "s3000"), true},
      {"the first row stored", 3, stored_again(fresh, 0, "s3002"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seed = [&](Store& s) {
      Table t = s.create(kDim);
      if (c.seeded == 0) return t;
      EXPECT_TRUE(t.merge(rows_of(bulk_records("s", 3000, c.seeded + 1, kDim), kDim), std::nullopt));
      EXPECT_TRUE(t.delete_where(Predicate::in(kId, {"s" + std::to_string(3000 + c.seeded)})));
      return t;
    };
    Store bulk, halves;
    Table b = seed(bulk);
    const uint64_t before = b.version().value_or(0);
    const auto rows = rows_of(c.rows, kDim);
#ifdef FABLEWICK_FAILPOINTS
    failpoint::set_recording(true);
#endif
    const uint64_t runs_before = sqlite::folder_vfs::gathered_runs();
    ASSERT_TRUE(b.merge(rows, std::nullopt));
    // The vectors went to the file gathered into runs (8 MiB: tens of them), not page by page.
    const uint64_t runs = sqlite::folder_vfs::gathered_runs() - runs_before;
    if (c.vectors_first) EXPECT_GE(runs, 16u);
    else EXPECT_EQ(runs, 0u);
#ifdef FABLEWICK_FAILPOINTS
    failpoint::set_recording(false);
    EXPECT_EQ(std::ranges::count(failpoint::recorded(), std::string("vector_store.merge.vectors_written")),
              c.vectors_first ? 1 : 0);
#endif
    EXPECT_EQ(b.version().value_or(0), before + 1);
    Table h = seed(halves);
    const auto half = std::span<const Row>(rows).subspan(0, kRows / 2);
    ASSERT_TRUE(h.merge(half, std::nullopt));
    ASSERT_TRUE(h.merge(std::span<const Row>(rows).subspan(kRows / 2), std::nullopt));
    const std::string dumped = cells_dump(bulk);
    EXPECT_EQ(dumped, cells_dump(halves));
    for (size_t at : {size_t{0}, size_t{63}, size_t{64}, size_t{1000}, size_t{kRows - 1}}) {
      auto hits = decoded(b.search(c.rows[at].vector, 1, 0, std::nullopt, std::nullopt));
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].record.id, c.rows[at].id) << at;
    }
  }
}

// A new table is made under the rollback journal, with nothing beside its database: its first
// bulk merge keeps it there, its first other write takes it to WAL; a connection opened before
// either reads the rows after it.
TEST(VectorStoreTable, ANewTableStaysUnderTheRollbackJournalUntilItsFirstWriteThatIsNotBulk) {
  constexpr uint32_t kDim = 1024;
  for (const int rows : {2048, 1}) {
    SCOPED_TRACE(rows);
    Store s;
    s.create(kDim);
    const std::string database = s.dir + "/" + table_folder_name("t") + "/table.sqlite";
    EXPECT_EQ(header_mode(database), 1);
    for (const auto& e : fs::directory_iterator(fs::path(database).parent_path())) EXPECT_EQ(e.path(), database);
    Table reader = s.open();
    EXPECT_EQ(reader.count(std::nullopt, "count").value_or(1), 0u);
    Table t = s.open();
    ASSERT_TRUE(t.merge(rows_of(bulk_records("a", 0, rows, kDim), kDim), std::nullopt));
    EXPECT_EQ(header_mode(database), rows == 1 ? 2 : 1);
    EXPECT_EQ(reader.count(std::nullopt, "count").value_or(0), static_cast<uint64_t>(rows));
  }
}

// Under the rollback journal a reader of another process waits out each commit instead of
// failing: its counts all succeed, only grow, and always come in whole merges.
TEST(VectorStoreTable, ReadersOfAnotherProcessWaitOutBulkCommits) {
  constexpr uint32_t kDim = 1024;
  constexpr int kRows = 2048;
  constexpr int kMerges = 4;
  Store s;
  s.create(kDim);
  Table t = s.open();
  ASSERT_TRUE(t.merge(rows_of(bulk_records("r", 0, kRows, kDim), kDim), std::nullopt));
  test::ChildProcess child([&](test::ChildProcess& self) {
    // Each count on a fresh connection, as a process opening the store meets it.
    // The count after the parent's word sees its last merge.
    std::string seen;
    for (bool last = false; !last;) {
      last = self.poll_now() != '\0';
      auto opened = Table::open(s.dir, "t");
      if (!opened || !*opened) {
        seen += "open failed;";
        break;
      }
      auto n = (*opened)->count(std::nullopt, "count");
      seen += n ? std::to_string(*n) + ";" : "failed " + n.error().message.value_or("") + ";";
    }
    for (char c : seen) self.send(c);
    self.send('.');
  });
  std::vector<std::vector<Row>> batches;
  for (int m = 1; m < kMerges; ++m) batches.push_back(rows_of(bulk_records("r", m * kRows, kRows, kDim), kDim));
  for (const auto& batch : batches) ASSERT_TRUE(t.merge(batch, std::nullopt));
  child.send('!');
  std::string seen;
  for (char c; (c = child.receive()) != '.' && c != '\0';) seen += c;
  ASSERT_FALSE(seen.empty());
  uint64_t last = 0;
  for (size_t at = 0; at < seen.size();) {
    const size_t end = seen.find(';', at);
    const std::string item = seen.substr(at, end - at);
    at = end + 1;
    ASSERT_TRUE(!item.empty() && std::isdigit(static_cast<unsigned char>(item[0]))) << item;
    const uint64_t n = std::stoull(item);
    EXPECT_EQ(n % kRows, 0u) << n;
    EXPECT_GE(n, last);
    last = n;
  }
  EXPECT_EQ(last, uint64_t{kRows * kMerges});
}

TEST(VectorStoreSearch, ARecreatedTableIsNoticed) {
  Store s;
  Table first = s.create(2);
  ASSERT_TRUE(first.merge(rows_of({record("old", {1, 0})}, 2), std::nullopt));
  ASSERT_EQ(decoded(first.search(std::vector<float>{1, 0}, 10, 0, std::nullopt, std::nullopt)).size(), 1u);
  const auto identity = first.identity();
  const auto version = *first.version();
  fs::remove_all(s.dir + "/t.vtable");
  Table second = s.create(2);
  ASSERT_TRUE(second.merge(rows_of({record("new", {1, 0})}, 2), std::nullopt));
  EXPECT_EQ(**probe_table(s.dir, "t"), second.identity());
  EXPECT_TRUE(second.identity() != identity || *second.version() != version);
  EXPECT_GT(*second.version(), version);
  // Whatever number the new folder got, the old table's vectors are not reused.
  EXPECT_EQ(testing::ids_of(decoded(second.search(std::vector<float>{1, 0}, 10, 0, std::nullopt, std::nullopt))),
            std::vector<std::string>{"new"});
  EXPECT_EQ(testing::ids_of(decoded(s.open().search(std::vector<float>{1, 0}, 10, 0, std::nullopt, std::nullopt))),
            std::vector<std::string>{"new"});
}

TEST(VectorStoreTable, CreationRacesEndWithOneTable) {
  Store s;
  constexpr int kRacers = 6;
  int pipes[kRacers][2];
  std::vector<pid_t> pids;
  for (int i = 0; i < kRacers; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto t = Table::create(s.dir, "race", 3);
      std::string out = t ? std::to_string(t->identity().inode) : "error";
      (void)!::write(pipes[i][1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
    pids.push_back(pid);
  }
  std::set<std::string> seen;
  for (int i = 0; i < kRacers; ++i) {
    char buf[64] = {};
    (void)!::read(pipes[i][0], buf, sizeof buf - 1);
    ::close(pipes[i][0]);
    ::waitpid(pids[i], nullptr, 0);
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen.count("error"));
  EXPECT_EQ(*list_tables(s.dir), std::vector<std::string>{"race"});
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(s.dir)) entries += e.path().filename() != "race.vtable";
  EXPECT_EQ(entries, 0u);
}

TEST(VectorStoreTable, LeftoversOfDeadWritersGoOnTheNextWrite) {
  Store s;
  Table t = s.create(2);
  const std::string dead = s.dir + "/.t.vtable.tmp-dead";
  const std::string busy = s.dir + "/.t.vtable.tmp-busy";
  // Named by a process that lives (this one): another process leaves it alone.
  const std::string ours = s.dir + "/.t.vtable.tmp-" + std::to_string(::getpid()) + "-abcd";
  fs::create_directory(dead);
  fs::create_directory(busy);
  fs::create_directory(ours);
  std::ofstream(dead + "/table.sqlite") << "half";
  // Forked before the lock below is taken: a child that inherited the lock's descriptor would
  // keep the busy folder locked after this process lets it go, until the child had exited.
  test::ChildProcess other([&](test::ChildProcess& self) {
    if (self.receive() != 'g') return;
    Table mine = s.open();
    // Only its clean-up of the dead writer's folder matters here; the parent checks it.
    (void)mine.merge(rows_of({record("a", {1, 0})}, 2), std::nullopt);
    self.send('!');
  });
  int lock = ::open(busy.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);  // a writer still building its table
  EXPECT_EQ(*list_tables(s.dir), std::vector<std::string>{"t"});
  other.send('g');
  EXPECT_EQ(other.receive(), '!');
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_TRUE(fs::exists(ours));
  // This process builds no such folder: its own next write removes it.
  ASSERT_TRUE(t.merge(rows_of({record("b", {0, 1})}, 2), std::nullopt));
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(busy));
  ::close(lock);
  ASSERT_TRUE(t.delete_where(Predicate::in(kId, {"b"})));
  EXPECT_FALSE(fs::exists(busy));
}

TEST(VectorStoreTable, OptimizeWithErasureLeavesNoDeletedText) {
  Store s;
  Table t = s.create(2);
  auto secret = record("gone", {1, 0});
  secret.text = "UNMISTAKABLE-SECRET-" + std::string(200, 'z');
  ASSERT_TRUE(t.merge(rows_of({secret, record("kept", {0, 1})}, 2), std::nullopt));
  ASSERT_EQ(*t.delete_where(Predicate::in(kId, {"gone"})), 1u);
  ASSERT_TRUE(t.optimize(true));
  for (const auto& e : fs::directory_iterator(s.dir + "/t.vtable")) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("UNMISTAKABLE-SECRET"), std::string::npos) << e.path();
  }
  EXPECT_EQ(testing::ids_of(decoded(t.list(std::nullopt, 10, 0, false))), std::vector<std::string>{"kept"});
  EXPECT_EQ(decoded(t.search(std::vector<float>{0, 1}, 10, 0, std::nullopt, std::nullopt)).size(), 1u);
}

// The bytes of a file, "" when it cannot be read.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The vector of a deleted row leaves the files with it: its slot of the stored block is
// cleared in place, and the block of a table whose rows are all deleted goes.
TEST(VectorStoreTable, ADeletedRowsVectorLeavesTheFiles) {
  Store s;
  Table t = s.create(2);
  const float secret[2] = {1234.5678f, -8765.4321f};
  const std::string pattern(reinterpret_cast<const char*>(secret), sizeof secret);
  ASSERT_TRUE(t.merge(rows_of({record("gone", {secret[0], secret[1]}), record("kept", {0, 1})}, 2), std::nullopt));
  ASSERT_TRUE(t.optimize(false));
  ASSERT_NE(file_bytes(s.dir + "/t.vtable/table.sqlite").find(pattern), std::string::npos);
  ASSERT_EQ(*t.delete_where(Predicate::in(kId, {"gone"})), 1u);
  ASSERT_TRUE(t.optimize(true));
  for (const auto& e : fs::directory_iterator(s.dir + "/t.vtable"))
    EXPECT_EQ(file_bytes(e.path()).find(pattern), std::string::npos) << e.path();
  auto listed = decoded(t.list(std::nullopt, 10, 0, true), true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(*listed[0].vector, (std::vector<float>{0, 1}));
}

// A table of one vector per row, as tables were made before the block layout, moves to blocks
// when it is opened: every row, vector, hole and search answer as before, the version one on,
// and a byte-exact copy of the old database in the recovery folder, named in the audit log. The
// next open moves nothing and copies nothing again.
TEST(VectorStoreTable, ATableOfOneVectorPerRowMovesToBlocksOnOpen) {
  Store s;
  std::vector<VectorRecord> records;
  for (int i = 0; i < 200; ++i) records.push_back(record("r" + std::to_string(i), {float(i % 7) + 1, float(i % 5), 1}));
  std::string listed, found;
  uint64_t version = 0;
  auto read_back = [](Table& t) {
    std::string out;
    for (const auto& h : decoded(t.list(std::nullopt, 1000, 0, true), true)) {
      out += h.record.id + ":";
      for (float v : *h.vector) out += std::to_string(v) + ",";
    }
    out += "|";
    for (const auto& h : decoded(t.search(std::vector<float>{1, 2, 3}, 30, 5, std::nullopt, std::nullopt)))
      out += h.record.id + "=" + std::to_string(*h.distance) + ";";
    return out;
  };
  {
    Table t = s.create(3);
    ASSERT_TRUE(t.merge(rows_of(records, 3), std::nullopt));
    ASSERT_TRUE(t.delete_where(Predicate::in(kId, {"r3", "r64", "r65", "r130"})));
    listed = read_back(t);
    version = *t.version();
  }
  const std::string database = s.dir + "/t.vtable/table.sqlite";
  ASSERT_TRUE(testing::move_to_row_layout(database));
  const std::string old_bytes = file_bytes(database);
  ASSERT_FALSE(old_bytes.empty());
  auto layout = [&] {
    return testing::first_column_texts(
        database, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'vector%' ORDER BY name");
  };
  ASSERT_EQ(layout(), "vectors ");
  auto copies = [&] {
    std::vector<fs::path> out;
    if (fs::exists(s.dir + "/.fablewick-recovery/vectors"))
      for (const auto& e : fs::directory_iterator(s.dir + "/.fablewick-recovery/vectors")) out.push_back(e.path());
    return out;
  };
  {
    Table t = s.open();
    EXPECT_EQ(layout(), "vector_blocks vector_data ");
    EXPECT_EQ(read_back(t), listed);
    EXPECT_EQ(*t.version(), version + 1);
    // Writes go on in blocks: a row replaced, one added after the holes.
    ASSERT_TRUE(t.merge(rows_of({record("r1", {9, 9, 9}), record("new", {1, 1, 1})}, 3), std::nullopt));
    EXPECT_EQ(decoded(t.search(std::vector<float>{1, 1, 1}, 2, 0, std::nullopt, std::nullopt)).size(), 2u);
  }
  const auto kept = copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].filename().string().starts_with("t-")) << kept[0];
  EXPECT_TRUE(file_bytes(kept[0]) == old_bytes);
  const std::string audit = file_bytes(s.dir + "/.fablewick-recovery/project-health-audit.jsonl");
  EXPECT_NE(audit.find("migrate_vector_table_layout"), std::string::npos) << audit;
  EXPECT_NE(audit.find("t.vtable/table.sqlite"), std::string::npos) << audit;
  // The old tables' space went back: the file is no larger than the vectors, rows and copy.
  EXPECT_LE(fs::file_size(database), old_bytes.size() + 65536);
  {
    Table t = s.open();
    EXPECT_EQ(copies().size(), 1u);
  }
}

// The source index goes by range of row numbers first. Rows on both sides of a range's end,
// from interleaved sources: every source test (listing, count, search, source listing, delete)
// selects exactly the rows of its sources, through the new index and through the index by
// source id alone of a table made before, which its next open replaces.
TEST(VectorStoreTable, SourceTestsFindEveryRangesRowsThroughEitherSourceIndex) {
  Store s;
  const std::string database = s.dir + "/t.vtable/table.sqlite";
  auto source_of = [](int i) { return "c" + std::to_string(i % 7); };
  std::vector<VectorRecord> records;
  for (int i = 0; i < 120; ++i) {
    auto r = record("r" + std::to_string(i), {1, float(i)});
    r.source_ref.id = r.chunk.source_ref.id = source_of(i);
    records.push_back(std::move(r));
  }
  {
    Table t = s.create(2);
    // The rows take the numbers from 65,480 on: the first range ends after the 56th.
    s.sql("INSERT OR REPLACE INTO sqlite_sequence(name, seq) VALUES ('chunks', 65479)");
    ASSERT_TRUE(t.merge(rows_of(std::vector<VectorRecord>(records.begin(), records.begin() + 60), 2), std::nullopt));
    ASSERT_TRUE(t.merge(rows_of(std::vector<VectorRecord>(records.begin() + 60, records.end()), 2), std::nullopt));
  }
  const std::vector<Predicate> tests = {
      Predicate::in(kSourceId, {"c3"}),
      Predicate::eq(kSourceId, "c0"),
      Predicate::in(kSourceId, {"c1", "c6", "never stored"}),
      Predicate::all_of({Predicate::in(kSourceKind, {"novel.chapter"}), Predicate::in(kSourceId, {"c2", "c5"})}),
  };
  auto expected = [&](const Predicate& p, const std::set<std::string>& deleted) {
    std::set<std::string> ids;
    for (int i = 0; i < 120; ++i) {
      const std::string source = source_of(i);
      const auto& leaf = p.op == Predicate::Op::And ? p.children[1] : p;
      if (std::ranges::find(leaf.values, source) != leaf.values.end() && !deleted.contains("r" + std::to_string(i)))
        ids.insert("r" + std::to_string(i));
    }
    return ids;
  };
  auto check = [&](Table& t, const std::set<std::string>& deleted, const std::string& where) {
    for (const Predicate& p : tests) {
      const std::set<std::string> want = expected(p, deleted);
      std::set<std::string> listed, found;
      for (const auto& h : decoded(t.list(p, 1000, 0, false))) listed.insert(h.record.id);
      for (const auto& h : decoded(t.search(std::vector<float>{1, 1}, 1000, 0, std::nullopt, p))) found.insert(h.record.id);
      EXPECT_EQ(listed, want) << where << ": " << predicate_text(p);
      EXPECT_EQ(found, want) << where << ": " << predicate_text(p);
      EXPECT_EQ(*t.count(p, "count_chunks"), want.size()) << where << ": " << predicate_text(p);
      auto sources = t.list_sources(p);
      ASSERT_TRUE(sources) << where;
      EXPECT_EQ(sources->size(), want.size()) << where << ": " << predicate_text(p);
    }
  };
  {
    Table t = s.open();
    EXPECT_EQ(testing::source_indexes(database), "chunks_range_source_id ");
    check(t, {}, "new index");
    // A source's rows sought range by range, not the index read through.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const SqlCondition c = predicate_sql(Predicate::in(kSourceId, {"c3"}));
    std::string plan;
    sqlite3_exec(db, ("EXPLAIN QUERY PLAN SELECT row FROM chunks WHERE " + c.sql).c_str(),
                 [](void* text, int n, char** values, char**) {
                   *static_cast<std::string*>(text) += std::string(values[n - 1]) + "\n";
                   return 0;
                 },
                 &plan, nullptr);
    sqlite3_close(db);
    EXPECT_NE(plan.find("USING COVERING INDEX chunks_range_source_id (<expr>=? AND source_id=?)"), std::string::npos)
        << plan;
  }
  ASSERT_TRUE(testing::move_to_source_id_index(database));
  {
    // Another writer holds the table: the open neither waits for it nor fails, and the old
    // index answers.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto began = std::chrono::steady_clock::now();
    {
      Table t = s.open();
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
      EXPECT_EQ(testing::source_indexes(database), "chunks_source_id ");
      sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
      check(t, {}, "old index");
      ASSERT_TRUE(t.delete_where(Predicate::in(kSourceId, {"c4"})));
    }
    sqlite3_close(writer);
  }
  std::set<std::string> deleted;
  for (int i = 4; i < 120; i += 7) deleted.insert("r" + std::to_string(i));
  const uint64_t version = *s.open().version();
  {
    // The next open moves it; the rows and the version stay.
    Table t = s.open();
    EXPECT_EQ(testing::source_indexes(database), "chunks_range_source_id ");
    EXPECT_EQ(*t.version(), version);
    check(t, deleted, "moved index");
    EXPECT_EQ(*t.count(std::nullopt, "count_chunks"), 120 - deleted.size());
    ASSERT_TRUE(t.delete_where(Predicate::in(kSourceId, {"c0"})));
    for (int i = 0; i < 120; i += 7) deleted.insert("r" + std::to_string(i));
    check(t, deleted, "after a delete through the moved index");
  }
}

}  // namespace
}  // namespace data::vector_store

namespace data::vector_store {
namespace {

// From records to the reply text, through the table: what a search and a listing send back.
TEST(VectorStoreReplies, SearchAndListingTextsAreByteExact) {
  Store s;
  Table t = s.create(2);
  const std::string astral = "\xF0\x9F\x98\x80";
  auto near = record("near", {0.1f, 0});
  near.text = "q\"b\\t\tc\x01\xE7\xAB\xA0 " + std::string(486, 'x') + astral + std::string(20, 'y');  // pair at units 497-498
  near.metadata.tags = std::vector<std::string>{"t"};
  auto across = record("across", {0, 3});
  across.snippet = " short ";
  auto opposite = record("opposite", {-2, 0});
  ASSERT_TRUE(t.merge(rows_of({across, near, opposite}, 2), std::nullopt));

  auto tail = [](const std::string& id, const std::string& text, const std::string& snippet, const std::string& custom) {
    return R"("text":)" + text + R"(,"snippet":)" + snippet +
           R"(,"metadata":{"sourceRef":{"kind":"novel.chapter","id":"ch-1"},"chunk":{"id":")" + id +
           R"(-chunk","sourceRef":{"kind":"novel.chapter","id":"ch-1"},"ordinal":0,"sourceRange":{"startOffset":0,"endOffset":10,)"
           R"("unit":"utf16_code_unit"},"chapterRanges":[{"chapterId":"ch-1","sourceRange":{"startOffset":0,"endOffset":10,)"
           R"("unit":"utf16_code_unit"}}],"contentHash":"sha256:abcdefgh","charLength":10,"byteLength":10,"createdAt":1},)"
           R"("embeddingModel":"m","embeddingDim":2,"updatedAt":2,"custom":)" + custom + "}}";
  };
  const std::string near_text = R"("q\"b\\t\tc\u0001)" "\xE7\xAB\xA0 " + std::string(486, 'x') + astral + std::string(20, 'y') + "\"";
  // Ten units, 486 x, then the pair at units 497 and 498: the cut keeps 496 units.
  const std::string near_snippet = R"("q\"b\\t\tc\u0001)" "\xE7\xAB\xA0 " + std::string(486, 'x') + "...\"";
  const std::string near_tail = tail("near", near_text, near_snippet, R"({"tags":["t"]})");
  const std::string across_tail = tail("across", R"("text of across")", R"("short")", "{}");
  const std::string opposite_tail = tail("opposite", R"("text of opposite")", R"("text of opposite")", "{}");

  auto hits = decoded(t.search(std::vector<float>{1, 0}, 10, 0, std::nullopt, std::nullopt));
  std::string reply;
  write_hits_json(hits, reply);
  EXPECT_EQ(reply, R"([{"id":"near","distance":0.0,"score":1.0,)" + near_tail +
                       R"(,{"id":"across","distance":1.0,"score":0.0,)" + across_tail +
                       R"(,{"id":"opposite","distance":2.0,"score":-1.0,)" + opposite_tail + "]");

  auto listed = decoded(t.list(Predicate::in(kId, {"near", "across"}), 10, 0, true), true);
  reply.clear();
  write_hits_json(listed, reply);
  EXPECT_EQ(reply, R"([{"id":"across","vector":[0.0,3.0],)" + across_tail + R"(,{"id":"near","vector":[0.10000000149011612,0.0],)" +
                       near_tail + "]");
}

}  // namespace
}  // namespace data::vector_store

namespace data::vector_store {
namespace {

// Two connections of one process share the vectors: each search must see its own newest
// commit, whichever connection refreshed the shared copy last.
TEST(VectorStoreSearch, LanesOfOneProcessStayCurrent) {
  Store s;
  Table a = s.create(3);
  Table b = s.open();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  std::set<std::string> stored;
  for (int step = 0; step < 40; ++step) {
    Table& writer = step % 3 == 0 ? b : a;
    Table& reader = step % 2 == 0 ? a : b;
    std::vector<VectorRecord> batch;
    for (int k = 0; k < 5; ++k) {
      std::string id = "r";
      id += std::to_string(static_cast<int>(u(rng) * 30 + 30));
      if (std::any_of(batch.begin(), batch.end(), [&](auto& r) { return r.id == id; })) continue;
      batch.push_back(record(id, {u(rng), u(rng), 1.0f}));
      stored.insert(id);
    }
    ASSERT_TRUE(writer.merge(rows_of(batch, 3), std::nullopt));
    if (step % 4 == 1) {
      std::string gone = *stored.begin();
      ASSERT_EQ(*writer.delete_where(Predicate::in(kId, {gone})), 1u);
      stored.erase(gone);
    }
    auto listed = decoded(reader.list(std::nullopt, 1000, 0, true), true);
    auto found = decoded(reader.search(std::vector<float>{0.3f, -0.2f, 1}, 1000, 0, std::nullopt, std::nullopt));
    ASSERT_EQ(found.size(), stored.size()) << step;
    // Every hit's distance is the one of the vector the listing shows for it.
    std::map<std::string, std::vector<float>> vectors;
    for (const auto& h : listed) vectors[h.record.id] = *h.vector;
    for (const auto& h : found) {
      const auto& v = vectors.at(h.record.id);
      double dot = 0.3 * v[0] + double(-0.2f) * v[1] + v[2];
      double norms = std::sqrt(0.09 + double(-0.2f) * double(-0.2f) + 1) * std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
      EXPECT_NEAR(*h.distance, 1 - dot / norms, 1e-6) << step << " " << h.record.id;
    }
  }
}

TEST(VectorStoreTable, LongIdListsSelectThroughOneParameter) {
  Store s;
  Table t = s.create(2);
  std::vector<VectorRecord> records;
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    std::string id = "it's-";
    id += std::to_string(i);
    records.push_back(record(id, {1, float(i)}));
    if (i % 2) ids.push_back(records.back().id);
  }
  ASSERT_TRUE(t.merge(rows_of(records, 2), std::nullopt));
  EXPECT_EQ(decoded(t.search(std::vector<float>{1, 0}, 100, 0, std::nullopt, Predicate::in(kId, ids))).size(), 30u);
  EXPECT_EQ(*t.delete_where(Predicate::in(kId, ids)), 30u);
  EXPECT_EQ(*t.count(std::nullopt, "read_schema"), 30u);
}

TEST(VectorStoreTable, APassedCheckIsRepeatedOnlyForANewVersion) {
  Store s;
  Table t = s.create(2);
  ASSERT_TRUE(t.merge(rows_of({record("a", {1, 0})}, 2), std::nullopt));
  std::optional<uint64_t> verified;
  ASSERT_TRUE(check_table(t, EmbeddingSpace{"m", 2}, verified));
  // A row of another model slipped in without a new version is not looked for again...
  s.sql("UPDATE chunks SET embedding_model = 'x'");
  EXPECT_TRUE(check_table(t, EmbeddingSpace{"m", 2}, verified));
  // ...but the next version is checked in full.
  ASSERT_TRUE(t.merge(rows_of({record("b", {0, 1})}, 2), std::nullopt));
  auto checked = check_table(t, EmbeddingSpace{"m", 2}, verified);
  ASSERT_FALSE(checked);
  EXPECT_EQ(testing::details_of(checked.error()), R"({"expectedDim":2,"actualDim":2,"expectedModel":"m","foreignVectorCount":1})");
  EXPECT_FALSE(verified);
}

}  // namespace
}  // namespace data::vector_store

namespace data::vector_store {
namespace {

// A search selects the rows a listing selects, whether its filter is answered from the
// columns kept with the vectors or through SQL, with SQL's rule for nulls, also after rows
// changed their labels.
TEST(VectorStoreSearch, FiltersSelectWhatTheListingSelects) {
  Store s;
  Table t = s.create(2);
  auto labelled = [](int i, int round) {
    auto r = record("r" + std::to_string(i), {1, float(i)});
    if ((i + round) % 3 != 0) r.metadata.novel_id = (i + round) % 3 == 1 ? "n1" : "it's";
    if (i % 4 == 0) r.metadata.section = "chapters";
    if (i % 5 == 0) r.source_ref.kind = r.chunk.source_ref.kind = "novel.evidence";
    return r;
  };
  const std::vector<Predicate> filters = {
      Predicate::in(kNovelId, {"n1"}),
      Predicate::in(kNovelId, {"it's", "n1"}),
      Predicate::ne(kNovelId, "n1"),
      Predicate::ne(kNovelId, "never stored"),
      Predicate::eq(kSection, "chapters"),
      Predicate::in(kSection, {"never stored"}),
      Predicate::all_of({Predicate::in(kSourceKind, {"novel.evidence"}), Predicate::ne(kNovelId, "it's")}),
      Predicate::all_of({Predicate::in(kSourceKind, {"novel.chapter"}), Predicate::in(kId, {"r1", "r2", "r5", "r8"})}),
      Predicate::in(kSourceId, {"ch-1"}),
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<VectorRecord> records;
    for (int i = 0; i < 40; ++i) records.push_back(labelled(i, round));
    ASSERT_TRUE(t.merge(rows_of(records, 2), std::nullopt));
    if (round == 2) {
      ASSERT_TRUE(t.delete_where(Predicate::in(kId, {"r1", "r4"})));
    }
    for (size_t f = 0; f < filters.size(); ++f) {
      std::set<std::string> listed, found;
      for (const auto& h : decoded(t.list(filters[f], 1000, 0, false))) listed.insert(h.record.id);
      for (const auto& h : decoded(t.search(std::vector<float>{1, 1}, 1000, 0, std::nullopt, filters[f]))) found.insert(h.record.id);
      EXPECT_EQ(found, listed) << "round " << round << " filter " << predicate_text(filters[f]);
      if (f == 0) {
        EXPECT_FALSE(listed.empty());
      }
    }
  }
}

// Filters on the columns kept with the vectors skip the blocks where no live row holds a
// passing value (by each block's value counts) and leave a handful of rows to the calling
// thread; the rows found must be those the same filter selects through SQL, also after
// deletions and rewrites move values between blocks.
TEST(VectorStoreSearch, KeyFiltersSkippingBlocksFindWhatSqlSelects) {
  Store s;
  const uint32_t dim = 4;
  Table t = s.create(dim);
  std::mt19937 rng(23);
  std::normal_distribution<float> normal;
  auto labelled = [&](int i, std::optional<std::string> novel) {
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(rng);
    auto r = record("r" + std::to_string(i), v);
    r.metadata.novel_id = std::move(novel);
    if (i % 2 == 1) r.metadata.section = "s";
    return r;
  };
  std::vector<VectorRecord> records;
  for (int i = 0; i < 3000; ++i) {
    std::optional<std::string> novel = i < 1000 ? "a" : i < 2000 ? "b" : i % 500 == 7 ? std::optional<std::string>("rare") : std::nullopt;
    records.push_back(labelled(i, novel));
  }
  ASSERT_TRUE(t.merge(rows_of(records, dim), std::nullopt));
  const std::vector<Predicate> filters = {
      Predicate::in(kNovelId, {"b"}),
      Predicate::in(kNovelId, {"rare"}),
      Predicate::ne(kNovelId, "a"),
      Predicate::all_of({Predicate::in(kNovelId, {"a", "rare"}), Predicate::eq(kSection, "s")}),
      Predicate::all_of({Predicate::in(kNovelId, {"rare"}), Predicate::ne(kSection, "s")}),
      Predicate::in(kSection, {"s"}),
      Predicate::in(kNovelId, {"never stored"}),
      // Values whose rows lie side by side in one block, named out of order and twice, and
      // two tests on the clustered column at once.
      Predicate::in(kNovelId, {"b", "a", "b"}),
      Predicate::in(kNovelId, {"rare", "b"}),
      Predicate::all_of({Predicate::in(kNovelId, {"b", "rare"}), Predicate::in(kNovelId, {"rare", "a"})}),
  };
  auto compare = [&](const std::string& when) {
    std::vector<float> q(dim);
    for (auto& x : q) x = normal(rng);
    for (const auto& f : filters) {
      for (auto [limit, offset] : {std::pair<size_t, size_t>{50, 0}, {20, 10}, {5000, 0}}) {
        auto keys = decoded(t.search(q, limit, offset, std::nullopt, f));
        auto sql = decoded(t.search(q, limit, offset, std::nullopt, Predicate::all_of({f, Predicate::ne(kId, "no such row")})));
        ASSERT_EQ(keys.size(), sql.size()) << when << " " << predicate_text(f);
        for (size_t i = 0; i < keys.size(); ++i) {
          EXPECT_EQ(keys[i].record.id, sql[i].record.id) << when << " " << predicate_text(f) << " " << i;
          EXPECT_EQ(*keys[i].distance, *sql[i].distance);
        }
      }
    }
  };
  compare("written");
  // Half of "b" gone, the first rows of the table rewritten as "b", and a "rare" row added
  // at the end.
  std::vector<std::string> gone;
  for (int i = 1000; i < 1500; ++i) gone.push_back("r" + std::to_string(i));
  ASSERT_TRUE(t.delete_where(Predicate::in(kId, gone)));
  std::vector<VectorRecord> moved;
  for (int i = 0; i < 100; ++i) moved.push_back(labelled(i, "b"));
  moved.push_back(labelled(5000, "rare"));
  ASSERT_TRUE(t.merge(rows_of(moved, dim), std::nullopt));
  compare("moved");
  ASSERT_TRUE(t.delete_where(Predicate::in(kNovelId, {"b", "rare"})));
  compare("removed");
  EXPECT_TRUE(decoded(t.search(std::vector<float>{1, 0, 0, 0}, 10, 0, std::nullopt, Predicate::in(kNovelId, {"b"}))).empty());
}

// Rows with seeded random vectors and a novel id, mirrored in a plain map, so that every
// search can be checked against a plain reference of what is stored at that moment.
class SeededRows {
 public:
  SeededRows(uint32_t dim, uint32_t seed) : dim_(dim), rng(seed) {}

  std::vector<float> random_vector() {
    std::vector<float> v(dim_);
    for (auto& x : v) x = normal_(rng);
    return v;
  }
  // (id, novel) pairs written through `by`, each with a new random vector.
  void write(Table& by, const std::vector<std::pair<std::string, std::string>>& ids) {
    std::vector<VectorRecord> records;
    for (const auto& [id, novel] : ids) {
      auto r = record(id, random_vector());
      r.metadata.novel_id = novel;
      model_[id] = {r.vector, novel};
      records.push_back(std::move(r));
    }
    ASSERT_TRUE(by.merge(rows_of(records, dim_), std::nullopt));
  }
  // 3,000 rows "r0".."r2999" of the three novels in turn.
  void write_first(Table& by) {
    std::vector<std::pair<std::string, std::string>> first;
    for (int i = 0; i < 3000; ++i) first.emplace_back("r" + std::to_string(i), kNovels[i % 3]);
    write(by, first);
  }
  // Up to 200 stored rows given a random novel and new vectors, and 50 new rows of novel "a".
  std::vector<std::pair<std::string, std::string>> moves(int round) {
    std::vector<std::pair<std::string, std::string>> moved;
    for (int k = 0; k < 200; ++k) {
      auto it = std::next(model_.begin(), static_cast<long>(rng() % model_.size()));
      moved.emplace_back(it->first, kNovels[rng() % 3]);
    }
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end(), [](auto& x, auto& y) { return x.first == y.first; }), moved.end());
    for (int k = 0; k < 50; ++k) moved.emplace_back("n" + std::to_string(round) + "-" + std::to_string(k), "a");
    return moved;
  }
  // 100 random stored rows taken out of the mirror; the caller deletes them from the table.
  std::vector<std::string> forget_some() {
    std::vector<std::string> gone;
    for (int k = 0; k < 100; ++k) {
      auto it = std::next(model_.begin(), static_cast<long>(rng() % model_.size()));
      gone.push_back(it->first);
      model_.erase(it);
    }
    return gone;
  }
  // The top 30 of `reader` for `q` and `where` against the reference over the mirrored rows
  // that `passes` (id, novel) keeps; with `fewer_allowed`, a filter keeping fewer than 30 rows
  // answers them all, else exactly 30 hits are due.
  void expect_top30(Table& reader, const std::vector<float>& q, const std::optional<Predicate>& where,
                    const std::function<bool(const std::string&, const std::string&)>& passes, const std::string& at,
                    bool fewer_allowed) {
    std::vector<std::pair<float, std::string>> expected;
    for (const auto& [id, row] : model_) {
      if (!passes(id, row.novel)) continue;
      double dot = 0, qq = 0, vv = 0;
      for (size_t j = 0; j < dim_; ++j) {
        dot += double(q[j]) * row.v[j];
        qq += double(q[j]) * q[j];
        vv += double(row.v[j]) * row.v[j];
      }
      expected.emplace_back(static_cast<float>(std::clamp(1.0 - dot / std::sqrt(qq * vv), 0.0, 2.0)), id);
    }
    std::sort(expected.begin(), expected.end());
    auto hits = decoded(reader.search(q, 30, 0, std::nullopt, where));
    if (fewer_allowed) {
      ASSERT_EQ(hits.size(), std::min<size_t>(30, expected.size())) << at;
    } else {
      ASSERT_EQ(hits.size(), 30u) << at;
    }
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_FLOAT_EQ(*hits[i].distance, expected[i].first) << at << " " << i;
      const bool tied = (i > 0 && expected[i - 1].first == expected[i].first) ||
                        (i + 1 < expected.size() && expected[i + 1].first == expected[i].first);
      if (!tied) {
        EXPECT_EQ(hits[i].record.id, expected[i].second) << at << " " << i;
      }
    }
  }

  static constexpr const char* kNovels[] = {"a", "b", "c"};

 private:
  struct Stored {
    std::vector<float> v;
    std::string novel;
  };
  uint32_t dim_;
  std::normal_distribution<float> normal_;
  std::map<std::string, Stored> model_;

 public:
  std::mt19937 rng;
};

// A search with a filter on key columns starts scanning the matrix its table handle saw last
// before its read transaction has begun; the scan counts only when that transaction sees the
// same version. Another handle's writes (vectors moved, rows deleted and added) between two
// searches must never let the old matrix's hits through, and an unchanged table keeps giving
// the reference's hits.
TEST(VectorStoreSearch, AScanStartedOnTheLastMatrixCountsOnlyForItsVersion) {
  Store s;
  const uint32_t dim = 16;
  Table reader = s.create(dim);
  Table writer = s.open();
  SeededRows rows(dim, 41);
  rows.write_first(writer);
  struct Case {
    std::optional<Predicate> where;
    std::set<std::string> novels;
  };
  const Case cases[] = {{std::nullopt, {"a", "b", "c"}},
                        {Predicate::in(kNovelId, {"a"}), {"a"}},
                        {Predicate::ne(kNovelId, "b"), {"a", "c"}},
                        {Predicate::in(kNovelId, {"c", "a"}), {"a", "c"}}};
  auto compare = [&](const std::string& when) {
    const std::vector<float> q = rows.random_vector();
    for (const auto& c : cases)
      rows.expect_top30(reader, q, c.where, [&](auto&, auto& novel) { return c.novels.count(novel) > 0; }, when, false);
  };
  compare("written");
  compare("unchanged");
  for (int round = 0; round < 4; ++round) {
    const std::string when = "round " + std::to_string(round);
    rows.write(writer, rows.moves(round));
    ASSERT_TRUE(writer.delete_where(Predicate::in(kId, rows.forget_some())));
    compare(when);
    compare(when + ", unchanged");
  }
}

// A table keeps the candidates and tasks of its last few filters for the matrix they were made
// for. Six filters (more than it keeps) taken in turns, key filters and filters through SQL,
// searched again on the same version and after writes of this handle and of another: every
// search equals the plain reference of the rows stored at that moment.
TEST(VectorStoreSearch, KeptCandidatesAndTasksAnswerOnlyForTheirMatrix) {
  Store s;
  const uint32_t dim = 16;
  Table reader = s.create(dim);
  Table writer = s.open();
  SeededRows rows(dim, 73);
  rows.write_first(writer);
  // Every seventh first row and rows written only in later rounds.
  std::vector<std::string> listed;
  for (int i = 0; i < 3000; i += 7) listed.push_back("r" + std::to_string(i));
  for (int round = 0; round < 4; ++round)
    for (int k = 0; k < 50; k += 3) listed.push_back("n" + std::to_string(round) + "-" + std::to_string(k));
  const std::set<std::string> in_list(listed.begin(), listed.end());
  struct Case {
    std::optional<Predicate> where;
    std::function<bool(const std::string&, const std::string&)> passes;  // (id, novel)
  };
  const std::vector<Case> cases = {
      {std::nullopt, [](auto&, auto&) { return true; }},
      {Predicate::in(kNovelId, {"a"}), [](auto&, auto& n) { return n == "a"; }},
      {Predicate::ne(kNovelId, "b"), [](auto&, auto& n) { return n != "b"; }},
      {Predicate::in(kNovelId, {"c", "a"}), [](auto&, auto& n) { return n == "c" || n == "a"; }},
      {Predicate::in(kId, listed), [&](auto& id, auto&) { return in_list.count(id) > 0; }},
      {Predicate::all_of({Predicate::in(kNovelId, {"a"}), Predicate::in(kId, listed)}),
       [&](auto& id, auto& n) { return n == "a" && in_list.count(id) > 0; }},
  };
  auto compare = [&](const std::string& when, bool backwards) {
    const std::vector<float> q = rows.random_vector();
    for (size_t k = 0; k < cases.size(); ++k) {
      const size_t at = backwards ? cases.size() - 1 - k : k;
      rows.expect_top30(reader, q, cases[at].where, cases[at].passes, when + ", filter " + std::to_string(at), true);
    }
  };
  compare("written", false);
  compare("unchanged", true);
  compare("unchanged again", false);
  for (int round = 0; round < 4; ++round) {
    const std::string when = "round " + std::to_string(round);
    Table& by = round % 2 ? reader : writer;
    rows.write(by, rows.moves(round));
    compare(when + ", moved", round % 2 == 0);
    ASSERT_TRUE(by.delete_where(Predicate::in(kId, rows.forget_some())));
    compare(when + ", deleted", round % 2 == 1);
    compare(when + ", unchanged", false);
  }
}

// A search returns before its read transaction ends; the transaction still ends soon without
// another call on the table (else no checkpoint could empty the log while the table stays
// open and idle), and a call right after a search finds the connection free.
TEST(VectorStoreSearch, ASearchsReadTransactionEndsWithoutAnotherCall) {
  Store s;
  const uint32_t dim = 16;
  Table reader = s.create(dim);
  Table writer = s.open();
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  auto write = [&](int from, int count) {
    std::vector<VectorRecord> records;
    for (int i = from; i < from + count; ++i) {
      std::vector<float> v(dim);
      for (auto& x : v) x = normal(rng);
      records.push_back(record("r" + std::to_string(i), std::move(v)));
    }
    ASSERT_TRUE(writer.merge(rows_of(records, dim), std::nullopt));
  };
  auto checkpoint = sqlite::Connection::open(s.dir + "/" + table_folder_name("t") + "/table.sqlite", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(checkpoint);
  // Whether a checkpoint emptied the log: only when no reader holds an older commit.
  auto log_emptied = [&] {
    auto q = checkpoint->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!q) return false;
    auto step = q->step();
    if (!step || !*step) return false;
    return sqlite3_column_int64(q->get(), 0) == 0 && sqlite3_column_int64(q->get(), 1) == 0;
  };
  write(0, 2000);
  const std::vector<float> q(dim, 1.0f);
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(decoded(reader.search(q, 10, 0, std::nullopt, Predicate::in(kEmbeddingModel, {"m"}))).size(), 10u);
    write(2000 + round * 10, 10);  // a commit the reader's transaction does not see
    bool emptied = false;
    for (int wait = 0; wait < 400 && !emptied; ++wait) {
      emptied = log_emptied();
      if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(emptied) << "round " << round;
    // At once after a search, on the same connection: a write, a listing, a search.
    ASSERT_EQ(decoded(reader.search(q, 10, 0, std::nullopt, std::nullopt)).size(), 10u);
    std::vector<float> v(dim, 0.5f);
    ASSERT_TRUE(reader.merge(rows_of({record("w" + std::to_string(round), v)}, dim), std::nullopt));
    ASSERT_TRUE(reader.search(q, 5, 0, std::nullopt, std::nullopt));
    auto listed = reader.list(Predicate::in(kId, {"w" + std::to_string(round)}), 10, 0, false);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
  }
}

// A pool thread that took a task and then does not come back (here: held until the call has
// returned) does not hold up the job: the caller runs the task again, the call returns with
// every result, and the late copy still finishes safely on what the job keeps alive.
TEST(VectorStorePool, ATaskLeftBehindIsRunAgainWhileItsThreadIsAway) {
  if (pool::width() < 2) GTEST_SKIP() << "no pool threads";
  constexpr size_t kTasks = 64;
  struct Shared {
    std::array<std::array<std::atomic<size_t>, kTasks>, 2> out{};
    std::atomic<int> held{-1};
    std::atomic<bool> release{false};
    std::atomic<bool> late_done{false};
  };
  const std::thread::id caller = std::this_thread::get_id();
  bool held_seen = false;
  for (int attempt = 0; attempt < 50 && !held_seen; ++attempt) {
    auto shared = std::make_shared<Shared>();
    auto task = std::make_shared<const std::function<void(size_t, int)>>([shared, caller](size_t i, int copy) {
      const bool on_caller = std::this_thread::get_id() == caller;
      int none = -1;
      if (copy == 0 && !on_caller && shared->held.compare_exchange_strong(none, static_cast<int>(i))) {
        while (!shared->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        shared->out[0][i] = i * i + 1;
        shared->late_done = true;
        return;
      }
      // The caller is slow with its own tasks, so that the pool's threads take some.
      if (copy == 0 && on_caller) std::this_thread::sleep_for(std::chrono::microseconds(200));
      shared->out[copy][i] = i * i + 1;
    });
    pool::parallel_for_twice(kTasks, std::move(task), [] { return false; });
    const int held = shared->held.load();
    if (held < 0) continue;  // no pool thread got a task this time
    held_seen = true;
    EXPECT_FALSE(shared->late_done.load());
    EXPECT_EQ(shared->out[1][static_cast<size_t>(held)].load(), static_cast<size_t>(held * held + 1));
    for (size_t i = 0; i < kTasks; ++i)
      EXPECT_TRUE(shared->out[0][i].load() == i * i + 1 || shared->out[1][i].load() == i * i + 1) << i;
    shared->release = true;
    for (int wait = 0; wait < 10000 && !shared->late_done.load(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(shared->late_done.load());
  }
  EXPECT_TRUE(held_seen);
}

// Jobs queued one right after another, as pool threads that ran the last one still watch for
// the next, each run every task exactly once; and threads left without jobs stop watching and
// sleep: the process spends next to no CPU while idle after a long job (threads that kept
// watching would spend a core each).
TEST(VectorStorePool, WatchingThreadsTakeTheNextJobAndThenSleep) {
  if (pool::width() < 2) GTEST_SKIP() << "no pool threads";
  constexpr size_t kTasks = 97;
  std::vector<std::atomic<int>> runs(kTasks);
  for (int job = 0; job < 300; ++job) {
    for (auto& r : runs) r.store(0);
    pool::parallel_for(kTasks, [&](size_t i) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < kTasks; ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << job << " task " << i;
  }
  // A job long enough for the longest watch after it.
  pool::parallel_for(pool::width() * 4, [](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  auto cpu_ms = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double before = cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(cpu_ms() - before, 25.0) << "pool threads still busy while idle";
}

// A process held to a few cores (taskset, a container's cpuset) gets one thread per core it
// may use, and a job in it still runs every task once.
TEST(VectorStorePool, ThreadsFollowTheCoresTheProcessMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "fewer than three cores";
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c)
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  const size_t before = pool::width();
  data::test::ChildProcess child([&](data::test::ChildProcess& self) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c : cores) CPU_SET(c, &two);
    if (::sched_setaffinity(0, sizeof two, &two) != 0) ::_exit(3);
    std::atomic<size_t> ran{0};
    pool::parallel_for(1000, [&](size_t) { ran.fetch_add(1); });
    self.send(pool::width() == 2 && ran.load() == 1000 ? 'y' : 'n');
  });
  EXPECT_EQ(child.receive(), 'y');
  EXPECT_EQ(pool::width(), before) << "the parent's pool is its own";
}

// A search's tasks run twice, the second copy on the calling thread, give the hits of the plain
// reference with every filter path (none, a key filter on the clustered column, a filter
// through SQL) when every task a pool thread takes gets its result from the calling thread's
// second copy, and the first copies finish afterwards.
TEST(VectorStoreSearch, TasksRunTwiceGiveTheSameHits) {
  Store s;
  const uint32_t dim = 256;
  Table t = s.create(dim);
  Reference ref;
  std::mt19937 rng(31);
  std::normal_distribution<float> normal;
  std::vector<VectorRecord> records;
  std::vector<std::string> novels;
  for (int i = 0; i < 6000; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(rng);
    if (i % 1000 == 17 && i > 17) v = ref.rows[17];  // ties in every block
    auto r = record("r" + std::to_string(i), v);
    r.source_ref.kind = r.chunk.source_ref.kind = (i % 10 == 0) ? "novel.evidence" : "novel.chapter";
    novels.push_back(i % 3 == 0 ? "n1" : "n2");
    r.metadata.novel_id = novels.back();
    ref.rows.push_back(v);
    ref.ids.push_back(r.id);
    ref.kinds.push_back(r.source_ref.kind);
    records.push_back(std::move(r));
  }
  ASSERT_TRUE(t.merge(rows_of(records, dim), std::nullopt));
  struct AtOnce {
    AtOnce() { pool::testing::second_copies_first(true); }
    ~AtOnce() { pool::testing::second_copies_first(false); }
  } at_once;
  const size_t copies_before = pool::testing::second_copies();
  for (int round = 0; round < 12; ++round) {
    std::vector<float> q(dim);
    for (auto& x : q) x = normal(rng);
    if (round == 0) q = ref.rows[17];
    // The reference by kind (SQL selects these: the filter also tests the id).
    for (const std::set<std::string>& kinds : {std::set<std::string>{}, std::set<std::string>{"novel.evidence"}}) {
      std::optional<Predicate> where;
      if (!kinds.empty())
        where = Predicate::all_of({Predicate::in(kSourceKind, {kinds.begin(), kinds.end()}), Predicate::ne(kId, "none")});
      auto hits = decoded(t.search(q, 25, 0, std::nullopt, where));
      auto expected = ref.search(q, kinds, std::nullopt);
      ASSERT_EQ(hits.size(), std::min<size_t>(25, expected.size())) << round;
      for (size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i].record.id, ref.ids[expected[i].second]) << round << " " << i;
        EXPECT_FLOAT_EQ(*hits[i].distance, expected[i].first);
      }
    }
    // The key filter on the clustered column against the reference over that novel's rows.
    Reference n1;
    for (size_t i = 0; i < ref.rows.size(); ++i) {
      if (novels[i] != "n1") continue;
      n1.rows.push_back(ref.rows[i]);
      n1.ids.push_back(ref.ids[i]);
      n1.kinds.push_back(ref.kinds[i]);
    }
    auto hits = decoded(t.search(q, 25, 5, std::nullopt, Predicate::in(kNovelId, {"n1"})));
    auto expected = n1.search(q, {}, std::nullopt);
    ASSERT_EQ(hits.size(), 25u) << round;
    for (size_t i = 0; i < hits.size(); ++i) {
      ASSERT_EQ(hits[i].record.id, n1.ids[expected[5 + i].second]) << round << " " << i;
      EXPECT_FLOAT_EQ(*hits[i].distance, expected[5 + i].first);
    }
  }
  if (pool::width() > 2) {
    EXPECT_GT(pool::testing::second_copies(), copies_before);
  }
}

}  // namespace
}  // namespace data::vector_store
