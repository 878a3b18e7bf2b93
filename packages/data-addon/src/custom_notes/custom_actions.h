// The `custom` source action: list, read, save, create, rename and order the writer's own
// notes, and prepare a note or folder for the trash. Every change goes through one
// publication; the create, rename and reorder operations also serve the custom-file history,
// which hands them a publication of its own.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "publication/publication.h"

namespace data::custom {

struct Action {
  enum class Op : uint8_t { List, Read, Save, CreateFolder, CreateFile, Rename, Reorder, DeletionHash, PrepareTrash };
  Op op = Op::List;
  std::string locale, path, name;
  std::optional<std::string> markdown, html, expected_markdown, parent_path, content, expected_scope_hash;
  std::vector<std::string> files;
};
decode::DecodeResult<std::any> decode_custom_action(size_t index, const json::Value* input);

json::Value failure_result(std::string_view code);
std::string ensure_trailing_newline(std::string text);

Result<std::string> deletion_hash(const std::string& root, std::string_view path);
Result<json::Value> prepare_trash(const std::string& root, std::string_view path,
                                  const std::optional<std::string>& expected_scope_hash);

// The handlers stage their changes in `pub`; soft refusals come back as values.
Result<json::Value> create_folder(const std::string& root, const std::optional<std::string>& parent_path,
                                  std::string_view name, publication::Publication& pub);
Result<json::Value> create_file(const std::string& root, std::string_view parent_path, std::string_view name,
                                const std::optional<std::string>& content, std::string_view locale,
                                publication::Publication& pub);
Result<json::Value> rename_entry(const std::string& root, std::string_view path, std::string_view name,
                                 publication::Publication& pub);
Result<json::Value> reorder_entries(const std::string& root, std::string_view path,
                                    const std::vector<std::string>& files, publication::Publication& pub);
Result<json::Value> finish_publication(Result<json::Value> handled, publication::Publication&& pub);

Result<json::Value> save_note(const std::string& root, std::string_view path, const std::string& markdown,
                              const std::optional<std::string>& expected_markdown);
// `root` need not be canonical.
Result<json::Value> run_action(const std::string& root, const Action& action);

}  // namespace data::custom
