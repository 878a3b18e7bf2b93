// The repairing read of a work's ".reference-work.json", and keep_reference_file_aside, the
// references' way to the one byte-exact copy under the recovery folder before a repair: a
// differing file is rewritten canonically, an unusable one removed, each after its copy.
#include "reference_files/work_metadata.h"

#include <cmath>
#include <cstdlib>

#include "base/data_error.h"
#include "base/ids.h"
#include "base/json_equal.h"
#include "base/project_files.h"
#include "base/shared_read_mode.h"
#include "base/text_order.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "formats/text.h"
#include "formats/url.h"
#include "json/reader.h"
#include "publication/publication.h"
#include "store/database_recovery.h"
#include "base/utf8.h"

namespace data::reference_list {
namespace {

namespace fs = std::filesystem;

// 2^53 - 1, the top of the range in which a double holds every whole number exactly, so a time
// that passes this limit converts to an integer without loss.
constexpr double kMaxTime = 9007199254740991.0;
constexpr std::string_view kRecoveryFolder = project_files::kReferencesRecoveryFolder;

// Strips one leading UTF-8 byte order mark. Only the first parse of the metadata goes through
// here; the later comparison parses the raw bytes.
std::string_view without_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

Result<std::string> canonical_root(const std::string& project_root) {
  // With a null buffer realpath allocates the result, which must be freed here once copied. It
  // fails when the path does not exist.
  char* real = ::realpath(project_root.c_str(), nullptr);
  if (!real) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  std::string out(real);
  std::free(real);
  return out;
}

// A short text: non-empty once trimmed, at most `max` UTF-16 units before trimming.
std::optional<std::string> usable_text(std::string_view text, size_t max) {
  if (!utf8::is_valid(text)) return std::nullopt;
  std::string_view trimmed = text::trim(text);
  // The limit counts surrounding spaces: with `max` 300, a title of 300 units plus one trailing
  // space is 301 and is refused, although its trimmed form would fit.
  if (trimmed.empty() || utf16_len(text) > max) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Result<void> keep_reference_file_aside(const std::string& project_root, const fs::path& file, std::string_view bytes,
                                       std::string_view action) {
  if (shared_read_mode()) return fail(std::string(file_write::kSharedReadWriteRefused));
  std::string root = TRY(canonical_root(project_root));
  // A purely textual comparison with the resolved root. A file path spelled through a link gives
  // something like "../../link/x", and a relative one gives an empty path; both fall back to the
  // bare file name.
  fs::path relative = fs::path(file).lexically_relative(root);
  if (relative.empty() || relative.native().starts_with("..")) relative = file.filename();
  // The extension is passed on separately, so ".reference-work.json" becomes the stem
  // "reference-work".
  std::string stem = file.filename().string();
  while (!stem.empty() && stem.front() == '.') stem.erase(stem.begin());
  if (stem.ends_with(".json")) stem.resize(stem.size() - 5);
  TRY(database::keep_copy_before_repair(project_root, relative.generic_string(), kRecoveryFolder, stem, "json", bytes,
                                        action));
  return {};
}

Result<void> remove_metadata_file(const std::string& project_root, const fs::path& file, std::string_view expected) {
  std::string name = file.filename().string();
  if (size_t dot = name.rfind('.'); dot != std::string::npos) {
    std::string_view ext = std::string_view(name).substr(dot + 1);
    // Setting bit 0x20 folds ASCII capitals to lower case, so "a.MD" and "a.Md" are refused like
    // "a.md".
    if (ext.size() == 2 && (ext[0] | 0x20) == 'm' && (ext[1] | 0x20) == 'd')
      return fail(std::string(error_codes::kInvalidOperation));
  }
  std::string root = TRY(canonical_root(project_root));
  auto pub = TRY(publication::Publication::open(root));
  // Taken before the move, so that a failed move can be rolled back to the untouched state.
  auto opening = pub.opening_savepoint();
  auto moved = pub.move_aside(file, sha256_hex(expected), false);
  if (moved) {
    // The commit consumes `pub`, so its failure is returned directly; the rollback below serves
    // only a failed move.
    auto committed = publication::Publication::commit_without_database(std::move(pub));
    if (committed) return {};
    return fail(std::move(committed).error());
  }
  (void)pub.rollback_to(opening);
  (void)pub.discard();
  // The results of the cleanup are dropped so that the caller sees why the move failed.
  return fail(std::move(moved).error());
}

// Builds a normalised value field by field, then rewrites the file only if its stored value
// differs. Without a usable id the file is removed and the read fails; other bad fields get a
// default or are dropped.
Result<json::Value> read_work_metadata(const std::string& project_root, const fs::path& work_folder) {
  fs::path file = work_folder / kMetadataFileName;
  auto read = TRY(file_write::read_file_limited(file.string(), kReferenceFileLimit));
  // A missing file gives the same error as an unusable one, but there is nothing to copy or
  // remove.
  if (!read) return fail(std::string(kMetadataInvalid));
  const std::string& bytes = read->bytes;
  json::Value parsed;
  if (auto value = json::parse(without_bom(bytes))) parsed = std::move(*value);

  const json::Value* id_member = parsed.is_object() ? parsed.get("id") : nullptr;
  std::optional<std::array<uint8_t, 16>> id;
  if (id_member && id_member->as_string()) id = parse_uuid(*id_member->as_string());
  // Unparsable text, a non-object and a missing or malformed id all end here. Past this point
  // `parsed` is known to be an object, so the lookups below need no check.
  if (!id) {
    // The copy must succeed first: if it fails, the read returns and the file stays in place.
    TRY(keep_reference_file_aside(project_root, file, bytes, "remove_reference_work_metadata"));
    TRY(remove_metadata_file(project_root, file, bytes));
    return fail(std::string(kMetadataInvalid));
  }
  std::string canonical_id = uuid_text(*id);

  std::optional<std::string> title;
  // The title falls back from the stored text to the folder name and then to the id, so it is
  // never empty.
  if (const json::Value* t = parsed.get("title"); t && t->as_string()) title = usable_text(*t->as_string(), 300);
  if (!title) title = usable_text(work_folder.filename().string(), 300);
  if (!title) title = canonical_id;

  uint64_t created_at = 0;
  if (const json::Value* c = parsed.get("createdAt"); c && c->is_number()) {
    double v = *c->as_f64();
    // Checked before the cast, because converting a negative or too large double to an unsigned
    // integer is undefined. A value such as -1 or 12.5 leaves the time at 0.
    if (std::isfinite(v) && v >= 0 && v == std::trunc(v) && v <= kMaxTime) created_at = static_cast<uint64_t>(v);
  }

  json::Value order(uint64_t{0});
  if (const json::Value* o = parsed.get("order"); o && o->is_number()) {
    double v = *o->as_f64();
    // The stored value itself is kept rather than the double, and fractions are allowed: an order
    // of 1.5 stays 1.5.
    if (std::isfinite(v) && v >= 0) order = *o;
  }

  std::optional<std::string> source_url;
  if (const json::Value* u = parsed.get("sourceUrl"); u && u->as_string()) {
    if (auto text = usable_text(*u->as_string(), 2000); text && web_url::parse(*text)) source_url = std::move(text);
  }

  // Only these members are carried over; anything else in the stored object is left out.
  json::Object out;
  out.insert("id", json::Value(canonical_id));
  out.insert("title", json::Value(std::move(*title)));
  out.insert("createdAt", json::Value(created_at));
  out.insert("order", std::move(order));
  if (source_url) out.insert("sourceUrl", json::Value(std::move(*source_url)));
  json::Value normalised(std::move(out));

  // The stored bytes are kept aside only when the write below will replace them.
  auto stored = json::parse(bytes);
  // Values are compared, not bytes, so different whitespace alone causes no rewrite, while a
  // stored title " Storm " does because it was trimmed to "Storm".
  if (!stored || !json_equal(*stored, normalised)) {
    TRY(keep_reference_file_aside(project_root, file, bytes, "repair_reference_work_metadata"));
    TRY(publication::write_json_file_if_changed(project_root, file, bytes, normalised));
  }
  return normalised;
}

// Returns the stored string as it is, without the trimming and URL check of the normalising read;
// a non-object or a non-string member gives none.
std::optional<std::string> source_url_of(const json::Value& value) {
  const json::Value* u = value.is_object() ? value.get("sourceUrl") : nullptr;
  if (u == nullptr || !u->as_string()) return std::nullopt;
  return *u->as_string();
}

}  // namespace data::reference_list
