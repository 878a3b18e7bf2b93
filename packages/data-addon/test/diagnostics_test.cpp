/*
 * Checks run diagnostics from JSON text down to the stored daily rows and back out as a summary
 * report. The free calendar, bucket and percentile functions are tested alone; the store tests
 * decode a record, insert it into a fresh SQLite file and then read the table directly or through
 * `summary`. Which day a run belongs to depends on the process time zone, so tests that work with
 * local days hold a `ScopedTimeZone` while they call the code. The `TZ` variable is shared by the
 * whole process, so these tests must not run concurrently in threads of one process.
 */
#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "result_code.h"
#include "store/schema.h"
#include "test_tmp_dir.h"

namespace data::diagnostics {
namespace {

using test::code_of;
using test::TestTmpDir;

// Sets the process time zone for one test and restores the previous one afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string before `setenv`, because the pointer from `getenv` may
    // no longer be valid once the variable is changed.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset `TZ` and an empty one mean different things to the C library, so a variable that was
  // absent is removed again instead of being set to "". The closing `tzset` makes the library
  // reread whichever state was restored.
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when `TZ` was not set before the test.
  std::optional<std::string> previous_;
};

// Milliseconds of a UTC date and time.
uint64_t utc_ms(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  // Zeroing the struct also leaves `tm_isdst` at 0. `timegm` reads the fields as UTC, so the
  // result does not change with the zone a `ScopedTimeZone` has set, and expected instants can be
  // computed inside its scope.
  struct tm fields {};
  // `tm` counts years from 1900 and months from 0, so 2025-03 is stored as 125 and 2.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // The cast to unsigned needs a date from 1970 on; an earlier one would be negative seconds and
  // wrap to a huge value.
  return static_cast<uint64_t>(::timegm(&fields)) * 1000;
}

// Gives each test its own database file with the diagnostics schema already created, so row counts
// and row positions start from nothing.
class DiagnosticsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Connection::open(tmp_ / "performance-diagnostics.sqlite",
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // A fatal failure in `SetUp` makes GoogleTest skip the test body, so no test runs on a
    // connection that did not open.
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(*opened);
    ASSERT_TRUE(schema::open_store(db_, StoreKind::Diagnostics).has_value());
  }

  // Fatal assertions cannot be used in a function that returns a value, so a decoding failure is
  // recorded as non-fatal and an empty record is returned. A test that expects `insert` to refuse
  // a run therefore needs JSON that decodes, or it fails here first.
  Record record(std::string_view json) {
    auto r = decode::from_text<Record>(json);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : Record{};
  }

  Result<json::Value> insert_json(std::string_view json) { return insert(db_, record(json)); }

  // One stored row as "column=value" pairs of interest.
  std::vector<std::vector<std::string>> rows(std::string_view columns, std::string_view where = "1") {
    // Both arguments are pasted into the SQL as they are, so they are meant for literals written
    // in the tests. The default condition `1` selects the whole table, and the fixed sort order is
    // what lets tests address rows by index.
    auto query = db_.prepare("SELECT " + std::string(columns) + " FROM model_daily_stats WHERE " + std::string(where) +
                             " ORDER BY day,model_id");
    EXPECT_TRUE(query.has_value());
    std::vector<std::vector<std::string>> out;
    while (*query->step()) {
      std::vector<std::string> row;
      for (int i = 0; i < query->column_count(); ++i) {
        SqlValue v = query->column_value(i);
        // Integers become decimal text and strings stay as they are, so a whole row compares
        // against a list of strings. A value of another type, such as SQL NULL, reads as "NULL".
        if (auto* n = std::get_if<int64_t>(&v)) row.push_back(std::to_string(*n));
        else if (auto* s = std::get_if<std::string>(&v)) row.push_back(*s);
        else row.push_back("NULL");
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // Writes a daily row directly, bypassing `insert` and its validation, so a test can choose the
  // day and the counts freely. Successes are derived as `runs - failed`, so `failed` must not
  // exceed `runs`. The model text serves as both id and display name.
  void put_day(std::string_view day, std::string_view model = "m", int runs = 1, int failed = 0, int updated = 1) {
    // A failure here leaves this helper but not the calling test, which carries on without the
    // row.
    ASSERT_TRUE(sqlite::execute_with_values(
                    db_,
                    "INSERT INTO model_daily_stats(day,execution,model_kind,quality_tier,model_id,model_display_name,"
                    "run_count,succeeded_runs,failed_runs,duration_sum_ms,updated_at) "
                    "VALUES (?,'local_device','reasoning','',?,?,?,?,?,0,?)",
                    {SqlValue(std::string(day)), SqlValue(std::string(model)), SqlValue(std::string(model)),
                     SqlValue(int64_t{runs}), SqlValue(int64_t{runs - failed}), SqlValue(int64_t{failed}),
                     SqlValue(int64_t{updated})})
                    .has_value());
  }

  // Declared before the connection so that it is destroyed after it: members go in reverse order,
  // and the database is closed while its directory object still exists.
  TestTmpDir tmp_;
  sqlite::Connection db_;
};

// JSON of a successful local run lasting 700 ms, which falls in bucket 1. `extra` is spliced in
// right after the model id, so it must begin with a comma.
std::string local_run(uint64_t completed_at, std::string_view extra = "") {
  return R"({"completedAt":)" + std::to_string(completed_at) +
         R"(,"outcome":"succeeded","durationMs":700,"modelKind":"reasoning","execution":"local_device","modelId":"qwen")" +
         std::string(extra) + "}";
}

TEST(DiagnosticsCalendar, LocalDayFollowsTheTimeZoneAndRefusesTwoToThe53) {
  // POSIX zone strings count hours west of UTC as positive, so `JST-9` is nine hours ahead:
  // 14:59:59 UTC is 23:59:59 local and one second later is the next local day.
  ScopedTimeZone tz("JST-9");
  EXPECT_EQ(local_day_of(utc_ms(2025, 3, 1, 14, 59, 59))->text(), "2025-03-01");
  EXPECT_EQ(local_day_of(utc_ms(2025, 3, 1, 15, 0, 0))->text(), "2025-03-02");
  EXPECT_EQ(code_of(local_day_of(9007199254740992ull)), "invalid_performance_metric");
  // 2^53 - 1 passes the range test but lies beyond the representable calendar.
  EXPECT_EQ(code_of(local_day_of(9007199254740991ull)), "invalid_performance_metric");
  // 2024 is a leap year, so the day before March 1 is February 29. Going back 364 days from
  // 2025-03-01 gives the oldest day that pruning keeps in the test further down.
  EXPECT_EQ(add_days(LocalDate{2024, 3, 1}, -1)->text(), "2024-02-29");
  EXPECT_EQ(add_days(LocalDate{2025, 3, 1}, -364)->text(), "2024-03-02");
}

TEST(DiagnosticsCalendar, DayStartHandlesDaylightSavingGapsAndRepeatsAtMidnight) {
  {
    // UTC-3, summer time from the first Sunday of October at 00:00 (clocks jump to 01:00).
    ScopedTimeZone tz("XST3XDT,M10.1.0/0,M2.3.0/0");
    // 2025-10-05 has no local midnight: the day starts at 01:00 summer time, 03:00 UTC.
    EXPECT_EQ(*local_day_start_ms(LocalDate{2025, 10, 5}), static_cast<int64_t>(utc_ms(2025, 10, 5, 3)));
    // An ordinary day starts at local midnight.
    EXPECT_EQ(*local_day_start_ms(LocalDate{2025, 10, 4}), static_cast<int64_t>(utc_ms(2025, 10, 4, 3)));
    // Summer time is now UTC-2, so local midnight is 02:00 UTC. The day before began at 03:00 UTC
    // and was 23 hours long, which is why a day start cannot be found by adding 24 hours.
    EXPECT_EQ(*local_day_start_ms(LocalDate{2025, 10, 6}), static_cast<int64_t>(utc_ms(2025, 10, 6, 2)));
  }
  {
    // Summer time ends at 01:00 on the third Sunday of February: 00:00-00:59 happen twice.
    ScopedTimeZone tz("YST3YDT,M10.1.0/0,M2.3.0/1");
    // Midnight occurs first in summer time, at 02:00 UTC, and again in standard time, at 03:00
    // UTC. The day must start at the earlier one, or its first hour would be left out.
    EXPECT_EQ(*local_day_start_ms(LocalDate{2026, 2, 15}), static_cast<int64_t>(utc_ms(2026, 2, 15, 2)));
  }
  {
    ScopedTimeZone tz("UTC0");
    // The true start would be -86400000 ms; a day before the epoch is clamped to 0.
    EXPECT_EQ(*local_day_start_ms(LocalDate{1969, 12, 31}), 0);
  }
}

// Each bucket includes its lower bound and excludes its upper one: 499 is in bucket 0 and 500 in
// bucket 1. Bucket 11 has no upper bound and takes everything from 512000 ms. Indexes in column
// names are padded to two digits.
TEST(DiagnosticsBuckets, BoundsBelongToTheBucketAbove) {
  EXPECT_EQ(duration_bucket_index(0), 0u);
  EXPECT_EQ(duration_bucket_index(499), 0u);
  EXPECT_EQ(duration_bucket_index(500), 1u);
  EXPECT_EQ(duration_bucket_index(511999), 10u);
  EXPECT_EQ(duration_bucket_index(512000), 11u);
  EXPECT_EQ(duration_bucket_columns()[0], "duration_bucket_00");
  EXPECT_EQ(duration_bucket_columns()[11], "duration_bucket_11");
}

// The expected values fit a 95th percentile taken at rank ceil(0.95 n) and interpolated inside the
// bucket holding that rank. No runs at all give no estimate rather than 0.
TEST(DiagnosticsSummary, SlowRequestPercentileEstimates) {
  std::array<uint64_t, 12> c{};
  EXPECT_FALSE(slow_request_duration_ms(c).has_value());
  c[0] = 20;
  // Rank 19 of 20 lies in the first bucket, which starts at 0 and is interpolated linearly: 500 *
  // 19/20 = 475.
  EXPECT_DOUBLE_EQ(*slow_request_duration_ms(c), 475.0);
  c = {};
  c[2] = 1;
  // With a single run the rank is the whole bucket, so the estimate is the upper bound of 1000 to
  // 2000 ms.
  EXPECT_DOUBLE_EQ(*slow_request_duration_ms(c), 2000.0);
  c[2] = 20;
  // Buckets above the first are interpolated on a logarithmic scale: 1000 * 2^(19/20) = 1931.87.
  EXPECT_NEAR(*slow_request_duration_ms(c), 1931.87, 0.01);
  c[0] = 10;
  c[2] = 10;
  // Rank 19 passes the ten runs of bucket 0 and is the ninth of ten in bucket 2: 1000 * 2^(9/10) =
  // 1866.07.
  EXPECT_NEAR(*slow_request_duration_ms(c), 1866.07, 0.01);
  c = {};
  c[11] = 3;
  // The last bucket has no upper end to interpolate towards, so its lower bound is reported.
  EXPECT_DOUBLE_EQ(*slow_request_duration_ms(c), 512000.0);
}

TEST_F(DiagnosticsStore, RunsFoldIntoOneRowPerLocalDay) {
  ScopedTimeZone tz("JST-9");
  // Two runs on one local day, a third just after local midnight (UTC still the same date).
  ASSERT_TRUE(insert_json(local_run(utc_ms(2025, 3, 1, 2))).has_value());
  ASSERT_TRUE(insert_json(local_run(utc_ms(2025, 3, 1, 14, 59))).has_value());
  ASSERT_TRUE(insert_json(local_run(utc_ms(2025, 3, 1, 15, 1))).has_value());
  auto stored = rows("day,run_count,succeeded_runs,duration_sum_ms,duration_bucket_01");
  ASSERT_EQ(stored.size(), 2u);
  // The row sums both runs, 700 + 700 = 1400 ms, and counts both in bucket 1.
  EXPECT_EQ(stored[0], (std::vector<std::string>{"2025-03-01", "2", "2", "1400", "2"}));
  EXPECT_EQ(stored[1], (std::vector<std::string>{"2025-03-02", "1", "1", "700", "1"}));
}

// The four runs share one key and differ in outcome and in the measures they carry, so the single
// row shows which measures each kind of run adds to.
TEST_F(DiagnosticsStore, FailedRunsAndOptionalMeasures) {
  ScopedTimeZone tz("UTC0");
  uint64_t t = utc_ms(2025, 5, 1, 10);
  std::string base = R"({"completedAt":)" + std::to_string(t) + R"(,"modelKind":"reasoning","execution":"local_device",)";
  ASSERT_TRUE(insert_json(base + R"("outcome":"failed","durationMs":900000,"modelId":"a","loadDurationMs":40,"peakMemoryBytes":10})").has_value());
  ASSERT_TRUE(insert_json(base + R"("outcome":"succeeded","durationMs":499,"modelId":"a","processedTokens":120,"inferenceDurationMs":0,"peakMemoryBytes":30})").has_value());
  ASSERT_TRUE(insert_json(base + R"("outcome":"succeeded","durationMs":600000,"modelId":"a","processedTokens":100,"inferenceDurationMs":50,"loadDurationMs":60,"peakMemoryBytes":20})").has_value());
  ASSERT_TRUE(insert_json(base + R"("outcome":"failed","durationMs":5,"modelId":"a","processedTokens":7,"inferenceDurationMs":9})").has_value());
  auto stored = rows(
      "run_count,succeeded_runs,failed_runs,duration_sum_ms,duration_bucket_00,duration_bucket_11,processed_tokens,"
      "inference_duration_ms,load_duration_sum_ms,load_samples,peak_memory_bytes");
  ASSERT_EQ(stored.size(), 1u);
  // Durations and buckets take successful runs only: 499 + 600000 = 600499. Tokens count only for
  // a success with a non-zero inference time, which leaves 100 over 50 ms. Load times include the
  // failed run, 40 + 60 in two samples, and peak memory is the maximum, 30.
  EXPECT_EQ(stored[0], (std::vector<std::string>{"4", "2", "2", "600499", "1", "1", "100", "50", "100", "2", "30"}));
}

TEST_F(DiagnosticsStore, DisplayNamesTrimAndPersist) {
  ScopedTimeZone tz("UTC0");
  uint64_t t = utc_ms(2025, 5, 1, 10);
  std::string base = R"({"completedAt":)" + std::to_string(t) +
                     R"(,"outcome":"succeeded","durationMs":1,"modelKind":"ocr","execution":"local_device",)";
  ASSERT_TRUE(insert_json(base + R"("modelId":"  my model\u00a0"})").has_value());
  ASSERT_TRUE(insert_json(base + R"("modelId":"my model","modelDisplayName":null})").has_value());
  EXPECT_EQ(rows("model_id,model_display_name,run_count")[0], (std::vector<std::string>{"my model", "my model", "2"}));
  ASSERT_TRUE(insert_json(base + R"("modelId":"my model","modelDisplayName":" Shown "})").has_value());
  EXPECT_EQ(rows("model_display_name")[0][0], "Shown");
  // A cloud run without model, tier or name is valid and stored with empty key texts.
  ASSERT_TRUE(insert_json(R"({"completedAt":)" + std::to_string(t) +
                          R"(,"outcome":"succeeded","durationMs":1,"modelKind":"search","execution":"fablewick_cloud"})")
                  .has_value());
  // The empty model id sorts before "my model", so the cloud row is now the first one.
  EXPECT_EQ(rows("execution,quality_tier,model_id,model_display_name")[0],
            (std::vector<std::string>{"fablewick_cloud", "", "", "NULL"}));
}

TEST_F(DiagnosticsStore, InsertRefusalsHaveTheirCodes) {
  ScopedTimeZone tz("UTC0");
  const std::string t = std::to_string(utc_ms(2025, 5, 1));
  auto run = [&](std::string_view fields) {
    return R"({"completedAt":)" + t + R"(,"outcome":"succeeded","durationMs":10,)" + std::string(fields) + "}";
  };
  struct Case {
    std::string json;
    std::string code;
  };
  // Bad kinds, outcomes, tiers and out-of-range numbers give the metric code; bad model ids and
  // display names give the metadata code. A tier is refused for a local run, and also for a cloud
  // run that names a model. Cloud ids are not trimmed: " x" is refused, whereas a local id may
  // have spaces around it.
  const Case cases[] = {
      {run(R"("modelKind":"video","execution":"local_device","modelId":"a")"), "invalid_performance_metric"},
      {R"({"completedAt":)" + t + R"(,"outcome":"done","durationMs":1,"modelKind":"ocr","execution":"fablewick_cloud"})",
       "invalid_performance_metric"},
      {run(R"("modelKind":"ocr","execution":"local_device","qualityTier":"fast","modelId":"a")"), "invalid_performance_metric"},
      {run(R"("modelKind":"ocr","execution":"fablewick_cloud","qualityTier":"fast","modelId":"a")"), "invalid_performance_metric"},
      {run(R"("modelKind":"ocr","execution":"fablewick_cloud","qualityTier":"turbo")"), "invalid_performance_metric"},
      {run(R"("modelKind":"ocr","execution":"personal_chatgpt","modelId":"g","loadDurationMs":3)"), "invalid_performance_metric"},
      {run(R"("modelKind":"ocr","execution":"personal_claude")"), "invalid_performance_model_metadata"},
      {run(R"("modelKind":"ocr","execution":"fablewick_cloud","modelId":"Gpt-5")"), "invalid_performance_model_metadata"},
      {run(R"("modelKind":"ocr","execution":"fablewick_cloud","modelId":"claude")"), "invalid_performance_model_metadata"},
      {run(R"("modelKind":"ocr","execution":"fablewick_cloud","modelId":"-x")"), "invalid_performance_model_metadata"},
      {run(R"("modelKind":"ocr","execution":"fablewick_cloud","modelId":" x")"), "invalid_performance_model_metadata"},
      {run(R"("modelKind":"ocr","execution":"fablewick_cloud","qualityTier":"fast","modelDisplayName":"F")"),
       "invalid_performance_model_metadata"},
      {run(R"("modelKind":"ocr","execution":"fablewick_cloud","modelDisplayName":"F")"), "invalid_performance_model_metadata"},
      {run(R"("modelKind":"ocr","execution":"local_device","modelId":"a","modelDisplayName":"  ")"),
       "invalid_performance_model_metadata"},
      {run(R"("modelKind":"ocr","execution":"local_device","modelId":")" + std::string(301, 'x') + "\""),
       "invalid_performance_model_metadata"},
      {run(R"("modelKind":"ocr","execution":"local_device","modelId":"a","modelDisplayName":")" + std::string(501, 'y') + "\""),
       "invalid_performance_model_metadata"},
      {R"({"completedAt":9007199254740992,"outcome":"succeeded","durationMs":1,"modelKind":"ocr","execution":"local_device","modelId":"a"})",
       "invalid_performance_metric"},
      {R"({"completedAt":)" + t + R"(,"outcome":"succeeded","durationMs":9007199254740992,"modelKind":"ocr","execution":"local_device","modelId":"a"})",
       "invalid_performance_metric"},
      {run(R"("modelKind":"ocr","execution":"local_device","modelId":"a","peakMemoryBytes":9007199254740992)"),
       "invalid_performance_metric"},
      // Valid for comparison: a named cloud model, a tier, the largest duration.
      {run(R"("modelKind":"ocr","execution":"fablewick_cloud","modelId":"gpt-5.1-mini")"), "ok"},
      {run(R"("modelKind":"ocr","execution":"fablewick_cloud","qualityTier":"advanced")"), "ok"},
      {R"({"completedAt":)" + t + R"(,"outcome":"succeeded","durationMs":9007199254740991,"modelKind":"ocr","execution":"local_device","modelId":"a"})",
       "ok"},
  };
  // All cases write to the same store, so the three accepted ones leave rows that the count at the
  // end relies on.
  for (const Case& c : cases) EXPECT_EQ(code_of(insert_json(c.json)), c.code) << c.json;
  for (std::string_view reserved : {"auto", "fast", "local", "cloud", "claude", "chatgpt", "standard", "advanced"}) {
    EXPECT_EQ(code_of(insert_json(run(R"("modelKind":"ocr","execution":"fablewick_cloud","modelId":")" +
                                      std::string(reserved) + "\""))),
              "invalid_performance_model_metadata")
        << reserved;
    // The reserved words are only reserved for the product's cloud models.
    EXPECT_EQ(code_of(insert_json(run(R"("modelKind":"ocr","execution":"personal_claude","modelId":")" +
                                      std::string(reserved) + "\""))),
              "ok")
        << reserved;
  }
  // Refused runs wrote nothing: the cloud model, the tier, the local model and the eight
  // subscription models.
  EXPECT_EQ(rows("day").size(), 11u);
  // The largest duration, 2^53 - 1, belongs to the one accepted local run and must come back
  // exactly.
  EXPECT_EQ(rows("duration_sum_ms,duration_bucket_11", "execution='local_device'")[0], (std::vector<std::string>{"9007199254740991", "1"}));
}

// Outcome and model kind are plain text to the decoder, so "x" and "any" pass here and would be
// refused on insert. An unknown execution or a negative time already fails to decode. An execution
// may also be written as an object with a null value.
TEST(DiagnosticsDecoding, ExecutionIsCheckedByTheDecoderModelKindLater) {
  EXPECT_FALSE(decode::from_text<Record>(
                   R"({"completedAt":1,"outcome":"x","durationMs":1,"modelKind":"ocr","execution":"cloud"})")
                   .has_value());
  EXPECT_TRUE(decode::from_text<Record>(
                  R"({"completedAt":1,"outcome":"x","durationMs":1,"modelKind":"any","execution":{"local_device":null}})")
                  .has_value());
  EXPECT_FALSE(decode::from_text<Record>(
                   R"({"completedAt":-1,"outcome":"x","durationMs":1,"modelKind":"ocr","execution":"local_device"})")
                   .has_value());
  // An action can be given as an array of operation name and input as well as an object. The input
  // refuses unknown fields, which is why the `x` below fails.
  auto action = deserialize_diagnostics_action(*json::parse(R"(["summary",{"now":5,"rangeDays":7}])"));
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(std::get<Summary>(action->value).range_days, 7u);
  EXPECT_FALSE(deserialize_diagnostics_action(*json::parse(R"({"operation":"prune","input":{"now":1,"x":2}})")).has_value());
}

// The year is 365 local days including today: with today at 2025-03-01 the oldest day kept is
// 2024-03-02, and the day before it is deleted.
TEST_F(DiagnosticsStore, PruneKeepsOneYearOfLocalDays) {
  ScopedTimeZone tz("UTC0");
  put_day("2024-03-01", "a");
  put_day("2024-03-02", "b");
  put_day("2025-03-05", "c");  // after "now": kept
  ASSERT_TRUE(prune(db_, utc_ms(2025, 3, 1, 12)).has_value());
  auto left = rows("day");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0][0], "2024-03-02");
  EXPECT_EQ(left[1][0], "2025-03-05");
  EXPECT_EQ(code_of(prune(db_, 9007199254740992ull)), "invalid_performance_metric");
}

TEST_F(DiagnosticsStore, EmptySummaryAndRangeRules) {
  ScopedTimeZone tz("UTC0");
  uint64_t now = utc_ms(2025, 6, 10, 12);
  // A range of 14 days is refused, not rounded to a supported one.
  EXPECT_EQ(code_of(summary(db_, now, 14)), "invalid_performance_metric");
  EXPECT_EQ(code_of(summary(db_, 9007199254740992ull, 7)), "invalid_performance_metric");
  auto report = summary(db_, now, 7);
  ASSERT_TRUE(report.has_value());
  // Comparing the full text also fixes the key order. Seven days include today, so the range
  // starts at local midnight on June 4 and ends at `now`, not at the end of the day. Days without
  // runs still appear in the trend with zeros.
  EXPECT_EQ(report->dump(),
            R"({"availability":"available","rangeDays":7,"rangeStartAt":)" + std::to_string(utc_ms(2025, 6, 4)) +
                R"(,"rangeEndAt":)" + std::to_string(now) +
                R"(,"updatedAt":null,"status":"noData","overall":{"runCount":0,"succeededRuns":0,"failedRuns":0},)"
                R"("dailyTrend":[{"day":"2025-06-04","runCount":0,"failedRuns":0},{"day":"2025-06-05","runCount":0,"failedRuns":0},)"
                R"({"day":"2025-06-06","runCount":0,"failedRuns":0},{"day":"2025-06-07","runCount":0,"failedRuns":0},)"
                R"({"day":"2025-06-08","runCount":0,"failedRuns":0},{"day":"2025-06-09","runCount":0,"failedRuns":0},)"
                R"({"day":"2025-06-10","runCount":0,"failedRuns":0}],"remoteModels":[],"localModels":[]})");
}

TEST_F(DiagnosticsStore, SummaryStatusThresholdsAndRangeEdges) {
  ScopedTimeZone tz("UTC0");
  uint64_t now = utc_ms(2025, 6, 10, 12);
  // One failure in 20 runs is exactly 5 % and already needs attention. The extra success added
  // next makes it 1 in 21, about 4.8 %, which is stable.
  put_day("2025-06-09", "a", 20, 1);
  auto report = summary(db_, now, 7);
  EXPECT_EQ(*report->get("status")->as_string(), "needsAttention");
  put_day("2025-06-10", "a", 1, 0);
  put_day("2025-06-11", "a", 50, 50);  // after today: neither counted nor pruned
  put_day("2024-05-01", "a", 9, 9);    // 400 days old: pruned even for a 7-day range
  report = summary(db_, now, 7);
  EXPECT_EQ(*report->get("status")->as_string(), "stable");
  EXPECT_EQ(report->get("overall")->dump(), R"({"runCount":21,"succeededRuns":20,"failedRuns":1})");
  // `summary` prunes the store as well as reading it: the 2024 row is gone, while the row dated
  // after today stays though it was not counted.
  EXPECT_EQ(rows("day").size(), 3u);
  EXPECT_EQ(rows("day")[0][0], "2025-06-09");
}

TEST_F(DiagnosticsStore, SummaryEntriesOrderAndMetrics) {
  ScopedTimeZone tz("UTC0");
  uint64_t day1 = utc_ms(2025, 6, 8, 10), day2 = utc_ms(2025, 6, 9, 10);
  auto run = [&](uint64_t at, std::string_view rest) {
    return R"({"completedAt":)" + std::to_string(at) + R"(,"durationMs":1500,)" + std::string(rest) + "}";
  };
  ASSERT_TRUE(insert_json(run(day1, R"("outcome":"succeeded","modelKind":"ocr","execution":"local_device","modelId":"o")")).has_value());
  ASSERT_TRUE(insert_json(run(day1, R"("outcome":"succeeded","modelKind":"reasoning","execution":"local_device","modelId":"old","modelDisplayName":"Old","processedTokens":100,"inferenceDurationMs":500,"loadDurationMs":30)")).has_value());
  ASSERT_TRUE(insert_json(run(day2, R"("outcome":"succeeded","modelKind":"reasoning","execution":"local_device","modelId":"old","modelDisplayName":"Older name")")).has_value());
  // Five milliseconds later than the last run of "old", which is enough to place "new" ahead of
  // it.
  ASSERT_TRUE(insert_json(run(day2 + 5, R"("outcome":"failed","modelKind":"reasoning","execution":"local_device","modelId":"new")")).has_value());
  ASSERT_TRUE(insert_json(run(day1, R"("outcome":"succeeded","modelKind":"search","execution":"fablewick_cloud","qualityTier":"fast")")).has_value());
  ASSERT_TRUE(insert_json(run(day1, R"("outcome":"succeeded","modelKind":"search","execution":"fablewick_cloud","modelId":"gpt-x")")).has_value());
  ASSERT_TRUE(insert_json(run(day1, R"("outcome":"succeeded","modelKind":"image","execution":"personal_claude","modelId":"c1")")).has_value());
  auto report = summary(db_, utc_ms(2025, 6, 10, 12), 7);
  ASSERT_TRUE(report.has_value()) << report.error().error_code;
  const json::Array& local = *report->get("localModels")->as_array();
  ASSERT_EQ(local.size(), 3u);
  // "new" was used last among the reasoning models; "ocr" comes after every reasoning model.
  EXPECT_EQ(local[0].dump(),
            R"({"runCount":1,"successRate":0.0,"averageDurationMs":null,"slowRequestDurationMs":null,)"
            R"("averageTokensPerSecond":null,"averageLoadDurationMs":null,"peakMemoryBytes":null,"failedRuns":1,)"
            R"("modelKind":"reasoning","modelId":"new","modelDisplayName":"new"})");
  // Both days merge into one entry that carries the name from the later run. Speed uses just the
  // run that had tokens, 100 in 500 ms = 200 per second, and the load average divides by its one
  // sample. Both durations lie in bucket 2, so the percentile is its upper bound, 2000.
  EXPECT_EQ(local[1].dump(),
            R"({"runCount":2,"successRate":1.0,"averageDurationMs":1500.0,"slowRequestDurationMs":2000.0,)"
            R"("averageTokensPerSecond":200.0,"averageLoadDurationMs":30.0,"peakMemoryBytes":null,"failedRuns":0,)"
            R"("modelKind":"reasoning","modelId":"old","modelDisplayName":"Older name"})");
  EXPECT_EQ(*local[2].get("modelId")->as_string(), "o");
  const json::Array& remote = *report->get("remoteModels")->as_array();
  ASSERT_EQ(remote.size(), 3u);
  // Cloud runs recorded by tier come first, then named cloud models, then subscription models.
  EXPECT_EQ(*remote[0].get("kind")->as_string(), "cloud");
  EXPECT_EQ(*remote[0].get("category")->as_string(), "cloudFast");
  EXPECT_EQ(*remote[1].get("kind")->as_string(), "cloudModel");
  EXPECT_EQ(remote[1].get("modelDisplayName")->dump(), R"("gpt-x")");
  EXPECT_EQ(*remote[2].get("source")->as_string(), "claude");
  // The time of the latest run in the store, a failed one here.
  EXPECT_EQ(*report->get("updatedAt")->as_u64(), day2 + 5);
}

TEST_F(DiagnosticsStore, SummaryDaysSplitAtLocalMidnightAcrossAGap) {
  // UTC-3 with summer time from the first Sunday of October at 00:00: 2025-10-05 starts at
  // 01:00 local. Runs on both sides of each local midnight land on their local days.
  ScopedTimeZone tz("XST3XDT,M10.1.0/0,M2.3.0/0");
  ASSERT_TRUE(insert_json(local_run(utc_ms(2025, 10, 5, 2, 59))).has_value());  // 23:59 on the 4th
  ASSERT_TRUE(insert_json(local_run(utc_ms(2025, 10, 5, 3, 0))).has_value());   // 01:00 on the 5th
  ASSERT_TRUE(insert_json(local_run(utc_ms(2025, 10, 6, 1, 59))).has_value());  // 23:59 on the 5th
  ASSERT_TRUE(insert_json(local_run(utc_ms(2025, 10, 6, 2, 0))).has_value());   // 00:00 on the 6th
  // This is 13:00 local on the 11th, so the seven days run from the 5th, the short day, to the
  // 11th.
  uint64_t now = utc_ms(2025, 10, 11, 15);
  auto report = summary(db_, now, 7);
  ASSERT_TRUE(report.has_value()) << report.error().error_code;
  // The range starts at 01:00 local, the first instant of the 5th, so the run at exactly 03:00 UTC
  // is inside it.
  EXPECT_EQ(*report->get("rangeStartAt")->as_i64(), static_cast<int64_t>(utc_ms(2025, 10, 5, 3)));
  const json::Array& trend = *report->get("dailyTrend")->as_array();
  ASSERT_EQ(trend.size(), 7u);
  EXPECT_EQ(trend[0].dump(), R"({"day":"2025-10-05","runCount":2,"failedRuns":0})");
  EXPECT_EQ(trend[1].dump(), R"({"day":"2025-10-06","runCount":1,"failedRuns":0})");
  EXPECT_EQ(trend[6].dump(), R"({"day":"2025-10-11","runCount":0,"failedRuns":0})");
  // Four runs were stored, but the one at 23:59 on the 4th lies before the range.
  EXPECT_EQ(*report->get("overall")->get("runCount")->as_u64(), 3u);
}

}  // namespace
}  // namespace data::diagnostics
