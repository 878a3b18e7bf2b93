// The decoders of the plotline and plotlineBody inputs (selections, mutations, body actions):
// form and JSON types only, undeclared and repeated members refused, nothing read from disk.
#include "plotline/plotline_input.h"

#include <utility>

#include "decode/alternatives.h"

namespace data::plotline {
namespace {

using decode::field;
using decode::refuse;
using decode::Status;

// Handed to expect() on every revision field below, so that they all declare the same expected
// type word. A new revision field should use it too.
constexpr std::string_view kRevisionType = "u64";

// Decoder for a member whose presence matters as well as its value. It runs for a member that is
// there, sets the flag, and takes a value of any JSON type. An explicit null therefore ends up as
// given with a null value, which differs from a member left out. It never refuses, so checking the
// type falls to whoever reads the GivenValue.
Status given_value(const json::Value& value, GivenValue& out) {
  out.given = true;
  out.value = decode::collapse_repeated(value);
  return {};
}

// ---- Selection ---------------------------------------------------------------------------

struct SelBeats {
  std::vector<std::string> beat_ids;
  static constexpr auto json_record() {
    return decode::struct_variant<SelBeats>("Selection::PlotlineBeats", field("beatIds", &SelBeats::beat_ids));
  }
};
struct SelLane {
  std::string lane_id;
  static constexpr auto json_record() {
    return decode::struct_variant<SelLane>("Selection::PlotlineLane", field("laneId", &SelLane::lane_id));
  }
};
struct SelLaneBeats {
  std::string lane_id;
  static constexpr auto json_record() {
    return decode::struct_variant<SelLaneBeats>("Selection::PlotlineLaneBeats",
                                                field("laneId", &SelLaneBeats::lane_id));
  }
};
// Carries no data and declares no record: the tag alone says everything about this kind.
struct SelAll {};
// The order of the alternatives is part of the contract. decode_selection casts the variant's
// index straight to Selection::Kind, and selection_to_json uses that enum as an index into
// kSelectionKinds. The variant, the enum and the name list must stay in step; a new kind goes at
// the same position in all three.
struct SelectionUnion {
  std::variant<SelBeats, SelLane, SelLaneBeats, SelAll> value;
  static constexpr auto json_union() {
    return decode::internally_tagged<SelectionUnion>("Selection", "kind", kSelectionKinds);
  }
};

// ---- Mutation inputs ----------------------------------------------------------------------

struct DeleteSelectionIn {
  Selection target;
  std::string expected_scope_hash;
  static constexpr auto json_record() {
    using R = DeleteSelectionIn;
    // The nested selection goes through decode_selection, so a malformed target already fails
    // while this record is being decoded. The scope hash is taken as a plain string and compared
    // with nothing here.
    return decode::struct_variant<R>("Mutation::DeleteSelection", field("target", &R::target).with(&decode_selection),
                                     field("expectedScopeHash", &R::expected_scope_hash));
  }
};
// A record without fields still has a use: object_record can demand an object for this kind, so
// the input is an empty object rather than null or an array.
struct InitIn {
  static constexpr auto json_record() { return decode::struct_variant<InitIn>("Mutation::Init"); }
};
struct AddLaneIn {
  std::string id, name, color;
  std::optional<std::string> parent_lane_id, fork_at_beat_id, merge_at_beat_id;
  static constexpr auto json_record() {
    using R = AddLaneIn;
    return decode::record<R>("AddLane", field("id", &R::id), field("name", &R::name), field("color", &R::color),
                             field("parentLaneId", &R::parent_lane_id), field("forkAtBeatId", &R::fork_at_beat_id),
                             field("mergeAtBeatId", &R::merge_at_beat_id));
  }
};
// Name and color are plain optionals, while the three links use GivenValue because for them "left
// out" and "given as null" have to stay distinguishable.
struct UpdateLaneIn {
  std::string id;
  std::optional<std::string> name, color;
  GivenValue parent, fork, merge;
  static constexpr auto json_record() {
    using R = UpdateLaneIn;
    return decode::record<R>("UpdateLane", field("id", &R::id), field("name", &R::name), field("color", &R::color),
                             field("parentLaneId", &R::parent).with(&given_value).with_default(),
                             field("forkAtBeatId", &R::fork).with(&given_value).with_default(),
                             field("mergeAtBeatId", &R::merge).with(&given_value).with_default());
  }
};
// One layout for two kinds. K only selects the name the record is declared under: 0 gives
// DeleteLane, any other value DeleteBeat. The two instantiations are unrelated types, which is why
// decode_mutation_input handles them in separate branches.
template <size_t K>
struct DeleteIn {
  std::string id;
  std::optional<uint64_t> expected_revision;
  static constexpr auto json_record() {
    constexpr std::string_view kName = K == 0 ? "Mutation::DeleteLane" : "Mutation::DeleteBeat";
    return decode::struct_variant<DeleteIn>(kName, field("id", &DeleteIn::id),
                                            field("expectedRevision", &DeleteIn::expected_revision).expect(kRevisionType));
  }
};
struct AddBeatIn {
  std::string id, lane_id, title;
  std::optional<std::string> description, description_html, before_id, after_id;
  static constexpr auto json_record() {
    using R = AddBeatIn;
    return decode::record<R>("AddBeat", field("id", &R::id), field("laneId", &R::lane_id), field("title", &R::title),
                             field("description", &R::description), field("descriptionHtml", &R::description_html),
                             field("beforeId", &R::before_id), field("afterId", &R::after_id));
  }
};
// Everything but the id is optional, so one record covers a rename, a move to another lane and a
// new position, alone or combined. Whether a combination makes sense, such as beforeId together
// with afterId, is not judged here.
struct UpdateBeatIn {
  std::string id;
  std::optional<std::string> lane_id, title, before_id, after_id, expected_title;
  static constexpr auto json_record() {
    using R = UpdateBeatIn;
    return decode::record<R>("UpdateBeat", field("id", &R::id), field("laneId", &R::lane_id),
                             field("title", &R::title), field("beforeId", &R::before_id),
                             field("afterId", &R::after_id), field("expectedTitle", &R::expected_title));
  }
};
struct ReorderIn {
  std::vector<std::string> ordered_ids;
  std::optional<uint64_t> expected_revision;
  static constexpr auto json_record() {
    using R = ReorderIn;
    return decode::struct_variant<R>("Mutation::Reorder", field("orderedIds", &R::ordered_ids),
                                     field("expectedRevision", &R::expected_revision).expect(kRevisionType));
  }
};
struct RestoreOptionsIn {
  uint64_t expected_revision = 0;
  std::map<std::string, std::string> restored_beat_bodies;
  static constexpr auto json_record() {
    using R = RestoreOptionsIn;
    return decode::record<R>("RestoreOptions", field("expectedRevision", &R::expected_revision).expect(kRevisionType),
                             field("restoredBeatBodies", &R::restored_beat_bodies));
  }
};
// The snapshot is kept as raw JSON. Its inner shape is not checked at this stage, so code that
// uses it cannot assume a well-formed config.
struct ReplaceIn {
  json::Value snapshot;
  std::optional<RestoreOptionsIn> options;
  static constexpr auto json_record() {
    using R = ReplaceIn;
    return decode::struct_variant<R>("Mutation::Replace", field("snapshot", &R::snapshot),
                                     field("options", &R::options));
  }
};

// Records of the object-only kinds refuse the positional form as a wrong type.
template <class R>
decode::DecodeResult<R> object_record(const json::Value& input) {
  // This test has to come before from_value, which would otherwise accept an array as the
  // positional form. For example, ["x"] sent to a lane deletion is refused here instead of being
  // read as the id "x". The kinds decoded with from_value directly (add and update of lanes and
  // beats) skip this test.
  if (!input.is_object()) return refuse(decode::invalid_type(input, R::json_record().expected()));
  return decode::from_value<R>(input);
}

// ---- Plotline action records ---------------------------------------------------------------

struct ParseIn {
  std::string raw;
  static constexpr auto json_record() {
    return decode::struct_variant<ParseIn>("Action::Parse", field("raw", &ParseIn::raw));
  }
};
struct ReadIn {
  // The initializer is only the value before decoding; the field is declared without
  // with_default().
  bool display = false;
  static constexpr auto json_record() {
    return decode::struct_variant<ReadIn>("Action::Read", field("display", &ReadIn::display));
  }
};
struct InspectIn {
  Selection target;
  static constexpr auto json_record() {
    return decode::struct_variant<InspectIn>("Action::InspectSelection",
                                             field("target", &InspectIn::target).with(&decode_selection));
  }
};
struct PrepareIn {
  Mutation action;
  std::optional<uint64_t> expected_revision;
  static constexpr auto json_record() {
    using R = PrepareIn;
    return decode::struct_variant<R>("Action::PrepareMutation", field("action", &R::action).with(&decode_mutation),
                                     field("expectedRevision", &R::expected_revision).expect(kRevisionType));
  }
};
struct MutateIn {
  Mutation action;
  std::optional<uint64_t> expected_revision;
  std::optional<MutationGuard> guard;
  static constexpr auto json_record() {
    using R = MutateIn;
    return decode::struct_variant<R>("Action::Mutate", field("action", &R::action).with(&decode_mutation),
                                     field("expectedRevision", &R::expected_revision).expect(kRevisionType),
                                     field("guard", &R::guard));
  }
};

// ---- Body action records -------------------------------------------------------------------

template <size_t K>
struct BodyIdIn {
  std::string id;
  static constexpr auto json_record() {
    constexpr std::string_view kName = K == 1 ? "Action::Read" : "Action::PrepareSave";
    return decode::struct_variant<BodyIdIn>(kName, field("id", &BodyIdIn::id));
  }
};
// Markdown and html are both optional, and no rule about sending both or neither is applied at
// this level. The two expected values are likewise just carried along.
struct SaveIn {
  std::string id;
  std::optional<std::string> markdown, html, expected_content_hash, expected_relative_path;
  static constexpr auto json_record() {
    using R = SaveIn;
    return decode::struct_variant<R>("Action::Save", field("id", &R::id), field("markdown", &R::markdown),
                                     field("html", &R::html), field("expectedContentHash", &R::expected_content_hash),
                                     field("expectedRelativePath", &R::expected_relative_path));
  }
};

}  // namespace

// Writes the form decode_selection reads, so the two must change together. Beats "a" and "b" give
// the kind plus "beatIds": ["a", "b"], and an empty list is still written as an empty array. Both
// lane kinds share "laneId", leaving "kind" as the only thing that tells them apart.
json::Value selection_to_json(const Selection& selection) {
  json::Object o;
  o.insert("kind", json::Value(kSelectionKinds[static_cast<size_t>(selection.kind)]));
  if (selection.kind == Selection::Kind::Beats) {
    json::Array ids;
    for (const std::string& id : selection.beat_ids) ids.push_back(json::Value(id));
    o.insert("beatIds", json::Value(std::move(ids)));
  } else if (selection.kind != Selection::Kind::All) {
    o.insert("laneId", json::Value(selection.lane_id));
  }
  return json::Value(std::move(o));
}

Status decode_selection(const json::Value& value, Selection& out) {
  SelectionUnion decoded;
  if (auto st = decode::decode_value(value, decoded); !st) return st;
  // Reset only after decoding succeeded. A refusal leaves the caller's selection untouched, and a
  // success cannot keep ids from a selection that was stored there before.
  out = Selection{};
  out.kind = static_cast<Selection::Kind>(decoded.value.index());
  // The branches must be constexpr: the lambda is instantiated for every alternative, and SelLane
  // has no beat_ids, so a plain if would not compile. SelAll matches neither branch and leaves
  // just the kind set.
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SelBeats>) out.beat_ids = std::move(v.beat_ids);
        else if constexpr (std::is_same_v<T, SelLane> || std::is_same_v<T, SelLaneBeats>) out.lane_id = std::move(v.lane_id);
      },
      decoded.value);
  return {};
}

// The index becomes the kind by a cast, so kMutationNames, which supplies it through
// decode_mutation, must list the operations in the order of Mutation::Kind. Each case fills only
// the fields of its own kind; the rest of the Mutation stays as constructed, and readers should
// look at the kind first.
decode::DecodeResult<Mutation> decode_mutation_input(size_t index, const json::Value& input) {
  Mutation m;
  m.kind = static_cast<Mutation::Kind>(index);
  switch (m.kind) {
    case Mutation::Kind::DeleteSelection: {
      auto in = object_record<DeleteSelectionIn>(input);
      if (!in) return refuse(std::move(in).error());
      m.target = std::move(in->target);
      m.expected_scope_hash = std::move(in->expected_scope_hash);
      return m;
    }
    case Mutation::Kind::Init: {
      auto in = object_record<InitIn>(input);
      if (!in) return refuse(std::move(in).error());
      return m;
    }
    case Mutation::Kind::AddLane: {
      auto in = decode::from_value<AddLaneIn>(input);
      if (!in) return refuse(std::move(in).error());
      m.id = std::move(in->id);
      m.name = std::move(in->name);
      m.color = std::move(in->color);
      m.parent_lane_id = std::move(in->parent_lane_id);
      m.fork_at_beat_id = std::move(in->fork_at_beat_id);
      m.merge_at_beat_id = std::move(in->merge_at_beat_id);
      return m;
    }
    case Mutation::Kind::UpdateLane: {
      auto in = decode::from_value<UpdateLaneIn>(input);
      if (!in) return refuse(std::move(in).error());
      m.id = std::move(in->id);
      // Name and color share their Mutation fields with AddLane, which always sets them. Here an
      // unset one means that the request named no new value.
      m.name = std::move(in->name);
      m.color = std::move(in->color);
      m.parent = std::move(in->parent);
      m.fork = std::move(in->fork);
      m.merge = std::move(in->merge);
      return m;
    }
    case Mutation::Kind::DeleteLane:
    case Mutation::Kind::DeleteBeat: {
      // A common form for the two unrelated DeleteIn types, so that the id and revision are copied
      // to the mutation in one place.
      decode::DecodeResult<std::pair<std::string, std::optional<uint64_t>>> in;
      if (m.kind == Mutation::Kind::DeleteLane) {
        auto v = object_record<DeleteIn<0>>(input);
        if (!v) return refuse(std::move(v).error());
        in = std::pair(std::move(v->id), v->expected_revision);
      } else {
        auto v = object_record<DeleteIn<1>>(input);
        if (!v) return refuse(std::move(v).error());
        in = std::pair(std::move(v->id), v->expected_revision);
      }
      if (!in) return refuse(std::move(in).error());
      m.id = std::move(in->first);
      m.expected_revision = in->second;
      return m;
    }
    case Mutation::Kind::AddBeat: {
      auto in = decode::from_value<AddBeatIn>(input);
      if (!in) return refuse(std::move(in).error());
      m.id = std::move(in->id);
      m.lane_id = std::move(in->lane_id);
      m.title = std::move(in->title);
      m.description = std::move(in->description);
      m.description_html = std::move(in->description_html);
      m.before_id = std::move(in->before_id);
      m.after_id = std::move(in->after_id);
      return m;
    }
    case Mutation::Kind::UpdateBeat: {
      auto in = decode::from_value<UpdateBeatIn>(input);
      if (!in) return refuse(std::move(in).error());
      m.id = std::move(in->id);
      m.lane_id = std::move(in->lane_id);
      m.title = std::move(in->title);
      m.before_id = std::move(in->before_id);
      m.after_id = std::move(in->after_id);
      m.expected_title = std::move(in->expected_title);
      return m;
    }
    case Mutation::Kind::Reorder: {
      auto in = object_record<ReorderIn>(input);
      if (!in) return refuse(std::move(in).error());
      m.ordered_ids = std::move(in->ordered_ids);
      m.expected_revision = in->expected_revision;
      return m;
    }
    case Mutation::Kind::Replace: {
      auto in = object_record<ReplaceIn>(input);
      if (!in) return refuse(std::move(in).error());
      m.snapshot = std::move(in->snapshot);
      // Without options the mutation's own options stay unset, so later code can tell a plain
      // replacement from a restore that carries a revision and beat bodies.
      if (in->options)
        m.options = RestoreOptions{in->options->expected_revision, std::move(in->options->restored_beat_bodies)};
      return m;
    }
  }
  return refuse(decode::custom("unknown mutation"));
}

Status decode_mutation(const json::Value& value, Mutation& out) {
  decode::AdjacentFrame frame{"Mutation", "operation", "input", kMutationNames};
  return decode::decode_adjacent(value, frame, [&](size_t index, std::string_view, const json::Value* input) -> Status {
    // Every operation needs an input, even the one without fields. A missing input is reported as
    // such, before any record is tried.
    if (input == nullptr) return refuse(decode::missing_input());
    auto decoded = decode_mutation_input(index, *input);
    if (!decoded) return refuse(std::move(decoded).error());
    // Assigned last, so a refused input leaves the caller's mutation as it was.
    out = std::move(*decoded);
    return {};
  });
}

// The result is type-erased, and the receiver must any_cast it to exactly PlotlineAction; the body
// decoder below wraps a BodyAction instead. The index is cast to the operation, so the caller's
// operation list has to follow the order of PlotlineAction::Op.
decode::DecodeResult<std::any> decode_plotline_action(size_t index, const json::Value* input) {
  if (input == nullptr) return refuse(decode::missing_input());
  PlotlineAction action;
  action.op = static_cast<PlotlineAction::Op>(index);
  switch (action.op) {
    case PlotlineAction::Op::Parse: {
      auto in = object_record<ParseIn>(*input);
      if (!in) return refuse(std::move(in).error());
      action.raw = std::move(in->raw);
      break;
    }
    case PlotlineAction::Op::Read: {
      auto in = object_record<ReadIn>(*input);
      if (!in) return refuse(std::move(in).error());
      action.display = in->display;
      break;
    }
    case PlotlineAction::Op::InspectSelection: {
      auto in = object_record<InspectIn>(*input);
      if (!in) return refuse(std::move(in).error());
      action.target = std::move(in->target);
      break;
    }
    case PlotlineAction::Op::PrepareMutation: {
      auto in = object_record<PrepareIn>(*input);
      if (!in) return refuse(std::move(in).error());
      // Already fully decoded: the record's field runs decode_mutation, so an error inside the
      // nested mutation has come out through the refusal above.
      action.mutation = std::move(in->action);
      action.expected_revision = in->expected_revision;
      break;
    }
    case PlotlineAction::Op::Mutate: {
      auto in = object_record<MutateIn>(*input);
      if (!in) return refuse(std::move(in).error());
      action.mutation = std::move(in->action);
      action.expected_revision = in->expected_revision;
      action.guard = std::move(in->guard);
      break;
    }
    default: return refuse(decode::custom("unknown plotline operation"));
  }
  return std::any(std::move(action));
}

decode::DecodeResult<std::any> decode_plotline_body_action(size_t index, const json::Value* input) {
  BodyAction action;
  action.op = static_cast<BodyAction::Op>(index);
  switch (action.op) {
    // The only operation that takes no input. Both an absent input and an explicit null are
    // accepted; anything else, even an empty object, is refused as a wrong type. This is why the
    // null pointer test sits inside the cases here and not ahead of the switch.
    case BodyAction::Op::AllHaveText:
      if (input != nullptr && !input->is_null())
        return refuse(decode::invalid_type(*input, decode::unit_variant_expected("Action", "AllHaveText")));
      return std::any(std::move(action));
    case BodyAction::Op::Read:
    case BodyAction::Op::PrepareSave: {
      if (input == nullptr) return refuse(decode::missing_input());
      decode::DecodeResult<std::string> in;
      if (action.op == BodyAction::Op::Read) {
        auto v = object_record<BodyIdIn<1>>(*input);
        if (!v) return refuse(std::move(v).error());
        in = std::move(v->id);
      } else {
        auto v = object_record<BodyIdIn<2>>(*input);
        if (!v) return refuse(std::move(v).error());
        in = std::move(v->id);
      }
      action.id = std::move(*in);
      return std::any(std::move(action));
    }
    case BodyAction::Op::Save: {
      if (input == nullptr) return refuse(decode::missing_input());
      auto in = object_record<SaveIn>(*input);
      if (!in) return refuse(std::move(in).error());
      action.id = std::move(in->id);
      action.markdown = std::move(in->markdown);
      action.html = std::move(in->html);
      action.expected_content_hash = std::move(in->expected_content_hash);
      action.expected_relative_path = std::move(in->expected_relative_path);
      return std::any(std::move(action));
    }
  }
  return refuse(decode::custom("unknown plotlineBody operation"));
}

// Gives the name back only if it is set, not empty and missing from the set. With names {"a",
// "b"}, "c" is returned, while "a", an empty string and no name all give nullopt. The comparison
// is exact, so "A" counts as missing beside "a"; both sides must use the same spelling.
std::optional<std::string> stale_lane_folder(const std::optional<std::string>& name,
                                             const std::set<std::string>& names) {
  if (!name || name->empty() || names.contains(*name)) return std::nullopt;
  return name;
}

}  // namespace data::plotline
