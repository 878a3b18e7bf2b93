// Refusal messages and the non-template parts of the record decoder. Every message has one
// template; names are listed between backquotes in declaration order.
#include "decode/decode.h"

#include "json/writer.h"
#include "base/shared_names.h"

namespace data::decode {

// An empty list has no form of its own here and would come out as "one of " with no names, which
// is why unknown_field and unknown_variant answer that case before calling.
std::string list_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string elements_in_sequence(size_t k) {
  return std::to_string(k) + (k == 1 ? " element in sequence" : " elements in sequence");
}

std::string with_elements(std::string_view what, size_t k) {
  return std::string(what) + " with " + std::to_string(k) + (k == 1 ? " element" : " elements");
}

Error custom(std::string message) { return Error{std::move(message)}; }

Error missing_field(std::string_view field) { return custom("missing field `" + std::string(field) + "`"); }

Error duplicate_field(std::string_view field) { return custom("duplicate field `" + std::string(field) + "`"); }

Error unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  if (fields.empty()) return custom("unknown field `" + std::string(key) + "`, there are no fields");
  return custom("unknown field `" + std::string(key) + "`, expected " + list_names(fields));
}

Error unknown_variant(std::string_view value, std::span<const std::string_view> variants) {
  if (variants.empty()) return custom("unknown variant `" + std::string(value) + "`, there are no variants");
  return custom("unknown variant `" + std::string(value) + "`, expected " + list_names(variants));
}

// Takes the description of the found value as text, for callers that word it themselves;
// invalid_type derives it from the value and ends here, so both share one template.
Error invalid_type_desc(std::string_view found, std::string_view expected) {
  return custom("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

Error invalid_type(const json::Value& found, std::string_view expected) {
  return invalid_type_desc(json::describe_unexpected(found), expected);
}

Error invalid_value_desc(std::string_view found, std::string_view expected) {
  return custom("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

Error invalid_value(const json::Value& found, std::string_view expected) {
  return invalid_value_desc(json::describe_unexpected(found), expected);
}

// decode_record passes the count it has reached or the whole array's size: a one-element array for
// a record "R" of two required fields gives "invalid length 1, expected struct R with 2 elements".
Error invalid_length(size_t n, std::string_view expected) {
  return custom("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// Rebuilds arrays and objects recursively, so repeats are collapsed at every depth, and the
// recursion goes as deep as the value is nested.
json::Value collapse_repeated(const json::Value& value) {
  if (const json::Array* a = value.as_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const json::Value& e : *a) out.push_back(collapse_repeated(e));
    return json::Value(std::move(out));
  }
  if (const json::Object* o = value.as_object()) {
    json::Object out;
    out.reserve(o->size());
    // The merging rests on insert: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
    // decode_internal_union uses append_repeated instead, because there the repeats must survive
    // to be refused.
    for (const auto& m : *o) out.insert(m.key, collapse_repeated(m.value));
    return json::Value(std::move(out));
  }
  return value;
}

DecodeResult<size_t> decode_variant_identifier(const json::Value& tag, std::span<const std::string_view> variants) {
  if (const std::string* s = tag.as_string()) {
    for (size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == *s) return i;
    return refuse(unknown_variant(*s, variants));
  }
  if (auto u = tag.as_u64()) {
    // The range is checked on the 64-bit number before the cast, so the returned index can be used
    // on variants directly. With three variants, 2 is accepted and 3 is refused as a wrong value,
    // not a wrong type.
    if (*u < variants.size()) return static_cast<size_t>(*u);
    return refuse(invalid_value(tag, "variant index 0 <= i < " + std::to_string(variants.size())));
  }
  return refuse(invalid_type(tag, "variant identifier"));
}

// Only the shape of the tag is checked; whether the name is known is left to the caller, as in
// enum_by_name and resolve_adjacent_tag.
DecodeResult<std::string> adjacent_tag_name(const json::Value& tag, bool accept_empty_object) {
  if (const std::string* s = tag.as_string()) return *s;
  if (const json::Object* o = tag.as_object()) {
    if (o->size() != 1) return refuse(invalid_value_desc("map", "map with a single key"));
    const auto& m = *o->begin();
    // {"summary": null} gives "summary" in either mode, while {"summary": {}} does so only when
    // accept_empty_object is set. Any other content is refused as not a unit.
    bool empty_object = accept_empty_object && m.value.is_object() && m.value.as_object()->empty();
    if (!m.value.is_null() && !empty_object) return refuse(invalid_type(m.value, "unit"));
    return m.key;
  }
  return refuse(invalid_type(tag, "string or map"));
}

std::string unit_variant_expected(std::string_view enum_name, std::string_view variant) {
  std::string v(variant);
  // Only a first letter in ASCII a to z is raised, whatever the locale; the rest stays, so
  // "read_all" becomes "Read_all".
  if (!v.empty() && v[0] >= 'a' && v[0] <= 'z') v[0] = static_cast<char>(v[0] - 'a' + 'A');
  return "unit variant " + std::string(enum_name) + "::" + v;
}

namespace detail {

// The positional form takes a string or a number, the object form a string or a single-key object.
// Unless any_variant is set, the returned index is within frame.variants.
DecodeResult<std::pair<size_t, std::string>> resolve_adjacent_tag(const json::Value& tag, const AdjacentFrame& frame,
                                                                  bool positional) {
  if (positional && !tag.is_string()) {
    if (frame.any_variant) {
      // No list exists to check against, so the number is passed on unchecked with an empty name,
      // and on_variant must judge it.
      if (auto u = tag.as_u64()) return std::pair<size_t, std::string>{static_cast<size_t>(*u), std::string()};
      return refuse(invalid_type(tag, "variant identifier"));
    }
    auto i = decode_variant_identifier(tag, frame.variants);
    if (!i) return refuse(std::move(i).error());
    return std::pair<size_t, std::string>{*i, std::string(frame.variants[*i])};
  }
  // The dereference relies on the branch above, which has returned for every positional tag that
  // is not a string.
  auto name = positional ? DecodeResult<std::string>(*tag.as_string())
                         : adjacent_tag_name(tag, frame.unit_tag_accepts_empty_object);
  if (!name) return refuse(std::move(name).error());
  if (frame.any_variant) return std::pair<size_t, std::string>{SIZE_MAX, std::move(*name)};
  for (size_t i = 0; i < frame.variants.size(); ++i)
    if (frame.variants[i] == *name) return std::pair<size_t, std::string>{i, std::move(*name)};
  return refuse(unknown_variant(*name, frame.variants));
}

}  // namespace detail

}  // namespace data::decode

#include "decode/stream.h"

namespace data::decode {

// Reads the name straight from the text; unlike decode_variant_identifier it does not accept a
// position number.
DecodeResult<size_t> read_variant_name(json::Reader& reader, std::span<const std::string_view> variants) {
  auto peeked = reader.peek_non_ws();
  if (!peeked) return refuse(reader.peek_error(json::msg::kEofWhileParsingValue));
  if (*peeked != '"') return refuse(reader.peek_invalid_type("variant identifier"));
  // The opening quote was only peeked at, so it is consumed here before the string's body is read.
  reader.eat();
  std::string name;
  if (auto r = reader.parse_string_body(name); !r) return refuse(std::move(r).error());
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == name) return i;
  // The message is passed through the reader because an Error from unknown_variant carries no
  // position.
  return refuse(reader.error(unknown_variant(name, variants).message));
}

}  // namespace data::decode
