// Tool definitions of a chat request and the grammar text that holds the model's output to
// free text and well-formed calls of those tools; the JSON-schema rewriting and canonical
// schema text that tool parameters and "response_format" share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/model_api.h"
#include "json/value.h"

namespace fw::model_server {

struct NativeToolDefinition {
  std::string name;
  json::Object properties;            // parameter name -> its schema
  std::vector<std::string> required;  // request order

  // A validated tool, or grammarInvalid.
  static Result<NativeToolDefinition> decode(const json::Value& tool);
  // Required names in order, then the others in ascending byte order.
  std::vector<std::string> ordered_parameters() const;
  // The parameter's schema is an object whose "type" is the text "string".
  bool is_raw_string(std::string_view parameter) const;
};

// The request's tools: its "tools" when that is a non-empty array, else none. The one
// place that decides whether a request offers tools.
const json::Array* offered_tools(const json::Object& body);
// What "tool_choice" asks for. A forced choice ({"type": "function", "function": {"name":
// N}}) is "required" with only the tool N allowed. Without tools only "required" and a
// forced choice are refused; with tools, anything but the three texts and a forced choice
// of an offered tool is. A value of another JSON type is "auto", as before forced choices.
struct ToolChoice {
  enum class Mode { automatic, none, required };
  Mode mode = Mode::automatic;
  std::optional<std::string> forced;  // the one tool a forced choice allows
};
Result<ToolChoice> requested_tool_choice(const json::Object& body);

// The grammar text for the request's tools, none when it offers none ("tool_choice"
// "required" without tools is invalidInput). invalidInput or
// grammarInvalid.
Result<std::optional<std::string>> native_tool_grammar(const json::Object& body, std::optional<ToolCallFormat> format);
// The schema rewritten into what the grammar engine accepts; grammarInvalid.
Result<json::Value> native_parameter_schema(const json::Value& schema);
// Canonical compact JSON: keys sorted (required properties first inside "properties"),
// every "/" written as "\/".
std::string native_grammar_source(const json::Value& value);
// A grammar string literal: the JSON text of the string with "/" written as "\/".
std::string grammar_literal(std::string_view text);

}  // namespace fw::model_server
