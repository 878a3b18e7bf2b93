#include "documents/document_times.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/text_order.h"
#include "documents/document_reader.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "manifest/manifest_files.h"
#include "manifest/manifest_load.h"
#include "publication/publication.h"

namespace data::document_times {

namespace {

bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

uint64_t safe_time(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return 0;
  if (auto u = value->as_u64(); u && value->is_integer()) return *u <= kMaxSafeInteger ? *u : 0;
  if (!value->is_float()) return 0;
  double d = *value->as_f64();
  if (!std::isfinite(d) || d < 0 || d > static_cast<double>(kMaxSafeInteger) || std::floor(d) != d) return 0;
  return static_cast<uint64_t>(d);
}

bool valid_id(std::string_view id) { return !id.empty() && utf16_len(id) <= 256; }

uint64_t clamp_ms(double ms) {
  if (!(ms > 0)) return 0;
  double floored = std::floor(ms);
  if (floored >= 18446744073709549568.0) return UINT64_MAX;
  return static_cast<uint64_t>(floored);
}

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::optional<uint64_t> ulid_time(std::string_view id) {
  if (id.size() != 26) return std::nullopt;
  uint64_t ms = 0;
  for (size_t i = 0; i < 10; ++i) {
    char c = id[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    size_t v = kCrockford.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    if (i == 0 && v > 7) return std::nullopt;
    ms = ms * 32 + v;
  }
  for (size_t i = 10; i < 26; ++i) {
    char c = id[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kCrockford.find(c) == std::string_view::npos) return std::nullopt;
  }
  return ms;
}

json::Value map_to_value(const TimesMap& map) {
  json::Object documents;
  for (const auto& [id, entry] : map) {
    json::Object e;
    e.insert("createdAt", json::Value(entry.created_at));
    e.insert("updatedAt", json::Value(entry.updated_at));
    e.insert("bodyHash", json::Value(entry.body_hash));
    documents.insert(id, json::Value(std::move(e)));
  }
  json::Object out;
  out.insert("documents", json::Value(std::move(documents)));
  return json::Value(std::move(out));
}

}  // namespace

Result<std::string> document_times_path(std::string_view project_root, std::string_view section) {
  std::string_view folder = TRY(document::section_folder(section));
  return resolve_project_relative_path(project_root, std::string(folder) + "/" + std::string(kFileName), true);
}

TimesMap parse(std::string_view text) {
  TimesMap out;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto parsed = json::parse(text);
  if (!parsed) return out;
  const json::Value* documents = parsed->get("documents");
  if (documents == nullptr || !documents->is_object()) return out;
  for (const auto& member : *documents->as_object()) {
    if (!valid_id(member.key) || !member.value.is_object()) continue;
    const json::Value* hash = member.value.get("bodyHash");
    if (hash == nullptr || !hash->as_string() || !is_hex64(*hash->as_string())) continue;
    out[member.key] = Entry{safe_time(member.value.get("createdAt")), safe_time(member.value.get("updatedAt")),
                            *hash->as_string()};
  }
  return out;
}

Result<std::string> serialize(const TimesMap& map) {
  for (const auto& [id, entry] : map) {
    if (!valid_id(id) || entry.created_at > kMaxSafeInteger || entry.updated_at > kMaxSafeInteger ||
        !is_hex64(entry.body_hash))
      return fail(DataError("document_times_damaged", "invalid_document_times_entry"));
  }
  return manifest::manifest_json_bytes(map_to_value(map));
}

Result<TimesMap> read(std::string_view project_root, std::string_view section) {
  std::string path = TRY(document_times_path(project_root, section));
  auto read = TRY(file_write::read_file_limited(path, kReadLimit));
  if (!read) return TimesMap{};
  const std::string& bytes = read->bytes;
  if (!utf8::is_valid(bytes)) return TimesMap{};
  TimesMap map = parse(bytes);
  std::string_view text = bytes;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  json::Value written = map_to_value(map);
  auto stored = json::parse(text);
  if (!stored || !(manifest::manifest_values_equal(*stored, written))) {
    std::string canonical = TRY(serialize(map));
    char* real = ::realpath(std::string(project_root).c_str(), nullptr);
    if (real == nullptr) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
    std::string root(real);
    std::free(real);
    TRY(publication::publish_project_file(root, path, bytes, canonical));
  }
  return map;
}

Times parse_ulid_time(const std::string* id, double mtime_ms, double birth_ms) {
  Times out;
  out.updated_at = clamp_ms(mtime_ms);
  if (id != nullptr) {
    if (auto ms = ulid_time(*id); ms && *ms != 0 && static_cast<double>(*ms) <= mtime_ms) {
      out.created_at = *ms;
      return out;
    }
  }
  double created = birth_ms > 0 ? std::min(birth_ms, mtime_ms) : mtime_ms;
  out.created_at = clamp_ms(created);
  return out;
}

Times lookup_entry(const TimesMap* map, const std::string* id, std::string_view body_hash, double mtime_ms,
                   double birth_ms) {
  if (map != nullptr && id != nullptr) {
    if (auto it = map->find(*id); it != map->end()) {
      Times out;
      out.created_at = it->second.created_at;
      out.updated_at = it->second.body_hash == body_hash ? it->second.updated_at : clamp_ms(mtime_ms);
      return out;
    }
  }
  return parse_ulid_time(id, mtime_ms, birth_ms);
}

}  // namespace data::document_times
