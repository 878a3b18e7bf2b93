// Crash safety of the history steps that write: finishing a deletion, compensating one and
// restoring one, a custom rename and the finishing of a trash plan, each killed with SIGKILL
// at every failpoint hit. The next request must find the document file, the character canvas,
// the cache row and the fact row (or the notes and their order file) all old or all new.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/reader.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "project_seed_support.h"
#include "project_sql_support.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::crash_everywhere;
using crash_harness::execute;
using testing::get;
using testing::put;
using testing::run_sql;

std::string one(const fs::path& root, const std::string& query) {
  return testing::sql_text(root, query, "?", "");
}

// Wraps a history step in the request envelope. input is pasted in as raw JSON and must be a
// complete value.
std::string history(std::string_view operation, const std::string& input) {
  return R"({"operation":"source","action":{"operation":"documentHistory","input":{"operation":")" +
         std::string(operation) + R"(","input":)" + input + "}}}";
}

// The value of an ok reply, kept in the project for the change to send back.
bool keep_value(const fs::path& root, const std::string& reply, const std::string& name, const char* member) {
  // With a null member the whole value is stored, otherwise just that member. A reply that does
  // not parse, or lacks the part asked for, returns false, and the seed that called it fails as
  // well.
  auto parsed = json::parse(reply);
  const json::Value* value = parsed ? parsed->get("value") : nullptr;
  if (value && member) value = value->get(member);
  if (value == nullptr) return false;
  // The change functions receive nothing but the project root, so what they send back has to lie
  // in a file below it.
  put(root / (".fablewick-test-" + name), value->dump());
  return true;
}

// classify compares Bo's file with this text byte for byte, so a restored file must match it
// exactly.
const std::string kBo = "---\nid: bo\n---\n# Bo\n";

// Ana and Bo on the canvas, a fact drawn from Bo; the plan to delete Bo made and Bo's file gone.
bool seed_planned(const fs::path& root) {
  put(root / "characters/Ana.md", "---\nid: ana\n---\n# Ana\n");
  put(root / "characters/Bo.md", kBo);
  // Bo appears twice, as a node and as the target of Ana's relationship.
  put(root / "characters/.canvas.json",
      R"({"schemaVersion":1,"revision":2,"nodes":{"ana":{"color":"#111111"},"bo":{"color":"#222222"}},)"
      R"("relationships":{"ana":[{"target":"bo","label":"brother"}]}})");
  // The files have to be in place first, because this step brings the character cache up to date
  // with them; classify later expects a row for Bo.
  if (!crash_harness::open_and_reconcile(root, "characters")) return false;
  if (!run_sql(root, "INSERT INTO story_facts(id,kind,text,status,source_authority,confidence,source_section,"
                     "source_doc_id,source_title,source_hash,created_at,updated_at) VALUES "
                     "('f','world','x','confirmed','imported',1,'characters','bo','Bo','h',1,1)"))
    return false;
  // The plan is made while Bo's file still exists, and the file is removed only afterwards. The
  // result is a deletion that has been started but not finished.
  std::string plan = execute(root, history("prepareDelete", R"({"section":"characters","docIds":["bo"],"locale":"en"})"));
  if (!keep_value(root, plan, "plan", nullptr)) return false;
  fs::remove(root / "characters/Bo.md");
  return true;
}

// Takes the started deletion to its end and keeps the receipt, which the restore test sends back.
bool seed_finished(const fs::path& root) {
  if (!seed_planned(root)) return false;
  std::string done = execute(root, history("finishDelete", R"({"plan":)" + *get(root / ".fablewick-test-plan") +
                                                               R"(,"locale":"en"})"));
  return keep_value(root, done, "receipt", "receipt");
}

// 1 when Bo is back everywhere, 0 when Bo is gone everywhere (`cleaned`: the canvas and the
// fact too, else only the file), -1 for any mixture.
int classify(const fs::path& root, bool cleaned_when_gone) {
  // Reads the four places that must agree: the file, the canvas, the fact and the cache row.
  const bool file = get(root / "characters/Bo.md") == kBo;
  // Looks for the quoted id anywhere in the canvas text, so a relationship that still points to Bo
  // counts just like the node itself.
  const bool node = get(root / "characters/.canvas.json").value_or("").find("\"bo\"") != std::string::npos;
  // The seed adds a single fact, so the count over the whole table stands for Bo's fact.
  const bool fact = one(root, "SELECT COUNT(*) FROM story_facts") == "1";
  const bool row = one(root, "SELECT COUNT(*) FROM character_cache WHERE id='bo'") == "1";
  if (file && node && fact && row) return 1;
  if (!file && cleaned_when_gone && !node && !fact && !row) return 0;
  // The state between the two steps: the file is gone while the canvas, the fact and the row still
  // hold Bo. It counts as 0 only if the caller says that nothing has been cleaned yet.
  if (!file && !cleaned_when_gone && node && fact && row) return 0;
  return -1;
}

TEST(DocumentHistoryCrash, FinishDeleteIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto change = [](const fs::path& root) {
    std::string reply = execute(root, history("finishDelete", R"({"plan":)" + *get(root / ".fablewick-test-plan") +
                                                                   R"(,"locale":"en"})"));
    return reply.starts_with(R"({"ok":true)");
  };
  // Old: the file gone but the rest still there; new: everything of Bo gone.
  crash_everywhere(seed_planned, change, [](const fs::path& root) {
    // The first call recognises the untouched start, and the second the finished clean-up. If Bo
    // were back everywhere, both calls would return 1 and the result would be -1, as finishing a
    // deletion must not bring the file back.
    int before = classify(root, false);
    if (before == 0) return 0;
    return classify(root, true) == 0 ? 1 : -1;
  });
}

TEST(DocumentHistoryCrash, CompensateDeleteIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto change = [](const fs::path& root) {
    std::string reply = execute(root, history("compensateDelete", R"({"plan":)" + *get(root / ".fablewick-test-plan") +
                                                                       R"(,"locale":"en"})"));
    return reply.starts_with(R"({"ok":true)");
  };
  // The start has only the file missing, so false is passed: 0 is the started deletion and 1 is Bo
  // complete again.
  crash_everywhere(seed_planned, change, [](const fs::path& root) { return classify(root, false); });
}

TEST(DocumentHistoryCrash, RestoreIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto change = [](const fs::path& root) {
    std::string reply = execute(root, history("restore", R"({"section":"characters","receipt":)" +
                                                              *get(root / ".fablewick-test-receipt") +
                                                              R"(,"locale":"en"})"));
    return reply.starts_with(R"({"ok":true)");
  };
  // This test starts from a finished deletion, so true is passed and "gone" means gone from all
  // four places.
  crash_everywhere(seed_finished, change, [](const fs::path& root) { return classify(root, true); });
}

// Four chapters with fixed ids, the second deleted through the history steps; restoring it
// writes it back and renumbers (rewrites and renames) the two after it.
bool seed_chapters_finished(const fs::path& root) {
  const char* titles[] = {"A", "B", "C", "D"};
  // The ids ch1 to ch4 stay fixed, while the number is part of the file name, the front matter and
  // the heading. Renumbering therefore touches all three.
  for (int k = 0; k < 4; ++k) {
    std::string n = std::to_string(k + 1);
    put(root / ("chapters/Chapter " + n + " " + titles[k] + ".md"),
        "---\nid: ch" + n + "\nnumber: 'Chapter " + n + "'\n---\n\n# Chapter " + n + ": " + titles[k] + "\n\nText " +
            titles[k] + ".\n");
  }
  if (!crash_harness::open_and_reconcile(root, "chapters")) return false;
  std::string plan = execute(root, history("prepareDelete", R"({"section":"chapters","docIds":["ch2"],"locale":"en"})"));
  auto parsed = json::parse(plan);
  const json::Value* value = parsed ? parsed->get("value") : nullptr;
  const json::Value* deletion = value ? value->get("deletion") : nullptr;
  const json::Value* paths = deletion ? deletion->get("relativePaths") : nullptr;
  if (paths == nullptr || paths->as_array() == nullptr) return false;
  // Removes the files that the plan itself lists, relative to the project root, so the seed and
  // the plan cannot disagree about what was deleted.
  for (const json::Value& path : *paths->as_array()) fs::remove(root / *path.as_string());
  // The complete value of the prepareDelete reply is sent as the plan, not just its deletion
  // member.
  std::string done = execute(root, history("finishDelete", R"({"plan":)" + value->dump() + R"(,"locale":"en"})"));
  return keep_value(root, done, "receipt", "receipt");
}

// The chapter files (names and bytes) and their cache rows.
std::string chapters_state(const fs::path& root) {
  // Puts the state into one text, so any difference in a name, a byte or a row makes two states
  // unequal.
  std::string out;
  for (const auto& [path, bytes] : crash_harness::tree_of(root / "chapters")) {
    // Files whose names start with a dot are left out of the comparison.
    if (fs::path(path).filename().string().starts_with(".")) continue;
    out += path + "\n" + bytes + "\n";
  }
  // The inner query sorts by id so that equal rows give equal text. The file name and sort_order
  // are included because renumbering changes both.
  return out + one(root, "SELECT group_concat(id || ' ' || filename || ' ' || sort_order, '; ') FROM "
                         "(SELECT * FROM chapter_cache ORDER BY id)");
}

TEST(DocumentHistoryCrash, RestoreOfAChapterWithRenumberingIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto change = [](const fs::path& root) {
    std::string reply = execute(root, history("restore", R"({"section":"chapters","receipt":)" +
                                                              *get(root / ".fablewick-test-receipt") +
                                                              R"(,"locale":"en"})"));
    return reply.starts_with(R"({"ok":true)");
  };
  // With four chapters a yes or no for each place is not enough, so this run is judged by the
  // state text and not by a number from classify.
  crash_harness::crash_between_states(seed_chapters_finished, change, chapters_state);
}

// The same envelope as history, but for the customHistory operation.
std::string custom_history(std::string_view operation, const std::string& input) {
  return R"({"operation":"source","action":{"operation":"customHistory","input":{"operation":")" +
         std::string(operation) + R"(","input":)" + input + "}}}";
}

bool seed_notes(const fs::path& root) {
  put(root / "Notes/a.md", "Alpha\n");
  put(root / "Notes/b.md", "Beta\n");
  fs::create_directories(root / ".fablewick-recovery");
  return crash_harness::create_project(root);
}

TEST(DocumentHistoryCrash, ACustomRenameIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto change = [](const fs::path& root) {
    std::string reply = execute(root, custom_history("mutate", R"({"mutation":{"kind":"rename","path":"Notes/a.md",)"
                                                                R"("name":"First"},"locale":"en"})"));
    // The match looks inside the reply for an ok directly followed by a receipt. An ok on the
    // envelope alone does not count as a finished rename.
    return reply.find(R"("ok":true,"receipt")") != std::string::npos;
  };
  crash_everywhere(seed_notes, change, [](const fs::path& root) {
    const bool old_name = get(root / "Notes/a.md") == "Alpha\n";
    const bool new_name = get(root / "Notes/First.md") == "Alpha\n";
    // Equal flags mean that the note exists under both names or under neither, and both are
    // mixtures.
    if (old_name == new_name) return -1;
    return new_name ? 1 : 0;
  });
}

// Undoing a created note: the host trashed it, and finishTrash puts the folder's order text
// back as it was before the note was created.
TEST(DocumentHistoryCrash, FinishTrashIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  // The order lists b before a, which is not alphabetical, so a rebuilt default list would not
  // pass for the restored one.
  const std::string order = R"({"files":["b.md","a.md"]})";
  auto seed = [&](const fs::path& root) {
    if (!seed_notes(root)) return false;
    put(root / "Notes/.fablewick-order.json", order);
    // Creating the note also changes the folder's order file, and the receipt in the reply is what
    // the undo needs.
    std::string created = execute(root, custom_history("mutate", R"({"mutation":{"kind":"createFile",)"
                                                                 R"("parentPath":"Notes","name":"Plan"},"locale":"en"})"));
    auto parsed = json::parse(created);
    const json::Value* value = parsed ? parsed->get("value") : nullptr;
    const json::Value* receipt = value && value->get("result") ? value->get("result")->get("receipt") : nullptr;
    if (receipt == nullptr || !receipt->is_object()) return false;
    // The undo hands back a plan for the trashing, which is stored for finishTrash to send.
    std::string undo = execute(root, custom_history("replay", R"({"receipt":)" + receipt->dump() +
                                                                  R"(,"direction":"undo","locale":"en"})"));
    parsed = json::parse(undo);
    value = parsed ? parsed->get("value") : nullptr;
    const json::Value* plan = value ? value->get("plan") : nullptr;
    if (plan == nullptr) return false;
    put(root / ".fablewick-test-plan", plan->dump());
    // Does the host's part, so the change starts with the note already gone.
    fs::remove(root / "Notes/Plan.md");
    // The order text must differ from the original by now. If it did not, the old and the new
    // state would look the same and the test would prove nothing.
    return get(root / "Notes/.fablewick-order.json") != order;
  };
  auto change = [](const fs::path& root) {
    std::string reply = execute(root, custom_history("finishTrash", R"({"plan":)" +
                                                                        *get(root / ".fablewick-test-plan") + "}"));
    return reply.find(R"("ok":true,"receipt")") != std::string::npos;
  };
  crash_everywhere(seed, change, [&](const fs::path& root) {
    // The note must stay away and its neighbour must stay intact in both states, so either fault
    // is a mixture whatever the order file says.
    if (fs::exists(root / "Notes/Plan.md") || get(root / "Notes/b.md") != "Beta\n") return -1;
    const std::string now = get(root / "Notes/.fablewick-order.json").value_or("");
    // New means the original order text byte for byte. Old means that Plan.md is still listed; a
    // missing file or any other text gives -1.
    if (now == order) return 1;
    return now.find("Plan.md") != std::string::npos ? 0 : -1;
  });
}

}  // namespace
}  // namespace data

#endif
