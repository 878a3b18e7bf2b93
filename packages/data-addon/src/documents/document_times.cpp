// The readers' names for the document-times store: path, parse, serialize, read and the
// times rule, each handing over to the file-mutation times module, its one reader and writer.
#include "documents/document_times.h"

namespace data::document_times {

Result<std::string> document_times_path(std::string_view project_root, std::string_view section) {
  return file_mutation::document_times_path(project_root, section);
}

TimesMap parse(std::string_view text) { return file_mutation::parse_times(text); }

Result<std::string> serialize(const TimesMap& map) { return file_mutation::serialize_times(map); }

Result<TimesMap> read(std::string_view project_root, std::string_view section) {
  return file_mutation::read_times(project_root, section);
}

Times parse_ulid_time(const std::string* id, double mtime_ms, double birth_ms) {
  file_mutation::ResolvedTimes t =
      file_mutation::parse_ulid_time(id ? std::optional<std::string>(*id) : std::nullopt, mtime_ms, birth_ms);
  return Times{t.created_at, t.updated_at};
}

Times lookup_entry(const TimesMap* map, const std::string* id, std::string_view body_hash, double mtime_ms,
                   double birth_ms) {
  file_mutation::ResolvedTimes t = file_mutation::lookup_entry(
      map, id ? std::optional<std::string>(*id) : std::nullopt, body_hash, mtime_ms, birth_ms);
  return Times{t.created_at, t.updated_at};
}

}  // namespace data::document_times
