// YAML front matter and YAML manifests as typed values (the YAML 1.1 type repository, with
// booleans restricted to true/false), and their conversion to JSON. libyaml only scans;
// tags, scalar resolution, merges, the alias budget and the depth limit are ours, so an
// alias bomb or a deeply nested text is refused before it costs more than its own size.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::yaml {

inline constexpr std::string_view kFrontMatterInvalid = "document_frontmatter_invalid";

// Deepest accepted node: the top value has depth 0.
inline constexpr unsigned kMaxDepth = 256;
// Nodes that may be created (aliases expanded) beyond one per event of the text.
inline constexpr uint64_t kBaseBudget = 100'000;
// Bytes of text that alias expansion may copy: a fixed allowance plus a multiple of the
// input's size, so that memory stays proportional to the input.
inline constexpr uint64_t kAliasBaseBytes = 16u << 20;
inline constexpr uint64_t kAliasBytesPerInputByte = 16;

class YamlValue;
struct MappingEntry;
using Sequence = std::vector<YamlValue>;
using Mapping = std::vector<MappingEntry>;  // unique keys, order of first appearance

struct Timestamp {
  int64_t ms = 0;  // milliseconds since 1970-01-01T00:00:00Z
  bool operator==(const Timestamp&) const = default;
};
struct Binary {
  std::vector<uint8_t> bytes;
  bool operator==(const Binary&) const = default;
};
// Stands for the plain key "<<" until its mapping is built.
struct MergeMarker {
  bool operator==(const MergeMarker&) const = default;
};

enum class Kind { Null, Boolean, Number, Text, Timestamp, Binary, Sequence, Mapping, Merge };

class YamlValue {
 public:
  YamlValue() noexcept;
  static YamlValue null();
  static YamlValue boolean(bool b);
  static YamlValue number(double d);
  static YamlValue text(std::string s);
  static YamlValue timestamp(int64_t ms);
  static YamlValue binary(std::vector<uint8_t> b);
  static YamlValue sequence(Sequence items);
  static YamlValue mapping(Mapping entries);
  static YamlValue merge();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
  const double* as_number() const noexcept { return std::get_if<double>(&v_); }
  const std::string* as_text() const noexcept { return std::get_if<std::string>(&v_); }
  const Timestamp* as_timestamp() const noexcept { return std::get_if<Timestamp>(&v_); }
  const Binary* as_binary() const noexcept { return std::get_if<Binary>(&v_); }
  const Sequence* as_sequence() const noexcept { return std::get_if<Sequence>(&v_); }
  Sequence* as_sequence() noexcept { return std::get_if<Sequence>(&v_); }
  const Mapping* as_mapping() const noexcept { return std::get_if<Mapping>(&v_); }
  Mapping* as_mapping() noexcept { return std::get_if<Mapping>(&v_); }

  // The value of the entry named key; nullptr when missing or this is no mapping.
  const YamlValue* get(std::string_view key) const noexcept;

  // Structural equality: numbers by numeric value (NaN equals nothing, the two zeros are
  // equal), mappings entry by entry in order.
  bool operator==(const YamlValue& other) const;

 private:
  using Rep = std::variant<std::monostate, bool, double, std::string, Timestamp, Binary, Sequence,
                           Mapping, MergeMarker>;
  explicit YamlValue(Rep r);
  Rep v_;
};

struct MappingEntry {
  std::string key;
  YamlValue value;
  bool operator==(const MappingEntry&) const = default;
};

inline YamlValue::YamlValue() noexcept : v_(std::monostate{}) {}
inline YamlValue::YamlValue(Rep r) : v_(std::move(r)) {}
inline YamlValue YamlValue::null() { return YamlValue(); }
inline YamlValue YamlValue::boolean(bool b) { return YamlValue(Rep(std::in_place_type<bool>, b)); }
inline YamlValue YamlValue::number(double d) { return YamlValue(Rep(std::in_place_type<double>, d)); }
inline YamlValue YamlValue::text(std::string s) { return YamlValue(Rep(std::in_place_type<std::string>, std::move(s))); }
inline YamlValue YamlValue::timestamp(int64_t ms) { return YamlValue(Rep(std::in_place_type<Timestamp>, Timestamp{ms})); }
inline YamlValue YamlValue::binary(std::vector<uint8_t> b) { return YamlValue(Rep(std::in_place_type<Binary>, Binary{std::move(b)})); }
inline YamlValue YamlValue::sequence(Sequence items) { return YamlValue(Rep(std::in_place_type<Sequence>, std::move(items))); }
inline YamlValue YamlValue::mapping(Mapping entries) { return YamlValue(Rep(std::in_place_type<Mapping>, std::move(entries))); }
inline YamlValue YamlValue::merge() { return YamlValue(Rep(std::in_place_type<MergeMarker>, MergeMarker{})); }

// Reads one YAML document. An empty text, a text of comments only and a null document
// give an empty mapping; any other value is returned as it is (callers that need a
// mapping check the kind). Every failure is "document_frontmatter_invalid"; only syntax
// errors of the scanner carry a message.
Result<YamlValue> parse_front_matter_yaml(std::string_view text);

// JSON form: timestamps as RFC 3339 text with milliseconds, binary as
// {"type": "Buffer", "data": [...]}, integral numbers up to 2^53-1 as integers, NaN and
// infinities as null.
json::Value to_json_value(const YamlValue& value);

// The one number-to-text rule (the shortest text that reads back as the same double,
// plain notation for 1e-6 <= |x| < 1e21, exponent form otherwise).
std::string format_float(double x);

json::Value bytes_to_json_array(std::span<const uint8_t> bytes);

// The text a value stands for when it is used as a mapping key.
std::string key_text(const YamlValue& value);

// Date-time text of a timestamp, e.g. 2001-12-15T02:59:43.100Z.
std::string timestamp_text(int64_t ms);

// The text as a single-quoted scalar: quotes around it, single quotes inside doubled.
std::string single_quoted(std::string_view s);

// How a string is written after "key: " so that it reads back as the same text: the
// string itself when it does, else `single_quoted`.
std::string string_scalar_text(std::string_view s);

}  // namespace data::yaml
