// Store schemas: creation, comparison after normalization, and correction in place.
#include "store/schema.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <array>
#include <cstdio>
#include <set>
#include <thread>

#include "store/database.h"
#include "store_test_support.h"

namespace {

using data::SqlNull;
using data::SqlValue;
using data::StoreKind;
using data::sqlite::Connection;

// The order matters: project_tables() splices this list in as it stands, and the project store
// test compares the result with the creation order in sqlite_schema. Other tests use it as a set,
// or loop over it to check that each agent table ended up empty.
const std::vector<std::string> kAgentTables = {
    "novel_agent_sessions",          "novel_agent_composer_drafts",
    "novel_agent_composer_draft_images", "novel_agent_session_turns",
    "novel_agent_session_log_records",   "novel_agent_run_checkpoints",
    "novel_agent_session_items",     "novel_agent_session_history_operations",
    "novel_agent_session_pending_runs",  "novel_agent_session_memories",
};
// Only indexes created by their own statement belong here. The ones SQLite makes for PRIMARY KEY
// and UNIQUE have a NULL sql column, and the index queries in the tests filter them out.
const std::vector<std::string> kAgentIndexes = {
    "idx_novel_agent_sessions_updated",
    "idx_novel_agent_session_turns_session",
    "idx_novel_agent_run_checkpoints_session",
};

// Project tables in creation order, the agent-session tables at their place.
std::vector<std::string> project_tables() {
  // A new table must be put at the place where the script creates it, since this vector is
  // compared element by element with rows ordered by rowid. The full-text table stands under its
  // own name; its shadow tables are filtered out by the query.
  std::vector<std::string> tables = {
      "chapter_cache", "worldview_cache", "character_cache", "scene_cache", "mentions", "story_facts",
      "chapter_digests", "observed_facts", "search_index_fts", "evidence_index", "review_run_groups",
      "review_runs", "review_issues", "review_issue_feedback", "review_issue_ignore_rules", "fact_conflicts",
      "fact_conflict_check_runs", "reference_candidate_chapter_spans", "reference_candidate_selections",
      "reference_identity_source_windows", "chapter_chunks", "chapter_chunk_sources"};
  // Appending here, between chapter_chunk_sources and project_embedding_model, mirrors where the
  // agent-session script is embedded in the project script.
  tables.insert(tables.end(), kAgentTables.begin(), kAgentTables.end());
  for (const char* name : {"project_embedding_model", "local_graph_nodes", "local_graph_edges", "file_publications"}) {
    tables.push_back(name);
  }
  return tables;
}

// A set, because the creation order of indexes is not checked. Two of them,
// idx_search_index_fts_path and idx_search_index_fts_document, sit on the content table behind the
// FTS5 table rather than on the FTS5 table itself.
std::set<std::string> project_indexes() {
  std::set<std::string> indexes = {
      "idx_chapter_cache_sort", "idx_worldview_cache_sort", "idx_character_cache_sort", "idx_scene_cache_sort",
      "idx_mentions_target", "idx_mentions_source", "idx_story_facts_status_kind", "idx_story_facts_source",
      "idx_story_facts_hash", "idx_story_facts_property", "idx_chapter_digests_status", "idx_chapter_digests_hash",
      "idx_observed_facts_status_kind", "idx_observed_facts_source", "idx_observed_facts_hash",
      "idx_search_index_fts_path", "idx_search_index_fts_document", "idx_evidence_index_title",
      "idx_evidence_index_hash", "idx_review_run_groups_status", "idx_review_run_groups_target",
      "idx_review_runs_group", "idx_review_runs_target", "idx_review_runs_status", "idx_review_issues_run",
      "idx_review_issues_state", "idx_review_issues_hash", "idx_review_issues_fingerprint",
      "idx_review_issue_feedback_issue", "idx_review_issue_feedback_action", "idx_review_issue_ignore_rules_status",
      "idx_review_issue_ignore_rules_active_key", "idx_fact_conflicts_state", "idx_fact_conflicts_hash",
      "idx_fact_conflict_check_runs_status", "idx_reference_identity_source_windows_identity",
      "idx_chapter_chunks_key", "idx_chapter_chunks_chapter", "idx_local_graph_nodes_kind",
      "idx_local_graph_nodes_source", "idx_local_graph_nodes_metadata_source_work",
      "idx_local_graph_nodes_metadata_chunk", "idx_local_graph_edges_type", "idx_local_graph_edges_from",
      "idx_local_graph_edges_to", "idx_local_graph_edges_source", "idx_local_graph_edges_metadata_source_work",
      "idx_local_graph_edges_metadata_chunk"};
  indexes.insert(kAgentIndexes.begin(), kAgentIndexes.end());
  return indexes;
}

// Opens the file without comparing or correcting its schema, so a test can build an outdated store
// with it or look at a preserved copy as it is. The file is created when absent.
// SQLITE_OPEN_NOMUTEX means that one connection must not be used by two threads at the same time.
Connection raw_connection(const std::filesystem::path& path) {
  auto connection = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  EXPECT_TRUE(connection.has_value());
  return std::move(*connection);
}

// One call may hold several statements separated by semicolons. A failed ASSERT returns from this
// helper only: the test is marked as failed, but its next line still runs. The SQL is printed with
// the message so that the failing statement can be found.
void run(Connection& db, const std::string& sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
}

// Reads the first column of the first row and ignores further rows, so the query has to yield at
// least one row, as a count(*) does.
std::int64_t integer_of(Connection& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  EXPECT_TRUE(*statement->step()) << sql;
  return *statement->column_int64(0);
}

// Like integer_of, for text. Tests that look at a column which may be NULL select typeof() or
// ifnull() of it, because joining a NULL with || makes the whole result NULL.
std::string text_of(Connection& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  EXPECT_TRUE(*statement->step()) << sql;
  return *statement->column_text(0);
}

// Gives one string per row in the order the query delivers them. Callers add ORDER BY where the
// order is part of the check, or put the result in a set where it is not.
std::vector<std::string> strings_of(Connection& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  return *data::sqlite::collect_string_rows(*statement);
}

// Opens a store the way the store opener does: identity-guarded open, then the schema.
struct OpenedStore {
  // Kept beside the outcome so that a test can query the store through the very connection that
  // corrected it, and see the settings the correction left on it.
  Connection connection;
  data::schema::OpenStoreOutcome outcome;
};
// TRY hands the first error back to the caller, so the schema step runs only on a connection that
// passed the file check. open_store works on the local connection, which is moved into the result
// only afterwards. Tests pass create = false when they have built the file themselves.
data::Result<OpenedStore> open_store_file(const std::filesystem::path& path, StoreKind kind, bool create = true) {
  auto connection = TRY(data::database::check_project_database_file(path, create));
  auto outcome = TRY(data::schema::open_store(connection, kind));
  return OpenedStore{std::move(connection), std::move(outcome)};
}

// Creates a store from `script` with plain SQLite (no correction), in WAL mode, then closes it
// so that every change is in the main file.
void make_store(const std::filesystem::path& path, const std::string& script, const char* journal_mode = "WAL") {
  Connection db = raw_connection(path);
  run(db, script);
  run(db, std::string("PRAGMA journal_mode = ") + journal_mode);
}

// Returns what the command wrote to standard output. Standard error and the exit status are not
// captured, so a command that could not be run looks like one that printed nothing; callers
// therefore check for an empty string or compare the exact text.
std::string run_cli(const std::string& command) {
  std::string output;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  // fread may fill only part of the buffer, so the loop appends just the number of bytes read. A
  // count of 0 ends it, on end of output as well as on an error.
  std::array<char, 4096> buffer{};
  std::size_t read;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), read);
  ::pclose(pipe);
  return output;
}

// ---- Normalization and comparison ----

TEST(SchemaNormalize, CommentsAndLayoutVanishQuotedTextStays) {
  // The cases pin the rules together: a run of white space or a comment becomes one space, and
  // that space vanishes next to a parenthesis or comma. Text inside single quotes, double quotes,
  // brackets or backquotes is kept to the letter, including comment marks and doubled quotes. Thus
  // "y ( a )  " ends up as "y(a)".
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"CREATE TABLE x (\n  a TEXT, -- the a\n  b INTEGER NOT NULL DEFAULT 0 -- the b\n)",
       "CREATE TABLE x(a TEXT,b INTEGER NOT NULL DEFAULT 0)"},
      {"  CREATE   TABLE\t/* block\ncomment */ y ( a )  ", "CREATE TABLE y(a)"},
      {"CREATE TABLE z(a TEXT DEFAULT 'two  spaces -- not a comment, (kept)')",
       "CREATE TABLE z(a TEXT DEFAULT 'two  spaces -- not a comment, (kept)')"},
      {"CREATE TABLE \"we ird\" ([sq  id] , `bq  id` , 'it''s' )", "CREATE TABLE \"we ird\"([sq  id],`bq  id`,'it''s')"},
      {"CREATE TABLE q(a CHECK (a IN ('x', 'y')))", "CREATE TABLE q(a CHECK(a IN('x','y')))"},
      {"a\x0b b", "a\x0b b"},  // a vertical tab does not start a run of white space
      {"a \x0b\x0c b", "a b"},
      {"", ""},
      {"-- only a comment", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(data::schema::normalize_sql(c.input), c.expected) << c.input;
}

TEST(SchemaNormalize, QuoteIdentifierDoublesInnerQuotes) {
  // Even a plain name is quoted, so the result does not depend on whether the name is an SQL
  // keyword. An inner double quote is doubled, which is how SQL writes one inside a quoted
  // identifier: we"ird becomes "we""ird".
  EXPECT_EQ(data::schema::quote_identifier("plain"), "\"plain\"");
  EXPECT_EQ(data::schema::quote_identifier("we\"ird"), "\"we\"\"ird\"");
}

TEST(SchemaCompare, ExtraIndexesAloneMatchExtraTablesViewsAndTriggersDoNot) {
  using data::schema::SchemaMap;
  // A map key is the object's type and name joined by a space, and the entry holds the table it
  // belongs to and its normalized SQL. The type in the key is what lets the comparison treat an
  // extra index differently from an extra table, view or trigger.
  const SchemaMap reference = {{"table t", {"t", "CREATE TABLE t(a)"}}, {"index i", {"t", "CREATE INDEX i ON t(a)"}}};
  SchemaMap current = reference;
  EXPECT_TRUE(data::schema::compare_schema_maps(current, reference));
  // An index the reference does not have is tolerated. Stores may therefore carry additional
  // indexes without being corrected for that alone.
  current["index extra"] = {"t", "CREATE INDEX extra ON t(a)"};
  EXPECT_TRUE(data::schema::compare_schema_maps(current, reference));
  for (const char* key : {"table u", "view v", "trigger g"}) {
    // A fresh copy for each key, so that each kind of object is judged by itself and not together
    // with the one tried before. The SQL is a mere placeholder: the presence of the key is enough
    // to fail.
    SchemaMap with_extra = current;
    with_extra[key] = {"t", "CREATE ..."};
    EXPECT_FALSE(data::schema::compare_schema_maps(with_extra, reference)) << key;
  }
  SchemaMap changed = reference;
  // The tolerance covers extra indexes only. An index that the reference names must have the same
  // SQL, so a changed sort direction counts as a difference.
  changed["index i"].sql = "CREATE INDEX i ON t(a DESC)";
  EXPECT_FALSE(data::schema::compare_schema_maps(changed, reference));
  SchemaMap missing = reference;
  // Likewise, an index missing from the store is a difference, which is what makes the correction
  // create it.
  missing.erase("index i");
  EXPECT_FALSE(data::schema::compare_schema_maps(missing, reference));
}

// ---- Scripts and new stores ----

TEST(SchemaScripts, ProjectScriptEmbedsTheAgentSessionScriptAtItsMarker) {
  // The marker must have been replaced by the time the text is handed out. Left in place, it would
  // mean that the project store is built without the agent-session tables.
  const std::string project(data::schema_text_for_store(StoreKind::Project));
  EXPECT_EQ(project.find("@agent-session-schema"), std::string::npos);
  const std::string agent(data::schema_text_for_store(StoreKind::Application));
  // The whole application script has to appear unchanged inside the project script. Both kinds of
  // store then share one definition of the agent tables.
  const auto at = project.find(agent);
  ASSERT_NE(at, std::string::npos);
  // The two neighbours fix the position of the embedded text, which project_tables() relies on for
  // its order.
  EXPECT_LT(project.find("CREATE TABLE IF NOT EXISTS chapter_chunks"), at);
  EXPECT_GT(project.find("CREATE TABLE IF NOT EXISTS project_embedding_model"), at);
  // Built once per process.
  EXPECT_EQ(data::schema_text_for_store(StoreKind::Project).data(), data::schema_text_for_store(StoreKind::Project).data());
}

// Checks a new project store from both sides: through the connection that made it, and through the
// sqlite3 command-line shell as an independent reader of the same file. The shell has to be
// installed for this test to pass.
TEST(SchemaStores, NewProjectStoreHasTheWholeSchemaWalAndForeignKeys) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  auto store = open_store_file(path, StoreKind::Project);
  ASSERT_TRUE(store.has_value()) << store.error().error_code;
  Connection& db = store->connection;
  // Creating the schema in an empty file does not count as a correction.
  EXPECT_FALSE(store->outcome.corrected);
  EXPECT_EQ(text_of(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(integer_of(db, "PRAGMA foreign_keys"), 1);

  // Tables in creation order (the rowid order of sqlite_schema), shadow tables left out.
  auto tables = strings_of(db,
                           "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT GLOB 'sqlite_*' "
                           "AND name NOT IN (SELECT name FROM pragma_table_list WHERE type = 'shadow') ORDER BY rowid");
  // Compares vectors, so a table created in another place of the script fails here even if the set
  // of tables is the same.
  EXPECT_EQ(tables, project_tables());
  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have no SQL text, and the
  // condition leaves them out.
  auto indexes = strings_of(db, "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL");
  EXPECT_EQ(std::set<std::string>(indexes.begin(), indexes.end()), project_indexes());
  EXPECT_NE(text_of(db, "SELECT sql FROM sqlite_schema WHERE name = 'search_index_fts'").find("fts5"), std::string::npos);
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM sqlite_schema WHERE type IN ('view', 'trigger')"), 0);
  EXPECT_EQ(*data::schema::schema_matches(db, StoreKind::Project), true);
  // The project store holds all the agent tables and still does not match the application schema,
  // because its other tables are extra ones.
  EXPECT_EQ(*data::schema::schema_matches(db, StoreKind::Application), false);

  // The sqlite3 command-line shell sees the same objects, with the same definitions.
  ASSERT_TRUE(db.close().has_value());
  // The connection is closed before the shell opens the file, so what the shell prints comes from
  // the store on disk and not from a session still in progress.
  const std::string cli = run_cli("sqlite3 '" + path.string() + "' .schema");
  ASSERT_FALSE(cli.empty());
  std::set<std::string> cli_statements;
  std::size_t start = 0;
  // Cuts the output at each semicolon that ends a line and leaves the semicolon out, as
  // sqlite_schema does. For "A;\nB;\n" the first end is 1, giving "A", and start moves to 3, where
  // "B" begins. Normalizing each piece makes it comparable with the entries of the reference map.
  for (std::size_t end; (end = cli.find(";\n", start)) != std::string::npos; start = end + 2) {
    cli_statements.insert(data::schema::normalize_sql(cli.substr(start, end - start)));
  }
  auto reference = data::schema::build_reference_schema(StoreKind::Project);
  ASSERT_TRUE(reference.has_value());
  // 36 tables and 51 indexes give 87 entries. The equality also shows that the shadow tables of
  // the full-text table are not entries of the map: they would raise the count.
  EXPECT_EQ(reference->size(), project_tables().size() + project_indexes().size());
  // The check goes one way, since the shell may print more than the map holds, for instance shadow
  // tables.
  for (const auto& [key, entry] : *reference) EXPECT_TRUE(cli_statements.contains(entry.sql)) << key;
  for (const auto& name : project_tables()) {
    // SQLite stores the statement without IF NOT EXISTS, so the text to look for is "CREATE TABLE
    // name (" although the script spells it with the clause. The full-text table needs the second
    // form.
    EXPECT_TRUE(cli.find("CREATE TABLE " + name + " (") != std::string::npos ||
                cli.find("CREATE VIRTUAL TABLE " + name + " USING fts5") != std::string::npos)
        << name;
  }
  // WAL mode is recorded in the database file, so a new process finds it without setting it. The
  // expected text includes the line break the shell adds.
  EXPECT_EQ(run_cli("sqlite3 '" + path.string() + "' 'PRAGMA journal_mode'"), "wal\n");
}

TEST(SchemaStores, EachKindGetsExactlyItsTables) {
  struct Case {
    StoreKind kind;
    // The expected names are complete: the test compares whole sets, so a surplus table or index
    // fails just as a missing one does. Creation order is left open.
    std::set<std::string> tables;
    std::set<std::string> indexes;
  };
  const Case cases[] = {
      {StoreKind::Application, std::set<std::string>(kAgentTables.begin(), kAgentTables.end()),
       std::set<std::string>(kAgentIndexes.begin(), kAgentIndexes.end())},
      {StoreKind::Models, {"local_model_installations", "local_model_preferences"},
       {"idx_local_model_installations_state", "idx_local_model_preferences_model"}},
      {StoreKind::Diagnostics, {"model_daily_stats"}, {"idx_model_daily_stats_day"}},
  };
  for (const auto& c : cases) {
    // Each kind gets a directory of its own. The file name is the same for all of them, and a
    // second kind opened on the first one's file would lead to a correction instead of a new
    // store.
    store_test::TempDir dir;
    auto store = open_store_file(dir / "store.sqlite", c.kind);
    ASSERT_TRUE(store.has_value());
    // There is no filter on names here, so an internal or shadow table in one of these stores
    // would show up as a surplus name.
    auto tables = strings_of(store->connection, "SELECT name FROM sqlite_schema WHERE type = 'table'");
    auto indexes = strings_of(store->connection, "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL");
    EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), c.tables);
    EXPECT_EQ(std::set<std::string>(indexes.begin(), indexes.end()), c.indexes);
    EXPECT_EQ(text_of(store->connection, "PRAGMA journal_mode"), "wal");
  }
}

// The reference map is kept once built: each kind must still get its own, the same on every
// call, and equal to what a new store of that kind holds.
TEST(SchemaStores, ReferenceMapOfEachKindIsItsOwnOnEveryCall) {
  const StoreKind kinds[] = {StoreKind::Project, StoreKind::Application, StoreKind::Models, StoreKind::Diagnostics};
  // Collects the maps of the kinds already handled, so that each new one can be compared with all
  // before it: 0 + 1 + 2 + 3 = 6 pairs for the four kinds. A cache that ignored the kind would
  // fail at the second one.
  std::vector<data::schema::SchemaMap> maps;
  for (StoreKind kind : kinds) {
    auto first = data::schema::build_reference_schema(kind);
    auto again = data::schema::build_reference_schema(kind);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    store_test::TempDir dir;
    auto store = open_store_file(dir / "store.sqlite", kind);
    ASSERT_TRUE(store.has_value());
    auto held = data::schema::read_schema(store->connection);
    ASSERT_TRUE(held.has_value());
    // The argument order matters: the store's map comes first and the reference second, since only
    // the first may hold extra indexes.
    EXPECT_TRUE(data::schema::compare_schema_maps(*held, *first));
    for (const auto& other : maps) EXPECT_NE(other, *first);
    // Moving the map out is fine only as the last step, after the comparisons above have used it.
    maps.push_back(std::move(*first));
  }
}

// Maps are kept by the schema rows they were read from: a second read of the same rows is
// the same map, and any change to the rows (a comment inside a statement, a new column, a
// dropped index) is read afresh, exactly as a first read of the changed store gives it.
TEST(SchemaStores, KeptSchemaMapsFollowEveryChangeOfTheRows) {
  store_test::TempDir dir;
  auto store = open_store_file(dir / "novel.sqlite", StoreKind::Project);
  ASSERT_TRUE(store.has_value());
  Connection& db = store->connection;
  // The two reads with nothing between them set the baseline. The first map is also what the store
  // must return to once the probe table has been added and dropped again.
  auto first = data::schema::read_schema(db);
  auto again = data::schema::read_schema(db);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  ASSERT_TRUE(db.exec("CREATE TABLE kept_probe(a /* note */ INTEGER)"));
  auto with_table = data::schema::read_schema(db);
  ASSERT_TRUE(with_table.has_value());
  ASSERT_TRUE(with_table->contains("table kept_probe"));
  // The stored row still contains the comment; the map holds the normalized text, with the comment
  // gone and a single space in its place.
  EXPECT_EQ(with_table->at("table kept_probe").sql, "CREATE TABLE kept_probe(a INTEGER)");
  // ALTER TABLE rewrites the text of an existing sqlite_schema row without adding one. A cache
  // that went by the number or the names of the rows would miss this change.
  ASSERT_TRUE(db.exec("ALTER TABLE kept_probe ADD COLUMN b TEXT"));
  auto with_column = data::schema::read_schema(db);
  ASSERT_TRUE(with_column.has_value());
  EXPECT_NE(with_column->at("table kept_probe").sql, with_table->at("table kept_probe").sql);
  ASSERT_TRUE(db.exec("DROP TABLE kept_probe"));
  auto back = data::schema::read_schema(db);
  ASSERT_TRUE(back.has_value());
  // Dropping the probe brings the rows back to their earlier state, so the map has to equal the
  // first one in full.
  EXPECT_EQ(*back, *first);
}

// A store whose schema matched at one open is compared again at the next: each change made
// between two opens of one process is corrected by the second, as a first open would (the
// same change again too), and a store left as the correction made it opens without one.
TEST(SchemaStores, AnOpenAfterAMatchingOneStillCorrectsEveryChange) {
  // Each change is a single statement run on a store that matches. All of them must lead to a
  // correction: the schema no longer holds an index of the script, or holds something other than
  // an extra index.
  struct Case {
    const char* name;
    const char* change;
  };
  const std::vector<Case> cases = {
      {"a script index dropped", "DROP INDEX idx_mentions_target"},
      {"a trigger added", "CREATE TRIGGER stamp AFTER INSERT ON mentions BEGIN SELECT 1; END"},
      {"a view added", "CREATE VIEW recent AS SELECT 1"},
      {"a column added", "ALTER TABLE chapter_digests ADD COLUMN extra TEXT"},
      {"a table added", "CREATE TABLE scratch(a)"},
  };
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  // The first round creates the store and the second finds it matching, so from here on this
  // process has already seen a matching schema for the path. That is the state in which a
  // remembered answer could wrongly be reused.
  for (int open = 0; open < 2; ++open) {
    auto store = open_store_file(path, StoreKind::Project);
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(store->outcome.corrected);
  }
  const auto reference = data::schema::build_reference_schema(StoreKind::Project);
  ASSERT_TRUE(reference.has_value());
  // Each change twice: the second time its rows are ones this process has read before.
  for (int twice = 0; twice < 2; ++twice)
  for (const Case& c : cases) {
    {
      // This open has to find the store as the previous correction left it, hence no correction
      // here. The change is then made through the same connection, and the end of the block closes
      // it before the next open.
      auto store = open_store_file(path, StoreKind::Project);
      ASSERT_TRUE(store.has_value()) << c.name;
      EXPECT_FALSE(store->outcome.corrected) << c.name;
      run(store->connection, c.change);
    }
    auto store = open_store_file(path, StoreKind::Project);
    ASSERT_TRUE(store.has_value()) << c.name;
    EXPECT_TRUE(store->outcome.corrected) << c.name;
    auto after = data::schema::read_schema(store->connection);
    ASSERT_TRUE(after.has_value()) << c.name;
    // The flag alone would not show that the result is right, so the corrected schema is read back
    // and compared with the reference.
    EXPECT_TRUE(data::schema::compare_schema_maps(*after, *reference)) << c.name;
  }
}

TEST(SchemaStores, ConstraintsOfTheSchemaHold) {
  store_test::TempDir dir;
  auto store = open_store_file(dir / "novel.sqlite", StoreKind::Project);
  ASSERT_TRUE(store.has_value());
  Connection& db = store->connection;
  // The statements build on one another: later ones refer to rows that earlier ones inserted, and
  // some are refused only because an earlier one was accepted. Moving or removing an "ok" line can
  // therefore change what a "refused" line tests.
  auto ok = [&](const std::string& sql) { EXPECT_TRUE(db.exec(sql).has_value()) << sql; };
  auto refused = [&](const std::string& sql) { EXPECT_FALSE(db.exec(sql).has_value()) << sql; };

  ok("INSERT INTO chapter_cache(id, filename, title, sort_order, file_mtime, content_hash, created_at, updated_at) "
     "VALUES ('c1', 'chapters/1.md', 'One', 1.5, 10, 'h', 1, 1)");
  // The insert does not name word_count, so this value comes from the column default.
  EXPECT_EQ(integer_of(db, "SELECT word_count FROM chapter_cache"), 0);
  EXPECT_EQ(text_of(db, "SELECT typeof(sort_order) FROM chapter_cache"), "real");
  // The id is new, but the filename is that of the first row, so the uniqueness of the filename is
  // what refuses it.
  refused("INSERT INTO chapter_cache(id, filename, title, sort_order, file_mtime, content_hash, created_at, updated_at) "
          "VALUES ('c2', 'chapters/1.md', 'Dup', 2, 10, 'h', 1, 1)");
  // This insert and the next differ only in the section, so the refusal is due to the value
  // 'notes'.
  refused("INSERT INTO evidence_index(section, doc_id, title, source_hash, updated_at) VALUES ('notes', 'd', 't', 'h', 1)");
  ok("INSERT INTO evidence_index(section, doc_id, title, source_hash, updated_at) VALUES ('story-core', 'd', 't', 'h', 1)");
  EXPECT_EQ(text_of(db, "SELECT aliases_json || keywords_json FROM evidence_index"), "[][]");

  // Shared prefix of the cases below. The values follow the column list: the second is the kind,
  // the fourth the property key, the seventh the confidence and the twelfth the timing JSON.
  const std::string fact =
      "INSERT INTO story_facts(id, kind, text, property_key, status, source_authority, confidence, source_section, "
      "source_doc_id, source_title, source_hash, timing_json, created_at, updated_at) VALUES ";
  ok(fact + "('f1', 'timeline', 't', 'event', 'confirmed', 'imported', 1, 'chapters', 'd', 't', 'h', '{}', 1, 1)");
  // Differs from the accepted f1 only in id and kind, so it is the combination of kind 'world'
  // with a property key and timing that is refused. f5 shows that 'world' is accepted when both
  // are NULL.
  refused(fact + "('f2', 'world', 't', 'event', 'confirmed', 'imported', 1, 'chapters', 'd', 't', 'h', '{}', 1, 1)");
  // Identical to f1 except for the id and the timing text, which is not valid JSON.
  refused(fact + "('f3', 'timeline', 't', 'event', 'confirmed', 'imported', 1, 'chapters', 'd', 't', 'h', '{x', 1, 1)");
  refused(fact + "('f4', 'timeline', 't', NULL, 'confirmed', 'imported', 1.5, 'chapters', 'd', 't', 'h', NULL, 1, 1)");
  ok(fact + "('f5', 'world', 't', NULL, 'deprecated', 'imported', 0, 'chapters', 'd', 't', 'h', NULL, 1, 1)");
  // Makes f5 refer to f1. Without this reference the following delete would have nothing to hold
  // it back.
  ok("UPDATE story_facts SET superseded_by = 'f1' WHERE id = 'f5'");
  refused("DELETE FROM story_facts WHERE id = 'f1'");  // ON DELETE RESTRICT

  // The table holds at most one row: the first column accepts 1 but not 2, and a second row with 1
  // is a duplicate.
  ok("INSERT INTO project_embedding_model VALUES (1, 'm', 0)");
  refused("INSERT INTO project_embedding_model VALUES (2, 'm', 0)");
  refused("INSERT INTO project_embedding_model VALUES (1, 'n', 0)");

  const std::string rule = "INSERT INTO review_issue_ignore_rules(id, rule_key, severity, category, title, detail, reason, "
                           "status, created_at) VALUES ";
  // The key is unique among active rules only. While r1 is active, r2 with the same key is
  // refused; once r1 is revoked, r4 may use the key again.
  ok(rule + "('r1', 'k', 'warning', 'plot', 't', 'd', 'r', 'active', 1)");
  refused(rule + "('r2', 'k', 'warning', 'plot', 't', 'd', 'r', 'active', 1)");
  refused(rule + "('r3', 'k', 'blocking', 'plot', 't', 'd', 'r', 'active', 1)");
  ok("UPDATE review_issue_ignore_rules SET status = 'revoked'");
  ok(rule + "('r4', 'k', 'warning', 'plot', 't', 'd', 'r', 'active', 1)");

  // Deleting a session removes its rows in the other agent tables.
  ok("INSERT INTO novel_agent_sessions(id, title, reference_mode, reference_work_ids_json, created_at, updated_at) "
     "VALUES ('s', 't', 'automatic', '[]', 1, 1)");
  ok("INSERT INTO novel_agent_session_turns(id, session_id, request_id, status, started_at) VALUES ('t', 's', 'r', 'running', 1)");
  // The second value may be -1 but not -2; the refused insert below differs from this one in
  // nothing else.
  ok("INSERT INTO novel_agent_session_log_records VALUES ('t', -1, 0, 5, 'h')");
  refused("INSERT INTO novel_agent_session_log_records VALUES ('t', -2, 0, 5, 'h')");
  ok("INSERT INTO novel_agent_session_memories VALUES ('s', 'm', 1)");
  // The delete has to pass through two levels: the log record hangs on the turn 't', and the turn
  // on the session 's'. It also relies on foreign keys being enforced on this connection.
  ok("DELETE FROM novel_agent_sessions");
  // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
  EXPECT_EQ(integer_of(db, "SELECT (SELECT count(*) FROM novel_agent_session_turns) + "
                           "(SELECT count(*) FROM novel_agent_session_log_records) + "
                           "(SELECT count(*) FROM novel_agent_session_memories)"),
            0);

  // The content-table indexes serve lookups by path and by document.
  auto plan_of = [&](const std::string& sql) {
    // EXPLAIN QUERY PLAN returns the readable description in its fourth column, which is index 3.
    // The steps are joined so that an index name can be searched for in the whole plan.
    auto statement = db.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    std::string details;
    while (statement && *statement->step()) details += *statement->column_text(3) + "\n";
    return details;
  };
  // FTS5 names the columns of its content table c0, c1, c2 and so on in the order of declaration.
  // Here c0 is the section, c1 the document id and c2 the relative path.
  EXPECT_NE(plan_of("SELECT id FROM search_index_fts_content WHERE c2 = 'x'").find("idx_search_index_fts_path"),
            std::string::npos);
  EXPECT_NE(plan_of("SELECT id FROM search_index_fts_content WHERE c0 = 'chapters' AND c1 = 'x'")
                .find("idx_search_index_fts_document"),
            std::string::npos);
  // SQLite uses an index on an expression only if the query writes the same expression, so the
  // JSON path has to be spelled as in the index, with the quotes around chunkId.
  EXPECT_NE(plan_of("SELECT id FROM local_graph_nodes WHERE json_extract(metadata, '$.\"chunkId\"') = 'c'")
                .find("idx_local_graph_nodes_metadata_chunk"),
            std::string::npos);
}

TEST(SchemaStores, SecondOpenRunsNothingAndChangesNothing) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  // The store is a temporary that is destroyed at the end of this statement. The connection is
  // thus closed before the bytes are read, and the file is complete by then.
  ASSERT_TRUE(open_store_file(path, StoreKind::Project).has_value());
  const std::string before = store_test::read_bytes(path);
  ASSERT_FALSE(before.empty());
  {
    auto again = open_store_file(path, StoreKind::Project, false);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->outcome.corrected);
  }
  // Compares the bytes of the file and not just its schema, so a needless write that leaves the
  // same schema would be noticed too.
  EXPECT_EQ(store_test::read_bytes(path), before);
}

// ---- Correction ----

// The project script with comments and layout changed but nothing else: breaks and a block
// comment after each ", " of code, and every line comment reworded.
std::string reformatted_project_script() {
  // Works line by line and knows nothing of quoted text. The script must therefore not have "--"
  // or a comma with a space inside quotes, or the result would differ in more than comments and
  // layout.
  const std::string script(data::schema_text_for_store(StoreKind::Project));
  std::string out;
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('\n', start);
    // The last line may lack a line break; it then runs to the end of the script, and start moves
    // past the end, which stops the loop.
    if (end == std::string::npos) end = script.size();
    const std::string line = script.substr(start, end - start);
    const std::size_t comment = line.find("--");
    // Without a comment the position is npos, and substr then takes the whole line as code.
    std::string code = line.substr(0, comment);
    std::string reformatted;
    for (std::size_t i = 0; i < code.size(); ++i) {
      // Swaps each comma and space for a space, a comma, a line break and a block comment. The
      // extra increment steps over the space that was matched. At the last character, compare sees
      // one character only and finds no match.
      if (code.compare(i, 2, ", ") == 0) {
        reformatted += " ,\n    /* reformatted */  ";
        ++i;
      } else {
        reformatted += code[i];
      }
    }
    // For a code line that ends in " (", the space before the parenthesis is removed and tabs
    // follow it instead. Normalizing drops white space on both sides of a parenthesis, so both
    // spellings come out the same.
    if (reformatted.size() >= 2 && reformatted.compare(reformatted.size() - 2, 2, " (") == 0) {
      reformatted.replace(reformatted.size() - 2, 2, "(\t\t");
    }
    out += reformatted;
    // Skips the two dashes and writes them anew with a changed text. The line break added next is
    // needed to end the comment, or it would swallow the code of the following line.
    if (comment != std::string::npos) out += "-- (reworded) " + line.substr(comment + 2);
    out += "\n\n";
    start = end + 1;
  }
  return out;
}

TEST(SchemaCorrection, CommentOnlyDifferencesLeaveTheFileUntouched) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  const std::string script = reformatted_project_script();
  // Guards the test itself: if the script were not changed at all, the rest would pass without
  // showing anything.
  ASSERT_NE(script, std::string(data::schema_text_for_store(StoreKind::Project)));
  make_store(path, script);
  {
    Connection db = raw_connection(path);
    // SQLite keeps the text of a statement with its comments, so the rows of this store really
    // differ from those of a new one. Only the comparison of normalized text can find them equal.
    EXPECT_NE(text_of(db, "SELECT sql FROM sqlite_schema WHERE name = 'mentions'").find("reformatted"), std::string::npos);
  }
  const std::string before = store_test::read_bytes(path);
  {
    auto store = open_store_file(path, StoreKind::Project, false);
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(store->outcome.corrected);
    EXPECT_FALSE(store->outcome.preserved_copy_path.has_value());
  }
  // Byte equality shows that neither the schema rows nor any setting in the file was rewritten,
  // beyond what the outcome reports.
  EXPECT_EQ(store_test::read_bytes(path), before);
  EXPECT_TRUE(store_test::entries_with_prefix(dir.path(), "novel.sqlite.corrupt-").empty());
}

// An older chapter_cache, before anchor_beat_id was added.
const char* const kOldChapterCache =
    "DROP TABLE chapter_cache;"
    "CREATE TABLE chapter_cache (id TEXT PRIMARY KEY, filename TEXT NOT NULL UNIQUE, title TEXT NOT NULL, "
    "word_count INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL, volume_name TEXT, file_mtime INTEGER NOT NULL, "
    "content_hash TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, body_excerpt TEXT);"
    "CREATE INDEX idx_chapter_cache_sort ON chapter_cache (sort_order);";

TEST(SchemaCorrection, AnAddedColumnRebuildsTheTableAndKeepsEveryRow) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  {
    // An older store: chapter_cache without anchor_beat_id, holding rows.
    Connection db = raw_connection(path);
    run(db, std::string(data::schema_text_for_store(StoreKind::Project)));
    // Starts from the current script and swaps in the older chapter_cache, so this one table is
    // all that differs. Its index is created again in the old form, because dropping the table
    // removed it.
    run(db, kOldChapterCache);
    // The old columns are declared INTEGER, but SQLite keeps 1.5 and 100.25 as reals there because
    // they cannot be converted without loss. The copy must neither round nor reject them.
    run(db, "INSERT INTO chapter_cache(id, filename, title, word_count, sort_order, file_mtime, content_hash, "
            "created_at, updated_at, body_excerpt) VALUES "
            "('a', 'chapters/a.md', 'A', 10, 1.5, 100.25, 'ha', 1, 2, 'excerpt'),"
            "('b', 'chapters/b.md', 'B', 20, 2, 200, 'hb', 3, 4, NULL)");
    run(db, "PRAGMA journal_mode = WAL");
  }
  auto store = open_store_file(path, StoreKind::Project, false);
  ASSERT_TRUE(store.has_value()) << store.error().error_code << " " << store.error().message.value_or("");
  Connection& db = store->connection;
  EXPECT_TRUE(store->outcome.corrected);
  // No copy is kept because nothing is lost: each old column exists in the new table and both rows
  // fit it. The added column is simply NULL.
  EXPECT_FALSE(store->outcome.preserved_copy_path.has_value());
  EXPECT_TRUE(store_test::entries_with_prefix(dir.path(), "novel.sqlite.corrupt-").empty());
  EXPECT_EQ(*data::schema::schema_matches(db, StoreKind::Project), true);
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM chapter_cache"), 2);
  // The three type names are joined: real for 1.5, real for 100.25 and null for the column the old
  // table did not have.
  EXPECT_EQ(text_of(db, "SELECT typeof(sort_order) || typeof(file_mtime) || typeof(anchor_beat_id) FROM chapter_cache "
                        "WHERE id = 'a'"),
            "realrealnull");
  EXPECT_EQ(text_of(db, "SELECT body_excerpt FROM chapter_cache WHERE id = 'a'"), "excerpt");
  // Names starting with _tmp_current_ belong to tables set aside during a rebuild; none may remain
  // once it is done.
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM sqlite_schema WHERE name GLOB '_tmp_current_*'"), 0);
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'idx_chapter_cache_sort'"), 1);
  EXPECT_EQ(integer_of(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(text_of(db, "PRAGMA journal_mode"), "wal");
  int legacy = -1;
  // Passing -1 reads the setting without changing it. The correction has to leave legacy ALTER
  // TABLE behaviour off on the connection it returns.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, -1, &legacy);
  EXPECT_EQ(legacy, 0);
}

TEST(SchemaCorrection, DroppingDataFirstLeavesACopyBesideTheStore) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  {
    Connection db = raw_connection(path);
    run(db, std::string(data::schema_text_for_store(StoreKind::Project)));
    // A table the script does not know, a column it does not know, and a text where the
    // script wants an integer.
    run(db, "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('keep me')");
    // There are three separate losses in this store: a whole table, a column with a value in it,
    // and the word count 'many'. SQLite stores that text as it is, since the type of a column is
    // only a preference.
    run(db, "ALTER TABLE worldview_cache ADD COLUMN legacy_flag TEXT");
    run(db, "INSERT INTO worldview_cache(id, filename, title, word_count, sort_order, file_mtime, content_hash, "
            "created_at, updated_at, legacy_flag) VALUES ('w', 'worldview/w.md', 'W', 'many', 1, 1, 'h', 1, 1, 'x')");
    run(db, "PRAGMA journal_mode = WAL");
  }
  auto store = open_store_file(path, StoreKind::Project, false);
  ASSERT_TRUE(store.has_value()) << store.error().error_code << " " << store.error().message.value_or("");
  EXPECT_TRUE(store->outcome.corrected);
  ASSERT_TRUE(store->outcome.preserved_copy_path.has_value());
  const std::filesystem::path copy = *store->outcome.preserved_copy_path;
  EXPECT_EQ(copy.parent_path(), dir.path());
  // rfind with position 0 looks at the start of the name only, so this asks whether the name
  // begins with the prefix.
  EXPECT_EQ(copy.filename().string().rfind("novel.sqlite.corrupt-", 0), 0u);
  // One copy covers all the losses of a correction; there is not one per table.
  EXPECT_EQ(store_test::entries_with_prefix(dir.path(), "novel.sqlite.corrupt-").size(), 1u);

  Connection& db = store->connection;
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'notes'"), 0);
  // 'many' does not fit the NOT NULL integer column, so the default 0 takes its place. Type and
  // value are joined, hence "integer0".
  EXPECT_EQ(text_of(db, "SELECT typeof(word_count) || word_count FROM worldview_cache"), "integer0");
  EXPECT_EQ(*data::schema::schema_matches(db, StoreKind::Project), true);

  // The copy holds the store as it was before the correction.
  Connection old = raw_connection(copy);
  // The copy is opened with raw_connection on purpose: open_store would correct it as well and
  // drop the very data being checked.
  EXPECT_EQ(text_of(old, "SELECT body FROM notes"), "keep me");
  // The word count 'many' and the flag 'x' are joined, which shows that both the unfit value and
  // the dropped column survive in the copy.
  EXPECT_EQ(text_of(old, "SELECT word_count || legacy_flag FROM worldview_cache"), "manyx");
  EXPECT_EQ(*data::sqlite::quick_check(old), "ok");
}

TEST(SchemaCorrection, CopiedValuesFollowTheNewColumns) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  {
    Connection db = raw_connection(path);
    run(db, std::string(data::schema_text_for_store(StoreKind::Project)));
    // scene_cache with an extra column (so it is rebuilt) and values of every kind.
    run(db, "ALTER TABLE scene_cache ADD COLUMN old_note TEXT");
    // Each row is named after the one thing that is odd about it, apart from the fourth, whose id
    // is NULL; SQLite allows that in a TEXT primary key. x'41' stays a blob in a text column, 2.5
    // stays a real in an integer column, and the cast of x'ff' makes a text that is not valid
    // UTF-8.
    run(db, "INSERT INTO scene_cache(id, filename, title, word_count, sort_order, file_mtime, content_hash, created_at, "
            "updated_at, avatar, size) VALUES "
            "('text-size', 's/1.md', 'S1', 1, 1, 1, 'h', 1, 1, 'a.png', 'big'),"
            "('blob-title', 's/2.md', x'41', 1, 2, 1, 'h', 1, 1, NULL, 3),"
            "('real-count', 's/3.md', 'S3', 2.5, 3, 1, 'h', 1, 1, NULL, 4),"
            "(NULL, 's/4.md', 'S4', 1, 4, 1, 'h', 1, 1, NULL, 5),"
            "('bad-utf8', 's/5.md', 'S5', 1, 5, 1, 'h', 1, 1, CAST(x'ff' AS TEXT), 6)");
    // Sessions: carried over only with an integer log_bytes of at least 0.
    run(db, "ALTER TABLE novel_agent_sessions ADD COLUMN old_flag INTEGER");
    run(db, "INSERT INTO novel_agent_sessions(id, title, reference_mode, reference_work_ids_json, created_at, "
            "updated_at, log_bytes) VALUES ('keep', 't', 'automatic', '[]', 1, 1, 5), "
            "('negative', 't', 'automatic', '[]', 1, 1, -1), ('real', 't', 'automatic', '[]', 1, 1, 2.5)");
  }
  auto store = open_store_file(path, StoreKind::Project, false);
  ASSERT_TRUE(store.has_value()) << store.error().error_code << " " << store.error().message.value_or("");
  Connection& db = store->connection;
  // Lost rows and replaced values call for a copy, just as a dropped table does.
  EXPECT_TRUE(store->outcome.preserved_copy_path.has_value());
  // Text in a nullable INTEGER column: NULL. Blob in a NOT NULL TEXT column without default:
  // the row goes. Real in a NOT NULL INTEGER column with default: the default. NULL key: the
  // row goes. Invalid UTF-8 counts as NULL.
  EXPECT_EQ(strings_of(db, "SELECT id || ':' || typeof(size) || ':' || word_count || ':' || ifnull(avatar, '-') "
                           "FROM scene_cache ORDER BY sort_order"),
            (std::vector<std::string>{"text-size:null:1:a.png", "real-count:integer:0:-", "bad-utf8:integer:1:-"}));
  // Of the log_bytes values 5, -1 and 2.5, only the first is an integer of at least 0. The real is
  // not replaced by a default as the word count above is: the whole session goes.
  EXPECT_EQ(strings_of(db, "SELECT id FROM novel_agent_sessions"), (std::vector<std::string>{"keep"}));
}

TEST(SchemaCorrection, ANotNullColumnWithoutDefaultEmptiesTheTable) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  {
    Connection db = raw_connection(path);
    run(db, std::string(data::schema_text_for_store(StoreKind::Project)));
    // The old table lacks source_hash, which the new one needs. The store also loses the two
    // indexes of evidence_index with the dropped table, and the correction has to bring them back.
    run(db, "DROP TABLE evidence_index;"
            "CREATE TABLE evidence_index (section TEXT NOT NULL, doc_id TEXT NOT NULL, title TEXT NOT NULL, "
            "updated_at INTEGER NOT NULL, PRIMARY KEY (section, doc_id));"
            "INSERT INTO evidence_index VALUES ('chapters', 'c', 't', 1)");
  }
  auto store = open_store_file(path, StoreKind::Project, false);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->outcome.preserved_copy_path.has_value());
  // The correction does not invent a value for source_hash, so the row cannot be carried over. It
  // remains in the preserved copy.
  EXPECT_EQ(integer_of(store->connection, "SELECT count(*) FROM evidence_index"), 0);
  // The aliases and keywords columns have defaults; source_hash has none.
  EXPECT_EQ(*data::schema::schema_matches(store->connection, StoreKind::Project), true);
}

TEST(SchemaCorrection, AnUnrelatedTableAloneIsNotANewStore) {
  store_test::TempDir dir;
  const auto path = dir / "models.sqlite";
  // The file holds none of the tables of its kind, but it is not empty. It must go through
  // correction, which keeps a copy before dropping the table, and not be treated as a new store
  // where the script is simply run.
  make_store(path, "CREATE TABLE leftovers(a); INSERT INTO leftovers VALUES (1);");
  auto store = open_store_file(path, StoreKind::Models, false);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->outcome.corrected);
  EXPECT_TRUE(store->outcome.preserved_copy_path.has_value());
  auto tables = strings_of(store->connection, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  // The unrelated table is gone and the two tables of the kind are there, although no old version
  // of them existed to be rebuilt.
  EXPECT_EQ(tables, (std::vector<std::string>{"local_model_installations", "local_model_preferences"}));
}

TEST(SchemaCorrection, SessionsWithoutLogBytesAreDroppedWithEverythingThatDependsOnThem) {
  store_test::TempDir dir;
  const auto path = dir / "agent-sessions.sqlite";
  {
    std::string script(data::schema_text_for_store(StoreKind::Application));
    Connection db = raw_connection(path);
    run(db, script);
    run(db, "ALTER TABLE novel_agent_sessions DROP COLUMN log_bytes");
    // These inserts give values by position, so they depend on the column order and on log_bytes
    // having been dropped just before. The session comes first because the other rows refer to it.
    run(db, "INSERT INTO novel_agent_sessions VALUES ('s', 't', 'automatic', '[]', NULL, 1, 1);"
            "INSERT INTO novel_agent_session_turns(id, session_id, request_id, status, started_at) "
            "VALUES ('t', 's', 'r', 'running', 1);"
            "INSERT INTO novel_agent_session_log_records VALUES ('t', 0, 0, 5, 'h');"
            "INSERT INTO novel_agent_composer_drafts(session_id, prompt, reference_selection_json, "
            "selected_project_documents_json, updated_at) VALUES ('s', 'p', '{}', '[]', 1);"
            "INSERT INTO novel_agent_composer_draft_images VALUES ('s', 'i', 0, 'image/png', 1, x'00');"
            "INSERT INTO novel_agent_session_items VALUES ('s', 0, '{}');");
  }
  auto store = open_store_file(path, StoreKind::Application, false);
  ASSERT_TRUE(store.has_value()) << store.error().error_code << " " << store.error().message.value_or("");
  EXPECT_TRUE(store->outcome.preserved_copy_path.has_value());
  Connection& db = store->connection;
  // An insert without log_bytes is accepted in ConstraintsOfTheSchemaHold, so the column being
  // absent is no obstacle for the table itself. The sessions go by a rule of the correction, and
  // the rows of the other agent tables must go with them even where the table did not change.
  for (const auto& table : kAgentTables) EXPECT_EQ(integer_of(db, "SELECT count(*) FROM " + table), 0) << table;
  EXPECT_TRUE(strings_of(db, "SELECT \"table\" FROM pragma_foreign_key_check").empty());
}

TEST(SchemaCorrection, DanglingReferencesAreClearedOrDeleted) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  {
    Connection db = raw_connection(path);
    run(db, std::string(data::schema_text_for_store(StoreKind::Project)));
    // review_run_groups changes (an extra column), so it is rebuilt; its row cannot be
    // copied because it breaks a CHECK, leaving the run's group_id dangling.
    run(db, "ALTER TABLE review_run_groups ADD COLUMN extra TEXT");
    // The group is inserted as a valid row first so that the run can refer to it. It is made unfit
    // only at the end.
    run(db, "INSERT INTO review_run_groups(id, review_mode, target_section, status, created_at, updated_at) "
            "VALUES ('g', 'chapter', 'chapters', 'queued', 1, 1)");
    run(db, "INSERT INTO review_runs(id, group_id, target_section, target_doc_id, review_mode, source_hash, "
            "context_hash, status, created_at, updated_at) "
            "VALUES ('r', 'g', 'chapters', 'd', 'chapter', 'h', 'c', 'open', 1, 1)");
    // No run has the id 'gone', so this row is dangling from the start. The insert works because
    // foreign keys are not enforced on the raw connection.
    run(db, "INSERT INTO review_issues(id, review_run_id, severity, category, title, detail, fix_hint, "
            "can_auto_revise, source_hash, issue_fingerprint, state, created_at, updated_at) "
            "VALUES ('i', 'gone', 'warning', 'plot', 't', 'd', 'f', 0, 'h', 'fp', 'open', 1, 1)");
    // An unknown mode (stored past the CHECK) makes the group row unfit for the new table.
    run(db, "PRAGMA ignore_check_constraints = ON");
    run(db, "UPDATE review_run_groups SET review_mode = 'unknown'");
    ASSERT_EQ(text_of(db, "SELECT review_mode FROM review_run_groups"), "unknown");
  }
  auto store = open_store_file(path, StoreKind::Project, false);
  ASSERT_TRUE(store.has_value()) << store.error().error_code << " " << store.error().message.value_or("");
  Connection& db = store->connection;
  EXPECT_TRUE(store->outcome.preserved_copy_path.has_value());
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM review_run_groups"), 0);
  // Nullable, non-key reference: cleared.
  EXPECT_EQ(text_of(db, "SELECT id || ':' || typeof(group_id) FROM review_runs"), "r:null");
  // NOT NULL reference: the row goes. (review_issues was not rebuilt, but its dangling row
  // is found by the same repair.)
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM review_issues"), 0);
}

TEST(SchemaCorrection, ANewUniqueIndexKeepsTheFirstOfEachDuplicateGroup) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  {
    Connection db = raw_connection(path);
    run(db, std::string(data::schema_text_for_store(StoreKind::Project)));
    // Without the unique index the duplicates below can be stored. Rows 1 and 2 share chapter 'c'
    // and chunk index 0, while row 3 has index 1.
    run(db, "DROP INDEX idx_chapter_chunks_key");
    run(db, "INSERT INTO chapter_chunks(id, chapter_id, chunk_index, char_start, char_end, plain_text, token_count, "
            "updated_at) VALUES "
            "(1, 'c', 0, 0, 5, 'first', 1, 1), (2, 'c', 0, 0, 5, 'second', 1, 1), "
            "(3, 'c', 1, 5, 9, 'third', 1, 1)");
  }
  auto store = open_store_file(path, StoreKind::Project, false);
  ASSERT_TRUE(store.has_value());
  // Removing a duplicate loses data, so a copy is kept although no table or column is dropped.
  EXPECT_TRUE(store->outcome.preserved_copy_path.has_value());
  EXPECT_EQ(strings_of(store->connection, "SELECT plain_text FROM chapter_chunks ORDER BY id"),
            (std::vector<std::string>{"first", "third"}));
  // The index could not have been created with the duplicates still present, so they must be
  // removed before it.
  EXPECT_EQ(integer_of(store->connection, "SELECT count(*) FROM sqlite_schema WHERE name = 'idx_chapter_chunks_key'"), 1);
}

TEST(SchemaCorrection, MissingContentIndexesAreCreatedWithoutRebuildingAnything) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  {
    Connection db = raw_connection(path);
    run(db, std::string(data::schema_text_for_store(StoreKind::Project)));
    run(db, "DROP INDEX idx_search_index_fts_path; DROP INDEX idx_search_index_fts_document");
    run(db, "INSERT INTO search_index_fts(section, doc_id, relative_path, source_hash, title, body, metadata) "
            "VALUES ('chapters', 'c', 'chapters/c.md', 'h', 'Dragons', 'the dragon sleeps', '{}')");
    // An extra index alone is no reason for a correction, but it goes once one runs.
    run(db, "CREATE INDEX idx_unknown ON chapter_cache(title)");
  }
  auto store = open_store_file(path, StoreKind::Project, false);
  ASSERT_TRUE(store.has_value());
  Connection& db = store->connection;
  EXPECT_TRUE(store->outcome.corrected);
  // Dropping an extra index loses no rows, so it does not call for a copy.
  EXPECT_FALSE(store->outcome.preserved_copy_path.has_value());
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM sqlite_schema WHERE name IN "
                           "('idx_search_index_fts_path', 'idx_search_index_fts_document')"),
            2);
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'idx_unknown'"), 0);
  // The row can still be found by its text and has kept its rowid 1, as expected when the
  // full-text table is left alone and only the indexes are added.
  EXPECT_EQ(integer_of(db, "SELECT rowid FROM search_index_fts WHERE search_index_fts MATCH 'dragon'"), 1);
}

TEST(SchemaCorrection, AChangedFullTextTableIsRebuiltWithItsRows) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  {
    Connection db = raw_connection(path);
    run(db, std::string(data::schema_text_for_store(StoreKind::Project)));
    // Dropping the virtual table removes its content table too, and the indexes on it. The older
    // version has another tokenizer, and only one of the two indexes is put back, so both the
    // table and an index differ from the script.
    run(db, "DROP TABLE search_index_fts;"
            "CREATE VIRTUAL TABLE search_index_fts USING fts5(section UNINDEXED, doc_id UNINDEXED, "
            "relative_path UNINDEXED, source_hash UNINDEXED, title, body, metadata UNINDEXED, tokenize = 'porter');"
            "CREATE INDEX idx_search_index_fts_path ON search_index_fts_content (c2);");
    run(db, "INSERT INTO search_index_fts(section, doc_id, relative_path, source_hash, title, body, metadata) VALUES "
            "('chapters', 'c1', 'chapters/c1.md', 'h1', 'Dragons', 'the dragon sleeps', '{}'),"
            "('chapters', 'c2', 'chapters/c2.md', 'h2', 'Knights', 'a knight rides', '{}')");
  }
  auto store = open_store_file(path, StoreKind::Project, false);
  ASSERT_TRUE(store.has_value()) << store.error().error_code << " " << store.error().message.value_or("");
  Connection& db = store->connection;
  EXPECT_TRUE(store->outcome.corrected);
  EXPECT_FALSE(store->outcome.preserved_copy_path.has_value());
  EXPECT_EQ(*data::schema::schema_matches(db, StoreKind::Project), true);
  // Finds the second row through the rebuilt text index and reads two UNINDEXED columns, so both
  // the index and the plain values came across.
  EXPECT_EQ(text_of(db, "SELECT doc_id || relative_path FROM search_index_fts WHERE search_index_fts MATCH 'knight'"),
            "c2chapters/c2.md");
  // c2 is the relative path column of the content table; the first row must be there once and not
  // twice.
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM search_index_fts_content WHERE c2 = 'chapters/c1.md'"), 1);
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM sqlite_schema WHERE name GLOB '_tmp_current_*'"), 0);
}

TEST(SchemaCorrection, ConcurrentOpenersCorrectOnceAndKeepOneCopy) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  {
    Connection db = raw_connection(path);
    run(db, std::string(data::schema_text_for_store(StoreKind::Project)));
    // The extra table makes a copy necessary and the older chapter_cache makes a rebuild
    // necessary, so the threads compete over both parts of the work.
    run(db, "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('keep me')");
    run(db, kOldChapterCache);
    run(db, "INSERT INTO chapter_cache(id, filename, title, sort_order, file_mtime, content_hash, created_at, "
            "updated_at) VALUES ('a', 'chapters/a.md', 'A', 1, 1, 'h', 1, 1)");
    run(db, "PRAGMA journal_mode = WAL");
  }
  constexpr int kOpeners = 4;
  // One slot per thread, allocated up front. Each thread writes its own slot and the vector is not
  // resized, so no lock is needed. An empty slot after the join would mean that a thread left no
  // result.
  std::vector<std::optional<data::Result<data::schema::OpenStoreOutcome>>> outcomes(kOpeners);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i) {
      // The index is captured by value because the loop changes i while the threads run. The
      // captures by reference hold because the threads are joined before those variables go out of
      // scope.
      threads.emplace_back([&, i] {
        // Each thread opens its own connection, so they meet only through the locks on the
        // database file, as separate processes would.
        auto connection = data::database::check_project_database_file(path, false);
        if (!connection) {
          outcomes[i] = std::unexpected(connection.error());
          return;
        }
        outcomes[i] = data::schema::open_store(*connection, StoreKind::Project);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  int corrected = 0;
  int copies = 0;
  for (const auto& outcome : outcomes) {
    // All the openers have to succeed. Those that lose the race must wait and then find the schema
    // already corrected, not report an error or correct it again.
    ASSERT_TRUE(outcome.has_value() && outcome->has_value())
        << (outcome && !outcome->has_value() ? outcome->error().error_code + " " + outcome->error().message.value_or("") : "");
    corrected += (*outcome)->corrected ? 1 : 0;
    copies += (*outcome)->preserved_copy_path ? 1 : 0;
  }
  // Reported counts and files on disk must agree: one opener corrected, one reported a copy, and
  // one copy lies beside the store.
  EXPECT_EQ(corrected, 1);
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(store_test::entries_with_prefix(dir.path(), "novel.sqlite.corrupt-").size(), 1u);
  Connection db = raw_connection(path);
  EXPECT_EQ(*data::schema::schema_matches(db, StoreKind::Project), true);
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM chapter_cache"), 1);
}

TEST(SchemaCorrection, AnExtraIndexAloneStartsNoCorrectionButATriggerDoes) {
  store_test::TempDir dir;
  const auto path = dir / "diagnostics.sqlite";
  // Takes the current script and adds one index, so at the first open the extra index is the only
  // difference.
  make_store(path, std::string(data::schema_text_for_store(StoreKind::Diagnostics)) +
                       "CREATE INDEX idx_extra ON model_daily_stats(model_id);");
  {
    auto store = open_store_file(path, StoreKind::Diagnostics, false);
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(store->outcome.corrected);
    EXPECT_EQ(integer_of(store->connection, "SELECT count(*) FROM sqlite_schema WHERE name = 'idx_extra'"), 1);
    // Now a trigger and a view join the index, and either is a reason for a correction. The index,
    // tolerated until then, is dropped along with them.
    run(store->connection,
        "CREATE TRIGGER stamp AFTER INSERT ON model_daily_stats BEGIN SELECT 1; END;"
        "CREATE VIEW recent AS SELECT day FROM model_daily_stats");
  }
  auto store = open_store_file(path, StoreKind::Diagnostics, false);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->outcome.corrected);
  EXPECT_EQ(integer_of(store->connection, "SELECT count(*) FROM sqlite_schema WHERE name IN ('stamp', 'recent', 'idx_extra')"), 0);
}

TEST(SchemaCorrection, AFailedCorrectionLeavesTheStoreByteIdentical) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  {
    Connection db = raw_connection(path);
    run(db, std::string(data::schema_text_for_store(StoreKind::Project)));
    run(db, kOldChapterCache);
    run(db, "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('keep me')");
    // The second row is the obstacle: its 40000 byte value exceeds the 20000 byte limit set on the
    // connection below. The first row is small and could be copied.
    run(db, "INSERT INTO chapter_cache(id, filename, title, sort_order, file_mtime, content_hash, created_at, "
            "updated_at, body_excerpt) VALUES ('a', 'chapters/a.md', 'A', 1, 1, 'h', 1, 1, 'short'), "
            "('b', 'chapters/b.md', 'B', 2, 1, 'h', 1, 1, zeroblob(40000))");
  }
  // Undoing a failed correction works differently with a rollback journal and with a write-ahead
  // log, so both are tried. The second round can use the same file because the first one must have
  // left it unchanged.
  for (const char* journal_mode : {"DELETE", "WAL"}) {
    {
      Connection db = raw_connection(path);
      // The mode is set on a connection that closes at the end of the block, so the bytes taken
      // next already include this change.
      run(db, std::string("PRAGMA journal_mode = ") + journal_mode);
    }
    const std::string before = store_test::read_bytes(path);
    {
      auto connection = data::database::check_project_database_file(path, false);
      ASSERT_TRUE(connection.has_value());
      // Rows this large cannot be read back on this connection: the copy step fails after
      // the tables were moved and the script ran.
      sqlite3_limit(connection->get(), SQLITE_LIMIT_LENGTH, 20000);
      auto outcome = data::schema::open_store(*connection, StoreKind::Project);
      ASSERT_FALSE(outcome.has_value()) << journal_mode;
      EXPECT_EQ(outcome.error().error_code, "local_data_sqlite_failed");
      ASSERT_TRUE(outcome.error().details.has_value());
      // The SQLite code is passed on in the details, which shows that the correction failed for
      // the intended reason and not for another one.
      EXPECT_EQ(outcome.error().details->get("sqliteCode")->as_i64(), SQLITE_TOOBIG);
      EXPECT_EQ(integer_of(*connection, "PRAGMA foreign_keys"), 0);  // as it was before
      int legacy = -1;
      sqlite3_db_config(connection->get(), SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, -1, &legacy);
      EXPECT_EQ(legacy, 0);
      // An open transaction would keep the store locked and its changes undecided, so the failure
      // path has to end it.
      EXPECT_FALSE(connection->in_transaction());
    }
    EXPECT_EQ(store_test::read_bytes(path), before) << journal_mode;
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
    // Dropping the notes table calls for a copy, but since the correction did not take place, no
    // copy may stay behind either.
    EXPECT_TRUE(store_test::entries_with_prefix(dir.path(), "novel.sqlite.corrupt-").empty());
  }
  Connection db = raw_connection(path);
  EXPECT_EQ(text_of(db, "SELECT body FROM notes"), "keep me");
}

TEST(SchemaCorrection, AFailedCopyLeavesNeitherACopyNorAChange) {
  store_test::TempDir dir;
  const auto path = dir / "novel.sqlite";
  {
    Connection db = raw_connection(path);
    run(db, std::string(data::schema_text_for_store(StoreKind::Project)));
    // Dropping this table loses data, so a copy is taken first.
    run(db, "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('keep me')");
    run(db, "PRAGMA journal_mode = WAL");
  }
  const std::string before = store_test::read_bytes(path);
  // The store has to be clearly larger than the cap of 40000 bytes set below, or the copy could be
  // written and nothing would fail.
  ASSERT_GT(before.size(), 100000u);
  {
    auto connection = data::database::check_project_database_file(path, false);
    ASSERT_TRUE(connection.has_value());
    // Open the write-ahead log index now, then cap the size of any file this process writes:
    // the copy of the store cannot be written, nothing else needs to grow.
    EXPECT_GT(integer_of(*connection, "SELECT count(*) FROM sqlite_schema"), 0);
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a write exceeds the limit. Ignored, it lets the
    // write fail with an error that SQLite can report.
    auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    capped.rlim_cur = 40000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    auto outcome = data::schema::open_store(*connection, StoreKind::Project);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the handler apply to the whole process, so both are put back before the first
    // assertion on the outcome: a failed ASSERT would leave the function and skip the rest.
    std::signal(SIGXFSZ, previous_handler);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().error_code, "local_data_sqlite_failed");
    EXPECT_EQ(integer_of(*connection, "PRAGMA foreign_keys"), 0);
    // The same connection must still be usable after the failure and see the table that was about
    // to be dropped.
    EXPECT_EQ(integer_of(*connection, "SELECT count(*) FROM notes"), 1);
  }
  EXPECT_EQ(store_test::read_bytes(path), before);
  EXPECT_TRUE(store_test::entries_with_prefix(dir.path(), "novel.sqlite.corrupt-").empty());
}

TEST(SchemaCorrection, AStoreLockedByAnotherWriterFailsWithoutChange) {
  store_test::TempDir dir;
  const auto path = dir / "models.sqlite";
  make_store(path, "CREATE TABLE leftovers(a); INSERT INTO leftovers VALUES (1);");
  const std::string before = store_test::read_bytes(path);
  Connection writer = raw_connection(path);
  // Takes the write lock and holds it until the rollback, while readers can still get in. The open
  // therefore gets far enough to see that a correction is needed and fails when it tries to write.
  run(writer, "BEGIN IMMEDIATE");
  auto connection = data::database::check_project_database_file(path, false);
  ASSERT_TRUE(connection.has_value());
  // A wait of 50 milliseconds keeps the test short; the lock is not released until the open has
  // given up.
  ASSERT_TRUE(connection->set_busy_timeout(50));
  auto outcome = data::schema::open_store(*connection, StoreKind::Models);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().error_code, "local_data_sqlite_failed");
  ASSERT_TRUE(outcome.error().details.has_value());
  // The low byte of an extended SQLite code is the primary code. SQLITE_BUSY_SNAPSHOT, for
  // example, is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
  EXPECT_EQ(*outcome.error().details->get("sqliteCode")->as_i64() & 0xff, SQLITE_BUSY);
  run(writer, "ROLLBACK");
  EXPECT_EQ(store_test::read_bytes(path), before);
  EXPECT_TRUE(store_test::entries_with_prefix(dir.path(), "models.sqlite.corrupt-").empty());
}

TEST(SchemaCorrection, TableColumnsEvaluateDefaults) {
  Connection db = raw_connection(":memory:");
  // The columns cover a number, a text, an expression in parentheses, no default at all, a column
  // without a type, and an explicit DEFAULT NULL.
  run(db, "CREATE TABLE t(a INTEGER NOT NULL DEFAULT 0, b TEXT DEFAULT '[]', c REAL DEFAULT (1.5 * 2), d BLOB, "
          "e PRIMARY KEY, f DEFAULT NULL)");
  auto columns = data::schema::table_columns(db, "t");
  ASSERT_TRUE(columns.has_value());
  ASSERT_EQ(columns->size(), 6u);
  EXPECT_EQ((*columns)[0].default_value, SqlValue(std::int64_t{0}));
  EXPECT_TRUE((*columns)[0].not_null);
  EXPECT_EQ((*columns)[1].default_value, SqlValue(std::string("[]")));
  // The default is the value of the expression, 1.5 * 2 = 3.0, and not its text. Such a value can
  // be put in place of one that does not fit.
  EXPECT_EQ((*columns)[2].default_value, SqlValue(3.0));
  // A column without a default has no value here, while DEFAULT NULL in the last column gives an
  // SQL null. The two must stay distinct.
  EXPECT_FALSE((*columns)[3].default_value.has_value());
  EXPECT_EQ((*columns)[3].declared_type, "BLOB");
  EXPECT_TRUE((*columns)[4].primary_key);
  EXPECT_EQ((*columns)[4].declared_type, "");
  EXPECT_EQ((*columns)[5].default_value, SqlValue(SqlNull{}));
}

}  // namespace
