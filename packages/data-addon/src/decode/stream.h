// Internally tagged unions read straight from the text: the tag is checked the moment it is
// read (only a name is accepted there), the other members are buffered until the object
// ends, then the variant is built from them. Refusals of the builder therefore carry the
// position of the object's end.
#pragma once

#include "decode/decode.h"
#include "json/reader.h"
#include "base/shared_names.h"

namespace data::decode {

// A variant name read from the text (a JSON string naming one of variants).
DecodeResult<size_t> read_variant_name(json::Reader& reader, std::span<const std::string_view> variants);

template <class U, size_t N>
DecodeResult<U> read_internal_union(json::Reader& reader, const InternalUnionSpec<U, N>& shape) {
  auto peeked = reader.peek_non_ws();
  if (!peeked) return refuse(reader.peek_error(json::msg::kEofWhileParsingValue));
  std::optional<size_t> index;
  json::Value rest;
  if (*peeked == '{') {
    if (auto r = reader.enter(); !r) return refuse(std::move(r).error());
    json::Object held;
    bool first = true;
    std::string key;
    for (;;) {
      auto more = reader.next_key(first, key);
      if (!more) return refuse(std::move(more).error());
      if (!*more) break;
      if (key == shape.tag) {
        if (index) return refuse(reader.error(duplicate_field(shape.tag).message));
        if (auto r = reader.parse_colon(); !r) return refuse(std::move(r).error());
        auto i = read_variant_name(reader, shape.variants);
        if (!i) return refuse(std::move(i).error());
        index = *i;
      } else {
        if (auto r = reader.parse_colon(); !r) return refuse(std::move(r).error());
        auto v = reader.parse_value();
        if (!v) return refuse(std::move(v).error());
        held.append_repeated(std::move(key), std::move(*v));
      }
    }
    reader.leave();
    if (auto r = reader.end_object(); !r) return refuse(std::move(r).error());
    if (!index) return refuse(reader.error(missing_field(shape.tag).message));
    rest = json::Value(std::move(held));
  } else if (*peeked == '[') {
    if (auto r = reader.enter(); !r) return refuse(std::move(r).error());
    bool first = true;
    auto more = reader.next_element(first);
    if (!more) return refuse(std::move(more).error());
    if (!*more) {
      reader.leave();
      if (auto r = reader.end_array(); !r) return refuse(std::move(r).error());
      return refuse(reader.error(missing_field(shape.tag).message));
    }
    auto i = read_variant_name(reader, shape.variants);
    if (!i) return refuse(std::move(i).error());
    index = *i;
    json::Array held;
    for (;;) {
      auto next = reader.next_element(first);
      if (!next) return refuse(std::move(next).error());
      if (!*next) break;
      auto v = reader.parse_value();
      if (!v) return refuse(std::move(v).error());
      held.push_back(std::move(*v));
    }
    reader.leave();
    if (auto r = reader.end_array(); !r) return refuse(std::move(r).error());
    rest = json::Value(std::move(held));
  } else {
    return refuse(reader.peek_invalid_type(shape.expected()));
  }
  U out{};
  if (auto r = build_internal_variant(*index, rest, out); !r) return refuse(reader.fix_position(std::move(r).error()));
  return out;
}

}  // namespace data::decode

namespace data::decode {

// A value read straight from the text in its plainest form, without the buffered value the
// record decoders read: a record is an object whose keys are all its own (or, when it allows
// unknown ones, skipped), each once; a list is an array; a text is a string read into its
// member at once; any other value is read alone and decoded as the buffered path decodes it.
// False when the text holds anything else there or the value is refused: the caller then
// reads the whole value buffered, whose refusal (and its position) is the one reported. What
// this reads, it reads as the buffered path would.
template <class T>
bool read_plain(json::Reader& reader, T& out);

template <class R, class... Fs>
bool read_plain_record(json::Reader& reader, R& out, const RecordSpec<R, Fs...>& shape) {
  constexpr size_t n = sizeof...(Fs);
  const auto peeked = reader.peek_non_ws();
  if (peeked == '[' && !shape.deny_array) {
    // The positional form: the fields in order, the defaulted ones at the end may be left out.
    if (!reader.enter()) return false;
    bool first = true, ended = false, read = true;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((read = [&] {
                if (!ended) {
                  auto more = reader.next_element(first);
                  if (!more) return false;
                  ended = !*more;
                }
                if (ended) return std::get<I>(shape.fields).has_default;
                return read_plain_field(reader, std::get<I>(shape.fields), out);
              }()) && ...);
    }(std::make_index_sequence<n>{});
    if (!read) return false;
    if (!ended) {
      auto more = reader.next_element(first);
      if (!more || *more) return false;
    }
    reader.leave();
    return static_cast<bool>(reader.end_array());
  }
  if (peeked != '{' || !reader.enter()) return false;
  std::array<bool, n> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    auto more = reader.next_key(first, key);
    if (!more) return false;
    if (!*more) break;
    if (!reader.parse_colon()) return false;
    bool known = false, read = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(shape.fields).name == key
                  ? (known = true, read = !seen[I] && (seen[I] = true, read_plain_field(reader, std::get<I>(shape.fields), out)), true)
                  : false) ||
             ...);
    }(std::make_index_sequence<n>{});
    if (!known) {
      if (shape.deny_unknown) return false;
      read = static_cast<bool>(reader.skip_value());
    }
    if (!read) return false;
  }
  reader.leave();
  if (!reader.end_object()) return false;
  bool complete = true;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((complete = complete && (seen[I] || std::get<I>(shape.fields).has_default ||
                              kIsOptional<typename std::tuple_element_t<I, std::tuple<Fs...>>::Member>)),
     ...);
  }(std::make_index_sequence<n>{});
  return complete;
}

template <class F, class R>
bool read_plain_field(json::Reader& reader, const F& f, R& out) {
  auto& member = out.*(f.member);
  if (f.decoder || !f.expecting.empty()) {
    auto v = reader.parse_value();
    if (!v) return false;
    if (f.decoder) return static_cast<bool>(f.decoder(*v, member));
    return static_cast<bool>(decode_value(*v, member, f.expecting));
  }
  return read_plain(reader, member);
}

template <class T>
bool read_plain(json::Reader& reader, T& out) {
  if constexpr (HasRecord<T>) {
    return read_plain_record(reader, out, record_spec<T>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (reader.peek_non_ws() != '"') return false;
    reader.eat();
    out.clear();
    return static_cast<bool>(reader.parse_string_body(out));
  } else if constexpr (kIsOptional<T>) {
    if (reader.peek_non_ws() == 'n') {
      if (!reader.skip_value()) return false;
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!read_plain(reader, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (kIsVector<T>) {
    if (reader.peek_non_ws() != '[' || !reader.enter()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      auto more = reader.next_element(first);
      if (!more) return false;
      if (!*more) break;
      typename T::value_type item{};
      if (!read_plain(reader, item)) return false;
      out.push_back(std::move(item));
    }
    reader.leave();
    return static_cast<bool>(reader.end_array());
  } else {
    auto v = reader.parse_value();
    return v && static_cast<bool>(decode_value(*v, out));
  }
}

}  // namespace data::decode
