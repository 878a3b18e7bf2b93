// The reads of the referenceWork action that stand on the reference list: which work a
// selection of chapters belongs to, the bounded identity source of a selection, and the
// management snapshot of one work with its two guard hashes. None of them writes; the list is
// asked never to refuse on its cache's account (it then leaves its cache alone).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"

namespace data::reference_work {

inline constexpr size_t kIdentityMaxChapters = 100'000;
inline constexpr size_t kIdentityMaxUnits = 64'000'000;  // UTF-16 code units of chapter text

// The id of the work a selection of chapters belongs to: the given id when there is one (it
// must be canonical and name a listed work), else the work of the first listed chapter whose
// file name is among the trimmed names ("reference_work_not_found" when none is).
Result<json::Value> identify_work(const std::string& root, const std::optional<std::string>& source_work_id,
                                  const std::vector<std::string>& file_names, const std::string& locale);

// {"prepared": {"chapters","sourceWorkId","rawLanguage","sourceHash","sourceTruncated"}}, or
// {"result": {"ok": false, "errorCode"}} for an empty selection, nothing readable or a work id
// that is not canonical. At most 100,000 chapters and 64,000,000 UTF-16 units of text are
// taken; what does not fit is left out (a lone longer chapter is cut) and the source says so.
Result<json::Value> build_identity_source(const std::string& root, const std::optional<std::string>& source_work_id,
                                          const std::vector<std::string>& file_names, const std::string& locale);

// {"work","chapters","volumes","sourceHash","contentHash"} of one work. `sourceHash` follows the
// chapter names and texts only; `contentHash` everything the snapshot shows.
Result<json::Value> management_snapshot(const std::string& root, const std::string& source_work_id,
                                        const std::string& locale);

}  // namespace data::reference_work
