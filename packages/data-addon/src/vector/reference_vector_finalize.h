// The last step of embedding reference windows, and the small pieces the plan, the inspection
// and the finalisation share so that their results agree: the model check, the window
// content hash, the vector digest of a chapter's stored windows and of a work, and the
// chapter file-name rule.
//
// finalize_windows confirms chapter by chapter that the stored windows are exactly the
// requested, current ones and records each complete chapter's digest in the chapter spans
// cache, all in one transaction after every check. It only reads the chunk table and never
// creates it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "session/vector_context.h"
#include "sqlite/sqlite.h"
#include "vector/vector_action.h"
#include "vector_store/record.h"

namespace data::reference_vector_finalize {

// What one stored window contributes to its chapter's digest.
struct VectorDigestEntry {
  std::string id;
  std::string source_id;
  std::string content_hash;
  std::string embedding_model;
  std::optional<std::string> version_id;
  uint64_t embedding_dim = 0;
};

// The context must carry an embedding space ("local_data_vector_input_invalid") of exactly
// this model ("local_search.embedding_index_incompatible" with {"expectedDim", "actualDim",
// "expectedModel", "foreignVectorCount": null}).
Result<void> check_embedding_model(const VectorContext& context, std::string_view model);

// "sha256:" and the unpadded base64url of SHA-256 of the window text.
std::string window_content_hash(std::string_view text);

// The entry of a stored record (the other fields are dropped).
VectorDigestEntry digest_entry(vector_store::VectorRecord&& record);

// 64 lower-case hex digits: SHA-256 of the compact JSON
// [model,[[id,sourceId,versionId|null,contentHash,embeddingModel,embeddingDim],...]] with the
// entries ordered by id in UTF-16 code units (stable).
std::string chapter_vector_digest(std::string_view model, std::vector<VectorDigestEntry> entries);

// SHA-256 (64 lower-case hex) over the work's chapters in request order: file name, a zero
// byte, the recorded digest (nothing when none), a zero byte.
struct ChapterDigest {
  std::string_view file_name;
  const std::optional<std::string>* digest;
};
std::string work_digest(const std::vector<ChapterDigest>& chapters);

// Exactly 64 characters of 0-9 and a-f.
bool is_lower_hex_digest(std::string_view text) noexcept;
// A safe relative path of at most 500 UTF-16 units: the work id, "/", and a non-empty rest.
bool is_reference_chapter_file_name(std::string_view source_work_id, std::string_view name);

// {"sourceWorks":[{"sourceWorkId","total","completed","state"}...]} in request order; the
// transaction begins with `begin_statement`.
Result<json::Value> finalize_windows(const std::string& project_root, VectorContext& context,
                                     sqlite::Connection& connection, std::string_view begin_statement,
                                     const vector::ReferenceWindowsFinalizeInput& input);

}  // namespace data::reference_vector_finalize
