// Records to rows and rows back. The JSON texts are written member by member with the
// project's string and number writers (so hits and stored texts share one escaping and one
// float form); stored texts are read back strictly, refusing what the writer never makes.
#include "vector_store/row_codec.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "base/utf8.h"
#include "formats/text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "vector_store/thread_pool.h"

namespace data::vector_store {

// Turns validated records into table rows and stored rows back into search hits, and writes hits
// as JSON. Encoding spreads records over the pool and fills each row's cells, with the chunk and
// metadata as JSON texts and the vector as raw float bytes or a borrowed span. Decoding parses
// those texts strictly, rebuilds the record and runs validate_record again, so a damaged row is
// refused. The same chunk and metadata writers serve storage and hit output, so a change there
// alters both. Vector bytes are copied without swapping, which is why the build stops on a machine
// that is not little-endian.
static_assert(std::endian::native == std::endian::little, "vector blobs are little-endian float32");

namespace {

// Indexed by the column constants, so the order here must follow theirs: the entry at kVector has
// to be "vector". The schema takes its field names from this table.
constexpr std::array<std::string_view, kColumnCount> kColumnNames = {
    "id",          "schema_version", "source_kind",     "source_id",       "source_version_id", "source_uri",
    "source_content_hash", "chunk_id", "chunk_ordinal", "chunk_json",      "content_hash",      "text",
    "snippet",     "vector",         "embedding_model", "embedding_dim",   "novel_id",          "section",
    "source_work_id", "metadata_json", "updated_at"};

// Writes the comma that separates a member from the one before it. Passing first wrongly gives
// either a leading comma or two members run together, so callers must know whether the object is
// still empty.
void key(std::string& out, std::string_view name, bool first) {
  if (!first) out.push_back(',');
  json::write_string(name, out);
  out.push_back(':');
}

void str_member(std::string& out, std::string_view name, std::string_view value, bool first = false) {
  key(out, name, first);
  json::write_string(value, out);
}

void u64_member(std::string& out, std::string_view name, uint64_t value) {
  key(out, name, false);
  json::write_u64(value, out);
}

json::Value field_to_value(const Field& f) {
  json::Object o;
  o.insert("name", json::Value(f.name));
  o.insert("type", json::Value(f.type));
  o.insert("nullable", json::Value(f.nullable));
  if (f.list_size) o.insert("listSize", json::Value(static_cast<long long>(*f.list_size)));
  // A list type describes its element as a nested field, so the function calls itself. An absent
  // size or element is left out, not written as null.
  if (!f.item.empty()) o.insert("item", field_to_value(f.item.front()));
  return json::Value(std::move(o));
}

std::optional<Field> field_from_value(const json::Value& v, int depth) {
  const json::Object* o = v.as_object();
  // The depth test bounds the recursion on nested "item" members: a column starts at 0, so four
  // levels below it are read and a fifth makes the whole schema unreadable.
  if (!o || depth > 4) return std::nullopt;
  Field f;
  const json::Value* name = o->find("name");
  const json::Value* type = o->find("type");
  const json::Value* nullable = o->find("nullable");
  if (!name || !name->as_string() || !type || !type->as_string() || !nullable || !nullable->as_bool())
    return std::nullopt;
  f.name = *name->as_string();
  f.type = *type->as_string();
  f.nullable = *nullable->as_bool();
  if (const json::Value* size = o->find("listSize")) {
    if (!size->as_i64()) return std::nullopt;
    f.list_size = *size->as_i64();
  }
  if (const json::Value* item = o->find("item")) {
    auto inner = field_from_value(*item, depth + 1);
    if (!inner) return std::nullopt;
    f.item.push_back(std::move(*inner));
  }
  // Any member the writer does not produce refuses the field, so a schema with more to say is not
  // quietly read as a simpler one.
  for (const auto& m : *o)
    if (m.key != "name" && m.key != "type" && m.key != "nullable" && m.key != "listSize" && m.key != "item")
      return std::nullopt;
  return f;
}

// U+FEFF, the byte order mark, lacks the Unicode White_Space property and has to be named
// separately.
bool is_trim_char(char32_t c) { return c == 0xFEFF || text::is_white_space(c); }

// ---- strict decoding of the stored JSON texts ----

template <class T>
using JResult = fw::Expected<T, json::Error>;

std::unexpected<json::Error> jfail(std::string message) { return std::unexpected(json::Error{std::move(message)}); }

std::string expected_list(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with "or" and no comma: three names read `a`, `b` or `c`.
    if (i) out += i + 1 == names.size() ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// The declared members of a record written as an object (any order) or as an array (declared
// order); a null member counts as absent.
JResult<std::vector<const json::Value*>> members_of(const json::Value& v, std::span<const std::string_view> names,
                                                   std::string_view type_name) {
  // Slot i belongs to names[i], whichever form the value takes. The slots point into v, so v must
  // outlive them.
  std::vector<const json::Value*> slots(names.size(), nullptr);
  if (const json::Object* o = v.as_object()) {
    for (const auto& m : *o) {
      size_t i = 0;
      while (i < names.size() && names[i] != m.key) ++i;
      if (i == names.size())
        return jfail("unknown field `" + m.key + "`, expected one of " + expected_list(names));
      // Nulls are still in their slots at this point, so a member given once as null and once with
      // a value also counts as a duplicate.
      if (slots[i]) return jfail("duplicate field `" + m.key + "`");
      slots[i] = &m.value;
    }
  } else if (const json::Array* a = v.as_array()) {
    // A shorter array is accepted. Its missing tail leaves empty slots, which the need_ readers
    // report as missing and the opt_ readers take as absent.
    if (a->size() > names.size())
      return jfail("invalid length " + std::to_string(a->size()) + ", expected struct " + std::string(type_name) +
                   " with " + std::to_string(names.size()) + " elements");
    for (size_t i = 0; i < a->size(); ++i) slots[i] = &(*a)[i];
  } else {
    return jfail("invalid type: " + json::describe_unexpected(v) + ", expected struct " + std::string(type_name));
  }
  // Must follow the loop above, whose duplicate test relies on filled slots. Afterwards callers
  // see null and missing as the same thing.
  for (auto& s : slots)
    if (s && s->is_null()) s = nullptr;
  return slots;
}

// A null pointer is an empty slot from members_of, so the name serves the missing-field message; a
// value of another type is reported by what it is.
JResult<std::string> need_text(const json::Value* v, std::string_view name) {
  if (!v) return jfail("missing field `" + std::string(name) + "`");
  if (!v->as_string()) return jfail("invalid type: " + json::describe_unexpected(*v) + ", expected a string");
  return *v->as_string();
}

JResult<std::optional<std::string>> opt_text(const json::Value* v) {
  if (!v) return std::optional<std::string>{};
  if (!v->as_string()) return jfail("invalid type: " + json::describe_unexpected(*v) + ", expected a string");
  return std::optional<std::string>(*v->as_string());
}

JResult<uint64_t> need_u64(const json::Value* v, std::string_view name) {
  if (!v) return jfail("missing field `" + std::string(name) + "`");
  if (!v->is_integer() || !v->as_u64()) return jfail("invalid type: " + json::describe_unexpected(*v) + ", expected u64");
  return *v->as_u64();
}

JResult<std::optional<uint64_t>> opt_u64(const json::Value* v) {
  if (!v) return std::optional<uint64_t>{};
  if (!v->is_integer() || !v->as_u64()) return jfail("invalid type: " + json::describe_unexpected(*v) + ", expected u64");
  return std::optional<uint64_t>(*v->as_u64());
}

// Yields the value of an expected result, or returns its error from the enclosing function, which
// must itself return an expected with json::Error. It is a statement expression, a GCC and Clang
// extension. Inside a lambda it would leave just the lambda.
#define JTRY(...)                                                   \
  ({                                                                \
    auto&& jtry_ = (__VA_ARGS__);                                   \
    if (!jtry_) return std::unexpected(std::move(jtry_).error());   \
    *std::move(jtry_);                                              \
  })

JResult<SourceRef> source_ref_from(const json::Value* v) {
  // The order matters twice: it is the positional order of the array form and the index used on m
  // below. Moving a name means changing those indexes too.
  static constexpr std::string_view names[] = {"kind", "id", "versionId", "uri", "contentHash"};
  if (!v) return jfail("missing field `sourceRef`");
  auto m = JTRY(members_of(*v, names, "SourceRef"));
  SourceRef s;
  s.kind = JTRY(need_text(m[0], names[0]));
  s.id = JTRY(need_text(m[1], names[1]));
  s.version_id = JTRY(opt_text(m[2]));
  s.uri = JTRY(opt_text(m[3]));
  s.content_hash = JTRY(opt_text(m[4]));
  return s;
}

JResult<SourceRange> source_range_from(const json::Value* v) {
  static constexpr std::string_view names[] = {"startOffset", "endOffset", "unit"};
  if (!v) return jfail("missing field `sourceRange`");
  auto m = JTRY(members_of(*v, names, "SourceRange"));
  SourceRange r;
  r.start_offset = JTRY(need_u64(m[0], names[0]));
  r.end_offset = JTRY(need_u64(m[1], names[1]));
  r.unit = JTRY(need_text(m[2], names[2]));
  return r;
}

JResult<Chunk> chunk_from(const json::Value& v) {
  static constexpr std::string_view names[] = {"id",          "sourceRef",  "ordinal",    "sourceRange",
                                               "chapterRanges", "contentHash", "charLength", "byteLength",
                                               "tokenEstimate", "createdAt"};
  // Members are then read in declared order, so with several faults the earliest declared one is
  // reported. Unknown names are refused before any of that.
  auto m = JTRY(members_of(v, names, "Chunk"));
  Chunk c;
  c.id = JTRY(need_text(m[0], names[0]));
  c.source_ref = JTRY(source_ref_from(m[1]));
  c.ordinal = JTRY(need_u64(m[2], names[2]));
  c.source_range = JTRY(source_range_from(m[3]));
  // A null here was already turned into an empty slot, so it is reported as missing. An empty list
  // decodes, and validate_record refuses it later.
  if (!m[4]) return jfail("missing field `chapterRanges`");
  const json::Array* ranges = m[4]->as_array();
  if (!ranges) return jfail("invalid type: " + json::describe_unexpected(*m[4]) + ", expected a sequence");
  static constexpr std::string_view range_names[] = {"chapterId", "title", "sourceRange"};
  for (const auto& item : *ranges) {
    auto rm = JTRY(members_of(item, range_names, "ChapterRange"));
    ChapterRange cr;
    cr.chapter_id = JTRY(need_text(rm[0], range_names[0]));
    cr.title = JTRY(opt_text(rm[1]));
    cr.source_range = JTRY(source_range_from(rm[2]));
    c.chapter_ranges.push_back(std::move(cr));
  }
  c.content_hash = JTRY(need_text(m[5], names[5]));
  c.char_length = JTRY(need_u64(m[6], names[6]));
  c.byte_length = JTRY(need_u64(m[7], names[7]));
  c.token_estimate = JTRY(opt_u64(m[8]));
  c.created_at = JTRY(need_u64(m[9], names[9]));
  return c;
}

JResult<Metadata> metadata_from(const json::Value& v) {
  static constexpr std::string_view names[] = {"novelId", "section", "sourceWorkId", "language", "tags"};
  // No member is required, so an empty object gives a Metadata with nothing set.
  auto m = JTRY(members_of(v, names, "Metadata"));
  Metadata md;
  md.novel_id = JTRY(opt_text(m[0]));
  md.section = JTRY(opt_text(m[1]));
  md.source_work_id = JTRY(opt_text(m[2]));
  md.language = JTRY(opt_text(m[3]));
  // An absent list and an empty one stay distinct: "tags":[] sets an empty vector, which the
  // writer puts out again as [].
  if (m[4]) {
    const json::Array* tags = m[4]->as_array();
    if (!tags) return jfail("invalid type: " + json::describe_unexpected(*m[4]) + ", expected a sequence");
    std::vector<std::string> out;
    // The pointer passed is never null, so a null inside the list fails as an invalid type, not as
    // a missing field.
    for (const auto& t : *tags) out.push_back(JTRY(need_text(&t, "tags")));
    md.tags = std::move(out);
  }
  return md;
}

// ---- cell readers ----

Result<std::string> read_text(const StoredRow& row, int column) {
  // NULL, a number or a blob in a text column means the row is not one the encoder made, so it is
  // refused and not converted.
  const auto* s = std::get_if<std::string>(&row.cells[column]);
  if (!s) return fail(record_invalid_error());
  return *s;
}

Result<std::optional<std::string>> read_optional_text(const StoredRow& row, int column) {
  // Only SQL NULL means absent. An empty text comes back as a present value and is left to
  // validate_record.
  if (std::holds_alternative<SqlNull>(row.cells[column])) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(read_text(row, column)));
}

Result<uint64_t> read_safe_integer(const StoredRow& row, int column) {
  const auto* d = std::get_if<double>(&row.cells[column]);
  // The column is a float64, so the value must be shown to be a whole number in range before the
  // cast, which is undefined for NaN or values out of range. 3.0 gives 3; 2.5, -1 and 2^53 are
  // refused.
  if (!d || !std::isfinite(*d) || *d < 0 || *d > static_cast<double>(kMaxSafeInteger) || std::floor(*d) != *d)
    return fail(record_invalid_error());
  return static_cast<uint64_t>(*d);  // -0.0 reads as 0
}

}  // namespace

// The index is not checked: column must lie from 0 to kColumnCount - 1.
std::string_view column_name(int column) noexcept { return kColumnNames[column]; }

Schema chunk_table_schema(uint32_t dim) {
  Schema s;
  s.reserve(kColumnCount);
  for (int c = 0; c < kColumnCount; ++c) {
    Field f;
    f.name = std::string(kColumnNames[c]);
    switch (c) {
      // These are the columns encode_range fills through its opt helper, which writes NULL for an
      // absent value. Making another record member optional means adding its column here.
      case kSourceVersionId: case kSourceUri: case kSourceContentHash: case kNovelId: case kSection:
      case kSourceWorkId:
        f.type = "utf8";
        f.nullable = true;
        break;
      // Integers are declared as doubles, matching the casts in encode_range and the reads in
      // read_safe_integer.
      case kChunkOrdinal: case kEmbeddingDim: case kUpdatedAt:
        f.type = "float64";
        break;
      case kVector:
        f.type = "fixed_size_list";
        f.list_size = dim;
        f.item.push_back(Field{"item", "float32", true, std::nullopt, {}});
        break;
      default:
        f.type = "utf8";
    }
    s.push_back(std::move(f));
  }
  return s;
}

std::string schema_to_json(const Schema& schema) {
  json::Array fields;
  for (const auto& f : schema) fields.push_back(field_to_value(f));
  json::Object o;
  o.insert("fields", json::Value(std::move(fields)));
  return json::to_string(json::Value(std::move(o)));
}

Result<Schema> schema_from_json(std::string_view text) {
  auto v = json::parse(text, {json::DuplicateKeys::Refuse});
  if (!v) return fail(DataError::from_json_error(error_codes::kInvalidJson, v.error()));
  const json::Object* o = v->as_object();
  const json::Value* fields = o ? o->find("fields") : nullptr;
  const json::Array* list = fields ? fields->as_array() : nullptr;
  // A list can be found only if the object exists, so the size test cannot meet a null pointer.
  // Any member beside "fields" refuses the text.
  if (!list || o->size() != 1) return fail(DataError::with_message(error_codes::kInvalidJson, "not a column schema"));
  Schema s;
  for (const auto& item : *list) {
    auto f = field_from_value(item, 0);
    if (!f) return fail(DataError::with_message(error_codes::kInvalidJson, "not a column schema"));
    s.push_back(std::move(*f));
  }
  return s;
}

std::optional<int64_t> float_vector_size(const Schema& schema) {
  for (const auto& f : schema) {
    if (f.name != "vector") continue;
    // The first column named "vector" settles the answer. If it is not a fixed-size float32 list
    // of positive size, the result is empty and no later column is tried.
    if (f.type == "fixed_size_list" && f.list_size && *f.list_size > 0 && f.item.size() == 1 &&
        f.item[0].type == "float32")
      return f.list_size;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string_view trim_text(std::string_view s) noexcept {
  size_t begin = 0;
  while (begin < s.size()) {
    utf8::Decoded d = utf8::decode(s, begin);
    if (!is_trim_char(d.cp)) break;
    begin += d.len;
  }
  size_t end = s.size();
  // The begin bound matters for text that is all white space: the first loop has moved begin to
  // the end, so this one does not run and the result is an empty view. The view points into s,
  // which must outlive it.
  while (end > begin) {
    size_t start = utf8::previous_start(s, end);
    if (!is_trim_char(utf8::decode(s, start).cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string make_snippet(std::string_view text_in, const std::optional<std::string>& snippet) {
  std::string_view candidate;
  if (snippet) candidate = trim_text(*snippet);
  // A snippet that is absent or trims to nothing falls back to the trimmed text.
  if (candidate.empty()) candidate = trim_text(text_in);
  if (utf8::utf16_length(candidate) <= 500) return std::string(candidate);
  // 497 units plus three dots make 500, the longest text kept whole. A candidate of 500 units is
  // returned as it is; one of 501 is cut.
  std::string out = text::truncate_utf16(candidate, 497);
  out += "...";
  return out;
}

void write_source_ref_json(const SourceRef& s, std::string& out, bool first) {
  key(out, "sourceRef", first);
  out.push_back('{');
  str_member(out, "kind", s.kind, true);
  str_member(out, "id", s.id);
  // Absent optionals are left out and not written as null. On the way back members_of leaves their
  // slots empty, so they read as absent again.
  if (s.version_id) str_member(out, "versionId", *s.version_id);
  if (s.uri) str_member(out, "uri", *s.uri);
  if (s.content_hash) str_member(out, "contentHash", *s.content_hash);
  out.push_back('}');
}

void write_source_range_json(const SourceRange& r, std::string& out, bool first) {
  key(out, "sourceRange", first);
  // The first key is spelled out with its brace because u64_member always writes a comma before
  // its key.
  out += "{\"startOffset\":";
  json::write_u64(r.start_offset, out);
  u64_member(out, "endOffset", r.end_offset);
  str_member(out, "unit", r.unit);
  out.push_back('}');
}

void write_chunk_json(const Chunk& c, std::string& out) {
  out.push_back('{');
  str_member(out, "id", c.id, true);
  write_source_ref_json(c.source_ref, out, false);
  u64_member(out, "ordinal", c.ordinal);
  write_source_range_json(c.source_range, out, false);
  // The comma is part of this literal since the array's members are written by hand. It is right
  // only because other members precede it.
  out += ",\"chapterRanges\":[";
  for (size_t i = 0; i < c.chapter_ranges.size(); ++i) {
    const auto& ch = c.chapter_ranges[i];
    if (i) out.push_back(',');
    out.push_back('{');
    str_member(out, "chapterId", ch.chapter_id, true);
    if (ch.title) str_member(out, "title", *ch.title);
    write_source_range_json(ch.source_range, out, false);
    out.push_back('}');
  }
  out.push_back(']');
  str_member(out, "contentHash", c.content_hash);
  u64_member(out, "charLength", c.char_length);
  u64_member(out, "byteLength", c.byte_length);
  if (c.token_estimate) u64_member(out, "tokenEstimate", *c.token_estimate);
  u64_member(out, "createdAt", c.created_at);
  out.push_back('}');
}

void write_metadata_json(const Metadata& m, std::string& out) {
  out.push_back('{');
  // Any member may be the first one present, so the flag is cleared by whichever is written first.
  // With just a language set, the result is {"language":"en"}, without a stray comma.
  bool first = true;
  auto text_member = [&](std::string_view name, const std::optional<std::string>& v) {
    if (!v) return;
    str_member(out, name, *v, first);
    first = false;
  };
  text_member("novelId", m.novel_id);
  text_member("section", m.section);
  text_member("sourceWorkId", m.source_work_id);
  text_member("language", m.language);
  if (m.tags) {
    // Tags come last, so the flag need not be cleared after them. A text member added below this
    // block would need that.
    key(out, "tags", first);
    out.push_back('[');
    for (size_t i = 0; i < m.tags->size(); ++i) {
      if (i) out.push_back(',');
      json::write_string((*m.tags)[i], out);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

SqlBlob floats_to_blob(std::span<const float> values) {
  SqlBlob blob(values.size() * sizeof(float));
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes. Three
  // floats give a blob of 12 bytes.
  if (!values.empty()) std::memcpy(blob.data(), values.data(), blob.size());
  return blob;
}

std::optional<std::vector<float>> blob_to_floats(std::span<const uint8_t> blob) {
  // A length that is not a multiple of 4 cannot be whole floats: 10 bytes is refused. The bytes
  // are copied, not viewed as floats, because a blob need not be aligned for them.
  if (blob.size() % sizeof(float) != 0) return std::nullopt;
  std::vector<float> out(blob.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), blob.data(), blob.size());
  return out;
}

std::optional<std::span<const uint8_t>> row_vector_bytes(const Row& row) {
  if (const auto* blob = std::get_if<SqlBlob>(&row.cells[kVector])) return std::span<const uint8_t>(*blob);
  // A borrowed vector counts only beside a NULL cell; any other cell type, or a NULL with nothing
  // borrowed, gives no bytes. The result views either the row's blob or the borrowed floats, so it
  // must not outlive them.
  if (!std::holds_alternative<SqlNull>(row.cells[kVector]) || row.borrowed_vector.empty()) return std::nullopt;
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(row.borrowed_vector.data()),
                                  row.borrowed_vector.size_bytes());
}

namespace {

// The rows of records [begin, end); the first refusal among them, if any, with its index.
std::optional<std::pair<size_t, DataError>> encode_range(std::span<const VectorRecord> records,
                                                         std::span<const std::span<const float>> vectors, uint32_t dim,
                                                         bool borrow, std::vector<Row>& rows, size_t begin,
                                                         size_t end) {
  // Writes only rows[begin, end), so pieces can run side by side on one vector that was sized
  // beforehand. On a refusal the rows already filled stay behind, and encode_rows drops them all.
  for (size_t i = begin; i < end; ++i) {
    const VectorRecord& r = records[i];
    const std::span<const float> vector = vectors.empty() ? std::span<const float>(r.vector) : vectors[i];
    // Vectors handed apart were validated with their records (validate_records) already.
    if (auto valid = vectors.empty() ? validate_embedding(vector, dim, "upsert") : Result<void>{}; !valid)
      return std::pair<size_t, DataError>(i, std::move(valid).error());
    auto& c = rows[i].cells;
    auto opt = [](const std::optional<std::string>& v) -> SqlValue { return v ? SqlValue(*v) : SqlValue(SqlNull{}); };
    c[kId] = r.id;
    c[kSchemaVersionCol] = r.schema_version;
    c[kSourceKind] = r.source_ref.kind;
    c[kSourceId] = r.source_ref.id;
    c[kSourceVersionId] = opt(r.source_ref.version_id);
    c[kSourceUri] = opt(r.source_ref.uri);
    c[kSourceContentHash] = opt(r.source_ref.content_hash);
    c[kChunkId] = r.chunk.id;
    // Exact up to 2^53 - 1. The encoder does not test that bound itself and relies on
    // validate_record having been applied to the record.
    c[kChunkOrdinal] = static_cast<double>(r.chunk.ordinal);
    std::string chunk_json;
    chunk_json.reserve(128);
    write_chunk_json(r.chunk, chunk_json);
    c[kChunkJson] = std::move(chunk_json);
    c[kContentHash] = r.chunk.content_hash;
    c[kText] = r.text;
    c[kSnippet] = make_snippet(r.text, r.snippet);
    if (borrow) {
      // NULL marks the vector as held elsewhere, and row_vector_bytes then looks at the span. No
      // floats are copied, so their owner must outlive the row.
      c[kVector] = SqlNull{};
      rows[i].borrowed_vector = vector;
    } else {
      c[kVector] = floats_to_blob(vector);
    }
    c[kEmbeddingModel] = r.embedding_model;
    // decode_row measures the vector blob against this cell, so it must equal the real length of
    // the vector.
    c[kEmbeddingDim] = static_cast<double>(r.embedding_dim);
    c[kNovelId] = opt(r.metadata.novel_id);
    c[kSection] = opt(r.metadata.section);
    c[kSourceWorkId] = opt(r.metadata.source_work_id);
    std::string metadata_json;
    metadata_json.reserve(128);
    write_metadata_json(r.metadata, metadata_json);
    c[kMetadataJson] = std::move(metadata_json);
    c[kUpdatedAt] = static_cast<double>(r.updated_at);
  }
  return std::nullopt;
}

// Rows are encoded in pieces across the search pool: each row depends on its record alone,
// and a batch of thousands spent a tenth of an upsert's time here on one thread. The refusal
// is that of the first refused record, as in one pass.
constexpr size_t kEncodePiece = 256;

Result<std::vector<Row>> encode_rows(std::span<const VectorRecord> records, uint32_t dim, bool borrow,
                                     std::span<const std::span<const float>> vectors = {}) {
  if (dim == 0 || dim > kMaxDim) return fail(input_invalid_error());
  if (!vectors.empty() && vectors.size() != records.size()) return fail(input_invalid_error());
  // Sized in full before the pieces start, so each can assign its own elements without the vector
  // moving.
  std::vector<Row> rows(records.size());
  std::vector<std::optional<std::pair<size_t, DataError>>> refused((records.size() + kEncodePiece - 1) / kEncodePiece);
  pool::parallel_pieces(records.size(), kEncodePiece, [&](size_t begin, size_t end) {
    refused[begin / kEncodePiece] = encode_range(records, vectors, dim, borrow, rows, begin, end);
  });
  // Pieces are scanned in index order and each holds its own first refusal, so the first one found
  // belongs to the lowest refused record, whichever thread finished first.
  for (auto& r : refused)
    if (r) return fail(std::move(r->second));
  return rows;
}

}  // namespace

Result<std::vector<Row>> encode_records(std::span<const VectorRecord> records, uint32_t dim) {
  // The rows own a copy of their floats here and may outlive the records.
  return encode_rows(records, dim, false);
}

Result<std::vector<Row>> encode_records_borrowing(std::span<const VectorRecord> records, uint32_t dim,
                                                  std::span<const std::span<const float>> vectors) {
  // The rows point at the caller's floats, either those in vectors or the records' own when
  // vectors is empty. These must stay alive and unmoved until the rows have been used.
  return encode_rows(records, dim, true, vectors);
}

Result<VectorSearchHit> decode_row(const StoredRow& row, bool include_vectors) {
  // Checked before anything is parsed, so a row of another schema version is refused whatever its
  // JSON looks like. The record itself keeps its default version, which is the same constant.
  if (TRY(read_text(row, kSchemaVersionCol)) != kSchemaVersion) return fail(record_invalid_error());
  auto parse_json = [&](int column) -> Result<json::Value> {
    std::string text = TRY(read_text(row, column));
    auto v = json::parse(text, {json::DuplicateKeys::Refuse});
    if (!v) return fail(DataError::from_json_error(codes::kRecordInvalid, v.error()));
    return std::move(*v);
  };
  json::Value chunk_value = TRY(parse_json(kChunkJson));
  // members_of would refuse this member as unknown, so it is taken out first. write_chunk_json
  // does not produce it, and chunk_from has no slot for it.
  if (json::Object* o = chunk_value.as_object()) o->shift_remove("schemaVersion");
  auto chunk = chunk_from(chunk_value);
  if (!chunk) return fail(DataError::from_json_error(codes::kRecordInvalid, chunk.error()));
  json::Value metadata_value = TRY(parse_json(kMetadataJson));
  auto metadata = metadata_from(metadata_value);
  if (!metadata) return fail(DataError::from_json_error(codes::kRecordInvalid, metadata.error()));

  VectorSearchHit hit;
  VectorRecord& r = hit.record;
  // The source is read from its own columns, while the chunk and metadata come from their JSON
  // texts. validate_record below then requires the two sources to agree on kind and id.
  r.source_ref.kind = TRY(read_text(row, kSourceKind));
  r.source_ref.id = TRY(read_text(row, kSourceId));
  r.source_ref.version_id = TRY(read_optional_text(row, kSourceVersionId));
  r.source_ref.uri = TRY(read_optional_text(row, kSourceUri));
  r.source_ref.content_hash = TRY(read_optional_text(row, kSourceContentHash));
  // Read before the vector because the blob's size is measured against it. The safe-integer limit
  // also keeps the multiplication by 4 below from overflowing 64 bits.
  r.embedding_dim = TRY(read_safe_integer(row, kEmbeddingDim));
  // When vectors are not asked for, the cell is not looked at, so a damaged vector does not stop
  // the rest of the row from being read.
  if (include_vectors) {
    const auto* blob = std::get_if<SqlBlob>(&row.cells[kVector]);
    if (!blob || blob->size() != r.embedding_dim * sizeof(float)) return fail(record_invalid_error());
    auto values = blob_to_floats(*blob);
    if (!values) return fail(record_invalid_error());
    auto valid = validate_embedding(*values, r.embedding_dim, "validation");
    // validate_embedding speaks of bad input, but here the fault lies in stored data, so the error
    // is passed on under the record code.
    if (!valid) return fail(DataError::rewrap(codes::kRecordInvalid, std::move(valid).error()));
    hit.vector = std::move(*values);
  }
  if (row.distance) {
    if (!std::isfinite(*row.distance)) return fail(record_invalid_error());
    hit.distance = *row.distance;
    // A distance of 0.25 gives a score of 0.75. Both are set together or not at all.
    hit.score = 1.0 - static_cast<double>(*row.distance);
  }
  r.id = TRY(read_text(row, kId));
  r.text = TRY(read_text(row, kText));
  r.embedding_model = TRY(read_text(row, kEmbeddingModel));
  r.updated_at = TRY(read_safe_integer(row, kUpdatedAt));
  hit.snippet = TRY(read_text(row, kSnippet));
  // The snippet is kept on the hit and not in the record, so validate_record does not see it and
  // this is its one check. An empty one passes.
  if (!contract::utf16_len_within(hit.snippet, 0, 2000)) return fail(record_invalid_error());
  r.chunk = std::move(*chunk);
  r.metadata = std::move(*metadata);
  // Runs once every member it looks at is in place, chunk and metadata included. Calling it
  // earlier would judge a half-filled record.
  auto valid = validate_record(r);
  if (!valid) return fail(DataError::rewrap(codes::kRecordInvalid, std::move(valid).error()));
  return hit;
}


Result<std::vector<VectorSearchHit>> decode_rows(std::span<const StoredRow> rows, bool include_vectors) {
  std::vector<VectorSearchHit> hits;
  hits.reserve(rows.size());
  // One refused row fails the whole call; the hits decoded before it are dropped.
  for (const auto& row : rows) hits.push_back(TRY(decode_row(row, include_vectors)));
  return hits;
}

void write_hit_json(const VectorSearchHit& hit, std::string& out) {
  const VectorRecord& r = hit.record;
  out.push_back('{');
  str_member(out, "id", r.id, true);
  if (hit.distance) {
    key(out, "distance", false);
    json::write_f64(static_cast<double>(*hit.distance), out);
    key(out, "score", false);
    // Worked out from the distance again, by the same formula as in decode_row, so a hit with a
    // distance needs no score set to be written.
    json::write_f64(1.0 - static_cast<double>(*hit.distance), out);
  }
  if (hit.vector) {
    key(out, "vector", false);
    out.push_back('[');
    for (size_t i = 0; i < hit.vector->size(); ++i) {
      if (i) out.push_back(',');
      json::write_f64(static_cast<double>((*hit.vector)[i]), out);
    }
    out.push_back(']');
  }
  str_member(out, "text", r.text);
  str_member(out, "snippet", hit.snippet);
  key(out, "metadata", false);
  out.push_back('{');
  // The source opens the "metadata" object, hence first is true; the members after it all bring
  // their own comma.
  write_source_ref_json(r.source_ref, out, true);
  key(out, "chunk", false);
  write_chunk_json(r.chunk, out);
  str_member(out, "embeddingModel", r.embedding_model);
  u64_member(out, "embeddingDim", r.embedding_dim);
  u64_member(out, "updatedAt", r.updated_at);
  key(out, "custom", false);
  write_metadata_json(r.metadata, out);
  // Closes "metadata" and then the hit. The "custom" object has already been closed by its own
  // writer.
  out += "}}";
}

void write_hits_json(std::span<const VectorSearchHit> hits, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out.push_back(',');
    write_hit_json(hits[i], out);
  }
  out.push_back(']');
}

}  // namespace data::vector_store
