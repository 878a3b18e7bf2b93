// The data addon's names for the shared core it builds on (JSON, UTF-8, SHA-256), so that
// code inside namespace `data` writes `json::Value` and `sha256_hex` as before.
#pragma once

#include "base/sha256.h"
#include "base/utf8.h"
#include "json/value.h"

namespace data {
namespace json = ::fw::json;
namespace utf8 = ::fw::utf8;
using ::fw::hex_lower;
using ::fw::Sha256;
using ::fw::sha256_digest;
using ::fw::sha256_hex;
using ::fw::sha256_tagged_hex;
}  // namespace data
