// Recovery of unfinished publications when a project is opened: every publication folder
// under ".fablewick-recovery/file-publications" is rebuilt from its journal and either rolled
// forward (its commit point was reached) or undone. An entry that recovery cannot take back or
// finish as recorded (a file changed after the publication recorded it, a rename whose ends
// show neither state, a folder that gained entries) is kept as it stands, the publication's own
// bytes of it set aside, and the publication finished: a project is never refused for ever on
// it. Only what finishing would destroy (a journal that cannot be read, a file in the
// publication folder that is none of its backups) still fails; the first failure stops
// recovery, and the failing publication and the ones after it stay pending.
//
// The steps of recover_publications for each pending publication, in id order:
//   1. scan_pending_publications  every folder named by a UUID, rebuilt by load_publication
//                                 (journal::read_journal); a folder without a journal may
//                                 hold only its unfinished start
//   2. sql::row_exists            bound: forward when the row exists; unbound: forward when
//                                 the Commit record was read; back otherwise
//   3. prepare_journal            a leftover checkpoint settled, a torn last frame cut off
//   4. forward: finish            after the write leftovers beside its files are cleared
//      back: rollback_to, discard
//      both with keep_user_changed_files, so an undecidable entry is set aside; a rollback
//      that meets a group whose result someone edited finishes that group forward instead
//      (finished_forward), and commit_recovered_forward then makes it a forward one
//   5. remove_write_leftovers_beside  temporary files of cut writes that are this
//                                 publication's own (their hashes are in its entries)
//   6. sql::execute_with_id       the "file_publications" row deleted once the folder is gone
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "publication/publication.h"

struct sqlite3;

namespace data::publication {

// Where recovery sets aside the bytes of a publication entry it kept as it stands (a file
// someone changed after it was journalled, say): <folder>/<publication id>/<undo entry
// position>/<project-relative path>.
inline constexpr std::string_view kConflictsFolder = project_files::kPublicationConflictsFolder;
// The project health audit action naming them.
inline constexpr std::string_view kKeepChangedFileAction = "keep_user_changed_file";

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
