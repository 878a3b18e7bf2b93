// The reply is written straight into one growing buffer; the envelope never goes through
// an intermediate JSON tree.
#include "command/execute.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <utility>

#include "base/data_error.h"
#include "base/reply_envelope.h"
#include "command/dispatch.h"
#include "json/writer.h"
#include "base/shared_names.h"
#include "request/request.h"
#include "sqlite/sqlite.h"
#include "vector/vector_action.h"
#include "vector_store/thread_pool.h"

namespace data {
namespace {


// The embeddings payload may only travel with the vector operations that carry vectors,
// and only once it has the right size and finite values. Every refusal is the bare
// "local_data_invalid_request".
Result<void> attach_embeddings(request::Request& request, std::span<const float> embeddings) {
  auto refuse = [] { return std::unexpected(invalid_request_data_error()); };
  if (embeddings.empty() || embeddings.size() > kMaxEmbeddingElements) return refuse();
  // On the bits, without a branch per value (not finite: every exponent bit set), so that the
  // millions of values of a bulk upsert are tested as vector instructions, in pieces across the
  // search pool (a bulk upsert's payload is tens of megabytes).
  std::atomic<uint32_t> not_finite{0};
  vector_store::pool::parallel_pieces(embeddings.size(), size_t{1} << 16, [&](size_t begin, size_t end) {
    uint32_t found = 0;
    for (float value : embeddings.subspan(begin, end - begin))
      found |= static_cast<uint32_t>((std::bit_cast<uint32_t>(value) & 0x7f800000u) == 0x7f800000u);
    if (found) not_finite.store(1, std::memory_order_relaxed);
  });
  if (not_finite.load(std::memory_order_relaxed)) return refuse();
  return attach_vector_payload(request, embeddings);
}

}  // namespace

RunOutcome parse_and_run_request(SessionState& session, std::string_view text,
                                 std::optional<std::span<const float>> embeddings) {
  std::optional<request::Request> upsert = vector::read_upsert_request(text);
  request::Request request = upsert ? std::move(*upsert) : TRY(request::decode_request(text));
  if (embeddings) TRY(attach_embeddings(request, *embeddings));
  return run_command(session, std::move(request));
}

std::string write_response(RunOutcome&& outcome) {
  if (outcome)
    if (std::optional<std::string> whole = outcome->take_written(kReplyValueHead)) {
      whole->push_back('}');
      return std::move(*whole);
    }
  return write_response(std::as_const(outcome));
}

std::string write_response(const RunOutcome& outcome) {
  std::string out;
  out.reserve(128);
  if (outcome) {
    out += kReplyValueHead;
    json::write_value(*outcome, out);
    out += '}';
    return out;
  }
  json::Value error = outcome.error().to_value();
  error.as_object()->insert("ok", false);
  json::write_value(error, out);
  return out;
}

std::string execute_with_retry(SessionState& session, std::string_view request,
                               std::optional<std::span<const float>> embeddings) {
  RunOutcome first = parse_and_run_request(session, request, embeddings);
  if (!session.shared_read_used || first || !is_shared_read_retryable(first.error())) {
    return write_response(std::move(first));
  }
  // A write was attempted under shared read: run once more with exclusive access. The
  // dispatcher grants no shared read while the flag is set, so this runs at most twice.
  struct RetryFlag {
    SessionState& session;
    explicit RetryFlag(SessionState& s) : session(s) { session.exclusive_retry = true; }
    ~RetryFlag() { session.exclusive_retry = false; }
  } retry_flag(session);
  return write_response(parse_and_run_request(session, request, embeddings));
}

}  // namespace data
