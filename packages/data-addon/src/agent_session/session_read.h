// The session reader and the operations that reply with it (create, read, recoverRead,
// update), and the context tab binding. The reader pages backwards through at most five
// turns, 256 KiB of log records and 100 transcript entries per page; when a repair may
// follow, it also builds the recovery guard that a later recoverRead or update compares.
#pragma once

#include <cstdint>

#include "agent_session/session_dispatch.h"
#include "agent_session/session_requests.h"
#include "base/data_error.h"
#include "json/value.h"

namespace data::agent_session {

// With the guard captured, a page shows only as many turns (at least one) as keep their whole
// transcripts within this many log bytes, so that a session of long turns stays readable.
inline constexpr uint64_t kCapturedTranscriptBytes = 64u * 1024 * 1024;

// The SessionReadReply, or null when no session has the id. Changes nothing.
Result<json::Value> read_session(SessionStoreContext& store, const ReadInput& input, bool include_validation_transcripts,
                                 uint64_t transcript_budget = kCapturedTranscriptBytes);

Result<json::Value> create_session(SessionStoreContext& store, const CreateInput& input);
Result<json::Value> recover_read(SessionStoreContext& store, const RecoverReadInput& input);
Result<json::Value> update_session(SessionStoreContext& store, const UpdateInput& input);

// true when the session exists (bound now, or a tab was bound already), false otherwise.
Result<json::Value> bind_tab(sqlite::Connection& connection, const BindInput& input);
bool is_valid_context_tab(const json::Value& tab);
bool is_valid_context_binding(const json::Value& binding);

}  // namespace data::agent_session
