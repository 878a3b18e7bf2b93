// What can be checked of a staged project vector store before it replaces the live one:
// the chunk table must be there with at least one committed version. A staging folder that
// was prepared but never filled (or only partly written) is not published, so the live
// store is never swapped for something incomplete.
#pragma once

#include <string>
#include <string_view>

#include "base/data_error.h"

namespace data::project_vectors {

inline constexpr std::string_view kChunkTableName = "local_search_chunks_v1";

// Whether the store folder `store` (a real folder reached through real folders) holds the
// chunk table: the folder "local_search_chunks_v1.lance" with a "_versions" folder that
// holds at least one regular "*.manifest" file. Entries are examined without following
// links; a link or special file where a folder or manifest belongs counts as absent.
// "local_data_path_invalid" / "local_data_io_failed" when the store folder itself cannot be
// reached.
Result<bool> staged_chunk_table_present(const std::string& store);

}  // namespace data::project_vectors
