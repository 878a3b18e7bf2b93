// Finding a document by its id: the section cache names its file, and the file's own
// front-matter id confirms it. A cached path is never trusted alone: another editor may have
// renamed the document away and written another one under its old name, and acting on that
// file would overwrite the other document. Every write of a document named by its id
// (saves, field saves, chapter meta, copies, the document write, documentEdit) goes through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "file_mutation/document_read.h"
#include "file_mutation/section_cache.h"
#include "session/project_context.h"

namespace data::file_mutation {

struct DocumentById {
  CacheRow row;               // the cache row that names the file
  LocatedDocument document;   // the file, holding the id asked for
};

// The document `id` of `section`. When the cache has no row for it, or its file is missing
// or holds another id, the section's cache is brought in line with its files once (the
// scanner's section sync, in a transaction and publication of its own) and the row read
// again; none when the id is still not found in a file of its own.
Result<std::optional<DocumentById>> locate_by_id(ProjectContext& context, const std::string& root,
                                                 const std::string& section, const std::string& id,
                                                 const std::string& locale);

// The file at `relative_path` when it holds `id`; otherwise as locate_by_id.
Result<std::optional<LocatedDocument>> locate_at_or_by_id(ProjectContext& context, const std::string& root,
                                                          const std::string& section,
                                                          const std::string& relative_path, const std::string& id,
                                                          const std::string& locale);

}  // namespace data::file_mutation
