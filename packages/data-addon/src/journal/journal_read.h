// Reading a publication journal back: restoring the Begin snapshot, replaying each later
// record under the order rules the writer keeps, walking frames while tolerating only a torn
// last frame, and settling a checkpoint file left behind by a crash.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "journal/journal.h"

namespace data::journal {

struct LoadedJournal {
  PersistedState state;
  PublicationJournal handle;
};

Result<void> check_snapshot_basics(const PersistedState& state, std::string_view expected_id);
Result<LoadedJournal> restore_snapshot(const Snapshot& snapshot, std::string_view expected_id);
Result<void> replay_record(PublicationJournal& handle, PersistedState& state, const Record& record);

Result<uint64_t> frame_end(uint64_t offset, uint64_t payload_length);
Result<LoadedJournal> read_journal(std::string_view bytes, std::string_view expected_id,
                                   const JournalFileState& file_state);

struct DecodedCheckpoint {
  LoadedJournal loaded;
  std::string canonical;
};
Result<DecodedCheckpoint> decode_checkpoint(std::string_view bytes, std::string_view expected_id);

// Settles a leftover ".fablewick-journal-checkpoint" that is not a prefix of the current
// snapshot: it must be the current state advanced by exactly one record.
Result<void> adopt_checkpoint(PublicationJournal& handle, PersistedState& state,
                              const std::filesystem::path& journal_path, const std::filesystem::path& checkpoint_path,
                              std::string_view checkpoint_bytes);

}  // namespace data::journal
