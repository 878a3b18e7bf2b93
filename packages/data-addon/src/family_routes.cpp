/*
 * Keeps one table of family handlers for the whole process and fills it a single time, even when
 * several threads ask for the installation at once.
 */
#include "family_routes.h"

#include <mutex>

#include "database_family.h"
#include "source/router.h"

#include "database_family.h"
#include "source/router.h"

namespace data {

FamilyRoutes& family_routes() {
  static FamilyRoutes routes;
  return routes;
}

void install_built_family_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Families join here as their modules are built.
    install_store_family_routes();
    source::install_source_family();
    install_store_family_routes();
    source::install_source_family();
  });
}

}  // namespace data
