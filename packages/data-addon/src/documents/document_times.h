// The section's document-times store as the document readers need it: the file
// "<section folder>/.documents.json" read into a map of document id -> {createdAt, updatedAt,
// bodyHash}, and the rule that turns a stored entry (or its absence) into a document's times.
// The file's one reader and writer is the file-mutation times module; these are its names
// in the readers' terms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/project_files.h"
#include "file_mutation/times.h"

namespace data::document_times {

inline constexpr std::string_view kFileName = project_files::kDocumentTimesName;
inline constexpr uint64_t kReadLimit = 16'777'216;
inline constexpr uint64_t kMaxSafeInteger = 9'007'199'254'740'991ULL;

using Entry = file_mutation::TimesEntry;
// Ordered by id (byte order).
using TimesMap = file_mutation::TimesMap;

struct Times {
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
};

// The absolute path of the section's times file ("invalid_project_section" for a name that is
// not a document section; the resolver's refusals).
Result<std::string> document_times_path(std::string_view project_root, std::string_view section);

// The text of a times file as a map; never fails (unusable text or members are dropped).
TimesMap parse(std::string_view text);

// The store's own text: pretty JSON {"documents": {id: {"createdAt", "updatedAt",
// "bodyHash"}}} with a final line feed. "document_times_damaged" (message
// "invalid_document_times_entry") for an entry the store could not read back.
Result<std::string> serialize(const TimesMap& map);

// The section's map (empty when the file is missing), after bringing a file whose JSON differs
// from the store's form (key order aside) to that form; its original bytes are kept aside
// first (see file_mutation::read_times).
Result<TimesMap> read(std::string_view project_root, std::string_view section);

// createdAt from a ULID id's time when usable, else from the file's times; updatedAt from the
// modification time. Times are whole, non-negative milliseconds.
Times parse_ulid_time(const std::string* id, double mtime_ms, double birth_ms);

// The stored times of the id while its stored body hash still matches, else the file's.
Times lookup_entry(const TimesMap* map, const std::string* id, std::string_view body_hash, double mtime_ms,
                   double birth_ms);

}  // namespace data::document_times
