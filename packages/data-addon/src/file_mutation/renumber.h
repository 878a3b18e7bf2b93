// Chapter renumbering: the n-th chapter of the chapters manifest (counted across volumes)
// carries the n-th chapter label in its "number", at the start of its heading and of its file
// name. Changing chapters first move to temporary names, then get their final ones, so two
// chapters can swap numbers (one whose new name is free and wanted by no other, and whose old
// name no other wants, goes there straight); a chapter whose new text is as long as the old
// (its number keeps its digits) has the changed bytes written over in place at the name it has
// then, keeping its file, and the others are written anew. Everything is staged in the caller's publication and
// the index updates run in the caller's transaction.
#pragma once

#include <string>
#include <vector>

#include "base/data_error.h"
#include "publication/publication.h"
#include "session/project_context.h"

namespace data::file_mutation {

// The page cache (KiB, sqlite::WideCache) for a transaction that renumbers chapters: room
// for the rows of every chapter of a long book, which all change with their numbers.
inline constexpr int kRenumberingCacheKib = 64 * 1024;

struct RenumberedChapter {
  // Project-relative paths; the hash of the text written at `to_path`, which carries `id`.
  std::string from_path, to_path, content_hash;
  std::string id;
  std::string absolute;  // to_path as the publication names it
};
struct RenumberResult {
  std::vector<RenumberedChapter> changed;
  std::vector<std::string> missing;
};

// Without full_check, chapters whose file names already begin with their label are not read.
Result<RenumberResult> renumber_chapters(ProjectContext& context, const std::string& root, const std::string& locale,
                                         publication::Publication& pub, bool full_check);

}  // namespace data::file_mutation
