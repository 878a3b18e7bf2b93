// A JSON text written in a test, as a value: a text that does not parse fails the test and
// reads as null, so a typo in a fixture shows up as a failure rather than a crash.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::test {

inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

}  // namespace data::test
