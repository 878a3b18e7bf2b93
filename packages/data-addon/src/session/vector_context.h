// One opened chunk store of a session: the vectors scope it was opened for (its directory
// canonical) and the open chunk table with the identity of its folder and the version that
// last passed the table check. A context belongs to one session, which serves one request
// at a time, so it takes no lock; other sessions and processes reach the same store through
// their own contexts and see every commit.
//
// A listing may be kept for the next request on the same rows (a chapter plan's, for the
// commit that follows it): it is taken only while the table, its version and the selection
// are the ones it was read for, so it holds exactly what a new read would decode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_write/probe.h"
#include "request/request.h"
#include "vector_store/table.h"

namespace data {

struct VectorContext {
  request::DataScope::Vectors scope;
  std::optional<vector_store::Table> table;
  std::optional<FileIdentity> table_identity;
  std::optional<uint64_t> verified_version;
  struct KeptListing {
    FileIdentity table_identity;
    uint64_t version = 0;
    std::string sql;  // the selection it was read for, as the store's SQL and bound values
    std::vector<SqlValue> values;
    std::shared_ptr<std::vector<vector_store::VectorSearchHit>> hits;  // shared with the reader that kept it
  };
  std::optional<KeptListing> kept_listing;
};

}  // namespace data
