// Transcript log files: opening with identity checks, appending inside the caller's store
// transaction, and reading records back by offset and length from the index. Ordering that
// matters: record bytes reach the file (and are flushed) before the index rows and log_bytes
// that make them count are committed by the caller, so a crash at any point leaves either
// the old committed state or the new one, plus at most an unreferenced tail.
#include "agent_session/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include "agent_session/session_queries.h"
#include "base/failpoint.h"
#include "base/json_equal.h"
#include "file_write/errors.h"
#include "json/reader.h"

namespace data::agent_session {
namespace {

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated(std::string_view t) noexcept {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

DataError io_failed(int err) { return DataError::from_io_error(error_codes::kIoFailed, err); }

DataError log_invalid_error() { return DataError(std::string(codes::kLogInvalid)); }


constexpr std::string_view kIndexColumns = "SELECT position,byte_offset,byte_length,content_hash FROM novel_agent_session_log_records";

}  // namespace

bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex);
  if (text.size() == 36) return is_hyphenated(text);
  if (text.size() == 38) return text.front() == '{' && text.back() == '}' && is_hyphenated(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 45) return text.substr(0, kUrn.size()) == kUrn && is_hyphenated(text.substr(kUrn.size()));
  return false;
}

Result<std::string> log_name(std::string_view session_id) {
  if (!is_uuid_text(session_id)) return fail(session_invalid_error());
  return std::string(session_id) + std::string(kLogExtension);
}

Result<std::string> log_path(std::string_view folder, std::string_view session_id) {
  return std::string(folder) + "/" + TRY(log_name(session_id));
}

Result<LogFolder> LogFolder::open(std::string path, bool create) {
  file_write::UniqueFd fd = TRY(file_write::open_private_dirs(path, create));
  return LogFolder(std::move(path), std::move(fd));
}

namespace {

Result<void> check_identity(int fd, const struct stat& path_status) {
  struct stat open_status {};
  if (::fstat(fd, &open_status) != 0) return fail(io_failed(errno));
  const bool same = S_ISREG(open_status.st_mode) && S_ISREG(path_status.st_mode) && open_status.st_nlink == 1 &&
                    path_status.st_nlink == 1 && open_status.st_dev == path_status.st_dev &&
                    open_status.st_ino == path_status.st_ino;
  if (!same) return fail(log_invalid_error());
  return {};
}

}  // namespace

Result<void> check_file_identity(int fd, std::string_view path) {
  struct stat path_status {};
  std::string c_path(path);
  if (::lstat(c_path.c_str(), &path_status) != 0) return fail(io_failed(errno));
  return check_identity(fd, path_status);
}

Result<void> check_file_identity_at(int fd, int dir_fd, std::string_view name) {
  struct stat path_status {};
  std::string c_name(name);
  if (::fstatat(dir_fd, c_name.c_str(), &path_status, AT_SYMLINK_NOFOLLOW) != 0) return fail(io_failed(errno));
  return check_identity(fd, path_status);
}

void sync_path_best_effort(std::string_view path) noexcept {
  std::string c_path(path);
  int fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)file_write::full_flush(fd);
  ::close(fd);
}

void sync_folder_best_effort(int dir_fd) noexcept {
  // The folder's own descriptor may be good only for *at calls; "." opens it for flushing.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)file_write::full_flush(fd);
  ::close(fd);
}

Result<OpenLog> open_log(LogStore store, std::string_view session_id, LogMode mode) {
  const std::string name = TRY(log_name(session_id));
  auto committed = TRY(read_log_bytes(store.connection, session_id));
  if (!committed) return fail(std::string(codes::kSessionNotFound));
  if (*committed < 0 || *committed > kMaxLogBytes) return fail(log_index_invalid_error());

  const int dir = store.folder.fd();
  struct stat entry {};
  bool missing = false;
  if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(io_failed(errno));
    missing = true;
  } else if (!S_ISREG(entry.st_mode)) {
    return fail(log_invalid_error());
  }

  const bool write = mode == LogMode::Write;
  int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
  // Only an empty log may come into being; a log that should hold committed bytes and is
  // gone must fail rather than silently start over.
  if (write && missing && *committed == 0) flags |= O_CREAT | O_EXCL;
  file_write::UniqueFd fd(::openat(dir, name.c_str(), flags, 0600));
  if (!fd) return fail(io_failed(errno));
  TRY(check_file_identity_at(fd.get(), dir, name));

  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail(io_failed(errno));
  if (status.st_size < *committed) return fail(log_invalid_error());
  if (write && status.st_size > *committed) {
    // The tail of a write whose transaction never committed.
    if (::ftruncate(fd.get(), *committed) != 0) return fail(io_failed(errno));
  }
  return OpenLog{std::move(fd), *committed};
}

namespace {

// The state shared by the appends of one turn write.
struct WriteState {
  LogStore store;
  const std::string& session_id;
  const std::string& turn_id;
  std::map<int64_t, json::Value> existing;  // index rows by position, read once before the appends
  std::optional<OpenLog> handle;            // opened by the first append that writes
  int64_t end = 0;                          // where the next record goes
};

std::map<int64_t, json::Value> index_rows_by_position(std::vector<json::Value> rows) {
  std::map<int64_t, json::Value> by_position;
  for (json::Value& row : rows) {
    int64_t key = integer_member(row, "position").value_or(-2);
    by_position.insert_or_assign(key, std::move(row));
  }
  return by_position;
}

std::string record_bytes(std::string_view turn_id, int64_t position, const json::Value& value) {
  json::Object record;
  record.insert("turnId", json::Value(std::string(turn_id)));
  record.insert("position", json::Value(static_cast<long long>(position)));
  record.insert("value", value);
  std::string bytes = json::Value(std::move(record)).dump();
  bytes.push_back('\n');
  return bytes;
}

Result<void> append_record(WriteState& state, int64_t position, const json::Value& value) {
  const std::string bytes = record_bytes(state.turn_id, position, value);
  const std::string hash = sha256_hex(bytes);
  if (auto found = state.existing.find(position); found != state.existing.end()) {
    const json::Value* stored_hash = found->second.get("content_hash");
    if (stored_hash && stored_hash->as_string() && *stored_hash->as_string() == hash) return {};
    // Same value, other bytes (members in another order): nothing to rewrite. A damaged
    // existing record blocks the rewrite of its position.
    OpenLog reader = TRY(open_log(state.store, state.session_id, LogMode::Read));
    json::Value stored = TRY(read_record(reader.fd.get(), reader.committed, state.turn_id, found->second));
    if (json_equal(stored, value)) return {};
  }
  if (bytes.size() > kMaxRecordBytes) return fail(log_record_too_large_error());
  if (!state.handle) state.handle = TRY(open_log(state.store, state.session_id, LogMode::Write));
  const int fd = state.handle->fd.get();
  if (::lseek(fd, state.end, SEEK_SET) < 0) return fail(io_failed(errno));
  TRY(file_write::write_all(fd, bytes));
  FABLEWICK_FAILPOINT("session_log.appended");
  const auto length = static_cast<int64_t>(bytes.size());
  auto upserted = sqlite::execute_with_values(
      state.store.connection,
      "INSERT INTO novel_agent_session_log_records(turn_id,position,byte_offset,byte_length,content_hash) "
      "VALUES(?,?,?,?,?) ON CONFLICT(turn_id,position) DO UPDATE SET byte_offset=excluded.byte_offset,"
      "byte_length=excluded.byte_length,content_hash=excluded.content_hash",
      {state.turn_id, position, state.end, length, hash});
  if (!upserted) return fail(sqlite::to_data_error(upserted.error()));
  // The bytes stay in the file, but the caller's transaction fails, so they stay uncommitted.
  if (state.end > kMaxLogBytes - length) return fail(log_record_too_large_error());
  state.end += length;
  return {};
}

Result<void> check_transcript_positions(const TranscriptWrite& transcript) {
  std::optional<int64_t> previous;
  for (const TranscriptEntry& entry : transcript.entries) {
    const bool ordered = previous ? entry.position > *previous : entry.position >= 0;
    if (!ordered || static_cast<uint64_t>(entry.position) >= transcript.length) {
      return fail(std::string(error_codes::kInvalidRequest),
                  "transcript entry positions must increase strictly from 0 and stay below the transcript length");
    }
    previous = entry.position;
  }
  return {};
}

// Whether positions 0 to `length` all hold an entry once `entries` are written over a turn
// that held 0 to `held_end`: the entries at and past the held end must follow it one by one.
bool fills_transcript(const std::vector<TranscriptEntry>& entries, int64_t held_end, int64_t length) {
  int64_t next = held_end;
  for (const TranscriptEntry& entry : entries) {
    if (entry.position < next) continue;
    if (entry.position != next) return false;
    ++next;
  }
  return next >= length;
}

// The log folder and the three folders above it (for a project, up to its root): a new log's
// directory entry must survive a crash as well as its bytes. The folders above are reached
// through ".." from the held folder, so they are the ones the log really lives in.
void sync_new_log_folders(const LogFolder& folder) {
  sync_folder_best_effort(folder.fd());
  file_write::UniqueFd current;
  int dir = folder.fd();
  for (int i = 0; i < 3; ++i) {
    file_write::UniqueFd parent(::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return;
    sync_folder_best_effort(parent.get());
    current = std::move(parent);
    dir = current.get();
  }
}

}  // namespace

Result<void> write_turn_log(const TurnLogWrite& write) {
  sqlite::Connection& connection = write.store.connection;
  if (!connection.in_transaction()) return fail(std::string(codes::kLogTransactionRequired));
  if (!is_uuid_text(write.turn_id)) return fail(session_invalid_error());
  auto turn = query_row_object(connection, "SELECT 1 FROM novel_agent_session_turns WHERE id=? AND session_id=?",
                               {write.turn_id, write.session_id});
  if (!turn) return fail(std::move(turn).error());
  if (!*turn) return fail(std::string(codes::kTurnNotFound));
  if (write.transcript) TRY(check_transcript_positions(*write.transcript));

  // Every committed write leaves the turn's entries at positions 0 to some end without a gap
  // (the check below refuses anything else, in the same transaction), so the end alone tells
  // which positions the turn already holds: a look at its last index row rather than a count
  // of all its rows, which grew with the turn.
  const int64_t held_end = write.transcript ? TRY(transcript_end(connection, write.turn_id)) : 0;
  const bool has_entries = write.transcript && !write.transcript->entries.empty();
  WriteState state{write.store, write.session_id, write.turn_id, {}, std::nullopt, 0};
  if (write.body || has_entries) {
    const int64_t lower = write.body ? -1 : write.transcript->entries.front().position;
    const int64_t upper = has_entries ? write.transcript->entries.back().position : -1;
    auto rows = TRY(query_row_objects(connection, std::string(kIndexColumns) + " WHERE turn_id=? AND position>=? AND position<=?",
                                      {write.turn_id, lower, upper}));
    state.existing = index_rows_by_position(std::move(rows));
  }
  auto committed = TRY(read_log_bytes(connection, write.session_id));
  if (!committed) return fail(std::string(codes::kSessionNotFound));
  state.end = *committed;
  const bool first_bytes = *committed == 0;

  if (write.body) TRY(append_record(state, -1, *write.body));
  if (write.transcript) {
    for (const TranscriptEntry& entry : write.transcript->entries) TRY(append_record(state, entry.position, entry.value));
    const auto length = static_cast<int64_t>(std::min<uint64_t>(write.transcript->length, std::numeric_limits<int64_t>::max()));
    auto removed = sqlite::execute_with_values(
        connection, "DELETE FROM novel_agent_session_log_records WHERE turn_id=? AND position>=?", {write.turn_id, length});
    if (!removed) return fail(sqlite::to_data_error(removed.error()));
    if (!fills_transcript(write.transcript->entries, held_end, length)) {
      return fail(std::string(codes::kTranscriptIncomplete));
    }
  }

  if (state.handle) {
    TRY(file_write::full_flush(state.handle->fd.get()));
    FABLEWICK_FAILPOINT("session_log.flushed");
    if (first_bytes) sync_new_log_folders(write.store.folder);
    state.handle.reset();
  }
  auto updated = sqlite::execute_with_values(connection, "UPDATE novel_agent_sessions SET log_bytes=? WHERE id=?",
                                             {state.end, write.session_id});
  if (!updated) return fail(sqlite::to_data_error(updated.error()));
  return {};
}

Result<json::Value> read_record(int fd, int64_t committed, std::string_view turn_id, const json::Value& index_row) {
  auto offset = integer_member(index_row, "byte_offset");
  auto length = integer_member(index_row, "byte_length");
  if (!offset || !length || *offset < 0 || *length < 1 || static_cast<uint64_t>(*length) > kMaxRecordBytes ||
      *offset > std::numeric_limits<int64_t>::max() - *length || *offset + *length > committed) {
    return fail(log_index_invalid_error());
  }
  std::string bytes(static_cast<size_t>(*length), '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(*offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DataError::from_io_error(codes::kLogTruncated, errno));
    }
    if (n == 0) return fail(std::string(codes::kLogTruncated), "failed to fill whole buffer");
    filled += static_cast<size_t>(n);
  }
  const json::Value* expected_hash = index_row.get("content_hash");
  if (!expected_hash || !expected_hash->as_string() || *expected_hash->as_string() != sha256_hex(bytes)) {
    return fail(std::string(codes::kLogChecksumMismatch));
  }
  // Repeated keys are kept so that a record with a member twice is not taken for a record.
  auto parsed = json::parse(bytes, json::ReadOptions{json::DuplicateKeys::KeepAll});
  if (!parsed) return fail(DataError::from_json_error(error_codes::kInvalidJson, parsed.error()));
  const json::Object* record = parsed->as_object();
  const json::Value* position = index_row.get("position");
  if (record == nullptr || record->size() != 3 || record->has_repeated_keys()) {
    return fail(std::string(codes::kLogIdentityMismatch));
  }
  const json::Value* record_turn = record->find("turnId");
  const json::Value* record_position = record->find("position");
  json::Value* value = parsed->as_object()->find("value");
  if (!record_turn || !record_turn->as_string() || *record_turn->as_string() != turn_id || !record_position ||
      !position || !(*record_position == *position) || !value) {
    return fail(std::string(codes::kLogIdentityMismatch));
  }
  return std::move(*value);
}

Result<TurnBody> read_turn_body(LogStore store, std::string_view session_id, std::string_view turn_id) {
  auto row = TRY(query_row_object(store.connection, std::string(kIndexColumns) + " WHERE turn_id=? AND position=-1",
                                  {std::string(turn_id)}));
  if (!row) return fail(std::string(codes::kLogBodyMissing));
  OpenLog log = TRY(open_log(store, session_id, LogMode::Read));
  json::Value value = TRY(read_record(log.fd.get(), log.committed, turn_id, *row));
  auto length = integer_member(*row, "byte_length");
  if (!length || *length < 0) return fail(log_index_invalid_error());
  return TurnBody{std::move(value), *length};
}

Result<TranscriptPage> read_transcript_page(LogStore store, std::string_view session_id, std::string_view turn_id,
                                            std::optional<int64_t> before, int64_t limit, uint64_t byte_budget) {
  const int64_t bound = before.value_or(kMaxLogBytes);
  auto rows = TRY(query_row_objects(
      store.connection, std::string(kIndexColumns) + " WHERE turn_id=? AND position>=0 AND position<? ORDER BY position DESC LIMIT ?",
      {std::string(turn_id), bound, limit}));
  TranscriptPage page;
  // A turn without entries reads fine even when its session has no log file yet.
  if (rows.empty()) return page;
  OpenLog log = TRY(open_log(store, session_id, LogMode::Read));
  for (const json::Value& row : rows) {
    auto length = integer_member(row, "byte_length");
    if (!length || *length < 0) return fail(log_index_invalid_error());
    const uint64_t bytes = static_cast<uint64_t>(*length);
    const uint64_t total = page.byte_total > std::numeric_limits<uint64_t>::max() - bytes
                               ? std::numeric_limits<uint64_t>::max()
                               : page.byte_total + bytes;
    if (!page.entries.empty() && total > byte_budget) break;
    page.entries.push_back(TRY(read_record(log.fd.get(), log.committed, turn_id, row)));
    auto position = integer_member(row, "position");
    if (!position) return fail(log_index_invalid_error());
    page.oldest_position = *position;
    page.byte_total = total;
  }
  std::reverse(page.entries.begin(), page.entries.end());
  return page;
}

Result<Transcript> read_transcript(LogStore store, std::string_view session_id, std::string_view turn_id) {
  Transcript transcript;
  std::optional<int64_t> before;
  std::vector<std::vector<json::Value>> pages;  // newest page first
  for (;;) {
    TranscriptPage page =
        TRY(read_transcript_page(store, session_id, turn_id, before, kTranscriptPageLimit, kTranscriptPageBytes));
    transcript.byte_total += page.byte_total;
    pages.push_back(std::move(page.entries));
    if (page.oldest_position == 0) break;
    before = page.oldest_position;
  }
  for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
    for (json::Value& entry : *page) transcript.entries.push_back(std::move(entry));
  }
  return transcript;
}

Result<json::Object> read_checkpoint_record(LogStore store, std::string_view session_id, std::string_view turn_id) {
  TurnBody body = TRY(read_turn_body(store, session_id, turn_id));
  json::Object* object = body.value.as_object();
  if (object == nullptr) return fail(session_invalid_error());
  return std::move(*object);
}

Result<std::vector<json::Value>> read_turn_entries(LogStore store, std::string_view session_id,
                                                   std::string_view turn_id) {
  Transcript transcript = TRY(read_transcript(store, session_id, turn_id));
  return std::move(transcript.entries);
}

void settle_open_entries(std::vector<json::Value>& entries) {
  for (json::Value& entry : entries) {
    json::Object* object = entry.as_object();
    if (object == nullptr) continue;
    const json::Value* kind = object->find("kind");
    const json::Value* status = object->find("status");
    if (!kind || !status || !kind->as_string() || !status->as_string()) continue;
    if (*kind->as_string() == "assistant" && *status->as_string() == "streaming") {
      object->insert("status", json::Value("interrupted"));
    } else if (*kind->as_string() == "tool" && *status->as_string() == "running") {
      object->insert("status", json::Value("failed"));
    }
  }
}

Result<void> write_turn_records(LogStore store, std::string_view session_id, std::string_view turn_id,
                                json::Object checkpoint, std::vector<json::Value> entries) {
  TranscriptWrite transcript;
  transcript.length = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    transcript.entries.push_back({static_cast<int64_t>(i), std::move(entries[i])});
  }
  return write_turn_log(TurnLogWrite{store, std::string(session_id), std::string(turn_id),
                                     json::Value(std::move(checkpoint)), std::move(transcript)});
}

}  // namespace data::agent_session
