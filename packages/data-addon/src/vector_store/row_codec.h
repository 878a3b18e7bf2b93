// The chunk table's columns and the conversion between records and rows: compact JSON texts
// of the chunk and the metadata, the snippet column, the strict reading of stored rows back
// into hits, and the JSON of a hit list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "sqlite/sqlite.h"
#include "vector_store/record.h"

namespace data::vector_store {

// The 21 columns, in table order.
enum Column : int {
  kId,
  kSchemaVersionCol,
  kSourceKind,
  kSourceId,
  kSourceVersionId,
  kSourceUri,
  kSourceContentHash,
  kChunkId,
  kChunkOrdinal,
  kChunkJson,
  kContentHash,
  kText,
  kSnippet,
  kVector,
  kEmbeddingModel,
  kEmbeddingDim,
  kNovelId,
  kSection,
  kSourceWorkId,
  kMetadataJson,
  kUpdatedAt,
  kColumnCount
};
std::string_view column_name(int column) noexcept;

// One field of a column schema. `type` is "utf8", "float64", "float32" or a list form:
// "fixed_size_list" with `item` and `list_size`, or "list" with `item`.
struct Field {
  std::string name;
  std::string type;
  bool nullable = false;
  std::optional<int64_t> list_size;
  std::vector<Field> item;  // the element field of a list (one entry), else empty
  bool operator==(const Field&) const = default;
};
using Schema = std::vector<Field>;

// The 21 columns for a dimension; "vector" is a fixed-size list of `dim` nullable float32
// elements named "item".
Schema chunk_table_schema(uint32_t dim);
// The schema as the compact JSON text kept in a table, and back ("local_data_invalid_json").
std::string schema_to_json(const Schema& schema);
Result<Schema> schema_from_json(std::string_view text);
// The size of the "vector" column when it is a fixed-size list of float32 of positive size.
std::optional<int64_t> float_vector_size(const Schema& schema);

// Leading and trailing Unicode White_Space and U+FEFF removed.
std::string_view trim_text(std::string_view text) noexcept;
// The snippet column: the trimmed snippet, else the trimmed text; over 500 units cut to the
// longest whole-character prefix of at most 497 units plus "...".
std::string make_snippet(std::string_view text, const std::optional<std::string>& snippet);

// Members of the compact JSON forms; `first` leaves out the comma before the member.
void write_source_ref_json(const SourceRef& source, std::string& out, bool first);
void write_source_range_json(const SourceRange& range, std::string& out, bool first);
void write_chunk_json(const Chunk& chunk, std::string& out);
void write_metadata_json(const Metadata& metadata, std::string& out);

// A row of the table: the 21 cells (the vector cell a blob of little-endian float32 values).
// A row made to be written may instead leave the vector cell null and point at the values in
// the record it was encoded from (`borrowed_vector`), which then outlives the row.
struct Row {
  std::array<SqlValue, kColumnCount> cells;
  std::span<const float> borrowed_vector;
};

// The vector bytes of a row to be written: its blob, or the values it points at; none when it
// has neither.
std::optional<std::span<const uint8_t>> row_vector_bytes(const Row& row);

// Rows of records already validated against the table's dimension (the vectors are checked
// again here, context "upsert"). "local_data_vector_input_invalid" for a bad dimension.
Result<std::vector<Row>> encode_records(std::span<const VectorRecord> records, uint32_t dim);
// The same rows, each pointing at its record's vector instead of holding a copy of it: a
// batch of thousands of vectors is not copied and allocated once more on its way to the
// blocks. The records must outlive the rows.
// With `vectors` (one per record, each validated with its record against `dim` by
// validate_records, and not checked again here), row i points at vectors[i] instead.
Result<std::vector<Row>> encode_records_borrowing(std::span<const VectorRecord> records, uint32_t dim,
                                                  std::span<const std::span<const float>> vectors = {});

// A row read back: the cells read (cells not read are null) and its distance from a search.
struct StoredRow {
  std::array<SqlValue, kColumnCount> cells;
  std::optional<float> distance;
};

// The hit of one stored row; "local_data_vector_record_invalid" when it does not read back.
Result<VectorSearchHit> decode_row(const StoredRow& row, bool include_vectors);
// The hits of stored rows, in order; the first bad row fails the whole list with
// "local_data_vector_record_invalid".
Result<std::vector<VectorSearchHit>> decode_rows(std::span<const StoredRow> rows, bool include_vectors);

// The JSON of a hit and of a hit list.
void write_hit_json(const VectorSearchHit& hit, std::string& out);
void write_hits_json(std::span<const VectorSearchHit> hits, std::string& out);

// Little-endian float32 bytes and back (the blob's size must be 4 * n).
SqlBlob floats_to_blob(std::span<const float> values);
std::optional<std::vector<float>> blob_to_floats(std::span<const uint8_t> blob);

}  // namespace data::vector_store
