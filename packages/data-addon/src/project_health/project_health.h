// The project health audit (source operation "projectHealth", action "inspect"): a fixed
// series of read-only checks over the project folder whose outcomes stand side by side in
// one reply, so that one damaged file never hides the state of the others. The audit writes
// nothing; before a check reads a location of the project, that location is resolved with
// symbolic links refused, so an escaping or linked location is reported in its section.
//
// The checks that belong to other families (manuscripts, reference works, manifests,
// plotline, audio, canvases, worldview) are handed in by the caller as `AuditReads`; the
// source router builds them from its own handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "documents/document_locator.h"

namespace data::project_health {

// ---- Input ----------------------------------------------------------------------------

// The checks the caller asks for. All twelve keys are required; any other key is refused.
struct Inspect {
  std::string locale;
  std::vector<source::DocumentLocator> manuscripts;
  std::vector<std::string> section_manifests;
  bool worldview_manifest = false;
  bool plotline = false;
  bool audio_manifest = false;
  bool audio_index = false;
  bool audio_blocks = false;
  bool character_canvas = false;
  bool scene_canvas = false;
  std::vector<std::string> document_times;
  bool worldview_map_visuals = false;

  bool operator==(const Inspect&) const = default;

  static decode::Status decode_manuscripts(const json::Value& value, std::vector<source::DocumentLocator>& out);

  static constexpr auto json_record() {
    return decode::record<Inspect>(
        "Inspect", decode::field("locale", &Inspect::locale),
        decode::field("manuscripts", &Inspect::manuscripts).with(&Inspect::decode_manuscripts),
        decode::field("sectionManifests", &Inspect::section_manifests),
        decode::field("worldviewManifest", &Inspect::worldview_manifest),
        decode::field("plotline", &Inspect::plotline), decode::field("audioManifest", &Inspect::audio_manifest),
        decode::field("audioIndex", &Inspect::audio_index), decode::field("audioBlocks", &Inspect::audio_blocks),
        decode::field("characterCanvas", &Inspect::character_canvas),
        decode::field("sceneCanvas", &Inspect::scene_canvas),
        decode::field("documentTimes", &Inspect::document_times),
        decode::field("worldviewMapVisuals", &Inspect::worldview_map_visuals));
  }
};

// The action of the projectHealth operation: its only variant, "inspect".
struct Action {
  std::variant<Inspect> value;
  static constexpr std::string_view kNames[] = {"inspect"};
  static constexpr auto json_union() { return decode::adjacently_tagged<Action>("Action", kNames); }
};

// Action names: 0 for "inspect"; any other name (letter case counts) is
// "unknown variant `<name>`, expected `inspect`".
decode::DecodeResult<size_t> visit_project_health_operation(std::string_view name);
decode::DecodeResult<size_t> visit_project_health_operation_bytes(std::span<const unsigned char> name);
// The action tag from a buffered "operation" value: a name, a one-key object {name: null},
// or the index 0.
decode::DecodeResult<size_t> deserialize_project_health_operation(const json::Value& tag);
// The `Inspect` of the action with the given index from the buffered inner "input" (read
// with json::DuplicateKeys::KeepAll so that a repeated key is refused).
decode::DecodeResult<Action> decode_project_health_action(size_t index, const json::Value& input);
// Field matcher of `Inspect`: the field's position, or the unknown-field refusal listing the
// twelve names.
decode::DecodeResult<size_t> visit_inspect_field(std::string_view key);
decode::DecodeResult<size_t> visit_inspect_field_bytes(std::span<const unsigned char> key);
// The `manuscripts` array, element by element; the first bad element fails the list.
decode::DecodeResult<std::vector<source::DocumentLocator>> deserialize_document_locator_list(const json::Value& value);

// ---- Family reads the audit runs ------------------------------------------------------

// State of one section's manifest as the manifest family reads it.
struct SectionManifestState {
  enum class Kind { Missing, Damaged, Ok };
  Kind kind = Kind::Missing;
  std::string message;      // Damaged: what is wrong
  uint64_t item_count = 0;  // Ok: count_tree_nodes of its item tree
};

// State of the worldview manifest.
struct WorldviewManifestState {
  enum class Kind { Missing, Damaged, Ok };
  Kind kind = Kind::Missing;
  json::Value manifest;  // Ok: the parsed manifest (its "maps" array is counted)
};

// Every read returns the family's reply value or its failure. A read left empty makes its
// section fail with "local_data_invalid_operation" (the check cannot run here).
struct AuditReads {
  // file_mutation::inspect_project over the manuscripts (refuses more than 100000 entries).
  std::function<Result<json::Value>(std::span<const source::DocumentLocator>)> inspect_manuscripts;
  // The reference-work family's check of the "references" folder.
  std::function<Result<json::Value>()> reference_health;
  // manifest::read_section_state; "invalid_project_section" for an unknown section.
  std::function<Result<SectionManifestState>(std::string_view section)> read_section_state;
  // manifest::list_worldview_damage written as the JSON array of {path, message}.
  std::function<Result<json::Value>(std::string_view locale)> worldview_damage;
  // manifest::read_section_manifest of the worldview.
  std::function<Result<WorldviewManifestState>()> read_worldview_manifest;
  // plotline::load_plotline with its fallback off: the normalised "config" value.
  std::function<Result<json::Value>()> load_plotline;
  std::function<Result<json::Value>()> audio_manifest;
  std::function<Result<json::Value>()> read_character_canvas;
  std::function<Result<json::Value>()> read_scene_canvas;
  std::function<Result<json::Value>()> audio_index;
  std::function<Result<json::Value>()> audio_blocks;
  std::function<Result<json::Value>()> worldview_map_visuals;
  // document_times::parse of one file's text; only success or failure is kept.
  std::function<Result<void>(std::string_view text)> parse_document_times;
};

// ---- The audit ------------------------------------------------------------------------

// Runs the checks the input asks for, in their fixed order, and returns the reply object
// ("manuscripts", "referenceHealth", then the optional sections, "sectionManifests" and
// "documentTimes"). A failure that asks for the request to run again with exclusive access
// (see section_result) ends the audit with that failure; every other failure is reported in
// its section.
Result<json::Value> run_audit(std::string_view project_root, const Inspect& input, const AuditReads& reads);

// One check's outcome as its section entry: {"ok": true, "value": v} or {"ok": false,
// "error": the error's JSON form}. "local_data_shared_read_write_refused" and SQLite's
// read-only failures (details "sqliteCode" whose low eight bits are 8) are handed back
// unchanged instead.
Result<json::Value> section_result(Result<json::Value> outcome);
// section_result stored under key (a repeated key keeps its first place, later value).
Result<void> insert_section(json::Object& reply, std::string_view key, Result<json::Value> outcome);
// Whether a failure must end the whole audit (see section_result).
bool must_abort(const DataError& error);

// The checks computed by the audit itself, each on top of its family read.
Result<json::Value> check_section_manifest(std::string_view project_root, std::string_view section,
                                           const AuditReads& reads);
Result<json::Value> check_worldview_index(std::string_view project_root, const AuditReads& reads);
Result<json::Value> check_plotline(std::string_view project_root, const AuditReads& reads);
Result<json::Value> check_document_times(std::string_view project_root, std::string_view relative_path,
                                         const AuditReads& reads);

// Items of a manifest item tree: each item counts one, and so, recursively, does every child.
template <class Item, class Children>
uint64_t count_tree_nodes(std::span<const Item> items, Children children_of) {
  uint64_t n = 0;
  for (const Item& item : items) {
    ++n;
    const auto& kids = children_of(item);
    n += count_tree_nodes<Item>(std::span<const Item>(kids.data(), kids.size()), children_of);
  }
  return n;
}

}  // namespace data::project_health
