// documentStructure: the tree records as requests carry them, the worldview map placement
// check through execute, and the actions this build refuses by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/structure_actions.h"
#include "documents_support.h"

namespace data {
namespace {

using document_structure::Node;
using test::nested;

// The tree is decoded as part of a whole Reorder record, then dumped and compared as text, so the
// written key order (kind first, then name and items, or chapterId) and the compact spacing are
// part of what is checked. The two optional members must stay empty when the request omits them.
TEST(StructureRecords, NodesReadAndWriteBack) {
  const std::string tree =
      R"([{"kind":"volume","name":"A","items":[{"kind":"chapter","chapterId":"c1"},{"kind":"volume","name":"B","items":[]}]},)"
      R"({"kind":"chapter","chapterId":"c2"}])";
  auto reorder = decode::from_value<document_structure::Reorder>(
      test::parse_json(R"({"section":"chapters","tree":)" + tree + R"(,"locale":"en"})"));
  ASSERT_TRUE(reorder) << reorder.error().message;
  EXPECT_FALSE(reorder->before_tree.has_value());
  EXPECT_FALSE(reorder->folder_move.has_value());
  EXPECT_EQ(document_structure::serialize_structure_node(reorder->tree).dump(), tree);

  // The key order of a node does not matter on reading.
  std::vector<Node> one;
  ASSERT_TRUE(document_structure::decode_nodes(test::parse_json(R"([{"chapterId":"x","kind":"chapter"}])"), one));
  EXPECT_EQ(one.size(), 1u);

  // Every entry breaks one rule: kind is case-sensitive, a volume must carry items, a chapter
  // takes no extra key, chapterId must be a string, and the outermost value must be an array.
  for (const char* bad : {R"([{"kind":"Volume","name":"A","items":[]}])", R"([{"kind":"volume","name":"A"}])",
                          R"([{"kind":"chapter","chapterId":"c","name":"x"}])",
                          R"([{"kind":"chapter","chapterId":7}])", R"({"kind":"chapter"})"}) {
    std::vector<Node> nodes;
    EXPECT_FALSE(document_structure::decode_nodes(test::parse_json(bad), nodes)) << bad;
  }
  EXPECT_FALSE(decode::from_value<document_structure::Reorder>(test::parse_json(R"({"section":"x","locale":"en"})")));
  // An unknown key is refused inside the nested folderMove too, although the rest of the record is
  // complete.
  EXPECT_FALSE(decode::from_value<document_structure::Reorder>(test::parse_json(
      R"({"section":"x","tree":[],"locale":"en","folderMove":{"fromPath":"a","toPath":"b","x":1}})")));
}

TEST(StructureRecords, RewriteMovedPath) {
  struct Case {
    std::string path, out;
  };
  // The prefix matches whole path segments from the start: A/B becomes Z/B, while AB merely shares
  // a letter and B/A has A in a later segment.
  for (const Case& c : std::vector<Case>{{"A", "Z"}, {"A/B", "Z/B"}, {"AB", "AB"}, {"B/A", "B/A"}})
    EXPECT_EQ(document_structure::rewrite_moved_path(c.path, "A", "Z"), c.out) << c.path;
}

class StructureActions : public test::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
  }
  // The arguments are spliced in as raw text: tree must already be JSON, and a non-empty extra has
  // to begin with its own comma, since it lands just before the closing brace.
  static std::string validate(std::string_view section, std::string_view tree, std::string_view extra = "") {
    return nested("documentStructure", "validateMaps",
                  R"({"section":")" + std::string(section) + R"(","tree":)" + std::string(tree) + R"(,"locale":"en")" +
                      std::string(extra) + "}");
  }
};

TEST_F(StructureActions, ValidateMapsAgainstTheWorldviewManifest) {
  const std::string keeps = R"([{"kind":"volume","name":"a","items":[{"kind":"volume","name":"b","items":[]}]}])";
  // No manifest, and any other section: the tree passes.
  EXPECT_EQ(value_of(validate("worldview", "[]")).dump(), "null");
  // The manifest lists a/b ahead of its parent a, so the passing cases below also show that
  // parents need not come first.
  put("worldviews/.worldview.yaml", R"({"maps":[{"id":"m-b","path":"a/b"},{"id":"m-a","path":"a"}],"revision":1})");
  put("worldviews/a/.map.yaml", R"({"items":[]})");
  put("worldviews/a/b/.map.yaml", R"({"items":[]})");
  EXPECT_EQ(value_of(validate("chapters", "[]")).dump(), "null");

  EXPECT_EQ(value_of(validate("worldview", keeps)).dump(), "null");
  // A map at a/b needs a volume b inside a volume a.
  EXPECT_EQ(value_of(validate("worldview", R"([{"kind":"volume","name":"a","items":[]},{"kind":"volume","name":"b","items":[]}])"))
                .dump(),
            R"({"ok":false,"errorCode":"not_found"})");
  // Renamed with a folder move: the maps follow it.
  const std::string renamed = R"([{"kind":"volume","name":"z","items":[{"kind":"volume","name":"b","items":[]}]}])";
  // This tree yields the paths z and z/b, which leaves no place for the maps at a and a/b.
  EXPECT_EQ(value_of(validate("worldview", renamed)).dump(), R"({"ok":false,"errorCode":"not_found"})");
  // With the move from a to z, the map paths are compared as z and z/b, and both exist in the
  // tree.
  EXPECT_EQ(value_of(validate("worldview", renamed, R"(,"folderMove":{"fromPath":"a","toPath":"z"})")).dump(), "null");
  // Nothing was written.
  EXPECT_EQ(get("worldviews/.worldview.yaml"), R"({"maps":[{"id":"m-b","path":"a/b"},{"id":"m-a","path":"a"}],"revision":1})");
}

TEST_F(StructureActions, ReorderInputIsDecodedStrictly) {
  // The tree is missing, and the refusal arrives as an error code in the reply.
  EXPECT_EQ(code_of(nested("documentStructure", "reorder", R"({"section":"chapters","locale":"en"})")),
            "local_data_invalid_request");
}

}  // namespace
}  // namespace data
