// The routes of routes/routes.h: each request checked in a fixed order before the runtime
// sees it, then answered whole or as an event stream; failures become answers through the
// one mapping of http/reply.h.
#include "routes/routes.h"

#include <chrono>
#include <memory>

#include "json/reader.h"
#include "images/image_pixels.h"
#include "json/writer.h"

namespace fw::model_server {
namespace {

// How often a waiting handler looks at its client's connection.
constexpr auto kPeerPoll = std::chrono::milliseconds(50);

using Operation = std::function<Result<std::optional<Reply>>(Exchange&)>;

// The wrapper every route runs through: bearer check, operation, failure mapping. An
// operation that answered by itself (an event stream) returns no reply.
void handle(Exchange& ex, const Credential& credential, const Operation& operation) {
  Result<std::optional<Reply>> result = bearer_accepted(ex.header("Authorization"), credential)
                                            ? operation(ex)
                                            : fail(Failure::http_error(401));
  if (result) {
    if (*result) (void)ex.send(**result);
    return;
  }
  if (auto reply = failure_reply(result.error()))
    (void)ex.send(*reply);
  else
    ex.abort();
}

Result<json::Object> read_object(Exchange& ex, size_t limit) {
  const std::string body = TRY(ex.read_body(limit));
  return decode_object(body);
}

// Waits for the next item while watching the client: a client that goes away cancels the
// generation, whose work then ends with a cancellation.
RuntimeGeneration::Item next_item(RuntimeGeneration& generation, Exchange& ex) {
  for (;;) {
    auto item = generation.next(kPeerPoll);
    if (item.kind != RuntimeGeneration::ItemKind::timeout) return item;
    if (ex.peer_closed()) generation.cancel();
  }
}

// A whole reply: the last object the generation yielded.
Result<std::optional<Reply>> whole_reply(RuntimeGeneration& generation, Exchange& ex, Failure when_empty) {
  std::optional<json::Object> last;
  for (;;) {
    auto item = next_item(generation, ex);
    switch (item.kind) {
      case RuntimeGeneration::ItemKind::event: last = std::move(item.event); break;
      case RuntimeGeneration::ItemKind::failure: return fail(std::move(item.failure));
      case RuntimeGeneration::ItemKind::end:
        if (!last) return fail(std::move(when_empty));
        return std::optional<Reply>(json_reply(*last, 200));
      case RuntimeGeneration::ItemKind::timeout: break;
    }
  }
}

std::string data_frame(const json::Object& event) {
  std::string frame = "data: ";
  json::write_value(json::Value(event), frame);
  frame += "\n\n";
  return frame;
}

std::string error_frame(const json::Object& error) {
  std::string frame = "event: error\ndata: ";
  json::write_value(json::Value(error), frame);
  frame += "\n\n";
  return frame;
}

// The failures that an event stream reports in a frame of its own.
std::optional<json::Object> stream_error(const Failure& f) {
  if (f.kind == FailureKind::grammarInvalid) return grammar_error(f.detail);
  if (f.kind == FailureKind::generationIncomplete) return incomplete_error(f.reason);
  return std::nullopt;
}

// An event stream. The head waits for the generation's first item, so a request refused
// before producing anything (busy, wrong mode, bad input) gets its own status instead of a
// 200 that ends empty.
Result<std::optional<Reply>> event_stream(RuntimeGeneration& generation, Exchange& ex) {
  auto item = next_item(generation, ex);
  if (item.kind == RuntimeGeneration::ItemKind::failure && !stream_error(item.failure))
    return fail(std::move(item.failure));
  auto abort = [&]() -> Result<std::optional<Reply>> {
    generation.cancel();
    ex.abort();
    return std::optional<Reply>();
  };
  if (!ex.start_stream()) return abort();
  for (;;) {
    switch (item.kind) {
      case RuntimeGeneration::ItemKind::event:
        if (!ex.write_frame(data_frame(item.event))) return abort();
        break;
      case RuntimeGeneration::ItemKind::end:
        if (!ex.write_frame("data: [DONE]\n\n") || !ex.end_stream()) return abort();
        return std::optional<Reply>();
      case RuntimeGeneration::ItemKind::failure:
        if (auto error = stream_error(item.failure)) {
          if (!ex.write_frame(error_frame(*error)) || !ex.end_stream()) return abort();
          return std::optional<Reply>();
        }
        return abort();
      case RuntimeGeneration::ItemKind::timeout: break;
    }
    item = next_item(generation, ex);
  }
}

}  // namespace

Result<json::Object> decode_object(const std::string& body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return fail(FailureKind::jsonDecoding);
  return std::move(*value->as_object());
}

std::vector<Route> build_routes(const RuntimeOptions& options, ModelRuntime* runtime, ImageRuntime* image) {
  const Credential credential = options.credential;
  std::vector<Route> routes;
  auto add = [&](std::string method, std::string path, Operation op) {
    routes.push_back(Route{std::move(method), std::move(path),
                           [credential, op = std::move(op)](Exchange& ex) { handle(ex, credential, op); }});
  };

  add("GET", "/health", [](Exchange&) -> Result<std::optional<Reply>> {
    return std::optional<Reply>(json_reply(json::Object{{"status", "ok"}}, 200));
  });
  // The image routes and the image model list need the image runtime.
  add("GET", "/v1/models", [image](Exchange&) -> Result<std::optional<Reply>> {
    if (!image) return fail(FailureKind::unsupportedOperation);
    return std::optional<Reply>(json_reply(
        json::Object{{"object", "list"},
                     {"data", json::Array{json::Value(json::Object{{"id", "flux.2-klein-4b"}, {"object", "model"}})}}},
        200));
  });
  for (const char* path : {"/v1/images/generations", "/v1/images/edits"}) {
    const bool editing = std::string_view(path).ends_with("edits");
    add("POST", path, [image, editing](Exchange& ex) -> Result<std::optional<Reply>> {
      if (!image) return fail(FailureKind::unsupportedOperation);
      auto input = TRY(read_object(ex, kImageBodyLimit));
      auto generation = image->generation(std::move(input), editing);
      return whole_reply(*generation, ex, image_output_failure());
    });
  }

  add("POST", "/v1/decisions", [runtime](Exchange& ex) -> Result<std::optional<Reply>> {
    if (!runtime) return fail(FailureKind::unsupportedOperation);
    auto input = TRY(read_object(ex, kDecisionBodyLimit));
    auto generation = runtime->decision_generation(std::move(input));
    return whole_reply(*generation, ex, Failure::incomplete(GenerationIncompleteReason::decisionOutputInvalid));
  });

  for (const char* path : {"/tokenize", "/detokenize", "/v1/embeddings", "/v1/chat/completions/input_tokens"}) {
    add("POST", path, [runtime, image, path = std::string(path)](Exchange& ex) -> Result<std::optional<Reply>> {
      // The body is read and decoded before the runtime check.
      auto input = TRY(read_object(ex, kDefaultBodyLimit));
      if (image && path == "/tokenize") return std::optional<Reply>(json_reply(TRY(image->tokenize(input)), 200));
      if (!runtime) return fail(FailureKind::unsupportedOperation);
      auto reply = TRY(runtime->perform(path, input, nullptr));
      return std::optional<Reply>(json_reply(reply, 200));
    });
  }

  add("POST", "/v1/chat/completions", [runtime](Exchange& ex) -> Result<std::optional<Reply>> {
    if (!runtime) return fail(FailureKind::unsupportedOperation);
    auto input = TRY(read_object(ex, kDefaultBodyLimit));
    const auto* stream = input.find("stream");
    const bool streamed = stream && stream->as_bool() == std::optional<bool>(true);
    auto generation = runtime->chat_generation(std::move(input));
    if (streamed) return event_stream(*generation, ex);
    return whole_reply(*generation, ex, Failure::incomplete(GenerationIncompleteReason::missingCompletionInfo));
  });
  return routes;
}

}  // namespace fw::model_server
