// The search and watch operations of the source routing: handlers for their with-store
// slots (the routing registers the input decoders with the other owners').
#pragma once

#include <functional>

#include "base/data_error.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation_rules.h"

namespace data {
struct ProjectContext;
}

namespace data::search {

using SearchHandlerSlot = std::function<Result<json::Value>(ProjectContext&, const source::SourceAction&)>;
void install_search(SearchHandlerSlot& search_slot, SearchHandlerSlot& watch_slot);

// How the router plans a search and a watch action.
extern const source::OperationRules kSearchRules;
extern const source::OperationRules kWatchRules;

}  // namespace data::search
