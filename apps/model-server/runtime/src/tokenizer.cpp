// Filled in by the following commits.
#include "model_runtime/runtime.h"
namespace fw::runtime {
Result<std::shared_ptr<Tokenizer>> Tokenizer::load(const std::filesystem::path&) { return fail(kErrNotImplemented, "tokenizer is not implemented yet"); }
}
