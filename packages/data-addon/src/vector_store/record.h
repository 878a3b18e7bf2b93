// The record of one embedded text chunk and the contract every record, embedding and filter
// value obeys before it is written, after it is read back and before it selects rows. The
// checks are pure: they look at their input alone and report the first broken rule.
//
// Vectors are 32-bit floats from the payload to the store and back; only JSON input arrives
// as doubles, and embedding_from_f64 narrows those once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"

namespace data::vector_store {

inline constexpr std::string_view kSchemaVersion = "local-search.embedding.v1";
inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1
inline constexpr uint32_t kMaxDim = 8192;
inline constexpr size_t kMaxUpsertRecords = 10000;

namespace codes {
inline constexpr auto kInputInvalid = error_codes::kVectorInputInvalid;
inline constexpr auto kRecordInvalid = error_codes::kVectorRecordInvalid;
inline constexpr const char* kDimensionMismatch = "local_search.embedding_dimension_mismatch";
inline constexpr const char* kIndexIncompatible = "local_search.embedding_index_incompatible";
inline constexpr const char* kStorageUnavailable = "local_search.storage_unavailable";
}  // namespace codes

struct SourceRef {
  std::string kind;
  std::string id;
  std::optional<std::string> version_id;
  std::optional<std::string> uri;
  std::optional<std::string> content_hash;
  bool operator==(const SourceRef&) const = default;
};

struct SourceRange {
  uint64_t start_offset = 0;
  uint64_t end_offset = 0;
  std::string unit;
  bool operator==(const SourceRange&) const = default;
};

struct ChapterRange {
  std::string chapter_id;
  std::optional<std::string> title;
  SourceRange source_range;
  bool operator==(const ChapterRange&) const = default;
};

struct Chunk {
  std::string id;
  SourceRef source_ref;
  uint64_t ordinal = 0;
  SourceRange source_range;
  std::vector<ChapterRange> chapter_ranges;
  std::string content_hash;
  uint64_t char_length = 0;
  uint64_t byte_length = 0;
  std::optional<uint64_t> token_estimate;
  uint64_t created_at = 0;
  bool operator==(const Chunk&) const = default;
};

struct Metadata {
  std::optional<std::string> novel_id;
  std::optional<std::string> section;
  std::optional<std::string> source_work_id;
  std::optional<std::string> language;
  std::optional<std::vector<std::string>> tags;
  bool operator==(const Metadata&) const = default;
};

struct VectorRecord {
  std::string id;
  std::string schema_version{kSchemaVersion};
  SourceRef source_ref;
  Chunk chunk;
  std::string text;
  std::optional<std::string> snippet;
  std::vector<float> vector;
  std::string embedding_model;
  uint64_t embedding_dim = 0;
  Metadata metadata;
  uint64_t updated_at = 0;
  bool operator==(const VectorRecord&) const = default;
};

// The embedding model and dimension of a store.
struct EmbeddingSpace {
  std::string model;
  uint32_t dim = 0;
};

// A record read back, with its stored snippet and, from a search, its distance.
struct VectorSearchHit {
  VectorRecord record;  // snippet empty, vector empty
  std::string snippet;
  std::optional<std::vector<float>> vector;
  std::optional<float> distance;
  std::optional<double> score;  // 1 - distance, exactly when distance is present
};

DataError input_invalid_error();
DataError record_invalid_error();

namespace contract {

// The UTF-16 length of the text (a character above U+FFFF counts 2) lies in [min, max].
bool utf16_len_within(std::string_view text, size_t min, size_t max) noexcept;
// Nothing is left after removing leading and trailing Unicode White_Space.
bool is_blank(std::string_view text) noexcept;
// 1 to 256 units and not blank.
bool is_short_text(std::string_view text) noexcept;
// 1 to 160 units, a lower-case word, then groups of one of . _ : / - and lower-case letters
// or digits.
bool is_kind_token(std::string_view text) noexcept;
// 8 to 160 units: an algorithm word of lower-case letters and digits, ":", and a digest of
// letters, digits, "_" and "-".
bool is_content_hash(std::string_view text) noexcept;

Result<void> validate_source_range(const SourceRange& range);
Result<void> validate_source_ref(const SourceRef& source);

// "local_search.embedding_dimension_mismatch" with {"expectedDim","actualDim","context"}.
Result<void> check_dimension(uint64_t actual, uint64_t expected, std::string_view context);

// A filter or id list turned into selected values: 1..=max values, each a short text.
Result<void> check_in_list(std::span<const std::string> values, size_t max);

// 'text' with every single quote doubled.
std::string quote_literal(std::string_view text);
// "<column> IN ('a', 'it''s')" after check_in_list.
Result<std::string> in_list_predicate(std::string_view column, std::span<const std::string> values, size_t max);

}  // namespace contract

// Every record rule except those on the vector; "local_data_vector_input_invalid".
Result<void> validate_record(const VectorRecord& record);

// The embedding against a dimension: its length (a mismatch names `context`), the dimension
// 1..=8192, every value finite and at least one not zero.
Result<void> validate_embedding(std::span<const float> values, uint64_t expected_dim, std::string_view context);
// JSON numbers narrowed to 32-bit floats (a value too large to stay finite is refused), then
// validate_embedding.
Result<std::vector<float>> embedding_from_f64(std::span<const double> values, uint64_t expected_dim,
                                              std::string_view context);

// A batch about to be written: 1..=max records, each valid with a valid vector against its
// own dimension, ids unique, and when a space is given, every vector of its dimension
// (context "upsert") and every model equal to its model.
// With `vectors` (one per record), record i's vector is vectors[i], not its own.
Result<void> validate_records(std::span<const VectorRecord> records, const std::optional<EmbeddingSpace>& space,
                              size_t max, std::span<const std::span<const float>> vectors = {});

}  // namespace data::vector_store
