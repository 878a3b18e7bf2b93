// The document-times file: its lenient reading, its written form, the salvage of a damaged
// file (original kept aside and audited before the rewrite), the merge of observations and
// the guarded write against a concurrent change.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "base/ids.h"
#include "file_mutation/observe.h"
#include "file_mutation/times.h"
#include "json/reader.h"
#include "publication/publication.h"
#include "publication_test_support.h"

namespace data::file_mutation {
namespace {

namespace fs = std::filesystem;
using data::testing::get;
using data::testing::put;
using data::testing::TempProject;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

std::string entry_json(uint64_t created, uint64_t updated, const std::string& hash) {
  return R"({"createdAt":)" + std::to_string(created) + R"(,"updatedAt":)" + std::to_string(updated) +
         R"(,"bodyHash":")" + hash + R"("})";
}

TEST(DocumentTimesFile, EmptyFormIsExactly22Bytes) {
  auto text = serialize_times({});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"documents\": {}\n}\n");
  EXPECT_EQ(text->size(), 22u);
}

TEST(DocumentTimesFile, WrittenFormOrdersIdsByBytesAndEscapes) {
  TimesMap map;
  map["b"] = {1, 2, kHashA};
  map["a\"\t\x01\xc3\xa9/"] = {3, 4, kHashB};
  auto text = serialize_times(map);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"documents\": {\n    \"a\\\"\\t\\u0001\xc3\xa9/\": " + entry_json(3, 4, kHashB) +
                       ",\n    \"b\": " + entry_json(1, 2, kHashA) + "\n  }\n}\n");
  EXPECT_EQ(parse_times(*text), map);
}

TEST(DocumentTimesFile, SerializeRefusesEntriesBreakingALimit) {
  const std::pair<std::string, TimesEntry> bad[] = {
      {"", {1, 1, kHashA}},
      {std::string(257, 'x'), {1, 1, kHashA}},
      {"a", {kMaxTime + 1, 1, kHashA}},
      {"a", {1, 1, std::string(63, 'a')}},
      {"a", {1, 1, std::string(63, 'a') + "A"}},
  };
  for (const auto& [id, entry] : bad) {
    auto text = serialize_times(TimesMap{{id, entry}});
    ASSERT_FALSE(text) << id.size();
    EXPECT_EQ(text.error(), DataError("document_times_damaged", "invalid_document_times_entry"));
  }
}

TEST(DocumentTimesFile, LenientReading) {
  struct Case {
    std::string text;
    TimesMap expected;
  };
  std::string cjk256, cjk257, astral129;
  for (int i = 0; i < 256; ++i) cjk256 += "\xe6\x96\x87";
  cjk257 = cjk256 + "\xe6\x96\x87";
  for (int i = 0; i < 129; ++i) astral129 += "\xf0\x9f\x98\x80";
  const Case cases[] = {
      {"[]", {}},
      {"{}", {}},
      {"not json", {}},
      {R"({"documents":[]})", {}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"documents\":{\"a\":" + entry_json(1, 2, kHashA) + "}}", {{"a", {1, 2, kHashA}}}},
      // bad times read as 0, the entry stays
      {R"({"documents":{"a":{"createdAt":12.5,"updatedAt":-1,"bodyHash":")" + kHashA + "\"}}}", {{"a", {0, 0, kHashA}}}},
      {R"({"documents":{"a":{"createdAt":"12","updatedAt":9007199254740992,"bodyHash":")" + kHashA + "\"}}}",
       {{"a", {0, 0, kHashA}}}},
      {R"({"documents":{"a":{"createdAt":12.0,"bodyHash":")" + kHashA + "\"}}}", {{"a", {12, 0, kHashA}}}},
      // a hash with one upper-case letter drops the entry
      {R"({"documents":{"a":{"createdAt":1,"updatedAt":1,"bodyHash":")" + std::string(63, 'a') + "A\"}}}", {}},
      // ids: 256 units kept, 257 (or 258 from 129 astral characters) dropped
      {"{\"documents\":{\"" + cjk256 + "\":" + entry_json(1, 1, kHashA) + "}}", {{cjk256, {1, 1, kHashA}}}},
      {"{\"documents\":{\"" + cjk257 + "\":" + entry_json(1, 1, kHashA) + "}}", {}},
      {"{\"documents\":{\"" + astral129 + "\":" + entry_json(1, 1, kHashA) + "}}", {}},
      // the later of two equal ids wins
      {R"({"documents":{"a":)" + entry_json(1, 1, kHashA) + R"(,"a":)" + entry_json(2, 2, kHashB) + "}}",
       {{"a", {2, 2, kHashB}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_times(c.text), c.expected) << c.text.substr(0, 80);
}

TEST(DocumentTimesFile, UlidAndFileTimes) {
  const std::string ulid = ulid_from_parts(1700000000000, {});
  std::string lower = ulid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_ulid_time(ulid, 1.8e12, 0), (ResolvedTimes{1700000000000, 1800000000000}));
  EXPECT_EQ(parse_ulid_time(lower, 1.8e12, 0).created_at, 1700000000000u);
  // modified before the id's time: the birth time when earlier, else the modification time
  EXPECT_EQ(parse_ulid_time(ulid, 1.6e12 + 0.7, 1.5e12), (ResolvedTimes{1500000000000, 1600000000000}));
  EXPECT_EQ(parse_ulid_time(ulid, 1.6e12, 0), (ResolvedTimes{1600000000000, 1600000000000}));
  for (std::string id : {"8" + ulid.substr(1), ulid.substr(0, 25) + "I", ulid.substr(0, 25) + "U",
                         ulid.substr(0, 25) + "L", ulid.substr(0, 25), std::string(26, '0')})
    EXPECT_EQ(parse_ulid_time(id, 1.8e12, 0).created_at, 1800000000000u) << id;
  EXPECT_EQ(parse_ulid_time(std::nullopt, -5.5, 0), (ResolvedTimes{0, 0}));

  TimesMap map{{"a", {10, 20, kHashA}}};
  EXPECT_EQ(lookup_entry(&map, std::string("a"), kHashA, 99.9, 0), (ResolvedTimes{10, 20}));
  EXPECT_EQ(lookup_entry(&map, std::string("a"), kHashB, 99.9, 0), (ResolvedTimes{10, 99}));
  EXPECT_EQ(lookup_entry(&map, std::string("b"), kHashB, 99.9, 50), (ResolvedTimes{50, 99}));
}

TEST(DocumentTimesMerge, Rules) {
  TimesMap map{{"a", {10, 20, kHashA}}, {"b", {1, 2, kHashA}}};
  TimesObservation same{"a", kHashA, std::nullopt, 77, 77, 99};
  TimesObservation changed{"a", kHashB, std::nullopt, 77, 77, 99};
  TimesObservation fresh{"c", kHashA, std::nullopt, 5, 6, 99};
  TimesObservation fresh_changed{"c", kHashB, kHashA, 5, 6, 99};

  EXPECT_EQ(*merge_observations(map, std::vector{same}, std::nullopt), map);
  EXPECT_EQ(merge_observations(map, std::vector{changed}, std::nullopt)->at("a"), (TimesEntry{10, 99, kHashB}));
  EXPECT_EQ(merge_observations(map, std::vector{fresh}, std::nullopt)->at("c"), (TimesEntry{5, 6, kHashA}));
  EXPECT_EQ(merge_observations(map, std::vector{fresh_changed}, std::nullopt)->at("c"), (TimesEntry{5, 99, kHashB}));
  // the second observation of one id sees the entry the first made
  auto twice = merge_observations({}, std::vector{fresh, TimesObservation{"c", kHashB, std::nullopt, 1, 1, 42}},
                                  std::nullopt);
  EXPECT_EQ(twice->at("c"), (TimesEntry{5, 42, kHashB}));
  // a keep list drops the others first; an empty one keeps nothing
  auto kept = merge_observations(map, std::vector{TimesObservation{"b", kHashB, std::nullopt, 7, 8, 9}},
                                 std::vector<std::string>{"a"});
  EXPECT_EQ(*kept, (TimesMap{{"a", {10, 20, kHashA}}, {"b", {7, 8, kHashB}}}));
  EXPECT_TRUE(merge_observations(map, {}, std::vector<std::string>{})->empty());

  for (TimesObservation bad : {TimesObservation{"", kHashA, std::nullopt, 1, 1, 1},
                               TimesObservation{"a", std::string(63, 'a'), std::nullopt, 1, 1, 1},
                               TimesObservation{"a", kHashA, std::string("x"), 1, 1, 1},
                               TimesObservation{"a", kHashA, std::nullopt, 1, 1, kMaxTime + 1},
                               TimesObservation{std::string(257, 'a'), kHashA, std::nullopt, 1, 1, 1}}) {
    auto r = merge_observations(map, std::vector{bad}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DataError("document_times_damaged", "invalid_document_times_observation"));
  }
}

class DocumentTimesOnDisk : public ::testing::Test {
 protected:
  TempProject project;
  std::string root = project.root.string();
  fs::path file = project.root / "chapters/.documents.json";

  std::vector<json::Value> audit() {
    std::vector<json::Value> out;
    auto text = get(project.root / ".fablewick-recovery/project-health-audit.jsonl");
    if (!text) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      out.push_back(*json::parse(text->substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
};

TEST_F(DocumentTimesOnDisk, MissingFileReadsEmptyAndCreatesNothing) {
  fs::create_directories(project.root / "chapters");
  EXPECT_EQ(*read_times(root, "chapters"), TimesMap{});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_times(root, "scenes").error().error_code, "invalid_project_section");
}

TEST_F(DocumentTimesOnDisk, CanonicalUpToSpacingOrderAndOneBomIsNotRewritten) {
  std::string text = "\xEF\xBB\xBF{ \"documents\" : { \"a\" : {\"bodyHash\":\"" + kHashA +
                     "\", \"updatedAt\": 2, \"createdAt\": 1} } }";
  put(file, text);
  EXPECT_EQ(*read_times(root, "chapters"), (TimesMap{{"a", {1, 2, kHashA}}}));
  EXPECT_EQ(*get(file), text);
  // The written form itself, bare or after one BOM, and the empty form: read, never rewritten.
  const TimesMap map{{"a", {1, 2, kHashA}}, {"b\"\n\u00e9", {3, 9'007'199'254'740'991, kHashA}}};
  for (const std::string& written : {*serialize_times(map), "\xEF\xBB\xBF" + *serialize_times(map)}) {
    put(file, written);
    EXPECT_EQ(*read_times(root, "chapters"), map);
    EXPECT_EQ(*get(file), written);
  }
  put(file, *serialize_times(TimesMap{}));
  EXPECT_EQ(*read_times(root, "chapters"), TimesMap{});
  EXPECT_TRUE(audit().empty());
}

// Reads of texts seen before (the same text again, texts that differ by one byte, more
// texts than are kept) answer as a first read of each: the map, and a rewrite only of text
// that does not read exactly.
TEST_F(DocumentTimesOnDisk, TextsReadBeforeReadAsAtTheirFirstRead) {
  const TimesMap one{{"a", {1, 2, kHashA}}};
  const TimesMap two{{"a", {1, 3, kHashA}}};
  // Each text, and whether it reads exactly (it stays; other text is replaced by the store's form).
  const std::pair<std::string, bool> texts[] = {
      {*serialize_times(one), true},
      {*serialize_times(two), true},
      {R"({"documents":{"a":)" + entry_json(1, 2, kHashA) + "}}", true},
      {R"({"documents":{"a":)" + entry_json(1, 2, kHashA) + R"(,"b":{"bodyHash":"X"}}})", false},
      {*serialize_times(TimesMap{{"b", {5, 6, kHashB}}}), true},
      {*serialize_times(TimesMap{{"c", {5, 6, kHashB}}}), true},
      {*serialize_times(TimesMap{{"d", {5, 6, kHashB}}}), true},
      {"not json", false},
  };
  for (int round = 0; round < 3; ++round)
    for (const auto& [text, exact] : texts) {
      put(file, text);
      const TimesMap expected = parse_times(text);
      EXPECT_EQ(*read_times(root, "chapters"), expected) << text;
      EXPECT_EQ(*get(file), exact ? text : *serialize_times(expected)) << text << " round " << round;
    }
}

TEST_F(DocumentTimesOnDisk, DamagedFileIsKeptAsideAuditedThenRewritten) {
  const std::string damaged[] = {
      "not json at all",
      "\xff\xfe binary",
      R"({"documents":{"a":)" + entry_json(1, 2, kHashA) + R"(,"b":{"bodyHash":"X"}}})",
      R"({"documents":{"a":{"createdAt":5.0,"updatedAt":2,"bodyHash":")" + kHashA + "\"}}}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{\"documents\":{}}",
      R"({"documents":{},"other":1})",
  };
  size_t n = 0;
  for (const std::string& original : damaged) {
    put(file, original);
    auto map = read_times(root, "chapters");
    ASSERT_TRUE(map) << original << ": " << map.error().error_code;
    EXPECT_EQ(*get(file), *serialize_times(*map)) << original;
    auto entries = audit();
    ASSERT_EQ(entries.size(), ++n) << original;
    const json::Value& entry = entries.back();
    EXPECT_EQ(*entry.get("action"), json::Value("salvage_document_times"));
    EXPECT_EQ(*entry.get("relativePaths"), json::Value(json::Array{json::Value("chapters/.documents.json")}));
    const std::string& copy = *(*entry.get("quarantineRelativePaths")->as_array())[0].as_string();
    EXPECT_TRUE(copy.starts_with(".fablewick-recovery/document-times/chapters-")) << copy;
    EXPECT_EQ(get(project.root / copy), original);
    // A second read finds the written form and leaves it alone.
    EXPECT_EQ(*read_times(root, "chapters"), *map);
    EXPECT_EQ(audit().size(), n);
  }
}

TEST_F(DocumentTimesOnDisk, GuardedWrite) {
  TimesMap one{{"a", {1, 2, kHashA}}};
  TimesMap two{{"a", {1, 2, kHashA}}, {"b", {3, 4, kHashB}}};
  auto stage = [&](const TimesMap& expected, const TimesMap& updated) -> Result<void> {
    auto pub = TRY(publication::Publication::open(project.root));
    auto staged = check_document_times_source(root, "chapters", expected, updated, pub);
    if (!staged) {
      (void)publication::Publication::abort(std::move(pub));
      return staged;
    }
    TRY(publication::Publication::commit(std::move(pub)));
    return {};
  };
  fs::create_directories(project.root / "chapters");
  // missing file: created when the caller read nothing, refused when it read entries
  EXPECT_EQ(stage(one, two).error().error_code, "document_times_source_changed");
  ASSERT_TRUE(stage({}, one));
  EXPECT_EQ(*get(file), *serialize_times(one));
  // another spelling of the same content is accepted and overwritten
  put(file, R"({ "documents": {"a": {"bodyHash": ")" + kHashA + R"(", "createdAt": 1, "updatedAt": 2}}})");
  ASSERT_TRUE(stage(one, two));
  EXPECT_EQ(*get(file), *serialize_times(two));
  // another writer's content is kept
  EXPECT_EQ(stage(one, two).error().error_code, "document_times_source_changed");
  EXPECT_EQ(*get(file), *serialize_times(two));
  // a file that reads as empty but holds something else is kept aside before it is replaced
  put(file, "[\"not a times file\"]");
  ASSERT_TRUE(stage({}, one));
  EXPECT_EQ(*get(file), *serialize_times(one));
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  const std::string& copy = *(*entries[0].get("quarantineRelativePaths")->as_array())[0].as_string();
  EXPECT_EQ(get(project.root / copy), "[\"not a times file\"]");
  // bytes that are not UTF-8: refused, not overwritten
  put(file, "\xff");
  auto refused = stage({}, one);
  EXPECT_EQ(refused.error().error_code, "document_times_damaged");
  EXPECT_EQ(*get(file), "\xff");
}

TEST_F(DocumentTimesOnDisk, ReadScopeReadsOnceYetSeesItsOwnWritesAndGuardsAgainstOthers) {
  TimesMap one{{"a", {1, 2, kHashA}}};
  TimesMap two{{"a", {1, 2, kHashA}}, {"b", {3, 4, kHashB}}};
  put(file, *serialize_times(one));
  {
    TimesReadScope scope;
    EXPECT_EQ(*read_times(root, "chapters"), one);
    // Changed behind the scope's back: reads keep what was read...
    put(file, *serialize_times(two));
    EXPECT_EQ(*read_times(root, "chapters"), one);
    // ...but the guarded write reads the disk and refuses.
    auto pub = publication::Publication::open(project.root);
    ASSERT_TRUE(pub);
    EXPECT_EQ(check_document_times_source(root, "chapters", one, two, *pub).error().error_code,
              "document_times_source_changed");
    // After the refusal the next read goes to the disk again.
    EXPECT_EQ(*read_times(root, "chapters"), two);
    // The scope's own write is what it reads next, under either spelling of the root.
    ASSERT_TRUE(check_document_times_source(root, "chapters", two, one, *pub));
    EXPECT_EQ(*read_times(root, "chapters"), one);
    EXPECT_EQ(*get(file), *serialize_times(one));
    // Put back by the publication: after forget() the disk is read again.
    ASSERT_TRUE(pub->rollback_to(pub->opening_savepoint()));
    TimesReadScope::forget();
    EXPECT_EQ(*read_times(root, "chapters"), two);
    {
      TimesReadScope nested;  // shares the outer memory and leaves it in place
    }
    put(file, *serialize_times(one));
    EXPECT_EQ(*read_times(root, "chapters"), two);
    (void)publication::Publication::abort(std::move(*pub));
  }
  // Without a scope every read goes to the disk.
  put(file, *serialize_times(two));
  EXPECT_EQ(*read_times(root, "chapters"), two);
}

TEST_F(DocumentTimesOnDisk, WriteInItsOwnPublication) {
  fs::create_directories(project.root / "chapters");
  TimesObservation o{"a", kHashA, std::nullopt, 5, 6, 7};
  auto map = write_times(root, "chapters", std::vector{o}, std::nullopt);
  ASSERT_TRUE(map);
  EXPECT_EQ(*get(file), *serialize_times(TimesMap{{"a", {5, 6, kHashA}}}));
  // an observation that changes nothing writes nothing
  fs::remove(file);
  put(file, *serialize_times(*map));
  auto before = fs::last_write_time(file);
  ASSERT_TRUE(write_times(root, "chapters", std::vector{o}, std::nullopt));
  EXPECT_EQ(fs::last_write_time(file), before);
  // an invalid observation fails before the file is read, and leaves it as it was
  auto bad = write_times(root, "chapters", std::vector{TimesObservation{"", kHashA, std::nullopt, 1, 1, 1}}, std::nullopt);
  EXPECT_EQ(bad.error(), DataError("document_times_damaged", "invalid_document_times_observation"));
  EXPECT_EQ(*get(file), *serialize_times(*map));
  EXPECT_TRUE(data::testing::list(project.publications()).empty());
}

TEST_F(DocumentTimesOnDisk, WriteOfADocumentWithItsTimes) {
  const std::string id = ulid_from_parts(1000, {});
  const std::string old_text = "---\nid: " + id + "\n---\n\n# A\n\nold\n";
  const std::string new_text = "---\nid: " + id + "\n---\n\n# A\n\nnew\n";
  fs::path doc = project.root / "chapters/a.md";
  put(doc, old_text);
  auto write = [&](const std::string& document_id, const std::string& text,
                   const std::string& expected) -> Result<TimesWriteOutcome> {
    auto pub = TRY(publication::Publication::open(project.root));
    auto outcome = observe_document_times(root, "chapters", doc.string(), document_id, text, expected, pub);
    if (!outcome) {
      TRY(publication::Publication::abort(std::move(pub)));
      return outcome;
    }
    TRY(publication::Publication::commit(std::move(pub)));
    return outcome;
  };
  // A stale expectation or a vanished file is a conflict; nothing is written.
  EXPECT_EQ(write(id, new_text, sha256_hex(std::string("other"))).error().error_code, "save_conflict");
  EXPECT_EQ(*get(doc), old_text);

  // Without an entry: the creation time comes from the old file (its ULID), the update time
  // is the write time because the body changed.
  auto first = write(id, new_text, sha256_hex(old_text));
  ASSERT_TRUE(first) << first.error().error_code;
  EXPECT_FALSE(first->times_warning);
  EXPECT_EQ(*get(doc), new_text);
  TimesEntry entry = parse_times(*get(file)).at(id);
  EXPECT_EQ(entry.created_at, 1000u);
  EXPECT_EQ(entry.updated_at, first->updated_at);
  EXPECT_EQ(entry.body_hash, sha256_hex(std::string("A\nnew")));

  // A front-matter change alone keeps the stored update time.
  const std::string restyled = "---\nid: " + id + "\nstatus: done\n---\n\n# A\n\nnew\n";
  auto second = write(id, restyled, sha256_hex(new_text));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->updated_at, entry.updated_at);
  EXPECT_EQ(parse_times(*get(file)).at(id), entry);

  // An id the times file cannot hold: the text is written all the same, the failure of the
  // times is the outcome's warning, and the times file is left alone.
  std::string times_before = *get(file);
  auto long_id = write(std::string(257, 'x'), old_text, sha256_hex(restyled));
  ASSERT_TRUE(long_id);
  ASSERT_TRUE(long_id->times_warning);
  EXPECT_EQ(*long_id->times_warning, DataError("document_times_damaged", "invalid_document_times_observation"));
  EXPECT_EQ(*get(doc), old_text);
  EXPECT_EQ(*get(file), times_before);
}

}  // namespace
}  // namespace data::file_mutation
