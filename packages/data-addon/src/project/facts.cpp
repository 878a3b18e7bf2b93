// Fact rows keep the stored values exactly (integers stay integers, a NULL JSON column is left
// out) so that a row written back from a snapshot or a revert is the row that was read.
#include "project/facts.h"

#include <algorithm>
#include <numeric>
#include <compare>
#include <unordered_map>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/sha256.h"
#include "formats/text.h"
#include "project/evidence_index.h"
#include "json/reader.h"

namespace data::facts {
namespace {

bool is_json_column(std::string_view column) { return column == "knowledge_json" || column == "timing_json"; }

bool is_fact_column(std::string_view key) {
  return std::find(kFactColumns.begin(), kFactColumns.end(), key) != kFactColumns.end();
}

Result<void> row_shape(const FactRow& row) {
  const json::Object* object = row.as_object();
  if (!object) return fail(coded(error_codes::kProjectFileDamaged));
  for (const auto& member : *object)
    if (!is_fact_column(member.key)) return fail(coded(error_codes::kProjectFileDamaged));
  for (std::string_view column : kFactColumns)
    if (!is_json_column(column) && !object->contains(column)) return fail(coded(error_codes::kProjectFileDamaged));
  return {};
}

Result<std::optional<std::vector<std::string>>> string_list(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return fail(DataError::from_json_error(error_codes::kInvalidJson, parsed.error()));
  const json::Array* array = parsed->as_array();
  if (!array) return fail(DataError::with_message(error_codes::kInvalidJson, "expected an array of strings"));
  std::vector<std::string> out;
  for (const json::Value& item : *array) {
    if (!item.as_string()) return fail(DataError::with_message(error_codes::kInvalidJson, "expected a string"));
    out.push_back(*item.as_string());
  }
  return out;
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

struct ChangeRecord {
  std::string topic_id;
  project::KnowledgeState state = project::KnowledgeState::Knows;
  std::optional<std::string> group;
  std::optional<std::string> detail;
  static constexpr auto json_record() {
    return decode::record<ChangeRecord>(
        "Change", decode::field("topicId", &ChangeRecord::topic_id).with(&project::decode_uuid),
        decode::field("state", &ChangeRecord::state).with(&project::decode_knowledge_state),
        decode::field("group", &ChangeRecord::group), decode::field("detail", &ChangeRecord::detail));
  }
};

}  // namespace

DataError coded(std::string_view code) { return DataError(std::string(code)); }

const std::string& fact_column_list() {
  static const std::string list = [] {
    std::string out;
    for (std::string_view column : kFactColumns) out += (out.empty() ? "" : ",") + std::string(column);
    return out;
  }();
  return list;
}

Result<FactRow> fact_row_of(const sqlite::Statement& row) {
  json::Object object;
  object.reserve(kFactColumns.size());
  for (size_t i = 0; i < kFactColumns.size(); ++i) {
    const int index = static_cast<int>(i);
    SqlValue value = row.column_value(index);
    if (std::holds_alternative<SqlNull>(value)) {
      if (!is_json_column(kFactColumns[i])) object.insert(std::string(kFactColumns[i]), json::Value());
    } else if (const int64_t* n = std::get_if<int64_t>(&value)) {
      object.insert(std::string(kFactColumns[i]), json::Value(static_cast<long long>(*n)));
    } else if (const double* d = std::get_if<double>(&value)) {
      object.insert(std::string(kFactColumns[i]), json::Value(*d));
    } else if (std::string* s = std::get_if<std::string>(&value)) {
      if (!is_valid_utf8(*s)) return fail(coded(error_codes::kProjectFileDamaged));
      object.insert(std::string(kFactColumns[i]), json::Value(std::move(*s)));
    } else {
      return fail(coded(error_codes::kProjectFileDamaged));
    }
  }
  return json::Value(std::move(object));
}

Result<std::vector<FactRow>> select_fact_rows(sqlite::Connection& db, std::string_view where,
                                              std::vector<SqlValue> values) {
  auto statement = TRY(db.prepare("SELECT " + fact_column_list() + " FROM story_facts WHERE " + std::string(where) +
                                  " ORDER BY id"));
  TRY(sqlite::bind_values(statement, std::move(values)));
  std::vector<FactRow> rows;
  while (TRY(statement.step())) rows.push_back(TRY(fact_row_of(statement)));
  return rows;
}

Result<OptionalRow> load_fact_row(sqlite::Connection& db, std::string_view id) {
  std::vector<FactRow> rows = TRY(select_fact_rows(db, "id=?", {SqlValue(std::string(id))}));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

Result<std::vector<OptionalRow>> load_fact_rows(sqlite::Connection& db, const std::vector<std::string>& ids) {
  std::vector<OptionalRow> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(TRY(load_fact_row(db, id)));
  return out;
}

Result<std::optional<std::string>> row_text(const FactRow& row, std::string_view column) {
  const json::Value* value = row.get(column);
  if (!value) return fail(coded(error_codes::kProjectFileDamaged));
  if (value->is_null()) return std::nullopt;
  if (const std::string* s = value->as_string()) return *s;
  return fail(coded(error_codes::kProjectFileDamaged));
}

Result<std::vector<std::string>> fact_row_ids(const std::vector<FactRow>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const FactRow& row : rows) {
    const json::Value* id = row.get("id");
    if (!id || !id->as_string()) return fail(coded(error_codes::kProjectFileDamaged));
    ids.push_back(*id->as_string());
  }
  return ids;
}

Result<std::vector<SqlValue>> fact_row_values(const FactRow& row, const std::vector<std::string_view>& columns) {
  TRY(row_shape(row));
  std::vector<SqlValue> values;
  values.reserve(columns.size());
  for (std::string_view column : columns) {
    const json::Value* value = row.get(column);
    if (!value || value->is_null()) values.emplace_back(SqlNull{});
    else if (auto i = value->as_i64(); i && value->is_integer()) values.emplace_back(*i);
    else if (value->is_integer()) values.emplace_back(static_cast<double>(*value->as_u64()));
    else if (value->is_float()) values.emplace_back(*value->as_f64());
    else if (const std::string* s = value->as_string()) values.emplace_back(*s);
    else return fail(coded(error_codes::kProjectFileDamaged));
  }
  return values;
}

std::vector<std::string_view> columns_except(std::initializer_list<std::string_view> left_out) {
  std::vector<std::string_view> out;
  for (std::string_view column : kFactColumns)
    if (std::find(left_out.begin(), left_out.end(), column) == left_out.end()) out.push_back(column);
  return out;
}

std::string placeholder_list(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

bool objects_equal(const json::Value& a, const json::Value& b) {
  const json::Object* x = a.as_object();
  const json::Object* y = b.as_object();
  if (!x || !y) return a == b;
  if (x->size() != y->size()) return false;
  for (const auto& member : *x) {
    const json::Value* other = y->find(member.key);
    if (!other) return false;
    if (member.value.is_number() && other->is_number()) {
      if (*member.value.as_f64() != *other->as_f64()) return false;
    } else if (member.value.is_object() && other->is_object()) {
      // nested objects compare key by key, regardless of order
      if (!objects_equal(member.value, *other)) return false;
    } else if (!(member.value == *other)) {
      return false;
    }
  }
  return true;
}

bool same_fact_state(const OptionalRow& a, const OptionalRow& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  auto strip = [](const FactRow& row) {
    json::Object copy;
    for (const auto& member : *row.as_object())
      if (member.key != "source_authority" && member.key != "updated_at") copy.insert(member.key, member.value);
    return json::Value(std::move(copy));
  };
  if (!a->is_object() || !b->is_object()) return *a == *b;
  return objects_equal(strip(*a), strip(*b));
}

Result<json::Value> collect_fact_changes(sqlite::Connection& db, const ChangedFacts& changed) {
  json::Array out;
  for (const auto& [id, before] : changed) {
    OptionalRow after = TRY(load_fact_row(db, id));
    if (!before && !after) continue;
    if (before && after && objects_equal(*before, *after)) continue;
    json::Object change;
    change.insert("before", before ? *before : json::Value());
    change.insert("after", after ? std::move(*after) : json::Value());
    out.push_back(json::Value(std::move(change)));
  }
  return json::Value(std::move(out));
}

bool all_fact_states_match(const std::vector<std::string>& ids, const std::vector<OptionalRow>& current,
                           const std::map<std::string, OptionalRow>& recorded) {
  for (size_t i = 0; i < std::min(ids.size(), current.size()); ++i) {
    auto found = recorded.find(ids[i]);
    if (found == recorded.end() || !same_fact_state(found->second, current[i])) return false;
  }
  return true;
}

bool any_fact_state_unrecorded(const std::vector<std::string>& ids, const std::vector<OptionalRow>& current,
                               const std::map<std::string, std::vector<OptionalRow>>& recorded) {
  for (size_t i = 0; i < std::min(ids.size(), current.size()); ++i) {
    auto found = recorded.find(ids[i]);
    if (found == recorded.end()) return true;
    bool matched = false;
    for (const OptionalRow& state : found->second)
      if (same_fact_state(state, current[i])) matched = true;
    if (!matched) return true;
  }
  return false;
}

// ---- Fact ----

Result<json::Value> parse_change(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(DataError::from_json_error(error_codes::kInvalidJson, parsed.error()));
  auto change = decode::from_value<ChangeRecord>(*parsed);
  if (!change) return fail(DataError::from_json_error(error_codes::kInvalidJson, change.error()));
  json::Object out;
  out.insert("topicId", json::Value(change->topic_id));
  out.insert("state", json::Value(project::kKnowledgeStates[static_cast<size_t>(change->state)]));
  if (change->group) out.insert("group", json::Value(*change->group));
  if (change->detail) out.insert("detail", json::Value(*change->detail));
  return json::Value(std::move(out));
}

Result<json::Value> parse_timing(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(DataError::from_json_error(error_codes::kInvalidJson, parsed.error()));
  auto timing = decode::from_value<project::Timing>(*parsed);
  if (!timing) return fail(DataError::from_json_error(error_codes::kInvalidJson, timing.error()));
  json::Object out;
  if (timing->when) out.insert("when", json::Value(*timing->when));
  if (timing->flashback) out.insert("flashback", json::Value(*timing->flashback));
  if (timing->position) {
    json::Object position;
    if (const auto* chapter = std::get_if<project::Position::Chapter>(&timing->position->value)) {
      position.insert("kind", json::Value("chapter"));
      position.insert("chapterId", json::Value(chapter->chapter_id));
    } else {
      position.insert("kind", json::Value("beforeStory"));
    }
    out.insert("position", json::Value(std::move(position)));
  }
  return json::Value(std::move(out));
}

Result<Fact> read_fact(const sqlite::Statement& row) {
  Fact fact;
  fact.id = TRY(row.column_text(0));
  fact.kind = TRY(row.column_text(1));
  fact.text = TRY(row.column_text(2));
  fact.status = TRY(row.column_text(3));
  fact.source_authority = TRY(row.column_text(4));
  SqlValue confidence = row.column_value(5);
  if (const double* d = std::get_if<double>(&confidence)) fact.confidence = *d;
  else if (const int64_t* i = std::get_if<int64_t>(&confidence)) fact.confidence = static_cast<double>(*i);
  else return fail(DataError::from_sqlite_access_error("confidence is not a number"));
  fact.certainty = non_empty(TRY(row.column_optional_text(6)));
  fact.property_key = non_empty(TRY(row.column_optional_text(7)));
  fact.applies_to = TRY(string_list(TRY(row.column_optional_text(8))));
  fact.valid_from = non_empty(TRY(row.column_optional_text(9)));
  fact.valid_until = non_empty(TRY(row.column_optional_text(10)));
  fact.visibility = non_empty(TRY(row.column_optional_text(11)));
  fact.pov = TRY(string_list(TRY(row.column_optional_text(12))));
  fact.section = TRY(row.column_text(13));
  fact.doc_id = TRY(row.column_text(14));
  fact.title = TRY(row.column_text(15));
  fact.snippet = non_empty(TRY(row.column_optional_text(16)));
  fact.source_hash = TRY(row.column_text(17));
  if (row.column_type(18) != SQLITE_NULL) fact.start_offset = TRY(row.column_int64(18));
  if (row.column_type(19) != SQLITE_NULL) fact.end_offset = TRY(row.column_int64(19));
  fact.quote_hash = non_empty(TRY(row.column_optional_text(20)));
  if (auto knowledge = non_empty(TRY(row.column_optional_text(21)))) fact.knowledge = TRY(parse_change(*knowledge));
  if (auto timing = non_empty(TRY(row.column_optional_text(22)))) fact.timing = TRY(parse_timing(*timing));
  fact.superseded_by = non_empty(TRY(row.column_optional_text(23)));
  fact.created_at = TRY(row.column_int64(24));
  fact.updated_at = TRY(row.column_int64(25));
  return fact;
}

Result<std::vector<Fact>> select_facts(sqlite::Connection& db, const std::string& tail, std::vector<SqlValue> values) {
  auto statement = TRY(db.prepare("SELECT " + fact_column_list() + " FROM story_facts " + tail));
  TRY(sqlite::bind_values(statement, std::move(values)));
  std::vector<Fact> facts;
  while (TRY(statement.step())) facts.push_back(TRY(read_fact(statement)));
  return facts;
}

json::Value Fact::into_json() && {
  // Every member is moved out: a reply lists thousands of facts.
  auto strings = [](std::vector<std::string>& list) {
    json::Array out;
    out.reserve(list.size());
    for (std::string& s : list) out.push_back(json::Value(std::move(s)));
    return json::Value(std::move(out));
  };
  // The keys are fixed and distinct, so each member is appended without a lookup.
  json::Object o;
  o.reserve(10 + property_key.has_value() + certainty.has_value() + applies_to.has_value() + valid_from.has_value() +
            valid_until.has_value() + visibility.has_value() + pov.has_value() + knowledge.has_value() +
            timing.has_value() + superseded_by.has_value());
  o.append_new("id", json::Value(std::move(id)));
  o.append_new("kind", json::Value(std::move(kind)));
  o.append_new("text", json::Value(std::move(text)));
  o.append_new("status", json::Value(std::move(status)));
  o.append_new("sourceAuthority", json::Value(std::move(source_authority)));
  o.append_new("confidence", json::Value(confidence));
  if (property_key) o.append_new("propertyKey", json::Value(std::move(*property_key)));
  if (certainty) o.append_new("certainty", json::Value(std::move(*certainty)));
  if (applies_to) o.append_new("appliesToEntityIds", strings(*applies_to));
  if (valid_from) o.append_new("validFromChapterId", json::Value(std::move(*valid_from)));
  if (valid_until) o.append_new("validUntilChapterId", json::Value(std::move(*valid_until)));
  if (visibility) o.append_new("visibility", json::Value(std::move(*visibility)));
  if (pov) o.append_new("povEntityIds", strings(*pov));
  if (knowledge) o.append_new("knowledge", std::move(*knowledge));
  if (timing) o.append_new("timing", std::move(*timing));
  o.append_new("createdAt", json::Value(static_cast<long long>(created_at)));
  o.append_new("updatedAt", json::Value(static_cast<long long>(updated_at)));
  o.append_new("sourceHash", json::Value(std::move(source_hash)));
  if (superseded_by) o.append_new("supersededBy", json::Value(std::move(*superseded_by)));
  json::Object source;
  source.reserve(3 + snippet.has_value() + start_offset.has_value() + end_offset.has_value() +
                 quote_hash.has_value() + paragraph.has_value());
  source.append_new("section", json::Value(std::move(section)));
  source.append_new("docId", json::Value(std::move(doc_id)));
  source.append_new("title", json::Value(std::move(title)));
  if (snippet) source.append_new("snippet", json::Value(std::move(*snippet)));
  if (start_offset) source.append_new("startOffset", json::Value(static_cast<long long>(*start_offset)));
  if (end_offset) source.append_new("endOffset", json::Value(static_cast<long long>(*end_offset)));
  if (quote_hash) source.append_new("quoteHash", json::Value(std::move(*quote_hash)));
  if (paragraph) source.append_new("paragraph", json::Value(static_cast<long long>(*paragraph)));
  o.append_new("source", json::Value(std::move(source)));
  return json::Value(std::move(o));
}

namespace {

// Sorts `order` by confidence descending, updated_at descending, id by the collator, keeping
// the given order of ties; then moves each listed fact once, in that order.
std::vector<Fact> sorted_moved(std::vector<Fact*>& order, const Collator& collator) {
  std::stable_sort(order.begin(), order.end(), [&](const Fact* x, const Fact* y) {
    const Fact& a = *x;
    const Fact& b = *y;
    auto by_confidence = std::strong_order(b.confidence, a.confidence);
    if (by_confidence != 0) return by_confidence < 0;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return collator.less(a.id, b.id);
  });
  std::vector<Fact> sorted;
  sorted.reserve(order.size());
  for (Fact* fact : order) sorted.push_back(std::move(*fact));
  return sorted;
}

}  // namespace

void sort_facts(std::vector<Fact>& facts, const Collator& collator) {
  // Positions are sorted and each fact moved once: a fact is too large to move about.
  std::vector<Fact*> order;
  order.reserve(facts.size());
  for (Fact& fact : facts) order.push_back(&fact);
  facts = sorted_moved(order, collator);
}

std::vector<Fact> dedupe_and_sort(std::vector<Fact> facts, const Collator& collator) {
  return dedupe_and_sort(std::move(facts), {}, collator);
}

std::vector<Fact> dedupe_and_sort(std::vector<Fact> first, std::vector<Fact> then, const Collator& collator) {
  // One slot per id, in the order ids first occur, holding the id's last fact; the facts stay
  // where they are (the keys view their ids) until the sorted slots move each once.
  std::unordered_map<std::string_view, size_t> slot_of;
  slot_of.reserve(first.size() + then.size());
  std::vector<Fact*> slots;
  slots.reserve(first.size() + then.size());
  for (std::vector<Fact>* list : {&first, &then})
    for (Fact& fact : *list) {
      auto [it, fresh] = slot_of.try_emplace(fact.id, slots.size());
      if (fresh) slots.push_back(&fact);
      else slots[it->second] = &fact;
    }
  return sorted_moved(slots, collator);
}

std::string to_lower_unicode(std::string_view text) { return text::lower_case(text); }

std::string short_hash(std::string_view text) { return evidence_index::short_sha256_hex(text); }

Result<std::optional<std::string>> single_text(sqlite::Connection& db, std::string_view sql,
                                               std::vector<SqlValue> values) {
  auto statement = TRY(db.prepare(sql));
  TRY(sqlite::bind_values(statement, std::move(values)));
  if (!TRY(statement.step())) return std::nullopt;
  if (statement.column_type(0) == SQLITE_NULL) return std::nullopt;
  return TRY(statement.column_text(0));
}

Result<bool> exists(sqlite::Connection& db, std::string_view sql, std::vector<SqlValue> values) {
  auto statement = TRY(db.prepare(sql));
  TRY(sqlite::bind_values(statement, std::move(values)));
  if (!TRY(statement.step())) return false;
  return TRY(statement.column_int64(0)) != 0;
}

Result<std::optional<int64_t>> chapter_sort_order(sqlite::Connection& db, std::string_view chapter_id) {
  auto statement = TRY(db.prepare("SELECT sort_order FROM chapter_cache WHERE id=?"));
  TRY(sqlite::bind_values(statement, {SqlValue(std::string(chapter_id))}));
  if (!TRY(statement.step())) return std::nullopt;
  return TRY(statement.column_int64(0));
}

Result<int64_t> require_chapter_order(sqlite::Connection& db, std::string_view chapter_id) {
  auto order = TRY(chapter_sort_order(db, chapter_id));
  if (!order) return fail(coded("chapter_not_found"));
  return *order;
}

Result<bool> chapter_exists(sqlite::Connection& db, std::string_view chapter_id) {
  return exists(db, "SELECT EXISTS(SELECT 1 FROM chapter_cache WHERE id=?)", {SqlValue(std::string(chapter_id))});
}

bool is_editable(std::string_view status, std::string_view id, std::string_view authority, std::string_view section) {
  return status == "confirmed" && id.starts_with(kRecordedPrefix) &&
         (authority == "ai_generated" || authority == "ai_extracted_from_author_text" ||
          authority == "author_explicit") &&
         section == "chapters";
}

}  // namespace data::facts
