// Localized volume and chapter labels: choosing the row of the project language, the settings
// file's failures, and the heading and file name of a chapter.
#include <gtest/gtest.h>

#include <filesystem>

#include "file_mutation/chapter_labels.h"
#include "test_json.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

// These tests pin how a project's language picks the label patterns and separator, and how those
// join a chapter's number and title. The settings tests write one file repeatedly in a temporary
// project, so each expectation depends on the text written last; the file name tests need no
// project.
TEST(Labels, RowOfALanguage) {
  struct Case {
    std::string language;
    std::string_view chapter, separator;
  };
  // Matching ignores case and falls back from a longer tag to its primary language, so
  // "zh-Hant-TW" gets the "zh" row. An underscore does not split a tag: "fr_CA" takes the default
  // row, as the unknown "xx" does.
  const Case cases[] = {
      {"", "Chapter {}", ": "},           {"ZH-tw", "第{}章", " "},         {"zh", "第{}章", " "},
      {"zh-Hant-TW", "第{}章", " "},      {"en-GB", "Chapter {}", ": "},   {"PT-br", "Capítulo {}", ": "},
      {" en", "Chapter {}", ": "},        {"fr_CA", "Chapter {}", ": "},   {"fr", "Chapitre {}", "\xC2\xA0: "},
      {"ja", "第{}章", "\xE3\x80\x80"},   {"ru", "Глава {}", ". "},        {"xx", "Chapter {}", ": "},
  };
  for (const Case& c : cases) {
    file_mutation::Numbering n = file_mutation::numbering_for_language(c.language);
    EXPECT_EQ(n.chapter, c.chapter) << c.language;
    EXPECT_EQ(n.separator, c.separator) << c.language;
  }
  EXPECT_EQ(file_mutation::numbering_for_language("zh-TW").volume, "第{}卷");
  EXPECT_EQ(file_mutation::format_number_label("第{}章", 12), "第12章");
  EXPECT_EQ(file_mutation::format_number_label("Chapter {}", 0), "Chapter 0");
  // Every placeholder is filled, and a pattern without one comes back unchanged.
  EXPECT_EQ(file_mutation::format_number_label("{}-{}", 7), "7-7");
  EXPECT_EQ(file_mutation::format_number_label("none", 7), "none");
}

TEST(Labels, SettingsFile) {
  test::TestTmpDir tmp;
  std::filesystem::create_directories(tmp / "settings");
  // A missing file means no language, not an error; so does valid JSON of the wrong shape below.
  EXPECT_EQ(file_mutation::read_project_language(tmp.path()).value(), std::nullopt);
  EXPECT_EQ(file_mutation::localized_volume_chapter_labels(tmp.path()).chapter, "Chapter {}");
  for (std::string_view text : {R"({"language":3})", R"(["de"])"}) {
    test::write_text(tmp / "settings/.novel.json", text);
    EXPECT_EQ(file_mutation::read_project_language(tmp.path()).value(), std::nullopt) << text;
  }
  test::write_text(tmp / "settings/.novel.json", R"({"language":"de"})");
  EXPECT_EQ(file_mutation::localized_volume_chapter_labels(tmp.path()).chapter, "Kapitel {}");
  test::write_text(tmp / "settings/.novel.json", "{not json");
  auto damaged = file_mutation::read_project_language(tmp.path());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().error_code, "project_file_damaged");
  EXPECT_EQ(damaged.error().details->dump(), R"({"path":"settings/.novel.json"})");
  // The label lookup absorbs the error that the direct read reports and uses the default row.
  EXPECT_EQ(file_mutation::localized_volume_chapter_labels(tmp.path()).chapter, "Chapter {}");

  test::write_text(tmp / "settings/.novel.json", R"({"language":"fr"})");
  json::Value fm = test::parse_json(R"({"number":"Chapitre 3"})");
  // The number is already a full label and is kept verbatim; the language supplies only the
  // separator, here a no-break space before the colon.
  EXPECT_EQ(file_mutation::chapter_heading(tmp.path(), fm, "La Tempête"), "Chapitre 3\xC2\xA0: La Tempête");
  EXPECT_EQ(file_mutation::chapter_heading(tmp.path(), test::parse_json(R"({"number":""})"), "T"), "T");
  EXPECT_EQ(file_mutation::chapter_heading(tmp.path(), test::parse_json(R"({"number":3})"), "T"), "T");
}

TEST(Labels, ChapterFileName) {
  EXPECT_EQ(file_mutation::chapter_file_name(test::parse_json(R"({"number":"Chapter 3"})"), "The Storm"),
            "Chapter 3 The Storm.md");
  // A number that isn't a string is dropped, and the slash becomes an underscore so the title
  // cannot form a folder.
  EXPECT_EQ(file_mutation::chapter_file_name(test::parse_json(R"({"number":3})"), "a/b"), "a_b.md");
  EXPECT_EQ(file_mutation::chapter_file_name(test::parse_json("{}"), ""), "_.md");
  // "Chapter 1", a space and 100 letters make 110 bytes, cut to 80 before the three of ".md" are
  // added.
  std::string long_name = file_mutation::chapter_file_name(test::parse_json(R"({"number":"Chapter 1"})"), std::string(100, 'x'));
  EXPECT_EQ(long_name.size(), 80u + 3);
}

}  // namespace
}  // namespace data
