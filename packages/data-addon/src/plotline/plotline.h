// The plotline file "plotlines/.plotline.json": read tolerantly into a well-formed config,
// checked so that no two lane folders and no two beat bodies share one path on disk, and,
// when asked, stored back in its canonical form. A file whose text is not UTF-8 JSON is
// damaged and never rewritten; a missing file reads as the default config and is not created.
// A repair never loses what the writer stored: the old bytes are kept under the recovery
// folder (with an audit line) before the canonical form replaces them, and a request that
// holds only shared read access is refused before anything is written, to be run again alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "base/shared_names.h"
#include "json/value.h"

namespace data::plotline {

inline constexpr std::string_view kPlotlineFile = project_files::kPlotlineFile;
inline constexpr std::string_view kPlotlineFolder = "plotlines";
// Where the stored bytes of a plotline file go before a read rewrites them.
inline constexpr std::string_view kRecoveryFolder = project_files::kPlotlineRecoveryFolder;
inline constexpr std::string_view kRepairAuditAction = "repair_plotline_file";
inline constexpr uint64_t kMaxRevision = 9007199254740991ULL;  // 2^53 - 1

inline constexpr std::string_view kRevisionExhausted = "plotline_revision_exhausted";
inline constexpr std::string_view kSaveConflict = "save_conflict";
inline constexpr std::string_view kBeatNotFound = "plotline_beat_not_found";
inline constexpr std::string_view kLaneNotFound = "plotline_lane_not_found";
inline constexpr std::string_view kCompensationFailed = "plotline_compensation_failed";

// Whether an error is the report of a damaged plotline file ("project_file_damaged" naming
// "plotlines/.plotline.json"), which readers of the whole project skip and list.
bool is_damaged_plotline_file_error(const DataError& error);

// {"lanes": [], "beats": [], "revision": 0, "updatedAt": 0}
json::Value default_plotline_config();

// Beat id -> canonical absolute path of its body document (see validate_plotline).
using BodyPaths = std::map<std::string, std::string>;

// What one check of a config's paths found: the body paths, and every lane folder and every
// body it had to check on its own (not a missing or regular file in a listed lane folder, which
// each check reads from the folder's listing), by its project-relative path
// ("plotlines/<folderName>[/<fileName>]"), so that the check of a changed config looks again
// only at what the change touched.
struct CheckedPaths {
  BodyPaths beats;
  std::unordered_map<std::string, std::string> relative;
};

// What a check of a config's paths rested on (the listings it resolved every path from), so
// that a later read of the same config looks again only at the folders whose listing changed.
struct PathsWitness;

struct ReadResult {
  json::Value parsed;                 // {"config": config}
  CheckedPaths checked;               // the stored config's paths, checked by the read
  bool stored = false;                // whether the file exists
  std::string bytes;                  // the stored bytes (empty when there is no file)
  bool bytes_hashed = false;          // whether `hash` is the hash of `bytes` (nothing was repaired)
  std::string canonical;              // the canonical form when it differs from `bytes` (else empty)
  std::string hash;                   // sha256_hex of text() (empty when there is no file)
  // Whether the config is one plotline_config_if_clean accepted: the kept config of these very
  // bytes (a fresh read leaves it unset). A kept config is one a change wrote, so its lane folder
  // and beat file names are also those normalize_config gives them.
  bool clean = false;
  // What `checked` rested on, when every path came from a folder listing (none otherwise).
  std::shared_ptr<const PathsWitness> witness;
  // The stored text, or the canonical form when they differ.
  const std::string& text() const { return bytes_hashed ? bytes : canonical; }
  const json::Value& config() const { return *parsed.get("config"); }
  json::Value& config() { return *parsed.as_object()->find("config"); }
};

// Reads, cleans and validates the stored config; with `repair`, a stored JSON value that
// differs from the cleaned config is replaced by the config's canonical form through a
// publication, after the stored bytes were kept aside. "project_file_damaged" {"path":
// "plotlines/.plotline.json"} for text that is not UTF-8 JSON (the file is left as it is);
// "local_data_shared_read_write_refused" for a repair under shared read; path, I/O and
// validation errors unchanged.
Result<ReadResult> read_plotline_file(std::string_view project_root, bool repair);

// read_plotline_file with repair for a request that goes on to change the config: a config
// kept for the stored bytes is handed over rather than copied (and kept no longer).
Result<ReadResult> read_plotline_file_to_change(std::string_view project_root);

// Keeps `config` as the read of `text` (the canonical form of `config`, just staged for the
// plotline file of the project), so that the next read finding exactly these bytes skips
// parsing and cleaning them. Kept only when reading `text` would give that very config with
// nothing to repair; a config the read would clean differently is left to the next read.
// Only for a change's config, whose names are those normalize_config gives: a read of the kept
// config takes them as such.
void keep_written_plotline(std::string_view project_root, std::string text, std::string hash,
                           const json::Value& config);

// keep_written_plotline for a config that is the change of a clean one (a read's `clean`
// config) keeping every lane and every beat's id, lane and position, and setting only the
// members of the beats at `touched` and the root's revision and times: only those are asked
// again whether they read back as themselves.
// `checked` (the check of `config`) is kept with it along with `witness`, the read's, which
// still describes every lane folder the change did not touch.
void keep_written_plotline_after(std::string_view project_root, std::string text, std::string hash,
                                 const json::Value& config, const std::vector<size_t>& touched,
                                 CheckedPaths checked, std::shared_ptr<const PathsWitness> witness);

// The hash of the bytes a config is kept for under the project root, if any, and dropping
// every kept config: for tests that compare a kept read with a fresh one.
std::optional<std::string> kept_plotline_hash(std::string_view project_root);
void forget_kept_plotlines();

struct Loaded {
  std::string path;    // absolute path of the plotline file
  json::Value config;  // the cleaned config, or the default one
};

// The config, read with repair. With `display`, a damaged plotline file reads as the default
// config instead of failing.
Result<Loaded> load_plotline(std::string_view project_root, bool display);

// Beat id -> canonical absolute path of its body document, for every beat whose lane exists.
// "project_file_damaged" {"path": "plotlines/.plotline.json"} for a lane or beat path that is
// not a project path, or two lanes (beats) on one canonical path.
Result<BodyPaths> validate_plotline(std::string_view project_root, const json::Value& config);

// validate_plotline, keeping what it checked. With `earlier` (a check of the same project in
// the same change, such as the read's), a lane folder or body at a relative path checked
// there takes its result, and only the rest is looked at on disk. The earlier check must come
// before any body of the change was moved; lane folders created since do not matter (a
// folder made where none was resolves to the same path).
Result<CheckedPaths> check_plotline_paths(std::string_view project_root, const json::Value& config,
                                          const CheckedPaths* earlier);

// check_plotline_paths of `config` for a change that kept every lane and every beat's id, lane
// and position and set the file names of the beats at `touched` (ascending) only: `checked`, the
// check of the config before the change in the same change, is brought to what the whole check
// would give by looking again at those beats alone, each in its lane folder's listing. Nothing
// (and `checked` untouched) when one of them is not a missing or plain file in a listed lane
// folder, or its path is another beat's: the caller then runs the whole check, whose answer
// (and error) stands. Otherwise the ids of the touched beats with a path, in id order, with
// their paths before the change (none for a beat that had none).
struct TouchedPath {
  std::string id;
  std::optional<std::string> before;
};
std::optional<std::vector<TouchedPath>> recheck_touched_paths(const json::Value& config,
                                                              const std::vector<size_t>& touched,
                                                              CheckedPaths& checked);

// The entries of a real folder (not followed through a link), name -> dirent type; none when
// it is not a folder or cannot be listed whole. A listing is reused while the folder's status
// (device, inode, size, change and modification times) stays as it was, once those times
// lay far enough in the past when it was made that no later change can leave them equal.
using FolderEntries = std::unordered_map<std::string, unsigned char>;
std::shared_ptr<const FolderEntries> list_folder_entries(const std::string& path);

// The bytes of a project file read without a size limit; none when missing. Every read
// failure is "project_file_damaged" naming the file relative to the root.
Result<std::optional<std::string>> read_plotline_json(std::string_view project_root, const std::string& absolute_path);

// The config as it is stored: two-space pretty JSON in member order and one line feed. With
// `expected_size`, room for about that many bytes is made first (the size of a text it was
// changed from, say).
Result<std::string> canonical_text(const json::Value& config, size_t expected_size = 0);

// Raises `revision` by one and sets `updatedAt` to `now`, in place; "plotline_revision_exhausted"
// (nothing changed) when the revision is not an integer below 2^53 - 1.
Result<void> bump_revision(json::Value& config, uint64_t now);

// True unless the config's `revision` is an unsigned integer equal to `expected`.
bool json_number_differs(const json::Value& config, uint64_t expected);

// The lane and every lane below it through `parentLaneId`, at any depth (cycles end the walk).
std::set<std::string> collect_descendant_lane_ids(const json::Value& lanes, std::string_view lane_id);

// The `folderName` strings of the lanes.
std::set<std::string> lane_folder_names(const json::Value& lanes);

// The project-relative body path of a beat: "plotlines/<folderName>/<fileName>" of the first
// beat with that id and the first lane whose id equals its `laneId`; "plotline_beat_not_found"
// when there is none or a name is empty.
Result<std::string> beat_body_path(const json::Value& config, std::string_view beat_id);

// beat_body_path of every beat that has one, by beat id, in one pass over the beats: for the
// callers that look up many beats of one config.
using RelativeBodyPaths = std::unordered_map<std::string, std::string>;
RelativeBodyPaths beat_body_paths(const json::Value& config);

// For a request on one beat's body alone: the body path that load_plotline followed by
// beat_body_path gives (none for an unknown beat or empty names), with the same errors for a
// damaged plotline file or a refused path of that beat. When the stored bytes are ones this
// process read or wrote clean, the beat is found in an index kept with them and only its own
// lane folder and body are checked, not every path of the plotline: the cost of a body read or
// save does not grow with the plotline. Otherwise the whole read runs (and keeps its bytes).
Result<std::optional<std::string>> locate_beat_body(std::string_view project_root, std::string_view beat_id);

// Small accessors over config objects.
const json::Array& array_member(const json::Value& object, std::string_view key);
const std::string* string_member(const json::Value& object, std::string_view key);

// "<code>" or "<code>: <message>", the form compensation messages join.
std::string error_text(const DataError& error);
DataError compensation_failed(const DataError& first, const DataError& undo);

}  // namespace data::plotline
