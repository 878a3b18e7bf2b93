// Section manifests: the files that record how the documents of a section are ordered and
// grouped into folders (chapters/.chapters.yaml, characters/.characters.yaml,
// scenes/.scene.yaml, and the worldview index worldviews/.worldview.yaml). This header holds
// the in-memory entry tree shared by the stored manifest and the folder on disk, the file
// places, the path rule for paths held in manifest values and the text form the application
// writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::manifest {

inline constexpr std::string_view kManifestDamaged = "manifest_damaged";
inline constexpr std::string_view kInvalidProjectSection = "invalid_project_section";

// A node of a section's entry tree: a file (children unused) or a folder ("volume").
struct Node {
  enum class Kind { File, Volume };
  Kind kind = Kind::File;
  std::string name;
  std::vector<Node> children;

  static Node file(std::string name) { return Node{Kind::File, std::move(name), {}}; }
  static Node volume(std::string name, std::vector<Node> children) {
    return Node{Kind::Volume, std::move(name), std::move(children)};
  }
  bool is_file() const noexcept { return kind == Kind::File; }
  bool operator==(const Node&) const = default;
};
using Entries = std::vector<Node>;

// The folder of a section that has a manifest: chapters, characters, scenes, worldviews;
// "invalid_project_section" for any other name (settings included).
Result<std::string_view> section_kind(std::string_view section);
// The manifest's project-relative path ("chapters/.chapters.yaml", "scenes/.scene.yaml", ...).
Result<std::string> section_manifest_relative_path(std::string_view section);
// That path resolved under the root with symbolic links refused.
Result<std::string> section_manifest_path(std::string_view project_root, std::string_view section);

// A path held in a manifest value, normalized: pieces split at "/", trimmed, empty pieces
// dropped; none for a non-string, a leading "/" or "\", a NUL, no piece left, a piece starting
// with "." or holding \ * : ? " < > |, or a result over 500 UTF-16 code units.
std::optional<std::string> json_path_segments(const json::Value& value);
std::optional<std::string> normalize_path_text(std::string_view text);

// Pretty JSON: two-space indentation, keys in insertion order, one final line feed.
std::string manifest_json_bytes(const json::Value& value);

// The plain item form: {"file": name} and {"volume": name, "items": [...]}.
json::Value section_items_json(const Entries& entries);
// The entries of a plain manifest's "items" value (anything else: none), by the reading rules:
// per level one name set shared by files and volumes, "file" tried before "volume", the first
// occurrence wins, unusable items dropped.
Entries section_entries(const json::Value* items);

// The request and reply form of entries: {"kind": "file", "file"} and {"kind": "volume",
// "volume", "items"}.
json::Value entries_to_value(const Entries& entries);

}  // namespace data::manifest
