// Decodes the worldview action's input records by operation position; each is an object (the
// positional form stays allowed only for the Mutation and Asset records inside it).
#include "worldview/action_input.h"

#include "decode/alternatives.h"

namespace data::worldview {

namespace {

constexpr std::string_view kUnitNames[] = {"Action::Read", "Action::Assert", "Action::Init"};

template <class T>
decode::DecodeResult<std::any> record_input(const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  // An input record is an object; the positional array form is refused here (it stays
  // allowed for the Mutation and Asset records inside it).
  if (!input->is_object()) return decode::refuse(decode::invalid_type(*input, T::json_record().expected()));
  return decode::as_any(decode::as<Action, T>(*input));
}

}  // namespace

std::optional<std::string> Mutation::named_map() const {
  return std::visit(
      [](const auto& m) -> std::optional<std::string> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ClearImage>) return m.map_id;
        else if constexpr (requires { m.map_id; }) return m.map_id;
        else return std::nullopt;
      },
      value);
}

decode::DecodeResult<std::any> decode_action_input(size_t index, const json::Value* input) {
  if (index <= 2) {
    if (input != nullptr && !input->is_null())
      return decode::refuse(decode::invalid_type(*input, "unit variant " + std::string(kUnitNames[index])));
    if (index == 0) return std::any(Action(ReadInput{}));
    if (index == 1) return std::any(Action(AssertInput{}));
    return std::any(Action(InitInput{}));
  }
  switch (index) {
    case 3: return record_input<ClearInput>(input);
    case 4: return record_input<MutateInput>(input);
    case 5: return record_input<ServiceReadInput>(input);
    case 6: return record_input<ServiceUpdateInput>(input);
    case 7: return record_input<RecreateInput>(input);
    case 8: return record_input<ListQuarantinesInput>(input);
    case 9: return record_input<InstallAssetInput>(input);
    default: return decode::refuse(decode::unknown_variant("", kOperations));
  }
}

}  // namespace data::worldview
