// The failure texts of common/failure.h: what a failure reads as in the diagnostics
// (failure_text) and in the program's start-up messages (describe).
#include "common/failure.h"

#include <array>
#include <utility>

namespace fw::model_server {
namespace {
// Maps failures to text through one table and two switches. The table pairs each incomplete reason
// with its stable text and is searched in both directions, so reason_text and reason_from_text
// cannot disagree. failure_text gives a short code, which RuntimeGeneration hands to the
// diagnostics when work fails, while describe builds a readable line with the detail.
constexpr std::array<std::pair<GenerationIncompleteReason, std::string_view>, 15> kReasons{{
    {GenerationIncompleteReason::decisionOutputInvalid, "decision_output_invalid"},
    {GenerationIncompleteReason::embeddingOutputInvalid, "embedding_output_invalid"},
    {GenerationIncompleteReason::grammarIncomplete, "grammar_incomplete"},
    {GenerationIncompleteReason::grammarRejected, "grammar_rejected"},
    {GenerationIncompleteReason::metalProbeFailed, "metal_probe_failed"},
    {GenerationIncompleteReason::missingCompletionInfo, "missing_completion_info"},
    {GenerationIncompleteReason::outputLimitExceeded, "output_limit_exceeded"},
    {GenerationIncompleteReason::requiredToolCallMissing, "required_tool_call_missing"},
    {GenerationIncompleteReason::toolCallLimitExceeded, "tool_call_limit_exceeded"},
    {GenerationIncompleteReason::toolCallRejected, "tool_call_rejected"},
    {GenerationIncompleteReason::toolCallMalformedSyntax, "tool_call_malformed_syntax"},
    {GenerationIncompleteReason::toolCallIncompleteOutput, "tool_call_incomplete_output"},
    {GenerationIncompleteReason::toolCallMissingName, "tool_call_missing_name"},
    {GenerationIncompleteReason::toolCallUndeclared, "tool_call_undeclared"},
    {GenerationIncompleteReason::toolCallInvalidArguments, "tool_call_invalid_arguments"},
}};
}  // namespace

std::string_view reason_text(GenerationIncompleteReason reason) noexcept {
  for (const auto& [r, text] : kReasons)
    if (r == reason) return text;
  // Reached only for a value outside the table, such as an enumerator added without an entry; the
  // declared size of 15 must grow along with a new pair.
  return "missing_completion_info";
}

// Exact match only. An unknown text gives nullopt, not the fallback of reason_text, so the caller
// can tell it from a real "missing_completion_info".
std::optional<GenerationIncompleteReason> reason_from_text(std::string_view text) noexcept {
  for (const auto& [r, t] : kReasons)
    if (t == text) return r;
  return std::nullopt;
}

std::string failure_text(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::generationIncomplete: return std::string(reason_text(failure.reason));
    case FailureKind::invalidInput: return "invalidInput";
    case FailureKind::promptTooLong: return "promptTooLong";
    case FailureKind::unsupportedOperation: return "unsupportedOperation";
    case FailureKind::busy: return "busy";
    case FailureKind::grammarInvalid: return "grammarInvalid";
    // Covers the image kinds, body decoding, HTTP, cancellation and runtime failures alike. The
    // type name and detail are left out, so text from those fields does not enter the record.
    default: return "runtime_error";
  }
}

// Leaves out failure.message, the text meant for the client.
std::string describe(const Failure& failure) {
  std::string out;
  switch (failure.kind) {
    case FailureKind::generationIncomplete:
      out = "generation incomplete: " + std::string(reason_text(failure.reason));
      break;
    case FailureKind::invalidInput: out = "invalid input"; break;
    case FailureKind::promptTooLong: out = "prompt too long"; break;
    case FailureKind::unsupportedOperation: out = "unsupported operation"; break;
    case FailureKind::busy: out = "busy"; break;
    case FailureKind::grammarInvalid: out = "grammar invalid"; break;
    case FailureKind::imageProcessing: out = "image processing failed"; break;
    case FailureKind::imageTensorInvalid: out = "image tensor invalid"; break;
    case FailureKind::imageAssetInvalid: out = "image asset invalid"; break;
    case FailureKind::jsonDecoding: out = "request body is not a JSON object"; break;
    // Status 413 with the detail "body too large" reads "http error 413: body too large".
    case FailureKind::http: out = "http error " + std::to_string(failure.http_status); break;
    case FailureKind::cancelled: out = "cancelled"; break;
    // The type name replaces the general words, so "load_error" with the detail "no weights" reads
    // "load_error: no weights".
    case FailureKind::runtime: out = failure.type_name.empty() ? "runtime failure" : failure.type_name; break;
  }
  if (!failure.detail.empty()) out += ": " + failure.detail;
  return out;
}

}  // namespace fw::model_server
