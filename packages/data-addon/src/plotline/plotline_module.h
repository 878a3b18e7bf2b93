// The plotline module's place in the source routing: the plan rules of `plotline`,
// `plotlineBody` and `readBeatDescription`, their input decoders and their handlers.
#pragma once

#include <string>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/project_context.h"
#include "session/source_operation.h"

namespace data::plotline {

// The readBeatDescription input: the beat whose description is read.
struct BeatLocator {
  std::string beat_id;
  static constexpr auto json_record() {
    return decode::record<BeatLocator>("BeatLocator", decode::field("beatId", &BeatLocator::beat_id));
  }
  bool operator==(const BeatLocator&) const = default;
};

// The three operations as this module serves them: their plan rules, input decoders and
// handlers.
extern const source::SourceOperation kPlotlineOperation;
extern const source::SourceOperation kBodyOperation;
extern const source::SourceOperation kDescriptionOperation;

}  // namespace data::plotline
