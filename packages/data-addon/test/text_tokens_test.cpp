#include "tokens/text_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tt = data::text_tokens;
using Ids = std::vector<std::uint32_t>;

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t w = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(w >> (6 * k)) & 63]);
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t w = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[w >> 18], kAlphabet[(w >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t w = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[w >> 18], kAlphabet[(w >> 12) & 63], kAlphabet[(w >> 6) & 63], '='};
  }
  return out;
}

// Rank table text for the 256 single bytes (ranks 0..255) plus the given merged tokens.
std::string byte_table(const std::vector<std::string>& merged = {}) {
  std::string text;
  for (int b = 0; b < 256; ++b) text += base64(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
  for (std::size_t i = 0; i < merged.size(); ++i) text += base64(merged[i]) + " " + std::to_string(256 + i) + "\n";
  return text;
}

const tt::BpeTokenCounter& shared() {
  auto counter = tt::text_token_counter_unavailable_error();
  EXPECT_TRUE(counter.has_value());
  return **counter;
}

}  // namespace

TEST(TextTokensShared, MatchesReferenceIds) {
  // Ids produced by the reference tokenizer (tiktoken, o200k_base, ordinary encoding).
  const std::vector<std::pair<std::string, Ids>> cases = {
      {"Hello, world!", {13225, 11, 2375, 0}},
      {"  indented\n\n\tcode();", {220, 1383, 23537, 279, 86873, 4177}},
      {"夜が明けると、港の霧", {10267, 6632, 11071, 15707, 6996, 5330, 1395, 10603, 3385, 3250, 100}},
      {"👨‍👩‍👧‍👦", {28823, 101, 2524, 28823, 102, 2524, 28823, 100, 2524, 28823, 99}},
      {"I'll they're WE'VE", {67504, 18940, 26919, 6, 19511}},
      {"12345678", {7633, 19354, 4388}},
      {"<|endoftext|>", {27, 91, 419, 1440, 919, 91, 29}},
      {"naïve café", {1503, 9954, 737, 30469}},
  };
  for (const auto& [text, ids] : cases) {
    SCOPED_TRACE(text);
    auto encoded = tt::encode_text_tokens(text);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, ids);
    auto count = tt::count_text_tokens(text);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, ids.size());
    auto decoded = tt::decode_text_tokens(ids);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, text);
  }
}

TEST(TextTokensShared, EmptyInputs) {
  EXPECT_EQ(tt::count_text_tokens("").value(), 0u);
  EXPECT_TRUE(tt::encode_text_tokens("").value().empty());
  EXPECT_EQ(tt::decode_text_tokens({}).value(), "");
}

TEST(TextTokensShared, DecodesSpecialTokensAndRefusesUnknownIds) {
  EXPECT_EQ(tt::decode_text_tokens(Ids{tt::kEndOfTextRank}).value(), "<|endoftext|>");
  EXPECT_EQ(tt::decode_text_tokens(Ids{13225, tt::kEndOfPromptRank}).value(), "Hello<|endofprompt|>");
  for (const std::uint32_t id : {199'998u, 200'000u, 4'294'967'295u}) {
    auto decoded = tt::decode_text_tokens(Ids{13225, id});
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().error_code, "text_tokens_invalid");
    ASSERT_TRUE(decoded.error().message.has_value());
    EXPECT_NE(decoded.error().message->find(std::to_string(id)), std::string::npos);
  }
}

TEST(TextTokensShared, SpecialTextIsOrdinaryButCountsOnceWithSpecialsAllowed) {
  EXPECT_GT(tt::count_text_tokens("<|endoftext|>").value(), 1u);
  EXPECT_EQ(shared().count("<|endoftext|>"), 1u);
  EXPECT_EQ(shared().count("Hello<|endoftext|><|endofprompt|>"), 3u);
}

TEST(TextTokensShared, RoundTripsLongRunsAndSplitCharacters) {
  std::string text = std::string(100'000, 'x') + std::string(5000, ' ') + "end\n" + std::string(3000, '\n');
  for (int i = 0; i < 2000; ++i) text += "語";
  auto ids = tt::encode_text_tokens(text).value();
  EXPECT_EQ(tt::decode_text_tokens(ids).value(), text);
  EXPECT_EQ(tt::count_text_tokens(text).value(), ids.size());
  // Ids that end inside a multi-byte character decode to the bytes as they are.
  const std::string boy = "👦";
  auto ids_of_boy = tt::encode_text_tokens(boy).value();
  ASSERT_GT(ids_of_boy.size(), 1u);
  const std::string head = tt::decode_text_tokens(Ids{ids_of_boy.front()}).value();
  EXPECT_LT(head.size(), boy.size());
  EXPECT_EQ(head, boy.substr(0, head.size()));
}

TEST(TextTokensShared, InvalidUtf8NeverFailsAndValidTextAroundItEncodes) {
  const std::string text = std::string("ok \xff\xfe bad \xe2\x82 end");
  auto ids = tt::encode_text_tokens(text).value();
  auto decoded = tt::decode_text_tokens(ids).value();
  EXPECT_NE(decoded.find("ok"), std::string::npos);
  EXPECT_NE(decoded.find("end"), std::string::npos);
}

void race_first_use() {
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  std::vector<const tt::BpeTokenCounter*> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto counter = tt::text_token_counter_unavailable_error();
      seen[t] = counter ? *counter : nullptr;
      // "Hello, world! " then one digit token: 15 is the id of "0", the digits follow it.
      for (int i = 0; i < 50; ++i)
        if (tt::encode_text_tokens("Hello, world! " + std::to_string(t)) != Ids{13225, 11, 2375, 0, 220, 15u + t}) ++mismatches;
    });
  }
  for (auto& thread : threads) thread.join();
  const bool same = seen[0] != nullptr && std::all_of(seen.begin(), seen.end(), [&](auto* p) { return p == seen[0]; });
  std::exit(mismatches.load() == 0 && same ? 0 : 1);
}

TEST(TextTokensShared, ConcurrentFirstUseSharesOneCounter) {
  // A fresh process, so that the threads really race for the first build.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(race_first_use(), testing::ExitedWithCode(0), "");
}

TEST(TextTokensShared, BuildFailsOnAnIncompleteOrAlteredTable) {
  const std::string table(tt::detail::o200k_base_table_text());
  ASSERT_TRUE(tt::detail::build_o200k_base_counter(table).has_value());

  const auto expect_unavailable = [](const std::string& altered, const std::string& reason) {
    auto counter = tt::detail::build_o200k_base_counter(altered);
    ASSERT_FALSE(counter.has_value());
    EXPECT_EQ(counter.error().error_code, "text_token_counter_unavailable");
    ASSERT_TRUE(counter.error().message.has_value());
    EXPECT_NE(counter.error().message->find(reason), std::string::npos) << *counter.error().message;
  };
  // Drop the line of rank 5.
  const std::size_t line5 = table.find(" 5\n");
  ASSERT_NE(line5, std::string::npos);
  const std::size_t start5 = table.rfind('\n', line5) + 1;
  expect_unavailable(table.substr(0, start5) + table.substr(line5 + 3), "missing rank 5");
  // An extra rank past the last.
  expect_unavailable(table + "/////w== 199998\n", "unexpected rank 199998");
  // A line broken in the middle.
  expect_unavailable(table.substr(0, 10) + "\n" + table.substr(10), "malformed");
}

TEST(RankTable, ParsesTheTextFormat) {
  auto entries = tt::parse_rank_table("YQ== 7\r\nYmM= +8\nAA== 4294967295\n");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].bytes, "a");
  EXPECT_EQ((*entries)[0].rank, 7u);
  EXPECT_EQ((*entries)[1].bytes, "bc");
  EXPECT_EQ((*entries)[1].rank, 8u);
  EXPECT_EQ((*entries)[2].bytes, std::string(1, '\0'));
  EXPECT_EQ((*entries)[2].rank, 4294967295u);
  EXPECT_TRUE(tt::parse_rank_table("").value().empty());
  EXPECT_EQ(tt::parse_rank_table("YQ== 1").value().size(), 1u);  // no final LF
}

TEST(RankTable, RefusesMalformedTables) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no space", "YQ==\n"},
      {"empty line", "YQ== 1\n\nYg== 2\n"},
      {"bad base64 character", "Y!== 1\n"},
      {"base64 length", "YQ= 1\n"},
      {"base64 missing padding", "YQ 1\n"},
      {"base64 padding inside", "YQ==YQ== 1\n"},
      {"base64 non-zero trailing bits", "YR== 1\n"},
      {"empty rank", "YQ== \n"},
      {"plus alone", "YQ== +\n"},
      {"minus alone", "YQ== -\n"},
      {"negative rank", "YQ== -1\n"},
      {"letter in rank", "YQ== 1a\n"},
      {"rank above u32", "YQ== 4294967296\n"},
      {"second space", "YQ== 1 2\n"},
      {"CR without LF", "YQ== 1\r"},
      {"same rank twice", "YQ== 1\nYg== 1\n"},
      {"same bytes twice", "YQ== 1\nYQ== 2\n"},
  };
  for (const auto& [name, table] : cases) {
    SCOPED_TRACE(name);
    auto counter = tt::BpeTokenCounter::from_rank_table(table, {}, R"(\S+|\s+)");
    ASSERT_FALSE(counter.has_value());
    EXPECT_EQ(counter.error().error_code, "local_token_counter_invalid");
  }
}

TEST(BpeTokenCounter, RefusesBadPatternAndCountsWithSpecials) {
  auto bad = tt::BpeTokenCounter::from_rank_table(byte_table(), {}, "(unclosed");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().error_code, "local_token_counter_invalid");

  auto counter = tt::BpeTokenCounter::from_rank_table(byte_table({"ab", "abab"}), {{"<|x|>", 900}, {"<|x|>y", 901}},
                                                      R"(\S+|\s+)");
  ASSERT_TRUE(counter.has_value());
  EXPECT_EQ(counter->count_ordinary("abab"), 1u);
  EXPECT_EQ(counter->count("abab"), 1u);
  EXPECT_EQ(counter->count("<|x|>"), 1u);
  EXPECT_EQ(counter->count_ordinary("<|x|>"), 5u);
  // The longer special text wins where two start at one place.
  EXPECT_EQ(counter->count("ab<|x|>yab<|x|>"), 4u);
  EXPECT_EQ(counter->decode(Ids{256, 901, 97}).value(), "ab<|x|>ya");
}

TEST(BpeTokenCounter, CustomPatternsThatMatchEmptyOrRunAwayStillFinish) {
  auto empty_matches = tt::BpeTokenCounter::from_rank_table(byte_table({"aa"}), {}, "a*");
  ASSERT_TRUE(empty_matches.has_value());
  EXPECT_EQ(empty_matches->count_ordinary("bbaaaab"), 2u);  // only the matched "aaaa"
  EXPECT_EQ(empty_matches->encode_ordinary("bbaaaab"), (Ids{256, 256}));

  // Catastrophic backtracking runs out of the match budget; the rest of the text is then
  // merged as one piece instead of hanging or being dropped.
  auto runaway = tt::BpeTokenCounter::from_rank_table(byte_table(), {}, "(a|aa)+$|a");
  ASSERT_TRUE(runaway.has_value());
  const std::string text = std::string(200, 'a') + "b";
  EXPECT_EQ(runaway->count_ordinary(text), text.size());
}

TEST(BpeTokenCounter, BytesMissingFromTheTableStillCount) {
  auto counter = tt::BpeTokenCounter::from_rank_table(base64("a") + " 0\n" + base64("b") + " 1\n", {}, R"(\S+|\s+)");
  ASSERT_TRUE(counter.has_value());
  EXPECT_EQ(counter->count_ordinary("ab zz"), 5u);
}

// The merge order of the reference tokenizer, written plainly: repeatedly merge the
// adjacent pair with the lowest rank, the leftmost one among equal ranks.
Ids reference_merge(const std::string& piece, const std::map<std::string, std::uint32_t>& ranks) {
  std::vector<std::string> parts;
  for (char c : piece) parts.emplace_back(1, c);
  while (parts.size() > 1) {
    std::size_t best = parts.size();
    std::uint32_t best_rank = UINT32_MAX;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = ranks.find(parts[i] + parts[i + 1]);
      if (it != ranks.end() && it->second < best_rank) {
        best_rank = it->second;
        best = i;
      }
    }
    if (best == parts.size()) break;
    parts[best] += parts[best + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  Ids ids;
  for (const auto& p : parts) ids.push_back(ranks.at(p));
  return ids;
}

TEST(BpeTokenCounter, HeapMergeMatchesThePlainMergeOrder) {
  // A small alphabet and many overlapping merged tokens force ties, stale heap entries
  // and merges next to merges.
  std::mt19937 rng(7);
  const std::string alphabet = "abc";
  std::map<std::string, std::uint32_t> ranks;
  std::vector<std::string> merged;
  std::string table;
  std::uint32_t next_rank = 0;
  for (int b = 0; b < 256; ++b) {
    ranks[std::string(1, static_cast<char>(b))] = next_rank;
    table += base64(std::string(1, static_cast<char>(b))) + " " + std::to_string(next_rank++) + "\n";
  }
  // Tokens are built from existing tokens so that every rank is reachable by merging.
  std::vector<std::string> pool = {"a", "b", "c"};
  while (merged.size() < 60) {
    std::string token = pool[rng() % pool.size()] + pool[rng() % pool.size()];
    if (token.size() > 8 || ranks.count(token)) continue;
    ranks[token] = next_rank;
    table += base64(token) + " " + std::to_string(next_rank++) + "\n";
    merged.push_back(token);
    pool.push_back(token);
  }
  auto counter = tt::BpeTokenCounter::from_rank_table(table, {}, ".+");
  ASSERT_TRUE(counter.has_value());
  for (int round = 0; round < 2000; ++round) {
    std::string piece;
    const std::size_t length = 1 + rng() % 40;
    for (std::size_t i = 0; i < length; ++i) piece.push_back(alphabet[rng() % alphabet.size()]);
    // Every tenth piece also carries a long run of one letter: many pairs of one rank.
    if (round % 10 == 0) piece.insert(rng() % piece.size(), std::string(100 + rng() % 200, alphabet[rng() % 3]));
    SCOPED_TRACE(piece);
    ASSERT_EQ(counter->encode_ordinary(piece), reference_merge(piece, ranks));
  }
}

// A thread keeps its latest merges of short pieces: the same bytes merged again, by the same
// table or by another one with other merges, in any order, give each table's own parts; so
// do pieces of more than eight parts and pieces with bytes a table lacks.
TEST(BpeTokenCounter, RepeatedPiecesMergeByTheirOwnTable) {
  // "ab" merges first in one table, "bc" in the other; only the first knows "cab" whole;
  // neither knows "z".
  auto bytes_of = [](std::string_view letters) {
    std::string table;
    for (std::size_t i = 0; i < letters.size(); ++i) table += base64(std::string(1, letters[i])) + " " + std::to_string(i) + "\n";
    return table;
  };
  auto first = tt::BpeTokenCounter::from_rank_table(
      bytes_of("abc") + base64("ab") + " 3\n" + base64("bc") + " 4\n" + base64("cab") + " 5\n", {}, ".+");
  auto second = tt::BpeTokenCounter::from_rank_table(bytes_of("abc") + base64("bc") + " 3\n" + base64("ab") + " 4\n", {}, ".+");
  ASSERT_TRUE(first.has_value() && second.has_value());
  const std::vector<std::pair<std::string, std::pair<Ids, Ids>>> cases = {
      {"abc", {{3, 2}, {0, 3}}},
      {"abcabc", {{3, 5, 2}, {0, 3, 0, 3}}},
      {"cab", {{5}, {2, 4}}},
      {"cccccccccc", {{2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}}},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& [piece, ids] : cases) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(first->encode_ordinary(piece), ids.first);
      EXPECT_EQ(second->encode_ordinary(piece), ids.second);
    }
    EXPECT_EQ(first->count_ordinary("azbz"), 4u);
    EXPECT_EQ(second->count_ordinary("azbz"), 4u);
    EXPECT_EQ(first->count_ordinary("abz"), 2u);
    EXPECT_EQ(second->count_ordinary("zbc"), 2u);
  }
}

// Long tokens over two letters share their first eight bytes with many others and differ
// only later or in length: each lookup must tell them apart by every byte. A piece that is
// a token whole is that token; any other merges as the plain merge does.
TEST(BpeTokenCounter, LongTokensWithSharedHeadsMergeAsThePlainMerge) {
  std::mt19937 rng(48);
  std::map<std::string, std::uint32_t> ranks;
  std::string table;
  std::uint32_t next_rank = 0;
  for (int b = 0; b < 256; ++b) {
    ranks[std::string(1, static_cast<char>(b))] = next_rank;
    table += base64(std::string(1, static_cast<char>(b))) + " " + std::to_string(next_rank++) + "\n";
  }
  std::vector<std::string> pool = {"a", "b"};
  while (ranks.size() < 256 + 400) {
    std::string token = pool[rng() % pool.size()] + pool[rng() % pool.size()];
    if (token.size() > 40 || ranks.count(token)) continue;
    ranks[token] = next_rank;
    table += base64(token) + " " + std::to_string(next_rank++) + "\n";
    pool.push_back(token);
  }
  auto counter = tt::BpeTokenCounter::from_rank_table(table, {}, ".+");
  ASSERT_TRUE(counter.has_value());
  for (int round = 0; round < 3000; ++round) {
    // Every third piece is a token with one letter changed, added or taken away.
    std::string piece;
    if (round % 3 == 0) {
      piece = pool[rng() % pool.size()];
      const std::size_t at = rng() % piece.size();
      switch (rng() % 3) {
        case 0: piece[at] = piece[at] == 'a' ? 'b' : 'a'; break;
        case 1: piece.insert(at, 1, 'a'); break;
        default: if (piece.size() > 1) piece.erase(at, 1);
      }
    } else {
      for (std::size_t i = 1 + rng() % 60; i > 0; --i) piece.push_back("ab"[rng() % 2]);
    }
    SCOPED_TRACE(piece);
    const auto whole = ranks.find(piece);
    ASSERT_EQ(counter->encode_ordinary(piece), whole != ranks.end() ? Ids{whole->second} : reference_merge(piece, ranks));
  }
}

// The shared counter's ids over a seeded corpus of prose, code, numbers, CJK and emoji,
// folded into one digest recorded with a lookup that compared every token byte by byte in
// the arena: a lookup that changes any id shows here.
TEST(TextTokensShared, SeededCorpusKeepsItsIds) {
  const std::vector<std::string> words = {
      "the", "The", " harbour", " fog", " lifted", ",", ".", "\n\n", " she", " said", " \"", "\"", " never",
      " antidisestablishmentarianism", "ing", "ly", " 1234567", " 3.14159", " \u591c", "\u304c\u660e\u3051", "\u3002",
      " \U0001F600", "\U0001F468\u200D\U0001F469", " naïve", " café", "\t", "    ", "();", " std::vector<int>",
      " https://example.org/a?b=c", " I'll", " WE'VE", "--", "...", " \u00e9t\u00e9", " Zürich", "\r\n"};
  std::mt19937 rng(20261220);
  std::uint64_t digest = 1469598103934665603ULL;
  std::uint64_t total = 0;
  for (int text_index = 0; text_index < 200; ++text_index) {
    std::string text;
    for (std::size_t i = 20 + rng() % 400; i > 0; --i) text += words[rng() % words.size()];
    auto ids = tt::encode_text_tokens(text);
    ASSERT_TRUE(ids.has_value());
    total += ids->size();
    for (std::uint32_t id : *ids) digest = (digest ^ id) * 1099511628211ULL;
  }
  EXPECT_EQ(total, 77510u);
  EXPECT_EQ(digest, 2776171090808771150ULL);
}

namespace {

// Fragments chosen to sit at the edges of the o200k split: letter runs of both cases and
// contractions (a join can fall inside a word or between "'" and "s"), digit runs (split by
// three), punctuation runs with trailing line breaks and slashes, white-space runs of every
// kind, marks after letters, CJK and four-byte characters (surrogate pairs in UTF-16), and
// the special-token text, which the ordinary count treats as plain text.
const std::vector<std::string>& grown_fragments() {
  static const std::vector<std::string> fragments = {
      "word", "Word", "WORD", "a", "I", "'s", "'LL", "'", "s", "ll", "0", "12", "3456", ".", "...", "!?", ",",
      "/", "//", ".\n", "\n", "\r\n", "\n\n", " ", "  ", "   ", "\t", " \t ", "\xC2\xA0", "\xE3\x80\x80",
      "e\xCC\x81", "\xCC\x81", "\xE4\xB8\xAD\xE6\x96\x87", "\xE3\x80\x82", "\xF0\x9F\x98\x80", "\xF0\x9D\x92\x9C",
      "\xF0\x9D\x9F\x8E", "<|endoftext|>", "x\xF0\x9F\x98\x80y", "-", "\"", "(", ")"};
  return fragments;
}

}  // namespace

// A text grown piece by piece, each count taken from the previous state, equals the whole
// count of the grown text at every step; with a limit, the count stops only above it.
TEST(BpeTokenCounter, GrownCountEqualsTheWholeCount) {
  const tt::BpeTokenCounter& counter = shared();
  const auto& fragments = grown_fragments();
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    std::string text;
    tt::GrowingCount state;
    // The split of each addition counted alone, placed where it was added: the pieces that
    // the join leaves alone take these counts, the others are merged again.
    std::vector<tt::SplitPiece> known;
    const bool use_known = seed % 2 == 0;
    const int steps = 1 + static_cast<int>(rng() % 12);
    for (int step = 0; step < steps; ++step) {
      // Each addition is one to thirty fragments: joins fall inside words, runs and numbers.
      const int count = 1 + static_cast<int>(rng() % 30);
      std::string addition;
      for (int k = 0; k < count; ++k) addition += fragments[rng() % fragments.size()];
      std::vector<tt::SplitPiece> pieces;
      const std::uint64_t alone = counter.count_ordinary_pieces(addition, pieces);
      std::uint64_t summed = 0;
      for (const tt::SplitPiece& piece : pieces) summed += piece.tokens;
      ASSERT_EQ(summed, alone);
      ASSERT_EQ(alone, counter.count_ordinary(addition));
      if (use_known)
        for (const tt::SplitPiece& piece : pieces) known.push_back({text.size() + piece.start, piece.length, piece.tokens});
      text += addition;
      const std::uint64_t whole = counter.count_ordinary(text);
      const std::uint64_t limit = rng() % 4 == 0 ? rng() % (whole + 8) : UINT64_MAX;
      const tt::GrownCount grown = counter.count_ordinary_grown(text, state, limit, known);
      ASSERT_EQ(grown.over_limit, whole > limit) << "seed " << seed << " step " << step;
      if (grown.over_limit) {
        EXPECT_GT(grown.tokens, limit);
        EXPECT_LE(grown.tokens, whole);
        // The limited measure leaves no state; the text is measured again without it.
        const tt::GrownCount again = counter.count_ordinary_grown(text, state, UINT64_MAX, known);
        ASSERT_EQ(again.tokens, whole) << "seed " << seed << " step " << step;
        state = again.state;
        continue;
      }
      ASSERT_EQ(grown.tokens, whole) << "seed " << seed << " step " << step;
      EXPECT_LE(grown.state.settled_bytes, text.size());
      EXPECT_GE(grown.state.settled_bytes, state.settled_bytes);
      state = grown.state;
    }
  }
}

// A text grown by additions whose own splits are handed over as tails: every count and every
// settled state equals the scan without them, and a tail's split is count_ordinary_pieces'.
TEST(BpeTokenCounter, GrownCountTakingOverTailsEqualsTheFullScan) {
  const tt::BpeTokenCounter& counter = shared();
  const auto& fragments = grown_fragments();
  const std::vector<std::string> joins = {"", "\n", " ", "\n\n", "'", "x"};
  for (unsigned seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    std::string text;
    tt::GrowingCount state;
    std::vector<tt::SplitPiece> known;
    const int steps = 1 + static_cast<int>(rng() % 10);
    for (int step = 0; step < steps; ++step) {
      if (!text.empty()) text += joins[rng() % joins.size()];
      std::string addition;
      for (int k = 1 + static_cast<int>(rng() % 30); k > 0; --k) addition += fragments[rng() % fragments.size()];
      const tt::SplitTail tail = counter.split_tail(addition);
      std::vector<tt::SplitPiece> pieces;
      ASSERT_EQ(tail.tokens, counter.count_ordinary_pieces(addition, pieces));
      ASSERT_EQ(tail.pieces.size(), pieces.size());
      for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(tail.pieces[i].start, pieces[i].start);
        EXPECT_EQ(tail.pieces[i].length, pieces[i].length);
        EXPECT_EQ(tail.pieces[i].tokens, pieces[i].tokens);
      }
      EXPECT_EQ(tail.settled, counter.count_ordinary_grown(addition, {}).state);
      EXPECT_EQ(tail.bytes, addition.size());
      EXPECT_TRUE(tail.resumable);
      if (seed % 3 != 0)
        for (const tt::SplitPiece& piece : pieces) known.push_back({text.size() + piece.start, piece.length, piece.tokens});
      text += addition;
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      const std::uint64_t whole = counter.count_ordinary(text);
      const tt::GrownCount plain = counter.count_ordinary_grown(text, state, UINT64_MAX, known);
      const tt::GrownCount taken = counter.count_ordinary_grown(text, state, UINT64_MAX, known, &tail);
      ASSERT_EQ(plain.tokens, whole);
      ASSERT_EQ(taken.tokens, whole);
      ASSERT_EQ(taken.state, plain.state);
      const std::uint64_t limit = rng() % (whole + 8);
      const tt::GrownCount limited = counter.count_ordinary_grown(text, state, limit, known, &tail);
      ASSERT_EQ(limited.over_limit, whole > limit);
      if (limited.over_limit) {
        EXPECT_GT(limited.tokens, limit);
        EXPECT_LE(limited.tokens, whole);
      } else {
        EXPECT_EQ(limited.tokens, whole);
        EXPECT_EQ(limited.state, plain.state);
      }
      state = plain.state;
    }
  }
  // A tail of other bytes than the text ends with is the caller's fault; a tail longer than
  // the text, or one from a pattern that may look back, is never taken over.
  const tt::SplitTail long_tail = counter.split_tail("a longer tail than the text");
  EXPECT_EQ(counter.count_ordinary_grown("short", {}, UINT64_MAX, {}, &long_tail).tokens, counter.count_ordinary("short"));
  auto custom = tt::BpeTokenCounter::from_rank_table(byte_table({"aa", "ab"}), {}, R"((?<=a)b|\S+|\s+)");
  ASSERT_TRUE(custom.has_value());
  const tt::SplitTail custom_tail = custom->split_tail("b ab");
  EXPECT_FALSE(custom_tail.resumable);
  EXPECT_EQ(custom->count_ordinary_grown("ab ab", {}, UINT64_MAX, {}, &custom_tail).tokens, custom->count_ordinary("ab ab"));
}

// The settled state is a real prefix of the split: its tokens are the count of the text up
// to it; a text ending in a word leaves that word open (a letter may still join it), and
// three digits close a number piece.
TEST(BpeTokenCounter, GrownCountSettlesAllButTheOpenEnd) {
  const tt::BpeTokenCounter& counter = shared();
  for (const std::string text : {"The lantern stood by the river", "The river 123", "The river  "}) {
    const tt::GrownCount grown = counter.count_ordinary_grown(text, {});
    EXPECT_EQ(grown.tokens, counter.count_ordinary(text));
    EXPECT_GT(grown.state.settled_bytes, 0u) << text;
    EXPECT_EQ(grown.state.settled_tokens, counter.count_ordinary(text.substr(0, grown.state.settled_bytes)));
  }
  EXPECT_EQ(counter.count_ordinary_grown("The river 123", {}).state.settled_bytes, 13u);
  EXPECT_EQ(counter.count_ordinary_grown("The river", {}).state.settled_bytes, 3u);
  const tt::GrownCount open = counter.count_ordinary_grown("lantern", {});
  EXPECT_EQ(open.state.settled_bytes, 0u);
  EXPECT_EQ(counter.count_ordinary_grown("lanterns", open.state).tokens, counter.count_ordinary("lanterns"));
}

namespace {

// The texts a chapter is made of, each with a name: the incremental count must agree with the
// plain count on every one of them, wherever a window's join falls.
struct NamedText {
  std::string name;
  std::string text;
};

std::vector<NamedText> chapter_like_texts() {
  std::string long_word;
  while (long_word.size() < 3000) long_word += "Pneumonoultramicroscopicsilicovolcanoconiosis";
  std::string digits;
  for (int i = 0; digits.size() < 400; ++i) digits += std::to_string(i * 7919 % 1000);
  return {
      {"empty", ""},
      {"one letter", "a"},
      {"ascii prose", "The harbour lay still under the fog, and nobody spoke of the ship that had not come back. "
                      "At dawn the boats were gone; every one of them! Was it 1923 or 1924? She'd said so."},
      {"multi-byte", "Zürich, naïve café \u00e9t\u00e9 e\u0301 \u591c\u304c\u660e\u3051\u308b\u3068\u3002"
                     "\u0412 \u0433\u0430\u0432\u0430\u043D\u0438 \U0001F30A\U0001F30A \U0001F468\u200D\U0001F469 "
                     "\u0627\u0644\u0628\u062D\u0631 \U0001D49C\U0001D49C\u3000end"},
      {"crlf", "line one\r\nline two\r\n\r\n  indented three\r\n\r\n\r\nfour\r\n"},
      {"very long word", long_word},
      {"very long word in prose", "before " + long_word + " after, and " + long_word.substr(0, 61) + "."},
      {"digit run", digits},
      {"white space runs", "a  b\t\tc \t \n \n\n\n   d\u00A0\u00A0e      "},
      {"punctuation runs", "--- ... !?!? ((x)) \"quoted\" /path/to/file// <|endoftext|> ;;\n//\n"},
      {"ends in an open word", "the last word is unfinish"},
      {"ends in a mark", "caf\u0065\u0301"},
  };
}

// The offsets in `text` where a character starts, and its end: every place a prefix may stop.
// Long texts are sampled (every `stride` characters, and the first and last few) to keep the
// sweep quadratic only in small texts.
std::vector<std::size_t> character_boundaries(const std::string& text, std::size_t stride) {
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) all.push_back(i);
  all.push_back(text.size());
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < all.size(); ++k)
    if (k < 8 || k + 8 >= all.size() || k % stride == 0) out.push_back(all[k]);
  return out;
}

}  // namespace

// Over a table of texts, the split recorded for a text alone is the plain count's split, its
// pieces tile the text and each counts as its bytes do alone; and at every character boundary
// the text counted as a grown prefix (from the prefix's settled state, with the prefix's open
// pieces known and the rest handed over as a tail, as windows are counted) gives the plain
// count and the settled state of the text measured from its start, under any limit. The
// shared counter takes the tail over; a counter whose pattern looks behind a match may not,
// and takes only the counts of the tail's pieces it meets in place.
TEST(BpeTokenCounter, SplitTailAndGrownCountsEqualThePlainCountOverATableOfTexts) {
  auto looking_back = tt::BpeTokenCounter::from_rank_table(byte_table({"aa", "ab", "on", "con", "is", "  "}), {},
                                                           R"((?<=a)b|\S+|\s+)");
  ASSERT_TRUE(looking_back.has_value());
  const tt::BpeTokenCounter& looking = *looking_back;
  for (const tt::BpeTokenCounter* counter_of : {&shared(), &looking}) {
    for (const NamedText& named : chapter_like_texts()) {
      const tt::BpeTokenCounter& counter = *counter_of;
      const bool takes_tails_over = counter_of == &shared();
      SCOPED_TRACE(named.name + (takes_tails_over ? "" : ", looking back"));
      const std::string& text = named.text;
      const std::uint64_t whole = counter.count_ordinary(text);
      const tt::SplitTail split = counter.split_tail(text);
      std::vector<tt::SplitPiece> plain_pieces;
      ASSERT_EQ(counter.count_ordinary_pieces(text, plain_pieces), whole);
      EXPECT_EQ(split.tokens, whole);
      EXPECT_EQ(split.bytes, text.size());
      EXPECT_EQ(split.resumable, takes_tails_over);
      ASSERT_EQ(split.pieces.size(), plain_pieces.size());
      std::size_t covered = 0;
      for (std::size_t i = 0; i < split.pieces.size(); ++i) {
        const tt::SplitPiece& piece = split.pieces[i];
        EXPECT_EQ(piece.start, plain_pieces[i].start) << i;
        EXPECT_EQ(piece.length, plain_pieces[i].length) << i;
        EXPECT_EQ(piece.tokens, plain_pieces[i].tokens) << i;
        EXPECT_EQ(piece.start, covered) << i;
        EXPECT_EQ(piece.tokens, counter.count_ordinary(text.substr(piece.start, piece.length))) << i;
        covered = piece.start + piece.length;
      }
      EXPECT_EQ(covered, text.size());
      const tt::GrowingCount from_start = counter.count_ordinary_grown(text, {}).state;
      EXPECT_EQ(split.settled, from_start);
      EXPECT_EQ(from_start.settled_tokens, counter.count_ordinary(text.substr(0, from_start.settled_bytes)));

      for (const std::size_t cut : character_boundaries(text, text.size() > 600 ? 97 : 1)) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        const std::string prefix = text.substr(0, cut);
        const tt::SplitTail before = counter.split_tail(prefix);
        const tt::SplitTail after = counter.split_tail(text.substr(cut));
        std::vector<tt::SplitPiece> known;
        for (const tt::SplitPiece& piece : before.pieces)
          if (piece.start >= before.settled.settled_bytes) known.push_back(piece);
        const tt::GrownCount grown = counter.count_ordinary_grown(text, before.settled, UINT64_MAX, known, &after);
        ASSERT_EQ(grown.tokens, whole);
        ASSERT_FALSE(grown.over_limit);
        ASSERT_EQ(grown.state, from_start);
        EXPECT_EQ(counter.count_ordinary_grown(text, before.settled).tokens, whole);
        for (const std::uint64_t limit : {whole, whole - (whole > 0), before.settled.settled_tokens}) {
          const tt::GrownCount limited = counter.count_ordinary_grown(text, before.settled, limit, known, &after);
          ASSERT_EQ(limited.over_limit, whole > limit) << limit;
          if (limited.over_limit) {
            EXPECT_GT(limited.tokens, limit);
            EXPECT_LE(limited.tokens, whole);
          } else {
            EXPECT_EQ(limited.tokens, whole);
            EXPECT_EQ(limited.state, from_start);
          }
        }
      }
    }
  }
}

// Counters with their own patterns: empty matches and a match budget that runs out.
TEST(BpeTokenCounter, GrownCountFollowsCustomPatterns) {
  for (const char* pattern : {"a*", R"(\S+|\s+)", "(a|aa)+$|a", R"([a-z]+(?=\d)|\d{1,2}|.)"}) {
    auto counter = tt::BpeTokenCounter::from_rank_table(byte_table({"aa", "ab"}), {}, pattern);
    ASSERT_TRUE(counter.has_value()) << pattern;
    std::mt19937 rng(11);
    for (int round = 0; round < 50; ++round) {
      std::string text;
      tt::GrowingCount state;
      for (int step = 0; step < 8; ++step) {
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) text += "aab 1\n"[rng() % 6];
        const tt::GrownCount grown = counter->count_ordinary_grown(text, state);
        ASSERT_EQ(grown.tokens, counter->count_ordinary(text)) << pattern << " " << text;
        state = grown.state;
      }
    }
  }
}
