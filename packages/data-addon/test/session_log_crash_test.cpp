// Crash safety of the writes on session logs, each killed with SIGKILL at every failpoint hit:
// a turn's transcript rewrite, the deletion of sessions with their logs, and the recovery that
// finishes interrupted deletions when the project opens. After the next opening every session
// reads back whole, entirely old or entirely new, with no pending deletion left.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "project_seed_support.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::crash_everywhere;
using crash_harness::execute;

constexpr std::string_view kRequestA = "5e1a7c52-32b7-4e0e-9e4b-0f6d2b0f7a11";
constexpr std::string_view kRequestB = "6f2b8d63-43c8-4f1f-8f5c-1a7e3c1f8b22";
constexpr std::string_view kRequestC = "7a3c9e74-54d9-4a2a-9a6d-2b8f4d2a9c33";

fs::path logs_of(const fs::path& root) { return root / ".fablewick-workspace/sessions/agent"; }

std::optional<json::Value> value_of(const std::string& reply) {
  auto parsed = json::parse(reply);
  if (!parsed || !parsed->get("ok") || parsed->get("ok")->dump() != "true") return std::nullopt;
  return *parsed->get("value");
}

std::optional<json::Value> session(const fs::path& root, std::string_view operation, const std::string& input) {
  return value_of(execute(root, R"({"operation":"session","action":{"operation":")" + std::string(operation) +
                                    R"(","input":)" + input + "}}"));
}

// The ids of the sessions, oldest first (the list is newest first).
std::vector<std::string> session_ids(const fs::path& root) {
  std::vector<std::string> ids;
  auto list = session(root, "list", "null");
  if (!list || !list->is_array()) return {"?"};
  for (const json::Value& row : *list->as_array()) ids.insert(ids.begin(), *row.get("id")->as_string());
  return ids;
}

std::string checkpoint(const std::string& s, std::string_view request, const std::string& word, int entries) {
  std::string changes;
  for (int i = 0; i < entries; ++i) {
    if (i) changes += ",";
    changes += R"({"position":)" + std::to_string(i) + R"(,"entry":{"kind":"assistant","text":")" + word +
               std::to_string(i) + R"("}})";
  }
  return R"({"sessionId":")" + s + R"(","requestId":")" + std::string(request) +
         R"(","startInput":{"prompt":"p"},"sdkState":"{}","runtimeState":{"step":1},"transcript":{"length":)" +
         std::to_string(entries) + R"(,"changes":[)" + changes + R"(]},"modelCalls":1,"toolCalls":0,"now":30})";
}

// A session with one running turn whose transcript holds "old0", "old1"; the lease released.
std::optional<std::string> session_with_turn(const fs::path& root, std::string_view request) {
  auto created = session(root, "create", R"({"title":"t","referenceMode":"automatic","referenceWorkIds":[],"now":10})");
  if (!created) return std::nullopt;
  const std::string s = *created->get("row")->get("id")->as_string();
  if (!session(root, "turnBegin", R"({"sessionId":")" + s + R"(","requestId":")" + std::string(request) +
                                      R"(","body":{"prompt":"p"},"expectedPaused":{"logBytes":0,"turns":[]},"now":20})"))
    return std::nullopt;
  if (!session(root, "turnCheckpoint", checkpoint(s, request, "old", 2))) return std::nullopt;
  if (!session(root, "runRelease", R"({"sessionId":")" + s + R"("})")) return std::nullopt;
  return s;
}

bool open_project(const fs::path& root) {
  install_modules();
  return crash_harness::create_project(root);
}

// The texts of the newest turn's transcript, or none when the session does not read back.
std::optional<std::string> transcript_of(const fs::path& root, const std::string& s) {
  auto read = session(root, "read", R"({"sessionId":")" + s + R"(","captureGuard":true,"now":40})");
  if (!read || !read->get("turns") || read->get("turns")->as_array()->empty()) return std::nullopt;
  std::string out;
  for (const json::Value& entry : *read->get("turns")->as_array()->back().get("transcript")->as_array()) {
    out += *entry.get("text")->as_string() + " ";
  }
  return out;
}

bool no_pending_deletions(const fs::path& root) {
  if (!fs::exists(logs_of(root))) return true;
  for (const auto& entry : fs::directory_iterator(logs_of(root))) {
    if (entry.path().filename().string().ends_with(".jsonl.deleting")) return false;
  }
  return true;
}

TEST(SessionLogCrash, ATranscriptRewriteIsOldOrNewAfterAKillAtEveryStep) {
  auto seed = [](const fs::path& root) { return open_project(root) && session_with_turn(root, kRequestA).has_value(); };
  auto change = [](const fs::path& root) {
    const std::vector<std::string> ids = session_ids(root);
    return ids.size() == 1 && session(root, "turnCheckpoint", checkpoint(ids[0], kRequestA, "new", 3)).has_value();
  };
  auto classify = [](const fs::path& root) {
    const std::vector<std::string> ids = session_ids(root);
    if (ids.size() != 1) return -1;
    auto transcript = transcript_of(root, ids[0]);
    if (transcript == "old0 old1 ") return 0;
    if (transcript == "new0 new1 new2 ") return 1;
    return -1;
  };
  crash_everywhere(seed, change, classify);
}

// Two sessions with logs deleted in one request: after the next opening both are there and
// read back, or both are gone with their logs.
TEST(SessionLogCrash, ADeletionIsOldOrNewAfterAKillAtEveryStep) {
  auto seed = [](const fs::path& root) {
    return open_project(root) && session_with_turn(root, kRequestA) && session_with_turn(root, kRequestB);
  };
  auto change = [](const fs::path& root) {
    const std::vector<std::string> ids = session_ids(root);
    return ids.size() == 2 && session(root, "deleteMany", R"({"sessionIds":[")" + ids[0] + R"(",")" + ids[1] + R"("]})");
  };
  auto classify = [](const fs::path& root) {
    if (!no_pending_deletions(root)) return -1;
    const std::vector<std::string> ids = session_ids(root);
    if (ids.empty()) return fs::is_empty(logs_of(root)) ? 1 : -1;
    if (ids.size() != 2) return -1;
    for (const std::string& s : ids) {
      if (transcript_of(root, s) != "old0 old1 ") return -1;
    }
    return 0;
  };
  crash_everywhere(seed, change, classify);
}

// The opening that finishes three interrupted deletions, two never committed (their logs go
// back) and one committed (its pending file goes), killed at every step: the next opening
// finishes what is left.
TEST(SessionLogCrash, TheRecoveryOfInterruptedDeletionsFinishesAfterAKillAtEveryStep) {
  auto seed = [](const fs::path& root) {
    if (!open_project(root)) return false;
    auto kept = session_with_turn(root, kRequestA);
    auto also_kept = session_with_turn(root, kRequestB);
    auto gone = session_with_turn(root, kRequestC);
    if (!kept || !also_kept || !gone) return false;
    const fs::path logs = logs_of(root);
    const auto gone_bytes = testing::get(logs / (*gone + ".jsonl"));
    if (!gone_bytes || !session(root, "deleteMany", R"({"sessionIds":[")" + *gone + R"("]})")) return false;
    testing::put(logs / (*gone + ".jsonl.deleting"), *gone_bytes);
    for (const std::string& s : {*kept, *also_kept}) fs::rename(logs / (s + ".jsonl"), logs / (s + ".jsonl.deleting"));
    return true;
  };
  auto change = [](const fs::path& root) { return open_project(root); };
  // Looked at on disk only: any request would open the project and finish the recovery.
  auto classify = [](const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs_of(root))) names.push_back(entry.path().filename().string());
    if (names.size() == 3 && std::all_of(names.begin(), names.end(), [](const std::string& n) {
          return n.ends_with(".jsonl.deleting");
        })) {
      return 0;
    }
    // The logs that went back read whole.
    std::vector<std::string> ids = session_ids(root);
    std::vector<std::string> expected;
    for (const std::string& id : ids) expected.push_back(id + ".jsonl");
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    if (ids.size() != 2 || names != expected) return -1;
    for (const std::string& id : ids) {
      if (transcript_of(root, id) != "old0 old1 ") return -1;
    }
    return 1;
  };
  crash_everywhere(seed, change, classify);
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
