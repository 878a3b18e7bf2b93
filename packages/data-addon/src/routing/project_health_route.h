// The projectHealth operation on the source route: the audit of the project health module,
// fed with reads that run ordinary (and internal) source actions through the dispatcher
// without the store.
#pragma once

#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data::source {

// The audit reads without the store and may share the read (its repairs ask for exclusive
// access when they find something to repair).
extern const SourceOperation kProjectHealthOperation;

}  // namespace data::source
