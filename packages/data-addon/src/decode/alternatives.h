// An operation's input decoded as one alternative of the owning module's action, and that
// action held for the request's second-level registry (a std::any). Every module's decoder of
// "input" builds on these, so an input record is refused with the same texts whoever owns it:
// the record's own refusals, "struct variant Action::X" for a non-object where only the
// object form is read, and the missing "input" where an operation needs one.
#pragma once

#include <any>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "decode/decode.h"

namespace data::decode {

// The record In decoded from the value and given back as Out, made from it: In itself, the
// plain type In declares its record over (struct CommitInput : Commit), or std::any for a
// module that keeps its inputs boxed. A caller returning its action variant returns the
// alternative as it is; it converts.
template <class Out, class In = Out>
DecodeResult<Out> as(const json::Value& value) {
  auto decoded = from_value<In>(value);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DecodeResult<Out>(std::in_place, std::move(*decoded));
}

// A decoded value held in a std::any, as the second-level registry keeps it.
template <class T>
DecodeResult<std::any> as_any(DecodeResult<T> decoded) {
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return std::any(std::move(*decoded));
}

// The same for a variant whose fields come in the object form only: anything else is
// refused as not a "struct variant <name>" (name "Action::Mutate").
template <class Out, class In = Out>
DecodeResult<Out> as_struct_variant(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return refuse(invalid_type(value, "struct variant " + std::string(name)));
  return as<Out, In>(value);
}

// The refusal of an operation that needs an input and was sent without one.
inline Error missing_input() { return missing_field("input"); }

namespace detail {
template <class F>
inline constexpr bool kTakesInputPointer = false;
template <class R>
inline constexpr bool kTakesInputPointer<R (*)(size_t, const json::Value*)> = true;
}  // namespace detail

// The second-level decoder (index, input or nullptr) made of a module's action decoder and
// holding its action in a std::any. An action decoder over `const json::Value&` gets an
// input only: an absent one is refused before the index is looked at. One over
// `const json::Value*` is handed the input as it came, and refuses in its own order (an
// unknown index before a missing input).
template <auto Decode>
DecodeResult<std::any> boxed(size_t index, const json::Value* input) {
  if constexpr (detail::kTakesInputPointer<decltype(Decode)>) {
    auto action = Decode(index, input);
    if (!action) return std::unexpected(std::move(action).error());
    return std::any(std::move(*action));
  } else {
    if (input == nullptr) return refuse(missing_input());
    auto action = Decode(index, *input);
    if (!action) return std::unexpected(std::move(action).error());
    return std::any(std::move(*action));
  }
}

}  // namespace data::decode
