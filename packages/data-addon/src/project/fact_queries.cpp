// The chapter state reads the canvas at most once for both of its modes; the narrative query
// reads each chapter text at most once.
#include "project/fact_queries.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "base/utf8.h"
#include "canvas/character_canvas.h"
#include "formats/text.h"
#include "project/chapter_quote.h"

namespace data::facts {
namespace {

constexpr std::string_view kSingleValued[] = {"age",    "role",     "rank",     "death",      "status",
                                              "health", "identity", "location", "birth_date", "birthplace"};
const std::vector<std::string> kStateKinds = {"character", "world", "foreshadowing"};

DataError invalid_json(std::string message) {
  return DataError::with_owned_message(error_codes::kInvalidJson, std::move(message));
}

Result<std::optional<std::string>> optional_member(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.get(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->as_string()) return fail(invalid_json("invalid type: expected a string for `" + std::string(key) + "`"));
  return *value->as_string();
}

Result<CanvasRelationships> decode_relationships(const json::Value* member) {
  if (!member || !member->is_object()) return fail(invalid_json("invalid type: expected a map of relationships"));
  CanvasRelationships out;
  for (const auto& [source, list] : *member->as_object()) {
    if (!list.as_array()) return fail(invalid_json("invalid type: expected a sequence of relationships"));
    std::vector<Relationship>& relationships = out[source];
    for (const json::Value& entry : *list.as_array()) {
      if (!entry.is_object()) return fail(invalid_json("invalid type: expected struct Relationship"));
      Relationship r;
      auto target = TRY(optional_member(entry, "target"));
      auto label = TRY(optional_member(entry, "label"));
      if (!target) return fail(invalid_json("missing field `target`"));
      if (!label) return fail(invalid_json("missing field `label`"));
      r.target = *target;
      r.label = *label;
      r.note = TRY(optional_member(entry, "note"));
      r.period_start = TRY(optional_member(entry, "periodStart"));
      r.period_end = TRY(optional_member(entry, "periodEnd"));
      r.start_beat_id = TRY(optional_member(entry, "startBeatId"));
      r.end_beat_id = TRY(optional_member(entry, "endBeatId"));
      r.source = TRY(optional_member(entry, "source"));
      relationships.push_back(std::move(r));
    }
  }
  return out;
}

std::string relationship_json(const Relationship& r) {
  json::Object o;
  o.insert("target", json::Value(r.target));
  o.insert("label", json::Value(r.label));
  auto add = [&](const char* key, const std::optional<std::string>& v) {
    if (v) o.insert(key, json::Value(*v));
  };
  add("note", r.note);
  add("periodStart", r.period_start);
  add("periodEnd", r.period_end);
  add("startBeatId", r.start_beat_id);
  add("endBeatId", r.end_beat_id);
  add("source", r.source);
  return json::Value(std::move(o)).dump();
}

bool wants_characters(const std::optional<std::vector<std::string>>& kinds) {
  return !kinds || kinds->empty() || std::find(kinds->begin(), kinds->end(), "character") != kinds->end();
}

// The window of `mode` at the chapter of `order`, with two parameters, both the order: a bound
// holds when its chapter's order (kMissingChapterOrder for a chapter that no longer exists)
// compares as asked with the chapter's. Rather than looking up the bound's chapter for every
// fact, the chapters on one side of the chapter are listed once from the order index: a bound
// whose chapter is missing holds exactly when the missing order compares as asked, so a bound
// holds when its chapter is in the list of those that compare as asked, or, where missing
// chapters hold, when it is not in the list of those that do not.
std::string window_clause(int64_t order, Mode mode) {
  const bool missing_from_holds = mode == Mode::Before ? kMissingChapterOrder < order : kMissingChapterOrder <= order;
  const bool missing_until_holds = mode == Mode::After ? kMissingChapterOrder > order : kMissingChapterOrder >= order;
  auto bound = [&](const char* column, const char* op, bool missing_holds) {
    return std::string("(") + column + " IS NULL OR " + column + (missing_holds ? " NOT IN" : " IN") +
           " (SELECT id FROM chapter_cache WHERE id IS NOT NULL AND " + (missing_holds ? "NOT " : "") + "(sort_order " +
           op + " ?)))";
  };
  return bound("valid_from_chapter_id", mode == Mode::Before ? "<" : "<=", missing_from_holds) + " AND " +
         bound("valid_until_chapter_id", mode == Mode::After ? ">" : ">=", missing_until_holds);
}

// The chapters on each side of a chapter, read once from the order index: for each chapter id,
// the outcome of each of the four comparisons a window makes (<, <=, >, >=) with the chapter's
// order, 1 true, 0 false, -1 when its order is NULL (exactly the lists window_clause selects: a
// NULL order is in neither). Ids are unique (the primary key), so one lookup per bound answers all
// four comparisons.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct ChapterSides {
  std::unordered_map<std::string, std::array<int8_t, 4>, IdHash, std::equal_to<>> outcome;
};

enum Side { kLess, kLessEqual, kGreater, kGreaterEqual };

Result<ChapterSides> chapter_sides(sqlite::Connection& db, int64_t order) {
  auto statement = TRY(db.prepare(
      "SELECT id,sort_order<?1,sort_order<=?1,sort_order>?1,sort_order>=?1 FROM chapter_cache WHERE id IS NOT NULL"));
  TRY(sqlite::bind_values(statement, {SqlValue(order)}));
  ChapterSides sides;
  while (TRY(statement.step())) {
    if (statement.column_type(0) != SQLITE_TEXT) continue;  // no fact bound's text compares equal to it
    std::array<int8_t, 4> outcome{};
    for (int side = 0; side < 4; ++side)
      outcome[side] = statement.column_type(side + 1) == SQLITE_NULL
                          ? int8_t{-1}
                          : static_cast<int8_t>(TRY(statement.column_int64(side + 1)) != 0);
    sides.outcome.emplace(TRY(statement.column_text(0)), outcome);
  }
  return sides;
}

// The chapter outcomes of the bound in `column` of the row, looked up once for all four
// comparisons: `null` for an open bound; `outcome` empty for a bound that names no listed
// chapter (a blob, a missing chapter, a NULL order).
struct BoundOutcome {
  bool null = false;
  const std::array<int8_t, 4>* outcome = nullptr;
};

BoundOutcome bound_outcome(const sqlite::Statement& row, int column, const ChapterSides& sides) {
  const int type = row.column_type(column);
  if (type == SQLITE_NULL) return BoundOutcome{true, nullptr};
  if (type != SQLITE_TEXT) return {};  // a blob equals no chapter id
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row.get(), column));
  const std::string_view id(bytes, static_cast<size_t>(sqlite3_column_bytes(row.get(), column)));
  auto found = sides.outcome.find(id);
  return BoundOutcome{false, found == sides.outcome.end() ? nullptr : &found->second};
}

// Whether a bound holds: as window_clause decides it, with the chapter outcomes (a chapter
// that is missing, or whose order is NULL, holds exactly when `missing_holds`).
bool bound_holds(const BoundOutcome& bound, Side side, bool missing_holds) {
  if (bound.null) return true;
  if (!bound.outcome || (*bound.outcome)[side] < 0) return missing_holds;
  return (*bound.outcome)[side] != 0;
}

struct StateRows {
  std::vector<Fact> before, after, bounded;  // bounded: starting or ending at the chapter, in neither window
};

// The stored facts of a chapter state, before and after the chapter and those bounded by it,
// from one pass over the facts of the state kinds: each row's bounds are checked against the chapter lists in
// memory (rather than by a subquery per bound and row). The rows come unsorted: the caller
// sorts each window by confidence, time and id, which leaves ties as unordered as a query's
// ORDER BY did.
Result<StateRows> state_rows(sqlite::Connection& db, std::string_view chapter_id, int64_t order) {
  const ChapterSides sides = TRY(chapter_sides(db, order));
  const bool from_before = kMissingChapterOrder < order, from_after = kMissingChapterOrder <= order;
  const bool until_before = kMissingChapterOrder >= order, until_after = kMissingChapterOrder > order;
  auto statement = TRY(db.prepare("SELECT " + fact_column_list() +
                                  " FROM story_facts WHERE status='confirmed' AND knowledge_json IS NULL AND (kind IN (" +
                                  placeholder_list(kStateKinds.size()) +
                                  ") OR (kind='timeline' AND property_key='date'))"));
  std::vector<SqlValue> values(kStateKinds.begin(), kStateKinds.end());
  TRY(sqlite::bind_values(statement, std::move(values)));
  constexpr int kFrom = 9, kUntil = 10;  // valid_from_chapter_id, valid_until_chapter_id
  auto bounded_here = [&](int column) {
    if (statement.column_type(column) != SQLITE_TEXT) return false;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), column));
    return std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(statement.get(), column))) == chapter_id;
  };
  StateRows out;
  while (TRY(statement.step())) {
    const BoundOutcome from = bound_outcome(statement, kFrom, sides), until = bound_outcome(statement, kUntil, sides);
    const bool in_before =
        bound_holds(from, kLess, from_before) && bound_holds(until, kGreaterEqual, until_before);
    const bool in_after = bound_holds(from, kLessEqual, from_after) && bound_holds(until, kGreater, until_after);
    // A fact bounded by the chapter lies in at most one window (it starts at the chapter, so
    // not before it, or ends there, so not after it), and a fact of one window only is among
    // the changes already: only a bounded fact in neither window is kept apart.
    const bool bounded = !in_before && !in_after && (bounded_here(kFrom) || bounded_here(kUntil));
    if (!in_before && !in_after && !bounded) continue;
    Fact fact = TRY(read_fact(statement));
    if (bounded) out.bounded.push_back(std::move(fact));
    else if (in_before && in_after) out.before.push_back(fact);
    else if (in_before) out.before.push_back(std::move(fact));
    if (in_after) out.after.push_back(std::move(fact));
  }
  return out;
}

// The derived relationship facts of `mode`, then `stored` (the stored facts of that window).
Result<std::vector<Fact>> state_in_mode(sqlite::Connection& db, CanvasCache& canvas, int64_t order, Mode mode,
                                        const Collator& collator, int64_t now, std::vector<Fact> stored) {
  std::vector<Fact> derived = TRY(relationship_facts(db, order, std::nullopt, mode, canvas, now));
  // Stored ids are the table's primary key: with nothing derived there is nothing to de-duplicate.
  if (derived.empty()) {
    sort_facts(stored, collator);
    return stored;
  }
  return dedupe_and_sort(std::move(derived), std::move(stored), collator);
}

std::string normalise_state_text(const Fact& fact) {
  std::string_view text = fact.text;
  const std::string prefix = fact.title + " | ";
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  text = text::trim_white_space(text);
  std::string out;
  bool in_space = false;
  for (size_t i = 0; i < text.size();) {
    // Runs of white space become one space.
    size_t length = 1;
    char32_t c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      auto decoded = fw::utf8::decode(text, i);
      c = decoded.cp;
      length = decoded.len;
    }
    if (text::is_trim_char(c)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out.append(text.substr(i, length));
      in_space = false;
    }
    i += length;
  }
  return to_lower_unicode(out);
}

json::Array state_conflicts(const std::vector<Fact>& facts, std::string_view phase, const Collator& collator) {
  std::map<std::pair<std::string, std::string>, std::vector<const Fact*>> groups;
  std::vector<std::pair<std::string, std::string>> order;
  for (const Fact& fact : facts) {
    if (fact.kind != "character" || !fact.property_key) continue;
    if (std::find(std::begin(kSingleValued), std::end(kSingleValued), *fact.property_key) == std::end(kSingleValued))
      continue;
    if (fact.certainty && *fact.certainty != "known") continue;
    std::vector<std::string> entities;
    if (fact.applies_to)
      for (const std::string& id : *fact.applies_to)
        if (!id.empty()) entities.push_back(id);
    if (entities.empty() && fact.section == "characters") entities.push_back(fact.doc_id);
    for (const std::string& entity : entities) {
      auto key = std::pair{entity, *fact.property_key};
      auto& group = groups[key];
      if (group.empty()) order.push_back(key);
      if (std::find(group.begin(), group.end(), &fact) == group.end()) group.push_back(&fact);
    }
  }
  std::vector<json::Object> records;
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& key : order) {
    const auto& group = groups[key];
    std::set<std::string> texts;
    for (const Fact* fact : group) texts.insert(normalise_state_text(*fact));
    if (texts.size() < 2) continue;
    std::vector<std::string> ids;
    for (const Fact* fact : group) ids.push_back(fact->id);
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
      return compare_utf16_code_units(a, b) < 0;
    });
    json::Object record;
    record.insert("phase", json::Value(phase));
    record.insert("kind", json::Value("character"));
    record.insert("entityId", json::Value(key.first));
    record.insert("propertyKey", json::Value(key.second));
    json::Array list;
    for (const std::string& id : ids) list.push_back(json::Value(id));
    record.insert("factIds", json::Value(std::move(list)));
    records.push_back(std::move(record));
    keys.push_back(key);
  }
  std::vector<size_t> index(records.size());
  for (size_t i = 0; i < index.size(); ++i) index[i] = i;
  std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) {
    auto by_entity = collator.compare(keys[a].first, keys[b].first);
    if (by_entity != 0) return by_entity < 0;
    return collator.less(keys[a].second, keys[b].second);
  });
  json::Array out;
  for (size_t i : index) out.push_back(json::Value(std::move(records[i])));
  return out;
}

json::Value fact_list(std::vector<Fact> facts) {
  json::Array out;
  out.reserve(facts.size());
  for (Fact& fact : facts) out.push_back(std::move(fact).into_json());
  return json::Value(std::move(out));
}

// The paragraph of a position: line breaks before it, a run of breaks counting once.
int64_t paragraph_of(std::string_view body, int64_t start) {
  int64_t paragraph = 0;
  int64_t position = 0;
  bool previous_break = false;
  for (size_t i = 0; i < body.size() && position < start;) {
    auto decoded = fw::utf8::decode(body, i);
    if (decoded.cp == U'\n') {
      if (!previous_break) ++paragraph;
      previous_break = true;
    } else {
      previous_break = false;
    }
    position += static_cast<int64_t>(fw::utf8::utf16_units(decoded.cp));
    i += decoded.len ? decoded.len : 1;
  }
  return paragraph;
}

}  // namespace

Result<const CanvasRelationships*> load_canvas_relationships(CanvasCache& cache) {
  if (!cache.relationships) {
    json::Value canvas = TRY(read_character_canvas(cache.root));
    cache.relationships = TRY(decode_relationships(canvas.get("relationships")));
  }
  return &*cache.relationships;
}

Result<std::vector<Fact>> query_story_facts(sqlite::Connection& db, std::optional<int64_t> chapter_order,
                                            const std::optional<std::vector<std::string>>& kinds, Mode mode,
                                            std::optional<int64_t> limit, const std::optional<std::string>& bounded_by,
                                            bool with_dates) {
  std::string where = "status='confirmed' AND knowledge_json IS NULL";
  std::vector<SqlValue> values;
  if (bounded_by) {
    where += " AND (valid_from_chapter_id=? OR valid_until_chapter_id=?)";
    values.insert(values.end(), {SqlValue(*bounded_by), SqlValue(*bounded_by)});
  }
  if (kinds && !kinds->empty()) {
    where += with_dates ? " AND (kind IN (" + placeholder_list(kinds->size()) + ") OR (kind='timeline' AND property_key='date'))"
                        : " AND kind IN (" + placeholder_list(kinds->size()) + ")";
    values.insert(values.end(), kinds->begin(), kinds->end());
  }
  if (chapter_order) {
    where += " AND " + window_clause(*chapter_order, mode);
    values.insert(values.end(), {SqlValue(*chapter_order), SqlValue(*chapter_order)});
  }
  // Only a limit needs the database's order (to keep the first rows); callers sort what they list.
  std::string tail = "WHERE " + where;
  if (limit) {
    tail += " ORDER BY confidence DESC,updated_at DESC LIMIT ?";
    values.emplace_back(*limit);
  }
  return select_facts(db, tail, std::move(values));
}

Result<std::vector<Fact>> relationship_facts(sqlite::Connection& db, std::optional<int64_t> chapter_order,
                                             const std::optional<std::vector<std::string>>& kinds, Mode mode,
                                             CanvasCache& canvas, int64_t now) {
  std::vector<Fact> out;
  if (!chapter_order || !wants_characters(kinds)) return out;
  std::unordered_map<std::string, std::string> names;
  {
    auto statement = TRY(db.prepare("SELECT id,title FROM character_cache"));
    for (auto& [id, title] : TRY(sqlite::collect_mapped_rows(statement))) names.emplace(std::move(id), std::move(title));
  }
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> beats;
  {
    auto statement = TRY(db.prepare(
        "SELECT anchor_beat_id,MIN(sort_order),MAX(sort_order) FROM chapter_cache WHERE anchor_beat_id IS NOT NULL "
        "GROUP BY anchor_beat_id"));
    while (TRY(statement.step()))
      beats.emplace(TRY(statement.column_text(0)),
                    std::pair{TRY(statement.column_int64(1)), TRY(statement.column_int64(2))});
  }
  const CanvasRelationships* relationships = TRY(load_canvas_relationships(canvas));
  const double s = static_cast<double>(*chapter_order);
  const double p = mode == Mode::Before ? s - 0.5 : mode == Mode::After ? s + 0.5 : s;
  auto name_of = [&](const std::string& id) {
    auto found = names.find(id);
    return found == names.end() ? id : found->second;
  };
  for (const auto& [source, list] : *relationships) {
    for (const Relationship& r : list) {
      if (r.start_beat_id) {
        auto range = beats.find(*r.start_beat_id);
        if (range == beats.end() || static_cast<double>(range->second.first) > p) continue;
      }
      if (r.end_beat_id) {
        auto range = beats.find(*r.end_beat_id);
        if (range != beats.end() && static_cast<double>(range->second.second) < p) continue;
      }
      const std::string_view label = text::trim_white_space(r.label);
      if (label.empty()) continue;
      const std::string j = relationship_json(r);
      Fact fact;
      fact.id = "derived:relationship:" + source + ":" + r.target + ":" + short_hash(j);
      fact.kind = "character";
      fact.text = name_of(source) + " | relationship=" + std::string(label) + ": " + name_of(r.target);
      fact.status = "confirmed";
      fact.source_authority = "author_explicit";
      fact.confidence = 1.0;
      fact.property_key = "relationship";
      fact.certainty = "known";
      fact.applies_to = std::vector<std::string>{source, r.target};
      fact.section = "characters";
      fact.doc_id = source;
      fact.title = name_of(source);
      fact.snippet = fact.text;
      fact.source_hash = short_hash(source + "|" + r.target + "|" + j);
      fact.created_at = now;
      fact.updated_at = now;
      out.push_back(std::move(fact));
    }
  }
  return out;
}

Result<ChapterState> chapter_state(sqlite::Connection& db, CanvasCache& canvas, std::string_view chapter_id,
                                   const Collator& collator, int64_t now) {
  const int64_t order = TRY(require_chapter_order(db, chapter_id));
  ChapterState state;
  StateRows rows = TRY(state_rows(db, chapter_id, order));
  state.before = TRY(state_in_mode(db, canvas, order, Mode::Before, collator, now, std::move(rows.before)));
  state.after = TRY(state_in_mode(db, canvas, order, Mode::After, collator, now, std::move(rows.after)));
  // The ids view the facts of the two windows, which stay in place while the changes are copied.
  std::unordered_set<std::string_view> before_ids, after_ids;
  before_ids.reserve(state.before.size());
  after_ids.reserve(state.after.size());
  for (const Fact& fact : state.before) before_ids.insert(fact.id);
  for (const Fact& fact : state.after) after_ids.insert(fact.id);
  std::vector<Fact> changes;
  for (const Fact& fact : state.before)
    if (!after_ids.contains(fact.id)) changes.push_back(fact);
  for (const Fact& fact : state.after)
    if (!before_ids.contains(fact.id)) changes.push_back(fact);
  for (Fact& fact : rows.bounded) changes.push_back(std::move(fact));
  state.changes = dedupe_and_sort(std::move(changes), collator);
  state.conflicts = state_conflicts(state.before, "before", collator);
  for (json::Value& record : state_conflicts(state.after, "after", collator)) state.conflicts.push_back(std::move(record));
  return state;
}

Result<std::optional<int64_t>> facts_query_limit(const project::FactsQuery& query) {
  if (query.narrative || query.limit.is_null()) return std::nullopt;
  if (!query.limit.is_integer()) return fail(coded("story_fact_limit_invalid"));
  auto value = query.limit.as_i64();
  if (!value) return fail(coded("story_fact_limit_invalid"));  // 2^63 or more
  return std::clamp<int64_t>(*value, 1, 200);
}

Result<json::Value> facts_query(sqlite::Connection& db, const std::string& root, const project::FactsQuery& query,
                                std::optional<int64_t> limit, const Collator& collator, int64_t now) {
  std::optional<int64_t> order;
  if (query.chapter_id) order = TRY(require_chapter_order(db, *query.chapter_id));
  if (!query.narrative) {
    CanvasCache canvas{root, std::nullopt};
    std::vector<Fact> facts = TRY(relationship_facts(db, order, query.kinds, Mode::At, canvas, now));
    std::vector<Fact> stored = TRY(query_story_facts(db, order, query.kinds, Mode::At, limit));
    if (facts.empty()) facts = std::move(stored);
    else facts.insert(facts.end(), std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
    sort_facts(facts, collator);
    if (limit && facts.size() > static_cast<size_t>(*limit)) facts.resize(static_cast<size_t>(*limit));
    return fact_list(std::move(facts));
  }
  std::vector<Fact> facts = TRY(select_facts(
      db,
      "WHERE status='confirmed' AND source_section='chapters' AND ((?1 IS NULL AND kind<>'style') OR "
      "(knowledge_json IS NOT NULL AND source_doc_id IN (SELECT id FROM chapter_cache WHERE sort_order <= ?1)))",
      {order ? SqlValue(*order) : SqlValue(SqlNull{})}));
  std::unordered_map<std::string, std::optional<chapter_quote::ChapterText>> chapters;
  for (Fact& fact : facts) {
    if (!fact.start_offset || !fact.quote_hash) continue;
    auto cached = chapters.find(fact.doc_id);
    if (cached == chapters.end())
      cached = chapters.emplace(fact.doc_id, TRY(chapter_quote::read_chapter_text(db, root, fact.doc_id))).first;
    const std::optional<chapter_quote::ChapterText>& chapter = cached->second;
    if (!chapter) {
      fact.start_offset.reset();
      fact.end_offset.reset();
    } else if (chapter->content_hash == fact.source_hash) {
      if (!fact.end_offset) fact.start_offset.reset();
    } else {
      auto found = chapter_quote::find_unique(chapter->plain_text, fact.snippet.value_or(""));
      if (found) {
        fact.start_offset = found->first;
        fact.end_offset = found->second;
      } else {
        fact.start_offset.reset();
        fact.end_offset.reset();
      }
    }
    if (chapter && fact.start_offset) fact.paragraph = paragraph_of(chapter->plain_text, *fact.start_offset);
  }
  sort_facts(facts, collator);
  return fact_list(std::move(facts));
}

Result<json::Value> facts_chapter_state(sqlite::Connection& db, const std::string& root,
                                        const project::ChapterQuery& query, const Collator& collator, int64_t now) {
  CanvasCache canvas{root, std::nullopt};
  ChapterState state = TRY(chapter_state(db, canvas, query.chapter_id, collator, now));
  json::Object out;
  out.insert("chapterId", json::Value(query.chapter_id));
  out.insert("before", fact_list(std::move(state.before)));
  out.insert("changes", fact_list(std::move(state.changes)));
  out.insert("after", fact_list(std::move(state.after)));
  out.insert("conflicts", json::Value(std::move(state.conflicts)));
  return json::Value(std::move(out));
}

}  // namespace data::facts
