// The mentions module's place in the source routing: the plan rules of `mentions`, its input
// decoder and its handler, which reads the section caches through the readers it is given.
#pragma once

#include "base/data_error.h"
#include "json/value.h"
#include "mentions/mentions.h"
#include "request/source_action.h"
#include "session/project_context.h"
#include "session/source_operation.h"

namespace data::mentions {

// The operation as this module serves it: its plan rules, input decoder and handler.
extern const source::SourceOperation kSourceOperation;

// The section-cache readers the handler reads through (kept when already installed).
void install_cache_readers(CacheReaders caches);

}  // namespace data::mentions
