// The reference reads that the dispatcher without the store completes itself: the reference
// document with its rendered HTML, and the two narrowed reference listings (sourceWorks and
// workMeta). The reference modules supply the reads (SourceHandlers slots).
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/source_action.h"
#include "request/source_records.h"
#include "session/source_operation.h"

namespace data::source {

// The reference document named by a "references/"-relative file name, none when absent.
using ReadReferenceDocument =
    std::function<Result<std::optional<ReferenceDocument>>(const std::string& root, const std::string& file_name)>;
// The reference listing object ("sourceWorks" and, when present, "warnings").
using ListReferenceWorks = std::function<Result<json::Value>(const std::string& root, const std::string& locale)>;
// A work's metadata from its resolved folder (one visible folder name under "references").
using ReadWorkMetadata = std::function<Result<json::Value>(const std::string& root, const std::string& work_folder)>;
// The routing's SourceHandlers members of the same names, as the operations' routes read them.
RoutingService<ReadReferenceDocument>& read_reference_document_service();
RoutingService<ListReferenceWorks>& list_reference_works_service();
RoutingService<ReadWorkMetadata>& read_work_metadata_service();

struct ReferenceListInput {
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<ReferenceListInput>("Workspace", decode::field("locale", &ReferenceListInput::locale));
  }
};

// A work folder's name under "references", given as "relativeRoot" or as "sourceWorkId" (the
// two spellings callers use), exactly one of them.
struct WorkMetaInput {
  std::optional<std::string> relative_root;
  std::optional<std::string> source_work_id;
  static constexpr auto json_record() {
    return decode::record<WorkMetaInput>("WorkMeta", decode::field("relativeRoot", &WorkMetaInput::relative_root),
                                         decode::field("sourceWorkId", &WorkMetaInput::source_work_id));
  }
};

// The referenceList input decoder installed by default.
decode::DecodeResult<std::any> decode_reference_list_input(size_t index, const json::Value* input);

// null for no document; else its object with "html" (the Markdown content rendered) added.
Result<json::Value> read_reference_document_value(const ReadReferenceDocument& read, const std::string& root,
                                                  const std::string& file_name);
Result<json::Value> run_reference_list(const ListReferenceWorks& list, const ReadWorkMetadata& read_metadata,
                                       const std::string& root, const NestedAction& action);

}  // namespace data::source
