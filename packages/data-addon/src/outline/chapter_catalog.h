// The chapter listing of the "chapters" folder: the reconciled entry tree walked depth first
// into volume and chapter items, one record per chapter document, and the structure hash
// callers pass back to detect a change made in between. Reads the project folder only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "documents/document_reader.h"
#include "documents/document_times.h"
#include "manifest/manifest_files.h"
#include "outline/chapter_listing.h"

namespace data::chapter_organization {

inline constexpr size_t kMaxItems = 10000;

// The accumulators of one build.
struct CatalogBuild {
  // The chapter folders resolved once for the build (none: each path resolved on its own).
  document::FolderPaths* folders = nullptr;
  std::vector<source::OrganizationItem> items;
  std::vector<source::ChapterRecord> chapters;
  std::set<std::string, std::less<>> seen_ids;
  // Paths the folder names but no path reaches (names that are not UTF-8): passed over and
  // reported, never read.
  std::set<std::string, std::less<>> unusable;
  std::vector<std::string> skipped;
  // The items whose chapters get whole records.
  source::ChapterWindow window;
};

// A listing made earlier is answered again while everything it was made of is unchanged (see
// chapter_catalog.cpp), whole whatever the window.
Result<std::shared_ptr<const source::ChapterListing>> read_chapters(const std::string& project_root,
                                                                    const std::string& locale,
                                                                    const source::ChapterWindow& window = {});

// How many listings were answered from a kept one, and how many of those its watches alone
// vouched for (for tests).
uint64_t kept_listing_answers();
uint64_t kept_listing_watched_answers();
// For tests: runs `action` (none: nothing) after each walk that may be kept, before its
// statuses are taken, as another program changing the book while it is listed.
void set_after_walk_for_tests(std::function<void()> action);
// For tests: waits until every kept listing handed to be watched is watched (or found not to
// be watchable).
void wait_for_watches_for_tests();

Result<void> walk_catalog_tree(std::string_view project_root, const manifest::Entries& entries,
                               const std::optional<std::string>& parent, const document_times::TimesMap& times,
                               CatalogBuild& build);

// "sha256:" and the SHA-256 of {"items":[...],"chapters":[{"id","title"},...]}. The last
// answer is kept per process and given again for the same items, ids and titles.
std::string structure_hash(const std::vector<source::OrganizationItem>& items,
                           const std::vector<source::ChapterRecord>& chapters);

}  // namespace data::chapter_organization
