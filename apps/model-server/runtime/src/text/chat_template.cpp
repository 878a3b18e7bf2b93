// Interpreter of the Jinja subset that chat templates use: output and text, if/elif/else,
// for (tuple targets, filters, else, the loop variable), set (names, namespace attributes,
// block form), macros, comments, whitespace control with trim_blocks and lstrip_blocks on
// (as chat templates are rendered), the usual filters and tests, string/dict methods and
// slicing, and raise_exception. Failures inside are exceptions caught at render_chat_template,
// which answers a Result.
//
// The interpreter is in four parts: chat_template_values (the values), chat_template_lexer
// (text and tags, tokens), chat_template_parser (the syntax tree) and chat_template_evaluator.
#include <exception>

#include "model_runtime/text.h"
#include "text/chat_template_evaluator.h"
#include "text/chat_template_lexer.h"
#include "text/chat_template_parser.h"
#include "text/chat_template_values.h"

namespace fw::runtime {

Result<std::string> render_chat_template(std::string_view source, const fw::json::Object& context) {
  try {
    // Like Jinja without keep_trailing_newline: one final newline of the source goes.
    if (source.ends_with("\r\n")) source.remove_suffix(2);
    else if (source.ends_with("\n")) source.remove_suffix(1);
    chat_template::Body body = chat_template::parse_template(chat_template::split_template(source));
    return chat_template::render_template(body, context);
  } catch (const chat_template::TemplateError& e) {
    return fail(kErrTemplate, e.message);
  } catch (const std::exception& e) {
    return fail(kErrTemplate, e.what());
  }
}

}  // namespace fw::runtime
