// The project root's folder, checked for one request in one lookup.
#pragma once

#include <optional>
#include <string_view>

#include "file_write/probe.h"

namespace data {

// A descriptor of the folder at `root` (an absolute path), checked as a walk from "/" checks
// it: every component a real folder, none a link. Where the system can refuse every link of a
// lookup itself, that is one call instead of an open per component. None when the check fails
// or cannot be made so: the caller's walks then start from "/" as always and meet the same
// failure there.
std::optional<file_write::UniqueFd> checked_root_folder(std::string_view root);

}  // namespace data
