// Recovery of unfinished publications when a project is opened: every publication folder
// under ".fablewick-recovery/file-publications" is rebuilt from its journal and either rolled
// forward (its commit point was reached) or undone. The first failure stops recovery; the
// failing publication and the ones after it stay pending for the next open.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "publication/publication.h"

struct sqlite3;

namespace data::publication {

// Reads only: the pending publications rebuilt from disk, sorted by id.
Result<std::vector<Publication>> scan_pending_publications(const std::filesystem::path& root);
// Finishes or undoes every pending publication. `db` is the project database connection
// (may be null when no pending publication is bound to a database).
Result<void> recover_publications(const std::filesystem::path& root, sqlite3* db);
// The ids of the pending publications, in scan order; changes nothing.
Result<std::vector<std::string>> inspect_pending_publications(const std::filesystem::path& root);

}  // namespace data::publication

namespace data::recovery {
Result<bool> holds_only_initial_stage(const std::filesystem::path& folder, const std::string& id);
DataError failure_with_reason(DataError error, std::string_view id);
DataError damaged_error();
}  // namespace data::recovery
