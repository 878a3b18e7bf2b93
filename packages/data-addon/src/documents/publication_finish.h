// The last step of every documents change that moves files and rows together: the work runs
// inside one publication and one transaction bound to it; here the publication is committed
// (after the transaction committed) or taken back to its opening when the work failed.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "publication/publication.h"

namespace data::documents {

// Success: commits the publication and appends "warnings" (its texts) to the object `outcome`;
// a commit failure comes back with details.mutationMayHaveOccurred true, since the database
// side is already committed. Failure: rolls the publication back to its opening and discards
// its remains; when that fails too, `recovery_code` with details {"operation", "recovery"}
// (and, with `wrap_message`, the failure's code and message as its message).
Result<json::Value> finish_publication(publication::Publication&& pub, sqlite3* db, Result<json::Value> outcome,
                                       std::string_view recovery_code, bool wrap_message);

}  // namespace data::documents
