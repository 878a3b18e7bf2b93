// The locator that names one document of the project in source inputs: its file path
// relative to the project root and its section name (checked by the handler, not here).
// Both keys are required, nothing else is accepted, and each value must be a string.
// The record itself is one of the shared source records; this header adds the field matcher.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"

#include "request/source_records.h"

namespace data::source {

// Field matcher: 0 for "relativePath", 1 for "section"; any other key is the unknown-field
// refusal that lists the two names.
decode::DecodeResult<size_t> visit_document_locator_field(std::string_view key);

}  // namespace data::source
