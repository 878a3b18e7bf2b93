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

// Null covers both a missing key and a value of another type, so a caller gives one refusal for
// the two. The text still belongs to the object, which must outlive the pointer.
const std::string* text_member(const json::Object& o, std::string_view key) {
  const auto* v = o.find(key);
  return v ? v->as_string() : nullptr;
}

// One message's content in two streams: where an image stood between the texts is not kept, only
// the order of the texts and the order of the images.
struct Content {
  std::string text;
  std::vector<RuntimeImage> images;
};

// A plain text is taken whole; an array is read part by part. Missing content, null and an empty
// array all give an empty text without images, so they are not refused. `at` is the path of the
// message, such as messages[2], and opens every refusal written here.
Result<Content> message_content(const json::Value* content, const std::string& at) {
  Content out;
  if (!content || content->is_null()) return out;
  if (const auto* s = content->as_string()) {
    out.text = *s;
    return out;
  }
  const auto* parts = content->as_array();
  if (!parts) return refuse(at + ".content: must be a text, null or an array of content parts");
  // The limit counts text and image parts together and is checked before the loop, so an overlong
  // array costs no image decoding.
  if (parts->size() > kChatContentPartsMaximum) return refuse(at + ".content: at most 16 content parts");
  // A flag rather than a test for empty text: an empty first part still counts as a part. Parts
  // "a", image, "b" give "a\nb", the image adding no line break.
  bool first = true;
  for (size_t i = 0; i < parts->size(); ++i) {
    const auto& part = (*parts)[i];
    const std::string where = at + ".content[" + std::to_string(i) + "]";
    const auto* o = part.as_object();
    const auto* type = o ? text_member(*o, "type") : nullptr;
    if (!type) return refuse(where + ": must be an object with a text \"type\"");
    if (*type == "text") {
      const auto* t = text_member(*o, "text");
      if (!t) return refuse(where + ".text: must be a text");
      if (!first) out.text += '\n';
      out.text += *t;
      first = false;
    } else if (*type == "image_url") {
      const auto* image = o->find("image_url");
      const auto* image_object = image ? image->as_object() : nullptr;
      const auto* url = image_object ? text_member(*image_object, "url") : nullptr;
      if (!url) return refuse(where + ".image_url.url: must be a text");
      // The byte and pixel limits go to the decoder, and they hold for each image by itself, not
      // for the sum over a message.
      auto decoded = embedded_runtime_image(*url, kChatImageBytes, kChatImagePixels);
      if (!decoded) {
        auto failure = std::move(decoded).error();
        // Only invalid input that came without words gets the text with the part's path; a failure
        // of another kind, or one that has its own message, goes up unchanged.
        if (failure.kind == FailureKind::invalidInput && failure.message.empty())
          failure.message = where + ".image_url.url: not a data URL of an image within 5,242,880 bytes and 40,000,000 pixels";
        return fail(std::move(failure));
      }
      out.images.push_back(std::move(decoded->image));
    } else {
      return refuse(where + ".type: must be \"text\" or \"image_url\"");
    }
  }
  return out;
}

// Gives none when the key is missing or not an array, which leaves the message without
// "tool_calls"; an empty array gives an empty list, and the key is then written.
Result<std::optional<json::Array>> tool_calls(const json::Value* value, const std::string& at) {
  const auto* calls = value ? value->as_array() : nullptr;
  if (!calls) return std::optional<json::Array>();
  if (calls->size() > kChatToolCallsMaximum) return refuse(at + ".tool_calls: at most 16 tool calls");
  json::Array out;
  for (size_t i = 0; i < calls->size(); ++i) {
    const auto& call = (*calls)[i];
    const std::string where = at + ".tool_calls[" + std::to_string(i) + "]";
    const auto* o = call.as_object();
    const auto* id = o ? text_member(*o, "id") : nullptr;
    const auto* function = o ? o->find("function") : nullptr;
    const auto* f = function ? function->as_object() : nullptr;
    const auto* name = f ? text_member(*f, "name") : nullptr;
    const auto* arguments = f ? text_member(*f, "arguments") : nullptr;
    // The lookups above pass null down the chain, so a call that is not an object ends here as a
    // missing id, and a missing "function" ends at the name below.
    if (!id) return refuse(where + ".id: must be a text");
    if (!name) return refuse(where + ".function.name: must be a text");
    if (!arguments) return refuse(where + ".function.arguments: must be a text holding a JSON object");
    // The arguments arrive as a text that holds JSON and leave as the parsed object: the text
    // {"city":"Oslo"} becomes an object with one key. Valid JSON of another type, such as [1], is
    // refused too.
    auto parsed = json::parse(*arguments);
    if (!parsed || !parsed->is_object())
      return fail(Failure::with_message(FailureKind::jsonDecoding,
                                        where + ".function.arguments: does not hold a JSON object"));
    // The call is rebuilt from the checked fields alone: "type" is written as "function" whatever
    // the client sent, and other keys of the call are dropped.
    out.emplace_back(json::Object{
        {"id", *id}, {"type", "function"}, {"function", json::Object{{"name", *name}, {"arguments", std::move(*parsed)}}}});
  }
  return std::optional<json::Array>(std::move(out));
}

// A number key: absent gives the command-line default (or the built-in one); present, it
// must be a JSON number. `integer` refuses a fraction.
Result<std::optional<double>> number_key(const json::Object& body, std::string_view key, const RuntimeOptions& options,
                                         std::string_view flag, bool integer = false) {
  // The key in the request wins over the command line, and an explicit null counts as present, so
  // it is refused as not a number.
  if (const auto* v = body.find(key)) {
    if (!v->is_number() || (integer && !v->is_integer()))
      return refuse(std::string(key) + (integer ? ": must be an integer" : ": must be a number"));
    return v->as_f64();
  }
  // The value from the command line is returned without the integer test; the caller's range
  // checks must cover it.
  const auto it = options.sampling.find(std::string(flag));
  if (it == options.sampling.end()) return std::optional<double>();
  return std::optional<double>(it->second);
}

// Both ends belong to the range; NaN and the infinities are outside any range.
bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace

// Builds the messages anew from the keys known here, so other keys of a message do not pass
// through. The first fault found in message order ends the reading, and no partial input is
// returned.
Result<ChatInput> chat_user_input(const json::Object& body) {
  const auto* messages_value = body.find("messages");
  const auto* messages = messages_value ? messages_value->as_array() : nullptr;
  if (!messages) return refuse("messages: must be an array of 1 to 1000 messages");
  if (messages->empty()) return refuse("messages: must hold at least one message");
  if (messages->size() > kChatMessagesMaximum) return refuse("messages: at most 1000 messages");
  ChatInput input;
  for (size_t i = 0; i < messages->size(); ++i) {
    const std::string at = "messages[" + std::to_string(i) + "]";
    const auto* o = (*messages)[i].as_object();
    if (!o) return refuse(at + ": must be an object");
    const auto* role = text_member(*o, "role");
    // Tested ahead of the general role check, so that the client is told which role to use
    // instead.
    if (role && *role == "developer")
      return refuse(at + ".role: \"developer\" is not served; send the instructions as a \"system\" message");
    if (!role || (*role != "system" && *role != "user" && *role != "assistant" && *role != "tool"))
      return refuse(at + ".role: must be \"system\", \"user\", \"assistant\" or \"tool\"");
    auto content = TRY(message_content(o->find("content"), at));
    if (*role != "user" && !content.images.empty()) return refuse(at + ".content: images are served in user messages only");
    // The content is written as one text even if it came as null or as parts, so the later steps
    // meet a single form.
    json::Object message{{"role", *role}, {"content", content.text}};
    if (*role == "assistant") {
      if (auto calls = TRY(tool_calls(o->find("tool_calls"), at))) message.insert("tool_calls", std::move(*calls));
    } else if (*role == "tool") {
      if (const auto* id = text_member(*o, "tool_call_id")) message.insert("tool_call_id", *id);
      if (const auto* name = text_member(*o, "name")) message.insert("name", *name);
    }
    // One entry for every message, zero included, so the index matches input.messages, while
    // input.images is one flat list in message order. Counts of 0, 2, 1 mean that images 0 and 1
    // belong to message 1 and image 2 to message 2.
    input.message_images.push_back(content.images.size());
    for (auto& image : content.images) input.images.push_back(std::move(image));
    input.messages.emplace_back(std::move(message));
  }
  input.tools = nullptr;
  // chat_settings asks the same function before it refuses "stop", so both agree on when tools
  // count as offered.
  if (const auto* tools = offered_tools(body)) {
    if (tools->size() > kChatToolsMaximum) return refuse("tools: at most 200 tools");
    for (size_t i = 0; i < tools->size(); ++i)
      if (!(*tools)[i].is_object()) return refuse("tools[" + std::to_string(i) + "]: must be an object");
    input.tools = *tools;
  }
  if (const auto* kwargs = body.find("chat_template_kwargs"); kwargs && kwargs->is_object())
    input.extra = *kwargs->as_object();
  return input;
}

// Works on a copy, so input.messages keeps the plain text. The placeholders come before all of the
// message's text: two images and "hi" give two placeholders followed directly by "hi". The number
// of placeholders equals the number of images, and both follow message order.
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

// Reads the raw body without checking or decoding it, so it can run before chat_user_input.
// Malformed pieces are skipped rather than refused, and a part counts by its "type" alone, even if
// its URL would be refused later.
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

namespace {

// A token cap: an integer of 1 to the context's size.
Result<std::optional<int64_t>> token_cap(const json::Object& body, std::string_view key, int64_t context) {
  // Only a missing key means no cap; an explicit null is not an integer and is refused.
  const auto* v = body.find(key);
  if (!v) return std::optional<int64_t>();
  const auto n = v->is_integer() ? v->as_i64() : std::nullopt;
  if (!n || *n < 1 || *n > context)
    return refuse(std::string(key) + ": must be an integer from 1 to the context size (--ctx-size)");
  return n;
}

// "stop": a text or an array of up to four; none of them empty (an empty one would end
// every reply before it began).
Result<std::vector<std::string>> stop_sequences(const json::Value* value) {
  std::vector<std::string> out;
  // Null is the same as a missing key here, and an empty array also ends as no stop sequences.
  if (!value || value->is_null()) return out;
  if (const auto* one = value->as_string()) {
    if (one->empty()) return refuse("stop: a stop sequence must not be empty");
    out.push_back(*one);
    return out;
  }
  const auto* list = value->as_array();
  if (!list || list->size() > kChatStopSequencesMaximum) return refuse("stop: must be a text or an array of up to 4 texts");
  for (const auto& item : *list) {
    const auto* text = item.as_string();
    if (!text) return refuse("stop: must be a text or an array of up to 4 texts");
    if (text->empty()) return refuse("stop: a stop sequence must not be empty");
    out.push_back(*text);
  }
  return out;
}

}  // namespace

Result<ChatSettings> chat_settings(const json::Object& body, const RuntimeOptions& options) {
  // Caught first so that the refusal names both required keys; otherwise the model check further
  // down would name only one. The messages themselves are read by chat_user_input.
  if (body.empty()) return refuse("The request body is an empty object; \"model\" and \"messages\" are required.");
  ChatSettings s;
  const int64_t context = options.context_tokens;
  // Current clients send "max_completion_tokens", older ones "max_tokens": one cap either way.
  const auto max_tokens = TRY(token_cap(body, "max_tokens", context));
  const auto max_completion = TRY(token_cap(body, "max_completion_tokens", context));
  if (max_tokens && max_completion && *max_tokens != *max_completion)
    return refuse("max_tokens and max_completion_tokens: both given, they must be equal");
  // After the check above, two given caps are equal, so either would do. With only
  // max_completion_tokens at 256, the cap is 256 and the key name is switched to match; with both
  // at 256, the key name keeps its default.
  s.max_tokens = max_tokens ? max_tokens : max_completion;
  if (!max_tokens && max_completion) s.max_tokens_key = "max_completion_tokens";
  // Keys that change what a client receives and are not served: refused, never ignored.
  if (const auto* n = body.find("n"); n && !n->is_null() && !(n->is_integer() && n->as_i64() == std::optional<int64_t>(1)))
    return refuse("n: only one choice is served (n must be 1)");
  // False and null ask for nothing and pass; true or a value that is not a boolean is refused.
  if (const auto* l = body.find("logprobs"); l && !l->is_null() && l->as_bool() != std::optional<bool>(false))
    return refuse("logprobs: log probabilities are not served");
  if (const auto* t = body.find("top_logprobs"); t && !t->is_null())
    return refuse("top_logprobs: log probabilities are not served");
  s.stop = TRY(stop_sequences(body.find("stop")));
  // The reasoning budget: all three keys or none.
  const auto* budget = body.find("reasoning_budget_tokens");
  const auto* min_answer = body.find("reasoning_min_answer_tokens");
  const auto* transition = body.find("reasoning_budget_transition");
  if (budget || min_answer || transition) {
    const auto* t = transition ? transition->as_string() : nullptr;
    // A value that is missing or not an integer becomes -1 here and 0 on the next line. Both lie
    // outside the accepted ranges, so the range checks below refuse them without a separate type
    // check.
    const int64_t b = budget && budget->is_integer() ? budget->as_i64().value_or(-1) : -1;
    const int64_t m = min_answer && min_answer->is_integer() ? min_answer->as_i64().value_or(0) : 0;
    // Comes before the range checks, since a missing key has already become an out-of-range number
    // and would otherwise be reported as a bad value.
    if (!budget || !min_answer || !transition)
      return refuse("reasoning_budget_tokens, reasoning_min_answer_tokens and reasoning_budget_transition: all three or none");
    if (b < 0 || b > context) return refuse("reasoning_budget_tokens: must be an integer from 0 to the context size");
    if (m < 1 || m > context)
      return refuse("reasoning_min_answer_tokens: must be an integer from 1 to the context size");
    if (!t || (*t != "immediate" && *t != "qwen3"))
      return refuse("reasoning_budget_transition: must be \"immediate\" or \"qwen3\"");
    s.budget = ChatReasoningBudget{b, m, *t == "qwen3"};
  }
  const auto* model = body.find("model");
  const auto* model_text = model ? model->as_string() : nullptr;
  if (!model_text) return refuse("model: required, a text");
  if (!within_characters(*model_text, kChatModelCharacters)) return refuse("model: at most 200 characters");
  s.model = *model_text;

  // All six values are read before any range is checked, so a wrong type is reported first:
  // temperature 3 together with a text for top_k is refused for top_k.
  const auto temperature = TRY(number_key(body, "temperature", options, "--temp"));
  const auto top_p = TRY(number_key(body, "top_p", options, "--top-p"));
  const auto min_p = TRY(number_key(body, "min_p", options, "--min-p"));
  const auto presence = TRY(number_key(body, "presence_penalty", options, "--presence-penalty"));
  const auto repeat = TRY(number_key(body, "repeat_penalty", options, "--repeat-penalty"));
  const auto top_k = TRY(number_key(body, "top_k", options, "--top-k", /*integer=*/true));
  // A bound the command line set is named by its flag, one the request set by its key.
  auto out_of = [&](const char* key, const char* flag, const char* range) {
    // number_key prefers the body, so a key found there is certain to be the source of the refused
    // value.
    const bool own = body.contains(key);
    return refuse(std::string(own ? key : flag) + ": must be " + range);
  };
  if (temperature && !within(*temperature, 0, 2)) return out_of("temperature", "--temp", "from 0 to 2");
  if (top_p && !within(*top_p, 0, 1)) return out_of("top_p", "--top-p", "from 0 to 1");
  if (min_p && !within(*min_p, 0, 1)) return out_of("min_p", "--min-p", "from 0 to 1");
  if (presence && !within(*presence, -2, 2)) return out_of("presence_penalty", "--presence-penalty", "from -2 to 2");
  // The range test lets 0 through, as its ends are included, so 0 is excluded separately.
  if (repeat && (!within(*repeat, 0, 100) || *repeat <= 0))
    return out_of("repeat_penalty", "--repeat-penalty", "above 0 and at most 100");
  // The test for a whole number matters for the command line, whose value skipped the integer
  // check: --top-k 40.5 has a floor of 40 and is refused. The upper bound also keeps the cast to
  // 32 bits below within range.
  if (top_k && (!within(*top_k, 0, 1'000'000) || std::floor(*top_k) != *top_k))
    return out_of("top_k", "--top-k", "a whole number from 0 to 1,000,000");
  // These defaults apply when neither the request nor the command line gave a value. The ranges
  // were checked on the doubles, before the narrowing to float.
  s.temperature = static_cast<float>(temperature.value_or(0.6));
  s.top_p = static_cast<float>(top_p.value_or(1.0));
  s.min_p = static_cast<float>(min_p.value_or(0.0));
  s.top_k = static_cast<int32_t>(top_k.value_or(0));
  if (presence) s.presence_penalty = static_cast<float>(*presence);
  // A factor of 1 changes nothing, so it is left unset, as if no penalty had been asked for.
  if (repeat && *repeat != 1.0) s.repeat_penalty = static_cast<float>(*repeat);

  // The key's presence is enough to require a schema: null, or an object without "json_schema", is
  // refused. Only the flag is kept in the settings; the schema stays in the body, which is what a
  // GrammarProvider is given.
  if (const auto* format = body.find("response_format")) {
    const auto* f = format->as_object();
    const auto* schema_holder = f ? f->find("json_schema") : nullptr;
    const auto* holder = schema_holder ? schema_holder->as_object() : nullptr;
    if (!holder || !holder->contains("schema"))
      return refuse("response_format: only {\"type\": \"json_schema\", \"json_schema\": {\"schema\": ...}} is served");
    s.response_format = true;
  }
  // A stop sequence cuts text; it would cut a tool call or a schema's JSON into something
  // the grammar does not hold.
  if (!s.stop.empty() && (s.response_format || offered_tools(body)))
    return refuse("stop: not served together with tools or response_format");
  const auto* stream = body.find("stream");
  // Only a JSON true turns streaming on; a missing key or a value of another type means a single
  // reply and is not refused.
  s.stream = stream && stream->as_bool() == std::optional<bool>(true);
  return s;
}

}  // namespace fw::model_server
