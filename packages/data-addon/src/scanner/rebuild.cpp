// The search index rebuild: a job lists the cached documents of its sections, steps of at
// most 16 documents re-read each one and write its row only when the file still has the
// cached content hash, and a final pass indexes what the steps did not reach and deletes
// rows of documents that are no longer cached and older duplicates.
#include <algorithm>
#include <map>
#include <tuple>

#include "base/cancel.h"
#include "scanner/scanner.h"

namespace data::scanner {
namespace {

constexpr size_t kStepDocuments = 16;
constexpr size_t kStepPrefetchedBytes = 64000;

std::function<Result<void>(const SearchRebuildJob&)>& step_hook() {
  static std::function<Result<void>(const SearchRebuildJob&)> hook;
  return hook;
}

// The document-times maps of the sections, read once per step or pass.
class TimesCache {
 public:
  explicit TimesCache(const std::string& root) : root_(root) {}
  Result<const DocumentTimesMap*> get(IndexSection section) {
    auto found = maps_.find(section);
    if (found == maps_.end())
      found = maps_.emplace(section, TRY(read_document_times(root_, cache_section_name(section)))).first;
    return &found->second;
  }

 private:
  const std::string& root_;
  std::map<IndexSection, DocumentTimesMap> maps_;
};

// A transaction that rolls back unless committed.
class StepTransaction {
 public:
  explicit StepTransaction(sqlite::Connection& db) : db_(db) {}
  ~StepTransaction() {
    if (open_ && db_.in_transaction()) (void)db_.exec("ROLLBACK");
  }
  Result<void> begin() {
    if (auto r = db_.exec("BEGIN DEFERRED"); !r) return std::unexpected(sqlite::to_data_error(r.error()));
    open_ = true;
    return {};
  }
  Result<void> commit() {
    if (auto r = db_.exec("COMMIT"); !r) return std::unexpected(sqlite::to_data_error(r.error()));
    open_ = false;
    return {};
  }

 private:
  sqlite::Connection& db_;
  bool open_ = false;
};

// Indexes one cached document; true when its row was written, false when it was skipped.
Result<bool> index_document(sqlite::Connection& db, const std::string& root, IndexSection section,
                            const CacheRow& row, const std::vector<IndexedRowRef>& listed, TimesCache& times,
                            std::optional<PrefetchedDocument> prefetched) {
  std::string_view section_name = index_section_name(section);
  for (const IndexedRowRef& ref : listed) {
    if ((ref.section == section_name && ref.doc_id == row.id) || ref.relative_path == row.filename) {
      TRY(cancel::check_canceled());
      TRY(fts::delete_rowid(db, ref.rowid));
    }
  }
  std::string title, body;
  if (prefetched && prefetched->relative_path == row.filename && prefetched->source_hash == row.content_hash) {
    title = std::move(prefetched->title);
    body = std::move(prefetched->body);
  } else {
    const DocumentTimesMap* map = TRY(times.get(section));
    auto document = TRY(read_document_if_valid(root, row.filename, cache_section_name(section), *map));
    if (!document || document->content_hash != row.content_hash) return false;
    title = std::move(document->title);
    body = std::move(document->body);
  }
  IndexRow index_row{section,
                     row.id,
                     row.filename,
                     row.content_hash,
                     std::move(title),
                     std::move(body),
                     index_row_metadata(row.content_hash, row.file_mtime, static_cast<uint64_t>(std::max<int64_t>(row.word_count, 0)),
                                        static_cast<uint64_t>(std::max<int64_t>(row.updated_at, 0)))};
  TRY(fts::insert_row(db, index_row));
  return true;
}

Result<void> final_pass(sqlite::Connection& db, const std::string& root, SearchRebuildJob& job) {
  StepTransaction txn(db);
  TRY(txn.begin());
  std::vector<IndexedRowRef> listed = TRY(fts::list_indexed_rows(db, job.sections));
  TimesCache times(root);
  std::set<std::tuple<std::string, std::string, std::string>> expected;
  uint64_t indexed = job.indexed, skipped = job.skipped;
  for (IndexSection section : job.sections) {
    TRY(cancel::check_canceled());
    for (const CacheRow& row : TRY(load_section_cache(db, cache_section_name(section)))) {
      TRY(cancel::check_canceled());
      expected.insert({std::string(index_section_name(section)), row.id, row.filename});
      if (job.processed.contains({section, row.id})) continue;
      if (TRY(index_document(db, root, section, row, listed, times, std::nullopt))) ++indexed;
      else ++skipped;
    }
  }
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.rowid > b.rowid; });
  std::set<std::tuple<std::string, std::string, std::string>> claimed;
  for (const IndexedRowRef& ref : listed) {
    TRY(cancel::check_canceled());
    std::tuple<std::string, std::string, std::string> key{ref.section, ref.doc_id, ref.relative_path};
    if (expected.contains(key) && claimed.insert(key).second) continue;
    TRY(fts::delete_rowid(db, ref.rowid));
  }
  TRY(cancel::check_canceled());
  TRY(txn.commit());
  job.indexed = indexed;
  job.skipped = skipped;
  return {};
}

}  // namespace

Result<SearchRebuildJob> list_cache_entries(sqlite::Connection& db,
                                            const std::optional<std::vector<IndexSection>>& sections) {
  SearchRebuildJob job;
  job.sections = normalize_index_sections(sections);
  for (IndexSection section : job.sections) {
    TRY(cancel::check_canceled());
    for (CacheRow& row : TRY(load_section_cache(db, cache_section_name(section)))) {
      TRY(cancel::check_canceled());
      job.queue.emplace_back(section, row.id);
      job.pending.push_back({std::move(row.id), std::move(row.filename), section, std::move(row.content_hash)});
    }
  }
  return job;
}

Result<void> prefetch_rebuild_documents(const std::string& root, SearchRebuildJob& job) {
  std::vector<PendingRebuildDocument> pending = std::move(job.pending);
  job.pending.clear();
  std::map<IndexSection, std::optional<DocumentTimesMap>> maps;  // nullopt: unreadable
  for (PendingRebuildDocument& doc : pending) {
    TRY(cancel::check_canceled());
    auto found = maps.find(doc.section);
    if (found == maps.end()) {
      auto read = read_document_times(root, cache_section_name(doc.section));
      found = maps.emplace(doc.section, read ? std::optional<DocumentTimesMap>(std::move(*read)) : std::nullopt).first;
    }
    if (!found->second) continue;
    auto document = read_document_if_valid(root, doc.filename, cache_section_name(doc.section), *found->second);
    if (!document || !*document || (*document)->content_hash != doc.content_hash) continue;
    job.prefetched.insert_or_assign(DocumentKey{doc.section, doc.id},
                                    PrefetchedDocument{doc.filename, (*document)->content_hash,
                                                       std::move((*document)->title), std::move((*document)->body)});
  }
  return {};
}

Result<bool> rebuild_search_section(sqlite::Connection& db, const std::string& root, SearchRebuildJob& job) {
  if (job.queue.empty()) return false;
  // Whatever the step takes from the job comes back when the step fails, so the job never
  // counts work whose rows were rolled back.
  auto saved_queue = job.queue;
  auto saved_processed = job.processed;
  uint64_t saved_indexed = job.indexed, saved_skipped = job.skipped;
  std::vector<std::pair<DocumentKey, PrefetchedDocument>> taken;
  auto run = [&]() -> Result<bool> {
    StepTransaction txn(db);
    TRY(txn.begin());
    std::vector<IndexedRowRef> listed = TRY(fts::list_indexed_rows(db, job.sections));
    TimesCache times(root);
    size_t documents = 0, prefetched_bytes = 0;
    while (!job.queue.empty()) {
      TRY(cancel::check_canceled());
      DocumentKey key = job.queue.front();
      job.queue.pop_front();
      ++documents;
      auto row = TRY(cache_row_by_id(db, cache_section_name(key.first), key.second));
      if (row) {
        std::optional<PrefetchedDocument> entry;
        if (auto found = job.prefetched.find(key); found != job.prefetched.end()) {
          taken.emplace_back(key, found->second);
          entry = std::move(found->second);
          job.prefetched.erase(found);
          if (entry->relative_path == row->filename && entry->source_hash == row->content_hash)
            prefetched_bytes += entry->body.size();
        }
        if (TRY(index_document(db, root, key.first, *row, listed, times, std::move(entry)))) ++job.indexed;
        else ++job.skipped;
      }
      job.processed.insert(key);
      if (documents >= kStepDocuments || prefetched_bytes >= kStepPrefetchedBytes) break;
    }
    TRY(cancel::check_canceled());
    if (step_hook()) TRY(step_hook()(job));
    TRY(txn.commit());
    return !job.queue.empty();
  };
  auto result = run();
  if (!result) {
    job.queue = std::move(saved_queue);
    job.processed = std::move(saved_processed);
    job.indexed = saved_indexed;
    job.skipped = saved_skipped;
    for (auto& [key, entry] : taken) job.prefetched.insert_or_assign(key, std::move(entry));
  }
  return result;
}

Result<json::Value> rebuild_search_index(sqlite::Connection& db, const std::string& root,
                                         const std::optional<std::vector<IndexSection>>& sections,
                                         std::unique_ptr<SearchRebuildJob>& job) {
  std::vector<IndexSection> normalized = normalize_index_sections(sections);
  if (!job || job->sections != normalized) {
    std::optional<std::vector<IndexSection>> wanted(normalized);
    auto built = list_cache_entries(db, wanted);
    if (!built) return std::unexpected(std::move(built).error());
    job = std::make_unique<SearchRebuildJob>(std::move(*built));
  }
  while (TRY(rebuild_search_section(db, root, *job))) {
  }
  TRY(final_pass(db, root, *job));
  json::Object out;
  out.insert("indexed", json::Value(job->indexed));
  out.insert("skipped", json::Value(job->skipped));
  job.reset();
  return json::Value(std::move(out));
}

namespace testing {
void set_rebuild_step_hook(std::function<Result<void>(const SearchRebuildJob&)> hook) { step_hook() = std::move(hook); }
}  // namespace testing

}  // namespace data::scanner
