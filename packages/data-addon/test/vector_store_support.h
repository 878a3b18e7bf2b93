// Records and tables for the chunk store tests: a valid record with one knob per test, and a
// store directory in a fresh test folder.
#pragma once

#include <string>
#include <vector>

#include <sqlite3.h>

#include <cstring>

#include <gtest/gtest.h>

#include "json/value.h"
#include "test_tmp_dir.h"
#include "vector_store/record.h"
#include "vector_store/row_codec.h"
#include "vector_store/table.h"

namespace data::vector_store::testing {

inline VectorRecord record(std::string id, std::vector<float> vector, std::string model = "m") {
  VectorRecord r;
  r.id = std::move(id);
  r.source_ref = SourceRef{"novel.chapter", "ch-1", std::nullopt, std::nullopt, std::nullopt};
  r.chunk.id = r.id + "-chunk";
  r.chunk.source_ref = r.source_ref;
  r.chunk.ordinal = 0;
  r.chunk.source_range = SourceRange{0, 10, "utf16_code_unit"};
  r.chunk.chapter_ranges.push_back(ChapterRange{"ch-1", std::nullopt, SourceRange{0, 10, "utf16_code_unit"}});
  r.chunk.content_hash = "sha256:abcdefgh";
  r.chunk.char_length = 10;
  r.chunk.byte_length = 10;
  r.chunk.created_at = 1;
  r.text = "text of " + r.id;
  r.embedding_dim = vector.size();
  r.vector = std::move(vector);
  r.embedding_model = std::move(model);
  r.updated_at = 2;
  return r;
}

// The rows of records for a table of `dim`; the test fails on a refusal.
inline std::vector<Row> rows_of(const std::vector<VectorRecord>& records, uint32_t dim) {
  auto rows = encode_records(records, dim);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().error_code);
  return rows ? std::move(*rows) : std::vector<Row>{};
}

inline std::string code_of(const DataError& e) { return e.error_code; }
inline std::string details_of(const DataError& e) { return e.details ? e.details->dump() : "-"; }

inline std::vector<std::string> ids_of(const std::vector<VectorSearchHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.record.id);
  return ids;
}

// Rewrites a table's database in the layout tables were made with before their vectors went
// into blocks: one row per vector (row, version, norm, vector) in "vectors" with its version
// index, and no block tables; then vacuums and closes it. The rows, versions and norms stay.
inline bool move_to_row_layout(const std::string& database_path) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(database_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  auto exec = [&](const char* sql) { ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  exec("BEGIN IMMEDIATE;"
       "CREATE TABLE vectors(row INTEGER PRIMARY KEY, version INTEGER NOT NULL, norm REAL NOT NULL, vector BLOB NOT NULL);"
       "CREATE INDEX vectors_version ON vectors(version, row);");
  sqlite3_stmt* blocks = nullptr;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "SELECT b.block, b.version, b.norms, d.vectors FROM vector_blocks b JOIN vector_data d "
                                    "ON d.block = b.block ORDER BY b.block", -1, &blocks, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO vectors(row, version, norm, vector) VALUES (?, ?, ?, ?)", -1, &insert,
                                nullptr) == SQLITE_OK;
  while (ok && sqlite3_step(blocks) == SQLITE_ROW) {
    const int64_t block = sqlite3_column_int64(blocks, 0);
    const auto* norms = static_cast<const double*>(sqlite3_column_blob(blocks, 2));
    const auto* values = static_cast<const uint8_t*>(sqlite3_column_blob(blocks, 3));
    const int row_bytes = sqlite3_column_bytes(blocks, 3) / 64;
    for (int slot = 0; ok && slot < 64; ++slot) {
      double norm;
      std::memcpy(&norm, norms + slot, sizeof norm);
      if (norm == 0) continue;
      sqlite3_bind_int64(insert, 1, block * 64 + slot);
      sqlite3_bind_int64(insert, 2, sqlite3_column_int64(blocks, 1));
      sqlite3_bind_double(insert, 3, norm);
      sqlite3_bind_blob(insert, 4, values + static_cast<size_t>(slot) * row_bytes, row_bytes, SQLITE_TRANSIENT);
      ok = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(blocks);
  sqlite3_finalize(insert);
  exec("DROP TABLE vector_blocks; DROP TABLE vector_data; COMMIT; VACUUM;");
  sqlite3_close(db);
  return ok;
}

// Rewrites a table's source index as tables were made before it went by row range: by source
// id alone.
inline bool move_to_source_id_index(const std::string& database_path) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(database_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(db, "BEGIN IMMEDIATE; DROP INDEX chunks_range_source_id; "
                              "CREATE INDEX chunks_source_id ON chunks(source_id); COMMIT;",
                          nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The first column of every row `sql` reads from the database, each followed by a space.
inline std::string first_column_texts(const std::string& database_path, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(database_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    sqlite3_exec(db, sql,
                 [](void* text, int, char** values, char**) {
                   *static_cast<std::string*>(text) += std::string(values[0]) + " ";
                   return 0;
                 },
                 &out, nullptr);
  sqlite3_close(db);
  return out;
}

// The names of a table's indexes of the source id, by name.
inline std::string source_indexes(const std::string& database_path) {
  return first_column_texts(database_path,
                            "SELECT name FROM sqlite_master WHERE type = 'index' AND sql LIKE '%source_id)%' ORDER BY name");
}

}  // namespace data::vector_store::testing
