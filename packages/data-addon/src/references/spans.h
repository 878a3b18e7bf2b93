// Cutting long texts (reference chapters, author sources) into ordered, non-overlapping
// sentence spans of at most 256 o200k_base tokens, and packing runs of neighbouring spans
// into windows whose span texts, joined by "\n", hold at most 256 tokens as well. Offsets
// are UTF-16 code units into the whole text, the host's string unit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "formats/text.h"

namespace data::spans {

inline constexpr std::string_view kSpanUnbounded = "reference_candidate_span_unbounded";
inline constexpr std::string_view kSpanInvalid = "reference_candidate_span_invalid";
inline constexpr std::string_view kWindowInvalid = "reference_candidate_window_invalid";

// The most tokens a span, and a window's joined text, may hold.
inline constexpr uint64_t kMaxTokens = 256;

// One span: [start, end) in UTF-16 code units, and the token count of its text (1..=256).
struct PreparedSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t tokens = 0;
  bool operator==(const PreparedSpan&) const = default;
};

// A text's split: its spans in text order, and the windows as counts of consecutive spans
// (each at least 1, together the number of spans).
struct PreparedSplit {
  std::vector<PreparedSpan> spans;
  std::vector<uint64_t> windows;
};

// One window as text: its spans' texts joined with "\n", where its first span starts and its
// last span ends, and the token count of the joined text.
struct TextWindow {
  std::string text;
  uint64_t char_start = 0;
  uint64_t char_end = 0;
  uint64_t tokens = 0;
  bool operator==(const TextWindow&) const = default;
};

// The token count of one text. The default is the shared o200k_base counter, whose failure
// ("text_token_counter_unavailable") passes through every call below unchanged.
using TokenCounter = std::function<Result<uint64_t>(std::string_view)>;
const TokenCounter& shared_token_counter();

// The text's spans and windows. An empty text, or one without blocks, gives neither.
// Failures (no details, nothing partial): "reference_candidate_span_unbounded" when a part
// cannot be brought to 1..=256 tokens, "reference_candidate_span_invalid" when the spans do
// not map back onto the text (so also for a text that is not well-formed UTF-8),
// "reference_candidate_window_invalid" when a window would be empty, and the counter's failure.
Result<PreparedSplit> prepare_chapter_spans(std::string_view text,
                                            const TokenCounter& count = shared_token_counter());

// One TextWindow per window of the split, in order; the same failures.
Result<std::vector<TextWindow>> split_text_checked(std::string_view text,
                                                   const TokenCounter& count = shared_token_counter());

// The slices of the text that the spans cover, found with one forward walk; none when a span
// is empty or reversed, starts before the previous one ended, reaches past the text or
// begins or ends between the two halves of a surrogate pair.
std::optional<std::vector<std::string_view>> resolve_span_texts(std::string_view text,
                                                                const std::vector<PreparedSpan>& spans);

// The part of the text between two UTF-16 offsets; none when start is not below end, an
// offset lies beyond the text, or either falls between the halves of a surrogate pair.
std::optional<std::string_view> slice_utf16(std::string_view text, uint64_t start, uint64_t end);
// The same cut walked to from the cursor (see text::seek_utf16_cursor), which then rests at its
// end: the pieces of one text cut in ascending order cost one pass over it.
std::optional<std::string_view> slice_utf16(std::string_view text, uint64_t start, uint64_t end,
                                            text::Utf16Cursor& cursor);

// Whether a stored split fits the text: at most 100,000 spans and window counts; no window
// count 0 and the counts adding up to the spans; spans ordered, non-empty, not blank, on
// character boundaries, each of 1..=256 tokens, and with `recount` each count equal to a
// fresh count of its text (an unavailable counter is the counter's failure, not "invalid").
// Windows are not measured again.
Result<bool> check_prepared_spans(std::string_view text, const PreparedSplit& split, bool recount,
                                  const TokenCounter& count = shared_token_counter());

// The stored form of a split: {"spans":[[start,end,tokens],...],"windows":[n,...]}, compact.
// Read as an object with exactly those two keys or an array of the two values; each span an
// array of exactly three non-negative integers, each count a non-negative integer.
decode::DecodeResult<PreparedSplit> deserialize_stored_prepared(std::string_view text);
std::string serialize_stored_prepared(const PreparedSplit& split);
// "[1,2,3]": unsigned integers in plain decimal, no white space.
void write_u64_json_array(const std::vector<uint64_t>& values, std::string& out);

}  // namespace data::spans
