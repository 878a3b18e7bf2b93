// Script text: the patterns run on PCRE2 (Unicode classes, lazy quantifiers) with a match
// limit, compiled once per process on first use; a match that runs out of its limit is no
// match, so parsing never fails and never runs away on a hostile line.
#include "audiobook/script_text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/ids.h"
#include "formats/text.h"
#include "json/writer.h"

namespace data::audio {
namespace {

constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 100'000;

// One compiled pattern; immutable after construction, so it is shared by every thread.
class Pattern {
 public:
  explicit Pattern(std::string_view source, uint32_t options = PCRE2_DOLLAR_ENDONLY) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          options | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (code_ == nullptr) {
      std::fprintf(stderr, "fablewick: script pattern does not compile at %zu\n", static_cast<size_t>(offset));
      std::abort();
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    context_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context_, kMatchLimit);
    pcre2_set_depth_limit(context_, kDepthLimit);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
  }

  // Byte ranges of the whole match and its first two captures; none when nothing matched
  // (or the match limit was reached). An unset capture is {npos, npos}.
  using Spans = std::array<std::pair<size_t, size_t>, 3>;
  std::optional<Spans> match(std::string_view subject, size_t from = 0) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0, data, context_);
    std::optional<Spans> out;
    if (rc > 0) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      Spans spans;
      for (size_t i = 0; i < spans.size(); ++i) {
        if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) spans[i] = {ov[2 * i], ov[2 * i + 1]};
        else spans[i] = {std::string_view::npos, std::string_view::npos};
      }
      out = spans;
    }
    pcre2_match_data_free(data);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

std::string_view capture(std::string_view subject, const Pattern::Spans& spans, size_t i) {
  if (spans[i].first == std::string_view::npos) return {};
  return subject.substr(spans[i].first, spans[i].second - spans[i].first);
}

const Pattern& front_matter_pattern() {
  static const Pattern p("^---\\n([\\s\\S]*?)\\n---\\n?");
  return p;
}
const Pattern& role_line_pattern() {
  static const Pattern p("^\\[([^\\]]{1,64})\\][\\s\\x{feff}]*(.+)$");
  return p;
}
const Pattern& dialogue_line_pattern() {
  static const Pattern p("^([\\p{L}\\p{N}_][\\p{L}\\p{N}_ .'\\-\\x{b7}]{0,48})\\s*[:\\x{ff1a}]\\s*(.+)$");
  return p;
}
const Pattern& speaker_name_pattern() {
  static const Pattern p("^[\\p{L}\\p{N}_ .'\\-\\x{b7}]+$");
  return p;
}
const Pattern& white_space_run_pattern() {
  static const Pattern p("[\\s\\x{feff}]+", 0);
  return p;
}
const Pattern& title_line_pattern() {
  static const Pattern p("(?m)^[ \\t]*#[ \\t]+(.+?)[ \\t]*$", 0);
  return p;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Chunks between runs of two or more line feeds.
std::vector<std::string_view> split_block_breaks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      size_t j = i;
      while (j < text.size() && text[j] == '\n') ++j;
      if (j - i >= 2) {
        out.push_back(text.substr(start, i - start));
        start = j;
      }
      i = j;
    } else {
      ++i;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

std::string line_id(size_t position) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "script-line-%04zu", position);
  return buffer;
}

std::string type_of_key(std::string_view key) {
  if (key == "NARRATOR") return "narration";
  if (key == "MUSIC") return "music";
  if (key == "SFX") return "sfx";
  return "dialogue";
}

// The lines of body[from, to) read in the tagged layout onto `out` (`to` is the body's end or
// the start of a line; `base` is where the body begins in the text), `continuation` carried
// across them. Whether any of them is a role line.
bool read_tagged_lines(std::string_view body, size_t from, size_t to, size_t base, ScriptParse& out,
                       bool& continuation) {
  if (to != body.size() && to <= from) return false;
  std::vector<Block>& blocks = out.blocks;
  bool any_role = false;
  size_t at = from;
  std::string_view span = to == body.size() ? body.substr(from) : body.substr(from, to - 1 - from);
  for (std::string_view raw : split_lines(span)) {
    const size_t line_start = base + at;
    at += raw.size() + 1;
    std::string_view piece = trim(raw);
    if (piece.empty()) continue;
    if (piece.front() == '#') {
      continuation = false;
      continue;
    }
    if (auto m = role_line_pattern().match(piece)) {
      std::string_view tag = capture(piece, *m, 1);
      Block block;
      size_t start = 0;
      bool first = true;
      for (;;) {
        size_t bar = tag.find('|', start);
        std::string key = role_key(tag.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (first) {
          block.type = type_of_key(key);
          block.character = std::move(key);
          first = false;
        } else if (!key.empty()) {
          block.effects.push_back(std::move(key));
        }
        if (bar == std::string_view::npos) break;
        start = bar + 1;
      }
      block.text = std::string(trim(capture(piece, *m, 2)));
      block.id = line_id(blocks.size() + 1);
      blocks.push_back(std::move(block));
      out.starts.push_back(line_start);
      out.begun_by_role.push_back(true);
      any_role = true;
      continuation = true;
      continue;
    }
    if (continuation && !blocks.empty()) {
      blocks.back().text += '\n';
      blocks.back().text += piece;
      continue;
    }
    Block block;
    block.type = "narration";
    block.character = "NARRATOR";
    block.text = std::string(piece);
    block.id = line_id(blocks.size() + 1);
    blocks.push_back(std::move(block));
    out.starts.push_back(line_start);
    out.begun_by_role.push_back(false);
    continuation = true;
  }
  return any_role;
}

// Where the text past its front matter begins.
size_t front_matter_end(std::string_view text) {
  if (auto m = front_matter_pattern().match(text)) return (*m)[0].second;
  return 0;
}

// The length of the longest common beginning of two texts, compared a run at a time.
size_t common_prefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  constexpr size_t kRun = 4096;
  size_t at = 0;
  while (at + kRun <= n && std::memcmp(a.data() + at, b.data() + at, kRun) == 0) at += kRun;
  while (at < n && a[at] == b[at]) ++at;
  return at;
}

// The length of the longest common ending of two texts, at most `limit`.
size_t common_suffix(std::string_view a, std::string_view b, size_t limit) {
  constexpr size_t kRun = 4096;
  size_t n = 0;
  while (n + kRun <= limit &&
         std::memcmp(a.data() + a.size() - n - kRun, b.data() + b.size() - n - kRun, kRun) == 0)
    n += kRun;
  while (n < limit && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

bool is_speaker_header(std::string_view key) {
  if (utf16_length(key) > 64) return false;
  if (key.find(':') != std::string_view::npos || key.find("\xEF\xBC\x9A") != std::string_view::npos) return false;
  return key == "NARRATOR" || speaker_name_pattern().match(key).has_value();
}

std::vector<Block> parse_plain(std::string_view body) {
  std::vector<Block> blocks;
  for (std::string_view raw_chunk : split_block_breaks(body)) {
    std::string_view chunk = trim(raw_chunk);
    if (chunk.empty() || chunk.front() == '#') continue;
    std::vector<std::string_view> lines;
    for (std::string_view line : split_lines(chunk)) {
      std::string_view trimmed = trim(line);
      if (!trimmed.empty()) lines.push_back(trimmed);
    }
    if (lines.empty()) continue;
    std::string key = role_key(lines.front());
    if (lines.size() >= 2 && is_speaker_header(key)) {
      std::string text;
      for (size_t i = 1; i < lines.size(); ++i) {
        if (i > 1) text += '\n';
        text += lines[i];
      }
      std::string type = key == "NARRATOR" ? "narration" : "dialogue";
      blocks.push_back(make_block(std::move(type), std::move(key), text));
      continue;
    }
    for (std::string_view line : lines) {
      if (auto m = dialogue_line_pattern().match(line)) {
        blocks.push_back(make_block("dialogue", role_key(capture(line, *m, 1)), capture(line, *m, 2)));
      } else {
        blocks.push_back(make_block("narration", std::string("NARRATOR"), line));
      }
    }
  }
  return blocks;
}

bool is_terminator(char32_t c) {
  switch (c) {
    case 0x3002: case 0xFF01: case 0xFF1F: case 0xFF61: case 0xFF0E: case U'.': case U'!': case U'?':
    case 0xFF1B: case U';': case 0xFF1A: case U':': case 0x2026: return true;
    default: return false;
  }
}

bool is_closer(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case 0x201D: case 0x2019: case 0x300D: case 0x300F: case 0xFF09: case U')':
    case 0x3011: case U']': case 0x300B: case 0x3009: case 0x00BB: return true;
    default: return false;
  }
}

constexpr size_t kPartUnits = 1000;
constexpr size_t kWindowUnits = 1001;
constexpr size_t kMinimumBefore = 500;

// The trimmed speech texts of one block text. One walk over one view of the text: each cut is
// looked for within the next window only, and the UTF-16 length of the rest is kept as a
// running count, so a long block costs its length once rather than once per part.
std::vector<std::string> speech_texts(std::string_view text) {
  std::vector<std::string> parts;
  std::string_view rest = trim(text);
  // No more bytes than a part may hold UTF-16 units: nothing to cut (most blocks).
  if (rest.size() <= kPartUnits) {
    if (!rest.empty()) parts.emplace_back(rest);
    return parts;
  }
  // The rest ends where the trimmed text ends, so trimming what follows a cut removes only
  // its front (or all of it).
  size_t rest_units = utf16_length(rest);
  struct Char {
    size_t byte;
    size_t units_before;
    char32_t cp;
  };
  std::vector<Char> prefix;
  prefix.reserve(kWindowUnits);
  while (rest_units > kPartUnits) {
    prefix.clear();
    size_t units = 0;
    size_t i = 0;
    while (i < rest.size()) {
      utf8::Decoded d = utf8::decode(rest, i);
      size_t u = utf8::utf16_units(d.cp);
      if (units + u > kWindowUnits) break;
      prefix.push_back({i, units, d.cp});
      units += u;
      i += d.len;
    }
    size_t prefix_end = i;
    std::optional<size_t> cut;
    for (size_t k = prefix.size(); k-- > 0;) {
      if (prefix[k].units_before < kMinimumBefore) break;
      if (!is_terminator(prefix[k].cp)) continue;
      size_t end = k + 1;
      while (end < prefix.size() && is_closer(prefix[end].cp)) ++end;
      cut = end < prefix.size() ? prefix[end].byte : prefix_end;
      break;
    }
    if (!cut) {
      for (size_t k = prefix.size(); k-- > 0;) {
        if (prefix[k].cp != U' ') continue;
        if (prefix[k].units_before >= kMinimumBefore) cut = prefix[k].byte + 1;
        break;
      }
    }
    // The hard cut: the longest run of whole characters of at most kPartUnits units, all of
    // them in the window.
    if (!cut) {
      cut = prefix_end;
      for (const Char& c : prefix)
        if (c.units_before + utf8::utf16_units(c.cp) > kPartUnits) {
          cut = c.byte;
          break;
        }
    }
    std::string_view part = trim(rest.substr(0, *cut));
    std::string_view after = trim(rest.substr(*cut));
    if (!part.empty()) parts.emplace_back(part);
    // The units left behind: the cut's own (a window at most) and the white space trimmed
    // from the front of what follows it.
    rest_units = after.empty() ? 0 : rest_units - utf16_length(rest.substr(0, rest.size() - after.size()));
    rest = after;
  }
  if (!rest.empty()) parts.emplace_back(rest);
  return parts;
}

}  // namespace

json::Value block_to_json(const Block& block) {
  // Fixed keys, each once: appended without a lookup, into room for the members a script
  // reply adds after them (see summarize_speech_parts).
  json::Object o;
  o.reserve(7);
  o.append_new("id", json::Value(block.id));
  o.append_new("type", json::Value(block.type));
  o.append_new("character", block.character ? json::Value(*block.character) : json::Value());
  if (!block.effects.empty()) {
    json::Array effects;
    effects.reserve(block.effects.size());
    for (const std::string& e : block.effects) effects.push_back(json::Value(e));
    o.append_new("effects", json::Value(std::move(effects)));
  }
  o.append_new("text", json::Value(block.text));
  return json::Value(std::move(o));
}

std::string_view trim(std::string_view text) { return text::trim(text); }

namespace {

// Whether collapse_white_space gives `text` back unchanged, told for the common case: printable
// ASCII with single spaces (false for any other text, which the pattern then decides).
bool is_collapsed(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!(c > 0x20 ? c < 0x7f : c == 0x20 && (i + 1 == text.size() || text[i + 1] != ' '))) return false;
  }
  return true;
}

}  // namespace

std::string collapse_white_space(std::string_view text) {
  // Most block texts are printable ASCII with single spaces: the pattern would give them back
  // unchanged, so they are not run through it (every block is fingerprinted on each read).
  if (is_collapsed(text)) return std::string(text);
  std::string out;
  size_t at = 0;
  while (at <= text.size()) {
    auto m = white_space_run_pattern().match(text, at);
    if (!m) break;
    out.append(text.substr(at, (*m)[0].first - at));
    out += ' ';
    at = (*m)[0].second;
    if ((*m)[0].second == (*m)[0].first) break;  // never: the run holds one character at least
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

size_t utf16_length(std::string_view text) { return utf8::utf16_length(text); }

std::string role_key(std::string_view text) {
  std::string collapsed = collapse_white_space(trim(text));
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(collapsed.data(), collapsed.size()));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string strip_front_matter(std::string_view text) {
  if (auto m = front_matter_pattern().match(text)) return std::string(text.substr((*m)[0].second));
  return std::string(text);
}

ScriptParse parse_script(std::string_view text) {
  ScriptParse out;
  out.body = front_matter_end(text);
  const std::string_view body = text.substr(out.body);
  for (std::string_view line : split_lines(body)) {
    if (role_line_pattern().match(trim(line))) {
      out.tagged = true;
      break;
    }
  }
  if (!out.tagged) {
    out.blocks = parse_plain(body);
    return out;
  }
  bool continuation = false;
  read_tagged_lines(body, 0, body.size(), out.body, out, continuation);
  return out;
}

std::vector<Block> parse_script_blocks(std::string_view text) { return parse_script(text).blocks; }

// The blocks before the splice are those of the lines before it, which the edit left in place;
// the state carried into its first line (whether a line there goes on the block before) is
// that of the last line before it with anything on it. A block from the first role line of the
// unchanged end on is begun by that line, whatever came before, and takes only the lines after
// it, all unchanged: it is the block before the edit. Whether the text is in the tagged layout
// at all is told by its role lines, which are those of the blocks taken over and of the lines
// parsed.
std::optional<ScriptParse> reparse_script(std::string_view text, std::string_view before_text, ScriptParse&& before,
                                          ScriptSplice* splice) {
  const size_t n = before.blocks.size();
  if (!before.tagged || before.starts.size() != n || before.begun_by_role.size() != n) return std::nullopt;
  const size_t body_at = front_matter_end(text);
  if (body_at != before.body) return std::nullopt;
  const size_t prefix = common_prefix(text, before_text);
  const size_t suffix = common_suffix(text, before_text, std::min(text.size(), before_text.size()) - prefix);
  // The last block begun by a role line within the unchanged beginning: the splice.
  size_t k = static_cast<size_t>(std::upper_bound(before.starts.begin(), before.starts.end(), prefix) -
                                 before.starts.begin());
  while (k > 0 && !before.begun_by_role[k - 1]) --k;
  if (k > 0) --k;
  const bool from_block = k < n && before.begun_by_role[k] && before.starts[k] <= prefix;
  const size_t from = from_block ? before.starts[k] : body_at;
  if (!from_block) k = 0;
  // The first block begun by a role line whose line and all after it are unchanged.
  const size_t unchanged_from = before_text.size() - suffix + 1;
  size_t j = static_cast<size_t>(std::lower_bound(before.starts.begin(), before.starts.end(), unchanged_from) -
                                 before.starts.begin());
  while (j < n && !before.begun_by_role[j]) ++j;
  if (from_block && j <= k && j < n) return std::nullopt;  // never: the two ends do not overlap
  const std::string_view body = text.substr(body_at);
  const size_t shift_to = j < n ? before.starts[j] - before_text.size() + text.size() : text.size();
  if (shift_to < from) return std::nullopt;  // never: the unchanged end begins after the splice

  ScriptParse out;
  out.body = body_at;
  out.blocks.reserve(n + 16);
  out.starts.reserve(n + 16);
  out.begun_by_role.reserve(n + 16);
  bool any_role = false;
  for (size_t b = 0; b < k; ++b) {
    out.blocks.push_back(std::move(before.blocks[b]));
    out.starts.push_back(before.starts[b]);
    out.begun_by_role.push_back(before.begun_by_role[b]);
    any_role = any_role || before.begun_by_role[b];
  }
  bool continuation = false;
  if (k > 0) {
    // The last line before the splice with anything on it (there is one: block k - 1 began
    // on one).
    std::string_view head = text.substr(body_at, from - body_at);
    while (!head.empty()) {
      const size_t nl = head.substr(0, head.size() - 1).rfind('\n');
      const size_t line_at = nl == std::string_view::npos ? 0 : nl + 1;
      std::string_view line = head.substr(line_at);
      if (line.ends_with('\n')) line.remove_suffix(1);
      head = head.substr(0, line_at);
      std::string_view piece = trim(line);
      if (piece.empty()) continue;
      continuation = piece.front() != '#';
      break;
    }
  }
  any_role = read_tagged_lines(body, from - body_at, shift_to - body_at, body_at, out, continuation) || any_role;
  // The last block before the splice takes any line of it that goes on a block: only those
  // before it are taken over as they were.
  if (splice != nullptr) *splice = ScriptSplice{k > 0 ? k - 1 : 0, out.blocks.size(), j};
  for (size_t b = j; b < n; ++b) {
    out.blocks.push_back(std::move(before.blocks[b]));
    out.starts.push_back(before.starts[b] - before_text.size() + text.size());
    out.begun_by_role.push_back(before.begun_by_role[b]);
    any_role = true;
  }
  if (!any_role) return std::nullopt;
  out.tagged = true;
  return out;
}

namespace {

// One block's line of the rendered text.
void append_block_line(const Block& block, std::string& out) {
  bool narrator = !block.character || block.character->empty();
  std::string tag = role_key(narrator ? std::string_view("NARRATOR") : std::string_view(*block.character));
  for (const std::string& effect : block.effects) {
    tag += '|';
    tag += effect;
  }
  std::string line = "[" + tag + "] " + block.text;
  out += trim(line);
}

std::string rendered_head(std::string_view title) {
  std::string out = "# ";
  out += title;
  out += "\n\n";
  return out;
}

}  // namespace

std::string render_script_text(std::string_view title, const std::vector<Block>& blocks, std::vector<size_t>& ends) {
  std::string out = rendered_head(title);
  ends.clear();
  ends.reserve(blocks.size());
  bool any = false;
  for (const Block& block : blocks) {
    if (any) out += "\n\n";
    append_block_line(block, out);
    ends.push_back(out.size());
    any = true;
  }
  if (any) out += '\n';
  return out;
}

std::string render_script_text(std::string_view title, const std::vector<Block>& blocks) {
  std::vector<size_t> ends;
  return render_script_text(title, blocks, ends);
}

std::string rerender_script_text(std::string_view title, const std::vector<Block>& blocks, std::string_view before,
                                 const std::vector<size_t>& before_ends, const ScriptSplice& splice,
                                 std::vector<size_t>& ends) {
  const size_t head_size = 2 + title.size() + 2;
  // Where block b's line begins in `before`.
  auto begin_of = [&](size_t b) { return b == 0 ? head_size : before_ends[b - 1] + 2; };
  std::string out;
  out.reserve(before.size() + 4096);
  ends.clear();
  ends.reserve(blocks.size());
  out.append(before.substr(0, splice.head == 0 ? head_size : before_ends[splice.head - 1]));
  ends.insert(ends.end(), before_ends.begin(), before_ends.begin() + static_cast<ptrdiff_t>(splice.head));
  bool any = splice.head > 0;
  for (size_t b = splice.head; b < splice.tail; ++b) {
    if (any) out += "\n\n";
    append_block_line(blocks[b], out);
    ends.push_back(out.size());
    any = true;
  }
  if (splice.before_tail < before_ends.size()) {
    if (any) out += "\n\n";
    const size_t from = begin_of(splice.before_tail);
    const size_t at = out.size();
    out.append(before.substr(from, before_ends.back() - from));
    for (size_t b = splice.before_tail; b < before_ends.size(); ++b) ends.push_back(before_ends[b] - from + at);
    any = true;
  }
  if (any) out += '\n';
  return out;
}

std::optional<std::string> script_title(std::string_view text, size_t max_length) {
  std::string body = strip_front_matter(text);
  auto m = title_line_pattern().match(body);
  if (!m) return std::nullopt;
  std::string_view title = trim(capture(body, *m, 1));
  if (title.empty()) return std::nullopt;
  return text::truncate_utf16(title, max_length);
}

Block make_block(std::string type, std::optional<std::string> character, std::string_view text) {
  Block block;
  block.id = new_ulid();
  block.type = std::move(type);
  block.character = std::move(character);
  block.text = std::string(trim(text));
  return block;
}

Result<std::string> unique_script_title(const std::vector<std::string>& existing, std::optional<std::string_view> name,
                                        std::optional<std::string_view> kept) {
  if (kept) return std::string(*kept);
  if (!name) return fail(std::string(error_codes::kInvalidRequest));
  std::string candidate = text::truncate_utf16(collapse_white_space(trim(*name)), 120);
  if (candidate.empty()) return fail(std::string(error_codes::kInvalidRequest));
  auto taken = [&](const std::string& title) {
    for (const std::string& e : existing)
      if (e == title) return true;
    return false;
  };
  if (!taken(candidate)) return candidate;
  for (int n = 2; n <= 999; ++n) {
    std::string numbered = candidate + " " + std::to_string(n);
    if (!taken(numbered)) return numbered;
  }
  return candidate + " " + new_ulid();
}

// The fingerprint is taken over the compact JSON text of {"type", "character", "text"}: the
// text is written here piece by piece, as the compact writer writes that object, without
// building it first, into a text each thread keeps for the next block (it is taken for every
// block of a script on every identified read).
TextHash block_text_digest(const Block& block) {
  std::string_view character = block.character ? trim(*block.character) : std::string_view();
  const std::string_view trimmed = trim(block.text);
  // The text is taken as it is when collapsing would give it back unchanged (most blocks).
  std::string collapsed;
  std::string_view text = trimmed;
  if (!is_collapsed(trimmed)) {
    collapsed = collapse_white_space(trimmed);
    text = collapsed;
  }
  thread_local std::string compact;
  compact.clear();
  compact.reserve(text.size() + block.type.size() + character.size() + 40);
  compact.append("{\"type\":");
  json::write_string(block.type, compact);
  compact.append(",\"character\":");
  if (character.empty())
    compact.append("null");
  else
    json::write_string(character, compact);
  compact.append(",\"text\":");
  json::write_string(text, compact);
  compact.push_back('}');
  static constexpr char kHex[] = "0123456789abcdef";
  TextHash out;
  char* at = out.hex.data();
  for (uint8_t b : sha256_digest(compact)) {
    *at++ = kHex[b >> 4];
    *at++ = kHex[b & 0x0F];
  }
  // A text kept for one long block is not kept for the rest of the thread's life.
  if (compact.capacity() > (size_t{64} << 10)) std::string().swap(compact);
  return out;
}

std::string block_text_hash(const Block& block) { return std::string(block_text_digest(block).view()); }

std::vector<Block> split_speech_parts(const std::vector<Block>& blocks) {
  std::vector<Block> out;
  for (const Block& block : blocks) {
    std::vector<std::string> parts = speech_texts(block.text);
    for (size_t i = 0; i < parts.size(); ++i) {
      Block part{block.id, block.type, block.character, block.effects, std::move(parts[i])};
      if (parts.size() > 1) {
        part.id += '-';
        part.id += std::to_string(i + 1);
      }
      out.push_back(std::move(part));
    }
  }
  return out;
}

size_t speech_part_digests(const Block& block, std::vector<std::array<uint8_t, 32>>& out) {
  const size_t before = out.size();
  // A text too short to be cut is its own one part, fingerprinted without a copy.
  if (const std::string_view whole = trim(block.text); whole.size() <= kPartUnits) {
    if (!whole.empty()) out.push_back(sha256_digest(whole));
    return out.size() - before;
  }
  for (const std::string& part : speech_texts(block.text)) out.push_back(sha256_digest(trim(part)));
  return out.size() - before;
}

std::vector<std::string> speech_part_hashes(const Block& block) {
  std::vector<std::array<uint8_t, 32>> digests;
  speech_part_digests(block, digests);
  std::vector<std::string> out;
  out.reserve(digests.size());
  for (const auto& digest : digests) out.push_back(hex_lower(digest));
  return out;
}

bool matches_voice_id(std::string_view text) {
  static const Pattern p(
      "^([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|"
      "00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$");
  return p.match(text).has_value();
}

bool matches_voice_locale(std::string_view text) {
  static const Pattern p("^[a-z]{2,3}(?:-[A-Za-z0-9]{2,8})*$");
  return p.match(text).has_value();
}

}  // namespace data::audio
