// Loads a work for cleaning (its chapters in listing order, hashed in one pass, with one hash
// over the whole work) and turns the host's changed texts into a chapter patch plan. A work
// with a missing chapter file or no catalog gives no source.
#include "references/cleaning_source.h"

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "base/cancel.h"
#include "base/ids.h"
#include "base/sha256.h"
#include "base/shared_names.h"
#include "file_write/probe.h"
#include "formats/text.h"
#include "references/catalog.h"
#include "references/listing_fingerprint.h"
#include "references/reference_works.h"

namespace data::reference_cleaning {
namespace {

namespace fs = std::filesystem;

// A NUL goes before the name and before the text, so the pairs "ab" + "c" and "a" + "bc" give
// different bytes. The per-chapter hash and the whole-work hash share this framing; for a work
// with one chapter the two hashes are therefore equal.
void feed_framed(fw::Sha256& hash, std::string_view name, std::string_view text) {
  const char nul = '\0';
  hash.update(&nul, 1);
  hash.update(name);
  hash.update(&nul, 1);
  hash.update(text);
}

// The slash must follow the id directly: with id "w1", "w1/part/1.txt" becomes "part/1.txt", while
// "w12/1.txt" comes back unchanged.
std::string bare_name(std::string_view source_work_id, std::string_view file_name) {
  if (file_name.size() > source_work_id.size() && file_name.starts_with(source_work_id) &&
      file_name[source_work_id.size()] == '/')
    return std::string(file_name.substr(source_work_id.size() + 1));
  return std::string(file_name);
}

bool trims_to_empty(std::string_view text) { return text::trim_white_space(text).empty(); }

// The chapters of the work in the given order, hashed in one pass; none when a chapter file is
// missing, the catalog file exists without yielding a catalog, or there is no chapter.
Result<std::optional<CleaningSource>> read_cleaning_chapters(const std::string& root,
                                                            const references::ReferenceWork& work,
                                                            const std::vector<references::ReferenceWork>& works,
                                                            const std::vector<std::string>& paths) {
  using Out = std::optional<CleaningSource>;
  const std::string& id = work.source_work_id;
  if (!references::is_safe_relative_path(work.folder_name)) return fail(std::string("reference_invalid_path"));
  fs::path catalog_file = fs::path(work.path) / std::string(catalog::kCatalogFileName);
  // load_catalog_for_work alone cannot tell an absent catalog from an unusable one, so the file's
  // presence is tested separately. Without the file the read goes on with the documents' own
  // titles; with the file but no catalog the work gives no source.
  bool catalog_exists = TRY(file_write::read_file_limited(catalog_file.string(), kCatalogReadLimit)).has_value();
  std::optional<json::Value> catalog = TRY(catalog::load_catalog_for_work(root, work.folder_name));
  if (catalog_exists && !catalog) return Out();
  // The map points into `catalog`, which has to stay alive and unchanged through the chapter loop.
  // If two entries share a fileName, the later one wins.
  std::unordered_map<std::string, const json::Value*> catalogued;
  if (catalog)
    if (const json::Value* chapters = catalog->get("chapters"); chapters && chapters->as_array())
      for (const json::Value& chapter : *chapters->as_array())
        if (const json::Value* name = chapter.get("fileName"); name && name->as_string())
          catalogued.insert_or_assign(*name->as_string(), &chapter);

  CleaningSource source;
  source.source_work_id = id;
  json::Object chapter_hashes, content_hashes;
  fw::Sha256 whole;
  for (const std::string& path : paths) {
    TRY(cancel::check_canceled());
    // Only paths of the form "<id>/..." count; others are skipped without an error.
    if (!(path.size() > id.size() && path.starts_with(id) && path[id.size()] == '/')) continue;
    std::optional<source::ReferenceDocument> doc = TRY(references::read_reference_document(root, path, works));
    // One unreadable chapter drops the whole source, because a hash over the remaining chapters
    // would pass for a hash of the complete work.
    if (!doc) return Out();
    CleaningChapter chapter{path, std::move(doc->title), std::move(doc->content), std::nullopt};
    if (auto found = catalogued.find(path); found != catalogued.end()) {
      // A non-empty catalog title replaces the document's title, while an empty one leaves it in
      // place. A url is taken even when it is an empty string.
      const json::Value* title = found->second->get("title");
      if (title && title->as_string() && !title->as_string()->empty()) chapter.title = *title->as_string();
      const json::Value* url = found->second->get("url");
      if (url && url->as_string()) chapter.url = *url->as_string();
    }
    std::string bare = bare_name(id, path);
    // The whole-work hash is fed chapter by chapter, so it depends on the order of `paths` as well
    // as on the texts.
    feed_framed(whole, bare, chapter.content);
    // The two maps use different keys: chapter_hashes the bare name, content_hashes the full
    // reference path. build_patch_plan looks up content_hashes by file_name, which is that full
    // path.
    chapter_hashes.insert(bare, json::Value(chapter_hash(bare, chapter.content)));
    content_hashes.insert(path, json::Value(doc->content_hash));
    // Tested before the push, so exactly 100,000 chapters are accepted and the next one fails.
    if (source.chapters.size() == kMaxCleaningChapters) return fail(std::string("reference_patch_invalid"));
    // The move comes last because the hashing above still reads chapter.content.
    source.chapters.push_back(std::move(chapter));
  }
  if (source.chapters.empty()) return Out();
  std::array<uint8_t, 32> digest = whole.finish();
  source.source_hash = fw::hex_lower(digest);
  source.chapter_hashes = json::Value(std::move(chapter_hashes));
  source.content_hashes = json::Value(std::move(content_hashes));
  return Out(std::move(source));
}

}  // namespace

std::string chapter_hash(std::string_view bare, std::string_view text) {
  fw::Sha256 hash;
  feed_framed(hash, bare, text);
  std::array<uint8_t, 32> digest = hash.finish();
  return fw::hex_lower(digest);
}

Result<std::optional<CleaningSource>> load_work_for_cleaning(const std::string& root, std::string_view source_work_id,
                                                             std::string_view locale) {
  using Out = std::optional<CleaningSource>;
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(root));
  // The id's form is checked after the listing, so a listing failure is reported ahead of a
  // malformed id.
  if (!is_canonical_uuid(source_work_id)) return fail(std::string("reference_invalid_path"));
  auto work = std::find_if(works.begin(), works.end(),
                           [&](const references::ReferenceWork& w) { return w.source_work_id == source_work_id; });
  if (work == works.end()) return fail(std::string("reference_not_found"));
  // A listed work whose folder is gone, or whose path is not a directory, gives none and not an
  // error. The error_code overload makes a failed directory test count as "not a directory"
  // without throwing.
  if (!TRY(file_write::probe_path(work->path))) return Out();
  std::error_code ec;
  if (!fs::is_directory(work->path, ec)) return Out();
  // A catalog that needs normalising is rewritten by its first load; done before the folder's
  // fingerprint is taken, that repair does not look like a change during the read.
  TRY(catalog::load_catalog_for_work(root, work->folder_name));
  // Taken before the chapters are listed and compared again after the last one is read, so the
  // check spans both the listing and the texts.
  ListingFingerprint before = TRY(listing_fingerprint(work->path));
  // The chapter listing gets only this work, while the document reader further down still gets the
  // full list of works.
  std::vector<references::ReferenceWork> own;
  for (const references::ReferenceWork& w : works)
    if (w.source_work_id == source_work_id) own.push_back(w);
  std::vector<std::string> paths = TRY(references::list_reference_chapters(root, own, locale));
  Out source = TRY(read_cleaning_chapters(root, *work, works, paths));
  // Returns before the fingerprint comparison, so a chapter that vanishes during the read gives
  // none and not the listing-changed error.
  if (!source) return Out();
  TRY(reference_list::verify_listing_unchanged(work->path, before));
  return source;
}

// Both lookup tables hold views into `source` and `changed`, so neither may be altered while the
// plan is built. Patches come out in the source's chapter order, whatever the order of `changed`.
Result<json::Value> build_patch_plan(const CleaningSource& source, const std::vector<ChangedChapter>& changed) {
  std::unordered_set<std::string_view> names;
  for (const CleaningChapter& c : source.chapters) names.insert(c.file_name);
  std::unordered_map<std::string_view, std::string_view> after;
  for (const ChangedChapter& c : changed) {
    // emplace reports false for a name already present, so a repeated chapter fails even when both
    // texts are the same.
    if (!names.contains(c.file_name) || !after.emplace(c.file_name, c.content).second)
      return fail(std::string("reference_patch_invalid"));
  }
  // Judges the work as it would stand after the changes, with unchanged chapters counted by their
  // current text. If one of two chapters is blanked and the other still reads "abc", patches are
  // made; if both are blank, the answer is empty_work with no patches. A source without chapters
  // also counts as empty.
  bool all_empty = true;
  for (const CleaningChapter& c : source.chapters) {
    auto found = after.find(c.file_name);
    if (!trims_to_empty(found == after.end() ? std::string_view(c.content) : found->second)) {
      all_empty = false;
      break;
    }
  }
  json::Object plan;
  json::Array patches;
  if (all_empty) {
    plan.insert("patches", json::Value(std::move(patches)));
    plan.insert("policyErrorCode", json::Value("empty_work"));
    return json::Value(std::move(plan));
  }
  const json::Object* hashes = source.content_hashes.as_object();
  for (const CleaningChapter& c : source.chapters) {
    auto found = after.find(c.file_name);
    // A text identical to the current one makes no patch.
    if (found == after.end() || found->second == c.content) continue;
    json::Object patch;
    patch.insert("sourceWorkId", json::Value(source.source_work_id));
    patch.insert("fileName", json::Value(c.file_name));
    const json::Value* hash = hashes ? hashes->find(c.file_name) : nullptr;
    patch.insert("expectedContentHash", hash ? *hash : json::Value());
    // Text of nothing but white space is sent as null, so "" and " \n" yield the same patch.
    patch.insert("content", trims_to_empty(found->second) ? json::Value() : json::Value(std::string(found->second)));
    patches.push_back(json::Value(std::move(patch)));
  }
  plan.insert("patches", json::Value(std::move(patches)));
  return json::Value(std::move(plan));
}

// Hashes are computed afresh from the current texts and not copied from source.chapter_hashes, so
// they follow any edit made to `chapters` since loading.
json::Value chapter_hashes(const CleaningSource& source) {
  json::Object out;
  for (const CleaningChapter& c : source.chapters) {
    std::string bare = bare_name(source.source_work_id, c.file_name);
    std::string hash = chapter_hash(bare, c.content);
    out.insert(std::move(bare), json::Value(std::move(hash)));
  }
  return json::Value(std::move(out));
}

// The stored hashes are written as they stand, without recomputing. `url` is left out when a
// chapter has none, while the other members are present for each chapter.
json::Value serialize_chapter_hash_snapshot(const CleaningSource& source) {
  json::Array chapters;
  for (const CleaningChapter& c : source.chapters) {
    json::Object o;
    o.insert("fileName", json::Value(c.file_name));
    o.insert("title", json::Value(c.title));
    o.insert("content", json::Value(c.content));
    if (c.url) o.insert("url", json::Value(*c.url));
    chapters.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.insert("sourceWorkId", json::Value(source.source_work_id));
  o.insert("sourceHash", json::Value(source.source_hash));
  o.insert("chapters", json::Value(std::move(chapters)));
  o.insert("chapterHashes", source.chapter_hashes);
  o.insert("contentHashes", source.content_hashes);
  return json::Value(std::move(o));
}

}  // namespace data::reference_cleaning
