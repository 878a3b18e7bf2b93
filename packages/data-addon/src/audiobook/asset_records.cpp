// Asset records, their loader, the audio file scan and the inventory. The loader never fails on
// damaged content: invalid, duplicate and orphaned records are dropped and an unreadable
// document reads as holding none; whenever the cleaned list differs from what is stored, the
// original bytes are kept under the recovery folder before the file is rewritten, so a record
// dropped because its folder was moved away for a moment can still be recovered.
#include "audiobook/asset_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "audiobook/script_store.h"
#include "audiobook/script_text.h"
#include "audiobook/voice_catalog.h"
#include "base/clock.h"
#include "base/data_error.h"
#include "base/json_equal.h"
#include "base/project_files.h"
#include "base/shared_names.h"
#include "base/shared_read_mode.h"
#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "json/writer.h"
#include "publication/publication_recovery.h"
#include "store/database_recovery.h"

namespace data::audio_asset {
namespace {

constexpr std::string_view kFormats[] = {"flac", "mp3", "m4a", "wav", "pcm", "aac", "ogg"};
constexpr std::string_view kSourceChanged = "project_source_changed";
constexpr std::string_view kRepairAuditAction = "repair_audiobook_file";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr double kMaxSafeInteger = 9007199254740991.0;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view file_name_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view stem_of(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string format_of(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : ascii_lower(name.substr(dot + 1));
}

bool finite_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return false;
  std::optional<double> d = v->as_f64();
  return d && std::isfinite(*d);
}

bool null_or_finite(const json::Value* v) { return v != nullptr && (v->is_null() || finite_number(v)); }

const std::string* string_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.get(key);
  return v != nullptr ? v->as_string() : nullptr;
}

constexpr std::string_view kNullableTexts[] = {"scriptDocId", "scriptBlockId", "character", "voiceCatalogId",
                                               "voiceName",   "textExcerpt",   "textHash",  "groupId"};
constexpr std::string_view kNullableNumbers[] = {"speed", "durationMs", "usageCharacters", "segmentIndex",
                                                 "segmentCount"};

double birth_of(const std::string& path, bool& known) {
  struct statx sx {};
  known = false;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return 0;
  if ((sx.stx_mask & STATX_BTIME) == 0 || sx.stx_btime.tv_sec < 0) return 0;
  known = true;
  return static_cast<double>(sx.stx_btime.tv_sec) * 1000.0 + static_cast<double>(sx.stx_btime.tv_nsec / 1000000);
}

Result<std::string> canonical_root(std::string_view root) { return canonical_project_root(root); }

// The size of a recorded file: from the scan when it holds the path, otherwise from the file
// itself; none when the file is missing.
Result<std::optional<uint64_t>> recorded_size(std::string_view root, const std::string& relative,
                                              const AudioFileMap* files, std::string* absolute) {
  if (files != nullptr) {
    if (auto found = files->find(relative); found != files->end()) {
      if (absolute != nullptr) *absolute = found->second.absolute_path;
      return std::optional<uint64_t>(found->second.size);
    }
  }
  std::string path = TRY(resolve_project_relative_path(root, relative, true));
  auto fd = TRY(file_write::open_regular_file(path));
  if (!fd) return std::optional<uint64_t>();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  if (absolute != nullptr) *absolute = path;
  return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}

json::Value records_document(const std::vector<AssetRecord>& records) {
  json::Array items(records.begin(), records.end());
  json::Object o;
  o.insert("items", json::Value(std::move(items)));
  return json::Value(std::move(o));
}

bool whole_time(const json::Value* v) {
  if (!finite_number(v)) return false;
  double d = *v->as_f64();
  return d >= 0 && d == std::trunc(d) && d <= kMaxSafeInteger;
}

// Total order of IEEE 754 for the listing sort (finite values in practice).
bool created_before(const AssetRecord& a, const AssetRecord& b) {
  const json::Value* x = a.get("createdAt");
  const json::Value* y = b.get("createdAt");
  double dx = x && x->as_f64() ? *x->as_f64() : 0;
  double dy = y && y->as_f64() ? *y->as_f64() : 0;
  return dx < dy;
}

}  // namespace

// ---- rules ----

bool is_audio_format(std::string_view text) {
  return std::find(std::begin(kFormats), std::end(kFormats), text) != std::end(kFormats);
}

bool is_asset_path(std::string_view path) {
  if (path.size() <= 10 || !path.starts_with("audiobooks/")) return false;
  constexpr std::string_view kVoices = project_files::kVoicesFolder;
  if (path.starts_with(kVoices) && path.substr(kVoices.size()).starts_with('/')) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  return is_audio_format(ascii_lower(path.substr(dot + 1)));
}

bool is_valid_loudness(const json::Value& value) {
  if (!value.is_object()) return false;
  if (!null_or_finite(value.get("integratedLufs")) || !null_or_finite(value.get("truePeakDbtp"))) return false;
  const std::string* target = string_member(value, "target");
  return target != nullptr && (*target == "none" || *target == "drama" || *target == "podcast");
}

bool is_valid_source(const json::Value& value) {
  if (!value.is_object()) return false;
  const std::string* page = string_member(value, "pageUrl");
  const std::string* resource = string_member(value, "resourceUrl");
  const std::string* title = string_member(value, "title");
  if (page == nullptr || resource == nullptr || title == nullptr) return false;
  if (audio::utf16_length(*page) > 8000 || audio::utf16_length(*resource) > 8000 || audio::utf16_length(*title) > 2000)
    return false;
  const json::Value* collected = value.get("collectedAt");
  return collected != nullptr && collected->is_integer() && collected->as_u64().has_value();
}

std::optional<json::Value> normalize_cue(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto library_id = voice::valid_uuid_text(value.get("libraryId"));
  const std::string* kind = string_member(value, "kind");
  const json::Value* loopable = value.get("loopable");
  if (!library_id || kind == nullptr || (*kind != "music" && *kind != "sfx") || loopable == nullptr ||
      !loopable->is_bool())
    return std::nullopt;
  json::Object out;
  out.insert("libraryId", json::Value(*library_id));
  out.insert("kind", json::Value(*kind));
  out.insert("loopable", *loopable);
  if (const json::Value* credit = value.get("credit")) {
    if (!credit->is_object()) return std::nullopt;
    auto title = voice::bounded_text(credit->get("title"), 1, 160, true);
    const json::Value* author = credit->get("author");
    auto license = voice::bounded_text(credit->get("license"), 1, 200, true);
    const json::Value* license_url = credit->get("licenseUrl");
    auto page_url = voice::valid_web_url(credit->get("pageUrl"));
    if (!title || author == nullptr || !license || license_url == nullptr || !page_url) return std::nullopt;
    json::Object c;
    c.insert("title", json::Value(*title));
    if (author->is_null()) {
      c.insert("author", json::Value());
    } else {
      auto text = voice::bounded_text(author, 1, 200, true);
      if (!text) return std::nullopt;
      c.insert("author", json::Value(*text));
    }
    c.insert("license", json::Value(*license));
    if (license_url->is_null()) {
      c.insert("licenseUrl", json::Value());
    } else {
      auto url = voice::valid_web_url(license_url);
      if (!url) return std::nullopt;
      c.insert("licenseUrl", json::Value(*url));
    }
    c.insert("pageUrl", json::Value(*page_url));
    out.insert("credit", json::Value(std::move(c)));
  }
  return json::Value(std::move(out));
}

std::optional<AssetRecord> normalize_record(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  json::Object out;
  for (std::string_view key : {"id", "title", "relativePath", "fileName", "format"}) {
    const json::Value* v = value.get(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    out.insert(std::string(key), *v);
  }
  if (!is_asset_path(*value.get("relativePath")->as_string()) || !is_audio_format(*value.get("format")->as_string()))
    return std::nullopt;
  for (std::string_view key : {"sizeBytes", "createdAt", "updatedAt"}) {
    const json::Value* v = value.get(key);
    if (!finite_number(v)) return std::nullopt;
    if (key == "sizeBytes") {
      double d = *v->as_f64();
      if (d < 0 || d != std::trunc(d)) return std::nullopt;
    }
    out.insert(std::string(key), *v);
  }
  for (std::string_view key : kNullableTexts) {
    const json::Value* v = value.get(key);
    if (v == nullptr) {
      if (key == "scriptDocId" || key == "scriptBlockId" || key == "character") {
        out.insert(std::string(key), json::Value());
        continue;
      }
      return std::nullopt;
    }
    if (!v->is_null() && !v->is_string()) return std::nullopt;
    out.insert(std::string(key), *v);
  }
  for (std::string_view key : kNullableNumbers) {
    const json::Value* v = value.get(key);
    if (!null_or_finite(v)) return std::nullopt;
    out.insert(std::string(key), *v);
  }
  if (const json::Value* loudness = value.get("loudness")) {
    if (!is_valid_loudness(*loudness)) return std::nullopt;
    json::Object l;
    for (std::string_view key : {"integratedLufs", "truePeakDbtp", "target"}) l.insert(std::string(key), *loudness->get(key));
    out.insert("loudness", json::Value(std::move(l)));
  }
  if (const json::Value* source = value.get("source")) {
    if (!is_valid_source(*source)) return std::nullopt;
    json::Object s;
    for (std::string_view key : {"pageUrl", "resourceUrl", "title", "collectedAt"})
      s.insert(std::string(key), *source->get(key));
    out.insert("source", json::Value(std::move(s)));
  }
  if (const json::Value* cue = value.get("cue")) {
    auto rebuilt = normalize_cue(*cue);
    if (!rebuilt) return std::nullopt;
    out.insert("cue", std::move(*rebuilt));
  }
  return json::Value(std::move(out));
}

Result<std::string> encode_asset_records(const std::vector<AssetRecord>& records) {
  std::string out;
  json::write_pretty(records_document(records), out);
  return out;
}

// ---- scan ----

Result<void> scan_audio_files(std::string_view root, std::string_view folder, AudioFileMap& files, uint64_t& counter,
                              const std::set<std::string>& excluded) {
  std::string path = TRY(resolve_project_relative_path(root, folder, true));
  if (!TRY(file_write::probe_path(path))) return {};
  TRY(file_write::create_private_dirs(path, false));
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  for (const std::string& name : names) {
    std::string absolute = path + "/" + name;
    if (!excluded.empty() && excluded.contains(absolute)) continue;
    if (++counter > kMaxScopeEntries) return fail(std::string(kScopeTooLarge));
    if (!utf8::is_valid(name)) return fail(std::string(kInvalidPath));
    std::string relative = std::string(folder) + "/" + name;
    if (relative == project_files::kVoicesFolder) continue;
    struct stat st {};
    if (::lstat(absolute.c_str(), &st) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
    if (S_ISDIR(st.st_mode)) {
      TRY(scan_audio_files(root, relative, files, counter, excluded));
    } else if (S_ISREG(st.st_mode)) {
      if (!is_asset_path(relative)) continue;
      if (static_cast<uint64_t>(st.st_size) > kMaxAudioBytes) return fail(std::string(kTooLarge));
      AssetFile file;
      file.absolute_path = absolute;
      file.size = static_cast<uint64_t>(st.st_size);
      file.status = st;
      bool known = false;
      double birth = birth_of(absolute, known);
      if (known) file.birth_ms = birth;
      files.insert_or_assign(std::move(relative), std::move(file));
    } else {
      return fail(std::string(kInvalidPath));
    }
  }
  return {};
}

Result<void> check_audio_scope(const std::string& folder, uint64_t& counter) {
  TRY(file_write::create_private_dirs(folder, false));
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
    if (++counter > kMaxScopeEntries) return fail(std::string(kScopeTooLarge));
    std::string child = it->path().string();
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
    if (S_ISDIR(st.st_mode)) {
      TRY(check_audio_scope(child, counter));
      continue;
    }
    auto fd = TRY(file_write::open_regular_file(child));
    if (!fd) return fail(std::string(kSourceChanged));
    struct stat opened {};
    if (::fstat(fd->get(), &opened) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
    if (static_cast<uint64_t>(opened.st_size) > kMaxAudioBytes) return fail(std::string(kTooLarge));
  }
  if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
  return {};
}

// ---- loading ----

Result<LoadedRecords> load_asset_records(std::string_view root, const AudioFileMap* files) {
  std::string path = TRY(resolve_project_relative_path(root, kRecordsFile, true));
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  LoadedRecords out;
  if (!read) {
    out.file_missing = true;
    return out;
  }
  const std::string& bytes = read->bytes;
  json::Value document;
  if (utf8::is_valid(bytes)) {
    std::string_view text = bytes;
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    if (auto parsed = json::parse(text)) document = std::move(*parsed);
  }
  std::set<std::string> ids;
  std::set<std::string> paths;
  if (const json::Value* items = document.get("items"); items != nullptr && items->is_array()) {
    for (const json::Value& candidate : *items->as_array()) {
      const std::string* id = string_member(candidate, "id");
      if (id == nullptr) continue;
      size_t units = audio::utf16_length(*id);
      if (units < 1 || units > 200) continue;
      const std::string* relative = string_member(candidate, "relativePath");
      if (relative == nullptr || !is_asset_path(*relative)) continue;
      if (ids.contains(*id) || paths.contains(*relative)) continue;
      auto size = TRY(recorded_size(root, *relative, files, nullptr));
      if (!size) continue;
      if (*size > kMaxAudioBytes) return fail(std::string(kTooLarge));
      json::Value record = candidate;
      json::Object& o = *record.as_object();
      std::string_view name = file_name_of(*relative);
      o.insert("fileName", json::Value(std::string(name)));
      o.insert("format", json::Value(format_of(name)));
      o.insert("sizeBytes", json::Value(*size));
      const std::string* title = string_member(record, "title");
      if (title == nullptr || title->empty()) o.insert("title", json::Value(std::string(stem_of(name))));
      for (std::string_view key : {"createdAt", "updatedAt"})
        if (!whole_time(record.get(key))) o.insert(std::string(key), json::Value(uint64_t{0}));
      for (std::string_view key : kNullableTexts)
        if (!record.get(key) || !record.get(key)->is_string()) o.insert(std::string(key), json::Value());
      for (std::string_view key : kNullableNumbers) {
        const json::Value* v = record.get(key);
        if (!finite_number(v) || *v->as_f64() < 0) o.insert(std::string(key), json::Value());
      }
      if (const json::Value* v = record.get("source"); v && !is_valid_source(*v)) o.shift_remove("source");
      if (const json::Value* v = record.get("cue"); v && !normalize_cue(*v)) o.shift_remove("cue");
      if (const json::Value* v = record.get("loudness"); v && !is_valid_loudness(*v)) o.shift_remove("loudness");
      auto rebuilt = normalize_record(record);
      if (!rebuilt) continue;
      ids.insert(*id);
      paths.insert(*relative);
      out.items.push_back(std::move(*rebuilt));
    }
  }
  json::Value cleaned = records_document(out.items);
  auto stored = json::parse(bytes);
  if (!stored || !json_equal(*stored, cleaned)) {
    // A repair is a write: refused under shared read (the request then runs again with
    // exclusive access), and the stored bytes are kept before they are replaced.
    if (shared_read_mode()) return fail(std::string(file_write::kSharedReadWriteRefused));
    TRY(database::keep_copy_before_repair(std::string(root), kRecordsFile, audio::kRecoveryFolder, "audio-assets", "json",
                                          bytes, kRepairAuditAction));
    std::filesystem::path canonical(TRY(canonical_root(root)));
    TRY(publication::write_json_file_if_changed(canonical, path, bytes, cleaned));
  }
  return out;
}

// ---- inventory ----

std::optional<uint64_t> wav_duration_ms(std::string_view bytes) {
  size_t n = bytes.size();
  if (n < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return std::nullopt;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  std::optional<uint32_t> data_length;
  std::optional<uint32_t> byte_rate;
  size_t at = 12;
  while (at + 8 <= n) {
    std::string_view id = bytes.substr(at, 4);
    uint64_t size = u32(at + 4);
    uint64_t start = at + 8;
    if (start + size > n) return std::nullopt;
    if (id == "data") data_length = static_cast<uint32_t>(size);
    if (id == "fmt " && size >= 16) byte_rate = u32(start + 8);
    uint64_t next = start + size + (size % 2);
    at = static_cast<size_t>(next);
    if (next > n) break;
  }
  if (!data_length || !byte_rate || *byte_rate == 0) return std::nullopt;
  double ms = static_cast<double>(*data_length) / static_cast<double>(*byte_rate) * 1000.0;
  return static_cast<uint64_t>(std::round(ms));
}

Result<std::vector<AssetRecord>> reconcile_assets(std::string_view root, std::vector<AssetRecord> records,
                                                  const AudioFileMap& files) {
  std::map<std::string, AssetRecord> working;
  for (AssetRecord& record : records) {
    const std::string* relative = string_member(record, "relativePath");
    std::string key = relative ? *relative : std::string();
    working.insert_or_assign(std::move(key), std::move(record));
  }
  for (const auto& [relative, file] : files) {
    if (working.contains(relative)) continue;
    std::string_view name = file_name_of(relative);
    json::Object o;
    o.insert("id", json::Value(file_write::content_sha256_hex(relative).substr(0, 32)));
    o.insert("title", json::Value(std::string(stem_of(name))));
    o.insert("relativePath", json::Value(relative));
    o.insert("fileName", json::Value(std::string(name)));
    o.insert("format", json::Value(format_of(name)));
    o.insert("sizeBytes", json::Value(file.size));
    uint64_t created = file.birth_ms ? static_cast<uint64_t>(*file.birth_ms) : now_unix_ms();
    o.insert("createdAt", json::Value(created));
    if (file.status.st_mtim.tv_sec < 0)
      return fail(DataError::from_system_time_error("invalid_audio_timestamp", "modification time before the epoch"));
    uint64_t modified = static_cast<uint64_t>(file.status.st_mtim.tv_sec) * 1000 +
                        static_cast<uint64_t>(file.status.st_mtim.tv_nsec / 1000000);
    o.insert("updatedAt", json::Value(modified));
    for (std::string_view key : {"scriptDocId", "scriptBlockId", "character", "voiceCatalogId", "voiceName", "speed",
                                 "durationMs", "usageCharacters", "textExcerpt", "textHash", "groupId",
                                 "segmentIndex", "segmentCount"})
      o.insert(std::string(key), json::Value());
    working.emplace(relative, json::Value(std::move(o)));
  }
  std::vector<AssetRecord> out;
  out.reserve(working.size());
  for (auto& [relative, record] : working) {
    uint64_t size = 0;
    std::string absolute;
    if (auto found = files.find(relative); found != files.end()) {
      size = found->second.size;
      absolute = found->second.absolute_path;
    } else {
      if (!is_asset_path(relative)) return fail(std::string(kInvalidPath));
      auto measured = TRY(recorded_size(root, relative, nullptr, &absolute));
      if (!measured) continue;
      size = *measured;
    }
    if (size > kMaxAudioBytes) return fail(std::string(kTooLarge));
    json::Object& o = *record.as_object();
    o.insert("sizeBytes", json::Value(size));
    const std::string* format = string_member(record, "format");
    const json::Value* duration = record.get("durationMs");
    if (format != nullptr && *format == "wav" && (duration == nullptr || duration->is_null())) {
      auto read = TRY(file_write::read_file_limited(absolute, kMaxAudioBytes));
      if (!read) return fail(std::string(kSourceChanged));
      auto ms = wav_duration_ms(read->bytes);
      o.insert("durationMs", ms ? json::Value(*ms) : json::Value());
    }
    auto rebuilt = normalize_record(record);
    if (!rebuilt) return fail(std::string(kInvalidAsset));
    out.push_back(std::move(*rebuilt));
  }
  std::stable_sort(out.begin(), out.end(), created_before);
  return out;
}

Result<AssetInventory> take_inventory(std::string_view root) {
  std::filesystem::path canonical(TRY(canonical_root(root)));
  std::set<std::string> excluded;
  auto pending = TRY(publication::scan_pending_publications(canonical));
  for (const publication::Publication& pub : pending) {
    for (const publication::Undo& undo : pub.state.undo) {
      bool matched = false;
      for (const publication::Cleanup& cleanup : pub.state.cleanup) matched = matched || publication::rename_matches_cleanup(undo, cleanup);
      if (!matched) continue;
      const auto& rename = std::get<journal::undo::Rename>(undo);
      std::filesystem::path moved = TRY(publication::publication_relative_path(pub.root, rename.to));
      excluded.insert(moved.lexically_normal().string());
    }
  }
  AudioFileMap files;
  uint64_t counter = 0;
  TRY(scan_audio_files(canonical.string(), "audiobooks", files, counter, excluded));
  AssetInventory out;
  out.stored = TRY(load_asset_records(canonical.string(), &files));
  out.assets = TRY(reconcile_assets(canonical.string(), out.stored.items, files));
  return out;
}

Result<std::vector<AssetRecord>> read_asset_list(std::string_view root) {
  return std::move(TRY(take_inventory(root)).assets);
}

Result<void> stage_asset_records(std::string_view root, publication::Publication& pub,
                                 const std::vector<AssetRecord>& records) {
  std::string path = TRY(resolve_project_relative_path(root, kRecordsFile, true));
  std::string encoded = TRY(encode_asset_records(records));
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  if (!read) {
    TRY(pub.write_file(path, encoded, true));
  } else if (read->bytes != encoded) {
    TRY(pub.write_file_if_unchanged(path, encoded, file_write::content_sha256_hex(read->bytes)));
  }
  return {};
}

// ---- script audio ----

std::string safe_folder_name(std::string_view id) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < id.size() && count < 96; ++count) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
    size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i += length;
  }
  if (out.empty()) out = "_";
  return out;
}

Result<std::vector<std::string>> script_audio_paths(std::string_view root, const std::string& script_id) {
  std::vector<AssetRecord> assets = TRY(read_asset_list(root));
  std::string folder = "audiobooks/_audio/" + safe_folder_name(script_id);
  std::vector<std::string> out;
  std::string absolute = TRY(resolve_project_relative_path(root, folder, true));
  if (TRY(file_write::probe_path(absolute))) out.push_back(folder);
  std::string prefix = folder + "/";
  for (const AssetRecord& record : assets) {
    const std::string* doc = string_member(record, "scriptDocId");
    const std::string* relative = string_member(record, "relativePath");
    if (doc == nullptr || *doc != script_id || relative == nullptr || relative->starts_with(prefix)) continue;
    out.push_back(*relative);
  }
  return out;
}

}  // namespace data::audio_asset
