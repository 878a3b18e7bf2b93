// Finds a quoted passage exactly once in a chapter's current plain text (an overlapping
// second occurrence counts) and gives its place in UTF-16 code units.
#include "project/chapter_quote.h"

#include "base/text_order.h"
#include "file_mutation/document_read.h"
#include "formats/text.h"
#include "project/facts.h"

namespace data::chapter_quote {

// The cache row serves only to find the file. Hash and text both come from the document read, so
// they belong together even when the cache is behind.
Result<std::optional<ChapterText>> read_chapter_text(sqlite::Connection& db, std::string_view root,
                                                     std::string_view chapter_id) {
  auto file = TRY(facts::single_text(db, "SELECT filename,content_hash FROM chapter_cache WHERE id=?",
                                     {SqlValue(std::string(chapter_id))}));
  if (!file) return std::nullopt;
  auto document = TRY(file_mutation::read_document(root, *file, "chapters"));
  if (!document) return std::nullopt;
  const json::Value* id = document->frontmatter.get("id");
  // The file name may by now belong to another chapter, so the id in its front matter decides.
  if (!id || !id->as_string() || *id->as_string() != chapter_id) return std::nullopt;
  file_mutation::ParsedChapter parsed = TRY(file_mutation::parse_chapter(document->raw));
  return ChapterText{document->hash, std::move(parsed.plain_text)};
}

std::string normalise_quote(std::string_view quote) {
  std::string_view trimmed = text::trim_white_space(quote);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    // 0xC2 0xA0 is the UTF-8 form of the no-break space. 0xC2 occurs only as a lead byte, so the
    // pair cannot match inside another character.
    if (static_cast<unsigned char>(trimmed[i]) == 0xC2 && i + 1 < trimmed.size() &&
        static_cast<unsigned char>(trimmed[i + 1]) == 0xA0) {
      out += ' ';
      ++i;
    } else {
      out += trimmed[i];
    }
  }
  return out;
}

std::expected<std::pair<int64_t, int64_t>, std::string> find_unique(std::string_view text, std::string_view quote) {
  // An empty string would be found at position 0 of any text.
  if (quote.empty()) return std::unexpected("quote_not_found");
  const size_t first = text.find(quote);
  if (first == std::string_view::npos) return std::unexpected("quote_not_found");
  // One character on, so that an overlapping second occurrence counts.
  size_t next = first + 1;
  while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
  // "aa" in "aaa" is found at 0 and again at 1, so it is ambiguous.
  if (text.find(quote, next) != std::string_view::npos) return std::unexpected("quote_ambiguous");
  // The search works in bytes, so the prefix is measured again in UTF-16. For "ab" in "é ab" the
  // byte offset is 3, the start 2 and the exclusive end 4.
  const int64_t start = static_cast<int64_t>(utf16_len(text.substr(0, first)));
  return std::pair{start, start + static_cast<int64_t>(utf16_len(quote))};
}

Result<QuoteLocation> locate_quote(sqlite::Connection& db, std::string_view root, std::string_view chapter_id,
                                   std::string_view quote) {
  std::string normalised = normalise_quote(quote);
  // Checked after normalising and before any file is read; the limit of 1000 counts UTF-16 units,
  // not bytes.
  if (normalised.empty() || utf16_len(normalised) > 1000 || normalised.find_first_of("\r\n") != std::string::npos)
    return fail(facts::coded("invalid_property"));
  auto chapter = TRY(read_chapter_text(db, root, chapter_id));
  if (!chapter) return fail(facts::coded("chapter_not_found"));
  auto found = find_unique(chapter->plain_text, normalised);
  if (!found) return fail(facts::coded(found.error()));
  return QuoteLocation{std::move(normalised), chapter->content_hash, found->first, found->second};
}

}  // namespace data::chapter_quote
