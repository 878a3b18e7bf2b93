// The settings tree with a moved document, chapter trees read from JSON, and the documents a
// folder or document move relocates.
#include <gtest/gtest.h>

#include "documents/document_structure.h"
#include "test_json.h"

namespace data {
namespace {

using namespace document_structure;

// The tree written compactly: folders as name[...], documents by id.
std::string shown(const std::vector<SettingsTreeNode>& nodes) {
  // Builds one level at a time and recurses into folders, so an empty folder shows as B[] and
  // siblings are parted by one space.
  std::string out;
  for (const SettingsTreeNode& n : nodes) {
    if (!out.empty()) out += ' ';
    out += n.is_folder ? n.name + "[" + shown(n.children) + "]" : n.document_id;
  }
  return out;
}

// B and A share order 0, so their array order decides. Folder Orphan/X names a parent that is not
// in the list, so no walk from the root reaches it.
const char* kStructure = R"({
  "folders": [{"path": "B", "order": 0}, {"path": "A", "order": 0}, {"path": "A/In", "parentPath": "A", "order": 0},
              {"path": "Orphan/X", "parentPath": "Orphan", "order": 0}],
  "documents": [{"documentId": "d1", "order": 0}, {"documentId": "d2", "order": 1},
                {"documentId": "d3", "folderPath": "A", "order": 1}]})";

TEST(SettingsTree, OrderAndMoves) {
  json::Value structure = test::parse_json(kStructure);
  struct Case {
    // In order, the fields give the document to move, its target folder with nullopt for the root,
    // the document to land before, and the folder to land before.
    MoveRequest move;
    std::string tree;
  };
  const Case cases[] = {
      // Folders before documents on equal order, each kind in array order; orphans unreached.
      {{"none", std::string("elsewhere"), {}, {}}, "B[] A[In[] d3] d1 d2"},
      // Within its own level, before another document.
      {{"d2", std::nullopt, std::string("d1"), {}}, "B[] A[In[] d3] d2 d1"},
      // To the end of another folder.
      {{"d1", std::string("A"), {}, {}}, "B[] A[In[] d3 d1] d2"},
      // Before a folder of that level.
      {{"d3", std::nullopt, {}, std::string("A")}, "B[] d3 A[In[]] d1 d2"},
  };
  for (const Case& c : cases) {
    auto tree = settings_tree_with_move(structure, c.move, std::nullopt);
    ASSERT_TRUE(tree.has_value()) << c.tree;
    EXPECT_EQ(shown(*tree), c.tree);
  }
  // The move targets the root level, but A/In lies inside A, so it cannot serve as the anchor
  // there.
  auto refused = settings_tree_with_move(structure, {"d1", std::nullopt, {}, std::string("A/In")}, std::nullopt);
  EXPECT_EQ(refused.error().error_code, "fablewick_agent.setting_target_document_invalid");
  // The inputs break one rule at a time: a fractional order, a negative order, and folders given
  // as an object instead of an array.
  for (const char* bad : {R"({"folders":[],"documents":[{"documentId":"x","order":1.5}]})",
                          R"({"folders":[{"path":"A","order":-1}],"documents":[]})", R"({"folders":{}})"}) {
    EXPECT_EQ(settings_tree_with_move(test::parse_json(bad), {"m", {}, {}, {}}, std::nullopt).error().error_code,
              "fablewick_agent.setting_structure_invalid")
        << bad;
  }
}

TEST(ChapterTree, FromJson) {
  auto tree = chapter_tree_from_json(test::parse_json(
      R"([{"kind":"volume","name":"V","items":[{"kind":"chapter","chapter":{"id":"c1"}}]},{"kind":"chapter","chapter":{"id":"c2"}}])"));
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ(tree->at(0).children.at(0).id, "c1");
  // In turn: an object at the root, a volume without items, a numeric chapter id, and an unknown
  // kind.
  for (const char* bad : {R"({})", R"([{"kind":"volume","name":"V"}])", R"([{"kind":"chapter","chapter":{"id":1}}])",
                          R"([{"kind":"part"}])"})
    EXPECT_EQ(chapter_tree_from_json(test::parse_json(bad)).error().error_code, "local_data_invalid_response") << bad;
}

TEST(Relocation, FolderAndDocumentMoves) {
  // The folder A is renamed to B while document 4 moves in under a new file name. AB/y.md shares
  // the letter A but not the whole segment, so it must stay; key A equals the folder path itself
  // and becomes B.
  std::vector<LocatedKey> docs = {{"1", "A/x.md"}, {"2", "AB/y.md"}, {"3", "A"}, {"4", "C/z.md"}, {"5", "A/s/t.md"}};
  std::optional<FolderRelocation> relocation = FolderRelocation{"A", "B"};
  std::optional<MovedDocument> moved = MovedDocument{"4", "z2.md"};
  std::vector<RelocatedDocument> out;
  // The cursor starts at zero and is handed to every call; the loop ends at the first call that
  // returns nothing.
  size_t next = 0;
  while (auto r = next_relocated_document(docs, next, moved, relocation)) out.push_back(*r);
  // Results keep the order of docs and skip document 2. The last field is the new parent folder:
  // B/s for a nested file, nullopt for B, which now sits at the root.
  EXPECT_EQ(out, (std::vector<RelocatedDocument>{{"1", "B/x.md", "B"},
                                                 {"3", "B", std::nullopt},
                                                 {"4", "B/z2.md", "B"},
                                                 {"5", "B/s/t.md", "B/s"}}));
}

}  // namespace
}  // namespace data
