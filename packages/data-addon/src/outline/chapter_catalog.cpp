// The chapter listing of "chapters": the reconciled manifest tree walked depth first into
// volume and chapter items, one record per chapter document, and their structure hash. Reads
// the project folder only.
#include "outline/chapter_catalog.h"

#include <algorithm>
#include <mutex>

#include <fcntl.h>

#include "documents/document_reader.h"
#include "file_write/probe.h"
#include "json/writer.h"
#include "manifest/manifest_load.h"
#include "manifest/reconcile.h"
#include "vector_store/thread_pool.h"

namespace data::chapter_organization {

Result<source::ChapterListing> read_chapters(const std::string& project_root, const std::string& locale,
                                             const source::ChapterWindow& window) {
  manifest::Entries entries = TRY(manifest::read_reconciled(project_root, "chapters", locale, {}));
  document_times::TimesMap times = TRY(document_times::read(project_root, "chapters"));
  document::FolderPaths folders(project_root);
  CatalogBuild build;
  build.folders = &folders;
  build.window = window;
  for (std::string& path : TRY(manifest::unusable_section_names(project_root, "chapters")))
    build.unusable.insert(std::move(path));
  TRY(walk_catalog_tree(project_root, entries, std::nullopt, times, build));
  source::ChapterListing listing;
  listing.skipped_paths = std::move(build.skipped);
  listing.structure_hash = structure_hash(build.items, build.chapters);
  listing.items = std::move(build.items);
  listing.chapters = std::move(build.chapters);
  return listing;
}

namespace {

// A chapter file of the walk, placed before its facts are known.
struct PlacedChapter {
  size_t item = 0;  // its item in the build
  std::string relative;
};

// The walk's layout: volumes, skipped names and chapter places in walk order. False when the
// walk stops at the item limit (after the chapters placed before it).
bool lay_out(const manifest::Entries& entries, const std::optional<std::string>& parent, CatalogBuild& build,
             std::vector<PlacedChapter>& placed) {
  for (const manifest::Node& entry : entries) {
    if (build.items.size() >= kMaxItems) return false;
    if (!entry.is_file()) {
      std::string path = parent ? *parent + "/" + entry.name : entry.name;
      if (build.unusable.contains("chapters/" + path)) {
        build.skipped.push_back("chapters/" + path);
        continue;
      }
      source::OrganizationItem volume;
      volume.kind = source::OrganizationItem::Kind::Volume;
      volume.volume_path = path;
      build.items.push_back(std::move(volume));
      if (!lay_out(entry.children, path, build, placed)) return false;
      continue;
    }
    std::string relative = "chapters/" + (parent ? *parent + "/" : std::string()) + entry.name;
    if (build.unusable.contains(relative)) {
      build.skipped.push_back(relative);
      continue;
    }
    source::OrganizationItem chapter;
    chapter.kind = source::OrganizationItem::Kind::Chapter;
    chapter.volume_path = parent;
    placed.push_back({build.items.size(), std::move(relative)});
    build.items.push_back(std::move(chapter));
  }
  return true;
}

// Files to read at once before the pool is worth waking: each read is some tens of
// microseconds, a hand-over to the pool about as much.
constexpr size_t kPooledReadsFrom = 8;

}  // namespace

Result<void> walk_catalog_tree(std::string_view project_root, const manifest::Entries& entries,
                               const std::optional<std::string>& parent, const document_times::TimesMap& times,
                               CatalogBuild& build) {
  std::vector<PlacedChapter> placed;
  const bool whole = lay_out(entries, parent, build, placed);
  // Only what the listing shows: nothing rendered, and a file unchanged since an earlier
  // listing is not read again. The others (all of them in a fresh process) are read across
  // the pool, each by the same reader; the answers are taken in walk order below, so the
  // first failure is the one a walk file by file meets.
  using Facts = Result<std::optional<document::ListingFacts>>;
  std::vector<std::optional<Facts>> facts(placed.size());
  std::vector<size_t> unread;
  for (size_t i = 0; i < placed.size(); ++i) {
    if (build.folders != nullptr)
      if (auto kept = document::kept_listing_facts(placed[i].relative, "chapters", &times, *build.folders,
                                                   build.window.holds(placed[i].item))) {
        facts[i].emplace(std::optional<document::ListingFacts>(std::move(*kept)));
        continue;
      }
    unread.push_back(i);
  }
  auto read_one = [&](size_t i, document::FolderPaths* folders) {
    facts[i].emplace(document::read_listing_facts(project_root, placed[i].relative, "chapters", &times, folders));
  };
  if (unread.size() >= kPooledReadsFrom && vector_store::pool::width() > 1) {
    const size_t pieces = std::min(unread.size() / 4, vector_store::pool::width());
    const size_t grain = (unread.size() + pieces - 1) / pieces;
    // The root folder this run holds (its walks start there) is held by every piece too, so
    // that all the files come from that one folder.
    const std::optional<std::string> held_root = file_write::held_root_path(project_root);
    const int held_root_fd = held_root ? file_write::held_root_descriptor(project_root) : -1;
    vector_store::pool::parallel_pieces(unread.size(), grain, [&](size_t begin, size_t end) {
      std::optional<file_write::RootWalkScope> root_walks;
      if (held_root_fd >= 0) root_walks.emplace(*held_root, file_write::UniqueFd(::fcntl(held_root_fd, F_DUPFD_CLOEXEC, 0)));
      // The folders are resolved per piece: a resolution is not shared between threads.
      std::optional<document::FolderPaths> own;
      if (build.folders != nullptr) own.emplace(project_root);
      for (size_t k = begin; k < end; ++k) read_one(unread[k], own ? &*own : nullptr);
    });
  } else {
    for (size_t i : unread) read_one(i, build.folders);
  }
  build.chapters.reserve(build.chapters.size() + placed.size());
  for (size_t i = 0; i < placed.size(); ++i) {
    auto document = TRY(std::move(*facts[i]));
    if (!document) return fail("chapter_catalog_file_unreadable");
    if (!document->id) return fail("chapter_catalog_missing_id");
    if (!build.seen_ids.insert(*document->id).second) return fail("chapter_catalog_duplicate_id");
    build.items[placed[i].item].chapter_id = *document->id;
    source::ChapterRecord record{std::move(*document->id), std::move(placed[i].relative), std::move(document->title),
                                 std::string(), 0};
    if (build.window.holds(placed[i].item)) {
      record.content_hash = "sha256:" + document->hash;
      record.updated_at = document->updated_at;
    }
    build.chapters.push_back(std::move(record));
  }
  if (!whole) return fail("chapter_catalog_too_large");
  return {};
}

namespace {

// The last structure hash with what it was taken of: a page of a book whose arrangement and
// titles have not changed since the last listing hashes nothing.
struct KeptStructure {
  std::vector<source::OrganizationItem> items;
  std::vector<std::pair<std::string, std::string>> chapters;  // id, title
  std::string hash;
};
std::mutex kept_structure_mutex;
KeptStructure kept_structure;

bool same_structure(const KeptStructure& kept, const std::vector<source::OrganizationItem>& items,
                    const std::vector<source::ChapterRecord>& chapters) {
  if (kept.items.size() != items.size() || kept.chapters.size() != chapters.size()) return false;
  for (size_t i = 0; i < items.size(); ++i)
    if (kept.items[i].kind != items[i].kind || kept.items[i].chapter_id != items[i].chapter_id ||
        kept.items[i].volume_path != items[i].volume_path)
      return false;
  for (size_t i = 0; i < chapters.size(); ++i)
    if (kept.chapters[i].first != chapters[i].id || kept.chapters[i].second != chapters[i].title) return false;
  return true;
}

std::string hash_structure(const std::vector<source::OrganizationItem>& items,
                           const std::vector<source::ChapterRecord>& chapters) {
  json::Array item_values;
  item_values.reserve(items.size());
  for (const source::OrganizationItem& item : items) {
    json::Object o;
    if (item.kind == source::OrganizationItem::Kind::Volume) {
      o.insert("kind", json::Value("volume"));
      o.insert("volumePath", json::Value(item.volume_path.value_or(std::string())));
    } else {
      o.insert("kind", json::Value("chapter"));
      o.insert("chapterId", json::Value(item.chapter_id));
      o.insert("volumePath", item.volume_path ? json::Value(*item.volume_path) : json::Value(nullptr));
    }
    item_values.push_back(json::Value(std::move(o)));
  }
  json::Array chapter_values;
  chapter_values.reserve(chapters.size());
  for (const source::ChapterRecord& c : chapters) {
    json::Object o;
    o.insert("id", json::Value(c.id));
    o.insert("title", json::Value(c.title));
    chapter_values.push_back(json::Value(std::move(o)));
  }
  json::Object text;
  text.insert("items", json::Value(std::move(item_values)));
  text.insert("chapters", json::Value(std::move(chapter_values)));
  return "sha256:" + sha256_hex(json::to_string(json::Value(std::move(text))));
}

}  // namespace

std::string structure_hash(const std::vector<source::OrganizationItem>& items,
                           const std::vector<source::ChapterRecord>& chapters) {
  {
    std::lock_guard lock(kept_structure_mutex);
    if (!kept_structure.hash.empty() && same_structure(kept_structure, items, chapters)) return kept_structure.hash;
  }
  KeptStructure fresh;
  fresh.hash = hash_structure(items, chapters);
  fresh.items = items;
  fresh.chapters.reserve(chapters.size());
  for (const source::ChapterRecord& c : chapters) fresh.chapters.emplace_back(c.id, c.title);
  std::string hash = fresh.hash;
  std::lock_guard lock(kept_structure_mutex);
  kept_structure = std::move(fresh);
  return hash;
}

}  // namespace data::chapter_organization
