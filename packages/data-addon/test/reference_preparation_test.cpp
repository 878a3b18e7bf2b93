// The referencePreparation operations through execute: the readiness of every work in locale
// order with a failing work reported in its place, the catalog counts, the filter of work ids,
// the input decoder's refusals and which failures end the request for an exclusive rerun.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "execute_reply_support.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "project_sql_support.h"
#include "publication_test_support.h"
#include "references/reference_usage.h"
#include "references/reference_preparation.h"
#include "session/session_state.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::put;
using namespace testing::replies;

constexpr const char* kA = "0f8fad5b-d9cb-469f-a165-70867728950a";
constexpr const char* kB = "0f8fad5b-d9cb-469f-a165-70867728950b";
constexpr const char* kC = "0f8fad5b-d9cb-469f-a165-70867728950c";

std::string work(const char* id, const char* title, int order) {
  return R"({"id":")" + std::string(id) + R"(","title":")" + title + R"(","createdAt":1,"order":)" +
         std::to_string(order) + "}";
}
std::string entry(int n, const char* status) {
  return R"({"fileName":")" + std::string(kA) + "/" + std::to_string(n) + R"(.md","title":"T)" + std::to_string(n) +
         R"(","id":"c)" + std::to_string(n) + R"(","order":)" + std::to_string(n) +
         R"(,"url":"https://example.com/)" + std::to_string(n) + R"(","status":")" + status + "\"}";
}
std::string catalog(const std::string& extra = "") {
  return R"({"sourceUrl":"https://example.com/book","downloadMode":"local","discoveryStatus":"complete",)"
         R"("createdAt":1,"updatedAt":2)" + extra + R"(,"chapters":[)" + entry(1, "downloaded") + "," +
         entry(2, "downloaded") + "," + entry(3, "failed") + "," + entry(4, "pending") + "]}";
}

class Preparation : public ::testing::Test {
 protected:
  testing::TempProject project;
  fs::path refs() const { return project.root / "references"; }
  std::string run(const std::string& op, const std::string& input) {
    return execute(project.root, testing::source_action("referencePreparation", op, input));
  }
  // A (first) has a catalog, B (second) a usage record that cannot be read, C (third) one
  // chapter and neither.
  void SetUp() override {
    install_modules();
    ASSERT_EQ(execute(project.root, R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    put(refs() / "Zeta/.reference-work.json", work(kA, "Zeta", 1));
    put(refs() / "Zeta/.reference-catalog.json", catalog());
    put(refs() / "Alpha/.reference-work.json", work(kB, "Alpha", 2));
    fs::create_directories(refs() / "Alpha/.reference-usage.json");
    put(refs() / "Mid/.reference-work.json", work(kC, "Mid", 3));
    put(refs() / "Mid/a.md", "abc");
  }
  std::string ids_of(const json::Value& works) {
    std::string out;
    for (const json::Value& w : *works.as_array()) out += *w.get("sourceWorkId")->as_string() + " ";
    return out;
  }
};

TEST_F(Preparation, VectorGateReportsEveryWorkInOrderWithAFailingWorkInItsPlace) {
  json::Value reply = value_of(run("vectorGate", R"({"locale":"en"})"));
  const json::Value& works = *reply.get("works");
  ASSERT_EQ(ids_of(works), std::string(kA) + " " + kB + " " + kC + " ");
  const json::Value& a = (*works.as_array())[0];
  EXPECT_EQ(a.get("catalog")->dump(),
            R"({"state":"ok","counts":{"total":4,"downloaded":2,"failed":1,"downloadEnded":false}})");
  ASSERT_NE(a.get("preparation"), nullptr);
  EXPECT_TRUE(a.get("preparation")->is_object());
  // The failing work carries its id and code only; the works after it still follow.
  const json::Value& b = (*works.as_array())[1];
  ASSERT_EQ(b.as_object()->size(), 2u) << b.dump();
  EXPECT_FALSE(b.get("errorCode")->as_string()->empty());
  const json::Value& c = (*works.as_array())[2];
  EXPECT_EQ(c.get("catalog")->dump(), R"({"state":"missing"})");
  const json::Value* source = c.get("source");
  ASSERT_TRUE(source && source->is_object()) << c.dump();
  EXPECT_NE(source->get("sourceHash"), nullptr);
  EXPECT_NE(source->get("chapterHashes"), nullptr);
  EXPECT_EQ(source->get("contentHashes"), nullptr);
  EXPECT_EQ(source->get("chapters")->as_array()->size(), 1u);
  EXPECT_TRUE(fs::exists(refs() / "Mid/.reference-source-cache.json"));

  put(refs() / "Zeta/.reference-catalog.json", catalog(R"(,"downloadEndedAt":5)"));
  reply = value_of(run("vectorGate", R"({"locale":"en"})"));
  EXPECT_EQ((*reply.get("works")->as_array())[0].get("catalog")->get("counts")->get("downloadEnded")->dump(), "true");
}

TEST_F(Preparation, VectorGateTakesOnlyTheListedWorksAndWorkIdsListsAll) {
  struct Case {
    std::string filter;
    std::string ids;
  };
  const std::string all = std::string(kA) + " " + kB + " " + kC + " ";
  const Case cases[] = {
      {"", all},
      {R"(,"sourceWorkIds":null)", all},
      {R"(,"sourceWorkIds":[])", ""},
      {R"(,"sourceWorkIds":[")" + std::string(kC) + R"(","0f8fad5b-d9cb-469f-a165-708677289500"])", std::string(kC) + " "},
  };
  for (const Case& c : cases) {
    std::string reply = run("vectorGate", R"({"locale":"en")" + c.filter + "}");
    EXPECT_EQ(ids_of(*value_of(reply).get("works")), c.ids) << c.filter << " " << reply;
  }
  EXPECT_EQ(value_of(run("workIds", R"({"locale":"en"})")).dump(),
            R"({"sourceWorkIds":[")" + std::string(kA) + R"(",")" + kB + R"(",")" + kC + R"("]})");
}

TEST_F(Preparation, RefusesBadInput) {
  struct Case {
    const char* op;
    std::string input;
    const char* code;
    const char* message;  // in the reply, when not empty
  };
  const Case cases[] = {
      {"vectorGate", R"({"locale":"en","sourceWorkIds":["nope"]})", "local_data_invalid_request", ""},
      {"vectorGate", R"({"locale":"en","sourceWorkIds":[")" + std::string(kA) + R"(",""]})",
       "local_data_invalid_request", ""},
      {"vectorGate", R"({"locale":"en","extra":1})", "local_data_invalid_request", "unknown field `extra`"},
      {"vectorGate", R"({"locale":"en","locale":"fr"})", "local_data_invalid_request", "locale"},
      {"vectorGate", R"({"sourceWorkIds":[]})", "local_data_invalid_request", "locale"},
      {"workIds", R"(["en"])", "local_data_invalid_request", "struct WorkIds"},
      {"status", R"({"sourceWorkId":"x"})", "local_data_invalid_request", "locale"},
      {"evidenceSource", R"({"sourceWorkId":"x","locale":"en","fileNames":"a"})", "local_data_invalid_request", ""},
      {"status", R"({"sourceWorkId":"nope","locale":"en"})", "local_data_invalid_request", ""},
      {"evidenceSource", R"({"sourceWorkId":"nope","fileNames":[],"locale":"en"})", "local_data_invalid_request", ""},
  };
  for (const Case& c : cases) {
    std::string reply = run(c.op, c.input);
    EXPECT_EQ(code_of(reply), c.code) << c.op << " " << c.input << " " << reply;
    if (*c.message) {
      EXPECT_NE(reply.find(c.message), std::string::npos) << c.op << " " << c.input << " " << reply;
    }
  }
}

TEST_F(Preparation, StatusTellsWhetherTheCleanedChaptersAreStillTheSame) {
  auto status = [&] { return value_of(run("status", R"({"sourceWorkId":")" + std::string(kC) + R"(","locale":"en"})")); };
  json::Value before = status();
  EXPECT_EQ(before.get("cleaned")->dump(), "false");
  EXPECT_EQ(before.get("chapterCount")->dump(), "1");
  EXPECT_EQ(before.get("breakdownComplete")->dump(), "false");
  EXPECT_EQ(before.get("catalog")->dump(), R"({"state":"missing"})");
  ASSERT_NE(before.get("modelCalls"), nullptr);
  // Cleaning records the chapter hashes of the summary it cleaned.
  json::Value gate = value_of(run("vectorGate", R"({"locale":"en","sourceWorkIds":[")" + std::string(kC) + "\"]}"));
  const json::Value& source = *(*gate.get("works")->as_array())[0].get("source");
  json::Value receipt(json::Object{{"status", json::Value("cleaned")},
                                   {"sourceHash", *source.get("sourceHash")},
                                   {"chapterHashes", *source.get("chapterHashes")},
                                   {"updatedAt", json::Value(5u)}});
  ASSERT_TRUE(reference_usage::write_cleaning_receipt(project.root.string(), kC, receipt).value_or(false));
  EXPECT_EQ(status().get("cleaned")->dump(), "true");
  put(refs() / "Mid/a.md", "abd");
  EXPECT_EQ(status().get("cleaned")->dump(), "false");
  // An id of no work: the first failing read answers.
  EXPECT_NE(code_of(run("status", R"({"sourceWorkId":"0f8fad5b-d9cb-469f-a165-708677289500","locale":"en"})")), "");
}

TEST_F(Preparation, EvidenceSourceAddsTheSplitOfEachChapter) {
  put(refs() / "Mid/a.md", "Alice ran home. Bob followed her.\n\nThey ate.");
  json::Value source = value_of(run("evidenceSource", R"({"sourceWorkId":")" + std::string(kC) + R"(","fileNames":[")" +
                                                          std::string(kC) + R"(/a.md"],"locale":"en"})"));
  const json::Value* chapters = source.get("prepared") ? source.get("prepared")->get("chapters") : nullptr;
  ASSERT_TRUE(chapters && chapters->as_array() && chapters->as_array()->size() == 1) << source.dump();
  const json::Value& chapter = (*chapters->as_array())[0];
  ASSERT_NE(chapter.get("spans"), nullptr);
  EXPECT_FALSE(chapter.get("spans")->as_array()->empty());
  EXPECT_EQ(chapter.get("windowIds")->as_array()->size(), chapter.get("windows")->as_array()->size());
  EXPECT_EQ(chapter.get("cacheHit"), nullptr);
  EXPECT_EQ(testing::sql_number(project.root, "SELECT count(*) FROM reference_candidate_chapter_spans"), 1);
}

// A chapter longer than the identity source takes is cut; its split is answered from the cut
// text and never stored, so the cache never holds a split of a text that is not the chapter.
TEST_F(Preparation, EvidenceSourceOfATruncatedChapterBypassesTheSpansCache) {
  const size_t limit = 64'000'000;
  std::string text;
  text.reserve(limit + 64);
  // Paragraphs of about 200 tokens: few enough spans and windows that a stored split would fit
  // the cache's row.
  for (size_t n = 0; text.size() <= limit; ++n)
    text += n % 20 == 19 ? "The rain kept falling on the quiet harbour town.\n\n"
                       : "The rain kept falling on the quiet harbour town. ";
  text.resize(limit + 1);
  put(refs() / "Mid/a.md", text);
  text = {};
  json::Value source = value_of(run("evidenceSource", R"({"sourceWorkId":")" + std::string(kC) + R"(","fileNames":[")" +
                                                          std::string(kC) + R"(/a.md"],"locale":"en"})"));
  const json::Value* chapters = source.get("prepared") ? source.get("prepared")->get("chapters") : nullptr;
  ASSERT_TRUE(chapters && chapters->as_array() && chapters->as_array()->size() == 1);
  const json::Value& chapter = (*chapters->as_array())[0];
  ASSERT_NE(chapter.get("contentTruncated"), nullptr);
  EXPECT_EQ(chapter.get("contentTruncated")->dump(), "true");
  EXPECT_EQ(chapter.get("content")->as_string()->size(), limit);
  ASSERT_NE(chapter.get("spans"), nullptr);
  const json::Array& spans = *chapter.get("spans")->as_array();
  ASSERT_FALSE(spans.empty());
  EXPECT_LE(spans.back().get("charEnd")->as_u64().value_or(limit + 1), limit);
  EXPECT_EQ(chapter.get("windowIds")->as_array()->size(), chapter.get("windows")->as_array()->size());
  EXPECT_EQ(testing::sql_number(project.root, "SELECT count(*) FROM reference_candidate_chapter_spans"), 0);
}

TEST(PreparationRetry, OnlySharedReadRefusalsAndReadOnlyResultsAskForAnExclusiveRun) {
  auto with_code = [](const char* code, json::Value sqlite) {
    json::Object details;
    details.insert("sqliteCode", std::move(sqlite));
    return DataError(code, std::nullopt, json::Value(std::move(details)));
  };
  struct Case {
    DataError error;
    bool retry;
  };
  const Case cases[] = {
      {DataError("local_data_shared_read_write_refused"), true},
      {with_code("local_data_sqlite_failed", json::Value(8)), true},
      {with_code("local_data_sqlite_failed", json::Value(8 + 4 * 256)), true},
      {with_code("local_data_sqlite_failed", json::Value(5)), false},
      {with_code("local_data_sqlite_failed", json::Value(8.0 + 0.5)), false},
      {with_code("local_data_sqlite_failed", json::Value(uint64_t{18446744073709551368ull})), false},
      {with_code("local_data_sqlite_failed", json::Value("8")), false},
      {DataError("project_file_too_large"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_shared_read_retryable(c.error), c.retry) << c.error.error_code;
}

}  // namespace
}  // namespace data

#endif
