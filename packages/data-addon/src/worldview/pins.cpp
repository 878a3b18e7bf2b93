// Placing the pin of a new worldview entry and dropping the pins of deleted entries, each
// through the strict config read and commit_config.
#include "worldview/pins.h"

#include <algorithm>

#include "worldview/config.h"
#include "worldview/map_files.h"

namespace data::worldview {

namespace {

// Drops the pins whose entry is one of `ids`; true when any went.
bool drop_pins(json::Value& map, const std::vector<std::string_view>& ids) {
  json::Value* pins = map.as_object() ? map.as_object()->find("pins") : nullptr;
  if (pins == nullptr || !pins->is_array()) return false;
  json::Array& list = *pins->as_array();
  const size_t before = list.size();
  std::erase_if(list, [&](const json::Value& pin) {
    const json::Value* entry = pin.get("entryId");
    return entry && entry->is_string() && std::find(ids.begin(), ids.end(), *entry->as_string()) != ids.end();
  });
  return list.size() != before;
}

}  // namespace

Result<json::Value> set_pin(std::string_view project_root, std::string_view map_id, std::string_view entry_id,
                            const std::optional<json::Value>& placement, publication::Publication& publication) {
  TRY(normalize_map_sidecars(project_root));
  json::Value current = TRY(read_map_index(project_root, ReadMode::Strict));
  json::Value next = current;
  json::Array& maps = *(*next.as_object())["maps"].as_array();
  auto map = std::find_if(maps.begin(), maps.end(), [&](const json::Value& m) {
    const json::Value* id = m.get("id");
    return id && id->is_string() && *id->as_string() == map_id;
  });
  if (map == maps.end()) return current;
  drop_pins(*map, {entry_id});
  if (placement)
    if (auto normal = normalize_placement(*placement)) {
      json::Object pin = *normal->as_object();
      pin.insert("entryId", json::Value(std::string(entry_id)));
      (*map->as_object())["pins"].as_array()->push_back(json::Value(std::move(pin)));
    }
  return commit_config(project_root, current, std::move(next), publication);
}

Result<json::Value> collect_pins(std::string_view project_root, std::string_view map_id, std::string_view entry_id,
                                 const json::Value& pin, publication::Publication& publication) {
  return set_pin(project_root, map_id, entry_id, std::optional<json::Value>(pin), publication);
}

Result<void> purge_entry_pins(std::string_view project_root, const std::vector<std::string>& entry_ids,
                              publication::Publication& publication) {
  if (entry_ids.empty()) return {};
  TRY(normalize_map_sidecars(project_root));
  json::Value current = TRY(read_map_index(project_root, ReadMode::Strict));
  json::Value next = current;
  std::vector<std::string_view> ids(entry_ids.begin(), entry_ids.end());
  bool changed = false;
  for (json::Value& map : *(*next.as_object())["maps"].as_array()) changed = drop_pins(map, ids) || changed;
  if (!changed) return {};
  TRY(commit_config(project_root, current, std::move(next), publication));
  return {};
}

}  // namespace data::worldview
