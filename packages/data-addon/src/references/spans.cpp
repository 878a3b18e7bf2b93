// The splitter works in three steps: top-level Markdown blocks become pieces; a piece too
// long for one span is cut in front of sentence separators (falling back to a blind cut by
// length); the spans are then packed greedily into windows. Every span's range is checked
// against the text before windows are built, so a caller never gets a window whose offsets
// disagree with its text.
#include "references/spans.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>

#include "base/utf8.h"
#include "formats/markdown.h"
#include "formats/text.h"
#include "tokens/text_tokens.h"

namespace data::spans {
namespace {

namespace utf8 = fw::utf8;

// Tried in this order: paragraph and line breaks, then sentence ends (full-width CJK marks
// before their Latin forms), then clause marks, then single spaces.
constexpr std::array<std::string_view, 13> kSeparators = {
    "\n\n", "\n", "\xE3\x80\x82" /* 。 */, "\xEF\xBC\x81" /* ！ */, "\xEF\xBC\x9F" /* ？ */, ". ", "! ", "? ",
    "\xEF\xBC\x9B" /* ； */, "; ", "\xEF\xBC\x8C" /* ， */, ", ", " "};

// A piece longer than this skips counting and the separator search: its blind cut is
// bounded to 256 units per prefix, so nothing is ever counted in one long run.
constexpr uint64_t kMaxCountedPieceUnits = 300'000;
constexpr uint64_t kMaxPrefixUnits = 256;

// A stretch of the text with its UTF-16 range in the whole text.
struct Piece {
  std::string_view text;
  uint64_t start = 0;
  uint64_t end = 0;
};

// A cut part with the count its cut measured (the counter is deterministic, so counting the
// same text again could not change it).
struct Part {
  std::string_view text;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t tokens = 0;
  // Its split with its counts, when the shared counter measured this text whole (index into
  // the prepare step's list; -1 for none).
  int pieces = -1;
};

struct CmarkDocument {
  cmark_parser* parser = nullptr;
  cmark_node* root = nullptr;
  ~CmarkDocument() {
    if (root != nullptr) cmark_node_free(root);  // iterative: deep documents are safe
    if (parser != nullptr) cmark_parser_free(parser);
  }
};

// The trimmed source of every top-level block but thematic breaks, in document order. Plain
// CommonMark (no extensions): a table or task list is one paragraph, as the host's other
// readers of these offsets expect.
std::vector<Piece> markdown_blocks(std::string_view text) {
  std::vector<Piece> pieces;
  if (text.empty()) return pieces;
  CmarkDocument document;
  document.parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  cmark_parser_feed(document.parser, text.data(), text.size());
  document.root = cmark_parser_finish(document.parser);
  const markdown::SourceLines lines(text);
  text::Utf16Cursor cursor;
  for (cmark_node* node = cmark_node_first_child(document.root); node != nullptr; node = cmark_node_next(node)) {
    if (cmark_node_get_type(node) == CMARK_NODE_THEMATIC_BREAK) continue;
    auto source = lines.slice(cmark_node_get_start_line(node), cmark_node_get_start_column(node),
                              cmark_node_get_end_line(node), cmark_node_get_end_column(node));
    if (!source) continue;
    // cmark ends a setext heading that a block follows directly on that block's line; a
    // block never reaches into the next one.
    if (cmark_node* next = cmark_node_next(node)) {
      const int line = cmark_node_get_start_line(next), column = cmark_node_get_start_column(next);
      // The empty slice at the next block's first byte (a one-byte slice there would be
      // refused when that block opens with a multi-byte character, and the cut skipped).
      if (auto next_start = lines.slice(line, column, line, column - 1)) {
        const char* cut = next_start->data();
        if (cut >= source->data() && cut < source->data() + source->size())
          source = source->substr(0, static_cast<size_t>(cut - source->data()));
      }
    }
    std::string_view trimmed = text::trim(*source);
    if (trimmed.empty()) continue;
    const size_t begin = static_cast<size_t>(trimmed.data() - text.data());
    const uint64_t start = text::advance_utf16_cursor(text, begin, cursor);
    const uint64_t end = text::advance_utf16_cursor(text, begin + trimmed.size(), cursor);
    pieces.push_back({trimmed, start, end});
  }
  return pieces;
}

// The end byte and UTF-16 length of the longest prefix of text[from..] within max_units,
// never less than one character.
std::pair<size_t, uint64_t> prefix_within(std::string_view text, size_t from, uint64_t max_units) {
  size_t at = from;
  uint64_t units = 0;
  while (at < text.size()) {
    const utf8::Decoded d = utf8::decode(text, at);
    const uint64_t width = utf8::utf16_units(d.cp);
    if (units + width > max_units && at > from) break;
    units += width;
    at += d.len;
    if (units >= max_units) break;
  }
  return {at, units};
}

// Cuts the piece blindly into prefixes of at most 256 units, halving a prefix (at character
// boundaries) until it holds at most 256 tokens.
Result<void> hard_split(const Piece& piece, const TokenCounter& count, std::vector<Part>& out) {
  size_t at = 0;
  uint64_t unit = piece.start;
  while (at < piece.text.size()) {
    size_t end = 0;
    uint64_t units = 0;
    std::tie(end, units) = prefix_within(piece.text, at, kMaxPrefixUnits);
    uint64_t tokens = TRY(count(piece.text.substr(at, end - at)));
    while (tokens > kMaxTokens) {
      if (end == at + utf8::decode(piece.text, at).len) return fail(std::string(kSpanUnbounded));
      std::tie(end, units) = prefix_within(piece.text, at, units / 2);
      tokens = TRY(count(piece.text.substr(at, end - at)));
    }
    out.push_back({piece.text.substr(at, end - at), unit, unit + units, tokens});
    unit += units;
    at = end;
  }
  return {};
}

// Joins a closed group of adjacent parts into texts of at most 256 summed tokens; each text
// keeps the separators between its parts and is trimmed, and blank texts are dropped.
void pack_pieces(const std::vector<Part>& group, std::vector<std::string_view>& out) {
  std::string_view current;
  uint64_t sum = 0;
  auto emit = [&] {
    std::string_view trimmed = text::trim(current);
    if (!trimmed.empty()) out.push_back(trimmed);
  };
  for (const Part& part : group) {
    if (sum + part.tokens > kMaxTokens && !current.empty()) {
      emit();
      current = {};
      sum = 0;
    }
    // The parts of a group lie side by side in the text, so their concatenation is a view.
    current = current.empty() ? part.text
                              : std::string_view(current.data(), static_cast<size_t>(part.text.data() + part.text.size() -
                                                                                     current.data()));
    sum += part.tokens;
  }
  emit();
}

// Cuts in front of the first separator of the ladder that occurs; a part of 256 tokens or
// more is cut again with the separators after it, or kept whole when none are left.
Result<void> split_by_separators(std::string_view text, std::span<const std::string_view> ladder,
                                 const TokenCounter& count, std::vector<std::string_view>& out) {
  std::string_view separator = ladder.back();
  std::span<const std::string_view> deeper;
  for (size_t i = 0; i < ladder.size(); ++i) {
    if (text.find(ladder[i]) != std::string_view::npos) {
      separator = ladder[i];
      deeper = ladder.subspan(i + 1);
      break;
    }
  }
  std::vector<size_t> cuts = {0};
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, at + separator.size()))
    if (at != cuts.back()) cuts.push_back(at);
  if (text.size() != cuts.back()) cuts.push_back(text.size());

  std::vector<Part> group;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    std::string_view part = text.substr(cuts[i], cuts[i + 1] - cuts[i]);
    const uint64_t tokens = TRY(count(part));
    if (tokens < kMaxTokens) {
      group.push_back({part, 0, 0, tokens});
      continue;
    }
    pack_pieces(group, out);
    group.clear();
    if (deeper.empty()) out.push_back(part);
    else TRY(split_by_separators(part, deeper, count, out));
  }
  pack_pieces(group, out);
  return {};
}

// A piece of more than 256 tokens: its separator cut, each text located forward in the piece;
// any text that cannot be located or is still too long sends the whole piece to the blind cut.
Result<void> cut_long_piece(const Piece& piece, const TokenCounter& count, std::vector<Part>& out) {
  std::vector<std::string_view> texts;
  TRY(split_by_separators(piece.text, kSeparators, count, texts));
  std::vector<Part> located;
  text::Utf16Cursor cursor;
  size_t from = 0;
  bool usable = !texts.empty();
  for (std::string_view found : texts) {
    const size_t at = piece.text.find(found, from);
    if (at == std::string_view::npos) {
      usable = false;
      break;
    }
    const uint64_t tokens = TRY(count(found));
    if (tokens > kMaxTokens) {
      usable = false;
      break;
    }
    const uint64_t start = piece.start + text::advance_utf16_cursor(piece.text, at, cursor);
    const uint64_t end = piece.start + text::advance_utf16_cursor(piece.text, at + found.size(), cursor);
    located.push_back({piece.text.substr(at, found.size()), start, end, tokens});
    from = at + found.size();
  }
  if (!usable) return hard_split(piece, count, out);
  out.insert(out.end(), located.begin(), located.end());
  return {};
}

// The window counts and the token count of each window's joined text as last measured.
struct Packed {
  std::vector<uint64_t> windows;
  std::vector<uint64_t> tokens;
};

// The count of a window's joined text as spans join it. The joined text's count is not the
// sum of its spans' (the pieces of the split near each join differ), so each addition is
// measured on the whole joined text; with the shared counter only the part of the split
// that the addition can change is scanned again (see count_ordinary_grown), and counting
// stops once the window is over its budget. Any other counter measures the whole text.
class WindowMeasure {
 public:
  WindowMeasure(const TokenCounter& count, const text_tokens::BpeTokenCounter* shared)
      : count_(count), shared_(shared) {}

  void restart() {
    joined_.clear();
    known_.clear();
    state_ = {};
  }

  // The count of the joined text with `text` added, or none when it is over 256 tokens;
  // an accepted addition stays in the window, a refused one leaves it as it was. `split`:
  // the split of exactly these bytes with its counts, when known; a piece of the joined
  // text's split that is one of them (same place, same length) is not merged again, and
  // once the scan meets the addition's own split the rest is taken from it.
  Result<std::optional<uint64_t>> try_add(std::string_view text, const text_tokens::SplitTail* split) {
    const size_t kept = joined_.size();
    if (kept > 0) joined_ += '\n';
    const size_t base = joined_.size();
    joined_ += text;
    uint64_t measured = 0;
    if (shared_ != nullptr) {
      const text_tokens::GrownCount grown = shared_->count_ordinary_grown(joined_, state_, kMaxTokens, known_, split);
      if (!grown.over_limit) {
        state_ = grown.state;
        keep_known_from_settled(base, split);
      }
      measured = grown.tokens;
    } else {
      measured = TRY(count_(joined_));
    }
    if (measured > kMaxTokens) {
      joined_.resize(kept);
      return std::optional<uint64_t>{};
    }
    return std::optional<uint64_t>{measured};
  }

 private:
  // A later scan starts at the settled point, so only the pieces from there on can be met
  // again: those still kept from earlier additions, then those of the one just accepted
  // (whose split the scan itself took as the tail). Usually one or two pieces.
  void keep_known_from_settled(size_t base, const text_tokens::SplitTail* split) {
    const size_t settled = state_.settled_bytes;
    const auto before_settled = [](const text_tokens::SplitPiece& piece, size_t at) { return piece.start < at; };
    known_.erase(known_.begin(), std::lower_bound(known_.begin(), known_.end(), settled, before_settled));
    if (split == nullptr) return;
    const size_t from = settled > base ? settled - base : 0;
    for (auto piece = std::lower_bound(split->pieces.begin(), split->pieces.end(), from, before_settled);
         piece != split->pieces.end(); ++piece)
      known_.push_back({base + piece->start, piece->length, piece->tokens});
  }

  const TokenCounter& count_;
  const text_tokens::BpeTokenCounter* shared_;
  std::string joined_;
  std::vector<text_tokens::SplitPiece> known_;
  text_tokens::GrowingCount state_;
};

Result<Packed> pack_windows(const std::vector<std::string_view>& texts, const TokenCounter& count,
                            const std::vector<const text_tokens::SplitTail*>& span_pieces) {
  const text_tokens::BpeTokenCounter* shared = nullptr;
  if (!texts.empty() && &count == &shared_token_counter())
    shared = TRY(text_tokens::text_token_counter_unavailable_error());
  WindowMeasure measure(count, shared);
  Packed packed;
  size_t next = 0;
  while (next < texts.size()) {
    measure.restart();
    uint64_t members = 0;
    uint64_t tokens = 0;
    while (next < texts.size()) {
      const std::optional<uint64_t> measured = TRY(measure.try_add(texts[next], span_pieces[next]));
      if (!measured) break;
      tokens = *measured;
      ++members;
      ++next;
    }
    if (members == 0) return fail(std::string(kWindowInvalid));
    packed.windows.push_back(members);
    packed.tokens.push_back(tokens);
  }
  return packed;
}

// The split with its span texts, which the window texts are built from.
struct ResolvedSplit {
  PreparedSplit split;
  std::vector<std::string_view> texts;
  std::vector<uint64_t> window_tokens;
};

Result<ResolvedSplit> prepare(std::string_view text, const TokenCounter& count) {
  // Malformed bytes have no agreed UTF-16 length, so no offset into them could be trusted.
  if (!utf8::is_valid(text)) return fail(std::string(kSpanInvalid));
  std::vector<Part> parts;
  // With the shared counter, a block that becomes a span whole keeps the pieces of its
  // split, so packing need not merge them again.
  const text_tokens::BpeTokenCounter* shared = nullptr;
  const bool counted_shared = &count == &shared_token_counter();
  std::vector<text_tokens::SplitTail> block_pieces;
  text_tokens::SplitTail pieces;
  for (const Piece& piece : markdown_blocks(text)) {
    if (piece.end - piece.start > kMaxCountedPieceUnits) {
      TRY(hard_split(piece, count, parts));
      continue;
    }
    uint64_t tokens = 0;
    if (counted_shared) {
      if (shared == nullptr) shared = TRY(text_tokens::text_token_counter_unavailable_error());
      pieces = shared->split_tail(piece.text);
      tokens = pieces.tokens;
    } else {
      tokens = TRY(count(piece.text));
    }
    if (tokens <= kMaxTokens) {
      int kept = -1;
      if (counted_shared) {
        kept = static_cast<int>(block_pieces.size());
        block_pieces.push_back(std::move(pieces));
        pieces = {};
      }
      parts.push_back({piece.text, piece.start, piece.end, tokens, kept});
    } else {
      TRY(cut_long_piece(piece, count, parts));
    }
  }
  ResolvedSplit out;
  out.split.spans.reserve(parts.size());
  for (const Part& part : parts) {
    if (part.tokens < 1 || part.tokens > kMaxTokens) return fail(std::string(kSpanUnbounded));
    out.split.spans.push_back({part.start, part.end, part.tokens});
  }
  auto texts = resolve_span_texts(text, out.split.spans);
  if (!texts) return fail(std::string(kSpanInvalid));
  // A span's kept pieces are used only for the very bytes they were taken from.
  std::vector<const text_tokens::SplitTail*> span_pieces(parts.size(), nullptr);
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].pieces >= 0 && (*texts)[i].data() == parts[i].text.data() && (*texts)[i].size() == parts[i].text.size())
      span_pieces[i] = &block_pieces[static_cast<size_t>(parts[i].pieces)];
  Packed packed = TRY(pack_windows(*texts, count, span_pieces));
  out.split.windows = std::move(packed.windows);
  out.window_tokens = std::move(packed.tokens);
  out.texts = std::move(*texts);
  return out;
}

// How far from `from` the text is ASCII, scanned up to `until` at least where it is (and by
// at most 31 bytes further), 32 bytes at a time: most of most texts is ASCII.
size_t extend_ascii_run(std::string_view text, size_t from, size_t until) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t at = from;
  while (at < until && text.size() - at >= 32) {
    // Four separate word loads (one block copy would go through the stack).
    uint64_t a = 0, b = 0, c = 0, d = 0;
    std::memcpy(&a, text.data() + at, 8);
    std::memcpy(&b, text.data() + at + 8, 8);
    std::memcpy(&c, text.data() + at + 16, 8);
    std::memcpy(&d, text.data() + at + 24, 8);
    if (((a | b | c | d) & kHigh) != 0) break;
    at += 32;
  }
  while (at < until && text.size() - at >= 8) {
    uint64_t w = 0;
    std::memcpy(&w, text.data() + at, 8);
    if ((w & kHigh) != 0) break;
    at += 8;
  }
  while (at < until && at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  return at;
}

}  // namespace

const TokenCounter& shared_token_counter() {
  static const TokenCounter counter = [](std::string_view text) -> Result<uint64_t> {
    const text_tokens::BpeTokenCounter* shared = TRY(text_tokens::text_token_counter_unavailable_error());
    return shared->count_ordinary(text);
  };
  return counter;
}

std::optional<std::vector<std::string_view>> resolve_span_texts(std::string_view text,
                                                                const std::vector<PreparedSpan>& spans) {
  size_t byte = 0;
  uint64_t unit = 0;
  // [byte, ascii_end) is known to be ASCII, one unit per byte: a target inside it is reached
  // in one step, and each byte is scanned once, a word at a time.
  size_t ascii_end = 0;
  // The byte offset of a UTF-16 offset at or after the cursor, reached by walking forward.
  auto reach = [&](uint64_t target) -> std::optional<size_t> {
    if (target < unit) return std::nullopt;
    while (unit < target) {
      if (byte >= text.size()) return std::nullopt;
      const size_t need = static_cast<size_t>(std::min<uint64_t>(target - unit, text.size() - byte));
      if (ascii_end < byte) ascii_end = byte;
      if (ascii_end - byte < need) ascii_end = extend_ascii_run(text, ascii_end, byte + need);
      const size_t run = std::min(need, ascii_end - byte);
      if (run > 0) {
        byte += run;
        unit += run;
        continue;
      }
      const utf8::Decoded d = utf8::decode(text, byte);
      unit += utf8::utf16_units(d.cp);
      byte += d.len;
    }
    if (unit != target) return std::nullopt;  // between the halves of a surrogate pair
    return byte;
  };
  std::vector<std::string_view> slices;
  slices.reserve(spans.size());
  for (const PreparedSpan& span : spans) {
    if (span.start >= span.end) return std::nullopt;
    const auto begin = reach(span.start);
    if (!begin) return std::nullopt;
    const auto end = reach(span.end);
    if (!end) return std::nullopt;
    slices.push_back(text.substr(*begin, *end - *begin));
  }
  return slices;
}

Result<PreparedSplit> prepare_chapter_spans(std::string_view text, const TokenCounter& count) {
  return TRY(prepare(text, count)).split;
}

Result<std::vector<TextWindow>> split_text_checked(std::string_view text, const TokenCounter& count) {
  ResolvedSplit resolved = TRY(prepare(text, count));
  // Mapped again from the finished spans, so a window's text always matches its offsets.
  auto texts = resolve_span_texts(text, resolved.split.spans);
  if (!texts) return fail(std::string(kSpanInvalid));
  std::vector<TextWindow> windows;
  windows.reserve(resolved.split.windows.size());
  size_t next = 0;
  for (size_t w = 0; w < resolved.split.windows.size(); ++w) {
    const uint64_t members = resolved.split.windows[w];
    TextWindow window;
    for (uint64_t k = 0; k < members; ++k, ++next) {
      if (k > 0) window.text += '\n';
      window.text += (*texts)[next];
    }
    window.char_start = resolved.split.spans[next - members].start;
    window.char_end = resolved.split.spans[next - 1].end;
    // The text packing measured last for this window: the same text, the same count.
    window.tokens = resolved.window_tokens[w];
    windows.push_back(std::move(window));
  }
  return windows;
}

std::optional<std::string_view> slice_utf16(std::string_view text, uint64_t start, uint64_t end) {
  auto slices = resolve_span_texts(text, {PreparedSpan{start, end, 0}});
  if (!slices) return std::nullopt;
  return (*slices)[0];
}

std::optional<std::string_view> slice_utf16(std::string_view text, uint64_t start, uint64_t end,
                                            text::Utf16Cursor& cursor) {
  if (start >= end) return std::nullopt;
  const std::optional<size_t> begin = text::seek_utf16_cursor(text, start, cursor);
  if (!begin) return std::nullopt;
  const std::optional<size_t> stop = text::seek_utf16_cursor(text, end, cursor);
  if (!stop) return std::nullopt;
  return text.substr(*begin, *stop - *begin);
}

Result<bool> check_prepared_spans(std::string_view text, const PreparedSplit& split, bool recount,
                                  const TokenCounter& count) {
  constexpr size_t kMaxStored = 100'000;
  if (split.spans.size() > kMaxStored || split.windows.size() > kMaxStored) return false;
  uint64_t members = 0;
  for (const uint64_t window : split.windows) {
    if (window == 0 || window > split.spans.size() - members) return false;
    members += window;
  }
  if (members != split.spans.size()) return false;
  // Order first, so that the forward walk below only meets spans it can reach.
  uint64_t previous_end = 0;
  for (const PreparedSpan& span : split.spans) {
    if (span.start >= span.end || span.start < previous_end) return false;
    if (span.tokens < 1 || span.tokens > kMaxTokens) return false;
    previous_end = span.end;
  }
  auto texts = resolve_span_texts(text, split.spans);
  if (!texts) return false;
  for (size_t i = 0; i < texts->size(); ++i) {
    if (text::trim((*texts)[i]).empty()) return false;
    if (recount && TRY(count((*texts)[i])) != split.spans[i].tokens) return false;
  }
  return true;
}

namespace {

struct StoredPrepared {
  std::vector<std::vector<uint64_t>> spans;
  std::vector<uint64_t> windows;
  static constexpr auto json_record() {
    return decode::record<StoredPrepared>("StoredPrepared", decode::field("spans", &StoredPrepared::spans),
                                          decode::field("windows", &StoredPrepared::windows));
  }
};

// The compact form serialize_stored_prepared writes, read in one pass: plain decimal
// integers (no sign, no leading zero, within 64 bits) and no white space. Whatever it does
// not accept goes to the general decoder, which gives the same split for every text this
// accepts (each is valid JSON of exactly that shape) and the refusals for the rest.
class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : text_(text) {}

  std::optional<PreparedSplit> read() {
    PreparedSplit split;
    if (!literal("{\"spans\":[")) return std::nullopt;
    // Every span takes at least eight bytes ("[0,1,1],"), every count two.
    split.spans.reserve(text_.size() / 8);
    if (!literal("]")) {
      do {
        PreparedSpan span;
        if (!literal("[") || !number(span.start) || !literal(",") || !number(span.end) || !literal(",") ||
            !number(span.tokens) || !literal("]"))
          return std::nullopt;
        split.spans.push_back(span);
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    if (!literal(",\"windows\":[")) return std::nullopt;
    split.windows.reserve(std::min(split.spans.size(), (text_.size() - at_) / 2 + 1));
    if (!literal("]")) {
      do {
        uint64_t count = 0;
        if (!number(count)) return std::nullopt;
        split.windows.push_back(count);
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    if (!literal("}") || at_ != text_.size()) return std::nullopt;
    return split;
  }

 private:
  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  bool number(uint64_t& out) {
    const size_t begin = at_;
    uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(text_[at_] - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++at_;
    }
    if (at_ == begin || (text_[begin] == '0' && at_ - begin > 1)) return false;
    out = value;
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

decode::DecodeResult<PreparedSplit> deserialize_stored_prepared(std::string_view text) {
  if (std::optional<PreparedSplit> compact = CompactReader(text).read()) return std::move(*compact);
  auto stored = decode::from_text<StoredPrepared>(text);
  if (!stored) return std::unexpected(std::move(stored).error());
  PreparedSplit split;
  split.spans.reserve(stored->spans.size());
  for (const auto& triple : stored->spans) {
    if (triple.size() != 3) return decode::refuse(decode::invalid_length(triple.size(), "3 elements in sequence"));
    split.spans.push_back({triple[0], triple[1], triple[2]});
  }
  split.windows = std::move(stored->windows);
  return split;
}

namespace {

void append_u64(uint64_t value, std::string& out) {
  char digits[24];
  char* stop = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(stop - digits));
}

}  // namespace

void write_u64_json_array(const std::vector<uint64_t>& values, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_u64(values[i], out);
  }
  out.push_back(']');
}

std::string serialize_stored_prepared(const PreparedSplit& split) {
  std::string out;
  out.reserve(32 + split.spans.size() * 20 + split.windows.size() * 3);
  out += "{\"spans\":[";
  for (size_t i = 0; i < split.spans.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    append_u64(split.spans[i].start, out);
    out.push_back(',');
    append_u64(split.spans[i].end, out);
    out.push_back(',');
    append_u64(split.spans[i].tokens, out);
    out.push_back(']');
  }
  out += "],\"windows\":";
  write_u64_json_array(split.windows, out);
  out.push_back('}');
  return out;
}

}  // namespace data::spans
