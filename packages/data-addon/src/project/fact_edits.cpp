// The check of a fact's current state and the write that depends on it happen in the one
// transaction of the operation; a refusal rolls it back.
#include "project/fact_edits.h"

#include "base/clock.h"
#include "base/text_order.h"
#include "formats/text.h"
#include "json/reader.h"

namespace data::facts {
namespace {

using project::Outcome;
using project::soft_refusal;

Outcome ok_with(std::optional<json::Value> changes) {
  json::Object o;
  o.insert("ok", json::Value(true));
  if (changes) o.insert("changes", std::move(*changes));
  return Outcome{json::Value(std::move(o)), true};
}

DataError damaged() { return coded(error_codes::kProjectFileDamaged); }

bool same_json(const OptionalRow& a, const OptionalRow& b) {
  if (!a || !b) return !a && !b;
  return objects_equal(*a, *b);
}

}  // namespace

Result<void> restore_superseded(sqlite::Connection& db, std::string_view id, const std::optional<std::string>& from,
                                const std::optional<std::string>& until,
                                const std::optional<std::string>& successor, int64_t now) {
  if (!from) return {};
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? SqlValue(*t) : SqlValue(SqlNull{}); };
  TRY(sqlite::execute_with_values(
      db,
      "UPDATE story_facts SET status='confirmed',valid_until_chapter_id=?,superseded_by=?,updated_at=? WHERE "
      "superseded_by=? AND ((status='confirmed' AND valid_until_chapter_id=?) OR (status='deprecated' AND "
      "valid_from_chapter_id=?))",
      {text_or_null(until), text_or_null(successor), SqlValue(now), SqlValue(std::string(id)), SqlValue(*from),
       SqlValue(*from)}));
  return {};
}

Result<std::optional<std::string>> deprecate_fact(sqlite::Connection& db, std::string_view id, int64_t now,
                                                  ChangedFacts& changed) {
  auto statement = TRY(db.prepare(
      "SELECT status,source_authority,source_section,valid_from_chapter_id,valid_until_chapter_id,superseded_by FROM "
      "story_facts WHERE id=?"));
  TRY(sqlite::bind_values(statement, {SqlValue(std::string(id))}));
  if (!TRY(statement.step())) return std::optional<std::string>("fact_not_found");
  const std::string status = TRY(statement.column_text(0));
  const std::string authority = TRY(statement.column_text(1));
  const std::string section = TRY(statement.column_text(2));
  auto from = TRY(statement.column_optional_text(3));
  auto until = TRY(statement.column_optional_text(4));
  auto successor = TRY(statement.column_optional_text(5));
  if (!is_editable(status, id, authority, section)) return std::optional<std::string>("fact_not_editable");
  changed.emplace_back(std::string(id), TRY(load_fact_row(db, id)));
  for (json::Value& row : TRY(select_fact_rows(db, "superseded_by=?", {SqlValue(std::string(id))}))) {
    const json::Value* predecessor = row.get("id");
    if (!predecessor || !predecessor->as_string()) return fail(damaged());
    std::string predecessor_id = *predecessor->as_string();
    changed.emplace_back(std::move(predecessor_id), std::move(row));
  }
  TRY(sqlite::execute_with_values(db, "UPDATE story_facts SET status='deprecated',updated_at=? WHERE id=?",
                                  {SqlValue(now), SqlValue(std::string(id))}));
  TRY(restore_superseded(db, id, from, until, successor, now));
  return std::nullopt;
}

Result<Outcome> deprecate(sqlite::Connection& db, const project::Deprecate& input, int64_t now) {
  ChangedFacts changed;
  if (auto refusal = TRY(deprecate_fact(db, input.fact_id, now, changed))) return soft_refusal(*refusal);
  return ok_with(TRY(collect_fact_changes(db, changed)));
}

Result<Outcome> end_fact(sqlite::Connection& db, const project::End& input) {
  auto statement = TRY(db.prepare(
      "SELECT status,source_authority,source_section,valid_from_chapter_id,valid_until_chapter_id FROM story_facts "
      "WHERE id=? AND knowledge_json IS NULL"));
  TRY(sqlite::bind_values(statement, {SqlValue(input.fact_id)}));
  if (!TRY(statement.step())) return soft_refusal("fact_not_found");
  const std::string status = TRY(statement.column_text(0));
  const std::string authority = TRY(statement.column_text(1));
  const std::string section = TRY(statement.column_text(2));
  auto from = TRY(statement.column_optional_text(3));
  auto until = TRY(statement.column_optional_text(4));
  if (!from || !is_editable(status, input.fact_id, authority, section)) return soft_refusal("fact_not_editable");
  auto end_order = TRY(chapter_sort_order(db, input.chapter_id));
  if (!end_order) return soft_refusal("chapter_not_found");
  auto start_order = TRY(chapter_sort_order(db, *from));
  if (!start_order) return soft_refusal("fact_not_editable");
  if (*end_order < *start_order) return soft_refusal("fact_boundary_invalid");
  if (until) {
    if (*until == input.chapter_id) return ok_with(json::Value(json::Array{}));
    if (TRY(chapter_exists(db, *until))) return soft_refusal("fact_not_editable");
  }
  ChangedFacts changed;
  changed.emplace_back(input.fact_id, TRY(load_fact_row(db, input.fact_id)));
  const int64_t now = TRY(now_millis());
  TRY(sqlite::execute_with_values(
      db, "UPDATE story_facts SET valid_until_chapter_id=?,superseded_by=NULL,updated_at=? WHERE id=?",
      {SqlValue(input.chapter_id), SqlValue(now), SqlValue(input.fact_id)}));
  return ok_with(TRY(collect_fact_changes(db, changed)));
}

Result<Outcome> edit_fact(sqlite::Connection& db, const project::Edit& input) {
  auto statement = TRY(
      db.prepare("SELECT status,source_authority,source_section,text,knowledge_json FROM story_facts WHERE id=?"));
  TRY(sqlite::bind_values(statement, {SqlValue(input.fact_id)}));
  if (!TRY(statement.step())) return soft_refusal("fact_not_found");
  const std::string status = TRY(statement.column_text(0));
  const std::string authority = TRY(statement.column_text(1));
  const std::string section = TRY(statement.column_text(2));
  const std::string stored = TRY(statement.column_text(3));
  auto knowledge = TRY(statement.column_optional_text(4));
  if (!is_editable(status, input.fact_id, authority, section)) return soft_refusal("fact_not_editable");
  const std::string new_text(text::trim_white_space(input.text));
  if (!knowledge) {
    if (stored != input.expected_text) return soft_refusal("fact_changed");
    if (new_text.empty()) return soft_refusal("invalid_text");
    if (new_text == stored) return ok_with(std::nullopt);
    const int64_t now = TRY(now_millis());
    TRY(sqlite::execute_with_values(db, "UPDATE story_facts SET text=?,updated_at=? WHERE id=?",
                                    {SqlValue(new_text), SqlValue(now), SqlValue(input.fact_id)}));
    return ok_with(std::nullopt);
  }
  auto parsed = json::parse(*knowledge);
  if (!parsed) return fail(DataError::from_json_error(error_codes::kInvalidJson, parsed.error()));
  if (!parsed->is_object()) return fail(DataError::with_message(error_codes::kInvalidJson, "expected an object"));
  json::Object record = *parsed->as_object();
  std::string current;
  if (const json::Value* detail = record.find("detail")) {
    if (!detail->as_string()) return fail(damaged());
    current = *detail->as_string();
  }
  if (current != input.expected_text) return soft_refusal("fact_changed");
  if (utf16_len(new_text) > 500) return soft_refusal("invalid_text");
  if (new_text == current) return ok_with(std::nullopt);
  if (new_text.empty()) record.shift_remove("detail");
  else record.insert("detail", json::Value(new_text));
  const int64_t now = TRY(now_millis());
  TRY(sqlite::execute_with_values(db, "UPDATE story_facts SET knowledge_json=?,updated_at=? WHERE id=?",
                                  {SqlValue(json::Value(std::move(record)).dump()), SqlValue(now),
                                   SqlValue(input.fact_id)}));
  return ok_with(std::nullopt);
}

Result<RevertPlan> plan_revert(const project::Revert& input) {
  RevertPlan plan;
  std::map<std::string, OptionalRow> latest;
  for (const project::FactChange& change : input.changes) {
    if (!change.before && !change.after) return fail(damaged());
    std::optional<std::string> before_id, after_id;
    for (const auto* row : {&change.before, &change.after}) {
      if (!*row) continue;
      TRY(fact_row_values(**row, {}));
      const json::Value* id = (*row)->get("id");
      if (!id || !id->as_string()) return fail(damaged());
      (row == &change.before ? before_id : after_id) = *id->as_string();
    }
    if (before_id && after_id && *before_id != *after_id) return fail(damaged());
    const std::string id = after_id ? *after_id : *before_id;
    if (auto previous = latest.find(id); previous != latest.end()) {
      if (!same_json(change.before, previous->second)) return fail(damaged());
      previous->second = change.after;
      plan.recorded[id].push_back(change.after);
    } else {
      plan.ids.push_back(id);
      plan.target[id] = change.before;
      latest[id] = change.after;
      plan.recorded[id] = {change.before, change.after};
    }
  }
  return plan;
}

Result<Outcome> revert(sqlite::Connection& db, const RevertPlan& plan) {
  std::vector<OptionalRow> current = TRY(load_fact_rows(db, plan.ids));
  if (all_fact_states_match(plan.ids, current, plan.target)) return ok_with(std::nullopt);
  // Decided before anything is written; the transaction commits, with nothing in it.
  if (any_fact_state_unrecorded(plan.ids, current, plan.recorded)) {
    Outcome refusal = soft_refusal("facts_changed");
    refusal.keep = true;
    return refusal;
  }
  const std::vector<std::string_view> middle = columns_except({"id", "superseded_by"});
  std::string assignments;
  for (std::string_view column : middle) assignments += std::string(column) + "=?,";
  assignments += "superseded_by=NULL";
  std::string items;
  for (std::string_view column : kFactColumns) items += std::string(items.empty() ? "" : ",") + (column == "superseded_by" ? "NULL" : "?");
  const std::vector<std::string_view> without_link = columns_except({"superseded_by"});
  for (size_t i = 0; i < plan.ids.size(); ++i) {
    const std::string& id = plan.ids[i];
    const OptionalRow& target = plan.target.at(id);
    if (!target && current[i]) {
      TRY(sqlite::execute_with_values(db, "UPDATE story_facts SET superseded_by=NULL WHERE id=?", {SqlValue(id)}));
    } else if (target && current[i]) {
      std::vector<SqlValue> values = TRY(fact_row_values(*target, middle));
      values.emplace_back(id);
      TRY(sqlite::execute_with_values(db, "UPDATE story_facts SET " + assignments + " WHERE id=?", std::move(values)));
    } else if (target) {
      TRY(sqlite::execute_with_values(
          db, "INSERT INTO story_facts(" + fact_column_list() + ") VALUES (" + items + ")",
          TRY(fact_row_values(*target, without_link))));
    }
  }
  for (size_t i = 0; i < plan.ids.size(); ++i)
    if (!plan.target.at(plan.ids[i]) && current[i])
      TRY(sqlite::execute_with_values(db, "DELETE FROM story_facts WHERE id=?", {SqlValue(plan.ids[i])}));
  for (const std::string& id : plan.ids) {
    const OptionalRow& target = plan.target.at(id);
    if (!target) continue;
    auto successor = TRY(row_text(*target, "superseded_by"));
    if (successor)
      TRY(sqlite::execute_with_values(db, "UPDATE story_facts SET superseded_by=? WHERE id=?",
                                      {SqlValue(*successor), SqlValue(id)}));
  }
  return ok_with(std::nullopt);
}

}  // namespace data::facts
