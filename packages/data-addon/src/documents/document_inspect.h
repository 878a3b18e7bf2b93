// documentInspect: facts about document texts the host holds itself (hash, id, title, front
// matter, trimmed body, typed front-matter data, text after the front matter), computed only
// as far as the requested facts need. Touches no file.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::document {

// The reply object of one text: "hash" when asked for, then "parsed" (null when its front
// matter cannot be read) when any other fact is asked for.
Result<json::Value> inspect_document_file(std::string_view raw, std::span<const std::string> include);

}  // namespace data::document
