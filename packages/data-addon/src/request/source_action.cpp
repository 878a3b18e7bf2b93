// Decoding of the source Action. The first level and every second-level frame go through
// the shared adjacently-tagged framing of the record decoder, so the refusal texts are the
// ones every other family produces; the second-level names and the operations that may
// omit "input" come from request/source_nested_operations.h, whose lists the owners read too.
#include "request/source_action.h"
#include "request/source_nested_operations.h"

#include "decode/alternatives.h"
#include "decode/encode.h"
#include "formats/format_actions.h"

#include <atomic>


namespace data::source {
namespace {

using SV = std::string_view;
using namespace names;

// Being a function-local static, the table exists from its first use, so a registration made
// during static initialization finds it ready. Slots start null, which callers read as nothing
// registered.
std::array<std::atomic<NestedInputDecoder>, kOperationCount>& nested_registry() {
  static std::array<std::atomic<NestedInputDecoder>, kOperationCount> decoders{};
  return decoders;
}

// Holds plain pointers and never frees them. A codec has to outlive its slot and also every
// RecordInput decoded with it, because generic_form encodes through the pointer kept in the
// record.
std::array<std::atomic<const RecordCodec*>, kOperationCount>& record_registry() {
  static std::array<std::atomic<const RecordCodec*>, kOperationCount> codecs{};
  return codecs;
}

}  // namespace

namespace {

// The rows by operation; an operation without a row has no names.
constexpr std::array<NestedFrame, kOperationCount> kFramesByOperation = [] {
  std::array<NestedFrame, kOperationCount> table{};
  // Rows without a frame would otherwise all carry the zero value of Operation; this gives each
  // row the operation of its own index.
  for (size_t i = 0; i < kOperationCount; ++i) table[i].operation = static_cast<Operation>(i);
  for (const NestedFrame& frame : kNestedFrames) table[static_cast<size_t>(frame.operation)] = frame;
  return table;
}();

// Without this check a second row for an operation would silently overwrite the first when
// kFramesByOperation is filled.
constexpr bool each_operation_framed_once() {
  for (size_t i = 0; i < std::size(kNestedFrames); ++i)
    for (size_t k = i + 1; k < std::size(kNestedFrames); ++k)
      if (kNestedFrames[i].operation == kNestedFrames[k].operation) return false;
  return true;
}
static_assert(each_operation_framed_once(), "one second-level frame per operation");

}  // namespace

NestedFrame nested_frame(Operation op) { return kFramesByOperation[static_cast<size_t>(op)]; }

// The release store pairs with the acquire load below, so a thread that sees the decoder also sees
// what was written before it was registered. A later registration replaces the earlier one.
void register_nested_input_decoder(Operation op, NestedInputDecoder decoder) {
  nested_registry()[static_cast<size_t>(op)].store(decoder, std::memory_order_release);
}

NestedInputDecoder registered_nested_input_decoder(Operation op) {
  return nested_registry()[static_cast<size_t>(op)].load(std::memory_order_acquire);
}

void register_record_codec(Operation op, const RecordCodec* codec) {
  record_registry()[static_cast<size_t>(op)].store(codec, std::memory_order_release);
}

const RecordCodec* registered_record_codec(Operation op) {
  return record_registry()[static_cast<size_t>(op)].load(std::memory_order_acquire);
}

// Expects an operation that has second-level names; deserialize_source_action_input refuses the
// others before calling this. The result keeps the input twice when a decoder is registered: typed
// in `decoded` and as JSON in `input`.
decode::DecodeResult<NestedAction> deserialize_nested_action(Operation op, const json::Value& value) {
  NestedFrame names = nested_frame(op);
  decode::AdjacentFrame frame{.enum_name = "Action",
                              .variants = names.operations,
                              .unit_tag_accepts_empty_object = names.name_from_empty_object};
  NestedAction out;
  auto st = decode::decode_adjacent(value, frame, [&](size_t index, std::string_view name, const json::Value* input) {
    // A null pointer means the input is absent, which differs from a JSON null. Absence passes
    // only for the names listed in input_optional.
    if (input == nullptr) {
      bool optional = false;
      for (SV o : names.input_optional) optional = optional || o == name;
      if (!optional) return decode::Status(decode::refuse(decode::missing_input()));
    }
    out.index = index;
    // Read from the table by index, because an operation given by its position number can arrive
    // without a name.
    out.name = names.operations[index];
    out.has_input = input != nullptr;
    // The decoder sees the input before repeated keys are collapsed, so it can still notice them.
    // With no decoder registered, `decoded` stays empty and the input is kept only as JSON.
    if (NestedInputDecoder decoder = registered_nested_input_decoder(op)) {
      auto decoded = decoder(index, input);
      if (!decoded) return decode::Status(std::unexpected(std::move(decoded).error()));
      out.decoded = std::move(*decoded);
    }
    if (input != nullptr) out.input = decode::collapse_repeated(*input);
    return decode::Status{};
  });
  if (!st) return std::unexpected(std::move(st).error());
  return out;
}

decode::DecodeResult<NestedAction> deserialize_audio_action(const json::Value& value) {
  return deserialize_nested_action(Operation::Audio, value);
}

// `out` is assigned only on success; a refusal leaves it as it was.
decode::Status decode_scanner_action(const json::Value& value, NestedAction& out) {
  auto action = deserialize_nested_action(Operation::Scanner, value);
  if (!action) return std::unexpected(std::move(action).error());
  out = std::move(*action);
  return {};
}

// The non-const overload only looks the action up and changes nothing, so the cast merely shares
// that lookup.
const NestedAction* SourceAction::nested() const noexcept { return const_cast<SourceAction*>(this)->nested(); }

// A nested action is held either directly or inside the scanner's request; a record input has none
// and gives nullptr. The pointer refers into `input` and ends when that is replaced.
NestedAction* SourceAction::nested() noexcept {
  if (auto* n = std::get_if<NestedAction>(&input)) return n;
  if (auto* s = std::get_if<ScannerRequest>(&input)) return &s->action;
  return nullptr;
}

std::string_view SourceAction::nested_name() const noexcept {
  const NestedAction* n = nested();
  return n ? n->name : std::string_view();
}

decode::DecodeResult<SourceAction> deserialize_source_action_input(size_t index, const json::Value& input) {
  // The index selects a slot in tables of kOperationCount entries below, so the range is checked
  // before the cast.
  if (index >= kOperationCount)
    return decode::refuse(decode::invalid_value_desc("integer `" + std::to_string(index) + "`",
                                                     "variant index 0 <= i < " + std::to_string(kOperationCount)));
  auto op = static_cast<Operation>(index);
  // The order decides the form: the scanner's request first, then a registered record codec, and
  // only then the second-level names. An operation with both a codec and names is therefore read
  // as a record.
  decode::DecodeResult<SourceInput> decoded = [&]() -> decode::DecodeResult<SourceInput> {
    if (op == Operation::Scanner) {
      auto request = decode::from_value<ScannerRequest>(input);
      if (!request) return std::unexpected(std::move(request).error());
      return SourceInput(std::in_place_type<ScannerRequest>, std::move(*request));
    }
    if (const RecordCodec* codec = registered_record_codec(op)) {
      auto record = codec->decode(input);
      if (!record) return std::unexpected(std::move(record).error());
      // The codec travels with the record, so it is encoded by the codec that decoded it even if
      // the slot is replaced later.
      return SourceInput(RecordInput{std::move(*record), codec});
    }
    if (nested_frame(op).operations.empty())
      return decode::refuse(decode::custom("the operation " + std::string(operation_name(op)) +
                                           " is not available in this build"));
    // A null scene input becomes the internal read action without passing the framing or a nested
    // decoder. json_form turns it back into null, so the form survives a round trip.
    if (op == Operation::Scene && input.is_null()) {
      NestedAction read;
      read.index = NestedAction::kInternal;
      read.name = kSceneRead;
      return SourceInput(std::in_place_type<NestedAction>, std::move(read));
    }
    auto nested = deserialize_nested_action(op, input);
    if (!nested) return std::unexpected(std::move(nested).error());
    return SourceInput(std::in_place_type<NestedAction>, std::move(*nested));
  }();
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return SourceAction{op, std::move(*decoded)};
}

decode::DecodeResult<SourceAction> deserialize_source_action(const json::Value& action) {
  decode::AdjacentFrame frame{.enum_name = "Action",
                              .variants = kOperationNames,
                              .unit_tag_accepts_empty_object = true};
  // The callback can return only a status, so the action leaves through this variable. The
  // dereference at the end relies on a successful decode_adjacent having run the callback.
  std::optional<SourceAction> out;
  auto st = decode::decode_adjacent(action, frame, [&](size_t index, std::string_view, const json::Value* input) {
    // Every first-level operation needs its input; a scene read must therefore spell out "input":
    // null.
    if (input == nullptr) return decode::Status(decode::refuse(decode::missing_input()));
    auto decoded = deserialize_source_action_input(index, *input);
    if (!decoded) return decode::Status(std::unexpected(std::move(decoded).error()));
    out = std::move(*decoded);
    return decode::Status{};
  });
  if (!st) return std::unexpected(std::move(st).error());
  return std::move(*out);
}

decode::DecodeResult<SourceAction> make_nested_action(Operation op, std::string_view name,
                                                      std::optional<json::Value> input) {
  // Set from the constants rather than from `name`, so the view does not depend on the caller's
  // buffer. These three names are built directly, with kInternal as index and the input stored
  // undecoded.
  std::string_view internal;
  if (op == Operation::FileMutation && name == kInspectManuscripts) internal = kInspectManuscripts;
  if (op == Operation::Audio && name == kInspectAudioManifest) internal = kInspectAudioManifest;
  if (op == Operation::Audio && name == kInspectAudioRegistry) internal = kInspectAudioRegistry;
  if (!internal.empty()) {
    NestedAction nested;
    nested.index = NestedAction::kInternal;
    nested.name = internal;
    nested.has_input = input.has_value();
    if (input) nested.input = std::move(*input);
    return SourceAction{op, SourceInput(std::in_place_type<NestedAction>, std::move(nested))};
  }
  // The scanner is refused because its action sits inside a larger request, which a bare name and
  // input cannot supply.
  if (nested_frame(op).operations.empty() || op == Operation::Scanner)
    return decode::refuse(decode::custom("the operation " + std::string(operation_name(op)) +
                                         " has no second-level action"));
  // Other names are put into the framing form and decoded like a request, so the same name, input
  // and decoder checks apply.
  json::Object frame;
  frame.insert("operation", json::Value(name));
  if (input) frame.insert("input", std::move(*input));
  return deserialize_source_action_input(static_cast<size_t>(op), json::Value(std::move(frame)));
}

json::Value NestedAction::json_form() const {
  if (index == kInternal && name == kSceneRead) return json::Value();
  json::Object o;
  o.insert("operation", json::Value(name));
  // An absent input leaves the key out, while a JSON null input is written as "input": null.
  if (has_input) o.insert("input", input);
  return json::Value(std::move(o));
}

json::Value generic_form(const SourceAction& action) {
  json::Object out;
  out.insert("operation", json::Value(action.name()));
  // A record is written by its codec, the scanner's Request in its declared shape.
  json::Value input = std::visit(
      [](const auto& in) -> json::Value {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, NestedAction>) {
          return in.json_form();
        } else if constexpr (std::is_same_v<T, RecordInput>) {
          return in.codec != nullptr ? in.codec->encode(in.value) : json::Value();
        } else {
          return decode::encode_record(in);
        }
      },
      action.input);
  out.insert("input", std::move(input));
  return json::Value(std::move(out));
}

// Returns a DecodedAction so that decode_family_action takes both forms as they stand instead of
// deriving the routing view from the raw action.
decode::DecodeResult<std::any> decode_source_family_action(const json::Value& action) {
  auto decoded = deserialize_source_action(action);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  request::DecodedAction out;
  // Has to come before the next line, which moves the action away.
  out.generic = generic_form(*decoded);
  out.decoded = std::move(*decoded);
  return std::any(std::move(out));
}

decode::DecodeResult<std::any> decode_format_input(size_t index, const json::Value* input) {
  return decode::as_any(web_source::decode_format_action(index, input));
}

// Uses the typed value when a nested decoder left one, else decodes the kept JSON now. The null
// pointer passes on that the input was absent.
Result<web_source::FormatAction> format_action_of(const NestedAction& nested) {
  if (const auto* typed = std::any_cast<web_source::FormatAction>(&nested.decoded)) return *typed;
  auto decoded = web_source::decode_format_action(nested.index, nested.has_input ? &nested.input : nullptr);
  if (!decoded) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return std::move(*decoded);
}

// Has to run before requests are read. Until then a source action gets only the framing check,
// which accepts any operation name, and source_action_of returns nullptr.
void install_source_decoder() {
  request::register_action_decoder(request::Family::Source, &decode_source_family_action);
}

// The pointer refers into `action` and is valid only while its decoded value stays in place.
const SourceAction* source_action_of(const request::FamilyAction& action) { return action.get<SourceAction>(); }

}  // namespace data::source
