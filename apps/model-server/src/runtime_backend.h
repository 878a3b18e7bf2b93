// The backend over the language-model runtime of this build.
#pragma once

#include "server.h"

namespace fw::model_server {

Backend runtime_backend();

}  // namespace fw::model_server
