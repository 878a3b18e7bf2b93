// Assembling the worldview config from the index and each map's sidecar and manifest, and
// splitting a config back into them in the caller's publication. A sidecar whose rewrite
// would drop a hand-edited placement or image is quarantined first; an unchanged one stays.
#include "worldview/map_files.h"

#include <cmath>

#include "base/clock.h"
#include "base/ids.h"
#include "base/json_equal.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "manifest/manifest_load.h"
#include "manifest/worldview.h"
#include "manifest/manifest_write.h"
#include "manifest/worldview_write.h"
#include "store/database_recovery.h"
#include "worldview/config.h"

namespace data::worldview {

namespace {

// Translates between the config in memory and its stored parts: the index, plus one sidecar and
// one manifest in each map's folder. read_map_index joins the index with the sidecars without
// writing, while write_config splits a config up again and stages the parts in the caller's
// publication, the index first. normalize_map_sidecars works apart from that publication: it
// rewrites sidecars one at a time and keeps a copy of the old bytes where content would be lost.
// Both directions hold placements by entry name in the sidecar and as a list of pins in the
// config.
constexpr uint64_t kMaxSafe = 9'007'199'254'740'991ULL;

// Relative to the project root with forward slashes: folder "North/Coast" gives
// "worldviews/North/Coast/" plus the sidecar's name. The same text appears in error details and
// quarantine lines.
std::string sidecar_relative(std::string_view folder_path) {
  return "worldviews/" + std::string(folder_path) + "/" + std::string(kSidecarName);
}

// The parsed sidecar, or none for bytes that are not UTF-8 or not JSON (leading byte-order
// marks skipped).
std::optional<json::Value> parse_sidecar(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return std::nullopt;
  while (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto parsed = json::parse(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Starts from the default sidecar and copies over only what passes its check, so the expected
// members exist with known types and drops_content can read them without tests. The map id comes
// from the caller; the one in the file is ignored.
json::Value normal_sidecar(const json::Value& parsed, std::string_view map_id) {
  json::Value out = default_map_visual(map_id);
  json::Object& fields = *out.as_object();
  if (const json::Value* placements = parsed.get("placements"); placements && placements->is_object()) {
    json::Object kept;
    for (const auto& member : *placements->as_object()) {
      // A placement with an empty name or bad coordinates is left out silently here; drops_content
      // notices it by the smaller count.
      if (member.key.empty()) continue;
      // The parsed object's keys are unique already: no search per member.
      if (auto placement = normalize_placement(member.value)) kept.append_repeated(member.key, std::move(*placement));
    }
    fields["placements"] = json::Value(std::move(kept));
  }
  const json::Value* image = parsed.get("image");
  const json::Value* asset = image ? image->get("assetPath") : nullptr;
  if (asset && asset->is_string() && is_asset_path(*asset->as_string()))
    (*fields["image"].as_object())["assetPath"] = *asset;
  const json::Value* updated = parsed.get("updatedAt");
  if (updated && updated->is_number()) {
    double d = updated->as_f64().value_or(-1);
    // Accepts whole numbers up to kMaxSafe and tests the range before the cast to an integer.
    // Otherwise the default time 0 stays.
    if (std::isfinite(d) && d >= 0 && std::floor(d) == d && d <= static_cast<double>(kMaxSafe)) {
      uint64_t v = updated->is_integer() ? updated->as_u64().value_or(0) : static_cast<uint64_t>(d);
      if (v <= kMaxSafe) fields["updatedAt"] = json::Value(v);
    }
  }
  return out;
}

// Whether the normal form leaves out a placement or an image the stored sidecar holds.
bool drops_content(const json::Value& parsed, const json::Value& normal) {
  // Stored JSON that is not an object, such as an array or a string, counts as content that the
  // rewrite would lose; null does not.
  if (!parsed.is_object()) return !parsed.is_null();
  const json::Value* placements = parsed.get("placements");
  // Comparing counts is enough because normal_sidecar only leaves placements out and never adds
  // one. With five stored and one of them at x 1.4, four remain and the answer is true.
  if (placements && placements->is_object() &&
      placements->as_object()->size() > normal.get("placements")->as_object()->size())
    return true;
  if (placements && !placements->is_object() && !placements->is_null()) return true;
  const json::Value* image = parsed.get("image");
  const json::Value* asset = image ? image->get("assetPath") : nullptr;
  // A stored asset path that is not null but has become null in the normal form was refused by
  // normal_sidecar. Other members the normal form leaves out do not count as content here.
  return asset && !asset->is_null() && normal.get("image")->get("assetPath")->is_null();
}

// One line of the quarantine audit for a sidecar copy kept before its rewrite.
Result<void> append_quarantine_line(std::string_view project_root, std::string_view map_id,
                                    std::string_view folder_path, const std::string& source,
                                    const std::string& copy) {
  // Builds the entry first, then adds it to the text already in the audit. An existing audit and a
  // missing one are published in different ways below.
  json::Object entry;
  entry.insert("id", json::Value(new_uuid_v4()));
  entry.insert("createdAtMs", json::Value(now_unix_ms()));
  entry.insert("mapId", json::Value(std::string(map_id)));
  entry.insert("folderPath", json::Value(std::string(folder_path)));
  entry.insert("sourceRelativePaths", json::Value(json::Array{json::Value(source)}));
  entry.insert("quarantineRelativePaths", json::Value(json::Array{json::Value(copy)}));
  std::string path = TRY(resolve_project_relative_path(project_root, kQuarantineAudit, true));
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  std::string old_text = read ? read->bytes : std::string();
  std::string text = old_text;
  // A last line without its newline is ended first, so that the new entry does not run into it.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += json::Value(std::move(entry)).dump() + "\n";
  // The old text goes along with the new one, so the publishing call knows what content the update
  // was based on.
  if (read) return publication::publish_project_file(std::string(project_root), path, old_text, text);
  // A missing audit is created in a publication of its own, opened and closed within this function
  // and separate from any the caller holds.
  std::string root = TRY(manifest::canonical_root(project_root));
  publication::Publication pub = TRY(publication::Publication::open(root));
  auto written = pub.write_file(path, text, true);
  // Handled by hand and not with TRY, because the open publication has to be aborted before the
  // error is returned. If the abort fails too, its error is the one reported.
  if (!written) {
    TRY(publication::Publication::abort(std::move(pub)));
    return fail(written.error());
  }
  TRY(publication::Publication::commit_without_database(std::move(pub)));
  return {};
}

// Whether the stored sidecar at `path` equals `sidecar` but for its time.
Result<bool> sidecar_holds(const std::string& path, const json::Value& sidecar) {
  // Puts the time of `sidecar` into the stored copy in memory and then compares the two whole
  // values. The file itself is not touched.
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  if (!read) return false;
  auto stored = json::parse(read->bytes);
  // A sidecar that does not parse, is not an object or has no time counts as different, which
  // makes write_config write it again.
  if (!stored || !stored->is_object() || !stored->get("updatedAt")) return false;
  (*stored->as_object())["updatedAt"] = *sidecar.get("updatedAt");
  return json_equal(*stored, sidecar);
}

DataError damaged_sidecar(std::string_view relative) {
  json::Object details;
  details.insert("path", json::Value(std::string(relative)));
  return DataError(std::string("project_file_damaged"), std::nullopt, json::Value(std::move(details)));
}

// What a map's config record takes from its sidecar: the image and the pins of the sidecar's
// normal form, built straight from the parsed placements (no intermediate sidecar value).
struct SidecarView {
  // Stays null unless read_sidecar finds a path that passes is_asset_path.
  json::Value image;  // asset path or null
  json::Array pins;   // {"x", "y", "entryId"}, in placement order
};

// The sidecar of one map as its config record reads it: empty when missing (or damaged, in
// tolerant mode).
Result<SidecarView> read_sidecar(std::string_view project_root, const std::string& folder, ReadMode mode) {
  std::string relative = sidecar_relative(folder);
  std::string path = TRY(resolve_project_relative_path(project_root, relative, true));
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  SidecarView view;
  // A missing sidecar is no error in either mode: the map simply has no image and no pins.
  if (!read) return view;
  auto parsed = parse_sidecar(read->bytes);
  if (!parsed) {
    // Strict mode reports the damaged file by its relative path. In the other mode the map is
    // shown empty, and the file keeps its bytes.
    if (mode == ReadMode::Strict) return fail(damaged_sidecar(relative));
    return view;
  }
  if (const json::Value* placements = parsed->get("placements"); placements && placements->is_object())
    for (auto& member : *parsed->as_object()->find("placements")->as_object()) {
      if (member.key.empty()) continue;
      if (placement_is_normal(member.value)) {
        // Already {"x", "y"} in normal form: the parsed object becomes the pin.
        json::Value pin = std::move(member.value);
        // Appending the name last gives the key order x, y, entryId, the same order that the
        // rebuilt pins below get.
        pin.as_object()->append_repeated("entryId", json::Value(std::move(member.key)));
        view.pins.push_back(std::move(pin));
        // Both the key and the value have been moved from, so the slower path must not see this
        // member.
        continue;
      }
      auto at = placement_of(member.value);
      // A placement out of range is missing from the view but stays in the file, since reading
      // writes nothing back.
      if (!at) continue;
      json::Object pin;
      pin.append_repeated("x", json::Value(at->first));
      pin.append_repeated("y", json::Value(at->second));
      pin.append_repeated("entryId", json::Value(std::move(member.key)));
      view.pins.push_back(json::Value(std::move(pin)));
    }
  const json::Value* image = parsed->get("image");
  const json::Value* asset = image ? image->get("assetPath") : nullptr;
  if (asset && asset->is_string() && is_asset_path(*asset->as_string())) view.image = *asset;
  return view;
}

// Turns a damaged index into an error and leaves the caller to tell a present index from an absent
// one. Callers test `present` before they read "maps", because the returned value is only relied
// on when it is true.
Result<json::Value> present_index(std::string_view project_root, bool& present) {
  manifest::WorldviewLoad load = TRY(manifest::read_worldview_index(project_root, manifest::Rewrite::Never));
  if (load.state == manifest::WorldviewLoad::State::Damaged) {
    json::Object details;
    details.insert("section", json::Value("worldview"));
    return fail(DataError(std::string(manifest::kManifestDamaged), std::nullopt, json::Value(std::move(details))));
  }
  present = load.state == manifest::WorldviewLoad::State::Present;
  return std::move(load.canonical);
}

// An absent member becomes an explicit null, so records built with it keep the same set of keys
// whatever the source lacks.
json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* value = object.get(key);
  return value ? *value : json::Value();
}

}  // namespace

bool is_asset_path(std::string_view path) {
  if (path.size() <= 7 || !path.starts_with("_assets/")) return false;
  std::string lower;
  // Lowercases ASCII letters for the extension test alone. "_assets/Sea.WEBP" passes that test,
  // while "_Assets/sea.webp" fails the prefix test above, which respects case.
  for (char c : path) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.size() <= 4 || !lower.ends_with(".webp")) return false;
  // The loop below splits at forward slashes only, so a backslash would otherwise stay hidden
  // inside a segment.
  if (path.find('\\') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Each segment is tested by itself: "_assets/a/b.webp" is checked as "_assets", "a" and
    // "b.webp". One refused segment refuses the path.
    if (!is_valid_path_segment(segment)) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The shared starting point of normal_sidecar and write_config, so both produce the same members
// in the same order. Time 0 and a null asset path stand for values not set yet.
json::Value default_map_visual(std::string_view map_id) {
  json::Object image;
  image.insert("assetPath", json::Value());
  json::Object out;
  out.insert("schemaVersion", json::Value(1));
  out.insert("kind", json::Value("worldview-map-visual"));
  out.insert("mapId", json::Value(std::string(map_id)));
  out.insert("image", json::Value(std::move(image)));
  out.insert("placements", json::Value::object());
  out.insert("updatedAt", json::Value(0));
  return json::Value(std::move(out));
}

Result<void> normalize_map_visual(std::string_view project_root, std::string_view folder_path,
                                  std::string_view map_id) {
  std::string path = TRY(resolve_project_relative_path(project_root, sidecar_relative(folder_path), true));
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  // A missing sidecar is not created here, and one that does not parse is left as it is below;
  // both count as success.
  if (!read) return {};
  auto parsed = parse_sidecar(read->bytes);
  if (!parsed) return {};
  json::Value normal = normal_sidecar(*parsed, map_id);
  // Tested before anything is written, since the comparison needs both the stored value and its
  // normal form.
  if (drops_content(*parsed, normal)) {
    // The rewrite would lose a placement or the image a hand edit broke: the old bytes go
    // aside first, listed with the quarantined sidecars.
    const std::string relative = sidecar_relative(folder_path);
    // The order matters: copy, audit line, rewrite. If either of the first two fails, the function
    // returns before the rewrite and the sidecar still holds its old bytes.
    std::string copy = TRY(database::keep_copy_before_repair(std::string(project_root), relative, kQuarantineFolder,
                                                             "map-sidecar", "json", read->bytes,
                                                             "normalize_worldview_map_sidecar"));
    TRY(append_quarantine_line(project_root, map_id, folder_path, relative, copy));
  }
  // The bytes read above are passed along for comparison, so a sidecar already in normal form is
  // not rewritten.
  return publication::write_json_file_if_changed(std::string(project_root), path, read->bytes, normal);
}

Result<void> normalize_map_sidecars(std::string_view project_root) {
  // Runs before the index is read; its result is not kept, but a failure ends the call.
  TRY(manifest::load_checked(project_root, "worldview", "en"));
  bool present = false;
  json::Value index = TRY(present_index(project_root, present));
  if (!present) return {};
  // Each sidecar is handled on its own. The first failure ends the loop, and the sidecars before
  // it stay rewritten.
  for (const json::Value& map : *index.get("maps")->as_array())
    TRY(normalize_map_visual(project_root, *map.get("path")->as_string(), *map.get("id")->as_string()));
  return {};
}

Result<json::Value> read_map_index(std::string_view project_root, ReadMode mode) {
  bool present = false;
  json::Value index = TRY(present_index(project_root, present));
  // A project without an index reads as the default config with revision 0 and no maps, not as an
  // error.
  if (!present) return default_config();
  json::Array records;
  for (const json::Value& entry : *index.get("maps")->as_array()) {
    const std::string& folder = *entry.get("path")->as_string();
    // Reading writes nothing: the sidecar's normal form is built in memory.
    SidecarView sidecar = TRY(read_sidecar(project_root, folder, mode));
    json::Object record;
    record.insert("id", member_or_null(entry, "id"));
    record.insert("title", member_or_null(entry, "title"));
    // The index calls the folder "path" and the config calls it "folderPath"; write_index
    // translates back.
    record.insert("folderPath", member_or_null(entry, "path"));
    record.insert("image", std::move(sidecar.image));
    record.insert("order", member_or_null(entry, "order"));
    record.insert("pins", json::Value(std::move(sidecar.pins)));
    records.push_back(json::Value(std::move(record)));
  }
  // Starts from the defaults, but the members copied from the index replace them even when absent
  // there, and then become null.
  json::Value config = default_config();
  json::Object& fields = *config.as_object();
  for (const char* key : {"revision", "activeMapId", "hiddenAssets", "updatedAt"}) fields[key] = member_or_null(index, key);
  // The pins were built from placements (unique names) in normal form.
  fields["maps"] = normalize_maps(std::move(records), true);
  // A valid asset path stands as the sidecar keeps it, whether or not its file is there yet:
  // the reply of the setImage that stored it shows it, and so does every read after.
  return config;
}

// Tells three cases apart: a value for a present index, an empty optional for an absent one and an
// error for a damaged one.
Result<std::optional<json::Value>> stored_index(std::string_view project_root) {
  bool present = false;
  json::Value index = TRY(present_index(project_root, present));
  if (!present) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(index));
}

Result<std::vector<MapIndexEntry>> map_index_entries(std::string_view project_root) {
  // Checks the section before reading, which read_map_index and stored_index do not do.
  TRY(manifest::load_checked(project_root, "worldview", "en"));
  bool present = false;
  json::Value index = TRY(present_index(project_root, present));
  std::vector<MapIndexEntry> out;
  // No index gives an empty list, the same answer as an index without maps.
  if (!present) return out;
  for (const json::Value& map : *index.get("maps")->as_array())
    out.push_back({*map.get("id")->as_string(), *map.get("path")->as_string()});
  return out;
}

// Stages the text in the caller's publication, so nothing is final until the caller commits. The
// file is read first to choose between creating it and replacing it.
Result<void> publish_text_file(const std::string& path, std::string_view text, publication::Publication& publication) {
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  if (!read) {
    TRY(publication.write_file(path, text, true));
    return {};
  }
  // Passes the hash of the bytes just read, which ties the replacement to that content.
  TRY(publication.write_file_if_unchanged(path, text, sha256_hex(read->bytes)));
  return {};
}

Result<void> write_index(std::string_view project_root, const json::Value& config, const json::Value* items,
                         publication::Publication& publication) {
  const uint64_t now = now_unix_ms();
  const json::Value* maps = config.get("maps");
  if (maps == nullptr || !maps->is_array()) return fail(std::string("invalid_worldview_config"));
  // Map records of the stored index keep their creation time across rewrites.
  std::string path = TRY(manifest::section_manifest_path(project_root, "worldview"));
  manifest::ManifestRead stored = TRY(manifest::read_manifest_value(path));
  const json::Value* stored_maps =
      stored.state == manifest::ManifestRead::State::Present ? stored.content.value.get("maps") : nullptr;
  // Finds the creation time of a map by its id in the stored index. The pointer leads into
  // `stored`, so it is only good while that lives. An unknown id gives null, and the new record
  // then has no "createdAt".
  auto created_at = [&](const json::Value& id) -> const json::Value* {
    if (stored_maps == nullptr || !stored_maps->is_array()) return nullptr;
    for (const json::Value& record : *stored_maps->as_array())
      if (const json::Value* rid = record.get("id"); rid && id.is_string() && *rid == id) return record.get("createdAt");
    return nullptr;
  };
  json::Array records;
  uint64_t order = 0;
  for (const json::Value& map : *maps->as_array()) {
    json::Object record;
    record.insert("id", member_or_null(map, "id"));
    record.insert("title", member_or_null(map, "title"));
    record.insert("path", member_or_null(map, "folderPath"));
    // Numbers come from the place in the array and not from the map's own "order", so the config's
    // maps have to be sorted already, as normalize_maps leaves them.
    record.insert("order", json::Value(order++));
    if (const json::Value* created = created_at(member_or_null(map, "id"))) record.insert("createdAt", *created);
    // Each record gets the current time, changed or not. The time of the index as a whole comes
    // from the config below.
    record.insert("updatedAt", json::Value(now));
    records.push_back(json::Value(std::move(record)));
  }
  json::Object index;
  index.insert("schemaVersion", json::Value(2));
  index.insert("kind", json::Value("worldview-index"));
  index.insert("revision", member_or_null(config, "revision"));
  index.insert("activeMapId", member_or_null(config, "activeMapId"));
  index.insert("hiddenAssets", member_or_null(config, "hiddenAssets"));
  index.insert("maps", json::Value(std::move(records)));
  index.insert("updatedAt", member_or_null(config, "updatedAt"));
  // With a null `items` the key is left out entirely and not written as null.
  if (items) index.insert("items", *items);
  // The header goes before the JSON, so the stored text as a whole is more than the JSON value.
  std::string text = std::string(manifest::kWorldviewHeader) + manifest::manifest_json_bytes(json::Value(std::move(index)));
  return publish_text_file(path, text, publication);
}

Result<void> write_config(std::string_view project_root, const json::Value& config,
                          publication::Publication& publication) {
  // The index is read before it is replaced because its "items" are not part of the config;
  // without this step a config change would drop them.
  std::string index_path = TRY(manifest::section_manifest_path(project_root, "worldview"));
  manifest::ManifestRead stored = TRY(manifest::read_manifest_value(index_path));
  const json::Value* items =
      stored.state == manifest::ManifestRead::State::Present ? stored.content.value.get("items") : nullptr;
  std::optional<json::Value> kept = items ? std::optional<json::Value>(*items) : std::nullopt;
  TRY(write_index(project_root, config, kept ? &*kept : nullptr, publication));
  const uint64_t now = now_unix_ms();
  // Goes through the maps of the new config only. The folder of a map that is no longer listed is
  // not touched here.
  for (const json::Value& map : *config.get("maps")->as_array()) {
    const json::Value* id = map.get("id");
    const json::Value* folder = map.get("folderPath");
    // The index is already staged at this point, so a failure leaves the caller's publication
    // partly filled.
    if (id == nullptr || !id->is_string() || folder == nullptr || !folder->is_string())
      return fail(std::string("invalid_worldview_config"));
    std::string directory = TRY(resolve_project_relative_path(project_root, "worldviews/" + *folder->as_string(), true));
    // Only a directory that is not there yet is staged, which covers new maps and changed folder
    // names.
    if (!TRY(file_write::probe_path(directory))) TRY(publication.create_directory(directory));
    json::Value sidecar = default_map_visual(*id->as_string());
    json::Object& fields = *sidecar.as_object();
    (*fields["image"].as_object())["assetPath"] = member_or_null(map, "image");
    json::Object placements;
    if (const json::Value* pins = map.get("pins"); pins && pins->is_array())
      for (const json::Value& pin : *pins->as_array()) {
        const json::Value* entry = pin.get("entryId");
        if (entry == nullptr || !entry->is_string()) continue;
        json::Object at;
        at.insert("x", member_or_null(pin, "x"));
        at.insert("y", member_or_null(pin, "y"));
        // Assigned by name, so for two pins of one entry the later coordinates win. Normalised
        // maps hold one pin per entry.
        placements[*entry->as_string()] = json::Value(std::move(at));
      }
    fields["placements"] = json::Value(std::move(placements));
    // Set before the comparison below, which ignores it: a new time alone does not cause a write.
    fields["updatedAt"] = json::Value(now);
    std::string sidecar_path = TRY(resolve_project_relative_path(project_root, sidecar_relative(*folder->as_string()), true));
    // A sidecar that already holds this map's image and placements is left as it is, so a
    // change to one map rewrites one sidecar (its time is that of its last change).
    if (!TRY(sidecar_holds(sidecar_path, sidecar)))
      TRY(publication.write_file(sidecar_path, manifest::manifest_json_bytes(sidecar), false));
    manifest::WorldviewLoad map_manifest =
        TRY(manifest::load_map_manifest(project_root, *folder->as_string(), manifest::Rewrite::Never));
    // Only a missing map manifest is created, with an empty item list. One in another state is
    // left alone, because its items are not held in the config and could not be rebuilt from it.
    if (map_manifest.state == manifest::WorldviewLoad::State::Missing) {
      json::Object fresh;
      fresh.insert("schemaVersion", json::Value(1));
      fresh.insert("kind", json::Value("worldview-map"));
      fresh.insert("items", json::Value::array());
      fresh.insert("updatedAt", json::Value(now));
      std::string manifest_path = TRY(manifest::map_manifest_path(project_root, *folder->as_string()));
      TRY(publication.write_file(manifest_path, manifest::manifest_json_bytes(json::Value(std::move(fresh))), true));
    }
  }
  return {};
}

}  // namespace data::worldview
