// The chat template's evaluator: runs a parsed template against its context (the JSON
// members as template variables, plus range, namespace and raise_exception).
#pragma once

#include <string>

#include "json/value.h"
#include "text/chat_template_parser.h"

namespace fw::runtime::chat_template {

// The text `body` renders to. Failures (raise_exception included) are TemplateErrors.
std::string render_template(const Body& body, const fw::json::Object& context);

}  // namespace fw::runtime::chat_template
