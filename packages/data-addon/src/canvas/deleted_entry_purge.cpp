// Purges deleted scenes, characters and worldview entries from the canvases and map pins in
// the deleting caller's publication; a worldview deletion is refused until the pin purge is
// installed.
#include "canvas/deleted_entry_purge.h"

#include <mutex>
#include <utility>

#include "base/content_hash.h"
#include "base/json_equal.h"
#include "canvas/canvas_files.h"
#include "canvas/character_canvas.h"
#include "canvas/scene_canvas.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "session/family_registry.h"

namespace data::canvas {
namespace {

// Guards worldview_purge: installing, querying and copying it each take this lock.
std::mutex worldview_mutex;
WorldviewPinPurge worldview_purge;

Result<void> purge_scenes(std::string_view root, const std::vector<std::string>& ids, publication::Publication& pub) {
  const json::Value current = TRY(scene::read_scene_canvas(root));
  const json::Value pruned = TRY(remove_scenes_from_config(current, ids));
  // The pointers need no check: normalize_scene_canvas always makes data.scenes, and
  // remove_scenes_from_config fails unless it is there.
  const json::Value& before = *current.get("data")->get("scenes");
  const json::Value& after = *pruned.get("data")->get("scenes");
  // Returning here leaves the revision and time stamp alone when no listed scene was on the
  // canvas.
  if (json_equal(before, after)) return {};
  // Only the scenes are passed on, as write_scene_canvas sets the revision and time itself.
  json::Object data;
  data.insert("scenes", after);
  json::Object canvas;
  canvas.insert("data", json::Value(std::move(data)));
  // The hash of the canvas that was pruned makes the write fail with "save_conflict" if the stored
  // canvas has changed since.
  TRY(scene::write_scene_canvas(root, json::Value(std::move(canvas)), TRY(content_hash_of_json(current)), pub));
  return {};
}

Result<void> purge_characters(std::string_view root, const std::vector<std::string>& ids,
                              publication::Publication& pub) {
  const std::string path = TRY(resolve_project_relative_path(root, kCharacterCanvasPath, true));
  if (!TRY(file_write::probe_path(path))) return {};
  const json::Value current = TRY(read_character_canvas(root));
  json::Value next = current;
  // Each removal works on the result of the one before, so several ids lead to one write and raise
  // the revision once, say from 4 to 5.
  for (const std::string& id : ids) next = TRY(character::apply_canvas_update(next, character::RemoveCharacter{id}));
  if (json_equal(next, current)) return {};
  TRY(character::write_character_canvas(root, current, next, pub));
  return {};
}

Result<void> purge_worldview(std::string_view root, const std::vector<std::string>& ids,
                             publication::Publication& pub) {
  WorldviewPinPurge purge;
  {
    std::lock_guard lock(worldview_mutex);
    // Copied under the lock and called after its release, so a running purge does not block the
    // other users of the lock and may itself call them.
    purge = worldview_purge;
  }
  if (!purge) return fail(unsupported_operation("source", "documentDelete.finish (worldview map pins)"));
  return purge(root, ids, pub);
}

}  // namespace

// Replaces any earlier purge. An empty function uninstalls it, and worldview deletions are refused
// again.
void set_worldview_pin_purge(WorldviewPinPurge purge) {
  std::lock_guard lock(worldview_mutex);
  worldview_purge = std::move(purge);
}

Result<void> purge_deleted_entries(std::string_view root, std::string_view section,
                                   const std::vector<std::string>& ids, publication::Publication& pub) {
  // Comes before the section is looked at, so an empty worldview list succeeds even with no purge
  // installed.
  if (ids.empty()) return {};
  if (section == "scene") return purge_scenes(root, ids, pub);
  if (section == "characters") return purge_characters(root, ids, pub);
  if (section == "worldview") return purge_worldview(root, ids, pub);
  return {};
}

bool worldview_pin_purge_installed() {
  std::lock_guard lock(worldview_mutex);
  return static_cast<bool>(worldview_purge);
}

}  // namespace data::canvas
