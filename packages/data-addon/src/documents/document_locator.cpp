// Reading of the document locator record; the shared record decoder applies the rules.
#include "documents/document_locator.h"

namespace data::source {

namespace {
constexpr std::string_view kLocatorFields[] = {"relativePath", "section"};
}

decode::DecodeResult<size_t> visit_document_locator_field(std::string_view key) {
  return decode::field_index(key, kLocatorFields);
}

}  // namespace data::source
