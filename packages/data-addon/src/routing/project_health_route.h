// The projectHealth operation on the source route: the audit of the project health module,
// fed with reads that run ordinary (and internal) source actions through the dispatcher
// without the store. Built only where the project health module is part of the tree.
#pragma once

#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/source_action.h"

namespace data::source {

// Whether the audit is part of this build.
bool project_health_available() noexcept;

// Installs the projectHealth input decoder and the audit's handler slot (no-op when the
// audit is not part of the build).
void install_project_health_route();

}  // namespace data::source
