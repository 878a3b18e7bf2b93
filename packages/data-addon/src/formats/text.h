// Small text services shared across the data addon: trimming with the one trim set,
// cutting and positioning in UTF-16 code units (the host's string unit), safe file names
// and free names in a folder. Unicode classes, NFC and grapheme clusters all come from
// ICU, so they follow one Unicode version.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"

namespace data::text {

// U+0009-U+000D, U+0020, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000, U+FEFF (U+0085 is not in it).
bool is_trim_char(char32_t c) noexcept;

// The text without leading and trailing trim-set characters (a view of the same text).
std::string_view trim(std::string_view s) noexcept;

// Unicode White_Space: the trim set without U+FEFF, with U+0085.
bool is_white_space(char32_t c) noexcept;

// The text without leading and trailing White_Space characters (a view of the same text).
std::string_view trim_white_space(std::string_view s) noexcept;

// Unicode NFKC (full-width digits become ASCII, compatibility ideographs their unified forms);
// the text unchanged when ICU cannot normalise it.
std::string nfkc(std::string_view s);

// The longest prefix of whole characters whose UTF-16 length is at most max_units.
std::string truncate_utf16(std::string_view s, size_t max_units);

struct Utf16Cursor {
  size_t byte_offset = 0;
  size_t utf16_offset = 0;
};

// The UTF-16 offset of byte_offset (a character boundary of s), counted on from the
// cursor when it lies at or before byte_offset; the cursor then moves there.
size_t advance_utf16_cursor(std::string_view s, size_t byte_offset, Utf16Cursor& cursor);

// The other way round: the byte offset of the UTF-16 offset `units`, walked to from the cursor
// when it lies at or before it (from the start of s otherwise), so that offsets in ascending
// order cost one pass over s. None when the offset lies beyond s or between the halves of a
// surrogate pair. The cursor always rests on a character boundary: the offset's when found,
// otherwise the last one the walk reached.
std::optional<size_t> seek_utf16_cursor(std::string_view s, size_t units, Utf16Cursor& cursor);

// The Unicode default full lower-case mapping (one character may become several), with
// capital sigma becoming final sigma at the end of a word; no locale's tailoring. The one
// lower-casing of matching, search terms and fact keys.
std::string lower_case(std::string_view s);

// The search tokens of a text: each run of letters, marks, numbers and "_" lower-cased; a
// run of CJK characters (with numbers, marks, "_") longer than two characters becomes its
// overlapping character pairs. Distinct tokens in order of first occurrence, at most 64.
std::vector<std::string> query_tokens(std::string_view s);

// A name safe as a file or folder name on every common file system; never empty.
// replacement is "_" or empty.
std::string sanitize_file_name(std::string_view title, size_t max_units,
                               std::string_view replacement);

}  // namespace data::text

namespace data {

inline constexpr std::string_view kInvalidProjectPathSegment = "invalid_project_path_segment";

// Whether an entry exists at a path: false when nothing is there, true for a folder or a
// regular single-link file, an error for anything else.
using PathProbe = std::function<Result<bool>(const std::string& path)>;

// The name an entry receives in parent_dir: wanted when free (or when it is the entry's
// current name), else the first free "stem (n).ext" for n up to 999, else that form with
// the current time in milliseconds. Looks entries up only; creates nothing.
Result<std::string> unique_path_segment(std::string_view parent_dir, std::string_view wanted,
                                        std::optional<std::string_view> current);
// The same with the lookup supplied by the caller.
Result<std::string> unique_path_segment(std::string_view parent_dir, std::string_view wanted,
                                        std::optional<std::string_view> current,
                                        const PathProbe& probe);

// The text after prefix and one label separator (": ", U+00A0 ": ", U+3000, " ", ". "),
// or nothing when text does not start with prefix, is only the prefix, or no separator
// follows. The result is not trimmed.
std::optional<std::string_view> strip_marker_prefix(std::string_view text,
                                                    std::string_view prefix) noexcept;

}  // namespace data
