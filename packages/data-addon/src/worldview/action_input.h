// The inputs of the worldview action: the ten operations' records, the map Mutation (tagged by
// "type") and the inline Asset. Decoding is pure and strict: undeclared, repeated and missing
// keys and values of the wrong JSON type are refused before any handler runs.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "decode/decode.h"
#include "request/source_nested_operations.h"

namespace data::worldview {

// Gives each JSON input a plain struct whose json_record pairs JSON keys with the members that
// receive them. decode_action_input picks the struct by operation position and wraps the result in
// Action, while the mutate and service-update inputs nest a Mutation that is picked by its "type"
// text. Several tables are matched purely by position: kTypes with the alternatives of
// Mutation::value, and kOperations with Action and the switch in decode_action_input. A new kind
// or operation therefore has to go into the same place in each of them.
struct Asset {
  std::string file_name;
  std::string base64;
  static constexpr auto json_record() {
    return decode::record<Asset>("Asset", decode::field("fileName", &Asset::file_name),
                                 decode::field("base64", &Asset::base64));
  }
};

// Holds one alternative at a time in `value`. A default-constructed Mutation is a Create with an
// empty title, because a variant starts out with its first alternative.
struct Mutation {
  struct Create {
    std::string title;
    static constexpr auto json_record() {
      return decode::struct_variant<Create>("Mutation::Create", decode::field("title", &Create::title));
    }
  };
  struct Rename {
    std::string map_id, title;
    static constexpr auto json_record() {
      return decode::struct_variant<Rename>("Mutation::Rename", decode::field("mapId", &Rename::map_id),
                                            decode::field("title", &Rename::title));
    }
  };
  struct Delete {
    std::string map_id;
    static constexpr auto json_record() {
      return decode::struct_variant<Delete>("Mutation::Delete", decode::field("mapId", &Delete::map_id));
    }
  };
  // Has no members and so no json_record: the tag alone says everything.
  struct DeleteAll {};
  struct Activate {
    std::string map_id;
    static constexpr auto json_record() {
      return decode::struct_variant<Activate>("Mutation::Activate", decode::field("mapId", &Activate::map_id));
    }
  };
  struct ClearImage {
    // Optional, unlike the map_id of the other alternatives. named_map returns it as it stands, so
    // a clearImage without a map names none.
    std::optional<std::string> map_id;
    static constexpr auto json_record() {
      return decode::struct_variant<ClearImage>("Mutation::ClearImage", decode::field("mapId", &ClearImage::map_id));
    }
  };
  struct SetPin {
    std::string map_id, document_id;
    // Kept as raw JSON: this record declares no keys or coordinate range for it, so code that uses
    // the pin has to check its shape, for instance with normalize_placement.
    std::optional<json::Value> pin;
    static constexpr auto json_record() {
      return decode::struct_variant<SetPin>("Mutation::SetPin", decode::field("mapId", &SetPin::map_id),
                                            decode::field("documentId", &SetPin::document_id),
                                            decode::field("pin", &SetPin::pin));
    }
  };
  struct RemovePins {
    std::vector<std::string> document_ids;
    static constexpr auto json_record() {
      return decode::struct_variant<RemovePins>("Mutation::RemovePins",
                                                decode::field("documentIds", &RemovePins::document_ids));
    }
  };
  struct HideAsset {
    std::string relative_path;
    static constexpr auto json_record() {
      return decode::struct_variant<HideAsset>("Mutation::HideAsset",
                                               decode::field("relativePath", &HideAsset::relative_path));
    }
  };
  struct ForgetAsset {
    std::string relative_path;
    static constexpr auto json_record() {
      return decode::struct_variant<ForgetAsset>("Mutation::ForgetAsset",
                                                 decode::field("relativePath", &ForgetAsset::relative_path));
    }
  };
  struct SetImage {
    std::string map_id;
    std::optional<std::string> image;
    static constexpr auto json_record() {
      return decode::struct_variant<SetImage>("Mutation::SetImage", decode::field("mapId", &SetImage::map_id),
                                              decode::field("image", &SetImage::image));
    }
  };
  // The order of the alternatives is part of the contract, since type() turns the variant's index
  // into a name. Moving one here without moving its text in kTypes would mislabel mutations.
  std::variant<Create, Rename, Delete, DeleteAll, Activate, ClearImage, SetPin, RemovePins, HideAsset, ForgetAsset,
               SetImage>
      value;
  // One text per alternative of `value`, in the same order. ClearImage is at index 5, and
  // kTypes[5] is "clearImage".
  static constexpr std::string_view kTypes[] = {"create",     "rename",    "delete",    "deleteAll",
                                                "activate",   "clearImage", "setPin",   "removePins",
                                                "hideAsset",  "forgetAsset", "setImage"};
  static constexpr auto json_union() { return decode::internally_tagged<Mutation>("Mutation", "type", kTypes); }

  // The view points at static text, so it stays valid after the mutation is gone.
  std::string_view type() const { return kTypes[value.index()]; }
  // The map the mutation names: none for create, deleteAll, removePins, hideAsset,
  // forgetAsset and a clearImage without one.
  std::optional<std::string> named_map() const;
};

// The first three inputs are empty because positions 0 to 2 take no record: decode_action_input
// accepts an absent input or a JSON null there and refuses other values.
struct ReadInput {};
struct AssertInput {};
struct InitInput {};
struct ClearInput {
  std::string locale;
  static constexpr auto json_record() {
    return decode::struct_variant<ClearInput>("Action::Clear", decode::field("locale", &ClearInput::locale));
  }
};
struct MutateInput {
  Mutation action;
  // Declared independently of `action`: nothing in the record links an asset to a particular kind
  // of mutation.
  std::optional<Asset> asset;
  static constexpr auto json_record() {
    return decode::struct_variant<MutateInput>("Action::Mutate", decode::field("action", &MutateInput::action),
                                               decode::field("asset", &MutateInput::asset));
  }
};
struct ServiceReadInput {
  std::string locale;
  static constexpr auto json_record() {
    return decode::struct_variant<ServiceReadInput>("Action::ServiceRead",
                                                    decode::field("locale", &ServiceReadInput::locale));
  }
};
struct ServiceUpdateInput {
  Mutation action;
  std::optional<Asset> asset;
  std::string locale;
  // The three expected members are separate optionals, so a caller may send some without the
  // others, and an absent one differs from an empty string.
  std::optional<std::string> expected_content_hash;
  std::optional<std::string> expected_title;
  // Raw JSON like SetPin::pin, with no shape declared here.
  std::optional<json::Value> expected_pin;
  static constexpr auto json_record() {
    using R = ServiceUpdateInput;
    return decode::struct_variant<R>(
        "Action::ServiceUpdate", decode::field("action", &R::action), decode::field("asset", &R::asset),
        decode::field("locale", &R::locale), decode::field("expectedContentHash", &R::expected_content_hash),
        decode::field("expectedTitle", &R::expected_title), decode::field("expectedPin", &R::expected_pin));
  }
};
struct RecreateInput {
  std::string relative_path;
  static constexpr auto json_record() {
    return decode::struct_variant<RecreateInput>("Action::Recreate",
                                                 decode::field("relativePath", &RecreateInput::relative_path));
  }
};
struct ListQuarantinesInput {
  // An absent limit stays distinct from 0, and the unsigned type has no room for negative or
  // fractional numbers.
  std::optional<uint64_t> limit;
  static constexpr auto json_record() {
    return decode::struct_variant<ListQuarantinesInput>("Action::ListQuarantines",
                                                        decode::field("limit", &ListQuarantinesInput::limit));
  }
};
struct InstallAssetInput {
  // Required here, whereas MutateInput and ServiceUpdateInput make the asset optional.
  Asset asset;
  static constexpr auto json_record() {
    return decode::struct_variant<InstallAssetInput>("Action::InstallAsset",
                                                     decode::field("asset", &InstallAssetInput::asset));
  }
};

using Action = std::variant<ReadInput, AssertInput, InitInput, ClearInput, MutateInput, ServiceReadInput,
                            ServiceUpdateInput, RecreateInput, ListQuarantinesInput, InstallAssetInput>;
// A reference to the shared name table, not a second list. Position 6, for example, decodes a
// ServiceUpdateInput, which is also the alternative at index 6 of Action.
inline constexpr const auto& kOperations = source::names::kWorldview;

// The input of operation `index` (position in kOperations); `input` is null when absent. The
// result holds an Action.
decode::DecodeResult<std::any> decode_action_input(size_t index, const json::Value* input);

}  // namespace data::worldview
