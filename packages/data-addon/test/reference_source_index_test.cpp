// The referenceSourceIndex operations through execute: replacing an identity's windows,
// publishing verified chapters (edited chapters and unverified labels skipped, bad windows
// refused with nothing written), hydrating one identity's windows back into documents (rows
// of deleted or changed chapters removed, range clipping) and preparing the documents of
// every window in selection order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "execute_reply_support.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "project_sql_support.h"
#include "publication_test_support.h"
#include "references/source_windows.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::put;
using namespace testing::replies;

constexpr const char* kW = "0f8fad5b-d9cb-469f-a165-70867728950a";
const std::string kId1 = "identity-" + std::string(24, 'a');
const std::string kId2 = "identity-" + std::string(24, 'b');

std::string path_of(const char* chapter) { return std::string(kW) + "/" + chapter; }

std::string segments_json(const std::vector<source::Segment>& segments) {
  std::string out = "[";
  for (size_t i = 0; i < segments.size(); ++i)
    out += (i ? "," : "") + std::string(R"({"charStart":)") + std::to_string(segments[i].char_start) +
           R"(,"charEnd":)" + std::to_string(segments[i].char_end) + "}";
  return out + "]";
}

// One entry of `identity` in `chapter` with the window the segments give.
std::string entry(const std::string& identity, const char* chapter, const std::string& hash,
                  std::vector<source::Segment> segments, int order = 0, std::string window_id = "") {
  if (window_id.empty()) window_id = source_index::join_window_segments(path_of(chapter), segments);
  return R"({"identityId":")" + identity + R"(","chapterFileName":)" + q(path_of(chapter)) + R"(,"contentHash":)" +
         q(hash) + R"(,"window":{"catalogWindowId":")" + window_id + R"(","selectionOrder":)" +
         std::to_string(order) + R"(,"segments":)" + segments_json(segments) + "}}";
}

// Sentences of about 150 tokens, so that no two fit one window.
std::string long_paragraph(const std::string& word) {
  std::string out;
  for (int i = 0; i < 70; ++i) out += word + std::to_string(i % 7) + " ";
  return out + "end.";
}

class SourceIndex : public ::testing::Test {
 protected:
  testing::TempProject project;
  fs::path work() const { return project.root / "references/Work"; }
  std::string run(const std::string& op, const std::string& input) {
    return execute(project.root, testing::source_action("referenceSourceIndex", op, input));
  }
  std::string hash_of(const char* chapter) {
    std::string reply = execute(project.root, R"({"operation":"source","action":{"operation":"readReferenceDocument",)"
                                              R"("input":{"fileName":)" + q(path_of(chapter)) + "}}}");
    return text_member(value_of(reply), "contentHash");
  }
  std::string rows() {
    return testing::sql_text(project.root,
                             "SELECT group_concat(substr(identity_id,10,1)||':'||substr(chapter_file_name,38)||':'||"
                             "matched_count, ' ') FROM (SELECT * FROM reference_identity_source_windows ORDER BY "
                             "identity_id, chapter_file_name)",
                             "", "");
  }
  std::string replace(const std::string& ids, const std::string& entries) {
    return run("replaceIdentities",
               R"({"sourceWorkId":")" + std::string(kW) + R"(","identityIds":)" + ids + R"(,"entries":[)" + entries + "]}");
  }
  void SetUp() override {
    install_modules();
    ASSERT_EQ(execute(project.root, R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    put(work() / ".reference-work.json",
        R"({"id":")" + std::string(kW) + R"(","title":"Work","createdAt":1,"order":1})");
    put(work() / "0001-One.md", "Alice walked in. Bob waved.");
    std::string two(300, 'x');
    two.replace(50, 5, "Alice");
    put(work() / "0002-Two.md", two);
    put(work() / "0003-Three.md", "Carol sang.");
    auto identity = [](const std::string& id, const char* name) {
      return R"({"identityId":")" + id + R"(","sourceWorkId":")" + std::string(kW) +
             R"(","identityTypes":["character"],"identity":")" + name + R"(","aliases":[]})";
    };
    put(work() / ".reference-identities.json",
        R"({"schemaVersion":1,"identities":[)" + identity(kId1, "Alice") + "," + identity(kId2, "Bob") +
            R"(],"selectedChapterIds":[],"candidateChunks":[],"submittedCandidateLabels":[]})");
  }
};

TEST_F(SourceIndex, ReplaceIdentitiesGroupsStoresAndDeletes) {
  const std::string h = hash_of("0001-One.md");
  // Two windows of one chapter (one sent twice) make one row, sorted by selection order.
  std::string reply = replace("[\"" + kId1 + "\"]", entry(kId1, "0001-One.md", h, {{0, 5}}, 3) + "," +
                                                        entry(kId1, "0001-One.md", h, {{17, 20}}, 1) + "," +
                                                        entry(kId1, "0001-One.md", h, {{0, 5}}, 3) + "," +
                                                        entry(kId1, "0002-Two.md", "other", {{50, 55}}));
  EXPECT_EQ(reply, R"({"ok":true,"value":true})");
  EXPECT_EQ(rows(), "a:0001-One.md:2 a:0002-Two.md:1");
  const std::string first_window =
      R"([{"catalogWindowId":")" + source_index::join_window_segments(path_of("0001-One.md"), {{17, 20}}) + "\"";
  EXPECT_EQ(testing::sql_text(project.root,
                              "SELECT windows_json FROM reference_identity_source_windows WHERE chapter_file_name "
                              "LIKE '%One.md'")
                .substr(0, first_window.size()),
            first_window);

  struct Case {
    std::string ids;
    std::string entries;
    std::string code;
  };
  const Case refusals[] = {
      {"[]", entry(kId1, "0001-One.md", h, {{0, 5}}), "reference_identity_source_index_identity_mismatch"},
      {"[\"" + kId2 + "\"]", entry(kId1, "0001-One.md", h, {{0, 5}}),
       "reference_identity_source_index_identity_mismatch"},
      {"[\"" + kId1 + "\"]", entry(kId1, "0001-One.md", "h1", {{0, 5}}) + "," + entry(kId1, "0001-One.md", "h2", {{6, 9}}),
       "reference_identity_source_index_content_hash_mismatch"},
      {"[\"identity-ABC\"]", "", "reference_identity_source_index_invalid"},
      {"[\"" + kId1 + "\"]", entry(kId1, "0001-One.md", h, {{5, 5}}), "reference_identity_source_index_invalid"},
  };
  for (const Case& c : refusals) {
    std::string refused = replace(c.ids, c.entries);
    EXPECT_EQ(code_of(refused), c.code) << c.ids << c.entries;
    EXPECT_EQ(message_of(refused), "");
  }
  EXPECT_EQ(rows(), "a:0001-One.md:2 a:0002-Two.md:1");
  // Both lists empty change nothing; one id and no entries deletes that identity's rows.
  EXPECT_EQ(replace("[]", ""), R"({"ok":true,"value":true})");
  EXPECT_EQ(rows(), "a:0001-One.md:2 a:0002-Two.md:1");
  EXPECT_EQ(replace("[\"" + kId1 + "\"]", ""), R"({"ok":true,"value":true})");
  EXPECT_EQ(rows(), "");
}

TEST_F(SourceIndex, PublishChaptersChecksEveryWindowAgainstTheChapter) {
  const std::string h1 = hash_of("0001-One.md");
  const std::string h3 = hash_of("0003-Three.md");
  // Bob already has a row in chapter one; his label below no longer matches the artifact.
  ASSERT_EQ(replace("[\"" + kId2 + "\"]", entry(kId2, "0001-One.md", h1, {{17, 20}})), R"({"ok":true,"value":true})");
  auto publish = [&](const std::string& chapters, const std::string& labels) {
    return run("publishChapters", R"({"sourceWorkId":")" + std::string(kW) + R"(","identityLabels":)" + labels +
                                      R"(,"chapters":)" + chapters + "}");
  };
  auto chapter = [&](const char* name, const std::string& hash, const std::string& entries) {
    return R"({"chapterFileName":)" + q(path_of(name)) + R"(,"contentHash":)" + q(hash) + R"(,"identityIds":[")" +
           kId1 + R"(",")" + kId2 + R"("],"entries":[)" + entries + "]}";
  };
  const std::string labels =
      R"([{"identityId":")" + kId1 + R"(","identity":"Alice"},{"identityId":")" + kId2 + R"(","identity":"Robert"}])";
  // Chapter three was edited after the host verified it: skipped, not counted.
  std::string reply = publish("[" +
                                  chapter("0001-One.md", h1,
                                          entry(kId1, "0001-One.md", h1, {{0, 5}}) + "," +
                                              entry(kId2, "0001-One.md", h1, {{17, 20}}, 0,
                                                    "candidate-window-000000000000000000000000")) +
                                  "," + chapter("0003-Three.md", "edited", entry(kId1, "0003-Three.md", "edited", {{0, 5}})) +
                                  "," + chapter("0009-Missing.md", "h", "") + "]",
                              labels);
  EXPECT_EQ(reply, R"({"ok":true,"value":{"chapters":1,"windows":1}})");
  EXPECT_EQ(rows(), "a:0001-One.md:1 b:0001-One.md:1");

  // A window whose id does not fit its segments fails the whole publication.
  std::string before = rows();
  std::string refused =
      publish("[" + chapter("0003-Three.md", h3, entry(kId1, "0003-Three.md", h3, {{0, 5}}, 0,
                                                         "candidate-window-000000000000000000000000")) +
                  "]",
              labels);
  EXPECT_EQ(code_of(refused), "reference_identity_source_index_invalid");
  // So does a chapter outside the work, before anything is read.
  EXPECT_EQ(code_of(publish(R"([{"chapterFileName":"other/0001-One.md","contentHash":"h","identityIds":[],"entries":[]}])",
                            labels)),
            "reference_identity_source_index_invalid");
  EXPECT_EQ(rows(), before);
  // A window over white space only does not resolve either.
  put(work() / "0003-Three.md", "Carol      sang.");
  const std::string h3b = hash_of("0003-Three.md");
  EXPECT_EQ(code_of(publish("[" + chapter("0003-Three.md", h3b, entry(kId1, "0003-Three.md", h3b, {{6, 10}})) + "]",
                            labels)),
            "reference_identity_source_index_invalid");
  EXPECT_EQ(rows(), before);
}

TEST_F(SourceIndex, HydrateRemovesGoneRowsReportsChangedOnesAndClips) {
  const std::string h1 = hash_of("0001-One.md");
  const std::string h2 = hash_of("0002-Two.md");
  const std::string h3 = hash_of("0003-Three.md");
  ASSERT_EQ(replace("[\"" + kId1 + "\"]", entry(kId1, "0001-One.md", h1, {{0, 5}}) + "," +
                                              entry(kId1, "0002-Two.md", h2, {{40, 150}}, 0) + "," +
                                              entry(kId1, "0002-Two.md", h2, {{210, 260}}, 1) + "," +
                                              entry(kId1, "0003-Three.md", h3, {{0, 5}})),
            R"({"ok":true,"value":true})");
  auto hydrate = [&](const std::string& extra) {
    return run("hydrateIdentity", R"({"sourceWorkId":")" + std::string(kW) + R"(","identityId":")" + kId1 +
                                      R"(","locale":"en")" + extra + "}");
  };
  // An empty chapter list reads nothing and changes nothing.
  EXPECT_EQ(value_of(hydrate(R"(,"chapterFileNames":[])")).dump(), R"({"documents":[],"staleChapters":[]})");
  // From 100 to 200 of chapter two: 40-150 becomes 100-150, 210-260 goes, and the window
  // left without segments is dropped.
  json::Value clipped = value_of(
      hydrate(R"(,"sourceRange":{"start":{"sourceOrder":2,"charOffset":100},"end":{"sourceOrder":2,"charOffset":200}})"));
  const json::Array& docs = *clipped.get("documents")->as_array();
  ASSERT_EQ(docs.size(), 1u) << clipped.dump();
  EXPECT_EQ(docs[0].get("segments")->dump(), R"([{"charStart":100,"charEnd":150}])");
  EXPECT_EQ(*docs[0].get("text")->as_string(), std::string(50, 'x'));
  EXPECT_EQ(*docs[0].get("chapterTitle")->as_string(), "Two");

  fs::remove(work() / "0003-Three.md");
  put(work() / "0001-One.md", "Alice left.");
  json::Value whole = value_of(hydrate(""));
  EXPECT_EQ(whole.get("staleChapters")->dump(),
            R"([{"fileName":)" + q(path_of("0001-One.md")) + R"(,"identityIds":[")" + kId1 + R"("]}])");
  const json::Array& all = *whole.get("documents")->as_array();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(*all[0].get("text")->as_string(), std::string(10, 'x') + "Alice" + std::string(95, 'x'));
  EXPECT_EQ(all[1].get("selectionOrder")->dump(), "1");
  // The deleted chapter's row and the changed chapter's row are gone.
  EXPECT_EQ(rows(), "a:0002-Two.md:2");

  // An offset inside a surrogate pair of a kept segment cannot be cut.
  std::string two(300, 'x');
  two.replace(120, 1, "\xF0\x9F\x98\x80");  // one character, two UTF-16 units at 120 and 121
  put(work() / "0002-Two.md", two);
  const std::string h2b = hash_of("0002-Two.md");
  ASSERT_EQ(replace("[\"" + kId1 + "\"]", entry(kId1, "0002-Two.md", h2b, {{100, 140}})), R"({"ok":true,"value":true})");
  EXPECT_EQ(code_of(hydrate(R"(,"sourceRange":{"start":{"sourceOrder":2,"charOffset":121},"end":{"sourceOrder":2}})")),
            "reference_source_range_invalid");
  EXPECT_EQ(code_of(run("hydrateIdentity", R"({"sourceWorkId":")" + std::string(kW) +
                                               R"(","identityId":"identity-1","locale":"en"})")),
            "reference_identity_source_index_invalid");
}

TEST_F(SourceIndex, PrepareDocumentsOrdersBySelectionOrderThenWindowId) {
  fs::remove(work() / "0001-One.md");
  fs::remove(work() / "0003-Three.md");
  put(work() / "0001-One.md", long_paragraph("alpha") + "\n\n" + long_paragraph("bravo") + "\n\n" + long_paragraph("echo"));
  put(work() / "0002-Two.md",
      long_paragraph("delta") + "\n\n" + long_paragraph("golf") + "\n\n" + long_paragraph("hotel"));
  json::Value docs = value_of(run("prepareDocuments", R"({"locale":"en"})"));
  ASSERT_TRUE(docs.is_array()) << docs.dump();
  const json::Array& list = *docs.as_array();
  ASSERT_EQ(list.size(), 6u) << docs.dump().substr(0, 400);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].get("selectionOrder")->dump(), std::to_string(i / 2)) << i;
    if (i % 2 == 1) {
      EXPECT_LT(*list[i - 1].get("windowId")->as_string(), *list[i].get("windowId")->as_string());
    }
  }
  EXPECT_EQ(list[0].as_object()->size(), 9u);
  EXPECT_EQ(value_of(run("prepareDocuments", R"({"locale":"en","sourceWorkIds":[]})")).dump(), "[]");
  // Only chapter one's documents up to its end, chapter two dropped by the range.
  json::Value first = value_of(run("prepareDocuments", R"({"locale":"en","sourceRange":{"end":{"sourceOrder":1}}})"));
  ASSERT_EQ(first.as_array()->size(), 3u);
  for (const json::Value& d : *first.as_array())
    EXPECT_EQ(*d.get("chapterFileName")->as_string(), path_of("0001-One.md"));
}

}  // namespace
}  // namespace data
