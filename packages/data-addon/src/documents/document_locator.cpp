// Reading of the document locator record; the shared record decoder applies the rules.
#include "documents/document_locator.h"

namespace data::source {

namespace {
constexpr std::string_view kLocatorFields[] = {"relativePath", "section"};
}

decode::DecodeResult<size_t> visit_document_locator_field(std::string_view key) {
  for (size_t i = 0; i < std::size(kLocatorFields); ++i)
    if (kLocatorFields[i] == key) return i;
  return decode::refuse(decode::unknown_field(key, kLocatorFields));
}

}  // namespace data::source
