// Filled in by the following commits.
#include "model_runtime/runtime.h"
namespace fw::runtime {
// Fails each test-model request with kErrNotImplemented, leaving its arguments unused; the
// tokenizer directory is a compile-time macro.
Result<void> write_test_model(const std::filesystem::path&, const TestModelOptions&) { return fail(kErrNotImplemented, "test models are not implemented yet"); }
std::filesystem::path default_tokenizer_dir() { return FW_RUNTIME_TOKENIZER_DIR; }
}
