// The custom-note module's place in the source routing: the plan rules of `custom`, its
// input decoder and its handler.
#pragma once

#include <functional>
#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation_rules.h"

namespace data::custom {

extern const source::OperationRules kSourceRules;

// Registers the input decoder and fills the handler slot (served without the store).
void install_source_handler(
    std::function<Result<json::Value>(const std::string&, const source::SourceAction&)>& without_store);

}  // namespace data::custom
