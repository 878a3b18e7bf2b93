// chapterOrganization: the records a caller passes back, and moves computed against a
// listing, through the whole request path.
#include <gtest/gtest.h>

#include "command/execute.h"
#include "family_requests.h"
#include "modules.h"
#include "outline/chapter_move.h"
#include "test_json.h"

namespace data {
namespace {

using test::parse_json;

// V holds a and b; c at the top; W holds W/X (which holds d) and e.
constexpr std::string_view kListing = R"({"structureHash":"sha256:x","itemTotal":9,"items":[
  {"kind":"volume","volumePath":"V"},{"kind":"chapter","chapterId":"a","volumePath":"V"},
  {"kind":"chapter","chapterId":"b","volumePath":"V"},{"kind":"chapter","chapterId":"c"},
  {"kind":"volume","volumePath":"W"},{"kind":"volume","volumePath":"W/X"},
  {"kind":"chapter","chapterId":"d","volumePath":"W/X"},{"kind":"chapter","chapterId":"e","volumePath":"W"}],
  "chapters":[{"id":"a","path":"p","title":"t","contentHash":"h","updatedAt":1,"extra":[]},
              {"id":"b","path":"p","title":"t","contentHash":"h","updatedAt":1},
              {"id":"c","path":"p","title":"t","contentHash":"h","updatedAt":1},
              {"id":"d","path":"p","title":"t","contentHash":"h","updatedAt":1},
              {"id":"e","path":"p","title":"t","contentHash":"h","updatedAt":1}]})";

class ChapterMoves : public ::testing::Test {
 protected:
  void SetUp() override { install_modules(); }
  json::Value run(std::string_view snapshot, std::string_view spec) {
    std::string text = R"({"command":{"operation":"source","action":{"operation":"chapterOrganization","input":{"operation":"move","input":{"snapshot":)" +
                       std::string(snapshot) + R"(,"input":)" + std::string(spec) + "}}}}}";
    return parse_json(execute_with_retry(session_.state(), text, std::nullopt));
  }
  // The tree written compactly: V(a,b) c.
  std::string tree(std::string_view spec, std::string_view snapshot = kListing) {
    json::Value reply = run(snapshot, spec);
    if (reply.get("ok")->dump() != "true") return *reply.get("errorCode")->as_string();
    std::string out;
    std::function<void(const json::Value&)> walk = [&](const json::Value& nodes) {
      bool first = true;
      for (const json::Value& n : *nodes.as_array()) {
        if (!first) out += " ";
        first = false;
        if (*n.get("kind")->as_string() == "volume") {
          out += *n.get("name")->as_string() + "(";
          walk(*n.get("items"));
          out += ")";
        } else {
          out += *n.get("chapterId")->as_string();
        }
      }
    };
    walk(*reply.get("value"));
    return out;
  }
  test::FamilySession session_;
};

TEST_F(ChapterMoves, TreesAfterMoves) {
  struct Case {
    std::string spec;
    std::string tree;
  };
  const Case cases[] = {
      {R"({"items":[{"kind":"chapter","chapterId":"c"}],"position":{"type":"start"},"targetVolumePath":"V"})",
       "V(c a b) W(X(d) e)"},
      {R"({"items":[{"kind":"chapter","chapterId":"a"}],"position":{"type":"after","item":{"kind":"chapter","chapterId":"c"}}})",
       "V(b) c a W(X(d) e)"},
      {R"({"items":[{"kind":"chapter","chapterId":"c"},{"kind":"chapter","chapterId":"a"}],"position":{"type":"end","item":7},"targetVolumePath":"W"})",
       "V(b) W(X(d) e c a)"},
      // The only other child of the target is a volume: "end" goes after it, not into it.
      {R"({"items":[{"kind":"chapter","chapterId":"a"}],"position":{"type":3,"item":{"kind":1,"volumePath":"W/X"}},"targetVolumePath":"W"})",
       "V(b) c W(X(d) a e)"},
      {R"({"items":[{"kind":"chapter","chapterId":"c"}],"position":["start"],"targetVolumePath":"W/X"})",
       "V(a b) W(X(c d) e)"},
      // A volume keeps its contents; a chapter selected with it leaves it.
      {R"({"items":[{"kind":"volume","volumePath":"W"},{"kind":"chapter","chapterId":"e"}],"position":{"type":"start"}})",
       "W(X(d)) e V(a b) c"},
      {R"({"items":[{"kind":"volume","volumePath":"W/X"}],"position":{"type":"end"},"targetVolumePath":"W"})",
       "V(a b) c W(e X(d))"},
  };
  for (const Case& c : cases) EXPECT_EQ(tree(c.spec), c.tree) << c.spec;
}

TEST_F(ChapterMoves, Refusals) {
  struct Case {
    std::string spec;
    std::string code;
  };
  const std::string a = R"({"kind":"chapter","chapterId":"a"})";
  const Case cases[] = {
      {R"({"items":[],"position":{"type":"start"}})", "chapter_selection_invalid"},
      {R"({"items":[)" + a + "," + a + R"(],"position":{"type":"start"}})", "chapter_selection_invalid"},
      {R"({"items":[{"kind":"chapter","chapterId":"zz"}],"position":{"type":"start"}})", "chapter_not_found"},
      {R"({"items":[{"kind":"volume","volumePath":"Q"}],"position":{"type":"start"}})", "volume_not_found"},
      {R"({"items":[)" + a + R"(],"position":{"type":"start"},"targetVolumePath":"Q"})", "volume_not_found"},
      {R"({"items":[{"kind":"volume","volumePath":"W/X"}],"position":{"type":"start"}})", "volume_parent_change_not_supported"},
      {R"({"items":[{"kind":"volume","volumePath":"V"}],"position":{"type":"start"},"targetVolumePath":"W"})", "volume_parent_change_not_supported"},
      {R"({"items":[)" + a + R"(],"position":{"type":"before","item":)" + a + "}}", "chapter_position_invalid"},
      {R"({"items":[)" + a + R"(],"position":{"type":"after","item":{"kind":"chapter","chapterId":"d"}}})", "chapter_position_invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(tree(c.spec), c.code) << c.spec;

  const std::string move_a = R"({"items":[)" + a + R"(],"position":{"type":"end"}})";
  struct Listing {
    std::string snapshot;
    std::string code;
  };
  const std::string chapter = R"({"id":"a","path":"p","title":"t","contentHash":"h","updatedAt":1})";
  const std::string other = R"({"id":"b","path":"p","title":"t","contentHash":"h","updatedAt":1})";
  const Listing listings[] = {
      {R"({"structureHash":"","items":[{"kind":"chapter","chapterId":"a"}],"chapters":[)" + chapter + "," + other + "]}",
       "chapter_catalog_incomplete"},
      {R"({"structureHash":"","items":[{"kind":"chapter","chapterId":"a"},{"kind":"chapter","chapterId":"b"}],"chapters":[)" + chapter + "]}",
       "chapter_not_found"},
      // A page whose chapter's volume lies outside the slice.
      {R"({"structureHash":"","items":[{"kind":"chapter","chapterId":"a"},{"kind":"chapter","chapterId":"b","volumePath":"V"}],"chapters":[)" + chapter + "," + other + "]}",
       "volume_not_found"},
      {R"({"structureHash":"","items":[{"kind":"volume","volumePath":"V"},{"kind":"volume","volumePath":"V"},{"kind":"chapter","chapterId":"a"}],"chapters":[)" + chapter + "]}",
       "chapter_catalog_duplicate_volume"},
      {R"({"structureHash":"","items":[{"kind":"volume","volumePath":"V/W"},{"kind":"chapter","chapterId":"a"}],"chapters":[)" + chapter + "]}",
       "volume_parent_not_found"},
  };
  for (const Listing& l : listings) EXPECT_EQ(tree(move_a, l.snapshot), l.code) << l.snapshot;
}

TEST_F(ChapterMoves, RecordDecoding) {
  const std::string ok_spec = R"({"items":[{"kind":"chapter","chapterId":"c"}],"position":{"type":"start"}})";
  struct Case {
    std::string snapshot;
    std::string spec;
    std::string message;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"structureHash":"","items":[{"kind":"chapter","chapterId":"c","title":"x"}],"chapters":[]})", ok_spec,
       "unknown field `title`"},
      {R"({"structureHash":"","items":[{"kind":"chapter","chapterId":"c","volumePath":null}],"chapters":[{"id":"c","path":"p","title":"t","contentHash":"h","updatedAt":-1}]})",
       ok_spec, "invalid value"},
      {R"({"structureHash":"","items":[],"chapters":[{"id":"c","path":"p","title":"t","contentHash":"h","updatedAt":1.5}]})",
       ok_spec, "invalid type"},
      {R"({"structureHash":"","items":[["chapter","c"]],"chapters":[]})", ok_spec,
       "struct variant Item::Chapter with 2 elements"},
      {R"({"structureHash":"","items":[],"chapters":[]})",
       R"({"items":[{"kind":2,"chapterId":"c"}],"position":{"type":"start"}})", "invalid value"},
      {R"({"structureHash":"","items":[],"chapters":[]})",
       R"({"items":[{"kind":"volume","volumePath":"V","chapterId":"c"}],"position":{"type":"start"}})",
       "unknown field `chapterId`"},
      {R"({"structureHash":"","items":[],"chapters":[]})",
       R"({"items":[{"kind":"chapter","chapterId":"c"}],"position":{"type":"before"}})", "missing field `item`"},
      {R"({"structureHash":"","items":[],"chapters":[]})",
       R"({"items":[{"kind":"chapter","chapterId":"c"}],"position":{"kind":"start"}})", "missing field `type`"},
      {R"({"structureHash":"","items":[],"chapters":[]})",
       R"({"items":[],"position":{"type":"start"},"targetVolumePath":null,"more":1})", "unknown field `more`"},
      {R"(["h",[],[]])", R"([[],["end"],null])", ""},
      {R"({"structureHash":"","items":[],"chapters":[]})", R"({"items":[],"position":"end"})",
       "expected internally tagged enum Position"},
      {R"(["h",[]])", ok_spec, "struct Snapshot with 3 elements"},
  };
  for (const Case& c : cases) {
    json::Value reply = run(c.snapshot, c.spec);
    if (c.message.empty()) {
      EXPECT_NE(reply.dump().find("chapter_selection_invalid"), std::string::npos) << reply.dump();
      continue;
    }
    EXPECT_EQ(*reply.get("errorCode")->as_string(), "local_data_invalid_request") << c.snapshot << c.spec;
    EXPECT_NE(reply.dump().find(c.message), std::string::npos) << reply.dump();
  }
}

}  // namespace
}  // namespace data
