// The reference chapter spans cache in the project store: one row per chapter file with the
// spans and windows cut from the text of one content hash (never the text itself), and the
// clearing of the three reference candidate tables. A row that no longer reads back, or no
// longer fits its text, is stale: it is deleted and cut again, never reported.
// Nothing here opens a transaction except with_span_cache_transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "references/spans.h"
#include "request/source_action.h"
#include "session/source_operation.h"
#include "sqlite/sqlite.h"

namespace data::cache {

struct PrepareChapter {
  std::string source_work_id;
  std::string file_name;  // the row's key; also the path the window ids are made from
  std::string content;
  std::string content_hash;
  bool recount_tokens = true;
  bool cache = true;
  static constexpr auto json_record() {
    using R = PrepareChapter;
    return decode::record<R>("PrepareChapter", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("fileName", &R::file_name), decode::field("content", &R::content),
                             decode::field("contentHash", &R::content_hash),
                             decode::field("recountTokens", &R::recount_tokens).with_default(),
                             decode::field("cache", &R::cache).with_default());
  }
};

struct ChapterVectorDigest {
  std::string source_work_id;
  std::string chapter_file_name;
  std::string content_hash;
  std::string vector_digest;
};

struct ChapterInvalidation {
  std::string source_work_id;
  std::string chapter_file_name;
  bool keep_identity_windows = false;
};

// Rows with more spans or windows than this are never stored.
inline constexpr size_t kMaxStoredCounts = 100000;

// The prepared chapter: {spans, windows, windowIds, cacheHit, cacheWritten}. A valid row is
// answered as stored; otherwise the text is cut (and stored when `cache` is on). Under shared
// read a missing or stale row is "local_data_shared_read_write_refused".
Result<json::Value> load_or_build_chapter_spans(sqlite::Connection& connection, const PrepareChapter& input);
// The same in a transaction of its own, the reply dropped; the failure as "code:message".
std::optional<std::string> with_span_cache_transaction(sqlite::Connection& connection, const PrepareChapter& input);
// {spans, windows, windowIds} of a prepared chapter.
Result<json::Value> build_prepared_chapter(std::string_view file_name, const spans::PreparedSplit& split);
// The rows changed (0 when the row is missing or holds another content hash).
Result<int64_t> record_chapter_vector_digest(sqlite::Connection& connection, const ChapterVectorDigest& input);
// Drops the chapter's spans row and every candidate selection of the work, and unless the
// identity windows are kept, the chapter's source windows; answers the identities that lost
// windows, each once.
Result<std::vector<std::string>> invalidate_chapter_caches(sqlite::Connection& connection,
                                                           const ChapterInvalidation& input);

// The prepareChapter, readSelection, writeSelection or deleteSelection of a referenceCache action.
Result<json::Value> run_reference_cache(sqlite::Connection& connection, const source::NestedAction& action);
// Every referenceCache action works on the store's tables.
// The operation's plan rules and input decoder; the routing runs it on the store's connection.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::cache

namespace data::reference_cache {

// Empties the spans, selections and source-window tables for one work, or (none) for all.
Result<void> clear_candidate_tables(sqlite::Connection& connection, const std::optional<std::string>& source_work_id);

}  // namespace data::reference_cache
