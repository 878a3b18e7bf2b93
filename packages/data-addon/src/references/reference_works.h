// The reads of the project's reference works that stand on their listing
// (reference_files/work_listing.h): a chapter's document at its work path, the chapter order
// over volumes and catalogs, and the readReferenceDocument and resolveReferenceWork handlers.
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
#include "reference_files/work_listing.h"
#include "references/reference_reads.h"
#include "request/source_action.h"
#include "request/source_records.h"
#include "session/source_operation.h"

namespace data::references {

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
