// The bearer check, the JSON reply and the failure-to-reply table of http/reply.h. The
// credential is compared through Credential::matches only.
#include "http/reply.h"

#include "json/writer.h"
#include "common/log.h"

namespace fw::model_server {

// Turns the outcome of a request into the HTTP status and JSON body the client reads.
// failure_reply picks status, code and wording from the failure's kind; most kinds go through
// coded, which builds the body and hands it to json_reply to be serialised. Grammar and
// incomplete-generation failures use their own builders instead, so their bodies have no top-level
// "errorCode". The bearer check only answers yes or no; a 401 body comes from an http failure
// carrying that status.
std::string_view reason_phrase(int status) noexcept {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Reachable in practice: failure_reply passes an http failure's status through unchanged, so a
    // status not listed above, such as 405, gets this generic phrase.
    default: return "Error";
  }
}

Reply json_reply(const json::Object& object, int status) {
  Reply reply;
  reply.status = status;
  json::write_value(json::Value(object), reply.body);
  return reply;
}

const json::Object& grammar_error() {
  // Built once, on the first call; initialisation of a local static is thread-safe, which matters
  // as handlers run on worker threads. The returned reference stays valid after the call.
  static const json::Object kObject{
      {"error", json::Object{{"code", "mlx_grammar_invalid"},
                             {"message", "The tool or response schema could not be compiled."},
                             {"type", "invalid_request_error"}}}};
  return kObject;
}

json::Object grammar_error(std::string_view detail) {
  // A compilation failure carries the engine's reason: the keyword and where it stands.
  constexpr std::string_view kCompilation = "compilation: ";
  constexpr size_t kMostReason = 300;
  // The size test catches a detail that is the prefix and nothing more, which would otherwise give
  // a message ending in "compiled: .". Both fallbacks return a copy of the fixed object.
  if (!detail.starts_with(kCompilation) || detail.size() == kCompilation.size()) return grammar_error();
  // The limit counts bytes after the 13-byte prefix: a detail of 313 bytes is quoted whole, while
  // one of 314 loses its last byte and gains the dots.
  std::string reason(detail.substr(kCompilation.size(), kMostReason));
  if (detail.size() - kCompilation.size() > kMostReason) reason += "...";
  return json::Object{{"error", json::Object{{"code", "mlx_grammar_invalid"},
                                             {"message", "The tool or response schema could not be compiled: " + reason + "."},
                                             {"type", "invalid_request_error"}}}};
}

json::Object incomplete_error(GenerationIncompleteReason reason) {
  return json::Object{{"error", json::Object{{"code", "mlx_generation_incomplete"},
                                             {"message", "The model did not produce a complete response."},
                                             {"reason", reason_text(reason)},
                                             {"type", "generation_incomplete"}}}};
}

// The scheme must match exactly, case and single space included: "Bearer abc" compares "abc",
// "bearer abc" is refused. Exchange::header keeps trailing white space, so it counts as part of
// the compared value.
bool bearer_accepted(std::optional<std::string_view> authorization, const Credential& credential) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization || !authorization->starts_with(kScheme)) {
    (void)credential.matches({});  // same work on every refusal
    return false;
  }
  return credential.matches(authorization->substr(kScheme.size()));
}

namespace {

// {"errorCode": code} for the host, and beside it the "error" object OpenAI-style clients
// read: the reason (the failure's own, else the general one of its kind), a type, the code.
Reply coded(const Failure& failure, std::string_view code, int status, std::string_view type,
            std::string_view general) {
  // A view into the caller's failure or a literal; it need not outlive this call because
  // json_reply writes the body before returning.
  const std::string_view message = failure.message.empty() ? general : std::string_view(failure.message);
  return json_reply(json::Object{{"errorCode", code},
                                 {"error", json::Object{{"message", message}, {"type", type}, {"code", code}}}},
                    status);
}

}  // namespace

std::optional<Reply> failure_reply(const Failure& failure) {
  constexpr std::string_view kInvalid = "invalid_request_error";
  const auto& f = failure;
  // Every listed kind returns from the switch except runtime, which breaks out to the general 500
  // at the end.
  switch (failure.kind) {
    case FailureKind::promptTooLong:
      return coded(f, "prompt_too_long", 400, kInvalid, "The prompt leaves no room in the context for an answer.");
    case FailureKind::invalidInput:
      return coded(f, "mlx_invalid_input", 400, kInvalid, "The request is not one this server accepts.");
    case FailureKind::imageProcessing:
      return coded(f, "mlx_invalid_input", 400, kInvalid, "An image of the request could not be prepared.");
    case FailureKind::jsonDecoding:
      return coded(f, "mlx_invalid_input", 400, kInvalid, "The request body is not one JSON object.");
    case FailureKind::unsupportedOperation:
      // Shares its status and type with an unknown route below; only the code tells the two apart.
      return coded(f, "mlx_unsupported_operation", 404, "not_found_error",
                   "This route is not served in the mode the server runs in.");
    case FailureKind::busy:
      return coded(f, "mlx_busy", 409, "busy_error", "Another model operation is running; one runs at a time.");
    // Built from the detail, not the message, so a message set on a grammar failure is not sent.
    case FailureKind::grammarInvalid: return json_reply(grammar_error(failure.detail), 400);
    case FailureKind::generationIncomplete: return json_reply(incomplete_error(failure.reason), 422);
    case FailureKind::http:
      if (failure.http_status == 401)
        return coded(f, "mlx_unauthorized", 401, "authentication_error",
                     "The Authorization header must be \"Bearer \" and the server's credential.");
      if (failure.http_status == 413)
        return coded(f, "mlx_payload_too_large", 413, kInvalid, "The request body is over this route's limit.");
      // Other statuses pass through: 431, for example, is sent as 431 with type
      // "invalid_request_error".
      return coded(f, "mlx_http_error", failure.http_status, failure.http_status == 404 ? "not_found_error" : kInvalid,
                   failure.http_status == 404 ? "No route of this server has that method and path."
                                              : "The HTTP request could not be served.");
    case FailureKind::imageTensorInvalid:
      // The detail goes to the log only; the client gets the failure's message or, if that is
      // empty, the general text.
      log::write(log::Level::error, "mlx_image_tensor_invalid", {{"reason", failure.detail}});
      return coded(f, "mlx_image_tensor_invalid", 500, "server_error", "The image model refused its own input.");
    case FailureKind::imageAssetInvalid:
      log::write(log::Level::error, "mlx_image_asset_invalid", {{"reason", failure.detail}});
      return coded(f, "mlx_image_asset_invalid", 500, "server_error",
                   "The image model's files do not match its networks.");
    // No reply at all, so callers must handle the empty optional before sending.
    case FailureKind::cancelled: return std::nullopt;
    case FailureKind::runtime: break;
  }
  log::write(log::Level::error, "mlx_request_failed",
             {{"failure", failure.type_name.empty() ? std::string("fw::model_server::RuntimeError") : failure.type_name}});
  // A runtime failure's detail may hold anything: the client reads only the general reason.
  Failure general = failure;
  // coded prefers a non-empty message, so clearing it in this copy is what selects the general
  // text.
  general.message.clear();
  return coded(general, "mlx_runtime_failed", 500, "server_error", "The server failed while serving the request.");
}

}  // namespace fw::model_server
