// The record contract, the row codec and the filter predicate of the chunk store.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "vector_store/filter.h"
#include "vector_store_support.h"

namespace data::vector_store {
namespace {

using testing::record;

// Repeats a whole byte sequence, which std::string(n, c) cannot do for a character of several
// bytes. With n = 0 the result is empty.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Four bytes, two units, one character: the three ways of counting give different answers, so a
// limit measured in the wrong one shows up in the cases below.
const std::string kAstral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kCjk = "\xE7\xAB\xA0";          // U+7AE0

// Every case starts from a record that passes and moves it to one side of a rule, mostly in pairs:
// the last accepted value and the first refused one.
TEST(VectorRecordContract, EdgesOfEveryRule) {
  struct Case {
    const char* name;
    // std::function, since some of the lambdas capture `two53` or use the helpers and others
    // capture nothing.
    std::function<void(VectorRecord&)> change;
    bool valid;
  };
  // From 2^53 on a double no longer tells neighbouring integers apart, so 2^53 - 1 is the largest
  // value the contract accepts for these counters.
  const uint64_t two53 = 9007199254740992ULL;
  // Lengths are counted in UTF-16 units. 128 astral characters are 512 bytes but 256 units and
  // pass; 255 letters and one astral character are 256 characters but 257 units and fail. Blank
  // ids are refused, Unicode spaces included, while a leading space is fine and a text of spaces
  // is accepted. The cases for kinds change both source references together, so the verdict does
  // not come from the two disagreeing.
  const Case cases[] = {
      {"the base record", [](VectorRecord&) {}, true},
      {"id of 256 units", [](VectorRecord& r) { r.id = std::string(256, 'a'); }, true},
      {"id of 257 units", [](VectorRecord& r) { r.id = std::string(257, 'a'); }, false},
      {"id of 128 astral characters", [&](VectorRecord& r) { r.id = repeat(kAstral, 128); }, true},
      {"id of 129 astral characters", [&](VectorRecord& r) { r.id = repeat(kAstral, 129); }, false},
      {"id of 255 units and an astral character", [&](VectorRecord& r) { r.id = std::string(255, 'a') + kAstral; }, false},
      {"id of three spaces", [](VectorRecord& r) { r.id = "   "; }, false},
      {"id with a leading space, 256 units", [](VectorRecord& r) { r.id = " " + std::string(255, 'a'); }, true},
      {"id of no-break spaces", [](VectorRecord& r) { r.id = "\xC2\xA0\xE3\x80\x80"; }, false},
      {"another schema version", [](VectorRecord& r) { r.schema_version = "local-search.embedding.v2"; }, false},
      {"schema version with an underscore", [](VectorRecord& r) { r.schema_version = "local_search.embedding.v1"; }, false},
      {"ordinal 2^53 - 1", [&](VectorRecord& r) { r.chunk.ordinal = two53 - 1; }, true},
      {"ordinal 2^53", [&](VectorRecord& r) { r.chunk.ordinal = two53; }, false},
      {"updatedAt 2^53 - 1", [&](VectorRecord& r) { r.updated_at = two53 - 1; }, true},
      {"updatedAt 2^53", [&](VectorRecord& r) { r.updated_at = two53; }, false},
      {"tokenEstimate 2^53", [&](VectorRecord& r) { r.chunk.token_estimate = two53; }, false},
      {"endOffset 2^53", [&](VectorRecord& r) { r.chunk.source_range.end_offset = two53; }, false},
      {"empty range", [](VectorRecord& r) { r.chunk.source_range = {5, 5, "byte"}; }, false},
      {"unit in upper case", [](VectorRecord& r) { r.chunk.source_range.unit = "UTF16_CODE_UNIT"; }, false},
      {"chapter range with an empty range", [](VectorRecord& r) { r.chunk.chapter_ranges[0].source_range = {3, 3, "byte"}; }, false},
      {"kind with capital", [](VectorRecord& r) { r.source_ref.kind = r.chunk.source_ref.kind = "Novel.chapter"; }, false},
      {"kind with doubled stop", [](VectorRecord& r) { r.source_ref.kind = r.chunk.source_ref.kind = "novel..chapter"; }, false},
      {"kind with trailing stop", [](VectorRecord& r) { r.source_ref.kind = r.chunk.source_ref.kind = "novel."; }, false},
      {"kind with line feed", [](VectorRecord& r) { r.source_ref.kind = r.chunk.source_ref.kind = "novel.chapter\n"; }, false},
      {"kind with leading digit", [](VectorRecord& r) { r.source_ref.kind = r.chunk.source_ref.kind = "1abc"; }, false},
      {"kind x_y-z and a1/b2 tags", [](VectorRecord& r) { r.source_ref.kind = r.chunk.source_ref.kind = "x_y-z"; r.metadata.tags = std::vector<std::string>{"a1/b2"}; }, true},
      {"kind of 161 units", [](VectorRecord& r) { r.source_ref.kind = r.chunk.source_ref.kind = std::string(161, 'a'); }, false},
      {"hash sha256:abc", [](VectorRecord& r) { r.chunk.content_hash = "sha256:abc"; }, true},
      {"hash with 43 base64url characters", [](VectorRecord& r) { r.chunk.content_hash = "sha256:" + std::string(42, 'A') + "_"; }, true},
      {"hash of 7 units", [](VectorRecord& r) { r.chunk.content_hash = "sha256:"; }, false},
      {"hash with upper-case algorithm", [](VectorRecord& r) { r.chunk.content_hash = "SHA256:abc"; }, false},
      {"bare hexadecimal hash", [](VectorRecord& r) { r.chunk.content_hash = std::string(64, 'a'); }, false},
      {"hash of 161 units", [](VectorRecord& r) { r.chunk.content_hash = "sha256:" + std::string(154, 'a'); }, false},
      {"source content hash with a plus", [](VectorRecord& r) { r.source_ref.content_hash = "sha256:ab+cdefg"; }, false},
      {"charLength 0", [](VectorRecord& r) { r.chunk.char_length = 0; }, false},
      {"byteLength 0", [](VectorRecord& r) { r.chunk.byte_length = 0; }, false},
      {"no chapter ranges", [](VectorRecord& r) { r.chunk.chapter_ranges.clear(); }, false},
      {"200 chapter ranges", [](VectorRecord& r) { r.chunk.chapter_ranges.resize(200, r.chunk.chapter_ranges[0]); }, true},
      {"201 chapter ranges", [](VectorRecord& r) { r.chunk.chapter_ranges.resize(201, r.chunk.chapter_ranges[0]); }, false},
      {"chapter title of 301 units", [](VectorRecord& r) { r.chunk.chapter_ranges[0].title = std::string(301, 't'); }, false},
      {"chunk source id differs in case", [](VectorRecord& r) { r.chunk.source_ref.id = "CH-1"; }, false},
      {"chunk source versionId differs", [](VectorRecord& r) { r.chunk.source_ref.version_id = "v2"; }, true},
      {"text of 200000 units", [](VectorRecord& r) { r.text = std::string(200000, 'x'); }, true},
      {"text of 200001 units", [](VectorRecord& r) { r.text = std::string(200001, 'x'); }, false},
      {"empty text", [](VectorRecord& r) { r.text.clear(); }, false},
      {"text of spaces", [](VectorRecord& r) { r.text = "   "; }, true},
      {"empty snippet", [](VectorRecord& r) { r.snippet = ""; }, false},
      {"snippet of 2000 units", [](VectorRecord& r) { r.snippet = std::string(2000, 's'); }, true},
      {"snippet of 2001 units", [](VectorRecord& r) { r.snippet = std::string(2001, 's'); }, false},
      {"empty uri", [](VectorRecord& r) { r.source_ref.uri = ""; }, false},
      {"uri of 1024 units", [](VectorRecord& r) { r.source_ref.uri = std::string(1024, 'u'); }, true},
      {"model of 201 units", [](VectorRecord& r) { r.embedding_model = std::string(201, 'm'); }, false},
      {"language of 1 unit", [](VectorRecord& r) { r.metadata.language = "e"; }, false},
      {"language of 2 units", [](VectorRecord& r) { r.metadata.language = "en"; }, true},
      {"65 tags", [](VectorRecord& r) { r.metadata.tags = std::vector<std::string>(65, "t"); }, false},
      {"tag with upper case", [](VectorRecord& r) { r.metadata.tags = std::vector<std::string>{"Tag"}; }, false},
      {"section not a kind", [](VectorRecord& r) { r.metadata.section = "Chapters"; }, false},
      {"blank novel id", [](VectorRecord& r) { r.metadata.novel_id = " "; }, false},
      {"embeddingDim 0", [](VectorRecord& r) { r.embedding_dim = 0; }, false},
      {"embeddingDim 8193", [](VectorRecord& r) { r.embedding_dim = 8193; }, false},
  };
  for (const auto& c : cases) {
    // A new record for each case, so no change leaks into the next one.
    VectorRecord r = record("rec", {1, 2, 3});
    c.change(r);
    auto result = validate_record(r);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      // Whichever rule refuses, the error is the same one, built from the code alone; the case
      // name is the only hint at the rule.
      EXPECT_EQ(result.error(), DataError("local_data_vector_input_invalid")) << c.name;
    }
  }
}

// The zero and finite checks have to hold for the values after narrowing to float, as a double can
// be sound and still become infinity or zero.
TEST(VectorRecordContract, EmbeddingsNarrowToFiniteNonZeroFloats) {
  struct Case {
    std::vector<double> values;
    uint64_t dim;
    std::string code;  // empty when accepted
  };
  // 1e39 lies above the largest float, about 3.4e38, and becomes infinity. 1e-50 and 1e-46 round
  // to zero and leave an all-zero vector. 3e-40 is still a subnormal float, so it makes the vector
  // with two negative zeros acceptable. A wrong length has its own code, but 8193 values for
  // dimension 8193, or none for dimension 0, agree in length and are refused as invalid input.
  const Case cases[] = {
      {{0, 0, 0}, 3, "local_data_vector_input_invalid"},
      {{1e39, 1}, 2, "local_data_vector_input_invalid"},
      {{1e-50, 0}, 2, "local_data_vector_input_invalid"},
      {{-0.0, 1e-46}, 2, "local_data_vector_input_invalid"},
      {{1, std::nan("")}, 2, "local_data_vector_input_invalid"},
      {{-std::numeric_limits<double>::infinity(), 1}, 2, "local_data_vector_input_invalid"},
      {{-0.0, -0.0, 3e-40}, 3, ""},
      {{0, -0.5}, 2, ""},
      {{1, 2, 3}, 4, "local_search.embedding_dimension_mismatch"},
      {std::vector<double>(8193, 1.0), 8193, "local_data_vector_input_invalid"},
      {{}, 0, "local_data_vector_input_invalid"},
  };
  for (const auto& c : cases) {
    auto out = embedding_from_f64(c.values, c.dim, "query");
    // An accepted embedding is shown as the empty code, so one comparison covers both outcomes.
    // The number printed on failure is the length of the input.
    EXPECT_EQ(out ? "" : out.error().error_code, c.code) << c.values.size();
  }
  auto mismatch = embedding_from_f64(std::vector<double>{1, 2, 3}, 4, "query");
  // The details carry both dimensions and repeat the context word that was passed in.
  EXPECT_EQ(testing::details_of(mismatch.error()), R"({"expectedDim":4,"actualDim":3,"context":"query"})");
  auto narrowed = embedding_from_f64(std::vector<double>{0.1, 1e-40}, 2, "query");
  ASSERT_TRUE(narrowed);
  // Exact equality is right here: narrowing the double 0.1 rounds to the same float as the literal
  // 0.1f.
  EXPECT_EQ((*narrowed)[0], 0.1f);
  // 1e-40 is below the smallest normal float, about 1.2e-38, so this would fail if such values
  // were flushed to zero.
  EXPECT_GT((*narrowed)[1], 0.0f);  // a subnormal float is not zero
}

// Checks the rules that need more than one record or the batch's embedding space: unique ids, a
// common model and dimension, and the size of the batch.
TEST(VectorRecordContract, BatchesAreCheckedRecordByRecord) {
  // Both records are valid by themselves; the shared id is the only reason for the refusal.
  std::vector<VectorRecord> two = {record("a", {1, 0}), record("a", {0, 1})};
  EXPECT_EQ(validate_records(two, std::nullopt, 10000).error().error_code, "local_data_vector_input_invalid");
  two[1].id = "b";
  EXPECT_TRUE(validate_records(two, EmbeddingSpace{"m", 2}, 10000));
  // Records that agree with each other can still miss the space of the table. A wrong dimension
  // gets the mismatch code with details, a wrong model the general invalid code.
  auto dim = validate_records(two, EmbeddingSpace{"m", 3}, 10000);
  EXPECT_EQ(testing::details_of(dim.error()), R"({"expectedDim":3,"actualDim":2,"context":"upsert"})");
  EXPECT_EQ(validate_records(two, EmbeddingSpace{"other", 2}, 10000).error().error_code, "local_data_vector_input_invalid");
  two[1].embedding_dim = 3;  // its own dimension disagrees with its vector
  // No space is given, so the mismatch comes from the record itself: it declares 3 and holds 2
  // values.
  EXPECT_EQ(validate_records(two, std::nullopt, 10000).error().error_code, "local_search.embedding_dimension_mismatch");
  // An empty batch is an error, not a successful write of nothing.
  EXPECT_FALSE(validate_records({}, std::nullopt, 10000));
  std::vector<VectorRecord> many(10001, record("x", {1}));  // refused before any record is read
  EXPECT_EQ(validate_records(many, std::nullopt, 10000).error(), DataError("local_data_vector_input_invalid"));
}

// Large batches are checked and encoded in pieces on several threads; the refusal is still that
// of the first refused record, whichever piece it lies in and whatever later pieces refuse.
TEST(VectorRecordContract, TheFirstRefusedRecordOfALargeBatchIsReported) {
  const std::string mismatch = "local_search.embedding_dimension_mismatch", invalid = "local_data_vector_input_invalid";
  // Builds 2000 valid records with distinct ids, then damages the listed ones. The first component
  // is 1 throughout, so record 0 with {1, 0} is not a zero vector.
  auto batch = [](std::vector<std::pair<size_t, char>> breaks) {
    std::vector<VectorRecord> records;
    for (size_t i = 0; i < 2000; ++i) records.push_back(record("r" + std::to_string(i), {1, float(i)}));
    for (auto [at, how] : breaks) {
      if (how == 'd') records[at].vector = {1, 2, 3};  // against the batch's dimension 2
      if (how == 't') records[at].text.clear();         // a record rule
      // Record 0 already has this id, so the repeat is found at the later position, 700 in the
      // case below.
      if (how == 'i') records[at].id = "r0";           // a repeated id
    }
    return records;
  };
  struct Case {
    std::vector<std::pair<size_t, char>> breaks;
    // The two differ because encoding looks only at the vector's length, while validation also
    // applies the record rules and the uniqueness of ids.
    std::string validated, encoded;  // the codes reported, "" for none
  };
  // With a bad text at 300 and a bad dimension at 1500, validation stops at 300 with the invalid
  // code, but encoding lets 300 through and reports the mismatch at 1500. The breaks at 257 and
  // 256 are listed in reverse: the position in the batch decides, so validation reports 256.
  const Case cases[] = {
      {{{1999, 'd'}}, mismatch, mismatch},
      {{{300, 't'}, {1500, 'd'}}, invalid, mismatch},
      {{{1500, 't'}, {300, 'd'}}, mismatch, mismatch},
      {{{700, 'i'}, {1900, 'd'}}, invalid, mismatch},
      {{{257, 'd'}, {256, 't'}}, invalid, mismatch},
      {{{1000, 't'}}, invalid, ""},
  };
  for (const auto& c : cases) {
    const auto records = batch(c.breaks);
    auto validated = validate_records(records, EmbeddingSpace{"m", 2}, 10000);
    EXPECT_EQ(validated ? "" : validated.error().error_code, c.validated) << c.breaks.front().first;
    auto encoded = encode_records(records, 2);
    EXPECT_EQ(encoded ? "" : encoded.error().error_code, c.encoded) << c.breaks.front().first;
    // Details come with the dimension mismatch, and whichever record it was, the numbers are the
    // same: 2 expected, 3 found.
    if (!encoded && c.encoded == mismatch) {
      EXPECT_EQ(testing::details_of(encoded.error()), R"({"expectedDim":2,"actualDim":3,"context":"upsert"})");
    }
  }
  // A batch that passes encodes every row in order.
  const auto records = batch({});
  // The borrowing form points at the floats of `records` instead of copying them, so `records`
  // must outlive `rows`.
  auto rows = encode_records_borrowing(records, 2);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), records.size());
  // Samples rows 0, 97, 194 and on to 1940. Each must hold the id of the record at the same index,
  // so pieces put together in the wrong order would show.
  for (size_t i = 0; i < records.size(); i += 97) {
    EXPECT_EQ(std::get<std::string>((*rows)[i].cells[kId]), records[i].id);
    // Compares addresses, not values: equal pointers prove that no copy was made.
    EXPECT_EQ((*rows)[i].borrowed_vector.data(), records[i].vector.data());
  }
}

TEST(VectorRowCodec, ChunkAndMetadataJsonAreCompactAndEscaped) {
  VectorRecord r = record("r1", {1});
  // Set on the record's own reference only. The expected chunk JSON has no versionId, which shows
  // that the chunk writes its own reference and not the record's.
  r.source_ref.version_id = "v1";
  r.chunk.source_ref.uri = "file:///a/b";
  // A quote, a backslash followed by the letter t, a real tab, a control character, a CJK
  // character and a slash. Only the quote, the backslash, the tab and the control character may be
  // escaped; the slash and the CJK character stay as they are.
  r.chunk.chapter_ranges[0].title = "q\"b\\t\tc\x01" + kCjk + "/";
  r.chunk.token_estimate = 7;
  std::string chunk;
  write_chunk_json(r.chunk, chunk);
  EXPECT_EQ(chunk,
            R"({"id":"r1-chunk","sourceRef":{"kind":"novel.chapter","id":"ch-1","uri":"file:///a/b"},"ordinal":0,)"
            R"("sourceRange":{"startOffset":0,"endOffset":10,"unit":"utf16_code_unit"},"chapterRanges":[{"chapterId":"ch-1",)"
            R"("title":"q\"b\\t\tc\u0001)" + kCjk + R"(/","sourceRange":{"startOffset":0,"endOffset":10,"unit":"utf16_code_unit"}}],)"
            R"("contentHash":"sha256:abcdefgh","charLength":10,"byteLength":10,"tokenEstimate":7,"createdAt":1})");
  std::string metadata;
  // Absent members are left out altogether, not written as null.
  write_metadata_json(Metadata{}, metadata);
  EXPECT_EQ(metadata, "{}");
  // Cleared between calls so that each comparison sees the text of one call only.
  metadata.clear();
  // An empty tag list is not the same as no tags: it is written as [] and so keeps the difference
  // when read back.
  write_metadata_json(Metadata{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{}}, metadata);
  EXPECT_EQ(metadata, R"({"tags":[]})");
  metadata.clear();
  write_metadata_json(Metadata{"n", "chapters", "w", "en", std::vector<std::string>{"a", "b"}}, metadata);
  EXPECT_EQ(metadata, R"({"novelId":"n","section":"chapters","sourceWorkId":"w","language":"en","tags":["a","b"]})");
}

// A given snippet is used before the text. It is trimmed first and then, if longer than 500 units,
// cut to at most 497 and closed with three dots.
TEST(VectorRowCodec, SnippetsAreTrimmedAndCutOnCharacters) {
  struct Case {
    std::string text;
    std::optional<std::string> snippet;
    std::string expected;
  };
  // U+FEFF, which is trimmed from the ends like a space.
  const std::string bom = "\xEF\xBB\xBF";
  // 600 letters give 497 plus the dots, 500 in all, while exactly 500 are kept whole. An astral
  // character after 495 letters fills units 495 and 496 and just fits; after 496 letters it would
  // be split, so the cut moves back to 496. A snippet of nothing but spaces is empty once trimmed,
  // and the text takes its place. Spaces inside are left alone.
  const Case cases[] = {
      {std::string(600, 'a'), std::nullopt, std::string(497, 'a') + "..."},
      {"t", std::string(500, 'b'), std::string(500, 'b')},
      {std::string(499, 'c') + kAstral, std::nullopt, std::string(497, 'c') + "..."},
      // The pair would end at unit 498: the cut stops before it.
      {std::string(496, 'd') + kAstral + std::string(10, 'd'), std::nullopt, std::string(496, 'd') + "..."},
      {std::string(495, 'd') + kAstral + std::string(10, 'd'), std::nullopt, std::string(495, 'd') + kAstral + "..."},
      {"  the text  ", std::string(600, ' '), "the text"},
      {"x", bom + " inner  space \xC2\x85" + bom, "inner  space"},
      {"   ", std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(make_snippet(c.text, c.snippet), c.expected) << c.text.size();
}

// Turns an encoded row into the form decode_rows takes, so the codec can be tested without a
// database. Only the cells are copied: a vector held through borrowed_vector would not come along,
// which is why the callers use encode_records.
StoredRow stored(const Row& row) {
  StoredRow s;
  s.cells = row.cells;
  return s;
}

// Sends one record through encoding and decoding and compares the result as a whole, after looking
// at single cells whose stored form matters.
TEST(VectorRowCodec, RowsReadBackAsTheRecordsWritten) {
  VectorRecord r = record("r1", {0.1f, -2.0f, 3.5f});
  r.source_ref.uri = "u";
  r.chunk.source_ref.uri = "u";
  r.metadata.novel_id = "novel";
  r.metadata.tags = std::vector<std::string>{"x"};
  r.snippet = "  short  ";
  auto rows = encode_records(std::vector<VectorRecord>{r}, 3);
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::get<std::string>((*rows)[0].cells[kMetadataJson]), R"({"novelId":"novel","tags":["x"]})");
  // An absent section is stored as SQL NULL, not as an empty string.
  EXPECT_TRUE(std::holds_alternative<SqlNull>((*rows)[0].cells[kSection]));
  // The ordinal is kept as a double, which is why the contract stops at 2^53 - 1.
  EXPECT_EQ(std::get<double>((*rows)[0].cells[kChunkOrdinal]), 0.0);
  // The second argument asks for the vectors to be decoded too.
  auto hits = decode_rows(std::vector<StoredRow>{stored((*rows)[0])}, true);
  ASSERT_TRUE(hits) << hits.error().error_code;
  VectorRecord back = (*hits)[0].record;
  // The snippet is stored trimmed, so the original "  short  " does not come back.
  EXPECT_EQ((*hits)[0].snippet, "short");
  EXPECT_EQ(*(*hits)[0].vector, r.vector);
  // Vector and snippet come back on the hit and were checked there. Copying the originals in lets
  // one comparison cover every other field of the record.
  back.vector = r.vector;
  back.snippet = r.snippet;
  EXPECT_EQ(back, r);
  // The stored row was given no distance, and the hit must leave it unset and not report 0, which
  // would mean a perfect match.
  EXPECT_FALSE((*hits)[0].distance);

  // Dimension 0 is refused as invalid input, although the vector's three values do not match it
  // either.
  EXPECT_EQ(encode_records(std::vector<VectorRecord>{r}, 0).error(), DataError("local_data_vector_input_invalid"));
  auto mismatch = encode_records(std::vector<VectorRecord>{r}, 4);
  EXPECT_EQ(testing::details_of(mismatch.error()), R"({"expectedDim":4,"actualDim":3,"context":"upsert"})");
  auto big = r;
  big.chunk.ordinal = 9007199254740991ULL;
  // The largest accepted ordinal passes through the double without rounding.
  EXPECT_EQ(std::get<double>((*encode_records(std::vector<VectorRecord>{big}, 3))[0].cells[kChunkOrdinal]), 9007199254740991.0);
}

TEST(VectorRowCodec, DamagedRowsAreRefused) {
  // Encoded once and copied for every case, so all the damage starts from a row known to decode.
  const Row good = (*encode_records(std::vector<VectorRecord>{record("r1", {1, 2})}, 2))[0];
  struct Case {
    const char* name;
    std::function<void(StoredRow&)> change;
    std::string code;                    // empty: decodes
    std::optional<std::string> message;  // checked when given
    // Whether decode_rows is asked to read the vector column. Damage there matters only when it
    // is.
    bool vectors = false;
  };
  // Inserting at size() - 1 puts the new member just before the closing brace, so the JSON stays
  // well formed and only the field name is at issue; schemaVersion is the one extra name shown to
  // be tolerated. A dimension of 3.5, -1 or NaN is refused while it is read, without a message.
  // -0.0 reads as the whole number 0 and is refused later, with the inner code as its message. An
  // empty stored snippet decodes, although a record may not be written with one.
  const Case cases[] = {
      {"intact", [](StoredRow&) {}, "", std::nullopt},
      {"schema version one letter off", [](StoredRow& s) { s.cells[kSchemaVersionCol] = std::string("local-search.embedding.v2"); }, "local_data_vector_record_invalid", std::nullopt},
      {"chunk json with an extra member", [](StoredRow& s) { auto& t = std::get<std::string>(s.cells[kChunkJson]); t.insert(t.size() - 1, R"(,"extra":1)"); }, "local_data_vector_record_invalid", "unknown field"},
      {"chunk json with a schemaVersion member", [](StoredRow& s) { auto& t = std::get<std::string>(s.cells[kChunkJson]); t.insert(t.size() - 1, R"(,"schemaVersion":"x")"); }, "", std::nullopt},
      {"chunk json not JSON", [](StoredRow& s) { s.cells[kChunkJson] = std::string("{"); }, "local_data_vector_record_invalid", "EOF"},
      {"metadata json with a repeated key", [](StoredRow& s) { s.cells[kMetadataJson] = std::string(R"({"novelId":"a","novelId":"b"})"); }, "local_data_vector_record_invalid", "duplicate field"},
      {"embedding_dim 3.5", [](StoredRow& s) { s.cells[kEmbeddingDim] = 3.5; }, "local_data_vector_record_invalid", std::nullopt},
      {"embedding_dim -1", [](StoredRow& s) { s.cells[kEmbeddingDim] = -1.0; }, "local_data_vector_record_invalid", std::nullopt},
      {"embedding_dim NaN", [](StoredRow& s) { s.cells[kEmbeddingDim] = std::nan(""); }, "local_data_vector_record_invalid", std::nullopt},
      {"embedding_dim as an integer", [](StoredRow& s) { s.cells[kEmbeddingDim] = int64_t{2}; }, "local_data_vector_record_invalid", std::nullopt},
      {"embedding_dim -0.0", [](StoredRow& s) { s.cells[kEmbeddingDim] = -0.0; }, "local_data_vector_record_invalid", "local_data_vector_input_invalid"},
      {"null source uri", [](StoredRow& s) { s.cells[kSourceUri] = SqlNull{}; }, "", std::nullopt},
      {"null source id", [](StoredRow& s) { s.cells[kSourceId] = SqlNull{}; }, "local_data_vector_record_invalid", std::nullopt},
      {"snippet of 2000 units", [](StoredRow& s) { s.cells[kSnippet] = std::string(2000, 's'); }, "", std::nullopt},
      {"empty snippet", [](StoredRow& s) { s.cells[kSnippet] = std::string(); }, "", std::nullopt},
      {"snippet of 2001 units", [](StoredRow& s) { s.cells[kSnippet] = std::string(2001, 's'); }, "local_data_vector_record_invalid", std::nullopt},
      {"vector of zeros", [](StoredRow& s) { s.cells[kVector] = floats_to_blob(std::vector<float>{0, 0}); }, "local_data_vector_record_invalid", "local_data_vector_input_invalid", true},
      {"vector one value short", [](StoredRow& s) { s.cells[kVector] = floats_to_blob(std::vector<float>{1}); }, "local_data_vector_record_invalid", std::nullopt, true},
      {"vector of zeros not read", [](StoredRow& s) { s.cells[kVector] = floats_to_blob(std::vector<float>{0, 0}); }, "", std::nullopt},
      {"null vector", [](StoredRow& s) { s.cells[kVector] = SqlNull{}; }, "local_data_vector_record_invalid", std::nullopt, true},
      {"infinite distance", [](StoredRow& s) { s.distance = std::numeric_limits<float>::infinity(); }, "local_data_vector_record_invalid", std::nullopt},
  };
  for (const auto& c : cases) {
    StoredRow first = stored(good), second = stored(good), third = stored(good);
    // Damages the last of three rows, so a decoder that stopped after the first row or returned
    // what it had so far would be noticed.
    c.change(third);  // the third row is the damaged one: nothing of the first two comes back
    auto hits = decode_rows(std::vector<StoredRow>{first, second, third}, c.vectors);
    EXPECT_EQ(hits ? "" : hits.error().error_code, c.code) << c.name;
    // Only a part of the message is compared, for instance "EOF" for cut-off JSON, so the wording
    // around it is free to change.
    if (!hits && c.message) {
      ASSERT_TRUE(hits.error().message) << c.name;
      EXPECT_NE(hits.error().message->find(*c.message), std::string::npos) << c.name << ": " << *hits.error().message;
    }
    // Where a case names no message there must be none, so a new message on these paths has to be
    // added to the table.
    if (!hits && !c.message) {
      EXPECT_FALSE(hits.error().message) << c.name;
    }
    if (!hits) {
      EXPECT_FALSE(hits.error().details) << c.name;
    }
  }
}

// Pins the exact text of a hit: member order, escapes and number format. Any change to the writer
// that readers could notice fails here.
TEST(VectorRowCodec, HitJsonIsByteExact) {
  VectorSearchHit hit;
  hit.record = record("h\"1", {});
  hit.record.text = "tab\there \\ \x01 " + kCjk;
  hit.record.embedding_dim = 2;
  // Once unset, the estimate must vanish from the chunk JSON; the expected text has no
  // tokenEstimate.
  hit.record.chunk.token_estimate.reset();
  hit.record.metadata.tags = std::vector<std::string>{"t"};
  hit.snippet = "snip";
  // The part from "text" to the end is the same for every hit below. Distance, score and vector
  // are written between the id and this tail, so each case adds only its own middle.
  std::string base_tail =
      R"("text":"tab\there \\ \u0001 )" + kCjk + R"(","snippet":"snip","metadata":{"sourceRef":{"kind":"novel.chapter","id":"ch-1"},)"
      R"("chunk":{"id":"h\"1-chunk","sourceRef":{"kind":"novel.chapter","id":"ch-1"},"ordinal":0,"sourceRange":{"startOffset":0,)"
      R"("endOffset":10,"unit":"utf16_code_unit"},"chapterRanges":[{"chapterId":"ch-1","sourceRange":{"startOffset":0,"endOffset":10,)"
      R"("unit":"utf16_code_unit"}}],"contentHash":"sha256:abcdefgh","charLength":10,"byteLength":10,"createdAt":1},)"
      R"("embeddingModel":"m","embeddingDim":2,"updatedAt":2,"custom":{"tags":["t"]}}})";
  std::string listing;
  write_hit_json(hit, listing);
  // With neither distance nor vector, as in a listing, all three members are missing, the score
  // included.
  EXPECT_EQ(listing, R"({"id":"h\"1",)" + base_tail);

  hit.vector = std::vector<float>{0.1f, -1.0f};
  // The score is 1 minus the distance, so it falls to -1.0 at distance 2. Floats are written as
  // the doubles they widen to: 0.3f becomes 0.30000001192092896 and its score 0.699999988079071.
  // Whole numbers keep their ".0".
  const std::pair<float, std::string> distances[] = {
      {0.0f, R"("distance":0.0,"score":1.0,)"},
      {1.0f, R"("distance":1.0,"score":0.0,)"},
      {2.0f, R"("distance":2.0,"score":-1.0,)"},
      {0.3f, R"("distance":0.30000001192092896,"score":0.699999988079071,)"},
  };
  for (const auto& [d, text] : distances) {
    hit.distance = d;
    std::string out;
    write_hits_json(std::vector<VectorSearchHit>{hit}, out);
    EXPECT_EQ(out, R"([{"id":"h\"1",)" + text + R"("vector":[0.10000000149011612,-1.0],)" + base_tail + "]");
  }
  std::string empty;
  // No hits still give a valid JSON array.
  write_hits_json({}, empty);
  EXPECT_EQ(empty, "[]");
}

// The same predicate is rendered twice: as text with quoted literals and as SQL with bound values.
// The two must select the same rows.
TEST(VectorFilter, PredicateTextAndSqlComeFromOneTree) {
  Filter f;
  f.sections = std::vector<std::string>{"chapters"};
  f.source_kinds = std::vector<std::string>{"novel.chapter", "novel.evidence"};
  auto p = build_filter(f);
  ASSERT_TRUE(p && *p);
  // The kinds come before the sections although the filter was filled the other way round; the
  // order belongs to the builder.
  EXPECT_EQ(predicate_text(**p), "source_kind IN ('novel.chapter', 'novel.evidence') AND section IN ('chapters')");
  SqlCondition sql = predicate_sql(**p);
  EXPECT_EQ(sql.sql, "(source_kind IN (?,?)) AND (section IN (?))");
  // Two kinds and one section, in one list that must line up with the three question marks.
  EXPECT_EQ(sql.values.size(), 3u);

  // Every row of a table shares its model: next to another test the model stays off its
  // index (a "+"), alone it keeps it; next to a source id the kind and the model both do.
  Filter listing;
  listing.source_kinds = std::vector<std::string>{"novel.chapter"};
  listing.embedding_models = std::vector<std::string>{"m"};
  // In SQLite a unary plus keeps a term from being used with an index, so the planner has to
  // choose the kind's index here.
  EXPECT_EQ(predicate_sql(**build_filter(listing)).sql, "(source_kind IN (?)) AND (+embedding_model IN (?))");
  Filter model_only;
  model_only.embedding_models = std::vector<std::string>{"m"};
  EXPECT_EQ(predicate_sql(**build_filter(model_only)).sql, "embedding_model IN (?)");
  // A source id is sought range by range, every range up to the newest row's.
  listing.source_ids = std::vector<std::string>{"c1"};
  // The shift puts 65536 row numbers in a range. If the newest row is 70000, its range is 1: the
  // recursion starts at 0, adds 1 and stops, giving ranges 0 and 1. In an empty table max(row) is
  // NULL, the comparison is not true and only range 0 remains.
  const std::string ranges =
      "(row >> 16) IN (WITH RECURSIVE ranges(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM ranges WHERE n < "
      "(SELECT max(row) FROM chunks) >> 16) SELECT n FROM ranges) AND ";
  EXPECT_EQ(predicate_sql(**build_filter(listing)).sql,
            "(+source_kind IN (?)) AND (" + ranges + "source_id IN (?)) AND (+embedding_model IN (?))");
  EXPECT_EQ(predicate_sql(Predicate::eq(kSourceId, "c1")).sql, ranges + "source_id = ?");
  // An inequality cannot be sought through an index, so it gets no list of ranges.
  EXPECT_EQ(predicate_sql(Predicate::ne(kSourceId, "c1")).sql, "source_id != ?");

  Filter quotes;
  // In the text form a single quote is doubled, while double quotes and backslashes mean nothing
  // special in an SQL literal and stay. The repeated id is kept, not merged.
  quotes.source_ids = std::vector<std::string>{"O'Brien", "a\"b\\c", "O'Brien"};
  auto q = build_filter(quotes);
  EXPECT_EQ(predicate_text(**q), R"(source_id IN ('O''Brien', 'a"b\c', 'O''Brien'))");
  EXPECT_EQ(predicate_text(Predicate::ne(kEmbeddingModel, "it's")), "embedding_model != 'it''s'");

  Filter many;
  // A long list is bound as one JSON array and unpacked by json_each, so the statement has one
  // parameter however many ids there are.
  many.chunk_ids = std::vector<std::string>(40, "x'y");
  SqlCondition long_list = predicate_sql(**build_filter(many));
  EXPECT_EQ(long_list.sql, "id IN (SELECT value FROM json_each(?))");
  ASSERT_EQ(long_list.values.size(), 1u);

  // No condition at all is a success that holds no predicate, not an error. That is why the result
  // is dereferenced twice wherever a predicate is expected.
  EXPECT_FALSE(*build_filter(Filter{}));
}

// A filter's values obey the same length and spelling rules as the record fields they are compared
// with, and each list has its own limit on size.
TEST(VectorFilter, ListsAreBoundedAndChecked) {
  struct Case {
    const char* name;
    std::function<void(Filter&)> set;
    bool valid;
  };
  // An empty list is refused rather than taken as "match nothing" or "no filter". Limits differ by
  // field: 51 kinds are too many, yet 20000 chunk ids are accepted. The repeated values in these
  // lists show that duplicates are no reason for refusal.
  const Case cases[] = {
      {"empty list", [](Filter& f) { f.chunk_ids = std::vector<std::string>{}; }, false},
      {"50 kinds", [](Filter& f) { f.source_kinds = std::vector<std::string>(50, "k"); }, true},
      {"51 kinds", [](Filter& f) { f.source_kinds = std::vector<std::string>(51, "k"); }, false},
      {"101 novel ids", [](Filter& f) { f.novel_ids = std::vector<std::string>(101, "n"); }, false},
      {"20000 chunk ids", [](Filter& f) { f.chunk_ids = std::vector<std::string>(20000, "c"); }, true},
      {"chunk id of 256 units", [](Filter& f) { f.chunk_ids = std::vector<std::string>{std::string(256, 'c')}; }, true},
      {"chunk id of 257 units", [](Filter& f) { f.chunk_ids = std::vector<std::string>{std::string(257, 'c')}; }, false},
      {"blank chunk id", [](Filter& f) { f.chunk_ids = std::vector<std::string>{"  "}; }, false},
      {"section of 161 units", [](Filter& f) { f.sections = std::vector<std::string>{std::string(161, 's')}; }, false},
      {"model of 201 units", [](Filter& f) { f.embedding_models = std::vector<std::string>{std::string(201, 'm')}; }, false},
      {"kind with capital", [](Filter& f) { f.source_kinds = std::vector<std::string>{"Novel"}; }, false},
  };
  for (const auto& c : cases) {
    // A new filter for each case, so only the list under test is set.
    Filter f;
    c.set(f);
    auto p = build_filter(f);
    EXPECT_EQ(p.has_value(), c.valid) << c.name;
    if (!p) {
      EXPECT_EQ(p.error(), DataError("local_data_vector_input_invalid")) << c.name;
    }
  }
  // Blank ids are refused, but spaces in front of other characters are part of the id and reach
  // the predicate untrimmed.
  Filter spaced;
  spaced.chunk_ids = std::vector<std::string>{"  a"};
  EXPECT_EQ(predicate_text(**build_filter(spaced)), "id IN ('  a')");
}

}  // namespace
}  // namespace data::vector_store
