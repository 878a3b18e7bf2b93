// Writing the worldview manifests: one map manifest per map folder of the entry tree and the
// index with its map records (ids, titles, paths, order, times), revision and active map,
// all staged into the caller's publication.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "manifest/manifest_files.h"
#include "manifest/manifest_write.h"
#include "publication/publication.h"

namespace data::manifest {

inline constexpr std::string_view kWorldviewHeader =
    "# FableWick 世界观地图索引（worldviews/.worldview.yaml）\n"
    "# 由 app 自动维护。这里记录地图和地图以外公共设定的条目树（items）；每张地图的条目树在对应文件夹的 .map.yaml。\n";

using MapFolderPair = std::pair<std::string, Entries>;

json::Value default_worldview_index();
std::string unique_map_id(std::string_view candidate, const std::set<std::string>& taken);
Result<std::optional<std::string>> read_legacy_map_id(std::string_view project_root, std::string_view folder);
std::vector<MapFolderPair> split_map_items(const Entries& entries, const std::vector<std::string>& folders);
Entries strip_map_folders(const Entries& entries, const std::vector<std::string>& folders,
                          std::string_view enclosing = {});
Result<std::vector<std::string>> discover_map_folders(std::string_view project_root, const Entries& entries,
                                                      const std::vector<std::string>& folders);
// The typed items of a map folder ("" for the index's own items), reading each document's id.
Result<json::Value> worldview_items_json(std::string_view project_root, std::string_view map_folder,
                                         const Entries& entries, const std::vector<std::string>& enclosing);

// Composes the map manifests and the index and stages them into the publication (the index
// last). "manifest_damaged" for an unreadable index, "worldview_revision_exhausted",
// "invalid_project_relative_path" for a folder rename that does not normalize.
Result<void> write_worldview_set(std::string_view project_root, const Entries& entries, const WriteOptions& options,
                                 publication::Publication& publication);

}  // namespace data::manifest
