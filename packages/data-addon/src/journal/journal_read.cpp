// Journal reading, snapshot restore and replay; see journal_read.h. Every rule here checks
// that the bytes are ones the writer could have produced; nothing is repaired except that a
// torn last frame is left out of the state (invariants 3, 5 and 6 of journal.h: read_journal
// walks the frames, replay_record applies the order rules, adopt_checkpoint settles a
// checkpoint left by a crash).
#include "journal/journal_read.h"

#include <algorithm>
#include <cstring>

#include "file_write/atomic.h"


namespace data::journal {
namespace {

std::unexpected<DataError> damaged() { return fail(publication_damaged_error()); }

bool is_unsafe_file_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos;
}

uint32_t get_u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
  return v;
}

void refresh_mirror(PublicationJournal& h, const PersistedState& s) {
  h.journaled_undo = s.undo.size();
  h.journaled_cleanup = s.cleanup.size();
  h.journaled_database = s.database;
  h.journaled_database_bound = s.database_bound;
  h.journaled_commit_started = s.commit_started;
}

}  // namespace

Result<void> check_snapshot_basics(const PersistedState& s, std::string_view expected_id) {
  if (s.id != expected_id) return damaged();
  if (s.commit_started && s.database_bound) return damaged();
  if (s.database && !s.database_bound) return damaged();
  for (size_t k = 0; k < s.undo.size(); ++k)
    if (auto* n = std::get_if<undo::NewDirectory>(&s.undo[k]); n && n->stage != stage_name(k)) return damaged();
  if (s.database && is_unsafe_file_name(*s.database)) return damaged();
  return {};
}

Result<LoadedJournal> restore_snapshot(const Snapshot& snap, std::string_view expected_id) {
  LoadedJournal out;
  auto& s = out.state;
  s.id = snap.id;
  s.undo = snap.undo;
  s.cleanup = snap.cleanup;
  s.database = snap.database;
  s.database_bound = snap.database_bound;
  s.commit_started = snap.commit_started;
  TRY(check_snapshot_basics(s, expected_id));
  if (snap.reserved_flag) return damaged();
  if (snap.commit_started) {
    if (!snap.commit_journaled || snap.undo_in_progress) return damaged();
  } else if (snap.commit_journaled) {
    if (!snap.database_bound || snap.undo_in_progress) return damaged();
  } else {
    if (snap.undo_in_progress && (*snap.undo_in_progress != s.undo.size() || *snap.undo_in_progress == 0))
      return damaged();
    if (!snap.cleanups_begun.empty() || !snap.cleanups_applied.empty()) return damaged();
  }
  auto& h = out.handle;
  h = handle_from_state(s, true, std::nullopt);
  h.commit_journaled = snap.commit_journaled;
  h.undo_in_progress = snap.undo_in_progress;
  for (auto i : snap.cleanups_begun) {
    if (i >= s.cleanup.size() || !h.cleanups_begun.insert(i).second) return damaged();
  }
  for (auto i : snap.cleanups_applied) {
    if (i >= s.cleanup.size() || h.cleanups_begun.contains(i) || !h.cleanups_applied.insert(i).second)
      return damaged();
  }
  for (auto& [name, id] : snap.pending_stages) {
    if (!is_stage_name(name)) return damaged();
    if (!h.staged_directories.emplace(name, id).second) return damaged();
  }
  for (auto& u : s.undo)
    if (auto* n = std::get_if<undo::NewDirectory>(&u)) {
      auto it = h.staged_directories.find(n->stage);
      if (it == h.staged_directories.end() || !it->second ||
          identity_json_text(*it->second) != identity_json_text(n->identity))
        return damaged();
    }
  TRY(recompute_reserves(h));
  return out;
}

Result<void> replay_record(PublicationJournal& h, PersistedState& s, const Record& record) {
  const bool open = !h.commit_journaled && !h.undo_in_progress;
  if (std::holds_alternative<record::Begin>(record)) return damaged();
  if (auto* r = std::get_if<record::StageIntent>(&record)) {
    if (!open || r->undo != s.undo.size() || r->stage != stage_name(r->undo)) return damaged();
    auto it = h.staged_directories.find(r->stage);
    if (it != h.staged_directories.end() && !it->second) return damaged();
    h.staged_directories[r->stage] = std::nullopt;
  } else if (auto* r = std::get_if<record::Intent>(&record)) {
    if (!open || (r->undo.empty() && r->cleanup.empty())) return damaged();
    for (size_t k = 0; k < r->undo.size(); ++k)
      if (auto* n = std::get_if<undo::NewDirectory>(&r->undo[k])) {
        if (n->stage != stage_name(s.undo.size() + k)) return damaged();
        auto it = h.staged_directories.find(n->stage);
        if (it == h.staged_directories.end() || it->second) return damaged();
      }
    for (auto& u : r->undo)
      if (auto* n = std::get_if<undo::NewDirectory>(&u)) h.staged_directories[n->stage] = n->identity;
    const uint64_t undo_start = s.undo.size();
    s.undo.insert(s.undo.end(), r->undo.begin(), r->undo.end());
    s.cleanup.insert(s.cleanup.end(), r->cleanup.begin(), r->cleanup.end());
    h.groups.push_back({undo_start, s.undo.size(), s.cleanup.size()});
  } else if (auto* r = std::get_if<record::Database>(&record)) {
    if (!open) return damaged();
    s.database = r->database;
    s.database_bound = r->sql;
    TRY(check_snapshot_basics(s, s.id));
  } else if (std::holds_alternative<record::Commit>(record)) {
    if (!open) return damaged();
    h.commit_journaled = true;
    if (!s.database_bound) s.commit_started = true;
  } else if (auto* r = std::get_if<record::UndoBegin>(&record)) {
    if (!open || r->remaining == 0 || r->remaining != s.undo.size()) return damaged();
    h.undo_in_progress = r->remaining;
  } else if (auto* r = std::get_if<record::UndoApplied>(&record)) {
    if (r->remaining == UINT64_MAX || h.undo_in_progress != r->remaining + 1 || s.undo.size() != r->remaining + 1)
      return damaged();
    s.undo.pop_back();
    h.undo_in_progress.reset();
  } else if (auto* r = std::get_if<record::TrimCleanup>(&record)) {
    if (!open || r->length >= s.cleanup.size()) return damaged();
    s.cleanup.resize(r->length);
  } else if (auto* r = std::get_if<record::CleanupBegin>(&record)) {
    if (!h.commit_journaled || r->index >= s.cleanup.size() || h.cleanups_applied.contains(r->index) ||
        h.cleanups_begun.contains(r->index))
      return damaged();
    h.cleanups_begun.insert(r->index);
  } else if (auto* r = std::get_if<record::CleanupApplied>(&record)) {
    if (!h.commit_journaled || !h.cleanups_begun.contains(r->index) || h.cleanups_applied.contains(r->index))
      return damaged();
    h.cleanups_begun.erase(r->index);
    h.cleanups_applied.insert(r->index);
  }
  refresh_mirror(h, s);
  return {};
}

Result<uint64_t> frame_end(uint64_t offset, uint64_t n) {
  if (n == 0 || offset + n + kFrameOverhead > kJournalLimit) return damaged();
  return offset + n + kFrameOverhead;
}

namespace {

// The frame at `at` when it is whole and its bytes are the ones written (both digests match):
// its end and whether it carries kDurableBeforeMark.
struct WholeFrame {
  uint64_t end = 0;
  bool marked = false;
};
std::optional<WholeFrame> whole_frame_at(std::string_view b, uint64_t at) {
  if (b.size() - at < kFrameOverhead) return std::nullopt;
  const uint32_t word = get_u32(b, at);
  if (get_u32(b, at + 4) != ~word) return std::nullopt;
  const uint32_t n = word & ~kDurableBeforeMark;
  if (n == 0 || at + n + kFrameOverhead > std::min<uint64_t>(b.size(), kJournalLimit)) return std::nullopt;
  if (b.substr(at + 8, 32) != sha256_raw(b.substr(at, 8))) return std::nullopt;
  if (b.substr(at + 40 + n, 32) != sha256_raw(b.substr(at + 40, n))) return std::nullopt;
  return WholeFrame{at + n + kFrameOverhead, (word & kDurableBeforeMark) != 0};
}

// A bad frame at `bad` (whole in length, bytes not as written) is an unflushed tail unless a
// later whole frame carries the mark: that frame was written when every byte before it,
// the bad frame's included, was durable. The search steps byte by byte over what is not a
// whole frame (a hole left by a write that never reached the disk has no frame boundaries)
// and from frame to frame over what is.
bool marked_frame_after(std::string_view b, uint64_t bad) {
  for (uint64_t at = bad + 1; at + kFrameOverhead <= b.size();) {
    if (auto frame = whole_frame_at(b, at)) {
      if (frame->marked) return true;
      at = frame->end;
    } else {
      ++at;
    }
  }
  return false;
}

}  // namespace

Result<LoadedJournal> read_journal(std::string_view b, std::string_view expected_id, const JournalFileState& fs) {
  if (b.size() < kMarker.size() || !b.starts_with(kMarker)) return fail(journal_invalid_error());
  std::optional<LoadedJournal> loaded;
  uint64_t offset = kMarker.size();
  // A frame that is not as written: damage when a later marked frame shows it was durable,
  // else the start of an unflushed tail (the walk stops there).
  auto bad_frame = [&]() -> Result<void> {
    if (marked_frame_after(b, offset)) return damaged();
    return {};
  };
  while (offset < b.size()) {
    uint64_t r = b.size() - offset;
    if (r < 40) {
      if (r <= 3) break;
      uint32_t word = get_u32(b, offset);
      TRY(frame_end(offset, word & ~kDurableBeforeMark));
      if (r < 8) break;
      if (get_u32(b, offset + 4) != ~word) return damaged();
      auto digest = sha256_raw(b.substr(offset, 8));
      if (b.substr(offset + 8) == std::string_view(digest).substr(0, r - 8)) break;
      return damaged();
    }
    uint32_t word = get_u32(b, offset);
    uint32_t n = word & ~kDurableBeforeMark;
    if (get_u32(b, offset + 4) != ~word || b.substr(offset + 8, 32) != sha256_raw(b.substr(offset, 8))) {
      TRY(bad_frame());
      break;
    }
    // A header as written that no writer writes (N of 0, a frame past the limit) is damage.
    uint64_t end = TRY(frame_end(offset, n));
    if (end - offset > r) break;
    auto payload = b.substr(offset + 40, n);
    if (b.substr(offset + 40 + n, 32) != sha256_raw(payload)) {
      TRY(bad_frame());
      break;
    }
    auto rec = read_record(payload);
    if (!rec) return damaged();
    if (!loaded) {
      auto* begin = std::get_if<record::Begin>(&*rec);
      if (!begin) return damaged();
      loaded = TRY(restore_snapshot(begin->snapshot, expected_id));
    } else {
      TRY(replay_record(loaded->handle, loaded->state, *rec));
    }
    offset = end;
  }
  if (!loaded) return damaged();
  loaded->handle.file_state = fs;
  loaded->handle.length = offset;
  // Bytes read back may still be in the page cache only (after a kill): until this handle
  // flushes, nothing it appends claims that they are durable.
  loaded->handle.unflushed_tail = true;
  TRY(recompute_reserves(loaded->handle));
  return std::move(*loaded);
}

Result<DecodedCheckpoint> decode_checkpoint(std::string_view b, std::string_view expected_id) {
  if (b.size() < 62 || !b.starts_with(kMarker)) return damaged();
  uint32_t n = get_u32(b, 22);
  if (get_u32(b, 26) != ~n) return damaged();
  if (b.substr(30, 32) != sha256_raw(b.substr(22, 8))) return damaged();
  if (n < 1 || n > kJournalLimit - 94) return damaged();
  if (b.size() < uint64_t(n) + 62 || b.size() > uint64_t(n) + 94) return damaged();
  auto rec = read_record(b.substr(62, n));
  if (!rec) return damaged();
  auto* begin = std::get_if<record::Begin>(&*rec);
  if (!begin) return damaged();
  DecodedCheckpoint out;
  out.loaded = TRY(restore_snapshot(begin->snapshot, expected_id));
  out.canonical = TRY(encode_snapshot(out.loaded.handle, out.loaded.state));
  if (out.canonical.size() < b.size() || std::string_view(out.canonical).substr(0, b.size()) != b) return damaged();
  return out;
}

Result<void> adopt_checkpoint(PublicationJournal& h, PersistedState& state, const std::filesystem::path& journal_path,
                              const std::filesystem::path& checkpoint_path, std::string_view bytes) {
  auto k = TRY(decode_checkpoint(bytes, state.id));
  const auto& K = k.loaded.handle;
  std::optional<Record> step;
  if (K.commit_journaled && !h.commit_journaled) {
    step = record::Commit{};
  } else if (K.journaled_undo + 1 == h.journaled_undo) {
    step = record::UndoApplied{K.journaled_undo};
  } else if (!h.undo_in_progress && K.undo_in_progress == h.journaled_undo) {
    step = record::UndoBegin{h.journaled_undo};
  } else if (K.journaled_cleanup < h.journaled_cleanup) {
    step = record::TrimCleanup{K.journaled_cleanup};
  } else {
    std::vector<uint64_t> applied, begun;
    for (auto i : K.cleanups_applied)
      if (!h.cleanups_applied.contains(i)) applied.push_back(i);
    for (auto i : K.cleanups_begun)
      if (!h.cleanups_begun.contains(i)) begun.push_back(i);
    if (applied.size() == 1) step = record::CleanupApplied{applied[0]};
    else if (begun.size() == 1) step = record::CleanupBegin{begun[0]};
    else return damaged();
  }
  auto current = TRY(encode_snapshot(h, state));
  auto copy = TRY(decode_checkpoint(current, state.id)).loaded;
  TRY(replay_record(copy.handle, copy.state, *step));
  TRY(recompute_reserves(copy.handle));
  if (TRY(encode_snapshot(copy.handle, copy.state)) != k.canonical) return damaged();
  if (std::holds_alternative<record::Commit>(*step)) {
    // The commit point never became durable: the publication stays uncommitted.
    return file_write::remove_file_durable(checkpoint_path.string());
  }
  PublicationJournal writer = h;
  TRY(write_file_durably(writer, journal_path, k.canonical, kCheckpointFileName, true));
  copy.handle.usable = writer.usable;
  copy.handle.file_state = writer.file_state;
  copy.handle.length = writer.length;
  h = std::move(copy.handle);
  state = std::move(copy.state);
  return {};
}

}  // namespace data::journal
