// The source actions of the two canvases: `scene` and `character` (read and save a whole canvas
// file) and `canvas`, the agent's door (read a canvas with the documents of its section, save a
// scene canvas, apply one character update, apply one scene action to the tree rebuilt from the
// scene documents). Every change is checked against the caller's content hash and saved guarded
// by the canvas read at the start, so a canvas that changed meanwhile is refused, never
// overwritten.
#pragma once

#include <any>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/data_error.h"
#include "base/service_slots.h"
#include "canvas/character_canvas.h"
#include "decode/decode.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation.h"
#include "sqlite/sqlite.h"

namespace data {
struct ProjectContext;
}

namespace data::canvas {

inline constexpr std::string_view kContentConflict = "fablewick_agent.canvas_content_conflict";
inline constexpr std::string_view kDocumentNotFound = error_codes::kDocumentNotFound;
inline constexpr std::string_view kRelationshipNotFound = "fablewick_agent.relationship_not_found";
inline constexpr std::string_view kSelfReference = "fablewick_agent.relationship_self_reference";
inline constexpr std::string_view kTargetMismatch = "fablewick_agent.relationship_target_mismatch";
inline constexpr std::string_view kLimitExceeded = "fablewick_agent.relationship_limit_exceeded";
inline constexpr std::string_view kBeatNotFound = "fablewick_agent.plotline_beat_not_found";
inline constexpr std::string_view kParentCycle = "fablewick_agent.scene_parent_cycle";
inline constexpr std::string_view kRouteNotFound = "fablewick_agent.scene_route_not_found";
inline constexpr std::string_view kDistinctSiblings = "fablewick_agent.scene_route_requires_distinct_siblings";

// What the canvas actions take from modules above or beside this one, installed by the routing.
struct Services {
  // The documents export of a section: groups {"kind", "items"} and documents {"kind":
  // "chapter", "chapter": record}, in the section's order.
  std::function<Result<json::Value>(sqlite::Connection& store, const std::string& root, std::string_view section,
                                    std::string_view locale)>
      export_documents;
  // The document records of that export in its order, depth first, without the groups and
  // wrappers around them (when not installed, they are taken out of export_documents' tree).
  std::function<Result<std::vector<json::Value>>(sqlite::Connection& store, const std::string& root,
                                                 std::string_view section, std::string_view locale)>
      export_records;
  // The document records of the same tree in its order, depth first, with only what the
  // updates look at: "id", "title" and, for scenes, "parentLocation" (no document file read).
  std::function<Result<std::vector<json::Value>>(sqlite::Connection& store, const std::string& root,
                                                 std::string_view section, std::string_view locale)>
      export_outline;
  // The plotline's `beats` array, loaded strictly (a damaged plotline file is an error; a
  // project without one has no beats).
  std::function<Result<json::Value>(const std::string& root)> plotline_beats;

  // Every slot by name, in the order the start-up check reports them.
  std::array<ServiceSlot, 4> slots() const {
    return {{
        {"export_documents", static_cast<bool>(export_documents)},
        {"export_records", static_cast<bool>(export_records)},
        {"export_outline", static_cast<bool>(export_outline)},
        {"plotline_beats", static_cast<bool>(plotline_beats)},
    }};
  }
};
static_assert(kListsEverySlot<Services>, "a member of canvas::Services is missing from its slots()");

// The members of the installed Services that are empty, by name (the start-up slot check).
std::vector<std::string_view> empty_services();

// ---- decoded inputs -------------------------------------------------------------------------

struct SceneWrite {
  json::Value config;
  std::optional<std::string> expected_hash;
};
struct CharacterWrite {
  json::Value config;
};

// The character canvas `Update` record, tagged by "type".
struct UpdateRecord {
  character::Update value;
};
struct UpdateCharacterInput {
  UpdateRecord update;
  std::string locale;
  std::optional<std::string> expected_content_hash;
};
struct ReadInput {
  std::string section;
  std::string locale;
};
struct SaveSceneInput {
  json::Value config;
  std::optional<std::string> expected_content_hash;
};
struct UpdateSceneInput {
  json::Value action;
  std::string locale;
  std::optional<std::string> expected_content_hash;
};

decode::DecodeResult<std::any> decode_scene_input(size_t index, const json::Value* input);
decode::DecodeResult<std::any> decode_character_input(size_t index, const json::Value* input);
decode::DecodeResult<std::any> decode_canvas_input(size_t index, const json::Value* input);
decode::DecodeResult<UpdateCharacterInput> decode_update_character_input(const json::Value& input);

// ---- shared pieces --------------------------------------------------------------------------

// The document records of an export tree, depth first in export order.
Result<std::vector<json::Value>> collect_export_documents(json::Value tree);
// "fablewick_agent.canvas_content_conflict" when `expected` is given and is not the canvas's hash.
Result<void> check_expected_content_hash(const json::Value& canvas, const std::optional<std::string>& expected);
// The first record whose `id` is exactly `id`, or "fablewick_agent.document_not_found".
Result<const json::Value*> find_document(const std::vector<json::Value>& documents, std::string_view id);

// ---- operations -----------------------------------------------------------------------------

Result<json::Value> save_scene(std::string_view root, const json::Value& config,
                               const std::optional<std::string>& expected_hash);
Result<json::Value> update_character(ProjectContext& context, const std::string& root,
                                     const UpdateCharacterInput& input);
Result<json::Value> update_scene(ProjectContext& context, const std::string& root, const UpdateSceneInput& input);

// The three operations as this module serves them: their plan rules, input decoders and
// handlers.
extern const source::SourceOperation kSceneOperation;
extern const source::SourceOperation kCharacterOperation;
extern const source::SourceOperation kCanvasOperation;

// The services the handlers call into other modules (replaced at every install).
void install_services(Services services);

}  // namespace data::canvas
