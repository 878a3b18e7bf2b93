// Recording up to 32 facts and 32 withdrawals all or nothing: each record's timing and key
// checked, the facts a single-valued record supersedes ended or deprecated, every recorded
// fact given a "fact:timeline:" id.
#include "project/fact_record.h"

#include <set>

#include "base/clock.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "formats/text.h"
#include "project/chapter_quote.h"
#include "project/fact_edits.h"
#include "project/knowledge.h"

namespace data::facts {
namespace {

struct Vocabulary {
  std::string_view kind;
  std::vector<std::string_view> keys;
};
const Vocabulary kVocabulary[] = {
    {"character", {"identity", "age", "birth_date", "birthplace", "location", "status", "health", "injury", "death",
                   "faction", "role", "rank", "ability", "skill", "weapon", "item", "relationship", "goal"}},
    {"world", {"rule", "location", "faction", "institution", "magic_system", "history", "culture", "resource",
               "artifact", "geography", "technology", "law"}},
    {"timeline", {"event", "date", "sequence", "cause", "consequence"}},
    {"foreshadowing", {"clue", "promise", "payoff", "mystery", "reveal"}},
    {"style", {"voice", "tone", "pacing", "pov", "motif", "language"}},
};
constexpr std::string_view kSingleValued[] = {"age",    "role",     "rank",     "death",      "status",
                                              "health", "identity", "location", "birth_date", "birthplace"};

DataError input_invalid() { return coded("story_fact_input_invalid"); }

// Recorded(id) or Rejected(code).
struct RecordOutcome {
  std::string id;
  std::optional<std::string> rejected;
};
RecordOutcome rejected(std::string code) { return RecordOutcome{{}, std::move(code)}; }

std::optional<std::string> as_refusal(const DataError& error, std::initializer_list<std::string_view> codes) {
  for (std::string_view code : codes)
    if (error.error_code == code) return std::string(code);
  return std::nullopt;
}

Result<std::optional<std::string>> check_timing(const project::Timing& timing, sqlite::Connection& db,
                                                const project::FactRecordInput& record) {
  if (record.kind != "timeline" || record.property_key != "event" || record.duration != "chapter_only" ||
      timing.flashback == false)
    return std::optional<std::string>("invalid_property");
  if (timing.when) {
    if (text::trim_white_space(*timing.when).empty() || utf16_len(*timing.when) > 200)
      return std::optional<std::string>("invalid_property");
  } else if (!timing.flashback && !timing.position) {
    return std::optional<std::string>("invalid_property");
  }
  if (timing.position)
    if (const auto* chapter = std::get_if<project::Position::Chapter>(&timing.position->value))
      if (!TRY(chapter_exists(db, chapter->chapter_id))) return std::optional<std::string>("story_time_chapter_not_found");
  return std::nullopt;
}

std::string timing_to_json(const project::Timing& timing) {
  json::Object o;
  if (timing.when) o.insert("when", json::Value(*timing.when));
  if (timing.flashback) o.insert("flashback", json::Value(*timing.flashback));
  if (timing.position) {
    json::Object position;
    if (const auto* chapter = std::get_if<project::Position::Chapter>(&timing.position->value)) {
      position.insert("kind", json::Value("chapter"));
      position.insert("chapterId", json::Value(chapter->chapter_id));
    } else {
      position.insert("kind", json::Value("beforeStory"));
    }
    o.insert("position", json::Value(std::move(position)));
  }
  return json::Value(std::move(o)).dump();
}

// The first 200 UTF-16 code units; a surrogate pair cut in half leaves U+FFFD.
std::string first_units(std::string_view text, size_t max_units) {
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    auto decoded = fw::utf8::decode(text, i);
    const size_t width = fw::utf8::utf16_units(decoded.cp);
    if (units + width > max_units) {
      if (units < max_units) out += "\xEF\xBF\xBD";
      break;
    }
    out.append(text.substr(i, decoded.len));
    units += width;
    i += decoded.len;
  }
  return out;
}

std::vector<Fact> select_superseded(const std::vector<Fact>& candidates, bool timeline_date, std::string_view key,
                                    const project::FactRecordInput& record) {
  std::vector<Fact> out;
  for (const Fact& fact : candidates) {
    bool keep;
    if (timeline_date) {
      keep = fact.kind == "timeline" && fact.property_key == "date";
    } else {
      keep = fact.kind == "character" && fact.property_key == key && fact.applies_to && record.entity_id &&
             std::find(fact.applies_to->begin(), fact.applies_to->end(), *record.entity_id) != fact.applies_to->end();
    }
    if (keep && !fact.id.starts_with("derived:") && (!fact.certainty || *fact.certainty == "known"))
      out.push_back(fact);
  }
  return out;
}

Result<RecordOutcome> record_fact(sqlite::Connection& db, const std::string& root,
                                  const project::FactRecordInput& record, RecordRequest& request,
                                  ChangedFacts& changed) {
  std::string key = "knowledge";
  if (!record.knowledge) {
    auto normalised = normalise_property_key(record.kind, record.property_key);
    if (!normalised) return rejected("invalid_property");
    key = *normalised;
  }
  if ((record.duration != "ongoing" && record.duration != "chapter_only") ||
      (record.kind != "character" && record.kind != "foreshadowing" && record.kind != "timeline" &&
       record.kind != "world") ||
      (record.authority != "ai_generated" && record.authority != "ai_extracted_from_author_text" &&
       record.authority != "author_explicit"))
    return fail(input_invalid());
  const bool timeline_date = record.kind == "timeline" && key == "date" && record.duration == "ongoing";
  const bool single_valued = is_single_valued(record, key);
  auto title = TRY(single_text(db, "SELECT title FROM chapter_cache WHERE id=?", {SqlValue(record.chapter_id)}));
  if (!title) return rejected("chapter_not_found");
  if (record.kind == "character" || (record.knowledge && record.entity_id)) {
    if (!record.entity_id ||
        !TRY(exists(db, "SELECT EXISTS(SELECT 1 FROM character_cache WHERE id=?)", {SqlValue(*record.entity_id)})))
      return rejected("character_not_found");
  }
  if (record.timing)
    if (auto code = TRY(check_timing(*record.timing, db, record))) return rejected(*code);
  std::optional<chapter_quote::QuoteLocation> location;
  if (record.quote) {
    auto found = chapter_quote::locate_quote(db, root, record.chapter_id, *record.quote);
    if (!found) {
      if (auto code = as_refusal(found.error(), {"quote_ambiguous", "quote_not_found", "invalid_property",
                                                 "chapter_not_found"}))
        return rejected(*code);
      return fail(std::move(found).error());
    }
    location = std::move(*found);
  }
  std::string text(text::trim_white_space(record.text));
  std::optional<std::string> knowledge_json;
  if (record.knowledge) {
    auto validated = knowledge::validate_fact_knowledge(db, root, record, request.replaced_json, *record.knowledge);
    if (!validated) {
      if (auto code = as_refusal(validated.error(),
                                 {"invalid_property", "chapter_not_found", "knowledge_topic_not_found",
                                  "knowledge_quote_ambiguous", "knowledge_quote_not_found",
                                  "knowledge_group_is_character"}))
        return rejected(*code);
      return fail(std::move(validated).error());
    }
    text = std::move(validated->text);
    knowledge_json = std::move(validated->knowledge_json);
    if (!location) location = std::move(validated->location);
  }
  if (record.kind == "foreshadowing" && record.entity_id &&
      !TRY(exists(db,
                  "SELECT EXISTS(SELECT 1 FROM character_cache WHERE id=?1 UNION ALL SELECT 1 FROM scene_cache WHERE "
                  "id=?1 UNION ALL SELECT 1 FROM worldview_cache WHERE id=?1)",
                  {SqlValue(*record.entity_id)})))
    return rejected("entity_not_found");
  std::vector<Fact> superseded;
  if (single_valued) {
    ChapterState state = TRY(chapter_state(db, request.canvas, record.chapter_id, request.collator, request.now));
    std::vector<Fact> around = std::move(state.before);
    for (Fact& fact : state.after) around.push_back(std::move(fact));
    superseded = select_superseded(dedupe_and_sort(std::move(around), request.collator), timeline_date, key, record);
  }
  const std::string id = std::string(kRecordedPrefix) + new_uuid_v4();
  std::optional<std::string> snippet;
  if (location) snippet = location->quote;
  else if (!record.knowledge) snippet = first_units(text, 200);
  const std::string source_hash =
      location ? location->content_hash
               : short_hash(record.chapter_id + "|" + record.kind + "|" + key + "|" + record.entity_id.value_or("") +
                            "|" + text);
  changed.emplace_back(id, std::nullopt);
  for (const Fact& fact : superseded) changed.emplace_back(fact.id, TRY(load_fact_row(db, fact.id)));
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? SqlValue(*t) : SqlValue(SqlNull{}); };
  std::optional<std::string> entity_json;
  if (record.entity_id) entity_json = json::Value(json::Array{json::Value(*record.entity_id)}).dump();
  TRY(sqlite::execute_with_values(
      db,
      "INSERT INTO story_facts(id,kind,text,status,source_authority,confidence,certainty,property_key,"
      "applies_to_entity_ids_json,valid_from_chapter_id,valid_until_chapter_id,source_section,source_doc_id,"
      "source_title,source_snippet,source_hash,source_start_offset,source_end_offset,source_quote_hash,knowledge_json,"
      "timing_json,created_at,updated_at) VALUES (?,?,?,'confirmed',?,1,'known',?,?,?,?,'chapters',?,?,?,?,?,?,?,?,?,?,?)",
      {SqlValue(id), SqlValue(record.kind), SqlValue(text), SqlValue(record.authority), SqlValue(key),
       text_or_null(entity_json), SqlValue(record.chapter_id),
       record.duration == "chapter_only" ? SqlValue(record.chapter_id) : SqlValue(SqlNull{}),
       SqlValue(record.chapter_id), SqlValue(*title), text_or_null(snippet), SqlValue(source_hash),
       location ? SqlValue(location->start) : SqlValue(SqlNull{}),
       location ? SqlValue(location->end) : SqlValue(SqlNull{}),
       location ? SqlValue(short_hash(location->quote)) : SqlValue(SqlNull{}), text_or_null(knowledge_json),
       record.timing ? SqlValue(timing_to_json(*record.timing)) : SqlValue(SqlNull{}), SqlValue(request.now),
       SqlValue(request.now)}));
  for (const Fact& fact : superseded) {
    if (fact.valid_from && *fact.valid_from == record.chapter_id) {
      TRY(sqlite::execute_with_values(
          db, "UPDATE story_facts SET status='deprecated',superseded_by=?,updated_at=? WHERE id=? AND status='confirmed'",
          {SqlValue(id), SqlValue(request.now), SqlValue(fact.id)}));
    } else {
      TRY(sqlite::execute_with_values(db,
                                      "UPDATE story_facts SET valid_until_chapter_id=?,superseded_by=?,updated_at=? "
                                      "WHERE id=? AND status='confirmed'",
                                      {SqlValue(record.chapter_id), SqlValue(id), SqlValue(request.now), SqlValue(fact.id)}));
    }
  }
  return RecordOutcome{id, std::nullopt};
}

project::Outcome indexed_refusal(const std::string& code, size_t index) {
  project::Outcome refusal = project::soft_refusal(code);
  refusal.value.as_object()->insert("index", json::Value(static_cast<unsigned long long>(index)));
  return refusal;
}

}  // namespace

std::optional<std::string> normalise_property_key(std::string_view kind, std::string_view key) {
  const std::string lower = to_lower_unicode(text::trim_white_space(key));
  std::string out;
  bool in_run = false;
  for (size_t i = 0; i < lower.size();) {
    auto decoded = fw::utf8::decode(lower, i);
    if (decoded.cp == U'-' || text::is_trim_char(decoded.cp)) {
      if (!in_run) out += '_';
      in_run = true;
    } else {
      out.append(lower, i, decoded.len);
      in_run = false;
    }
    i += decoded.len;
  }
  if (out.empty() || out.size() > 80 || out[0] < 'a' || out[0] > 'z') return std::nullopt;
  for (char c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  for (const Vocabulary& v : kVocabulary)
    if (v.kind == kind && std::find(v.keys.begin(), v.keys.end(), out) != v.keys.end()) return out;
  return std::nullopt;
}

bool is_single_valued(const project::FactRecordInput& record, std::string_view key) {
  if (record.knowledge) return false;
  if (record.kind == "character" && record.entity_id && record.duration == "ongoing")
    return std::find(std::begin(kSingleValued), std::end(kSingleValued), key) != std::end(kSingleValued);
  return record.kind == "timeline" && key == "date" && record.duration == "ongoing";
}

Result<RecordRequest> prepare_record(const std::string& root, const project::Records& input) {
  if (input.records.empty() || input.records.size() > kMaxRecords || input.replaces.size() > kMaxRecords)
    return fail(input_invalid());
  std::set<std::string> unique(input.replaces.begin(), input.replaces.end());
  if (unique.size() != input.replaces.size()) return fail(input_invalid());
  RecordRequest request{TRY(locale_collator(input.records.front().locale)), TRY(now_millis()),
                        CanvasCache{root, std::nullopt}, {}};
  for (const project::FactRecordInput& record : input.records) {
    if (is_single_valued(record, record.property_key)) {
      TRY(load_canvas_relationships(request.canvas));
      break;
    }
  }
  json::Array replaced;
  for (const std::string& id : input.replaces) replaced.push_back(json::Value(id));
  request.replaced_json = json::Value(std::move(replaced)).dump();
  return request;
}

Result<project::Outcome> record_facts(sqlite::Connection& db, const std::string& root, const project::Records& input,
                                      RecordRequest& request) {
  ChangedFacts changed;
  for (size_t i = 0; i < input.replaces.size(); ++i)
    if (auto code = TRY(deprecate_fact(db, input.replaces[i], request.now, changed))) return indexed_refusal(*code, i);
  json::Array ids;
  for (size_t i = 0; i < input.records.size(); ++i) {
    RecordOutcome outcome = TRY(record_fact(db, root, input.records[i], request, changed));
    if (outcome.rejected) return indexed_refusal(*outcome.rejected, i);
    ids.push_back(json::Value(outcome.id));
    FABLEWICK_FAILPOINT("project.facts.recorded");
  }
  // The first entry of each id holds its row from before the request.
  ChangedFacts first;
  std::set<std::string> seen;
  for (auto& entry : changed)
    if (seen.insert(entry.first).second) first.push_back(std::move(entry));
  json::Object out;
  out.insert("ok", json::Value(true));
  out.insert("factIds", json::Value(std::move(ids)));
  out.insert("changes", TRY(collect_fact_changes(db, first)));
  return project::Outcome{json::Value(std::move(out)), true};
}

}  // namespace data::facts
