// The bearer check, the JSON reply and the failure-to-reply table of http/reply.h. The
// credential is compared through Credential::matches only.
#include "http/reply.h"

#include "json/writer.h"
#include "common/log.h"

namespace fw::model_server {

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
  if (!detail.starts_with(kCompilation) || detail.size() == kCompilation.size()) return grammar_error();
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

bool bearer_accepted(std::optional<std::string_view> authorization, const Credential& credential) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization || !authorization->starts_with(kScheme)) {
    (void)credential.matches({});  // same work on every refusal
    return false;
  }
  return credential.matches(authorization->substr(kScheme.size()));
}

std::optional<Reply> failure_reply(const Failure& failure) {
  auto code = [](std::string_view c, int status) { return json_reply(json::Object{{"errorCode", c}}, status); };
  switch (failure.kind) {
    case FailureKind::promptTooLong: return code("prompt_too_long", 400);
    case FailureKind::invalidInput:
    case FailureKind::imageProcessing:
    case FailureKind::jsonDecoding: return code("mlx_invalid_input", 400);
    case FailureKind::unsupportedOperation: return code("mlx_unsupported_operation", 404);
    case FailureKind::busy: return code("mlx_busy", 409);
    case FailureKind::grammarInvalid: return json_reply(grammar_error(failure.detail), 400);
    case FailureKind::generationIncomplete: return json_reply(incomplete_error(failure.reason), 422);
    case FailureKind::http:
      if (failure.http_status == 401) return code("mlx_unauthorized", 401);
      if (failure.http_status == 413) return code("mlx_payload_too_large", 413);
      return code("mlx_http_error", failure.http_status);
    case FailureKind::imageTensorInvalid:
      log::write(log::Level::error, "mlx_image_tensor_invalid", {{"reason", failure.detail}});
      return code("mlx_image_tensor_invalid", 500);
    case FailureKind::imageAssetInvalid:
      log::write(log::Level::error, "mlx_image_asset_invalid", {{"reason", failure.detail}});
      return code("mlx_image_asset_invalid", 500);
    case FailureKind::cancelled: return std::nullopt;
    case FailureKind::runtime: break;
  }
  log::write(log::Level::error, "mlx_request_failed",
             {{"failure", failure.type_name.empty() ? std::string("fw::model_server::RuntimeError") : failure.type_name}});
  return code("mlx_runtime_failed", 500);
}

}  // namespace fw::model_server
