// The identity edit engine: creations, updates and merges applied in order to an artifact held
// in memory, with the merged identities' source windows carried over to the survivor (and the
// survivor thinned to its window budget) in the caller's transaction. Also the two rules that
// decide when two identity names are the same: the name key and the identity field check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "references/identity_inputs.h"
#include "sqlite/sqlite.h"

namespace data::reference_identities {

inline constexpr std::string_view kSoftInvalid = "invalid";
inline constexpr std::string_view kSoftConflict = "conflict";
inline constexpr std::string_view kSoftNotFound = "not_found";

// Lower-cased, each run of characters other than letters and numbers one "-", no "-" at
// either end, cut to 120 UTF-16 units.
std::string label_key(std::string_view text);

struct FieldSet {
  std::string identity_type;
  std::string identity;              // trimmed
  std::vector<std::string> aliases;  // trimmed, each name key once, none with the name's key
};
// The trimmed fields when the type is one of the eleven and the name and every alias hold
// 1..=240 UTF-16 units after trimming; none otherwise.
std::optional<FieldSet> check_identity_fields(std::string_view identity_type, std::string_view identity,
                                              const std::vector<std::string>& aliases);

// Applies the edits in order to `artifact` (its "identities" read from a checked artifact).
// Answers none when every edit applied, or the soft code of the first edit that did not; the
// changes made until then are the caller's to discard.
Result<std::optional<std::string>> apply_identity_edits(sqlite::Connection& connection, const std::string& project_root,
                                                        const std::string& source_work_id, json::Value& artifact,
                                                        const std::vector<Edit>& edits);

}  // namespace data::reference_identities
