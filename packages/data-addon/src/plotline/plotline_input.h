// The typed inputs of the plotline actions (`plotline`, `plotlineBody`) and their decoders:
// form and JSON types only, nothing read from the project. Each record refuses members it
// does not declare and repeated members; the failure text is the decoder's, which the
// routing turns into "local_data_invalid_request".
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "decode/decode.h"
#include "json/value.h"
#include "request/source_nested_operations.h"

namespace data::plotline {

// A part of the plotline: some beats, a lane with its sub-lanes, the beats of a lane, or all.
struct Selection {
  enum class Kind : uint8_t { Beats, Lane, LaneBeats, All };
  Kind kind = Kind::All;
  std::vector<std::string> beat_ids;
  std::string lane_id;
};
inline constexpr std::string_view kSelectionKinds[] = {"plotlineBeats", "plotlineLane", "plotlineLaneBeats",
                                                       "plotlineAll"};
// The selection written back in its input form: `kind` first, then `beatIds` or `laneId`.
json::Value selection_to_json(const Selection& selection);

// A member of three states: absent, given as null, given with a value.
struct GivenValue {
  bool given = false;
  json::Value value;
};

struct RestoreOptions {
  uint64_t expected_revision = 0;
  std::map<std::string, std::string> restored_beat_bodies;
};

struct Mutation {
  enum class Kind : uint8_t { DeleteSelection, Init, AddLane, UpdateLane, DeleteLane, AddBeat, UpdateBeat,
                              DeleteBeat, Reorder, Replace };
  Kind kind = Kind::Init;
  Selection target;                        // deleteSelection
  std::string expected_scope_hash;         // deleteSelection
  std::string id;                          // lane or beat kinds
  std::optional<std::string> name, color;  // addLane (both given), updateLane
  std::optional<std::string> parent_lane_id, fork_at_beat_id, merge_at_beat_id;  // addLane
  GivenValue parent, fork, merge;                                                // updateLane
  std::optional<std::string> lane_id, title, description, description_html, before_id, after_id,
      expected_title;                            // addBeat (lane_id, title given), updateBeat
  std::optional<uint64_t> expected_revision;     // deleteLane, deleteBeat, reorder
  std::vector<std::string> ordered_ids;          // reorder
  json::Value snapshot;                          // replace
  std::optional<RestoreOptions> options;         // replace
};
inline constexpr std::string_view kMutationNames[] = {"deleteSelection", "init",       "addLane",    "updateLane",
                                                      "deleteLane",      "addBeat",    "updateBeat", "deleteBeat",
                                                      "reorder",         "replace"};

struct MutationGuard {
  std::optional<std::string> source_hash;
  std::vector<std::string> paths;
  static constexpr auto json_record() {
    return decode::record<MutationGuard>("MutationGuard", decode::field("sourceHash", &MutationGuard::source_hash),
                                         decode::field("paths", &MutationGuard::paths));
  }
};

struct PlotlineAction {
  enum class Op : uint8_t { Parse, Read, InspectSelection, PrepareMutation, Mutate };
  Op op = Op::Parse;
  std::string raw;                           // parse
  bool display = false;                      // read
  Selection target;                          // inspectSelection
  Mutation mutation;                         // prepareMutation, mutate
  std::optional<uint64_t> expected_revision; // prepareMutation, mutate
  std::optional<MutationGuard> guard;        // mutate
};
inline constexpr const auto& kPlotlineOperations = source::names::kPlotline;

struct BodyAction {
  enum class Op : uint8_t { AllHaveText, Read, PrepareSave, Save };
  Op op = Op::AllHaveText;
  std::string id;
  std::optional<std::string> markdown, html, expected_content_hash, expected_relative_path;
};
inline constexpr const auto& kBodyOperations = source::names::kPlotlineBody;

decode::Status decode_selection(const json::Value& value, Selection& out);
// The {"operation", "input"} envelope (either order) or [operation, input].
decode::Status decode_mutation(const json::Value& value, Mutation& out);
// The input of mutation kind `index`.
decode::DecodeResult<Mutation> decode_mutation_input(size_t index, const json::Value& input);

// The nested decoders the source routing calls: (operation index, input or nullptr when
// absent) to a PlotlineAction / BodyAction held in std::any.
decode::DecodeResult<std::any> decode_plotline_action(size_t index, const json::Value* input);
decode::DecodeResult<std::any> decode_plotline_body_action(size_t index, const json::Value* input);

// The folder name of one lane that the other state's folder names lack (empty and absent
// names give none).
std::optional<std::string> stale_lane_folder(const std::optional<std::string>& name,
                                             const std::set<std::string>& names);

}  // namespace data::plotline
