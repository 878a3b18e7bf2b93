// Each audit read is an action the snapshot builds itself and runs through
// dispatch_without_context, so a read reaches the same handler (or the same refusal) as a
// request naming that action would.
#include "routing/project_health_route.h"

#include "routing/router.h"

#include "decode/alternatives.h"
#include "documents/document_times.h"
#include "manifest/manifest_load.h"
#include "manifest/worldview.h"
#include "project_health/project_health.h"
#include "reference_files/tree_check.h"

namespace data::source {

namespace {

Result<json::Value> run_built(const std::string& root, decode::DecodeResult<SourceAction> built) {
  if (!built) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, built.error()));
  return dispatch_without_context(root, *built);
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
  reads.reference_health = [root]() -> Result<json::Value> { return reference_work::health_report(root); };
  // The plotline read with its one boolean off (the stored config, no display fallback).
  reads.load_plotline = [root] {
    json::Object off;
    off.insert("display", json::Value(false));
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
  // The assets action in its first form, "check", which takes no input.
  reads.audio_index = [root] {
    json::Object check;
    check.insert("operation", json::Value("check"));
    return run_built(root, make_nested_action(Operation::Audio, "assets", json::Value(std::move(check))));
  };
  reads.audio_blocks = [root] {
    return run_built(root, make_nested_action(Operation::Audio, kInspectAudioRegistry, std::nullopt));
  };
  reads.worldview_map_visuals = [root] {
    return run_built(root, make_nested_action(Operation::Worldview, "init", std::nullopt));
  };
  reads.read_section_state = [root](std::string_view section) -> Result<project_health::SectionManifestState> {
    manifest::SectionManifestLoad load = TRY(manifest::read_section_state(root, section));
    project_health::SectionManifestState state;
    switch (load.state) {
      case manifest::SectionManifestLoad::State::Missing: break;
      case manifest::SectionManifestLoad::State::Damaged:
        state.kind = project_health::SectionManifestState::Kind::Damaged;
        state.message = std::move(load.damage);
        break;
      case manifest::SectionManifestLoad::State::Loaded:
        state.kind = project_health::SectionManifestState::Kind::Ok;
        state.item_count = project_health::count_tree_nodes<manifest::Node>(
            std::span<const manifest::Node>(load.entries), [](const manifest::Node& n) -> const manifest::Entries& {
              return n.children;
            });
        break;
    }
    return state;
  };
  // The times parser reads any text (what it cannot use it drops), so only the file's own
  // read can fail this check.
  reads.parse_document_times = [](std::string_view text) -> Result<void> {
    (void)document_times::parse(text);
    return {};
  };
  // The audit writes nothing: the worldview manifests are read without the canonical rewrite.
  reads.worldview_damage = [root](std::string_view locale) -> Result<json::Value> {
    return manifest::damage_list_to_value(TRY(manifest::list_worldview_damage(root, locale, manifest::Rewrite::Never)));
  };
  reads.read_worldview_manifest = [root]() -> Result<project_health::WorldviewManifestState> {
    manifest::WorldviewLoad load = TRY(manifest::read_worldview_index(root, manifest::Rewrite::Never));
    project_health::WorldviewManifestState state;
    if (load.state == manifest::WorldviewLoad::State::Damaged) {
      state.kind = project_health::WorldviewManifestState::Kind::Damaged;
    } else if (load.state == manifest::WorldviewLoad::State::Present) {
      state.kind = project_health::WorldviewManifestState::Kind::Ok;
      state.manifest = std::move(load.canonical);
    }
    return state;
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

const OperationRules kProjectHealthRules{Operation::ProjectHealth, rule::never, rule::never, rule::always,
                                         rule::never, rule::never};

}  // namespace

const SourceOperation kProjectHealthOperation{
    .rules = &kProjectHealthRules,
    .decoder = &decode::boxed<&project_health::decode_project_health_action>,
    .decoder_step = SourceOperation::DecoderStep::WithHandlers,
    .without_store = &run_project_health,
};

}  // namespace data::source
