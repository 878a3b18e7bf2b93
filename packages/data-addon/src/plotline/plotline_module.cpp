// Installs the plotline, plotlineBody and readBeatDescription handlers: parse on its input
// alone, mutate in the database's transaction, reads on the folder (under shared read, a
// needed repair is refused and the request runs again alone).
#include "plotline/plotline_module.h"

#include "base/data_error.h"
#include "plotline/plotline_body.h"
#include "plotline/plotline_commit.h"
#include "plotline/plotline_input.h"

namespace data::plotline {
namespace {

// Gives the action's nested input as T, using the value already held in the action when there is
// one and running `decoder` otherwise. An action with no nested part, or one marked kInternal,
// fails as an invalid operation; an input the decoder refuses fails as an invalid request carrying
// the decoder's error.
template <class T>
Result<T> typed(const source::SourceAction& action,
                decode::DecodeResult<std::any> (*decoder)(size_t, const json::Value*)) {
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr || nested->index == source::NestedAction::kInternal)
    return fail(std::string(error_codes::kInvalidOperation));
  // The pointer form of any_cast gives null for an empty or differently typed std::any instead of
  // throwing, so such a value falls through to decoding. The action is const, so the held value is
  // copied out.
  if (const T* decoded = std::any_cast<T>(&nested->decoded)) return *decoded;
  // An absent input goes in as nullptr, which keeps it distinct from an input given as JSON null.
  auto decoded = decoder(nested->index, nested->has_input ? &nested->input : nullptr);
  if (!decoded) return fail(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  // The value form of any_cast throws on a type mismatch, so T has to be the type `decoder`
  // stores: PlotlineAction for decode_plotline_action, BodyAction for decode_plotline_body_action.
  return std::any_cast<T>(std::move(*decoded));
}

// Hands the decoded action to run_parse without looking at its op, unlike without_store and
// with_store, which refuse ops they do not handle.
Result<json::Value> plain(const source::SourceAction& action) {
  return run_parse(TRY(typed<PlotlineAction>(action, &decode_plotline_action)));
}

// Dispatches on the decoded op. Parse and Mutate land in the default branch and fail as invalid
// operations.
Result<json::Value> without_store(const std::string& root, const source::SourceAction& action) {
  PlotlineAction decoded = TRY(typed<PlotlineAction>(action, &decode_plotline_action));
  switch (decoded.op) {
    case PlotlineAction::Op::Read: return run_read(root, decoded.display);
    case PlotlineAction::Op::InspectSelection: return run_inspect_selection(root, decoded.target);
    case PlotlineAction::Op::PrepareMutation:
      return run_prepare_mutation(root, decoded.mutation, decoded.expected_revision);
    default: return fail(std::string(error_codes::kInvalidOperation));
  }
}

// Checks the op again after decoding, so anything but Mutate fails before run_mutate_action gets
// the project context.
Result<json::Value> with_store(ProjectContext& context, const source::SourceAction& action) {
  PlotlineAction decoded = TRY(typed<PlotlineAction>(action, &decode_plotline_action));
  if (decoded.op != PlotlineAction::Op::Mutate) return fail(std::string(error_codes::kInvalidOperation));
  return run_mutate_action(context, decoded.mutation, decoded.expected_revision, decoded.guard);
}

Result<json::Value> body(const std::string& root, const source::SourceAction& action) {
  return plotline_body::run_action(root, TRY(typed<BodyAction>(action, &decode_plotline_body_action)));
}

// The input here is a plain record, not a nested action, so it is taken with input_as instead of
// typed; an action holding no BeatLocator fails as an invalid operation.
Result<json::Value> description(const std::string& root, const source::SourceAction& action) {
  const auto* locator = action.input_as<BeatLocator>();
  if (locator == nullptr) return fail(std::string(error_codes::kInvalidOperation));
  return plotline_body::run_read_beat_description(root, locator->beat_id);
}

// Without the store only the reads and the preparation of a mutation.
bool served_without_store(const source::SourceAction& action) {
  // These names have to match the ops that without_store handles: a name added in one place alone
  // is either refused by the route or fails in the switch.
  return source::rule::named(action, {"read", "inspectSelection", "prepareMutation"});
}

}  // namespace

// parse needs nothing but its input; mutate works in the project database's transaction;
// read and inspectSelection may run under shared read (a repair they need is refused there
// and the request runs again alone).
const source::OperationRules kSourceRules{
    source::Operation::Plotline, [](const source::SourceAction& a) { return source::rule::named(a, {"parse"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"mutate"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"read", "inspectSelection"}); },
    source::rule::never, source::rule::never};
// Each rule is source::rule::never, so no operation name of plotlineBody is singled out, its saves
// included.
const source::OperationRules kBodyRules{source::Operation::PlotlineBody, source::rule::never, source::rule::never,
                                        source::rule::never, source::rule::never, source::rule::never};
const source::OperationRules kDescriptionRules{source::Operation::ReadBeatDescription, source::rule::never,
                                               source::rule::never, source::rule::never, source::rule::never,
                                               source::rule::never};

// Fills three handler slots, one for each way of running, and adds a route that looks at the
// operation name before the without_store slot is used.
const source::SourceOperation kPlotlineOperation{
    .rules = &kSourceRules,
    .decoder = &decode_plotline_action,
    .plain = &plain,
    .without_store = &without_store,
    .with_store = &with_store,
    .without_store_route = {
        .run = [](const std::string& root, const source::SourceAction& action,
                  const source::OperationSlots& slots) -> Result<json::Value> {
          // Refuses other names, such as "mutate", before the slot is touched.
          if (!served_without_store(action)) return fail(std::string(source::kInvalidOperation));
          return source::run_slot(slots.without_store, root, action);
        },
        .filled = [](const source::SourceAction& action, const source::OperationSlots& slots) {
          // A name this route does not serve counts as filled, since `run` refuses it without
          // needing the slot. So "mutate" gives true even with an empty slot, while "read" gives
          // true only when the slot holds a handler.
          return !served_without_store(action) || static_cast<bool>(slots.without_store);
        },
    },
};
const source::SourceOperation kBodyOperation{
    .rules = &kBodyRules,
    .decoder = &decode_plotline_body_action,
    .without_store = &body,
};
// Uses a record codec in place of a decoder, which matches `description` reading a BeatLocator
// straight from the action.
const source::SourceOperation kDescriptionOperation{
    .rules = &kDescriptionRules,
    .record = &source::kRecordCodec<BeatLocator>,
    .without_store = &description,
};

}  // namespace data::plotline
