// The form of a reference path (a work id, "/", then the path inside the work) that may be
// joined under the "references" folder: it can name nothing outside its work's folder and
// nothing hidden.
#pragma once

#include <string_view>

namespace data::references {

// Not empty, no leading "/", no NUL and no backslash, and no "/"-separated segment empty or
// beginning with "." (so ".", ".." and hidden names are refused).
bool is_safe_relative_path(std::string_view path) noexcept;

}  // namespace data::references
