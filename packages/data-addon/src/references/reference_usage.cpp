// The referenceUsage operations over a work's ".reference-usage.json": counters and
// outcomes added and settled, preparation state read, the cleaning receipt and pause time
// written to the catalog when the work has one, else to the usage record. No store needed.
#include "references/reference_usage.h"

#include <cmath>

#include "base/clock.h"
#include "base/data_error.h"
#include "base/json_equal.h"
#include "file_write/probe.h"
#include "json/reader.h"
#include "json/writer.h"
#include "references/catalog.h"
#include "reference_files/work_metadata.h"
#include "reference_files/work_files.h"
#include "request/source_nested_operations.h"

namespace data::reference_usage {
namespace {

namespace fs = std::filesystem;

// Up to this value a double holds whole numbers exactly, so the comparisons and casts between
// double and uint64_t below lose nothing.
constexpr double kWholeCeiling = 9007199254740991.0;  // 2^53 - 1
// Indexed by UsageCounter: decode_name casts a position here to the enum and counter_key goes the
// other way, so the order must stay that of the enum.
constexpr std::string_view kCounterNames[] = {"breakdownModelCalls", "profileModelCalls"};
// Same order as UsageOutcome and as Outcomes::values; settle, normalized_outcomes and
// summarize_usage pair the three by position.
constexpr std::string_view kOutcomeNames[] = {"succeeded", "failed", "canceled"};
// Positions match the operation index in decode_reference_usage_action, which takes its bound and
// its type error from this array.
constexpr std::string_view kRecordNames[] = {"Add", "Settle", "Preparation", "WritePause"};

// ---- decoding ----

template <class E, size_t N>
decode::Status decode_name(const json::Value& v, const std::string_view (&names)[N], E& out) {
  auto name = decode::adjacent_tag_name(v, true);
  if (!name) return std::unexpected(std::move(name).error());
  auto index = decode::variant_index(*name, names);
  if (!index) return std::unexpected(std::move(index).error());
  // The position found is the enum value: "failed" is at 1, which is UsageOutcome::Failed.
  out = static_cast<E>(*index);
  return {};
}
decode::Status decode_counter(const json::Value& v, UsageCounter& out) { return decode_name(v, kCounterNames, out); }
decode::Status decode_outcome(const json::Value& v, UsageOutcome& out) { return decode_name(v, kOutcomeNames, out); }

// The four *Input types add no data. They attach a decoding record to the plain request structs,
// and decode::as hands the plain type back.
struct AddInput : Add {
  static constexpr auto json_record() {
    return decode::record<AddInput>("Add", decode::field("sourceWorkId", &AddInput::source_work_id),
                                    decode::field("counter", &AddInput::counter).with(&decode_counter),
                                    decode::field("calls", &AddInput::calls));
  }
};
struct SettleInput : Settle {
  static constexpr auto json_record() {
    return decode::record<SettleInput>("Settle", decode::field("sourceWorkId", &SettleInput::source_work_id),
                                       decode::field("counter", &SettleInput::counter).with(&decode_counter),
                                       decode::field("outcome", &SettleInput::outcome).with(&decode_outcome));
  }
};
struct PreparationInput : Preparation {
  static constexpr auto json_record() {
    return decode::record<PreparationInput>("Preparation",
                                            decode::field("sourceWorkId", &PreparationInput::source_work_id));
  }
};
// pausedAt is declared as a double, so the whole-number check is left to write_pause, which
// answers false for a bad value where a decoding error would fail the request.
struct WritePauseInput : WritePause {
  static constexpr auto json_record() {
    return decode::record<WritePauseInput>("WritePause",
                                           decode::field("sourceWorkId", &WritePauseInput::source_work_id),
                                           decode::field("pausedAt", &WritePauseInput::paused_at));
  }
};

// ---- the record ----

std::optional<uint64_t> whole(const json::Value* v) {
  // An absent key gives the same empty result as a bad value, which lets callers treat both with
  // value_or(0).
  if (v == nullptr) return std::nullopt;
  if (auto u = v->as_u64(); u && v->is_integer()) {
    // The cast may round, but not back under the limit: 2^53 and everything above it becomes at
    // least 9007199254740992.0 and is refused.
    if (static_cast<double>(*u) <= kWholeCeiling) return *u;
    return std::nullopt;
  }
  // Numbers written as floats are accepted when their value is whole, so 3.0 reads as 3 while 2.5
  // gives nothing.
  if (!v->is_float()) return std::nullopt;
  double d = *v->as_f64();
  // These checks must precede the cast below, because converting a negative, non-finite or too
  // large double to uint64_t is undefined.
  if (!std::isfinite(d) || d < 0 || d != std::trunc(d) || d > kWholeCeiling) return std::nullopt;
  return static_cast<uint64_t>(d);
}

// Applies the limits of whole() to a number that came with a request, so that it can be cast to
// uint64_t and will be accepted when the record is read again.
bool is_whole(double d) { return std::isfinite(d) && d >= 0 && d == std::trunc(d) && d <= kWholeCeiling; }

std::string outcome_key(UsageCounter counter) {
  // The last letter is dropped before the suffix goes on: "breakdownModelCalls" becomes
  // "breakdownModelCallResults". A new counter name has to end in a letter that can be dropped
  // this way.
  std::string key(counter_key(counter));
  key.pop_back();
  return key + "Results";
}

json::Value outcomes_value(uint64_t succeeded, uint64_t failed, uint64_t canceled) {
  json::Object o;
  o.insert("succeeded", json::Value(succeeded));
  o.insert("failed", json::Value(failed));
  o.insert("canceled", json::Value(canceled));
  return json::Value(std::move(o));
}

// Settled calls of one counter, indexed by UsageOutcome. Values taken from whole() are below 2^53,
// so the sum of three cannot overflow.
struct Outcomes {
  uint64_t values[3] = {0, 0, 0};
  uint64_t sum() const { return values[0] + values[1] + values[2]; }
};

// Accepts the stored outcomes as a set or answers all zeros. With a counter of 5, outcomes 3, 1, 1
// are kept, while 3, 2, 1 add up to 6 and become 0, 0, 0. One missing or bad number also clears
// the set, and an absent counter allows a sum of 0 only.
Outcomes normalized_outcomes(const json::Value* stored, const json::Value* counter) {
  Outcomes out;
  if (stored == nullptr) return out;
  uint64_t limit = whole(counter).value_or(0);
  // Filled apart from `out`, so that giving up halfway returns zeros and not the numbers read so
  // far.
  Outcomes read;
  for (size_t i = 0; i < 3; ++i) {
    auto v = whole(stored->get(kOutcomeNames[i]));
    if (!v) return out;
    read.values[i] = *v;
  }
  if (read.sum() > limit) return out;
  return read;
}

json::Value value_of(const Outcomes& o) { return outcomes_value(o.values[0], o.values[1], o.values[2]); }

std::string pretty(const json::Value& value) {
  std::string text;
  json::write_pretty(value, text);
  text += '\n';
  return text;
}

// The result points into the caller's text. Only parsing uses it; the bytes kept for the unchanged
// check still include the mark.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

DataError invalid_request() { return DataError(std::string(error_codes::kInvalidRequest)); }

struct WorkFiles {
  fs::path usage;
  fs::path catalog;
};
// Neither file needs to exist here: load_usage supplies a default record, and the catalog loader's
// empty result sends callers to the usage record.
Result<WorkFiles> work_files(const std::string& project_root, std::string_view source_work_id) {
  fs::path folder = TRY(reference_work::require_work(project_root, source_work_id));
  return WorkFiles{folder / kUsageFileName, folder / catalog::kCatalogFileName};
}

Result<json::Value> add(const std::string& root, const Add& input) {
  // A count of 0, -2, 2.5 or NaN is answered with null before the work is looked up, so it changes
  // nothing and reports no error.
  if (!std::isfinite(input.calls) || input.calls <= 0 || input.calls != std::trunc(input.calls)) return json::Value();
  WorkFiles files = TRY(work_files(root, input.source_work_id));
  LoadedUsage loaded = TRY(load_usage(root, files.usage));
  std::string key(counter_key(input.counter));
  uint64_t current = whole(loaded.record.get(key)).value_or(0);
  // A count past the largest whole number a record can hold would be read back as 0.
  double sum = static_cast<double>(current) + input.calls;
  // Stops at the ceiling: 4 plus 3 gives 7, but a sum that reaches 2^53 - 1 is stored as exactly
  // that. The cast of input.calls runs only when the sum is below the ceiling, so a huge request
  // such as 1e300 is not converted.
  uint64_t next = sum >= kWholeCeiling ? static_cast<uint64_t>(kWholeCeiling) : current + static_cast<uint64_t>(input.calls);
  loaded.record.as_object()->insert(key, json::Value(next));
  // Normalising before the write means the next load finds the file in its normal form and need
  // not repair it. loaded.text is the file's content after any repair, which is what the write is
  // checked against.
  TRY(write_usage_file(root, files.usage, loaded.text, normalize_usage(loaded.record)));
  return json::Value();
}

Result<json::Value> settle(const std::string& root, const Settle& input) {
  WorkFiles files = TRY(work_files(root, input.source_work_id));
  LoadedUsage loaded = TRY(load_usage(root, files.usage));
  std::string key(counter_key(input.counter));
  std::string results = outcome_key(input.counter);
  // Points into loaded.record, so it is used up before the insert below changes that object.
  const json::Value* counter = loaded.record.get(key);
  Outcomes outcomes = normalized_outcomes(loaded.record.get(results), counter);
  // An outcome needs a counted call that has none yet, so add must come before settle. With a
  // counter of 3, outcomes summing to 2 leave room for one more, and a sum of 3 is refused. This
  // keeps the sum within the counter; past it, normalisation would reset all the outcomes to 0.
  if (outcomes.sum() >= whole(counter).value_or(0)) return fail(invalid_request());
  ++outcomes.values[static_cast<size_t>(input.outcome)];
  loaded.record.as_object()->insert(results, value_of(outcomes));
  TRY(write_usage_file(root, files.usage, loaded.text, normalize_usage(loaded.record)));
  return json::Value();
}

Result<json::Value> preparation(const std::string& root, const Preparation& input) {
  WorkFiles files = TRY(work_files(root, input.source_work_id));
  // The usage record is loaded even when the catalog will supply the reply, so this query can
  // repair the usage file on disk and can fail because of it.
  LoadedUsage loaded = TRY(load_usage(root, files.usage));
  auto stored_catalog = TRY(catalog::load_normalized_catalog(root, files.catalog));
  // One source answers for both values, with no merging: once a catalog exists, a receipt or pause
  // time left in the usage record is ignored.
  const json::Value& source = stored_catalog ? stored_catalog->catalog : loaded.record;
  json::Object reply;
  reply.insert("ok", json::Value(true));
  // The receipt is called "cleaning" in the catalog and "localCleaningReceipt" in the usage
  // record. If it is absent, the reply simply lacks the key.
  if (const json::Value* receipt = source.get(stored_catalog ? "cleaning" : "localCleaningReceipt"))
    reply.insert("receipt", *receipt);
  if (const json::Value* paused = source.get("preparationPausedAt")) reply.insert("preparationPausedAt", *paused);
  return json::Value(std::move(reply));
}

// Puts `apply`'s change in the catalog when the work has one (with a new updatedAt), else in
// the usage record.
template <class F>
Result<void> change_work_state(const std::string& root, std::string_view source_work_id, uint64_t updated_at, F apply) {
  WorkFiles files = TRY(work_files(root, source_work_id));
  // Loaded before the choice is made, so a usage record that cannot be read also stops a change
  // meant for the catalog.
  LoadedUsage loaded = TRY(load_usage(root, files.usage));
  auto stored_catalog = TRY(catalog::load_normalized_catalog(root, files.catalog));
  if (stored_catalog) {
    json::Value changed = stored_catalog->catalog;
    changed.as_object()->insert("updatedAt", json::Value(updated_at));
    // The flag tells `apply` which of the two files it is editing, for values whose key differs
    // between them.
    apply(*changed.as_object(), true);
    // Checked against the bytes the catalog was loaded with, so the write is refused if the file
    // has changed since.
    return write_usage_file(root, files.catalog, stored_catalog->bytes, changed);
  }
  apply(*loaded.record.as_object(), false);
  // The record goes through normalize_usage again, so a key that function does not know would be
  // dropped here. updated_at has no place in this record.
  return write_usage_file(root, files.usage, loaded.text, normalize_usage(loaded.record));
}

Result<json::Value> write_pause(const std::string& root, const WritePause& input) {
  // A pause time such as -1 or 1.5 is answered with false before any file is read.
  if (input.paused_at && !is_whole(*input.paused_at)) return json::Value(false);
  // Stays empty when the request has no pause time, and the change below then removes the key,
  // which ends the pause.
  std::optional<uint64_t> paused;
  if (input.paused_at) paused = static_cast<uint64_t>(*input.paused_at);
  TRY(change_work_state(root, input.source_work_id, now_unix_ms(), [&](json::Object& target, bool) {
    if (paused)
      target.insert("preparationPausedAt", json::Value(*paused));
    else
      target.shift_remove("preparationPausedAt");
  }));
  return json::Value(true);
}

}  // namespace

// The view refers to a constant array, so it stays valid for the life of the program.
std::string_view counter_key(UsageCounter counter) { return kCounterNames[static_cast<size_t>(counter)]; }

decode::DecodeResult<Action> decode_reference_usage_action(size_t index, const json::Value& input) {
  // Must come first, since `index` is used to pick a name from kRecordNames just below.
  if (index >= std::size(kRecordNames)) return decode::refuse(decode::custom("unknown referenceUsage operation"));
  // A record is read from its object form only.
  if (!input.is_object()) return decode::refuse(decode::invalid_type(input, "struct " + std::string(kRecordNames[index])));
  // The bound above leaves 3 as the one value that reaches the default. The cases follow
  // kRecordNames and the operation names that run_action searches.
  switch (index) {
    case 0: return decode::as<Add, AddInput>(input);
    case 1: return decode::as<Settle, SettleInput>(input);
    case 2: return decode::as<Preparation, PreparationInput>(input);
    default: return decode::as<WritePause, WritePauseInput>(input);
  }
}

json::Value normalize_usage(const json::Value& stored) {
  // Built from empty, so unknown keys vanish. The result must itself be in normal form, or
  // load_usage would rewrite the file on each read.
  json::Object out;
  // A bad pause time is dropped, not set to 0, because the presence of the key is what marks a
  // pause.
  if (auto paused = whole(stored.get("preparationPausedAt"))) out.insert("preparationPausedAt", json::Value(*paused));
  // What is stored is the form returned by the cleaning check; a receipt it refuses is left out.
  if (const json::Value* receipt = stored.get("localCleaningReceipt"))
    if (auto accepted = catalog::validate_cleaning_state(*receipt)) out.insert("localCleaningReceipt", *accepted);
  for (UsageCounter counter : {UsageCounter::BreakdownModelCalls, UsageCounter::ProfileModelCalls}) {
    std::string key(counter_key(counter));
    std::string results = outcome_key(counter);
    const json::Value* value = stored.get(key);
    // The breakdown counter is written even when absent, as 0, whereas an absent profile counter
    // stays absent. Profile outcomes without a counter are kept as a key but become zeros.
    if (counter == UsageCounter::BreakdownModelCalls || value != nullptr)
      out.insert(key, json::Value(whole(value).value_or(0)));
    if (const json::Value* outcomes = stored.get(results))
      out.insert(results, value_of(normalized_outcomes(outcomes, value)));
  }
  return json::Value(std::move(out));
}

Result<LoadedUsage> load_usage(const std::string& project_root, const fs::path& path) {
  auto read = TRY(file_write::read_file_limited(path.string(), reference_list::kReferenceFileLimit));
  // No file is created by reading. The empty text makes the next write a create-only one, which
  // fails if a file has appeared in the meantime.
  if (!read) return LoadedUsage{*json::parse(R"({"breakdownModelCalls":0})"), std::nullopt};
  json::Value parsed;
  // Text that does not parse leaves the default value in `parsed` and is then normalised like
  // other content, so it is no error for the caller.
  if (auto value = json::parse(without_bom(read->bytes))) parsed = std::move(*value);
  json::Value record = normalize_usage(parsed);
  // Compares values and not text, so a file that differs only in layout is left alone and its
  // exact bytes are returned for the later unchanged check.
  if (json_equal(record, parsed)) return LoadedUsage{std::move(record), std::move(read->bytes)};
  // The old bytes are put aside before the file is replaced; if that fails, the function returns
  // with the original still in place.
  TRY(reference_list::keep_reference_file_aside(project_root, path, read->bytes, "repair_reference_usage"));
  TRY(publication::write_json_file_if_changed(project_root, path, read->bytes, record));
  // Must equal what the repair just wrote, byte for byte, because the caller's next write compares
  // the file with the hash of this text.
  std::string text = pretty(record);
  return LoadedUsage{std::move(record), std::move(text)};
}

Result<void> write_guarded_file(const std::string& project_root, const fs::path& path,
                                const std::optional<std::string>& text_read, std::string_view bytes) {
  std::error_code error;
  fs::path canonical = fs::canonical(project_root, error);
  if (error) return fail(DataError::from_io_error(error_codes::kIoFailed, error));
  auto pub = TRY(publication::Publication::open(canonical));
  // The lambda catches the early returns of TRY in `staged`. Without it a failed write would leave
  // the function before the publication could be aborted.
  Result<void> staged = [&]() -> Result<void> {
    if (!text_read)
      TRY(pub.write_file(path, bytes, true));
    else
      TRY(pub.write_file_if_unchanged(path, bytes, sha256_hex(*text_read)));
    return {};
  }();
  if (!staged) {
    // If the abort fails too, its error is returned in place of the one from staging.
    TRY(publication::Publication::abort(std::move(pub)));
    return staged;
  }
  TRY(publication::Publication::commit_without_database(std::move(pub)));
  return {};
}

Result<void> write_usage_file(const std::string& project_root, const fs::path& path,
                              const std::optional<std::string>& text_read, const json::Value& value) {
  return write_guarded_file(project_root, path, text_read, pretty(value));
}

json::Value summarize_usage(const json::Value& record) {
  json::Object out;
  // Both entries appear in the summary even if the record lacks the profile counter, which then
  // shows zeros.
  for (auto [name, counter] : {std::pair{"breakdown", UsageCounter::BreakdownModelCalls},
                               std::pair{"profile", UsageCounter::ProfileModelCalls}}) {
    const json::Value* value = record.get(counter_key(counter));
    uint64_t total = whole(value).value_or(0);
    Outcomes outcomes = normalized_outcomes(record.get(outcome_key(counter)), value);
    json::Object results;
    for (size_t i = 0; i < 3; ++i) results.insert(std::string(kOutcomeNames[i]), json::Value(outcomes.values[i]));
    // Cannot go below zero: normalized_outcomes was given the same counter and returns a sum no
    // larger than it. A total of 7 with outcomes 4, 1, 0 leaves 2 unclassified.
    results.insert("unclassified", json::Value(total - outcomes.sum()));
    json::Object entry;
    entry.insert("total", json::Value(total));
    entry.insert("results", json::Value(std::move(results)));
    out.insert(name, json::Value(std::move(entry)));
  }
  return json::Value(std::move(out));
}

Result<json::Value> run_action(const std::string& project_root, const Action& action) {
  return std::visit(
      [&](const auto& input) -> Result<json::Value> {
        using T = std::decay_t<decltype(input)>;
        // The branch is picked at compile time from the variant's type. A new alternative needs
        // its own branch before the last one, which takes whatever remains.
        if constexpr (std::is_same_v<T, Add>) return add(project_root, input);
        else if constexpr (std::is_same_v<T, Settle>) return settle(project_root, input);
        else if constexpr (std::is_same_v<T, Preparation>) return preparation(project_root, input);
        else return write_pause(project_root, input);
      },
      action);
}

Result<json::Value> run_action(const std::string& project_root, const source::NestedAction& action) {
  // The pointer form of any_cast gives null instead of throwing when another type is held, and the
  // input is then decoded here.
  if (const Action* decoded = std::any_cast<Action>(&action.decoded)) return run_action(project_root, *decoded);
  constexpr const auto& kNames = source::names::kReferenceUsage;
  size_t index = 0;
  while (index < std::size(kNames) && kNames[index] != action.name) ++index;
  // An unknown name is an invalid operation, while a known one with bad input is reported below as
  // an invalid request.
  if (index == std::size(kNames)) return fail(std::string(error_codes::kInvalidOperation));
  auto decoded = decode_reference_usage_action(index, action.input);
  if (!decoded) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return run_action(project_root, *decoded);
}

Result<json::Value> read_usage(const std::string& project_root, std::string_view source_work_id) {
  WorkFiles files = TRY(work_files(project_root, source_work_id));
  return TRY(load_usage(project_root, files.usage)).record;
}

Result<bool> write_cleaning_receipt(const std::string& project_root, std::string_view source_work_id,
                                    const json::Value& receipt) {
  std::optional<json::Value> accepted = catalog::validate_cleaning_state(receipt);
  // Refused before any file is read, so false means that nothing changed.
  if (!accepted) return false;
  const json::Value* updated = accepted->get("updatedAt");
  // The catalog takes the receipt's own time as its updatedAt, unlike a pause, which uses the
  // current time. A time that is not a whole number becomes 0.
  uint64_t updated_at = whole(updated).value_or(0);
  TRY(change_work_state(project_root, source_work_id, updated_at, [&](json::Object& target, bool in_catalog) {
    // Stores the form the check returned, not the argument as it was passed.
    target.insert(in_catalog ? "cleaning" : "localCleaningReceipt", *accepted);
  }));
  return true;
}

Result<void> reset_counter_for(const std::string& project_root, std::string_view source_work_id, UsageCounter counter,
                               publication::Publication& pub) {
  WorkFiles files = TRY(work_files(project_root, source_work_id));
  // A repair made here is published at once and on its own; it is not undone if the caller aborts
  // `pub`.
  LoadedUsage loaded = TRY(load_usage(project_root, files.usage));
  json::Object& record = *loaded.record.as_object();
  record.insert(std::string(counter_key(counter)), json::Value(uint64_t{0}));
  // The old outcomes belong to calls no longer counted, and with the counter at 0 no sum above 0
  // would be accepted.
  record.shift_remove(outcome_key(counter));
  // Only staged: the reset takes effect when the caller commits. The record was normalised on
  // loading and both edits keep it so, hence no second pass.
  return publish_json_file(pub, files.usage, loaded.record);
}

// Every operation reads the work's files and may write them; none needs the store.
const source::OperationRules kSourceRules{source::Operation::ReferenceUsage, source::rule::never,
                                          source::rule::never, source::rule::never, source::rule::never,
                                          source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_action_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = &source::run_nested_without_store<run_action>,
    .slot_fill = source::SourceOperation::Fill::Always,
};

}  // namespace data::reference_usage
