// The project health audit and its input. The audit only reads: each location is resolved
// with symbolic links refused before its check runs, so a linked or escaping location is the
// failure of its own section and never reaches a reader. A failure that asks for exclusive
// access ends the audit at once; every other one stays in its section.
#include "project_health/project_health.h"

#include <sys/stat.h>

#include "base/data_error.h"
#include "base/project_files.h"
#include "sqlite/sqlite.h"

#include <cerrno>
#include <string>
#include <utility>

#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "base/utf8.h"
#include "base/shared_names.h"
#include "session/session_state.h"
#include "request/source_nested_operations.h"

namespace data::project_health {

namespace {

// Above this many manuscripts the inspection itself refuses the list; the audit then leaves
// the refusal to it instead of examining the paths first.
constexpr size_t kMaxManuscripts = 100000;

constexpr std::string_view kInspectFields[] = {
    "locale",      "manuscripts", "sectionManifests", "worldviewManifest", "plotline",      "audioManifest",
    "audioIndex",  "audioBlocks", "characterCanvas",  "sceneCanvas",       "documentTimes", "worldviewMapVisuals"};
constexpr const auto& kOperations = source::names::kProjectHealth;

// Locations the checks read, relative to the project root.
constexpr std::string_view kReferencesFolder = "references";
constexpr std::string_view kWorldviewFolder = "worldviews";
constexpr std::string_view kPlotlineFile = project_files::kPlotlineFile;
constexpr std::string_view kAudioFolder = "audiobooks";
constexpr std::string_view kAudioManifestFile = project_files::kAudioManifestFile;
constexpr std::string_view kAudioBlocksFile = project_files::kAudioBlocksFile;
constexpr std::string_view kCharacterCanvasFile = project_files::kCharacterCanvasFile;
constexpr std::string_view kSceneCanvasFile = project_files::kSceneCanvasFile;

// Folder of a section name, for the location test; a name outside this list is no section.
std::optional<std::string_view> section_folder(std::string_view section) {
  if (section == "chapters") return "chapters";
  if (section == "characters") return "characters";
  if (section == "scene") return "scenes";
  if (section == "worldview") return "worldviews";
  if (section == "settings") return "settings";
  return std::nullopt;
}

std::string bytes_text(std::span<const unsigned char> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8::append_lossy(out, bytes);
  return out;
}

// The location must not leave the project nor pass through a symbolic link; the refusal
// names the location.
Result<void> check_location(std::string_view root, std::string_view relative_path) {
  auto resolved = resolve_project_relative_path(root, relative_path, /*reject_symlinks=*/true);
  if (!resolved) {
    json::Object details;
    details.insert("path", std::string(relative_path));
    return std::unexpected(std::move(resolved).error().with_details(json::Value(std::move(details))));
  }
  return {};
}

template <class F>
Result<json::Value> run_read(const F& read) {
  if (!read) return std::unexpected(DataError::make(error_codes::kInvalidOperation));
  return read();
}

// A read of one location: the location test first, then the family's read.
template <class F>
Result<json::Value> read_at(std::string_view root, std::string_view location, const F& read) {
  TRY(check_location(root, location));
  return run_read(read);
}

Result<json::Value> inspect_manuscripts(std::string_view root, std::span<const source::DocumentLocator> manuscripts,
                                        const AuditReads& reads) {
  if (manuscripts.size() <= kMaxManuscripts)
    for (const auto& m : manuscripts) TRY(check_location(root, m.relative_path));
  if (!reads.inspect_manuscripts) return std::unexpected(DataError::make(error_codes::kInvalidOperation));
  return reads.inspect_manuscripts(manuscripts);
}

json::Value status_value(std::string_view status) {
  json::Object o;
  o.insert("status", std::string(status));
  return json::Value(std::move(o));
}

}  // namespace

// ---- Input ----------------------------------------------------------------------------

decode::Status Inspect::decode_manuscripts(const json::Value& value, std::vector<source::DocumentLocator>& out) {
  auto list = deserialize_document_locator_list(value);
  if (!list) return decode::refuse(std::move(list).error());
  out = std::move(*list);
  return {};
}

decode::DecodeResult<std::vector<source::DocumentLocator>> deserialize_document_locator_list(const json::Value& value) {
  const json::Array* items = value.as_array();
  if (!items) return decode::refuse(decode::invalid_type(value, "a sequence"));
  std::vector<source::DocumentLocator> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    auto locator = source::deserialize_document_locator(item);
    if (!locator) return decode::refuse(std::move(locator).error());
    out.push_back(std::move(*locator));
  }
  return out;
}

decode::DecodeResult<size_t> visit_project_health_operation(std::string_view name) {
  return decode::variant_index(name, kOperations);
}

decode::DecodeResult<size_t> visit_project_health_operation_bytes(std::span<const unsigned char> name) {
  return visit_project_health_operation(utf8_lossy(bytes_text(name)));
}

decode::DecodeResult<size_t> deserialize_project_health_operation(const json::Value& tag) {
  if (tag.is_integer()) return decode::decode_variant_identifier(tag, kOperations);
  auto name = decode::adjacent_tag_name(tag);
  if (!name) return decode::refuse(std::move(name).error());
  return visit_project_health_operation(*name);
}

decode::DecodeResult<Action> decode_project_health_action(size_t index, const json::Value& input) {
  if (index >= std::size(kOperations))
    return decode::refuse(decode::invalid_value(json::Value(static_cast<uint64_t>(index)),
                                                "variant index 0 <= i < " + std::to_string(std::size(kOperations))));
  Inspect inspect;
  if (auto r = decode::decode_value(input, inspect); !r) return decode::refuse(std::move(r).error());
  return Action{std::move(inspect)};
}

decode::DecodeResult<size_t> visit_inspect_field(std::string_view key) {
  return decode::field_index(key, kInspectFields);
}

decode::DecodeResult<size_t> visit_inspect_field_bytes(std::span<const unsigned char> key) {
  return visit_inspect_field(utf8_lossy(bytes_text(key)));
}

// ---- Section results ------------------------------------------------------------------

bool must_abort(const DataError& error) { return is_shared_read_retryable(error); }

Result<json::Value> section_result(Result<json::Value> outcome) {
  json::Object entry;
  if (outcome) {
    entry.insert("ok", true);
    entry.insert("value", std::move(*outcome));
    return json::Value(std::move(entry));
  }
  if (must_abort(outcome.error())) return std::unexpected(std::move(outcome).error());
  entry.insert("ok", false);
  entry.insert("error", std::move(outcome).error().into_value());
  return json::Value(std::move(entry));
}

Result<void> insert_section(json::Object& reply, std::string_view key, Result<json::Value> outcome) {
  json::Value entry = TRY(section_result(std::move(outcome)));
  reply.insert(std::string(key), std::move(entry));
  return {};
}

// ---- Checks computed here -------------------------------------------------------------

Result<json::Value> check_section_manifest(std::string_view project_root, std::string_view section,
                                           const AuditReads& reads) {
  auto folder = section_folder(section);
  if (!folder) return std::unexpected(DataError::make("invalid_project_section"));
  TRY(check_location(project_root, *folder));
  if (!reads.read_section_state) return std::unexpected(DataError::make(error_codes::kInvalidOperation));
  const SectionManifestState state = TRY(reads.read_section_state(section));
  switch (state.kind) {
    case SectionManifestState::Kind::Missing:
      return status_value("missing");
    case SectionManifestState::Kind::Damaged: {
      json::Object o;
      o.insert("status", "damaged");
      o.insert("message", state.message);
      return json::Value(std::move(o));
    }
    case SectionManifestState::Kind::Ok: {
      json::Object o;
      o.insert("status", "ok");
      o.insert("itemCount", state.item_count);
      return json::Value(std::move(o));
    }
  }
  return status_value("missing");
}

Result<json::Value> check_worldview_index(std::string_view project_root, const AuditReads& reads) {
  TRY(check_location(project_root, kWorldviewFolder));
  if (!reads.read_worldview_manifest) return std::unexpected(DataError::make(error_codes::kInvalidOperation));
  const WorldviewManifestState state = TRY(reads.read_worldview_manifest());
  switch (state.kind) {
    case WorldviewManifestState::Kind::Missing:
      return status_value("missing");
    case WorldviewManifestState::Kind::Damaged:
      return status_value("damaged");
    case WorldviewManifestState::Kind::Ok: {
      const json::Value* maps = state.manifest.get("maps");
      const json::Array* list = maps ? maps->as_array() : nullptr;
      json::Object o;
      o.insert("status", "ok");
      o.insert("mapCount", static_cast<uint64_t>(list ? list->size() : 0));
      return json::Value(std::move(o));
    }
  }
  return status_value("missing");
}

Result<json::Value> check_plotline(std::string_view project_root, const AuditReads& reads) {
  const json::Value config = TRY(read_at(project_root, kPlotlineFile, reads.load_plotline));
  const json::Value* lanes = config.get("lanes");
  const json::Value* beats = config.get("beats");
  if (!lanes || !beats || !lanes->is_array() || !beats->is_array())
    return std::unexpected(DataError::make(error_codes::kSourceShapeInvalid));
  json::Object o;
  o.insert("itemCount", static_cast<uint64_t>(lanes->as_array()->size() + beats->as_array()->size()));
  return json::Value(std::move(o));
}

Result<json::Value> check_document_times(std::string_view project_root, std::string_view relative_path,
                                         const AuditReads& reads) {
  const std::string path = TRY(resolve_project_relative_path(project_root, relative_path, /*reject_symlinks=*/true));
  // A folder cannot be read as a file: the read fails as reading it would.
  if (struct stat st; ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(file_write::io_error(EISDIR));
  }
  auto file = TRY(file_write::read_file_limited(path, std::nullopt));
  if (!file) return std::unexpected(file_write::io_error(ENOENT));
  if (!reads.parse_document_times) return std::unexpected(DataError::make(error_codes::kInvalidOperation));
  TRY(reads.parse_document_times(utf8_lossy(file->bytes)));
  return json::Value();
}

// ---- The audit ------------------------------------------------------------------------

Result<json::Value> run_audit(std::string_view project_root, const Inspect& input, const AuditReads& reads) {
  const std::string_view root = project_root;
  json::Object reply;

  TRY(insert_section(reply, "manuscripts", inspect_manuscripts(root, input.manuscripts, reads)));
  TRY(insert_section(reply, "referenceHealth", read_at(root, kReferencesFolder, reads.reference_health)));

  json::Object manifests;
  for (const std::string& section : input.section_manifests)
    TRY(insert_section(manifests, section, check_section_manifest(root, section, reads)));

  if (input.worldview_manifest) {
    auto damage = [&]() -> Result<json::Value> {
      TRY(check_location(root, kWorldviewFolder));
      if (!reads.worldview_damage) return std::unexpected(DataError::make(error_codes::kInvalidOperation));
      return reads.worldview_damage(input.locale);
    };
    TRY(insert_section(reply, "worldviewDamage", damage()));
    TRY(insert_section(reply, "worldviewIndex", check_worldview_index(root, reads)));
  }
  if (input.plotline) TRY(insert_section(reply, "plotline", check_plotline(root, reads)));
  if (input.audio_manifest)
    TRY(insert_section(reply, "audioManifest", read_at(root, kAudioManifestFile, reads.audio_manifest)));
  // The canvases are read only to learn whether they can be read.
  auto canvas = [&](std::string_view file, const std::function<Result<json::Value>()>& read) -> Result<json::Value> {
    TRY(read_at(root, file, read));
    return json::Value();
  };
  if (input.character_canvas)
    TRY(insert_section(reply, "characterCanvas", canvas(kCharacterCanvasFile, reads.read_character_canvas)));
  if (input.scene_canvas) TRY(insert_section(reply, "sceneCanvas", canvas(kSceneCanvasFile, reads.read_scene_canvas)));
  if (input.audio_index) TRY(insert_section(reply, "audioIndex", read_at(root, kAudioFolder, reads.audio_index)));
  if (input.audio_blocks)
    TRY(insert_section(reply, "audioBlocks", read_at(root, kAudioBlocksFile, reads.audio_blocks)));

  json::Object times;
  for (const std::string& path : input.document_times)
    TRY(insert_section(times, path, check_document_times(root, path, reads)));

  if (input.worldview_map_visuals)
    TRY(insert_section(reply, "worldviewMapVisuals", read_at(root, kWorldviewFolder, reads.worldview_map_visuals)));

  reply.insert("sectionManifests", json::Value(std::move(manifests)));
  reply.insert("documentTimes", json::Value(std::move(times)));
  return json::Value(std::move(reply));
}

}  // namespace data::project_health
