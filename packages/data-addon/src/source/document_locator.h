// The locator that names one document of the project in source inputs: its file path
// relative to the project root and its section name (checked by the handler, not here).
// Both keys are required, nothing else is accepted, and each value must be a string.
// The shared source records (source/records.h) own the record where they are part of the
// build; this header then only adds the field matcher.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "decode/decode.h"
#include "json/value.h"
#include "shared_names.h"

#if __has_include("source/records.h")
#include "source/records.h"
#define DATA_SOURCE_RECORDS_OWN_LOCATOR 1
#else
namespace data::source {

struct DocumentLocator {
  std::string relative_path;
  std::string section;

  bool operator==(const DocumentLocator&) const = default;

  static constexpr auto json_record() {
    return decode::record<DocumentLocator>("DocumentLocator",
                                           decode::field("relativePath", &DocumentLocator::relative_path),
                                           decode::field("section", &DocumentLocator::section));
  }
};

// One locator from a buffered value (read with json::DuplicateKeys::KeepAll so that a
// repeated key is refused).
decode::DecodeResult<DocumentLocator> deserialize_document_locator(const json::Value& value);

}  // namespace data::source
#endif

namespace data::source {

// Field matcher: 0 for "relativePath", 1 for "section"; any other key is the unknown-field
// refusal that lists the two names.
decode::DecodeResult<size_t> visit_document_locator_field(std::string_view key);

}  // namespace data::source
