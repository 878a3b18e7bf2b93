// The documents of one cached section that a replace rewrites, written together: one
// publication for all of them, the section's times file read and rewritten once, and one
// transaction that projects them all, so that after a crash anywhere the project shows all of
// them old or all of them new. A document the batch does not take as it stands (its file name
// would change, a check the writer makes would refuse it, its file changed since it was read)
// is left to the writer, which writes it on its own and answers as it always does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/data_error.h"
#include "file_mutation/document_read.h"
#include "json/value.h"
#include "session/project_context.h"

namespace data::search {

// One document to rewrite: the document as read and its replaced title and body.
struct ReplacedDocument {
  file_mutation::LocatedDocument current;
  std::string title, markdown;
};

// The new file text of one document, as the writer would write it. Its hashes and the
// rendering of its body are left to the publication, which works them out for every write at
// once on the search threads.
struct PlannedDocumentWrite {
  size_t index = 0;  // the document's place in the caller's list
  std::string id, path, relative_path, text, expected_hash, parsed_title, parsed_body;
  std::string body;  // the body as the text holds it, untrimmed: what the index renders
  bool body_changed = false;
};

// The write of `doc` as the writer would make it, or none when the writer has to make it
// itself.
std::optional<PlannedDocumentWrite> plan_document_write(ProjectContext& context, const std::string& root,
                                                        const std::string& section, const ReplacedDocument& doc);

// What a batch published: per write, in order, its place and its {"filename", "contentHash",
// "bodyChanged"}; the places of the writes it left to the writer (their files changed since
// they were read); and the failure of the clean-up after the commit, if any (every write
// stands then).
struct PublishedBatch {
  std::vector<std::pair<size_t, json::Value>> written;
  std::vector<size_t> left;
  std::optional<DataError> after_commit;
};
// A failure before the commit. The publication was taken back, unless `unsettled`: taking it
// back failed too, and the files may stand in part until the recovery finishes it.
struct BatchFailure {
  DataError error;
  bool unsettled = false;
};
std::expected<PublishedBatch, BatchFailure> publish_document_writes(ProjectContext& context, const std::string& root,
                                                                    const std::string& section,
                                                                    const std::string& locale,
                                                                    const std::vector<PlannedDocumentWrite>& writes);

}  // namespace data::search
