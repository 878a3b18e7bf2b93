// The mentions module's place in the source routing: the plan rules of `mentions`, its input
// decoder and its handler, which reads the section caches through the readers it is given.
#pragma once

#include <functional>

#include "base/data_error.h"
#include "json/value.h"
#include "mentions/mentions.h"
#include "request/source_action.h"
#include "session/project_context.h"
#include "session/source_operation_rules.h"

namespace data::mentions {

extern const source::OperationRules kSourceRules;

void install_source_handler(std::function<Result<json::Value>(ProjectContext&, const source::SourceAction&)>& with_store,
                            CacheReaders caches);

}  // namespace data::mentions
