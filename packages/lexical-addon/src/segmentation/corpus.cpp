// Segmentation of the documents into token segments (ICU word breaks, lowercased NFC tokens)
// and character segments of CJK runs; every later stage reads text only through these.
#include "segmentation/corpus.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

#include "base/utf8.h"
#include "locales/locale.h"
#include "text/unicode.h"

namespace lexical {

namespace {

// is_token lets only letters, marks, apostrophes and hyphens into a token, so U+0000 cannot occur
// inside one and the joined text splits back into the same tokens.
constexpr char kSeparator = '\0';

struct SegmentBuilder {
  std::vector<std::string> normalized;
  std::vector<std::string> surface;
  std::vector<uint64_t> breaks;

  // Does nothing while no token is pending, so a row of punctuation marks yields no empty
  // segments. `breaks` needs no reset on that path, because an index is recorded only after a
  // first token.
  void close(std::vector<CorpusSegment>& out) {
    if (normalized.empty()) return;
    CorpusSegment seg;
    auto join = [](const std::vector<std::string>& parts) {
      std::string s;
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i) s += kSeparator;
        s += parts[i];
      }
      return s;
    };
    seg.text = join(normalized);
    std::string written = join(surface);
    // With `cjk` set both lists hold the lowercased token, so no second copy is stored; otherwise
    // "Neu" is kept beside "neu".
    if (written != seg.text) seg.surface_text = std::move(written);
    seg.breaks = std::move(breaks);
    out.push_back(std::move(seg));
    normalized.clear();
    surface.clear();
    breaks = {};
  }
};

// "don't" passes; "3d" fails on its first character, "a1" on its second, and an empty piece is no
// token.
bool is_token(std::string_view piece) {
  bool first = true;
  for (size_t i = 0; i < piece.size();) {
    const auto d = fw::utf8::decode(piece, i);
    i += d.len;
    const bool letter_or_mark = unicode::is_letter(d.cp) || unicode::is_mark(d.cp);
    if (first) {
      if (!letter_or_mark) return false;
      first = false;
    } else if (!letter_or_mark && d.cp != U'\'' && d.cp != U'-' && d.cp != 0x2019) {
      return false;
    }
  }
  return !first;
}

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

}  // namespace

// The locale is only checked for form; word breaks use `und` whatever it is. Any ICU failure drops
// the whole result, so a partial corpus is never returned.
Result<Corpus> segment_documents(std::string_view locale, std::vector<std::string> documents, bool cjk,
                                 MiningStepCounter& steps) {
  if (auto parsed = parse_language_identifier(locale); !parsed) return fail(ErrorKind::LocaleInvalid, parsed.error());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale("und"), status));
  if (U_FAILURE(status) || !words) return fail(ErrorKind::SegmenterInit, u_errorName(status));

  Corpus corpus;
  corpus.documents.reserve(documents.size());
  for (auto& raw : documents) {
    corpus.source_character_count += unicode::utf16_length(raw);
    std::string text = unicode::nfc(raw);
    // Swapping with a temporary frees the raw buffer at once, where clear() would keep its
    // capacity.
    std::string().swap(raw);
    CorpusDocument doc;
    if (!text.empty()) {
      UErrorCode st = U_ZERO_ERROR;
      // The UText reads `text` in place and reports positions as UTF-8 byte offsets, so `start`
      // and `end` can cut `text` directly.
      std::unique_ptr<UText, UTextCloser> ut(
          utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &st));
      if (U_FAILURE(st)) return fail(ErrorKind::SegmenterInit, u_errorName(st));
      words->setText(ut.get(), st);
      if (U_FAILURE(st)) return fail(ErrorKind::SegmenterInit, u_errorName(st));
      SegmentBuilder current;
      int32_t start = words->first();
      for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
        const std::string_view piece = unicode::trim_white_space(
            std::string_view(text).substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
        // White space has to be handled before is_token, which is false for an empty piece too and
        // would end the segment at every space.
        if (piece.empty()) {
          // The index is that of the token to come: in "ab cd" the space records 1. Leading space
          // records nothing, and repeated spaces record one index. The index may equal the token
          // count when no token follows.
          const uint64_t count = current.normalized.size();
          if (count > 0 && (current.breaks.empty() || current.breaks.back() != count)) current.breaks.push_back(count);
        } else if (is_token(piece)) {
          std::string normalized = unicode::to_lower(piece);
          current.surface.push_back(cjk ? normalized : std::string(piece));
          current.normalized.push_back(std::move(normalized));
        } else {
          current.close(doc.token_segments);
        }
      }
      current.close(doc.token_segments);
      words->setText(icu::UnicodeString());
    }
    // An empty document is still added, so positions match the input list.
    corpus.documents.push_back(std::move(doc));
    steps.advance();
  }
  return corpus;
}

// Moves the token segments out, so it has to run after everything that reads them; a second call
// would leave both lists empty.
void build_character_segments(std::vector<CorpusDocument>& documents, MiningStepCounter& steps) {
  for (auto& doc : documents) {
    std::vector<CorpusSegment> token_segments = std::move(doc.token_segments);
    doc.token_segments.clear();
    std::vector<CorpusSegment> out;
    for (const auto& seg : token_segments) {
      std::string chunk;
      auto emit = [&] {
        if (chunk.empty()) return;
        out.push_back(CorpusSegment{std::move(chunk), {}, std::nullopt});
        chunk.clear();
      };
      size_t next_break = 0;
      uint64_t token = 0;
      bool at_token_start = true;
      const std::string_view text = seg.text;
      for (size_t i = 0; i < text.size();) {
        const auto d = fw::utf8::decode(text, i);
        if (d.cp == 0) {
          ++token;
          at_token_start = true;
          i += d.len;
          continue;
        }
        // A break is looked up once per token, at its first character. Adjacent CJK tokens without
        // white space between them therefore share one chunk, while a recorded break splits them.
        if (at_token_start) {
          while (next_break < seg.breaks.size() && seg.breaks[next_break] < token) ++next_break;
          if (next_break < seg.breaks.size() && seg.breaks[next_break] == token) emit();
          at_token_start = false;
        }
        if (unicode::is_cjk_script(d.cp)) {
          chunk.append(text.substr(i, d.len));
        } else {
          emit();
        }
        i += d.len;
      }
      emit();
    }
    doc.character_segments = std::move(out);
    steps.advance();
  }
}

}  // namespace lexical
