// Voice catalog normal form and file handling. Records are JSON objects rebuilt member by
// member in canonical order; equality with the stored value ignores member order but not
// number kinds, so a file already in normal form is never rewritten by a read.
#include "audiobook/voice_catalog.h"

#include <cmath>
#include <filesystem>
#include <set>

#include "audiobook/script_store.h"
#include "audiobook/script_text.h"
#include "base/json_equal.h"
#include "base/shared_read_mode.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/database_recovery.h"

namespace data::voice {
namespace {

// Turns loosely shaped JSON into a catalog that keeps fixed rules, and moves it between disk and
// memory. normalize_voice_catalog passes each record through normalize_voice, then keeps only the
// bindings that point at a voice it kept, so voices must come first. read_voice_catalog compares
// the result with the stored text, repairs the file on a difference and returns the bytes it then
// holds; write_voice_catalog needs those bytes to guard its write. The binding checks and the
// clear work on the raw stored value instead, so they set off no repair.
constexpr double kMaxSafeInteger = 9007199254740991.0;
// A read drops valid voices past this count, and run_publish refuses a new one at the same number,
// so the two must change together.
constexpr size_t kMaxVoices = 1000;

// Takes null and non-objects so that lookups can be chained: with no "reference" in a record,
// member(reference, "format") is null as well and the check on it fails without a test of its own.
const json::Value* member(const json::Value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->get(key);
}

// A JSON null counts as absent, so an optional member may be stored as null without the record
// being refused.
bool present(const json::Value* value) { return value != nullptr && !value->is_null(); }

std::optional<std::string> one_of(const json::Value* value, std::initializer_list<std::string_view> names) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  for (std::string_view n : names)
    if (*value->as_string() == n) return std::string(n);
  return std::nullopt;
}

// `bytes` is none when there is no file. Bytes with a null `value` mean that the file exists but
// its text could not be read; callers rely on the difference.
struct Stored {
  std::string path;
  std::optional<std::string> bytes;
  json::Value value;
};

// The catalog file read within its limit: bytes that are not UTF-8 or not JSON read as null.
Result<Stored> read_stored(std::string_view root) {
  Stored out;
  out.path = TRY(resolve_project_relative_path(root, kCatalogFile, true));
  auto read = TRY(file_write::read_file_limited(out.path, kCatalogByteLimit));
  if (!read) return out;
  out.bytes = std::move(read->bytes);
  // Byte-order marks are dropped from this view only. `out.bytes` keeps the file as it is, since
  // later writes are guarded by the hash of those bytes.
  std::string_view text = *out.bytes;
  if (!utf8::is_valid(text)) return out;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (auto parsed = json::parse(text)) out.value = std::move(*parsed);
  return out;
}

bool is_empty_object(const json::Value& v) { return v.is_object() && v.as_object()->empty(); }

}  // namespace

// The length is counted in UTF-16 units after any trimming, so a character outside the basic plane
// counts as two. With a minimum of 0 a blank text passes and comes back empty; none means refused.
std::optional<std::string> bounded_text(const json::Value* value, size_t minimum, size_t maximum, bool trim) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string text = trim ? std::string(audio::trim(*value->as_string())) : *value->as_string();
  size_t units = audio::utf16_length(text);
  if (units < minimum || units > maximum) return std::nullopt;
  return text;
}

std::optional<std::string> valid_uuid_text(const json::Value* value) {
  if (value == nullptr || !value->is_string() || !audio::matches_voice_id(*value->as_string())) return std::nullopt;
  return *value->as_string();
}

// Upper-case digits are refused, so that two accepted hashes can be compared as plain strings.
std::optional<std::string> valid_sha256_text(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& s = *value->as_string();
  if (s.size() != 64) return std::nullopt;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return s;
}

std::optional<int64_t> integer_in_range(const json::Value* value, double minimum, double maximum) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  std::optional<double> d = value->as_f64();
  // The whole-number and range tests must come before the cast, since casting a double that
  // int64_t cannot hold is undefined. 500.0 gives 500, while 500.5 is refused rather than rounded.
  if (!d || !std::isfinite(*d) || *d != std::trunc(*d) || *d < minimum || *d > maximum) return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::optional<std::string> valid_web_url(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& s = *value->as_string();
  if (audio::utf16_length(s) > 8000) return std::nullopt;
  if (!s.starts_with("http://") && !s.starts_with("https://")) return std::nullopt;
  return s;
}

// None means that the whole record is dropped. The id, the locale and the four reference members
// are required; a bad name, createdAt or description is replaced or left out instead. What else
// must hold depends on the origin, tried in the order downloaded, none, designed, generated, and
// at most one origin is written out.
std::optional<json::Value> normalize_voice(const json::Value& record) {
  auto id = valid_uuid_text(member(&record, "id"));
  if (!id) return std::nullopt;
  auto locale = bounded_text(member(&record, "locale"), 1, 35, false);
  if (!locale || !audio::matches_voice_locale(*locale)) return std::nullopt;
  const json::Value* reference = member(&record, "reference");
  auto format = one_of(member(reference, "format"), {"wav", "mp3", "m4a"});
  if (!format) return std::nullopt;
  auto sha = valid_sha256_text(member(reference, "sha256"));
  if (!sha) return std::nullopt;
  auto size = integer_in_range(member(reference, "sizeBytes"), 1, 20'971'520);
  if (!size) return std::nullopt;
  auto duration = integer_in_range(member(reference, "durationMs"), 500, 300'000);
  if (!duration) return std::nullopt;
  // A name that is missing, blank or longer than 160 units becomes the id, so a voice is not lost
  // over its name.
  std::string name = bounded_text(member(&record, "name"), 1, 160, true).value_or(*id);

  json::Object out;
  out.insert("id", json::Value(*id));
  out.insert("name", json::Value(std::move(name)));
  out.insert("locale", json::Value(*locale));
  out.insert("createdAt", json::Value(integer_in_range(member(&record, "createdAt"), 0, kMaxSafeInteger).value_or(0)));
  json::Object ref;
  ref.insert("format", json::Value(*format));
  ref.insert("sha256", json::Value(*sha));
  ref.insert("sizeBytes", json::Value(*size));
  ref.insert("durationMs", json::Value(*duration));
  out.insert("reference", json::Value(std::move(ref)));
  if (auto description = bounded_text(member(&record, "description"), 0, 500, true))
    out.insert("description", json::Value(std::move(*description)));

  const json::Value* downloaded = member(&record, "downloadedFrom");
  // A download origin wins over the other two, which are then not copied. It has no duration limit
  // beyond the 500 to 300,000 ms checked above, but one bad member refuses the record. A value
  // that is not an object is ignored and the other origins are tried.
  if (downloaded != nullptr && downloaded->is_object()) {
    auto page = valid_web_url(member(downloaded, "pageUrl"));
    auto resource = valid_web_url(member(downloaded, "resourceUrl"));
    auto title = bounded_text(member(downloaded, "title"), 0, 2000, false);
    auto at = integer_in_range(member(downloaded, "downloadedAt"), 0, kMaxSafeInteger);
    if (!page || !resource || !title || !at) return std::nullopt;
    json::Object origin;
    origin.insert("pageUrl", json::Value(*page));
    origin.insert("resourceUrl", json::Value(*resource));
    origin.insert("title", json::Value(*title));
    origin.insert("downloadedAt", json::Value(*at));
    out.insert("downloadedFrom", json::Value(std::move(origin)));
    return json::Value(std::move(out));
  }
  const json::Value* designed = member(&record, "designedFrom");
  const json::Value* generated = member(&record, "generatedFrom");
  if (!present(designed) && !present(generated)) {
    // A voice without an origin needs at least 10 seconds: 9,999 ms is refused, 10,000 ms passes.
    if (*duration < 10'000) return std::nullopt;
    return json::Value(std::move(out));
  }
  // Designed and generated voices may be as short as 500 ms, but must be wav and at most 30
  // seconds long.
  if (*duration > 30'000 || *format != "wav") return std::nullopt;
  if (designed != nullptr && designed->is_object()) {
    auto instructions = bounded_text(member(designed, "instructions"), 1, 500, true);
    auto text = bounded_text(member(designed, "text"), 1, 200, true);
    if (!instructions || !text) return std::nullopt;
    json::Object origin;
    origin.insert("instructions", json::Value(*instructions));
    origin.insert("text", json::Value(*text));
    const json::Value* tier = member(designed, "tier");
    if (present(tier)) {
      auto valid = one_of(tier, {"standard", "advanced"});
      if (!valid) return std::nullopt;
      origin.insert("tier", json::Value(*valid));
    }
    const json::Value* changed = member(designed, "changedFrom");
    if (present(changed)) {
      if (!changed->is_object()) return std::nullopt;
      auto changed_name = bounded_text(member(changed, "name"), 1, 160, true);
      if (!changed_name) return std::nullopt;
      json::Object from;
      from.insert("name", json::Value(*changed_name));
      // Tracks whether a gender or an age was given: a changedFrom holding only a name refuses the
      // whole record, not just this member.
      bool any = false;
      const json::Value* gender = member(changed, "gender");
      if (present(gender)) {
        auto valid = one_of(gender, {"male", "female"});
        if (!valid) return std::nullopt;
        from.insert("gender", json::Value(*valid));
        any = true;
      }
      const json::Value* age = member(changed, "age");
      if (present(age)) {
        auto valid = one_of(age, {"child", "teen", "young", "middle_aged", "old"});
        if (!valid) return std::nullopt;
        from.insert("age", json::Value(*valid));
        any = true;
      }
      if (!any) return std::nullopt;
      origin.insert("changedFrom", json::Value(std::move(from)));
    }
    out.insert("designedFrom", json::Value(std::move(origin)));
    return json::Value(std::move(out));
  }
  // Also reached when designedFrom is present but not an object. Without a generatedFrom both
  // lookups then give null and the record is refused.
  auto catalog_id = valid_uuid_text(member(generated, "voiceCatalogId"));
  auto audio_sha = valid_sha256_text(member(generated, "audioSha256"));
  if (!catalog_id || !audio_sha) return std::nullopt;
  json::Object origin;
  origin.insert("voiceCatalogId", json::Value(*catalog_id));
  origin.insert("audioSha256", json::Value(*audio_sha));
  const json::Value* text_value = member(generated, "text");
  // The text is optional but not forgiving: absent or null leaves it out, while an empty text, one
  // over 20,000 units or another type refuses the record. It is kept untrimmed.
  if (auto text = bounded_text(text_value, 1, 20'000, false)) origin.insert("text", json::Value(*text));
  else if (present(text_value)) return std::nullopt;
  out.insert("generatedFrom", json::Value(std::move(origin)));
  return json::Value(std::move(out));
}

// Cannot fail: a null or damaged value gives an empty voice list and two empty binding objects,
// which is also what a project without a catalog file reads as.
json::Value normalize_voice_catalog(const json::Value& value) {
  std::set<std::string> ids;
  json::Array voices;
  if (const json::Value* list = member(&value, "voices"); list != nullptr && list->is_array()) {
    for (const json::Value& element : *list->as_array()) {
      // The limit counts the voices kept, so invalid and duplicate records take up no place.
      if (voices.size() >= kMaxVoices) break;
      auto record = normalize_voice(element);
      if (!record) continue;
      const std::string& id = *record->get("id")->as_string();
      // The first voice with an id wins. `id` refers into `record`, so it must be stored in the
      // set before the record is moved away.
      if (ids.contains(id)) continue;
      ids.insert(id);
      voices.push_back(std::move(*record));
    }
  }
  json::Object out;
  out.insert("voices", json::Value(std::move(voices)));
  for (std::string_view key : {"roleBindings", "characterBindings"}) {
    json::Object bindings;
    if (const json::Value* stored = member(&value, key); stored != nullptr && stored->is_object()) {
      for (const auto& m : *stored->as_object()) {
        size_t units = audio::utf16_length(m.key);
        if (units < 1 || units > 160) continue;
        auto id = valid_uuid_text(&m.value);
        // A binding to an id that is malformed or not among the kept voices is dropped. A voice
        // refused above thus takes its bindings with it.
        if (!id || !ids.contains(*id)) continue;
        bindings.insert(m.key, json::Value(*id));
      }
    }
    out.insert(std::string(key), json::Value(std::move(bindings)));
  }
  return json::Value(std::move(out));
}

Result<std::string> serialize_voice_catalog(const json::Value& library) {
  std::string out;
  json::write_pretty(library, out);
  out += '\n';
  // The limit is the one read_stored reads with and includes the final newline, so a text passed
  // here does not grow past what a read accepts.
  if (out.size() > kCatalogByteLimit) return fail(std::string(error_codes::kInvalidInput));
  return out;
}

Result<CatalogRead> read_voice_catalog(std::string_view root) {
  Stored stored = TRY(read_stored(root));
  CatalogRead out;
  out.library = normalize_voice_catalog(stored.value);
  // Without a file nothing is written: a plain read does not create the catalog.
  if (!stored.bytes) return out;
  // Parsed again from the full bytes, since read_stored may have skipped leading byte-order marks
  // to get its value.
  auto strict = json::parse(*stored.bytes);
  if (strict && json_equal(*strict, out.library)) {
    out.bytes = std::move(stored.bytes);
    return out;
  }
  // The rewrite drops what normalisation dropped (or, for unreadable text, everything): the
  // stored bytes are kept first, and never under shared read.
  if (shared_read_mode()) return fail(std::string(file_write::kSharedReadWriteRefused));
  // A failed copy ends the read here, so the rewrite below does not run without one.
  TRY(database::keep_copy_before_repair(std::string(root), kCatalogFile, audio::kRecoveryFolder, "voices-index",
                                        "json", *stored.bytes, audio::kRepairAuditAction));
  std::filesystem::path canonical(TRY(canonical_project_root(root)));
  TRY(publication::write_json_file_if_changed(canonical, stored.path, *stored.bytes, out.library));
  // Callers hand these bytes back to write_voice_catalog as what the file holds, so they must
  // match the text just written or the next guarded write would not fit the file.
  out.bytes = TRY(serialize_voice_catalog(out.library));
  return out;
}

// Only stages the write in `pub`; committing or rolling back is up to the caller. `read_before`
// must be the bytes from the read that `library` was built on, with none standing for no file.
Result<void> write_voice_catalog(std::string_view root, const std::optional<std::string>& read_before,
                                 const json::Value& library, publication::Publication& pub) {
  std::string path = TRY(resolve_project_relative_path(root, kCatalogFile, true));
  std::string bytes = TRY(serialize_voice_catalog(library));
  if (!read_before) {
    TRY(pub.write_file(path, bytes, true));
  } else {
    TRY(pub.write_file_if_unchanged(path, bytes, sha256_hex(*read_before)));
  }
  return {};
}

Result<bool> catalog_value_has_bindings(const json::Value& value) {
  // The null that read_stored leaves for unreadable text ends here, so a damaged file is an error
  // and not "no bindings".
  if (!value.is_object()) return fail(std::string(error_codes::kProjectFileDamaged));
  for (std::string_view key : {"roleBindings", "characterBindings"}) {
    const json::Value* v = value.get(key);
    // Only an absent member or an empty object counts as no bindings. A null, an array or a
    // binding to an unknown voice counts as some, since the value is not normalised.
    if (v != nullptr && !is_empty_object(*v)) return true;
  }
  return false;
}

Result<bool> voice_catalog_has_bindings(std::string_view root) {
  Stored stored = TRY(read_stored(root));
  if (!stored.bytes) return false;
  return catalog_value_has_bindings(stored.value);
}

// Replaces the two binding members in the raw value and leaves the rest alone, so records that
// normalisation would drop survive a clear. Without a file or without bindings nothing is staged.
Result<void> clear_voice_bindings(std::string_view root, publication::Publication& pub) {
  Stored stored = TRY(read_stored(root));
  if (!stored.bytes) return {};
  if (!TRY(catalog_value_has_bindings(stored.value))) return {};
  // The check above has refused anything but an object, so as_object() can be dereferenced.
  json::Object& object = *stored.value.as_object();
  for (std::string_view key : {"roleBindings", "characterBindings"}) {
    if (json::Value* v = object.find(key)) *v = json::Value::object();
    else object.insert(std::string(key), json::Value::object());
  }
  return write_voice_catalog(root, stored.bytes, stored.value, pub);
}

// run_plain_action has branches for exactly these two actions, so a name added here needs one
// there too.
const source::OperationRules kSourceRules{
    source::Operation::Voice,
    [](const source::SourceAction& a) { return source::rule::named(a, {"describe", "copy"}); }, source::rule::never,
    source::rule::never, source::rule::never, source::rule::never};

}  // namespace data::voice
