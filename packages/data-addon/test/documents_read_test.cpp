// readDocument and readDocumentSource through execute: the full and the light record,
// exactly, and the refusals of paths, files and encodings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include "base/ids.h"
#include "documents/document_inspect.h"
#include "documents/document_reader.h"
#include "documents/document_times.h"
#include "file_write/relative_path.h"
#include "documents_support.h"
#include "formats/html_markdown.h"
#include "formats/markdown.h"

namespace data {
namespace {

using test::action;
using test::locator;

// It adds nothing to SourceProject and only names the suite for the tests that need a project on
// disk. The DocumentTimes and DocumentInspect tests further down need none and use plain TEST.
class DocumentRead : public test::SourceProject {};

// In milliseconds. It must stay below the 1'700'000'000'000 used as modification time here,
// because an id time later than the file is not taken as the creation time, as the second case in
// UlidAndFileTimes shows.
constexpr uint64_t kIdTime = 1'690'000'000'000;  // before the file's modification time

// The sixteen bytes are fixed, so every call gives the same id, and the expected values can be
// built apart from the file that was written.
std::string chapter_id() {
  std::array<uint8_t, 16> bytes{};
  bytes.fill(7);
  return ulid_from_parts(kIdTime, bytes);
}

// The number field and the start of the heading both say "Chapter 3", which is what lets the title
// come out as "The Storm". The blank lines at the end show that the markdown field is trimmed
// while the raw text is not.
std::string chapter_text(const std::string& id) {
  return "---\nid: " + id + "\nnumber: Chapter 3\n---\n# Chapter 3: The Storm\n\nRain fell on *the* roofs.\n\nIt did not stop.\n\n";
}

TEST_F(DocumentRead, FullAndLightRecordsThroughExecute) {
  const std::string id = chapter_id();
  const std::string text = chapter_text(id);
  put("chapters/Part One/Act 1/ch3.md", text);
  // The nanoseconds make 123.5 ms, so the test can tell the mtime field, which keeps the fraction,
  // from updatedAt, which drops it.
  test::set_mtime(tmp_ / "chapters/Part One/Act 1/ch3.md", 1'700'000'000, 123'500'000);

  // The locator is given with backslashes, but relativePath and volumePath below are expected with
  // forward slashes.
  json::Value full = value_of(action("readDocument", locator("chapters\\Part One\\Act 1\\ch3.md", "chapters")));
  // This is everything after the heading line, with its surrounding line breaks. The expected HTML
  // is rendered from this untrimmed text, and the plain text from that HTML, while the markdown
  // field is compared with the trimmed form.
  const std::string body = "\n\nRain fell on *the* roofs.\n\nIt did not stop.\n\n";
  const std::string html = *markdown::render_html(body);
  const std::string plain = *html_markdown::html_to_plain_text(html);
  const std::string hash = sha256_hex(text);
  // The body hash covers the stripped title, one line break and the trimmed body, with no front
  // matter. A changed id or number field alone therefore leaves it as it was, unlike the hash of
  // the whole text above.
  const std::string body_hash = sha256_hex("The Storm\nRain fell on *the* roofs.\n\nIt did not stop.");

  std::vector<std::string> keys;
  for (const auto& m : *full.as_object()) keys.push_back(m.key);
  // Comparing vectors pins the order of the keys as well as their presence, so moving a field in
  // the record fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"raw", "relativePath", "filename", "volumePath", "parsed", "mtime",
                                            "createdAt", "updatedAt", "hash", "bodyHash"}));
  EXPECT_EQ(*full.get("raw")->as_string(), text);
  EXPECT_EQ(full.get("relativePath")->dump(), R"("chapters/Part One/Act 1/ch3.md")");
  EXPECT_EQ(full.get("filename")->dump(), R"("ch3.md")");
  EXPECT_EQ(full.get("volumePath")->dump(), R"("Part One/Act 1")");
  // Exact comparison of doubles works here: a value near 1.7e12 leaves twelve binary places for
  // the fraction, and .5 needs one.
  EXPECT_EQ(*full.get("mtime")->as_f64(), 1'700'000'000'123.5);
  EXPECT_EQ(full.get("createdAt")->dump(), std::to_string(kIdTime));  // from the ULID
  // No times file was written for this section, so the update time falls back to the file's own,
  // cut to whole milliseconds.
  EXPECT_EQ(full.get("updatedAt")->dump(), "1700000000123");
  EXPECT_EQ(*full.get("hash")->as_string(), hash);
  EXPECT_EQ(*full.get("bodyHash")->as_string(), body_hash);

  const json::Value& parsed = *full.get("parsed");
  keys.clear();
  for (const auto& m : *parsed.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"frontmatter", "title", "markdown", "html", "plainText", "wordCount"}));
  EXPECT_EQ(parsed.get("title")->dump(), R"("The Storm")");  // number label stripped
  EXPECT_EQ(*parsed.get("markdown")->as_string(), "Rain fell on *the* roofs.\n\nIt did not stop.");
  EXPECT_EQ(*parsed.get("html")->as_string(), html);
  EXPECT_NE(html.find("<em>the</em>"), std::string::npos);
  EXPECT_EQ(*parsed.get("plainText")->as_string(), plain);
  // Five words in the first paragraph and four in the second.
  EXPECT_EQ(parsed.get("wordCount")->dump(), "9");  // counted on the plain text: no "*"
  EXPECT_EQ(*parsed.get("frontmatter")->get("id")->as_string(), id);

  json::Value light =
      value_of(action("readDocumentSource", locator("chapters/Part One/Act 1/ch3.md", "chapters")));
  keys.clear();
  for (const auto& m : *light.as_object()) keys.push_back(m.key);
  // The light record has the same order of keys but leaves out raw, and its parsed part below
  // stops after markdown, without html, plainText and wordCount.
  EXPECT_EQ(keys, (std::vector<std::string>{"relativePath", "filename", "volumePath", "parsed", "mtime", "createdAt",
                                            "updatedAt", "hash", "bodyHash"}));
  keys.clear();
  for (const auto& m : *light.get("parsed")->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"frontmatter", "title", "markdown"}));
  // Every top-level field the two records share, apart from parsed, must print the same. A caller
  // can then compare a hash or time from one with that from the other.
  for (std::string_view key : {"relativePath", "filename", "volumePath", "mtime", "createdAt", "updatedAt", "hash",
                               "bodyHash"})
    EXPECT_EQ(light.get(key)->dump(), full.get(key)->dump()) << key;
}

TEST_F(DocumentRead, VolumePathAndMissingFile) {
  put("scenes/top.md", "# Top\n\nx\n");
  put("scenes/v/one.md", "# One\n\nx\n");
  // A file lying directly in the section's folder has no volume, and that is null rather than an
  // empty string. The section is called "scene" although its folder is "scenes".
  EXPECT_EQ(value_of(action("readDocumentSource", locator("scenes/top.md", "scene"))).get("volumePath")->dump(), "null");
  EXPECT_EQ(value_of(action("readDocumentSource", locator("scenes/v/one.md", "scene"))).get("volumePath")->dump(),
            R"("v")");
  // A missing document is a successful answer holding null, not an error, so callers must tell it
  // apart from the refusals in the next test. The line after checks the same inside a volume
  // folder that exists.
  EXPECT_EQ(value_of(action("readDocument", locator("scenes/none.md", "scene"))).dump(), "null");
  EXPECT_EQ(value_of(action("readDocumentSource", locator("scenes/v/none.md", "scene"))).dump(), "null");
}

TEST_F(DocumentRead, RefusedPathsAndFiles) {
  put("chapters/a.md", "# A\n");
  std::filesystem::create_directories(tmp_ / "chapters/folder.md");
  // The link leads to an ordinary document inside the project and is still refused: the last part
  // of the path must itself be a regular file.
  ASSERT_EQ(::symlink((tmp_ / "chapters/a.md").c_str(), (tmp_ / "chapters/link.md").c_str()), 0);
  put("chapters/twice.md", "# T\n");
  // A hard link gives one file two names, and neither can be told from the other as the original.
  // The file is refused for having more than one name, even though each path on its own looks
  // ordinary.
  ASSERT_EQ(::link((tmp_ / "chapters/twice.md").c_str(), (tmp_ / "chapters/twice-2.md").c_str()), 0);
  test::TestTmpDir outside;
  test::write_text(outside / "x.md", "# X\n");
  // Here a folder on the way, not the document itself, leads out of the project. That gives
  // project_path_symlink_escape instead of document_file_invalid.
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp_ / "chapters/escape").c_str()), 0);

  struct Case {
    std::string path, section, code;
  };
  // The first case fails on the section name, before its path matters. The invalid-path cases
  // include some that would lead to the existing chapters/a.md, such as the one with "..", so it
  // is their form that is refused and not a missing file.
  const Case cases[] = {
      {"scenes/a.md", "scenes", "invalid_project_section"},
      {"chapters", "chapters", "invalid_project_relative_path"},
      {"chapters/", "chapters", "invalid_project_relative_path"},
      {"Chapters/a.md", "chapters", "invalid_project_relative_path"},
      {"characters/a.md", "chapters", "invalid_project_relative_path"},
      {"chapters/../chapters/a.md", "chapters", "invalid_project_relative_path"},
      {"/chapters/a.md", "chapters", "invalid_project_relative_path"},
      {"chapters/escape/x.md", "chapters", "project_path_symlink_escape"},
      {"chapters/folder.md", "chapters", "document_file_invalid"},
      {"chapters/link.md", "chapters", "document_file_invalid"},
      {"chapters/twice.md", "chapters", "document_file_invalid"},
  };
  // Both actions must refuse with the same code, so neither the full nor the light read is more
  // lenient than the other.
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(action("readDocument", locator(c.path, c.section))), c.code) << c.path;
    EXPECT_EQ(code_of(action("readDocumentSource", locator(c.path, c.section))), c.code) << c.path;
  }
}

// A pass over many documents resolves each folder once; every path still answers what the
// whole resolution answers (the path or the error), the first time and again from the kept
// folder.
TEST_F(DocumentRead, FolderPathsAnswerAsTheWholeResolution) {
  put("scenes/a.md", "# A\n");
  put("scenes/Part/b.md", "# B\n");
  put("scenes/real/c.md", "# C\n");
  std::filesystem::create_directories(tmp_ / "scenes/folder.md");
  ASSERT_EQ(::symlink((tmp_ / "scenes/a.md").c_str(), (tmp_ / "scenes/inside.md").c_str()), 0);
  ASSERT_EQ(::symlink((tmp_ / "scenes/real").c_str(), (tmp_ / "scenes/linked").c_str()), 0);
  test::TestTmpDir outside;
  test::write_text(outside / "x.md", "# X\n");
  ASSERT_EQ(::symlink((outside / "x.md").c_str(), (tmp_ / "scenes/away.md").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp_ / "scenes/escape").c_str()), 0);
  // This gives scenes/a.md a second name too, so reads of either name are refused from here on.
  // scenes/Part/b.md keeps a single name and covers a read that succeeds.
  ASSERT_EQ(::link((tmp_ / "scenes/a.md").c_str(), (tmp_ / "scenes/twice.md").c_str()), 0);
  // The list mixes plain files, missing ones, links to files and folders inside and outside, a
  // file used as a folder, and unusual spellings. No answer is written out here, because each is
  // compared with resolve_project_relative_path.
  const char* paths[] = {"scenes/a.md",        "scenes/missing.md",   "scenes/Part/b.md",     "scenes/inside.md",
                         "scenes/away.md",     "scenes/folder.md",    "scenes/linked/c.md",   "scenes/escape/x.md",
                         "scenes/none/x.md",   "scenes/../scenes/a.md", "scenes/Part/../a.md", "scenes/twice.md",
                         "scenes/a.md/x.md",   "scenes/Part/..",      "scenes//a.md"};
  auto shown = [](const Result<std::string>& r) { return r ? *r : "error " + r.error().error_code; };
  // One object serves both rounds. The first round meets each folder for the first time, and the
  // second must give the same answers from what the object has kept, errors included.
  document::FolderPaths folders(root());
  for (int round = 0; round < 2; ++round)
    for (const char* path : paths)
      EXPECT_EQ(shown(folders.resolve(path)), shown(resolve_project_relative_path(root(), path, false)))
          << path << " round " << round;

  // The reads through the folders opened once answer as reads by path: text, times, errors.
  put("scenes/bad.md", "# Bad\n\nab\xff\n");
  // The result becomes one string, so a single comparison covers the error's code, message and
  // details, or else the text, both times and the absolute path.
  auto read_shown = [](const Result<std::optional<document::DocumentFile>>& r, const std::string& absolute) {
    if (!r)
      return "error " + r.error().error_code + " " + r.error().message.value_or("") + " " +
             (r.error().details ? r.error().details->dump() : "");
    if (!*r) return "missing at " + absolute;
    return (*r)->text + " " + std::to_string((*r)->mtime_ms) + " " + std::to_string((*r)->birth_ms) + " at " + absolute;
  };
  // A new object, so that the first round of reads starts with no folder left over from the
  // resolving above.
  document::FolderPaths reading(root());
  for (int round = 0; round < 2; ++round)
    for (const char* path : {"scenes/a.md", "scenes/missing.md", "scenes/Part/b.md", "scenes/inside.md",
                             "scenes/away.md", "scenes/folder.md", "scenes/linked/c.md", "scenes/escape/x.md",
                             "scenes/none/x.md", "scenes/twice.md", "scenes/a.md/x.md", "scenes/bad.md"}) {
      std::string absolute;
      auto read = reading.read(path, absolute);
      auto resolved = resolve_project_relative_path(root(), path, false);
      // When the path does not resolve there is nothing to read, so the resolving error itself is
      // wrapped as a result and becomes the expected answer. The read through folders must report
      // that same error.
      const std::string by_path = resolved ? read_shown(document::read_document_file(*resolved), *resolved)
                                           : read_shown(fail(resolved.error()), "");
      EXPECT_EQ(read_shown(read, absolute), by_path) << path << " round " << round;
    }
  // More folders than are kept open: those beyond the bound are read by path, with the same answers.
  document::FolderPaths many(root());
  // The first round creates each file just before reading it, so its folder is new to the object.
  // The second round goes over all eighty again, both the folders kept open and those beyond the
  // bound.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 80; ++i) {
      const std::string path = "scenes/v" + std::to_string(i) + "/s.md";
      if (round == 0) put(path, "# S" + std::to_string(i) + "\n");
      std::string absolute;
      auto read = many.read(path, absolute);
      const std::string resolved = *resolve_project_relative_path(root(), path, false);
      EXPECT_EQ(read_shown(read, absolute), read_shown(document::read_document_file(resolved), resolved)) << path;
    }
}

// The body alone answers the body, and the front matter alone the front matter, the absence or
// the error the whole located read answers, through folders opened once and by path, for every kind of file and path a listing may meet.
TEST_F(DocumentRead, TrimmedBodyAnswersAsTheLocatedRead) {
  put("scenes/a.md", "---\nid: s1\n---\n# A\n\n  Body *one*.  \n\n");
  // It has the same body as a.md but no second name. a.md gets a hard link below and is refused,
  // so this file shows that such a body is read and trimmed.
  put("scenes/c.md", "---\nid: s3\n---\n# C\n\n  Body *one*.  \n\n");
  put("scenes/plain.md", "No front matter\n");
  put("scenes/Part/b.md", "---\nid: s2\n---\n\n# B\nText\n");
  put("scenes/badfm.md", "---\nid: [\n---\n# Bad\n");
  put("scenes/bad.md", "# Bad\n\nab\xff\n");
  put("scenes/empty.md", "");
  std::filesystem::create_directories(tmp_ / "scenes/folder.md");
  ASSERT_EQ(::symlink((tmp_ / "scenes/a.md").c_str(), (tmp_ / "scenes/inside.md").c_str()), 0);
  ASSERT_EQ(::link((tmp_ / "scenes/a.md").c_str(), (tmp_ / "scenes/twice.md").c_str()), 0);
  auto error_of = [](const DataError& e) {
    return "error " + e.error_code + " " + e.message.value_or("") + " " + (e.details ? e.details->dump() : "");
  };
  // With no stored times, the update time in the facts has to come from the file.
  const document_times::TimesMap times;
  // The light and the full reads each get their own folders, so neither can lean on a folder the
  // other has already opened.
  document::FolderPaths light_folders(root());
  document::FolderPaths full_folders(root());
  for (int round = 0; round < 2; ++round)
    for (const char* path : {"scenes/a.md", "scenes/c.md", "scenes/plain.md", "scenes/Part/b.md", "scenes/badfm.md", "scenes/bad.md",
                             "scenes/empty.md", "scenes/missing.md", "scenes/folder.md", "scenes/inside.md",
                             "scenes/twice.md", "chapters/a.md", "scenes/../x.md", "scenes\\a.md"})
      for (bool with_folders : {true, false}) {
        // A null folders pointer means reading by path. Both ways run for every path in both
        // rounds against the same expected answer.
        auto body = document::read_trimmed_body(root(), path, "scene", with_folders ? &light_folders : nullptr);
        auto located = document::read_located(root(), path, "scene", &times, with_folders ? &full_folders : nullptr);
        // There are three outcomes: an error, an empty optional for a missing file, and a
        // document. The optional may only be dereferenced in the last case, so the order of the
        // tests matters.
        const std::string expected = !located ? error_of(located.error())
                                     : !*located ? "missing"
                                                 : "body " + (*located)->parsed.markdown;
        EXPECT_EQ(!body ? error_of(body.error()) : !*body ? "missing" : "body " + **body, expected)
            << path << " folders " << with_folders << " round " << round;
        // The listing's facts, kept or read afresh, are the located read's.
        auto facts = document::read_listing_facts(root(), path, "scene", &times, with_folders ? &light_folders : nullptr);
        // An id that is absent and one that is not a string both count as no id, which matches the
        // empty optional in the listing's facts.
        auto id_of = [](const json::Value& fields) {
          const json::Value* id = fields.get("id");
          return id != nullptr && id->is_string() ? *id->as_string() : std::string("(none)");
        };
        const std::string expected_facts =
            !located ? error_of(located.error())
            : !*located
                ? "missing"
                : id_of((*located)->parsed.frontmatter) + " " + (*located)->parsed.title + " " + (*located)->facts.hash +
                      " " + std::to_string((*located)->facts.updated_at);
        EXPECT_EQ(!facts    ? error_of(facts.error())
                  : !*facts ? "missing"
                            : (*facts)->id.value_or("(none)") + " " + (*facts)->title + " " + (*facts)->hash + " " +
                                  std::to_string((*facts)->updated_at),
                  expected_facts)
            << path << " folders " << with_folders << " round " << round;
        // The front matter alone, as the section state hash reads it, is the located read's.
        auto fields = document::read_front_matter(root(), path, "scene", with_folders ? &light_folders : nullptr);
        const std::string expected_fields = !located ? error_of(located.error())
                                            : !*located ? "missing"
                                                        : "fields " + (*located)->parsed.frontmatter.dump();
        EXPECT_EQ(!fields ? error_of(fields.error()) : !*fields ? "missing" : "fields " + (*fields)->dump(),
                  expected_fields)
            << path << " folders " << with_folders << " round " << round;
      }
  // The comparisons above would also hold if both reads trimmed wrongly in the same way, so one
  // result is written out: outer spaces and line breaks go, and the markup stays.
  EXPECT_EQ(**document::read_trimmed_body(root(), "scenes/c.md", "scene"), "Body *one*.");
}

// Bodies kept between listings answer exactly as a fresh read by path after every kind of
// change to a file or its folder, including a rewrite of the same size whose modification
// time is put back; a file changed within the settling time of its last change is not kept.
TEST_F(DocumentRead, KeptBodiesAnswerAsAFreshReadAfterEveryChange) {
  namespace fs = std::filesystem;
  // The kept bodies are reached through free functions and not through an object, so earlier tests
  // in the same process may have left some. The exact count below needs an empty start.
  document::forget_kept_trimmed_bodies();
  // Each name tells the change its file goes through later. Every body ends in "one.", the four
  // bytes that most of the rewrites replace.
  const char* names[] = {"same-size.md", "grown.md",   "replaced.md", "swap-a.md",   "swap-b.md", "deleted.md",
                         "to-link.md",   "to-folder.md", "linked-twice.md", "to-bad-utf8.md", "to-bad-fm.md",
                         "chmod.md",     "unchanged.md"};
  std::vector<std::string> paths;
  for (const char* name : names) {
    const std::string path = std::string("scenes/") + name;
    put(path, "---\nid: " + std::string(name) + "\n---\n# T\n\nBody of " + name + " one.\n");
    paths.push_back(path);
  }
  for (const char* folder : {"Part", "Vol"}) {
    put(std::string("scenes/") + folder + "/in.md", std::string("# In\n\nInside ") + folder + " one.\n");
    paths.push_back(std::string("scenes/") + folder + "/in.md");
  }
  // These two files are not in the listed paths. Their text can only turn up after scenes/Part has
  // become a link to Other and Next has taken the name Vol.
  put("scenes/Other/in.md", "# In\n\nInside Part two.\n");
  put("scenes/Next/in.md", "# In\n\nInside Vol  two.\n");
  // Only files changed long enough before a read are kept.
  ::usleep(3'000'000);
  auto error_of = [](const DataError& e) {
    return "error " + e.error_code + " " + e.message.value_or("") + " " + (e.details ? e.details->dump() : "");
  };
  auto shown = [&](const Result<std::optional<std::string>>& r) {
    return !r ? error_of(r.error()) : !*r ? "missing" : "body " + **r;
  };
  // The folders are new on each call, so whatever carries over from one listing to the next is the
  // kept bodies and not an open folder.
  auto list_through_folders = [&]() {
    document::FolderPaths folders(root());
    std::vector<std::string> out;
    for (const std::string& path : paths) out.push_back(shown(document::read_trimmed_body(root(), path, "scene", &folders)));
    return out;
  };
  auto list_by_path = [&]() {
    std::vector<std::string> out;
    for (const std::string& path : paths) out.push_back(shown(document::read_trimmed_body(root(), path, "scene")));
    return out;
  };
  const std::vector<std::string> before = list_by_path();
  EXPECT_EQ(list_through_folders(), before);
  // Thirteen named files and two in folders make fifteen, so every listed body was kept and
  // nothing else was.
  EXPECT_EQ(document::kept_trimmed_body_count(), paths.size());
  EXPECT_EQ(list_through_folders(), before);  // answered from what was kept

  auto file = [&](const std::string& name) { return std::string(tmp_ / ("scenes/" + name)); };
  // Replaces text by other text of equal length and then restores the modification time to the
  // nanosecond. Size and modification time no longer reveal the change, though setting the time
  // moves the inode's change time. The first string must occur in the file.
  auto same_size_rewrite = [&](const std::string& name, const std::string& from, const std::string& to) {
    struct stat st {};
    ASSERT_EQ(::stat(file(name).c_str(), &st), 0);
    std::string text = test::read_text(file(name));
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << name;
    ASSERT_EQ(from.size(), to.size());
    text.replace(at, from.size(), to);
    test::write_text(file(name), text);
    test::set_mtime(file(name), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  same_size_rewrite("same-size.md", "one.", "two.");
  test::write_text(file("grown.md"), test::read_text(file("grown.md")) + "More.\n");
  {
    // Another file of the same size and modification time takes its place.
    struct stat st {};
    ASSERT_EQ(::stat(file("replaced.md").c_str(), &st), 0);
    std::string text = test::read_text(file("replaced.md"));
    text.replace(text.find("one."), 4, "new.");
    test::write_text(file(".next.md"), text);
    test::set_mtime(file(".next.md"), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // The name now leads to another inode with the same size and modification time, so only the
    // file's identity or its change time can show that it is new.
    fs::rename(file(".next.md"), file("replaced.md"));
  }
  // The three renames trade the names while each file keeps its own content. The two names are
  // equally long, so the sizes match as well, and a body kept under the old name would belong to
  // the other file.
  fs::rename(file("swap-a.md"), file(".swap.md"));
  fs::rename(file("swap-b.md"), file("swap-a.md"));
  fs::rename(file(".swap.md"), file("swap-b.md"));
  fs::remove(file("deleted.md"));
  // The content reached through the link is what it was before, but the path now ends in a link
  // and must be refused rather than answered from the kept body.
  fs::rename(file("to-link.md"), file(".target.md"));
  ASSERT_EQ(::symlink(file(".target.md").c_str(), file("to-link.md").c_str()), 0);
  fs::remove(file("to-folder.md"));
  fs::create_directories(file("to-folder.md"));
  // Nothing in the file changes except its number of names, and that alone turns a readable
  // document into a refused one.
  ASSERT_EQ(::link(file("linked-twice.md").c_str(), file(".second.md").c_str()), 0);
  // The new text is also four bytes long, but 0xff never occurs in UTF-8, so the fresh read fails
  // on the encoding.
  same_size_rewrite("to-bad-utf8.md", "one.", "on\xff.");
  // The id now starts with a bracket that is never closed, so the front matter no longer parses
  // although the size is unchanged.
  same_size_rewrite("to-bad-fm.md", "id: t", "id: [");
  // Write permission alone stops an ordinary user from reading, but not root. Whether the answer
  // changes depends on who runs the test, so the check for a visible difference below passes over
  // this file.
  ASSERT_EQ(::chmod(file("chmod.md").c_str(), 0200), 0);
  // A folder replaced by a link to another, and one by another folder of the same shape.
  fs::rename(tmp_ / "scenes/Part", tmp_ / "scenes/.Part");
  ASSERT_EQ(::symlink((tmp_ / "scenes/Other").c_str(), (tmp_ / "scenes/Part").c_str()), 0);
  fs::rename(tmp_ / "scenes/Vol", tmp_ / "scenes/.Vol");
  // Vol keeps its name but is now another folder holding another in.md, so a body kept for the old
  // folder must not answer for this one.
  fs::rename(tmp_ / "scenes/Next", tmp_ / "scenes/Vol");

  const std::vector<std::string> after = list_by_path();
  for (size_t i = 0; i + 1 < paths.size(); ++i)
    if (paths[i] != "scenes/unchanged.md" && paths[i] != "scenes/chmod.md") {
      EXPECT_NE(after[i], before[i]) << paths[i] << " (the change is one a read sees)";
    }
  // The first round starts with the bodies kept before the changes, and the second with whatever
  // the first left behind. After the forgetting below, the same listing must also come out of
  // nothing.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(list_through_folders(), after) << "round " << round;
  document::forget_kept_trimmed_bodies();
  EXPECT_EQ(list_through_folders(), after);

  // A file changed just now is read again, even when a second write of the same size puts
  // its modification time back within the same timestamp tick.
  document::forget_kept_trimmed_bodies();
  put("scenes/fresh.md", "# F\n\nFresh one.\n");
  paths = {"scenes/fresh.md"};
  EXPECT_EQ(list_through_folders(), list_by_path());
  // The file was written moments ago, within the settling time, so it was read but not kept.
  EXPECT_EQ(document::kept_trimmed_body_count(), 0u);
  // Had the first body been kept, this rewrite could pass unnoticed, as size and modification time
  // are both the same again.
  same_size_rewrite("fresh.md", "one.", "two.");
  EXPECT_EQ(list_through_folders(), (std::vector<std::string>{"body Fresh two."}));
}

TEST_F(DocumentRead, InvalidUtf8NamesTheNormalizedPath) {
  put("characters/v/bad.md", "# Bad\n\nab\xff\n");
  json::Value reply = source(action("readDocument", locator("characters\\v\\bad.md", "characters")));
  EXPECT_EQ(reply.get("errorCode")->dump(), R"("document_encoding_invalid")");
  EXPECT_EQ(reply.get("details")->dump(), R"({"path":"characters/v/bad.md"})");
  // The index counts bytes from zero in the whole file: "# Bad" and two line breaks take 0 to 6,
  // "ab" takes 7 and 8, and the bad byte is at 9.
  EXPECT_NE(reply.get("message")->as_string()->find("index 9"), std::string::npos) << reply.dump();
}

TEST_F(DocumentRead, TimesFromTheSectionStore) {
  const std::string text = "---\nid: doc-1\n---\n# Title\n\nBody text.\n";
  put("worldviews/w.md", text);
  test::set_mtime(tmp_ / "worldviews/w.md", 1'700'000'000, 0);
  const std::string matching = sha256_hex("Title\nBody text.");
  // It has the length and digits of a real hash, so the entry is accepted and only the comparison
  // with the body fails. ParseKeepsUsableEntriesOnly shows that a malformed hash would drop the
  // whole entry.
  const std::string stale(64, 'a');
  auto times_with = [&](const std::string& hash) {
    return R"({"documents":{"doc-1":{"createdAt":1000,"updatedAt":2000,"bodyHash":")" + hash + R"("}}})";
  };

  put("worldviews/.documents.json", times_with(matching));
  // The stored hash matches the body, so both stored times win, even over the much later
  // modification time of the file.
  json::Value doc = value_of(action("readDocument", locator("worldviews/w.md", "worldview")));
  EXPECT_EQ(doc.get("createdAt")->dump(), "1000");
  EXPECT_EQ(doc.get("updatedAt")->dump(), "2000");

  // The body changed since: the update time comes from the file; the creation time stays.
  put("worldviews/.documents.json", times_with(stale));
  doc = value_of(action("readDocument", locator("worldviews/w.md", "worldview")));
  EXPECT_EQ(doc.get("createdAt")->dump(), "1000");
  EXPECT_EQ(doc.get("updatedAt")->dump(), "1700000000000");

  // A times file holding more than the store reads is brought to the store's written form.
  put("worldviews/.documents.json",
      R"({"extra":1,"documents":{"doc-1":{"bodyHash":")" + matching + R"(","createdAt":1000,"updatedAt":2000,"note":"x"},"":{}}})");
  // Even the light read does this rewriting. The expected text has lost "extra", "note" and the
  // entry with the empty id, and its fields stand in the store's order, not the order they were
  // given in.
  value_of(action("readDocumentSource", locator("worldviews/w.md", "worldview")));
  EXPECT_EQ(get("worldviews/.documents.json"),
            "{\n  \"documents\": {\n    \"doc-1\": {\"createdAt\":1000,\"updatedAt\":2000,\"bodyHash\":\"" + matching +
                "\"}\n  }\n}\n");
  // The bytes it held are kept aside before the rewrite.
  EXPECT_TRUE(std::filesystem::exists(tmp_ / ".fablewick-recovery/document-times"));

  // A times file that cannot be read fails every read of the section.
  std::filesystem::remove(tmp_ / "worldviews/.documents.json");
  // A folder in place of the times file makes it unreadable without touching the document, so the
  // failure below can only come from the times.
  std::filesystem::create_directories(tmp_ / "worldviews/.documents.json");
  EXPECT_NE(code_of(action("readDocument", locator("worldviews/w.md", "worldview"))), "ok");
  EXPECT_EQ(source(action("readDocument", locator("worldviews/w.md", "worldview"))).get("ok")->dump(), "false");
}

TEST(DocumentTimes, ParseKeepsUsableEntriesOnly) {
  const std::string h(64, 'b');
  // A byte order mark is skipped. Entry "a" turns 12.0 into 12 and -1 into 0, "b" goes because its
  // hash is malformed, and the empty id goes too. Entry "c" stays for its good hash, but 2^53, one
  // past the largest safe integer, and the string both become 0.
  auto map = document_times::parse("\xEF\xBB\xBF" R"({"documents":{
    "a":{"createdAt":12.0,"updatedAt":-1,"bodyHash":")" + h + R"("},
    "b":{"createdAt":1,"updatedAt":2,"bodyHash":"ABC"},
    "":{"createdAt":1,"updatedAt":2,"bodyHash":")" + h + R"("},
    "c":{"createdAt":9007199254740992,"updatedAt":"x","bodyHash":")" + h + R"("}}})");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a"), (document_times::Entry{12, 0, h}));
  EXPECT_EQ(map.at("c"), (document_times::Entry{0, 0, h}));
  // A root that is not an object, or text that is not JSON, gives an empty map instead of an
  // error.
  EXPECT_TRUE(document_times::parse("[]").empty());
  EXPECT_TRUE(document_times::parse("not json").empty());
  EXPECT_EQ(*document_times::serialize({}), "{\n  \"documents\": {}\n}\n");
}

TEST(DocumentTimes, UlidAndFileTimes) {
  const std::string ulid = chapter_id();
  const std::string late = ulid_from_parts(1'800'000'000'000, {});
  struct Case {
    // A null pointer stands for a document without an id.
    const std::string* id;
    double mtime, birth;
    uint64_t created, updated;
  };
  // In the second case the id says 1.8e12, after the file's 1.7e12, so the birth time 1.6e12 is
  // taken. In the third the birth time is itself later than the modification time, which is used
  // for both. Negative times become 0.
  const Case cases[] = {
      {&ulid, 1.7e12, 0, kIdTime, 1'700'000'000'000},
      {&late, 1.7e12, 1.6e12, 1'600'000'000'000, 1'700'000'000'000},  // ULID later than the file
      {nullptr, 1.7e12, 1.8e12, 1'700'000'000'000, 1'700'000'000'000},
      {nullptr, -1500.0, 0, 0, 0},  // before 1970
  };
  for (const Case& c : cases) {
    auto t = document_times::parse_ulid_time(c.id, c.mtime, c.birth);
    EXPECT_EQ(t.created_at, c.created);
    EXPECT_EQ(t.updated_at, c.updated);
  }
}

TEST(DocumentInspect, FactsAsAsked) {
  // A failed inspection prints as the string "failed", so it shows up as a mismatch instead of
  // dereferencing an empty result.
  auto inspect = [](std::string_view raw, std::vector<std::string> include) {
    return document::inspect_document_file(raw, include).value_or(json::Value("failed")).dump();
  };
  const std::string text = "---\nid: 7\ntags: [a]\n---\n# T\n\n body \n";
  // The hash covers the raw text with its front matter, and no parsed part appears when nothing
  // from it was asked for.
  EXPECT_EQ(inspect(text, {"hash"}), R"({"hash":")" + sha256_hex(text) + R"("})");
  EXPECT_EQ(inspect(text, {}), "{}");
  EXPECT_EQ(inspect("plain text", {"content"}), R"({"parsed":{"content":"plain text"}})");
  // The fields come out in a fixed order, whatever the order of the request. The id is the number
  // 7, not a string, so it is reported as null.
  EXPECT_EQ(inspect(text, {"markdown", "id", "title"}), R"({"parsed":{"id":null,"title":"T","markdown":"body"}})");
  EXPECT_EQ(inspect("---\nid: x\n---\n", {"id"}), R"({"parsed":{"id":"x"}})");
  // Broken front matter makes the whole parsed part null, but the hash is still given, because it
  // needs only the bytes.
  EXPECT_EQ(inspect("---\nid: [\n---\nb", {"hash", "id"}),
            R"({"hash":")" + sha256_hex("---\nid: [\n---\nb") + R"(","parsed":null})");
  // The first 36 characters end just after the "mapping" kind, so the test fixes how data is
  // tagged and leaves the rest of its layout open.
  EXPECT_EQ(inspect("---\nn: 1\n---\n", {"data"}).substr(0, 36), R"({"parsed":{"data":{"kind":"mapping",)");
}

TEST_F(DocumentRead, DocumentInspectThroughExecute) {
  // The answers come in the order of the raws, one for each, and a text without a heading gets the
  // title "Untitled".
  json::Value reply = plain_source(action("documentInspect", R"({"raws":["# A\n","x"],"include":["title"]})"));
  EXPECT_EQ(reply.dump(), R"({"ok":true,"value":[{"parsed":{"title":"A"}},{"parsed":{"title":"Untitled"}}]})");
  // The unknown name is refused although the list of raws is empty, so the include list is checked
  // even when there is nothing to inspect.
  reply = plain_source(action("documentInspect", R"({"raws":[],"include":["nope"]})"));
  EXPECT_EQ(reply.get("errorCode")->dump(), R"("local_data_invalid_request")");
}

}  // namespace
}  // namespace data
