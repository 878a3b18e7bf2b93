// SKILL.md front matter through libyaml: events typed by our scalar rules into an ordered
// JSON value (anchors, aliases and repeated keys refused), and the block-style writer.
#include "front_matter/yaml.h"

#include <yaml.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "json/writer.h"

namespace library::yaml {

using fw::json::Value;

namespace {

// Shared by both directions. The parser refuses to open a 65th nested collection, and the writer
// stops its recursion past depth 64. A scalar inside 64 nested collections sits at depth 64, so
// any value the parser accepts is shallow enough to write back.
constexpr size_t kMaxDepth = 64;

// False when nothing follows position `from`, so a lone "-" or "+" is not taken for a number.
bool all_of(std::string_view s, size_t from, bool (*pred)(char)) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i) {
    if (!pred(s[i])) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hexd(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?, matched by hand
// (a library regex recurses per character, and a scalar may be 16000 bytes long).
bool is_float_text(std::string_view s) {
  // "-1.5e3" moves i past the sign, "1", ".", "5", "e" and "3" to 6, the full length, and is a
  // float. "1.2.3" stops at the second dot with i = 3 of 5 and is not.
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The count is ignored because "1." is a valid float. Without digits before the dot they are
      // required, so "." alone fails.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The core-schema value of a plain scalar.
Value resolve_plain(const std::string& s) {
  // An empty plain scalar, as in "key:" with nothing after it, is null. This test also has to come
  // before s[0] is read below.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  const size_t sign = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // Base 10 is fixed, so "010" is ten and not octal eight.
  if (all_of(s, sign, is_digit)) {
    // strtoll and strtoull set errno on overflow but do not clear it on success; a stale value
    // would look like an overflow.
    errno = 0;
    if (s[0] == '-') {
      const long long v = std::strtoll(s.c_str(), nullptr, 10);
      if (errno == 0) return Value(v);
    } else {
      // Non-negative numbers use the unsigned range, so 18446744073709551615 is still an exact
      // integer.
      const unsigned long long v = std::strtoull(s.c_str() + sign, nullptr, 10);
      if (errno == 0) return Value(v);
    }
    // An integer beyond 64 bits becomes the nearest double: 18446744073709551616 gives about
    // 1.8446744073709552e19.
    return Value(std::strtod(s.c_str(), nullptr));
  }
  // "0o17" gives 15. No sign is accepted here or for hexadecimal, and a number too large for 64
  // bits falls through every later test and stays a string.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s, 2, is_octal)) {
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, 8);
    if (errno == 0) return Value(v);
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s, 2, is_hexd)) {
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, 16);
    if (errno == 0) return Value(v);
  }
  // The sign is removed for the infinities alone; ".nan" is compared with the whole text, so
  // "+.nan" stays a string.
  const std::string_view rest = std::string_view(s).substr(sign);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return Value(s[0] == '-' ? -INFINITY : INFINITY);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(NAN);
  if (is_float_text(s)) return Value(std::strtod(s.c_str(), nullptr));
  return Value(s);
}

// One collection that is still open. In a mapping, an empty key means that the next node is a key;
// in a sequence the key stays empty throughout.
struct Frame {
  Value value;
  std::optional<std::string> key;  // a mapping waiting for the value of this key
};

struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
};

// Frees the libyaml event at the end of each loop pass, also on an early return. live is set after
// a successful parse, so an event that was not filled is not deleted.
struct Event {
  yaml_event_t e{};
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

// Places a finished node into its parent; false on a non-scalar key or a repeated key.
bool place(std::vector<Frame>& stack, Value node, std::optional<Value>& root, bool is_scalar) {
  // With no open collection the node is the whole document.
  if (stack.empty()) {
    root = std::move(node);
    return true;
  }
  Frame& top = stack.back();
  if (auto* arr = top.value.as_array()) {
    arr->push_back(std::move(node));
    return true;
  }
  auto* obj = top.value.as_object();
  if (!top.key) {
    if (!is_scalar) return false;
    std::string key;
    // Keys become text whatever their type, and repeats are compared on that text: `~`, `null` and
    // `"null"` are all the key "null", so two of them in one mapping are refused.
    if (const auto* s = node.as_string()) {
      key = *s;
    } else if (node.is_null()) {
      key = "null";
    } else {
      key = node.dump();
    }
    if (obj->contains(key)) return false;
    top.key = std::move(key);
    return true;
  }
  obj->insert(std::move(*top.key), std::move(node));
  // Moving out of the optional leaves it engaged, so without the reset the next key would be
  // stored as another value.
  top.key.reset();
  return true;
}

}  // namespace

// Scalars are placed at once, collections when their end event arrives. For "a: [1, 2]" the
// mapping opens a frame, "a" becomes its waiting key, the sequence opens a second frame and
// collects 1 and 2, its end stores it under "a", and the mapping's end makes it the root.
std::optional<Value> parse_single_document(std::string_view text) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<Frame> stack;
  std::optional<Value> root;
  int documents = 0;
  for (;;) {
    Event ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) return std::nullopt;
    ev.live = true;
    switch (ev.e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT: break;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return std::nullopt;
        break;
      case YAML_STREAM_END_EVENT:
        if (documents != 1 || !root) return std::nullopt;
        return root;
      case YAML_ALIAS_EVENT: return std::nullopt;
      case YAML_SCALAR_EVENT: {
        const auto& sc = ev.e.data.scalar;
        if (sc.anchor) return std::nullopt;
        std::string s(reinterpret_cast<const char*>(sc.value), sc.length);
        Value node;
        const std::string tag = sc.tag ? reinterpret_cast<const char*>(sc.tag) : "";
        // Quoted and block scalars without a tag, and anything tagged as a string, keep their
        // text: `"12"` and `!!str 12` are both the string "12".
        if (tag == "tag:yaml.org,2002:str" || (tag.empty() && sc.style != YAML_PLAIN_SCALAR_STYLE) || tag == "!") {
          node = Value(std::move(s));
        } else if (tag.empty() || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
                   tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
          // These tags send even a quoted scalar through the plain rules, so `!!int "12"` becomes
          // the number 12.
          node = resolve_plain(s);
        } else {
          return std::nullopt;
        }
        if (!place(stack, std::move(node), root, true)) return std::nullopt;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = ev.e.type == YAML_SEQUENCE_START_EVENT;
        const auto* anchor = seq ? ev.e.data.sequence_start.anchor : ev.e.data.mapping_start.anchor;
        if (anchor || stack.size() >= kMaxDepth) return std::nullopt;
        // Stops at the opening event, before the content of such a key is built.
        if (!stack.empty() && stack.back().value.is_object() && !stack.back().key) return std::nullopt;  // complex key
        stack.push_back(Frame{seq ? Value::array() : Value::object(), std::nullopt});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // libyaml pairs each end event with a start, so a frame exists here. Its value is moved
        // out first because pop_back destroys the frame.
        Value node = std::move(stack.back().value);
        stack.pop_back();
        if (!place(stack, std::move(node), root, false)) return std::nullopt;
        break;
      }
      default: return std::nullopt;
    }
  }
}

namespace {

// libyaml holds a pointer to out while it emits, so the object must stay where it was created.
struct Emitter {
  yaml_emitter_t e;
  std::string out;
  Emitter() { yaml_emitter_initialize(&e); }
  ~Emitter() { yaml_emitter_delete(&e); }
};

// Receives the text in chunks; 1 tells libyaml that the write succeeded.
int write_handler(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// With plain_ok false the style left open to libyaml cannot end up plain, so the scalar is quoted.
bool emit_scalar(yaml_emitter_t* e, const std::string& text, bool plain_ok) {
  yaml_event_t ev;
  if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr, reinterpret_cast<const yaml_char_t*>(text.data()),
                                    static_cast<int>(text.size()), plain_ok ? 1 : 0, 1, YAML_ANY_SCALAR_STYLE)) {
    return false;
  }
  // yaml_emitter_emit takes over the event even when it fails, so it must not be deleted here.
  return yaml_emitter_emit(e, &ev) != 0;
}

bool emit_node(yaml_emitter_t* e, const Value& v, size_t depth) {
  if (depth > kMaxDepth) return false;
  yaml_event_t ev;
  switch (v.type()) {
    case fw::json::Type::Null: return emit_scalar(e, "null", true);
    case fw::json::Type::Bool: return emit_scalar(e, *v.as_bool() ? "true" : "false", true);
    case fw::json::Type::Number: {
      // JSON has no text for NaN or the infinities, so these get the YAML spellings that
      // resolve_plain reads back as numbers.
      if (v.is_integer()) return emit_scalar(e, v.dump(), true);
      const double d = *v.as_f64();
      if (std::isnan(d)) return emit_scalar(e, ".nan", true);
      if (std::isinf(d)) return emit_scalar(e, d < 0 ? "-.inf" : ".inf", true);
      return emit_scalar(e, fw::json::format_f64(d), true);
    }
    case fw::json::Type::String: {
      const std::string& s = *v.as_string();
      // Asks the reader's own rules: "true" or "12" would come back as another type and is quoted,
      // "abc" may stay plain. A change to resolve_plain therefore changes the quoting too.
      return emit_scalar(e, s, resolve_plain(s).is_string());
    }
    case fw::json::Type::Array: {
      if (!yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE)) return false;
      if (!yaml_emitter_emit(e, &ev)) return false;
      for (const auto& item : *v.as_array()) {
        if (!emit_node(e, item, depth + 1)) return false;
      }
      yaml_sequence_end_event_initialize(&ev);
      return yaml_emitter_emit(e, &ev) != 0;
    }
    case fw::json::Type::Object: {
      if (!yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE)) return false;
      if (!yaml_emitter_emit(e, &ev)) return false;
      for (const auto& m : *v.as_object()) {
        // Keys follow the same test, so the key "1" is written quoted.
        if (!emit_scalar(e, m.key, resolve_plain(m.key).is_string())) return false;
        if (!emit_node(e, m.value, depth + 1)) return false;
      }
      yaml_mapping_end_event_initialize(&ev);
      return yaml_emitter_emit(e, &ev) != 0;
    }
  }
  return false;
}

}  // namespace

// libyaml expects the events in this order: stream start, document start, content, document end,
// stream end. Each emit consumes its event, which is why one variable can be filled again and
// again.
std::optional<std::string> write_block(const Value& mapping) {
  if (!mapping.is_object()) return std::nullopt;
  Emitter em;
  yaml_emitter_set_output(&em.e, write_handler, &em.out);
  // Lets non-ASCII characters be written as they are instead of as escapes.
  yaml_emitter_set_unicode(&em.e, 1);
  // A negative width turns off line folding, so long descriptions stay on one line.
  yaml_emitter_set_width(&em.e, -1);
  yaml_emitter_set_indent(&em.e, 2);
  yaml_event_t ev;
  yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
  if (!yaml_emitter_emit(&em.e, &ev)) return std::nullopt;
  // The last argument makes the start implicit, so no "---" line is written.
  yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
  if (!yaml_emitter_emit(&em.e, &ev)) return std::nullopt;
  if (!emit_node(&em.e, mapping, 0)) return std::nullopt;
  yaml_document_end_event_initialize(&ev, 1);
  if (!yaml_emitter_emit(&em.e, &ev)) return std::nullopt;
  yaml_stream_end_event_initialize(&ev);
  if (!yaml_emitter_emit(&em.e, &ev)) return std::nullopt;
  if (!yaml_emitter_flush(&em.e)) return std::nullopt;
  // An implicit document end may still leave a "..." marker after open-ended scalars.
  if (em.out.ends_with("...\n")) em.out.resize(em.out.size() - 4);
  if (em.out.empty() || em.out.back() != '\n') em.out += '\n';
  return em.out;
}

}  // namespace library::yaml
