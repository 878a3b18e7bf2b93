// Each audit read is an action the snapshot builds itself and runs through
// dispatch_without_context, so a read reaches the same handler (or the same refusal) as a
// request naming that action would.
#include "routing/project_health_route.h"

#include "routing/router.h"

#include "project_health/project_health.h"

namespace data::source {

namespace {

decode::DecodeResult<std::any> decode_project_health_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_field("input"));
  auto action = project_health::decode_project_health_action(index, *input);
  if (!action) return std::unexpected(std::move(action).error());
  return std::any(std::move(*action));
}

Result<json::Value> run_built(const std::string& root, decode::DecodeResult<SourceAction> built) {
  if (!built) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, built.error()));
  return dispatch_without_context(root, *built);
}

DataError unavailable_reader(std::string_view what) {
  return DataError(std::string(kUnsupportedOperation), "the " + std::string(what) + " is not available in this build");
}

project_health::AuditReads reads_for(const std::string& root) {
  project_health::AuditReads reads;
  reads.inspect_manuscripts = [root](std::span<const DocumentLocator> manuscripts) {
    json::Array list;
    list.reserve(manuscripts.size());
    for (const DocumentLocator& m : manuscripts) {
      json::Object o;
      o.insert("relativePath", json::Value(m.relative_path));
      o.insert("section", json::Value(m.section));
      list.push_back(json::Value(std::move(o)));
    }
    return run_built(root, make_nested_action(Operation::FileMutation, kInspectManuscripts, json::Value(std::move(list))));
  };
  reads.reference_health = [root] {
    return run_built(root, make_nested_action(Operation::ReferenceWork, "validateRoot", json::Value()));
  };
  // The plotline read with its one boolean off, in the positional form of its input.
  reads.load_plotline = [root] {
    json::Array off;
    off.push_back(json::Value(false));
    return run_built(root, make_nested_action(Operation::Plotline, "read", json::Value(std::move(off))));
  };
  reads.audio_manifest = [root] {
    return run_built(root, make_nested_action(Operation::Audio, kInspectAudioManifest, std::nullopt));
  };
  reads.read_character_canvas = [root] {
    return run_built(root, make_nested_action(Operation::Character, "read", std::nullopt));
  };
  reads.read_scene_canvas = [root] {
    return run_built(root, deserialize_source_action_input(static_cast<size_t>(Operation::Scene), json::Value()));
  };
  reads.audio_index = [root] {
    return run_built(root, make_nested_action(Operation::Audio, "assets", json::Value()));
  };
  reads.audio_blocks = [root] {
    return run_built(root, make_nested_action(Operation::Audio, kInspectAudioRegistry, std::nullopt));
  };
  reads.worldview_map_visuals = [root] {
    return run_built(root, make_nested_action(Operation::Worldview, "init", std::nullopt));
  };
  // The manifest reads and the document-times parser belong to modules outside this
  // build: their sections answer that the reader is not available, naming it.
  reads.read_section_state = [](std::string_view) -> Result<project_health::SectionManifestState> {
    return std::unexpected(unavailable_reader("section manifest reader"));
  };
  reads.worldview_damage = [](std::string_view) -> Result<json::Value> {
    return std::unexpected(unavailable_reader("worldview damage listing"));
  };
  reads.read_worldview_manifest = []() -> Result<project_health::WorldviewManifestState> {
    return std::unexpected(unavailable_reader("worldview manifest reader"));
  };
  reads.parse_document_times = [](std::string_view) -> Result<void> {
    return std::unexpected(unavailable_reader("document times reader"));
  };
  return reads;
}

Result<json::Value> run_project_health(const std::string& root, const SourceAction& action) {
  const NestedAction& nested = *action.nested();
  project_health::Action decoded;
  if (const auto* typed = std::any_cast<project_health::Action>(&nested.decoded)) {
    decoded = *typed;
  } else {
    auto again = project_health::decode_project_health_action(nested.index, nested.input);
    if (!again) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, again.error()));
    decoded = std::move(*again);
  }
  return project_health::run_audit(root, std::get<project_health::Inspect>(decoded.value), reads_for(root));
}

}  // namespace

bool project_health_available() noexcept { return true; }

void install_project_health_route() {
  if (registered_nested_input_decoder(Operation::ProjectHealth) == nullptr)
    register_nested_input_decoder(Operation::ProjectHealth, &decode_project_health_input);
  auto& slot = source_handlers().without_store[static_cast<size_t>(Operation::ProjectHealth)];
  if (!slot) slot = &run_project_health;
}

}  // namespace data::source
