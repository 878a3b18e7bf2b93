// The organization action over a project: folder and document lists with their structure
// hash, the assert guard, and enriched pages, through the whole request path.
#include <gtest/gtest.h>

#include <filesystem>

#include "documents_support.h"
#include "outline/setting_structure.h"
#include "session/project_context.h"

namespace data {
namespace {

// Each test plants Markdown files on disk and matching rows in a cache table, then sends nested
// organization requests and compares the returned JSON text. The two sources are told apart by
// their content: titles in a read come from the rows, while sizes, hashes and colours of a page
// come from the files. A row therefore has to carry the same id and relative path as its file. The
// last suite needs no project, since it hands build_structure() ready-made trees to reach
// malformed shapes and the folder limit.
class SettingStructure : public test::SourceProject {
 protected:
  // Runs before each TEST_F, so the rows and requests of a test find the project already opened.
  void SetUp() override {
    test::SourceProject::SetUp();
    open_project();
  }
  // The table name is joined into the SQL because a table cannot be a bound parameter, so pass
  // literals here; the values themselves are bound. Every row gets sort_order 0, so the expected
  // orders do not come from differing sort values.
  void row(std::string_view table, std::string_view id, std::string_view filename, std::string_view title) {
    ProjectContext* context = *session_.open(scope());
    auto done = sqlite::execute_with_values(
        context->connection,
        "INSERT INTO " + std::string(table) +
            " (id, filename, title, sort_order, file_mtime, content_hash, created_at, updated_at) VALUES (?,?,?,0,0,'',0,0)",
        {SqlValue(std::string(id)), SqlValue(std::string(filename)), SqlValue(std::string(title))});
    ASSERT_TRUE(done);
  }
  // Writes front matter, a heading and a body. The body alone is what a page counts as
  // contentSize: "Dé." gives 3 although the file is much longer.
  void document(std::string_view relative, std::string_view front, std::string_view title, std::string_view body) {
    put(relative, "---\n" + std::string(front) + "\n---\n# " + std::string(title) + "\n\n" + std::string(body) + "\n");
  }
  std::string op(std::string_view operation, std::string_view input) {
    return test::nested("organization", operation, input);
  }
  // A holds B (which holds d) and a1; top lies at the top.
  void characters() {
    document("characters/A/a1.md", "id: c1", "A1", "One.");
    document("characters/A/B/d.md", "id: c2", "D", "Dé.");
    document("characters/top.md", "id: c3", "Top", "Three.");
    row("character_cache", "c1", "characters/A/a1.md", "A1");
    // The title differs from the heading "D" in the file, which shows that a read takes the row's
    // title. Its quotes also test escaping in the hashed text.
    row("character_cache", "c2", "characters/A/B/d.md", "D \"q\"");
    row("character_cache", "c3", "characters/top.md", "Top");
  }
};

constexpr std::string_view kCharacters = R"({"section":"characters","locale":"en"})";

TEST_F(SettingStructure, ReadHashAndAssert) {
  // A section without rows still has a hash, that of the compact JSON with two empty lists.
  EXPECT_EQ(value_of(op("hash", R"({"section":"scene","locale":"en"})")).dump(),
            json::Value("sha256:" + sha256_hex(R"({"folders":[],"documents":[]})")).dump());
  characters();
  json::Value read = value_of(op("read", kCharacters));
  // These are the exact bytes that get hashed, so member order and the lack of spaces matter.
  // Folders and documents under one parent share a single count: in A, folder B takes 0 and a1
  // takes 1; at the top, A takes 0 and top takes 1. Documents follow the walk down the tree, so c2
  // inside A/B comes before c1.
  std::string text =
      R"({"folders":[{"path":"A","parentPath":null,"order":0},{"path":"A/B","parentPath":"A","order":0}],)"
      R"("documents":[{"documentId":"c2","title":"D \"q\"","folderPath":"A/B","order":0},)"
      R"({"documentId":"c1","title":"A1","folderPath":"A","order":1},{"documentId":"c3","title":"Top","folderPath":null,"order":1}]})";
  std::string hash = "sha256:" + sha256_hex(text);
  json::Value expected = test::parse_json(text);
  // The section name and the hash itself appear in the answer but are not part of the hashed text.
  EXPECT_EQ(read.dump(), R"({"section":"characters","folders":)" + expected.get("folders")->dump() + R"(,"documents":)" +
                             expected.get("documents")->dump() + R"(,"structureHash":")" + hash + R"("})");
  EXPECT_EQ(value_of(op("hash", kCharacters)).dump(), json::Value(hash).dump());
  // With a matching hash, assert answers with the same value as read.
  EXPECT_EQ(value_of(op("assert", R"({"section":"characters","locale":"en","expectedStructureHash":")" + hash + R"("})")).dump(),
            read.dump());
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Near misses must conflict too: upper case, the digest without its seven-character "sha256:"
  // prefix, and a trailing space. The upper-case one differs at least in the prefix, even for a
  // digest without letters.
  for (const std::string& stale : {upper, hash.substr(7), hash + " "}) {
    EXPECT_EQ(code_of(op("assert", R"({"section":"characters","locale":"en","expectedStructureHash":")" + stale + R"("})")),
              "fablewick_agent.setting_structure_conflict");
  }
}

TEST_F(SettingStructure, PagesAreEnrichedFromTheDocuments) {
  characters();
  // A null offset starts at the first item. Two folders and three documents make five items, so a
  // limit of 3 leaves two and the next offset is 3.
  json::Value first = value_of(op("page", R"({"section":"characters","locale":"en","offset":null,"limit":3})"));
  EXPECT_EQ(first.get("itemTotal")->dump(), "5");
  EXPECT_EQ(first.get("folderTotal")->dump(), "2");
  EXPECT_EQ(first.get("documentTotal")->dump(), "3");
  EXPECT_EQ(first.get("truncated")->dump(), "true");
  EXPECT_EQ(first.get("nextOffset")->dump(), "3");
  const json::Array& items = *first.get("items")->as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].dump(), R"({"path":"A","parentPath":null,"order":0,"kind":"folder"})");
  EXPECT_EQ(items[1].dump(), R"({"path":"A/B","parentPath":"A","order":0,"kind":"folder"})");
  const json::Value& d = items[2];
  EXPECT_EQ(*d.get("documentId")->as_string(), "c2");
  EXPECT_EQ(d.get("contentSize")->dump(), "3");  // "Dé." counts characters, not bytes
  // Unlike contentSize, the hash covers the whole file, front matter and heading included.
  EXPECT_EQ(*d.get("contentHash")->as_string(), "sha256:" + sha256_hex(get("characters/A/B/d.md")));
  EXPECT_TRUE(d.get("updatedAt")->is_integer());
  EXPECT_EQ(d.get("sourceRef")->dump(), R"({"kind":"novel.characters","id":"c2"})");
  // The comparison is with a null pointer, meaning that the member is missing; a member holding
  // JSON null would give a non-null pointer.
  EXPECT_EQ(d.get("color"), nullptr);
  json::Value rest = value_of(op("page", R"({"section":"characters","locale":"en","offset":3,"limit":100})"));
  EXPECT_EQ(rest.get("items")->as_array()->size(), 2u);
  EXPECT_EQ(rest.get("truncated")->dump(), "false");
  EXPECT_EQ(rest.get("nextOffset"), nullptr);
  // An offset past the end gives an empty list, not an error.
  EXPECT_EQ(value_of(op("page", R"({"section":"characters","locale":"en","offset":15000})")).get("items")->dump(), "[]");

  // One document has a color in its front matter and the other has none, to separate a set color
  // from a null one.
  document("worldviews/w.md", "id: w1\ncolor: \"#f00\"", "W", "x");
  document("worldviews/v.md", "id: w2", "V", "y");
  row("worldview_cache", "w1", "worldviews/w.md", "W");
  row("worldview_cache", "w2", "worldviews/v.md", "V");
  // The worldview manifest belongs to the documents module; the tree is given here.
  organization::ExportEntry tree = [](sqlite::Connection&, const std::string&, std::string_view,
                                      std::string_view) -> Result<json::Value> {
    return test::parse_json(R"([{"kind":"chapter","chapter":{"id":"w2","title":"V"}},
                                {"kind":"chapter","chapter":{"id":"w1","title":"W"}},
                                {"kind":"chapter","chapter":{"id":"w3","title":"no row"}}])");
  };
  ProjectContext* context = *session_.open(scope());
  // Calling execute() directly lets the test supply the tree, while rows and files still come from
  // the opened project.
  auto world = organization::execute(tree, context->connection, root(), 2,
                                     std::any(organization::PageInput{"worldview", "en", std::nullopt, std::nullopt}));
  ASSERT_TRUE(world) << world.error().error_code;
  std::string colors;
  // A dash marks a missing member and "null" a present one without a value. So w2, with a file but
  // no color, gives null, and w3, with no row, gives a dash. The order is that of the tree, not of
  // the ids or rows.
  for (const json::Value& item : *world->get("items")->as_array())
    colors += *item.get("documentId")->as_string() + "=" + (item.get("color") ? item.get("color")->dump() : "-") + " ";
  EXPECT_EQ(colors, R"(w2=null w1="#f00" w3=- )");
}

TEST_F(SettingStructure, Refusals) {
  struct Case {
    std::string action;
    std::string code;
  };
  // Two kinds of refusal are kept apart: a well-formed input with an unknown section or a limit
  // outside 1 to 100 is an invalid structure request, while a wrong shape, such as an extra
  // member, an array or a numeric operation, is an invalid request altogether.
  const Case cases[] = {
      {op("read", R"({"section":"chapters","locale":"en"})"), "setting_structure_invalid"},
      {op("read", R"({"section":"Scene","locale":"en"})"), "setting_structure_invalid"},
      {op("hash", R"({"section":"scenes","locale":"en"})"), "setting_structure_invalid"},
      {op("page", R"({"section":"chapters","locale":"en","offset":15001})"), "setting_structure_invalid"},
      {op("page", R"({"section":"scene","locale":"en","limit":0})"), "setting_structure_invalid"},
      {op("page", R"({"section":"scene","locale":"en","limit":101})"), "setting_structure_invalid"},
      {op("read", R"({"section":"scene","locale":"en","offset":1})"), "local_data_invalid_request"},
      {op("read", R"(["scene","en"])"), "local_data_invalid_request"},
      {R"({"operation":"organization","input":{"operation":3,"input":{"section":"scene","locale":"en"}}})",
       "local_data_invalid_request"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.action), c.code) << c.action;
  // The operation may also be written as an object with one member whose value is null; this one
  // acts as "hash" and so answers with a string.
  EXPECT_EQ(value_of(R"({"operation":"organization","input":{"operation":{"hash":null},"input":{"section":"scene","locale":"en"}}})")
                .is_string(),
            true);
}

TEST(SettingStructureTree, MalformedTreesAndLimits) {
  sqlite::Connection none;
  auto build = [&](json::Value tree) {
    // The entry ignores its arguments and returns the captured tree, so the unopened connection
    // and the made-up root merely fill the parameters.
    organization::ExportEntry entry = [tree](sqlite::Connection&, const std::string&, std::string_view,
                                             std::string_view) -> Result<json::Value> { return tree; };
    return organization::build_structure(entry, none, "/nowhere", "scene", "en");
  };
  // In turn: the root is not a list, an item is not an object, the kind is unknown, a volume lacks
  // its items, and a chapter id is a number.
  for (std::string_view bad : {R"({})", R"([1])", R"([{"kind":"folder"}])", R"([{"kind":"volume","name":"a"}])",
                               R"([{"kind":"chapter","chapter":{"id":1,"title":"t"}}])"}) {
    auto r = build(test::parse_json(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().error_code, "setting_structure_invalid") << bad;
  }
  // Document, folder, document at the top keep orders 0, 1, 2 in the flattened list.
  auto mixed = build(test::parse_json(R"([{"kind":"chapter","chapter":{"id":"x","title":"X"}},
      {"kind":"volume","name":"F","items":[]},{"kind":"chapter","chapter":{"id":"y","title":"Y"}}])"));
  ASSERT_TRUE(mixed);
  auto flat = organization::flatten_structure(*mixed);
  ASSERT_TRUE(flat);
  std::string kinds;
  // The tree's words change on the way: a chapter comes out as a document and a volume as a
  // folder.
  for (const json::Value& item : *flat) kinds += *item.get("kind")->as_string() + " ";
  EXPECT_EQ(kinds, "document folder document ");

  json::Array many;
  // The inclusive bound makes one folder more than the limit. Removing one below leaves exactly
  // kMaxFolders, which must pass.
  for (size_t i = 0; i <= organization::kMaxFolders; ++i) {
    json::Object folder;
    folder.insert("kind", json::Value("volume"));
    folder.insert("name", json::Value("f" + std::to_string(i)));
    folder.insert("items", json::Value(json::Array{}));
    many.push_back(json::Value(std::move(folder)));
  }
  auto too_large = build(json::Value(many));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().error_code, "fablewick_agent.setting_structure_too_large");
  many.pop_back();
  EXPECT_TRUE(build(json::Value(std::move(many))));
}

}  // namespace
}  // namespace data
