// Internal to the publication modules: the calls they make into the file primitives, gathered
// in one place, and small shared helpers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/failpoint.h"
#include "file_write/atomic.h"
#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "publication/publication.h"
#include "base/utf8.h"
#include "base/shared_names.h"

// A step of publication.h's table: the invariants checked (Publication::check_invariants),
// then the step's failpoint. FABLEWICK_PUBLICATION_CHANGE is the step just before the project
// is changed for undo entry `position` (counted from 1); FABLEWICK_PUBLICATION_ROW_STEP the
// one before the "file_publications" row of the publication whose folder was `folder` goes.
// The build without failpoints has none of them.
#ifdef FABLEWICK_FAILPOINTS
#define FABLEWICK_PUBLICATION_STEP(pub, name) ((pub).check_invariants(name), ::data::failpoint::hit(name))
#define FABLEWICK_PUBLICATION_CHANGE(pub, position, name) \
  ((pub).begin_change(position), FABLEWICK_PUBLICATION_STEP(pub, name))
#define FABLEWICK_PUBLICATION_ROW_STEP(folder, name) \
  (::data::publication::Publication::check_folder_gone_before_row(folder, name), ::data::failpoint::hit(name))
#else
#define FABLEWICK_PUBLICATION_STEP(pub, name) ((void)0)
#define FABLEWICK_PUBLICATION_CHANGE(pub, position, name) ((void)0)
#define FABLEWICK_PUBLICATION_ROW_STEP(folder, name) ((void)0)
#endif

namespace data::publication::detail {

// Whether a test planted the named fault, to show that an invariant check catches it: a
// failure-armed switch (failpoint::failure_armed) of the failpoint build; never otherwise.
inline bool planted(std::string_view name) {
#ifdef FABLEWICK_FAILPOINTS
  return failpoint::failure_armed(name);
#else
  (void)name;
  return false;
#endif
}

// Status of an entry without following a final link: nullopt when missing;
// "local_data_io_failed" for any other failure.
Result<std::optional<struct stat>> lstat_entry(const fs::path& path);
std::string warning_text(const DataError& e);
// Lists a folder's entry names (without "." and ".."), sorted by bytes.
Result<std::vector<std::string>> list_names(const fs::path& dir);
// Removes an empty folder, then flushes its parent.
Result<void> remove_empty_dir(const fs::path& dir);

inline constexpr std::string_view kPublicationChangedCode = "project_file_publication_changed";

// The recovery step for undo entry `position` (counted from 1) whose file someone changed
// after it was journalled: the file stays as it is; the entry's backup and the temporary files
// of atomic writes beside the file are copied byte for byte under the conflicts folder, named
// in the project health audit log, and only then removed. Repeating it after a crash at any
// point loses nothing (at worst a second audit line names the same copies).
Result<void> set_aside_changed_file(Publication& pub, uint64_t position, const journal::undo::File& entry,
                                    std::string_view error_code = kPublicationChangedCode);

// The recovery step for any undo entry that recovery cannot take back as recorded (`error_code`
// says why): everything in the project stays as it stands, what the publication itself holds of
// the entry (a backup, a write's temporary file, a folder stage) goes under the conflicts folder,
// and an audit line names the entry. A File entry goes through set_aside_changed_file. Nothing
// that exists only in the publication folder is removed before its copy is in place.
Result<void> set_aside_undecided_entry(Publication& pub, uint64_t position, const Undo& entry,
                                       std::string_view error_code);
// Whether a failure to take an entry back means the files no longer show what the entry
// recorded (rather than a failure to reach them), so that recovery keeps them as they stand.
bool is_undecided_entry_failure(const DataError& error);

// One audit line for a path a roll-forward kept in place because it no longer held what the
// publication recorded.
Result<void> audit_kept_path(Publication& pub, const std::string& kept_path, std::string_view error_code);

// The new contents (SHA-256) the entries record for the files they write: a temporary file
// holding one of them beside such a file is that write's own, whatever mode it was given.
std::vector<std::string> journaled_contents(const std::vector<Undo>& undo);

}  // namespace data::publication::detail
