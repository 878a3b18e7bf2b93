// One chat completion (chat/chat.h): the prompt rendered, the reasoning and budget
// processors wrapped around the output constraint, and ChatGeneration running its named
// steps; generate_chat holds the busy mark and puts a prompt cache back on every way out.
#include "chat/chat.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "chat/request.h"
#include "chat/stop_text.h"
#include "fs/fs.h"
#include "json/writer.h"
#include "chat/tool_grammar.h"
#include "chat/tool_reply.h"
#include "model_runtime/reasoning.h"
#include "model_runtime/sampling.h"

namespace fw::model_server {
namespace {

namespace rt = fw::runtime;

constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr size_t kOutputLimitBytes = 33'554'432;
// When the probe gives no position, the checkpoint sits this many tokens before the end.
constexpr int64_t kFallbackCheckpointOffset = 16;
constexpr std::string_view kProbeId = "fablewick-cache-probe";

// An image in a message of a model without the vision-language form, or of a server started
// without --vision.
Failure images_unserved() {
  return Failure::with_message(FailureKind::unsupportedOperation,
                               "messages: images are served only by a vision-language model started with --vision");
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string upper_uuid() {
  auto id = fs::random_uuid_v4();
  std::string text = id ? *id : std::string("00000000-0000-4000-8000-000000000000");
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

Result<std::string> render_prompt(const LoadedModel& model, const ChatInput& input) {
  if (!input.images.empty())
    return model.tokenizer->apply_chat_template(messages_with_image_placeholders(input), input.tools, input.extra);
  return model.tokenizer->apply_chat_template(input.messages, input.tools, input.extra);
}

// ---------------------------------------------------------------------------------------
// Reasoning.

bool thinking_enabled(const json::Object& body, const rt::ReasoningConfiguration& config) {
  switch (config.prompt) {
    case rt::ReasoningConfiguration::Prompt::always: return true;
    case rt::ReasoningConfiguration::Prompt::none: return false;
    case rt::ReasoningConfiguration::Prompt::template_flag: break;
  }
  const auto* kwargs = body.find("chat_template_kwargs");
  const auto* o = kwargs ? kwargs->as_object() : nullptr;
  const auto* flag = o ? o->find(config.flag_key) : nullptr;
  if (flag && flag->is_bool()) return *flag->as_bool();
  return config.flag_default;
}

// The transition a budget may use, none when the model's configuration does not match.
std::optional<std::pair<std::string, std::string>> budget_transition(bool qwen3,
                                                                     const rt::ReasoningConfiguration& config) {
  if (!qwen3) return rt::immediate_budget_transition();
  const auto& q = rt::qwen3_reasoning();
  const bool same_prompt = config.prompt == q.prompt &&
                           (config.prompt != rt::ReasoningConfiguration::Prompt::template_flag ||
                            (config.flag_key == q.flag_key && config.flag_default == q.flag_default));
  if (config.start == q.start && config.end == q.end && same_prompt && config.implicit_ends == q.implicit_ends)
    return q.budget_transition;
  return std::nullopt;
}

Result<std::set<int64_t>> blocked_ids(const LoadedModel& model, const rt::ReasoningConfiguration& config) {
  std::set<int64_t> ids;
  for (const auto id : model.chat->eos_token_ids()) ids.insert(id);
  const auto& tok = *model.tokenizer;
  for (const auto& name : {tok.eos_token(), tok.unk_token()})
    if (name)
      if (const auto id = tok.token_to_id(*name)) ids.insert(*id);
  for (const auto& end : config.implicit_ends) {
    const auto encoded = TRY(tok.encode(end, false));
    if (encoded.size() == 1) ids.insert(encoded.front());
  }
  return ids;
}

// Text of one token as the collector reads it.
std::string token_piece(const Tokenizer& tokenizer, int64_t id) {
  const int64_t one[] = {id};
  auto text = tokenizer.decode(one, /*skip_special=*/false);
  return text ? *text : std::string();
}

// While the output is inside the reasoning block, the ids that would stop it or close
// the block implicitly are banned; once the block has closed, the grammar (if any) governs.
// When the prompt did not open the block, the first token decides: the start delimiter
// opens it, anything else is the answer's first token and the grammar governs from there
// (a model that answers without thinking is held to the grammar all the same).
class ReasoningProcessor final : public LogitProcessor {
 public:
  ReasoningProcessor(std::unique_ptr<LogitProcessor> grammar, const fw::runtime::ReasoningConfiguration& config, bool inside,
                     std::shared_ptr<const std::set<int64_t>> blocked, std::shared_ptr<const Tokenizer> tokenizer)
      : grammar_(std::move(grammar)), collector_(rt::ReasoningCollector(config, inside)), blocked_(std::move(blocked)),
        tokenizer_(std::move(tokenizer)), first_(!inside && grammar_) {
    if (first_)
      if (const auto ids = tokenizer_->encode(config.start, /*add_special=*/false); ids && ids->size() == 1)
        opener_ = ids->front();
  }
  void prompt(std::span<const int64_t> ids) override {
    if (grammar_) grammar_->prompt(ids);
  }
  void process(std::span<float> logits) override {
    if (collector_ && first_) {
      // The grammar's tokens, and the one that opens the block.
      const bool keep = opener_ && *opener_ >= 0 && static_cast<size_t>(*opener_) < logits.size();
      const float opener_logit = keep ? logits[static_cast<size_t>(*opener_)] : 0.0f;
      grammar_->process(logits);
      if (keep) logits[static_cast<size_t>(*opener_)] = opener_logit;
      return;
    }
    if (collector_) {
      if (!collector_->inside()) return;
      // The mask is 0 but at the blocked ids of the row, so only those are touched: adding 0
      // elsewhere would change nothing a choice reads.
      if (!mask_ || mask_->row != logits.size()) {
        auto mask = std::make_shared<Mask>();
        mask->row = logits.size();
        for (const auto id : *blocked_)
          if (id >= 0 && static_cast<size_t>(id) < logits.size()) mask->banned.push_back(static_cast<size_t>(id));
        mask_ = std::move(mask);
      }
      for (const size_t i : mask_->banned) logits[i] += -std::numeric_limits<float>::infinity();
      return;
    }
    if (grammar_) grammar_->process(logits);
  }
  void did_sample(int64_t id) override {
    if (collector_ && first_) {
      first_ = false;
      collector_->feed(token_piece(*tokenizer_, id));
      if (collector_->inside()) return;
      collector_.reset();
      grammar_->did_sample(id);
      return;
    }
    if (collector_) {
      collector_->feed(token_piece(*tokenizer_, id));
      if (collector_->closed()) collector_.reset();
      return;
    }
    if (grammar_) grammar_->did_sample(id);
  }
  std::unique_ptr<LogitProcessor> copy() const override {
    auto c = std::unique_ptr<ReasoningProcessor>(new ReasoningProcessor(*this));
    return c;
  }

 private:
  ReasoningProcessor(const ReasoningProcessor& o)
      : grammar_(o.grammar_ ? o.grammar_->copy() : nullptr), collector_(o.collector_), blocked_(o.blocked_),
        mask_(o.mask_), tokenizer_(o.tokenizer_), first_(o.first_), opener_(o.opener_) {}
  std::unique_ptr<LogitProcessor> grammar_;
  std::optional<rt::ReasoningCollector> collector_;
  struct Mask {
    size_t row = 0;              // the length of the logits it was built for
    std::vector<size_t> banned;  // the blocked ids inside that row
  };
  std::shared_ptr<const std::set<int64_t>> blocked_;
  std::shared_ptr<const Mask> mask_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  bool first_ = false;             // the next token is the first, outside the block, with a grammar
  std::optional<int64_t> opener_;  // the start delimiter, when it is one token
};

// The budget wrapped around the request's processing: forced transition steps win.
class BudgetProcessor final : public LogitProcessor {
 public:
  BudgetProcessor(std::unique_ptr<LogitProcessor> inner, rt::ThinkingBudget budget,
                  std::shared_ptr<const Tokenizer> tokenizer)
      : inner_(std::move(inner)), budget_(std::move(budget)), tokenizer_(std::move(tokenizer)) {}
  void prompt(std::span<const int64_t> ids) override {
    if (inner_) inner_->prompt(ids);
  }
  void process(std::span<float> logits) override {
    if (inner_) inner_->process(logits);
    budget_.process(logits);
  }
  void did_sample(int64_t id) override {
    budget_.did_sample(static_cast<int32_t>(id), token_piece(*tokenizer_, id));
    if (inner_) inner_->did_sample(id);
  }
  std::unique_ptr<LogitProcessor> copy() const override {
    return std::make_unique<BudgetProcessor>(inner_ ? inner_->copy() : nullptr, budget_, tokenizer_);
  }

 private:
  std::unique_ptr<LogitProcessor> inner_;
  rt::ThinkingBudget budget_;
  std::shared_ptr<const Tokenizer> tokenizer_;
};

// ---------------------------------------------------------------------------------------
// Prompt cache helpers.

bool can_trim_prompt_cache(const LayerCacheList& layers, int64_t after) {
  return std::all_of(layers.begin(), layers.end(), [&](const auto& l) { return l->trimmable_after(after); });
}

LayerCacheList copy_layers(const LayerCacheList& layers) {
  LayerCacheList out;
  out.reserve(layers.size());
  for (const auto& l : layers) out.push_back(l->copy());
  return out;
}

// Where the failure of the generation leaves the prompt cache.
struct BodyFailure {
  Failure cause;
  std::optional<ChatPromptCache> keep;
  bool restore_previous = false;
};
using BodyResult = fw::Expected<std::optional<ChatPromptCache>, BodyFailure>;

std::unexpected<BodyFailure> body_fail(Failure f) { return std::unexpected(BodyFailure{std::move(f), std::nullopt, false}); }

// Evaluates a Result inside the generation body: a failure ends it without a cache.
#define BODY_TRY(...)                                                      \
  ({                                                                       \
    auto&& body_result_ = (__VA_ARGS__);                                   \
    if (!body_result_.has_value()) [[unlikely]]                            \
      return body_fail(std::move(body_result_).error());                   \
    *std::move(body_result_);                                              \
  })

// One step of the generation: a step that fails ends it with the step's BodyFailure.
using StepResult = std::expected<void, BodyFailure>;
#define BODY_STEP(...)                                                     \
  do {                                                                     \
    if (auto step_result_ = (__VA_ARGS__); !step_result_) [[unlikely]]     \
      return std::unexpected(std::move(step_result_).error());             \
  } while (0)

// ---------------------------------------------------------------------------------------
// The generation of one request.

// What the steps of one run hand each other, in the order they fill it.
struct ChatRun {
  // read_prompt
  ChatInput input;
  std::shared_ptr<const PreparedImages> images;
  int64_t image_token = -1;
  int64_t positions = 0;  // the prompt's length with every image expanded
  int64_t prompt_count = 0;
  // measure_room, prepare_constraint
  int64_t max_output = 0;
  bool has_tools = false;
  // prepare_reasoning: the constraint, then reasoning, then the budget around it
  std::unique_ptr<LogitProcessor> processor;
  std::optional<rt::ReasoningConfiguration> config;
  bool prompt_inside = false;  // the prompt ends inside a reasoning block
  bool thinking = false;
  // take_previous_cache, prefill_checkpoint
  LayerCacheList layers;
  CarriedStatePtr state;
  std::optional<ChatPromptRewindPoint> kept_rewind;
  int64_t start = 0;  // the first prompt position the prefill still has to run
  std::optional<ChatPromptCache> snapshot;
  bool checkpoint_path = false;
  double extra_prefill = 0;
  // prepare_sampling, prefill_prompt
  std::optional<rt::Penalties> penalties;
  std::optional<rt::Sampler> sampler;
  std::vector<float> logits;
  // choose_failure_keep
  std::optional<ChatPromptCache> failure_keep;
  // generate_tokens
  std::set<int64_t> stops;
  std::optional<rt::ReasoningSplitter> splitter;
  std::vector<int64_t> generated;
  std::vector<int64_t> pending;  // ids whose text is not complete UTF-8 yet
  std::optional<StopReason> stop;
};

class ChatGeneration {
 public:
  ChatGeneration(ModelRuntime& runtime, const json::Object& body, const ChatSettings& settings, GenerationOutput& out,
                 RuntimeDiagnostics& diagnostics, const ChatOptions& options)
      : runtime_(runtime), model_(runtime.model()), body_(body), settings_(settings), out_(out),
        diagnostics_(diagnostics), options_(options) {
    if (!settings.stop.empty()) stop_text_.emplace(settings.stop);
    id_ = "chatcmpl-" + upper_uuid();
    created_ = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  BodyResult run(std::optional<ChatPromptCache>& previous);

 private:
  // The steps of run, in order.
  StepResult read_prompt(ChatRun& run);
  StepResult measure_room(ChatRun& run);
  StepResult prepare_constraint(ChatRun& run);
  StepResult prepare_reasoning(ChatRun& run);
  void take_previous_cache(ChatRun& run, std::optional<ChatPromptCache>& previous);
  StepResult prefill_checkpoint(ChatRun& run);
  void prepare_sampling(ChatRun& run);
  StepResult prefill_prompt(ChatRun& run);
  void choose_failure_keep(ChatRun& run);
  StepResult generate_tokens(ChatRun& run);
  StepResult finish_reply(ChatRun& run);
  std::optional<ChatPromptCache> cache_to_keep(ChatRun& run);

  std::unexpected<BodyFailure> failed(ChatRun& run, Failure f);
  Result<void> sample_tokens(ChatRun& run);
  Result<void> flush_pending(ChatRun& run, bool all);
  Result<void> handle_text(ChatRun& run, const std::string& text);
  Result<std::vector<float>> prefill(std::span<const int64_t> ids, LayerCacheList& layers);
  std::optional<int64_t> continuation_prefix(bool author_message, const ChatInput& input);
  Result<void> account(json::Object delta);
  Result<void> content_text(std::string text);
  json::Object with_role(json::Object delta);
  Result<void> process_segments(const std::vector<rt::ReasoningSegment>& segments);
  Result<void> tool_deltas(Result<void> fed, std::vector<json::Object>& deltas);
  Result<void> finish(std::optional<StopReason> stop);
  json::Object chunk(json::Value delta, json::Value finish_reason) const;

  ModelRuntime& runtime_;
  const LoadedModel& model_;
  const json::Object& body_;
  const ChatSettings& settings_;
  GenerationOutput& out_;
  RuntimeDiagnostics& diagnostics_;
  const ChatOptions& options_;
  std::string id_;
  int64_t created_ = 0;

  std::vector<int64_t> prompt_;
  std::string prompt_text_;
  std::unique_ptr<GrammarProcessor> grammar_;
  GrammarProcessor* grammar_view_ = nullptr;
  std::string content_;
  std::string reasoning_;
  json::Array tool_calls_;
  std::optional<ToolReply> tool_reply_;
  std::optional<StopText> stop_text_;
  bool role_sent_ = false;  // the stream's first delta carries "role"
  size_t output_bytes_ = 0;
  int64_t reused_ = 0;
  int64_t generated_count_ = 0;
  double prompt_seconds_ = 0;
  double generation_seconds_ = 0;
};

json::Object ChatGeneration::chunk(json::Value delta, json::Value finish_reason) const {
  json::Array choices;
  choices.emplace_back(json::Object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}});
  return json::Object{{"id", id_},
                      {"object", "chat.completion.chunk"},
                      {"created", created_},
                      {"model", settings_.model},
                      {"choices", std::move(choices)}};
}

Result<void> ChatGeneration::account(json::Object delta) {
  int64_t content = 0, reasoning = 0, calls = 0;
  if (const auto* c = delta.find("content"); c && c->as_string()) content = static_cast<int64_t>(c->as_string()->size());
  if (const auto* r = delta.find("reasoning_content"); r && r->as_string())
    reasoning = static_cast<int64_t>(r->as_string()->size());
  if (const auto* t = delta.find("tool_calls"); t && t->as_array()) calls = static_cast<int64_t>(t->as_array()->size());
  diagnostics_.update([&](DiagnosticSnapshot& d) {
    d.content_bytes += content;
    d.reasoning_bytes += reasoning;
    d.tool_calls += calls;
  });
  std::string encoded;
  json::write_value(json::Value(delta), encoded);
  output_bytes_ += encoded.size();
  if (output_bytes_ > kOutputLimitBytes) return fail(Failure::incomplete(GenerationIncompleteReason::outputLimitExceeded));
  if (settings_.stream) {
    out_.yield(chunk(json::Value(with_role(std::move(delta))), nullptr));
    if (out_.cancelled()) return fail(FailureKind::cancelled);
  }
  return {};
}

Result<void> ChatGeneration::process_segments(const std::vector<rt::ReasoningSegment>& segments) {
  for (const auto& s : segments) {
    if (stop_text_ && stop_text_->stopped()) return {};  // nothing goes out after a stop sequence
    if (s.text.empty()) continue;
    if (s.reasoning) {
      reasoning_ += s.text;
      TRY(account(json::Object{{"reasoning_content", s.text}}));
    } else if (tool_reply_) {
      std::vector<json::Object> deltas;
      auto fed = tool_reply_->text(s.text, deltas);
      TRY(tool_deltas(std::move(fed), deltas));
    } else {
      TRY(content_text(s.text));
    }
  }
  return {};
}

// Content text, cut before the first stop sequence: nothing after it goes out, and the
// generation ends at the next step.
Result<void> ChatGeneration::content_text(std::string text) {
  if (stop_text_) {
    if (stop_text_->stopped()) return {};
    text = stop_text_->feed(text).text;
  }
  if (text.empty()) return {};
  content_ += text;
  return account(json::Object{{"content", std::move(text)}});
}

// The first delta of the choice names the role, before its other members.
json::Object ChatGeneration::with_role(json::Object delta) {
  if (role_sent_) return delta;
  role_sent_ = true;
  json::Object out{{"role", "assistant"}};
  for (auto& member : delta) out.insert(std::move(member.key), std::move(member.value));
  return out;
}

// Sends what the tool side made of the text, then its failure if it had one.
Result<void> ChatGeneration::tool_deltas(Result<void> fed, std::vector<json::Object>& deltas) {
  for (auto& delta : deltas) {
    if (const auto* c = delta.find("content"); c && c->as_string()) content_ += *c->as_string();
    if (const auto* t = delta.find("tool_calls"); t && t->as_array())
      for (const auto& call : *t->as_array()) tool_calls_.push_back(call);
    TRY(account(std::move(delta)));
  }
  if (!fed) {
    if (tool_reply_->rejected()) diagnostics_.update([](DiagnosticSnapshot& d) { d.rejected_tool_calls += 1; });
    return fed;
  }
  return {};
}

Result<void> ChatGeneration::finish(std::optional<StopReason> stop) {
  if (!stop) return fail(Failure::incomplete(GenerationIncompleteReason::missingCompletionInfo));
  std::string finish;
  if (grammar_view_ && grammar_view_->failed()) return fail(Failure::incomplete(GenerationIncompleteReason::grammarRejected));
  if (*stop == StopReason::length)
    finish = "length";
  else if (grammar_view_ && !grammar_view_->terminated())
    return fail(Failure::incomplete(GenerationIncompleteReason::grammarIncomplete));
  else
    finish = tool_calls_.empty() ? "stop" : "tool_calls";
  // "required" and a forced choice alike (the choice was checked when the grammar was made).
  const auto choice = requested_tool_choice(body_);
  if (choice && choice->mode == ToolChoice::Mode::required && tool_calls_.empty() && finish != "length")
    return fail(Failure::incomplete(GenerationIncompleteReason::requiredToolCallMissing));
  diagnostics_.update([&](DiagnosticSnapshot& d) {
    d.finish_reason = finish == "length" ? FinishReason::length : finish == "stop" ? FinishReason::stop : FinishReason::toolCalls;
  });
  const int64_t prompt_tokens = static_cast<int64_t>(prompt_.size());
  json::Object usage{{"prompt_tokens", prompt_tokens},
                     {"completion_tokens", generated_count_},
                     {"total_tokens", prompt_tokens + generated_count_}};
  json::Object timings{{"prompt_ms", prompt_seconds_ * 1000.0},
                       {"predicted_ms", generation_seconds_ * 1000.0},
                       {"cache_n", reused_}};
  if (settings_.stream) {
    auto last = chunk(json::Value(with_role(json::Object{})), json::Value(finish));
    last.insert("usage", std::move(usage));
    last.insert("timings", std::move(timings));
    out_.yield(std::move(last));
    return {};
  }
  json::Object message{{"role", "assistant"}, {"content", content_}, {"reasoning_content", reasoning_}};
  if (!tool_calls_.empty()) message.insert("tool_calls", tool_calls_);
  json::Array choices;
  choices.emplace_back(json::Object{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}});
  out_.yield(json::Object{{"id", id_},
                          {"object", "chat.completion"},
                          {"created", created_},
                          {"model", settings_.model},
                          {"choices", std::move(choices)},
                          {"usage", std::move(usage)},
                          {"timings", std::move(timings)}});
  return {};
}

Result<std::vector<float>> ChatGeneration::prefill(std::span<const int64_t> ids, LayerCacheList& layers) {
  std::vector<float> logits;
  const int64_t total = static_cast<int64_t>(ids.size());
  const int64_t step = std::max<int64_t>(1, options_.prefill_step);
  for (int64_t at = 0; at < total; at += step) {
    if (out_.cancelled()) return fail(FailureKind::cancelled);
    const int64_t n = std::min(step, total - at);
    logits = TRY(model_.chat->logits(ids.subspan(static_cast<size_t>(at), static_cast<size_t>(n)), layers));
    diagnostics_.update([&](DiagnosticSnapshot& d) {
      d.prefill_processed_positions = at + n;
      d.prefill_total_positions = total;
    });
  }
  return logits;
}

std::optional<int64_t> ChatGeneration::continuation_prefix(bool author_message, const ChatInput&) {
  const auto* messages_value = body_.find("messages");
  if (!messages_value || !messages_value->is_array()) return std::nullopt;
  json::Array messages = *messages_value->as_array();
  std::optional<std::string> tool;
  if (const auto* tools = offered_tools(body_)) {
    const auto* first = tools->front().as_object();
    const auto* function = first ? first->find("function") : nullptr;
    const auto* f = function ? function->as_object() : nullptr;
    const auto* name = f ? f->find("name") : nullptr;
    if (name && name->as_string()) tool = *name->as_string();
  }
  if (author_message || !tool) {
    messages.emplace_back(json::Object{{"role", "assistant"}, {"content", "fablewick cache probe"}});
    messages.emplace_back(json::Object{{"role", "user"}, {"content", "fablewick cache continuation"}});
  } else {
    json::Array calls;
    calls.emplace_back(json::Object{{"id", kProbeId},
                                    {"type", "function"},
                                    {"function", json::Object{{"name", *tool}, {"arguments", "{}"}}}});
    messages.emplace_back(json::Object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}});
    messages.emplace_back(json::Object{{"role", "tool"}, {"tool_call_id", kProbeId}, {"name", *tool}, {"content", "{}"}});
  }
  json::Object probe = body_;
  probe["messages"] = json::Value(std::move(messages));
  auto ids = chat_prompt_tokens(model_, probe);
  if (!ids) return std::nullopt;
  const int64_t common = common_prompt_prefix_length(prompt_, *ids);
  if (common < 1) return std::nullopt;
  return std::min(common, static_cast<int64_t>(prompt_.size()) - 1);
}

// The steps of run, in order; each takes the state the earlier ones left in `ChatRun`. Until
// the prompt is prefilled a failure keeps no cache (or gives the previous one back); from
// then on it keeps `failure_keep` (see failed).
BodyResult ChatGeneration::run(std::optional<ChatPromptCache>& previous) {
  ChatRun run;
  BODY_STEP(read_prompt(run));
  BODY_STEP(measure_room(run));
  BODY_STEP(prepare_constraint(run));
  BODY_STEP(prepare_reasoning(run));
  take_previous_cache(run, previous);
  BODY_STEP(prefill_checkpoint(run));
  prepare_sampling(run);
  BODY_STEP(prefill_prompt(run));
  choose_failure_keep(run);
  BODY_STEP(generate_tokens(run));
  BODY_STEP(finish_reply(run));
  return cache_to_keep(run);
}

// B1-B2: the prompt.
StepResult ChatGeneration::read_prompt(ChatRun& run) {
  run.input = BODY_TRY(chat_user_input(body_));
  prompt_text_ = BODY_TRY(render_prompt(model_, run.input));
  prompt_ = BODY_TRY(model_.tokenizer->encode(prompt_text_, /*add_special=*/false));
  diagnostics_.progress([&](DiagnosticSnapshot& d) {
    d.stage = DiagStage::input;
    d.input_tokens = static_cast<int64_t>(prompt_.size());
    d.prefill_processed_positions.reset();
    d.prefill_total_positions.reset();
  });
  // Images: prepared once; the prompt's positions are its length with every image expanded.
  run.positions = static_cast<int64_t>(prompt_.size());
  if (!run.input.images.empty()) {
    if (!model_.chat->is_vision_language()) return body_fail(images_unserved());
    const auto pad = BODY_TRY(model_.tokenizer->encode("<|image_pad|>", false));
    if (pad.size() != 1) return body_fail(Failure::of(FailureKind::invalidInput));
    run.image_token = pad.front();
    std::vector<ImagePixels> pixels;
    for (const auto& im : run.input.images) pixels.push_back({im.width, im.height, im.rgb});
    run.images = BODY_TRY(model_.chat->prepare_images(pixels));
    run.positions = BODY_TRY(model_.chat->expanded_length(prompt_, run.image_token, *run.images));
  }
  run.prompt_count = static_cast<int64_t>(prompt_.size());
  return {};
}

// B3: the room left for the answer.
StepResult ChatGeneration::measure_room(ChatRun& run) {
  const int64_t available = runtime_.options().context_tokens - run.positions;
  run.max_output = settings_.max_tokens.value_or(available);
  if (run.prompt_count < 1) return body_fail(Failure::invalid("messages: the rendered prompt holds no tokens"));
  if (available < 1)
    return body_fail(Failure::invalid("messages: the prompt fills the whole context (--ctx-size); no room is left for an answer"));
  if (run.max_output < 1 || run.max_output > available)
    return body_fail(Failure::invalid(settings_.max_tokens_key + ": more than the context leaves after the prompt"));
  return {};
}

// B5: the output constraint (grammar and tool reply). A grammar that cannot be made gives
// the previous request's cache back.
StepResult ChatGeneration::prepare_constraint(ChatRun& run) {
  diagnostics_.progress([&](DiagnosticSnapshot& d) { d.stage = DiagStage::grammar; });
  const auto grammar_started = Clock::now();
  run.has_tools = offered_tools(body_) != nullptr;
  if (run.has_tools && settings_.response_format)
    return body_fail(Failure::invalid("tools and response_format: one or the other, not both"));
  // The provider is asked even without tools or a schema: it refuses "tool_choice"
  // "required" without tools, and answers "no grammar" otherwise.
  if (options_.grammar || run.has_tools || settings_.response_format) {
    auto restore = [&](Failure f) -> std::unexpected<BodyFailure> {
      return std::unexpected(BodyFailure{std::move(f), std::nullopt, true});
    };
    if (!options_.grammar) return restore(Failure::of(FailureKind::grammarInvalid));
    auto made = options_.grammar(body_, model_, [this] { return out_.cancelled(); });
    if (!made) {
      // A compilation stopped because the client went away is a cancellation, not a fault
      // of the grammar.
      if (out_.cancelled()) return body_fail(Failure::of(FailureKind::cancelled));
      if (made.error().kind == FailureKind::grammarInvalid) return restore(made.error());
      return body_fail(made.error());
    }
    grammar_ = std::move(*made);
    grammar_view_ = grammar_.get();
  }
  if (run.has_tools) {
    auto reply = ToolReply::make(body_, model_.chat->tool_call_format(), [] { return "call-" + upper_uuid(); },
                                 options_.tool_output_limit);
    if (!reply)
      return std::unexpected(BodyFailure{reply.error(), std::nullopt, reply.error().kind == FailureKind::grammarInvalid});
    tool_reply_.emplace(std::move(*reply));
  }
  diagnostics_.update([&](DiagnosticSnapshot& d) {
    d.grammar_preparation_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - grammar_started).count();
    d.grammar_cache_hit = grammar_view_ ? grammar_view_->cache_hit() : false;
  });
  return {};
}

// B6: reasoning and its budget, wrapped around the constraint in that order.
StepResult ChatGeneration::prepare_reasoning(ChatRun& run) {
  std::unique_ptr<GrammarProcessor> grammar_owner = std::move(grammar_);
  run.config = model_.chat->reasoning();
  const auto& config = run.config;
  if (config) {
    run.prompt_inside = rt::prompt_ends_inside_reasoning(prompt_text_, *config);
    run.thinking = thinking_enabled(body_, *config);
  }
  if (config && run.thinking) {
    auto blocked = std::make_shared<const std::set<int64_t>>(BODY_TRY(blocked_ids(model_, *config)));
    run.processor = std::make_unique<ReasoningProcessor>(std::move(grammar_owner), *config, run.prompt_inside,
                                                         std::move(blocked), model_.tokenizer);
  } else {
    run.processor = std::move(grammar_owner);
  }
  if (settings_.budget) {
    const auto& b = *settings_.budget;
    if (!config || !run.thinking)
      return body_fail(Failure::invalid("reasoning_budget_tokens: needs a reasoning model with thinking on"));
    if (run.max_output < b.min_answer_tokens)
      return body_fail(Failure::invalid("reasoning_min_answer_tokens: more than the output may hold"));
    const auto transition = budget_transition(b.qwen3_transition, *config);
    if (!transition)
      return body_fail(Failure::invalid("reasoning_budget_transition: \"qwen3\" needs the Qwen 3 reasoning form"));
    const auto ids = BODY_TRY(model_.tokenizer->encode(transition->first + config->end + transition->second, false));
    std::vector<int32_t> narrow(ids.begin(), ids.end());
    run.processor = std::make_unique<BudgetProcessor>(
        std::move(run.processor),
        rt::ThinkingBudget(*config, run.prompt_inside, b.tokens, b.min_answer_tokens, run.max_output,
                           std::move(narrow)),
        model_.tokenizer);
  }
  return {};
}

// B7: reuse of the previous request's cache. From here on the previous cache is gone: its
// layers are the live ones, or dropped.
void ChatGeneration::take_previous_cache(ChatRun& run, std::optional<ChatPromptCache>& previous) {
  const auto reuse = chat_prompt_cache_reuse(previous, prompt_);
  if (previous && reuse && reuse->token_count >= 1) {
    reused_ = reuse->token_count;
    run.state = reuse->state;
    run.layers = reuse->cache ? *reuse->cache : previous->cache;
  } else {
    run.layers = model_.chat->fresh_caches();
    reused_ = 0;
  }
  run.kept_rewind = previous ? previous->rewind_point : std::nullopt;
  previous.reset();  // its layers are now the live ones, or dropped
  run.start = reused_;
}

// B8: caches that cannot be cut back later are prefilled in two steps.
StepResult ChatGeneration::prefill_checkpoint(ChatRun& run) {
  if (!run.images && !can_trim_prompt_cache(run.layers, (run.prompt_count - run.start) + run.max_output)) {
    run.checkpoint_path = true;
    const int64_t r = reused_;
    int64_t p = continuation_prefix(false, run.input).value_or(run.prompt_count - kFallbackCheckpointOffset);
    const int64_t c = std::max(p, r);
    std::optional<int64_t> q;
    std::optional<ChatPromptRewindPoint> rewind;
    if (run.has_tools) {
      q = continuation_prefix(true, run.input);
      if (q && run.kept_rewind && *q == run.kept_rewind->token_count && r >= run.kept_rewind->token_count)
        rewind = run.kept_rewind;
    }
    if (p > r) {
      diagnostics_.progress([&](DiagnosticSnapshot& d) {
        d.stage = DiagStage::checkpointPrefill;
        d.cached_prompt_tokens = r;
        d.prefill_processed_positions.reset();
        d.prefill_total_positions.reset();
      });
      const auto t0 = Clock::now();
      int64_t from = r;
      std::span<const int64_t> ids(prompt_);
      if (q && r < *q && *q < c) {
        BODY_TRY(prefill(ids.subspan(static_cast<size_t>(r), static_cast<size_t>(*q - r)), run.layers));
        rewind = chat_prompt_rewind_point(run.layers, *q, run.state);
        from = *q;
      }
      BODY_TRY(prefill(ids.subspan(static_cast<size_t>(from), static_cast<size_t>(c - from)), run.layers));
      run.extra_prefill += seconds_since(t0);
      run.start = c;
      if (processed_prompt_token_count(run.layers) == std::optional<int64_t>(c))
        run.snapshot = ChatPromptCache{std::vector<int64_t>(prompt_.begin(), prompt_.begin() + c),
                                       copy_layers(run.layers), run.state, rewind};
    } else if (r >= 1) {
      run.snapshot = ChatPromptCache{std::vector<int64_t>(prompt_.begin(), prompt_.begin() + r),
                                     copy_layers(run.layers), run.state, rewind};
    }
  }
  return {};
}

// B9: the processing sees the whole prompt once.
void ChatGeneration::prepare_sampling(ChatRun& run) {
  auto& penalties = run.penalties.emplace(rt::PenaltySettings{
      .repetition = settings_.repeat_penalty,
      .repetition_window = settings_.repeat_penalty ? runtime_.options().context_tokens : 20,
      .presence = settings_.presence_penalty,
      .presence_window = settings_.presence_penalty ? runtime_.options().context_tokens : 20,
      .frequency = std::nullopt,
      .frequency_window = 20,
  });
  if (penalties.active()) {
    std::vector<int32_t> narrow(prompt_.begin(), prompt_.end());
    penalties.prompt(narrow);
  }
  if (run.processor) run.processor->prompt(prompt_);
  run.sampler.emplace(rt::SamplingSettings{
      .temperature = settings_.temperature, .top_p = settings_.top_p, .min_p = settings_.min_p, .top_k = settings_.top_k,
      .seed = std::nullopt});
}

// B10-B12: the prompt's prefill (what the checkpoint left of it).
StepResult ChatGeneration::prefill_prompt(ChatRun& run) {
  if (out_.cancelled()) return body_fail(Failure::of(FailureKind::cancelled));
  diagnostics_.progress([&](DiagnosticSnapshot& d) {
    d.stage = DiagStage::prefill;
    d.cached_prompt_tokens = reused_;
  });
  const auto prefill_started = Clock::now();
  const std::span<const int64_t> prompt(prompt_);
  // A prompt with images runs whole on fresh caches.
  run.logits = run.images ? BODY_TRY(model_.chat->image_prompt_logits(prompt_, run.image_token, *run.images, run.layers))
                          : BODY_TRY(prefill(prompt.subspan(static_cast<size_t>(run.start)), run.layers));
  prompt_seconds_ = seconds_since(prefill_started) + run.extra_prefill;
  return {};
}

// B13: what a failure from here on keeps.
void ChatGeneration::choose_failure_keep(ChatRun& run) {
  if (run.checkpoint_path)
    run.failure_keep = run.snapshot;
  else if (!run.images && !run.state && can_trim_prompt_cache(run.layers, 0) &&
           processed_prompt_token_count(run.layers) == std::optional<int64_t>(run.prompt_count))
    run.failure_keep = ChatPromptCache{prompt_, copy_layers(run.layers), nullptr, std::nullopt};
}

// A failure after the prefill: the tool reply's interrupted frame is noted, and the cache
// chosen by choose_failure_keep is kept.
std::unexpected<BodyFailure> ChatGeneration::failed(ChatRun& run, Failure f) {
  if (tool_reply_) diagnostics_.update([&](DiagnosticSnapshot& d) { d.tool_frame = tool_reply_->interrupted_frame(); });
  return std::unexpected(BodyFailure{std::move(f), std::move(run.failure_keep), false});
}

Result<void> ChatGeneration::handle_text(ChatRun& run, const std::string& text) {
  if (text.empty()) return {};
  if (run.splitter) return process_segments(run.splitter->process(text));
  return process_segments({rt::ReasoningSegment{false, text}});
}

Result<void> ChatGeneration::flush_pending(ChatRun& run, bool all) {
  if (run.pending.empty()) return {};
  auto text = TRY(model_.tokenizer->decode(run.pending, /*skip_special=*/false));
  // A piece ending in a replacement character is waiting for the rest of its bytes.
  if (!all && text.size() >= 3 && text.compare(text.size() - 3, 3, "\xEF\xBF\xBD") == 0 && run.pending.size() < 8)
    return {};
  run.pending.clear();
  return handle_text(run, text);
}

// One token after another until an end token, the output limit or a failure.
Result<void> ChatGeneration::sample_tokens(ChatRun& run) {
  auto& penalties = *run.penalties;
  auto& processor = run.processor;
  auto& logits = run.logits;
  for (;;) {
    if (out_.cancelled()) return fail(FailureKind::cancelled);
    if (penalties.active()) penalties.apply(logits);
    if (processor) processor->process(logits);
    const int64_t id = run.sampler->sample(logits);
    if (run.stops.contains(id)) {
      // The constraint learns of the end too: a grammar whose last part may go on (free
      // text) is complete only once the end is accepted.
      if (processor) processor->did_sample(id);
      run.stop = StopReason::stop;
      return {};
    }
    run.generated.push_back(id);
    generated_count_ = static_cast<int64_t>(run.generated.size());
    if (penalties.active()) penalties.did_sample(static_cast<int32_t>(id));
    if (processor) processor->did_sample(id);
    diagnostics_.token();
    run.pending.push_back(id);
    TRY(flush_pending(run, false));
    if (stop_text_ && stop_text_->stopped()) {
      run.stop = StopReason::stop;
      return {};
    }
    if (generated_count_ >= run.max_output) {
      run.stop = StopReason::length;
      return {};
    }
    const int64_t one[] = {id};
    logits = TRY(model_.chat->logits(one, run.layers));
  }
}

// B14-B16: the token loop.
StepResult ChatGeneration::generate_tokens(ChatRun& run) {
  diagnostics_.progress([&](DiagnosticSnapshot& d) {
    d.stage = DiagStage::generation;
    d.max_output_tokens = run.max_output;
  });
  for (const auto id : model_.chat->eos_token_ids()) run.stops.insert(id);
  if (const auto eos = model_.tokenizer->eos_token())
    if (const auto id = model_.tokenizer->token_to_id(*eos)) run.stops.insert(*id);
  if (run.config) run.splitter.emplace(*run.config, run.prompt_inside);
  const auto generation_started = Clock::now();
  if (auto r = sample_tokens(run); !r) return failed(run, r.error());
  generation_seconds_ = seconds_since(generation_started);
  diagnostics_.update([&](DiagnosticSnapshot& d) { d.stop_reason = run.stop; });
  return {};
}

// B17: the end: the text held back, the reasoning and tool sides closed, the reply sent.
StepResult ChatGeneration::finish_reply(ChatRun& run) {
  if (out_.cancelled()) return failed(run, Failure::of(FailureKind::cancelled));
  diagnostics_.progress([&](DiagnosticSnapshot& d) { d.stage = DiagStage::finalizing; });
  if (auto r = flush_pending(run, true); !r) return failed(run, r.error());
  if (run.splitter)
    if (auto r = process_segments(run.splitter->finish()); !r) return failed(run, r.error());
  if (stop_text_) {
    // A stop sequence the last text completed ends the reply as "stop" however the tokens
    // ended; else the text held back for one that never came goes out.
    if (stop_text_->stopped()) {
      run.stop = StopReason::stop;
    } else if (auto tail = stop_text_->finish(); !tail.empty()) {
      content_ += tail;
      if (auto r = account(json::Object{{"content", std::move(tail)}}); !r) return failed(run, r.error());
    }
  }
  if (tool_reply_) {
    std::vector<json::Object> deltas;
    auto fed = tool_reply_->end(deltas);
    if (auto r = tool_deltas(std::move(fed), deltas); !r) return failed(run, r.error());
  }
  if (auto r = finish(run.stop); !r) return failed(run, r.error());
  return {};
}

// The cache a finished request leaves: the checkpoint's, or the prompt and the answer when
// the caches can be cut back to exactly them.
std::optional<ChatPromptCache> ChatGeneration::cache_to_keep(ChatRun& run) {
  if (run.checkpoint_path) return std::move(run.snapshot);
  // A request with images keeps no prompt cache.
  if (run.images || run.state || !can_trim_prompt_cache(run.layers, 0) || run.generated.empty())
    return std::optional<ChatPromptCache>();
  auto count = processed_prompt_token_count(run.layers);
  if (!count) return std::optional<ChatPromptCache>();
  std::vector<int64_t> all = prompt_;
  all.insert(all.end(), run.generated.begin(), run.generated.end());
  const int64_t all_count = static_cast<int64_t>(all.size());
  if (*count > all_count) {
    const int64_t extra = *count - all_count;
    for (auto& l : run.layers)
      if (l->trim(extra) != extra) return std::optional<ChatPromptCache>();
    count = processed_prompt_token_count(run.layers);
    if (!count) return std::optional<ChatPromptCache>();
  }
  if (*count > all_count || *count < run.prompt_count) return std::optional<ChatPromptCache>();
  all.resize(static_cast<size_t>(*count));
  return std::optional<ChatPromptCache>(ChatPromptCache{std::move(all), std::move(run.layers), nullptr, std::nullopt});
}

}  // namespace

Result<std::vector<int64_t>> chat_prompt_tokens(const LoadedModel& model, const json::Object& body) {
  if (!model.chat) return fail(FailureKind::unsupportedOperation);
  const auto input = TRY(chat_user_input(body));
  if (!input.images.empty()) return fail(images_unserved());  // a text-only model
  const auto text = TRY(render_prompt(model, input));
  return model.tokenizer->encode(text, /*add_special=*/false);
}

Result<void> generate_chat(ModelRuntime& runtime, const json::Object& body, GenerationOutput& out,
                           RuntimeDiagnostics& diagnostics, const ChatOptions& options) {
  // Before any model work: a busy runtime, the wrong mode, a body that breaks a rule.
  if (runtime.busy()) return fail(FailureKind::busy);
  if (!runtime.model().chat) return fail(FailureKind::unsupportedOperation);
  const auto settings = TRY(chat_settings(body, runtime.options()));
  // A model without the vision-language form: an image is checked, then refused as
  // unsupported.
  const bool with_images = chat_input_contains_images(body);
  if (with_images && !runtime.model().chat->is_vision_language()) {
    const auto input = TRY(chat_user_input(body));
    if (!input.images.empty()) return fail(images_unserved());
  }
  auto busy = TRY(runtime.acquire(kChatPath));
  // The runtime holds no cache while the generation runs; every way out puts one back
  // (or none) before the busy mark is released. A request with images starts from empty
  // caches and leaves none.
  std::optional<ChatPromptCache> previous = std::exchange(runtime.chat_prompt_cache(), std::nullopt);
  if (with_images) previous.reset();
  ChatGeneration generation(runtime, body, settings, out, diagnostics, options);
  BodyResult result = [&]() -> BodyResult {
    try {
      return generation.run(previous);
    } catch (const std::exception& e) {
      return body_fail(Failure::runtime_error("std::exception", e.what()));
    }
  }();
  if (result) {
    runtime.chat_prompt_cache() = std::move(*result);
    return {};
  }
  auto& failure = result.error();
  if (failure.restore_previous)
    runtime.chat_prompt_cache() = std::move(previous);
  else
    runtime.chat_prompt_cache() = std::move(failure.keep);
  return fail(std::move(failure.cause));
}

std::unique_ptr<LogitProcessor> make_reasoning_processor(std::unique_ptr<LogitProcessor> after,
                                                         const fw::runtime::ReasoningConfiguration& config, bool inside,
                                                         std::set<int64_t> blocked,
                                                         std::shared_ptr<const Tokenizer> tokenizer) {
  return std::make_unique<ReasoningProcessor>(std::move(after), config, inside,
                                              std::make_shared<const std::set<int64_t>>(std::move(blocked)),
                                              std::move(tokenizer));
}

void install_chat(ModelRuntime& runtime, ChatOptions options) {
  auto shared = std::make_shared<const ChatOptions>(std::move(options));
  runtime.set_chat_generator([shared](ModelRuntime& rt_, const json::Object& body, GenerationOutput& out,
                                      RuntimeDiagnostics& diagnostics) {
    return generate_chat(rt_, body, out, diagnostics, *shared);
  });
  runtime.set_chat_input_counter([](ModelRuntime& rt_, const json::Object& body) -> Result<int64_t> {
    const auto& model = rt_.model();
    // A vision-language model counts the prompt with every image expanded.
    if (model.chat && model.chat->is_vision_language() && chat_input_contains_images(body)) {
      const auto input = TRY(chat_user_input(body));
      if (!input.images.empty()) {
        const auto text = TRY(render_prompt(model, input));
        const auto ids = TRY(model.tokenizer->encode(text, /*add_special=*/false));
        const auto pad = TRY(model.tokenizer->encode("<|image_pad|>", false));
        if (pad.size() != 1) return fail(FailureKind::invalidInput);
        std::vector<ImagePixels> pixels;
        for (const auto& im : input.images) pixels.push_back({im.width, im.height, im.rgb});
        return model.chat->image_prompt_length(ids, pad.front(), pixels);
      }
    }
    const auto ids = TRY(chat_prompt_tokens(model, body));
    return static_cast<int64_t>(ids.size());
  });
}

}  // namespace fw::model_server
