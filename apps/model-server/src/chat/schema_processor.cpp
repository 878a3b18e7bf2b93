// The grammar-held logit processor and its per-runtime cache (chat/schema_processor.h),
// and the grammar a "response_format" asks for.
#include "chat/schema_processor.h"

#include <fstream>
#include <limits>
#include <sstream>

#include "chat/tool_grammar.h"
#include "common/log.h"

namespace fw::model_server {

namespace rt = fw::runtime;

// Holds a model's output to a grammar by masking logits and keeps the last compiled grammar for
// reuse. A provider call picks the request's grammar text and asks the cache for a processor; the
// cache reads the tokenizer once, then compiles the text or resets the processor it already holds.
// During generation process masks the logits before a token is chosen and did_sample feeds the
// chosen token back to the matcher, so the two must alternate. The failed and terminated flags
// both narrow the choice to end-of-sequence.
std::expected<std::shared_ptr<const NativeGrammarTokenizer>, RuntimeGrammarError> NativeGrammarTokenizer::make(
    std::string_view json, const Tokenizer& tokenizer) {
  const auto name = tokenizer.eos_token();
  const auto eos = name ? tokenizer.token_to_id(*name) : std::nullopt;
  // The id must fit the engine's 32-bit token ids. Without a usable one no output could be ended,
  // so the tokenizer is refused.
  if (!eos || *eos < 0 || *eos > std::numeric_limits<int32_t>::max())
    return std::unexpected(RuntimeGrammarError::tokenizer);
  auto vocabulary = rt::GrammarVocabulary::from_tokenizer_json(json, static_cast<int32_t>(*eos));
  if (!vocabulary) return std::unexpected(RuntimeGrammarError::tokenizer);
  return from_vocabulary(std::move(*vocabulary));
}

std::shared_ptr<const NativeGrammarTokenizer> NativeGrammarTokenizer::from_vocabulary(
    std::shared_ptr<const rt::GrammarVocabulary> vocabulary) {
  auto t = std::make_shared<NativeGrammarTokenizer>();
  t->vocabulary_ = std::move(vocabulary);
  return t;
}

std::expected<std::shared_ptr<NativeGrammarMatcher>, RuntimeGrammarError> NativeGrammarMatcher::make(
    std::shared_ptr<const NativeGrammarTokenizer> tokenizer, std::string_view source, std::function<bool()> cancelled,
    std::string* why) {
  rt::GrammarLimits limits;
  limits.cancelled = std::move(cancelled);
  auto compiled = rt::GrammarMatcher::compile(source, tokenizer->vocabulary(), limits);
  // Three outcomes are refused: a compile error, a null matcher, and a matcher that is already in
  // error. The reason comes from the error or from the matcher; a null matcher has none, so the
  // text stays empty.
  if (!compiled || !*compiled || (*compiled)->in_error()) {
    if (why) *why = !compiled ? compiled.error().message : *compiled ? (*compiled)->error() : std::string();
    return std::unexpected(RuntimeGrammarError::compilation);
  }
  auto m = std::make_shared<NativeGrammarMatcher>();
  m->handle = std::move(*compiled);
  m->tokenizer = std::move(tokenizer);
  return m;
}

// ---------------------------------------------------------------------------------------

SchemaProcessor::SchemaProcessor(std::shared_ptr<NativeGrammarMatcher> constraint)
    : constraint_(std::move(constraint)) {
  // The next mask is computed while the model computes its logits.
  constraint_->handle->set_prefetch(true);
  // Counts mask bits, not tokens: 4 mask words give 128 ids, whatever the exact number of tokens.
  vocabulary_size_ = static_cast<int64_t>(constraint_->handle->mask_words()) * 32;
  eos_ = constraint_->tokenizer->eos();
}

// Adding negative infinity rules a token out in sampling, while the end-of-sequence logit keeps
// its value.
void SchemaProcessor::end_only(std::span<float> logits) const {
  const float ninf = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < logits.size(); ++i)
    if (static_cast<int64_t>(i) != eos_) logits[i] += ninf;
}

void SchemaProcessor::process(std::span<float> logits) {
  // Both flags are sticky during a generation, so the matcher is not touched again once it has
  // failed or finished.
  if (failed_ || terminated_) return end_only(logits);
  auto& m = *constraint_->handle;
  m.compute_mask(mask_);
  // The loop below reads one bit for each id under vocabulary_size_, so a shorter mask would be
  // read past its end. A failure here does not throw: the generation is steered to its end and
  // failed() reports it.
  if (m.in_error() || mask_.size() * 32 < static_cast<size_t>(vocabulary_size_)) {
    failed_ = true;
    log::write(log::Level::error, "mlx_schema_mask_failed");
    return end_only(logits);
  }
  terminated_ = m.stopped();
  if (terminated_) return end_only(logits);
  const float ninf = -std::numeric_limits<float>::infinity();
  // The logits may be wider or narrower than the mask, so only ids present in both are looked up.
  const size_t n = std::min(static_cast<size_t>(vocabulary_size_), logits.size());
  // Bit i of the mask says whether token i is allowed: id 70 is bit 6 of word 2 (70 >> 5 = 2, 70 &
  // 31 = 6).
  for (size_t i = 0; i < n; ++i)
    if (!((mask_[i >> 5] >> (i & 31)) & 1u)) logits[i] += ninf;
  // Ids past the mask are unknown to the grammar and are ruled out. With 128 mask bits and 130
  // logits these are ids 128 and 129.
  for (size_t i = n; i < logits.size(); ++i) logits[i] += ninf;
}

void SchemaProcessor::did_sample(int64_t id) {
  if (failed_ || terminated_) return;
  auto& m = *constraint_->handle;
  // The range is checked before the narrowing cast, so that a large id cannot wrap into a valid
  // one. A token the matcher does not accept means output and grammar have parted, which cannot be
  // repaired within this generation.
  if (m.stopped() || id < 0 || id > std::numeric_limits<int32_t>::max() || !m.consume_token(static_cast<int32_t>(id))) {
    failed_ = true;
    log::write(log::Level::error, "mlx_schema_token_failed");
    return;
  }
  terminated_ = m.stopped();
}

// The copy gets its own clone of the matcher, so tokens sampled on one side do not advance the
// other. The mask is left out because process computes it anew.
std::unique_ptr<LogitProcessor> SchemaProcessor::copy() const {
  auto c = std::unique_ptr<SchemaProcessor>(new SchemaProcessor());
  c->vocabulary_size_ = vocabulary_size_;
  c->eos_ = eos_;
  c->terminated_ = terminated_;
  auto clone = constraint_->handle->in_error() ? nullptr : constraint_->handle->clone();
  if (clone) {
    auto m = std::make_shared<NativeGrammarMatcher>();
    m->handle = std::move(clone);
    m->tokenizer = constraint_->tokenizer;
    c->constraint_ = std::move(m);
    c->failed_ = failed_;
  } else {
    // Without a clone the matcher is shared, and the copy is marked failed so that its process and
    // did_sample never advance it.
    c->constraint_ = constraint_;
    c->failed_ = true;
  }
  return c;
}

// Leaves failed_ as it is: make_with calls this only on a processor that has not failed, and
// discards the processor when this returns false.
bool SchemaProcessor::reset() {
  constraint_->handle->reset();
  if (constraint_->handle->in_error()) return false;
  terminated_ = false;
  return true;
}

// ---------------------------------------------------------------------------------------

Result<SchemaProcessorCache::Made> SchemaProcessorCache::make(std::string_view source,
                                                              const std::filesystem::path& directory,
                                                              const Tokenizer& tokenizer,
                                                              std::function<bool()> cancelled) {
  // A hit needs neither the tokenizer file nor the cancel callback, as nothing is compiled.
  if (cached_ && cached_->first == source && !cached_->second->failed()) return make_with(source);
  cached_.reset();
  // Built once and kept until clear() or a replacement. Later calls do not look at the directory
  // or tokenizer again, so one cache must serve one model.
  if (!tokenizer_) {
    const auto path = directory / "tokenizer.json";
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) return fail(Failure::runtime_error("file_read", path.string()));
    auto made = NativeGrammarTokenizer::make(text.str(), tokenizer);
    if (!made) return fail(grammar_failure(made.error()));
    tokenizer_ = std::move(*made);
  }
  return make_with(source, std::move(cancelled));
}

Result<SchemaProcessorCache::Made> SchemaProcessorCache::make(std::string_view source,
                                                              std::shared_ptr<const NativeGrammarTokenizer> tokenizer) {
  // Compared by pointer. A compiled grammar is bound to the vocabulary it was built over, so a
  // different tokenizer drops it.
  if (tokenizer_ != tokenizer) {
    cached_.reset();
    tokenizer_ = std::move(tokenizer);
  }
  return make_with(source);
}

// Expects tokenizer_ to be set. The entry is matched by the exact grammar text, so a difference in
// whitespace alone compiles again.
Result<SchemaProcessorCache::Made> SchemaProcessorCache::make_with(std::string_view source,
                                                                   std::function<bool()> cancelled) {
  if (cached_ && cached_->first == source && !cached_->second->failed()) {
    if (!cached_->second->reset()) {
      // Dropping the entry lets the next request with this grammar compile it afresh.
      cached_.reset();
      return fail(grammar_failure(RuntimeGrammarError::matching));
    }
    return Made{cached_->second, true};
  }
  // The old entry goes before compiling, so a refused grammar leaves the cache empty.
  cached_.reset();
  std::string why;
  auto matcher = NativeGrammarMatcher::make(tokenizer_, source, std::move(cancelled), &why);
  if (!matcher) {
    // The diagnostics log names what could not be compiled; so does the refusal.
    log::write(log::Level::warning, "mlx_grammar_refused", {{"reason", why}});
    return fail(grammar_failure(matcher.error(), why));
  }
  auto processor = std::make_shared<SchemaProcessor>(std::move(*matcher));
  // The cache and the caller share one object. A second request with the same text resets it, so
  // generations using it must not overlap.
  cached_.emplace(std::string(source), processor);
  return Made{std::move(processor), false};
}

// A processor already handed out keeps working, since its matcher holds its own reference to the
// tokenizer.
void SchemaProcessorCache::clear() {
  cached_.reset();
  tokenizer_.reset();
}

// ---------------------------------------------------------------------------------------

Result<std::optional<std::string>> response_format_grammar(const json::Object& body) {
  const auto* format = body.find("response_format");
  // Absent and null both mean no constraint. Any other value must lead to json_schema.schema, so
  // an object with just a "type" is refused.
  if (!format || format->is_null()) return std::optional<std::string>();
  const auto* o = format->as_object();
  const auto* js = o ? o->find("json_schema") : nullptr;
  const auto* jo = js ? js->as_object() : nullptr;
  const auto* schema = jo ? jo->find("schema") : nullptr;
  if (!schema) return fail(FailureKind::invalidInput);
  const auto rewritten = TRY(native_parameter_schema(*schema));
  return std::optional<std::string>("start: %json " + native_grammar_source(rewritten));
}

namespace {

// The cached processor handed to one generation: the cache keeps the same object for the
// next request with the same grammar, which resets it first.
class CachedGrammar final : public GrammarProcessor {
 public:
  CachedGrammar(std::shared_ptr<SchemaProcessor> p, bool hit) : p_(std::move(p)), hit_(hit) {}
  void prompt(std::span<const int64_t> ids) override { p_->prompt(ids); }
  void process(std::span<float> logits) override { p_->process(logits); }
  void did_sample(int64_t id) override { p_->did_sample(id); }
  std::unique_ptr<LogitProcessor> copy() const override { return p_->copy(); }
  bool failed() const override { return p_->failed(); }
  bool terminated() const override { return p_->terminated(); }
  bool cache_hit() const override { return hit_; }

 private:
  std::shared_ptr<SchemaProcessor> p_;
  bool hit_;
};

}  // namespace

GrammarProvider schema_grammar_provider(std::shared_ptr<SchemaProcessorCache> cache,
                                        std::filesystem::path model_directory) {
  return [cache = std::move(cache), dir = std::move(model_directory)](
             const json::Object& body, const LoadedModel& model,
             const std::function<bool()>& cancelled) -> Result<std::unique_ptr<GrammarProcessor>> {
    // The tool grammar (none without tools, where it also refuses "tool_choice"
    // "required"), else the "response_format" grammar.
    auto source = TRY(native_tool_grammar(body, model.chat ? model.chat->tool_call_format() : std::nullopt));
    // Tools take precedence: when they yield a grammar, "response_format" is not even read here.
    if (!source) source = TRY(response_format_grammar(body));
    // A null processor with no error means the generation runs unconstrained.
    if (!source) return std::unique_ptr<GrammarProcessor>();
    auto made = TRY(cache->make(*source, dir, *model.tokenizer, cancelled));
    return std::make_unique<CachedGrammar>(std::move(made.processor), made.cache_hit);
  };
}

}  // namespace fw::model_server
