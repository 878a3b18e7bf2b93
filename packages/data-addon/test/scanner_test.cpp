// The project scanner through the whole request path and through its module entry points:
// full scans of small fixture projects, the dispatcher's undo on injected failures, the
// staged search index rebuild, coverage, and the scanner's request records.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/cancel.h"
#include "command/execute.h"
#include "family_requests.h"
#include "file_mutation/times.h"
#include "manifest/manifest_load.h"
#include "modules.h"
#include "scanner/projection_purge.h"
#include "scanner/scanner.h"
#include "scanner/store.h"
#include "scanner/sync.h"
#include "store/database.h"
#include "store/schema.h"
#include "session/project_context.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using test::parse_json;
using test::TestTmpDir;

// An empty id leaves out the whole front matter block, so doc("", "No id", "text") starts straight
// at "# No id". Tests use that form to make a document the scan reports as missing_id.
std::string doc(std::string_view id, std::string_view title, std::string_view body) {
  std::string out;
  if (!id.empty()) out += "---\nid: " + std::string(id) + "\n---\n";
  out += "# " + std::string(title) + "\n\n" + std::string(body) + "\n";
  return out;
}

// Gives each test its own temporary project folder, database and session. Tests drive the scanner
// either through JSON requests with scanner() and scan(), or by calling entry points on context(),
// and then compare rows() and files on disk.
class ScannerTest : public ::testing::Test {
 protected:
  // The open request has createIfMissing set because the temporary folder starts without a
  // database. The assertion on its reply matters to the helpers below: context() relies on the
  // project context that this request leaves in the session state.
  void SetUp() override {
    install_modules();
    scope_ = test::project_scope(tmp_ / "novel.sqlite");
    json::Value opened = parse_json(execute_with_retry(
        session_.state(), R"({"scope":)" + scope_ + R"(,"command":{"operation":"open","createIfMissing":true}})",
        std::nullopt));
    ASSERT_EQ(opened.dump(), R"({"ok":true,"value":null})");
  }
  // The hooks are installed through free functions that take no session or context, so they
  // outlast the fixture. Clearing them here also covers a test that returned early from a failed
  // ASSERT; otherwise its injected failure would act on the next test.
  void TearDown() override {
    scanner::testing::set_dispatcher_hooks({});
    scanner::testing::set_rebuild_step_hook({});
  }

  std::string root() const { return tmp_.path(); }
  // Parent folders are made first, so a test can name a nested path such as "chapters/Volume 1/01
  // Start.md" without preparing it. Tests also call this on an existing path to stand for a user's
  // edit, which the scanner knows nothing of until the next request.
  void write(const std::string& rel, std::string_view text) {
    fs::create_directories(fs::path(tmp_ / rel).parent_path());
    test::write_text(tmp_ / rel, text);
  }
  // The action is spliced in as raw JSON, so the caller must pass a complete object. The locale is
  // placed between quotes without escaping and must therefore be plain text. The four closing
  // braces end input, action, command and the request.
  json::Value scanner(std::string_view action, std::string_view locale = "en") {
    std::string text = R"({"scope":)" + scope_ +
                       R"(,"command":{"operation":"source","action":{"operation":"scanner","input":{"locale":")" +
                       std::string(locale) + R"(","action":)" + std::string(action) + "}}}}";
    return parse_json(execute_with_retry(session_.state(), text, std::nullopt));
  }
  // Takes the section list as JSON array text, such as ["chapters"], not as a bare name. The three
  // closing braces end job, input and the scanner action; scanner() then adds the envelope around
  // it.
  json::Value scan(std::string_view sections) {
    return scanner(R"({"operation":"indexJob","input":{"job":{"operation":"full_scan","sections":)" +
                   std::string(sections) + "}}}");
  }
  // A test opens a single project, so the first context in the map is the right one. The map must
  // not be empty here, which SetUp's checked open request takes care of.
  ProjectContext& context() { return *session_.state().project_contexts.begin()->second; }
  // Rows of a query, each row its columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    // A statement that cannot be prepared marks the test as failed and gives an empty list. The
    // EXPECT is needed because several tests expect no rows, and a mistyped query would otherwise
    // satisfy them.
    auto st = context().connection.prepare(sql);
    EXPECT_TRUE(st) << sql;
    std::vector<std::string> out;
    while (st && *st->step()) {
      std::string line;
      for (int i = 0; i < st->column_count(); ++i) {
        // The text form is made for comparing, not for reading back: a double goes through
        // std::to_string and gets six decimals, so 1.0 becomes "1.000000", and a value that is
        // neither text, integer nor double is written as NULL.
        SqlValue v = st->column_value(i);
        if (i) line += "|";
        if (auto* s = std::get_if<std::string>(&v)) line += *s;
        else if (auto* n = std::get_if<int64_t>(&v)) line += std::to_string(*n);
        else if (auto* d = std::get_if<double>(&v)) line += std::to_string(*d);
        else line += "NULL";
      }
      out.push_back(line);
    }
    return out;
  }
  // The database's derived rows and the project's files, to compare before and after.
  std::string snapshot() {
    // The result joins database rows and file contents in one string, so a single comparison shows
    // whether a failed action left either of them changed. The queries have a fixed ORDER BY for
    // the same reason the files are sorted, and the index rowids are included, so a row removed
    // and put back under another rowid counts as a change.
    std::string out;
    for (const char* q : {"SELECT id,filename,sort_order FROM chapter_cache ORDER BY id",
                          "SELECT * FROM mentions ORDER BY 1,2,3,4",
                          "SELECT rowid,section,doc_id,relative_path FROM search_index_fts ORDER BY rowid"})
      for (const std::string& r : rows(q)) out += r + "\n";
    // By path: the order of a folder's listing changes when a file is replaced on some file
    // systems (tmpfs), and the same files must give the same snapshot.
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), tmp_.path()).string();
      // The database files are left out because their bytes may change while the rows stay equal;
      // their content is covered by the queries above. The prefix test on novel.sqlite also takes
      // in side files such as novel.sqlite-wal, and the one on .fablewick takes in what lies below
      // that folder.
      if (rel.starts_with(".fablewick") || rel.starts_with("novel.sqlite")) continue;
      // Folders get an entry too, so one created or left behind shows up. The "=" keeps an empty
      // file apart from a folder of the same name: file "a" gives "a=" and folder "a" gives just
      // "a".
      std::string& entry = files[rel];
      if (it->is_regular_file()) {
        std::ifstream in(it->path());
        entry = "=" + std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    for (const auto& [rel, entry] : files) out += rel + entry + "\n";
    return out;
  }

  // Members are destroyed in reverse order of declaration, so the session with its open database
  // connection goes before the temporary folder that holds the database. Keep tmp_ declared first.
  TestTmpDir tmp_;
  test::FamilySession session_;
  std::string scope_;
};

// Follows one project through three scans: a first scan with damaged and conflicting files, a scan
// after another file claims a cached id, and a scan after a document loses its id and a mention's
// target is deleted. Each stage depends on the cache rows the previous one left.
TEST_F(ScannerTest, FullScanWritesCachesIndexAndMentions) {
  write("chapters/Volume 1/01 Start.md",
        "---\nid: c1\nanchorBeatId: b7\n---\n# Start\n\nA <span data-mention-section=\"characters\" "
        "data-mention-id=\"k1\">Kim</span> and <span data-mention-section=\"characters\" "
        "data-mention-id=\"k1\">Kim</span> meet <span data-mention-section=\"settings\" data-mention-id=\"x\">x</span>.\n");
  // Three files that must not get a cache row, each for its own reason: no id, the id c1 already
  // held by a file earlier in the listing, and front matter that does not parse. The first two
  // come back as identity issues; bad.md appears in neither the issues nor the warnings checked
  // below.
  write("chapters/Volume 1/02 Gone.md", doc("", "No id", "text"));
  write("chapters/z.md", doc("c1", "Copy", "same id as the first"));
  write("chapters/bad.md", "---\nid: [unclosed\n---\n# Broken\n");
  write("characters/kim.md", "---\nid: k1\navatar: kim.png\n---\n# Kim\n\nA person.\n");
  // "chapters" is asked for twice, yet the reply has two section reports. The repeat is dropped
  // and the order of first mention is kept, so chapters is report 0 and characters is report 1.
  json::Value reply = scan(R"(["chapters","characters","chapters"])");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& value = *reply.get("value");
  EXPECT_EQ(value.get("operation")->dump(), R"("full_scan")");
  EXPECT_EQ(value.get("warnings")->dump(), "[]");
  const json::Array& sections = *value.get("result")->get("sections")->as_array();
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].get("entryCount")->dump(), "1");
  EXPECT_EQ(sections[0].get("identityIssues")->dump(),
            R"([{"relativePath":"chapters/Volume 1/02 Gone.md","reason":"missing_id","previousId":null},)"
            R"({"relativePath":"chapters/z.md","reason":"duplicate_id","previousId":null}])");
  EXPECT_EQ(sections[1].get("section")->dump(), R"("characters")");

  // The excerpt is the rendered text: the heading and the span tags are gone while their inner
  // words stay. The volume name comes from the folder, and the title from the heading.
  EXPECT_EQ(rows("SELECT id,filename,title,sort_order,volume_name,body_excerpt,anchor_beat_id FROM chapter_cache"),
            std::vector<std::string>{"c1|chapters/Volume 1/01 Start.md|Start|0|Volume 1|A Kim and Kim meet x.|b7"});
  EXPECT_EQ(rows("SELECT id,avatar FROM character_cache"), std::vector<std::string>{"k1|kim.png"});
  // Two spans naming k1 become one row with a count of 2. The span that points to the "settings"
  // section leaves no row.
  EXPECT_EQ(rows("SELECT * FROM mentions"), std::vector<std::string>{"chapters|c1|characters|k1|2"});
  auto indexed = rows("SELECT section,doc_id,relative_path,title,metadata FROM search_index_fts ORDER BY rowid");
  // One chapter and one character make two index rows. The index names the section "chapter" where
  // the cache and the requests say "chapters", so a query on the index must use the singular form.
  ASSERT_EQ(indexed.size(), 2u);
  EXPECT_TRUE(indexed[0].starts_with("chapter|c1|chapters/Volume 1/01 Start.md|Start|{\"projectionVersion\":2.0,"))
      << indexed[0];
  EXPECT_EQ(rows("SELECT count(*) FROM search_index_fts WHERE search_index_fts MATCH 'meet'"),
            std::vector<std::string>{"1"});

  // The cached holder keeps its id wherever it comes in the listing; the earlier file that
  // carried the same id is reported and loses its rows.
  write("chapters/Volume 1/00 Intruder.md", doc("c1", "Intruder", "takes the id first in listing order"));
  write("chapters/Volume 1/02 Gone.md", doc("", "No id", "still none"));
  // The user placed the intruder first; a new file would otherwise come last.
  write("chapters/.chapters.yaml",
        R"({"items":[{"volume":"Volume 1","items":[{"file":"00 Intruder.md"},{"file":"01 Start.md"},)"
        R"({"file":"02 Gone.md"}]},{"file":"bad.md"},{"file":"z.md"}]})");
  reply = scan(R"(["chapters"])");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  EXPECT_EQ(reply.get("value")->get("result")->get("sections")->as_array()->at(0).get("identityIssues")->dump(),
            R"([{"relativePath":"chapters/Volume 1/00 Intruder.md","reason":"duplicate_id","previousId":null},)"
            R"({"relativePath":"chapters/Volume 1/02 Gone.md","reason":"missing_id","previousId":null},)"
            R"({"relativePath":"chapters/z.md","reason":"duplicate_id","previousId":null}])");
  // The intruder has no row but still takes its place in the manifest, so c1 gets sort_order 1 and
  // not 0. Sort orders are positions in the listing and can have gaps between the cached rows.
  EXPECT_EQ(rows("SELECT id,filename,sort_order FROM chapter_cache"),
            std::vector<std::string>{"c1|chapters/Volume 1/01 Start.md|1"});
  EXPECT_EQ(rows("SELECT doc_id,relative_path FROM search_index_fts WHERE section='chapter'"),
            std::vector<std::string>{"c1|chapters/Volume 1/01 Start.md"});
  EXPECT_EQ(rows("SELECT count(*) FROM mentions"), std::vector<std::string>{"1"});

  // A cached document that loses its id keeps its mentions (previousId names it) until its
  // identity is settled; a deleted target's mentions go with the target section's scan.
  write("chapters/Volume 1/01 Start.md", doc("", "Start", "no id any more"));
  // The intruder now has an id of its own, which settles the duplicate. The file that held c1 has
  // none, so at this point no file on disk carries c1 and the cached row is the one record of who
  // had it.
  write("chapters/Volume 1/00 Intruder.md", doc("i1", "Intruder", "own id now"));
  write("characters/lee.md", "---\nid: k2\n---\n# Lee\n\n<span data-mention-section=\"chapters\" "
                             "data-mention-id=\"c1\">Start</span>\n");
  fs::remove(tmp_ / "characters/kim.md");
  // Characters is scanned before chapters here, so the chapters report is at index 1. The scan of
  // characters finds k1 deleted and drops c1's mention of it, while the new mention of c1 by k2
  // must survive the chapters scan that follows.
  reply = scan(R"(["characters","chapters"])");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  EXPECT_EQ(reply.get("value")->get("result")->get("sections")->as_array()->at(1).get("identityIssues")->as_array()->at(0).dump(),
            R"({"relativePath":"chapters/Volume 1/01 Start.md","reason":"missing_id","previousId":"c1"})");
  EXPECT_EQ(rows("SELECT * FROM mentions"), std::vector<std::string>{"characters|k2|chapters|c1|1"});
}

// The cache takes the order the user gave the section in its manifest, never the byte order
// of file names (chapter 10 after chapter 9); a new file is recorded at the manifest's end by
// the scan; documents kept under "_assets" are no chapters; a reorder of the manifest reaches
// the rows through the next reconcile.
TEST_F(ScannerTest, CacheFollowsTheSectionManifest) {
  // Builds manifest text from chapter numbers: {1,2} gives {"items":[{"file":"Chapter
  // 1.md"},{"file":"Chapter 2.md"}]}. The comma is put before an item once something precedes it,
  // so an empty list still gives valid JSON.
  auto manifest_of = [](const std::vector<int>& order) {
    std::string items;
    for (int n : order) items += std::string(items.empty() ? "" : ",") + R"({"file":"Chapter )" + std::to_string(n) + R"(.md"})";
    return R"({"items":[)" + items + "]}";
  };
  std::vector<int> order;
  // Twelve chapters are needed for the check to mean anything: in byte order "Chapter 10.md" comes
  // before "Chapter 2.md", so a cache sorted by file name would give c1, c10, c11, c12, c2 and
  // fail the comparison.
  for (int n = 1; n <= 12; ++n) {
    write("chapters/Chapter " + std::to_string(n) + ".md", doc("c" + std::to_string(n), "Chapter " + std::to_string(n), "text"));
    order.push_back(n);
  }
  write("chapters/.chapters.yaml", manifest_of(order));
  write("chapters/_assets/notes.md", doc("asset", "Notes", "kept beside the chapters"));
  write("chapters/new.md", doc("n1", "New", "not in the manifest yet"));
  json::Value reply = scan(R"(["chapters"])");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  auto ids_in_order = [&] { return rows("SELECT id FROM chapter_cache ORDER BY sort_order"); };
  std::vector<std::string> expected;
  for (int n : order) expected.push_back("c" + std::to_string(n));
  expected.push_back("n1");
  EXPECT_EQ(ids_in_order(), expected);
  EXPECT_EQ(rows("SELECT count(*) FROM search_index_fts WHERE doc_id='asset'"), std::vector<std::string>{"0"});
  // The manifest is read back from disk, since the scan changes the file itself and not just the
  // cache. It must hold 13 entries, the twelve written and new.md at the end; the note below
  // _assets is not added.
  auto stored = manifest::load_section_manifest(root(), "chapters");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->entries.size(), 13u);
  EXPECT_EQ(stored->entries.back().name, "new.md");

  // The user moves the last chapter to the front.
  order.insert(order.begin(), 12);
  // The insert put 12 in front while the old 12 still stood last. Dropping the last element leaves
  // 12, 1, 2, up to 11, so no chapter is named twice in the manifest.
  order.pop_back();
  // This overwrites the manifest and leaves out new.md, which the earlier scan had recorded. The
  // reconcile has to append it again, which is why n1 is still expected last.
  write("chapters/.chapters.yaml", manifest_of(order));
  reply = scanner(R"({"operation":"reconcile","input":{"section":"chapters"}})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  // No document was edited, just the manifest, so comparing the files' contents alone would find
  // nothing to do. A changed order has to count as stale for the rows to be renumbered.
  EXPECT_EQ(reply.get("value")->get("result")->get("scanned")->dump(), "true");
  expected.clear();
  for (int n : order) expected.push_back("c" + std::to_string(n));
  expected.push_back("n1");
  EXPECT_EQ(ids_in_order(), expected);
}

// A chapter whose Markdown nests deeper than the renderer takes is left out and named in the
// section's report; the other documents of the section are scanned.
TEST_F(ScannerTest, ScanReportsAChapterNestedTooDeep) {
  write("chapters/a.md", doc("a1", "A", "alpha"));
  // 1100 quote markers on one line nest 1100 block quotes, one inside the other. The file is tiny,
  // so it is the depth and not the size that makes the scan pass it over.
  std::string deep;
  for (int i = 0; i < 1100; ++i) deep += "> ";
  write("chapters/b.md", doc("b1", "B", deep + "too deep"));
  write("chapters/c.md", doc("c1", "C", "gamma"));
  json::Value reply = scan(R"(["chapters"])");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& report = reply.get("value")->get("result")->get("sections")->as_array()->at(0);
  // The skipped chapter is not counted and does not fail the request: a1 and c1 are cached, and
  // "ok" stays true. A caller learns of the gap through skippedFiles alone.
  EXPECT_EQ(report.get("entryCount")->dump(), "2");
  // get() returns a null pointer for a field that is not there, so this must be an ASSERT: the
  // next check dereferences the same field.
  ASSERT_NE(report.get("skippedFiles"), nullptr) << report.dump();
  EXPECT_EQ(report.get("skippedFiles")->dump(),
            R"([{"relativePath":"chapters/b.md","errorCode":"document_nesting_too_deep"}])");
  EXPECT_EQ(rows("SELECT id FROM chapter_cache ORDER BY sort_order"), (std::vector<std::string>{"a1", "c1"}));
  // The post-write freshness check passes it over the same way.
  write("chapters/b.md", doc("b1", "B", deep + "edited, still too deep"));
  // The edit makes the section stale, so the reconcile has to look at b.md again and meet the same
  // refusal. It must still answer ok, or one such chapter would make the check fail after each
  // write.
  reply = scanner(R"({"operation":"reconcile","input":{"section":"chapters"}})");
  EXPECT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
}

// Bodies the renderer refuses for their cost are left out and named the same way.
TEST_F(ScannerTest, ScanReportsChaptersTheRendererRefusesForTheirCost) {
  write("chapters/a.md", doc("a1", "A", "alpha"));
  // One million quote characters in a single body trip the limit on text size. The file still has
  // a valid id and title, so nothing but the body stands between it and a cache row.
  write("chapters/b.md", doc("b1", "B", std::string(1'000'000, '"')));
  // Builds one paragraph tag with 1100 attributes named a0 to a1099. The names differ, so none of
  // them can be merged with another as a repeat before they are counted.
  std::string attributes = "<p";
  for (int i = 0; i < 1100; ++i) attributes += " a" + std::to_string(i) + "=\"x\"";
  write("chapters/c.md", doc("c1", "C", attributes + ">many</p>"));
  json::Value reply = scan(R"(["chapters"])");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& report = reply.get("value")->get("result")->get("sections")->as_array()->at(0);
  EXPECT_EQ(report.get("entryCount")->dump(), "1");
  ASSERT_NE(report.get("skippedFiles"), nullptr) << report.dump();
  // Each skipped file carries its own code, and the list follows the section's order, b.md before
  // c.md. The code tells which limit was hit, so it must not be folded into one general error.
  EXPECT_EQ(report.get("skippedFiles")->dump(),
            R"([{"relativePath":"chapters/b.md","errorCode":"document_text_too_large"},)"
            R"({"relativePath":"chapters/c.md","errorCode":"document_attributes_too_many"}])");
  EXPECT_EQ(rows("SELECT id FROM chapter_cache ORDER BY sort_order"), (std::vector<std::string>{"a1"}));
}

// syncTimes drops the entry of a document that is gone once a scan brought the cache in line
// with the section's listing.
TEST_F(ScannerTest, SyncTimesAfterAScanDropsEntriesOfDeletedDocuments) {
  write("chapters/a.md", doc("a1", "A", "alpha"));
  write("chapters/b.md", doc("b1", "B", "beta"));
  ASSERT_EQ(scan(R"(["chapters"])").get("ok")->dump(), "true");
  // Goes through the fileMutation family and not the scanner, so it needs its own envelope with
  // one more level of nesting than scanner() builds: five braces close it.
  auto sync_times = [&] {
    std::string text = R"({"scope":)" + scope_ +
                       R"(,"command":{"operation":"source","action":{"operation":"fileMutation","input":)"
                       R"({"operation":"syncTimes","input":{"sections":["chapters"],"locale":"en"}}}}})";
    return parse_json(execute_with_retry(session_.state(), text, std::nullopt));
  };
  // Reads the ids from the stored .documents.json and not from the cache, so the checks below see
  // what syncTimes wrote to disk.
  auto stored_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : file_mutation::parse_times(test::read_text(tmp_ / "chapters/.documents.json")))
      ids.push_back(id);
    return ids;
  };
  ASSERT_EQ(sync_times().get("ok")->dump(), "true");
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"a1", "b1"}));
  fs::remove(tmp_ / "chapters/b.md");
  // The scan between the deletion and the second syncTimes removes b1 from the cache. Without it
  // the cache would still list b1, and the entry's removal would not be tested under the condition
  // it depends on.
  ASSERT_EQ(scan(R"(["chapters"])").get("ok")->dump(), "true");
  json::Value synced = sync_times();
  ASSERT_EQ(synced.get("ok")->dump(), "true") << synced.dump();
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"a1"});
}

// Covers the read actions first and the ones that change rows after that, since the coverage and
// lookup checks at the end depend on what the earlier steps did to the two sections.
TEST_F(ScannerTest, ListGetLookupRemoveAndCoverage) {
  write("chapters/a.md", doc("a1", "A", "alpha"));
  // The section is called "scene" but its files live in the folder "scenes". Requests take the
  // section name, while stored paths start with the folder.
  write("scenes/s.md", "---\nid: s1\nsize: 12\nrelationships: [{id: a}]\n---\n# S\n\nscene\n");
  ASSERT_EQ(scan(R"(["chapters","scene"])").get("ok")->dump(), "true");
  json::Value list = scanner(R"({"operation":"list","input":{"section":"scene"}})");
  const json::Value& row = list.get("value")->as_array()->at(0);
  EXPECT_EQ(row.get("size")->dump(), "12");
  // Relationships are cached as JSON text in one column, so the reply holds a string and not an
  // array. That is why the dump shows escaped quotes, and a reader has to parse the value a second
  // time.
  EXPECT_EQ(row.get("relationships")->dump(), R"("[{\"id\":\"a\"}]")");
  // A null pointer means that the field is absent, which differs from a field holding null. Scene
  // rows have no excerpt column, so the key must not appear at all.
  EXPECT_EQ(row.get("body_excerpt"), nullptr);
  // An unknown id in a known section is a normal answer, ok with a null value. A section without a
  // cache table is an error, as the next check shows, so callers can tell the two apart.
  EXPECT_EQ(scanner(R"({"operation":"get","input":{"section":"chapters","id":"zz"}})").dump(),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(scanner(R"({"operation":"list","input":{"section":"settings"}})").get("errorCode")->dump(),
            R"("invalid_project_section")");
  // The repeated "scene" is dropped and the answer keeps the order of first mention, scene and
  // then chapters.
  EXPECT_EQ(scanner(R"({"operation":"coverage","input":{"sections":["scene","chapters","scene"]}})").dump(),
            R"({"ok":true,"value":{"scene":true,"chapters":true}})");
  // Coverage reads its section names with a different parser from list, so an unknown name answers
  // local_data_invalid_json here and invalid_project_section there.
  EXPECT_EQ(scanner(R"({"operation":"coverage","input":{"sections":["drafts"]}})").get("errorCode")->dump(),
            R"("local_data_invalid_json")");

  // A stale index row makes its section uncovered.
  ASSERT_TRUE(set_query_only(context(), false));
  // Coverage compares the hash in the index with the one in the cache. Changing a single index row
  // leaves the cache and the file alone, so chapters turns false and scene, whose rows still
  // agree, stays true.
  ASSERT_TRUE(context().connection.exec("UPDATE search_index_fts SET source_hash='x' WHERE doc_id='a1'"));
  EXPECT_EQ(scanner(R"({"operation":"coverage","input":{"sections":["chapters","scene"]}})").dump(),
            R"({"ok":true,"value":{"chapters":false,"scene":true}})");

  EXPECT_EQ(scanner(R"({"operation":"remove","input":{"section":"chapters","relativePath":"chapters/a.md"}})").dump(),
            R"({"ok":true,"value":null})");
  EXPECT_TRUE(rows("SELECT id FROM chapter_cache").empty());
  EXPECT_EQ(rows("SELECT count(*) FROM search_index_fts WHERE section='chapter'"), std::vector<std::string>{"0"});
  // The result has two layers: the outer one fails when the query fails, the inner one is empty
  // when no row has that path. The outer layer is asserted first, then "none" stands in for an
  // empty inner one. The scene row also shows that removing a chapter left the other section
  // alone.
  auto id = scanner::find_cached_id(context().connection, "scene", "scenes/s.md");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->value_or("none"), "s1");
}

// An index table that is missing must be told apart from other database errors, because coverage
// answers "not covered" for the first and has to pass on the rest.
TEST_F(ScannerTest, MissingIndexTableIsRecognisedFromSqliteOwnMessage) {
  write("chapters/a.md", doc("a1", "A", "alpha"));
  ASSERT_EQ(scan(R"(["chapters"])").get("ok")->dump(), "true");
  // The message of the linked SQLite for a table that does not exist.
  auto gone = context().connection.prepare("SELECT section FROM search_index_gone");
  // SQLite resolves table names while it prepares a statement, so the error is there before any
  // step. The name search_index_gone shows that the test for the index does not insist on
  // search_index_fts, while chapter_gone below must not be taken for it.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(scanner::is_missing_index_table(sqlite::to_data_error(gone.error())));
  auto other = context().connection.prepare("SELECT * FROM chapter_gone");
  ASSERT_FALSE(other);
  EXPECT_FALSE(scanner::is_missing_index_table(sqlite::to_data_error(other.error())));

  ASSERT_TRUE(context().connection.exec("DROP TABLE search_index_fts"));
  // With the table gone the call succeeds and answers false for both sections. If it failed
  // instead, a caller could not use the answer to decide that a rebuild is needed.
  auto coverage = scanner::search_index_coverage(context().connection, {"chapters", "scene"});
  ASSERT_TRUE(coverage) << coverage.error().to_value().dump();
  EXPECT_EQ(coverage->dump(), R"({"chapters":false,"scene":false})");
}

// The section's yes/no agrees with the full coverage report (no missing, stale or orphan
// rows, as many index rows as cache rows) whatever is wrong with the index rows.
TEST_F(ScannerTest, CoverageAnswerAgreesWithTheFullReport) {
  write("chapters/a.md", doc("a1", "A", "alpha"));
  write("chapters/b.md", doc("b1", "B", "beta"));
  ASSERT_EQ(scan(R"(["chapters"])").get("ok")->dump(), "true");
  ASSERT_TRUE(set_query_only(context(), false));
  // Inserts a second row for a1 under a new rowid. An FTS table has no unique key on doc_id, so
  // the database itself does not prevent such duplicates and coverage has to notice them.
  const std::string copy_a1 =
      "INSERT INTO search_index_fts(section,doc_id,relative_path,source_hash,title,body,metadata) "
      "SELECT section,doc_id,relative_path,source_hash,title,body,metadata FROM search_index_fts WHERE doc_id='a1'";
  // The statements in change run in order against the rows as scanned, and covered is the answer
  // expected from both the short check and the full report.
  struct Case {
    const char* name;
    std::vector<std::string> change;
    bool covered;
  };
  // In "row twice, other deleted" the index holds 3 - 1 = 2 rows for 2 cached documents, so a
  // check by count alone would pass. The version has to be a number: integer 2 equals the expected
  // 2.0, but the text "2.0" does not. Rows of another section must not influence the answer, as
  // the last case shows.
  const std::vector<Case> cases = {
      {"as scanned", {}, true},
      {"other hash", {"UPDATE search_index_fts SET source_hash='x' WHERE doc_id='a1'"}, false},
      {"no metadata", {"UPDATE search_index_fts SET metadata=NULL WHERE doc_id='a1'"}, false},
      {"metadata not json", {"UPDATE search_index_fts SET metadata='{' WHERE doc_id='a1'"}, false},
      {"version as text", {R"(UPDATE search_index_fts SET metadata='{"projectionVersion":"2.0"}' WHERE doc_id='a1')"},
       false},
      {"version 1", {R"(UPDATE search_index_fts SET metadata='{"projectionVersion":1}' WHERE doc_id='a1')"}, false},
      {"version as integer 2", {R"(UPDATE search_index_fts SET metadata='{"projectionVersion":2}')"}, true},
      {"other path", {"UPDATE search_index_fts SET relative_path='chapters/z.md' WHERE doc_id='a1'"}, false},
      {"other id", {"UPDATE search_index_fts SET doc_id='zz' WHERE doc_id='a1'"}, false},
      {"row deleted", {"DELETE FROM search_index_fts WHERE doc_id='a1'"}, false},
      {"row twice", {copy_a1}, false},
      {"row twice, other deleted", {copy_a1, "DELETE FROM search_index_fts WHERE doc_id='b1'"}, false},
      {"stale copy after the fresh row", {copy_a1, "UPDATE search_index_fts SET source_hash='x' WHERE rowid=(SELECT "
                                                   "max(rowid) FROM search_index_fts)"},
       false},
      {"row of another section", {"UPDATE search_index_fts SET section='scene' WHERE doc_id='a1'"}, false},
      {"extra row elsewhere",
       {"INSERT INTO search_index_fts(section,doc_id,relative_path,source_hash,title,body,metadata) "
        "VALUES ('scene','s9','scenes/s9.md','h','t','b',NULL)"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint lets each case start from the same scanned rows without a new scan, so the
    // order of the cases does not matter.
    ASSERT_TRUE(context().connection.exec("SAVEPOINT tamper"));
    for (const std::string& sql : c.change) ASSERT_TRUE(context().connection.exec(sql)) << sql;
    auto coverage = scanner::search_index_coverage(context().connection, {"chapters"});
    ASSERT_TRUE(coverage) << coverage.error().to_value().dump();
    EXPECT_EQ(coverage->dump(), std::string(R"({"chapters":)") + (c.covered ? "true" : "false") + "}");

    auto cached = scanner::load_section_cache(context().connection, "chapters");
    ASSERT_TRUE(cached);
    std::vector<scanner::CoverageRow> expected;
    // The full report is given its expectations from outside, so they are built from the cache:
    // id, path, content hash and projection version 2.0. The short check has to reach the same
    // verdict from the same facts by itself.
    for (const scanner::CacheRow& row : *cached)
      expected.push_back({scanner::IndexSection::Chapter, row.id, row.filename, row.content_hash, 2.0});
    auto report = scanner::fts::index_coverage(context().connection, expected,
                                               std::vector<scanner::IndexSection>{scanner::IndexSection::Chapter});
    ASSERT_TRUE(report);
    // The row count is compared along with the three lists because a copied row still names a
    // cached document at its right path and hash: with 3 index rows for 2 cached documents the
    // count is what differs.
    bool report_covered = report->get("indexedRows")->dump() == std::to_string(cached->size()) &&
                          report->get("missingRows")->dump() == "[]" && report->get("staleRows")->dump() == "[]" &&
                          report->get("orphanRows")->dump() == "[]";
    EXPECT_EQ(report_covered, c.covered) << report->dump();
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE is what ends it.
    // Without the second statement the savepoints would pile up from case to case.
    ASSERT_TRUE(context().connection.exec("ROLLBACK TO tamper; RELEASE tamper"));
  }
}

// Injected failures after the body, at COMMIT and by cancellation leave files and database
// as they were; a failed undo of the files answers its own code with both errors.
TEST_F(ScannerTest, DispatcherUndoesEverythingOnFailure) {
  write("chapters/a.md", doc("a1", "A", "alpha"));
  ASSERT_EQ(scan(R"(["chapters"])").get("ok")->dump(), "true");
  write("chapters/b.md", doc("b1", "B", "beta"));
  // Taken after b.md is written but before it is scanned. The scans below would add b1 to the
  // cache and the index, so an action that is not undone shows up as a difference even without the
  // staged file.
  const std::string before = snapshot();
  // Rewrites a.md through the publication, not directly, so that the dispatcher knows of the
  // change and can take it back. The other hooks call it first, so that there is a file to restore
  // as well as database rows.
  auto stage_file = [this](sqlite::Connection&, publication::Publication* pub) -> Result<void> {
    TRY(pub->write_file(tmp_ / "chapters/a.md", "rewritten", false));
    return {};
  };
  // One flag serves the whole table, and once it is canceled it stays so. The case that cancels it
  // must therefore stay last, or the cases after it would fail with local_data_canceled and not
  // with their own code.
  auto flag = std::make_shared<cancel::CancellationFlag>();
  struct Case {
    const char* name;
    scanner::testing::DispatcherHooks hooks;
    std::string code;
  };
  // The first hook runs after the action's body and the second at the commit. An empty second hook
  // leaves the commit alone, so each case fails at one chosen point and the expected code tells
  // which.
  Case cases[] = {
      {"body error",
       {[&](sqlite::Connection& db, publication::Publication* pub) -> Result<void> {
          TRY(stage_file(db, pub));
          return fail("injected_body_failure");
        },
        {}},
       "injected_body_failure"},
      {"commit failure",
       {stage_file, [](sqlite::Connection&) -> Result<void> { return fail("local_data_sqlite_failed"); }},
       "local_data_sqlite_failed"},
      {"cancel after body",
       {[&](sqlite::Connection& db, publication::Publication* pub) -> Result<void> {
          TRY(stage_file(db, pub));
          // The hook itself returns success, so the failure has to come from a check of the flag
          // made after the body. If the dispatcher looked at it just before starting, this scan
          // would be committed.
          flag->cancel();
          return {};
        },
        {}},
       "local_data_canceled"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    scanner::testing::set_dispatcher_hooks(c.hooks);
    // Makes the flag the current one for this iteration only. It ends with the loop body, so the
    // scan after the loop is not stopped by the flag that the last case canceled.
    cancel::ScopedCurrentCancellation current(flag);
    scanner::Action action = scanner::IndexJobAction{scanner::IndexJob{scanner::FullScanJob{{"chapters"}}}};
    auto result = scanner::execute_scanner_action(context().connection, root(), action, "en");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error_code, c.code);
    // Checked on its own because equal rows are not enough: a transaction left open would show up
    // as a failure in some later request on this connection.
    EXPECT_FALSE(context().connection.in_transaction());
    EXPECT_EQ(snapshot(), before);
  }

  // The staged write cannot be taken back: its backup in the publication is gone.
  scanner::testing::set_dispatcher_hooks({[&](sqlite::Connection& db, publication::Publication* pub) -> Result<void> {
    TRY(stage_file(db, pub));
    // Removes the stored backups but leaves journal.json, so the publication is still recognised
    // as one to undo while the old text of a.md no longer exists. That makes the undo itself fail,
    // on top of the injected error.
    for (const auto& entry : fs::directory_iterator(pub->directory))
      if (entry.path().filename() != "journal.json") fs::remove_all(entry.path());
    return fail("injected_body_failure");
  }, {}});
  scanner::Action action = scanner::IndexJobAction{scanner::IndexJob{scanner::FullScanJob{{"chapters"}}}};
  auto result = scanner::execute_scanner_action(context().connection, root(), action, "en");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_code, "project_file_publication_recovery_failed");
  ASSERT_TRUE(result.error().details);
  // The answer's code names the failed undo, since that leaves the files in doubt, and the error
  // that started it is kept under "operation". Without that part the first cause would be lost.
  EXPECT_EQ(result.error().details->get("operation")->dump(), R"({"errorCode":"injected_body_failure"})");
  EXPECT_NE(result.error().details->get("recovery"), nullptr);
  // The database is rolled back even when the files could not be: b1 has no row, though the scan
  // had read it. The two undos must not depend on each other.
  EXPECT_EQ(rows("SELECT id FROM chapter_cache"), std::vector<std::string>{"a1"});
}

TEST_F(ScannerTest, StagedRebuildStepsAndFinalPass) {
  for (int i = 0; i < 40; ++i) {
    char name[32];
    // The zero padding makes file name order equal number order, so 03.md is the fourth document
    // and falls into the first step of 16.
    std::snprintf(name, sizeof name, "chapters/%02d.md", i);
    write(name, doc("c" + std::to_string(i), "Chapter " + std::to_string(i), "words of chapter"));
  }
  ASSERT_EQ(scan(R"(["chapters"])").get("ok")->dump(), "true");
  // Empties the index but leaves the cache, which is the state a rebuild starts from: the cache
  // says which documents belong in the index, and the rows are made anew from the files.
  ASSERT_TRUE(context().connection.exec("DELETE FROM search_index_fts"));
  // A stray row of a document that is not cached, and a duplicate of a cached one.
  ASSERT_TRUE(context().connection.exec(
      "INSERT INTO search_index_fts(section,doc_id,relative_path,source_hash,title,body) "
      "VALUES('chapter','ghost','chapters/ghost.md','h','G','g')"));

  // Steps as the command runner runs them: 16, 16, 8 documents, then nothing is left.
  ProjectContext& ctx = context();
  // The job's queue comes from the cache rows, so it has 40 entries. The ghost row was put into
  // the index only and is not among them; the steps alone do not deal with it.
  auto job = scanner::list_cache_entries(ctx.connection, std::vector<scanner::IndexSection>{scanner::IndexSection::Chapter});
  ASSERT_TRUE(job);
  // Edited after the scan: it is not prefetched, and its step finds the file changed.
  write("chapters/03.md", doc("c3", "Edited", "changed since the scan"));
  ASSERT_TRUE(scanner::prefetch_rebuild_documents(root(), *job));
  // 39 of the 40: the prefetch leaves out c3 because its file no longer matches the cached record.
  // The document stays in the queue and is decided by its step.
  EXPECT_EQ(job->prefetched.size(), 39u);
  std::vector<size_t> sizes;
  for (;;) {
    // The size of a step is measured by how much processed grows, because the call returns no
    // count but just whether more is left. The third call handles the last 8 and already answers
    // false, so there is no empty fourth step.
    size_t before = job->processed.size();
    auto more = scanner::rebuild_search_section(ctx.connection, root(), *job);
    ASSERT_TRUE(more);
    sizes.push_back(job->processed.size() - before);
    if (!*more) break;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{16, 16, 8}));
  // The changed document counts as skipped, so 39 + 1 covers the 40 processed. Its row has to wait
  // for a scan that brings the cache in line with the file.
  EXPECT_EQ(job->indexed, 39u);
  EXPECT_EQ(job->skipped, 1u);
  // Stepping a finished job again is allowed and answers false, so a caller that asks once too
  // often does no harm.
  EXPECT_FALSE(*scanner::rebuild_search_section(ctx.connection, root(), *job));

  // A failed step gives back what it took: a rebuild never counts rolled-back rows.
  auto second = scanner::list_cache_entries(ctx.connection, std::nullopt);
  ASSERT_TRUE(second);
  scanner::testing::set_rebuild_step_hook([](const scanner::SearchRebuildJob&) -> Result<void> {
    return fail("injected_step_failure");
  });
  size_t queued = second->queue.size();
  auto failed = scanner::rebuild_search_section(ctx.connection, root(), *second);
  ASSERT_FALSE(failed);
  // The queue has its old length and nothing is marked processed, so the same job can be run again
  // and will take the same documents. Were they lost from the queue, the retry would leave them
  // out of the index without an error.
  EXPECT_EQ(second->queue.size(), queued);
  EXPECT_TRUE(second->processed.empty());
  EXPECT_EQ(second->indexed + second->skipped, 0u);
  scanner::testing::set_rebuild_step_hook({});

  // Through execute: the runner prepares, prefetches and steps before the rebuild request
  // finishes; the final pass drops the stray row and picks up the rescanned document.
  ASSERT_EQ(scan(R"(["chapters"])").get("ok")->dump(), "true");
  // Takes away two rows of cached documents, so that the rebuild has to restore something as well
  // as drop the ghost row inserted next.
  ASSERT_TRUE(context().connection.exec("DELETE FROM search_index_fts WHERE doc_id IN ('c1','c2')"));
  ASSERT_TRUE(context().connection.exec(
      "INSERT INTO search_index_fts(section,doc_id,relative_path,source_hash,title,body) "
      "VALUES('chapter','ghost','chapters/ghost.md','h','G','g')"));
  int steps = 0;
  size_t prefetched_at_first_step = 0;
  scanner::testing::set_rebuild_step_hook([&](const scanner::SearchRebuildJob& j) -> Result<void> {
    // Records the prefetched count at the first step. The hook runs when the step has already
    // taken its documents, so 40 - 16 = 24 are left, which also shows that the prefetch came
    // before the first step.
    if (steps++ == 0) prefetched_at_first_step = j.prefetched.size();
    return {};
  });
  json::Value reply = scanner(R"({"operation":"rebuildSearch","input":{"scope":["chapter"]}})");
  EXPECT_EQ(reply.dump(), R"({"ok":true,"value":{"indexed":40,"skipped":0}})");
  // 40 documents in steps of 16, 16 and 8. The final pass inside the request does not go through
  // the hook, so it adds nothing to this count.
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(prefetched_at_first_step, 40u - 16u);
  // 40 and not 41: the ghost row is gone, and the two deleted rows are back. The title of c3 is
  // now the edited one because the scan above cached the new file.
  EXPECT_EQ(rows("SELECT count(*) FROM search_index_fts"), std::vector<std::string>{"40"});
  EXPECT_EQ(rows("SELECT title FROM search_index_fts WHERE doc_id='c3'"), std::vector<std::string>{"Edited"});
  // A finished rebuild must not leave its job with the context, or the next request would continue
  // a job with an empty queue and indexes nothing new.
  EXPECT_EQ(scanner::kept_rebuild_job(context()), nullptr);
  EXPECT_EQ(scanner(R"({"operation":"coverage","input":{"sections":["chapters"]}})").dump(),
            R"({"ok":true,"value":{"chapters":true}})");
}

TEST_F(ScannerTest, FailedRebuildPutsTheJobBack) {
  // Twenty documents make two steps, 16 and then 4, so a failure in the second one leaves both
  // finished and unfinished work in the job.
  for (int i = 0; i < 20; ++i) write("chapters/" + std::to_string(i) + ".md", doc("c" + std::to_string(i), "T", "b"));
  ASSERT_EQ(scan(R"(["chapters"])").get("ok")->dump(), "true");
  auto job = scanner::list_cache_entries(context().connection, std::vector<scanner::IndexSection>{scanner::IndexSection::Chapter});
  ASSERT_TRUE(job);
  // Hands the job over to the context, as the runner does between steps. From here on the context
  // owns it, and the test sees it again through kept_rebuild_job as a pointer it must not delete.
  scanner::keep_rebuild_job(context(), std::make_unique<scanner::SearchRebuildJob>(std::move(*job)));
  int steps = 0;
  scanner::testing::set_rebuild_step_hook([&](const scanner::SearchRebuildJob&) -> Result<void> {
    if (++steps == 2) return fail("injected_step_failure");
    return {};
  });
  scanner::Action rebuild = scanner::RebuildSearchAction{std::vector<scanner::IndexSection>{scanner::IndexSection::Chapter}};
  // Picks up the kept job and steps through it until the hook fails the second step. The error is
  // returned, but the job must go back to the context so that the finished step is not wasted.
  auto result = scanner::run_scanner_with_context(context(), rebuild, "en");
  ASSERT_FALSE(result);
  scanner::SearchRebuildJob* kept = scanner::kept_rebuild_job(context());
  ASSERT_NE(kept, nullptr);
  // The first step's 16 documents stay processed and counted, and the 4 taken by the failed step
  // are back in the queue. Counting them as indexed would make the total after the retry too high.
  EXPECT_EQ(kept->processed.size(), 16u);
  EXPECT_EQ(kept->queue.size(), 4u);
  EXPECT_EQ(kept->indexed, 16u);
  scanner::testing::set_rebuild_step_hook({});
  // Continues with the 4 documents left, and the answer gives 16 + 4 = 20 for the whole job, not
  // just for the part done by this call.
  auto finished = scanner::run_scanner_with_context(context(), rebuild, "en");
  ASSERT_TRUE(finished) << finished.error().to_value().dump();
  EXPECT_EQ(finished->dump(), R"({"indexed":20,"skipped":0})");
}

TEST_F(ScannerTest, ReconcileAndIdentitySync) {
  write("chapters/a.md", doc("a1", "A", "alpha"));
  write("chapters/b.md", doc("b1", "B", "beta"));
  write("chapters/c.md", doc("c1", "C", "gamma"));
  ASSERT_EQ(scan(R"(["chapters"])").get("ok")->dump(), "true");
  // Nothing changed since the scan, so both actions answer "fresh" with the entry count and write
  // neither ids nor rows. Their replies differ in shape: reconcile puts its answer under "result"
  // and syncInline under "plan".
  EXPECT_EQ(scanner(R"({"operation":"reconcile","input":{"section":"chapters"}})").dump(),
            R"({"ok":true,"value":{"result":{"scanned":false,"reason":"fresh","entryCount":3},"identityWritten":[],"warning":null,"warnings":[]}})");
  EXPECT_EQ(scanner(R"({"operation":"syncInline","input":{"section":"chapters"}})").dump(),
            R"({"ok":true,"value":{"plan":{"kind":"fresh","entryCount":3},"identityWritten":[],"warning":null,"warnings":[]}})");

  // An edit, a deletion and a new file without an id; the files after them move up.
  fs::remove(tmp_ / "chapters/a.md");
  write("chapters/b.md", doc("b1", "B", "beta edited"));
  write("chapters/d.md", doc("", "D", "delta"));
  json::Value reply = scanner(R"({"operation":"syncInline","input":{"section":"chapters"}})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  // synced 2 is b.md, which was edited, and d.md, which is new; removed 1 is a.md. c.md has the
  // same text but moves from position 2 to 1, so its row is relabeled and not read into the cache
  // again.
  EXPECT_EQ(reply.get("value")->get("plan")->dump(),
            R"({"kind":"synced","entryCount":3,"reason":"cache_stale","synced":2,"removed":1,"relabeled":1})");
  const json::Array& written = *reply.get("value")->get("identityWritten")->as_array();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].get("relativePath")->dump(), R"("chapters/d.md")");
  std::ifstream in(tmp_ / "chapters/d.md");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The reported hash is that of the file as it stands after the id was written into it. A caller
  // that holds the earlier text needs it to recognise this change as the scanner's own.
  EXPECT_EQ(*written[0].get("hash")->as_string(), sha256_hex(text));
  EXPECT_EQ(rows("SELECT filename,sort_order FROM chapter_cache ORDER BY sort_order"),
            (std::vector<std::string>{"chapters/b.md|0", "chapters/c.md|1", "chapters/d.md|2"}));
  EXPECT_TRUE(fs::exists(tmp_ / "chapters/.documents.json"));
  // The inline sync must bring the index along with the cache; otherwise the section would be
  // fresh but uncovered and would need a rebuild after a small edit.
  EXPECT_EQ(scanner(R"({"operation":"coverage","input":{"sections":["chapters"]}})").dump(),
            R"({"ok":true,"value":{"chapters":true}})");

  // A file that lost its id gets back the id its issue names.
  write("chapters/c.md", doc("", "C", "gamma"));
  ASSERT_EQ(scan(R"(["chapters"])").get("ok")->dump(), "true");
  // The caller hands back the issue as a scan reports it. previousId carries the old id, so c.md
  // returns to c1 and does not get a new one, which would cut off what refers to c1.
  reply = scanner(R"({"operation":"syncIdentities","input":{"section":"chapters","issues":[{"relativePath":"chapters/c.md","reason":"missing_id","previousId":"c1"}]}})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  EXPECT_EQ(rows("SELECT id FROM chapter_cache WHERE filename='chapters/c.md'"), std::vector<std::string>{"c1"});

  // A failed reconcile takes the id it wrote back out of the file.
  write("chapters/e.md", doc("", "E", "epsilon"));
  // The snapshot holds e.md without an id. The reconcile writes one into the file before the
  // injected failure comes, so equality at the end proves that the file was restored and not
  // merely that no row was added.
  const std::string before = snapshot();
  scanner::testing::set_dispatcher_hooks({[](sqlite::Connection&, publication::Publication*) -> Result<void> {
    return fail("injected_body_failure");
  }, {}});
  EXPECT_EQ(scanner(R"({"operation":"reconcile","input":{"section":"chapters"}})").get("errorCode")->dump(),
            R"("injected_body_failure")");
  EXPECT_EQ(snapshot(), before);
}

// A small set of changes is applied within the request; a larger one is answered with a "rebuild"
// plan, which tells the caller to run a full scan instead.
TEST_F(ScannerTest, InlineSyncDeclinesLargeChanges) {
  for (int i = 0; i < 33; ++i) write("chapters/" + std::to_string(i) + ".md", doc("c" + std::to_string(i), "T", "b"));
  EXPECT_EQ(scanner(R"({"operation":"syncInline","input":{"section":"chapters"}})").dump(),
            R"({"ok":true,"value":{"plan":{"kind":"rebuild","entryCount":33,"reason":"cache_stale"},"identityWritten":[],"warning":null,"warnings":[]}})");
  // The declined sync leaves the cache empty. It does not apply the first 32 changes and stop, so
  // the section is never left half updated.
  EXPECT_TRUE(rows("SELECT id FROM chapter_cache").empty());
  fs::remove(tmp_ / "chapters/0.md");
  // With one file gone, 32 new documents are left and the sync goes through, where 33 were
  // declined. This request also defers the index coverage, so the two calls differ in that flag as
  // well as in the count.
  json::Value reply = scanner(R"({"operation":"syncInline","input":{"section":"chapters","deferSearchIndexCoverage":true}})");
  EXPECT_EQ(reply.get("value")->get("plan")->get("kind")->dump(), R"("synced")") << reply.dump();
  EXPECT_EQ(rows("SELECT count(*) FROM chapter_cache"), std::vector<std::string>{"32"});
}

// Puts rows for a1 into each table that is derived from documents, next to rows of b1 and w1 that
// have to stay. Purging a1 must find its own rows everywhere and leave the others.
TEST_F(ScannerTest, PurgeRemovesEveryProjectionOfOneDocument) {
  write("chapters/a.md", "---\nid: a1\n---\n# A\n\n<span data-mention-section=\"worldview\" data-mention-id=\"w1\">W</span>\n");
  write("chapters/b.md", "---\nid: b1\n---\n# B\n\n<span data-mention-section=\"chapters\" data-mention-id=\"a1\">A</span>\n");
  write("worldviews/w.md", doc("w1", "W", "place"));
  ASSERT_EQ(scan(R"(["chapters","worldview"])").get("ok")->dump(), "true");
  ASSERT_TRUE(set_query_only(context(), false));
  // These rows are written by hand because a scan does not fill these tables. f0 comes from b1 but
  // names f1, which comes from a1, and k1 names o1 in its JSON list, so the purge meets references
  // to a1's facts as well as the facts themselves.
  ASSERT_TRUE(context().connection.exec(R"SQL(
    INSERT INTO evidence_index(section,doc_id,title,source_hash,updated_at) VALUES('chapters','a1','A','h',1),('worldview','w1','W','h',1);
    INSERT INTO story_facts(id,kind,text,status,source_authority,confidence,source_section,source_doc_id,source_title,source_hash,created_at,updated_at)
      VALUES('f1','world','x','confirmed','imported',1,'chapters','a1','A','h',1,1);
    INSERT INTO story_facts(id,kind,text,status,source_authority,confidence,source_section,source_doc_id,source_title,source_hash,superseded_by,created_at,updated_at)
      VALUES('f0','world','y','deprecated','imported',1,'chapters','b1','B','h','f1',1,1);
    INSERT INTO chapter_chunks(chapter_id,chunk_index,char_start,char_end,plain_text,token_count,updated_at) VALUES('a1',0,0,1,'x',1,1);
    INSERT INTO chapter_chunk_sources(chapter_id,source_hash) VALUES('a1','h');
    INSERT INTO chapter_digests(chapter_id,title,summary,source_hash,status,created_at,updated_at) VALUES('a1','A','s','h','fresh',1,1);
    INSERT INTO observed_facts(id,kind,text,status,source_kind,source_section,source_doc_id,source_title,source_hash,created_at,updated_at)
      VALUES('o1','world','x','fresh','chapter_digest','chapters','a1','A','h',1,1);
    INSERT INTO fact_conflicts(id,fact_ids_json,severity,reason,state,fact_set_hash,created_at,updated_at) VALUES('k1','["o1","z"]','warning','r','open','h',1,1);
  )SQL"));
  // The section is checked before anything is deleted, and a1 still has its rows for the purge
  // that follows.
  EXPECT_EQ(scanner::purge_document_projections(context().connection, "settings", "a1").error().error_code,
            "invalid_project_section");
  ASSERT_TRUE(scanner::purge_document_projections(context().connection, "chapters", "a1"));
  EXPECT_TRUE(rows("SELECT id FROM chapter_cache WHERE id='a1'").empty());
  // The mention from a1 to w1 goes with its source. The one from b1 to a1 stays, since the text of
  // b1 still contains it.
  EXPECT_EQ(rows("SELECT source_doc_id,target_doc_id FROM mentions ORDER BY 1"), std::vector<std::string>{"b1|a1"});
  EXPECT_EQ(rows("SELECT count(*) FROM search_index_fts WHERE doc_id='a1'"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT doc_id FROM evidence_index"), std::vector<std::string>{"w1"});
  // f1 is deleted and f0 stays, but its superseded_by is cleared. Otherwise f0 would point to a
  // fact that no longer exists.
  EXPECT_EQ(rows("SELECT id,superseded_by FROM story_facts"), std::vector<std::string>{"f0|NULL"});
  EXPECT_EQ(rows("SELECT count(*) FROM chapter_chunks"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT count(*) FROM chapter_chunk_sources"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT count(*) FROM chapter_digests"), std::vector<std::string>{"0"});
  // The observed fact is kept and marked "missing", not deleted, so the conflict that lists it
  // still refers to an existing row. That conflict turns "stale" because one of its facts lost its
  // source.
  EXPECT_EQ(rows("SELECT status FROM observed_facts"), std::vector<std::string>{"missing"});
  EXPECT_EQ(rows("SELECT state FROM fact_conflicts"), std::vector<std::string>{"stale"});
  ASSERT_TRUE(scanner::purge_document_projections(context().connection, "worldview", "w1"));
  EXPECT_TRUE(rows("SELECT id FROM worldview_cache").empty());
  EXPECT_TRUE(rows("SELECT doc_id FROM evidence_index").empty());
  // Purging a document that has no rows succeeds, so a caller may repeat a purge or run it without
  // looking first.
  ASSERT_TRUE(scanner::purge_document_projections(context().connection, "scene", "nothing"));
}

// The text a save hands over is taken only while the file at the path is the one it wrote
// (regular, one link, its size and modification time); any other file there is read as it is.
// The handed text differs from the disk's in one letter, so each answer shows its source.
TEST_F(ScannerTest, WrittenTextIsTakenOnlyWhileTheFileIsTheOneWritten) {
  const std::string on_disk = doc("01HF7YAT00ABCDEFGHJKMNPQRS", "Dawn", "The ledger on disk.");
  const std::string handed = doc("01HF7YAT00ABCDEFGHJKMNPQRS", "Dawn", "The ledger in hand.");
  // The two texts must have the same length. If they did not, the size check would decide the
  // cases below and a broken comparison of times would go unnoticed.
  ASSERT_EQ(on_disk.size(), handed.size());
  write("chapters/one.md", on_disk);
  const std::string path = root() + "/chapters/one.md";
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  auto body_of = [&](const file_mutation::WrittenDocument& written) {
    auto read = scanner::read_project_document(root(), "chapters/one.md", "chapters", {}, nullptr, &written);
    EXPECT_TRUE(read && *read) << (read ? "" : read.error().to_value().dump());
    return read && *read ? (*read)->body : std::string("<none>");
  };
  struct timespec later = st.st_mtim;
  // Changes the time by a single nanosecond, the smallest step, to show that the comparison is
  // exact. The remainder keeps tv_nsec in its valid range: 999999999 becomes 0, which is still
  // another time, as the seconds stay the same.
  later.tv_nsec = (later.tv_nsec + 1) % 1000000000;
  const std::string longer = handed + "x";
  struct Case {
    const char* what;
    file_mutation::WrittenDocument written;
    const char* body;
  } cases[] = {
      {"the file written", {handed, st.st_mtim}, "The ledger in hand."},
      {"another modification time", {handed, later}, "The ledger on disk."},
      {"another size", {longer, st.st_mtim}, "The ledger on disk."},
  };
  for (const Case& c : cases) EXPECT_EQ(body_of(c.written), c.body) << c.what;
  // A second link to the file: refused as the read from disk refuses it, handed text or not.
  ASSERT_EQ(::link(path.c_str(), (root() + "/other-link.md").c_str()), 0);
  // Adding a hard link changes neither the size nor the modification time, so this record still
  // matches the file. The link count is the one thing left that can make the read refuse it.
  const file_mutation::WrittenDocument written{handed, st.st_mtim};
  const file_mutation::WrittenDocument* none = nullptr;
  // The null pointer is held in a typed variable because the loop's braced list needs elements of
  // one type; a bare nullptr beside &written would not compile.
  for (const file_mutation::WrittenDocument* given : {&written, none}) {
    auto read = scanner::read_project_document(root(), "chapters/one.md", "chapters", {}, nullptr, given);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().error_code, "document_file_invalid");
  }
}

// Moved full-text rows take their new path, hash and metadata in the index's content table and
// keep their rowids and the terms of their titles and bodies; the other rows stay as they were,
// and the connection is left in defensive mode.
TEST(ScannerRecords, MovedFullTextRowsKeepTheirTermsAndTheDefensiveMode) {
  TestTmpDir tmp;
  // Works on a database file of its own, without a session or project context, since the index
  // functions tested here need just a connection with the project schema.
  auto db = database::check_project_database_file(tmp / "novel.sqlite", true);
  ASSERT_TRUE(db.has_value()) << db.error().error_code;
  ASSERT_TRUE(schema::open_store(*db, StoreKind::Project).has_value());
  const std::vector<std::string> words{"dragon", "harbor", "lantern"};
  for (size_t i = 0; i < words.size(); ++i) {
    // Section and metadata keep their defaults. Metadata that is not set is stored as NULL, which
    // is why the row left alone reads back as "null" below.
    scanner::IndexRow row;
    row.doc_id = "d" + std::to_string(i);
    row.relative_path = "chapters/" + std::to_string(i) + ".md";
    row.source_hash = "h" + std::to_string(i);
    row.title = "Title " + words[i];
    row.body = "the " + words[i] + " sleeps";
    ASSERT_TRUE(scanner::fts::insert_row(*db, row).has_value());
  }
  // Answers -1 unless exactly one row has the path, so a missing row and a duplicated one both
  // make the later comparisons fail.
  auto rowid_of = [&](const std::string& path) {
    auto rowids = scanner::fts::rowids_for_path(*db, path);
    return rowids && rowids->size() == 1 ? rowids->front() : -1;
  };
  // The rowids are looked up before the move, while the old paths still exist. They are what ties
  // the rows seen afterwards to the ones inserted.
  const int64_t first = rowid_of("chapters/0.md"), second = rowid_of("chapters/1.md");
  // An empty list of moves is accepted and does nothing, so callers need no check of their own.
  ASSERT_TRUE(scanner::fts::move_rows(*db, {}).has_value());
  ASSERT_TRUE(scanner::fts::move_rows(*db, {{first, "chapters/moved-0.md", "n0", json::Value("{\"a\":1}")},
                                            {second, "chapters/moved-1.md", "n1", json::Value()}})
                  .has_value());
  auto row = [&](int64_t rowid) {
    // Reads the FTS5 content table, where column n of the index is stored as cn: c2 is the path,
    // c3 the hash and c6 the metadata. coalesce is needed because joining text with NULL gives
    // NULL, which would hide the path and hash too.
    auto st = db->prepare("SELECT c2 || '|' || c3 || '|' || coalesce(c6, 'null') FROM search_index_fts_content WHERE id=?");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(sqlite::bind_values(*st, {SqlValue(rowid)}).has_value());
    return *st->step() ? *st->column_text(0) : std::string();
  };
  EXPECT_EQ(row(first), "chapters/moved-0.md|n0|{\"a\":1}");
  EXPECT_EQ(row(second), "chapters/moved-1.md|n1|null");
  EXPECT_EQ(row(rowid_of("chapters/2.md")), "chapters/2.md|h2|null");
  for (size_t i = 0; i < words.size(); ++i) {
    // group_concat joins the rowids of all matches, so the comparison requires exactly one hit
    // with the right rowid; two hits would give "1,2". The words were indexed before the move, so
    // finding them shows that the terms still lead to the moved rows.
    auto st = db->prepare("SELECT group_concat(rowid) FROM search_index_fts WHERE search_index_fts MATCH ?");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(sqlite::bind_values(*st, {SqlValue(words[i])}).has_value());
    ASSERT_TRUE(*st->step());
    const int64_t expected = i == 0 ? first : i == 1 ? second : rowid_of("chapters/2.md");
    EXPECT_EQ(*st->column_text(0), std::to_string(expected)) << words[i];
  }
  int defensive = 0;
  // Passing -1 asks for the setting without changing it. Defensive mode stops ordinary SQL from
  // writing to shadow tables such as the content table, so a move that left it off would leave the
  // index open to such writes.
  ASSERT_EQ(sqlite3_db_config(db->get(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive), SQLITE_OK);
  EXPECT_EQ(defensive, 1);
}

TEST(ScannerRecords, DocumentTimesTextIsExact) {
  // The text is compared byte by byte, with its indent and final newline, because the file is
  // stored in the project and a change of layout would rewrite it for no reason.
  EXPECT_EQ(*scanner::serialize_document_times({}), "{\n  \"documents\": {}\n}\n");
  EXPECT_EQ(scanner::serialize_document_times({}).value().size(), 22u);
  const std::string hash(64, 'a');
  // The entries are given out of order and must come out sorted by key. The tab and the quote are
  // escaped, while the slash and the accented letter are written as they are.
  scanner::DocumentTimesMap map{{"b\t\"", {1, 2, hash}}, {"a\u00e9/", {3, 4, hash}}};
  EXPECT_EQ(*scanner::serialize_document_times(map),
            "{\n  \"documents\": {\n    \"a\u00e9/\": {\"createdAt\":3,\"updatedAt\":4,\"bodyHash\":\"" + hash +
                "\"},\n    \"b\\t\\\"\": {\"createdAt\":1,\"updatedAt\":2,\"bodyHash\":\"" + hash + "\"}\n  }\n}\n");
  // Upper-case hex digits are refused although the length of 64 is right, and one bad entry
  // refuses the whole map, so no file is produced that a later read would have to reject.
  map["c"] = {1, 2, std::string(64, 'A')};
  auto refused = scanner::serialize_document_times(map);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_value().dump(),
            R"({"errorCode":"document_times_damaged","message":"invalid_document_times_entry"})");
  scanner::FileTimes file{1700000000500.0, 0};
  // 01HF7YAT00 encodes 1,700,000,000,000 ms.
  auto derived = scanner::lookup_times(nullptr, std::string("01HF7YAT00ABCDEFGHJKMNPQRS"), hash, file);
  // With no stored entry the creation time comes from the first ten characters of the id and the
  // update time from the file, here 500 ms later.
  EXPECT_EQ(derived.created_at, 1700000000000u);
  EXPECT_EQ(derived.updated_at, 1700000000500u);
  auto earlier = scanner::lookup_times(nullptr, std::string("01HF7YAT00ABCDEFGHJKMNPQRS"), hash, {1000.0, 0});
  // The file's time of 1000 lies before the one in the id, and the earlier of the two is taken, so
  // a document is not said to be created after its file was last changed.
  EXPECT_EQ(earlier.created_at, 1000u);
}

TEST(ScannerRecords, QueryTerms) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V terms;
  };
  // A run of Korean or Chinese characters is cut into overlapping pairs: three syllables give two
  // terms, two characters give one. The start of a run decides how it is treated: a word that
  // begins with Latin letters stays whole even if Chinese follows, while one that begins with
  // Chinese is cut into pairs, a digit included. Case is folded and repeats are dropped.
  const Case cases[] = {
      {"Hello, WORLD hello", V{"hello", "world"}},
      {"\uD55C\uAD6D\uC5B4 \u6F22\u5B57", V{"\uD55C\uAD6D", "\uAD6D\uC5B4", "\u6F22\u5B57"}},
      {"abc\u6F22\u5B57\u6F22", V{"abc\u6F22\u5B57\u6F22"}},
      {"\u6F22\u5B571", V{"\u6F22\u5B57", "\u5B571"}},
      {"snake_case x-y", V{"snake_case", "x", "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(scanner::fts::query_terms(c.text), c.terms) << c.text;
  std::string many;
  // 70 different words, w0 to w69, so none is dropped as a repeat. The first 64 are kept, which
  // makes w63 the last term and bounds the size of a query built from long text.
  for (int i = 0; i < 70; ++i) many += "w" + std::to_string(i) + " ";
  auto terms = scanner::fts::query_terms(many);
  ASSERT_EQ(terms.size(), 64u);
  EXPECT_EQ(terms.back(), "w63");
}

TEST(ScannerRequests, DecodingRecords) {
  install_modules();
  // The error is a part of the expected message, not the whole of it, so the decoder may add where
  // in the request the problem was.
  struct Case {
    const char* action;
    const char* error;  // empty: accepted
  };
  // The first case puts "input" before "operation", and a later one does the same inside a job, so
  // the decoder must not rely on key order. rebuildSearch takes the singular index name "chapter"
  // and refuses "chapters". A boolean given as text is refused, not converted, and an issue may
  // leave out previousId.
  const Case cases[] = {
      {R"({"input":{"section":"chapters"},"operation":"list"})", ""},
      {R"({"operation":"list","input":{}})", "missing field `section`"},
      {R"({"operation":"list"})", "missing field `input`"},
      {R"({"operation":"get","input":{"section":"a","id":"b","x":1}})", "unknown field `x`, expected `section` or `id`"},
      {R"({"operation":"syncInline","input":{"section":"a","x":1}})",
       "unknown field `x`, expected one of `section`, `throwOnWriteFailed`, `deferSearchIndexCoverage`"},
      {R"({"operation":"rebuildSearch","input":{"scope":null}})", ""},
      {R"({"operation":"rebuildSearch","input":{"scope":["chapters"]}})",
       "unknown variant `chapters`, expected one of `chapter`, `worldview`, `characters`, `scene`"},
      {R"({"operation":"indexJob","input":{"job":{"sections":["chapters"],"operation":"full_scan"}}})", ""},
      {R"({"operation":"indexJob","input":{"job":{"operation":"full_scan","x":1,"sections":[]}}})",
       "unknown field `x`, expected `sections`"},
      {R"({"operation":"indexJob","input":{"job":{"sections":[]}}})", "missing field `operation`"},
      {R"({"operation":"coverage","input":{"sections":"chapters"}})", "expected a sequence"},
      {R"({"operation":"reconcile","input":{"section":"a","throwOnWriteFailed":"true"}})", "expected a boolean"},
      {R"({"operation":"syncIdentities","input":{"section":"a","issues":[{"relativePath":"a.md","reason":"missing_id"}]}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // The request is only decoded and not executed, so the database path serves as a well-formed
    // value and no file is opened for it.
    std::string text = R"({"scope":{"kind":"project","databasePath":"/p/n.sqlite"},"command":{"operation":"source",)"
                       R"("action":{"operation":"scanner","input":{"locale":"en","action":)" +
                       std::string(c.action) + "}}}}";
    auto decoded = request::decode_request(text);
    if (*c.error == '\0') {
      EXPECT_TRUE(decoded) << decoded.error().to_value().dump();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().error_code, "local_data_invalid_request");
      // The code is the same for each refused request, so the message is what shows that the
      // request was refused for the intended reason.
      EXPECT_NE(decoded.error().message->find(c.error), std::string::npos) << *decoded.error().message;
    }
  }
}

TEST(ScannerRecords, CollapseWhitespaceAndSections) {
  // 119 characters bring the text one short of the limit of 120. One more fits; two more are cut
  // to 120 with "..." added. The emoji counts for more than one and would cross the limit, so it
  // is dropped whole and not split, which leaves the 119 letters and "...".
  std::string long_text(119, 'a');
  // Text made of white space alone gives no value, not an empty string. The ideographic space
  // U+3000 and the no-break space count as white space, while U+0085 is kept as it is.
  EXPECT_EQ(scanner::collapse_whitespace(" \t\n\u3000 ").has_value(), false);
  EXPECT_EQ(*scanner::collapse_whitespace("a\t\n\u00a0\u3000b\u0085c"), "a b\u0085c");
  EXPECT_EQ(*scanner::collapse_whitespace(long_text + "b"), long_text + "b");
  EXPECT_EQ(*scanner::collapse_whitespace(long_text + "bc"), long_text + "b...");
  EXPECT_EQ(*scanner::collapse_whitespace(long_text + "\U0001F600"), long_text + "...");
  // An unknown section still gets the columns shared by the cache tables, while asking for its
  // table is an error. The column list can therefore not be used to find out whether a section is
  // cached.
  EXPECT_EQ(scanner::cache_columns_for_section("settings"),
            "id,filename,title,word_count,sort_order,volume_name,file_mtime,content_hash,created_at,updated_at");
  EXPECT_EQ(scanner::cache_table_for_section("settings").error().error_code, "invalid_project_section");
  // This parser accepts the plural "chapters" for the singular index section, but matches case
  // exactly, so "Chapters" is refused.
  EXPECT_EQ(*scanner::parse_index_section("chapters"), scanner::IndexSection::Chapter);
  EXPECT_EQ(scanner::parse_index_section("Chapters").error().error_code, "local_data_invalid_json");
  // Repeats are dropped at their second appearance and the order is kept: Scene, Chapter, Scene
  // becomes Scene, Chapter. The list is not sorted, so answers follow the caller's order.
  auto sections = scanner::normalize_index_sections(
      std::vector<scanner::IndexSection>{scanner::IndexSection::Scene, scanner::IndexSection::Chapter,
                                         scanner::IndexSection::Scene});
  EXPECT_EQ(sections, (std::vector<scanner::IndexSection>{scanner::IndexSection::Scene, scanner::IndexSection::Chapter}));
}

}  // namespace
}  // namespace data
