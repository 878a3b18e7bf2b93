// The forward end of a publication: the database binding (the commit point when bound), the
// Commit record (the commit point otherwise) and `finish`, which carries out the deferred
// deletions. Nothing is deleted unless it still hashes to what was recorded; a mismatch is
// left in place (or moved back) and reported as a warning.
#include <sqlite3.h>

#include <set>

#include "base/failpoint.h"
#include "publication/publication_internal.h"
#include "publication/publication_sql.h"
#include "base/ids.h"

namespace data::publication {

using namespace detail;
using journal::publication_changed_error;
using journal::publication_damaged_error;

namespace {

const char* kIoFailed = "local_data_io_failed";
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
  constexpr std::string_view prefix = ".fablewick-deleted-";
  if (!utf8::is_valid(cand_name) || cand_name.size() < prefix.size() || !cand_name.starts_with(prefix)) return false;
  return is_canonical_uuid(cand_name.substr(prefix.size()));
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

Result<void> Publication::bind_database(sqlite3* db) {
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
  state.database = name;
  state.database_bound = true;
  TRY(sync_journal());
  FABLEWICK_FAILPOINT("publication.bind.before_insert");
  TRY(sql::execute_with_id(db, "INSERT INTO file_publications(id) VALUES(?)", state.id));
  return {};
}

Result<std::vector<std::string>> Publication::commit(Publication&& moved) {
  Publication pub = std::move(moved);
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
  auto warnings = TRY(commit(std::move(moved)));
  if (bound) {
    auto st = lstat_entry(folder);
    if (st && !*st) {
      FABLEWICK_FAILPOINT("publication.release.before_row_delete");
      auto deleted = sql::execute_with_id(db, "DELETE FROM file_publications WHERE id=?", id);
      if (!deleted) warnings.push_back(warning_text(deleted.error()));
    }
  }
  return warnings;
}

Result<FinishOutcome> Publication::finish() {
  FinishOutcome out;
  if (!journal_started && state.undo.empty() && state.cleanup.empty()) return out;
  TRY(sync_journal());
  TRY(journal::append_commit(journal, journal_path(), state));
  FABLEWICK_FAILPOINT("publication.finish.after_commit_record");

  std::set<std::string> directory_paths;
  for (auto& c : state.cleanup)
    if (auto* d = std::get_if<journal::cleanup::Directory>(&c)) directory_paths.insert(d->path);
  std::map<std::string, size_t> stages;  // moved-aside path -> undo index
  for (size_t k = 0; k < state.undo.size(); ++k)
    if (auto* r = std::get_if<journal::undo::Rename>(&state.undo[k]); r && is_deleted_stage_name(r->from, r->to))
      stages[r->to] = k;
  const std::vector<Cleanup> work = state.cleanup;

  std::vector<std::string> kept;
  bool keep_folder = false;
  auto warn = [&](const DataError& e) {
    out.warnings.push_back(warning_text(e));
    if (e.error_code != kIoFailed) out.changed = true;
  };
  auto matching_stage = [&](const Cleanup& c) -> const journal::undo::Rename* {
    auto it = stages.find(journal::cleanup_path(c));
    if (it == stages.end() || !rename_matches_cleanup(state.undo[it->second], c)) return nullptr;
    return &std::get<journal::undo::Rename>(state.undo[it->second]);
  };
  auto pending_maps = [&](std::map<std::string, std::string>& files, std::set<std::string>& dirs) {
    for (size_t k = 0; k < work.size(); ++k) {
      if (journal.cleanups_applied.contains(k)) continue;
      if (auto* f = std::get_if<journal::cleanup::File>(&work[k])) files[f->path] = f->hash;
      if (auto* e = std::get_if<journal::cleanup::EmptyDirectory>(&work[k])) dirs.insert(e->path);
    }
  };

  // Pass 1: verify every deletion against what was recorded before anything is deleted.
  for (size_t i = 0; i < work.size(); ++i) {
    const Cleanup& c = work[i];
    if (std::holds_alternative<journal::cleanup::EmptyDirectory>(c)) continue;
    const std::string& path = journal::cleanup_path(c);
    if (journal.cleanups_applied.contains(i)) {
      fs::path abs = TRY(resolve_journal_path(root, path));
      if (!TRY(lstat_entry(abs))) continue;
      bool moved_back = false;
      if (auto* r = matching_stage(c)) {
        TRY(apply_journal_entry(*r));
        moved_back = true;
        out.kept_paths.push_back(r->from);
      } else {
        out.kept_paths.push_back(path);
      }
      warn(publication_changed_error());
      kept.push_back(path);
      if (!moved_back && !any_ancestor_in(path, 1, directory_paths)) keep_folder = true;
      continue;
    }
    bool is_dir = std::holds_alternative<journal::cleanup::Directory>(c);
    const std::string& hash = is_dir ? std::get<journal::cleanup::Directory>(c).hash : std::get<journal::cleanup::File>(c).hash;
    auto verify = [&]() -> Result<void> {
      if (auto* r = matching_stage(c)) {
        fs::path stage = TRY(resolve_journal_path(root, r->to));
        fs::path from = TRY(resolve_journal_path(root, r->from));
        bool stage_there = TRY(path_exists(stage));
        bool from_there = TRY(path_exists(from));
        if (!stage_there) return {};
        if (from_there) return fail(stage_collision_error(state.id));
        auto move_back = [&]() -> Result<void> {
          TRY(apply_journal_entry(*r));
          warn(publication_changed_error());
          kept.push_back(path);
          out.kept_paths.push_back(r->from);
          return {};
        };
        if (is_dir) {
          if (has_nested_cleanups(work, path)) {
            std::map<std::string, std::string> files;
            std::set<std::string> dirs;
            pending_maps(files, dirs);
            if (!TRY(verify_tree_against_cleanups(files, dirs, path, stage))) return move_back();
          } else if (TRY(file_write::hash_path_tree(stage.string())) != hash) {
            return fail(publication_changed_error());
          }
          return {};
        }
        auto digest = TRY(file_write::file_sha256_hex(stage.string()));
        if (!digest) return fail(publication_changed_error());
        if (*digest != hash) return move_back();
        return {};
      }
      if (!is_dir) return {};
      fs::path abs = TRY(resolve_journal_path(root, path));
      if (!TRY(lstat_entry(abs))) return {};
      TRY(file_write::create_private_dirs(abs.string(), false));
      bool ok;
      if (has_nested_cleanups(work, path)) {
        std::map<std::string, std::string> files;
        std::set<std::string> dirs;
        pending_maps(files, dirs);
        ok = TRY(verify_tree_against_cleanups(files, dirs, path, abs));
      } else {
        ok = TRY(file_write::hash_path_tree(abs.string())) == hash;
      }
      if (!ok) return fail(publication_changed_error());
      return {};
    };
    auto verified = verify();
    if (!verified) {
      if (verified.error().error_code == kDamaged) return fail(verified.error());
      warn(verified.error());
      kept.push_back(path);
      out.kept_paths.push_back(path);
      keep_folder = true;
    }
  }

  auto is_kept = [&](const std::string& path) {
    for (auto& k : kept)
      if (path == k || starts_with_dir(path, k)) return true;
    return false;
  };

  // Pass 2: carry the deletions out, each bracketed by CleanupBegin / CleanupApplied.
  for (size_t i = 0; i < work.size(); ++i) {
    const Cleanup& c = work[i];
    const std::string& path = journal::cleanup_path(c);
    if (is_kept(path)) continue;
    auto step = [&]() -> Result<void> {
      fs::path abs = TRY(resolve_journal_path(root, path));
      if (journal.cleanups_applied.contains(i)) {
        if (TRY(path_exists(abs))) return fail(publication_changed_error());
        return {};
      }
      if (!journal.cleanups_begun.contains(i)) {
        uint64_t reserve = TRY(journal::encoded_record_size(journal::record::CleanupApplied{i}));
        uint64_t cost = TRY(journal::encoded_record_size(journal::record::CleanupBegin{i}));
        TRY(journal::append_encoded(journal, journal_path(), journal::record::CleanupBegin{i}, state, reserve));
        journal.cleanups_begun.insert(i);
        journal.cleanup_reserve = journal.cleanup_reserve >= cost ? journal.cleanup_reserve - cost : 0;
      }
      FABLEWICK_FAILPOINT("publication.finish.after_cleanup_begin");
      if (auto* f = std::get_if<journal::cleanup::File>(&c)) {
        auto digest = TRY(file_write::hash_file_checked(abs.string()));
        if (digest) {
          if (digest->sha256_hex != f->hash) return fail(publication_changed_error());
          TRY(file_write::remove_file_durable(abs.string()));
        }
      } else if (auto* d = std::get_if<journal::cleanup::Directory>(&c)) {
        if (TRY(lstat_entry(abs))) {
          TRY(file_write::create_private_dirs(abs.string(), false));
          if (!has_nested_cleanups(work, path) && TRY(file_write::hash_path_tree(abs.string())) != d->hash)
            return fail(publication_changed_error());
          TRY(remove_empty_dir(abs));
        }
      } else {
        auto st = TRY(lstat_entry(abs));
        if (st && S_ISDIR(st->st_mode)) {
          if (TRY(list_names(abs)).empty()) TRY(remove_empty_dir(abs));
          else if (any_ancestor_in(path, 1, directory_paths)) return fail(publication_changed_error());
        }
      }
      fs::path again = TRY(resolve_journal_path(root, path));
      if (!TRY(path_exists(again))) {
        TRY(journal::append_cleanup_applied(journal, journal_path(), i, state));
        FABLEWICK_FAILPOINT("publication.finish.after_cleanup_applied");
      }
      return {};
    };
    auto done = step();
    if (!done) {
      if (done.error().error_code != kIoFailed) out.kept_paths.push_back(path);
      warn(done.error());
      keep_folder = true;
    }
  }

  if (!keep_folder) {
    auto discarded = discard();
    if (!discarded) warn(discarded.error());
  }
  return out;
}

}  // namespace data::publication
