// The manifest action of the source family: readReconciled, loadAndReconcile, write,
// listDamage, flatten and reconcileAndWrite. Inputs are decoded here (the router reads the
// operation name and hands the input over); flatten works on the request alone, the others
// on the project folder without the database.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/alternatives.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "manifest/manifest_files.h"
#include "manifest/manifest_write.h"
#include "manifest/reconcile.h"
#include "request/source_nested_operations.h"

namespace data::manifest {

inline constexpr const auto& kOperations = source::names::kManifest;

struct HintsInput {
  std::map<std::string, std::string> renames;
  std::vector<std::string> keep_missing;
  static constexpr auto json_record() {
    return decode::record<HintsInput>("RenameHints", decode::field("renames", &HintsInput::renames).with_default(),
                                      decode::field("keepMissing", &HintsInput::keep_missing).with_default());
  }
  RenameHints to_hints() const;
};

struct FolderRenameInput {
  std::string from_path;
  std::string to_path;
  static constexpr auto json_record() {
    return decode::record<FolderRenameInput>("FolderRename", decode::field("fromPath", &FolderRenameInput::from_path),
                                             decode::field("toPath", &FolderRenameInput::to_path));
  }
};

struct OptionsInput {
  bool replace_damaged = false;
  std::optional<FolderRenameInput> worldview_folder_rename;
  static constexpr auto json_record() {
    return decode::record<OptionsInput>(
        "WriteOptions", decode::field("replaceDamaged", &OptionsInput::replace_damaged).with_default(),
        decode::field("worldviewFolderRename", &OptionsInput::worldview_folder_rename));
  }
};

// {"items": [entries]}, each entry tagged by "kind" ("file" or "volume").
decode::Status decode_manifest_items(const json::Value& value, Entries& out);
struct ManifestInput {
  Entries items;
  static constexpr auto json_record() {
    return decode::record<ManifestInput>("Manifest",
                                         decode::field("items", &ManifestInput::items).with(&decode_manifest_items));
  }
};

struct ReadReconciledInput {
  std::string section, locale;
  HintsInput hints;
  static constexpr auto json_record() {
    using R = ReadReconciledInput;
    return decode::record<R>("ReadReconciled", decode::field("section", &R::section),
                             decode::field("locale", &R::locale), decode::field("hints", &R::hints));
  }
};
struct LoadAndReconcileInput {
  std::string section, locale;
  HintsInput hints;
  bool throw_on_write_failed = false;
  static constexpr auto json_record() {
    using R = LoadAndReconcileInput;
    return decode::record<R>("LoadAndReconcile", decode::field("section", &R::section),
                             decode::field("locale", &R::locale), decode::field("hints", &R::hints),
                             decode::field("throwOnWriteFailed", &R::throw_on_write_failed));
  }
};
struct WriteInput {
  std::string section, locale;
  ManifestInput manifest;
  OptionsInput options;
  static constexpr auto json_record() {
    using R = WriteInput;
    return decode::record<R>("Write", decode::field("section", &R::section), decode::field("locale", &R::locale),
                             decode::field("manifest", &R::manifest), decode::field("options", &R::options));
  }
};
struct ListDamageInput {
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<ListDamageInput>("ListDamage", decode::field("locale", &ListDamageInput::locale));
  }
};
struct FlattenInput {
  ManifestInput manifest;
  std::string section;
  static constexpr auto json_record() {
    return decode::record<FlattenInput>("Flatten", decode::field("manifest", &FlattenInput::manifest),
                                        decode::field("section", &FlattenInput::section));
  }
};
struct ReconcileAndWriteInput {
  std::string section, locale;
  bool replace_damaged = false;
  static constexpr auto json_record() {
    using R = ReconcileAndWriteInput;
    return decode::record<R>("ReconcileAndWrite", decode::field("section", &R::section),
                             decode::field("locale", &R::locale), decode::field("replaceDamaged", &R::replace_damaged));
  }
};

using Action = std::variant<ReadReconciledInput, LoadAndReconcileInput, WriteInput, ListDamageInput, FlattenInput,
                            ReconcileAndWriteInput>;

// The input of operation `index` (the position in kOperations).
decode::DecodeResult<Action> decode_manifest_action(size_t index, const json::Value& input);
// The router's second-level decoder form (an absent "input" refused first).
inline constexpr auto& decode_manifest_input = decode::boxed<&decode_manifest_action>;

// One row per file of the tree, depth first: {"relativePath", "filename", "volumePath",
// "sortOrder"}; "invalid_project_section" for a section without a manifest folder.
Result<json::Value> flatten(const FlattenInput& input);

Result<json::Value> execute(std::string_view project_root, const Action& action);

}  // namespace data::manifest

namespace data::decode {
// One entry of a manifest in requests, tagged by "kind".
template <>
struct Decoder<manifest::Node> {
  static Status decode(const json::Value& v, manifest::Node& out, std::string_view expecting);
};
}  // namespace data::decode
