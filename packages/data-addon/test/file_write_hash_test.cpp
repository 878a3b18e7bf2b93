#include "file_write/hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_write/probe.h"
#include "result_code.h"
#include "test_tmp_dir.h"

namespace data::file_write {
namespace {

using test::code_of;
using test::TestTmpDir;
using test::write_text;

// The tree byte stream built by hand for a folder holding "a/" (with "x" = "1") and "a.txt".
std::string expected_stream() {
  auto u64 = [](uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  auto digest = [](std::string_view bytes) {
    const auto d = sha256_digest(bytes);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  };
  std::string s;
  s += u64(2) + "/a" + "d";
  s += u64(4) + "/a/x" + "f" + u64(1) + digest("1");
  s += u64(6) + "/a.txt" + "f" + u64(3) + digest("txt");
  return s;
}

TEST(TreeHash, MatchesTheDefinedStream) {
  TestTmpDir tmp;
  std::filesystem::create_directories(tmp / "t/a");
  write_text(tmp / "t/a/x", "1");
  write_text(tmp / "t/a.txt", "txt");
  auto h = hash_path_tree(tmp / "t");
  ASSERT_TRUE(h.has_value()) << h.error().error_code;
  EXPECT_EQ(*h, sha256_hex(expected_stream()));

  std::filesystem::create_directories(tmp / "empty");
  EXPECT_EQ(hash_path_tree(tmp / "empty"), sha256_hex(""));
}

TEST(TreeHash, CoversNamesContentAndNestingButNotTimesOrModes) {
  TestTmpDir tmp;
  auto make = [&](const std::string& name) {
    std::filesystem::create_directories(tmp / (name + "/sub"));
    write_text(tmp / (name + "/b"), "bee");
    write_text(tmp / (name + "/a"), "ay");
    write_text(tmp / (name + "/sub/c"), "sea");
    return tmp / name;
  };
  const std::string base = *hash_path_tree(make("one"));
  EXPECT_EQ(hash_path_tree(make("two")), base);  // the folder's own name is not hashed

  const std::string touched = make("touched");
  ::chmod((touched + "/a").c_str(), 0644);
  const struct timeval times[2] = {{1000, 0}, {1000, 0}};
  ::utimes((touched + "/b").c_str(), times);
  EXPECT_EQ(hash_path_tree(touched), base);

  const std::string renamed = make("renamed");
  std::filesystem::rename(renamed + "/a", renamed + "/a2");
  EXPECT_NE(hash_path_tree(renamed), base);
  const std::string edited = make("edited");
  write_text(edited + "/sub/c", "seA");
  EXPECT_NE(hash_path_tree(edited), base);
  const std::string moved = make("moved");
  std::filesystem::rename(moved + "/b", moved + "/sub/b");
  EXPECT_NE(hash_path_tree(moved), base);
}

TEST(TreeHash, RefusesLinksAndNonUtf8Names) {
  TestTmpDir tmp;
  std::filesystem::create_directories(tmp / "t/sub");
  write_text(tmp / "t/sub/f", "x");
  ::symlink("/etc/hostname", (tmp / "t/sub/link").c_str());
  EXPECT_EQ(code_of(hash_path_tree(tmp / "t")), "project_database_file_invalid");
  ::unlink((tmp / "t/sub/link").c_str());
  ::link((tmp / "t/sub/f").c_str(), (tmp / "t/sub/g").c_str());
  EXPECT_EQ(code_of(hash_path_tree(tmp / "t")), "project_database_file_invalid");
  ::unlink((tmp / "t/sub/g").c_str());
  write_text(tmp / "t/\xFF", "bad name");
  EXPECT_EQ(code_of(hash_path_tree(tmp / "t")), "project_file_publication_damaged");
  ::unlink((tmp / "t/\xFF").c_str());
  ::symlink((tmp / "t").c_str(), (tmp / "tl").c_str());
  EXPECT_EQ(code_of(hash_path_tree(tmp / "tl")), "local_data_path_invalid");
  EXPECT_EQ(code_of(hash_path_tree(tmp / "t/sub/f")), "local_data_path_invalid");
  EXPECT_TRUE(hash_path_tree(tmp / "t").has_value());
}

TEST(TreeHash, VisitorListsFilesBeforeTheirFolder) {
  TestTmpDir tmp;
  std::filesystem::create_directories(tmp / "t/x");
  write_text(tmp / "t/x/y", "why");
  write_text(tmp / "t/z", "zed");
  std::vector<std::string> seen;
  auto h = hash_path_tree_visit(tmp / "t", [&](const TreeWalkEntry& e) {
    seen.push_back((e.kind == TreeWalkEntry::Kind::File ? "F " : "D ") + std::string(e.rel) +
                   (e.sha256_hex.empty() ? "" : " " + std::string(e.sha256_hex)));
  });
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, *hash_path_tree(tmp / "t"));
  const std::vector<std::string> expected = {"F /x/y " + sha256_hex("why"), "D /x", "F /z " + sha256_hex("zed")};
  EXPECT_EQ(seen, expected);
}

TEST(FileSha256, HashesOrReportsMissing) {
  TestTmpDir tmp;
  write_text(tmp / "f", "abc");
  EXPECT_EQ(file_sha256_hex(tmp / "f").value(), std::optional<std::string>(sha256_hex("abc")));
  EXPECT_EQ(file_sha256_hex(tmp / "none").value(), std::optional<std::string>());
  EXPECT_EQ(file_sha256_hex(tmp / "nodir/f").value(), std::optional<std::string>());
}

TEST(ContentHash, RememberedDigestsAnswerOnlyTheSameBytes) {
  // Texts of equal length that differ in one byte, in the middle or at either end, small and
  // large, hashed over and over in varying order inside a scope, then outside it.
  std::vector<std::string> texts;
  for (size_t size : {10u, 1023u, 1024u, 20000u}) {
    std::string base(size, 'x');
    for (size_t i = 0; i < size; ++i) base[i] = static_cast<char>('a' + (i * 7) % 26);
    texts.push_back(base);
    for (size_t at : {size_t{0}, size / 2, size - 1}) {
      std::string changed = base;
      changed[at] = '#';
      texts.push_back(changed);
    }
  }
  auto check_all = [&](int rounds) {
    for (int round = 0; round < rounds; ++round)
      for (size_t k = 0; k < texts.size(); ++k) {
        const std::string& t = texts[(k * 5 + static_cast<size_t>(round)) % texts.size()];
        ASSERT_EQ(content_sha256_hex(t), sha256_hex(t)) << t.size();
      }
  };
  {
    HashMemoScope scope;
    HashMemoScope nested;
    check_all(4);
    // A remembered text changed in place is hashed afresh.
    std::string text(5000, 'q');
    std::string first = content_sha256_hex(text);
    text[2500] = 'r';
    EXPECT_NE(content_sha256_hex(text), first);
    EXPECT_EQ(content_sha256_hex(text), sha256_hex(text));
  }
  check_all(1);
}

TEST(FileSha256, NamedHashesAnswerOnlyTheBytesRememberedUnderTheName) {
  // A chapter's old and new text (one byte apart, one length) under its id, met again in turn
  // as a renumbering and its undo do; a third text pushes the oldest out; another name and the
  // same bytes under it; texts too small or too large to keep; each answer is the text's own.
  forget_named_hashes();
  std::string old_text(21000, 'a'), new_text = old_text, third = old_text;
  new_text[10] = 'b';
  third[20999] = 'c';
  const struct {
    std::string_view name;
    const std::string* text;
    size_t kept_after;
  } steps[] = {
      {"chapter text x", &old_text, 1}, {"chapter text x", &new_text, 2}, {"chapter text x", &old_text, 2},
      {"chapter text x", &new_text, 2}, {"chapter text x", &third, 2},    {"chapter text x", &old_text, 2},
      {"chapter text y", &third, 3},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(named_content_sha256_hex(step.name, *step.text), sha256_hex(*step.text)) << step.name;
    EXPECT_EQ(named_hash_count(), step.kept_after) << step.name;
  }
  // The remembered bytes are compared whole: an edit in the middle is hashed afresh.
  std::string edited = old_text;
  edited[10500] = 'z';
  EXPECT_EQ(named_content_sha256_hex("chapter text x", edited), sha256_hex(edited));
  const std::string small(100, 's'), large(kHashMemoLargest + 1, 'l');
  const size_t before = named_hash_count();
  EXPECT_EQ(named_content_sha256_hex("chapter text z", small), sha256_hex(small));
  EXPECT_EQ(named_content_sha256_hex("chapter text z", large), sha256_hex(large));
  EXPECT_EQ(named_hash_count(), before);
  forget_named_hashes();
  EXPECT_EQ(named_hash_count(), 0u);
}

TEST(FileSha256, FilesHashAlikeWithAndWithoutTheHashMemory) {
  // Seeded files around the memory's bounds and the streaming read's chunk, hashed by path and
  // by folder entry outside a scope, inside one with nothing remembered, with a text of the
  // same size but other bytes remembered, and with the file's own bytes remembered.
  TestTmpDir tmp;
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const size_t sizes[] = {0, 1, 1023, 1024, 65535, 65536, 65537, 200000, kHashMemoLargest, kHashMemoLargest + 1};
  for (size_t size : sizes) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(next());
    const std::string name = "f" + std::to_string(size);
    write_text(tmp / name, bytes);
    const std::string expected = sha256_hex(bytes);
    std::string other = bytes;
    if (!other.empty()) other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 1);
    auto both = [&](std::string_view how) {
      auto by_path = hash_file_checked(tmp / name);
      ASSERT_TRUE(by_path && *by_path) << size << " " << how;
      EXPECT_EQ((*by_path)->sha256_hex, expected) << size << " " << how;
      EXPECT_EQ(static_cast<size_t>((*by_path)->status.st_size), size) << how;
      auto by_entry = hash_file_at(dir, name);
      ASSERT_TRUE(by_entry && *by_entry) << size << " " << how;
      EXPECT_EQ((*by_entry)->sha256_hex, expected) << size << " " << how;
    };
    both("no scope");
    HashMemoScope scope;
    both("empty memory");
    (void)content_sha256_hex(other);
    both("other bytes remembered");
    (void)content_sha256_hex(bytes);
    both("own bytes remembered");
  }
  ::close(dir);
}

}  // namespace
}  // namespace data::file_write
