// Windows turned back into text. A window names UTF-16 segments of one chapter; its document
// carries the text cut from the chapter as it is stored now, the chapter's title and content
// hash, and the id of the window's vector row. Hydration, document preparation, the
// publication check of verified windows and the reference-window vector planning all build
// their documents here. The written form of a document list and the reading of a prepared
// split from the span cache's reply live here too, beside the record they serve (the vector
// family reads this folder, so it cannot be the other way round).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "references/source_index_inputs.h"
#include "references/source_windows.h"
#include "references/spans.h"
#include "request/source_records.h"

namespace data::source_index {

inline constexpr std::string_view kSourceRangeInvalid = "reference_source_range_invalid";
// The longest catalog window id a window may carry, in UTF-16 code units.
inline constexpr size_t kMaxWindowIdUnits = 180;
inline constexpr size_t kMaxWindowSegments = 512;

// The document of one window of `chapter`: the id must be the one the chapter's path and the
// segments give, each segment must cut a non-blank piece from the text, and the text is the
// trimmed pieces joined with "\n". Any misfit is "reference_identity_source_index_invalid".
Result<WindowDocument> resolve_window_text(const source::ReferenceDocument& chapter, const Window& window,
                                           std::string_view source_work_id);
// The documents of a stored row's windows in window order; the first failure.
Result<std::vector<WindowDocument>> resolve_row_documents(const source::ReferenceDocument& chapter,
                                                          const std::vector<Window>& windows,
                                                          std::string_view source_work_id);
// One document per window of a prepared split of the chapter: window k takes the next spans
// as its segments, k as its selection order and the layout's id k.
Result<std::vector<WindowDocument>> build_window_documents(const source::ReferenceDocument& chapter,
                                                           std::string_view source_work_id,
                                                           const spans::PreparedSplit& split);
// Cuts the document down to the range, `position` being its chapter's place (from 1) in the
// work. Answers whether anything is left; when so, its segments are the clipped ones and its
// text their untrimmed pieces joined with "\n\n". A clipped segment that cannot be cut from
// the text is "reference_source_range_invalid".
Result<bool> clip_to_source_range(WindowDocument& document, std::string_view chapter_text, uint64_t position,
                                  const Range& range);

// The chapters of one work among several works' chapter paths, numbered 1, 2, ... in list order.
std::map<std::string, uint64_t, std::less<>> work_chapter_positions(const std::vector<std::string>& chapter_paths,
                                                                     std::string_view source_work_id);
// Whether the path is missing from the list (an empty list lists nothing).
bool is_not_listed(std::string_view path, const std::vector<std::string>& list);

// [{"windowId","id","sourceWorkId","chapterFileName","chapterTitle","contentHash",
//   "selectionOrder","segments":[{"charStart","charEnd"}],"text"}, ...], compact.
std::string serialize_window_document(const std::vector<WindowDocument>& documents);
json::Value window_documents_value(const std::vector<WindowDocument>& documents);

// The prepared split inside a span-cache reply {"spans":[{"charStart","charEnd",
// "estimatedTokens"}],"windows":[n,...],...}; other members are skipped.
decode::DecodeResult<spans::PreparedSplit> decode_prepared_windows(const json::Value& prepared);

}  // namespace data::source_index
