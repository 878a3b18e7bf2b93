// Equality of two JSON values as every "is this already what is stored" check reads it: an
// object's members compare by key whatever their order, an array's items in order, and a
// number compares with a number of its own kind only (1 is not 1.0, nor -1 a float).
#pragma once

#include "base/shared_names.h"

namespace data {

bool json_equal(const json::Value& a, const json::Value& b);

}  // namespace data
