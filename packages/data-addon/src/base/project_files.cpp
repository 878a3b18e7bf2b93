// See project_files.h. The builders and parsers of the names with a variable part; each
// parser accepts exactly what its builder makes and nothing a user could have named alike.
#include "base/project_files.h"

#include "base/ids.h"

namespace data::project_files {
namespace {

std::string joined(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

// Spelled out instead of std::isalnum, whose answer depends on the locale and which must not be
// given a negative char.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The view returned points into the caller's `name` and lives no longer than its text. An
// upper-case UUID is refused, as is anything after the 36 characters.
std::optional<std::string_view> uuid_after(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  if (!is_canonical_uuid(rest)) return std::nullopt;
  return rest;
}

}  // namespace

std::string publication_journal_path(std::string_view publication_id) {
  std::string out = joined(kPublicationsFolder, "/", publication_id);
  return out.append("/").append(kPublicationJournalName);
}

// The label "notes" gives ".fablewick-recovery/notes-clear".
std::string clear_trash_folder(std::string_view label) { return joined(kRecoveryRoot, "/", label).append("-clear"); }

std::string map_sidecar_path(std::string_view folder) {
  return joined("worldviews/", folder, "/").append(kMapSidecarName);
}

std::string map_manifest_path(std::string_view folder) {
  return joined("worldviews/", folder, "/").append(kMapManifestName);
}

// The uuid goes in unchecked: it must be in canonical lower-case form, or parse_deleted_stage_name
// will not recognise the name again. The same holds for import_stage_name and its parser.
std::string deleted_stage_name(std::string_view uuid) { return joined(kDeletedStagePrefix, uuid); }

std::string import_stage_name(std::string_view uuid) { return joined(kImportStagePrefix, uuid); }

std::string renumber_temp_name(std::size_t position) {
  // The temporary text of the number lives until joined has copied it. Position 3 gives
  // ".fablewick-renumber-3.tmp", without zero padding.
  return joined(kRenumberTempPrefix, std::to_string(position), kTempSuffix);
}

std::string rename_temp_name(std::string_view ulid) { return joined(kRenameTempPrefix, ulid, kTempSuffix); }

std::string vector_rebuild_name(std::string_view digest) { return joined(kVectorRebuildPrefix, digest); }

std::optional<std::string_view> parse_write_temp_name(std::string_view name) {
  // The exact length is tested first, so the rest is known to be six characters:
  // ".fablewick-write-aB3xY9" yields "aB3xY9", while a seventh character or a hyphen among the six
  // yields nothing.
  if (name.size() != kWriteTempPrefix.size() + kWriteTempRandomLength || !name.starts_with(kWriteTempPrefix))
    return std::nullopt;
  std::string_view rest = name.substr(kWriteTempPrefix.size());
  for (char c : rest)
    if (!is_ascii_alnum(c)) return std::nullopt;
  return rest;
}

std::optional<std::string_view> parse_deleted_stage_name(std::string_view name) {
  return uuid_after(name, kDeletedStagePrefix);
}

std::optional<std::string_view> parse_import_stage_name(std::string_view name) {
  return uuid_after(name, kImportStagePrefix);
}

// Looser than the other parsers, as the digest's form is not checked. The bare prefix yields an
// empty view, not nullopt, so callers must test the optional and not the text's length.
std::optional<std::string_view> parse_vector_rebuild_name(std::string_view name) {
  if (!name.starts_with(kVectorRebuildPrefix)) return std::nullopt;
  return name.substr(kVectorRebuildPrefix.size());
}

}  // namespace data::project_files
