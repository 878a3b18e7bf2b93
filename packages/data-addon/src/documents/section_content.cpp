// Whether a section holds user-made content before it is cleared: document files, non-empty
// asset folders, canvas content, voice bindings; bookkeeping files never count.
#include "documents/section_content.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "audiobook/voice_catalog.h"
#include "base/project_files.h"
#include "documents/document_reader.h"
#include "documents/document_times.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "manifest/manifest_files.h"
#include "session/family_registry.h"
#include "sidecar/sidecar.h"

namespace data::document {

namespace {

// Answers whether clearing a section would lose anything by listing the section's folder and
// testing its entries until one counts. Bookkeeping names are passed over, a canvas is judged by
// what it holds, and anything else goes through the general entry test. Read errors travel up as
// failures, so an unreadable folder is not reported as an empty one. The decoder at the end turns
// the request's section name into an enum whose number is also the index into the table of names.
std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A missing key, a value that is no object and an empty object are all passed over: {"nodes": {},
// "relationships": {"a": 1}} is true through the second key.
bool any_key_nonempty_object(const json::Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* value = object.get(key);
    if (value && value->is_object() && !value->as_object()->empty()) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> list_directory_entries(const std::string& directory,
                                                        const std::vector<std::string_view>& ignored) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    // Only a missing directory reads as empty. Other causes, such as denied permission, must fail,
    // or the caller would take unseen content for none.
    if (errno == ENOENT) return out;
    return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart.
    // Without this reset a value left by an earlier call would turn a normal end into an error.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Kept before closedir, which may set errno itself.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (std::find(ignored.begin(), ignored.end(), name) != ignored.end()) continue;
    // The name lies in the stream's own buffer, which the next readdir may overwrite, so it is
    // copied into the path here.
    out.push_back(directory + "/" + std::string(name));
  }
  return out;
}

Result<bool> entry_counts_as_content(const std::string& entry) {
  std::string_view name = last_component(entry);
  // A name that is not valid UTF-8 counts as content, so the doubtful case leans towards reporting
  // something to lose.
  if (name.empty() || !utf8::is_valid(name)) return true;
  if (name == ".DS_Store") return false;
  if (name != "_assets") return true;
  struct stat st {};
  // lstat does not follow links: a link named "_assets" is no directory here and counts as
  // content, whatever it points to.
  if (::lstat(entry.c_str(), &st) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  if (!S_ISDIR(st.st_mode)) return true;
  // Looks one level down only, so "_assets" holding nothing but an empty subfolder still counts.
  return !TRY(list_directory_entries(entry, {".DS_Store"})).empty();
}

// Every section other than "characters" is read as a scene canvas, so callers pass only the two
// sections that have one. No file to read means no content.
Result<bool> section_has_clearable_content(const std::string& canvas_path, std::string_view section) {
  auto file = TRY(read_document_file(canvas_path));
  if (!file) return false;
  if (section == "characters") {
    json::Value canvas = sidecar::read_canvas_sidecar(file->text);
    return any_key_nonempty_object(canvas, {"nodes", "relationships"});
  }
  // The scene canvas: its "data"."scenes" list.
  auto parsed = json::parse(file->text);
  // Unparsable text is a failure and not "no content", since it may still hold the user's scenes.
  if (!parsed) {
    json::Object details;
    details.insert("path", json::Value(std::string(project_files::kSceneCanvasFile)));
    return fail(DataError("project_file_damaged", std::nullopt, json::Value(std::move(details))));
  }
  // A missing "data", a missing or non-list "scenes" and an empty list all give false; {"data":
  // {"scenes": [{}]}} gives true.
  const json::Value* data = parsed->get("data");
  const json::Value* scenes = data ? data->get("scenes") : nullptr;
  return scenes && scenes->is_array() && !scenes->as_array()->empty();
}

Result<bool> has_clearable_section_content(std::string_view project_root, std::string_view section) {
  if (section == "audio") {
    std::string folder = TRY(resolve_project_relative_path(project_root, "audiobooks", true));
    // The voices file is left out of this listing because its presence alone proves nothing; the
    // bindings are asked for last.
    for (const std::string& entry : TRY(list_directory_entries(folder, {project_files::kRootMarkerName, project_files::kVoicesName}))) {
      std::string_view name = last_component(entry);
      if (name == project_files::kAudioManifestName || name == project_files::kAudioBlocksName || name == project_files::kAudioRecordsName)
        continue;
      if (TRY(entry_counts_as_content(entry))) return true;
    }
    std::string preview =
        TRY(resolve_project_relative_path(project_root, project_files::kAudioPreviewCacheFolder, true));
    // Whatever lies in the preview folder counts, without the entry test, so even an empty
    // "_assets" there gives true.
    if (!TRY(list_directory_entries(preview, {".DS_Store"})).empty()) return true;
    // Voices alone are not content to clear; their bindings to roles and characters are.
    return voice::voice_catalog_has_bindings(project_root);
  }
  std::string_view folder_name = TRY(section_folder(section));
  std::string folder = TRY(resolve_project_relative_path(project_root, folder_name, true));
  std::string manifest_path = TRY(manifest::section_manifest_path(project_root, section));
  std::string times_path = TRY(document_times::document_times_path(project_root, section));
  std::vector<std::string_view> ignored = {project_files::kRootMarkerName};
  // In worldview an entry of this name stays in the listing and is judged by the tests below.
  if (section != "worldview") ignored.push_back(project_files::kSectionSettingsName);
  for (const std::string& entry : TRY(list_directory_entries(folder, ignored))) {
    if (last_component(entry) == project_files::kCanvasName && (section == "characters" || section == "scene")) {
      if (TRY(section_has_clearable_content(entry, section))) return true;
      // An empty canvas must skip the general test, which would count the file by its name alone.
      continue;
    }
    // Compared as whole text: this holds only while both paths are spelled as the listing builds
    // them, folder, "/" and name.
    if (entry == manifest_path || entry == times_path) continue;
    if (TRY(entry_counts_as_content(entry))) return true;
  }
  return false;
}

// The position found is cast to the enum, so both must keep one order: "scene" at index 2 is
// ClearableSection::Scene.
decode::DecodeResult<ClearableSection> visit_clearable_section(std::string_view name) {
  for (size_t i = 0; i < std::size(kClearableSections); ++i)
    if (kClearableSections[i] == name) return static_cast<ClearableSection>(i);
  return decode::refuse(decode::unknown_variant(name, kClearableSections));
}

decode::DecodeResult<HasClearableSectionContent> decode_clearable_section_input(const json::Value& input) {
  static constexpr std::string_view kExpected = "struct variant Action::HasClearableSectionContent";
  static constexpr std::string_view kFields[] = {"section"};
  const json::Object* obj = input.as_object();
  if (obj == nullptr) return decode::refuse(decode::invalid_type(input, kExpected));
  std::optional<ClearableSection> section;
  for (const auto& m : *obj) {
    if (m.key != "section") return decode::refuse(decode::unknown_field(m.key, kFields));
    // The loop sees each member in turn, so a repeated "section" is refused and the last one does
    // not silently win.
    if (section) return decode::refuse(decode::duplicate_field("section"));
    std::string name;
    if (const std::string* s = m.value.as_string()) {
      name = *s;
    } else if (const json::Object* o = m.value.as_object()) {
      // The map form is {"section": {"audio": null}}; an empty map or one with two keys is
      // refused. The name is checked before its value.
      if (o->size() != 1) return decode::refuse(decode::invalid_value_desc("map", "map with a single key"));
      const auto& only = *o->begin();
      auto matched = visit_clearable_section(only.key);
      if (!matched) return std::unexpected(std::move(matched).error());
      if (!only.value.is_null()) return decode::refuse(decode::invalid_type(only.value, "unit"));
      section = *matched;
      continue;
    } else {
      return decode::refuse(decode::invalid_type(m.value, "string or map"));
    }
    auto matched = visit_clearable_section(name);
    if (!matched) return std::unexpected(std::move(matched).error());
    section = *matched;
  }
  if (!section) return decode::refuse(decode::missing_field("section"));
  return HasClearableSectionContent{*section};
}

json::Value clearable_section_input_to_value(const HasClearableSectionContent& input) {
  json::Object o;
  o.insert("section", json::Value(kClearableSections[static_cast<size_t>(input.section)]));
  return json::Value(std::move(o));
}

}  // namespace data::document
