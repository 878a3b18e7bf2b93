// documentInspect: facts about document texts the host holds itself (hash, id, title, front
// matter, trimmed body, typed front-matter data, text after the front matter), computed only
// as far as the requested facts need. Touches no file.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::document {

// The reply object of one text: "hash" when asked for, then "parsed" (null when its front
// matter cannot be read) when any other fact is asked for.
Result<json::Value> inspect_document_file(std::string_view raw, std::span<const std::string> include);

// The documentInspect input: the texts of the documents to inspect and the facts to report.
inline constexpr std::string_view kInspectFields[] = {"hash", "id", "title", "frontmatter", "markdown", "data",
                                                      "content"};
// The fact-name list: each a name or a {name: null} object.
decode::Status decode_inspect_fields(const json::Value& value, std::vector<std::string>& out);
struct DocumentInspectInput {
  std::vector<std::string> raws;
  std::vector<std::string> include;  // each one of kInspectFields
  static constexpr auto json_record() {
    using R = DocumentInspectInput;
    return decode::record<R>("Input", decode::field("raws", &R::raws),
                             decode::field("include", &R::include).with(&decode_inspect_fields));
  }
};

}  // namespace data::document
