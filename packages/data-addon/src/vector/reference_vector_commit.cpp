// commitReferenceWindows: every record checked against the chapter it names, then one
// reindex of the chunk table; the part of a chapter whose document changed since the plan is
// left out and reported in "changedSourceIds".
#include "vector/reference_vector_commit.h"

#include <unordered_map>
#include <unordered_set>

#include "base/ids.h"
#include "base/text_order.h"
#include "references/reference_works.h"
#include "vector_store/reference_ids.h"
#include "vector/reference_vector_finalize.h"
#include "vector/reference_window_scan.h"
#include "vector/vector_executor.h"

namespace data::reference_vector_commit {
namespace {

// The delete limit applies to the list as sent, before repeated ids are removed, and the file name
// limit counts UTF-16 units, not bytes.
constexpr size_t kMaxChapters = 4096;
constexpr size_t kMaxDeleteIds = 10000;
constexpr size_t kMaxFileNameUnits = 500;

using vector::ReferenceChapterCondition;

std::unexpected<DataError> invalid() { return fail(invalid_request_data_error()); }

// Ids and file names must each be unique, which lets commit_windows map a source id to exactly one
// chapter. A chapter may come without a content hash: that states that its document is expected to
// be missing.
Result<void> check_chapters(const std::vector<ReferenceChapterCondition>& chapters) {
  if (chapters.empty() || chapters.size() > kMaxChapters) return invalid();
  std::unordered_set<std::string_view> ids, names;
  for (const auto& chapter : chapters) {
    if (!vector_store::contract::is_short_text(chapter.source_id)) return invalid();
    if (!references::is_safe_relative_path(chapter.file_name) || utf16_len(chapter.file_name) > kMaxFileNameUnits)
      return invalid();
    if (chapter.content_hash && !reference_vector_finalize::is_lower_hex_digest(*chapter.content_hash))
      return invalid();
    if (!ids.insert(chapter.source_id).second || !names.insert(chapter.file_name).second) return invalid();
  }
  return {};
}

// The record belongs to the chapter its sourceRef names: a window of that chapter's work and
// file, every chapter range naming the file.
const ReferenceChapterCondition* owning_chapter(
    const vector_store::VectorRecord& record,
    const std::unordered_map<std::string_view, const ReferenceChapterCondition*>& chapters) {
  auto found = chapters.find(record.source_ref.id);
  if (found == chapters.end() || record.source_ref.kind != vector::kReferenceWindowKind) return nullptr;
  const ReferenceChapterCondition& chapter = *found->second;
  const auto& work = record.metadata.source_work_id;
  if (!work || !is_canonical_uuid(*work)) return nullptr;
  // The id is computed again from the record's own work and the chapter's file name, so a record
  // cannot join a chapter by its source id alone when its work differs.
  if (vector::reference_chapter_vector_id(*work, chapter.file_name) != chapter.source_id) return nullptr;
  // A record with no chapter ranges passes; one range naming another file is enough to refuse it.
  for (const auto& range : record.chunk.chapter_ranges) {
    if (range.chapter_id != chapter.file_name) return nullptr;
  }
  return &chapter;
}

}  // namespace

Result<json::Value> commit_windows(const std::string& project_root, VectorContext& context,
                                   vector::ReferenceWindowsCommitInput input) {
  TRY(check_chapters(input.chapters));
  vector::ReindexInput& mutation = input.mutation;
  if (mutation.delete_chunk_ids.size() > kMaxDeleteIds) return invalid();
  for (const auto& id : mutation.delete_chunk_ids) {
    if (!vector_store::contract::is_short_text(id)) return invalid();
  }
  // The keys are views and the values pointers into input.chapters, so that vector must stay
  // unmoved and unresized until the end. Moving input.mutation away later does not disturb them.
  std::unordered_map<std::string_view, const ReferenceChapterCondition*> chapter_index;
  for (const auto& chapter : input.chapters) chapter_index.emplace(chapter.source_id, &chapter);

  if (mutation.upsert) {
    TRY(vector::validate_upsert_input(context, *mutation.upsert));
    for (const auto& record : mutation.upsert->chunks) {
      const ReferenceChapterCondition* chapter = owning_chapter(record, chapter_index);
      // A chapter without a hash stands for a missing document, so it can have deletions but no
      // new windows.
      if (chapter == nullptr || !chapter->content_hash) return invalid();
      const std::string& hash = *chapter->content_hash;
      // The version is held twice, on the record and on its chunk, and both must equal the planned
      // document hash; an absent version counts as a mismatch.
      if (record.source_ref.version_id != hash || record.chunk.source_ref.version_id != hash) return invalid();
    }
  }

  // The stored records named for deletion; ids no record carries are dropped below.
  std::unordered_map<std::string, std::string> existing;
  // Repeats are dropped while first-seen order is kept: "a", "b", "a" becomes "a", "b". The count
  // then gives the exact number of records expected at most.
  std::vector<std::string> distinct;
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& id : mutation.delete_chunk_ids) {
      if (seen.insert(id).second) distinct.push_back(id);
    }
  }
  if (!distinct.empty()) {
    vector::ListInput listing;
    listing.filter = vector_store::Filter{};
    listing.filter->chunk_ids = distinct;
    // One more than the number of ids makes a doubled stored id visible: for two ids the limit is
    // three, and a third hit must repeat an id, which the emplace below reports as an invalid
    // record.
    listing.limit = distinct.size() + 1;
    vector::Hits hits = TRY(vector::list_chunks(context, listing));
    for (auto& hit : hits) {
      // A stored record outside the named chapters refuses the whole request, so a caller cannot
      // delete windows of a chapter it did not list.
      if (owning_chapter(hit.record, chapter_index) == nullptr) return invalid();
      if (!existing.emplace(hit.record.id, hit.record.source_ref.id).second)
        return fail(vector_store::record_invalid_error());
    }
  }

  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(project_root));
  json::Array changed_ids;
  std::unordered_set<std::string_view> changed;
  for (const auto& chapter : input.chapters) {
    auto document = TRY(references::read_reference_document(project_root, chapter.file_name, works));
    // A document that exists must have the planned hash; one that is missing must have been
    // planned without a hash. A document that has since appeared, vanished or been edited
    // therefore marks its chapter as changed.
    bool unchanged = document ? chapter.content_hash && document->content_hash == *chapter.content_hash
                              : !chapter.content_hash;
    if (unchanged) continue;
    changed.insert(chapter.source_id);
    changed_ids.push_back(json::Value(chapter.source_id));
  }

  std::vector<std::string> deletions;
  for (auto& id : mutation.delete_chunk_ids) {
    auto found = existing.find(id);
    // An id is kept if a stored record carries it and that record's chapter is unchanged. Together
    // with the erase below this drops both halves of a changed chapter, so its old windows are not
    // removed while their replacements are held back.
    if (found != existing.end() && !changed.contains(found->second)) deletions.push_back(std::move(id));
  }
  mutation.delete_chunk_ids = std::move(deletions);
  if (mutation.upsert) {
    auto& chunks = mutation.upsert->chunks;
    std::erase_if(chunks, [&](const vector_store::VectorRecord& r) { return changed.contains(r.source_ref.id); });
    // An upsert left without chunks is removed altogether, so the operation sees either real
    // records or no upsert.
    if (chunks.empty()) mutation.upsert.reset();
  }

  // This runs even if filtering left no deletions and no upsert, so the reply keeps its usual
  // fields and the changed ids are still reported.
  json::Value result = TRY(vector::run_vector_operation_to_json(context, std::move(mutation)));
  json::Object* object = result.as_object();
  if (object == nullptr) return fail(vector_result_invalid_error());
  object->insert("changedSourceIds", json::Value(std::move(changed_ids)));
  return result;
}

}  // namespace data::reference_vector_commit
