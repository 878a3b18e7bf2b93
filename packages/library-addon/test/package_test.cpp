// Packages: the whole-package rules, the SKILL.md grammar, archives read and written, and
// the round trip import folder -> export -> import archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include "front_matter/yaml.h"
#include "support.h"
#include "tool_package/package.h"
#include "tool_record/tool_record.h"

namespace library::test {
namespace {

// One archive entry as make_zip writes it. The table rows fill it by position, so the field order
// matters: {"big", "x", 0100644, 200001} sets the mode and then the declared size, and a row that
// wants deflate has to spell out both before it. Keeping declared apart from content lets the
// headers disagree with the data.
struct Entry {
  std::string name;
  std::string content;
  // The whole mode with its file type bits, not only the permissions: 0100644 is a regular file,
  // while 0120777 marks a symbolic link whose content is the link's target.
  uint32_t unix_mode = 0100644;
  int64_t declared = -1;  // the size written in the headers; -1 for the true size
  bool deflate = false;
};

// Zip integers are little-endian, so the low byte goes first whatever the host's byte order. Bits
// above the sixteenth are dropped without notice, so a value over 65535 would be written wrapped.
void put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first to keep the little-endian order: 0x04034b50 comes out as the bytes 50 4B
// 03 04.
void put32(std::string& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

// A zip archive written entry by entry, so that tests can make the hostile ones.
std::string make_zip(const std::vector<Entry>& entries) {
  // The two strings grow in the same loop because each directory record has to repeat its entry's
  // sizes and point at its local header. They are joined only after the last entry, as the
  // directory must follow all the data.
  std::string body, central;
  for (const auto& e : entries) {
    std::string data = e.content;
    if (e.deflate) {
      z_stream z{};
      // Negative window bits give a raw deflate stream without the zlib header and trailer, which
      // is the form zip method 8 holds.
      deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      // A buffer of deflateBound bytes lets the single Z_FINISH call below take all the input, so
      // no loop is needed. The unused tail is cut off afterwards by what is left in avail_out.
      std::string out(deflateBound(&z, data.size()), '\0');
      z.next_in = reinterpret_cast<Bytef*>(data.data());
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      out.resize(out.size() - z.avail_out);
      deflateEnd(&z);
      data = out;
    }
    // The checksum covers the content before compression, as the zip format asks, so it stays
    // right for deflated entries and for those with a false declared size.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                                                     static_cast<uInt>(e.content.size())));
    // Only the uncompressed size can be falsified; the compressed size written beside it is the
    // true one. The bomb entry declares 100 bytes here while its data inflates to 300000.
    const uint32_t size = e.declared >= 0 ? static_cast<uint32_t>(e.declared) : static_cast<uint32_t>(e.content.size());
    // Taken before the local header is appended, so it is the position where that header starts.
    // The directory record further down stores it.
    const uint32_t offset = static_cast<uint32_t>(body.size());
    const uint32_t method = e.deflate ? 8 : 0;
    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, 0);
    put16(body, method);
    put16(body, 0);
    // The DOS date for 1 January 1980, the earliest the field can express; zero would mean month 0
    // and day 0. With a fixed date the same entries give the same bytes on every run.
    put16(body, 0x21);
    put32(body, crc);
    put32(body, static_cast<uint32_t>(data.size()));
    put32(body, size);
    put16(body, static_cast<uint32_t>(e.name.size()));
    put16(body, 0);
    body += e.name + data;
    put32(central, 0x02014b50);
    // The high byte 3 names Unix as the system that made the entry, which tells a reader that the
    // upper half of the external attributes is a Unix mode. The symbolic link case depends on it.
    put16(central, (3u << 8) | 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(data.size()));
    put32(central, size);
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The mode sits in the upper 16 bits: 0120777 is 0xA1FF, so the link entry gets 0xA1FF0000.
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name;
  }
  // The directory's start, read before the directory is appended, because the end record has to
  // give this offset.
  const uint32_t at = static_cast<uint32_t>(body.size());
  body += central;
  put32(body, 0x06054b50);
  // Two 16-bit disk numbers, both zero, written as one 32-bit value.
  put32(body, 0);
  // The entry count appears twice, for this disk and for the whole archive. Each field has 16
  // bits, so the 65001 entries of the largest archive built below still fit under 65535.
  put16(body, static_cast<uint32_t>(entries.size()));
  put16(body, static_cast<uint32_t>(entries.size()));
  put32(body, static_cast<uint32_t>(central.size()));
  put32(body, at);
  put16(body, 0);
  return body;
}

// The tests compare code words and not enum values, so a failed expectation prints a readable
// word. With the overload below, success turns into "ok" and one table column covers both
// outcomes.
std::string code(ErrorCode c) { return std::string(code_word(c)); }
template <class T>
std::string code(const Result<T>& r) {
  return r ? "ok" : code(r.error());
}

class PackageTest : public TempDirTest {};

TEST_F(PackageTest, SkillDocumentGrammar) {
  const std::string fm = "name: my-tool\ndescription: d\n";
  // The two size rows meet the limit exactly. fm has 29 bytes, and the x line adds 5 bytes of key
  // and quotes around its run of letters, so 16000 - 29 - 5 = 15966 letters make 16000 bytes. The
  // line break before the closing fence is not counted. One letter more gives 16001, which is
  // refused as too large and not as invalid.
  struct Case {
    const char* name;
    std::string text;
    const char* code;
  } cases[] = {
      {"plain", "---\n" + fm + "---\nBody\n", "ok"},
      {"bom and crlf", "\xEF\xBB\xBF---\r\nname: my-tool\r\ndescription: d\r\n---\r\nBody\r\n", "ok"},
      {"mixed endings", "---\r\n" + fm + "---\nBody", "ok"},
      {"blank line first", "\n---\n" + fm + "---\nBody\n", "tool_package_invalid"},
      {"no closing", "---\n" + fm + "Body\n", "tool_package_invalid"},
      {"closing right after opening", "---\n---\nBody\n", "tool_package_invalid"},
      {"front matter a list", "---\n- a\n---\nBody\n", "tool_package_invalid"},
      {"second document", "---\n" + fm + "--- x: 1\n---\nBody\n", "tool_package_invalid"},
      {"alias", "---\nname: &a my-tool\ndescription: *a\n---\nBody\n", "tool_package_invalid"},
      {"blank body", "---\n" + fm + "---\n  \n\t\n", "tool_package_invalid"},
      {"blank description", "---\nname: my-tool\ndescription: '  '\n---\nBody\n", "tool_package_invalid"},
      {"name with capitals", "---\nname: Pdf-Tools\ndescription: d\n---\nBody\n", "tool_package_invalid"},
      {"name double hyphen", "---\nname: pdf--tools\ndescription: d\n---\nBody\n", "tool_package_invalid"},
      {"name a device", "---\nname: aux\ndescription: d\n---\nBody\n", "tool_package_unsafe_path"},
      {"name con-tool", "---\nname: con-tool\ndescription: d\n---\nBody\n", "ok"},
      {"front matter 16000", "---\n" + fm + "x: '" + std::string(16000 - fm.size() - 5, 'a') + "'\n---\nB\n", "ok"},
      {"front matter 16001", "---\n" + fm + "x: '" + std::string(16001 - fm.size() - 5, 'a') + "'\n---\nB\n",
       "tool_package_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(parse_skill_document({{"SKILL.md", c.text}})), c.code);
  }
  // The body starts right after the closing fence's line break and is kept byte for byte: the
  // blank line, the trailing spaces and the CRLF all survive.
  auto doc = parse_skill_document({{"SKILL.md", "---\n" + fm + "---\n\nKeep  \r\n"}});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->body, "\nKeep  \r\n");
}

TEST_F(PackageTest, WholePackageRules) {
  const SourceFile skill{"SKILL.md", skill_md("my-tool")};
  // Puts a valid SKILL.md in front of the files under test, so that a refusal comes from those
  // files and not from a missing skill document.
  auto with = [&](std::vector<SourceFile> more) {
    more.insert(more.begin(), skill);
    return more;
  };
  Files sixty_four{skill}, sixty_five{skill};
  // The loop adds 63 files to SKILL.md, which makes 64. The next list is a copy with one more, so
  // the two differ only in crossing the limit.
  for (int i = 1; i < 64; ++i) sixty_four.push_back({"f" + std::to_string(i), "x"});
  sixty_five = sixty_four;
  sixty_five.push_back({"g", "x"});
  Files total_ok{skill}, total_over{skill};
  // Nine files at the 200000-byte limit make 1800000 bytes, and "rest" fills up to exactly 2000000
  // after SKILL.md is subtracted. That document has 61 bytes, so "rest" has 199939.
  for (int i = 0; i < 9; ++i) total_ok.push_back({"b" + std::to_string(i), std::string(200000, 'a')});
  total_ok.push_back({"rest", std::string(2000000 - 9 * 200000 - skill.content.size(), 'a')});
  total_over = total_ok;
  // The extra byte takes "rest" to 199940, still under the limit for one file, and the package has
  // only 11 files. The total is therefore the one limit that can refuse it.
  total_over.back().content += 'a';
  struct Case {
    const char* name;
    Files files;
    const char* code;
  } cases[] = {
      {"case clash of files", with({{"Readme.md", "a"}, {"README.md", "b"}}), "tool_package_invalid"},
      {"folder spelled two ways", with({{"Docs/a.md", "a"}, {"docs/b.md", "b"}}), "tool_package_invalid"},
      {"file where a folder is", with({{"notes", "a"}, {"Notes/x.md", "b"}}), "tool_package_invalid"},
      {"skill.md beside SKILL.md", with({{"skill.md", "a"}}), "tool_package_invalid"},
      {"unicode case folding", with({{"\xC3\x84.md", "a"}, {"\xC3\xA4.md", "b"}}), "tool_package_invalid"},
      {"hidden file", with({{".DS_Store", "a"}}), "tool_package_unsafe_path"},
      {"parent climb", with({{"../x", "a"}}), "tool_package_unsafe_path"},
      {"backslash", with({{"a\\b", "a"}}), "tool_package_unsafe_path"},
      {"nine segments", with({{"a/b/c/d/e/f/g/h/i", "a"}}), "tool_package_unsafe_path"},
      {"eight segments", with({{"a/b/c/d/e/f/g/h", "a"}}), "ok"},
      {"device name", with({{"docs/CON.txt", "a"}}), "tool_package_unsafe_path"},
      {"lpt10 is fine", with({{"skills/lpt10.md", "a"}}), "ok"},
      {"file too large", with({{"big", std::string(200001, 'a')}}), "tool_package_too_large"},
      {"file at the limit", with({{"big", std::string(200000, 'a')}}), "ok"},
      {"64 files", sixty_four, "ok"},
      {"65 files", sixty_five, "tool_package_too_large"},
      {"no files", {}, "tool_package_too_large"},
      {"total at the limit", total_ok, "ok"},
      {"total over the limit", total_over, "tool_package_too_large"},
  };
  // The reference is not const because validate_package_files works on the list in place; the
  // check after this loop relies on its sorting.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(validate_package_files(c.files)), c.code);
  }
  // The swap puts refs/a.md ahead of SKILL.md, so the expected order can only come from the
  // validation. Upper case sorts before lower case by byte value, hence Zed before refs/a.md; an
  // order that ignores case would put refs/a.md first.
  Files unsorted = with({{"refs/a.md", "a"}, {"Zed", "z"}});
  std::swap(unsorted[0], unsorted[1]);
  ASSERT_TRUE(validate_package_files(unsorted));
  EXPECT_EQ(unsorted[0].path, "SKILL.md");
  EXPECT_EQ(unsorted[1].path, "Zed");
  EXPECT_EQ(unsorted[2].path, "refs/a.md");
}

TEST_F(PackageTest, ArchiveRefusals) {
  const std::string skill = skill_md("my-tool");
  // Each row adds one fault to an otherwise valid archive, or shows an accepted form. The declared
  // size row holds a single byte, so its header alone must cause the refusal, while the bomb row
  // needs the inflated output to be measured because its header says 100. The names with a NUL
  // byte are built with an explicit length, 11 and 6, since a plain literal would end at that
  // byte.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* code;
  } cases[] = {
      {"top folder stripped", {{"my-skill/", ""}, {"my-skill/SKILL.md", skill}, {"my-skill/refs/", ""}}, "ok"},
      {"file outside the top folder", {{"my-skill/SKILL.md", skill}, {"README.md", "x"}}, "tool_package_invalid"},
      {"two folders deep", {{"outer/inner/SKILL.md", skill}}, "tool_package_invalid"},
      {"parent climb", {{"SKILL.md", skill}, {"../x", "x"}}, "tool_package_unsafe_path"},
      {"absolute name", {{"SKILL.md", skill}, {"/etc/x", "x"}}, "tool_package_unsafe_path"},
      {"hidden folder entry", {{"SKILL.md", skill}, {".git/", ""}}, "tool_package_unsafe_path"},
      {"backslash name", {{"SKILL.md", skill}, {"a\\b", "x"}}, "tool_package_unsafe_path"},
      {"name only slashes", {{"SKILL.md", skill}, {"//", ""}}, "tool_package_unsafe_path"},
      {"symbolic link entry", {{"SKILL.md", skill}, {"link", "SKILL.md", 0120777}}, "tool_package_unsafe_path"},
      {"declared size over the limit", {{"SKILL.md", skill}, {"big", "x", 0100644, 200001}}, "tool_package_too_large"},
      {"understated deflate bomb",
       {{"SKILL.md", skill}, {"bomb", std::string(300000, 'a'), 0100644, 100, true}},
       "tool_package_too_large"},
      {"latin-1 content", {{"SKILL.md", skill}, {"l.md", "caf\xE9"}}, "tool_package_invalid"},
      {"no entries", {}, "tool_package_invalid"},
      {"no skill document", {{"readme.md", "x"}}, "tool_package_invalid"},
      {"case clash", {{"SKILL.md", skill}, {"A.md", "x"}, {"a.md", "y"}}, "tool_package_invalid"},
      {"NUL byte in a name", {{"SKILL.md", skill}, {std::string("refs/a\0b.md", 11), "x"}}, "tool_package_unsafe_path"},
      {"NUL byte in a folder entry", {{"SKILL.md", skill}, {std::string("re\0fs/", 6), ""}}, "tool_package_unsafe_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string("a-") + std::to_string(&c - cases) + ".zip";
    write(file, make_zip(c.entries));
    EXPECT_EQ(code(read_package_archive(path(file))), c.code);
  }
  // SKILL.md and 64 more make 65 files, one over the limit.
  std::vector<Entry> many{{"SKILL.md", skill}};
  for (int i = 0; i < 64; ++i) many.push_back({"f" + std::to_string(i), "x"});
  write("many.zip", make_zip(many));
  EXPECT_EQ(code(read_package_archive(path("many.zip"))), "tool_package_too_large");
  // Files are counted as they are met and the first one over the limit ends the read:
  // nothing after it is opened or checked, however many entries follow.
  std::vector<Entry> past_limit = many;
  past_limit.push_back({"../x", "x"});
  write("past-limit.zip", make_zip(past_limit));
  EXPECT_EQ(code(read_package_archive(path("past-limit.zip"))), "tool_package_too_large");
  // Dropping one file leaves 64, so the climbing name is now the sixty-fifth. It is refused for
  // its path and not for the count, which shows that an entry's name is checked before the entry
  // is counted.
  many.pop_back();
  many.push_back({"../x", "x"});
  write("within-limit.zip", make_zip(many));
  EXPECT_EQ(code(read_package_archive(path("within-limit.zip"))), "tool_package_unsafe_path");
  // Empty files add nothing to the total size, so only the number of files can refuse this
  // archive.
  std::vector<Entry> empties{{"SKILL.md", skill}};
  for (int i = 0; i < 65000; ++i) empties.push_back({"e" + std::to_string(i), ""});
  write("empties.zip", make_zip(empties));
  EXPECT_EQ(code(read_package_archive(path("empties.zip"))), "tool_package_too_large");
  // These bytes are no zip archive, yet the code is too large and not invalid as for junk.zip
  // below. The size of the archive file is thus judged before its structure.
  write("huge.zip", std::string(8000001, '\0'));
  EXPECT_EQ(code(read_package_archive(path("huge.zip"))), "tool_package_too_large");
  write("junk.zip", "not a zip at all");
  EXPECT_EQ(code(read_package_archive(path("junk.zip"))), "tool_package_invalid");
  EXPECT_EQ(code(read_package_archive(path("missing.zip"))), "tool_library_damaged");

  // The archive lists refs/a.md first, so SKILL.md at the front shows that the reader returns
  // sorted files and not archive order.
  write("sorted.zip", make_zip({{"refs/a.md", "a"}, {"SKILL.md", skill}}));
  auto sorted = read_package_archive(path("sorted.zip"));
  ASSERT_TRUE(sorted);
  EXPECT_EQ((*sorted)[0].path, "SKILL.md");
}

TEST_F(PackageTest, FolderWalkRefusalsAndCounts) {
  write("pkg/SKILL.md", skill_md("pkg"));
  write("pkg/refs/a.md", "a");
  EXPECT_EQ(code(read_package_folder(path("pkg"))), "ok");
  // Each offending item is removed again before the next is added, so that every refusal here has
  // a single cause.
  write("pkg/.DS_Store", "x");
  EXPECT_EQ(code(read_package_folder(path("pkg"))), "tool_package_unsafe_path");
  ::unlink(path("pkg/.DS_Store").c_str());
  ASSERT_EQ(::symlink("SKILL.md", path("pkg/refs/link").c_str()), 0);
  EXPECT_EQ(code(read_package_folder(path("pkg"))), "tool_package_unsafe_path");
  ::unlink(path("pkg/refs/link").c_str());
  // A hard link from outside the package is enough for a refusal: refs/a.md is still a regular
  // file, but it now has a second name through which it could be changed.
  ASSERT_EQ(::link(path("pkg/refs/a.md").c_str(), path("outside-link").c_str()), 0);
  EXPECT_EQ(code(read_package_folder(path("pkg"))), "tool_package_unsafe_path");

  // 64 files and 448 folders are 512 entries; one more entry anywhere is too many.
  write("full/SKILL.md", skill_md("full"));
  // The loop starts at 1 because SKILL.md is the first of the 64 files.
  for (int i = 1; i < 64; ++i) write("full/f" + std::to_string(i), "x");
  for (int i = 0; i < 448; ++i) ::mkdir(path("full/d" + std::to_string(i)).c_str(), 0700);
  EXPECT_EQ(code(read_package_folder(path("full"))), "ok");
  ::mkdir(path("full/d0/one-more").c_str(), 0700);
  // The file count is still 64, so this refusal comes from the entry limit alone. Empty folders
  // count towards it, nested ones too, although they add no file to the package.
  EXPECT_EQ(code(read_package_folder(path("full"))), "tool_package_too_large");
}

TEST_F(PackageTest, RoundTripFolderArchiveFolderWithIdenticalBytes) {
  const std::string root = path("lib");
  // The quotes in the description and the non-ASCII file name below have to come through the JSON
  // replies, the stored folder and the archive unchanged.
  write("src/SKILL.md", skill_md("round-trip", "round \"trip\"", "Body\n"));
  write("src/refs/a.md", "alpha\n");
  write("src/refs/\xC3\xA9t\xC3\xA9.md", "unicode name\n");
  const Value imported = tool(obj({{"root", root}, {"operation", "import"}, {"source", path("src")}}));
  ASSERT_EQ(code_of(imported), "ok");
  // Import only returns the package's files; the save operation stores them and gives back the id
  // and hash that export asks for.
  const Value saved = tool(obj({{"root", root}, {"operation", "save"}, {"input", value_of(imported)}}));
  ASSERT_EQ(code_of(saved), "ok");
  const Value id = *value_of(saved).get("id");
  const Value hash = *value_of(saved).get("contentHash");
  const Value export_input = obj({{"id", id}, {"expectedHash", hash}});
  // Two exports of one record must match byte for byte, so nothing that varies between runs, such
  // as the current time, may enter the archive.
  for (const char* name : {"one.zip", "two.zip"}) {
    const Value r = tool(obj({{"root", root}, {"operation", "export"}, {"input", export_input},
                              {"destination", path(name)}}));
    ASSERT_EQ(code_of(r), "ok");
  }
  EXPECT_EQ(read("one.zip"), read("two.zip"));
  // The destination already exists, so the export is refused as a conflict instead of replacing
  // it.
  EXPECT_EQ(code_of(tool(obj({{"root", root}, {"operation", "export"}, {"input", export_input},
                              {"destination", path("one.zip")}}))),
            "tool_conflict");

  const Value back = tool(obj({{"root", root}, {"operation", "import"}, {"source", path("one.zip")}}));
  ASSERT_EQ(code_of(back), "ok");
  const Value stored = tool(obj({{"root", root}, {"operation", "read"}, {"input", obj({{"id", id}})}}));
  Files from_zip;
  for (const auto& f : *value_of(back).get("files")->as_array()) {
    from_zip.push_back({*f.get("path")->as_string(), *f.get("content")->as_string()});
  }
  // A record can be built only from a skill document that carries an id and a creation time, so
  // success here also shows that the exported SKILL.md has both. The 0 is the modification time,
  // which has no part in the hash.
  auto rebuilt = build_tool_record(from_zip, 0);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt->get("contentHash"), hash);
  EXPECT_EQ(*rebuilt->get("files"), *value_of(stored).get("tool")->get("files"));
}

TEST_F(PackageTest, ModificationTimesMoveUpdatedAtButNotTheHash) {
  const std::string text = skill_md("same", "d", "B\n", "metadata:\n  fablewick-id: x\n  created-at: '100000'\n");
  // The two copies need separate parent folders because a package folder must bear the name given
  // in its SKILL.md; the last case, under other-name, is refused for that reason.
  write("a/same/SKILL.md", text);
  write("b/same/SKILL.md", text);
  // The pair holds the access time and then the modification time, in seconds, while the record
  // counts milliseconds. 2 s is 2000, below the created-at of 100000, so updatedAt is raised to
  // 100000; 5000 s is 5000000 and stands as it is.
  const timespec older[2] = {{2, 0}, {2, 0}};
  const timespec newer[2] = {{5000, 0}, {5000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("a/same/SKILL.md").c_str(), older, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, path("b/same/SKILL.md").c_str(), newer, 0), 0);
  auto a = read_tool_record(path("a/same"));
  auto b = read_tool_record(path("b/same"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a->get("contentHash"), *b->get("contentHash"));
  EXPECT_EQ(*a->get("updatedAt"), Value(100000)) << "never below createdAt";
  EXPECT_EQ(*b->get("updatedAt"), Value(5000000));
  write("c/other-name/SKILL.md", text);
  EXPECT_EQ(code(read_tool_record(path("c/other-name"))), "tool_package_invalid");
}

TEST_F(PackageTest, StampingIdentity) {
  // Stamping writes the front matter anew, so the YAML comment is gone from the expected text.
  // Name, description and body remain.
  Files plain{{"SKILL.md", skill_md("stamp-me", "d", "Body\n", "# a comment\n")}};
  ASSERT_TRUE(stamp_package_identity(plain, "id-1", 42));
  EXPECT_EQ(plain[0].content,
            "---\nname: stamp-me\ndescription: d\nmetadata:\n  fablewick-id: id-1\n  created-at: '42'\n---\nBody\n");
  const std::string stamped = plain[0].content;
  // Stamping the same identity again must leave the text alone, or each repeated save would change
  // the content hash.
  ASSERT_TRUE(stamp_package_identity(plain, "id-1", 42));
  EXPECT_EQ(plain[0].content, stamped);

  // This document already carries the identity being stamped, so its CRLF endings and its comment
  // must survive, unlike the comment in the first case.
  Files crlf{{"SKILL.md", "---\r\nname: keep\r\ndescription: d\r\nmetadata:\r\n  fablewick-id: x\r\n  created-at: '7'\r\n"
                          "# kept\r\n---\r\nBody\r\n"}};
  const std::string before = crlf[0].content;
  ASSERT_TRUE(stamp_package_identity(crlf, "x", 7));
  EXPECT_EQ(crlf[0].content, before);

  // A metadata value that is no mapping cannot take the two keys, so it is replaced by a new
  // mapping. The creation time does not fit in 32 bits, which checks that it is written and read
  // back at full width.
  Files number{{"SKILL.md", skill_md("num", "d", "B\n", "metadata: [1, 2]\n")}};
  ASSERT_TRUE(stamp_package_identity(number, "x", 1797551568777));
  EXPECT_NE(number[0].content.find("metadata:\n  fablewick-id: x\n  created-at: '1797551568777'\n"), std::string::npos);
  auto record = build_tool_record(number, 0);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->get("createdAt"), Value(uint64_t{1797551568777}));
}

TEST_F(PackageTest, RecordIdentityRules) {
  // The 5 is the modification time in milliseconds handed to each record; the last record below,
  // created at 10, uses it to show the lower bound on updatedAt.
  auto rec = [](const std::string& meta) {
    return build_tool_record({{"SKILL.md", skill_md("rec", "d", "B\n", meta)}}, 5);
  };
  const std::string id = "metadata:\n  fablewick-id: abc\n";
  // created-at has to be a quoted string of digits, with a leading plus allowed, and may reach
  // 2^53 - 1, the largest integer a double holds without ambiguity. An unquoted number is refused
  // even when its value would be in range.
  struct Case {
    const char* name;
    std::string meta;
    const char* code;
  } cases[] = {
      {"no metadata", "", "tool_package_invalid"},
      {"zero", id + "  created-at: '0'\n", "ok"},
      {"largest", id + "  created-at: '9007199254740991'\n", "ok"},
      {"2^53", id + "  created-at: '9007199254740992'\n", "tool_package_invalid"},
      {"plus five", id + "  created-at: '+5'\n", "ok"},
      {"minus", id + "  created-at: '-5'\n", "tool_package_invalid"},
      {"lone plus", id + "  created-at: '+'\n", "tool_package_invalid"},
      {"empty", id + "  created-at: ''\n", "tool_package_invalid"},
      {"a YAML number", id + "  created-at: 1700000000000\n", "tool_package_invalid"},
      {"digit then letter", id + "  created-at: '5a'\n", "tool_package_invalid"},
      {"81-byte id", "metadata:\n  fablewick-id: " + std::string(81, 'i') + "\n  created-at: '1'\n",
       "tool_package_invalid"},
      {"80-byte id", "metadata:\n  fablewick-id: " + std::string(80, 'i') + "\n  created-at: '1'\n", "ok"},
      {"display name of spaces", id + "  created-at: '1'\n  display-name: '   '\n", "tool_package_invalid"},
      {"display name 200", id + "  created-at: '1'\n  display-name: " + [] {
         std::string s;
         // 200 two-byte characters are 400 bytes and still accepted, while 201 ASCII letters are
         // not, so the limit on display names counts characters and not bytes. The id limit, by
         // contrast, is tested with one-byte letters only.
         for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
         return s;
       }() + "\n", "ok"},
      {"display name 201", id + "  created-at: '1'\n  display-name: " + std::string(201, 'x') + "\n",
       "tool_package_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(rec(c.meta)), c.code);
  }
  // A display name that is a number and not a string is passed over, and the record falls back to
  // the skill's own name.
  auto shown = rec(id + "  created-at: '10'\n  display-name: 5\n");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown->get("name"), Value("rec"));
  EXPECT_EQ(*shown->get("updatedAt"), Value(uint64_t{10})) << "never below createdAt";
  EXPECT_EQ(file_list_text({{"SKILL.md", "x"}}), R"([{"path":"SKILL.md","content":"x"}])");
}

}  // namespace
}  // namespace library::test

namespace library::test {
namespace {

TEST(FrontMatterYaml, PlainScalarTyping) {
  // Untagged plain scalars follow the YAML 1.2 core rules: yes stays a string, 0o17 is octal 15,
  // and 1_000 is text. Quotes or a !!str tag keep digits as a string. The last row has 15000
  // decimals, so a number may not be cut to a short buffer before it is converted.
  struct Case {
    std::string text;
    Value value;
  } cases[] = {
      {"1.5", Value(1.5)},          {"1.", Value(1.0)},         {".5", Value(0.5)},
      {"1e3", Value(1000.0)},       {"0x1F", Value(31)},        {"0o17", Value(15)},
      {"+5", Value(5)},             {"-5", Value(-5)},          {"yes", Value("yes")},
      {"True", Value(true)},        {"~", Value(nullptr)},      {"1_000", Value("1_000")},
      {"'12'", Value("12")},        {"!!str 12", Value("12")},  {"1.2.3", Value("1.2.3")},
      {"0." + std::string(15000, '1'), Value(std::strtod(("0." + std::string(15000, '1')).c_str(), nullptr))},
  };
  for (const auto& c : cases) {
    auto v = yaml::parse_single_document("k: " + c.text + "\n");
    // Messages show just the first 20 bytes, as the longest scalar would otherwise fill the
    // output.
    ASSERT_TRUE(v) << c.text.substr(0, 20);
    EXPECT_EQ(*v->get("k"), c.value) << c.text.substr(0, 20);
  }
  EXPECT_FALSE(yaml::parse_single_document("a: 1\na: 2\n")) << "repeated key";
  EXPECT_FALSE(yaml::parse_single_document("a: !custom x\n")) << "unknown tag";
  EXPECT_FALSE(yaml::parse_single_document("")) << "no document";
}

// What the YAML writer emits must read back as the same value, whatever the text holds.
TEST(FrontMatterYaml, WrittenValuesReadBackUnchanged) {
  const std::string texts[] = {"plain",      "yes",          "true",        "null",      "~",
                               "123",        "0x1F",         "1e3",         ".inf",      "",
                               " leading",   "trailing ",    "a: b",        "# hash",    "- dash",
                               "line\nbreak", "two\n\nbreaks\n", "tab\there",  "quote ' \"", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
                               "{flow}",     "[seq]",        "&anchor",     "*alias",    "!tag",
                               "%percent",   "@at",          "`tick",       "---",       "...",
                               "a\r\nb",     "\x01\x7F",     "\xC2\x85next", "  \n  "};
  for (const auto& t : texts) {
    // Each text is written as a top-level value, inside a nested mapping and as a list item, since
    // indentation and quoting differ between these places. The number, the booleans and the null
    // beside it must keep their types, so that the text "123" does not come back as a number.
    fw::json::Object o;
    o.insert("k", t);
    o.insert("n", fw::json::Object{{"inner", t}});
    o.insert("list", fw::json::Array{Value(t), Value(1), Value(true), Value(nullptr), Value(1.5)});
    const Value v(std::move(o));
    auto text = yaml::write_block(v);
    ASSERT_TRUE(text) << t;
    auto back = yaml::parse_single_document(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, v) << *text;
  }
}

}  // namespace
}  // namespace library::test
