// The failure-to-reply mapping (the host's "errorCode" and the clients' "error" beside it), the error records it logs, the bearer check and the
// incomplete-reason texts.
#include <gtest/gtest.h>

#include "json/reader.h"
#include "common/log.h"
#include "http/reply.h"

namespace fw::model_server {
namespace {

// Parsing first means replies are compared as JSON values, so spacing or escaping in the
// serialized text does not decide a test.
json::Value body_of(const Reply& r) { return *json::parse(r.body); }

// Each row goes through failure_reply once and is checked for status, content type and whole body.
// A changed message, code or type therefore needs its row here changed with it.
TEST(FailureMapping, EveryFailureGetsItsStatusAndBody) {
  using R = GenerationIncompleteReason;
  struct Case {
    Failure failure;
    int status;
    const char* body;
  };
  // Several failures share a code and differ elsewhere: four rows give mlx_invalid_input with
  // different messages, and the two 404 rows differ in code. Failure::invalid carries its own text
  // into the message, while "secret detail" and the with_reason strings must stay out of the body.
  // The grammar and incomplete rows have no top-level errorCode, and only the incomplete ones
  // carry a reason.
  const std::vector<Case> cases = {
      {Failure::of(FailureKind::promptTooLong), 400, R"({"errorCode":"prompt_too_long","error":{"message":"The prompt leaves no room in the context for an answer.","type":"invalid_request_error","code":"prompt_too_long"}})"},
      {Failure::of(FailureKind::invalidInput), 400, R"({"errorCode":"mlx_invalid_input","error":{"message":"The request is not one this server accepts.","type":"invalid_request_error","code":"mlx_invalid_input"}})"},
      {Failure::invalid("max_tokens: must be an integer"), 400, R"({"errorCode":"mlx_invalid_input","error":{"message":"max_tokens: must be an integer","type":"invalid_request_error","code":"mlx_invalid_input"}})"},
      {Failure::of(FailureKind::imageProcessing), 400, R"({"errorCode":"mlx_invalid_input","error":{"message":"An image of the request could not be prepared.","type":"invalid_request_error","code":"mlx_invalid_input"}})"},
      {Failure::of(FailureKind::jsonDecoding), 400, R"({"errorCode":"mlx_invalid_input","error":{"message":"The request body is not one JSON object.","type":"invalid_request_error","code":"mlx_invalid_input"}})"},
      {Failure::of(FailureKind::unsupportedOperation), 404, R"({"errorCode":"mlx_unsupported_operation","error":{"message":"This route is not served in the mode the server runs in.","type":"not_found_error","code":"mlx_unsupported_operation"}})"},
      {Failure::of(FailureKind::busy), 409, R"({"errorCode":"mlx_busy","error":{"message":"Another model operation is running; one runs at a time.","type":"busy_error","code":"mlx_busy"}})"},
      {Failure::of(FailureKind::grammarInvalid), 400,
       R"({"error":{"code":"mlx_grammar_invalid","message":"The tool or response schema could not be compiled.","type":"invalid_request_error"}})"},
      {Failure::incomplete(R::missingCompletionInfo), 422,
       R"({"error":{"code":"mlx_generation_incomplete","message":"The model did not produce a complete response.","reason":"missing_completion_info","type":"generation_incomplete"}})"},
      {Failure::incomplete(R::decisionOutputInvalid), 422,
       R"({"error":{"code":"mlx_generation_incomplete","message":"The model did not produce a complete response.","reason":"decision_output_invalid","type":"generation_incomplete"}})"},
      {Failure::http_error(401), 401, R"({"errorCode":"mlx_unauthorized","error":{"message":"The Authorization header must be \"Bearer \" and the server's credential.","type":"authentication_error","code":"mlx_unauthorized"}})"},
      {Failure::http_error(413), 413, R"({"errorCode":"mlx_payload_too_large","error":{"message":"The request body is over this route's limit.","type":"invalid_request_error","code":"mlx_payload_too_large"}})"},
      {Failure::http_error(404), 404, R"({"errorCode":"mlx_http_error","error":{"message":"No route of this server has that method and path.","type":"not_found_error","code":"mlx_http_error"}})"},
      {Failure::http_error(431), 431, R"({"errorCode":"mlx_http_error","error":{"message":"The HTTP request could not be served.","type":"invalid_request_error","code":"mlx_http_error"}})"},
      {Failure::runtime_error("fw::Strange", "secret detail"), 500, R"({"errorCode":"mlx_runtime_failed","error":{"message":"The server failed while serving the request.","type":"server_error","code":"mlx_runtime_failed"}})"},
      {Failure::with_reason(FailureKind::imageAssetInvalid, "weight_index"), 500, R"({"errorCode":"mlx_image_asset_invalid","error":{"message":"The image model's files do not match its networks.","type":"server_error","code":"mlx_image_asset_invalid"}})"},
      {Failure::with_reason(FailureKind::imageTensorInvalid, "qwen3_input_shape"), 500,
       R"({"errorCode":"mlx_image_tensor_invalid","error":{"message":"The image model refused its own input.","type":"server_error","code":"mlx_image_tensor_invalid"}})"},
  };
  for (const auto& c : cases) {
    auto reply = failure_reply(c.failure);
    // ASSERT ends the test here because the next checks dereference the reply. The expected body
    // is printed to tell which row failed.
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->status, c.status) << c.body;
    EXPECT_EQ(reply->content_type, "application/json");
    EXPECT_EQ(body_of(*reply), *json::parse(c.body));
  }
  // A cancelled request gets no reply at all, so callers have to handle the empty result.
  EXPECT_FALSE(failure_reply(Failure::of(FailureKind::cancelled)));
}

TEST(FailureMapping, OnlyUnknownFailuresLeaveAnErrorRecordNamingTheirType) {
  std::vector<std::string> lines;
  // set_sink hands back the sink it replaces, kept here to be put back. The lambda holds lines by
  // reference, so it must not stay installed after the test returns.
  auto previous = log::set_sink([&](log::Level level, std::string_view line) {
    if (level == log::Level::error) lines.emplace_back(line);
  });
  (void)failure_reply(Failure::of(FailureKind::busy));
  (void)failure_reply(Failure::http_error(401));
  (void)failure_reply(Failure::runtime_error("fw::model_server::Oddity", "secret detail"));
  // Restored before the assertions, since a failing ASSERT returns at once and would leave a sink
  // pointing at a dead vector.
  log::set_sink(previous);
  // Three failures but one record: busy and the 401 add nothing at error level. The size is
  // asserted first because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  // The exact match also shows that the detail text is not part of this record.
  EXPECT_EQ(lines[0], "mlx_request_failed failure=fw::model_server::Oddity");
}

TEST(FailureMapping, ImageWeightFailuresLogTheirReasonUnderTheirCode) {
  std::vector<std::string> lines;
  auto previous = log::set_sink([&](log::Level level, std::string_view line) {
    if (level == log::Level::error) lines.emplace_back(line);
  });
  (void)failure_reply(Failure::with_reason(FailureKind::imageAssetInvalid, "quantized_shape_projOut"));
  (void)failure_reply(Failure::with_reason(FailureKind::imageTensorInvalid, "qwen3_input_values"));
  log::set_sink(previous);
  // The records come in call order and start with the failure's own code instead of
  // mlx_request_failed. The reason appears here although the reply body omits it.
  EXPECT_EQ(lines, (std::vector<std::string>{"mlx_image_asset_invalid reason=quantized_shape_projOut",
                                             "mlx_image_tensor_invalid reason=qwen3_input_values"}));
}

TEST(Bearer, OnlyTheExactSchemeSpaceAndCredentialPass) {
  const std::string key(40, 'k');
  const Credential credential(key);
  struct Case {
    // nullopt stands for a request without the header, kept apart from a header that is present
    // but empty.
    std::optional<std::string> field;
    bool ok;
  };
  // The near misses vary one thing at a time: scheme, its case, spacing, or the credential. With
  // the 40-character key, the rows try 39 characters, 41, and 40 with only the last one different.
  const std::vector<Case> cases = {
      {"Bearer " + key, true},
      {std::nullopt, false},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer  " + key, false},
      {"Bearer " + key + " ", false},
      {"bearer " + key, false},
      {"Basic " + key, false},
      {"Bearer " + key.substr(1), false},
      {"Bearer " + key + "k", false},
      {"Bearer " + std::string(39, 'k') + "j", false},
  };
  for (const auto& c : cases) {
    // The view borrows from the row's string, which outlives the call, and stays empty when the
    // row has no header.
    std::optional<std::string_view> field;
    if (c.field) field = *c.field;
    EXPECT_EQ(bearer_accepted(field, credential), c.ok) << (c.field ? *c.field : "<none>");
  }
}

TEST(ReasonText, RoundTripsEveryReason) {
  // Casting each integer in turn relies on the reasons being numbered from 0 without gaps, with
  // toolCallInvalidArguments as the highest. A reason added after it needs this bound moved.
  for (int i = 0; i <= static_cast<int>(GenerationIncompleteReason::toolCallInvalidArguments); ++i) {
    const auto r = static_cast<GenerationIncompleteReason>(i);
    // Going there and back also proves the texts distinct: if two reasons shared one, the reverse
    // lookup could match only one of them.
    EXPECT_EQ(reason_from_text(reason_text(r)), r);
  }
  // An unknown text gives an empty result, not some default reason.
  EXPECT_FALSE(reason_from_text("nope"));
}

}  // namespace
}  // namespace fw::model_server
