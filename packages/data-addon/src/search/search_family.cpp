// Installs the search and watch handlers in their with-store slots; the inputs' decoders are
// registered by the routing.
#include "search/search_family.h"

#include "base/data_error.h"
#include "search/search.h"
#include "search/watch.h"
#include "session/project_context.h"

namespace data::search {
namespace {

// Turns a search-family action into either a full-text search or a project-wide replace, and
// describes the search and watch operations to the routing. The typed input is taken from the
// action when it already holds one, and otherwise decoded from the nested index and JSON, where a
// decode failure becomes an invalid-request error. The result is a variant, and run_search
// branches on which alternative it holds.
Result<SearchAction> search_action_of(const source::SourceAction& action) {
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr) return fail(std::string(error_codes::kInvalidOperation));
  if (const auto* decoded = std::any_cast<SearchAction>(&nested->decoded)) return *decoded;
  auto decoded = decode_search_input(nested->index, nested->has_input ? &nested->input : nullptr);
  if (!decoded) return fail(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return std::any_cast<SearchAction>(std::move(*decoded));
}

Result<json::Value> run_search(ProjectContext& context, const source::SourceAction& action) {
  SearchAction decoded = TRY(search_action_of(action));
  // The search branch returns before the root check below, so only a replace is refused here for
  // want of a project root.
  if (auto* search = std::get_if<SearchInput>(&decoded)) {
    PreparedSearch prepared = TRY(search_project(context, search->query, search->options, search->locale,
                                                 search->reference_source_work_ids));
    return write_search_results(std::move(prepared));
  }
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  // A copy, so the path handed to the replace does not depend on context.root staying as it is.
  std::string root = *context.root;
  return replace_in_project(context, root, std::get<ReplaceInput>(decoded));
}

}  // namespace

// The initialisers are positional, so their order must follow the fields of OperationRules. The
// lambda's rule matches by the action name "search", so a replace is not covered by it.
const source::OperationRules kSearchRules{
    source::Operation::Search, source::rule::never, source::rule::always,
    [](const source::SourceAction& a) { return source::rule::named(a, {"search"}); }, source::rule::never,
    source::rule::never};
const source::OperationRules kWatchRules{source::Operation::Watch, source::rule::never, source::rule::always,
                                         source::rule::never, source::rule::never, source::rule::never};

const source::SourceOperation kSearchOperation{
    .rules = &kSearchRules,
    .decoder = &decode_search_input,
    .with_store = &run_search,
};
const source::SourceOperation kWatchOperation{
    .rules = &kWatchRules,
    .decoder = &decode_watch_input,
    .with_store = &run_watch,
};

}  // namespace data::search
