// Request decoding. The envelope (Request, the tag of the scope and of the command) is read
// straight from the text so that each refusal points where it was detected; variant fields
// and family actions are decoded from buffered values by the shared record decoder.
#include "request/request.h"

#include "request/family_operations.h"
#include "request/text_hashes.h"

#include <atomic>

#include "decode/stream.h"

namespace data::request {

namespace {

constexpr std::string_view kRequestFields[] = {"scope", "command"};
// From this length on a copy of a text costs more than the shared holder it takes.
constexpr size_t kSharedRequestTextBytes = 1024;

std::array<std::atomic<ActionDecoder>, kFamilyCount>& registry() {
  static std::array<std::atomic<ActionDecoder>, kFamilyCount> decoders{};
  return decoders;
}

std::array<std::span<const std::string_view>, kFamilyCount>& operation_names() {
  static std::array<std::span<const std::string_view>, kFamilyCount> names{};
  return names;
}

decode::Status only_key(std::string_view key, std::string_view name) {
  if (key == name) return {};
  std::string_view names[] = {name};
  return decode::refuse(decode::unknown_field(key, names));
}

template <size_t I>
decode::DecodeResult<DataScope> scope_variant(const json::Value& rest) {
  DataScope out;
  if (auto r = decode::build_internal_variant(I, rest, out); !r) return std::unexpected(std::move(r).error());
  return out;
}

}  // namespace

std::string_view family_name(Family family) { return Command::kOperations[3 + static_cast<size_t>(family)]; }

void register_action_decoder(Family family, ActionDecoder decoder) {
  registry()[static_cast<size_t>(family)].store(decoder, std::memory_order_release);
}

void register_action_decoder(Family family, ActionDecoder decoder, std::span<const std::string_view> names) {
  // Written before the decoder is published; read only after the decoder was seen.
  operation_names()[static_cast<size_t>(family)] = names;
  register_action_decoder(family, decoder);
}

ActionDecoder registered_action_decoder(Family family) {
  return registry()[static_cast<size_t>(family)].load(std::memory_order_acquire);
}

// The names an action of the family may carry when no decoder of its own is registered;
// empty when any name passes to the family's handler.
static std::span<const std::string_view> unbuilt_family_operations(Family family) {
  switch (family) {
    case Family::Project: return kProjectOperations;
    case Family::Session: return kSessionOperations;
    case Family::Vector: return kVectorOperations;
    default: return {};
  }
}

// The framing form of an action; with `names`, only those operations (or their positions).
static decode::DecodeResult<json::Value> decode_action_framing(const json::Value& action,
                                                               std::span<const std::string_view> names) {
  decode::AdjacentFrame frame{.enum_name = "Action", .variants = names, .any_variant = names.empty()};
  json::Object out;
  auto st = decode::decode_adjacent(action, frame, [&](size_t index, std::string_view name, const json::Value* input) {
    out.insert("operation", name.empty() && index != SIZE_MAX ? json::Value(static_cast<uint64_t>(index))
                                                              : json::Value(name));
    out.insert("input", input ? decode::collapse_repeated(*input) : json::Value());
    return decode::Status{};
  });
  if (!st) return std::unexpected(std::move(st).error());
  return json::Value(std::move(out));
}

decode::DecodeResult<json::Value> decode_generic_action(const json::Value& action) {
  return decode_action_framing(action, {});
}

decode::Status decode_family_action(Family family, const json::Value& action, FamilyAction& out) {
  if (ActionDecoder decoder = registered_action_decoder(family)) {
    auto decoded = decoder(action);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    if (auto* both = std::any_cast<DecodedAction>(&*decoded)) {
      out.decoded = std::move(both->decoded);
      out.generic = std::move(both->generic);
      return {};
    }
    out.decoded = std::move(*decoded);
    // Routing and lock plans read the framing form, so it is kept beside the decoded action,
    // with the operation's name even when the positional form gave its number.
    auto generic = decode_generic_action(action);
    if (!generic) return std::unexpected(std::move(generic).error());
    out.generic = std::move(*generic);
    const json::Value* operation = out.generic.get("operation");
    std::span<const std::string_view> names = operation_names()[static_cast<size_t>(family)];
    if (operation != nullptr && operation->as_u64() && *operation->as_u64() < names.size()) {
      (*out.generic.as_object())["operation"] = json::Value(names[*operation->as_u64()]);
    }
    return {};
  }
  std::span<const std::string_view> names = unbuilt_family_operations(family);
  auto generic = decode_action_framing(action, names);
  if (!generic) return std::unexpected(std::move(generic).error());
  out.decoded.reset();
  out.generic = std::move(*generic);
  const json::Value* operation = out.generic.get("operation");
  if (operation != nullptr && operation->as_u64() && *operation->as_u64() < names.size()) {
    (*out.generic.as_object())["operation"] = json::Value(names[*operation->as_u64()]);
  }
  return {};
}

std::optional<Family> Command::family() const noexcept {
  size_t i = value.index();
  if (i < 3) return std::nullopt;
  return static_cast<Family>(i - 3);
}

const FamilyAction* Command::action() const noexcept { return const_cast<Command*>(this)->action(); }

FamilyAction* Command::action() noexcept {
  return std::visit(
      [](auto& v) -> FamilyAction* {
        if constexpr (requires { v.action; })
          return &v.action;
        else
          return nullptr;
      },
      value);
}

decode::DecodeResult<std::optional<DataScope>> deserialize_data_scope(json::Reader& reader) {
  auto peeked = reader.peek_non_ws();
  if (peeked == 'n') {
    auto v = reader.parse_value();  // "null", or the reader's error for a broken literal
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<DataScope>();
  }
  auto scope = decode::read_internal_union(reader, DataScope::json_union());
  if (!scope) return std::unexpected(std::move(scope).error());
  return std::optional<DataScope>(std::move(*scope));
}

decode::DecodeResult<Command> deserialize_command(json::Reader& reader) {
  return decode::read_internal_union(reader, Command::json_union());
}

decode::DecodeResult<Request> read_request(std::string_view text) {
  // The long texts some decoder will hash are hashed while the rest of the request is read.
  TextHashes hashes;
  TextHashesScope hashes_scope(&hashes);
  // A family's decoder keeps the input it decoded beside the decoded action and its routing
  // view: a long text among them is held once, shared by those copies, instead of copied.
  json::Reader reader(text, json::ReadOptions{json::DuplicateKeys::KeepAll, &hashes, kSharedRequestTextBytes});
  auto peeked = reader.peek_non_ws();
  if (!peeked) return decode::refuse(reader.peek_error(json::msg::kEofWhileParsingValue));
  Request out;
  // Field 0 is the scope, field 1 the command, in both the object and the positional form.
  auto read_field = [&](size_t index) -> decode::Status {
    if (index == 0) {
      auto scope = deserialize_data_scope(reader);
      if (!scope) return std::unexpected(std::move(scope).error());
      out.scope = std::move(*scope);
    } else {
      auto command = deserialize_command(reader);
      if (!command) return std::unexpected(std::move(command).error());
      out.command = std::move(*command);
    }
    return {};
  };
  if (*peeked == '{') {
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r).error());
    bool seen[2] = {false, false};
    bool first = true;
    std::string key;
    for (;;) {
      auto more = reader.next_key(first, key);
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      size_t idx = key == "scope" ? 0 : key == "command" ? 1 : 2;
      if (idx == 2) return decode::refuse(reader.error(decode::unknown_field(key, kRequestFields).message));
      if (seen[idx]) return decode::refuse(reader.error(decode::duplicate_field(kRequestFields[idx]).message));
      seen[idx] = true;
      if (auto r = reader.parse_colon(); !r) return std::unexpected(std::move(r).error());
      if (auto r = read_field(idx); !r) return std::unexpected(std::move(r).error());
    }
    reader.leave();
    if (auto r = reader.end_object(); !r) return std::unexpected(std::move(r).error());
    if (!seen[1]) return decode::refuse(reader.error(decode::missing_field("command").message));
  } else if (*peeked == '[') {
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r).error());
    bool first = true;
    size_t count = 0;
    for (; count < 2; ++count) {
      auto more = reader.next_element(first);
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      if (auto r = read_field(count); !r) return std::unexpected(std::move(r).error());
    }
    reader.leave();
    // A third element is refused here as trailing characters.
    if (auto r = reader.end_array(); !r) return std::unexpected(std::move(r).error());
    if (count < 2)
      return decode::refuse(reader.error(decode::invalid_length(count, "struct Request with 2 elements").message));
  } else {
    return decode::refuse(reader.peek_invalid_type("struct Request"));
  }
  if (auto r = reader.end(); !r) return std::unexpected(std::move(r).error());
  return out;
}

Result<Request> decode_request(std::string_view text) {
  auto request = read_request(text);
  if (!request) return fail(DataError::from_json_error(error_codes::kInvalidRequest, request.error()));
  return std::move(*request);
}

decode::DecodeResult<size_t> deserialize_data_scope_kind(const json::Value& kind) {
  return decode::decode_variant_identifier(kind, DataScope::kKinds);
}

decode::DecodeResult<DataScope> deserialize_project_scope(const json::Value& rest) { return scope_variant<0>(rest); }
decode::DecodeResult<DataScope> deserialize_application_scope(const json::Value& rest) {
  return scope_variant<1>(rest);
}
decode::DecodeResult<DataScope> deserialize_models_scope(const json::Value& rest) { return scope_variant<2>(rest); }
decode::DecodeResult<DataScope> deserialize_diagnostics_scope(const json::Value& rest) {
  return scope_variant<3>(rest);
}
decode::DecodeResult<DataScope> deserialize_vectors_scope(const json::Value& rest) { return scope_variant<4>(rest); }

decode::Status visit_action_field(std::string_view key) { return only_key(key, "action"); }
decode::Status visit_locale_field(std::string_view key) { return only_key(key, "locale"); }
decode::Status visit_source_work_id_field(std::string_view key) { return only_key(key, "sourceWorkId"); }
decode::Status visit_items_field(std::string_view key) { return only_key(key, "items"); }

}  // namespace data::request
