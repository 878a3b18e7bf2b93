// Reading a chat completion body (chat/request.h): the messages and their content parts,
// tool calls, the images, the extra template variables, and the generation settings; every
// refusal is invalid input.
#include "chat/request.h"

#include <cmath>

#include "chat/tool_grammar.h"
#include "common/character_limit.h"
#include "json/reader.h"

namespace fw::model_server {
namespace {

std::unexpected<Failure> invalid() { return fail(FailureKind::invalidInput); }

const std::string* text_member(const json::Object& o, std::string_view key) {
  const auto* v = o.find(key);
  return v ? v->as_string() : nullptr;
}

struct Content {
  std::string text;
  std::vector<RuntimeImage> images;
};

Result<Content> message_content(const json::Value* content) {
  Content out;
  if (!content || content->is_null()) return out;
  if (const auto* s = content->as_string()) {
    out.text = *s;
    return out;
  }
  const auto* parts = content->as_array();
  if (!parts || parts->size() > kChatContentPartsMaximum) return invalid();
  bool first = true;
  for (const auto& part : *parts) {
    const auto* o = part.as_object();
    const auto* type = o ? text_member(*o, "type") : nullptr;
    if (!type) return invalid();
    if (*type == "text") {
      const auto* t = text_member(*o, "text");
      if (!t) return invalid();
      if (!first) out.text += '\n';
      out.text += *t;
      first = false;
    } else if (*type == "image_url") {
      const auto* image = o->find("image_url");
      const auto* image_object = image ? image->as_object() : nullptr;
      const auto* url = image_object ? text_member(*image_object, "url") : nullptr;
      if (!url) return invalid();
      auto decoded = TRY(embedded_runtime_image(*url, kChatImageBytes, kChatImagePixels));
      out.images.push_back(std::move(decoded.image));
    } else {
      return invalid();
    }
  }
  return out;
}

Result<std::optional<json::Array>> tool_calls(const json::Value* value) {
  const auto* calls = value ? value->as_array() : nullptr;
  if (!calls) return std::optional<json::Array>();
  if (calls->size() > kChatToolCallsMaximum) return invalid();
  json::Array out;
  for (const auto& call : *calls) {
    const auto* o = call.as_object();
    const auto* id = o ? text_member(*o, "id") : nullptr;
    const auto* function = o ? o->find("function") : nullptr;
    const auto* f = function ? function->as_object() : nullptr;
    const auto* name = f ? text_member(*f, "name") : nullptr;
    const auto* arguments = f ? text_member(*f, "arguments") : nullptr;
    if (!id || !name || !arguments) return invalid();
    auto parsed = json::parse(*arguments);
    if (!parsed || !parsed->is_object()) return fail(FailureKind::jsonDecoding);
    out.emplace_back(json::Object{
        {"id", *id}, {"type", "function"}, {"function", json::Object{{"name", *name}, {"arguments", std::move(*parsed)}}}});
  }
  return std::optional<json::Array>(std::move(out));
}

// A number key: absent gives the command-line default (or the built-in one); present, it
// must be a JSON number. `integer` refuses a fraction.
Result<std::optional<double>> number_key(const json::Object& body, std::string_view key, const RuntimeOptions& options,
                                         std::string_view flag, bool integer = false) {
  if (const auto* v = body.find(key)) {
    if (!v->is_number() || (integer && !v->is_integer())) return invalid();
    return v->as_f64();
  }
  const auto it = options.sampling.find(std::string(flag));
  if (it == options.sampling.end()) return std::optional<double>();
  return std::optional<double>(it->second);
}

bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace

Result<ChatInput> chat_user_input(const json::Object& body) {
  const auto* messages_value = body.find("messages");
  const auto* messages = messages_value ? messages_value->as_array() : nullptr;
  if (!messages || messages->empty() || messages->size() > kChatMessagesMaximum) return invalid();
  ChatInput input;
  for (const auto& m : *messages) {
    const auto* o = m.as_object();
    const auto* role = o ? text_member(*o, "role") : nullptr;
    if (!role || (*role != "system" && *role != "user" && *role != "assistant" && *role != "tool")) return invalid();
    auto content = TRY(message_content(o->find("content")));
    if (*role != "user" && !content.images.empty()) return invalid();
    json::Object message{{"role", *role}, {"content", content.text}};
    if (*role == "assistant") {
      if (auto calls = TRY(tool_calls(o->find("tool_calls")))) message.insert("tool_calls", std::move(*calls));
    } else if (*role == "tool") {
      if (const auto* id = text_member(*o, "tool_call_id")) message.insert("tool_call_id", *id);
      if (const auto* name = text_member(*o, "name")) message.insert("name", *name);
    }
    input.message_images.push_back(content.images.size());
    for (auto& image : content.images) input.images.push_back(std::move(image));
    input.messages.emplace_back(std::move(message));
  }
  input.tools = nullptr;
  if (const auto* tools = offered_tools(body)) {
    if (tools->size() > kChatToolsMaximum) return invalid();
    for (const auto& t : *tools)
      if (!t.is_object()) return invalid();
    input.tools = *tools;
  }
  if (const auto* kwargs = body.find("chat_template_kwargs"); kwargs && kwargs->is_object())
    input.extra = *kwargs->as_object();
  return input;
}

json::Array messages_with_image_placeholders(const ChatInput& input) {
  json::Array out = input.messages;
  for (size_t i = 0; i < out.size() && i < input.message_images.size(); ++i) {
    if (!input.message_images[i]) continue;
    auto* o = out[i].as_object();
    const auto* text = o ? o->find("content") : nullptr;
    std::string content;
    for (size_t k = 0; k < input.message_images[i]; ++k) content += kImagePlaceholder;
    if (text && text->as_string()) content += *text->as_string();
    (*o)["content"] = json::Value(std::move(content));
  }
  return out;
}

bool chat_input_contains_images(const json::Object& body) {
  const auto* messages = body.find("messages");
  if (!messages || !messages->is_array()) return false;
  for (const auto& m : *messages->as_array()) {
    const auto* o = m.as_object();
    const auto* content = o ? o->find("content") : nullptr;
    if (!content || !content->is_array()) continue;
    for (const auto& part : *content->as_array()) {
      const auto* p = part.as_object();
      const auto* type = p ? text_member(*p, "type") : nullptr;
      if (type && *type == "image_url") return true;
    }
  }
  return false;
}

Result<ChatSettings> chat_settings(const json::Object& body, const RuntimeOptions& options) {
  if (body.empty()) return invalid();
  ChatSettings s;
  const int64_t context = options.context_tokens;
  if (const auto* v = body.find("max_tokens")) {
    const auto n = v->is_integer() ? v->as_i64() : std::nullopt;
    if (!n || *n < 1 || *n > context) return invalid();
    s.max_tokens = *n;
  }
  // The reasoning budget: all three keys or none.
  const auto* budget = body.find("reasoning_budget_tokens");
  const auto* min_answer = body.find("reasoning_min_answer_tokens");
  const auto* transition = body.find("reasoning_budget_transition");
  if (budget || min_answer || transition) {
    const auto* t = transition ? transition->as_string() : nullptr;
    const int64_t b = budget && budget->is_integer() ? budget->as_i64().value_or(-1) : -1;
    const int64_t m = min_answer && min_answer->is_integer() ? min_answer->as_i64().value_or(0) : 0;
    if (b < 0 || b > context || m < 1 || m > context || !t || (*t != "immediate" && *t != "qwen3")) return invalid();
    s.budget = ChatReasoningBudget{b, m, *t == "qwen3"};
  }
  const auto* model = body.find("model");
  const auto* model_text = model ? model->as_string() : nullptr;
  if (!model_text || !within_characters(*model_text, kChatModelCharacters))
    return invalid();
  s.model = *model_text;

  const auto temperature = TRY(number_key(body, "temperature", options, "--temp"));
  const auto top_p = TRY(number_key(body, "top_p", options, "--top-p"));
  const auto min_p = TRY(number_key(body, "min_p", options, "--min-p"));
  const auto presence = TRY(number_key(body, "presence_penalty", options, "--presence-penalty"));
  const auto repeat = TRY(number_key(body, "repeat_penalty", options, "--repeat-penalty"));
  const auto top_k = TRY(number_key(body, "top_k", options, "--top-k", /*integer=*/true));
  if (temperature && !within(*temperature, 0, 2)) return invalid();
  if (top_p && !within(*top_p, 0, 1)) return invalid();
  if (min_p && !within(*min_p, 0, 1)) return invalid();
  if (presence && !within(*presence, -2, 2)) return invalid();
  if (repeat && (!within(*repeat, 0, 100) || *repeat <= 0)) return invalid();
  if (top_k && (!within(*top_k, 0, 1'000'000) || std::floor(*top_k) != *top_k)) return invalid();
  s.temperature = static_cast<float>(temperature.value_or(0.6));
  s.top_p = static_cast<float>(top_p.value_or(1.0));
  s.min_p = static_cast<float>(min_p.value_or(0.0));
  s.top_k = static_cast<int32_t>(top_k.value_or(0));
  if (presence) s.presence_penalty = static_cast<float>(*presence);
  if (repeat && *repeat != 1.0) s.repeat_penalty = static_cast<float>(*repeat);

  if (const auto* format = body.find("response_format")) {
    const auto* f = format->as_object();
    const auto* schema_holder = f ? f->find("json_schema") : nullptr;
    const auto* holder = schema_holder ? schema_holder->as_object() : nullptr;
    if (!holder || !holder->contains("schema")) return invalid();
    s.response_format = true;
  }
  const auto* stream = body.find("stream");
  s.stream = stream && stream->as_bool() == std::optional<bool>(true);
  return s;
}

}  // namespace fw::model_server
