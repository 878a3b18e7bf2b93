// Forking a session: the fork source (the SDK history, the memory and a hash over both and
// the log length) read once by the host and again by the publication, which refuses when the
// hash changed. A fork always starts after the source's newest turn, and never from a
// session whose run is still in progress.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent_session/session_dispatch.h"
#include "agent_session/session_requests.h"
#include "base/data_error.h"
#include "json/value.h"

namespace data::agent_session {

struct ForkSource {
  json::Value row;
  json::Value items;   // array
  json::Value memory;  // text or null
  std::string source_hash;
};
Result<ForkSource> read_fork_source(SessionStoreContext& store, std::string_view session_id, std::string_view turn_id);

// forkSourceRead: {"items", "memory", "sourceHash"}, offered only when every log record of
// the source reads back whole.
Result<json::Value> fork_source_read(SessionStoreContext& store, const ForkSourceInput& input);

// forkPublish's store work in its own "BEGIN IMMEDIATE" transaction: the new session with the
// source's turns (new sorted ids), their settled logs, the input history as items and the
// memory. Replies the new session as the reader gives it.
Result<json::Value> publish_fork(SessionStoreContext& store, const ForkInput& input, const std::string& new_session_id);

}  // namespace data::agent_session
