// The `voice` source operation: readSnapshot, readReference, describe, copy, publish and
// bindings on the voice library, and the reference recordings stored beside it (named by the
// voice id as stored and the reference format). A new reference file and the changed library
// are written in one publication, so both appear or neither does.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::voice {

inline constexpr uint64_t kReferenceByteLimit = 20'971'520;

struct ReadReferenceInput {
  std::string id;
  static constexpr auto json_record() {
    using R = ReadReferenceInput;
    return decode::struct_variant<R>("Action::ReadReference", decode::field("id", &R::id));
  }
};
struct DescribeInput {
  json::Value draft;
  std::string bytes;
  std::optional<std::string> source_bytes;
  static constexpr auto json_record() {
    using R = DescribeInput;
    return decode::struct_variant<R>("Action::Describe", decode::field("draft", &R::draft),
                                     decode::field("bytes", &R::bytes),
                                     decode::field("sourceBytes", &R::source_bytes).with_default());
  }
};
struct CopyInput {
  json::Value voice;
  static constexpr auto json_record() {
    using R = CopyInput;
    return decode::struct_variant<R>("Action::Copy", decode::field("voice", &R::voice));
  }
};
enum class ReuseMode { None, Source, Catalog };
decode::Status decode_reuse_mode(const json::Value& value, ReuseMode& out);
struct PublishInput {
  json::Value voice;
  std::string bytes;
  ReuseMode reuse = ReuseMode::None;
  json::Value expected_library;
  static constexpr auto json_record() {
    using R = PublishInput;
    return decode::struct_variant<R>("Action::Publish", decode::field("voice", &R::voice),
                                     decode::field("bytes", &R::bytes),
                                     decode::field("reuse", &R::reuse).with(&decode_reuse_mode),
                                     decode::field("expectedLibrary", &R::expected_library));
  }
};
struct BindingsInput {
  json::Value role_bindings;
  json::Value character_bindings;
  json::Value expected_library;
  static constexpr auto json_record() {
    using R = BindingsInput;
    return decode::struct_variant<R>("Action::Bindings", decode::field("roleBindings", &R::role_bindings),
                                     decode::field("characterBindings", &R::character_bindings),
                                     decode::field("expectedLibrary", &R::expected_library));
  }
};

// The input decoder of the voice operation (indices of its six names).
decode::DecodeResult<std::any> decode_voice_input(size_t index, const json::Value* input);

Result<void> check_reference_bytes(const json::Value& voice, std::string_view bytes);
Result<json::Value> read_voice_reference(std::string_view root, const json::Value& voice);
Result<void> publish_voice_catalog(std::string_view root, const std::optional<std::string>& read_before,
                                   const json::Value& library, const json::Value* voice, const std::string* bytes);

Result<json::Value> run_plain_action(const source::NestedAction& action);
Result<json::Value> run_action(std::string_view root, const source::NestedAction& action);

// The operation as this module serves it: its plan rules, input decoder and handlers
// (describe and copy on the plain route, the others with the project root).
extern const source::SourceOperation kSourceOperation;

}  // namespace data::voice
