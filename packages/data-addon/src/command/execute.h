// One request from text to reply: decode, attach the embeddings payload, run, retry once
// with exclusive access when a shared-read run hit a write, and write the reply envelope
// {"ok":true,"value":...} or the error members followed by "ok":false.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "session/session_state.h"

namespace data {

// The outcome of one run of a request.
using RunOutcome = Result<json::Value>;

inline constexpr size_t kMaxEmbeddingElements = 81'920'000;  // 10,000 items of 8,192 dims

std::string execute_with_retry(SessionState& session, std::string_view request,
                               std::optional<std::span<const float>> embeddings);

RunOutcome parse_and_run_request(SessionState& session, std::string_view request,
                                 std::optional<std::span<const float>> embeddings);

std::string write_response(const RunOutcome& outcome);
// The same reply; a value written after the envelope's head (kReplyValueHead) becomes the
// reply in place.
std::string write_response(RunOutcome&& outcome);


}  // namespace data
