// Batches: many staged changes journalled by one Intent record and one flush. The order is
// the single-change order, taken a group at a time: every entry of the group is journalled
// and flushed, then every backup is written and flushed, and only then is the project
// touched. Nothing rests on a change's folder entry being durable before the commit point
// (rollback tells a lost change from a done one by the journalled hashes), so the folders are
// flushed once each, before the binding or the Commit record (invariants 1 and 4 of
// publication.h, kept for a whole group).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/failpoint.h"
#include "base/ids.h"
#include "base/project_files.h"
#include "base/shared_read_mode.h"
#include "file_write/hash.h"
#include "publication/publication_internal.h"

namespace data::publication {

using namespace detail;
using journal::publication_changed_error;
using journal::publication_damaged_error;

void PublicationBatch::move_aside(const fs::path& path, const std::string& expected, bool directory) {
  fs::path to = path.has_parent_path() ? path.parent_path() / project_files::deleted_stage_name(new_uuid_v4()) : fs::path();
  rename_path(path, to, directory, expected);
}

namespace {

// The same file with the same bytes as far as a rename can tell: a rename sets a new change
// time, so that is left out here.
bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Untouched since `then` was taken: no write leaves the change time as it was.
bool unchanged_since(const struct stat& now, const struct stat& then) {
  return same_status(now, then) && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// A lone regular file: a second link could be written through another name.
bool lone_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

}  // namespace

void Publication::witness_file(const fs::path& path, const struct stat& status, std::string sha256_hex) {
  witnessed.insert_or_assign(path.string(), Witness{status, std::move(sha256_hex)});
}

std::optional<std::string> Publication::witnessed_hash(const fs::path& path) {
  auto it = witnessed.find(path.string());
  if (it == witnessed.end()) return std::nullopt;
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && lone_regular_file(now) && unchanged_since(now, it->second.status))
    return it->second.sha256_hex;
  witnessed.erase(it);
  return std::nullopt;
}

Result<std::optional<std::string>> Publication::checked_file_hash(const fs::path& path) {
  if (auto known = witnessed_hash(path)) return std::optional<std::string>(std::move(*known));
  auto digest = TRY(file_write::hash_file_checked(path.string()));
  if (!digest) return std::optional<std::string>();
  witness_file(path, digest->status, digest->sha256_hex);
  return std::optional<std::string>(std::move(digest->sha256_hex));
}

void Publication::carry_witness(const fs::path& from, const fs::path& to) {
  auto it = witnessed.find(from.string());
  if (it == witnessed.end()) return;
  Witness known = std::move(it->second);
  witnessed.erase(it);
  struct stat now {};
  if (::lstat(to.c_str(), &now) != 0 || !lone_regular_file(now) || !same_status(now, known.status))
    return;
  witness_file(to, now, std::move(known.sha256_hex));
}

void Publication::note_unflushed_folder(const fs::path& folder) {
  std::string text = folder.string();
  if (std::find(unflushed_folders.begin(), unflushed_folders.end(), text) == unflushed_folders.end())
    unflushed_folders.push_back(std::move(text));
}

namespace {

// Writes prepared together at most: each holds two descriptors until its rename.
constexpr size_t kWriteRun = 128;

// A change checked and ready: its undo entry's old bytes (for the backup) and what to do.
struct Planned {
  std::optional<file_write::FileBytes> old;
  std::optional<std::string> before;  // the file's hash before the change (Write, Delete)
  std::optional<std::string> backup;  // the backup's name
  std::optional<struct stat> status;  // Overwrite: the status the file showed when its hash was taken
};

}  // namespace

Result<void> Publication::apply(PublicationBatch&& moved) {
  PublicationBatch batch = std::move(moved);
  if (batch.empty()) return {};
  auto walks = hold_directory();
  // The batch's files lie in a few folders: each is walked to once.
  file_write::WalkedFolderScope walked;
  if (shared_read_mode()) return fail(file_write::kSharedReadWriteRefused);
  // Paths the batch has changed so far, as the project will show them once the earlier
  // changes are made: nullopt for gone, else the content hash (the tree hash of a folder).
  std::map<std::string, std::optional<std::string>> later;
  auto known = [&](const std::string& rel) -> const std::optional<std::string>* {
    auto it = later.find(rel);
    return it == later.end() ? nullptr : &it->second;
  };
  auto current_hash = [&](const std::string& rel, const fs::path& abs, bool directory) -> Result<std::optional<std::string>> {
    if (auto* k = known(rel)) return *k;
    if (directory) {
      if (!TRY(lstat_entry(abs))) return std::optional<std::string>();
      return std::optional<std::string>(TRY(file_write::hash_path_tree(abs.string())));
    }
    return checked_file_hash(abs);
  };

  for (const BatchChange& c : batch.changes) settle_before_changing(c.path);

  // Pass 1: check every change against the project (and the batch's earlier changes) and
  // gather the entries. Nothing is journalled or touched yet.
  std::vector<Planned> planned(batch.size());
  std::vector<Undo> undo;
  std::vector<Cleanup> cleanup;
  for (size_t i = 0; i < batch.size(); ++i) {
    BatchChange& c = batch.changes[i];
    Planned& p = planned[i];
    std::string rel = TRY(resolve_path(c.path));
    if (c.kind == BatchChange::Kind::Rename) {
      std::string to_rel = TRY(resolve_path(c.to));
      auto hash = TRY(current_hash(rel, c.path, c.directory));
      if (!hash) return fail(publication_changed_error());
      if (c.expected && *c.expected != *hash) return fail(publication_changed_error());
      if (auto* k = known(to_rel); k ? k->has_value() : TRY(lstat_entry(c.to)).has_value())
        return fail(file_write::kFileExists);
      if (c.expected) {
        if (c.directory) {
          if (known(rel)) return fail(publication_damaged_error());
          auto list = TRY(collect_tree_cleanup(c.path, to_rel, *hash));
          cleanup.insert(cleanup.end(), list.begin(), list.end());
        } else {
          cleanup.push_back(journal::cleanup::File{to_rel, *hash});
        }
      }
      undo.push_back(journal::undo::Rename{rel, to_rel, *hash, c.directory});
      later[rel] = std::nullopt;
      later[to_rel] = *hash;
      continue;
    }
    if (c.kind == BatchChange::Kind::Overwrite) {
      // Written in place over what is there now: never over a file the batch changes first.
      if (known(rel)) return fail(publication_damaged_error());
      auto range = batch.overwritten.find(i);
      if (range == batch.overwritten.end() || range->second.old_bytes.size() != c.bytes.size() || c.bytes.empty())
        return fail(publication_damaged_error());
      auto hash = TRY(checked_file_hash(c.path));
      if (!hash) return fail(file_write::kFileMissing);
      if (!c.expected || *hash != *c.expected) return fail(file_write::kSourceChanged);
      // The status the hash stands for: the write refuses a file that shows another one since.
      p.status = witnessed.at(c.path.string()).status;
      auto given = batch.known_after.find(i);
      if (given == batch.known_after.end()) return fail(publication_damaged_error());
      undo.push_back(journal::undo::Overwrite{rel, range->second.offset, range->second.old_bytes, c.bytes, *hash,
                                              given->second});
      later[rel] = given->second;
      continue;
    }
    journal::undo::File entry;
    entry.path = rel;
    if (auto* k = known(rel)) {
      // A file this batch put in place has no bytes on disk to back up yet.
      if (k->has_value()) return fail(publication_damaged_error());
    } else if (c.read_before) {
      p.old = std::move(c.read_before);
      c.read_before.reset();
    } else {
      p.old = TRY(file_write::read_file_limited(c.path.string(), std::nullopt));
    }
    if (p.old) {
      auto given = c.expected ? batch.known_before.find(i) : batch.known_before.end();
      const bool as_known = given != batch.known_before.end() && given->second == p.old->bytes;
      p.before = as_known ? *c.expected : file_write::content_sha256_hex(p.old->bytes);
      p.backup = new_uuid_v4() + ".bin";
      entry.before = p.before;
      entry.backup = p.backup;
    }
    if (c.kind == BatchChange::Kind::Write) {
      if (c.create_only && p.old) return fail(file_write::kFileExists);
      if (c.expected && p.before != c.expected) return fail(file_write::kSourceChanged);
      auto given = batch.known_after.find(i);
      std::string after =
          given != batch.known_after.end() ? std::move(given->second) : file_write::content_sha256_hex(c.bytes);
      entry.after = after;
      later[rel] = std::move(after);
    } else {
      if (!p.old) return fail(file_write::kFileMissing);
      if (c.expected && p.before != c.expected) return fail(file_write::kSourceChanged);
      later[rel] = std::nullopt;
    }
    undo.push_back(std::move(entry));
  }

  // Pass 2: one Intent record for all of them. A failed append journals none of them.
  const size_t undo_start = state.undo.size(), cleanup_start = state.cleanup.size();
  state.undo.insert(state.undo.end(), std::make_move_iterator(undo.begin()), std::make_move_iterator(undo.end()));
  state.cleanup.insert(state.cleanup.end(), std::make_move_iterator(cleanup.begin()),
                       std::make_move_iterator(cleanup.end()));
  if (auto synced = sync_journal(); !synced) {
    if (journal.journaled_undo <= undo_start) state.undo.resize(undo_start);
    if (journal.journaled_cleanup <= cleanup_start) state.cleanup.resize(cleanup_start);
    return synced;
  }

  // Pass 3: the backups, each flushed, and their names with one flush of the folder. All are
  // written first and flushed after, so that their flushes overlap on the device.
  std::vector<file_write::UniqueFd> backup_fds;
  for (size_t i = 0; i < batch.size(); ++i) {
    Planned& p = planned[i];
    if (!p.old || !p.backup) continue;
    FABLEWICK_PUBLICATION_STEP(*this, "publication.backup.before_write");
    fs::path backup = directory / *p.backup;
    int fd = ::open(backup.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return file_write::fail_errno();
    file_write::UniqueFd owned(fd);
    TRY(file_write::write_all(fd, p.old->bytes));
    if (::fchmod(fd, p.old->status.st_mode & 07777) != 0) return file_write::fail_errno();
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    backup_fds.push_back(std::move(owned));
  }
  // Flush: the old bytes, before the files they stand for are replaced or removed. The
  // flushes wait together, so that the file system commits them in a few goes.
  {
    std::vector<int> fds;
    fds.reserve(backup_fds.size());
    for (const file_write::UniqueFd& fd : backup_fds) fds.push_back(fd.get());
    TRY(file_write::full_flush_all(fds));
  }
  // Flush: the backups' names, or a rollback after a crash would find entries but no copies.
  if (!backup_fds.empty()) {
    backup_fds.clear();
    file_write::sync_directory(directory.string());
    FABLEWICK_PUBLICATION_STEP(*this, "publication.backup.after_flush");
  }

  // Pass 4: the changes, in order. A change that fails stops the batch; the entries of the
  // ones not made are undone as never begun. A run of writes is prepared whole (temporary
  // files filled, writeback started), flushed, then renamed into place in order: each file's
  // bytes are still durable before its name, and nothing here is durable before the commit
  // point needs it. The run's flushes are issued together (PreparedWrite::flush_all): one after
  // another, each would wait for a commit of the file system's journal of its own.
#ifdef FABLEWICK_FAILPOINTS
  group_in_progress = true;
#endif
  for (size_t i = 0; i < batch.size();) {
    if (batch.changes[i].kind == BatchChange::Kind::Write) {
      size_t end = i;
      while (end < batch.size() && end - i < kWriteRun && batch.changes[end].kind == BatchChange::Kind::Write) ++end;
      std::vector<file_write::PreparedWrite> run;
      for (size_t j = i; j < end; ++j) {
        BatchChange& c = batch.changes[j];
        Planned& p = planned[j];
        if (shared_read_mode()) return fail(file_write::kSharedReadWriteRefused);
        FABLEWICK_PUBLICATION_CHANGE(*this, undo_start + j + 1, "publication.change.before");
        file_write::WriteOptions options{.create_only = !p.before, .expected_hash = p.before, .mode = {}};
        options.sync_parent = false;
        options.modified = c.modified;
        options.expected_hash_checked = true;  // pass 1 read the file and hashed what it found
        note_unflushed_folder(c.path.parent_path());
        unflushed_paths.insert(c.path.string());
        if (auto given = batch.prepared_writes.find(j); given != batch.prepared_writes.end() && given->second) {
          run.push_back(std::move(*given->second));
          given->second.reset();
          continue;
        }
        run.push_back(TRY(file_write::prepare_write(c.path.string(), c.bytes, options)));
      }
      TRY(file_write::PreparedWrite::flush_all(run));
      for (file_write::PreparedWrite& write : run) {
        TRY(write.commit());
        FABLEWICK_PUBLICATION_STEP(*this, "publication.change.after");
      }
      i = end;
      continue;
    }
    if (batch.changes[i].kind == BatchChange::Kind::Overwrite) {
      // A run of overwrites: each written in place, then all flushed together. The file's
      // flush is its bytes' only way to stable storage before the commit point (invariant 4):
      // it keeps its name and inode, so no folder waits.
      size_t end = i;
      while (end < batch.size() && batch.changes[end].kind == BatchChange::Kind::Overwrite) ++end;
      std::vector<file_write::UniqueFd> written;
      for (size_t j = i; j < end; ++j) {
        BatchChange& c = batch.changes[j];
        if (shared_read_mode()) return fail(file_write::kSharedReadWriteRefused);
        FABLEWICK_PUBLICATION_CHANGE(*this, undo_start + j + 1, "publication.change.before");
        witnessed.erase(c.path.string());
        const uint64_t offset = batch.overwritten.at(j).offset;
        written.push_back(TRY(file_write::overwrite_in_place(c.path.string(), offset, c.bytes, *planned[j].status)));
#ifdef FABLEWICK_FAILPOINTS
        ++overwrites_unflushed;
#endif
        FABLEWICK_PUBLICATION_STEP(*this, "publication.overwrite.after_write");
      }
      if (!planted("publication.plant.skip_overwrite_flush")) {
        std::vector<int> fds;
        fds.reserve(written.size());
        for (const file_write::UniqueFd& fd : written) fds.push_back(fd.get());
        TRY(file_write::data_flush_all(fds));
#ifdef FABLEWICK_FAILPOINTS
        overwrites_unflushed = 0;
#endif
      }
      // Their new hashes are known: a later check of these files takes them while they show the
      // status they have now.
      for (size_t j = i; j < end; ++j) {
        struct stat now {};
        if (::fstat(written[j - i].get(), &now) == 0)
          witness_file(batch.changes[j].path, now, std::get<journal::undo::Overwrite>(state.undo[undo_start + j]).after);
        FABLEWICK_PUBLICATION_STEP(*this, "publication.change.after");
      }
      i = end;
      continue;
    }
    BatchChange& c = batch.changes[i];
    Planned& p = planned[i];
    ++i;  // the change's entry is undo_start + i, counted from 1
    if (shared_read_mode()) return fail(file_write::kSharedReadWriteRefused);
    FABLEWICK_PUBLICATION_CHANGE(*this, undo_start + i, "publication.change.before");
    switch (c.kind) {
      case BatchChange::Kind::Write:
      case BatchChange::Kind::Overwrite:
        break;
      case BatchChange::Kind::Delete:
        TRY(file_write::verify_file_hash(c.path.string(), *p.before));
        note_unflushed_folder(c.path.parent_path());
        TRY(file_write::remove_file_checked(c.path.string()));
        break;
      case BatchChange::Kind::Rename:
        note_unflushed_folder(c.path.parent_path());
        note_unflushed_folder(c.to.parent_path());
        unflushed_paths.insert(c.to.string());
        TRY(file_write::rename_no_replace(c.path.string(), c.to.string(), c.directory));
        if (!c.directory) carry_witness(c.path, c.to);
        break;
    }
    FABLEWICK_PUBLICATION_STEP(*this, "publication.change.after");
  }
  // Once the binding row is inserted the caller's transaction may commit at any moment.
  if (row_inserted || state.commit_started) flush_written_folders();
#ifdef FABLEWICK_FAILPOINTS
  group_in_progress = false;
#endif
  return {};
}

}  // namespace data::publication
