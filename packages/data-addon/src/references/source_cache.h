// A reference work's source cache ".reference-source-cache.json": the summary of the work's
// chapters (hashes per chapter and over the whole source) for one state of the work folder,
// named by a fingerprint of the locale and the folder listing, and the window vectors the
// vector store last confirmed for that state. A cache whose fingerprint no longer matches is
// stale and rebuilt without vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "base/shared_names.h"
#include "json/value.h"
#include "references/listing_fingerprint.h"
#include "references/reference_works.h"

namespace data::cache {

inline constexpr std::string_view kSourceCacheFileName = project_files::kReferenceSourceCacheName;
inline constexpr uint64_t kSourceCacheLimit = 67108864;  // 64 MiB
inline constexpr size_t kMaxSummaryChapters = 100000;

struct SourceSummary {
  std::string source_hash;
  json::Value chapter_hashes = json::Value::object();
  json::Value content_hashes = json::Value::object();
  std::vector<json::Value> chapters;
  bool operator==(const SourceSummary&) const = default;
};

struct VerifiedVectors {
  std::string embedding_model;
  std::string store_commit;
  std::string stored_digests;
  uint64_t windows = 0;
  uint64_t updated_at = 0;
  bool operator==(const VerifiedVectors&) const = default;
};

struct SourceCache {
  std::string fingerprint;
  SourceSummary summary;
  std::optional<VerifiedVectors> vectors;
};

struct SourceCacheLocation {
  std::string path;
  std::string fingerprint;
};

struct RefreshedSource {
  SourceSummary summary;
  std::optional<VerifiedVectors> vectors;
};

// The summary of one work's chapters among `listed_paths` ("<sourceWorkId>/<path>", chapter
// order); none when the work has no such chapter, a chapter document is missing or the
// catalog file exists but does not load.
Result<std::optional<SourceSummary>> build_source_summary(const std::string& project_root,
                                                          std::string_view source_work_id,
                                                          const std::string& work_folder,
                                                          const std::vector<references::ReferenceWork>& works,
                                                          const std::vector<std::string>& listed_paths);

// Compact JSON, keys in stored order, "vectors" only when present.
Result<std::string> encode_source_cache(const SourceCache& cache);
// None when the text is not a cache record (strict: no duplicate key, no trailing text).
std::optional<SourceCache> decode_source_cache(std::string_view text);

// SHA-256 over the locale and the folder listing, 64 lower-case hex digits.
std::string source_fingerprint(std::string_view locale, const ListingFingerprint& listing);

Result<std::optional<SourceCacheLocation>> locate_source_cache(std::string_view source_work_id,
                                                              std::string_view locale,
                                                              const std::vector<references::ReferenceWork>& works);
Result<std::optional<SourceCache>> read_source_cache_file(const std::string& path,
                                                          std::string_view expected_fingerprint);
Result<void> write_source_cache_file(const std::string& path, std::string_view bytes);

// The fresh cache's summary and vectors, rebuilding and rewriting the file when it is missing,
// unparsable or stale (an unparsable file is kept under the recovery folder first). A failed
// write leaves the old file and still answers the new summary.
Result<std::optional<RefreshedSource>> refresh_source_cache(const std::string& project_root,
                                                            std::string_view source_work_id,
                                                            std::string_view locale,
                                                            const std::vector<references::ReferenceWork>& works);
Result<std::optional<VerifiedVectors>> read_source_cache_for_vectors(
    std::string_view source_work_id, std::string_view locale, const std::vector<references::ReferenceWork>& works);
// Adds the vectors to a fresh cache only; a missing or stale cache is left alone.
Result<void> write_verified_vectors(std::string_view source_work_id, std::string_view locale,
                                    const std::vector<references::ReferenceWork>& works,
                                    const VerifiedVectors& vectors);

}  // namespace data::cache
