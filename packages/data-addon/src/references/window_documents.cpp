// Windows turned back into documents: the text a window's segments cut from the chapter as
// stored now, its clipping to a source range, the written form of a document list, and the
// prepared split read back from the span cache's reply.
#include "references/window_documents.h"

#include <algorithm>

#include "base/utf8.h"
#include "formats/text.h"
#include "vector_store/reference_ids.h"

namespace data::source_index {
namespace {

std::unexpected<DataError> index_invalid() { return fail(std::string(kSourceIndexInvalid)); }

struct PreparedSpanRecord {
  uint64_t char_start = 0;
  uint64_t char_end = 0;
  uint64_t estimated_tokens = 0;
  static constexpr auto json_record() {
    using R = PreparedSpanRecord;
    return decode::record<R>("PreparedSpan", decode::field("charStart", &R::char_start).expect("u64"),
                             decode::field("charEnd", &R::char_end).expect("u64"),
                             decode::field("estimatedTokens", &R::estimated_tokens).expect("u64"))
        .allow_unknown();
  }
};

struct PreparedWindowsRecord {
  std::vector<PreparedSpanRecord> spans;
  std::vector<uint64_t> windows;
  static constexpr auto json_record() {
    using R = PreparedWindowsRecord;
    return decode::record<R>("PreparedWindows", decode::field("spans", &R::spans),
                             decode::field("windows", &R::windows))
        .allow_unknown();
  }
};

json::Value document_value(const WindowDocument& d) {
  json::Array segments;
  segments.reserve(d.segments.size());
  for (const Segment& s : d.segments)
    segments.push_back(json::Value(json::Object{{"charStart", json::Value(s.char_start)},
                                                {"charEnd", json::Value(s.char_end)}}));
  return json::Value(json::Object{{"windowId", json::Value(d.window_id)},
                                  {"id", json::Value(d.id)},
                                  {"sourceWorkId", json::Value(d.source_work_id)},
                                  {"chapterFileName", json::Value(d.chapter_file_name)},
                                  {"chapterTitle", json::Value(d.chapter_title)},
                                  {"contentHash", json::Value(d.content_hash)},
                                  {"selectionOrder", json::Value(d.selection_order)},
                                  {"segments", json::Value(std::move(segments))},
                                  {"text", json::Value(d.text)}});
}

}  // namespace

namespace {

// resolve_window_text with the chapter's cut walked on from the cursor: a chapter's windows
// cut in order cost one pass over its text, not one walk from its start per window.
Result<WindowDocument> resolve_window_at(const source::ReferenceDocument& chapter, const Window& window,
                                         std::string_view source_work_id, text::Utf16Cursor& cursor) {
  if (utf8::utf16_length(window.catalog_window_id) > kMaxWindowIdUnits) return index_invalid();
  if (window.segments.empty() || window.segments.size() > kMaxWindowSegments) return index_invalid();
  for (const Segment& s : window.segments)
    if (s.char_start >= s.char_end) return index_invalid();
  if (window.catalog_window_id != join_window_segments(chapter.file_name, window.segments)) return index_invalid();
  std::string text;
  for (size_t i = 0; i < window.segments.size(); ++i) {
    std::optional<std::string_view> piece = spans::slice_utf16(chapter.content, window.segments[i].char_start,
                                                               window.segments[i].char_end, cursor);
    if (!piece) return index_invalid();
    std::string_view trimmed = text::trim(*piece);
    if (trimmed.empty()) return index_invalid();
    if (i > 0) text.push_back('\n');
    text.append(trimmed);
  }
  WindowDocument document;
  document.window_id = window.catalog_window_id;
  document.id = vector::reference_window_vector_id(source_work_id, window.catalog_window_id);
  document.source_work_id = std::string(source_work_id);
  document.chapter_file_name = chapter.file_name;
  document.chapter_title = chapter.title;
  document.content_hash = chapter.content_hash;
  document.selection_order = window.selection_order;
  document.segments = window.segments;
  document.text = std::move(text);
  return document;
}

}  // namespace

Result<WindowDocument> resolve_window_text(const source::ReferenceDocument& chapter, const Window& window,
                                           std::string_view source_work_id) {
  text::Utf16Cursor cursor;
  return resolve_window_at(chapter, window, source_work_id, cursor);
}

Result<std::vector<WindowDocument>> resolve_row_documents(const source::ReferenceDocument& chapter,
                                                          const std::vector<Window>& windows,
                                                          std::string_view source_work_id) {
  std::vector<WindowDocument> out;
  out.reserve(windows.size());
  text::Utf16Cursor cursor;
  for (const Window& window : windows)
    out.push_back(TRY(resolve_window_at(chapter, window, source_work_id, cursor)));
  return out;
}

Result<std::vector<WindowDocument>> build_window_documents(const source::ReferenceDocument& chapter,
                                                           std::string_view source_work_id,
                                                           const spans::PreparedSplit& split) {
  std::vector<std::string> ids = TRY(validate_window_layout(chapter.file_name, split.spans, split.windows));
  std::vector<WindowDocument> out;
  out.reserve(ids.size());
  text::Utf16Cursor cursor;
  size_t next = 0;
  for (size_t k = 0; k < ids.size(); ++k) {
    Window window;
    window.catalog_window_id = std::move(ids[k]);
    window.selection_order = k;
    window.segments.reserve(split.windows[k]);
    for (uint64_t n = 0; n < split.windows[k]; ++n, ++next)
      window.segments.push_back({split.spans[next].start, split.spans[next].end});
    out.push_back(TRY(resolve_window_at(chapter, window, source_work_id, cursor)));
  }
  return out;
}

Result<bool> clip_to_source_range(WindowDocument& document, std::string_view chapter_text, uint64_t position,
                                  const Range& range) {
  const uint64_t first = range.start ? range.start->source_order : 1;
  const uint64_t last = range.end.source_order;
  if (position < first || position > last) return false;
  std::optional<uint64_t> lower;
  if (range.start && position == range.start->source_order && range.start->char_offset)
    lower = *range.start->char_offset;
  const uint64_t upper = position == range.end.source_order && range.end.char_offset
                             ? *range.end.char_offset
                             : static_cast<uint64_t>(utf8::utf16_length(chapter_text));
  std::vector<Segment> kept;
  std::string text;
  for (const Segment& s : document.segments) {
    const uint64_t start = lower ? std::max(s.char_start, *lower) : s.char_start;
    const uint64_t end = std::min(s.char_end, upper);
    if (start >= end) continue;
    std::optional<std::string_view> piece = spans::slice_utf16(chapter_text, start, end);
    if (!piece) return fail(std::string(kSourceRangeInvalid));
    if (!kept.empty()) text += "\n\n";
    text.append(*piece);
    kept.push_back({start, end});
  }
  document.segments = std::move(kept);
  document.text = std::move(text);
  return !document.segments.empty();
}

std::map<std::string, uint64_t, std::less<>> work_chapter_positions(const std::vector<std::string>& chapter_paths,
                                                                     std::string_view source_work_id) {
  std::map<std::string, uint64_t, std::less<>> positions;
  uint64_t next = 1;
  for (const std::string& path : chapter_paths) {
    const size_t slash = path.find('/');
    if (slash == std::string::npos || std::string_view(path).substr(0, slash) != source_work_id) continue;
    positions.emplace(path, next++);
  }
  return positions;
}

bool is_not_listed(std::string_view path, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), path) == list.end();
}

json::Value window_documents_value(const std::vector<WindowDocument>& documents) {
  json::Array out;
  out.reserve(documents.size());
  for (const WindowDocument& d : documents) out.push_back(document_value(d));
  return json::Value(std::move(out));
}

std::string serialize_window_document(const std::vector<WindowDocument>& documents) {
  return window_documents_value(documents).dump();
}

decode::DecodeResult<spans::PreparedSplit> decode_prepared_windows(const json::Value& prepared) {
  auto record = decode::from_value<PreparedWindowsRecord>(prepared);
  if (!record) return std::unexpected(std::move(record).error());
  spans::PreparedSplit split;
  split.spans.reserve(record->spans.size());
  for (const PreparedSpanRecord& s : record->spans) split.spans.push_back({s.char_start, s.char_end, s.estimated_tokens});
  split.windows = std::move(record->windows);
  return split;
}

}  // namespace data::source_index
