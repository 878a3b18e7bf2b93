// Windows turned back into text: one window's document, a stored row's documents, the
// documents of a prepared split, clipping to a source range, the written document list and
// the prepared split read from a span-cache reply.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "json/reader.h"
#include "base/utf8.h"
#include "formats/text.h"
#include "references/chapter_spans_cache.h"
#include "references/spans.h"
#include "references/window_documents.h"
#include "vector_store/reference_ids.h"

namespace data {
namespace {

using namespace source_index;

constexpr std::string_view kWork = "0b9f3c52-8f0e-4f36-9d55-1f3c2a4b5c6d";

source::ReferenceDocument chapter_of(std::string content, std::string file_name = "w/0001-One.md") {
  source::ReferenceDocument d;
  d.file_name = std::move(file_name);
  d.title = "One";
  d.content = std::move(content);
  d.content_hash = "hash-1";
  d.source_work_id = std::string(kWork);
  return d;
}

Window window_of(std::string_view chapter, std::vector<Segment> segments, uint64_t order = 0) {
  return Window{join_window_segments(chapter, segments), order, std::move(segments)};
}

TEST(WindowDocuments, ResolveCutsTrimsAndJoinsThePieces) {
  // "😀" is two UTF-16 units (13 and 14) and four bytes.
  auto chapter = chapter_of("  Alice ran. 😀Bob hid.\n\nEve  ");
  Window w = window_of(chapter.file_name, {{0, 12}, {13, 23}, {23, 28}}, 7);
  auto doc = resolve_window_text(chapter, w, kWork);
  ASSERT_TRUE(doc) << doc.error().error_code;
  EXPECT_EQ(doc->text, "Alice ran.\n😀Bob hid.\nEve");
  EXPECT_EQ(doc->window_id, w.catalog_window_id);
  EXPECT_EQ(doc->id, vector::reference_window_vector_id(kWork, w.catalog_window_id));
  EXPECT_EQ(doc->id.size(), std::string("reference-window:").size() + 43);
  EXPECT_EQ(doc->source_work_id, kWork);
  EXPECT_EQ(doc->chapter_file_name, chapter.file_name);
  EXPECT_EQ(doc->chapter_title, "One");
  EXPECT_EQ(doc->content_hash, "hash-1");
  EXPECT_EQ(doc->selection_order, 7u);
  EXPECT_EQ(doc->segments, w.segments);
}

TEST(WindowDocuments, ResolveRefusesWindowsThatDoNotFitTheChapter) {
  auto chapter = chapter_of("Alice ran. 😀 Bob hid.      End.");
  const std::string& path = chapter.file_name;
  std::vector<Segment> many;
  for (uint64_t i = 0; i < 513; ++i) many.push_back({0, 1});
  Window long_id = window_of(path, {{0, 5}});
  long_id.catalog_window_id = std::string(181, 'x');
  struct Case {
    const char* what;
    Window window;
  };
  const Case cases[] = {
      {"id over 180 units", long_id},
      {"no segment", Window{join_window_segments(path, {}), 0, {}}},
      {"513 segments", window_of(path, many)},
      {"empty segment", window_of(path, {{3, 3}})},
      {"reversed segment", window_of(path, {{5, 2}})},
      {"id of another chapter", window_of("w/0002-Two.md", {{0, 5}})},
      {"changed segments", Window{join_window_segments(path, {{0, 5}}), 0, {{0, 4}}}},
      {"beyond the text", window_of(path, {{0, 500}})},
      {"inside a surrogate pair", window_of(path, {{12, 16}})},
      {"blank piece", window_of(path, {{22, 27}})},
      {"one bad among good", window_of(path, {{0, 5}, {22, 27}})},
  };
  for (const Case& c : cases) {
    auto doc = resolve_window_text(chapter, c.window, kWork);
    ASSERT_FALSE(doc) << c.what;
    EXPECT_EQ(doc.error().error_code, kSourceIndexInvalid) << c.what;
    EXPECT_FALSE(doc.error().message) << c.what;
  }
  // A window id of exactly 180 units gets past the length rule and fails only on the id.
  Window at_limit = window_of(path, {{0, 5}});
  at_limit.catalog_window_id = std::string(180, 'x');
  EXPECT_FALSE(resolve_window_text(chapter, at_limit, kWork));
  // The row form: documents in window order, or the first failure.
  auto row = resolve_row_documents(chapter, {window_of(path, {{6, 10}}, 1), window_of(path, {{0, 5}}, 0)}, kWork);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 2u);
  EXPECT_EQ((*row)[0].text, "ran.");
  EXPECT_EQ((*row)[1].text, "Alice");
  EXPECT_FALSE(resolve_row_documents(chapter, {window_of(path, {{0, 5}}), window_of(path, {{22, 27}})}, kWork));
}

TEST(WindowDocuments, BuildFollowsThePreparedSplit) {
  auto chapter = chapter_of("First one. Second one.\n\nThird one.");
  spans::PreparedSplit split;
  split.spans = {{0, 10, 3}, {11, 22, 3}, {24, 34, 3}};
  split.windows = {2, 1};
  auto docs = build_window_documents(chapter, kWork, split);
  ASSERT_TRUE(docs) << docs.error().error_code;
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].text, "First one.\nSecond one.");
  EXPECT_EQ((*docs)[0].segments, (std::vector<Segment>{{0, 10}, {11, 22}}));
  EXPECT_EQ((*docs)[0].selection_order, 0u);
  EXPECT_EQ((*docs)[1].text, "Third one.");
  EXPECT_EQ((*docs)[1].selection_order, 1u);
  EXPECT_EQ((*docs)[1].window_id, join_window_segments(chapter.file_name, {{24, 34}}));

  split.windows = {2, 2};
  auto bad_layout = build_window_documents(chapter, kWork, split);
  ASSERT_FALSE(bad_layout);
  EXPECT_EQ(bad_layout.error().error_code, kWindowLayoutInvalid);
  // A span over white space only makes the whole preparation fail.
  split.spans = {{0, 10, 3}, {22, 24, 1}, {24, 34, 3}};
  split.windows = {1, 1, 1};
  auto blank = build_window_documents(chapter, kWork, split);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().error_code, kSourceIndexInvalid);
}

// A chapter's windows are cut in one forward walk over its text. The walk must give what
// cutting every window on its own from the chapter's start gives: the same texts, and the
// same refusal where a segment reaches past the text, splits a surrogate pair, is blank, or
// starts before the walk's position (a later window reaching back).
TEST(WindowDocuments, OnePassCutMatchesTheCutOfEachWindowAlone) {
  const std::vector<std::string> texts = {
      "  Alice ran. 😀Bob hid.\n\nEve  𝄞 end.",
      "😀😀 \t 　日本 😀\n\n\n x",
      "plain ascii words, then    wide gaps\t\tand a last word",
      "été 🌊🌊 \u2003 🌊é🌊",
  };
  // The cut of one window as the chapter gives it from its start, without any cursor.
  auto alone = [](const source::ReferenceDocument& chapter, const Window& w) -> std::optional<std::string> {
    std::string text;
    for (size_t i = 0; i < w.segments.size(); ++i) {
      auto piece = spans::slice_utf16(chapter.content, w.segments[i].char_start, w.segments[i].char_end);
      if (!piece || text::trim(*piece).empty()) return std::nullopt;
      if (i > 0) text += '\n';
      text.append(text::trim(*piece));
    }
    return text;
  };
  std::mt19937 random(55);
  size_t cut = 0, refused = 0;
  for (const std::string& content : texts) {
    auto chapter = chapter_of(content);
    const uint64_t units = utf8::utf16_length(content);
    for (int trial = 0; trial < 400; ++trial) {
      // Mostly forward, as a prepared split runs; now and then a window reaches back.
      std::vector<Window> windows;
      uint64_t at = 0;
      const int count = 1 + static_cast<int>(random() % 4);
      for (int k = 0; k < count; ++k) {
        if (random() % 5 == 0) at = random() % (units + 1);
        std::vector<Segment> segments;
        const int parts = 1 + static_cast<int>(random() % 3);
        for (int p = 0; p < parts; ++p) {
          const uint64_t start = at + random() % 3;
          const uint64_t end = start + 1 + random() % 8;
          segments.push_back({start, std::min<uint64_t>(end, units + 1)});
          at = segments.back().char_end;
        }
        windows.push_back(window_of(chapter.file_name, std::move(segments), k));
      }
      std::vector<std::optional<std::string>> expected;
      for (const Window& w : windows) expected.push_back(alone(chapter, w));
      // Each window alone through the public cut agrees with the cursor-free one.
      for (size_t k = 0; k < windows.size(); ++k) {
        auto one = resolve_window_text(chapter, windows[k], kWork);
        ASSERT_EQ(one.has_value(), expected[k].has_value()) << content << " window " << k;
        if (one) {
          EXPECT_EQ(one->text, *expected[k]);
        }
      }
      // The row's windows in one walk: all of them, or the refusal of the first bad one.
      auto row = resolve_row_documents(chapter, windows, kWork);
      bool all = true;
      for (const auto& e : expected) all = all && e.has_value();
      ASSERT_EQ(row.has_value(), all) << content << " trial " << trial;
      if (!row) {
        EXPECT_EQ(row.error().error_code, kSourceIndexInvalid);
        ++refused;
        continue;
      }
      ++cut;
      for (size_t k = 0; k < windows.size(); ++k) {
        EXPECT_EQ((*row)[k].text, *expected[k]);
        EXPECT_EQ((*row)[k].segments, windows[k].segments);
      }
    }
  }
  // Both outcomes were met often enough for the comparison to mean something.
  EXPECT_GT(cut, 100u);
  EXPECT_GT(refused, 100u);

  // A prepared split in one walk gives each window's text as cut alone.
  auto chapter = chapter_of(texts[0]);
  spans::PreparedSplit split;
  split.spans = {{2, 12, 1}, {13, 23, 1}, {25, 28, 1}, {30, 32, 1}, {32, 37, 1}};
  split.windows = {2, 1, 2};
  auto built = build_window_documents(chapter, kWork, split);
  ASSERT_TRUE(built) << built.error().error_code;
  ASSERT_EQ(built->size(), 3u);
  EXPECT_EQ((*built)[0].text, "Alice ran.\n😀Bob hid.");
  EXPECT_EQ((*built)[1].text, "Eve");
  EXPECT_EQ((*built)[2].text, "𝄞\nend.");
  for (const auto& doc : *built) {
    Window w{doc.window_id, doc.selection_order, doc.segments};
    EXPECT_EQ(alone(chapter, w), doc.text);
  }
}

TEST(WindowDocuments, ClipKeepsWhatLiesInsideTheRange) {
  std::string text(300, 'a');
  text[150] = 'b';
  auto chapter = chapter_of(text);
  auto document_of = [&](std::vector<Segment> segments) {
    WindowDocument d;
    d.segments = std::move(segments);
    d.text = "replaced";
    return d;
  };
  auto range = [](std::optional<Position> start, Position end) { return Range{start, end}; };
  struct Case {
    const char* what;
    Range range;
    uint64_t position;
    std::vector<Segment> segments;
    bool kept;
    std::vector<Segment> expected;
  };
  const Case cases[] = {
      {"chapter 2 from 100 to 200", range(Position{2, 100}, Position{2, 200}), 2, {{50, 150}, {210, 260}}, true,
       {{100, 150}}},
      {"all segments outside", range(Position{2, 100}, Position{2, 200}), 2, {{210, 260}, {0, 90}}, false, {}},
      {"before the first chapter", range(Position{2, 100}, Position{3, 200}), 1, {{0, 10}}, false, {}},
      {"after the last chapter", range(std::nullopt, Position{2, std::nullopt}), 3, {{0, 10}}, false, {}},
      {"end chapter without offset is not cut", range(std::nullopt, Position{2, std::nullopt}), 2,
       {{0, 10}, {280, 300}}, true, {{0, 10}, {280, 300}}},
      {"no start means from chapter 1", range(std::nullopt, Position{2, 5}), 1, {{0, 300}}, true, {{0, 300}}},
      {"start offset applies only in its chapter", range(Position{1, 100}, Position{2, 20}), 2, {{0, 30}}, true,
       {{0, 20}}},
      {"start after end", range(Position{3, std::nullopt}, Position{2, std::nullopt}), 2, {{0, 10}}, false, {}},
  };
  for (const Case& c : cases) {
    WindowDocument d = document_of(c.segments);
    auto kept = clip_to_source_range(d, chapter.content, c.position, c.range);
    ASSERT_TRUE(kept) << c.what;
    EXPECT_EQ(*kept, c.kept) << c.what;
    if (c.kept) {
      EXPECT_EQ(d.segments, c.expected) << c.what;
    }
  }
  // The text becomes the untrimmed pieces joined with a blank line.
  auto spaced = chapter_of(" Alice \n Bob ");
  WindowDocument d = document_of({{0, 7}, {8, 13}});
  ASSERT_TRUE(clip_to_source_range(d, spaced.content, 1, range(std::nullopt, Position{1, std::nullopt})));
  EXPECT_EQ(d.text, " Alice \n\n Bob ");
  // An offset between the halves of a surrogate pair cannot be cut.
  auto emoji = chapter_of("ab😀cd");
  WindowDocument split_pair = document_of({{0, 6}});
  auto refused = clip_to_source_range(split_pair, emoji.content, 1, range(Position{1, 3}, Position{1, std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code, kSourceRangeInvalid);
}

TEST(WindowDocuments, WrittenListKeepsTheKeyOrder) {
  auto chapter = chapter_of("Alice \"ran\".");
  auto doc = resolve_window_text(chapter, window_of(chapter.file_name, {{0, 12}}, 3), kWork);
  ASSERT_TRUE(doc);
  std::string expected = "[{\"windowId\":\"" + doc->window_id + "\",\"id\":\"" + doc->id + "\",\"sourceWorkId\":\"" +
                         std::string(kWork) +
                         "\",\"chapterFileName\":\"w/0001-One.md\",\"chapterTitle\":\"One\",\"contentHash\":\"hash-1\","
                         "\"selectionOrder\":3,\"segments\":[{\"charStart\":0,\"charEnd\":12}],"
                         "\"text\":\"Alice \\\"ran\\\".\"}]";
  EXPECT_EQ(serialize_window_document({*doc}), expected);
  EXPECT_EQ(serialize_window_document({}), "[]");
}

TEST(WindowDocuments, PreparedSplitReadFromTheCacheReply) {
  spans::PreparedSplit split;
  split.spans = {{0, 10, 3}, {11, 22, 4}};
  split.windows = {2};
  auto reply = cache::build_prepared_chapter("w/0001-One.md", split);
  ASSERT_TRUE(reply);
  auto decoded = decode_prepared_windows(*reply);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->spans, split.spans);
  EXPECT_EQ(decoded->windows, split.windows);

  const char* refused[] = {
      R"({"spans":[]})",
      R"({"windows":[]})",
      R"([])",
      R"({"spans":[{"charStart":0,"charEnd":1}],"windows":[1]})",
      R"({"spans":[{"charStart":-1,"charEnd":1,"estimatedTokens":1}],"windows":[1]})",
      R"({"spans":[],"windows":["1"]})",
  };
  for (const char* text : refused) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_FALSE(decode_prepared_windows(*value)) << text;
  }
}

TEST(WindowDocuments, ChapterPositionsAndListing) {
  std::vector<std::string> paths{"w/1.md", "x/1.md", "w/2.md", "wx/3.md", "w/sub/3.md"};
  auto positions = work_chapter_positions(paths, "w");
  EXPECT_EQ(positions, (std::map<std::string, uint64_t, std::less<>>{{"w/1.md", 1}, {"w/2.md", 2}, {"w/sub/3.md", 3}}));
  EXPECT_TRUE(is_not_listed("w/1.md", {}));
  EXPECT_FALSE(is_not_listed("w/1.md", {"w/1.md"}));
  EXPECT_TRUE(is_not_listed("w/1.md", {"w/1.MD"}));
}

}  // namespace
}  // namespace data
