// Filled in by the following commits.
#include "model_runtime/runtime.h"
namespace fw::runtime {
Result<std::string> render_chat_template(std::string_view, const fw::json::Object&) { return fail(kErrNotImplemented, "chat templates are not implemented yet"); }
}
