// The path and file helpers every operation goes through.
#include "paths/paths.h"
#include "support.h"

namespace library::test {
namespace {

// The same helpers exist in the package tests; the unnamed namespace keeps each set private to its
// source file.
std::string code(const Status& s) { return s ? "ok" : std::string(code_word(s.error())); }
template <class T>
std::string code(const Result<T>& r) {
  return r ? "ok" : std::string(code_word(r.error()));
}

class PathsTest : public TempDirTest {};

TEST_F(PathsTest, SafeRelativePaths) {
  // The limits are tested on both sides: eight segments pass and nine fail, 240 bytes pass and 241
  // fail. Windows device names count even with an extension, as in CON.txt, but com0 and lpt10 are
  // no devices and pass. A segment may not end in a dot or a space.
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"a/b/c/d/e/f/g/h", true},     {"a/b/c/d/e/f/g/h/i", false}, {"docs/.hidden", false},
      {"notes./x", false},           {"first /x", false},          {"CON.txt", false},
      {"com3", false},               {"a//b", false},              {"skills/lpt10.md", true},
      {"com0", true},                {"/abs", false},              {"a:b", false},
      {"tab\tname", false},          {"c1\xC2\x85", false},        {std::string(240, 'a'), true},
      {std::string(241, 'a'), false}, {"", false},                 {"nul.md", false},
      {"con-tool", true},            {"a*b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(c.path).has_value(), c.safe) << c.path;
}

TEST_F(PathsTest, Slugs) {
  // Device names such as prn satisfy the slug grammar, so they get the unsafe path code and not
  // the invalid one. The length limit lies between 64 and 65.
  struct Case {
    std::string slug;
    const char* code;
  } cases[] = {{"my-tool-2", "ok"},
               {"-x", "tool_package_invalid"},
               {"x-", "tool_package_invalid"},
               {"a--b", "tool_package_invalid"},
               {"My-Tool", "tool_package_invalid"},
               {"a_b", "tool_package_invalid"},
               {"a`b", "tool_package_invalid"},
               {std::string(65, 'a'), "tool_package_invalid"},
               {std::string(64, 'a'), "ok"},
               {"prn", "tool_package_unsafe_path"},
               {"lpt1", "tool_package_unsafe_path"}};
  for (const auto& c : cases) EXPECT_EQ(code(check_slug(c.slug)), c.code) << c.slug;
}

TEST_F(PathsTest, UuidTexts) {
  // Upper case, missing hyphens, braces and a urn:uuid: prefix in any case are accepted. Wrong
  // length, wrong separators and letters beyond f are not.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0123abcd-0123-4abc-89ab-0123456789ab", true},
               {"0123ABCD-0123-4ABC-89AB-0123456789AB", true},
               {"0123abcd01234abc89ab0123456789ab", true},
               {"{0123abcd-0123-4abc-89ab-0123456789ab}", true},
               {"URN:uuid:0123abcd-0123-4abc-89ab-0123456789ab", true},
               {"0123abcd-0123-4abc-89ab-0123456789a", false},
               {"0123abcd_0123-4abc-89ab-0123456789ab", false},
               {"g123abcd-0123-4abc-89ab-0123456789ab", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_uuid_text(c.text), c.ok) << c.text;
}

TEST_F(PathsTest, RootPathsRefuseLinksAndClimbs) {
  ::mkdir(path("real").c_str(), 0700);
  // The link leads to a real folder, so its refusal cannot be blamed on a missing target.
  ASSERT_EQ(::symlink(path("real").c_str(), path("home-link").c_str()), 0);
  write("file", "x");
  // Parts that do not exist yet are allowed, because a library root may still have to be created.
  // A climb is refused even where it would resolve to a permitted folder. A regular file in the
  // middle of the path gives the general failure code instead.
  struct Case {
    std::string path;
    const char* code;
  } cases[] = {
      {path("real/lib"), "ok"},
      {path("not/yet/there"), "ok"},
      {path("home-link/lib"), "tool_package_unsafe_path"},
      {path("home-link"), "tool_package_unsafe_path"},
      {path("real/../real/lib"), "tool_package_unsafe_path"},
      {path("file/below"), "tool_library_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(ensure_safe_root_path(c.path)), c.code) << c.path;
  EXPECT_EQ(code(ensure_library_dir(path("home-link/x"))), "tool_package_unsafe_path");
  // The refusal must come before any folder is made; otherwise x would have appeared in real,
  // behind the link.
  EXPECT_FALSE(exists("real/x"));
  EXPECT_EQ(code(ensure_library_dir(path("file/x"))), "tool_library_failed");
}

TEST_F(PathsTest, ReadingFilesWithLimitsAndIdentityChecks) {
  write("exact", std::string(100, 'a'));
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
  EXPECT_EQ(read_library_file(path("exact"), 100).value().size(), 100u);
  EXPECT_EQ(code(read_library_file(path("exact"), 99)), "tool_package_too_large");
  write("linked", "x");
  // Two names for one file raise its link count to 2, and that alone makes reading it fail.
  ASSERT_EQ(::link(path("linked").c_str(), path("linked-2").c_str()), 0);
  // The target is a file that reads well by its own name, so only the link itself can cause the
  // refusal.
  ASSERT_EQ(::symlink("exact", path("sym").c_str()), 0);
  ::mkdir(path("dir").c_str(), 0700);
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {{"linked", "tool_package_unsafe_path"},
               {"sym", "tool_package_unsafe_path"},
               {"dir", "tool_package_unsafe_path"},
               {"missing", "tool_library_damaged"}};
  for (const auto& c : cases) EXPECT_EQ(code(read_library_file(path(c.name), 1000)), c.code) << c.name;
}

TEST_F(PathsTest, WriteNewFileNeverReplaces) {
  write("there", "old");
  EXPECT_EQ(code(write_new_file(path("there"), "new")), "tool_library_failed");
  EXPECT_EQ(read("there"), "old");
  ASSERT_TRUE(write_new_file(path("fresh"), "new"));
  struct stat st;
  ASSERT_EQ(::stat(path("fresh").c_str(), &st), 0);
  // The mask removes the file type bits, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PathsTest, ExpectedHashCheck) {
  const Value record = obj({{"contentHash", "sha256:1"}});
  EXPECT_TRUE(check_expected_hash(record, obj({{"expectedHash", "sha256:1"}})));
  EXPECT_EQ(code(check_expected_hash(record, obj({{"expectedHash", "sha256:2"}}))), "tool_conflict");
  // A missing hash and one of the wrong type count as a conflict, just like a different hash, so a
  // caller cannot skip the check by leaving the field out. A record without its own hash is
  // invalid instead.
  EXPECT_EQ(code(check_expected_hash(record, obj({}))), "tool_conflict");
  EXPECT_EQ(code(check_expected_hash(record, obj({{"expectedHash", 1}}))), "tool_conflict");
  EXPECT_EQ(code(check_expected_hash(obj({}), obj({{"expectedHash", "x"}}))), "tool_package_invalid");
  // The published SHA-256 test value for "abc", with the prefix and in lower-case hex.
  EXPECT_EQ(content_hash("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace library::test
