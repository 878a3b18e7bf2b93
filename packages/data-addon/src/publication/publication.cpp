// The publication object, its journal synchronisation, and the staged file, directory and
// rename changes. Order is the whole point: an entry is appended and flushed to the journal
// before the project is touched, and the old bytes are backed up before they are replaced.
// Keeps invariants 1, 2 and 4 of publication.h: make_journal_folder and start_journal start
// the journal, sync_journal appends what is staged, journal_prior_state writes the backup,
// write_staged defers the folder flush that flush_written_folders makes before the commit.
#include "publication/publication.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/failpoint.h"
#include "base/project_files.h"
#include "file_write/hash.h"
#include "publication/publication_internal.h"
#include "base/ids.h"
#include "base/shared_read_mode.h"

namespace data::publication {

using journal::publication_changed_error;
using journal::publication_damaged_error;

namespace detail {

Result<std::optional<struct stat>> lstat_entry(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return file_write::fail_errno();
}

std::string warning_text(const DataError& e) {
  return e.message ? e.error_code + ":" + *e.message : e.error_code;
}

Result<std::vector<std::string>> list_names(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return file_write::fail_errno();
  file_write::UniqueFd owned(fd);
  auto names = TRY(file_write::list_directory(fd));
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> remove_empty_dir(const fs::path& dir) {
  file_write::forget_walked_folders();
  if (::rmdir(dir.c_str()) != 0) return file_write::fail_errno();
  file_write::sync_directory(dir.parent_path().string());
  return {};
}

}  // namespace detail

using namespace detail;

namespace {

bool add_overflows(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b; }

bool refused_rel(std::string_view rel) {
  return rel.empty() || rel == kPublicationsFolder ||
         (rel.starts_with(kPublicationsFolder) && rel.size() > kPublicationsFolder.size() &&
          rel[kPublicationsFolder.size()] == '/');
}

std::unexpected<DataError> refuse_shared_read() { return fail(file_write::kSharedReadWriteRefused); }

}  // namespace

Result<fs::path> resolve_journal_path(const fs::path& root, std::string_view rel) {
  if (refused_rel(rel)) return fail(publication_damaged_error());
  return TRY(resolve_project_relative_path(root.string(), rel, true));
}

Result<fs::path> publication_relative_path(const fs::path& root, std::string_view rel) {
  return resolve_journal_path(root, rel);
}

Result<fs::path> backup_file_path(const fs::path& folder, std::string_view name) {
  if (name.size() < 4 || !name.ends_with(".bin") || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return fail(publication_damaged_error());
  return folder / std::string(name);
}

Result<fs::path> stage_path(const fs::path& folder, std::string_view name) {
  if (!journal::is_stage_name(name)) return fail(publication_damaged_error());
  TRY(file_write::create_private_dirs(folder.string(), false));
  return folder / std::string(name);
}

Result<Publication> Publication::open(const fs::path& root) {
  TRY(file_write::create_private_dirs(root.string(), false));
  Publication pub;
  std::string id = new_uuid_v4();
  fs::path folder = TRY(resolve_project_relative_path(root.string(), kPublicationsFolder, true));
  pub.root = root;
  pub.directory = folder / id;
  auto [state, handle] = journal::new_handle(id);
  pub.state = std::move(state);
  pub.journal = std::move(handle);
  return pub;
}

Result<std::string> Publication::resolve_path(const fs::path& path) const {
  fs::path resolved = TRY(file_write::resolve_path_under_root(root.string(), path.string()));
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == resolved.end() || *p != *r) return fail(publication_damaged_error());
  }
  std::string rel;
  for (; p != resolved.end(); ++p) {
    if (p->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += p->string();
  }
  if (!utf8::is_valid(rel)) return fail(publication_damaged_error());
  for (auto& c : rel)
    if (c == '\\') c = '/';
  if (refused_rel(rel)) return fail(publication_damaged_error());
  return rel;
}

Result<void> Publication::ensure_journal() { return start_journal({}); }

Result<void> Publication::make_journal_folder() {
  if (journal_started || journal_folder_made) return {};
  if (shared_read_mode()) return refuse_shared_read();
  if (!directory.has_parent_path()) return fail(publication_damaged_error());
  fs::path parent = directory.parent_path();
  // Folders created here must survive a crash together with their entries in the folders above:
  // a journal whose folder entry was never flushed is a publication recovery cannot find.
  std::vector<fs::path> missing;
  for (fs::path p = parent; p != root && p.has_parent_path() && p != p.parent_path(); p = p.parent_path()) {
    if (TRY(lstat_entry(p))) break;
    missing.push_back(p);
  }
  file_write::UniqueFd parent_dir = TRY(file_write::open_private_dirs(parent.string(), true));
  for (auto& created : missing) file_write::sync_directory(created.parent_path().string());
  const std::string name = directory.filename().string();
  if (::mkdirat(parent_dir.get(), name.c_str(), 0777) != 0) return file_write::fail_errno();
  // Flush: the publication folder's name, or recovery could not find the journal below it.
  file_write::sync_directory(parent.string());
  FABLEWICK_PUBLICATION_STEP(*this, "publication.ensure_journal.after_mkdir");
  // Made here in a folder checked down from the root, then held for every file the publication
  // keeps in it.
  file_write::UniqueFd made(
      ::openat(parent_dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made) held_directory = std::make_shared<file_write::UniqueFd>(std::move(made));
  journal_folder_made = true;
  return {};
}

Result<void> Publication::start_journal(std::string_view first_frame) {
  if (journal_started) return {};
  TRY(make_journal_folder());
  auto walks = hold_directory();
  journal::PersistedState initial;
  initial.id = state.id;
  journal = TRY(journal::initialize(journal_path(), initial, first_frame));
  journal_started = true;
  return {};
}

Result<void> Publication::sync_journal() {
  auto walks = hold_directory();
  if (!journal_started) {
    if (state.undo.empty() && state.cleanup.empty() && !state.database_bound) return {};
    // With entries to journal, the journal starts below holding their Intent record.
    if (state.undo.empty() && state.cleanup.empty()) TRY(ensure_journal());
  }
  auto path = journal_path();
  auto& h = journal;
  auto body = [&]() -> Result<void> {
    if (state.undo.size() < h.journaled_undo || state.cleanup.size() < h.journaled_cleanup || h.undo_in_progress)
      return fail(publication_damaged_error());
    if (state.undo.size() > h.journaled_undo || state.cleanup.size() > h.journaled_cleanup) {
      if (h.commit_journaled) return fail(publication_damaged_error());
      uint64_t undo_reserve = h.undo_reserve;
      for (uint64_t n = h.journaled_undo + 1; n <= state.undo.size(); ++n) {
        uint64_t a = TRY(journal::encoded_record_size(journal::record::UndoBegin{n}));
        uint64_t b = TRY(journal::encoded_record_size(journal::record::UndoApplied{n - 1}));
        if (add_overflows(undo_reserve, a) || add_overflows(undo_reserve + a, b)) return fail(publication_damaged_error());
        undo_reserve += a + b;
      }
      uint64_t cleanup_reserve = h.cleanup_reserve;
      for (uint64_t i = h.journaled_cleanup; i < state.cleanup.size(); ++i) {
        uint64_t a = TRY(journal::encoded_record_size(journal::record::CleanupBegin{i}));
        uint64_t b = TRY(journal::encoded_record_size(journal::record::CleanupApplied{i}));
        if (add_overflows(cleanup_reserve, a) || add_overflows(cleanup_reserve + a, b))
          return fail(publication_damaged_error());
        cleanup_reserve += a + b;
      }
      uint64_t total = TRY(journal::closing_reserve(undo_reserve, cleanup_reserve, state.cleanup.size()));
      std::string text = "{\"kind\":\"Intent\",\"undo\":";
      text += journal::undo_entries_to_json(state.undo.data() + h.journaled_undo, state.undo.size() - h.journaled_undo);
      text += ",\"cleanup\":";
      text += journal::cleanup_entries_to_json(state.cleanup.data() + h.journaled_cleanup,
                                               state.cleanup.size() - h.journaled_cleanup);
      text += '}';
      // A binding journalled by this same call follows at once and its flush carries this
      // record along: nothing is touched between the two appends.
      const bool binding_follows =
          state.database != h.journaled_database || state.database_bound != h.journaled_database_bound;
      const bool flush_intent = !binding_follows && !planted("publication.plant.skip_journal_flush");
      if (!journal_started) {
        // The first Intent is written with the journal's start, one file flushed once before it
        // gets its name: the same bytes as the start followed by the append, one flush fewer.
        // Nothing in the project is touched before the journal's name is flushed, so a crash
        // before that leaves a folder recovery removes whole. An Intent that would take the
        // journal near its limit starts it the usual way, so the append may compact it first.
        std::string frame = TRY(journal::frame_text(text));
        journal::PersistedState initial;
        initial.id = state.id;
        const uint64_t start =
            TRY(journal::encode_snapshot(journal::handle_from_state(initial, true, std::nullopt), initial)).size();
        if (start + frame.size() + total <= journal::kJournalLimit) {
          // A binding that follows goes into the same first write, again the bytes of the start
          // and both appends with the flushes of the start alone: before the journal's name is
          // flushed nothing is bound or touched, and after it both records are there.
          if (binding_follows) {
            std::string binding =
                TRY(journal::encode_record(journal::record::Database{state.database, state.database_bound}));
            const uint64_t reserve = TRY(journal::encoded_record_size(journal::record::Commit{}));
            if (start + frame.size() + binding.size() + reserve <= journal::kJournalLimit) {
              TRY(start_journal(frame + binding));
              h.journaled_database = state.database;
              h.journaled_database_bound = state.database_bound;
            } else {
              TRY(start_journal(frame));
            }
          } else {
            TRY(start_journal(frame));
          }
        } else {
          TRY(ensure_journal());
          TRY(journal::append_encoded_text(h, path, text, state, total, flush_intent));
        }
      } else {
        TRY(journal::append_encoded_text(h, path, text, state, total, flush_intent));
      }
      for (size_t k = h.journaled_undo; k < state.undo.size(); ++k)
        if (auto* n = std::get_if<journal::undo::NewDirectory>(&state.undo[k]))
          h.staged_directories[n->stage] = n->identity;
      h.journaled_undo = state.undo.size();
      h.journaled_cleanup = state.cleanup.size();
      h.undo_reserve = undo_reserve;
      h.cleanup_reserve = cleanup_reserve;
    }
    if (state.database != h.journaled_database || state.database_bound != h.journaled_database_bound) {
      uint64_t reserve = TRY(journal::encoded_record_size(journal::record::Commit{}));
      TRY(journal::append_encoded(h, path, journal::record::Database{state.database, state.database_bound}, state,
                                  reserve));
      h.journaled_database = state.database;
      h.journaled_database_bound = state.database_bound;
    }
    if (state.commit_started && !h.journaled_commit_started) TRY(journal::append_commit(h, path, state));
    return {};
  };
  auto result = body();
#ifdef FABLEWICK_FAILPOINTS
  // A journal flushed after its last append holds every entry journalled so far.
  if (result && !h.unflushed_tail) entries_flushed = h.journaled_undo;
#endif
  if (!result && result.error().error_code == "project_file_too_large") {
    state.undo.resize(std::min<uint64_t>(state.undo.size(), h.journaled_undo));
    state.cleanup.resize(std::min<uint64_t>(state.cleanup.size(), h.journaled_cleanup));
    state.database = h.journaled_database;
    state.database_bound = h.journaled_database_bound;
    state.commit_started = h.journaled_commit_started;
  }
  return result;
}

Result<void> Publication::sync_journal_records() {
  if (!journal_started) return {};
  int fd = TRY(journal::open_for_append(journal_path()));
  file_write::UniqueFd owned(fd);
  return file_write::data_flush(fd);
}

// ---------------------------------------------------------------------------------------------
// Whole-file writes and deletes

Result<std::optional<std::string>> Publication::journal_prior_state(const fs::path& path,
                                                                    std::optional<std::string_view> new_content,
                                                                    std::optional<std::string_view> expected_before) {
  return journal_prior_state(path, new_content, expected_before, nullptr);
}

Result<std::optional<std::string>> Publication::journal_prior_state(const fs::path& path,
                                                                    std::optional<std::string_view> new_content,
                                                                    std::optional<std::string_view> expected_before,
                                                                    const KnownHashes* known) {
  auto walks = hold_directory();
  std::string rel = TRY(resolve_path(path));
  settle_before_changing(path);
  auto old = TRY(file_write::read_file_limited(path.string(), std::nullopt));
  journal::undo::File entry;
  entry.path = rel;
  if (old) {
    entry.backup = new_uuid_v4() + ".bin";
    // The very bytes the caller hashed: their hash is the one expected.
    const bool as_known = known != nullptr && expected_before && old->bytes == known->expected_bytes;
    entry.before = as_known ? std::string(*expected_before) : file_write::content_sha256_hex(old->bytes);
  }
  if (expected_before && entry.before != std::optional<std::string>(*expected_before))
    return fail(file_write::kSourceChanged);
  if (new_content)
    entry.after = known != nullptr ? std::string(known->after) : file_write::content_sha256_hex(*new_content);
  state.undo.push_back(entry);
  TRY(sync_journal());
  if (old) {
    FABLEWICK_PUBLICATION_STEP(*this, "publication.backup.before_write");
    fs::path backup = directory / *entry.backup;
    int fd = ::open(backup.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return file_write::fail_errno();
    file_write::UniqueFd owned(fd);
    std::string_view rest = old->bytes;
#ifdef FABLEWICK_FAILPOINTS
    if (failpoint::fires("publication.backup.torn")) {
      (void)!::write(fd, rest.data(), rest.size() / 2);
      ::fsync(fd);
      failpoint::kill_now();
    }
#endif
    TRY(file_write::write_all(fd, rest));
    if (::fchmod(fd, old->status.st_mode & 07777) != 0) return file_write::fail_errno();
    // Flush: the old bytes, before the file they stand for is replaced or removed.
    TRY(file_write::full_flush(fd));
    // Flush: the backup's name, or a rollback after a crash would find its entry but no copy.
    file_write::sync_directory(directory.string());
    FABLEWICK_PUBLICATION_STEP(*this, "publication.backup.after_flush");
  }
  return entry.before;
}

void Publication::flush_written_folders() {
  if (planted("publication.plant.skip_folder_flush")) return;
  // Flush: each folder that received a file by rename, once, before the commit point makes
  // those names the outcome.
  file_write::sync_directories(unflushed_folders);
  unflushed_folders.clear();
  unflushed_paths.clear();
}

void Publication::settle_before_changing(const fs::path& path) {
  if (unflushed_paths.contains(path.string())) flush_written_folders();
}

// The atomic write of a staged file. Nothing rests on the new name being durable until the
// commit point: a rollback after a crash finds the old bytes (the rename was lost) or the new
// ones, and tells them apart by the journalled hashes. So the folder flush waits for
// flush_written_folders, which the binding and the commit run first. Once the binding row is
// inserted, the caller's transaction may commit at any moment: flush at once.
Result<struct stat> Publication::write_staged(const fs::path& path, std::string_view bytes,
                                              file_write::WriteOptions options) {
  const bool defer = (!row_inserted || planted("publication.plant.defer_after_binding")) && !state.commit_started;
  // The atomic write flushes its temporary file before the rename (the new bytes must be durable
  // before a name can point at them); the folder flush is deferred as said above.
  options.sync_parent = !defer;
  // journal_prior_state has just read the file and found the expected bytes there.
  options.expected_hash_checked = options.expected_hash.has_value();
  auto st = TRY(file_write::write_file_atomic(path.string(), bytes, options));
  if (defer) {
    note_unflushed_folder(path.parent_path());
    unflushed_paths.insert(path.string());
  }
  return st;
}

Result<struct stat> Publication::write_file(const fs::path& path, std::string_view bytes, bool create_only) {
  if (create_only && TRY(file_write::probe_path(path.string()))) return fail(file_write::kFileExists);
  auto before = TRY(journal_prior_state(path, bytes));
  if (shared_read_mode()) return refuse_shared_read();
  FABLEWICK_PUBLICATION_CHANGE(*this, state.undo.size(), "publication.change.before");
  struct stat st;
  if (create_only || !before)
    st = TRY(write_staged(path, bytes, {.create_only = true, .expected_hash = {}, .mode = {}}));
  else
    st = TRY(write_staged(path, bytes, {.create_only = false, .expected_hash = *before, .mode = {}}));
  FABLEWICK_PUBLICATION_STEP(*this, "publication.change.after");
  return st;
}

Result<struct stat> Publication::write_file_if_unchanged(const fs::path& path, std::string_view bytes,
                                                          std::string_view expected) {
  TRY(journal_prior_state(path, bytes, expected));
  if (shared_read_mode()) return refuse_shared_read();
  FABLEWICK_PUBLICATION_CHANGE(*this, state.undo.size(), "publication.change.before");
  auto st = TRY(write_staged(path, bytes, {.create_only = false, .expected_hash = std::string(expected), .mode = {}}));
  FABLEWICK_PUBLICATION_STEP(*this, "publication.change.after");
  return st;
}

Result<struct stat> Publication::write_file_if_unchanged_known(const fs::path& path, std::string_view bytes,
                                                                std::string_view expected, std::string_view expected_bytes,
                                                                std::string_view after_hash) {
  const KnownHashes known{expected_bytes, after_hash};
  TRY(journal_prior_state(path, bytes, expected, &known));
  if (shared_read_mode()) return refuse_shared_read();
  FABLEWICK_PUBLICATION_CHANGE(*this, state.undo.size(), "publication.change.before");
  auto st = TRY(write_staged(path, bytes, {.create_only = false, .expected_hash = std::string(expected), .mode = {}}));
  FABLEWICK_PUBLICATION_STEP(*this, "publication.change.after");
  return st;
}

Result<void> Publication::delete_file(const fs::path& path) {
  if (!TRY(file_write::probe_path(path.string()))) return fail(file_write::kFileMissing);
  auto before = TRY(journal_prior_state(path, std::nullopt));
  if (!before) return fail(publication_changed_error());
  TRY(file_write::verify_file_hash(path.string(), *before));
  FABLEWICK_PUBLICATION_CHANGE(*this, state.undo.size(), "publication.change.before");
  TRY(file_write::remove_file_durable(path.string()));
  FABLEWICK_PUBLICATION_STEP(*this, "publication.change.after");
  return {};
}

Result<void> Publication::delete_file_if_unchanged(const fs::path& path, std::string_view expected) {
  TRY(file_write::verify_file_hash(path.string(), expected));
  TRY(journal_prior_state(path, std::nullopt));
  TRY(file_write::verify_file_hash(path.string(), expected));
  FABLEWICK_PUBLICATION_CHANGE(*this, state.undo.size(), "publication.change.before");
  TRY(file_write::remove_file_durable(path.string()));
  FABLEWICK_PUBLICATION_STEP(*this, "publication.change.after");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Directories

namespace {

// Step shared by create_directory and stage_new_directory: something at the target is an
// error ("project_file_exists" for a real directory, the chain check's failure otherwise).
Result<void> refuse_existing_target(const fs::path& target) {
  auto st = TRY(lstat_entry(target));
  if (!st) return {};
  TRY(file_write::create_private_dirs(target.string(), false));
  return fail(file_write::kFileExists);
}

}  // namespace

Result<void> Publication::create_directory(const fs::path& path) {
  TRY(ensure_journal());
  std::string rel = TRY(resolve_path(path));
  fs::path target = TRY(resolve_journal_path(root, rel));
  TRY(refuse_existing_target(target));
  if (!target.has_parent_path() || target.parent_path() == target) return fail(publication_damaged_error());
  fs::path parent = target.parent_path();
  if (!TRY(directory_exists(parent.string()))) TRY(create_directory(parent));
  fs::path stage = TRY(stage_new_directory(target));
  FABLEWICK_PUBLICATION_CHANGE(*this, state.undo.size(), "publication.change.before");
  TRY(file_write::move_tree(stage.string(), target.string()));
  FABLEWICK_PUBLICATION_STEP(*this, "publication.change.after");
  return {};
}

Result<fs::path> Publication::stage_new_directory(const fs::path& target) {
  std::string rel = TRY(resolve_path(target));
  TRY(refuse_existing_target(target));
  TRY(file_write::ensure_parent_directories(target.string(), false));
  TRY(ensure_journal());
  uint64_t n = state.undo.size();
  std::string name = journal::stage_name(n);
  fs::path stage = TRY(stage_path(directory, name));
  if (TRY(lstat_entry(stage))) return fail(publication_damaged_error());
  TRY(journal::append_stage_intent(journal, journal_path(), name, n, state));
  FABLEWICK_PUBLICATION_STEP(*this, "publication.stage.before_mkdir");
  if (::mkdir(stage.c_str(), 0777) != 0) return file_write::fail_errno();
  file_write::sync_directory(directory.string());
  auto identity = TRY(file_write::probe_identity(stage.string()));
  if (!identity) return fail(publication_changed_error());
  state.undo.push_back(journal::undo::NewDirectory{rel, name, {identity->device, identity->inode}});
  TRY(sync_journal());
  return stage;
}

Result<void> Publication::remove_directory(const fs::path& path) {
  std::string rel = TRY(resolve_path(path));
  TRY(file_write::create_private_dirs(path.string(), false));
  if (!TRY(list_names(path)).empty()) return fail(publication_changed_error());
  state.undo.push_back(journal::undo::RemovedEmptyDirectory{rel});
  TRY(sync_journal());
  FABLEWICK_PUBLICATION_CHANGE(*this, state.undo.size(), "publication.change.before");
  file_write::forget_walked_folders();
  if (::rmdir(path.c_str()) != 0) return file_write::fail_errno();
  file_write::sync_directory(path.parent_path().string());
  FABLEWICK_PUBLICATION_STEP(*this, "publication.change.after");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Renames, moves aside, scheduled removals, trash

namespace {

Result<std::optional<std::string>> hash_entry(const fs::path& path, bool directory) {
  if (directory) return std::optional<std::string>(TRY(file_write::hash_path_tree(path.string())));
  auto digest = TRY(file_write::hash_file_checked(path.string()));
  if (!digest) return std::optional<std::string>();
  return std::optional<std::string>(digest->sha256_hex);
}

}  // namespace

Result<std::vector<Cleanup>> collect_tree_cleanup(const fs::path& dir, const std::string& base,
                                                  const std::string& expected) {
  std::vector<Cleanup> list;
  auto hash = TRY(file_write::hash_path_tree_visit(dir.string(), [&](const file_write::TreeWalkEntry& e) {
    std::string path = base + std::string(e.rel);
    if (e.kind == file_write::TreeWalkEntry::Kind::File)
      list.push_back(journal::cleanup::File{path, std::string(e.sha256_hex)});
    else
      list.push_back(journal::cleanup::EmptyDirectory{path});
  }));
  if (hash != expected) return fail(publication_changed_error());
  if (TRY(file_write::hash_path_tree(dir.string())) != expected) return fail(publication_changed_error());
  list.push_back(journal::cleanup::Directory{base, expected});
  return list;
}

Result<void> Publication::rename_path(const fs::path& from, const fs::path& to, bool directory,
                                      std::optional<std::string> expected) {
  std::string from_rel = TRY(resolve_path(from));
  std::string to_rel = TRY(resolve_path(to));
  settle_before_changing(from);
  auto hash = TRY(hash_entry(from, directory));
  if (!hash) return fail(publication_changed_error());
  if (expected && *expected != *hash) return fail(publication_changed_error());
  if (auto st = lstat_entry(to); st && *st) return fail(file_write::kFileExists);
  if (expected) {
    if (directory) {
      auto list = TRY(collect_tree_cleanup(from, to_rel, *hash));
      state.cleanup.insert(state.cleanup.end(), list.begin(), list.end());
    } else {
      state.cleanup.push_back(journal::cleanup::File{to_rel, *hash});
    }
  }
  state.undo.push_back(journal::undo::Rename{from_rel, to_rel, *hash, directory});
  TRY(sync_journal());
  FABLEWICK_PUBLICATION_CHANGE(*this, state.undo.size(), "publication.change.before");
  if (expected) TRY(file_write::rename_no_replace_durable(from.string(), to.string(), directory));
  else if (directory) TRY(file_write::move_tree(from.string(), to.string()));
  else TRY(file_write::rename_file_checked(from.string(), to.string()));
  FABLEWICK_PUBLICATION_STEP(*this, "publication.change.after");
  return {};
}

Result<void> Publication::move_aside(const fs::path& path, const std::string& expected, bool directory) {
  if (!path.has_parent_path() || path.parent_path() == path) return fail(publication_damaged_error());
  fs::path to = path.parent_path() / project_files::deleted_stage_name(new_uuid_v4());
  TRY(rename_path(path, to, directory, expected));
  auto hash = TRY(hash_entry(to, directory));
  if (!hash || *hash != expected) return fail(publication_changed_error());
  return {};
}

Result<void> Publication::remove_path(const fs::path& path) {
  std::string hash = TRY(file_write::hash_path_tree(path.string()));
  return move_aside(path, hash, true);
}

Result<void> Publication::schedule_directory_removal(const fs::path& path) {
  std::string rel = TRY(resolve_path(path));
  if (!TRY(lstat_entry(path))) return {};
  TRY(file_write::create_private_dirs(path.string(), false));
  std::string hash = TRY(file_write::hash_path_tree(path.string()));
  auto list = TRY(collect_tree_cleanup(path, rel, hash));
  state.cleanup.insert(state.cleanup.end(), list.begin(), list.end());
  return {};
}

Result<void> Publication::schedule_empty_directory_removal(const fs::path& path) {
  std::string rel = TRY(resolve_path(path));
  state.cleanup.push_back(journal::cleanup::EmptyDirectory{std::move(rel)});
  return {};
}

namespace {

// The path relative to `prefix`, compared component by component; nullopt when outside.
std::optional<fs::path> relative_under(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q) {
    if (q->empty()) continue;
    if (p == path.end() || *p != *q) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

}  // namespace

Result<std::optional<std::string>> move_paths_to_trash(const fs::path& root, const fs::path& base,
                                                       std::string_view label, const std::vector<fs::path>& paths,
                                                       Publication& pub) {
  if (paths.empty()) return std::optional<std::string>();
  std::string last = base.filename().string();
  if (last.empty() || last == "." || last == ".." || !utf8::is_valid(last)) return fail(file_write::kInvalidRelativePath);
  std::string trash_text = project_files::clear_trash_folder(label) + "/" + last + "-" + new_uuid_v4();
  bool all_under_base = true;
  for (auto& p : paths)
    if (auto rel = relative_under(p, base); !rel || rel->empty()) all_under_base = false;
  fs::path prefix = all_under_base ? base : root;
  fs::path trash = TRY(resolve_project_relative_path(root.string(), trash_text, true));
  TRY(pub.create_directory(trash));
  for (auto& p : paths) {
    auto rel = relative_under(p, prefix);
    if (!rel || rel->empty()) return fail(file_write::kInvalidRelativePath);
    for (auto& seg : *rel)
      if (!utf8::is_valid(seg.string()) || !is_valid_path_segment(seg.string()))
        return fail(file_write::kInvalidRelativePath);
    auto st = lstat_entry(p);
    if (!st) return fail(st.error());
    if (!*st) return fail(file_write::kIoFailed, "entry to move to the trash is missing");
    fs::path dest = trash / *rel;
    if (!TRY(file_write::probe_path(dest.parent_path().string()))) TRY(pub.create_directory(dest.parent_path()));
    if (S_ISREG((*st)->st_mode)) TRY(pub.rename_path(p, dest, false, std::nullopt));
    else if (S_ISDIR((*st)->st_mode)) TRY(pub.rename_path(p, dest, true, std::nullopt));
    else return fail(file_write::kNotRegular);
  }
  return std::optional<std::string>(trash_text);
}

// ---------------------------------------------------------------------------------------------
// Invariant checks of the failpoint build

#ifdef FABLEWICK_FAILPOINTS

namespace {

[[noreturn]] void invariant_broken(int number, std::string_view step, const std::string& what) {
  std::fprintf(stderr, "publication invariant %d: %s (at %.*s)\n", number, what.c_str(), static_cast<int>(step.size()),
               step.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void Publication::check_invariants(std::string_view step) const {
  // 1. The project is changed for an undo entry only once the journal holding it is flushed.
  if (entries_changed > entries_flushed)
    invariant_broken(1, step, "the change of undo entry " + std::to_string(entries_changed) + " was begun with " +
                                  std::to_string(entries_flushed) + " entries flushed to the journal");
  // 4. From the row's insertion (the binding step is the last before it) or the commit on, the
  // caller may commit at any moment: no folder that received a file waits for its flush, except
  // within a group, which flushes its folders before apply returns.
  const bool committable = row_inserted || state.commit_started || journal.commit_journaled ||
                           step == "publication.bind.before_insert";
  if (committable && !group_in_progress && (!unflushed_folders.empty() || !unflushed_paths.empty()))
    invariant_broken(4, step,
                     "the folder " + (unflushed_folders.empty() ? fs::path(*unflushed_paths.begin()).parent_path().string()
                                                                : unflushed_folders.front()) +
                         " is not flushed once the publication can be committed");
  // 4. Bytes written over in place are flushed before the publication can be committed: the
  // file keeps its name, so its own flush is all that makes them durable.
  if (committable && !group_in_progress && overwrites_unflushed > 0)
    invariant_broken(4, step, std::to_string(overwrites_unflushed) +
                                  " files written over in place are not flushed once the publication can be committed");
  // 8. The backups' removal is flushed before the journal goes.
  if (step == "publication.discard.before_journal_remove" && removals_unflushed > 0)
    invariant_broken(8, step, std::to_string(removals_unflushed) +
                                  " removals from the publication folder are not flushed before its journal goes");
}

void Publication::begin_change(uint64_t position) { entries_changed = position; }

void Publication::forget_undone_entries() {
  entries_changed = std::min<uint64_t>(entries_changed, state.undo.size());
  entries_flushed = std::min<uint64_t>(entries_flushed, journal.journaled_undo);
}

void Publication::check_folder_gone_before_row(const fs::path& folder, std::string_view step) {
  // 8. A row outlives its folder, never the other way round: the folder decides nothing.
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0)
    invariant_broken(8, step, "the row is deleted while the folder " + folder.string() + " still exists");
}

#endif  // FABLEWICK_FAILPOINTS

}  // namespace data::publication
