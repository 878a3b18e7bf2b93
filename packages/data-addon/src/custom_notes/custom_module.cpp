// Installs the custom action's handler; every operation works on the project's files alone.
#include "custom_notes/custom_module.h"

#include "base/data_error.h"
#include "custom_notes/custom_actions.h"

namespace data::custom {
namespace {

Result<json::Value> without_store(const std::string& root, const source::SourceAction& action) {
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr || nested->index == source::NestedAction::kInternal)
    return fail(std::string(error_codes::kInvalidOperation));
  if (const Action* decoded = std::any_cast<Action>(&nested->decoded)) return run_action(root, *decoded);
  auto decoded = decode_custom_action(nested->index, nested->has_input ? &nested->input : nullptr);
  if (!decoded) return fail(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return run_action(root, std::any_cast<const Action&>(*decoded));
}

}  // namespace

// Every action works on the project's files alone; the listing only reads.
const source::OperationRules kSourceRules{
    source::Operation::Custom, source::rule::never, source::rule::never,
    [](const source::SourceAction& a) { return source::rule::named(a, {"list"}); }, source::rule::never,
    source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_custom_action,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = &without_store,
};

}  // namespace data::custom
