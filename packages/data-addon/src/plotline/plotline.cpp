#include "plotline/plotline.h"

#include <set>
#include <utility>

#include "base/utf8.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "publication/publication.h"
#include "session/scope.h"
#include "sidecar/sidecar.h"
#include "base/utf8_error.h"

namespace data::plotline {
namespace {

constexpr std::string_view kDuplicateLanePath = "duplicate_plotline_lane_path";
constexpr std::string_view kDuplicateBeatPath = "duplicate_plotline_beat_path";


// A lane folder or beat body resolved under the root (links refused) and canonicalised, so
// that two spellings of one place on disk compare equal.
Result<std::string> canonical_member_path(std::string_view root, const std::string& relative) {
  auto resolved = resolve_project_relative_path(root, relative, true);
  if (!resolved) {
    if (resolved.error().error_code == error_codes::kInvalidProjectRelativePath)
      return fail(project_file_damaged_from_error(kPlotlineFile, std::move(resolved).error()));
    return fail(std::move(resolved).error());
  }
  return scope::canonicalize_scope_path(*resolved);
}

const std::string* non_empty_string(const json::Value& object, std::string_view key) {
  const json::Value* value = object.get(key);
  const std::string* text = value ? value->as_string() : nullptr;
  return text != nullptr && !text->empty() ? text : nullptr;
}

const json::Array& array_member(const json::Value& config, std::string_view key) {
  static const json::Array kEmpty;
  const json::Value* value = config.get(key);
  const json::Array* array = value ? value->as_array() : nullptr;
  return array ? *array : kEmpty;
}

}  // namespace

json::Value default_plotline_config() {
  json::Object config;
  config.insert("lanes", json::Value(json::Array{}));
  config.insert("beats", json::Value(json::Array{}));
  config.insert("revision", json::Value(uint64_t{0}));
  config.insert("updatedAt", json::Value(uint64_t{0}));
  return json::Value(std::move(config));
}

Result<std::map<std::string, std::string>> validate_plotline(std::string_view project_root,
                                                             const json::Value& config) {
  std::set<std::string> lane_paths;
  for (const json::Value& lane : array_member(config, "lanes")) {
    const std::string* folder = non_empty_string(lane, "folderName");
    if (folder == nullptr) continue;
    std::string path = TRY(canonical_member_path(project_root, "plotlines/" + *folder));
    if (!lane_paths.insert(std::move(path)).second)
      return fail(project_file_damaged_with_message(kPlotlineFile, kDuplicateLanePath));
  }
  std::map<std::string, std::string> beat_paths;
  std::set<std::string> seen;
  const json::Array& lanes = array_member(config, "lanes");
  for (const json::Value& beat : array_member(config, "beats")) {
    const json::Value* lane_id = beat.get("laneId");
    const json::Value* lane = nullptr;
    for (const json::Value& candidate : lanes) {
      const json::Value* id = candidate.get("id");
      if (lane_id != nullptr && id != nullptr && id->as_string() && lane_id->as_string() &&
          *id->as_string() == *lane_id->as_string()) {
        lane = &candidate;
        break;
      }
    }
    if (lane == nullptr) continue;
    const std::string* folder = non_empty_string(*lane, "folderName");
    const std::string* file = non_empty_string(beat, "fileName");
    if (folder == nullptr || file == nullptr) continue;
    std::string path = TRY(canonical_member_path(project_root, "plotlines/" + *folder + "/" + *file));
    if (!seen.insert(path).second)
      return fail(project_file_damaged_with_message(kPlotlineFile, kDuplicateBeatPath));
    const json::Value* id = beat.get("id");
    if (id != nullptr && id->as_string()) beat_paths[*id->as_string()] = std::move(path);
  }
  return beat_paths;
}

Result<ReadResult> read_plotline_file(std::string_view project_root, bool repair) {
  std::string path = TRY(resolve_project_relative_path(project_root, kPlotlineFile, true));
  auto file = TRY(file_write::read_file_limited(path, std::nullopt));
  ReadResult out;
  if (!file) {
    json::Object parsed;
    parsed.insert("config", default_plotline_config());
    out.parsed = json::Value(std::move(parsed));
    return out;
  }
  const std::string& bytes = file->bytes;
  if (!utf8::is_valid(bytes)) return fail(project_file_damaged_from_display(kPlotlineFile, utf8_error_text(bytes)));
  if (auto parsed = json::parse(bytes); !parsed)
    return fail(project_file_damaged_from_display(kPlotlineFile, parsed.error().to_string()));
  out.parsed = sidecar::parse_plotline_sidecar(bytes);
  out.stored = true;
  const json::Value& config = *out.parsed.get("config");
  TRY(validate_plotline(project_root, config));
  if (repair) TRY(publication::write_json_file_if_changed(std::string(project_root), path, bytes, config));
  return out;
}

Result<Loaded> load_plotline(std::string_view project_root, bool display) {
  std::string path = TRY(resolve_project_relative_path(project_root, kPlotlineFile, true));
  auto read = read_plotline_file(project_root, true);
  if (!read) {
    const DataError& error = read.error();
    const json::Value* at = error.details ? error.details->get("path") : nullptr;
    bool damaged_file = error.error_code == error_codes::kProjectFileDamaged && at != nullptr && at->as_string() &&
                        *at->as_string() == kPlotlineFile;
    if (display && damaged_file) return Loaded{std::move(path), default_plotline_config()};
    return fail(std::move(read).error());
  }
  json::Value config = std::move(*read->parsed.as_object()->find("config"));
  return Loaded{std::move(path), std::move(config)};
}

}  // namespace data::plotline
