// Reference works: the path rule and the UUID forms, the chapter walk and titles, the work
// listing with its metadata normalisation (repairs keep the stored bytes first), reading
// chapters and resolving works through execute, the chapter order, and kills during a
// metadata repair or removal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/shared_read_mode.h"
#include "json/reader.h"
#include "modules.h"
#include "execute_reply_support.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"
#include "reference_files/work_files.h"
#include "base/failpoint.h"
#include "references/catalog.h"
#include "references/catalog_operations.h"
#include "references/listing_fingerprint.h"
#include "references/reference_works.h"
#include "reference_files/work_metadata.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::get;
using testing::put;
using namespace testing::replies;

// Drives reference works in throwaway projects and checks both the replies and the bytes left on
// disk. Most tests seed a work folder with the small JSON builders, then either send a command
// string through execute or call the listing, catalog and fingerprint functions directly. Repairs
// happen as a side effect of listing or loading, so a test triggers one by asking for something
// else and then compares the file with the copy under the recovery folder. The fixture opens a
// fresh project before each of its tests; the crash tests stand outside it and seed their own
// roots.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Plays two parts: an identifier no folder carries, to provoke a refusal, and the identifier of a
// second work beside the first.
constexpr const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The file name goes through the JSON writer, so blanks, quotes or backslashes in it reach the
// operation intact. The operation name is pasted in raw and must need no escaping.
std::string source(const std::string& op, const std::string& file_name) {
  return R"({"operation":"source","action":{"operation":")" + op + R"(","input":{"fileName":)" +
         json::Value(file_name).dump() + "}}}";
}
// A folder that does not exist counts as 0, which lets a test assert that nothing was kept even
// when no repair has ever created the recovery folder. It counts direct entries and does not
// descend.
size_t count_files(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) (void)e, ++n;
  return n;
}
// The extra text lands just before the closing brace, so it has to start with a comma, as in
// ,"x":1. With no extra the result is already normalised in its values, and listing leaves it
// alone although it is written compactly.
std::string metadata(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","title":"Work","createdAt":5,"order":1)" + extra + "}";
}

// Each test gets its own project folder, and the fatal assertion in SetUp keeps a test body from
// running against a project that did not open. The helpers write straight to disk and bypass the
// operations, which is how a test plants metadata that those operations would not write
// themselves.
class References : public ::testing::Test {
 protected:
  testing::TempProject project;
  fs::path root() const { return project.root; }
  // Holds the kept copies of replaced or removed files. The audit log lies one level higher, so
  // clearing this folder between cases does not lose the log.
  fs::path recovery() const { return root() / ".fablewick-recovery/references"; }
  std::string run(const std::string& command) { return execute(project.root, command); }
  void SetUp() override {
    install_modules();
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
  }
  // Takes the folder name and the raw metadata text separately, because the identifier inside the
  // file, not the folder name, is what names a work in commands.
  void work(const std::string& folder, const std::string& meta) {
    put(root() / "references" / folder / ".reference-work.json", meta);
  }
};

TEST(ReferencePaths, SafeRelativePathsAndUuidForms) {
  // Each refused path breaks one rule: empty, leading slash, empty segment in the middle or at the
  // end, a dot or dot-dot segment, a hidden segment, a backslash, a NUL. The last one passes its
  // length of 5 explicitly; without it the string would stop at the NUL and become the accepted
  // path a/b.
  const std::vector<std::pair<std::string, bool>> paths = {
      {std::string(kId) + "/a.md", true}, {std::string(kId) + "/Vol 1/a.md", true}, {"a", true},
      {"", false}, {"/a.md", false}, {"a//b.md", false}, {"a/", false}, {"a/../b.md", false},
      {"a/./b.md", false}, {"a/.hidden.md", false}, {"..", false}, {"a\\b.md", false},
      {std::string("a/b\0c", 5), false}};
  for (const auto& [path, safe] : paths) EXPECT_EQ(references::is_safe_relative_path(path), safe) << path;

  const std::string canonical = kId;
  // Five spellings parse to the same identifier, yet just the lower-case hyphenated one is
  // canonical. The form with its last hyphen moved to the end still has 36 characters, so a length
  // check alone would let it through; the one without hyphens that fails has 31 digits instead of
  // 32.
  const std::vector<std::pair<std::string, bool>> forms = {
      {canonical, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b-d9cb-469f-a16570867728950e-", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5bd9cb469fa16570867728950", false},
      {"", false}};
  for (const auto& [text, parses] : forms) {
    auto parsed = parse_uuid(text);
    EXPECT_EQ(parsed.has_value(), parses) << text;
    if (parsed) {
      EXPECT_EQ(uuid_text(*parsed), canonical) << text;
    }
    EXPECT_EQ(is_canonical_uuid(text), text == canonical) << text;
  }
  // The canonical test looks at the spelling, so an identifier of zeros passes although it carries
  // no version digit.
  EXPECT_TRUE(is_canonical_uuid("00000000-0000-0000-0000-000000000000"));
}

TEST(ReferencePaths, TitlesChapterNamesAndNumberOrder) {
  // A leading run of digits and its hyphen is dropped when something follows it: 12-.md keeps 12-
  // because nothing would remain, and a1-x keeps its prefix because it does not start with a
  // digit. The folder part goes as well, while an extension other than .md stays in the title.
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"w/0001-The Storm.md", "The Storm"}, {"Prologue.MD", "Prologue"}, {"12-.md", "12-"}, {"a1-x.md", "a1-x"},
      {"-x.md", "-x"}, {"1-x.txt", "x.txt"}, {"v/012-Opening.md", "Opening"}, {"Part-2.md", "Part-2"}};
  for (const auto& [name, title] : titles) EXPECT_EQ(references::title_from_file_name(name), title) << name;

  // The number is cut to a whole one and raised to at least 1, with NaN treated as 1, then padded
  // to three digits: 7.9 gives 007. Padding never shortens, so 1234 stays whole.
  EXPECT_EQ(numbered_chapter_file_name("Intro", 1), "001-Intro.md");
  EXPECT_EQ(numbered_chapter_file_name("Intro", 0), "001-Intro.md");
  EXPECT_EQ(numbered_chapter_file_name("Intro", -5), "001-Intro.md");
  EXPECT_EQ(numbered_chapter_file_name("Intro", std::nan("")), "001-Intro.md");
  EXPECT_EQ(numbered_chapter_file_name("Intro", 7.9), "007-Intro.md");
  EXPECT_EQ(numbered_chapter_file_name("Intro", 1234), "1234-Intro.md");
  // Control characters are removed from the title, and a title made of nothing else still yields a
  // file name with an empty title part.
  EXPECT_EQ(numbered_chapter_file_name("\x01\x1f", 3), "003-.md");
  // An 80-letter title is cut to 60 before the number and extension are added.
  std::string long_title(80, 'a');
  EXPECT_EQ(numbered_chapter_file_name(long_title, 2), "002-" + std::string(60, 'a') + ".md");

  // A numeric prefix needs at least three digits to count here. Anything else gets
  // 9007199254740991, that is 2^53 - 1, the largest integer below which doubles stay exact, and so
  // ranks as the highest number.
  EXPECT_EQ(references::chapter_number_key("w/001-a.md"), 1);
  EXPECT_EQ(references::chapter_number_key("w/01-a.md"), 9007199254740991.0);
  EXPECT_EQ(references::chapter_number_key("w/0x1-a.md"), 9007199254740991.0);
  // intro.md and 01-c.md share the fallback key, so they come first in descending order, and the
  // stable sort keeps them as they stood in the input. Then 10 goes before 2.
  std::vector<std::string> names = {"010-a.md", "002-b.md", "intro.md", "01-c.md"};
  std::stable_sort(names.begin(), names.end(), compare_chapter_numbers_descending);
  EXPECT_EQ(names, (std::vector<std::string>{"intro.md", "01-c.md", "010-a.md", "002-b.md"}));
  // Letter case of the extension does not matter, but a leading dot on the file name rules it out.
  EXPECT_TRUE(is_markdown_file_name("w/a.MD"));
  EXPECT_FALSE(is_markdown_file_name("w/.a.md"));
}

TEST_F(References, TheWalkFindsVisibleMarkdownFilesOnly) {
  // The tree mixes what the walk accepts with a hidden file, a hidden folder, a link to a file and
  // a link to a folder. Had LinkedVol been followed, d.md would turn up a second time under that
  // name.
  fs::path w = root() / "references/W";
  put(w / "a.MD", "x");
  put(w / "b.Md", "x");
  put(w / "notes.txt", "x");
  put(w / ".hidden.md", "x");
  put(w / ".volume/c.md", "x");
  put(w / "Vol/Inner/d.md", "x");
  fs::create_directories(w / "Empty/Deeper");
  fs::create_symlink(w / "a.MD", w / "link.md");
  fs::create_directory_symlink(w / "Vol", w / "LinkedVol");
  std::vector<std::string> found;
  ASSERT_TRUE(references::walk_reference_tree(w, "", found));
  // Sorting makes the comparison independent of the order the folder is read in. It goes by bytes,
  // which puts the capital V before a.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"Vol/Inner/d.md", "a.MD", "b.Md"}));
  // Folders without chapters are a success with an empty result, not an error.
  std::vector<std::string> none;
  ASSERT_TRUE(references::walk_reference_tree(w / "Empty", "", none));
  EXPECT_TRUE(none.empty());
}

TEST_F(References, ReadReferenceDocumentThroughExecute) {
  work("Old Notes", metadata(kId));
  // The text has 25 bytes in UTF-8, four of them for the emoji. Counted in UTF-16 units that is 25
  // - 4 + 2 = 23, the expected wordCount, so the count takes in blanks, line breaks and the
  // heading mark.
  const std::string content = "# Storm\n\nRain \xF0\x9F\x98\x80 fell.\n";
  put(root() / "references/Old Notes/0001-The Storm.md", content);
  put(root() / "references/Old Notes/empty.md", "");
  const std::string id = kId;

  json::Value doc = value_of(run(source("readReferenceDocument", id + "/0001-The Storm.md")));
  ASSERT_TRUE(doc.is_object()) << doc.dump();
  EXPECT_EQ(*doc.get("fileName")->as_string(), id + "/0001-The Storm.md");
  EXPECT_EQ(*doc.get("title")->as_string(), "The Storm");
  EXPECT_EQ(*doc.get("content")->as_string(), content);
  EXPECT_EQ(*doc.get("contentHash")->as_string(), sha256_hex(content));
  // The source hash is the first 16 hex digits of the full content hash, so the two can be checked
  // against each other without the text.
  EXPECT_EQ(*doc.get("sourceHash")->as_string(), sha256_hex(content).substr(0, 16));
  EXPECT_EQ(*doc.get("sourceWorkId")->as_string(), id);
  // The emoji counts two UTF-16 units.
  EXPECT_EQ(*doc.get("wordCount")->as_u64(), content.size() - 4 + 2);
  EXPECT_GT(*doc.get("mtime")->as_f64(), 0);
  EXPECT_NE(doc.get("html")->as_string()->find("<h1>Storm</h1>"), std::string::npos);

  // An empty chapter is still a document: it comes back with zero words and the hash of no bytes,
  // unlike a missing one, which comes back as null.
  json::Value empty = value_of(run(source("readReferenceDocument", id + "/empty.md")));
  EXPECT_EQ(*empty.get("wordCount")->as_u64(), 0u);
  EXPECT_EQ(*empty.get("contentHash")->as_string(), sha256_hex(""));

  // These all answer ok with null rather than an error. They cover a metadata file, a path that
  // climbs out and back in, an empty chapter name, a leading slash, an unknown work, a folder name
  // where the identifier belongs, and a chapter that is not there.
  for (const std::string& refused :
       {id + "/.reference-work.json", id + "/../Old Notes/0001-The Storm.md", id + "/", "/" + id + "/empty.md",
        std::string(kOther) + "/empty.md", std::string("Old Notes/empty.md"), id + "/missing.md"})
    EXPECT_EQ(run(source("readReferenceDocument", refused)), R"({"ok":true,"value":null})") << refused;
  // The identifier alone, with no slash and chapter, is an error and not the null that a chapter
  // that cannot be found gets.
  std::string bare = run(source("readReferenceDocument", id));
  EXPECT_EQ(code_of(bare), "reference_read_failed") << bare;
  // The listing repaired nothing: healthy files are never written.
  EXPECT_EQ(*get(root() / "references/Old Notes/.reference-work.json"), metadata(kId));
  // Reading and refusing must both leave the recovery folder without copies.
  EXPECT_EQ(count_files(recovery()), 0u);
}

TEST_F(References, ResolveReferenceWorkThroughExecute) {
  // Asked before any work exists, so the listing itself is empty.
  EXPECT_EQ(code_of(run(source("resolveReferenceWork", std::string(kId) + "/a.md"))), "reference_work_not_found");
  work("Old Notes", metadata(kId));
  const std::string id = kId;
  // Resolving looks at the leading identifier alone; the chapter behind it need not exist. A bare
  // identifier with no chapter part is refused on the next line.
  EXPECT_EQ(run(source("resolveReferenceWork", id + "/no such chapter.md")), R"({"ok":true,"value":")" + id + "\"}");
  EXPECT_EQ(code_of(run(source("resolveReferenceWork", id))), "reference_work_not_found");
  EXPECT_EQ(code_of(run(source("resolveReferenceWork", "Old Notes/a.md"))), "reference_work_not_found");
  // A second folder carrying the same identifier in upper case breaks the whole listing.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Identifiers are compared after normalising, so the upper-case copy collides with the first
  // work. The failure is not limited to the two folders: resolving and reading both stop with
  // reference_read_failed.
  work("Copy", metadata(upper));
  std::string twice = run(source("resolveReferenceWork", id + "/a.md"));
  EXPECT_EQ(code_of(twice), "reference_read_failed") << twice;
  EXPECT_EQ(message_of(twice), "invalid_or_duplicate_reference_source_work_id");
  EXPECT_EQ(code_of(run(source("readReferenceDocument", id + "/a.md"))), "reference_read_failed");
}

TEST_F(References, HiddenFilesAndLinksAreNotWorks) {
  // A hidden folder and a loose JSON file both carry well-formed metadata, so it is their place
  // that keeps them out of the listing.
  work(".hidden", metadata(kId));
  put(root() / "references/plain.json", metadata(kId));
  work("Real", metadata(kOther));
  // If the link were followed, Real and Linked would offer the same identifier and the listing
  // would fail as a duplicate instead of returning one work.
  fs::create_directory_symlink(root() / "references/Real", root() / "references/Linked");
  auto works = references::list_reference_works(root().string());
  ASSERT_TRUE(works) << works.error().error_code;
  ASSERT_EQ(works->size(), 1u);
  EXPECT_EQ((*works)[0].folder_name, "Real");
  EXPECT_EQ((*works)[0].source_work_id, kOther);
}

// One stored metadata text and the exact bytes expected after its repair. The folder name is part
// of the case because an unusable title falls back to it.
struct NormalisationCase {
  std::string name, stored, folder, written;
};

TEST_F(References, MetadataIsNormalisedOnceWithItsBytesKept) {
  const std::string id = kId;
  // Spells out the written form byte by byte: two-space indent, this member order, sourceUrl left
  // out when there is none, and a final newline. The numbers come as text so that 2.5 or
  // 9007199254740991 appear exactly as they should in the file.
  auto file = [&](const std::string& title, const std::string& created, const std::string& order,
                  const std::string& url = "") {
    std::string text = "{\n  \"id\": \"" + id + "\",\n  \"title\": \"" + title + "\",\n  \"createdAt\": " + created +
                       ",\n  \"order\": " + order;
    if (!url.empty()) text += ",\n  \"sourceUrl\": \"" + url + "\"";
    return text + "\n}\n";
  };
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // 295 letters plus the five characters of "  ab " make 300 units, which the title limit still
  // takes. Just the last blank is trimmed, leaving 299, and the two inner blanks stay.
  const std::string t300 = std::string(295, 'x') + "  ab ";
  // Values that cannot be used fall back instead of failing: a title to the folder name and then
  // to the identifier, createdAt and order to 0, sourceUrl to being absent. createdAt must be a
  // whole number from 0 to 2^53 - 1, while order may be a fraction but not negative. In the case
  // with 2^53 - 1 and order 2.5 the values are fine already; the unknown member x is what makes a
  // rewrite necessary.
  const std::vector<NormalisationCase> cases = {
      {"upper-case id", R"({"id":")" + upper + R"("})", "Work", file("Work", "0", "0")},
      {"braced id", R"({"id":"{)" + id + R"(}","title":"T","createdAt":5,"order":1})", "W", file("T", "5", "1")},
      {"unhyphenated id", R"({"id":"0f8fad5bd9cb469fa16570867728950e","title":" T ","order":1})", "W",
       file("T", "0", "1")},
      {"blank title", R"({"id":")" + id + R"(","title":" \t "})", "Folder Name", file("Folder Name", "0", "0")},
      {"301-unit title", R"({"id":")" + id + R"(","title":")" + std::string(301, 'y') + R"("})", "Folder",
       file("Folder", "0", "0")},
      {"blank title and folder", R"({"id":")" + id + R"(","title":""})", "   ", file(id, "0", "0")},
      {"300-unit title ending in blanks", R"({"id":")" + id + R"(","title":")" + t300 + R"("})", "F",
       file(std::string(295, 'x') + "  ab", "0", "0")},
      {"createdAt 1.5", R"({"id":")" + id + R"(","title":"T","createdAt":1.5})", "F", file("T", "0", "0")},
      {"createdAt -1", R"({"id":")" + id + R"(","title":"T","createdAt":-1})", "F", file("T", "0", "0")},
      {"createdAt 2^53", R"({"id":")" + id + R"(","title":"T","createdAt":9007199254740992})", "F",
       file("T", "0", "0")},
      {"createdAt text", R"({"id":")" + id + R"(","title":"T","createdAt":"5"})", "F", file("T", "0", "0")},
      {"createdAt 2^53-1 and order 2.5", R"({"id":")" + id + R"(","title":"T","createdAt":9007199254740991,"order":2.5,"x":1})",
       "F", file("T", "9007199254740991", "2.5")},
      {"order -1 and extra member", R"({"id":")" + id + R"(","title":"T","order":-1,"extra":true})", "F",
       file("T", "0", "0")},
      {"sourceUrl trimmed", R"({"id":")" + id + R"(","title":"T","sourceUrl":"  https://example.com/a  "})", "F",
       file("T", "0", "0", "https://example.com/a")},
      {"sourceUrl relative", R"({"id":")" + id + R"(","title":"T","sourceUrl":"a/b.html"})", "F",
       file("T", "0", "0")},
      {"sourceUrl empty", R"({"id":")" + id + R"(","title":"T","sourceUrl":""})", "F", file("T", "0", "0")},
  };
  for (const NormalisationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared so that each case starts with one work and no kept copies;
    // otherwise the count of exactly one copy below would add up over the cases.
    fs::remove_all(root() / "references");
    fs::remove_all(recovery());
    work(c.folder, c.stored);
    fs::path path = root() / "references" / c.folder / ".reference-work.json";
    // x.md does not exist and need not. The request makes the project list its works, and the
    // listing is what repairs the metadata.
    EXPECT_EQ(run(source("resolveReferenceWork", id + "/x.md")), R"({"ok":true,"value":")" + id + "\"}");
    EXPECT_EQ(*get(path), c.written);
    // Fatal on purpose: the next line dereferences the first directory entry, which must exist.
    ASSERT_EQ(count_files(recovery()), 1u);
    EXPECT_EQ(*get(fs::directory_iterator(recovery())->path()), c.stored);
    // The inode is taken between two identical requests. Equal bytes alone would not show a
    // needless rewrite, whereas a file swapped in by a second repair would have another inode.
    struct stat before {};
    ::stat(path.c_str(), &before);
    EXPECT_EQ(run(source("resolveReferenceWork", id + "/x.md")), R"({"ok":true,"value":")" + id + "\"}");
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(count_files(recovery()), 1u);
  }
  // The log survives the clean-up between cases, so one look at the end covers the loop.
  EXPECT_NE(get(root() / ".fablewick-recovery/project-health-audit.jsonl")->find("repair_reference_work_metadata"),
            std::string::npos);
}

TEST_F(References, UnusableMetadataIsRemovedAfterItsBytesAreKept) {
  // Three ways of being unusable: JSON that is not an object, text that is not JSON, and an object
  // whose id is no UUID. Without an identifier there is nothing to build a repaired file from, so
  // the file is taken away instead.
  for (const std::string& stored : {std::string("[]"), std::string("not json"), std::string(R"({"id":"w1"})")}) {
    SCOPED_TRACE(stored);
    fs::remove_all(root() / "references");
    fs::remove_all(recovery());
    work("W", stored);
    put(root() / "references/W/001-a.md", "text");
    // With its metadata gone the folder is no longer a work, so the request ends in not found
    // rather than a read failure. The chapter beside it has to stay as it was.
    EXPECT_EQ(code_of(run(source("resolveReferenceWork", std::string(kId) + "/x.md"))), "reference_work_not_found");
    EXPECT_FALSE(fs::exists(root() / "references/W/.reference-work.json"));
    EXPECT_EQ(*get(root() / "references/W/001-a.md"), "text");
    ASSERT_EQ(count_files(recovery()), 1u);
    EXPECT_EQ(*get(fs::directory_iterator(recovery())->path()), stored);
  }
  EXPECT_NE(get(root() / ".fablewick-recovery/project-health-audit.jsonl")->find("remove_reference_work_metadata"),
            std::string::npos);
}

TEST_F(References, MetadataRepairsAreRefusedUnderSharedReadAndDoneAlone) {
  // The upper-case identifier is enough to make the listing want a repair.
  work("W", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
  const std::string stored = *get(root() / "references/W/.reference-work.json");
  {
    // The mode lasts until the end of this block. The block has to close before the execute call
    // further down, which needs to be able to write.
    SharedReadModeScope shared;
    auto works = references::list_reference_works(root().string());
    ASSERT_FALSE(works);
    EXPECT_EQ(works.error().error_code, "local_data_shared_read_write_refused");
  }
  // The refusal comes before the first step of the repair: the file is unchanged and not even a
  // recovery copy has been made.
  EXPECT_EQ(*get(root() / "references/W/.reference-work.json"), stored);
  EXPECT_EQ(count_files(recovery()), 0u);
  // readReferenceDocument plans a shared read; the entry runs it again alone and it succeeds.
  put(root() / "references/W/a.md", "x");
  json::Value doc = value_of(run(source("readReferenceDocument", std::string(kId) + "/a.md")));
  ASSERT_TRUE(doc.is_object());
  // One copy shows that the repair ran once, although the request was first tried as a shared
  // read.
  EXPECT_EQ(count_files(recovery()), 1u);
  EXPECT_NE(get(root() / "references/W/.reference-work.json")->find(kId), std::string::npos);
  // With healthy files a shared read lists the work and writes nothing.
  SharedReadModeScope shared;
  // The same listing that was refused above now succeeds under the same mode, because the file has
  // been repaired in between and nothing is left to write.
  auto works = references::list_reference_works(root().string());
  ASSERT_TRUE(works);
  EXPECT_EQ(works->size(), 1u);
}

TEST_F(References, RemovalRefusesChapterFilesAndChangedBytes) {
  put(root() / "references/W/a.MD", "text");
  // The expected bytes match the file, so the refusal rests on the name alone, and it holds for
  // the extension in capitals too.
  auto md = reference_list::remove_metadata_file(root().string(), root() / "references/W/a.MD", "text");
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().error_code, "local_data_invalid_operation");
  EXPECT_TRUE(fs::exists(root() / "references/W/a.MD"));
  put(root() / "references/W/.reference-work.json", "new bytes");
  // The last argument is what the caller believes the file holds. When the disk says otherwise the
  // removal is refused and the newer bytes stay.
  auto changed =
      reference_list::remove_metadata_file(root().string(), root() / "references/W/.reference-work.json", "old bytes");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().error_code, "project_file_publication_changed");
  EXPECT_EQ(*get(root() / "references/W/.reference-work.json"), "new bytes");
}

TEST_F(References, ChapterOrderByNumberCollatorAndCatalogSlots) {
  work("W", metadata(kId));
  // Created out of order on purpose. 010 and 002 have numbers for sorting; 01 has too few digits
  // and intro has none, so those two come last and the collator puts 01-a before intro.
  for (const char* name : {"010-c.md", "002-b.md", "intro.md", "01-a.md"}) put(root() / "references/W" / name, "x");
  auto works = references::list_reference_works(root().string());
  ASSERT_TRUE(works);
  const std::string id = kId;
  // Takes catalogs keyed by work identifier. A failed listing is reported and gives an empty list,
  // so the comparison at the call fails visibly without dereferencing an error.
  auto order = [&](const std::map<std::string, json::Value>& records) {
    auto listed = references::list_reference_chapters_with_catalogs(root().string(), *works, records, "en");
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<std::string>();
  };
  EXPECT_EQ(order({}), (std::vector<std::string>{id + "/002-b.md", id + "/010-c.md", id + "/01-a.md", id + "/intro.md"}));
  // The first name gets order 2 and the second order 1, so the second argument is the one that
  // should come first.
  auto catalog = [&](const std::string& first, const std::string& second) {
    return *json::parse(R"({"catalog":{"chapters":[{"fileName":)" + json::Value(first).dump() +
                        R"(,"order":2},{"fileName":)" + json::Value(second).dump() + R"(,"order":1}]}})");
  };
  // 002-b and 010-c hold slots 0 and 1 by number. The catalog ranks 010-c first, so they trade
  // those two slots, and the uncatalogued files stay in slots 2 and 3.
  const std::vector<std::string> swapped = {id + "/010-c.md", id + "/002-b.md", id + "/01-a.md", id + "/intro.md"};
  EXPECT_EQ(order({{id, catalog("002-b.md", "010-c.md")}}), swapped);
  // Catalog file names match with the work identifier in front or with blanks around them, so both
  // spellings give the same order.
  EXPECT_EQ(order({{id, catalog(id + "/002-b.md", "  010-c.md\t")}}), swapped);
  // A catalogued file trades places only among catalogued slots.
  EXPECT_EQ(order({{id, catalog("intro.md", "002-b.md")}}),
            (std::vector<std::string>{id + "/002-b.md", id + "/010-c.md", id + "/01-a.md", id + "/intro.md"}));
  // An empty locale is refused even though the works are fine, since the names are compared by the
  // rules of a language.
  auto bad = references::list_reference_chapters_with_catalogs(root().string(), *works, {}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error_code, "local_data_locale_invalid");
}

TEST_F(References, DocumentPathsResolveAndDescribeReferences) {
  work("Old Notes", metadata(kId));
  put(root() / "references/Old Notes/Vol/001-a.md", "x");
  const std::string id = kId;
  // Both directions are asked in one request. The paths to resolve include a missing chapter, the
  // metadata file and an unknown folder; the references to describe include a folder name in place
  // of an identifier and an identifier that is no UUID.
  std::string reply = run(
      R"({"operation":"source","action":{"operation":"documentPaths","input":{"resolve":["references/Old Notes",)"
      R"("references/Old Notes/Vol/001-a.md","references/Old Notes/Vol","references/Old Notes/Vol/missing.md",)"
      R"("references/Old Notes/.reference-work.json","references/Other/a.md"],"describe":[)"
      R"({"kind":"referenceWork","sourceWorkId":")" + id + R"("},{"kind":"referenceChapter","fileName":")" + id +
      R"(/Vol/001-a.md"},{"kind":"referenceVolume","volumePath":")" + id + R"(/Vol"},)"
      R"({"kind":"referenceChapter","fileName":"Old Notes/a.md"},{"kind":"referenceWork","sourceWorkId":"x"}]}}})");
  json::Value v = value_of(reply);
  ASSERT_TRUE(v.is_object()) << reply;
  // Answers stand in the order of the questions, with null where there is none, so one failed
  // entry does not shift the others. A volume is given back as identifier plus folder path.
  EXPECT_EQ(v.get("resolved")->dump(), R"([{"kind":"referenceWork","sourceWorkId":")" + id +
                                           R"("},{"kind":"referenceChapter","fileName":")" + id +
                                           R"(/Vol/001-a.md"},{"kind":"referenceVolume","volumePath":")" + id +
                                           R"(/Vol"},null,null,null])");
  EXPECT_EQ(v.get("described")->dump(),
            R"(["references/Old Notes","references/Old Notes/Vol/001-a.md","references/Old Notes/Vol",null,null])");
}

// A valid catalog in its normalised form with the given chapters.
std::string catalog_text(const std::string& chapters, const std::string& extra = "") {
  return R"({"sourceUrl":"https://example.com/book","downloadMode":"local","discoveryStatus":"complete",)" + extra +
         R"("createdAt":1,"updatedAt":2,"chapters":[)" + chapters + "]}";
}
// The order is pasted as text, which lets a case store 2.0 and see it rewritten as 2. Naming a
// file also switches the status from pending to downloaded, so the two members agree.
std::string chapter(const std::string& id, const std::string& order, const std::string& file = "") {
  return R"({"id":")" + id + R"(","order":)" + order + R"(,"title":"T )" + id +
         R"(","url":"https://example.com/)" + id + R"(","status":")" + (file.empty() ? "pending" : "downloaded") +
         "\"" + (file.empty() ? "" : R"(,"fileName":")" + file + "\"") + "}";
}

TEST_F(References, TheCatalogLoaderRepairsOnceAndMovesUnusableFilesAside) {
  work("W", metadata(kId));
  fs::path file = root() / "references/W/.reference-catalog.json";
  // Goes to the loader directly, by folder name, and not through execute.
  auto load = [&]() { return catalog::load_catalog_for_work(root().string(), "W"); };
  const std::string healthy = catalog_text(chapter("a", "1") + "," + chapter("b", "2"));
  // An unusable catalog is not an error: the load succeeds without a value. The check text is
  // looked for in repaired files only.
  struct Case {
    std::string name, stored;
    bool usable;
    std::string check;  // a text the rewritten file holds
  };
  // The stored texts have no blank after a colon, while each check has one, so a check can match
  // the rewritten layout but not the stored one. For the cleaning case it finds the catalog's own
  // updatedAt of 2, not the 1 inside the cleaning record.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + healthy, true, R"("chapters": [)"},
      {"order 2.0", catalog_text(chapter("a", "1") + "," + chapter("b", "2.0")), true, R"("order": 2,)"},
      {"repeated ids", catalog_text(chapter("a", "1") + "," + chapter("a", "2") + "," + chapter("b", "3")), true,
       R"("sourceTruncated": true)"},
      {"missing createdAt", R"({"sourceUrl":"https://example.com/book","downloadMode":"local",)"
                            R"("discoveryStatus":"complete","updatedAt":2,"chapters":[]})",
       true, R"("createdAt": 0)"},
      {"cleaning with a fifth member",
       catalog_text("", R"("cleaning":{"status":"cleaned","sourceHash":")" + std::string(64, 'a') +
                            R"(","chapterHashes":{},"updatedAt":1,"x":1},)"),
       true, R"("updatedAt": 2)"},
      {"not JSON", "{not json", false, ""},
      {"null", "null", false, ""},
      {"array", "[]", false, ""},
      {"empty sourceUrl", R"({"sourceUrl":"","downloadMode":"local","discoveryStatus":"complete",)"
                          R"("createdAt":1,"updatedAt":2,"chapters":[]})",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recovery());
    put(file, c.stored);
    // The outer result tells whether the load worked, the value inside it whether there is a
    // catalog to use.
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().error_code;
    EXPECT_EQ(loaded->has_value(), c.usable);
    if (c.usable) {
      std::string written = *get(file);
      EXPECT_NE(written, c.stored);
      EXPECT_NE(written.find(c.check), std::string::npos) << written;
      EXPECT_FALSE(written.starts_with("\xEF\xBB\xBF"));
      EXPECT_TRUE(catalog::validate_catalog(*json::parse(written)).has_value());
      // The second load must find nothing left to repair. If normalising did not settle after one
      // pass, the file would change again here and the count below would show a second copy.
      ASSERT_TRUE(load());
      EXPECT_EQ(*get(file), written);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
    // Both a repair and a move aside keep exactly one copy, and it holds the stored bytes
    // including any byte-order mark.
    ASSERT_EQ(count_files(recovery()), 1u);
    EXPECT_EQ(*get(fs::directory_iterator(recovery())->path()), c.stored);
  }
  // Repeated ids keep the first entry and mark the catalog failed.
  put(file, catalog_text(chapter("a", "1") + "," + chapter("a", "2") + "," + chapter("b", "3")));
  // Of a, a and b two chapters remain. The a that stays has order 1, the first entry's value, and
  // discoveryStatus goes from complete to failed.
  json::Value repaired = **load();
  EXPECT_EQ(repaired.get("chapters")->as_array()->size(), 2u);
  EXPECT_EQ(repaired.get("chapters")->as_array()->at(0).get("order")->dump(), "1");
  EXPECT_EQ(*repaired.get("discoveryStatus")->as_string(), "failed");
  // A healthy catalog written compactly or in another member order is not rewritten.
  fs::remove_all(recovery());
  const std::string reordered =
      R"({"chapters":[],"updatedAt":2,"createdAt":1,"discoveryStatus":"complete","downloadMode":"local",)"
      R"("sourceUrl":"https://example.com/book"})";
  // The decision to rewrite rests on values, not on layout or member order. The loader also hands
  // back the bytes as read, so a caller can later compare them with the disk.
  for (const std::string& stored : {healthy, reordered}) {
    put(file, stored);
    auto loaded = catalog::load_normalized_catalog(root().string(), file);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->bytes, stored);
    EXPECT_EQ(*get(file), stored);
  }
  EXPECT_EQ(count_files(recovery()), 0u);
}

TEST_F(References, TheCatalogReadLimitAndTheGuardAgainstOtherWriters) {
  work("W", metadata(kId));
  fs::path file = root() / "references/W/.reference-catalog.json";
  const std::string healthy = catalog_text(chapter("a", "1"));
  // 67108864 is 64 * 1024 * 1024. Blanks after the object leave the JSON as it was, so the size is
  // the one thing that changes between this file and the next.
  std::string exact = healthy + std::string(67108864 - healthy.size(), ' ');
  put(file, exact);
  auto loaded = catalog::load_normalized_catalog(root().string(), file);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(fs::file_size(file), 67108864u);
  // One byte more is an error, and the file stays in place at its full size. It is not treated
  // like an unusable catalog and moved aside.
  put(file, exact + " ");
  loaded = catalog::load_normalized_catalog(root().string(), file);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().error_code, "project_file_too_large");
  EXPECT_EQ(fs::file_size(file), 67108865u);
  // Under shared read a repair is refused before anything is written.
  put(file, "\xEF\xBB\xBF" + healthy);
  {
    // The byte-order mark calls for a rewrite, which this mode forbids.
    SharedReadModeScope shared;
    loaded = catalog::load_normalized_catalog(root().string(), file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().error_code, "local_data_shared_read_write_refused");
  }
  EXPECT_EQ(*get(file), "\xEF\xBB\xBF" + healthy);
  EXPECT_EQ(count_files(recovery()), 0u);
  // A removal guarded by stale bytes leaves the other writer's file.
  auto removal = reference_list::remove_metadata_file(root().string(), file, "[]");
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().error_code, "project_file_publication_changed");
  EXPECT_EQ(*get(file), "\xEF\xBB\xBF" + healthy);
}

TEST_F(References, ListedChaptersFollowTheStoredCatalog) {
  work("W", metadata(kId));
  for (const char* name : {"010-c.md", "002-b.md", "intro.md", "01-a.md"}) put(root() / "references/W" / name, "x");
  // c has order 1 and b order 2, against their numbers, and one file name carries the work
  // identifier while the other does not. The catalog comes from disk this time, so the order shows
  // that the listing loads it by itself.
  put(root() / "references/W/.reference-catalog.json",
      catalog_text(chapter("b", "2", "002-b.md") + "," + chapter("c", "1", std::string(kId) + "/010-c.md")));
  auto works = references::list_reference_works(root().string());
  ASSERT_TRUE(works);
  auto listed = references::list_reference_chapters(root().string(), *works, "en");
  ASSERT_TRUE(listed);
  const std::string id = kId;
  EXPECT_EQ(*listed, (std::vector<std::string>{id + "/010-c.md", id + "/002-b.md", id + "/01-a.md", id + "/intro.md"}));
}

TEST_F(References, TheListingFingerprintSeesCountedChangesOnly) {
  fs::path w = root() / "references/W";
  put(w / "001-a.md", "x");
  put(w / "Vol/002-b.md", "x");
  put(w / "Vol/003-C.MD", "x");  // the chapter walk takes any letter case
  put(w / ".reference-work.json", metadata(kId));
  put(w / "notes.txt", "x");
  put(w / ".cache.json", "x");
  auto first = listing_fingerprint(w);
  ASSERT_TRUE(first);
  // The two folders are W and Vol. The four files are the three chapters and the metadata file;
  // notes.txt and .cache.json are left out.
  EXPECT_EQ(first->directories.size(), 2u);
  EXPECT_EQ(first->files.size(), 4u);
  EXPECT_TRUE(reference_list::verify_listing_unchanged(w, *first));
  // Neither rewriting uncounted files nor adding an uncounted name may count as a change. A
  // folder's own modification time moves when a name is added, so it cannot be part of what is
  // compared.
  put(w / "notes.txt", "changed");
  put(w / ".cache.json", "changed");
  fs::create_hard_link(w / "notes.txt", w / "notes2.txt");
  EXPECT_TRUE(reference_list::verify_listing_unchanged(w, *first));
  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  // The changes build on each other: each pass fingerprints the tree as the previous one left it.
  // The folder rename comes last because earlier entries use Vol, and the link made near the end
  // of the test relies on the new name Volume.
  const std::vector<Change> changes = {
      {"a chapter touched", [&] { fs::last_write_time(w / "001-a.md", fs::last_write_time(w / "001-a.md") + std::chrono::seconds(5)); }},
      {"an upper-case chapter touched",
       [&] { fs::last_write_time(w / "Vol/003-C.MD", fs::last_write_time(w / "Vol/003-C.MD") + std::chrono::seconds(5)); }},
      {"a chapter rewritten with its size and time put back",
       [&] {
         // The new text is one byte like the old one and the modification time is put back, so
         // size and time look untouched. The status-change time still moves, as setting file times
         // cannot restore it.
         auto time = fs::last_write_time(w / "001-a.md");
         std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past a coarse clock's tick
         put(w / "001-a.md", "y");
         fs::last_write_time(w / "001-a.md", time);
       }},
      {"metadata rewritten", [&] { put(w / ".reference-work.json", metadata(kId, R"(,"x":1)")); }},
      {"a chapter added", [&] { put(w / "Vol/003-c.md", "x"); }},
      {"a folder renamed", [&] { fs::rename(w / "Vol", w / "Volume"); }},
  };
  for (const Change& c : changes) {
    auto before = listing_fingerprint(w);
    ASSERT_TRUE(before);
    c.apply();
    auto verified = reference_list::verify_listing_unchanged(w, *before);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().error_code, "reference_listing_changed_during_metadata_read") << c.name;
  }
  // The starting folder itself is stamped, so an empty one gives one directory and no files, and
  // this is a success.
  fs::create_directories(root() / "references/Empty");
  auto empty = listing_fingerprint(root() / "references/Empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->directories.size(), 1u);
  EXPECT_TRUE(empty->files.empty());
  // A counted file with a second name is refused even when that name lies outside the folder,
  // because the link count belongs to the file. The hard link of notes.txt earlier passed since
  // that file is not counted.
  fs::create_hard_link(w / "001-a.md", root() / "references/second-link.md");
  auto linked = listing_fingerprint(w);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message.value_or(""), "project_database_file_invalid");
  // Without this the next fingerprint would fail on the hard link before it could show anything
  // about the symbolic one.
  fs::remove(root() / "references/second-link.md");
  // A symbolic link is refused whatever its name; link.txt would not be counted as a regular file.
  fs::create_symlink(w / "notes.txt", w / "Volume/link.txt");
  auto with_link = listing_fingerprint(w);
  ASSERT_FALSE(with_link);
  EXPECT_EQ(with_link.error().error_code, "reference_read_failed");
}

// The fingerprint reads folders in large chunks and takes statuses only where the listing's
// type leaves a question; the plain form below lists with readdir and takes every entry's
// status. Both must stamp the same folders and files in the same order.
ListingFingerprint plain_fingerprint(const fs::path& folder) {
  ListingFingerprint out;
  // Stamps a folder before its contents and enters a subfolder at its place among the sorted
  // names. Files of a subfolder therefore stand between those of its parent, and the comparison
  // depends on that order.
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    struct stat st {};
    EXPECT_EQ(::lstat(dir.c_str(), &st), 0);
    out.directories.push_back(DirectoryStamp{dir.native(), static_cast<int32_t>(st.st_dev), st.st_ino});
    // Names are collected and sorted first because a directory iterator gives no fixed order.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // These two names are the exception to the rule that skips dotted entries. Other dotted
      // files, such as .reference-list-cache.json, fall out on the next line, and so do hidden
      // folders with all they hold.
      bool metadata_file = name == ".reference-work.json" || name == ".reference-catalog.json";
      if (name.front() == '.' && !metadata_file) continue;
      struct stat entry {};
      EXPECT_EQ(::lstat((dir / name).c_str(), &entry), 0);
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The type comes from lstat, so links are not followed, and entries that are neither folders
      // nor regular files are passed over in silence.
      if (S_ISDIR(entry.st_mode)) {
        walk(dir / name);
      } else if (S_ISREG(entry.st_mode) && (metadata_file || lower.ends_with(".md"))) {
        out.files.push_back(FileStamp{(dir / name).native(), static_cast<int32_t>(entry.st_dev), entry.st_ino,
                                      static_cast<uint64_t>(entry.st_size), entry.st_mtim.tv_sec,
                                      static_cast<uint32_t>(entry.st_mtim.tv_nsec), entry.st_ctim.tv_sec,
                                      static_cast<uint32_t>(entry.st_ctim.tv_nsec)});
      }
    }
  };
  walk(folder);
  return out;
}

TEST_F(References, TheListingFingerprintMatchesAPlainWalk) {
  fs::path refs = root() / "references";
  put(refs / "W/.reference-work.json", metadata(kId));
  put(refs / "W/.reference-catalog.json", "{}");
  // The entries from here on are near misses: a cache file, hidden folders, a name that is just
  // .md, one without the dot, and one with .md in the middle. x.Md does count, and so does the
  // catalog two folders down.
  put(refs / "W/.reference-list-cache.json", "{}");
  put(refs / "W/.hidden/001-x.md", "hidden folder");
  put(refs / "W/.reference-files/book.epub", "imported");
  put(refs / "W/notes.txt", "not counted");
  put(refs / "W/a.md.txt", "not counted");
  put(refs / "W/.md", "hidden");
  put(refs / "W/md", "no extension");
  put(refs / "W/x.Md", "mixed case");
  put(refs / "W/Part Two/Sub/.reference-catalog.json", "{}");
  // Spreads 1500 chapters evenly, 500 to each of three nested folders: i = 0 goes to Part Two, 1
  // to W, 2 to Sub. Sizes run from 0 to 6 bytes, so empty files are stamped as well.
  for (int i = 0; i < 1500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%05d-Chapter.md", i);
    put(refs / (i % 3 == 0 ? "W/Part Two" : i % 3 == 1 ? "W" : "W/Part Two/Sub") / name, std::string(i % 7, 'x'));
  }
  fs::create_directories(refs / "Empty/Deeper");
  // The pipe has a chapter's name but is not a regular file. It must be left out without making
  // the fingerprint fail, unlike a symbolic link.
  ASSERT_EQ(::mkfifo((refs / "W/pipe.md").c_str(), 0600), 0);
  // Taken over the whole references folder rather than one work, so folders that are not works are
  // stamped too.
  auto taken = listing_fingerprint(refs);
  ASSERT_TRUE(taken) << taken.error().error_code;
  ListingFingerprint plain = plain_fingerprint(refs);
  EXPECT_EQ(taken->directories, plain.directories);
  ASSERT_EQ(taken->files.size(), plain.files.size());
  EXPECT_TRUE(taken->files == plain.files);
  // A stamp gives back the status it was taken from, as far as a listing reads it.
  struct stat st {};
  ASSERT_EQ(::lstat(taken->files.front().path.c_str(), &st), 0);
  // Rebuilds a status record from the stamp without asking the disk again. A link count of 1 can
  // be filled in because counted files with more links are refused.
  struct stat back = taken->files.front().status();
  EXPECT_EQ(back.st_dev, st.st_dev);
  EXPECT_EQ(back.st_ino, st.st_ino);
  EXPECT_EQ(back.st_size, st.st_size);
  EXPECT_EQ(back.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(back.st_ctim.tv_sec, st.st_ctim.tv_sec);
  EXPECT_TRUE(S_ISREG(back.st_mode) && back.st_nlink == 1);
}

TEST_F(References, AnotherWriterBetweenTheReadAndTheRepairKeepsItsFile) {
  work("W", metadata(kId));
  fs::path file = root() / "references/W/.reference-catalog.json";
  const std::string stored = "\xEF\xBB\xBF" + catalog_text(chapter("a", "1"));
  // Their catalog needs no repair and has another chapter id, so its bytes cannot be mistaken for
  // a repaired form of the first one.
  const std::string theirs = catalog_text(chapter("z", "1"));
  put(file, stored);
  // The other program saves its catalog once the repair has read the file and kept its copy.
  failpoint::act_at("publication.change.before", [&] { put(file, theirs); });
  auto loaded = catalog::load_normalized_catalog(root().string(), file);
  // Disarmed before the assertions, since a fatal one returns at once and would leave the hook set
  // for later tests.
  failpoint::disarm();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().error_code, "project_file_publication_changed");
  EXPECT_EQ(*get(file), theirs);
  // The next read takes the other writer's catalog as it is.
  auto again = catalog::load_normalized_catalog(root().string(), file);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->bytes, theirs);
}

TEST_F(References, CatalogLookupsByWorkId) {
  work("W", metadata(kId));
  put(root() / "references/W/001-a.md", "x");
  put(root() / "references/W/002-empty.md", "");
  put(root() / "references/W/.hidden.md", "x");
  work("V", metadata(kOther));
  put(root() / "references/V/001-a.md", "x");
  // Metadata may store an upper-case identifier and have it repaired, but a lookup takes the
  // canonical spelling alone.
  std::string upper = kId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Refusal {
    std::optional<std::string> id;
    std::string code;
  };
  // An absent or badly spelled identifier is an invalid path; a well-formed one that no work
  // carries is not found.
  for (const Refusal& r : std::vector<Refusal>{{std::nullopt, "reference_invalid_path"},
                                               {upper, "reference_invalid_path"},
                                               {"11111111-2222-4333-8444-555555555555", "reference_not_found"}}) {
    auto read = catalog::read_work_catalog(root().string(), r.id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().error_code, r.code) << r.id.value_or("none");
  }
  auto summary = catalog::read_catalog_summary(root().string(), kId);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->dump(), R"({"state":"missing"})");
  // A catalog that cannot be used reads the same as none at all, and asking for the summary is
  // enough to move it out of the work folder.
  put(root() / "references/W/.reference-catalog.json", "[]");
  summary = catalog::read_catalog_summary(root().string(), kId);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->dump(), R"({"state":"missing"})");
  EXPECT_FALSE(fs::exists(root() / "references/W/.reference-catalog.json"));
  put(root() / "references/W/.reference-catalog.json", catalog_text(chapter("a", "1")));
  auto read = catalog::read_work_catalog(root().string(), kId);
  ASSERT_TRUE(read && read->loaded);
  EXPECT_EQ(read->path, (root() / "references/W/.reference-catalog.json").string());
  summary = catalog::read_catalog_summary(root().string(), kId);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary->get("state")->as_string(), "ok");
  // The summary embeds the same catalog the full read returns.
  EXPECT_EQ(summary->get("catalog")->dump(), read->loaded->catalog.dump());

  auto works = references::list_reference_works(root().string());
  ASSERT_TRUE(works);
  const std::string id = kId, other = kOther;
  struct Content {
    std::string name;
    bool has;
  };
  // Unfit names give false, not an error. The chapter of the other work does exist and has
  // content, so the refusal comes from its belonging elsewhere; the path that climbs into V leads
  // to the same file and is refused too. Blanks around a name are ignored.
  for (const Content& c : std::vector<Content>{{id + "/001-a.md", true},
                                               {"  " + id + "/001-a.md ", true},
                                               {other + "/001-a.md", false},
                                               {id + "/../V/001-a.md", false},
                                               {id + "/.hidden.md", false},
                                               {id + "/009-missing.md", false},
                                               {id + "/002-empty.md", false}}) {
    auto has = catalog::chapter_file_has_content(root().string(), *works, id, c.name);
    ASSERT_TRUE(has) << c.name;
    EXPECT_EQ(*has, c.has) << c.name;
  }
  // Having no work identifier is an error, in contrast to the false answers above.
  auto no_id = catalog::chapter_file_has_content(root().string(), *works, std::nullopt, id + "/001-a.md");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().error_code, "reference_invalid_path");
}

TEST_F(References, DownloadsCarryOverOnlyWhereTheFileStillHasContent) {
  work("W", metadata(kId));
  put(root() / "references/W/001-a.md", "x");
  put(root() / "references/W/002-b.md", "");
  put(root() / "references/W/003-c.md", "x");
  put(root() / "references/W/004-d.md", "x");
  const std::string id = kId;
  // The key serves as chapter id, address and file name at once, so the new entry below can share
  // some of these and differ in others. The extra text starts with a comma.
  auto downloaded = [&](const std::string& key, const std::string& extra) {
    return R"({"id":")" + key + R"(","order":1,"title":"T","url":"https://example.com/)" + key +
           R"(","status":"downloaded","fileName":")" + id + "/" + key + R"(.md","downloadedAt":7)" + extra + "}";
  };
  // The id gets an n in front, while the address is the same as in the downloaded entry. Order and
  // title are alike throughout, so the address is what ties a new entry to its earlier one.
  auto pending = [&](const std::string& key, const std::string& extra) {
    return R"({"id":"n)" + key + R"(","order":1,"title":"T","url":"https://example.com/)" + key +
           R"(","status":"pending","readSource":{"x":1})" + extra + "}";
  };
  json::Value previous = *json::parse(
      catalog_text(downloaded("001-a", "") + "," + downloaded("002-b", "") + "," +
                       downloaded("003-c", R"(,"sourceKind":"document")") + "," + downloaded("004-d", ""),
                   R"("preparationPausedAt":9,)"));
  json::Value fresh = *json::parse(catalog_text(
      pending("001-a", "") + "," + pending("002-b", "") + "," + pending("003-c", "") + "," + pending("005-e", "")));
  // 99 differs from the 1 in the previous catalog, so the result shows which side createdAt came
  // from.
  fresh.as_object()->insert("createdAt", json::Value(uint64_t{99}));
  auto merged = catalog::preserve_downloads(root().string(), id, fresh, previous);
  ASSERT_TRUE(merged);
  // The creation time and the pause time belong to the work's history and come from the previous
  // catalog, even though the chapters come from the new one.
  EXPECT_EQ(merged->get("createdAt")->dump(), "1");
  EXPECT_EQ(merged->get("preparationPausedAt")->dump(), "9");
  const json::Array& chapters = *merged->get("chapters")->as_array();
  // Carried over: the status, the file and its times; the previous chapter had no
  // "readSource", so the new one loses its own.
  EXPECT_EQ(*chapters[0].get("status")->as_string(), "downloaded");
  EXPECT_EQ(*chapters[0].get("fileName")->as_string(), id + "/001-a.md");
  EXPECT_EQ(chapters[0].get("downloadedAt")->dump(), "7");
  EXPECT_EQ(chapters[0].get("readSource"), nullptr);
  // An empty previous file, and a document download where the new entry is a page, stay new.
  for (size_t i : {1u, 2u, 3u}) {
    // Index 3 is 005-e, which has no earlier entry with its address. The earlier 004-d has content
    // but no counterpart in the new list, so its download is not handed to another chapter.
    EXPECT_EQ(*chapters[i].get("status")->as_string(), "pending") << i;
    EXPECT_EQ(chapters[i].get("fileName"), nullptr) << i;
  }
  // Without a previous catalog the new one passes through untouched, with its own creation time
  // and readSource.
  auto unchanged = catalog::preserve_downloads(root().string(), id, fresh, std::nullopt);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->dump(), fresh.dump());
}

TEST_F(References, WorkWalksNumberedTitlesAndRecordFiles) {
  fs::path w = root() / "references/W";
  work("W", metadata(kId));
  put(w / ".reference-usage.json", "{}");
  put(w / ".reference-catalog.json", "{}");
  put(w / "001-a.MD", "x");
  put(w / "notes.txt", "x");
  put(w / "Vol/002-b.md", "x");
  put(w / "Vol/.reference-work.json", "{}");
  put(w / ".hidden/003-c.md", "x");
  std::vector<std::string> files, folders;
  ASSERT_TRUE(collect_work_entries(w, "", files, folders));
  std::sort(files.begin(), files.end());
  // The metadata file at the top of the work is left out, while one inside a volume is listed like
  // an ordinary entry. The usage file, the plain text and the hidden folder do not appear.
  EXPECT_EQ(files, (std::vector<std::string>{".reference-catalog.json", "001-a.MD", "Vol/.reference-work.json",
                                             "Vol/002-b.md"}));
  EXPECT_EQ(folders, std::vector<std::string>{"Vol"});
  std::vector<std::string> chapters;
  ASSERT_TRUE(collect_chapter_files(w, "", chapters));
  std::sort(chapters.begin(), chapters.end());
  // Unlike the walk above and the one used for reading, this one goes into hidden folders, so
  // .hidden/003-c.md is found.
  EXPECT_EQ(chapters, (std::vector<std::string>{".hidden/003-c.md", "001-a.MD", "Vol/002-b.md"}));
  // One link anywhere below makes both walks fail, even though its name is not that of a chapter.
  fs::create_symlink(w / "notes.txt", w / "Vol/link");
  // The walks append to the lists they are given, so the earlier results are cleared first.
  files.clear(), folders.clear(), chapters.clear();
  auto linked = collect_work_entries(w, "", files, folders);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().error_code, "reference_invalid_path");
  auto linked_chapters = collect_chapter_files(w, "", chapters);
  ASSERT_FALSE(linked_chapters);
  EXPECT_EQ(linked_chapters.error().error_code, "reference_invalid_path");

  fs::path n = root() / "numbered";
  fs::create_directories(n);
  // With no matching title in the folder the numbering starts at 1.
  EXPECT_EQ(*next_numbered_title(n, "Chapter"), "Chapter 1");
  put(n / "Chapter.md", "");
  put(n / "002-Chapter 4.md", "");
  put(n / "Chapter x.md", "");
  put(n / "Chapter\u30003.md", "");
  put(n / "Chapters 9.md", "");
  // The file prefix 002- is dropped before matching, so Chapter 4 is the highest and 5 follows.
  // Chapters 9 is another title; counting it would have given 10.
  EXPECT_EQ(*next_numbered_title(n, "Chapter"), "Chapter 5");

  json::Value entry = *json::parse(R"({"id":"a","fileName":"W/001-a.md"})");
  // The first two calls differ in the flag alone: with the same listed file the entry stays when
  // it is false and goes when it is true. In the third the entry's own id is in the first list,
  // which drops it whatever the flag says.
  EXPECT_TRUE(keep_catalog_chapter({"b"}, false, {"W/001-a.md"}, entry));
  EXPECT_FALSE(keep_catalog_chapter({"b"}, true, {"W/001-a.md"}, entry));
  EXPECT_FALSE(keep_catalog_chapter({"a"}, false, {}, entry));

  const std::string id = kId;
  auto path = reference_work::reference_file_path(root().string(), id + "/Vol/002-b.md");
  ASSERT_TRUE(path);
  // Compared with the canonical path because the temporary root may itself be reached through a
  // link.
  EXPECT_EQ(fs::path(*path), fs::weakly_canonical(w / "Vol/002-b.md"));
  auto unknown = reference_work::reference_file_path(root().string(), std::string(kOther) + "/a.md");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().error_code, "reference_work_not_found");

  auto pub = publication::Publication::open(root());
  ASSERT_TRUE(pub);
  ASSERT_TRUE(publish_json_file(*pub, w / "record.json", *json::parse(R"({"a":[1]})")));
  // Commit takes the publication by move, so it is not used afterwards. The file is read back only
  // once the commit has succeeded.
  ASSERT_TRUE(publication::Publication::commit(std::move(*pub)));
  EXPECT_EQ(*get(w / "record.json"), "{\n  \"a\": [\n    1\n  ]\n}\n");
}

// A kill at every step of a metadata repair or removal leaves the old file, or the new state
// with the old bytes kept under the recovery folder; never neither.
void sweep(const std::string& stored, bool removal) {
  // Not part of the fixture, so the modules are installed here, and the seed opens the project in
  // the root it is handed.
  install_modules();
  auto seed = [&](const fs::path& root) {
    std::string opened = execute(root, R"({"operation":"open","createIfMissing":true})");
    EXPECT_EQ(opened, R"({"ok":true,"value":null})");
    if (opened != R"({"ok":true,"value":null})") return false;
    put(root / "references/W/.reference-work.json", stored);
    put(root / "references/W/001-a.md", "x");
    return true;
  };
  // A repair ends in ok and a removal in not found, since the work loses its identifier. Both mean
  // that the change ran through; any other code is a failure.
  auto change = [](const fs::path& root) {
    std::string reply = execute(root, source("resolveReferenceWork", std::string(kId) + "/x.md"));
    return reply.starts_with(R"({"ok":true)") || code_of(reply) == "reference_work_not_found";
  };
  // Returns 0 for the old file, 1 for the finished change and -1 for a state that must not occur.
  // Old bytes in place are accepted without looking for a copy, as a kill may fall before or after
  // the copy is made.
  auto classify = [&](const fs::path& root) {
    auto now = get(root / "references/W/.reference-work.json");
    if (now && *now == stored) return 0;
    bool kept = false;
    if (fs::exists(root / ".fablewick-recovery/references"))
      for (const auto& e : fs::directory_iterator(root / ".fablewick-recovery/references"))
        kept = kept || *get(e.path()) == stored;
    if (!kept) return -1;
    // After a removal the file has to be gone; other bytes in its place are wrong. After a repair
    // it has to exist and hold the lower-case identifier, which the stored upper-case text cannot
    // match.
    if (removal) return now ? -1 : 1;
    return now && now->find(kId) != std::string::npos ? 1 : -1;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

// An array holds no identifier, so the listing removes this file rather than repairing it.
TEST(ReferencesCrash, MetadataRemovalIsOldOrGoneWithItsCopyAfterAKillAtEveryStep) { sweep("[]", true); }
TEST(ReferencesCrash, MetadataRepairIsOldOrNewWithItsCopyAfterAKillAtEveryStep) {
  sweep(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", false);
}

TEST(ReferencesCrash, CatalogRepairIsOldOrNewWithItsCopyAfterAKillAtEveryStep) {
  install_modules();
  // Needs two repairs at once, dropping the byte-order mark and the repeated id, and they must
  // appear together or not at all.
  const std::string stored = "\xEF\xBB\xBF" + catalog_text(chapter("a", "1") + "," + chapter("a", "2"));
  auto seed = [&](const fs::path& root) {
    if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
    put(root / "references/W/.reference-work.json", metadata(kId));
    put(root / "references/W/.reference-catalog.json", stored);
    return true;
  };
  // Calls the loader directly and demands a usable catalog, as this file can be repaired and must
  // not end up moved aside.
  auto change = [](const fs::path& root) {
    auto loaded = catalog::load_catalog_for_work(root.string(), "W");
    return loaded && loaded->has_value();
  };
  // A missing catalog is a failure here at any step: the repair has to replace the file without a
  // moment in which neither form is in place.
  auto classify = [&](const fs::path& root) {
    auto now = get(root / "references/W/.reference-catalog.json");
    if (!now) return -1;
    if (*now == stored) return 0;
    bool kept = false;
    if (fs::exists(root / ".fablewick-recovery/references"))
      for (const auto& e : fs::directory_iterator(root / ".fablewick-recovery/references"))
        kept = kept || *get(e.path()) == stored;
    // New bytes count as finished only when they parse, pass validation and the old bytes are
    // kept. A half-written file fails to parse and gives -1.
    auto parsed = json::parse(*now);
    return kept && parsed && catalog::validate_catalog(*parsed) ? 1 : -1;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
