// The referenceRun frame lives with the identity-generation runs in reference_run/.
#pragma once

#include "reference_run/run_frame.h"
