// The backend over the language-model runtime of this build.
#pragma once

#include "routes/server.h"

namespace fw::model_server {

Backend runtime_backend();

}  // namespace fw::model_server
