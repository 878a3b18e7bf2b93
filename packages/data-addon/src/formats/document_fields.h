// The 24 normalized front-matter fields that listings, caches, exports and the document
// writer read instead of raw front matter: fixed keys in a fixed order, each typed,
// trimmed and validated, so that nothing a person writes into front matter reaches them raw.
#pragma once

#include <initializer_list>
#include <string_view>

#include "json/value.h"
#include "base/shared_names.h"
#include "formats/yaml.h"

namespace data::markdown {

// DocumentFields: a JSON object with "id", "anchorBeatId", "avatar", "oneliner",
// "summary", "color", "icon", "faction", "mapImage", "parentLocation", "number" (only
// when present), "status", "role", "gender", "size", "tags", "aliases", "birthStoryDate",
// "age", "category", "pinX", "pinY", "relationships", "properties", in this order.
json::Value normalize_document_fields(const yaml::YamlValue& front_matter);

// yaml::to_json_value, except that timestamps become empty objects, so an unquoted date
// never passes for text.
json::Value fields_json_value(const yaml::YamlValue& value);

// The value when it is text equal to one of the allowed words, else JSON null.
json::Value allowed_text_or_null(const json::Value* value,
                                 std::initializer_list<std::string_view> allowed);

}  // namespace data::markdown
