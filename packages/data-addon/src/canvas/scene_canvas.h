// The scene canvas "scenes/.canvas.json": scene cards with a title and a position, nested
// scenes and named links between scenes. Reads return the canonical form (repairing a stored
// file that is JSON but not canonical); a save raises the revision, stamps the time and is
// staged in a publication, guarded by the caller's expected hash, by the equality of the
// stored canvas with the one read at the start of the save, and by the file's SHA-256.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "json/value.h"
#include "publication/publication.h"

namespace data::scene {

inline constexpr std::string_view kSceneCanvasPath = project_files::kSceneCanvasFile;
inline constexpr std::string_view kRevisionExhausted = "scene_graph_revision_exhausted";

// {"data": {"revision", "updatedAt", "scenes"}} in canonical form; never fails.
json::Value normalize_scene_canvas(const json::Value& value);
// The same canvas, every scene rebuilt member by member (what normalize_scene_canvas answers,
// reached the slow way; tests compare the two).
json::Value normalize_scene_canvas_by_rebuilding(const json::Value& value);
// One scene in canonical form, or none when it has no valid id.
std::optional<json::Value> normalize_scene(const json::Value& value);
// The canonical canvas of a stored text (text that is not JSON counts as null).
json::Value parse_scene_canvas(std::string_view text);

// The current canvas; the empty canvas when the file is absent (nothing is created) or does
// not hold JSON (the file is then left as it is).
Result<json::Value> read_scene_canvas(std::string_view root);

// The current canvas as read_scene_canvas answers it (shared, never changed), with the stored
// bytes when they are exactly its canonical form (none otherwise), so that a save in the same
// request can tell from the bytes alone that the file still holds it.
struct ReadCanvas {
  std::shared_ptr<const json::Value> canvas;
  std::optional<std::string> bytes;
  std::optional<std::string> content_hash;  // of `canvas`, when taken (by the caller or before)
  std::optional<std::string> bytes_sha256;  // the SHA-256 of `bytes`, when this process took it before
  bool damaged = false;                     // a stored text that is not UTF-8 JSON, read as the empty canvas
};
Result<ReadCanvas> read_scene_canvas_with_bytes(std::string_view root);
// The content hash of the canvas read, taken once per stored text.
Result<std::string> scene_canvas_content_hash(const ReadCanvas& read);

// A canvas as staged by a save (shared, never changed) with its content hash.
struct SavedCanvas {
  std::shared_ptr<const json::Value> canvas;
  std::string content_hash;
};

// Stages `canvas` as the next revision into `pub` and returns it as staged. "save_conflict"
// when `expected_hash` is given and is not the content hash of the current canvas, or when
// the file changed since it was read here. `earlier`, a read of the same request: when the
// file still holds exactly its bytes, its canvas is the current one and is not parsed again.
Result<SavedCanvas> write_scene_canvas(std::string_view root, json::Value canvas,
                                       const std::optional<std::string>& expected_hash,
                                       publication::Publication& pub, const ReadCanvas* earlier = nullptr);

// The whole save in a publication of its own.
Result<SavedCanvas> save_scene_canvas(std::string_view root, json::Value canvas,
                                      const std::optional<std::string>& expected_hash,
                                      const ReadCanvas* earlier = nullptr);

}  // namespace data::scene

namespace data::canvas {

// The scene documents as the tree build reads them: their ids, and for each parent the records
// whose `parentLocation` names it, in document order. A record's parent is its
// `parentLocation` only when that is the id of a scene document; the others are roots.
struct SceneDocuments {
  std::vector<const json::Value*> records;  // those with a string `id`, in document order
  std::unordered_set<std::string> ids;
  std::unordered_map<std::string, std::vector<size_t>> children;
  std::vector<size_t> roots;
};
SceneDocuments index_scene_documents(const std::vector<json::Value>& records);
std::optional<std::string> valid_parent_location(const json::Value& record, const std::unordered_set<std::string>& ids);

// Scene entries by id, depth first (an entry before its children); a later id wins.
using SceneIndex = std::unordered_map<std::string, const json::Value*>;
void index_scene_entries(const json::Array& entries, SceneIndex& index);

// The position of an unplaced scene, the `index`-th of `count` siblings, on a centred grid.
json::Value grid_position(size_t index, size_t count);

// The scene tree of the documents: each entry's id, title and parent from its document, its
// position and links from the stored entry of that id (a new scene gets a grid position and no
// links), its child documents as children. "fablewick_agent.scene_parent_cycle" when a scene
// reaches itself, when a document cannot be reached from a root, or when two share an id.
Result<json::Array> build_scene_roots(const SceneDocuments& documents, const SceneIndex& stored);

// The entry with that id, depth first, or nullptr.
json::Value* find_scene_entry(json::Array& entries, std::string_view id);

// The scene entries without the listed ones: a removed entry's children take its place (with
// its parent as theirs), every kept entry gets `parentId` set to its new parent (null at the
// top) and, when ids are listed, loses its links to the listed scenes. Order is kept.
json::Array prune_scene_entries(const json::Array& entries, const std::optional<std::string>& parent,
                                const std::vector<std::string>& ids);

// A copy of a scene canvas whose `data.scenes` no longer holds the listed scenes;
// "scene_config_invalid" when `data.scenes` is not an array, and "local_data_invalid_request"
// with the message "scene_config_invalid" when an entry of the tree is not an object with a
// string id or has children or links that are not arrays. Nothing is read or written.
Result<json::Value> remove_scenes_from_config(const json::Value& canvas, const std::vector<std::string>& ids);

}  // namespace data::canvas
