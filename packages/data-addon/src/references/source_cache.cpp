// Reading, rebuilding and writing a work's ".reference-source-cache.json": the chapter summary
// keyed by the folder's fingerprint, and the vectors last confirmed for it. A failed write is
// ignored (the next refresh finds the file stale), except a shared-read refusal, passed on.
#include "references/source_cache.h"

#include <map>

#include "base/cancel.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "file_write/atomic.h"
#include "file_write/probe.h"
#include "json/reader.h"
#include "json/writer.h"
#include "references/catalog.h"
#include "reference_files/work_metadata.h"

namespace data::cache {
namespace {

namespace fs = std::filesystem;

const references::ReferenceWork* find_work(std::string_view id, const std::vector<references::ReferenceWork>& works) {
  for (const auto& w : works)
    if (w.source_work_id == id) return &w;
  return nullptr;
}

std::optional<uint64_t> unsigned_of(const json::Value* v) {
  if (!v || !v->is_integer()) return std::nullopt;
  return v->as_u64();
}

// The members of a record in table order, from an object (unknown keys ignored) or an array.
std::optional<std::vector<const json::Value*>> members(const json::Value& v, std::initializer_list<std::string_view> keys,
                                                       size_t required) {
  std::vector<const json::Value*> out;
  if (const auto* a = v.as_array()) {
    if (a->size() < required || a->size() > keys.size()) return std::nullopt;
    for (const auto& item : *a) out.push_back(&item);
    out.resize(keys.size(), nullptr);
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  for (auto key : keys) out.push_back(v.get(key));
  for (size_t i = 0; i < required; ++i)
    if (!out[i]) return std::nullopt;
  return out;
}

std::optional<VerifiedVectors> decode_vectors(const json::Value& v) {
  auto m = members(v, {"embeddingModel", "storeCommit", "storedDigests", "windows", "updatedAt"}, 5);
  if (!m) return std::nullopt;
  VerifiedVectors out;
  for (auto [i, target] : {std::pair{0, &out.embedding_model}, {1, &out.store_commit}, {2, &out.stored_digests}}) {
    const std::string* s = (*m)[i]->as_string();
    if (!s) return std::nullopt;
    *target = *s;
  }
  auto windows = unsigned_of((*m)[3]);
  auto updated = unsigned_of((*m)[4]);
  if (!windows || !updated) return std::nullopt;
  out.windows = *windows;
  out.updated_at = *updated;
  return out;
}

std::optional<SourceSummary> decode_summary(const json::Value& v) {
  auto m = members(v, {"sourceHash", "chapterHashes", "contentHashes", "chapters"}, 4);
  if (!m) return std::nullopt;
  SourceSummary out;
  const std::string* hash = (*m)[0]->as_string();
  const json::Array* chapters = (*m)[3]->as_array();
  if (!hash || !(*m)[1]->is_object() || !(*m)[2]->is_object() || !chapters) return std::nullopt;
  out.source_hash = *hash;
  out.chapter_hashes = *(*m)[1];
  out.content_hashes = *(*m)[2];
  out.chapters.assign(chapters->begin(), chapters->end());
  return out;
}

void write_summary(const SourceSummary& s, std::string& out) {
  out += "{\"sourceHash\":";
  json::write_string(s.source_hash, out);
  out += ",\"chapterHashes\":";
  json::write_value(s.chapter_hashes, out);
  out += ",\"contentHashes\":";
  json::write_value(s.content_hashes, out);
  out += ",\"chapters\":[";
  for (size_t i = 0; i < s.chapters.size(); ++i) {
    if (i) out += ',';
    json::write_value(s.chapters[i], out);
  }
  out += "]}";
}

bool refused_under_shared_read(const DataError& error) {
  return error.error_code == error_codes::kSharedReadWriteRefused;
}

// A write that fails leaves the previous file, which the next refresh finds stale again; the
// caller's answer does not depend on it. A refusal under shared read is passed on instead, so
// that the request runs again with exclusive access and the cache is written then.
Result<void> write_ignoring_failure(const std::string& path, std::string_view bytes) {
  FABLEWICK_FAILPOINT("source_cache.before_write");
  Result<void> written = write_source_cache_file(path, bytes);
  FABLEWICK_FAILPOINT("source_cache.after_write");
  if (!written && refused_under_shared_read(written.error())) return written;
  return {};
}

}  // namespace

Result<std::optional<SourceSummary>> build_source_summary(const std::string& project_root,
                                                          std::string_view source_work_id,
                                                          const std::string& work_folder,
                                                          const std::vector<references::ReferenceWork>& works,
                                                          const std::vector<std::string>& listed_paths) {
  fs::path base = fs::path(project_root) / "references";
  fs::path folder(work_folder);
  auto rel = folder.lexically_relative(base);
  if (rel.empty() || rel.native() == "." || rel.native().starts_with(".."))
    return fail(DataError("reference_invalid_path", "the work folder does not lie under the references folder"));
  std::string work_path = rel.generic_string();

  auto catalog_bytes = TRY(file_write::read_file_limited((folder / catalog::kCatalogFileName).string(), kSourceCacheLimit));
  auto catalog = TRY(catalog::load_catalog_for_work(project_root, work_path));
  if (catalog_bytes && !catalog) return std::optional<SourceSummary>();

  std::map<std::string, const json::Value*, std::less<>> by_file;
  if (catalog)
    if (const json::Value* chapters = catalog->get("chapters"); chapters && chapters->as_array())
      for (const auto& element : *chapters->as_array())
        if (const json::Value* name = element.get("fileName"); name && name->as_string())
          by_file[*name->as_string()] = &element;

  std::string prefix = std::string(source_work_id) + "/";
  fw::Sha256 source;
  SourceSummary out;
  auto& chapter_hashes = *out.chapter_hashes.as_object();
  auto& content_hashes = *out.content_hashes.as_object();
  for (const std::string& listed : listed_paths) {
    TRY(cancel::check_canceled());
    if (!listed.starts_with(prefix)) continue;
    auto doc = TRY(references::read_reference_document(project_root, listed, works));
    if (!doc) return std::optional<SourceSummary>();
    std::string title = doc->title;
    if (auto it = by_file.find(listed); it != by_file.end())
      if (const json::Value* t = it->second->get("title"); t && t->as_string() && !t->as_string()->empty())
        title = *t->as_string();
    std::string_view name = std::string_view(listed).substr(prefix.size());
    fw::Sha256 chapter;
    for (fw::Sha256* h : {&source, &chapter}) {
      h->update(std::string_view("\0", 1));
      h->update(name);
      h->update(std::string_view("\0", 1));
      h->update(doc->content);
    }
    chapter_hashes.insert(std::string(name), fw::hex_lower(chapter.finish()));
    content_hashes.insert(listed, doc->content_hash);
    out.chapters.push_back(json::Object{{"fileName", listed}, {"title", title}, {"contentHash", doc->content_hash}});
    if (out.chapters.size() > kMaxSummaryChapters)
      return fail(DataError("reference_patch_invalid", "a work holds more chapters than a summary can take"));
  }
  if (out.chapters.empty()) return std::optional<SourceSummary>();
  out.source_hash = fw::hex_lower(source.finish());
  return std::optional<SourceSummary>(std::move(out));
}

Result<std::string> encode_source_cache(const SourceCache& cache) {
  std::string out;
  out.reserve(128);
  out += "{\"fingerprint\":";
  json::write_string(cache.fingerprint, out);
  out += ",\"summary\":";
  write_summary(cache.summary, out);
  if (cache.vectors) {
    const auto& v = *cache.vectors;
    out += ",\"vectors\":{\"embeddingModel\":";
    json::write_string(v.embedding_model, out);
    out += ",\"storeCommit\":";
    json::write_string(v.store_commit, out);
    out += ",\"storedDigests\":";
    json::write_string(v.stored_digests, out);
    out += ",\"windows\":";
    json::write_u64(v.windows, out);
    out += ",\"updatedAt\":";
    json::write_u64(v.updated_at, out);
    out += '}';
  }
  out += '}';
  return out;
}

std::optional<SourceCache> decode_source_cache(std::string_view text) {
  auto parsed = json::parse(text, {.duplicate_keys = json::DuplicateKeys::Refuse});
  if (!parsed) return std::nullopt;
  auto m = members(*parsed, {"fingerprint", "summary", "vectors"}, 2);
  if (!m) return std::nullopt;
  SourceCache out;
  const std::string* fingerprint = (*m)[0]->as_string();
  if (!fingerprint) return std::nullopt;
  out.fingerprint = *fingerprint;
  auto summary = decode_summary(*(*m)[1]);
  if (!summary) return std::nullopt;
  out.summary = std::move(*summary);
  if ((*m)[2] && !(*m)[2]->is_null()) {
    out.vectors = decode_vectors(*(*m)[2]);
    if (!out.vectors) return std::nullopt;
  }
  return out;
}

std::string source_fingerprint(std::string_view locale, const ListingFingerprint& listing) {
  fw::Sha256 h;
  const std::string_view nul("\0", 1);
  h.update(locale);
  for (const auto& d : listing.directories) {
    h.update(nul);
    h.update("d");
    h.update(d.path);
    h.update(nul);
    h.update(std::to_string(d.device));
    h.update(nul);
    h.update(std::to_string(d.inode));
  }
  for (const auto& f : listing.files) {
    h.update(nul);
    h.update("f");
    h.update(f.path);
    h.update(nul);
    h.update("FileIdentity { device: " + std::to_string(f.device) + ", inode: " + std::to_string(f.inode) + " }");
    h.update(nul);
    h.update(std::to_string(f.size));
    h.update(nul);
    unsigned __int128 ns = 0;
    if (f.modified_seconds >= 0)
      ns = static_cast<unsigned __int128>(f.modified_seconds) * 1000000000u + f.modified_nanoseconds;
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ns % 10)));
      ns /= 10;
    } while (ns);
    h.update(digits);
  }
  return fw::hex_lower(h.finish());
}

Result<std::optional<SourceCacheLocation>> locate_source_cache(std::string_view source_work_id,
                                                              std::string_view locale,
                                                              const std::vector<references::ReferenceWork>& works) {
  const auto* work = find_work(source_work_id, works);
  if (!work) return std::optional<SourceCacheLocation>();
  if (!TRY(file_write::probe_path(work->path))) return std::optional<SourceCacheLocation>();
  auto listing = TRY(listing_fingerprint(work->path));
  return std::optional<SourceCacheLocation>(SourceCacheLocation{
      (fs::path(work->path) / kSourceCacheFileName).string(), source_fingerprint(locale, listing)});
}

Result<std::optional<SourceCache>> read_source_cache_file(const std::string& path,
                                                          std::string_view expected_fingerprint) {
  auto bytes = TRY(file_write::read_file_limited(path, kSourceCacheLimit));
  if (!bytes) return std::optional<SourceCache>();
  auto cache = decode_source_cache(bytes->bytes);
  if (!cache || cache->fingerprint != expected_fingerprint) return std::optional<SourceCache>();
  return cache;
}

Result<void> write_source_cache_file(const std::string& path, std::string_view bytes) {
  TRY(file_write::write_file_guarded(path, bytes));
  return {};
}

Result<std::optional<RefreshedSource>> refresh_source_cache(const std::string& project_root,
                                                            std::string_view source_work_id,
                                                            std::string_view locale,
                                                            const std::vector<references::ReferenceWork>& works) {
  using Answer = std::optional<RefreshedSource>;
  std::optional<SourceCacheLocation> location;
  std::optional<std::string> unparsable;  // the bytes of a stored file that is no cache record
  if (find_work(source_work_id, works)) {
    location = TRY(locate_source_cache(source_work_id, locale, works));
    if (!location) return Answer();
    auto bytes = TRY(file_write::read_file_limited(location->path, kSourceCacheLimit));
    if (bytes) {
      auto cache = decode_source_cache(bytes->bytes);
      if (cache && cache->fingerprint == location->fingerprint)
        return Answer(RefreshedSource{std::move(cache->summary), std::move(cache->vectors)});
      if (!cache) unparsable = std::move(bytes->bytes);
    }
  }
  if (!is_canonical_uuid(source_work_id))
    return fail(DataError("reference_invalid_path", "the source work id is not a canonical identifier"));
  const auto* work = find_work(source_work_id, works);
  if (!work) return fail(DataError("reference_not_found", "no reference work has this identifier"));

  if (!TRY(file_write::probe_path(work->path))) return Answer();
  auto listing = TRY(listing_fingerprint(work->path));
  std::vector<references::ReferenceWork> same;
  for (const auto& w : works)
    if (w.source_work_id == source_work_id) same.push_back(w);
  auto chapters = TRY(references::list_reference_chapters(project_root, same, locale));
  auto summary = TRY(build_source_summary(project_root, source_work_id, work->path, works, chapters));
  if (!summary) return Answer();
  TRY(reference_list::verify_listing_unchanged(work->path, listing));

  SourceCache cache{location->fingerprint, std::move(*summary), std::nullopt};
  std::string bytes = TRY(encode_source_cache(cache));
  // A damaged file is about to be replaced: its bytes go to the recovery folder first, and
  // when that cannot be done the file is left as it is.
  bool keep = true;
  if (unparsable) {
    auto kept = reference_list::keep_reference_file_aside(project_root, location->path, *unparsable,
                                                          "replace_unparsable_source_cache");
    if (!kept && refused_under_shared_read(kept.error())) return std::unexpected(std::move(kept).error());
    keep = kept.has_value();
  }
  if (keep) TRY(write_ignoring_failure(location->path, bytes));
  return Answer(RefreshedSource{std::move(cache.summary), std::nullopt});
}

Result<std::optional<VerifiedVectors>> read_source_cache_for_vectors(
    std::string_view source_work_id, std::string_view locale, const std::vector<references::ReferenceWork>& works) {
  auto location = TRY(locate_source_cache(source_work_id, locale, works));
  if (!location) return std::optional<VerifiedVectors>();
  auto cache = TRY(read_source_cache_file(location->path, location->fingerprint));
  if (!cache) return std::optional<VerifiedVectors>();
  return cache->vectors;
}

Result<void> write_verified_vectors(std::string_view source_work_id, std::string_view locale,
                                    const std::vector<references::ReferenceWork>& works,
                                    const VerifiedVectors& vectors) {
  auto location = TRY(locate_source_cache(source_work_id, locale, works));
  if (!location) return {};
  auto cache = TRY(read_source_cache_file(location->path, location->fingerprint));
  if (!cache || cache->vectors == vectors) return {};
  cache->vectors = vectors;
  std::string bytes = TRY(encode_source_cache(*cache));
  return write_ignoring_failure(location->path, bytes);
}

}  // namespace data::cache
