// Installs the mentions handler, which reads on the project database's connection through the
// section cache readers the routing gives it.
#include "mentions/mentions_module.h"
#include "base/data_error.h"

namespace data::mentions {
namespace {

CacheReaders& readers() {
  static CacheReaders caches;
  return caches;
}

Result<json::Value> with_store(ProjectContext& context, const source::SourceAction& action) {
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr || nested->index == source::NestedAction::kInternal)
    return fail(std::string(error_codes::kInvalidOperation));
  if (!readers().title || !readers().entries) return fail(std::string(error_codes::kUnsupportedOperation));
  if (const Action* decoded = std::any_cast<Action>(&nested->decoded))
    return run_action(context.connection, readers(), *decoded);
  auto decoded = decode_mentions_action(nested->index, nested->has_input ? &nested->input : nullptr);
  if (!decoded) return fail(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return run_action(context.connection, readers(), std::any_cast<const Action&>(*decoded));
}

}  // namespace

// The queries only read, on the project database's connection.
const source::OperationRules kSourceRules{source::Operation::Mentions, source::rule::never, source::rule::always,
                                          source::rule::never, source::rule::never, source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_mentions_action,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .with_store = &with_store,
};

void install_cache_readers(CacheReaders caches) {
  if (!readers().title) readers() = std::move(caches);
}

}  // namespace data::mentions
