// Each read builds its reply objects with the keys in the order the host reads them; a stored
// JSON column that does not parse is "local_data_invalid_json" with the parser's message,
// except in digests, where a bad list column only makes its chapter unreadable.
#include "project/project_reads.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>

#include "base/failpoint.h"
#include "project/evidence_index.h"
#include "json/reader.h"
#include "references/spans.h"

namespace data::project {
namespace {

// Two to the power 53 less one: an entry without a chapter order sorts after every real one.
constexpr double kNoChapterOrder = 9007199254740991.0;

// An empty string is not JSON and fails here, which is why digest_list tests for one first. The
// callers treat a failure differently: for a timing it ends the whole timeline read, for a digest
// list it marks one chapter.
Result<json::Value> parse_stored_json(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(DataError::from_json_error(error_codes::kInvalidJson, parsed.error()));
  return std::move(*parsed);
}

// NULL gives an empty optional and not a failure; an error while reading the column is passed on.
Result<std::optional<std::string>> optional_text(const sqlite::Statement& row, int column) {
  return TRY(row.column_optional_text(column));
}

// ---- timeline ----

struct TimelineEntry {
  // The finished reply object. The members after it repeat what the two sorts compare, so that
  // they need not look into JSON, where the confidence may already have become null.
  json::Value object;
  std::string id;
  std::string text;
  double confidence = 0;
  int64_t updated_at = 0;
  std::optional<double> chapter_order;
};

// All three conditions must hold. The prefix is exactly 14 characters long, so the size test adds
// nothing to starts_with and an id made of the bare prefix passes.
bool is_editable(std::string_view id, std::string_view authority, std::string_view section) {
  const bool timeline_id = id.size() >= 14 && id.starts_with("fact:timeline:");
  const bool authored = authority == "ai_generated" || authority == "ai_extracted_from_author_text" ||
                        authority == "author_explicit";
  return timeline_id && authored && section == "chapters";
}

// Reads columns by number, so the numbers must follow the SELECT in query_timeline: 0 is the id,
// 10 the timing, 13 and 14 the joined chapter's title and order. A column added in the middle
// shifts those after it.
Result<TimelineEntry> timeline_entry(const sqlite::Statement& row) {
  TimelineEntry entry;
  entry.id = TRY(row.column_text(0));
  entry.text = TRY(row.column_text(1));
  auto chapter_id = TRY(optional_text(row, 2));
  std::string authority = TRY(row.column_text(3));
  std::string section = TRY(row.column_text(4));
  // Read as a raw value because SQLite may hold a number as an integer or a real: a stored 1
  // becomes 1.0. NULL or text fails the whole read.
  SqlValue confidence = row.column_value(5);
  if (const double* d = std::get_if<double>(&confidence)) entry.confidence = *d;
  else if (const int64_t* i = std::get_if<int64_t>(&confidence)) entry.confidence = static_cast<double>(*i);
  else return fail(DataError::from_sqlite_error(SQLITE_MISMATCH, "confidence is not a number"));
  auto certainty = TRY(optional_text(row, 6));
  std::string source_hash = TRY(row.column_text(7));
  entry.updated_at = TRY(row.column_int64(8));
  auto property_key = TRY(optional_text(row, 9));
  auto timing = TRY(optional_text(row, 10));
  auto snippet = TRY(optional_text(row, 11));
  auto quote_hash = TRY(optional_text(row, 12));
  auto chapter_title = TRY(optional_text(row, 13));
  // NULL is normal here: the LEFT JOIN gives it when the fact has no cached chapter. The order
  // then stays empty and sorts last.
  switch (row.column_type(14)) {
    case SQLITE_INTEGER: entry.chapter_order = static_cast<double>(TRY(row.column_int64(14))); break;
    case SQLITE_FLOAT: entry.chapter_order = std::get<double>(row.column_value(14)); break;
    case SQLITE_NULL: break;
    default: return fail(DataError::from_sqlite_error(SQLITE_MISMATCH, "chapter order is neither integer nor real"));
  }

  json::Object out;
  out.insert("id", json::Value(entry.id));
  out.insert("text", json::Value(entry.text));
  out.insert("source", json::Value("fact"));
  // This key is present even when the order is unknown, as null, while chapterId, chapterTitle and
  // certainty below are left out when they have no value.
  out.insert("chapterOrder", entry.chapter_order ? json::Value(*entry.chapter_order) : json::Value());
  // JSON has no infinity or NaN, so such a confidence is sent as null; entry.confidence keeps the
  // real value for sorting.
  out.insert("confidence", std::isfinite(entry.confidence) ? json::Value(entry.confidence) : json::Value());
  out.insert("sourceHash", json::Value(source_hash));
  out.insert("sourceAuthority", json::Value(authority));
  out.insert("editable", json::Value(is_editable(entry.id, authority, section)));
  if (chapter_id) out.insert("chapterId", json::Value(*chapter_id));
  if (chapter_title) out.insert("chapterTitle", json::Value(*chapter_title));
  if (certainty) out.insert("certainty", json::Value(*certainty));
  // The key appears only for facts whose property is exactly "date"; it is never sent as false.
  if (property_key && *property_key == "date") out.insert("dateFact", json::Value(true));
  if (timing) out.insert("timing", TRY(parse_stored_json(*timing)));
  // The snippet is sent as a quote only for a timeline id that also has a quote hash. The hash is
  // just a condition and does not appear in the reply.
  if (entry.id.starts_with("fact:timeline:") && quote_hash && snippet) out.insert("quote", json::Value(*snippet));
  entry.object = json::Value(std::move(out));
  return entry;
}

// ---- digests ----

// The seven list members of a digest record, in the order of their columns.
constexpr std::string_view kDigestLists[] = {"characterStateChanges", "timelineEvents",        "worldFactChanges",
                                             "foreshadowingOpened",   "foreshadowingAdvanced", "foreshadowingResolved",
                                             "styleNotes"};

// A list column: NULL or "" is empty; otherwise a JSON array whose string items are kept.
Result<json::Value> digest_list(const std::optional<std::string>& text) {
  // The text ["a",3,"b"] gives ["a","b"], the number being dropped without an error, while {}
  // fails as it is not an array.
  json::Array items;
  if (!text || text->empty()) return json::Value(std::move(items));
  json::Value parsed = TRY(parse_stored_json(*text));
  const json::Array* array = parsed.as_array();
  if (!array) return fail(std::string(kDigestListInvalid));
  for (const json::Value& item : *array)
    if (item.is_string()) items.push_back(item);
  return json::Value(std::move(items));
}

// The record of one row, or the failure that decides whether the row is only unreadable.
struct DigestRow {
  // Kept outside the record so that a row whose record failed can still be named in the reply.
  std::string chapter_id;
  Result<json::Value> record;
};

// Failures have two levels. A column that cannot be read fails the function itself and so the
// whole query; a bad list is stored in out.record, and the caller decides.
Result<DigestRow> digest_row(const sqlite::Statement& row) {
  DigestRow out{TRY(row.column_text(0)), json::Value()};
  std::string title = TRY(row.column_text(1));
  std::string summary = TRY(row.column_text(2));
  std::optional<std::string> lists[7];
  // Columns 3 to 9 match kDigestLists by position. Every column is read before any list is parsed,
  // so a column failure is reported ahead of a bad list.
  for (int i = 0; i < 7; ++i) lists[i] = TRY(optional_text(row, 3 + i));
  std::string source_hash = TRY(row.column_text(10));
  std::string status = TRY(row.column_text(11));
  int64_t created_at = TRY(row.column_int64(12));
  int64_t updated_at = TRY(row.column_int64(13));
  json::Object record;
  record.insert("chapterId", json::Value(out.chapter_id));
  record.insert("title", json::Value(std::move(title)));
  record.insert("summary", json::Value(std::move(summary)));
  record.insert("sourceHash", json::Value(std::move(source_hash)));
  record.insert("status", json::Value(std::move(status)));
  for (int i = 0; i < 7; ++i) {
    auto list = digest_list(lists[i]);
    if (!list) {
      // The first bad list ends the row: the members gathered so far are dropped, and the function
      // still returns successfully with the failure inside.
      out.record = std::unexpected(std::move(list).error());
      return out;
    }
    record.insert(std::string(kDigestLists[i]), std::move(*list));
  }
  record.insert("createdAt", json::Value(created_at));
  record.insert("updatedAt", json::Value(updated_at));
  out.record = json::Value(std::move(record));
  return out;
}

}  // namespace

Result<json::Value> read_stats(sqlite::Connection& connection) {
  FABLEWICK_FAILPOINT("project.stats.read");
  // SUM over an empty table is NULL, which COALESCE turns into 0. An aggregate without GROUP BY
  // gives one row even then, so a missing row is treated as an error.
  auto statement = TRY(connection.prepare("SELECT COALESCE(SUM(word_count),0), COUNT(*) FROM chapter_cache"));
  if (!TRY(statement.step())) return fail(DataError::from_sqlite_error(SQLITE_ERROR, "no totals row"));
  json::Object out;
  out.insert("totalWords", json::Value(TRY(statement.column_int64(0))));
  out.insert("chapterCount", json::Value(TRY(statement.column_int64(1))));
  return json::Value(std::move(out));
}

// Keeps confirmed timeline facts that carry no knowledge record. Sorting happens here and not in
// SQL because ties on text and id are settled by the collator.
Result<json::Value> query_timeline(sqlite::Connection& connection, const Collator& collator) {
  auto statement = TRY(connection.prepare(
      "SELECT f.id,f.text,f.valid_from_chapter_id,f.source_authority,f.source_section,f.confidence,f.certainty,"
      "f.source_hash,f.updated_at,f.property_key,f.timing_json,f.source_snippet,f.source_quote_hash,"
      "c.title AS chapter_title,c.sort_order AS chapter_order FROM story_facts f LEFT JOIN chapter_cache c ON "
      "c.id=f.valid_from_chapter_id WHERE f.status='confirmed' AND f.kind='timeline' AND f.knowledge_json IS NULL"));
  std::vector<TimelineEntry> entries;
  while (TRY(statement.step())) entries.push_back(TRY(timeline_entry(statement)));
  // Two stable passes: the first orders ties of the second.
  std::stable_sort(entries.begin(), entries.end(), [&](const TimelineEntry& a, const TimelineEntry& b) {
    // The operands are swapped to put the higher confidence first. strong_order is total over
    // doubles, NaN included, so the comparison stays valid for the sort; a plain < would not with
    // NaN.
    if (auto c = std::strong_order(b.confidence, a.confidence); c != 0) return c < 0;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return collator.less(a.id, b.id);
  });
  std::stable_sort(entries.begin(), entries.end(), [&](const TimelineEntry& a, const TimelineEntry& b) {
    // The final order is chapter, then text, then what the first pass left: higher confidence,
    // newer update, id. Two entries in chapter 3 with equal text and confidences 0.5 and 0.9 come
    // out with 0.9 first.
    double x = a.chapter_order.value_or(kNoChapterOrder), y = b.chapter_order.value_or(kNoChapterOrder);
    if (auto c = std::strong_order(x, y); c != 0) return c < 0;
    return collator.less(a.text, b.text);
  });
  json::Array out;
  out.reserve(entries.size());
  for (TimelineEntry& entry : entries) out.push_back(std::move(entry.object));
  return json::Value(std::move(out));
}

Result<json::Value> query_digests(sqlite::Connection& connection, const DigestQuery& input) {
  json::Object reply;
  // With no ids the reply has the usual two members, both empty, and no statement is prepared.
  if (input.chapter_ids.empty()) {
    reply.insert("records", json::Value::array());
    reply.insert("unreadableChapterIds", json::Value::array());
    return json::Value(std::move(reply));
  }
  const int64_t requested = input.limit.value_or(static_cast<int64_t>(input.chapter_ids.size()));
  // Clamping comes before the cast, so a negative limit cannot turn into a huge size. 80 ids
  // without a limit give the first 50; 3 ids give 1 with a limit of 0, and 3 with a limit of 10.
  const size_t kept = std::min(input.chapter_ids.size(), static_cast<size_t>(std::clamp<int64_t>(requested, 1, 50)));
  std::vector<std::string> ids(input.chapter_ids.begin(), input.chapter_ids.begin() + static_cast<ptrdiff_t>(kept));
  std::string sql =
      "SELECT chapter_id,title,summary,character_state_changes_json,timeline_events_json,world_fact_changes_json,"
      "foreshadowing_opened_json,foreshadowing_advanced_json,foreshadowing_resolved_json,style_notes_json,"
      "source_hash,status,created_at,updated_at FROM chapter_digests WHERE chapter_id IN (";
  // Only placeholders go into the text, "?,?,?" for three ids; the ids themselves are bound below
  // in the same order.
  for (size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
  sql += ") ";
  if (input.fresh_only.value_or(false)) sql += "AND status='fresh'";
  auto statement = TRY(connection.prepare(sql));
  std::vector<SqlValue> values;
  for (const std::string& id : ids) values.emplace_back(id);
  TRY(sqlite::bind_values(statement, std::move(values)));
  // Keyed by chapter because the statement has no ORDER BY; the request's order is restored after
  // the loop.
  std::unordered_map<std::string, json::Value> records;
  json::Array unreadable;
  while (TRY(statement.step())) {
    DigestRow row = TRY(digest_row(statement));
    if (row.record) {
      records.insert_or_assign(row.chapter_id, std::move(*row.record));
      continue;
    }
    const std::string& code = row.record.error().error_code;
    // Only these two codes mean that the stored list is bad. Any other failure ends the query
    // instead of being passed off as an unreadable chapter.
    if (code != error_codes::kInvalidJson && code != kDigestListInvalid) return fail(std::move(row.record).error());
    unreadable.push_back(json::Value(row.chapter_id));
  }
  json::Array out;
  // Follows the request, so an id sent twice gets its record twice, which is why the record is
  // copied and not moved out. An id without a row appears in neither list, and neither does one
  // filtered out as not fresh.
  for (const std::string& id : ids)
    if (auto found = records.find(id); found != records.end()) out.push_back(found->second);
  reply.insert("records", json::Value(std::move(out)));
  reply.insert("unreadableChapterIds", json::Value(std::move(unreadable)));
  return json::Value(std::move(reply));
}

Result<json::Value> read_evidence_chunks(sqlite::Connection& connection, const ChunksInput& input) {
  json::Array chunks;
  // Chapters have their own chunk tables. The join lets rows through only when the stored source
  // hash equals the one asked for, so an outdated hash gives an empty list.
  if (input.section == "chapters") {
    auto statement = TRY(connection.prepare(
        "SELECT c.plain_text FROM chapter_chunks c JOIN chapter_chunk_sources v ON v.chapter_id=c.chapter_id "
        "WHERE c.chapter_id=? AND v.source_hash=? ORDER BY c.chunk_index"));
    TRY(sqlite::bind_values(statement, {SqlValue(input.doc_id), SqlValue(input.source_hash)}));
    for (std::string& text : TRY(sqlite::collect_string_rows(statement))) chunks.push_back(json::Value(std::move(text)));
  } else {
    // Tested before the index is loaded, so an unknown section is an error, while a known section
    // without a matching document is an empty reply.
    if (!evidence_index::is_evidence_section(input.section)) return fail(std::string(kEvidenceSectionInvalid));
    const std::vector<evidence_index::EvidenceIndexRow> rows = TRY(evidence_index::load_evidence_index(connection));
    // Section, document and hash must all match. No match leaves chunks empty, the same answer the
    // chapter branch gives for an outdated hash.
    auto found = std::find_if(rows.begin(), rows.end(), [&](const evidence_index::EvidenceIndexRow& row) {
      return row.section == input.section && row.doc_id == input.doc_id && row.source_hash == input.source_hash;
    });
    if (found != rows.end())
      for (std::string& text : TRY(evidence_index::load_cache_sources(connection, *found)))
        chunks.push_back(json::Value(std::move(text)));
  }
  json::Object reply;
  reply.insert("chunks", json::Value(std::move(chunks)));
  return json::Value(std::move(reply));
}

}  // namespace data::project
