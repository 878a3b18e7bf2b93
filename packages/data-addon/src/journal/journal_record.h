// Journal records and their on-disk frame. A frame is [N][~N][sha256 of the 8 length bytes]
// [N bytes of record JSON][sha256 of the JSON], so a reader can tell a torn tail (a write cut
// short by a crash) from damage. The record texts are byte-exact: their digests are on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "journal/journal_entries.h"

namespace data::journal {

inline constexpr uint64_t kJournalLimit = 67'108'864;        // 64 MiB, the largest journal file
inline constexpr uint64_t kMaxRecordText = 67'108'792;       // largest N so a frame fits 64 MiB
inline constexpr uint64_t kFrameOverhead = 72;
inline constexpr std::string_view kMarker = "FABLEWICK-PUBLICATION\n";

// The publication's persisted state with what the journal recorded about it (the 13-element
// array carried by every Begin record).
struct Snapshot {
  std::string id;
  std::optional<std::string> database;
  bool database_bound = false;
  bool commit_started = false;
  std::vector<Undo> undo;
  std::vector<Cleanup> cleanup;
  bool commit_journaled = false;
  std::optional<uint64_t> undo_in_progress;
  std::vector<uint64_t> cleanups_begun;
  std::vector<uint64_t> cleanups_applied;
  std::vector<std::pair<std::string, std::optional<Identity>>> pending_stages;
  bool reserved_flag = false;
  bool operator==(const Snapshot&) const = default;
};

namespace record {
struct Begin { Snapshot snapshot; bool operator==(const Begin&) const = default; };
struct StageIntent { std::string stage; uint64_t undo = 0; bool operator==(const StageIntent&) const = default; };
struct Intent {
  std::vector<Undo> undo;
  std::vector<Cleanup> cleanup;
  bool operator==(const Intent&) const = default;
};
struct Database {
  std::optional<std::string> database;
  bool sql = false;
  bool operator==(const Database&) const = default;
};
struct Commit { bool operator==(const Commit&) const = default; };
struct UndoBegin { uint64_t remaining = 0; bool operator==(const UndoBegin&) const = default; };
struct UndoApplied { uint64_t remaining = 0; bool operator==(const UndoApplied&) const = default; };
struct TrimCleanup { uint64_t length = 0; bool operator==(const TrimCleanup&) const = default; };
struct CleanupBegin { uint64_t index = 0; bool operator==(const CleanupBegin&) const = default; };
struct CleanupApplied { uint64_t index = 0; bool operator==(const CleanupApplied&) const = default; };
}  // namespace record

using Record = std::variant<record::Begin, record::StageIntent, record::Intent, record::Database, record::Commit,
                            record::UndoBegin, record::UndoApplied, record::TrimCleanup, record::CleanupBegin,
                            record::CleanupApplied>;

// The record's compact JSON text.
std::string record_text(const Record& record);
// Frames an already written record text (the Intent of a sync is assembled as text).
Result<std::string> frame_text(std::string_view text);
Result<std::string> encode_record(const Record& record);
Result<uint64_t> encoded_record_size(const Record& record);

// Reads one record text strictly; the error is "local_data_invalid_json" with the reason.
Result<Record> read_record(std::string_view text);

// SHA-256 of bytes, raw 32 bytes.
std::string sha256_raw(std::string_view bytes);

}  // namespace data::journal
