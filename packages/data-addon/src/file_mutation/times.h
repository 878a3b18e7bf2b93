// The document-times file of a section (".documents.json" in the section's top folder): for
// every document id, when the document was created, when its body last changed and the hash
// of its body at that moment. It is the authority for the times the system reports; the file
// times and the id serve only as a fallback for documents without an entry.
//
// Reading is lenient and never destroys: a file that is damaged or not in the written form
// is read as far as it can be, its original bytes are kept under ".fablewick-recovery" (named
// in the project health audit log), and only then is it rewritten in the written form.
// Every other write goes through the caller's publication, guarded against a concurrent
// change of the file.
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "publication/publication.h"

namespace data::markdown {
struct RenderedText;
}

namespace data::file_mutation {

inline constexpr std::string_view kTimesFileName = project_files::kDocumentTimesName;
inline constexpr std::string_view kTimesDamaged = "document_times_damaged";
inline constexpr std::string_view kInvalidTimesEntry = "invalid_document_times_entry";
inline constexpr std::string_view kInvalidTimesObservation = "invalid_document_times_observation";
inline constexpr std::string_view kTimesSourceChanged = "document_times_source_changed";
inline constexpr std::string_view kTimesRecoveryFailed = "document_times_recovery_failed";
inline constexpr uint64_t kMaxTime = 9007199254740991ull;  // 2^53 - 1
inline constexpr uint64_t kTimesFileLimit = 16777216;
inline constexpr size_t kMaxIdUnits = 256;
// Where a damaged times file's original bytes are kept before it is rewritten.
inline constexpr std::string_view kSalvageFolder = project_files::kDocumentTimesRecoveryFolder;

// The text a save has just published at a document's path and the modification time it gave
// that file. The scanner's sync after the write takes this text instead of reading the file
// back, as long as the path holds a regular file of one link with that size and that
// modification time; anything else there is read from disk as usual.
struct WrittenDocument {
  std::string_view text;
  struct timespec modified {};
  // The SHA-256 of `text` (empty when not taken); the title-and-body hash of `text` with the
  // title and trimmed body it was taken over, so a reader that finds the same two can use it.
  std::string_view content_hash{};
  std::string_view body_hash{};
  std::string_view body_hash_title{};
  std::string_view body_hash_body{};
  // The writer's rendering of the body it wrote (may be null), taken as a known rendering
  // (see markdown::parse_document_with_text).
  const markdown::RenderedText* rendered = nullptr;
};

struct TimesEntry {
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
  std::string body_hash;
  bool operator==(const TimesEntry&) const = default;
};
// Ordered by the bytes of the id.
using TimesMap = std::map<std::string, TimesEntry, std::less<>>;

struct ResolvedTimes {
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
  bool operator==(const ResolvedTimes&) const = default;
};

// What a writer saw of one document.
struct TimesObservation {
  std::string document_id;
  std::string body_hash;
  std::optional<std::string> previous_body_hash;
  uint64_t created_at = 0;  // for a document without entry whose body did not change
  uint64_t updated_at = 0;
  uint64_t changed_at = 0;  // the update time when the body changed
};

bool is_body_hash(std::string_view text) noexcept;
bool is_valid_document_id(std::string_view id) noexcept;

// The text of a times file as a map; never fails (see the header comment).
TimesMap parse_times(std::string_view text);
// The written form; "document_times_damaged" / "invalid_document_times_entry" for an entry
// that breaks a limit.
Result<std::string> serialize_times(const TimesMap& map);
// The canonical JSON value of a map (what its written form reads back as).
json::Value times_value(const TimesMap& map);

// "<section folder>/.documents.json" resolved under the root.
Result<std::string> document_times_path(std::string_view root, std::string_view section);
std::string document_times_relative_path(std::string_view folder);

// The file as it is: its path, its bytes and what they read as; none when it is missing.
// Nothing is written.
struct CheckedTimes {
  std::string path;
  std::string bytes;
  TimesMap map;
};
Result<std::optional<CheckedTimes>> read_times_checked(std::string_view root, std::string_view section);

// While one is alive on this thread (a save, under the project's command lock), a section's
// times file is read from disk once: later reads get what was read, or what the save itself
// staged there since. The guard before each write still reads the file on disk, so a change
// from outside is caught where it matters. Scopes nest; the outermost one owns the memory.
class TimesReadScope {
 public:
  TimesReadScope();
  ~TimesReadScope();
  TimesReadScope(const TimesReadScope&) = delete;
  TimesReadScope& operator=(const TimesReadScope&) = delete;
  // Drops everything remembered (after a publication put files back).
  static void forget();
  // True while one is alive on this thread: reads of the times then answer what the save
  // staged, which need not be what the file on disk holds.
  static bool active() noexcept;

 private:
  bool owner_ = false;
};

// The section's map; the empty map when the file is missing. A file whose JSON differs from
// the written form of what it reads as is kept aside, audited and rewritten first.
Result<TimesMap> read_times(std::string_view root, std::string_view section);

// Times of one document: the stored entry when there is one (its update time only while the
// body hash still matches, else the modification time), otherwise parse_ulid_time.
ResolvedTimes lookup_entry(const TimesMap* map, const std::optional<std::string>& id, std::string_view body_hash,
                           double mtime_ms, double birth_ms);
// Derived times: createdAt from a ULID id's time (not 0, not after the modification time),
// else the earlier of birth and modification time; updatedAt the modification time.
ResolvedTimes parse_ulid_time(const std::optional<std::string>& id, double mtime_ms, double birth_ms);
// The milliseconds of a file time rounded down, 0 when negative.
uint64_t whole_ms(double ms) noexcept;

// Merges observations (in order, each seeing the earlier ones) into the map, keeping only the
// listed ids first when a keep list is given. An observation that breaks a limit fails the
// merge with "document_times_damaged" / "invalid_document_times_observation".
Result<TimesMap> merge_observations(const TimesMap& map, std::span<const TimesObservation> observations,
                                    const std::optional<std::vector<std::string>>& keep);

// Stages the written form of `updated` over the times file in the publication, provided the
// file still reads as `expected` ("document_times_source_changed" otherwise).
Result<void> check_document_times_source(std::string_view root, std::string_view section, const TimesMap& expected,
                                         const TimesMap& updated, publication::Publication& pub);

// Validates the observations, reads the map, merges them and stages the result when it
// changed. Returns the resulting map.
Result<TimesMap> observe_document(std::string_view root, std::string_view section,
                                  std::span<const TimesObservation> observations,
                                  const std::optional<std::vector<std::string>>& keep, publication::Publication& pub);

// observe_document for a write that journals the times file together with the document it
// records: the same checks and the same written form, but the change is added to `batch`
// instead of being staged at once. `written` is set when the batch writes the file; once the
// batch is applied, hand it to remember_times_written.
struct PlannedTimes {
  TimesMap map;
  std::optional<CheckedTimes> written;
};
Result<PlannedTimes> plan_document_times(std::string_view root, std::string_view section,
                                         std::span<const TimesObservation> observations,
                                         publication::PublicationBatch& batch);
void remember_times_written(std::string_view root, std::string_view section, CheckedTimes written);

// observe_document in a publication of its own, committed here or undone
// ("document_times_recovery_failed" with details {"operation", "recovery"} when undoing fails).
Result<TimesMap> write_times(std::string_view root, std::string_view section,
                             std::span<const TimesObservation> observations,
                             const std::optional<std::vector<std::string>>& keep);

// The canonical form of a project root (publications are opened on it).
Result<std::string> canonical_root(std::string_view root);

}  // namespace data::file_mutation
