// The chapter listing of "chapters": the reconciled manifest tree walked depth first into
// volume and chapter items, one record per chapter document, and their structure hash. Reads
// the project folder only.
#include "outline/chapter_catalog.h"

#include "documents/document_reader.h"
#include "json/writer.h"
#include "manifest/manifest_load.h"
#include "manifest/reconcile.h"

namespace data::chapter_organization {

Result<source::ChapterListing> read_chapters(const std::string& project_root, const std::string& locale) {
  manifest::Entries entries = TRY(manifest::read_reconciled(project_root, "chapters", locale, {}));
  document_times::TimesMap times = TRY(document_times::read(project_root, "chapters"));
  document::FolderPaths folders(project_root);
  CatalogBuild build;
  build.folders = &folders;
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

Result<void> walk_catalog_tree(std::string_view project_root, const manifest::Entries& entries,
                               const std::optional<std::string>& parent, const document_times::TimesMap& times,
                               CatalogBuild& build) {
  for (const manifest::Node& entry : entries) {
    if (build.items.size() >= kMaxItems) return fail("chapter_catalog_too_large");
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
      TRY(walk_catalog_tree(project_root, entry.children, path, times, build));
      continue;
    }
    std::string relative = "chapters/" + (parent ? *parent + "/" : std::string()) + entry.name;
    if (build.unusable.contains(relative)) {
      build.skipped.push_back(relative);
      continue;
    }
    // Only what the listing shows: nothing rendered, and a file unchanged since an earlier
    // listing is not read again.
    auto document = TRY(document::read_listing_facts(project_root, relative, "chapters", &times, build.folders));
    if (!document) return fail("chapter_catalog_file_unreadable");
    if (!document->id) return fail("chapter_catalog_missing_id");
    if (!build.seen_ids.insert(*document->id).second) return fail("chapter_catalog_duplicate_id");
    source::OrganizationItem chapter;
    chapter.kind = source::OrganizationItem::Kind::Chapter;
    chapter.chapter_id = *document->id;
    chapter.volume_path = parent;
    build.items.push_back(std::move(chapter));
    build.chapters.push_back({std::move(*document->id), relative, std::move(document->title),
                              "sha256:" + document->hash, document->updated_at});
  }
  return {};
}

std::string structure_hash(const std::vector<source::OrganizationItem>& items,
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

}  // namespace data::chapter_organization
