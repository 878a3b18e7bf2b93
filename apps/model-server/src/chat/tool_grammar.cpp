// Tool definitions and the grammar text that holds a reply to them (chat/tool_grammar.h),
// with the canonical schema text that tool parameters and "response_format" share.
#include "chat/tool_grammar.h"

#include <algorithm>
#include <set>

#include "json/writer.h"

namespace fw::model_server {
namespace {

// Builds the grammar in layers, with native_tool_grammar driving the rest. It settles the tool
// choice, decodes each offered tool, rewrites each parameter's schema and prints it canonically as
// a %json rule, then joins parameter rules into function rules and those into one call rule. Later
// steps lean on what decode has checked, such as every required name having a schema, and look
// names up without testing again. Inputs stay untouched because schemas are rewritten on copies,
// and no state passes from one request to the next. A tool or schema that cannot be used gives
// grammarInvalid, while a bad choice or format is refused with a message.
std::unexpected<Failure> grammar_invalid() { return fail(FailureKind::grammarInvalid); }

bool name_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A slash can occur only inside a string here, where JSON reads "\/" as the same character: "a/b"
// is written as "a\/b" and the value is unchanged.
void write_scalar(const json::Value& v, std::string& out) {
  std::string text;
  json::write_value(v, text);
  for (const char c : text) {
    if (c == '/') out += "\\/";
    else out += c;
  }
}

// A non-null `required` marks `v` as a "properties" map and switches on the required-first order;
// null means plain sorted keys. Array elements keep their order, since it carries meaning, and
// start again with null.
void write_canonical(const json::Value& v, std::string& out, const json::Value* required) {
  if (const auto* a = v.as_array()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ',';
      write_canonical((*a)[i], out, nullptr);
    }
    out += ']';
    return;
  }
  const auto* o = v.as_object();
  if (!o) return write_scalar(v, out);
  std::vector<std::string> keys;
  for (const auto& [k, x] : *o) {
    (void)x;
    keys.push_back(k);
  }
  if (required) {
    // "properties": the enclosing object's required names first, in their order.
    std::vector<std::string> first;
    // Non-strings, repeats and names the map lacks are skipped, so each key is written once and
    // the lookup of its value below always succeeds.
    if (const auto* r = required->as_array())
      for (const auto& n : *r)
        if (n.as_string() && o->contains(*n.as_string()) &&
            std::find(first.begin(), first.end(), *n.as_string()) == first.end())
          first.push_back(*n.as_string());
    std::vector<std::string> rest;
    for (const auto& k : keys)
      if (std::find(first.begin(), first.end(), k) == first.end()) rest.push_back(k);
    // With required ["b"] and properties a, b, c the order becomes b, a, c, the same that
    // ordered_parameters gives.
    std::sort(rest.begin(), rest.end());
    keys = first;
    keys.insert(keys.end(), rest.begin(), rest.end());
  } else {
    std::sort(keys.begin(), keys.end());
  }
  out += '{';
  bool comma = false;
  for (const auto& k : keys) {
    if (comma) out += ',';
    comma = true;
    out += grammar_literal(k);
    out += ':';
    const auto* value = o->find(k);
    const json::Value* req = nullptr;
    if (k == "properties" && value->as_object()) {
      static const json::Value none;
      req = o->find("required");
      if (!req) req = &none;
    }
    write_canonical(*value, out, req);
  }
  out += '}';
}

}  // namespace

// The surrounding quotes are part of the result, so callers splice it into a rule as it is:
// </function> becomes "<\/function>" with its quotes.
std::string grammar_literal(std::string_view text) {
  std::string plain, out;
  json::write_string(text, plain);
  for (const char c : plain) {
    if (c == '/') out += "\\/";
    else out += c;
  }
  return out;
}

std::string native_grammar_source(const json::Value& value) {
  std::string out;
  write_canonical(value, out, nullptr);
  return out;
}

// Checks run from the outside in, and each missing or mistyped level ends in grammarInvalid. The
// name must have 1 to 64 characters from the name_chars set.
Result<NativeToolDefinition> NativeToolDefinition::decode(const json::Value& tool) {
  const auto* t = tool.as_object();
  const auto* function = t ? t->find("function") : nullptr;
  const auto* f = function ? function->as_object() : nullptr;
  if (!f) return grammar_invalid();
  const auto* name = f->find("name");
  if (!name || !name->as_string() || name->as_string()->empty() || name->as_string()->size() > 64 ||
      !name_chars(*name->as_string()))
    return grammar_invalid();
  const auto* parameters = f->find("parameters");
  const auto* p = parameters ? parameters->as_object() : nullptr;
  if (!p) return grammar_invalid();
  const auto* type = p->find("type");
  if (!type || !type->as_string() || *type->as_string() != "object") return grammar_invalid();
  // The key must be present and be false; leaving it out is refused as well, since the grammar can
  // only offer parameters that are listed by name.
  const auto* additional = p->find("additionalProperties");
  if (!additional || !additional->is_bool() || *additional->as_bool()) return grammar_invalid();
  static const std::set<std::string> allowed{"type", "properties", "required", "additionalProperties",
                                             "description", "title", "$schema"};
  for (const auto& [k, v] : *p) {
    (void)v;
    // Only "properties" and "required" are carried into the definition, so another keyword at this
    // level, "anyOf" for instance, would be lost silently if it were let through.
    if (!allowed.contains(k)) return grammar_invalid();
  }
  NativeToolDefinition d;
  d.name = *name->as_string();
  // An absent "properties" leaves the map empty, which is a valid tool without parameters as long
  // as "required" names nothing.
  if (const auto* props = p->find("properties"); props && props->as_object()) d.properties = *props->as_object();
  if (const auto* req = p->find("required"); req && req->as_array())
    for (const auto& r : *req->as_array())
      if (r.as_string()) d.required.push_back(*r.as_string());
  std::set<std::string> distinct(d.required.begin(), d.required.end());
  if (distinct.size() != d.required.size()) return grammar_invalid();
  // native_tool_grammar dereferences the schema of each ordered parameter without a null test;
  // this check is what makes that hold for required names.
  for (const auto& r : d.required)
    if (!d.properties.contains(r)) return grammar_invalid();
  for (const auto& [k, v] : d.properties) {
    (void)v;
    if (k.empty() || !name_chars(k)) return grammar_invalid();
  }
  return d;
}

// The grammar lists parameters in this sequence, so the order decides which argument the model
// must write first.
std::vector<std::string> NativeToolDefinition::ordered_parameters() const {
  std::vector<std::string> out = required, rest;
  for (const auto& [k, v] : properties) {
    (void)v;
    if (std::find(required.begin(), required.end(), k) == required.end()) rest.push_back(k);
  }
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

bool NativeToolDefinition::is_raw_string(std::string_view parameter) const {
  const auto* s = properties.find(parameter);
  const auto* o = s ? s->as_object() : nullptr;
  const auto* type = o ? o->find("type") : nullptr;
  return type && type->as_string() && *type->as_string() == "string";
}

// Works on a copy and from the inside out: nested schemas are rewritten first, then this level's
// "propertyNames". A schema that is no object, such as true or false, comes back unchanged.
Result<json::Value> native_parameter_schema(const json::Value& schema) {
  const auto* in = schema.as_object();
  if (!in) return schema;
  json::Object o = *in;
  // These keywords hold maps from a name to a schema, so the members are rewritten and not the map
  // itself. The two loops after it handle keywords holding one schema and those holding an array
  // of schemas.
  for (const auto* key : {"properties", "$defs", "definitions", "patternProperties"})
    if (auto* v = o.find(key); v && v->as_object())
      for (auto& [k, member] : *v->as_object()) {
        (void)k;
        member = TRY(native_parameter_schema(member));
      }
  for (const auto* key : {"items", "additionalProperties", "not", "if", "then", "else"})
    if (auto* v = o.find(key); v && v->as_object()) *v = TRY(native_parameter_schema(*v));
  for (const auto* key : {"anyOf", "oneOf", "allOf", "prefixItems"})
    if (auto* v = o.find(key); v && v->as_array())
      for (auto& e : *v->as_array()) e = TRY(native_parameter_schema(e));
  // A names schema of only a length over an open member schema is written as one pattern
  // property; every other one goes to the engine as it stands, which serves it or refuses
  // it as a grammar failure.
  const auto* names = o.find("propertyNames");
  if (!names || !names->as_object()) return json::Value(std::move(o));
  const auto& n = *names->as_object();
  const auto* type = n.find("type");
  // JSON object keys are strings already, so a names schema saying only that adds nothing and can
  // be dropped.
  if (n.size() == 1 && type && type->as_string() && *type->as_string() == "string") {
    o.shift_remove("propertyNames");
    return json::Value(std::move(o));
  }
  // The as_i64 test admits only bounds that fit 64 bits, which lets the code below dereference
  // them without checking.
  const bool length_only = type && type->as_string() && *type->as_string() == "string" &&
                           std::all_of(n.begin(), n.end(), [](const auto& m) {
                             const auto& [k, v] = m;
                             return k == "type" || ((k == "minLength" || k == "maxLength") && v.is_integer() && v.as_i64());
                           });
  // The rewrite takes over "patternProperties" and closes "additionalProperties", so it applies
  // only where neither "properties" nor "patternProperties" exists and there is an
  // "additionalProperties" schema to move.
  if (!length_only || o.contains("properties") || o.contains("patternProperties") || !o.contains("additionalProperties"))
    return json::Value(std::move(o));
  const auto* min_v = n.find("minLength");
  const auto* max_v = n.find("maxLength");
  const int64_t min = min_v ? *min_v->as_i64() : 0;
  std::string quantifier;
  if (max_v) {
    const int64_t max = *max_v->as_i64();
    // A negative or reversed range makes no valid quantifier, so the schema goes on with its
    // "propertyNames" intact.
    if (min < 0 || min > max) return json::Value(std::move(o));
    quantifier = "{" + std::to_string(min) + "," + std::to_string(max) + "}";
  } else {
    if (min < 0) return json::Value(std::move(o));
    quantifier = "{" + std::to_string(min) + ",}";
  }
  json::Object pattern;
  // For minLength 1, maxLength 8 and members of type integer, the key is ^[\s\S]{1,8}$ and its
  // value the integer schema. The class [\s\S] also matches line breaks, which a dot may not. The
  // member schema must be copied before "additionalProperties" is overwritten below.
  pattern.insert("^[\\s\\S]" + quantifier + "$", *o.find("additionalProperties"));
  o["patternProperties"] = json::Value(std::move(pattern));
  o["additionalProperties"] = false;
  o.shift_remove("propertyNames");
  return json::Value(std::move(o));
}

// An empty array counts the same as no "tools" at all, so callers need only a null test.
const json::Array* offered_tools(const json::Object& body) {
  const auto* tools = body.find("tools");
  const auto* list = tools ? tools->as_array() : nullptr;
  return list && !list->empty() ? list : nullptr;
}

// The default mode, automatic, is what every path returns that neither refuses nor recognises a
// stricter choice. The mode is judged against offered_tools, so an empty "tools" array refuses
// "required" too.
Result<ToolChoice> requested_tool_choice(const json::Object& body) {
  const auto* offered = offered_tools(body);
  const auto* value = body.find("tool_choice");
  ToolChoice choice;
  if (!value) return choice;
  if (const auto* text = value->as_string()) {
    if (*text == "required") {
      if (!offered) return refuse("tool_choice: \"required\" needs a non-empty \"tools\" array");
      choice.mode = ToolChoice::Mode::required;
    } else if (*text == "none") {
      // Accepted with or without tools, as nothing needs to be callable.
      choice.mode = ToolChoice::Mode::none;
    } else if (*text != "auto" && offered) {
      return refuse("tool_choice: must be \"auto\", \"none\", \"required\" or a function object");
    }
    return choice;
  }
  const auto* o = value->as_object();
  if (!o) return choice;
  const auto* type = o->find("type");
  const auto* function = o->find("function");
  const auto* f = function ? function->as_object() : nullptr;
  const auto* name = f ? f->find("name") : nullptr;
  if (!type || !type->as_string() || *type->as_string() != "function" || !name || !name->as_string())
    return refuse("tool_choice: an object must be {\"type\": \"function\", \"function\": {\"name\": ...}}");
  if (!offered) return refuse("tool_choice: names a function but no \"tools\" are offered");
  bool found = false;
  // Malformed tools are passed over here and not reported; decode rejects them later when the
  // grammar is built.
  for (const auto& t : *offered) {
    const auto* to = t.as_object();
    const auto* tf = to ? to->find("function") : nullptr;
    const auto* tfo = tf ? tf->as_object() : nullptr;
    const auto* tn = tfo ? tfo->find("name") : nullptr;
    if (tn && tn->as_string() && *tn->as_string() == *name->as_string()) found = true;
  }
  if (!found) return refuse("tool_choice.function.name: names none of the offered tools");
  choice.mode = ToolChoice::Mode::required;
  choice.forced = *name->as_string();
  return choice;
}

// An empty optional means that the reply needs no tool grammar, which differs from a failure.
Result<std::optional<std::string>> native_tool_grammar(const json::Object& body, std::optional<ToolCallFormat> format) {
  // TEXT is any text containing neither "<tool_call>" nor "<function=", so free text can never
  // open a call outside the call rule. WS allows at most one blank, tab or line break, with CR LF
  // counting as one.
  static const std::string kText = R"(TEXT: /(?s:.*)/ & ~/(?s:.*)(<tool_call>|<function=)(?s:.*)/)";
  static const std::string kWs = R"(WS: /([ \t\n]|\r\n?)?/)";
  const auto* offered = offered_tools(body);
  // Comes before the return for no tools, so that "required" or a forced choice without tools is
  // still refused.
  const auto choice = TRY(requested_tool_choice(body));
  if (!offered) return std::optional<std::string>();
  if (!format || *format == ToolCallFormat::json)
    return refuse("tools: served only by models whose tool calls are <function=...> blocks (Qwen 3.5)");
  // The tools are not decoded on this path, so a definition that would be grammarInvalid otherwise
  // does not fail a request that forbids calls.
  if (choice.mode == ToolChoice::Mode::none) return std::optional<std::string>("start: TEXT\n" + kText + "\n" + kWs);
  const bool required = choice.mode == ToolChoice::Mode::required;
  std::vector<NativeToolDefinition> defs;
  std::set<std::string> names;
  for (const auto& t : *offered) {
    defs.push_back(TRY(NativeToolDefinition::decode(t)));
    if (!names.insert(defs.back().name).second) return grammar_invalid();
  }
  // A forced choice: every tool is checked as offered, only the named one may be called.
  if (choice.forced)
    std::erase_if(defs, [&](const NativeToolDefinition& d) { return d.name != *choice.forced; });
  std::vector<std::string> lines;
  std::string alternatives;
  for (size_t i = 0; i < defs.size(); ++i) {
    const auto& d = defs[i];
    std::string items;
    const auto ordered = d.ordered_parameters();
    for (size_t j = 0; j < ordered.size(); ++j) {
      const auto& p = ordered[j];
      auto schema = TRY(native_parameter_schema(*d.properties.find(p)));
      auto* o = schema.as_object();
      if (!o) return grammar_invalid();
      // Asked of the definition's own schema, as is_raw_string looks the parameter up there. Raw
      // strings are written without JSON quoting and run until the terminator; other types are
      // written as JSON.
      const bool raw = d.is_raw_string(p);
      json::Object guidance;
      if (raw) {
        guidance.insert("raw_string", true);
        guidance.insert("raw_string_terminator", "\n</parameter>");
        guidance.insert("whitespace_flexible", false);
      } else {
        guidance.insert("whitespace_flexible", true);
      }
      (*o)["x-guidance"] = json::Value(std::move(guidance));
      // Named by tool and parameter position, so p1_0 is the first parameter of the second tool
      // and equal parameter names in different tools do not collide.
      const std::string rule = "p" + std::to_string(i) + "_" + std::to_string(j);
      lines.push_back(rule + ": %json " + native_grammar_source(schema));
      std::string item = "(" + grammar_literal("<parameter=" + p + ">\n") + " " + rule;
      // A raw string's rule already covers the closing tag through its terminator, so adding it
      // there would demand the tag twice.
      if (!raw) item += " " + grammar_literal("\n</parameter>");
      item += " WS)";
      // Optional parameters may be skipped but not moved, since the items follow each other in one
      // fixed sequence.
      if (std::find(d.required.begin(), d.required.end(), p) == d.required.end()) item += "?";
      if (!items.empty()) items += " ";
      items += item;
    }
    lines.push_back("f" + std::to_string(i) + ": " + grammar_literal("<function=" + d.name + ">") + " WS " + items + " " +
                    grammar_literal("</function>"));
    if (i) alternatives += " | ";
    alternatives += "f" + std::to_string(i);
  }
  // The lazy head takes the free text before a call together with the tag that ends it, so `start`
  // needs no TEXT of its own in front of the calls.
  lines.push_back(R"(head[lazy]: TEXT "<tool_call>")");
  lines.push_back("call: head WS (" + alternatives + R"() WS "</tool_call>")");
  const auto* parallel = body.find("parallel_tool_calls");
  const bool single = parallel && parallel->is_bool() && !*parallel->as_bool();
  // Gives exactly one call, at most one, 1 to 16, or 0 to 16. The upper bound equals
  // ToolReply::kMaxCalls, so the two should change together; a higher one here would allow calls
  // that the reply side fails.
  const std::string repeat = single ? (required ? "" : "?") : (required ? "{1,16}" : "{0,16}");
  std::string out = "start: call" + repeat + " TEXT\n" + kText + "\n" + kWs;
  for (const auto& l : lines) out += "\n" + l;
  return std::optional<std::string>(std::move(out));
}

}  // namespace fw::model_server
