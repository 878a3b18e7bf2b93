// Filled in by the following commits.
#include "model_runtime/runtime.h"
namespace fw::runtime {
std::optional<Architecture> architecture_for_model_type(std::string_view t) {
  if (t == "qwen3") return Architecture::Qwen3;
  if (t == "qwen3_5_text") return Architecture::Qwen35Text;
  if (t == "qwen3_5") return Architecture::Qwen35;
  return std::nullopt;
}
bool is_qwen35_family(Architecture a) { return a != Architecture::Qwen3; }
int64_t trim_cache(CacheList&, int64_t) { return 0; }
CacheList copy_cache(const CacheList& c) { CacheList o; for (auto& l : c) o.push_back(l->copy()); return o; }
Result<std::unique_ptr<LanguageModel>> load_language_model(const std::filesystem::path&) { return fail(kErrNotImplemented, "language models are not implemented yet"); }
Result<std::unique_ptr<EmbeddingModel>> load_embedding_model(const std::filesystem::path&) { return fail(kErrNotImplemented, "embedding models are not implemented yet"); }
Result<ModelInfo> read_model_info(const std::filesystem::path&) { return fail(kErrNotImplemented, "not implemented yet"); }
}
