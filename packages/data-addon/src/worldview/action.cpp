// The worldview action's operations: reads built in memory, the first config, the section
// reset, map mutations (the agent's guarded by expectations), removed maps quarantined and
// staged for deletion, image installation and the quarantine listing; each write one
// publication, through the section services the routing installs.
#include "worldview/action.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <filesystem>

#include "base/base64.h"
#include "base/clock.h"
#include "base/content_hash.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "base/project_files.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "json/reader.h"
#include "manifest/manifest_files.h"
#include "manifest/manifest_write.h"
#include "manifest/worldview.h"
#include "session/project_context.h"
#include "worldview/config.h"
#include "worldview/map_files.h"
#include "session/family_registry.h"
#include "worldview/section_services.h"

namespace data::worldview {

namespace {

namespace fs = std::filesystem;
using publication::Publication;

constexpr std::string_view kSection = "worldview";
constexpr std::string_view kDeleteStage = project_files::kFileDeleteStageFolder;
constexpr uint64_t kMaxAssetBytes = 10'485'760;
// Base64 turns each started group of 3 bytes into 4 characters: (10485760 + 2) / 3 = 3495254
// groups, so 13981016 characters.
constexpr uint64_t kMaxAssetBase64 = (kMaxAssetBytes + 2) / 3 * 4;

DataError code(std::string_view text) { return DataError(std::string(text)); }

// The installed service, or the refusal naming it.
template <class F>
Result<const F*> service(const F& slot, std::string_view name) {
  // An empty slot becomes an error the caller can return; calling an empty std::function would
  // throw instead.
  if (!slot) return fail(data::unsupported_operation("source", "worldview." + std::string(name)));
  // The address of the slot itself is returned, so it must stay installed while the call runs.
  return &slot;
}
// Gives the callable itself, to be followed by its arguments. TRY leaves the surrounding function
// when the service is absent, so the macro belongs in functions that return a Result; the slot's
// name also becomes the name in the error.
#define WV_SERVICE(name) (*TRY(service(section_services().name, #name)))

json::Value strings(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.push_back(json::Value(t));
  return json::Value(std::move(out));
}

// A missing member and one that is not a string both count as unequal, so callers can pass the
// result of get() untested.
bool is_text(const json::Value* v, std::string_view text) { return v && v->is_string() && *v->as_string() == text; }

// For a state whose "maps" is known to be an array, as it is dereferenced untested; the const form
// below accepts any value. The pointer leads into the array and is lost when maps are added or
// removed.
json::Value* find_map(json::Value& state, std::string_view id) {
  for (json::Value& map : *(*state.as_object())["maps"].as_array())
    if (is_text(map.get("id"), id)) return &map;
  return nullptr;
}
const json::Value* find_map(const json::Value& state, std::string_view id) {
  const json::Value* maps = state.get("maps");
  if (maps == nullptr || !maps->is_array()) return nullptr;
  for (const json::Value& map : *maps->as_array())
    if (is_text(map.get("id"), id)) return &map;
  return nullptr;
}

// Changes ASCII letters alone, so the bytes of other UTF-8 characters stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Adds `path` to hiddenAssets unless listed.
void hide(json::Value& state, const std::string& path) {
  // A missing or malformed list is replaced by an empty one before the search, so the push below
  // has an array to go to.
  json::Value& hidden = (*state.as_object())["hiddenAssets"];
  if (!hidden.is_array()) hidden = json::Value::array();
  for (const json::Value& h : *hidden.as_array())
    if (is_text(&h, path)) return;
  hidden.as_array()->push_back(json::Value(path));
}

// Pins whose entryId is missing or not a string are kept, since they belong to none of the given
// documents.
void drop_pins_of(json::Value& map, const std::vector<std::string>& ids) {
  json::Value* pins = map.as_object()->find("pins");
  if (pins == nullptr || !pins->is_array()) return;
  std::erase_if(*pins->as_array(), [&](const json::Value& pin) {
    const json::Value* entry = pin.get("entryId");
    return entry && entry->is_string() && std::find(ids.begin(), ids.end(), *entry->as_string()) != ids.end();
  });
}

// Trimming comes first so that leading blanks do not use up the 80 UTF-16 units.
std::string normal_title(std::string_view title) { return text::truncate_utf16(text::trim(title), 80); }

// ---- folders and assets -------------------------------------------------------------------

std::optional<std::string> folder_name_from_title(std::string_view title) {
  // None means the title gives no usable single folder name: a new map then falls back to "Map N",
  // and a renamed one keeps its folder while its title changes.
  if (title.empty()) return std::nullopt;
  auto name = manifest::json_path_segments(json::Value(text::sanitize_file_name(title, 80, "_")));
  if (!name || name->find('/') != std::string::npos) return std::nullopt;
  return name;
}

// The map id a folder's sidecar records, when it records one.
Result<std::optional<std::string>> recorded_map_id(std::string_view root, const std::string& folder) {
  // A sidecar that is absent, is not JSON or has no text mapId gives none. Only a path that cannot
  // be resolved or a failing read is an error.
  std::string path = TRY(resolve_project_relative_path(root, project_files::map_sidecar_path(folder), true));
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  if (!read) return std::optional<std::string>();
  auto parsed = json::parse(read->bytes);
  if (!parsed || !parsed->get("mapId") || !parsed->get("mapId")->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(*parsed->get("mapId")->as_string());
}

Result<std::string> allocate_map_folder(std::string_view root, const std::optional<std::string>& parent,
                                        const std::string& base, std::string_view map_id,
                                        const std::vector<std::string>& taken) {
  // Tries "Harbor", then "Harbor 2", "Harbor 3" and so on, under the parent when there is one. The
  // numbering ends at 9999 with an error, so the search is bounded.
  for (int n = 1; n <= 9999; ++n) {
    std::string name = n == 1 ? base : base + " " + std::to_string(n);
    std::string candidate = parent ? *parent + "/" + name : name;
    // Folders of the other maps are passed over even when they do not exist on disk, so two maps
    // do not come to share one.
    if (std::find(taken.begin(), taken.end(), candidate) != taken.end()) continue;
    if (manifest::is_in_assets_folder(candidate)) continue;
    std::string path = TRY(resolve_project_relative_path(root, "worldviews/" + candidate, true));
    // A name with nothing on disk is free.
    if (!TRY(file_write::probe_path(path))) return candidate;
    auto recorded = TRY(recorded_map_id(root, candidate));
    // A folder that exists may still be taken when its sidecar records this very map. That lets a
    // rename settle on the map's current folder, which the caller then sees as no move.
    if (recorded && *recorded == map_id) return candidate;
  }
  return fail(code("worldview_map_folder_exhausted"));
}

Result<std::string> install_image_asset(std::string_view root, const Asset& asset, Publication& pub) {
  // The name is one segment and the path it makes is one a sidecar keeps as an image.
  std::string relative = "_assets/" + asset.file_name;
  // Both tests are needed: the name must not contain further segments, and the resulting path must
  // be of a kind a map may later name as its image.
  if (!is_valid_path_segment(asset.file_name) || !is_asset_path(relative)) return fail(code("invalid_image"));
  // Canonical base64 of the largest asset is this long; a longer text is refused before it
  // is decoded, so an oversized upload never takes memory for its bytes.
  if (asset.base64.size() > kMaxAssetBase64) return fail(code("invalid_image"));
  auto bytes = decode_base64(asset.base64);
  if (!bytes) return fail(DataError(std::string("invalid_image"), bytes.error()));
  // The bytes are taken as they are: the host decides how to show them.
  if (bytes->empty() || bytes->size() > kMaxAssetBytes) return fail(code("invalid_image"));
  std::string path = TRY(resolve_project_relative_path(root, "worldviews/" + relative, true));
  // A file already under this name is left as it is and its path is the answer, so nothing is
  // staged in that case.
  auto existing = TRY(file_write::read_file_limited(path, kMaxAssetBytes));
  if (!existing) {
    std::string folder = fs::path(path).parent_path().string();
    // The assets folder is created with the first image, within the same publication, so it is
    // taken back with it.
    if (!TRY(file_write::probe_path(folder))) TRY(pub.create_directory(folder));
    TRY(pub.write_file(path, *bytes, true));
  }
  return relative;
}

// ---- writes -------------------------------------------------------------------------------

// Commits the publication (after the caller's transaction, when bound) or takes it back, and
// gives failures the worldview's codes.
Result<json::Value> finish_map_write(Publication&& moved, sqlite3* db, Result<json::Value> outcome) {
  // The publication is taken over here and not in the parameter: callers pass work() as another
  // argument, and a by-value parameter could be moved from `pub` before work() had used it. As a
  // reference it is still whole when the outcome is computed.
  Publication pub = std::move(moved);
  if (outcome) {
    // Warnings are known after the release alone, so they are added to the finished reply here; a
    // reply that is no object goes out without them.
    std::vector<std::string> warnings = TRY(Publication::release_database_row(std::move(pub), db));
    if (json::Object* o = outcome->as_object()) o->insert("warnings", strings(warnings));
    return outcome;
  }
  DataError failure = std::move(outcome).error();
  // Everything staged since the opening is undone first; the journal is discarded only if one was
  // started and the rollback succeeded.
  Result<void> recovered = pub.rollback_to(pub.opening_savepoint());
  if (recovered && pub.journal_started) recovered = pub.discard();
  // When the undoing fails too, neither error may hide the other: the caller gets a recovery code
  // with both under "operation" and "recovery".
  if (!recovered) {
    DataError wrapped("worldview_map_write_recovery_failed");
    json::Object details;
    details.insert("operation", failure.to_value());
    details.insert("recovery", recovered.error().to_value());
    wrapped.details = json::Value(std::move(details));
    return fail(std::move(wrapped));
  }
  // An unknown map is the request's own error and keeps its code; the other failures are wrapped
  // in the general write code.
  if (failure.error_code == "worldview_map_not_found") return fail(std::move(failure));
  return fail(DataError::rewrap("worldview_map_write_failed", std::move(failure)));
}

// Runs `stage` in a publication of its own; the operation's error unchanged when rolled back.
template <class Stage>
Result<json::Value> in_publication(const std::string& root, Stage&& stage) {
  // The counterpart of finish_map_write for work without a database: no transaction to wait for,
  // no warnings in the reply, and no wrapping of the operation's own error.
  Publication pub = TRY(Publication::open(root));
  Result<json::Value> staged = stage(pub);
  if (!staged) {
    DataError failure = std::move(staged).error();
    Result<void> undone = pub.rollback_to(pub.opening_savepoint());
    if (undone && pub.journal_started) undone = pub.discard();
    if (undone) return fail(std::move(failure));
    DataError wrapped("worldview_map_write_recovery_failed");
    json::Object details;
    details.insert("operation", failure.to_value());
    details.insert("recovery", undone.error().to_value());
    wrapped.details = json::Value(std::move(details));
    return fail(std::move(wrapped));
  }
  // Reached only after the stage succeeded; if the commit fails, its error is returned instead of
  // the staged value.
  TRY(Publication::commit(std::move(pub)));
  return staged;
}

json::Value mutation_reply(json::Value config, const std::vector<std::string>& deleted) {
  json::Object o;
  o.insert("config", std::move(config));
  o.insert("deletedDocIds", strings(deleted));
  o.insert("section", json::Value(std::string(kSection)));
  return json::Value(std::move(o));
}

// The safe one-segment form of a folder path for the quarantine.
std::string safe_folder_name(std::string_view folder) {
  // "North/Harbor" becomes "North_Harbor" and "a/../b" becomes "a___b": separators, colons and
  // control characters go first, then each pair of dots turns into one underscore.
  std::string s;
  for (char c : folder) s += (c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "..") == 0) {
      out += '_';
      i += 2;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Moves the sidecars of one removed map into the quarantine with one audit line, then the
// map folder into the delete stage, all inside the publication.
Result<void> quarantine_map(const std::string& root, const std::string& map_id, const std::string& folder_path,
                            Publication& pub) {
  // Checked before anything is moved: a folder path that does not make valid segments ends the
  // removal here.
  auto folder = manifest::json_path_segments(json::Value(folder_path));
  if (!folder) return fail(code("invalid_project_relative_path"));
  const uint64_t now = now_unix_ms();
  // One stamp serves both sidecars of the map, so they land in one folder; the random part keeps
  // maps removed in the same millisecond apart.
  const std::string stamp = std::to_string(now) + "-" + new_uuid_v4();
  json::Array sources, targets;
  for (std::string_view name : {project_files::kMapSidecarName, project_files::kMapManifestName}) {
    std::string source_rel = "worldviews/" + *folder + "/" + std::string(name);
    std::string source = TRY(resolve_project_relative_path(root, source_rel, true));
    // Either sidecar may be absent; the audit line names those that were really moved.
    if (!TRY(file_write::probe_path(source))) continue;
    std::string target_rel =
        std::string(kQuarantineFolder) + "/" + stamp + "/" + safe_folder_name(*folder) + "/" + std::string(name);
    std::string target = TRY(resolve_project_relative_path(root, target_rel, true));
    std::string parent = fs::path(target).parent_path().string();
    // The second sidecar shares the folder made for the first, so it is created only when it is
    // not there.
    if (!TRY(file_write::probe_path(parent))) TRY(pub.create_directory(parent));
    TRY(pub.rename_path(source, target, false, std::nullopt));
    // Both lists hold paths relative to the project, in matching order, so they still resolve when
    // the project lies somewhere else.
    sources.push_back(json::Value(source_rel));
    targets.push_back(json::Value(target_rel));
  }
  // A map without sidecars leaves no trace in the audit, and its folder is still staged below.
  if (!sources.empty()) {
    json::Object entry;
    entry.insert("id", json::Value(new_uuid_v4()));
    entry.insert("createdAtMs", json::Value(now));
    entry.insert("mapId", json::Value(map_id));
    entry.insert("folderPath", json::Value(*folder));
    entry.insert("sourceRelativePaths", json::Value(std::move(sources)));
    entry.insert("quarantineRelativePaths", json::Value(std::move(targets)));
    std::string audit = TRY(resolve_project_relative_path(root, kQuarantineAudit, true));
    auto read = TRY(file_write::read_file_limited(audit, std::nullopt));
    std::string text = read ? read->bytes : std::string();
    // A last line without its newline is closed first, or the new entry would run into it and
    // neither would parse.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += json::Value(std::move(entry)).dump() + "\n";
    // The whole file is published again with the line added, which puts the audit under the same
    // rollback as the moves it records.
    TRY(publish_text_file(audit, text, pub));
  }
  // This must follow the sidecar moves: anything still in the folder goes to the delete stage with
  // it.
  std::string map_folder = TRY(resolve_project_relative_path(root, "worldviews/" + folder_path, true));
  if (!TRY(file_write::probe_path(map_folder))) return {};
  std::string stage = TRY(resolve_project_relative_path(root, std::string(kDeleteStage) + "/" + new_uuid_v4(), true));
  std::string stage_parent = fs::path(stage).parent_path().string();
  if (!TRY(file_write::probe_path(stage_parent))) TRY(pub.create_directory(stage_parent));
  // The folder is set aside under a random name with one rename, and its deletion is merely
  // scheduled with the publication.
  TRY(pub.rename_path(map_folder, stage, true, std::nullopt));
  TRY(pub.schedule_directory_removal(stage));
  return {};
}

bool in_folder(std::string_view filename, std::string_view folder) {
  // The closing slash keeps neighbours apart: folder "North" matches "worldviews/North/a.md" but
  // not "worldviews/North 2/a.md".
  std::string prefix = "worldviews/" + std::string(folder) + "/";
  return filename.starts_with(prefix);
}

// Removes the maps that `next` no longer lists: their documents (staged deletions and purged
// projections), the pins of those documents on the remaining maps, their sidecars
// (quarantined) and folders (delete stage); then commits `next`. Answers the deleted ids.
Result<std::vector<std::string>> apply_map_removals(const std::string& root, sqlite::Connection& db,
                                                    const json::Value& old_state, json::Value& next,
                                                    Publication& pub) {
  // Found by comparing the two states by id, so deleting one map and deleting all take the same
  // path, and an id that was not listed removes nothing.
  std::vector<std::pair<std::string, std::string>> removed;  // id, folder
  for (const json::Value& map : *old_state.get("maps")->as_array())
    if (find_map(next, *map.get("id")->as_string()) == nullptr)
      removed.emplace_back(*map.get("id")->as_string(), *map.get("folderPath")->as_string());
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  if (!removed.empty())
    for (const CachedEntry& row : TRY(WV_SERVICE(section_cache)(db, std::string(kSection))))
      for (const auto& [id, folder] : removed)
        if (in_folder(row.filename, folder)) {
          ids.push_back(row.id);
          paths.push_back(row.filename);
          // A row is recorded once, even when it lies in the folders of two removed maps, one
          // within the other.
          break;
        }
  // Maps that stay can have pins for documents of a removed map. They are dropped in `next` now,
  // before the caller commits it.
  if (!ids.empty())
    for (json::Value& map : *(*next.as_object())["maps"].as_array()) drop_pins_of(map, ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string path = TRY(resolve_project_relative_path(root, paths[i], true));
    // A document whose file is already gone still has its rows purged.
    if (TRY(file_write::probe_path(path))) TRY(pub.delete_file(path));
    TRY(WV_SERVICE(purge_projections)(db, std::string(kSection), ids[i]));
  }
  // Folders come after the documents, because the document paths above lead into them and would no
  // longer be found once the folders were renamed.
  for (const auto& [id, folder] : removed) {
    TRY(quarantine_map(root, id, folder, pub));
    FABLEWICK_FAILPOINT("worldview.removal.after_map");
  }
  return ids;
}

// ---- applying a mutation --------------------------------------------------------------------

struct Applied {
  // The state to commit. The two paths below are either both set or both empty.
  json::Value next;
  std::optional<std::string> moved_from, moved_to;  // a rename that moves the map folder
};

Result<Applied> apply_mutation(const std::string& root, const json::Value& state, const Mutation& mutation,
                               const std::optional<Asset>& asset, Publication& pub) {
  // All changes go to a copy. The caller needs `state` as it was, to find the removed maps and to
  // commit against it.
  Applied out{state, {}, {}};
  json::Value& next = out.next;
  json::Array& maps = *(*next.as_object())["maps"].as_array();
  // The folders held by maps other than `id`, so that a map being renamed does not block itself.
  // Create passes an empty id, which leaves out none of the maps with a real one.
  auto folders_except = [&](std::string_view id) {
    std::vector<std::string> taken;
    for (const json::Value& m : maps)
      if (!is_text(m.get("id"), id) && m.get("folderPath") && m.get("folderPath")->is_string())
        taken.push_back(*m.get("folderPath")->as_string());
    return taken;
  };
  if (const auto* m = std::get_if<Mutation::Create>(&mutation.value)) {
    std::string title = normal_title(m->title);
    std::string hex = new_uuid_v4();
    std::erase(hex, '-');
    // The first 12 hex digits of a version 4 UUID come before its version digit, so all 48 bits
    // are random.
    const std::string id = "map_" + hex.substr(0, 12);
    // With two maps present, a title that gives no folder name leads to "Map 3"; if that is taken,
    // the allocation goes on to "Map 3 2".
    std::string base = folder_name_from_title(title).value_or("Map " + std::to_string(maps.size() + 1));
    std::string folder = TRY(allocate_map_folder(root, std::nullopt, base, id, folders_except("")));
    // Stays null when no asset came along.
    json::Value image;
    if (asset) image = json::Value(TRY(install_image_asset(root, *asset, pub)));
    json::Object record;
    record.insert("id", json::Value(id));
    record.insert("title", json::Value(title));
    record.insert("folderPath", json::Value(folder));
    record.insert("image", std::move(image));
    // The count before the insertion is the zero-based place at the end.
    record.insert("order", json::Value(static_cast<uint64_t>(maps.size())));
    record.insert("pins", json::Value::array());
    // Added after the folder was chosen and the image staged, the two steps that can fail; the new
    // map then becomes the active one.
    maps.push_back(json::Value(std::move(record)));
    (*next.as_object())["activeMapId"] = json::Value(id);
  } else if (const auto* m = std::get_if<Mutation::Rename>(&mutation.value)) {
    // A rename of an unknown map changes nothing and is no error here.
    if (json::Value* map = find_map(next, m->map_id)) {
      std::string title = normal_title(m->title);
      (*map->as_object())["title"] = json::Value(title);
      const json::Value* current = map->get("folderPath");
      if (auto name = folder_name_from_title(title); name && current && current->is_string()) {
        std::string from = *current->as_string();
        std::optional<std::string> parent;
        // The map stays under its parent: "North/Harbor" renamed to "Port" becomes "North/Port".
        if (size_t slash = from.rfind('/'); slash != std::string::npos) parent = from.substr(0, slash);
        std::string chosen = TRY(allocate_map_folder(root, parent, *name, m->map_id, folders_except(m->map_id)));
        // When the allocation returns the current folder, no move is reported, and the rename then
        // needs no database.
        if (chosen != from) {
          out.moved_from = from;
          out.moved_to = chosen;
          (*map->as_object())["folderPath"] = json::Value(chosen);
        }
      }
    }
  } else if (const auto* m = std::get_if<Mutation::Delete>(&mutation.value)) {
    // Takes the map off the list and no more; its documents, sidecars and folder are handled by
    // apply_map_removals, which compares the lists.
    std::erase_if(maps, [&](const json::Value& map) { return is_text(map.get("id"), m->map_id); });
  } else if (std::get_if<Mutation::DeleteAll>(&mutation.value)) {
    maps.clear();
  } else if (const auto* m = std::get_if<Mutation::Activate>(&mutation.value)) {
    // An unknown map leaves the active one as it was.
    if (find_map(next, m->map_id)) (*next.as_object())["activeMapId"] = json::Value(m->map_id);
  } else if (const auto* m = std::get_if<Mutation::ClearImage>(&mutation.value)) {
    // Without a map id the active map is meant; with neither, nothing changes.
    std::optional<std::string> target = m->map_id;
    if (!target && next.get("activeMapId") && next.get("activeMapId")->is_string())
      target = *next.get("activeMapId")->as_string();
    if (json::Value* map = target ? find_map(next, *target) : nullptr) {
      // Copied, because the next statement overwrites the member while its old path is still
      // needed to decide on hiding.
      json::Value previous = *map->get("image");
      (*map->as_object())["image"] = json::Value();
      // Only a .webp file in the assets folder, in whatever case its ending is written, goes on
      // the hidden list; another image is just detached.
      if (previous.is_string() && previous.as_string()->starts_with("_assets/") &&
          lower(*previous.as_string()).ends_with(".webp"))
        hide(next, *previous.as_string());
    }
  } else if (const auto* m = std::get_if<Mutation::SetPin>(&mutation.value)) {
    if (json::Value* map = find_map(next, m->map_id)) {
      // The old pin goes first, so a document has at most one pin on a map after this, and a
      // mutation without a placement simply removes it.
      drop_pins_of(*map, {m->document_id});
      if (m->pin)
        if (auto normal = normalize_placement(*m->pin)) {
          json::Object pin = *normal->as_object();
          pin.insert("entryId", json::Value(m->document_id));
          (*map->as_object())["pins"].as_array()->push_back(json::Value(std::move(pin)));
        }
    }
  } else if (const auto* m = std::get_if<Mutation::RemovePins>(&mutation.value)) {
    for (json::Value& map : maps) drop_pins_of(map, m->document_ids);
  } else if (const auto* m = std::get_if<Mutation::HideAsset>(&mutation.value)) {
    // Every map showing the asset loses it, not just the active one; the same holds for forgetting
    // an asset below.
    for (json::Value& map : maps)
      if (is_text(map.get("image"), m->relative_path)) (*map.as_object())["image"] = json::Value();
    hide(next, m->relative_path);
  } else if (const auto* m = std::get_if<Mutation::ForgetAsset>(&mutation.value)) {
    for (json::Value& map : maps)
      if (is_text(map.get("image"), m->relative_path)) (*map.as_object())["image"] = json::Value();
    // Where hiding adds the path to the list, forgetting takes it off, so a later file of that
    // name is not hidden by an old entry.
    json::Value& hidden = (*next.as_object())["hiddenAssets"];
    if (hidden.is_array())
      std::erase_if(*hidden.as_array(), [&](const json::Value& h) { return is_text(&h, m->relative_path); });
  } else if (const auto* m = std::get_if<Mutation::SetImage>(&mutation.value)) {
    json::Value* map = find_map(next, m->map_id);
    // Setting an image reports an unknown map, unlike the branches above that pass over it, and
    // finish_map_write lets this code through unchanged.
    if (map == nullptr) return fail(code("worldview_map_not_found"));
    if (m->image) {
      // The resolved path is not used; the call is there to refuse an image path that does not
      // resolve within the project.
      TRY(resolve_project_relative_path(root, "worldviews/" + *m->image, true));
      // The asset comes in the same publication; the map takes its image from "image".
      if (asset) TRY(install_image_asset(root, *asset, pub));
      (*map->as_object())["image"] = json::Value(*m->image);
    } else {
      (*map->as_object())["image"] = json::Value();
    }
  }
  return out;
}

// Moves the map folder and the database paths of its documents.
Result<void> move_map_folder(const std::string& root, ProjectContext& context, const std::string& from,
                             const std::string& to, Publication& pub) {
  std::string source = TRY(resolve_project_relative_path(root, "worldviews/" + from, true));
  std::string target = TRY(resolve_project_relative_path(root, "worldviews/" + to, true));
  // A folder that is missing on disk is no error: the rows of its documents are moved all the
  // same.
  if (TRY(file_write::probe_path(source))) {
    std::string parent = fs::path(target).parent_path().string();
    if (!TRY(file_write::probe_path(parent))) TRY(pub.create_directory(parent));
    // Just the directory is renamed; its files come along, so the loop below has only database
    // paths to change.
    TRY(pub.rename_path(source, target, true, std::nullopt));
  }
  // From "Harbor" to "Port", the first 11 + 6 = 17 characters of "worldviews/Harbor/a.md" are cut
  // and "/a.md" is put behind "worldviews/Port". The id and volume name stay the same.
  std::vector<CachedEntry> moves;
  for (const CachedEntry& row : TRY(WV_SERVICE(section_cache)(context.connection, std::string(kSection))))
    if (in_folder(row.filename, from))
      moves.push_back({row.id, "worldviews/" + to + row.filename.substr(std::string("worldviews/").size() + from.size()),
                       row.volume_name});
  if (!moves.empty()) TRY(WV_SERVICE(update_search_paths)(context.connection, std::string(kSection), moves));
  return {};
}

Result<json::Value> mutate(const std::string& project_root, ProjectContext* context, const Mutation& mutation,
                           const std::optional<Asset>& asset, std::string_view locale) {
  // An image a sidecar would not keep is refused before anything is read or staged.
  if (const auto* set = std::get_if<Mutation::SetImage>(&mutation.value); set && set->image && !is_asset_path(*set->image))
    return fail(code("invalid_image"));
  // From here on the canonical root is used, so all paths are resolved against the same folder.
  const std::string root = TRY(manifest::canonical_root(project_root));
  // The sidecar pass belongs to the writers; then the strict read.
  TRY(normalize_map_sidecars(root));
  // Strict, since this state is the base of what gets written. An error up to this point returns
  // with its own code, as no publication is open yet.
  json::Value state = TRY(read_map_index(root, ReadMode::Strict));
  Publication pub = TRY(Publication::open(root));
  // Null without a context, in which case no branch below opens a transaction.
  sqlite3* db = context ? context->connection.get() : nullptr;
  const bool removes = std::holds_alternative<Mutation::Delete>(mutation.value) ||
                       std::holds_alternative<Mutation::DeleteAll>(mutation.value);
  // A lambda, so that each early return inside ends in finish_map_write, which must decide over
  // the open publication.
  auto work = [&]() -> Result<json::Value> {
    // Deleting needs the documents' rows, so it is refused before a file is staged.
    if (removes && context == nullptr) return fail(code(error_codes::kProjectScopeRequired));
    Applied applied = TRY(apply_mutation(root, state, mutation, asset, pub));
    // Whether a rename moves the folder is known only once it was applied. One that changes the
    // title alone goes through without a database.
    if (applied.moved_from && context == nullptr) return fail(code(error_codes::kProjectScopeRequired));
    std::vector<std::string> deleted;
    // Only these changes touch database rows; the others commit the configuration and are done.
    if (removes || applied.moved_from) {
      sqlite::Transaction transaction = TRY(WV_SERVICE(begin_transaction)(*context));
      if (applied.moved_from) TRY(move_map_folder(root, *context, *applied.moved_from, *applied.moved_to, pub));
      // Before the configuration is committed, because this still removes pins from it.
      if (removes) deleted = TRY(apply_map_removals(root, context->connection, state, applied.next, pub));
      json::Value committed = TRY(commit_config(root, state, std::move(applied.next), pub));
      // The reply carries the configuration as commit_config returned it, not the one handed in.
      applied.next = std::move(committed);
      // Runs after the files and the configuration have been staged, so the section is brought up
      // to date with the new state, inside the same transaction.
      TRY(WV_SERVICE(ensure_section_fresh)(context->connection, root, std::string(kSection),
                                           std::string(removes ? std::string_view("en") : locale), pub));
      FABLEWICK_FAILPOINT("worldview.mutate.before_bind");
      // The order matters: the publication is bound while the transaction is still open, then the
      // transaction commits, and finish_map_write releases the publication last.
      TRY(pub.bind_database(context->connection.get()));
      TRY(transaction.commit());
      return mutation_reply(std::move(applied.next), deleted);
    }
    json::Value committed = TRY(commit_config(root, state, std::move(applied.next), pub));
    return mutation_reply(std::move(committed), deleted);
  };
  return finish_map_write(std::move(pub), db, work());
}

// ---- the service view and its guards --------------------------------------------------------

Result<json::Value> service_view(ProjectContext& context, const std::string& root, std::string_view locale) {
  // Builds what the agent sees and a hash over it, which check_expectations later compares with
  // the one the agent sends back.
  json::Value listing =
      TRY(WV_SERVICE(organization_listing)(context.connection, root, std::string(kSection), std::string(locale)));
  json::Value config = TRY(read_map_index(root, ReadMode::Tolerant));
  json::Value documents = listing.get("documents") ? *listing.get("documents") : json::Value::array();
  std::vector<std::string> ids;
  for (const json::Value& entry : *documents.as_array()) {
    const json::Value* id = entry.get("documentId");
    // One entry without an id fails the whole view, as its content could not be covered by the
    // hash.
    if (id == nullptr || !id->is_string()) return fail(code("fablewick_agent.document_not_found"));
    ids.push_back(*id->as_string());
  }
  // Answered by position: the hash at index i belongs to ids[i], which was taken from document i.
  auto hashes = TRY(WV_SERVICE(document_hashes)(context.connection, root, std::string(kSection), ids));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i >= hashes.size() || !hashes[i]) return fail(code("fablewick_agent.document_not_found"));
    (*documents.as_array()->at(i).as_object())["contentHash"] = json::Value("sha256:" + *hashes[i]);
  }
  // Just these members count. A change to the configuration's revision alone keeps the hash, while
  // an edit to a document changes it through that document's contentHash. An absent member is
  // hashed as null.
  json::Object hashed;
  for (const char* key : {"maps", "activeMapId", "hiddenAssets"})
    hashed.insert(key, config.get(key) ? *config.get(key) : json::Value());
  hashed.insert("structureHash", listing.get("structureHash") ? *listing.get("structureHash") : json::Value());
  // Copied here, since the documents themselves are moved into the reply below.
  hashed.insert("documents", documents);
  std::string hash = TRY(content_hash_of_json(json::Value(std::move(hashed))));
  json::Object out;
  out.insert("config", std::move(config));
  out.insert("documents", std::move(documents));
  out.insert("contentHash", json::Value(hash));
  return json::Value(std::move(out));
}

// Makes an absent member equal to a null one in comparisons.
json::Value member(const json::Value& v, std::string_view key) { return v.get(key) ? *v.get(key) : json::Value(); }

// Goes from the widest guard to the narrowest: the whole view, the named map, its title, the
// document and at last the pin. Expectations that were not sent are not checked.
Result<void> check_expectations(const json::Value& view, const ServiceUpdateInput& input) {
  const DataError conflict = code("fablewick_agent.canvas_content_conflict");
  if (input.expected_content_hash && !is_text(view.get("contentHash"), *input.expected_content_hash))
    return fail(conflict);
  std::optional<std::string> named = input.action.named_map();
  // An action that names no map is guarded by the content hash alone.
  if (!named) return {};
  const json::Value* map = find_map(*view.get("config"), *named);
  if (map == nullptr) return fail(code("fablewick_agent.worldview_map_not_found"));
  // The expected title counts for a rename only; with other actions it is ignored.
  if (std::holds_alternative<Mutation::Rename>(input.action.value) && input.expected_title &&
      !is_text(map->get("title"), *input.expected_title))
    return fail(conflict);
  const auto* set_pin = std::get_if<Mutation::SetPin>(&input.action.value);
  if (set_pin == nullptr) return {};
  const json::Value* entry = nullptr;
  for (const json::Value& d : *view.get("documents")->as_array())
    if (is_text(d.get("documentId"), set_pin->document_id)) {
      entry = &d;
      break;
    }
  if (entry == nullptr) return fail(code("fablewick_agent.document_not_found"));
  // Removing a pin skips these tests, so a pin can still be taken off a document that has left the
  // map's folder.
  if (set_pin->pin) {
    std::string f = map->get("folderPath") && map->get("folderPath")->is_string() ? *map->get("folderPath")->as_string() : "";
    const json::Value* d = entry->get("folderPath");
    // The last segment of the map's folder: "Harbor" for "North/Harbor", and the whole text when
    // there is no slash.
    std::string last = f.substr(f.rfind('/') == std::string::npos ? 0 : f.rfind('/') + 1);
    // For the map folder "North/Harbor", a document in "North/Harbor/Docks" is on the map, and so
    // is "Inn" directly in "North/Harbor". One titled "Harbor" there is not, because it bears the
    // folder's own name.
    bool on_map = d && d->is_string() &&
                  (d->as_string()->starts_with(f + "/") || (*d->as_string() == f && !is_text(entry->get("title"), last)));
    if (!on_map) return fail(code("fablewick_agent.document_not_on_map"));
    // Refused here because apply_mutation would drop the old pin and add none for a placement that
    // does not normalize.
    if (!normalize_placement(*set_pin->pin)) return fail(code("invalid_worldview_pin"));
  }
  if (input.expected_pin) {
    // The expectation wraps the pin in an object so that "no pin" can be said: null under "pin"
    // expects none, while a missing "pin" member counts as a conflict.
    const json::Value* expected = input.expected_pin->get("pin");
    if (expected == nullptr) return fail(conflict);
    const json::Value* current = nullptr;
    for (const json::Value& pin : *map->get("pins")->as_array())
      if (is_text(pin.get("entryId"), set_pin->document_id)) {
        current = &pin;
        break;
      }
    // Otherwise a pin must be there with the same x and y; differences in its other members are no
    // conflict.
    if (expected->is_null()) {
      if (current) return fail(conflict);
    } else if (current == nullptr || member(*current, "x") != member(*expected, "x") ||
               member(*current, "y") != member(*expected, "y")) {
      return fail(conflict);
    }
  }
  return {};
}

// ---- the other operations -------------------------------------------------------------------

Result<json::Value> init(const std::string& project_root) {
  const std::string root = TRY(manifest::canonical_root(project_root));
  // A project that already has an index is just read, so a repeated call writes nothing.
  if (TRY(stored_index(root))) return read_map_index(root, ReadMode::Tolerant);
  return in_publication(root, [&](Publication& pub) -> Result<json::Value> {
    json::Value config = default_config();
    TRY(read_revision(*config.as_object()));
    TRY(write_config(root, config, pub));
    return config;
  });
}

Result<json::Value> recreate(const std::string& project_root, const std::string& relative_path) {
  const std::string root = TRY(manifest::canonical_root(project_root));
  auto index = TRY(stored_index(root));
  // The same code as for a path that matches no map: in both cases there is no index entry the
  // sidecar could belong to.
  if (!index) return fail(code("worldview_map_not_indexed"));
  const json::Value* found = nullptr;
  // The given path has to equal the sidecar path of a listed map, so this operation writes to no
  // other file.
  for (const json::Value& map : *index->get("maps")->as_array()) {
    const json::Value* path = map.get("path");
    if (path && path->is_string() && map.get("id") && map.get("id")->is_string() &&
        project_files::map_sidecar_path(*path->as_string()) == relative_path) {
      found = &map;
      break;
    }
  }
  if (found == nullptr) return fail(code("worldview_map_not_indexed"));
  // `found` points into `index`, which is still alive here as the lambda runs before this function
  // returns.
  return in_publication(root, [&](Publication& pub) -> Result<json::Value> {
    // Only the id is carried over from the index; the rest are default values with the current
    // time.
    json::Value sidecar = default_map_visual(*found->get("id")->as_string());
    (*sidecar.as_object())["updatedAt"] = json::Value(now_unix_ms());
    std::string path = TRY(resolve_project_relative_path(root, relative_path, true));
    TRY(pub.write_file(path, manifest::manifest_json_bytes(sidecar), false));
    return json::Value();
  });
}

Result<json::Value> list_quarantines(const std::string& project_root, std::optional<uint64_t> limit) {
  const std::string root = TRY(manifest::canonical_root(project_root));
  std::string audit = TRY(resolve_project_relative_path(root, kQuarantineAudit, true));
  auto read = TRY(file_write::read_file_limited(audit, std::nullopt));
  // Without an audit file nothing has been quarantined yet, which is an empty list and no error.
  if (!read) return json::Value::array();
  // `line` is the place in the audit file and settles the order of entries with equal times.
  struct Record {
    double created;
    size_t line;
    json::Value value;
  };
  std::vector<Record> records;
  std::string_view text = read->bytes;
  size_t line_no = 0;
  // The last line may lack its newline: start is then set past the end, which stops the loop. For
  // text that ends in a newline there is one more turn with an empty line, which is skipped.
  for (size_t start = 0; start <= text.size(); ++line_no) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    // A line that does not parse, or lacks a member tested below, is passed over, so one damaged
    // entry does not hide the others. It still counts in line_no.
    if (!parsed || !parsed->is_object()) continue;
    auto all_text = [](const json::Value* v) {
      // An empty array passes this test; such an entry is dropped later, when no path is kept.
      if (v == nullptr || !v->is_array()) return false;
      return std::all_of(v->as_array()->begin(), v->as_array()->end(), [](const json::Value& e) { return e.is_string(); });
    };
    const json::Value& r = *parsed;
    if (!r.get("id") || !r.get("id")->is_string() || !r.get("mapId") || !r.get("mapId")->is_string() ||
        !r.get("folderPath") || !r.get("folderPath")->is_string() || !r.get("createdAtMs") ||
        !r.get("createdAtMs")->is_number() || !all_text(r.get("sourceRelativePaths")) ||
        !all_text(r.get("quarantineRelativePaths")))
      continue;
    json::Array kept;
    for (const json::Value& p : *r.get("quarantineRelativePaths")->as_array()) {
      // Paths outside the quarantine folder are left out before the disk is asked about them.
      if (!p.as_string()->starts_with(std::string(kQuarantineFolder) + "/")) continue;
      std::string path = TRY(resolve_project_relative_path(root, *p.as_string(), true));
      if (TRY(file_write::probe_path(path))) kept.push_back(p);
    }
    // An entry is listed as long as one of its files is still there, and its path list is cut down
    // to those that are.
    if (kept.empty()) continue;
    json::Value value = r;
    (*value.as_object())["quarantineRelativePaths"] = json::Value(std::move(kept));
    records.push_back({r.get("createdAtMs")->as_f64().value_or(0), line_no, std::move(value)});
  }
  // Newest first, and for equal times the later line first. strong_order gives every pair of
  // doubles a place, NaN included, which the sort needs for a consistent order.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    auto by_time = std::strong_order(b.created, a.created);
    if (by_time != 0) return by_time < 0;
    return a.line > b.line;
  });
  uint64_t n = limit.value_or(50);
  // No limit gives 50 entries, 0 gives 1 and 1000 gives 200.
  n = std::clamp<uint64_t>(n, 1, 200);
  json::Array out;
  for (size_t i = 0; i < records.size() && i < n; ++i) out.push_back(std::move(records[i].value));
  return json::Value(std::move(out));
}

// Tells whether the stored index holds something worth clearing when the folder and the database
// are empty.
bool has_nonempty_array(const json::Value& value) {
  for (const char* key : {"maps", "items", "hiddenAssets"})
    if (const json::Value* v = value.get(key); v && v->is_array() && !v->as_array()->empty()) return true;
  return false;
}

Result<std::vector<fs::path>> section_entries(const std::string& folder, bool keep_index) {
  std::vector<fs::path> out;
  // A section without its folder has no entries.
  if (!TRY(file_write::probe_path(folder))) return out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The root marker is left out in both modes, so it is neither counted as content nor moved to
    // the trash.
    if (name == project_files::kRootMarkerName || (keep_index && name == project_files::kWorldviewIndexName)) continue;
    out.push_back(it->path());
  }
  // Tested after the loop, which also ends on an error, so a listing that broke off is not taken
  // for a complete one.
  if (ec) return fail(DataError(std::string(error_codes::kIoFailed), folder + ": " + ec.message()));
  // Directory order is unspecified; sorting makes the result the same for the same files.
  std::sort(out.begin(), out.end());
  return out;
}

Result<json::Value> clear(ProjectContext& context, const std::string& project_root, std::string_view locale) {
  const std::string root = TRY(manifest::canonical_root(project_root));
  std::string folder = TRY(resolve_project_relative_path(root, "worldviews", true));
  // The result is dropped: the call is made so that a marker path that does not resolve fails
  // before anything is moved.
  TRY(resolve_project_relative_path(root, "worldviews/" + std::string(project_files::kRootMarkerName), true));
  json::Value config = default_config();
  bool has_content = false;
  // The empty configuration takes over the revision and time of the stored one, so a clear that
  // finds nothing to do answers with the values on disk.
  if (auto index = TRY(stored_index(root))) {
    (*config.as_object())["revision"] = member(*index, "revision");
    (*config.as_object())["updatedAt"] = member(*index, "updatedAt");
    has_content = has_nonempty_array(*index);
  }
  Publication pub = TRY(Publication::open(root));
  auto work = [&]() -> Result<json::Value> {
    sqlite::Transaction transaction = TRY(WV_SERVICE(begin_transaction)(context));
    // The ids are read before the files move and the section is refreshed; they are needed for the
    // purge and for the reply.
    std::vector<std::string> ids;
    for (const CachedEntry& row : TRY(WV_SERVICE(section_cache)(context.connection, std::string(kSection))))
      ids.push_back(row.id);
    json::Value trash_path;
    // An index without maps, items or hidden assets is not content. With no other files and no
    // rows the section is already clear, and this returns before anything is staged or the
    // transaction committed.
    if (TRY(section_entries(folder, true)).empty() && ids.empty() && !has_content) {
      json::Object o;
      o.insert("config", config);
      o.insert("trashPath", json::Value());
      o.insert("deletedDocIds", json::Value::array());
      o.insert("section", json::Value(std::string(kSection)));
      return json::Value(std::move(o));
    }
    // Listed again with the index this time, so the old index goes to the trash together with the
    // rest.
    auto entries = TRY(section_entries(folder, false));
    auto trash = TRY(publication::move_paths_to_trash(root, folder, kSection, entries, pub));
    if (trash) trash_path = json::Value(*trash);
    // Something that appeared in the folder since the listing would be left in a section reported
    // as empty, so the whole clear is taken back instead.
    if (!TRY(section_entries(folder, false)).empty()) return fail(code("project_source_changed"));
    TRY(read_revision(*config.as_object()));
    // The new index follows the check above, which would otherwise find it and fail.
    TRY(write_index(root, config, nullptr, pub));
    for (const std::string& id : ids) TRY(WV_SERVICE(purge_projections)(context.connection, std::string(kSection), id));
    TRY(WV_SERVICE(ensure_section_fresh)(context.connection, root, std::string(kSection), std::string(locale), pub));
    FABLEWICK_FAILPOINT("worldview.clear.before_bind");
    // The same order as in mutate: bind, commit the transaction, then the release in
    // finish_map_write.
    TRY(pub.bind_database(context.connection.get()));
    TRY(transaction.commit());
    json::Object o;
    o.insert("config", config);
    o.insert("trashPath", std::move(trash_path));
    o.insert("deletedDocIds", strings(ids));
    o.insert("section", json::Value(std::string(kSection)));
    return json::Value(std::move(o));
  };
  return finish_map_write(std::move(pub), context.connection.get(), work());
}

// ---- routing --------------------------------------------------------------------------------

const Action* decoded_action(const source::SourceAction& action) {
  const source::NestedAction* nested = action.nested();
  // The pointer form of any_cast answers null for another type instead of throwing, which callers
  // read as "not decoded". The result points into `action`.
  return nested ? std::any_cast<Action>(&nested->decoded) : nullptr;
}

// Uses the decoded input when there is one and otherwise decodes the buffered input here, so the
// handlers below work in both cases.
Result<Action> action_of(const source::SourceAction& action) {
  if (const Action* decoded = decoded_action(action)) return *decoded;
  const source::NestedAction* nested = action.nested();
  // Without a nested action, or with an internal one, there is no input this module could decode.
  if (nested == nullptr || nested->index == source::NestedAction::kInternal)
    return fail(code(error_codes::kInvalidOperation));
  auto again = decode_action_input(nested->index, nested->has_input ? &nested->input : nullptr);
  if (!again) return fail(DataError::from_json_error(error_codes::kInvalidRequest, again.error()));
  return std::any_cast<Action>(std::move(*again));
}

// The map mutation a mutate or serviceUpdate carries, read from the decoded action.
std::string_view mutation_type(const source::SourceAction& action) {
  // The routing rules use this to decide what an action needs, possibly before its input was
  // decoded, so both forms are understood. Text taken from the buffered input is a view into the
  // action and must not outlive it.
  const Action* decoded = decoded_action(action);
  if (decoded == nullptr) {
    // Not decoded by this module yet: the buffered input's "action" member.
    const source::NestedAction* nested = action.nested();
    const json::Value* carried = nested ? nested->input.get("action") : nullptr;
    const json::Value* type = carried ? carried->get("type") : nullptr;
    return type && type->is_string() ? std::string_view(*type->as_string()) : std::string_view();
  }
  if (const auto* m = std::get_if<MutateInput>(decoded)) return m->action.type();
  if (const auto* u = std::get_if<ServiceUpdateInput>(decoded)) return u->action.type();
  return {};
}

bool carries(const source::SourceAction& a, std::initializer_list<std::string_view> types) {
  // An unknown type is empty and matches nothing, so such an action gets none of the requirements
  // tied to a type.
  std::string_view type = mutation_type(a);
  return !type.empty() && std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

SectionServices& section_services() {
  // One instance for the process, built on first use. A slot stays empty until it is filled
  // through this reference, and WV_SERVICE reports it until then.
  static SectionServices services;
  return services;
}

Result<json::Value> run_action(const std::string& project_root, ProjectContext* context, const Action& action) {
  // Each kind of input is matched at compile time. The last branch takes whatever is left and
  // reads its `asset`, so a new kind of action needs a branch of its own before it.
  return std::visit(
      [&](const auto& in) -> Result<json::Value> {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, ReadInput>) {
          return read_map_index(project_root, ReadMode::Tolerant);
        } else if constexpr (std::is_same_v<T, AssertInput>) {
          // The strict read is the whole assertion: its error is the answer, and success gives
          // null.
          TRY(read_map_index(project_root, ReadMode::Strict));
          return json::Value();
        } else if constexpr (std::is_same_v<T, InitInput>) {
          return init(project_root);
        } else if constexpr (std::is_same_v<T, ClearInput>) {
          if (context == nullptr) return fail(code(error_codes::kProjectScopeRequired));
          return clear(*context, project_root, in.locale);
        } else if constexpr (std::is_same_v<T, MutateInput>) {
          return mutate(project_root, context, in.action, in.asset, "en");
        } else if constexpr (std::is_same_v<T, ServiceReadInput>) {
          if (context == nullptr) return fail(code(error_codes::kProjectScopeRequired));
          return service_view(*context, TRY(manifest::canonical_root(project_root)), in.locale);
        } else if constexpr (std::is_same_v<T, ServiceUpdateInput>) {
          // service_view reads tolerantly, so a damaged index has to be refused by this strict
          // read first.
          TRY(read_map_index(project_root, ReadMode::Strict));
          if (context == nullptr) return fail(code(error_codes::kProjectScopeRequired));
          json::Value view = TRY(service_view(*context, TRY(manifest::canonical_root(project_root)), in.locale));
          // Once the expectations hold, the change takes the same path as a plain mutation,
          // differing in the locale passed on.
          TRY(check_expectations(view, in));
          return mutate(project_root, context, in.action, in.asset, in.locale);
        } else if constexpr (std::is_same_v<T, RecreateInput>) {
          return recreate(project_root, in.relative_path);
        } else if constexpr (std::is_same_v<T, ListQuarantinesInput>) {
          return list_quarantines(project_root, in.limit);
        } else {
          const std::string root = TRY(manifest::canonical_root(project_root));
          return in_publication(root, [&](Publication& pub) -> Result<json::Value> {
            return json::Value(TRY(install_image_asset(root, in.asset, pub)));
          });
        }
      },
      action);
}

// Renaming may move a map folder and its documents' rows; deleting removes documents and, with
// them, their chunks (so it also takes the project's vector key).
const source::OperationRules kSourceRules{
    source::Operation::Worldview, source::rule::never,
    [](const source::SourceAction& a) {
      // Matches the refusals in run_action and mutate. A plain mutate asks for the database for
      // these three types alone, and a create or a pin change can run without it; a rename is
      // included although it may turn out not to move the folder.
      if (source::rule::named(a, {"clear", "serviceRead", "serviceUpdate"})) return true;
      return source::rule::named(a, {"mutate"}) && carries(a, {"rename", "delete", "deleteAll"});
    },
    [](const source::SourceAction& a) { return source::rule::named(a, {"read", "assert", "serviceRead"}); },
    [](const source::SourceAction& a) {
      // Clearing purges every document of the section; of the mutations, only those that delete
      // maps purge any.
      if (source::rule::named(a, {"clear"})) return true;
      return source::rule::named(a, {"mutate", "serviceUpdate"}) && carries(a, {"delete", "deleteAll"});
    },
    source::rule::never};

// The input decoder is put back whenever the table is installed.
const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_action_input,
    .decoder_fill = source::SourceOperation::Fill::Always,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = [](const std::string& root, const source::SourceAction& action) -> Result<json::Value> {
      // With no context, the operations that need the database refuse by themselves in run_action
      // or mutate.
      return run_action(root, nullptr, TRY(action_of(action)));
    },
    .with_store = [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
      // A context without a project folder has no root to resolve paths against, so it is refused
      // before the action is decoded.
      if (!context.root) return fail(code(error_codes::kProjectScopeRequired));
      return run_action(*context.root, &context, TRY(action_of(action)));
    },
};

}  // namespace data::worldview
