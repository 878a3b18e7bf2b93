// saveFields: a change of one document's title and meta fields, guarded by the fields, the
// content hash and the avatar image the caller last saw, rendered into the existing file text
// and stored through writeDocument. Also the document record the mutations answer with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "file_mutation/document_read.h"
#include "file_mutation/input.h"
#include "json/value.h"
#include "session/project_context.h"

namespace data::file_mutation {

// {"title"} and/or {"meta": the document's values of the patch's meta keys, sorted}.
Result<json::Value> fields_of_document(const Fields& patch, const std::string& title, const json::Value& front_matter);
bool fields_differ(const json::Value& snapshot, const Fields& expected);

// The JSON view of one document of a section with a cache (its title, HTML, plain text,
// hashes, times and the section's meta members).
struct RecordSource {
  std::string title, html, plain_text, hash, body_hash;
  uint64_t word_count = 0, updated_at = 0;
  json::Value front_matter;
};
Result<json::Value> document_record(std::string_view root, std::string_view section, const RecordSource& document,
                                    std::string_view id, double sort_order,
                                    const std::optional<std::string>& volume_path);

Result<json::Value> save_fields(ProjectContext& context, const std::string& root, const SaveFieldsInput& input);

}  // namespace data::file_mutation
