// Observing documents for their times: a document file as it lies on disk, and the write of a
// document's new text together with its times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "file_mutation/times.h"
#include "publication/publication.h"

namespace data::file_mutation {

inline constexpr std::string_view kSaveConflict = "save_conflict";

struct DocumentFileObservation {
  std::string body_hash;
  std::optional<std::string> document_id;
  double modification_time = 0;
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
};

// The title-and-body hash and the id of a document text, as the times of a document without
// an entry are derived from its old text.
struct BodyFacts {
  std::string body_hash;
  std::optional<std::string> id;
};
Result<BodyFacts> body_facts(std::string_view text);

// None when the file is missing; the path must lie in the section's folder.
Result<std::optional<DocumentFileObservation>> observe_document_file(std::string_view root,
                                                                     std::string_view relative_path,
                                                                     std::string_view section, const TimesMap* map);

struct TimesWriteOutcome {
  std::optional<DataError> times_warning;  // recording the times failed after the write
  uint64_t updated_at = 0;
  struct timespec modified {};  // the modification time given to the written file
};

// Writes `text` over the document at `path` in the publication, provided the file still has
// the SHA-256 `expected_hash` ("save_conflict" otherwise, also for a missing file), then
// records its times through the same publication. A failure of the recording does not fail
// the write: it becomes the outcome's warning. `body_hash`: the title-and-body hash of `text`
// when the caller has already parsed it (it is computed here otherwise); `content_hash`: the
// SHA-256 of `text` when the caller has already taken it.
Result<TimesWriteOutcome> observe_document_times(std::string_view root, std::string_view section,
                                                 const std::string& path, const std::string& document_id,
                                                 std::string_view text, std::string_view expected_hash,
                                                 publication::Publication& pub,
                                                 std::optional<std::string_view> body_hash = std::nullopt,
                                                 std::optional<std::string_view> content_hash = std::nullopt);

}  // namespace data::file_mutation
