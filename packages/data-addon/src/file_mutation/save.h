// saveDocument: the editor's save of one document of a section with a cache (a chapter, a
// character, a scene or a worldview entry). It refuses a save made on an outdated version,
// applies the new content to the document on disk, writes nothing when nothing changed, and
// otherwise hands the complete document to writeDocument. Expected refusals are answered as
// data under "result".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "file_mutation/document_read.h"
#include "file_mutation/input.h"
#include "formats/document_content.h"
#include "json/value.h"
#include "session/project_context.h"

namespace data::file_mutation {

inline constexpr std::string_view kDocumentFieldsInvalid = "document_fields_invalid";

// The content of a save applied to the document it replaces.
struct AppliedContent {
  std::string title;
  std::string body;
  // The body's HTML, plain text and word count; shared with the nested write, whose
  // projection of the written file reuses them when the file's body renders alike.
  std::shared_ptr<const markdown::RenderedText> rendered;
  uint64_t word_count = 0;
  uint64_t content_size = 0;  // Unicode scalar values of the body
  json::Value front_matter;
};

// Only worldview documents take a patch, and only of "color" (null or "#" and six hex digits).
Result<void> check_meta_patch(std::string_view section, const std::optional<json::Value>& patch);
Result<AppliedContent> apply_content(const Content& content, const LocatedDocument& current,
                                     std::string_view document_id, const std::optional<json::Value>& patch);
// The body without a leading level-one heading that repeats `title` (and the blank lines
// after it).
std::string strip_repeated_title(std::string_view body, std::string_view title);
bool content_unchanged(const Content& content, const AppliedContent& applied, const LocatedDocument& current);

Result<json::Value> save_document(ProjectContext& context, const std::string& root, const SaveDocumentInput& input);

}  // namespace data::file_mutation
