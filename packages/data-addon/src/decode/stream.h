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
