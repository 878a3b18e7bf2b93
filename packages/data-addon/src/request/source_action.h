// The source Action: the 48 operations with their inputs, decoded from the buffered value
// of the command's "action". 38 operations carry a second-level action of the module that
// serves them ({"operation", "input"} again); this module reads that frame and hands the
// second-level input to the decoder the owning module registered, keeping the buffered
// input until one is registered. The remaining ten carry small records declared here.
// Decoding is pure: nothing is read from or written to the project.
#pragma once

#include <any>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "decode/decode.h"
#include "formats/format_actions.h"
#include "request/request.h"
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

// The second-level operations of an owner, and those that may come without "input" in the
// object form.
struct NestedFrame {
  std::span<const std::string_view> operations;
  std::span<const std::string_view> input_optional;
};
// The frame of a second-level operation (Operation::Scanner gives the scanner's action,
// which sits inside the scanner Request). Empty operations for the ten record operations.
NestedFrame nested_frame(Operation op);

// Owners plug in their input decoders: (second-level index, input or nullptr when absent)
// to their typed input. Registration happens at start-up; a later one replaces the earlier.
using NestedInputDecoder = decode::DecodeResult<std::any> (*)(size_t index, const json::Value* input);
void register_nested_input_decoder(Operation op, NestedInputDecoder decoder);
NestedInputDecoder registered_nested_input_decoder(Operation op);

// Fields of the records below whose decoding belongs to the documents module.
enum class PluggedField : uint8_t { DocumentEditTarget, DocumentEditEdits, DocumentPathsDescribe };
using PluggedDecoder = decode::DecodeResult<std::any> (*)(const json::Value& value);
void register_plugged_decoder(PluggedField field, PluggedDecoder decoder);

// A field value kept as buffered JSON until its owner decodes it (`decoded` then holds the
// owner's type).
struct Plugged {
  json::Value raw;
  std::any decoded;

  const json::Value& json_form() const { return raw; }
};

decode::Status decode_edit_target(const json::Value& value, Plugged& out);
decode::Status decode_edit_list(const json::Value& value, Plugged& out);
decode::Status decode_paths_describe(const json::Value& value, Plugged& out);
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

struct DocumentEditInput {
  Plugged target;
  Plugged edits;
  uint64_t max_code_units = 0;
  uint64_t saved_body_max_code_units = 0;
  std::string locale;
  bool preview = false;
  bool include_body_change = false;
  static constexpr auto json_record() {
    using R = DocumentEditInput;
    return decode::record<R>("Input", decode::field("target", &R::target).with(&decode_edit_target),
                             decode::field("edits", &R::edits).with(&decode_edit_list),
                             decode::field("maxCodeUnits", &R::max_code_units).expect("usize"),
                             decode::field("savedBodyMaxCodeUnits", &R::saved_body_max_code_units).expect("usize"),
                             decode::field("locale", &R::locale), decode::field("preview", &R::preview).with_default(),
                             decode::field("includeBodyChange", &R::include_body_change).with_default());
  }
};

enum class ClearableSection : uint8_t { Chapters, Characters, Scene, Worldview, Audio };
inline constexpr std::string_view kClearableSections[] = {"chapters", "characters", "scene", "worldview", "audio"};
decode::DecodeResult<ClearableSection> visit_clearable_section(std::string_view name);

struct HasClearableSectionContent {
  ClearableSection section = ClearableSection::Chapters;
};

struct DocumentPathsInput {
  std::vector<std::string> resolve;
  Plugged describe{json::Value(json::Array{}), {}};  // raw: a JSON array
  static constexpr auto json_record() {
    using R = DocumentPathsInput;
    return decode::record<R>("Action", decode::field("resolve", &R::resolve).with_default(),
                             decode::field("describe", &R::describe).with(&decode_paths_describe).with_default());
  }
};

// A documentPaths describe target, tagged by "kind".
struct PathTarget {
  struct Document {
    std::string section, document_id;
    static constexpr auto json_record() {
      return decode::struct_variant<Document>("Target::Document", decode::field("section", &Document::section),
                                              decode::field("documentId", &Document::document_id));
    }
    bool operator==(const Document&) const = default;
  };
  struct Folder {
    std::string section, folder_path;
    static constexpr auto json_record() {
      return decode::struct_variant<Folder>("Target::Folder", decode::field("section", &Folder::section),
                                            decode::field("folderPath", &Folder::folder_path));
    }
    bool operator==(const Folder&) const = default;
  };
  struct PlotlineBeat {
    std::string beat_id;
    static constexpr auto json_record() {
      return decode::struct_variant<PlotlineBeat>("Target::PlotlineBeat", decode::field("beatId", &PlotlineBeat::beat_id));
    }
    bool operator==(const PlotlineBeat&) const = default;
  };
  struct AudioScript {
    std::string script_id;
    static constexpr auto json_record() {
      return decode::struct_variant<AudioScript>("Target::AudioScript", decode::field("scriptId", &AudioScript::script_id));
    }
    bool operator==(const AudioScript&) const = default;
  };
  struct Setting {
    std::string document_id;
    static constexpr auto json_record() {
      return decode::struct_variant<Setting>("Target::Setting", decode::field("documentId", &Setting::document_id));
    }
    bool operator==(const Setting&) const = default;
  };
  struct ReferenceWork {
    std::string source_work_id;
    static constexpr auto json_record() {
      return decode::struct_variant<ReferenceWork>("Target::ReferenceWork",
                                                   decode::field("sourceWorkId", &ReferenceWork::source_work_id));
    }
    bool operator==(const ReferenceWork&) const = default;
  };
  struct ReferenceChapter {
    std::string file_name;
    static constexpr auto json_record() {
      return decode::struct_variant<ReferenceChapter>("Target::ReferenceChapter",
                                                      decode::field("fileName", &ReferenceChapter::file_name));
    }
    bool operator==(const ReferenceChapter&) const = default;
  };
  struct ReferenceVolume {
    std::string volume_path;
    static constexpr auto json_record() {
      return decode::struct_variant<ReferenceVolume>("Target::ReferenceVolume",
                                                     decode::field("volumePath", &ReferenceVolume::volume_path));
    }
    bool operator==(const ReferenceVolume&) const = default;
  };
  std::variant<Document, Folder, PlotlineBeat, AudioScript, Setting, ReferenceWork, ReferenceChapter, ReferenceVolume>
      value;
  static constexpr std::string_view kKinds[] = {"document",      "folder",        "plotlineBeat",     "audioScript",
                                                "setting",       "referenceWork", "referenceChapter", "referenceVolume"};
  static constexpr auto json_union() { return decode::internally_tagged<PathTarget>("Target", "kind", kKinds); }
  bool operator==(const PathTarget&) const = default;
};
// The describe list decoded by default (Plugged::decoded holds a std::vector<PathTarget>).
decode::DecodeResult<std::any> decode_path_targets(const json::Value& value);

// documentInspect: the texts of the documents to inspect and the fields to report.
inline constexpr std::string_view kInspectFields[] = {"hash", "id", "title", "frontmatter", "markdown", "data",
                                                      "content"};
// The field-name list of documentInspect: each a name or a {name: null} object.
decode::Status decode_inspect_fields(const json::Value& value, std::vector<std::string>& out);
struct DocumentInspectInput {
  std::vector<std::string> raws;
  std::vector<std::string> include;  // each one of kInspectFields
  static constexpr auto json_record() {
    using R = DocumentInspectInput;
    return decode::record<R>("Input", decode::field("raws", &R::raws),
                             decode::field("include", &R::include).with(&decode_inspect_fields));
  }
};

using SourceInput = std::variant<NestedAction, ScannerRequest, DocumentEditInput, HasClearableSectionContent,
                                 DocumentPathsInput, DocumentLocator, ReferenceLocator, BeatLocator,
                                 DocumentInspectInput>;

struct SourceAction {
  Operation operation = Operation::Audio;
  SourceInput input;

  std::string_view name() const { return operation_name(operation); }
  // The second-level action (the scanner's inside its Request), nullptr for the records.
  const NestedAction* nested() const noexcept;
  NestedAction* nested() noexcept;
  // Its operation name, "" when there is none.
  std::string_view nested_name() const noexcept;
  template <class T>
  const T* input_as() const noexcept {
    return std::get_if<T>(&input);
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

// A decoded input record as the second-level registry keeps it.
template <class T>
decode::DecodeResult<std::any> as_any(decode::DecodeResult<T> decoded) {
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return std::any(std::move(*decoded));
}
template <class T>
decode::DecodeResult<std::any> decode_as_any(const json::Value& value) {
  return as_any(decode::from_value<T>(value));
}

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
