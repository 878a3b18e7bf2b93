// Reasoning blocks: where a model's thinking starts and ends, following it token by token
// while generating, dividing the generated text into reasoning and answer, and holding the
// thinking to a budget.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model_runtime/models.h"

namespace fw::runtime {

struct ReasoningConfiguration {
  enum class Prompt { template_flag, always, none };
  std::string start;  // opening delimiter
  std::string end;    // closing delimiter
  Prompt prompt = Prompt::none;
  std::string flag_key;        // template_flag: the template variable
  bool flag_default = false;   // template_flag: its value when the request gives none
  std::vector<std::string> implicit_ends;  // other texts that also close the block
  // Text written before the end delimiter and after it when a budget forces the close.
  std::optional<std::pair<std::string, std::string>> budget_transition;
  bool special_delimiters = false;
};

// The configuration of the Qwen 3 family ("<think>" ... "</think>", template flag
// "enable_thinking", on by default).
const ReasoningConfiguration& qwen3_reasoning();
// The transition that closes at once, whatever the model.
std::pair<std::string, std::string> immediate_budget_transition();
// The configuration the runtime knows for a loaded model, if it reasons.
std::optional<ReasoningConfiguration> reasoning_configuration(const ModelInfo& info);
// Whether a rendered prompt leaves the model inside an opened reasoning block.
bool prompt_ends_inside_reasoning(std::string_view prompt, const ReasoningConfiguration& config);

// Follows the generated text token by token: inside the block or not, and whether it has
// closed. `piece` is the text of one token.
class ReasoningCollector {
 public:
  ReasoningCollector(const ReasoningConfiguration& config, bool inside);
  void feed(std::string_view piece);
  bool inside() const { return inside_; }
  bool closed() const { return closed_; }

 private:
  const ReasoningConfiguration* config_;
  bool inside_;
  bool closed_ = false;
  std::string tail_;  // recent text, long enough to hold any delimiter
};

// Divides detokenised text into reasoning and answer segments as it arrives. A piece that
// might be the start of a delimiter is held back until the next piece settles it.
struct ReasoningSegment {
  bool reasoning = false;
  std::string text;
};
class ReasoningSplitter {
 public:
  ReasoningSplitter(const ReasoningConfiguration& config, bool inside);
  std::vector<ReasoningSegment> process(std::string_view text);
  std::vector<ReasoningSegment> finish();

 private:
  void emit(std::vector<ReasoningSegment>& out, bool reasoning, std::string text);
  const ReasoningConfiguration* config_;
  bool inside_;
  bool started_ = false;       // any answer or reasoning text seen outside the block
  bool strip_leading_ = false;  // line feeds right after a delimiter are layout, not text
  std::string pending_;
};

// Holds the reasoning block to at most `max_reasoning` tokens and leaves room for
// `min_answer` tokens of answer within `max_output`: when either limit falls due inside
// the block, the transition tokens (text before, end delimiter, text after) are forced one
// per step.
class ThinkingBudget {
 public:
  ThinkingBudget(const ReasoningConfiguration& config, bool inside, int64_t max_reasoning, int64_t min_answer,
                 int64_t max_output, std::vector<int32_t> transition);
  // Whether this step is forced; then every logit but the forced token's is -inf.
  void process(std::span<float> logits) const;
  void did_sample(int32_t id, std::string_view piece);
  bool inside() const { return collector_.inside(); }

 private:
  std::optional<int32_t> forced() const;
  ReasoningCollector collector_;
  int64_t limit_;
  int64_t reasoning_tokens_ = 0;
  std::vector<int32_t> transition_;
  size_t forced_at_ = 0;
  bool forcing_ = false;
  bool done_ = false;
};

}  // namespace fw::runtime
