// The diagnostics store: one row per local day, model and kind of work, with counters and a
// histogram of durations; runs are added into their day's row, old days pruned, and a window
// of days summarised. Every statement binds its values; column names come from fixed lists.
#include "diagnostics/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "formats/text.h"
#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::diagnostics {
namespace {

using sqlite::Statement;

// Compared with the whole id, so "fast" is refused as a model id while "fast-2" passes.
constexpr std::string_view kCloudReservedWords[] = {"auto",   "fast",    "local",    "cloud",
                                                    "claude", "chatgpt", "standard", "advanced"};

std::unexpected<DataError> metadata_error() { return fail(std::string(kInvalidModelMetadata)); }

bool among(std::string_view value, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// Works on the id as given, before any trimming: an empty id, a leading blank or an upper-case
// letter is refused. The 80 counts bytes, which equals characters here because the accepted ones
// are all ASCII.
bool is_valid_cloud_model_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id[0])) return false;
  for (char c : id.substr(1))
    if (!lower_or_digit(c) && c != '-' && c != '.') return false;
  return !among(id, kCloudReservedWords);
}

// Trimmed text; empty counts as absent; longer than `max_units` UTF-16 units is refused.
Result<std::optional<std::string>> trimmed_metadata(const std::optional<std::string>& text, size_t max_units) {
  if (!text) return std::optional<std::string>();
  std::string trimmed(text::trim_white_space(*text));
  if (trimmed.empty()) return std::optional<std::string>();
  // Measured after trimming, so surrounding blanks do not count. A character outside the basic
  // plane takes two units: a limit of 300 holds 150 of them.
  if (utf8::utf16_length(trimmed) > max_units) return metadata_error();
  return std::optional<std::string>(std::move(trimmed));
}

// The cast keeps the value because insert passes only a sample count of 1 and values it has
// already held below 2^53.
SqlValue sql_optional(const std::optional<uint64_t>& value) {
  if (value) return SqlValue(static_cast<int64_t>(*value));
  return SqlValue(SqlNull{});
}

// ---- Summary rows -------------------------------------------------------------------------

sqlite::SqlResult<uint64_t> read_counter(const Statement& row, int column) {
  int64_t value = TRY(row.column_int64(column));
  // Refused rather than cast, since -1 would turn into 18446744073709551615 and swamp every sum it
  // entered.
  if (value < 0) return std::unexpected(sqlite::layer_error("negative counter in column " + std::to_string(column)));
  return static_cast<uint64_t>(value);
}

// NULL stays apart from 0: it means no run of that row supplied the figure, and the report then
// shows null instead of a zero.
sqlite::SqlResult<std::optional<uint64_t>> read_optional_counter(const Statement& row, int column) {
  if (row.column_type(column) == SQLITE_NULL) return std::optional<uint64_t>();
  return std::optional<uint64_t>(TRY(read_counter(row, column)));
}

struct Row {
  std::string day;
  std::array<std::string, 4> key;  // execution, model kind, quality tier, model id
  std::optional<std::string> display_name;
  uint64_t run_count = 0, succeeded = 0, failed = 0, duration_sum = 0;
  std::array<uint64_t, 12> buckets{};
  std::optional<uint64_t> processed_tokens, inference_ms, load_ms, load_samples, peak_memory;
  uint64_t updated_at = 0;
};

// Reads by position, so the numbers must match the SELECT list in summary: 0 the day, 1 to 4 the
// key, 5 the name, 6 to 9 the plain counters, 10 to 21 the buckets, 22 to 26 the nullable figures,
// 27 the update time.
sqlite::SqlResult<Row> read_row(const Statement& row) {
  Row out;
  out.day = TRY(row.column_text(0));
  for (int i = 0; i < 4; ++i) out.key[static_cast<size_t>(i)] = TRY(row.column_text(1 + i));
  out.display_name = TRY(row.column_optional_text(5));
  out.run_count = TRY(read_counter(row, 6));
  out.succeeded = TRY(read_counter(row, 7));
  out.failed = TRY(read_counter(row, 8));
  out.duration_sum = TRY(read_counter(row, 9));
  for (int i = 0; i < 12; ++i) out.buckets[static_cast<size_t>(i)] = TRY(read_counter(row, 10 + i));
  out.processed_tokens = TRY(read_optional_counter(row, 22));
  out.inference_ms = TRY(read_optional_counter(row, 23));
  out.load_ms = TRY(read_optional_counter(row, 24));
  out.load_samples = TRY(read_optional_counter(row, 25));
  out.peak_memory = TRY(read_optional_counter(row, 26));
  out.updated_at = TRY(read_counter(row, 27));
  return out;
}

// The sum of one key's rows over the days of the window; ratios and the percentile are worked out
// from these sums, not averaged from daily figures.
struct Aggregate {
  std::array<std::string, 4> key;
  uint64_t run_count = 0, succeeded = 0, failed = 0, duration_sum = 0;
  std::array<uint64_t, 12> buckets{};
  std::optional<uint64_t> processed_tokens, inference_ms, load_ms, load_samples, peak_memory;
  uint64_t latest_update = 0;
  std::optional<std::string> display_name;
};

// The sum stays absent until a first value arrives, so a key without any samples is not mistaken
// for one that measured 0.
void add_optional(std::optional<uint64_t>& sum, const std::optional<uint64_t>& value) {
  if (value) sum = sum.value_or(0) + *value;
}

// A kind not in the list gets the rank one past the end (6) and so sorts after the known ones.
size_t kind_rank(std::string_view kind) {
  auto it = std::find(std::begin(kModelKinds), std::end(kModelKinds), kind);
  return static_cast<size_t>(it - std::begin(kModelKinds));
}

// An undefined ratio becomes JSON null, and the division is skipped, so a zero denominator never
// reaches it.
json::Value optional_ratio(bool defined, double numerator, double denominator) {
  if (!defined) return json::Value();
  return json::Value(numerator / denominator);
}

// Turns one key's sums into its report entry. The figures come first, then the fields that
// identify the model, which depend on the execution and on whether a model id was stored.
Result<json::Value> model_entry(const Aggregate& a) {
  json::Object o;
  o.insert("runCount", a.run_count);
  o.insert("successRate", optional_ratio(a.run_count > 0, static_cast<double>(a.succeeded), static_cast<double>(a.run_count)));
  o.insert("averageDurationMs",
           optional_ratio(a.succeeded > 0, static_cast<double>(a.duration_sum), static_cast<double>(a.succeeded)));
  auto slow = slow_request_duration_ms(a.buckets);
  o.insert("slowRequestDurationMs", slow ? json::Value(*slow) : json::Value());
  // Tokens over seconds: 1200 tokens in 4000 ms give 1200 / 4.0 = 300. The value_or calls are
  // needed because the arguments are evaluated even when the ratio is undefined.
  o.insert("averageTokensPerSecond",
           optional_ratio(a.processed_tokens && a.inference_ms && *a.inference_ms > 0,
                          static_cast<double>(a.processed_tokens.value_or(0)),
                          static_cast<double>(a.inference_ms.value_or(0)) / 1000.0));
  o.insert("averageLoadDurationMs",
           optional_ratio(a.load_ms && a.load_samples && *a.load_samples > 0, static_cast<double>(a.load_ms.value_or(0)),
                          static_cast<double>(a.load_samples.value_or(0))));
  o.insert("peakMemoryBytes", a.peak_memory ? json::Value(*a.peak_memory) : json::Value());
  o.insert("failedRuns", a.failed);
  o.insert("modelKind", a.key[1]);
  const std::string& execution = a.key[0];
  const std::string& tier = a.key[2];
  const std::string& model_id = a.key[3];
  json::Value display = a.display_name ? json::Value(*a.display_name) : json::Value();
  // An empty id is how insert stores a cloud run that named no model; such rows are grouped by
  // tier alone.
  if (execution == "fablewick_cloud" && model_id.empty()) {
    std::string_view category = tier.empty()         ? "cloudUntiered"
                                : tier == "fast"     ? "cloudFast"
                                : tier == "standard" ? "cloudStandard"
                                : tier == "advanced" ? "cloudAdvanced"
                                                     : "";
    // A stored tier outside the known names fails the whole summary, as an unknown execution does
    // below.
    if (category.empty()) return metric_error();
    o.insert("kind", "cloud");
    o.insert("category", category);
  } else if (execution == "fablewick_cloud") {
    o.insert("kind", "cloudModel");
    o.insert("modelId", model_id);
    o.insert("modelDisplayName", std::move(display));
  } else if (execution == "personal_chatgpt" || execution == "personal_claude") {
    o.insert("kind", "subscription");
    o.insert("source", execution == "personal_chatgpt" ? "chatgpt" : "claude");
    o.insert("modelId", model_id);
    o.insert("modelDisplayName", std::move(display));
  } else if (execution == "local_device") {
    o.insert("modelId", model_id);
    o.insert("modelDisplayName", std::move(display));
  } else {
    return metric_error();
  }
  return json::Value(std::move(o));
}

}  // namespace

// Built once and shared by insert and summary, which paste the names into their SQL. Position i
// must stay the bucket number that duration_bucket_index returns, because values are bound and
// read back in this order.
const std::array<std::string, 12>& duration_bucket_columns() {
  static const std::array<std::string, 12> columns = [] {
    std::array<std::string, 12> out;
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = std::string("duration_bucket_") + (i < 10 ? "0" : "") + std::to_string(i);
    }
    return out;
  }();
  return columns;
}

// The index of the first bound above the duration is the bucket number: 4000 is not below bound 3
// (4000) but is below bound 4 (8000), giving bucket 4.
size_t duration_bucket_index(double duration_ms) {
  for (size_t i = 0; i < kBucketBounds.size(); ++i)
    if (duration_ms < kBucketBounds[i]) return i;
  return kBucketBounds.size();
}

// Finds the bucket holding the run at the 95% rank and interpolates inside it. With 10 runs in
// bucket 0 and 10 in bucket 2 the target is 19; bucket 2 spans 1000 to 2000 and needs 9 of its 10
// runs, giving 1000 * 2^0.9, about 1866 ms.
std::optional<double> slow_request_duration_ms(const std::array<uint64_t, 12>& c) {
  uint64_t n = 0;
  for (uint64_t count : c) n += count;
  if (n == 0) return std::nullopt;
  double target = std::max(1.0, std::ceil(static_cast<double>(n) * 0.95));
  // Bucket 0 starts at zero, where a geometric step is impossible, so it is interpolated linearly:
  // 20 runs there give 19 / 20 * 500 = 475 ms.
  if (c[0] > 0 && target <= static_cast<double>(c[0])) return target / static_cast<double>(c[0]) * 500.0;
  double before = static_cast<double>(c[0]);
  for (size_t k = 1; k <= 10; ++k) {
    double ck = static_cast<double>(c[k]);
    // The test for a non-empty bucket also keeps ck, the divisor below, from being zero.
    if (c[k] > 0 && before + ck >= target) {
      double lower = kBucketBounds[k - 1], upper = kBucketBounds[k];
      return lower * std::pow(upper / lower, (target - before) / ck);
    }
    before += ck;
  }
  // The last bucket has no upper bound to interpolate towards, so its lower bound, 512000 ms, is
  // the answer.
  if (c[11] > 0 && before + static_cast<double>(c[11]) >= target) return kBucketBounds[10];
  return std::nullopt;
}

// All checks come before the SQL is built, so a refused run leaves the store untouched. An
// accepted run either creates the row of its day and key or is added to it.
Result<json::Value> insert(sqlite::Connection& connection, const Record& r) {
  if (!among(r.model_kind, kModelKinds)) return metric_error();
  if (r.outcome != "succeeded" && r.outcome != "failed") return metric_error();
  const bool cloud = r.execution == Execution::FablewickCloud;
  if (r.quality_tier) {
    // A tier is valid only for a cloud run without a model id; a cloud run therefore carries a
    // tier, an id or neither.
    if (!among(*r.quality_tier, kQualityTiers) || !cloud || r.model_id) return metric_error();
  }
  if (r.execution != Execution::LocalDevice && (r.load_duration_ms || r.peak_memory_bytes)) return metric_error();
  // Tests the untrimmed id, so a cloud id with blanks around it is refused, while ids of other
  // executions are merely trimmed.
  if (cloud && !r.quality_tier && r.model_id && !is_valid_cloud_model_id(*r.model_id)) return metadata_error();
  std::optional<std::string> model_id = TRY(trimmed_metadata(r.model_id, 300));
  // A present display name is used even when blank; only an absent one falls back to the id.
  std::optional<std::string> display_name =
      TRY(trimmed_metadata(r.model_display_name ? r.model_display_name : r.model_id, 500));
  if (!cloud && (!model_id || !display_name)) return metadata_error();
  // Catches a blank display name beside a real id, and a name without an id. A cloud run with
  // neither passes and is stored with an empty id and a NULL name.
  if (model_id.has_value() != display_name.has_value()) return metadata_error();
  // Below 2^53 both values fit int64_t and convert to double exactly, which the bucket lookup
  // relies on.
  if (r.completed_at >= kTimestampLimit || r.duration_ms >= kTimestampLimit) return metric_error();
  LocalDate day = TRY(local_day_of(r.completed_at));

  const bool succeeded = r.outcome == "succeeded";
  std::optional<uint64_t> tokens, inference;
  // Tokens and inference time are kept only as a pair and only for successful runs, so both sums
  // cover the same runs and their quotient is a true rate.
  if (succeeded && r.processed_tokens && r.inference_duration_ms && *r.inference_duration_ms > 0) {
    tokens = r.processed_tokens;
    inference = r.inference_duration_ms;
  }
  std::optional<uint64_t> load = r.load_duration_ms;
  // Counts the runs that reported a load time, failed ones and loads of 0 ms included; the average
  // load divides by this, not by the run count.
  std::optional<uint64_t> samples = load ? std::optional<uint64_t>(1) : std::nullopt;
  std::optional<uint64_t> peak = r.peak_memory_bytes;
  // Checks what will be stored, not what was sent: an oversized token count on a failed run was
  // dropped above and causes no refusal.
  for (const auto& recorded : {tokens, inference, load, peak}) {
    if (recorded && *recorded >= kTimestampLimit) return metric_error();
  }

  const auto& buckets = duration_bucket_columns();
  std::string sql =
      "INSERT INTO model_daily_stats(day,execution,model_kind,quality_tier,model_id,model_display_name,run_count,"
      "succeeded_runs,failed_runs,duration_sum_ms";
  for (const auto& column : buckets) sql += "," + column;
  sql += ",processed_tokens,inference_duration_ms,load_duration_sum_ms,load_samples,peak_memory_bytes,updated_at) VALUES (";
  // The 6 markers cover the five key columns and the display name; run_count is the literal 1; the
  // 21 cover three counters, twelve buckets and six trailing columns. That makes 27 bound values,
  // which must be pushed in column order below.
  std::vector<std::string> head = sql::placeholders(6), tail = sql::placeholders(21);
  for (size_t i = 0; i < head.size(); ++i) sql += (i ? "," : "") + head[i];
  sql += ",1";
  for (const auto& marker : tail) sql += "," + marker;
  // The unqualified names are the stored row, "excluded" is the new run. A new display name
  // replaces the old one, but a missing one keeps it.
  sql +=
      ") ON CONFLICT(day,execution,model_kind,quality_tier,model_id) DO UPDATE SET "
      "model_display_name=COALESCE(excluded.model_display_name,model_display_name),"
      "run_count=run_count+1,"
      "succeeded_runs=succeeded_runs+excluded.succeeded_runs,"
      "failed_runs=failed_runs+excluded.failed_runs,"
      "duration_sum_ms=duration_sum_ms+excluded.duration_sum_ms";
  for (const auto& column : buckets) sql += "," + column + "=" + column + "+excluded." + column;
  // Adding NULL in SQL yields NULL, so a run without the figure must leave the sum alone, and a
  // first figure must start from 0.
  for (const char* column : {"processed_tokens", "inference_duration_ms", "load_duration_sum_ms", "load_samples"}) {
    std::string c(column);
    sql += "," + c + "=CASE WHEN excluded." + c + " IS NULL THEN " + c + " ELSE COALESCE(" + c + ",0)+excluded." + c +
           " END";
  }
  // The two-argument MAX of SQLite returns NULL when either side is NULL, hence the separate cases
  // for the peak. For updated_at, MAX keeps a run reported late from moving the time backwards.
  sql +=
      ",peak_memory_bytes=CASE WHEN excluded.peak_memory_bytes IS NULL THEN peak_memory_bytes "
      "WHEN peak_memory_bytes IS NULL THEN excluded.peak_memory_bytes "
      "ELSE MAX(peak_memory_bytes,excluded.peak_memory_bytes) END,"
      "updated_at=MAX(updated_at,excluded.updated_at)";

  std::vector<SqlValue> values;
  values.reserve(27);
  values.emplace_back(day.text());
  // The enum value indexes the name list, so Execution and kExecutions must keep the same order.
  values.emplace_back(std::string(kExecutions[static_cast<size_t>(r.execution)]));
  values.emplace_back(r.model_kind);
  // A missing tier or id is stored as an empty string, because NULLs count as distinct in a unique
  // key and the upsert would never find the earlier row.
  values.emplace_back(r.quality_tier.value_or(""));
  values.emplace_back(model_id.value_or(""));
  values.push_back(display_name ? SqlValue(*display_name) : SqlValue(SqlNull{}));
  values.emplace_back(int64_t{succeeded ? 1 : 0});
  values.emplace_back(int64_t{succeeded ? 0 : 1});
  // A failed run adds 0 to the duration sum and to every bucket, so average and percentile
  // describe successful runs only.
  values.emplace_back(static_cast<int64_t>(succeeded ? r.duration_ms : 0));
  const size_t bucket = duration_bucket_index(static_cast<double>(r.duration_ms));
  for (size_t i = 0; i < buckets.size(); ++i) values.emplace_back(int64_t{succeeded && i == bucket ? 1 : 0});
  values.push_back(sql_optional(tokens));
  values.push_back(sql_optional(inference));
  values.push_back(sql_optional(load));
  values.push_back(sql_optional(samples));
  values.push_back(sql_optional(peak));
  values.emplace_back(static_cast<int64_t>(r.completed_at));
  TRY(sqlite::execute_with_values(connection, sql, std::move(values)));
  return json::Value();
}

// Opens no transaction of its own, so it works alone and inside the one that summary holds.
Result<json::Value> prune(sqlite::Connection& connection, uint64_t now) {
  LocalDate today = TRY(local_day_of(now));
  LocalDate cutoff = TRY(add_days(today, -364));
  // The comparison is on text; with four-digit years YYYY-MM-DD sorts in date order. The cutoff
  // day itself is kept, which leaves 365 days including today.
  TRY(sqlite::execute_with_values(connection, "DELETE FROM model_daily_stats WHERE day<?", {SqlValue(cutoff.text())}));
  return json::Value();
}

Result<json::Value> summary(sqlite::Connection& connection, uint64_t now, uint64_t range_days) {
  if (range_days != 7 && range_days != 30 && range_days != 365) return metric_error();
  LocalDate today = TRY(local_day_of(now));
  // Today counts as one of the days: a range of 7 starts 6 days back, and a range of 365 starts
  // exactly at the prune cutoff, so pruning removes nothing the report needs.
  LocalDate first = TRY(add_days(today, -static_cast<int64_t>(range_days - 1)));
  int64_t range_start = TRY(local_day_start_ms(first));

  auto transaction = TRY(sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Deferred));
  TRY(prune(connection, now));
  std::string sql =
      "SELECT day,execution,model_kind,quality_tier,model_id,model_display_name,run_count,succeeded_runs,failed_runs,"
      "duration_sum_ms";
  for (const auto& column : duration_bucket_columns()) sql += "," + column;
  sql +=
      ",processed_tokens,inference_duration_ms,load_duration_sum_ms,load_samples,peak_memory_bytes,updated_at "
      "FROM model_daily_stats WHERE day BETWEEN ? AND ? ORDER BY day ASC";
  Statement query = TRY(connection.prepare(sql));
  TRY(sqlite::bind_values(query, {SqlValue(first.text()), SqlValue(today.text())}));
  std::vector<Row> rows = TRY(sqlite::collect_diagnostics_rows(query, read_row));

  std::map<std::string, std::pair<uint64_t, uint64_t>> day_totals;
  // Maps a key to its position rather than to a pointer, since the vector may move its elements as
  // it grows.
  std::map<std::array<std::string, 4>, size_t> key_index;
  std::vector<Aggregate> aggregates;  // in the order of each key's first row
  uint64_t total_runs = 0, total_succeeded = 0, total_failed = 0;
  std::optional<uint64_t> latest;
  for (Row& row : rows) {
    auto& totals = day_totals[row.day];
    totals.first += row.run_count;
    totals.second += row.failed;
    auto [it, inserted] = key_index.try_emplace(row.key, aggregates.size());
    if (inserted) {
      aggregates.emplace_back();
      aggregates.back().key = row.key;
    }
    Aggregate& a = aggregates[it->second];
    a.run_count += row.run_count;
    a.succeeded += row.succeeded;
    a.failed += row.failed;
    a.duration_sum += row.duration_sum;
    for (size_t i = 0; i < 12; ++i) a.buckets[i] += row.buckets[i];
    add_optional(a.processed_tokens, row.processed_tokens);
    add_optional(a.inference_ms, row.inference_ms);
    add_optional(a.load_ms, row.load_ms);
    add_optional(a.load_samples, row.load_samples);
    if (row.peak_memory) a.peak_memory = std::max(a.peak_memory.value_or(0), *row.peak_memory);
    a.latest_update = std::max(a.latest_update, row.updated_at);
    // Rows arrive in day order, so the name from the latest day that has one wins.
    if (row.display_name && !row.display_name->empty()) a.display_name = std::move(row.display_name);
    total_runs += row.run_count;
    total_succeeded += row.succeeded;
    total_failed += row.failed;
    // Stays absent when the window has no rows, and updatedAt is then null.
    latest = std::max(latest.value_or(0), row.updated_at);
  }
  // Model kinds in their fixed order, the most recently used model first within a kind.
  std::stable_sort(aggregates.begin(), aggregates.end(), [](const Aggregate& a, const Aggregate& b) {
    size_t ra = kind_rank(a.key[1]), rb = kind_rank(b.key[1]);
    if (ra != rb) return ra < rb;
    // Equal times keep the order of first appearance, thanks to the stable sort.
    return a.latest_update > b.latest_update;
  });
  json::Array remote, local;
  for (const Aggregate& a : aggregates) {
    json::Value entry = TRY(model_entry(a));
    (a.key[0] == "local_device" ? local : remote).push_back(std::move(entry));
  }
  json::Array trend;
  // Walks the calendar instead of the rows, so the trend has exactly range_days entries and days
  // without runs show zeros.
  for (uint64_t offset = 0; offset < range_days; ++offset) {
    LocalDate day = TRY(add_days(first, static_cast<int64_t>(offset)));
    std::string text = day.text();
    auto found = day_totals.find(text);
    json::Object o;
    o.insert("day", text);
    o.insert("runCount", found == day_totals.end() ? uint64_t{0} : found->second.first);
    o.insert("failedRuns", found == day_totals.end() ? uint64_t{0} : found->second.second);
    trend.push_back(json::Value(std::move(o)));
  }
  TRY(transaction.commit());

  // Testing for no runs first avoids dividing 0 by 0. The limit is inclusive: 1 failure in 20 runs
  // is 0.05 and needs attention, 1 in 21 is stable.
  std::string_view status = total_runs == 0 ? "noData"
                            : static_cast<double>(total_failed) / static_cast<double>(total_runs) >= 0.05
                                ? "needsAttention"
                                : "stable";
  json::Object overall;
  overall.insert("runCount", total_runs);
  overall.insert("succeededRuns", total_succeeded);
  overall.insert("failedRuns", total_failed);
  json::Object report;
  report.insert("availability", "available");
  report.insert("rangeDays", range_days);
  report.insert("rangeStartAt", static_cast<long long>(range_start));
  report.insert("rangeEndAt", now);
  report.insert("updatedAt", latest ? json::Value(*latest) : json::Value());
  report.insert("status", status);
  report.insert("overall", json::Value(std::move(overall)));
  report.insert("dailyTrend", json::Value(std::move(trend)));
  report.insert("remoteModels", json::Value(std::move(remote)));
  report.insert("localModels", json::Value(std::move(local)));
  return json::Value(std::move(report));
}

}  // namespace data::diagnostics
