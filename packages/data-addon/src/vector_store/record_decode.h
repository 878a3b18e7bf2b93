// The JSON form of the vector record and its parts as the host sends them: members in any
// order or positionally, unknown and repeated members refused, integers plain non-negative
// digits. Decoding checks types only; validate_record applies the contract afterwards.
#pragma once

#include "decode/decode.h"
#include "vector_store/record.h"

namespace data::decode {

// Any JSON number, narrowed to a 32-bit float. A value too large for a float becomes an
// infinity and a tiny one zero, which the embedding check then refuses, exactly as it does
// for the same numbers narrowed later.
template <>
struct Decoder<float> {
  static Status decode(const json::Value& v, float& out, std::string_view expecting) {
    if (auto d = v.as_f64()) {
      out = static_cast<float>(*d);
      return {};
    }
    return refuse(invalid_type(v, expecting.empty() ? "f64" : expecting));
  }
};

template <>
struct RecordOf<vector_store::SourceRef> {
  static constexpr auto shape() {
    using R = vector_store::SourceRef;
    return record<R>("SourceRef", field("kind", &R::kind), field("id", &R::id), field("versionId", &R::version_id),
                     field("uri", &R::uri), field("contentHash", &R::content_hash));
  }
};

template <>
struct RecordOf<vector_store::SourceRange> {
  static constexpr auto shape() {
    using R = vector_store::SourceRange;
    return record<R>("SourceRange", field("startOffset", &R::start_offset), field("endOffset", &R::end_offset),
                     field("unit", &R::unit));
  }
};

template <>
struct RecordOf<vector_store::ChapterRange> {
  static constexpr auto shape() {
    using R = vector_store::ChapterRange;
    return record<R>("ChapterRange", field("chapterId", &R::chapter_id), field("title", &R::title),
                     field("sourceRange", &R::source_range));
  }
};

template <>
struct RecordOf<vector_store::Chunk> {
  static constexpr auto shape() {
    using R = vector_store::Chunk;
    return record<R>("Chunk", field("id", &R::id), field("sourceRef", &R::source_ref), field("ordinal", &R::ordinal),
                     field("sourceRange", &R::source_range), field("chapterRanges", &R::chapter_ranges),
                     field("contentHash", &R::content_hash), field("charLength", &R::char_length),
                     field("byteLength", &R::byte_length), field("tokenEstimate", &R::token_estimate),
                     field("createdAt", &R::created_at));
  }
};

template <>
struct RecordOf<vector_store::Metadata> {
  static constexpr auto shape() {
    using R = vector_store::Metadata;
    return record<R>("Metadata", field("novelId", &R::novel_id), field("section", &R::section),
                     field("sourceWorkId", &R::source_work_id), field("language", &R::language),
                     field("tags", &R::tags));
  }
};

template <>
struct RecordOf<vector_store::VectorRecord> {
  static constexpr auto shape() {
    using R = vector_store::VectorRecord;
    return record<R>("VectorRecord", field("id", &R::id), field("schemaVersion", &R::schema_version).with_default(),
                     field("sourceRef", &R::source_ref), field("chunk", &R::chunk), field("text", &R::text),
                     field("snippet", &R::snippet), field("vector", &R::vector),
                     field("embeddingModel", &R::embedding_model), field("embeddingDim", &R::embedding_dim),
                     field("metadata", &R::metadata).with_default(), field("updatedAt", &R::updated_at));
  }
};

}  // namespace data::decode
