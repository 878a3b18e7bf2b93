// Chat generation: one chat completion from the decoded body to the last reply event, on
// the generation's own thread, with the runtime's busy mark held throughout and the
// prompt cache handed back on every way out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "common/diagnostics.h"
#include "common/failure.h"
#include "common/generation.h"
#include "common/model_api.h"
#include "core/model_runtime.h"
#include "json/value.h"
#include "model_runtime/reasoning.h"

namespace fw::model_server {

// The logit processing of one generation: given the whole prompt once, then for each step
// the logits to adjust and the token that was sampled.
class LogitProcessor {
 public:
  virtual ~LogitProcessor() = default;
  virtual void prompt(std::span<const int64_t> ids) = 0;
  virtual void process(std::span<float> logits) = 0;
  virtual void did_sample(int64_t id) = 0;
  virtual std::unique_ptr<LogitProcessor> copy() const = 0;
};

// An output constraint (tool calls, a JSON schema): a processor that also tells whether
// the output broke it and whether the output is complete by it.
class GrammarProcessor : public LogitProcessor {
 public:
  virtual bool failed() const = 0;
  virtual bool terminated() const = 0;
  // Whether the constraint was reused from the previous request rather than compiled.
  virtual bool cache_hit() const { return false; }
};

// Where constraints plug in: given the body, the constraint to apply, none for free text.
// Without a provider, a request that asks for a constraint is refused as a grammar that
// cannot be built, never answered without it. `cancelled` answers true once the client has
// gone, so that a long compilation stops with the request.
using GrammarProvider = std::function<Result<std::unique_ptr<GrammarProcessor>>(
    const json::Object& body, const LoadedModel& model, const std::function<bool()>& cancelled)>;

struct ChatOptions {
  GrammarProvider grammar;
  // Token prefill is done in pieces of this many positions (progress and cancellation
  // are checked between them).
  int64_t prefill_step = 512;
  // Response text beyond this many bytes is refused when tools are offered (tests lower it).
  size_t tool_output_limit = 33'554'432;
};

// While the output is inside the reasoning block (`inside`: the prompt left it open), the
// `blocked` ids (end of sequence, unknown, one-token implicit ends) are banned; once the end
// delimiter has been sampled, `after` (may be null) governs. Outside the block at the
// start, a first token other than the start delimiter is `after`'s from that token on.
std::unique_ptr<LogitProcessor> make_reasoning_processor(std::unique_ptr<LogitProcessor> after,
                                                         const fw::runtime::ReasoningConfiguration& config, bool inside,
                                                         std::set<int64_t> blocked,
                                                         std::shared_ptr<const Tokenizer> tokenizer);

// Renders and tokenises the prompt of a chat body as generation would.
Result<std::vector<int64_t>> chat_prompt_tokens(const LoadedModel& model, const json::Object& body);

// Plugs chat generation and the input-token count into the runtime.
void install_chat(ModelRuntime& runtime, ChatOptions options = {});

// The generation itself (what install_chat registers).
Result<void> generate_chat(ModelRuntime& runtime, const json::Object& body, GenerationOutput& out,
                           RuntimeDiagnostics& diagnostics, const ChatOptions& options);

}  // namespace fw::model_server
