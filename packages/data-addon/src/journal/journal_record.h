// Journal records and their on-disk frame. A frame is [W][~W][sha256 of the 8 length bytes]
// [N bytes of record JSON][sha256 of the JSON], so a reader can tell a torn tail (a write cut
// short by a crash) from damage. The record texts are byte-exact: their digests are on disk.
//
// The first word W is N, the text's length (below 2^27), or N with kDurableBeforeMark set.
// The mark says that every byte of the journal before the frame was on stable storage when
// the frame was written (the append before it was flushed, or the file was written whole and
// flushed before it got its name). An append made without its own flush may reach the disk
// after a later one, leaving a hole that later frames follow; such a hole lies after the last
// flush, so no later frame carries the mark past it, and the reader takes the hole and what
// follows as an unflushed tail. A bad frame that a later marked frame follows lies inside
// flushed bytes: damage. Frames of a whole-file write (the Begin record, the records written
// with a journal's start) and every frame of journals written before the mark existed have it
// clear, and read exactly as they always did; the mark changes neither N nor the frame length.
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
inline constexpr uint32_t kDurableBeforeMark = 0x8000'0000;  // in the first word (see above)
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
// Sets kDurableBeforeMark in a frame built by frame_text or encode_record (its complement word
// and header digest follow).
void mark_durable_before(std::string& frame);
// The same for every frame of a run of whole frames (the records written with a journal's
// start, which get their name only once the whole file is flushed).
std::string marked_frames(std::string_view frames);
Result<uint64_t> encoded_record_size(const Record& record);

// Reads one record text strictly; the error is "local_data_invalid_json" with the reason.
Result<Record> read_record(std::string_view text);

// SHA-256 of bytes, raw 32 bytes.
std::string sha256_raw(std::string_view bytes);

}  // namespace data::journal
