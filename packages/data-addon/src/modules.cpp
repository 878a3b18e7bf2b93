// The module table: each family and source module installs itself here, once, and the slot
// check then refuses to start with a reachable slot left empty.
#include "modules.h"

#include <mutex>

#include "agent_session/session_family.h"
#include "author_evidence/sync_author.h"
#include "database/database_family.h"
#include "diagnostics/diagnostics.h"
#include "models/models_family.h"
#include "project/project_family.h"
#include "routing/router.h"
#include "routing/slot_check.h"
#include "vector/vector_family.h"

namespace data {

void install_module_table() {
  project::install_family();
  sync_author::install();
  agent_session::install_family();
  models::install_family();
  diagnostics::install_family();
  database_family::install_family();
  source::install_source_family();
  vector::install_family();
  // A slot a request can reach that no module filled is a start-up fault, not a refusal a
  // writer meets later.
  source::check_handler_slots();
}

void install_modules() {
  static std::once_flag once;
  std::call_once(once, install_module_table);
}

}  // namespace data
