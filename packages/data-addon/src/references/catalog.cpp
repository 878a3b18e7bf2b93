// The catalog check (with its normalised copy), the field-by-field repair of a damaged
// catalog, and the loader: a repairable file is rewritten normalised and an unusable one
// removed, each only after its stored bytes are kept under the recovery folder.
#include "references/catalog.h"

#include <cmath>
#include <unordered_set>

#include "base/json_equal.h"
#include "base/text_order.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "formats/url.h"
#include "json/reader.h"
#include "json/writer.h"
#include "publication/publication.h"
#include "reference_files/work_metadata.h"

namespace data::catalog {
namespace {

namespace fs = std::filesystem;

// Decides whether parsed JSON is a usable chapter catalog and rebuilds it from its known keys, so
// that valid catalogs share one form. The small predicates that take a pointer treat null as a
// failed test, which lets the validators pass lookups straight in. validate_catalog checks each
// chapter through validate_chapter_entry; repair_catalog patches a copy and sends it through the
// same validators, so repaired data meets the same rules. load_normalized_catalog compares the
// normalised form with what was stored and from that chooses between returning, rewriting and
// removing the file.
constexpr double kMaxTime = 9007199254740991.0;
constexpr size_t kMaxChapters = 100000;

std::optional<double> number_of(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_f64();
}
// Both bounds are inclusive. 3.0 passes; 3.5 fails because its truncation is 3. NaN and infinity
// are refused first.
bool whole_in(const json::Value* v, double lo, double hi) {
  auto n = number_of(v);
  return n && std::isfinite(*n) && *n == std::trunc(*n) && *n >= lo && *n <= hi;
}
// The upper bound is 2^53 - 1. A double holds whole numbers up to there exactly, so reading a time
// through as_f64 loses nothing.
bool is_time(const json::Value* v) { return whole_in(v, 0, kMaxTime); }
// The value must already have passed whole_in, since the number is dereferenced unchecked. Casting
// a negative double to an unsigned type is undefined; fabs keeps the argument non-negative, and a
// stored -0.0 comes out as 0.
json::Value unsigned_of(const json::Value& v) { return json::Value(static_cast<uint64_t>(std::fabs(*v.as_f64()))); }
// Length is measured after trimming and in UTF-16 code units, so a character above U+FFFF counts
// as two. Padded text can pass; the Trim kind below removes the padding from the normalised copy.
bool short_text(const json::Value* v, size_t max) {
  if (v == nullptr || !v->as_string()) return false;
  std::string_view trimmed = text::trim(*v->as_string());
  return !trimmed.empty() && utf16_len(trimmed) <= max;
}
bool one_of(const json::Value* v, std::initializer_list<std::string_view> names) {
  if (v == nullptr || !v->as_string()) return false;
  for (std::string_view n : names)
    if (*v->as_string() == n) return true;
  return false;
}
// Upper-case digits fail, which leaves one accepted spelling per hash.
bool is_hex64(const json::Value* v) {
  if (v == nullptr || !v->as_string() || v->as_string()->size() != 64) return false;
  for (char c : *v->as_string())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
// Absent, or present and passing.
template <typename Test>
bool optional_ok(const json::Value& object, std::string_view key, Test test) {
  const json::Value* v = object.get(key);
  return v == nullptr || test(v);
}

struct KnownKey {
  std::string_view key;
  enum Kind { Copy, Trim, Unsigned } kind;
};
// Absent keys are skipped and keys not in the list are dropped. Nothing is tested here: Trim
// dereferences a string and Unsigned a number, so the caller must have checked those fields first.
json::Value copy_known_keys(const json::Value& object, std::initializer_list<KnownKey> keys) {
  json::Object out;
  for (const KnownKey& k : keys) {
    const json::Value* v = object.get(k.key);
    if (v == nullptr) continue;
    if (k.kind == KnownKey::Trim)
      out.insert(std::string(k.key), json::Value(std::string(text::trim(*v->as_string()))));
    else if (k.kind == KnownKey::Unsigned)
      out.insert(std::string(k.key), unsigned_of(*v));
    else
      out.insert(std::string(k.key), *v);
  }
  return json::Value(std::move(out));
}

constexpr auto T = KnownKey::Trim;
constexpr auto U = KnownKey::Unsigned;
constexpr auto C = KnownKey::Copy;

std::string_view without_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

// Expects a catalog returned by validate_catalog, because chapters and ids are dereferenced
// unchecked. That check accepts repeated ids; this one is what sends such a file to repair.
bool has_repeated_ids(const json::Value& catalog) {
  std::unordered_set<std::string> ids;
  for (const json::Value& chapter : *catalog.get("chapters")->as_array())
    if (!ids.insert(*chapter.get("id")->as_string()).second) return true;
  return false;
}

}  // namespace

bool is_valid_source_url(const json::Value* v) {
  if (v == nullptr || !v->as_string()) return false;
  std::string_view trimmed = text::trim(*v->as_string());
  return !trimmed.empty() && utf16_len(trimmed) <= 2000 && web_url::parse(trimmed).has_value();
}

// The three lookups together with the size test of 3 leave no room for further keys. The backend
// has to suit the method: ocr with built-in passes, ocr with http does not.
bool validate_read_source(const json::Value& value) {
  const json::Value* method = value.get("method");
  if (method == nullptr || !method->as_string()) return false;
  const json::Value* b = value.get("backend");
  std::string backend = b && b->as_string() ? *b->as_string() : "";
  const std::string& m = *method->as_string();
  bool pair = (m == "ax" && backend == "computer-use") || (m == "document" && backend == "http") ||
              (m == "dom" && (backend == "chrome-extension" || backend == "built-in" || backend == "http")) ||
              (m == "ocr" && (backend == "chrome-extension" || backend == "built-in"));
  if (!pair || !value.is_object() || value.as_object()->size() != 3) return false;
  const json::Value* warnings = value.get("warnings");
  if (warnings == nullptr || !warnings->is_array() || warnings->as_array()->size() > 1) return false;
  // For a method other than ocr the list must be empty; for ocr it may be empty or hold the one
  // known warning.
  if (m != "ocr" || warnings->as_array()->empty()) return warnings->as_array()->empty();
  const json::Value& w = warnings->as_array()->front();
  return w.as_string() && *w.as_string() == "ocr_text_may_contain_errors";
}

// Unlike in a chapter or catalog, an unknown key here fails the whole state. validate_catalog then
// treats the state as absent, so a bad record costs itself and not the catalog.
std::optional<json::Value> validate_cleaning_state(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  for (const auto& m : *value.as_object())
    if (m.key != "status" && m.key != "sourceHash" && m.key != "chapterHashes" && m.key != "updatedAt")
      return std::nullopt;
  if (!one_of(value.get("status"), {"cleaned"}) || !is_time(value.get("updatedAt")) ||
      !is_hex64(value.get("sourceHash")))
    return std::nullopt;
  const json::Value* hashes = value.get("chapterHashes");
  if (hashes == nullptr || !hashes->is_object() || hashes->as_object()->size() > kMaxChapters) return std::nullopt;
  for (const auto& m : *hashes->as_object()) {
    size_t units = utf16_len(m.key);
    if (units < 1 || units > 500 || !is_hex64(&m.value)) return std::nullopt;
  }
  return copy_known_keys(value, {{"status", C}, {"sourceHash", C}, {"chapterHashes", C}, {"updatedAt", U}});
}

// An optional field that is present but fails its test rejects the whole chapter. repair_catalog
// therefore removes such fields before it calls this.
std::optional<json::Value> validate_chapter_entry(const json::Value& e) {
  if (!e.is_object()) return std::nullopt;
  if (!short_text(e.get("id"), 200) || !whole_in(e.get("order"), 1, 100000) || !short_text(e.get("title"), 500) ||
      !is_valid_source_url(e.get("url")) || !one_of(e.get("status"), {"pending", "downloaded", "failed"}))
    return std::nullopt;
  const json::Value* kind = e.get("sourceKind");
  const json::Value* format = e.get("documentFormat");
  if (kind && !one_of(kind, {"document", "page"})) return std::nullopt;
  if (format && !one_of(format, {"txt", "pdf", "markdown", "epub"})) return std::nullopt;
  bool document = kind && *kind->as_string() == "document";
  // A format is required for a document and refused otherwise: "document" without a format fails,
  // "page" with "pdf" fails, and a chapter with neither key passes.
  if (document != (format != nullptr)) return std::nullopt;
  auto text500 = [](const json::Value* v) { return short_text(v, 500); };
  if (!optional_ok(e, "volumeTitle", text500) ||
      !optional_ok(e, "volumeOrder", [](const json::Value* v) { return whole_in(v, 1, 100000); }) ||
      !optional_ok(e, "fileName", text500) ||
      !optional_ok(e, "textUnitCount", [](const json::Value* v) { return whole_in(v, 0, 100000000); }) ||
      !optional_ok(e, "errorCode", [](const json::Value* v) { return short_text(v, 100); }) ||
      !optional_ok(e, "lastTriedAt", is_time) || !optional_ok(e, "downloadedAt", is_time) ||
      !optional_ok(e, "readSource", [](const json::Value* v) { return validate_read_source(*v); }))
    return std::nullopt;
  return copy_known_keys(e, {{"id", T},
                             {"order", U},
                             {"title", T},
                             {"url", T},
                             {"sourceKind", C},
                             {"documentFormat", C},
                             {"volumeTitle", T},
                             {"volumeOrder", U},
                             {"status", C},
                             {"fileName", T},
                             {"textUnitCount", U},
                             {"errorCode", T},
                             {"lastTriedAt", U},
                             {"downloadedAt", U},
                             {"readSource", C}});
}

// One bad chapter rejects the whole catalog. A result can still differ from the input through
// trimming or dropped keys, so a caller that needs to know whether the input was already
// normalised must compare the two.
std::optional<json::Value> validate_catalog(const json::Value& c) {
  if (!c.is_object()) return std::nullopt;
  if (!is_valid_source_url(c.get("sourceUrl")) || !is_time(c.get("createdAt")) || !is_time(c.get("updatedAt")) ||
      !optional_ok(c, "title", [](const json::Value* v) { return short_text(v, 500); }) ||
      !one_of(c.get("downloadMode"), {"local", "browser"}) ||
      !one_of(c.get("discoveryStatus"), {"generating", "complete", "failed"}) ||
      !optional_ok(c, "sourceTruncated", [](const json::Value* v) { return v->is_bool(); }) ||
      !optional_ok(c, "preparationPausedAt", is_time) || !optional_ok(c, "downloadEndedAt", is_time) ||
      !optional_ok(c, "downloadPlan", [](const json::Value* v) {
        return v->is_object() && one_of(v->get("mode"), {"local", "browser"}) && is_time(v->get("decidedAt"));
      }))
    return std::nullopt;
  const json::Value* chapters = c.get("chapters");
  if (chapters == nullptr || !chapters->is_array() || chapters->as_array()->size() > kMaxChapters)
    return std::nullopt;
  json::Array normalised_chapters;
  normalised_chapters.reserve(chapters->as_array()->size());
  for (const json::Value& chapter : *chapters->as_array()) {
    auto entry = validate_chapter_entry(chapter);
    if (!entry) return std::nullopt;
    normalised_chapters.push_back(std::move(*entry));
  }
  json::Object out;
  out.insert("sourceUrl", json::Value(std::string(text::trim(*c.get("sourceUrl")->as_string()))));
  out.insert("downloadMode", *c.get("downloadMode"));
  if (const json::Value* title = c.get("title")) out.insert("title", json::Value(std::string(text::trim(*title->as_string()))));
  if (const json::Value* plan = c.get("downloadPlan")) out.insert("downloadPlan", copy_known_keys(*plan, {{"mode", C}, {"decidedAt", U}}));
  out.insert("discoveryStatus", *c.get("discoveryStatus"));
  if (const json::Value* truncated = c.get("sourceTruncated")) out.insert("sourceTruncated", *truncated);
  // When the state fails, the key is missing from the result. The loader then sees a difference
  // from the stored value and rewrites the file.
  if (const json::Value* cleaning = c.get("cleaning"))
    if (auto state = validate_cleaning_state(*cleaning)) out.insert("cleaning", std::move(*state));
  for (std::string_view key : {"preparationPausedAt", "downloadEndedAt", "createdAt", "updatedAt"})
    if (const json::Value* t = c.get(key)) out.insert(std::string(key), unsigned_of(*t));
  out.insert("chapters", json::Value(std::move(normalised_chapters)));
  return json::Value(std::move(out));
}

// The argument must be an object, as it is dereferenced at once. Changes go to a copy while
// chapters are read from the argument, so pointers into the argument stay valid throughout.
std::optional<json::Value> repair_catalog(const json::Value& value) {
  json::Value copy = value;
  json::Object& c = *copy.as_object();
  // An unusable time becomes 0, which passes is_time. The new value is built before the insert
  // because t points into the object being changed.
  for (std::string_view key : {"createdAt", "updatedAt"}) {
    const json::Value* t = c.find(key);
    json::Value fixed = is_time(t) ? unsigned_of(*t) : json::Value(uint64_t{0});
    c.insert(std::string(key), std::move(fixed));
  }
  // Required fields get a default, while the optional ones below are removed: the final check
  // rejects a missing required field but accepts a missing optional one.
  if (!one_of(c.find("downloadMode"), {"local", "browser"})) c.insert("downloadMode", json::Value("local"));
  if (!one_of(c.find("discoveryStatus"), {"generating", "complete", "failed"}))
    c.insert("discoveryStatus", json::Value("failed"));
  auto drop_unless = [&](std::string_view key, auto test) {
    if (const json::Value* v = c.find(key); v && !test(v)) c.shift_remove(key);
  };
  drop_unless("title", [](const json::Value* v) { return short_text(v, 500); });
  drop_unless("preparationPausedAt", is_time);
  drop_unless("downloadEndedAt", is_time);
  drop_unless("sourceTruncated", [](const json::Value* v) { return v->is_bool(); });
  drop_unless("downloadPlan", [](const json::Value* v) {
    return v->is_object() && one_of(v->get("mode"), {"local", "browser"}) && is_time(v->get("decidedAt"));
  });

  // Counts the chapters that could not be kept, plus one when the chapter list itself is unusable.
  size_t losses = 0;
  json::Array retained;
  std::unordered_set<std::string> ids;
  const json::Value* chapters = value.get("chapters");
  if (chapters == nullptr || !chapters->is_array()) ++losses;
  size_t k = 0;
  static const json::Array kNone;
  const json::Array& elements = chapters && chapters->is_array() ? *chapters->as_array() : kNone;
  for (const json::Value& element : elements) {
    // Lost chapters are counted too: if the first is dropped, the second still gets order 2 when
    // its own order is unusable.
    ++k;
    const json::Value* id = element.is_object() ? element.get("id") : nullptr;
    // Id and address have no substitute, so a chapter without a usable one of either is lost.
    if (!id || !id->as_string() || !short_text(id, 200) || !is_valid_source_url(element.get("url"))) {
      ++losses;
      continue;
    }
    json::Value fixed = element;
    json::Object& e = *fixed.as_object();
    if (!whole_in(e.find("order"), 1, 100000))
      e.insert("order", json::Value(static_cast<uint64_t>(std::min(k, kMaxChapters))));
    // An id has at most 200 units after trimming, so it fits the 500 allowed for a title. The
    // pointer refers to element, not to the copy being changed.
    if (!short_text(e.find("title"), 500)) e.insert("title", *id);
    if (!one_of(e.find("status"), {"pending", "downloaded", "failed"})) e.insert("status", json::Value("pending"));
    auto drop = [&](std::string_view key, auto test) {
      if (const json::Value* v = e.find(key); v && !test(v)) e.shift_remove(key);
    };
    drop("volumeTitle", [](const json::Value* v) { return short_text(v, 500); });
    drop("fileName", [](const json::Value* v) { return short_text(v, 500); });
    drop("errorCode", [](const json::Value* v) { return short_text(v, 100); });
    drop("volumeOrder", [](const json::Value* v) { return whole_in(v, 1, 100000); });
    drop("textUnitCount", [](const json::Value* v) { return whole_in(v, 0, 100000000); });
    drop("lastTriedAt", is_time);
    drop("downloadedAt", is_time);
    drop("readSource", [](const json::Value* v) { return validate_read_source(*v); });
    // sourceKind and documentFormat are not patched above, so a bad pairing shows up here and
    // costs the chapter.
    auto normalised = validate_chapter_entry(fixed);
    if (!normalised) {
      ++losses;
      continue;
    }
    std::string trimmed_id = *normalised->get("id")->as_string();
    // Ids are compared after trimming: of "a" and "a " the first is kept and the second counts as
    // a loss.
    if (retained.size() >= kMaxChapters || !ids.insert(trimmed_id).second) {
      ++losses;
      continue;
    }
    retained.push_back(std::move(*normalised));
  }
  c.insert("chapters", json::Value(std::move(retained)));
  // With chapters missing, the catalog must not go on claiming to be complete.
  if (losses > 0) {
    c.insert("discoveryStatus", json::Value("failed"));
    c.insert("sourceTruncated", json::Value(true));
  }
  return validate_catalog(copy);
}

// The returned bytes equal the file's content after the call, also after a rewrite.
// stage_catalog_write relies on this when it hashes them for its conditional write.
Result<std::optional<LoadedCatalog>> load_normalized_catalog(const std::string& project_root, const fs::path& file) {
  using Out = std::optional<LoadedCatalog>;
  auto read = TRY(file_write::read_file_limited(file.string(), reference_list::kReferenceFileLimit));
  if (!read) return Out();
  std::string& bytes = read->bytes;
  bool bom = bytes.starts_with("\xEF\xBB\xBF");
  json::Value parsed;
  if (auto value = json::parse(without_bom(bytes))) parsed = std::move(*value);

  std::optional<json::Value> catalog;
  // The stored form is accepted when normalising changes nothing and no id repeats. A catalog that
  // passes validation but differs goes through repair as well, which brings it to the normalised
  // form.
  if (auto normalised = validate_catalog(parsed);
      normalised && json_equal(*normalised, parsed) && !has_repeated_ids(*normalised))
    catalog = std::move(normalised);
  else if (parsed.is_object() && is_valid_source_url(parsed.get("sourceUrl")))
    catalog = repair_catalog(parsed);
  if (!catalog) {
    // If the copy cannot be kept, TRY returns before the removal and the stored file stays in
    // place.
    TRY(reference_list::keep_reference_file_aside(project_root, file, bytes, "remove_reference_catalog"));
    TRY(reference_list::remove_metadata_file(project_root, file, bytes));
    return Out();
  }
  // The parsed value does not show a leading byte order mark, so it is tested separately and
  // forces a rewrite even when the JSON itself is already normalised.
  if (!bom && json_equal(*catalog, parsed)) return Out(LoadedCatalog{std::move(bytes), std::move(*catalog)});
  std::string text;
  json::write_pretty(*catalog, text);
  text += '\n';
  TRY(reference_list::keep_reference_file_aside(project_root, file, bytes, "repair_reference_catalog"));
  TRY(publication::publish_project_file(project_root, file, bytes, text));
  return Out(LoadedCatalog{std::move(text), std::move(*catalog)});
}

// Uses the full loader, so a call meant for reading can also rewrite or remove the file. An empty
// result means there is no usable catalog; failures come back as errors.
Result<std::optional<json::Value>> load_catalog_for_work(const std::string& project_root,
                                                         std::string_view folder_name) {
  std::string path = TRY(resolve_project_relative_path(
      project_root, "references/" + std::string(folder_name) + "/" + std::string(kCatalogFileName), true));
  auto loaded = TRY(load_normalized_catalog(project_root, path));
  if (!loaded) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(loaded->catalog));
}

}  // namespace data::catalog
