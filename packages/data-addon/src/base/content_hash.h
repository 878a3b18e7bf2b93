// The content hash of a JSON value: the guard of optimistic concurrency that a client reads
// (for example as `expectedContentHash` or a catalog hash) and sends back with a change.
// Member order is part of the hashed text, so equal members in another order hash apart.
#pragma once

#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data {

// "sha256:" followed by the 64 lower-case hex digits of SHA-256 over the compact JSON text of
// the value (no whitespace, members in insertion order, non-ASCII written as plain UTF-8,
// shortest round-trip floats, non-finite floats as null). 71 characters. Serialising a value
// cannot fail; the Result keeps "local_data_invalid_json" available to callers' signatures.
Result<std::string> content_hash_of_json(const json::Value& value);

}  // namespace data
