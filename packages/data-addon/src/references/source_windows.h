// The source-window index: per (reference work, identity, chapter) one row naming where in
// the chapter the identity was seen, as windows of UTF-16 segments, with the chapter's
// content hash when they were found. Every statement on reference_identity_source_windows
// lives here; the window id, the stored window list, the orders and the window budget too.
// Nothing here opens a transaction: callers begin one and commit or roll back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "references/spans.h"
#include "request/source_records.h"
#include "sqlite/sqlite.h"

namespace data::source_index {

using source::Segment;

inline constexpr std::string_view kSourceIndexInvalid = "reference_identity_source_index_invalid";
inline constexpr std::string_view kWindowLayoutInvalid = "reference_candidate_window_layout_invalid";
// The most windows an identity keeps stored in one work.
inline constexpr uint64_t kWindowBudget = 1000;
inline constexpr size_t kMaxRenames = 100000;

struct Window {
  std::string catalog_window_id;
  uint64_t selection_order = 0;
  std::vector<Segment> segments;
  static constexpr auto json_record() {
    using R = Window;
    return decode::record<R>("Window", decode::field("catalogWindowId", &R::catalog_window_id),
                             decode::field("selectionOrder", &R::selection_order).expect("usize"),
                             decode::field("segments", &R::segments))
        .allow_unknown();
  }
  bool operator==(const Window&) const = default;
};

struct ChapterWindows {
  std::string identity_id;
  std::string chapter_file_name;
  std::string content_hash;
  std::vector<Window> windows;
  int64_t matched_count = 0;
};

struct SourceWindowRow {
  std::string source_work_id;
  std::string identity_id;
  std::string chapter_file_name;
  std::string content_hash;
  std::string windows_json;
  std::optional<int64_t> matched_count;
  bool operator==(const SourceWindowRow&) const = default;
};

struct WindowRowFilter {
  std::optional<std::string> source_work_id;
  std::optional<std::string> identity_id;
  std::optional<std::string> chapter_file_name;
};

struct ChapterRename {
  std::string old_chapter_file_name;
  std::string new_chapter_file_name;
  std::optional<std::string> expected_content_hash;
};

// ---- The stored window list and window ids ----------------------------------------------

// Compact: [{"catalogWindowId":..,"selectionOrder":..,"segments":[{"charStart":..,"charEnd":..}]}]
std::string serialize_windows_json(const std::vector<Window>& windows);
// An array of windows (objects or arrays of the three values; unknown keys skipped).
decode::DecodeResult<std::vector<Window>> parse_window_json(std::string_view text);

// "candidate-window-" and the first 24 hex digits of SHA-256(path, U+0000, "s-e,s-e,...").
std::string join_window_segments(std::string_view chapter_file_name, const std::vector<Segment>& segments);
// The id of each window of a prepared split (its spans' start/end as segments, `sizes`
// consecutive spans per window); "reference_candidate_window_layout_invalid" when a size is
// 0 or the sizes do not add up to the spans.
Result<std::vector<std::string>> validate_window_layout(std::string_view chapter_file_name,
                                                        const std::vector<spans::PreparedSpan>& spans,
                                                        const std::vector<uint64_t>& sizes);

// ---- Row operations ---------------------------------------------------------------------

Result<void> insert_window_row(sqlite::Connection& connection, const std::string& source_work_id,
                               const std::vector<ChapterWindows>& rows);
Result<void> delete_window_row(sqlite::Connection& connection, const std::string& source_work_id,
                               const std::string& identity_id, const std::string& chapter_file_name);
Result<std::vector<SourceWindowRow>> select_window_rows(sqlite::Connection& connection, const WindowRowFilter& filter);
// {work: {identity: windows matched}}; a row whose list is not JSON counts 0.
Result<json::Value> count_identity_windows(sqlite::Connection& connection,
                                           const std::optional<std::string>& source_work_id);
// Moves the rows of each old chapter path to its new one, window ids recomputed. All rows are
// read before any is deleted, so a chain a->b, b->c moves each chapter's rows as they were.
Result<void> rename_chapter_windows(sqlite::Connection& connection, const std::string& source_work_id,
                                    const std::vector<ChapterRename>& renames);

// Deletes of whole groups of rows, shared with the candidate caches and identity changes.
Result<void> delete_identity_rows(sqlite::Connection& connection, const std::string& source_work_id,
                                  const std::string& identity_id);
Result<void> delete_chapter_rows(sqlite::Connection& connection, const std::string& source_work_id,
                                 const std::string& chapter_file_name);
// The identities that have rows for the chapter, each once.
Result<std::vector<std::string>> chapter_identities(sqlite::Connection& connection, const std::string& source_work_id,
                                                    const std::string& chapter_file_name);
// A merge: each row of `merged` moves to `survivor` where the survivor has no row of that
// chapter; with a row of the same content hash the windows are combined (the survivor's
// first, then the merged ones not equal to any of them) and the merged row deleted; with a
// row of another content hash the merged row is deleted.
Result<void> carry_windows_over(sqlite::Connection& connection, const std::string& source_work_id,
                                const std::string& merged, const std::string& survivor);
// One work's rows, or (none) all rows.
Result<void> delete_work_rows(sqlite::Connection& connection, const std::optional<std::string>& source_work_id);

// ---- Orders -----------------------------------------------------------------------------

using ChapterOrderMap = std::map<std::string, uint64_t, std::less<>>;

// One window as text, with the id of its vector row. The chapter fields are the chapter
// document's as read when the text was cut.
struct WindowDocument {
  std::string window_id;  // the catalog window id
  std::string id;         // reference_window_vector_id(source work, window id)
  std::string source_work_id;
  std::string chapter_file_name;
  std::string chapter_title;
  std::string content_hash;
  uint64_t selection_order = 0;
  std::vector<Segment> segments;
  std::string text;
  bool operator==(const WindowDocument&) const = default;
};

// Texts compare by their UTF-8 bytes as unsigned values (std::string's own order).
bool compare_row_windows(const Window& a, const Window& b);
bool compare_hydrated_documents(const WindowDocument& a, const WindowDocument& b, const ChapterOrderMap& order);
bool compare_prepared_documents(const WindowDocument& a, const WindowDocument& b);
// (rank of the pair's chapter, its path); chapters the map lacks rank 2^64 - 1.
std::pair<uint64_t, std::string_view> chapter_rank_key(size_t position,
                                                       const std::vector<std::pair<std::string, uint64_t>>& weights,
                                                       const ChapterOrderMap& order);

// ---- The window budget ------------------------------------------------------------------

// Chapter reference path -> index in the work's chapter list (locale "und"); empty when the
// work is not listed.
Result<ChapterOrderMap> chapter_order_map(const std::string& project_root, const std::string& source_work_id);
// One quota per weight, in input order: the counts themselves up to a total of 1000, else
// 1000 spread in proportion along the chapter budget order.
std::vector<uint64_t> allocate_window_quotas(const std::vector<std::pair<std::string, uint64_t>>& weights,
                                             const ChapterOrderMap& order);
// The indexes kept when `stored` windows are thinned to `quota`: the middle of each of
// `quota` equal stretches.
std::vector<size_t> thinned_indexes(size_t stored, uint64_t quota);
// Thins the stored windows of each identity (ascending, each once) to the budget.
Result<void> prune_identity_windows(sqlite::Connection& connection, const std::string& project_root,
                                    const std::string& source_work_id, const std::vector<std::string>& identity_ids);
// The chapters of one identity's rows that store fewer windows than their quota.
Result<std::set<std::string>> find_underfilled_chapters(const std::string& project_root,
                                                        const std::string& source_work_id,
                                                        const std::vector<SourceWindowRow>& rows);

}  // namespace data::source_index
