// The way back from a decoded record to JSON, over the same json_record() shapes the decoder
// reads: the fields in their declared order, every one written (an absent optional as
// null), integers with their own signedness, nested records and lists of them alike. A
// member type that keeps its own JSON form (a value held as sent, a second-level action)
// gives it through `json_form()`.
#pragma once

#include <concepts>
#include <string>
#include <tuple>
#include <type_traits>

#include "decode/decode.h"
#include "json/value.h"

namespace data::decode {

template <class T>
concept HasJsonForm = requires(const T& value) {
  { value.json_form() } -> std::convertible_to<json::Value>;
};

template <class R>
json::Value encode_record(const R& record);

template <class T>
json::Value encode_value(const T& value) {
  if constexpr (HasJsonForm<T>) {
    return value.json_form();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return json::Value(value);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return value;
  } else if constexpr (kIsOptional<T>) {
    return value ? encode_value(*value) : json::Value();
  } else if constexpr (kIsVector<T>) {
    json::Array out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(encode_value(element));
    return json::Value(std::move(out));
  } else {
    return encode_record(value);
  }
}

template <class R>
json::Value encode_record(const R& record) {
  json::Object out;
  std::apply([&](const auto&... f) { (out.insert(std::string(f.name), encode_value(record.*(f.member))), ...); },
             R::json_record().fields);
  return json::Value(std::move(out));
}

}  // namespace data::decode
