// The store-less chapterOrganization read and page: the chapter listing (and one page of it)
// written as the reply from what the outline module read.
#include "outline/chapter_listing.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "decode/alternatives.h"
#include "outline/chapter_move.h"

namespace data::source {
// The index picks the input type: 0 read, 1 page, 2 move. Absent input is refused before the index
// is looked at, so it fails the same way for every index.
decode::DecodeResult<std::any> decode_chapter_organization_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  switch (index) {
    case 0: return decode::as<std::any, ChapterReadInput>(*input);
    case 1: return decode::as<std::any, ChapterPageInput>(*input);
    case 2: return decode::as<std::any, chapter_organization::MoveInput>(*input);
    // An index without a decoder is not an error here: the result succeeds with an empty any, so
    // the caller has to tell it from a decoded input.
    default: return std::any();
  }
}

json::Value chapter_records_to_value(const std::vector<ChapterRecord>& chapters) {
  json::Array out;
  out.reserve(chapters.size());
  for (const ChapterRecord& c : chapters) {
    json::Object o;
    o.insert("id", json::Value(c.id));
    o.insert("path", json::Value(c.path));
    o.insert("title", json::Value(c.title));
    o.insert("contentHash", json::Value(c.content_hash));
    o.insert("updatedAt", json::Value(c.updated_at));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

// Every path gets the same error code, since the listing keeps only the path and no reason beside
// it.
json::Value skipped_paths_to_value(const std::vector<std::string>& paths) {
  json::Array out;
  for (const std::string& path : paths) {
    json::Object o;
    o.insert("relativePath", json::Value(path));
    o.insert("errorCode", json::Value("invalid_project_relative_path"));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

// The skippedFiles key is left out when nothing was skipped, so its absence means none.
json::Value chapter_listing_to_value(const ChapterListing& listing) {
  json::Object o;
  o.insert("structureHash", json::Value(listing.structure_hash));
  o.insert("items", organization_items_to_value(listing.items));
  o.insert("chapters", chapter_records_to_value(listing.chapters));
  if (!listing.skipped_paths.empty()) o.insert("skippedFiles", skipped_paths_to_value(listing.skipped_paths));
  return json::Value(std::move(o));
}

// Offset and limit count items, volumes as well as chapters. With 25 items, offset 20 and limit
// 10, the length is min(10, 5) = 5 and the page is not truncated.
Result<json::Value> chapter_page_to_value(const ChapterListing& listing, const ChapterPageInput& page) {
  uint64_t total = listing.items.size();
  uint64_t offset = page.offset.value_or(0);
  // An offset equal to the total passes and gives an empty page. Refusing larger ones also keeps
  // the unsigned total - offset below from wrapping.
  if (offset > total) return fail(std::string(kChapterOffsetInvalid));
  uint64_t limit = page.limit.value_or(kDefaultPageLimit);
  uint64_t length = std::min(limit, total - offset);
  std::vector<OrganizationItem> items(listing.items.begin() + static_cast<std::ptrdiff_t>(offset),
                                      listing.items.begin() + static_cast<std::ptrdiff_t>(offset + length));
  // The page's records are those of its chapter items, in the listing's record order. The
  // outline's own listing holds one record per chapter item in item order, so they are the run
  // after the chapters of the items before the page; a listing in another order (any reader
  // may supply one) is searched by id.
  auto is_chapter = [](const OrganizationItem& item) { return item.kind == OrganizationItem::Kind::Chapter; };
  // For items V1, C1, C2, V2, C3 and offset 2, one chapter precedes the page, so its records start
  // at index 1. With limit 3 the loop below moves at from 1 to 3, taking the records of C2 and C3.
  const auto first = static_cast<size_t>(
      std::count_if(listing.items.begin(), listing.items.begin() + static_cast<std::ptrdiff_t>(offset), is_chapter));
  std::vector<ChapterRecord> chapters;
  size_t at = first;
  bool in_item_order = true;
  for (const OrganizationItem& item : items) {
    if (!is_chapter(item)) continue;
    // The bound is tested first, so a listing with too few records falls back to the search by id.
    if (at >= listing.chapters.size() || listing.chapters[at].id != item.chapter_id) {
      in_item_order = false;
      break;
    }
    ++at;
  }
  if (in_item_order) {
    chapters.assign(listing.chapters.begin() + static_cast<std::ptrdiff_t>(first),
                    listing.chapters.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    // The views point into the strings of items, which must stay unchanged while the set is in
    // use.
    std::unordered_set<std::string_view> ids;
    for (const OrganizationItem& item : items)
      if (is_chapter(item)) ids.insert(item.chapter_id);
    for (const ChapterRecord& c : listing.chapters)
      if (ids.contains(c.id)) chapters.push_back(c);
  }
  bool truncated = offset + length < total;
  json::Object o;
  o.insert("structureHash", json::Value(listing.structure_hash));
  // Both totals, like the structure hash, describe the whole listing, so they agree between pages
  // cut from the same listing.
  o.insert("itemTotal", json::Value(total));
  o.insert("chapterTotal", json::Value(static_cast<uint64_t>(listing.chapters.size())));
  o.insert("items", organization_items_to_value(items));
  o.insert("chapters", chapter_records_to_value(chapters));
  o.insert("offset", json::Value(offset));
  o.insert("truncated", json::Value(truncated));
  if (truncated) o.insert("nextOffset", json::Value(offset + length));
  if (!listing.skipped_paths.empty()) o.insert("skippedFiles", skipped_paths_to_value(listing.skipped_paths));
  return json::Value(std::move(o));
}

// One instance serves the whole process, built on the first call.
RoutingService<ReadChapters>& read_chapters_service() {
  static RoutingService<ReadChapters> service;
  return service;
}

// Any action name other than "read" is taken as a page request.
Result<json::Value> run_chapter_listing(const ReadChapters& read_chapters, const std::string& root,
                                        const NestedAction& action) {
  if (action.name == "read") {
    auto input = TRY(input_of<ChapterReadInput>(action));
    return chapter_listing_to_value(*TRY(read_chapters(root, input.locale, ChapterWindow{})));
  }
  auto input = TRY(input_of<ChapterPageInput>(action));
  // Only the page's chapters are shown whole; an offset past the end shows none.
  const ChapterWindow window{input.offset.value_or(0), input.limit.value_or(kDefaultPageLimit)};
  return chapter_page_to_value(*TRY(read_chapters(root, input.locale, window)), input);
}

}  // namespace data::source
