// Finding a quoted passage, exactly once, in a chapter's current plain text, with its position
// in UTF-16 code units (the host's string unit).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/data_error.h"
#include "sqlite/sqlite.h"

namespace data::chapter_quote {

struct QuoteLocation {
  std::string quote;         // normalised
  std::string content_hash;  // of the chapter file
  int64_t start = 0;
  int64_t end = 0;
};

struct ChapterText {
  std::string content_hash;
  std::string plain_text;
};

// The chapter's document as the reader gives it; none when chapter_cache has no row (or no
// file name), the file is gone, or the file no longer holds this chapter.
Result<std::optional<ChapterText>> read_chapter_text(sqlite::Connection& db, std::string_view root,
                                                     std::string_view chapter_id);

// Trimmed, each no-break space made a space.
std::string normalise_quote(std::string_view quote);
// (start, end) of the only occurrence, or "quote_not_found" / "quote_ambiguous".
std::expected<std::pair<int64_t, int64_t>, std::string> find_unique(std::string_view text, std::string_view quote);
// "invalid_property", "chapter_not_found", "quote_not_found", "quote_ambiguous", or an error
// of the reader or of SQLite.
Result<QuoteLocation> locate_quote(sqlite::Connection& db, std::string_view root, std::string_view chapter_id,
                                   std::string_view quote);

}  // namespace data::chapter_quote
