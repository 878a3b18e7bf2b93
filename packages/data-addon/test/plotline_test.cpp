// The plotline file as the document writes load it: the default config for a missing file,
// the tolerant reading and the canonical rewrite of a valid one, damaged text left alone and
// shown as the default config only when asked for display, and links refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json_equal.h"
#include "json/reader.h"
#include "plotline/plotline.h"
#include "plotline/plotline_change.h"
#include "plotline/plotline_commit.h"
#include "formats/text.h"
#include "publication/publication.h"
#include "sidecar/sidecar.h"
#include "test_tmp_dir.h"

namespace data::plotline {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefault = R"({"lanes":[],"beats":[],"revision":0,"updatedAt":0})";

class PlotlineLoad : public ::testing::Test {
 protected:
  test::TestTmpDir tmp;
  std::string file() const { return tmp / "plotlines/.plotline.json"; }
  void store(std::string_view text) {
    fs::create_directories(tmp / "plotlines");
    test::write_text(file(), text);
  }
};

TEST_F(PlotlineLoad, MissingFileIsTheDefaultAndStaysMissing) {
  for (bool display : {false, true}) {
    auto loaded = load_plotline(tmp.path(), display);
    ASSERT_TRUE(loaded) << loaded.error().error_code;
    EXPECT_EQ(loaded->config.dump(), kDefault);
    EXPECT_EQ(loaded->path, tmp / "plotlines/.plotline.json");
  }
  EXPECT_FALSE(fs::exists(tmp / "plotlines"));
}

TEST_F(PlotlineLoad, AValidFileIsCleanedAndStoredInCanonicalForm) {
  store(R"({"lanes":[{"id":"a","folderName":"A","extra":1},{"id":"b","folderName":"A"}],)"
        R"("beats":[{"id":"b1","laneId":"a","fileName":"one.md"},{"id":"b2","laneId":"b","fileName":"x.md"},)"
        R"({"id":"b3","laneId":"a","fileName":"one.md"}],"revision":3.0})");
  auto loaded = load_plotline(tmp.path(), false);
  ASSERT_TRUE(loaded) << loaded.error().error_code;
  const std::string lane =
      R"({"id":"a","name":"A","folderName":"A","color":"#3b82f6","createdAt":0,"updatedAt":0,)"
      R"("parentLaneId":null,"forkAtBeatId":null,"mergeAtBeatId":null})";
  const std::string beat = R"({"id":"b1","laneId":"a","title":"one","fileName":"one.md","createdAt":0,"updatedAt":0})";
  EXPECT_EQ(loaded->config.dump(),
            R"({"lanes":[)" + lane + R"(],"beats":[)" + beat + R"(],"revision":3,"updatedAt":0})");
  // Repaired in place: two-space indentation, one line feed at the end.
  const std::string stored = test::read_text(file());
  EXPECT_TRUE(stored.starts_with("{\n  \"lanes\": [\n    {\n      \"id\": \"a\",\n")) << stored;
  EXPECT_TRUE(stored.ends_with("\"revision\": 3,\n  \"updatedAt\": 0\n}\n")) << stored;
  // A second load finds nothing to repair.
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  ASSERT_TRUE(load_plotline(tmp.path(), false));
  EXPECT_EQ(test::read_text(file()), stored);
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(PlotlineLoad, DamagedTextFailsUnlessShownAndIsNeverRewritten) {
  struct Case {
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"not json"}, {"{\"lanes\": [\xff]}"}, {"{\"lanes\":[]} x"}, {""}}) {
    store(c.text);
    auto loaded = load_plotline(tmp.path(), false);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().error_code, "project_file_damaged") << c.text;
    EXPECT_EQ(loaded.error().details->dump(), R"({"path":"plotlines/.plotline.json"})") << c.text;
    EXPECT_TRUE(loaded.error().message && !loaded.error().message->empty()) << c.text;
    auto shown = load_plotline(tmp.path(), true);
    ASSERT_TRUE(shown) << c.text;
    EXPECT_EQ(shown->config.dump(), kDefault);
    EXPECT_EQ(test::read_text(file()), c.text);
  }
}

TEST_F(PlotlineLoad, LinksOnThePathAreRefusedEvenForDisplay) {
  fs::create_directories(tmp / "elsewhere");
  test::write_text(tmp / "elsewhere/.plotline.json", R"({"lanes":[],"beats":[]})");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "plotlines");
  for (bool display : {false, true}) {
    auto loaded = load_plotline(tmp.path(), display);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().error_code, "project_path_symlink_escape");
  }
}

TEST_F(PlotlineLoad, ValidationMapsBeatsToTheirBodies) {
  fs::create_directories(tmp / "plotlines/A");
  store(R"({"lanes":[{"id":"a","folderName":"A"},{"id":"z","folderName":"Z"}],)"
        R"("beats":[{"id":"b1","laneId":"a","fileName":"one.md"},{"id":"b2","laneId":"z","fileName":"two.md"}]})");
  auto loaded = load_plotline(tmp.path(), false);
  ASSERT_TRUE(loaded);
  auto paths = validate_plotline(tmp.path(), loaded->config);
  ASSERT_TRUE(paths) << paths.error().error_code;
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ(paths->at("b1"), tmp / "plotlines/A/one.md");
  EXPECT_EQ(paths->at("b2"), tmp / "plotlines/Z/two.md");
  // A lane folder that is a link is refused, not followed.
  fs::create_directory_symlink(tmp / "plotlines/A", tmp / "plotlines/Z");
  auto linked = validate_plotline(tmp.path(), loaded->config);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().error_code, "project_path_symlink_escape");
}

// A body path is checked whatever stands at it: a file or nothing gives the path, a folder too
// (it is walked as a folder), a link is refused wherever it is, and a name of several segments
// is checked segment by segment. The check of a changed config after an earlier one looks
// again at what the change named anew.
TEST_F(PlotlineLoad, BodyPathsAreCheckedWhateverStandsAtThem) {
  struct Case {
    std::string name;
    std::string file_name;
    std::function<void(const fs::path& lane)> make;
    std::string expected;  // the path under the project, or the error code
  };
  const std::vector<Case> cases{
      {"regular file", "one.md", [](const fs::path& lane) { test::write_text(lane / "one.md", "x\n"); },
       "plotlines/A/one.md"},
      {"missing", "one.md", [](const fs::path&) {}, "plotlines/A/one.md"},
      {"folder", "one.md", [](const fs::path& lane) { fs::create_directory(lane / "one.md"); }, "plotlines/A/one.md"},
      {"link to a file", "one.md",
       [](const fs::path& lane) {
         test::write_text(lane / "real.md", "x\n");
         fs::create_symlink(lane / "real.md", lane / "one.md");
       },
       "project_path_symlink_escape"},
      {"dangling link", "one.md", [](const fs::path& lane) { fs::create_symlink(lane / "gone.md", lane / "one.md"); },
       "project_path_symlink_escape"},
      {"two segments", "sub\\\\one.md", [](const fs::path& lane) { fs::create_directory(lane / "sub"); },
       "plotlines/A/sub/one.md"},
      {"two segments through a link", "sub\\\\one.md",
       [](const fs::path& lane) {
         fs::create_directory(lane / "real");
         fs::create_directory_symlink(lane / "real", lane / "sub");
       },
       "project_path_symlink_escape"},
  };
  auto config_with = [](const std::string& file_name) {
    auto parsed = json::parse(R"({"lanes":[{"id":"a","folderName":"A"}],"beats":[{"id":"b1","laneId":"a",)"
                              R"("fileName":"other.md"},{"id":"b2","laneId":"a","fileName":")" +
                              file_name + R"("}]})");
    return std::move(*parsed);
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp / "plotlines");
    fs::create_directories(tmp / "plotlines/A");
    c.make(tmp / "plotlines/A");
    for (bool after_earlier : {false, true}) {
      std::optional<CheckedPaths> earlier;
      if (after_earlier) {
        earlier = check_plotline_paths(tmp.path(), config_with("first.md"), nullptr).value();
        ASSERT_TRUE(earlier->beats.contains("b2")) << c.name;
      }
      auto checked = check_plotline_paths(tmp.path(), config_with(c.file_name), earlier ? &*earlier : nullptr);
      if (c.expected.starts_with("plotlines/")) {
        ASSERT_TRUE(checked) << c.name << ": " << checked.error().error_code;
        EXPECT_EQ(checked->beats.at("b2"), tmp / c.expected) << c.name;
        EXPECT_EQ(checked->beats.at("b1"), tmp / "plotlines/A/other.md") << c.name;
      } else {
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().error_code, c.expected) << c.name;
      }
    }
  }
}

// Folder listings are reused between checks only while the folder's status is unchanged: a
// body or lane folder replaced by a link right after a check (within the same clock tick) is
// found by the next one. The folders are left to settle first, so that their listings are kept.
TEST_F(PlotlineLoad, AKeptListingIsNotReusedOnceItsFolderChanges) {
  for (const char* lane : {"A", "B", "C", "D"}) {
    fs::create_directories(tmp / ("plotlines/" + std::string(lane)));
    test::write_text(tmp / ("plotlines/" + std::string(lane) + "/one.md"), "x\n");
  }
  fs::create_directories(tmp / "elsewhere");
  test::write_text(tmp / "elsewhere/one.md", "x\n");
  auto config_of = [](const std::string& lane) {
    return std::move(*json::parse(R"({"lanes":[{"id":"l","folderName":")" + lane + R"("}],)"
                                  R"("beats":[{"id":"b","laneId":"l","fileName":"one.md"}]})"));
  };
  ::sleep(4);
  for (const char* lane : {"A", "B", "C", "D"}) ASSERT_TRUE(check_plotline_paths(tmp.path(), config_of(lane), nullptr));
  const std::string folder = fs::canonical(tmp / "plotlines/A").string();
  ASSERT_EQ(list_folder_entries(folder), list_folder_entries(folder)) << "the settled listing is kept";
  // A: the body replaced by a link; B: a link renamed over the body; C: the lane folder
  // replaced by a link to a folder; D: left alone.
  fs::remove(tmp / "plotlines/A/one.md");
  fs::create_symlink(tmp / "elsewhere/one.md", tmp / "plotlines/A/one.md");
  fs::create_symlink(tmp / "elsewhere/one.md", tmp / "plotlines/B/link.md");
  fs::rename(tmp / "plotlines/B/link.md", tmp / "plotlines/B/one.md");
  fs::remove_all(tmp / "plotlines/C");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "plotlines/C");
  for (const char* lane : {"A", "B", "C"}) {
    auto checked = check_plotline_paths(tmp.path(), config_of(lane), nullptr);
    ASSERT_FALSE(checked) << lane;
    EXPECT_EQ(checked.error().error_code, "project_path_symlink_escape") << lane;
  }
  auto untouched = check_plotline_paths(tmp.path(), config_of("D"), nullptr);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->beats.at("b"), tmp / "plotlines/D/one.md");
}

// A read of kept bytes checks again only the lane folders whose listing changed since the last
// read, and answers what a fresh read answers after each of a run of changes on disk: settled
// folders untouched, an unrelated file added in a lane folder, a body removed, a folder added
// beside the lane folders, a folder standing at a body's path, a link at a body's path.
TEST_F(PlotlineLoad, AKeptReadAnswersAsAFreshOneAfterEachChangeOnDisk) {
  std::string lanes, beats;
  for (const char* lane : {"A", "B", "C"}) {
    fs::create_directories(tmp / ("plotlines/" + std::string(lane)));
    lanes += std::string(lanes.empty() ? "" : ",") + R"({"id":")" + lane + R"(","name":")" + lane + R"(","folderName":")" +
             lane + R"("})";
    for (const char* title : {"one", "two"}) {
      test::write_text(tmp / ("plotlines/" + std::string(lane) + "/" + title + ".md"), "x\n");
      beats += std::string(beats.empty() ? "" : ",") + R"({"id":")" + lane + title + R"(","laneId":")" + lane +
               R"(","title":")" + title + R"(","fileName":")" + title + R"(.md"})";
    }
  }
  store(R"({"lanes":[)" + lanes + R"(],"beats":[)" + beats + R"(],"revision":1,"updatedAt":1})");
  fs::create_directories(tmp / "elsewhere");
  test::write_text(tmp / "elsewhere/one.md", "x\n");
  ASSERT_TRUE(read_plotline_file(tmp.path(), true));  // stored in canonical form
  ::sleep(4);
  ASSERT_TRUE(read_plotline_file(tmp.path(), true));  // kept, with settled listings
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"nothing changed", [] {}},
      {"an unrelated file in a lane folder", [&] { test::write_text(tmp / "plotlines/B/notes.txt", "n"); }},
      {"a body removed", [&] { fs::remove(tmp / "plotlines/A/two.md"); }},
      {"a folder beside the lane folders", [&] { fs::create_directories(tmp / "plotlines/Z"); }},
      {"a folder at a body's path", [&] {
         fs::remove(tmp / "plotlines/A/one.md");
         fs::create_directories(tmp / "plotlines/A/one.md");
       }},
      {"a link at a body's path", [&] {
         fs::remove(tmp / "plotlines/C/two.md");
         fs::create_symlink(tmp / "elsewhere/one.md", tmp / "plotlines/C/two.md");
       }},
  };
  for (const auto& [name, step] : steps) {
    step();
    ASSERT_TRUE(kept_plotline_hash(fs::canonical(tmp.path()).string()) || kept_plotline_hash(tmp.path())) << name;
    auto kept = read_plotline_file(tmp.path(), false);
    forget_kept_plotlines();
    auto fresh = read_plotline_file(tmp.path(), false);
    ASSERT_EQ(kept.has_value(), fresh.has_value()) << name;
    if (!fresh) {
      EXPECT_EQ(kept.error().error_code, fresh.error().error_code) << name;
      EXPECT_EQ(kept.error().error_code, "project_path_symlink_escape") << name;
      continue;
    }
    EXPECT_EQ(kept->checked.beats, fresh->checked.beats) << name;
    EXPECT_EQ(kept->checked.relative, fresh->checked.relative) << name;
    EXPECT_EQ(kept->checked.beats.size(), 6u) << name;
  }
}

// A lane folder is checked whatever stands at it: a folder or nothing gives its path below
// the plotline folder, a link there or in place of the plotline folder is refused, and a name
// of several segments is checked segment by segment. The bodies in it follow.
TEST_F(PlotlineLoad, LaneFoldersAreCheckedWhateverStandsAtThem) {
  struct Case {
    std::string name;
    std::string folder_name;
    std::function<void(const fs::path& plotlines)> make;
    std::string expected;  // the lane folder's path under the project, or the error code
  };
  const std::vector<Case> cases{
      {"folder", "A", [](const fs::path& p) { fs::create_directories(p / "A"); }, "plotlines/A"},
      {"missing", "A", [](const fs::path& p) { fs::create_directories(p); }, "plotlines/A"},
      {"no plotline folder", "A", [](const fs::path&) {}, "plotlines/A"},
      {"file", "A",
       [](const fs::path& p) {
         fs::create_directories(p);
         test::write_text(p / "A", "x\n");
       },
       "local_data_io_failed"},  // the lane folder passes, the body below a file cannot be looked at
      {"link to a folder", "A",
       [](const fs::path& p) {
         fs::create_directories(p / "real");
         fs::create_directory_symlink(p / "real", p / "A");
       },
       "project_path_symlink_escape"},
      {"plotline folder a link", "A",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path() / "elsewhere/A");
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       },
       "project_path_symlink_escape"},
      {"two segments", "X\\\\A", [](const fs::path& p) { fs::create_directories(p / "X/A"); }, "plotlines/X/A"},
      {"two segments through a link", "X\\\\A",
       [](const fs::path& p) {
         fs::create_directories(p / "real/A");
         fs::create_directory_symlink(p / "real", p / "X");
       },
       "project_path_symlink_escape"},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp / "plotlines");
    fs::remove_all(tmp / "elsewhere");
    c.make(tmp / "plotlines");
    auto parsed = json::parse(R"({"lanes":[{"id":"b","folderName":"B"},{"id":"a","folderName":")" + c.folder_name +
                              R"("}],"beats":[{"id":"b1","laneId":"a","fileName":"one.md"}]})");
    ASSERT_TRUE(parsed) << c.name;
    const std::string folder = *string_member(array_member(*parsed, "lanes")[1], "folderName");
    auto checked = check_plotline_paths(tmp.path(), *parsed, nullptr);
    if (c.expected.starts_with("plotlines/")) {
      ASSERT_TRUE(checked) << c.name << ": " << checked.error().error_code;
      EXPECT_EQ(checked->relative.at("plotlines/" + folder), tmp / c.expected) << c.name;
      EXPECT_EQ(checked->relative.at("plotlines/B"), tmp / "plotlines/B") << c.name;
      EXPECT_EQ(checked->beats.at("b1"), tmp / (c.expected + "/one.md")) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().error_code, c.expected) << c.name;
    }
  }
}

// The lane folders of a change: those the earlier check saw as folders are taken from one
// listing, and any other (gone since, never made, or a link now) is looked at on its own: made
// when missing, refused when a link stands there.
TEST_F(PlotlineLoad, LaneFoldersAreMadeOrRefusedWhateverTheEarlierCheckSaw) {
  auto parsed = json::parse(R"({"lanes":[{"id":"a","folderName":"A"},{"id":"b","folderName":"B"},)"
                            R"({"id":"c","folderName":"C"},{"id":"d","folderName":"D"}],"beats":[]})");
  const json::Value config = std::move(*parsed);
  for (bool link : {false, true}) {
    fs::remove_all(tmp / "plotlines");
    for (const char* folder : {"A", "B", "C"}) fs::create_directories(fs::path(tmp / "plotlines") / folder);
    const CheckedPaths earlier = check_plotline_paths(tmp.path(), config, nullptr).value();
    fs::remove(tmp / "plotlines/B");
    if (link) {
      fs::remove(tmp / "plotlines/C");
      fs::create_directory_symlink(tmp / "plotlines/A", tmp / "plotlines/C");
    }
    auto pub = publication::Publication::open(tmp.path()).value();
    std::optional<CheckedPaths> checked;
    auto made = ensure_lane_folders(tmp.path(), config, pub, earlier, checked);
    if (link) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().error_code, "project_path_symlink_escape");
      ASSERT_TRUE(publication::Publication::abort(std::move(pub)));
      EXPECT_FALSE(fs::exists(tmp / "plotlines/B"));
      continue;
    }
    ASSERT_TRUE(made) << made.error().error_code;
    ASSERT_TRUE(publication::Publication::commit_without_database(std::move(pub)));
    for (const char* folder : {"A", "B", "C", "D"}) EXPECT_TRUE(fs::is_directory(fs::path(tmp / "plotlines") / folder)) << folder;
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->relative.at("plotlines/D"), tmp / "plotlines/D");
  }
}

// A beat's title change notes the beats it renamed, and the check of those alone gives what the
// whole check of the changed config gives, on a seeded corpus: titles that clash within a lane,
// file names edited by hand (which the change then derives again), a beat on no lane, a lane
// folder missing on disk, a folder and a link standing where a body would go. Where the check of
// the touched beats cannot tell it declines, and it never answers where the whole check fails.
TEST_F(PlotlineLoad, ATitleChangeIsCheckedAgainOnlyWhereItRenames) {
  std::mt19937 rng(4101);
  fs::create_directories(tmp / "plotlines/A/x (1).md");
  fs::create_directories(tmp / "plotlines/B");
  fs::create_symlink(tmp / "plotlines/A", tmp / "plotlines/B/y.md");
  test::write_text(tmp / "plotlines/A/x.md", "x\n");
  test::write_text(tmp / "plotlines/B/x.md", "x\n");
  const std::vector<std::string> titles = {"x", "x", "x (1)", "y", "z", "Y", "x.md", "w", "x (2)"};
  int answered = 0, declined = 0;
  for (int round = 0; round < 400; ++round) {
    json::Array lanes, beats;
    for (const char* lane : {"a", "b", "c"}) {
      json::Object object;
      object.insert("id", lane);
      object.insert("name", std::string(1, static_cast<char>(lane[0] - 'a' + 'A')));
      lanes.push_back(json::Value(std::move(object)));
    }
    for (size_t n = 1 + rng() % 12; n > 0; --n) {
      json::Object beat;
      beat.insert("id", "b" + std::to_string(beats.size()));
      beat.insert("laneId", rng() % 10 ? std::string(1, static_cast<char>('a' + rng() % 3)) : std::string("zz"));
      beat.insert("title", titles[rng() % titles.size()]);
      beats.push_back(json::Value(std::move(beat)));
    }
    json::Object object;
    object.insert("lanes", json::Value(std::move(lanes)));
    object.insert("beats", json::Value(std::move(beats)));
    json::Value before(std::move(object));
    ASSERT_TRUE(normalize_config(before));
    // A few file names edited by hand, still apart from every other.
    json::Array& stored = *before.as_object()->find("beats")->as_array();
    for (size_t i = 0; i < stored.size(); ++i)
      if (rng() % 6 == 0) (*stored[i].as_object())["fileName"] = json::Value("edited " + std::to_string(i) + ".md");
    auto checked_before = check_plotline_paths(tmp.path(), before, nullptr);
    if (!checked_before) continue;
    Mutation m;
    m.kind = Mutation::Kind::UpdateBeat;
    m.id = "b" + std::to_string(rng() % stored.size());
    m.title = titles[rng() % titles.size()];
    auto changed = mutate_config(before, m, 9);
    ASSERT_TRUE(changed) << changed.error().error_code;
    ASSERT_TRUE(changed->touched) << round;
    const std::vector<size_t>& touched = *changed->touched;
    const json::Array& after = *changed->config.get("beats")->as_array();
    ASSERT_EQ(after.size(), stored.size());
    for (size_t i = 0; i < after.size(); ++i) {
      const bool listed = std::binary_search(touched.begin(), touched.end(), i);
      const bool renamed = *after[i].get("fileName") != *stored[i].get("fileName");
      const bool is_target = *after[i].get("id")->as_string() == m.id;
      EXPECT_EQ(listed, renamed || is_target) << round << " " << i;
      if (!is_target) {
        EXPECT_TRUE(json_equal(*after[i].get("title"), *stored[i].get("title")));
      }
    }
    EXPECT_TRUE(json_equal(*changed->config.get("lanes"), *before.get("lanes"))) << round;
    auto whole = check_plotline_paths(tmp.path(), changed->config, &*checked_before);
    CheckedPaths rechecked = *checked_before;
    auto paths = recheck_touched_paths(changed->config, touched, rechecked);
    if (!paths) {
      ++declined;
      EXPECT_EQ(rechecked.beats, checked_before->beats) << round;
      continue;
    }
    ++answered;
    ASSERT_TRUE(whole) << round << ": " << whole.error().error_code;
    EXPECT_EQ(rechecked.beats, whole->beats) << round;
    for (const TouchedPath& t : *paths) {
      auto old = checked_before->beats.find(t.id);
      EXPECT_EQ(t.before, old == checked_before->beats.end() ? std::nullopt : std::optional<std::string>(old->second));
    }
  }
  EXPECT_GT(answered, 100);
  EXPECT_GT(declined, 20);
}

// A beat moved so that a lane would merge before it forks is refused, whichever lane and
// wherever the beats stand; a fork or merge naming no beat counts as standing before all.
TEST(PlotlineChange, AMoveThatPutsAMergeBeforeItsForkIsRefused) {
  struct Case {
    std::string name;
    std::string id;
    std::optional<std::string> before, after;
    std::string expected;  // "" when accepted, else the error code
  };
  const std::vector<Case> cases{
      {"an unrelated beat moved", "b2", std::nullopt, "b4", ""},
      {"the merge moved before the fork", "b3", "b1", std::nullopt, "plotline_fork_merge_order_invalid"},
      {"the fork moved after the merge", "b1", std::nullopt, "b4", "plotline_fork_merge_order_invalid"},
      {"the fork moved onto the merge's place", "b1", std::nullopt, "b3", "plotline_fork_merge_order_invalid"},
      {"the merge moved to the end", "b3", std::nullopt, "b4", ""},
      {"a title change only", "b2", std::nullopt, std::nullopt, ""},
  };
  // Lane c merges at a beat that does not exist, lane d forks at one: only d's order holds.
  for (bool missing_merge : {false, true}) {
    const std::string lanes =
        R"({"id":"a","name":"A"},{"id":"b","name":"B","parentLaneId":"a","forkAtBeatId":"b1","mergeAtBeatId":"b3"},)"
        R"({"id":"d","name":"D","parentLaneId":"a","forkAtBeatId":"gone","mergeAtBeatId":"b2"})" +
        std::string(missing_merge ? R"(,{"id":"c","name":"C","forkAtBeatId":"b2","mergeAtBeatId":"gone"})" : "");
    auto config = json::parse(R"({"lanes":[)" + lanes + R"(],"beats":[{"id":"b1","laneId":"a","title":"One"},)"
                              R"({"id":"b2","laneId":"a","title":"Two"},{"id":"b3","laneId":"a","title":"Three"},)"
                              R"({"id":"b4","laneId":"a","title":"Four"}]})");
    ASSERT_TRUE(config);
    for (const Case& c : cases) {
      Mutation m;
      m.kind = Mutation::Kind::UpdateBeat;
      m.id = c.id;
      m.title = "Moved";
      m.before_id = c.before;
      m.after_id = c.after;
      auto changed = mutate_config(*config, m, 5);
      const std::string expected = missing_merge ? "plotline_fork_merge_order_invalid" : c.expected;
      if (expected.empty()) {
        EXPECT_TRUE(changed) << c.name << ": " << changed.error().error_code;
      } else {
        ASSERT_FALSE(changed) << c.name;
        EXPECT_EQ(changed.error().error_code, expected) << c.name;
      }
    }
  }
}

// Body file names clash often (several beats of one title in a lane, titles that read like the
// numbered names made for a clash): on a seeded corpus every beat gets the name that a plain
// walk with one set of taken names per lane gives.
TEST(PlotlineChange, BodyFileNamesAreTheFirstFreeOnesPerLane) {
  std::mt19937 rng(41);
  const std::vector<std::string> titles = {"x", "x", "x (1)", "x (2)", "x (1) (1)", "y", "Y", "x.md", "", "a/b", "x (1).md"};
  for (int round = 0; round < 300; ++round) {
    json::Array lanes, beats;
    for (const char* lane : {"a", "b", "c"}) {
      json::Object object;
      object.insert("id", lane);
      object.insert("name", lane);
      lanes.push_back(json::Value(std::move(object)));
    }
    for (size_t n = rng() % 40; n > 0; --n) {
      json::Object beat;
      beat.insert("id", "b" + std::to_string(beats.size()));
      beat.insert("laneId", std::string(1, static_cast<char>('a' + rng() % 3)));
      beat.insert("title", titles[rng() % titles.size()]);
      beats.push_back(json::Value(std::move(beat)));
    }
    json::Object config;
    config.insert("lanes", json::Value(std::move(lanes)));
    config.insert("beats", json::Value(beats));
    json::Value normalised(std::move(config));
    ASSERT_TRUE(normalize_config(normalised));
    std::map<std::string, std::unordered_set<std::string>> taken;
    const json::Array& named = *normalised.get("beats")->as_array();
    ASSERT_EQ(named.size(), beats.size());
    for (size_t i = 0; i < beats.size(); ++i) {
      const std::string candidate = text::sanitize_file_name(*beats[i].get("title")->as_string(), 80, "_") + ".md";
      std::unordered_set<std::string>& lane = taken[*beats[i].get("laneId")->as_string()];
      const std::string expected = sidecar::free_plotline_path(candidate, lane);
      lane.insert(expected);
      EXPECT_EQ(*named[i].get("fileName")->as_string(), expected) << round << " " << i;
    }
  }
}

// A beat's title change on a config the normalisation leaves as it is names again only the beats
// of its lane: on a seeded corpus (clashing titles and numbered names, several lanes of one name,
// untitled lanes, beats on no lane or with a lane id that is not a text, members in any order)
// it gives what the whole normalisation gives, config, renamed beats and error alike.
TEST(PlotlineChange, ATitleChangeOnANormalConfigNamesAgainOnlyItsLane) {
  std::mt19937 rng(4111);
  const std::vector<std::string> titles = {"x", "x", "x (1)", "x (2)", "x (1) (1)", "y", "Y", "x.md", "",
                                           "a/b", "x (1).md", "..", ".", " x ", "Ünï", "con", "x\u00a0"};
  const std::vector<std::string> names = {"A", "A", "B", "", "A (1)", "c/d"};
  int compared = 0, several = 0, failed = 0;
  for (int round = 0; round < 3000; ++round) {
    json::Array lanes, beats;
    const size_t lane_count = 1 + rng() % 4;
    for (size_t l = 0; l < lane_count; ++l) {
      json::Object lane;
      lane.insert("id", "l" + std::to_string(l));
      lane.insert("name", names[rng() % names.size()]);
      lanes.push_back(json::Value(std::move(lane)));
    }
    for (size_t n = 1 + rng() % 30; n > 0; --n) {
      json::Object beat;
      beat.insert("id", "b" + std::to_string(beats.size()));
      switch (rng() % 12) {
        case 0: beat.insert("laneId", "gone"); break;
        case 1: beat.insert("laneId", json::Value(uint64_t{7})); break;
        case 2: break;
        default: beat.insert("laneId", "l" + std::to_string(rng() % lane_count));
      }
      beat.insert("title", titles[rng() % titles.size()]);
      beats.push_back(json::Value(std::move(beat)));
    }
    json::Object object;
    if (rng() % 2) object.insert("updatedAt", json::Value(uint64_t{1}));
    object.insert("lanes", json::Value(std::move(lanes)));
    object.insert("beats", json::Value(std::move(beats)));
    if (rng() % 3 == 0) object.insert("revision", json::Value(uint64_t{1}));
    json::Value stored(std::move(object));
    if (!normalize_config(stored)) continue;
    // As a read gives it back: the same names, the lanes and beats first.
    if (rng() % 2) {
      json::Object reordered;
      for (const char* key : {"lanes", "beats"}) reordered.insert(key, *stored.get(key));
      for (const auto& member : *stored.as_object()) reordered.insert(member.key, member.value);
      stored = json::Value(std::move(reordered));
    }
    const size_t count = stored.get("beats")->as_array()->size();
    Mutation m;
    m.kind = Mutation::Kind::UpdateBeat;
    m.id = "b" + std::to_string(rng() % count);
    m.title = titles[rng() % titles.size()];
    auto whole = mutate_config(json::Value(stored), m, 9, false);
    auto one_lane = mutate_config(json::Value(stored), m, 9, true);
    ASSERT_EQ(whole.has_value(), one_lane.has_value()) << round;
    ++compared;
    if (!whole) {
      ++failed;
      EXPECT_EQ(whole.error().error_code, one_lane.error().error_code) << round;
      continue;
    }
    EXPECT_EQ(whole->config.dump(), one_lane->config.dump()) << round;
    ASSERT_TRUE(whole->touched && one_lane->touched) << round;
    EXPECT_EQ(*whole->touched, *one_lane->touched) << round;
    if (whole->touched->size() > 1) ++several;
  }
  EXPECT_GT(compared, 2000);
  EXPECT_GT(several, 100);
}

}  // namespace
}  // namespace data::plotline
