// finalizeReferenceWindows and the pieces the plan and inspection share with it (model
// check, window content hash, chapter and work vector digests, chapter file-name rule). The
// digests are recorded in one transaction after every check; the chunk table is only read.
#include "vector/reference_vector_finalize.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/base64.h"
#include "base/cancel.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "base/shared_names.h"
#include "base/text_order.h"
#include "json/writer.h"
#include "references/catalog_operations.h"
#include "references/chapter_spans_cache.h"
#include "references/reference_works.h"
#include "vector_store/reference_ids.h"
#include "vector/reference_window_scan.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"

namespace data::reference_vector_finalize {
namespace {

// The limits bound the request before the scan and the document reads. The window limit holds per
// chapter, while kMaxSafe, which is 2^53 - 1, bounds the sums; up to it a double holds each whole
// number exactly.
constexpr size_t kMaxModelUnits = 200;
constexpr size_t kMaxWorks = 100;
constexpr size_t kMaxChapters = 100000;
constexpr size_t kMaxWindows = 100000;
constexpr size_t kMaxFileNameUnits = 500;
constexpr uint64_t kMaxSafe = 9007199254740991ULL;

std::unexpected<DataError> invalid() { return fail(invalid_request_data_error()); }

// The two failing flags are kept apart because they end in different states: unavailable gives
// "idle" and incomplete gives "failed". Setting unlisted goes together with setting unavailable.
struct WorkTally {
  uint64_t total = 0;
  uint64_t completed = 0;
  bool unlisted = false;     // not listed, or its catalog is invalid: its chapters are not read
  bool unavailable = false;  // unlisted, or a chapter document missing or changed
  // Set when a stored window of the work fits no requested chapter, or when a chapter's stored
  // windows do not equal the requested ones.
  bool incomplete = false;
};

// Here listed counts the stored windows of the chapter and matched those that agree with the
// request. Keeping both shows leftovers: with 3 windows requested and 4 stored, 3 may match, yet
// the chapter is not complete. The map's views point into the input, which must outlive the tally.
struct ChapterTally {
  size_t work = 0;
  std::unordered_map<std::string_view, std::string_view> windows;  // id -> contentHash
  uint64_t listed = 0;
  uint64_t matched = 0;
  std::vector<VectorDigestEntry> entries;
};

Result<void> check_input(const vector::ReferenceWindowsFinalizeInput& input) {
  if (!vector_store::contract::utf16_len_within(input.embedding_model, 1, kMaxModelUnits)) return invalid();
  if (input.source_work_ids.empty() || input.source_work_ids.size() > kMaxWorks) return invalid();
  std::unordered_set<std::string_view> works;
  for (const std::string& id : input.source_work_ids) {
    if (!is_canonical_uuid(id) || !works.insert(id).second) return invalid();
  }
  if (input.chapters.size() > kMaxChapters) return invalid();
  // These two sets span all chapters, so a window id may not appear twice even in different
  // chapters.
  std::unordered_set<std::string_view> names, window_ids;
  uint64_t windows = 0;
  for (const auto& chapter : input.chapters) {
    if (!works.contains(chapter.source_work_id)) return invalid();
    if (!is_reference_chapter_file_name(chapter.source_work_id, chapter.file_name)) return invalid();
    if (!is_lower_hex_digest(chapter.content_hash)) return invalid();
    if (!names.insert(chapter.file_name).second) return invalid();
    // An empty window list is allowed and means that the chapter should have no stored windows.
    if (chapter.windows.size() > kMaxWindows) return invalid();
    windows += chapter.windows.size();
    if (windows > kMaxSafe) return invalid();
    for (const auto& window : chapter.windows) {
      if (!vector_store::contract::is_short_text(window.id)) return invalid();
      if (!vector_store::contract::is_content_hash(window.content_hash)) return invalid();
      if (!window_ids.insert(window.id).second) return invalid();
    }
  }
  return {};
}

DataError chapter_changed_error(const std::string& work, const std::string& file_name) {
  json::Object details;
  details.insert("sourceWorkId", json::Value(work));
  details.insert("fileName", json::Value(file_name));
  return DataError::with_message("reference_candidate_cache_invalid", "prepared_chapter_missing_or_changed")
      .with_details(json::Value(std::move(details)));
}

// The queued digests in one transaction: all of them or none.
Result<void> record_digests(sqlite::Connection& connection, std::string_view begin_statement,
                            const std::vector<cache::ChapterVectorDigest>& updates) {
  // With no digests to record, no transaction is opened.
  if (updates.empty()) return {};
  TRY(connection.exec(std::string(begin_statement)));
  // The outcome of the ROLLBACK is ignored on purpose of the return value: the caller gets the
  // error that caused it.
  auto rollback = [&](DataError error) -> Result<void> {
    (void)connection.exec("ROLLBACK");
    return fail(std::move(error));
  };
  for (const auto& update : updates) {
    auto changed = cache::record_chapter_vector_digest(connection, update);
    if (!changed) return rollback(std::move(changed).error());
    // Exactly one row must take the digest. A chapter whose row is gone or no longer fits fails
    // the call and undoes the digests written before it in this transaction.
    if (*changed != 1) return rollback(chapter_changed_error(update.source_work_id, update.chapter_file_name));
    FABLEWICK_FAILPOINT("reference_vector_finalize.digest");
  }
  FABLEWICK_FAILPOINT("reference_vector_finalize.commit");
  // A failed COMMIT may leave the transaction open, so it is rolled back as well.
  if (auto committed = connection.exec("COMMIT"); !committed) return rollback(committed.error());
  FABLEWICK_FAILPOINT("reference_vector_finalize.committed");
  return {};
}

}  // namespace

// Upper-case digits are refused because these hashes are compared as plain text, where "AB" and
// "ab" would differ.
bool is_lower_hex_digest(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_reference_chapter_file_name(std::string_view source_work_id, std::string_view name) {
  return !vector::file_name_outside_work(source_work_id, name) && utf16_len(name) <= kMaxFileNameUnits;
}

Result<void> check_embedding_model(const VectorContext& context, std::string_view model) {
  vector_store::EmbeddingSpace space = TRY(vector::require_embedding_space(context));
  if (space.model == model) return {};
  json::Object details;
  // Both dimensions are the same number since only the model name disagrees. The vector count is
  // null because no vectors are counted here.
  details.insert("expectedDim", json::Value(uint64_t{space.dim}));
  details.insert("actualDim", json::Value(uint64_t{space.dim}));
  details.insert("expectedModel", json::Value(model));
  details.insert("foreignVectorCount", json::Value(nullptr));
  return fail(DataError::make(vector_store::codes::kIndexIncompatible).with_details(json::Value(std::move(details))));
}

// Window hashes are a "sha256:" prefix and base64url text, unlike the bare lower-case hex of
// document hashes, so the two forms cannot be compared with each other.
std::string window_content_hash(std::string_view text) {
  auto digest = sha256_digest(text);
  return "sha256:" + encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The strings are moved out, so the record must not be read after this call.
VectorDigestEntry digest_entry(vector_store::VectorRecord&& record) {
  return VectorDigestEntry{std::move(record.id), std::move(record.source_ref.id), std::move(record.chunk.content_hash),
                           std::move(record.embedding_model), std::move(record.source_ref.version_id),
                           record.embedding_dim};
}

std::string chapter_vector_digest(std::string_view model, std::vector<VectorDigestEntry> entries) {
  // Sorting by id makes the digest independent of scan order. The order is by UTF-16 code units,
  // which can differ from byte order: U+1F600 begins with the unit D83D and sorts before U+FF5E,
  // while in UTF-8 it sorts after.
  std::stable_sort(entries.begin(), entries.end(), [](const VectorDigestEntry& a, const VectorDigestEntry& b) {
    return compare_utf16_code_units(a.id, b.id) < 0;
  });
  // The hashed text is compact JSON, for example ["m",[["w1","s1",null,"h1","m",3]]] for one
  // window without a version and with dimension 3. A change in field order, spacing or the null
  // would give a different digest for the same windows.
  std::string text = "[";
  json::write_string(model, text);
  text += ",[";
  bool first = true;
  for (const auto& e : entries) {
    if (!first) text += ',';
    first = false;
    text += '[';
    json::write_string(e.id, text);
    text += ',';
    json::write_string(e.source_id, text);
    text += ',';
    if (e.version_id) json::write_string(*e.version_id, text);
    else text += "null";
    text += ',';
    json::write_string(e.content_hash, text);
    text += ',';
    json::write_string(e.embedding_model, text);
    text += ',';
    json::write_u64(e.embedding_dim, text);
    text += ']';
  }
  text += "]]";
  return sha256_hex(text);
}

// Chapters are hashed in the order given, so callers must keep that order stable. The zero bytes
// mark where each part ends: without them the names "a", "bc" and "ab", "c" would feed the same
// bytes. A chapter without a digest adds nothing between its two zeros. The digest pointer itself
// must not be null.
std::string work_digest(const std::vector<ChapterDigest>& chapters) {
  Sha256 hash;
  const char zero = '\0';
  for (const auto& chapter : chapters) {
    hash.update(chapter.file_name);
    hash.update(&zero, 1);
    if (*chapter.digest) hash.update(**chapter.digest);
    hash.update(&zero, 1);
  }
  return hex_lower(hash.finish());
}

Result<json::Value> finalize_windows(const std::string& project_root, VectorContext& context,
                                     sqlite::Connection& connection, std::string_view begin_statement,
                                     const vector::ReferenceWindowsFinalizeInput& input) {
  TRY(check_input(input));
  TRY(check_embedding_model(context, input.embedding_model));
  // The dereference relies on the model check above, which has already required the context's
  // embedding space.
  const std::string& model = context.scope.embedding->model;

  std::unordered_map<std::string_view, size_t> work_index;
  std::vector<WorkTally> works(input.source_work_ids.size());
  for (size_t i = 0; i < input.source_work_ids.size(); ++i) work_index.emplace(input.source_work_ids[i], i);
  std::unordered_map<std::string, size_t> chapter_index;
  std::vector<ChapterTally> chapters(input.chapters.size());
  for (size_t i = 0; i < input.chapters.size(); ++i) {
    const auto& chapter = input.chapters[i];
    ChapterTally& tally = chapters[i];
    tally.work = work_index.at(chapter.source_work_id);
    for (const auto& window : chapter.windows) tally.windows.emplace(window.id, window.content_hash);
    WorkTally& work = works[tally.work];
    if (work.total + chapter.windows.size() > kMaxSafe) return invalid();
    work.total += chapter.windows.size();
    // The key is the id that stored windows carry as their source id, which lets the scan find a
    // window's chapter without its file name.
    chapter_index.emplace(vector::reference_chapter_vector_id(chapter.source_work_id, chapter.file_name), i);
  }

  // The stored windows, tallied per chapter; a missing table lists nothing.
  TRY(vector::scan_reference_window_records(
      context, input.source_work_ids, std::nullopt, [&](vector_store::VectorRecord&& record) -> Result<void> {
        const auto& work_id = record.metadata.source_work_id;
        auto work = work_id ? work_index.find(*work_id) : work_index.end();
        // A scanned record without a work id, or with one that was not asked for, is a broken
        // record and fails the whole call.
        if (work == work_index.end()) return fail(vector_store::record_invalid_error());
        auto found = chapter_index.find(record.source_ref.id);
        // The window belongs to a requested work but to a chapter the request lacks, or to a
        // chapter of another work. The work is marked incomplete and the scan goes on, so its
        // other chapters can still have their digests recorded.
        if (found == chapter_index.end() || chapters[found->second].work != work->second) {
          works[work->second].incomplete = true;
          return {};
        }
        ChapterTally& tally = chapters[found->second];
        const auto& requested = input.chapters[found->second];
        // Counted before the comparison, so a stale or unrequested window keeps the chapter from
        // being complete.
        ++tally.listed;
        auto window = tally.windows.find(record.id);
        // Three things must agree: the document version, the window id and the window's content
        // hash. A window made from an earlier text of the chapter fails on the version even if its
        // own text is the same.
        if (record.source_ref.version_id && *record.source_ref.version_id == requested.content_hash &&
            window != tally.windows.end() && window->second == record.chunk.content_hash) {
          ++tally.matched;
          tally.entries.push_back(digest_entry(std::move(record)));
        }
        return {};
      }));

  std::vector<references::ReferenceWork> listed = TRY(references::list_reference_works(project_root));
  for (size_t i = 0; i < input.source_work_ids.size(); ++i) {
    const std::string& id = input.source_work_ids[i];
    bool found = std::any_of(listed.begin(), listed.end(), [&](const auto& w) { return w.source_work_id == id; });
    if (found) {
      json::Value summary = TRY(catalog::read_catalog_summary(project_root, id));
      const json::Value* state = summary.get("state");
      // A catalog in state "invalid" is treated like a work that is not listed; a summary without
      // a state is not.
      found = !(state && state->as_string() && *state->as_string() == "invalid");
    }
    if (!found) works[i].unlisted = works[i].unavailable = true;
  }

  std::vector<cache::ChapterVectorDigest> updates;
  for (size_t i = 0; i < input.chapters.size(); ++i) {
    TRY(cancel::check_canceled());
    const auto& chapter = input.chapters[i];
    ChapterTally& tally = chapters[i];
    WorkTally& work = works[tally.work];
    // Matches found by the scan are not added for such a work, so its completed count stays 0.
    if (work.unlisted) continue;
    auto document = TRY(references::read_reference_document(project_root, chapter.file_name, listed));
    if (!document) {
      work.unavailable = true;
      continue;
    }
    // A document held under another work contradicts the request, so this is an error and not just
    // an unavailable chapter.
    if (document->source_work_id != chapter.source_work_id) return invalid();
    // The document changed after the windows were prepared. Its matched windows are left out of
    // completed, and no digest is queued for the old text.
    if (document->content_hash != chapter.content_hash) {
      work.unavailable = true;
      continue;
    }
    if (work.completed + tally.matched > kMaxSafe) return invalid();
    work.completed += tally.matched;
    // With 3 windows requested, 3 listed and 3 matched pass; 4 listed or 2 matched do not. A
    // chapter with no windows requested and none stored passes too, and gets the digest of an
    // empty list.
    if (tally.listed == chapter.windows.size() && tally.matched == tally.listed) {
      updates.push_back({chapter.source_work_id, chapter.file_name, chapter.content_hash,
                         chapter_vector_digest(model, std::move(tally.entries))});
    } else {
      work.incomplete = true;
    }
  }
  // Last chance to cancel before the first write: until here the digests exist only in the updates
  // list.
  TRY(cancel::check_canceled());
  TRY(record_digests(connection, begin_statement, updates));

  json::Array results;
  for (size_t i = 0; i < works.size(); ++i) {
    const WorkTally& work = works[i];
    json::Object result;
    result.insert("sourceWorkId", json::Value(input.source_work_ids[i]));
    result.insert("total", json::Value(work.total));
    result.insert("completed", json::Value(work.completed));
    // Unavailable wins over incomplete, so a work with one changed document and one chapter
    // lacking windows reports "idle". Digests of its other chapters, if they matched, have been
    // recorded all the same.
    result.insert("state", json::Value(work.unavailable ? "idle" : work.incomplete ? "failed" : "complete"));
    results.push_back(json::Value(std::move(result)));
  }
  json::Object reply;
  reply.insert("sourceWorks", json::Value(std::move(results)));
  return json::Value(std::move(reply));
}

}  // namespace data::reference_vector_finalize
