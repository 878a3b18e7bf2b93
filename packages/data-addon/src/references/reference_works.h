// The project's reference works: one folder per work under "references", identified by the
// canonical UUID in its metadata file rather than by its folder name. The path rule for work
// paths ("<id>/<path inside the work>"), the walk that finds a work's chapter files, the work
// listing, the chapter reads and the chapter order.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "base/text_order.h"
#include "json/value.h"
#include "references/reference_reads.h"
#include "request/source_action.h"
#include "request/source_records.h"
#include "session/source_operation.h"

namespace data::references {

struct ReferenceWork {
  std::string source_work_id;
  std::string folder_name;
  std::string path;  // the work folder resolved under the project root
};

// A work path or a path inside a work: non-empty, not absolute, no NUL or "\", no empty
// segment (so no "//" and no trailing "/"), no segment beginning with ".".
bool is_safe_relative_path(std::string_view path) noexcept;

// "references/<folderName>[/<rest>]" for a work path of a listed work (first match wins).
Result<std::string> resolve_reference_work_dir(std::string_view work_path, const std::vector<ReferenceWork>& works);

// Appends the chapter files (".md", any letter case) below `folder`, depth first in listing
// order, as "/"-joined paths after `prefix`. Hidden entries and links are skipped.
Result<void> walk_reference_tree(const std::filesystem::path& folder, const std::string& prefix,
                                 std::vector<std::string>& out);
// Every chapter file of one work as "<sourceWorkId>/<path>".
Result<std::vector<std::string>> collect_work_file_paths(const ReferenceWork& work);

// The works of the project in the order the file system lists "references"; each work's
// metadata is read (and repaired or removed) on the way.
Result<std::vector<ReferenceWork>> list_reference_works(const std::string& project_root);
// The folder of the listed work with that canonical identifier: "reference_invalid_path" for
// another spelling, "reference_not_found" when no listed work has it.
Result<std::string> require_listed_work(const std::string& project_root, std::string_view source_work_id);
// The identifier of the listed work a "<id>/..." path belongs to: "reference_work_not_found"
// for a path without "/" or of no listed work.
Result<std::string> resolve_reference_work(const std::string& project_root, std::string_view file_name);
// The same against works already listed.
Result<std::string> listed_work_of(const std::vector<ReferenceWork>& works, std::string_view file_name);

// A chapter's display title from its file name: "0001-The Storm.md" -> "The Storm".
std::string title_from_file_name(std::string_view path);

// The document at a work path; none when the path is refused, names no listed work or the
// file is missing.
Result<std::optional<source::ReferenceDocument>> read_reference_document(const std::string& project_root,
                                                                        std::string_view work_path,
                                                                        const std::vector<ReferenceWork>& works);

// Sibling volume folders (the sub-folders of a work, at any depth) follow their creation
// time in nanoseconds, then the collator on their names. A folder whose creation time cannot
// be read takes the largest key, so such folders come last.
unsigned __int128 volume_creation_key(const std::filesystem::path& folder);
bool volume_precedes(const Collator& collator, std::string_view a_name, unsigned __int128 a_key,
                     std::string_view b_name, unsigned __int128 b_key);

// The number of a "NNN-..." chapter entry (at least three digits before the first "-"), else
// 2^53 - 1, so numbered chapters come before the others.
double chapter_number_key(std::string_view entry);

// The chapter files of the given works in chapter order, with each work's catalog loaded
// (and repaired or moved aside when damaged) on the way.
Result<std::vector<std::string>> list_reference_chapters(const std::string& project_root,
                                                         const std::vector<ReferenceWork>& works,
                                                         std::string_view locale);
// The chapter files of the given works in chapter order: the works in the given order, each
// work's own chapters before its volumes and every volume before the volumes inside it
// (siblings in volume order); inside one folder the number key, then the locale collator, and
// catalogued files trading places among their folder's catalogued slots by catalog order.
// `records` maps a sourceWorkId to an object whose member "catalog" is the work's catalog.
Result<std::vector<std::string>> list_reference_chapters_with_catalogs(const std::string& project_root,
                                                                      const std::vector<ReferenceWork>& works,
                                                                      const std::map<std::string, json::Value>& records,
                                                                      std::string_view locale);

// readReferenceDocument may run under shared read: a listing that must repair or remove a
// metadata file is refused there and runs again alone. resolveReferenceWork runs alone.
// readReferenceDocument is served by the routing through the read below.
extern const source::SourceOperation kReadDocumentOperation;
extern const source::SourceOperation kResolveWorkOperation;

// Fills the readReferenceDocument read when it is empty.
void install_read_document(source::ReadReferenceDocument& read_document);

}  // namespace data::references
