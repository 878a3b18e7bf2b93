// Script text: the parser's two layouts, rendering back, titles, speech parts and block
// identity across edits.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audiobook/script_reply.h"
#include "audiobook/script_store.h"
#include "audiobook/script_text.h"
#include "base/utf8.h"
#include "json/writer.h"

namespace data::audio {
namespace {

std::string describe(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& b : blocks) {
    if (!out.empty()) out += " / ";
    out += b.type + "|" + (b.character ? *b.character : std::string("-"));
    for (const std::string& e : b.effects) out += "+" + e;
    out += "|" + b.text;
  }
  return out;
}

TEST(AudiobookScriptText, ParsesBothLayouts) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"---\ntitle: x\n---\n# Story\n", ""},
      {"[Narrator|rain | Thunder] It was late.", "narration|NARRATOR+RAIN+THUNDER|It was late."},
      {"[SFX] Door slams\n[music]   Low strings", "sfx|SFX|Door slams / music|MUSIC|Low strings"},
      {"[ ] Hello", "dialogue||Hello"},
      // The tag must be followed by text; in a tagged script the bare tag continues a block.
      {"[A] one\n[NARRATOR]", "dialogue|A|one\n[NARRATOR]"},
      // Blank lines keep the continuation; a heading stops it.
      {"[A] one\n\n\nmore", "dialogue|A|one\nmore"},
      {"[A] one\n# Part\nmore", "dialogue|A|one / narration|NARRATOR|more"},
      {"Alice: Hi.\nBob: Hello.", "dialogue|ALICE|Hi. / dialogue|BOB|Hello."},
      {"ALICE\nHello there.\nHow are you?", "dialogue|ALICE|Hello there.\nHow are you?"},
      {"The wind howled.\nThe door creaked.", "dialogue|THE WIND HOWLED.|The door creaked."},
      {"Narrator: Once upon a time.", "dialogue|NARRATOR|Once upon a time."},
      {"Old   Tom：Full width.", "dialogue|OLD TOM|Full width."},
      // Lines of spaces and \r\n line ends do not separate plain chunks.
      {"Alice: a\n  \nBob: b", "dialogue|ALICE|a / dialogue|BOB|b"},
      {"one line\r\n\r\nanother: x", "dialogue|ONE LINE|another: x"},
      {"Tom: one\n\n\nTom: two", "dialogue|TOM|one / dialogue|TOM|two"},
      {std::string(50, 'a') + ": too long a name", "narration|NARRATOR|" + std::string(50, 'a') + ": too long a name"},
      {std::string(49, 'a') + ": ok", "dialogue|" + std::string(49, 'A') + "|ok"},
      // A key over 64 units is never a speaker header: each line is its own block.
      {std::string(65, 'b') + "\nline", "narration|NARRATOR|" + std::string(65, 'b') + " / narration|NARRATOR|line"},
      {"stra\xC3\x9F" "e: x", "dialogue|STRASSE|x"},
      {"\xEF\xBB\xBF[A] bom", "dialogue|A|bom"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(parse_script_blocks(c.text)), c.expected) << c.text;
}

TEST(AudiobookScriptText, IdsOfTheTwoLayouts) {
  auto tagged = parse_script_blocks("[A] x\n[B] y");
  ASSERT_EQ(tagged.size(), 2u);
  EXPECT_EQ(tagged[0].id, "script-line-0001");
  EXPECT_EQ(tagged[1].id, "script-line-0002");
  auto plain = parse_script_blocks("Alice: x");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].id.size(), 26u);
}

TEST(AudiobookScriptText, RendersAndReadsBack) {
  std::vector<Block> blocks = parse_script_blocks("[Alice|Echo] Hello\nthere\n[SFX] Bang\n[ ] empty role");
  std::string text = render_script_text("Night", blocks);
  EXPECT_EQ(text, "# Night\n\n[ALICE|ECHO] Hello\nthere\n\n[SFX] Bang\n\n[NARRATOR] empty role\n");
  EXPECT_EQ(describe(parse_script_blocks(text)),
            "dialogue|ALICE+ECHO|Hello\nthere / sfx|SFX|Bang / narration|NARRATOR|empty role");
  EXPECT_EQ(render_script_text("T", {}), "# T\n\n");
  // An sfx block without a character is written as narration.
  Block sfx{"x", "sfx", std::nullopt, {}, "Boom"};
  EXPECT_EQ(render_script_text("T", {sfx}), "# T\n\n[NARRATOR] Boom\n");
}

TEST(AudiobookScriptText, Titles) {
  struct Case {
    std::string text;
    size_t max;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"# \n# Real", 200, "Real"},
      {"#Title", 200, std::nullopt},
      {"#   Long title   ", 200, "Long title"},
      {"# A very long title", 6, "A very"},
      {"---\ntitle: x\n---\n# Behind", 200, "Behind"},
      {"no heading", 200, std::nullopt},
      {"text\n  # Later\r\n", 200, "Later"},
  };
  for (const Case& c : cases) EXPECT_EQ(script_title(c.text, c.max), c.title) << c.text;
}

TEST(AudiobookScriptText, UniqueTitles) {
  std::vector<std::string> existing = {"Night", "Night 2"};
  EXPECT_EQ(*unique_script_title(existing, " Night ", std::nullopt), "Night 3");
  EXPECT_EQ(*unique_script_title(existing, "night", std::nullopt), "night");
  EXPECT_EQ(*unique_script_title(existing, "ignored", "Night"), "Night");
  EXPECT_EQ(*unique_script_title(existing, "a \t\n b", std::nullopt), "a b");
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += "\xE5\xAD\x97";
  EXPECT_EQ(utf16_length(*unique_script_title(existing, cjk, std::nullopt)), 120u);
  EXPECT_EQ(unique_script_title(existing, "   ", std::nullopt).error().error_code, "local_data_invalid_request");
}

std::string units(size_t n, char c = 'a') { return std::string(n, c); }

std::vector<size_t> part_lengths(std::string text) {
  std::vector<size_t> out;
  for (const Block& b : split_speech_parts({Block{"b", "narration", "NARRATOR", {}, std::move(text)}}))
    out.push_back(utf16_length(b.text));
  return out;
}

TEST(AudiobookScriptText, SpeechCuts) {
  const std::string kFullStop = "\xE3\x80\x82";  // 。 one unit
  const std::string kClose = "\xE3\x80\x8D";     // 」 one unit
  EXPECT_EQ(part_lengths(units(1000)), (std::vector<size_t>{1000}));
  EXPECT_EQ(part_lengths(units(1001)), (std::vector<size_t>{1000, 1}));
  // Terminators at 700 and 1200: the cut follows the one inside the window.
  EXPECT_EQ(part_lengths(units(699) + kFullStop + units(499) + kFullStop + units(300)), (std::vector<size_t>{700, 800}));
  // The closing bracket stays with its sentence.
  EXPECT_EQ(part_lengths(units(699) + kFullStop + kClose + units(800)), (std::vector<size_t>{701, 800}));
  // Only an early terminator: the last space at 900 decides.
  EXPECT_EQ(part_lengths(units(299) + "." + units(600) + " " + units(599)), (std::vector<size_t>{900, 599}));
  // A character outside the BMP over units 1000 and 1001 goes to the second part.
  EXPECT_EQ(part_lengths(units(999) + "\xF0\x9F\x98\x80" + units(500)), (std::vector<size_t>{999, 502}));
  std::vector<Block> parts =
      split_speech_parts({Block{"script-block-X", "dialogue", "A", {"E"}, units(1000) + " " + units(1000) + " x"},
                          Block{"blank", "narration", std::nullopt, {}, "   "}});
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].id, "script-block-X-1");
  EXPECT_EQ(parts[2].id, "script-block-X-3");
  EXPECT_EQ(parts[1].effects, std::vector<std::string>{"E"});
}

// The cut as the rule states it, one part at a time over a copy of the rest and its length
// counted afresh: the oracle for the one-walk cut over long texts.
std::vector<std::string> reference_parts(const std::string& text) {
  auto units_of = [](const std::u32string& s, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; ++i) n += s[i] > 0xFFFF ? 2 : 1;
    return n;
  };
  auto to_utf8 = [](const std::u32string& s) {
    std::string out;
    for (char32_t c : s) utf8::append(out, c);
    return out;
  };
  auto from_utf8 = [](std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
      utf8::Decoded d = utf8::decode(s, i);
      out.push_back(d.cp);
      i += d.len;
    }
    return out;
  };
  const std::u32string terminators = U"\u3002\uFF01\uFF1F\uFF61\uFF0E.!?\uFF1B;\uFF1A:\u2026";
  const std::u32string closers = U"\"'\u201D\u2019\u300D\u300F\uFF09)\u3011]\u300B\u3009\u00BB";
  std::vector<std::string> parts;
  std::u32string rest = from_utf8(trim(text));
  while (units_of(rest, 0, rest.size()) > 1000) {
    size_t window = 0;
    while (window < rest.size() && units_of(rest, 0, window + 1) <= 1001) ++window;
    std::optional<size_t> cut;
    for (size_t k = window; k-- > 0 && units_of(rest, 0, k) >= 500;) {
      if (terminators.find(rest[k]) == std::u32string::npos) continue;
      size_t end = k + 1;
      while (end < window && closers.find(rest[end]) != std::u32string::npos) ++end;
      cut = end;
      break;
    }
    if (!cut)
      for (size_t k = window; k-- > 0;)
        if (rest[k] == U' ') {
          if (units_of(rest, 0, k) >= 500) cut = k + 1;
          break;
        }
    if (!cut) {
      size_t hard = 0;
      while (hard < rest.size() && units_of(rest, 0, hard + 1) <= 1000) ++hard;
      cut = hard;
    }
    std::string part(trim(to_utf8(rest.substr(0, *cut))));
    if (!part.empty()) parts.push_back(part);
    rest = from_utf8(trim(to_utf8(rest.substr(*cut))));
  }
  if (!rest.empty()) parts.push_back(to_utf8(rest));
  return parts;
}

// Long texts of many parts cut as the rule cuts them: sentences of every terminator and closer,
// long runs without any (hard cuts), runs of white space after a cut, characters outside the
// BMP at the window's edge.
TEST(AudiobookScriptText, LongTextsAreCutAsTheRuleCutsThem) {
  const std::vector<std::string> pieces{"word", " ", "  \n\t ", ".", "\xE3\x80\x82", "\xE3\x80\x8D", "!\"", "\xE2\x80\xA6",
                                        "\xF0\x9F\x98\x80", "\xE5\xAD\x97", "?)", "\xC2\xBB", "\xEF\xBC\x9A"};
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 12; ++round) {
    std::string text = "  ";
    while (text.size() < 40000) {
      uint32_t pick = next() >> 8;
      if (round % 4 == 3 && pick % 5 == 0) {
        text.append(1500 + pick % 700, 'x');  // nothing to cut at: hard cuts
        continue;
      }
      text += pieces[pick % pieces.size()];
      if (pick % 3 == 0) text += "ab";
    }
    std::vector<std::string> got;
    for (const Block& b : split_speech_parts({Block{"b", "narration", std::nullopt, {}, text}})) got.push_back(b.text);
    EXPECT_EQ(got, reference_parts(text)) << "round " << round;
    EXPECT_GT(got.size(), 20u);
  }
}

TEST(AudiobookScriptText, FingerprintIgnoresSpacingAndEffects) {
  Block a{"1", "narration", "NARRATOR", {}, " It  was\nlate. "};
  EXPECT_EQ(block_text_hash(a), sha256_hex(R"({"type":"narration","character":"NARRATOR","text":"It was late."})"));
  Block b = a;
  b.effects = {"RAIN"};
  b.text = "It was late.";
  EXPECT_EQ(block_text_hash(a), block_text_hash(b));
  Block none{"1", "sfx", std::string("  "), {}, "x"};
  EXPECT_EQ(block_text_hash(none), sha256_hex(R"({"type":"sfx","character":null,"text":"x"})"));
}

// Every run of white space, as the host's \s and the byte-order mark know it, becomes one
// space; text without such a run comes back as it was.
TEST(AudiobookScriptText, WhiteSpaceRunsCollapseToOneSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Line 12 of the script, as it was read.", "Line 12 of the script, as it was read."},
      {" a ", " a "},
      {"a  b", "a b"},
      {"a b  ", "a b "},
      {"a\tb", "a b"},
      {"a\n\r\v\fb", "a b"},
      {"a \n b", "a b"},
      {"a\xC2\xA0" "b", "a b"},              // no-break space
      {"a\xE2\x80\x83" "b", "a b"},          // em space
      {"a\xE3\x80\x80" "b", "a b"},          // ideographic space
      {"a\xEF\xBB\xBF\xEF\xBB\xBF" "b", "a b"},  // byte-order marks
      {"caf\xC3\xA9 ok", "caf\xC3\xA9 ok"},
      {"a\x01" "b", "a\x01" "b"},
      {"~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./", "~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(collapse_white_space(text), expected) << text;
}

std::vector<std::string> ids_of(const std::vector<Block>& blocks) {
  std::vector<std::string> out;
  for (const Block& b : blocks) out.push_back(b.id);
  return out;
}

TEST(AudiobookScriptText, BlockIdentityAcrossEdits) {
  Registry registry;
  std::vector<Block> first = parse_script_blocks("[A] one\n[B] two\n[C] three\n[D] four\n[E] five");
  first = assign_block_ids(std::move(first), {});
  EXPECT_EQ(first[0].id, "script-line-0001");
  ASSERT_TRUE(collect_block_entries(registry, "s", first));
  const std::vector<Anchor> anchors = registry.docs["s"].blocks;
  double stamp = registry.docs["s"].updated_at;
  EXPECT_FALSE(collect_block_entries(registry, "s", first));
  EXPECT_EQ(registry.docs["s"].updated_at, stamp);

  auto swapped = assign_block_ids(parse_script_blocks("[B] two\n[A] one\n[C] three\n[D] four\n[E] five"), anchors);
  EXPECT_EQ(ids_of(swapped), (std::vector<std::string>{"script-line-0002", "script-line-0001", "script-line-0003",
                                                       "script-line-0004", "script-line-0005"}));
  auto edited = assign_block_ids(parse_script_blocks("[A] one\n[B] two\n[C] changed\n[D] four\n[E] five"), anchors);
  EXPECT_EQ(edited[2].id, "script-line-0003");
  auto inserted = assign_block_ids(parse_script_blocks("[Z] new\n[A] one\n[B] two\n[C] three\n[D] four\n[E] five"),
                                   anchors);
  EXPECT_TRUE(inserted[0].id.starts_with("script-block-"));
  EXPECT_EQ(inserted[0].id.size(), 13u + 26u);
  EXPECT_EQ(inserted[1].id, "script-line-0001");
  EXPECT_EQ(inserted[5].id, "script-line-0005");

  Registry twins;
  auto pair = assign_block_ids(parse_script_blocks("[A] same\n[A] same"), {});
  collect_block_entries(twins, "t", pair);
  auto again = assign_block_ids(parse_script_blocks("[A] same\n[A] same"), twins.docs["t"].blocks);
  EXPECT_EQ(ids_of(again), ids_of(pair));
  // No entry and no blocks: nothing to record.
  EXPECT_FALSE(collect_block_entries(twins, "empty", {}));
}

// The anchors are found by content first, in list order, then by position; an anchor found
// once is never found again. Each case: the blocks' "type|character|text", the anchors
// ("id|type|character|text|ordinal"; "~" for no character, a text prefixed "^" keeps an
// upper-case fingerprint), and the ids the blocks take ("new" for a fresh one).
TEST(AudiobookScriptText, AnchorsAreTakenByContentThenByPosition) {
  auto block = [](const std::string& row) {
    size_t a = row.find('|'), b = row.find('|', a + 1);
    std::string character = row.substr(a + 1, b - a - 1);
    return make_block(row.substr(0, a), character == "~" ? std::nullopt : std::optional<std::string>(character),
                      row.substr(b + 1));
  };
  auto anchor = [&](const std::string& row) {
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      size_t bar = row.find('|', at);
      f.push_back(row.substr(at, bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    Anchor out;
    out.id = f[0];
    out.type = f[1];
    if (f[2] != "~") out.character = f[2];
    bool upper = f[3].starts_with('^');
    out.text_hash = block_text_hash(block(f[1] + "|" + f[2] + "|" + (upper ? f[3].substr(1) : f[3])));
    if (upper)
      for (char& c : out.text_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.ordinal = std::stod(f[4]);
    return out;
  };
  struct Case {
    std::vector<std::string> blocks, anchors, ids;
  };
  const std::vector<Case> cases{
      // Twins take the twin anchors in list order; the third twin falls back to its position.
      {{"n|~|same", "n|~|same", "n|~|same"}, {"t2|n|~|same|9", "t1|n|~|same|1", "p3|n|~|other|3"}, {"t2", "t1", "p3"}},
      // The character is compared trimmed, an empty one is none; type and character both count.
      {{"d|  ANNA |hi", "d|  |hi", "n|ANNA|hi"}, {"a|d|ANNA|hi|7", "b|d|~|hi|8", "c|d|ANNA|hi|9"}, {"a", "b", "new"}},
      // An anchor taken by content is not there for its position; the next of that position is.
      {{"n|~|edited", "n|~|kept"}, {"k|n|~|kept|1", "e|n|~|old|1", "x|n|~|other|2"}, {"e", "k"}},
      // Ordinals that are no block position match none: fractions, zero, beyond the last block.
      {{"n|~|a1", "n|~|a2"}, {"f|n|~|z|1.5", "z|n|~|z|0", "b|n|~|z|3", "two|n|~|z|2"}, {"new", "two"}},
      // An upper-case fingerprint never matches: the block takes that anchor by position.
      {{"n|~|text", "n|~|more"}, {"u|n|~|^text|2", "p|n|~|z|1"}, {"p", "u"}},
  };
  for (const Case& c : cases) {
    std::vector<Block> blocks;
    for (const std::string& row : c.blocks) blocks.push_back(block(row));
    std::vector<Anchor> anchors;
    for (const std::string& row : c.anchors) anchors.push_back(anchor(row));
    std::vector<std::string> got = ids_of(assign_block_ids(blocks, anchors));
    ASSERT_EQ(got.size(), c.ids.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.ids[i] == "new")
        EXPECT_TRUE(got[i].starts_with("script-block-")) << c.blocks[i] << " -> " << got[i];
      else
        EXPECT_EQ(got[i], c.ids[i]) << c.blocks[i];
    }
  }
}

// The content index finds an anchor by the leading digits of its fingerprint: fingerprints
// stored alike in those digits (hundreds of them, edited by hand), short or empty, still
// tell their contents apart, and each block takes the one anchor of its very content.
TEST(AudiobookScriptText, FingerprintsAlikeInTheirFirstDigitsTellContentsApart) {
  std::vector<Block> blocks;
  for (int i = 0; i < 300; ++i) blocks.push_back(make_block("narration", std::nullopt, "line " + std::to_string(i)));
  std::vector<Anchor> anchors;
  // Anchors no block has the content of, at no block's position: look-alikes of each block's
  // fingerprint (its first 16 digits or all but the last), short ones and an empty one.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string hash = block_text_hash(blocks[i]);
    for (std::string alike : {hash.substr(0, 16) + std::string(48, '0'), hash.substr(0, 63) + "g", hash.substr(0, 15)})
      anchors.push_back(Anchor{"alike-" + std::to_string(anchors.size()), "narration", std::nullopt, alike, 0});
  }
  anchors.push_back(Anchor{"empty", "narration", std::nullopt, "", 0});
  // Then each block's own anchor, listed backwards, after the look-alikes: none is found by
  // position (ordinal 0), so a block that takes its own did so by content.
  for (size_t i = blocks.size(); i-- > 0;)
    anchors.push_back(Anchor{"own-" + std::to_string(i), "narration", std::nullopt, block_text_hash(blocks[i]), 0});
  // And the same content under another type, which is another content.
  anchors.push_back(Anchor{"other-type", "dialogue", std::nullopt, block_text_hash(blocks[0]), 0});
  const std::vector<std::string> got = ids_of(assign_block_ids(blocks, anchors));
  ASSERT_EQ(got.size(), blocks.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "own-" + std::to_string(i));
}

// The rule the index implements, walked the slow way: each block takes the first unused anchor
// of its content in list order; then each block left takes the first unused anchor of its
// position; then a fresh id (none when there are no anchors at all).
std::vector<std::string> ids_by_walking(const std::vector<Block>& blocks, const std::vector<Anchor>& anchors) {
  auto same_content = [](const Block& b, const Anchor& a) {
    std::optional<std::string> character;
    if (b.character && !trim(*b.character).empty()) character = std::string(trim(*b.character));
    return a.type == b.type && a.character == character && a.text_hash == block_text_hash(b);
  };
  std::vector<bool> used(anchors.size(), false);
  std::vector<std::string> ids(blocks.size());
  for (size_t b = 0; b < blocks.size(); ++b)
    for (size_t a = 0; a < anchors.size(); ++a)
      if (!used[a] && same_content(blocks[b], anchors[a])) {
        used[a] = true;
        ids[b] = anchors[a].id;
        break;
      }
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (!ids[b].empty()) continue;
    for (size_t a = 0; a < anchors.size() && ids[b].empty(); ++a)
      if (!used[a] && anchors[a].ordinal == static_cast<double>(b + 1)) {
        used[a] = true;
        ids[b] = anchors[a].id;
      }
    if (ids[b].empty()) ids[b] = anchors.empty() ? blocks[b].id : "new";
  }
  return ids;
}

// Scripts edited at random against the anchors of an earlier version (same beginnings, twins,
// moved, changed, inserted and removed blocks, stray ordinals and characters): the ids are the rule's, also
// where the blocks begin as the anchors do and the rest is matched through the index.
TEST(AudiobookScriptText, BlockIdsFollowTheRuleOnEditedScripts) {
  std::mt19937 random(97);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const std::vector<std::string> texts{"one", "two", "three", "Yes.", "Yes."};
  const std::vector<std::string> tags{"[A] ", "[B] ", "[NARRATOR] ", "[SFX] ", "[ A ] "};
  auto line = [&] { return tags[pick(tags.size())] + texts[pick(texts.size())] + " " + std::to_string(pick(3)); };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> before;
    for (size_t i = 0, n = 1 + pick(12); i < n; ++i) before.push_back(line());
    auto join = [](const std::vector<std::string>& lines) {
      std::string text;
      for (const std::string& l : lines) text += l + "\n";
      return text;
    };
    std::vector<Block> first = assign_block_ids(parse_script_blocks(join(before)), {});
    Registry registry;
    collect_block_entries(registry, "s", first);
    std::vector<Anchor> anchors = registry.docs["s"].blocks;
    // Entries edited by hand: an ordinal that is no position, a character that is not the one
    // the fingerprint was taken with.
    for (Anchor& a : anchors) {
      if (pick(8) == 0) a.ordinal = static_cast<double>(pick(anchors.size() + 2)) + (pick(4) == 0 ? 0.5 : 0.0);
      if (pick(10) == 0) a.character = pick(2) == 0 ? std::nullopt : std::optional<std::string>("B");
    }
    std::vector<std::string> after = before;
    for (size_t edits = pick(4); edits > 0; --edits) {
      size_t at = pick(after.size() + 1);
      switch (pick(4)) {
        case 0: after.insert(after.begin() + static_cast<ptrdiff_t>(at), line()); break;
        case 1: if (at < after.size()) after.erase(after.begin() + static_cast<ptrdiff_t>(at)); break;
        case 2: if (at < after.size()) after[at] = line(); break;
        default: if (at + 1 < after.size()) std::swap(after[at], after[at + 1]);
      }
    }
    std::vector<Block> blocks = parse_script_blocks(join(after));
    std::vector<std::string> expected = ids_by_walking(blocks, anchors);
    std::vector<TextHash> hashes;
    std::vector<std::string> got = ids_of(assign_block_ids(blocks, anchors, &hashes));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (expected[i] == "new")
        EXPECT_TRUE(got[i].starts_with("script-block-")) << join(before) << "->\n" << join(after) << i;
      else
        EXPECT_EQ(got[i], expected[i]) << join(before) << "->\n" << join(after) << i;
    }
    ASSERT_EQ(hashes.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(hashes[i].view(), block_text_hash(blocks[i]));
    // Blocks that took their ids in place: the ordinals alone tell whether the entries as
    // edited by hand are current, as the whole comparison does.
    bool in_place = false;
    std::vector<Block> taken = assign_block_ids_by(blocks, anchors, hashes, &in_place);
    if (in_place) {
      Registry stored;
      stored.docs["s"].blocks = anchors;
      EXPECT_EQ(entries_in_place(anchors), block_entries_current(stored, "s", taken, &hashes))
          << join(before) << "->\n" << join(after);
    }
  }
}

// Whether the blocks took every anchor in place, and then whether the entries are current.
// Each case: the script read again, what was done to the stored entries, and the answers.
TEST(AudiobookScriptText, BlocksTakenInPlaceTellCurrentEntriesByTheirOrdinals) {
  const std::string script = "[A] one\n[B] two\n[NARRATOR] three\n[A] one";
  struct Case {
    const char* name;
    std::string text;
    void (*edit)(std::vector<Anchor>&);
    bool in_place;
    bool current;
  };
  const std::vector<Case> cases{
      {"read again", script, [](std::vector<Anchor>&) {}, true, true},
      {"an ordinal edited", script, [](std::vector<Anchor>& a) { a[2].ordinal = 7; }, true, false},
      {"two ordinals swapped", script, [](std::vector<Anchor>& a) { std::swap(a[0].ordinal, a[1].ordinal); }, true,
       false},
      {"a character edited", script, [](std::vector<Anchor>& a) { a[1].character = "C"; }, false, false},
      {"a fingerprint edited", script, [](std::vector<Anchor>& a) { a[3].text_hash = a[1].text_hash; }, false, false},
      {"a block added", script + "\n[B] four", [](std::vector<Anchor>&) {}, false, false},
      {"a block removed", "[A] one\n[B] two\n[NARRATOR] three", [](std::vector<Anchor>&) {}, false, false},
      {"a block changed", "[A] one\n[B] two!\n[NARRATOR] three\n[A] one", [](std::vector<Anchor>&) {}, false, false},
      {"no entries, no blocks", "", [](std::vector<Anchor>& a) { a.clear(); }, true, true},
  };
  for (const Case& c : cases) {
    Registry registry;
    collect_block_entries(registry, "s", assign_block_ids(parse_script_blocks(script), {}));
    std::vector<Anchor>& anchors = registry.docs["s"].blocks;
    c.edit(anchors);
    std::vector<TextHash> hashes;
    std::vector<Block> parsed = parse_script_blocks(c.text);
    for (const Block& b : parsed) hashes.push_back(block_text_digest(b));
    bool in_place = !c.in_place;
    std::vector<Block> blocks = assign_block_ids_by(parsed, anchors, hashes, &in_place);
    EXPECT_EQ(in_place, c.in_place) << c.name;
    EXPECT_EQ(block_entries_current(registry, "s", blocks, &hashes), c.current) << c.name;
    if (in_place) {
      EXPECT_EQ(entries_in_place(anchors), c.current) << c.name;
    }
  }
}

// The parse of an edited script taken from the parse before the edit is the parse of the
// edited script, block for block (all but the ids of the blocks taken over), and where each
// block begins. Each case: the script before, the script after (none: the layout or the front
// matter differs, and the parse is not taken).
void expect_reparsed_as_parsed(const std::string& before, const std::string& after, const std::string& name) {
  const ScriptParse parsed_before = parse_script(before);
  std::vector<size_t> ends_before;
  const std::string rendered_before = render_script_text("Night", parsed_before.blocks, ends_before);
  ScriptSplice splice;
  std::optional<ScriptParse> reparsed = reparse_script(after, before, ScriptParse(parsed_before), &splice);
  const ScriptParse fresh = parse_script(after);
  if (!reparsed) {
    // Not taken: only when the edited script is not in the tagged layout, or its front matter
    // ends elsewhere.
    const ScriptParse old = parse_script(before);
    EXPECT_TRUE(!fresh.tagged || !old.tagged || fresh.body != old.body) << name;
    return;
  }
  EXPECT_TRUE(reparsed->tagged) << name;
  EXPECT_EQ(reparsed->body, fresh.body) << name;
  EXPECT_EQ(reparsed->starts, fresh.starts) << name;
  EXPECT_EQ(reparsed->begun_by_role, fresh.begun_by_role) << name;
  ASSERT_EQ(reparsed->blocks.size(), fresh.blocks.size()) << name;
  for (size_t i = 0; i < fresh.blocks.size(); ++i) {
    Block got = reparsed->blocks[i];
    got.id = fresh.blocks[i].id;
    EXPECT_EQ(got, fresh.blocks[i]) << name << " block " << i;
  }
  // The rendering taken from the one before is the rendering of the blocks.
  std::vector<size_t> ends, ends_again;
  const std::string rendered = render_script_text("Night", fresh.blocks, ends);
  EXPECT_EQ(rerender_script_text("Night", reparsed->blocks, rendered_before, ends_before, splice, ends_again), rendered)
      << name;
  EXPECT_EQ(ends_again, ends) << name;
}

TEST(AudiobookScriptText, AnEditedScriptIsReparsedAsItIsParsed) {
  const std::string script = "# Night\n\n[Anna] One.\ngoes on\n\n[SFX|ECHO] Door\n# Part two\nplain line\n\n[BOB] Two.";
  struct Case {
    const char* name;
    std::string before, after;
  };
  const std::vector<Case> cases{
      {"one letter", script, "# Night\n\n[Anna] One.\ngoes on\n\n[SFX|ECHO] Dour\n# Part two\nplain line\n\n[BOB] Two."},
      {"a role line becomes a line going on", script,
       "# Night\n\n[Anna] One.\ngoes on\n\nSFX Door\n# Part two\nplain line\n\n[BOB] Two."},
      {"a line going on becomes a role line", script,
       "# Night\n\n[Anna] One.\n[Carl] goes on\n\n[SFX|ECHO] Door\n# Part two\nplain line\n\n[BOB] Two."},
      {"a heading dropped before a plain line", script,
       "# Night\n\n[Anna] One.\ngoes on\n\n[SFX|ECHO] Door\nplain line\n\n[BOB] Two."},
      {"a heading put before a role line", script,
       "# Night\n\n[Anna] One.\ngoes on\n\n# New\n[SFX|ECHO] Door\n# Part two\nplain line\n\n[BOB] Two."},
      {"the title changed", script, "# Day\n\n[Anna] One.\ngoes on\n\n[SFX|ECHO] Door\n# Part two\nplain line\n\n[BOB] Two."},
      {"the first block changed", script,
       "# Night\n\n[Anne] One.\ngoes on\n\n[SFX|ECHO] Door\n# Part two\nplain line\n\n[BOB] Two."},
      {"the last block changed", script, script + " And three."},
      {"a block appended", script, script + "\n\n[Anna] Three."},
      {"lines joined across a block", script, "# Night\n\n[Anna] One.\ngoes on [SFX|ECHO] Door\n# Part two\nplain line\n\n[BOB] Two."},
      {"a block split in two", script,
       "# Night\n\n[Anna] One.\ngoes on\n\n[SFX|ECHO] Do\n[SFX] or\n# Part two\nplain line\n\n[BOB] Two."},
      {"repeated lines, one dropped", "[A] x\n[A] x\n[A] x\n[A] x", "[A] x\n[A] x\n[A] x"},
      {"repeated lines, one added", "[A] x\n\n[A] x\n\n[A] x", "[A] x\n\n[A] x\n\n[A] x\n\n[A] x"},
      {"every role line gone", "plain\n[A] x\nmore", "plain\nA x\nmore"},
      {"the first role line made", "plain\nA x\nmore", "plain\n[A] x\nmore"},
      {"front matter grown", "---\nk: v\n---\n[A] x\n[B] y", "---\nk: vv\n---\n[A] x\n[B] y"},
      {"front matter of the same length", "---\nk: v\n---\n[A] x\n[B] y", "---\nk: w\n---\n[A] x\n[B] y"},
      {"front matter made", "--\nk: v\n---\n[A] x\n[B] y", "---\nk: v\n---\n[A] x\n[B] y"},
      {"white space and a byte order mark", "[A] x\n \xEF\xBB\xBF[B] y\n\t\n[C] z", "[A] x\n \xEF\xBB\xBF[B] y!\n\t\n[C] z"},
      {"a line feed dropped at the end", "[A] x\n[B] y\n", "[A] x\n[B] y"},
      {"nothing left", "[A] x", ""},
  };
  for (const Case& c : cases) expect_reparsed_as_parsed(c.before, c.after, c.name);

  // Random scripts and random edits of lines and of single bytes.
  std::mt19937 random(41);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const std::vector<std::string> lines{"[A] one", "[B|ECHO] two", "[NARRATOR] Yes.", "goes on", "", "", "# Head",
                                       "  [ A ]  spaced ", "C: said", "[x]", "---", "\xEF\xBC\x9A"};
  const std::string bytes = "[]#\n x|-:";
  for (int round = 0; round < 3000; ++round) {
    std::string before;
    for (size_t i = 0, n = pick(14); i < n; ++i) before += lines[pick(lines.size())] + (pick(3) == 0 ? "\n\n" : "\n");
    std::string after = before;
    for (size_t edits = 1 + pick(3); edits > 0; --edits) {
      const size_t at = pick(after.size() + 1);
      switch (pick(3)) {
        case 0: after.insert(at, lines[pick(lines.size())] + "\n"); break;
        case 1: if (at < after.size()) after.erase(at, 1 + pick(6)); break;
        default: after.insert(at, 1, bytes[pick(bytes.size())]);
      }
    }
    expect_reparsed_as_parsed(before, after, before + "\n->\n" + after);
    if (HasFailure()) break;
  }
}

// A registry in its normal form is read in one pass; it must be the registry the lenient read
// gives, with nothing to rewrite. Any other text is left to the lenient read.
TEST(AudiobookScriptText, NormalFormRegistryReadsAsTheLenientRead) {
  const std::string hash = sha256_hex("x"), upper = [&] {
    std::string h = hash;
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  auto anchor = [](std::string id, std::string type, std::optional<std::string> character, std::string text_hash,
                   double ordinal) { return Anchor{std::move(id), std::move(type), std::move(character), std::move(text_hash), ordinal}; };
  Registry many;
  for (int i = 0; i < 12000; ++i)
    many.docs["s"].blocks.push_back(anchor("script-line-" + std::to_string(i), "narration", "NARRATOR", hash, i + 1));
  many.docs["s"].updated_at = 1798485067506;
  many.docs["t"].updated_at = 0;
  Registry named;
  named.docs["\xC3\xA9t\xC3\xA9"].blocks = {anchor("b", "dialogue", "J\xC3\x89R\xC3\x94ME", upper, 3),
                                          anchor("a", "sfx", std::nullopt, hash, 9007199254740991.0)};
  named.docs["a"].blocks = {anchor("z", "music", "", hash, 1)};
  Registry escaped;
  escaped.docs["s"].blocks = {anchor("b1", "dialogue", "\"Q\" \\", hash, 1)};
  struct Case {
    std::string name, text;
    bool read_in_one_pass;
  };
  std::vector<Case> cases;
  for (const auto& [name, registry] : std::vector<std::pair<std::string, Registry>>{
           {"empty", Registry{}}, {"many", many}, {"named", named}}) {
    std::string text = *audio_blocks::write_pretty_json(registry);
    cases.push_back({name, text, true});
    cases.push_back({name + " with the repair's line feed", text + "\n", true});
    cases.push_back({name + " with two line feeds", text + "\n\n", false});
    cases.push_back({name + " after a byte-order mark", "\xEF\xBB\xBF" + text, false});
    cases.push_back({name + " in compact form", json::to_string(registry_json_value(registry)), false});
  }
  const std::string text = *audio_blocks::write_pretty_json(named);
  auto replaced = [&](std::string from, std::string to) {
    std::string out = text;
    size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return out.replace(at, from.size(), to);
  };
  const std::string pair = *audio_blocks::write_pretty_json([&] {
    Registry r;
    r.docs["s"].blocks = {anchor("b", "sfx", std::nullopt, hash, 1), anchor("a", "sfx", std::nullopt, hash, 2)};
    return r;
  }());
  auto in_pair = [&](std::string from, std::string to) {
    std::string out = pair;
    return out.replace(out.find(from), from.size(), to);
  };
  cases.insert(cases.end(), {
      {"escaped character", *audio_blocks::write_pretty_json(escaped), false},
      {"an ordinal without its fraction", replaced("\"ordinal\": 3.0", "\"ordinal\": 3"), false},
      {"an ordinal of zero", replaced("\"ordinal\": 3.0", "\"ordinal\": 0.0"), false},
      {"an ordinal with a leading zero", replaced("\"ordinal\": 3.0", "\"ordinal\": 03.0"), false},
      {"an ordinal beyond 2^53 - 1", replaced("9007199254740991.0", "9007199254740992.0"), false},
      {"a fractional ordinal", replaced("\"ordinal\": 3.0", "\"ordinal\": 3.5"), false},
      {"an unknown type", replaced("\"music\"", "\"Music\""), false},
      {"a short fingerprint", replaced(upper, upper.substr(1)), false},
      {"an empty id", replaced("\"id\": \"z\"", "\"id\": \"\""), false},
      {"a member more", replaced("\"ordinal\": 1.0", "\"ordinal\": 1.0,\n          \"x\": 1.0"), false},
      {"another spacing", replaced("\"id\": \"z\"", "\"id\":\"z\""), false},
      {"a control character", replaced("\"id\": \"z\"", "\"id\": \"z\x01\""), false},
      {"bytes that are not UTF-8", replaced("\"id\": \"z\"", "\"id\": \"z\xFF\""), false},
      {"scripts out of order", replaced("\"a\": {", "\"\xC3\xB0\": {"), false},
      {"a script twice", replaced("\"a\": {", "\"\xC3\xA9t\xC3\xA9\": {"), false},
      {"ids out of order", pair, true},
      {"an id twice", in_pair("\"id\": \"a\"", "\"id\": \"b\""), false},
      {"a cut text", text.substr(0, text.size() - 2), false},
  });
  for (const Case& c : cases) {
    std::optional<Registry> fast = registry_from_canonical_text(c.text);
    EXPECT_EQ(fast.has_value(), c.read_in_one_pass) << c.name;
    if (!fast) continue;
    Registry lenient = registry_from_bytes(c.text);
    EXPECT_TRUE(*fast == lenient) << c.name;
    std::string again = *audio_blocks::write_pretty_json(lenient);
    EXPECT_TRUE(c.text == again || c.text == again + "\n") << c.name;
  }
}

// A registry kept as a save staged it stands for the file's bytes only when reading those bytes
// gives it back as it is: told without the read, it must agree with the read.
TEST(AudiobookScriptText, RegistryReadsBackAsStaged) {
  const std::string hash = sha256_hex("x");
  auto with = [&](auto change) {
    Registry r;
    r.docs["s"].updated_at = 1798485067506;
    r.docs["s"].blocks = {Anchor{"b1", "dialogue", "ANNA", hash, 1}, Anchor{"b2", "sfx", std::nullopt, hash, 2}};
    change(r, r.docs["s"].blocks[0]);
    return r;
  };
  struct Case {
    std::string name;
    Registry registry;
    bool reads_back;
  };
  const std::vector<Case> cases = {
      {"as written", with([](Registry&, Anchor&) {}), true},
      {"no scripts", Registry{}, true},
      {"an empty character", with([](Registry&, Anchor& a) { a.character = ""; }), true},
      {"escaped bytes", with([](Registry&, Anchor& a) { a.id = "b\\q";
         a.character = "\"Q\"\x01"; }), true},
      {"a fingerprint in capitals", with([](Registry&, Anchor& a) {
         for (char& ch : a.text_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }), true},
      {"an id twice", with([](Registry&, Anchor& a) { a.id = "b2"; }), false},
      {"an empty id", with([](Registry&, Anchor& a) { a.id.clear(); }), false},
      {"an id too long", with([](Registry&, Anchor& a) { a.id.assign(201, 'i'); }), false},
      {"an unknown type", with([](Registry&, Anchor& a) { a.type = "Music"; }), false},
      {"a short fingerprint", with([](Registry&, Anchor& a) { a.text_hash.pop_back(); }), false},
      {"an ordinal of zero", with([](Registry&, Anchor& a) { a.ordinal = 0; }), false},
      {"a fractional ordinal", with([](Registry&, Anchor& a) { a.ordinal = 1.5; }), false},
      {"an ordinal beyond 2^53 - 1", with([](Registry&, Anchor& a) { a.ordinal = 9007199254740992.0; }), false},
      {"a time below zero", with([](Registry& r, Anchor&) { r.docs["s"].updated_at = -1; }), false},
      {"a time that is no number", with([](Registry& r, Anchor&) { r.docs["s"].updated_at = std::nan(""); }), false},
      {"a character not UTF-8", with([](Registry&, Anchor& a) { a.character = "BAD\xFF"; }), false},
      {"an id not UTF-8", with([](Registry&, Anchor& a) { a.id = "b\xC3"; }), false},
      {"a script id not UTF-8", with([](Registry& r, Anchor&) { r.docs["\xFF"] = r.docs["s"]; }), false},
      {"an empty script id", with([](Registry& r, Anchor&) { r.docs[""] = {}; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry_reads_back(c.registry), c.reads_back);
    const std::string text = *audio_blocks::write_pretty_json(c.registry);
    EXPECT_EQ(registry_from_bytes(text) == c.registry, c.reads_back);
    // The one-pass read may leave a text to the lenient read; what it reads must be the same.
    if (auto fast = registry_from_canonical_text(text)) {
      EXPECT_EQ(*fast == c.registry, c.reads_back);
    }
  }
}

TEST(AudiobookScriptText, VoicePatterns) {
  EXPECT_TRUE(matches_voice_id("123e4567-E89B-42d3-a456-426614174000"));
  EXPECT_TRUE(matches_voice_id("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(matches_voice_id("123e4567-e89b-02d3-a456-426614174000"));
  EXPECT_FALSE(matches_voice_id("123e4567-e89b-42d3-c456-426614174000"));
  EXPECT_FALSE(matches_voice_id("123e4567-e89b-42d3-a456-426614174000\n"));
  EXPECT_TRUE(matches_voice_locale("en-US"));
  EXPECT_TRUE(matches_voice_locale("zh-Hant-TW"));
  EXPECT_FALSE(matches_voice_locale("EN"));
  EXPECT_FALSE(matches_voice_locale("en-"));
}

}  // namespace
}  // namespace data::audio

namespace data::audio {
namespace {

// The identified reply as the tree of summarize_speech_parts writes it, with the stored text's
// hash: the bytes the reply writer must give.
std::string tree_reply(const Summary& summary, std::string_view text, std::string_view stored,
                       const std::vector<Block>& blocks) {
  json::Value tree = summarize_speech_parts(summary, text, blocks);
  tree.as_object()->insert("contentHash", json::Value(sha256_tagged_hex(stored)));
  return tree.dump();
}

TEST(AudiobookScriptReply, WrittenAsTheTreeIsWritten) {
  Summary summary{"doc-1", "Nuit \xC3\xA9t\xC3\xA9 \"one\"", "Nuit.md", "audiobooks/Nuit.md", "ch-\xE6\x97\xA5",
                  std::nullopt, 1700000000123.0, 0.5};
  const std::string cut_long = [] {
    std::string out;
    for (int i = 0; i < 40; ++i) out += "A sentence of the long block, number " + std::to_string(i) + ". ";
    return out;
  }();
  const std::string shared_long(70 * 1024, 'x');  // held shared in the tree
  const std::vector<Block> varied = {
      {"script-block-1", "dialogue", "ANNA", {}, "Caf\xC3\xA9 \"quoted\" back\\slash\ttab\nline \x01 \x7f"},
      {"b-\xF0\x9F\x93\x96", "narration", std::nullopt, {}, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x80\x82"},
      {"b3", "sfx", "SFX", {"ECHO", "R\xC3\x89VERB"}, "Door"},
      {"b4", "music", "MUSIC", {}, ""},
      {"b5", "dialogue", "", {}, ""},
      {"b6", "narration", "NARRATOR", {"RAIN"}, "   \n  "},
      {"b7", "dialogue", "BAD\xFF", {"\xC3"}, "torn \xE6\x97 and \xFF\xFE bytes"},
      {"b8", "narration", "NARRATOR", {}, cut_long},
      {"b9", "narration", "NARRATOR", {}, shared_long},
  };
  std::vector<Block> many;
  for (size_t i = 0; i < 9000; ++i) {
    Block b = varied[i % varied.size()];
    if (b.text.size() < 1000) b.text += " " + std::to_string(i);
    b.id += "-" + std::to_string(i);
    many.push_back(std::move(b));
  }
  struct Case {
    std::string name;
    std::vector<Block> blocks;
  };
  // A block whose fingerprint makes its text outgrow the room it had (the text's length then
  // must be the one written, whatever room it is given).
  const std::vector<Block> short_one = {{"new", "narration", "NARRATOR", {}, "Yes."}};
  const std::vector<Case> cases = {
      {"no blocks", {}}, {"varied", varied}, {"a short block", short_one}, {"many, in pieces", many}};
  const std::string text = "# Nuit\n\n[ANNA] Caf\xC3\xA9 \"quoted\"\n\n\xFF";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_identified_reply(summary, text, "stored \xC3\xA9", c.blocks),
              tree_reply(summary, text, "stored \xC3\xA9", c.blocks));
  }
}

// A script read after an edit takes each unchanged block's prints and written bytes from the
// script read before it: the prints must be those taken fresh, and the reply the tree's, for
// edits that move, repeat, drop or change blocks in any one field, and for blocks whose
// content is unchanged but whose id is not.
TEST(AudiobookScriptReply, AfterAnEditAsIfTakenFresh) {
  Summary summary{"doc-1", "Nuit", "Nuit.md", "audiobooks/Nuit.md", std::nullopt, std::nullopt, 1, 2};
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "A sentence of the long block, number " + std::to_string(i) + ". ";
  std::vector<Block> first;
  for (size_t i = 0; i < 120; ++i) {
    Block b{"id-" + std::to_string(i), i % 5 == 0 ? "dialogue" : "narration", i % 5 == 0 ? "ANNA" : "NARRATOR",
            {}, "Line " + std::to_string(i) + "."};
    if (i % 9 == 0) b.text = "Yes.";
    if (i == 7) b.text = long_text;
    if (i == 11) b = {"id-11", "sfx", "SFX", {"ECHO"}, "Door"};
    if (i == 12) b = {"id-12", "music", "MUSIC", {}, ""};
    first.push_back(std::move(b));
  }
  auto edited = [&](auto change) {
    std::vector<Block> blocks = first;
    change(blocks);
    return blocks;
  };
  struct Case {
    std::string name;
    std::vector<Block> blocks;
  };
  const std::vector<Case> cases = {
      {"unchanged", first},
      {"one text changed", edited([](std::vector<Block>& b) { b[40].text += "!"; })},
      {"the long text cut otherwise", edited([](std::vector<Block>& b) { b[7].text.insert(100, ". "); })},
      {"a speaker changed alone", edited([](std::vector<Block>& b) { b[5].character = "BOB"; })},
      {"a speaker dropped", edited([](std::vector<Block>& b) { b[5].character.reset(); })},
      {"an effect changed alone", edited([](std::vector<Block>& b) { b[11].effects = {"RAIN"}; })},
      {"an effect more", edited([](std::vector<Block>& b) { b[11].effects.push_back("ECHO"); })},
      {"a type changed alone", edited([](std::vector<Block>& b) { b[3].type = "action"; })},
      {"a text moved into the speaker", edited([](std::vector<Block>& b) {
         b[3].character = "NARRATORL";
         b[3].text = "ine 3.";
       })},
      {"two blocks swapped", edited([](std::vector<Block>& b) { std::swap(b[20], b[90]); })},
      {"a block dropped", edited([](std::vector<Block>& b) { b.erase(b.begin() + 30); })},
      {"a block first", edited([](std::vector<Block>& b) {
         b.insert(b.begin(), Block{"new", "narration", "NARRATOR", {}, "Yes."});
       })},
      {"a repeated block's id changed", edited([](std::vector<Block>& b) { b[18].id = "id-other"; })},
      {"every id changed", edited([](std::vector<Block>& b) {
         for (Block& block : b) block.id += "-2";
       })},
      {"no blocks", {}},
  };
  const std::string text = "# Nuit";
  auto stored = [](const std::vector<Block>& blocks) { return "stored " + std::to_string(blocks.size()); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const ScriptPrints> before = take_script_prints(stored(first), first);
    EXPECT_EQ(write_identified_reply(summary, text, first, *before), tree_reply(summary, text, stored(first), first));
    std::shared_ptr<const ScriptPrints> after = take_script_prints(stored(c.blocks), c.blocks, before.get());
    std::shared_ptr<const ScriptPrints> fresh = take_script_prints(stored(c.blocks), c.blocks);
    ASSERT_EQ(after->content.size(), fresh->content.size());
    for (size_t i = 0; i < fresh->content.size(); ++i)
      EXPECT_EQ(after->content[i].view(), fresh->content[i].view()) << i;
    EXPECT_EQ(after->parts, fresh->parts);
    EXPECT_EQ(after->first_part, fresh->first_part);
    EXPECT_EQ(after->keys, fresh->keys);
    const std::string expected = tree_reply(summary, text, stored(c.blocks), c.blocks);
    EXPECT_EQ(write_identified_reply(summary, text, c.blocks, *after), expected);
    // Written again from its own kept blocks.
    EXPECT_EQ(write_identified_reply(summary, text, c.blocks, *after), expected);
  }
}

}  // namespace
}  // namespace data::audio
