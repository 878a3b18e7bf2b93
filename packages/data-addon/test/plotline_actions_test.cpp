// The plotline actions as a host drives them through execute on a fresh project: decoding
// refusals, changes with their file moves and guards, the beat bodies, and a kill at every
// step of a lane rename finding the plotline and its bodies all old or all new.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "json/reader.h"
#include "modules.h"
#include "plotline/plotline.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::get;
using testing::put;

std::string source(const std::string& action) { return R"({"operation":"source","action":)" + action + "}"; }
std::string plotline(const std::string& op, const std::string& input) {
  return source(R"({"operation":"plotline","input":{"operation":")" + op + R"(","input":)" + input + "}}");
}
std::string mutate(const std::string& mutation, const std::string& extra = "") {
  return plotline("mutate", R"({"action":)" + mutation + extra + "}");
}
std::string body(const std::string& op, const std::string& input) {
  return source(R"({"operation":"plotlineBody","input":{"operation":")" + op + R"(","input":)" + input + "}}");
}

json::Value value_of(const std::string& reply) {
  auto parsed = json::parse(reply);
  EXPECT_TRUE(parsed) << reply;
  if (!parsed) return {};
  const json::Value* v = parsed->get("value");
  return v ? *v : json::Value();
}
std::string code_of(const std::string& reply) {
  auto parsed = json::parse(reply);
  if (!parsed) return "?";
  const json::Value* c = parsed->get("errorCode");
  return c && c->as_string() ? *c->as_string() : "";
}
std::string message_of(const std::string& reply) {
  auto parsed = json::parse(reply);
  const json::Value* m = parsed ? parsed->get("message") : nullptr;
  return m && m->as_string() ? *m->as_string() : "";
}
bool ok(const std::string& reply) { return reply.starts_with(R"({"ok":true)"); }

class PlotlineActions : public ::testing::Test {
 protected:
  testing::TempProject project;
  fs::path root() const { return project.root; }
  std::string run(const std::string& command) { return execute(project.root, command); }
  void SetUp() override {
    install_modules();
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
  }
  // One main lane "Act One" (a) with beats Intro (b1) and Fight (b2).
  void seed() {
    ASSERT_TRUE(ok(run(mutate(R"({"operation":"init","input":{}})"))));
    ASSERT_TRUE(ok(run(mutate(R"({"operation":"addLane","input":{"id":"a","name":"Act One","color":"#fff"}})"))));
    std::string r = run(mutate(
        R"({"operation":"addBeat","input":{"id":"b1","laneId":"a","title":"Intro","description":"Intro body"}})"));
    ASSERT_TRUE(ok(r)) << r;
    ASSERT_TRUE(ok(run(mutate(R"({"operation":"addBeat","input":{"id":"b2","laneId":"a","title":"Fight"}})"))));
  }
};

TEST_F(PlotlineActions, DecodingRefusalsNameTheProblem) {
  struct Case {
    std::string command, message;
  };
  const std::vector<Case> cases{
      {plotline("read", "{}"), "missing field `display`"},
      {plotline("read", R"({"display":null})"), "invalid type: null, expected a boolean"},
      {plotline("read", R"({"Display":true})"), "unknown field `Display`, expected `display`"},
      {plotline("parse", R"(["x"])"), "expected struct variant Action::Parse"},
      {plotline("prepareMutation", R"({"action":{"operation":"init","input":{}},"expectedRevision":-1})"),
       "invalid value"},
      {plotline("prepareMutation", R"({"action":{"operation":"init","input":{}},"expectedRevision":2.5})"),
       "invalid type"},
      {plotline("prepareMutation", R"({"action":{"operation":"init","input":{}},"expectedRevision":"3"})"),
       "invalid type"},
      {mutate(R"({"operation":"init","input":{}})", R"(,"guard":["h"])"),
       "invalid length 1, expected struct MutationGuard with 2 elements"},
      {mutate(R"({"operation":"init","input":{}})", R"(,"guard":["h",[],1])"),
       "invalid length 3, expected 2 elements in sequence"},
      {mutate(R"({"operation":"init","input":{}})", R"(,"guard":{"sourceHash":"h"})"), "missing field `paths`"},
      {mutate(R"({"operation":"init","input":{"x":1}})"), "unknown field `x`, there are no fields"},
      {mutate(R"({"operation":"init"})"), "missing field `input`"},
      {mutate(R"({"operation":"addLane","input":["a","b","c","d","e"]})"),
       "invalid length 5, expected struct AddLane with 6 elements"},
      {mutate(R"({"operation":"updateLane","input":["a",null,null,null,null,null,null]})"),
       "invalid length 7, expected 6 elements in sequence"},
      {mutate(R"({"operation":"deleteBeat","input":["a"]})"), "expected struct variant Mutation::DeleteBeat"},
      {mutate(R"({"operation":"addBeat","input":{"laneId":"a"}})"), "missing field `id`"},
      {mutate(R"({"operation":"deleteLane","input":{"id":"a","id":"a"}})"), "duplicate field `id`"},
      {mutate(R"({"operation":"deleteSelection","input":{"target":{"kind":"plotlineLane","laneId":"a","x":1},)"
              R"("expectedScopeHash":"h"}})"),
       "unknown field `x`, expected `laneId`"},
      {body("allHaveText", "{}"), "expected unit variant Action::AllHaveText"},
      {body("read", R"({"id":7})"), "invalid type: integer `7`, expected a string"},
      {body("read", R"({"Id":"x"})"), "unknown field `Id`, expected `id`"},
  };
  for (const Case& c : cases) {
    std::string reply = run(c.command);
    EXPECT_EQ(code_of(reply), "local_data_invalid_request") << c.command << " -> " << reply;
    EXPECT_NE(message_of(reply).find(c.message), std::string::npos) << c.command << " -> " << reply;
  }
  // Accepted edges: 2^64-1, null guard, the positional guard with a null hash, three-element updateLane.
  EXPECT_EQ(code_of(run(plotline("prepareMutation", R"({"action":{"operation":"init","input":{}},)"
                                                     R"("expectedRevision":18446744073709551615})"))),
            "save_conflict");
  EXPECT_TRUE(ok(run(mutate(R"({"operation":"init","input":{}})", R"(,"guard":null)"))));
  EXPECT_EQ(code_of(run(mutate(R"({"operation":"updateLane","input":["zz",null,null]})"))), "plotline_lane_not_found");
}

TEST_F(PlotlineActions, ChangesMoveBodiesAndKeepTheirGuards) {
  seed();
  EXPECT_EQ(*get(root() / "plotlines/Act One/Intro.md"), "Intro body\n");
  EXPECT_EQ(*get(root() / "plotlines/Act One/Fight.md"), "\n");
  // init on an existing file writes nothing.
  std::string before = *get(root() / "plotlines/.plotline.json");
  EXPECT_TRUE(ok(run(mutate(R"({"operation":"init","input":{}})"))));
  EXPECT_EQ(*get(root() / "plotlines/.plotline.json"), before);
  json::Value config = value_of(run(plotline("read", R"({"display":false})")));
  EXPECT_EQ(config.get("revision")->dump(), "4");

  // A guard taken before another client's change is refused.
  json::Value prepared = value_of(
      run(plotline("prepareMutation", R"({"action":{"operation":"updateLane","input":{"id":"a","name":"Act Two"}}})")));
  std::string guard = R"(,"guard":{"sourceHash":)" + prepared.get("sourceHash")->dump() + R"(,"paths":)" +
                      prepared.get("paths")->dump() + "}";
  EXPECT_EQ(prepared.get("paths")->dump(),
            R"(["plotlines/.plotline.json","plotlines/Act One/Fight.md","plotlines/Act One/Intro.md",)"
            R"("plotlines/Act Two","plotlines/Act Two/Fight.md","plotlines/Act Two/Intro.md"])");
  ASSERT_TRUE(ok(run(mutate(R"({"operation":"updateLane","input":{"id":"a","color":"#000"}})"))));
  EXPECT_EQ(code_of(run(mutate(R"({"operation":"updateLane","input":{"id":"a","name":"Act Two"}})", guard))),
            "save_conflict");

  // The rename moves the bodies and removes the old folder.
  std::string renamed = run(mutate(R"({"operation":"updateLane","input":{"id":"a","name":"Act Two"}})"));
  ASSERT_TRUE(ok(renamed)) << renamed;
  EXPECT_EQ(*get(root() / "plotlines/Act Two/Intro.md"), "Intro body\n");
  EXPECT_FALSE(fs::exists(root() / "plotlines/Act One"));
  // Members of a written config: updatedAt, revision, lanes, beats.
  EXPECT_TRUE(value_of(renamed).get("config")->dump().starts_with(R"({"updatedAt":)"));

  // A title whose path an unrelated file holds: refused, old body in place.
  put(root() / "plotlines/Act Two/Taken.md", "someone else\n");
  EXPECT_EQ(code_of(run(mutate(R"({"operation":"updateBeat","input":{"id":"b1","title":"Taken"}})"))),
            "plotline_beat_path_conflict");
  EXPECT_EQ(*get(root() / "plotlines/Act Two/Intro.md"), "Intro body\n");
  EXPECT_EQ(*get(root() / "plotlines/Act Two/Taken.md"), "someone else\n");

  // Two beats trading titles trade body paths.
  ASSERT_TRUE(ok(run(mutate(R"({"operation":"updateBeat","input":{"id":"b2","title":"Intro x"}})"))));
  ASSERT_TRUE(ok(run(mutate(R"({"operation":"updateBeat","input":{"id":"b1","title":"Fight"}})"))));
  EXPECT_EQ(*get(root() / "plotlines/Act Two/Fight.md"), "Intro body\n");

  // deleteLane of a sub-lane, then replace restores the bodies byte-equal.
  ASSERT_TRUE(ok(run(mutate(R"({"operation":"addLane","input":{"id":"s","name":"Side","color":"#abc","parentLaneId":"a"}})"))));
  ASSERT_TRUE(ok(run(mutate(R"({"operation":"addBeat","input":{"id":"s1","laneId":"s","title":"Aside","description":"kept words"}})"))));
  json::Value snapshot = value_of(run(plotline("read", R"({"display":false})")));
  std::string deleted = run(mutate(R"({"operation":"deleteLane","input":{"id":"s"}})"));
  ASSERT_TRUE(ok(deleted)) << deleted;
  EXPECT_EQ(value_of(deleted).get("removedBeatBodies")->dump(), R"({"s1":"kept words"})");
  EXPECT_FALSE(fs::exists(root() / "plotlines/Side"));
  std::string restored = run(mutate(R"({"operation":"replace","input":{"snapshot":)" + snapshot.dump() +
                                    R"(,"options":{"expectedRevision":)" +
                                    value_of(run(plotline("read", R"({"display":false})"))).get("revision")->dump() +
                                    R"(,"restoredBeatBodies":)" + value_of(deleted).get("removedBeatBodies")->dump() +
                                    "}}}"));
  ASSERT_TRUE(ok(restored)) << restored;
  EXPECT_EQ(*get(root() / "plotlines/Side/Aside.md"), "kept words\n");
}

// A config kept between requests is the one a fresh read of the stored bytes gives, after
// each change kind (the kept one was built from the written config, not from the bytes):
// same config member for member, same checked paths, same text and hash.
TEST_F(PlotlineActions, AKeptConfigIsTheOneAFreshReadGives) {
  seed();
  const std::string canonical = fs::canonical(root()).string();
  struct Change {
    std::string mutation;
    bool kept;  // false: the clean would change the written config (a blank name), so the next read repairs
  };
  const std::vector<Change> changes = {
      {R"({"operation":"addLane","input":{"id":"s","name":"Side \"quoted\" \u00e9\u4e00","color":"#abc","parentLaneId":"a"}})", true},
      {R"({"operation":"addBeat","input":{"id":"s1","laneId":"s","title":"Aside\ttab \ud83d\ude00","description":"words"}})", true},
      {R"({"operation":"updateBeat","input":{"id":"b1","title":"Intro.md.md"}})", true},
      // b1 takes Fight.md, so b2 (later in the lane) is renamed by the same change.
      {R"({"operation":"updateBeat","input":{"id":"b1","title":"Fight"}})", true},
      {R"({"operation":"updateBeat","input":{"id":"b2","laneId":"s","beforeId":"s1"}})", true},
      {R"({"operation":"updateLane","input":{"id":"s","forkAtBeatId":"b1","mergeAtBeatId":"s1"}})", true},
      {R"({"operation":"updateLane","input":{"id":"a","name":"   "}})", false},
      {R"({"operation":"reorder","input":{"orderedIds":["s","a"]}})", true},
      {R"({"operation":"deleteBeat","input":{"id":"b1"}})", true},
      {R"({"operation":"deleteLane","input":{"id":"s"}})", true},
  };
  for (const Change& change : changes) {
    const std::string& name = change.mutation;
    std::string reply = run(mutate(change.mutation));
    ASSERT_TRUE(ok(reply)) << name << "\n" << reply;
    const std::string stored = *get(root() / "plotlines/.plotline.json");
    std::optional<std::string> hash = plotline::kept_plotline_hash(canonical);
    EXPECT_EQ(hash.has_value(), change.kept) << name;
    if (hash) {
      EXPECT_EQ(*hash, sha256_hex(stored)) << name;
    }
    auto kept = plotline::read_plotline_file(canonical, false);
    plotline::forget_kept_plotlines();
    auto fresh = plotline::read_plotline_file(canonical, false);
    ASSERT_TRUE(kept && fresh) << name;
    EXPECT_EQ(kept->config(), fresh->config()) << name;
    EXPECT_EQ(kept->config().dump(), fresh->config().dump()) << name;
    EXPECT_EQ(kept->checked.beats, fresh->checked.beats) << name;
    EXPECT_EQ(kept->checked.relative, fresh->checked.relative) << name;
    EXPECT_EQ(kept->text(), fresh->text()) << name;
    EXPECT_EQ(kept->hash, fresh->hash) << name;
    EXPECT_TRUE(kept->stored && fresh->stored);
    // The fresh read keeps what it read when there is nothing to repair.
    EXPECT_EQ(plotline::kept_plotline_hash(canonical).has_value(), change.kept) << name;
  }
  // Bytes written by someone else: read from the file, whatever was kept.
  std::string other = *get(root() / "plotlines/.plotline.json");
  other.replace(other.find("\"revision\": "), 12, "\"revision\": 7");
  put(root() / "plotlines/.plotline.json", other);
  auto read = plotline::read_plotline_file(canonical, false);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->hash, sha256_hex(other));
  EXPECT_EQ(read->config().get("revision")->dump().front(), '7');
}

TEST_F(PlotlineActions, SelectionsAndBodies) {
  seed();
  // Bodies: read, save round trip, stale hash.
  json::Value read = value_of(run(body("read", R"({"id":"b1"})")));
  EXPECT_EQ(read.get("content")->dump(), R"("Intro body")");
  std::string saved = run(body("save", R"({"id":"b1","markdown":"Intro"})"));
  ASSERT_TRUE(ok(saved)) << saved;
  EXPECT_EQ(*get(root() / "plotlines/Act One/Intro.md"), "Intro\n");
  EXPECT_EQ(value_of(saved).get("contentHash")->dump(), value_of(run(body("read", R"({"id":"b1"})"))).get("contentHash")->dump());
  EXPECT_EQ(code_of(run(body("save", R"({"id":"b1","markdown":"x","expectedContentHash":)" +
                                         read.get("contentHash")->dump() + "}"))),
            "save_conflict");
  EXPECT_EQ(value_of(run(body("allHaveText", "null"))).dump(), "false");  // Fight is empty
  EXPECT_EQ(value_of(run(source(R"({"operation":"readBeatDescription","input":{"beatId":"zz"}})"))).dump(), R"("")");
  fs::remove(root() / "plotlines/Act One/Fight.md");
  std::string missing = run(source(R"({"operation":"readBeatDescription","input":{"beatId":"b2"}})"));
  EXPECT_EQ(code_of(missing), "project_file_damaged");
  EXPECT_NE(missing.find("document_source_missing"), std::string::npos);
  put(root() / "plotlines/Act One/Fight.md", "\n");

  // Selections: the main lane protected, an unknown beat first, a body edited after inspection.
  EXPECT_EQ(code_of(run(plotline("inspectSelection", R"({"target":{"kind":"plotlineLane","laneId":"a"}})"))),
            "fablewick_agent.plotline_main_lane_protected");
  EXPECT_EQ(code_of(run(plotline("inspectSelection", R"({"target":{"kind":"plotlineBeats","beatIds":["b1","b1","zz"]}})"))),
            "fablewick_agent.plotline_beat_not_found");
  EXPECT_EQ(code_of(run(plotline("inspectSelection", R"({"target":{"kind":"plotlineBeats","beatIds":["b1","b1"]}})"))),
            "local_data_invalid_request");
  json::Value inspected =
      value_of(run(plotline("inspectSelection", R"({"target":{"kind":"plotlineBeats","beatIds":["b1"]}})")));
  put(root() / "plotlines/Act One/Intro.md", "edited elsewhere\n");
  EXPECT_EQ(code_of(run(mutate(R"({"operation":"deleteSelection","input":{"target":{"kind":"plotlineBeats",)"
                               R"("beatIds":["b1"]},"expectedScopeHash":)" +
                               inspected.get("scopeHash")->dump() + "}}"))),
            "fablewick_agent.deletion_scope_conflict");
  inspected = value_of(run(plotline("inspectSelection", R"({"target":{"kind":"plotlineBeats","beatIds":["b1"]}})")));
  std::string gone = run(mutate(R"({"operation":"deleteSelection","input":{"target":{"kind":"plotlineBeats",)"
                                R"("beatIds":["b1"]},"expectedScopeHash":)" + inspected.get("scopeHash")->dump() + "}}"));
  ASSERT_TRUE(ok(gone)) << gone;
  EXPECT_EQ(value_of(gone).get("deleted")->dump(), "1");
  EXPECT_FALSE(fs::exists(root() / "plotlines/Act One/Intro.md"));
}

TEST_F(PlotlineActions, ARepairKeepsTheStoredBytesAndWritesOnce) {
  fs::create_directories(root() / "plotlines");
  const std::string stored = R"({"lanes":[{"id":"a","folderName":"A"},{"id":"x/y","folderName":"B"}]})";
  put(root() / "plotlines/.plotline.json", stored);
  json::Value config = value_of(run(plotline("read", R"({"display":false})")));
  EXPECT_EQ(config.get("lanes")->as_array()->size(), 1u);
  std::string repaired = *get(root() / "plotlines/.plotline.json");
  EXPECT_NE(repaired, stored);
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(root() / ".fablewick-recovery/plotline")) copies.push_back(*get(e.path()));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], stored);
  EXPECT_NE(get(root() / ".fablewick-recovery/project-health-audit.jsonl")->find("repair_plotline_file"),
            std::string::npos);
  ASSERT_TRUE(ok(run(plotline("read", R"({"display":false})"))));
  size_t after = 0;
  for (const auto& e : fs::directory_iterator(root() / ".fablewick-recovery/plotline")) (void)e, ++after;
  EXPECT_EQ(after, 1u);
  // Damaged text answers the default config for display and stays.
  put(root() / "plotlines/.plotline.json", "not json");
  EXPECT_EQ(value_of(run(plotline("read", R"({"display":true})"))).dump(),
            R"({"lanes":[],"beats":[],"revision":0,"updatedAt":0})");
  EXPECT_EQ(code_of(run(plotline("read", R"({"display":false})"))), "project_file_damaged");
  EXPECT_EQ(*get(root() / "plotlines/.plotline.json"), "not json");
}

// The `key` member of every element of the config's `list`, as one JSON array.
std::string members(const json::Value& config, const char* list, const char* key) {
  json::Array out;
  for (const json::Value& e : *config.get(list)->as_array()) {
    const json::Value* v = e.get(key);
    out.push_back(v ? *v : json::Value());
  }
  return json::Value(std::move(out)).dump();
}

// What a hand-edited plotline file reads as: each stored file and what its config shows.
TEST_F(PlotlineActions, TheTolerantReadKeepsWhatItCanAndDropsTheRest) {
  struct Case {
    std::string stored, list, key, expected;
  };
  const std::string lane_a = R"({"id":"a","folderName":"A"})";
  const std::vector<Case> cases{
      {R"({"revision":3.0})", "", "revision", "3"},
      {R"({"revision":-1})", "", "revision", "0"},
      {R"({"revision":"3"})", "", "revision", "0"},
      {R"({"revision":9007199254740992})", "", "revision", "0"},
      {R"({"revision":9007199254740991})", "", "revision", "9007199254740991"},
      {R"({"lanes":[{"id":"a","folderName":"A","color":"#abc"},{"id":"b","folderName":"B","color":"#AbCdEf12"},)"
       R"({"id":"c","folderName":"C","color":"#12"},{"id":"d","folderName":"D","color":"#ggg"},)"
       R"({"id":"e","folderName":"E","color":"#1234567890"},{"id":"f","folderName":"F","color":7}]})",
       "lanes", "color", R"(["#abc","#AbCdEf12","#3b82f6","#3b82f6","#3b82f6","#3b82f6"])"},
      // Names and titles fall back on the names of folders and files.
      {R"({"lanes":[{"id":"a","folderName":"A","name":"  "}]})", "lanes", "name", R"(["A"])"},
      {R"({"lanes":[)" + lane_a + R"(],"beats":[{"id":"b1","laneId":"a","fileName":"one.md.md"},)"
       R"({"id":"b2","laneId":"a","fileName":"two.md","title":" "},{"id":"b3","laneId":"a","fileName":"x.md","title":"Kept"}]})",
       "beats", "title", R"(["one","two","Kept"])"},
      // A lane is never its own parent; a parent later in the file is kept.
      {R"({"lanes":[{"id":"a","folderName":"A","parentLaneId":"a"},{"id":"b","folderName":"B","parentLaneId":"c"},)"
       R"({"id":"c","folderName":"C"}]})",
       "lanes", "parentLaneId", R"([null,"c",null])"},
      // A fork at a beat that was dropped (its lane does not exist) is cleared; the merge stays.
      {R"({"lanes":[{"id":"a","folderName":"A","forkAtBeatId":"x","mergeAtBeatId":"y"}],)"
       R"("beats":[{"id":"x","laneId":"nope","fileName":"x.md"},{"id":"y","laneId":"a","fileName":"y.md"}]})",
       "lanes", "forkAtBeatId", "[null]"},
      {R"({"lanes":[{"id":"a","folderName":"A","forkAtBeatId":"x","mergeAtBeatId":"y"}],)"
       R"("beats":[{"id":"x","laneId":"nope","fileName":"x.md"},{"id":"y","laneId":"a","fileName":"y.md"}]})",
       "lanes", "mergeAtBeatId", R"(["y"])"},
  };
  fs::create_directories(root() / "plotlines");
  for (const Case& c : cases) {
    put(root() / "plotlines/.plotline.json", c.stored);
    std::string reply = run(plotline("read", R"({"display":false})"));
    ASSERT_TRUE(ok(reply)) << c.stored << " -> " << reply;
    json::Value config = value_of(reply);
    std::string shown = c.list.empty() ? config.get(c.key.c_str())->dump() : members(config, c.list.c_str(), c.key.c_str());
    EXPECT_EQ(shown, c.expected) << c.stored;
  }
}

// Folder and file names derived from names and titles, made unique; lanes reordered; ids
// that are no path segment refused.
TEST_F(PlotlineActions, NamesAreDerivedAndMadeUnique) {
  const std::vector<std::string> lanes{
      R"({"id":"a","name":"Main","color":"#fff"})",
      R"({"id":"b","name":"Main","color":"#fff","parentLaneId":"a"})",
      R"j({"id":"c","name":"Main (1)","color":"#fff","parentLaneId":"a"})j",
      R"({"id":"d","name":"Draft 1.5","color":"#fff","parentLaneId":"a"})",
      R"({"id":"e","name":"Draft 1.5","color":"#fff","parentLaneId":"a"})",
      R"({"id":"abcdefghij","name":"untitled","color":"#fff","parentLaneId":"a"})",
  };
  for (const std::string& lane : lanes) ASSERT_TRUE(ok(run(mutate(R"({"operation":"addLane","input":)" + lane + "}"))));
  for (const char* beat : {R"({"id":"b1","laneId":"a","title":"Opening"})", R"({"id":"b2","laneId":"a","title":"Opening"})",
                           R"({"id":"b3","laneId":"a","title":"untitled"})", R"({"id":"b4","laneId":"b","title":"Opening"})"}) {
    std::string reply = run(mutate(R"({"operation":"addBeat","input":)" + std::string(beat) + "}"));
    ASSERT_TRUE(ok(reply)) << beat << " -> " << reply;
  }
  json::Value config = value_of(run(plotline("read", R"({"display":false})")));
  EXPECT_EQ(members(config, "lanes", "folderName"),
            R"j(["Main","Main (1)","Main (1) (1)","Draft 1.5","Draft 1 (1).5","lane-abcdefgh"])j");
  EXPECT_EQ(members(config, "beats", "fileName"), R"j(["Opening.md","Opening (1).md","untitled.md","Opening.md"])j");
  EXPECT_TRUE(fs::exists(root() / "plotlines/Main (1) (1)"));
  EXPECT_EQ(*get(root() / "plotlines/Main/untitled.md"), "\n");

  std::string reordered = run(mutate(R"({"operation":"reorder","input":{"orderedIds":["c","x","c"]}})"));
  ASSERT_TRUE(ok(reordered)) << reordered;
  EXPECT_EQ(members(*value_of(reordered).get("config"), "lanes", "id"), R"(["c","a","b","d","e","abcdefghij"])");

  std::string before = *get(root() / "plotlines/.plotline.json");
  EXPECT_EQ(code_of(run(mutate(R"({"operation":"addBeat","input":{"id":"x/y","laneId":"a","title":"T"}})"))),
            "invalid_plotline_beat_id");
  EXPECT_EQ(*get(root() / "plotlines/.plotline.json"), before);
}

// The bounds of a beat selection, and a scope hash that follows what the deletion would touch.
TEST_F(PlotlineActions, SelectionBoundsAndTheScopeHash) {
  fs::create_directories(root() / "plotlines/A");
  std::string beats;
  for (int i = 0; i <= 500; ++i) {
    std::string id = "b" + std::to_string(i);
    beats += std::string(i ? "," : "") + R"({"id":")" + id + R"(","laneId":"a","fileName":")" + id + R"(.md"})";
    put(root() / "plotlines/A" / (id + ".md"), "text\n");
  }
  put(root() / "plotlines/.plotline.json",
      R"({"lanes":[{"id":"a","folderName":"A"},{"id":"s","folderName":"S","parentLaneId":"a"}],"beats":[)" + beats +
          "]}");
  fs::create_directories(root() / "plotlines/S");
  auto ids = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ",\"b" : "\"b") + std::to_string(i) + "\"";
    return out;
  };
  auto inspect = [&](const std::string& target) { return run(plotline("inspectSelection", R"({"target":)" + target + "}")); };
  std::string accepted = inspect(R"({"kind":"plotlineBeats","beatIds":[)" + ids(500) + "]}");
  ASSERT_TRUE(ok(accepted)) << accepted.substr(0, 300);
  EXPECT_EQ(value_of(accepted).get("targets")->as_array()->size(), 500u);
  EXPECT_EQ(code_of(inspect(R"({"kind":"plotlineBeats","beatIds":[)" + ids(501) + "]}")), "local_data_invalid_request");
  EXPECT_EQ(code_of(inspect(R"({"kind":"plotlineBeats","beatIds":[]})")), "local_data_invalid_request");

  std::string lane = R"({"kind":"plotlineLane","laneId":"s"})";
  json::Value first = value_of(inspect(lane));
  EXPECT_EQ(value_of(inspect(lane)).get("scopeHash")->dump(), first.get("scopeHash")->dump());
  ASSERT_TRUE(ok(run(mutate(R"({"operation":"updateLane","input":{"id":"s","color":"#000"}})"))));
  EXPECT_NE(value_of(inspect(lane)).get("scopeHash")->dump(), first.get("scopeHash")->dump());
}

// A restore that swaps two titles in one change swaps their bodies' paths too.
TEST_F(PlotlineActions, TwoBeatsTradeBodyPathsInOneChange) {
  seed();
  put(root() / "plotlines/Act One/Fight.md", "Fight body\n");
  json::Value config = value_of(run(plotline("read", R"({"display":false})")));
  std::string snapshot = config.dump();
  auto swap = [&](const std::string& from, const std::string& to) {
    for (size_t at = snapshot.find(from); at != std::string::npos; at = snapshot.find(from, at + to.size()))
      snapshot.replace(at, from.size(), to);
  };
  swap("Intro", "@@");
  swap("Fight", "Intro");
  swap("@@", "Fight");
  std::string replaced = run(mutate(R"({"operation":"replace","input":{"snapshot":)" + snapshot +
                                    R"(,"options":{"expectedRevision":)" + config.get("revision")->dump() +
                                    R"(,"restoredBeatBodies":{}}}})"));
  ASSERT_TRUE(ok(replaced)) << replaced;
  EXPECT_EQ(*get(root() / "plotlines/Act One/Fight.md"), "Intro body\n");
  EXPECT_EQ(*get(root() / "plotlines/Act One/Intro.md"), "Fight body\n");
}

// A main lane "Act One" (a) with Intro (b1, "Intro body") and Fight (b2, "Fight body"), and a
// side lane "Side" (s) with S1 ("side body"); then another program removes Fight's body.
bool seed_lost_body(const fs::path& root) {
  if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
  const char* steps[] = {
      R"({"operation":"addLane","input":{"id":"a","name":"Act One","color":"#fff"}})",
      R"({"operation":"addLane","input":{"id":"s","name":"Side","color":"#abc","parentLaneId":"a"}})",
      R"({"operation":"addBeat","input":{"id":"b1","laneId":"a","title":"Intro","description":"Intro body"}})",
      R"({"operation":"addBeat","input":{"id":"b2","laneId":"a","title":"Fight","description":"Fight body"}})",
      R"({"operation":"addBeat","input":{"id":"s1","laneId":"s","title":"S1","description":"side body"}})",
  };
  for (const char* step : steps)
    if (!ok(execute(root, mutate(step)))) return false;
  return fs::remove(root / "plotlines/Act One/Fight.md");
}

const std::string kEmptyTextHash = R"("sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")";

// A beat whose body another program removed can still be removed (alone, with its lane, by a
// selection, by a restore that lacks it), retitled and moved with its lane: the missing body is
// the empty text, and nothing is made in its place.
TEST(PlotlineLostBody, ABeatWithoutItsBodyIsRemovedRetitledAndMovedAsAnEmptyOne) {
  install_modules();
  using Files = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    std::string name;
    std::function<std::string(const fs::path&)> change;
    std::optional<std::string> removed;  // removedBeatBodies as written, when the reply has it
    Files files;
  };
  auto delete_selection = [](const fs::path& root, const std::string& target) {
    std::string inspected = execute(root, plotline("inspectSelection", R"({"target":)" + target + "}"));
    if (!ok(inspected)) return inspected;
    return execute(root, mutate(R"({"operation":"deleteSelection","input":{"target":)" + target +
                                R"(,"expectedScopeHash":)" + value_of(inspected).get("scopeHash")->dump() + "}}"));
  };
  const std::vector<Case> cases{
      {"deleteBeat",
       [](const fs::path& root) { return execute(root, mutate(R"({"operation":"deleteBeat","input":{"id":"b2"}})")); },
       R"({"b2":""})", {{"plotlines/Act One/Intro.md", "Intro body\n"}, {"plotlines/Act One/Fight.md", std::nullopt}}},
      {"deleteLane with its folder gone too",
       [](const fs::path& root) {
         fs::remove_all(root / "plotlines/Side");
         return execute(root, mutate(R"({"operation":"deleteLane","input":{"id":"s"}})"));
       },
       R"({"s1":""})", {{"plotlines/Side", std::nullopt}, {"plotlines/Act One/Intro.md", "Intro body\n"}}},
      {"deleteLane of the main lane",
       [](const fs::path& root) { return execute(root, mutate(R"({"operation":"deleteLane","input":{"id":"a"}})")); },
       R"({"b1":"Intro body","b2":"","s1":"side body"})",
       {{"plotlines/Act One/Intro.md", std::nullopt}, {"plotlines/Side/S1.md", std::nullopt}}},
      {"deleteSelection",
       [&](const fs::path& root) { return delete_selection(root, R"({"kind":"plotlineBeats","beatIds":["b2","b1"]})"); },
       std::nullopt, {{"plotlines/Act One/Intro.md", std::nullopt}, {"plotlines/Side/S1.md", "side body\n"}}},
      {"replace without the beat",
       [](const fs::path& root) {
         json::Value config = value_of(execute(root, plotline("read", R"({"display":false})")));
         json::Array& beats = *(*config.as_object())["beats"].as_array();
         std::erase_if(beats, [](const json::Value& beat) { return beat.get("id")->dump() == R"("b2")"; });
         return execute(root, mutate(R"({"operation":"replace","input":{"snapshot":)" + config.dump() + "}}"));
       },
       R"({"b2":""})", {{"plotlines/Act One/Intro.md", "Intro body\n"}}},
      {"updateBeat retitle",
       [](const fs::path& root) {
         return execute(root, mutate(R"({"operation":"updateBeat","input":{"id":"b2","title":"Battle"}})"));
       },
       std::nullopt, {{"plotlines/Act One/Fight.md", std::nullopt}, {"plotlines/Act One/Battle.md", std::nullopt}}},
      {"updateLane rename",
       [](const fs::path& root) {
         return execute(root, mutate(R"({"operation":"updateLane","input":{"id":"a","name":"Act Two"}})"));
       },
       std::nullopt,
       {{"plotlines/Act Two/Intro.md", "Intro body\n"}, {"plotlines/Act Two/Fight.md", std::nullopt},
        {"plotlines/Act One", std::nullopt}}},
  };
  for (const Case& c : cases) {
    testing::TempProject project;
    ASSERT_TRUE(seed_lost_body(project.root)) << c.name;
    std::string reply = c.change(project.root);
    ASSERT_TRUE(ok(reply)) << c.name << ": " << reply;
    const json::Value value = value_of(reply);
    const json::Value* removed = value.get("removedBeatBodies");
    EXPECT_EQ(removed ? std::optional<std::string>(removed->dump()) : std::nullopt, c.removed) << c.name;
    for (const auto& [path, text] : c.files) {
      if (text)
        EXPECT_EQ(get(project.root / path), text) << c.name << ": " << path;
      else
        EXPECT_FALSE(fs::exists(project.root / path)) << c.name << ": " << path;
    }
    // The plotline reads back whole, and no temporary name is left behind.
    ASSERT_TRUE(ok(execute(project.root, plotline("read", R"({"display":false})")))) << c.name;
    for (const auto& entry : fs::recursive_directory_iterator(project.root / "plotlines"))
      EXPECT_EQ(entry.path().string().find("__rename_"), std::string::npos) << c.name << ": " << entry.path();
  }
}

// The bodies of a selection are the ones inspected: one that appears after the inspection
// found it missing stops the deletion, and is kept.
TEST(PlotlineLostBody, ABodyThatAppearsAfterTheInspectionStopsTheDeletion) {
  install_modules();
  testing::TempProject project;
  ASSERT_TRUE(seed_lost_body(project.root));
  const std::string target = R"({"kind":"plotlineBeats","beatIds":["b2"]})";
  std::string inspected = execute(project.root, plotline("inspectSelection", R"({"target":)" + target + "}"));
  ASSERT_TRUE(ok(inspected)) << inspected;
  put(project.root / "plotlines/Act One/Fight.md", "written again elsewhere\n");
  std::string reply = execute(project.root, mutate(R"({"operation":"deleteSelection","input":{"target":)" + target +
                                                   R"(,"expectedScopeHash":)" +
                                                   value_of(inspected).get("scopeHash")->dump() + "}}"));
  EXPECT_EQ(code_of(reply), "fablewick_agent.deletion_scope_conflict") << reply;
  EXPECT_EQ(get(project.root / "plotlines/Act One/Fight.md"), "written again elsewhere\n");
}

// A save makes a removed body again only when it expects the empty text there (what the writer
// saw of it); any other save of it still reports the body as missing.
TEST(PlotlineLostBody, ASaveGuardedByTheEmptyTextMakesTheBodyAgain) {
  install_modules();
  testing::TempProject project;
  const fs::path& root = project.root;
  ASSERT_TRUE(seed_lost_body(root));
  auto save = [&](const std::string& id, const std::string& extra) {
    return execute(root, body("save", R"({"id":")" + id + R"(","markdown":"New text")" + extra + "}"));
  };
  struct Refused {
    std::string extra, code;
  };
  const std::vector<Refused> refused{
      {"", "project_file_damaged"},
      {R"(,"expectedContentHash":"sha256:0000")", "project_file_damaged"},
      {R"(,"expectedContentHash":)" + kEmptyTextHash + R"(,"expectedRelativePath":"plotlines/Act One/Intro.md")",
       "save_conflict"},
  };
  for (const Refused& r : refused) {
    std::string reply = save("b2", r.extra);
    EXPECT_EQ(code_of(reply), r.code) << r.extra << " -> " << reply;
    if (r.code == "project_file_damaged") {
      EXPECT_NE(reply.find("document_source_missing"), std::string::npos) << reply;
    }
    EXPECT_FALSE(fs::exists(root / "plotlines/Act One/Fight.md")) << r.extra;
  }
  std::string saved = save("b2", R"(,"expectedContentHash":)" + kEmptyTextHash);
  ASSERT_TRUE(ok(saved)) << saved;
  EXPECT_EQ(get(root / "plotlines/Act One/Fight.md"), "New text\n");
  json::Value read = value_of(execute(root, body("read", R"({"id":"b2"})")));
  EXPECT_EQ(read.get("content")->dump(), R"("New text")");
  EXPECT_EQ(read.get("contentHash")->dump(), value_of(saved).get("contentHash")->dump());
  // Made once: the same guard now finds a text that is not empty.
  EXPECT_EQ(code_of(save("b2", R"(,"expectedContentHash":)" + kEmptyTextHash)), "save_conflict");
  // A lane folder removed with its bodies is made again with the body.
  fs::remove_all(root / "plotlines/Side");
  ASSERT_TRUE(ok(save("s1", R"(,"expectedContentHash":)" + kEmptyTextHash)));
  EXPECT_EQ(get(root / "plotlines/Side/S1.md"), "New text\n");
  EXPECT_EQ(value_of(execute(root, body("allHaveText", "null"))).dump(), "true");
}

// Lane names and beat titles that would name a hidden entry, or the plotline file itself, get
// a folder or file name whose leading "." is replaced; the lane takes beats like any other.
TEST_F(PlotlineActions, ALeadingDotInALaneNameOrBeatTitleIsReplaced) {
  ASSERT_TRUE(ok(run(mutate(R"({"operation":"addLane","input":{"id":"a","name":"Main","color":"#fff"}})"))));
  struct Case {
    std::string name, folder;
  };
  const std::vector<Case> lanes{
      {".plotline.json", "_plotline.json"}, {".DS_Store", "_DS_Store"}, {".hidden", "_hidden"}, {"..Two", "_.Two"}};
  for (size_t i = 0; i < lanes.size(); ++i) {
    const std::string id = "l" + std::to_string(i);
    std::string added = run(mutate(R"({"operation":"addLane","input":{"id":")" + id + R"(","name":)" +
                                   json::Value(lanes[i].name).dump() + R"(,"color":"#fff","parentLaneId":"a"}})"));
    ASSERT_TRUE(ok(added)) << lanes[i].name << ": " << added;
    std::string beat = run(mutate(R"({"operation":"addBeat","input":{"id":"b)" + id + R"(","laneId":")" + id +
                                  R"(","title":)" + json::Value(lanes[i].name).dump() + R"(,"description":"text"}})"));
    ASSERT_TRUE(ok(beat)) << lanes[i].name << ": " << beat;
    const std::string file = lanes[i].folder + ".md";
    EXPECT_EQ(get(root() / "plotlines" / lanes[i].folder / file), "text\n") << lanes[i].name;
    const json::Value value = value_of(beat);
    const json::Array& listed = *value.get("config")->get("lanes")->as_array();
    EXPECT_EQ(listed[i + 1].get("name")->dump(), json::Value(lanes[i].name).dump());
    EXPECT_EQ(listed[i + 1].get("folderName")->dump(), json::Value(lanes[i].folder).dump());
  }
  // The plotline file is still the file, and reads back.
  EXPECT_TRUE(fs::is_regular_file(root() / "plotlines/.plotline.json"));
  json::Value config = value_of(run(plotline("read", R"({"display":false})")));
  EXPECT_EQ(config.get("beats")->as_array()->size(), lanes.size());
}

std::string edit_beat(const std::string& id, const std::string& edits) {
  return source(R"({"operation":"documentEdit","input":{"target":{"section":"plotline","documentId":")" + id +
                R"("},"edits":)" + edits + R"(,"maxCodeUnits":1000,"savedBodyMaxCodeUnits":1000,"locale":"en"}})");
}
std::string search_beats(const std::string& query) {
  return source(R"({"operation":"search","input":{"operation":"search","input":{"query":")" + query +
                R"(","options":{"scope":["plotline"]},"locale":"en"}}})");
}
std::string replace_in_beats(const std::string& query, const std::string& replacement) {
  return source(R"({"operation":"search","input":{"operation":"replace","input":{"query":")" + query +
                R"(","replacement":")" + replacement + R"(","options":{"scope":["plotline"]},"locale":"en"}}})");
}

// Beat bodies are texts like any other: documentEdit changes them through the body save,
// search finds them under their body paths, and replace rewrites title and body together.
TEST_F(PlotlineActions, BeatTextsAreEditedSearchedAndReplaced) {
  seed();
  auto revision = [&] { return value_of(run(plotline("read", R"({"display":false})"))).get("revision")->dump(); };
  const std::string start = revision();

  // documentEdit: the body changes, the plotline file does not; the reply's hash is the body's.
  std::string edited = run(edit_beat("b1", R"([{"oldText":"body","newText":"text"}])"));
  ASSERT_TRUE(ok(edited)) << edited;
  EXPECT_EQ(*get(root() / "plotlines/Act One/Intro.md"), "Intro text\n");
  EXPECT_EQ(value_of(edited).get("result")->get("contentHash")->dump(),
            value_of(run(body("read", R"({"id":"b1"})"))).get("contentHash")->dump());
  EXPECT_EQ(revision(), start);
  EXPECT_EQ(code_of(run(edit_beat("zz", "[]"))), "fablewick_agent.plotline_beat_not_found");
  EXPECT_EQ(code_of(run(edit_beat("b1", R"([{"oldText":"absent","newText":"x"}])"))),
            "fablewick_agent.document_text_match_not_found");
  EXPECT_EQ(*get(root() / "plotlines/Act One/Intro.md"), "Intro text\n");

  // search: one hit per beat whose title or body matches, under the body path.
  json::Value found = value_of(run(search_beats("intro")));
  ASSERT_EQ(found.get("totalDocs")->dump(), "1") << found.dump();
  const json::Value& hit = (*found.get("hits")->as_array())[0];
  EXPECT_EQ(hit.get("kind")->dump(), R"("plotline")");
  EXPECT_EQ(hit.get("docId")->dump(), R"("b1")");
  EXPECT_EQ(hit.get("relativePath")->dump(), R"("plotlines/Act One/Intro.md")");
  EXPECT_EQ(hit.get("matchCount")->dump(), "2");

  // replace in the body only: the body is rewritten, the revision stays.
  std::string replaced = run(replace_in_beats("text", "words"));
  ASSERT_TRUE(ok(replaced)) << replaced;
  EXPECT_EQ(value_of(replaced).dump(),
            R"({"result":{"replaced":1,"touched":1,"errors":[]},"changed":[{"kind":"plotline"}]})");
  EXPECT_EQ(*get(root() / "plotlines/Act One/Intro.md"), "Intro words\n");
  EXPECT_EQ(revision(), start);

  // replace in the title: the revision rises once and the body moves with the title.
  replaced = run(replace_in_beats("Intro", "Opening"));
  ASSERT_TRUE(ok(replaced)) << replaced;
  EXPECT_EQ(value_of(replaced).get("result")->dump(), R"({"replaced":2,"touched":1,"errors":[]})");
  EXPECT_EQ(revision(), std::to_string(std::stoull(start) + 1));
  EXPECT_FALSE(fs::exists(root() / "plotlines/Act One/Intro.md"));
  EXPECT_EQ(*get(root() / "plotlines/Act One/Opening.md"), "Opening words\n");
  json::Value config = value_of(run(plotline("read", R"({"display":false})")));
  EXPECT_EQ((*config.get("beats")->as_array())[0].get("title")->dump(), R"("Opening")");
  EXPECT_EQ((*config.get("beats")->as_array())[0].get("fileName")->dump(), R"("Opening.md")");

  // A beat whose body is gone fails the search by name; a damaged plotline file is skipped.
  fs::remove(root() / "plotlines/Act One/Fight.md");
  std::string missing = run(search_beats("words"));
  EXPECT_EQ(code_of(missing), "project_file_damaged") << missing;
  EXPECT_NE(missing.find("plotlines/Act One/Fight.md"), std::string::npos) << missing;
  // Replace reports the scope once and writes nothing.
  replaced = run(replace_in_beats("words", "x"));
  EXPECT_EQ(value_of(replaced).get("result")->dump(),
            R"({"replaced":0,"touched":0,"errors":[{"kind":"plotline","errorCode":"project_file_damaged"}]})");
  EXPECT_EQ(*get(root() / "plotlines/Act One/Opening.md"), "Opening words\n");
  put(root() / "plotlines/.plotline.json", "not json");
  EXPECT_EQ(value_of(run(search_beats("words"))).get("skippedFiles")->dump(),
            R"([{"section":"plotline","relativePath":"plotlines/.plotline.json","errorCode":"project_file_damaged"}])");
}

// A new project with one lane "a" named `name` holding `beats` beats, T0 onwards, with the
// bodies "body 0" onwards.
bool seed_lane(const fs::path& root, const std::string& name, int beats) {
  if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
  if (!ok(execute(root, mutate(R"({"operation":"addLane","input":{"id":"a","name":")" + name + R"(","color":"#fff"}})"))))
    return false;
  for (int i = 0; i < beats; ++i) {
    std::string id = std::to_string(i);
    if (!ok(execute(root, mutate(R"({"operation":"addBeat","input":{"id":"b)" + id + R"(","laneId":"a","title":"T)" + id +
                                 R"(","description":"body )" + id + R"("}})"))))
      return false;
  }
  return true;
}

// A request on one body looks up that beat alone in the plotline this process read last: it
// answers as a fresh read of the whole plotline does, whatever changed on disk meanwhile.
TEST(PlotlineBodyLookup, ABodyRequestAnswersAsAFreshReadOfThePlotlineDoes) {
  install_modules();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases{
      {"nothing", [](const fs::path&) {}},
      {"a beat retitled", [](const fs::path& root) {
         ASSERT_TRUE(ok(execute(root, mutate(R"({"operation":"updateBeat","input":{"id":"b1","title":"Other"}})"))));
       }},
      {"the plotline file rewritten elsewhere", [](const fs::path& root) {
         std::string text = *get(root / "plotlines/.plotline.json");
         text.replace(text.find("\"T1.md\""), 7, "\"Moved.md\"");
         put(root / "plotlines/.plotline.json", text);
         put(root / "plotlines/Main/Moved.md", "moved body\n");
       }},
      {"the lane folder a link", [](const fs::path& root) {
         fs::rename(root / "plotlines/Main", root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", root / "plotlines/Main");
       }},
      {"the body a link", [](const fs::path& root) {
         fs::rename(root / "plotlines/Main/T1.md", root / "T1.md");
         fs::create_symlink(root / "T1.md", root / "plotlines/Main/T1.md");
       }},
      {"the body removed", [](const fs::path& root) { fs::remove(root / "plotlines/Main/T1.md"); }},
      {"the plotline file damaged", [](const fs::path& root) { put(root / "plotlines/.plotline.json", "{"); }},
  };
  const std::vector<std::string> requests{
      body("read", R"({"id":"b1"})"), body("prepareSave", R"({"id":"b1"})"), body("read", R"({"id":"zz"})"),
      source(R"({"operation":"readBeatDescription","input":{"beatId":"b1"}})"),
      source(R"({"operation":"readBeatDescription","input":{"beatId":"zz"}})")};
  for (const Case& c : cases) {
    testing::TempProject project;
    ASSERT_TRUE(seed_lane(project.root, "Main", 3)) << c.name;
    // The plotline as this process keeps it, then the change.
    ASSERT_TRUE(ok(execute(project.root, body("read", R"({"id":"b0"})")))) << c.name;
    c.change(project.root);
    for (const std::string& request : requests) {
      std::string kept = execute(project.root, request);
      plotline::forget_kept_plotlines();
      std::string fresh = execute(project.root, request);
      EXPECT_EQ(kept, fresh) << c.name << ": " << request;
    }
  }
}

TEST(PlotlineCrash, ALaneRenameWithFiveBeatsIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto seed = [](const fs::path& root) { return seed_lane(root, "Old", 5); };
  auto change = [](const fs::path& root) {
    return ok(execute(root, mutate(R"({"operation":"updateLane","input":{"id":"a","name":"New"}})")));
  };
  auto classify = [](const fs::path& root) {
    std::string config = *get(root / "plotlines/.plotline.json");
    bool renamed = config.find("\"folderName\": \"New\"") != std::string::npos;
    std::string folder = renamed ? "New" : "Old";
    if (fs::exists(root / (renamed ? "plotlines/Old" : "plotlines/New")) &&
        !fs::is_empty(root / (renamed ? "plotlines/Old" : "plotlines/New")))
      return -1;
    for (int i = 0; i < 5; ++i) {
      auto text = get(root / "plotlines" / folder / ("T" + std::to_string(i) + ".md"));
      if (!text || *text != "body " + std::to_string(i) + "\n") return -1;
    }
    return renamed ? 1 : 0;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

// A deletion of a sub-lane with a sub-lane of its own: both lanes, their three beats and their
// folders go together, the main lane's beat stays.
TEST(PlotlineCrash, ADeletionOfTwoLanesIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto seed = [](const fs::path& root) {
    if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
    const char* steps[] = {
        R"({"operation":"addLane","input":{"id":"a","name":"Main","color":"#fff"}})",
        R"({"operation":"addLane","input":{"id":"s","name":"Side","color":"#abc","parentLaneId":"a"}})",
        R"({"operation":"addLane","input":{"id":"d","name":"Deep","color":"#def","parentLaneId":"s"}})",
        R"({"operation":"addBeat","input":{"id":"m1","laneId":"a","title":"M1","description":"body m1"}})",
        R"({"operation":"addBeat","input":{"id":"s1","laneId":"s","title":"S1","description":"body s1"}})",
        R"({"operation":"addBeat","input":{"id":"s2","laneId":"s","title":"S2","description":"body s2"}})",
        R"({"operation":"addBeat","input":{"id":"d1","laneId":"d","title":"D1","description":"body d1"}})",
    };
    for (const char* step : steps)
      if (!ok(execute(root, mutate(step)))) return false;
    return true;
  };
  auto change = [](const fs::path& root) {
    const std::string target = R"({"kind":"plotlineLane","laneId":"s"})";
    std::string inspected = execute(root, plotline("inspectSelection", R"({"target":)" + target + "}"));
    if (!ok(inspected)) return false;
    return ok(execute(root, mutate(R"({"operation":"deleteSelection","input":{"target":)" + target +
                                   R"(,"expectedScopeHash":)" + value_of(inspected).get("scopeHash")->dump() + "}}")));
  };
  auto classify = [](const fs::path& root) {
    auto config = get(root / "plotlines/.plotline.json");
    if (!config) return -1;
    bool side = config->find("\"name\": \"Side\"") != std::string::npos;
    bool deep = config->find("\"name\": \"Deep\"") != std::string::npos;
    bool beats = config->find("\"S1\"") != std::string::npos || config->find("\"D1\"") != std::string::npos;
    if (side != deep || side != beats) return -1;
    if (get(root / "plotlines/Main/M1.md") != std::optional<std::string>("body m1\n")) return -1;
    const std::pair<const char*, const char*> bodies[] = {
        {"plotlines/Side/S1.md", "body s1\n"}, {"plotlines/Side/S2.md", "body s2\n"}, {"plotlines/Deep/D1.md", "body d1\n"}};
    for (const auto& [path, text] : bodies) {
      auto stored = get(root / path);
      if (side ? stored != std::optional<std::string>(text) : stored.has_value()) return -1;
    }
    for (const char* folder : {"plotlines/Side", "plotlines/Deep"})
      if (!side && fs::exists(root / folder) && !fs::is_empty(root / folder)) return -1;
    return side ? 0 : 1;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

// A lane of three beats, T0 to T2 with the bodies "body 0" to "body 2", and one beat's title
// change, killed at every step: the lane's files are as before or as after (`moved`, told by
// the config naming `marker`), with no temporary name left.
using LaneFiles = std::vector<std::pair<std::string, std::optional<std::string>>>;
void sweep_title_change(const std::string& beat, const std::string& title, const std::string& marker,
                        const LaneFiles& kept, const LaneFiles& moved) {
  install_modules();
  auto seed = [](const fs::path& root) { return seed_lane(root, "Main", 3); };
  auto change = [&](const fs::path& root) {
    return ok(execute(root, mutate(R"({"operation":"updateBeat","input":{"id":")" + beat + R"(","title":")" + title +
                                   R"("}})")));
  };
  auto classify = [&](const fs::path& root) {
    auto config = get(root / "plotlines/.plotline.json");
    if (!config) return -1;
    const bool renamed = config->find("\"" + marker + "\"") != std::string::npos;
    for (const auto& [name, text] : renamed ? moved : kept)
      if (get(root / "plotlines/Main" / name) != text) return -1;
    for (const auto& entry : fs::directory_iterator(root / "plotlines/Main"))
      if (entry.path().filename().string().find("__rename_") != std::string::npos) return -1;
    return renamed ? 1 : 0;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

// Its body moves to the new name, the others stay.
TEST(PlotlineCrash, ABeatTitleChangeIsOldOrNewAfterAKillAtEveryStep) {
  sweep_title_change("b1", "Renamed", "Renamed.md",
                     {{"T0.md", "body 0\n"}, {"T1.md", "body 1\n"}, {"Renamed.md", std::nullopt}, {"T2.md", "body 2\n"}},
                     {{"T0.md", "body 0\n"}, {"T1.md", std::nullopt}, {"Renamed.md", "body 1\n"}, {"T2.md", "body 2\n"}});
}

// The title of the next beat: two bodies move in one change (the first onto the second's path,
// the second to a numbered name). A kill before the renames ran must roll back: the rename onto
// the path an earlier rename of the group vacates finds the second body still there, which is
// not a change by someone else.
TEST(PlotlineCrash, ABeatTitleChangeMovingTwoBodiesIsOldOrNewAfterAKillAtEveryStep) {
  sweep_title_change("b0", "T1", "T1 (1).md",
                     {{"T0.md", "body 0\n"}, {"T1.md", "body 1\n"}, {"T1 (1).md", std::nullopt}, {"T2.md", "body 2\n"}},
                     {{"T0.md", std::nullopt}, {"T1.md", "body 0\n"}, {"T1 (1).md", "body 1\n"}, {"T2.md", "body 2\n"}});
}

TEST(PlotlineCrash, ABeatBodySaveIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto seed = [](const fs::path& root) {
    return execute(root, R"({"operation":"open","createIfMissing":true})") == R"({"ok":true,"value":null})" &&
           ok(execute(root, mutate(R"({"operation":"addLane","input":{"id":"a","name":"Main","color":"#fff"}})"))) &&
           ok(execute(root, mutate(R"({"operation":"addBeat","input":{"id":"b1","laneId":"a","title":"Intro",)"
                                   R"("description":"old body"}})")));
  };
  auto change = [](const fs::path& root) {
    return ok(execute(root, body("save", R"({"id":"b1","markdown":"new body"})")));
  };
  auto classify = [](const fs::path& root) {
    auto text = get(root / "plotlines/Main/Intro.md");
    if (text == std::optional<std::string>("old body\n")) return 0;
    if (text == std::optional<std::string>("new body\n")) return 1;
    return -1;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

// A lane rename that passes over a body another program removed, killed at every step: the
// other body moved or not, and the removed one made nowhere.
TEST(PlotlineCrash, ALaneRenamePassingOverARemovedBodyIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto seed = [](const fs::path& root) { return seed_lost_body(root); };
  auto change = [](const fs::path& root) {
    return ok(execute(root, mutate(R"({"operation":"updateLane","input":{"id":"a","name":"Act Two"}})")));
  };
  auto classify = [](const fs::path& root) {
    auto config = get(root / "plotlines/.plotline.json");
    if (!config) return -1;
    const bool renamed = config->find("\"folderName\": \"Act Two\"") != std::string::npos;
    const fs::path from = root / "plotlines" / (renamed ? "Act One" : "Act Two");
    if (fs::exists(from) && !fs::is_empty(from)) return -1;
    const fs::path lane = root / "plotlines" / (renamed ? "Act Two" : "Act One");
    if (get(lane / "Intro.md") != std::optional<std::string>("Intro body\n")) return -1;
    for (const auto& entry : fs::directory_iterator(lane))
      if (entry.path().filename() != "Intro.md") return -1;
    return renamed ? 1 : 0;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

// A save that makes a removed body again, killed at every step: the body is missing still or
// holds the new text, with nothing else left.
TEST(PlotlineCrash, ASaveThatMakesARemovedBodyAgainIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto seed = [](const fs::path& root) { return seed_lost_body(root); };
  auto change = [](const fs::path& root) {
    return ok(execute(root, body("save", R"({"id":"b2","markdown":"New text","expectedContentHash":)" +
                                             kEmptyTextHash + "}")));
  };
  auto classify = [](const fs::path& root) {
    if (get(root / "plotlines/Act One/Intro.md") != std::optional<std::string>("Intro body\n")) return -1;
    for (const auto& entry : fs::directory_iterator(root / "plotlines/Act One"))
      if (entry.path().filename() != "Intro.md" && entry.path().filename() != "Fight.md") return -1;
    auto text = get(root / "plotlines/Act One/Fight.md");
    if (!text) return 0;
    return *text == "New text\n" ? 1 : -1;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

// A lane of beats that all share one title ("Dusk", "Dusk (1)", ...), bodies given in order.
bool seed_same_titles(const fs::path& root, const std::vector<std::string>& bodies) {
  if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
  if (!ok(execute(root, mutate(R"({"operation":"addLane","input":{"id":"a","name":"Main","color":"#fff"}})"))))
    return false;
  for (size_t i = 0; i < bodies.size(); ++i)
    if (!ok(execute(root, mutate(R"({"operation":"addBeat","input":{"id":"b)" + std::to_string(i) +
                                 R"(","laneId":"a","title":"Dusk","description":")" + bodies[i] + R"("}})"))))
      return false;
  return true;
}

std::string dusk_name(size_t n) { return n == 0 ? "Dusk.md" : "Dusk (" + std::to_string(n) + ").md"; }

// The lane's files after removing the beats `gone` of `bodies`: the others keep their order and
// take the names "Dusk", "Dusk (1)", ... again; none of the old names beyond them is left, nor
// any temporary name.
int classify_same_titles(const fs::path& root, const std::vector<std::string>& bodies) {
  auto config = get(root / "plotlines/.plotline.json");
  if (!config) return -1;
  std::vector<std::string> remaining;
  std::set<size_t> gone;
  for (size_t i = 0; i < bodies.size(); ++i)
    if (config->find("\"b" + std::to_string(i) + "\"") == std::string::npos) gone.insert(i);
  for (size_t i = 0; i < bodies.size(); ++i)
    if (!gone.contains(i)) remaining.push_back(bodies[i]);
  for (size_t n = 0; n < bodies.size(); ++n) {
    auto text = get(root / "plotlines/Main" / dusk_name(n));
    if (n < remaining.size() ? text != std::optional<std::string>(remaining[n] + "\n") : text.has_value()) return -1;
  }
  for (const auto& entry : fs::directory_iterator(root / "plotlines/Main"))
    if (entry.path().filename().string().find("__rename_") != std::string::npos) return -1;
  return gone.empty() ? 0 : 1;
}

// Removing a beat of a run of same-titled beats renumbers the ones after it: one group deletes
// its body, moves each later body to a temporary name and then onto the name before, and writes
// the plotline file. Killed at every step, with bodies that differ and with bodies that are all
// the same (an ambiguity the never-happened test must not fall for), the project opens old or
// new: the single deletion, and the deletion of a selection.
void sweep_renumbering_removal(const std::function<bool(const fs::path&)>& removal) {
  install_modules();
  const std::vector<std::vector<std::string>> runs = {
      {"body 0", "body 1", "body 2", "body 3"},
      {"same", "same", "same", "same"},
  };
  for (const auto& bodies : runs) {
    SCOPED_TRACE(bodies[0]);
    auto seed = [&](const fs::path& root) { return seed_same_titles(root, bodies); };
    auto classify = [&](const fs::path& root) { return classify_same_titles(root, bodies); };
    crash_harness::crash_everywhere(seed, removal, classify);
  }
}

TEST(PlotlineCrash, ABeatDeletionThatRenumbersItsSameTitledSiblingsIsOldOrNewAfterAKillAtEveryStep) {
  sweep_renumbering_removal([](const fs::path& root) {
    return ok(execute(root, mutate(R"({"operation":"deleteBeat","input":{"id":"b1"}})")));
  });
}

TEST(PlotlineCrash, ASelectionDeletionThatRenumbersSameTitledBeatsIsOldOrNewAfterAKillAtEveryStep) {
  sweep_renumbering_removal([](const fs::path& root) {
    const std::string target = R"({"kind":"plotlineBeats","beatIds":["b0","b2"]})";
    std::string inspected = execute(root, plotline("inspectSelection", R"({"target":)" + target + "}"));
    if (!ok(inspected)) return false;
    return ok(execute(root, mutate(R"({"operation":"deleteSelection","input":{"target":)" + target +
                                   R"(,"expectedScopeHash":)" + value_of(inspected).get("scopeHash")->dump() + "}}")));
  });
}

// The shape that stayed locked: a renumbering deletion killed with its group journalled and its
// backup written but before the deletion ran (the first change of the group). Every request
// used to answer that a temporary name "changed after publication"; the project now opens as
// it was, with nothing pending, and the deletion can be made again.
TEST(PlotlineCrash, ARenumberingDeletionJournalledButNotRunOpensAsItWas) {
  install_modules();
  for (const std::vector<std::string>& bodies :
       {std::vector<std::string>{"body 0", "body 1", "body 2"}, std::vector<std::string>{"same", "same", "same"}}) {
    SCOPED_TRACE(bodies[0]);
    testing::TempProject project;
    const fs::path& root = project.root;
    ASSERT_TRUE(seed_same_titles(root, bodies));
    ASSERT_TRUE(crash_harness::killed_at({"publication.change.before", 0}, [&] {
      return ok(execute(root, mutate(R"({"operation":"deleteBeat","input":{"id":"b1"}})")));
    }));
    ASSERT_EQ(publication::inspect_pending_publications(root)->size(), 1u);
    EXPECT_EQ(get(root / "plotlines/Main/Dusk (1).md"), std::optional<std::string>(bodies[1] + "\n"));
    for (int attempt = 0; attempt < 2; ++attempt)
      EXPECT_EQ(execute(root, crash_harness::kOpen), crash_harness::kOpened);
    EXPECT_TRUE(publication::inspect_pending_publications(root)->empty());
    EXPECT_EQ(classify_same_titles(root, bodies), 0);
    ASSERT_TRUE(ok(execute(root, mutate(R"({"operation":"deleteBeat","input":{"id":"b1"}})"))));
    EXPECT_EQ(classify_same_titles(root, bodies), 1);
    EXPECT_EQ(get(root / "plotlines/Main/Dusk (1).md"), std::optional<std::string>(bodies[2] + "\n"));
  }
}


// The same deletion killed after its renames, and the moved body then edited at its new name
// by another program: that body took the deleted beat's name, so taking the deletion back
// around it would show the deleted beat with the moved body's text. Recovery finishes the
// deletion instead, the edit kept where it is, and the project opens, now and at every later
// request.
TEST(PlotlineCrash, ARenumberingDeletionWhoseMovedBodyWasEditedOpensWithTheEditKept) {
  install_modules();
  testing::TempProject project;
  const fs::path& root = project.root;
  ASSERT_TRUE(seed_same_titles(root, {"body 0", "body 1", "body 2"}));
  ASSERT_TRUE(crash_harness::killed_at({"plotline.mutate.before_commit", 0}, [&] {
    return ok(execute(root, mutate(R"({"operation":"deleteBeat","input":{"id":"b1"}})")));
  }));
  ASSERT_EQ(get(root / "plotlines/Main/Dusk (1).md"), std::optional<std::string>("body 2\n"));
  put(root / "plotlines/Main/Dusk (1).md", "edited elsewhere\n");
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(execute(root, crash_harness::kOpen), crash_harness::kOpened);
  EXPECT_TRUE(publication::inspect_pending_publications(root)->empty());
  EXPECT_EQ(get(root / "plotlines/Main/Dusk.md"), std::optional<std::string>("body 0\n"));
  EXPECT_EQ(get(root / "plotlines/Main/Dusk (1).md"), std::optional<std::string>("edited elsewhere\n"));
  EXPECT_FALSE(fs::exists(root / "plotlines/Main/Dusk (2).md"));
  EXPECT_FALSE(fs::exists(root / ".fablewick-recovery/publication-conflicts"));
  std::string config = execute(root, plotline("read", R"({"display":false})"));
  ASSERT_TRUE(ok(config)) << config;
  EXPECT_EQ(config.find(R"("id":"b1")"), std::string::npos) << config;
  EXPECT_EQ(value_of(execute(root, body("read", R"({"id":"b2"})"))).get("content")->dump(), R"("edited elsewhere")");
  EXPECT_EQ(value_of(execute(root, body("read", R"({"id":"b0"})"))).get("content")->dump(), R"("body 0")");
}

// Six beats titled "Dusk"; deleting the first renumbers the five after it. Killed at every
// step, then another program (a sync client, an editor used while the app was down) appends a
// line to a file at one of the names the renames lead to: after every reopen each beat reads
// its own text or its text with that line, the line is kept, and no temporary name is left in
// the lane's folder. A body that took a freed name and was then edited can only be read right
// with the move finished: taking the deletion back around it showed one beat another's text.
TEST(PlotlineCrash, ARenumberingDeletionKilledAndThenEditedAtARenamedNameKeepsEveryBeatsOwnText) {
  install_modules();
  const std::vector<std::string> bodies = {"body 0", "body 1", "body 2", "body 3", "body 4", "body 5"};
  const std::string edit = "edited elsewhere\n";
  auto seed = [&](const fs::path& root) { return seed_same_titles(root, bodies); };
  auto change = [](const fs::path& root) {
    return ok(execute(root, mutate(R"({"operation":"deleteBeat","input":{"id":"b0"}})")));
  };
  const fs::path lane = "plotlines/Main";
  // The names a rename of the deletion leads to: the freed names and the temporary ones.
  auto destinations = [&](const fs::path& root) {
    std::vector<std::string> names;
    for (size_t n = 0; n + 1 < bodies.size(); ++n)
      if (fs::exists(root / lane / dusk_name(n))) names.push_back(dusk_name(n));
    // A temporary name is known by its start (the name the body left) in every run.
    for (const auto& entry : fs::directory_iterator(root / lane))
      if (size_t at = entry.path().filename().string().find(".__rename_"); at != std::string::npos)
        names.push_back(entry.path().filename().string().substr(0, at + 10));
    return names;
  };
  auto named = [&](const fs::path& root, const std::string& start) {
    for (const auto& entry : fs::directory_iterator(root / lane))
      if (entry.path().filename().string().starts_with(start)) return entry.path();
    return root / lane / start;
  };
  const crash_harness::Hits hits = crash_harness::failpoint_hits(seed, change);
  ASSERT_FALSE(hits.empty());
  // Killed at `hit`, and the file at the name starting `name` then edited.
  auto crash_and_edit = [&](const fs::path& root, const std::pair<std::string, unsigned>& hit, const std::string& name) {
    if (!seed(root) || !crash_harness::killed_at(hit, [&] { return change(root); })) return false;
    const fs::path edited = named(root, name);
    auto held = get(edited);
    if (!held) return false;
    put(edited, *held + edit);
    return true;
  };
  auto expect_own_texts = [&](const fs::path& root, const std::string& where) {
    for (int attempt = 0; attempt < 2; ++attempt)
      ASSERT_EQ(execute(root, crash_harness::kOpen), crash_harness::kOpened) << where;
    EXPECT_TRUE(publication::inspect_pending_publications(root).value_or(std::vector<std::string>{"?"}).empty()) << where;
    json::Value config = value_of(execute(root, plotline("read", R"({"display":false})")));
    ASSERT_TRUE(config.get("beats")) << where;
    bool edit_kept = false;
    for (const json::Value& beat : *config.get("beats")->as_array()) {
      const std::string id = *beat.get("id")->as_string();
      const std::string own = bodies.at(std::stoul(id.substr(1)));
      std::string read = execute(root, body("read", R"({"id":")" + id + R"("})"));
      ASSERT_TRUE(ok(read)) << where << ": " << id << " " << read;
      const std::string content = *value_of(read).get("content")->as_string();
      EXPECT_TRUE(content == own || content == own + "\n" + edit.substr(0, edit.size() - 1))
          << where << ": " << id << " reads " << content;
      edit_kept = edit_kept || content.find("edited elsewhere") != std::string::npos;
    }
    if (fs::exists(root / ".fablewick-recovery/publication-conflicts"))
      for (const auto& entry : fs::recursive_directory_iterator(root / ".fablewick-recovery/publication-conflicts"))
        if (entry.is_regular_file()) edit_kept = edit_kept || get(entry.path()).value_or("").find(edit) != std::string::npos;
    EXPECT_TRUE(edit_kept) << where;
    for (const auto& entry : fs::directory_iterator(root / lane))
      EXPECT_EQ(entry.path().filename().string().find(".__rename_"), std::string::npos) << where << ": " << entry.path();
  };
  crash_harness::EditSweep swept;
  crash_harness::crash_then_edit_everywhere(hits, seed, change, destinations, crash_and_edit,
                                            [&](const fs::path& root, const std::string&, const std::string& where) { expect_own_texts(root, where); }, swept);
  const crash_harness::CrashShard shard = crash_harness::crash_shard();
  std::printf("edited after a kill: %d runs; recovery killed %d times (shard %u/%u)\n", swept.edited_runs,
              swept.recovery_kills, shard.index, shard.count);
  EXPECT_GT(swept.recovery_kills, shard.count > 1 ? 0 : 5);
  EXPECT_GT(swept.edited_runs, shard.count > 1 ? 0 : 20);
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
