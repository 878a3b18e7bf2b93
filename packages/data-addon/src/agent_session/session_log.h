// The transcript logs of the agent session store: one append-only JSON-lines file per session
// ("<id>.jsonl" in the log folder) holding each turn's body (position -1) and transcript
// entries (0, 1, ...). The database is the commit point: a record counts only once its row in
// novel_agent_session_log_records and the session's log_bytes are committed. Bytes past
// log_bytes are the tail of a write whose transaction never committed; readers never look
// at them and the next writer cuts them off before appending.
//
// Record frame: {"turnId":<text>,"position":<integer>,"value":<any>} written compactly, then
// one line feed; 1 to 16 MiB with the line feed; content hash = SHA-256 hex of those bytes.
// A record is never changed in place: rewriting a position appends a new record and moves
// the index row, so the file may hold older copies no row points to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "file_write/probe.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "sqlite/sqlite.h"

namespace data::agent_session {

inline constexpr uint64_t kMaxRecordBytes = 16u * 1024 * 1024;
inline constexpr int64_t kMaxLogBytes = (int64_t{1} << 53) - 1;
inline constexpr std::string_view kLogExtension = ".jsonl";

// The folder of the logs, opened once by the verified folder walk (from "/", no link on the
// way). SQLite is not the only thing that reaches files by path: a log opened as
// "<folder>/<id>.jsonl" follows a folder on the way that was swapped for a link after the
// walk, and would put a session's records (and its deletions) outside the project. So every
// open, status, rename and removal of a log names the log relative to this descriptor
// (openat, fstatat, renameat, unlinkat); the path is kept for messages only.
class LogFolder {
 public:
  // With create, missing folders are made (0700). "local_data_path_invalid" for a link or a
  // file on the way, "local_data_io_failed" for a missing folder without create.
  static Result<LogFolder> open(std::string path, bool create);

  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_.get(); }

 private:
  LogFolder(std::string path, file_write::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  file_write::UniqueFd fd_;
};

// The connection of the store and the folder of its logs.
struct LogStore {
  sqlite::Connection& connection;
  const LogFolder& folder;
};

// True for a UUID in one of its four spellings: 32 hex digits, the hyphenated form, the
// hyphenated form in braces, or "urn:uuid:" and the hyphenated form (hex in either case).
bool is_uuid_text(std::string_view text) noexcept;

// "<id>.jsonl" with the id exactly as stored; "novel_agent_session_invalid" for an id that is
// no UUID (so no name ever leaves the folder).
Result<std::string> log_name(std::string_view session_id);
// "<folder>/<id>.jsonl": the same name under the folder's path, for messages and reports.
Result<std::string> log_path(std::string_view folder, std::string_view session_id);

enum class LogMode { Read, Write };

struct OpenLog {
  file_write::UniqueFd fd;
  int64_t committed = 0;  // log_bytes: nothing past it is read
};

// Opens the session's log without following links, its identity checked. Write mode creates
// the file (0600, exclusively) only while log_bytes is 0, and cuts off an uncommitted tail;
// read mode never changes the file.
Result<OpenLog> open_log(LogStore store, std::string_view session_id, LogMode mode);

// The open file and the entry at the path (not followed) are one regular file with exactly
// one link; "novel_agent_session_log_invalid" otherwise.
Result<void> check_file_identity(int fd, std::string_view path);
// The same for the entry `name` of the open folder `dir_fd`.
Result<void> check_file_identity_at(int fd, int dir_fd, std::string_view name);

// Flushes a file or folder to stable storage; every failure (a missing path included) is
// ignored.
void sync_path_best_effort(std::string_view path) noexcept;
// Flushes the folder of `dir_fd` (which may be a descriptor only good for *at calls); every
// failure is ignored.
void sync_folder_best_effort(int dir_fd) noexcept;

struct TranscriptEntry {
  int64_t position = 0;
  json::Value value;
};

// What a turn write (re)writes: the body and/or transcript entries (strictly increasing
// positions below `length`). Positions not listed keep their records; indexed entries at or
// past `length` are dropped.
struct TranscriptWrite {
  std::vector<TranscriptEntry> entries;
  uint64_t length = 0;
};

struct TurnLogWrite {
  LogStore store;
  std::string session_id;
  std::string turn_id;
  std::optional<json::Value> body;
  std::optional<TranscriptWrite> transcript;
};

// Appends the changed records and points the index at them, inside the caller's open
// transaction ("novel_agent_session_log_transaction_required" otherwise); the records are
// flushed before it returns, and count once the caller commits. An unchanged record is not
// written again.
Result<void> write_turn_log(const TurnLogWrite& write);

// One indexed record read back and checked: bounds, SHA-256, and that it is the record of
// this turn and position. Answers its "value".
Result<json::Value> read_record(int fd, int64_t committed, std::string_view turn_id, const json::Value& index_row);

struct TurnBody {
  json::Value value;
  int64_t byte_length = 0;
};
Result<TurnBody> read_turn_body(LogStore store, std::string_view session_id, std::string_view turn_id);

// Entries below `before` read newest first, at most `limit`, stopping before the byte budget
// is passed (the first entry is always taken); returned in ascending order.
struct TranscriptPage {
  std::vector<json::Value> entries;
  int64_t oldest_position = 0;
  uint64_t byte_total = 0;
};
Result<TranscriptPage> read_transcript_page(LogStore store, std::string_view session_id, std::string_view turn_id,
                                            std::optional<int64_t> before, int64_t limit, uint64_t byte_budget);

inline constexpr int64_t kTranscriptPageLimit = 100;
inline constexpr uint64_t kTranscriptPageBytes = 262144;

struct Transcript {
  std::vector<json::Value> entries;
  uint64_t byte_total = 0;
};
// A turn's whole transcript, read in pages of 100 entries or 256 KiB.
Result<Transcript> read_transcript(LogStore store, std::string_view session_id, std::string_view turn_id);

// What copying a turn into another session needs of the log.
// The body record (position -1) as an object; "novel_agent_session_invalid" for another value.
Result<json::Object> read_checkpoint_record(LogStore store, std::string_view session_id, std::string_view turn_id);
// The turn's transcript entries in order.
Result<std::vector<json::Value>> read_turn_entries(LogStore store, std::string_view session_id,
                                                   std::string_view turn_id);
// Entries a run left open are closed: a streaming assistant entry becomes "interrupted", a
// running tool entry "failed".
void settle_open_entries(std::vector<json::Value>& entries);
// Writes the body and the entries (numbered from 0) as a turn's records, inside the caller's
// transaction.
Result<void> write_turn_records(LogStore store, std::string_view session_id, std::string_view turn_id,
                                json::Object checkpoint, std::vector<json::Value> entries);

}  // namespace data::agent_session
