#include "author_skills/author_skills.h"
namespace library { Result<fw::json::Value> run_author_operation(const ToolRequest&) { return fail(ErrorCode::tool_package_invalid); } }
