// One source operation as the module that serves it describes it: its plan rules, the
// decoder of its second-level input or the codec of its record input, its handler on each route it travels and, where a
// route serves it otherwise than from its slot, how that route runs it and tells that it is
// served. The routing lists the descriptors (routing/source_operations.cpp) and reads
// nothing else to build the rule table, register the decoders, fill the route slots,
// dispatch and check the slots at start-up, so an operation's rules and its handlers cannot
// come from two places. Services that wire one module to another stay with the routing,
// which alone sees both.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/family_registry.h"
#include "session/source_operation_rules.h"

namespace data {
struct ProjectContext;
}

namespace data::source {

inline constexpr auto kInvalidOperation = error_codes::kInvalidOperation;

// The route slots of the routing, one of each per operation, filled from the descriptors.
using PlainSlot = std::function<Result<json::Value>(const SourceAction&)>;
using WithoutStoreSlot = std::function<Result<json::Value>(const std::string& root, const SourceAction&)>;
using WithStoreSlot = std::function<Result<json::Value>(ProjectContext&, const SourceAction&)>;

// "the operation source.<op>.<action> is not available in this build".
inline DataError unsupported_operation(const SourceAction& action) {
  std::string what(action.name());
  if (std::string_view sub = action.nested_name(); !sub.empty()) what += "." + std::string(sub);
  return data::unsupported_operation("source", what);
}

// One operation's three slots as the routing filled them.
struct OperationSlots {
  const PlainSlot& plain;
  const WithoutStoreSlot& without_store;
  const WithStoreSlot& with_store;
};

// How a route serves an operation that its dispatcher does not serve from the operation's
// slot alone (a few second-level names only, or through a module function the routing
// holds): `run` serves the action, `filled` tells whether what `run` reaches is installed.
// The two stand side by side, since the start-up slot check reads the one and requests the
// other; the route test holds them to each other.
template <class... Context>
struct ServedRoute {
  Result<json::Value> (*run)(Context..., const SourceAction&, const OperationSlots&) = nullptr;
  bool (*filled)(const SourceAction&, const OperationSlots&) = nullptr;
};

// A module function the routing holds for an operation (a SourceHandlers member that tests
// may replace), as the operation's own route reads it. The routing binds its member here
// when it first makes its slots; unbound, it reads as empty.
template <class Service>
class RoutingService {
 public:
  void bind(const Service& held) { held_ = &held; }
  const Service& get() const {
    static const Service kNone{};
    return held_ != nullptr ? *held_ : kNone;
  }

 private:
  const Service* held_ = nullptr;
};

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
  // The codec of the record input of an operation with no second-level names (registered
  // first of all the decoders, by install_record_codecs, whatever the step above); the
  // request decoder refuses such an operation without one.
  const RecordCodec* record = nullptr;
  Plain plain = nullptr;
  WithoutStore without_store = nullptr;
  WithStore with_store = nullptr;
  Fill slot_fill = Fill::IfEmpty;
  // Set where the route's dispatcher serves the operation otherwise than from its slot.
  ServedRoute<> plain_route{};
  ServedRoute<const std::string&> without_store_route{};
  ServedRoute<ProjectContext&> with_store_route{};
  // Run when the handlers are installed (what the operation needs of the request reader).
  void (*on_install)() = nullptr;

  Operation operation() const { return rules->operation; }
  // Its second-level operation names (request/source_nested_operations.h, which the owner's
  // decoder reads too); empty for the operations whose input is a record.
  std::span<const std::string_view> names() const { return nested_frame(operation()).operations; }
};

// The slot without the store serves the action; empty, the operation is not in this build.
inline Result<json::Value> run_slot(const WithoutStoreSlot& slot, const std::string& root, const SourceAction& action) {
  if (!slot) return std::unexpected(unsupported_operation(action));
  return slot(root, action);
}

// An operation with no handler of its own without the store is served from its input alone
// there, as on the plain route (the root is not used).
inline Result<json::Value> run_slot_or_plain(const std::string& root, const SourceAction& action,
                                             const OperationSlots& slots) {
  if (!slots.without_store && slots.plain) return slots.plain(action);
  return run_slot(slots.without_store, root, action);
}
inline bool slot_or_plain_filled(const SourceAction&, const OperationSlots& slots) {
  return slots.without_store || slots.plain;
}

// The handler without the store of an owner whose `run(root, nested)` takes the request's
// second-level action; a request without one is a bad request.
template <Result<json::Value> (*run)(const std::string&, const NestedAction&)>
Result<json::Value> run_nested_without_store(const std::string& root, const SourceAction& action) {
  const NestedAction* nested = action.nested();
  if (nested == nullptr) return fail(invalid_request_data_error());
  return run(root, *nested);
}

}  // namespace data::source
