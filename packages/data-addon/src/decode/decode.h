// Declarative decoding of input records from a buffered JSON value. A record lists its
// fields once (name, member, default); the decoder applies the shared rules to every
// record: object form with exact keys in any order, positional array form, optional and
// defaulted fields, refusal of unknown and repeated keys, internally and adjacently tagged
// unions, and one message template per problem. Errors carry no position: the text reader
// that runs a decoder gives them the position where it stands (Reader::fix_position).
//
// Declaring a record:
//
//   struct EmbeddingSpace {
//     std::string model;
//     uint64_t dim = 0;
//     static constexpr auto json_record() {
//       return decode::record<EmbeddingSpace>("EmbeddingSpace",
//                                             decode::field("model", &EmbeddingSpace::model),
//                                             decode::field("dim", &EmbeddingSpace::dim));
//     }
//   };
//
// std::optional members are optional (missing or null: absent); .with_default() keeps the
// member's initial value when the key is missing (and lets the positional form stop
// early); .expect("path string") changes the expected text of a scalar; .with(fn) decodes
// the value with a function of the caller's. A type that cannot be changed gets the same
// by specialising decode::RecordOf<T> with a static shape() function.
//
// Declaring a union: a struct whose member `value` is a std::variant of the alternatives
// (or the std::variant itself), names in alternative order:
//
//   struct Action {
//     std::variant<Insert, Prune, Summary> value;   // Prune {} has no input (unit variant)
//     static constexpr std::string_view kNames[] = {"insert", "prune", "summary"};
//     static constexpr auto json_union() { return decode::adjacently_tagged<Action>("Action", kNames); }
//   };
//
// decode::internally_tagged<U>("DataScope", "kind", kKinds) gives the internally tagged
// form. Alternatives with fields are records (record<...> for "struct R", struct_variant
// for "struct variant T::V"); an empty struct is a variant without fields.
//
// Buffered values must be read with json::DuplicateKeys::KeepAll so that a repeated key
// reaches the decoder and is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::decode {

using Error = json::Error;
template <class T>
using DecodeResult = fw::Expected<T, Error>;
using Status = DecodeResult<void>;

// ---- Refusal messages -----------------------------------------------------------------

// `a` | `a` or `b` | one of `a`, `b`, `c`
std::string list_names(std::span<const std::string_view> names);
// "1 element in sequence" / "k elements in sequence"
std::string elements_in_sequence(size_t k);
// "<what> with 1 element" / "<what> with k elements"
std::string with_elements(std::string_view what, size_t k);

Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_field(std::string_view key, std::span<const std::string_view> fields);
Error unknown_variant(std::string_view value, std::span<const std::string_view> variants);
Error invalid_type(const json::Value& found, std::string_view expected);
Error invalid_type_desc(std::string_view found, std::string_view expected);
Error invalid_value(const json::Value& found, std::string_view expected);
Error invalid_value_desc(std::string_view found, std::string_view expected);
Error invalid_length(size_t n, std::string_view expected);
Error custom(std::string message);

inline std::unexpected<Error> refuse(Error e) { return std::unexpected(std::move(e)); }

// The value with repeated keys collapsed as a plain read would do (the later value at the
// earlier place). Generic JSON fields get this form.
json::Value collapse_repeated(const json::Value& value);

// ---- Field and record shapes -----------------------------------------------------------

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
  bool has_default = false;
  std::string_view expecting{};
  Status (*decoder)(const json::Value&, M&) = nullptr;

  // Missing key: keep the member's initial value; the positional form may end before it.
  constexpr Field with_default() const {
    Field f = *this;
    f.has_default = true;
    return f;
  }
  // Expected text of a scalar in refusals (e.g. "path string", "usize").
  constexpr Field expect(std::string_view text) const {
    Field f = *this;
    f.expecting = text;
    return f;
  }
  // Decode the value with fn instead of the member type's decoder.
  constexpr Field with(Status (*fn)(const json::Value&, M&)) const {
    Field f = *this;
    f.decoder = fn;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return Field<R, M>{name, member};
}

template <class R, class... Fs>
struct RecordSpec {
  std::string_view name;  // "EmbeddingSpace", or "DataScope::Vectors" for a struct variant
  bool is_variant = false;
  bool deny_unknown = true;
  std::tuple<Fs...> fields;
  bool deny_array = false;

  // Unknown keys are skipped instead of refused.
  constexpr RecordSpec allow_unknown() const {
    RecordSpec r = *this;
    r.deny_unknown = false;
    return r;
  }
  // Only the object form: an array is a value of the wrong kind.
  constexpr RecordSpec objects_only() const {
    RecordSpec r = *this;
    r.deny_array = true;
    return r;
  }
  // "struct R" or "struct variant T::V"
  std::string expected() const {
    return std::string(is_variant ? "struct variant " : "struct ") + std::string(name);
  }
};

template <class R, class... Fs>
constexpr RecordSpec<R, Fs...> record(std::string_view name, Fs... fields) {
  return RecordSpec<R, Fs...>{name, false, true, std::tuple<Fs...>(fields...)};
}

// A variant of a tagged union whose fields are named ("struct variant DataScope::Vectors").
template <class R, class... Fs>
constexpr RecordSpec<R, Fs...> struct_variant(std::string_view name, Fs... fields) {
  return RecordSpec<R, Fs...>{name, true, true, std::tuple<Fs...>(fields...)};
}

// Specialise for types that cannot declare json_record() themselves.
template <class T>
struct RecordOf;

template <class T>
concept HasRecord = requires { T::json_record(); } || requires { RecordOf<T>::shape(); };

template <class T>
constexpr auto record_spec() {
  if constexpr (requires { T::json_record(); })
    return T::json_record();
  else
    return RecordOf<T>::shape();
}

// ---- Unions ---------------------------------------------------------------------------

// Internally tagged: {"kind": "vectors", "directory": ...} or ["vectors", "/v", ...].
template <class U, size_t N>
struct InternalUnionSpec {
  std::string_view name;  // "DataScope"
  std::string_view tag;   // "kind"
  std::array<std::string_view, N> variants;
  std::string expected() const { return "internally tagged enum " + std::string(name); }
};

// Adjacently tagged: {"operation": "summary", "input": {...}} or ["summary", {...}].
template <class U, size_t N>
struct AdjacentUnionSpec {
  std::string_view name;  // "Action"
  std::string_view tag = "operation";
  std::string_view content = "input";
  std::array<std::string_view, N> variants;
  bool unit_tag_accepts_empty_object = false;
  std::string expected() const { return "adjacently tagged enum " + std::string(name); }
  // The single-key form of the tag, {name: ...}, also accepts {} as the value.
  constexpr AdjacentUnionSpec with_empty_object_unit_tag() const {
    AdjacentUnionSpec s = *this;
    s.unit_tag_accepts_empty_object = true;
    return s;
  }
};

template <class U, size_t N>
constexpr InternalUnionSpec<U, N> internally_tagged(std::string_view name, std::string_view tag,
                                                    const std::string_view (&variants)[N]) {
  InternalUnionSpec<U, N> s{name, tag, {}};
  for (size_t i = 0; i < N; ++i) s.variants[i] = variants[i];
  return s;
}

template <class U, size_t N>
constexpr AdjacentUnionSpec<U, N> adjacently_tagged(std::string_view name, const std::string_view (&variants)[N],
                                                    std::string_view tag = "operation",
                                                    std::string_view content = "input") {
  AdjacentUnionSpec<U, N> s{name, tag, content, {}, false};
  for (size_t i = 0; i < N; ++i) s.variants[i] = variants[i];
  return s;
}

template <class T>
concept HasUnion = requires { T::json_union(); };

template <class S>
inline constexpr bool kIsAdjacent = false;
template <class U, size_t N>
inline constexpr bool kIsAdjacent<AdjacentUnionSpec<U, N>> = true;

// A union type is either a std::variant or a struct whose member `value` is one.
template <class U>
auto& union_storage(U& u) {
  if constexpr (requires { u.value.index(); })
    return u.value;
  else
    return u;
}
template <class U>
using UnionVariant = std::remove_reference_t<decltype(union_storage(std::declval<U&>()))>;

// A variant alternative without fields: an empty struct that declares no record.
template <class T>
concept UnitAlternative = std::is_empty_v<T> && !HasRecord<T>;

// ---- Decoders by type -----------------------------------------------------------------

template <class T>
struct Decoder;

template <class T>
Status decode_value(const json::Value& v, T& out, std::string_view expecting = {});

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <>
struct Decoder<bool> {
  static Status decode(const json::Value& v, bool& out, std::string_view expecting) {
    if (auto b = v.as_bool()) {
      out = *b;
      return {};
    }
    return refuse(invalid_type(v, expecting.empty() ? "a boolean" : expecting));
  }
};

template <>
struct Decoder<std::string> {
  static Status decode(const json::Value& v, std::string& out, std::string_view expecting) {
    if (auto* s = v.as_string()) {
      out = *s;
      return {};
    }
    return refuse(invalid_type(v, expecting.empty() ? "a string" : expecting));
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint64_t>) return "usize";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else return "i8";
}

// Integers: a JSON integer within the type's range. A float (even 384.0) is the wrong
// type; an integer outside the range (a negative one for an unsigned type) a wrong value.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
  static Status decode(const json::Value& v, T& out, std::string_view expecting) {
    std::string_view exp = expecting.empty() ? integer_name<T>() : expecting;
    if (!v.is_integer()) return refuse(invalid_type(v, exp));
    if (auto u = v.as_u64()) {
      if (*u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(*u);
        return {};
      }
    } else if (auto i = v.as_i64()) {
      if constexpr (std::is_signed_v<T>) {
        if (*i >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
          out = static_cast<T>(*i);
          return {};
        }
      }
    }
    return refuse(invalid_value(v, exp));
  }
};

template <>
struct Decoder<double> {
  static Status decode(const json::Value& v, double& out, std::string_view expecting) {
    if (auto d = v.as_f64()) {
      out = *d;
      return {};
    }
    return refuse(invalid_type(v, expecting.empty() ? "f64" : expecting));
  }
};

template <>
struct Decoder<json::Value> {
  static Status decode(const json::Value& v, json::Value& out, std::string_view) {
    out = collapse_repeated(v);
    return {};
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static Status decode(const json::Value& v, std::optional<T>& out, std::string_view expecting) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = decode_value(v, inner, expecting); !r) return r;
    out = std::move(inner);
    return {};
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static Status decode(const json::Value& v, std::vector<T>& out, std::string_view expecting) {
    const json::Array* a = v.as_array();
    if (!a) return refuse(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(a->size());
    for (const json::Value& e : *a) {
      T item{};
      if (auto r = decode_value(e, item, expecting); !r) return r;
      out.push_back(std::move(item));
    }
    return {};
  }
};

// A JSON object of values; a repeated key keeps the later value.
template <class T>
struct Decoder<std::map<std::string, T>> {
  static Status decode(const json::Value& v, std::map<std::string, T>& out, std::string_view expecting) {
    const json::Object* o = v.as_object();
    if (!o) return refuse(invalid_type(v, "a map"));
    out.clear();
    for (const auto& m : *o) {
      T item{};
      if (auto r = decode_value(m.value, item, expecting); !r) return r;
      out.insert_or_assign(m.key, std::move(item));
    }
    return {};
  }
};

template <class T>
concept Decodable = HasRecord<T> || HasUnion<T> || requires(const json::Value& v, T& t) {
  Decoder<T>::decode(v, t, std::string_view());
};

// ---- Records --------------------------------------------------------------------------

template <class F, class R>
Status decode_field(const F& f, const json::Value& v, R& out) {
  auto& member = out.*(f.member);
  if (f.decoder) return f.decoder(v, member);
  using M = std::remove_reference_t<decltype(member)>;
  if constexpr (Decodable<M>)
    return decode_value(v, member, f.expecting);
  else
    return refuse(custom("field `" + std::string(f.name) + "` has no decoder"));
}

template <class R, class... Fs>
Status decode_record(const json::Value& v, R& out, const RecordSpec<R, Fs...>& shape) {
  constexpr size_t n = sizeof...(Fs);
  std::array<std::string_view, n> names{};
  std::array<bool, n> defaulted{};
  std::array<bool, n> optional{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((names[I] = std::get<I>(shape.fields).name, defaulted[I] = std::get<I>(shape.fields).has_default,
      optional[I] = kIsOptional<typename std::tuple_element_t<I, std::tuple<Fs...>>::Member>),
     ...);
  }(std::make_index_sequence<n>{});
  auto decode_at = [&](size_t idx, const json::Value& value) -> Status {
    Status st;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((I == idx ? (st = decode_field(std::get<I>(shape.fields), value, out), true) : false) || ...);
    }(std::make_index_sequence<n>{});
    return st;
  };

  if (const json::Object* obj = v.as_object()) {
    std::array<bool, n> seen{};
    for (const auto& m : *obj) {
      size_t idx = 0;
      while (idx < n && names[idx] != m.key) ++idx;
      if (idx == n) {
        if (shape.deny_unknown) return refuse(unknown_field(m.key, names));
        continue;
      }
      if (seen[idx]) return refuse(duplicate_field(names[idx]));
      seen[idx] = true;
      if (auto r = decode_at(idx, m.value); !r) return r;
    }
    for (size_t i = 0; i < n; ++i)
      if (!seen[i] && !defaulted[i] && !optional[i]) return refuse(missing_field(names[i]));
    return {};
  }
  if (const json::Array* arr = v.as_array(); arr && !shape.deny_array) {
    for (size_t i = 0; i < n; ++i) {
      if (i < arr->size()) {
        if (auto r = decode_at(i, (*arr)[i]); !r) return r;
      } else if (!defaulted[i]) {
        return refuse(invalid_length(i, with_elements(shape.expected(), n)));
      }
    }
    if (arr->size() > n) return refuse(invalid_length(arr->size(), elements_in_sequence(n)));
    return {};
  }
  return refuse(invalid_type(v, shape.expected()));
}

// A union alternative from the fields that follow the tag (held keys, or the rest of the
// positional array).
template <class Alt>
Status decode_internal_alternative(const json::Value& rest, Alt& out) {
  if constexpr (UnitAlternative<Alt>) {
    // Fields of a variant without fields are ignored in the object form; the positional
    // form must end after the tag.
    if (const json::Array* a = rest.as_array(); a && !a->empty())
      return refuse(invalid_length(a->size(), elements_in_sequence(0)));
    return {};
  } else {
    return decode_value(rest, out);
  }
}

// Builds alternative `index` of U from the held fields.
template <class U>
Status build_internal_variant(size_t index, const json::Value& rest, U& out) {
  using V = UnionVariant<U>;
  Status st;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((I == index ? (st = [&]() -> Status {
              std::variant_alternative_t<I, V> alt{};
              if (auto r = decode_internal_alternative(rest, alt); !r) return r;
              union_storage(out).template emplace<I>(std::move(alt));
              return {};
            }(),
                          true)
                       : false) ||
           ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return st;
}

// Tag value from a buffered value: the variant name, or its position number.
DecodeResult<size_t> decode_variant_identifier(const json::Value& tag, std::span<const std::string_view> variants);

template <class U, size_t N>
Status decode_internal_union(const json::Value& v, U& out, const InternalUnionSpec<U, N>& shape) {
  static_assert(std::variant_size_v<UnionVariant<U>> == N, "one name per alternative");
  std::optional<size_t> index;
  if (const json::Object* obj = v.as_object()) {
    json::Object rest;
    for (const auto& m : *obj) {
      if (m.key == shape.tag) {
        if (index) return refuse(duplicate_field(shape.tag));
        auto i = decode_variant_identifier(m.value, shape.variants);
        if (!i) return refuse(std::move(i).error());
        index = *i;
      } else {
        rest.append_repeated(m.key, m.value);
      }
    }
    if (!index) return refuse(missing_field(shape.tag));
    return build_internal_variant(*index, json::Value(std::move(rest)), out);
  }
  if (const json::Array* arr = v.as_array()) {
    if (arr->empty()) return refuse(missing_field(shape.tag));
    auto i = decode_variant_identifier((*arr)[0], shape.variants);
    if (!i) return refuse(std::move(i).error());
    json::Array rest(arr->begin() + 1, arr->end());
    return build_internal_variant(*i, json::Value(std::move(rest)), out);
  }
  return refuse(invalid_type(v, shape.expected()));
}

// Framing of an adjacently tagged value, shared by the declarative unions and by hand
// written family decoders. on_variant(index, name, input) is called once the tag is known
// and its input (nullptr when the key is absent) is to be decoded; it runs at the point the
// rules fix (so a repeated key after the input is refused after the input's own refusals).
// With no variant names every name and every index is accepted (index SIZE_MAX for a name).
struct AdjacentFrame {
  std::string_view enum_name;  // "Action"
  std::string_view tag = "operation";
  std::string_view content = "input";
  std::span<const std::string_view> variants;
  bool any_variant = false;
  // The single-key form {name: null} of the tag also accepts {name: {}}.
  bool unit_tag_accepts_empty_object = false;
};

template <class F>
Status decode_adjacent(const json::Value& v, const AdjacentFrame& frame, F&& on_variant);

// Tag of the object form: a name, or a single-key object {name: null} (or {name: {}}).
DecodeResult<std::string> adjacent_tag_name(const json::Value& tag, bool accept_empty_object = false);
// A unit-only enum read by the name of its variant (an adjacent tag name): `names` lists the
// variants in the enum's order. Anything else is the unknown-variant refusal listing them.
template <class E>
Status enum_by_name(const json::Value& value, std::span<const std::string_view> names, E& out) {
  auto name = adjacent_tag_name(value);
  if (!name) return std::unexpected(std::move(name).error());
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return refuse(unknown_variant(*name, names));
}

// The position of a variant or field name in its list; anything else is the
// unknown-variant (or unknown-field) refusal listing the names.
inline DecodeResult<size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return refuse(unknown_variant(name, names));
}
inline DecodeResult<size_t> field_index(std::string_view key, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == key) return i;
  return refuse(unknown_field(key, fields));
}

// "unit variant Action::Inspect" for the variant named "inspect" of enum Action.
std::string unit_variant_expected(std::string_view enum_name, std::string_view variant);

namespace detail {
DecodeResult<std::pair<size_t, std::string>> resolve_adjacent_tag(const json::Value& tag, const AdjacentFrame& frame,
                                                                  bool positional);
}

template <class F>
Status decode_adjacent(const json::Value& v, const AdjacentFrame& frame, F&& on_variant) {
  std::string expected = "adjacently tagged enum " + std::string(frame.enum_name);
  if (const json::Object* obj = v.as_object()) {
    auto it = obj->begin();
    auto next_key = [&]() -> DecodeResult<int> {  // 0 tag, 1 content, 2 end
      if (it == obj->end()) return 2;
      if (it->key == frame.tag) return 0;
      if (it->key == frame.content) return 1;
      return refuse(invalid_value_desc("string " + json::quote_for_message(it->key),
                                  json::quote_for_message(frame.tag) + " or " + json::quote_for_message(frame.content)));
    };
    auto first = next_key();
    if (!first) return refuse(std::move(first).error());
    if (*first == 2) return refuse(missing_field(frame.tag));
    std::optional<std::pair<size_t, std::string>> tag;
    const json::Value* input = nullptr;
    if (*first == 0) {
      auto t = detail::resolve_adjacent_tag(it->value, frame, false);
      if (!t) return refuse(std::move(t).error());
      tag = std::move(*t);
      ++it;
      auto k = next_key();
      if (!k) return refuse(std::move(k).error());
      if (*k == 0) return refuse(duplicate_field(frame.tag));
      if (*k == 2) return on_variant(tag->first, std::string_view(tag->second), static_cast<const json::Value*>(nullptr));
      input = &it->value;
      if (auto r = on_variant(tag->first, std::string_view(tag->second), input); !r) return r;
    } else {
      input = &it->value;
      ++it;
      auto k = next_key();
      if (!k) return refuse(std::move(k).error());
      if (*k == 1) return refuse(duplicate_field(frame.content));
      if (*k == 2) return refuse(missing_field(frame.tag));
      auto t = detail::resolve_adjacent_tag(it->value, frame, false);
      if (!t) return refuse(std::move(t).error());
      if (auto r = on_variant(t->first, std::string_view(t->second), input); !r) return r;
    }
    ++it;
    auto k = next_key();
    if (!k) return refuse(std::move(k).error());
    if (*k == 0) return refuse(duplicate_field(frame.tag));
    if (*k == 1) return refuse(duplicate_field(frame.content));
    return {};
  }
  if (const json::Array* arr = v.as_array()) {
    if (arr->empty()) return refuse(invalid_length(0, expected));
    auto t = detail::resolve_adjacent_tag((*arr)[0], frame, true);
    if (!t) return refuse(std::move(t).error());
    if (arr->size() < 2) return refuse(invalid_length(1, expected));
    if (auto r = on_variant(t->first, std::string_view(t->second), &(*arr)[1]); !r) return r;
    if (arr->size() > 2) return refuse(invalid_length(arr->size(), elements_in_sequence(2)));
    return {};
  }
  return refuse(invalid_type(v, expected));
}

template <class U, size_t N>
Status decode_adjacent_union(const json::Value& v, U& out, const AdjacentUnionSpec<U, N>& shape) {
  using V = UnionVariant<U>;
  static_assert(std::variant_size_v<V> == N, "one name per alternative");
  AdjacentFrame frame{shape.name, shape.tag, shape.content, shape.variants, false, shape.unit_tag_accepts_empty_object};
  return decode_adjacent(v, frame, [&](size_t index, std::string_view name, const json::Value* input) -> Status {
    Status st;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((I == index ? (st = [&]() -> Status {
                using Alt = std::variant_alternative_t<I, V>;
                Alt alt{};
                if constexpr (UnitAlternative<Alt>) {
                  if (input && !input->is_null())
                    return refuse(invalid_type(*input, unit_variant_expected(shape.name, name)));
                } else {
                  if (!input) return refuse(missing_field(shape.content));
                  if (auto r = decode_value(*input, alt); !r) return r;
                }
                union_storage(out).template emplace<I>(std::move(alt));
                return {};
              }(),
                            true)
                         : false) ||
             ...);
    }(std::make_index_sequence<N>{});
    return st;
  });
}

template <class T>
Status decode_value(const json::Value& v, T& out, std::string_view expecting) {
  if constexpr (HasRecord<T>) {
    (void)expecting;
    return decode_record(v, out, record_spec<T>());
  } else if constexpr (HasUnion<T>) {
    (void)expecting;
    constexpr auto shape = T::json_union();
    if constexpr (kIsAdjacent<std::remove_const_t<decltype(shape)>>)
      return decode_adjacent_union(v, out, shape);
    else
      return decode_internal_union(v, out, shape);
  } else {
    return Decoder<T>::decode(v, out, expecting);
  }
}

// Decodes a whole T from a buffered value.
template <class T>
DecodeResult<T> from_value(const json::Value& v) {
  T out{};
  if (auto r = decode_value(v, out); !r) return std::unexpected(std::move(r).error());
  return out;
}

// Reads text (repeated keys kept for the decoder) and decodes a T from it; refusals of the
// decoder get the position at the end of the value.
template <class T>
DecodeResult<T> from_text(std::string_view text) {
  json::Reader reader(text, json::ReadOptions{json::DuplicateKeys::KeepAll});
  auto v = reader.parse_value();
  if (!v) return std::unexpected(std::move(v).error());
  auto out = from_value<T>(*v);
  if (!out) return std::unexpected(reader.fix_position(std::move(out).error()));
  if (auto e = reader.end(); !e) return std::unexpected(std::move(e).error());
  return out;
}

}  // namespace data::decode
