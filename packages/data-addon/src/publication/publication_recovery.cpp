// Recovery at project open; see publication_recovery.h. The decision per publication: bound
// to the database -> the file_publications row decides; unbound -> the journalled commit
// (invariant 3 of publication.h). What cannot be decided is set aside here, never dropped
// (set_aside_changed_file, set_aside_undecided_entry: invariant 6).
#include "publication/publication_recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "base/failpoint.h"
#include "journal/journal_read.h"
#include "publication/publication_internal.h"
#include "publication/publication_sql.h"
#include "file_write/write_leftovers.h"
#include "store/database_recovery.h"

namespace data::recovery {

DataError damaged_error() { return journal::publication_damaged_error(); }

DataError failure_with_reason(DataError error, std::string_view id) {
  std::string reason = "journal_invalid";
  if (error.details)
    if (auto* r = error.details->get("reason"); r && r->as_string()) reason = *r->as_string();
  return journal::with_publication_details(std::move(error), id, reason);
}

Result<bool> holds_only_initial_stage(const std::filesystem::path& folder, const std::string& id) {
  auto names = TRY(publication::detail::list_names(folder));
  for (auto& name : names) {
    if (name != journal::kInitializingFileName) return false;
    auto st = TRY(publication::detail::lstat_entry(folder / name));
    if (!st) return false;
    if (!S_ISREG(st->st_mode)) return false;
    auto bytes = TRY(file_write::read_file_limited((folder / name).string(), journal::kJournalLimit));
    if (!bytes) return false;
    journal::PersistedState initial;
    initial.id = id;
    auto h = journal::handle_from_state(initial, false, std::nullopt);
    auto expected = TRY(journal::encode_snapshot(h, initial));
    // The start of a journal, whole or in part; when whole, the first Intent written with it
    // may follow (whole or torn). Nothing was touched before the journal had its name.
    const std::string_view found = bytes->bytes;
    if (found.size() <= expected.size() ? expected.compare(0, found.size(), found) != 0 : !found.starts_with(expected))
      return false;
  }
  return true;
}

}  // namespace data::recovery

namespace data::publication::detail {

Result<void> set_aside_changed_file(Publication& pub, uint64_t position, const journal::undo::File& entry,
                                    std::string_view error_code) {
  const std::string root = pub.root.string();
  const std::string base = std::string(kConflictsFolder) + "/" + pub.id() + "/" + std::to_string(position) + "/";
  std::vector<database::KeptFile> kept;
  std::vector<fs::path> to_remove;
  // With the backup already gone and its copy in place, an interrupted earlier run set it aside.
  bool set_aside_before = false;
  if (entry.backup) {
    fs::path backup = TRY(backup_file_path(pub.directory, *entry.backup));
    std::string copy = base + entry.path;
    if (auto bytes = TRY(file_write::read_file_limited(backup.string(), std::nullopt))) {
      TRY(database::keep_recovery_copy(root, copy, bytes->bytes));
      kept.push_back({entry.path, copy});
      to_remove.push_back(backup);
    } else {
      fs::path copied = TRY(resolve_project_relative_path(root, copy, true));
      set_aside_before = TRY(lstat_entry(copied)).has_value();
    }
  }
  // A temporary file beside the kept file holds bytes of a write that never landed.
  for (const std::string& leftover : TRY(file_write::list_write_leftovers_beside(pub.root, entry.path))) {
    fs::path path = TRY(resolve_journal_path(pub.root, leftover));
    auto bytes = TRY(file_write::read_file_limited(path.string(), std::nullopt));
    if (!bytes) continue;
    std::string copy = base + leftover;
    TRY(database::keep_recovery_copy(root, copy, bytes->bytes));
    kept.push_back({leftover, copy});
    to_remove.push_back(path);
  }
  FABLEWICK_PUBLICATION_STEP(pub, "recovery.keep.after_copies");
  if (!kept.empty() || !set_aside_before) {
    json::Object line = database::recovery_audit_entry(kKeepChangedFileAction, static_cast<int64_t>(now_unix_ms()),
                                                       kept, {std::string(error_code)});
    line.insert("publicationId", pub.id());
    line.insert("keptRelativePath", entry.path);
    TRY(database::append_health_audit_once(root, json::Value(std::move(line))));
  }
  FABLEWICK_PUBLICATION_STEP(pub, "recovery.keep.after_audit");
  for (const fs::path& path : to_remove) TRY(file_write::remove_file_durable(path.string()));
  return {};
}

namespace {

Result<void> audit_kept(Publication& pub, const std::vector<database::KeptFile>& kept, const std::string& kept_path,
                        std::string_view error_code) {
  json::Object line = database::recovery_audit_entry(kKeepChangedFileAction, static_cast<int64_t>(now_unix_ms()), kept,
                                                     {std::string(error_code)});
  line.insert("publicationId", pub.id());
  line.insert("keptRelativePath", kept_path);
  return database::append_health_audit_once(pub.root.string(), json::Value(std::move(line)));
}

}  // namespace

bool is_undecided_entry_failure(const DataError& error) {
  return error.error_code == kPublicationChangedCode || error.error_code == "project_file_publication_damaged" ||
         error.error_code == "project_source_changed" || error.error_code == file_write::kFileExists;
}

Result<void> audit_kept_path(Publication& pub, const std::string& kept_path, std::string_view error_code) {
  return audit_kept(pub, {}, kept_path, error_code);
}

Result<void> set_aside_undecided_entry(Publication& pub, uint64_t position, const Undo& entry,
                                       std::string_view error_code) {
  if (const auto* file = std::get_if<journal::undo::File>(&entry))
    return set_aside_changed_file(pub, position, *file, error_code);
  std::vector<database::KeptFile> kept;
  std::string kept_path;
  if (const auto* rename = std::get_if<journal::undo::Rename>(&entry)) {
    // Both ends are in the project: whatever they hold stays there.
    kept_path = rename->from;
  } else if (const auto* overwrite = std::get_if<journal::undo::Overwrite>(&entry)) {
    // The file stays as it stands; the old bytes of the range, which only the journal holds,
    // are kept under the conflicts folder (written again, the same bytes, when repeated).
    kept_path = overwrite->path;
    const std::string copy = std::string(kConflictsFolder) + "/" + pub.id() + "/" + std::to_string(position) + "/" +
                             overwrite->path;
    TRY(database::keep_recovery_copy(pub.root.string(), copy, overwrite->old_bytes));
    kept.push_back({overwrite->path, copy});
  } else if (const auto* made = std::get_if<journal::undo::NewDirectory>(&entry)) {
    kept_path = made->path;
    // A stage folder that still holds entries is the publication's own: it goes under the
    // conflicts folder whole (one rename), so that the publication folder can be removed.
    fs::path stage = TRY(stage_path(pub.directory, made->stage));
    if (TRY(lstat_entry(stage))) {
      const std::string copy = std::string(kConflictsFolder) + "/" + pub.id() + "/" + std::to_string(position) + "/" +
                               made->path;
      fs::path target = TRY(resolve_project_relative_path(pub.root.string(), copy, true));
      TRY(file_write::ensure_parent_directories(target.string(), true));
      TRY(file_write::rename_no_replace_durable(stage.string(), target.string(), true));
      kept.push_back({made->path, copy});
    }
  } else {
    kept_path = std::get<journal::undo::RemovedEmptyDirectory>(entry).path;
  }
  FABLEWICK_PUBLICATION_STEP(pub, "recovery.keep.after_copies");
  TRY(audit_kept(pub, kept, kept_path, error_code));
  FABLEWICK_PUBLICATION_STEP(pub, "recovery.keep.after_audit");
  return {};
}

std::vector<std::string> journaled_contents(const std::vector<Undo>& undo) {
  std::vector<std::string> hashes;
  for (const Undo& entry : undo)
    if (const auto* file = std::get_if<journal::undo::File>(&entry); file && file->after) hashes.push_back(*file->after);
  return hashes;
}

}  // namespace data::publication::detail

namespace data::publication {

using namespace detail;
using journal::publication_damaged_error;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t k = 0; k < 36; ++k) {
    bool hyphen = k == 8 || k == 13 || k == 18 || k == 23;
    if (hyphen ? s[k] != '-' : hex_value(s[k]) < 0) return false;
  }
  return true;
}

// The UUID spellings a folder name may have: hyphenated, 32 bare digits, braced, urn:uuid:.
bool is_uuid_text(std::string_view s) {
  if (hyphenated_uuid(s)) return true;
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), [](char c) { return hex_value(c) >= 0; });
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45) {
    std::string prefix(s.substr(0, 9));
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
    return prefix == "urn:uuid:" && hyphenated_uuid(s.substr(9));
  }
  return false;
}

Result<Publication> load_publication(const fs::path& root, const fs::path& folder, const std::string& id) {
  Publication pub;
  pub.root = root;
  pub.directory = folder;
  pub.journal_started = true;
  fs::path jpath = folder / std::string(journal::kJournalFileName);
  auto read = file_write::read_file_limited(jpath.string(), journal::kJournalLimit);
  if (!read) return fail(journal::with_publication_details(read.error(), id, "journal_read_failed"));
  if (!*read) {
    auto names = list_names(folder);
    if (!names) return fail(names.error());
    if (!names->empty()) {
      auto only = recovery::holds_only_initial_stage(folder, id);
      if (!only) return fail(journal::with_publication_details(only.error(), id, "initial_stage_read_failed"));
      if (!*only) return fail(journal::with_publication_details(publication_damaged_error(), id, "journal_missing"));
    }
    auto [state, handle] = journal::new_handle(id);
    pub.state = std::move(state);
    pub.journal = std::move(handle);
    return pub;
  }
  auto loaded = [&]() -> Result<journal::LoadedJournal> {
    auto fs = TRY(journal::file_state(jpath));
    const auto& status = (*read)->status;
    uint64_t n = (*read)->bytes.size();
    if (static_cast<uint64_t>(status.st_size) != n || fs.length != n || fs.modified_sec != status.st_mtim.tv_sec ||
        fs.modified_nsec != static_cast<uint32_t>(status.st_mtim.tv_nsec))
      return fail(publication_damaged_error());
    return journal::read_journal((*read)->bytes, id, fs);
  }();
  if (!loaded) return fail(recovery::failure_with_reason(loaded.error(), id));
  pub.state = std::move(loaded->state);
  pub.journal = std::move(loaded->handle);
  return pub;
}

Result<void> prepare_journal(Publication& pub) {
  auto path = pub.journal_path();
  if (!pub.journal.usable) {
    pub.journal = TRY(journal::initialize(path, pub.state));
    return {};
  }
  if (!pub.journal.file_state) return fail(publication_damaged_error());
  TRY(journal::check_unchanged(*pub.journal.file_state, path));
  fs::path checkpoint = pub.directory / std::string(journal::kCheckpointFileName);
  if (auto leftover = TRY(file_write::read_file_limited(checkpoint.string(), journal::kJournalLimit))) {
    auto own = TRY(journal::encode_snapshot(pub.journal, pub.state));
    if (own.size() >= leftover->bytes.size() && own.compare(0, leftover->bytes.size(), leftover->bytes) == 0)
      TRY(file_write::remove_file_durable(checkpoint.string()));
    else
      TRY(journal::adopt_checkpoint(pub.journal, pub.state, path, checkpoint, leftover->bytes));
  }
  if (pub.journal.file_state->length != pub.journal.length) {
    // A torn last frame: cut it off so appends start at a frame boundary.
    int fd = TRY(journal::open_for_append(path));
    file_write::UniqueFd owned(fd);
    if (::ftruncate(fd, static_cast<off_t>(pub.journal.length)) != 0) return file_write::fail_errno();
    TRY(journal::full_sync(fd));
  }
  pub.journal.file_state = TRY(journal::file_state(path));
  return {};
}

// A file that changed after the publication recorded it is left alone; the failure names the
// file and the publication so the writer can see what was kept.
DataError changed_file_error(const std::string& id, const Undo& entry) {
  std::string path = std::visit(
      [](auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, journal::undo::Rename>) return e.from;
        else return e.path;
      },
      entry);
  DataError error("project_file_publication_changed",
                  path + " changed after publication " + id + " recorded it; it was left untouched");
  json::Object details;
  details.insert("publicationId", json::Value(id));
  details.insert("relativePath", json::Value(path));
  details.insert("reason", json::Value("file_changed"));
  error.details = json::Value(std::move(details));
  return error;
}

bool same_path(const fs::path& a, const fs::path& b) {
  auto x = a.begin(), y = b.begin();
  while (true) {
    while (x != a.end() && x->empty()) ++x;
    while (y != b.end() && y->empty()) ++y;
    if (x == a.end() || y == b.end()) return x == a.end() && y == b.end();
    if (*x != *y) return false;
    ++x, ++y;
  }
}

}  // namespace

Result<std::vector<Publication>> scan_pending_publications(const fs::path& root) {
  TRY(file_write::create_private_dirs(root.string(), false));
  fs::path folder = TRY(resolve_project_relative_path(root.string(), kPublicationsFolder, true));
  if (!TRY(lstat_entry(folder))) return std::vector<Publication>();
  TRY(file_write::create_private_dirs(folder.string(), false));
  std::vector<Publication> out;
  for (auto& name : TRY(list_names(folder))) {
    fs::path entry = folder / name;
    if (name == ".DS_Store") {
      auto st = TRY(lstat_entry(entry));
      if (st && S_ISREG(st->st_mode)) continue;
    }
    TRY(file_write::create_private_dirs(entry.string(), false));
    if (!utf8::is_valid(name)) return fail(recovery::damaged_error());
    if (!is_uuid_text(name)) return fail(publication_damaged_error());
    out.push_back(TRY(load_publication(root, entry, name)));
  }
  std::sort(out.begin(), out.end(), [](const Publication& a, const Publication& b) { return a.id() < b.id(); });
  return out;
}

Result<std::vector<std::string>> inspect_pending_publications(const fs::path& root) {
  std::vector<std::string> ids;
  for (auto& pub : TRY(scan_pending_publications(root))) ids.push_back(pub.id());
  return ids;
}

// The files a publication was writing: a crash during one of those writes may have left the
// write's temporary file beside it.
static std::vector<std::string> written_paths(const Publication& pub) {
  std::vector<std::string> paths;
  for (const Undo& entry : pub.state.undo)
    if (const auto* file = std::get_if<journal::undo::File>(&entry)) paths.push_back(file->path);
  return paths;
}

// The commit point of a publication whose rollback finished a group forward (rollback_to,
// finished_forward): the groups before that one are kept too, so the publication is committed
// as it now stands, and a recovery repeated after a kill finishes it instead of taking it back.
// Bound: its "file_publications" row, which decides; unbound: the Commit record.
static Result<void> commit_recovered_forward(Publication& pub, sqlite3* db) {
  FABLEWICK_PUBLICATION_STEP(pub, "recovery.forward.before_commit");
  if (pub.state.database_bound) {
    if (!db) return fail("project_file_recovery_database_required");
    return sql::execute_with_id(db, "INSERT INTO file_publications(id) VALUES(?)", pub.id());
  }
  pub.state.commit_started = true;
  return pub.sync_journal();
}

// Removes only: the initial stage (its file, whole or cut short), then the folder. A kill
// between the two leaves an empty folder, which the next recovery removes the same way.
static Result<void> remove_unstarted_publication(const fs::path& folder) {
  fs::path initial = folder / std::string(journal::kInitializingFileName);
  if (TRY(lstat_entry(initial))) TRY(file_write::remove_file_checked(initial.string()));
  FABLEWICK_FAILPOINT("recovery.unstarted.after_stage_removed");
  file_write::forget_walked_folders();
  if (::rmdir(folder.c_str()) != 0) return file_write::fail_errno();
  return {};
}

Result<void> recover_publications(const fs::path& root, sqlite3* db) {
  auto pending = TRY(scan_pending_publications(root));
  for (auto& pub : pending) {
    const std::string id = pub.id();
    if (!pub.journal.usable) {
      // A folder without a journal holds at most its initial stage (load_publication checked
      // it): nothing was touched, so it goes without a journal being written first. Writing
      // one would need space, and a full disk would then refuse every later request.
      TRY(remove_unstarted_publication(pub.directory));
      // The folder of a finished publication whose removal was cut after its journal went
      // looks the same; its row, if there is one, goes now (checked first: a full disk must
      // not fail a recovery that had nothing to write).
      if (db && TRY(sql::row_exists(db, id)))
        TRY(sql::execute_with_id(db, "DELETE FROM file_publications WHERE id=?", id));
      continue;
    }
    const std::vector<std::string> written = written_paths(pub);
    const std::vector<std::string> contents = journaled_contents(pub.state.undo);
    bool forward;
    if (pub.state.database_bound) {
      if (!db) return fail("project_file_recovery_database_required");
      if (pub.state.database) {
        const char* file = sqlite3_db_filename(db, "main");
        if (!file || !*file || !utf8::is_valid(file) || !same_path(fs::path(file), root / *pub.state.database))
          return fail(publication_damaged_error());
      }
      forward = TRY(sql::row_exists(db, id));
    } else {
      forward = pub.state.commit_started;
    }
    if (auto prepared = prepare_journal(pub); !prepared)
      return fail(journal::with_publication_details(prepared.error(), id, "journal_prepare_failed"));
    FABLEWICK_PUBLICATION_STEP(pub, "recovery.after_prepare");
    if (!forward) {
      pub.keep_user_changed_files = true;
      auto rolled = pub.rollback_to(pub.opening_savepoint());
      if (!rolled) {
        if (rolled.error().error_code == "project_file_publication_changed" && !pub.state.undo.empty())
          return fail(changed_file_error(id, pub.state.undo.back()));
        return rolled;
      }
      if (pub.finished_forward) {
        TRY(commit_recovered_forward(pub, db));
        forward = true;
      } else {
        TRY(pub.discard());
      }
    }
    if (forward) {
      // Before the finish removes the journal that names their folders.
      for (const std::string& path : written) TRY(file_write::remove_write_leftovers_beside(root, path, contents));
      pub.keep_user_changed_files = true;
      auto outcome = TRY(pub.finish());
      // Paths the finish left in place (or moved back) because they no longer held what was
      // recorded stay as they stand, named in the audit log, and the publication is finished.
      if (outcome.changed && TRY(lstat_entry(pub.directory))) {
        json::Array warnings;
        for (auto& w : outcome.warnings) warnings.emplace_back(w);
        json::Object details;
        details.insert("warnings", json::Value(std::move(warnings)));
        details.insert("publicationId", json::Value(id));
        json::Array paths;
        for (auto& p : outcome.kept_paths) paths.emplace_back(p);
        details.insert("relativePaths", json::Value(std::move(paths)));
        return fail(DataError("project_file_publication_changed", std::nullopt, json::Value(std::move(details))));
      }
    }
    for (const std::string& path : written) TRY(file_write::remove_write_leftovers_beside(root, path, contents));
    auto st = lstat_entry(pub.directory);
    if (!st) return fail(st.error());
    if (!*st) {
      if (db) TRY(sql::execute_with_id(db, "DELETE FROM file_publications WHERE id=?", id));
    } else {
      TRY(file_write::create_private_dirs(pub.directory.string(), false));
    }
  }
  return {};
}

}  // namespace data::publication
