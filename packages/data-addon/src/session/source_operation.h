// One source operation as the module that serves it describes it: its plan rules, the
// decoder of its second-level input and its handler on each route it travels. The routing
// lists the descriptors (routing/source_operations.cpp) and reads nothing else to build the
// rule table, register the decoders and fill the route slots, so an operation's rules and
// its handlers cannot come from two places. Services that wire one module to another stay
// with the routing, which alone sees both.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation_rules.h"

namespace data {
struct ProjectContext;
}

namespace data::source {

struct SourceOperation {
  using Plain = Result<json::Value> (*)(const SourceAction&);
  using WithoutStore = Result<json::Value> (*)(const std::string& root, const SourceAction&);
  using WithStore = Result<json::Value> (*)(ProjectContext&, const SourceAction&);

  // Whether installing again (the module table reinstalled by a test that replaced a handler
  // or a decoder) keeps what is there or puts the owner's own back.
  enum class Fill : uint8_t { IfEmpty, Always };

  const OperationRules* rules = nullptr;  // its operation is rules->operation
  NestedInputDecoder decoder = nullptr;   // none: the input stays buffered until the handler reads it
  Fill decoder_fill = Fill::IfEmpty;
  // The step of the install that registers the decoder: with the decoders alone
  // (install_owner_decoders, which the decoding tests run by itself, so the other operations'
  // inputs stay buffered there) or with the handlers.
  enum class DecoderStep : uint8_t { WithDecoders, WithHandlers };
  DecoderStep decoder_step = DecoderStep::WithDecoders;
  // Registers the decoders of the fields of a record input that belong to the module.
  void (*field_decoders)() = nullptr;
  Plain plain = nullptr;
  WithoutStore without_store = nullptr;
  WithStore with_store = nullptr;
  Fill slot_fill = Fill::IfEmpty;
  // Run when the handlers are installed (what the operation needs of the request reader).
  void (*on_install)() = nullptr;

  Operation operation() const { return rules->operation; }
  // Its second-level operation names (request/source_nested_operations.h, which the owner's
  // decoder reads too); empty for the operations whose input is a record.
  std::span<const std::string_view> names() const { return nested_frame(operation()).operations; }
};

// The handler without the store of an owner whose `run(root, nested)` takes the request's
// second-level action; a request without one is a bad request.
template <Result<json::Value> (*run)(const std::string&, const NestedAction&)>
Result<json::Value> run_nested_without_store(const std::string& root, const SourceAction& action) {
  const NestedAction* nested = action.nested();
  if (nested == nullptr) return fail(invalid_request_data_error());
  return run(root, *nested);
}

}  // namespace data::source
