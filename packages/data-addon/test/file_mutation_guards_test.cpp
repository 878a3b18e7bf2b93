// Guards of the document writes that read other subsystems' state, through execute: a copy
// checked against the organization listing's structure hash of its section, and a chapter
// anchored to a plotline beat only when the plotline file holds that beat.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "documents_support.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using test::nested;
using test::parse_json;

class Guards : public test::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
  }
  std::string mutation(std::string_view operation, const std::string& input) {
    return nested("fileMutation", operation, input);
  }
  void reconcile(std::string_view section) {
    std::string text = R"({"scope":)" + scope() +
                       R"(,"command":{"operation":"source","action":{"operation":"scanner","input":{"locale":"en",)"
                       R"("action":{"operation":"reconcile","input":{"section":")" + std::string(section) +
                       R"("}}}}}})";
    json::Value reply = parse_json(execute_with_retry(session_.state(), text, std::nullopt));
    ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  }
  std::string structure_hash(std::string_view section) {
    json::Value hash = value_of(nested("organization", "hash", R"({"section":")" + std::string(section) +
                                                                   R"(","locale":"en"})"));
    return hash.as_string() ? *hash.as_string() : hash.dump();
  }
  size_t files_in(std::string_view folder) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(tmp_ / folder)) n += entry.path().extension() == ".md";
    return n;
  }
};

TEST_F(Guards, CopyOfASceneChecksTheSectionsStructureHash) {
  put("scenes/Harbour/Market.md", "---\nid: s1\n---\n\n# Market\n\nStalls.\n");
  put("scenes/Tower.md", "---\nid: s2\n---\n\n# Tower\n\nHigh.\n");
  reconcile("scene");
  const std::string hash = structure_hash("scene");
  ASSERT_TRUE(hash.starts_with("sha256:")) << hash;
  auto copy = [&](const std::string& expected) {
    return mutation("copyDocument", R"x({"section":"scene","documentId":"s1","titleSuffix":"(copy)",)x"
                                    R"("expectedStructureHash":)" + test::quoted(expected) + R"(,"locale":"en"})");
  };

  // A stale hash: refused before anything is read or written.
  for (const std::string& stale : {hash.substr(7), hash + "0", std::string("sha256:")})
    EXPECT_EQ(code_of(copy(stale)), "fablewick_agent.structure_conflict") << stale;
  EXPECT_EQ(files_in("scenes/Harbour"), 1u);

  json::Value copied = value_of(copy(hash));
  ASSERT_TRUE(copied.get("relativePath")) << copied.dump();
  EXPECT_EQ(*copied.get("relativePath")->as_string(), "scenes/Harbour/Market (copy).md");
  EXPECT_NE(get("scenes/Harbour/Market (copy).md").find("# Market (copy)\n\nStalls.\n"), std::string::npos);
  // The copy changed the listing: the old hash no longer matches.
  EXPECT_NE(structure_hash("scene"), hash);
  EXPECT_EQ(code_of(copy(hash)), "fablewick_agent.structure_conflict");
  EXPECT_EQ(files_in("scenes/Harbour"), 2u);

  // A section without an organization listing refuses the hash with the listing's error.
  EXPECT_EQ(code_of(mutation("copyDocument", R"({"section":"settings","documentId":"storyCore","titleSuffix":"x",)"
                                             R"("expectedStructureHash":"sha256:x","locale":"en"})")),
            "setting_structure_invalid");
}

class Anchor : public Guards {
 protected:
  void SetUp() override {
    Guards::SetUp();
    json::Value created = value_of(mutation("createDocument", R"({"section":"chapters","defaultTitle":"Chapter",)"
                                                              R"("title":"Dawn","palette":["#123"],"locale":"en"})"));
    ASSERT_TRUE(created.get("chapter")) << created.dump();
    id_ = *created.get("chapter")->get("id")->as_string();
    path_ = *created.get("relativePath")->as_string();
  }
  std::string patch(std::string_view meta) {
    return mutation("patchChapterMeta", R"({"documentId":")" + id_ + R"(","meta":)" + std::string(meta) +
                                            R"(,"locale":"en"})");
  }
  void store_plotline(std::string_view text) { put("plotlines/.plotline.json", text); }
  std::string id_, path_;
};

constexpr std::string_view kPlotline =
    R"({"lanes":[{"id":"main","folderName":"Main"}],"beats":[{"id":"b1","laneId":"main","fileName":"one.md"},)"
    R"({"id":"b2","laneId":"gone","fileName":"two.md"}]})";

TEST_F(Anchor, ABeatOfThePlotlineIsWritten) {
  store_plotline(kPlotline);
  json::Value written = value_of(patch(R"({"anchorBeatId":"b1"})"));
  ASSERT_TRUE(written.get("contentHash")) << written.dump();
  const std::string text = get(path_);
  EXPECT_NE(text.find("anchorBeatId: 'b1'\n"), std::string::npos) << text;
  EXPECT_EQ(*written.get("contentHash")->as_string(), sha256_hex(text));
  // The load stored the plotline in its cleaned form (the beat of a missing lane is gone).
  EXPECT_EQ(parse_json(get("plotlines/.plotline.json")).get("beats")->as_array()->size(), 1u);
  // Cleared again without looking at the plotline, even when it is damaged.
  store_plotline("not json");
  ASSERT_TRUE(value_of(patch(R"({"anchorBeatId":null})")).get("contentHash"));
  EXPECT_EQ(get(path_).find("anchorBeatId"), std::string::npos) << get(path_);
  EXPECT_EQ(get("plotlines/.plotline.json"), "not json");
}

TEST_F(Anchor, BeatsThePlotlineDoesNotHoldAreRefused) {
  const std::string before = get(path_);
  struct Case {
    std::optional<std::string> plotline;
    std::string anchor, code;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(kPlotline), "nope", "plotline_beat_not_found"},
           // Dropped with its lane by the tolerant reading.
           {std::string(kPlotline), "b2", "plotline_beat_not_found"},
           // No plotline file: the default configuration has no beats, and no file is made.
           {std::nullopt, "b1", "plotline_beat_not_found"},
           {std::string("not json"), "b1", "project_file_damaged"},
           {std::string("{\"beats\": \"b1\"}"), "b1", "plotline_beat_not_found"},
       }) {
    fs::remove_all(tmp_ / "plotlines");
    if (c.plotline) store_plotline(*c.plotline);
    EXPECT_EQ(code_of(patch(R"({"anchorBeatId":")" + c.anchor + R"("})")), c.code) << c.anchor;
    EXPECT_EQ(get(path_), before) << c.anchor;
    EXPECT_EQ(exists("plotlines"), c.plotline.has_value()) << c.anchor;
  }
}

}  // namespace
}  // namespace data
