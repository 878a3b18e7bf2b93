// The records beside a work's chapters that name chapter files or carry hashes of their text
// (the catalog or usage record with its cleaning receipt, the profile and identity run states),
// kept in step with the chapters inside the mutation's publication.
#include <filesystem>
#include <map>

#include "base/clock.h"
#include "base/data_error.h"
#include "base/project_files.h"
#include "base/text_order.h"
#include "file_mutation/document_read.h"
#include "publication/publication.h"
#include "reference_mutation/mutation.h"
#include "reference_files/work_files.h"
#include "references/catalog.h"
#include "reference_run/run_state.h"
#include "references/reference_list.h"
#include "references/reference_profile.h"
#include "reference_files/work_metadata.h"
#include "references/reference_works.h"

namespace data::reference_mutation {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsageFileName = project_files::kReferenceUsageName;

// The record that carries the chapters: the catalog when there is one, else the usage record
// (an empty object when that file is missing too).
struct ChapterRecord {
  json::Value record = json::Value::object();
  fs::path path;
  bool is_catalog = false;
  bool exists = false;
};

// None when the work's catalog exists but fails the check (the warning is added then).
Result<std::optional<ChapterRecord>> load_chapter_record(const fs::path& folder, std::vector<std::string>& warnings) {
  ChapterRecord out;
  fs::path catalog_path = folder / std::string(catalog::kCatalogFileName);
  std::optional<json::Value> catalog = TRY(read_optional_json_file(catalog_path.string()));
  if (catalog) {
    // A catalog that fails the check is not replaced by the usage record: the callers get no
    // record, leave the files alone and still report success with the warning.
    if (!catalog::validate_catalog(*catalog)) {
      warnings.push_back("reference_catalog_invalid");
      return std::optional<ChapterRecord>();
    }
    out.record = std::move(*catalog);
    out.path = catalog_path;
    out.is_catalog = true;
    out.exists = true;
    return std::optional<ChapterRecord>(std::move(out));
  }
  out.path = folder / std::string(kUsageFileName);
  // A usage file that holds something other than an object is treated like a missing one. The
  // record then stays an empty object, which has neither chapters nor hashes, so the callers find
  // nothing to change and never write it out.
  if (std::optional<json::Value> usage = TRY(read_optional_json_file(out.path.string())); usage && usage->is_object()) {
    out.record = std::move(*usage);
    out.exists = true;
  }
  return std::optional<ChapterRecord>(std::move(out));
}

// The "chapterHashes" object of the record's cleaning receipt, or none.
json::Object* chapter_hashes(ChapterRecord& record) {
  json::Object* o = record.record.as_object();
  if (o == nullptr) return nullptr;
  // The receipt's key depends on the shape of the record: "cleaning" beside a "chapters" field,
  // "localCleaningReceipt" without one.
  json::Value* receipt = o->find(o->find("chapters") ? "cleaning" : "localCleaningReceipt");
  json::Value* hashes = receipt ? receipt->as_object() ? receipt->as_object()->find("chapterHashes") : nullptr : nullptr;
  return hashes ? hashes->as_object() : nullptr;
}

Result<void> write_back(ChapterRecord& record, publication::Publication& pub) {
  // Only a catalog gets a new "updatedAt"; a usage record is written without one.
  if (record.is_catalog) record.record.as_object()->insert("updatedAt", json::Value(now_unix_ms()));
  return publish_json_file(pub, record.path, record.record);
}

// Hash keys are chapter names without the work's prefix. A name for which strip_work_prefix
// returns nothing is used unchanged.
std::string key_of(std::string_view source_work_id, std::string_view name) {
  std::optional<std::string> stripped = strip_work_prefix(source_work_id, name);
  return stripped ? *stripped : std::string(name);
}

// True only while the text is still the one the receipt was made for. The key is part of the hash,
// so the same text stored under another name does not match.
bool hash_matches(const json::Object& hashes, const std::string& key, std::string_view text) {
  const json::Value* stored = hashes.find(key);
  return stored && stored->as_string() && *stored->as_string() == cleaning_chapter_hash(key, text);
}

// Every text of the array found in the map replaced by its new name; whether any was.
bool rename_texts(json::Value* array, const std::map<std::string, std::string>& renames) {
  json::Array* items = array ? array->as_array() : nullptr;
  if (items == nullptr) return false;
  bool changed = false;
  for (json::Value& item : *items) {
    const std::string* text = item.as_string();
    if (text == nullptr) continue;
    if (auto to = renames.find(*text); to != renames.end()) {
      item = json::Value(to->second);
      changed = true;
    }
  }
  return changed;
}

std::string error_text(const DataError& error) {
  return error.message ? error.error_code + ":" + *error.message : error.error_code;
}

}  // namespace

// Hashes the name and the text together, each preceded by a zero byte. Without the separator, name
// "ab" with text "c" would hash like name "a" with text "bc". Receipts store these values, so any
// change to the layout makes the existing entries stop matching.
std::string cleaning_chapter_hash(std::string_view name, std::string_view text) {
  std::string material;
  material.reserve(name.size() + text.size() + 2);
  // Appended as a character, since append("\0") would add nothing: a C string ends at its first
  // zero byte.
  material.push_back('\0');
  material.append(name);
  material.push_back('\0');
  material.append(text);
  return sha256_hex(material);
}

// Expects the moved files to be in place under their new names already. Chapter entries and run
// states are renamed through one map and do not depend on the order of moves, but the chapter
// hashes are handled move by move and do.
Result<void> update_side_records_for_moves(const std::string& root, const std::string& source_work_id,
                                           const std::vector<ChapterMove>& moves, const TextMap* texts,
                                           publication::Publication& pub, std::vector<std::string>& warnings) {
  fs::path folder = TRY(reference_work::require_work(root, source_work_id));
  std::optional<ChapterRecord> loaded = TRY(load_chapter_record(folder, warnings));
  if (!loaded) return {};
  ChapterRecord& record = *loaded;

  std::map<std::string, std::string> renames;
  for (const ChapterMove& move : moves)
    if (move.from != move.to) renames.insert_or_assign(move.from, move.to);

  bool changed = false;
  if (json::Object* o = record.record.as_object()) {
    if (json::Value* chapters = o->find("chapters"); chapters && chapters->as_array()) {
      for (json::Value& entry : *chapters->as_array()) {
        json::Object* fields = entry.as_object();
        json::Value* file = fields ? fields->find("fileName") : nullptr;
        if (file == nullptr || !file->as_string()) continue;
        // Each entry is looked up once by its old name, so it is renamed at most once even when
        // its new name is the old name of another chapter.
        if (auto to = renames.find(*file->as_string()); to != renames.end()) {
          *file = json::Value(to->second);
          changed = true;
        }
      }
    }
  }
  if (json::Object* hashes = chapter_hashes(record)) {
    // A move whose target is another move's source must come after that other move. With 6 to 7
    // first and then 5 to 6, both hashes carry over. The other way round, the hash of 5 would
    // overwrite the entry of 6, which then no longer matches its own text, and 7 would get none.
    for (const ChapterMove& move : moves) {
      std::string from = key_of(source_work_id, move.from);
      std::string to = key_of(source_work_id, move.to);
      std::string path = TRY(reference_work::reference_file_path(root, move.to));
      auto file = TRY(file_mutation::read_document_file(path));
      // Without a file at the new name there is no text to check the hash against, so the move is
      // skipped.
      if (!file) continue;
      std::string_view text = file->text;
      // A text given under the old name takes the place of the file's content, both for checking
      // the old hash and for computing the new one.
      if (texts) {
        for (const auto& [name, given] : *texts)
          if (name == move.from) text = given;
      }
      // Only a hash that still fits the text is carried over; otherwise the rename would present a
      // changed chapter as cleaned. This also holds for the first part of a split, whose file now
      // contains just a piece of the original text.
      if (!hash_matches(*hashes, from, text)) continue;
      hashes->shift_remove(from);
      // The hash has to be computed anew even for an unchanged text, because the name is part of
      // it.
      hashes->insert(to, json::Value(cleaning_chapter_hash(to, text)));
      changed = true;
    }
  }
  // One write for all changes, and none when nothing changed, so a catalog's "updatedAt" does not
  // move without cause.
  if (changed) TRY(write_back(record, pub));

  // The profile run: the file names of its run.
  fs::path profile_path = folder / std::string(reference_profile::kRunStateFileName);
  // A read error here fails the mutation, unlike one in the identity state below. A missing file
  // has no bytes and is skipped.
  JsonObjectFile profile = TRY(read_json_object_file(profile_path.string()));
  if (profile.bytes) {
    json::Value state = reference_profile::read_compose(profile.object);
    json::Value* run = state.as_object()->find("run");
    json::Object* run_fields = run ? run->as_object() : nullptr;
    if (run_fields && rename_texts(run_fields->find("fileNames"), renames)) {
      std::string bytes = TRY(reference_profile::compact_json_line_or_invalid(state));
      // The hash is that of the bytes read above, which ties the write to the version the new
      // state was derived from.
      TRY(pub.write_file_if_unchanged(profile_path, bytes, sha256_hex(*profile.bytes)));
    }
  }

  // The identity run: a record that cannot be read or fails its check is only reported.
  fs::path identity_path = folder / std::string(reference_run::kRunStateFileName);
  auto identity = read_optional_json_file(identity_path.string());
  // The outer result carries a read error and the inner optional a missing file: an error becomes
  // a warning, while a missing file is passed over silently.
  if (!identity) {
    warnings.push_back(error_text(identity.error()));
  } else if (*identity) {
    json::Value& state = **identity;
    if (!reference_run::validate_run_state(state, source_work_id)) {
      warnings.push_back("reference_run_state_invalid");
    } else if (rename_texts(state.as_object()->find("selectedChapterIds"), renames)) {
      TRY(publish_json_file(pub, identity_path, state));
    }
  }
  return {};
}

// Records the hash of a newly written text so that the chapter still counts as cleaned. With
// previous, this happens only if the old name and text matched the receipt; without it, the hash
// is added unconditionally. A record without a "chapterHashes" object is left alone, so no receipt
// is ever created here.
Result<void> carry_cleaning_hash(const std::string& root, const std::string& source_work_id,
                                 const std::string& new_name, std::string_view new_text,
                                 const std::optional<std::pair<std::string, std::string>>& previous,
                                 publication::Publication& pub, std::vector<std::string>& warnings) {
  fs::path folder = TRY(reference_work::require_work(root, source_work_id));
  std::optional<ChapterRecord> loaded = TRY(load_chapter_record(folder, warnings));
  if (!loaded) return {};
  json::Object* hashes = chapter_hashes(*loaded);
  if (hashes == nullptr) return {};
  if (previous && !hash_matches(*hashes, key_of(source_work_id, previous->first), previous->second)) return {};
  std::string key = key_of(source_work_id, new_name);
  // Adds or overwrites the entry under the new name; an entry under a different previous name is
  // not removed.
  hashes->insert(key, json::Value(cleaning_chapter_hash(key, new_text)));
  return write_back(*loaded, pub);
}

// Describes one chapter from its name, the given text and the file time of path. The caller has to
// pass text and path that belong to the same file, since the text is not read again here.
Result<json::Value> chapter_document_json(const std::string& root, const std::string& source_work_id,
                                          const std::string& file_name, std::string_view text,
                                          const std::string& path, bool with_content_hash) {
  fs::path folder = TRY(reference_work::require_work(root, source_work_id));
  json::Value metadata = TRY(reference_list::read_work_metadata(root, folder));
  const json::Value* id = metadata.get("id");
  // A folder whose metadata names another work is refused, so a chapter is never reported under
  // the wrong work's title.
  if (!id || !id->as_string() || *id->as_string() != source_work_id)
    return fail(std::string(reference_list::kMetadataInvalid));
  auto mtime = reference_list::file_mtime_ms(path);
  if (!mtime) return fail(DataError::rewrap(error_codes::kIoFailed, std::move(mtime).error()));

  json::Object o;
  o.insert("fileName", json::Value(file_name));
  o.insert("title", json::Value(references::title_from_file_name(file_name)));
  // Despite the field's name, this is the length of the text in UTF-16 units and not a count of
  // words.
  o.insert("wordCount", json::Value(static_cast<uint64_t>(utf16_len(text))));
  o.insert("updatedAt", json::Value(*mtime));
  size_t slash = file_name.rfind('/');
  std::optional<std::string> volume_path;
  // The volume path is everything before the last slash: "w/part/3.md" gives "w/part". A name
  // without a slash gives null here and in "sourceWorkVolumePath".
  if (slash != std::string::npos) volume_path = file_name.substr(0, slash);
  o.insert("volumePath", volume_path ? json::Value(*volume_path) : json::Value());
  o.insert("sourceWorkId", json::Value(source_work_id));
  const json::Value* title = metadata.get("title");
  o.insert("sourceWorkTitle", title && title->as_string() ? *title : json::Value());
  std::optional<std::string> inner = volume_path ? strip_work_prefix(source_work_id, *volume_path) : std::nullopt;
  o.insert("sourceWorkVolumePath", inner ? json::Value(*inner) : json::Value());
  // Hashes the text alone, unlike cleaning_chapter_hash, so the two values cannot be compared with
  // each other.
  if (with_content_hash) o.insert("contentHash", json::Value(sha256_hex(text)));
  return json::Value(std::move(o));
}

}  // namespace data::reference_mutation
