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

std::array<std::atomic<NestedInputDecoder>, kOperationCount>& nested_registry() {
  static std::array<std::atomic<NestedInputDecoder>, kOperationCount> decoders{};
  return decoders;
}

std::array<std::atomic<PluggedDecoder>, 3>& plugged_registry() {
  static std::array<std::atomic<PluggedDecoder>, 3> decoders{};
  return decoders;
}

decode::Status decode_plugged(PluggedField field, const json::Value& value, Plugged& out) {
  out.raw = decode::collapse_repeated(value);
  out.decoded.reset();
  if (PluggedDecoder decoder = plugged_registry()[static_cast<size_t>(field)].load(std::memory_order_acquire)) {
    auto decoded = decoder(value);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    out.decoded = std::move(*decoded);
  }
  return {};
}

constexpr SV kEditTargetSections[] = {"chapters", "characters", "scene", "worldview",
                                      "audio",    "plotline",   "settings", "reference"};

// Records whose fields are decoded by the record decoder.
template <class R>
decode::DecodeResult<SourceInput> record_input(const json::Value& input) {
  auto decoded = decode::from_value<R>(input);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return SourceInput(std::in_place_type<R>, std::move(*decoded));
}

decode::DecodeResult<SourceInput> clearable_section_input(const json::Value& input) {
  static constexpr std::string_view kExpected = "struct variant Action::HasClearableSectionContent";
  static constexpr std::string_view kFields[] = {"section"};
  const json::Object* obj = input.as_object();
  if (obj == nullptr) return decode::refuse(decode::invalid_type(input, kExpected));
  std::optional<ClearableSection> section;
  for (const auto& m : *obj) {
    if (m.key != "section") return decode::refuse(decode::unknown_field(m.key, kFields));
    if (section) return decode::refuse(decode::duplicate_field("section"));
    std::string name;
    if (const std::string* s = m.value.as_string()) {
      name = *s;
    } else if (const json::Object* o = m.value.as_object()) {
      if (o->size() != 1) return decode::refuse(decode::invalid_value_desc("map", "map with a single key"));
      const auto& only = *o->begin();
      auto matched = visit_clearable_section(only.key);
      if (!matched) return std::unexpected(std::move(matched).error());
      if (!only.value.is_null()) return decode::refuse(decode::invalid_type(only.value, "unit"));
      section = *matched;
      continue;
    } else {
      return decode::refuse(decode::invalid_type(m.value, "string or map"));
    }
    auto matched = visit_clearable_section(name);
    if (!matched) return std::unexpected(std::move(matched).error());
    section = *matched;
  }
  if (!section) return decode::refuse(decode::missing_field("section"));
  return SourceInput(HasClearableSectionContent{*section});
}

}  // namespace

NestedFrame nested_frame(Operation op) {
  switch (op) {
    case Operation::Audio: return {kAudio, kAudioOptional};
    case Operation::Voice: return {kVoice, kVoiceOptional};
    case Operation::Custom: return {kCustom, {}};
    case Operation::CustomHistory: return {kCustomHistory, {}};
    case Operation::PlotlineBody: return {kPlotlineBody, kPlotlineBodyOptional};
    case Operation::Plotline: return {kPlotline, {}};
    case Operation::Search: return {kSearch, {}};
    case Operation::Organization: return {kOrganization, {}};
    case Operation::OutlineStructure: return {kOutline, {}};
    case Operation::Scanner: return {kScanner, {}};
    case Operation::Documents: return {kDocuments, {}};
    case Operation::ChapterOrganization: return {kChapterOrganization, {}};
    case Operation::DocumentStructure: return {kDocumentStructure, {}};
    case Operation::DocumentDelete: return {kDocumentDelete, {}};
    case Operation::DocumentHistory: return {kDocumentHistory, {}};
    case Operation::Mentions: return {kMentions, kMentionsOptional};
    case Operation::Format: return {web_source::kFormatOperations, {}};
    case Operation::Manifest: return {kManifest, {}};
    case Operation::FileMutation: return {kFileMutation, {}};
    case Operation::Scene: return {kScene, {}};
    case Operation::Character: return {kCharacter, kCharacterOptional};
    case Operation::Canvas: return {kCanvas, {}};
    case Operation::Worldview: return {kWorldview, kWorldviewOptional};
    case Operation::ReferenceCache: return {kReferenceCache, {}};
    case Operation::ReferenceSourceIndex: return {kReferenceSourceIndex, {}};
    case Operation::ReferenceMutation: return {kReferenceMutation, {}};
    case Operation::ReferenceIdentities: return {kReferenceIdentities, {}};
    case Operation::ReferenceRun: return {kReferenceRun, {}};
    case Operation::ReferenceList: return {kReferenceList, {}};
    case Operation::ReferenceCleaning: return {kReferenceCleaning, {}};
    case Operation::ReferenceRepair: return {kReferenceRepair, {}};
    case Operation::ReferenceWork: return {kReferenceWork, {}};
    case Operation::ReferenceUsage: return {kReferenceUsage, {}};
    case Operation::ReferenceCatalog: return {kReferenceCatalog, {}};
    case Operation::ReferenceImport: return {kReferenceImport, {}};
    case Operation::ReferencePreparation: return {kReferencePreparation, {}};
    case Operation::ReferenceProfile: return {kReferenceProfile, {}};
    case Operation::ProjectHealth: return {kProjectHealth, {}};
    case Operation::Watch: return {kWatch, {}};
    default: return {};
  }
}

void register_nested_input_decoder(Operation op, NestedInputDecoder decoder) {
  nested_registry()[static_cast<size_t>(op)].store(decoder, std::memory_order_release);
}

NestedInputDecoder registered_nested_input_decoder(Operation op) {
  return nested_registry()[static_cast<size_t>(op)].load(std::memory_order_acquire);
}

void register_plugged_decoder(PluggedField field, PluggedDecoder decoder) {
  plugged_registry()[static_cast<size_t>(field)].store(decoder, std::memory_order_release);
}

decode::DecodeResult<NestedAction> deserialize_nested_action(Operation op, const json::Value& value) {
  NestedFrame names = nested_frame(op);
  // fileMutation, referenceSourceIndex and referenceMutation also take their operation name
  // from {name: {}}.
  decode::AdjacentFrame frame{
      .enum_name = "Action",
      .variants = names.operations,
      .unit_tag_accepts_empty_object =
          op == Operation::FileMutation || op == Operation::ReferenceSourceIndex || op == Operation::ReferenceMutation};
  NestedAction out;
  auto st = decode::decode_adjacent(value, frame, [&](size_t index, std::string_view name, const json::Value* input) {
    if (input == nullptr) {
      bool optional = false;
      for (SV o : names.input_optional) optional = optional || o == name;
      if (!optional) return decode::Status(decode::refuse(decode::missing_input()));
    }
    out.index = index;
    out.name = names.operations[index];
    out.has_input = input != nullptr;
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

decode::Status decode_scanner_action(const json::Value& value, NestedAction& out) {
  auto action = deserialize_nested_action(Operation::Scanner, value);
  if (!action) return std::unexpected(std::move(action).error());
  out = std::move(*action);
  return {};
}

// The edit target is tagged by "section"; its fields belong to the documents module.
decode::Status decode_edit_target(const json::Value& value, Plugged& out) {
  const json::Value* tag = nullptr;
  if (const json::Object* o = value.as_object()) {
    for (const auto& m : *o) {
      if (m.key != "section") continue;
      if (tag != nullptr) return decode::refuse(decode::duplicate_field("section"));
      tag = &m.value;
    }
  } else if (const json::Array* a = value.as_array()) {
    if (!a->empty()) tag = &(*a)[0];
  } else {
    return decode::refuse(decode::invalid_type(value, "internally tagged enum Target"));
  }
  if (tag == nullptr) return decode::refuse(decode::missing_field("section"));
  if (auto i = decode::decode_variant_identifier(*tag, kEditTargetSections); !i)
    return std::unexpected(std::move(i).error());
  return decode_plugged(PluggedField::DocumentEditTarget, value, out);
}

decode::Status decode_edit_list(const json::Value& value, Plugged& out) {
  if (!value.is_array()) return decode::refuse(decode::invalid_type(value, "a sequence"));
  return decode_plugged(PluggedField::DocumentEditEdits, value, out);
}

decode::Status decode_paths_describe(const json::Value& value, Plugged& out) {
  if (!value.is_array()) return decode::refuse(decode::invalid_type(value, "a sequence"));
  return decode_plugged(PluggedField::DocumentPathsDescribe, value, out);
}

decode::DecodeResult<std::any> decode_path_targets(const json::Value& value) {
  auto targets = decode::from_value<std::vector<PathTarget>>(value);
  if (!targets) return std::unexpected(std::move(targets).error());
  return std::any(std::move(*targets));
}

decode::DecodeResult<ClearableSection> visit_clearable_section(std::string_view name) {
  for (size_t i = 0; i < std::size(kClearableSections); ++i)
    if (kClearableSections[i] == name) return static_cast<ClearableSection>(i);
  return decode::refuse(decode::unknown_variant(name, kClearableSections));
}

decode::Status decode_inspect_fields(const json::Value& value, std::vector<std::string>& out) {
  const json::Array* a = value.as_array();
  if (a == nullptr) return decode::refuse(decode::invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    auto name = decode::adjacent_tag_name(e);
    if (!name) return std::unexpected(std::move(name).error());
    bool known = false;
    for (SV f : kInspectFields) known = known || f == *name;
    if (!known) return decode::refuse(decode::unknown_variant(*name, kInspectFields));
    out.push_back(std::move(*name));
  }
  return {};
}

const NestedAction* SourceAction::nested() const noexcept { return const_cast<SourceAction*>(this)->nested(); }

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
  if (index >= kOperationCount)
    return decode::refuse(decode::invalid_value_desc("integer `" + std::to_string(index) + "`",
                                                     "variant index 0 <= i < " + std::to_string(kOperationCount)));
  auto op = static_cast<Operation>(index);
  decode::DecodeResult<SourceInput> decoded = [&]() -> decode::DecodeResult<SourceInput> {
    switch (op) {
      case Operation::Scanner: return record_input<ScannerRequest>(input);
      case Operation::DocumentEdit: return record_input<DocumentEditInput>(input);
      case Operation::HasClearableSectionContent: return clearable_section_input(input);
      case Operation::DocumentPaths: return record_input<DocumentPathsInput>(input);
      case Operation::ReadDocument:
      case Operation::ReadDocumentSource: return record_input<DocumentLocator>(input);
      case Operation::ReadReferenceDocument:
      case Operation::ResolveReferenceWork: return record_input<ReferenceLocator>(input);
      case Operation::ReadBeatDescription: return record_input<BeatLocator>(input);
      case Operation::DocumentInspect: return record_input<DocumentInspectInput>(input);
      case Operation::Scene:
        if (input.is_null()) {
          NestedAction read;
          read.index = NestedAction::kInternal;
          read.name = kSceneRead;
          return SourceInput(std::in_place_type<NestedAction>, std::move(read));
        }
        [[fallthrough]];
      default: {
        auto nested = deserialize_nested_action(op, input);
        if (!nested) return std::unexpected(std::move(nested).error());
        return SourceInput(std::in_place_type<NestedAction>, std::move(*nested));
      }
    }
  }();
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return SourceAction{op, std::move(*decoded)};
}

decode::DecodeResult<SourceAction> deserialize_source_action(const json::Value& action) {
  decode::AdjacentFrame frame{.enum_name = "Action",
                              .variants = kOperationNames,
                              .unit_tag_accepts_empty_object = true};
  std::optional<SourceAction> out;
  auto st = decode::decode_adjacent(action, frame, [&](size_t index, std::string_view, const json::Value* input) {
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
  if (nested_frame(op).operations.empty() || op == Operation::Scanner)
    return decode::refuse(decode::custom("the operation " + std::string(operation_name(op)) +
                                         " has no second-level action"));
  json::Object frame;
  frame.insert("operation", json::Value(name));
  if (input) frame.insert("input", std::move(*input));
  return deserialize_source_action_input(static_cast<size_t>(op), json::Value(std::move(frame)));
}

json::Value NestedAction::json_form() const {
  if (index == kInternal && name == kSceneRead) return json::Value();
  json::Object o;
  o.insert("operation", json::Value(name));
  if (has_input) o.insert("input", input);
  return json::Value(std::move(o));
}

json::Value generic_form(const SourceAction& action) {
  json::Object out;
  out.insert("operation", json::Value(action.name()));
  // The section is written by name, as its hand-written decoder reads it; every other record
  // in its declared shape.
  json::Value input = std::visit(
      [](const auto& in) -> json::Value {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, NestedAction>) {
          return in.json_form();
        } else if constexpr (std::is_same_v<T, HasClearableSectionContent>) {
          json::Object o;
          o.insert("section", json::Value(kClearableSections[static_cast<size_t>(in.section)]));
          return json::Value(std::move(o));
        } else {
          return decode::encode_record(in);
        }
      },
      action.input);
  out.insert("input", std::move(input));
  return json::Value(std::move(out));
}

decode::DecodeResult<std::any> decode_source_family_action(const json::Value& action) {
  auto decoded = deserialize_source_action(action);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  request::DecodedAction out;
  out.generic = generic_form(*decoded);
  out.decoded = std::move(*decoded);
  return std::any(std::move(out));
}

decode::DecodeResult<std::any> decode_format_input(size_t index, const json::Value* input) {
  return as_any(web_source::decode_format_action(index, input));
}

Result<web_source::FormatAction> format_action_of(const NestedAction& nested) {
  if (const auto* typed = std::any_cast<web_source::FormatAction>(&nested.decoded)) return *typed;
  auto decoded = web_source::decode_format_action(nested.index, nested.has_input ? &nested.input : nullptr);
  if (!decoded) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return std::move(*decoded);
}

void install_source_decoder() {
  if (plugged_registry()[static_cast<size_t>(PluggedField::DocumentPathsDescribe)].load() == nullptr)
    register_plugged_decoder(PluggedField::DocumentPathsDescribe, &decode_path_targets);
  request::register_action_decoder(request::Family::Source, &decode_source_family_action);
}

const SourceAction* source_action_of(const request::FamilyAction& action) { return action.get<SourceAction>(); }

}  // namespace data::source
