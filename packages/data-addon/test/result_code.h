// The error code of a Result for table-driven checks: "ok" on success.
#pragma once

#include <string>

#include "base/data_error.h"

namespace data::test {

template <class T>
std::string code_of(const Result<T>& r) {
  return r.has_value() ? std::string("ok") : r.error().error_code;
}

}  // namespace data::test
