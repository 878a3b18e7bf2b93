// Every statement on reference_identity_source_windows: window rows inserted, carried over,
// renamed, counted, selected and deleted; the window id and stored window list; the orders;
// and the window budget that thins an identity's rows. Runs inside the caller's transaction.
#include "references/source_windows.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "base/json_equal.h"
#include "base/sha256.h"
#include "json/reader.h"
#include "json/writer.h"
#include "publication/publication.h"
#include "references/reference_works.h"

namespace data::source_index {
namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO reference_identity_source_windows(source_work_id,identity_id,chapter_file_name,content_hash,"
    "windows_json,matched_count,updated_at) VALUES(?,?,?,?,?,?,?) ON CONFLICT(source_work_id,identity_id,"
    "chapter_file_name) DO UPDATE SET content_hash=excluded.content_hash,windows_json=excluded.windows_json,"
    "matched_count=excluded.matched_count,updated_at=excluded.updated_at";
constexpr std::string_view kDeleteOne =
    "DELETE FROM reference_identity_source_windows WHERE source_work_id=? AND identity_id=? AND chapter_file_name=?";
constexpr std::string_view kDeleteIdentity =
    "DELETE FROM reference_identity_source_windows WHERE source_work_id=? AND identity_id=?";
constexpr std::string_view kDeleteChapter =
    "DELETE FROM reference_identity_source_windows WHERE source_work_id=? AND chapter_file_name=?";
constexpr std::string_view kDeleteWork = "DELETE FROM reference_identity_source_windows WHERE source_work_id=?";
constexpr std::string_view kDeleteAll = "DELETE FROM reference_identity_source_windows";
constexpr std::string_view kChapterIdentities =
    "SELECT DISTINCT identity_id FROM reference_identity_source_windows WHERE source_work_id=? AND chapter_file_name=?";
constexpr std::string_view kBudgetRows =
    "SELECT chapter_file_name,windows_json,matched_count FROM reference_identity_source_windows WHERE "
    "source_work_id=? AND identity_id=?";
constexpr std::string_view kBudgetUpdate =
    "UPDATE reference_identity_source_windows SET windows_json=? WHERE source_work_id=? AND identity_id=? AND "
    "chapter_file_name=?";

constexpr std::string_view kCarryMergedRows =
    "SELECT chapter_file_name,content_hash,windows_json,matched_count FROM reference_identity_source_windows WHERE "
    "source_work_id=? AND identity_id=?";
constexpr std::string_view kCarrySurvivorRow =
    "SELECT content_hash,windows_json,matched_count FROM reference_identity_source_windows WHERE source_work_id=? AND "
    "identity_id=? AND chapter_file_name=?";
constexpr std::string_view kCarryMove =
    "UPDATE reference_identity_source_windows SET identity_id=? WHERE source_work_id=? AND identity_id=? AND "
    "chapter_file_name=?";
constexpr std::string_view kCarryCombine =
    "UPDATE reference_identity_source_windows SET windows_json=?,matched_count=? WHERE source_work_id=? AND "
    "identity_id=? AND chapter_file_name=?";

constexpr uint64_t kUnranked = std::numeric_limits<uint64_t>::max();

std::unexpected<DataError> sql_failure(const sqlite::Error& error) {
  return std::unexpected(sqlite::to_data_error(error));
}

Result<void> run(sqlite::Connection& connection, std::string_view sql, std::vector<SqlValue> values) {
  if (auto done = sqlite::execute_with_values(connection, sql, std::move(values)); !done) return sql_failure(done.error());
  return {};
}

Result<sqlite::Statement> prepared(sqlite::Connection& connection, std::string_view sql, std::vector<SqlValue> values) {
  auto statement = connection.prepare(sql);
  if (!statement) return sql_failure(statement.error());
  if (auto bound = sqlite::bind_values(*statement, std::move(values)); !bound) return sql_failure(bound.error());
  return std::move(*statement);
}

// matched_count as stored: NULL or an integer; any other storage class is a conversion error.
Result<std::optional<int64_t>> optional_int(const sqlite::Statement& statement, int column) {
  if (statement.column_type(column) == SQLITE_NULL) return std::optional<int64_t>();
  auto value = statement.column_int64(column);
  if (!value) return sql_failure(value.error());
  return std::optional<int64_t>(*value);
}

uint64_t rank_of(const ChapterOrderMap& order, std::string_view path) {
  auto found = order.find(path);
  return found == order.end() ? kUnranked : found->second;
}

// A row's count before thinning: matched_count (negative as 0), else the stored windows.
uint64_t matched_of(const std::optional<int64_t>& matched, size_t stored) {
  if (!matched) return stored;
  return *matched < 0 ? 0 : static_cast<uint64_t>(*matched);
}

}  // namespace

std::string serialize_windows_json(const std::vector<Window>& windows) {
  std::string out = "[";
  for (size_t i = 0; i < windows.size(); ++i) {
    const Window& w = windows[i];
    if (i) out += ',';
    out += "{\"catalogWindowId\":";
    out += json::to_string(json::Value(w.catalog_window_id));
    out += ",\"selectionOrder\":" + std::to_string(w.selection_order) + ",\"segments\":[";
    for (size_t k = 0; k < w.segments.size(); ++k) {
      if (k) out += ',';
      out += "{\"charStart\":" + std::to_string(w.segments[k].char_start) +
             ",\"charEnd\":" + std::to_string(w.segments[k].char_end) + '}';
    }
    out += "]}";
  }
  out += ']';
  return out;
}

decode::DecodeResult<std::vector<Window>> parse_window_json(std::string_view text) {
  return decode::from_text<std::vector<Window>>(text);
}

namespace {

// The id material of one window (the chapter path, U+0000, the joined segments) is written
// into one reused buffer and hashed in one update; the path is written once per chapter.
class WindowIdHash {
 public:
  explicit WindowIdHash(std::string_view chapter_file_name) {
    material_.reserve(chapter_file_name.size() + 64);
    material_.append(chapter_file_name);
    material_.push_back('\0');
    prefix_ = material_.size();
  }
  void segment(uint64_t start, uint64_t end) {
    if (material_.size() > prefix_) material_.push_back(',');
    number(start);
    material_.push_back('-');
    number(end);
  }
  // "candidate-window-" and the first 24 hex digits (12 bytes) of the digest; the material
  // starts over for the next window of the same chapter.
  std::string finish() {
    static constexpr std::string_view kPrefix = "candidate-window-";
    static constexpr char kHex[] = "0123456789abcdef";
    const std::array<uint8_t, 32> digest = sha256_digest(material_);
    std::string id(kPrefix.size() + 24, '\0');
    std::memcpy(id.data(), kPrefix.data(), kPrefix.size());
    char* out = id.data() + kPrefix.size();
    for (size_t i = 0; i < 12; ++i) {
      out[2 * i] = kHex[digest[i] >> 4];
      out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    material_.resize(prefix_);
    return id;
  }

 private:
  void number(uint64_t value) {
    char digits[24];
    char* stop = std::to_chars(digits, digits + sizeof digits, value).ptr;
    material_.append(digits, static_cast<size_t>(stop - digits));
  }

  std::string material_;
  size_t prefix_ = 0;
};

}  // namespace

std::string join_window_segments(std::string_view chapter_file_name, const std::vector<Segment>& segments) {
  WindowIdHash hash(chapter_file_name);
  for (const Segment& segment : segments) hash.segment(segment.char_start, segment.char_end);
  return hash.finish();
}

Result<std::vector<std::string>> validate_window_layout(std::string_view chapter_file_name,
                                                        const std::vector<spans::PreparedSpan>& spans,
                                                        const std::vector<uint64_t>& sizes) {
  uint64_t total = 0;
  for (uint64_t size : sizes) {
    if (size == 0 || size > spans.size() - total) return fail(std::string(kWindowLayoutInvalid));
    total += size;
  }
  if (total != spans.size()) return fail(std::string(kWindowLayoutInvalid));
  std::vector<std::string> ids;
  ids.reserve(sizes.size());
  WindowIdHash hash(chapter_file_name);
  size_t next = 0;
  for (uint64_t size : sizes) {
    for (uint64_t k = 0; k < size; ++k, ++next) hash.segment(spans[next].start, spans[next].end);
    ids.push_back(hash.finish());
  }
  return ids;
}

Result<void> insert_window_row(sqlite::Connection& connection, const std::string& source_work_id,
                               const std::vector<ChapterWindows>& rows) {
  auto now = static_cast<int64_t>(now_unix_ms());
  for (const ChapterWindows& row : rows)
    TRY(run(connection, kUpsert,
            {SqlValue(source_work_id), SqlValue(row.identity_id), SqlValue(row.chapter_file_name),
             SqlValue(row.content_hash), SqlValue(serialize_windows_json(row.windows)), SqlValue(row.matched_count),
             SqlValue(now)}));
  return {};
}

Result<void> delete_window_row(sqlite::Connection& connection, const std::string& source_work_id,
                               const std::string& identity_id, const std::string& chapter_file_name) {
  return run(connection, kDeleteOne, {SqlValue(source_work_id), SqlValue(identity_id), SqlValue(chapter_file_name)});
}

Result<void> delete_identity_rows(sqlite::Connection& connection, const std::string& source_work_id,
                                  const std::string& identity_id) {
  return run(connection, kDeleteIdentity, {SqlValue(source_work_id), SqlValue(identity_id)});
}

Result<void> delete_chapter_rows(sqlite::Connection& connection, const std::string& source_work_id,
                                 const std::string& chapter_file_name) {
  return run(connection, kDeleteChapter, {SqlValue(source_work_id), SqlValue(chapter_file_name)});
}

Result<void> carry_windows_over(sqlite::Connection& connection, const std::string& source_work_id,
                                const std::string& merged, const std::string& survivor) {
  struct Row {
    std::string chapter;
    std::string content_hash;
    std::string windows_json;
    std::optional<int64_t> matched;
  };
  auto read_rows = [&](const std::string& identity, const std::optional<std::string>& chapter) -> Result<std::vector<Row>> {
    std::vector<SqlValue> values{SqlValue(source_work_id), SqlValue(identity)};
    if (chapter) values.emplace_back(*chapter);
    sqlite::Statement query = TRY(prepared(connection, chapter ? kCarrySurvivorRow : kCarryMergedRows, std::move(values)));
    std::vector<Row> rows;
    for (;;) {
      auto has_row = query.step();
      if (!has_row) return sql_failure(has_row.error());
      if (!*has_row) break;
      Row row;
      int c = 0;
      if (!chapter) {
        auto text = query.column_text(c++);
        if (!text) return sql_failure(text.error());
        row.chapter = std::move(*text);
      } else {
        row.chapter = *chapter;
      }
      for (std::string* out : {&row.content_hash, &row.windows_json}) {
        auto text = query.column_text(c++);
        if (!text) return sql_failure(text.error());
        *out = std::move(*text);
      }
      row.matched = TRY(optional_int(query, c));
      rows.push_back(std::move(row));
    }
    return rows;
  };
  auto windows_of = [](const std::string& text) {
    auto parsed = json::parse(text);
    return parsed && parsed->is_array() ? *parsed->as_array() : json::Array{};
  };
  for (const Row& row : TRY(read_rows(merged, std::nullopt))) {
    std::vector<Row> own = TRY(read_rows(survivor, row.chapter));
    if (own.empty()) {
      TRY(run(connection, kCarryMove, {SqlValue(survivor), SqlValue(source_work_id), SqlValue(merged), SqlValue(row.chapter)}));
      continue;
    }
    if (own.front().content_hash == row.content_hash) {
      json::Array combined = windows_of(own.front().windows_json);
      json::Array incoming = windows_of(row.windows_json);
      const size_t own_count = combined.size();
      int64_t summed = (own.front().matched ? *own.front().matched : static_cast<int64_t>(own_count)) +
                       (row.matched ? *row.matched : static_cast<int64_t>(incoming.size()));
      for (json::Value& w : incoming) {
        bool duplicate = std::any_of(combined.begin(), combined.begin() + own_count,
                                     [&](const json::Value& mine) { return json_equal(mine, w); });
        if (duplicate)
          --summed;
        else
          combined.push_back(std::move(w));
      }
      const int64_t count = std::max(static_cast<int64_t>(combined.size()), summed);
      TRY(run(connection, kCarryCombine,
              {SqlValue(json::Value(std::move(combined)).dump()), SqlValue(count), SqlValue(source_work_id),
               SqlValue(survivor), SqlValue(row.chapter)}));
    }
    TRY(run(connection, kDeleteOne, {SqlValue(source_work_id), SqlValue(merged), SqlValue(row.chapter)}));
  }
  return {};
}

Result<void> delete_work_rows(sqlite::Connection& connection, const std::optional<std::string>& source_work_id) {
  if (source_work_id) return run(connection, kDeleteWork, {SqlValue(*source_work_id)});
  return run(connection, kDeleteAll, {});
}

Result<std::vector<std::string>> chapter_identities(sqlite::Connection& connection, const std::string& source_work_id,
                                                    const std::string& chapter_file_name) {
  sqlite::Statement query =
      TRY(prepared(connection, kChapterIdentities, {SqlValue(source_work_id), SqlValue(chapter_file_name)}));
  auto ids = sqlite::collect_string_rows(query);
  if (!ids) return sql_failure(ids.error());
  return std::move(*ids);
}

Result<std::vector<SourceWindowRow>> select_window_rows(sqlite::Connection& connection, const WindowRowFilter& filter) {
  std::string sql =
      "SELECT source_work_id,identity_id,chapter_file_name,content_hash,windows_json,matched_count FROM "
      "reference_identity_source_windows";
  std::vector<SqlValue> values;
  std::string conditions;
  auto add = [&](const std::optional<std::string>& value, std::string_view condition) {
    if (!value || value->empty()) return;
    if (!conditions.empty()) conditions += " AND ";
    conditions += condition;
    values.emplace_back(*value);
  };
  add(filter.source_work_id, "source_work_id=?");
  add(filter.identity_id, "identity_id=?");
  add(filter.chapter_file_name, "chapter_file_name=?");
  if (!conditions.empty()) sql += " WHERE " + conditions;
  sql += " ORDER BY identity_id,chapter_file_name";
  sqlite::Statement query = TRY(prepared(connection, sql, std::move(values)));
  std::vector<SourceWindowRow> rows;
  for (;;) {
    auto has_row = query.step();
    if (!has_row) return sql_failure(has_row.error());
    if (!*has_row) break;
    SourceWindowRow row;
    std::string* texts[] = {&row.source_work_id, &row.identity_id, &row.chapter_file_name, &row.content_hash,
                            &row.windows_json};
    for (int c = 0; c < 5; ++c) {
      auto text = query.column_text(c);
      if (!text) return sql_failure(text.error());
      *texts[c] = std::move(*text);
    }
    row.matched_count = TRY(optional_int(query, 5));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<json::Value> count_identity_windows(sqlite::Connection& connection,
                                           const std::optional<std::string>& source_work_id) {
  std::string sql =
      "SELECT source_work_id,identity_id,SUM(CASE WHEN json_valid(windows_json) THEN "
      "COALESCE(matched_count,json_array_length(windows_json)) ELSE 0 END) FROM reference_identity_source_windows";
  std::vector<SqlValue> values;
  if (source_work_id && !source_work_id->empty()) {
    sql += " WHERE source_work_id=?";
    values.emplace_back(*source_work_id);
  }
  sql += " GROUP BY source_work_id,identity_id";
  sqlite::Statement query = TRY(prepared(connection, sql, std::move(values)));
  json::Object out;
  for (;;) {
    auto has_row = query.step();
    if (!has_row) return sql_failure(has_row.error());
    if (!*has_row) break;
    TRY(cancel::check_canceled());
    auto work = query.column_text(0);
    if (!work) return sql_failure(work.error());
    auto identity = query.column_text(1);
    if (!identity) return sql_failure(identity.error());
    auto sum = query.column_int64(2);
    if (!sum) return sql_failure(sum.error());
    json::Value* group = out.find(*work);
    if (!group) group = &out.insert(*work, json::Value::object());
    group->as_object()->insert(std::move(*identity), json::Value(static_cast<long long>(*sum)));
  }
  return json::Value(std::move(out));
}

Result<void> rename_chapter_windows(sqlite::Connection& connection, const std::string& source_work_id,
                                    const std::vector<ChapterRename>& renames) {
  if (!is_canonical_uuid(source_work_id) || renames.size() > kMaxRenames) return fail(std::string(kSourceIndexInvalid));
  for (const ChapterRename& r : renames)
    if (!references::is_safe_relative_path(r.old_chapter_file_name) ||
        !references::is_safe_relative_path(r.new_chapter_file_name))
      return fail(std::string(kSourceIndexInvalid));
  std::vector<std::vector<SourceWindowRow>> read;
  read.reserve(renames.size());
  for (const ChapterRename& r : renames)
    read.push_back(TRY(select_window_rows(connection, {source_work_id, std::nullopt, r.old_chapter_file_name})));
  for (const ChapterRename& r : renames) TRY(delete_chapter_rows(connection, source_work_id, r.old_chapter_file_name));
  FABLEWICK_FAILPOINT("source_windows.rename_after_delete");
  std::vector<ChapterWindows> moved;
  for (size_t i = 0; i < renames.size(); ++i) {
    const ChapterRename& r = renames[i];
    for (const SourceWindowRow& row : read[i]) {
      if (r.expected_content_hash && *r.expected_content_hash != row.content_hash) continue;
      auto windows = parse_window_json(row.windows_json);
      if (!windows) continue;
      for (Window& w : *windows) w.catalog_window_id = join_window_segments(r.new_chapter_file_name, w.segments);
      int64_t matched = row.matched_count ? std::max<int64_t>(*row.matched_count, 0)
                                          : static_cast<int64_t>(windows->size());
      moved.push_back(ChapterWindows{row.identity_id, r.new_chapter_file_name, row.content_hash, std::move(*windows),
                                     matched});
    }
  }
  return insert_window_row(connection, source_work_id, moved);
}

bool compare_row_windows(const Window& a, const Window& b) {
  if (a.selection_order != b.selection_order) return a.selection_order < b.selection_order;
  return a.catalog_window_id < b.catalog_window_id;
}

bool compare_hydrated_documents(const WindowDocument& a, const WindowDocument& b, const ChapterOrderMap& order) {
  uint64_t ra = rank_of(order, a.chapter_file_name);
  uint64_t rb = rank_of(order, b.chapter_file_name);
  if (ra != rb) return ra < rb;
  return compare_prepared_documents(a, b);
}

bool compare_prepared_documents(const WindowDocument& a, const WindowDocument& b) {
  if (a.selection_order != b.selection_order) return a.selection_order < b.selection_order;
  return a.window_id < b.window_id;
}

std::pair<uint64_t, std::string_view> chapter_rank_key(size_t position,
                                                       const std::vector<std::pair<std::string, uint64_t>>& weights,
                                                       const ChapterOrderMap& order) {
  const std::string& path = weights[position].first;
  return {rank_of(order, path), path};
}

Result<ChapterOrderMap> chapter_order_map(const std::string& project_root, const std::string& source_work_id) {
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(project_root));
  std::erase_if(works, [&](const references::ReferenceWork& w) { return w.source_work_id != source_work_id; });
  ChapterOrderMap order;
  if (works.empty()) return order;
  works.resize(1);
  std::vector<std::string> chapters = TRY(references::list_reference_chapters(project_root, works, "und"));
  for (size_t i = 0; i < chapters.size(); ++i) order.emplace(std::move(chapters[i]), i);
  return order;
}

std::vector<uint64_t> allocate_window_quotas(const std::vector<std::pair<std::string, uint64_t>>& weights,
                                             const ChapterOrderMap& order) {
  unsigned __int128 total = 0;
  for (const auto& w : weights) total += w.second;
  std::vector<uint64_t> quotas(weights.size(), 0);
  if (total <= kWindowBudget) {
    for (size_t i = 0; i < weights.size(); ++i) quotas[i] = weights[i].second;
    return quotas;
  }
  std::vector<size_t> positions(weights.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  std::stable_sort(positions.begin(), positions.end(), [&](size_t a, size_t b) {
    return chapter_rank_key(a, weights, order) < chapter_rank_key(b, weights, order);
  });
  unsigned __int128 running = 0;
  uint64_t previous = 0;
  for (size_t p : positions) {
    running += weights[p].second;
    auto share = static_cast<uint64_t>(running * kWindowBudget / total);
    quotas[p] = share - previous;
    previous = share;
  }
  return quotas;
}

std::vector<size_t> thinned_indexes(size_t stored, uint64_t quota) {
  std::vector<size_t> kept;
  if (quota >= stored) {
    for (size_t i = 0; i < stored; ++i) kept.push_back(i);
    return kept;
  }
  kept.reserve(quota);
  for (uint64_t m = 0; m < quota; ++m)
    kept.push_back(static_cast<size_t>((2 * static_cast<unsigned __int128>(m) + 1) * stored / (2 * quota)));
  return kept;
}

namespace {

struct BudgetRow {
  std::string chapter_file_name;
  std::vector<Window> windows;
  std::optional<int64_t> matched;
};

}  // namespace

Result<void> prune_identity_windows(sqlite::Connection& connection, const std::string& project_root,
                                    const std::string& source_work_id, const std::vector<std::string>& identity_ids) {
  std::vector<std::string> ids = identity_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::optional<ChapterOrderMap> order;
  for (const std::string& identity : ids) {
    std::vector<BudgetRow> rows;
    {
      sqlite::Statement query = TRY(prepared(connection, kBudgetRows, {SqlValue(source_work_id), SqlValue(identity)}));
      for (;;) {
        auto has_row = query.step();
        if (!has_row) return sql_failure(has_row.error());
        if (!*has_row) break;
        auto chapter = query.column_text(0);
        if (!chapter) return sql_failure(chapter.error());
        auto text = query.column_text(1);
        if (!text) return sql_failure(text.error());
        std::optional<int64_t> matched = TRY(optional_int(query, 2));
        auto windows = parse_window_json(*text);
        if (!windows) continue;
        rows.push_back(BudgetRow{std::move(*chapter), std::move(*windows), matched});
      }
    }
    uint64_t stored = 0;
    for (const BudgetRow& row : rows) stored += row.windows.size();
    if (stored <= kWindowBudget) continue;
    if (!order) order = TRY(chapter_order_map(project_root, source_work_id));
    std::vector<std::pair<std::string, uint64_t>> weights;
    weights.reserve(rows.size());
    for (const BudgetRow& row : rows) weights.emplace_back(row.chapter_file_name, matched_of(row.matched, row.windows.size()));
    std::vector<uint64_t> quotas = allocate_window_quotas(weights, *order);
    for (size_t i = 0; i < rows.size(); ++i) {
      const BudgetRow& row = rows[i];
      if (quotas[i] >= row.windows.size()) continue;
      std::vector<Window> kept;
      for (size_t index : thinned_indexes(row.windows.size(), quotas[i])) kept.push_back(row.windows[index]);
      TRY(run(connection, kBudgetUpdate,
              {SqlValue(serialize_windows_json(kept)), SqlValue(source_work_id), SqlValue(identity),
               SqlValue(row.chapter_file_name)}));
    }
  }
  return {};
}

Result<std::set<std::string>> find_underfilled_chapters(const std::string& project_root,
                                                        const std::string& source_work_id,
                                                        const std::vector<SourceWindowRow>& rows) {
  std::vector<std::pair<std::string, uint64_t>> weights;
  std::vector<size_t> stored;
  uint64_t total = 0;
  for (const SourceWindowRow& row : rows) {
    auto windows = parse_window_json(row.windows_json);
    if (!windows) continue;
    weights.emplace_back(row.chapter_file_name, matched_of(row.matched_count, windows->size()));
    stored.push_back(windows->size());
    total = total + weights.back().second < total ? std::numeric_limits<uint64_t>::max() : total + weights.back().second;
  }
  std::vector<uint64_t> quotas;
  if (total <= kWindowBudget) {
    for (const auto& w : weights) quotas.push_back(w.second);
  } else {
    quotas = allocate_window_quotas(weights, TRY(chapter_order_map(project_root, source_work_id)));
  }
  std::set<std::string> out;
  for (size_t i = 0; i < weights.size(); ++i)
    if (stored[i] < quotas[i]) out.insert(weights[i].first);
  return out;
}

}  // namespace data::source_index
