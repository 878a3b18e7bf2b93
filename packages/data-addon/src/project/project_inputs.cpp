// The field rules of the project inputs that the shared record decoder has no type for
// (UUIDs, enumerations named by a string or a one-key object, kept JSON objects), and the
// registration that hands routing the operation's name whatever form named it.
#include "project/project_inputs.h"

#include <any>
#include <array>

namespace data::project {
namespace {

// Gives 0 to 15, or -1 for any other character: 'b' is 1 + 10 = 11. Callers test for a negative
// value before they use it as an index.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The standard textual forms: hyphenated (36 characters), simple (32 hex digits), braced
// hyphenated, and the URN form "urn:uuid:" + hyphenated. Any letter case.
std::expected<std::string, std::string> parse_uuid(std::string_view text) {
  std::string_view body = text;
  // The lengths are 9 + 36 = 45 for the URN form and 36 + 2 = 38 for the braced one. Braces around
  // 32 plain digits make 34, which is not unwrapped and fails as an invalid length.
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") body.remove_prefix(9);
  else if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  // Both accepted layouts fill this one array of digit values, so the output below does not depend
  // on how the id was written.
  std::array<int, 32> digits{};
  if (body.size() == 32) {
    for (size_t i = 0; i < 32; ++i) {
      digits[i] = hex_digit(body[i]);
      // Positions in the messages start at 1 and count within body, after a prefix or brace has
      // been removed.
      if (digits[i] < 0)
        return std::unexpected("invalid character: expected [0-9a-fA-F], found `" + std::string(1, body[i]) +
                               "` at " + std::to_string(i + 1));
    }
  } else if (body.size() == 36) {
    // Counts digits apart from text positions. Four of the 36 places are hyphens, so a pass
    // without error fills exactly 32 entries.
    size_t d = 0;
    for (size_t i = 0; i < 36; ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place) {
        if (body[i] != '-')
          return std::unexpected("invalid group: expected `-` at " + std::to_string(i + 1) + ", found `" +
                                 std::string(1, body[i]) + "`");
        continue;
      }
      int v = hex_digit(body[i]);
      if (v < 0)
        return std::unexpected("invalid character: expected [0-9a-fA-F-], found `" + std::string(1, body[i]) +
                               "` at " + std::to_string(i + 1));
      digits[d++] = v;
    }
  } else {
    // Only text that was not unwrapped gets here, since unwrapping leaves 36 characters. The
    // length is in bytes, so a non-ASCII character counts more than once.
    return std::unexpected("invalid length: expected 32 hexadecimal digits or 36 characters with hyphens, found " +
                           std::to_string(text.size()));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  // These places count digits, while those in the check above count characters: each hyphen
  // already passed shifts the next by one, so 8, 12, 16, 20 here match 8, 13, 18, 23 there. The
  // result is lower case in groups of 8-4-4-4-12.
  for (size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += kHex[digits[i]];
  }
  return out;
}

// An enumeration named by a string or a one-key object {name: null} / {name: {}}.
template <class E>
decode::Status enum_by_tag(const json::Value& value, std::span<const std::string_view> names, E& out) {
  auto name = decode::adjacent_tag_name(value, true);
  if (!name) return std::unexpected(std::move(name).error());
  auto index = decode::variant_index(*name, names);
  if (!index) return std::unexpected(std::move(index).error());
  // The position in names becomes the enum value, so enumerators must start at zero and follow the
  // order of the table.
  out = static_cast<E>(*index);
  return {};
}

}  // namespace

// On success out holds the canonical form, which lets ids be compared as plain strings; on failure
// it is left as it was.
decode::Status decode_uuid(const json::Value& value, std::string& out) {
  const std::string* text = value.as_string();
  if (!text) return decode::refuse(decode::invalid_type(value, "a formatted UUID string"));
  auto parsed = parse_uuid(*text);
  if (!parsed) return decode::refuse(decode::custom("UUID parsing failed: " + parsed.error()));
  out = std::move(*parsed);
  return {};
}

// Null clears the value, while an empty string is refused like any other text that is no UUID.
// Decoding into a local first keeps out unchanged on failure.
decode::Status decode_optional_uuid(const json::Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::string id;
  if (auto r = decode_uuid(value, id); !r) return r;
  out = std::move(id);
  return {};
}

// Null and {} stay distinct: the first clears the value, the second is kept as an empty object.
decode::Status decode_optional_object(const json::Value& value, std::optional<json::Value>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_object()) return decode::refuse(decode::invalid_type(value, "a map"));
  out = decode::collapse_repeated(value);
  return {};
}

decode::Status decode_offset_unit(const json::Value& value, OffsetUnit& out) {
  return enum_by_tag(value, kOffsetUnits, out);
}

decode::Status decode_evidence_vector_mode(const json::Value& value, EvidenceVectorMode& out) {
  return enum_by_tag(value, kEvidenceVectorModes, out);
}

decode::Status decode_knowledge_state(const json::Value& value, KnowledgeState& out) {
  return enum_by_tag(value, kKnowledgeStates, out);
}

// Names the same eight operations that dispatch_project refuses as composite. The default answers
// false, so an operation added only there would be reported here as not composite.
bool is_composite(Op op) noexcept {
  switch (op) {
    case Op::ChapterEvidence:
    case Op::ChapterSyncPlan:
    case Op::ChapterSyncCommit:
    case Op::ChapterSyncAll:
    case Op::ChapterIndexCoverage:
    case Op::EvidenceRetrieve:
    case Op::EvidenceVectorPlan:
    case Op::EvidenceVectorCommit:
      return true;
    default:
      return false;
  }
}

decode::DecodeResult<Action> deserialize_project_action(const json::Value& action) {
  return decode::from_value<Action>(action);
}

// Called by install_family before it fills in the family's descriptor.
void register_decoder() {
  request::register_action_decoder(request::Family::Project, &request::decode_named_action_as<Action>, kOperations);
}

}  // namespace data::project
