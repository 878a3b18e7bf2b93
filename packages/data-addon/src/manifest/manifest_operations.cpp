// Decoding and running the manifest action's operations. Each input is an object (the
// positional form is refused, a repeated key too); flatten answers from the request alone,
// the others work on the project folder without the database.
#include "manifest/manifest_operations.h"

#include <algorithm>

#include "manifest/worldview.h"

namespace data::manifest {

// Declared ahead because the decoding is mutually recursive: decode_entry_list calls this for each
// element, and a volume hands its "items" back to decode_entry_list. The first refusal at any
// depth ends the whole decode, passed up through TRY.
decode::Status decode_entry(const json::Value& value, Node& out);

namespace {

// Each list serves twice: decode_entry tests an object's keys against it, and a refusal of an
// unknown key carries it. A field added to a kind has to be listed here, or it is refused before
// it can be read.
constexpr std::string_view kFileFields[] = {"kind", "file"};
constexpr std::string_view kVolumeFields[] = {"kind", "volume", "items"};
constexpr std::string_view kKinds[] = {"file", "volume"};


// Replaces whatever out held. When an element is refused, out keeps the elements decoded before
// it, so its content counts only on success.
decode::Status decode_entry_list(const json::Value& value, Entries& out) {
  const json::Array* array = value.as_array();
  if (array == nullptr) return decode::refuse(decode::invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(array->size());
  for (const json::Value& element : *array) {
    Node node;
    TRY(decode_entry(element, node));
    out.push_back(std::move(node));
  }
  return {};
}

// Finds a key's value, refusing a repeated one.
decode::DecodeResult<const json::Value*> member(const json::Object& object, std::string_view key) {
  // Null means the key is absent; a key present with a JSON null gives a pointer to that value
  // instead. The loop runs on after a match because only a full pass shows a repeat. The pointer
  // leads into the object and lives no longer than it does.
  const json::Value* found = nullptr;
  for (const auto& m : object) {
    if (m.key != key) continue;
    if (found != nullptr) return decode::refuse(decode::duplicate_field(key));
    found = &m.value;
  }
  return found;
}

}  // namespace

// The order of the checks decides which refusal is reported: "kind" first, since it picks the
// allowed fields, then unknown keys, then the name, then a volume's items.
decode::Status decode_entry(const json::Value& value, Node& out) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return decode::refuse(decode::invalid_type(value, "internally tagged enum Node"));
  const json::Value* kind = TRY(member(*object, "kind"));
  if (kind == nullptr) return decode::refuse(decode::missing_field("kind"));
  const std::string* name = kind->as_string();
  if (name == nullptr) return decode::refuse(decode::invalid_type(*kind, "variant identifier"));
  bool is_file = *name == "file";
  if (!is_file && *name != "volume") return decode::refuse(decode::unknown_variant(*name, kKinds));
  std::span<const std::string_view> fields = is_file ? std::span<const std::string_view>(kFileFields)
                                                     : std::span<const std::string_view>(kVolumeFields);
  // For example, {"kind":"file","file":"a.md","items":[]} is refused for "items", which belongs to
  // volumes alone, rather than having it dropped.
  for (const auto& m : *object) {
    if (std::find(fields.begin(), fields.end(), m.key) == fields.end())
      return decode::refuse(decode::unknown_field(m.key, fields));
  }
  const json::Value* text = TRY(member(*object, is_file ? "file" : "volume"));
  if (text == nullptr) return decode::refuse(decode::missing_field(is_file ? "file" : "volume"));
  if (!text->is_string()) return decode::refuse(decode::invalid_type(*text, "a string"));
  out.kind = is_file ? Node::Kind::File : Node::Kind::Volume;
  out.name = *text->as_string();
  // A node passed in with older children must not keep them: a file ends with none, and a volume
  // starts afresh.
  out.children.clear();
  if (!is_file) {
    const json::Value* items = TRY(member(*object, "items"));
    if (items == nullptr) return decode::refuse(decode::missing_field("items"));
    TRY(decode_entry_list(*items, out.children));
  }
  return {};
}

namespace {

json::Value warnings_value(std::vector<std::string> warnings) {
  json::Array out;
  for (std::string& w : warnings) out.push_back(json::Value(std::move(w)));
  return json::Value(std::move(out));
}

json::Value manifest_value(const Entries& entries) {
  json::Object out;
  out.insert("items", entries_to_value(entries));
  return json::Value(std::move(out));
}

void flatten_into(const Entries& entries, std::string_view folder, std::vector<std::string>& stack, json::Array& out) {
  for (const Node& node : entries) {
    if (!node.is_file()) {
      // The stack holds the names of the volumes around the current entry. The push and pop must
      // stay paired, or later siblings would get this volume in their paths.
      stack.push_back(node.name);
      flatten_into(node.children, folder, stack, out);
      stack.pop_back();
      continue;
    }
    std::string volume;
    for (const std::string& name : stack) {
      if (!volume.empty()) volume += '/';
      volume += name;
    }
    std::string relative(folder);
    for (const std::string& name : stack) relative += "/" + name;
    relative += "/" + node.name;
    json::Object row;
    row.insert("relativePath", json::Value(std::move(relative)));
    row.insert("filename", json::Value(node.name));
    // The stack, not the joined text, tells whether a file lies at the top level, so a file inside
    // a volume with an empty name still gets a string.
    row.insert("volumePath", stack.empty() ? json::Value() : json::Value(std::move(volume)));
    // The count of rows already written, taken before this one is appended, so numbering runs from
    // 0 across the whole tree and does not restart in each volume.
    row.insert("sortOrder", json::Value(static_cast<uint64_t>(out.size())));
    out.push_back(json::Value(std::move(row)));
  }
}

WriteOptions options_of(const OptionsInput& input) {
  WriteOptions out;
  out.replace_damaged = input.replace_damaged;
  if (input.worldview_folder_rename)
    out.worldview_folder_rename = FolderRename{input.worldview_folder_rename->from_path,
                                               input.worldview_folder_rename->to_path};
  return out;
}

}  // namespace

// Pairs are applied in order, so when the same source name comes twice the later target wins.
RenameHints HintsInput::to_hints() const {
  RenameHints out;
  for (const auto& [from, to] : renames) out.renames[from] = to;
  out.keep_missing.insert(keep_missing.begin(), keep_missing.end());
  return out;
}

decode::Status decode_manifest_items(const json::Value& value, Entries& out) { return decode_entry_list(value, out); }

decode::DecodeResult<Action> decode_manifest_action(size_t index, const json::Value& input) {
  // Wraps whichever input type was decoded into the Action variant, or passes its refusal on
  // unchanged.
  auto as_action = [](auto decoded) -> decode::DecodeResult<Action> {
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return Action(std::move(*decoded));
  };
  if (!input.is_object()) {
    // Inputs are objects only; the positional form is refused.
    return decode::refuse(decode::invalid_type(input, "struct " + std::string(kOperations[index < 6 ? index : 0])));
  }
  // The numbers are the operations' positions in kOperations, which the refusal above uses to name
  // the struct, so both orders must change together.
  switch (index) {
    case 0: return as_action(decode::from_value<ReadReconciledInput>(input));
    case 1: return as_action(decode::from_value<LoadAndReconcileInput>(input));
    case 2: return as_action(decode::from_value<WriteInput>(input));
    case 3: return as_action(decode::from_value<ListDamageInput>(input));
    case 4: return as_action(decode::from_value<FlattenInput>(input));
    case 5: return as_action(decode::from_value<ReconcileAndWriteInput>(input));
    default: return decode::refuse(decode::unknown_variant(std::to_string(index), kOperations));
  }
}

Result<json::Value> flatten(const FlattenInput& input) {
  // Refused here, before section_kind is asked for the folder.
  if (input.section == "settings") return fail(std::string(kInvalidProjectSection));
  std::string_view folder = TRY(section_kind(input.section));
  json::Array rows;
  std::vector<std::string> stack;
  flatten_into(input.manifest.items, folder, stack, rows);
  return json::Value(std::move(rows));
}

// Each operation is matched by its input type.
Result<json::Value> execute(std::string_view project_root, const Action& action) {
  if (const auto* input = std::get_if<FlattenInput>(&action)) return flatten(*input);
  if (const auto* input = std::get_if<ReadReconciledInput>(&action)) {
    Entries entries = TRY(read_reconciled(project_root, input->section, input->locale, input->hints.to_hints()));
    return manifest_value(entries);
  }
  if (const auto* input = std::get_if<LoadAndReconcileInput>(&action)) {
    ReconcileOutcome outcome = TRY(reconcile_and_write(project_root, input->section, input->hints.to_hints(),
                                                       input->throw_on_write_failed, input->locale));
    json::Object out;
    out.insert("manifest", manifest_value(outcome.entries));
    out.insert("warnings", warnings_value(std::move(outcome.warnings)));
    return json::Value(std::move(out));
  }
  if (const auto* input = std::get_if<WriteInput>(&action)) {
    TRY(write_manifest(project_root, input->section, input->manifest.items, options_of(input->options),
                       input->locale));
    return json::Value();
  }
  if (const auto* input = std::get_if<ListDamageInput>(&action))
    return damage_list_to_value(TRY(list_worldview_damage(project_root, input->locale)));
  // The last alternative is taken without a test: an Action type added without a branch above
  // would make std::get throw std::bad_variant_access here.
  const auto& input = std::get<ReconcileAndWriteInput>(action);
  // Reconciling comes first because the write below stores the entries it produced. No rename
  // hints are given, and a failure of either step returns the error without the warnings.
  ReconcileOutcome outcome = TRY(reconcile_and_write(project_root, input.section, RenameHints{}, false, input.locale));
  WriteOptions options;
  options.replace_damaged = input.replace_damaged;
  TRY(write_manifest(project_root, input.section, outcome.entries, options, input.locale));
  json::Object out;
  out.insert("warnings", warnings_value(std::move(outcome.warnings)));
  return json::Value(std::move(out));
}

}  // namespace data::manifest

namespace data::decode {
// Gives nodes decoded through the generic decoder the same checks as decode_entry; the unnamed
// last argument is ignored.
Status Decoder<manifest::Node>::decode(const json::Value& v, manifest::Node& out, std::string_view) {
  return manifest::decode_entry(v, out);
}
}  // namespace data::decode
