// The plotline module's place in the source routing: the plan rules of `plotline`,
// `plotlineBody` and `readBeatDescription`, their input decoders and their handlers.
#pragma once

#include <functional>
#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/project_context.h"
#include "session/source_operation_rules.h"

namespace data::plotline {

extern const source::OperationRules kSourceRules;      // plotline
extern const source::OperationRules kBodyRules;        // plotlineBody
extern const source::OperationRules kDescriptionRules; // readBeatDescription

struct SourceSlots {
  std::function<Result<json::Value>(const source::SourceAction&)>* plain = nullptr;
  std::function<Result<json::Value>(const std::string&, const source::SourceAction&)>* without_store = nullptr;
  std::function<Result<json::Value>(ProjectContext&, const source::SourceAction&)>* with_store = nullptr;
};

// Registers the input decoders and fills the handler slots of the three operations.
void install_source_handlers(const SourceSlots& plotline, const SourceSlots& body, const SourceSlots& description);

}  // namespace data::plotline
