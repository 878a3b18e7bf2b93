// chapterOrganization read and page without the store: the dispatcher builds the chapter
// listing reply and its pages from what the outline module reads (installed as
// SourceHandlers::read_chapters).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/source_action.h"
#include "request/source_records.h"
#include "session/source_operation.h"

namespace data::source {

inline constexpr std::string_view kChapterOffsetInvalid = "chapter_catalog_offset_invalid";
inline constexpr uint64_t kDefaultPageLimit = 100;

// One chapter of the listing, written {id, path, title, contentHash, updatedAt}.
struct ChapterRecord {
  std::string id;
  std::string path;
  std::string title;
  std::string content_hash;
  uint64_t updated_at = 0;  // Unix milliseconds
};

// The items of a listing whose chapters the caller shows: the chapters of items in
// [offset, offset + limit) get whole records; the others need only what every listing needs
// of the whole book (id, path and title: the structure hash and the checks of the ids), and
// may come without a content hash or update time. The whole listing by default.
struct ChapterWindow {
  uint64_t offset = 0;
  uint64_t limit = UINT64_MAX;
  bool holds(uint64_t item) const { return item >= offset && item - offset < limit; }
};

struct ChapterListing {
  std::string structure_hash;
  std::vector<OrganizationItem> items;
  // One per chapter item, in item order; whole only for the items of the window read.
  std::vector<ChapterRecord> chapters;
  // Entries of the chapters folder whose names are not UTF-8: left out of the listing and
  // its hash, reported under "skippedFiles".
  std::vector<std::string> skipped_paths;
};

// The listing is shared: a reader may answer one it keeps, unchanged, for many calls.
using ReadChapters = std::function<Result<std::shared_ptr<const ChapterListing>>(
    const std::string& root, const std::string& locale, const ChapterWindow& window)>;
// The routing's SourceHandlers::read_chapters, as the chapterOrganization route reads it.
RoutingService<ReadChapters>& read_chapters_service();

struct ChapterReadInput {
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<ChapterReadInput>("Options", decode::field("locale", &ChapterReadInput::locale));
  }
};

struct ChapterPageInput {
  std::string locale;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> limit;
  static constexpr auto json_record() {
    using R = ChapterPageInput;
    return decode::record<R>("Page", decode::field("locale", &R::locale),
                             decode::field("offset", &R::offset).expect("usize"),
                             decode::field("limit", &R::limit).expect("usize"));
  }
};

// The chapterOrganization input decoder: read and page get the records above, move its
// MoveInput.
decode::DecodeResult<std::any> decode_chapter_organization_input(size_t index, const json::Value* input);

json::Value chapter_records_to_value(const std::vector<ChapterRecord>& chapters);
// {"relativePath", "errorCode": "invalid_project_relative_path"} for each skipped path.
json::Value skipped_paths_to_value(const std::vector<std::string>& paths);
// The read reply: {"structureHash", "items", "chapters"}, and "skippedFiles" when the listing
// left entries out.
json::Value chapter_listing_to_value(const ChapterListing& listing);
// One page: structureHash, itemTotal, chapterTotal, items, chapters, offset, truncated and,
// when truncated, nextOffset.
Result<json::Value> chapter_page_to_value(const ChapterListing& listing, const ChapterPageInput& page);

// chapterOrganization read or page with the root.
Result<json::Value> run_chapter_listing(const ReadChapters& read_chapters, const std::string& root,
                                        const NestedAction& action);

}  // namespace data::source
