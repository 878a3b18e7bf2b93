// The language model of chat, embedding and decision mode, with the one-operation-at-a-time
// rule: every operation takes the busy mark before it touches the model and gives it back
// on every way out, and a request that finds it taken is refused as busy. The memory-
// pressure record lives under the same lock, so a release that falls due during an
// operation is applied when the operation ends, never in its middle.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/diagnostics.h"
#include "common/failure.h"
#include "common/generation.h"
#include "json/value.h"
#include "common/memory_pressure.h"
#include "common/model_api.h"
#include "common/prompt_cache.h"
#include "common/runtime_options.h"

namespace fw::model_server {

class ModelRuntime {
 public:
  // Loads the model with load diagnostics; a failure ends start-up.
  static Result<std::unique_ptr<ModelRuntime>> load(const RuntimeOptions& options, const ModelLoader& loader,
                                                    std::shared_ptr<const MemoryControl> memory = nullptr);
  ModelRuntime(RuntimeOptions options, LoadedModel model);
  // Waits for generations still finishing on their own threads (they were cancelled when
  // their readers let go).
  ~ModelRuntime();

  const RuntimeOptions& options() const { return options_; }
  MemoryControl* memory() const { return model_.memory.get(); }

  // The short operations: "/tokenize", "/detokenize", "/v1/embeddings",
  // "/v1/chat/completions/input_tokens" and "/v1/decisions".
  Result<json::Object> perform(std::string_view path, const json::Object& input, RuntimeDiagnostics* diagnostics,
                               const CancelFlag* cancel = nullptr);

  // A decision batch as a generation yielding its one reply.
  std::unique_ptr<RuntimeGeneration> decision_generation(json::Object input);

  // The chat completion as a generation. Chat generation plugs in through set_chat_generator;
  // without it a chat-mode runtime answers a runtime failure naming what is missing.
  using ChatGenerator =
      std::function<Result<void>(ModelRuntime&, const json::Object& request, GenerationOutput&, RuntimeDiagnostics&)>;
  void set_chat_generator(ChatGenerator generator);
  // Caches of other layers that a release of everything drops with the prompt cache (the
  // grammar cache). Called only while no request runs.
  void add_disposable_cache(std::function<void()> drop);
  // Counts the prompt tokens of a chat request ("/v1/chat/completions/input_tokens"); it
  // plugs in with chat generation.
  using ChatInputCounter = std::function<Result<int64_t>(ModelRuntime&, const json::Object& request)>;
  void set_chat_input_counter(ChatInputCounter counter) { chat_input_counter_ = std::move(counter); }
  const LoadedModel& model() const { return model_; }
  std::unique_ptr<RuntimeGeneration> chat_generation(json::Object input);

  // The busy mark as a scope. Its end clears the mark, applies a release that fell due and
  // logs the memory counters for the embedding and decision paths.
  class Busy {
   public:
    Busy(Busy&& other) noexcept : runtime_(std::exchange(other.runtime_, nullptr)), path_(std::move(other.path_)) {}
    Busy& operator=(Busy&&) = delete;
    ~Busy();

   private:
    friend class ModelRuntime;
    Busy(ModelRuntime* runtime, std::string path) : runtime_(runtime), path_(std::move(path)) {}
    ModelRuntime* runtime_;
    std::string path_;
  };
  Result<Busy> acquire(std::string_view path);

  // One memory-pressure sample from the monitor: sets the buffer cache limit, records the
  // level and releases at once when idle.
  void record_pressure(MlxMemoryPressure level);

  // The chat prompt cache, for chat generation (call only while holding Busy).
  std::optional<ChatPromptCache>& chat_prompt_cache() { return chat_prompt_cache_; }
  bool has_chat_prompt_cache() const;
  MemoryPressureCache pressure_record() const;
  bool busy() const;

 private:
  Result<json::Object> tokenize(const json::Object& input);
  Result<json::Object> detokenize(const json::Object& input);
  Result<json::Object> embeddings(const json::Object& input);
  Result<json::Object> input_tokens(const json::Object& input);
  Result<json::Object> decisions(const json::Object& input, RuntimeDiagnostics* diagnostics, const CancelFlag* cancel);
  void end_operation(std::string_view path);
  void release_locked(MlxCacheRelease release);
  // Counts a generation's work as running until the returned token is released.
  std::shared_ptr<void> hold_in_flight();

  RuntimeOptions options_;
  LoadedModel model_;
  ChatGenerator chat_generator_;
  std::vector<std::function<void()>> disposable_caches_;
  ChatInputCounter chat_input_counter_;

  mutable std::mutex mutex_;  // guards everything below
  bool busy_ = false;
  MemoryPressureCache pressure_;
  std::optional<ChatPromptCache> chat_prompt_cache_;
  int in_flight_ = 0;
  std::condition_variable idle_;
};

}  // namespace fw::model_server
