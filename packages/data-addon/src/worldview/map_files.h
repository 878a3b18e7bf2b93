// The files that hold the worldview config: the index worldviews/.worldview.yaml (maps, their
// folders and order, revision, active map) and per map folder the visual sidecar .map.json
// (image and placements) and the map manifest .map.yaml. Reading assembles the config from
// them; writing splits a config back into them inside the caller's publication.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "publication/publication.h"

namespace data::worldview {

inline constexpr std::string_view kSidecarName = project_files::kMapSidecarName;
// Sidecars of removed maps, and copies kept before the sidecar pass drops content, with one
// audit line each.
inline constexpr std::string_view kQuarantineFolder = project_files::kWorldviewSidecarsRecoveryFolder;
inline constexpr std::string_view kQuarantineAudit = project_files::kWorldviewSidecarsAuditFile;

// An image's asset path as a sidecar keeps it: "_assets/" and one or more valid segments (no
// "\\"), ending in ".webp" in any case. The one rule for what an image may be: the sidecar's
// normal form, a setImage mutation and an installed asset's name all apply it.
bool is_asset_path(std::string_view path);

// {"schemaVersion": 1, "kind": "worldview-map-visual", "mapId", "image": {"assetPath": null},
// "placements": {}, "updatedAt": 0}.
json::Value default_map_visual(std::string_view map_id);

// Rewrites a map's sidecar in its normal form when it differs, outside any publication; only
// writing operations run it. Where the normal form drops a placement or the image, the old
// bytes are kept under the quarantine folder with an audit line first. A missing sidecar
// stays missing. Bytes that are not
// UTF-8 or not JSON are left in place for repair: rewriting them would lose the pins a
// hand edit broke; readers see the default sidecar (tolerant) or "project_file_damaged".
Result<void> normalize_map_visual(std::string_view project_root, std::string_view folder_path,
                                  std::string_view map_id);

// The manifest check of the section, then normalize_map_visual for every map of the index.
Result<void> normalize_map_sidecars(std::string_view project_root);

enum class ReadMode { Tolerant, Strict };

// The current config: the default config without an index, "manifest_damaged" (details
// {"section": "worldview"}) for an unreadable one. A damaged sidecar reads as the default
// sidecar in tolerant mode and fails with "project_file_damaged" (details {"path"}) in strict
// mode. A map's image is the sidecar's valid asset path; its file is not looked at.
Result<json::Value> read_map_index(std::string_view project_root, ReadMode mode);

// The stored index in its canonical form ({"revision", "activeMapId", "maps": [{"id", "title",
// "path", "order"}], ...}), none without an index; "manifest_damaged" for an unreadable one.
Result<std::optional<json::Value>> stored_index(std::string_view project_root);

struct MapIndexEntry {
  std::string id;
  std::string path;
};
// The maps of the index (id and folder path), after the section's manifest check.
Result<std::vector<MapIndexEntry>> map_index_entries(std::string_view project_root);

// Stages the config: the index, then per map its folder (created when missing), its sidecar
// and, when the folder has none, its map manifest. The index keeps its stored "items".
Result<void> write_config(std::string_view project_root, const json::Value& config,
                          publication::Publication& publication);

// Stages the index file for the config; `items` (when given) is carried into it unchanged.
// "invalid_worldview_config" when the config's maps are not an array.
Result<void> write_index(std::string_view project_root, const json::Value& config, const json::Value* items,
                         publication::Publication& publication);

// A whole-file text write that refuses a file created or changed since it was read.
Result<void> publish_text_file(const std::string& path, std::string_view text, publication::Publication& publication);

}  // namespace data::worldview
