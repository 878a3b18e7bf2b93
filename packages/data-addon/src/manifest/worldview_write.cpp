// Composing and staging the worldview manifests into the caller's publication: one map
// manifest per map folder (found in the entry tree or by a legacy map id) and the index with
// its map records, revision and active map; map ids unique within the index.
#include "manifest/worldview_write.h"

#include <algorithm>

#include "base/clock.h"
#include "base/project_files.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/document_file.h"
#include "formats/text.h"
#include "json/reader.h"
#include "manifest/manifest_load.h"
#include "manifest/worldview.h"

namespace data::manifest {

namespace {

// Puts each name plus "/" before the last piece, so {"a", "b"} and "c" give "a/b/c", and an empty
// list gives "c" with no leading slash.
std::string joined(const std::vector<std::string>& names, std::string_view last) {
  std::string out;
  for (const std::string& name : names) out += name + "/";
  out += last;
  return out;
}

// Only the exact endings ".md" and ".MD" are cut; "Notes.Md" keeps its ending in the title, and a
// file named just ".md" gets an empty title.
std::string entry_title(std::string_view name) {
  if (name.size() >= 3 && (name.ends_with(".md") || name.ends_with(".MD"))) return std::string(name.substr(0, name.size() - 3));
  return std::string(name);
}

// The front-matter id of a worldview document; none when it is missing, not UTF-8, or its
// front matter does not read.
Result<std::optional<std::string>> document_id(std::string_view project_root, const std::string& relative) {
  std::string path = TRY(resolve_project_relative_path(project_root, relative, true));
  auto read = file_write::read_file_limited(path, std::nullopt);
  if (!read) {
    const std::string& code = read.error().error_code;
    // These two read errors are reported under the document's own code, with the original error
    // wrapped; every other read error goes up unchanged.
    if (code == "project_database_file_invalid" || code == "project_file_not_regular")
      return fail(DataError::rewrap("document_file_invalid", std::move(read).error()));
    return fail(std::move(read).error());
  }
  if (!*read || !utf8::is_valid((*read)->bytes)) return std::optional<std::string>();
  auto parsed = markdown::parse_document((*read)->bytes);
  if (!parsed) {
    // Only unreadable front matter counts as having no id. Another parse error is returned, and
    // through worldview_items_json it stops the whole write.
    if (parsed.error().error_code == "document_frontmatter_invalid") return std::optional<std::string>();
    return fail(std::move(parsed).error());
  }
  const json::Value* id = parsed->fields.get("id");
  if (id == nullptr || !id->as_string() || id->as_string()->empty()) return std::optional<std::string>();
  return std::optional<std::string>(*id->as_string());
}

// Takes a decoded code point rather than a byte, so a character outside ASCII is compared whole
// and cannot match by its low bits.
bool is_map_id_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
         c == '_';
}

}  // namespace

// The starting point when no index exists yet. "maps" has to be an array, because
// write_worldview_set takes it as one without checking, and revision 0 makes the first written
// index revision 1.
json::Value default_worldview_index() {
  json::Object out;
  out.insert("schemaVersion", json::Value(2));
  out.insert("kind", json::Value("worldview-index"));
  out.insert("revision", json::Value(0));
  out.insert("activeMapId", json::Value(""));
  out.insert("hiddenAssets", json::Value(json::Array{}));
  out.insert("maps", json::Value(json::Array{}));
  out.insert("updatedAt", json::Value(0));
  return json::Value(std::move(out));
}

// Turns any text into an id not found in the taken set. The set is only read here, so the caller
// must insert the result before asking for the next id.
std::string unique_map_id(std::string_view candidate, const std::set<std::string>& taken) {
  std::string_view trimmed = text::trim(candidate);
  std::string cleaned;
  size_t i = 0;
  while (i < trimmed.size()) {
    utf8::Decoded d = utf8::decode(trimmed, i);
    // One "_" replaces each disallowed code point, not each of its bytes: "é 1" becomes "__1". The
    // cast loses nothing, as accepted characters are all ASCII.
    if (is_map_id_char(d.cp)) cleaned += static_cast<char>(d.cp);
    else cleaned += '_';
    i += d.len;
  }
  cleaned = text::truncate_utf16(cleaned, 128);
  // Reached only when the trimmed candidate is empty, since every other character leaves at least
  // "_".
  if (cleaned.empty()) cleaned = "map";
  std::string id = cleaned;
  // Each try starts again from the cleaned text, so with "map" and "map_2" taken the result is
  // "map_3", not "map_2_3".
  for (uint64_t k = 2; taken.contains(id); ++k) id = cleaned + "_" + std::to_string(k);
  return id;
}

// Looks for a map id in the folder's sidecar file. A missing file, JSON that does not parse, or a
// "mapId" that is not a valid id gives none, while a failed read or bytes that are not UTF-8 give
// an error.
Result<std::optional<std::string>> read_legacy_map_id(std::string_view project_root, std::string_view folder) {
  auto normalized = normalize_path_text(folder);
  if (!normalized) return fail(std::string(error_codes::kInvalidProjectRelativePath));
  std::string path = TRY(resolve_project_relative_path(project_root, project_files::map_sidecar_path(*normalized), true));
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  if (!read) return std::optional<std::string>();
  if (!utf8::is_valid(read->bytes)) {
    json::Object details;
    details.insert("path", json::Value(path));
    return fail(DataError("document_encoding_invalid", std::nullopt, json::Value(std::move(details))));
  }
  auto parsed = json::parse(read->bytes);
  if (!parsed) return std::optional<std::string>();
  const json::Value* id = parsed->get("mapId");
  if (id == nullptr || !id->as_string() || !is_map_id(*id->as_string())) return std::optional<std::string>();
  return std::optional<std::string>(*id->as_string());
}

// Pairs each map folder with its entries; a folder with no matching volume is left out, and so
// gets no record in the new index. The order of the result becomes the maps' "order": tree order
// when all folders are top-level, but the order of the folder list as soon as one of them contains
// "/".
std::vector<MapFolderPair> split_map_items(const Entries& entries, const std::vector<std::string>& folders) {
  std::vector<MapFolderPair> out;
  bool nested = std::any_of(folders.begin(), folders.end(), [](const std::string& f) { return f.find('/') != std::string::npos; });
  if (!nested) {
    for (const Node& node : entries)
      if (!node.is_file() && std::find(folders.begin(), folders.end(), node.name) != folders.end())
        out.emplace_back(node.name, node.children);
    return out;
  }
  for (const std::string& folder : folders) {
    const Entries* level = &entries;
    bool found = true;
    size_t start = 0;
    // Goes down one volume per path piece. For "a/b" the first pass finds "a" and moves start to
    // 2; the second finds "b", sees no further slash and stops with level at b's children.
    while (true) {
      size_t slash = folder.find('/', start);
      std::string piece = folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      auto it = std::find_if(level->begin(), level->end(), [&](const Node& n) { return !n.is_file() && n.name == piece; });
      if (it == level->end()) {
        found = false;
        break;
      }
      level = &it->children;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (found) out.emplace_back(folder, *level);
  }
  return out;
}

// The counterpart of split_map_items: what remains belongs to the index's own items. A map volume
// goes with everything below it, but its parents stay, so for the map "a/b" the volume "a" is kept
// without "b". The enclosing path grows with the recursion because folders are compared by full
// path, not by name.
Entries strip_map_folders(const Entries& entries, const std::vector<std::string>& folders, std::string_view enclosing) {
  Entries out;
  for (const Node& node : entries) {
    if (node.is_file()) {
      out.push_back(node);
      continue;
    }
    std::string path = enclosing.empty() ? node.name : std::string(enclosing) + "/" + node.name;
    if (std::find(folders.begin(), folders.end(), path) != folders.end()) continue;
    out.push_back(Node::volume(node.name, strip_map_folders(node.children, folders, path)));
  }
  return out;
}

// Keeps the given folders first and in order, then adds top-level volumes that have a legacy map
// id. Deeper volumes are not searched.
Result<std::vector<std::string>> discover_map_folders(std::string_view project_root, const Entries& entries,
                                                      const std::vector<std::string>& folders) {
  std::vector<std::string> out = folders;
  for (const Node& node : entries) {
    if (node.is_file()) continue;
    bool known = std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
      // A volume is also known when a registered map lies inside it: "a/b" covers "a". The check
      // for "/" keeps "ab" from covering "a".
      return f == node.name || (f.size() > node.name.size() && f.starts_with(node.name) && f[node.name.size()] == '/');
    });
    if (known) continue;
    auto normalized = normalize_path_text(node.name);
    // The name must already be in normalized form, because split_map_items later compares it with
    // the volume's name exactly.
    if (!normalized || *normalized != node.name) continue;
    if (TRY(read_legacy_map_id(project_root, node.name))) out.push_back(node.name);
  }
  return out;
}

// Builds one level of items and calls itself for each volume, with that volume's name added to the
// enclosing names. "order" is the position within the level, counting files and volumes together
// and starting again from 0 in each volume.
Result<json::Value> worldview_items_json(std::string_view project_root, std::string_view map_folder,
                                         const Entries& entries, const std::vector<std::string>& enclosing) {
  json::Array out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Node& node = entries[i];
    json::Object item;
    std::string path = joined(enclosing, node.name);
    if (node.is_file()) {
      item.insert("type", json::Value("entry"));
      item.insert("file", json::Value(path));
      item.insert("title", json::Value(entry_title(node.name)));
      item.insert("order", json::Value(static_cast<uint64_t>(i)));
      // The stored "file" is relative to the map folder, but reading needs the path from the
      // project root. For map "north" and "cities/Port.md", the document read is
      // "worldviews/north/cities/Port.md".
      std::string relative = map_folder.empty() ? "worldviews/" + path : "worldviews/" + std::string(map_folder) + "/" + path;
      if (auto id = TRY(document_id(project_root, relative))) item.insert("id", json::Value(*id));
    } else {
      std::vector<std::string> inner = enclosing;
      inner.push_back(node.name);
      item.insert("type", json::Value("folder"));
      item.insert("title", json::Value(node.name));
      item.insert("path", json::Value(path));
      item.insert("order", json::Value(static_cast<uint64_t>(i)));
      item.insert("items", TRY(worldview_items_json(project_root, map_folder, node.children, inner)));
    }
    out.push_back(json::Value(std::move(item)));
  }
  return json::Value(std::move(out));
}

Result<void> write_worldview_set(std::string_view project_root, const Entries& entries, const WriteOptions& options,
                                 publication::Publication& publication) {
  WorldviewLoad current_load = TRY(read_worldview_index(project_root));
  // Going on from the default index here would restart the revision and lose the stored ids,
  // titles and creation times.
  if (current_load.state == WorldviewLoad::State::Damaged)
    return fail(DataError(std::string(kManifestDamaged), current_load.damage));
  json::Value current =
      current_load.state == WorldviewLoad::State::Present ? current_load.canonical : default_worldview_index();
  // Points into current, as do the records found below, so current must not be replaced while they
  // are in use.
  json::Array* current_maps = current.as_object()->find("maps")->as_array();
  // Renaming comes before any matching by path, so a moved map finds its old record and keeps its
  // id, title and creation time.
  if (options.worldview_folder_rename) {
    auto from = normalize_path_text(options.worldview_folder_rename->from_path);
    auto to = normalize_path_text(options.worldview_folder_rename->to_path);
    if (!from || !to) return fail(std::string(error_codes::kInvalidProjectRelativePath));
    for (json::Value& record : *current_maps) {
      json::Value* path = record.as_object()->find("path");
      if (path == nullptr || !path->as_string()) continue;
      const std::string& p = *path->as_string();
      // Renaming "old" to "new" turns "old" into "new" and "old/x" into "new/x", and leaves
      // "older" alone.
      if (p == *from) *path = json::Value(*to);
      else if (p.size() > from->size() && p.starts_with(*from) && p[from->size()] == '/')
        *path = json::Value(*to + p.substr(from->size()));
    }
  }
  double revision = current.get("revision")->as_f64().value_or(0);
  // The limit is 2^53-1, the largest whole number a double holds without ambiguity. Stopping here
  // keeps the increment below within that range.
  if (revision >= 9007199254740991.0) return fail(std::string("worldview_revision_exhausted"));
  std::vector<std::string> known;
  for (const json::Value& record : *current_maps)
    if (const json::Value* path = record.get("path"); path && path->as_string()) known.push_back(*path->as_string());
  std::vector<std::string> folders = TRY(discover_map_folders(project_root, entries, known));
  const uint64_t now = now_unix_ms();
  json::Array records;
  // Texts are collected here first, so an error while composing a later map leaves the publication
  // untouched.
  std::vector<std::pair<std::string, std::string>> staged;
  std::set<std::string> taken;
  for (const auto& [raw_path, items] : split_map_items(entries, folders)) {
    auto path = normalize_path_text(raw_path);
    if (!path) continue;
    const json::Value* found = nullptr;
    for (const json::Value& record : *current_maps) {
      const json::Value* p = record.get("path");
      if (p && p->as_string() && *p->as_string() == *path) {
        found = &record;
        break;
      }
    }
    // Read even when the stored record has an id, so an unreadable sidecar stops the write in
    // either case.
    auto legacy = TRY(read_legacy_map_id(project_root, *path));
    std::string candidate;
    if (const json::Value* id = found ? found->get("id") : nullptr; id && id->as_string()) candidate = *id->as_string();
    else if (legacy) candidate = *legacy;
    else candidate = "map_" + std::to_string(now);
    // Maps that fall back to the shared time get distinct ids here. On a clash, the map that comes
    // first keeps the plain id.
    std::string id = unique_map_id(candidate, taken);
    taken.insert(id);
    json::Object record;
    record.insert("id", json::Value(id));
    if (found) record.insert("title", found->get("title") ? *found->get("title") : json::Value());
    else record.insert("title", json::Value(path->substr(path->rfind('/') == std::string::npos ? 0 : path->rfind('/') + 1)));
    record.insert("path", json::Value(*path));
    // Counts the records already made, so a skipped folder leaves no gap.
    record.insert("order", json::Value(static_cast<uint64_t>(records.size())));
    record.insert("createdAt", found && found->get("createdAt") ? *found->get("createdAt") : json::Value(now));
    record.insert("updatedAt", json::Value(now));
    records.push_back(json::Value(std::move(record)));
    json::Object map;
    map.insert("schemaVersion", json::Value(1));
    map.insert("kind", json::Value("worldview-map"));
    map.insert("items", TRY(worldview_items_json(project_root, *path, items, {})));
    map.insert("updatedAt", json::Value(now));
    staged.emplace_back(TRY(map_manifest_path(project_root, *path)), manifest_json_bytes(json::Value(std::move(map))));
  }
  std::string active;
  const json::Value* stored_active = current.get("activeMapId");
  for (const json::Value& record : records)
    if (stored_active && stored_active->as_string() && *record.get("id")->as_string() == *stored_active->as_string())
      active = *stored_active->as_string();
  // The stored active map stays only if a record just composed has its id; otherwise the first map
  // takes over, and with no maps the value is empty.
  if (active.empty() && !records.empty()) active = *records.front().get("id")->as_string();
  json::Object index;
  index.insert("schemaVersion", json::Value(2));
  index.insert("kind", json::Value("worldview-index"));
  index.insert("revision", json::Value(static_cast<uint64_t>(revision) + 1));
  index.insert("activeMapId", json::Value(std::move(active)));
  index.insert("hiddenAssets", current.get("hiddenAssets") ? *current.get("hiddenAssets") : json::Value());
  index.insert("maps", json::Value(std::move(records)));
  index.insert("updatedAt", json::Value(now));
  json::Value own = TRY(worldview_items_json(project_root, "", strip_map_folders(entries, folders), {}));
  if (!own.as_array()->empty()) index.insert("items", std::move(own));
  staged.emplace_back(TRY(section_manifest_path(project_root, "worldview")),
                      std::string(kWorldviewHeader) + manifest_json_bytes(json::Value(std::move(index))));
  for (const auto& [path, text] : staged) TRY(publication.write_file(path, text, false));
  return {};
}

}  // namespace data::manifest
