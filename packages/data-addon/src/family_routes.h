// The handlers of the command families, installed once at start-up by the modules that
// own them. The dispatcher routes a family to its handler after scopes, locks and contexts
// are settled; a family without a handler is refused with "local_data_unsupported_operation"
// before anything is locked or created.
#pragma once

#include <functional>

#include "data_error.h"
#include "json/value.h"
#include "shared_names.h"
#include "request/request.h"
#include "session_state.h"

namespace data {

struct ProjectContext;

struct FamilyRoutes {
  // Handlers that work on the scope's opened store.
  using ContextHandler = std::function<Result<json::Value>(ProjectContext&, const request::DataScope&,
                                                           const request::FamilyAction&)>;
  // Handlers that manage stores themselves (the database family).
  using SessionHandler = std::function<Result<json::Value>(SessionState&, const request::DataScope&,
                                                           const request::FamilyAction&)>;

  ContextHandler project;
  ContextHandler session;
  ContextHandler models;
  ContextHandler diagnostics;
  SessionHandler database;
};

// The process-wide table. Installing happens before requests run (module load, or a test's
// set-up); requests only read it.
FamilyRoutes& family_routes();

// Installs the handlers of every family that this build contains.
void install_built_family_routes();

}  // namespace data
