// The checks of a knowledge fact (a timeline "knowledge" record of a character or a group,
// its texts within their limits) and the topic rename and merge over the facts carrying it.
#include "project/knowledge.h"

#include "base/clock.h"
#include "base/ids.h"
#include "base/text_order.h"
#include "formats/text.h"
#include "project/facts.h"

namespace data::knowledge {
namespace {

// Every refusal in this file goes through here, so a refusal and a damaged store both reach the
// caller as a DataError that differs only in its code.
DataError refusal(std::string_view code) { return facts::coded(code); }

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Length is counted in UTF-16 units, so a character outside the basic plane takes two: 100 such
// emoji fill a limit of 200. An empty text never fits.
bool fits(std::string_view text, size_t max, bool breaks_allowed) {
  return !text.empty() && utf16_len(text) <= max && (breaks_allowed || !has_line_break(text));
}

// Brings a stored id to the lower-case hyphenated form, so that two spellings of one UUID compare
// equal; nullopt means the text is no UUID at all.
std::optional<std::string> canonical_uuid(const std::string& text) {
  std::string out;
  if (!project::decode_uuid(json::Value(text), out)) return std::nullopt;
  return out;
}

}  // namespace

// Goes from the cheap shape checks to those that need the database: group name, topic, then quote.
// It writes nothing; text, JSON and quote location go back to the caller to store.
Result<ValidatedKnowledge> validate_fact_knowledge(sqlite::Connection& db, std::string_view root,
                                                   const project::FactRecordInput& record,
                                                   const std::string& replaced_ids_json,
                                                   const project::KnowledgeInput& knowledge) {
  // Limits apply to the trimmed texts, and those are what is kept. A detail of spaces only becomes
  // an empty string, which is refused rather than taken as absent.
  const std::string text(text::trim_white_space(record.text));
  std::optional<std::string> group, detail, quote;
  if (knowledge.group) group = std::string(text::trim_white_space(*knowledge.group));
  if (knowledge.detail) detail = std::string(text::trim_white_space(*knowledge.detail));
  if (knowledge.quote) quote = chapter_quote::normalise_quote(*knowledge.quote);
  // Comparing the two has_value() results demands exactly one holder: a group or an entity, not
  // both and not neither. An authority other than author_explicit needs a quote, and that quote
  // must come in the knowledge input, since one on the record itself is refused.
  const bool valid = record.kind == "timeline" && record.property_key == "knowledge" &&
                     (record.authority == "author_explicit" || quote) && record.duration == "ongoing" &&
                     !record.quote && (group.has_value() != record.entity_id.has_value()) && fits(text, 200, true) &&
                     (!group || fits(*group, 100, false)) && (!detail || fits(*detail, 500, true)) &&
                     (!quote || fits(*quote, 1000, false));
  if (!valid) return fail(refusal("invalid_property"));
  if (group && TRY(facts::exists(db, "SELECT EXISTS(SELECT 1 FROM character_cache WHERE title=?)", {SqlValue(*group)})))
    return fail(refusal("knowledge_group_is_character"));
  ValidatedKnowledge out;
  std::string topic;
  // Without a topic id the text decides: the oldest fact with exactly this text lends its topic,
  // otherwise a new one starts. If topic A has the text from time 10 and topic B from time 20, A
  // is taken. Facts listed in replaced_ids_json count whatever their status, so a corrected fact
  // can stay in its topic.
  if (!knowledge.topic_id) {
    auto statement = TRY(db.prepare(
        "SELECT json_extract(knowledge_json,'$.topicId') FROM story_facts WHERE (status='confirmed' OR id IN (SELECT "
        "value FROM json_each(?2))) AND knowledge_json IS NOT NULL AND text=?1 ORDER BY created_at,id LIMIT 1"));
    TRY(sqlite::bind_values(statement, {SqlValue(text), SqlValue(replaced_ids_json)}));
    std::optional<std::string> found;
    // A NULL here means the JSON has no topicId and is treated like no match. A value of another
    // type, or text that is no UUID, is reported as a damaged project file.
    if (TRY(statement.step()) && statement.column_type(0) != SQLITE_NULL) {
      if (statement.column_type(0) != SQLITE_TEXT) return fail(refusal(error_codes::kProjectFileDamaged));
      auto parsed = canonical_uuid(TRY(statement.column_text(0)));
      if (!parsed) return fail(refusal(error_codes::kProjectFileDamaged));
      found = *parsed;
    }
    topic = found ? *found : new_uuid_v4();
    out.text = text;
  } else {
    // With a topic id given, the stored text is the topic's title, not record.text, which keeps
    // the facts of a topic under one title. record.text must still have passed the check above.
    topic = *knowledge.topic_id;
    auto title = TRY(facts::single_text(
        db,
        "SELECT text FROM story_facts WHERE (status='confirmed' OR id IN (SELECT value FROM json_each(?2))) AND "
        "knowledge_json IS NOT NULL AND json_extract(knowledge_json,'$.topicId')=?1 LIMIT 1",
        {SqlValue(topic), SqlValue(replaced_ids_json)}));
    if (!title) return fail(refusal("knowledge_topic_not_found"));
    out.text = *title;
  }
  // The two quote failures get knowledge-specific codes; every other error of the lookup passes
  // through unchanged.
  if (quote) {
    auto location = chapter_quote::locate_quote(db, root, record.chapter_id, *quote);
    if (!location) {
      const std::string& code = location.error().error_code;
      if (code == "quote_ambiguous") return fail(refusal("knowledge_quote_ambiguous"));
      if (code == "quote_not_found") return fail(refusal("knowledge_quote_not_found"));
      return fail(std::move(location).error());
    }
    out.location = std::move(*location);
  }
  // The quote is not part of this JSON; it leaves only as out.location. Absent group and detail
  // are left out rather than written as null.
  json::Object change;
  change.insert("topicId", json::Value(topic));
  // The enum value indexes the name table that decode_knowledge_state reads with, so the
  // enumerators and the names must keep the same order.
  change.insert("state", json::Value(project::kKnowledgeStates[static_cast<size_t>(knowledge.state)]));
  if (group) change.insert("group", json::Value(*group));
  if (detail) change.insert("detail", json::Value(*detail));
  out.knowledge_json = json::Value(std::move(change)).dump();
  return out;
}

// Stricter than the text of a new fact, which may hold line breaks: a new title must be one line
// of 1 to 200 units after trimming.
std::optional<project::Outcome> check_rename(const project::TopicRename& input) {
  const std::string_view title = text::trim_white_space(input.title);
  if (!fits(title, 200, false)) return project::soft_refusal("invalid_title");
  return std::nullopt;
}

// Without this check change_topic would find the topic as its own target, rewrite all its rows and
// report a change.
std::optional<project::Outcome> check_merge(const project::TopicMerge& input) {
  if (input.topic_id == input.into_topic_id) return project::soft_refusal("knowledge_topic_same");
  return std::nullopt;
}

// Serves both operations: with new_title it renames topic and never reads target, without it the
// facts of topic move to target and take its title.
Result<project::Outcome> change_topic(sqlite::Connection& db, const std::string& topic, const std::string& target,
                                      const std::optional<std::string>& new_title) {
  struct Listed {
    std::string topic, text;
  };
  // All confirmed knowledge facts are read, not just those of the topic, because the name check
  // needs the others. One unreadable topic id therefore fails the call even when it belongs to
  // another topic.
  std::vector<Listed> listed;
  {
    auto statement = TRY(db.prepare(
        "SELECT json_extract(knowledge_json,'$.topicId'),text FROM story_facts WHERE status='confirmed' AND "
        "knowledge_json IS NOT NULL ORDER BY created_at,id"));
    while (TRY(statement.step())) {
      if (statement.column_type(0) != SQLITE_TEXT) return fail(refusal(error_codes::kProjectFileDamaged));
      auto parsed = canonical_uuid(TRY(statement.column_text(0)));
      if (!parsed) return fail(refusal(error_codes::kProjectFileDamaged));
      listed.push_back({*parsed, TRY(statement.column_text(1))});
    }
  }
  auto has = [&](const std::string& t) {
    return std::any_of(listed.begin(), listed.end(), [&](const Listed& l) { return l.topic == t; });
  };
  if (!has(topic)) return project::soft_refusal("knowledge_topic_not_found");
  std::string title;
  if (new_title) {
    title = std::string(text::trim_white_space(*new_title));
    // The topic's own facts are skipped, so renaming to the current title is accepted. The
    // comparison is exact apart from outer white space: "Will" and "will" are different titles.
    for (const Listed& l : listed)
      if (l.topic != topic && text::trim_white_space(l.text) == title)
        return project::soft_refusal("knowledge_topic_name_taken");
  } else {
    // The list is ordered by created_at and id, so the title comes from the oldest confirmed fact
    // of the target.
    auto first = std::find_if(listed.begin(), listed.end(), [&](const Listed& l) { return l.topic == target; });
    if (first == listed.end()) return project::soft_refusal("knowledge_topic_not_found");
    title = first->text;
  }
  const int64_t now = TRY(now_millis());
  struct Row {
    std::string id, text, knowledge;
  };
  // Rows are collected before any update, so no SELECT is still stepping through story_facts while
  // its rows change.
  std::vector<Row> rows;
  {
    auto statement = TRY(db.prepare(
        "SELECT id,text,knowledge_json FROM story_facts WHERE status='confirmed' AND knowledge_json IS NOT NULL AND "
        "json_extract(knowledge_json,'$.topicId')=?"));
    TRY(sqlite::bind_values(statement, {SqlValue(topic)}));
    while (TRY(statement.step()))
      rows.push_back({TRY(statement.column_text(0)), TRY(statement.column_text(1)), TRY(statement.column_text(2))});
  }
  bool changed = false;
  for (const Row& row : rows) {
    if (new_title) {
      // Rows that already bear the title keep their updated_at; if that is true of all of them,
      // the answer is ok with changed false.
      if (row.text == title) continue;
      TRY(sqlite::execute_with_values(db, "UPDATE story_facts SET text=?,updated_at=? WHERE id=?",
                                      {SqlValue(title), SqlValue(now), SqlValue(row.id)}));
    } else {
      auto change = facts::parse_change(row.knowledge);
      if (!change) {
        std::string message = change.error().message.value_or(change.error().error_code);
        return fail(DataError::with_owned_message(error_codes::kProjectFileDamaged, std::move(message)));
      }
      // Only the topic id is replaced; the holder's state, group and detail stay with the fact.
      change->as_object()->insert("topicId", json::Value(target));
      TRY(sqlite::execute_with_values(db, "UPDATE story_facts SET text=?,knowledge_json=?,updated_at=? WHERE id=?",
                                      {SqlValue(title), SqlValue(change->dump()), SqlValue(now), SqlValue(row.id)}));
    }
    changed = true;
  }
  json::Object out;
  out.insert("ok", json::Value(true));
  out.insert("changed", json::Value(changed));
  return project::Outcome{json::Value(std::move(out)), true};
}

}  // namespace data::knowledge
