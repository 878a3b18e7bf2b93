// The identity-generation run state of a reference work (".reference-identity-run-state.json"):
// its location, the check of a progress event, the merge of an event into the stored state
// (same run or new run, elapsed running time, chunk records) and the check of a whole state.
// The referenceRun frame (run_frame.h) calls these through its module slots.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/project_files.h"
#include "base/text_order.h"
#include "json/value.h"
#include "reference_run/run_frame.h"

namespace data::reference_run {

inline constexpr std::string_view kRunStateFileName = project_files::kReferenceIdentityRunStateName;

DataError progress_invalid_error();

// Chunks without an index first, then by index; equal places by the collator's order of ids.
bool chunk_precedes(const Collator& collator, const json::Value& a, const json::Value& b);
// Sorts the chunks in that order (stable) with the "en-US" collator.
Result<void> sort_run_chunks(json::Array& chunks);
// Whether every chunk is a valid chunk record (its ten keys and their rules).
bool validate_run_chunks(const json::Array& chunks);
// The value when it counts as supplied: not absent, null, "" or [].
std::optional<json::Value> non_empty_value(const json::Value* value);
// The run-state path of the work; the id must be a canonical UUID of a listed work.
Result<std::string> locate_run_state(const std::string& project_root, std::string_view source_work_id);
// The event's type, or "reference_identity_generation_progress_invalid".
Result<std::string> validate_progress_event(const json::Value& event);
// The new run state from the current one and the event. Touches no file.
Result<json::Value> apply_progress_event(const std::optional<json::Value>& current, std::string_view source_work_id,
                                         std::string_view run_id, uint64_t now, const json::Value& event);
bool validate_run_state(const json::Value& state, std::string_view source_work_id);
// The value with only the keys of the run-state records (root, estimate, each chunk); a value
// that is not an object is answered unchanged.
json::Value retain_known_keys(const json::Value& value);
// The referenceRun slots filled with the functions above and the two readers of the work's
// files that the identities own (the run state as they read it, and their artifact).
using RunStateLoader = decltype(source::ReferenceRunModule::load_run_state);
using IdentitiesLoader = decltype(source::ReferenceRunModule::load_identities);
source::ReferenceRunModule run_module(RunStateLoader load_run_state, IdentitiesLoader load_identities);

}  // namespace data::reference_run
