// Checks a new scene's or character's image and stages it create-only under the section's
// "_assets/" in the creation's publication; an image already there under that name is shared.
#include "file_mutation/default_asset.h"

#include "base/base64.h"
#include "file_mutation/field_references.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/placement.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"

namespace data::file_mutation {
namespace {

constexpr std::string_view kInvalidImage = "invalid_image";
constexpr std::string_view kAssetsFolder = "_assets";

// Folds ASCII letters only, so "Map.WEBP" passes while ".webp" elsewhere than at the end does not.
bool ends_with_webp(std::string_view name) {
  if (name.size() < 5) return false;
  std::string tail(name.substr(name.size() - 5));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".webp";
}

}  // namespace

Result<std::string> stage_default_asset(std::string_view root, std::string_view section, const Asset& asset,
                                        publication::Publication& pub) {
  // The name has to be a single path segment because it is joined into the path below; this check
  // also runs before the Base64 decoding, so a bad name costs no decoding.
  if (!is_valid_path_segment(asset.filename) || !ends_with_webp(asset.filename))
    return fail(std::string(kInvalidImageTarget));
  auto bytes = decode_base64(asset.bytes);
  if (!bytes) return fail(DataError::from_base64_error(kInvalidImage, bytes.error()));
  // The limit applies to the decoded bytes: 10485760 pass, 10485761 do not.
  if (bytes->empty() || bytes->size() > kMaxDefaultAssetBytes) return fail(std::string(kInvalidImage));
  const std::string folder = TRY(section_folder(section));
  const std::string path =
      TRY(resolve_project_relative_path(root, folder + "/" + std::string(kAssetsFolder) + "/" + asset.filename, true));
  // When something is already at the path, the new bytes are dropped without being compared with
  // it, and the same avatar value is still returned.
  if (!TRY(file_write::probe_path(path))) {
    TRY(ensure_parent_folders(path, pub));
    TRY(pub.write_file(path, *bytes, true));
  }
  // Relative to the section folder, not the project root, because check_avatar puts the section
  // folder in front of the avatar value itself.
  return std::string(kAssetsFolder) + "/" + asset.filename;
}

}  // namespace data::file_mutation
