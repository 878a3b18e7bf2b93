// The manuscript inspection the project health audit runs: each listed document and the two
// settings pages are read (never written) and reported as "ok", "missing" or "damaged", so
// one unreadable file shows in its own entry and never hides the others.
#pragma once

#include <span>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "request/source_records.h"

namespace data::file_mutation {

// More manuscripts than this are refused as a whole with "local_data_invalid_request".
inline constexpr size_t kMaxInspectedManuscripts = 100000;

// {"documents": [{"relativePath", "section", "status", "error"?}], "settings": [{"kind",
// "relativePath", "status", "error"?}]}, documents in input order. A document is "missing"
// when no file is there, "damaged" when its section is unknown, its path is refused or its
// file cannot be read or parsed as a document ("error" holds the failure); settings pages
// likewise. Failures that ask for the request to run again (shared read) are returned.
Result<json::Value> inspect_manuscripts(std::string_view root, std::span<const source::DocumentLocator> manuscripts);

// The buffered input of the internal inspection action: the list of locators.
Result<json::Value> inspect_manuscripts_action(std::string_view root, const json::Value& input);

}  // namespace data::file_mutation
