// What reference cleaning works on: the cleaning source of one work (every chapter with its
// text, title and url, a hash of the whole work and one per chapter, in the listing's chapter
// order), its loader, and the patch plan that turns the host's changed texts into chapter
// rewrites. The chapter patch uses the loader to check a caller's snapshot before it writes.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"

namespace data::reference_cleaning {

inline constexpr size_t kMaxCleaningChapters = 100000;
inline constexpr uint64_t kCatalogReadLimit = 67108864;

struct CleaningChapter {
  std::string file_name;  // "<sourceWorkId>/<path inside the work>"
  std::string title;
  std::string content;
  std::optional<std::string> url;
};

// One work as cleaning sees it, chapters in the listing's chapter order.
struct CleaningSource {
  std::string source_work_id;
  std::string source_hash;
  std::vector<CleaningChapter> chapters;
  json::Value chapter_hashes;  // bare name -> chapter hash
  json::Value content_hashes;  // reference path -> sha256_hex of the text
};

struct ChangedChapter {
  std::string file_name, content;
  static constexpr auto json_record() {
    return decode::record<ChangedChapter>("ChangedChapter", decode::field("fileName", &ChangedChapter::file_name),
                                          decode::field("content", &ChangedChapter::content));
  }
};
// SHA-256 of NUL, the bare name, NUL, the text, as 64 lower-case hex digits.
std::string chapter_hash(std::string_view bare_name, std::string_view text);

// The work's cleaning source; none when it cannot be read as one (folder missing or a file,
// a catalog file that yields no catalog, a listed chapter missing, no chapter at all).
// "reference_invalid_path" for an id not in canonical form, "reference_not_found" for an id no
// listed work has, "reference_patch_invalid" past 100,000 chapters, and
// "reference_listing_changed_during_metadata_read" when the folder changed during the read.
Result<std::optional<CleaningSource>> load_work_for_cleaning(const std::string& project_root,
                                                             std::string_view source_work_id, std::string_view locale);

// {"patches": [...]} or {"patches": [], "policyErrorCode": "empty_work"};
// "reference_patch_invalid" for a changed chapter not in the work or named twice.
Result<json::Value> build_patch_plan(const CleaningSource& source, const std::vector<ChangedChapter>& changed);
// Bare name -> chapter hash, in chapter order.
json::Value chapter_hashes(const CleaningSource& source);
// {"sourceWorkId","sourceHash","chapters","chapterHashes","contentHashes"}.
json::Value serialize_chapter_hash_snapshot(const CleaningSource& source);

}  // namespace data::reference_cleaning
