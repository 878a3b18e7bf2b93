// The fact queries on a novel of 1,000 chapters and 20,000 confirmed facts (a third open-ended,
// the rest holding for up to 50 chapters): factsQuery of every fact holding at the middle
// chapter and factsChapterState of that chapter, each next to a bare SELECT of the same rows
// (the statement alone, stepped to the end, nothing built from the rows).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <random>
#include <string>

#include "bench_project.h"
#include "json/reader.h"
#include "project/facts.h"
#include "project/project_dispatch.h"
#include "project/project_inputs.h"

namespace {

using namespace data;

constexpr int kChapters = 1000;
constexpr int kFacts = 20000;
// The SQL windows below write this chapter's position as the literal 500, so the id and that
// number must change together.
const std::string kMiddle = "ch500";

// Built once, on the first call, and shared by all benchmarks here. No chapter files are
// generated, since the count passed is 0; the chapters exist only as rows in the cache table.
bench::Project& project() {
  static bench::Project p;
  static bool made = [] {
    bench::Project& out = p;
    bench::make_project(out, "factbench", 0, [](int, std::mt19937&) { return std::string(); });
    sqlite::Connection& db = out.context->connection;
    if (!db.exec("BEGIN")) std::abort();
    for (int i = 0; i < kChapters; ++i) bench::insert_cached_chapter(db, i, "Chapter " + std::to_string(i));
    std::mt19937 rng(11);
    const char* kinds[] = {"character", "world", "foreshadowing", "timeline"};
    const char* keys[] = {"location", "rule", "clue", "event"};
    for (int i = 0; i < kFacts; ++i) {
      // One index picks both the kind and its property key, so a timeline fact always has the key
      // 'event' and a world fact always has 'rule'.
      const int kind = static_cast<int>(rng() % 4);
      const int from = static_cast<int>(rng() % kChapters);
      const bool open = rng() % 3 == 0;
      // The end lies 1 to 50 chapters after the start but never past the last chapter: a start of
      // 990 with a draw of 30 gives 1,021, cut to 999. A start of 999 also ends at 999, so no
      // range runs backwards. The value is drawn for open-ended facts too and then left unused.
      const int until = std::min(kChapters - 1, from + 1 + static_cast<int>(rng() % 50));
      const std::string entity = "[\"char" + std::to_string(rng() % 200) + "\"]";
      // The bound values must follow the order of the column list, skipping the columns filled by
      // literals. Confidence cycles through five steps from 0.5 to 0.9, so i = 7 gives 0.7.
      // Counting ids from 100000 keeps them all the same length, so their text order is also their
      // numeric order.
      if (!sqlite::execute_with_values(
              db,
              "INSERT INTO story_facts(id,kind,text,status,source_authority,confidence,certainty,property_key,"
              "applies_to_entity_ids_json,valid_from_chapter_id,valid_until_chapter_id,source_section,source_doc_id,"
              "source_title,source_snippet,source_hash,created_at,updated_at) VALUES (?,?,?,'confirmed','ai_generated',"
              "?,'known',?,?,?,?,'chapters',?,?,?,?,?,?)",
              {SqlValue("fact:timeline:" + std::to_string(100000 + i)), SqlValue(kinds[kind]),
               SqlValue("A fact about the story, number " + std::to_string(i)), SqlValue(0.5 + (i % 5) * 0.1),
               SqlValue(keys[kind]), SqlValue(entity), SqlValue("ch" + std::to_string(from)),
               open ? SqlValue(SqlNull{}) : SqlValue("ch" + std::to_string(until)), SqlValue("ch" + std::to_string(from)),
               SqlValue("Chapter " + std::to_string(from)), SqlValue("A passage of the chapter."),
               SqlValue(facts::short_hash(std::to_string(i))), SqlValue(static_cast<int64_t>(i)),
               SqlValue(static_cast<int64_t>(i))}))
        std::abort();
    }
    // ANALYZE runs once the rows are in place, so SQLite's planner has statistics on the full
    // tables for the queries that follow.
    if (!db.exec("COMMIT") || !db.exec("ANALYZE")) std::abort();
    return true;
  }();
  (void)made;
  return p;
}

// The benchmarks call this inside their timed loops, so parsing and decoding the request count
// towards their times, unlike in the bare SELECTs.
project::Action action(const std::string& text) {
  auto parsed = json::parse(text);
  auto decoded = project::deserialize_project_action(*parsed);
  if (!decoded) std::abort();
  return *decoded;
}

// The window of the "at" mode (and of the two state modes) as the queries evaluate it: the
// chapters on either side of the middle listed once from the order index.
std::string window(const char* op1, const char* op2) {
  // With "<=" and ">=", a fact ending at chapter 480 is dropped because 480 is among the chapters
  // before 500, while one ending at 500 stays. A start whose chapter is not in the cache fails the
  // IN, but such an end passes the NOT IN. The "id IS NOT NULL" test matters there: a single NULL
  // in the list would keep NOT IN from ever being true.
  return std::string("(valid_from_chapter_id IS NULL OR valid_from_chapter_id IN (SELECT id FROM chapter_cache WHERE "
                     "id IS NOT NULL AND (sort_order ") +
         op1 + " 500))) AND (valid_until_chapter_id IS NULL OR valid_until_chapter_id NOT IN (SELECT id FROM "
               "chapter_cache WHERE id IS NOT NULL AND NOT (sort_order " +
         op2 + " 500)))";
}

// The same window with each bound's chapter looked up for every fact, as the queries once did.
std::string window_looked_up_per_fact(const char* op1, const char* op2) {
  // A bound whose chapter is missing falls back to a huge position. It therefore fails as a start
  // and passes as an end, the same outcome as in window().
  return std::string("(valid_from_chapter_id IS NULL OR COALESCE((SELECT sort_order FROM chapter_cache WHERE "
                     "id=valid_from_chapter_id),9007199254740991) ") +
         op1 + " 500) AND (valid_until_chapter_id IS NULL OR COALESCE((SELECT sort_order FROM chapter_cache WHERE "
               "id=valid_until_chapter_id),9007199254740991) " +
         op2 + " 500)";
}

// Selects the full fact column list but only counts the rows. The statement is finished when the
// function returns, before the caller commits.
int64_t bare_select(sqlite::Connection& db, const std::string& where) {
  auto statement = db.prepare("SELECT " + facts::fact_column_list() + " FROM story_facts WHERE " + where);
  int64_t rows = 0;
  while (*statement->step()) ++rows;
  return rows;
}

void BM_FactsQueryMiddleChapter(benchmark::State& state) {
  bench::Project& p = project();
  size_t facts_listed = 0;
  for (auto _ : state) {
    // The null limit asks for every matching fact, which is what the bare SELECT below reads.
    auto value = project::dispatch_project(
        *p.context, action(R"({"operation":"factsQuery","input":{"chapterId":")" + kMiddle + R"(","limit":null,"locale":"en"}})"));
    if (!value) std::abort();
    facts_listed = value->as_array()->size();
  }
  // Reported so that the number of facts can be held against the row count of the bare SELECTs.
  state.counters["facts"] = static_cast<double>(facts_listed);
}
BENCHMARK(BM_FactsQueryMiddleChapter)->Unit(benchmark::kMillisecond);

void BM_BareSelectMiddleChapter(benchmark::State& state) {
  bench::Project& p = project();
  int64_t rows = 0;
  for (auto _ : state) {
    if (!p.context->connection.exec("BEGIN")) std::abort();
    // The filter and the ordering are part of the measured statement, so SQLite's sorting is in
    // this time too.
    rows = bare_select(p.context->connection,
                       "status='confirmed' AND knowledge_json IS NULL AND " + window("<=", ">=") +
                           " ORDER BY confidence DESC,updated_at DESC");
    if (!p.context->connection.exec("COMMIT")) std::abort();
  }
  state.counters["facts"] = static_cast<double>(rows);
}
BENCHMARK(BM_BareSelectMiddleChapter)->Unit(benchmark::kMillisecond);

void BM_BareSelectMiddleChapterLookedUpPerFact(benchmark::State& state) {
  bench::Project& p = project();
  int64_t rows = 0;
  for (auto _ : state) {
    if (!p.context->connection.exec("BEGIN")) std::abort();
    // Only the window differs from the benchmark above, so the gap between the two times is the
    // cost of looking up each bound per fact.
    rows = bare_select(p.context->connection,
                       "status='confirmed' AND knowledge_json IS NULL AND " + window_looked_up_per_fact("<=", ">=") +
                           " ORDER BY confidence DESC,updated_at DESC");
    if (!p.context->connection.exec("COMMIT")) std::abort();
  }
  state.counters["facts"] = static_cast<double>(rows);
}
BENCHMARK(BM_BareSelectMiddleChapterLookedUpPerFact)->Unit(benchmark::kMillisecond);

void BM_FactsChapterStateMiddle(benchmark::State& state) {
  bench::Project& p = project();
  for (auto _ : state) {
    auto value = project::dispatch_project(
        *p.context, action(R"({"operation":"factsChapterState","input":{"chapterId":")" + kMiddle + R"(","locale":"en"}})"));
    if (!value) std::abort();
    // Counts only the facts in the "before" list of the state. Each pass overwrites the counter,
    // so the last one is reported.
    state.counters["before"] = static_cast<double>(value->get("before")->as_array()->size());
  }
}
BENCHMARK(BM_FactsChapterStateMiddle)->Unit(benchmark::kMillisecond);

// The rows the state reads: one pass over the state kinds and timeline dates, each row marked
// with the windows before and after the chapter it lies in, and the facts bounded at the
// chapter.
void BM_BareSelectChapterState(benchmark::State& state) {
  bench::Project& p = project();
  // The two windows differ only at the chapter itself. A fact from 480 to 500 lies in "before"
  // only, one from 500 to 520 in "after" only, and one from 490 to 510 in both.
  const std::string before = "(" + window("<", ">=") + ")", after = "(" + window("<=", ">") + ")";
  // The generated timeline facts have the key 'event', so the date branch is evaluated but matches
  // none of them.
  const std::string kinds = "status='confirmed' AND knowledge_json IS NULL AND (kind IN ('character','world',"
                            "'foreshadowing') OR (kind='timeline' AND property_key='date'))";
  for (auto _ : state) {
    sqlite::Connection& db = p.context->connection;
    if (!db.exec("BEGIN")) std::abort();
    int64_t rows = 0;
    {
      // Each window appears twice, as a marker column and as a filter. The parentheses around the
      // OR keep the kinds condition applied to both windows, and the enclosing block ends this
      // statement before the next one and the COMMIT.
      auto statement = db.prepare("SELECT " + facts::fact_column_list() + "," + before + "," + after +
                                  " FROM story_facts WHERE " + kinds + " AND (" + before + " OR " + after +
                                  ") ORDER BY confidence DESC,updated_at DESC");
      while (*statement->step()) ++rows;
    }
    // A fact that ends or starts at the middle chapter was already read by the pass above and is
    // read again here. The "rows" counter is therefore the number of rows read, not of distinct
    // facts.
    rows += bare_select(db, kinds + " AND (valid_from_chapter_id='" + kMiddle + "' OR valid_until_chapter_id='" +
                                kMiddle + "') ORDER BY confidence DESC,updated_at DESC");
    if (!db.exec("COMMIT")) std::abort();
    state.counters["rows"] = static_cast<double>(rows);
  }
}
BENCHMARK(BM_BareSelectChapterState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
