// One opened chunk store of a session: the vectors scope it was opened for (its directory
// canonical) and the open chunk table with the identity of its folder and the version that
// last passed the table check. A context belongs to one session, which serves one request
// at a time, so it takes no lock; other sessions and processes reach the same store through
// their own contexts and see every commit.
#pragma once

#include <cstdint>
#include <optional>

#include "file_write/probe.h"
#include "request/request.h"
#include "vector_store/table.h"

namespace data {

struct VectorContext {
  request::DataScope::Vectors scope;
  std::optional<vector_store::Table> table;
  std::optional<FileIdentity> table_identity;
  std::optional<uint64_t> verified_version;
};

}  // namespace data
