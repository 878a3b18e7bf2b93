// The record rules as plain functions of their input. The two text patterns are matched by
// hand: both are ASCII-only, so a byte is a UTF-16 unit wherever they can match.
#include "vector_store/record.h"

#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/utf8.h"
#include "formats/text.h"
#include "vector_store/thread_pool.h"

namespace data::vector_store {

// Decides whether records, embeddings and filter values meet the store's contract, and refuses
// with a coded DataError otherwise. Small text predicates in contract feed the source and list
// checks, and validate_record combines these for one record. The vector is checked apart by
// validate_embedding, because it may arrive separately from its record. validate_records joins
// both for a batch: it checks records in parallel pieces, then walks them in order for the rules
// that span the batch. Nothing is kept between calls, so a check can run on several threads at
// once.
DataError input_invalid_error() { return DataError(std::string(codes::kInputInvalid)); }
DataError record_invalid_error() { return DataError(std::string(codes::kRecordInvalid)); }

namespace {

std::unexpected<DataError> invalid() { return std::unexpected(input_invalid_error()); }

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

namespace contract {

bool utf16_len_within(std::string_view text, size_t min, size_t max) noexcept {
  size_t n = utf8::utf16_length(text);
  return n >= min && n <= max;
}

bool is_blank(std::string_view text) noexcept { return text::trim_white_space(text).empty(); }

// Length alone is not enough: three spaces have a length in range but are refused as blank.
bool is_short_text(std::string_view text) noexcept { return utf16_len_within(text, 1, 256) && !is_blank(text); }

bool is_kind_token(std::string_view text) noexcept {
  // Only ASCII can match, so bytes are units here.
  if (text.empty() || text.size() > 160) return false;
  if (!(text[0] >= 'a' && text[0] <= 'z')) return false;
  // True while the last character read was a separator. "a.b" passes, "a..b" fails at the second
  // dot, and "a." leaves the flag set, so the final return refuses it. The loop starts at 1
  // because the first character has already been held to the stricter letter rule.
  bool after_separator = false;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (lower_or_digit(c)) {
      after_separator = false;
    } else if (c == '.' || c == '_' || c == ':' || c == '/' || c == '-') {
      if (after_separator) return false;
      after_separator = true;
    } else {
      return false;
    }
  }
  return !after_separator;
}

bool is_content_hash(std::string_view text) noexcept {
  // The limits cover the whole text, colon included: "sha256:a" is exactly 8 bytes and passes,
  // "md5:abc" is 7 and fails.
  if (text.size() < 8 || text.size() > 160) return false;
  // The split is at the first colon. A second one lands in the digest part, whose alphabet has no
  // colon, so "a:b:cdefg" is refused.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!lower_or_digit(text[i])) return false;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<void> validate_source_range(const SourceRange& range) {
  // Bounding the end also bounds the start, since start must be below end. Equal offsets are
  // refused, so a range covers at least one unit.
  if (range.end_offset > kMaxSafeInteger || range.start_offset >= range.end_offset) return invalid();
  if (range.unit != "byte" && range.unit != "utf16_code_unit" && range.unit != "unicode_code_point") return invalid();
  return {};
}

Result<void> validate_source_ref(const SourceRef& source) {
  if (!is_kind_token(source.kind) || !is_short_text(source.id)) return invalid();
  // An absent optional passes, but one that is present must obey its rule: an empty version id is
  // refused, not read as absent.
  if (source.version_id && !is_short_text(*source.version_id)) return invalid();
  if (source.uri && !utf16_len_within(*source.uri, 1, 1024)) return invalid();
  if (source.content_hash && !is_content_hash(*source.content_hash)) return invalid();
  return {};
}

Result<void> check_dimension(uint64_t actual, uint64_t expected, std::string_view context) {
  if (actual == expected) return {};
  json::Object details;
  details.insert("expectedDim", json::Value(expected));
  details.insert("actualDim", json::Value(actual));
  details.insert("context", json::Value(context));
  return fail(DataError(codes::kDimensionMismatch, std::nullopt, json::Value(std::move(details))));
}

Result<void> check_in_list(std::span<const std::string> values, size_t max) {
  // Refusing an empty list here also keeps in_list_predicate from ever forming "IN ()".
  if (values.empty() || values.size() > max) return invalid();
  for (const auto& v : values)
    if (!is_short_text(v)) return invalid();
  return {};
}

std::string quote_literal(std::string_view text) {
  std::string out;
  // Two extra bytes cover the outer quotes; each doubled quote inside may still make the string
  // grow.
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

Result<std::string> in_list_predicate(std::string_view column, std::span<const std::string> values, size_t max) {
  TRY(check_in_list(values, max));
  // The column is copied in as it stands, without quoting, so the caller must pass a name that is
  // valid in SQL. Only the values go through quote_literal.
  std::string out(column);
  out += " IN (";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += quote_literal(values[i]);
  }
  out += ")";
  return out;
}

}  // namespace contract

using namespace contract;

Result<void> validate_record(const VectorRecord& r) {
  const Chunk& c = r.chunk;
  TRY(validate_source_ref(r.source_ref));
  TRY(validate_source_ref(c.source_ref));
  TRY(validate_source_range(c.source_range));
  if (!is_short_text(r.id)) return invalid();
  if (r.schema_version != kSchemaVersion) return invalid();
  if (!is_short_text(c.id)) return invalid();
  // Only kind and id must agree between the record's source and the chunk's. Version, uri and
  // content hash may differ.
  if (c.source_ref.kind != r.source_ref.kind || c.source_ref.id != r.source_ref.id) return invalid();
  if (c.chapter_ranges.empty() || c.chapter_ranges.size() > 200) return invalid();
  if (!is_content_hash(c.content_hash)) return invalid();
  if (c.char_length < 1 || c.byte_length < 1) return invalid();
  if (!utf16_len_within(r.text, 1, 200000)) return invalid();
  if (r.snippet && !utf16_len_within(*r.snippet, 1, 2000)) return invalid();
  if (!utf16_len_within(r.embedding_model, 1, 200)) return invalid();
  // These counts must survive a trip through a double, which holds every integer up to 2^53 - 1
  // exactly. The row codec stores the ordinal and update time that way.
  for (uint64_t n : {c.created_at, r.updated_at, c.ordinal, c.byte_length, c.char_length})
    if (n > kMaxSafeInteger) return invalid();
  if (c.token_estimate && *c.token_estimate > kMaxSafeInteger) return invalid();
  const Metadata& m = r.metadata;
  if (m.novel_id && !is_short_text(*m.novel_id)) return invalid();
  if (m.section && !is_kind_token(*m.section)) return invalid();
  if (m.source_work_id && !is_short_text(*m.source_work_id)) return invalid();
  if (m.language && !utf16_len_within(*m.language, 2, 32)) return invalid();
  if (m.tags) {
    if (m.tags->size() > 64) return invalid();
    for (const auto& t : *m.tags)
      if (!is_kind_token(t)) return invalid();
  }
  for (const auto& ch : c.chapter_ranges) {
    if (!is_short_text(ch.chapter_id)) return invalid();
    if (ch.title && !utf16_len_within(*ch.title, 1, 300)) return invalid();
    TRY(validate_source_range(ch.source_range));
  }
  // This bounds the declared dimension only. That it equals the vector's real length is left to
  // validate_embedding.
  if (r.embedding_dim < 1 || r.embedding_dim > kMaxDim) return invalid();
  return {};
}

Result<void> validate_embedding(std::span<const float> values, uint64_t expected_dim, std::string_view context) {
  // The length goes first, so a wrong count gets the mismatch error with both numbers. An empty
  // vector against dimension 0 passes this step and is refused by the next.
  TRY(check_dimension(values.size(), expected_dim, context));
  if (expected_dim == 0 || expected_dim > kMaxDim) return invalid();
  // One pass without a branch per value, on the bits (a value is not finite when its exponent
  // bits are all set, and zero, of either sign, when all but the sign bit are clear), so that it
  // runs as vector instructions: a batch checks millions of values, twice.
  uint32_t not_finite = 0, nonzero = 0;
  for (float v : values) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    // For 1.0 the bits are 0x3f800000, so the masked value differs and the flag stays 0. An
    // infinity, 0x7f800000, and a NaN such as 0x7fc00000 both mask to 0x7f800000 and set it.
    not_finite |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    nonzero |= bits & 0x7fffffffu;
  }
  if (not_finite || !nonzero) return invalid();
  return {};
}

Result<std::vector<float>> embedding_from_f64(std::span<const double> values, uint64_t expected_dim,
                                              std::string_view context) {
  std::vector<float> out(values.size());
  // Narrowing comes before the check so that the stored values are the ones judged: 1e300 turns
  // infinite and is refused, while 1e-60 turns to zero and passes if another value is not zero.
  for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
  TRY(validate_embedding(out, expected_dim, context));
  return out;
}

Result<void> validate_records(std::span<const VectorRecord> records, const std::optional<EmbeddingSpace>& space,
                              size_t max, std::span<const std::span<const float>> vectors) {
  if (records.empty() || records.size() > max) return invalid();
  if (!vectors.empty() && vectors.size() != records.size()) return invalid();
  auto vector_of = [&](size_t i) { return vectors.empty() ? std::span<const float>(records[i].vector) : vectors[i]; };
  // The checks of each record on its own run in pieces across the search pool; the pass in
  // order below then reports the first broken rule of the first record that breaks one, as a
  // single pass over the records would.
  constexpr size_t kPiece = 256;
  // One slot per piece, rounded up: 600 records give (600 + 255) / 256 = 3. Each piece writes its
  // own slot, so no lock is needed.
  std::vector<std::optional<std::pair<size_t, DataError>>> refused((records.size() + kPiece - 1) / kPiece);
  pool::parallel_pieces(records.size(), kPiece, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      auto valid = validate_record(records[i]);
      if (valid) valid = validate_embedding(vector_of(i), records[i].embedding_dim, "validation");
      if (!valid) {
        refused[begin / kPiece].emplace(i, std::move(valid).error());
        // Stopping at the piece's first refusal is enough, since the ordered pass below cannot get
        // beyond that record.
        return;
      }
    }
  });
  // The set holds views into the records' own ids, which outlive it.
  std::unordered_set<std::string_view> ids;
  ids.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const VectorRecord& r = records[i];
    // The refusal is reported only when the walk reaches its record. If record 5 repeats an id and
    // record 9 is malformed, the duplicate at 5 is what the caller sees.
    if (auto& piece = refused[i / kPiece]; piece && piece->first == i) return fail(std::move(piece->second));
    if (!ids.insert(r.id).second) return invalid();
    if (space) {
      // The vector's length already equals the record's embedding_dim by now, so this ties the
      // declared dimension to the space as well.
      TRY(check_dimension(vector_of(i).size(), space->dim, "upsert"));
      if (r.embedding_model != space->model) return invalid();
    }
  }
  return {};
}

}  // namespace data::vector_store
