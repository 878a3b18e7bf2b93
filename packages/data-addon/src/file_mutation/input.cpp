// Decodes the fileMutation operations' input records by position; times must be written as
// whole non-negative integers (1.0 and 1e3 are refused).
#include "file_mutation/input.h"

namespace data::file_mutation {

// The two checks give two different errors: the string "5" or 1.5 is refused as a wrong type,
// while -1 is an integer and gets past the first check, only to be refused as a wrong value by the
// range check. `out` is assigned only after both have passed, so a refusal leaves the caller's
// value untouched.
decode::Status decode_time(const json::Value& value, uint64_t& out) {
  // Integers only: the reader keeps a number written with a fraction or an exponent as a
  // float, so 1.0 and 1e3 are refused here like any other float.
  if (!value.is_integer()) return decode::refuse(decode::invalid_type(value, "u64"));
  auto u = value.as_u64();
  if (!u) return decode::refuse(decode::invalid_value(value, "u64"));
  out = *u;
  return {};
}

// A null clears `out`, so a value it held before does not survive. Anything else is decoded into
// the local `t` first, so `out` keeps its old content when decode_time refuses.
decode::Status decode_optional_time(const json::Value& value, std::optional<uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  uint64_t t = 0;
  if (auto r = decode_time(value, t); !r) return r;
  out = t;
  return {};
}

// Has no failing path: null, a scalar or a container is taken alike. What lands in `out` is the
// result of collapse_repeated, not the value as it was read.
decode::Status decode_json_value(const json::Value& value, json::Value& out) {
  out = decode::collapse_repeated(value);
  return {};
}

namespace {

// `I` is given apart from `T` because InitializeInput fills two places in the variant, where
// choosing by type alone would not compile. The index is also what Action::operation() reports
// later, so swapping 0 and 1 in the switch below would compile and yield the wrong operation.
template <size_t I, class T>
decode::DecodeResult<Action> alternative(const json::Value& input) {
  auto decoded = decode::from_value<T>(input);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  Action action;
  action.value.template emplace<I>(std::move(*decoded));
  return action;
}

}  // namespace

decode::DecodeResult<Action> decode_file_mutation_action(size_t index, const json::Value* input) {
  // Must come before the cast below: OperationId is one byte wide, so an index of 256 would wrap
  // to 0 and be taken for InspectSettingsInitialization.
  if (index >= std::size(kOperationNames))
    return decode::refuse(decode::invalid_value_desc(
        "integer `" + std::to_string(index) + "`", "variant index 0 <= i < " + std::to_string(std::size(kOperationNames))));
  if (input == nullptr) return decode::refuse(decode::missing_input());
  const json::Value& v = *input;
  switch (static_cast<OperationId>(index)) {
    case OperationId::InspectSettingsInitialization: return alternative<0, InitializeInput>(v);
    case OperationId::InitializeSettings: return alternative<1, InitializeInput>(v);
    case OperationId::ReadSettings: return alternative<2, ReadSettingsInput>(v);
    case OperationId::SaveSettings: return alternative<3, SaveSettingsInput>(v);
    case OperationId::ReadTimes: return alternative<4, ReadTimesInput>(v);
    case OperationId::SaveCreatedAt: return alternative<5, SaveCreatedAtInput>(v);
    case OperationId::NormalizeFilenames: return alternative<6, NormalizeFilenamesInput>(v);
    case OperationId::SyncTimes: return alternative<7, SyncTimesInput>(v);
    case OperationId::EnsureSection: return alternative<8, EnsureSectionInput>(v);
    case OperationId::CreateMissingProjectFile: return alternative<9, MissingProjectFile>(v);
    case OperationId::ReadSource: return alternative<10, ReadSourceInput>(v);
    case OperationId::CreateDocument: return alternative<11, CreateDocumentInput>(v);
    case OperationId::CopyDocument: return alternative<12, CopyDocumentInput>(v);
    case OperationId::PatchChapterMeta: return alternative<13, PatchChapterMetaInput>(v);
    case OperationId::SaveFields: return alternative<14, SaveFieldsInput>(v);
    case OperationId::SaveDocument: return alternative<15, SaveDocumentInput>(v);
    case OperationId::RestoreDocument: return alternative<16, RestoreDocumentInput>(v);
    case OperationId::WriteDocument: return alternative<17, WriteDocumentInput>(v);
  }
  // Reached when the name table is longer than the enum, so that an index passes the bounds check
  // but matches no case.
  return decode::refuse(decode::custom("unknown fileMutation operation"));
}

}  // namespace data::file_mutation
