// The reference list: every chapter of every reference work with its statistics, the works in
// reference-list order with their summaries and imported files, and the volume folders. Chapter
// statistics are kept between calls in each work's ".reference-list-cache.json"; an entry is
// trusted only while its file keeps modification time, size, inode and change time, and a
// cache is written only after a listing found consistent by the folder fingerprints, and only
// when it changed (so an unchanged library is listed without writing anything).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "base/text_order.h"
#include "json/value.h"
#include "references/reference_reads.h"
#include "references/reference_works.h"
#include "session/source_operation.h"

namespace data::reference_list {

inline constexpr std::string_view kListCacheFileName = project_files::kReferenceListCacheName;
inline constexpr std::string_view kImportedFilesFolder = project_files::kImportedFilesFolderName;
inline constexpr std::string_view kImportedFilesIndex = project_files::kImportedFilesIndexName;
inline constexpr uint64_t kImportedFilesIndexLimit = 1048576;  // 1 MiB

// Modification time in milliseconds with its fraction; 0 for a missing path.
Result<double> file_mtime_ms(const std::filesystem::path& path);

struct LocaleCollator {
  Collator collator;
  std::string locale;
};
Result<LocaleCollator> build_locale_collator(std::string_view locale);

// sourceWorkId -> {"metadata", "catalog" (or null), "title", "updated"}.
Result<std::map<std::string, json::Value>> load_work_listings(const std::string& project_root,
                                                              const std::vector<references::ReferenceWork>& works);
// The works in reference-list order: creation time (else the listing's "updated"), then the
// metadata "order" (works without one last), then the collated folder names; stable.
void sort_works(std::vector<references::ReferenceWork>& works, const std::map<std::string, json::Value>& listings,
                const Collator& collator);
Result<std::vector<references::ReferenceWork>> list_works_for_locale(const std::string& project_root,
                                                                     std::string_view locale);

// The files of the work's ".reference-files" folder with what its index says of them, the
// indexed files in index order first, the others by name.
Result<json::Value> list_imported_files(const std::filesystem::path& work_folder);

// The work's cache as stored; {"entries": {}} when missing or damaged.
Result<json::Value> read_list_cache(const std::filesystem::path& work_folder);
// {"mtimeMs","size","wordCount","contentHash","blank","ino","ctimeMs"} of a chapter file: the
// previous entry when the file still matches it, else read afresh.
Result<json::Value> chapter_file_stats(const std::filesystem::path& file, const json::Value* previous);
// Walks a folder's chapter files (hidden entries skipped, links refused), filling the new cache
// and the running totals.
Result<void> collect_chapter_stats(const std::filesystem::path& folder, const std::string& prefix,
                                   const json::Value& previous_cache, json::Value& new_cache, uint64_t& chapter_count,
                                   uint64_t& word_count, double& updated_at);

// The summary of one work; none when no work has that id. Never writes.
Result<std::optional<json::Value>> read_source_work_summary(const std::string& project_root,
                                                            std::string_view source_work_id);

// Appends the volume folders below `folder` (by creation time, then collated; each followed by
// the volumes inside it).
Result<void> list_volumes(const std::string& project_root, const std::filesystem::path& folder,
                          const std::string& parent_volume_path, const references::ReferenceWork& work,
                          const Collator& collator, json::Array& out);

// Catalogued chapter file name ("<id>/...", trimmed) -> its download record.
std::unordered_map<std::string, json::Value> chapter_download_table(const json::Value* catalog,
                                                                    std::string_view source_work_id);

// The workspace reply {"chapters","sourceWorks","volumes"[,"warnings"]}. A changed cache under
// shared read fails "local_data_shared_read_write_refused" when `refuse_shared_read_writes`,
// else it is left unwritten.
Result<json::Value> run_action(const std::string& project_root, std::string_view locale,
                               bool refuse_shared_read_writes);

// referenceList runs under shared read; a listing that must write a cache or repair a stored
// file is refused there and runs again alone.
// The operation's plan rules and input decoder; the routing serves it through the reads below.
extern const source::SourceOperation kSourceOperation;

// Fills the listing and the metadata read when they are empty.
void install_reads(source::ListReferenceWorks& list, source::ReadWorkMetadata& read_metadata);

}  // namespace data::reference_list
