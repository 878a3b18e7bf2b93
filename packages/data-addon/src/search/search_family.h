// The search and watch operations of the source routing: their plan rules, input decoders
// and with-store handlers.
#pragma once

#include <functional>

#include "base/data_error.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::search {

// The two operations as this module serves them: their plan rules, input decoders and handlers.
extern const source::SourceOperation kSearchOperation;
extern const source::SourceOperation kWatchOperation;

}  // namespace data::search
