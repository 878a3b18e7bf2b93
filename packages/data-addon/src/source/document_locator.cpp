// Reading of the document locator record; the shared record decoder applies the rules.
#include "source/document_locator.h"

namespace data::source {

namespace {
constexpr std::string_view kLocatorFields[] = {"relativePath", "section"};
}

#ifndef DATA_SOURCE_RECORDS_OWN_LOCATOR
decode::DecodeResult<DocumentLocator> deserialize_document_locator(const json::Value& value) {
  DocumentLocator out;
  if (auto r = decode::decode_value(value, out); !r) return decode::refuse(std::move(r).error());
  return out;
}
#endif

decode::DecodeResult<size_t> visit_document_locator_field(std::string_view key) {
  for (size_t i = 0; i < std::size(kLocatorFields); ++i)
    if (kLocatorFields[i] == key) return i;
  return decode::refuse(decode::unknown_field(key, kLocatorFields));
}

}  // namespace data::source
