// The section folder names, the path checks under them (links refused on resolution), the
// combined rollback error and the title-and-body hash taken in pieces.
#include "file_mutation/section_paths.h"

#include "base/sha256.h"
#include "file_write/hash.h"
#include "file_write/relative_path.h"

namespace data::file_mutation {

Result<std::string> section_folder(std::string_view section) {
  if (section == "chapters") return std::string("chapters");
  if (section == "characters") return std::string("characters");
  if (section == "scene") return std::string("scenes");
  if (section == "worldview") return std::string("worldviews");
  if (section == "settings") return std::string("settings");
  return fail(std::string(kInvalidProjectSection));
}

Result<std::string> section_path(std::string_view root, std::string_view section,
                                 std::optional<std::string_view> relative_path) {
  std::string path = TRY(section_folder(section));
  if (relative_path && !relative_path->empty()) {
    path += '/';
    path += *relative_path;
  }
  return resolve_project_relative_path(root, path, true);
}

Result<std::string> check_path_segment(std::string_view folder, std::optional<std::string_view> sub_folder,
                                       std::string_view name) {
  if (!is_valid_path_segment(name)) return fail(std::string(kInvalidPathSegment));
  std::string out(folder);
  out += '/';
  if (sub_folder && !sub_folder->empty()) {
    std::string copy(*sub_folder);
    for (char& c : copy)
      if (c == '\\') c = '/';
    size_t start = 0;
    for (;;) {
      size_t slash = copy.find('/', start);
      std::string_view piece = std::string_view(copy).substr(start, slash == std::string::npos ? std::string::npos
                                                                                              : slash - start);
      if (!is_valid_path_segment(piece)) return fail(std::string(error_codes::kInvalidProjectRelativePath));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    out += copy;
    out += '/';
  }
  out += name;
  return out;
}

Result<std::string> section_file_path(std::string_view root, std::string_view section,
                                      std::optional<std::string_view> sub_folder, std::string_view name) {
  std::string folder = TRY(section_folder(section));
  std::string path = TRY(check_path_segment(folder, sub_folder, name));
  return resolve_project_relative_path(root, path, true);
}

DataError recovery_failed_error(DataError failure, const Result<void>& undo, std::string_view code) {
  if (undo) return failure;
  json::Object details;
  details.insert("primary", std::move(failure).into_value());
  details.insert("rollback", undo.error().to_value());
  return DataError(std::string(code), std::nullopt, json::Value(std::move(details)));
}

std::string title_body_hash(std::string_view title, std::string_view body) {
  // The hash of title "\n" body taken over the three pieces: no joined copy, and nothing kept
  // in a save's hash memory (no one hashes the joined text as a file's bytes).
  fw::Sha256 sha;
  sha.update(title);
  sha.update("\n");
  sha.update(body);
  const auto digest = sha.finish();
  return fw::hex_lower(digest);
}


}  // namespace data::file_mutation
