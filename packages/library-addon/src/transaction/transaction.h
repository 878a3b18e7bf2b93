// The one way a package (and the bindings file with it) changes: the new files are staged
// in ".transaction/next", a journal names the hashes before and after, the old package is
// moved aside into ".transaction/previous/<slug>", the new one is published by a rename,
// and recovery settles the bindings and removes ".transaction". The recovery that runs at
// the start of every call brings an interrupted change to the old or the new state, never
// a mix; a state it cannot explain blocks the library until resolved by hand.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/error_code.h"
#include "json/value.h"
#include "paths/paths.h"

namespace library {

// previous: the record the caller expects under slug (none to create); files: the new
// package (none to delete); bindings: the new bindings (none to leave them). Returns the
// update time. The caller holds the library lock.
Result<uint64_t> library_transaction(std::string_view root, std::string_view slug, const fw::json::Value* previous,
                                     const Files* files, const fw::json::Value* bindings);
Status recover_library(std::string_view root);
Result<fw::json::Value> read_bindings(std::string_view root);
Status write_bindings(std::string_view root, const fw::json::Value& value);

}  // namespace library
