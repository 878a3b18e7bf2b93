// The writer's own notes: Markdown files in folders of their choosing beside the section
// folders. Paths and names, the listed tree, the per-folder order file and the walk that
// loads every note for the full-text search. Nothing here writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "base/text_order.h"
#include "json/value.h"

namespace data::custom {

inline constexpr std::string_view kOrderFileName = project_files::kOrderFileName;

bool is_reserved_root_name(std::string_view name);
bool is_custom_settings_document(const std::vector<std::string_view>& components);
bool is_reserved_path(std::string_view path);
bool is_valid_name(std::string_view name);
// Full Unicode lower-cased form; names are compared ignoring case through it.
std::string lower(std::string_view text);
// Leading and trailing white space of the notes' own set removed.
std::string trim(std::string_view text);

// "invalid" (code only) for a malformed path; otherwise the project-relative resolution
// that refuses every symbolic link on the way.
Result<std::string> resolve_custom_path(std::string_view root, std::string_view path);

enum class EntryKind { File, Directory, Symlink, Other };
// Type of an entry without following a link; none when missing.
Result<std::optional<EntryKind>> entry_metadata(const std::string& absolute);

Result<std::string> utf8_text(std::string bytes);
Result<std::optional<std::string>> read_order_file(const std::string& absolute_folder);
// None: damaged.
std::optional<std::vector<std::string>> parse_order_file(const std::optional<std::string>& text);
std::string encode_order_file(const std::vector<std::string>& names);
// None: no change (the order text is damaged).
std::optional<std::vector<std::string>> insert_into_order(const std::optional<std::string>& raw,
                                                          std::vector<std::string> siblings,
                                                          const std::string& new_name, const Collator& collator);
std::optional<std::vector<std::string>> rename_in_order(const std::vector<std::string>& order,
                                                        std::string_view old_name, std::string_view new_name);
void sort_names_by_collator(std::vector<std::string>& names, const Collator& collator);
std::string child_path(std::string_view parent, std::string_view name);

struct Node {
  bool folder = false;
  std::string name, path;
  std::vector<Node> children;
};
// A folder with its creation time in nanoseconds, when the file system reports one.
struct TimedFolder {
  Node node;
  std::optional<__int128> time;
};
// The root's order: oldest first, folders without a time last, equal times by the names'
// UTF-16 code units (stable).
void sort_root_folders(std::vector<TimedFolder>& folders);
Result<std::vector<Node>> list_custom_tree(const std::string& root, std::string_view locale);
Result<std::vector<Node>> list_folder(const std::string& root, const std::string& path, const Collator& collator);
json::Value nodes_to_json(const std::vector<Node>& nodes);
Result<void> collect_custom_documents(const std::string& root, const std::vector<Node>& nodes,
                                      json::Array& documents, json::Array& skipped);

}  // namespace data::custom
