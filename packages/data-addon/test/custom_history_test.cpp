// customHistory through execute: each change of the writer's notes answers a receipt that an
// undo takes back and a redo applies again while the folders are exactly as it recorded;
// removals leave as trash plans that finishTrash completes or, when the host failed, writes
// back. Every outcome is a value.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "custom_notes/custom_tree.h"
#include "documents_support.h"

namespace data {
namespace {

using test::nested;
using test::parse_json;
namespace fs = std::filesystem;

// Drives customHistory on a project with two notes and one empty folder. A test sends a mutation,
// takes the receipt or the trash plan out of the reply and hands it back as JSON text, the form in
// which a host would keep it; tree() before and after shows what really changed on disk.
class CustomHistory : public test::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
    put("Notes/a.md", "Alpha\n");
    put("Notes/b.md", "Beta\n");
    fs::create_directories(tmp_ / "Empty");
    // An opened project has had a publication: its recovery folder is part of the root.
    fs::create_directories(tmp_ / ".fablewick-recovery");
  }
  // Expects the outer reply to be ok and unwraps its value. Soft refusals sit inside that value,
  // so they pass here and are read with code(); a request refused by the decoder would fail here
  // and has to go through code_of instead.
  json::Value history(std::string_view operation, const std::string& input) {
    json::Value reply = source(nested("customHistory", operation, input));
    EXPECT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
    return reply.get("value") ? *reply.get("value") : json::Value();
  }
  json::Value mutate(const std::string& mutation) {
    return history("mutate", R"({"mutation":)" + mutation + R"(,"locale":"en"})");
  }
  json::Value replay(const json::Value& receipt, std::string_view direction) {
    return history("replay", R"({"receipt":)" + receipt.dump() + R"(,"direction":")" + std::string(direction) +
                                 R"(","locale":"en"})");
  }
  // An empty host_error leaves the member out of the request altogether, which stands for a host
  // that trashed the files without trouble.
  json::Value finish_trash(const json::Value& plan, std::string_view host_error = "") {
    return history("finishTrash", R"({"plan":)" + plan.dump() +
                                      (host_error.empty() ? "" : R"(,"hostError":")" + std::string(host_error) + "\"") +
                                      "}");
  }
  // The host's part of a trash plan: the listed files go.
  void trash(const json::Value& plan) {
    // fs::remove returns false for a path that is already gone, so a plan whose files were partly
    // removed by the test can still be passed here.
    for (const json::Value& p : *plan.get("trashPaths")->as_array()) fs::remove(*p.get("absolutePath")->as_string());
  }
  // Every file and folder under the project's custom folders, with file contents.
  std::string tree() {
    // One string per state, so that two states compare with EXPECT_EQ. With the files of SetUp it
    // begins "Empty/;Notes/;Notes/a.md=Alpha". The lines are sorted because directory iteration
    // has no fixed order.
    std::string out;
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      std::string rel = fs::relative(e.path(), tmp_.path()).string();
      // Keeps the project's own files and the recovery folder out of the comparison. The match is
      // on these name prefixes, so a test that creates a root folder under another name must add
      // it here, or its change goes unseen.
      if (!(rel.starts_with("Notes") || rel.starts_with("Empty") || rel.starts_with("Ideas"))) continue;
      lines.push_back(rel + (e.is_directory() ? "/" : "=" + get(rel)));
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) out += l + ";";
    return out;
  }
  // Gives the error code, with "+mutated" appended when the result says that something was
  // changed. A plain code in an expectation therefore also states that mutated was not true. A
  // reply without a code comes back whole, so the failed comparison prints it.
  static std::string code(const json::Value& reply) {
    const json::Value* result = reply.get("result");
    const json::Value* c = result ? result->get("errorCode") : nullptr;
    if (c == nullptr || c->as_string() == nullptr) return reply.dump();
    const json::Value* mutated = result->get("mutated");
    return *c->as_string() + (mutated && mutated->dump() == "true" ? "+mutated" : "");
  }
  // Doubles as the assertion that a step succeeded: callers that ignore the returned receipt still
  // get the checks on kind and ok.
  static json::Value receipt_of(const json::Value& reply) {
    EXPECT_EQ(reply.get("kind")->dump(), R"("result")") << reply.dump();
    const json::Value* result = reply.get("result");
    EXPECT_TRUE(result && result->get("ok")->dump() == "true") << reply.dump();
    return result && result->get("receipt") ? *result->get("receipt") : json::Value();
  }
};

TEST_F(CustomHistory, EachChangeIsUndoneAndRedone) {
  struct Case {
    std::string mutation, after;  // a file that shows the change
  };
  // The name " Ideas " must be trimmed, and "c.md" must become a folder despite its ending. The
  // deleted folder leaves nothing to search for, so its second field is empty and only the
  // comparison with the earlier tree applies.
  const std::vector<Case> cases = {
      {R"({"kind":"createFolder","name":" Ideas "})", "Ideas/"},
      {R"({"name":"c.md","kind":"createFolder","parentPath":"Notes"})", "Notes/c.md/"},
      {R"({"kind":"rename","path":"Notes/a.md","name":"First"})", "Notes/First.md=Alpha\n"},
      {R"({"kind":"reorder","path":"Notes","orderedFiles":["b.md","a.md"]})", "Notes/.fablewick-order.json="},
      {R"({"kind":"deleteFolder","path":"Empty"})", ""},
  };
  // The last step of each round is an undo, so each case starts from the tree that SetUp made and
  // none depends on the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutation);
    const std::string before = tree();
    json::Value receipt = receipt_of(mutate(c.mutation));
    ASSERT_TRUE(receipt.is_object());
    const std::string after = tree();
    EXPECT_NE(after, before);
    if (!c.after.empty()) {
      EXPECT_NE(after.find(c.after), std::string::npos) << after;
    }
    receipt_of(replay(receipt, "undo"));
    EXPECT_EQ(tree(), before);
    receipt_of(replay(receipt, "redo"));
    EXPECT_EQ(tree(), after);
    // The receipt is written back as it was received.
    receipt_of(replay(parse_json(receipt.dump()), "undo"));
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(CustomHistory, CreatedAndDeletedFilesGoThroughTheTrash) {
  const std::string before = tree();
  json::Value receipt = receipt_of(mutate(R"({"kind":"createFile","parentPath":"Notes","name":"Plan"})"));
  EXPECT_EQ(receipt.get("paths")->dump(), R"(["Notes/Plan.md"])");
  const std::string created = tree();
  // The text changes after the receipt was made. The undo still offers the trash and does not
  // answer a conflict, and the new text must survive in the receipt that finishTrash returns.
  put("Notes/Plan.md", "Written since.\n");

  // Undo asks for the trash, with the file's current text for a later redo.
  json::Value reply = replay(receipt, "undo");
  ASSERT_EQ(reply.get("kind")->dump(), R"("trash")") << reply.dump();
  json::Value plan = *reply.get("plan");
  EXPECT_EQ(plan.get("direction")->dump(), R"("undo")");
  // The plan only lists the files; removing them is left to the host, and finishTrash is called
  // once they are gone.
  trash(plan);
  json::Value done = finish_trash(plan);
  json::Value finished = receipt_of(done);
  EXPECT_EQ(done.get("result")->get("removedPaths")->dump(), R"(["Notes/Plan.md"])");
  EXPECT_EQ(tree(), before);
  EXPECT_EQ((*finished.get("sources")->as_array())[0].get("rawMarkdown")->dump(), R"("Written since.\n")");
  // Redo takes the finished receipt, not the first one: only the finished one carries the text
  // written after the creation.
  receipt_of(replay(finished, "redo"));
  EXPECT_EQ(get("Notes/Plan.md"), "Written since.\n");

  // deleteFiles: only the existing paths, each once; the host's failure writes them back.
  reply = mutate(R"({"kind":"deleteFiles","paths":["Notes/a.md","Notes/gone.md","Notes/a.md","Notes/b.md"]})");
  ASSERT_EQ(reply.get("kind")->dump(), R"("trash")") << reply.dump();
  plan = *reply.get("plan");
  EXPECT_EQ(plan.get("receipt")->get("paths")->dump(), R"(["Notes/a.md","Notes/b.md"])");
  // A direct deletion has no direction; "undo" above marked a plan that came from a replay.
  EXPECT_EQ(plan.get("direction")->dump(), "null");
  const std::string full = tree();
  // Only one of the two files is gone when the host reports its error, so writing back has to
  // restore a.md and cope with b.md still being there.
  fs::remove(tmp_ / "Notes/a.md");
  EXPECT_EQ(code(finish_trash(plan, "disk full")), "write_failed");
  EXPECT_EQ(tree(), full);
  // A listed file still there.
  EXPECT_EQ(code(finish_trash(plan)), "save_conflict");
  EXPECT_EQ(tree(), full);
  // A plan that does not fit its receipt.
  json::Value other = plan;
  (*other.as_object())["direction"] = json::Value("undo");
  // Both files are still on disk here, yet the answer is not save_conflict: the plan is checked
  // against its receipt before the files are looked at.
  EXPECT_EQ(code(finish_trash(other)), "project_file_damaged");
  // The earlier refusals did not use up the plan; once the files are gone the same plan completes.
  trash(plan);
  receipt_of(finish_trash(plan));
  EXPECT_FALSE(exists("Notes/a.md") || exists("Notes/b.md"));
}

TEST_F(CustomHistory, RefusalsAreAnsweredAsValues) {
  json::Value receipt = receipt_of(mutate(R"({"kind":"createFolder","parentPath":"Notes","name":"Sub"})"));
  put("Notes/intruder.md", "x");
  // The new file lies beside Sub, not in it. The undo is still refused, because the parent folder
  // is no longer as the receipt recorded it.
  EXPECT_EQ(code(replay(receipt, "undo")), "save_conflict");
  EXPECT_TRUE(exists("Notes/Sub"));

  struct Case {
    std::string mutation, code;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"deleteFiles","paths":["Notes/none.md","Notes/nor.md"]})", "not_found"},
      {R"({"kind":"createFolder","parentPath":"Notes","name":"a.md"})", "exists"},
      {R"({"kind":"createFile","parentPath":"","name":"x"})", "invalid"},
      {R"({"kind":"createFile","parentPath":"Notes","name":"  "})", "empty"},
      {R"({"kind":"rename","path":"Notes/Sub","name":"y"})", "project_file_damaged"},
      {R"({"kind":"createFolder","name":"chapters"})", "reserved"},
  };
  for (const Case& c : cases) EXPECT_EQ(code(mutate(c.mutation)), c.code) << c.mutation;
  EXPECT_EQ(code(history("mutate", R"({"mutation":{"kind":"createFolder","name":"Z"},"locale":"!"})")),
            "write_failed");
  // A reorder that changes nothing has nothing to undo.
  receipt_of(mutate(R"({"kind":"reorder","path":"Notes","orderedFiles":["b.md","a.md"]})"));
  // The call before wrote this very order, so the second one succeeds with a null receipt and
  // gives the host nothing to put on its undo stack.
  json::Value same = mutate(R"({"kind":"reorder","path":"Notes","orderedFiles":["b.md","a.md"]})");
  const json::Value* same_receipt = same.get("result") ? same.get("result")->get("receipt") : nullptr;
  EXPECT_TRUE(same_receipt && same_receipt->is_null()) << same.dump();

  // Requests of the wrong shape are refused by decoding, with the code on the outer reply: a
  // createFile without parentPath, a rename with a foreign member, a null direction, a receipt
  // list one element short, and a list in place of the input object.
  const std::vector<std::string> refused = {
      nested("customHistory", "mutate", R"({"mutation":{"kind":"createFile","name":"x"},"locale":"en"})"),
      nested("customHistory", "mutate", R"({"mutation":{"kind":"rename","path":"a","name":"b","paths":[]},"locale":"en"})"),
      nested("customHistory", "replay", R"({"receipt":["reorder",["Notes"],[],[],[],null],"direction":null,"locale":"en"})"),
      nested("customHistory", "replay", R"({"receipt":["reorder",["Notes"],[],[],[]],"direction":"undo","locale":"en"})"),
      nested("customHistory", "mutate", R"([{"kind":"createFolder","name":"x"},"en"])"),
  };
  for (const std::string& action : refused) EXPECT_EQ(code_of(action), "local_data_invalid_request") << action;
}

}  // namespace
}  // namespace data
