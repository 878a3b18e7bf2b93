#include "canvas/scene_canvas.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/clock.h"
#include "base/content_hash.h"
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

// A string whose length in UTF-16 units lies in [min, max], unchanged.
std::optional<std::string> read_text_field(const json::Value* value, size_t min, size_t max) {
  const std::string* text = value ? value->as_string() : nullptr;
  if (!text) return std::nullopt;
  const size_t units = utf8::utf16_length(*text);
  if (units < min || units > max) return std::nullopt;
  return *text;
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

json::Value coordinate(const json::Value* position, std::string_view key) {
  const json::Value* value = position && position->is_object() ? position->get(key) : nullptr;
  if (value && value->is_number() && std::isfinite(value->as_f64().value_or(NAN))) return *value;
  return json::Value(uint64_t{0});
}

std::optional<json::Value> normalize_link(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = read_text_field(value.get("id"), 1, 80);
  auto target = read_text_field(value.get("targetSceneId"), 1, 128);
  if (!id || !target) return std::nullopt;
  json::Object link;
  link.insert("id", json::Value(std::move(*id)));
  link.insert("targetSceneId", json::Value(std::move(*target)));
  if (const std::string* name = value.get("name") ? value.get("name")->as_string() : nullptr) {
    const std::string_view trimmed = text::trim(*name);
    const size_t units = utf8::utf16_length(trimmed);
    if (units >= 1 && units <= 100) link.insert("name", json::Value(std::string(trimmed)));
  }
  return json::Value(std::move(link));
}

// The first `limit` elements of an array member, each through `normalise`, keeping results.
template <class Normalise>
json::Array normalized_list(const json::Value* list, size_t limit, Normalise normalise) {
  json::Array out;
  const json::Array* items = list ? list->as_array() : nullptr;
  if (!items) return out;
  const size_t count = std::min(items->size(), limit);
  for (size_t i = 0; i < count; ++i)
    if (auto kept = normalise((*items)[i])) out.push_back(std::move(*kept));
  return out;
}

json::Value empty_canvas() { return normalize_scene_canvas(json::Value()); }

}  // namespace

std::optional<json::Value> normalize_scene(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = read_text_field(value.get("id"), 1, 128);
  if (!id) return std::nullopt;
  json::Object scene;
  scene.insert("id", json::Value(std::move(*id)));
  scene.insert("title", json::Value(read_text_field(value.get("title"), 0, 200).value_or("")));
  auto parent = read_text_field(value.get("parentId"), 1, 128);
  scene.insert("parentId", parent ? json::Value(std::move(*parent)) : json::Value());
  json::Object position;
  position.insert("x", coordinate(value.get("position"), "x"));
  position.insert("y", coordinate(value.get("position"), "y"));
  scene.insert("position", json::Value(std::move(position)));
  scene.insert("links", json::Value(normalized_list(value.get("links"), kMaxListElements, normalize_link)));
  scene.insert("children", json::Value(normalized_list(value.get("children"), kMaxListElements, normalize_scene)));
  return json::Value(std::move(scene));
}

json::Value normalize_scene_canvas(const json::Value& value) {
  const json::Value* data = value.is_object() ? value.get("data") : nullptr;
  if (data && !data->is_object()) data = nullptr;
  json::Object out;
  out.insert("revision", counter_or_zero(data ? data->get("revision") : nullptr));
  out.insert("updatedAt", counter_or_zero(data ? data->get("updatedAt") : nullptr));
  out.insert("scenes", json::Value(normalized_list(data ? data->get("scenes") : nullptr, kMaxTopLevelScenes,
                                                   normalize_scene)));
  json::Object canvas;
  canvas.insert("data", json::Value(std::move(out)));
  return json::Value(std::move(canvas));
}

json::Value parse_scene_canvas(std::string_view text) { return normalize_scene_canvas(canvas::parse_or_null(text)); }

Result<json::Value> read_scene_canvas(std::string_view root) {
  const std::string path = TRY(resolve_project_relative_path(root, kSceneCanvasPath, true));
  auto file = TRY(file_write::read_file_limited(path, std::nullopt));
  if (!file) return empty_canvas();
  if (!utf8::is_valid(file->bytes)) return empty_canvas();
  auto parsed = json::parse(file->bytes);
  if (!parsed) return empty_canvas();
  json::Value canonical = normalize_scene_canvas(*parsed);
  if (!canvas::same_json(*parsed, canonical)) {
    const std::string canonical_root = TRY(canvas::canonical_root(root));
    TRY(publication::write_json_file_if_changed(canonical_root, path, file->bytes, canonical));
  }
  return canonical;
}

Result<json::Value> write_scene_canvas(std::string_view root, const json::Value& canvas,
                                       const std::optional<std::string>& expected_hash,
                                       publication::Publication& pub) {
  const json::Value current = TRY(read_scene_canvas(root));
  if (expected_hash && TRY(content_hash_of_json(current)) != *expected_hash) return fail(std::string("save_conflict"));
  const double revision = current.get("data")->get("revision")->as_f64().value_or(0);
  if (revision >= static_cast<double>(sidecar::kMaxSafeInteger)) return fail(std::string(kRevisionExhausted));

  // A canvas or `data` that is neither an object nor null has nowhere to hold the revision.
  json::Value next = canvas.is_null() ? json::Value::object() : canvas;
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
  json::Value staged = normalize_scene_canvas(next);

  const std::string path = TRY(resolve_project_relative_path(root, kSceneCanvasPath, true));
  const std::string text = canvas::pretty_text(staged);
  const std::optional<std::string> stored = TRY(canvas::read_text_file(path));
  if (stored && !canvas::same_json(parse_scene_canvas(*stored), current)) return fail(std::string("save_conflict"));
  TRY(canvas::stage_canvas_text(pub, path, stored, text));
  return staged;
}

Result<json::Value> save_scene_canvas(std::string_view root, const json::Value& canvas,
                                      const std::optional<std::string>& expected_hash) {
  return canvas::in_own_publication(root, [&](const std::string& canonical_root, publication::Publication& pub) {
    return write_scene_canvas(canonical_root, canvas, expected_hash, pub);
  });
}

}  // namespace data::scene

namespace data::canvas {
namespace {

bool listed(const json::Value* id, const std::vector<std::string>& ids) {
  const std::string* text = id ? id->as_string() : nullptr;
  return text && std::find(ids.begin(), ids.end(), *text) != ids.end();
}

}  // namespace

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

Result<json::Value> remove_scenes_from_config(const json::Value& canvas, const std::vector<std::string>& ids) {
  const json::Value* data = canvas.get("data");
  const json::Value* scenes = data ? data->get("scenes") : nullptr;
  if (!scenes || !scenes->is_array()) return fail(std::string("scene_config_invalid"));
  json::Value copy = canvas;
  *copy.as_object()->find("data")->as_object()->find("scenes") =
      json::Value(prune_scene_entries(*scenes->as_array(), std::nullopt, ids));
  return copy;
}

}  // namespace data::canvas
