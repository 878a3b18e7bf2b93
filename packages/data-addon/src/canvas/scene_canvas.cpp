// The scene canvas's canonical form (rebuilt, or kept in place where already canonical, with
// the same outcome), its guarded save (revision raised, time stamped, staged in a
// publication), and the scene tree rebuilt from the scene documents.
#include "canvas/scene_canvas.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/clock.h"
#include "base/content_hash.h"
#include "base/json_equal.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "canvas/canvas_files.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "json/reader.h"
#include "sidecar/sidecar.h"

namespace data::scene {
namespace {

constexpr size_t kMaxTopLevelScenes = 5000;
constexpr size_t kMaxListElements = 2000;

// The member `key` of an object, to be taken apart by the normalisation (null pointer when absent).
json::Value* member_of(json::Value& value, std::string_view key) {
  json::Object* object = value.as_object();
  return object ? object->find(key) : nullptr;
}

// A string whose length in UTF-16 units lies in [min, max], unchanged (taken out of `value`).
std::optional<std::string> read_text_field(json::Value* value, size_t min, size_t max) {
  std::string* text = value ? value->as_string() : nullptr;
  if (!text) return std::nullopt;
  const size_t units = utf8::utf16_length(*text);
  if (units < min || units > max) return std::nullopt;
  return std::move(*text);
}

// A number that is finite, integral, not negative and at most 2^53 - 1, kept in the form it
// was given (2.0 stays 2.0); 0 otherwise.
json::Value counter_or_zero(const json::Value* value) {
  if (value && value->is_number()) {
    const double d = value->as_f64().value_or(-1);
    if (std::isfinite(d) && d >= 0 && std::trunc(d) == d && d <= static_cast<double>(sidecar::kMaxSafeInteger))
      return *value;
  }
  return json::Value(uint64_t{0});
}

json::Value coordinate(json::Value* position, std::string_view key) {
  json::Value* value = position ? member_of(*position, key) : nullptr;
  if (value && value->is_number() && std::isfinite(value->as_f64().value_or(NAN))) return std::move(*value);
  return json::Value(uint64_t{0});
}

std::optional<json::Value> normalize_link(json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = read_text_field(member_of(value, "id"), 1, 80);
  if (!id) return std::nullopt;
  auto target = read_text_field(member_of(value, "targetSceneId"), 1, 128);
  if (!target) return std::nullopt;
  json::Object link;
  link.reserve(3);
  link.append_new("id", json::Value(std::move(*id)));
  link.append_new("targetSceneId", json::Value(std::move(*target)));
  if (const json::Value* name_value = member_of(value, "name"))
    if (const std::string* name = name_value->as_string()) {
      const std::string_view trimmed = text::trim(*name);
      const size_t units = utf8::utf16_length(trimmed);
      if (units >= 1 && units <= 100) link.append_new("name", json::Value(std::string(trimmed)));
    }
  return json::Value(std::move(link));
}

// The first `limit` elements of an array member, each through `normalise`, keeping results.
template <class Normalise>
json::Array normalized_list(json::Value* list, size_t limit, Normalise normalise) {
  json::Array out;
  json::Array* items = list ? list->as_array() : nullptr;
  if (!items) return out;
  const size_t count = std::min(items->size(), limit);
  out.reserve(count);
  for (size_t i = 0; i < count; ++i)
    if (auto kept = normalise((*items)[i])) out.push_back(std::move(*kept));
  return out;
}

// One scene in canonical form, taken apart from `value` (left for nothing but its destruction).
std::optional<json::Value> normalize_scene_taking(json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = read_text_field(member_of(value, "id"), 1, 128);
  if (!id) return std::nullopt;
  json::Object scene;
  scene.reserve(7);
  scene.append_new("id", json::Value(std::move(*id)));
  scene.append_new("title", json::Value(read_text_field(member_of(value, "title"), 0, 200).value_or("")));
  auto parent = read_text_field(member_of(value, "parentId"), 1, 128);
  scene.append_new("parentId", parent ? json::Value(std::move(*parent)) : json::Value());
  json::Object position;
  position.reserve(2);
  json::Value* given = member_of(value, "position");
  position.append_new("x", coordinate(given, "x"));
  position.append_new("y", coordinate(given, "y"));
  scene.append_new("position", json::Value(std::move(position)));
  scene.append_new("links", json::Value(normalized_list(member_of(value, "links"), kMaxListElements, normalize_link)));
  scene.append_new("children", json::Value(normalized_list(member_of(value, "children"), kMaxListElements,
                                                            normalize_scene_taking)));
  return json::Value(std::move(scene));
}

// The canvas's "data" object (none when it is not one), the opening of its canonical form
// (its two counters) and the canonical form wrapped: what both normalisations share.
json::Value* canvas_data(json::Value& value) {
  json::Value* data = member_of(value, "data");
  return data && data->is_object() ? data : nullptr;
}

json::Object canvas_counters(const json::Value* data) {
  json::Object out;
  out.reserve(3);
  out.append_new("revision", counter_or_zero(data ? data->get("revision") : nullptr));
  out.append_new("updatedAt", counter_or_zero(data ? data->get("updatedAt") : nullptr));
  return out;
}

json::Value wrapped_canvas(json::Object data) {
  json::Object canvas;
  canvas.append_new("data", json::Value(std::move(data)));
  return json::Value(std::move(canvas));
}

// The canonical canvas, taken apart from `value` (left for nothing but its destruction), each
// scene rebuilt member by member.
json::Value normalize_scene_canvas_rebuilding(json::Value& value) {
  json::Value* data = canvas_data(value);
  json::Object out = canvas_counters(data);
  out.append_new("scenes", json::Value(normalized_list(data ? member_of(*data, "scenes") : nullptr,
                                                       kMaxTopLevelScenes, normalize_scene_taking)));
  return wrapped_canvas(std::move(out));
}

// ---- in place ------------------------------------------------------------------------------
// Most canvases a save normalises are canonical already but for a member or two (a tree built
// from stored entries, one position changed): a scene whose own members are exactly what the
// rebuild would make is kept as it is, and only its children are looked at; any other scene is
// rebuilt as above. The outcome is the rebuild's, member order and number forms included.

bool text_within(const json::Value& value, size_t min, size_t max) {
  const std::string* text = value.as_string();
  if (!text) return false;
  const size_t units = utf8::utf16_length(*text);
  return units >= min && units <= max;
}

bool finite_number(const json::Value& value) {
  return value.is_number() && std::isfinite(value.as_f64().value_or(NAN));
}

// The members of `object` are exactly `keys`, in that order.
template <size_t N>
bool has_exactly(const json::Object& object, const std::string_view (&keys)[N]) {
  if (object.size() != N) return false;
  size_t i = 0;
  for (const auto& m : object)
    if (m.key != keys[i++]) return false;
  return true;
}

// normalize_link would answer `value` unchanged.
bool canonical_link(const json::Value& value) {
  static constexpr std::string_view kTwo[] = {"id", "targetSceneId"};
  static constexpr std::string_view kThree[] = {"id", "targetSceneId", "name"};
  const json::Object* link = value.as_object();
  if (!link || !(has_exactly(*link, kTwo) || has_exactly(*link, kThree))) return false;
  auto it = link->begin();
  if (!text_within(it->value, 1, 80) || !text_within((++it)->value, 1, 128)) return false;
  if (++it == link->end()) return true;
  const std::string* name = it->value.as_string();
  return name && text::trim(*name).size() == name->size() && text_within(it->value, 1, 100);
}

// normalize_scene_taking would answer `value` with the same members in the same order, but for
// what its children become.
bool canonical_scene_members(const json::Value& value) {
  static constexpr std::string_view kKeys[] = {"id", "title", "parentId", "position", "links", "children"};
  static constexpr std::string_view kPosition[] = {"x", "y"};
  const json::Object* scene = value.as_object();
  if (!scene || !has_exactly(*scene, kKeys)) return false;
  auto it = scene->begin();
  if (!text_within(it->value, 1, 128)) return false;
  if (!text_within((++it)->value, 0, 200)) return false;
  if (const json::Value& parent = (++it)->value; !parent.is_null() && !text_within(parent, 1, 128)) return false;
  const json::Object* position = (++it)->value.as_object();
  if (!position || !has_exactly(*position, kPosition) || !finite_number(position->begin()->value) ||
      !finite_number((position->begin() + 1)->value))
    return false;
  const json::Array* links = (++it)->value.as_array();
  if (!links || links->size() > kMaxListElements || !std::all_of(links->begin(), links->end(), canonical_link))
    return false;
  return (++it)->value.is_array();
}

void normalize_scenes_in_place(json::Array& scenes, size_t limit);

// `value` in canonical form, in place; false when it is no scene (no valid id).
bool normalize_scene_in_place(json::Value& value) {
  if (canonical_scene_members(value)) {
    normalize_scenes_in_place(*value.as_object()->find("children")->as_array(), kMaxListElements);
    return true;
  }
  std::optional<json::Value> rebuilt = normalize_scene_taking(value);
  if (!rebuilt) return false;
  value = std::move(*rebuilt);
  return true;
}

// The first `limit` scenes, each in canonical form, those without a valid id left out.
void normalize_scenes_in_place(json::Array& scenes, size_t limit) {
  if (scenes.size() > limit) scenes.erase(scenes.begin() + static_cast<std::ptrdiff_t>(limit), scenes.end());
  size_t kept = 0;
  for (size_t i = 0; i < scenes.size(); ++i) {
    if (!normalize_scene_in_place(scenes[i])) continue;
    if (kept != i) scenes[kept] = std::move(scenes[i]);
    ++kept;
  }
  scenes.erase(scenes.begin() + static_cast<std::ptrdiff_t>(kept), scenes.end());
}

// The canonical canvas, taken apart from `value` (left for nothing but its destruction).
json::Value normalize_scene_canvas_taking(json::Value& value) {
  json::Value* data = canvas_data(value);
  json::Object out = canvas_counters(data);
  json::Array scenes;
  if (json::Value* given = data ? member_of(*data, "scenes") : nullptr; given && given->is_array()) {
    scenes = std::move(*given->as_array());
    normalize_scenes_in_place(scenes, kMaxTopLevelScenes);
  }
  out.append_new("scenes", json::Value(std::move(scenes)));
  return wrapped_canvas(std::move(out));
}

}  // namespace

json::Value normalize_scene_canvas_by_rebuilding(const json::Value& value) {
  json::Value copy = value;
  return normalize_scene_canvas_rebuilding(copy);
}

std::optional<json::Value> normalize_scene(const json::Value& value) {
  json::Value copy = value;
  return normalize_scene_taking(copy);
}

json::Value normalize_scene_canvas(const json::Value& value) {
  json::Value copy = value;
  return normalize_scene_canvas_taking(copy);
}

json::Value parse_scene_canvas(std::string_view text) {
  json::Value parsed = canvas::parse_or_null(text);
  return normalize_scene_canvas_taking(parsed);
}

Result<json::Value> read_scene_canvas(std::string_view root) {
  return canvas::read_canvas_file(root, kSceneCanvasPath, &normalize_scene_canvas);
}

Result<ReadCanvas> read_scene_canvas_with_bytes(std::string_view root) {
  ReadCanvas out;
  out.canvas = TRY(canvas::read_shared_canvas_file(root, kSceneCanvasPath, &normalize_scene_canvas, &out.bytes,
                                                   &out.bytes_sha256, &out.content_hash, &out.damaged));
  return out;
}

Result<std::string> scene_canvas_content_hash(const ReadCanvas& read) {
  if (read.content_hash) return *read.content_hash;
  return canvas::canvas_content_hash(&normalize_scene_canvas, *read.canvas, read.bytes);
}

Result<SavedCanvas> write_scene_canvas(std::string_view root, json::Value canvas,
                                       const std::optional<std::string>& expected_hash,
                                       publication::Publication& pub, const ReadCanvas* earlier) {
  // The canvas and bytes read here: the earlier read's when the file still holds exactly its
  // canonical bytes (valid UTF-8 JSON, so also what a text read would find), else a read of its own.
  std::optional<std::string> read_bytes;
  std::optional<std::string> read_sha256;  // of `read_bytes`, when remembered with them
  canvas::SharedCanvas own;
  const json::Value* current = nullptr;
  if (earlier != nullptr && earlier->bytes) {
    const std::string path = TRY(resolve_project_relative_path(root, kSceneCanvasPath, true));
    auto file = TRY(file_write::read_file_limited(path, std::nullopt));
    if (file && file->bytes == *earlier->bytes) {
      read_bytes = std::move(file->bytes);
      read_sha256 = earlier->bytes_sha256;
      current = earlier->canvas.get();
    }
  }
  if (current == nullptr) {
    own = TRY(canvas::read_shared_canvas_file(root, kSceneCanvasPath, &normalize_scene_canvas, &read_bytes,
                                              &read_sha256));
    current = own.get();
  }
  if (expected_hash) {
    const bool known = earlier != nullptr && current == earlier->canvas.get() && earlier->content_hash;
    if ((known ? *earlier->content_hash
               : TRY(canvas::canvas_content_hash(&normalize_scene_canvas, *current, read_bytes))) != *expected_hash)
      return fail(std::string("save_conflict"));
  }
  const double revision = current->get("data")->get("revision")->as_f64().value_or(0);
  if (revision >= static_cast<double>(sidecar::kMaxSafeInteger)) return fail(std::string(kRevisionExhausted));

  // A canvas or `data` that is neither an object nor null has nowhere to hold the revision.
  json::Value next = canvas.is_null() ? json::Value::object() : std::move(canvas);
  if (!next.is_object()) return fail(std::string(error_codes::kInvalidRequest));
  json::Value* data = next.as_object()->find("data");
  if (!data) data = &next.as_object()->insert("data", json::Value::object());
  if (data->is_null()) *data = json::Value::object();
  if (!data->is_object()) return fail(std::string(error_codes::kInvalidRequest));
  json::Object& fields = *data->as_object();
  const json::Value new_revision(static_cast<uint64_t>(revision) + 1);
  const json::Value now(now_unix_ms());
  if (json::Value* r = fields.find("revision")) *r = new_revision; else fields.insert("revision", new_revision);
  if (json::Value* t = fields.find("updatedAt")) *t = now; else fields.insert("updatedAt", now);
  auto staged = std::make_shared<const json::Value>(normalize_scene_canvas_taking(next));

  const std::string path = TRY(resolve_project_relative_path(root, kSceneCanvasPath, true));
  std::string text = canvas::pretty_text(*staged);
  // The stored text: the bytes just read, or a text read of its own after a read of its own.
  std::optional<std::string> own_text;
  if (own) own_text = TRY(canvas::read_text_file(path));
  const std::optional<std::string>& stored = own ? own_text : read_bytes;
  // Bytes equal to those just read as the canonical canvas hold `current`; others are parsed.
  const bool as_read = stored && (!own || stored == read_bytes);
  if (stored && !as_read && !json_equal(parse_scene_canvas(*stored), *current))
    return fail(std::string("save_conflict"));
  // The new text is hashed once, for the journal and for the next save's guard.
  canvas::KnownDigests digests{as_read ? read_sha256 : std::nullopt, sha256_hex(text)};
  TRY(canvas::stage_canvas_text(pub, root, kSceneCanvasPath, path, stored, text, as_read, &digests));
  SavedCanvas saved{staged, TRY(content_hash_of_json(*staged))};
  // The pretty text of a canonical canvas reads back as exactly that canvas.
  canvas::remember_canvas(&normalize_scene_canvas, std::move(text), std::move(staged), saved.content_hash,
                          std::move(digests.text));
  return saved;
}

Result<SavedCanvas> save_scene_canvas(std::string_view root, json::Value canvas,
                                      const std::optional<std::string>& expected_hash, const ReadCanvas* earlier) {
  return canvas::in_own_publication<SavedCanvas>(
      root, [&](const std::string& canonical_root, publication::Publication& pub) {
        return write_scene_canvas(canonical_root, std::move(canvas), expected_hash, pub, earlier);
      });
}

}  // namespace data::scene

namespace data::canvas {
namespace {

constexpr std::string_view kParentCycle = "fablewick_agent.scene_parent_cycle";

bool listed(const json::Value* id, const std::vector<std::string>& ids) {
  const std::string* text = id ? id->as_string() : nullptr;
  return text && std::find(ids.begin(), ids.end(), *text) != ids.end();
}

// Builds the subtree of one scene document; `ancestors` holds the ids on the way from its root.
struct TreeBuild {
  const SceneDocuments& documents;
  const SceneIndex& stored;
  std::unordered_set<std::string_view> ancestors;

  Result<json::Value> node(size_t at, const std::optional<std::string_view>& parent, size_t index, size_t count) {
    const json::Value& record = *documents.records[at];
    const std::string& id = *record.get("id")->as_string();
    if (!ancestors.insert(id).second) return fail(std::string(kParentCycle));
    json::Array children;
    if (auto it = documents.children.find(id); it != documents.children.end()) {
      children.reserve(it->second.size());
      for (size_t i = 0; i < it->second.size(); ++i)
        children.push_back(TRY(node(it->second[i], std::string_view(id), i, it->second.size())));
    }
    ancestors.erase(id);
    const json::Value* title = record.get("title");
    json::Object entry;
    entry.reserve(6);
    entry.append_new("id", json::Value(id));
    entry.append_new("title", title ? *title : json::Value());
    entry.append_new("parentId", parent ? json::Value(std::string(*parent)) : json::Value());
    if (auto it = stored.find(id); it != stored.end()) {
      const json::Value* position = it->second->get("position");
      const json::Value* links = it->second->get("links");
      entry.append_new("position", position ? *position : json::Value());
      entry.append_new("links", links ? *links : json::Value::array());
    } else {
      entry.append_new("position", grid_position(index, count));
      entry.append_new("links", json::Value::array());
    }
    entry.append_new("children", json::Value(std::move(children)));
    return json::Value(std::move(entry));
  }
};

void count_ids(const json::Array& entries, std::unordered_set<std::string_view>& ids) {
  for (const json::Value& entry : entries) {
    ids.insert(*entry.get("id")->as_string());
    count_ids(*entry.get("children")->as_array(), ids);
  }
}

}  // namespace

SceneDocuments index_scene_documents(const std::vector<json::Value>& records) {
  SceneDocuments out;
  for (const json::Value& record : records) {
    const json::Value* id = record.get("id");
    if (!id || !id->is_string()) continue;
    out.records.push_back(&record);
    out.ids.insert(*id->as_string());
  }
  for (size_t i = 0; i < out.records.size(); ++i) {
    if (auto parent = valid_parent_location(*out.records[i], out.ids))
      out.children[*parent].push_back(i);
    else
      out.roots.push_back(i);
  }
  return out;
}

std::optional<std::string> valid_parent_location(const json::Value& record, const std::unordered_set<std::string>& ids) {
  const json::Value* parent = record.get("parentLocation");
  if (!parent || !parent->is_string() || !ids.contains(*parent->as_string())) return std::nullopt;
  return *parent->as_string();
}

void index_scene_entries(const json::Array& entries, SceneIndex& index) {
  for (const json::Value& entry : entries) {
    const json::Value* id = entry.get("id");
    if (!id || !id->is_string()) continue;
    index[*id->as_string()] = &entry;
    if (const json::Value* children = entry.get("children"); children && children->is_array())
      index_scene_entries(*children->as_array(), index);
  }
}

json::Value grid_position(size_t index, size_t count) {
  const size_t columns = count < 4 ? 2 : count <= 8 ? 3 : 4;
  const size_t spacing = count < 4 ? 240 : count <= 8 ? 200 : 180;
  const size_t row = index / columns;
  const size_t column = index % columns;
  const size_t in_row = std::min(count - row * columns, columns);
  json::Object position;
  position.reserve(2);
  position.append_new("x", json::Value(uint64_t{column * spacing + ((columns - in_row) * spacing) / 2}));
  position.append_new("y", json::Value(uint64_t{row * 180}));
  return json::Value(std::move(position));
}

Result<json::Array> build_scene_roots(const SceneDocuments& documents, const SceneIndex& stored) {
  TreeBuild build{documents, stored, {}};
  json::Array roots;
  roots.reserve(documents.roots.size());
  for (size_t i = 0; i < documents.roots.size(); ++i)
    roots.push_back(TRY(build.node(documents.roots[i], std::nullopt, i, documents.roots.size())));
  // A document in a parent cycle is never reached from a root; two documents with one id
  // leave fewer distinct ids than documents.
  std::unordered_set<std::string_view> reached;
  count_ids(roots, reached);
  if (reached.size() != documents.records.size()) return fail(std::string(kParentCycle));
  return roots;
}

json::Value* find_scene_entry(json::Array& entries, std::string_view id) {
  for (json::Value& entry : entries) {
    const json::Value* entry_id = entry.get("id");
    if (entry_id && entry_id->is_string() && *entry_id->as_string() == id) return &entry;
    json::Value* children = entry.as_object() ? entry.as_object()->find("children") : nullptr;
    if (children && children->is_array())
      if (json::Value* found = find_scene_entry(*children->as_array(), id)) return found;
  }
  return nullptr;
}

json::Array prune_scene_entries(const json::Array& entries, const std::optional<std::string>& parent,
                                const std::vector<std::string>& ids) {
  static const json::Array kNone;
  json::Array out;
  for (const json::Value& entry : entries) {
    // Entries outside the canonical form (no string id) are left out rather than guessed at.
    const json::Value* id = entry.get("id");
    if (!id || !id->is_string()) continue;
    const json::Value* children = entry.get("children");
    const json::Array& child_list = children && children->is_array() ? *children->as_array() : kNone;
    if (listed(id, ids)) {
      for (json::Value& child : prune_scene_entries(child_list, parent, ids)) out.push_back(std::move(child));
      continue;
    }
    json::Value copy = entry;
    json::Object& fields = *copy.as_object();
    const json::Value pruned(prune_scene_entries(child_list, *id->as_string(), ids));
    const json::Value parent_id = parent ? json::Value(*parent) : json::Value();
    if (json::Value* c = fields.find("children")) *c = pruned; else fields.insert("children", pruned);
    if (json::Value* p = fields.find("parentId")) *p = parent_id; else fields.insert("parentId", parent_id);
    if (!ids.empty())
      if (json::Value* links = fields.find("links"); links && links->is_array()) {
        json::Array kept;
        for (json::Value& link : *links->as_array())
          if (!listed(link.get("targetSceneId"), ids)) kept.push_back(std::move(link));
        *links = json::Value(std::move(kept));
      }
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

// Every entry of the tree is an object with a string id, and its children and links, when
// present, are arrays: a tree that is not is refused rather than pruned on a guess.
bool well_formed_scene_entries(const json::Array& entries) {
  for (const json::Value& entry : entries) {
    const json::Value* id = entry.get("id");
    if (!entry.is_object() || !id || !id->is_string()) return false;
    const json::Value* links = entry.get("links");
    if (links && !links->is_array()) return false;
    const json::Value* children = entry.get("children");
    if (children && (!children->is_array() || !well_formed_scene_entries(*children->as_array()))) return false;
  }
  return true;
}

}  // namespace

Result<json::Value> remove_scenes_from_config(const json::Value& canvas, const std::vector<std::string>& ids) {
  const json::Value* data = canvas.get("data");
  const json::Value* scenes = data ? data->get("scenes") : nullptr;
  if (!scenes || !scenes->is_array()) return fail(std::string("scene_config_invalid"));
  if (!well_formed_scene_entries(*scenes->as_array()))
    return fail(DataError::with_message(error_codes::kInvalidRequest, "scene_config_invalid"));
  json::Value copy = canvas;
  *copy.as_object()->find("data")->as_object()->find("scenes") =
      json::Value(prune_scene_entries(*scenes->as_array(), std::nullopt, ids));
  return copy;
}

}  // namespace data::canvas
