// What a changed document does to the story facts drawn from it: the confirmed facts sourced
// from the document become stale, and so do the open conflicts that name one of them.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/data_error.h"
#include "sqlite/sqlite.h"

namespace data::facts {

// Inside the caller's transaction.
Result<void> mark_document_facts_stale(sqlite::Connection& connection, std::string_view section,
                                       std::string_view document_id, int64_t now);

}  // namespace data::facts
