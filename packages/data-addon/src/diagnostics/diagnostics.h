// The performance diagnostics store ("performance-diagnostics.sqlite") and the `diagnostics`
// command family: every finished model run is folded into one row per local calendar day and
// model key (never kept one by one, so the file stays small), days older than a year are
// pruned, and the summary turns the rows of the last 7, 30 or 365 local days into the
// report the host shows. Local days follow the system time zone, daylight-saving gaps included.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/request.h"
#include "sqlite/sqlite.h"

namespace data {
struct ProjectContext;
}

namespace data::diagnostics {

inline constexpr std::string_view kInvalidMetric = "invalid_performance_metric";
inline constexpr std::string_view kInvalidModelMetadata = "invalid_performance_model_metadata";
// The refusal of a value outside what a metric may hold.
inline std::unexpected<DataError> metric_error() { return fail(std::string(kInvalidMetric)); }
inline constexpr uint64_t kTimestampLimit = 9007199254740992;  // 2^53: values must be below

enum class Execution { FablewickCloud, PersonalChatgpt, PersonalClaude, LocalDevice };
inline constexpr std::string_view kExecutions[] = {"fablewick_cloud", "personal_chatgpt", "personal_claude",
                                                   "local_device"};
inline constexpr std::string_view kModelKinds[] = {"reasoning", "search", "rerank", "image", "audio", "ocr"};
inline constexpr std::string_view kQualityTiers[] = {"fast", "standard", "advanced"};
// Lower bounds of buckets 1 to 11, milliseconds; bucket 0 is everything below 500.
inline constexpr std::array<double, 11> kBucketBounds = {500,   1000,  2000,   4000,   8000,  16000,
                                                         32000, 64000, 128000, 256000, 512000};

decode::Status decode_execution(const json::Value& value, Execution& out);

// Input of "insert": one finished run.
struct Record {
  uint64_t completed_at = 0;
  std::string outcome;
  uint64_t duration_ms = 0;
  std::string model_kind;
  Execution execution = Execution::FablewickCloud;
  std::optional<std::string> quality_tier;
  std::optional<std::string> model_id;
  std::optional<std::string> model_display_name;
  std::optional<uint64_t> processed_tokens;
  std::optional<uint64_t> inference_duration_ms;
  std::optional<uint64_t> load_duration_ms;
  std::optional<uint64_t> peak_memory_bytes;
  static constexpr auto json_record() {
    return decode::record<Record>(
        "Record", decode::field("completedAt", &Record::completed_at).expect("usize"),
        decode::field("outcome", &Record::outcome), decode::field("durationMs", &Record::duration_ms).expect("usize"),
        decode::field("modelKind", &Record::model_kind),
        decode::field("execution", &Record::execution).with(&decode_execution),
        decode::field("qualityTier", &Record::quality_tier), decode::field("modelId", &Record::model_id),
        decode::field("modelDisplayName", &Record::model_display_name),
        decode::field("processedTokens", &Record::processed_tokens).expect("usize"),
        decode::field("inferenceDurationMs", &Record::inference_duration_ms).expect("usize"),
        decode::field("loadDurationMs", &Record::load_duration_ms).expect("usize"),
        decode::field("peakMemoryBytes", &Record::peak_memory_bytes).expect("usize"));
  }
};

// Input of "prune".
struct Now {
  uint64_t now = 0;
  static constexpr auto json_record() { return decode::record<Now>("Now", decode::field("now", &Now::now).expect("usize")); }
};

// Input of "summary".
struct Summary {
  uint64_t now = 0;
  uint64_t range_days = 0;
  static constexpr auto json_record() {
    return decode::record<Summary>("Summary", decode::field("now", &Summary::now).expect("usize"),
                                   decode::field("rangeDays", &Summary::range_days).expect("usize"));
  }
};

inline constexpr std::string_view kOperations[] = {"insert", "prune", "summary"};

struct Action {
  std::variant<Record, Now, Summary> value;
  static constexpr auto json_union() { return decode::adjacently_tagged<Action>("Action", kOperations); }
};

decode::DecodeResult<Action> deserialize_diagnostics_action(const json::Value& action);
void register_decoder();
// Registers the decoder and the family's descriptor for the command runner.
void install_family();

// A proleptic Gregorian date.
struct LocalDate {
  int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const LocalDate&) const = default;
  // YYYY-MM-DD (at least four year digits).
  std::string text() const;
};

// The local calendar date of an instant in the system time zone; "invalid_performance_metric"
// for 2^53 ms or more, or a date outside the representable calendar.
Result<LocalDate> local_day_of(uint64_t unix_ms);
// The date `days` days after (negative: before) `date`; "invalid_performance_metric" when it
// leaves the representable calendar.
Result<LocalDate> add_days(const LocalDate& date, int64_t days);
// The start of the local day: its midnight (the earlier one when it occurs twice; after a
// daylight-saving gap over midnight, the first local time that exists), clamped to 0 before
// 1970; "invalid_performance_metric" when no time of the day exists.
Result<int64_t> local_day_start_ms(const LocalDate& date);

// "duration_bucket_00" to "duration_bucket_11".
const std::array<std::string, 12>& duration_bucket_columns();
// 0 below 500 ms; each bound belongs to the bucket above it; 11 from 512000 ms.
size_t duration_bucket_index(double duration_ms);

// Folds one run into its day row (one upsert statement).
Result<json::Value> insert(sqlite::Connection& connection, const Record& record);
// Deletes rows of days more than 364 days before the local day of `now`.
Result<json::Value> prune(sqlite::Connection& connection, uint64_t now);
// Prune, then the report of the range, in one transaction.
Result<json::Value> summary(sqlite::Connection& connection, uint64_t now, uint64_t range_days);

// The estimated 95th percentile of the twelve bucket counts; none when all are 0.
std::optional<double> slow_request_duration_ms(const std::array<uint64_t, 12>& counts);

// Runs a diagnostics action on the opened diagnostics store.
Result<json::Value> dispatch(ProjectContext& context, const request::FamilyAction& action);

}  // namespace data::diagnostics
