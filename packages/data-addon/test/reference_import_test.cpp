// Staged reference import through execute: begin, append (Markdown, HTML, raw bytes), finish,
// the reads and the paging of a staged text, the manuscript round trip, discard, the refusals
// that make an import expired, the sweep of stale staging folders, and kills at every step of
// the writing operations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/shared_names.h"
#include "base/utf8.h"
#include "json/reader.h"
#include "modules.h"
#include "execute_reply_support.h"
#include "project_crash_harness.h"
#include "publication/publication.h"
#include "publication_test_support.h"
#include "references/reference_import.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::get;
using testing::put;
using namespace testing::replies;

// The fixture registers this work by writing its record file directly, so begin finds it without
// going through another operation.
constexpr const char* kWork = "0f8fad5b-d9cb-469f-a165-70867728950e";
// No test registers a work under this id, so begin refuses it with reference_not_found and read
// treats it as a work that does not own the import.
constexpr const char* kOtherWork = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kImport = "3b241101-e2bb-4255-8caf-4136c566a962";

// The input is JSON text spliced into the command as it stands. Callers must escape their own
// strings, which lets a test send malformed or oddly spelled values unchanged.
std::string op(const std::string& op, const std::string& input) {
  return testing::source_action("referenceImport", op, input);
}

// The soft error code of a successful {"ok":false,...} value.

std::string file_meta(int n, const std::string& extra = "") {
  // contentSize is sent as 0 whatever the text is, so a different size in a later manifest must
  // have been counted by the import itself. The extra members go inside the file object and must
  // start with their own comma.
  return R"({"fileId":"file-)" + std::to_string(n) + R"(","name":"f)" + std::to_string(n) +
         R"(.txt","title":"T","warnings":[],"contentSize":0)" + extra + "}";
}

// Each test gets a fresh temporary project and talks to it through execute, then looks at the
// staging folder on disk. Checking both sides matters because a reply can be right while the
// folder holds a wrong or leftover file.
class ReferenceImport : public ::testing::Test {
 protected:
  testing::TempProject project;
  fs::path root() const { return project.root; }
  // The folder name carries the id character for character, so two spellings of one UUID give two
  // different folders.
  fs::path staging(const std::string& id = kImport) const {
    return root() / ".fablewick-workspace/tmp" / ("reference-import-" + id);
  }
  std::string run(const std::string& command) { return execute(project.root, command); }
  // The modules have to be installed before the first execute. The work record is written after
  // open has created the project, because begin looks the work up by the id in that record.
  void SetUp() override {
    install_modules();
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    put(root() / "references/Work/.reference-work.json",
        std::string(R"({"id":")") + kWork + R"(","title":"Work","createdAt":5,"order":1})");
  }
  // The default time is a fixed moment in milliseconds, which keeps the sweep of old folders
  // independent of the day the test runs. Tests that care about age pass their own value.
  std::string begin(const std::string& id = kImport, uint64_t now = 1'700'000'000'000ULL,
                    const std::string& work = kWork) {
    return run(op("begin", R"({"importId":)" + q(id) + R"(,"sourceWorkId":)" + q(work) +
                               R"(,"autoSplit":false,"now":)" + std::to_string(now) + "}"));
  }
  // The content holds JSON members without a leading comma, while meta_extra goes into the file
  // object and needs one. Swapping the two conventions yields broken JSON instead of the refusal a
  // test wants.
  std::string append(int n, const std::string& content, const std::string& id = kImport,
                     const std::string& meta_extra = "") {
    return run(op("append", R"({"importId":)" + q(id) + R"(,"file":)" + file_meta(n, meta_extra) + "," + content + "}"));
  }
  std::string finish(const std::string& id = kImport) { return run(op("finish", R"({"importId":)" + q(id) + "}")); }
  // Opens the object with both ids and closes it after rest, so rest is either empty or begins
  // with a comma and has no closing brace.
  std::string with_work(const std::string& rest) {
    return R"({"importId":")" + std::string(kImport) + R"(","sourceWorkId":")" + kWork + "\"" + rest + "}";
  }
};

// One import is followed through its whole life, so the steps depend on each other: file-4 must
// stay unparsed until the manuscript part, and file-2.md must exist until the step that removes
// it.
TEST_F(ReferenceImport, BeginAppendFinishThenReadPageAndParse) {
  ASSERT_EQ(begin(), R"({"ok":true,"value":{"ok":true,"warnings":[]}})");
  // The draft is compared as exact text, which pins the key order and shows that the time given to
  // begin is not stored in it.
  EXPECT_EQ(get(staging() / "draft.json"),
            std::string(R"({"importId":")") + kImport + R"(","sourceWorkId":")" + kWork +
                R"(","autoSplit":false,"files":[]})");
  // Markdown: its size counts characters, not bytes.
  ASSERT_EQ(append(1, R"("markdown":"héllo")"), R"({"ok":true,"value":{"ok":true,"warnings":[]}})");
  // HTML is staged as Markdown; one without content falls back to the plain text.
  ASSERT_EQ(value_of(append(2, R"("html":"<p>A <b>bold</b> line</p>")")).get("ok")->as_bool(), true);
  ASSERT_EQ(value_of(append(3, R"("html":"<p> </p>","plainText":"x")")).get("ok")->as_bool(), true);
  // Raw bytes wait for the host's conversion.
  std::string pdf = std::string("%PDF\0\xff", 6);
  // The bytes contain a NUL, so the string above is built with an explicit length of 6; without it
  // the text would end after four bytes. The images count travels in the metadata and has to come
  // back in the manifest.
  ASSERT_EQ(value_of(append(4, R"("sourceBase64":)" + q(encode_base64(pdf)), kImport, R"(,"images":2)"))
                .get("ok")
                ->as_bool(),
            true);
  EXPECT_EQ(get(staging() / "file-1.md"), "héllo");
  // The conversion from HTML ends its Markdown with a newline, while the Markdown and plain text
  // of the other two files are stored without one.
  EXPECT_EQ(get(staging() / "file-2.md"), "A **bold** line\n");
  EXPECT_EQ(get(staging() / "file-3.md"), "x");
  EXPECT_EQ(get(staging() / "file-4.source"), pdf);
  EXPECT_FALSE(fs::exists(staging() / "file-4.md"));

  // Before finish the import is absent for the readers.
  EXPECT_EQ(value_of(run(op("read", R"({"importId":")" + std::string(kImport) + "\"}"))).dump(),
            R"({"manifest":null,"warnings":[]})");
  // After finish the readers see the import. The first file reports 5, the characters of its text,
  // although it takes 6 bytes and the request said 0. The raw file reports 0 and needsParsing,
  // since it has no Markdown yet.
  json::Value finished = value_of(finish());
  const json::Array& files = *finished.get("manifest")->get("files")->as_array();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].dump(), R"({"fileId":"file-1","name":"f1.txt","title":"T","warnings":[],"contentSize":5})");
  EXPECT_EQ(files[3].dump(),
            R"({"fileId":"file-4","name":"f4.txt","title":"T","needsParsing":true,"images":2,"warnings":[],"contentSize":0})");
  EXPECT_FALSE(fs::exists(staging() / "draft.json"));

  // read refreshes sizes from the staged texts; another work sees nothing.
  put(staging() / "file-1.md", "héllo!");
  // The staged text was changed behind the manifest's back from 5 to 6 characters. Getting 6 here
  // proves that read counts the file on disk and does not repeat the size recorded at finish.
  json::Value read = value_of(run(op("read", with_work(""))));
  EXPECT_EQ(read.get("manifest")->get("files")->as_array()->at(0).get("contentSize")->as_u64(), 6u);
  EXPECT_EQ(value_of(run(op("read", R"({"importId":")" + std::string(kImport) + R"(","sourceWorkId":")" +
                                        kOtherWork + "\"}")))
                .dump(),
            R"({"manifest":null,"warnings":[]})");

  // snapshot: hashes of every parsed file, texts only for the listed ones.
  json::Value snap = value_of(run(op("snapshot", with_work(R"(,"fileIds":["file-2"])"))));
  // The first entry has a hash but a null text because only file-2 was listed, and its hash is
  // that of the edited text. The last has neither, as nothing was parsed for it. The dumps also
  // pin a key order that differs between the two cases.
  const json::Array& entries = *snap.get("files")->as_array();
  EXPECT_EQ(entries[0].dump(), R"({"fileId":"file-1","contentHash":")" + sha256_hex("héllo!") + R"(","markdown":null})");
  EXPECT_EQ(*entries[1].get("markdown")->as_string(), "A **bold** line\n");
  EXPECT_EQ(entries[3].dump(), R"({"fileId":"file-4","markdown":null,"contentHash":null})");
  EXPECT_EQ(snap.get("manifestHash")->as_string()->size(), 64u);

  // readFile answers for files that cannot be paged yet.
  EXPECT_EQ(soft_code_of(run(op("readFile", with_work(R"(,"fileId":"file-4","offset":0,"limit":10)")))),
            "images_pending");
  EXPECT_EQ(soft_code_of(run(op("readFile", with_work(R"(,"fileId":"file-9","offset":0,"limit":10)")))),
            "file_not_found");

  // The manuscript round trip works once; the same request again is expired.
  json::Value manuscript = value_of(run(op("readManuscript", with_work(R"(,"fileId":"file-4")"))));
  EXPECT_EQ(*manuscript.get("bytesBase64")->as_string(), encode_base64(pdf));
  EXPECT_EQ(*manuscript.get("inputHash")->as_string(), sha256_hex(pdf));
  // The hashes are inserted with dump, which already supplies the JSON quotes; adding more around
  // them would break the request. The command is kept in a variable so that the identical text can
  // be sent twice.
  std::string parsed = op("writeParsed", with_work(R"(,"fileId":"file-4","manifestHash":)" +
                                                   manuscript.get("manifestHash")->dump() + R"(,"inputHash":)" +
                                                   manuscript.get("inputHash")->dump() +
                                                   R"(,"markdown":"# Page one","warnings":[{"page":3,"code":"pdf_page_without_text"}])"));
  // Writing the parsed text also updates the manifest entry: needsParsing turns false, the page
  // warning is stored and the size becomes 10, the characters of "# Page one".
  json::Value written = value_of(run(parsed));
  EXPECT_EQ(written.get("manifest")->get("files")->as_array()->at(3).dump(),
            R"({"fileId":"file-4","name":"f4.txt","title":"T","needsParsing":false,"images":2,"warnings":[{"page":3,"code":"pdf_page_without_text"}],"contentSize":10})");
  EXPECT_EQ(get(staging() / "file-4.md"), "# Page one");
  // The repeated request still carries the manifest hash taken before the first write, while the
  // manifest entry has changed since then.
  EXPECT_EQ(code_of(run(parsed)), "reference_import_expired");

  // Paging in characters: 250,000 of them.
  std::string big;
  // Each round adds two characters in three bytes, giving 250,000 characters in 375,000 bytes. The
  // uneven ratio makes a mix-up of characters and bytes show in the numbers below.
  for (int i = 0; i < 125'000; ++i) big += "é.";
  put(staging() / "file-1.md", big);
  json::Value page = value_of(run(op("readFile", with_work(R"(,"fileId":"file-1","offset":0,"limit":100000)"))));
  // The first page covers 100,000 characters, that is 50,000 pairs of three bytes, so the content
  // measures 150,000 bytes while the next offset stays in characters.
  EXPECT_EQ(page.get("value")->get("nextContentOffset")->as_u64(), 100'000u);
  EXPECT_EQ(page.get("value")->get("content")->as_string()->size(), 150'000u);
  // From 200,000 there are 50,000 characters left, fewer than the limit: 25,000 pairs or 75,000
  // bytes. A null next offset marks the last page.
  page = value_of(run(op("readFile", with_work(R"(,"fileId":"file-1","offset":200000,"limit":100000)"))));
  EXPECT_EQ(page.get("value")->get("contentSize")->as_u64(), 250'000u);
  EXPECT_EQ(page.get("value")->get("content")->as_string()->size(), 75'000u);
  EXPECT_TRUE(page.get("value")->get("nextContentOffset")->is_null());
  // The offset is checked before the limit.
  EXPECT_EQ(soft_code_of(run(op("readFile", with_work(R"(,"fileId":"file-1","offset":250001,"limit":0)")))),
            "offset_out_of_range");
  // The limit runs from 1 to 100,000: the pages above use the upper bound, and these two calls
  // step just outside each end. The offset is valid here, so the limit is what gets refused.
  EXPECT_EQ(code_of(run(op("readFile", with_work(R"(,"fileId":"file-1","offset":0,"limit":0)")))),
            "local_data_invalid_input");
  EXPECT_EQ(code_of(run(op("readFile", with_work(R"(,"fileId":"file-1","offset":0,"limit":100001)")))),
            "local_data_invalid_input");

  // A missing text makes read answer a warning and the strict readers expired.
  fs::remove(staging() / "file-2.md");
  EXPECT_EQ(value_of(run(op("read", with_work("")))).dump(),
            R"({"manifest":null,"warnings":["reference_import_expired"]})");
  EXPECT_EQ(code_of(run(op("snapshot", with_work("")))), "reference_import_expired");

  // discard removes the folder; discarding again (or a never begun import) is fine.
  const std::string discard = op("discard", R"({"importId":")" + std::string(kImport) + "\"}");
  // The folder is in its damaged state at this point, with a text gone, and discard still has to
  // remove it.
  EXPECT_EQ(run(discard), R"({"ok":true,"value":{"ok":true,"warnings":[]}})");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(run(discard), R"({"ok":true,"value":{"ok":true,"warnings":[]}})");
}

// The refusals are arranged around one import that moves from not begun, to an empty draft, to a
// full one, to finished. A refused call must leave the state as it was, since the following steps
// build on it.
TEST_F(ReferenceImport, ImportIdsAndStatesThatAreRefused) {
  // Any UUID spelling names its own folder, exactly as written; other texts are expired.
  for (const std::string id : {"{3B241101-E2BB-4255-8CAF-4136C566A962}", "urn:uuid:3b241101-e2bb-4255-8caf-4136c566a962",
                               "3b241101e2bb42558caf4136c566a962"}) {
    // These spellings get folders of their own, so the folder for the plain lower-case id still
    // does not exist and can be checked for absence further down.
    EXPECT_EQ(value_of(begin(id)).get("ok")->as_bool(), true) << id;
    EXPECT_TRUE(fs::is_directory(staging(id))) << id;
  }
  // The second text ends in a well-formed UUID and is still refused, so a path step never becomes
  // part of the folder name. For such ids begin and append fail, whereas readFile answers with the
  // soft code.
  for (const std::string id : {"not-a-uuid", "../3b241101-e2bb-4255-8caf-4136c566a962", ""}) {
    EXPECT_EQ(code_of(begin(id)), "reference_import_expired") << id;
    EXPECT_EQ(code_of(append(1, R"("markdown":"a")", id)), "reference_import_expired") << id;
    EXPECT_EQ(soft_code_of(run(op("readFile", R"({"importId":)" + q(id) + R"(,"sourceWorkId":")" + kWork +
                                                  R"(","fileId":"file-1","offset":0,"limit":1})"))),
              "expired")
        << id;
  }
  // The time argument is there only to reach the work parameter; the unregistered work is what
  // gets refused.
  EXPECT_EQ(code_of(begin(kImport, 1, kOtherWork)), "reference_not_found");
  EXPECT_EQ(code_of(run(op("begin", R"({"importId":")" + std::string(kImport) + R"(","sourceWorkId":")" + kWork +
                                        R"(","autoSplit":true,"expectedContentHash":"sha256:ABC","now":1})"))),
            "reference_import_expired");
  // Neither the unknown work nor the badly formed content hash may leave a folder, or the begin
  // that follows would fail with project_file_exists.
  EXPECT_FALSE(fs::exists(staging()));

  ASSERT_EQ(value_of(begin()).get("ok")->as_bool(), true);
  // A second begin for the same id is refused and does not reset the draft.
  EXPECT_EQ(code_of(begin()), "project_file_exists");
  EXPECT_EQ(code_of(finish()), "reference_import_expired");  // no file yet
  // Each pair is the file metadata and the content members sent with it. These inputs pass the
  // decoder and are turned down by append's own rules, hence the expired code. The draft is still
  // empty, so file-1 is the one number that would be accepted next.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {file_meta(2), R"("markdown":"a")"},                                  // gap in the numbering
      {file_meta(1), R"("markdown":"a","html":"<p>a</p>")"},                // both texts
      {file_meta(1), R"("markdown":"a","plainText":"a")"},                  // plain text without HTML
      {file_meta(1), ""},                                                   // no content
      {file_meta(1), R"("sourceBase64":"YQ")"},                             // not canonical Base64
      {file_meta(1, R"(,"images":0)"), R"("markdown":"a")"},                // images out of range
      {R"({"fileId":"file-01","name":"a","title":"","warnings":[],"contentSize":0})", R"("markdown":"a")"},
      {R"({"fileId":"file-1","name":"","title":"","warnings":[],"contentSize":0})", R"("markdown":"a")"},
      {R"({"fileId":"file-1","name":"a","title":"","warnings":[{"code":"pdf_page_without_text","page":0}],"contentSize":0})",
       R"("markdown":"a")"}};
  for (const auto& [meta, content] : refused) {
    // The comma belongs to the content, so an empty content must drop it as well; otherwise the
    // request would be invalid JSON and test something else.
    std::string input = R"({"importId":")" + std::string(kImport) + R"(","file":)" + meta +
                        (content.empty() ? "" : "," + content) + "}";
    EXPECT_EQ(code_of(run(op("append", input))), "reference_import_expired") << input;
  }
  // An undeclared key is refused by the decoder.
  EXPECT_EQ(code_of(run(op("append", R"({"importId":")" + std::string(kImport) + R"(","file":)" + file_meta(1) +
                                         R"(,"markdown":"a","force":true})"))),
            "local_data_invalid_request");

  // Starting again at file-1 works only if none of the refused appends above was recorded. An
  // empty code means the call did not fail. The hundredth file is the last one accepted.
  for (int n = 1; n <= 100; ++n) ASSERT_EQ(code_of(append(n, R"("markdown":"a")")), "") << n;
  EXPECT_EQ(code_of(append(101, R"("markdown":"a")")), "reference_import_expired");
  ASSERT_EQ(value_of(finish()).get("manifest")->get("files")->as_array()->size(), 100u);
  // The first finish took the draft away, so neither another finish nor an append has anything to
  // work on. The folder itself remains, which is why begin still reports that it exists.
  EXPECT_EQ(code_of(finish()), "reference_import_expired");
  EXPECT_EQ(code_of(append(101, R"("markdown":"a")")), "reference_import_expired");
  EXPECT_EQ(code_of(begin()), "project_file_exists");

  // A damaged manifest is expired, never an invalid-JSON failure.
  put(staging() / "manifest.json", "{");
  EXPECT_EQ(code_of(run(op("read", with_work("")))), "reference_import_expired");
}

// Shape errors end in local_data_invalid_request, a different code from the expired one that the
// operations give for well-shaped input they refuse.
TEST_F(ReferenceImport, TheDecoderRefusesMalformedInputsBeforeAnyOperationRuns) {
  const std::string id = R"("importId":")" + std::string(kImport) + "\"";
  const std::string work = R"("sourceWorkId":")" + std::string(kWork) + "\"";
  // A few rows are less obvious: 1.5e12 is a whole number but written with an exponent, 4294967296
  // is one more than an unsigned 32-bit integer can hold, and the last row lacks the warnings list
  // inside file. A null is refused for autoSplit because that key is required.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"begin", "{" + id + "," + work + R"(,"now":1})"},                                 // autoSplit missing
      {"begin", "{" + id + "," + work + R"(,"autoSplit":null,"now":1})"},
      {"begin", "{" + id + "," + work + R"(,"autoSplit":true,"now":1.5e12})"},
      {"begin", "{" + id + "," + work + R"(,"autoSplit":true,"now":-1})"},
      {"discard", "{" + id + R"(,"force":true})"},
      {"readFile", "{" + id + R"(,"fileId":"file-1","offset":0,"limit":1})"},            // sourceWorkId missing
      {"append", "{" + id + R"(,"file":{"fileId":"file-1","name":"a","title":"","images":4294967296,"warnings":[],"contentSize":0},"markdown":"a"})"},
      {"append", "{" + id + R"(,"file":{"fileId":"file-1","name":"a","title":"","contentSize":0},"markdown":"a"})"}};
  for (const auto& [name, input] : refused)
    EXPECT_EQ(code_of(run(op(name, input))), "local_data_invalid_request") << name << " " << input;
  // The begin rows use the same id as the accepted begin below, so a folder made by one of them
  // would also make that begin fail.
  EXPECT_FALSE(fs::exists(staging()));
  // "now": 0 and a null optional key are accepted.
  EXPECT_EQ(value_of(run(op("begin", "{" + id + "," + work + R"(,"autoSplit":true,"expectedContentHash":null,"now":0})")))
                .get("ok")
                ->as_bool(),
            true);
  // The import has been begun but not finished, and a reader gets a null manifest without a
  // warning, not an error.
  EXPECT_EQ(value_of(run(op("read", "{" + id + R"(,"sourceWorkId":null})"))).dump(), R"({"manifest":null,"warnings":[]})");
}

// The scalar count goes eight bytes at a time; it must agree with a byte-by-byte count of
// the bytes that start a scalar value, at every length and offset, invalid bytes included.
TEST(ReferenceImportRecords, ScalarCountAgreesWithAByteByByteCount) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 and comparing with 0x80 picks
  // them out. Everything else counts as a start: 0xff and 0xc0 add one each, a stray 0x80 or 0xbf
  // adds nothing.
  auto byte_by_byte = [](std::string_view text) {
    uint64_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
  };
  // The pieces cover sequences of one to four bytes, lone continuation bytes at both ends of their
  // range, and lead bytes with nothing valid behind them.
  const std::string pieces[] = {"a", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x80", "\xbf",
                                "\xff", "\x7f", "\xc0"};
  // The fixed seed makes a failing round repeat with the same text.
  std::mt19937 rng(5);
  // Every tenth round asks for 2,030 to 8,029 bytes. 255 words of eight bytes are 2,040 bytes, so
  // these lengths fall on both sides of the point where the lanes have to be summed before they
  // overflow.
  for (int round = 0; round < 500; ++round) {
    std::string text;
    // Mostly short texts; some past the 255 words after which the lanes are summed.
    const size_t length = round % 10 == 0 ? 2030 + rng() % 6000 : rng() % 80;
    while (text.size() < length) text += pieces[rng() % std::size(pieces)];
    // Starting offsets 0 to 8 move the text through each position within an eight-byte word. A cut
    // may land inside a character; the leftover continuation bytes at the front must then count as
    // nothing in both versions.
    for (size_t from = 0; from < std::min<size_t>(text.size(), 9); ++from)
      ASSERT_EQ(reference_import::char_count(std::string_view(text).substr(from)),
                byte_by_byte(std::string_view(text).substr(from)))
          << round << " from " << from;
  }
  EXPECT_EQ(reference_import::char_count("h\xc3\xa9llo"), 5u);
}

TEST(ReferenceImportRecords, ManifestHashAndWarningRules) {
  std::string id = kImport;
  std::string body = R"({"importId":")" + id + R"(","sourceWorkId":"w","files":[{"fileId":"file-1","name":"n","title":"t","warnings":[],"contentSize":3}]})";
  // The last argument decides whether a manifest may have an empty file list: with true it is
  // refused, with false it is accepted, as the two calls with "files":[] show.
  auto a = reference_import::parse_manifest(body, id, true);
  ASSERT_TRUE(a);
  std::string spaced = R"({ "files" : [ {"contentSize":3,"title":"t","warnings":[],"name":"n","fileId":"file-1"} ], "sourceWorkId":"w", "autoSplit":null, "importId":")" + id + "\"}";
  auto b = reference_import::parse_manifest(spaced, id, true);
  ASSERT_TRUE(b);
  // The second text differs in spacing, key order and an explicit null autoSplit, yet both
  // serialize alike. Anything computed from the serialized form therefore does not depend on how
  // the manifest was written.
  EXPECT_EQ(reference_import::serialize_manifest(*a), reference_import::serialize_manifest(*b));
  // The expected id is the same UUID in upper case and is still refused: the comparison is between
  // texts, in line with folders being named by the exact spelling.
  EXPECT_FALSE(reference_import::parse_manifest(body, "3B241101-E2BB-4255-8CAF-4136C566A962", true));
  EXPECT_FALSE(reference_import::parse_manifest(R"({"importId":")" + id + R"(","sourceWorkId":"w","files":[]})", id, true));
  EXPECT_TRUE(reference_import::parse_manifest(R"({"importId":")" + id + R"(","sourceWorkId":"w","files":[]})", id, false));
  // The work id may have 1 to 500 characters; the three cases are the upper bound, one above it
  // and the empty one.
  for (const auto& [work, ok] : std::vector<std::pair<std::string, bool>>{
           {std::string(500, 'a'), true}, {std::string(501, 'a'), false}, {"", false}}) {
    EXPECT_EQ(reference_import::parse_manifest(R"({"importId":")" + id + R"(","sourceWorkId":")" + work +
                                                   R"(","files":[]})",
                                               id, false)
                  .has_value(),
              ok)
        << work.size();
  }

  // The cases sit at the edges of the rules: page 2000 passes and 2001 does not, a detail must not
  // be empty, and processed must be smaller than total, so 1 of 2 passes and 2 of 2 fails. Unknown
  // keys, a missing code and an unknown unit are refused too.
  const std::vector<std::pair<std::string, bool>> warnings = {
      {R"({"code":"pdf_page_without_text","page":2000})", true},
      {R"({"code":"pdf_page_without_text","page":2001})", false},
      {R"({"code":"pdf_page_without_text","page":70000})", false},
      {R"({"code":"pdf_page_without_text","page":3,"note":"x"})", false},
      {R"({"page":3})", false},
      {R"({"code":"docx_conversion","detail":"d"})", true},
      {R"({"code":"docx_conversion","detail":""})", false},
      {R"({"code":"document_capacity_truncated","unit":"page","processed":1,"total":2})", true},
      {R"({"code":"document_capacity_truncated","unit":"page","processed":2,"total":2})", false},
      {R"({"code":"document_capacity_truncated","unit":"pages","processed":1,"total":2})", false}};
  for (const auto& [text, valid] : warnings) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    // Each warning is wrapped in a list of its own, so one bad case cannot hide behind another.
    EXPECT_EQ(reference_import::warnings_are_valid({*value}), valid) << text;
  }
  std::string astral;
  // This character takes four bytes in UTF-8 and two units in UTF-16. The 250 copies, 500 such
  // units, are accepted as a chapter and one more copy is refused.
  for (int i = 0; i < 250; ++i) astral += "\xF0\x9F\x98\x80";
  json::Object epub;
  epub.insert("code", json::Value("epub_section_without_text"));
  epub.insert("chapter", json::Value(astral));
  EXPECT_TRUE(reference_import::warnings_are_valid({json::Value(epub)}));
  epub.insert("chapter", json::Value(astral + "\xF0\x9F\x98\x80"));
  EXPECT_FALSE(reference_import::warnings_are_valid({json::Value(epub)}));
}

// Splits milliseconds into seconds and nanoseconds: 1,700,000,000,123 becomes 1,700,000,000 s and
// 123,000,000 ns. Access and modification time get the same value. With link set, a symbolic link
// itself is stamped; otherwise the call would follow it and stamp the target.
void set_mtime_ms(const fs::path& path, uint64_t ms, bool link = false) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0);
}

// Two clocks are involved, the time passed to begin and the real one, and a folder goes only when
// it is older than a week by both. The first half pins the passed time, the second half the real
// clock.
TEST_F(ReferenceImport, BeginSweepsFoldersOlderThanSevenDaysOnly) {
  const uint64_t now = 1'700'000'000'000ULL;
  const uint64_t week = 604'800'000ULL;
  const fs::path tmp = root() / ".fablewick-workspace/tmp";
  const std::string kept = "reference-import-kept", gone = "reference-import-gone", link = "reference-import-link";
  put(tmp / kept / "draft.json", "{}");
  put(tmp / gone / "draft.json", "{}");
  put(tmp / "other-old" / "x", "x");
  fs::create_directories(tmp / "target");
  fs::create_directory_symlink(tmp / "target", tmp / link);
  // The times are set after the folders have been filled, because adding a file renews the
  // modification time of its folder. An age of exactly one week is kept and one millisecond more
  // is swept.
  set_mtime_ms(tmp / kept, now - week);
  set_mtime_ms(tmp / gone, now - week - 1);
  // Two weeks would be old enough for both of these. The first is kept because its name lacks the
  // prefix, the second because it is a symbolic link and not a folder.
  set_mtime_ms(tmp / "other-old", now - 2 * week);
  set_mtime_ms(tmp / link, now - 2 * week, true);
  ASSERT_EQ(value_of(begin(kImport, now)).get("ok")->as_bool(), true);
  EXPECT_TRUE(fs::exists(tmp / kept));
  EXPECT_FALSE(fs::exists(tmp / gone));
  EXPECT_TRUE(fs::exists(tmp / "other-old"));
  EXPECT_TRUE(fs::is_symlink(tmp / link));

  // A clock far ahead sweeps nothing the real clock finds younger than a week.
  const uint64_t real = now_unix_ms();
  // The folder is one minute short of a week old by the real clock, which leaves room for the
  // test's own running time. By the time passed below, 2 to the power 52, it would be far past the
  // limit.
  set_mtime_ms(tmp / kept, real - week + 60'000);
  put(tmp / "reference-import-stale" / "draft.json", "{}");
  set_mtime_ms(tmp / "reference-import-stale", real - 2 * week);
  // A new id is needed because the folder of the first begin is still there, and it must survive
  // this sweep as well.
  ASSERT_EQ(value_of(begin("3b241101-e2bb-4255-8caf-4136c566a963", 1ULL << 52)).get("ok")->as_bool(), true);
  EXPECT_TRUE(fs::exists(tmp / kept));
  EXPECT_TRUE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(tmp / "reference-import-stale"));
}

// Texts large enough to be hashed on a second thread (the Markdown while the request is still
// being read) are staged byte for byte, counted and hashed as the small ones are; a large text
// refused with the request leaves nothing behind.
TEST_F(ReferenceImport, LargeTextsAreStagedExactly) {
  std::mt19937 rng(11);
  std::string markdown;
  // The two arrays run in parallel: a piece as it is written inside a JSON string and, at the same
  // index, the text it decodes to. A piece added to one needs its partner in the other and a new
  // divisor in the loop.
  const char* pieces[] = {"lantern ", "héllo ", "\\u00e9t\\u00e9 ", "\\\\ ", "\\\"quoted\\\" ", "\\n\\n", "😀 "};
  const char* raw[] = {"lantern ", "héllo ", "été ", "\\ ", "\"quoted\" ", "\n\n", "😀 "};
  std::string expected;
  // The loop measures the decoded text, since that is what is staged, and goes a little past the
  // threshold.
  while (expected.size() < reference_import::kHashAsideBytes + 4096) {
    size_t k = rng() % 7;
    markdown += pieces[k];
    expected += raw[k];
  }
  ASSERT_EQ(value_of(begin()).get("ok")->as_bool(), true);
  ASSERT_EQ(code_of(append(1, R"("markdown":")" + markdown + "\"")), "");
  EXPECT_EQ(get(staging() / "file-1.md"), expected);
  struct stat st{};
  ASSERT_EQ(::stat((staging() / "file-1.md").c_str(), &st), 0);
  // The staged file is readable and writable by its owner alone and has a single name, so no
  // second hard link remains from the way it was put in place.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  // The same text as HTML: converted, then hashed aside as well.
  ASSERT_EQ(code_of(append(2, R"("html":"<p>)" + markdown + "</p>\"")), "");
  // Number 3 is the next one due, so the two competing texts are the sole reason for the refusal.
  // It has to leave no file even though the large Markdown came first in the request.
  EXPECT_EQ(code_of(append(3, R"("markdown":")" + markdown + R"(","html":"<p>a</p>")")), "reference_import_expired");
  EXPECT_FALSE(fs::exists(staging() / "file-3.md"));
  json::Value finished = value_of(finish());
  const json::Array& files = *finished.get("manifest")->get("files")->as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].get("contentSize")->as_u64(), utf8::scalar_count(expected));
  json::Value snap = value_of(run(op("snapshot", with_work(R"(,"fileIds":[])"))));
  const json::Array& entries = *snap.get("files")->as_array();
  EXPECT_EQ(*entries[0].get("contentHash")->as_string(), sha256_hex(expected));
  // The converted text is not predicted here, so its hash is checked against the bytes on disk.
  EXPECT_EQ(*entries[1].get("contentHash")->as_string(), sha256_hex(*get(staging() / "file-2.md")));
  // No unfinished publication may remain. If the inspection itself fails, the substitute list has
  // one entry and the expectation fails too.
  EXPECT_TRUE(publication::inspect_pending_publications(root()).value_or(std::vector<std::string>{"?"}).empty());
}

// A begin with nothing to sweep builds its folder under a stage name and renames it into
// place; the stages cut begins left are removed by the next begin, anything it cannot tell for
// its own is kept. The folder is the one a sweeping begin makes, to the permission bits.
TEST_F(ReferenceImport, BeginBuildsItsFolderWholeAndRemovesWhatCutBeginsLeft) {
  const fs::path tmp = root() / ".fablewick-workspace/tmp";
  // Four leftovers separate what may be removed from what must stay. A stage named by a UUID goes
  // when it is empty or holds just a draft, even a truncated one. The stage with a foreign file
  // stays despite its proper name, and so does the one whose suffix is not a UUID.
  const fs::path cut = tmp / ".fablewick-import-stage-6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  const fs::path empty = tmp / ".fablewick-import-stage-7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const fs::path foreign = tmp / ".fablewick-import-stage-0f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path unnamed = tmp / ".fablewick-import-stage-notes";
  put(cut / "draft.json", "{");
  fs::create_directories(empty);
  put(foreign / "notes.txt", "mine");
  put(unnamed / "draft.json", "{}");
  ASSERT_EQ(begin(), R"({"ok":true,"value":{"ok":true,"warnings":[]}})");
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_EQ(get(foreign / "notes.txt"), "mine");
  EXPECT_EQ(get(unnamed / "draft.json"), "{}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(staging())) names.push_back(e.path().filename().string());
  // The list is exact, so anything used while building that got renamed along with the folder
  // would show here.
  EXPECT_EQ(names, std::vector<std::string>{"draft.json"});

  // The same begin through the sweeping road, for a second id.
  const std::string other = "3b241101-e2bb-4255-8caf-4136c566a963";
  put(tmp / "reference-import-stale" / "draft.json", "{}");
  // This time lies in 1970, old by any clock, which forces the second begin to sweep and so to
  // take the other way of making its folder.
  set_mtime_ms(tmp / "reference-import-stale", 1'000'000);
  ASSERT_EQ(begin(other), R"({"ok":true,"value":{"ok":true,"warnings":[]}})");
  EXPECT_FALSE(fs::exists(tmp / "reference-import-stale"));
  struct stat fast{}, swept{}, fast_draft{}, swept_draft{};
  ASSERT_EQ(::stat(staging().c_str(), &fast), 0);
  ASSERT_EQ(::stat(staging(other).c_str(), &swept), 0);
  ASSERT_EQ(::stat((staging() / "draft.json").c_str(), &fast_draft), 0);
  ASSERT_EQ(::stat((staging(other) / "draft.json").c_str(), &swept_draft), 0);
  // The modes are compared whole, file type and permission bits together, for the folder and for
  // its draft.
  EXPECT_EQ(fast.st_mode, swept.st_mode);
  EXPECT_EQ(fast_draft.st_mode, swept_draft.st_mode);
  std::string expected = *get(staging() / "draft.json");
  // The drafts may differ in the import id alone, so that id is swapped in the first text before
  // comparing.
  expected.replace(expected.find(kImport), std::string(kImport).size(), other);
  EXPECT_EQ(get(staging(other) / "draft.json"), expected);

  // finish never replaces a manifest that is there already.
  ASSERT_EQ(code_of(append(1, R"("markdown":"a")")), "");
  // The manifest is placed by hand while the draft is still there. finish must leave both as they
  // are, so that neither the existing manifest nor the staged work is lost.
  put(staging() / "manifest.json", "x");
  EXPECT_EQ(code_of(finish()), "project_file_exists");
  EXPECT_TRUE(fs::exists(staging() / "draft.json"));
  EXPECT_EQ(get(staging() / "manifest.json"), "x");
}

// --- kills at every step ---

std::string staging_tree(const fs::path& root) {
  fs::path tmp = root / ".fablewick-workspace/tmp";
  std::string out;
  if (!fs::exists(tmp)) return out;
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(tmp))
    if (e.path().filename().string().starts_with("reference-import-") ||
        e.path().parent_path().filename().string().starts_with("reference-import-"))
      entries.push_back(e.path());
  // Directory iteration has no defined order, so without sorting two equal trees could give
  // different texts.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    out += fs::relative(p, tmp).string();
    // A folder ends in a slash and a file shows its whole content after an equals sign, so a
    // half-written file differs from both the old and the new state.
    out += fs::is_directory(p) ? "/" : "=" + get(p).value_or("?");
    out += "\n";
  }
  return out;
}

// Passes staging_tree as the view by which the harness compares states. Callers lower min_crashes
// where the change has fewer steps than the default of 6. Despite the name it has nothing to do
// with the sweep of old folders.
void sweep(const std::function<bool(const fs::path&)>& seed, const std::function<bool(const fs::path&)>& change,
           int min_crashes = 6) {
  crash_harness::crash_between_states(seed, change, staging_tree, min_crashes);
}

std::string import_op(const std::string& name, const std::string& input) { return op(name, input); }

// Does the same preparation as the fixture's SetUp, but reports failure by its result because it
// runs inside seed callbacks on a root handed to them.
bool opened_with_work(const fs::path& root) {
  if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
  put(root / "references/Work/.reference-work.json",
      std::string(R"({"id":")") + kWork + R"(","title":"Work","createdAt":5,"order":1})");
  return true;
}
std::string begin_command(const std::string& id, uint64_t now) {
  return import_op("begin", R"({"importId":")" + id + R"(","sourceWorkId":")" + kWork +
                                R"(","autoSplit":true,"now":)" + std::to_string(now) + "}");
}
std::string append_command(int n, const std::string& content) {
  return import_op("append", R"({"importId":")" + std::string(kImport) + R"(","file":)" + file_meta(n) + "," + content + "}");
}
// Looks at the outer flag alone. A soft refusal is carried inside the value of a reply that starts
// the same way, so it passes here as well.
bool ok(const std::string& reply) { return reply.starts_with(R"({"ok":true)"); }

// The old state shows the stale folder with its draft, the new one shows the begun import without
// it. A mix, such as the stale folder gone and no new one present, must not be what remains after
// a kill.
TEST(ReferenceImportCrash, BeginWithASweepIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto seed = [](const fs::path& root) {
    if (!opened_with_work(root)) return false;
    fs::path stale = root / ".fablewick-workspace/tmp/reference-import-old";
    put(stale / "draft.json", "{}");
    set_mtime_ms(stale, 1'000'000);
    return true;
  };
  sweep(seed, [](const fs::path& root) { return ok(execute(root, begin_command(kImport, 1'700'000'000'000ULL))); });
}

// Nothing to sweep: the folder is built under a stage name and renamed into place, after the
// stage an earlier cut begin left is removed. Its five steps are every point there is to kill.
TEST(ReferenceImportCrash, BeginWithoutASweepIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto seed = [](const fs::path& root) {
    if (!opened_with_work(root)) return false;
    // The seeded stage gives begin something to remove, so that removal is among the steps at
    // which it can be killed.
    put(root / ".fablewick-workspace/tmp/.fablewick-import-stage-6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f/draft.json", "{");
    return true;
  };
  sweep(seed, [](const fs::path& root) { return ok(execute(root, begin_command(kImport, 1'700'000'000'000ULL))); }, 5);
  // A begin cut anywhere is simply made again.
  for (const char* point : {"reference_import.begin.draft_written", "reference_import.begin.before_rename"}) {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    ASSERT_TRUE(crash_harness::killed_at({point, 0}, [&] {
      return ok(execute(project.root, begin_command(kImport, 1'700'000'000'000ULL)));
    })) << point;
    // The stage left by the kill is not listed by staging_tree, so an empty text means that no
    // import folder came into view before the rename.
    EXPECT_EQ(staging_tree(project.root), "") << point;
    EXPECT_TRUE(ok(execute(project.root, begin_command(kImport, 1'700'000'000'000ULL)))) << point;
    size_t stages = 0;
    for (const auto& e : fs::directory_iterator(project.root / ".fablewick-workspace/tmp"))
      stages += e.path().filename().string().starts_with(".fablewick-import-stage-");
    // The successful second begin has to clear both the seeded stage and whatever the killed one
    // left.
    EXPECT_EQ(stages, 0u) << point;
  }
}

// Each operation starts from a seed made by the ones before it: append from begun, finish from
// appended, writeParsed and discard from finished.
TEST(ReferenceImportCrash, AppendFinishAndDiscardAreOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  auto begun = [](const fs::path& root) {
    return opened_with_work(root) && ok(execute(root, begin_command(kImport, 1'700'000'000'000ULL)));
  };
  // Text and raw bytes arrive in one append, so a kill can fall between the pieces that have to
  // appear together.
  sweep(begun, [](const fs::path& root) {
    return ok(execute(root, append_command(1, R"("markdown":"text","sourceBase64":"YWJj")")));
  });
  // A text large enough to be hashed on a second thread while the request goes on; with
  // escapes, so the hash journalled is that of the decoded text a rollback finds on disk.
  std::string large;
  while (large.size() < 300 * 1024) large += "The lantern by the river, \\u00e9t\\u00e9 and \\\"quoted\\\". ";
  // Each sentence takes 56 bytes in the request and 46 once its escapes are decoded, so a hash
  // taken over the request text would not match the file on disk.
  sweep(begun, [&](const fs::path& root) { return ok(execute(root, append_command(1, R"("markdown":")" + large + "\""))); });
  // Raw bytes without a text leave the file waiting for conversion, which the readManuscript and
  // writeParsed steps further down rely on.
  auto appended = [&](const fs::path& root) {
    return begun(root) && ok(execute(root, append_command(1, R"("sourceBase64":"YWJj")")));
  };
  const std::string finish = import_op("finish", R"({"importId":")" + std::string(kImport) + "\"}");
  // finish is one rename: before it and after it are all there is to kill.
  sweep(appended, [&](const fs::path& root) { return ok(execute(root, finish)); }, 2);
  auto finished = [&](const fs::path& root) { return appended(root) && ok(execute(root, finish)); };
  // The manuscript is read inside the change because writeParsed needs the hashes of the very
  // project it runs on. Reading stages nothing, so the steps that can leave a mixed state belong
  // to the write.
  sweep(finished, [](const fs::path& root) {
    std::string manuscript = execute(root, import_op("readManuscript", R"({"importId":")" + std::string(kImport) +
                                                                           R"(","sourceWorkId":")" + kWork +
                                                                           R"(","fileId":"file-1"})"));
    json::Value v = value_of(manuscript);
    // Without the hashes there is nothing to send back, so the change reports failure and does not
    // go on to use a null pointer.
    if (v.get("manifestHash") == nullptr) return false;
    return ok(execute(root, import_op("writeParsed", R"({"importId":")" + std::string(kImport) +
                                                         R"(","sourceWorkId":")" + kWork +
                                                         R"(","fileId":"file-1","manifestHash":)" +
                                                         v.get("manifestHash")->dump() + R"(,"inputHash":)" +
                                                         v.get("inputHash")->dump() + R"(,"html":"<p>abc</p>"})")));
  });
  sweep(finished, [](const fs::path& root) {
    return ok(execute(root, import_op("discard", R"({"importId":")" + std::string(kImport) + "\"}")));
  });
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
