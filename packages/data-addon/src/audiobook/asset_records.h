// The audio assets of "audiobooks": the records of "audiobooks/.audio.json" (rules, canonical
// form, encoder), their lenient loader that repairs the stored file (keeping its original bytes
// first), the bounded scan of the audio files, and the inventory that joins the two. Records
// are ordered JSON objects, so a stored record keeps the key order the canonical form gives.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "json/value.h"
#include "publication/publication.h"

namespace data::audio_asset {

inline constexpr std::string_view kRecordsFile = project_files::kAudioRecordsFile;
inline constexpr uint64_t kMaxAudioBytes = 536'870'912;
inline constexpr uint64_t kMaxScopeEntries = 10'000;
inline constexpr std::string_view kTooLarge = "audio_asset_too_large";
inline constexpr std::string_view kScopeTooLarge = "audio_scope_too_large";
inline constexpr std::string_view kInvalidPath = "invalid_audio_path";
inline constexpr std::string_view kInvalidAsset = "invalid_audio_asset";
inline constexpr std::string_view kNotFound = "audio_asset_not_found";

using AssetRecord = json::Value;

// ---- record rules ----
bool is_audio_format(std::string_view text);
bool is_asset_path(std::string_view path);
bool is_valid_loudness(const json::Value& value);
bool is_valid_source(const json::Value& value);
std::optional<json::Value> normalize_cue(const json::Value& value);
std::optional<AssetRecord> normalize_record(const json::Value& value);
// {"items": [...]} as pretty JSON without a final line feed.
Result<std::string> encode_asset_records(const std::vector<AssetRecord>& records);

// ---- scan ----
struct AssetFile {
  std::string absolute_path;
  uint64_t size = 0;
  struct stat status {};
  std::optional<double> birth_ms;  // none when the file system gives no creation time
};
using AudioFileMap = std::map<std::string, AssetFile>;
Result<void> scan_audio_files(std::string_view root, std::string_view folder, AudioFileMap& files, uint64_t& counter,
                              const std::set<std::string>& excluded);
// Bounds the whole tree under `folder` (an absolute path): entry count and file sizes.
Result<void> check_audio_scope(const std::string& folder, uint64_t& counter);

// ---- loading ----
struct LoadedRecords {
  std::vector<AssetRecord> items;
  bool file_missing = false;
};
Result<LoadedRecords> load_asset_records(std::string_view root, const AudioFileMap* files);

// ---- inventory ----
struct AssetInventory {
  LoadedRecords stored;
  std::vector<AssetRecord> assets;
};
Result<AssetInventory> take_inventory(std::string_view root);
Result<std::vector<AssetRecord>> reconcile_assets(std::string_view root, std::vector<AssetRecord> records,
                                                  const AudioFileMap& files);
std::optional<uint64_t> wav_duration_ms(std::string_view bytes);
Result<std::vector<AssetRecord>> read_asset_list(std::string_view root);
// Writes the record file through the publication when its bytes change (create-only when it
// is missing, guarded by the hash of the bytes read otherwise).
Result<void> stage_asset_records(std::string_view root, publication::Publication& pub,
                                 const std::vector<AssetRecord>& records);

// ---- script audio ----
std::string safe_folder_name(std::string_view id);
Result<std::vector<std::string>> script_audio_paths(std::string_view root, const std::string& script_id);

}  // namespace data::audio_asset
