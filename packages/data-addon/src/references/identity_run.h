// The identity-generation run state lives with its runs in reference_run/.
#pragma once

#include "reference_run/run_state.h"
