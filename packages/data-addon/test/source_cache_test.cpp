// A reference work's source cache: the summary of its chapters, the stored record and its
// strict decoding, the fingerprint of the folder state, refreshing only what went stale,
// the vectors kept with a fresh cache, and kills during a refresh.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "modules.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"
#include "references/source_cache.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::get;
using testing::put;

// Names the work in each call and, as kId + "/a.md", starts the chapter paths. It differs from the
// folder's name W, so the work is found through the id in its metadata file, not through the
// folder name.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kWork = R"({"id":")" + std::string(kId) + R"(","title":"W","createdAt":1,"order":1})";
// The two entries differ on purpose: the first names its chapter as kId + "/a.md", the second as
// the bare "b.md". Only the first form matches a listed path, so the title "Never" must not turn
// up in a summary.
const std::string kCatalog =
    R"({"sourceUrl":"https://example.com/book","downloadMode":"local","discoveryStatus":"complete",)"
    R"("createdAt":1,"updatedAt":2,"chapters":[{"fileName":")" +
    std::string(kId) + R"(/a.md","title":"Opening",)"
    R"("id":"c1","order":1,"url":"https://example.com/1","status":"downloaded"},)"
    R"({"fileName":"b.md","title":"Never","id":"c2","order":2,"url":"https://example.com/2","status":"downloaded"}]})";
// Fields in order: embedding model, store commit, stored digests, windows (12) and updated_at
// (1000), as the encoding test spells them out.
const cache::VerifiedVectors kVectors{"model", "commit", "digests", 12, 1000};

std::string sha(std::string_view bytes) { return fw::sha256_hex(bytes); }

// Shows whether a file was replaced: a new file put in its place has another inode, an untouched
// one keeps its own. Compare only with the state just before, because a number can be used again
// once its file is gone. 0 means that stat failed, so check for it before relying on a comparison.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

void seed_work(const fs::path& root) {
  put(root / "references/W/.reference-work.json", kWork);
  put(root / "references/W/a.md", "abc");
  put(root / "references/W/b.md", "second");
}

// Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of the effective set, so that file
// permissions bind the superuser as they bind anyone else (a no-op for other users).
bool drop_permission_overrides() {
  // Version 3 of the interface splits the capability sets over two 32-bit words, hence the array.
  // The pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // CAP_TO_INDEX picks the word and CAP_TO_MASK the bit in it. Permitted and inheritable bits go
  // back as they were read, so capset only has a smaller effective set to apply.
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  return ::syscall(SYS_capset, &header, data) == 0;
}

class SourceCache : public ::testing::Test {
 protected:
  testing::TempProject project;
  std::string root() const { return project.root.string(); }
  fs::path w() const { return project.root / "references/W"; }
  fs::path file() const { return w() / ".reference-source-cache.json"; }
  // Lists the works from disk at each call, so a test that has just changed the folder passes on
  // its present state. A failed listing marks the test as failed and goes on with an empty list.
  std::vector<references::ReferenceWork> works() {
    auto listed = references::list_reference_works(root());
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<references::ReferenceWork>{};
  }
  // An empty result stands for an error as well as for a work without a summary. The EXPECT_TRUE
  // tells them apart: an error also fails the test, so EXPECT_FALSE(refresh()) can pass only for
  // the second.
  std::optional<cache::RefreshedSource> refresh(std::string_view locale = "en") {
    auto r = cache::refresh_source_cache(root(), kId, locale, works());
    EXPECT_TRUE(r) << (r ? "" : r.error().error_code);
    return r ? *r : std::nullopt;
  }
  // A fatal failure here keeps the test body from running, so each body can count on an open
  // project with both chapters in place.
  void SetUp() override {
    install_modules();
    ASSERT_EQ(execute(project.root, R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    seed_work(project.root);
  }
};

TEST_F(SourceCache, SummaryHashesNamesTextsAndTakesCatalogTitles) {
  put(w() / ".reference-catalog.json", kCatalog);
  std::string a = std::string(kId) + "/a.md", b = std::string(kId) + "/b.md";
  // The list starts with a path outside this work. It must add nothing to the hashes or to the
  // chapters, which are two below.
  auto summary = cache::build_source_summary(root(), kId, w().string(), works(), {"other/x.md", a, b});
  ASSERT_TRUE(summary && *summary);
  const auto& s = **summary;
  // The lengths are needed because the text starts with a NUL, at which a plain conversion would
  // stop and give an empty string. They count NUL, name, NUL, text: 1+4+1+3 = 9 and 1+4+1+6 = 12.
  std::string a_part = std::string("\0a.md\0abc", 9), b_part = std::string("\0b.md\0second", 12);
  EXPECT_EQ(s.chapter_hashes.dump(), R"({"a.md":")" + sha(a_part) + R"(","b.md":")" + sha(b_part) + "\"}");
  // Content hashes cover the text alone and are keyed by the full path, while chapter hashes also
  // cover the name and are keyed by the bare name.
  EXPECT_EQ(s.content_hashes.dump(), "{\"" + a + "\":\"" + sha("abc") + "\",\"" + b + "\":\"" + sha("second") + "\"}");
  // The source hash runs over the joined parts themselves, not over their hashes, so the order of
  // the chapters counts.
  EXPECT_EQ(s.source_hash, sha(a_part + b_part));
  ASSERT_EQ(s.chapters.size(), 2u);
  // Only an entry naming the listed path exactly gives its title.
  EXPECT_EQ(s.chapters[0].dump(), "{\"fileName\":\"" + a + "\",\"title\":\"Opening\",\"contentHash\":\"" + sha("abc") + "\"}");
  // Without a matching catalog entry the title is the file name less its extension.
  EXPECT_EQ(*s.chapters[1].get("title")->as_string(), "b");

  auto none = cache::build_source_summary(root(), kId, w().string(), works(), {"other/x.md"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // One byte more than 64 MiB (67108864). A catalog of that size fails the whole summary; it does
  // not fall back to titles taken from file names.
  put(w() / ".reference-catalog.json", std::string(67108865, ' '));
  auto big = cache::build_source_summary(root(), kId, w().string(), works(), {a});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().error_code, "project_file_too_large");
}

TEST_F(SourceCache, EncodingIsCompactWithVectorsLastAndDecodingIsStrict) {
  cache::SourceCache c{"fp", {"h", json::Object{{"a.md", "x"}}, json::Value::object(), {}}, std::nullopt};
  EXPECT_EQ(*cache::encode_source_cache(c),
            R"({"fingerprint":"fp","summary":{"sourceHash":"h","chapterHashes":{"a.md":"x"},"contentHashes":{},"chapters":[]}})");
  c.vectors = kVectors;
  std::string full = *cache::encode_source_cache(c);
  EXPECT_TRUE(full.ends_with(
      R"(,"vectors":{"embeddingModel":"model","storeCommit":"commit","storedDigests":"digests","windows":12,"updatedAt":1000}})"));
  auto back = cache::decode_source_cache(full);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->vectors, kVectors);
  EXPECT_EQ(back->summary, c.summary);

  // The chapters hold a number and a string to show that decoding checks for an array but not for
  // the shape of its elements.
  const std::string summary = R"({"sourceHash":"h","chapterHashes":{},"contentHashes":{},"chapters":[1,"free"]})";
  // Accepted: null vectors, which read as none, an unknown key, trailing white space, and records
  // written as arrays in field order. Refused: a repeated key, text after the value, a negative or
  // fractional number, an array where the hashes need an object, and a missing fingerprint. One
  // bad vectors field refuses the whole record, not just the vectors.
  struct Case {
    std::string text;
    bool reads;
    bool has_vectors;
  } cases[] = {
      {R"({"fingerprint":"fp","summary":)" + summary + R"(,"vectors":null})", true, false},
      {R"({"fingerprint":"fp","summary":)" + summary + R"(,"other":[1]} )" "\n", true, false},
      {R"(["fp",["h",{},{},[]],["m","c","d",1,2]])", true, true},
      {R"({"fingerprint":"fp","fingerprint":"fp","summary":)" + summary + "}", false, false},
      {R"({"fingerprint":"fp","summary":)" + summary + "}x", false, false},
      {R"({"fingerprint":"fp","summary":)" + summary + R"(,"vectors":["m","c","d",-1,2]})", false, false},
      {R"({"fingerprint":"fp","summary":)" + summary + R"(,"vectors":["m","c","d",1,2.5]})", false, false},
      {R"({"fingerprint":"fp","summary":{"sourceHash":"h","chapterHashes":[],"contentHashes":{},"chapters":[]}})",
       false, false},
      {R"({"summary":)" + summary + "}", false, false},
  };
  for (const auto& c : cases) {
    auto decoded = cache::decode_source_cache(c.text);
    EXPECT_EQ(decoded.has_value(), c.reads) << c.text;
    if (decoded) {
      EXPECT_EQ(decoded->vectors.has_value(), c.has_vectors) << c.text;
    }
  }
}

TEST_F(SourceCache, RefreshWritesOnlyWhatWentStaleAndVectorsStayWithAFreshCache) {
  auto first = refresh();
  ASSERT_TRUE(first);
  ino_t written = inode_of(file());
  ASSERT_NE(written, 0u);
  auto second = refresh();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->summary, first->summary);
  // The same inode shows that the second refresh answered from the stored file without writing it
  // again.
  EXPECT_EQ(inode_of(file()), written);

  ASSERT_TRUE(cache::write_verified_vectors(kId, "en", works(), kVectors));
  ino_t with_vectors = inode_of(file());
  EXPECT_NE(with_vectors, written);
  ASSERT_TRUE(cache::write_verified_vectors(kId, "en", works(), kVectors));
  // Writing vectors equal to the stored ones leaves the file alone; below, a change of updated_at
  // alone is enough for a new write.
  EXPECT_EQ(inode_of(file()), with_vectors);
  auto later = kVectors;
  later.updated_at = 2000;
  ASSERT_TRUE(cache::write_verified_vectors(kId, "en", works(), later));
  EXPECT_NE(inode_of(file()), with_vectors);
  EXPECT_EQ(refresh()->vectors, later);
  EXPECT_EQ(*cache::read_source_cache_for_vectors(kId, "en", works()), later);
  // Vectors are never written into a cache of another state.
  ASSERT_TRUE(cache::write_verified_vectors(kId, "de", works(), kVectors));
  // The "de" call reported success although it stored nothing, so callers cannot take success as
  // proof that the vectors were kept.
  EXPECT_EQ(*cache::read_source_cache_for_vectors(kId, "en", works()), later);

  // A touched chapter (same text) rebuilds the same summary, without vectors.
  fs::last_write_time(w() / "a.md", fs::last_write_time(w() / "a.md") + std::chrono::seconds(5));
  // Asked before any refresh, so the file still holds the vectors. They are withheld because the
  // new modification time no longer fits the stored fingerprint.
  EXPECT_FALSE(*cache::read_source_cache_for_vectors(kId, "en", works()));
  auto touched = refresh();
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->summary, first->summary);
  EXPECT_FALSE(touched->vectors);

  // Another locale rebuilds, and so does going back.
  ino_t en = inode_of(file());
  // All locales share one cache file, so each switch replaces the record of the other locale.
  refresh("de");
  ino_t de = inode_of(file());
  EXPECT_NE(de, en);
  refresh("en");
  EXPECT_NE(inode_of(file()), de);
}

TEST_F(SourceCache, FingerprintIgnoresHiddenFilesOtherThanTheMetadataFiles) {
  auto fingerprint = [&] { return (*cache::locate_source_cache(kId, "en", works()))->fingerprint; };
  std::string before = fingerprint();
  EXPECT_EQ(before.size(), 64u);
  // The refresh puts the cache file into the very folder that is fingerprinted. If that file
  // counted, each write would make the cache stale at once.
  refresh();
  put(w() / ".notes", "x");
  put(w() / ".reference-usage.json", R"({"breakdownModelCalls":1})");
  EXPECT_EQ(fingerprint(), before);
  // The catalog has to count, since chapter titles come from it.
  put(w() / ".reference-catalog.json", kCatalog);
  EXPECT_NE(fingerprint(), before);
  EXPECT_NE((*cache::locate_source_cache(kId, "fr", works()))->fingerprint, fingerprint());
}

TEST_F(SourceCache, RefusalsAndAbsentAnswers) {
  // One id is malformed, the other well formed but unknown. Only the refresh reports them as
  // errors: locating and reading succeed with an empty answer, and writing vectors succeeds with
  // nothing to write to.
  for (auto [id, code] : {std::pair{"not-a-uuid", "reference_invalid_path"},
                          {"11111111-2222-4333-8444-555555555555", "reference_not_found"}}) {
    auto r = cache::refresh_source_cache(root(), id, "en", works());
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().error_code, code);
    EXPECT_FALSE(*cache::locate_source_cache(id, "en", works()));
    EXPECT_FALSE(*cache::read_source_cache_for_vectors(id, "en", works()));
    EXPECT_TRUE(cache::write_verified_vectors(id, "en", works(), kVectors));
  }
  // A cache file too large to read fails instead of being rebuilt over.
  put(file(), std::string(67108865, ' '));
  auto big = cache::refresh_source_cache(root(), kId, "en", works());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().error_code, "project_file_too_large");
  // The unchanged size shows that the refusal left the file in place.
  EXPECT_EQ(fs::file_size(file()), 67108865u);
  // A work with no chapter has no summary and no file.
  fs::remove(file());
  fs::remove(w() / "a.md");
  fs::remove(w() / "b.md");
  EXPECT_FALSE(refresh());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SourceCache, AnUnparsableFileIsKeptAsideBeforeItIsReplaced) {
  put(file(), "{damaged");
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(cache::decode_source_cache(*get(file())));
  int copies = 0;
  for (const auto& e : fs::directory_iterator(project.root / ".fablewick-recovery/references"))
    if (get(e.path()) == "{damaged") ++copies;
  // Copies are found by their content, so the test does not depend on how they are named. Exactly
  // one is expected.
  EXPECT_EQ(copies, 1);
}

// The folder's mode must bind whoever runs the tests, the superuser too: the check runs in a
// child that first gives up the capabilities that pass over file permissions.
TEST_F(SourceCache, AReadOnlyWorkFolderStillAnswersTheSummary) {
  // Creating or renaming a file needs write permission on its folder, so this blocks a cache write
  // while the chapters stay readable.
  fs::permissions(w(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Each way to fail has its own exit code, 2 to 5, and a message on stderr, as the parent sees
  // nothing else of the child. _Exit ends it without running destructors or exit handlers.
  auto check = [&] {
    if (!drop_permission_overrides()) {
      std::fprintf(stderr, "capabilities not dropped\n");
      std::_Exit(2);
    }
    // Proves that the mode really binds this process. Otherwise a missing cache file would say
    // nothing about how a failed write is handled.
    if (std::FILE* probe = std::fopen((w() / "probe").c_str(), "w")) {
      std::fclose(probe);
      std::fprintf(stderr, "the read-only folder took a file\n");
      std::_Exit(3);
    }
    auto r = cache::refresh_source_cache(root(), kId, "en", works());
    if (!r || !*r) {
      std::fprintf(stderr, "refresh failed: %s\n", r ? "no summary" : r.error().error_code.c_str());
      std::_Exit(4);
    }
    const bool ok = (*r)->summary.chapters.size() == 2 && !fs::exists(file());
    std::fprintf(stderr, "%s\n", ok ? "summary answered" : "wrong summary or a cache written");
    std::_Exit(ok ? 0 : 5);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "summary answered");
  // Gives the write permission back before the fixture is torn down, so that the folder's files
  // can be removed.
  fs::permissions(w(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_FALSE(fs::exists(file()));
}

// A kill at every step of a refresh that replaces a damaged cache leaves the damaged file or
// a whole fresh cache (and then the copy of the damaged one), never a part of either.
TEST(SourceCacheCrash, RefreshIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  // Reports failure by its return value, because gtest's fatal assertions work only in functions
  // returning void.
  auto seed = [](const fs::path& root) {
    if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
    seed_work(root);
    put(root / "references/W/.reference-source-cache.json", "{damaged");
    return true;
  };
  auto change = [](const fs::path& root) {
    auto works = references::list_reference_works(root.string());
    if (!works) return false;
    auto r = cache::refresh_source_cache(root.string(), kId, "en", *works);
    return r && *r;
  };
  // Returns 0 for the old state, 1 for the new one and -1 for anything else. A kill after the copy
  // is made but before the replacement still counts as 0, as the damaged file is in place. State 1
  // needs a record that decodes, a fingerprint that fits the folder, and the copy.
  auto classify = [](const fs::path& root) {
    auto now = get(root / "references/W/.reference-source-cache.json");
    if (!now) return -1;
    if (*now == "{damaged") return 0;
    auto works = references::list_reference_works(root.string());
    if (!works) return -1;
    auto location = cache::locate_source_cache(kId, "en", *works);
    auto decoded = cache::decode_source_cache(*now);
    if (!decoded || !location || !*location || decoded->fingerprint != (*location)->fingerprint) return -1;
    for (const auto& e : fs::directory_iterator(root / ".fablewick-recovery/references"))
      if (get(e.path()) == "{damaged") return 1;
    return -1;
  };
  // A first pass collects the failpoints that the change runs through, each as a name and a
  // number; the loop then kills one run at each.
  auto hits = crash_harness::failpoint_hits(seed, change);
  ASSERT_FALSE(hits.empty());
  int crashes = 0;
  for (const auto& hit : hits) {
    // Each kill gets a new project, so nothing left by an earlier one can affect the result.
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    if (!crash_harness::killed_at(hit, [&] { return change(project.root); })) continue;
    ++crashes;
    crash_harness::expect_recovered(project.root, classify, hit.first + "#" + std::to_string(hit.second));
  }
  // Runs that were not killed are skipped above, so without this minimum the test could pass with
  // no kill at all.
  EXPECT_GE(crashes, 2);
}

}  // namespace
}  // namespace data

#endif
