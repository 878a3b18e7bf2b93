// inspectReferenceWindows: per requested work with a usable catalog, whether its stored
// windows are complete and current for the named chapters, from the recorded digests and
// the chunk table, or from the source cache while nothing changed. Writes no chunk.
#include "vector/reference_vector_inspect.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/cancel.h"
#include "base/ids.h"
#include "base/text_order.h"
#include "references/catalog_operations.h"
#include "references/reference_works.h"
#include "references/source_cache.h"
#include "vector_store/reference_ids.h"
#include "vector/reference_vector_finalize.h"
#include "vector/reference_window_scan.h"
#include "vector/vector_executor.h"

namespace data::reference_vector_inspect {
namespace {

namespace finalize = reference_vector_finalize;

constexpr size_t kMaxModelUnits = 200;
constexpr size_t kMaxWorks = 100;
constexpr size_t kMaxChapters = 100000;

std::unexpected<DataError> invalid() { return fail(invalid_request_data_error()); }

// One requested work, at the same index as its id in the input. unconfirmed means its chapter list
// could not be matched to the project's current sources and makes the answer null; mismatch means
// the stored windows disagree with the recorded digests and makes it false.
struct WorkState {
  uint64_t windows = 0;
  uint64_t updated_at = 0;
  bool unconfirmed = false;
  bool mismatch = false;
  std::vector<size_t> chapters;  // input positions, in input order
  std::optional<cache::VerifiedVectors> verified;
};

// One requested chapter, at the same index as in the input. stored is filled by the chunk scan,
// recorded by read_recorded_digests. An empty recorded is enough to mark the work as mismatched
// after a scan.
struct ChapterState {
  size_t work = 0;
  std::vector<finalize::VectorDigestEntry> stored;
  std::optional<std::string> recorded;
};

// Refuses the whole request on the first bad field. Later code relies on what then holds: there is
// at least one work, work ids and file names are unique, and each chapter belongs to a requested
// work.
Result<void> check_input(const vector::InspectReferenceWindowsInput& input) {
  if (!vector_store::contract::utf16_len_within(input.embedding_model, 1, kMaxModelUnits)) return invalid();
  if (!vector_store::contract::utf16_len_within(input.locale, 2, 32)) return invalid();
  if (input.source_work_ids.empty() || input.source_work_ids.size() > kMaxWorks) return invalid();
  std::unordered_set<std::string_view> works;
  for (const std::string& id : input.source_work_ids) {
    if (!is_canonical_uuid(id) || !works.insert(id).second) return invalid();
  }
  if (input.chapters.size() > kMaxChapters) return invalid();
  std::unordered_set<std::string_view> names;
  for (const auto& chapter : input.chapters) {
    if (!works.contains(chapter.source_work_id)) return invalid();
    if (!finalize::is_reference_chapter_file_name(chapter.source_work_id, chapter.file_name)) return invalid();
    if (!finalize::is_lower_hex_digest(chapter.content_hash)) return invalid();
    if (!names.insert(chapter.file_name).second) return invalid();
  }
  return {};
}

DataError sqlite_error(const sqlite::Error& error) { return sqlite::to_data_error(error); }

// The digests recorded for the requested chapters, read in one query.
Result<void> read_recorded_digests(sqlite::Connection& connection, const vector::InspectReferenceWindowsInput& input,
                                   const std::unordered_map<std::string, size_t>& chapter_index,
                                   std::vector<ChapterState>& chapters) {
  std::string sql =
      "SELECT source_work_id,chapter_file_name,content_hash,vector_digest FROM reference_candidate_chapter_spans "
      "WHERE source_work_id IN (";
  // One placeholder per work id. check_input has already refused an empty list, so the IN clause
  // is never left without a member; two works give IN (?,?).
  for (size_t i = 0; i < input.source_work_ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  auto statement = connection.prepare(sql);
  if (!statement) return fail(sqlite_error(statement.error()));
  std::vector<SqlValue> values(input.source_work_ids.begin(), input.source_work_ids.end());
  if (auto bound = sqlite::bind_values(*statement, std::move(values)); !bound) return fail(sqlite_error(bound.error()));
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(sqlite_error(row.error()));
    if (!*row) return {};
    TRY(cancel::check_canceled());
    auto work = statement->column_text(0);
    auto file = statement->column_text(1);
    auto hash = statement->column_text(2);
    auto digest = statement->column_optional_text(3);
    if (!work) return fail(sqlite_error(work.error()));
    if (!file) return fail(sqlite_error(file.error()));
    if (!hash) return fail(sqlite_error(hash.error()));
    if (!digest) return fail(sqlite_error(digest.error()));
    // The row is matched through the same derived id that inspect_windows uses as the key of
    // chapter_index. The query asks for whole works, so rows of chapters the request did not name
    // turn up here and are passed over.
    auto found = chapter_index.find(vector::reference_chapter_vector_id(*work, *file));
    if (found == chapter_index.end()) continue;
    // A digest recorded for other text of the chapter says nothing about the text asked about.
    // Skipping the row leaves recorded empty, so the chapter later counts as a mismatch.
    if (*hash != input.chapters[found->second].content_hash) continue;
    ChapterState& chapter = chapters[found->second];
    // A null or malformed digest is treated as no digest, not as an error.
    if (*digest && finalize::is_lower_hex_digest(**digest)) chapter.recorded = std::move(**digest);
    else chapter.recorded.reset();
  }
}

// complete_or_null is tested for nullptr and its text is never read: a non-null pointer gives
// complete as JSON null, nullptr gives the bool. Callers pass "null" for unconfirmed works.
json::Value work_result(const std::string& id, const char* complete_or_null, bool complete, uint64_t windows,
                        uint64_t updated_at) {
  json::Object out;
  out.insert("sourceWorkId", json::Value(id));
  out.insert("complete", complete_or_null == nullptr ? json::Value(complete) : json::Value(nullptr));
  out.insert("windows", json::Value(windows));
  out.insert("updatedAt", json::Value(updated_at));
  return json::Value(std::move(out));
}

json::Value reply(json::Array works) {
  json::Object out;
  out.insert("sourceWorks", json::Value(std::move(works)));
  return json::Value(std::move(out));
}

}  // namespace

// Matches the request to the project's sources, then tries the results verified earlier, and
// otherwise scans the chunk table once for all works. An unconfirmed work does not stop the
// others.
Result<json::Value> inspect_windows(const std::string& project_root, VectorContext& context,
                                    sqlite::Connection& connection, const vector::InspectReferenceWindowsInput& input) {
  TRY(check_input(input));
  TRY(finalize::check_embedding_model(context, input.embedding_model));

  std::unordered_map<std::string_view, size_t> work_index;
  std::vector<WorkState> works(input.source_work_ids.size());
  for (size_t i = 0; i < input.source_work_ids.size(); ++i) work_index.emplace(input.source_work_ids[i], i);
  std::unordered_map<std::string, size_t> chapter_index;
  std::vector<ChapterState> chapters(input.chapters.size());
  for (size_t i = 0; i < input.chapters.size(); ++i) {
    const auto& chapter = input.chapters[i];
    chapters[i].work = work_index.at(chapter.source_work_id);
    works[chapters[i].work].chapters.push_back(i);
    chapter_index.emplace(vector::reference_chapter_vector_id(chapter.source_work_id, chapter.file_name), i);
  }

  // Works the project lists, with a catalog that is not invalid.
  std::vector<references::ReferenceWork> listed = TRY(references::list_reference_works(project_root));
  for (size_t i = 0; i < works.size(); ++i) {
    const std::string& id = input.source_work_ids[i];
    if (std::none_of(listed.begin(), listed.end(), [&](const auto& w) { return w.source_work_id == id; })) {
      works[i].unconfirmed = true;
      continue;
    }
    json::Value summary = TRY(catalog::read_catalog_summary(project_root, id));
    const json::Value* state = summary.get("state");
    if (state && state->as_string() && *state->as_string() == "invalid") works[i].unconfirmed = true;
  }

  // The chapter lists against each work's current source summary, in its order.
  for (size_t i = 0; i < works.size(); ++i) {
    TRY(cancel::check_canceled());
    WorkState& work = works[i];
    if (work.unconfirmed) continue;
    auto source = TRY(cache::refresh_source_cache(project_root, input.source_work_ids[i], input.locale, listed));
    bool passes = false;
    if (!source) {
      passes = work.chapters.empty();
    } else if (source->summary.chapters.size() == work.chapters.size()) {
      passes = true;
      // The comparison goes by position, so order counts as well as content: a summary of chapters
      // a, b does not match a request for b, a, even with equal hashes. A missing or non-string
      // field also fails the match.
      for (size_t k = 0; k < work.chapters.size() && passes; ++k) {
        const auto& entry = source->summary.chapters[k];
        const auto& chapter = input.chapters[work.chapters[k]];
        const json::Value* name = entry.get("fileName");
        const json::Value* hash = entry.get("contentHash");
        passes = name && name->as_string() && *name->as_string() == chapter.file_name && hash && hash->as_string() &&
                 *hash->as_string() == chapter.content_hash;
      }
    }
    if (!passes) work.unconfirmed = true;
  }

  TRY(read_recorded_digests(connection, input, chapter_index, chapters));
  // This has to be read before the scan: if the table changes in between, the result is filed
  // under the earlier fingerprint, and a call that sees a different one will not reuse it.
  std::optional<std::string> fingerprint = TRY(vector::table_fingerprint(context));

  std::vector<std::string> digests;
  digests.reserve(works.size());
  for (const WorkState& work : works) {
    std::vector<finalize::ChapterDigest> parts;
    for (size_t c : work.chapters) parts.push_back({input.chapters[c].file_name, &chapters[c].recorded});
    digests.push_back(finalize::work_digest(parts));
  }

  bool all_answered = true;
  for (size_t i = 0; i < works.size(); ++i) {
    WorkState& work = works[i];
    // An unconfirmed work will answer null whatever the table holds, so it neither looks up a
    // cached result nor forces a scan.
    if (work.unconfirmed) continue;
    if (fingerprint) {
      auto verified =
          TRY(cache::read_source_cache_for_vectors(input.source_work_ids[i], input.locale, listed));
      // An earlier result is used only if the model, the table fingerprint and the digest over the
      // recorded chapter digests are all the same as now. One changed chapter digest changes
      // work_digest and so rules the result out.
      if (verified && verified->embedding_model == input.embedding_model && verified->store_commit == *fingerprint &&
          verified->stored_digests == digests[i]) {
        work.verified = std::move(verified);
      }
    }
    // One confirmed work without a usable result sends all works to the scan: with three works and
    // two verified, the counts of all three are taken again from the table.
    if (!work.verified) all_answered = false;
  }
  if (all_answered) {
    json::Array out;
    for (size_t i = 0; i < works.size(); ++i) {
      const WorkState& work = works[i];
      uint64_t windows = work.verified ? work.verified->windows : 0;
      uint64_t updated = work.verified ? work.verified->updated_at : 0;
      out.push_back(work_result(input.source_work_ids[i], work.unconfirmed ? "null" : nullptr, true, windows, updated));
    }
    return reply(std::move(out));
  }

  // No source ids are given, so windows of chapters the request did not name are read too. A
  // filter on the named chapters would hide such leftovers and let the work pass as complete.
  TRY(vector::scan_reference_window_records(
      context, input.source_work_ids, std::nullopt, [&](vector_store::VectorRecord&& record) -> Result<void> {
        const auto& work_id = record.metadata.source_work_id;
        auto work = work_id ? work_index.find(*work_id) : work_index.end();
        if (work == work_index.end()) return fail(vector_store::record_invalid_error());
        WorkState& state = works[work->second];
        // Counted before the chapter check, so windows and updatedAt also cover windows of unnamed
        // chapters.
        ++state.windows;
        state.updated_at = std::max(state.updated_at, record.updated_at);
        auto found = chapter_index.find(record.source_ref.id);
        if (found == chapter_index.end() || chapters[found->second].work != work->second) {
          state.mismatch = true;
          return {};
        }
        chapters[found->second].stored.push_back(finalize::digest_entry(std::move(record)));
        return {};
      }));

  // Chapters with nothing stored are checked too, with the digest of an empty entry list. If three
  // windows were recorded and one has since gone, the digest over the two left differs from the
  // recorded one.
  for (ChapterState& chapter : chapters) {
    std::string digest = finalize::chapter_vector_digest(input.embedding_model, std::move(chapter.stored));
    if (!chapter.recorded || *chapter.recorded != digest) works[chapter.work].mismatch = true;
  }

  if (fingerprint) {
    for (size_t i = 0; i < works.size(); ++i) {
      const WorkState& work = works[i];
      // Just complete, confirmed results are kept here, which is what lets the early answer above
      // report complete as true without another check.
      if (work.unconfirmed || work.mismatch) continue;
      cache::VerifiedVectors verified{input.embedding_model, *fingerprint, digests[i], work.windows, work.updated_at};
      TRY(cache::write_verified_vectors(input.source_work_ids[i], input.locale, listed, verified));
    }
  }

  json::Array out;
  for (size_t i = 0; i < works.size(); ++i) {
    const WorkState& work = works[i];
    out.push_back(work_result(input.source_work_ids[i], work.unconfirmed ? "null" : nullptr, !work.mismatch,
                              work.windows, work.updated_at));
  }
  return reply(std::move(out));
}

}  // namespace data::reference_vector_inspect
