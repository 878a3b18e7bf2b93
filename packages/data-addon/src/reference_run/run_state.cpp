// The stored identity-run state of a reference work: the checks of a progress event and of a
// whole state, the merge of an event into the state (run switch, running time, chunks in
// collated order), and the module slots the referenceRun frame calls. It finds the file; the
// frame reads and writes it.
#include "reference_run/run_state.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "base/ids.h"
#include "base/text_order.h"
#include "file_write/probe.h"
#include "json/reader.h"
#include "reference_files/work_files.h"

namespace data::reference_run {
namespace {

using SV = std::string_view;

constexpr SV kCounters[] = {"candidateQualifiedCount", "candidatePoolCount",         "candidateCount",
                            "reviewableCandidateCount", "reviewedCandidateCount",    "chunkCount",
                            "classificationPackageCount", "identityCount"};
constexpr SV kStateKeys[] = {"runId", "generation", "revision", "sourceWorkId", "sourceHash", "state", "stage",
                             "selectedChapterIds", "sourceTruncated", "chapterCount", "estimate",
                             "candidateQualifiedCount", "candidatePoolCount", "candidateCount",
                             "reviewableCandidateCount", "reviewedCandidateCount", "chunkCount",
                             "classificationPackageCount", "identityCount", "current", "total", "currentChunkId",
                             "currentChunkChapterIds", "currentChunkTitles", "startedAt", "updatedAt",
                             "lastHeartbeatAt", "finishedAt", "elapsedMs", "errorCode", "result", "chunks"};
constexpr SV kEstimateKeys[] = {"sourceCharacterCount", "candidateCount", "classificationPackageCount",
                                "classificationMaxCandidatesPerPack"};
constexpr SV kChunkKeys[] = {"id", "index", "status", "chapterIds", "titles", "estimatedInputTokens",
                             "startedAt", "finishedAt", "updatedAt", "errorCode"};
constexpr SV kStages[] = {"preparing", "chunking", "reviewing", "finalizing"};

template <size_t N>
bool among(SV value, const SV (&names)[N]) {
  return std::find(std::begin(names), std::end(names), value) != std::end(names);
}

bool is_text(const json::Value* v, SV value) { return v && v->as_string() && *v->as_string() == value; }

// A whole number: not negative, no fraction, at most 2^53 - 1 (3.0 passes).
bool whole(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return false;
  if (v->is_integer()) return v->as_u64() && *v->as_u64() <= source::kMaxSafeInteger;
  double d = *v->as_f64();
  return d >= 0 && d == static_cast<double>(static_cast<uint64_t>(d)) && d <= 9007199254740991.0;
}
// Written without fraction and not negative (3.0 does not pass).
std::optional<uint64_t> non_negative_integer(const json::Value* v) {
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->as_u64();
}
bool bounded_text(const json::Value* v, size_t n) {
  if (v == nullptr || !v->as_string()) return false;
  size_t units = utf16_len(*v->as_string());
  return units >= 1 && units <= n;
}
bool chapter_ids(const json::Value* v, size_t n) {
  if (v == nullptr || !v->is_array() || v->as_array()->size() > n) return false;
  for (const json::Value& e : *v->as_array())
    if (!bounded_text(&e, 500)) return false;
  return true;
}
// Present, not null, not an empty string or array.
bool meaningful(const json::Value* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->as_string()) return !v->as_string()->empty();
  if (v->as_array()) return !v->as_array()->empty();
  return true;
}

bool valid_estimate(const json::Value& e) {
  if (!e.is_object()) return false;
  for (const auto& m : *e.as_object())
    if (!among(m.key, kEstimateKeys)) return false;
  for (SV key : {"sourceCharacterCount", "candidateCount", "classificationPackageCount"})
    if (!whole(e.get(key))) return false;
  if (const json::Value* max = e.get("classificationMaxCandidatesPerPack"))
    if (!whole(max) || *max->as_f64() < 1) return false;
  return true;
}

bool valid_chunk(const json::Value& c) {
  if (!c.is_object()) return false;
  for (const auto& m : *c.as_object())
    if (!among(m.key, kChunkKeys)) return false;
  const json::Value* status = c.get("status");
  if (!bounded_text(c.get("id"), 180) || !whole(c.get("index")) || !whole(c.get("updatedAt")) || !status ||
      !status->as_string())
    return false;
  const std::string& s = *status->as_string();
  if (s != "pending" && s != "running" && s != "succeeded" && s != "failed" && s != "no_findings") return false;
  for (SV key : {"chapterIds", "titles"})
    if (const json::Value* v = c.get(key); v && !chapter_ids(v, 5000)) return false;
  for (SV key : {"estimatedInputTokens", "startedAt", "finishedAt"})
    if (const json::Value* v = c.get(key); v && !whole(v)) return false;
  if (const json::Value* v = c.get("errorCode"); v && !bounded_text(v, 120)) return false;
  return true;
}

json::Value only_keys(const json::Value& v, std::span<const SV> keys) {
  if (!v.is_object()) return v;
  json::Object out;
  for (const auto& m : *v.as_object())
    if (std::find(keys.begin(), keys.end(), m.key) != keys.end()) out.insert(m.key, m.value);
  return json::Value(std::move(out));
}

// Settles the chunks left running.
void settle_running(json::Object& record, uint64_t now, bool failed, const json::Value* error_code) {
  json::Value* chunks = record.find("chunks");
  if (chunks == nullptr || !chunks->is_array()) return;
  for (json::Value& chunk : *chunks->as_array()) {
    if (!is_text(chunk.get("status"), "running") || !chunk.is_object()) continue;
    json::Object& c = *chunk.as_object();
    c.insert("updatedAt", json::Value(now));
    if (!failed) {
      c.insert("status", json::Value("pending"));
      c.shift_remove("finishedAt");
      c.shift_remove("errorCode");
    } else {
      c.insert("status", json::Value("failed"));
      c.insert("finishedAt", json::Value(now));
      if (meaningful(error_code)) c.insert("errorCode", *error_code);
    }
  }
}

Result<void> record_chunk(json::Object& record, uint64_t now, const json::Value& event) {
  const std::string& id = *event.get("currentChunkId")->as_string();
  json::Value* chunks_value = record.find("chunks");
  if (chunks_value == nullptr || !chunks_value->is_array()) {
    record.insert("chunks", json::Value::array());
    chunks_value = record.find("chunks");
  }
  json::Array& chunks = *chunks_value->as_array();
  json::Value* found = nullptr;
  for (json::Value& c : chunks)
    if (is_text(c.get("id"), id)) {
      found = &c;
      break;
    }
  const json::Value* given_status = event.get("currentChunkStatus");
  std::string status = "running";
  bool reviewing = true;
  if (given_status && given_status->as_string()) {
    const std::string& s = *given_status->as_string();
    reviewing = s == "reviewing";
    if (s == "reviewing") status = "running";
    else if (s == "completed") status = "succeeded";
    else if (s == "failed" || s == "no_findings") status = s;
    else return fail(progress_invalid_error());
  }
  uint64_t index = 0;
  if (const json::Value* current = event.get("current")) {
    auto n = non_negative_integer(current);
    if (!n) return fail(progress_invalid_error());
    index = reviewing ? *n : (*n == 0 ? 0 : *n - 1);
  } else if (found) {
    index = non_negative_integer(found->get("index")).value_or(0);
  }
  json::Object chunk;
  chunk.insert("id", json::Value(id));
  chunk.insert("index", json::Value(index));
  chunk.insert("status", json::Value(status));
  chunk.insert("updatedAt", json::Value(now));
  const json::Value* started = found ? found->get("startedAt") : nullptr;
  chunk.insert("startedAt", started ? *started : json::Value(now));
  for (auto [key, from] : {std::pair<SV, SV>{"chapterIds", "currentChunkChapterIds"},
                           {"titles", "currentChunkTitles"},
                           {"estimatedInputTokens", "currentChunkEstimatedInputTokens"}}) {
    if (const json::Value* v = event.get(from); meaningful(v))
      chunk.insert(std::string(key), *v);
    else if (const json::Value* kept = found ? found->get(key) : nullptr)
      chunk.insert(std::string(key), *kept);
  }
  if (status != "running") chunk.insert("finishedAt", json::Value(now));
  if (const json::Value* v = event.get("errorCode"); meaningful(v))
    chunk.insert("errorCode", *v);
  else if (const json::Value* kept = found ? found->get("errorCode") : nullptr)
    chunk.insert("errorCode", *kept);
  if (found)
    *found = json::Value(std::move(chunk));
  else
    chunks.push_back(json::Value(std::move(chunk)));

  return sort_run_chunks(chunks);
}

}  // namespace

bool chunk_precedes(const Collator& collator, const json::Value& a, const json::Value& b) {
  // Only an integer written as one is an index here (3.0 is not), although the check of a
  // stored chunk accepts 3.0.
  auto index_of = [](const json::Value& chunk) -> std::optional<uint64_t> {
    const json::Value* index = chunk.get("index");
    if (index == nullptr || !index->is_integer()) return std::nullopt;
    return index->as_u64();
  };
  auto ia = index_of(a);
  auto ib = index_of(b);
  if (ia.has_value() != ib.has_value()) return !ia.has_value();
  if (ia && *ia != *ib) return *ia < *ib;
  const json::Value* ida = a.get("id");
  const json::Value* idb = b.get("id");
  SV sa = ida && ida->as_string() ? SV(*ida->as_string()) : SV();
  SV sb = idb && idb->as_string() ? SV(*idb->as_string()) : SV();
  return collator.less(sa, sb);
}

Result<void> sort_run_chunks(json::Array& chunks) {
  auto collator = locale_collator("en-US");
  if (!collator) return fail(progress_invalid_error());
  std::stable_sort(chunks.begin(), chunks.end(),
                   [&](const json::Value& a, const json::Value& b) { return chunk_precedes(*collator, a, b); });
  return {};
}

bool validate_run_chunks(const json::Array& chunks) { return std::all_of(chunks.begin(), chunks.end(), valid_chunk); }

std::optional<json::Value> non_empty_value(const json::Value* value) {
  if (!meaningful(value)) return std::nullopt;
  return *value;
}

DataError progress_invalid_error() { return DataError(std::string(source::kRunProgressInvalid)); }

Result<std::string> locate_run_state(const std::string& project_root, std::string_view source_work_id) {
  if (!is_canonical_uuid(source_work_id)) return fail(progress_invalid_error());
  std::filesystem::path folder = TRY(reference_work::require_work(project_root, source_work_id));
  return (folder / kRunStateFileName).string();
}

Result<std::string> validate_progress_event(const json::Value& event) {
  const json::Value* type = event.get("type");
  if (!event.is_object() || type == nullptr || !type->as_string()) return fail(progress_invalid_error());
  const std::string& kind = *type->as_string();
  static const std::vector<std::pair<SV, std::vector<SV>>> kAllowed = {
      {"run-prepared", {"sourceWorkId", "sourceHash", "selectedChapterIds", "chapterCount", "sourceTruncated", "estimate"}},
      {"stage-updated",
       {"sourceTruncated", "stage", "current", "total", "candidateQualifiedCount", "candidatePoolCount",
        "candidateCount", "reviewableCandidateCount", "reviewedCandidateCount", "chunkCount",
        "classificationPackageCount", "identityCount", "currentChunkId", "currentChunkChapterIds",
        "currentChunkTitles", "currentChunkEstimatedInputTokens", "currentChunkStatus", "errorCode"}},
      {"run-heartbeat", {}},
      {"run-paused", {"selectedChapterIds"}},
      {"run-finished", {"state", "errorCode", "result"}},
  };
  auto entry = std::find_if(kAllowed.begin(), kAllowed.end(), [&](const auto& e) { return e.first == kind; });
  if (entry == kAllowed.end()) return fail(progress_invalid_error());
  for (const auto& m : *event.as_object())
    if (m.key != "type" && std::find(entry->second.begin(), entry->second.end(), m.key) == entry->second.end())
      return fail(progress_invalid_error());
  if (kind == "run-finished" && !is_text(event.get("state"), "succeeded") && !is_text(event.get("state"), "failed"))
    return fail(progress_invalid_error());
  return kind;
}

Result<json::Value> apply_progress_event(const std::optional<json::Value>& current, std::string_view source_work_id,
                                         std::string_view run_id, uint64_t now, const json::Value& event) {
  size_t units = utf16_len(run_id);
  if (units == 0 || units > source::kMaxRunIdUnits) return fail(progress_invalid_error());
  std::string kind = TRY(validate_progress_event(event));

  bool same_run = current && is_text(current->get("runId"), run_id);
  uint64_t generation = 1, revision = 1;
  std::optional<uint64_t> elapsed;
  json::Value working;
  if (same_run) {
    auto positive = [](const json::Value* v) -> std::optional<uint64_t> {
      auto n = non_negative_integer(v);
      return n && *n > 0 ? n : std::nullopt;
    };
    generation = positive(current->get("generation")).value_or(0);
    revision = positive(current->get("revision")).value_or(0) + 1;
    if (auto stored = non_negative_integer(current->get("elapsedMs"))) {
      elapsed = *stored;
      auto updated = non_negative_integer(current->get("updatedAt"));
      bool interrupted = kind == "run-finished" && is_text(event.get("errorCode"), "interrupted");
      if (is_text(current->get("state"), "running") && !interrupted && updated) {
        uint64_t gap = now > *updated ? now - *updated : 0;
        uint64_t max = std::numeric_limits<uint64_t>::max();
        *elapsed = *elapsed > max - gap ? max : *elapsed + gap;
      }
    }
    working = *current;
  } else {
    if (current)
      if (auto g = non_negative_integer(current->get("generation")); g && *g > 0) generation = *g + 1;
    elapsed = 0;
    json::Object fresh;
    fresh.insert("runId", json::Value(std::string(run_id)));
    fresh.insert("generation", json::Value(generation));
    fresh.insert("revision", json::Value(uint64_t{1}));
    fresh.insert("sourceWorkId", json::Value(std::string(source_work_id)));
    fresh.insert("state", json::Value("running"));
    fresh.insert("startedAt", json::Value(now));
    fresh.insert("updatedAt", json::Value(now));
    fresh.insert("lastHeartbeatAt", json::Value(now));
    fresh.insert("chunks", json::Value::array());
    working = json::Value(std::move(fresh));
  }
  if (!working.is_object()) return fail(progress_invalid_error());

  if (kind == "run-prepared") {
    if (!is_text(event.get("sourceWorkId"), source_work_id)) return fail(progress_invalid_error());
    auto or_null = [](const json::Value* v) { return v ? *v : json::Value(); };
    json::Object out;
    out.insert("runId", json::Value(std::string(run_id)));
    out.insert("generation", json::Value(generation));
    out.insert("revision", json::Value(revision));
    out.insert("sourceWorkId", json::Value(std::string(source_work_id)));
    out.insert("sourceHash", or_null(event.get("sourceHash")));
    out.insert("state", json::Value("running"));
    out.insert("stage", json::Value("preparing"));
    out.insert("selectedChapterIds", or_null(event.get("selectedChapterIds")));
    out.insert("chapterCount", or_null(event.get("chapterCount")));
    out.insert("startedAt", same_run ? or_null(working.get("startedAt")) : json::Value(now));
    out.insert("updatedAt", json::Value(now));
    out.insert("lastHeartbeatAt", json::Value(now));
    out.insert("chunks", or_null(working.get("chunks")));
    for (SV key : {"sourceTruncated", "estimate"})
      if (const json::Value* v = event.get(key)) out.insert(std::string(key), *v);
    if (elapsed) out.insert("elapsedMs", json::Value(*elapsed));
    return json::Value(std::move(out));
  }

  json::Object& record = *working.as_object();
  record.insert("revision", json::Value(revision));
  if (!same_run) record.insert("generation", json::Value(generation));
  record.insert("sourceWorkId", json::Value(std::string(source_work_id)));
  record.insert("updatedAt", json::Value(now));
  record.insert("lastHeartbeatAt", json::Value(now));
  if (elapsed)
    record.insert("elapsedMs", json::Value(*elapsed));
  else
    record.shift_remove("elapsedMs");

  if (kind == "run-heartbeat") {
    record.insert("state", json::Value("running"));
  } else if (kind == "run-paused") {
    record.insert("state", json::Value("paused"));
    if (const json::Value* ids = event.get("selectedChapterIds")) {
      if (!ids->is_array()) return fail(progress_invalid_error());
      record.insert("selectedChapterIds", *ids);
      record.insert("chapterCount", json::Value(static_cast<uint64_t>(ids->as_array()->size())));
    }
    record.shift_remove("finishedAt");
    record.shift_remove("errorCode");
    settle_running(record, now, false, nullptr);
  } else if (kind == "stage-updated") {
    const json::Value* stage = event.get("stage");
    if (stage == nullptr || !stage->as_string()) return fail(progress_invalid_error());
    const json::Value* old_stage = record.find("stage");
    bool changed = old_stage == nullptr || !is_text(old_stage, *stage->as_string());
    record.insert("state", json::Value("running"));
    record.insert("stage", *stage);
    if (const json::Value* truncated = event.get("sourceTruncated"); truncated && truncated->as_bool().value_or(false))
      record.insert("sourceTruncated", json::Value(true));
    for (SV key : {"current", "total"}) {
      if (const json::Value* v = event.get(key))
        record.insert(std::string(key), *v);
      else if (changed)
        record.shift_remove(key);
    }
    for (SV key : kCounters)
      if (const json::Value* v = event.get(key)) record.insert(std::string(key), *v);
    for (SV key : {"currentChunkId", "currentChunkChapterIds", "currentChunkTitles", "errorCode"}) {
      if (const json::Value* v = event.get(key); meaningful(v))
        record.insert(std::string(key), *v);
      else
        record.shift_remove(key);
    }
    const json::Value* chunk_id = event.get("currentChunkId");
    if (*stage->as_string() == "reviewing" && meaningful(chunk_id) && chunk_id->as_string())
      TRY(record_chunk(record, now, event));
  } else {  // run-finished
    const std::string& state = *event.get("state")->as_string();
    record.insert("state", json::Value(state));
    if (state == "failed") {
      if (record.find("stage") == nullptr) record.insert("stage", json::Value("preparing"));
    } else {
      record.insert("stage", json::Value("finalizing"));
    }
    record.insert("finishedAt", json::Value(now));
    const json::Value* error_code = event.get("errorCode");
    if (meaningful(error_code))
      record.insert("errorCode", *error_code);
    else
      record.shift_remove("errorCode");
    if (const json::Value* result = event.get("result")) record.insert("result", *result);
    if (state == "failed") {
      settle_running(record, now, true, error_code);
    } else if (const json::Value* result = event.get("result")) {
      if (auto count = non_negative_integer(result->get("identityCount")))
        record.insert("identityCount", json::Value(*count));
    }
  }
  return working;
}

bool validate_run_state(const json::Value& state, std::string_view source_work_id) {
  if (!state.is_object()) return false;
  for (const auto& m : *state.as_object())
    if (!among(m.key, kStateKeys)) return false;
  if (!is_canonical_uuid(source_work_id)) return false;
  if (!bounded_text(state.get("runId"), source::kMaxRunIdUnits) || !is_text(state.get("sourceWorkId"), source_work_id))
    return false;
  for (SV key : {"generation", "revision"}) {
    auto n = non_negative_integer(state.get(key));
    if (!n || *n == 0) return false;
  }
  const json::Value* run_state = state.get("state");
  if (!run_state || !run_state->as_string()) return false;
  SV s = *run_state->as_string();
  if (s != "running" && s != "paused" && s != "succeeded" && s != "failed") return false;
  for (SV key : {"startedAt", "updatedAt", "lastHeartbeatAt"})
    if (!whole(state.get(key))) return false;
  for (SV key : {"generation", "revision", "chapterCount", "current", "total", "finishedAt", "elapsedMs"})
    if (const json::Value* v = state.get(key); v && !whole(v)) return false;
  for (SV key : kCounters)
    if (const json::Value* v = state.get(key); v && !whole(v)) return false;
  for (auto [key, n] : {std::pair<SV, size_t>{"sourceHash", 128}, {"currentChunkId", 180}, {"errorCode", 120}})
    if (const json::Value* v = state.get(key); v && !bounded_text(v, n)) return false;
  if (const json::Value* v = state.get("stage"); v && !(v->as_string() && among(*v->as_string(), kStages)))
    return false;
  if (const json::Value* v = state.get("sourceTruncated"); v && !v->is_bool()) return false;
  if (const json::Value* v = state.get("result"); v && !v->is_object()) return false;
  if (const json::Value* v = state.get("selectedChapterIds"); v && !chapter_ids(v, 100000)) return false;
  for (SV key : {"currentChunkChapterIds", "currentChunkTitles"})
    if (const json::Value* v = state.get(key); v && !chapter_ids(v, 5000)) return false;
  if (const json::Value* v = state.get("estimate"); v && !valid_estimate(*v)) return false;
  const json::Value* chunks = state.get("chunks");
  if (chunks == nullptr || !chunks->is_array() || chunks->as_array()->size() > 10000) return false;
  for (const json::Value& c : *chunks->as_array())
    if (!valid_chunk(c)) return false;
  return true;
}

json::Value retain_known_keys(const json::Value& value) {
  if (!value.is_object()) return value;
  json::Value state = only_keys(value, kStateKeys);
  json::Object& o = *state.as_object();
  if (json::Value* e = o.find("estimate")) *e = only_keys(*e, kEstimateKeys);
  if (json::Value* chunks = o.find("chunks"); chunks && chunks->is_array())
    for (json::Value& c : *chunks->as_array()) c = only_keys(c, kChunkKeys);
  return state;
}

source::ReferenceRunModule run_module(RunStateLoader load_run_state, IdentitiesLoader load_identities) {
  source::ReferenceRunModule m;
  m.read_run_state = [](const std::string& root, const std::string& id) { return locate_run_state(root, id); };
  m.load_run_state = std::move(load_run_state);
  m.validate_progress_event = [](const json::Value& event) -> Result<void> {
    TRY(validate_progress_event(event));
    return {};
  };
  m.run_action = [](const std::optional<json::Value>& stored, const std::string& id, const std::string& run_id,
                    uint64_t at, const json::Value& event) {
    return apply_progress_event(stored, id, run_id, at, event);
  };
  m.validate_run_state = [](const json::Value& state) {
    const json::Value* id = state.get("sourceWorkId");
    return id && id->as_string() && validate_run_state(state, *id->as_string());
  };
  m.load_identities = std::move(load_identities);
  return m;
}

}  // namespace data::reference_run
