// The binding's shared conversions, error making and class definition (see convert.h).
#include "convert.h"

#include "node/js_throw.h"

namespace lexical::binding {

// These names become the code property of the thrown JavaScript error, so changing one changes
// what scripts see. A status not listed gives "Unknown".
const char* status_name(napi_status s) {
  switch (s) {
    case napi_ok: return "Ok";
    case napi_invalid_arg: return "InvalidArg";
    case napi_object_expected: return "ObjectExpected";
    case napi_string_expected: return "StringExpected";
    case napi_name_expected: return "NameExpected";
    case napi_function_expected: return "FunctionExpected";
    case napi_number_expected: return "NumberExpected";
    case napi_boolean_expected: return "BooleanExpected";
    case napi_array_expected: return "ArrayExpected";
    case napi_generic_failure: return "GenericFailure";
    case napi_pending_exception: return "PendingException";
    case napi_cancelled: return "Cancelled";
    case napi_escape_called_twice: return "EscapeCalledTwice";
    case napi_handle_scope_mismatch: return "HandleScopeMismatch";
    case napi_callback_scope_mismatch: return "CallbackScopeMismatch";
    case napi_queue_full: return "QueueFull";
    case napi_closing: return "Closing";
    case napi_bigint_expected: return "BigintExpected";
    case napi_date_expected: return "DateExpected";
    case napi_arraybuffer_expected: return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected: return "DetachableArraybufferExpected";
    case napi_would_deadlock: return "WouldDeadlock";
    default: return "Unknown";
  }
}

// Every core failure carries the same code, so only the message tells them apart in JavaScript.
JsError from_core(const ReferenceLexicalError& e) { return JsError{"GenericFailure", e.message()}; }

// Throws a C++ exception, so callers inside a callback must run under guarded, which turns it into
// a JavaScript error.
void check(napi_status status, const char* what) {
  if (status != napi_ok) throw JsError{status_name(status), what};
}

bool exception_pending(napi_env env) {
  // Starts as false because the status of the query is ignored: if the query fails, the answer is
  // that nothing is pending.
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  return pending;
}

napi_value make_error(napi_env env, const JsError& e) { return fw::node::new_error_quietly(env, e.message, e.code); }

void throw_js(napi_env env, const JsError& e) { fw::node::raise_quietly(env, make_error(env, e)); }

const char* type_name(napi_valuetype t) {
  switch (t) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  // Reached only for a value outside the cases above.
  return "unknown";
}

napi_valuetype type_of(napi_env env, napi_value v) {
  napi_valuetype t;
  check(napi_typeof(env, v, &t), "Failed to get value type");
  return t;
}

std::string to_string(napi_env env, napi_value v) {
  const auto t = type_of(env, v);
  // Nothing is coerced: the number 5 is refused with StringExpected instead of becoming "5".
  if (t != napi_string)
    throw JsError{"StringExpected", std::string("Failed to convert JavaScript value `") + type_name(t) + "` into a string"};
  size_t len = 0;
  // With a null buffer Node reports only the length in UTF-8 bytes, without the terminator, which
  // sizes the string for the second call.
  check(napi_get_value_string_utf8(env, v, nullptr, 0, &len), "Failed to read string");
  std::string out(len, '\0');
  // The buffer size includes the terminator, hence len + 1; with len alone the end of the text
  // would be cut. The extra zero lands on the string's own terminator.
  check(napi_get_value_string_utf8(env, v, out.data(), len + 1, &len), "Failed to read string");
  return out;
}

uint32_t to_u32(napi_env env, napi_value v) {
  const auto t = type_of(env, v);
  // A numeric string such as "5" is refused here, not parsed.
  if (t != napi_number)
    throw JsError{"NumberExpected", std::string("Failed to convert JavaScript value `") + type_name(t) + "` into a number"};
  uint32_t out = 0;
  check(napi_get_value_uint32(env, v, &out), "Failed to read number");
  return out;
}

// The first element that is not a string throws, so the caller never gets a partial list.
std::vector<std::string> to_strings(napi_env env, napi_value v) {
  return to_array(env, v, [&](napi_value item, uint32_t) { return to_string(env, item); });
}

napi_value field(napi_env env, napi_value object, const char* name) {
  napi_value v;
  const napi_status st = napi_get_named_property(env, object, name, &v);
  // If a getter threw, its exception is still pending, and throw_js lets that one win over this
  // error.
  if (st != napi_ok) throw JsError{status_name(st), "Failed to get property"};
  // Only undefined counts as missing. A null passes and is left to the conversion, which for
  // to_string or to_u32 reports a wrong type.
  if (type_of(env, v) == napi_undefined) throw JsError{"InvalidArg", std::string("Missing field `") + name + "`"};
  return v;
}

// args always holds exactly wanted entries, so callers can index it without checking the count.
// Surplus arguments are dropped.
Call call_info(napi_env env, napi_callback_info info, size_t wanted) {
  Call c;
  size_t argc = wanted;
  c.args.resize(wanted);
  // argc goes in as the capacity and comes back as the number of arguments actually passed, which
  // may be larger than wanted.
  check(napi_get_cb_info(env, info, &argc, c.args.data(), &c.self, nullptr), "Failed to read call arguments");
  // Called with 1 argument where 3 are wanted, this sets entries 1 and 2 to undefined; with 3 or
  // more it does nothing.
  for (size_t i = argc; i < wanted; ++i) napi_get_undefined(env, &c.args[i]);
  return c;
}

napi_value make_u32(napi_env env, uint32_t v) {
  napi_value out;
  check(napi_create_uint32(env, v, &out), "Failed to create number");
  return out;
}

napi_value make_string(napi_env env, const std::string& s) {
  napi_value out;
  // The length is passed explicitly, so a zero byte inside the text does not end it.
  check(napi_create_string_utf8(env, s.data(), s.size(), &out), "Failed to create string");
  return out;
}

void set(napi_env env, napi_value object, const char* name, napi_value value) {
  check(napi_set_named_property(env, object, name, value), "Failed to set property");
}

bool define_class(napi_env env, napi_value exports, const char* name, napi_callback ctor,
                  const napi_property_descriptor* props, size_t count) {
  napi_value cls, proto;
  // The steps depend on each other and the chain stops at the first failure. The export comes
  // last, so a class whose prototype could not be completed is never placed on exports.
  return napi_define_class(env, name, NAPI_AUTO_LENGTH, ctor, nullptr, 0, nullptr, &cls) == napi_ok &&
         napi_get_named_property(env, cls, "prototype", &proto) == napi_ok &&
         napi_define_properties(env, proto, count, props) == napi_ok &&
         napi_set_named_property(env, exports, name, cls) == napi_ok;
}

}  // namespace lexical::binding
