// The project scanner: the full scan of the document sections into the section caches, the
// mention table and the full-text index; the scanner action dispatcher that runs each
// operation with no transaction, in a transaction, or in a transaction bound to a file
// publication and finishes or undoes both together; and the resumable search index rebuild
// whose job an open project keeps between requests.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "publication/publication.h"
#include "request/source_action.h"
#include "scanner/documents.h"
#include "scanner/scanner_types.h"
#include "scanner/store.h"
#include "sqlite/sqlite.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::scanner {

// ---- Full scan -------------------------------------------------------------------------

Result<json::Value> full_scan(sqlite::Connection& db, const std::vector<std::string>& sections,
                              const std::string& root, std::string_view locale, publication::Publication& pub);

// ---- Coverage --------------------------------------------------------------------------

// One boolean per requested section: whether the index holds exactly the cached documents.
Result<json::Value> search_index_coverage(sqlite::Connection& db, const std::vector<std::string>& sections);
// The answer for one section whose cache rows the caller has already loaded (in cache order,
// from the same transaction); a missing index table counts as not covered.
// With `texts`, see fts::index_matches_cache.
Result<bool> section_index_covered(sqlite::Connection& db, std::string_view section,
                                   const std::vector<CacheRow>& rows, fts::SectionTexts* texts = nullptr);

// ---- Search index rebuild --------------------------------------------------------------

using DocumentKey = std::pair<IndexSection, std::string>;

struct PendingRebuildDocument {
  std::string id;
  std::string filename;
  IndexSection section = IndexSection::Chapter;
  std::string content_hash;
};
struct PrefetchedDocument {
  std::string relative_path;
  std::string source_hash;
  std::string title;
  std::string body;
};

struct SearchRebuildJob {
  std::vector<IndexSection> sections;
  std::deque<DocumentKey> queue;
  std::set<DocumentKey> processed;
  uint64_t indexed = 0;
  uint64_t skipped = 0;
  std::vector<PendingRebuildDocument> pending;
  std::map<DocumentKey, PrefetchedDocument> prefetched;
};

// A job over the cache rows of the sections (all four when none are given).
Result<SearchRebuildJob> list_cache_entries(sqlite::Connection& db,
                                            const std::optional<std::vector<IndexSection>>& sections);
// Reads the job's pending documents ahead, outside any transaction. Only cancellation fails.
Result<void> prefetch_rebuild_documents(const std::string& root, SearchRebuildJob& job);
// One step of at most 16 documents in its own transaction; true while the queue still holds
// documents. A failed step leaves the job as it was before the step.
Result<bool> rebuild_search_section(sqlite::Connection& db, const std::string& root, SearchRebuildJob& job);
// The whole rebuild, continuing the job in `job` when it covers the same sections:
// {"indexed", "skipped"}. On success `job` is emptied; on failure it holds the job as the
// last committed step left it, for the caller to keep.
Result<json::Value> rebuild_search_index(sqlite::Connection& db, const std::string& root,
                                         const std::optional<std::vector<IndexSection>>& sections,
                                         std::unique_ptr<SearchRebuildJob>& job);

// The job kept in the project's context (none when the context holds none).
SearchRebuildJob* kept_rebuild_job(ProjectContext& context);
std::unique_ptr<SearchRebuildJob> take_rebuild_job(ProjectContext& context);
void keep_rebuild_job(ProjectContext& context, std::unique_ptr<SearchRebuildJob> job);

// ---- Dispatcher ------------------------------------------------------------------------

// Runs one scanner action on the project's connection; PrepareRebuild and RebuildStep are
// refused here (only the source routing serves them, with the kept job). `begin` opens the
// operation's transaction.
Result<json::Value> execute_scanner_action(sqlite::Connection& db, const std::string& root, Action action,
                                           std::string_view locale, std::string_view begin = "BEGIN DEFERRED");
// The source routing's entry: the rebuild actions with the context's kept job, everything
// else through execute_scanner_action.
Result<json::Value> run_scanner_with_context(ProjectContext& context, Action action, std::string_view locale);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

namespace testing {
// Test-only interception points of the dispatcher; empty in normal runs.
struct DispatcherHooks {
  // Runs after a body succeeded, with the open transaction and publication (nullptr when
  // the operation has none); an error is treated as the body's error.
  std::function<Result<void>(sqlite::Connection&, publication::Publication*)> after_body;
  // Replaces the COMMIT statement when set.
  std::function<Result<void>(sqlite::Connection&)> commit;
};
void set_dispatcher_hooks(DispatcherHooks hooks);
// Runs before each rebuild step commits; an error fails the step.
void set_rebuild_step_hook(std::function<Result<void>(const SearchRebuildJob&)> hook);
}  // namespace testing

}  // namespace data::scanner
