// Conflict facts are looked up in both fact tables with one IN query each, never one query per
// conflict; stale marking reads every open conflict before it changes any.
#include "project/conflicts.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "json/reader.h"
#include "formats/text.h"
#include "project/facts.h"

namespace data::facts {
namespace {

// The closed list of states a query may ask for. check_conflict_query compares against it exactly,
// so "Open" or an empty string is refused.
constexpr std::string_view kStates[] = {"open", "stale", "resolved", "dismissed"};

// Turns a nullable column into JSON so that callers can test is_null() and leave the key out. With
// `text` set, an empty string counts as absent too, so '' and NULL look the same to the reader.
// Numeric columns pass false. A value that is neither text, integer nor real also becomes null.
json::Value optional_value(const sqlite::Statement& row, int column, bool text) {
  SqlValue value = row.column_value(column);
  if (std::holds_alternative<SqlNull>(value)) return json::Value();
  if (const std::string* s = std::get_if<std::string>(&value)) return text && s->empty() ? json::Value() : json::Value(*s);
  if (const int64_t* n = std::get_if<int64_t>(&value)) return json::Value(static_cast<long long>(*n));
  if (const double* d = std::get_if<double>(&value)) return json::Value(*d);
  return json::Value();
}

// The object of one row of either fact table (columns id, text, kind, status, section, doc id,
// title, snippet, source hash, start, end, quote hash).
Result<json::Value> conflict_fact(const sqlite::Statement& row, bool observed) {
  json::Object o;
  o.insert("id", json::Value(TRY(row.column_text(0))));
  std::string text = TRY(row.column_text(1));
  o.insert("text", json::Value(text));
  o.insert("kind", json::Value(TRY(row.column_text(2))));
  std::string status = TRY(row.column_text(3));
  // The stored status "fresh" is shown as "observed"; every other status passes through unchanged,
  // whichever table the row came from.
  o.insert("status", json::Value(status == "fresh" ? std::string("observed") : status));
  o.insert("factSource", json::Value(observed ? "observed_fact" : "story_fact"));
  std::string section = TRY(row.column_text(4));
  std::string doc_id = TRY(row.column_text(5));
  std::string title = TRY(row.column_text(6));
  json::Value snippet = optional_value(row, 7, true);
  std::string source_hash = TRY(row.column_text(8));
  json::Value start = optional_value(row, 9, false);
  json::Value end = optional_value(row, 10, false);
  json::Value quote_hash = optional_value(row, 11, true);
  o.insert("sourceHash", json::Value(source_hash));
  json::Object source;
  source.insert("section", json::Value(section));
  source.insert("docId", json::Value(doc_id));
  source.insert("title", json::Value(title));
  if (!snippet.is_null()) source.insert("snippet", snippet);
  if (!start.is_null()) source.insert("startOffset", start);
  if (!end.is_null()) source.insert("endOffset", end);
  if (!quote_hash.is_null()) source.insert("quoteHash", quote_hash);
  o.insert("source", json::Value(std::move(source)));
  json::Object anchor;
  anchor.insert("docId", json::Value(doc_id));
  anchor.insert("section", json::Value(section));
  anchor.insert("sourceHash", json::Value(source_hash));
  // The anchor quote falls back to the fact's own text when the snippet is absent or blank. A
  // snippet of two spaces is not empty, so it still appears under source.snippet, but it trims to
  // nothing here and the anchor quotes the fact text instead.
  std::string quote = snippet.is_null() ? std::string() : std::string(text::trim_white_space(*snippet.as_string()));
  anchor.insert("quote", json::Value(quote.empty() ? text : quote));
  if (!start.is_null()) anchor.insert("startOffset", start);
  if (!end.is_null()) anchor.insert("endOffset", end);
  if (!quote_hash.is_null()) anchor.insert("quoteHash", quote_hash);
  o.insert("anchor", json::Value(std::move(anchor)));
  return json::Value(std::move(o));
}

// Placeholder for an id found in neither fact table. It keeps a conflict's "facts" list the same
// length and order as its "factIds". It carries no source, sourceHash or anchor, so readers must
// not expect those keys on every fact.
json::Value missing_fact(const std::string& id) {
  json::Object o;
  o.insert("id", json::Value(id));
  o.insert("text", json::Value("(missing)"));
  o.insert("kind", json::Value("world"));
  o.insert("status", json::Value("missing"));
  o.insert("factSource", json::Value("missing"));
  return json::Value(std::move(o));
}

}  // namespace

// Text that is not JSON and JSON that is not an array fail with different codes. Inside an array,
// items that are not strings are dropped without an error: ["a",1,"b"] gives a and b. Order and
// duplicates are kept, and an empty array gives an empty list.
Result<std::vector<std::string>> parse_fact_conflict_ids(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(DataError::from_json_error(error_codes::kInvalidJson, parsed.error()));
  const json::Array* array = parsed->as_array();
  if (!array) return fail(coded("fact_conflict_ids_invalid"));
  std::vector<std::string> ids;
  for (const json::Value& item : *array)
    if (const std::string* s = item.as_string()) ids.push_back(*s);
  return ids;
}

// Marks stale the open conflicts that name at least one of `fact_ids` and returns how many rows
// changed. Conflicts already stale, resolved or dismissed are never touched. An open row whose id
// list cannot be parsed fails the call.
Result<int64_t> mark_fact_conflicts_stale(sqlite::Connection& db, const std::vector<std::string>& fact_ids,
                                          const std::optional<std::string>& exempt, int64_t now) {
  if (fact_ids.empty()) return 0;
  const std::set<std::string> wanted(fact_ids.begin(), fact_ids.end());
  auto statement = TRY(db.prepare("SELECT id,fact_ids_json FROM fact_conflicts WHERE state='open'"));
  // The rows are copied out first because the loop updates the column this SELECT filters on, and
  // SQLite does not define whether a running SELECT sees such changes.
  std::vector<std::pair<std::string, std::string>> open = TRY(sqlite::collect_mapped_rows(statement));
  int64_t changed = 0;
  for (const auto& [id, ids_json] : open) {
    if (exempt && *exempt == id) continue;
    std::vector<std::string> ids = TRY(parse_fact_conflict_ids(ids_json));
    // One shared id is enough. With f2 wanted, a conflict over [f1,f2] goes stale and one over
    // [f1,f3] stays open.
    if (std::none_of(ids.begin(), ids.end(), [&](const std::string& f) { return wanted.contains(f); })) continue;
    changed += TRY(sqlite::execute_with_values(db, "UPDATE fact_conflicts SET state='stale',updated_at=? WHERE id=?",
                                               {SqlValue(now), SqlValue(id)}));
  }
  return changed;
}

// An absent state means "open", the same default query_conflicts applies. query_conflicts does not
// repeat this check: a state outside the list would simply match no rows there.
Result<void> check_conflict_query(const project::ConflictQuery& query) {
  const std::string state = query.state.value_or("open");
  if (std::find(std::begin(kStates), std::end(kStates), state) == std::end(kStates))
    return fail(coded("fact_conflict_state_invalid"));
  return {};
}

Result<json::Value> query_conflicts(sqlite::Connection& db, const project::ConflictQuery& query) {
  const std::string state = query.state.value_or("open");
  // An absent limit means 100; a given one is forced into 1 to 500, so 0 or -5 becomes 1 and 900
  // becomes 500.
  const int64_t limit = query.limit ? std::clamp<int64_t>(*query.limit, 1, 500) : 100;
  // The loop below reads columns by position, so a change to this list must be matched by the
  // indices there.
  auto statement = TRY(db.prepare(
      "SELECT id,fact_ids_json,severity,reason,suggested_resolution,state,resolved_fact_id,decision_reason,decided_at,"
      "fact_set_hash,created_at,updated_at FROM fact_conflicts WHERE state=? ORDER BY created_at DESC LIMIT ?"));
  TRY(sqlite::bind_values(statement, {SqlValue(state), SqlValue(limit)}));
  std::vector<json::Object> conflicts;
  // Runs parallel to `conflicts`: entry i holds the fact ids of conflict i until the facts have
  // been loaded.
  std::vector<std::vector<std::string>> conflict_ids;
  std::vector<std::string> all_ids;
  std::set<std::string> seen;
  while (TRY(statement.step())) {
    json::Object o;
    o.insert("id", json::Value(TRY(statement.column_text(0))));
    std::vector<std::string> ids = TRY(parse_fact_conflict_ids(TRY(statement.column_text(1))));
    o.insert("severity", json::Value(TRY(statement.column_text(2))));
    o.insert("reason", json::Value(TRY(statement.column_text(3))));
    o.insert("state", json::Value(TRY(statement.column_text(5))));
    o.insert("factSetHash", json::Value(TRY(statement.column_text(9))));
    if (json::Value v = optional_value(statement, 4, true); !v.is_null()) o.insert("suggestedResolution", v);
    if (json::Value v = optional_value(statement, 6, true); !v.is_null()) o.insert("resolvedFactId", v);
    if (json::Value v = optional_value(statement, 7, true); !v.is_null()) o.insert("decisionReason", v);
    if (json::Value v = optional_value(statement, 8, false); !v.is_null()) o.insert("decidedAt", v);
    o.insert("createdAt", json::Value(static_cast<long long>(TRY(statement.column_int64(10)))));
    o.insert("updatedAt", json::Value(static_cast<long long>(TRY(statement.column_int64(11)))));
    json::Array listed;
    for (const std::string& id : ids) {
      listed.push_back(json::Value(id));
      // Collects each id once across all conflicts, in first-seen order. Conflicts over [a,b] and
      // [b,c] give a, b, c, and so three placeholders in the IN list rather than four.
      if (seen.insert(id).second) all_ids.push_back(id);
    }
    o.insert("factIds", json::Value(std::move(listed)));
    conflicts.push_back(std::move(o));
    conflict_ids.push_back(std::move(ids));
  }
  std::unordered_map<std::string, json::Value> facts;
  if (!all_ids.empty()) {
    // The order matters: story_facts is read first, so that the second pass can overwrite an id
    // present in both tables.
    for (bool observed : {false, true}) {
      auto rows = TRY(db.prepare(std::string("SELECT id,text,kind,status,source_section,source_doc_id,source_title,"
                                             "source_snippet,source_hash,source_start_offset,source_end_offset,"
                                             "source_quote_hash FROM ") +
                                 (observed ? "observed_facts" : "story_facts") + " WHERE id IN (" +
                                 placeholder_list(all_ids.size()) + ")"));
      std::vector<SqlValue> values(all_ids.begin(), all_ids.end());
      TRY(sqlite::bind_values(rows, std::move(values)));
      while (TRY(rows.step())) {
        json::Value fact = TRY(conflict_fact(rows, observed));
        // The id is copied out before `fact` is moved into the map, since it is read from inside
        // that value.
        std::string id = *fact.get("id")->as_string();
        facts.insert_or_assign(std::move(id), std::move(fact));  // an observed fact wins
      }
    }
  }
  json::Array out;
  for (size_t i = 0; i < conflicts.size(); ++i) {
    json::Array listed;
    for (const std::string& id : conflict_ids[i]) {
      auto found = facts.find(id);
      // The fact is copied, not moved, because several conflicts may name the same id.
      listed.push_back(found == facts.end() ? missing_fact(id) : found->second);
    }
    conflicts[i].insert("facts", json::Value(std::move(listed)));
    out.push_back(json::Value(std::move(conflicts[i])));
  }
  return json::Value(std::move(out));
}

// Settles an open conflict in favour of one fact. Answers null, with nothing changed, when the
// conflict is unknown or not open, when the kept id is not in its list, or when the kept fact is
// not a confirmed story fact. Database and parse failures are errors instead.
Result<json::Value> resolve_conflict(sqlite::Connection& db, const project::Resolve& input, int64_t now) {
  auto statement = TRY(db.prepare("SELECT state,fact_ids_json FROM fact_conflicts WHERE id=?"));
  TRY(sqlite::bind_values(statement, {SqlValue(input.conflict_id)}));
  if (!TRY(statement.step())) return json::Value();
  const std::string state = TRY(statement.column_text(0));
  std::vector<std::string> ids = TRY(parse_fact_conflict_ids(TRY(statement.column_text(1))));
  if (state != "open" || std::find(ids.begin(), ids.end(), input.keep_fact_id) == ids.end()) return json::Value();
  // Only story_facts is consulted, so an id held only in observed_facts cannot be the one kept.
  if (!TRY(exists(db, "SELECT EXISTS(SELECT 1 FROM story_facts WHERE id=? AND status='confirmed')",
                  {SqlValue(input.keep_fact_id)})))
    return json::Value();
  std::vector<std::string> others;
  for (const std::string& id : ids)
    if (id != input.keep_fact_id) others.push_back(id);
  for (const std::string& id : others) {
    // An id found in story_facts is changed only there. Any other id goes to observed_facts, where
    // one that no longer exists matches no row and raises no error. Only story facts record
    // superseded_by.
    if (TRY(exists(db, "SELECT EXISTS(SELECT 1 FROM story_facts WHERE id=?)", {SqlValue(id)}))) {
      // The status test leaves a fact deprecated earlier as it was, with its first superseded_by
      // and updated_at. It also makes an id listed twice harmless.
      TRY(sqlite::execute_with_values(
          db, "UPDATE story_facts SET status='deprecated',superseded_by=?,updated_at=? WHERE id=? AND status!='deprecated'",
          {SqlValue(input.keep_fact_id), SqlValue(now), SqlValue(id)}));
    } else {
      TRY(sqlite::execute_with_values(
          db, "UPDATE observed_facts SET status='deprecated',updated_at=? WHERE id=? AND status!='deprecated'",
          {SqlValue(now), SqlValue(id)}));
    }
  }
  TRY(sqlite::execute_with_values(
      db,
      "UPDATE fact_conflicts SET state='resolved',resolved_fact_id=?,decision_reason=?,decided_at=?,updated_at=? WHERE id=?",
      {SqlValue(input.keep_fact_id), input.reason ? SqlValue(*input.reason) : SqlValue(SqlNull{}), SqlValue(now),
       SqlValue(now), SqlValue(input.conflict_id)}));
  // Other open conflicts that name a fact just deprecated no longer stand as written. Keeping A in
  // [A,B] makes an open [B,C] stale but leaves [A,D] open, because A is not in `others`.
  TRY(mark_fact_conflicts_stale(db, others, input.conflict_id, now));
  json::Array deprecated;
  // Lists every id other than the kept one, including those already deprecated or missing, so it
  // is not a count of rows changed.
  for (const std::string& id : others) deprecated.push_back(json::Value(id));
  json::Object out;
  out.insert("deprecatedFactIds", json::Value(std::move(deprecated)));
  return json::Value(std::move(out));
}

// The state test sits in the UPDATE itself, so check and change are one step. The result is false
// for an unknown id or a conflict no longer open, whose earlier decision stays intact. No fact and
// no other conflict is touched.
Result<json::Value> dismiss_conflict(sqlite::Connection& db, const project::Dismiss& input, int64_t now) {
  int64_t changed = TRY(sqlite::execute_with_values(
      db, "UPDATE fact_conflicts SET state='dismissed',decision_reason=?,decided_at=?,updated_at=? WHERE id=? AND state='open'",
      {input.reason ? SqlValue(*input.reason) : SqlValue(SqlNull{}), SqlValue(now), SqlValue(now),
       SqlValue(input.conflict_id)}));
  return json::Value(changed > 0);
}

}  // namespace data::facts
