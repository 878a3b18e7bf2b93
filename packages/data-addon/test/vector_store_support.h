// Records and tables for the chunk store tests: a valid record with one knob per test, and a
// store directory in a fresh test folder.
#pragma once

#include <string>
#include <vector>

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

}  // namespace data::vector_store::testing
