// A document file observed for its times, and the write of a document's new text with its
// times file in one batch (the modification time fixed first, so both journal together); a
// times file that cannot be recorded becomes a warning, not a failed write.
#include "file_mutation/observe.h"

#include <sys/stat.h>
#include <time.h>

#include "file_mutation/document_read.h"
#include "file_mutation/section_paths.h"
#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "formats/document_file.h"
#include "formats/text.h"

namespace data::file_mutation {

Result<BodyFacts> body_facts(std::string_view text) {
  auto parsed = TRY(markdown::parse_document(text));
  BodyFacts out;
  out.body_hash = title_body_hash(parsed.title, text::trim(parsed.body));
  if (const json::Value* id = parsed.fields.get("id"); id != nullptr && id->is_string()) out.id = *id->as_string();
  return out;
}

Result<std::optional<DocumentFileObservation>> observe_document_file(std::string_view root,
                                                                     std::string_view relative_path,
                                                                     std::string_view section, const TimesMap* map) {
  auto located = TRY(locate_document(root, relative_path, section, map));
  if (!located) return std::optional<DocumentFileObservation>();
  DocumentFileObservation out;
  out.body_hash = located->body_hash;
  out.document_id = located->id;
  out.modification_time = located->mtime_ms;
  out.created_at = located->created_at;
  out.updated_at = located->updated_at;
  return std::optional<DocumentFileObservation>(std::move(out));
}

Result<TimesWriteOutcome> observe_document_times(std::string_view root, std::string_view section,
                                                 const std::string& path, const std::string& document_id,
                                                 std::string_view text, std::string_view expected_hash,
                                                 publication::Publication& pub,
                                                 std::optional<std::string_view> body_hash,
                                                 std::optional<std::string_view> content_hash) {
  auto current = TRY(read_document_file(path));
  if (!current) return fail(std::string(kSaveConflict));
  std::string current_hash = file_write::content_sha256_hex(current->text);
  if (current_hash != expected_hash) return fail(std::string(kSaveConflict));
  TimesMap map = TRY(read_times(root, section));
  bool has_entry = map.contains(document_id);
  std::string old_hash;
  ResolvedTimes old_times;
  if (!has_entry) {
    BodyFacts old = TRY(body_facts(current->text));
    old_hash = old.body_hash;
    old_times = parse_ulid_time(old.id, current->mtime_ms, current->birth_ms);
  }
  std::string fresh_body_hash = body_hash ? std::string(*body_hash) : TRY(body_facts(text)).body_hash;
  // The write's modification time is fixed now and given to the file, so the times file, whose
  // bytes record it, can be journalled with the document in one record before either is written.
  struct timespec modified {};
  if (::clock_gettime(CLOCK_REALTIME, &modified) != 0) return file_write::fail_errno();
  struct stat as_written {};
  as_written.st_mtim = modified;
  uint64_t changed_at = whole_ms(file_mtime_ms(as_written));
  TimesObservation observation;
  observation.document_id = document_id;
  observation.body_hash = std::move(fresh_body_hash);
  observation.changed_at = changed_at;
  if (has_entry) {
    observation.created_at = changed_at;
    observation.updated_at = changed_at;
  } else {
    observation.previous_body_hash = old_hash;
    observation.created_at = old_times.created_at;
    observation.updated_at = old_times.updated_at;
  }
  publication::PublicationBatch batch;
  // The bytes just read and checked serve as the publication's backup of the old text; they
  // are the bytes behind `current_hash`, and the new text's hash is known when the caller gave
  // it, so the batch compares instead of hashing either again.
  std::string checked_bytes = current->text;
  batch.write_file_if_unchanged(path, std::string(text), current_hash, modified,
                                file_write::FileBytes{std::move(current->text), current->status});
  batch.known_before[batch.size() - 1] = std::move(checked_bytes);
  if (content_hash) batch.known_after[batch.size() - 1] = std::string(*content_hash);
  // A times file that cannot be recorded does not stop the write: it becomes the warning, and
  // the batch holds the document alone.
  auto planned = plan_document_times(root, section, std::span<const TimesObservation>(&observation, 1), batch);
  TRY(pub.apply(std::move(batch)));
  if (!planned) return TimesWriteOutcome{std::move(planned).error(), changed_at, modified};
  if (planned->written) remember_times_written(root, section, std::move(*planned->written));
  auto it = planned->map.find(document_id);
  return TimesWriteOutcome{std::nullopt, it != planned->map.end() ? it->second.updated_at : changed_at, modified};
}

}  // namespace data::file_mutation
