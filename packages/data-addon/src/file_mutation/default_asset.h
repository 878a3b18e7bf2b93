// The image a new scene or character can bring with it: checked (one ".webp" file name,
// standard Base64 of 1 byte to 10 MiB), then written create-only into the section's "_assets/"
// folder through the creation's publication. An image already stored under that name is
// left as it is and shared.
#pragma once

#include <string>
#include <string_view>

#include "base/data_error.h"
#include "file_mutation/input.h"
#include "publication/publication.h"

namespace data::file_mutation {

inline constexpr size_t kMaxDefaultAssetBytes = 10 * 1024 * 1024;

// Checks the asset, stages it unless something is already at its path, and answers the
// avatar value that points at it: "_assets/" and the file name as given.
Result<std::string> stage_default_asset(std::string_view root, std::string_view section, const Asset& asset,
                                        publication::Publication& pub);

}  // namespace data::file_mutation
