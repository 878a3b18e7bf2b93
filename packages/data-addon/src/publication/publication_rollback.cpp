// Taking a publication back: undo entries newest first, each bracketed by UndoBegin and
// UndoApplied so that a crash mid-rollback resumes at the same entry; then the publication
// folder is removed, every file in it checked against what the journal says it must be.
// A file that no longer shows the recorded state is never overwritten. Keeps invariants 6, 7
// and 8 of publication.h: rollback_to takes the entries back (apply_journal_entry for each),
// abort is rollback_to then discard, and discard removes the backups, flushes, then removes
// the journal and the folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/data_error.h"
#include "base/failpoint.h"
#include "file_write/write_leftovers.h"
#include "publication/publication_internal.h"

namespace data::publication {

using namespace detail;
using journal::publication_changed_error;
using journal::publication_damaged_error;

namespace {

std::unexpected<DataError> map_exists_to_collision(DataError e, std::string_view id) {
  if (e.error_code == file_write::kFileExists) return fail(stage_collision_error(id));
  return fail(std::move(e));
}

std::unexpected<DataError> map_exists_to_changed(DataError e) {
  if (e.error_code == file_write::kFileExists)
    return fail(DataError("project_file_publication_changed", e.error_code));
  return fail(std::move(e));
}

// Whether an entry journalled before `entry` puts something at `path` (a rename to it, or a
// write of it). In a group journalled together, a power loss can lose that earlier change as
// well as the later one that moves its result on: then neither end of the later rename is
// there, and that rename simply never happened.
bool put_by_earlier_entry(const std::vector<Undo>& undo, const Undo& entry, std::string_view path) {
  size_t end = undo.size();
  for (size_t k = 0; k < undo.size(); ++k)
    if (&undo[k] == &entry) end = k;
  for (size_t k = 0; k < end; ++k) {
    if (auto* r = std::get_if<journal::undo::Rename>(&undo[k]); r && r->to == path) return true;
    if (auto* f = std::get_if<journal::undo::File>(&undo[k]); f && f->after && f->path == path) return true;
  }
  return false;
}

// The earlier rename of a group that moves away what is at `path`, if there is one: the last
// such entry journalled before `entry`.
const journal::undo::Rename* moved_away_by_earlier_entry(const std::vector<Undo>& undo, const Undo& entry,
                                                         std::string_view path) {
  const journal::undo::Rename* found = nullptr;
  for (size_t k = 0; k < undo.size() && &undo[k] != &entry; ++k)
    if (auto* r = std::get_if<journal::undo::Rename>(&undo[k]); r && r->from == path) found = r;
  return found;
}

// The earlier File entry of a group that deletes `path`, if there is one: the last such entry
// journalled before `entry`.
const journal::undo::File* deleted_by_earlier_entry(const std::vector<Undo>& undo, const Undo& entry,
                                                    std::string_view path) {
  const journal::undo::File* found = nullptr;
  for (size_t k = 0; k < undo.size() && &undo[k] != &entry; ++k)
    if (auto* f = std::get_if<journal::undo::File>(&undo[k]); f && !f->after && f->path == path) found = f;
  return found;
}

bool inside_or_same(std::string_view path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

enum class RenameRan { Yes, No, Unknown };

// Whether a plain file rename of a chain ran, told by replaying the group. In a chain (one body
// taking the name another leaves, through a temporary name, or the name a deletion of the group
// empties) the rename's two ends look the same whether it ran or not when the bodies are equal,
// or when its destination still holds the file an earlier entry was to move or delete. But a
// killed or failed group has run in journal order up to some entry, and the entries after this
// one are undone already: the files the chain touches show the state after one prefix of the
// group. The entries record what each file held, so the state after every prefix can be
// replayed: when only the prefix ending with this rename matches the disk, it ran; when only
// shorter ones do, it never did. Anything else (a file changed by someone, a power loss that kept
// a later change and lost an earlier one) is left to the tests on the two ends.
Result<RenameRan> rename_ran_by_replay(const fs::path& root, const std::vector<Undo>& undo, const Undo& entry) {
  size_t end = undo.size();
  for (size_t k = 0; k < undo.size(); ++k)
    if (&undo[k] == &entry) end = k;
  const auto* r = end < undo.size() ? std::get_if<journal::undo::Rename>(&undo[end]) : nullptr;
  if (!r || r->directory) return RenameRan::Unknown;
  bool chained = false;
  for (size_t k = 0; k < end && !chained; ++k) {
    if (auto* q = std::get_if<journal::undo::Rename>(&undo[k])) chained = q->from == r->to || q->to == r->from;
    else if (auto* f = std::get_if<journal::undo::File>(&undo[k])) chained = f->path == r->to || f->path == r->from;
    else if (auto* o = std::get_if<journal::undo::Overwrite>(&undo[k])) chained = o->path == r->to || o->path == r->from;
  }
  if (!chained) return RenameRan::Unknown;
  // The paths linked to this rename through the renames up to it.
  std::set<std::string> paths{r->from, r->to};
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t k = 0; k <= end; ++k)
      if (auto* q = std::get_if<journal::undo::Rename>(&undo[k]); q && !q->directory &&
                                                                  (paths.contains(q->from) || paths.contains(q->to)))
        grew = paths.insert(q->from).second | paths.insert(q->to).second || grew;
  }
  // A folder moved by the group moves these paths with it: not replayed here.
  for (size_t k = 0; k <= end; ++k)
    if (auto* q = std::get_if<journal::undo::Rename>(&undo[k]); q && q->directory)
      for (const std::string& p : paths)
        if (inside_or_same(p, q->from) || inside_or_same(p, q->to)) return RenameRan::Unknown;
  using State = std::map<std::string, std::optional<std::string>>;
  State replayed, disk;
  for (const std::string& p : paths) {
    // What the path held before the group: what the first entry touching it recorded.
    for (size_t k = 0; k <= end; ++k) {
      if (auto* f = std::get_if<journal::undo::File>(&undo[k]); f && f->path == p) {
        replayed[p] = f->before;
        break;
      }
      if (auto* o = std::get_if<journal::undo::Overwrite>(&undo[k]); o && o->path == p) {
        replayed[p] = o->before;
        break;
      }
      if (auto* q = std::get_if<journal::undo::Rename>(&undo[k]); q && !q->directory && (q->from == p || q->to == p)) {
        replayed[p] = q->from == p ? std::optional<std::string>(q->hash) : std::nullopt;
        break;
      }
    }
    fs::path abs = TRY(resolve_journal_path(root, p));
    auto st = TRY(lstat_entry(abs));
    if (st && !S_ISREG(st->st_mode)) return RenameRan::Unknown;
    disk[p] = st ? TRY(file_write::file_sha256_hex(abs.string())) : std::nullopt;
  }
  bool shorter_matches = false;
  for (size_t k = 0; k <= end; ++k) {
    shorter_matches = shorter_matches || replayed == disk;
    if (auto* f = std::get_if<journal::undo::File>(&undo[k]); f && paths.contains(f->path)) replayed[f->path] = f->after;
    if (auto* o = std::get_if<journal::undo::Overwrite>(&undo[k]); o && paths.contains(o->path)) replayed[o->path] = o->after;
    if (auto* q = std::get_if<journal::undo::Rename>(&undo[k]); q && !q->directory && paths.contains(q->from)) {
      replayed[q->from] = std::nullopt;
      replayed[q->to] = q->hash;
    }
  }
  const bool ran = replayed == disk;
  if (ran != shorter_matches) return ran ? RenameRan::Yes : RenameRan::No;
  return RenameRan::Unknown;
}

// --- groups that recovery finishes forward ---
//
// The entries of one Intent record (a group) are carried out in journal order, so after a kill
// the files a group touches show the state after one prefix of it. Taking the group back is
// sound only while each file still shows what an entry recorded. A file the group put in place
// (renamed onto its name, or wrote) that someone then edited cannot be taken back, and taking
// back the entries around it binds that file to another owner: the body that took a freed
// name would be read as the beat or chapter that had the name before. Such a group is finished
// forward instead, which is what the edited file agrees with.

using PathState = std::map<std::string, std::optional<std::string>>;  // path -> SHA-256, none if absent

// How far apart a file on disk is from the state a prefix gives it: equal, edited (both there,
// and the disk holds bytes that no entry of the group recorded), or anything else: there in one
// and not the other, or the bytes of another step (what a power loss that kept one change and
// lost another shows, never an edit).
int distance(const std::optional<std::string>& disk, const std::optional<std::string>& replayed,
             const std::set<std::string>& recorded) {
  if (disk == replayed) return 0;
  return disk && replayed && !recorded.contains(*disk) ? 1 : 2;
}

void replay_entry(PathState& state, const Undo& entry) {
  if (const auto* f = std::get_if<journal::undo::File>(&entry)) {
    state[f->path] = f->after;
  } else if (const auto* r = std::get_if<journal::undo::Rename>(&entry)) {
    state[r->from] = std::nullopt;
    state[r->to] = r->hash;
  }
}

struct EditedGroup {
  size_t ran = 0;      // entries of the group carried out before the kill
  std::string edited;  // the file someone changed after the group put it in place
  PathState disk;      // the group's files as they are
};

// The prefix of the group [start, end) that the disk shows with one file edited, when that file
// is one the prefix put in place; none otherwise (the group is taken back as before). A group
// with folder entries, a file that is not a regular file, or more than one difference from its
// best prefix is left to the entry-by-entry rollback.
Result<std::optional<EditedGroup>> edited_group(const fs::path& root, const std::vector<Undo>& undo, size_t start,
                                                size_t end) {
  PathState before;  // what each path held before the group: what its first entry recorded
  std::set<std::string> recorded;  // every content the group's entries name
  for (size_t k = start; k < end; ++k) {
    if (const auto* f = std::get_if<journal::undo::File>(&undo[k])) {
      before.emplace(f->path, f->before);
      if (f->before) recorded.insert(*f->before);
      if (f->after) recorded.insert(*f->after);
    } else if (const auto* r = std::get_if<journal::undo::Rename>(&undo[k]); r && !r->directory) {
      before.emplace(r->from, r->hash);
      before.emplace(r->to, std::nullopt);
      recorded.insert(r->hash);
    } else {
      return std::nullopt;
    }
  }
  EditedGroup out;
  for (const auto& [path, held] : before) {
    fs::path abs = TRY(resolve_journal_path(root, path));
    auto st = TRY(lstat_entry(abs));
    if (st && !S_ISREG(st->st_mode)) return std::nullopt;
    out.disk[path] = st ? TRY(file_write::file_sha256_hex(abs.string())) : std::nullopt;
  }
  // The distance of every prefix, kept up to date entry by entry.
  PathState state = before;
  long cost = 0;
  for (const auto& [path, held] : state) cost += distance(out.disk[path], held, recorded);
  long best = cost;
  std::vector<size_t> best_prefixes{0};
  for (size_t k = start; k < end; ++k) {
    auto update = [&](const std::string& path, std::optional<std::string> held) {
      cost -= distance(out.disk[path], state[path], recorded);
      state[path] = std::move(held);
      cost += distance(out.disk[path], state[path], recorded);
    };
    if (const auto* f = std::get_if<journal::undo::File>(&undo[k])) {
      update(f->path, f->after);
    } else {
      const auto& r = std::get<journal::undo::Rename>(undo[k]);
      update(r.from, std::nullopt);
      update(r.to, r.hash);
    }
    if (cost < best) {
      best = cost;
      best_prefixes.clear();
    }
    if (cost == best) best_prefixes.push_back(k + 1 - start);
  }
  // One file edited, at exactly one prefix: anything else is no edit of a finished step.
  if (best != 1 || best_prefixes.size() != 1) return std::nullopt;
  out.ran = best_prefixes[0];
  PathState at = before;
  for (size_t k = start; k < start + out.ran; ++k) replay_entry(at, undo[k]);
  for (const auto& [path, held] : at)
    if (distance(out.disk[path], held, recorded) == 1) out.edited = path;
  bool put_in_place = false;
  for (size_t k = start; k < start + out.ran; ++k) {
    if (const auto* f = std::get_if<journal::undo::File>(&undo[k])) put_in_place |= f->path == out.edited && f->after;
    else put_in_place |= std::get<journal::undo::Rename>(undo[k]).to == out.edited;
  }
  if (!put_in_place) return std::nullopt;
  return out;
}

// The new bytes of a write that never landed, when they are still in a temporary file of that
// write beside its target (a run of writes is prepared whole before the first is renamed).
Result<std::optional<std::string>> prepared_bytes(const fs::path& root, const journal::undo::File& entry) {
  for (const std::string& leftover : TRY(file_write::list_write_leftovers_beside(root, entry.path))) {
    fs::path path = TRY(resolve_journal_path(root, leftover));
    auto bytes = TRY(file_write::read_file_limited(path.string(), std::nullopt));
    if (bytes && sha256_hex(bytes->bytes) == *entry.after) return std::move(bytes->bytes);
  }
  return std::nullopt;
}

// Carries out the entries of the group from `group.ran` on, after checking that each can be:
// a rename whose source holds its recorded bytes (or is the edited file, which the rename
// carries on to its next name, edit and all) and whose destination is free, a deletion of a
// file that holds its recorded bytes (its backup stays in the publication folder until the
// publication is discarded), a write already in place or whose new bytes its temporary file
// still holds. A write whose new bytes exist nowhere, or any other entry that touches the
// edited file, cannot be finished: false, and nothing is touched.
Result<bool> finish_entries_forward(const fs::path& root, const std::vector<Undo>& undo, size_t from, size_t end,
                                    const EditedGroup& group) {
  PathState now = group.disk;
  std::string edited = group.edited;
  std::map<size_t, std::string> writes;  // entry -> the bytes to write
  for (size_t k = from; k < end; ++k) {
    if (const auto* f = std::get_if<journal::undo::File>(&undo[k])) {
      if (f->path == edited) return false;
      if (f->after) {
        if (now[f->path] == f->after) continue;
        if (now[f->path] != f->before) return false;
        auto bytes = TRY(prepared_bytes(root, *f));
        if (!bytes) return false;
        writes[k] = std::move(*bytes);
        now[f->path] = f->after;
      } else if (now[f->path]) {
        if (now[f->path] != f->before) return false;
        now[f->path] = std::nullopt;
      }
      continue;
    }
    const auto& r = std::get<journal::undo::Rename>(undo[k]);
    if (r.to == edited || now[r.to] || !now[r.from]) return false;
    if (r.from == edited) edited = r.to;
    else if (now[r.from] != r.hash) return false;
    now[r.to] = std::move(now[r.from]);
    now[r.from] = std::nullopt;
  }
  for (size_t k = from; k < end; ++k) {
    FABLEWICK_FAILPOINT("recovery.forward.before_entry");
    if (const auto* f = std::get_if<journal::undo::File>(&undo[k])) {
      fs::path path = TRY(resolve_journal_path(root, f->path));
      if (f->after) {
        auto write = writes.find(k);
        if (write == writes.end()) continue;
        file_write::WriteOptions options{.create_only = !f->before, .expected_hash = f->before, .mode = {}};
        auto written = file_write::write_file_guarded(path.string(), write->second, options);
        if (!written) return fail(std::move(written).error());
        continue;
      }
      if (!TRY(path_exists(path))) continue;
      TRY(file_write::verify_file_hash(path.string(), *f->before));
      TRY(file_write::remove_file_durable(path.string()));
      continue;
    }
    const auto& r = std::get<journal::undo::Rename>(undo[k]);
    fs::path source = TRY(resolve_journal_path(root, r.from));
    fs::path destination = TRY(resolve_journal_path(root, r.to));
    // Repeated after a kill, the replay above starts from the entries already carried out.
    TRY(file_write::rename_no_replace_durable(source.string(), destination.string(), false));
  }
  return true;
}

// The file an overwrite left, the range put back to its old bytes, when that is the file the
// entry recorded before it: the range shows the new bytes, the old ones, or a mix of the two
// byte by byte (a write torn by a power loss before the file's flush), and everything else
// is as it was. Anything else is an edit nobody may overwrite.
bool overwritten_from_recorded(const journal::undo::Overwrite& entry, std::string& bytes) {
  const size_t n = entry.old_bytes.size();
  if (entry.offset > bytes.size() || n > bytes.size() - entry.offset) return false;
  for (size_t k = 0; k < n; ++k) {
    const char c = bytes[entry.offset + k];
    if (c != entry.old_bytes[k] && c != entry.new_bytes[k]) return false;
  }
  bytes.replace(entry.offset, n, entry.old_bytes);
  return sha256_hex(bytes) == entry.before;
}

Result<void> remove_created_directory(const fs::path& dir) {
  if (!TRY(list_names(dir)).empty()) return fail(publication_changed_error());
  return remove_empty_dir(dir);
}

}  // namespace

Result<void> Publication::apply_journal_entry(const Undo& entry) {
  if (auto* f = std::get_if<journal::undo::File>(&entry)) {
    fs::path path = TRY(resolve_journal_path(root, f->path));
    auto current = TRY(file_write::hash_file_checked(path.string()));
    bool restore = false;
    if (current) {
      if (f->before && *f->before == current->sha256_hex) return {};
      if (!f->after || *f->after != current->sha256_hex) return fail(publication_changed_error());
      if (!f->backup) return file_write::remove_file_durable(path.string());
      restore = true;
    } else {
      if (!f->before) return {};
      if (!f->after) {
        if (!f->backup) return {};
        restore = true;
      } else {
        return fail(publication_changed_error());
      }
    }
    if (!restore) return {};
    fs::path backup = TRY(backup_file_path(directory, *f->backup));
    auto bytes = TRY(file_write::read_file_limited(backup.string(), std::nullopt));
    if (!bytes || !f->before || sha256_hex(bytes->bytes) != *f->before) return fail(publication_damaged_error());
    std::optional<std::string> expected;
    if (current) expected = current->sha256_hex;
    auto written = file_write::write_file_guarded(
        path.string(), bytes->bytes,
        {.create_only = !current, .expected_hash = expected, .mode = static_cast<uint16_t>(bytes->status.st_mode & 07777)});
    if (!written) return map_exists_to_changed(written.error());
    return {};
  }
  if (auto* r = std::get_if<journal::undo::Rename>(&entry)) {
    bool moved_aside = false;
    for (auto& c : state.cleanup) moved_aside = moved_aside || rename_matches_cleanup(entry, c);
    fs::path from = TRY(resolve_journal_path(root, r->from));
    fs::path to = TRY(resolve_journal_path(root, r->to));
    if (moved_aside) {
      bool from_there = TRY(path_exists(from)), to_there = TRY(path_exists(to));
      if (!from_there && to_there) {
        auto moved = file_write::rename_no_replace_durable(to.string(), from.string(), r->directory);
        if (!moved) return map_exists_to_collision(moved.error(), state.id);
        return {};
      }
      if (from_there && !to_there) return {};
      if (!from_there && !to_there && put_by_earlier_entry(state.undo, entry, r->from)) return {};
      return fail(stage_collision_error(state.id));
    }
    auto hash_of = [&](const fs::path& p) -> Result<std::optional<std::string>> {
      if (!r->directory) return TRY(file_write::file_sha256_hex(p.string()));
      if (!TRY(directory_exists(p.string()))) return std::optional<std::string>();
      return std::optional<std::string>(TRY(file_write::hash_path_tree(p.string())));
    };
    switch (TRY(rename_ran_by_replay(root, state.undo, entry))) {
      case RenameRan::Yes:
        return file_write::rename_file_checked(to.string(), from.string());
      case RenameRan::No:
        return {};
      case RenameRan::Unknown:
        break;
    }
    auto from_hash = TRY(hash_of(from));
    auto to_hash = TRY(hash_of(to));
    // A rename onto a path an earlier rename of the group empties (one body taking the name
    // another leaves), cut before that earlier rename ran: the source is still there or not there
    // yet (an earlier entry puts it), the destination still holds what the earlier rename moves
    // away, and that rename's own destination is empty. The group runs in order, so this rename
    // never happened; the earlier one is undone in its turn. Looked at first: with equal bytes
    // the destination would also pass for this rename's file.
    if (to_hash && (from_hash == r->hash || (!from_hash && put_by_earlier_entry(state.undo, entry, r->from)))) {
      if (const auto* earlier = moved_away_by_earlier_entry(state.undo, entry, r->to);
          earlier && earlier->directory == r->directory && *to_hash == earlier->hash) {
        fs::path earlier_to = TRY(resolve_journal_path(root, earlier->to));
        if (!TRY(path_exists(earlier_to))) return {};
      }
      // The same for a destination an earlier deletion of the group empties (a body taking the
      // name of one removed), cut before that deletion ran: the destination still holds the
      // bytes the deletion recorded.
      if (const auto* deleted = deleted_by_earlier_entry(state.undo, entry, r->to);
          deleted && !r->directory && deleted->before && *to_hash == *deleted->before)
        return {};
    }
    if (!from_hash && to_hash == r->hash) {
      if (r->directory) return file_write::move_tree(to.string(), from.string());
      return file_write::rename_file_checked(to.string(), from.string());
    }
    if (from_hash == r->hash && !to_hash) return {};
    if (!from_hash && !to_hash && put_by_earlier_entry(state.undo, entry, r->from)) return {};
    return fail(publication_changed_error());
  }
  if (auto* o = std::get_if<journal::undo::Overwrite>(&entry)) {
    // The old bytes are in the journal: written back only over the entry's own result (whole
    // or torn), so that repeating this after a crash at any point finds either that or the
    // old file.
    fs::path path = TRY(resolve_journal_path(root, o->path));
    auto current = TRY(file_write::read_file_limited(path.string(), std::nullopt));
    if (!current) return fail(publication_changed_error());
    if (sha256_hex(current->bytes) == o->before) return {};
    std::string restored = std::move(current->bytes);
    if (!overwritten_from_recorded(*o, restored)) return fail(publication_changed_error());
    file_write::UniqueFd fd = TRY(file_write::overwrite_in_place(path.string(), o->offset, o->old_bytes, current->status));
    return file_write::data_flush(fd.get());
  }
  if (auto* n = std::get_if<journal::undo::NewDirectory>(&entry)) {
    fs::path path = TRY(resolve_journal_path(root, n->path));
    fs::path stage = TRY(stage_path(directory, n->stage));
    auto stage_id = TRY(file_write::probe_identity(stage.string()));
    auto path_id = TRY(file_write::probe_identity(path.string()));
    journal::Identity recorded = n->identity;
    auto same = [&](const FileIdentity& id) { return id.device == recorded.device && id.inode == recorded.inode; };
    if (stage_id) {
      if (path_id || !same(*stage_id)) return fail(publication_changed_error());
      return remove_created_directory(stage);
    }
    if (path_id) {
      if (!same(*path_id)) return fail(publication_changed_error());
      // A write into the new folder whose journal entry was lost with the power leaves its
      // temporary file behind and nothing else: it is ours and goes with the folder.
      TRY(file_write::remove_write_leftovers_beside(root, n->path + "/-", journaled_contents(state.undo)));
      return remove_created_directory(path);
    }
    return {};
  }
  auto& e = std::get<journal::undo::RemovedEmptyDirectory>(entry);
  fs::path path = TRY(resolve_journal_path(root, e.path));
  auto st = TRY(lstat_entry(path));
  if (!st) {
    TRY(file_write::ensure_parent_directories(path.string(), true));
    if (::mkdir(path.c_str(), 0777) != 0) return file_write::fail_errno();
    file_write::sync_directory(path.parent_path().string());
    return {};
  }
  TRY(file_write::create_private_dirs(path.string(), false));
  return {};
}

Result<void> Publication::rollback_to(PublicationSavepoint sp) {
  auto walks = hold_directory();
  if (sp.publication_id != state.id || sp.undo_length > state.undo.size() || sp.cleanup_length > state.cleanup.size())
    return fail(publication_damaged_error());
  if (!journal_started) {
    state.undo.resize(sp.undo_length);
    state.cleanup.resize(sp.cleanup_length);
#ifdef FABLEWICK_FAILPOINTS
    forget_undone_entries();
#endif
    return {};
  }
  auto path = journal_path();
  // Recovery clears the temporary files cut writes left in a folder once the last entry of that
  // folder is undone, before its record goes: with the entries gone from the journal (or the
  // journal gone), nothing would name that folder again. Not earlier, so that an entry still to
  // be undone whose file someone changed has its own bytes set aside, not removed.
  const std::vector<std::string> contents = keep_user_changed_files ? journaled_contents(state.undo)
                                                                    : std::vector<std::string>();
  std::map<std::string, size_t> entries_left_in_folder;
  if (keep_user_changed_files)
    for (size_t k = sp.undo_length; k < state.undo.size(); ++k)
      if (const auto* f = std::get_if<journal::undo::File>(&state.undo[k]))
        ++entries_left_in_folder[fs::path(f->path).parent_path().string()];
  while (state.undo.size() > sp.undo_length) {
    uint64_t n = state.undo.size();
    if (journal.commit_journaled || journal.journaled_undo != n) return fail(publication_damaged_error());
    if (journal.undo_in_progress && *journal.undo_in_progress != n) return fail(publication_damaged_error());
    // Recovery, before it takes back the first entry of a group (none of it taken back yet):
    // a group whose result someone edited is finished forward, it and every group before it
    // kept, and the publication is then committed (commit_recovered_forward).
    if (keep_user_changed_files && !journal.undo_in_progress && sp.undo_length == 0)
      if (TRY(finish_group_forward_if_edited(n))) return {};
    if (!journal.undo_in_progress) {
      uint64_t reserve = TRY(journal::encoded_record_size(journal::record::UndoApplied{n - 1}));
      auto appended = journal::append_encoded(journal, path, journal::record::UndoBegin{n}, state, reserve);
      if (appended) {
        journal.undo_in_progress = n;
      } else if (appended.error().error_code == "project_file_too_large") {
        journal.undo_in_progress = n;
        auto checkpoint = journal::write_checkpoint(journal, path, state);
        if (!checkpoint) {
          journal.undo_in_progress.reset();
          return checkpoint;
        }
      } else {
        return appended;
      }
      uint64_t cost = TRY(journal::encoded_record_size(journal::record::UndoBegin{n}));
      if (journal.undo_reserve < cost) return fail(publication_damaged_error());
      journal.undo_reserve -= cost;
    }
    FABLEWICK_PUBLICATION_STEP(*this, "publication.rollback.after_undo_begin");
    const Undo& entry = state.undo.back();
    bool set_aside = false;
    if (auto applied = apply_journal_entry(entry); !applied) {
      // Recovery keeps what it cannot take back as recorded (a file someone changed after it
      // was journalled, a rename whose ends show neither state, a folder that gained entries)
      // exactly as it stands, and sets the publication's own bytes aside instead of staying
      // blocked on it: every later request would meet the same entry again.
      const bool kept_folder = std::holds_alternative<journal::undo::RemovedEmptyDirectory>(entry) &&
                               applied.error().error_code == error_codes::kPathInvalid;
      if (!keep_user_changed_files || !(is_undecided_entry_failure(applied.error()) || kept_folder)) return applied;
      TRY(set_aside_undecided_entry(*this, n, entry, applied.error().error_code));
      set_aside = true;
    }
    if (auto* f = std::get_if<journal::undo::File>(&entry); !set_aside && f && f->before && f->backup) {
      auto removed = [&]() -> Result<void> {
        fs::path backup = TRY(backup_file_path(directory, *f->backup));
        auto digest = TRY(file_write::hash_file_checked(backup.string()));
        if (digest) {
          if (digest->sha256_hex != *f->before) {
            // A backup cut short by a crash: accepted only as a prefix of the restored file.
            fs::path project = TRY(resolve_journal_path(root, f->path));
            auto restored = TRY(file_write::read_file_limited(project.string(), std::nullopt));
            auto partial = TRY(file_write::read_file_limited(backup.string(), std::nullopt));
            if (!restored || !partial || sha256_hex(restored->bytes) != *f->before ||
                restored->bytes.size() < partial->bytes.size() ||
                restored->bytes.compare(0, partial->bytes.size(), partial->bytes) != 0)
              return fail(publication_damaged_error());
            TRY(file_write::verify_file_hash(project.string(), *f->before));
          }
          TRY(file_write::remove_file_durable(backup.string()));
        }
        return {};
      }();
      if (!removed) {
        // A backup that is not the file's old bytes nor a cut copy of them: recovery keeps the
        // file as it stands and the backup under the conflicts folder.
        if (!keep_user_changed_files || !is_undecided_entry_failure(removed.error())) return removed;
        TRY(set_aside_changed_file(*this, n, *f, removed.error().error_code));
        set_aside = true;
      }
    }
    if (const auto* f = std::get_if<journal::undo::File>(&entry); keep_user_changed_files && f)
      if (--entries_left_in_folder[fs::path(f->path).parent_path().string()] == 0 && !set_aside)
        TRY(file_write::remove_write_leftovers_beside(root, f->path, contents));
    FABLEWICK_PUBLICATION_STEP(*this, "publication.rollback.after_apply");
    if (journal.undo_in_progress != n) return fail(publication_damaged_error());
    auto appended = journal::append_encoded(journal, path, journal::record::UndoApplied{n - 1}, state, 0);
    if (!appended) {
      if (appended.error().error_code != "project_file_too_large") return appended;
      // The fact goes into a checkpoint instead; the snapshot must already show the entry gone.
      state.undo.pop_back();
      journal.undo_in_progress.reset();
      journal.journaled_undo = n - 1;
      auto checkpoint = journal::write_checkpoint(journal, path, state);
      if (!checkpoint) return checkpoint;
    } else {
      journal.undo_in_progress.reset();
      journal.journaled_undo = n - 1;
      state.undo.pop_back();
    }
#ifdef FABLEWICK_FAILPOINTS
    forget_undone_entries();
#endif
    uint64_t cost = TRY(journal::encoded_record_size(journal::record::UndoApplied{n - 1}));
    if (journal.undo_reserve < cost) return fail(publication_damaged_error());
    journal.undo_reserve -= cost;
  }
  TRY(journal::append_trim_cleanup(journal, path, sp.cleanup_length, state));
  state.cleanup.resize(sp.cleanup_length);
  return {};
}

Result<bool> Publication::finish_group_forward_if_edited(uint64_t n) {
  const journal::PublicationJournal::Group* group = nullptr;
  for (const auto& g : journal.groups)
    if (g.undo_end == n && g.undo_start < n) group = &g;
  // A group of one entry has nothing around the edited file to bind to another owner: that
  // entry is kept as it stands, its own bytes set aside, as for any entry recovery cannot take
  // back.
  if (group == nullptr || group->undo_end - group->undo_start < 2 || group->cleanup_end > state.cleanup.size())
    return false;
  auto edited = TRY(edited_group(root, state.undo, group->undo_start, group->undo_end));
  if (!edited) return false;
  if (!TRY(finish_entries_forward(root, state.undo, group->undo_start + edited->ran, group->undo_end, *edited)))
    return false;
  // The deletions the groups taken back had deferred go with them.
  TRY(journal::append_trim_cleanup(journal, journal_path(), group->cleanup_end, state));
  state.cleanup.resize(group->cleanup_end);
  finished_forward = true;
  return true;
}

Result<void> Publication::abort(Publication&& moved) {
  Publication pub = std::move(moved);
  TRY(pub.rollback_to(pub.opening_savepoint()));
  if (pub.journal_started) TRY(pub.discard());
  // A folder made for a journal that never started holds nothing; recovery would remove it too.
  else if (pub.journal_folder_made) (void)::rmdir(pub.directory.c_str());
  return {};
}

Result<void> Publication::discard() {
  auto walks = hold_directory();
  std::map<std::string, std::string> backups;
  for (auto& u : state.undo)
    if (auto* f = std::get_if<journal::undo::File>(&u); f && f->backup && f->before) backups[*f->backup] = *f->before;
  auto names = TRY(list_names(directory));
  bool others = false;
  for (auto& name : names) {
    if (name == journal::kJournalFileName) continue;
    others = true;
    if (!utf8::is_valid(name)) return fail(publication_damaged_error());
    fs::path entry = directory / name;
    if (auto it = journal.staged_directories.find(name); it != journal.staged_directories.end()) {
      if (!journal::is_stage_name(name)) return fail(publication_damaged_error());
      auto id = TRY(file_write::probe_identity(entry.string()));
      if (!id) return fail(publication_damaged_error());
      if (it->second && journal::identity_json_text({id->device, id->inode}) != journal::identity_json_text(*it->second))
        return fail(publication_damaged_error());
      if (!TRY(list_names(entry)).empty()) return fail(publication_damaged_error());
      file_write::forget_walked_folders();
      if (::rmdir(entry.c_str()) != 0) return file_write::fail_errno();
#ifdef FABLEWICK_FAILPOINTS
      ++removals_unflushed;
#endif
      continue;
    }
    auto digest = TRY(file_write::hash_file_checked(entry.string()));
    if (!digest) return fail(publication_damaged_error());
    auto it = backups.find(name);
    if ((it != backups.end() && it->second == digest->sha256_hex) || name == ".DS_Store") {
      TRY(file_write::remove_file_checked(entry.string()));
#ifdef FABLEWICK_FAILPOINTS
      ++removals_unflushed;
#endif
    } else
      return fail(publication_damaged_error());
  }
  if (others) {
    // Flush: the removals above, before the journal goes; a folder left holding backups without
    // its journal would be refused at recovery. Not every file system keeps a folder's entry
    // changes in the order they were made, and this path (an abandoned publication) is rare.
    int fd = planted("publication.plant.skip_backup_removal_flush")
                 ? -1
                 : ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] auto flushed = file_write::full_flush(fd);
#ifdef FABLEWICK_FAILPOINTS
      if (flushed) removals_unflushed = 0;
#endif
      ::close(fd);
    }
  }
  for (auto& name : TRY(list_names(directory)))
    if (name != journal::kJournalFileName) return fail(publication_damaged_error());
  FABLEWICK_PUBLICATION_STEP(*this, "publication.discard.before_journal_remove");
  TRY(file_write::remove_file_checked(journal_path().string()));
  FABLEWICK_PUBLICATION_STEP(*this, "publication.discard.after_journal_remove");
  file_write::forget_walked_folders();
  if (::rmdir(directory.c_str()) != 0) return file_write::fail_errno();
  // A committed publication without a database row and with nothing deleted by hash needs no
  // flush here: a journal that comes back after a power loss is committed, its backups are gone
  // (flushed above), and recovery only removes it again.
  if (journal.commit_journaled && !state.database_bound && state.cleanup.empty()) return {};
  // Flush: the folder's removal, before its database row can go; a journal that outlived a
  // deleted row would be undone although its caller committed.
  file_write::sync_directory(directory.parent_path().string());
  return {};
}

}  // namespace data::publication
