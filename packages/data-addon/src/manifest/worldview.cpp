// Reading the worldview index and the map manifests into canonical values (a legacy index is
// rebuilt from the map folders; a map record naming the assets folder is dropped), their
// damage listing, and the worldview entry tree built from them.
#include "manifest/worldview.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <filesystem>
#include <set>

#include "base/project_files.h"
#include "base/text_order.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "json/reader.h"
#include "manifest/manifest_load.h"

namespace data::manifest {

namespace {

// 2^53 - 1, the largest value up to which a double represents every integer exactly.
constexpr uint64_t kMaxSafe = 9'007'199'254'740'991ULL;

// Accepts a null pointer, so callers can pass the result of a key lookup straight in.
std::optional<double> finite_number(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  auto d = value->as_f64();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::optional<std::string> item_id(const json::Value& element) {
  const json::Value* id = element.get("id");
  if (id == nullptr || !id->as_string()) return std::nullopt;
  std::string_view trimmed = text::trim(*id->as_string());
  // An overlong id is dropped and not cut, since two cut ids could become equal.
  if (trimmed.empty() || utf16_len(trimmed) > 200) return std::nullopt;
  return std::string(trimmed);
}

// A stored finite number is kept as it is, fractions and negatives included. Otherwise the
// element's index in the raw array is used, which counts rejected neighbours: in [invalid, entry
// without order] the entry gets 1.
json::Value item_order(const json::Value& element, size_t position) {
  const json::Value* order = element.get("order");
  if (finite_number(order)) return *order;
  return json::Value(static_cast<uint64_t>(position));
}

// Builds a fresh object from the known keys, so unknown keys disappear. An empty result tells
// normalize_items to drop the element.
std::optional<json::Value> normalize_item(const json::Value& element, size_t position) {
  if (!element.is_object()) return std::nullopt;
  const json::Value* type = element.get("type");
  const std::string* type_text = type ? type->as_string() : nullptr;
  if (type_text == nullptr) return std::nullopt;
  json::Object out;
  if (*type_text == "entry") {
    const json::Value* file = element.get("file");
    if (file == nullptr || !file->as_string()) return std::nullopt;
    auto normalized = normalize_path_text(*file->as_string());
    // A path that normalization would alter is refused and not repaired; the whole entry goes with
    // it.
    if (!normalized || *normalized != *file->as_string()) return std::nullopt;
    out.insert("type", json::Value("entry"));
    out.insert("file", *file);
    out.insert("order", item_order(element, position));
    if (const json::Value* title = element.get("title"); title && title->as_string())
      out.insert("title", json::Value(text::truncate_utf16(text::trim(*title->as_string()), 200)));
  } else if (*type_text == "folder") {
    const json::Value* title = element.get("title");
    std::string trimmed = title && title->as_string() ? std::string(text::trim(*title->as_string())) : std::string();
    // A missing title is checked as an empty string. Refusing the folder also drops everything
    // nested in it, because the children are only normalized further down.
    if (!is_valid_path_segment(trimmed)) return std::nullopt;
    out.insert("type", json::Value("folder"));
    out.insert("title", json::Value(trimmed));
    out.insert("order", item_order(element, position));
    // Missing children become an empty array, so a normalized folder has the "items" array that
    // item_entries insists on.
    out.insert("items", normalize_items(element.get("items")));
    if (const json::Value* path = element.get("path"); path && path->as_string()) {
      const std::string& text = *path->as_string();
      auto normalized = normalize_path_text(text);
      // A bad path costs the folder only this field. The empty path is let through explicitly,
      // without asking the normalizer.
      if (text.empty() || (normalized && *normalized == text)) out.insert("path", *path);
    }
  } else {
    return std::nullopt;
  }
  // An unusable id is left out, but the item itself stays.
  if (auto id = item_id(element)) out.insert("id", json::Value(*id));
  return json::Value(std::move(out));
}

// Keeps empty pieces and returns at least one: "a/b" gives "a" and "b", "a//b" gives "a", "" and
// "b", and "" gives one empty piece. build_worldview_tree relies on that when it takes the front
// piece.
std::vector<std::string> split_pieces(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The index rebuilt from the map folders (an index without a "maps" array).
Result<json::Value> migrate_legacy_index(std::string_view project_root, const json::Value& value) {
  // The other top-level values are carried along so that the final normalization can keep the
  // revision, hidden assets and items of the old index.
  json::Object working = value.is_object() ? *value.as_object() : json::Object{};
  std::string folder = TRY(resolve_project_relative_path(project_root, "worldviews", true));
  std::vector<std::string> names;
  // Without the folder there are no names, and the result is an index with no maps.
  if (auto listed = TRY(data::directory_exists(folder)); listed) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code type_error;
      // is_directory follows links, so a link to a directory needs the separate test to be left
      // out. An entry whose type cannot be read counts as no directory and is skipped.
      if (!it->is_directory(type_error) || it->is_symlink(type_error) || name == "_assets") continue;
      auto normalized = normalize_path_text(name);
      if (normalized && *normalized == name) names.push_back(name);
    }
    // An error while listing fails the migration; going on would yield an index that silently
    // lacks maps.
    if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
  }
  // Directory iteration has no defined order. The records below carry no "order", so this sort is
  // what decides their final numbering.
  std::sort(names.begin(), names.end());
  json::Array maps;
  for (const std::string& name : names) {
    std::string path = TRY(resolve_project_relative_path(project_root, project_files::map_sidecar_path(name), true));
    auto read = TRY(file_write::read_file_limited(path, std::nullopt));
    // A folder whose sidecar is missing, not UTF-8, unparsable or without a valid map id is passed
    // over; only a failing read ends the migration.
    if (!read || !utf8::is_valid(read->bytes)) continue;
    // Leading byte order marks, repeated ones included, are removed before parsing.
    std::string_view text = read->bytes;
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto parsed = json::parse(text);
    if (!parsed) continue;
    const json::Value* map_id = parsed->get("mapId");
    if (map_id == nullptr || !map_id->as_string() || !is_map_id(*map_id->as_string())) continue;
    json::Object record;
    record.insert("id", *map_id);
    record.insert("title", json::Value(name));
    record.insert("path", json::Value(name));
    maps.push_back(json::Value(std::move(record)));
  }
  working.insert("maps", json::Value(std::move(maps)));
  // The rebuilt records pass the same checks as stored ones. If folders "A" and "B" both carry the
  // id "m1", only "A" stays, being first by name.
  return normalize_worldview_index(json::Value(std::move(working)));
}

}  // namespace

// Looks at the first path segment only, ignoring ASCII case. Only the input is lowered, so the
// constant has to stay in lower case for any match to be possible.
bool is_in_assets_folder(std::string_view folder_path) {
  std::string_view first = folder_path.substr(0, folder_path.find('/'));
  if (first.size() != kWorldviewAssetsFolder.size()) return false;
  for (size_t i = 0; i < first.size(); ++i) {
    char c = first[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWorldviewAssetsFolder[i]) return false;
  }
  return true;
}

// Bytes outside ASCII match none of the ranges, so an accepted id has as many characters as bytes,
// at most 128.
bool is_map_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// Turns anything unusable into 0: a missing value, a negative, a fraction or a number above
// kMaxSafe. So 12.0 gives 12, while 12.5 and -1 give 0.
uint64_t safe_integer(const json::Value* value) {
  auto d = finite_number(value);
  if (!d || *d < 0 || *d > static_cast<double>(kMaxSafe) || std::floor(*d) != *d) return 0;
  // The pointer is not null here, since finite_number has already turned a null away. Integers are
  // read directly; only values such as 12.0 take the cast below.
  if (value->is_integer()) return value->as_u64().value_or(0);
  return static_cast<uint64_t>(*d);
}

// Returns an array even for null or non-array input, so callers can use the result unchecked. The
// array order is kept: "order" is filled in but not sorted by.
json::Value normalize_items(const json::Value* items) {
  json::Array out;
  const json::Array* array = items ? items->as_array() : nullptr;
  if (array == nullptr) return json::Value(std::move(out));
  for (size_t i = 0; i < array->size(); ++i)
    if (auto item = normalize_item((*array)[i], i)) out.push_back(std::move(*item));
  return json::Value(std::move(out));
}

// Builds the canonical index and cannot report failure: bad parts are dropped or replaced by
// defaults. For map records that share an id or a path, the first acceptable one in array order
// wins.
json::Value normalize_worldview_index(const json::Value& parsed) {
  struct Record {
    // The sort key alone; it is not written out, because the final "order" is the rank after
    // sorting.
    double provisional;
    json::Object fields;
  };
  std::vector<Record> records;
  std::set<std::string, std::less<>> ids, paths;
  if (const json::Value* maps = parsed.get("maps"); maps && maps->as_array()) {
    size_t position = 0;
    for (const json::Value& element : *maps->as_array()) {
      // Counted before any check, so skipped elements still use up a position.
      size_t here = position++;
      const json::Value* id = element.get("id");
      if (id == nullptr || !id->as_string() || !is_map_id(*id->as_string())) continue;
      auto path = json_path_segments(element.get("path") ? *element.get("path") : json::Value());
      // A record naming the assets folder as its map folder is not a map: dropping it leaves
      // the folder and every image in it where they are.
      if (!path || is_in_assets_folder(*path) || ids.contains(*id->as_string()) || paths.contains(*path)) continue;
      // Recorded only once the record has passed all checks, so a refused record does not block a
      // later one with the same id or path.
      ids.insert(*id->as_string());
      paths.insert(*path);
      const json::Value* title = element.get("title");
      std::string shown = title && title->as_string() ? text::truncate_utf16(text::trim(*title->as_string()), 80) : "";
      // A missing or blank title falls back to the folder path, under the same length limit.
      if (shown.empty()) shown = text::truncate_utf16(*path, 80);
      Record record;
      record.provisional = finite_number(element.get("order")).value_or(static_cast<double>(here));
      record.fields.insert("id", *id);
      record.fields.insert("title", json::Value(std::move(shown)));
      record.fields.insert("path", json::Value(*path));
      // A placeholder that the numbering after the sort overwrites.
      record.fields.insert("order", json::Value(0));
      // The timestamps appear only when the key exists; a present but unusable value becomes 0.
      if (element.get("createdAt")) record.fields.insert("createdAt", json::Value(safe_integer(element.get("createdAt"))));
      if (element.get("updatedAt")) record.fields.insert("updatedAt", json::Value(safe_integer(element.get("updatedAt"))));
      records.push_back(std::move(record));
    }
  }
  // Stable, so equal keys keep their array order. finite_number has let no NaN or infinity through
  // to be compared.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::strong_order(a.provisional, b.provisional) < 0;
  });
  json::Array maps;
  for (size_t i = 0; i < records.size(); ++i) {
    // Gaps and fractions vanish: records stored with orders 5, 2 and 9 get 1, 0 and 2.
    records[i].fields["order"] = json::Value(static_cast<uint64_t>(i));
    maps.push_back(json::Value(std::move(records[i].fields)));
  }
  std::string active;
  const json::Value* stored_active = parsed.get("activeMapId");
  // The stored choice survives only if its map did. Otherwise the first map after sorting becomes
  // active, and with no maps the id is empty.
  if (stored_active && stored_active->as_string() && ids.contains(*stored_active->as_string()))
    active = *stored_active->as_string();
  else if (!maps.empty())
    active = *maps.front().get("id")->as_string();
  json::Array hidden;
  if (const json::Value* assets = parsed.get("hiddenAssets"); assets && assets->as_array())
    for (const json::Value& asset : *assets->as_array())
      if (asset.is_string()) hidden.push_back(asset);
  // Only the keys inserted here reach the result, so any other top-level key of the index is lost.
  json::Object out;
  out.insert("schemaVersion", json::Value(2));
  out.insert("kind", json::Value("worldview-index"));
  out.insert("revision", json::Value(safe_integer(parsed.get("revision"))));
  out.insert("activeMapId", json::Value(std::move(active)));
  out.insert("hiddenAssets", json::Value(std::move(hidden)));
  out.insert("maps", json::Value(std::move(maps)));
  out.insert("updatedAt", json::Value(safe_integer(parsed.get("updatedAt"))));
  json::Value items = normalize_items(parsed.get("items"));
  // Unlike "maps" and "hiddenAssets", an empty "items" is omitted, which is why readers must
  // expect it to be absent.
  if (!items.as_array()->empty()) out.insert("items", std::move(items));
  return json::Value(std::move(out));
}

// Turns normalized items into tree nodes in array order, without consulting "order". Null or a
// non-array gives an empty tree.
Entries item_entries(const json::Value* items) {
  Entries out;
  const json::Array* array = items ? items->as_array() : nullptr;
  if (array == nullptr) return out;
  for (const json::Value& item : *array) {
    const json::Value* type = item.get("type");
    if (type && type->as_string() && *type->as_string() == "entry") {
      const json::Value* file = item.get("file");
      if (file == nullptr || !file->as_string()) continue;
      std::string last;
      // Only the last non-empty piece names the file, since the enclosing volumes supply the
      // place: "a/b.md" becomes "b.md".
      for (std::string& piece : split_pieces(*file->as_string()))
        if (!piece.empty()) last = std::move(piece);
      if (!last.empty()) out.push_back(Node::file(std::move(last)));
      continue;
    }
    const json::Value* title = item.get("title");
    const json::Value* children = item.get("items");
    if (title && title->as_string() && children && children->is_array())
      out.push_back(Node::volume(*title->as_string(), item_entries(children)));
  }
  return out;
}

Result<std::string> map_manifest_path(std::string_view project_root, std::string_view folder) {
  auto normalized = normalize_path_text(folder);
  // A folder name that cannot be normalized fails the call, so worldview_map_folders filters such
  // names out beforehand.
  if (!normalized) return fail(std::string(error_codes::kInvalidProjectRelativePath));
  return resolve_project_relative_path(project_root, project_files::map_manifest_path(*normalized), true);
}

Result<WorldviewLoad> read_worldview_index(std::string_view project_root, Rewrite rewrite) {
  std::string path = TRY(section_manifest_path(project_root, "worldview"));
  ManifestRead read = TRY(read_manifest_value(path));
  WorldviewLoad out;
  // A missing index is a success with the default load, not an error.
  if (read.state == ManifestRead::State::Missing) return out;
  // Damage is returned as a state and not as a failure, leaving the choice to the caller:
  // build_worldview_tree refuses it, list_worldview_damage collects it.
  if (read.state == ManifestRead::State::Damaged) {
    out.state = WorldviewLoad::State::Damaged;
    out.damage = std::move(read.damage);
    return out;
  }
  // An empty array counts as a current index with no maps; only an absent or non-array "maps" sets
  // off the rebuild from the folders.
  const json::Value* maps = read.content.value.get("maps");
  if (maps && maps->is_array()) out.canonical = normalize_worldview_index(read.content.value);
  else out.canonical = TRY(migrate_legacy_index(project_root, read.content.value));
  // The file is touched only on request, and a failed rewrite fails the read too.
  if (rewrite == Rewrite::Canonical) TRY(rewrite_if_changed(project_root, path, read.content, out.canonical));
  out.state = WorldviewLoad::State::Present;
  return out;
}

Result<WorldviewLoad> load_map_manifest(std::string_view project_root, std::string_view folder, Rewrite rewrite) {
  std::string path = TRY(map_manifest_path(project_root, folder));
  ManifestRead read = TRY(read_manifest_value(path));
  WorldviewLoad out;
  if (read.state == ManifestRead::State::Missing) return out;
  if (read.state == ManifestRead::State::Damaged) {
    out.state = WorldviewLoad::State::Damaged;
    out.damage = std::move(read.damage);
    return out;
  }
  // Only the items and the update time are taken from the file. There is no legacy form to
  // migrate, unlike for the index.
  json::Object canonical;
  canonical.insert("schemaVersion", json::Value(1));
  canonical.insert("kind", json::Value("worldview-map"));
  canonical.insert("items", normalize_items(read.content.value.get("items")));
  canonical.insert("updatedAt", json::Value(safe_integer(read.content.value.get("updatedAt"))));
  out.canonical = json::Value(std::move(canonical));
  if (rewrite == Rewrite::Canonical) TRY(rewrite_if_changed(project_root, path, read.content, out.canonical));
  out.state = WorldviewLoad::State::Present;
  return out;
}

// Registered folders come first, in index order, followed by the top-level folders found on disk
// that the index does not name. A null index leaves just the latter.
Result<std::vector<std::string>> worldview_map_folders(std::string_view project_root, const json::Value* index,
                                                       std::string_view locale) {
  std::vector<std::string> out;
  if (index != nullptr) {
    if (const json::Value* maps = index->get("maps"); maps && maps->as_array())
      for (const json::Value& record : *maps->as_array())
        if (const json::Value* path = record.get("path"); path && path->as_string()) out.push_back(*path->as_string());
  }
  // Fixes the search range before anything is appended, so disk folders are compared with the
  // index's paths alone. The comparison takes whole paths: a registered "a/b" does not stop a disk
  // folder "a" from being added.
  const size_t registered = out.size();
  Entries disk = TRY(scan_section_tree(project_root, "worldview", locale));
  for (const Node& node : disk) {
    if (node.is_file()) continue;
    if (std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(registered), node.name) !=
        out.begin() + static_cast<std::ptrdiff_t>(registered))
      continue;
    // Keeping such a name would make map_manifest_path fail and end the callers' loops over all
    // folders.
    if (!normalize_path_text(node.name)) continue;
    out.push_back(node.name);
  }
  return out;
}

Result<std::vector<Damage>> list_worldview_damage(std::string_view project_root, std::string_view locale,
                                                  Rewrite rewrite) {
  std::vector<Damage> out;
  WorldviewLoad index = TRY(read_worldview_index(project_root, rewrite));
  if (index.state == WorldviewLoad::State::Damaged)
    out.push_back({TRY(section_manifest_path(project_root, "worldview")), index.damage});
  // With a damaged index the search goes on with the folders on disk, so damaged maps are still
  // reported beside it.
  const json::Value* present = index.state == WorldviewLoad::State::Present ? &index.canonical : nullptr;
  for (const std::string& folder : TRY(worldview_map_folders(project_root, present, locale))) {
    WorldviewLoad map = TRY(load_map_manifest(project_root, folder, rewrite));
    if (map.state == WorldviewLoad::State::Damaged)
      out.push_back({TRY(map_manifest_path(project_root, folder)), map.damage});
  }
  return out;
}

json::Value damage_list_to_value(const std::vector<Damage>& damage) {
  json::Array out;
  for (const Damage& d : damage) {
    json::Object o;
    std::string path;
    // JSON strings need valid UTF-8, so the reported path is a lossy copy and may differ from the
    // real one.
    utf8::append_lossy(path, d.path);
    o.insert("path", json::Value(std::move(path)));
    o.insert("message", json::Value(d.message));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

// Walks down the named volumes, creating those that are missing, and returns the children of the
// last. A file of the same name is no match. The reference points into the tree, so use it before
// any list on the way grows.
Entries& ensure_volume_path(Entries& entries, const std::vector<std::string>& names) {
  Entries* level = &entries;
  for (const std::string& name : names) {
    auto it = std::find_if(level->begin(), level->end(), [&](const Node& n) { return !n.is_file() && n.name == name; });
    if (it == level->end()) {
      level->push_back(Node::volume(name, {}));
      // Appending may move the elements, so the iterator is taken anew.
      it = level->end() - 1;
    }
    level = &it->children;
  }
  return *level;
}

Result<Entries> build_worldview_tree(std::string_view project_root, bool include_discovered, std::string_view locale) {
  WorldviewLoad index = TRY(read_worldview_index(project_root));
  // A damaged index stops the build, whereas a damaged or missing map manifest below just
  // contributes an empty folder.
  if (index.state == WorldviewLoad::State::Damaged)
    return fail(DataError(std::string(kManifestDamaged), index.damage));
  const json::Value* present = index.state == WorldviewLoad::State::Present ? &index.canonical : nullptr;
  std::vector<std::string> folders;
  if (include_discovered) {
    folders = TRY(worldview_map_folders(project_root, present, locale));
  } else if (present) {
    // Without discovery only registered maps count; with no index there are none.
    for (const json::Value& record : *present->get("maps")->as_array())
      if (const json::Value* path = record.get("path"); path && path->as_string()) folders.push_back(*path->as_string());
  }
  Entries tree = present ? item_entries(present->get("items")) : Entries{};
  std::vector<std::pair<std::string, Entries>> pairs;
  for (const std::string& folder : folders) {
    WorldviewLoad map = TRY(load_map_manifest(project_root, folder));
    pairs.emplace_back(folder, map.state == WorldviewLoad::State::Present ? item_entries(map.canonical.get("items"))
                                                                          : Entries{});
  }
  std::vector<std::string> first;
  // Collected before the pairs are sorted by depth, so it still holds the folder order for the
  // final ranking. Repeats do no harm, since the ranking finds the first one.
  for (const auto& [folder, entries] : pairs) first.push_back(split_pieces(folder).front());
  for (const std::string& name : first) ensure_volume_path(tree, {name});
  // Shallow folders must be filled first, because filling one replaces its whole list of children.
  // If "a/b" came before "a", assigning the entries of "a" would wipe out "b" and its contents.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return split_pieces(a.first).size() < split_pieces(b.first).size();
  });
  // A map's own entries replace whatever the index items had placed in the same volume.
  for (auto& [folder, entries] : pairs) ensure_volume_path(tree, split_pieces(folder)) = std::move(entries);
  // Map folders rank by their place in `first`; files and other volumes share the rank after the
  // last. With `first` as [b, a], the tree [x.md, a, b, c] becomes [b, a, x.md, c], the stable
  // sort keeping x.md before c.
  auto rank = [&](const Node& node) {
    if (!node.is_file()) {
      auto it = std::find(first.begin(), first.end(), node.name);
      if (it != first.end()) return static_cast<size_t>(it - first.begin());
    }
    return first.size();
  };
  std::stable_sort(tree.begin(), tree.end(), [&](const Node& a, const Node& b) { return rank(a) < rank(b); });
  return tree;
}

}  // namespace data::manifest
