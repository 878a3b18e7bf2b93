// The referencePreparation operations: the vector gate, the work ids, each work's readiness
// (catalog counts, preparation record, source summary) and the evidence source of chosen
// chapters with their spans and windows. A failure only an exclusive run can cure ends the
// request; others are reported per work.
#include "references/reference_preparation.h"

#include <algorithm>

#include "base/cancel.h"
#include "base/ids.h"
#include "references/catalog_operations.h"
#include "references/chapter_spans_cache.h"
#include "references/reference_identities.h"
#include "references/reference_works.h"
#include "references/work_reads.h"
#include "references/reference_list.h"
#include "references/reference_usage.h"
#include "references/source_cache.h"
#include "session/family_registry.h"
#include "session/project_context.h"
#include "session/session_state.h"

namespace data::reference_preparation {
namespace {

// Indexed by operation number, in the same order as the switch in
// decode_reference_preparation_action; used to name the expected record when the input is not an
// object.
constexpr std::string_view kRecordNames[] = {"VectorGate", "WorkIds", "Status", "EvidenceSource"};
// Bounds both the work ids of a vector gate and the file names of an evidence source: 100000
// entries pass, 100001 refuse the request.
constexpr size_t kMaxListed = 100000;

// This and the three input types after it add no data to their base structs, only the table that
// ties each JSON key to a member; the decoder's switch pairs each one with its base.
struct VectorGateInput : VectorGate {
  static constexpr auto json_record() {
    return decode::record<VectorGateInput>("VectorGate",
                                           decode::field("sourceWorkIds", &VectorGateInput::source_work_ids),
                                           decode::field("locale", &VectorGateInput::locale));
  }
};
struct WorkIdsInput : WorkIds {
  static constexpr auto json_record() {
    return decode::record<WorkIdsInput>("WorkIds", decode::field("locale", &WorkIdsInput::locale));
  }
};
struct StatusInput : Status {
  static constexpr auto json_record() {
    return decode::record<StatusInput>("Status", decode::field("sourceWorkId", &StatusInput::source_work_id),
                                       decode::field("locale", &StatusInput::locale));
  }
};
struct EvidenceSourceInput : EvidenceSource {
  static constexpr auto json_record() {
    return decode::record<EvidenceSourceInput>(
        "EvidenceSource", decode::field("sourceWorkId", &EvidenceSourceInput::source_work_id),
        decode::field("fileNames", &EvidenceSourceInput::file_names),
        decode::field("locale", &EvidenceSourceInput::locale));
  }
};

// The chapterHashes written here are the same values that status compares with the cleaning
// receipt.
json::Value summary_value(const cache::SourceSummary& summary) {
  json::Object out;
  out.insert("sourceHash", json::Value(summary.source_hash));
  out.insert("chapterHashes", summary.chapter_hashes);
  json::Array chapters(summary.chapters.begin(), summary.chapters.end());
  out.insert("chapters", json::Value(std::move(chapters)));
  return json::Value(std::move(out));
}

// One work's readiness element.
Result<json::Value> readiness(const std::string& root, const references::ReferenceWork& work,
                              const std::string& locale, const std::vector<references::ReferenceWork>& works) {
  // A failing step leaves through TRY, so a half-filled element is never returned; vector_gate
  // then decides whether the failure ends the request. An unreadable catalog usually does not get
  // that far, since catalog_state turns ordinary failures into a state.
  json::Value preparation = TRY(reference_usage::run_action(root, reference_usage::Preparation{work.source_work_id}));
  auto refreshed = TRY(cache::refresh_source_cache(root, work.source_work_id, locale, works));
  json::Value catalog = TRY(catalog_state(root, work.source_work_id));
  json::Object out;
  out.insert("sourceWorkId", json::Value(work.source_work_id));
  out.insert("catalog", std::move(catalog));
  out.insert("preparation", std::move(preparation));
  // The refresh can succeed and still give no source; the key is then present with null.
  out.insert("source", refreshed ? summary_value(refreshed->summary) : json::Value());
  return json::Value(std::move(out));
}

// The result follows the order of the listing, not of the requested ids. With works A, B, C and
// ids [C, X, A, C] the reply holds A, then C: the unknown X is dropped silently and the duplicate
// has no effect. Absent ids mean every work, an empty id list means none.
Result<json::Value> vector_gate(const std::string& root, const VectorGate& input) {
  if (input.source_work_ids) {
    if (input.source_work_ids->size() > kMaxListed) return fail(invalid_request_data_error());
    // One malformed id refuses the whole request before any work is listed or refreshed.
    for (const std::string& id : *input.source_work_ids)
      if (!is_canonical_uuid(id)) return fail(invalid_request_data_error());
  }
  std::vector<references::ReferenceWork> works = TRY(reference_list::list_works_for_locale(root, input.locale));
  json::Array elements;
  for (const references::ReferenceWork& work : works) {
    // Checked outside the per-work error handling below, so a cancellation seen here ends the
    // request instead of becoming one work's errorCode.
    TRY(cancel::check_canceled());
    if (input.source_work_ids && std::find(input.source_work_ids->begin(), input.source_work_ids->end(),
                                           work.source_work_id) == input.source_work_ids->end())
      continue;
    // Held as a Result rather than unwrapped with TRY, because one work's ordinary failure must
    // not lose the elements of the others.
    Result<json::Value> element = readiness(root, work, input.locale, works);
    if (element) {
      elements.push_back(std::move(*element));
      continue;
    }
    // Turning this failure into an element would make the reply look complete, and the exclusive
    // run that could cure it would not follow.
    if (is_shared_read_retryable(element.error())) return std::unexpected(std::move(element).error());
    // A failed work carries only its id and errorCode, without the catalog, preparation and source
    // keys of a successful element.
    json::Object failed;
    failed.insert("sourceWorkId", json::Value(work.source_work_id));
    failed.insert("errorCode", json::Value(element.error().error_code));
    elements.push_back(json::Value(std::move(failed)));
  }
  json::Object out;
  out.insert("works", json::Value(std::move(elements)));
  return json::Value(std::move(out));
}

// Uses the same listing as vector_gate, so for one locale the ids come in the order of that
// operation's elements.
Result<json::Value> work_ids(const std::string& root, const WorkIds& input) {
  std::vector<references::ReferenceWork> works = TRY(reference_list::list_works_for_locale(root, input.locale));
  json::Array ids;
  for (const references::ReferenceWork& work : works) ids.push_back(json::Value(work.source_work_id));
  json::Object out;
  out.insert("sourceWorkIds", json::Value(std::move(ids)));
  return json::Value(std::move(out));
}

// An id that matches no work is not refused here: the count stays 0 and the later reads still run
// with that id. Unlike in vector_gate, a failure passed on by TRY ends the request, as there is
// only one work to report.
Result<json::Value> status(const std::string& root, const Status& input) {
  if (!is_canonical_uuid(input.source_work_id)) return fail(invalid_request_data_error());
  // The plain listing is enough because the loop only looks for one id; the locale matters only to
  // the source refresh, which receives this same list.
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(root));
  uint64_t chapter_count = 0;
  for (const references::ReferenceWork& work : works)
    if (work.source_work_id == input.source_work_id) {
      // Counts the work's collected files, whereas the catalog's counts come from its chapter
      // entries, so the two numbers may differ.
      chapter_count = TRY(references::collect_work_file_paths(work)).size();
      break;
    }
  json::Value usage = TRY(reference_usage::read_usage(root, input.source_work_id));
  json::Value preparation =
      TRY(reference_usage::run_action(root, reference_usage::Preparation{input.source_work_id}));
  auto refreshed = TRY(cache::refresh_source_cache(root, input.source_work_id, input.locale, works));
  // Without a refreshed source there is nothing to compare, so the work counts as not cleaned. The
  // hashes come from the refresh just made, so a chapter whose hash no longer equals the receipt's
  // turns this false.
  const bool cleaned = refreshed && !has_uncleaned_chapter(refreshed->summary.chapter_hashes, preparation);
  // Stays null when the identity status fails for an ordinary reason, which keeps "could not be
  // told" apart from a real answer; a failure that an exclusive run can cure still ends the
  // request.
  json::Value breakdown;
  if (auto complete = reference_identities::work_identity_status(root, input.source_work_id); complete)
    breakdown = json::Value(*complete);
  else if (is_shared_read_retryable(complete.error()))
    return std::unexpected(std::move(complete).error());
  json::Value catalog = TRY(catalog_state(root, input.source_work_id));
  return json::Value(json::Object{{"catalog", std::move(catalog)},
                                  {"preparation", std::move(preparation)},
                                  {"cleaned", json::Value(cleaned)},
                                  {"modelCalls", reference_usage::summarize_usage(usage)},
                                  {"breakdownComplete", std::move(breakdown)},
                                  {"chapterCount", json::Value(chapter_count)}});
}

// Builds the identity source, then adds spans and windows to each of its chapters in place. The
// pointers taken below lead into `source`, so it must not be moved or rebuilt until the loop is
// done.
Result<json::Value> evidence_source(sqlite::Connection& connection, const std::string& root,
                                    const EvidenceSource& input) {
  if (!is_canonical_uuid(input.source_work_id) || input.file_names.size() > kMaxListed)
    return fail(invalid_request_data_error());
  json::Value source =
      TRY(reference_work::build_identity_source(root, input.source_work_id, input.file_names, input.locale));
  json::Value* prepared = source.as_object() ? source.as_object()->find("prepared") : nullptr;
  json::Value* chapters = prepared && prepared->as_object() ? prepared->as_object()->find("chapters") : nullptr;
  // With no prepared chapters there is nothing to split, and the source is returned as it was
  // built.
  if (chapters == nullptr || !chapters->as_array() || chapters->as_array()->empty()) return source;
  for (json::Value& chapter : *chapters->as_array()) {
    TRY(cancel::check_canceled());
    const json::Value* summary = chapter.get("summary");
    const json::Value* file_name = summary ? summary->get("fileName") : nullptr;
    const json::Value* content = chapter.get("content");
    const json::Value* hash = chapter.get("contentHash");
    // Everything the span builder needs is checked before use; one chapter lacking its file name,
    // content or hash as a string refuses the whole request, not just that chapter.
    if (!chapter.as_object() || !file_name || !file_name->as_string() || !content || !content->as_string() || !hash ||
        !hash->as_string())
      return fail(invalid_request_data_error());
    // The strings are copied out of the chapter here, and the pointers into it are not used again
    // once the inserts below start changing that same object.
    cache::PrepareChapter prepare;
    prepare.source_work_id = input.source_work_id;
    prepare.file_name = *file_name->as_string();
    prepare.content = *content->as_string();
    prepare.content_hash = *hash->as_string();
    prepare.recount_tokens = true;
    const json::Value* truncated = chapter.get("contentTruncated");
    // A cut text is prepared as it is but never stored as the chapter's split.
    prepare.cache = !(truncated && truncated->as_bool() == std::optional<bool>(true));
    json::Value reply = TRY(cache::load_or_build_chapter_spans(connection, prepare));
    // All three keys are set on each chapter, with null for one the reply lacks, so a reader can
    // count on finding them.
    for (std::string_view key : {"spans", "windows", "windowIds"}) {
      const json::Value* value = reply.get(key);
      chapter.as_object()->insert(std::string(key), value ? *value : json::Value());
    }
  }
  return source;
}

}  // namespace

// Walks the summary's hashes, not the receipt's. With {a: 1, b: 2} in the summary, a receipt of
// {a: 1} gives true because b is missing, while {a: 1, b: 2, c: 3} gives false, since extra
// receipt entries are ignored. A summary with no members gives false even without a receipt.
bool has_uncleaned_chapter(const json::Value& chapter_hashes, const json::Value& preparation) {
  const json::Object* summary = chapter_hashes.as_object();
  // A summary without an object of hashes (only a hand-edited cache holds one) is not clean.
  if (summary == nullptr) return true;
  // A missing receipt or missing hashes leave `cleaned` null, and the first chapter of the summary
  // then counts as uncleaned.
  const json::Value* receipt = preparation.get("receipt");
  const json::Value* cleaned = receipt ? receipt->get("chapterHashes") : nullptr;
  for (const auto& member : *summary) {
    const json::Value* stored = cleaned ? cleaned->get(member.key) : nullptr;
    if (stored == nullptr || !(*stored == member.value)) return true;
  }
  return false;
}

decode::DecodeResult<Action> decode_reference_preparation_action(size_t index, const json::Value& input) {
  // Must come first: it guards the reads of kRecordNames[index] and leaves 3 as the only index
  // that can reach the default case.
  if (index >= std::size(kRecordNames)) return decode::refuse(decode::custom("unknown referencePreparation operation"));
  // A record is read from its object form only.
  if (!input.is_object()) return decode::refuse(decode::invalid_type(input, "struct " + std::string(kRecordNames[index])));
  // A new operation needs its case here, its name in kRecordNames and its type in Action; with
  // only the name added, its index would be decoded as an EvidenceSource.
  switch (index) {
    case 0: return decode::as<VectorGate, VectorGateInput>(input);
    case 1: return decode::as<WorkIds, WorkIdsInput>(input);
    case 2: return decode::as<Status, StatusInput>(input);
    default: return decode::as<EvidenceSource, EvidenceSourceInput>(input);
  }
}

Result<json::Value> catalog_state(const std::string& project_root, std::string_view source_work_id) {
  Result<json::Value> summary = catalog::read_catalog_summary(project_root, source_work_id);
  json::Object out;
  if (!summary) {
    // Reporting this as "invalid" would hide from status and readiness that the request has to run
    // again exclusively.
    if (is_shared_read_retryable(summary.error())) return std::unexpected(std::move(summary).error());
    out.insert("state", json::Value("invalid"));
    return json::Value(std::move(out));
  }
  const json::Value* stored = summary->get("catalog");
  const json::Value* chapters = stored ? stored->get("chapters") : nullptr;
  // Counts need a stored catalog with a chapter array; otherwise the summary's own state is passed
  // on, and no counts are given.
  if (chapters == nullptr || !chapters->is_array()) {
    const json::Value* state = summary->get("state");
    out.insert("state", state ? *state : json::Value());
    return json::Value(std::move(out));
  }
  // Each entry adds to the total, but one with a missing or different status adds to nothing else.
  // Three chapters marked "downloaded", "failed" and without a status give total 3, downloaded 1,
  // failed 1.
  uint64_t total = 0, downloaded = 0, failed = 0;
  for (const json::Value& chapter : *chapters->as_array()) {
    ++total;
    const json::Value* status = chapter.get("status");
    const std::string* text = status ? status->as_string() : nullptr;
    if (text && *text == "downloaded") ++downloaded;
    if (text && *text == "failed") ++failed;
  }
  json::Object counts;
  counts.insert("total", json::Value(total));
  counts.insert("downloaded", json::Value(downloaded));
  counts.insert("failed", json::Value(failed));
  // Tests only that the key is there; its value is not looked at.
  counts.insert("downloadEnded", json::Value(stored->get("downloadEndedAt") != nullptr));
  out.insert("state", json::Value("ok"));
  out.insert("counts", json::Value(std::move(counts)));
  return json::Value(std::move(out));
}

// Only the evidence source uses the connection; the other three operations work from the project
// root.
Result<json::Value> run_action(sqlite::Connection& connection, const std::string& project_root, const Action& action) {
  return std::visit(
      [&](const auto& input) -> Result<json::Value> {
        using T = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<T, VectorGate>) return vector_gate(project_root, input);
        else if constexpr (std::is_same_v<T, WorkIds>) return work_ids(project_root, input);
        else if constexpr (std::is_same_v<T, Status>) return status(project_root, input);
        else return evidence_source(connection, project_root, input);
      },
      action);
}

// kSourceOperation keeps a pointer to these rules, so they have to live as long as it does, which
// namespace scope ensures.
const source::OperationRules kSourceRules{source::Operation::ReferencePreparation, source::rule::never,
                                          source::rule::always, source::rule::always, source::rule::never,
                                          source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_action_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .with_store = [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
      // The handler runs only with a nested action and an open project root; the root is tested
      // here because it is dereferenced in the call below.
      const source::NestedAction* nested = action.nested();
      if (nested == nullptr || !context.root) return fail(invalid_request_data_error());
      // The pointer form of any_cast gives null instead of throwing when the stored type differs.
      // It matches only Action itself, so an any holding a bare Status, for example, would be
      // refused.
      const Action* decoded = std::any_cast<Action>(&nested->decoded);
      if (decoded == nullptr) return fail(invalid_request_data_error());
      return run_action(context.connection, *context.root, *decoded);
    },
    .slot_fill = source::SourceOperation::Fill::Always,
};

}  // namespace data::reference_preparation
