// Diagnostic records are written with the keys of every object sorted: the one function
// that sorts them.
#pragma once

#include "json/value.h"

namespace fw::model_server {

// A copy with the members of every object, at every depth, in byte order of their keys.
json::Value with_sorted_keys(const json::Value& value);

}  // namespace fw::model_server
