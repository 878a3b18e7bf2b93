// Public interface of the CPU language-model runtime, for its callers (the server, tools,
// tests): every tier's public header in one include. Inside the runtime each file includes
// the header of its own tier or of a lower one, never this one.
#pragma once

#include "model_runtime/models.h"
#include "model_runtime/result.h"
#include "model_runtime/tensor.h"
#include "model_runtime/test_models.h"
#include "model_runtime/text.h"
