#include "file_mutation/default_asset.h"

#include <array>

#include "file_mutation/field_references.h"
#include "file_mutation/helpers.h"
#include "file_mutation/placement.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"

namespace data::file_mutation {
namespace {

constexpr std::string_view kInvalidImage = "invalid_image";
constexpr std::string_view kAssetsFolder = "_assets";

constexpr std::array<int8_t, 256> kSextets = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}();

bool ends_with_webp(std::string_view name) {
  if (name.size() < 5) return false;
  std::string tail(name.substr(name.size() - 5));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".webp";
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected("Base64 text length " + std::to_string(text.size()) + " is not a multiple of 4");
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const int8_t sextet = kSextets[static_cast<unsigned char>(text[i])];
    if (sextet < 0)
      return std::unexpected("invalid Base64 character " + std::to_string(static_cast<unsigned char>(text[i])) +
                             " at offset " + std::to_string(i));
    group = (group << 6) | static_cast<uint32_t>(sextet);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
    }
  }
  // The last group holds 2 (two "=") or 3 (one "=") characters; the bits they carry beyond the
  // decoded bytes must be zero, so that every byte string has exactly one text.
  if (padding == 2) {
    if (group & 0xF) return std::unexpected("Base64 text has non-zero bits after its last byte");
    out.push_back(static_cast<char>(group >> 4));
  } else if (padding == 1) {
    if (group & 0x3) return std::unexpected("Base64 text has non-zero bits after its last byte");
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  return out;
}

Result<std::string> stage_default_asset(std::string_view root, std::string_view section, const Asset& asset,
                                        publication::Publication& pub) {
  if (!is_valid_path_segment(asset.filename) || !ends_with_webp(asset.filename))
    return fail(std::string(kInvalidImageTarget));
  auto bytes = decode_base64(asset.bytes);
  if (!bytes) return fail(std::string(kInvalidImage), std::move(bytes).error());
  if (bytes->empty() || bytes->size() > kMaxDefaultAssetBytes) return fail(std::string(kInvalidImage));
  const std::string folder = TRY(section_folder(section));
  const std::string path =
      TRY(resolve_project_relative_path(root, folder + "/" + std::string(kAssetsFolder) + "/" + asset.filename, true));
  if (!TRY(file_write::probe_path(path))) {
    TRY(ensure_parent_folders(path, pub));
    TRY(pub.write_file(path, *bytes, true));
  }
  return std::string(kAssetsFolder) + "/" + asset.filename;
}

}  // namespace data::file_mutation
