// The forward end of a publication: the database binding (the commit point when bound), the
// Commit record (the commit point otherwise) and `finish`, which carries out the deferred
// deletions. Nothing is deleted unless it still hashes to what was recorded; a mismatch is
// left in place (or moved back) and reported as a warning. Keeps invariants 3, 4, 5 and 7 of
// publication.h: bind_database and commit flush the folders before the commit point, finish
// runs FinishRun (verify_all, then delete_all in runs, then the folder goes), and
// release_database_row deletes the row only once the folder is gone (invariant 8).
#include <sqlite3.h>
#include <unistd.h>

#include <set>

#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/project_files.h"
#include "publication/publication_internal.h"
#include "publication/publication_sql.h"
#include "base/ids.h"

namespace data::publication {

using namespace detail;
using journal::publication_changed_error;
using journal::publication_damaged_error;

namespace {

const char* kDamaged = "project_file_publication_damaged";

bool starts_with_dir(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

bool has_nested_cleanups(const std::vector<Cleanup>& cleanup, std::string_view path) {
  for (auto& c : cleanup)
    if (!std::holds_alternative<journal::cleanup::Directory>(c) && starts_with_dir(journal::cleanup_path(c), path))
      return true;
  return false;
}

// Whether any ancestor of `path` (the path itself first), after skipping `skip`, is in `set`.
bool any_ancestor_in(std::string_view path, size_t skip, const std::set<std::string>& set) {
  std::string current(path);
  size_t index = 0;
  while (!current.empty()) {
    if (index++ >= skip && set.contains(current)) return true;
    auto slash = current.rfind('/');
    if (slash == std::string::npos) break;
    current.resize(slash);
  }
  return false;
}

Result<bool> verify_tree_against_cleanups(const std::map<std::string, std::string>& files,
                                          const std::set<std::string>& dirs, const std::string& rel,
                                          const fs::path& abs) {
  TRY(file_write::create_private_dirs(abs.string(), false));
  auto names = TRY(list_names(abs));
  for (auto& name : names) {
    if (!utf8::is_valid(name)) return fail(publication_damaged_error());
    std::string child_rel = rel + "/" + name;
    fs::path child = abs / name;
    auto st = TRY(lstat_entry(child));
    if (!st) return fail(publication_changed_error());
    if (!S_ISDIR(st->st_mode)) {
      auto digest = TRY(file_write::hash_file_checked(child.string()));
      if (!digest) return fail(publication_changed_error());
      auto it = files.find(child_rel);
      if (it == files.end() || it->second != digest->sha256_hex) return false;
    } else {
      if (!dirs.contains(child_rel)) return false;
      if (!TRY(verify_tree_against_cleanups(files, dirs, child_rel, child))) return false;
    }
  }
  return true;
}

}  // namespace

bool is_deleted_stage_name(std::string_view from, std::string_view candidate) {
  auto split = [](std::string_view p) -> std::pair<std::optional<std::string_view>, std::string_view> {
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return {std::nullopt, p};
    return {p.substr(0, slash), p.substr(slash + 1)};
  };
  auto [from_parent, from_name] = split(from);
  auto [cand_parent, cand_name] = split(candidate);
  if (from_parent.has_value() != cand_parent.has_value()) return false;
  if (from_parent && fs::path(std::string(*from_parent)) != fs::path(std::string(*cand_parent))) return false;
  return utf8::is_valid(cand_name) && project_files::parse_deleted_stage_name(cand_name).has_value();
}

bool rename_matches_cleanup(const Undo& undo, const Cleanup& cleanup) {
  auto* r = std::get_if<journal::undo::Rename>(&undo);
  if (!r || !is_deleted_stage_name(r->from, r->to)) return false;
  if (r->directory) {
    auto* d = std::get_if<journal::cleanup::Directory>(&cleanup);
    return d && d->path == r->to && d->hash == r->hash;
  }
  auto* f = std::get_if<journal::cleanup::File>(&cleanup);
  return f && f->path == r->to && f->hash == r->hash;
}

Result<bool> path_exists(const fs::path& path) { return TRY(lstat_entry(path)).has_value(); }

DataError stage_collision_error(std::string_view id) {
  return journal::with_publication_details(publication_damaged_error(), id, "delete_stage_source_collision");
}

namespace {

// The bound database's name as the journal records it: the file name of the connection's main
// database, which must lie in the project root; none for an in-memory database.
Result<std::optional<std::string>> bound_database_name(sqlite3* db, const fs::path& root) {
  std::optional<std::string> name;
  const char* file = sqlite3_db_filename(db, "main");
  if (file && *file && utf8::is_valid(file)) {
    fs::path db_path(file);
    fs::path parent = db_path.parent_path();
    auto a = parent.begin(), b = root.begin();
    bool same = true;
    for (; a != parent.end() || b != root.end();) {
      if (a != parent.end() && a->empty()) { ++a; continue; }
      if (b != root.end() && b->empty()) { ++b; continue; }
      if (a == parent.end() || b == root.end() || *a != *b) { same = false; break; }
      ++a, ++b;
    }
    std::string last = db_path.filename().string();
    if (!same || !utf8::is_valid(last)) return fail(publication_damaged_error());
    name = last;
  }
  return name;
}

}  // namespace

Result<void> Publication::announce_binding(sqlite3* db) {
  if (journal.commit_journaled || state.commit_started) return fail(publication_damaged_error());
  state.database = TRY(bound_database_name(db, root));
  state.database_bound = true;
  return {};
}

Result<void> Publication::bind_database(sqlite3* db) {
  std::optional<std::string> name = TRY(bound_database_name(db, root));
  // The caller may commit its transaction, and with it this publication, as soon as this returns:
  // every file written so far must be durable under its new name by then.
  flush_written_folders();
  state.database = name;
  state.database_bound = true;
  TRY(sync_journal());
  // The caller's commit of this row is the commit point; its log flush is the save's last
  // required one.
  FABLEWICK_PUBLICATION_STEP(*this, "publication.bind.before_insert");
  row_inserted = true;
  TRY(sql::execute_with_id(db, "INSERT INTO file_publications(id) VALUES(?)", state.id));
  return {};
}

Result<std::vector<std::string>> Publication::commit(Publication&& moved) {
  Publication pub = std::move(moved);
  // The Commit record makes the written files the publication's outcome: their names must be
  // durable before it is.
  pub.flush_written_folders();
  if (!pub.state.database_bound) {
    pub.state.commit_started = true;
    TRY(pub.sync_journal());
  }
  auto outcome = TRY(pub.finish());
  auto out = std::move(outcome.warnings);
  out.insert(out.end(), pub.warnings.begin(), pub.warnings.end());
  return out;
}

Result<std::vector<std::string>> Publication::commit_without_database(Publication&& moved) {
  Publication pub = std::move(moved);
  pub.state.database.reset();
  pub.state.database_bound = false;
  return commit(std::move(pub));
}

Result<std::vector<std::string>> Publication::release_database_row(Publication&& moved, sqlite3* db) {
  std::string id = moved.state.id;
  fs::path folder = moved.directory;
  bool bound = moved.state.database_bound;
  if (bound && planted("publication.plant.delete_row_first")) {
    FABLEWICK_PUBLICATION_ROW_STEP(folder, "publication.release.before_row_delete");
    (void)sql::delete_finished_row(db, id);
  }
  auto warnings = TRY(commit(std::move(moved)));
  if (bound) {
    auto st = lstat_entry(folder);
    if (st && !*st) {
      FABLEWICK_PUBLICATION_ROW_STEP(folder, "publication.release.before_row_delete");
      // No flush of its own: the folder's removal is durable already, and a row that outlives
      // its folder decides nothing.
      auto deleted = sql::delete_finished_row(db, id);
      if (!deleted) warnings.push_back(warning_text(deleted.error()));
    }
  }
  return warnings;
}

namespace {

// One run of `finish`: first every deferred deletion is verified against what was recorded
// (nothing is deleted yet), then the deletions are carried out, each bracketed by its
// CleanupBegin / CleanupApplied records. Whatever no longer matches is left in place (or
// moved back from its stage) and reported; the publication folder then stays for a later look.
class FinishRun {
 public:
  explicit FinishRun(Publication& pub) : pub_(pub), work_(pub.state.cleanup) {
    for (auto& c : work_)
      if (auto* d = std::get_if<journal::cleanup::Directory>(&c)) directory_paths_.insert(d->path);
    for (size_t k = 0; k < pub_.state.undo.size(); ++k)
      if (auto* r = std::get_if<journal::undo::Rename>(&pub_.state.undo[k]); r && is_deleted_stage_name(r->from, r->to))
        stages_[r->to] = k;
  }

  // Pass 1. Fails only on a damaged publication; everything else becomes a warning.
  Result<void> verify_all() {
    for (size_t i = 0; i < work_.size(); ++i) {
      const Cleanup& c = work_[i];
      if (std::holds_alternative<journal::cleanup::EmptyDirectory>(c)) continue;
      const std::string& path = journal::cleanup_path(c);
      if (pub_.journal.cleanups_applied.contains(i)) {
        auto rechecked = recheck_applied(c, path);
        if (!rechecked) {
          if (!pub_.keep_user_changed_files || rechecked.error().error_code == error_codes::kIoFailed) return rechecked;
          warn(rechecked.error());
          kept_.push_back(path);
          out_.kept_paths.push_back(path);
          keep_folder_ = true;
        }
        continue;
      }
      auto verified = verify(c, path);
      if (!verified) {
        // Recovery keeps a moved-aside entry whose name someone took meanwhile where it stands,
        // beside theirs, rather than refusing every later open on it.
        if (verified.error().error_code == kDamaged && !pub_.keep_user_changed_files) return fail(verified.error());
        warn(verified.error());
        kept_.push_back(path);
        out_.kept_paths.push_back(path);
        keep_folder_ = true;
      }
    }
    return {};
  }

  // Pass 2. The files go in runs: a run's CleanupBegin records are written without a flush of
  // their own (a rerun verifies every pending deletion against its hash again, begun or not),
  // the files are removed, each folder they were in is flushed once, and only then are their
  // CleanupApplied records written: an applied record must never outlive a removal lost with
  // the power, or a rerun would take the file for one someone put back. The files of a run are
  // checked one by one and removed together (file_write::PreparedRemoval), each after its
  // begin record and its check. Folders and other entries are carried out one by one, after
  // the run before them is settled.
  void delete_all() {
    for (size_t i = 0; i < work_.size(); ++i) {
      const std::string& path = journal::cleanup_path(work_[i]);
      if (is_kept(path)) continue;
      const bool file = std::holds_alternative<journal::cleanup::File>(work_[i]);
      if (!file) settle_run();
      auto done = file ? remove_in_run(i, work_[i], path) : delete_one(i, work_[i], path);
      if (!done) note_failure(path, done.error());
    }
    settle_run();
  }

  FinishOutcome finish() && {
    // Recovery does not keep a publication for a later look because of paths it left in place:
    // that look would find them the same, and refuse the project every time. Those paths stay
    // as they stand, named in the audit log, and the publication is finished; only a step that
    // could not reach the disk leaves the folder for the next open.
    const bool finish_anyway = pub_.keep_user_changed_files && !io_failed_;
    if (finish_anyway) {
      // Named before the journal that names them goes.
      for (const std::string& kept : out_.kept_paths)
        if (auto audited = audit_kept_path(pub_, kept, kPublicationChangedCode); !audited) {
          warn(audited.error());
          return std::move(out_);
        }
    }
    if (!keep_folder_ || finish_anyway) {
      auto discarded = pub_.discard();
      if (!discarded) warn(discarded.error());
    } else if (unflushed_records_) {
      // The folder stays for a later look: its last records are made durable like any other.
      if (auto synced = pub_.sync_journal_records(); !synced) warn(synced.error());
    }
    return std::move(out_);
  }

 private:
  void warn(const DataError& e) {
    out_.warnings.push_back(warning_text(e));
    if (e.error_code != error_codes::kIoFailed) out_.changed = true;
    else io_failed_ = true;
  }

  // The move-aside stage of a deletion, when the undo list holds one that matches it.
  const journal::undo::Rename* matching_stage(const Cleanup& c) const {
    auto it = stages_.find(journal::cleanup_path(c));
    if (it == stages_.end() || !rename_matches_cleanup(pub_.state.undo[it->second], c)) return nullptr;
    return &std::get<journal::undo::Rename>(pub_.state.undo[it->second]);
  }

  bool is_kept(const std::string& path) const {
    for (auto& k : kept_)
      if (path == k || starts_with_dir(path, k)) return true;
    return false;
  }

  // Whether the folder at `where` still holds what the deletion recorded: with deletions
  // nested inside it, the pending ones are checked one by one; else the tree hash.
  Result<bool> tree_matches(const std::string& path, const fs::path& where, const std::string& hash) const {
    if (!has_nested_cleanups(work_, path)) return TRY(file_write::hash_path_tree(where.string())) == hash;
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    for (size_t k = 0; k < work_.size(); ++k) {
      if (pub_.journal.cleanups_applied.contains(k)) continue;
      if (auto* f = std::get_if<journal::cleanup::File>(&work_[k])) files[f->path] = f->hash;
      if (auto* e = std::get_if<journal::cleanup::EmptyDirectory>(&work_[k])) dirs.insert(e->path);
    }
    return verify_tree_against_cleanups(files, dirs, path, where);
  }

  // A deletion recorded as applied whose path exists again: someone put something there.
  Result<void> recheck_applied(const Cleanup& c, const std::string& path) {
    fs::path abs = TRY(resolve_journal_path(pub_.root, path));
    if (!TRY(lstat_entry(abs))) return {};
    bool moved_back = false;
    if (auto* r = matching_stage(c)) {
      TRY(pub_.apply_journal_entry(*r));
      moved_back = true;
      out_.kept_paths.push_back(r->from);
    } else {
      out_.kept_paths.push_back(path);
    }
    warn(publication_changed_error());
    kept_.push_back(path);
    if (!moved_back && !any_ancestor_in(path, 1, directory_paths_)) keep_folder_ = true;
    return {};
  }

  Result<void> move_back(const journal::undo::Rename& stage, const std::string& path) {
    TRY(pub_.apply_journal_entry(stage));
    warn(publication_changed_error());
    kept_.push_back(path);
    out_.kept_paths.push_back(stage.from);
    return {};
  }

  Result<void> verify(const Cleanup& c, const std::string& path) {
    const bool is_dir = std::holds_alternative<journal::cleanup::Directory>(c);
    const std::string& hash =
        is_dir ? std::get<journal::cleanup::Directory>(c).hash : std::get<journal::cleanup::File>(c).hash;
    if (auto* r = matching_stage(c)) return verify_staged(*r, path, is_dir, hash);
    if (!is_dir) return {};
    fs::path abs = TRY(resolve_journal_path(pub_.root, path));
    if (!TRY(lstat_entry(abs))) return {};
    TRY(file_write::create_private_dirs(abs.string(), false));
    if (!TRY(tree_matches(path, abs, hash))) return fail(publication_changed_error());
    return {};
  }

  // A deletion whose target was moved aside first: the stage must still hold what was
  // recorded, else it goes back where it came from.
  Result<void> verify_staged(const journal::undo::Rename& r, const std::string& path, bool is_dir,
                             const std::string& hash) {
    fs::path stage = TRY(resolve_journal_path(pub_.root, r.to));
    fs::path from = TRY(resolve_journal_path(pub_.root, r.from));
    bool stage_there = TRY(path_exists(stage));
    bool from_there = TRY(path_exists(from));
    if (!stage_there) return {};
    if (from_there) return fail(stage_collision_error(pub_.state.id));
    if (is_dir) {
      if (has_nested_cleanups(work_, path)) {
        if (!TRY(tree_matches(path, stage, hash))) return move_back(r, path);
      } else if (TRY(file_write::hash_path_tree(stage.string())) != hash) {
        return fail(publication_changed_error());
      }
      return {};
    }
    auto digest = TRY(pub_.checked_file_hash(stage));
    if (!digest) return fail(publication_changed_error());
    if (*digest != hash) return move_back(r, path);
    return {};
  }

  Result<void> record_begin(size_t i, bool flush = true) {
    if (pub_.journal.cleanups_begun.contains(i)) return {};
    uint64_t reserve = TRY(journal::encoded_record_size(journal::record::CleanupApplied{i}));
    uint64_t cost = TRY(journal::encoded_record_size(journal::record::CleanupBegin{i}));
    TRY(journal::append_encoded(pub_.journal, pub_.journal_path(), journal::record::CleanupBegin{i}, pub_.state,
                                reserve, flush));
    pub_.journal.cleanups_begun.insert(i);
    pub_.journal.cleanup_reserve = pub_.journal.cleanup_reserve >= cost ? pub_.journal.cleanup_reserve - cost : 0;
    return {};
  }

  Result<void> remove_target(const Cleanup& c, const std::string& path, const fs::path& abs) {
    if (auto* f = std::get_if<journal::cleanup::File>(&c)) {
      auto digest = TRY(pub_.checked_file_hash(abs));
      if (digest) {
        if (*digest != f->hash) return fail(publication_changed_error());
        TRY(file_write::remove_file_durable(abs.string()));
      }
    } else if (auto* d = std::get_if<journal::cleanup::Directory>(&c)) {
      if (TRY(lstat_entry(abs))) {
        TRY(file_write::create_private_dirs(abs.string(), false));
        if (!has_nested_cleanups(work_, path) && TRY(file_write::hash_path_tree(abs.string())) != d->hash)
          return fail(publication_changed_error());
        TRY(remove_empty_dir(abs));
      }
    } else {
      auto st = TRY(lstat_entry(abs));
      if (st && S_ISDIR(st->st_mode)) {
        if (TRY(list_names(abs)).empty()) TRY(remove_empty_dir(abs));
        else if (any_ancestor_in(path, 1, directory_paths_)) return fail(publication_changed_error());
      }
    }
    return {};
  }

  void note_failure(const std::string& path, const DataError& e) {
    if (e.error_code != error_codes::kIoFailed) out_.kept_paths.push_back(path);
    warn(e);
    keep_folder_ = true;
  }

  // A file deletion of the current run: begun and removed, its folder flush and applied record
  // left to settle_run.
  Result<void> remove_in_run(size_t i, const Cleanup& c, const std::string& path) {
    fs::path abs = TRY(resolve_journal_path(pub_.root, path));
    if (pub_.journal.cleanups_applied.contains(i)) {
      if (TRY(path_exists(abs))) return fail(publication_changed_error());
      return {};
    }
    TRY(record_begin(i, false));
    unflushed_records_ = true;
    FABLEWICK_PUBLICATION_STEP(pub_, "publication.finish.after_cleanup_begin");
    const auto& f = std::get<journal::cleanup::File>(c);
    auto digest = TRY(pub_.checked_file_hash(abs));
    if (digest) {
      if (*digest != f.hash) return fail(publication_changed_error());
      file_write::PreparedRemoval removal = TRY(file_write::prepare_removal(abs.string()));
      std::string folder = abs.parent_path().string();
      if (std::find(run_folders_.begin(), run_folders_.end(), folder) == run_folders_.end())
        run_folders_.push_back(std::move(folder));
      removals_.push_back(std::move(removal));
      run_.push_back({i, path, removals_.size() - 1});
      // Each prepared removal holds its folder open: a long run is removed in parts.
      if (removals_.size() >= kRemovalRun) remove_prepared();
      return {};
    }
    run_.push_back({i, path, std::nullopt});
    return {};
  }

  // The prepared removals of the run, carried out together; an entry whose removal failed is
  // reported and leaves the run (no applied record).
  void remove_prepared() {
    std::vector<std::optional<DataError>> failures = file_write::PreparedRemoval::remove_all(removals_);
    removals_.clear();
    std::vector<RunEntry> kept;
    for (RunEntry& entry : run_) {
      if (entry.removal && !entry.removal_done) {
        if (auto& failure = failures[*entry.removal]; failure) {
          note_failure(entry.path, *failure);
          continue;
        }
        entry.removal_done = true;
      }
      kept.push_back(std::move(entry));
    }
    run_ = std::move(kept);
  }

  void settle_run() {
    remove_prepared();
    // Flush: each folder the run removed files from, before any of their applied records.
    file_write::sync_directories(run_folders_);
    run_folders_.clear();
    for (auto& [i, path, removal, removal_done] : run_) {
      auto applied = [&]() -> Result<void> {
        fs::path again = TRY(resolve_journal_path(pub_.root, path));
        if (TRY(path_exists(again))) return {};
        TRY(journal::append_cleanup_applied(pub_.journal, pub_.journal_path(), i, pub_.state, false));
        FABLEWICK_PUBLICATION_STEP(pub_, "publication.finish.after_cleanup_applied");
        return {};
      }();
      if (!applied) note_failure(path, applied.error());
    }
    run_.clear();
  }

  Result<void> delete_one(size_t i, const Cleanup& c, const std::string& path) {
    fs::path abs = TRY(resolve_journal_path(pub_.root, path));
    if (pub_.journal.cleanups_applied.contains(i)) {
      if (TRY(path_exists(abs))) return fail(publication_changed_error());
      return {};
    }
    TRY(record_begin(i));
    FABLEWICK_PUBLICATION_STEP(pub_, "publication.finish.after_cleanup_begin");
    TRY(remove_target(c, path, abs));
    fs::path again = TRY(resolve_journal_path(pub_.root, path));
    if (!TRY(path_exists(again))) {
      TRY(journal::append_cleanup_applied(pub_.journal, pub_.journal_path(), i, pub_.state));
      FABLEWICK_PUBLICATION_STEP(pub_, "publication.finish.after_cleanup_applied");
    }
    return {};
  }

  Publication& pub_;
  const std::vector<Cleanup> work_;
  std::set<std::string> directory_paths_;  // folders the publication deletes whole
  std::map<std::string, size_t> stages_;   // moved-aside path -> undo index
  std::vector<std::string> kept_;          // paths left in place or moved back
  bool keep_folder_ = false;
  bool io_failed_ = false;
  bool unflushed_records_ = false;
  // Prepared removals held at once at most (each holds a folder descriptor).
  static constexpr size_t kRemovalRun = 128;
  struct RunEntry {
    size_t index = 0;
    std::string path;
    std::optional<size_t> removal;  // its place in removals_, for a file still to remove
    bool removal_done = false;
  };
  std::vector<RunEntry> run_;                          // begun in the current run, not yet applied
  std::vector<file_write::PreparedRemoval> removals_;  // the run's files still to remove
  std::vector<std::string> run_folders_;               // their folders, to flush once each
  FinishOutcome out_;
};

}  // namespace

Result<FinishOutcome> Publication::finish() {
  if (!journal_started && state.undo.empty() && state.cleanup.empty()) {
    // Nothing was journalled: an empty folder made for the journal goes (recovery would remove it).
    file_write::forget_walked_folders();
    if (journal_folder_made) (void)::rmdir(directory.c_str());
    return FinishOutcome{};
  }
  auto walks = hold_directory();
  // The deletions lie in a few folders: each is walked to once.
  file_write::WalkedFolderScope walked;
  flush_written_folders();
  TRY(sync_journal());
  TRY(journal::append_commit(journal, journal_path(), state));
  FABLEWICK_PUBLICATION_STEP(*this, "publication.finish.after_commit_record");
  FinishRun run(*this);
  TRY(run.verify_all());
  run.delete_all();
  return std::move(run).finish();
}

}  // namespace data::publication
