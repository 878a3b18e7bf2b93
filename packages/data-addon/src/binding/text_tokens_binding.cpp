// Converts host arguments for the token functions and BpeTokenCounter, calls the core and
// converts the result. Every BpeTokenCounter object carries its class's type tag, checked
// before the native pointer is unwrapped, so a foreign object never reaches the core.
#include "binding/text_tokens_binding.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "node/js_throw.h"
#include "tokens/text_tokens.h"

namespace data::binding {
namespace {

using fw::node::raise_caught_quietly;
using fw::node::raise_message_quietly;

namespace tt = data::text_tokens;

// Unique to BpeTokenCounter: no other class of the module uses this tag.
constexpr napi_type_tag kBpeTokenCounterTag = {0x3163272a99291c40ULL, 0x9f1a077ce0d6bb94ULL};

// Runs a callback with every C++ exception (allocation failures included) turned into a
// pending JavaScript exception; none may unwind into the host.
template <Napi::Value (*Fn)(const Napi::CallbackInfo&)>
napi_value guarded(napi_env env, napi_callback_info raw) {
  // The callback object is built inside the try as well, because its constructor can throw a
  // Napi::Error of its own.
  try {
    Napi::CallbackInfo info(env, raw);
    return Fn(info);
  } catch (const Napi::Error& e) {
    // This handler has to come first: with C++ exceptions on, Napi::Error also derives from
    // std::exception, and the next handler would reduce it to its message and lose the original
    // JavaScript value with its code.
    raise_caught_quietly(env, e);
  } catch (const std::exception& e) {
    raise_message_quietly(env, e.what(), fw::node::kGenericFailure);
  } catch (...) {
    raise_message_quietly(env, "native failure", fw::node::kGenericFailure);
  }
  // Reached after a caught exception. A null result reads as undefined in JavaScript, and the
  // engine ignores it while an exception is pending.
  return nullptr;
}

// Each binding gets its own guarded<Fn> instantiation, so Node-API receives a plain function
// pointer and needs no data pointer to find the target.
template <Napi::Value (*Fn)(const Napi::CallbackInfo&)>
void export_function(Napi::Env env, Napi::Object exports, const char* name) {
  napi_value function = nullptr;
  NAPI_THROW_IF_FAILED_VOID(env, napi_create_function(env, name, NAPI_AUTO_LENGTH, guarded<Fn>, nullptr, &function));
  exports.Set(name, Napi::Value(env, function));
}

// Does not coerce: a number such as 5 is refused, and so is a missing argument, which info[index]
// yields as undefined. The result is a copy in UTF-8 that no longer depends on the JavaScript
// string.
std::string string_argument(const Napi::CallbackInfo& info, std::size_t index, const char* name) {
  const Napi::Value value = info[index];
  if (!value.IsString())
    throw fw::node::coded_type_error(info.Env(), fw::node::kStringExpected, std::string(name) + " must be a string");
  return value.As<Napi::String>().Utf8Value();
}

// Passes the core's error code where other throws pass their message text, so callers tell core
// failures apart by message. Being noreturn, it lets callers dereference their result right after
// the check.
[[noreturn]] void throw_code(Napi::Env env, const DataError& error) {
  throw fw::node::coded_error(env, fw::node::kGenericFailure, error.error_code);
}

// Clamps instead of wrapping: 4294967296 becomes 4294967295, not 0. The minimum is taken on 64
// bits before the conversion, and a double holds each 32-bit value exactly.
Napi::Value uint32_number(Napi::Env env, std::uint64_t n) {
  return Napi::Number::New(env, static_cast<double>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max())));
}

Napi::Value count_text_tokens(const Napi::CallbackInfo& info) {
  const std::string text = string_argument(info, 0, "text");
  const auto count = tt::count_text_tokens(text);
  if (!count) throw_code(info.Env(), count.error());
  return Napi::Number::New(info.Env(), *count);
}

Napi::Value encode_text_tokens(const Napi::CallbackInfo& info) {
  const std::string text = string_argument(info, 0, "text");
  const auto ids = tt::encode_text_tokens(text);
  if (!ids) throw_code(info.Env(), ids.error());
  auto array = Napi::Uint32Array::New(info.Env(), ids->size());
  // An empty vector may have a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!ids->empty()) std::memcpy(array.Data(), ids->data(), ids->size() * sizeof(std::uint32_t));
  return array;
}

Napi::Value decode_text_tokens(const Napi::CallbackInfo& info) {
  const Napi::Value value = info[0];
  // The element type is checked before the cast below; a Uint8Array viewed as 32-bit ids would be
  // read with the wrong width and length.
  if (!value.IsTypedArray() || value.As<Napi::TypedArray>().TypedArrayType() != napi_uint32_array)
    throw fw::node::coded_type_error(info.Env(), fw::node::kInvalidArg, "tokens must be a Uint32Array");
  const auto array = value.As<Napi::Uint32Array>();
  // The span looks straight into the JavaScript array's memory without a copy. That holds because
  // the call is synchronous and no script runs before it returns; moving the work to another
  // thread would need a copy.
  const auto bytes = tt::decode_text_tokens(std::span<const std::uint32_t>(array.Data(), array.ElementLength()));
  if (!bytes) throw_code(info.Env(), bytes.error());
  // Returns bytes, not a string, since a token can end in the middle of a UTF-8 character. The
  // copy is needed because `bytes` dies with this call.
  return Napi::Buffer<char>::Copy(info.Env(), bytes->data(), bytes->size());
}

// new BpeTokenCounter(rankTableText, specialTokens, pattern)
Napi::Value construct_counter(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // NewTarget is empty on a plain call, where `this` would not be a fresh instance to wrap.
  if (info.NewTarget().IsEmpty())
    throw fw::node::coded_type_error(env, fw::node::kInvalidArg,
                                     "Class constructor BpeTokenCounter cannot be invoked without 'new'");
  const std::string table = string_argument(info, 0, "rankTable");
  const Napi::Value specials_value = info[1];
  if (!specials_value.IsObject())
    throw fw::node::coded_type_error(env, fw::node::kObjectExpected, "specialTokens must be an object");
  const auto specials_object = specials_value.As<Napi::Object>();
  std::vector<tt::SpecialToken> specials;
  const Napi::Array names = specials_object.GetPropertyNames();
  for (std::uint32_t i = 0; i < names.Length(); ++i) {
    const Napi::Value name = names.Get(i);
    const Napi::Value rank = specials_object.Get(name);
    // A member set to undefined counts as absent, while null falls through to the next check and
    // is refused.
    if (rank.IsUndefined()) continue;
    if (!rank.IsNumber())
      throw fw::node::coded_type_error(env, fw::node::kNumberExpected, "special token ranks must be numbers");
    specials.push_back({name.ToString().Utf8Value(), rank.As<Napi::Number>().Uint32Value()});
  }
  const std::string pattern = string_argument(info, 2, "pattern");

  auto counter = tt::BpeTokenCounter::from_rank_table(table, std::move(specials), pattern);
  if (!counter) throw_code(env, counter.error());

  // The counter moves to the heap so that its address stays fixed for the object's life. Until
  // napi_wrap succeeds this function owns it; afterwards the finalizer does, so it must be deleted
  // by hand on the failure path alone.
  auto* native = new tt::BpeTokenCounter(std::move(*counter));
  Napi::Object self = info.This().As<Napi::Object>();
  const napi_status wrapped = napi_wrap(
      env, self, native, [](napi_env, void* data, void*) { delete static_cast<tt::BpeTokenCounter*>(data); },
      nullptr, nullptr);
  if (wrapped != napi_ok) {
    delete native;
    throw fw::node::coded_error(env, fw::node::kGenericFailure, "BpeTokenCounter could not be attached to its object");
  }
  // Tagging comes after wrapping, so a tagged object has a native pointer behind it. If tagging
  // throws, the object already owns the counter and still frees it when collected.
  self.TypeTag(&kBpeTokenCounterTag);
  return self;
}

// Refuses any receiver that is not a BpeTokenCounter before touching native memory.
const tt::BpeTokenCounter& unwrap_counter(const Napi::CallbackInfo& info) {
  const Napi::Value self = info.This();
  // The tag is what justifies the static_cast below: napi_unwrap returns an untyped pointer and
  // would just as well hand out that of another class. The returned reference stays good while
  // `this` is alive, which covers the current call.
  if (!self.IsObject() || !self.As<Napi::Object>().CheckTypeTag(&kBpeTokenCounterTag))
    throw fw::node::coded_type_error(info.Env(), fw::node::kInvalidArg, "this is not a BpeTokenCounter");
  void* native = nullptr;
  if (napi_unwrap(info.Env(), self, &native) != napi_ok || native == nullptr)
    throw fw::node::coded_type_error(info.Env(), fw::node::kInvalidArg, "this is not a BpeTokenCounter");
  return *static_cast<const tt::BpeTokenCounter*>(native);
}

Napi::Value counter_count(const Napi::CallbackInfo& info) {
  // The receiver is checked before the argument, so a foreign `this` is reported even when the
  // text is wrong too.
  const tt::BpeTokenCounter& counter = unwrap_counter(info);
  const std::string text = string_argument(info, 0, "text");
  return uint32_number(info.Env(), counter.count(text));
}

}  // namespace

void register_text_tokens(Napi::Env env, Napi::Object exports) {
  export_function<count_text_tokens>(env, exports, "countTextTokens");
  export_function<decode_text_tokens>(env, exports, "decodeTextTokens");
  export_function<encode_text_tokens>(env, exports, "encodeTextTokens");

  // The descriptors are needed only during napi_define_class, so a local array is enough. The
  // method goes through guarded like the free functions do.
  const napi_property_descriptor methods[] = {
      {"count", nullptr, guarded<counter_count>, nullptr, nullptr, nullptr, napi_default_method, nullptr},
  };
  napi_value constructor = nullptr;
  NAPI_THROW_IF_FAILED_VOID(env, napi_define_class(env, "BpeTokenCounter", NAPI_AUTO_LENGTH, guarded<construct_counter>,
                                                   nullptr, std::size(methods), methods, &constructor));
  exports.Set("BpeTokenCounter", Napi::Value(env, constructor));
}

}  // namespace data::binding
