// The chapterEvidence query in its three steps (nearest chunks of the host's embedding, BM25
// over the chapters' full-text rows, confirmed facts of further chapters), the store searched
// before the project's read transaction. Writes nothing.
#include "project/chapter_evidence.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <functional>
#include <limits>

#include <sqlite3.h>

#include "base/utf8.h"
#include "file_mutation/write.h"
#include "formats/text.h"
#include "models/models.h"
#include "project/chapter_chunks.h"
#include "project/chapter_sync.h"
#include "project/evidence.h"
#include "project/project_vector_context.h"
#include "session/project_context.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"
#include "vector_store/record.h"
#include "vector_store/thread_pool.h"

namespace data::chapter_evidence {
namespace {

// The plural form is written into replies and block ids, while the singular below selects rows by
// column c0 of the full-text table, so the two are not interchangeable.
constexpr std::string_view kSection = "chapters";
constexpr std::string_view kFullTextSection = "chapter";
constexpr size_t kFactsPerBlock = 3;

DataError input_invalid() { return DataError(std::string(kInputInvalid)); }

size_t code_points(std::string_view text) { return utf8::scalar_count(text); }

// Four text columns of the current row; a column that is not text fails as SQLite does.
using Row4 = std::array<std::string, 4>;
// An empty optional marks the end of the rows. The statement stays on the row just read, so a
// caller may still fetch further columns of it, as keyword_evidence does with columns 4 and 5.
Result<std::optional<Row4>> next_text_row4(sqlite::Statement& query) {
  if (!TRY(query.step())) return std::optional<Row4>();
  Row4 row;
  for (int i = 0; i < 4; ++i) row[static_cast<size_t>(i)] = TRY(query.column_text(i));
  return std::optional<Row4>(std::move(row));
}

// BM25 weights of one query over a set of scored texts: every text counted once, the texts
// of left-out chapters included.
struct Bm25 {
  // Rows are numbered as the caller numbered its texts and tokens as in the query's token list;
  // idf uses the same token order, which lets score() walk both by one index.
  std::vector<std::vector<uint32_t>> tf;  // per text
  std::vector<double> length;             // per text, in code points
  std::vector<double> idf;                // per token
  double avgdl = 1.0;

  double score(size_t row) const {
    double total = 0;
    for (size_t i = 0; i < idf.size(); ++i) {
      const double f = tf[row][i];
      if (f <= 0) continue;
      // A token found once in a text of average length gives 1 * 2.2 / (1 + 1.2) = 1, so exactly
      // its idf. Three hits give 6.6 / 4.2, about 1.57, so repeats count for less and less. In a
      // text of twice the average length one hit gives 2.2 / 3.1, about 0.71.
      total += idf[i] * f * 2.2 / (f + 1.2 * (0.75 * length[row] / avgdl + 0.25));
    }
    return total;
  }
};

// The weights over texts given as the parts each is made of (title and body of a chapter, the
// text of a fact). Tokens are words, so none spans the line feed between two parts: counting
// each part on its own counts the joined text. The texts are counted on the search threads,
// in blocks, each text on its own; the sums are taken afterwards in text order.
Bm25 weigh(const evidence::TermCounter& counter, size_t tokens, size_t texts,
           const std::function<void(size_t, std::vector<std::string_view>&)>& parts_of) {
  constexpr size_t kBlock = 16;
  Bm25 out;
  // Both tables get their full size before the threads start. Each row belongs to one block, so
  // the workers write to separate elements and nothing is reallocated under them.
  out.tf.assign(texts, std::vector<uint32_t>(tokens, 0));
  out.length.assign(texts, 0.0);
  // The block count rounds up: 33 texts make 3 blocks, the last holding row 32 alone. parts_of is
  // called from several threads at once, so it may only read what it shares.
  vector_store::pool::parallel_for((texts + kBlock - 1) / kBlock, [&](size_t block) {
    std::vector<std::string_view> parts;
    for (size_t r = block * kBlock; r < std::min(texts, (block + 1) * kBlock); ++r) {
      parts.clear();
      parts_of(r, parts);
      for (std::string_view part : parts) {
        // Counting runs on lower-cased text, whereas the length is taken from the part as stored.
        // The line feed between parts is not counted in the length.
        const std::vector<uint32_t> counted = counter.count(text::lower_case(part));
        for (size_t i = 0; i < tokens; ++i) out.tf[r][i] += counted[i];
        out.length[r] += static_cast<double>(code_points(part));
      }
    }
  });
  std::vector<double> df(tokens, 0.0);
  double total_length = 0;
  for (size_t r = 0; r < texts; ++r) {
    // A text adds at most 1 per token, however often the token occurs in it.
    for (size_t i = 0; i < tokens; ++i) df[i] += out.tf[r][i] > 0 ? 1 : 0;
    total_length += out.length[r];
  }
  const double n = static_cast<double>(texts);
  out.idf.resize(tokens);
  // The 1.0 inside the logarithm keeps every weight above zero. Of 10 texts, a token in one gives
  // ln(9.5 / 1.5 + 1), about 1.99, and a token in all ten still gives ln(0.5 / 10.5 + 1), about
  // 0.05. rank() relies on this: a text holding any token scores above 0 and is kept.
  for (size_t i = 0; i < tokens; ++i) out.idf[i] = std::log((n - df[i] + 0.5) / (df[i] + 0.5) + 1.0);
  // The floor of 1 keeps score() from dividing by zero when there are no texts or all of them are
  // empty.
  out.avgdl = std::max(1.0, n > 0 ? total_length / n : 0.0);
  return out;
}

struct Scored {
  size_t row;
  double score;
};

// Rows not left out that score above 0, best first; equal scores keep row order.
std::vector<Scored> rank(const Bm25& weights, const std::vector<const std::string*>& chapters,
                         const ChapterSet& left_out) {
  std::vector<Scored> kept;
  for (size_t r = 0; r < chapters.size(); ++r) {
    // Exclusion happens only here, after the weights are fixed, so the same chapter scores the
    // same whatever set is left out.
    if (left_out.contains(*chapters[r])) continue;
    const double s = weights.score(r);
    if (s > 0) kept.push_back({r, s});
  }
  // The swapped arguments make the order descending. strong_order is a total order over doubles,
  // as the sort requires of its comparison.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Scored& a, const Scored& b) { return std::strong_order(b.score, a.score) < 0; });
  return kept;
}

// ---- the candidates of the similarity search ----

struct Candidate {
  // Distance and version may be missing from a hit without failing the decoding; semantic_evidence
  // passes over such a hit instead.
  std::optional<double> distance;
  std::string chapter_id;
  // Compared with the source hash of the stored chunks, so it says which version of the chapter
  // the vector was made from.
  std::optional<std::string> version_id;
  int64_t ordinal = 0;
  std::string embedding_model;
};

// Takes only the fields the lookup needs out of one search hit. record_fields gives the values in
// the order of the names passed, so the indexes below must change together with those lists. A
// missing required field or a wrong type is an error, which ends the whole query.
Result<Candidate> decode_candidate(const json::Value& value) {
  using evidence::invalid_json;
  using evidence::read_string;
  using evidence::record_fields;
  using evidence::required;
  Candidate out;
  auto top = TRY(record_fields(value, "Candidate", {"distance", "metadata"}));
  if (top[0] && !top[0]->is_null()) {
    auto d = top[0]->as_f64();
    if (!d) return fail(invalid_json("invalid type: " + json::describe_unexpected(*top[0]) + ", expected f64"));
    out.distance = *d;
  }
  auto metadata = TRY(record_fields(*TRY(required(top[1], "metadata")), "CandidateMetadata",
                                    {"sourceRef", "chunk", "embeddingModel"}));
  auto source = TRY(record_fields(*TRY(required(metadata[0], "sourceRef")), "CandidateSource", {"id", "versionId"}));
  out.chapter_id = TRY(read_string(*TRY(required(source[0], "id"))));
  out.version_id = TRY(evidence::read_optional_string(source[1]));
  auto chunk = TRY(record_fields(*TRY(required(metadata[1], "chunk")), "CandidateChunk", {"ordinal"}));
  const json::Value& ordinal = *TRY(required(chunk[0], "ordinal"));
  // A negative ordinal decodes without error here and is skipped later, before the database is
  // asked.
  auto n = ordinal.as_i64();
  if (!n) return fail(invalid_json("invalid value: " + json::describe_unexpected(ordinal) + ", expected i64"));
  out.ordinal = *n;
  out.embedding_model = TRY(read_string(*TRY(required(metadata[2], "embeddingModel"))));
  return out;
}

// Turns search hits into blocks by looking up each chunk's text in the project database. All hits
// are decoded first, so a malformed one fails the query even if it lies beyond the point where the
// loop would have stopped.
Result<std::vector<Evidence>> semantic_evidence(sqlite::Connection& connection, const Query& query,
                                                const Limits& limits, const json::Value& hits) {
  const json::Array* array = hits.as_array();
  if (array == nullptr)
    return fail(evidence::invalid_json("invalid type: " + json::describe_unexpected(hits) + ", expected a sequence"));
  std::vector<Candidate> candidates;
  candidates.reserve(array->size());
  for (const json::Value& hit : *array) candidates.push_back(TRY(decode_candidate(hit)));
  // The hit's version, the version the chunks were cut from and the chapter's cached hash must all
  // agree. A vector made from older text therefore finds no row, and its ordinal is never applied
  // to a newer cut.
  auto statement = TRY(connection.prepare(
      "SELECT c.chapter_id,c.chunk_index,c.plain_text,v.source_hash,cache.title FROM chapter_chunks c\n"
      "         JOIN chapter_chunk_sources v ON v.chapter_id=c.chapter_id\n"
      "         JOIN chapter_cache cache ON cache.id=c.chapter_id WHERE c.chapter_id=? AND c.chunk_index=?\n"
      "         AND v.source_hash=? AND cache.content_hash=v.source_hash"));
  std::vector<Evidence> out;
  std::map<std::string, uint64_t> per_chapter;
  for (const Candidate& candidate : candidates) {
    if (out.size() >= limits.limit) break;
    // These hits are passed over without ending the walk. When the query names no model the
    // comparison with the empty optional is unequal for every hit, so none is used.
    if (!candidate.distance || !std::isfinite(*candidate.distance) || !candidate.version_id ||
        candidate.embedding_model != query.embedding_model || candidate.ordinal < 0)
      continue;
    const double similarity = 1.0 - *candidate.distance;
    // With the default minimum of 0.5, a distance of 0.3 gives 0.7 and is kept, while 0.6 gives
    // 0.4 and ends the loop. Stopping rather than skipping depends on the hits coming nearest
    // first.
    if (similarity < limits.min_score) break;
    // SQLite accepts new bindings on a statement that has been stepped only after a reset.
    statement.reset();
    TRY(sqlite::bind_values(statement, {SqlValue(candidate.chapter_id), SqlValue(candidate.ordinal),
                                        SqlValue(*candidate.version_id)}));
    if (!TRY(statement.step())) continue;
    std::string chapter = TRY(statement.column_text(0));
    const int64_t index = TRY(statement.column_int64(1));
    uint64_t& count = per_chapter[chapter];
    // A hit over the chapter's share does not use up the overall limit. With limit 4 and 2 per
    // chapter, hits from A, A, A, B give blocks A, A, B.
    if (count >= limits.per_chapter_limit) continue;
    ++count;
    Evidence block;
    block.doc_id = chapter + "#" + std::to_string(index);
    block.id = "chapters:" + block.doc_id;
    block.text = TRY(statement.column_text(2));
    block.source_hash = TRY(statement.column_text(3));
    block.title = TRY(statement.column_text(4));
    block.reason = "semantic";
    // The index equals the bound ordinal, already checked not to be negative, so the cast keeps
    // its value.
    block.ordinal = static_cast<uint64_t>(index);
    block.similarity = similarity;
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace

// Both the outer operation and query_chapter_evidence call this on the same query, so the
// candidate count and the block limits come from equal numbers.
Result<Limits> validate_input(const Query& query) {
  const double limit = query.limit.value_or(4.0);
  const double per_chapter = query.per_chapter_limit.value_or(2.0);
  const double min_score = query.min_score.value_or(0.5);
  if (!std::isfinite(limit) || !std::isfinite(per_chapter) || !std::isfinite(min_score)) return fail(input_invalid());
  Limits out;
  // Rounding and clamping happen on the double, before the cast, because casting a double outside
  // the integer's range is undefined. 2.9 becomes 2, 0.4 becomes 1 and 50 becomes 12.
  out.limit = static_cast<uint64_t>(std::clamp(std::floor(limit), 1.0, 12.0));
  const double per = std::max(1.0, std::floor(per_chapter));
  // 2^64 as a double: anything from there on saturates.
  out.per_chapter_limit = per >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(per);
  out.min_score = std::clamp(min_score, 0.0, 1.0);
  return out;
}

// The defaults give 4 * 2 * 6 = 48, and 12 * 2 * 6 = 144 is cut to 100. Asking for more than the
// limit leaves further hits to try when semantic_evidence drops some for an outdated version or a
// full chapter.
uint64_t candidate_count(const Limits& limits) {
  uint64_t product = 0;
  // On overflow the builtin leaves a wrapped product behind, so it is replaced by the maximum
  // before the cap is applied; otherwise a huge per-chapter limit could ask for very few
  // candidates.
  if (__builtin_mul_overflow(limits.limit, limits.per_chapter_limit, &product) ||
      __builtin_mul_overflow(product, uint64_t{6}, &product))
    product = std::numeric_limits<uint64_t>::max();
  return std::min(product, kMaxCandidates);
}

json::Value evidence_to_value(const Evidence& block) {
  json::Object out;
  out.insert("id", json::Value(block.id));
  out.insert("section", json::Value(std::string(kSection)));
  out.insert("docId", json::Value(block.doc_id));
  out.insert("title", json::Value(block.title));
  out.insert("reason", json::Value(std::string(block.reason)));
  out.insert("text", json::Value(block.text));
  out.insert("sourceHash", json::Value(block.source_hash));
  // Absent values leave their key out instead of writing null: timeline blocks carry neither key,
  // keyword blocks only the ordinal.
  if (block.ordinal) out.insert("ordinal", json::Value(*block.ordinal));
  if (block.similarity) out.insert("similarity", json::Value(*block.similarity));
  return json::Value(std::move(out));
}

// The result points into the block's own docId and must not outlive it. "c1#3" gives "c1"; a
// timeline docId without "#" is returned whole, since substr takes npos as "to the end".
std::string_view block_chapter(const Evidence& block) {
  std::string_view id = block.doc_id;
  return id.substr(0, id.find('#'));
}

// Reads every chapter row, puts the rows in chapter order, weighs them all and ranks those
// allowed. Only the chosen chapters are then split into spans, so that work is bounded by the
// budget.
Result<std::vector<Evidence>> keyword_evidence(sqlite::Connection& connection, std::string_view focus,
                                               const ChapterSet& left_out, uint64_t budget) {
  const std::vector<std::string> tokens = text::query_tokens(focus);
  std::vector<Evidence> out;
  if (budget == 0 || tokens.empty()) return out;
  // Rows in chapter order: by sort order, chapters without one (or without a cache row) last,
  // ties by relative path. The order is applied here rather than by SQLite, whose sorter
  // would copy every body once more.
  auto query = TRY(connection.prepare(
      "SELECT f.c1,f.c4,f.c5,f.c3,cache.sort_order,f.c2 FROM search_index_fts_content f\n"
      "         LEFT JOIN chapter_cache cache ON cache.id=f.c1\n"
      "         WHERE f.c0=?"));
  TRY(sqlite::bind_values(query, {SqlValue(std::string(kFullTextSection))}));
  struct Place {
    std::optional<int64_t> sort_order;
    std::string path;
  };
  // The four texts of a row are chapter id, title, body and source hash, in that order; the
  // indexes below rely on the column order of the SELECT.
  std::vector<Row4> read;
  std::vector<Place> places;
  while (auto row = TRY(next_text_row4(query))) {
    Place place;
    // A null or any other non-integer sort order leaves the optional empty, which places the
    // chapter after the ordered ones.
    if (query.column_type(4) == SQLITE_INTEGER) place.sort_order = TRY(query.column_int64(4));
    place.path = TRY(query.column_text(5));
    read.push_back(std::move(*row));
    places.push_back(std::move(place));
  }
  if (read.empty()) return out;
  // Indexes are sorted instead of rows, since the comparison needs only the places; the row texts
  // are then moved once into their final position.
  std::vector<size_t> order(read.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Place& x = places[a];
    const Place& y = places[b];
    if (x.sort_order.has_value() != y.sort_order.has_value()) return x.sort_order.has_value();
    // Past the check above, both values are present or both absent. Two absent ones compare equal,
    // so the dereference is reached only when both exist.
    if (x.sort_order != y.sort_order) return *x.sort_order < *y.sort_order;
    return x.path < y.path;
  });
  std::vector<Row4> rows;
  rows.reserve(read.size());
  for (size_t i : order) rows.push_back(std::move(read[i]));
  // These pointers lead into rows, which must not grow or be reordered from here on; the ranking
  // reads chapter ids through them.
  std::vector<const std::string*> chapters;
  bool any_left = false;
  for (const Row4& row : rows) {
    chapters.push_back(&row[0]);
    any_left = any_left || !left_out.contains(row[0]);
  }
  // Every chapter left out: nothing could be chosen, whatever the weights.
  if (!any_left) return out;
  const evidence::TermCounter counter(tokens);
  const Bm25 weights = weigh(counter, tokens.size(), rows.size(), [&](size_t r, std::vector<std::string_view>& parts) {
    parts.push_back(rows[r][1]);
    parts.push_back(rows[r][2]);
  });
  std::vector<Scored> ranked = rank(weights, chapters, left_out);
  if (ranked.size() > budget) ranked.resize(budget);
  for (const Scored& chosen : ranked) {
    const Row4& row = rows[chosen.row];
    // A body that yields no span falls back to the chapter's title as text, with ordinal 0.
    std::string text = row[1];
    uint64_t ordinal = 0;
    std::vector<chapter_chunks::ChapterChunk> spans = TRY(chapter_sync::split_spans(row[2]));
    if (!spans.empty()) {
      // Starting below zero lets the first span win even with a score of 0, as when the tokens
      // occur only in the title. The strict comparison below keeps the earlier span on a tie.
      double best = -1;
      for (const chapter_chunks::ChapterChunk& span : spans) {
        const std::vector<uint32_t> tf = counter.count(text::lower_case(span.text));
        double score = 0;
        // Spans are scored with the idf of the whole chapters and without a length correction. One
        // occurrence counts the idf once, three count it 1 + ln 3, about 2.1 times.
        for (size_t i = 0; i < tokens.size(); ++i)
          if (tf[i] > 0) score += weights.idf[i] * (1.0 + std::log(static_cast<double>(tf[i])));
        if (score > best) {
          best = score;
          text = span.text;
          ordinal = span.chunk_index;
        }
      }
    }
    Evidence block;
    block.doc_id = row[0] + "#" + std::to_string(ordinal);
    block.id = "chapters:" + block.doc_id;
    block.title = row[1];
    block.reason = "keyword";
    block.text = std::move(text);
    block.source_hash = row[3];
    block.ordinal = ordinal;
    out.push_back(std::move(block));
  }
  return out;
}

// Ranks single facts, then gathers them by chapter, so a chapter's place is set by its best fact
// and not by the sum of its facts.
Result<std::vector<Evidence>> fact_evidence(sqlite::Connection& connection, std::string_view focus,
                                            const ChapterSet& left_out, uint64_t budget) {
  const std::vector<std::string> tokens = text::query_tokens(focus);
  std::vector<Evidence> out;
  if (budget == 0 || tokens.empty()) return out;
  // The inner join drops facts whose starting chapter has no cache row. The ORDER BY also decides
  // ties, because ranking keeps row order between equal scores.
  auto query = TRY(connection.prepare(
      "SELECT f.text,f.valid_from_chapter_id,cache.title,cache.content_hash FROM story_facts f\n"
      "         JOIN chapter_cache cache ON cache.id=f.valid_from_chapter_id\n"
      "         WHERE f.status='confirmed' AND f.knowledge_json IS NULL ORDER BY cache.sort_order,f.created_at,f.id"));
  std::vector<Row4> rows;
  while (auto row = TRY(next_text_row4(query))) rows.push_back(std::move(*row));
  if (rows.empty()) return out;
  std::vector<const std::string*> chapters;
  for (const Row4& row : rows) chapters.push_back(&row[1]);
  const evidence::TermCounter counter(tokens);
  const Bm25 weights = weigh(counter, tokens.size(), rows.size(),
                             [&](size_t r, std::vector<std::string_view>& parts) { parts.push_back(rows[r][0]); });
  // Groups in the order their chapters first appear among the ranked facts.
  std::vector<std::vector<size_t>> groups;
  // The keys are views of the chapter ids in rows, which stays unchanged while the map is in use.
  std::map<std::string_view, size_t> group_of;
  for (const Scored& scored : rank(weights, chapters, left_out)) {
    // groups.size() is the index a new group will get, so a group has to be appended exactly when
    // the insertion took place.
    auto [at, inserted] = group_of.try_emplace(rows[scored.row][1], groups.size());
    if (inserted) groups.emplace_back();
    std::vector<size_t>& group = groups[at->second];
    // Further facts of a full group are dropped. A ranking of A1, B1, A2, A3, A4 gives A with A1,
    // A2, A3 and B with B1.
    if (group.size() < kFactsPerBlock) group.push_back(scored.row);
  }
  if (groups.size() > budget) groups.resize(budget);
  for (const std::vector<size_t>& group : groups) {
    // A group is created only when a fact is about to enter it, so front() always exists.
    const Row4& first = rows[group.front()];
    Evidence block;
    // The docId is the bare chapter id, as the block stands for no single chunk.
    block.doc_id = first[1];
    block.id = "chapters:timeline:" + first[1];
    block.title = first[2];
    block.reason = "timeline";
    for (size_t i = 0; i < group.size(); ++i) block.text += (i ? "\n" : "") + rows[group[i]][0];
    block.source_hash = first[3];
    out.push_back(std::move(block));
  }
  return out;
}

// Runs the three steps in order, each learning from the blocks so far which chapters to leave out.
// Blocks are appended and never sorted again, so the reply lists semantic, keyword and timeline
// blocks in that order.
Result<json::Value> query_chapter_evidence(ProjectContext& context, const Query& query, const Semantic& semantic,
                                           const std::optional<std::string>& vector_failure) {
  const Limits limits = TRY(validate_input(query));
  sqlite::Connection& connection = context.connection;
  auto transaction = TRY(file_mutation::begin_transaction(context));
  if (query.embedding_model) TRY(models::ensure_project_embedding_model(connection, *query.embedding_model));
  std::vector<Evidence> blocks;
  if (semantic.hits) blocks = TRY(semantic_evidence(connection, query, limits, *semantic.hits));
  // Taken before keyword blocks join the list, since it must tell whether the similarity search
  // itself gave anything.
  const bool found_semantic = !blocks.empty();
  // Computed even without a search, because the reply reports coverage in every case; the versions
  // are then empty.
  const chapter_chunks::IndexedChapters coverage = TRY(chapter_chunks::indexed_chapters(connection, semantic.versions));
  const std::string_view focus = text::trim_white_space(query.focus_text);
  if (blocks.size() < limits.limit && !focus.empty()) {
    ChapterSet left_out;
    // Once the similarity search has given a block, the chapters it could cover are closed to the
    // keyword step, which then serves only the others. If it gave none, indexed chapters stay open
    // to keywords as well.
    if (found_semantic) left_out.insert(coverage.indexed.begin(), coverage.indexed.end());
    for (const Evidence& block : blocks) left_out.emplace(block_chapter(block));
    // The condition above keeps this subtraction from wrapping below zero: limit 4 with one
    // semantic block leaves a budget of 3.
    for (Evidence& block : TRY(keyword_evidence(connection, focus, left_out, limits.limit - blocks.size())))
      blocks.push_back(std::move(block));
  }
  if (!focus.empty()) {
    // Built afresh from the blocks alone, so an indexed chapter that gave no block may still
    // contribute facts. The budget is the full limit, not the remainder: with limit 4 the reply
    // can hold 4 passages and 4 timeline blocks.
    ChapterSet left_out;
    for (const Evidence& block : blocks) left_out.emplace(block_chapter(block));
    for (Evidence& block : TRY(fact_evidence(connection, focus, left_out, limits.limit)))
      blocks.push_back(std::move(block));
  }
  TRY(transaction.commit());
  json::Array values;
  values.reserve(blocks.size());
  for (const Evidence& block : blocks) values.push_back(evidence_to_value(block));
  json::Object reply;
  reply.insert("blocks", json::Value(std::move(values)));
  reply.insert("coverage", chapter_chunks::write_indexed_chapters(coverage.indexed.size(), coverage.chapters));
  if (vector_failure) {
    json::Object failure;
    failure.insert("errorCode", json::Value(*vector_failure));
    reply.insert("vectorFailure", json::Value(std::move(failure)));
  }
  return json::Value(std::move(reply));
}

}  // namespace data::chapter_evidence

namespace data::project {

// Checks the query, runs the similarity search if an embedding came with it, then hands over to
// the project side. Invalid input is refused before the vector store or the project is opened.
Result<json::Value> run_chapter_evidence(SessionState& session, const request::DataScope& scope,
                                         const ChapterEvidenceQuery& query) {
  const chapter_evidence::Limits limits = TRY(chapter_evidence::validate_input(query));
  chapter_evidence::Semantic semantic;
  std::optional<std::string> vector_failure;
  // Without an embedding a vector scope is refused, but a model alone is accepted and still
  // checked against the project later.
  if (!query.query_embedding) {
    if (query.vector_scope) return fail(DataError(std::string(chapter_evidence::kInputInvalid)));
  } else {
    const std::vector<double>& embedding = *query.query_embedding;
    const auto* vectors = query.vector_scope ? std::get_if<request::DataScope::Vectors>(&query.vector_scope->value)
                                             : nullptr;
    // The scope must name the same model and the same dimension as the query. The null test has to
    // precede the reads through vectors.
    if (!query.embedding_model || vectors == nullptr || !vectors->embedding || embedding.empty() ||
        vectors->embedding->model != *query.embedding_model || vectors->embedding->dim != embedding.size())
      return fail(DataError(std::string(chapter_evidence::kInputInvalid)));
    // Only a failure matters here: the converted vector is discarded and the search receives the
    // original doubles.
    TRY(vector_store::embedding_from_f64(embedding, embedding.size(), "query"));
    vector::SearchInput search;
    search.vector = embedding;
    search.embedding_dim = embedding.size();
    search.limit = chapter_evidence::candidate_count(limits);
    vector_store::Filter filter;
    filter.source_kinds = std::vector<std::string>{std::string(kChapterSourceKind)};
    filter.embedding_models = std::vector<std::string>{*query.embedding_model};
    filter.sections = std::vector<std::string>{"chapters"};
    search.filter = std::move(filter);
    VectorSearchAnswer answer = TRY(open_project_vector_context(session, scope, *query.vector_scope, std::move(search)));
    // A failure code does not end the operation. It is passed on into the reply, and without hits
    // the keyword and fact steps carry the answer.
    vector_failure = std::move(answer.failure_code);
    if (answer.hits) {
      // The versions are listed only when there are hits; otherwise coverage is computed from an
      // empty map.
      VectorContext* store = TRY(vector::open_vector_context(session, *query.vector_scope));
      semantic.versions =
          TRY(vector::list_chunk_sources(*store, chapter_chunk_filter(*query.embedding_model, std::nullopt)));
      semantic.hits = std::move(answer.hits);
    }
  }
  ProjectContext* context = TRY(open_project_context(session, scope, false));
  return chapter_evidence::query_chapter_evidence(*context, query, semantic, vector_failure);
}

}  // namespace data::project
