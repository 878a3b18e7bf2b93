// The one WriteServices instance the routing fills when the modules are installed.
#include "file_mutation/write_services.h"

namespace data::file_mutation {

WriteServices& write_services() {
  static WriteServices services;
  return services;
}

}  // namespace data::file_mutation
