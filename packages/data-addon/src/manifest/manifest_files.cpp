// The section manifest places, the path rule for paths held in manifest values, the entry
// tree's JSON forms and the manifest text the application writes.
#include "manifest/manifest_files.h"

#include <set>

#include "base/text_order.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "json/writer.h"

namespace data::manifest {

namespace {

// Turns a section name into its manifest path through one fixed table, cleans path text held in
// manifest values, and converts entry trees to and from JSON. The path functions build on each
// other, so an unknown section fails at the table lookup before any path is built. The tree
// functions call themselves once per nested volume, and reading is the tolerant direction: it
// skips bad items instead of failing. Nothing here keeps mutable state between calls.
struct SectionPlace {
  std::string_view section;
  std::string_view folder;
};
constexpr SectionPlace kPlaces[] = {
    {"chapters", "chapters"}, {"characters", "characters"}, {"scene", "scenes"}, {"worldview", "worldviews"}};


bool forbidden_piece_char(char c) {
  switch (c) {
    case '\\': case '*': case ':': case '?': case '"': case '<': case '>': case '|': return true;
    default: return false;
  }
}

}  // namespace

// Matches the exact, case-sensitive name. The returned view points into the constant table, so it
// stays valid after the call.
Result<std::string_view> section_kind(std::string_view section) {
  for (const SectionPlace& place : kPlaces)
    if (place.section == section) return place.folder;
  return fail(std::string(kInvalidProjectSection));
}

Result<std::string> section_manifest_relative_path(std::string_view section) {
  std::string_view folder = TRY(section_kind(section));
  // The folder comes from the table but the file name from the section itself, so "scene" gives
  // "scenes/.scene.yaml".
  return std::string(folder) + "/." + std::string(section) + ".yaml";
}

Result<std::string> section_manifest_path(std::string_view project_root, std::string_view section) {
  std::string relative = TRY(section_manifest_relative_path(section));
  return resolve_project_relative_path(project_root, relative, true);
}

// Rebuilds the text piece by piece: " a / b//c " becomes "a/b/c". One bad piece rejects the whole
// path.
std::optional<std::string> normalize_path_text(std::string_view text) {
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  size_t start = 0;
  // With start equal to the size, the last pass sees an empty piece, which is dropped; this covers
  // empty text and a trailing "/".
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text::trim(text.substr(start, end - start));
    if (!piece.empty()) {
      // Tested after trimming, so " .. " is refused as well as "..".
      if (piece.front() == '.') return std::nullopt;
      for (char c : piece)
        if (forbidden_piece_char(c)) return std::nullopt;
      if (!out.empty()) out += '/';
      out += piece;
    }
    start = end + 1;
  }
  // The limit applies to the joined result, separators included, not to the raw input.
  if (out.empty() || utf16_len(out) > 500) return std::nullopt;
  return out;
}

std::optional<std::string> json_path_segments(const json::Value& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return std::nullopt;
  return normalize_path_text(*text);
}

std::string manifest_json_bytes(const json::Value& value) {
  std::string out;
  json::write_pretty(value, out);
  out += '\n';
  return out;
}

json::Value section_items_json(const Entries& entries) {
  json::Array items;
  items.reserve(entries.size());
  for (const Node& node : entries) {
    json::Object item;
    if (node.is_file()) {
      item.insert("file", json::Value(node.name));
    } else {
      item.insert("volume", json::Value(node.name));
      item.insert("items", section_items_json(node.children));
    }
    items.push_back(json::Value(std::move(item)));
  }
  return json::Value(std::move(items));
}

Entries section_entries(const json::Value* items) {
  Entries out;
  const json::Array* array = items ? items->as_array() : nullptr;
  if (array == nullptr) return out;
  // Created anew for each call, so one name may recur in different volumes but not within one
  // level.
  std::set<std::string, std::less<>> taken;
  for (const json::Value& item : *array) {
    if (!item.is_object()) continue;
    const json::Value* file = item.get("file");
    // A file name that is invalid or taken does not end the item: with "a" taken, {"file": "a",
    // "volume": "b"} still yields volume "b".
    if (file && file->as_string() && is_valid_path_segment(*file->as_string()) && !taken.contains(*file->as_string())) {
      taken.insert(*file->as_string());
      out.push_back(Node::file(*file->as_string()));
      continue;
    }
    const json::Value* volume = item.get("volume");
    if (volume && volume->as_string() && is_valid_path_segment(*volume->as_string()) &&
        !taken.contains(*volume->as_string())) {
      taken.insert(*volume->as_string());
      // Missing or non-array "items" gives an empty volume, not a dropped one.
      out.push_back(Node::volume(*volume->as_string(), section_entries(item.get("items"))));
    }
  }
  return out;
}

json::Value entries_to_value(const Entries& entries) {
  json::Array items;
  items.reserve(entries.size());
  for (const Node& node : entries) {
    json::Object item;
    if (node.is_file()) {
      item.insert("kind", json::Value("file"));
      item.insert("file", json::Value(node.name));
    } else {
      item.insert("kind", json::Value("volume"));
      item.insert("volume", json::Value(node.name));
      item.insert("items", entries_to_value(node.children));
    }
    items.push_back(json::Value(std::move(item)));
  }
  return json::Value(std::move(items));
}

}  // namespace data::manifest
