// Turns of a session: the status machine's shared helpers, run checkpoints, the
// recoverable-state snapshot that guards the turn operations, finishing and closing, the live
// run set, the read guards, and the turn reads (continuation, paused turns, checkpoints,
// digests). Every status change is one guarded statement, so a turn in another state is left
// untouched; the writers run inside the caller's "BEGIN IMMEDIATE" store transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_session/session_dispatch.h"
#include "agent_session/session_log.h"
#include "agent_session/session_requests.h"
#include "base/data_error.h"
#include "base/shared_names.h"
#include "json/value.h"

namespace data::agent_session {

inline LogStore log_store(SessionStoreContext& store) { return LogStore{store.connection, store.log_folder}; }

Result<std::string> turn_id_for_request(sqlite::Connection& connection, std::string_view session_id,
                                        std::string_view request_id);
// Rewrites a turn's whole transcript; a body patch is merged into the body record.
Result<void> update_turn_log(SessionStoreContext& store, std::string_view session_id, std::string_view request_id,
                             std::vector<json::Value> entries, const std::optional<json::Value>& body_patch);
void append_pause_marker(std::vector<json::Value>& transcript, const json::Value& reason, const json::Value& message);
void settle_interrupted_entries(std::vector<json::Value>& transcript);

Result<void> save_run_checkpoint(sqlite::Connection& connection, std::string_view session_id,
                                 std::string_view request_id, const std::optional<json::Value>& start_input,
                                 const std::optional<std::string>& sdk_state, const json::Value& runtime_state,
                                 int64_t now);
// {"logBytes", "turns"}: the paused turns and the running turns with a checkpoint.
Result<json::Value> recoverable_state(sqlite::Connection& connection, std::string_view session_id,
                                      const std::optional<std::string>& request_id);
Result<void> check_expected_paused(sqlite::Connection& connection, std::string_view session_id,
                                   const std::optional<std::string>& request_id, const json::Value& expected);

// The finish record as finish_turn uses it.
struct FinishRecord {
  std::string session_id;
  std::string request_id;
  std::string status;
  std::optional<std::string> error_code;
  std::optional<std::string> budget_reason;
  int64_t model_calls = 0;
  int64_t tool_calls = 0;
  int64_t now = 0;
  std::optional<std::string> response;
  std::optional<std::string> summary;
  json::Value checkpoint;  // null: none
  std::vector<json::Value> transcript;
  std::optional<std::string> session_memory;
  std::optional<std::vector<json::Value>> terminal_items;
  bool replace_history = false;
};
Result<void> finish_turn(SessionStoreContext& store, const FinishRecord& finish);
Result<std::vector<json::Value>> terminal_items(const json::Value& body, const std::vector<json::Value>& transcript,
                                                std::string_view status, const std::optional<std::string>& error_code,
                                                const std::optional<std::string>& response);
Result<json::Value> close_paused_turns(SessionStoreContext& store, std::string_view session_id,
                                       const std::optional<std::string>& request_id, int64_t now);
Result<void> upsert_memory(sqlite::Connection& connection, std::string_view session_id, const std::string& memory,
                           int64_t now);

// Request ids of the session's runs that are still live: all pending runs while the session's
// lease is held, else those whose turn the caller does not show yet.
Result<std::set<std::string>> active_run_request_ids(SessionStoreContext& store, std::string_view session_id,
                                                     const std::set<std::string>& known_turn_ids);
Result<void> check_recovery_guard(const json::Value& expected, const json::Value& current);
Result<void> verify_transcripts_readable(SessionStoreContext& store, std::string_view session_id,
                                         const std::vector<std::string>& turn_ids);

// The read operations dispatched without a transaction.
Result<json::Value> read_continuation(SessionStoreContext& store, const ContinuationInput& input);
Result<json::Value> read_paused_turns(SessionStoreContext& store, const PausedReadInput& input);
Result<json::Value> read_run_checkpoint(sqlite::Connection& connection, const RunInput& input);
Result<json::Value> read_digests(SessionStoreContext& store, const DigestsInput& input);

// The turn operations of the store executor.
Result<json::Value> turn_begin(SessionStoreContext& store, const BeginInput& input);
Result<json::Value> turn_checkpoint(SessionStoreContext& store, const CheckpointInput& input);
Result<json::Value> turn_pause(SessionStoreContext& store, const PauseInput& input);
Result<json::Value> turn_resume(SessionStoreContext& store, const ResumeInput& input);
Result<json::Value> turn_finish(SessionStoreContext& store, const FinishInput& input);
Result<json::Value> turn_close_paused(SessionStoreContext& store, const ClosePausedInput& input);

}  // namespace data::agent_session
