// The mention counts drawn from document HTML (documents without a mention are not parsed),
// and the mentions queries over the stored counts: backlinks, candidates and the characters
// of each chapter. Read-only on the store.
#include "mentions/mentions.h"

#include <algorithm>
#include <unordered_map>

#include "base/data_error.h"
#include "decode/alternatives.h"

namespace data::mentions {
namespace {

// Counts mention spans in document HTML and answers three read queries over the stored counts. A
// request passes through decode_mentions_action, which turns an operation index and JSON input
// into an Action, and then run_action, which picks the query by its op. The extraction stands
// apart from this path: it needs no database and returns its counts to the caller. The queries
// keep no state between calls; they work on the connection and cache readers passed in, and a
// failed statement leaves them early as a DataError.
constexpr std::string_view kMentionSections[] = {"chapters", "characters", "worldview", "scene"};
// The same four names as above in another order. Both lists are only searched with std::find, so
// the order has no effect on results.
constexpr std::string_view kQuerySections[] = {"chapters", "worldview", "characters", "scene"};

struct BacklinksIn {
  std::string section, doc_id, locale;
  static constexpr auto json_record() {
    return decode::struct_variant<BacklinksIn>("Action::Backlinks", decode::field("section", &BacklinksIn::section),
                                               decode::field("docId", &BacklinksIn::doc_id),
                                               decode::field("locale", &BacklinksIn::locale));
  }
};

DataError sql(const sqlite::Error& e) { return sqlite::to_data_error(e); }

// Turns a SQLite result into this module's Result, so that TRY can pass the error on from
// functions returning Result. A void result has no value to move out, hence the separate branch.
template <class T>
Result<T> sql_try(sqlite::SqlResult<T> r) {
  if (!r) return std::unexpected(sql(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// A missing or non-integer count reads as 0, so such an entry sorts behind those with a positive
// count.
int64_t count_of(const json::Value& entry) {
  const json::Value* c = entry.get("count");
  if (c == nullptr) return 0;
  if (auto v = c->as_i64()) return *v;
  return 0;
}

// The view points into the entry's own string, so it must not outlive the entry or be kept across
// a move of it.
std::string_view title_of(const json::Value& entry) {
  const json::Value* t = entry.get("title");
  return t != nullptr && t->is_string() ? std::string_view(*t->as_string()) : std::string_view();
}

// Reads the sources that mention one target, adds their titles from the cache and sorts the
// result. An unknown section is refused before any SQL runs.
Result<json::Value> backlinks(sqlite::Connection& db, const CacheReaders& caches, const Action& a) {
  if (std::find(std::begin(kQuerySections), std::end(kQuerySections), a.section) == std::end(kQuerySections))
    return fail(std::string("invalid_project_section"));
  auto st = TRY(sql_try(db.prepare(
      "SELECT source_section,source_doc_id,count FROM mentions WHERE target_section=? AND target_doc_id=? ORDER BY "
      "count DESC")));
  TRY(sql_try(sqlite::bind_values(st, {a.section, a.doc_id})));
  std::vector<json::Value> entries;
  while (TRY(sql_try(st.step()))) {
    std::string section = TRY(sql_try(st.column_text(0)));
    std::string id = TRY(sql_try(st.column_text(1)));
    int64_t count = TRY(sql_try(st.column_int64(2)));
    auto title = TRY(caches.title(db, section, id));
    // A source without a cached title, or with an empty one, is left out, so the reply can hold
    // fewer entries than the query had rows.
    if (!title || title->empty()) continue;
    json::Object o;
    o.insert("section", json::Value(std::move(section)));
    o.insert("docId", json::Value(std::move(id)));
    o.insert("title", json::Value(std::move(*title)));
    o.insert("count", json::Value(static_cast<long long>(count)));
    entries.push_back(json::Value(std::move(o)));
  }
  Collator collator = TRY(locale_collator(a.locale));
  // The SQL orders by count alone; this sort settles ties by title. Rows (3, "b"), (3, "a") and
  // (1, "c") come out as "a", "b", "c".
  sort_backlinks(entries, collator);
  return json::Value(json::Array(std::move(entries)));
}

Result<json::Value> candidates(sqlite::Connection& db, const CacheReaders& caches) {
  json::Array out;
  for (std::string_view section : {"characters", "worldview", "scene"}) {
    for (CacheEntry& e : TRY(caches.entries(db, section))) {
      json::Object o;
      o.insert("section", json::Value(section));
      o.insert("docId", json::Value(std::move(e.id)));
      o.insert("title", json::Value(std::move(e.title)));
      // The avatar key is present for worldview entries too, but with a null value, so entries of
      // all three sections have the same keys.
      o.insert("avatar", section == "worldview" ? json::Value() : std::move(e.avatar));
      o.insert("color", std::move(e.color));
      out.push_back(json::Value(std::move(o)));
    }
  }
  return json::Value(std::move(out));
}

// The inner join drops mentions whose target has no character_cache row. A chapter left without
// rows is absent from the reply rather than listed with an empty array.
Result<json::Value> chapter_characters(sqlite::Connection& db) {
  auto st = TRY(sql_try(db.prepare(
      "SELECT m.source_doc_id,c.title FROM mentions m JOIN character_cache c ON c.id=m.target_doc_id WHERE "
      "m.source_section='chapters' AND m.target_section='characters' ORDER BY m.source_doc_id ASC,m.count "
      "DESC,c.title ASC")));
  auto pairs = TRY(sql_try(sqlite::collect_mapped_rows(st)));
  json::Object out;
  for (auto& [chapter, title] : pairs) {
    // The first row of a chapter creates its array and later rows append, so titles keep the SQL
    // order. Rows (c1, Ann), (c1, Bob), (c2, Ann) give c1: [Ann, Bob] and c2: [Ann].
    if (json::Value* list = out.find(chapter)) list->as_array()->push_back(json::Value(std::move(title)));
    else out.insert(chapter, json::Value(json::Array{json::Value(std::move(title))}));
  }
  return json::Value(std::move(out));
}

}  // namespace

const html::Selector& mention_selector() {
  // Parsed on the first call and reused afterwards. The selector asks that both attributes exist,
  // not what they contain.
  static const html::Selector selector = *html::Selector::parse("span[data-mention-section][data-mention-id]");
  return selector;
}

std::vector<MentionCount> extract_mention_spans(std::string_view text) {
  std::vector<MentionCount> spans;
  // Most documents mention nothing; they are not parsed at all.
  if (text.find("data-mention-") == std::string_view::npos) return spans;
  auto doc = html::parse_document(text);
  if (!doc) return spans;
  // Maps a section and id to a position in spans. An index stays valid when push_back reallocates
  // the vector, where a pointer would not.
  std::unordered_map<std::string, size_t> seen;
  for (const html::Node* n : html::select_all(doc->root(), mention_selector())) {
    const std::string* section = n->attribute("data-mention-section");
    const std::string* id = n->attribute("data-mention-id");
    // An empty id still matches the selector, so it has to be dropped here.
    if (section == nullptr || id == nullptr || id->empty()) continue;
    if (std::find(std::begin(kMentionSections), std::end(kMentionSections), *section) == std::end(kMentionSections))
      continue;
    std::string key = *section + '\0' + *id;
    // spans.size() is the position a new entry will take; for a known key, emplace leaves the
    // stored position as it was. For mentions A, B, A the positions are 0, 1 and 0 again, giving A
    // with 2 and B with 1.
    auto [at, fresh] = seen.emplace(std::move(key), spans.size());
    if (fresh) spans.push_back({*section, *id, 1});
    else ++spans[at->second].count;
  }
  return spans;
}

// The index is cast straight to Op, so the caller's operation order must match the enum. An index
// such as 3 matches no case and reaches the refusal at the end.
decode::DecodeResult<std::any> decode_mentions_action(size_t index, const json::Value* input) {
  Action a;
  a.op = static_cast<Action::Op>(index);
  switch (a.op) {
    case Action::Op::Candidates:
    case Action::Op::ChapterCharacters:
      if (input != nullptr && !input->is_null())
        return decode::refuse(decode::invalid_type(
            *input, decode::unit_variant_expected("Action", a.op == Action::Op::Candidates ? "Candidates"
                                                                                           : "ChapterCharacters")));
      return std::any(std::move(a));
    case Action::Op::Backlinks: {
      // Absent input and JSON null are told apart here: the first is reported as missing, the
      // second as a wrong type because it is not an object.
      if (input == nullptr) return decode::refuse(decode::missing_input());
      if (!input->is_object())
        return decode::refuse(decode::invalid_type(*input, BacklinksIn::json_record().expected()));
      auto in = decode::from_value<BacklinksIn>(*input);
      if (!in) return decode::refuse(std::move(in).error());
      a.section = std::move(in->section);
      a.doc_id = std::move(in->doc_id);
      a.locale = std::move(in->locale);
      return std::any(std::move(a));
    }
  }
  return decode::refuse(decode::custom("unknown mentions operation"));
}

void sort_backlinks(std::vector<json::Value>& entries, const Collator& collator) {
  // Entries with equal counts and titles the collator treats as equal keep their incoming order,
  // thanks to the stable sort.
  std::stable_sort(entries.begin(), entries.end(), [&](const json::Value& a, const json::Value& b) {
    int64_t ca = count_of(a), cb = count_of(b);
    if (ca != cb) return ca > cb;
    return collator.less(title_of(a), title_of(b));
  });
}

Result<json::Value> run_action(sqlite::Connection& db, const CacheReaders& caches, const Action& action) {
  switch (action.op) {
    case Action::Op::Backlinks: return backlinks(db, caches, action);
    case Action::Op::Candidates: return candidates(db, caches);
    case Action::Op::ChapterCharacters: return chapter_characters(db);
  }
  return fail(std::string(error_codes::kInvalidOperation));
}

}  // namespace data::mentions
