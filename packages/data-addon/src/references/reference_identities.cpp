// The repairing read of a work's identities (invalid entries dropped, broken parent links
// cut, the repaired file rewritten after its bytes were kept aside), the run state beside
// it, and the identity counts and summaries over the stored windows.
#include "references/reference_identities.h"

#include <filesystem>
#include <unordered_set>

#include "base/ids.h"
#include "base/json_equal.h"
#include "file_write/probe.h"
#include "json/reader.h"
#include "publication/publication.h"
#include "base/sha256.h"
#include "json/writer.h"
#include "references/identity_artifact.h"
#include "reference_run/run_state.h"
#include "references/reference_works.h"
#include "references/source_windows.h"
#include "session/session_state.h"
#include "reference_files/work_metadata.h"
#include "reference_files/work_files.h"

namespace data::reference_identities {
namespace {

namespace fs = std::filesystem;
using namespace identity_artifact;

// Strips one leading UTF-8 byte order mark so that the JSON parser starts at the text itself. The
// result is a view into the caller's bytes and lives no longer than they do. The callers keep the
// full bytes, mark included, for the hash and for the write that follows a repair.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// Some identity names a type outside the eleven (or a type that is not a string).
bool names_unknown_type(const json::Value& stored) {
  const json::Value* identities = stored.get("identities");
  // With no list of identities there is nothing of an unknown type, and the caller goes on to the
  // repair. An identity without a type list is passed over here too and left for the repair to
  // judge.
  if (identities == nullptr || !identities->as_array()) return false;
  for (const json::Value& identity : *identities->as_array()) {
    const json::Value* types = identity.get("identityTypes");
    if (types == nullptr || !types->as_array()) continue;
    for (const json::Value& type : *types->as_array())
      if (!type.as_string() || !is_identity_type(*type.as_string())) return true;
  }
  return false;
}

// Whole numbers 0..=2^53-1 as stored, anything else 0.
json::Value timestamp_or_zero(const json::Value* value) {
  // Examples: 1700000000000 is kept, 1700000000000.0 becomes the integer 1700000000000, and 12.5,
  // -1 or "12" become 0.
  if (value != nullptr && value->is_number()) {
    if (auto u = value->as_u64(); u && *u <= 9007199254740991ULL) return json::Value(*u);
    if (value->is_float()) {
      double d = *value->as_f64();
      // The range is tested before the cast because converting a double outside the range of
      // uint64_t is undefined. NaN fails the first comparison. The cast back finds fractions: 12.5
      // turns into 12, which is not equal to 12.5.
      if (d >= 0 && d <= 9007199254740991.0 && static_cast<double>(static_cast<uint64_t>(d)) == d)
        return json::Value(static_cast<uint64_t>(d));
    }
  }
  return json::Value(0u);
}

// Keeps what is valid of a stored artifact (see the repair rules of the artifact).
Result<json::Value> repair(const json::Value& stored, std::string_view source_work_id) {
  // Building on an empty artifact means that only the root keys set below get into the result; any
  // other root key of the stored file is dropped. Each entry is checked separately, so one bad
  // entry costs itself and not its whole list.
  json::Value result = empty_artifact();
  json::Object& root = *result.as_object();
  json::Array kept;
  std::vector<std::optional<std::string>> parents;
  std::unordered_set<std::string> ids;
  if (const json::Value* identities = stored.get("identities"); identities && identities->as_array()) {
    for (const json::Value& element : *identities->as_array()) {
      if (!element.is_object()) continue;
      json::Value identity = element;
      json::Object& fields = *identity.as_object();
      // The aliases are normalized before the check, so the check sees the mended list. The count
      // limit passed is the largest size_t, which leaves the number of aliases uncut at this step.
      fields.insert("aliases", normalize_string_list(element.get("aliases"), static_cast<size_t>(-1), kMaxLabelUnits));
      std::optional<std::string> parent;
      // The parent link is taken out and held back, because the identity is checked next in an
      // artifact where it stands alone and its parent cannot be found. A parentId that is not a
      // string or not an identity id is lost here, while the identity stays.
      if (auto removed = fields.shift_remove("parentId"); removed && removed->as_string() &&
                                                           is_identity_id(*removed->as_string()))
        parent = *removed->as_string();
      json::Value alone = empty_artifact();
      (*alone.as_object()->find("identities")->as_array()).push_back(std::move(identity));
      // An artifact holding this single identity goes through the same check as a whole one. A
      // failure drops the identity and is not reported.
      auto checked = load_checked(std::move(alone), source_work_id);
      if (!checked) continue;
      json::Value canonical = (*checked->as_object()->find("identities")->as_array())[0];
      // Read from the checked copy and not from the stored element: only after load_checked is the
      // identityId taken to be a string, so it is dereferenced without a test.
      const std::string id = *canonical.get("identityId")->as_string();
      // The first identity with an id wins and later ones are dropped. The set also grows by ids
      // past the limit and never shrinks, so once it is larger than kMaxIdentities nothing more is
      // kept.
      if (!ids.insert(id).second || ids.size() > kMaxIdentities) continue;
      // parents and kept grow together: index i in one belongs to index i in the other.
      parents.push_back(std::move(parent));
      kept.push_back(std::move(canonical));
    }
  }
  // Links go back only when the list is complete, since a child may be stored before its parent.
  for (size_t i = 0; i < kept.size(); ++i)
    if (parents[i]) kept[i].as_object()->insert("parentId", json::Value(*parents[i]));
  while (auto offender = find_invalid_parent(kept)) kept[*offender].as_object()->shift_remove("parentId");
  root.insert("identities", json::Value(std::move(kept)));
  root.insert("selectedChapterIds", normalize_string_list(stored.get("selectedChapterIds"), kMaxChapterIds, 500));
  root.insert("submittedCandidateLabels",
              normalize_string_list(stored.get("submittedCandidateLabels"), kMaxChapterIds, kMaxLabelUnits));
  json::Array chunks;
  if (const json::Value* stored_chunks = stored.get("candidateChunks"); stored_chunks && stored_chunks->as_array()) {
    for (const json::Value& element : *stored_chunks->as_array()) {
      if (!element.is_object()) continue;
      json::Value chunk = element;
      // Timestamps are mended before the check, so a createdAt of "yesterday" becomes 0 and does
      // not by itself cost the chunk.
      chunk.as_object()->insert("createdAt", timestamp_or_zero(element.get("createdAt")));
      chunk.as_object()->insert("updatedAt", timestamp_or_zero(element.get("updatedAt")));
      // Chunks keep their stored order; when the limit is reached, the later ones are dropped.
      if (!check_candidate_chunk(chunk, source_work_id) || chunks.size() >= kMaxChunks) continue;
      chunks.push_back(std::move(chunk));
    }
  }
  root.insert("candidateChunks", json::Value(std::move(chunks)));
  // The fixed key order puts these two where they belong whatever order they are set in.
  if (const json::Value* truncated = stored.get("sourceTruncated"); truncated && truncated->is_bool())
    root.insert("sourceTruncated", *truncated);
  if (const json::Value* checkpoint = stored.get("candidateReviewCheckpoint"); checkpoint && checkpoint->is_object()) {
    json::Value copy = *checkpoint;
    // The copy is brought into canonical form before it is checked. A failure here ends the whole
    // repair with an error, whereas a checkpoint that fails the check below is just left out.
    TRY(canonicalize_object(copy, kCheckpointKeys));
    if (check_checkpoint(copy)) root.insert("candidateReviewCheckpoint", std::move(copy));
  }
  // The parts were checked one by one; this checks them together. If it fails, the caller gets the
  // error before it has written anything.
  return load_checked(std::move(result), source_work_id);
}

}  // namespace

Result<fs::path> artifact_path(const std::string& project_root, std::string_view source_work_id) {
  // The id becomes part of a path, so its form is tested before any folder lookup.
  if (!is_canonical_uuid(source_work_id)) return fail(std::string("reference_invalid_path"));
  fs::path folder = TRY(reference_work::require_work(project_root, source_work_id));
  return folder / kIdentitiesFileName;
}

Result<LoadedArtifact> load_artifact(const std::string& project_root, std::string_view source_work_id) {
  fs::path path = TRY(artifact_path(project_root, source_work_id));
  auto read = TRY(file_write::read_file_limited(path.string(), reference_list::kReferenceFileLimit));
  // A missing file reads as no identities, and no file is created. The absent text lets the caller
  // tell this from a file that exists but yields none.
  if (!read) return LoadedArtifact{empty_artifact(), std::nullopt};
  auto parsed = json::parse(without_bom(read->bytes));
  // A text that is not JSON, or an identity of a type this version does not know, reads as
  // no identities; the file is left as it is, for whatever wrote it.
  if (!parsed || names_unknown_type(*parsed))
    return LoadedArtifact{TRY(load_checked(empty_artifact(), source_work_id)), std::move(read->bytes)};
  json::Value result = TRY(repair(*parsed, source_work_id));
  // Values are compared, not bytes, so a file that differs only in white space or a byte order
  // mark is not rewritten.
  if (json_equal(result, *parsed)) return LoadedArtifact{std::move(result), std::move(read->bytes)};
  // The old bytes are put aside first; if that fails, the function returns and the stored file is
  // not replaced.
  TRY(reference_list::keep_reference_file_aside(project_root, path, read->bytes, "repair_reference_identities"));
  TRY(publication::write_json_file_if_changed(project_root, path, read->bytes, result));
  // The text is made from the repaired value and not read back from disk. It has to be made before
  // the value is moved out on the next line.
  std::string text = artifact_text(result);
  return LoadedArtifact{std::move(result), std::move(text)};
}

Result<json::Value> load_identities(const std::string& project_root, std::string_view source_work_id) {
  // Even a caller that wants just the identities may cause the file to be repaired on disk.
  return std::move(TRY(load_artifact(project_root, source_work_id)).artifact);
}

Result<std::optional<LoadedRunState>> load_run_state(const std::string& project_root,
                                                     std::string_view source_work_id) {
  using Out = std::optional<LoadedRunState>;
  fs::path path = fs::path(TRY(reference_work::require_work(project_root, source_work_id))) / reference_run::kRunStateFileName;
  auto read = TRY(file_write::read_file_limited(path.string(), reference_list::kReferenceFileLimit));
  if (!read) return Out();
  auto parsed = json::parse(without_bom(read->bytes));
  // Text that does not parse goes on as a null value, so it meets the same validation as a parsed
  // state.
  json::Value pruned = reference_run::retain_known_keys(parsed ? *parsed : json::Value());
  if (!reference_run::validate_run_state(pruned, source_work_id)) {
    // A state that fails validation is removed and then reads as absent, unlike an identities file
    // that does not parse, which stays. The copy comes first, so a failed copy leaves the file in
    // place.
    TRY(reference_list::keep_reference_file_aside(project_root, path, read->bytes, "remove_reference_identity_run_state"));
    TRY(reference_list::remove_metadata_file(project_root, path, read->bytes));
    return Out();
  }
  // The braces evaluate from left to right, so the hash is taken from the bytes before they are
  // moved. It covers the file as stored, byte order mark included.
  if (parsed && json_equal(*parsed, pruned))
    return Out(LoadedRunState{std::move(pruned), fw::sha256_hex(read->bytes), std::move(read->bytes)});
  TRY(reference_list::keep_reference_file_aside(project_root, path, read->bytes, "repair_reference_identity_run_state"));
  TRY(publication::write_json_file_if_changed(project_root, path, read->bytes, pruned));
  std::string text;
  json::write_pretty(pruned, text);
  text += '\n';
  // After a rewrite the hash belongs to the new text, final newline included, and not to the bytes
  // that were read.
  std::string hash = fw::sha256_hex(text);
  return Out(LoadedRunState{std::move(pruned), std::move(hash), std::move(text)});
}

bool has_completed_breakdown(const json::Value& artifact, const json::Value* run_state) {
  // A run that succeeded on the full source is enough, even when the artifact holds no identities.
  // Any other run state does not settle the answer: with a state of "failed", an artifact with two
  // identities, one selected chapter and no truncation still counts as completed.
  if (run_state != nullptr) {
    const json::Value* state = run_state->get("state");
    const json::Value* truncated = run_state->get("sourceTruncated");
    if (state && state->as_string() && *state->as_string() == "succeeded" &&
        !(truncated && truncated->as_bool() == std::optional<bool>(true)))
      return true;
  }
  // Only a stored true counts as truncated; a missing flag does not stand in the way.
  if (const json::Value* truncated = artifact.get("sourceTruncated"); truncated && truncated->as_bool() == std::optional<bool>(true))
    return false;
  const json::Value* identities = artifact.get("identities");
  if (identities == nullptr || !identities->as_array() || identities->as_array()->empty()) return false;
  const json::Value* chapters = artifact.get("selectedChapterIds");
  return chapters && chapters->as_array() && !chapters->as_array()->empty();
}

Result<bool> work_identity_status(const std::string& project_root, std::string_view source_work_id) {
  json::Value artifact = TRY(load_identities(project_root, source_work_id));
  auto run = TRY(load_run_state(project_root, source_work_id));
  // A work without a run state is judged by its artifact alone.
  return has_completed_breakdown(artifact, run ? &run->value : nullptr);
}

namespace {

// The stored window count of (work, identity) when it is an integer of 0 or more, else 0.
uint64_t window_count(const json::Value& counts, std::string_view work, std::string_view identity) {
  const json::Value* per_work = counts.get(work);
  // A work or identity missing from the counts has no windows, so the counts need no entries of
  // zero.
  const json::Value* count = per_work ? per_work->get(identity) : nullptr;
  if (count == nullptr || !count->is_integer()) return 0;
  return count->as_u64().value_or(0);
}

Result<std::vector<std::string>> listed_work_ids(const std::string& project_root) {
  std::vector<std::string> ids;
  for (const references::ReferenceWork& work : TRY(references::list_reference_works(project_root)))
    ids.push_back(work.source_work_id);
  return ids;
}

}  // namespace

Result<json::Value> summarize_works(sqlite::Connection& connection, const std::string& project_root,
                                    const std::optional<std::string>& source_work_id) {
  // A given id is used as it is; without one, every listed work is summarized in list order.
  std::vector<std::string> ids = source_work_id ? std::vector<std::string>{*source_work_id}
                                                : TRY(listed_work_ids(project_root));
  // Counted once before the loop and shared by all works in it.
  json::Value counts = TRY(source_index::count_identity_windows(connection, source_work_id));
  bool completed = false;
  json::Array out;
  for (const std::string& id : ids) {
    // An error in one work ends the whole summary, unlike in count_summaries.
    json::Value artifact = TRY(load_identities(project_root, id));
    auto run = TRY(load_run_state(project_root, id));
    // One completed work makes the flag true for the whole answer, and later works cannot reset
    // it.
    completed = has_completed_breakdown(artifact, run ? &run->value : nullptr) || completed;
    // Ids are compared within one work only; the same id in two works is given out twice, each
    // with its own window count.
    std::unordered_set<std::string> emitted;
    for (const json::Value& identity : *artifact.get("identities")->as_array()) {
      const std::string& identity_id = *identity.get("identityId")->as_string();
      if (!emitted.insert(identity_id).second) continue;
      json::Value copy = identity;
      copy.as_object()->insert("sourceWindowCount", json::Value(window_count(counts, id, identity_id)));
      out.push_back(std::move(copy));
    }
  }
  return json::Value(json::Object{{"ok", json::Value(true)},
                                  {"hasCompletedBreakdown", json::Value(completed)},
                                  {"identities", json::Value(std::move(out))}});
}

Result<json::Value> count_summaries(sqlite::Connection& connection, const std::string& project_root,
                                    const std::optional<std::vector<std::string>>& source_work_ids) {
  // The limit applies to ids the caller names, not to the project's own list. An empty list gives
  // an empty array; only an absent one means all works.
  if (source_work_ids && source_work_ids->size() > kMaxSummaryIds) return fail(invalid_request_data_error());
  std::vector<std::string> ids = source_work_ids ? *source_work_ids : TRY(listed_work_ids(project_root));
  json::Array out;
  for (const std::string& id : ids) {
    // The lambda confines TRY: an error inside it ends this work's summary and not the loop over
    // the others.
    auto summary = [&]() -> Result<json::Value> {
      json::Value counts = TRY(source_index::count_identity_windows(connection, id));
      json::Value artifact = TRY(load_identities(project_root, id));
      // The value is not used, but an error in reading the run state still turns this work's row
      // into a failed one.
      TRY(load_run_state(project_root, id));
      const json::Array& identities = *artifact.get("identities")->as_array();
      // Identities with at least one stored window: counts of 3, 0 and 1 give an identityCount of
      // 3 and a searchable count of 2.
      uint64_t searchable = 0;
      for (const json::Value& identity : identities)
        if (window_count(counts, id, *identity.get("identityId")->as_string()) > 0) ++searchable;
      return json::Value(json::Object{{"sourceWorkId", json::Value(id)},
                                      {"ok", json::Value(true)},
                                      {"identityCount", json::Value(static_cast<uint64_t>(identities.size()))},
                                      {"searchableIdentityCount", json::Value(searchable)}});
    }();
    // A retryable error ends the whole call, so that a passing condition is not reported as a
    // failed work. Any other error becomes a row with "ok" false, and the rows stay in step with
    // the ids.
    if (!summary && is_shared_read_retryable(summary.error())) return std::unexpected(std::move(summary).error());
    out.push_back(summary ? std::move(*summary)
                          : json::Value(json::Object{{"sourceWorkId", json::Value(id)}, {"ok", json::Value(false)}}));
  }
  return json::Value(std::move(out));
}

}  // namespace data::reference_identities
