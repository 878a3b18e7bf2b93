// evidenceRetrieve: the input is checked whole before anything is opened; the store search
// runs before the read transaction, so every database read of the ranking and of the blocks
// sees one snapshot; nothing is written.
#include "project/evidence.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>

#include "base/data_error.h"
#include "models/models.h"
#include "project/project_dispatch.h"
#include "project/project_vector_context.h"
#include "session/project_context.h"
#include "vector_store/record.h"

namespace data::evidence {
namespace {

constexpr std::string_view kEvidenceSourceKind = "novel.evidence";

DataError input_invalid() { return DataError(std::string(kQueryInputInvalid)); }

// The search the input asks for, none without a query embedding.
Result<std::optional<vector::SearchInput>> checked_search(const Query& query, uint64_t limit) {
  // Without an embedding there is nothing to search for, so a vector scope is an error; a model
  // name alone is allowed and is checked later against the project.
  if (!query.query_embedding) {
    if (query.vector_scope) return fail(input_invalid());
    return std::optional<vector::SearchInput>();
  }
  const std::vector<double>& values = *query.query_embedding;
  if (!query.embedding_model || !query.vector_scope) return fail(input_invalid());
  const auto* vectors = std::get_if<request::DataScope::Vectors>(&query.vector_scope->value);
  if (vectors == nullptr || !vectors->embedding || values.empty()) return fail(input_invalid());
  // The scope has to name the same model and the same length as the vector: 768 values against a
  // dim of 1024 fail here, before the search is opened.
  if (vectors->embedding->model != *query.embedding_model || vectors->embedding->dim != values.size())
    return fail(input_invalid());
  // Run only for its check; the converted vector is dropped and the search keeps the doubles.
  TRY(vector_store::embedding_from_f64(values, values.size(), "query"));
  vector::SearchInput search;
  search.vector = values;
  // Asks for more hits than blocks wanted, because merge keeps one candidate per document: a limit
  // of 12 asks for 96, and from 13 on the cap of 100 applies.
  search.limit = std::min<uint64_t>(limit * 8, 100);
  search.offset = 0;
  vector_store::Filter filter;
  filter.source_kinds = std::vector<std::string>{std::string(kEvidenceSourceKind)};
  filter.embedding_models = std::vector<std::string>{*query.embedding_model};
  search.filter = std::move(filter);
  return std::optional<vector::SearchInput>(std::move(search));
}

Result<Collator> query_collator(std::string_view locale) {
  auto collator = locale_collator(locale);
  if (collator) return std::move(*collator);
  // Only a collator failure is put down to the caller's locale, with its message kept; other
  // errors pass through unchanged.
  DataError error = std::move(collator).error();
  if (error.error_code == error_codes::kCollatorFailed)
    return fail(DataError::with_message(error_codes::kLocaleInvalid, error.message.value_or("")));
  return fail(std::move(error));
}

// Tokens and weights of the keyword path, for choosing a block.
struct BlockTerms {
  // Borrowed from the KeywordRanking in retrieve_evidence, which has to outlive them; both stay
  // null when the ranking was semantic.
  const std::vector<std::string>* tokens = nullptr;
  const std::vector<double>* weights = nullptr;
};

// Picks one block of the candidate's document and wraps it with its anchor. An ordinal on the
// candidate decides; without one the keyword terms do; without either it is block 0. The
// candidate's key has to be in rows, because at throws on a missing key.
Result<json::Value> next_block(sqlite::Connection& db, const std::map<evidence_index::RowKey, const EvidenceIndexRow*>& rows,
                               const BlockTerms& terms, const EvidenceCandidate& candidate) {
  const EvidenceIndexRow& row = *rows.at({candidate.section, candidate.doc_id});
  const std::vector<std::string> blocks = TRY(evidence_index::load_cache_sources(db, row));
  uint64_t chosen = 0;
  if (candidate.ordinal) {
    chosen = *candidate.ordinal;
  } else if (terms.tokens && terms.weights) {
    const size_t used = std::min(terms.tokens->size(), terms.weights->size());
    double best = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
      const std::vector<uint32_t> tf = term_frequencies(blocks[b], *terms.tokens);
      double score = 0;
      // Repeats count for less and less: with weight 2, one occurrence adds 2 and three add 2 * (1
      // + ln 3), about 4.2. The tf test keeps log away from zero.
      for (size_t i = 0; i < used; ++i)
        if (tf[i] > 0) score += (*terms.weights)[i] * (1 + std::log(static_cast<double>(tf[i])));
      if (b == 0 || score > best) {  // the first of equal best blocks stays
        best = score;
        chosen = b;
      }
    }
  }
  // An ordinal past the end falls back to the last block: 7 with 3 blocks becomes 2.
  chosen = std::min<uint64_t>(chosen, blocks.size() - 1);
  const std::string_view freshness =
      TRY(evidence_index::source_freshness(db, candidate.section, candidate.doc_id, candidate.source_hash));

  json::Object anchor;
  anchor.insert("section", json::Value(candidate.section));
  anchor.insert("docId", json::Value(candidate.doc_id));
  anchor.insert("sourceHash", json::Value(candidate.source_hash));
  anchor.insert("freshness", json::Value(freshness));
  json::Object block;
  block.insert("id", json::Value(candidate.section + ":" + candidate.doc_id));
  block.insert("section", json::Value(candidate.section));
  block.insert("docId", json::Value(candidate.doc_id));
  block.insert("title", json::Value(candidate.title));
  block.insert("reason", json::Value(candidate.reason));
  block.insert("text", json::Value(blocks[chosen]));
  block.insert("sourceHash", json::Value(candidate.source_hash));
  block.insert("ordinal", json::Value(chosen));
  block.insert("anchor", json::Value(std::move(anchor)));
  block.insert("isStale", json::Value(freshness == "stale" || freshness == "missing_source"));
  if (candidate.similarity) block.insert("similarity", json::Value(*candidate.similarity));
  return json::Value(std::move(block));
}

// Linked entities first, then the other kind; a later candidate of a key replaces the kept
// one only with a strictly higher score, and the ordinal and similarity of either survive.
std::vector<EvidenceCandidate> merge(std::vector<EvidenceCandidate> candidates) {
  // index holds positions in merged, not pointers, because push_back may move the elements. The
  // result keeps the order in which keys first appear.
  std::map<evidence_index::RowKey, size_t> index;
  std::vector<EvidenceCandidate> merged;
  for (EvidenceCandidate& candidate : candidates) {
    auto [at, inserted] = index.try_emplace({candidate.section, candidate.doc_id}, merged.size());
    if (inserted) {
      merged.push_back(std::move(candidate));
      continue;
    }
    EvidenceCandidate& kept = merged[at->second];
    // Both are saved before the move replaces kept. A linked candidate with score 5 and no
    // ordinal, met by a semantic one with score 3 and ordinal 2, keeps its own reason and score
    // but takes ordinal 2.
    std::optional<uint64_t> ordinal = kept.ordinal ? kept.ordinal : candidate.ordinal;
    std::optional<double> similarity = kept.similarity ? kept.similarity : candidate.similarity;
    if (candidate.score > kept.score) kept = std::move(candidate);
    kept.ordinal = ordinal;
    kept.similarity = similarity;
  }
  return merged;
}

}  // namespace

bool candidate_before(const Collator& collator, const EvidenceCandidate& a, const EvidenceCandidate& b) {
  // Higher score first: the arguments are swapped, so 3 sorts before 2. strong_order ranks every
  // double, NaN included, which keeps the order valid for the sort.
  if (auto c = std::strong_order(b.score, a.score); c != 0) return c < 0;
  return collator.less(a.section + a.doc_id, b.section + b.doc_id);
}

Result<json::Value> retrieve_evidence(SessionState& session, const request::DataScope& scope,
                                      const ScopePaths& paths, const Query& query) {
  const double limit_value = query.limit.value_or(12.0);
  if (!std::isfinite(limit_value)) return fail(input_invalid());
  TRY(evidence_index::normalize_evidence_sections(query.sections));
  // The value is known to be finite here, so the cast is defined: 7.9 gives 7, 0.4 gives 1 and 50
  // gives 30.
  const uint64_t limit = static_cast<uint64_t>(std::clamp(std::floor(limit_value), 1.0, 30.0));
  if (query.min_score && !std::isfinite(*query.min_score)) return fail(input_invalid());
  std::optional<vector::SearchInput> search = TRY(checked_search(query, limit));

  project::VectorSearchAnswer semantic;
  if (search) semantic = TRY(project::open_project_vector_context(session, scope, *query.vector_scope, std::move(*search)));

  ProjectContext* context = TRY(open_project_context(session, scope, paths, false));
  const Collator collator = TRY(query_collator(query.locale));
  sqlite::Connection& db = context->connection;
  json::Value blocks = TRY(project::in_transaction(*context, [&]() -> Result<project::Outcome> {
    if (query.embedding_model) TRY(models::ensure_project_embedding_model(db, *query.embedding_model));
    const std::vector<EvidenceIndexRow> rows = TRY(evidence_index::load_evidence_index(db));
    std::vector<EvidenceCandidate> candidates = TRY(match_linked_entities(query, rows));
    // Declared outside the branch because terms points into it until the last block is built.
    KeywordRanking keyword;
    BlockTerms terms;
    // Tests whether there is an answer, not whether it has hits: an empty answer still skips the
    // keyword ranking, while no search or no answer uses it.
    if (semantic.hits) {
      for (EvidenceCandidate& c : TRY(rank_semantic_candidates(query, rows, *semantic.hits)))
        candidates.push_back(std::move(c));
    } else {
      keyword = TRY(rank_keyword_candidates(query, rows));
      for (EvidenceCandidate& c : keyword.candidates) candidates.push_back(std::move(c));
      terms = BlockTerms{&keyword.tokens, &keyword.weights};
    }
    std::vector<EvidenceCandidate> merged = merge(std::move(candidates));
    std::stable_sort(merged.begin(), merged.end(),
                     [&](const EvidenceCandidate& a, const EvidenceCandidate& b) { return candidate_before(collator, a, b); });
    // Cut before the blocks are built, so cached texts are loaded for at most 30 documents.
    if (merged.size() > limit) merged.resize(limit);
    const auto by_key = evidence_index::index_by_key(rows);
    json::Array out;
    out.reserve(merged.size());
    for (const EvidenceCandidate& candidate : merged) out.push_back(TRY(next_block(db, by_key, terms, candidate)));
    return project::Outcome{json::Value(std::move(out)), true};
  }));

  json::Object reply;
  reply.insert("blocks", std::move(blocks));
  // A failure reported in the search answer does not fail the call; its code goes next to the
  // blocks.
  if (semantic.failure_code) {
    json::Object failure;
    failure.insert("errorCode", json::Value(*semantic.failure_code));
    reply.insert("vectorFailure", json::Value(std::move(failure)));
  }
  return json::Value(std::move(reply));
}

}  // namespace data::evidence
