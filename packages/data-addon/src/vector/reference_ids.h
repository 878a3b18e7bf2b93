// The reference chunk ids sit beside the vector store, below the reference modules that
// name window documents with them; this header keeps the vector family's include working.
#pragma once

#include "vector_store/reference_ids.h"
