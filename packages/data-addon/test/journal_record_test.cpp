// Journal entries and records: exact texts, round trips, strict reading and frames.
#include <gtest/gtest.h>

#include "journal/journal_record.h"

namespace data::journal {
namespace {

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kId = "0b7e2f4c-1d2a-4e5f-8a9b-0c1d2e3f4a5b";

// A failed parse is recorded but does not stop the test: the caller still gets a node and goes on.
// Texts passed here therefore have to be valid JSON, even when the test wants the entry reader to
// refuse them.
JNode parse(std::string_view text) {
  JNode n;
  std::string error;
  EXPECT_TRUE(parse_json(text, n, error)) << error << " in " << text;
  return n;
}

std::string undo_text(const Undo& u) {
  std::string out;
  append_undo_json(out, u);
  return out;
}

// Holds the five undo kinds, with values chosen to strain the encoding: absent and present
// optional fields, a path with quotes, a tab and a control byte, the largest uint64 as a device,
// and an offset of 2^32 that 32 bits cannot hold. The ranges of the Overwrite contain bytes that
// are not UTF-8, one of them NUL, so they are built with an explicit length; a plain literal would
// stop at the NUL.
std::vector<Undo> sample_undo() {
  return {undo::File{"chapters/new.md", std::nullopt, kHashA, std::nullopt},
          undo::File{"chapters/old.md", kHashA, std::nullopt, "0b7e2f4c-1d2a-4e5f-8a9b-0c1d2e3f4a5b.bin"},
          undo::File{"chapters/a \"q\"\t\x01.md", kHashA, kHashB, "x.bin"},
          undo::Rename{"a.md", "b.md", kHashA, false},
          undo::Rename{"dir", "dir2", kHashB, true},
          undo::NewDirectory{"a/b", "directory-5.stage", {18446744073709551615ull, 42}},
          undo::RemovedEmptyDirectory{"empty"},
          undo::Overwrite{"chapters/.tmp-1", 4294967296ull, std::string("9\xe7\x00", 3),
                          std::string("8\xff\x01", 3), kHashA, kHashB}};
}

std::vector<Cleanup> sample_cleanup() {
  return {cleanup::File{"x/.fablewick-deleted-1/f.md", kHashA}, cleanup::EmptyDirectory{"chapters"},
          cleanup::Directory{"x/.fablewick-deleted-1", kHashB}};
}

// Whole strings are compared, so member order, the absence of spaces and a written null for an
// absent optional are all part of the format. Round trips alone would miss a change made to writer
// and reader together.
TEST(JournalEntries, WrittenFormsAreFixed) {
  EXPECT_EQ(undo_text(undo::File{"n.md", std::nullopt, kHashA, std::nullopt}),
            "{\"kind\":\"File\",\"path\":\"n.md\",\"before\":null,\"after\":\"" + kHashA + "\",\"backup\":null}");
  EXPECT_EQ(undo_text(undo::Rename{"a", "b", kHashA, false}),
            "{\"kind\":\"Rename\",\"from\":\"a\",\"to\":\"b\",\"hash\":\"" + kHashA + "\",\"directory\":false}");
  EXPECT_EQ(undo_text(undo::NewDirectory{"d", "directory-0.stage", {1, 2}}),
            "{\"kind\":\"NewDirectory\",\"path\":\"d\",\"stage\":\"directory-0.stage\",\"identity\":{\"device\":1,"
            "\"inode\":2}}");
  // The replaced ranges are written as lower-case hex of their raw bytes: '9' is 0x39 and gives
  // "39", a newline gives "0a". Offset and device numbers stay plain decimal.
  EXPECT_EQ(undo_text(undo::Overwrite{"a.md", 12, "9", "\n", kHashA, kHashB}),
            "{\"kind\":\"Overwrite\",\"path\":\"a.md\",\"offset\":12,\"old\":\"39\",\"new\":\"0a\",\"before\":\"" +
                kHashA + "\",\"after\":\"" + kHashB + "\"}");
  std::string c;
  append_cleanup_json(c, cleanup::EmptyDirectory{"chapters"});
  EXPECT_EQ(c, "{\"kind\":\"EmptyDirectory\",\"path\":\"chapters\"}");
  std::string esc;
  append_json_string(esc, std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 14));
  EXPECT_EQ(esc, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(JournalEntries, EveryKindRoundTripsInFullAndCompactForm) {
  for (auto& u : sample_undo()) {
    auto back = read_undo_entry(parse(undo_text(u)));
    ASSERT_TRUE(back) << undo_text(u);
    EXPECT_EQ(*back, u);
    // The compact text itself is not pinned here, just read back. Its reader reports through an
    // out parameter and an error string, where the full form returns a result.
    std::string compact;
    append_compact_undo(compact, u);
    Undo c;
    std::string error;
    ASSERT_TRUE(read_compact_undo(parse(compact), c, error)) << error;
    EXPECT_EQ(c, u);
  }
  for (auto& e : sample_cleanup()) {
    std::string text;
    append_cleanup_json(text, e);
    auto back = read_cleanup_entry(parse(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    std::string compact;
    append_compact_cleanup(compact, e);
    Cleanup c;
    std::string error;
    ASSERT_TRUE(read_compact_cleanup(parse(compact), c, error)) << error;
    EXPECT_EQ(c, e);
  }
}

TEST(JournalEntries, ReaderRules) {
  // Accepted: optional members absent, kind by index, array form.
  auto minimal = read_undo_entry(parse("{\"kind\":\"File\",\"path\":\"p\"}"));
  ASSERT_TRUE(minimal);
  // A missing optional member reads the same as one written as null, which is how the writer puts
  // it.
  EXPECT_EQ(*minimal, Undo(undo::File{"p", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(read_undo_entry(parse("{\"path\":\"p\",\"kind\":3}")));
  // The array form gives the kind first, then the members in the order the object form writes
  // them: from, to, hash, directory.
  EXPECT_TRUE(read_undo_entry(parse("[\"Rename\",\"a\",\"b\",\"h\",true]")));
  EXPECT_TRUE(read_undo_entry(parse("{\"kind\":\"NewDirectory\",\"path\":\"d\",\"stage\":\"s\",\"identity\":[1,2]}")));
  // Refused.
  for (const char* text : {
           "{\"kind\":\"Rename\",\"from\":\"a\",\"to\":\"b\",\"hash\":\"h\"}",          // missing directory
           "{\"kind\":\"RemovedEmptyDirectory\",\"path\":\"p\",\"extra\":1}",           // undeclared member
           "{\"kind\":\"Cleanup\",\"path\":\"p\"}",                                    // unknown kind
           "{\"path\":\"p\"}",                                                          // no kind
           "{\"kind\":\"File\",\"path\":\"p\",\"path\":\"q\"}",                         // repeated member
           "{\"kind\":5,\"path\":\"p\"}",                                               // index out of range
           "{\"kind\":\"file\",\"path\":\"p\"}",                                        // letter case
           "[\"File\",\"p\",null,null]",                                                // array form misses one
           "{\"kind\":\"NewDirectory\",\"path\":\"d\",\"stage\":\"s\",\"identity\":{\"device\":1}}",
           "{\"kind\":\"NewDirectory\",\"path\":\"d\",\"stage\":\"s\",\"identity\":{\"device\":1,\"inode\":-2}}",
           "{\"kind\":\"Rename\",\"from\":\"a\",\"to\":\"b\",\"hash\":\"h\",\"directory\":1}",
           // Overwrites: ranges in lower-case hex of one non-zero length, the offset a count.
           "{\"kind\":\"Overwrite\",\"path\":\"p\",\"offset\":1,\"old\":\"3\",\"new\":\"4\",\"before\":\"h\",\"after\":\"i\"}",
           "{\"kind\":\"Overwrite\",\"path\":\"p\",\"offset\":1,\"old\":\"3A\",\"new\":\"4b\",\"before\":\"h\",\"after\":\"i\"}",
           "{\"kind\":\"Overwrite\",\"path\":\"p\",\"offset\":1,\"old\":\"33\",\"new\":\"4444\",\"before\":\"h\",\"after\":\"i\"}",
           "{\"kind\":\"Overwrite\",\"path\":\"p\",\"offset\":1,\"old\":\"\",\"new\":\"\",\"before\":\"h\",\"after\":\"i\"}",
           "{\"kind\":\"Overwrite\",\"path\":\"p\",\"offset\":-1,\"old\":\"33\",\"new\":\"44\",\"before\":\"h\",\"after\":\"i\"}",
           "{\"kind\":\"Overwrite\",\"path\":\"p\",\"offset\":18446744073709551615,\"old\":\"33\",\"new\":\"44\",\"before\":\"h\",\"after\":\"i\"}",
           "{\"kind\":\"Overwrite\",\"path\":\"p\",\"offset\":1,\"old\":\"33\",\"new\":\"44\",\"before\":\"h\"}",
       }) {
    // The parse has to succeed, so the repeated member and the odd numbers get past the JSON
    // parser and it is the entry reader that refuses them. The largest uint64 is refused as an
    // offset although it round-trips as a device in sample_undo, so that limit belongs to the
    // offset and not to number parsing.
    auto r = read_undo_entry(parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().error_code, "local_data_invalid_json");
  }
  EXPECT_FALSE(read_cleanup_entry(parse("{\"kind\":\"Directory\",\"path\":\"p\"}")));
  // One bad entry refuses the whole list; the good File before it is not returned on its own.
  EXPECT_FALSE(read_undo_entries(parse("[{\"kind\":\"File\",\"path\":\"p\"},{\"kind\":\"Bad\"}]")));
}

// The records are valid one by one but do not form a replayable journal: the empty Intent, for
// one, is refused by replay yet has to round-trip here.
std::vector<Record> every_record() {
  Snapshot s;
  s.id = kId;
  s.database = "project.db";
  s.database_bound = true;
  s.undo = sample_undo();
  s.cleanup = sample_cleanup();
  s.commit_journaled = true;
  s.cleanups_begun = {1};
  s.cleanups_applied = {0, 2};
  // Listed in the order the writer uses, so that the snapshot read back compares equal. Byte order
  // puts "directory-10.stage" before "directory-9.stage", because '1' sorts before '9'.
  s.pending_stages = {{"directory-10.stage", std::nullopt}, {"directory-9.stage", Identity{3, 4}}};
  return {record::Begin{s},
          record::StageIntent{"directory-3.stage", 3},
          record::Intent{sample_undo(), sample_cleanup()},
          record::Intent{},
          record::Database{"project.db", true},
          record::Database{std::nullopt, false},
          record::Commit{},
          record::UndoBegin{7},
          record::UndoApplied{6},
          record::TrimCleanup{2},
          record::CleanupBegin{1},
          record::CleanupApplied{1}};
}

TEST(JournalRecords, EveryKindRoundTrips) {
  for (auto& r : every_record()) {
    auto text = record_text(r);
    auto back = read_record(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message.value_or("");
    EXPECT_EQ(*back, r) << text;
    // Writing the record read back has to give the same bytes, so reading loses nothing and each
    // record has one written form.
    EXPECT_EQ(record_text(*back), text);
  }
}

TEST(JournalRecords, SizesAndTextsOfTheFixedRecords) {
  EXPECT_EQ(record_text(record::Commit{}), "{\"kind\":\"Commit\"}");
  // A frame adds 72 bytes to its text: two 4-byte words and two 32-byte digests. Commit has 17
  // bytes of text, 17 + 72 = 89.
  EXPECT_EQ(*encoded_record_size(record::Commit{}), 89u);
  EXPECT_EQ(*encoded_record_size(record::UndoBegin{1}), 106u);
  // With UndoBegin this makes 106 + 108 = 214 bytes for undoing one entry, which matches the
  // reserve of 428 that the journal reading tests expect for two entries. A change to either text
  // moves that reserve too.
  EXPECT_EQ(*encoded_record_size(record::UndoApplied{0}), 108u);
  EXPECT_EQ(*encoded_record_size(record::Database{std::nullopt, false}), 119u);
  Snapshot fresh;
  fresh.id = kId;
  auto begin = record_text(record::Begin{fresh});
  EXPECT_EQ(begin, "{\"kind\":\"Begin\",\"snapshot\":[\"" + kId +
                       "\",null,false,false,[],[],false,null,[],[],[],null,false]}");
  EXPECT_EQ(begin.size(), 122u);
  // Integer lists are written ascending, stages in byte order.
  Snapshot s = fresh;
  s.cleanups_begun = {3, 1};
  // Every other list in this snapshot is empty, so "[1,3]" can come from nowhere but
  // cleanups_begun, given as {3, 1}.
  EXPECT_NE(record_text(record::Begin{s}).find("[1,3]"), std::string::npos);
}

TEST(JournalRecords, ReaderRefusals) {
  EXPECT_EQ(*read_record("{\"kind\":\"Database\",\"sql\":false}"), Record(record::Database{std::nullopt, false}));
  EXPECT_TRUE(read_record("{\"remaining\":3,\"kind\":\"UndoBegin\"}"));  // member order is free
  for (const char* text : {
           "{\"kind\":\"Database\",\"database\":null}",            // sql missing
           "{\"kind\":\"UndoBegin\",\"remaining\":1,\"index\":2}",  // extra member
           "{\"kind\":\"Commit\",\"x\":1}",
           "{\"kind\":\"commit\"}",                                 // letter case
           "{\"kind\":\"UndoBegin\",\"remaining\":-1}",
           "{\"kind\":\"UndoBegin\",\"remaining\":1.0}",
           "{\"kind\":\"UndoBegin\",\"remaining\":18446744073709551616}",
           "{\"kind\":\"TrimCleanup\",\"length\":1,\"length\":2}",
           "[\"Commit\"]",
           "{\"snapshot\":[]}",
           "{\"kind\":\"Begin\",\"snapshot\":[\"id\",null,false,false,[],[],false,null,[],[],[],null]}",  // 12
           "{\"kind\":\"Begin\",\"snapshot\":[\"id\",null,false,false,[{\"z\":\"p\"}],[],false,null,[],[],[],null,false]}",
           "{\"kind\":\"Begin\",\"snapshot\":[\"id\",null,false,false,[],[],false,null,[],[],[[\"s\"]],null,false]}",
       }) {
    // Unlike the entry tests, this hands over raw text, so a refusal may come from the JSON parser
    // or from the record reader. 18446744073709551616 is 2^64, one more than a uint64 holds, and
    // 1.0 is refused although its value is whole.
    auto r = read_record(text);
    EXPECT_FALSE(r) << text;
  }
  // The reserved element may also be an empty object.
  EXPECT_TRUE(read_record("{\"kind\":\"Begin\",\"snapshot\":[\"id\",null,false,false,[],[],false,null,[],[],[],{},false]}"));
}

TEST(JournalRecords, FrameLayout) {
  auto frame = *encode_record(record::Commit{});
  ASSERT_EQ(frame.size(), 89u);
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 17);
  EXPECT_EQ(frame.substr(1, 3), std::string(3, '\0'));
  // Words are little-endian. The second is the complement of the first: 17 is 0x00000011, its
  // complement 0xFFFFFFEE, so the byte at 4 is 0xEE.
  EXPECT_EQ(static_cast<unsigned char>(frame[4]), static_cast<unsigned char>(~17u & 0xFF));
  EXPECT_EQ(frame.substr(8, 32), sha256_raw(frame.substr(0, 8)));
  EXPECT_EQ(frame.substr(40, 17), "{\"kind\":\"Commit\"}");
  EXPECT_EQ(frame.substr(57), sha256_raw("{\"kind\":\"Commit\"}"));
}

// The mark of a frame appended after a flush is the top bit of the first word: the length,
// the text and its digest stay, the complement word and header digest follow the marked word.
TEST(JournalRecords, MarkedFrameLayout) {
  const auto plain = *encode_record(record::Commit{});
  auto frame = plain;
  mark_durable_before(frame);
  ASSERT_EQ(frame.size(), plain.size());
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 17);
  EXPECT_EQ(frame.substr(1, 2), std::string(2, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(frame[3]), 0x80);
  // The complement covers the mark as well: 0x80000011 becomes 0x7FFFFFEE, stored as EE FF FF 7F.
  // The header digest has to be computed again after both words change, or the marked frame would
  // no longer match its own header.
  EXPECT_EQ(frame.substr(4, 4), std::string("\xEE\xFF\xFF\x7F"));
  EXPECT_EQ(frame.substr(8, 32), sha256_raw(frame.substr(0, 8)));
  EXPECT_EQ(frame.substr(40), plain.substr(40));
  // Marking twice changes nothing; a run of frames is marked frame by frame.
  auto twice = frame;
  mark_durable_before(twice);
  EXPECT_EQ(twice, frame);
  const auto other = *encode_record(record::UndoBegin{1});
  auto marked_other = other;
  mark_durable_before(marked_other);
  // The input is two frames end to end, 89 + 106 bytes, so the second is found through the length
  // of the first.
  EXPECT_EQ(marked_frames(plain + other), frame + marked_other);
}

TEST(JournalRecords, TextLimitIsExact) {
  // frame_text does not look at the content, so filler that is not JSON will do. The longest text
  // gives a frame of exactly kJournalLimit, and one more byte is an error instead of a shortened
  // frame.
  std::string text(kMaxRecordText, 'x');
  auto frame = frame_text(text);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), kJournalLimit);
  text.push_back('x');
  auto over = frame_text(text);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().error_code, "project_file_publication_damaged");
}

}  // namespace
}  // namespace data::journal
