// Chapter evidence: which passages of the manuscript bear on a focus text. Three steps each
// fill what the earlier ones left open: chunks nearest to the host's query embedding, then
// chapters ranked by BM25 over their full-text rows (one best span each), then confirmed
// story facts of further chapters. The store is searched before the project's read
// transaction; nothing is written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "project/project_inputs.h"
#include "request/request.h"
#include "session/project_context.h"
#include "session/session_state.h"
#include "sqlite/sqlite.h"

namespace data::chapter_evidence {

using Query = project::ChapterEvidenceQuery;

inline constexpr auto kInputInvalid = error_codes::kChapterEvidenceInputInvalid;
// The store is never asked for more candidates than this.
inline constexpr uint64_t kMaxCandidates = 100;

struct Limits {
  uint64_t limit = 4;
  uint64_t per_chapter_limit = 2;
  double min_score = 0.5;
};
// Defaults 4, 2 and 0.5; a value that is not finite is refused. limit rounds down into
// 1..=12, perChapterLimit down to at least 1, minScore into 0..=1.
Result<Limits> validate_input(const Query& query);
// limit × perChapterLimit × 6 (saturating), at most kMaxCandidates.
uint64_t candidate_count(const Limits& limits);

// One block of the reply.
struct Evidence {
  std::string id;
  std::string doc_id;
  std::string title;
  std::string_view reason;  // "semantic", "keyword" or "timeline"
  std::string text;
  std::string source_hash;
  std::optional<uint64_t> ordinal;
  std::optional<double> similarity;
};
json::Value evidence_to_value(const Evidence& block);
// The chapter of a block: its docId up to the first "#".
std::string_view block_chapter(const Evidence& block);

using ChapterSet = std::unordered_set<std::string>;

// Chapters ranked by BM25 over title and body of their full-text rows; for each of the best
// `budget` chapters not left out, its best span.
Result<std::vector<Evidence>> keyword_evidence(sqlite::Connection& connection, std::string_view focus,
                                               const ChapterSet& left_out, uint64_t budget);
// Confirmed story facts (knowledge records aside) ranked by BM25; one block per chapter not
// left out, holding its three best facts, for the best `budget` chapters.
Result<std::vector<Evidence>> fact_evidence(sqlite::Connection& connection, std::string_view focus,
                                            const ChapterSet& left_out, uint64_t budget);

// What the semantic search brought: nothing (no search, or a soft failure), or its answer
// with the chapter versions embedded for the model.
struct Semantic {
  std::optional<json::Value> hits;
  std::map<std::string, std::string> versions;
};

// The steps on the project connection, in one read transaction.
Result<json::Value> query_chapter_evidence(ProjectContext& context, const Query& query,
                                           const Semantic& semantic, const std::optional<std::string>& vector_failure);

}  // namespace data::chapter_evidence

namespace data::project {

// The "chapterEvidence" operation: {"blocks", "coverage", "vectorFailure"?}.
Result<json::Value> run_chapter_evidence(SessionState& session, const request::DataScope& scope,
                                         const ChapterEvidenceQuery& query);

}  // namespace data::project
