// The custom-note module's place in the source routing: the plan rules of `custom`, its
// input decoder and its handler.
#pragma once

#include <functional>
#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data::custom {

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::custom
