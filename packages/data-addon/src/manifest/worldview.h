// The worldview section's manifests: the index worldviews/.worldview.yaml (the map registry
// and the entries outside every map) and one worldviews/<map path>/.map.yaml per map folder.
// Reading gives canonical values and, for readable files, rewrites a non-canonical file in
// its canonical form unless the caller asks for a read that writes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "manifest/manifest_files.h"

namespace data::manifest {

struct WorldviewLoad {
  enum class State { Missing, Present, Damaged };
  State state = State::Missing;
  json::Value canonical;
  std::string damage;
};

struct Damage {
  std::string path;
  std::string message;
};

enum class Rewrite { Canonical, Never };

// The folder below "worldviews" that holds every map's image assets. No map folder may be it
// or lie inside it (compared without regard to case, as a case-folding file system would):
// removing or moving such a map would take every other map's images with it.
inline constexpr std::string_view kWorldviewAssetsFolder = "_assets";
bool is_in_assets_folder(std::string_view folder_path);

// A map id: 1 to 128 bytes of ASCII letters, digits, "-", ":" and "_".
bool is_map_id(std::string_view text);
// A whole number from 0 to 2^53-1 as that integer; anything else 0.
uint64_t safe_integer(const json::Value* value);

json::Value normalize_worldview_index(const json::Value& parsed);
json::Value normalize_items(const json::Value* items);
// Entries of canonical typed items: "entry" -> File (last piece of "file"), a titled item with
// "items" -> Volume.
Entries item_entries(const json::Value* items);

// worldviews/<normalized folder>/.map.yaml, resolved ("invalid_project_relative_path" for a
// folder that does not normalize).
Result<std::string> map_manifest_path(std::string_view project_root, std::string_view folder);

Result<WorldviewLoad> read_worldview_index(std::string_view project_root, Rewrite rewrite = Rewrite::Canonical);
Result<WorldviewLoad> load_map_manifest(std::string_view project_root, std::string_view folder,
                                        Rewrite rewrite = Rewrite::Canonical);

// The index's registered map paths, then the top-level folders found on disk that are not
// registered and whose names normalize.
Result<std::vector<std::string>> worldview_map_folders(std::string_view project_root, const json::Value* index,
                                                       std::string_view locale);

// The worldview manifests that cannot be read (the index, then the map manifests).
Result<std::vector<Damage>> list_worldview_damage(std::string_view project_root, std::string_view locale,
                                                  Rewrite rewrite = Rewrite::Canonical);
json::Value damage_list_to_value(const std::vector<Damage>& damage);

// The whole worldview entry tree: the index's own items with each map folder's entries
// placed in its (nested) volume. "manifest_damaged" (message: the damage) for a damaged index.
Result<Entries> build_worldview_tree(std::string_view project_root, bool include_discovered, std::string_view locale);

// The children of the innermost volume of the path, created at the end of each level when
// missing (files never match).
Entries& ensure_volume_path(Entries& entries, const std::vector<std::string>& names);

}  // namespace data::manifest
