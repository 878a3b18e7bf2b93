// Output held to a grammar: the logit processor that lets the model sample only tokens
// that keep its output inside the grammar, and the per-runtime cache that builds the
// vocabulary once and reuses the last compiled grammar after a reset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "common/failure.h"
#include "common/model_api.h"
#include "model_runtime/grammar.h"

namespace fw::model_server {

// The three ways the engine can fail; every one is answered as a grammar that cannot be built.
enum class RuntimeGrammarError { tokenizer, compilation, matching };

// A compilation failure's detail also carries the engine's reason ("compilation: ..."),
// which names the keyword it could not compile and where it stands.
inline Failure grammar_failure(RuntimeGrammarError e, std::string_view reason = {}) {
  auto f = Failure::of(FailureKind::grammarInvalid);
  f.detail = e == RuntimeGrammarError::tokenizer     ? "tokenizer"
             : e == RuntimeGrammarError::compilation ? "compilation"
                                                     : "matching";
  if (!reason.empty()) f.detail += ": " + std::string(reason);
  return f;
}

// The model's vocabulary as the engine sees it, with the end-of-sequence id.
class NativeGrammarTokenizer {
 public:
  // From the text of "tokenizer.json" and the model's tokenizer (for its end-of-sequence id).
  static std::expected<std::shared_ptr<const NativeGrammarTokenizer>, RuntimeGrammarError> make(
      std::string_view json, const Tokenizer& tokenizer);
  static std::shared_ptr<const NativeGrammarTokenizer> from_vocabulary(
      std::shared_ptr<const runtime::GrammarVocabulary> vocabulary);
  const std::shared_ptr<const runtime::GrammarVocabulary>& vocabulary() const { return vocabulary_; }
  int64_t eos() const { return vocabulary_->eos(); }

 private:
  std::shared_ptr<const runtime::GrammarVocabulary> vocabulary_;
};

// One compiled grammar with its matching state, over the tokenizer it keeps alive.
struct NativeGrammarMatcher {
  std::unique_ptr<runtime::GrammarMatcher> handle;
  std::shared_ptr<const NativeGrammarTokenizer> tokenizer;

  // `why`, when given, receives the engine's reason for a refused grammar.
  static std::expected<std::shared_ptr<NativeGrammarMatcher>, RuntimeGrammarError> make(
      std::shared_ptr<const NativeGrammarTokenizer> tokenizer, std::string_view source,
      std::function<bool()> cancelled = {}, std::string* why = nullptr);
};

// Masks every token the grammar does not allow next; once the grammar is complete (or the
// matcher went wrong) only end-of-sequence is left.
class SchemaProcessor final : public GrammarProcessor {
 public:
  explicit SchemaProcessor(std::shared_ptr<NativeGrammarMatcher> constraint);
  void prompt(std::span<const int64_t>) override {}
  void process(std::span<float> logits) override;
  void did_sample(int64_t id) override;
  std::unique_ptr<LogitProcessor> copy() const override;
  bool failed() const override { return failed_; }
  bool terminated() const override { return terminated_; }

  // Back to the grammar's start (a cache hit); false when the matcher cannot be reset.
  bool reset();
  int64_t vocabulary_size() const { return vocabulary_size_; }
  int64_t eos() const { return eos_; }

 private:
  SchemaProcessor() = default;
  void end_only(std::span<float> logits) const;
  std::shared_ptr<NativeGrammarMatcher> constraint_;
  int64_t vocabulary_size_ = 0;
  int64_t eos_ = -1;
  bool failed_ = false;
  bool terminated_ = false;
  std::vector<uint32_t> mask_;
};

// One per model runtime: the engine's tokenizer, built on the first grammar request, and the
// most recent processor that compiled.
class SchemaProcessorCache {
 public:
  struct Made {
    std::shared_ptr<SchemaProcessor> processor;
    bool cache_hit = false;
  };
  // A processor for the grammar text; the model folder holds "tokenizer.json". A failure to
  // read that file is returned as it is, every engine failure as grammarInvalid.
  // A compilation stops once `cancelled` answers true (the client went away).
  Result<Made> make(std::string_view source, const std::filesystem::path& directory, const Tokenizer& tokenizer,
                    std::function<bool()> cancelled = {});
  // The same with a tokenizer given outright (tests, benchmarks).
  Result<Made> make(std::string_view source, std::shared_ptr<const NativeGrammarTokenizer> tokenizer);
  // Drops both the tokenizer and the cached grammar (memory pressure).
  void clear();
  bool has_tokenizer() const { return tokenizer_ != nullptr; }

 private:
  Result<Made> make_with(std::string_view source, std::function<bool()> cancelled = {});
  std::optional<std::pair<std::string, std::shared_ptr<SchemaProcessor>>> cached_;
  std::shared_ptr<const NativeGrammarTokenizer> tokenizer_;
};

// The grammar text of "response_format" (a JSON schema), none without one; invalidInput
// when the member lacks "json_schema"."schema", grammarInvalid when the schema cannot be
// expressed.
Result<std::optional<std::string>> response_format_grammar(const json::Object& body);

// The provider the chat generation uses: the tool grammar for the model's tool-call format
// or the "response_format" grammar, through the cache.
GrammarProvider schema_grammar_provider(std::shared_ptr<SchemaProcessorCache> cache,
                                        std::filesystem::path model_directory);

}  // namespace fw::model_server
