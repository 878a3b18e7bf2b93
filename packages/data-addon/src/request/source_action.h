// The source Action: the 48 operations with their inputs, decoded from the buffered value
// of the command's "action". 38 operations carry a second-level action of the module that
// serves them ({"operation", "input"} again); this module reads that frame and hands the
// second-level input to the decoder the owning module registered, keeping the buffered
// input until one is registered. The scanner's input is its Request, declared here; the
// other nine carry a record that the module serving the operation declares and decodes
// through the record codec its descriptor names. Decoding is pure: nothing is read from or
// written to the project.
#pragma once

#include <any>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "decode/alternatives.h"
#include "decode/decode.h"
#include "decode/encode.h"
#include "formats/format_actions.h"
#include "request/request.h"
#include "request/source_nested_operations.h"
#include "request/source_operations.h"
#include "request/source_records.h"

namespace data::source {

// A second-level action: the owner's operation (index into its name list) and its input.
// `input` is the buffered input with repeated keys collapsed (null when the operation was
// sent without one); `decoded` holds the owner's typed input once the owner has registered
// its decoder.
struct NestedAction {
  static constexpr size_t kInternal = static_cast<size_t>(-1);
  size_t index = 0;  // kInternal for the internal forms below
  std::string_view name;
  bool has_input = false;
  json::Value input;
  std::any decoded;

  // Its framing form: {"operation": name, "input": input} (no "input" when it came without
  // one); null for the scene canvas read.
  json::Value json_form() const;
};

// The frame of a second-level operation (Operation::Scanner gives the scanner's action,
// which sits inside the scanner Request); no names for the nine record operations.
NestedFrame nested_frame(Operation op);

// Owners plug in their input decoders: (second-level index, input or nullptr when absent)
// to their typed input. Registration happens at start-up; a later one replaces the earlier.
using NestedInputDecoder = decode::DecodeResult<std::any> (*)(size_t index, const json::Value* input);
void register_nested_input_decoder(Operation op, NestedInputDecoder decoder);
NestedInputDecoder registered_nested_input_decoder(Operation op);

decode::Status decode_scanner_action(const json::Value& value, NestedAction& out);

// The scanner's input: its locale and the scanner's own second-level action.
struct ScannerRequest {
  std::string locale;
  NestedAction action;
  static constexpr auto json_record() {
    return decode::record<ScannerRequest>("Request", decode::field("locale", &ScannerRequest::locale),
                                          decode::field("action", &ScannerRequest::action).with(&decode_scanner_action));
  }
};

// The codec of an operation whose input is a record rather than a second-level action, as
// the module that declares the record describes it (its descriptor's `record`, registered
// here when the decoders are installed): the record decoded from the input, its framing form
// written back, and a sample record the start-up slot check routes. kRecordCodec<R> below
// is the codec of a record declared with json_record().
struct RecordCodec {
  decode::DecodeResult<std::any> (*decode)(const json::Value& input) = nullptr;
  json::Value (*encode)(const std::any& record) = nullptr;
  std::any (*sample)() = nullptr;
};

// A decoded record input and the codec that read it.
struct RecordInput {
  std::any value;
  const RecordCodec* codec = nullptr;
};

// Registration happens at start-up; a later one replaces the earlier. An operation with
// neither a codec nor second-level names is refused as not available in this build.
void register_record_codec(Operation op, const RecordCodec* codec);
const RecordCodec* registered_record_codec(Operation op);

using SourceInput = std::variant<NestedAction, ScannerRequest, RecordInput>;

struct SourceAction {
  Operation operation = Operation::Audio;
  SourceInput input;

  std::string_view name() const { return operation_name(operation); }
  // The second-level action (the scanner's inside its Request), nullptr for the records.
  const NestedAction* nested() const noexcept;
  NestedAction* nested() noexcept;
  // Its operation name, "" when there is none.
  std::string_view nested_name() const noexcept;
  // The typed input: the second-level action, the scanner's Request or the record `T`;
  // nullptr when the input is of another kind.
  template <class T>
  const T* input_as() const noexcept {
    if constexpr (std::is_same_v<T, NestedAction> || std::is_same_v<T, ScannerRequest>) {
      return std::get_if<T>(&input);
    } else {
      const auto* record = std::get_if<RecordInput>(&input);
      return record != nullptr ? std::any_cast<T>(&record->value) : nullptr;
    }
  }
};

// The Action map: {"operation", "input"} (either order) or [operation, input].
decode::DecodeResult<SourceAction> deserialize_source_action(const json::Value& action);
// The input of operation `index` (0-47).
decode::DecodeResult<SourceAction> deserialize_source_action_input(size_t index, const json::Value& input);
// An audio second-level action (also the "action" that audio inputs carry).
decode::DecodeResult<NestedAction> deserialize_audio_action(const json::Value& value);
// A second-level action of `op` from its buffered frame.
decode::DecodeResult<NestedAction> deserialize_nested_action(Operation op, const json::Value& value);

// The scene input null: the scene canvas read, which has no second-level name of its own.
inline constexpr std::string_view kSceneRead = "read";

// Internal second-level forms that only the project snapshot builds: they are never decoded
// from a request and always travel without the store, to the owning module's handler.
inline constexpr std::string_view kInspectManuscripts = "inspectManuscripts";  // fileMutation
inline constexpr std::string_view kInspectAudioManifest = "inspectManifest";   // audio
inline constexpr std::string_view kInspectAudioRegistry = "inspectRegistry";   // audio
// An action with a second-level operation of `op`, built in code. `name` is one of the
// owner's names (or an internal form above, for fileMutation and audio); the input is
// taken as it stands (std::nullopt: sent without input). Unknown names are refused as a
// request would be.
decode::DecodeResult<SourceAction> make_nested_action(Operation op, std::string_view name,
                                                      std::optional<json::Value> input);

// The typed input of a second-level action: the record its owner's decoder produced, or the
// record decoded from the buffered input when no decoder ran.
template <class T>
Result<T> input_of(const NestedAction& action) {
  if (const T* typed = std::any_cast<T>(&action.decoded)) return *typed;
  auto decoded = decode::from_value<T>(action.input);
  if (!decoded) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return std::move(*decoded);
}

// The owner's decoded action of a second-level request, or its input decoded again with the
// owner's `decode(index, input)` when no decoder ran; no second-level action is a bad request.
template <class Action, class Decode>
Result<Action> nested_action_of(const NestedAction* nested, Decode&& decode) {
  if (nested == nullptr) return std::unexpected(invalid_request_data_error());
  if (const Action* typed = std::any_cast<Action>(&nested->decoded)) return *typed;
  auto fresh = decode(nested->index, nested->input);
  if (!fresh) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, fresh.error()));
  return std::move(*fresh);
}

namespace detail {
template <class R>
json::Value encode_record_any(const std::any& record) {
  const R* typed = std::any_cast<R>(&record);
  return typed != nullptr ? decode::encode_record(*typed) : json::Value();
}
template <class R>
std::any sample_record() {
  return std::any(R{});
}
}  // namespace detail

template <class R>
inline constexpr RecordCodec kRecordCodec{&decode::as<std::any, R>, &detail::encode_record_any<R>, &detail::sample_record<R>};

// The framing form the routing tables read: {"operation": name, "input": ...}; a
// second-level action is written {"operation": its name, "input": its input} (no "input"
// when it came without one), whatever form the host used.
json::Value generic_form(const SourceAction& action);

// The format action's typed input (decoded again from the buffered input when no decoder ran).
decode::DecodeResult<std::any> decode_format_input(size_t index, const json::Value* input);
Result<web_source::FormatAction> format_action_of(const NestedAction& nested);

// The family decoder (request::ActionDecoder) and its registration.
decode::DecodeResult<std::any> decode_source_family_action(const json::Value& action);
void install_source_decoder();

// The decoded action of a source command (nullptr when none was decoded).
const SourceAction* source_action_of(const request::FamilyAction& action);

}  // namespace data::source
